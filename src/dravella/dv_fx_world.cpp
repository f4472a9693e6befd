// World effects and the per-frame effects update: the effect environment from the look, the
// ambient volume and the air loops around the player, waterfalls beside the track, lava vents, the
// skid-trail cut at a new countdown, and the tick of the VFX world, the trails and the particles.
#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_fx.h"
#include "dravella/dv_look.h"
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"
#include "dravella/dv_world_spots.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "engine/rendering/features/trails/trail_system.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/thread_context.h"

// Turns the current look and race state into effect settings each frame. dv_fx_update runs on the
// main thread only, and only once every resource it needs exists. It rebuilds the effect
// environment when the look serial or light scale changes, refreshes waterfall and mist loops once
// per track build, and drives the lava vent loops from the combat hazards. It also swaps the
// ambient volume when the world changes and moves the two air loops with the player. A change in
// the flow's countdown counter restarts the trails, and the VFX world, trail materials and
// particles tick by the simulation step only when a camera is given.
enum { DV_WORLD_DESERT = 0, DV_WORLD_ICE = 1, DV_WORLD_FOREST = 2, DV_WORLD_VOLCANIC = 3, DV_WORLD_WETLAND = 5 };

static void dv_fx_set3(f32 out[3], f32 x, f32 y, f32 z) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
}
static void dv_fx_world_put(f32 out[3], v3 v) { dv_fx_set3(out, v.x, v.y, v.z); }
static void dv_fx_rgba(VfxPlayParams* p, f32 r, f32 g, f32 b, f32 a) {
    p->color[0] = r;
    p->color[1] = g;
    p->color[2] = b;
    p->color[3] = a;
}

// Converts the look's sun angles from degrees to radians and builds a direction with y =
// sin(elevation). Azimuth 0 at elevation 0 gives (0, 0, -1), azimuth 90 gives (1, 0, 0), and
// elevation 90 points straight up. The zero-safe normalize returns zero rather than dividing by a
// zero length.
static v3 dv_fx_sun_dir(const DvLookDesc* d) {
    const f32 az = d->sun_azimuth * 0.017453292f, el = d->sun_elevation * 0.017453292f;
    return v3_normalize_or_zero(v3{sinf(az) * cosf(el), sinf(el), -cosf(az) * cosf(el)});
}

// ---------------------------------------------------------------------------------------------
// Environment

void dv_fx_environment_update(DvFx* fx, const DvLook* look, f32 light_scale) {
    // Derives every environment value from the look and the light scale m, so sun, ambient, fog
    // and glow all scale together with the exposure-based value the caller passes.
    const DvLookDesc* d = &look->desc;
    const f32 m = light_scale;
    DvWorldInfo info;
    const v3 c = dv_srgb_to_linear(dv_world_info(&info, look->world)->sand_color);
    // The environment tint sits halfway between the world's linear sand colour and white, per
    // channel: a channel of 0.2 becomes 0.6 and 1.0 stays 1.0.
    dv_fx_set3(fx->env_tint, c.x + 0.5f * (1.0f - c.x), c.y + 0.5f * (1.0f - c.y), c.z + 0.5f * (1.0f - c.z));
    const u32 w = look->world;
    // Desert, forest and volcanic worlds get a warm flame tint; every other world value, including
    // ice and wetland, gets the cool one.
    if (w == DV_WORLD_DESERT || w == DV_WORLD_FOREST || w == DV_WORLD_VOLCANIC) dv_fx_set3(fx->flame_tint, 1.2f, 0.72f, 0.42f);
    else dv_fx_set3(fx->flame_tint, 0.55f, 0.76f, 1.35f);

    VfxEnvironment env;
    // Zeroing first leaves any environment field not set below at zero.
    memset(&env, 0, sizeof env);
    dv_fx_world_put(env.sun_dir, dv_fx_sun_dir(d));
    dv_fx_world_put(env.sun_color, v3_scale(dv_srgb_to_linear(d->sun_color), d->sun_intensity * 0.16f * m));
    const v3 sky = dv_srgb_to_linear(d->sky_color), horizon = dv_srgb_to_linear(d->horizon_color);
    // Ambient light lies 60% of the way from the sky colour to the horizon colour: sky 0.1 and
    // horizon 0.6 in a channel give 0.4, before the ambient intensity and light scale are applied.
    const v3 ambient = v3_add(sky, v3_scale(v3_sub(horizon, sky), 0.6f));
    dv_fx_world_put(env.ambient, v3_scale(ambient, d->ambient_intensity * 0.9f * m));
    // Fog uses the horizon colour scaled only by the light scale, not by any look intensity.
    dv_fx_world_put(env.fog_color, v3_scale(horizon, m * 1.236f));
    dv_fx_world_put(env.fog_sun_color, v3_scale(dv_srgb_to_linear(d->glow_color), d->glow_intensity * 0.4f * m));
    env.fog[0] = d->fog_density;
    env.fog[1] = d->fog_falloff;
    vfx_set_environment(fx->vfx, &env);
    // Recording the scale and look serial lets dv_fx_update skip this rebuild until one of them
    // changes.
    fx->env_light_scale = m;
    fx->env_look_serial = look->serial;
}

// ---------------------------------------------------------------------------------------------
// Ambient volume and air

struct DvFxAmbientRow {
    // One world's ambient volume settings, copied field for field into a VfxAmbientDesc by
    // dv_fx_ambient_desc.
    u32 count;
    f32 volume[4];
    f32 size[2];
    f32 day[3], night[3];
    f32 glint[2];
};

// By world: desert, ice, forest, volcanic, industrial, wetland, alien.
static const DvFxAmbientRow kAmbient[7] = {
    {700, {70, 6, 0, 1.2f}, {99, 36}, {5.4f, 4.5f, 3.3f}, {5.4f, 4.5f, 3.3f}, {0.6f, 1.0f}},
    {1600, {80, 14, 0, 1.6f}, {162, 54}, {7.2f, 7.8f, 9.0f}, {7.2f, 7.8f, 9.0f}, {0.8f, 0.6f}},
    {900, {70, 9, 0, 1.0f}, {108, 36}, {6.6f, 6.0f, 3.6f}, {3.0f, 4.8f, 1.8f}, {0.3f, 2.0f}},
    {1500, {80, 16, 0, 1.4f}, {126, 48}, {9.6f, 3.3f, 0.75f}, {9.6f, 3.3f, 0.75f}, {0.9f, 0.4f}},
    {1100, {80, 14, 0, 1.2f}, {99, 36}, {3.3f, 3.0f, 2.85f}, {3.3f, 3.0f, 2.85f}, {0.7f, 0.8f}},
    {1000, {70, 4, 0, 2.0f}, {216, 90}, {4.2f, 4.8f, 4.8f}, {2.4f, 5.4f, 3.6f}, {0.6f, 0.8f}},
    {700, {70, 6, 0, 1.2f}, {99, 36}, {5.4f, 4.5f, 3.3f}, {5.4f, 4.5f, 3.3f}, {0.6f, 1.0f}},
};

void dv_fx_ambient_desc(u32 world, VfxAmbientDesc* out) {
    // A world index past the table falls back to the first row.
    const DvFxAmbientRow* r = &kAmbient[world < 7 ? world : 0];
    // The descriptor is zeroed first, so its fields without a row value stay zero.
    memset(out, 0, sizeof *out);
    out->count = r->count;
    memcpy(out->volume, r->volume, sizeof out->volume);
    memcpy(out->size, r->size, sizeof out->size);
    memcpy(out->day_color, r->day, sizeof out->day_color);
    memcpy(out->night_color, r->night, sizeof out->night_color);
    out->glint[0] = r->glint[0];
    out->glint[1] = r->glint[1];
}

void dv_fx_ambient_update(DvFx* fx, const DvLook* look, f32 light_scale, f32 dt) {
    const u32 world = look->world;
    // ambient_world stores world + 1 so that zero means no volume has been built yet. On a world
    // change the old volume is removed (slot 0 means there is none) and a fresh one is added from
    // the table.
    if (fx->ambient_world != world + 1) {
        if (fx->ambient_slot != 0) vfx_ambient_volume_remove(fx->vfx, fx->ambient_slot);
        VfxAmbientDesc desc;
        dv_fx_ambient_desc(world, &desc);
        fx->ambient_slot = vfx_ambient_volume_add(fx->vfx, &desc);
        fx->ambient_world = world + 1;
    }
    // Time keeps accumulating even when no volume slot was obtained.
    fx->ambient_time += dt;
    // Both air loops start once at the origin; dv_fx_air_update repositions and scales them every
    // frame after that.
    if (!fx->air_loops_started) {
        const f32 origin[3] = {0.0f, 0.0f, 0.0f};
        fx->air_drift_loop = vfx_loop_start(fx->vfx, fx->air_drift, origin);
        fx->air_streaks_loop = vfx_loop_start(fx->vfx, fx->air_streaks, origin);
        fx->air_loops_started = 1;
    }
    // A failed volume add leaves slot 0, and then there is nothing to update.
    if (fx->ambient_slot == 0) return;
    VfxAmbientState s;
    memset(&s, 0, sizeof s);
    s.time = fx->ambient_time;
    s.night = 0.0f;
    s.unit = light_scale;
    dv_fx_world_put(s.sun_dir, dv_fx_sun_dir(&look->desc));
    dv_fx_world_put(s.sun_color, dv_srgb_to_linear(look->desc.sun_color));
    // The wind's third component depends on the world: 1.0 for ice, 0.6 for volcanic and 0.35 for
    // every other world.
    const f32 wind = world == DV_WORLD_ICE ? 1.0f : (world == DV_WORLD_VOLCANIC ? 0.6f : 0.35f);
    dv_fx_set3(s.wind, 0.8f, 0.6f, wind);
    vfx_ambient_volume_update(fx->vfx, fx->ambient_slot, &s);
}

void dv_fx_air_update(DvFx* fx, u32 world, b32 active, const f32 p[3], const f32 v[3]) {
    // The heading is the unit velocity only when speed exceeds 1. When slower or stopped it is
    // zero, and both loops sit straight above the player.
    const v3 at = {p[0], p[1], p[2]}, vel = {v[0], v[1], v[2]};
    const f32 speed = v3_length(vel);
    const v3 d = v3_length_sq(vel) > 1.0f ? v3_scale(vel, 1.0f / speed) : v3{0.0f, 0.0f, 0.0f};
    // Air loops play only in worlds 1 to 5 while the player is active; desert and any higher value
    // give strength zero. Ice and volcanic count as strong.
    const b32 on = active && world >= 1 && world <= 5;
    const b32 strong = world == DV_WORLD_ICE || world == DV_WORLD_VOLCANIC;

    VfxPlayParams drift;
    memset(&drift, 0, sizeof drift);
    dv_fx_set3(drift.normal, 0.0f, 1.0f, 0.0f);
    switch (world) {
        case 1: dv_fx_rgba(&drift, 1.0f, 1.0f, 1.0f, 0.6f); break;
        case 2: dv_fx_rgba(&drift, 0.9f, 0.88f, 0.7f, 0.3f); break;
        case 3: dv_fx_rgba(&drift, 0.6f, 0.48f, 0.42f, 0.75f); break;
        case 4: dv_fx_rgba(&drift, 0.6f, 0.58f, 0.56f, 0.45f); break;
        case 5: dv_fx_rgba(&drift, 0.85f, 0.92f, 0.92f, 0.45f); break;
        // Outside worlds 1 to 5 the colour's alpha is zero as well as the strength.
        default: dv_fx_rgba(&drift, 1.0f, 1.0f, 1.0f, 0.0f); break;
    }
    drift.burst_scale[0] = drift.burst_scale[1] = 1.0f;
    f32 pos[3];
    // Drift rides 0.25 * speed + 45 ahead of the player and 2 up. At speed 40 it is 55 ahead;
    // standing still it is 2 above the player.
    dv_fx_world_put(pos, v3_add(v3_madd(at, d, 0.25f * speed + 45.0f), v3{0.0f, 2.0f, 0.0f}));
    vfx_loop_set_position(fx->vfx, fx->air_drift_loop, pos);
    vfx_loop_set_strength(fx->vfx, fx->air_drift_loop, on ? (strong ? 1.6f : 1.0f) : 0.0f);
    vfx_loop_set_params(fx->vfx, fx->air_drift_loop, &drift);

    VfxPlayParams streaks;
    memset(&streaks, 0, sizeof streaks);
    // Volcanic streaks rise with an orange colour. Elsewhere they fall with a pale colour, though
    // only ice also gives them strength.
    if (world == DV_WORLD_VOLCANIC) {
        dv_fx_set3(streaks.normal, 0.0f, 1.0f, 0.0f);
        dv_fx_rgba(&streaks, 1.0f, 0.45f, 0.08f, 1.0f);
    } else {
        dv_fx_set3(streaks.normal, 0.0f, -1.0f, 0.0f);
        dv_fx_rgba(&streaks, 0.95f, 0.97f, 1.0f, 1.0f);
    }
    streaks.burst_scale[0] = streaks.burst_scale[1] = 1.0f;
    // Streaks sit closer, 0.1 * speed + 14 ahead and 3 up: at speed 40 that is 18 ahead.
    dv_fx_world_put(pos, v3_add(v3_madd(at, d, 0.1f * speed + 14.0f), v3{0.0f, 3.0f, 0.0f}));
    vfx_loop_set_position(fx->vfx, fx->air_streaks_loop, pos);
    // Streaks play only in the strong worlds, ice and volcanic.
    vfx_loop_set_strength(fx->vfx, fx->air_streaks_loop, on && strong ? 1.0f : 0.0f);
    vfx_loop_set_params(fx->vfx, fx->air_streaks_loop, &streaks);
}

// ---------------------------------------------------------------------------------------------
// Waterfalls and vents

static void dv_fx_spot_loop(DvFx* fx, u64 effect, v3 at, f32 strength, const VfxPlayParams* params) {
    // Spot loops beyond DV_FX_SPOT_LOOPS are dropped, and a loop that fails to start (handle 0) is
    // not stored, so spot_loop_count counts only returned handles.
    if (fx->spot_loop_count >= DV_FX_SPOT_LOOPS) return;
    f32 p[3];
    dv_fx_world_put(p, at);
    const u64 loop = vfx_loop_start(fx->vfx, effect, p);
    if (!loop) return;
    vfx_loop_set_strength(fx->vfx, loop, strength);
    vfx_loop_set_params(fx->vfx, loop, params);
    fx->spot_loops[fx->spot_loop_count++] = loop;
}

void dv_fx_spots_update(EcsWorld* w, DvFx* fx, const DvLook* look) {
    const DvTrack* track = (const DvTrack*)ecs_resource_get(w, ecs_resource_find(w, "DvTrack"));
    const DvHeightfield* hf = (const DvHeightfield*)ecs_resource_get(w, ecs_resource_find(w, "DvHeightfield"));
    // Runs once per track build, and only after the track has samples and the heightfield is
    // ready; build 0 counts as no track yet.
    if (!track || !hf || track->build == 0 || track->count == 0 || !hf->ready || track->build == fx->spot_track_serial) return;
    fx->spot_track_serial = track->build;
    // Old spot loops are stopped before the world check, so waterfalls vanish when a rebuild lands
    // in a world without them.
    for (u32 i = 0; i < fx->spot_loop_count; ++i) vfx_loop_stop(fx->vfx, fx->spot_loops[i]);
    memset(fx->spot_loops, 0, sizeof fx->spot_loops);
    fx->spot_loop_count = 0;
    // Only ice and forest get waterfalls.
    if (look->world != DV_WORLD_ICE && look->world != DV_WORLD_FOREST) return;

    VfxPlayParams fall;
    memset(&fall, 0, sizeof fall);
    dv_fx_rgba(&fall, 0.9f, 0.95f, 1.0f, 0.8f);
    // Falls get twice the burst scale on the first axis.
    fall.burst_scale[0] = 2.0f;
    fall.burst_scale[1] = 1.0f;
    VfxPlayParams mist;
    memset(&mist, 0, sizeof mist);
    dv_fx_rgba(&mist, 0.92f, 0.96f, 1.0f, 0.35f);
    mist.burst_scale[0] = mist.burst_scale[1] = 1.0f;
    // Five side spots are asked for; dv_track_side_spot may decline any index, which is then
    // skipped.
    for (u32 k = 0; k < 5; ++k) {
        DvTrackSample s;
        v3 q;
        f32 side = 0.0f;
        if (!dv_track_side_spot(track, hf, k, &s, &q, &side)) continue;
        const v3 o = {side * s.side_x, 0.0f, side * s.side_z};  // from the road out to the spot
        const v3 t = {s.tangent_x, 0.0f, s.tangent_z};
        // The fall faces along -o, back toward the road.
        dv_fx_set3(fall.normal, -o.x, 0.0f, -o.z);
        for (i32 j = -1; j <= 1; ++j) {
            // Places three falls spaced 3.5 along the track tangent (j = -1, 0, 1), pulled back
            // toward the road by 8 times o, with their height set 68 above the spot's.
            v3 at = v3_madd(v3_madd(q, o, -8.0f), t, 3.5f * (f32)j);
            at.y = q.y + 68.0f;
            dv_fx_spot_loop(fx, fx->waterfall, at, 22.0f, &fall);
        }
        // One mist loop sits 6 times o back toward the road and 1 above the spot's height.
        v3 at = v3_madd(q, o, -6.0f);
        at.y = q.y + 1.0f;
        dv_fx_spot_loop(fx, fx->fall_mist, at, 10.0f, &mist);
    }
}

// Only lava vents have strength: zero before 5 s, 18 from 5 to 7 s, then 140. A vent at time 6
// gives 18; at time 8 it gives 140.
f32 dv_fx_vent_strength(u32 kind, f32 time) {
    if (kind != DV_HAZARD_LAVA_VENT || time < 5.0f) return 0.0f;
    return time < 7.0f ? 18.0f : 140.0f;
}

void dv_fx_vent_update(EcsWorld* w, DvFx* fx) {
    const DvCombat* combat = (const DvCombat*)ecs_resource_get(w, ecs_resource_find(w, "DvCombat"));
    if (!combat) return;
    // The vent loops are started once. After that, loop i follows hazards[i] every frame whatever
    // its kind, and non-lava hazards are held at strength zero.
    if (!fx->vent_loops_started) {
        for (u32 i = 0; i < DV_FX_VENT_LOOPS; ++i) fx->vent_loops[i] = vfx_loop_start(fx->vfx, fx->lava_vent, combat->hazards[i].position);
        fx->vent_loops_started = 1;
    }
    for (u32 i = 0; i < DV_FX_VENT_LOOPS; ++i) {
        const DvHazard* h = &combat->hazards[i];
        // Lifted 0.3 above the hazard position.
        const f32 at[3] = {h->position[0], h->position[1] + 0.3f, h->position[2]};
        VfxPlayParams p;
        memset(&p, 0, sizeof p);
        dv_fx_set3(p.normal, 0.0f, 1.0f, 0.0f);
        dv_fx_rgba(&p, 1.0f, 1.0f, 1.0f, 1.0f);
        // A smaller burst before 7 s pairs with the weaker strength phase of dv_fx_vent_strength.
        p.burst_scale[0] = h->time < 7.0f ? 0.3f : 1.0f;
        p.burst_scale[1] = 1.0f;
        vfx_loop_set_position(fx->vfx, fx->vent_loops[i], at);
        vfx_loop_set_strength(fx->vfx, fx->vent_loops[i], dv_fx_vent_strength(h->kind, h->time));
        vfx_loop_set_params(fx->vfx, fx->vent_loops[i], &p);
    }
}

// ---------------------------------------------------------------------------------------------
// The frame

void dv_fx_update(EcsWorld* w, const Camera* camera) {
    // Only the main thread runs effects; other callers return at once.
    if (!is_main_thread()) return;
    DvFx* fx = (DvFx*)ecs_resource_get(w, ecs_resource_find(w, "DvFx"));
    const RendererState* renderer = (const RendererState*)ecs_resource_get(w, ecs_resource_find(w, "RendererState"));
    const DvLook* look = (const DvLook*)ecs_resource_get(w, ecs_resource_find(w, "DvLook"));
    const DvFlow* flow = (const DvFlow*)ecs_resource_get(w, ecs_resource_find(w, "DvFlow"));
    // Any missing resource, or a DvFx without a VFX world, skips the whole frame.
    if (!fx || !fx->vfx || !renderer || !look || !flow) return;

    // The light scale follows renderer exposure, so an exposure change also counts as an
    // environment change below.
    const f32 m = 32768.0f * renderer_get_exposure(renderer) * 1.2f;
    if (look->serial != fx->env_look_serial || m != fx->env_light_scale) dv_fx_environment_update(fx, look, m);
    dv_fx_loops_start(w, fx);
    dv_fx_spots_update(w, fx, look);
    dv_fx_vent_update(w, fx);
    dv_fx_ambient_update(fx, look, m, flow->sim_dt);

    const DvStandings* standings = (const DvStandings*)ecs_resource_get(w, ecs_resource_find(w, "DvStandings"));
    if (standings) {
        // The first standings entry is taken as the player; an entity of 0 marks it inactive and
        // fades the air loops out.
        const DvStandingsEntry* player = &standings->entries[0];
        dv_fx_air_update(fx, look->world, player->entity != 0, player->position, player->velocity);
    }
    // Each new countdown value seen restarts the trails once.
    if (flow->countdowns != fx->restart_seen) {
        fx->restart_seen = flow->countdowns;
        dv_fx_restart_trails(w);
    }
    // Without a camera the world updates above still run, but nothing is ticked this frame.
    if (!camera) return;
    vfx_tick(w, camera, flow->sim_dt);
    trail_materials_update(fx->trails, flow->sim_dt);
    trail_system_prepare(fx->trails, camera);
    ParticleUpdateDesc pu = {};
    pu.dt = flow->sim_dt;
    pu.camera = camera;
    particle_system_update(fx->particles, &pu);
}
