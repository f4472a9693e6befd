// Career files as they come off a player's disk: kxtext of DvCareerSave at any version, read with
// migration and validation.
// Must hold: every career the reader accepts passes dv_career_validate; written back at the
// current version and read again it is the same career (the migration settles in one round).
#include <string.h>

#include "dravella/dv_career.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/string_builder.h"

namespace {

// Compares the first n values as raw bytes; the callers pass fixed counts (3 or 7), not the
// arrays' count fields.
bool same_u32s(const u32* a, const u32* b, u32 n) { return memcmp(a, b, n * sizeof(u32)) == 0; }

// Compares with !=, so a NaN entry makes two careers differ and -0.0 matches 0.0.
bool same_f64s(const f64* a, const f64* b, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Field-by-field equality of two careers: each scalar, each array's count, and a fixed prefix of
// each array (3 levels, 14 records, 3 contracts, 7 stars, trial bests and medals).
bool same_career(const DvCareerSave& a, const DvCareerSave& b) {
    return a.credits == b.credits && a.races == b.races && a.wins == b.wins && a.levels.count == b.levels.count &&
           same_u32s(a.levels.items, b.levels.items, 3) && a.records.count == b.records.count &&
           same_f64s(a.records.items, b.records.items, 14) && a.engines == b.engines && a.left == b.left &&
           a.right == b.right && a.pilot == b.pilot && a.contract_board == b.contract_board &&
           a.contracts.count == b.contracts.count && same_u32s(a.contracts.items, b.contracts.items, 3) &&
           a.contract_claimed == b.contract_claimed && a.broadcast == b.broadcast && a.banter_mode == b.banter_mode &&
           a.ai_difficulty == b.ai_difficulty && a.cups == b.cups && a.cup_wins == b.cup_wins &&
           a.cup_podiums == b.cup_podiums && a.cup_best == b.cup_best && a.stars.count == b.stars.count &&
           same_u32s(a.stars.items, b.stars.items, 7) && a.trial_best.count == b.trial_best.count &&
           same_f64s(a.trial_best.items, b.trial_best.items, 7) && a.medals.count == b.medals.count &&
           same_u32s(a.medals.items, b.medals.items, 7) && a.advanced_controls == b.advanced_controls &&
           a.steer_assist == b.steer_assist && a.badges == b.badges;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    // Inputs over the file limit are skipped rather than fed to the parser.
    if (size > DV_CAREER_FILE_MAX) return 0;
    // One arena lives across runs and is reset per input, so the written text from one input never
    // outlives it.
    static Arena* arena = arena_create(KX_GB(1), 0);
    arena_reset(arena);
    Allocator a;
    allocator_from_arena(&a, arena);

    DvCareerSave save;
    u32 version = 0;
    // A refused file ends the run; only accepted careers are held to the checks below.
    if (!dv_career_parse(String{(const char*)data, (u32)size}, &save, &version)) return 0;
    FUZZ_CHECK(version >= 1 && version <= DV_CAREER_VERSION, "an accepted career names a known version");
    FUZZ_CHECK(dv_career_validate(&save), "an accepted career is valid");

    StringBuilder sb;
    // Starts at 1024 bytes on the arena allocator.
    sb_create(&sb, 1024, &a);
    FUZZ_CHECK(dv_career_write_text(&sb, &save), "an accepted career can be written");
    DvCareerSave again;
    u32 again_version = 0;
    // The second parse reads the text just written at the current version, so any migration has
    // already been applied.
    FUZZ_CHECK(dv_career_parse(String{sb.buf, (u32)sb.len}, &again, &again_version), "a written career reads back");
    FUZZ_CHECK(again_version == DV_CAREER_VERSION, "a career is written at the current version");
    // Compares the first parse's result with the reread one, so a migration that changes values on
    // a second pass fails here.
    FUZZ_CHECK(same_career(save, again), "a career written and read back is the same career");
    return 0;
}
