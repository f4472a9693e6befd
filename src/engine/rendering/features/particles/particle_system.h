// Particle system: GPU particles simulated and drawn per particle material.
//
// A particle material (particle_materials.cpp) is one GPU pool of particles with its simulation
// compute pipeline, its render pipeline, its GPU buffers, a block of words in the system's shared
// material data buffer addressed by named properties, and the emitters that share the pool. An
// emitter (particle_emitters.cpp) holds one contiguous range of its material's pool and spawns
// particles at a rate and from bursts. Once a frame particle_system_update turns the frame's spawns
// and bursts into GPU emit commands and runs five compute passes per material; the renderer feature
// "particles" then draws each material with one indirect draw in HDR_TRANSPARENT. Particle state
// lives on the GPU only: the CPU writes per-emitter parameters, emit commands and burst origins.
//
// Rules for callers:
// - Main thread only; nothing locks. The update and the draw do nothing on any other thread.
// - particle_system_update runs once a frame inside the open GPU frame, before the renderer
//   records the frame.
// - Handles are slot index (low 32 bits) and generation (high 32 bits); a value not above
//   0xFFFFFFFF is none, and stale handles are ignored.
// - Capacity limits (particles per material, materials) are fatal assertions naming the creation
//   field to raise; a full emitter pool, or a material whose emitter slots are all taken, refuses
//   the emitter (0) with one error line.
// - The system lives until the process ends; nothing of it is freed.
// - A particle material's pool bookkeeping (ParticleMaterial below) grows through the Allocator
//   given to particle_material_init and lives as long as the material.
#pragma once
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/rendering/materials/renderer_material_desc.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_free_ranges.h"
#include "lib/allocator_arena_native.h"
#include "lib/dyn_array.h"
#include "lib/handle.h"
#include "lib/random.h"

struct Camera;

enum { PARTICLE_DEFAULT_POOL_CAPACITY = 8192, PARTICLE_DEFAULT_MAX_EMITTERS_PER_MATERIAL = 64 };

struct ParticlePendingRelease {
    u32 emitter_slot;
    u32 offset;          // first particle slot of the range
    u32 count;
    f32 remaining_time;  // in the unit of the update's time step
};

struct ParticleMaterial {
    u32 pool_capacity;             // slots in the pool
    u32 pool_top;                  // no slot at or above it is taken
    DynArray free_ranges;          // FreeRange, sorted by offset
    DynArray pending_releases;     // ParticlePendingRelease
    DynArray free_emitter_slots;   // u32 emitter slots given back
};

// A material's pool bookkeeping: `pool_capacity` slots (0 gives the default), mark 0 and the three
// lists with room for 8 entries each, no maximum.
void particle_material_init(ParticleMaterial* m, Allocator* a, u32 pool_capacity);

// ---------------------------------------------------------------------------------------------
// Records

typedef u64 ParticleMaterialHandle;
typedef u64 ParticleEmitterHandle;

enum {
    PARTICLE_MATERIAL_DATA_WORDS = 0x20000,
    PARTICLE_PARAMS_WORDS = 44,
    PARTICLE_MAX_ORIGINS = 65535,
    PARTICLE_MAX_TEXTURES = 64,
};

struct ParticleSystemInitDesc {
    u64 target;                      // GpuRenderTarget; only when renderer is null
    u32 sample_count;                // 0: 1
    u32 max_particles_per_material;  // 0: 8192
    u32 max_emitters;                // 0: 64
    u32 max_materials;               // 0: 72
    u32 max_emitters_per_material;   // 0: 64
    RendererState* renderer;
};

struct ParticleUpdateDesc {
    f32 dt;
    const Camera* camera;
};

struct ParticleMaterialDesc {
    const GpuComputePipelineDesc* sim_shader;
    GpuPipelineDesc* render_pipeline;  // patched in place by particle_material_desc_set_premultiplied
    u32 particle_stride;     // words; 0: the sim shader's first read-write stride / 4, else 8
    u32 material_data_size;  // words; 0: 4
    u32 property_count;
    MaterialPropertyDesc properties[MATERIAL_MAX_PROPERTIES];
    u32 texture_count;
    MaterialTextureDesc textures[PARTICLE_MAX_TEXTURES];
    u32 max_particles;       // 0: the system's max_particles_per_material
};

struct ParticleColorStop {
    f32 r, g, b, a, t;
};

struct ParticleEmitterDesc {
    u32 max_particles;
    f32 rate;
    f32 life;
    f32 life_random;
    v2 size_range;
    v2 size_max;
    u32 size_link;
    v3 velocity;
    v3 gravity;
    f32 drag;
    v3 velocity_random;
    u32 shape;
    f32 shape_radius;
    f32 param_a;
    f32 spread;
    f32 param_b;
    f32 param_c;
    f32 speed;
    f32 speed_random;
    quat orientation;        // all zero: identity
    u32 uniform_angle;
    v4 color;
    ParticleColorStop color_over_life[8];
    u32 color_over_life_count;  // above 8 counts as 8
    u64 albedo;              // GpuTexture bits; 0 none
    v4 tint;                 // all zero: (1, 1, 1, 1)
    f32 emissive;
    f32 velocity_stretch;
    f32 soft_fade;
    u32 collide;
    f32 restitution;
    f32 friction;
    ParticleMaterialHandle material;  // none: the emitter makes its own from the default description
    u32 user_index;
    v3 offset;
    v2 height_range;
};

struct ParticleBurstDesc {
    u32 count;       // 0: ignored
    v3 position;
    quat rotation;   // all zero: the emitter's orientation
    f32 scale;       // not positive: 1
    v4 color;        // all zero: the emitter's colour
    f32 delay;       // not positive: this frame
    u8 params[16];
    f32 mul_a, mul_b, mul_c, mul_d;  // not positive: 1
};
static_assert(sizeof(ParticleBurstDesc) == 88, "ParticleBurstDesc is 88 bytes");

// A burst in the pending or the frame array: `link` is the remaining delay (pending, as f32 bits)
// or the 1-based index of the emitter's next frame burst (0 last).
struct ParticleBurst {
    ParticleEmitterHandle emitter;
    ParticleBurstDesc desc;
    u32 link;
};

struct ParticleEmitterParams {
    u32 words[PARTICLE_PARAMS_WORDS];
};
static_assert(sizeof(ParticleEmitterParams) == 176, "ParticleEmitterParams is 44 words");

struct ParticleBurstOrigin {
    v3 position;
    f32 mul_b;
    quat rotation;
    u32 count;
    u32 color;
    f32 mul_a;
    f32 mul_d;
    u8 params[16];
    f32 mul_c;
    u32 zero[3];
};
static_assert(sizeof(ParticleBurstOrigin) == 80, "ParticleBurstOrigin is 80 bytes");
static_assert(offsetof(ParticleBurstOrigin, count) == 32 && offsetof(ParticleBurstOrigin, mul_a) == 40 &&
                  offsetof(ParticleBurstOrigin, params) == 48 && offsetof(ParticleBurstOrigin, mul_c) == 64,
              "ParticleBurstOrigin layout");

struct ParticleEmitCommand {
    u32 emitter_slot;
    u32 origin_and_index;  // (origin index + 1) << 16 | particle index within its burst; 0 << 16 for the rate
};
static_assert(sizeof(ParticleEmitCommand) == 8, "ParticleEmitCommand is 8 bytes");

struct ParticleEmitter {
    u32 particle_offset;
    u32 counter_base;    // slot x 4 + 1
    u32 slot;            // among the material's emitter slots
    u32 max_particles;
    ParticleMaterialHandle material;
    u32 slot_again;
    u32 own_material;    // 1 when the emitter made its material
    ParticleEmitterDesc desc;
    f32 spawn_fraction;
    u32 burst_head;      // 1-based indices into the frame bursts, 0 none
    u32 burst_tail;
};

// The GPU buffers of one material.
struct ParticleMaterialBuffers {
    GpuBuffer particles;
    GpuBuffer alive[2];
    GpuStagedBuffer dead_list;
    GpuStagedBuffer counters;
    GpuBuffer visible_indices;
    GpuBuffer merged_alive;
    GpuBuffer dispatch_args;
    GpuBuffer draw_indirect;
    GpuBuffer emit_commands;
    GpuBuffer burst_origins;
};

struct ParticleMaterialRecord {
    Material mat;
    u32 data_base;               // first word in the system's material data buffer
    u32 data_token;              // its allocation; 0xFFFFFFFF none
    u32 data_size;               // words
    GpuComputePipeline sim_pipeline;
    GpuPipeline render_pipeline;
    ParticleMaterial pool;       // pool_capacity: the particle capacity; pool_top: the bump cursor
    u32 alive_current;           // which alive list is current
    u32 stride;                  // words per particle
    ParticleMaterialBuffers buffers;
    u32 origin_capacity;         // min(capacity, 65535)
    GpuStagedBuffer emitter_params;
    ParticleEmitterHandle* emitters;  // one per emitter slot in use
    u32 emitter_count;
    u32 emitter_capacity;
    Arena* arena;                // "particle: material"
    Allocator* allocator;        // over `arena`, kept in it
    u32 texture_count;
    u32 texture_property[PARTICLE_MAX_TEXTURES];
    u32 emit_count;
};

struct ParticlePipelineCacheEntry {
    u32 name_hash;
    u64 pipeline;
};

struct ParticleSystem {
    Arena* arena;                // "particle: system struct"
    Allocator allocator;
    GpuComputePipeline emit_pipeline, kickoff_pipeline, cull_pipeline, finish_pipeline;
    u64 target;
    u32 sample_count;
    RendererState* renderer;
    GpuTexture floor_texture;    // 1 x 1 R16, 0
    f32 floor_region[4];
    f32 floor_value, floor_bottom, floor_top;
    u32 floor_mode;
    ParticlePipelineCacheEntry* sim_cache;
    u32 sim_cache_count;
    ParticlePipelineCacheEntry* render_cache;
    u32 render_cache_count;
    u32 max_materials;
    GpuStagedBuffer material_data;  // "particle materials"
    Arena* material_data_arena;     // "particle: material_buffer bookkeeping"
    Allocator material_data_allocator;
    u32 max_particles_per_material;
    Arena* emitter_arena;           // "particle: emitters"
    Allocator emitter_allocator;
    HandleArray<ParticleEmitter> emitters;
    Arena* material_arena;          // "particle: materials"
    Allocator material_allocator;
    HandleArray<ParticleMaterialRecord> materials;
    u32 max_emitters;
    u32 max_emitters_per_material;
    Arena* pending_arena;           // "particle: pending bursts"
    Allocator pending_allocator;
    DynArray pending_bursts;        // ParticleBurst
    Arena* frame_arena;             // "particle: frame bursts"
    Allocator frame_allocator;
    DynArray frame_bursts;          // ParticleBurst
    f32 density;
    Rng rng;
    RendererFeatureHandle feature;
};

// ---------------------------------------------------------------------------------------------
// The system (particle_system.cpp)

ParticleSystem* particle_system_create(const ParticleSystemInitDesc* desc);
RendererFeatureHandle particle_system_attach_to_renderer(ParticleSystem* s, RendererState* r);
f32 particle_system_density(const ParticleSystem* s);
// An arena of the system (reserve bytes, committed as needed) named in the memory tracker.
Arena* particle_arena(u64 reserve, const char* name);
void particle_system_update(ParticleSystem* s, const ParticleUpdateDesc* desc);
void particle_system_quality(RendererState* r, u32 level, void* user);
void particle_system_record(RendererState* r, const RendererRecordContext* context, void* user);
// The static descriptions of the four system passes, by name ("particle_emit", "particle_kickoff",
// "particle_cull", "particle_finish").
const GpuComputePipelineDesc* particle_pass_desc(const char* name);

// ---------------------------------------------------------------------------------------------
// Materials (particle_materials.cpp)

// The default description ("default_cs", "default", 75 words, 26 properties, texture "albedo").
const ParticleMaterialDesc* particle_material_default_desc(void);
void particle_material_desc_set_premultiplied(ParticleMaterialDesc* desc);
// Additive blending: colour ONE + ONE, alpha ZERO + ONE (the target's alpha kept); cull none,
// depth test on, depth write off. Patches the description's render pipeline in place.
void particle_material_desc_set_additive(ParticleMaterialDesc* desc);
ParticleMaterialHandle particle_material_create(ParticleSystem* s, const ParticleMaterialDesc* desc);
// Releases the material's buffers, block and slot, and its emitters (their slots and pending bursts).
void particle_material_destroy(ParticleSystem* s, ParticleMaterialHandle h);
b32 particle_material_has_room(ParticleSystem* s, ParticleMaterialHandle h, u32 count);
ParticleMaterialRecord* particle_material_get(ParticleSystem* s, ParticleMaterialHandle h);
// Setters by property name. A write past the property's extent (its array_count elements, 1 when
// 0, inside the material's data words) is ignored, as is an unknown name or a stale handle.
void particle_material_set_float(ParticleSystem* s, ParticleMaterialHandle h, const char* name, f32 value);
void particle_material_set_uint(ParticleSystem* s, ParticleMaterialHandle h, const char* name, u32 value);
void particle_material_set_vec2(ParticleSystem* s, ParticleMaterialHandle h, const char* name, const f32* v);
void particle_material_set_vec3(ParticleSystem* s, ParticleMaterialHandle h, const char* name, const f32* v);
void particle_material_set_vec4(ParticleSystem* s, ParticleMaterialHandle h, const char* name, const f32* v);
void particle_material_set_texture(ParticleSystem* s, ParticleMaterialHandle h, const char* name, GpuTexture texture);
void particle_material_set_array_element(ParticleSystem* s, ParticleMaterialHandle h, const char* name, u32 index, const f32* v);
// The material's data words in the CPU copy of the material data buffer.
u32* particle_material_words(ParticleSystem* s, const ParticleMaterialRecord* m);

// ---------------------------------------------------------------------------------------------
// Emitters and bursts (particle_emitters.cpp)

ParticleEmitterHandle particle_emitter_create(ParticleSystem* s, const ParticleEmitterDesc* desc);
void particle_emitter_burst(ParticleSystem* s, ParticleEmitterHandle h, const ParticleBurstDesc* desc);
void particle_emitter_upload_params(ParticleSystem* s, ParticleEmitter* e, ParticleMaterialRecord* m);
// Appends to the frame bursts behind the emitter's tail.
void particle_burst_append(ParticleSystem* s, ParticleEmitterHandle h, const ParticleBurstDesc* desc);
// This frame's emit commands and burst origins of one emitter; returns the new origin count.
u32 particle_emitter_spawn(ParticleSystem* s, ParticleEmitter* e, ParticleMaterialRecord* m, f32 dt, ParticleEmitCommand* commands,
                           u32* command_count, ParticleBurstOrigin* origins, u32 origin_count, u32 origin_capacity);
void particle_bursts_compact(ParticleSystem* s);
u32 particle_pack_color(v4 c);
