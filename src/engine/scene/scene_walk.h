// Reflected walkers over component storage: deep copy, free, span walks and entity remapping of
// values that own storage outside their own bytes (DynArrays, owned pointers to blob assets).
//
// deep copy gives a value private copies of what it owns, from a target allocator; free releases
// what it owns through the array's own allocator or a fallback and leaves no pointer dangling;
// the span walks touch only the fields inside (or outside) byte spans, so an override can replace
// some fields of a value and keep the rest; remapping rewrites the entity references of a value
// taken from a prefab template to the matching entities of an instance.
//
// Rules for callers: the walkers trust the reflected description; a value whose arrays or pointers
// do not match it is outside their contract. Every walk carries the list of enclosing types (32
// deep): a type met again on its own path is not entered again. A DynArray's `allocator` names the
// allocator that owns its data; an owned blob pointer is freed only through the fallback.
#pragma once
#include "engine/assets/entity_formats.h"
#include "engine/assets/hash_map.h"
#include "engine/ecs/ecs_entity.h"

enum { REFLECT_SPAN_FREE = 0, REFLECT_SPAN_COPY = 1 };

void reflect_deep_copy_value(const TypeDesc* type, void* value, Allocator* target);
void reflect_deep_copy_field(const TypeDesc* owner, const FieldDesc* f, void* base, Allocator* target);
void reflect_free_field(const FieldDesc* f, void* base, Allocator* fallback);
void reflect_free_value(const TypeDesc* type, void* value, Allocator* fallback);
// Frees what the value owns outside the spans; `base` is the value's offset in the outermost value.
void reflect_free_outside_spans(const TypeDesc* type, void* value, u32 base, const PrefabFieldSpan* spans, u32 span_count,
                                Allocator* fallback);
// Mode REFLECT_SPAN_FREE frees, REFLECT_SPAN_COPY deep-copies, the fields inside the span.
void reflect_visit_span(const TypeDesc* type, void* value, u32 base, u32 span_offset, u32 span_size, Allocator* a,
                        u32 mode);
// Bytes a field covers, a counted fixed array's count included.
u32 reflect_field_extent(const FieldDesc* f);

// Entity references classified for prefab comparison and relinking.
enum PrefabRefKind { PREFAB_REF_NONE = 0, PREFAB_REF_PART = 1, PREFAB_REF_OTHER = 2 };

struct PrefabRefKey {
    u32 kind;  // PrefabRefKind
    u64 key;   // PART: the template stable id; OTHER: the raw entity id
};

// A part entity of a live instance and its stable id inside the prefab.
struct PrefabPartPair {
    EcsEntity part;
    u64 template_sid;
};

// An entity and its position in a list: the pairs of the prefab writer's position map.
struct PrefabEntityIndex {
    EcsEntity entity;
    u64 pair;  // the position
};

static_assert(sizeof(PrefabPartPair) == 16 && sizeof(PrefabEntityIndex) == 16, "id pair map entries are 16 bytes");

struct PrefabEntityResolver {
    EcsWorld* world;
    EcsEntity root;
    EcsComponentId prefab_part;  // 0 when the map decides
    u64 root_sid;
    const HashIndex* map;  // an id pair map over `pairs` (keyed by the part entity), or null
    const PrefabPartPair* pairs;
};

// 0 or not alive: NONE; the root: PART with root_sid; with a map, a mapped entity: PART with its
// pair's stable id, others OTHER; without, an entity whose EcsPrefabPart names the root: PART with
// its template_sid, others OTHER.
void prefab_resolve_ref(PrefabRefKey* out, const PrefabEntityResolver* r, EcsEntity e);

// Entries of the instance part map (u64 key family: the template stable id).
struct PrefabPartMapEntry {
    u64 template_sid;
    EcsEntity entity;
};

struct PrefabRemapContext {
    EcsWorld* template_world;
    EcsEntity template_root;
    u64 root_sid;
    EcsComponentId prefab_part;  // the template world's EcsPrefabPart
    EcsEntity instance_root;
    const HashMap* part_map;  // PrefabPartMapEntry
};

void prefab_remap_entity_refs(const PrefabRemapContext* ctx, const TypeDesc* type, void* value);
void prefab_remap_entity_elements(const PrefabRemapContext* ctx, const FieldDesc* array_field, void* elements, u32 count);
EcsEntity prefab_remap_entity(const PrefabRemapContext* ctx, EcsEntity template_entity);
