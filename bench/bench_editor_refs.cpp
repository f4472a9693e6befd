// The asset picker's list per frame: a catalogue of 10,000 entries (half of them textures) filtered
// by type and the words "rock tex", against a plain loop testing the same display names with
// str_contains_nocase. The picker also checks the catalogue's entries and cuts each display name from
// its path every frame.
#include <string.h>

#include <string>
#include <vector>

#include "bench_common.h"
#include "engine/assets/asset_catalog.h"
#include "engine/editor/editor_refs.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"

namespace {

// Parallel arrays indexed like the catalogue's entries: the display name, the type hash and the
// path of entry i. The blob lives in u64 storage to keep it 8-byte aligned.
struct RefsCatalog {
    std::vector<u64> storage;  // 8-byte aligned blob
    AssetCatalogBlob* cat = nullptr;
    std::vector<String> names;  // the peer's display names
    std::vector<u32> types;
    std::vector<const char*> paths;
};

// The catalogue is built on the first call only; a non-null cat marks it as built.
const RefsCatalog& refs_catalog() {
    static RefsCatalog c;
    if (c.cat) return c;
    const u32 n = 10000;
    const char* words[] = {"rock", "grass", "Tex", "wall", "Metal", "road", "sky", "wet"};
    std::vector<std::string> paths;
    u32 strings = 0;
    for (u32 i = 0; i < n; ++i) {
        // The first word cycles with i and the second with i / 8; for example i = 9 gives
        // "cooked/textures/grass_grass_9.kxa".
        std::string p = "cooked/textures/" + std::string(words[i % 8]) + "_" + words[(i / 8) % 8] + "_" + std::to_string(i) + ".kxa";
        strings += (u32)p.size() + 1;
        paths.push_back(p);
    }
    // Header, entry records and NUL-terminated strings are summed and rounded up to 16 bytes;
    // storage adds one spare u64 beyond size / 8.
    u32 size = (u32)sizeof(AssetCatalogBlob) + n * (u32)sizeof(AssetCatalogEntryBlob) + strings;
    size = (size + 15u) & ~15u;
    c.storage.assign(size / 8 + 1, 0);
    u8* b = (u8*)c.storage.data();
    c.cat = (AssetCatalogBlob*)b;
    c.cat->header.magic = BLOB_ASSET_MAGIC;
    c.cat->header.asset_size = size;
    c.cat->header.asset_type_hash = fnv1a32_cstr("AssetCatalogBlob");
    c.cat->header.version = BLOB_ASSET_VERSION;
    AssetCatalogEntryBlob* rec = (AssetCatalogEntryBlob*)(b + sizeof(AssetCatalogBlob));
    // Offsets are relative to the offset field's own address: entries.offset from &entries, and
    // each path.offset from &rec[i].path.
    c.cat->entries.offset = (i32)((u8*)rec - (u8*)&c.cat->entries);
    c.cat->entries.size = n * (u32)sizeof(AssetCatalogEntryBlob);
    c.cat->entries.type_size = sizeof(AssetCatalogEntryBlob);
    c.cat->entries.typehash = fnv1a32_cstr("AssetCatalogEntryBlob");
    char* s = (char*)(rec + n);
    for (u32 i = 0; i < n; ++i) {
        u32 len = (u32)paths[i].size();
        memcpy(s, paths[i].c_str(), len + 1);
        rec[i].path.offset = (i32)(s - (char*)&rec[i].path);
        rec[i].path.len = len;
        // Even i are textures and odd i are models, so half of the entries pass the type filter.
        rec[i].type_id = fnv1a32_cstr(i % 2 ? "ModelBlobAsset" : "TextureBlobAsset");
        // The plain loop's display names are computed here once, so it never cuts names from paths
        // while timed.
        c.names.push_back(editor_asset_display_name(String{s, len}));
        c.types.push_back((u32)rec[i].type_id);
        c.paths.push_back(s);
        s += len + 1;
    }
    return c;
}

const char* const k_search = "rock tex";

void BM_EditorAssetPickerFilter(benchmark::State& state) {
    const RefsCatalog& c = refs_catalog();
    Arena* arena = arena_create(KX_MB(16), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    const u32 type = fnv1a32_cstr("TextureBlobAsset");
    u32 found = 0;
    BenchWall wall;
    for (auto _ : state) {
        // Resetting the arena each iteration stops the matches' allocations from piling up.
        arena_reset(arena);
        EditorAssetMatches m;
        editor_asset_catalog_collect(c.cat, type, String{k_search, (u32)strlen(k_search)}, &a, &m);
        found = m.count;
        benchmark::DoNotOptimize(m.paths);
    }
    bench_ratio(state, "asset picker filter, 10000 entries", BENCH_OURS, wall.seconds_per_iteration(state));
    state.counters["matches"] = found;
    arena_destroy(arena);
}

void BM_PlainNameFilter(benchmark::State& state) {
    const RefsCatalog& c = refs_catalog();
    const u32 type = fnv1a32_cstr("TextureBlobAsset");
    // k_search is split into its two words by hand; "Tex" in the path words also matches "tex"
    // without regard to case.
    const String w0 = {"rock", 4}, w1 = {"tex", 3};
    std::vector<const char*> out(c.names.size());
    u32 found = 0;
    BenchWall wall;
    for (auto _ : state) {
        u32 k = 0;
        for (size_t i = 0; i < c.names.size(); ++i) {
            // An entry counts only if its type is a texture and its name contains both words; the
            // matching path goes to the next output slot.
            if (c.types[i] == type && str_contains_nocase(c.names[i], w0) && str_contains_nocase(c.names[i], w1)) out[k++] = c.paths[i];
        }
        found = k;
        benchmark::DoNotOptimize(out.data());
    }
    bench_ratio(state, "asset picker filter, 10000 entries", BENCH_PEER, wall.seconds_per_iteration(state));
    state.counters["matches"] = found;
}

}  // namespace

BENCHMARK(BM_PlainNameFilter)->UseRealTime();
BENCHMARK(BM_EditorAssetPickerFilter)->UseRealTime();
