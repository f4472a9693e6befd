// The asset picker's list over a hostile catalogue blob (the header's size already matched to the
// bytes, as the loader guarantees). Input: one byte of search length, the search text, the blob.
// Must hold: every listed path lies inside the blob and ends there with a NUL, its display name
// matches the search, and a second pass lists the same paths.
#include <string.h>

#include "engine/assets/asset_catalog.h"
#include "engine/editor/editor.h"
#include "engine/editor/editor_refs.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/hash.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 1 || size > 1 << 16) return 0;
    u32 search_len = data[0] % 16;
    if (size < 1 + search_len + sizeof(AssetCatalogBlob)) return 0;
    String search = {(const char*)data + 1, search_len};
    u32 blob_size = (u32)(size - 1 - search_len);
    static Arena* arena = arena_create(KX_MB(64), 0);
    arena_reset(arena);
    Allocator a;
    allocator_from_arena(&a, arena);
    u8* blob = (u8*)allocator_alloc(&a, blob_size, 16, 0);
    memcpy(blob, data + 1 + search_len, blob_size);
    AssetCatalogBlob* cat = (AssetCatalogBlob*)blob;
    cat->header.asset_size = blob_size;

    const u32 type = fnv1a32_cstr("TextureBlobAsset");
    EditorAssetMatches m, again;
    i32 r = editor_asset_catalog_collect(cat, type, search, &a, &m);
    FUZZ_CHECK(r != 0, "a small catalogue never runs out of memory");
    if (r < 0) {
        FUZZ_CHECK(m.count == 0, "a damaged entries array lists nothing");
        return 0;
    }
    for (u32 i = 0; i < m.count; ++i) {
        const char* p = m.paths[i];
        FUZZ_CHECK(p >= (const char*)blob && p < (const char*)blob + blob_size, "a listed path lies inside the blob");
        u32 len = (u32)strnlen(p, (size_t)((const char*)blob + blob_size - p));
        FUZZ_CHECK(p + len < (const char*)blob + blob_size, "a listed path ends with a NUL inside the blob");
        FUZZ_CHECK(editor_search_matches(search, editor_asset_display_name(String{p, len})), "a listed name matches");
    }
    FUZZ_CHECK(editor_asset_catalog_collect(cat, type, search, &a, &again) == r && again.count == m.count,
               "a second pass lists as many");
    for (u32 i = 0; i < m.count; ++i) FUZZ_CHECK(again.paths[i] == m.paths[i], "a second pass lists the same paths");
    return 0;
}
