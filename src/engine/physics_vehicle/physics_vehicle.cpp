#include "engine/physics_vehicle/physics_vehicle.h"

#include <math.h>

#include "lib/log.h"

f32 physics_curve4_eval(const WheelFrictionCurve* curve, f32 x) {
    const u32 n = curve->count > 4 ? 4 : curve->count;
    if (n == 0) return 0.0f;
    u32 i = n;
    if (x != x) {
        i = 0;
    } else {
        for (u32 k = 0; k < n; ++k) {
            if (x <= curve->keys[k]) {
                i = k;
                break;
            }
        }
    }
    if (i == 0) return curve->values[0];
    if (i == n) return curve->values[n - 1];
    const f32 k0 = curve->keys[i - 1], k1 = curve->keys[i];
    const f32 v0 = curve->values[i - 1], v1 = curve->values[i];
    return v0 + (v1 - v0) * (x - k0) / (k1 - k0);
}

f32 physics_wheel_combine_friction(WheelFrictionWeights weights, f32 tyre, f32 ground) {
    if (weights.tyre_weight == 0.0f) return sqrtf(tyre * ground);
    KX_ASSERTF(weights.tyre_weight > 0.0f && weights.ground_weight >= 0.0f,
               "assert triggered: physics_wheel_combine_friction: weights must be tire > 0 and ground >= 0");
    return (weights.tyre_weight * tyre + weights.ground_weight * ground) / (weights.tyre_weight + weights.ground_weight);
}

void physics_wheel_drive(const WheelSettings* settings, WheelContact* contact, f32 drive_torque, f32 h) {
    contact->spin_speed += drive_torque * h / settings->inertia;
}

void physics_wheel_brake(const WheelSettings* settings, WheelContact* contact, f32 brake, f32 handbrake, f32 h) {
    const f32 t = brake * settings->brake_torque + handbrake * settings->handbrake_torque;
    if (!(t > 0.0f)) {
        contact->brake_limit = 0.0f;
        return;
    }
    const f32 stop = fabsf(contact->spin_speed) * settings->inertia / h;
    if (t > stop) {
        contact->spin_speed = 0.0f;
        contact->brake_limit = (t - stop) * h / settings->radius;
    } else {
        const f32 sign = contact->spin_speed < 0.0f ? -1.0f : 1.0f;
        contact->spin_speed -= sign * t * h / settings->inertia;
        contact->brake_limit = 0.0f;
    }
}

void physics_wheel_friction_update(const WheelSettings* settings, WheelContact* contact, f32 h,
                                   v3 chassis_linear_velocity, v3 chassis_angular_velocity, v3 chassis_center,
                                   f32 ground_friction, WheelFrictionWeights weights) {
    contact->spin_speed = fmaxf(1.0f - h * settings->spin_damping, 0.0f) * contact->spin_speed;
    contact->spin_angle = fmodf(contact->spin_angle + contact->spin_speed * h, 6.2831855f);
    if (!contact->in_contact) {
        contact->slip_ratio = 0.0f;
        contact->slip_angle = 0.0f;
        contact->longitudinal_friction = 0.0f;
        contact->lateral_friction = 0.0f;
        return;
    }
    const v3 n = contact->contact_normal;
    const v3 r = v3_sub(contact->contact_point, chassis_center);
    const v3 v = v3_sub(v3_add(chassis_linear_velocity, v3_cross(chassis_angular_velocity, r)), contact->ground_velocity);
    const v3 vt = v3_sub(v, v3_scale(n, v3_dot(n, v)));
    const f32 v_long = v3_dot(vt, contact->longitudinal_dir);
    const f32 s = v_long < 0.0f ? -1.0f : 1.0f;
    contact->slip_ratio = fabsf((contact->spin_speed * settings->radius - v_long) / (s * fmaxf(fabsf(v_long), 0.001f)));
    const f32 vt_len = v3_length(vt);
    contact->slip_angle = vt_len < 0.001f ? 0.0f : acosf(fminf(fabsf(v_long) / vt_len, 1.0f));
    const f32 mu_long = physics_curve4_eval(&settings->longitudinal_curve, contact->slip_ratio);
    const f32 mu_lat = physics_curve4_eval(&settings->lateral_curve, contact->slip_angle * 57.295776f);
    contact->longitudinal_friction = physics_wheel_combine_friction(weights, mu_long, ground_friction);
    contact->lateral_friction = physics_wheel_combine_friction(weights, mu_lat, ground_friction);
}

void physics_anti_roll_apply(WheelContact* a, WheelContact* b, f32 stiffness, f32 h) {
    if (a->in_contact && b->in_contact) {
        const f32 c = (b->suspension_length - a->suspension_length) * stiffness * h;
        a->anti_roll_bias = -c;
        b->anti_roll_bias = c;
    } else {
        a->anti_roll_bias = 0.0f;
        b->anti_roll_bias = 0.0f;
    }
}

quat physics_quat_from_axis_angle(v3 axis, f32 angle) {
    const f32 s = sinf(0.5f * angle);
    return quat{axis.x * s, axis.y * s, axis.z * s, cosf(0.5f * angle)};
}

quat physics_quat_integrate(quat q, v3 rotation_vector, f32 scale) {
    const f32 len = v3_length(rotation_vector);
    if (!(len > 1e-6f)) return q;
    const quat r = physics_quat_from_axis_angle(v3_scale(rotation_vector, 1.0f / len), len * scale);
    return quat_normalize_or_identity(quat_mul(r, q));
}
