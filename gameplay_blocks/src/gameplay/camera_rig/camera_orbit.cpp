// The orbit camera: circles a point on a sphere, turned with inertia, with animated flights.
#include <math.h>

#include "engine/rendering/camera.h"
#include "gameplay/camera_rig/camera_rig_internal.h"
#include "gameplay/camera_rig/camera_shake.h"

// Places a camera on a sphere around o->target, described by a distance, an azimuth around +Y and
// a polar angle measured down from +Y. Look input builds up pending deltas, and a damped fraction
// of them is applied each frame. A goto request either jumps at once or starts a timed flight that
// moves target and position in straight lines, then recomputes the sphere angles from their
// offset.
static v3 orbit_spherical(const CameraOrbit* o) {
    const f32 sp = sinf(o->polar);
    return v3_madd(o->target, v3{sp * sinf(o->azimuth), cosf(o->polar), sp * cosf(o->azimuth)}, o->distance);
}

static void orbit_from_offset(CameraOrbit* o, v3 offset) {
    o->distance = v3_length(offset);
    o->azimuth = atan2f(offset.x, offset.z);
    // Polar is 0 for a zero offset, and the cosine is clamped so rounding never pushes acosf out
    // of range.
    o->polar = o->distance > 0.0f ? acosf(fminf(fmaxf(offset.y / o->distance, -1.0f), 1.0f)) : 0.0f;
}

static v3 orbit_lerp(v3 a, v3 b, f32 t) { return v3_madd(a, v3_sub(b, a), t); }

void camera_orbit_update(const CameraRigInput* input, Camera* camera, CameraOrbit* o, CameraRigState* state, f32 dt) {
    // Nothing happens until there is a positive distance or a goto request.
    if (!(o->distance > 0.0f) && !o->goto_request) return;
    o->placed = 1;

    if (o->goto_request) {
        o->goto_request = 0;
        if (o->goto_duration > 0.0f) {
            o->from_position = orbit_spherical(o);
            o->from_target = o->target;
            o->to_position = o->goto_position;
            o->to_target = o->goto_target;
            o->fly_duration = o->goto_duration;
            o->fly_t = 0.0f;
            o->flying = 1;
        } else {
            o->target = o->goto_target;
            orbit_from_offset(o, v3_sub(o->goto_position, o->goto_target));
            o->flying = 0;
            o->delta_azimuth = 0.0f;
            o->delta_polar = 0.0f;
        }
    }
    if (input->cancel_fly) o->flying = 0;

    if (o->flying) {
        // A flight stored with no duration (from a saved or edited record) ends at once.
        o->fly_t = o->fly_duration > 0.0f ? fminf(1.0f, o->fly_t + dt / o->fly_duration) : 1.0f;
        const f32 t = o->fly_t;
        // This is a cubic ease-in-out: t = 0.25 gives 0.0625 and t = 0.75 gives 0.9375.
        const f32 e = t < 0.5f ? 4.0f * t * t * t : 1.0f - (2.0f - 2.0f * t) * (2.0f - 2.0f * t) * (1.0f - t);
        o->target = orbit_lerp(o->from_target, o->to_target, e);
        // Position moves in a straight line rather than along the sphere, so distance can shrink
        // partway through a flight.
        orbit_from_offset(o, v3_sub(orbit_lerp(o->from_position, o->to_position, e), o->target));
        if (o->fly_t >= 1.0f) o->flying = 0;
    }

    o->delta_azimuth -= input->look_x;
    o->delta_polar += input->look_y;
    o->azimuth += o->auto_rotate * dt;
    if (input->zoom != 0.0f) o->distance *= expf(input->zoom);

    // Damping is independent of frame rate: at 60 fps, k equals damping. A damping of zero or less
    // applies the deltas at once.
    const f32 k = o->damping > 0.0f ? 1.0f - powf(1.0f - o->damping, 60.0f * dt) : 1.0f;
    o->azimuth += o->delta_azimuth * k;
    const f32 polar_goal = o->polar + o->delta_polar * k;
    o->delta_azimuth *= 1.0f - k;
    o->delta_polar *= 1.0f - k;
    // Tiny leftovers are zeroed so the deltas settle exactly.
    if (fabsf(o->delta_azimuth) < 1e-6f) o->delta_azimuth = 0.0f;
    if (fabsf(o->delta_polar) < 1e-6f) o->delta_polar = 0.0f;

    f32 polar = fmaxf(o->min_polar, polar_goal);
    polar = fminf(polar, o->max_polar > 0.0f ? o->max_polar : 3.14159265f);
    // Polar is kept strictly inside (0, pi) so the view never lies exactly along ±Y.
    o->polar = fminf(fmaxf(polar, 1e-6f), 3.1415918f);
    o->distance = fmaxf(o->min_distance, o->distance);
    if (o->max_distance > 0.0f) o->distance = fminf(o->max_distance, o->distance);

    const v3 pos = orbit_spherical(o);
    camera->pos = pos;
    camera_look_at(camera, o->target);
    if (o->near_plane > 0.0f) camera->near_plane = o->near_plane;
    if (o->far_plane > 0.0f) camera->far_plane = o->far_plane;
    if (o->fov > 0.0f) camera->fov = o->fov;

    o->shake.trauma = fminf(fmaxf(o->shake.trauma + input->trauma_add, 0.0f), 1.0f);
    state->shake = camera_shake_amount(&o->shake, &o->shake_tuning);
    CameraShakeOffsets offsets;
    camera_shake_eval(&offsets, &o->shake, &o->shake_tuning, dt, o->distance);
    camera_apply_offset(camera, &offsets);

    // The published yaw and pitch are converted from the sphere angles; for example, polar pi/2
    // gives pitch 0.
    camera_rig_publish(state, pos, camera, o->target, 3.14159265f + o->azimuth, 1.5707963f - o->polar, o->distance);
}
