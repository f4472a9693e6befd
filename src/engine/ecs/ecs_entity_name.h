// The entity name component: the display name of an entity, which scenes save and load, the
// editor lists and searches, and the modules that make entities (the renderer bridge, terrains)
// give them.
//
// Rules for callers: register it by type (ECS_COMPONENT_REGISTER(w, EntityName)), so every module
// shares one component id per world; fill it with fixed_string64_set, which keeps at most 63
// bytes and the NUL. An entity without the component, or with an empty name, is unnamed.
#pragma once
#include "lib/reflect.h"
#include "lib/strings.h"

struct EntityName {
    String64Bytes name;
};
static_assert(sizeof(EntityName) == 68 && alignof(EntityName) == 4, "EntityName is 68 bytes, alignment 4");

REFLECT_DECLARE(EntityName);
