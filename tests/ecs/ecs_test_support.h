// Helpers of the ECS tests: small worlds, worlds shared by the lanes of a lane_test_run, and a few
// component types.
#pragma once
#include <functional>

#include "engine/ecs/ecs_entity.h"
#include "lib/lane_test_harness.h"
#include "test_support.h"

struct Position {
    f32 x, y, z;
};
struct Velocity {
    f32 x, y, z;
};
struct Health {
    i32 value;
};
struct Big {
    u8 bytes[64];
};

// Tests keep their worlds' reservations small; most never destroy them.
inline EcsWorld* ecs_test_world(u64 table_threshold = 0, u64 bridge_reserved = 0, u64 flush_serial_ns = 0) {
    EcsWorldInitDesc d = {};
    d.flush_serial_ns = flush_serial_ns;
    d.arena_reserve = KX_MB(64);
    d.arena_commit = KX_KB(256);
    d.cmd_buffer_reserve = KX_MB(8);
    d.cmd_index_reserve = KX_MB(2);
    d.table_arena_threshold = table_threshold;
    d.bridge_alloc_reserved = bridge_reserved;
    return ecs_world_create(&d);
}

// Runs body(world, lane) on every lane of a fresh world made on lane 0 (with the given
// flush_serial_ns; 0 is the default).
inline void ecs_test_lanes(u32 lanes, const std::function<void(EcsWorld*, u32)>& body, u64 flush_serial_ns = 0) {
    EcsWorld* world = nullptr;
    lane_test_run(lanes, 0, [&](u32 lane) {
        if (lane == 0) world = ecs_test_world(0, 0, flush_serial_ns);
        lane_barrier_all(tctx_get());
        body(world, lane);
    });
}

inline void ecs_test_barrier() { lane_barrier_all(tctx_get()); }

struct EcsTestIds {
    EcsComponentId position, velocity, health, tag;
};

inline EcsTestIds ecs_test_register(EcsWorld* w) {
    EcsTestIds ids;
    ids.position = ECS_COMPONENT_REGISTER(w, Position);
    ids.velocity = ECS_COMPONENT_REGISTER(w, Velocity);
    ids.health = ECS_COMPONENT_REGISTER(w, Health);
    ids.tag = ecs_component_register(w, 0, 0, "Tag");
    return ids;
}
