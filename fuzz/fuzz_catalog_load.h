// The asset system the catalog targets share, and one catalog load through the real path: the
// input written as "cooked/catalog.kxa" in the work folder, the previous catalog and its index
// dropped, then frames until the load settles (at most 1000).
#pragma once
#include <stdio.h>

#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_system.h"
#include "fuzz_support.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

static AssetSystem* fuzz_catalog_system(void) {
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

static void fuzz_catalog_load(AssetSystem* system, const uint8_t* data, size_t size) {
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
}
