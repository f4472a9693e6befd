// The editor's asset index: the kinds table, the rebuild from the catalog and the registered
// assets, the folder tree and the name order.
#include <string.h>

#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "lib/allocator_arena_native.h"
#include "lib/format.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"

// ---------------------------------------------------------------------------------------------
// Kinds

struct EditorAssetKindRow {
    const char* type;
    const char* label;
    const char* icon;
    // chip puts a filter chip for the kind in the header, and hidden keeps its assets out of the
    // index.
    u32 chip, drag, opens, hidden;
};

// Registered in this order by editor_asset_kinds_init and keyed by the hash of the type name. Rows
// with a null label get a name derived from the reflected type.
static const EditorAssetKindRow k_asset_kind_rows[] = {
    {"PrefabBlobAsset", "Prefab", "\xEE\x80\x99", 1, 1, 0, 0},             // U+E019
    {"ModelBlobAsset", "Model", "\xEE\x80\x94", 0, 1, 0, 0},               // U+E014
    {"MaterialBlobAsset", "Material", "\xEE\x80\x92", 1, 0, 1, 0},         // U+E012
    {"TextureBlobAsset", "Texture", "\xEE\x80\xA3", 1, 0, 1, 0},           // U+E023
    {"SceneBlobAsset", "Scene", "\xEE\x80\xA9", 0, 0, 0, 0},               // U+E029
    {"HdrEnvironmentBlobAsset", "Environment", "\xEE\x80\xA0", 0, 0, 0, 0},  // U+E020
    {"TerrainBlobAsset", "Terrain", "\xEE\x80\xA2", 0, 0, 0, 0},           // U+E022
    {"AnimationBlobAsset", "Animation", "\xEE\x80\x80", 0, 0, 0, 0},       // U+E000
    {"ShaderVariantBlobAsset", nullptr, nullptr, 0, 0, 0, 1},
    {"MaterialShaderBlobAsset", nullptr, nullptr, 0, 0, 0, 1},
    {"ParticleMaterialShaderBlobAsset", nullptr, nullptr, 0, 0, 0, 1},
    {"UIFontBlobAsset", nullptr, nullptr, 0, 0, 0, 1},
    {"UIFontPageBlobAsset", nullptr, nullptr, 0, 0, 0, 1},
    {"UIFontFamilyBlobAsset", nullptr, nullptr, 0, 0, 0, 1},
    {"EntityChunkBlobAsset", nullptr, nullptr, 0, 0, 0, 1},
    {"AssetCatalogBlob", nullptr, nullptr, 0, 0, 0, 1},
    {"GpuTierTableBlob", nullptr, nullptr, 0, 0, 0, 1},
    {"EmbedManifestBlob", nullptr, nullptr, 0, 0, 0, 1},
};

void editor_asset_kinds_init(EditorAssetKinds* kinds, Allocator* allocator) {
    memset(kinds, 0, sizeof *kinds);
    dyn_array_init(&kinds->kinds, allocator, 32, (u32)sizeof(EditorAssetKind), 0);
    for (const EditorAssetKindRow& r : k_asset_kind_rows) {
        // Each row goes through the same set path as later registrations, so a type listed twice
        // keeps its last row.
        EditorAssetKind k = {fnv1a32_cstr(r.type), r.label, r.icon, r.chip, r.hidden, r.drag, r.opens};
        editor_asset_kinds_set(kinds, &k);
    }
}

i32 editor_asset_kind_find(const EditorAssetKinds* kinds, u32 typehash) {
    if (!kinds) return -1;
    for (u32 i = 0; i < kinds->kinds.count; ++i)
        if (DYN_ARRAY_AT(EditorAssetKind, &kinds->kinds, i)->typehash == typehash) return (i32)i;
    return -1;
}

void editor_asset_kinds_set(EditorAssetKinds* kinds, const EditorAssetKind* kind) {
    // The version rises on every call, even one that replaces a row or is refused as full, and the
    // index compares it to decide on a rebuild.
    kinds->version += 1;
    i32 at = editor_asset_kind_find(kinds, kind->typehash);
    // An existing hash is overwritten in place, so the kind index that entries store stays valid.
    if (at >= 0) {
        *DYN_ARRAY_AT(EditorAssetKind, &kinds->kinds, (u32)at) = *kind;
        return;
    }
    if (kinds->kinds.limit && kinds->kinds.count >= kinds->kinds.limit) {
        LOG_ERROR("ecs_editor", "editor_asset_kinds_set: the kinds table is full (%)", fa_u32(kinds->kinds.limit));
        return;
    }
    dyn_array_append(&kinds->kinds, kind, (u32)sizeof *kind);
}

// Prefers the kind's label, returned as a view of that string; otherwise it cuts one trailing
// suffix from the reflected type name and copies the rest NUL-terminated into a.
String editor_asset_kind_name(const EditorAssetKinds* kinds, const EditorAssetEntry* entry, Allocator* a) {
    const EditorAssetKind* k = entry ? editor_asset_kind_at(kinds, entry->kind) : nullptr;
    if (k && k->label) return str_from_cstr(k->label);
    const TypeDesc* t = entry ? type_table_get_by_hash(entry->typehash) : nullptr;
    if (!t || !t->name) return String{"asset", 5};
    String name = str_from_cstr(t->name);
    // Only the first matching suffix is cut, so TextureBlobAsset gives Texture, not TextureBlob.
    static const char* const k_suffixes[] = {"BlobAsset", "Blob", "Asset"};
    for (const char* suffix : k_suffixes) {
        u32 n = (u32)strlen(suffix);
        // The strict n < name.len keeps a type named exactly like a suffix, so Blob stays Blob
        // rather than becoming empty.
        if (n < name.len && memcmp(name.value + name.len - n, suffix, n) == 0) {
            name.len -= n;
            break;
        }
    }
    char* copy = a ? (char*)allocator_alloc(a, name.len + 1, 1, 0) : nullptr;
    // Without an allocator, or on a failed allocation, the result points into the type name and is
    // not NUL-terminated at len.
    if (!copy) return name;
    memcpy(copy, name.value, name.len);
    copy[name.len] = 0;
    return String{copy, name.len};
}

// ---------------------------------------------------------------------------------------------
// Folders

static EditorAssetFolder* index_folder_push(EditorAssetIndex* x) {
    // The index's arena is sized for the whole build before it starts.
    KX_ASSERT(dyn_array_grow_for_one(&x->folders, (u32)sizeof(EditorAssetFolder)));
    EditorAssetFolder* f = DYN_ARRAY_AT(EditorAssetFolder, &x->folders, x->folders.count++);
    memset(f, 0, sizeof *f);
    return f;
}

// Returns the index for a slash-separated folder path, creating it and any missing ancestors; the
// empty path is the root at 0. Each lookup scans every stored folder.
u32 editor_assets_folder_get(EditorAssetIndex* x, String path) {
    if (path.len == 0) return 0;
    for (u32 i = 1; i < x->folders.count; ++i) {
        const EditorAssetFolder* f = editor_assets_folder(x, i);
        if (f->path.len == path.len && memcmp(f->path.value, path.value, path.len) == 0) return i;
    }
    // slash ends just past the last '/': for a/b/c it is 4, so the parent is a/b with the slash
    // dropped and the name is c; a top-level name gives 0 and the root as parent.
    u32 slash = path.len;
    while (slash > 0 && path.value[slash - 1] != '/') --slash;
    String parent_path = slash ? String{path.value, slash - 1} : String{"", 0};
    String name = {path.value + slash, path.len - slash};
    // The parent is resolved or created first, so a parent is always pushed ahead of its children.
    u32 parent = editor_assets_folder_get(x, parent_path);
    EditorAssetFolder* p = editor_assets_folder(x, parent);
    p->child_count += 1;
    u32 depth = p->depth + 1;
    EditorAssetFolder* f = index_folder_push(x);
    f->path = path;
    f->name = name;
    f->parent = (i32)parent;
    f->depth = depth;
    return x->folders.count - 1;
}

// Walks the parent links up to the root's -1; a folder counts as within itself, and an index past
// the array returns 0.
b32 editor_assets_folder_within(const EditorAssetIndex* x, u32 folder, u32 ancestor) {
    for (i32 f = (i32)folder; f >= 0 && (u32)f < x->folders.count; f = editor_assets_folder(x, (u32)f)->parent)
        if ((u32)f == ancestor) return 1;
    return 0;
}

// Byte order, unsigned, a prefix first.
static i32 folder_name_cmp(String a, String b) {
    // A prefix sorts first (art before art2), and uppercase bytes sort before lowercase ones, so
    // Zed comes before art.
    u32 n = a.len < b.len ? a.len : b.len;
    i32 c = memcmp(a.value, b.value, n);
    if (c) return c;
    return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

// Depth-first pre-order from the root, siblings by name. The children of a folder are found by a
// scan of the parent links (folders are few next to entries).
void editor_assets_sort_folders(EditorAssetIndex* x, Allocator* work) {
    u32 n = x->folders.count;
    if (n < 2) return;
    EditorAssetFolder* old = (EditorAssetFolder*)x->folders.data;
    u32* order = (u32*)allocator_alloc(work, (u64)n * sizeof(u32), 4, 0);
    u32* remap = (u32*)allocator_alloc(work, (u64)n * sizeof(u32), 4, 0);
    u32* stack = (u32*)allocator_alloc(work, (u64)n * sizeof(u32), 4, 0);
    u32* kids = (u32*)allocator_alloc(work, (u64)n * sizeof(u32), 4, 0);
    EditorAssetFolder* copy = (EditorAssetFolder*)allocator_alloc(work, (u64)n * sizeof *copy, 8, 0);
    memcpy(copy, old, (u64)n * sizeof *copy);
    u32 done = 0, top = 0;
    stack[top++] = 0;
    while (top) {
        u32 f = stack[--top];
        order[done++] = f;
        // Children by name, pushed in reverse so the first is visited first.
        u32 k = 0;
        for (u32 i = 1; i < n; ++i)
            if (copy[i].parent == (i32)f) kids[k++] = i;
        for (u32 i = 1; i < k; ++i) {  // insertion sort: sibling lists are short
            u32 v = kids[i], j = i;
            while (j > 0 && folder_name_cmp(copy[kids[j - 1]].name, copy[v].name) > 0) {
                kids[j] = kids[j - 1];
                --j;
            }
            kids[j] = v;
        }
        // Pushed last-to-first so the first child by name pops next, giving a pre-order in which
        // every folder's descendants follow it contiguously.
        for (u32 i = k; i > 0; --i) stack[top++] = kids[i - 1];
    }
    // remap takes an old folder index to its new position; the root stays at 0 because it is
    // visited first.
    for (u32 i = 0; i < done; ++i) remap[order[i]] = i;
    for (u32 i = 0; i < done; ++i) {
        // Written back from the copy because old is overwritten in the new order; parent links are
        // renumbered, and the root's -1 is left alone.
        old[i] = copy[order[i]];
        if (old[i].parent >= 0) old[i].parent = (i32)remap[old[i].parent];
    }
    // Entries store folder indexes, so they are renumbered as well; entries must exist before this
    // sort runs.
    for (u32 i = 0; i < x->entries.count; ++i) {
        EditorAssetEntry* e = editor_assets_entry(x, i);
        e->folder = remap[e->folder];
    }
}

// ---------------------------------------------------------------------------------------------
// Entries

static i32 entry_name_cmp(String a, String b) {
    // ASCII A to Z is folded to lowercase, so Apple and apple tie on bytes and are then ordered by
    // length.
    u32 n = a.len < b.len ? a.len : b.len;
    for (u32 i = 0; i < n; ++i) {
        i8 ca = (i8)a.value[i], cb = (i8)b.value[i];
        if (ca >= 'A' && ca <= 'Z') ca = (i8)(ca + 32);
        if (cb >= 'A' && cb <= 'Z') cb = (i8)(cb + 32);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

// Stable bottom-up merge sort by name.
void editor_assets_sort_entries(EditorAssetIndex* x, Allocator* work) {
    u32 n = x->entries.count;
    if (n < 2) return;
    EditorAssetEntry* a = (EditorAssetEntry*)x->entries.data;
    EditorAssetEntry* b = (EditorAssetEntry*)allocator_alloc(work, (u64)n * sizeof *b, 8, 0);
    EditorAssetEntry* src = a;
    EditorAssetEntry* dst = b;
    // Runs of width 1, 2, 4 and so on are merged pairwise, and the two arrays swap roles after
    // each pass.
    for (u32 width = 1; width < n; width *= 2) {
        for (u32 lo = 0; lo < n; lo += 2 * width) {
            u32 mid = lo + width < n ? lo + width : n;
            u32 hi = lo + 2 * width < n ? lo + 2 * width : n;
            // The right-hand item is taken only when strictly smaller, so equal names keep their
            // earlier order.
            u32 i = lo, j = mid, k = lo;
            while (i < mid && j < hi) dst[k++] = entry_name_cmp(src[j].name, src[i].name) < 0 ? src[j++] : src[i++];
            while (i < mid) dst[k++] = src[i++];
            while (j < hi) dst[k++] = src[j++];
        }
        EditorAssetEntry* t = src;
        src = dst;
        dst = t;
    }
    // After an odd number of passes the result sits in the buffer and is copied back; 5 entries
    // take three passes (widths 1, 2, 4) and end there.
    if (src != a) memcpy(a, src, (u64)n * sizeof *a);
}

static const char* index_copy(EditorAssetIndex* x, const char* s, u32 len) {
    char* c = (char*)allocator_alloc(&x->arena_allocator, (u64)len + 1, 1, 0);
    if (len) memcpy(c, s, len);
    c[len] = 0;
    return c;
}

// Copies the path and source into the arena, then takes the folder and display name from the path
// with a leading cooked/ removed. For cooked/ui/icons/play.tex the folder is ui/icons and the name
// is play, while e.path keeps the full path.
static void index_add(EditorAssetIndex* x, String path, u32 typehash, String source, i32 kind) {
    const char* p = index_copy(x, path.value, path.len);
    String rest = {p, path.len};
    if (rest.len >= 7 && memcmp(rest.value, "cooked/", 7) == 0) {
        rest.value += 7;
        rest.len -= 7;
    }
    u32 slash = rest.len;
    while (slash > 0 && rest.value[slash - 1] != '/') --slash;
    String folder = slash ? String{rest.value, slash - 1} : String{"", 0};
    String file = {rest.value + slash, rest.len - slash};
    u32 dot = file.len;
    while (dot > 0 && file.value[dot - 1] != '.') --dot;
    // Only the last extension is dropped, so a.b.tex is named a.b; a file with no dot keeps its
    // whole name, and one starting with a dot gets an empty name.
    String name = dot ? String{file.value, dot - 1} : file;
    EditorAssetEntry e = {};
    e.path = p;
    e.path_len = path.len;
    e.source = index_copy(x, source.value, source.len);
    e.source_len = source.len;
    e.name = name;
    e.folder = editor_assets_folder_get(x, folder);
    e.typehash = typehash;
    e.kind = kind;
    dyn_array_append(&x->entries, &e, (u32)sizeof e);
}

// What a build of these candidates takes from the arena at most: the path and source copies, the
// entry array and the sort's merge buffer of as many, and the folder array grown by doubling (one
// folder per path component at most) with the folder sort's work arrays.
static u64 index_bytes_needed(u64 candidates, u64 string_bytes, u64 components) {
    // folders is the capacity the doubling ends at: 300 path components give 512.
    u64 folders = 256;
    while (folders < components + 1) folders *= 2;
    // Each candidate is counted twice, for the entry array and the merge buffer, plus one spare.
    // Each folder slot counts three times, for growth and the sort's copy, plus four u32 work
    // arrays.
    return string_bytes + (candidates + 1) * 2 * sizeof(EditorAssetEntry) +
           folders * (3 * sizeof(EditorAssetFolder) + 4 * sizeof(u32)) + 4096;
}

// Rebuilds the whole index when the catalog pointer, the kinds version or the catalog revision
// changed since the last build; otherwise it is a cheap per-frame check. It returns 0 only for
// missing inputs or an unready catalog; a refused catalog returns 1 and leaves the old index as it
// was.
b32 editor_assets_refresh(EditorAssetIndex* x, AssetSystem* assets, const EditorAssetKinds* kinds) {
    if (!x || !assets || !kinds || !asset_catalog_ready(assets)) return 0;
    const AssetCatalogBlob* catalog = asset_catalog_get(assets);
    if (!catalog) return 0;
    if (x->keyed && x->built_catalog == catalog && x->built_kinds_version == kinds->version &&
        x->built_revision == assets->catalog_revision)
        return 1;

    // The keys are taken first, so that a catalog refused below is reported once, not every frame.
    x->keyed = 1;
    x->built_catalog = catalog;
    x->built_kinds_version = kinds->version;
    x->built_revision = assets->catalog_revision;

    // The checked array read stops the process on a mismatch; a catalog comes from outside, so
    // its array is checked here first and a bad one is not indexed.
    const BlobArray* arr = &catalog->entries;
    if (arr->size && (arr->typehash != fnv1a32_cstr("AssetCatalogEntryBlob") || arr->type_size != sizeof(AssetCatalogEntryBlob) ||
                      arr->size % sizeof(AssetCatalogEntryBlob) != 0)) {
        LOG_ERROR("ecs_editor", "editor_assets_refresh: the catalog's entry array is not a list of catalog entries; not indexed");
        return 1;
    }
    u32 n = 0;
    const AssetCatalogEntryBlob* cat = BLOB_ARRAY_GET(AssetCatalogEntryBlob, arr, &n);
    const AssetCatalogExtra* extra = (const AssetCatalogExtra*)assets->catalog_extra.items;
    const u32 extra_count = assets->catalog_extra.count;

    // Refuse, before touching the index, a catalog whose copies would overrun the arena.
    // Folders: every folder is a prefix of some entry's folder, and an entry in the same folder as
    // the one before it brings none, so the components of the other entries' folders bound them.
    u64 string_bytes = 0, components = 0;
    // No folder can have length ~0u, so the first path always counts its components.
    String previous = {nullptr, ~0u};
    for (u32 i = 0; i < n + extra_count; ++i) {
        String p = i < n ? blob_string_get(&cat[i].path) : str_from_cstr(extra[i - n].path);
        u32 source = i < n ? blob_string_get(&cat[i].source_path).len
                           : (u32)strlen(extra[i - n].source_path ? extra[i - n].source_path : "");
        string_bytes += (u64)p.len + source + 2;
        u32 slash = p.len;
        while (slash > 0 && p.value[slash - 1] != '/') --slash;
        String folder = {p.value, slash};
        // Only a change of folder from the previous candidate adds components. A run of files in
        // a/b/c/ counts its 3 slashes once, one for each of a, a/b and a/b/c; a folder revisited
        // later counts again, which only raises the bound.
        if (folder.len == previous.len && memcmp(folder.value, previous.value, folder.len) == 0) continue;
        previous = folder;
        for (u32 c = 0; c < folder.len; ++c) components += folder.value[c] == '/';
    }
    u64 need = index_bytes_needed((u64)n + extra_count, string_bytes, components);
    if (need > (u64)EDITOR_ASSET_INDEX_RESERVE) {
        LOG_ERROR("ecs_editor", "editor_assets_refresh: the catalog's % entries need % bytes, over the index's %; not indexed",
                  fa_u32(n + extra_count), fa_u64(need), fa_u64((u64)EDITOR_ASSET_INDEX_RESERVE));
        return 1;
    }

    if (!x->arena) {
        x->arena = arena_create_tagged(EDITOR_ASSET_INDEX_RESERVE, EDITOR_ASSET_INDEX_COMMIT, "editor: asset index", __LINE__);
        if (!x->arena) {
            LOG_ERROR("ecs_editor", "editor_assets_refresh: no arena for the asset index");
            return 1;
        }
        allocator_from_arena(&x->arena_allocator, x->arena);
    }
    // The reset frees every string, entry and folder of the previous build at once, so views taken
    // from the old index are invalid from here on.
    arena_reset(x->arena);
    x->build_count += 1;

    dyn_array_init(&x->folders, &x->arena_allocator, 256, (u32)sizeof(EditorAssetFolder), 0);
    dyn_array_init(&x->entries, &x->arena_allocator, n + extra_count + 1, (u32)sizeof(EditorAssetEntry), 0);
    // Pushed first so the root holds index 0, which editor_assets_folder_get returns for an empty
    // path.
    EditorAssetFolder* root = index_folder_push(x);
    root->name = String{"Assets", 6};
    root->parent = -1;
    root->expanded = 1;

    for (u32 i = 0; i < n; ++i) {
        u32 typehash = (u32)cat[i].type_id;
        i32 kind = editor_asset_kind_find(kinds, typehash);
        const EditorAssetKind* k = editor_asset_kind_at(kinds, kind);
        if (k && k->hidden) continue;
        index_add(x, blob_string_get(&cat[i].path), typehash, blob_string_get(&cat[i].source_path), kind);
    }
    for (u32 i = 0; i < extra_count; ++i) {
        // Registered assets already in the catalog are skipped so they are not listed twice.
        if (asset_catalog_contains(assets, extra[i].path)) continue;
        u32 typehash = (u32)extra[i].type_id;
        i32 kind = editor_asset_kind_find(kinds, typehash);
        const EditorAssetKind* k = editor_asset_kind_at(kinds, kind);
        if (k && k->hidden) continue;
        index_add(x, str_from_cstr(extra[i].path), typehash, str_from_cstr(extra[i].source_path), kind);
    }

    // The sorts' work memory comes from the index's arena (counted above): a large catalog's merge
    // buffer would not fit a thread's scratch arena.
    editor_assets_sort_folders(x, &x->arena_allocator);
    editor_assets_sort_entries(x, &x->arena_allocator);

    // Each entry adds one to its folder and every ancestor, so the root's count is the number of
    // entries.
    for (u32 i = 0; i < x->entries.count; ++i)
        for (i32 f = (i32)editor_assets_entry(x, i)->folder; f >= 0; f = editor_assets_folder(x, (u32)f)->parent)
            editor_assets_folder(x, (u32)f)->asset_count += 1;
    for (u32 i = 0; i < x->folders.count; ++i) {
        EditorAssetFolder* f = editor_assets_folder(x, i);
        // After every rebuild only the root and its direct children start expanded, whatever the
        // tree showed before.
        f->expanded = f->depth <= 1;
    }
    return 1;
}
