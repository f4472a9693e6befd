// Reflection of the rigid-body components: what scenes save and the editor shows.
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody_reflect.h"

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_body.h"
#include "engine/physics/physics_joint_records.h"
#include "engine/physics_vehicle/physics_vehicle.h"

// StaticBody holds nothing but its one padding byte; listing that byte gives the type a field
// descriptor of the one-byte size the header asserts.
static const FieldDesc kStaticBodyFields[] = {REFLECT_FIELD(StaticBody, _, FIELD_KIND_U8)};
REFLECT_TYPE(StaticBody, kStaticBodyFields);

// The previous pose and the initialized flag are saved with the body. The step hands the previous
// pose and the current one to the kinematic preparation, so a loaded body resumes from what was
// saved. prev_rot is a quaternion, described as four floats, as is every quat field below.
static const FieldDesc kKinematicBodyFields[] = {
    REFLECT_FIELD(KinematicBody, prev_pos, FIELD_KIND_VEC3),
    REFLECT_FIELD(KinematicBody, prev_rot, FIELD_KIND_VEC4),
    REFLECT_FIELD(KinematicBody, initialized, FIELD_KIND_B32),
    REFLECT_FIELD(KinematicBody, anchored, FIELD_KIND_B32),
};
REFLECT_TYPE(KinematicBody, kKinematicBodyFields);

// Listed in declaration order. angular_velocity is in the body's principal inertia frame, not
// world space. An inverse_mass of 0 loads a body that contacts and joints cannot push but gravity
// still moves.
static const FieldDesc kRigidBodyFields[] = {
    REFLECT_FIELD(RigidBody, linear_velocity, FIELD_KIND_VEC3),
    REFLECT_FIELD(RigidBody, angular_velocity, FIELD_KIND_VEC3),
    REFLECT_FIELD(RigidBody, inverse_mass, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBody, friction, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBody, restitution, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBody, lock_rotation, FIELD_KIND_B32),
    REFLECT_FIELD(RigidBody, no_damping, FIELD_KIND_B32),
};
REFLECT_TYPE(RigidBody, kRigidBodyFields);

// Sleep state is saved too. The step works on copies of these rows (sleep_copies), so the sleeping
// flag and island id a scene loads are what those copies start from.
static const FieldDesc kRigidBodySleepFields[] = {
    REFLECT_FIELD(RigidBodySleep, timer, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodySleep, island, FIELD_KIND_I32),
    REFLECT_FIELD(RigidBodySleep, sleeping, FIELD_KIND_B32),
    REFLECT_FIELD(RigidBodySleep, wake_request, FIELD_KIND_B32),
};
REFLECT_TYPE(RigidBodySleep, kRigidBodySleepFields);

// The step reads these overrides only when the mass query has rows, through each body's mass slot.
// inertia_rotation is a quaternion (four floats).
static const FieldDesc kMassPropertiesFields[] = {
    REFLECT_FIELD(RigidBodyMassProperties, center_of_mass, FIELD_KIND_VEC3),
    REFLECT_FIELD(RigidBodyMassProperties, inverse_inertia, FIELD_KIND_VEC3),
    REFLECT_FIELD(RigidBodyMassProperties, inertia_rotation, FIELD_KIND_VEC4),
};
REFLECT_TYPE(RigidBodyMassProperties, kMassPropertiesFields);

// axes is a bit mask in one byte. The step skips a lock whose low six bits (axes & 63) are all
// clear, so such a row loads but constrains nothing.
static const FieldDesc kAxesLockFields[] = {REFLECT_FIELD(RigidBodyAxesLock, axes, FIELD_KIND_U8)};
REFLECT_TYPE(RigidBodyAxesLock, kAxesLockFields);

// Joint type names, in enum order. The joint emitter treats any type past the last listed one as
// swing-twist.
static const EnumValue kJointTypeValues[] = {
    REFLECT_ENUM_VALUE(RIGID_BODY_JOINT_BALL),  REFLECT_ENUM_VALUE(RIGID_BODY_JOINT_FIXED),
    REFLECT_ENUM_VALUE(RIGID_BODY_JOINT_HINGE), REFLECT_ENUM_VALUE(RIGID_BODY_JOINT_CONE),
    REFLECT_ENUM_VALUE(RIGID_BODY_JOINT_SWING_TWIST),
};
REFLECT_ENUM_DESC(RigidBodyJointType, kJointTypeValues);
// Motor modes a joint row may name in motor_mode.
static const EnumValue kJointMotorValues[] = {
    REFLECT_ENUM_VALUE(RIGID_BODY_JOINT_MOTOR_NONE),
    REFLECT_ENUM_VALUE(RIGID_BODY_JOINT_MOTOR_SPEED),
    REFLECT_ENUM_VALUE(RIGID_BODY_JOINT_MOTOR_SERVO),
};
REFLECT_ENUM_DESC(RigidBodyJointMotor, kJointMotorValues);

// `prepared` and the cached frames are saved with the rest: a fixed joint's reference rotation is
// taken once, when it is prepared, so a joint loaded without it would hold its bodies where they
// lie at load time rather than where it was made.
static const FieldDesc kJointFields[] = {
    REFLECT_FIELD(RigidBodyJoint, entity_a, FIELD_KIND_ENTITY_REF),
    REFLECT_FIELD(RigidBodyJoint, entity_b, FIELD_KIND_ENTITY_REF),
    REFLECT_ENUM(RigidBodyJoint, type, RigidBodyJointType),
    REFLECT_FIELD(RigidBodyJoint, anchor, FIELD_KIND_VEC3),
    REFLECT_FIELD(RigidBodyJoint, axis, FIELD_KIND_VEC3),
    REFLECT_FIELD(RigidBodyJoint, lower_angle, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyJoint, upper_angle, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyJoint, swing_limit, FIELD_KIND_F32),
    REFLECT_ENUM(RigidBodyJoint, motor_mode, RigidBodyJointMotor),
    REFLECT_FIELD(RigidBodyJoint, motor_speed, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyJoint, motor_target, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyJoint, max_motor_torque, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyJoint, prepared, FIELD_KIND_B32),
    REFLECT_FIELD(RigidBodyJoint, local_anchor_a, FIELD_KIND_VEC3),
    REFLECT_FIELD(RigidBodyJoint, local_anchor_b, FIELD_KIND_VEC3),
    REFLECT_FIELD(RigidBodyJoint, local_frame_a, FIELD_KIND_VEC4),
    REFLECT_FIELD(RigidBodyJoint, local_frame_b, FIELD_KIND_VEC4),
};
REFLECT_TYPE(RigidBodyJoint, kJointFields);

// Both arrays are listed whole, element by element as f32, with count as its own u32 field.
static const FieldDesc kFrictionCurveFields[] = {
    REFLECT_FIXED_ARRAY(WheelFrictionCurve, keys, f32, FIELD_KIND_F32),
    REFLECT_FIXED_ARRAY(WheelFrictionCurve, values, f32, FIELD_KIND_F32),
    REFLECT_FIELD(WheelFrictionCurve, count, FIELD_KIND_U32),
};
// Both friction curves in kWheelFields point at this descriptor by address.
REFLECT_TYPE(WheelFrictionCurve, kFrictionCurveFields);

// The wheel's settings are one record in code (the solver points at them); a wheel lists them
// flat, after its chassis. The f32 between radius and inertia is read by nothing and not listed.
#define RB_WHEEL_FIELD(m, kind) \
    reflect_field(#m, (kind), (u32)offsetof(RigidBodyWheel, settings.m), (u32)sizeof(((WheelSettings*)nullptr)->m))
// Every entry after chassis names a WheelSettings member, but its offset is taken inside
// RigidBodyWheel (settings.m), so the saved fields sit flat on the wheel. Loaded values still meet
// the wheel emitter's assertions: radius and inertia must be positive.
static const FieldDesc kWheelFields[] = {
    REFLECT_FIELD(RigidBodyWheel, chassis, FIELD_KIND_ENTITY_REF),
    RB_WHEEL_FIELD(mount_point, FIELD_KIND_VEC3),
    RB_WHEEL_FIELD(suspension_dir, FIELD_KIND_VEC3),
    RB_WHEEL_FIELD(steer_axis, FIELD_KIND_VEC3),
    RB_WHEEL_FIELD(wheel_up, FIELD_KIND_VEC3),
    RB_WHEEL_FIELD(wheel_forward, FIELD_KIND_VEC3),
    RB_WHEEL_FIELD(min_length, FIELD_KIND_F32),
    RB_WHEEL_FIELD(max_length, FIELD_KIND_F32),
    RB_WHEEL_FIELD(spring_rest_offset, FIELD_KIND_F32),
    RB_WHEEL_FIELD(stiffness, FIELD_KIND_F32),
    RB_WHEEL_FIELD(damping, FIELD_KIND_F32),
    RB_WHEEL_FIELD(radius, FIELD_KIND_F32),
    RB_WHEEL_FIELD(inertia, FIELD_KIND_F32),
    RB_WHEEL_FIELD(spin_damping, FIELD_KIND_F32),
    RB_WHEEL_FIELD(brake_torque, FIELD_KIND_F32),
    RB_WHEEL_FIELD(handbrake_torque, FIELD_KIND_F32),
    reflect_with_type(RB_WHEEL_FIELD(longitudinal_curve, FIELD_KIND_STRUCT), &WheelFrictionCurve_type),
    reflect_with_type(RB_WHEEL_FIELD(lateral_curve, FIELD_KIND_STRUCT), &WheelFrictionCurve_type),
    RB_WHEEL_FIELD(tyre_weight, FIELD_KIND_F32),
    RB_WHEEL_FIELD(ground_weight, FIELD_KIND_F32),
    RB_WHEEL_FIELD(ground_friction, FIELD_KIND_F32),
};
#undef RB_WHEEL_FIELD
REFLECT_TYPE(RigidBodyWheel, kWheelFields);

// On loading, an input with drive torque, an active motor or a steer differing from the state's
// wakes a sleeping chassis at the next step; brake and handbrake alone do not.
static const FieldDesc kWheelInputFields[] = {
    REFLECT_FIELD(RigidBodyWheelInput, drive_torque, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyWheelInput, brake, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyWheelInput, handbrake, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyWheelInput, steer, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyWheelInput, motor_speed, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyWheelInput, motor_max_torque, FIELD_KIND_F32),
};
REFLECT_TYPE(RigidBodyWheelInput, kWheelInputFields);

// The contact a wheel saw in its last step. It is nested in RigidBodyWheelState rather than
// registered as a component of its own.
static const FieldDesc kWheelContactFields[] = {
    REFLECT_FIELD(WheelContact, in_contact, FIELD_KIND_B32),
    REFLECT_FIELD(WheelContact, suspension_length, FIELD_KIND_F32),
    REFLECT_FIELD(WheelContact, contact_point, FIELD_KIND_VEC3),
    REFLECT_FIELD(WheelContact, contact_normal, FIELD_KIND_VEC3),
    REFLECT_FIELD(WheelContact, longitudinal_dir, FIELD_KIND_VEC3),
    REFLECT_FIELD(WheelContact, lateral_dir, FIELD_KIND_VEC3),
    REFLECT_FIELD(WheelContact, ground_velocity, FIELD_KIND_VEC3),
    REFLECT_FIELD(WheelContact, hub_plane, FIELD_KIND_F32),
    REFLECT_FIELD(WheelContact, anti_roll_bias, FIELD_KIND_F32),
    REFLECT_FIELD(WheelContact, steer, FIELD_KIND_F32),
    REFLECT_FIELD(WheelContact, spin_speed, FIELD_KIND_F32),
    REFLECT_FIELD(WheelContact, spin_angle, FIELD_KIND_F32),
    REFLECT_FIELD(WheelContact, slip_ratio, FIELD_KIND_F32),
    REFLECT_FIELD(WheelContact, slip_angle, FIELD_KIND_F32),
    REFLECT_FIELD(WheelContact, longitudinal_friction, FIELD_KIND_F32),
    REFLECT_FIELD(WheelContact, lateral_friction, FIELD_KIND_F32),
    REFLECT_FIELD(WheelContact, brake_limit, FIELD_KIND_F32),
    REFLECT_FIELD(WheelContact, lateral_limit, FIELD_KIND_F32),
};
REFLECT_TYPE(WheelContact, kWheelContactFields);

// For every wheel emitted in a step, the step copies its contact and its row and motor impulses in
// after the solve. A wheel not emitted keeps the state it loaded with.
static const FieldDesc kWheelStateFields[] = {
    REFLECT_STRUCT(RigidBodyWheelState, contact, WheelContact),
    REFLECT_FIELD(RigidBodyWheelState, suspension_impulse, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyWheelState, end_stop_impulse, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyWheelState, longitudinal_impulse, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyWheelState, lateral_impulse, FIELD_KIND_F32),
    REFLECT_FIELD(RigidBodyWheelState, motor_impulse, FIELD_KIND_F32),
};
REFLECT_TYPE(RigidBodyWheelState, kWheelStateFields);

// An anti-roll bar names its two wheels as entity references, which are remapped like any other
// entity field.
static const FieldDesc kAntiRollBarFields[] = {
    REFLECT_FIELD(RigidBodyAntiRollBar, wheel_a, FIELD_KIND_ENTITY_REF),
    REFLECT_FIELD(RigidBodyAntiRollBar, wheel_b, FIELD_KIND_ENTITY_REF),
    REFLECT_FIELD(RigidBodyAntiRollBar, stiffness, FIELD_KIND_F32),
};
REFLECT_TYPE(RigidBodyAntiRollBar, kAntiRollBarFields);

// The array size fixes the count. A 22nd entry fails to compile, while a count larger than the
// list leaves null pointers at the tail. WheelFrictionCurve precedes RigidBodyWheel and
// WheelContact precedes RigidBodyWheelState, the records they nest.
const TypeDesc* const ecs_rigidbody_type_list[ECS_RIGIDBODY_TYPE_COUNT] = {
    // Collider rows and the records nested in them.
    &SphereCollider_type, &CapsuleCollider_type, &BoxCollider_type, &TriangleCollider_type, &TerrainCollider_type,
    &Collider_type, &PhysicsFilter_type, &ColliderBody_type,
    // Bodies.
    &StaticBody_type, &KinematicBody_type, &RigidBody_type, &RigidBodySleep_type, &RigidBodyMassProperties_type,
    &RigidBodyAxesLock_type, &RigidBodyJoint_type,
    // Wheels.
    &WheelFrictionCurve_type, &WheelContact_type, &RigidBodyWheel_type, &RigidBodyWheelInput_type,
    &RigidBodyWheelState_type, &RigidBodyAntiRollBar_type,
};
