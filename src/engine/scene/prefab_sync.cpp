/*
 * Brings live prefab instances in line with a prefab template, or reverts them to it.
 * prefab_sync_instance maps each live part to its template sid and first records which components
 * the user changed against the old template. It then deletes parts the new template dropped,
 * creates parts it added, and rewrites every part and the root from the new template. A normal
 * sync keeps the user's changed field spans, removed components and deleted parts; revert mode
 * uses the new template on both sides and keeps none of them. prefab_capture_pending_updates sets
 * aside the old template of each affected prefab, prefab_update_instances later syncs that
 * prefab's roots and destroys it, and prefab_write_and_cook writes prefab text with its cooked
 * blob.
 */
#include "engine/scene/prefab_sync.h"

#include <string.h>

#include "engine/assets/asset_cook.h"
#include "engine/assets/entity_cook.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/scene/scene_convert.h"
#include "engine/scene/scene_save.h"
#include "engine/scene/scene_spawn.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

// Looks a component up by the FNV-1a hash of its type name; the result is 0 when the world has not
// registered it.
static EcsComponentId component_named(EcsWorld* w, const char* name) { return ecs_component_find_by_hash(w, fnv1a32_cstr(name)); }

// A part resolves to its root while that root is alive. Otherwise e counts as a root only if it
// carries EcsPrefabInstance, and anything else gives 0.
EcsEntity prefab_instance_root(EcsWorld* w, EcsEntity e) {
    if (!e || !ecs_entity_is_alive(w, e)) return 0;
    EcsComponentId part = component_named(w, "EcsPrefabPart");
    const EcsPrefabPart* p = part ? (const EcsPrefabPart*)ecs_get(w, e, part) : nullptr;
    if (p && ecs_entity_is_alive(w, p->root)) return p->root;
    EcsComponentId inst = component_named(w, "EcsPrefabInstance");
    return inst && ecs_has(w, e, inst) ? e : 0;
}

namespace {

// A component of a part that differs from the old template, with its spans in the sync's list.
struct SyncOverride {
    EcsEntity part;
    EcsComponentId component;
    u32 first_span;
    u32 span_count;
};

// State for one prefab_sync_instance call. w is the live world and tw the template scene's world;
// everything is allocated from the scratch allocator a and released when the call ends.
struct Sync {
    Scene* s;
    EcsWorld* w;
    EcsWorld* tw;
    Allocator* a;
    EcsEntity root;
    // Equal to new_t in revert mode or when no old template was given.
    const PrefabTemplate* old_t;
    const PrefabTemplate* new_t;
    b32 revert;
    const PrefabSyncFilter* filter;
    HashMap part_map;  // PrefabPartMapEntry; entity 0 marks a deleted part
    DynArray overrides;  // SyncOverride
    DynArray spans;      // PrefabFieldSpan
    PrefabRemapContext remap;
};

EcsEntity template_entity(const PrefabTemplate* t, u64 sid, b32 is_root) {
    if (!t) return 0;
    return is_root ? t->root : prefab_template_find(t, sid);
}

// The ids of an entity's components, copied (the table changes while they are worked on).
u32 component_ids(EcsWorld* w, EcsEntity e, u64* out, u32 capacity) {
    EcsEntityRecord* r = ecs_entity_record(w, e);
    EcsTable* t = r ? r->table : nullptr;
    u32 n = 0;
    // Ids past capacity are not returned.
    for (i32 i = 0; t && i < t->id_count && n < capacity; ++i) out[n++] = t->ids[i];
    return n;
}

// Appends, for one live entity, the field spans where each component differs from the old template
// entity's value. A component is compared only when the template world has one with the same name
// hash and size and both entities hold it. Ignored and zero-size components are skipped, and an
// unchanged component records nothing.
void collect_overrides(Sync* y, EcsEntity live, EcsEntity tmpl, b32 is_root) {
    // One resolver for the live instance and one for the old template, both passed to
    // prefab_diff_spans along with the two values.
    PrefabEntityResolver res[2] = {
        {y->w, y->root, component_named(y->w, "EcsPrefabPart"), y->old_t->root_sid, nullptr, nullptr},
        {y->tw, y->old_t->root, component_named(y->tw, "EcsPrefabPart"), y->old_t->root_sid, nullptr, nullptr},
    };
    u64 ids[256];
    u32 n = component_ids(y->w, live, ids, 256);
    for (u32 i = 0; i < n; ++i) {
        EcsComponentInfo* info = ecs_component_info(y->w, ids[i]);
        const TypeDesc* type = ecs_component_type(y->w, ids[i]);
        if (prefab_component_ignored(y->s, info, type, is_root) || !info->size) continue;
        EcsComponentId tid = ecs_component_find_by_hash(y->tw, (u32)info->name_hash);
        EcsComponentInfo* tinfo = tid ? ecs_component_info(y->tw, tid) : nullptr;
        const void* tv = tinfo && tinfo->size == info->size ? ecs_get(y->tw, tmpl, tid) : nullptr;
        const void* lv = ecs_get(y->w, live, ids[i]);
        if (!tv || !lv) continue;
        u32 first = y->spans.count;
        prefab_diff_spans(res, type, lv, tv, 0, &y->spans, first);
        if (y->spans.count == first) continue;
        SyncOverride o = {live, ids[i], first, y->spans.count - first};
        dyn_array_append(&y->overrides, &o, sizeof o);
    }
}

// Linear search that returns the first match, or null when the user changed none of the
// component's fields.
const SyncOverride* override_of(const Sync* y, EcsEntity part, EcsComponentId id) {
    for (u32 i = 0; i < y->overrides.count; ++i) {
        const SyncOverride* o = DYN_ARRAY_AT(SyncOverride, &y->overrides, i);
        if (o->part == part && o->component == id) return o;
    }
    return nullptr;
}

// Detaches a live part from its live parent before deleting it; a dead entity is ignored.
void delete_part(EcsWorld* w, EcsEntity p) {
    if (!ecs_entity_is_alive(w, p)) return;
    EcsComponentId parent = component_named(w, "EcsParent");
    const EcsParent* pp = parent ? (const EcsParent*)ecs_get(w, p, parent) : nullptr;
    if (pp && ecs_entity_is_alive(w, pp->parent)) ecs_children_remove(w, pp->parent, p);
    ecs_entity_delete(w, p);
}

// Creates a live entity for each non-root part of the new template that has no map entry. Unless
// reverting, a part the old template had was deleted by the user and stays deleted; a sync
// filtered to one part creates none. The stable id is derived from the template sid and the root's
// stable id (0 without one), and the root's SceneIdx and SceneEntityTag are copied.
void create_parts(Sync* y) {
    EcsWorld* w = y->w;
    EcsComponentId sid = ECS_COMPONENT_REGISTER(w, EcsStableId);
    EcsComponentId part = ECS_COMPONENT_REGISTER(w, EcsPrefabPart);
    EcsComponentId idx = ECS_COMPONENT_REGISTER(w, SceneIdx);
    EcsComponentId tag = ECS_COMPONENT_REGISTER(w, SceneEntityTag);
    const EcsStableId* root_sid = (const EcsStableId*)ecs_get(w, y->root, sid);
    const SceneIdx* root_idx = (const SceneIdx*)ecs_get(w, y->root, idx);
    b32 tagged = ecs_has(w, y->root, tag);
    for (u32 i = 0; i < y->new_t->count; ++i) {
        u64 t_sid = y->new_t->parts[i].template_sid;
        if (y->new_t->parts[i].entity == y->new_t->root) continue;
        if (hash_map_find(&y->part_map, &t_sid) != HASH_MAP_NONE) continue;
        if (!y->revert && prefab_template_find(y->old_t, t_sid)) continue;  // the user deleted it
        if (y->filter && y->filter->part) continue;
        EcsEntity e = ecs_entity_new(w);
        const EcsStableId id = {prefab_derive_sid(t_sid, root_sid ? root_sid->id : 0)};
        ecs_set(w, e, sid, &id);
        const EcsPrefabPart p = {y->root, t_sid};
        ecs_set(w, e, part, &p);
        if (root_idx) ecs_set(w, e, idx, root_idx);
        if (tagged) {
            const SceneEntityTag t = {};
            ecs_set(w, e, tag, &t);
        }
        const PrefabPartMapEntry m = {t_sid, e};
        hash_map_intern(&y->part_map, &m.template_sid, &m, nullptr);
    }
}

// The component's own allocator wins. Otherwise the root's scene slot (the default slot without
// SceneIdx) supplies the allocator for this thread's lane, falling back to lane 0 for a lane at or
// past lane_count.
Allocator* target_allocator(Scene* s, EcsEntity root, EcsComponentId id) {
    EcsComponentInfo* info = ecs_component_info(s->world, id);
    if (info && info->allocator) return info->allocator;
    EcsComponentId idx = component_named(s->world, "SceneIdx");
    const SceneIdx* v = idx ? (const SceneIdx*)ecs_get(s->world, root, idx) : nullptr;
    SceneSlot* slot = scene_slot_get(s, v ? v->value : (u8)SCENE_DEFAULT_SLOT);
    ThreadContext* t = tctx_get();
    u32 lane = t ? t->slot : 0;
    Allocator* lanes = scene_slot_allocators(s, slot);
    return &lanes[lane < slot->lane_count ? lane : 0];
}

// A zero-size component is only added. Otherwise the template value is deep-copied into the target
// allocator and its entity references are remapped to this instance; a part lacking the component
// receives the value whole.
void write_value(Sync* y, EcsEntity p, EcsComponentId id, const TypeDesc* type, const void* tv, u32 size) {
    EcsWorld* w = y->w;
    if (!size) {
        if (!ecs_has(w, p, id)) ecs_add(w, p, id);
        return;
    }
    Allocator* target = target_allocator(y->s, y->root, id);
    u8* nv = (u8*)allocator_alloc(y->a, size, 16, 0);
    memcpy(nv, tv, size);
    reflect_deep_copy_value(type, nv, target);
    prefab_remap_entity_refs(&y->remap, type, nv);
    if (!ecs_has(w, p, id)) {
        ecs_set(w, p, id, nv);
        return;
    }
    u8* cur = (u8*)ecs_ensure(w, p, id);
    const SyncOverride* o = override_of(y, p, id);
    const PrefabFieldSpan* spans = o ? DYN_ARRAY_AT(PrefabFieldSpan, &y->spans, o->first_span) : nullptr;
    u32 span_count = o ? o->span_count : 0;
    // The user's bytes, and the storage they own, move into the new value unchanged.
    for (u32 k = 0; k < span_count; ++k) {
        // The template copy's storage in each span is freed first, as the user's bytes replace it.
        reflect_visit_span(type, nv, 0, spans[k].offset, spans[k].size, target, REFLECT_SPAN_FREE);
        memcpy(nv + spans[k].offset, cur + spans[k].offset, spans[k].size);
    }
    // The old value's storage outside the spans is freed because nv overwrites those bytes; with
    // no override, as in a revert, all of its storage is freed.
    reflect_free_outside_spans(type, cur, 0, spans, span_count, target);
    // The value is replaced in place through ecs_ensure, so the change is reported explicitly.
    memcpy(cur, nv, size);
    ecs_mark_changed(w, p, id);
}

// Writes the template values of one part (or the root) and removes the components it must lose.
void sync_part(Sync* y, EcsEntity p, u64 t_sid, b32 is_root) {
    EcsWorld* w = y->w;
    EcsWorld* tw = y->tw;
    EcsEntity e = template_entity(y->new_t, t_sid, is_root);
    // In revert mode f is the new entity itself, so no component counts as removed by the user.
    EcsEntity f = y->revert ? e : template_entity(y->old_t, t_sid, is_root);
    if (!e) return;
    EcsComponentId filter_id = y->filter ? y->filter->component : 0;
    u64 ids[256];
    u32 n = component_ids(tw, e, ids, 256);
    for (u32 i = 0; i < n; ++i) {
        EcsComponentInfo* tinfo = ecs_component_info(tw, ids[i]);
        const TypeDesc* type = ecs_component_type(tw, ids[i]);
        if (prefab_component_ignored(y->s, tinfo, type, is_root)) continue;
        // The live component is matched by name hash and size; one unknown to the live world or
        // outside the filter is skipped.
        EcsComponentId id = scene_column_component(w, tinfo->name_hash, tinfo->size, nullptr);
        if (!id || !ecs_component_info(w, id) || (filter_id && filter_id != id)) continue;
        b32 has = ecs_has(w, p, id);
        b32 f_has = f && ecs_has(tw, f, ids[i]);
        if (!y->revert && !has && f_has) continue;  // the user removed it
        write_value(y, p, id, type, ecs_get(tw, e, ids[i]), tinfo->size);
    }
    // Without an old template entity, every extra component was added by the user, so nothing is
    // removed.
    if (!f && !y->revert) return;
    n = component_ids(w, p, ids, 256);
    for (u32 i = n; i-- > 0;) {
        EcsComponentInfo* info = ecs_component_info(w, ids[i]);
        const TypeDesc* type = ecs_component_type(w, ids[i]);
        if (prefab_component_ignored(y->s, info, type, is_root) || (filter_id && filter_id != ids[i])) continue;
        EcsComponentId tid = ecs_component_find_by_hash(tw, (u32)info->name_hash);
        b32 e_has = tid && ecs_has(tw, e, tid);
        b32 f_has = f && tid && ecs_has(tw, f, tid);
        // A component is removed only when the new template lacks it and either the old one had it
        // or the sync is a revert, so user-added components survive a normal sync.
        if (!e_has && (y->revert || f_has)) ecs_remove(w, p, ids[i]);
    }
}

}  // namespace

// The steps run in a fixed order. Overrides are diffed against the old template before anything is
// written, dropped parts are deleted before new ones are created, and remap is built after
// create_parts so references can resolve to the new parts. Without a template scene or a new
// template, nothing happens.
void prefab_sync_instance(Scene* s, const PrefabPartsByRoot* parts, EcsEntity root, const PrefabTemplate* old_template,
                          const PrefabTemplate* new_template, b32 revert, const PrefabSyncFilter* filter) {
    if (!s->template_scene || !new_template) return;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    Sync y = {};
    y.s = s;
    y.w = s->world;
    y.tw = s->template_scene->world;
    y.a = &a;
    y.root = root;
    y.old_t = revert || !old_template ? new_template : old_template;
    y.new_t = new_template;
    y.revert = revert;
    // A filter naming neither a part nor a component counts as no filter.
    y.filter = filter && (filter->part || filter->component) ? filter : nullptr;
    EcsComponentId part_id = component_named(y.w, "EcsPrefabPart");
    u32 n = 0;
    const EcsEntity* list = prefab_parts_of(parts, root, &n);
    // Sized for the existing parts plus every part of the new template, the most create_parts can
    // add.
    hash_map_init(&y.part_map, &a, hash_map_slots_for(n + new_template->count), sizeof(PrefabPartMapEntry), hash_u64,
                  hash_eq_ptr);
    for (u32 i = 0; i < n; ++i) {
        const EcsPrefabPart* pp = part_id ? (const EcsPrefabPart*)ecs_get(y.w, list[i], part_id) : nullptr;
        if (!pp) continue;
        const PrefabPartMapEntry m = {pp->template_sid, list[i]};
        hash_map_intern(&y.part_map, &m.template_sid, &m, nullptr);
    }
    dyn_array_init(&y.overrides, &a, 32, sizeof(SyncOverride), 0);
    dyn_array_init(&y.spans, &a, 64, sizeof(PrefabFieldSpan), 0);
    // Revert keeps no user changes, so no overrides are collected.
    if (!revert) {
        for (u32 i = 0; i < hash_map_count(&y.part_map); ++i) {
            const PrefabPartMapEntry* m = (const PrefabPartMapEntry*)hash_map_entry(&y.part_map, i);
            EcsEntity f = prefab_template_find(y.old_t, m->template_sid);
            if (f) collect_overrides(&y, m->entity, f, 0);
        }
        collect_overrides(&y, root, y.old_t->root, 1);
    }
    // Entries of dropped parts stay with entity 0, so the loop below skips them.
    for (u32 i = 0; i < hash_map_count(&y.part_map); ++i) {
        PrefabPartMapEntry* m = (PrefabPartMapEntry*)hash_map_entry(&y.part_map, i);
        if (prefab_template_find(new_template, m->template_sid)) continue;
        delete_part(y.w, m->entity);
        m->entity = 0;
    }
    create_parts(&y);
    y.remap = {y.tw, new_template->root, new_template->root_sid, component_named(y.tw, "EcsPrefabPart"), root, &y.part_map};
    for (u32 i = 0; i < hash_map_count(&y.part_map); ++i) {
        const PrefabPartMapEntry* m = (const PrefabPartMapEntry*)hash_map_entry(&y.part_map, i);
        if (!m->entity || !ecs_entity_is_alive(y.w, m->entity)) continue;
        if (y.filter && y.filter->part && y.filter->part != m->entity) continue;
        sync_part(&y, m->entity, m->template_sid, 0);
    }
    // The root is synced last, unless the filter names another part.
    if (!y.filter || !y.filter->part || y.filter->part == root) sync_part(&y, root, new_template->root_sid, 1);
    temp_end(&scope);
}

// Resolves e to its instance root and that root's template; it logs with op and returns 0 when
// either is missing.
static b32 revert_checks(Scene* s, EcsEntity e, const char* op, EcsEntity* out_root, PrefabTemplate** out_t) {
    EcsEntity root = prefab_instance_root(s->world, e);
    if (!root) {
        LOG_ERROR("scene", "%: the entity is not part of a prefab instance", fa_cstr(op));
        return 0;
    }
    EcsComponentId inst = component_named(s->world, "EcsPrefabInstance");
    const EcsPrefabInstance* pi = inst ? (const EcsPrefabInstance*)ecs_get(s->world, root, inst) : nullptr;
    PrefabTemplate* t = pi ? prefab_template_get(s, pi->prefab.handle) : nullptr;
    if (!t) {
        LOG_ERROR("scene", "%: the instance's prefab is not loaded", fa_cstr(op));
        return 0;
    }
    *out_root = root;
    *out_t = t;
    return 1;
}

b32 prefab_revert(Scene* s, EcsEntity e) {
    EcsEntity root = 0;
    PrefabTemplate* t = nullptr;
    if (!revert_checks(s, e, "prefab_revert", &root, &t)) return 0;
    EcsWorld* w = s->world;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    DynArray tree;
    scene_collect_subtree(s, root, &tree, &a);
    EcsComponentId part = component_named(w, "EcsPrefabPart");
    // Walks the subtree backwards, skipping the first entry, and deletes every entity that is not
    // a part of this root, such as ones the user added.
    for (u32 i = tree.count; i-- > 1;) {
        EcsEntity x = *DYN_ARRAY_AT(EcsEntity, &tree, i);
        const EcsPrefabPart* pp = part ? (const EcsPrefabPart*)ecs_get(w, x, part) : nullptr;
        if (pp && pp->root == root) continue;
        delete_part(w, x);
    }
    // Parts are gathered after those deletions, then the instance is synced in revert mode with
    // the loaded template on both sides.
    const PrefabPartsByRoot* parts = prefab_parts_by_root(s, &a);
    prefab_sync_instance(s, parts, root, t, t, 1, nullptr);
    temp_end(&scope);
    return 1;
}

b32 prefab_revert_part(Scene* s, EcsEntity e, EcsComponentId component) {
    EcsEntity root = 0;
    PrefabTemplate* t = nullptr;
    if (!revert_checks(s, e, "prefab_revert_part", &root, &t)) return 0;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    // The filter limits the revert to e, and to one component when component is non-zero; because
    // it names a part, deleted parts are not recreated.
    const PrefabSyncFilter filter = {e, component};
    prefab_sync_instance(s, prefab_parts_by_root(s, &a), root, t, t, 1, &filter);
    temp_end(&scope);
    return 1;
}

static b32 pending_has(const Scene* s, AssetHandle h) {
    for (u32 i = 0; i < s->pending_updates.count; ++i)
        if (DYN_ARRAY_AT(ScenePendingUpdate, &s->pending_updates, i)->prefab == h) return 1;
    return 0;
}

// For each instance root that is not itself a part and whose prefab contains asset, removes that
// prefab's template from the scene's list by swapping in the last entry, then queues the template
// with the handle. A handle already queued is skipped, so each template is taken once;
// prefab_update_instances later uses it as the old side and destroys it.
void prefab_capture_pending_updates(Scene* s, AssetHandle asset) {
    EcsWorld* w = s->world;
    EcsComponentId part = component_named(w, "EcsPrefabPart");
    EcsIter it;
    ecs_iter_init(&it, &s->q_prefab_instances);
    while (ecs_iter_next(&it)) {
        const EcsPrefabInstance* inst = (const EcsPrefabInstance*)ecs_iter_column(&it, 0);
        for (u32 r = 0; r < it.count; ++r) {
            if (part && ecs_has(w, it.entities[r], part)) continue;
            AssetHandle h = inst[r].prefab.handle;
            if (pending_has(s, h) || !prefab_contains(s, h, asset, 0)) continue;
            PrefabTemplate* t = prefab_template_get(s, h);
            if (!t) continue;
            PrefabTemplate** list = (PrefabTemplate**)s->prefab_templates.data;
            for (u32 i = 0; i < s->prefab_templates.count; ++i) {
                if (list[i] != t) continue;
                list[i] = list[--s->prefab_templates.count];
                break;
            }
            const ScenePendingUpdate pending = {h, t};
            dyn_array_append(&s->pending_updates, &pending, sizeof pending);
        }
    }
}

// Deferred step; arg holds the scene pointer. For each queued prefab, the roots that are not parts
// are synced from the queued template to the one prefab_template_get now returns. The old template
// is destroyed either way, and the queue is emptied.
void prefab_update_instances(EcsWorld*, void* arg) {
    Scene* s;
    memcpy(&s, arg, sizeof s);
    if (!s->pending_updates.count) return;
    EcsWorld* w = s->world;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    const PrefabPartsByRoot* parts = prefab_parts_by_root(s, &a);
    EcsComponentId part = component_named(w, "EcsPrefabPart");
    u32 updated = 0;
    for (u32 i = 0; i < s->pending_updates.count; ++i) {
        ScenePendingUpdate pending = *DYN_ARRAY_AT(ScenePendingUpdate, &s->pending_updates, i);
        PrefabTemplate* old_t = (PrefabTemplate*)pending.old_template;
        PrefabTemplate* new_t = prefab_template_get(s, pending.prefab);
        if (new_t) {
            u32 n = (u32)ecs_query_count(&s->q_prefab_instances);
            // Roots are gathered first, up to the query's count, and synced once the iteration
            // ends; the buffer gets at least one slot when the count is 0.
            EcsEntity* roots = (EcsEntity*)allocator_alloc(&a, sizeof(EcsEntity) * (n ? n : 1), 8, 0);
            u32 m = 0;
            EcsIter it;
            ecs_iter_init(&it, &s->q_prefab_instances);
            while (ecs_iter_next(&it)) {
                const EcsPrefabInstance* inst = (const EcsPrefabInstance*)ecs_iter_column(&it, 0);
                for (u32 r = 0; r < it.count && m < n; ++r)
                    if (inst[r].prefab.handle == pending.prefab && !(part && ecs_has(w, it.entities[r], part)))
                        roots[m++] = it.entities[r];
            }
            for (u32 k = 0; k < m; ++k) prefab_sync_instance(s, parts, roots[k], old_t, new_t, 0, nullptr);
            updated += m;
        } else {
            LOG_ERROR("scene", "prefab: the replaced prefab has no root; its instances keep their old parts%", fa_cstr(""));
        }
        prefab_template_destroy(s, old_t);
    }
    s->pending_updates.count = 0;
    temp_end(&scope);
    LOG_INFO("scene", "prefab: % instances updated", fa_u32(updated));
}

// Cooks prefab text, writes the text and then the cooked blob through scene_write_cooked, and
// returns a copy of the blob with its size. Every failure returns null with out_size 0.
void* prefab_write_and_cook(Scene* s, const char* source_path, const char* text, u32 length, u32* out_size) {
    *out_size = 0;
    if (!s->assets) {
        LOG_ERROR("scene", "prefab: % cannot be cooked without an asset system", fa_cstr(source_path));
        return nullptr;
    }
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    u32 size = 0;
    void* blob = prefab_cook_from_text(source_path, text, length, &size, &a);
    if (!blob) {
        LOG_ERROR("scene", "prefab: % did not cook", fa_cstr(source_path));
        temp_end(&scope);
        return nullptr;
    }
    path_make_parent_dirs(source_path, &a);
    b32 written = os_write_file(source_path, text, length) &&
                  scene_write_cooked(s->assets, source_path, fnv1a32_cstr("PrefabBlobAsset"), blob, size, text, length, 1, &a);
    void* copy = nullptr;
    if (written) {
        // The cooked blob lives in scratch released by temp_end, so the result is copied onto the
        // asset heap.
        copy = allocator_alloc(&s->assets->heap, size, 16, 0);
        memcpy(copy, blob, size);
        *out_size = size;
    } else {
        LOG_ERROR("scene", "prefab: could not write % or its cooked file", fa_cstr(source_path));
    }
    temp_end(&scope);
    return copy;
}
