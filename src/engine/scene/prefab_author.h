// Prefab authoring from a live scene: create a prefab from an entity and its descendants, apply
// an instance's edits back to its prefab, and ask where one component of a part differs from it.
//
// Create and apply share one writer: it collects the hierarchy under the instance root, decides
// how each entity is written (whole, as a nested instance root with overrides against its own
// prefab, or not at all because its nested instance root carries it), fixes the stable id every
// entity has inside the prefab, writes the entity text and, once the files are written, links the
// live entities to the prefab as the parts of its instance. The files are written and cooked by
// prefab_write_and_cook; a failure there leaves the live entities and the loaded prefab as they
// were (stable ids given to entities that had none stay).
//
// Rules for callers: run on the thread that owns the scene's prefab calls (the main lane), where
// the world may change. Failures are ERROR lines ("scene") and a result 0.
#pragma once
#include "engine/scene/prefab_diff.h"
#include "engine/scene/scene_blob_write.h"

struct StringBuilder;

// How a collected entity is written.
enum PrefabWriterKind : u8 {
    PREFAB_WRITE_WHOLE = 0,          // its components
    PREFAB_WRITE_NESTED_ROOT = 1,    // overrides against its own prefab
    PREFAB_WRITE_INSIDE_NESTED = 2,  // carried by its nested instance root
};

struct PrefabWriter {
    Scene* scene;
    EcsEntity root;
    u32 apply;
    PrefabTemplate* tmpl;  // apply: the instance's current template
    PrefabIndex* index;    // apply: the instance's prefab index
    EcsEntity* entities;   // the root, then its descendants breadth-first
    u32 count;
    u8* kinds;                      // PrefabWriterKind per entity
    PrefabEntityIndex* position_pairs;  // {entity, its position in entities}, first occurrences
    HashIndex positions;                // id pair map over position_pairs
    BlobWriteRemap* sids;               // per entity: {entity, its stable id inside the prefab}
    BlobWriteRemap* sid_pairs;          // sids, first occurrences only
    HashIndex sid_map;                  // id pair map over sid_pairs: the value writer's remapping table
    HashMap instance_parts;         // PrefabPartMapEntry: the instance's parts (apply)
    PrefabPartsByRoot* parts_by_root;
};

// A new prefab at `source_path` from the entity and its descendants; the entity becomes its
// instance root. The new prefab's handle, or 0.
AssetHandle prefab_create(Scene* s, EcsEntity e, const char* source_path);
// Writes the instance of `e` (its root or any part) back as its prefab's source, cooks it and
// replaces the loaded prefab, which updates every instance of it. 1 on success.
i32 prefab_apply(Scene* s, EcsEntity e);
// 0: no difference or nothing to compare; 1: the component differs (spans appended to `spans`,
// a DynArray of PrefabFieldSpan, when given); 2: the prefab has no counterpart for it.
i32 prefab_component_diff(Scene* s, EcsEntity e, EcsComponentId component, DynArray* spans);

b32 prefab_writer_init(PrefabWriter* w, Scene* s, EcsEntity root, b32 apply, Allocator* a);
// Appends the prefab's entity text; 0 (nothing appended) when a nested prefab is not loaded.
b32 prefab_build_blob(PrefabWriter* w, StringBuilder* sb, Allocator* a);
// The {part entity, stable id in the nested prefab} pairs of a nested instance root.
u32 prefab_writer_nested_parts(const PrefabWriter* w, EcsEntity nested_root, const PrefabTemplate* nested,
                               PrefabPartPair* out, u32 capacity);
void prefab_writer_relink(PrefabWriter* w);
i32 prefab_writer_position(const PrefabWriter* w, EcsEntity e);
