/*
 * Advances one pod over the terrain for a step and answers the ground queries the pod rules share.
 * dv_pod_ground takes the handling pass's velocity in a DvPodMotion and projects the next
 * position. It deflects that position off steep slopes and off the drop beside raised road, then
 * finds the hull ground, fluid depth and hover lift. Finally it writes position, rotation,
 * velocity and the derived outputs back to the car. Each query falls back to a fixed answer when
 * the heightfield is null or not ready, so the step still runs without one. In kart mode both
 * deflections call dv_pod_align_yaw to swing the yaw toward the new velocity.
 */
#include "dravella/dv_car_ground.h"

#include <math.h>

#include "dravella/dv_car_contacts.h"
#include "dravella/dv_world.h"
#include "dravella/dv_world_terrain.h"

// Without a ready heightfield the ground is a flat plane at 0 with an up normal. The normal is
// written only when a pointer is passed, and then the combined height-and-normal query replaces
// the plain height query.
f32 dv_ground_height(const DvHeightfield* hf, f32 x, f32 z, v3* normal) {
    if (!hf || !hf->ready) {
        if (normal) *normal = v3{0.0f, 1.0f, 0.0f};
        return 0.0f;
    }
    if (normal) return terrain_height_normal_at(&hf->terrain, x, z, normal);
    return terrain_height_at(&hf->terrain, x, z);
}

f32 dv_ground_road_distance(const DvHeightfield* hf, f32 x, f32 z) {
    // A null or unbuilt heightfield reports DV_HEIGHTFIELD_FAR, so any comparison against the road
    // half-width treats the point as off road.
    if (!hf || !hf->ready) return DV_HEIGHTFIELD_FAR;
    return dv_heightfield_sample(hf, DV_HEIGHTFIELD_ROAD_DISTANCE, x, z);
}

f32 dv_ground_lap_distance(const DvHeightfield* hf, const DvTrack* track, f32 x, f32 z) {
    if (!hf || !hf->ready) return 0.0f;
    // A null track passes a lap length of 0 to the heightfield reader.
    return dv_heightfield_lap_distance(hf, x, z, track ? track->lap_length : 0.0f);
}

// dv_pod_ground measures fluid depth and pass-over clearance against this sum of base level, lift
// and height.
f32 dv_setpiece_top(const DvSetpiece* sp) { return sp->level + sp->lift + sp->height; }

static f32 dv_car_ground_clampf(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }

void dv_pod_align_yaw(DvPod* pod, const f32 velocity[3], f32 dt) {
    const f32 vx = velocity[0], vz = velocity[2];
    // Squared horizontal speed under 25 (5 m/s) leaves yaw alone.
    if (vx * vx + vz * vz < 25.0f) return;
    f32 d = atan2f(vx, vz) - pod->yaw;
    if (fabsf(d) > 1e6f) d = 0.0f;
    const f32 two_pi = 6.28318531f;
    // Wraps the difference into [-pi, pi) by removing whole turns. For example, target 3.0 and yaw
    // -3.0 give d = 6.0, which wraps to about -0.283. Only gaps under 1.2 rad are followed, by a
    // fraction 7*dt clamped to [0, 1], which is about 0.058 of the gap per call at dt = 1/120.
    d = d - two_pi * floorf((d + 3.14159265f) / two_pi);
    if (fabsf(d) < 1.2f) pod->yaw += dv_car_ground_clampf(7.0f * dt, 0.0f, 1.0f) * d;
}

static f32 dv_road_half_width(const DvHeightfield* hf, const DvTrack* track) {
    // The track's own half-width wins when positive; otherwise the heightfield's is used, or 0
    // when both are missing.
    if (track && track->half_width > 0.0f) return track->half_width;
    return hf ? hf->road_half_width : 0.0f;
}

// A track counts only if it has samples and a positive lap length; otherwise the edge push-back
// and all set-piece checks are skipped.
static b32 dv_track_usable(const DvTrack* track) { return track && track->count > 0 && track->lap_length > 0.0f; }

void dv_pod_ground(DvCar* car, DvPod* pod, DvCarEvents* events, const DvHeightfield* hf, const DvTrack* track,
                   const DvPodMotion* m) {
    const f32 dt = m->dt, s = m->s, c = m->c;
    const f32 x = car->position[0], y = car->position[1], z = car->position[2];
    f32 vx = m->vx, vy = m->vy, vz = m->vz;
    const b32 built = hf && hf->ready;
    const b32 has_track = dv_track_usable(track);
    const f32 half_width = dv_road_half_width(hf, track);

    // 36. Where the pod would go.
    f32 P[3] = {x + vx * dt, y + vy * dt, z + vz * dt};

    // 37. Steep terrain is a wall.
    v3 n;
    f32 h = dv_ground_height(hf, P[0], P[2], &n);
    // While road_gap is positive the sampled height is lowered by 8, which lowers both the wall
    // test and the hover floor.
    if (pod->road_gap > 0.0f) h -= 8.0f;
    const f32 nl = sqrtf(n.x * n.x + n.z * n.z);
    // A wall is terrain higher than a quarter metre below the pod's centre, with a normal flatter
    // than n.y 0.68 (about 47 degrees from up) and a horizontal part long enough to normalise. ux,
    // uz is the unit outward direction.
    if (h > y - 0.25f && n.y < 0.68f && nl >= 1e-3f) {
        const f32 ux = n.x / nl, uz = n.z / nl;
        // side is the horizontal normal's component across the heading and tells the damage rule
        // which flank hit. closing is the speed into the wall, halved for karts.
        const f32 side = n.x * c - n.z * s;
        const f32 closing = -(vx * ux + vz * uz) * (m->kart ? 0.5f : 1.0f);
        const f32 before = pod->damage_contact;
        dv_pod_contact_damage(pod, events, P, side, closing);
        // Only the damage this contact added is booked as slope damage.
        pod->damage_slopes += pod->damage_contact - before;
        const f32 w = vx * ux + vz * uz;
        // Only the velocity into the wall is reflected, with 5% extra. For example, w = -10 along
        // the normal becomes +0.5 outward.
        if (w < 0.0f) vx -= 1.05f * w * ux, vz -= 1.05f * w * uz;
        if (m->kart) {
            const f32 vel[3] = {vx, vy, vz};
            dv_pod_align_yaw(pod, vel, dt);
        }
        // P is rebuilt from the original position with an extra 2.5 m/s outward. That offset moves
        // the pod this step but is not stored in the velocity.
        P[0] = x + (vx + 2.5f * ux) * dt, P[1] = y + vy * dt, P[2] = z + (vz + 2.5f * uz) * dt;
        h = dv_ground_height(hf, P[0], P[2], &n);
    }

    // 38. Road edges above a drop push back toward the road.
    if (built && has_track) {
        const f32 lap = dv_ground_lap_distance(hf, track, P[0], P[2]);
        const DvSetpiece* sp = dv_track_setpiece_at(track, lap, 4.0f);
        // Set-pieces of kind 3 or 4 at this lap distance switch the edge push-back off.
        const b32 deadly = sp && (sp->kind == 3 || sp->kind == 4);
        if (!deadly && dv_ground_road_distance(hf, P[0], P[2]) > half_width + 2.0f &&
            dv_track_sample(track, lap).y - h > 5.0f) {
            // Central differences over 2 m give the direction in which the road distance falls,
            // that is, back toward the centre line. A zero gradient skips the push.
            const f32 gx = dv_ground_road_distance(hf, P[0] - 1.0f, P[2]) - dv_ground_road_distance(hf, P[0] + 1.0f, P[2]);
            const f32 gz = dv_ground_road_distance(hf, P[0], P[2] - 1.0f) - dv_ground_road_distance(hf, P[0], P[2] + 1.0f);
            const f32 g2 = gx * gx + gz * gz;
            if (g2 > 1e-6f) {
                const f32 gl = sqrtf(g2), ex = gx / gl, ez = gz / gl;
                const f32 w = vx * ex + vz * ez;
                if (w < 0.0f) vx -= 1.05f * w * ex, vz -= 1.05f * w * ez;
                if (m->kart) {
                    const f32 vel[3] = {vx, vy, vz};
                    dv_pod_align_yaw(pod, vel, dt);
                }
                P[0] = x + vx * dt, P[1] = y + vy * dt, P[2] = z + vz * dt;
                h = dv_ground_height(hf, P[0], P[2], &n);
            }
        }
    }

    // 39. The ground under the hull: the mean across the pod, at most 0.6 m above the centre.
    f32 ground = h;
    // Without a road gap, the two samples 1.8 m either side across the heading are averaged, then
    // kept between h and h + 0.6. For example, h = 10 with sides 11 and 12 gives a mean of 11.5,
    // which is capped to 10.6.
    if (pod->road_gap <= 0.0f) {
        const f32 hl = dv_ground_height(hf, P[0] + 1.8f * c, P[2] - 1.8f * s, nullptr);
        const f32 hr = dv_ground_height(hf, P[0] - 1.8f * c, P[2] + 1.8f * s, nullptr);
        ground = fmaxf(h, fminf(0.5f * (hl + hr), h + 0.6f));
    }

    // 40. Fluid sheets.
    f32 top = 0.0f;
    // Depth is cleared every step and is set only over a nearby set-piece of kind 1, as its top
    // above the terrain.
    pod->water_depth = 0.0f;
    if (has_track) {
        const f32 lap = dv_ground_lap_distance(hf, track, P[0], P[2]);
        const DvSetpiece* near = dv_track_setpiece_near(track, lap, P[0], P[2]);
        if (near && near->kind == 1) {
            top = dv_setpiece_top(near);
            pod->water_depth = fmaxf(top - h, 0.0f);
        }
    }
    if (pod->water_depth > 0.0f) {
        // Horizontal speed decays at 0.3 per second plus 0.3 per metre of depth, with depth capped
        // at 5. At 5 m and dt = 1/120 each step keeps e^-0.015, about 0.985.
        const f32 decay = expf((-0.3f - 0.3f * fminf(pod->water_depth, 5.0f)) * dt);
        vx *= decay, vz *= decay;
        ground = fmaxf(ground, top);
        // w ramps from 0 at 15 m/s to 1 at 60 m/s. The lens wets at (6.6 - 4.4w)w² times throttle
        // per second, which is 2.2 at full speed and throttle, capped at 1.
        const f32 w = dv_car_ground_clampf((sqrtf(vx * vx + vy * vy + vz * vz) - 15.0f) / 45.0f, 0.0f, 1.0f);
        const f32 t = dv_car_ground_clampf(car->throttle, 0.0f, 1.0f);
        if ((3.0f - 2.0f * w) * w * w * t > 0.0f)
            pod->lens_wet = fminf(pod->lens_wet + (6.6f - 4.4f * w) * w * w * t * dt, 1.0f);
    } else {
        pod->lens_wet = fmaxf(pod->lens_wet - 0.28f * dt, 0.0f);
    }

    // 41. Hover: a spring to 1.9 m above the ground against gravity.
    const f32 clearance = P[1] - ground;
    // Clearance under 3 m is the single test for lift, landings, grounded and probe contact.
    const b32 near = clearance < 3.0f;
    const f32 vy_before = vy;
    f32 lift = 0.0f;
    // Lift is a spring toward 1.9 m at 95 per metre. It is damped by 13 times the velocity along
    // the ground normal over n.y (n.y floored at 0.35), a term that is zero when sliding parallel
    // to a slope. The +24 cancels the gravity of 24 applied next, so the net acceleration is 0 at
    // rest at 1.9 m.
    if (near)
        lift = dv_car_ground_clampf((1.9f - clearance) * 95.0f - ((n.x * vx + n.z * vz) / fmaxf(n.y, 0.35f) + vy) * 13.0f + 24.0f,
                         -150.0f, 220.0f);
    vy += (lift - 24.0f) * dt;
    f32 ny = y + vy * dt;
    // The centre never sinks below 0.7 m over the terrain, or over the fluid top when in fluid;
    // reaching that floor cancels downward speed.
    const f32 floor_y = (pod->water_depth > 0.0f ? top : h) + 0.7f;
    if (ny < floor_y) {
        vy = fmaxf(vy, 0.0f);
        ny = floor_y;
    }

    // 42. How low the pod passes over set-pieces.
    if (has_track) {
        const f32 lap = dv_ground_lap_distance(hf, track, P[0], P[2]);
        const DvSetpiece* s2 = dv_track_setpiece_near(track, lap, P[0], P[2]);
        if (s2) {
            const f32 c2 = ny - dv_setpiece_top(s2);
            // The first sample while sheet_seen is 0 sets the lowest clearance; later samples
            // replace it only when lower. Steps passing under 0.3 m are counted.
            if (!pod->sheet_seen || c2 < pod->sheet_clearance) {
                pod->sheet_clearance = c2;
                pod->sheet_low_s = lap;
                pod->sheet_low_kind = s2->kind;
            }
            pod->sheet_seen = 1;
            if (c2 < 0.3f) pod->sheet_under += 1;
        }
    }

    // 43. Landings.
    if (near && car->air_time > 0.25f) {
        events->landing_count += 1;
        events->landing_air_time = car->air_time;
        events->landing_strength = dv_car_ground_clampf(fabsf(vy_before) / 16.0f, 0.0f, 1.0f);
        events->landing_speed = car->speed;
        if (fabsf(car->yaw_input) < 0.3f) pod->turbo = fmaxf(pod->turbo, 0.5f);
    }
    car->air_time = near ? 0.0f : car->air_time + dt;

    // 44. Attitude.
    const f32 e = 1.0f - expf(-7.0f * dt);
    const f32 hf_ahead = dv_ground_height(hf, P[0] + 2.5f * s, P[2] + 2.5f * c, nullptr);
    const f32 hf_behind = dv_ground_height(hf, P[0] - 2.5f * s, P[2] - 2.5f * c, nullptr);
    pod->pitch -= (dv_car_ground_clampf(atan2f(hf_ahead - hf_behind, 5.0f), -0.32f, 0.32f) + 0.16f * m->lean + pod->pitch) * e;
    pod->bank += ((m->drift_held ? 0.48f : 0.32f) * car->yaw_input + 1.05f * m->roll - pod->bank) * e;
    car->position[0] = P[0], car->position[1] = ny, car->position[2] = P[2];
    const quat qy = {0.0f, sinf(0.5f * pod->yaw), 0.0f, cosf(0.5f * pod->yaw)};
    const quat qx = {sinf(0.5f * pod->pitch), 0.0f, 0.0f, cosf(0.5f * pod->pitch)};
    const quat qz = {0.0f, 0.0f, sinf(0.5f * pod->bank), cosf(0.5f * pod->bank)};
    // The rotation composes yaw, then pitch about x, then bank about z, each built from half-angle
    // quaternions.
    const quat rot = quat_mul(quat_mul(qy, qx), qz);
    car->rotation[0] = rot.x, car->rotation[1] = rot.y, car->rotation[2] = rot.z, car->rotation[3] = rot.w;

    // 45. Outputs.
    if (car->held) vx = vy = vz = 0.0f;
    car->velocity[0] = vx, car->velocity[1] = vy, car->velocity[2] = vz;
    car->forward[0] = s, car->forward[1] = 0.0f, car->forward[2] = c;
    car->speed = sqrtf(vx * vx + vy * vy + vz * vz);
    car->forward_speed = m->f;
    car->lateral_speed = m->l;
    // Forward speed is floored at 0.5 in size so the angle stays finite when nearly stopped.
    car->slip_angle = atan2f(m->l, fmaxf(fabsf(m->f), 0.5f));
    car->grounded = near ? 4u : 0u;
    car->off_road = dv_ground_road_distance(hf, P[0], P[2]) > half_width ? 1.0f : 0.0f;
    car->shown_throttle = pod->stall > 0.0f ? 0.0f : car->throttle;
    car->shown_brake = car->brake;
    // The load target is 0.08 while stalled; otherwise it runs from 0.2 to 1.0 with speed over
    // top_speed. It is eased at 1 - e^(-6dt).
    const f32 load = pod->stall > 0.0f ? 0.08f : 0.2f + 0.8f * dv_car_ground_clampf(car->speed / m->top_speed, 0.0f, 1.0f);
    car->engine_load += (load - car->engine_load) * (1.0f - expf(-6.0f * dt));
    // Acceleration is the velocity change over dt, rotated into the body frame by the inverse
    // rotation and smoothed at 1 - e^(-8dt). A dt of 0 skips this block, but prev_velocity is
    // still stored.
    if (dt > 0.0f) {
        const v3 dv = {(vx - car->prev_velocity[0]) / dt, (vy - car->prev_velocity[1]) / dt,
                       (vz - car->prev_velocity[2]) / dt};
        const v3 ab = quat_rotate(quat_conj(rot), dv);
        const f32 k = 1.0f - expf(-8.0f * dt);
        car->body_accel[0] += (ab.x - car->body_accel[0]) * k;
        car->body_accel[1] += (ab.y - car->body_accel[1]) * k;
        car->body_accel[2] += (ab.z - car->body_accel[2]) * k;
    }
    car->prev_velocity[0] = vx, car->prev_velocity[1] = vy, car->prev_velocity[2] = vz;
    for (u32 k = 0; k < 4; ++k) {
        DvHoverProbe* p = &car->probes[k];
        // Probes with even k sit 1.8 m to one side and odd k 1.8 m to the other. k 0 and 1 are 2 m
        // ahead, k 2 and 3 are 1 m behind, and each is placed on the terrain or on the fluid top.
        const f32 across = (k & 1) == 0 ? 1.8f : -1.8f, along = k < 2 ? 2.0f : -1.0f;
        p->point[0] = P[0] + across * c + along * s;
        p->point[2] = P[2] - across * s + along * c;
        p->point[1] = dv_ground_height(hf, p->point[0], p->point[2], nullptr);
        if (pod->water_depth > 0.0f) p->point[1] = fmaxf(p->point[1], top);
        p->contact = near ? 1u : 0u;
        p->front = k < 2 ? 1u : 0u;
        p->dust = car->speed * 0.4f;
        p->active = 1;
        p->weight = 1.0f;
    }
    car->step_count += 1;
}
