// The ECS world against plain struct-of-arrays loops doing the same work in the same run: creating
// 1M entities one by one and as one spawn block, and adding then removing a component on 1M
// entities. Each case reports `ratio_vs_soa` = ECS time / SoA time (below 1 is faster).
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "engine/ecs/ecs_entity.h"
#include "lib/thread_context.h"

namespace {

const u32 kCount = 1000000;

struct Position {
    f32 x, y, z;
};
struct Velocity {
    f32 x, y, z;
};
struct Health {
    i32 value;
    i32 armor;
};

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct BenchContext {
    ThreadContext ctx;
    BenchContext() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(256), 0);
        tctx_install(&ctx);
    }
    ~BenchContext() { tctx_install(nullptr); }
};

// Worlds are never freed by the ECS; the bench gives their arenas back itself.
EcsWorld* bench_world() {
    EcsWorldInitDesc d = {};
    d.arena_reserve = KX_GB(1);
    d.arena_commit = KX_MB(1);
    d.cmd_buffer_reserve = KX_MB(1);
    d.cmd_index_reserve = KX_MB(1);
    return ecs_world_create(&d);
}

void bench_world_release(EcsWorld* w) {
    for (u32 i = 0; i < w->arena_table_count; ++i) {
        EcsTable* t = w->arena_tables[i];
        if (t->entity_arena) arena_destroy(t->entity_arena);
        for (i16 k = 0; k < t->column_count; ++k)
            if (t->columns[k].arena) arena_destroy(t->columns[k].arena);
    }
    for (u32 i = 0; i < w->lane_count; ++i) {
        arena_destroy(w->lanes[i].buffer_arena);
        arena_destroy(w->lanes[i].index_arena);
    }
    arena_destroy(w->sched_arena);
    arena_destroy(w->arena);
}

struct Sources {
    std::vector<Position> positions;
    std::vector<Velocity> velocities;
    std::vector<Health> healths;
    Sources() : positions(kCount), velocities(kCount), healths(kCount) {
        for (u32 i = 0; i < kCount; ++i) {
            positions[i] = Position{(f32)i, 1, 2};
            velocities[i] = Velocity{0, (f32)i, 0};
            healths[i] = Health{(i32)i, 3};
        }
    }
};

const Sources& sources() {
    static Sources s;
    return s;
}

// The SoA peer: one growable array per component plus the ids.
struct SoaSet {
    std::vector<u64> ids;
    std::vector<Position> positions;
    std::vector<Velocity> velocities;
    std::vector<Health> healths;
};

void create_one_by_one(benchmark::State& state) {
    BenchContext bc;
    const u32 components = (u32)state.range(0);
    const Sources& s = sources();
    double ecs_seconds = 0, soa_seconds = 0;
    for (auto _ : state) {
        EcsWorld* w = bench_world();
        EcsComponentId p = ECS_COMPONENT_REGISTER(w, Position);
        EcsComponentId v = ECS_COMPONENT_REGISTER(w, Velocity);
        EcsComponentId h = ECS_COMPONENT_REGISTER(w, Health);
        double t0 = now_seconds();
        for (u32 i = 0; i < kCount; ++i) {
            EcsEntity e = ecs_entity_new(w);
            ecs_set(w, e, p, &s.positions[i]);
            if (components > 1) ecs_set(w, e, v, &s.velocities[i]);
            if (components > 2) ecs_set(w, e, h, &s.healths[i]);
        }
        double t1 = now_seconds();
        SoaSet soa;
        for (u32 i = 0; i < kCount; ++i) {
            soa.ids.push_back(385 + i);
            soa.positions.push_back(s.positions[i]);
            if (components > 1) soa.velocities.push_back(s.velocities[i]);
            if (components > 2) soa.healths.push_back(s.healths[i]);
        }
        benchmark::DoNotOptimize(soa.positions.data());
        double t2 = now_seconds();
        ecs_seconds += t1 - t0;
        soa_seconds += t2 - t1;
        state.SetIterationTime(t1 - t0);
        bench_world_release(w);
    }
    state.counters["ratio_vs_soa"] = benchmark::Counter(ecs_seconds / soa_seconds);
}

void create_as_spawn_block(benchmark::State& state) {
    BenchContext bc;
    const u32 components = (u32)state.range(0);
    const Sources& s = sources();
    double ecs_seconds = 0, soa_seconds = 0;
    for (auto _ : state) {
        EcsWorld* w = bench_world();
        EcsSpawnColumn columns[3] = {
            {ECS_COMPONENT_REGISTER(w, Position), s.positions.data(), 0, nullptr, nullptr},
            {ECS_COMPONENT_REGISTER(w, Velocity), s.velocities.data(), 0, nullptr, nullptr},
            {ECS_COMPONENT_REGISTER(w, Health), s.healths.data(), 0, nullptr, nullptr},
        };
        EcsSpawnDesc d = {0, kCount, columns, components};
        double t0 = now_seconds();
        benchmark::DoNotOptimize(ecs_spawn(w, &d));
        double t1 = now_seconds();
        // The peer fills fresh arrays of the final size: ids and one block copy per component.
        SoaSet soa;
        soa.ids.resize(kCount);
        soa.positions.resize(kCount);
        for (u32 i = 0; i < kCount; ++i) soa.ids[i] = 385 + i;
        memcpy(soa.positions.data(), s.positions.data(), sizeof(Position) * kCount);
        if (components > 1) {
            soa.velocities.resize(kCount);
            memcpy(soa.velocities.data(), s.velocities.data(), sizeof(Velocity) * kCount);
        }
        if (components > 2) {
            soa.healths.resize(kCount);
            memcpy(soa.healths.data(), s.healths.data(), sizeof(Health) * kCount);
        }
        benchmark::DoNotOptimize(soa.positions.data());
        double t2 = now_seconds();
        ecs_seconds += t1 - t0;
        soa_seconds += t2 - t1;
        state.SetIterationTime(t1 - t0);
        bench_world_release(w);
    }
    state.counters["ratio_vs_soa"] = benchmark::Counter(ecs_seconds / soa_seconds);
}

// Moves row i of `from` to the end of `to` (swap-remove in `from`), as a table move does.
void soa_move(SoaSet* from, SoaSet* to, u32 row, b32 with_velocity, std::vector<u32>* rows_of) {
    u64 id = from->ids[row];
    to->ids.push_back(id);
    to->positions.push_back(from->positions[row]);
    if (with_velocity) to->velocities.push_back(Velocity{});
    (*rows_of)[id] = (u32)to->ids.size() - 1;
    u32 last = (u32)from->ids.size() - 1;
    if (row != last) {
        from->ids[row] = from->ids[last];
        from->positions[row] = from->positions[last];
        if (!from->velocities.empty()) from->velocities[row] = from->velocities[last];
        (*rows_of)[from->ids[row]] = row;
    }
    from->ids.pop_back();
    from->positions.pop_back();
    if (!from->velocities.empty()) from->velocities.pop_back();
}

void add_then_remove(benchmark::State& state) {
    BenchContext bc;
    const Sources& s = sources();
    double ecs_seconds = 0, soa_seconds = 0;
    for (auto _ : state) {
        EcsWorld* w = bench_world();
        EcsComponentId p = ECS_COMPONENT_REGISTER(w, Position);
        EcsComponentId v = ECS_COMPONENT_REGISTER(w, Velocity);
        EcsSpawnColumn column = {p, s.positions.data(), 0, nullptr, nullptr};
        EcsSpawnDesc d = {0, kCount, &column, 1};
        u64 first = ecs_spawn(w, &d);
        double t0 = now_seconds();
        for (u32 i = 0; i < kCount; ++i) ecs_add(w, first + i, v);
        for (u32 i = 0; i < kCount; ++i) ecs_remove(w, first + i, v);
        double t1 = now_seconds();
        SoaSet a, b;
        a.ids.resize(kCount);
        a.positions = s.positions;
        std::vector<u32> rows_of(kCount);
        for (u32 i = 0; i < kCount; ++i) {
            a.ids[i] = i;
            rows_of[i] = i;
        }
        double t2 = now_seconds();
        for (u32 i = 0; i < kCount; ++i) soa_move(&a, &b, rows_of[i], 1, &rows_of);
        for (u32 i = 0; i < kCount; ++i) soa_move(&b, &a, rows_of[i], 0, &rows_of);
        benchmark::DoNotOptimize(a.positions.data());
        double t3 = now_seconds();
        ecs_seconds += t1 - t0;
        soa_seconds += t3 - t2;
        state.SetIterationTime(t1 - t0);
        bench_world_release(w);
    }
    state.counters["ratio_vs_soa"] = benchmark::Counter(ecs_seconds / soa_seconds);
}

}  // namespace

BENCHMARK(create_one_by_one)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(create_as_spawn_block)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(add_then_remove)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
