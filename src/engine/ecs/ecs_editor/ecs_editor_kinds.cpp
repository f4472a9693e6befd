/*
 * Builds the editor core's growable lists and redirect slots, and keeps the entity kinds stored in
 * the world resource "EditorEntityKinds". editor_core_lists_init must run before any add, because
 * the add helpers grow each list from the allocator it stores there. Kind registration and lookup
 * reach the resource through a one-entry cache keyed by world id. editor_entity_kind_of scans
 * every registered kind and keeps the first one with the strictly highest priority whose component
 * the entity holds. The two fill functions register their component types as they go and push
 * built-in hidden ids, Camera as unique, and default values through the same add paths.
 */
#include "engine/ecs/ecs_editor/ecs_editor_kinds.h"

#include <string.h>

#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/rendering/camera.h"
#include "lib/list_grow.h"
#include "lib/log.h"

// ---------------------------------------------------------------------------------------------
// Growable lists

static void editor_id_list_init(EditorIdList* l, Allocator* a, u32 capacity) {
    // A list that already has items is left untouched, so a second call keeps its items and count.
    if (l->items) return;
    l->allocator = a;
    l->items = (u64*)allocator_alloc(a, (u64)capacity * sizeof(u64), 16, 1);
    // A failed allocation leaves items null and capacity 0, so the list starts from empty when it
    // first grows.
    l->capacity = l->items ? capacity : 0;
}

// Linear scan over count entries; the lists stay small, so no index is kept.
static b32 editor_id_list_has(const EditorIdList* l, u64 id) {
    for (u32 i = 0; i < l->count; ++i)
        if (l->items[i] == id) return 1;
    return 0;
}

static void editor_id_list_add_once(EditorIdList* l, u64 id) {
    // Id 0 is never stored and a duplicate leaves the list unchanged.
    if (!id || editor_id_list_has(l, id)) return;
    // If list_grow_one refuses (for example at l->limit or when allocation fails), the id is
    // dropped without a log.
    if (!list_grow_one((void**)&l->items, &l->capacity, l->count, l->limit, sizeof(u64), l->allocator, 1)) return;
    l->items[l->count++] = id;
}

void editor_core_lists_init(EditorCore* core) {
    Allocator* a = core->allocator;
    editor_id_list_init(&core->hidden_components, a, 32);
    editor_id_list_init(&core->unique_components, a, 8);
    EditorComponentDefaultList* d = &core->component_defaults;
    // Same set-up as the id lists, with room for 16 default records.
    if (!d->items) {
        d->allocator = a;
        d->items = (EditorComponentDefault*)allocator_alloc(a, 16 * sizeof(EditorComponentDefault), 16, 1);
        d->capacity = d->items ? 16 : 0;
    }
    EditorRedirectMap* m = &core->redirects;
    if (!m->slots) {
        m->allocator = a;
        m->slots = (u64*)allocator_alloc(a, EDITOR_REDIRECT_SLOTS * sizeof(u64), 16, 0);
        if (m->slots) {
            // Every byte is set to 0xFF, so each u64 slot reads as all ones, the empty marker for
            // the 64 slots.
            memset(m->slots, 0xFF, EDITOR_REDIRECT_SLOTS * sizeof(u64));
            m->slot_count = EDITOR_REDIRECT_SLOTS;
            // count - 1 works as an index mask only while EDITOR_REDIRECT_SLOTS is a power of two
            // (64 gives 63).
            m->slot_mask = EDITOR_REDIRECT_SLOTS - 1;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Kinds

static EditorEntityKinds* editor_kinds_resource(EcsWorld* w) {
    // One cache is shared by all callers: the world id sits in the high 32 bits and the resource
    // id in the low 32. For world 3 and resource 5 it holds 0x0000000300000005. A lookup by name
    // runs when the world differs or the low half is still 0.
    static u64 cache;
    u64 key = (u64)w->id << 32;
    if ((cache & 0xFFFFFFFF00000000ull) != key || !(u32)cache) {
        i32 id = ecs_resource_find(w, "EditorEntityKinds");
        // When the resource is not found the cache is left as it was, so the next call searches
        // again.
        if (!id) return nullptr;
        cache = key | (u32)id;
    }
    return (EditorEntityKinds*)ecs_resource_get(w, (i32)(u32)cache);
}

static EditorEntityKind editor_kind_make(EcsComponentId component, const char* icon, f32 r, f32 g, f32 b, i32 priority) {
    // Zero initialisation, together with copying at most EDITOR_KIND_ICON_BYTES - 1 (7) bytes,
    // keeps the icon NUL-terminated. Longer icons are cut to 7 bytes.
    EditorEntityKind k = {};
    k.component = component;
    strncpy(k.icon, icon, EDITOR_KIND_ICON_BYTES - 1);
    // Colour channels use the 0 to 255 scale, with alpha fixed at 255.
    k.color = Lyt_Color{r, g, b, 255.0f};
    k.priority = priority;
    return k;
}

// Component 0 and priority 0; editor_entity_kind_of never matches a kind whose component is 0, so
// this kind is only ever returned as the fallback.
EditorEntityKind editor_entity_kind_default(i32 has_children) {
    // U+E00C (a group) with children, U+E009 (a single entity) without.
    return editor_kind_make(0, has_children ? "\xEE\x80\x8C" : "\xEE\x80\x89", 139, 144, 154, 0);
}

void editor_entity_kind_register(EcsWorld* world, const EditorEntityKind* kind) {
    EditorEntityKinds* kinds = editor_kinds_resource(world);
    // Happens when the resource has not been published yet, for example before editor_core_init.
    if (!kinds) {
        LOG_ERROR("ecs_editor", "editor_entity_kind_register: missing % resource (editor_core_init)",
                  fa_cstr("EditorEntityKinds"));
        return;
    }
    // Replacing in place keeps the kind's slot, so its order among equal priorities stays the
    // same.
    for (u32 i = 0; i < kinds->count; ++i) {
        if (kinds->kinds[i].component == kind->component) {
            kinds->kinds[i] = *kind;
            return;
        }
    }
    // New components are appended until ECS_EDITOR_MAX_KINDS; past that the kind is dropped and
    // logged.
    if (kinds->count < ECS_EDITOR_MAX_KINDS) {
        kinds->kinds[kinds->count++] = *kind;
        return;
    }
    LOG_ERROR("ecs_editor", "editor_entity_kind_register: more than % kinds", fa_u32(ECS_EDITOR_MAX_KINDS));
}

EditorEntityKind editor_entity_kind_of(EcsWorld* world, EcsEntity entity, i32 has_children) {
    // A null world or a missing resource leaves kinds null, and the loop ends at once with the
    // default kind.
    const EditorEntityKinds* kinds = world ? editor_kinds_resource(world) : nullptr;
    const EditorEntityKind* best = nullptr;
    for (u32 i = 0; kinds && i < kinds->count; ++i) {
        const EditorEntityKind* k = &kinds->kinds[i];
        // Only a strictly higher priority replaces the current best. A point light (50) is
        // registered before Camera (50), so an entity with both shows as a point light. A model
        // (10) that is also a prefab instance (60) shows as a prefab instance.
        if (best && k->priority <= best->priority) continue;
        if (k->component && ecs_has(world, entity, k->component)) best = k;
    }
    // Returned by value, so a later registration does not change a kind already handed out.
    return best ? *best : editor_entity_kind_default(has_children);
}

void editor_entity_kinds_register_builtin(EcsWorld* w) {
    // Shared grey and warm light colours on the 0 to 255 scale.
    const f32 grey[3] = {139, 144, 154}, light[3] = {224, 201, 138};
    const EditorEntityKind builtin[] = {
        editor_kind_make(ECS_COMPONENT_REGISTER(w, EcsModelRef), "\xEE\x80\x94", grey[0], grey[1], grey[2], 10),
        editor_kind_make(ECS_COMPONENT_REGISTER(w, EcsTerrainRef), "\xEE\x80\xA2", grey[0], grey[1], grey[2], 30),
        editor_kind_make(ECS_COMPONENT_REGISTER(w, EcsSceneSettings), "\xEE\x80\xA0", 143, 168, 216, 40),
        editor_kind_make(ECS_COMPONENT_REGISTER(w, EcsDirectionalLight), "\xEE\x80\x8E", light[0], light[1], light[2], 50),
        editor_kind_make(ECS_COMPONENT_REGISTER(w, EcsPointLight), "\xEE\x80\x8E", light[0], light[1], light[2], 50),
        editor_kind_make(ECS_COMPONENT_REGISTER(w, EcsSpotLight), "\xEE\x80\x8E", light[0], light[1], light[2], 50),
        editor_kind_make(ECS_COMPONENT_REGISTER(w, Camera), "\xEE\x80\x82", grey[0], grey[1], grey[2], 50),
        editor_kind_make(ECS_COMPONENT_REGISTER(w, EcsPrefabInstance), "\xEE\x80\x99", 158, 161, 246, 60),
    };
    // Each kind goes through editor_entity_kind_register, so running this again replaces the eight
    // entries instead of adding new ones.
    for (const EditorEntityKind& k : builtin) editor_entity_kind_register(w, &k);
}

// ---------------------------------------------------------------------------------------------
// Component lists

void editor_hidden_component_add(EditorCore* core, EcsComponentId component) {
    editor_id_list_add_once(&core->hidden_components, component);
}

b32 editor_hidden_component_has(const EditorCore* core, EcsComponentId component) {
    // Id 0 is never reported as hidden, even though the list cannot hold it anyway.
    return component && editor_id_list_has(&core->hidden_components, component);
}

void editor_unique_component_add(EditorCore* core, EcsComponentId component) {
    editor_id_list_add_once(&core->unique_components, component);
}

const EditorComponentDefault* editor_component_default_get(const EditorCore* core, EcsComponentId component) {
    // Returns a pointer into items. A later add may move the list to a new block, so a pointer
    // held across editor_component_default_set can go stale.
    const EditorComponentDefaultList* l = &core->component_defaults;
    for (u32 i = 0; i < l->count; ++i)
        if (l->items[i].component == component) return &l->items[i];
    return nullptr;
}

void editor_component_default_set(EditorCore* core, EcsComponentId component, const void* value, u32 size) {
    // Component 0 or a core without an allocator leaves the defaults unchanged.
    if (!component || !core->allocator) return;
    // A size of 0 still allocates one byte, so the stored value is never null; value is only read
    // when size is non-zero.
    void* copy = allocator_alloc(core->allocator, size ? size : 1, 16, 1);
    if (!copy) return;
    if (size) memcpy(copy, value, size);
    EditorComponentDefaultList* l = &core->component_defaults;
    // The const cast is sound here because core itself is not const.
    EditorComponentDefault* found = (EditorComponentDefault*)editor_component_default_get(core, component);
    // An existing record keeps its slot and takes the new size and copy.
    if (found) {
        found->size = size;
        found->value = copy;
        return;
    }
    // The list allocator falls back to the core's allocator if editor_core_lists_init did not set
    // it.
    if (!l->allocator) l->allocator = core->allocator;
    if (!list_grow_one((void**)&l->items, &l->capacity, l->count, l->limit, sizeof(EditorComponentDefault), l->allocator, 1))
        return;
    l->items[l->count++] = EditorComponentDefault{component, size, copy};
}

void editor_core_component_lists_fill(EditorCore* core) {
    EcsWorld* w = core->world;
    // Bookkeeping and transform-chain components the inspector should not list. EcsPrefabInstance
    // is hidden here even though it is also a kind with its own icon.
    const EcsComponentId hidden[] = {
        ECS_COMPONENT_REGISTER(w, SceneEntityTag),
        ECS_COMPONENT_REGISTER(w, EcsStableId),
        ECS_COMPONENT_REGISTER(w, EditorOrder),
        ECS_COMPONENT_REGISTER(w, SceneIdx),
        ECS_COMPONENT_REGISTER(w, EcsPreviousParent),
        ECS_COMPONENT_REGISTER(w, ParentToWorldTransform),
        ECS_COMPONENT_REGISTER(w, EcsChildren),
        ECS_COMPONENT_REGISTER(w, WorldTransform),
        ECS_COMPONENT_REGISTER(w, EcsSubMeshSpawned),
        ECS_COMPONENT_REGISTER(w, EcsSubMesh),
        ECS_COMPONENT_REGISTER(w, EcsRenderLists),
        ECS_COMPONENT_REGISTER(w, CopyParentWorldTransformTag),
        ECS_COMPONENT_REGISTER(w, EcsPrefabInstance),
        ECS_COMPONENT_REGISTER(w, EcsPrefabPart),
    };
    // Each id goes through add_once, so calling fill twice creates no duplicates.
    for (EcsComponentId id : hidden) editor_hidden_component_add(core, id);
    editor_unique_component_add(core, ECS_COMPONENT_REGISTER(w, Camera));

    LocalTransform local = {};
    // With {} every field is zero; rotation w = 1 makes the identity quaternion and scale 1 keeps
    // a newly added transform from collapsing the entity.
    local.rotation.w = 1.0f;
    local.scale = v3{1.0f, 1.0f, 1.0f};
    editor_component_default_set(core, ECS_COMPONENT_REGISTER(w, LocalTransform), &local, sizeof local);
    EcsVisibility visibility = {};
    // New entities default to visible and casting shadows.
    visibility.visible = 1;
    visibility.casts_shadow = 1;
    editor_component_default_set(core, ECS_COMPONENT_REGISTER(w, EcsVisibility), &visibility, sizeof visibility);
    const ColorF32 white = {1.0f, 1.0f, 1.0f, 1.0f};
    EcsDirectionalLight sun = {};
    sun.color = white;
    sun.intensity = 100000.0f;
    sun.cast_shadow = 1;
    sun.shadow_strength = 1.0f;
    sun.shadow_bias = 0.1f;
    sun.shadow_normal_bias = 0.5f;
    // The sun's default is white, casts a shadow, and has the strength and bias values shown.
    editor_component_default_set(core, ECS_COMPONENT_REGISTER(w, EcsDirectionalLight), &sun, sizeof sun);
    EcsPointLight point = {};
    point.color = white;
    point.radius = 5.0f;
    point.intensity = 1000.0f;
    // Point lights default to white, radius 5 and intensity 1000.
    editor_component_default_set(core, ECS_COMPONENT_REGISTER(w, EcsPointLight), &point, sizeof point);
    EcsSpotLight spot = {};
    spot.color = white;
    spot.radius = 10.0f;
    spot.intensity = 1000.0f;
    // The outer cone (30 degrees) is wider than the inner (20), so the falloff runs between the
    // two.
    spot.outer_angle_deg = 30.0f;
    spot.inner_angle_deg = 20.0f;
    editor_component_default_set(core, ECS_COMPONENT_REGISTER(w, EcsSpotLight), &spot, sizeof spot);
}
