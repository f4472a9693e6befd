// Reflection of the rigid-body components (bodies, colliders, mass overrides, axes locks, joints,
// wheels and anti-roll bars) and the records nested in them, listed for whoever registers the
// engine's types: scenes save, cook and load them by these descriptors and the editor shows them.
//
// Native pointers never reach a file: a collider's terrain arrays and triangle-mesh blob are
// built at run time by their owners (the terrain build, the mesh builder), so their members are
// left out of text, and a scene does not save a collider that points at them (scene_saveable.h).
// Nothing here holds a handle into the physics world: the step finds every body through its
// queries, so a loaded body takes part in the next step exactly as one added by code.
#pragma once
#include "engine/physics/physics_shapes.h"

enum { ECS_RIGIDBODY_TYPE_COUNT = 21 };
extern const TypeDesc* const ecs_rigidbody_type_list[ECS_RIGIDBODY_TYPE_COUNT];
extern const EnumDesc RigidBodyJointType_enum;
extern const EnumDesc RigidBodyJointMotor_enum;
REFLECT_DECLARE(StaticBody);
REFLECT_DECLARE(KinematicBody);
REFLECT_DECLARE(RigidBody);
REFLECT_DECLARE(RigidBodySleep);
REFLECT_DECLARE(RigidBodyMassProperties);
REFLECT_DECLARE(RigidBodyAxesLock);
REFLECT_DECLARE(RigidBodyJoint);
REFLECT_DECLARE(WheelFrictionCurve);
REFLECT_DECLARE(WheelContact);
REFLECT_DECLARE(RigidBodyWheel);
REFLECT_DECLARE(RigidBodyWheelInput);
REFLECT_DECLARE(RigidBodyWheelState);
REFLECT_DECLARE(RigidBodyAntiRollBar);
