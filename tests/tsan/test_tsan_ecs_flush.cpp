// The ECS flush on several lanes under ThreadSanitizer: flushes with nothing to run, with little
// work the main lane runs alone and with tasks for every lane follow each other without a crossing
// in between, while systems write rows, make entities (buffered on whichever lane runs them) and
// read what the others wrote. Any access the flush's protocol leaves unordered fails the run.
#include <gtest/gtest.h>

#include "ecs/ecs_test_support.h"
#include "engine/ecs/ecs_schedule.h"

namespace {

struct Seed {
    u32 value;
};

EcsComponentId g_position, g_seed;
f64 g_total;  // written by the single summing system only

const EcsTerm kMoveTerms[] = {ECS_TERM(Position, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
const EcsTerm kSeedTerms[] = {ECS_TERM(Seed, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
const EcsTerm kSumTerms[] = {ECS_TERM(Position, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};

void move_body(EcsIter* it) {
    Position* p = (Position*)ecs_iter_column(it, 0);
    for (u32 i = 0; i < it->count; ++i) p[i].x += 1.0f;
}

void spawn_body(EcsIter* it) {
    for (u32 i = 0; i < it->count; ++i) {
        const Position p = {0, 0, 0};
        ecs_set(it->world, ecs_entity_new(it->world), g_position, &p);
    }
}

void sum_body(EcsIter* it) {
    const Position* p = (const Position*)ecs_iter_column(it, 0);
    for (u32 i = 0; i < it->count; ++i) g_total += p[i].x;
}

}  // namespace

TEST(TsanEcsFlush, FlushesOfEveryPlanFollowEachOtherOnSeveralLanes) {
    for (u64 serial_ns : {~u64(0), u64(1)}) {
        for (u32 lanes : {2u, 4u}) {
            g_total = 0;
            u64 expected_x = 0;
            u32 rows = 0;
            f64 expected_total = 0;
            EcsWorld* world = nullptr;
            ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
                if (lane == 0) {
                    world = w;
                    g_position = ECS_COMPONENT_REGISTER(w, Position);
                    g_seed = ECS_COMPONENT_REGISTER(w, Seed);
                    const Seed s = {1};
                    ecs_set(w, ecs_entity_new(w), g_seed, &s);
                    ecs_system_register(w, move_body, kMoveTerms, 1, ECS_MODE_WIDE, 0, "move");
                    ecs_system_register(w, spawn_body, kSeedTerms, 1, ECS_MODE_WIDE, 0, "spawn");
                    ecs_system_register(w, sum_body, kSumTerms, 1, ECS_MODE_SINGLE, 0, "sum");
                }
                ecs_test_barrier();
                for (u32 frame = 0; frame < 60; ++frame) {
                    const u32 steps = frame % 3;
                    if (lane == 0) {
                        // Each step moves the rows there at the flush's start, then sums them; the
                        // step's new row appears when the flush ends.
                        for (u32 s = 0; s < steps; ++s) {
                            expected_x += rows;
                            expected_total += (f64)expected_x;
                        }
                        rows += steps;
                    }
                    EcsFlushParams p = {0.0f, (i32)steps};
                    ecs_flush(w, &p);
                }
            }, serial_ns);
            EXPECT_EQ(ecs_component_count(world, g_position), (i32)rows) << lanes << " lanes";
            EXPECT_EQ(g_total, expected_total) << lanes << " lanes";
        }
    }
}
