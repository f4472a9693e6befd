// Ghost files in the running game (one engine start each): the trial singleton as the init makes
// it, a pending ghost saved by the end of the frame into the career folder under LOCALAPPDATA,
// shared on request, and a save refused while the career preserves an unreadable file; and a
// whole trial lap against a rival's ghost read from disk.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_trial.h"
#include "dravella_test_support.h"
#include "dv_world_fixture.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "lib/kxtext.h"
#include "os/os_files.h"
#include "race_harness.h"
#include "test_support.h"

namespace {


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

// The rival's ghost: 180 s of lap along the track's centre line, 20 samples a second, 1 m above
// the road, facing along it.
void rival_ghost(const DvTrack* track, DvGhostSave* g) {
    memset(g, 0, sizeof *g);
    g->world = 0;
    g->track_length = track->lap_length;
    g->lap = 180.0;
    g->pilot = 2;
    g->samples.count = 3601;
    for (u32 k = 0; k < g->samples.count; ++k) {
        const u32 i = (u32)((u64)k * track->count / 3600) % track->count;
        DvGhostSample* s = &g->samples.items[k];
        s->position[0] = track->x[i], s->position[1] = track->y[i] + 1.0f, s->position[2] = track->z[i];
        s->yaw = atan2f(track->tangent_x[i], track->tangent_z[i]);
    }
}

// Where the seats put the ghost at lap clock `age`: between the two samples around 20 x age.
void ghost_at(const DvGhostSave* g, f64 age, f32 out[3]) {
    const u32 last = g->samples.count - 1;
    const f64 c = 20.0 * age;
    const u32 i = c >= (f64)last ? last : (u32)floor(c > 0.0 ? c : 0.0);
    const u32 j = i + 1 < last ? i + 1 : last;
    const f32 f = (f32)fmin(fmax(c - (f64)i, 0.0), 1.0);
    for (u32 k = 0; k < 3; ++k) {
        const f32 a = g->samples.items[i].position[k], b = g->samples.items[j].position[k];
        out[k] = a + f * (b - a);
    }
}

// A time trial in the running game (run mode 1, world 0) over one whole lap, driven by the
// autopilot with the trial recorder on: the rival's ghost from the career's "rivals" folder is
// loaded at the start and flown by the player's lap clock on the first rival seat, the other
// benched seats stay parked, and the lap, faster than the rival's, becomes the best ghost and is
// saved as the player's ghost file.
TEST(TrialGame, AWholeLapAgainstARivalGhostFromDisk) {
    DvChild r = dv_run_child(0, [] {
        DV_CHECK(chdir(dv_exe_folder().c_str()) == 0);  // the scene and its data, as the program finds them
        DV_CHECK(dv_engine_start(1));
        dv_remove_camera();
        DvDevSwitches* sw = nullptr;
        for (u32 i = 0; i < 600 && !(sw = race_switches()); ++i) race_frame();
        DV_CHECK(sw != nullptr);
        const DvTrack* track = dv_get<DvTrack>("DvTrack");
        const DvCircuits* circuits = dv_get<DvCircuits>("DvCircuits");
        const DvFlow* flow = dv_get<DvFlow>("DvFlow");
        // The attract course of world 0, shown (a race starts from there on the play switch).
        for (u32 i = 0; i < 3600 && !(track->build && flow->state == DV_FLOW_PRE_RACE && flow->revealed); ++i) race_frame();
        DV_CHECK(track->build != 0 && circuits->current == 0 && flow->state == DV_FLOW_PRE_RACE && flow->revealed);

        // The rival's file, as a friend's shared ghost is dropped into the rivals folder.
        const DvCareer* career = dv_get<DvCareer>("DvCareer");
        char rivals[DV_GHOST_PATH_MAX], own[DV_GHOST_PATH_MAX];
        DV_CHECK(dv_ghost_path(career->save_path, "rivals", 0, rivals, sizeof rivals) > 0);
        DV_CHECK(dv_ghost_path(career->save_path, nullptr, 0, own, sizeof own) > 0);
        std::string folder = rivals;
        DV_CHECK(os_make_dirs(folder.substr(0, folder.rfind('/')).c_str()));
        static DvGhostSave rival;
        rival_ghost(track, &rival);
        DV_CHECK(dv_ghost_write_file(rivals, &rival, &dv_game()->allocator));
        static DvGhostSave check;  // the rival's lap reaches past 1070 m from the centre of world 0
        DV_CHECK(dv_ghost_read_file(rivals, 0, track->lap_length, &check, &dv_game()->allocator));

        sw->trial = 1;
        sw->trial_record = 1;
        sw->autopilot = 1;
        sw->play = 1;
        const DvTrial* t = dv_get<DvTrial>("DvTrial");
        u32 waited = 0;
        for (; waited < 36000 && flow->state != DV_FLOW_RACING; ++waited) race_frame();
        printf("racing after %u frames (state %u, trial %u, world %u)\n", waited, flow->state, flow->trial, circuits->current);
        fflush(stdout);
        DV_CHECK(flow->state == DV_FLOW_RACING && flow->trial);
        DV_CHECK(t->rival_loaded == 1 && t->rival_lap == 180.0 && t->rival_pilot == 2 && t->best_samples == 3601);

        EcsWorld* w = dv_world();
        const EcsComponentId car_id = ECS_COMPONENT_REGISTER(w, DvCar);
        const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
        const EcsEntity player = dv_get<DvCarRef>("DvCarRef")->pod;
        const DvRaceProgress* progress =
            (const DvRaceProgress*)ecs_get(w, player, ECS_COMPONENT_REGISTER(w, DvRaceProgress));
        DV_CHECK(progress != nullptr);
        EcsEntity ghost = 0, parked = 0;
        EcsQuery pods;
        const EcsTerm pod_terms[] = {ECS_TERM(DvPod, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        ecs_query_init(&pods, w, pod_terms, 1);
        EcsIter it;
        ecs_iter_init(&it, &pods);
        while (ecs_iter_next(&it)) {
            const DvPod* rows = (const DvPod*)ecs_iter_column(&it, 0);
            for (u32 i = 0; i < it.count; ++i) {
                if (!rows[i].benched) continue;
                if (rows[i].rival == 1) ghost = it.entities[i];
                else if (!parked) parked = it.entities[i];
            }
        }
        DV_CHECK(ghost && parked);

        // The lap: every racing frame the ghost stands where the rival was at the seats' clock.
        u32 flown = 0;
        f32 worst = 0.0f;
        for (u32 f = 0; f < 300 * 60 && progress->laps_done == 0; ++f) {
            race_frame();
            if (flow->state != DV_FLOW_RACING || progress->laps_done) continue;
            const DvPod* pod = (const DvPod*)ecs_get(w, ghost, pod_id);
            const DvCar* car = (const DvCar*)ecs_get(w, ghost, car_id);
            DV_CHECK(pod->ghost_live);
            f32 want[3];
            ghost_at(&rival, (f64)pod->age, want);
            const f32 dx = car->position[0] - want[0], dy = car->position[1] - want[1], dz = car->position[2] - want[2];
            worst = fmaxf(worst, sqrtf(dx * dx + dy * dy + dz * dz));
            DV_CHECK(((const DvCar*)ecs_get(w, parked, car_id))->position[1] == -4000.0f);
            flown += 1;
        }
        printf("lap %.3f s, %u frames flown, worst ghost offset %.4f m\n", progress->last_lap, flown, worst);
        fflush(stdout);
        DV_CHECK(progress->laps_done == 1 && progress->last_lap > 0.0 && progress->last_lap < 180.0);
        DV_CHECK(flown > 600 && worst < 0.01f);

        // The faster lap is the best, and the frame that ended it saved it as the player's ghost.
        DV_CHECK(t->best_lap == progress->last_lap && t->best_samples >= 20 * (u32)progress->last_lap);
        DV_CHECK(t->save_pending == 0);
        static DvGhostSave saved;
        const OsFileData data = os_read_file(own, &dv_game()->allocator);
        DV_CHECK(data.ok && dv_ghost_read_text((const char*)data.data, data.size, &saved));
        DV_CHECK(saved.world == 0 && saved.lap == t->best_lap && saved.samples.count == t->best_samples);
        DV_CHECK(fabsf(saved.track_length - track->lap_length) < 1e-3f && saved.pilot == career->save.pilot);
        DV_CHECK(memcmp(saved.samples.items, t->ghost, t->best_samples * sizeof(DvGhostSample)) == 0);
        static DvGhostSave rival_back;
        DV_CHECK(dv_ghost_read_file(rivals, 0, track->lap_length, &rival_back, &dv_game()->allocator));
        DV_CHECK(rival_back.lap == 180.0);  // the friend's file is left as it was
        printf("trial lap done\n");
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_TRUE(r.has("trial lap done")) << r.output;
}

}  // namespace
