// Prefab comparison: the differences between a live prefab instance and its prefab's template,
// as byte spans of changed components, removed components and removed parts; the scene's parts
// grouped by instance root; and an entity's subtree.
//
// Entity references compare equal when they name the same place in the prefab (the root, or the
// part with the same template stable id), whatever the entity ids; asset references compare by
// run-time handle; handles, blob headers and run-time-only fields never differ.
//
// Rules for callers: the live world and the template world are only read. The diff state's lists
// and the parts-by-root record come from the allocator the caller passes (a temporary scope).
#pragma once
#include "engine/scene/prefab_index.h"
#include "engine/scene/scene_walk.h"

// One changed component of a diffed entity; span_count 0 means the whole component.
struct PrefabChangedComponent {
    u64 target_sid;
    EcsEntity live;
    u64 component;  // the live world's component id
    u32 first_span;
    u32 span_count;
};

struct PrefabDiffState {
    Scene* scene;
    EcsWorld* template_world;          // null without a template
    DynArray changed;                  // PrefabChangedComponent
    DynArray spans;                    // PrefabFieldSpan
    DynArray removed_components;       // PrefabRemovedComponent
    DynArray removed_parts;            // u64 template stable ids
    PrefabEntityResolver resolvers[2];  // [0] the live side, [1] the template side
};

void prefab_diff_state_init(PrefabDiffState* d, Scene* s, EcsWorld* template_world, Allocator* a);
// Records the differences of `live` against `template_entity` (0: every component whole).
void prefab_diff_entity(PrefabDiffState* d, u64 target_sid, EcsEntity live, EcsEntity template_entity, b32 is_root);
b32 prefab_diff_skips_component(Scene* s, const EcsComponentInfo* info, const TypeDesc* type, b32 is_root);
// Appends {offset, size} spans (PrefabFieldSpan) where the values differ; spans from index
// `walk_first` on belong to this walk, and only they are extended by an adjacent difference.
void prefab_diff_spans(const PrefabEntityResolver* resolvers, const TypeDesc* type, const void* live, const void* tmpl,
                       u32 base, DynArray* spans, u32 walk_first);
b32 prefab_field_equal(const PrefabEntityResolver* resolvers, const FieldDesc* f, const void* live, const void* tmpl);
b32 prefab_value_equal(const PrefabEntityResolver* resolvers, u32 kind, const TypeDesc* nested, const void* live,
                       const void* tmpl);
b32 prefab_struct_equal(const PrefabEntityResolver* resolvers, const TypeDesc* type, const void* live, const void* tmpl);

// The scene's prefab parts grouped by instance root: the parts of group g lie at
// parts[groups[g].first, + count), in the order of the scene's part query.
struct PrefabPartsGroup {
    EcsEntity root;
    u32 count;
    u32 first;
};

struct PrefabPartsByRoot {
    HashMap map;  // u64 keys: root entity -> PrefabPartsGroup (the map's entries are the groups)
    EcsEntity* parts;
    u32 part_count;
};

PrefabPartsByRoot* prefab_parts_by_root(Scene* s, Allocator* a);
// The parts of one root (null and 0 when it has none).
const EcsEntity* prefab_parts_of(const PrefabPartsByRoot* p, EcsEntity root, u32* out_count);

// The root followed by all its descendants, breadth-first (siblings in reverse query order), into
// `out` (EcsEntity; initialised here from `a`).
void scene_collect_subtree(Scene* s, EcsEntity root, DynArray* out, Allocator* a);
