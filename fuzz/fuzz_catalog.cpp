// The asset catalog ("cooked/catalog.kxa") through the real load path: read from disk, the header
// and reflection checks, then the path index. Must hold: a load settles as ready or failed; a
// catalog that loads has an index in which every entry's path is found; a catalog that fails
// leaves no index.
#include <stdio.h>
#include <string.h>

#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_system.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

static AssetSystem* fuzz_system(void) {
    static AssetSystem* system = nullptr;
    if (system) return system;
    fuzz_work_folder();
    os_make_dirs("cooked");
    AssetSystemInitDesc desc = {};
    desc.heap_reserve = KX_MB(256);
    desc.lane_heap_reserve = KX_MB(64);
    system = asset_system_create(&desc);
    return system;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 1 << 18) return 0;
    AssetSystem* system = fuzz_system();
    // Drop the previous catalog and its index, then load this one.
    if (system->catalog) asset_release(system, system->catalog);
    if (system->index_built) {
        allocator_free(&system->heap, system->index_keys);
        allocator_free(&system->heap, system->index_entries);
        system->index_keys = nullptr;
        system->index_entries = nullptr;
        system->index_built = 0;
    }
    FILE* f = fopen("cooked/catalog.kxa", "wb");
    FUZZ_CHECK(f != nullptr, "the catalog can be written");
    if (size) fwrite(data, 1, size, f);
    fclose(f);
    system->catalog = asset_load(system, AssetLoadDesc{"catalog.kxa", nullptr, "AssetCatalogBlob", nullptr});
    for (u32 frame = 0; frame < 1000; ++frame) {
        asset_system_update(system, 0);
        asset_resolve_deps(system, 1);
        asset_catalog_index_update(system);
        tctx_reset_scratch();
        u32 state = asset_get_state(system, system->catalog);
        if (state == ASSET_STATE_READY || state == ASSET_STATE_FAILED) break;
    }
    u32 state = asset_get_state(system, system->catalog);
    FUZZ_CHECK(state == ASSET_STATE_READY || state == ASSET_STATE_FAILED, "a catalog load settles");
    if (state != ASSET_STATE_READY) {
        FUZZ_CHECK(!asset_catalog_ready(system), "a failed catalog leaves no index");
        return 0;
    }
    FUZZ_CHECK(asset_catalog_ready(system), "a loaded catalog is indexed");
    const AssetCatalogBlob* catalog = asset_catalog_get(system);
    u32 n = 0;
    const AssetCatalogEntryBlob* entries = BLOB_ARRAY_GET(AssetCatalogEntryBlob, &catalog->entries, &n);
    for (u32 i = 0; i < n; ++i) {
        String p = blob_string_get(&entries[i].path);
        if (!p.value || p.len == 0 || strlen(p.value) != p.len) continue;
        FUZZ_CHECK(asset_catalog_contains(system, p.value), "every entry's path is found");
    }
    return 0;
}
