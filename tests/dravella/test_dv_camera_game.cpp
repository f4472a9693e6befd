// The chase camera and the replay in the running game (a child per engine start): the attract
// camera of the pre-race, the Chase camera of the race, the recording, and its playback behind the
// results, alike on one and four lanes.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "dravella/dv_audio.h"
#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dv_gates_test_support.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "engine/rendering/camera.h"

namespace {

const f32 kCameraStep = 0.05f;  // frames of 1/20 s: one replay sample per racing frame

void dv_set_switches(u32 seed, b32 play) {
    EcsWorld* w = dv_world();
    dv_get<DvFlow>("DvFlow")->dev.seed = seed;
    const EcsTerm terms[] = {ECS_TERM(DvDevSwitches, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 1);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) {
        DvDevSwitches* s = (DvDevSwitches*)ecs_iter_column(&it, 0);
        for (u32 i = 0; i < it.count; ++i) s[i].seed = seed, s[i].play = play;
    }
}

f32 dv_distance(v3 a, const f32 b[3]) { return sqrtf((a.x - b[0]) * (a.x - b[0]) + (a.y - b[1]) * (a.y - b[1]) + (a.z - b[2]) * (a.z - b[2])); }

void dv_print_camera(const char* when, const Camera* c, const DvCameraRig* rig) {
    printf("%s: camera %.5f %.5f %.5f rot %.5f %.5f %.5f %.5f fov %.4f view %d cuts %u\n", when, c->pos.x, c->pos.y, c->pos.z,
           c->rot.x, c->rot.y, c->rot.z, c->rot.w, c->fov, rig->view, rig->cut_count);
}

// Inside a child: world 0 built small on `lanes` lanes with a camera; the attract course, a race
// of 4 s and its results. Prints what must be alike on every lane count.
int dv_camera_race(u32 lanes) {
    dv_small_world_built(lanes, [](EcsEntity) { dv_set_switches(77, 0); });
    EcsWorld* w = dv_world();
    const EcsEntity camera_entity = dv_camera_create(w);
    dv_get<DvCombat>("DvCombat")->spawned = 1;
    dv_get<DvAudio>("DvAudio")->bank_mapped = 1;
    const DvFlow* flow = dv_get<DvFlow>("DvFlow");
    const DvPlayer* player = dv_get<DvPlayer>("DvPlayer");
    const DvTrack* track = dv_get<DvTrack>("DvTrack");
    const DvReplay* replay = dv_get<DvReplay>("DvReplay");
    auto rig = [&] { return (const DvCameraRig*)ecs_get(w, camera_entity, ECS_COMPONENT_REGISTER(w, DvCameraRig)); };
    auto camera = [&] { return (const Camera*)ecs_get(w, camera_entity, ECS_COMPONENT_REGISTER(w, Camera)); };

    // The attract course: the camera films the player from a spot beside the road.
    u32 waited = 0;
    while (flow->state != DV_FLOW_PRE_RACE && waited++ < 600) dv_frames(1, kCameraStep);
    DV_CHECK(flow->state == DV_FLOW_PRE_RACE && flow->camera_view == 3);
    dv_frames(20, kCameraStep);
    DV_CHECK(rig() != nullptr && rig()->view == 3 && rig()->spot_valid);
    for (u32 i = 0; i < track->checkpoint_count; ++i) {
        f32 gap = fmodf(rig()->spot_distance - track->checkpoints[i].lap_distance, track->lap_length);
        gap = fabsf(gap > 0.5f * track->lap_length ? gap - track->lap_length : gap);
        gap = fminf(gap, track->lap_length - gap);
        DV_CHECK(gap > 14.0f);
    }
    DV_CHECK(dv_distance(camera()->pos, rig()->spot) < 0.2f);
    DV_CHECK(dv_distance(camera()->pos, player->position) < 130.0f);
    dv_print_camera("attract", camera(), rig());

    // The race: the Chase camera trails the pod.
    dv_set_switches(77, 1);
    while (flow->state != DV_FLOW_COUNTDOWN && waited++ < 600) dv_frames(1, kCameraStep);
    DV_CHECK(flow->state == DV_FLOW_COUNTDOWN);
    dv_get<DvFlow>("DvFlow")->intro_active = 0;
    while (flow->state != DV_FLOW_RACING && waited++ < 600) dv_frames(1, kCameraStep);
    DV_CHECK(flow->state == DV_FLOW_RACING);
    DV_CHECK(rig()->view == 0);
    const f32 behind = dv_distance(camera()->pos, player->position);
    DV_CHECK(behind > 6.0f && behind < 16.0f);
    DV_CHECK(camera()->pos.y > player->position[1]);
    dv_print_camera("racing", camera(), rig());
    dv_frames(80, kCameraStep);
    DV_CHECK(replay->count >= 80 && replay->count <= 81);
    DV_CHECK(!replay->playing);

    // The results (forced: the race is not over): 3 s in, the recording plays in a loop.
    dv_get<DvFlow>("DvFlow")->state = DV_FLOW_RESULTS;
    dv_frames(59, kCameraStep);
    DV_CHECK(!replay->playing);
    const u32 cuts = rig()->cut_count;
    dv_frames(2, kCameraStep);
    DV_CHECK(replay->playing && replay->loops == 1);
    // The results camera cuts to the replay's first loop.
    DV_CHECK(flow->camera_view == 0 && flow->results_view_key == replay->loops);
    DV_CHECK(rig()->cut_count == cuts + 1);
    const DvCarPose* pose =
        (const DvCarPose*)ecs_get(w, dv_get<DvCarRef>("DvCarRef")->pod, ECS_COMPONENT_REGISTER(w, DvCarPose));
    DvCarPose want;
    dv_replay_pose(replay, 0, &want);
    DV_CHECK(memcmp(pose->position, want.position, sizeof want.position) == 0);
    DV_CHECK(memcmp(player->position, want.position, sizeof want.position) == 0);
    printf("replay: %u samples, loop %u, cursor %u, fraction %.5f, player %.5f %.5f %.5f\n", replay->count, replay->loops,
           replay->cursor, replay->fraction, player->position[0], player->position[1], player->position[2]);
    dv_print_camera("results", camera(), rig());
    fflush(stdout);
    return 0;
}

std::string dv_lines(const std::string& output) {
    std::string lines;
    for (const char* key : {"attract: ", "racing: ", "replay: ", "results: "}) {
        const size_t at = output.find(key);
        if (at != std::string::npos) lines += output.substr(at, output.find('\n', at) - at) + "\n";
    }
    return lines;
}

TEST(DvCameraGame, TheCamerasAndTheReplayRunAlikeOnOneAndFourLanes) {
    DvChild one = dv_run_child(1, [] { return dv_camera_race(1); });
    ASSERT_EQ(one.code, 0) << one.output;
    DvChild four = dv_run_child(4, [] { return dv_camera_race(4); });
    ASSERT_EQ(four.code, 0) << four.output;
    const std::string a = dv_lines(one.output), b = dv_lines(four.output);
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 4) << one.output;
    EXPECT_EQ(a, b);
}

}  // namespace
