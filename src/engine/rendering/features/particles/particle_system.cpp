/*
 * Runs GPU particle simulation and drawing as a renderer feature that records in the HDR
 * transparent phase. particle_system_create sets up arenas, handle arrays for emitters and
 * materials, a staged material-data buffer and the four shared compute pipelines. Each frame,
 * particle_system_update ages delayed bursts and builds emit commands for every material. It then
 * runs emit, kickoff, the material's own simulation, cull and finish on the GPU, which leaves an
 * indirect draw per material. particle_system_record later issues those draws using the camera
 * basis and the scene depth. Both entry points do nothing off the main thread or while no emitters
 * exist.
 */
#include "engine/rendering/features/particles/particle_system.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_barrier.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "engine/rendering/renderer.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"

void particle_material_init(ParticleMaterial* m, Allocator* a, u32 pool_capacity) {
    // Zeroing first leaves every counter, pointer and flag not set below at zero, so callers get
    // an empty pool.
    memset(m, 0, sizeof *m);
    // A pool_capacity of zero selects PARTICLE_DEFAULT_POOL_CAPACITY, so a material pool is never
    // sized zero.
    m->pool_capacity = pool_capacity ? pool_capacity : (u32)PARTICLE_DEFAULT_POOL_CAPACITY;
    dyn_array_init(&m->free_ranges, a, 8, sizeof(FreeRange), 0);
    dyn_array_init(&m->pending_releases, a, 8, sizeof(ParticlePendingRelease), 0);
    dyn_array_init(&m->free_emitter_slots, a, 8, sizeof(u32), 0);
}

// ---------------------------------------------------------------------------------------------
// The four system passes

static const GpuComputePipelineDesc* particle_pass_descs(void) {
    // The descriptors are built once, on the first call, and the same static array is returned
    // after that; particle_pass_desc and the pipeline creation in particle_system_create both read
    // it.
    static GpuComputePipelineDesc descs[4];
    static b32 made = 0;
    if (made) return descs;
    GpuComputePipelineDesc* d = &descs[0];
    builtin_compute_desc(d, "particle_emit", 64, 1, 1);
    builtin_compute_uniform(d, "_EmitParams", 16);
    builtin_compute_buffer(d, "_EmitCommands", sizeof(ParticleEmitCommand));
    builtin_compute_buffer(d, "_EmitterParams", 4);
    builtin_compute_buffer(d, "_BurstOrigins", sizeof(ParticleBurstOrigin));
    // The 112-byte particle stride must match the _Particles stride in the cull descriptor below
    // and the size of each particle record the emit shader writes.
    builtin_compute_storage_buffer(d, "_Particles", 112);
    builtin_compute_storage_buffer(d, "_AliveList", 4);
    builtin_compute_storage_buffer(d, "_DeadList", 4);
    builtin_compute_storage_buffer(d, "_Counters", 4);
    d = &descs[1];
    builtin_compute_desc(d, "particle_kickoff", 1, 1, 1);
    builtin_compute_uniform(d, "_KickoffParams", 16);
    builtin_compute_buffer(d, "_EmitterParams", 4);
    builtin_compute_buffer(d, "_AliveList", 4);
    builtin_compute_storage_buffer(d, "_Counters", 4);
    builtin_compute_storage_buffer(d, "_MergedAlive", 4);
    builtin_compute_storage_buffer(d, "_DispatchArgs", 4);
    d = &descs[2];
    builtin_compute_desc(d, "particle_cull", 64, 1, 1);
    // 112 bytes is the size of ParticleCullParams, which is checked by static_assert further down.
    builtin_compute_uniform(d, "_CullParams", 112);
    builtin_compute_buffer(d, "_MergedAlive", 4);
    builtin_compute_buffer(d, "_DispatchArgs", 4);
    builtin_compute_buffer(d, "_Particles", 112);
    builtin_compute_storage_buffer(d, "_Counters", 4);
    builtin_compute_storage_buffer(d, "_VisibleIndices", 4);
    d = &descs[3];
    builtin_compute_desc(d, "particle_finish", 1, 1, 1);
    builtin_compute_buffer(d, "_Counters", 4);
    builtin_compute_storage_buffer(d, "_DrawIndirect", 4);
    made = 1;
    return descs;
}

// Finds a pass by a linear search over the four built descriptors. It returns nullptr for any name
// that is not one of the four pass names.
const GpuComputePipelineDesc* particle_pass_desc(const char* name) {
    const GpuComputePipelineDesc* d = particle_pass_descs();
    for (u32 i = 0; i < 4; ++i)
        if (strcmp(d[i].name, name) == 0) return &d[i];
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Creation and attachment

Arena* particle_arena(u64 reserve, const char* name) {
    Arena* a = arena_create_tagged(reserve, 0, __FILE__, __LINE__);
    // The first allocation is what gives the arena a tracker id, so the owner name can only be set
    // after it.
    arena_alloc(a, 16, 16, 0);  // registers the arena with the tracker so it can be named
    if (a->tracked) memory_tracker_set_owner(a->tracker_id, a, name);
    return a;
}

ParticleSystem* particle_system_create(const ParticleSystemInitDesc* desc) {
    // The system struct lives in its own arena, and s->arena keeps it so that all later
    // allocations hang off the struct.
    Arena* arena = particle_arena(KX_KB(64), "particle: system struct");
    ParticleSystem* s = (ParticleSystem*)arena_alloc(arena, sizeof(ParticleSystem), 16, 1);
    s->arena = arena;
    allocator_from_arena(&s->allocator, arena);
    s->target = desc->target;
    // The seed is fixed, so every system starts from the same random sequence.
    rng_init(&s->rng, 12345);
    s->density = 1.0f;
    s->sample_count = desc->sample_count ? desc->sample_count : 1;
    s->renderer = desc->renderer;
    // Zero in any of these desc limits means "use the default": 64 emitters, 72 materials and 64
    // emitters per material.
    s->max_emitters = desc->max_emitters ? desc->max_emitters : 64;
    s->max_materials = desc->max_materials ? desc->max_materials : 72;
    s->max_emitters_per_material = desc->max_emitters_per_material ? desc->max_emitters_per_material : 64;

    // Each emitter is budgeted for its record, a 4-byte entry and a handle slot, plus 256 bytes of
    // slack. With 64 emitters that is 64 × (sizeof(ParticleEmitter) + 4 + sizeof(HandleSlot)) +
    // 256, and the arena then gets 64 bytes more.
    u64 emitter_bytes = (u64)s->max_emitters * (sizeof(ParticleEmitter) + 4 + sizeof(HandleSlot)) + 256;
    s->emitter_arena = particle_arena(emitter_bytes + 64, "particle: emitters");
    allocator_from_arena(&s->emitter_allocator, s->emitter_arena);
    handle_array_init(&s->emitters, s->max_emitters, s->max_emitters, &s->emitter_allocator);
    u64 material_bytes = (u64)s->max_materials * (sizeof(ParticleMaterialRecord) + 4 + sizeof(HandleSlot)) + 256;
    s->material_arena = particle_arena(material_bytes + 64, "particle: materials");
    allocator_from_arena(&s->material_allocator, s->material_arena);
    handle_array_init(&s->materials, s->max_materials, s->max_materials, &s->material_allocator);
    // The simulation and render pipeline caches each hold one entry per material slot, and each
    // sits in a separate 64 KB arena.
    s->sim_cache = (ParticlePipelineCacheEntry*)arena_alloc(particle_arena(KX_KB(64), "particle: sim pipeline cache"),
                                                             sizeof(ParticlePipelineCacheEntry) * s->max_materials, 16, 1);
    s->render_cache = (ParticlePipelineCacheEntry*)arena_alloc(particle_arena(KX_KB(64), "particle: render pipeline cache"),
                                                                sizeof(ParticlePipelineCacheEntry) * s->max_materials, 16, 1);
    s->pending_arena = particle_arena(KX_MB(1), "particle: pending bursts");
    allocator_from_arena(&s->pending_allocator, s->pending_arena);
    dyn_array_init(&s->pending_bursts, &s->pending_allocator, 64, sizeof(ParticleBurst), 0);
    s->frame_arena = particle_arena(KX_MB(4), "particle: frame bursts");
    allocator_from_arena(&s->frame_allocator, s->frame_arena);
    dyn_array_init(&s->frame_bursts, &s->frame_allocator, 256, sizeof(ParticleBurst), 0);
    // This defaults to 8192 particles when the desc gives zero.
    s->max_particles_per_material = desc->max_particles_per_material ? desc->max_particles_per_material : 8192;

    s->material_data_arena = particle_arena(KX_MB(1), "particle: material_buffer bookkeeping");
    allocator_from_arena(&s->material_data_allocator, s->material_data_arena);
    GpuStagedBufferDesc md = {};
    md.type = GPU_BUFFER_STORAGE;
    md.stride = 4;
    md.capacity = PARTICLE_MATERIAL_DATA_WORDS;
    md.max_allocs = s->max_materials;
    md.label = "particle materials";
    md.allocator = &s->material_data_allocator;
    // All materials share one storage buffer of PARTICLE_MATERIAL_DATA_WORDS 4-byte words. It
    // holds at most one allocation per material.
    gpu_staged_buffer_create(&s->material_data, &md);

    s->emit_pipeline = gpu_make_compute_pipeline(particle_pass_desc("particle_emit"));
    s->kickoff_pipeline = gpu_make_compute_pipeline(particle_pass_desc("particle_kickoff"));
    s->cull_pipeline = gpu_make_compute_pipeline(particle_pass_desc("particle_cull"));
    s->finish_pipeline = gpu_make_compute_pipeline(particle_pass_desc("particle_finish"));
    const u16 zero = 0;
    // A 1×1 zero texture is bound as the floor texture in every simulation pass, so that slot
    // always has a valid texture.
    s->floor_texture = gpu_make_texture_r16(1, 1, &zero);
    return s;
}

RendererFeatureHandle particle_system_attach_to_renderer(ParticleSystem* s, RendererState* r) {
    RendererFeatureDesc d = {};
    d.name = "particles";
    d.user = s;
    // Only the HDR transparent phase gets a record callback, so particles draw just once per
    // frame, after opaque HDR work.
    d.record[RENDERER_PHASE_HDR_TRANSPARENT] = particle_system_record;
    d.quality = particle_system_quality;
    d.layer_mask = 1;
    s->feature = renderer_add_feature(r, &d);
    return s->feature;
}

f32 particle_system_density(const ParticleSystem* s) { return s->density; }

void particle_system_quality(RendererState* r, u32 level, void* user) {
    (void)r;
    ParticleSystem* s = (ParticleSystem*)user;
    // Level 0 maps to 0.3, level 1 to 0.6, and any higher level to full density 1.0.
    s->density = level == 0 ? 0.3f : (level == 1 ? 0.6f : 1.0f);
}

// ---------------------------------------------------------------------------------------------
// Update

// The six frustum planes of a camera's view_proj (zeros without a camera).
static void particle_frustum(const Camera* camera, f32 planes[6][4]) {
    // With no camera all 24 floats stay zero, and the cull and simulation shaders then receive
    // zero planes.
    memset(planes, 0, sizeof(f32) * 24);
    if (!camera) return;
    Frustum f;
    camera_frustum_planes(camera, &f);
    memcpy(planes, f.planes, sizeof f.planes);
}

static void particle_pending_step(ParticleSystem* s, f32 dt) {
    u32 i = 0;
    while (i < s->pending_bursts.count) {
        ParticleBurst* b = DYN_ARRAY_AT(ParticleBurst, &s->pending_bursts, i);
        f32 delay;
        // For a pending burst the link field holds its remaining delay as a float. It is copied as
        // raw bytes, so the field's declared type does not matter.
        memcpy(&delay, &b->link, 4);
        delay -= dt;
        memcpy(&b->link, &delay, 4);
        // A burst stays pending while delay is above zero. For example, 0.05 s with dt 0.016
        // leaves 0.034 s, and that burst waits for another frame.
        if (delay > 0.0f) {
            ++i;
            continue;
        }
        // A due burst whose emitter handle no longer resolves is dropped without being appended.
        if (handle_array_get(&s->emitters, b->emitter)) {
            ParticleBurst copy = *b;
            particle_burst_append(s, copy.emitter, &copy.desc);
            // b is fetched again after particle_burst_append, so the swap below writes through a
            // pointer that is current for pending_bursts.
            b = DYN_ARRAY_AT(ParticleBurst, &s->pending_bursts, i);
        }
        // This is a swap-remove: the last burst moves into slot i and i is not advanced, so the
        // moved burst is aged in this same step. The order of pending bursts is not kept.
        u32 last = s->pending_bursts.count - 1;
        if (i != last) *b = *DYN_ARRAY_AT(ParticleBurst, &s->pending_bursts, last);
        s->pending_bursts.count = last;
    }
}

// Emit commands and burst origins of one material for this frame.
static void particle_material_spawn(ParticleSystem* s, ParticleMaterialRecord* m, f32 dt) {
    // The count is reset before the early return, so a material with no emitters skips the emit
    // dispatch in particle_material_passes.
    m->emit_count = 0;
    if (!m->emitter_count) return;
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    u32 capacity = m->pool.pool_capacity;
    // Commands are capped by the pool capacity. Each particle_emitter_spawn call appends at count,
    // which it advances.
    ParticleEmitCommand* commands = (ParticleEmitCommand*)arena_alloc(scope.arena, sizeof(ParticleEmitCommand) * capacity + 8, 16, 0);
    // No material can get more origins than there are frame bursts this frame, or more than its
    // own origin_capacity.
    u32 origin_capacity = s->frame_bursts.count < m->origin_capacity ? s->frame_bursts.count : m->origin_capacity;
    // One extra slot is allocated so the block is never zero-sized. This allows at least one
    // origin to be uploaded even when none were written.
    ParticleBurstOrigin* origins = (ParticleBurstOrigin*)arena_alloc(scope.arena, sizeof(ParticleBurstOrigin) * (origin_capacity + 1), 16, 1);
    u32 count = 0, origin_count = 0;
    for (u32 i = 0; i < m->emitter_count; ++i) {
        ParticleEmitter* e = handle_array_get(&s->emitters, m->emitters[i]);
        if (!e) continue;
        origin_count = particle_emitter_spawn(s, e, m, dt, commands, &count, origins, origin_count, origin_capacity);
    }
    m->emit_count = count;
    if (count) gpu_update_buffer(m->buffers.emit_commands, commands, count * (u32)sizeof(ParticleEmitCommand));
    // When no origins were written, one element is still uploaded, so burst_origins always
    // receives data.
    u32 written = origin_count ? origin_count : 1;
    gpu_update_buffer(m->buffers.burst_origins, origins, written * (u32)sizeof(ParticleBurstOrigin));
    temp_end(&scope);
}

// Uniform block for a material's simulation shader. Each v3 is padded by the float after it to 16
// bytes, and the static_asserts pin the offsets the shader expects.
struct ParticleSimParams {
    f32 view_proj[16];
    v3 right;
    f32 dt;
    v3 up;
    f32 zero;
    f32 planes[6][4];
    f32 floor_region[4];
    f32 floor_value, floor_bottom, floor_range;
    u32 floor_mode;
};
static_assert(sizeof(ParticleSimParams) == 224, "the simulation block is 224 bytes");
static_assert(offsetof(ParticleSimParams, dt) == 76 && offsetof(ParticleSimParams, up) == 80 && offsetof(ParticleSimParams, planes) == 96 &&
                  offsetof(ParticleSimParams, floor_region) == 192 && offsetof(ParticleSimParams, floor_mode) == 220,
              "simulation block layout");

// Cull uniform block. It holds the frustum planes, the constant 1, the particle stride and 8 zero
// bytes.
struct ParticleCullParams {
    f32 planes[6][4];
    u32 one;
    u32 stride;
    u32 zero[2];
};
static_assert(sizeof(ParticleCullParams) == 112 && offsetof(ParticleCullParams, one) == 96 && offsetof(ParticleCullParams, stride) == 100,
              "the cull block is 112 bytes: the planes, 1, the particle stride, 8 zero bytes");

static void particle_material_passes(ParticleSystem* s, ParticleMaterialRecord* m, const ParticleSimParams* sim,
                                     const f32 planes[6][4]) {
    if (!m->emitter_count) return;
    // The three staged buffers are flushed before any dispatch reads them, so CPU-side changes to
    // the dead list, the counters and the emitter params reach the GPU first.
    gpu_staged_buffer_flush(&m->buffers.dead_list);
    gpu_staged_buffer_flush(&m->buffers.counters);
    gpu_staged_buffer_flush(&m->emitter_params);
    ParticleMaterialBuffers* b = &m->buffers;
    const GpuBuffer params = m->emitter_params.device;
    // The alive lists form a ping-pong pair: emit appends to current, simulation writes the
    // survivors into the other list, and then alive_current flips.
    const GpuBuffer current = b->alive[m->alive_current], other = b->alive[m->alive_current ^ 1];

    if (m->emit_count) {
        gpu_apply_compute_pipeline(s->emit_pipeline);
        const u32 block[4] = {m->emit_count, 0, 0, 0};
        gpu_apply_compute_uniforms(0, block, sizeof block);
        GpuComputeBindings cb = {};
        cb.srv_buffer_count = 3;
        cb.srv_buffers[0] = b->emit_commands, cb.srv_buffers[1] = params, cb.srv_buffers[2] = b->burst_origins;
        cb.uav_buffer_count = 4;
        cb.uav_buffers[0] = b->particles, cb.uav_buffers[1] = current, cb.uav_buffers[2] = b->dead_list.device;
        cb.uav_buffers[3] = b->counters.device;
        gpu_apply_compute_bindings(&cb);
        // Emit runs in groups of 64 threads. For example, 130 commands give (130 + 63) / 64 = 3
        // groups.
        gpu_dispatch((m->emit_count + 63) / 64, 1, 1);
    }

    gpu_apply_compute_pipeline(s->kickoff_pipeline);
    // Kickoff runs one thread. It gets the emitter count, combines the current alive list into
    // merged_alive, and writes the dispatch arguments.
    const u32 kick[4] = {m->emitter_count, 0, 0, 0};
    gpu_apply_compute_uniforms(0, kick, sizeof kick);
    GpuComputeBindings kb = {};
    kb.srv_buffer_count = 2;
    kb.srv_buffers[0] = params, kb.srv_buffers[1] = current;
    kb.uav_buffer_count = 3;
    kb.uav_buffers[0] = b->counters.device, kb.uav_buffers[1] = b->merged_alive, kb.uav_buffers[2] = b->dispatch_args;
    gpu_apply_compute_bindings(&kb);
    gpu_dispatch(1, 1, 1);
    // These barriers make the arguments kickoff just wrote usable for indirect dispatch, and make
    // merged_alive readable, before the simulation uses both.
    gpu_buffer_barrier(b->dispatch_args, GPU_USAGE_INDIRECT_ARGS);
    gpu_buffer_barrier(b->merged_alive, GPU_USAGE_SHADER_READ);

    // The simulation pipeline belongs to the material and is not one of the four shared passes.
    // Its thread count comes from dispatch_args.
    gpu_apply_compute_pipeline(m->sim_pipeline);
    gpu_apply_compute_uniforms(0, sim, sizeof *sim);
    GpuComputeBindings sb = {};
    sb.srv_buffer_count = 5;
    sb.srv_buffers[0] = params, sb.srv_buffers[1] = b->merged_alive, sb.srv_buffers[2] = b->dispatch_args;
    sb.srv_buffers[3] = s->material_data.device, sb.srv_buffers[4] = b->burst_origins;
    sb.texture_count = 1;
    sb.textures[0] = s->floor_texture;
    sb.uav_buffer_count = 4;
    sb.uav_buffers[0] = b->particles, sb.uav_buffers[1] = other, sb.uav_buffers[2] = b->dead_list.device;
    sb.uav_buffers[3] = b->counters.device;
    gpu_apply_compute_bindings(&sb);
    gpu_dispatch_indirect(b->dispatch_args, 0);
    // The flip comes right after the simulation that wrote into other, so next frame's emit and
    // kickoff use the survivors.
    m->alive_current ^= 1;
    gpu_buffer_barrier(b->particles, GPU_USAGE_SHADER_READ);

    gpu_apply_compute_pipeline(s->cull_pipeline);
    ParticleCullParams cull = {};
    memcpy(cull.planes, planes, sizeof cull.planes);
    cull.one = 1;
    cull.stride = m->stride;
    gpu_apply_compute_uniforms(0, &cull, sizeof cull);
    GpuComputeBindings cub = {};
    cub.srv_buffer_count = 3;
    cub.srv_buffers[0] = b->merged_alive, cub.srv_buffers[1] = b->dispatch_args, cub.srv_buffers[2] = b->particles;
    cub.uav_buffer_count = 2;
    cub.uav_buffers[0] = b->counters.device, cub.uav_buffers[1] = b->visible_indices;
    gpu_apply_compute_bindings(&cub);
    // Cull reuses the same indirect arguments, so it covers the same merged alive particles the
    // simulation walked. It writes visible_indices and updates counters.
    gpu_dispatch_indirect(b->dispatch_args, 0);
    gpu_buffer_barrier(b->counters.device, GPU_USAGE_SHADER_READ);
    gpu_buffer_barrier(b->draw_indirect, GPU_USAGE_SHADER_WRITE);

    gpu_apply_compute_pipeline(s->finish_pipeline);
    GpuComputeBindings fb = {};
    fb.srv_buffer_count = 1;
    fb.srv_buffers[0] = b->counters.device;
    fb.uav_buffer_count = 1;
    fb.uav_buffers[0] = b->draw_indirect;
    gpu_apply_compute_bindings(&fb);
    // Finish runs one thread. It turns the counters into the indirect draw arguments read by
    // particle_system_record.
    gpu_dispatch(1, 1, 1);
    gpu_buffer_barrier(b->draw_indirect, GPU_USAGE_INDIRECT_ARGS);
    gpu_buffer_barrier(b->visible_indices, GPU_USAGE_SHADER_READ);
    gpu_buffer_barrier(b->particles, GPU_USAGE_SHADER_READ);
}

void particle_system_update(ParticleSystem* s, const ParticleUpdateDesc* desc) {
    // Off the main thread, or with no emitters at all, the whole update is skipped, and this
    // includes ageing pending bursts.
    if (!is_main_thread()) return;
    if (s->emitters.count == 0) return;
    f32 dt = desc->dt;
    // Delayed bursts are aged before spawning, so bursts that become due this frame are already in
    // frame_bursts when particle_material_spawn reads them.
    particle_pending_step(s, dt);

    f32 planes[6][4];
    particle_frustum(desc->camera, planes);
    gpu_staged_buffer_flush(&s->material_data);

    // Every material is spawned before the bursts are compacted, so every material sees the same
    // frame_bursts.
    for (u32 i = 0; i < s->materials.count; ++i) particle_material_spawn(s, &s->materials.records[i], dt);
    particle_bursts_compact(s);

    ParticleSimParams sim = {};
    // Without a camera, view_proj, right and up stay zero in the block.
    if (desc->camera) {
        memcpy(sim.view_proj, desc->camera->view_proj.m, 64);
        sim.right = quat_rotate(desc->camera->rot, v3_make(1.0f, 0.0f, 0.0f));
        sim.up = quat_rotate(desc->camera->rot, v3_make(0.0f, 1.0f, 0.0f));
    }
    sim.dt = dt;
    memcpy(sim.planes, planes, sizeof planes);
    memcpy(sim.floor_region, s->floor_region, sizeof sim.floor_region);
    sim.floor_value = s->floor_value;
    sim.floor_bottom = s->floor_bottom;
    // The shader receives the floor height range as top minus bottom, not the top value itself.
    sim.floor_range = s->floor_top - s->floor_bottom;
    sim.floor_mode = s->floor_mode;
    // The GPU passes run only after every material's emit commands and origins have been uploaded.
    for (u32 i = 0; i < s->materials.count; ++i) particle_material_passes(s, &s->materials.records[i], &sim, planes);
}

// ---------------------------------------------------------------------------------------------
// Drawing

struct ParticleDrawParams {
    f32 view_proj[16];
    v3 right;
    f32 near_plane;
    v3 up;
    f32 far_plane;
    u32 depth_index;
    f32 zero;
    f32 inv_width, inv_height;
};
static_assert(sizeof(ParticleDrawParams) == 112, "the draw block is 112 bytes");
static_assert(offsetof(ParticleDrawParams, near_plane) == 76 && offsetof(ParticleDrawParams, far_plane) == 92 &&
                  offsetof(ParticleDrawParams, depth_index) == 96 && offsetof(ParticleDrawParams, inv_width) == 104,
              "draw block layout");

void particle_system_record(RendererState* r, const RendererRecordContext* context, void* user) {
    ParticleSystem* s = (ParticleSystem*)user;
    if (!is_main_thread() || s->emitters.count == 0) return;
    ParticleDrawParams p = {};
    memcpy(p.view_proj, context->view_proj, 64);
    if (context->view) {
        p.right = quat_rotate(context->view->rot, v3_make(1.0f, 0.0f, 0.0f));
        p.up = quat_rotate(context->view->rot, v3_make(0.0f, 1.0f, 0.0f));
        p.near_plane = context->view->near_plane;
        p.far_plane = context->view->far_plane;
    }
    u64 depth = context->scene_depth;
    // When the context gives no scene depth, the depth texture of the renderer's HDR target is
    // used instead.
    if (!depth && r) depth = gpu_texture_bits(gpu_get_render_target_depth_texture(r->hdr_target));
    // The 64-bit texture bits are split into their low and high 32-bit halves to rebuild the
    // GpuTexture, which is then resolved to a bindless index.
    p.depth_index = gpu_get_bindless_index(GpuTexture{(u32)depth, (u32)(depth >> 32)});
    // A zero width or height gives 0 rather than dividing by zero.
    p.inv_width = context->width ? 1.0f / (f32)context->width : 0.0f;
    p.inv_height = context->height ? 1.0f / (f32)context->height : 0.0f;
    u64 previous = 0;
    for (u32 i = 0; i < s->materials.count; ++i) {
        const ParticleMaterialRecord* m = &s->materials.records[i];
        if (!m->emitter_count) continue;
        u64 pipeline = gpu_pipeline_bits(m->render_pipeline);
        // Pipeline and uniforms are applied only when a material's pipeline differs from the one
        // before it. Because previous starts at 0, the first drawn material always applies its
        // pipeline unless its bits are 0.
        if (pipeline != previous) {
            gpu_apply_pipeline(m->render_pipeline);
            gpu_apply_uniform_data(0, &p, sizeof p);
            previous = pipeline;
        }
        GpuBindings b = {};
        b.srv_buffer_count = 3;
        b.srv_buffers[0] = m->buffers.visible_indices;
        b.srv_buffers[1] = m->buffers.particles;
        b.srv_buffers[2] = s->material_data.device;
        gpu_apply_bindings(&b);
        // The 4-byte data_base push constant gives this material's offset into the shared material
        // data buffer.
        gpu_set_push_constants(&m->data_base, 4);
        // The draw count comes from draw_indirect, which the finish pass wrote during update.
        gpu_draw_indirect(m->buffers.draw_indirect, 0);
    }
}
