// Scene work against the plain loops that move the same bytes in the same run: converting 1M
// cooked rows of a plain component through spawn_fill_convert against memcpy; 1M rows holding an
// entity reference and a 4-element dynamic array against a hand-written decode loop; deep copy of
// 100k values with dynamic arrays against a plain copy loop; spawning 1M cooked entities in 8
// chunks against a copy of the chunk bytes; loading the same scene from its 8 chunk files through
// scene_load_async on 1 and 4 lanes against the floor of a load on as many lanes (the same chunks
// decompressed in memory and their rows copied into arrays); 10k instances of a 10-entity prefab
// nesting one prefab against ecs_spawn of the same entities and columns; cooking the entity text
// of 100k entities with entity_text_cook against kxtext_read of the same values as plain records;
// writing 1M plain component values with blob_write_component_value against memcpy into builder
// blocks that notes the same fix-ups; saving and cooking a scene of 100k entities with scene_save against writing the same
// bytes with os_write_file; updating 1k instances of a 10-part prefab after its blob is replaced
// against instantiating them anew; flattening a prefab of about 1k parts over three levels against
// instantiating it into a world. Each pair reports `ratio` = scene time / peer time (below 1 is
// faster).
#include <benchmark/benchmark.h>
#include <string.h>

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "bench_world.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/asset_types.h"
#include "engine/assets/entity_cook.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "bench_types.h"
#include "engine/host/engine_hooks.h"
#include "engine/scene/prefab_instance.h"
#include "engine/scene/scene_blob_write.h"
#include "engine/scene/scene_convert.h"
#include "engine/scene/scene_load.h"
#include "engine/scene/scene_prefab_flat.h"
#include "engine/scene/scene_save.h"
#include "engine/scene/scene_walk.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_builder.h"
#include "lib/kxtext.h"
#include "lib/lanes.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_files.h"
#include "os/os_memory.h"

namespace {

// Reads the steady clock as seconds since its epoch. Only the difference between two readings
// means anything, and every benchmark below times both sides of its pair this way.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Both sides of a pair timed in one benchmark's loop (totals over its iterations): the peer's time,
// then ours, which sets `ratio`.
void record_pair(benchmark::State& state, const char* key, double ours_seconds, double peer_seconds) {
    // The iteration count is clamped to at least 1, so a benchmark that ran no iterations still
    // divides by a non-zero count. Totals become per-iteration seconds: for example, 0.9 s over 3
    // iterations is 0.3 s.
    const double n = (double)KX_MAX(state.iterations(), (benchmark::IterationCount)1);
    bench_ratio(state, key, BENCH_PEER, peer_seconds / n);
    bench_ratio(state, key, BENCH_OURS, ours_seconds / n);
}

// RAII holder for a thread context that this benchmark owns. tctx_create gets a KX_MB(256) size
// argument, where LargeScene asks for KX_GB(1) when it needs more scratch. The context is
// installed for the benchmark's scope.
struct BenchContext {
    ThreadContext ctx;
    BenchContext() {
        tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_MB(256), 0);
        tctx_install(&ctx);
    }
    // The destructor installs null rather than a saved context, so no context is left installed
    // once the benchmark returns.
    ~BenchContext() { tctx_install(nullptr); }
};

// A 32-byte component with no deep data. Its layout must match the offsets 0, 12, 24 and 28 in
// kPlainFields, because the conversion reads it through Plain_type.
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
// The reflected description of Plain: size 32, the four fields above, and the hash of its name.
const TypeDesc Plain_type = {"BenchPlain", 32, 4, 4, 1, kPlainFields, reflect_name_hash("BenchPlain"), nullptr};

// A 16-byte element type, the contents of Linked's dynamic array.
struct Point {
    f32 x, y, z, w;
};
const FieldDesc kPointFields[] = {reflect_field("x", FIELD_KIND_F32, 0, 4), reflect_field("y", FIELD_KIND_F32, 4, 4),
                                  reflect_field("z", FIELD_KIND_F32, 8, 4), reflect_field("w", FIELD_KIND_F32, 12, 4)};
const TypeDesc Point_type = {"BenchPoint", 16, 4, 4, 1, kPointFields, reflect_name_hash("BenchPoint"), nullptr};

// 40 bytes: an 8-byte entity reference at offset 0 and a 32-byte DynArray at offset 8. These are
// the sizes given in kLinkedFields and Linked_type.
struct Linked {
    u64 target;       // entity reference
    DynArray points;  // Point
};
// target is reflected as an entity reference, so conversion maps it. points is a dynamic array of
// Point structs, so conversion and deep copy must allocate its storage.
const FieldDesc kLinkedFields[] = {
    reflect_field("target", FIELD_KIND_ENTITY_REF, 0, 8),
    reflect_dynamic_array(reflect_elements(reflect_field("points", FIELD_KIND_ARRAY, 8, 32), &Point_type,
                                           FIELD_KIND_STRUCT, 0, 0)),
};
// The reflected description of Linked: size 40, alignment 8, and the two fields above.
const TypeDesc Linked_type = {"BenchLinked", 40, 8, 2, 0, kLinkedFields, reflect_name_hash("BenchLinked"), nullptr};

// Row count for the first three benchmarks: one million.
const u32 kRows = 1000000;

// A spawn record for a single block made once. Its first-entity base is read through the caller's
// block_first, so the caller's u64 must outlive every conversion that uses the record. Root block
// and root row are both -1.
SpawnChunkRecord plain_record(u64* block_first) {
    SpawnChunkRecord r = {};
    r.block_first = block_first;
    r.block_count = 1;
    r.copies = 1;
    r.root_block = r.root_row = -1;
    return r;
}

// Converts the same cooked Plain rows through spawn_fill_convert and copies them with memcpy, each
// side timed on its own. Only the convert side is given to SetIterationTime, so the reported time
// is ours. Both totals go to record_pair.
void convert_plain_rows(benchmark::State& state) {
    BenchContext bc;
    std::vector<Plain> cooked(kRows), out(kRows), peer(kRows);
    // Each row varies with i, so neither side copies one repeated value.
    for (u32 i = 0; i < kRows; ++i) cooked[i] = Plain{{(f32)i, 1, 2}, {3, 4, 5}, i, i & 3};
    // The same base value is used in both conversion benchmarks. convert_linked_rows's peer maps
    // cooked references onto it.
    u64 first = 385;
    SpawnChunkRecord rec = plain_record(&first);
    // Row size 32 and flags 0 mean no deep work, so no allocator is passed. kRows is the number of
    // rows the record covers.
    SpawnFillContext ctx = {&Plain_type, 32, 0, &rec, nullptr, kRows, -1, -1};
    double scene_s = 0, peer_s = 0;
    // Slice size used by both sides, so the per-call overhead matches.
    const u32 piece = 4096;  // a spawn fills its rows in slices
    for (auto _ : state) {
        double t0 = now_seconds();
        // 1,000,000 rows make 244 full slices of 4096 and a last slice of 576. KX_MIN keeps that
        // tail from running past the end.
        for (u32 k = 0; k < kRows; k += piece) spawn_fill_convert(&ctx, &out[k], cooked.data(), k, KX_MIN(piece, kRows - k), 0);
        double t1 = now_seconds();
        // 32 bytes a row, the size of Plain.
        for (u32 k = 0; k < kRows; k += piece) memcpy(&peer[k], &cooked[k], (u64)KX_MIN(piece, kRows - k) * 32);
        double t2 = now_seconds();
        // Both outputs are marked as used, so neither loop can be dropped as dead stores.
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(peer.data());
        scene_s += t1 - t0;
        peer_s += t2 - t1;
        // Manual time holds the scene side alone; the peer only appears through record_pair.
        state.SetIterationTime(t1 - t0);
    }
    record_pair(state, "convert_plain_rows", scene_s, peer_s);
}

// Cooked rows of Linked: the array's four points follow all rows.
struct LinkedSource {
    // One buffer laid out in two parts. First come kRows rows of 40 bytes each. After them come
    // kRows groups of four 16-byte Points, 64 bytes a row.
    std::vector<u8> bytes;
    LinkedSource() {
        bytes.resize((u64)kRows * 40 + (u64)kRows * 64);
        u8* rows = bytes.data();
        Point* points = (Point*)(rows + (u64)kRows * 40);
        for (u32 i = 0; i < kRows; ++i) {
            u8* row = rows + (u64)i * 40;
            // Row i points at row (i × 7) mod kRows of block 0. The references are spread over all
            // rows rather than being sequential.
            u64 ref = entity_ref_internal(0, (i * 7) % kRows);
            memcpy(row, &ref, 8);
            BlobArray a = {};
            // The offset is measured from the BlobArray field itself (row + 8), not from the
            // buffer start. For row i it is 40,000,000 + 24i − 8, so row 0 gets 39,999,992. Every
            // value fits in an i32.
            a.offset = (i32)((u8*)&points[(u64)i * 4] - (row + 8));
            // 64 bytes of 16-byte elements: four Points.
            a.size = 64;
            a.type_size = 16;
            memcpy(row + 8, &a, sizeof a);
            for (u32 k = 0; k < 4; ++k) points[(u64)i * 4 + k] = Point{(f32)i, (f32)k, 0, 1};
        }
    }
};

// Deep conversion of Linked rows: references are mapped and each row's four Points are copied into
// fresh arena storage. The peer does the same by hand. The arena is reset before each side, so
// both allocate from the same starting point.
void convert_linked_rows(benchmark::State& state) {
    BenchContext bc;
    LinkedSource src;
    std::vector<Linked> out(kRows), peer(kRows);
    u64 first = 385;
    SpawnChunkRecord rec = plain_record(&first);
    Arena* arena = arena_create(KX_GB(1), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    // COLUMN_FLAG_DEEP together with the arena allocator lets the conversion allocate each row's
    // points array.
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
            // Peer reference mapping: 0 stays 0. Any other value becomes first plus its low 32
            // bits minus one, so a reference of 1 maps to 385.
            l.target = ref ? first + ((ref - 1) & 0xFFFFFFFFu) : 0;
            // size is in bytes, so 64 / 16 gives 4 elements.
            u32 n = arr.size / 16;
            // Count and capacity are both n. The storage comes straight from the arena, and the
            // allocator is recorded as a.
            l.points = DynArray{n, n, 0, 0, arena_alloc(arena, (u64)n * 16, 4, 0), &a};
            // The source Points sit at the BlobArray field's address plus its offset, matching how
            // LinkedSource wrote them.
            memcpy(l.points.data, row + 8 + arr.offset, (u64)n * 16);
        }
        double t3 = now_seconds();
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(peer.data());
        scene_s += t1 - t0;
        peer_s += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    // The arena holding every converted array is released only after the last iteration.
    arena_destroy(arena);
    record_pair(state, "convert_linked_rows", scene_s, peer_s);
}

// Deep copy of 100,000 Linked values whose arrays live in the from arena. Each copy gets arrays in
// the to arena. to is reset before each side, so the deep copy and the plain loop both start on an
// empty arena.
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
        // Each value's array is set up on fa and then given four Points, so every copy moves 64
        // bytes of elements.
        dyn_array_init(&values[i].points, &fa, 4, 16, 0);
        for (u32 k = 0; k < 4; ++k) DYN_ARRAY_PUSH(Point, &values[i].points, (Point{(f32)i, (f32)k, 0, 1}));
    }
    double scene_s = 0, peer_s = 0;
    for (auto _ : state) {
        arena_reset(to);
        double t0 = now_seconds();
        for (u32 i = 0; i < n; ++i) {
            // A shallow struct copy comes first, so the copy's array still points into from when
            // reflect_deep_copy_value gives it its own storage from ta. The peer does the same.
            copies[i] = values[i];
            reflect_deep_copy_value(&Linked_type, &copies[i], &ta);
        }
        double t1 = now_seconds();
        arena_reset(to);
        double t2 = now_seconds();
        for (u32 i = 0; i < n; ++i) {
            peer[i] = values[i];
            // The peer copies only count elements and sets capacity to count, so its arrays are
            // exactly full.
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
    // Both arenas outlive every copy taken during the loop.
    arena_destroy(from);
    arena_destroy(to);
    record_pair(state, "deep_copy_values", scene_s, peer_s);
}

}  // namespace

// UseManualTime makes the reported time the SetIterationTime value, which is the scene side.
// MinTime lets the library pick the iteration count.
BENCHMARK(convert_plain_rows)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
// A fixed five iterations, each converting one million deep rows.
BENCHMARK(convert_linked_rows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
// Iteration count chosen by the library, with at least one second of measured time.
BENCHMARK(deep_copy_values)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// ---------------------------------------------------------------------------------------------
// Spawning cooked chunks and instantiating prefabs


namespace {

// The slot arenas of each run's scene stay when a world is released: they are small beside the tables.

void bench_types() { bench_type_tables(); }

// One column of a cooked block: its stable type hash, row size, flags, and the raw bytes of its
// rows. rows must hold one row of size bytes for each id in the block.
struct BenchColumn {
    u32 hash;
    u32 size;
    u32 flags;
    std::vector<u8> rows;
};
// A cooked block: entity stable ids and their columns. prefab_dep indexes the chunk's dependency
// list and defaults to DEP_INDEX_NONE.
struct BenchBlock {
    u32 prefab_dep = DEP_INDEX_NONE;
    std::vector<u64> ids;
    std::vector<BenchColumn> columns;
};

// A cooked chunk (or prefab) of the given blocks, from the heap allocator `a`.
void* bench_chunk(const std::vector<BenchBlock>& blocks, const std::vector<const char*>& deps, bool prefab, u64 root_sid,
                  Allocator* a, u32* out_size) {
    // The builder works in the scratch that tctx_scratch returns for a. Only the finished blob is
    // placed in a itself.
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(a), 0);
    // The root is given 120 bytes for a prefab, where root_sid is then written through the
    // PrefabBlobAsset view, and 112 otherwise. bench_scene_blob and instantiate_prefabs repeat
    // these two sizes as type_size.
    EntityChunkBlobAsset* root = (EntityChunkBlobAsset*)blob_builder_alloc(&b, prefab ? 120 : 112, 16, nullptr);
    root->header.magic = BLOB_ASSET_MAGIC;
    root->header.version = BLOB_ASSET_VERSION;
    // One 8-byte StringBlob per dependency path. A block's prefab_dep is an index into this list.
    StringBlob* paths = (StringBlob*)blob_builder_array(&b, &root->header.dependencies, (u32)deps.size(), &StringBlob_type, 8);
    root->header.dependencies.type_size = 8;
    root->header.dependencies.typehash = 0xb37cae2bu;
    for (size_t i = 0; i < deps.size(); ++i) blob_builder_string(&b, &paths[i], deps[i], (u32)strlen(deps[i]));
    if (prefab) ((PrefabBlobAsset*)root)->root_sid = root_sid;
    SceneChunkBlock* out = (SceneChunkBlock*)blob_builder_array(&b, &root->blocks, (u32)blocks.size(), &SceneChunkBlock_type, 8);
    // The root's entity_count is the sum of every block's id count.
    u32 total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        out[i].entity_count = (u32)blocks[i].ids.size();
        out[i].prefab_dep = blocks[i].prefab_dep;
        total += out[i].entity_count;
        u64* ids = (u64*)blob_builder_array(&b, &out[i].stable_ids, out[i].entity_count, &u64_type, 8);
        memcpy(ids, blocks[i].ids.data(), blocks[i].ids.size() * 8);
        SceneChunkColumn* cols = (SceneChunkColumn*)blob_builder_array(&b, &out[i].columns, (u32)blocks[i].columns.size(),
                                                                       &SceneChunkColumn_type, 8);
        for (size_t k = 0; k < blocks[i].columns.size(); ++k) {
            const BenchColumn& c = blocks[i].columns[k];
            cols[k].stable_type_hash = c.hash;
            cols[k].data_size = c.size;
            cols[k].flags = c.flags;
            // Column bytes are aligned to 16 and copied raw. Nothing here checks that their length
            // matches entity_count × data_size; the caller must keep that rule.
            u8* rows = (u8*)blob_builder_array(&b, &cols[k].data, (u32)c.rows.size(), &u8_type, 16);
            memcpy(rows, c.rows.data(), c.rows.size());
        }
    }
    root->entity_count = total;
    // Finishing sets *out_size and returns the blob allocated from a. The builder is closed only
    // after that.
    void* blob = blob_builder_finish(&b, &root->header, prefab ? "PrefabBlobAsset" : "EntityChunkBlobAsset", out_size, a);
    blob_builder_close(&b);
    return blob;
}

// The raw bytes of a vector of trivially copyable values, used as a column's rows.
template <class T>
std::vector<u8> rows(const std::vector<T>& v) {
    std::vector<u8> out(v.size() * sizeof(T));
    memcpy(out.data(), v.data(), out.size());
    return out;
}

// Fills LocalTransform from ten floats with memcpy, which depends on the type being exactly ten
// floats with no padding. Only the first float varies with x, so rows differ only in that value.
LocalTransform bench_local(f32 x) {
    LocalTransform t;
    f32 v[10] = {x, 0, 0, 0, 0, 0, 1, 1, 1, 1};
    memcpy(&t, v, sizeof t);
    return t;
}

// 8 chunks of 125,000 entities each: one million in all.
const u32 kSceneChunks = 8, kPerChunk = 125000;

// 1M entities in 8 chunks: roots and children (a quarter) over several component sets.
void large_scene_chunks(Allocator* heap, std::vector<void*>& blobs, std::vector<u32>& sizes, u64* total_bytes) {
    // Each chunk has 10 blocks of 12,500 entities.
    const u32 chunks = kSceneChunks, per_chunk = kPerChunk, sets = 10;
    for (u32 c = 0; c < chunks; ++c) {
        std::vector<BenchBlock> blocks(sets);
        u32 per_block = per_chunk / sets;
        for (u32 s = 0; s < sets; ++s) {
            BenchBlock& blk = blocks[s];
            std::vector<LocalTransform> local;
            std::vector<u64> parents;
            std::vector<u32> extra;
            for (u32 i = 0; i < per_block; ++i) {
                // Stable ids are 1-based and unique across chunks: c × 125,000 + s × 12,500 + i +
                // 1. For example, c = 1, s = 2, i = 0 gives 150,001.
                blk.ids.push_back((u64)c * per_chunk + s * per_block + i + 1);
                local.push_back(bench_local((f32)i));
                // Each entity refers to row i of block 0, the root block of its chunk.
                parents.push_back(entity_ref_internal(0, i % per_block));
                extra.push_back(i);
            }
            // Every block carries LocalTransform, 40 bytes a row.
            blk.columns.push_back({fnv1a32_cstr("LocalTransform"), 40, 0, rows(local)});
            // With sets = 10 the test is 0 < s < 3, so only blocks 1 and 2 get an EcsParent
            // column: 25,000 of each chunk's 125,000 entities.
            if (s < sets / 4 + 1 && s > 0) blk.columns.push_back({fnv1a32_cstr("EcsParent"), 8, COLUMN_FLAG_DEEP, rows(parents)});
            // Block s gets s mod 4 extra columns: none for s = 0, A for s = 1, A and B for s = 2,
            // A, B and C for s = 3, and then the pattern repeats. This gives several component
            // sets across the blocks.
            for (u32 k = 0; k < s % 4; ++k) blk.columns.push_back({fnv1a32_cstr(k == 0 ? "BenchA" : k == 1 ? "BenchB" : "BenchC"), 4, 0, rows(extra)});
        }
        u32 size = 0;
        blobs.push_back(bench_chunk(blocks, {}, false, 0, heap, &size));
        sizes.push_back(size);
        *total_bytes += size;
    }
}

// Sets up every component the chunks name before they spawn: the transform components through
// ecs_transform_init, and the three four-byte extras under the names whose hashes
// large_scene_chunks writes.
void bench_scene_components(EcsWorld* w) {
    ecs_transform_init(w, nullptr);
    ecs_component_register(w, 4, 4, "BenchA");
    ecs_component_register(w, 4, 4, "BenchB");
    ecs_component_register(w, 4, 4, "BenchC");
}

// Spawns the prebuilt one-million-entity chunks into a fresh world and scene each iteration. The
// peer copies the same chunk bytes end to end into one buffer, so its total is the combined chunk
// size.
void spawn_large_scene(benchmark::State& state) {
    BenchContext bc;
    bench_types();
    Arena* heap_arena = arena_create(KX_GB(4), 0);
    Allocator heap;
    allocator_from_arena(&heap, heap_arena);
    const u32 chunks = kSceneChunks, per_chunk = kPerChunk;
    std::vector<void*> blobs;
    std::vector<u32> sizes;
    u64 total_bytes = 0;
    // The chunks are built once, outside timing, on an arena that lives for the whole benchmark.
    large_scene_chunks(&heap, blobs, sizes, &total_bytes);
    std::vector<u8> peer(total_bytes);
    double scene_s = 0, peer_s = 0;
    for (auto _ : state) {
        EcsWorld* w = bench_world();
        bench_scene_components(w);
        Scene scene;
        scene_init(&scene, w, nullptr, &heap);
        u8 slot = scene_claim_slot(&scene);
        double t0 = now_seconds();
        for (u32 c = 0; c < chunks; ++c)
            scene_spawn_chunk_into(&scene, (const EntityChunkBlobAsset*)blobs[c], nullptr, 0, slot, 0, 1, nullptr, 0);
        double t1 = now_seconds();
        u64 at = 0;
        for (u32 c = 0; c < chunks; ++c) {
            memcpy(peer.data() + at, blobs[c], sizes[c]);
            at += sizes[c];
        }
        double t2 = now_seconds();
        benchmark::DoNotOptimize(peer.data());
        scene_s += t1 - t0;
        peer_s += t2 - t1;
        state.SetIterationTime(t1 - t0);
        // The world is released every iteration; the note above explains why the scene's slot
        // arenas are allowed to stay.
        bench_world_release(w);
    }
    arena_destroy(heap_arena);
    record_pair(state, "spawn_large_scene", scene_s, peer_s);
    // Scene seconds per iteration per entity, in nanoseconds. For example, 0.3 s per iteration
    // over 1,000,000 entities gives 300.
    state.counters["ns_per_entity"] = benchmark::Counter(scene_s / state.iterations() / (chunks * per_chunk) * 1e9);
}

// A working folder of its own for the run.
struct BenchFolder {
    std::string path, previous;
    BenchFolder() {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array. The
        // result is copied into path before the array leaves scope.
        char pattern[] = "/tmp/kx_bench_scene_XXXXXX";
        path = mkdtemp(pattern);
        previous = std::filesystem::current_path().string();
        // The working folder moves into the new folder until the destructor moves it back and
        // removes the whole tree.
        std::filesystem::current_path(path);
    }
    ~BenchFolder() {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(path);
    }
};

// A SceneBlobAsset naming the chunk paths.
void* bench_scene_blob(const std::vector<std::string>& chunks, Allocator* a, u32* out_size) {
    // A scene blob whose scene_dir is "lvl", with one chunk reference per name. Each reference has
    // type_size 112, the non-prefab root size that bench_chunk uses, and the entity chunk type
    // hash.
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(a), 0);
    SceneBlobAsset* s = (SceneBlobAsset*)blob_builder_alloc(&b, sizeof(SceneBlobAsset), 16, nullptr);
    s->header.magic = BLOB_ASSET_MAGIC;
    s->header.version = BLOB_ASSET_VERSION;
    s->header.dependencies.type_size = 8;
    s->header.dependencies.typehash = 0xb37cae2bu;
    blob_builder_string(&b, &s->scene_dir, "lvl", 3);
    SceneChunkRef* refs = (SceneChunkRef*)blob_builder_array(&b, &s->chunks, (u32)chunks.size(), &SceneChunkRef_type, 8);
    for (size_t i = 0; i < chunks.size(); ++i) {
        blob_builder_string(&b, &refs[i].chunk.path, chunks[i].c_str(), (u32)chunks[i].size());
        refs[i].chunk.type_size = 112;
        refs[i].chunk.typehash = ENTITY_CHUNK_TYPE_HASH;
    }
    void* blob = blob_builder_finish(&b, &s->header, "SceneBlobAsset", out_size, a);
    blob_builder_close(&b);
    return blob;
}

// One frame of a scene load on every lane: an asset step, then the dependency pass (whose ready
// callbacks load the scene) inside a deferred scope of the world, so every lane fills its slice
// of the spawned rows.
struct SceneFrame {
    AssetSystem* system;
    EcsWorld* world;
};

// The first barrier makes every lane finish its asset update before lane 0 resolves dependencies.
// Every lane enters and leaves the deferred scope, so all of them take part in the spawn it
// triggers. The second barrier holds the lanes together before each resets its scratch.
void scene_frame_on_lane(void* user, u32 lane, u32 lanes) {
    SceneFrame* f = (SceneFrame*)user;
    asset_system_update(f->system, lane);
    lane_barrier_all_current();
    ecs_defer_begin(f->world);
    if (lane == 0) asset_resolve_deps(f->system, lanes);
    ecs_defer_end(f->world);
    lane_barrier_all_current();
    tctx_reset_scratch();
}

// The 1M-entity scene: its 8 chunks in memory, zstd level 3 as the cook stores them, and the files
// of the scene and its chunks in a working folder of the run.
struct LargeScene {
    // Built first and destroyed last. While the constructor writes files, the working folder is
    // the new temporary folder.
    BenchFolder folder;  // the files, and the working folder while they are written
    // Holds the chunk blobs and their compressed copies for the whole run.
    Arena* heap_arena = arena_create(KX_GB(4), 0);
    Allocator heap;
    std::vector<void*> blobs;
    std::vector<u32> sizes;
    std::vector<std::vector<u8>> packed;
    LargeScene() {
        // A context of its own with KX_GB(1), installed while the chunks are built. The previous
        // context is put back afterwards. This context's two temp arenas are then destroyed by
        // hand, since nothing else releases them.
        ThreadContext ctx, *before = tctx_get();  // scratch enough for building the chunks
        tctx_create(&ctx, 0, 1, nullptr, nullptr, KX_GB(1), 0);
        tctx_install(&ctx);
        bench_types();
        allocator_from_arena(&heap, heap_arena);
        u64 total_bytes = 0;
        large_scene_chunks(&heap, blobs, sizes, &total_bytes);
        // Paths are relative to the temporary folder. Each chunk is stored as
        // cooked/lvl/cN.kxa.zst, and the scene is stored uncompressed as cooked/lvl/big.kxa.
        // load_large_scene asks for "lvl/big.kxa".
        std::filesystem::create_directories("cooked/lvl");
        std::vector<std::string> names;
        for (u32 c = 0; c < kSceneChunks; ++c) {
            names.push_back("lvl/c" + std::to_string(c) + ".kxa");
            u32 packed_size = 0;
            // Compressed at level 3. The bytes are also kept in packed, so load_scene_floor
            // decompresses exactly what the files hold.
            u8* bytes = (u8*)asset_zstd_compress(blobs[c], sizes[c], 3, &heap, &packed_size);
            packed.emplace_back(bytes, bytes + packed_size);
            os_write_file(("cooked/" + names.back() + ".zst").c_str(), bytes, packed_size);
        }
        u32 scene_size = 0;
        void* scene_blob = bench_scene_blob(names, &heap, &scene_size);
        os_write_file("cooked/lvl/big.kxa", scene_blob, scene_size);
        // The constructor leaves the working folder where it started. InSceneFolder switches into
        // the temporary folder only while a load runs.
        std::filesystem::current_path(folder.previous);
        tctx_install(before);
        arena_destroy(ctx.temp[0]);
        arena_destroy(ctx.temp[1]);
    }
    ~LargeScene() {
        // The body runs before the member destructors, so the heap arena is destroyed before
        // folder's destructor restores the previous folder and removes the files.
        std::filesystem::current_path(folder.path);  // the folder's own destructor goes back
        arena_destroy(heap_arena);
    }
};

// Made on first use and kept for the run.
LargeScene& large_scene() {
    // A function-local static, built on first call and destroyed at exit. Each benchmark calls
    // this before its timed loop, so building the chunks and compressing them is never timed.
    static LargeScene s;
    return s;
}

// The scene's folder as the working folder while a benchmark loads it.
struct InSceneFolder {
    // large_scene() builds the scene on first use if needed, and the working folder is switched
    // only for this object's scope.
    InSceneFolder() { std::filesystem::current_path(large_scene().folder.path); }
    ~InSceneFolder() { std::filesystem::current_path(large_scene().folder.previous); }
};

// The 1M-entity scene written as a scene file and its 8 chunk files, loaded through
// scene_load_async (reads, decompression, checks, the spawn of all chunks) on 1 or 4 lanes. A fresh
// asset system per iteration keeps the files unloaded (the systems are not given back: a few
// iterations only). Its pair is load_scene_floor on as many lanes.
void load_large_scene(benchmark::State& state) {
    // The lane count comes from the benchmark argument, and the key includes it, so this run pairs
    // with load_scene_floor on the same number of lanes.
    const u32 lane_count = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lane_count);
    LargeScene& big = large_scene();
    InSceneFolder in_folder;
    ThreadContext* before = bench_lanes_install_main(g);
    double scene_s = 0;
    u32 spawned = 0;
    for (auto _ : state) {
        AssetSystemInitDesc d = {};
        d.skip_builtin = 1;
        d.heap_reserve = KX_GB(2);
        d.lane_heap_reserve = KX_GB(1);
        d.heap_commit = KX_MB(64);
        d.skip_path_hooks = 1;
        // A new asset system each iteration, so no chunk is already loaded from an earlier
        // iteration.
        AssetSystem* sys = asset_system_create(&d);
        asset_register_blob_types(sys);
        EcsWorld* w = bench_world();
        bench_scene_components(w);
        Scene scene;
        scene_init(&scene, w, sys, &big.heap);
        SceneFrame frame = {sys, w};
        // Progress is measured by the number of EcsStableId rows, since every cooked entity
        // carries one.
        EcsComponentId sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
        double t0 = now_seconds();
        scene_load_async(&scene, "lvl/big.kxa");
        // Runs at most 100 frames and stops as soon as all one million entities exist. Frames
        // spent waiting on reads count in the timed span.
        for (u32 f = 0; f < 100 && (u32)ecs_component_count(w, sid) < kSceneChunks * kPerChunk; ++f)
            bench_lanes_run(g, scene_frame_on_lane, &frame);
        double t1 = now_seconds();
        spawned = (u32)ecs_component_count(w, sid);
        scene_s += t1 - t0;
        state.SetIterationTime(t1 - t0);
        bench_world_release(w);
    }
    tctx_install(before);
    // Only the last iteration's count is checked. A short load marks the benchmark as an error
    // instead of reporting its time.
    if (spawned != kSceneChunks * kPerChunk) state.SkipWithError("the scene did not load whole");
    char key[64];
    snprintf(key, sizeof key, "load_large_scene/%u", lane_count);
    // bench_ratio is used directly rather than through record_pair, because the peer is the
    // separate load_scene_floor benchmark under the same key.
    bench_ratio(state, key, BENCH_OURS, scene_s / (double)state.iterations());
    state.counters["ns_per_entity"] = benchmark::Counter(scene_s / state.iterations() / (kSceneChunks * kPerChunk) * 1e9);
}

// Where each chunk's rows go in the floor's arrays: per chunk and component, the first row.
struct FloorPlan {
    // Component hashes are held as u64 but filled from the chunks' 32-bit stable type hashes.
    std::vector<u64> hashes;                  // the components, in order of first sight
    std::vector<u32> sizes;                   // their row sizes
    std::vector<u32> rows;                    // their rows in all
    std::vector<std::vector<u32>> starts;     // per chunk, per component
    std::vector<u32> id_starts;               // per chunk: its first row of stable ids
    u32 ids = 0;
    // A linear scan that returns ~0u for a hash not seen. The scene has only five components, so
    // the scan stays short.
    u32 type_of(u64 hash) const {
        for (u32 i = 0; i < hashes.size(); ++i)
            if (hashes[i] == hash) return i;
        return ~0u;
    }
};

// Two passes over the chunks. The first finds every component and counts ids, recording each
// chunk's first id row. The second records, for each chunk, every component's first row before
// adding that chunk's rows: chunk 2's LocalTransform starts at 250,000.
FloorPlan floor_plan(const LargeScene& big) {
    FloorPlan plan;
    for (u32 c = 0; c < kSceneChunks; ++c) {
        plan.id_starts.push_back(plan.ids);
        const EntityChunkBlobAsset* chunk = (const EntityChunkBlobAsset*)big.blobs[c];
        u32 nb = 0;
        const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blocks, &nb);
        for (u32 b = 0; b < nb; ++b) {
            plan.ids += blocks[b].entity_count;
            u32 nc = 0;
            const SceneChunkColumn* cols = BLOB_ARRAY_GET(SceneChunkColumn, &blocks[b].columns, &nc);
            for (u32 k = 0; k < nc; ++k)
                if (plan.type_of(cols[k].stable_type_hash) == ~0u) {
                    plan.hashes.push_back(cols[k].stable_type_hash);
                    plan.sizes.push_back(cols[k].data_size);
                    plan.rows.push_back(0);
                }
        }
    }
    for (u32 c = 0; c < kSceneChunks; ++c) {
        // The copy is taken before chunk c's rows are added, so it is an exclusive running total.
        plan.starts.push_back(plan.rows);
        const EntityChunkBlobAsset* chunk = (const EntityChunkBlobAsset*)big.blobs[c];
        u32 nb = 0;
        const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blocks, &nb);
        for (u32 b = 0; b < nb; ++b) {
            u32 nc = 0;
            const SceneChunkColumn* cols = BLOB_ARRAY_GET(SceneChunkColumn, &blocks[b].columns, &nc);
            for (u32 k = 0; k < nc; ++k) plan.rows[plan.type_of(cols[k].stable_type_hash)] += blocks[b].entity_count;
        }
    }
    return plan;
}

struct FloorRun {
    const LargeScene* big;
    const FloorPlan* plan;
    std::vector<u8*> arrays;  // per component, fresh each iteration
    u64* ids;
    // One decompression context and one buffer per lane, so lanes share no zstd state. The buffers
    // are reused across chunks and iterations.
    ZSTD_DCtx* contexts[BENCH_MAX_LANES];
    std::vector<u8> buffers[BENCH_MAX_LANES];  // decompressed chunks, kept per lane
};

void floor_on_lane(void* user, u32 lane, u32 lanes) {
    FloorRun* r = (FloorRun*)user;
    // Chunks are striped across lanes: with 4 lanes, lane 1 takes chunks 1 and 5. Chunks write
    // disjoint ranges given by the plan, so no locks are needed.
    for (u32 c = lane; c < kSceneChunks; c += lanes) {
        std::vector<u8>& out = r->buffers[lane];
        out.resize(r->big->sizes[c]);
        const std::vector<u8>& in = r->big->packed[c];
        size_t got = ZSTD_decompressDCtx(r->contexts[lane], out.data(), out.size(), in.data(), in.size());
        // A failed decompression, or one that yields a size other than the original blob's, stops
        // the process.
        if (ZSTD_isError(got) || got != out.size()) abort();
        const EntityChunkBlobAsset* chunk = (const EntityChunkBlobAsset*)out.data();
        // A local copy of the chunk's starts, advanced block by block as rows are placed.
        std::vector<u32> at = r->plan->starts[c];
        u32 id_at = r->plan->id_starts[c];
        u32 nb = 0;
        const SceneChunkBlock* blocks = BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blocks, &nb);
        for (u32 b = 0; b < nb; ++b) {
            const u32 n = blocks[b].entity_count;
            u32 got_ids = 0;
            const u64* ids = BLOB_ARRAY_GET(u64, &blocks[b].stable_ids, &got_ids);
            memcpy(r->ids + id_at, ids, (u64)n * 8);
            id_at += n;
            u32 nc = 0;
            const SceneChunkColumn* cols = BLOB_ARRAY_GET(SceneChunkColumn, &blocks[b].columns, &nc);
            for (u32 k = 0; k < nc; ++k) {
                const u32 t = r->plan->type_of(cols[k].stable_type_hash);
                u32 bytes = 0;
                const u8* rows = BLOB_ARRAY_GET(u8, &cols[k].data, &bytes);
                // A column's whole byte range is copied at once, and the component's cursor then
                // advances by the block's entity count.
                memcpy(r->arrays[t] + (u64)at[t] * r->plan->sizes[t], rows, bytes);
                at[t] += n;
            }
        }
    }
}

// The floor of a scene load: the same compressed chunks, already in memory, decompressed and their
// stable ids and rows copied into one fresh array per component, chunks split over the lanes. It
// reads no files, checks nothing, converts nothing (entity references stay cooked) and makes no
// entities, records or tables: what any load must do at least.
void load_scene_floor(benchmark::State& state) {
    const u32 lane_count = (u32)state.range(0);
    BenchLaneGroup* g = bench_lanes(lane_count);
    LargeScene& big = large_scene();
    // The plan is computed outside timing and is the same for every iteration and lane count.
    FloorPlan plan = floor_plan(big);
    FloorRun run;
    run.big = &big;
    run.plan = &plan;
    // A context is made for every possible lane, even when fewer lanes run.
    for (u32 i = 0; i < BENCH_MAX_LANES; ++i) run.contexts[i] = ZSTD_createDCtx();
    double floor_s = 0;
    for (auto _ : state) {
        // Fresh memory from the system each time, as a world's tables are (the C++ heap would hand
        // back the last iteration's pages, already touched).
        run.arrays.clear();
        // Each component array holds rows × size bytes.
        for (u32 t = 0; t < plan.hashes.size(); ++t) run.arrays.push_back((u8*)os_mem_alloc((u64)plan.rows[t] * plan.sizes[t]));
        run.ids = (u64*)os_mem_alloc((u64)plan.ids * 8);
        double t0 = now_seconds();
        // Only the decompression and copying is timed; allocating and releasing the arrays is left
        // out.
        bench_lanes_run(g, floor_on_lane, &run);
        double t1 = now_seconds();
        benchmark::DoNotOptimize(run.arrays.data());
        floor_s += t1 - t0;
        state.SetIterationTime(t1 - t0);
        // Released with the same sizes they were allocated with.
        for (u32 t = 0; t < plan.hashes.size(); ++t) os_mem_release(run.arrays[t], (u64)plan.rows[t] * plan.sizes[t]);
        os_mem_release(run.ids, (u64)plan.ids * 8);
    }
    for (u32 i = 0; i < BENCH_MAX_LANES; ++i) ZSTD_freeDCtx(run.contexts[i]);
    char key[64];
    snprintf(key, sizeof key, "load_large_scene/%u", lane_count);
    bench_ratio(state, key, BENCH_PEER, floor_s / (double)state.iterations());
}

// 10k instances of a 10-entity prefab (root, six parts, and one nested 3-entity prefab) against
// ecs_spawn of the same entities and columns.
void instantiate_prefabs(benchmark::State& state) {
    // The inner prefab is a root with id 100 and two parts, ids 101 and 102, under block 0. The
    // outer prefab is a root with id 1, six parts with ids 2 to 7, and an entity with id 50 whose
    // prefab_dep 0 names bench/inner.kxa.
    BenchContext bc;
    bench_types();
    AssetSystemInitDesc d = {};
    d.skip_builtin = 1;
    d.heap_reserve = KX_MB(256);
    d.lane_heap_reserve = KX_MB(64);
    AssetSystem* sys = asset_system_create(&d);
    asset_register_blob_types(sys);
    // Builds n entities with ids first to first + n − 1. Each gets a LocalTransform with x = i and
    // an EcsParent that refers to row 0 of parent_block.
    auto parts_block = [](u64 first, u32 n, u32 parent_block) {
        BenchBlock b;
        std::vector<LocalTransform> local;
        std::vector<u64> parents;
        for (u32 i = 0; i < n; ++i) {
            b.ids.push_back(first + i);
            local.push_back(bench_local((f32)i));
            parents.push_back(entity_ref_internal(parent_block, 0));
        }
        b.columns.push_back({fnv1a32_cstr("LocalTransform"), 40, 0, rows(local)});
        b.columns.push_back({fnv1a32_cstr("EcsParent"), 8, COLUMN_FLAG_DEEP, rows(parents)});
        return b;
    };
    BenchBlock inner_root;
    inner_root.ids = {100};
    inner_root.columns.push_back({fnv1a32_cstr("LocalTransform"), 40, 0, rows(std::vector<LocalTransform>{bench_local(0)})});
    u32 size = 0;
    void* inner = bench_chunk({inner_root, parts_block(101, 2, 0)}, {}, true, 100, &sys->heap, &size);
    asset_add_memory(sys, "bench/inner.kxa", inner, size, "PrefabBlobAsset");
    BenchBlock outer_root = inner_root;
    outer_root.ids = {1};
    BenchBlock nested;
    nested.prefab_dep = 0;
    nested.ids = {50};
    EcsPrefabInstance pi = {};
    // type_size 120 matches the prefab root size that bench_chunk allocates.
    pi.prefab.type_size = 120;
    pi.prefab.typehash = PREFAB_BLOB_TYPE_HASH;
    nested.columns.push_back({fnv1a32_cstr("EcsPrefabInstance"), 24, COLUMN_FLAG_ASSET_REFS, rows(std::vector<EcsPrefabInstance>{pi})});
    void* outer = bench_chunk({outer_root, parts_block(2, 6, 0), nested}, {"bench/inner.kxa"}, true, 1, &sys->heap, &size);
    AssetHandle prefab = asset_add_memory(sys, "bench/outer.kxa", outer, size, "PrefabBlobAsset");
    // per = 10 sizes the peer's columns to the entity count the prefab is described as producing
    // per instance.
    const u32 instances = 10000, per = 10;
    std::vector<EcsStableId> sids(instances * per);
    // The peer's column data is built once, outside timing, and reused every iteration.
    std::vector<LocalTransform> locals(instances * per, bench_local(1));
    std::vector<EcsParent> parents(instances * per);
    Arena* heap_arena = arena_create(KX_GB(1), 0);
    Allocator heap;
    allocator_from_arena(&heap, heap_arena);
    double scene_s = 0, peer_s = 0;
    for (auto _ : state) {
        EcsWorld* w = bench_world();
        ecs_transform_init(w, nullptr);
        Scene scene;
        scene_init(&scene, w, sys, &heap);
        PrefabInstantiateDesc desc = {};
        desc.prefab = prefab;
        desc.count = instances;
        desc.slot = 255;
        double t0 = now_seconds();
        u32 made = prefab_instantiate(&scene, &desc);
        double t1 = now_seconds();
        benchmark::DoNotOptimize(made);
        // The peer's components are registered after the instances exist, and it spawns into the
        // same world. Its time does not include a fresh world.
        EcsComponentId sid = ECS_COMPONENT_REGISTER(w, EcsStableId), local = ECS_COMPONENT_REGISTER(w, LocalTransform),
                       parent = ECS_COMPONENT_REGISTER(w, EcsParent);
        EcsSpawnColumn cols[] = {{sid, sids.data(), 0, nullptr, nullptr},
                                 {local, locals.data(), 0, nullptr, nullptr},
                                 {parent, parents.data(), 0, nullptr, nullptr}};
        EcsSpawnDesc sd = {0, instances * per, cols, 3};
        double t2 = now_seconds();
        ecs_spawn(w, &sd);
        double t3 = now_seconds();
        scene_s += t1 - t0;
        peer_s += t3 - t2;
        state.SetIterationTime(t1 - t0);
        bench_world_release(w);
        // The heap arena is reset only after the world using it has been released.
        arena_reset(heap_arena);
    }
    arena_destroy(heap_arena);
    record_pair(state, "instantiate_prefabs", scene_s, peer_s);
    state.counters["ns_per_entity"] = benchmark::Counter(scene_s / state.iterations() / (instances * per) * 1e9);
}

}  // namespace

BENCHMARK(spawn_large_scene)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(load_scene_floor)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(load_large_scene)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(load_scene_floor)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(load_large_scene)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(instantiate_prefabs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---------------------------------------------------------------------------------------------
// Entity text and the value writer

namespace {

void cook_entity_text(benchmark::State& state) {
    BenchContext bc;
    bench_types();
    const u32 n = 100000;
    Arena* arena = arena_create(KX_GB(2), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    // Text is written and read through the reflected LocalTransform description.
    const TypeDesc* lt = type_table_get("LocalTransform");
    // The header names the asset type and version before the separator line.
    std::string text = "type EntityChunkBlobAsset\nversion 23\n---\n";
    std::vector<std::string> records;
    for (u32 i = 0; i < n; ++i) {
        LocalTransform v = bench_local((f32)i);
        StringBuilder sb;
        sb_create(&sb, 256, &a);
        kxtext_write_fields(&sb, lt, &v, 1);
        std::string body(sb.buf, sb.len);
        // Entities are numbered 1 to n, separated by blank lines, each with one LocalTransform
        // block. The peer's record holds the same body as a standalone LocalTransform document.
        text += (i ? "\nentity " : "entity ") + std::to_string(i + 1) + "\n\ncomponent LocalTransform\n" + body;
        records.push_back("type LocalTransform\nversion 1\n---\n" + body);
    }
    // The string builders were allocated on a. The std::string copies hold all the text, so the
    // arena can start the timed loop empty.
    arena_reset(arena);
    double cook_s = 0, peer_s = 0;
    u32 size = 0;
    for (auto _ : state) {
        arena_reset(arena);
        double t0 = now_seconds();
        void* blob = entity_text_cook("bench.kxt", text.data(), (u32)text.size(), &size, &a);
        double t1 = now_seconds();
        benchmark::DoNotOptimize(blob);
        // Scratch used by the cook is dropped before the peer runs.
        tctx_reset_scratch();
        LocalTransform out;
        double t2 = now_seconds();
        for (const std::string& r : records) kxtext_read(String{r.data(), (u32)r.size()}, lt, &out, nullptr, nullptr);
        double t3 = now_seconds();
        benchmark::DoNotOptimize(out);
        // A null blob marks the benchmark as an error; the loop still finishes.
        if (!blob) state.SkipWithError("the text did not cook");
        cook_s += t1 - t0;
        peer_s += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    arena_destroy(arena);
    record_pair(state, "cook_entity_text", cook_s, peer_s);
    // Cook seconds per entity, in nanoseconds.
    state.counters["ns_per_entity"] = benchmark::Counter(cook_s / state.iterations() / n * 1e9);
}

// The values go into a builder of their own each time, after the records that point at them (as
// a component array holds them). The peer copies the same bytes into builder blocks with memcpy,
// fills the same records by hand, pointing them at the copies, and notes each record's offset to
// patch when the blocks are laid out (the logical places of the field and of its target, 8 bytes a
// value, in a list kept across rounds), as the builder must. One untimed round first, so that both
// sides write into memory the arena has already touched.
void write_plain_values(benchmark::State& state) {
    BenchContext bc;
    bench_types();
    const u32 n = 1000000;
    const TypeDesc* lt = type_table_get("LocalTransform");
    std::vector<LocalTransform> values(n);
    for (u32 i = 0; i < n; ++i) values[i] = bench_local((f32)i);
    Arena* arena = arena_create(KX_GB(4), 0);
    const u32 kU8Hash = fnv1a32_cstr("u8");
    double write_s = 0, peer_s = 0;
    std::vector<u64> fixups;
    auto round = [&](b32 timed) {
        arena_reset(arena);
        BlobBuilder b;
        blob_builder_open(&b, arena, 0);
        BlobWriteContext wctx = {};
        // The records are allocated first, so every value that follows lies after the record that
        // points at it.
        BlobArray* outs = (BlobArray*)blob_builder_alloc(&b, n * (u32)sizeof(BlobArray), 16, nullptr);
        double t0 = now_seconds();
        // The time covers one million calls, each writing one 40-byte value and its record.
        for (u32 i = 0; i < n; ++i) blob_write_component_value(&b, &outs[i], lt, &values[i], 40, nullptr, &wctx, nullptr);
        double t1 = now_seconds();
        blob_builder_close(&b);
        arena_reset(arena);
        blob_builder_open(&b, arena, 0);
        u32 outs_at = 0;
        // outs_at receives the records' logical offset within the builder, used in the fix-ups
        // below.
        outs = (BlobArray*)blob_builder_alloc(&b, n * (u32)sizeof(BlobArray), 16, &outs_at);
        fixups.clear();
        double t2 = now_seconds();
        for (u32 i = 0; i < n; ++i) {
            u32 at = 0;
            u8* p = (u8*)blob_builder_alloc(&b, 40, 4, &at);
            memcpy(p, &values[i], 40);
            // The offset is measured from the record's own offset field, as in LinkedSource, and
            // points at the copy just made.
            outs[i].offset = (i32)(p - (u8*)&outs[i].offset);
            outs[i].size = 40;
            // The value is recorded as 40 one-byte elements with the hash of "u8".
            outs[i].type_size = 1;
            outs[i].typehash = kU8Hash;
            // Each fix-up packs the record's logical offset into the low 32 bits and the value's
            // offset into the high 32. Record i gets a low half of outs_at + i ×
            // sizeof(BlobArray).
            fixups.push_back((u64)(outs_at + i * (u32)sizeof(BlobArray)) | ((u64)at << 32));
        }
        double t3 = now_seconds();
        benchmark::DoNotOptimize(fixups.data());
        blob_builder_close(&b);
        // The untimed warm-up round still runs both sides, but it leaves the totals and the manual
        // time untouched.
        if (!timed) return;
        write_s += t1 - t0;
        peer_s += t3 - t2;
        state.SetIterationTime(t1 - t0);
    };
    // This warm-up round means both sides of every timed round write into arena pages that have
    // already been touched.
    round(0);
    for (auto _ : state) round(1);
    arena_destroy(arena);
    const double iterations = (double)state.iterations();
    bench_ratio(state, "write_plain_values", BENCH_PEER, peer_s / iterations);
    bench_ratio(state, "write_plain_values", BENCH_OURS, write_s / iterations);
}

}  // namespace

BENCHMARK(cook_entity_text)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(write_plain_values)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---------------------------------------------------------------------------------------------
// Scene save and the prefab instance update

namespace {

u64 file_bytes(const char* path) {
    std::error_code ec;
    u64 n = std::filesystem::file_size(path, ec);
    // The error_code overload returns 0 for a missing file instead of throwing.
    return ec ? 0 : n;
}

// Saves a scene of 100,000 entities into a temporary folder, each with a scene tag, a
// LocalTransform and stable id i + 1. The peer writes, in one file, as many bytes as the save left
// in its four files.
void save_and_cook_scene(benchmark::State& state) {
    BenchContext bc;
    bench_types();
    BenchFolder folder;
    AssetSystemInitDesc d = {};
    d.heap_reserve = KX_MB(512);
    d.lane_heap_reserve = KX_MB(64);
    d.skip_builtin = 1;
    AssetSystem* sys = asset_system_create(&d);
    asset_register_blob_types(sys);
    Arena* heap_arena = arena_create(KX_GB(1), 0);
    Allocator heap;
    allocator_from_arena(&heap, heap_arena);
    EcsWorld* w = bench_world();
    ecs_transform_init(w, nullptr);
    Scene scene;
    scene_init(&scene, w, sys, &heap);
    const u32 n = 100000;
    EcsComponentId tag = ECS_COMPONENT_REGISTER(w, SceneEntityTag), local = ECS_COMPONENT_REGISTER(w, LocalTransform),
                   sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
    for (u32 i = 0; i < n; ++i) {
        EcsEntity e = ecs_entity_new(w);
        const SceneEntityTag t = {};
        // Each entity gets its components one ecs_set at a time. This setup runs before timing.
        ecs_set(w, e, tag, &t);
        LocalTransform v = bench_local((f32)i);
        ecs_set(w, e, local, &v);
        const EcsStableId id = {i + 1ull};
        ecs_set(w, e, sid, &id);
    }
    double save_s = 0, peer_s = 0;
    std::vector<u8> bytes;
    for (auto _ : state) {
        double t0 = now_seconds();
        u8 slot = scene_save(&scene, 0, "bench/s.kxt", 1);
        double t1 = now_seconds();
        tctx_reset_scratch();
        // A failed save marks the benchmark as an error.
        if (slot == SCENE_SAVE_FAILED) state.SkipWithError("the save failed");
        // The four files are read by paths relative to the temporary folder: the text scene and
        // chunk under assets, and their cooked forms under cooked.
        u64 total = file_bytes("assets/bench/s/chunk_0.kxt") + file_bytes("assets/bench/s.kxt") +
                    file_bytes("cooked/bench/s/chunk_0.kxa.zst") + file_bytes("cooked/bench/s.kxa");
        // The byte values do not matter; only the count does.
        bytes.assign(total, 'x');
        double t2 = now_seconds();
        os_write_file("peer.bin", bytes.data(), bytes.size());
        double t3 = now_seconds();
        save_s += t1 - t0;
        peer_s += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    record_pair(state, "save_and_cook_scene", save_s, peer_s);
    state.counters["bytes"] = benchmark::Counter((double)bytes.size());
    // The world outlives every save, so it is released only after the loop.
    bench_world_release(w);
    arena_destroy(heap_arena);
}

// A prefab of a root and 9 parts under it; `x` moves every part.
std::string ten_part_prefab(f32 x) {
    // Entity 1 is a root with only a scale. Entities 2 to 10 sit at x + i, so x = 3 puts entity 2
    // at 5. Each part is parented to entity 1.
    std::string t = "type PrefabBlobAsset\nversion 23\n---\nentity 1\n\ncomponent LocalTransform\n  scale 1 1 1\n";
    for (u32 i = 2; i <= 10; ++i)
        t += "\nentity " + std::to_string(i) + "\n\ncomponent LocalTransform\n  position " + std::to_string(x + i) +
             " 0 0\n  rotation 0 0 0 1\n  scale 1 1 1\n\ncomponent EcsParent\n  parent 1\n";
    return t;
}

void update_prefab_instances(benchmark::State& state) {
    BenchContext bc;
    bench_types();
    AssetSystemInitDesc d = {};
    d.heap_reserve = KX_MB(256);
    d.lane_heap_reserve = KX_MB(64);
    d.skip_builtin = 1;
    AssetSystem* sys = asset_system_create(&d);
    asset_register_blob_types(sys);
    Arena* heap_arena = arena_create(KX_GB(1), 0);
    Allocator heap;
    allocator_from_arena(&heap, heap_arena);
    // Cooks the text into sys->heap and copies the blob into its own allocation before resetting
    // scratch. *size is set by the cook.
    auto cooked = [&](f32 x, u32* size) {
        std::string t = ten_part_prefab(x);
        void* blob = prefab_cook_from_text("bench.kxt", t.data(), (u32)t.size(), size, &sys->heap);
        void* copy = allocator_alloc(&sys->heap, *size, 16, 0);
        memcpy(copy, blob, *size);
        tctx_reset_scratch();
        return copy;
    };
    u32 size = 0;
    void* first = cooked(0, &size);  // the size is read only once the call has set it
    AssetHandle prefab = asset_add_memory(sys, "bench/ten.kxa", first, size, "PrefabBlobAsset");
    const u32 instances = 1000;
    double update_s = 0, peer_s = 0;
    u32 round = 0;
    for (auto _ : state) {
        EcsWorld* w = bench_world();
        ecs_transform_init(w, nullptr);
        Scene scene;
        scene_init(&scene, w, sys, &heap);
        PrefabInstantiateDesc desc = {};
        desc.prefab = prefab;
        desc.count = instances;
        desc.slot = 255;
        // Each iteration first makes the 1000 instances that the timed replace will update.
        if (prefab_instantiate(&scene, &desc) != instances) state.SkipWithError("the instances to update were not made");
        // ++round gives each new blob a different x from the blob it replaces, so every part's
        // position changes.
        void* next = cooked((f32)++round, &size);
        double t0 = now_seconds();
        // Only the replace is timed; the update of the live instances is measured as part of it.
        asset_replace_blob(sys, prefab, next, size);
        double t1 = now_seconds();
        tctx_reset_scratch();
        double t2 = now_seconds();
        // The peer instantiates 1000 more from the already replaced blob into the same scene.
        prefab_instantiate(&scene, &desc);
        double t3 = now_seconds();
        update_s += t1 - t0;
        peer_s += t3 - t2;
        state.SetIterationTime(t1 - t0);
        // The scene's listener is removed before this stack Scene goes away, so the next
        // iteration's replace cannot reach it.
        asset_remove_change_listener(sys, scene_on_asset_event, &scene);
        bench_world_release(w);
        arena_reset(heap_arena);
    }
    arena_destroy(heap_arena);
    record_pair(state, "update_prefab_instances", update_s, peer_s);
    // Replace seconds per instance, in microseconds.
    state.counters["us_per_instance"] = benchmark::Counter(update_s / state.iterations() / instances * 1e6);
}

}  // namespace

BENCHMARK(save_and_cook_scene)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(update_prefab_instances)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

namespace {

// Three levels: C has 10 parts; B nests 10 instances of C; A nests 9 instances of B (about 1k parts).
void flatten_prefab(benchmark::State& state) {
    BenchContext bc;
    bench_types();
    AssetSystemInitDesc d = {};
    d.heap_reserve = KX_MB(256);
    d.lane_heap_reserve = KX_MB(64);
    d.skip_builtin = 1;
    AssetSystem* sys = asset_system_create(&d);
    asset_register_blob_types(sys);
    // Cooks text with the common header, copies the blob into sys->heap, resets scratch, and
    // registers the copy in memory under path.
    auto add = [&](const std::string& body, const char* path) {
        std::string t = "type PrefabBlobAsset\nversion 23\n---\n" + body;
        u32 size = 0;
        void* blob = prefab_cook_from_text(path, t.data(), (u32)t.size(), &size, &sys->heap);
        void* copy = allocator_alloc(&sys->heap, size, 16, 0);
        memcpy(copy, blob, size);
        tctx_reset_scratch();
        return asset_add_memory(sys, path, copy, size, "PrefabBlobAsset");
    };
    auto local = [](u32 i) {
        return "\ncomponent LocalTransform\n  position " + std::to_string(i) + " 0 0\n  rotation 0 0 0 1\n  scale 1 1 1\n";
    };
    // C: root entity 1 and nine parts under it.
    std::string c = "entity 1\n";
    for (u32 i = 2; i <= 10; ++i) c += "\nentity " + std::to_string(i) + "\n" + local(i) + "\ncomponent EcsParent\n  parent 1\n";
    add(c, "bench/c.kxa");
    std::string b = "entity 1\n";
    // B: a root and ten entities, 2 to 11, each parented to 1 and holding an EcsPrefabInstance of
    // bench/c.kxa.
    for (u32 i = 2; i <= 11; ++i)
        b += "\nentity " + std::to_string(i) + "\n" + local(i) +
             "\ncomponent EcsParent\n  parent 1\n\ncomponent EcsPrefabInstance\n  prefab \"bench/c.kxa\" PrefabBlobAsset\n";
    add(b, "bench/b.kxa");
    std::string a = "entity 1\n";
    // A: a root and nine entities, each an instance of bench/b.kxa. C and B are added first so
    // that A's references exist.
    for (u32 i = 2; i <= 10; ++i)
        a += "\nentity " + std::to_string(i) + "\n" + local(i) +
             "\ncomponent EcsParent\n  parent 1\n\ncomponent EcsPrefabInstance\n  prefab \"bench/b.kxa\" PrefabBlobAsset\n";
    AssetHandle top = add(a, "bench/a.kxa");
    Arena* arena = arena_create(KX_GB(1), 0);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    // Only LocalTransform columns are asked of the flatten.
    const char* names[] = {"LocalTransform"};
    double flat_s = 0, peer_s = 0;
    u32 parts = 0;
    for (auto _ : state) {
        arena_reset(arena);
        PrefabFlatResult r;
        double t0 = now_seconds();
        i32 ok = prefab_flatten(sys, top, names, 1, &alloc, &r);
        double t1 = now_seconds();
        if (!ok) state.SkipWithError("the prefab did not flatten");
        // The flattened part count from the last iteration is reported as a counter.
        parts = r.count;
        EcsWorld* w = bench_world();
        ecs_transform_init(w, nullptr);
        Scene scene;
        // The scene allocates from the same arena that flatten used. It is reset at the top of the
        // next iteration, after this world is released.
        scene_init(&scene, w, sys, &alloc);
        PrefabInstantiateDesc desc = {};
        desc.prefab = top;
        desc.count = 1;
        desc.slot = 255;
        double t2 = now_seconds();
        prefab_instantiate(&scene, &desc);
        double t3 = now_seconds();
        flat_s += t1 - t0;
        peer_s += t3 - t2;
        state.SetIterationTime(t1 - t0);
        asset_remove_change_listener(sys, scene_on_asset_event, &scene);
        bench_world_release(w);
    }
    arena_destroy(arena);
    // The part count is reported so a change to the prefab's size shows up in the output.
    state.counters["parts"] = benchmark::Counter(parts);
    record_pair(state, "flatten_prefab", flat_s, peer_s);
}

}  // namespace

// Ten iterations, with flatten alone in the manual time.
BENCHMARK(flatten_prefab)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
