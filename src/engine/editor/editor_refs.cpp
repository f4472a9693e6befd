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
    u32 start = 0;
    for (u32 i = 0; i < path.len; ++i) {
        if (path.value[i] == '/' || path.value[i] == '\\') start = i + 1;
    }
    u32 end = path.len;
    for (u32 i = path.len; i > start; --i) {
        if (path.value[i - 1] == '.') {
            end = i - 1;
            break;
        }
    }
    return String{path.value ? path.value + start : nullptr, end - start};
}

// Room for one more item: 64 at first, then doubling (8 when a grown list was empty).
static b32 editor_refs_grow(void** items, u32 count, u32* capacity, u32 item_size, Allocator* a) {
    if (count < *capacity) return 1;
    u32 cap = *capacity == 0 ? 64 : *capacity * 2;
    void* p = allocator_alloc(a, (u64)cap * item_size, 16, 0);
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
    out->paths[out->count++] = path;
    return 1;
}

static b32 editor_refs_matches(const char* path, String search) {
    return editor_search_matches(search, editor_asset_display_name(String{path, (u32)strlen(path)})) != 0;
}

// The catalogue last reported as damaged: one ERROR per catalogue, not one per frame of an open list.
static const void* editor_refs_reported_catalog;

// damaged = 0: the entries array itself is damaged.
static void editor_refs_report(const AssetCatalogBlob* cat, u32 damaged) {
    if (editor_refs_reported_catalog == cat) return;
    editor_refs_reported_catalog = cat;
    if (damaged == 0) {
        LOG_ERROR("editor", "editor refs: the catalogue's entries array is damaged; listing the ready assets instead");
    } else {
        LOG_ERROR("editor", "editor refs: skipped % catalogue entries with a damaged path", fa_u32(damaged));
    }
}

i32 editor_asset_catalog_collect(const AssetCatalogBlob* cat, u32 type_hash, String search, Allocator* a,
                                   EditorAssetMatches* out) {
    *out = EditorAssetMatches{};
    if (!asset_blob_array_ok(cat, &cat->entries, "AssetCatalogEntryBlob", sizeof(AssetCatalogEntryBlob))) {
        editor_refs_report(cat, 0);
        return -1;
    }
    u32 n = 0;
    const AssetCatalogEntryBlob* e =
        (const AssetCatalogEntryBlob*)blob_ptr_get(&cat->entries, "AssetCatalogEntryBlob", sizeof(AssetCatalogEntryBlob), &n);
    u32 damaged = 0;
    for (u32 i = 0; i < n; ++i) {
        if ((u32)e[i].type_id != type_hash) continue;
        if (e[i].path.len == 0 || !asset_blob_string_ok(cat, &e[i].path)) {
            ++damaged;
            continue;
        }
        const char* path = (const char*)&e[i].path + e[i].path.offset;
        if (editor_refs_matches(path, search) && !editor_refs_push_path(out, path, a)) return 0;
    }
    if (damaged) editor_refs_report(cat, damaged);
    return 1;
}

b32 editor_asset_ref_collect(AssetSystem* assets, u32 type_hash, String search, Allocator* a, EditorAssetMatches* out) {
    *out = EditorAssetMatches{};
    if (!assets || !a) return 1;
    const AssetCatalogBlob* cat = asset_catalog_get(assets);
    if (cat) {
        i32 r = editor_asset_catalog_collect(cat, type_hash, search, a, out);
        if (r >= 0) return r == 1;
        out->count = 0;
    }
    for (u32 i = 0; i < assets->entries.count; ++i) {
        const AssetEntry* e = &assets->entries.records[i];
        if (e->state != ASSET_STATE_READY || (u32)e->typehash != type_hash || !e->path) continue;
        if (editor_refs_matches(e->path, search) && !editor_refs_push_path(out, e->path, a)) return 0;
    }
    return 1;
}

void editor_virtual_list_window(f32 y, f32 h, u32 n, u32* first, u32* end) {
    *first = 0;
    *end = 0;
    if (n == 0) return;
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
    return String{sb.buf ? sb.buf : "", (u32)sb.len};
}

b32 editor_entity_ref_collect(EcsWorld* w, String search, Allocator* a, EditorEntityMatches* out) {
    *out = EditorEntityMatches{};
    if (!w || !a) return 1;
    if (search.len == 0) {
        if (!editor_refs_grow((void**)&out->items, out->count, &out->capacity, sizeof(EcsEntity), a)) return 0;
        out->items[out->count++] = 0;
    }
    EcsComponentId name_id = editor_refs_name_component(w);
    for (i32 i = 1; i < w->alive_end; ++i) {
        EcsEntity e = w->dense[i];
        String name = editor_refs_entity_name(w, name_id, e);
        if (name.len == 0 || !editor_search_matches(search, name)) continue;
        if (!editor_refs_grow((void**)&out->items, out->count, &out->capacity, sizeof(EcsEntity), a)) return 0;
        out->items[out->count++] = e;
    }
    return 1;
}
