// The asset catalog ("cooked/catalog.kxa") through the real load path: read from disk, the header
// and reflection checks, then the path index. Must hold: a load settles as ready or failed; a
// catalog that loads has an index in which every entry's path is found; a catalog that fails
// leaves no index.
#include <stdio.h>
#include <string.h>

#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_system.h"
#include "fuzz_catalog_load.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 1 << 18) return 0;
    AssetSystem* system = fuzz_catalog_system();
    fuzz_catalog_load(system, data, size);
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
