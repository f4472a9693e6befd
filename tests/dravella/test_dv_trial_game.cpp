// Ghost files in the running game (one engine start): the trial singleton as the init makes it,
// a pending ghost saved by the end of the frame into the career folder under LOCALAPPDATA, shared
// on request, and a save refused while the career preserves an unreadable file.
#include <stdio.h>
#include <string.h>

#include <string>

#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_trial.h"
#include "dravella_test_support.h"
#include "lib/kxtext.h"
#include "os/os_files.h"
#include "test_support.h"

namespace {

const f32 kSixtieth = 1.0f / 60.0f;

TEST(TrialGame, GhostSavedAndSharedByTheFrame) {
    DvChild r = dv_run_child(0, [] {
        DV_CHECK(dv_engine_start(1));
        dv_remove_camera();
        dv_frames(1, kSixtieth);
        DvTrial* t = dv_get<DvTrial>("DvTrial");
        const DvCareer* c = dv_get<DvCareer>("DvCareer");
        const u32 world = dv_get<DvCircuits>("DvCircuits")->current;
        DV_CHECK(t->rec && t->ghost && t->best_lap == -1.0 && t->best_samples == 0);
        DV_CHECK(c->save_path[0] != 0);

        // A three-sample ghost to save.
        for (u32 i = 0; i < 3; ++i) t->ghost[i] = DvGhostSample{{1.0f * i, 2.0f, -3.0f * i}, 0.5f, 0.0108060455f, 0.0f};
        t->best_samples = 3;
        t->best_lap = 42.125;
        t->save_pending = 1;
        t->save_world = world;
        dv_frames(1, kSixtieth);
        DV_CHECK(t->save_pending == 0);
        char path[DV_GHOST_PATH_MAX];
        DV_CHECK(dv_ghost_path(c->save_path, nullptr, world, path, sizeof path) > 0);
        DV_CHECK(tmp_siblings(path) == 0);
        static DvGhostSave back;
        const OsFileData data = os_read_file(path, &dv_game()->allocator);
        DV_CHECK(data.ok && dv_ghost_read_text((const char*)data.data, data.size, &back));
        DV_CHECK(back.world == world && back.lap == 42.125 && back.pilot == c->save.pilot && back.samples.count == 3);
        DV_CHECK(back.samples.items[2].position[2] == -6.0f && back.samples.items[1].pitch == 0.0108060455f);

        // Shared on request into the share folder.
        t->share_request = 1;
        dv_frames(1, kSixtieth);
        DV_CHECK(t->share_request == 0 && t->shared == 1);
        char shared[DV_GHOST_PATH_MAX];
        DV_CHECK(dv_ghost_path(c->save_path, "share", world, shared, sizeof shared) > 0);
        DV_CHECK(os_file_size(shared) == os_file_size(path));

        // While the career keeps an unreadable file nothing is written: the save is dropped.
        dv_get<DvCareer>("DvCareer")->preserve = 1;
        remove(path);
        t->save_pending = 1;
        dv_frames(1, kSixtieth);
        DV_CHECK(t->save_pending == 0 && !os_file_exists(path));
        printf("trial game done\n");
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(r.has("trial game done")) << r.output;
    EXPECT_TRUE(r.output.find("trial: no career folder, the ghost stays in this session") != std::string::npos) << r.output;
}

}  // namespace
