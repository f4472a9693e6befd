// The editor's asset index over a 100,000-entry catalog: a rebuild (every path and source copied,
// folders found, names sorted) against a plain loop copying the same paths and sorting the names
// with std::stable_sort; and the browser's filter by two words against a plain loop of the same
// case-folded substring tests. The catalog lists its paths grouped by folder, as the cook writes it.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_common.h"
#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"
#include "lib/strings.h"

namespace {

enum { ASSET_BENCH_ENTRIES = 100000 };

// State built once and shared by all four benchmarks. `paths` holds the same strings written into
// the catalog blob, so the plain peer copies exactly what the index rebuild copies.
struct AssetBench {
    AssetSystem* system = nullptr;
    std::vector<std::string> paths;
    // Backs `kinds_alloc`, which both `kinds` and `index` allocate from. It is never destroyed, so
    // both live for the whole run.
    Arena* kinds_arena = nullptr;
    Allocator kinds_alloc;
    EditorAssetKinds kinds;
    EditorAssetIndex index;
};

AssetBench& asset_bench() {
    static AssetBench b;
    // A non-null `system` marks the setup as done, so later calls return the same instance. Each
    // benchmark calls this before its `BenchWall` starts, so setup time stays outside the
    // measurement.
    if (b.system) return b;
    AssetSystemInitDesc d = {};
    d.heap_reserve = KX_MB(64);
    d.lane_heap_reserve = KX_MB(4);
    d.heap_commit = KX_MB(1);
    d.skip_builtin = 1;
    d.skip_path_hooks = 1;
    b.system = asset_system_create(&d);
    const char* words[] = {"rock", "Grass", "crate", "Wall", "metal", "road", "sky", "wet", "Pine", "gate", "tyre", "cone"};
    const char* folders[] = {"props", "props/track", "materials", "materials/stone", "textures", "prefabs/pits", "models/pods"};
    const char* types[] = {"ModelBlobAsset", "MaterialBlobAsset", "TextureBlobAsset", "PrefabBlobAsset"};
    u32 strings = 0;
    for (u32 i = 0; i < ASSET_BENCH_ENTRIES; ++i) {
        // The folder index i * 7 / N groups paths by folder: i = 50000 gives 350000 / 100000 = 3,
        // "materials/stone". The first word comes from a scrambled i and the second from (i / 12)
        // % 12, so i = 0 yields "cooked/props/rock_rock_0.kxa". The numeric suffix makes every
        // path distinct.
        std::string p = std::string("cooked/") + folders[(u64)i * 7 / ASSET_BENCH_ENTRIES] + "/" + words[(i * 2654435761u >> 7) % 12] +
                        "_" + words[(i / 12) % 12] + "_" + std::to_string(i) + ".kxa";
        // Each path counts with its terminating zero, which sizes the string area placed after the
        // records.
        strings += (u32)p.size() + 1;
        b.paths.push_back(p);
    }
    const u32 n = ASSET_BENCH_ENTRIES;
    // Layout is header, n entry records, then the strings. The total is rounded up to a multiple
    // of 16, so a raw total of 33 becomes 48.
    u32 size = ((u32)sizeof(AssetCatalogBlob) + n * (u32)sizeof(AssetCatalogEntryBlob) + strings + 15u) & ~15u;
    u8* blob = (u8*)allocator_alloc(&b.system->heap, size, 16, 1);
    AssetCatalogBlob* c = (AssetCatalogBlob*)blob;
    c->header.magic = BLOB_ASSET_MAGIC;
    c->header.asset_size = size;
    c->header.asset_type_hash = fnv1a32_cstr("AssetCatalogBlob");
    c->header.version = BLOB_ASSET_VERSION;
    c->header.dependencies.type_size = sizeof(StringBlob);
    c->header.dependencies.typehash = fnv1a32_cstr("StringBlob");
    AssetCatalogEntryBlob* rec = (AssetCatalogEntryBlob*)(blob + sizeof(AssetCatalogBlob));
    // Blob offsets are relative to the field that holds them. This one is the distance from
    // `entries` to the first record, so the blob does not depend on where it is loaded.
    c->entries.offset = (i32)((u8*)rec - (u8*)&c->entries);
    c->entries.size = n * (u32)sizeof(AssetCatalogEntryBlob);
    c->entries.type_size = sizeof(AssetCatalogEntryBlob);
    c->entries.typehash = fnv1a32_cstr("AssetCatalogEntryBlob");
    // Strings start right after the last of the n records.
    char* s = (char*)(rec + n);
    for (u32 i = 0; i < n; ++i) {
        u32 len = (u32)b.paths[i].size();
        memcpy(s, b.paths[i].c_str(), len + 1);
        // Measured from this record's own `path` field, and always positive because every string
        // follows all the records.
        rec[i].path.offset = (i32)(s - (char*)&rec[i].path);
        rec[i].path.len = len;
        // Type ids cycle through the four blob types by i % 4.
        rec[i].type_id = fnv1a32_cstr(types[i % 4]);
        s += len + 1;
    }
    // The blob is registered as an in-memory asset and becomes the catalog.
    // `asset_catalog_index_update` then runs on it.
    b.system->catalog = asset_add_memory(b.system, "catalog.kxa", blob, size, "AssetCatalogBlob");
    asset_catalog_index_update(b.system);
    b.kinds_arena = arena_create(KX_MB(64), 0);
    allocator_from_arena(&b.kinds_alloc, b.kinds_arena);
    editor_asset_kinds_init(&b.kinds, &b.kinds_alloc);
    editor_asset_browser_init(&b.index, &b.kinds_alloc);
    // The first refresh builds the index once, so the filter benchmarks start with all entries in
    // place.
    editor_assets_refresh(&b.index, b.system, &b.kinds);
    return b;
}

void BM_EditorAssetIndexRebuild(benchmark::State& state) {
    AssetBench& b = asset_bench();
    // A copy of the first kind, set back each iteration so the kinds change without their content
    // changing.
    EditorAssetKind k = *editor_asset_kind_at(&b.kinds, 0);
    BenchWall wall;
    for (auto _ : state) {
        editor_asset_kinds_set(&b.kinds, &k);  // a new kinds version: the next refresh rebuilds
        editor_assets_refresh(&b.index, b.system, &b.kinds);
        benchmark::DoNotOptimize(b.index.entries.data);
    }
    // Filed as OURS under the same key string as the plain peer, which pairs the two for the
    // ratio.
    bench_ratio(state, "asset index rebuild, 100000 entries", BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["entries"] = editor_assets_entry_count(&b.index);
    state.counters["folders"] = editor_assets_folder_count(&b.index);
}

void BM_PlainPathCopyAndStableSort(benchmark::State& state) {
    AssetBench& b = asset_bench();
    Arena* arena = arena_create(KX_MB(64), 0);
    // Sized once and overwritten slot by slot in every iteration.
    std::vector<String> names(b.paths.size());
    BenchWall wall;
    for (auto _ : state) {
        // Drops the previous iteration's copies so the arena does not grow across iterations.
        arena_reset(arena);
        for (size_t i = 0; i < b.paths.size(); ++i) {
            const std::string& p = b.paths[i];
            char* copy = (char*)arena_alloc(arena, p.size() + 1, 1, 0);
            memcpy(copy, p.c_str(), p.size() + 1);
            const char* slash = strrchr(copy, '/');
            // The name runs from after the last slash to before the last dot:
            // "cooked/props/rock_rock_0.kxa" gives "rock_rock_0", length 11. The dot search starts
            // at `name`, so a dot in a folder name is ignored.
            const char* name = slash ? slash + 1 : copy;
            const char* dot = strrchr(name, '.');
            names[i] = String{name, (u32)(dot ? dot - name : (long)strlen(name))};
        }
        // Only A–Z are folded before a signed-char comparison. On a shared prefix the shorter
        // string sorts first, so "rock" precedes "rock_a". Being stable, equal names keep catalog
        // order.
        std::stable_sort(names.begin(), names.end(), [](const String& x, const String& y) {
            u32 n = x.len < y.len ? x.len : y.len;
            for (u32 i = 0; i < n; ++i) {
                char a = x.value[i], c = y.value[i];
                if (a >= 'A' && a <= 'Z') a = (char)(a + 32);
                if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
                if (a != c) return (signed char)a < (signed char)c;
            }
            return x.len < y.len;
        });
        benchmark::DoNotOptimize(names.data());
    }
    bench_ratio(state, "asset index rebuild, 100000 entries", BENCH_PEER, wall.seconds_per_iteration(state));
    arena_destroy(arena);
}

// The two words the plain filter below tests separately.
const char* const k_words = "rock grass";

void BM_EditorAssetsFilter(benchmark::State& state) {
    AssetBench& b = asset_bench();
    const String search = {k_words, (u32)strlen(k_words)};
    BenchWall wall;
    for (auto _ : state) {
        b.index.filtered = 0;  // recompute every time
        editor_assets_filter(&b.index, search);
        benchmark::DoNotOptimize(b.index.visible.data);
    }
    bench_ratio(state, "assets filter, 100000 entries", BENCH_OURS, wall.seconds_per_iteration(state));
    // Read from the visible list, to compare with the plain filter's `found`.
    state.counters["matches"] = b.index.visible.count;
}

void BM_PlainTwoWordFilter(benchmark::State& state) {
    AssetBench& b = asset_bench();
    const String w0 = {"rock", 4}, w1 = {"grass", 5};
    // Taken from the index, so the plain loop walks the same entries the filter does.
    const u32 n = editor_assets_entry_count(&b.index);
    // Sized to n so `k` can never run past the end.
    std::vector<u32> out(n);
    u32 found = 0;
    BenchWall wall;
    for (auto _ : state) {
        u32 k = 0;
        for (u32 i = 0; i < n; ++i) {
            const String name = editor_assets_entry(&b.index, i)->name;
            // An entry is kept only if both words occur, case-folded, anywhere in its name and in
            // either order.
            if (str_contains_nocase(name, w0) && str_contains_nocase(name, w1)) out[k++] = i;
        }
        found = k;
        benchmark::DoNotOptimize(out.data());
    }
    bench_ratio(state, "assets filter, 100000 entries", BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["matches"] = found;
}

}  // namespace

// Each plain peer is registered just before its counterpart.
BENCHMARK(BM_PlainPathCopyAndStableSort)->UseRealTime();
BENCHMARK(BM_EditorAssetIndexRebuild)->UseRealTime();
BENCHMARK(BM_PlainTwoWordFilter)->UseRealTime();
BENCHMARK(BM_EditorAssetsFilter)->UseRealTime();
