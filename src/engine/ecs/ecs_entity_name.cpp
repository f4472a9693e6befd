/*
 * Registers EntityName with reflection, describing its single name field as a fixed string.
 */
#include "engine/ecs/ecs_entity_name.h"

static const FieldDesc kEntityNameFields[] = {REFLECT_FIXED_STRING(EntityName, name, String64Bytes)};
REFLECT_TYPE(EntityName, kEntityNameFields);
