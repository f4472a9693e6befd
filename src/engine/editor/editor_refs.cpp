/*
 * Builds the lists and labels of the asset and entity reference pickers. Asset matches come from
 * the loaded catalogue blob, whose entry paths are bounds-checked before use. When there is no
 * catalogue, or its entries array fails validation, they come from the asset system's ready
 * entries instead. Each candidate's display name is tested against the search, which is split into
 * words once per list. Entity matches walk the world's dense array and test each EntityName, both
 * lists grow in the caller's allocator through editor_refs_grow, and editor_virtual_list_window
 * picks which rows of such a list to declare.
 */
#include "engine/editor/editor_refs.h"

#include <string.h>

#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/asset_validate.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/editor/editor.h"
#include "lib/log.h"
#include "lib/string_builder.h"

enum { EDITOR_ENTITY_NAME_MAX = 63 };

String editor_asset_display_name(String path) {
    if (!path.value || path.len == 0) return String{path.value, 0};
    // The file name starts after the last separator; its extension is from its last ".". The
    // searches run over whole runs (the picker cuts every catalogue entry's name each frame).
    const char* p = path.value;
    // Example: "textures/ui\button.png" gives start 9 after the "/", then 12 after the "\", and
    // the "." at 18 ends the name, so the view is "button". The "\" is searched only after the
    // last "/", and a name such as ".cfg" gives an empty view.
    const char* slash = (const char*)memrchr(p, '/', path.len);
    u32 start = slash ? (u32)(slash - p) + 1 : 0;
    const char* back = (const char*)memrchr(p + start, '\\', path.len - start);
    if (back) start = (u32)(back - p) + 1;
    const char* dot = (const char*)memrchr(p + start, '.', path.len - start);
    const u32 end = dot ? (u32)(dot - p) : path.len;
    return String{p + start, end - start};
}

// Room for one more item: 64 at first, then doubling (8 when a grown list was empty).
static b32 editor_refs_grow(void** items, u32 count, u32* capacity, u32 item_size, Allocator* a) {
    // While there is spare room nothing happens; otherwise a block of the new size is taken from
    // the allocator and the first count items are copied into it, and that block becomes the
    // list's storage.
    if (count < *capacity) return 1;
    u32 cap = *capacity == 0 ? 64 : *capacity * 2;
    void* p = allocator_alloc(a, (u64)cap * item_size, 16, 0);
    // On failure the list and its capacity stay as they were, so the caller keeps what it had
    // collected.
    if (!p) {
        LOG_ERROR("editor", "editor refs: out of memory for a picker list of % entries", fa_u32(cap));
        return 0;
    }
    if (count) memcpy(p, *items, (u64)count * item_size);
    *items = p;
    *capacity = cap;
    return 1;
}

static b32 editor_refs_push_path(EditorAssetMatches* out, const char* path, Allocator* a) {
    if (!editor_refs_grow((void**)&out->paths, out->count, &out->capacity, sizeof(const char*), a)) return 0;
    // Only the pointer is stored; the text stays where it lies, in the catalogue blob or the asset
    // entry.
    out->paths[out->count++] = path;
    return 1;
}


// The catalogue last reported as damaged: one ERROR per catalogue, not one per frame of an open list.
static const void* editor_refs_reported_catalog;

// damaged = 0: the entries array itself is damaged.
static void editor_refs_report(const AssetCatalogBlob* cat, u32 damaged) {
    // Keyed by the catalogue's address, so later calls for the same blob log nothing, whatever
    // their damage count.
    if (editor_refs_reported_catalog == cat) return;
    editor_refs_reported_catalog = cat;
    if (damaged == 0) {
        LOG_ERROR("editor", "editor refs: the catalogue's entries array is damaged; listing the ready assets instead");
    } else {
        LOG_ERROR("editor", "editor refs: skipped % catalogue entries with a damaged path", fa_u32(damaged));
    }
}

// The search's words, cut once per list rather than once per entry.
enum { EDITOR_REFS_WORDS = 16 };
struct EditorRefsWords {
    String words[EDITOR_REFS_WORDS];
    u32 count;
    String whole;  // more words than fit: matched through editor_search_matches
    b32 overflow;
};

static b32 editor_refs_is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Splits on ASCII space and the control bytes 9 to 13. An empty or all-space search leaves count
// 0, which editor_refs_words_match treats as matching every name. The words are views into search.
static void editor_refs_words(EditorRefsWords* w, String search) {
    *w = EditorRefsWords{};
    w->whole = search;
    u32 i = 0;
    while (i < search.len) {
        while (i < search.len && editor_refs_is_space(search.value[i])) ++i;
        u32 start = i;
        while (i < search.len && !editor_refs_is_space(search.value[i])) ++i;
        // Only trailing spaces were left, so the split stops instead of storing an empty word;
        // this keeps every stored word at least one byte long, as editor_refs_contains needs.
        if (i == start) break;
        if (w->count == EDITOR_REFS_WORDS) {
            // A seventeenth word switches the whole match to editor_search_matches over the full
            // search text.
            w->overflow = 1;
            return;
        }
        w->words[w->count++] = String{search.value + start, i - start};
    }
}

static char editor_refs_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

// str_contains_nocase with a test of the first byte (either case, two compares and no case
// folding) before the rest: most positions of a name fail there, and the list runs over every
// catalogue entry each frame.
static b32 editor_refs_contains(String text, String word) {
    if (word.len > text.len) return 0;
    // word.len is at least 1 here. lo and up are the two ASCII cases of the word's first byte, and
    // they are equal for a byte that is not a letter.
    const char lo = editor_refs_lower(word.value[0]);
    const char up = lo >= 'a' && lo <= 'z' ? (char)(lo - 32) : lo;
    const char* t = text.value;
    // The last start where the word still fits: a 10-byte text and a 3-byte word give starts 0 to
    // 7. The length check above keeps this from wrapping.
    const u32 last = text.len - word.len;
    for (u32 i = 0; i <= last; ++i) {
        if (t[i] != lo && t[i] != up) continue;
        u32 k = 1;
        while (k < word.len && editor_refs_lower(t[i + k]) == editor_refs_lower(word.value[k])) ++k;
        if (k == word.len) return 1;
    }
    return 0;
}

static b32 editor_refs_words_match(const EditorRefsWords* w, String name) {
    if (w->overflow) return editor_search_matches(w->whole, name) != 0;
    // Every word must appear somewhere in the name, in any order and any ASCII case.
    for (u32 i = 0; i < w->count; ++i) {
        if (!editor_refs_contains(name, w->words[i])) return 0;
    }
    return 1;
}

// The path of a catalogue entry when it lies inside the blob and ends there with its NUL.
static const char* editor_refs_entry_path(const AssetCatalogBlob* cat, const AssetCatalogEntryBlob* e) {
    if (e->path.len == 0) return nullptr;
    // The path is a self-relative reference whose offset counts from the path field's own address,
    // so the field's position inside the blob is added.
    i64 at = (i64)((const u8*)&e->path - (const u8*)cat) + e->path.offset;
    u64 size = cat->header.asset_size;
    // The terminating NUL must lie inside the blob too. With an asset_size of 100 and an at of 90,
    // a len of 9 puts the NUL at byte 99 and passes, while a len of 10 fails.
    if (at < 0 || (u64)at >= size || (u64)e->path.len >= size - (u64)at) return nullptr;
    const char* p = (const char*)cat + at;
    return p[e->path.len] == 0 ? p : nullptr;
}

i32 editor_asset_catalog_collect(const AssetCatalogBlob* cat, u32 type_hash, String search, Allocator* a,
                                 EditorAssetMatches* out) {
    *out = EditorAssetMatches{};
    // Returns -1 before any entry is read, which lets editor_asset_ref_collect fall back to the
    // asset system.
    if (!asset_blob_array_ok(cat, &cat->entries, "AssetCatalogEntryBlob", sizeof(AssetCatalogEntryBlob))) {
        editor_refs_report(cat, 0);
        return -1;
    }
    EditorRefsWords words;
    editor_refs_words(&words, search);
    u32 n = 0;
    const AssetCatalogEntryBlob* e =
        (const AssetCatalogEntryBlob*)blob_ptr_get(&cat->entries, "AssetCatalogEntryBlob", sizeof(AssetCatalogEntryBlob), &n);
    u32 damaged = 0;
    for (u32 i = 0; i < n; ++i) {
        // Entries of other types are neither matched nor counted as damaged.
        if ((u32)e[i].type_id != type_hash) continue;
        const char* path = editor_refs_entry_path(cat, &e[i]);
        if (!path) {
            ++damaged;
            continue;
        }
        // The match uses the display name, not the whole path. Running out of memory stops at once
        // with the list holding what was pushed, and the damage report is then skipped.
        if (editor_refs_words_match(&words, editor_asset_display_name(String{path, e[i].path.len})) &&
            !editor_refs_push_path(out, path, a))
            return 0;
    }
    if (damaged) editor_refs_report(cat, damaged);
    return 1;
}

b32 editor_asset_ref_collect(AssetSystem* assets, u32 type_hash, String search, Allocator* a, EditorAssetMatches* out) {
    *out = EditorAssetMatches{};
    // A null system or allocator gives an empty list and success.
    if (!assets || !a) return 1;
    const AssetCatalogBlob* cat = asset_catalog_get(assets);
    if (cat) {
        i32 r = editor_asset_catalog_collect(cat, type_hash, search, a, out);
        // 1 and 0 pass through as success and out of memory; only -1 falls through to the asset
        // system's entries.
        if (r >= 0) return r == 1;
        out->count = 0;
    }
    EditorRefsWords words;
    editor_refs_words(&words, search);
    for (u32 i = 0; i < assets->entries.count; ++i) {
        const AssetEntry* e = &assets->entries.records[i];
        // Only ready entries with a path and the requested type are offered, in entry-array order.
        if (e->state != ASSET_STATE_READY || (u32)e->typehash != type_hash || !e->path) continue;
        String name = editor_asset_display_name(String{e->path, (u32)strlen(e->path)});
        if (editor_refs_words_match(&words, name) && !editor_refs_push_path(out, e->path, a)) return 0;
    }
    return 1;
}

void editor_virtual_list_window(f32 y, f32 h, u32 n, u32* first, u32* end) {
    *first = 0;
    *end = 0;
    if (n == 0) return;
    // The window starts four rows above the first visible row, clamped to 0..n, and ends ten rows
    // past the visible count. For example, y = -220, h = 440 and n = 100 give first 10 - 4 = 6 and
    // end 6 + 20 + 10 = 36.
    i64 f = y >= 0.0f ? 0 : (i64)(-y / (f32)EDITOR_VLIST_ROW) - 4;
    if (f < 0) f = 0;
    if (f > (i64)n) f = n;
    i64 visible = h > 0.0f ? (i64)(h / (f32)EDITOR_VLIST_ROW) : 0;
    i64 e = f + visible + 10;
    *first = (u32)f;
    *end = e < (i64)n ? (u32)e : n;
}

// The entity's name by its stored length (cut to 63 bytes), or an empty view.
static String editor_refs_entity_name(EcsWorld* w, EcsComponentId name_id, EcsEntity e) {
    // Entity 0 and a null world read no component.
    if (!w || e == 0) return String{};
    const EntityName* n = (const EntityName*)ecs_get(w, e, name_id);
    if (!n) return String{};
    u32 len = n->name.len < (u32)EDITOR_ENTITY_NAME_MAX ? n->name.len : (u32)EDITOR_ENTITY_NAME_MAX;
    return String{n->name.value, len};
}

static EcsComponentId editor_refs_name_component(EcsWorld* w) {
    return w ? ecs_component_register(w, sizeof(EntityName), alignof(EntityName), "EntityName") : 0;
}

String editor_entity_label(EcsWorld* w, EcsEntity e, Allocator* a) {
    StringBuilder sb;
    sb_create(&sb, 96, a);
    if (e == 0) {
        sb_append_cstr(&sb, "(none)");
    } else {
        // When the entity has no EntityName, or its name has length zero, the label falls to the
        // "@id" form.
        String name = editor_refs_entity_name(w, editor_refs_name_component(w), e);
        if (name.len) {
            sb_append(&sb, name.value, name.len);
            sb_append_cstr(&sb, " (#");
            sb_append_uint(&sb, e);
            sb_append_char(&sb, ')');
        } else {
            sb_append_char(&sb, '@');
            sb_append_uint(&sb, e);
        }
    }
    // The text lives in the builder's buffer from a; when the builder has no buffer, the label
    // points at an empty literal.
    return String{sb.buf ? sb.buf : "", (u32)sb.len};
}

b32 editor_entity_ref_collect(EcsWorld* w, String search, Allocator* a, EditorEntityMatches* out) {
    *out = EditorEntityMatches{};
    if (!w || !a) return 1;
    // Entity 0 is offered first, as the "(none)" choice, only while the search is empty.
    if (search.len == 0) {
        if (!editor_refs_grow((void**)&out->items, out->count, &out->capacity, sizeof(EcsEntity), a)) return 0;
        out->items[out->count++] = 0;
    }
    // The name component id is looked up once per list rather than once per entity.
    EcsComponentId name_id = editor_refs_name_component(w);
    // Dense slot 0 is skipped, and slots 1 up to alive_end are visited in the world's dense order.
    for (i32 i = 1; i < w->alive_end; ++i) {
        EcsEntity e = w->dense[i];
        String name = editor_refs_entity_name(w, name_id, e);
        // Unnamed entities are never listed. Unlike the asset list, the whole search goes through
        // editor_search_matches here.
        if (name.len == 0 || !editor_search_matches(search, name)) continue;
        if (!editor_refs_grow((void**)&out->items, out->count, &out->capacity, sizeof(EcsEntity), a)) return 0;
        out->items[out->count++] = e;
    }
    return 1;
}
