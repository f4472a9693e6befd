// VFX world: the effects player that the game's effects module drives.
//
// An effect is a named list of up to VFX_ELEM_MAX elements of five kinds (particles, light, trail,
// beam, decal), set up once with vfx_effect_setup and then played any number of times, either as a
// one-shot play (vfx_play from any lane, or vfx_play_now on the main thread) or as a loop that
// follows a moving owner. The block draws nothing itself: it hands work to the GPU particle system,
// the trail system and the renderer's local lights and decals. Ambient volumes are long-lived GPU
// particle clouds around the camera, at most four per world.
//
// Rules for callers:
// - vfx_play is the one operation for any lane: it claims a slot of the frame's request buffer with
//   one atomic add and writes only that slot (on more than one lane, a lane claims a run of slots
//   at once and fills it over its next plays). Plays are made by the systems of a frame; the update
//   (vfx_tick / vfx_world_update) runs on the main thread after the frame's last flush, and no play
//   may be made while it runs (with KX_CHECKS such a play is a fatal assertion).
// - Everything else runs on the main thread.
// - The world lives as long as the process, in its own arena ("vfx"); nothing is freed back to it.
//   Effects are never released: a handle from vfx_effect_setup stays valid for the world's life.
// - An effect description's `name` is kept, not copied: it must outlive the effect.
// - Handles are generation (high 32 bits) and slot (low 32 bits); 0 is none.
#pragma once
#include "engine/rendering/features/renderer_builtin_features.h"
#include "lib/base.h"
#include "lib/handle.h"
#include "lib/math_types.h"
#include "lib/vec_math.h"

struct Arena;
struct Camera;
struct EcsWorld;
struct ParticleSystem;
struct RendererState;
struct TrailSystem;

enum {
    VFX_ELEM_MAX = 32,
    VFX_MAX_EFFECTS = 1024,
    VFX_TABLE_MATERIALS = 32,
    VFX_TABLE_ROWS = 128,
    VFX_TABLE_ROW_ENTRIES = 20,
    VFX_COLOR_STOPS = 8,
    VFX_PLAY_RUN = 16,
    VFX_DECAL_TEXTURES = 4,
    VFX_AMBIENT_SLOTS = 4,
    VFX_LOOP_TRAIL_POINTS = 8,
    VFX_TABLE_MATERIAL_WORDS = 10263,
    VFX_AMBIENT_MATERIAL_WORDS = 50,
};

enum VfxElemKind : u32 {
    VFX_ELEM_PARTICLE = 0,
    VFX_ELEM_LIGHT = 1,
    VFX_ELEM_TRAIL = 2,
    VFX_ELEM_BEAM = 3,
    VFX_ELEM_DECAL = 4,
};

// ---------------------------------------------------------------------------------------------
// Creation

struct VfxWorldDesc {
    ParticleSystem* particles;  // required
    RendererState* renderer;    // optional: light and decal elements
    TrailSystem* trails;        // optional: trail and beam elements
    u32 max_loops;              // 0: 32
    u32 max_requests;           // request buffer and delayed list; 0: 4096
    u32 max_lights;             // 0: 16
    u32 table_pool;             // smallest particle pool of a table material; 0: 8192
};

// ---------------------------------------------------------------------------------------------
// Plays

struct VfxPlayParams {
    f32 position[3];
    f32 normal[3];        // the effect's +Y turns onto it; also a decal's normal; zero: none
    f32 angle;            // turn of bursts about world +Y after the turn to `normal`, radians
    f32 scale;            // not above 0: 1
    f32 amount;           // particle counts and loop rates; not above 0: 1
    f32 color[4];         // burst tint; trails and beams take it when its alpha is above 0
    f32 burst_vector[4];  // handed unchanged to every particle burst
    f32 burst_scale[4];   // four burst multipliers; each not above 0: 1
    f32 light_scale;      // light and decal intensity; not above 0: 1
    f32 end[3];           // second point of beams
};
static_assert(sizeof(VfxPlayParams) == 100, "VfxPlayParams is 100 bytes");

// The effect handle is split in two words so that a request is the 108 bytes a play copies.
struct VfxPlayRequest {
    u32 effect[2];  // low, high
    VfxPlayParams params;
};
static_assert(sizeof(VfxPlayRequest) == 108, "VfxPlayRequest is 108 bytes");

struct VfxWorld;

// A lane's run of request slots claimed at once: plays from several lanes claim VFX_PLAY_RUN slots
// with one atomic add, so that lanes neither wait on the shared counter nor write into each
// other's cache lines.
struct alignas(64) VfxLaneRun {
    u32 next;
    u32 end;
};

struct VfxRequestQueue {
    u32 capacity;          // max_requests
    u32 dropped;           // atomic
    VfxPlayRequest* items;  // a slot whose effect is 0 was claimed but not played
    VfxLaneRun* runs;      // per context slot
    VfxWorld* world;
    u32 updating;          // set while the update reads and resets the queue (checked with KX_CHECKS)
    alignas(64) u32 count;  // atomic; slots claimed, may run past capacity
};

// The ECS singleton "VfxRequests": registered without storage, its data is the world's record.
struct VfxRequests {
    VfxRequestQueue* queue;
};

// ---------------------------------------------------------------------------------------------
// Effects

struct VfxColorStop {
    f32 t;
    ColorF32 color;
};

struct VfxElem {
    u32 kind;  // VfxElemKind
    u64 texture;  // GpuTexture bits; high 32 bits 0: none
    f32 additive;
    VfxColorStop color[VFX_COLOR_STOPS];
    u32 color_count;     // above 8 counts as 8
    u32 color_gradient;
    f32 delay;
    f32 count;
    f32 rate;
    f32 life[2];
    f32 speed[2];
    f32 size[2];
    f32 size_max[2];
    b32 size_linked;
    f32 size_ease;
    f32 dir[3];
    f32 spread_deg[2];
    f32 gravity[3];
    f32 drag;
    f32 radius;
    f32 plane_right[3];
    f32 plane_up[3];
    f32 velocity_align;
    f32 spin[2];
    f32 rotation[2];
    f32 z_offset;
    u32 shape;
    u32 pool;  // particle: pool (0 computed); beam: slots (0: 8); decal: slots (0: 32)
    f32 emissive;
    f32 velocity_stretch;
    f32 soft_fade;
    b32 collide;
    f32 restitution;
    f32 friction;
    u64 material;  // particle material handle; valid: no table material
    b32 fixed_count;
    u32 render;
    f32 ring_width;
    f32 lit;
    f32 damping;
    f32 vspeed[2];
    f32 height[2];
    f32 back;
    f32 scatter;
    b32 uniform_angle;
    u32 scale_mask;  // 0: 15
    u32 material_row;
    f32 light_color[3];
    f32 light_intensity;
    f32 light_radius;
    f32 light_life;   // not above 0: 0.2
    f32 light_curve;  // not above 0: 2
    f32 light_offset[3];
    f32 trail_width;
    f32 trail_width_scale[2];
    ColorF32 trail_color;
    f32 trail_life;
    f32 trail_fade;
    f32 trail_length;
    f32 trail_speed;
    f32 trail_min_distance;
    u32 trail_max_points;
    u32 trail_orientation;
    b32 trail_fade_over_age;
    f32 trail_param;
    f32 trail_option;
    b32 trail_multiply;
    u64 decal_textures[VFX_DECAL_TEXTURES];
    u32 decal_texture_count;  // at most 4 (more is clamped at set-up)
    f32 decal_size[2];
    f32 decal_depth;
    ColorF32 decal_color;
    f32 decal_emissive;
    f32 decal_fade_rate;
    f32 decal_fade_start, decal_fade_end;
    b32 decal_random_rotation;
    u8 decal_flags;
};

struct VfxDesc {
    const char* name;  // kept, not copied; "?" in messages when null
    VfxElem elements[VFX_ELEM_MAX];
    u32 element_count;
    u32 instances;     // plays or loops alive at once; max(instances, 1) enters particle budgets
};

struct VfxBeamSlot {
    u64 trail;
    u32 lit;
    u32 held;  // reserved by a loop
    f32 age, life;
    f32 start[3], end[3];
    f32 width, width_start, width_end, fade, length, speed;
    f32 color[4];
};

struct VfxDecalSlot {
    u64 decal;
    u32 made;
    u32 lit;
    f32 age;
    u8 desc[104];  // the RendererDecalDesc last sent (its bytes: the header stays free of the decal feature)
    f32 base_color[4];
    f32 base_intensity, fade_rate, fade_start, fade_end;
    f32 alpha;  // the alpha last sent
};

struct VfxElemRuntime {
    u64 emitter;
    u32 emitter_made;
    f32 orientation[4];
    VfxBeamSlot* beams;
    u32 beam_count;
    VfxDecalSlot* decals;
    u32 decal_count;
    u32 next_decal;  // ring position
};

struct VfxEffect {
    VfxDesc desc;
    VfxElemRuntime runtime[VFX_ELEM_MAX];
};

struct VfxTableMaterial {
    u64 texture;
    u64 material;
    u32 rows;  // at most 128
    u32 lit;
};

struct VfxEnvironment {
    f32 sun_dir[3];
    f32 sun_color[3];
    f32 ambient[3];
    f32 fog_color[3];
    f32 fog_sun_color[3];
    f32 fog[2];
};

// ---------------------------------------------------------------------------------------------
// Slots, loops, ambient volumes

struct VfxLightSlot {
    u64 light;
    u32 made;
    u32 active;
    f32 age, life, curve;
    f32 position[3];
    f32 color[3];
    f32 intensity, radius;
};

struct VfxDelayed {
    f32 delay;
    u32 effect_index, effect_generation;
    u32 element;
    u32 serial;
    VfxPlayParams params;
};

struct VfxRetiredTrail {
    u64 trail;
    f32 remaining;
};

struct VfxLoopTrailPoint {
    f32 position[3];
    f32 normal[3];
    f32 opacity;
    u32 cut;
};

struct VfxLoop {
    u64 effect;
    f32 position[3];
    f32 second[3];
    u32 second_on;
    VfxPlayParams params;
    f32 strength;
    f32 accumulators[VFX_ELEM_MAX];
    u64 trails[VFX_ELEM_MAX];
    VfxBeamSlot* beam_slots[VFX_ELEM_MAX];
    VfxLoopTrailPoint pending[VFX_LOOP_TRAIL_POINTS];
    u32 pending_count;
    u32 stop;
};

struct VfxAmbientDesc {
    u32 count;          // 0: 900
    f32 volume[4];      // each not above 0: 70, 5, 2.5, 0.8
    f32 size[2];        // "size_px" x and z; not above 0: 70, 24
    f32 day_color[3];
    f32 night_color[3];
    f32 glint[3];       // z not above 0: 5
};

struct VfxAmbientState {
    f32 time;
    f32 night;
    f32 unit;  // not above 0: 1
    f32 sun_dir[3];
    f32 sun_color[3];
    f32 wind[3];
};

struct VfxAmbientSlot {
    u32 live;
    u64 material;
    u64 emitter;
    VfxAmbientDesc desc;
    VfxAmbientState state;
    f32 burst_age;  // seconds since the volume's particles were burst
};

// ---------------------------------------------------------------------------------------------
// The world

struct VfxWorld {
    ParticleSystem* particles;
    RendererState* renderer;
    TrailSystem* trails;
    Arena* arena;
    Allocator allocator;
    HandleArray<VfxEffect> effects;
    HandleArray<VfxLoop> loops;
    u32 max_loops;
    u32 table_pool;
    VfxTableMaterial table_materials[VFX_TABLE_MATERIALS];
    u32 table_material_count;
    VfxLightSlot* lights;
    u32 light_count;
    VfxDelayed* delayed;
    u32 delayed_count;
    u32 delayed_capacity;
    VfxRetiredTrail* retired_trails;
    u32 retired_count;
    u32 retired_capacity;
    u32 active_transients;
    VfxEnvironment environment;
    f32 camera_pos[3];
    u32 play_serial;
    VfxAmbientSlot ambient[VFX_AMBIENT_SLOTS];
    VfxRequests requests;
    VfxRequestQueue queue;
};

// ---------------------------------------------------------------------------------------------
// World, plays and the update (vfx_world.cpp)

// A null description or null `particles` is a fatal assertion.
VfxWorld* vfx_world_create(const VfxWorldDesc* desc);
// Main thread: creates the world and points the singleton "VfxRequests" at it.
VfxWorld* vfx_install(EcsWorld* w, const VfxWorldDesc* desc);
VfxWorld* vfx_world_get(EcsWorld* w);  // null without "VfxRequests"
// Any lane: queues a play for the next update; false when the buffer is full (counted).
b32 vfx_play(VfxRequests* requests, u64 effect, const VfxPlayParams* params);
// Runs vfx_world_update on the installed world; nothing without "VfxRequests".
void vfx_tick(EcsWorld* w, const Camera* camera, f32 dt);
void vfx_world_update(VfxWorld* vfx, const Camera* camera, f32 dt);
void vfx_play_now(VfxWorld* vfx, u64 effect, const VfxPlayParams* params);
// The effect record of a handle, null when stale or none.
VfxEffect* vfx_effect_get(VfxWorld* vfx, u64 effect);

// ---------------------------------------------------------------------------------------------
// Set-up (vfx_setup.cpp)

u64 vfx_effect_setup(VfxWorld* vfx, const VfxDesc* desc);
void vfx_set_environment(VfxWorld* vfx, const VfxEnvironment* env);
VfxTableMaterial* vfx_table_material_row(VfxWorld* vfx, u64 texture, u32 budget);
// The particle budget of a particle element in an effect that expects `instances` at once.
u32 vfx_particle_budget(const VfxElem* e, u32 instances);
// The built-in shader records of the block, by name ("vfx_default", "vfx_default_cs",
// "vfx_ambient", "vfx_ambient_cs"); null for any other name. Render records are GpuPipelineDesc,
// simulation records GpuComputePipelineDesc.
const void* vfx_builtin_shader(const char* name);

// ---------------------------------------------------------------------------------------------
// Element playback (vfx_play.cpp)

void vfx_play_element(VfxWorld* vfx, VfxEffect* effect, u32 element, const VfxPlayParams* params, u32 serial);
void vfx_burst(VfxWorld* vfx, VfxEffect* effect, u32 element, const VfxPlayParams* params, const f32 position[3], u32 count);
void vfx_light_play(VfxWorld* vfx, const VfxElem* e, const VfxPlayParams* params);
VfxBeamSlot* vfx_beam_slot_take(VfxWorld* vfx, VfxElemRuntime* rt);
void vfx_beam_fill(VfxBeamSlot* slot, const VfxElem* e, const VfxPlayParams* params);
void vfx_beam_draw(VfxWorld* vfx, VfxBeamSlot* slot);
void vfx_decal_play(VfxWorld* vfx, VfxEffect* effect, u32 element, const VfxPlayParams* params, u32 serial);
void vfx_lights_update(VfxWorld* vfx, f32 dt);
void vfx_transients_update(VfxWorld* vfx, f32 dt);
// The random choices of a decal play, from the play's serial alone.
struct VfxDecalChoice {
    f32 size;     // times the play's scale
    u32 variant;  // texture index below decal_texture_count (0 with fewer than two)
    f32 turn;     // radians about the decal's normal
};
VfxDecalChoice vfx_decal_choose(const VfxElem* e, u32 serial, f32 scale);
// The per-play hash of decal choices: h(x) and u(x) in [0, 1).
u32 vfx_hash(u32 x);
f32 vfx_hash_unit(u32 x);

// ---------------------------------------------------------------------------------------------
// Loops (vfx_loops.cpp), main thread only

u64 vfx_loop_start(VfxWorld* vfx, u64 effect, const f32 position[3]);
void vfx_loop_set_position(VfxWorld* vfx, u64 loop, const f32 position[3]);
void vfx_loop_set_params(VfxWorld* vfx, u64 loop, const VfxPlayParams* params);
void vfx_loop_set_strength(VfxWorld* vfx, u64 loop, f32 strength);
void vfx_loop_stop(VfxWorld* vfx, u64 loop);
void vfx_loop_break_trails(VfxWorld* vfx, u64 loop);
void vfx_loops_update(VfxWorld* vfx, f32 dt);
void vfx_loop_release(VfxWorld* vfx, u64 loop);

// ---------------------------------------------------------------------------------------------
// Ambient volumes (vfx_ambient.cpp), main thread only

u32 vfx_ambient_volume_add(VfxWorld* vfx, const VfxAmbientDesc* desc);  // slot 1..4, or 0
void vfx_ambient_volume_update(VfxWorld* vfx, u32 slot, const VfxAmbientState* state);
void vfx_ambient_volume_remove(VfxWorld* vfx, u32 slot);
void vfx_ambient_update(VfxWorld* vfx, const Camera* camera, f32 dt);
