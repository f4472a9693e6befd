/*
 * Per-wheel vehicle math used inside the solver: tyre friction from piecewise-linear curves, spin
 * changes from drive, brake and axle motor, anti-roll bias, and four constraint rows per wheel.
 * The rows are suspension, end stop, longitudinal and lateral. They are prepared, warm started,
 * then solved by clamping an accumulated impulse and pushing only dynamic bodies. Body kind 0 adds
 * no velocity, kind 1 adds velocity but is never pushed, and kind 2 does both. The longitudinal
 * row feeds its impulse change back into spin_speed.
 */
#include "engine/physics_vehicle/physics_vehicle.h"

#include <math.h>
#include <string.h>

#include "lib/log.h"

// Interpolates linearly over the first min(count, 4) keys. x at or below the first key, or NaN,
// gives values[0]; x above the last gives values[n-1]. Keys {0, 0.1, 0.5, 1} with values {0, 1,
// 0.8, 0.7} at x 0.3 pick i = 2 and give 1 + (-0.2)(0.2 / 0.4) = 0.9.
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
    // i is the first key with x <= keys[i], so keys[i - 1] < x and k1 > k0; the division never
    // divides by zero.
    const f32 k0 = curve->keys[i - 1], k1 = curve->keys[i];
    const f32 v0 = curve->values[i - 1], v1 = curve->values[i];
    return v0 + (v1 - v0) * (x - k0) / (k1 - k0);
}

// Tyre weight 0 selects the geometric mean, otherwise the weighted average. Tyre 1.2 and ground
// 0.6 give 0.849 with tyre weight 0, and 0.9 with weights 1 and 1.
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
    // stop is the torque that would bring the spin to zero within h. Spin 10, inertia 1 and h 0.01
    // give stop 1000. A torque of 1500 locks the wheel and leaves (1500 - 1000) * 0.01 / radius as
    // brake_limit, the impulse budget for the locked tyre row. Zero spin with any torque locks.
    const f32 stop = fabsf(contact->spin_speed) * settings->inertia / h;
    if (t > stop) {
        contact->spin_speed = 0.0f;
        contact->brake_limit = (t - stop) * h / settings->radius;
    } else {
        // A weaker torque slows the spin toward zero without crossing it, since t <= stop.
        const f32 sign = contact->spin_speed < 0.0f ? -1.0f : 1.0f;
        contact->spin_speed -= sign * t * h / settings->inertia;
        contact->brake_limit = 0.0f;
    }
}

void physics_wheel_friction_update(const WheelSettings* settings, WheelContact* contact, f32 h,
                                   v3 chassis_linear_velocity, v3 chassis_angular_velocity, v3 chassis_center,
                                   f32 ground_friction, WheelFrictionWeights weights) {
    // The factor is floored at 0, so a large h * spin_damping stops the spin instead of reversing
    // it. fmodf keeps spin_angle within one turn of either sign.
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
    // Slip uses the contact point's velocity relative to the ground, projected into the contact
    // plane.
    const v3 v = v3_sub(v3_add(chassis_linear_velocity, v3_cross(chassis_angular_velocity, r)), contact->ground_velocity);
    const v3 vt = v3_sub(v, v3_scale(n, v3_dot(n, v)));
    const f32 v_long = v3_dot(vt, contact->longitudinal_dir);
    const f32 s = v_long < 0.0f ? -1.0f : 1.0f;
    // Slip ratio is |spin * radius - v_long| over |v_long| floored at 0.001, which keeps it finite
    // at standstill. Spin 10, radius 0.3 and v_long 2 give |3 - 2| / 2 = 0.5.
    contact->slip_ratio = fabsf((contact->spin_speed * settings->radius - v_long) / (s * fmaxf(fabsf(v_long), 0.001f)));
    const f32 vt_len = v3_length(vt);
    // Angle between the tangential velocity and the rolling direction, 0 below 0.001 tangential
    // speed. The clamp at 1 keeps acosf in its domain. The lateral curve reads the angle in
    // degrees.
    contact->slip_angle = vt_len < 0.001f ? 0.0f : acosf(fminf(fabsf(v_long) / vt_len, 1.0f));
    const f32 mu_long = physics_curve4_eval(&settings->longitudinal_curve, contact->slip_ratio);
    const f32 mu_lat = physics_curve4_eval(&settings->lateral_curve, contact->slip_angle * 57.295776f);
    contact->longitudinal_friction = physics_wheel_combine_friction(weights, mu_long, ground_friction);
    contact->lateral_friction = physics_wheel_combine_friction(weights, mu_lat, ground_friction);
}

void physics_anti_roll_apply(WheelContact* a, WheelContact* b, f32 stiffness, f32 h) {
    if (a->in_contact && b->in_contact) {
        // The wheel with the longer suspension gets +c and the shorter one -c;
        // physics_wheel_rows_prepare adds this to its suspension row bias. One wheel off the
        // ground clears both.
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
    // Vectors of length 1e-6 or less, or NaN, leave q as is. Otherwise q is turned by |v| * scale
    // about v's direction, applied on the left and renormalised.
    if (!(len > 1e-6f)) return q;
    const quat r = physics_quat_from_axis_angle(v3_scale(rotation_vector, 1.0f / len), len * scale);
    return quat_normalize_or_identity(quat_mul(r, q));
}

static void physics_vehicle_row_push(const WheelRow* row, const WheelBodyView* a, WheelVelocity* va,
                                     const WheelBodyView* b, WheelVelocity* vb, v3 d, f32 delta) {
    // Applies an impulse delta along d: body a moves against d and body b with it. Only kind 2
    // bodies change, through the angular terms physics_wheel_row_mass stored.
    if (a->kind == 2) {
        va->linear = v3_sub(va->linear, v3_scale(d, delta * a->inverse_mass));
        va->angular = v3_sub(va->angular, v3_scale(row->inv_inertia_ang_chassis, delta));
    }
    if (b->kind == 2) {
        vb->linear = v3_add(vb->linear, v3_scale(d, delta * b->inverse_mass));
        vb->angular = v3_add(vb->angular, v3_scale(row->inv_inertia_ang_ground, delta));
    }
}

b32 physics_vehicle_row_solve(WheelRow* row, const WheelBodyView* a, WheelVelocity* va, const WheelBodyView* b,
                              WheelVelocity* vb, v3 direction, f32 lower, f32 upper) {
    const v3 d = direction;
    f32 cdot;
    // cdot is a's velocity relative to b along the row: d·(va - vb) plus the angular Jacobian
    // terms, with kind-0 bodies left out.
    if (a->kind != 0) {
        cdot = v3_dot(d, va->linear) - (b->kind != 0 ? v3_dot(d, vb->linear) : 0.0f) + v3_dot(row->ang_chassis, va->angular);
    } else {
        cdot = -v3_dot(d, vb->linear);
    }
    if (b->kind != 0) cdot -= v3_dot(row->ang_ground, vb->angular);
    const f32 old = row->impulse;
    // Soft accumulated impulse: softness * old and bias shift the target. The clamp bounds the
    // running total, not the step, so lower = upper pins the total.
    const f32 next = fminf(fmaxf(old + row->mass * (cdot - (row->softness * old + row->bias)), lower), upper);
    row->impulse = next;
    const f32 delta = next - old;
    if (delta == 0.0f) return 0;
    physics_vehicle_row_push(row, a, va, b, vb, d, delta);
    return 1;
}

void physics_vehicle_row_apply(WheelRow* row, const WheelBodyView* a, WheelVelocity* va, const WheelBodyView* b,
                               WheelVelocity* vb, v3 direction, f32 scale) {
    // Rescales the stored impulse and re-applies all of it; scale 0 clears it without a push.
    row->impulse *= scale;
    if (row->impulse == 0.0f) return;
    physics_vehicle_row_push(row, a, va, b, vb, direction, row->impulse);
}

static const f32 PHYSICS_VEHICLE_FLT_MAX = 3.4028235e38f;

b32 physics_vehicle_suspension_solve(const WheelContact* contact, WheelRow* rows, const WheelBodyView* chassis,
                                     WheelVelocity* chassis_velocity, const WheelBodyView* ground,
                                     WheelVelocity* ground_velocity) {
    // Rows act along -n, so a positive impulse pushes the chassis along +n. The bounds [0,
    // FLT_MAX] let the suspension and end stop push but never pull. Rows with mass 0 are switched
    // off and skipped.
    if (!contact->in_contact) return 0;
    const v3 d = v3_neg(contact->contact_normal);
    b32 changed = 0;
    for (int r = WHEEL_ROW_SUSPENSION; r <= WHEEL_ROW_END_STOP; ++r) {
        if (rows[r].mass == 0.0f) continue;
        changed |= physics_vehicle_row_solve(&rows[r], chassis, chassis_velocity, ground, ground_velocity, d, 0.0f,
                                             PHYSICS_VEHICLE_FLT_MAX);
    }
    return changed;
}

b32 physics_vehicle_axle_motor_solve(WheelAxleMotor* motor, const WheelSettings* settings, WheelContact* contact, f32 h) {
    if (!(motor->motor_max_torque > 0.0f)) return 0;
    // The accumulated motor impulse is clamped to ±max torque * h. Target 20, spin 10 and inertia
    // 0.5 ask for 5; a limit of 100 * 0.01 = 1 clamps it to 1, and spin becomes 10 + 1 / 0.5 = 12.
    const f32 limit = motor->motor_max_torque * h;
    const f32 old = motor->motor_impulse;
    const f32 next =
        fminf(fmaxf(old + (motor->motor_speed - contact->spin_speed) * settings->inertia, -limit), limit);
    motor->motor_impulse = next;
    contact->spin_speed += (next - old) / settings->inertia;
    return next != old;
}

void physics_vehicle_axle_motor_warm_start(const WheelAxleMotor* motor, const WheelSettings* settings,
                                           WheelContact* contact) {
    if (motor->motor_max_torque > 0.0f) contact->spin_speed += motor->motor_impulse / settings->inertia;
}

b32 physics_vehicle_tyre_friction_solve(WheelFrictionItem* items, i32 count, const WheelBodyView* chassis,
                                        WheelVelocity* chassis_velocity) {
    b32 changed = 0;
    for (i32 i = 0; i < count; ++i) {
        WheelFrictionItem* it = &items[i];
        WheelContact* c = it->contact;
        if (!c->in_contact) continue;
        WheelRow* row = &it->rows[WHEEL_ROW_LONGITUDINAL];
        // Normal load is this iteration's suspension plus end-stop impulse, so friction limits
        // follow the latest suspension solve. The lateral limit is saved for the second loop.
        const f32 n = it->rows[WHEEL_ROW_SUSPENSION].impulse + it->rows[WHEEL_ROW_END_STOP].impulse;
        c->lateral_limit = n * c->lateral_friction;
        const v3 r = v3_sub(c->contact_point, chassis->center);
        const v3 v = v3_sub(v3_add(chassis_velocity->linear, v3_cross(chassis_velocity->angular, r)), c->ground_velocity);
        const f32 s = v3_dot(c->longitudinal_dir, v);
        const f32 f = n * c->longitudinal_friction;
        const v3 d = v3_neg(c->longitudinal_dir);
        // Locked wheel: the row may only oppose sliding, within [-hold, 0] when moving forward,
        // where hold is the smaller of friction and brake limit. A positive impulse pushes the
        // chassis along longitudinal_dir.
        if (c->brake_limit != 0.0f) {
            const f32 hold = fminf(f, c->brake_limit);
            const f32 lo = s >= 0.0f ? -hold : 0.0f, hi = s >= 0.0f ? 0.0f : hold;
            changed |= physics_vehicle_row_solve(row, chassis, chassis_velocity, it->ground, it->ground_velocity, d, lo, hi);
        } else {
            const f32 t = row->impulse;
            const f32 radius = it->settings->radius, inertia = it->settings->inertia;
            // Rolling wheel: the target total is the current one plus the impulse that would bring
            // spin to s / radius, clamped to ±f. Spin 12, s 3, radius 0.3 and inertia 0.9 add (12
            // - 10) * 0.9 / 0.3 = 6. The spin then takes the opposite reaction.
            const f32 target = fminf(fmaxf((c->spin_speed - s / radius) * inertia / radius + t, -f), f);
            changed |= physics_vehicle_row_solve(row, chassis, chassis_velocity, it->ground, it->ground_velocity, d,
                                                 target, target);
            c->spin_speed -= (row->impulse - t) * radius / inertia;
        }
    }
    // Lateral rows run after every wheel's longitudinal row, bounded by the load saved in the
    // first loop.
    for (i32 i = 0; i < count; ++i) {
        WheelFrictionItem* it = &items[i];
        WheelContact* c = it->contact;
        if (!c->in_contact) continue;
        changed |= physics_vehicle_row_solve(&it->rows[WHEEL_ROW_LATERAL], chassis, chassis_velocity, it->ground,
                                             it->ground_velocity, v3_neg(c->lateral_dir), -c->lateral_limit,
                                             c->lateral_limit);
    }
    return changed;
}

void physics_vehicle_rows_warm_start(WheelRow* rows, const WheelContact* contact, const WheelBodyView* chassis,
                                     WheelVelocity* chassis_velocity, const WheelBodyView* ground,
                                     WheelVelocity* ground_velocity, f32 scale) {
    if (!contact->in_contact) return;
    const v3 n = v3_neg(contact->contact_normal);
    physics_vehicle_row_apply(&rows[WHEEL_ROW_SUSPENSION], chassis, chassis_velocity, ground, ground_velocity, n, scale);
    physics_vehicle_row_apply(&rows[WHEEL_ROW_END_STOP], chassis, chassis_velocity, ground, ground_velocity, n, scale);
    // The longitudinal impulse is cleared (scale 0) and starts each solve from zero; the other
    // rows keep their scaled impulse.
    physics_vehicle_row_apply(&rows[WHEEL_ROW_LONGITUDINAL], chassis, chassis_velocity, ground, ground_velocity,
                              v3_neg(contact->longitudinal_dir), 0.0f);
    physics_vehicle_row_apply(&rows[WHEEL_ROW_LATERAL], chassis, chassis_velocity, ground, ground_velocity,
                              v3_neg(contact->lateral_dir), scale);
}

// World inverse inertia times v: rotate into the principal frame (rotation * mount), scale by the
// diagonal inverse inertia, rotate back.
v3 physics_world_inverse_inertia_apply(const WheelBodyView* view, v3 v) {
    const quat r = quat_normalize_or_zero(quat_mul(view->rotation, view->mount));
    const v3 local = quat_rotate(quat_conj(r), v);
    const v3 scaled = {local.x * view->inverse_inertia.x, local.y * view->inverse_inertia.y,
                       local.z * view->inverse_inertia.z};
    return quat_rotate(r, scaled);
}

f32 physics_wheel_row_mass(WheelRow* row, const WheelBodyView* a, v3 r_a, const WheelBodyView* b, v3 r_b, v3 u) {
    const f32 impulse = row->impulse;
    // Everything but the accumulated impulse is cleared, so the caller sets softness, bias and
    // mass afterwards.
    memset(row, 0, sizeof(*row));
    row->impulse = impulse;
    f32 k = 0.0f;
    // Kind 0 gets no angular terms. Kind 1 gets the Jacobian term that cdot reads but adds no
    // mass. Only kind 2 adds 1/m + (r × u)·I⁻¹(r × u) to K, so K is 0 with no dynamic body.
    if (a->kind != 0) {
        row->ang_chassis = v3_cross(r_a, u);
        if (a->kind == 2) {
            row->inv_inertia_ang_chassis = physics_world_inverse_inertia_apply(a, row->ang_chassis);
            k += a->inverse_mass + v3_dot(row->ang_chassis, row->inv_inertia_ang_chassis);
        }
    }
    if (b->kind != 0) {
        row->ang_ground = v3_cross(r_b, u);
        if (b->kind == 2) {
            row->inv_inertia_ang_ground = physics_world_inverse_inertia_apply(b, row->ang_ground);
            k += b->inverse_mass + v3_dot(row->ang_ground, row->inv_inertia_ang_ground);
        }
    }
    return k;
}

// A rigid row: effective mass 1 / K, or the row switched off (impulse and mass 0) when K is 0.
static void physics_wheel_rigid_row(WheelRow* row, f32 k) {
    if (k == 0.0f) {
        row->impulse = 0.0f;
        row->mass = 0.0f;
        return;
    }
    row->softness = 0.0f;
    row->bias = 0.0f;
    row->mass = 1.0f / k;
}

static void physics_wheel_row_off(WheelRow* row) {
    row->mass = 0.0f;
    row->impulse = 0.0f;
}

void physics_wheel_rows_prepare(const WheelSettings* settings, const WheelContact* contact, WheelRow* rows, f32 h,
                                const WheelBodyView* chassis, const WheelBodyView* ground) {
    if (!contact->in_contact) {
        for (int i = 0; i < 4; ++i) physics_wheel_row_off(&rows[i]);
        return;
    }
    const v3 n = contact->contact_normal;
    const v3 down = v3_neg(n);
    const v3 r_a = v3_sub(contact->contact_point, chassis->center);
    const v3 r_b = v3_sub(contact->contact_point, ground->center);
    WheelRow* sus = &rows[WHEEL_ROW_SUSPENSION];
    if (settings->max_length > settings->min_length) {
        const f32 k_mass = physics_wheel_row_mass(sus, chassis, r_a, ground, r_b, down);
        const v3 dir = quat_rotate(quat_normalize_or_zero(chassis->rotation), settings->suspension_dir);
        // Spring and damper act along the suspension while the row acts along the normal. Dividing
        // by the cosine between them stiffens a tilted suspension, at most tenfold because of the
        // 0.1 floor.
        const f32 tilt = fmaxf(0.1f, v3_dot(dir, down));
        const f32 k = settings->stiffness / tilt, c = settings->damping / tilt;
        if (k_mass == 0.0f) {
            physics_wheel_row_off(sus);
        } else if (k > 0.0f || c > 0.0f) {
            // g = 1 / ((k h + c) h): k 20000, c 2000 and h 0.01 give 1 / 22 ≈ 0.045 and k h g ≈
            // 9.09. A length 0.2 short of max_length + spring_rest_offset then gives bias ≈ -1.82,
            // which raises the impulse and pushes out.
            const f32 g = 1.0f / ((k * h + c) * h);
            sus->softness = g;
            sus->bias = k * h * g * (contact->suspension_length - settings->max_length - settings->spring_rest_offset) +
                        contact->anti_roll_bias;
            sus->mass = 1.0f / (g + k_mass);
        } else {
            sus->softness = 0.0f;
            sus->bias = contact->anti_roll_bias;
            sus->mass = 1.0f / k_mass;
        }
    } else {
        physics_wheel_row_off(sus);
    }
    WheelRow* stop = &rows[WHEEL_ROW_END_STOP];
    // The end stop is rigid and active only while the suspension is shorter than min_length.
    if (contact->suspension_length < settings->min_length)
        physics_wheel_rigid_row(stop, physics_wheel_row_mass(stop, chassis, r_a, ground, r_b, down));
    else
        physics_wheel_row_off(stop);
    WheelRow* lon = &rows[WHEEL_ROW_LONGITUDINAL];
    physics_wheel_rigid_row(lon, physics_wheel_row_mass(lon, chassis, r_a, ground, r_b, v3_neg(contact->longitudinal_dir)));
    WheelRow* lat = &rows[WHEEL_ROW_LATERAL];
    physics_wheel_rigid_row(lat, physics_wheel_row_mass(lat, chassis, r_a, ground, r_b, v3_neg(contact->lateral_dir)));
}

f32 physics_cos_degrees(f32 degrees) {
    // Splits degrees into the nearest multiple of 90 and a remainder in [-45, 45], takes Taylor
    // series for cos and sin of the remainder, and picks by quarter mod 4. 120 gives quarter 1,
    // remainder 30 and -sin 30° = -0.5. -100 gives quarter -1 (q 3), remainder -10 and sin(-10°).
    const f32 quarter = rintf(degrees / 90.0f);
    const f32 x = (degrees - 90.0f * quarter) * 0.017453292f;  // [-pi/4, pi/4]
    const f32 x2 = x * x;
    const f32 c = 1.0f + x2 * (-0.5f + x2 * (1.0f / 24.0f + x2 * (-1.0f / 720.0f + x2 * (1.0f / 40320.0f))));
    const f32 sn = x * (1.0f + x2 * (-1.0f / 6.0f + x2 * (1.0f / 120.0f + x2 * (-1.0f / 5040.0f + x2 / 362880.0f))));
    const i64 q = ((i64)quarter % 4 + 4) % 4;
    if (q == 0) return c;
    if (q == 1) return -sn;
    if (q == 2) return -c;
    return sn;
}

void physics_wheel_axes(const WheelSettings* settings, f32 steer, quat chassis_rotation, v3 ground_normal,
                        v3* longitudinal, v3* lateral) {
    const quat s = physics_quat_from_axis_angle(settings->steer_axis, steer);
    const v3 u = quat_rotate(s, settings->wheel_up);
    const v3 f = quat_rotate(s, settings->wheel_forward);
    const v3 axle = v3_normalize_or_zero(v3_cross(f, u));
    const v3 forward = v3_normalize_or_zero(v3_cross(u, axle));
    const v3 n = ground_normal;
    // The longitudinal direction is the ground-plane direction perpendicular to the world axle,
    // flipped to point along the wheel's world forward.
    v3 d = v3_cross(n, quat_rotate(chassis_rotation, axle));
    if (v3_dot(d, quat_rotate(chassis_rotation, forward)) < 0.0f) d = v3_neg(d);
    const f32 len_sq = v3_dot(d, d);
    // With the axle parallel to n the cross product vanishes, and any unit vector perpendicular to
    // n is used. It is built from the larger of |n.x| and |n.y|, so the divisor stays at least
    // sqrt(1/2) for a unit normal.
    if (len_sq > 1.1754944e-38f) {
        *longitudinal = v3_scale(d, 1.0f / sqrtf(len_sq));
    } else if (fabsf(n.x) > fabsf(n.y)) {
        *longitudinal = v3_scale(v3{n.z, 0.0f, -n.x}, 1.0f / sqrtf(n.x * n.x + n.z * n.z));
    } else {
        *longitudinal = v3_scale(v3{0.0f, n.z, -n.y}, 1.0f / sqrtf(n.y * n.y + n.z * n.z));
    }
    *lateral = v3_normalize_or_zero(v3_cross(*longitudinal, n));
}

void physics_wheel_keep_plane(const WheelSettings* settings, WheelContact* contact, v3 chassis_position,
                              quat chassis_rotation) {
    // Re-projects the suspension ray onto the stored contact plane instead of new ground. With the
    // mount 1 above a plane at 0.2 and a unit straight-down suspension, t = 0.8, and radius 0.3
    // gives length 0.5 before the clamp to [0, max_length].
    if (!contact->in_contact) return;
    const v3 n = contact->contact_normal;
    const v3 m = v3_add(chassis_position, quat_rotate(chassis_rotation, settings->mount_point));
    const v3 d = quat_rotate(chassis_rotation, settings->suspension_dir);
    const f32 j = v3_dot(d, n);
    // Only a ray heading into the plane (d·n below -1e-6) meets it. Otherwise the length becomes
    // max_length and the contact point stays.
    if (j < -1e-6f) {
        const f32 t = v3_dot(v3_sub(contact->contact_point, m), n) / j;
        contact->contact_point = v3_add(m, v3_scale(d, t));
        contact->suspension_length = fminf(settings->max_length, fmaxf(0.0f, v3_dot(d, d) * t - settings->radius));
    } else {
        contact->suspension_length = settings->max_length;
    }
    physics_wheel_axes(settings, contact->steer, chassis_rotation, n, &contact->longitudinal_dir, &contact->lateral_dir);
    contact->hub_plane = v3_dot(n, v3_add(m, v3_scale(d, contact->suspension_length)));
}
