// Lap distance across the start line, where the lap-distance grid drops from the lap length to 0:
// the pods' reading of the grid must follow the nearest road point on either side of the line and
// never blend the two sides. Checked on a stamped circle, on the built worlds 0 and 5, and over a
// whole race of world 5, whose causeway lies half a lap from the line: a blended reading there once
// wrecked pods as if they had fallen off the causeway.
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "dravella/dv_car.h"
#include "dravella/dv_car_ground.h"
#include "dravella_test_support.h"
#include "dv_terrain_fixture.h"
#include "dv_world_fixture.h"
#include "engine/ecs/ecs_entity.h"
#include "race_harness.h"

namespace {

// How far apart two lap distances lie on a lap of length L (0 to L / 2).
f32 start_lap_gap(f32 a, f32 b, f32 L) {
    f32 d = fmodf(fabsf(a - b), L);
    return d > 0.5f * L ? L - d : d;
}

// Points around the start line (sample 0): 13 steps of 1 m along the road from 6 m before the line
// to 6 m past it, each at 5 offsets across it (-8, -4, 0, 4, 8 m), 65 in all. Each one's grid reading is compared with
// the lap distance of its nearest road point; the worst gap is returned and every point more than
// `tolerance` off is described in `failures`.
f32 start_line_worst(const DvHeightfield* hf, const DvTrack* t, f32 tolerance, std::string* failures) {
    const DvTrackSample s = dv_track_sample(t, 0.0f);
    f32 worst = 0.0f;
    for (i32 along = -6; along <= 6; ++along)
        for (i32 across = -8; across <= 8; across += 4) {
            const f32 x = s.x + (f32)along * s.tangent_x + (f32)across * s.side_x;
            const f32 z = s.z + (f32)along * s.tangent_z + (f32)across * s.side_z;
            const f32 read = dv_ground_lap_distance(hf, t, x, z);
            const f32 want = dv_route_nearest(t, x, z, -1).lap_distance;
            const f32 gap = start_lap_gap(read, want, t->lap_length);
            worst = fmaxf(worst, gap);
            if (!(read >= 0.0f && read < t->lap_length) || gap > tolerance) {
                char line[200];
                snprintf(line, sizeof line, "%+d m along, %+d m across: read %.2f m, nearest road point %.2f m (lap %.2f m)\n",
                         along, across, read, want, t->lap_length);
                *failures += line;
            }
        }
    return worst;
}

}  // namespace

// A stamped circle of 2 m samples on a grid of 5 m cells: around the line every reading is within
// 1 m of its nearest road point; without the lap length the grid reads as plain bilinear values.
TEST_F(DvTerrainTest, LapDistanceIsNotBlendedAcrossTheStartLine) {
    DvCircleTrack c(314, 100.0f);
    DvTerrainConfig cfg = dv_small_terrain();
    init(c.t, cfg);
    stamp(c.t);
    hf.ready = 1;
    std::string failures;
    EXPECT_LE(start_line_worst(&hf, &c.t, 1.0f, &failures), 1.0f) << failures;
    // Every reading in [0, L), also a hair before the line on its far side.
    for (f32 along = -0.02f; along <= 0.02f; along += 0.005f) {
        const f32 d = dv_ground_lap_distance(&hf, &c.t, c.R, along);
        EXPECT_TRUE(d >= 0.0f && d < c.t.lap_length) << along << " reads " << d;
        EXPECT_LE(start_lap_gap(d, along < 0.0f ? c.t.lap_length + along : along, c.t.lap_length), 1.0f) << along;
    }
    // Away from the line, and without a track, the reading is the bilinear value of the grid.
    for (f32 a : {0.7f, 2.0f, 4.4f}) {
        const f32 x = c.R * cosf(a) + 1.3f, z = c.R * sinf(a) - 2.1f;
        EXPECT_NEAR(dv_ground_lap_distance(&hf, &c.t, x, z), dv_heightfield_sample(&hf, DV_HEIGHTFIELD_LAP_DISTANCE, x, z),
                    1e-3f)
            << a;
    }
    EXPECT_EQ(dv_ground_lap_distance(&hf, nullptr, c.R, 0.5f), dv_heightfield_sample(&hf, DV_HEIGHTFIELD_LAP_DISTANCE, c.R, 0.5f));
    hf.ready = 0;
    EXPECT_EQ(dv_ground_lap_distance(&hf, &c.t, c.R, 0.5f), 0.0f);
}

namespace {

template <typename T>
T* world_singleton(EcsWorld* w, const char* name) {
    return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
}

// The start-line check on the built world `world`, in a child: the game builds the world as for a
// race, and the check runs at the race's first frame.
DvChild start_line_child(u32 world) {
    return dv_run_child(2, [world] {
        RaceSetup setup;
        setup.world = world;
        setup.seed = 1;
        setup.data_folder = dv_exe_folder();
        int code = 1;
        setup.on_frame = [&](EcsWorld* w, const uint64_t*) {
            const DvTrack* t = world_singleton<DvTrack>(w, "DvTrack");
            const DvHeightfield* hf = world_singleton<DvHeightfield>(w, "DvHeightfield");
            std::string failures;
            const f32 worst = start_line_worst(hf, t, 1.0f, &failures);
            printf("world %u: lap %.2f m, worst gap %.3f m over 65 points near the line\n%s", world, t->lap_length,
                   worst, failures.c_str());
            code = failures.empty() && hf->ready ? 0 : 3;
            return false;
        };
        RaceOutcome o;
        if (!race_run(setup, &o) && !o.started) printf("%s\n", o.message.c_str());
        fflush(stdout);
        return code;
    });
}

}  // namespace

TEST(DvStartLine, LapDistanceNearTheLineOnWorldsZeroAndFive) {
    for (u32 world : {0u, 5u}) {
        const DvChild c = start_line_child(world);
        EXPECT_EQ(c.code, 0) << "world " << world << "\n" << c.output;
    }
}

namespace {

// The deadly set-pieces (gap crossings and causeways) of the track; the one whose span, widened by
// `margin`, holds lap distance d, else null.
const DvSetpiece* deadly_at(const DvTrack* t, f32 d, f32 margin) {
    const DvSetpiece* sp = dv_track_setpiece_at(t, d, margin);
    return sp && (sp->kind == 3 || sp->kind == 4) ? sp : nullptr;
}

}  // namespace

// World 5, seed 15, eight AI pods: every wreck by a deadly set-piece happens to a pod that is on
// it (its nearest road point within the set-piece's span, with the pods' 4 m margin and 2 m to
// spare), and every pod finishes.
TEST(RaceCheck, WorldFiveDeadlySetPieceWrecksOnlyPodsOnThem) {
    const DvChild c = dv_run_child(2, [] {
        RaceSetup setup;
        setup.world = 5;
        setup.seed = 15;
        setup.data_folder = dv_exe_folder();
        std::string failures;
        u32 frame = 0, deaths = 0;
        u32 seen[RACE_PODS] = {};
        setup.on_frame = [&](EcsWorld* w, const uint64_t* pods) {
            const DvTrack* t = world_singleton<DvTrack>(w, "DvTrack");
            const EcsComponentId pod_id = ECS_COMPONENT_REGISTER(w, DvPod);
            for (u32 s = 0; s < RACE_PODS; ++s) {
                const DvPod* pod = pods[s] ? (const DvPod*)ecs_get(w, pods[s], pod_id) : nullptr;
                if (!pod || pod->melt_deaths == seen[s]) continue;
                seen[s] = pod->melt_deaths;
                deaths += 1;
                const f32* at = pod->crash_origin;
                const DvRouteHit near = dv_route_nearest(t, at[0], at[2], -1);
                if (!deadly_at(t, near.lap_distance, 6.0f)) {
                    char line[200];
                    snprintf(line, sizeof line, "frame %u: slot %u wrecked by a set-piece at (%.1f, %.1f), lap %.1f m\n", frame,
                             s, at[0], at[2], near.lap_distance);
                    failures += line;
                }
            }
            frame += 1;
            return true;
        };
        RaceOutcome o;
        race_run(setup, &o);
        printf("%u frames, %u set-piece wrecks; %s\n", o.frames, deaths, o.finished ? "every pod finished" : o.message.c_str());
        for (u32 i = 0; i < RACE_PODS; ++i) printf("place %u slot %u %.3f s\n", i + 1, o.order[i], o.pods[o.order[i]].finish_time);
        printf("%s", failures.c_str());
        fflush(stdout);
        return failures.empty() && o.finished ? 0 : 3;
    });
    EXPECT_EQ(c.code, 0) << c.output;
}
