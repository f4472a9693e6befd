// Which component types scene storage can carry, and which of their values own storage.
//
// Scenes store component values as raw bytes plus relocations, so only some reflected field shapes
// can be saved and spawned again: no run-time strings, arrays only as DynArrays, owned pointers
// only to blob assets, no union member that needs structural conversion, no unreflected bytes.
// The check walks a type depth first, so a message names the innermost type and field; a type met
// again on its own path (or past 32 enclosing types) adds nothing.
//
// Rules for callers: saving runs scene_serialize_check on every field of a component written
// whole; a failure there is a programmer error (the type was declared with an unsupported field)
// and fatal. Loading reads the types a file names, so it asks scene_type_loadable instead, which
// logs an ERROR and lets the caller drop the column.
#pragma once
#include "engine/scene/scene.h"
#include "lib/format.h"
#include "lib/reflect.h"

struct SceneSerializeProblem {
    const char* fmt;  // the fatal message, opening "assert triggered: scene serialize: "
    FormatArg args[4];
    u8 count;
};

// Saved at all: not on the scene's not-saveable list, and a tag or a type with a non-HANDLE field.
b32 scene_component_saveable(Scene* s, const EcsComponentInfo* info, const TypeDesc* type);
// Whether this value can be carried: 0 when a union in it selects a member over run-time data
// (type_value_runtime_member), such as a collider over a run-time terrain or mesh, which its owner
// builds again. Such a value is left out of the save, as a not-saveable component is.
b32 scene_value_saveable(const TypeDesc* type, const void* value);
// Returns when the field (of the type named `owner`) can be saved; otherwise fatal.
void scene_serialize_check(const FieldDesc* field, const char* owner);
// The first problem of the field, depth first; 0 when there is none.
b32 scene_serialize_problem(const FieldDesc* field, const char* owner, SceneSerializeProblem* out);
// Every field of a type read from a file: 1 when all can be saved, else one ERROR ("scene",
// opening with `op`) and 0.
b32 scene_type_loadable(const TypeDesc* type, const char* op);
// A value of the type owns storage: a DynArray or an owned pointer, at any depth.
b32 scene_type_needs_owned_storage(const TypeDesc* type);
