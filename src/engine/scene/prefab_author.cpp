/*
 * Turns a live entity hierarchy into prefab entity text and links the entities back as that
 * prefab's instance. prefab_writer_init collects the subtree, gives each entity a write kind and a
 * stable id, and builds the lookup tables. prefab_build_blob turns those tables into records.
 * prefab_writer_relink then marks the live entities as parts of the root. prefab_create and
 * prefab_apply run these three steps in that order, and relink only after the cooked blob exists.
 * prefab_component_diff compares one component of a part with its counterpart in the loaded
 * template.
 */
#include "engine/scene/prefab_author.h"

#include <string.h>

#include "engine/scene/prefab_sync.h"
#include "engine/scene/scene_entity_text.h"
#include "engine/scene/scene_spawn.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// Looks components up by the FNV-1a hash of their name, so a component that was never registered
// yields id 0 rather than being registered here.
static EcsComponentId component_named(EcsWorld* w, const char* name) { return ecs_component_find_by_hash(w, fnv1a32_cstr(name)); }

// Null both when the component is unknown to the world and when the entity lacks it.
static const void* get_named(EcsWorld* w, EcsEntity e, const char* name) {
    EcsComponentId id = component_named(w, name);
    return id ? ecs_get(w, e, id) : nullptr;
}

// The index of `e` in `entities` (its first occurrence), or -1 when `e` was not collected.
i32 prefab_writer_position(const PrefabWriter* w, EcsEntity e) {
    u32 i = hash_index_find(&w->positions, &e);
    return i == HASH_MAP_NONE ? -1 : (i32)w->position_pairs[i].pair;
}

// With apply set, the root's EcsPrefabInstance must name a loaded template and index, or init
// fails before anything is collected. Without apply, stable ids come only from the entities
// themselves or from fresh draws.
b32 prefab_writer_init(PrefabWriter* w, Scene* s, EcsEntity root, b32 apply, Allocator* a) {
    memset(w, 0, sizeof *w);
    EcsWorld* world = s->world;
    w->scene = s;
    w->root = root;
    w->apply = apply;
    w->parts_by_root = prefab_parts_by_root(s, a);
    if (apply) {
        const EcsPrefabInstance* inst = (const EcsPrefabInstance*)get_named(world, root, "EcsPrefabInstance");
        w->tmpl = inst ? prefab_template_get(s, inst->prefab.handle) : nullptr;
        w->index = w->tmpl ? prefab_index_get(s, inst->prefab.handle, 0) : nullptr;
        if (!w->tmpl || !w->index) {
            LOG_ERROR("scene", "prefab apply: the instance's prefab is not loaded%", fa_cstr(""));
            return 0;
        }
    }
    DynArray tree;
    scene_collect_subtree(s, root, &tree, a);
    w->entities = (EcsEntity*)tree.data;
    w->count = tree.count;
    // Allocations ask for at least one element so an empty subtree still gets valid pointers.
    w->kinds = (u8*)allocator_alloc(a, w->count ? w->count : 1, 1, 1);
    // A parent loop can list an entity twice: its first position counts.
    w->position_pairs = (PrefabEntityIndex*)allocator_alloc(a, sizeof(PrefabEntityIndex) * (w->count ? w->count : 1), 8, 0);
    for (u32 i = 0; i < w->count; ++i) w->position_pairs[i] = PrefabEntityIndex{w->entities[i], i};
    u32 positions = w->count;
    // The count is passed by pointer because the build may shrink it to the first occurrences.
    id_pair_map_build(&w->positions, w->position_pairs, &positions, a);
    u32 n = 0;
    const EcsEntity* parts = prefab_parts_of(w->parts_by_root, root, &n);
    // Maps each instance part's template stable id to its live entity; prefab_writer_nested_parts
    // queries it when apply is set.
    hash_map_init(&w->instance_parts, a, hash_map_slots_for(n + 1), sizeof(PrefabPartMapEntry), hash_u64, hash_eq_ptr);
    for (u32 i = 0; i < n; ++i) {
        const EcsPrefabPart* pp = (const EcsPrefabPart*)get_named(world, parts[i], "EcsPrefabPart");
        if (!pp) continue;
        const PrefabPartMapEntry m = {pp->template_sid, parts[i]};
        hash_map_intern(&w->instance_parts, &m.template_sid, &m, nullptr);
    }

    EcsComponentId sid_id = ECS_COMPONENT_REGISTER(world, EcsStableId);
    EcsComponentId part_id = component_named(world, "EcsPrefabPart");
    EcsComponentId inst_id = component_named(world, "EcsPrefabInstance");
    w->sids = (BlobWriteRemap*)allocator_alloc(a, sizeof(BlobWriteRemap) * (w->count ? w->count : 1), 8, 1);
    u32 fresh_needed = 0;
    // Pass 0 only counts entities that have no stable id and skips them. Pass 1 draws that many
    // ids at once and stores one on each such entity. Entities that already had an id get the same
    // kind and sid on both passes.
    for (u32 pass = 0; pass < 2; ++pass) {
        // Fresh stable ids are drawn in one call, checked against the scene.
        u64* fresh = nullptr;
        if (pass == 1 && fresh_needed) {
            fresh = (u64*)allocator_alloc(a, 8ull * fresh_needed, 8, 0);
            scene_draw_stable_ids(s, 0, fresh, fresh_needed, a);
        }
        u32 next_fresh = 0;
        for (u32 i = 0; i < w->count; ++i) {
            EcsEntity e = w->entities[i];
            const EcsPrefabPart* pp = part_id ? (const EcsPrefabPart*)ecs_get(world, e, part_id) : nullptr;
            // own: a part of this very instance (apply only). nested: a part of another instance
            // whose root lies in this subtree, so that root's record carries it.
            b32 own = apply && pp && pp->root == root;
            b32 nested = !own && pp && prefab_writer_position(w, pp->root) != -1;
            b32 inst = inst_id && ecs_has(world, e, inst_id);
            const EcsStableId* have = (const EcsStableId*)ecs_get(world, e, sid_id);
            u64 sid = 0;
            u8 kind = PREFAB_WRITE_WHOLE;
            // On apply the root keeps the template's root sid, so the rewritten prefab stays
            // identifiable as the same one.
            if (e == root && apply) {
                sid = w->tmpl->root_sid;
            } else {
                if (own) sid = pp->template_sid;
                else if (have && have->id) sid = have->id;
                if (e == root) kind = PREFAB_WRITE_WHOLE;
                else if (own) {
                    // A part the template index records with a nested sid sits inside a nested
                    // prefab. A part that is itself an instance is written as a nested root.
                    const PrefabIndexEntry* entry = prefab_index_find(w->index, pp->template_sid);
                    kind = entry && entry->nested_sid ? PREFAB_WRITE_INSIDE_NESTED : inst ? PREFAB_WRITE_NESTED_ROOT : PREFAB_WRITE_WHOLE;
                } else {
                    // An instance root with no part component is written as a nested root.
                    // Instance roots that are themselves parts of an outer instance are written
                    // whole here.
                    kind = nested ? PREFAB_WRITE_INSIDE_NESTED : inst && !pp ? PREFAB_WRITE_NESTED_ROOT : PREFAB_WRITE_WHOLE;
                }
            }
            // A zero sid means none was found, so this entity waits for a fresh id in pass 1.
            if (!sid && pass == 0) {
                fresh_needed++;
                continue;
            }
            if (!sid) {
                sid = fresh[next_fresh++];
                const EcsStableId v = {sid};
                ecs_set(world, e, sid_id, &v);
            }
            w->kinds[i] = kind;
            w->sids[i] = BlobWriteRemap{e, sid};
        }
    }
    // The map is built over a copy: `sids` stays indexed like `entities`.
    w->sid_pairs = (BlobWriteRemap*)allocator_alloc(a, sizeof(BlobWriteRemap) * (w->count ? w->count : 1), 8, 0);
    if (w->count) memcpy(w->sid_pairs, w->sids, sizeof(BlobWriteRemap) * w->count);
    u32 sid_count = w->count;
    id_pair_map_build(&w->sid_map, w->sid_pairs, &sid_count, a);
    return 1;
}

// Two sources. When applying and `n` is a part of this instance, each nested template part (except
// the nested root) is matched to a live entity by deriving its instance sid from the part's sid
// and n's template sid. Otherwise the pairs are n's own parts from parts_by_root. Output stops at
// `capacity`.
u32 prefab_writer_nested_parts(const PrefabWriter* w, EcsEntity n, const PrefabTemplate* nested, PrefabPartPair* out,
                               u32 capacity) {
    EcsWorld* world = w->scene->world;
    const EcsPrefabPart* pp = (const EcsPrefabPart*)get_named(world, n, "EcsPrefabPart");
    u32 count = 0;
    if (pp && pp->root == w->root && w->apply) {
        u64 c = pp->template_sid;
        for (u32 i = 0; i < nested->count && count < capacity; ++i) {
            if (nested->parts[i].entity == nested->root) continue;
            u64 x = nested->parts[i].template_sid;
            u64 key = prefab_derive_sid(x, c);
            u32 at = hash_map_find(&w->instance_parts, &key);
            if (at == HASH_MAP_NONE) continue;
            out[count++] = PrefabPartPair{((const PrefabPartMapEntry*)hash_map_entry(&w->instance_parts, at))->entity, x};
        }
        return count;
    }
    u32 k = 0;
    const EcsEntity* parts = prefab_parts_of(w->parts_by_root, n, &k);
    for (u32 i = 0; i < k && count < capacity; ++i) {
        const EcsPrefabPart* p = (const EcsPrefabPart*)get_named(world, parts[i], "EcsPrefabPart");
        if (p) out[count++] = PrefabPartPair{parts[i], p->template_sid};
    }
    return count;
}

// One 128-byte EntityBlobAsset record per entity that is not inside a nested instance, written in
// `entities` order.
b32 prefab_build_blob(PrefabWriter* w, StringBuilder* sb, Allocator* a) {
    Scene* s = w->scene;
    EcsWorld* world = s->world;
    u32 n = 0;
    for (u32 i = 0; i < w->count; ++i) n += w->kinds[i] != PREFAB_WRITE_INSIDE_NESTED;
    // Excluded components are the four bookkeeping components plus the scene's derived ones.
    // EcsParent and EcsPrefabInstance follow them, and only the root's record drops those two. For
    // example, with 3 derived components the root excludes 9 hashes and any other entity 7.
    u32 base = 4 + s->derived.count;
    u64* excluded = (u64*)allocator_alloc(a, 8ull * (base + 2), 8, 0);
    excluded[0] = fnv1a32_cstr("EcsPrefabPart");
    excluded[1] = fnv1a32_cstr("EcsStableId");
    excluded[2] = fnv1a32_cstr("SceneIdx");
    excluded[3] = fnv1a32_cstr("SceneEntityTag");
    for (u32 i = 0; i < s->derived.count; ++i) excluded[4 + i] = *DYN_ARRAY_AT(u64, &s->derived, i);
    excluded[base] = fnv1a32_cstr("EcsParent");
    excluded[base + 1] = fnv1a32_cstr("EcsPrefabInstance");

    // The builder and its records live in scratch and are released at the end. Only the text
    // appended to `sb` outlives this call.
    Arena* scratch = tctx_scratch(a);
    TempScope scope;
    temp_begin(&scope, scratch);
    BlobBuilder b;
    blob_builder_open(&b, scratch, 0);
    EntityChunkText* root = (EntityChunkText*)blob_builder_alloc(&b, sizeof(EntityChunkText), 8, nullptr);
    EntityBlobAsset* records = (EntityBlobAsset*)blob_builder_alloc(&b, n * 128, 8, nullptr);
    blob_builder_set_ptr(&b, &root->entities.offset, records);
    root->entities.size = n * 128;
    root->entities.type_size = 128;
    root->entities.typehash = fnv1a32_cstr("EntityBlobAsset");
    BlobWriteContext wctx = {};
    wctx.stable_id_component = ECS_COMPONENT_REGISTER(world, EcsStableId);
    wctx.remap = &w->sid_map;
    wctx.remap_entries = w->sid_pairs;
    b32 ok = 1;
    u32 at = 0;
    // `at` advances only for written kinds, so it ends at `n`. A missing nested prefab stops the
    // loop with ok 0 before any text is appended.
    for (u32 i = 0; i < w->count && ok; ++i) {
        EcsEntity e = w->entities[i];
        u64 sid = w->sids[i].replacement;
        if (w->kinds[i] == PREFAB_WRITE_WHOLE) {
            scene_write_entity_blob(s, &b, &records[at++], world, e, sid, &wctx, s->assets, excluded,
                                    e == w->root ? base + 2 : base);
        } else if (w->kinds[i] == PREFAB_WRITE_NESTED_ROOT) {
            const EcsPrefabInstance* inst = (const EcsPrefabInstance*)get_named(world, e, "EcsPrefabInstance");
            PrefabTemplate* nested = inst ? prefab_template_get(s, inst->prefab.handle) : nullptr;
            if (!nested) {
                LOG_ERROR("scene", "prefab write: a nested prefab is not loaded%", fa_cstr(""));
                ok = 0;
                break;
            }
            // Sized by both the subtree and the nested template, which bounds either branch of
            // prefab_writer_nested_parts.
            u32 capacity = w->count + nested->count;
            PrefabPartPair* pairs = (PrefabPartPair*)allocator_alloc(a, sizeof(PrefabPartPair) * capacity, 8, 0);
            u32 pc = prefab_writer_nested_parts(w, e, nested, pairs, capacity);
            scene_write_override_blob(s, &b, &records[at++], e, sid, nested, pairs, pc, &wctx);
        }
    }
    if (ok) {
        // The header size is filled in only after every record is built, because nested writes
        // grow the blob.
        root->header.asset_size = b.size;
        ok = entity_text_write(sb, root, world, BLOB_ASSET_VERSION, "PrefabBlobAsset");
    }
    blob_builder_close(&b);
    temp_end(&scope);
    return ok;
}

// Starts at 1 to skip the root, which is entities[0]. Parts already owned by this root keep their
// links. Every other entity becomes a part of the root with the prefab-local sid `d`, and its live
// stable id becomes prefab_derive_sid(d, root sid).
void prefab_writer_relink(PrefabWriter* w) {
    EcsWorld* world = w->scene->world;
    EcsComponentId sid_id = ECS_COMPONENT_REGISTER(world, EcsStableId);
    EcsComponentId part_id = ECS_COMPONENT_REGISTER(world, EcsPrefabPart);
    const EcsStableId* rs = (const EcsStableId*)ecs_get(world, w->root, sid_id);
    u64 r = rs ? rs->id : 0;
    for (u32 i = 1; i < w->count; ++i) {
        EcsEntity e = w->entities[i];
        const EcsPrefabPart* pp = (const EcsPrefabPart*)ecs_get(world, e, part_id);
        if (pp && pp->root == w->root) continue;
        u64 d = w->sids[i].replacement;
        // A part of another prefab keeps its current stable id as `d`, so the nested instance's
        // derived ids stay as they were.
        if (pp) {
            const EcsStableId* own = (const EcsStableId*)ecs_get(world, e, sid_id);
            if (own) d = own->id;
        }
        const EcsPrefabPart part = {w->root, d};
        ecs_set(world, e, part_id, &part);
        const EcsStableId id = {prefab_derive_sid(d, r)};
        ecs_set(world, e, sid_id, &id);
    }
}

AssetHandle prefab_create(Scene* s, EcsEntity e, const char* path) {
    EcsWorld* world = s->world;
    // Entities that already belong to an instance are refused, since their part links and stable
    // ids are owned by that prefab.
    if (!path || !ecs_entity_is_alive(world, e)) return 0;
    if ((const EcsPrefabPart*)get_named(world, e, "EcsPrefabPart") ||
        ecs_has(world, e, ECS_COMPONENT_REGISTER(world, EcsPrefabInstance))) {
        LOG_ERROR("scene", "prefab_create: the entity is already part of a prefab instance%", fa_cstr(""));
        return 0;
    }
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    PrefabWriter w;
    StringBuilder sb;
    u32 size = 0;
    void* blob = nullptr;
    if (prefab_writer_init(&w, s, e, 0, &a)) {
        sb_create(&sb, 16384, &a);
        if (prefab_build_blob(&w, &sb, &a)) blob = prefab_write_and_cook(s, path, sb.buf, (u32)sb.len, &size);
    }
    // On failure nothing has been linked yet. Only fresh stable ids drawn during init stay on the
    // entities.
    if (!blob) {
        temp_end(&scope);
        return 0;
    }
    AssetHandle handle = asset_add_memory(s->assets, path, blob, size, "PrefabBlobAsset");
    asset_catalog_add(s->assets, asset_get_path(s->assets, handle), fnv1a32_cstr("PrefabBlobAsset"), path);
    // Relinking happens only after the blob is cooked and registered. The instance component goes
    // on last, which turns `e` into the root.
    prefab_writer_relink(&w);
    EcsPrefabInstance inst = {};
    inst.prefab.type_size = sizeof(PrefabBlobAsset);
    inst.prefab.typehash = fnv1a32_cstr("PrefabBlobAsset");
    inst.prefab.handle = handle;
    ecs_set(world, e, ECS_COMPONENT_REGISTER(world, EcsPrefabInstance), &inst);
    LOG_INFO("scene", "prefab created: % (% entities)", fa_cstr(path), fa_u32(w.count));
    temp_end(&scope);
    return handle;
}

i32 prefab_apply(Scene* s, EcsEntity e) {
    EcsWorld* world = s->world;
    // Any part resolves to its instance root, which is the entity written back.
    EcsEntity root = prefab_instance_root(world, e);
    if (!root) {
        LOG_ERROR("scene", "prefab_apply: the entity is not part of a prefab instance%", fa_cstr(""));
        return 0;
    }
    const EcsPrefabInstance* inst = (const EcsPrefabInstance*)get_named(world, root, "EcsPrefabInstance");
    AssetHandle handle = inst ? inst->prefab.handle : 0;
    const char* path = s->assets ? asset_get_path(s->assets, handle) : nullptr;
    if (!path) return 0;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    // Catalog entries are keyed without a leading "cooked/", so a path such as "cooked/props/a"
    // looks up "props/a".
    const char* key = strncmp(path, "cooked/", 7) == 0 ? path + 7 : path;
    char* source = asset_catalog_source_path(s->assets, key, &a);
    i32 done = 0;
    if (!source) {
        LOG_ERROR("scene", "prefab: the catalog has no source for %; not saved", fa_cstr(path));
    } else if (!asset_path_is_safe(source) || source[0] == '/' || source[0] == '\\') {
        LOG_ERROR("scene", "prefab_apply: the catalog's source % of % is not a safe relative path; not saved",
                  fa_cstr(source), fa_cstr(path));
    } else {
        PrefabWriter w;
        StringBuilder sb;
        u32 size = 0;
        void* blob = nullptr;
        if (prefab_writer_init(&w, s, root, 1, &a)) {
            sb_create(&sb, 16384, &a);
            if (prefab_build_blob(&w, &sb, &a)) blob = prefab_write_and_cook(s, source, sb.buf, (u32)sb.len, &size);
        }
        // Entities are relinked before the loaded blob is replaced, and only when writing and
        // cooking succeeded.
        if (blob) {
            prefab_writer_relink(&w);
            asset_replace_blob(s->assets, handle, blob, size);
            LOG_INFO("scene", "prefab applied: %", fa_cstr(source));
            done = 1;
        }
    }
    temp_end(&scope);
    return done;
}

// A nonzero result needs `e` inside an instance, holding the component, the component not ignored
// for its role, and the template loaded.
i32 prefab_component_diff(Scene* s, EcsEntity e, EcsComponentId component, DynArray* spans) {
    EcsWorld* world = s->world;
    EcsEntity root = prefab_instance_root(world, e);
    const void* value = root ? ecs_get(world, e, component) : nullptr;
    if (!value) return 0;
    EcsComponentInfo* info = ecs_component_info(world, component);
    const TypeDesc* type = ecs_component_type(world, component);
    if (prefab_component_ignored(s, info, type, e == root)) return 0;
    const EcsPrefabInstance* inst = (const EcsPrefabInstance*)get_named(world, root, "EcsPrefabInstance");
    PrefabTemplate* t = inst ? prefab_template_get(s, inst->prefab.handle) : nullptr;
    if (!t) return 0;
    EcsWorld* tw = s->template_scene->world;
    const EcsPrefabPart* pp = (const EcsPrefabPart*)get_named(world, e, "EcsPrefabPart");
    // The root pairs with the template root, and a part with its template entity by sid. An entity
    // in the instance that is neither yields 0 and so result 2.
    EcsEntity te = e == root ? t->root : pp ? prefab_template_find(t, pp->template_sid) : 0;
    if (!te) return 2;
    // Component ids differ between the live and template worlds, so the template's id is found by
    // the same name hash.
    EcsComponentId tid = ecs_component_find_by_hash(tw, (u32)info->name_hash);
    const void* tv = tid ? ecs_get(tw, te, tid) : nullptr;
    if (!tv) return 2;
    // One resolver per world, both rooted at the template's root sid, so entity references are
    // compared by their prefab-local identity.
    const PrefabEntityResolver res[2] = {
        {world, root, component_named(world, "EcsPrefabPart"), t->root_sid, nullptr, nullptr},
        {tw, t->root, component_named(tw, "EcsPrefabPart"), t->root_sid, nullptr, nullptr},
    };
    Arena* scratch = tctx_scratch(spans ? spans->allocator : nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    DynArray found;
    dyn_array_init(&found, &a, 16, sizeof(PrefabFieldSpan), 0);
    prefab_diff_spans(res, type, value, tv, 0, &found, 0);
    u32 n = found.count;
    // The spans are found in scratch and copied out only when `spans` is given. The result still
    // reports whether any were found.
    for (u32 i = 0; i < n && spans; ++i) dyn_array_append(spans, dyn_array_at(&found, i, sizeof(PrefabFieldSpan)), sizeof(PrefabFieldSpan));
    temp_end(&scope);
    return n ? 1 : 0;
}
