// Pod effects: the player's dust, skid and landing bursts, and every pod's flames, wake, damage
// smoke and fire, repair sparks and wreck explosion.
#include <math.h>
#include <string.h>

#include "dravella/dravella.h"
#include "dravella/dv_car.h"
#include "dravella/dv_car_step.h"
#include "dravella/dv_fx.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/transform.h"

// The dust colour 0xD8A070 in linear terms (dv_srgb_to_linear of it, worked out once).
static v3 dv_fx_dust_color(void) {
    // Computed on the first call and reused after that, so the sRGB curve is worked out once
    // however many probes and bursts ask for the dust colour.
    static const v3 linear = dv_srgb_to_linear(0xD8A070);
    return linear;
}

static f32 dv_fx_clamp(f32 x, f32 lo, f32 hi) { return x < lo ? lo : (x > hi ? hi : x); }
static f32 dv_fx_smoothstep(f32 s) { return (3.0f - 2.0f * s) * s * s; }
// Frame-rate independent approach: each call closes the fraction 1 - e^(-rate dt) of the gap to
// `target`. For example, at rate 9 and dt 1/60 that is about 0.139 of the gap per frame, whatever
// the step size.
static f32 dv_fx_ease(f32 level, f32 target, f32 rate, f32 dt) { return level + (1.0f - expf(-rate * dt)) * (target - level); }
static v3 dv_fx_v3(const f32 p[3]) { return v3{p[0], p[1], p[2]}; }
static void dv_fx_put3(f32 out[3], v3 v) {
    out[0] = v.x;
    out[1] = v.y;
    out[2] = v.z;
}
static void dv_fx_color(VfxPlayParams* p, f32 r, f32 g, f32 b, f32 a) {
    p->color[0] = r;
    p->color[1] = g;
    p->color[2] = b;
    p->color[3] = a;
}

// ---------------------------------------------------------------------------------------------
// The player's pod

f32 dv_fx_dust_strength(const DvHoverProbe* probe) {
    // Rear probes throw twice the dust of front ones, and |dust| up to 2 gives none. For example,
    // |dust| 7 gives 1.6 * 1.8 * 5 = 14.4 on a rear probe and 7.2 on a front one.
    if (!probe->contact) return 0.0f;
    const f32 d = fabsf(probe->dust);
    const f32 f = probe->front ? 0.9f : 1.8f;
    return 1.6f * f * fmaxf(d - 2.0f, 0.0f);
}

f32 dv_fx_dust_alpha(f32 dust) {
    // 0.03333334 is 1/30. For example, |dust| 3 clamps t up to 0.15 for alpha 0.239. The 0.38 cap
    // is reached from about |dust| 18, where t is 0.603.
    const f32 t = dv_fx_clamp(fabsf(dust) * 0.03333334f, 0.15f, 1.0f);
    return fminf(0.312f * t + 0.192f, 0.38f);
}

void dv_fx_wheel_update(DvFx* fx, u64 loop, const DvCar* car, const DvHoverProbe* probe) {
    // An airborne probe only silences its loop; position and params keep their last values until
    // contact returns.
    if (!probe->contact) {
        vfx_loop_set_strength(fx->vfx, loop, 0.0f);
        return;
    }
    const f32 d = fabsf(probe->dust);
    const f32 t = dv_fx_clamp(d * 0.03333334f, 0.15f, 1.0f);
    const v3 dust = dv_fx_dust_color();
    const f32 k = 1.06f * 0.98f;
    VfxPlayParams p;
    memset(&p, 0, sizeof p);
    // The puffs face the pod's horizontal heading: atan2 of x over z, so travel along +z gives 0.
    p.angle = atan2f(car->velocity[0], car->velocity[2]);
    dv_fx_color(&p, dust.x * k, dust.y * k, dust.z * k, dv_fx_dust_alpha(probe->dust));
    p.burst_scale[0] = fmaxf(v3_length(dv_fx_v3(car->velocity)), 0.01f);
    // Grows with the same t as the alpha, from 0.679 at t 0.15 to 1.458 at t 1.
    p.burst_scale[1] = 0.9166667f * t + 0.5416666f;
    vfx_loop_set_position(fx->vfx, loop, probe->point);
    vfx_loop_set_strength(fx->vfx, loop, dv_fx_dust_strength(probe));
    vfx_loop_set_params(fx->vfx, loop, &p);
}

static void dv_fx_bursts(DvFx* fx, VfxRequests* requests, const DvCarEvents* ev, const WorldTransform* transform) {
    const v3 dust = dv_fx_dust_color();
    const f32 h = ev->landing_pulse;
    // Soft landings below a pulse of 0.12 make no burst. For example, h 0.5 gives 25 particles,
    // alpha 0.42 and burst scales 5.5 and 1.0, placed 0.45 below the pod's transform.
    if (h > 0.12f) {
        VfxPlayParams p;
        memset(&p, 0, sizeof p);
        dv_fx_put3(p.position, v3{transform->position.x, transform->position.y - 0.45f, transform->position.z});
        p.amount = roundf(34.0f * h + 8.0f);
        dv_fx_color(&p, dust.x * 0.98f, dust.y * 0.98f, dust.z * 0.98f, 0.2f * h + 0.32f);
        p.burst_scale[0] = 6.0f * h + 2.5f;
        p.burst_scale[1] = 0.5454546f * h + 0.7272727f;
        vfx_play(requests, fx->landing, &p);
    }
    const f32 m = ev->impact_pulse;
    // Any positive impact pulse bursts at the impact point. For example, m 1 gives 30 particles
    // and a first scale of 8.
    if (m > 0.0f) {
        VfxPlayParams p;
        memset(&p, 0, sizeof p);
        memcpy(p.position, ev->impact_point, sizeof p.position);
        p.amount = roundf(24.0f * m + 6.0f);
        dv_fx_color(&p, dust.x * 0.98f, dust.y * 0.98f, dust.z * 0.98f, 0.4f);
        p.burst_scale[0] = 5.0f * m + 3.0f;
        p.burst_scale[1] = 1.0f;
        vfx_play(requests, fx->impact, &p);
    }
}

void dv_fx_car_loops_start(DvFx* fx, DvCarFx* c, const DvCar* car) {
    // Safe to call every frame: once started, the eight loop handles stay fixed.
    if (c->loops_started) return;
    for (u32 k = 0; k < 4; ++k) {
        c->dust_loops[k] = vfx_loop_start(fx->vfx, fx->wheel_dust, car->probes[k].point);
        c->skid_loops[k] = vfx_loop_start(fx->vfx, fx->skid, car->probes[k].point);
        // Dust starts silent so nothing puffs before the first dv_fx_wheel_update places and sizes
        // it. The skid loops are left at their default strength.
        vfx_loop_set_strength(fx->vfx, c->dust_loops[k], 0.0f);
    }
    c->loops_started = 1;
}

void dv_fx_pod_update(DvFx* fx, VfxRequests* requests, const DvClock* clock, const DvCar* cars, const DvCarEvents* events,
                      DvCarFx* car_fx, const WorldTransform* transforms, u32 count) {
    // A paused game freezes these effects: nothing moves or bursts. A pod whose loops the main
    // lane has not started yet waits for them.
    for (u32 i = 0; i < count && clock->dt > 0.0f; ++i) {
        DvCarFx* c = &car_fx[i];
        const DvCar* car = &cars[i];
        if (!c->loops_started) continue;
        for (u32 k = 0; k < 4; ++k) {
            dv_fx_wheel_update(fx, c->dust_loops[k], car, &car->probes[k]);
            // The skid strips follow their probe: a loop that stood still would lay no marks.
            vfx_loop_set_position(fx->vfx, c->skid_loops[k], car->probes[k].point);
        }
        const DvCarEvents* ev = &events[i];
        // Only events stamped with this frame become bursts. Remembering the stamp keeps a second
        // flush in the same frame from playing them twice.
        if (ev->frame_stamp == clock->frames && ev->frame_stamp != c->event_stamp) {
            c->event_stamp = ev->frame_stamp;
            dv_fx_bursts(fx, requests, ev, &transforms[i]);
        }
    }
}

void dv_fx_restart_trails(EcsWorld* w) {
    // Trail cutting goes straight to the VFX world, which only the main thread may touch.
    KX_ASSERTF(is_main_thread(), "assert triggered: dv_fx_restart_trails: is_main_thread()%", fa_cstr(""));
    DvFx* fx = (DvFx*)ecs_resource_get(w, ecs_resource_find(w, "DvFx"));
    if (!fx) return;
    // Only the single player DvCarFx is cut. There is nothing to do if it is absent or its skid
    // loops were never started.
    const DvCarFx* c = (const DvCarFx*)ecs_query_get_singleton(fx->car_fx_query, ECS_COMPONENT_REGISTER(w, DvCarFx));
    if (!c || !c->loops_started) return;
    for (u32 k = 0; k < 4; ++k) vfx_loop_break_trails(fx->vfx, c->skid_loops[k]);
}

// ---------------------------------------------------------------------------------------------
// Every pod

f32 dv_fx_distance_factor(b32 player, f32 d) {
    if (player) return 1.0f;
    // 32400 is 180 squared, so the squared distance is compared without a square root. A pod at
    // exactly 180 m still gets 0.08.
    if (d * d > 32400.0f) return 0.0f;
    // u runs from 0 at 35 m to 1 at 160 m. The eased drop of 0.62 gives 0.7 at u 0, 0.39 at u 0.5
    // and 0.08 at u 1.
    const f32 u = dv_fx_clamp((d - 35.0f) * 0.008f, 0.0f, 1.0f);
    return 0.7f - (1.86f - 1.24f * u) * u * u;
}

f32 dv_fx_damage_smoke(f32 v, u32 point) {
    // Engines begin smoking at level 0.3, the tail at 0.6. For example, an engine at 0.65 or the
    // tail at 0.8 both map to 0.5 before the smoothstep, which leaves 0.5.
    const f32 c = point < 2 ? 0.3f : 0.6f;
    return dv_fx_smoothstep(dv_fx_clamp((v - c) / (1.0f - c), 0.0f, 1.0f));
}

// 7.692308 is 1/0.13, so fire ramps over levels 0.85 to 0.98. At 0.915 it gives 0.5.
f32 dv_fx_damage_fire(f32 v) { return dv_fx_smoothstep(dv_fx_clamp((v - 0.85f) * 7.692308f, 0.0f, 1.0f)); }

b32 dv_fx_pod_hidden(const DvPod* pod) {
    // With protection left, the pod toggles every eighth of a second. A benched pod is hidden when
    // its ghost is not live, and otherwise in one eighth-second slot out of every five.
    if (!pod->benched) return pod->protection > 0.0f && ((i64)floorf(pod->protection * 8.0f) & 1) != 0;
    return !pod->ghost_live || (i64)floorf(pod->age * 8.0f) % 5 == 0;
}

// Back set of an engine's nozzle from its centre, by engine part id.
static f32 dv_fx_nozzle_setback(u32 model) {
    // Engine part ids 6 to 12 index this table; ids 1, 4 and 5 have their own values, and every
    // other id uses 1.95 m.
    static const f32 kFrom6[7] = {1.6f, 2.2f, 1.3f, 0.7f, 1.6f, 1.3f, 1.65f};
    if (model >= 6 && model <= 12) return kFrom6[model - 6];
    if (model == 1) return 2.23f;
    if (model == 4) return 2.18f;
    if (model == 5) return 1.05f;
    return 1.95f;
}

struct DvFxPodFrame {
    DvFx* fx;
    const DvCar* car;
    const DvPod* pod;
    const DvCarPose* pose;
    quat rotation;
    v3 origin;
    f32 factor;  // distance factor
    f32 d;       // metres from the player
    b32 player;
    b32 hidden;
    b32 wrecked;
};

// Turns a pod-local offset into a world point through the pose's rotation and origin.
static v3 dv_fx_place(const DvFxPodFrame* f, v3 local) { return v3_add(f->origin, quat_rotate(f->rotation, local)); }

static v3 dv_fx_engine(const DvPod* pod, u32 side) {
    f32 o[3];
    dv_pod_engine_offset(pod, side, o);
    return dv_fx_v3(o);
}

static void dv_fx_loop(DvFx* fx, u64 loop, v3 position, f32 strength, const VfxPlayParams* params) {
    f32 p[3];
    dv_fx_put3(p, position);
    vfx_loop_set_position(fx->vfx, loop, p);
    vfx_loop_set_strength(fx->vfx, loop, strength);
    if (params) vfx_loop_set_params(fx->vfx, loop, params);
}

// Points 0 and 1 sit 1.25 above each engine and point 2 sits at the tail. An engine's level is the
// larger of overall damage and its lost health, while the tail uses damage alone. A wrecked pod
// instead smokes fully with fire 0.75 at each wreck piece, all scaled by the distance factor.
static void dv_fx_damage_points(const DvFxPodFrame* f, DvPodExhaust* x) {
    const DvPod* pod = f->pod;
    for (u32 i = 0; i < 3; ++i) {
        f32 smoke, fire;
        v3 at;
        if (!f->wrecked) {
            const v3 local = i < 2 ? v3_add(dv_fx_engine(pod, i), v3{0.0f, 1.25f, 0.0f}) : v3{0.0f, 0.35f, -4.0f};
            const f32 k = i == 0 ? 1.0f - pod->left_health : (i == 1 ? 1.0f - pod->right_health : 0.0f);
            const f32 v = fmaxf(pod->damage, k);
            smoke = dv_fx_damage_smoke(v, i);
            fire = dv_fx_damage_fire(v);
            at = dv_fx_place(f, local);
        } else {
            smoke = 1.0f;
            fire = 0.75f;
            at = dv_fx_v3(pod->wreck[i].position);
        }
        dv_fx_loop(f->fx, x->smoke_loops[i], at, smoke * f->factor, nullptr);
        dv_fx_loop(f->fx, x->fire_loops[i], at, fire * f->factor, nullptr);
    }
}

static void dv_fx_sparks(const DvFxPodFrame* f, DvPodExhaust* x, f32 dt) {
    const DvPod* pod = f->pod;
    // Sparks only while repairing, with either engine below 0.995 health, and not blinked out. The
    // level eases up at rate 14 and fades at rate 8.
    const b32 sparking = pod->repairing && fminf(pod->left_health, pod->right_health) < 0.995f && !f->hidden;
    x->spark_level = sparking ? dv_fx_ease(x->spark_level, 1.0f, 14.0f, dt) : dv_fx_ease(x->spark_level, 0.0f, 8.0f, dt);
    const v3 r = quat_rotate(f->rotation, v3{1.0f, 0.0f, 0.0f});
    for (u32 j = 0; j < 2; ++j) {
        const f32 phase = 1.7f * (f32)j + pod->age;
        // The sine product spans [-1, 1], so the raw value spans [-0.05, 1.15] before clamping.
        // Each spark point is offset in phase by 1.7.
        const f32 flicker = dv_fx_clamp(0.6f * sinf(3.3f * phase + 1.0f) * sinf(9.0f * phase) + 0.55f, 0.0f, 1.0f);
        const v3 local = v3_add(dv_fx_engine(pod, j), v3{0.35f * sinf(2.1f * phase), 0.55f, 0.6f * sinf(1.3f * phase)});
        // The direction is up, tilted 0.6 along the pod's local x: negative for point 0, positive
        // for point 1.
        const v3 dir = v3_normalize_or_zero(v3_madd(v3{0.0f, 1.0f, 0.0f}, r, j == 0 ? -0.6f : 0.6f));
        // Sparks leave at 5.25 to 9.75 m/s plus the pod's own velocity. `w` is that speed, floored
        // so the divide below stays finite.
        const v3 vel = v3_add(v3_scale(dir, 4.5f * flicker + 5.25f), dv_fx_v3(f->car->velocity));
        const f32 w = fmaxf(v3_length(vel), 0.01f);
        VfxPlayParams p;
        memset(&p, 0, sizeof p);
        dv_fx_put3(p.normal, v3_scale(vel, 1.0f / w));
        dv_fx_color(&p, 1.0f, 1.0f, 1.0f, 1.0f);
        p.burst_scale[0] = 0.13333334f * w;
        p.burst_scale[1] = 1.0f;
        dv_fx_loop(f->fx, x->spark_loops[j], dv_fx_place(f, local), flicker * x->spark_level * f->factor, &p);
    }
}

static void dv_fx_wake(const DvFxPodFrame* f, DvPodExhaust* x) {
    const DvCar* car = f->car;
    f32 height = 0.0f;
    u32 contacts = 0;
    // The wake height is the mean height of the grounded probes. With none grounded, the pose
    // height is used and the wake stays 0.
    for (u32 k = 0; k < 4; ++k) {
        if (!car->probes[k].contact) continue;
        height += car->probes[k].point[1];
        contacts += 1;
    }
    const f32 speed = v3_length(dv_fx_v3(car->velocity));
    f32 wake = 0.0f;
    if (contacts == 0) {
        height = f->pose->position[1];
    } else {
        height /= (f32)contacts;
        // The wake ramps in between 30 and 80 m/s. For example, 55 m/s gives 0.5.
        wake = dv_fx_smoothstep(dv_fx_clamp((speed - 30.0f) * 0.02f, 0.0f, 1.0f));
    }
    if (f->wrecked || f->hidden) wake = 0.0f;
    // Placed 2.5 m behind the pod along its horizontal forward and 0.9 m above the ground height.
    const v3 at = {f->pose->position[0] - 2.5f * car->forward[0], height + 0.9f, f->pose->position[2] - 2.5f * car->forward[2]};
    f32 base = 150.0f;
    if (!f->player) {
        // A rival's wake base rises from 0 at 15 m from the player to 14 at 45 m and beyond, with
        // 7 at 30 m. The player's base is 150.
        const f32 t = dv_fx_clamp((f->d - 15.0f) * 0.033333335f, 0.0f, 1.0f);
        base = (42.0f - 28.0f * t) * t * t;
    }
    VfxPlayParams p;
    memset(&p, 0, sizeof p);
    memcpy(p.normal, car->forward, sizeof p.normal);
    dv_fx_color(&p, f->fx->env_tint[0], f->fx->env_tint[1], f->fx->env_tint[2], 0.5f * wake);
    p.burst_scale[0] = fmaxf(0.78f * speed, 0.01f);
    p.burst_scale[1] = 0.6f * wake + 0.8f;
    dv_fx_loop(f->fx, x->wake_loop, at, wake * base * f->factor, &p);
}

static void dv_fx_flames(const DvFxPodFrame* f, DvPodExhaust* x) {
    const DvPod* pod = f->pod;
    const f32 a = x->throttle_level, b = x->boost_level;
    const v3 back = quat_rotate(f->rotation, v3{0.0f, 0.0f, 1.0f});
    for (u32 j = 0; j < 2; ++j) {
        v3 nozzle = dv_fx_engine(pod, j);
        nozzle.z -= dv_fx_nozzle_setback(dv_pod_engine_model(pod, j));
        // A fast 43 rad/s wobble of plus or minus 6 percent on a healthy flame.
        const f32 wave = sinf(2.0f * (f32)j + 43.0f * pod->age);
        const f32 health = j == 0 ? pod->left_health : pod->right_health;
        f32 flicker = 0.94f + 0.06f * wave;
        // An engine under half health sputters to about 0.14 whenever its health falls below a
        // second, slower sine. So the lower the health, the more often it drops.
        if (health < 0.5f && health < sinf(4.0f * (f32)j + 27.0f * pod->age)) flicker = 0.141f + 0.009f * wave;
        // Brightness runs from 0.55 at idle to 1.55 at full throttle with full boost. Strength,
        // flame size and jet speed grow the same way from eased throttle `a` and boost `b`.
        const f32 q = 0.55f + 0.45f * a + 0.55f * b;
        f32 strength = (0.12f + 0.88f * a + 1.05f * b) * flicker;
        f32 size = 0.28f + 0.72f * a + 0.8f * b;
        f32 k = 6.0f + 30.0f * a + 52.0f * b;
        const f32 ion = j == 0 ? pod->ion_left : pod->ion_right;
        // A stalled, frozen or ion-hit engine keeps 6 percent of its strength, a 6 m/s jet and 30
        // percent of its size.
        if (pod->stall > 0.0f || pod->freeze_time > 0.0f || ion > 0.0f) {
            strength *= 0.06f;
            k = 6.0f;
            size = 0.084f + 0.216f * a + 0.24f * b;
        }
        if (f->wrecked || f->hidden) strength = 0.0f;
        // The flame's world velocity is the pod's velocity minus k m/s along the rotated +z. A
        // near-zero result falls back to backwards along the pod's forward.
        const v3 jet = v3_sub(dv_fx_v3(f->car->velocity), v3_scale(back, k));
        const f32 len = v3_length(jet);
        const v3 dir = len > 0.01f ? v3_scale(jet, 1.0f / len) : v3_neg(dv_fx_v3(f->car->forward));
        VfxPlayParams p;
        memset(&p, 0, sizeof p);
        dv_fx_put3(p.normal, dir);
        dv_fx_color(&p, q * f->fx->flame_tint[0], q * f->fx->flame_tint[1], q * f->fx->flame_tint[2], 1.0f);
        // The first burst scale is the jet speed over 32, floored at 0.001.
        p.burst_scale[0] = fmaxf(len * 0.03125f, 0.001f);
        p.burst_scale[1] = size;
        dv_fx_loop(f->fx, x->flame_loops[j], dv_fx_place(f, nozzle), strength * f->factor, &p);
    }
}

void dv_exhaust_loops_start(DvFx* fx, DvPodExhaust* x, const DvCarPose* pose) {
    // All eleven loops start at the pose position with default strength. dv_exhaust_update moves
    // and scales each of them on its first frame.
    if (x->loops_started) return;
    const f32* at = pose->position;
    for (u32 j = 0; j < 2; ++j) x->flame_loops[j] = vfx_loop_start(fx->vfx, fx->flame_exhaust, at);
    for (u32 i = 0; i < 3; ++i) {
        x->smoke_loops[i] = vfx_loop_start(fx->vfx, fx->wreck_smoke, at);
        x->fire_loops[i] = vfx_loop_start(fx->vfx, fx->damage_fire, at);
    }
    x->wake_loop = vfx_loop_start(fx->vfx, fx->wake, at);
    for (u32 j = 0; j < 2; ++j) x->spark_loops[j] = vfx_loop_start(fx->vfx, fx->repair_sparks, at);
    x->loops_started = 1;
}

void dv_exhaust_update(DvFx* fx, VfxRequests* requests, const DvStandings* standings, const DvCar* cars, const DvPod* pods,
                       const DvCarPose* poses, const DvCarEvents* events, DvPodExhaust* exhaust, u32 count, f32 dt) {
    // The first standings entry's position is the reference for every pod's distance this frame.
    const v3 player_at = dv_fx_v3(standings->entries[0].position);
    for (u32 i = 0; i < count; ++i) {
        DvPodExhaust* x = &exhaust[i];
        const DvPod* pod = &pods[i];
        if (!x->loops_started) continue;  // the main lane starts them
        // Throttle eases at rate 9 toward the shown throttle clamped to [0, 1]. Boost rises at
        // rate 12 and falls at rate 6.
        x->throttle_level = dv_fx_ease(x->throttle_level, dv_fx_clamp(cars[i].shown_throttle, 0.0f, 1.0f), 9.0f, dt);
        if (pod->boosting || pod->turbo > 0.0f) x->boost_level = dv_fx_ease(x->boost_level, 1.0f, 12.0f, dt);
        else x->boost_level = dv_fx_ease(x->boost_level, 0.0f, 6.0f, dt);

        DvFxPodFrame f;
        f.fx = fx;
        f.car = &cars[i];
        f.pod = pod;
        f.pose = &poses[i];
        f.rotation = quat{poses[i].rotation[0], poses[i].rotation[1], poses[i].rotation[2], poses[i].rotation[3]};
        f.origin = dv_fx_v3(poses[i].position);
        f.player = pod->rival == 0;
        const v3 apart = v3_sub(dv_fx_v3(cars[i].position), player_at);
        const f32 d2 = v3_length_sq(apart);
        f.d = sqrtf(d2);
        f.factor = dv_fx_distance_factor(f.player, f.d);
        f.hidden = dv_fx_pod_hidden(pod);
        // A pod counts as wrecked while crash_left is positive. This switches the damage points to
        // wreck pieces and silences the flames and wake.
        f.wrecked = pod->crash_left > 0.0f;

        // Every change of the wreck count is answered once. wreck_seen is updated even when the
        // pod is too far away, so a distant wreck never explodes later.
        if (events[i].wreck_count != x->wreck_seen) {
            x->wreck_seen = events[i].wreck_count;
            // Only within 180 m. The explosion's amount is the distance factor, so it is 1 for the
            // player.
            if (d2 < 32400.0f) {
                VfxPlayParams p;
                memset(&p, 0, sizeof p);
                memcpy(p.position, pod->crash_origin, sizeof p.position);
                p.amount = f.factor;
                vfx_play(requests, fx->explosion, &p);
            }
        }
        dv_fx_damage_points(&f, x);
        dv_fx_sparks(&f, x, dt);
        dv_fx_wake(&f, x);
        dv_fx_flames(&f, x);
    }
}

void dv_fx_loops_start(EcsWorld* w, DvFx* fx) {
    // The player's dust and skid loops wait for a running clock. Every pod's exhaust loops start
    // regardless.
    const DvClock* clock = (const DvClock*)ecs_resource_get(w, ecs_resource_find(w, "DvClock"));
    EcsIter it;
    if (clock && clock->dt > 0.0f) {
        ecs_iter_init(&it, fx->car_start_query);
        while (ecs_iter_next(&it)) {
            DvCarFx* c = (DvCarFx*)ecs_iter_column(&it, 0);
            const DvCar* cars = (const DvCar*)ecs_iter_column(&it, 1);
            // Already started pods return at once, so scanning every frame is cheap.
            for (u32 i = 0; i < it.count; ++i) dv_fx_car_loops_start(fx, &c[i], &cars[i]);
        }
    }
    ecs_iter_init(&it, fx->exhaust_start_query);
    while (ecs_iter_next(&it)) {
        DvPodExhaust* x = (DvPodExhaust*)ecs_iter_column(&it, 0);
        const DvCarPose* poses = (const DvCarPose*)ecs_iter_column(&it, 1);
        for (u32 i = 0; i < it.count; ++i) dv_exhaust_loops_start(fx, &x[i], &poses[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// Systems

#define R ECS_ACCESS_READ
#define RW ECS_ACCESS_READ_WRITE
#define C(T, access) ECS_TERM(T, access, ECS_TERM_REQUIRED)
#define S(name, access) ECS_SINGLETON_TERM(name, access)
// The cols indices in dv_exhaust_feed follow this order (0 DvCar, 1 DvPod, 2 DvCarPose, 3
// DvPodExhaust, 4 DvFx, 5 DvStandings, 6 DvCarEvents, 7 VfxRequests), so reordering the terms
// means updating those casts.
static const EcsTerm kFeedTerms[] = {C(DvCar, R),        C(DvPod, R),         C(DvCarPose, R),   C(DvPodExhaust, RW),
                                     S("DvFx", RW),      S("DvStandings", R), C(DvCarEvents, R), S("VfxRequests", R)};
// The order here is 0 DvCar, 1 DvCarEvents, 2 DvCarFx, 3 WorldTransform, 4 DvFx, 5 VfxRequests, 6
// DvClock, matching the cols indices in dv_fx_consolidate.
static const EcsTerm kConsolidateTerms[] = {C(DvCar, R), C(DvCarEvents, R), C(DvCarFx, RW),     C(WorldTransform, R),
                                            S("DvFx", RW), S("VfxRequests", R), S("DvClock", R)};
#undef R
#undef RW
#undef C
#undef S

// The zeroed component has loops_started 0 and event stamp 0, so dv_fx_loops_start later starts
// its loops on the main lane.
void dv_fx_attach_system(EcsIter* it) {
    EcsWorld* w = it->world;
    const EcsComponentId id = ECS_COMPONENT_REGISTER(w, DvCarFx);
    DvCarFx zero;
    memset(&zero, 0, sizeof zero);
    for (u32 i = 0; i < it->count; ++i) ecs_set(w, it->entities[i], id, &zero);
}

// Zeroed as well, so the levels start at rest, no wreck has been answered yet, and the loops wait
// for the main lane.
void dv_exhaust_attach(EcsIter* it) {
    EcsWorld* w = it->world;
    const EcsComponentId id = ECS_COMPONENT_REGISTER(w, DvPodExhaust);
    DvPodExhaust zero;
    memset(&zero, 0, sizeof zero);
    for (u32 i = 0; i < it->count; ++i) ecs_set(w, it->entities[i], id, &zero);
}

void dv_exhaust_feed(EcsIter* it) {
    void* cols[8];
    ecs_iter_columns(it, kFeedTerms, 8, cols);
    DvFx* fx = (DvFx*)cols[4];
    const DvStandings* standings = (const DvStandings*)cols[5];
    VfxRequests* requests = (VfxRequests*)cols[7];
    // If any column or resource is missing, or the VFX world is not made, the whole batch is
    // skipped for this flush.
    if (!cols[0] || !cols[1] || !cols[2] || !cols[3] || !cols[6] || !fx || !standings || !requests || !fx->vfx) return;
    dv_exhaust_update(fx, requests, standings, (const DvCar*)cols[0], (const DvPod*)cols[1], (const DvCarPose*)cols[2],
                      (const DvCarEvents*)cols[6], (DvPodExhaust*)cols[3], it->count, it->dt);
}

void dv_fx_consolidate(EcsIter* it) {
    void* cols[7];
    ecs_iter_columns(it, kConsolidateTerms, 7, cols);
    DvFx* fx = (DvFx*)cols[4];
    VfxRequests* requests = (VfxRequests*)cols[5];
    const DvClock* clock = (const DvClock*)cols[6];
    // The same guard as the exhaust feed: with any piece missing, the whole batch is skipped for
    // this flush.
    if (!cols[0] || !cols[1] || !cols[2] || !cols[3] || !fx || !requests || !clock || !fx->vfx) return;
    dv_fx_pod_update(fx, requests, clock, (const DvCar*)cols[0], (const DvCarEvents*)cols[1], (DvCarFx*)cols[2],
                     (const WorldTransform*)cols[3], it->count);
}
