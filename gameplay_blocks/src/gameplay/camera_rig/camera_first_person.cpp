// The first-person camera: a character's eyes with bob, landing dip, recoil, punch, roll, field of
// view kick, zoom, a death slump and rotation-only shake.
#include <math.h>

#include "engine/ecs/transform/ecs_transform.h"
#include "engine/rendering/camera.h"
#include "gameplay/camera_rig/camera_rig_internal.h"
#include "gameplay/camera_rig/camera_shake.h"

// Places a camera at a target entity's eyes each frame and adds short-lived effects on top: walk
// bob, a spring-driven landing dip and punch, fading recoil, strafe roll, a run field of view
// kick, zoom and a slumping death pose. All effect state lives in CameraFirstPerson and is zeroed
// when the camera is first placed or snapped. Input impulses are added before the springs and
// smoothers advance, and the results are summed into position, rotation and field of view. Any
// tuning field that is zero or negative falls back to a built-in default, because fp_or returns v
// only when v > 0 (fp_or(0, 1.52) gives 1.52).
static f32 fp_or(f32 v, f32 d) { return v > 0.0f ? v : d; }

void camera_first_person_update(EcsWorld* w, const CameraRigInput* input, Camera* camera, CameraFirstPerson* c,
                                CameraRigState* state, f32 dt) {
    const WorldTransform* wt = c->target ? (const WorldTransform*)camera_rig_lookup(w, c->target, "WorldTransform") : nullptr;
    if (!wt) return;
    const v3 p = wt->position;
    const CameraRigCharacter* ch = (const CameraRigCharacter*)camera_rig_lookup(w, c->target, "Character");
    const f32* move_x = (const f32*)camera_rig_lookup(w, c->target, "CharacterInput");
    CharacterTuning t = {};
    const CharacterTuning* given = (const CharacterTuning*)camera_rig_lookup(w, c->target, "CharacterTuning");
    if (given) t = *given;
    character_tuning_defaults(&t, &t);

    // 2. Reset.
    if (!c->placed || c->snap) {
        c->zoom = c->bob_phase = c->move_amount = c->roll = c->fov_kick = 0.0f;
        c->recoil_pitch = c->recoil_yaw = c->dip = c->dip_velocity = c->punch = c->punch_velocity = c->death_time = 0.0f;
        c->shake.trauma = 0.0f;
        // Syncing the landing count here stops a landing from before placement from triggering a
        // dip on the first frame.
        c->landings_seen = ch ? ch->landings : 0;
        c->placed = 1;
        c->snap = 0;
    }

    // 3, 4. Look and impulses.
    const f32 limit = fp_or(c->pitch_limit, 1.52f);
    c->yaw -= input->look_x;
    // Pitch is clamped to ±limit, which is 1.52 rad by default, just short of straight up or down.
    // Yaw is not bounded.
    c->pitch = fminf(fmaxf(c->pitch + input->look_y, -limit), limit);
    c->recoil_yaw -= input->recoil_yaw_add;
    c->recoil_pitch += input->recoil_pitch_add;
    c->punch_velocity += input->punch_add;
    c->fov_kick += input->fov_kick_add;
    // Trauma is kept in [0, 1]. The recoil and punch impulses above are not clamped.
    c->shake.trauma = fminf(fmaxf(c->shake.trauma + input->trauma_add, 0.0f), 1.0f);

    // 5, 6. Character and landing dip.
    const b32 grounded = ch ? ch->airborne == 0 : 1;
    const f32 speed = ch ? character_planar_speed(ch) : 0.0f;
    // A changed landing count means a new landing, but it only dips above dip_min_speed. For
    // example, landing at 10 gives dip_velocity -= min(18, 10) * 0.12 = 1.2.
    if (ch && ch->landings != c->landings_seen) {
        if (ch->landing_speed > fp_or(c->dip_min_speed, 3.0f))
            c->dip_velocity -= fminf(fp_or(c->dip_max_speed, 18.0f), ch->landing_speed) * fp_or(c->dip_scale, 0.12f);
        c->landings_seen = ch->landings;
    }

    // 7, 8. Recoil and springs.
    const f32 recoil_lambda = fp_or(c->recoil_lambda, 7.0f);
    c->recoil_pitch = camera_smooth(c->recoil_pitch, 0.0f, recoil_lambda, dt);
    c->recoil_yaw = camera_smooth(c->recoil_yaw, 0.0f, recoil_lambda, dt);
    camera_spring_step(&c->dip, &c->dip_velocity, fp_or(c->dip_stiffness, 160.0f), fp_or(c->dip_damping, 14.0f), dt);
    camera_spring_step(&c->punch, &c->punch_velocity, fp_or(c->punch_stiffness, 220.0f), fp_or(c->punch_damping, 18.0f), dt);

    // 9, 10, 11, 12. Zoom, bob, roll, field of view kick.
    c->zoom = camera_smooth(c->zoom, c->zoom_target, fp_or(c->zoom_lambda, 14.0f), dt);
    if (grounded) {
        // Bob strength aims at speed divided by the reference speed, capped at 1, and the phase
        // advances with speed, so faster movement bobs faster. In the air the strength fades to 0
        // and the phase holds still.
        c->move_amount = camera_smooth(c->move_amount, fminf(speed / fp_or(c->bob_speed_ref, t.run_speed), 1.0f), 10.0f, dt);
        c->bob_phase += fp_or(c->bob_rate, 1.35f) * speed * dt;
    } else {
        c->move_amount = camera_smooth(c->move_amount, 0.0f, 10.0f, dt);
    }
    const f32 air = grounded ? 1.0f : fp_or(c->roll_air_scale, 0.4f);
    const f32 strafe = move_x ? *move_x : 0.0f;
    c->roll = camera_smooth(c->roll, -(fp_or(c->roll_strafe, 0.012f) * strafe * air), fp_or(c->roll_lambda, 8.0f), dt);
    // The run kick is suppressed while any zoom is requested.
    const f32 kick_goal = (ch && ch->running && !(c->zoom_target > 0.0f)) ? fp_or(c->run_fov_kick, 6.0f) : 0.0f;
    c->fov_kick = camera_smooth(c->fov_kick, kick_goal, fp_or(c->fov_kick_lambda, 5.0f), dt);

    // 13. Death.
    f32 u = 0.0f;
    if (input->dead) {
        c->death_time += dt;
        u = fminf(c->death_time / fp_or(c->slump_time, 0.9f), 1.0f);
    } else {
        c->death_time = 0.0f;
    }
    // This is a smoothstep of u. After 0.45 s of death with the default 0.9 s slump, u = 0.5 and
    // slump = 0.5, which lowers the eye by 0.625.
    const f32 slump = u * u * (3.0f - 2.0f * u);

    // 14. Shake, rotation only.
    CameraShakeOffsets shake;
    camera_shake_eval(&shake, &c->shake, &c->shake_tuning, dt, 0.0f);

    // 15. Position.
    const f32 amp = (1.0f - fp_or(c->bob_zoom_damp, 0.8f) * c->zoom) * c->move_amount;
    const f32 sway = cosf(c->bob_phase) * fp_or(c->bob_sway, 0.025f) * amp;
    // Sway moves along (cos yaw, 0, -sin yaw) while the height uses |sin|, so the eye rises twice
    // for each side-to-side cycle.
    camera->pos = v3{p.x + cosf(c->yaw) * sway,
                     p.y + t.eye_height + fabsf(sinf(c->bob_phase)) * fp_or(c->bob_height, 0.045f) * amp + c->dip -
                         fp_or(c->slump_drop, 1.25f) * slump,
                     p.z - sinf(c->yaw) * sway};

    // 16. Rotation.
    const f32 pitch = c->pitch + shake.pitch + c->recoil_pitch + fp_or(c->punch_pitch, 0.02f) * c->punch - fp_or(c->slump_pitch, 0.35f) * slump;
    // Effects are added only to the rendered angles. c->yaw and c->pitch hold just the look input,
    // and those are the values passed to camera_rig_publish.
    const f32 yaw = c->yaw + c->recoil_yaw + shake.yaw;
    const f32 roll = c->roll + shake.roll + fp_or(c->slump_roll, 0.6f) * slump;
    camera->rot = camera_yaw_pitch_roll(yaw, pitch, roll);

    // 17, 18. Planes and field of view.
    if (c->near_plane > 0.0f) camera->near_plane = c->near_plane;
    if (c->far_plane > 0.0f) camera->far_plane = c->far_plane;
    if (c->fov > 0.0f) {
        const f32 zoomed = c->zoom_fov > 0.0f ? c->zoom_fov : c->fov;
        // The field of view blends toward zoom_fov by zoom, and the kick fades as zoom rises. For
        // example, fov 70, zoom_fov 30, zoom 0.5 and kick 6 give 70 - 20 + 3 = 53.
        const f32 goal = c->fov + (zoomed - c->fov) * c->zoom + (1.0f - c->zoom) * c->fov_kick;
        if (fabsf(camera->fov - goal) > 0.01f) camera->fov = goal;
    }

    // 19.
    camera_rig_publish(state, camera->pos, camera, p, c->yaw, c->pitch, 0.0f);
    state->zoom = c->zoom;
    state->bob_phase = c->bob_phase;
    state->move_amount = c->move_amount;
    state->shake = camera_shake_amount(&c->shake, &c->shake_tuning);
}
