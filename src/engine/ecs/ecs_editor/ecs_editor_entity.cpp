// Entity operations of the editor.
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"

#include <string.h>

#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_editor/ecs_editor_kinds.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/editor/editor.h"
#include "engine/scene/scene_load.h"
#include "engine/scene/scene_snapshot.h"
#include "lib/hash.h"
#include "lib/list_grow.h"
#include "lib/log.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"
#include "lib/undo.h"
#include "os/os.h"

// EDITOR_NAME_BYTES leaves room for a terminating zero after the longest name.
enum : u32 {
    EDITOR_NAME_BYTES = EDITOR_NAME_MAX_BYTES + 1,
    EDITOR_NAME_NUMBER_DIGITS = 18,  // longer digit runs are not read as a number
    // Upper bound on a parent walk, so a broken or cyclic parent chain still stops.
    EDITOR_SUBTREE_MAX_STEPS = 4096,
};

// Component ids an operation needs, gathered once at its start instead of at each use.
struct EditorEntityIds {
    EcsComponentId parent, order, name, local, world, visibility, scene_idx, scene_tag, stable_id;
};

static EditorEntityIds editor_entity_ids(EcsWorld* w) {
    EditorEntityIds ids;
    ids.parent = ECS_COMPONENT_REGISTER(w, EcsParent);
    ids.order = ECS_COMPONENT_REGISTER(w, EditorOrder);
    ids.name = ECS_COMPONENT_REGISTER(w, EntityName);
    ids.local = ECS_COMPONENT_REGISTER(w, LocalTransform);
    ids.world = ECS_COMPONENT_REGISTER(w, WorldTransform);
    ids.visibility = ECS_COMPONENT_REGISTER(w, EcsVisibility);
    ids.scene_idx = ECS_COMPONENT_REGISTER(w, SceneIdx);
    ids.scene_tag = ECS_COMPONENT_REGISTER(w, SceneEntityTag);
    ids.stable_id = ECS_COMPONENT_REGISTER(w, EcsStableId);
    return ids;
}

// Returns 0 for an entity without EcsParent, which every caller treats as a root.
static EcsEntity editor_entity_parent_of(EcsWorld* w, EcsComponentId parent_id, EcsEntity e) {
    const EcsParent* p = (const EcsParent*)ecs_get(w, e, parent_id);
    return p ? p->parent : 0;
}

// A zero capacity leaves items null and the list empty. A failed allocation also leaves capacity
// at 0, so the first push grows the list from nothing.
static void editor_list_init(EditorIdList* l, Allocator* a, u32 capacity) {
    memset(l, 0, sizeof *l);
    l->allocator = a;
    if (!capacity) return;
    l->items = (u64*)allocator_alloc(a, (u64)capacity * sizeof(u64), 16, 0);
    l->capacity = l->items ? capacity : 0;
}

static b32 editor_list_push(EditorIdList* l, u64 id) {
    // Returns false when growth fails or the list's limit is reached; the id is then dropped, and
    // most callers here carry on with a shorter list.
    if (!list_grow_one((void**)&l->items, &l->capacity, l->count, l->limit, sizeof(u64), l->allocator, 0)) return 0;
    l->items[l->count++] = id;
    return 1;
}

// Iterates the core's query over EcsParent; a core built without one gets an unregistered query
// of the same term, walked table by table.
static EcsQuery* editor_parent_query(EditorCore* core, EcsQuery* fallback) {
    // The fallback query lives in the caller's stack frame, so the returned pointer is valid only
    // within that caller.
    if (core->parent_query.world) return &core->parent_query;
    static const EcsTerm k_terms[] = {ECS_TERM(EcsParent, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    ecs_query_init(fallback, core->world, k_terms, 1);
    return fallback;
}

// Names the value by world, entity and component through editor_component_accessors instead of by
// its address; the world pointer is packed into a.
static UndoTarget editor_accessor_target(EcsWorld* w, EcsEntity e, EcsComponentId component) {
    UndoTarget t = {};
    t.use_accessor = 1;
    t.ops = &editor_component_accessors;
    t.a = (u64)(uintptr_t)w;
    t.b = e;
    t.c = component;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Small queries

b32 editor_entity_has_parent(EcsWorld* world, EcsEntity entity) {
    if (!ecs_entity_is_alive(world, entity)) return 0;
    return editor_entity_parent_of(world, ECS_COMPONENT_REGISTER(world, EcsParent), entity) != 0;
}

u32 editor_entity_scene_idx(EcsWorld* world, EcsEntity entity) {
    // A dead entity, or one without SceneIdx, reports EDITOR_SCENE_IDX_DEFAULT.
    if (!ecs_entity_is_alive(world, entity)) return EDITOR_SCENE_IDX_DEFAULT;
    const SceneIdx* s = (const SceneIdx*)ecs_get(world, entity, ECS_COMPONENT_REGISTER(world, SceneIdx));
    return s ? (u32)s->value : (u32)EDITOR_SCENE_IDX_DEFAULT;
}

void editor_entity_name_set(EcsWorld* world, EcsEntity entity, const char* text, u32 length) {
    if (!ecs_entity_is_alive(world, entity)) return;
    EntityName n = {};
    // Null text is written as an empty name. Longer text is cut by editor_utf8_copy to fit
    // EDITOR_NAME_BYTES.
    editor_utf8_copy(n.name.value, &n.name.len, EDITOR_NAME_BYTES, text ? text : "", text ? length : 0);
    ecs_set(world, entity, ECS_COMPONENT_REGISTER(world, EntityName), &n);
}

// ---------------------------------------------------------------------------------------------
// Widening

static u32 editor_entity_pairs_first(const EditorHierarchyPair* pairs, u32 count, u64 parent) {
    // Lower-bound binary search: returns the first index whose parent is not below `parent`.
    // Example: parents [3,3,5,7] give 2 for 5 and also 2 for 4; callers then stop at once because
    // pairs[2].parent != 4.
    u32 lo = 0, hi = count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (pairs[mid].parent < parent) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Every (parent, child) pair with a nonzero parent, sorted by parent then child.
static EditorHierarchyPair* editor_parent_pairs(EditorCore* core, u32* out_count, Allocator* allocator) {
    EcsQuery fallback;
    EcsQuery* q = editor_parent_query(core, &fallback);
    u32 n = 0;
    EcsIter it;
    ecs_iter_init(&it, q);
    while (ecs_iter_next(&it)) n += it.count;
    // The query is walked twice, once to count and once to fill. The n + 1 slots keep the
    // allocation nonzero when no entity has a parent.
    EditorHierarchyPair* pairs = (EditorHierarchyPair*)allocator_alloc(allocator, ((u64)n + 1) * sizeof *pairs, 16, 0);
    u32 k = 0;
    if (pairs) {
        ecs_iter_init(&it, q);
        while (ecs_iter_next(&it)) {
            const EcsParent* parents = (const EcsParent*)ecs_iter_column(&it, 0);
            // k < n guards against more rows appearing between the counting pass and this one.
            // Rows whose parent is 0 are skipped, so k can end below n.
            for (u32 r = 0; r < it.count && k < n; ++r)
                if (parents[r].parent) pairs[k++] = EditorHierarchyPair{parents[r].parent, it.entities[r]};
        }
        // Sorting by parent lets editor_entity_pairs_first find all children of one parent as one
        // run.
        editor_merge_sort(pairs, k, sizeof *pairs, editor_pair_less, allocator);
    }
    *out_count = k;
    return pairs;
}

void editor_collect_subtrees(EditorCore* core, const EcsEntity* ids, u32 count, Allocator* allocator,
                             EditorSubtrees* out) {
    // Both lists are initialised before the argument checks, so a caller can always read their
    // counts and items.
    editor_list_init(&out->roots, allocator, count ? count : 1);
    editor_list_init(&out->all, allocator, count ? count : 1);
    if (!core || !ids || !count) return;
    EcsWorld* w = core->world;
    EcsComponentId parent_id = ECS_COMPONENT_REGISTER(w, EcsParent);

    EditorIdSet listed;
    // The listed set holds every alive, resolved input; a root is an input that has no listed
    // ancestor.
    editor_id_set_init(&listed, count, allocator);
    for (u32 i = 0; i < count; ++i) {
        EcsEntity e = editor_entity_resolve(w, ids[i]);
        if (ecs_entity_is_alive(w, e)) editor_id_set_add(&listed, e);
    }
    EditorIdSet rooted;
    editor_id_set_init(&rooted, count, allocator);
    for (u32 i = 0; i < count; ++i) {
        EcsEntity e = editor_entity_resolve(w, ids[i]);
        if (!ecs_entity_is_alive(w, e) || editor_id_set_has(&rooted, e)) continue;
        b32 covered = 0;
        EcsEntity at = e;
        // Walks up the parents until a listed ancestor is found, the chain ends, it returns to e,
        // or the step bound is hit. Example: inputs {A, B} with B a child of A, so B is covered
        // and only A becomes a root.
        for (u32 step = 0; step < EDITOR_SUBTREE_MAX_STEPS && !covered; ++step) {
            EcsEntity p = ecs_entity_is_alive(w, at) ? editor_entity_parent_of(w, parent_id, at) : 0;
            // p == e stops a cycle that leads back to the starting entity. Longer cycles are
            // stopped by the step bound.
            if (!p || p == e) break;
            covered = editor_id_set_has(&listed, p);
            at = p;
        }
        // The rooted set makes a duplicate input count as one root.
        if (covered) continue;
        editor_id_set_add(&rooted, e);
        editor_list_push(&out->roots, e);
    }
    if (!out->roots.count) return;

    u32 pair_count = 0;
    EditorHierarchyPair* pairs = editor_parent_pairs(core, &pair_count, allocator);
    EditorIdSet seen;
    editor_id_set_init(&seen, out->roots.count * 2, allocator);
    // Roots come first in `all`, so items before out->roots.count are the roots and the rest are
    // descendants in breadth-first order.
    for (u32 i = 0; i < out->roots.count; ++i) {
        editor_list_push(&out->all, out->roots.items[i]);
        editor_id_set_add(&seen, out->roots.items[i]);
    }
    // Breadth first while the list grows; the seen set keeps a parent cycle from looping.
    for (u32 i = 0; pairs && i < out->all.count; ++i) {
        u64 parent = out->all.items[i];
        // Appends each child of the current entity once. `all` grows while it is walked, so
        // grandchildren are reached in later iterations.
        for (u32 k = editor_entity_pairs_first(pairs, pair_count, parent); k < pair_count && pairs[k].parent == parent; ++k)
            if (editor_id_set_add(&seen, pairs[k].entity)) editor_list_push(&out->all, pairs[k].entity);
    }
}

// ---------------------------------------------------------------------------------------------
// Creating

static void editor_record_created(EditorCore* core, EcsEntity e, u32 scene_idx, Allocator* scratch) {
    // The creation snapshot and the new selection form one undo group, so one undo both removes
    // the entity and restores the previous selection.
    if (core->undo) undo_begin_group(core->undo);
    EditorSnapshot snap;
    editor_snapshot_entities(&snap, core, &e, 1, scene_idx, scratch);
    editor_snapshot_push(core, &snap, 1);
    editor_selection_set(core, &e, 1);
    if (core->undo) undo_group_end(core->undo);
}

EcsEntity editor_entity_create(EditorCore* core, const EditorEntityCreateDesc* desc) {
    if (!editor_require_scene(core, "editor_entity_create") || !desc) return 0;
    EcsWorld* w = core->world;
    EditorEntityIds ids = editor_entity_ids(w);
    EcsEntity parent = editor_entity_resolve(w, desc->parent);
    // A missing or dead requested parent falls back to the prefab stage's parent, which is 0
    // outside a stage.
    if (!parent || !ecs_entity_is_alive(w, parent)) parent = editor_prefab_stage_parent(core, nullptr);
    if (parent && !ecs_entity_is_alive(w, parent)) parent = 0;

    EcsEntity e = ecs_entity_new(w);
    SceneEntityTag tag = {};
    ecs_set(w, e, ids.scene_tag, &tag);
    const char* name = desc->name ? desc->name : "Entity";
    editor_entity_name_set(w, e, name, (u32)strlen(name));
    LocalTransform local = {desc->position, quat_identity(), v3{1.0f, 1.0f, 1.0f}};
    WorldTransform world = {desc->position, quat_identity(), v3{1.0f, 1.0f, 1.0f}};
    ecs_set(w, e, ids.local, &local);
    ecs_set(w, e, ids.world, &world);
    EcsVisibility visibility = {1, 1, 0};
    ecs_set(w, e, ids.visibility, &visibility);
    u32 scene_idx = EDITOR_SCENE_IDX_DEFAULT;
    // A child takes its parent's scene index. SceneIdx is written only when that index differs
    // from the default, so default-scene entities carry no SceneIdx.
    if (parent) {
        EcsParent link = {parent};
        ecs_set(w, e, ids.parent, &link);
        scene_idx = editor_entity_scene_idx(w, parent);
        if (scene_idx != EDITOR_SCENE_IDX_DEFAULT) {
            SceneIdx idx = {(u8)scene_idx};
            ecs_set(w, e, ids.scene_idx, &idx);
        }
    }

    // The scratch scope covers only the recording; the entity itself lives in the world.
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    editor_record_created(core, e, scene_idx, &scratch);
    temp_end(&scope);
    return e;
}

EcsEntity editor_entity_spawn_model(EditorCore* core, const EditorModelSpawnDesc* desc) {
    if (!editor_require_scene(core, "editor_entity_spawn_model") || !desc) return 0;
    // A handle with zero in its upper 32 bits is refused before anything is spawned.
    if ((desc->model.handle >> 32) == 0) {
        LOG_ERROR("ecs_editor", "editor_entity_spawn_model: the model handle is not valid");
        return 0;
    }
    EcsWorld* w = core->world;
    EditorEntityIds ids = editor_entity_ids(w);
    i32 renderer_id = ecs_resource_find(w, "RendererState");
    RendererState* renderer = renderer_id ? (RendererState*)ecs_resource_get(w, renderer_id) : nullptr;

    // The bridge names the entity; the name is cut here, at a character boundary.
    char name[EDITOR_NAME_BYTES];
    const char* given = desc->name ? desc->name : "Model";
    u32 name_len = 0;
    // The name is copied into a local buffer of EDITOR_NAME_BYTES, cut at a UTF-8 boundary, before
    // the spawn desc takes it.
    editor_utf8_copy(name, &name_len, sizeof name, given, (u32)strlen(given));

    EcsRendererSpawnDesc sd = {};
    sd.model_asset = desc->model;
    sd.transform.position = desc->position;
    sd.transform.rotation = quat_identity();
    sd.transform.scale = v3{1.0f, 1.0f, 1.0f};
    sd.casts_shadow = 1;
    sd.name = name;
    EcsEntity e = ecs_renderer_spawn(w, renderer, &sd);
    if (!e || !ecs_entity_is_alive(w, e)) return 0;
    SceneEntityTag tag = {};
    ecs_set(w, e, ids.scene_tag, &tag);

    v3 point = desc->position;
    // The stage parent may rewrite `point`; when a root is returned, that value becomes the
    // model's local position under it.
    EcsEntity root = editor_prefab_stage_parent(core, &point);
    if (root && ecs_entity_is_alive(w, root)) {
        EcsParent link = {root};
        ecs_set(w, e, ids.parent, &link);
        LocalTransform local = {point, quat_identity(), v3{1.0f, 1.0f, 1.0f}};
        ecs_set(w, e, ids.local, &local);
    }

    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    // Spawned models are recorded under the default scene index whether or not they were parented
    // to a stage root.
    editor_record_created(core, e, EDITOR_SCENE_IDX_DEFAULT, &scratch);
    temp_end(&scope);
    return e;
}

// ---------------------------------------------------------------------------------------------
// Deleting

u32 editor_entity_destroy_list(EditorCore* core, const EcsEntity* ids, u32 count, Allocator* allocator) {
    // A null list, or a count of 0, deletes nothing and returns 0.
    if (!core || !ids || !count) return 0;
    // Without a scene nothing can be snapshotted, and a deletion that undo cannot bring back is
    // refused rather than made.
    if (!editor_require_scene(core, "editor_entity_destroy")) return 0;
    EcsWorld* w = core->world;
    EditorEntityIds cid = editor_entity_ids(w);
    Arena* arena = tctx_scratch(allocator);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);

    // Returns the number of entities removed, counting every descendant of the inputs and not only
    // the inputs.
    EditorSubtrees sub;
    editor_collect_subtrees(core, ids, count, &scratch, &sub);
    u32 deleted = sub.all.count;
    if (!deleted) {
        temp_end(&scope);
        return 0;
    }
    // Respawned entities get new ids: a frozen order keeps them where they were among siblings.
    for (u32 i = 0; i < sub.roots.count; ++i) {
        EcsEntity e = sub.roots.items[i];
        if (ecs_has(w, e, cid.order)) continue;
        // A root that has no EditorOrder gets its entity index frozen as one before the snapshot,
        // so the snapshot carries the order.
        EditorOrder o = {(f64)ecs_entity_index(e)};
        ecs_set(w, e, cid.order, &o);
    }

    if (core->undo) undo_begin_group(core->undo);
    EditorIdSet gone;
    editor_id_set_init(&gone, deleted, &scratch);
    for (u32 i = 0; i < deleted; ++i) editor_id_set_add(&gone, sub.all.items[i]);
    // The selection is rebuilt without deleted entities before they go; count + 1 keeps the
    // allocation nonzero for an empty selection.
    EcsEntity* kept = (EcsEntity*)arena_alloc(arena, ((u64)core->selection.count + 1) * sizeof(EcsEntity), 16, 0);
    u32 kept_count = 0;
    for (u32 i = 0; i < core->selection.count; ++i)
        if (!editor_id_set_has(&gone, core->selection.ids[i])) kept[kept_count++] = core->selection.ids[i];
    editor_selection_set(core, kept, kept_count);

    // One snapshot step per scene arena, so that undo respawns each group into its own.
    u8* grouped = (u8*)arena_alloc(arena, sub.roots.count, 16, 1);
    // `group` is refilled for each scene index, and `grouped` marks roots already placed; a root
    // with no SceneIdx reads as the default index.
    EcsEntity* group = (EcsEntity*)arena_alloc(arena, (u64)sub.roots.count * sizeof(EcsEntity), 16, 0);
    // Example: roots A (index 0), B (index 2) and C (index 0) give two snapshots, {A, C} under 0
    // and {B} under 2. The inner loop is quadratic in the number of roots.
    for (u32 i = 0; i < sub.roots.count; ++i) {
        if (grouped[i]) continue;
        u32 idx = editor_entity_scene_idx(w, sub.roots.items[i]);
        u32 n = 0;
        for (u32 k = i; k < sub.roots.count; ++k) {
            if (grouped[k] || editor_entity_scene_idx(w, sub.roots.items[k]) != idx) continue;
            grouped[k] = 1;
            group[n++] = sub.roots.items[k];
        }
        EditorSubtrees part;
        // Subtrees are collected again for each group, so each snapshot holds only that group's
        // roots and all their descendants.
        editor_collect_subtrees(core, group, n, &scratch, &part);
        EditorSnapshot snap;
        editor_snapshot_entities(&snap, core, part.all.items, part.all.count, idx, &scratch);
        editor_snapshot_push(core, &snap, 0);
    }

    EditorSnapshotPair* pairs = (EditorSnapshotPair*)arena_alloc(arena, (u64)deleted * sizeof(EditorSnapshotPair), 16, 0);
    for (u32 i = 0; i < deleted; ++i) pairs[i] = EditorSnapshotPair{0, sub.all.items[i]};
    // Deletion comes after every snapshot push, inside the same undo group, so one undo brings
    // back the whole set.
    editor_snapshot_delete(core, pairs, deleted, &scratch);
    if (core->undo) undo_group_end(core->undo);
    temp_end(&scope);
    return deleted;
}

// ---------------------------------------------------------------------------------------------
// Unique names

struct EditorNameParse {
    String base;
    u64 number;
};

// "<base> (<n>)" gives the base and n; any other name is its own base with n = 0.
static EditorNameParse editor_name_parse(String name) {
    // Example: "Cube (12)" gives base "Cube" and number 12, while "Cube" and "Cube()" give
    // themselves and 0. Three bytes or fewer can never hold a number.
    EditorNameParse out = {name, 0};
    if (name.len <= 3 || name.value[name.len - 1] != ')') return out;
    u32 i = name.len - 2;
    u32 digits = 0;
    // Scans digits backwards from just before the closing parenthesis.
    while (i >= 1 && name.value[i] >= '0' && name.value[i] <= '9') {
        ++digits;
        --i;
    }
    // The number counts only when it has 1 to 18 digits, sits right after "(" and that parenthesis
    // is preceded by a space. Eighteen nines still fit in a u64, so adding the try count does not
    // overflow.
    if (!digits || digits > EDITOR_NAME_NUMBER_DIGITS || name.value[i] != '(' || i < 1 || name.value[i - 1] != ' ')
        return out;
    u64 n = 0;
    for (u32 k = i + 1; k < name.len - 1; ++k) n = n * 10 + (u64)(name.value[k] - '0');
    // The base stops before the space, so "Cube (12)" keeps 4 bytes.
    out.base = String{name.value, i - 1};
    out.number = n;
    return out;
}

// Back from `length` to a UTF-8 character boundary of `text`.
static u32 editor_utf8_cut(const char* text, u32 length) {
    while (length > 0 && ((u8)text[length] & 0xC0) == 0x80) --length;
    // Moves back while the byte at `length` is a UTF-8 continuation byte. Example: for "é" (two
    // bytes), cutting at 1 lands on the second byte and steps back to 0.
    return length;
}

// "<base> (<n>)" in `out` (64 bytes); the base is shortened at a character boundary so that the
// whole number fits in 63 bytes.
static u32 editor_name_candidate(char* out, String base, u64 n) {
    // Digits are collected lowest first and written out in reverse below. Example: base "Cube" and
    // n = 13 give "Cube (13)" with length 9.
    char digits[24];
    u32 dn = 0;
    do {
        digits[dn++] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    // Three bytes for " (" and ")" plus the digits; a base that would push the total past
    // EDITOR_NAME_MAX_BYTES is cut to fit.
    u32 tail = dn + 3;  // " (" and ")"
    u32 keep = base.len;
    // Example: a base of 70 bytes with n = 1 has a tail of 4, so the base keeps at most
    // EDITOR_NAME_MAX_BYTES - 4 bytes, moved back to a character start.
    if (keep + tail > EDITOR_NAME_MAX_BYTES) keep = editor_utf8_cut(base.value, EDITOR_NAME_MAX_BYTES - tail);
    memcpy(out, base.value, keep);
    u32 len = keep;
    out[len++] = ' ';
    out[len++] = '(';
    while (dn) out[len++] = digits[--dn];
    out[len++] = ')';
    out[len] = 0;
    return len;
}

static u64 editor_name_hash(const char* text, u32 len) {
    u64 h = fnv1a64(text, len);
    return h ? h : 1;  // 0 is no member of an id set
}

// The hashes of the names held by the siblings under `parent`.
static void editor_sibling_names(EcsWorld* world, EcsEntity parent, const EditorIdList* siblings, EditorIdSet* taken,
                                 Allocator* allocator) {
    // `taken` holds name hashes, not names, so two different names with the same hash count as one
    // taken name.
    EcsComponentId parent_id = ECS_COMPONENT_REGISTER(world, EcsParent);
    EcsComponentId name_id = ECS_COMPONENT_REGISTER(world, EntityName);
    // The set is sized to the sibling count; a null sibling list gives an empty set.
    editor_id_set_init(taken, siblings ? siblings->count : 0, allocator);
    for (u32 i = 0; siblings && i < siblings->count; ++i) {
        EcsEntity s = siblings->items[i];
        // Entries whose parent is not `parent` are skipped, so callers may pass a broader list.
        if (!ecs_entity_is_alive(world, s) || editor_entity_parent_of(world, parent_id, s) != parent) continue;
        const EntityName* n = (const EntityName*)ecs_get(world, s, name_id);
        if (!n) continue;
        // Lengths above the stored maximum are clamped, so the hashed bytes match what
        // editor_unique_name_in compares against.
        u32 len = n->name.len < EDITOR_NAME_BYTES ? n->name.len : (u32)EDITOR_NAME_MAX_BYTES;
        editor_id_set_add(taken, editor_name_hash(n->name.value, len));
    }
}

// The first candidate no name of `taken` holds, into `text` (64 bytes); the name itself (cut)
// when all are held.
static u32 editor_unique_name_in(const EditorIdSet* taken, String name, char* text) {
    // A null text is treated as the empty name.
    if (!name.value) name.len = 0;
    EditorNameParse parsed = editor_name_parse(name);
    // Tries start at the parsed number plus 1, so a copy always gets a number. Example: "Cube"
    // tries "Cube (1)" first, and "Cube (4)" tries "Cube (5)" first.
    for (u32 k = 1; k <= EDITOR_UNIQUE_NAME_TRIES; ++k) {
        u32 len = editor_name_candidate(text, parsed.base, parsed.number + k);
        if (!editor_id_set_has(taken, editor_name_hash(text, len))) return len;
    }
    // Every try was taken: the name is returned as given, cut to fit, and may duplicate a
    // sibling's.
    u32 len = 0;
    editor_utf8_copy(text, &len, EDITOR_NAME_BYTES, name.value ? name.value : "", name.len);
    return len;
}

void editor_entity_unique_name(EcsWorld* world, EcsEntity parent, String name, const EditorIdList* siblings,
                               String* out, Allocator* allocator) {
    // The result buffer comes from the caller's allocator and outlives this call, while the
    // sibling set lives only in scratch. A failed allocation leaves *out empty with a null text.
    char* text = (char*)allocator_alloc(allocator, EDITOR_NAME_BYTES, 16, 1);
    *out = String{text, 0};
    if (!text) return;
    Arena* arena = tctx_scratch(allocator);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    EditorIdSet taken;
    // Siblings are hashed once per call; for many names under one parent,
    // editor_entity_duplicate_list's shared set avoids this repeat.
    editor_sibling_names(world, parent, siblings, &taken, &scratch);
    out->len = editor_unique_name_in(&taken, name, text);
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Duplicating

// Stable id -> its position in a chunk's id list (the first one wins), open addressing over
// twice the ids' count, keyed by one multiply; 0 is no stable id.
struct EditorSidMap {
    // An empty slot is a zero key, so the keys array must start cleared for the probes to end.
    u64* keys;
    u32* values;
    u32 mask;
};

// Multiplies by a 64-bit odd constant and keeps the high 32 bits, masked to the table size.
static u32 editor_sid_slot(u64 sid, u32 mask) { return (u32)((sid * 0x9E3779B97F4A7C15ull) >> 32) & mask; }

static EditorSidMap editor_sid_map(const u64* sids, u32 count, Arena* arena) {
    EditorSidMap m = {};
    // Slot count is a power of two of at least 16 and at least twice the ids. Example: 20 ids give
    // 64 slots, so the table is at most half full and every probe meets an empty slot.
    u32 slots = 16;
    while ((u64)slots < 2ull * count) slots *= 2;
    m.keys = (u64*)arena_alloc(arena, (u64)slots * sizeof(u64), 16, 1);
    m.values = (u32*)arena_alloc(arena, (u64)slots * sizeof(u32), 16, 0);
    m.mask = slots - 1;
    for (u32 i = 0; i < count; ++i) {
        if (!sids[i]) continue;
        u32 s = editor_sid_slot(sids[i], m.mask);
        while (m.keys[s] && m.keys[s] != sids[i]) s = (s + 1) & m.mask;
        // A stable id already present keeps its first position, and later duplicates are dropped.
        if (m.keys[s]) continue;
        m.keys[s] = sids[i];
        m.values[s] = i;
    }
    return m;
}

static u32 editor_sid_map_get(const EditorSidMap* m, u64 sid) {
    if (!sid) return ~0u;
    // Linear probe. Returns ~0u for id 0 or an id that is absent, which callers treat as beyond
    // any spawned index.
    for (u32 s = editor_sid_slot(sid, m->mask);; s = (s + 1) & m->mask) {
        if (m->keys[s] == sid) return m->values[s];
        if (!m->keys[s]) return ~0u;
    }
}

u32 editor_entity_duplicate_list(EditorCore* core, const EcsEntity* ids, u32 count, EcsEntity* out_ids,
                                 u32 out_capacity, Allocator* allocator) {
    if (!core || !ids || !count) return 0;
    if (!editor_require_scene(core, "editor_entity_duplicate")) return 0;
    EcsWorld* w = core->world;
    EditorEntityIds cid = editor_entity_ids(w);
    Arena* arena = tctx_scratch(allocator);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);

    EditorSubtrees sub;
    editor_collect_subtrees(core, ids, count, &scratch, &sub);
    if (!sub.all.count) {
        temp_end(&scope);
        return 0;
    }
    u32 chunk_size = 0;
    // The chunk holds every selected entity and all their descendants, in the scene's serialized
    // form.
    EntityChunkBlobAsset* chunk = scene_snapshot_entities(core->scene, sub.all.items, sub.all.count, &chunk_size, &scratch);
    if (!chunk || !chunk_size || !chunk->entity_count) {
        temp_end(&scope);
        return 0;
    }
    u32 total = chunk->entity_count;
    // The original stable ids are saved before the rekey, so each source root can still be found
    // by its old id.
    u64* old_sids = (u64*)arena_alloc(arena, (u64)total * sizeof(u64), 16, 0);
    u32 old_count = 0;
    u32 blocks = 0;
    const SceneChunkBlock* block = BLOB_ARRAY_GET(SceneChunkBlock, &chunk->blocks, &blocks);
    // The ids are gathered block by block, and each position is used below as an index into
    // `spawned`. That requires the spawned entities to come back in this same order.
    for (u32 b = 0; b < blocks; ++b) {
        u32 n = 0;
        const u64* sids = BLOB_ARRAY_GET(u64, &block[b].stable_ids, &n);
        for (u32 i = 0; i < n && old_count < total; ++i) old_sids[old_count++] = sids[i];
    }

    // The rekey seed mixes the first entity and the current time, so the copies get stable ids
    // different from their sources.
    u64 seed = ((u64)sub.all.items[0] << 20) ^ os_now_ns();
    entity_chunk_rekey_stable_ids(chunk, (u32)seed);
    // All copies go into the first root's scene, even when the roots came from different scenes.
    u32 scene_idx = editor_entity_scene_idx(w, sub.roots.items[0]);
    EcsEntity* spawned = (EcsEntity*)arena_alloc(arena, (u64)total * sizeof(EcsEntity), 16, 1);
    u32 spawned_count = scene_spawn_chunk(core->scene, chunk, (u8)scene_idx, spawned, total);
    if (!spawned_count) {
        temp_end(&scope);
        return 0;
    }
    // Relinks prefab ties among the copies themselves, across the whole spawned set.
    prefab_relink_copies(core->scene, spawned, spawned_count);

    // Siblings for the new names: children by parent, and the scene's top-level entities. Their
    // names are gathered once per parent and each new name joins them, so that copies of many
    // entities under one parent cost one pass over the siblings.
    u32 pair_count = 0;
    // Pairs are gathered after the spawn, so copies already parented count among the siblings
    // whose names are taken.
    EditorHierarchyPair* pairs = editor_parent_pairs(core, &pair_count, &scratch);
    EditorIdList top;
    editor_list_init(&top, &scratch, 0);
    b32 top_ready = 0;
    EditorIdSet taken = {};
    EcsEntity taken_parent = 0;
    b32 taken_ready = 0;
    // Maps each original stable id to its position, so a root finds its copy in one lookup.
    EditorSidMap old_at = editor_sid_map(old_sids, old_count, arena);

    EcsEntity* copies = (EcsEntity*)arena_alloc(arena, (u64)sub.roots.count * sizeof(EcsEntity), 16, 0);
    u32 copy_count = 0;
    char name_text[EDITOR_NAME_BYTES];
    for (u32 r = 0; r < sub.roots.count; ++r) {
        EcsEntity source = sub.roots.items[r];
        const EcsStableId* sid = (const EcsStableId*)ecs_get(w, source, cid.stable_id);
        // A source without a stable id, or one whose copy did not spawn alive, is skipped and gets
        // no order, no name and no place in the selection.
        u32 at = sid ? editor_sid_map_get(&old_at, sid->id) : ~0u;
        if (at >= spawned_count || !ecs_entity_is_alive(w, spawned[at])) continue;
        EcsEntity copy = spawned[at];
        copies[copy_count++] = copy;
        const EditorOrder* order = (const EditorOrder*)ecs_get(w, source, cid.order);
        // The copy takes the source's order value, or the source's entity index when it has none,
        // so it sorts next to the source among siblings.
        EditorOrder o = {order ? order->value : (f64)ecs_entity_index(source)};
        ecs_set(w, copy, cid.order, &o);

        const EntityName* name = (const EntityName*)ecs_get(w, source, cid.name);
        if (!name || !name->name.len) continue;
        EcsEntity parent = editor_entity_parent_of(w, cid.parent, source);
        // The taken set is rebuilt only when the parent changes from the previous named root.
        // Roots under one parent in a row share it.
        if (!taken_ready || parent != taken_parent) {
            EditorIdList siblings;
            if (parent) {
                editor_list_init(&siblings, &scratch, 0);
                for (u32 k = editor_entity_pairs_first(pairs, pair_count, parent); pairs && k < pair_count && pairs[k].parent == parent; ++k)
                    editor_list_push(&siblings, pairs[k].entity);
            } else {
                if (!top_ready) {
                    // Top-level entities are scene-tagged ones without EcsParent. Their list is
                    // built once per call and reused for every parentless root.
                    static const EcsTerm k_terms[] = {ECS_TERM(SceneEntityTag, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                                      ECS_TERM(EcsParent, ECS_ACCESS_NONE, ECS_TERM_NOT)};
                    EcsQuery q;
                    ecs_query_init(&q, w, k_terms, 2);
                    EcsIter it;
                    ecs_iter_init(&it, &q);
                    while (ecs_iter_next(&it))
                        for (u32 i = 0; i < it.count; ++i) editor_list_push(&top, it.entities[i]);
                    top_ready = 1;
                }
                siblings = top;
            }
            editor_sibling_names(w, parent, &siblings, &taken, &scratch);
            taken_parent = parent;
            taken_ready = 1;
        }
        // Names are clamped to the stored maximum, as in editor_sibling_names, before a unique
        // name is sought.
        u32 len = name->name.len < EDITOR_NAME_BYTES ? name->name.len : (u32)EDITOR_NAME_MAX_BYTES;
        u32 unique_len = editor_unique_name_in(&taken, String{name->name.value, len}, name_text);
        editor_entity_name_set(w, copy, name_text, unique_len);
        // The new name joins the taken set, so two copies of "Cube" under one parent become "Cube
        // (1)" and "Cube (2)".
        editor_id_set_add(&taken, editor_name_hash(name_text, unique_len));
    }

    // The creation snapshot covers every spawned entity, descendants included, and shares one undo
    // group with the new selection of root copies.
    if (core->undo) undo_begin_group(core->undo);
    EditorSnapshot snap;
    editor_snapshot_entities(&snap, core, spawned, spawned_count, scene_idx, &scratch);
    editor_snapshot_push(core, &snap, 1);
    editor_selection_set(core, copies, copy_count);
    if (core->undo) undo_group_end(core->undo);

    // At most out_capacity ids are written, but the full copy count is returned, so a caller can
    // tell it was cut short.
    for (u32 i = 0; out_ids && i < copy_count && i < out_capacity; ++i) out_ids[i] = copies[i];
    temp_end(&scope);
    return copy_count;
}

// ---------------------------------------------------------------------------------------------
// Showing and hiding

void editor_entity_set_visible(EditorCore* core, const EcsEntity* ids, u32 count, b32 visible) {
    if (!core || !ids || !count) return;
    EcsWorld* w = core->world;
    EcsComponentId vis_id = ECS_COMPONENT_REGISTER(w, EcsVisibility);
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    EditorSubtrees sub;
    editor_collect_subtrees(core, ids, count, &scratch, &sub);
    if (!sub.all.count) {
        temp_end(&scope);
        return;
    }
    // Any nonzero `visible` is normalised to 1 before it is compared with the stored flag.
    b32 want = visible ? 1 : 0;
    UndoHistory* h = core->undo;
    // The old values are watched before any change, inside one multi-edit, so a single undo
    // restores every entity's flag. Entities without EcsVisibility are neither watched nor
    // changed.
    if (h) {
        undo_begin_group(h);
        undo_begin_multi_edit(h);
        for (u32 i = 0; i < sub.all.count; ++i) {
            if (!ecs_has(w, sub.all.items[i], vis_id)) continue;
            UndoTarget t = editor_accessor_target(w, sub.all.items[i], vis_id);
            undo_watch_value(h, &t, sizeof(EcsVisibility));
        }
    }
    for (u32 i = 0; i < sub.all.count; ++i) {
        const EcsVisibility* v = (const EcsVisibility*)ecs_get(w, sub.all.items[i], vis_id);
        // An entity already in the wanted state is not written.
        if (!v || (v->visible != 0) == want) continue;
        // Only `visible` changes: shadow casting and the sort priority are the entity's own.
        EcsVisibility next = *v;
        next.visible = want;
        ecs_set(w, sub.all.items[i], vis_id, &next);
    }
    if (h) {
        undo_end_multi_edit(h);
        undo_group_end(h);
    }
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Components

b32 editor_component_singleton_exists(EditorCore* core, EcsComponentId component) {
    if (!core || !component) return 0;
    b32 listed = 0;
    // A component counts as one-per-world only when it appears in core->unique_components.
    for (u32 i = 0; i < core->unique_components.count && !listed; ++i) listed = core->unique_components.items[i] == component;
    // A listed component with no instance anywhere in the world is not yet taken.
    return listed && ecs_component_count(core->world, component) > 0;
}

u32 editor_entity_add_component(EditorCore* core, EcsEntity entity, EcsComponentId component) {
    if (!core) return 0;
    EcsWorld* w = core->world;
    EcsEntity e = editor_entity_resolve(w, entity);
    const TypeDesc* type = editor_component_editable_type(w, component);
    // Refused for a dead entity, a component with no editable type, or one the entity already has;
    // each case returns 0 with no log line.
    if (!ecs_entity_is_alive(w, e) || !type || ecs_has(w, e, component)) return 0;
    // A one-per-world component that already exists elsewhere is refused with one warning.
    if (editor_component_singleton_exists(core, component)) {
        LOG_WARN("ecs_editor", "editor: % is one per world and one exists", fa_cstr(type->name));
        return 0;
    }
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    // The value starts zeroed, and a zero-sized type still gets one byte, so ecs_set never
    // receives a null pointer.
    void* value = arena_alloc(arena, type->size ? type->size : 1, 16, 1);
    const EditorComponentDefault* def = editor_component_default_get(core, component);
    // A registered default is used only when its size matches the type; otherwise the component
    // stays all zero.
    if (def && def->value && def->size == type->size) memcpy(value, def->value, def->size);
    ecs_set(w, e, component, value);
    temp_end(&scope);
    // Adding the component is recorded as a presence undo step, and the entity is marked changed.
    editor_component_push_presence(core, e, component, type, 1);
    editor_entity_mark_changed(w, e);
    return 1;
}

u32 editor_entity_addable_components(EditorCore* core, EcsEntity entity, EcsComponentId* out_ids, u32 capacity) {
    if (!core) return 0;
    EcsWorld* w = core->world;
    b32 alive = ecs_entity_is_alive(w, entity);
    u32 offered = 0;
    // Scans every component id in range. Only registered, visible and editable ones are offered,
    // skipping components the entity has and one-per-world ones already present.
    for (u64 id = ECS_FIRST_COMPONENT_ID; id < ECS_MAX_COMPONENT_IDS; ++id) {
        if (!ecs_component_info(w, id)) continue;
        if (editor_hidden_component_has(core, id) || !editor_component_editable_type(w, id)) continue;
        if (alive && ecs_has(w, entity, id)) continue;
        if (editor_component_singleton_exists(core, id)) continue;
        // Counting goes on past capacity, so a first call with a null output returns the size to
        // allocate.
        if (out_ids && offered < capacity) out_ids[offered] = id;
        offered++;
    }
    return offered;
}

// ---------------------------------------------------------------------------------------------
// Transform setters

void editor_entity_set_scale(EcsWorld* world, EcsEntity entity, v3 scale) {
    if (!ecs_entity_is_alive(world, entity)) return;
    EcsComponentId local_id = ECS_COMPONENT_REGISTER(world, LocalTransform);
    EcsComponentId world_id = ECS_COMPONENT_REGISTER(world, WorldTransform);
    // A root also gets its world scale set directly. A child's world scale is left to whatever
    // recomputes it from the local one.
    if (!editor_entity_has_parent(world, entity)) {
        const WorldTransform* wt = (const WorldTransform*)ecs_get(world, entity, world_id);
        if (wt) {
            WorldTransform next = *wt;
            next.scale = scale;
            ecs_set(world, entity, world_id, &next);
        }
    }
    const LocalTransform* lt = (const LocalTransform*)ecs_get(world, entity, local_id);
    if (lt) {
        LocalTransform next = *lt;
        next.scale = scale;
        ecs_set(world, entity, local_id, &next);
    }
}

// Writes a root's world and local position (and rotation when given).
static void editor_root_pose(EcsWorld* w, EcsEntity e, v3 position, const quat* rotation) {
    // A root's local and world pose are the same, so both are written with one value.
    EcsComponentId local_id = ECS_COMPONENT_REGISTER(w, LocalTransform);
    EcsComponentId world_id = ECS_COMPONENT_REGISTER(w, WorldTransform);
    const WorldTransform* wt = (const WorldTransform*)ecs_get(w, e, world_id);
    if (wt) {
        WorldTransform next = *wt;
        next.position = position;
        if (rotation) next.rotation = *rotation;
        ecs_set(w, e, world_id, &next);
    }
    const LocalTransform* lt = (const LocalTransform*)ecs_get(w, e, local_id);
    if (lt) {
        LocalTransform next = *lt;
        next.position = position;
        if (rotation) next.rotation = *rotation;
        ecs_set(w, e, local_id, &next);
    }
}

static const WorldTransform* editor_parent_world(EcsWorld* w, EcsEntity e) {
    EcsEntity p = editor_entity_parent_of(w, ECS_COMPONENT_REGISTER(w, EcsParent), e);
    if (!p || !ecs_entity_is_alive(w, p)) return nullptr;
    return (const WorldTransform*)ecs_get(w, p, ECS_COMPONENT_REGISTER(w, WorldTransform));
}

// Writes a child's local pose for a world position (and rotation when given). A parent world
// transform with a zero scale axis or rotation has no inverse: the child is left as it was, with
// one WARN, rather than given infinities or NaN that would spread to everything below it.
static void editor_child_pose(EcsWorld* w, EcsEntity e, v3 position, const quat* rotation, const char* operation) {
    // An entity without LocalTransform is left unchanged.
    EcsComponentId local_id = ECS_COMPONENT_REGISTER(w, LocalTransform);
    const LocalTransform* lt = (const LocalTransform*)ecs_get(w, e, local_id);
    if (!lt) return;
    const WorldTransform* pw = editor_parent_world(w, e);
    v3 local;
    // The world position is turned into the parent's local space. Failure means the parent's
    // transform cannot be inverted.
    if (!editor_world_to_local(pw, position, &local)) {
        LOG_WARN("ecs_editor", "%: the parent's world transform has a zero scale axis or rotation; the entity is left as it was", fa_cstr(operation));
        return;
    }
    LocalTransform next = *lt;
    next.position = local;
    if (rotation) {
        // The parent's rotation is normalised first; an entity whose parent has no world transform
        // is treated as having an identity rotation.
        quat p = pw ? quat_normalize_or_identity(pw->rotation) : quat_identity();
        // Local rotation = conjugate(parent rotation) × wanted world rotation, which undoes the
        // parent's turn.
        next.rotation = quat_mul(quat_conj(p), *rotation);
    }
    ecs_set(w, e, local_id, &next);
}

void editor_entity_set_world_position(EcsWorld* world, EcsEntity entity, v3 position) {
    if (!ecs_entity_is_alive(world, entity)) return;
    // Only the position moves; the rotation is left as it is.
    if (editor_entity_has_parent(world, entity)) editor_child_pose(world, entity, position, nullptr, "editor_entity_set_world_position");
    else editor_root_pose(world, entity, position, nullptr);
}

void editor_entity_set_world_pose(EcsWorld* world, EcsEntity entity, v3 position, quat rotation) {
    if (!ecs_entity_is_alive(world, entity)) return;
    // Children are posed through the parent's inverse transform, and roots get their pose written
    // directly.
    if (editor_entity_has_parent(world, entity)) editor_child_pose(world, entity, position, &rotation, "editor_entity_set_world_pose");
    else editor_root_pose(world, entity, position, &rotation);
}
