// The ECS world against plain struct-of-arrays loops doing the same work in the same run: creating
// 1M entities one by one and as one spawn block, adding then removing a component on 1M entities,
// iterating cached queries over one and over 16 archetypes, a flush of 20 light systems over 10k
// and 1M entities (one lane against the same bodies called in a plain loop, and 4 lanes against one
// lane), and the transform hierarchy of 100k entities against a recursive compose over arrays.
// Each pair reports `ratio` = ECS time / peer time (below 1 is faster).
#include <benchmark/benchmark.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "bench_world.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/lanes.h"
#include "lib/thread_context.h"
#include "os/os_memory.h"

namespace {

// Entity count for the create, add/remove and iteration benchmarks, and the size of every Sources
// array.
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

// Seconds on the steady clock. Differences between two calls time each side of a pair.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Both sides of a pair timed in one benchmark's loop: the peer's time, then ours, which sets `ratio`.
void record_pair(benchmark::State& state, const char* name, i64 arg, double ours_seconds, double peer_seconds) {
    char key[64];
    snprintf(key, sizeof key, "%s/%lld", name, (long long)arg);
    // Clamped to at least 1 so that a run with zero iterations does not divide by zero.
    const double n = (double)KX_MAX(state.iterations(), (benchmark::IterationCount)1);
    bench_ratio(state, key, BENCH_PEER, peer_seconds / n);
    bench_ratio(state, key, BENCH_OURS, ours_seconds / n);
}

// Creates and installs a thread context with a 256 MB size for the scope of a benchmark. The
// destructor uninstalls it.
struct BenchContext {
    ThreadContext ctx;
    BenchContext() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(256), 0);
        tctx_install(&ctx);
    }
    ~BenchContext() { tctx_install(nullptr); }
};


// Shared input values: row i is position (i, 1, 2), velocity (0, i, 0) and health (i, 3). Both the
// ECS and the SoA sides copy from here.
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

// Built once, on first use, and read by every benchmark after that.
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

// The argument (1 to 3) is how many of Position, Velocity and Health each entity gets. Each
// iteration builds a new world and a new SoaSet, so neither side reuses earlier growth.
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
        // With UseManualTime the benchmark's own time is the ECS side only. The peer time reaches
        // the output only through record_pair.
        state.SetIterationTime(t1 - t0);
        // The world is released every iteration, so the next one starts empty.
        bench_world_release(w);
    }
    record_pair(state, "create_one_by_one", state.range(0), ecs_seconds, soa_seconds);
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
        // Only the first `components` columns are read, so the argument trims the Health or
        // Velocity columns.
        EcsSpawnDesc d = {0, kCount, columns, components};
        double t0 = now_seconds();
        benchmark::DoNotOptimize(ecs_spawn(w, &d));
        double t1 = now_seconds();
        // The peer fills fresh arrays of the final size: ids and one block copy per component. The
        // arrays are fresh memory from the system each time, as the world's are (the C++ heap
        // would hand back the last iteration's pages, already touched); the world asks for large
        // pages for its big blocks, the peer takes what a plain program gets.
        const u64 sizes[4] = {8, sizeof(Position), sizeof(Velocity), sizeof(Health)};
        const void* from[4] = {nullptr, s.positions.data(), s.velocities.data(), s.healths.data()};
        u8* arrays[4] = {};
        // Slot 0 holds the ids and slots 1..components hold one array per component. For
        // components = 2 that is 8, 12 and 12 bytes times kCount.
        for (u32 k = 0; k <= components; ++k) arrays[k] = (u8*)os_mem_alloc(sizes[k] * kCount);
        u64* ids = (u64*)arrays[0];
        for (u32 i = 0; i < kCount; ++i) ids[i] = 385 + i;
        for (u32 k = 1; k <= components; ++k) memcpy(arrays[k], from[k], sizes[k] * kCount);
        benchmark::DoNotOptimize(arrays[1]);
        double t2 = now_seconds();
        // Release happens after t2, so freeing is not counted in the peer's time.
        for (u32 k = 0; k <= components; ++k) os_mem_release(arrays[k], sizes[k] * kCount);
        ecs_seconds += t1 - t0;
        soa_seconds += t2 - t1;
        state.SetIterationTime(t1 - t0);
        bench_world_release(w);
    }
    record_pair(state, "create_as_spawn_block", state.range(0), ecs_seconds, soa_seconds);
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
        // Only the way back (from b to a) has velocities in `from`. On the way out `from` has
        // none, so this copy and pop are skipped.
        if (!from->velocities.empty()) from->velocities[row] = from->velocities[last];
        (*rows_of)[from->ids[row]] = row;
    }
    from->ids.pop_back();
    from->positions.pop_back();
    if (!from->velocities.empty()) from->velocities.pop_back();
}

// Spawning happens before t0, so only the million adds and the million removes are timed. The
// peer's set-up is also kept out of its timing, before t2.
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
        // Ids are visited in order and rows_of[i] gives each id's current row. After id 0 leaves
        // row 0 of `a`, the last id takes that row.
        for (u32 i = 0; i < kCount; ++i) soa_move(&a, &b, rows_of[i], 1, &rows_of);
        for (u32 i = 0; i < kCount; ++i) soa_move(&b, &a, rows_of[i], 0, &rows_of);
        benchmark::DoNotOptimize(a.positions.data());
        double t3 = now_seconds();
        ecs_seconds += t1 - t0;
        soa_seconds += t3 - t2;
        state.SetIterationTime(t1 - t0);
        bench_world_release(w);
    }
    record_pair(state, "add_then_remove", 0, ecs_seconds, soa_seconds);
}

// ---------------------------------------------------------------------------------------------
// Iteration

const EcsTerm kMoveTerms[] = {ECS_TERM(Position, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                              ECS_TERM(Velocity, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};

// Adds half of each velocity to its position. Both sides run exactly this loop over their rows.
inline void move_rows(Position* p, const Velocity* v, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        p[i].x += v[i].x * 0.5f;
        p[i].y += v[i].y * 0.5f;
        p[i].z += v[i].z * 0.5f;
    }
}

// `archetypes` tables of kCount / archetypes rows each (a tag per table tells them apart).
void iterate_query(benchmark::State& state) {
    BenchContext bc;
    const u32 archetypes = (u32)state.range(0);
    const Sources& s = sources();
    EcsWorld* w = bench_world();
    EcsComponentId tags[16];
    for (u32 a = 0; a < archetypes; ++a) {
        // The names live in static storage, so they outlive this function's stack frame.
        static char names[16][16];
        snprintf(names[a], sizeof names[a], "Tag%u", a);
        // A size of 0 and an alignment of 0 make these tag components with no data. Each one marks
        // its own table.
        tags[a] = ecs_component_register(w, 0, 0, names[a]);
    }
    std::vector<std::vector<Position>> soa_p(archetypes);
    std::vector<std::vector<Velocity>> soa_v(archetypes);
    const u32 per = kCount / archetypes;
    for (u32 a = 0; a < archetypes; ++a) {
        EcsSpawnColumn columns[3] = {
            {ECS_COMPONENT_REGISTER(w, Position), s.positions.data() + a * per, 0, nullptr, nullptr},
            {ECS_COMPONENT_REGISTER(w, Velocity), s.velocities.data() + a * per, 0, nullptr, nullptr},
            {tags[a], nullptr, 0, nullptr, nullptr},
        };
        // With a single archetype the tag column is dropped, so the table holds only Position and
        // Velocity, and tags[0] is registered but unused.
        EcsSpawnDesc d = {0, per, columns, archetypes > 1 ? 3u : 2u};
        ecs_spawn(w, &d);
        soa_p[a].assign(s.positions.begin() + a * per, s.positions.begin() + (a + 1) * per);
        soa_v[a].assign(s.velocities.begin() + a * per, s.velocities.begin() + (a + 1) * per);
    }
    EcsQuery q;
    // The query is built and registered once, outside the timed loop, so iterations measure only
    // walking its tables.
    ecs_query_init(&q, w, kMoveTerms, 2);
    ecs_query_register(&q);
    double ecs_seconds = 0, soa_seconds = 0;
    for (auto _ : state) {
        double t0 = now_seconds();
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            void* c[2];
            // Columns come back in term order: c[0] is Position and c[1] is Velocity.
            ecs_iter_columns(&it, kMoveTerms, 2, c);
            move_rows((Position*)c[0], (const Velocity*)c[1], it.count);
        }
        double t1 = now_seconds();
        for (u32 a = 0; a < archetypes; ++a) move_rows(soa_p[a].data(), soa_v[a].data(), per);
        benchmark::DoNotOptimize(soa_p[0].data());
        double t2 = now_seconds();
        ecs_seconds += t1 - t0;
        soa_seconds += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    record_pair(state, "iterate_query", state.range(0), ecs_seconds, soa_seconds);
    // The world is shared by all iterations here, so it is released only after the loop.
    bench_world_release(w);
}

// ---------------------------------------------------------------------------------------------
// Flush of 20 light systems over 10k and 1M entities, on 1 and 4 lanes

template <int I>
void light_body(EcsIter* it) {
    void* c[2];
    ecs_iter_columns(it, kMoveTerms, 2, c);
    Position* p = (Position*)c[0];
    const Velocity* v = (const Velocity*)c[1];
    for (u32 i = 0; i < it->count; ++i) p[i].x += v[i].x * (f32)(I + 1) * 0.001f;
    // Only the Position term, which is written, is marked changed, and only when the chunk has
    // rows. Velocity is only read, so its flag is 0.
    u32 flags[2] = {it->count ? 1u : 0u, 0};
    ecs_iter_mark_changed(it, kMoveTerms, 2, flags);
}

#define LIGHT(I) light_body<I>
const EcsSystemFn kLightBodies[20] = {LIGHT(0),  LIGHT(1),  LIGHT(2),  LIGHT(3),  LIGHT(4),  LIGHT(5),  LIGHT(6),
                                      LIGHT(7),  LIGHT(8),  LIGHT(9),  LIGHT(10), LIGHT(11), LIGHT(12), LIGHT(13),
                                      LIGHT(14), LIGHT(15), LIGHT(16), LIGHT(17), LIGHT(18), LIGHT(19)};

// A world of `entities` moving entities and the 20 systems (modes 0, 1 and 2 in turn, so that
// every kind of task and join is in the run), made for the lanes of `g`.
EcsWorld* flush_world(BenchLaneGroup* g, u32 entities) {
    ThreadContext* before = bench_lanes_install_main(g);
    const Sources& s = sources();
    EcsWorld* w = bench_world();
    EcsSpawnColumn columns[2] = {{ECS_COMPONENT_REGISTER(w, Position), s.positions.data(), 0, nullptr, nullptr},
                                 {ECS_COMPONENT_REGISTER(w, Velocity), s.velocities.data(), 0, nullptr, nullptr}};
    EcsSpawnDesc d = {0, entities, columns, 2};
    ecs_spawn(w, &d);
    // Mode i % 3 cycles 0, 1, 2, so the 20 systems use modes 0 and 1 seven times each and mode 2
    // six times.
    for (u32 i = 0; i < 20; ++i) ecs_system_register(w, kLightBodies[i], kMoveTerms, 2, (i32)(i % 3), 0, "light");
    tctx_install(before);
    return w;
}

// Runs on every lane of the group with the same world, so all lanes take part in one flush with dt
// 0.016.
void flush_on_lane(void* user, u32, u32) { ecs_flush_dt((EcsWorld*)user, 0.016f); }

// Pairs: the flush on one lane against the same bodies called in a plain loop (what scheduling
// costs), and the flush on 4 lanes against the flush on one lane (what the lanes gain).
void flush_twenty_systems(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0), entities = (u32)state.range(1);
    BenchLaneGroup* g = bench_lanes(lanes);
    EcsWorld* w = flush_world(g, entities);
    BenchWall wall;
    for (auto _ : state) {
        // All 20 systems are queued again every iteration before the lanes flush them.
        for (u32 i = 0; i < 20; ++i) ecs_system_enqueue(w, i);
        bench_lanes_run(g, flush_on_lane, w);
    }
    const double seconds = wall.seconds_per_iteration(state);
    char key[64];
    // The one-lane run fills two pairs. It is OURS against flush_plain_loop under "plain" and PEER
    // under "lanes", where the 4-lane run is OURS.
    if (lanes == 1) {
        snprintf(key, sizeof key, "flush_twenty_systems/plain/%u", entities);
        bench_ratio(state, key, BENCH_OURS, seconds);
    }
    snprintf(key, sizeof key, "flush_twenty_systems/lanes/%u", entities);
    bench_ratio(state, key, lanes == 1 ? BENCH_PEER : BENCH_OURS, seconds);
    // Reports how many times the schedule was built over the run.
    state.counters["schedule_builds"] = benchmark::Counter((double)w->schedule_builds);
    bench_world_release(w);
}

// The peer of the one-lane flush: the same bodies over the same rows in a plain loop.
void flush_plain_loop(benchmark::State& state) {
    // Uses the same one-lane world set-up as flush_twenty_systems, so it works on the same rows
    // and tables.
    const u32 entities = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(1);
    EcsWorld* w = flush_world(g, entities);
    // The main context stays installed for the whole timed loop and is restored before the world
    // is released.
    ThreadContext* before = bench_lanes_install_main(g);
    EcsQuery q;
    ecs_query_init(&q, w, kMoveTerms, 2);
    ecs_query_register(&q);
    BenchWall wall;
    for (auto _ : state) {
        for (u32 i = 0; i < 20; ++i) {
            EcsIter it;
            ecs_iter_init(&it, &q);
            while (ecs_iter_next(&it)) kLightBodies[i](&it);
        }
    }
    char key[64];
    snprintf(key, sizeof key, "flush_twenty_systems/plain/%u", entities);
    bench_ratio(state, key, BENCH_PEER, wall.seconds_per_iteration(state));
    tctx_install(before);
    bench_world_release(w);
}

// ---------------------------------------------------------------------------------------------
// Hierarchy of 100k entities: trees of depth 4 (a root, 3 children each, 3 grandchildren each...)

struct PlainNode {
    LocalTransform local;
    WorldTransform world;
    u32 first_child;
    u32 child_count;
};

// Depth-first: sets this node's world from its parent and local transform, then recurses into each
// child with the new world as the parent.
void plain_compose(std::vector<PlainNode>& nodes, u32 index, const WorldTransform& parent) {
    PlainNode& n = nodes[index];
    n.world = transform_compose(0, nullptr, &parent, nullptr, &n.local);
    WorldTransform here = n.world;
    for (u32 c = 0; c < n.child_count; ++c) plain_compose(nodes, n.first_child + c, here);
}

void transform_hierarchy(benchmark::State& state) {
    BenchContext bc;
    EcsWorld* w = bench_world();
    ecs_transform_init(w, nullptr);
    ParentChangeCollector* pc = (ParentChangeCollector*)ecs_resource_get(w, ecs_resource_find(w, "ParentChangeCollector"));
    // Each tree holds 1 + 3 + 9 + 27 = 40 nodes, so there are 100000 / 40 = 2500 trees and 100000
    // entities.
    const u32 per_tree = 1 + 3 + 9 + 27, trees = 100000 / per_tree;
    std::vector<EcsEntity> roots;
    std::vector<PlainNode> plain;
    std::vector<u32> plain_roots;
    for (u32 t = 0; t < trees; ++t) {
        LocalTransform root_local = {{(f32)t, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
        std::vector<EcsEntity> level = {ecs_entity_new(w)};
        ecs_set(w, level[0], pc->ids[TC_LOCAL], &root_local);
        roots.push_back(level[0]);
        u32 base = (u32)plain.size();
        plain_roots.push_back(base);
        // The root's child fields are overwritten at depth 1 with the same values. Nodes at depth
        // 3 keep 0 children.
        plain.push_back(PlainNode{root_local, {}, base + 1, 3});
        u32 next_plain = base + 1;
        std::vector<u32> plain_level = {base};
        for (u32 depth = 1; depth < 4; ++depth) {
            std::vector<EcsEntity> next;
            std::vector<u32> next_plain_level;
            for (size_t k = 0; k < level.size(); ++k) {
                // Children of a level are appended in order with next_plain, so each parent's
                // three children take consecutive indices.
                plain[plain_level[k]].first_child = next_plain;
                plain[plain_level[k]].child_count = 3;
                for (u32 c = 0; c < 3; ++c) {
                    LocalTransform l = {{1, (f32)c, 0}, {0, 0, 0, 1}, {1, 1, 1}};
                    EcsEntity e = ecs_entity_new(w);
                    EcsParent p = {level[k]};
                    ecs_set(w, e, pc->ids[TC_LOCAL], &l);
                    ecs_set(w, e, pc->ids[TC_PARENT], &p);
                    next.push_back(e);
                    plain.push_back(PlainNode{l, {}, 0, 0});
                    next_plain_level.push_back(next_plain++);
                }
            }
            level = next;
            plain_level = next_plain_level;
        }
    }
    // Three transform runs and flushes happen before timing starts, outside the measured loop.
    for (u32 i = 0; i < 3; ++i) {
        ecs_transform_run(w);
        ecs_flush_dt(w, 0);
    }
    double ecs_seconds = 0, plain_seconds = 0;
    f32 shift = 0;
    for (auto _ : state) {
        // Every root's world y changes and is marked changed, so each timed run has to carry the
        // new value down every tree.
        shift += 1;
        for (EcsEntity r : roots) {
            WorldTransform* world = (WorldTransform*)ecs_get(w, r, pc->ids[TC_WORLD]);
            world->position.y = shift;
            ecs_mark_changed(w, r, pc->ids[TC_WORLD]);
        }
        double t0 = now_seconds();
        ecs_transform_run(w);
        ecs_flush_dt(w, 0);
        double t1 = now_seconds();
        for (u32 r : plain_roots) {
            // The plain side sets each root's world from its local x and the same shift, then
            // composes its descendants.
            plain[r].world = WorldTransform{{plain[r].local.position.x, shift, 0}, {0, 0, 0, 1}, {1, 1, 1}};
            WorldTransform root = plain[r].world;
            for (u32 c = 0; c < plain[r].child_count; ++c) plain_compose(plain, plain[r].first_child + c, root);
        }
        benchmark::DoNotOptimize(plain.data());
        double t2 = now_seconds();
        ecs_seconds += t1 - t0;
        plain_seconds += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    record_pair(state, "transform_hierarchy", 0, ecs_seconds, plain_seconds);
    bench_world_release(w);
}

}  // namespace

// UseManualTime benchmarks report the ECS time given to SetIterationTime. The flush benchmarks
// instead use real time over the whole loop.
BENCHMARK(iterate_query)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(flush_plain_loop)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(flush_twenty_systems)->Args({1, 10000})->Args({4, 10000})->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(flush_plain_loop)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(flush_twenty_systems)->Args({1, 1000000})->Args({4, 1000000})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(transform_hierarchy)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
// Each of these runs 5 iterations, and each iteration builds and releases a full world of a
// million entities.
BENCHMARK(create_one_by_one)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(create_as_spawn_block)->Arg(1)->Arg(2)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(add_then_remove)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
