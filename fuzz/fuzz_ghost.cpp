// Time-trial ghost files as a friend sends them: kxtext of DvGhostSave, read with the acceptance
// rule of the rivals folder. Must hold: an accepted ghost has 2 to 4800 samples, a positive lap
// and finite values with positions inside the +-4000 m box; written back it reads back equal,
// field by field; it fits its own world and lap length; and the file reader (which also refuses
// files over 2 MiB) agrees with the text reader.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "dravella/dv_trial.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/kxtext.h"
#include "lib/string_builder.h"
#include "os/os_files.h"

namespace {

DvGhostSave g_ghost, g_back, g_file;

void check_sound(const DvGhostSave* g) {
    FUZZ_CHECK(g->samples.count >= 2 && g->samples.count <= DV_GHOST_SAMPLES, "an accepted ghost has 2 to 4800 samples");
    FUZZ_CHECK(g->lap > 0.0 && isfinite(g->lap) && isfinite(g->track_length), "an accepted ghost has a finite lap");
    for (u32 i = 0; i < g->samples.count; ++i) {
        const DvGhostSample& s = g->samples.items[i];
        for (u32 k = 0; k < 3; ++k)
            FUZZ_CHECK(isfinite(s.position[k]) && fabsf(s.position[k]) <= DV_GHOST_POSITION_MAX, "positions stay in the box");
        FUZZ_CHECK(isfinite(s.yaw) && isfinite(s.pitch) && isfinite(s.bank), "angles are finite");
    }
}

bool same_ghost(const DvGhostSave* a, const DvGhostSave* b) {
    if (a->world != b->world || a->track_length != b->track_length || a->lap != b->lap || a->pilot != b->pilot ||
        a->samples.count != b->samples.count)
        return false;
    for (u32 i = 0; i < a->samples.count; ++i) {
        const DvGhostSample& x = a->samples.items[i];
        const DvGhostSample& y = b->samples.items[i];
        if (x.position[0] != y.position[0] || x.position[1] != y.position[1] || x.position[2] != y.position[2] ||
            x.yaw != y.yaw || x.pitch != y.pitch || x.bank != y.bank)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > DV_GHOST_FILE_MAX) return 0;
    static Arena* arena = arena_create(KX_GB(1), 0);
    arena_reset(arena);
    Allocator a;
    allocator_from_arena(&a, arena);

    const b32 accepted = dv_ghost_read_text((const char*)data, (u32)size, &g_ghost);

    // The file reader says the same of the same bytes.
    static std::string path = std::string(fuzz_work_folder()) + "/ghost_0.kxt";
    FUZZ_CHECK(os_write_file(path.c_str(), data, size), "the input is stored");
    const b32 file_accepted = dv_ghost_read_file(path.c_str(), g_ghost.world, g_ghost.track_length, &g_file, &a);
    FUZZ_CHECK(file_accepted == accepted, "the file reader agrees with the text reader");
    if (!accepted) return 0;

    check_sound(&g_ghost);
    FUZZ_CHECK(dv_ghost_fits(&g_ghost, g_ghost.world, g_ghost.track_length), "a ghost fits its own world and lap");
    FUZZ_CHECK(same_ghost(&g_ghost, &g_file), "the file reader reads what the text reader reads");

    StringBuilder sb;
    sb_create(&sb, 64u * 1024u, &a);
    FUZZ_CHECK(kxtext_write(&sb, &DvGhostSave_type, &g_ghost, DV_GHOST_VERSION), "an accepted ghost is written");
    FUZZ_CHECK(sb.len <= DV_GHOST_FILE_MAX, "a written ghost stays within the file limit");
    FUZZ_CHECK(dv_ghost_read_text(sb.buf, (u32)sb.len, &g_back), "a written ghost is accepted again");
    if (!same_ghost(&g_ghost, &g_back)) {
        fprintf(stderr, "written:\n%.*s\n", (int)(sb.len < 2000 ? sb.len : 2000), sb.buf);
        FUZZ_CHECK(0, "a written ghost reads back equal");
    }
    return 0;
}
