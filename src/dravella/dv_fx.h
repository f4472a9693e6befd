// Effects: the game's particle effects on the VFX world. dv_fx_init makes the GPU particle system,
// the trail system and the VFX world once, three procedural particle textures (smoke puff, flame
// tongue, tread strip) and the fifteen named effects the game plays; their handles live in the
// singleton `DvFx`. The player's pod raises dust, lays skid trails and throws landing and impact
// bursts (`DvCarFx`); every pod carries engine flames, a wake, damage smoke and fire, repair sparks
// and a wreck explosion (`DvPodExhaust`); the world adds an ambient particle volume, drifting air,
// waterfalls beside the track and lava vents. dv_fx_update hands the look to the effect materials
// and ticks the VFX world, the trails and the particles once a frame.
//
// Rules for callers:
// - dv_fx_init once per world on the main lane at game init, after the renderer exists; a call off
//   the main thread is a fatal assertion.
// - The four systems are registered and queued by the game frame and run inside its variable-rate
//   flush, in the order attach, exhaust attach, exhaust feed, consolidate.
// - dv_fx_update on every lane once a frame after the frame's last flush; it works on the main lane
//   and returns at once elsewhere. With no camera nothing is ticked that frame.
// - Handles follow the engine: a value not above 0xFFFFFFFF is none, and the VFX block ignores
//   plays and loop calls with such a handle.
// - The pure functions (noise, colour, texture pixels, element templates, dust, damage, distance
//   and vent rules) run anywhere.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "gameplay/vfx/vfx.h"
#include "lib/base.h"
#include "lib/vec_math.h"

struct EcsWorld;
struct EcsIter;
struct EcsQuery;
struct Camera;
struct ParticleSystem;
struct TrailSystem;
struct DvCar;
struct DvHoverProbe;
struct DvPod;
struct DvCarPose;
struct DvCarEvents;
struct DvClock;
struct DvStandings;
struct DvLook;
struct DvLookDesc;
struct WorldTransform;

enum {
    DV_FX_SPOT_LOOPS = 20,
    DV_FX_VENT_LOOPS = 6,
    DV_FX_TEXTURE_SIZE = 128,  // smoke and flame
    DV_FX_TREAD_SIZE = 32,
    // Loops of the VFX world: eleven per pod, eight more for the player, two air loops, six vents
    // and twenty waterfall spots make 124; a new track stops the old spots and starts the new ones
    // in the same frame, and stopped loops leave the table only at the next tick, so 20 more.
    DV_FX_MAX_LOOPS = 160,
};

struct DvFx {
    ParticleSystem* particles;
    TrailSystem* trails;
    VfxWorld* vfx;
    EcsQuery* car_fx_query;  // DvCarFx (read), cached
    u64 wheel_dust, landing, impact, skid;
    u64 flame_exhaust, explosion, wreck_smoke, damage_fire, wake, repair_sparks;
    f32 env_tint[3];    // linear world colour halfway to white: the wake's colour
    f32 flame_tint[3];  // engine flame colour of the world
    u32 ambient_slot;   // VFX ambient volume slot in use, 0 none
    u32 ambient_world;  // world + 1 the volume was made for, 0 none
    f32 ambient_time;
    u64 air_drift;
    u64 air_drift_loop;
    u32 air_loops_started;
    u64 air_streaks;
    u64 air_streaks_loop;
    u64 waterfall, fall_mist;
    u64 spot_loops[DV_FX_SPOT_LOOPS];
    u32 spot_loop_count;
    u32 spot_track_serial;
    u64 lava_vent;
    u64 vent_loops[DV_FX_VENT_LOOPS];
    u32 vent_loops_started;
    GpuTexture smoke_texture, flame_texture, skid_texture;
    u32 env_look_serial;
    f32 env_light_scale;
    u32 restart_seen;  // DvFlow.countdowns last seen
    // Loops start on the main lane only, and the effect systems may run on any lane: dv_fx_update
    // starts the loops of pods that have none yet through these (cached, main lane).
    EcsQuery* car_start_query;      // DvCarFx (read-write), DvCar (read)
    EcsQuery* exhaust_start_query;  // DvPodExhaust (read-write), DvCarPose (read)
};

// The player pod's dust and skid loops, one per hover probe (front-left, front-right, rear-left,
// rear-right).
struct DvCarFx {
    u64 dust_loops[4];
    u64 skid_loops[4];
    u32 loops_started;
    u32 event_stamp;  // DvCarEvents frame stamp last turned into bursts
};

// A pod's eleven effect loops and eased levels. Damage points: 0 left engine, 1 right, 2 tail.
struct DvPodExhaust {
    u64 flame_loops[2];
    u64 smoke_loops[3];
    u64 fire_loops[3];
    u64 wake_loop;
    u64 spark_loops[2];
    f32 spark_level;
    u32 wreck_seen;  // DvCarEvents wreck_count already answered with an explosion
    f32 throttle_level;
    f32 boost_level;
    u32 loops_started;
};

// ---------------------------------------------------------------------------------------------
// Core (dv_fx.cpp)

// The linear red, green and blue of a packed 0xRRGGBB sRGB colour (the sRGB transfer curve).
v3 dv_srgb_to_linear(u32 rgb);
// Smooth value noise of `cells` cells over [0, 1)^2 (no wrap), in [0, 1).
f32 dv_fx_value_noise(f32 x, f32 y, u32 cells, u32 seed);
// The RGBA8 pixels of the three textures, rows top to bottom: smoke and flame 128 x 128, tread
// 32 x 32 (4 bytes a pixel).
void dv_fx_smoke_pixels(u8* out);
void dv_fx_flame_pixels(u8* out);
void dv_fx_tread_pixels(u8* out);
GpuTexture dv_fx_make_smoke_texture(void);
GpuTexture dv_fx_make_flame_texture(void);
GpuTexture dv_fx_make_tread_texture(void);
// A soft smoke puff of `texture`; the burst puff adds a one-particle burst with the given sizes,
// life, pool and an upward speed from 0.3 c to c.
VfxElem dv_fx_puff_element(u64 texture);
VfxElem dv_fx_burst_element(u64 texture, f32 size0, f32 size0_max, f32 size1, f32 size1_max, f32 life_min, f32 life_max,
                            f32 c, u32 pool);
// Builds the fifteen effects into `fx` (its `vfx` and textures set).
void dv_fx_emitters_build(DvFx* fx);
void dv_fx_init(EcsWorld* w);

// ---------------------------------------------------------------------------------------------
// Player pod (dv_fx_pods.cpp)

// Strength of a probe's dust loop: 0 off the ground, else 1.6 f max(|dust| - 2, 0) with f 1.8 on a
// rear probe and 0.9 on a front one.
f32 dv_fx_dust_strength(const DvHoverProbe* probe);
// Alpha of a grounded probe's dust: 0.312 t + 0.192 with t = clamp(|dust| / 30, 0.15, 1), at most 0.38.
f32 dv_fx_dust_alpha(f32 dust);
void dv_fx_wheel_update(DvFx* fx, u64 loop, const DvCar* car, const DvHoverProbe* probe);
// Main lane: starts a player pod's eight loops (dust at strength 0) at its probes, once.
void dv_fx_car_loops_start(DvFx* fx, DvCarFx* c, const DvCar* car);
// One frame of the player pods' dust, skid and bursts; nothing while the clock's step is not above
// 0, and nothing for a pod whose loops are not started.
void dv_fx_pod_update(DvFx* fx, VfxRequests* requests, const DvClock* clock, const DvCar* cars, const DvCarEvents* events,
                      DvCarFx* car_fx, const WorldTransform* transforms, u32 count);
// Main thread: cuts the player's skid trails (a new race counts down).
void dv_fx_restart_trails(EcsWorld* w);

// ---------------------------------------------------------------------------------------------
// All pods (dv_fx_pods.cpp)

// Effect strength factor of a pod d metres from the player: 1 for the player, else 0.7 falling to
// 0.08 between 35 m and 160 m, and 0 beyond 180 m.
f32 dv_fx_distance_factor(b32 player, f32 d);
// Smoke and fire strength at a damage point of level v (0, 1 engines, 2 tail), not wrecked.
f32 dv_fx_damage_smoke(f32 v, u32 point);
f32 dv_fx_damage_fire(f32 v);
// Whether the pod blinks out this frame (spawn protection, or a benched ghost).
b32 dv_fx_pod_hidden(const DvPod* pod);
// Main lane: starts a pod's eleven loops at its pose, once.
void dv_exhaust_loops_start(DvFx* fx, DvPodExhaust* x, const DvCarPose* pose);
// Main lane: starts the loops of every pod that has its effect component and no loops yet; the
// player's only while the game clock runs.
void dv_fx_loops_start(EcsWorld* w, DvFx* fx);
// One frame of the pods' exhaust, wake, damage, spark and wreck effects over `dt` seconds; pods
// whose loops are not started are skipped.
void dv_exhaust_update(DvFx* fx, VfxRequests* requests, const DvStandings* standings, const DvCar* cars, const DvPod* pods,
                       const DvCarPose* poses, const DvCarEvents* events, DvPodExhaust* exhaust, u32 count, f32 dt);

// ---------------------------------------------------------------------------------------------
// World (dv_fx_world.cpp)

// The ambient volume of world 0..6 (others as the desert).
void dv_fx_ambient_desc(u32 world, VfxAmbientDesc* out);
// Strength and first property scale of a vent loop for a hazard of `kind` at cycle time `time`.
f32 dv_fx_vent_strength(u32 kind, f32 time);
void dv_fx_environment_update(DvFx* fx, const DvLook* look, f32 light_scale);
void dv_fx_ambient_update(DvFx* fx, const DvLook* look, f32 light_scale, f32 dt);
// Drift and streak loops around the player at `p` moving at `v`; `active` when a player pod exists.
void dv_fx_air_update(DvFx* fx, u32 world, b32 active, const f32 p[3], const f32 v[3]);
void dv_fx_spots_update(EcsWorld* w, DvFx* fx, const DvLook* look);
void dv_fx_vent_update(EcsWorld* w, DvFx* fx);
void dv_fx_update(EcsWorld* w, const Camera* camera);

// ---------------------------------------------------------------------------------------------
// Systems

void dv_fx_attach_system(EcsIter* it);
void dv_exhaust_attach(EcsIter* it);
void dv_exhaust_feed(EcsIter* it);
void dv_fx_consolidate(EcsIter* it);
