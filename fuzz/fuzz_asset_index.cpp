// The editor's asset index over a catalog ("cooked/catalog.kxa") loaded through the real path.
// Must hold: a loaded catalog refreshes to true; a rebuild lists every shown catalog entry once,
// sorted by case-folded name, in folders that form a depth-first tree whose counts add up, with
// NUL-terminated paths and sources; a refused catalog keeps the previous index whole; a second
// refresh rebuilds nothing; the filter lists entries of the index in index order.
#include <stdio.h>
#include <string.h>

#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "fuzz_catalog_load.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

struct FuzzIndex {
    Arena* arena;
    Allocator a;
    EditorAssetKinds kinds;
    EditorAssetIndex index;
};

static FuzzIndex* fuzz_index(void) {
    static FuzzIndex f;
    if (f.arena) return &f;
    f.arena = arena_create_tagged(KX_MB(64), KX_KB(64), "fuzz: asset index", __LINE__);
    allocator_from_arena(&f.a, f.arena);
    editor_asset_kinds_init(&f.kinds, &f.a);
    editor_asset_browser_init(&f.index, &f.a);
    return &f;
}

static i32 fold_cmp(String a, String b) {
    u32 n = a.len < b.len ? a.len : b.len;
    for (u32 i = 0; i < n; ++i) {
        i8 ca = (i8)a.value[i], cb = (i8)b.value[i];
        if (ca >= 'A' && ca <= 'Z') ca = (i8)(ca + 32);
        if (cb >= 'A' && cb <= 'Z') cb = (i8)(cb + 32);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

// What every index, rebuilt or kept, must look like.
static void check_index(const EditorAssetIndex* x, const EditorAssetKinds* kinds, b32 fresh) {
    const u32 folders = editor_assets_folder_count(x), entries = editor_assets_entry_count(x);
    if (!x->build_count) return;
    FUZZ_CHECK(folders >= 1, "a built index has its root");
    const EditorAssetFolder* root = editor_assets_folder(x, 0);
    FUZZ_CHECK(root->parent == -1 && root->depth == 0 && root->asset_count == entries, "the root holds every entry");
    for (u32 i = 1; i < folders; ++i) {
        const EditorAssetFolder* f = editor_assets_folder(x, i);
        FUZZ_CHECK(f->parent >= 0 && (u32)f->parent < i, "folders come after their parents");
        FUZZ_CHECK(f->depth == editor_assets_folder(x, (u32)f->parent)->depth + 1, "a folder is one below its parent");
        if (fresh) FUZZ_CHECK(f->expanded == (f->depth <= 1), "a rebuild expands the first two levels");
    }
    u32 counted[64] = {};
    for (u32 i = 0; i < entries; ++i) {
        const EditorAssetEntry* e = editor_assets_entry(x, i);
        FUZZ_CHECK(e->path && e->path[e->path_len] == 0, "an entry's path ends at its length");
        FUZZ_CHECK(e->source && e->source[e->source_len] == 0, "an entry's source ends at its length");
        FUZZ_CHECK(e->folder < folders, "an entry's folder exists");
        FUZZ_CHECK(e->name.len <= e->path_len && e->name.value >= e->path && e->name.value + e->name.len <= e->path + e->path_len,
                   "a name lies in its path");
        const EditorAssetKind* k = editor_asset_kind_at(kinds, e->kind);
        FUZZ_CHECK(!k || !k->hidden, "hidden kinds are never indexed");
        if (i) FUZZ_CHECK(fold_cmp(editor_assets_entry(x, i - 1)->name, e->name) <= 0, "entries are sorted by name");
        if (folders <= 64)
            for (i32 f = (i32)e->folder; f >= 0; f = editor_assets_folder(x, (u32)f)->parent) counted[f] += 1;
    }
    if (folders <= 64)
        for (u32 i = 0; i < folders; ++i) FUZZ_CHECK(counted[i] == editor_assets_folder(x, i)->asset_count, "folder counts add up");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 1 << 18) return 0;
    AssetSystem* system = fuzz_catalog_system();
    FuzzIndex* fi = fuzz_index();
    EditorAssetIndex* x = &fi->index;
    fuzz_catalog_load(system, data, size);
    if (!asset_catalog_ready(system)) {
        const u32 builds = x->build_count;
        FUZZ_CHECK(!editor_assets_refresh(x, system, &fi->kinds), "no catalog refreshes to false");
        FUZZ_CHECK(x->build_count == builds, "no catalog keeps the index");
        check_index(x, &fi->kinds, 0);
        return 0;
    }
    // A reload may land at the address of the previous catalog: forget the keys, as a new catalog
    // would, so that every input is indexed or refused.
    x->keyed = 0;
    const u32 builds = x->build_count;
    const u32 kept_entries = editor_assets_entry_count(x), kept_folders = editor_assets_folder_count(x);
    FUZZ_CHECK(editor_assets_refresh(x, system, &fi->kinds), "a loaded catalog refreshes to true");
    check_index(x, &fi->kinds, x->build_count != builds);
    if (x->build_count == builds) {
        FUZZ_CHECK(editor_assets_entry_count(x) == kept_entries && editor_assets_folder_count(x) == kept_folders,
                   "a refused catalog keeps the previous index");
    } else {
        const AssetCatalogBlob* catalog = asset_catalog_get(system);
        u32 n = 0;
        const AssetCatalogEntryBlob* cat = BLOB_ARRAY_GET(AssetCatalogEntryBlob, &catalog->entries, &n);
        u32 shown = 0;
        for (u32 i = 0; i < n; ++i) {
            const EditorAssetKind* k = editor_asset_kind_at(&fi->kinds, editor_asset_kind_find(&fi->kinds, (u32)cat[i].type_id));
            shown += !(k && k->hidden);
        }
        FUZZ_CHECK(editor_assets_entry_count(x) == shown, "every shown catalog entry is indexed once");
    }
    const u32 after = x->build_count;
    FUZZ_CHECK(editor_assets_refresh(x, system, &fi->kinds) && x->build_count == after, "unchanged keys rebuild nothing");

    // The filter over a search text from the input, from a folder and chip the input picks.
    const u32 folders = editor_assets_folder_count(x);
    x->selected_folder = folders ? (size ? data[0] : 0u) % folders : 0;
    x->kind_filter = size > 1 ? (i32)(data[1] % 6) - 1 : -1;
    String search = {size > 2 ? (const char*)data + 2 : "", size > 2 ? (u32)((size - 2) < 12 ? size - 2 : 12) : 0};
    editor_assets_filter(x, search);
    for (u32 i = 0; i < x->visible.count; ++i) {
        const u32 e = *DYN_ARRAY_AT(u32, &x->visible, i);
        FUZZ_CHECK(e < editor_assets_entry_count(x), "the filter lists entries of the index");
        if (i) FUZZ_CHECK(*DYN_ARRAY_AT(u32, &x->visible, i - 1) < e, "the filter keeps index order");
    }
    if (editor_assets_entry_count(x)) {
        editor_assets_reveal(x, editor_assets_entry_count(x) - 1);
        FUZZ_CHECK(x->selected_folder < folders && x->kind_filter == -1, "a reveal selects the entry's folder and All");
    }
    return 0;
}
