/*
 * Turns live entities into EntityBlobAsset records inside a BlobBuilder, then renders a built
 * EntityChunkText as text. entity_text_build reserves one 128-byte record per entity and fills
 * each one in one of two ways. With a parts map, an instance root goes through
 * scene_write_instance_blob and scene_write_override_blob, which diff the root and its parts
 * against the prefab template. Every other entity goes through scene_write_entity_blob. Both
 * writers count the components that qualify, size the component array by that count, then write it
 * in a second pass; the two passes must agree. entity_text_write walks the finished blob and maps
 * stored hashes back to registered names through component_named.
 */
#include "engine/scene/scene_entity_text.h"

#include <string.h>

#include "engine/scene/prefab_diff.h"
#include "engine/scene/scene_saveable.h"
#include "engine/scene/scene_spawn.h"
#include "lib/thread_context.h"
#include "lib/kxtext.h"
#include "lib/log.h"
#include "lib/string_builder.h"

// Sets the magic, version and asset type hash, and declares the dependency list as 8-byte
// StringBlob entries. That list's offset and size are not touched here.
static void header_of(BlobAssetHeader* h) {
    h->magic = BLOB_ASSET_MAGIC;
    h->version = BLOB_ASSET_VERSION;
    h->asset_type_hash = fnv1a32_cstr("EntityBlobAsset");
    h->dependencies.type_size = 8;
    h->dependencies.typehash = fnv1a32_cstr("StringBlob");
}

// Decides whether component `id` of `e` is written whole. It needs a component info and a
// reflected type, a hash outside `excluded`, a saveable component and, for sized components, a
// saveable current value. It is called twice per id with the same arguments (count pass and write
// pass), so both calls must give the same answer.
static b32 taken(Scene* s, EcsWorld* w, EcsEntity e, u64 id, const u64* excluded, u32 excluded_count,
                 EcsComponentInfo** out_info, const TypeDesc** out_type) {
    EcsComponentInfo* info = ecs_component_info(w, id);
    const TypeDesc* type = info ? ecs_component_type(w, id) : nullptr;
    if (!info || !type) return 0;
    for (u32 i = 0; i < excluded_count; ++i)
        if (excluded[i] == info->name_hash) return 0;
    if (!scene_component_saveable(s, info, type)) return 0;
    // Zero-size tags have no value, so only sized components get the value check.
    if (info->size && !scene_value_saveable(type, ecs_get(w, e, id))) return 0;
    *out_info = info;
    *out_type = type;
    return 1;
}

// Writes one component as a SceneComponentBlob; 0 when its column or value is missing.
static u32 write_component(BlobBuilder* b, SceneComponentBlob* c, EcsTable* t, EcsWorld* w, EcsEntity e, u64 id,
                           EcsComponentInfo* info, const TypeDesc* type, BlobWriteContext* wctx, AssetSystem* assets) {
    // A sized component with no column or no current value returns 0. Its slot is then taken by
    // the next component, so `written` can fall below the counted total.
    i32 column = ecs_table_column_index(t, id);
    const void* value = info->size ? ecs_get(w, e, id) : nullptr;
    if (info->size && (column < 0 || !value)) return 0;
    c->stable_type_hash = info->name_hash;
    c->data_size = info->size;
    static const u8 kNone[1] = {0};
    // For a tag, info->size is 0; kNone only gives the writer a non-null source pointer.
    blob_write_component_value(b, &c->data, type, value ? value : kNone, info->size, w, wctx, assets);
    return 1;
}

// Whether an instance root writes the component among its own: structural ones always, others
// when there is no template or the template root lacks them.
static b32 root_own(Scene* s, EcsWorld* w, EcsEntity e, u64 id, EcsWorld* tw, const PrefabTemplate* tmpl,
                    EcsComponentInfo** out_info, const TypeDesc** out_type) {
    EcsComponentInfo* info = ecs_component_info(w, id);
    const TypeDesc* type = info ? ecs_component_type(w, id) : nullptr;
    if (!info || !type || !scene_component_saveable(s, info, type)) return 0;
    if (info->size && !scene_value_saveable(type, ecs_get(w, e, id))) return 0;
    u64 h = info->name_hash;
    // Identity and bookkeeping components, and those on the scene's derived list, are never part
    // of a root's own set.
    if (h == fnv1a32_cstr("EcsStableId") || h == fnv1a32_cstr("SceneIdx") || h == fnv1a32_cstr("EcsPrefabPart")) return 0;
    if (scene_list_has(&s->derived, h)) return 0;
    *out_info = info;
    *out_type = type;
    // Without a template every remaining component is the root's own. With one, a hash the
    // template world never registered gives tid 0 and also counts as own.
    if (prefab_is_structural_component(h) || !tmpl) return 1;
    EcsComponentId tid = ecs_component_find_by_hash(tw, (u32)h);
    return !tid || !ecs_has(tw, tmpl->root, tid);
}

// Two passes over the entity's table: the first counts qualifying components to size the array at
// 32 bytes each, the second writes them. Example: 3 counted, one sized component lacking a value →
// 96 bytes allocated, components.size 64.
void scene_write_entity_blob(Scene* s, BlobBuilder* b, EntityBlobAsset* out, EcsWorld* w, EcsEntity e, u64 stable_id,
                             BlobWriteContext* wctx, AssetSystem* assets, const u64* excluded, u32 excluded_count) {
    header_of(&out->header);
    out->stable_id = stable_id;
    EcsEntityRecord* rec = ecs_entity_record(w, e);
    EcsTable* t = rec ? rec->table : nullptr;
    u32 count = 0;
    EcsComponentInfo* info;
    const TypeDesc* type;
    for (i32 i = 0; t && i < t->id_count; ++i) count += taken(s, w, e, t->ids[i], excluded, excluded_count, &info, &type);
    // One byte is reserved when nothing qualifies, so the array offset still points into the blob.
    SceneComponentBlob* comps = (SceneComponentBlob*)blob_builder_alloc(b, count ? count * 32 : 1, 8, nullptr);
    blob_builder_set_ptr(b, &out->components.offset, comps);
    out->components.type_size = 32;
    out->components.typehash = fnv1a32_cstr("SceneComponentBlob");
    u32 written = 0;
    for (i32 i = 0; t && i < t->id_count; ++i) {
        u64 id = t->ids[i];
        if (!taken(s, w, e, id, excluded, excluded_count, &info, &type)) continue;
        b32 plain_handles = 1;
        // Types whose fields are all handles, and types with no fields, skip the per-field
        // serialize check.
        for (u32 f = 0; f < type->field_count; ++f) plain_handles &= type->fields[f].kind == FIELD_KIND_HANDLE;
        if (type->field_count && !plain_handles)
            for (u32 f = 0; f < type->field_count; ++f) scene_serialize_check(&type->fields[f], type->name);
        written += write_component(b, &comps[written], t, w, e, id, info, type, wctx, assets);
    }
    out->components.size = written * 32;
}

// Scratch for a writer that allocates from the builder meanwhile: an arena other than the
// builder's, so that closing the writer's scope releases none of the builder's blocks. Without a
// thread context both share the fallback arena; then the scope is left to the builder's own.
static Arena* scratch_beside(const BlobBuilder* b) {
    Allocator a;
    allocator_from_arena(&a, b->scratch.arena);
    return tctx_scratch(&a);
}

static void scope_end(const BlobBuilder* b, TempScope* scope) {
    // Ending a scope on the builder's own arena would release blob bytes written after temp_begin.
    if (scope->arena != b->scratch.arena) temp_end(scope);
}

// An override record: the root's own components, overrides, removed parts and removed components.
void scene_write_override_blob(Scene* s, BlobBuilder* b, EntityBlobAsset* out, EcsEntity root, u64 stable_id,
                               const PrefabTemplate* tmpl, const PrefabPartPair* pairs, u32 pair_count,
                               BlobWriteContext* wctx) {
    EcsWorld* w = s->world;
    EcsWorld* tw = tmpl && s->template_scene ? s->template_scene->world : nullptr;
    // Clearing tmpl when the template world is missing keeps every later check consistent: parts
    // are diffed against nothing and written whole.
    if (!tw) tmpl = nullptr;
    Arena* scratch = scratch_beside(b);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);

    // The pairs without repeated part entities (the first kept), and the map from part to pair.
    PrefabPartPair* unique = (PrefabPartPair*)allocator_alloc(&temp, sizeof(PrefabPartPair) * (pair_count ? pair_count : 1), 8, 1);
    if (pair_count) memcpy(unique, pairs, sizeof(PrefabPartPair) * pair_count);
    u32 n = pair_count;
    HashIndex map;
    // Rewrites `n` in place to the number of unique pairs left at the front of `unique`.
    id_pair_map_build(&map, unique, &n, &temp);

    PrefabDiffState d;
    prefab_diff_state_init(&d, s, tw, &temp);
    u64 root_sid = tmpl ? tmpl->root_sid : 0;
    // Resolver 0 reads the live world through the part map. Resolver 1, set only with a template,
    // reads the template world and is given its EcsPrefabPart component id.
    d.resolvers[0] = {w, root, 0, root_sid, &map, unique};
    if (tmpl)
        d.resolvers[1] = {tw, tmpl->root, ecs_component_find_by_hash(tw, fnv1a32_cstr("EcsPrefabPart")), root_sid, nullptr,
                          nullptr};
    // The root is diffed against the template root with the last argument 1; parts below use 0.
    if (tmpl) prefab_diff_entity(&d, root_sid, root, tmpl->root, 1);
    u32 diffed = 0;
    for (u32 i = 0; i < n; ++i) {
        if (!tmpl) {
            prefab_diff_entity(&d, unique[i].template_sid, unique[i].part, 0, 0);
            continue;
        }
        EcsEntity te = prefab_template_find(tmpl, unique[i].template_sid);
        // Parts whose template sid is not in the template are skipped and not counted in `diffed`.
        if (!te) continue;
        prefab_diff_entity(&d, unique[i].template_sid, unique[i].part, te, 0);
        ++diffed;
    }
    // Removed parts are searched only when some non-root template part was not matched. Example:
    // count 5 (root + 4 parts) with 4 diffed gives 5 < 5, so no search; with 3 diffed it gives 4 <
    // 5. Every unique pair's sid goes into `held`, found or not.
    if (tmpl && diffed + 1 < tmpl->count) {
        HashMap held;
        hash_map_init(&held, &temp, hash_map_slots_for(n), sizeof(u64), hash_u64, hash_eq_ptr);
        for (u32 i = 0; i < n; ++i) hash_map_intern(&held, &unique[i].template_sid, &unique[i].template_sid, nullptr);
        for (u32 i = 0; i < tmpl->count; ++i) {
            u64 sid = tmpl->parts[i].template_sid;
            if (sid != tmpl->root_sid && hash_map_find(&held, &sid) == HASH_MAP_NONE)
                dyn_array_append(&d.removed_parts, &sid, sizeof sid);
        }
    }

    header_of(&out->header);
    out->stable_id = stable_id;
    EcsEntityRecord* rec = ecs_entity_record(w, root);
    EcsTable* t = rec ? rec->table : nullptr;
    u32 count = 0;
    EcsComponentInfo* info;
    const TypeDesc* type;
    // Same count-then-write pattern as scene_write_entity_blob, with root_own as the filter.
    for (i32 i = 0; t && i < t->id_count; ++i) count += root_own(s, w, root, t->ids[i], tw, tmpl, &info, &type);
    SceneComponentBlob* comps = (SceneComponentBlob*)blob_builder_alloc(b, count ? count * 32 : 1, 8, nullptr);
    blob_builder_set_ptr(b, &out->components.offset, comps);
    out->components.type_size = 32;
    out->components.typehash = fnv1a32_cstr("SceneComponentBlob");
    u32 written = 0;
    for (i32 i = 0; t && i < t->id_count; ++i)
        if (root_own(s, w, root, t->ids[i], tw, tmpl, &info, &type))
            written += write_component(b, &comps[written], t, w, root, t->ids[i], info, type, wctx, s->assets);
    out->components.size = written * 32;

    u32 oc = d.changed.count;
    // Each override takes 56 bytes; one placeholder byte is reserved when the diff found no
    // changes.
    PrefabOverrideBlob* ov = (PrefabOverrideBlob*)blob_builder_alloc(b, oc ? oc * 56 : 1, 8, nullptr);
    blob_builder_set_ptr(b, &out->overrides.offset, ov);
    out->overrides.size = oc * 56;
    out->overrides.type_size = 56;
    out->overrides.typehash = fnv1a32_cstr("PrefabOverrideBlob");
    for (u32 i = 0; i < oc; ++i) {
        const PrefabChangedComponent* c = DYN_ARRAY_AT(PrefabChangedComponent, &d.changed, i);
        EcsComponentInfo* ci = ecs_component_info(w, c->component);
        const TypeDesc* ct = ecs_component_type(w, c->component);
        PrefabOverrideBlob* o = &ov[i];
        o->target_sid = c->target_sid;
        o->component_hash = ci->name_hash;
        o->data_size = ci->size;
        o->flags = 0;
        static const u8 kNone[1] = {0};
        // The value is read from the live entity the diff recorded. Tags write a zero-length row.
        const void* value = ci->size ? ecs_get(w, c->live, c->component) : nullptr;
        blob_write_component_value(b, &o->row, ct, value ? value : kNone, value ? ci->size : 0, w, wctx, s->assets);
        // When the diff gave no spans, one span covers the whole value. Example: a 16-byte
        // component yields {0, 16}.
        u32 sc = c->span_count ? c->span_count : 1;
        PrefabFieldSpan* spans = (PrefabFieldSpan*)blob_builder_alloc(b, sc * 8, 4, nullptr);
        if (c->span_count)
            memcpy(spans, DYN_ARRAY_AT(PrefabFieldSpan, &d.spans, c->first_span), sc * 8);
        else
            spans[0] = {0, ci->size};
        blob_builder_set_ptr(b, &o->spans.offset, spans);
        o->spans.size = sc * 8;
        o->spans.type_size = 8;
        o->spans.typehash = fnv1a32_cstr("PrefabFieldSpan");
    }

    // The removed lists get their type fields always, but offset and size only when non-empty.
    u32 rc = d.removed_parts.count;
    out->removed.type_size = 8;
    out->removed.typehash = fnv1a32_cstr("u64");
    if (rc) {
        u64* removed = (u64*)blob_builder_alloc(b, rc * 8, 8, nullptr);
        memcpy(removed, d.removed_parts.data, rc * 8);
        blob_builder_set_ptr(b, &out->removed.offset, removed);
        out->removed.size = rc * 8;
    }
    u32 cc = d.removed_components.count;
    out->removed_components.type_size = 16;
    out->removed_components.typehash = fnv1a32_cstr("PrefabRemovedComponent");
    if (cc) {
        void* removed = blob_builder_alloc(b, cc * 16, 8, nullptr);
        memcpy(removed, d.removed_components.data, cc * 16);
        blob_builder_set_ptr(b, &out->removed_components.offset, removed);
        out->removed_components.size = cc * 16;
    }
    // Releases the unique pairs, the map, the held set and the diff state together.
    scope_end(b, &scope);
}

// An entity carrying EcsPrefabPart is itself a part and is rejected even when it also has
// EcsPrefabInstance. A missing template only logs; the record is still written with tmpl null.
b32 scene_write_instance_blob(Scene* s, const PrefabPartsByRoot* parts_map, BlobBuilder* b, EntityBlobAsset* out,
                              EcsEntity e, u64 stable_id, BlobWriteContext* wctx) {
    EcsWorld* w = s->world;
    EcsComponentId inst_id = ecs_component_find_by_hash(w, fnv1a32_cstr("EcsPrefabInstance"));
    EcsComponentId part_id = ecs_component_find_by_hash(w, fnv1a32_cstr("EcsPrefabPart"));
    const EcsPrefabInstance* inst = inst_id ? (const EcsPrefabInstance*)ecs_get(w, e, inst_id) : nullptr;
    if (!inst) return 0;
    if (part_id && ecs_has(w, e, part_id)) return 0;
    PrefabTemplate* tmpl = prefab_template_get(s, inst->prefab.handle);
    if (!tmpl)
        LOG_ERROR("scene", "scene save: the prefab of instance % is not loaded; its parts are written whole",
                  fa_u64(stable_id));
    // This scope holds the pairs while the override writer opens its own nested scope on the same
    // scratch.
    Arena* scratch = scratch_beside(b);
    TempScope scope;
    temp_begin(&scope, scratch);
    u32 n = 0;
    const EcsEntity* parts = prefab_parts_of(parts_map, e, &n);
    PrefabPartPair* pairs = (PrefabPartPair*)arena_alloc(scratch, sizeof(PrefabPartPair) * (n ? n : 1), 8, 1);
    u32 m = 0;
    // Parts without an EcsPrefabPart value are dropped, so `m` can be below `n`.
    for (u32 i = 0; i < n; ++i) {
        const EcsPrefabPart* p = part_id ? (const EcsPrefabPart*)ecs_get(w, parts[i], part_id) : nullptr;
        if (p) pairs[m++] = {parts[i], p->template_sid};
    }
    scene_write_override_blob(s, b, out, e, stable_id, tmpl, pairs, m, wctx);
    scope_end(b, &scope);
    return 1;
}

// Each record is 128 bytes in list order; records are written in place and never moved.
EntityChunkText* entity_text_build(Scene* s, BlobBuilder* b, EcsWorld* w, const EcsEntity* entities, const u64* stable_ids,
                                   u32 count, BlobWriteContext* wctx, AssetSystem* assets,
                                   const PrefabPartsByRoot* parts_map) {
    EntityChunkText* root = (EntityChunkText*)blob_builder_alloc(b, sizeof(EntityChunkText), 8, nullptr);
    EntityBlobAsset* list = (EntityBlobAsset*)blob_builder_alloc(b, count * 128, 8, nullptr);
    blob_builder_set_ptr(b, &root->entities.offset, list);
    root->entities.size = count * 128;
    root->entities.type_size = 128;
    root->entities.typehash = fnv1a32_cstr("EntityBlobAsset");
    // The difference of cut_refs before and after gives the number of references cut for this list
    // alone, reported once.
    u32 cut_before = wctx->cut_refs;
    // EcsPrefabPart is excluded only when a parts map is given (count 1); snapshots pass count 0
    // and keep it.
    const u64 excluded[1] = {fnv1a32_cstr("EcsPrefabPart")};
    for (u32 j = 0; j < count; ++j) {
        if (parts_map && scene_write_instance_blob(s, parts_map, b, &list[j], entities[j], stable_ids[j], wctx)) continue;
        scene_write_entity_blob(s, b, &list[j], w, entities[j], stable_ids[j], wctx, assets, excluded, parts_map ? 1 : 0);
    }
    if (wctx->cut_refs != cut_before)
        LOG_WARN("scene", "entity_text_build: % entity references were written as 0: their entities have no EcsStableId",
                 fa_u32(wctx->cut_refs - cut_before));
    // Set last, since every writer above grows the builder.
    root->header.asset_size = b->size;
    return root;
}

// The registered component of a stored hash, its type and the check that the stored size fits.
static const char* component_named(EcsWorld* w, u64 hash, u32 bytes, const TypeDesc** out_type) {
    // Stored hashes are 64-bit fields, but lookup uses the low 32 bits. The name is returned only
    // when the stored byte count equals the registered size.
    EcsComponentId id = ecs_component_find_by_hash(w, (u32)hash);
    EcsComponentInfo* info = id ? ecs_component_info(w, id) : nullptr;
    const TypeDesc* type = info ? ecs_component_type(w, id) : nullptr;
    if (!type || bytes != info->size) return nullptr;
    *out_type = type;
    return info->name;
}

// Failures accumulate in `ok` without stopping, so later parts are still appended. Components with
// hash 0, unknown hashes or mismatched sizes are skipped silently.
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
        ok &= kxtext_write_fields_blob_form(sb, type, data, 1);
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
        // Spans are passed as kxtext ranges by reinterpreting the array; the assert guards that
        // the sizes match.
        static_assert(sizeof(PrefabFieldSpan) == sizeof(KxtextRange), "spans are ranges");
        ok &= kxtext_write_ranges_blob_form(sb, type, row, 1, (const KxtextRange*)s, spans);
    }
    const u64* removed = BLOB_ARRAY_GET(u64, &e->removed, &n);
    for (u32 i = 0; i < n; ++i) ok &= SB_APPENDF(sb, "\nremove %\n", fa_u64(removed[i])) >= 0;
    const PrefabRemovedComponent* rc = BLOB_ARRAY_GET(PrefabRemovedComponent, &e->removed_components, &n);
    for (u32 i = 0; i < n; ++i) {
        // Removed components whose hash the world does not know are left out of the text.
        EcsComponentId id = ecs_component_find_by_hash(w, (u32)rc[i].component_hash);
        EcsComponentInfo* info = id ? ecs_component_info(w, id) : nullptr;
        if (info) ok &= SB_APPENDF(sb, "\nremove_component % %\n", fa_u64(rc[i].target_sid), fa_cstr(info->name)) >= 0;
    }
    return ok;
}

b32 entity_text_write(StringBuilder* sb, const EntityChunkText* root, EcsWorld* w, u32 version, const char* type_name) {
    // Writes the header lines, then the entities separated by one blank line each.
    b32 ok = SB_APPENDF(sb, "type %\nversion %\n---\n", fa_cstr(type_name), fa_u32(version)) >= 0;
    u32 n = 0;
    const EntityBlobAsset* entities = BLOB_ARRAY_GET(EntityBlobAsset, &root->entities, &n);
    for (u32 i = 0; i < n; ++i) {
        if (i) ok &= sb_append_char(sb, '\n') >= 0;
        ok &= write_entity(sb, &entities[i], w);
    }
    return ok;
}
