#include "engine/scene/scene_entity_text.h"

#include <string.h>

#include "engine/scene/scene_saveable.h"
#include "lib/kxtext.h"
#include "lib/log.h"
#include "lib/string_builder.h"

static void header_of(BlobAssetHeader* h) {
    h->magic = BLOB_ASSET_MAGIC;
    h->version = BLOB_ASSET_VERSION;
    h->asset_type_hash = fnv1a32_cstr("EntityBlobAsset");
    h->dependencies.type_size = 8;
    h->dependencies.typehash = fnv1a32_cstr("StringBlob");
}

static b32 taken(Scene* s, EcsWorld* w, u64 id, const u64* excluded, u32 excluded_count, EcsComponentInfo** out_info,
                 const TypeDesc** out_type) {
    EcsComponentInfo* info = ecs_component_info(w, id);
    const TypeDesc* type = info ? ecs_component_type(w, id) : nullptr;
    if (!info || !type) return 0;
    for (u32 i = 0; i < excluded_count; ++i)
        if (excluded[i] == info->name_hash) return 0;
    if (!scene_component_saveable(s, info, type)) return 0;
    *out_info = info;
    *out_type = type;
    return 1;
}

void scene_write_entity_blob(Scene* s, BlobBuilder* b, EntityBlobAsset* out, EcsWorld* w, EcsEntity e, u64 stable_id,
                             BlobWriteContext* wctx, AssetSystem* assets, const u64* excluded, u32 excluded_count) {
    header_of(&out->header);
    out->stable_id = stable_id;
    EcsEntityRecord* rec = ecs_entity_record(w, e);
    EcsTable* t = rec ? rec->table : nullptr;
    u32 count = 0;
    EcsComponentInfo* info;
    const TypeDesc* type;
    for (i32 i = 0; t && i < t->id_count; ++i) count += taken(s, w, t->ids[i], excluded, excluded_count, &info, &type);
    SceneComponentBlob* comps = (SceneComponentBlob*)blob_builder_alloc(b, count ? count * 32 : 1, 8, nullptr);
    blob_builder_set_ptr(b, &out->components.offset, comps);
    out->components.type_size = 32;
    out->components.typehash = fnv1a32_cstr("SceneComponentBlob");
    u32 written = 0;
    for (i32 i = 0; t && i < t->id_count; ++i) {
        u64 id = t->ids[i];
        if (!taken(s, w, id, excluded, excluded_count, &info, &type)) continue;
        b32 plain_handles = 1;
        for (u32 f = 0; f < type->field_count; ++f) plain_handles &= type->fields[f].kind == FIELD_KIND_HANDLE;
        if (type->field_count && !plain_handles)
            for (u32 f = 0; f < type->field_count; ++f) scene_serialize_check(&type->fields[f], type->name);
        i32 column = ecs_table_column_index(t, id);
        const void* value = info->size ? ecs_get(w, e, id) : nullptr;
        if (info->size && (column < 0 || !value)) continue;
        SceneComponentBlob* c = &comps[written++];
        c->stable_type_hash = info->name_hash;
        c->data_size = info->size;
        static const u8 kNone[1] = {0};
        blob_write_component_value(b, &c->data, type, value ? value : kNone, info->size, w, wctx, assets);
    }
    out->components.size = written * 32;
}

EntityChunkText* entity_text_build(Scene* s, BlobBuilder* b, EcsWorld* w, const EcsEntity* entities, const u64* stable_ids,
                                   u32 count, BlobWriteContext* wctx, AssetSystem* assets) {
    EntityChunkText* root = (EntityChunkText*)blob_builder_alloc(b, sizeof(EntityChunkText), 8, nullptr);
    EntityBlobAsset* list = (EntityBlobAsset*)blob_builder_alloc(b, count * 128, 8, nullptr);
    blob_builder_set_ptr(b, &root->entities.offset, list);
    root->entities.size = count * 128;
    root->entities.type_size = 128;
    root->entities.typehash = fnv1a32_cstr("EntityBlobAsset");
    u32 cut_before = wctx->cut_refs;
    for (u32 j = 0; j < count; ++j)
        scene_write_entity_blob(s, b, &list[j], w, entities[j], stable_ids[j], wctx, assets, nullptr, 0);
    if (wctx->cut_refs != cut_before)
        LOG_WARN("scene", "entity_text_build: % entity references were written as 0: their entities have no EcsStableId",
                 fa_u32(wctx->cut_refs - cut_before));
    root->header.asset_size = b->size;
    return root;
}

// The registered component of a stored hash, its type and the check that the stored size fits.
static const char* component_named(EcsWorld* w, u64 hash, u32 bytes, const TypeDesc** out_type) {
    EcsComponentId id = ecs_component_find_by_hash(w, (u32)hash);
    EcsComponentInfo* info = id ? ecs_component_info(w, id) : nullptr;
    const TypeDesc* type = info ? ecs_component_type(w, id) : nullptr;
    if (!type || bytes != info->size) return nullptr;
    *out_type = type;
    return info->name;
}

static b32 write_entity(StringBuilder* sb, const EntityBlobAsset* e, EcsWorld* w) {
    b32 ok = SB_APPENDF(sb, "entity %\n", fa_u64(e->stable_id)) >= 0;
    u32 n = 0;
    const SceneComponentBlob* comps = BLOB_ARRAY_GET(SceneComponentBlob, &e->components, &n);
    for (u32 i = 0; i < n; ++i) {
        u32 bytes = 0;
        const u8* data = BLOB_ARRAY_GET(u8, &comps[i].data, &bytes);
        const TypeDesc* type = nullptr;
        const char* name = comps[i].stable_type_hash ? component_named(w, comps[i].stable_type_hash, bytes, &type) : nullptr;
        if (!name) continue;
        ok &= SB_APPENDF(sb, "\ncomponent %\n", fa_cstr(name)) >= 0;
        ok &= kxtext_write_fields(sb, type, data, 1);
    }
    const PrefabOverrideBlob* o = BLOB_ARRAY_GET(PrefabOverrideBlob, &e->overrides, &n);
    for (u32 i = 0; i < n; ++i) {
        u32 bytes = 0, spans = 0;
        const u8* row = BLOB_ARRAY_GET(u8, &o[i].row, &bytes);
        const TypeDesc* type = nullptr;
        const char* name = component_named(w, o[i].component_hash, bytes, &type);
        if (!name) continue;
        const PrefabFieldSpan* s = BLOB_ARRAY_GET(PrefabFieldSpan, &o[i].spans, &spans);
        ok &= SB_APPENDF(sb, "\noverride % %\n", fa_u64(o[i].target_sid), fa_cstr(name)) >= 0;
        static_assert(sizeof(PrefabFieldSpan) == sizeof(KxtextRange), "spans are ranges");
        ok &= kxtext_write_ranges(sb, type, row, 1, (const KxtextRange*)s, spans);
    }
    const u64* removed = BLOB_ARRAY_GET(u64, &e->removed, &n);
    for (u32 i = 0; i < n; ++i) ok &= SB_APPENDF(sb, "\nremove %\n", fa_u64(removed[i])) >= 0;
    const PrefabRemovedComponent* rc = BLOB_ARRAY_GET(PrefabRemovedComponent, &e->removed_components, &n);
    for (u32 i = 0; i < n; ++i) {
        EcsComponentId id = ecs_component_find_by_hash(w, (u32)rc[i].component_hash);
        EcsComponentInfo* info = id ? ecs_component_info(w, id) : nullptr;
        if (info) ok &= SB_APPENDF(sb, "\nremove_component % %\n", fa_u64(rc[i].target_sid), fa_cstr(info->name)) >= 0;
    }
    return ok;
}

b32 entity_text_write(StringBuilder* sb, const EntityChunkText* root, EcsWorld* w, u32 version, const char* type_name) {
    b32 ok = SB_APPENDF(sb, "type %\nversion %\n---\n", fa_cstr(type_name), fa_u32(version)) >= 0;
    u32 n = 0;
    const EntityBlobAsset* entities = BLOB_ARRAY_GET(EntityBlobAsset, &root->entities, &n);
    for (u32 i = 0; i < n; ++i) {
        if (i) ok &= sb_append_char(sb, '\n') >= 0;
        ok &= write_entity(sb, &entities[i], w);
    }
    return ok;
}
