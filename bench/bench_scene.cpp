// Scene value conversion against the plain loops that move the same bytes in the same run:
// converting 1M cooked rows of a plain component through spawn_fill_convert against memcpy;
// 1M rows holding an entity reference and a 4-element dynamic array against a hand-written
// decode loop; deep copy of 100k values with dynamic arrays against a plain copy loop. Each case
// reports `ratio` = scene time / peer time (below 1 is faster).
#include <benchmark/benchmark.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "engine/scene/scene_convert.h"
#include "engine/scene/scene_walk.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

namespace {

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

struct Plain {
    f32 position[3];
    f32 velocity[3];
    u32 flags;
    u32 team;
};
const FieldDesc kPlainFields[] = {
    reflect_field("position", FIELD_KIND_VEC3, 0, 12), reflect_field("velocity", FIELD_KIND_VEC3, 12, 12),
    reflect_field("flags", FIELD_KIND_U32, 24, 4),     reflect_field("team", FIELD_KIND_U32, 28, 4),
};
const TypeDesc Plain_type = {"BenchPlain", 32, 4, 4, 1, kPlainFields, reflect_name_hash("BenchPlain"), nullptr};

struct Point {
    f32 x, y, z, w;
};
const FieldDesc kPointFields[] = {reflect_field("x", FIELD_KIND_F32, 0, 4), reflect_field("y", FIELD_KIND_F32, 4, 4),
                                  reflect_field("z", FIELD_KIND_F32, 8, 4), reflect_field("w", FIELD_KIND_F32, 12, 4)};
const TypeDesc Point_type = {"BenchPoint", 16, 4, 4, 1, kPointFields, reflect_name_hash("BenchPoint"), nullptr};

struct Linked {
    u64 target;       // entity reference
    DynArray points;  // Point
};
const FieldDesc kLinkedFields[] = {
    reflect_field("target", FIELD_KIND_ENTITY_REF, 0, 8),
    reflect_dynamic_array(reflect_elements(reflect_field("points", FIELD_KIND_ARRAY, 8, 32), &Point_type,
                                           FIELD_KIND_STRUCT, 0, 0)),
};
const TypeDesc Linked_type = {"BenchLinked", 40, 8, 2, 0, kLinkedFields, reflect_name_hash("BenchLinked"), nullptr};

const u32 kRows = 1000000;

SpawnChunkRecord plain_record(u64* block_first) {
    SpawnChunkRecord r = {};
    r.block_first = block_first;
    r.block_count = 1;
    r.copies = 1;
    r.root_block = r.root_row = -1;
    return r;
}

void convert_plain_rows(benchmark::State& state) {
    BenchContext bc;
    std::vector<Plain> cooked(kRows), out(kRows), peer(kRows);
    for (u32 i = 0; i < kRows; ++i) cooked[i] = Plain{{(f32)i, 1, 2}, {3, 4, 5}, i, i & 3};
    u64 first = 385;
    SpawnChunkRecord rec = plain_record(&first);
    SpawnFillContext ctx = {&Plain_type, 32, 0, &rec, nullptr, kRows, -1, -1};
    double scene_s = 0, peer_s = 0;
    const u32 piece = 4096;  // a spawn fills its rows in slices
    for (auto _ : state) {
        double t0 = now_seconds();
        for (u32 k = 0; k < kRows; k += piece) spawn_fill_convert(&ctx, &out[k], cooked.data(), k, KX_MIN(piece, kRows - k), 0);
        double t1 = now_seconds();
        for (u32 k = 0; k < kRows; k += piece) memcpy(&peer[k], &cooked[k], (u64)KX_MIN(piece, kRows - k) * 32);
        double t2 = now_seconds();
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(peer.data());
        scene_s += t1 - t0;
        peer_s += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    state.counters["ratio"] = benchmark::Counter(scene_s / peer_s);
}

// Cooked rows of Linked: the array's four points follow all rows.
struct LinkedSource {
    std::vector<u8> bytes;
    LinkedSource() {
        bytes.resize((u64)kRows * 40 + (u64)kRows * 64);
        u8* rows = bytes.data();
        Point* points = (Point*)(rows + (u64)kRows * 40);
        for (u32 i = 0; i < kRows; ++i) {
            u8* row = rows + (u64)i * 40;
            u64 ref = entity_ref_internal(0, (i * 7) % kRows);
            memcpy(row, &ref, 8);
            BlobArray a = {};
            a.offset = (i32)((u8*)&points[(u64)i * 4] - (row + 8));
            a.size = 64;
            a.type_size = 16;
            memcpy(row + 8, &a, sizeof a);
            for (u32 k = 0; k < 4; ++k) points[(u64)i * 4 + k] = Point{(f32)i, (f32)k, 0, 1};
        }
    }
};

void convert_linked_rows(benchmark::State& state) {
    BenchContext bc;
    LinkedSource src;
    std::vector<Linked> out(kRows), peer(kRows);
    u64 first = 385;
    SpawnChunkRecord rec = plain_record(&first);
    Arena* arena = arena_create(KX_GB(1), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    SpawnFillContext ctx = {&Linked_type, 40, COLUMN_FLAG_DEEP, &rec, &a, kRows, -1, -1};
    double scene_s = 0, peer_s = 0;
    for (auto _ : state) {
        arena_reset(arena);
        double t0 = now_seconds();
        spawn_fill_convert(&ctx, out.data(), src.bytes.data(), 0, kRows, 0);
        double t1 = now_seconds();
        arena_reset(arena);
        double t2 = now_seconds();
        for (u32 i = 0; i < kRows; ++i) {
            const u8* row = src.bytes.data() + (u64)i * 40;
            u64 ref;
            memcpy(&ref, row, 8);
            BlobArray arr;
            memcpy(&arr, row + 8, sizeof arr);
            Linked& l = peer[i];
            l.target = ref ? first + ((ref - 1) & 0xFFFFFFFFu) : 0;
            u32 n = arr.size / 16;
            l.points = DynArray{n, n, 0, 0, arena_alloc(arena, (u64)n * 16, 4, 0), &a};
            memcpy(l.points.data, row + 8 + arr.offset, (u64)n * 16);
        }
        double t3 = now_seconds();
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(peer.data());
        scene_s += t1 - t0;
        peer_s += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    arena_destroy(arena);
    state.counters["ratio"] = benchmark::Counter(scene_s / peer_s);
}

void deep_copy_values(benchmark::State& state) {
    BenchContext bc;
    const u32 n = 100000;
    Arena* from = arena_create(KX_GB(1), 0);
    Arena* to = arena_create(KX_GB(1), 0);
    Allocator fa, ta;
    allocator_from_arena(&fa, from);
    allocator_from_arena(&ta, to);
    std::vector<Linked> values(n), copies(n), peer(n);
    for (u32 i = 0; i < n; ++i) {
        values[i].target = i;
        dyn_array_init(&values[i].points, &fa, 4, 16, 0);
        for (u32 k = 0; k < 4; ++k) DYN_ARRAY_PUSH(Point, &values[i].points, (Point{(f32)i, (f32)k, 0, 1}));
    }
    double scene_s = 0, peer_s = 0;
    for (auto _ : state) {
        arena_reset(to);
        double t0 = now_seconds();
        for (u32 i = 0; i < n; ++i) {
            copies[i] = values[i];
            reflect_deep_copy_value(&Linked_type, &copies[i], &ta);
        }
        double t1 = now_seconds();
        arena_reset(to);
        double t2 = now_seconds();
        for (u32 i = 0; i < n; ++i) {
            peer[i] = values[i];
            u32 c = values[i].points.count;
            void* p = arena_alloc(to, (u64)c * 16, 4, 0);
            memcpy(p, values[i].points.data, (u64)c * 16);
            peer[i].points.data = p;
            peer[i].points.capacity = c;
            peer[i].points.allocator = &ta;
        }
        double t3 = now_seconds();
        benchmark::DoNotOptimize(copies.data());
        benchmark::DoNotOptimize(peer.data());
        scene_s += t1 - t0;
        peer_s += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    arena_destroy(from);
    arena_destroy(to);
    state.counters["ratio"] = benchmark::Counter(scene_s / peer_s);
}

}  // namespace

BENCHMARK(convert_plain_rows)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(convert_linked_rows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(deep_copy_values)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
