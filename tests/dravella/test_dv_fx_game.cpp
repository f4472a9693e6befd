// The effects in the running game (a child per engine start): world 0 built small, a race counted
// down and raced for two seconds on one lane and on four. Only the player's pod carries the dust
// and skid component, every pod its exhaust loops; the world's ambient volume, air and vent loops
// run, and the effect environment follows the look. Both runs end with the same effect records.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "dravella/dv_audio.h"
#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_fx.h"
#include "dravella/dv_look.h"
#include "dv_gates_test_support.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"

namespace {

// A zero argument leaves that field untouched. A nonzero seed goes into DvFlow's dev record and
// into every DvDevSwitches on any entity, and a nonzero play sets each record's play to 1.
void dev_switches(u32 seed, u32 play) {
    EcsWorld* w = dv_world();
    if (seed) dv_get<DvFlow>("DvFlow")->dev.seed = seed;
    const EcsTerm terms[] = {ECS_TERM(DvDevSwitches, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 1);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) {
        DvDevSwitches* s = (DvDevSwitches*)ecs_iter_column(&it, 0);
        for (u32 i = 0; i < it.count; ++i) {
            if (seed) s[i].seed = seed;
            if (play) s[i].play = 1;
        }
    }
}

// Resolves a loop handle through the effect system's handle array. A handle that resolves to
// nothing fails the check instead of reading a strength.
f32 strength(const DvFx* fx, u64 loop) {
    const VfxLoop* l = handle_array_get(&fx->vfx->loops, loop);
    DV_CHECK(l != nullptr);
    return l->strength;
}

// Inside a child: prints one "fx" line per pod and one for the world.
int fx_race(u32 lanes) {
    // The build callback seeds every dev-switch record with 77 and leaves play off, so the
    // one-lane and four-lane children start from the same seed that the final comparison of their
    // lines depends on.
    dv_small_world_built(lanes, [](EcsEntity) { dev_switches(77, 0); });
    dv_remove_camera();
    dv_frames(1, 1.0f / 60.0f);
    const DvFlow* flow = dv_get<DvFlow>("DvFlow");
    // Both flags are forced to 1 before play is switched on at the next step.
    dv_get<DvCombat>("DvCombat")->spawned = 1;
    dv_get<DvAudio>("DvAudio")->bank_mapped = 1;
    dev_switches(0, 1);
    // One counter covers both waits. The countdown must begin within 600 frames, and racing must
    // begin before the same counter reaches 900, counting the frames already spent.
    u32 waited = 0;
    while (flow->state != DV_FLOW_COUNTDOWN && waited++ < 600) dv_frames(1, 1.0f / 60.0f);
    DV_CHECK(flow->state == DV_FLOW_COUNTDOWN);
    dv_get<DvFlow>("DvFlow")->intro_active = 0;
    while (flow->state != DV_FLOW_RACING && waited++ < 900) dv_frames(1, 1.0f / 30.0f);
    DV_CHECK(flow->state == DV_FLOW_RACING);
    // Sixty frames of 1/30 s make the two seconds of racing that the effects are sampled after.
    dv_frames(60, 1.0f / 30.0f);

    EcsWorld* w = dv_world();
    const DvFx* fx = dv_get<DvFx>("DvFx");
    const DvLook* look = dv_get<DvLook>("DvLook");
    const DvStandings* standings = dv_get<DvStandings>("DvStandings");
    const EcsComponentId car_fx_id = ECS_COMPONENT_REGISTER(w, DvCarFx);
    const EcsComponentId exhaust_id = ECS_COMPONENT_REGISTER(w, DvPodExhaust);
    for (u32 slot = 0; slot < DV_MAX_PODS; ++slot) {
        const EcsEntity e = standings->entries[slot].entity;
        DV_CHECK(e != 0);
        const DvCarFx* cf = (const DvCarFx*)ecs_get(w, e, car_fx_id);
        const DvPodExhaust* x = (const DvPodExhaust*)ecs_get(w, e, exhaust_id);
        // The dust and skid component must be present exactly when the slot is 0, and that slot is
        // taken as the player's pod below.
        DV_CHECK((cf != nullptr) == (slot == 0));
        DV_CHECK(x != nullptr && x->loops_started == 1);
        // Prints only a fixed pick of each pod's loops: flame loops 0 and 1, smoke loop 2, the
        // wake loop and spark loop 0. All values use six decimals so the two children's lines
        // compare as text.
        printf("fx pod %u flames %.6f %.6f smoke %.6f wake %.6f sparks %.6f throttle %.6f boost %.6f", slot,
               strength(fx, x->flame_loops[0]), strength(fx, x->flame_loops[1]), strength(fx, x->smoke_loops[2]),
               strength(fx, x->wake_loop), strength(fx, x->spark_loops[0]), x->throttle_level, x->boost_level);
        if (cf) {
            DV_CHECK(cf->loops_started == 1);
            printf(" dust %.6f %.6f %.6f %.6f", strength(fx, cf->dust_loops[0]), strength(fx, cf->dust_loops[1]),
                   strength(fx, cf->dust_loops[2]), strength(fx, cf->dust_loops[3]));
        }
        printf("\n");
    }
    // The player's pod races: its flames burn.
    const DvPodExhaust* player = (const DvPodExhaust*)ecs_get(w, standings->entries[0].entity, exhaust_id);
    DV_CHECK(strength(fx, player->flame_loops[0]) > 0.0f);
    // ambient_world holds the look's world plus one, so world 0 must show 1.
    DV_CHECK(fx->ambient_world == look->world + 1 && fx->ambient_slot != 0 && fx->air_loops_started && fx->vent_loops_started);
    DV_CHECK(fx->env_look_serial == look->serial && fx->env_light_scale > 0.0f);
    // restart_seen must equal the flow's countdown count, so every countdown has been observed.
    DV_CHECK(fx->restart_seen == flow->countdowns);
    printf("fx world %u tint %.6f %.6f %.6f flame %.6f loops %u\n", look->world, fx->env_tint[0], fx->env_tint[1],
           fx->env_tint[2], fx->flame_tint[0], fx->vfx->loops.count);
    // Flushed so the parent's capture holds these lines before the child returns.
    fflush(stdout);
    return 0;
}

// Keeps each line that starts with "fx ", either at the start of the output or right after a
// newline. Any "fx " that appears mid-line is skipped. For a last line with no newline, find
// returns npos and substr takes the rest.
std::string fx_lines(const std::string& output) {
    std::string lines;
    for (size_t at = output.find("fx "); at != std::string::npos; at = output.find("fx ", at + 1)) {
        if (at > 0 && output[at - 1] != '\n') continue;
        lines += output.substr(at, output.find('\n', at) - at) + "\n";
    }
    return lines;
}

TEST(DvFxGame, OnlyThePlayerRaisesDustAndEveryPodsEffectsMatchOnOneAndFourLanes) {
    DvChild one = dv_run_child(1, [] { return fx_race(1); });
    ASSERT_EQ(one.code, 0) << one.output;
    DvChild four = dv_run_child(4, [] { return fx_race(4); });
    ASSERT_EQ(four.code, 0) << four.output;
    const std::string a = fx_lines(one.output), b = fx_lines(four.output);
    // Nine lines means one per pod slot plus the world line.
    EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 9) << one.output;
    // The one-lane and four-lane runs must print identical effect records, character for
    // character.
    EXPECT_EQ(a, b);
}

}  // namespace
