// The race flow inside the game's frame: the frame runs a late start's extra fixed steps in the
// same frame, a pause stops the race steps, and the flow's records come out the same on 1 and on 4
// lanes.
#include <stdio.h>
#include <string.h>

#include <string>

#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella_test_support.h"
#include "dv_gates_test_support.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_table.h"

namespace {


u32 rigid_steps(void) { return ecs_rigidbody_world_get(dv_world())->step_count; }

DvDevSwitches* flow_switches(void) {
    EcsWorld* w = dv_world();
    const EcsComponentId id = ECS_COMPONENT_REGISTER(w, DvDevSwitches);
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w->highest_index; ++e)
        if (ecs_entity_is_alive(w, e) && ecs_get(w, e, id)) return (DvDevSwitches*)ecs_get(w, e, id);
    return nullptr;
}

u64 flow_digest(void) {
    DvFlow f = *dv_get<DvFlow>("DvFlow");
    f.load_text = nullptr;  // a constant text's address
    u64 hash = FNV1A64_BASIS;
    const u8* bytes = (const u8*)&f;
    for (u32 i = 0; i < sizeof f; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    const u8* s = (const u8*)dv_get<DvSettings>("DvSettings");
    for (u32 i = 0; i < sizeof(DvSettings); ++i) hash = (hash ^ s[i]) * 0x100000001B3ull;
    return hash;
}

TEST(DvFlowFrame, ALateStartAndAPauseOnOneAndFourLanes) {
    std::string digests[2];
    const u32 lanes[2] = {1, 4};
    for (u32 l = 0; l < 2; ++l) {
        const u32 n = lanes[l];
        DvChild r = dv_run_child(2, [n] {
            dv_small_world_built(n, [](EcsEntity) {});
            DvDevSwitches* sw = flow_switches();
            DV_CHECK(sw != nullptr);
            DvFlow* flow = dv_get<DvFlow>("DvFlow");
            // The attract course runs (the pods of this build are not there yet to say so).
            flow->state = DV_FLOW_PRE_RACE;
            flow->revealed = 1;
            flow->track_build = dv_get<DvTrack>("DvTrack")->build;
            dv_frames(2, kSixtieth);
            DV_CHECK(flow->state == DV_FLOW_PRE_RACE && flow->sim_dt == kSixtieth);

            // A t0 of 2.5 s: 300 extra steps in the frame the race begins, on top of the two owed.
            const u32 before = rigid_steps();
            const f32 clock = flow->race_clock;
            sw->t0 = 2.5f;
            dv_frames(1, kSixtieth);
            DV_CHECK(flow->state == DV_FLOW_COUNTDOWN && flow->countdown_s == 0.0 && flow->ff_steps == 300);
            DV_CHECK(rigid_steps() - before == 302);
            DV_CHECK(flow->race_clock == clock + 300.0f * 0.008333334f + kSixtieth);
            dv_frames(1, kSixtieth);
            DV_CHECK(rigid_steps() - before == 304);

            // A pause: no race steps until it ends.
            dv_get<DvActions>("DvActions")->pressed |= DV_ACT_PAUSE;
            dv_frames(3, kSixtieth);
            DV_CHECK(flow->state == DV_FLOW_PAUSED && flow->sim_dt == 0.0f && rigid_steps() - before == 304);
            dv_get<DvActions>("DvActions")->pressed |= DV_ACT_CONFIRM;
            dv_frames(1, kSixtieth);
            // Back where the pause found the race: with no announcer lines to wait for, the late
            // start's countdown of 0 s has already given way to the race.
            DV_CHECK(flow->state == flow->resume_state && rigid_steps() - before == 306);
            DV_CHECK(flow->state == DV_FLOW_COUNTDOWN || flow->state == DV_FLOW_RACING);
            printf("digest %016llx\n", (unsigned long long)flow_digest());
            return 0;
        });
        ASSERT_EQ(r.code, 0) << n << " lanes\n" << r.output;
        const size_t at = r.output.find("digest ");
        ASSERT_NE(at, std::string::npos) << r.output;
        digests[l] = r.output.substr(at, r.output.find('\n', at) - at);
    }
    EXPECT_EQ(digests[0], digests[1]);
}

}  // namespace
