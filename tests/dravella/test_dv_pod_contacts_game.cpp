// Pod contacts in the running game (a child per engine start): two rivals thrown into each other
// mid-race are pushed apart and bumped by the fixed steps, alike on one and four lanes.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <string>

#include "dravella/dv_audio.h"
#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dv_gates_test_support.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "lib/transform.h"

namespace {

const f32 kContactsFrame = 1.0f / 60.0f;

// The play switch and the race seed on the switches entity (and the seed in the flow's copy).
void dv_contacts_switches(u32 seed, b32 play) {
    EcsWorld* w = dv_world();
    dv_get<DvFlow>("DvFlow")->dev.seed = seed;
    const EcsTerm terms[] = {ECS_TERM(DvDevSwitches, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 1);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) {
        DvDevSwitches* s = (DvDevSwitches*)ecs_iter_column(&it, 0);
        for (u32 i = 0; i < it.count; ++i) {
            s[i].seed = seed;
            if (play) s[i].play = 1;
        }
    }
}

struct PodRefs {
    DvCar* car;
    DvPod* pod;
    WorldTransform* transform;
};

PodRefs dv_contacts_pod(u32 slot) {
    EcsWorld* w = dv_world();
    const EcsEntity e = dv_get<DvStandings>("DvStandings")->entries[slot].entity;
    PodRefs r = {(DvCar*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvCar)),
                 (DvPod*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvPod)),
                 (WorldTransform*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform))};
    return r;
}

// Inside a child: world 0 built small on `lanes` lanes, a race under way; rival 3 is set 5.5 m to
// the left of rival 2 (their engines 1.8 m into each other), closing at 40 m/s. Prints both pods
// after one frame.
int dv_contacts_race(u32 lanes) {
    dv_small_world_built(lanes, [](EcsEntity) { dv_contacts_switches(77, 0); });
    dv_frames(1, kContactsFrame);
    const DvFlow* flow = dv_get<DvFlow>("DvFlow");
    dv_get<DvCombat>("DvCombat")->spawned = 1;
    dv_get<DvAudio>("DvAudio")->bank_mapped = 1;
    dv_contacts_switches(77, 1);
    u32 waited = 0;
    while (flow->state != DV_FLOW_COUNTDOWN && waited++ < 600) dv_frames(1, kContactsFrame);
    DV_CHECK(flow->state == DV_FLOW_COUNTDOWN);
    dv_get<DvFlow>("DvFlow")->intro_active = 0;
    while (flow->state != DV_FLOW_RACING && waited++ < 1200) dv_frames(1, kContactsFrame);
    DV_CHECK(flow->state == DV_FLOW_RACING);
    dv_frames(30, kContactsFrame);

    PodRefs a = dv_contacts_pod(2), b = dv_contacts_pod(3);
    DV_CHECK(a.car && b.car && a.transform && b.transform);
    const f32 c = cosf(a.pod->yaw), s = sinf(a.pod->yaw);
    b.pod->yaw = a.pod->yaw;
    for (u32 k = 0; k < 4; ++k) b.car->rotation[k] = b.car->prev_rotation[k] = a.car->rotation[k];
    const f32 at[3] = {a.car->position[0] + 5.5f * c, a.car->position[1], a.car->position[2] - 5.5f * s};
    for (u32 k = 0; k < 3; ++k) {
        b.car->position[k] = b.car->prev_position[k] = at[k];
        b.car->velocity[k] = a.car->velocity[k];
    }
    b.car->velocity[0] -= 40.0f * c, b.car->velocity[2] += 40.0f * s;
    b.transform->position = v3{at[0], at[1], at[2]};
    a.pod->protection = b.pod->protection = 0.0f;
    a.pod->collision_cooldown = b.pod->collision_cooldown = 0.0f;
    const u32 bumps = a.pod->bump_serial, bumps_b = b.pod->bump_serial;
    dv_frames(1, kContactsFrame);

    const f32 dx = b.car->position[0] - a.car->position[0], dz = b.car->position[2] - a.car->position[2];
    const f32 apart = dx * c - dz * s;  // along rival 2's left axis
    DV_CHECK(apart > 5.5f);
    // Rival 2 may also have met its other neighbour of the pack; rival 3 met only rival 2.
    DV_CHECK(a.pod->bump_serial > bumps && b.pod->bump_serial > bumps_b && b.pod->bump_rival == 2);
    DV_CHECK(b.pod->damage > 0.0f && b.pod->right_health < 1.0f);
    DV_CHECK(a.transform->position.x == a.car->position[0] && b.transform->position.z == b.car->position[2]);
    for (u32 slot = 2; slot < 4; ++slot) {
        const PodRefs r = dv_contacts_pod(slot);
        printf("pod %u at %a %a %a v %a %a %a damage %a bumps %u\n", slot, r.car->position[0], r.car->position[1],
               r.car->position[2], r.car->velocity[0], r.car->velocity[1], r.car->velocity[2], r.pod->damage,
               r.pod->bump_serial);
    }
    fflush(stdout);
    return 0;
}

std::string dv_contacts_lines(const std::string& output) {
    std::string lines;
    for (size_t at = output.find("pod "); at != std::string::npos; at = output.find("pod ", at + 1)) {
        if (at > 0 && output[at - 1] != '\n') continue;
        lines += output.substr(at, output.find('\n', at) - at) + "\n";
    }
    return lines;
}

}  // namespace

TEST(DvPodContactsGame, RivalsThrownTogetherArePushedApartAlikeOnOneAndFourLanes) {
    DvChild one = dv_run_child(1, [] { return dv_contacts_race(1); });
    ASSERT_EQ(one.code, 0) << one.output;
    DvChild four = dv_run_child(4, [] { return dv_contacts_race(4); });
    ASSERT_EQ(four.code, 0) << four.output;
    const std::string a = dv_contacts_lines(one.output), b = dv_contacts_lines(four.output);
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 2) << one.output;
    EXPECT_EQ(a, b);
}
