/*
 * Turns a trauma value into smooth camera offsets. camera_shake_eval decays the shake's trauma and
 * advances its phase by dt, raises trauma to the tuning exponent through camera_shake_amount, and
 * samples camera_shake_noise on five channels (right, up, roll, pitch, yaw) at the one shared
 * phase. Tuning fields that are zero, negative or NaN fall back to built-in defaults, except pitch
 * and yaw. camera_apply_offset then adds the offsets to a camera after its normal update.
 */
#include "gameplay/camera_rig/camera_shake.h"

#include <math.h>

#include "engine/rendering/camera.h"

// Returns v only when it is above 0; zero, negative and NaN values all take the default d.
static f32 shake_default(f32 v, f32 d) { return v > 0.0f ? v : d; }

static f32 shake_gradient(u32 n, u32 a, u32 b) {
    // Only the low 12 bits of the lattice index enter the hash, which is why the noise repeats
    // every 4096 units of t.
    u32 h = ((n & 0xFFFu) * 0x9E3779B1u) ^ a ^ b;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    // The low 24 bits scaled by 2^-23 give 0 up to just under 2, so the gradient lies in [-1, 1).
    return (f32)(h & 0xFFFFFFu) * (1.0f / 8388608.0f) - 1.0f;
}

f32 camera_shake_noise(u32 seed, u32 channel, f32 t) {
    const u32 a = seed * 0xC2B2AE3Du;
    const u32 b = (channel + 1u) * 0x85EBCA77u;
    const f32 fl = floorf(t);
    if (!(fl > -2147483648.0f && fl < 2147483648.0f)) return 0.0f;  // NaN or beyond an integer lattice
    const i64 i = (i64)fl;
    const f32 f = t - fl;
    const f32 g0 = shake_gradient((u32)i, a, b);
    const f32 g1 = shake_gradient((u32)(i + 1), a, b);
    // Quintic fade: 0 at f = 0 and 1 at f = 1, with zero slope and curvature at both ends, so the
    // curve joins smoothly across lattice points.
    const f32 fade = f * f * f * (f * (6.0f * f - 15.0f) + 10.0f);
    // Blends the ramps g0·f and g1·(f − 1), each 0 at its own lattice point; at f = 0.5 this gives
    // 0.5·(g0 − g1), e.g. 1 for g0 = 1 and g1 = −1.
    const f32 r = 2.0f * (g0 * f + fade * (g1 * (f - 1.0f) - g0 * f));
    return r < -1.0f ? -1.0f : (r > 1.0f ? 1.0f : r);
}

f32 camera_shake_amount(const CameraShake* shake, const CameraShakeTuning* tuning) {
    if (!(shake->trauma > 0.0f)) return 0.0f;
    return powf(shake->trauma, shake_default(tuning->exponent, 2.0f));
}

CameraShakeOffsets* camera_shake_eval(CameraShakeOffsets* out, CameraShake* shake, const CameraShakeTuning* tuning, f32 dt,
                                      f32 translation_scale) {
    const f32 decay = shake_default(tuning->decay, 1.6f);
    const f32 frequency = shake_default(tuning->frequency, 15.0f);
    if (dt > 0.0f) {
        const f32 t = shake->trauma - decay * dt;
        shake->trauma = t > 0.0f ? t : 0.0f;
        shake->phase += frequency * dt;
        // Wraps the phase into [0, 4096), one noise period, so it keeps float precision without a
        // jump in the curve.
        shake->phase -= floorf(shake->phase / 4096.0f) * 4096.0f;
        // Rounding can land exactly on 4096 for a phase just below it.
        if (shake->phase >= 4096.0f) shake->phase = 0.0f;
    }
    *out = CameraShakeOffsets{};
    const f32 amount = camera_shake_amount(shake, tuning);
    if (!(amount > 0.0f)) return out;
    // A non-positive or NaN scale removes only the translation; roll, pitch and yaw still shake.
    const f32 scale = translation_scale > 0.0f ? translation_scale : 0.0f;
    const f32 k = shake_default(tuning->translation, 0.018f) * amount * scale;
    const u32 seed = shake->seed;
    const f32 t = shake->phase;
    out->right = camera_shake_noise(seed, 0, t) * k;
    out->up = camera_shake_noise(seed, 1, t) * k;
    out->roll = camera_shake_noise(seed, 2, t) * amount * shake_default(tuning->roll, 0.02f);
    // Pitch and yaw have no default: a zero amplitude gives no shake on them.
    out->pitch = tuning->pitch > 0.0f ? camera_shake_noise(seed, 3, t) * amount * tuning->pitch : 0.0f;
    out->yaw = tuning->yaw > 0.0f ? camera_shake_noise(seed, 4, t) * amount * tuning->yaw : 0.0f;
    return out;
}

void camera_apply_offset(Camera* camera, const CameraShakeOffsets* o) {
    const quat r = quat_normalize_or_zero(camera->rot);
    const v3 right = quat_rotate(r, v3{1.0f, 0.0f, 0.0f});
    const v3 up = quat_rotate(r, v3{0.0f, 1.0f, 0.0f});
    camera->pos = v3_madd(v3_madd(camera->pos, right, o->right), up, o->up);
    // The offset rotation is multiplied on the right, so it turns the camera about its own axes.
    const quat q = quat_mul(r, camera_yaw_pitch_roll(o->yaw, o->pitch, o->roll));
    camera->rot = quat_normalize_or_identity(q);
}
