// Effect set-up: elements checked against the world's systems, emitters on table materials (many
// elements sharing one GPU material, a row each), beam and decal slots, and the environment that
// lit table materials receive. Also the block's built-in shader records and material descriptions.
#include <math.h>
#include <string.h>

#include "engine/assets/material_blob.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "engine/rendering/features/trails/trail_system.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "gameplay/vfx/vfx.h"
#include "gameplay/vfx/vfx_internal.h"
#include "lib/hash.h"
#include "lib/offset_allocator.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// ---------------------------------------------------------------------------------------------
// Built-in shader records: the GPU layer finds the programs by pipeline name; the code is the
// renderer's opaque built-in container.

static GpuComputePipelineDesc* vfx_sim_desc(GpuComputePipelineDesc* d, const char* name) {
    // Both simulation records go through this helper with only the name changed, so the default
    // and ambient compute records declare identical bindings; the 112-byte _Particles stride here
    // must match the _Particles binding in vfx_render_desc.
    builtin_compute_desc(d, name, 64, 1, 1);
    builtin_compute_uniform(d, "_SimParams", 224);
    builtin_compute_buffer(d, "_EmitterParams", 4);
    builtin_compute_buffer(d, "_MergedAlive", 4);
    builtin_compute_buffer(d, "_DispatchArgs", 4);
    builtin_compute_buffer(d, "_MaterialData", 4);
    builtin_compute_buffer(d, "_BurstOrigins", sizeof(ParticleBurstOrigin));
    builtin_compute_texture(d, "_FloorHeight");
    builtin_compute_storage_buffer(d, "_Particles", 112);
    builtin_compute_storage_buffer(d, "_AliveOut", 4);
    builtin_compute_storage_buffer(d, "_DeadList", 4);
    builtin_compute_storage_buffer(d, "_Counters", 4);
    return d;
}

static GpuPipelineDesc* vfx_render_desc(GpuPipelineDesc* d, const char* name) {
    // Zeroing first leaves every field not set below at zero, so the record only states what
    // differs from the defaults.
    memset(d, 0, sizeof *d);
    d->name = name;
    d->vs_code = renderer_builtin_shader_code;
    d->vs_code_len = RENDERER_BUILTIN_CODE_SIZE;
    d->fs_code = renderer_builtin_shader_code;
    d->fs_code_len = RENDERER_BUILTIN_CODE_SIZE;
    d->primitive = GPU_PRIMITIVE_TRIANGLES;
    d->depth_compare = GPU_COMPARE_GREATER;
    d->uniform_blocks.count = 1;
    // Bindings are identified by the FNV-1a hash of their shader-side name; the 112-byte block
    // size has to agree with what the built-in programs read.
    d->uniform_blocks.items[0] = GpuUniformBlockDesc{GPU_STAGE_VERTEX_FRAGMENT, 112, 0, 0, fnv1a32_cstr("_ParticleDrawParams")};
    d->srv_buffers.count = 3;
    d->srv_buffers.items[0] = GpuStructuredBufferDesc{GPU_STAGE_VERTEX_FRAGMENT, 0, 1, 4, fnv1a32_cstr("_VisibleIndices")};
    d->srv_buffers.items[1] = GpuStructuredBufferDesc{GPU_STAGE_VERTEX_FRAGMENT, 1, 1, 112, fnv1a32_cstr("_Particles")};
    // _MaterialData is bound to the fragment stage only, unlike the two buffers above, which the
    // vertex stage also reads.
    d->srv_buffers.items[2] = GpuStructuredBufferDesc{GPU_STAGE_FRAGMENT, 2, 1, 4, fnv1a32_cstr("_MaterialData")};
    d->texture_bindings.count = 1;
    d->texture_bindings.items[0] =
        GpuTextureBindingDesc{GPU_STAGE_FRAGMENT, 0, 1, 0, GPU_TEX_BIND_BINDLESS, 0, 0, fnv1a32_cstr("_Textures")};
    // The texture binding is bindless, so this record asks for a shader-resource heap instead of a
    // fixed texture count.
    d->has_srv_heap = 1;
    d->sampler_bindings.count = 1;
    d->sampler_bindings.items[0] = GpuSamplerBindingDesc{GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR, 0, 0};
    // A single 4-byte push constant goes to the fragment stage at binding 15.
    d->push_constants_size = 4;
    d->push_constants_stage = GPU_STAGE_FRAGMENT;
    d->push_constants_binding = 15;
    d->compile_async = 1;
    return d;
}

const void* vfx_builtin_shader(const char* name) {
    // Static storage keeps the returned pointers valid for the rest of the program, which the
    // material descriptions below rely on when they store them.
    static GpuComputePipelineDesc default_cs, ambient_cs;
    static GpuPipelineDesc default_render, ambient_render;
    static b32 made = 0;
    // The four records are built on the first call with any name, null included, and never
    // rebuilt.
    if (!made) {
        vfx_sim_desc(&default_cs, "vfx_default_cs");
        vfx_sim_desc(&ambient_cs, "vfx_ambient_cs");
        vfx_render_desc(&default_render, "vfx_default");
        vfx_render_desc(&ambient_render, "vfx_ambient");
        made = 1;
    }
    // Null and unknown names return nullptr; the four known names each map to exactly one record.
    if (!name) return nullptr;
    if (!strcmp(name, "vfx_default")) return &default_render;
    if (!strcmp(name, "vfx_default_cs")) return &default_cs;
    if (!strcmp(name, "vfx_ambient")) return &ambient_render;
    if (!strcmp(name, "vfx_ambient_cs")) return &ambient_cs;
    return nullptr;
}

// Offset is in 32-bit words of the material data block; array_count is 0 for single values and the
// element count for arrays.
struct VfxPropertySpec {
    const char* name;
    u32 type;
    u16 offset;
    u32 array_count;
};

// Copies count specs into d->properties starting at index 0; the caller must keep count within the
// capacity of that array.
static void vfx_desc_properties(ParticleMaterialDesc* d, const VfxPropertySpec* props, u32 count) {
    d->property_count = count;
    for (u32 i = 0; i < count; ++i) {
        MaterialPropertyDesc* p = &d->properties[i];
        memset(p, 0, sizeof *p);
        p->name = props[i].name;
        p->type = props[i].type;
        p->offset = props[i].offset;
        p->array_count = props[i].array_count;
    }
}

// The table material description: "albedo" takes the one word (3) between "camera_pos" and
// "sun_dir"; the 9 properties fill the 10263 words exactly.
const ParticleMaterialDesc* vfx_table_material_desc(void) {
    static ParticleMaterialDesc desc;
    static b32 made = 0;
    // The description is built once and cached, so every caller shares one object; callers that
    // need changes copy it first, as vfx_table_material_row does.
    if (made) return &desc;
    memset(&desc, 0, sizeof desc);
    desc.sim_shader = (const GpuComputePipelineDesc*)vfx_builtin_shader("vfx_default_cs");
    desc.render_pipeline = (GpuPipelineDesc*)vfx_builtin_shader("vfx_default");
    // The property offsets below fix the layout: camera_pos words 0 to 2, albedo word 3, sun_dir 4
    // to 6, sun_color 7 to 9, ambient 10 to 12, fog_color 13 to 15, fog_sun_color 16 to 18, fog 19
    // to 22, and table from word 23 on.
    desc.material_data_size = VFX_TABLE_MATERIAL_WORDS;
    desc.texture_count = 1;
    // Texture slot 0 is named "albedo" and matches the albedo property that vfx_table_material_row
    // sets when the element has a texture.
    desc.textures[0] = MaterialTextureDesc{"albedo", 0, 0, MAT_TEX_NONE};
    static const VfxPropertySpec props[] = {
        {"albedo", MAT_PROP_TEXTURE, 3, 0},     {"camera_pos", MAT_PROP_VEC3, 0, 0},    {"sun_dir", MAT_PROP_VEC3, 4, 0},
        {"sun_color", MAT_PROP_VEC3, 7, 0},     {"ambient", MAT_PROP_VEC3, 10, 0},      {"fog_color", MAT_PROP_VEC3, 13, 0},
        {"fog_sun_color", MAT_PROP_VEC3, 16, 0}, {"fog", MAT_PROP_VEC4, 19, 0},
        {"table", MAT_PROP_VEC4, 23, VFX_TABLE_ROWS * VFX_TABLE_ROW_ENTRIES},
    };
    vfx_desc_properties(&desc, props, (u32)KX_ARRAY_COUNT(props));
    made = 1;
    return &desc;
}

const ParticleMaterialDesc* vfx_ambient_material_desc(void) {
    static ParticleMaterialDesc desc;
    static b32 made = 0;
    // Built once and cached like the table description; texture_count stays 0 from the memset, so
    // ambient materials bind no texture.
    if (made) return &desc;
    memset(&desc, 0, sizeof desc);
    desc.sim_shader = (const GpuComputePipelineDesc*)vfx_builtin_shader("vfx_ambient_cs");
    desc.render_pipeline = (GpuPipelineDesc*)vfx_builtin_shader("vfx_ambient");
    desc.material_data_size = VFX_AMBIENT_MATERIAL_WORDS;
    // Offsets run without gaps: four floats in words 0 to 3, then vec3 and vec4 groups, with fade,
    // the last property, taking words 46 to 49.
    static const VfxPropertySpec props[] = {
        {"time", MAT_PROP_FLOAT, 0, 0},       {"night", MAT_PROP_FLOAT, 1, 0},       {"density", MAT_PROP_FLOAT, 2, 0},
        {"unit", MAT_PROP_FLOAT, 3, 0},       {"camera_pos", MAT_PROP_VEC3, 4, 0},   {"camera_fwd", MAT_PROP_VEC3, 7, 0},
        {"sun_dir", MAT_PROP_VEC3, 10, 0},    {"sun_color", MAT_PROP_VEC3, 13, 0},   {"wind", MAT_PROP_VEC4, 16, 0},
        {"volume", MAT_PROP_VEC4, 20, 0},     {"motion", MAT_PROP_VEC4, 24, 0},      {"size_px", MAT_PROP_VEC4, 28, 0},
        {"day_color", MAT_PROP_VEC3, 32, 0},  {"night_color", MAT_PROP_VEC3, 35, 0}, {"glint", MAT_PROP_VEC4, 38, 0},
        {"blink", MAT_PROP_VEC4, 42, 0},      {"fade", MAT_PROP_VEC4, 46, 0},
    };
    vfx_desc_properties(&desc, props, (u32)KX_ARRAY_COUNT(props));
    made = 1;
    return &desc;
}

// ---------------------------------------------------------------------------------------------
// Table materials and the environment

static void vfx_push_environment(VfxWorld* vfx, u64 material) {
    // Pushes the stored environment into one material; new table materials get it at creation, and
    // later changes reach only the lit ones through vfx_set_environment.
    const VfxEnvironment* e = &vfx->environment;
    ParticleSystem* s = vfx->particles;
    particle_material_set_vec3(s, material, "sun_dir", e->sun_dir);
    particle_material_set_vec3(s, material, "sun_color", e->sun_color);
    particle_material_set_vec3(s, material, "ambient", e->ambient);
    particle_material_set_vec3(s, material, "fog_color", e->fog_color);
    particle_material_set_vec3(s, material, "fog_sun_color", e->fog_sun_color);
    // Only the first two fog components are used; z and w are always sent as zero.
    const f32 fog[4] = {e->fog[0], e->fog[1], 0.0f, 0.0f};
    particle_material_set_vec4(s, material, "fog", fog);
}

void vfx_set_environment(VfxWorld* vfx, const VfxEnvironment* env) {
    // The copy is kept so that table materials created later pick up these values in
    // vfx_table_material_row.
    vfx->environment = *env;
    // Unlit table materials are skipped, so they keep the environment that was current when they
    // were created.
    for (u32 i = 0; i < vfx->table_material_count; ++i)
        if (vfx->table_materials[i].lit) vfx_push_environment(vfx, vfx->table_materials[i].material);
}

// Only checks for room and reserves nothing: it needs a free material slot plus at least words
// free, read from the upper 32 bits of the offset allocator's storage report; a system with no
// offset allocator counts as having room for the words.
b32 vfx_particles_take_material(ParticleSystem* s, u32 words) {
    if (s->materials.count >= s->max_materials) return 0;
    const OffsetAllocator* oa = s->material_data.offsets;
    return !oa || (u32)(oa_storage_report(oa) >> 32) >= words;
}

// Returns the first table material with the same texture, a free row and room for budget more
// particles; otherwise it creates one, and it returns nullptr when the table list or the particle
// system is full.
VfxTableMaterial* vfx_table_material_row(VfxWorld* vfx, u64 texture, u32 budget) {
    for (u32 i = 0; i < vfx->table_material_count; ++i) {
        VfxTableMaterial* t = &vfx->table_materials[i];
        // Linear search in creation order, so earlier materials fill up before later ones are
        // used.
        if (t->texture == texture && t->rows < VFX_TABLE_ROWS && particle_material_has_room(vfx->particles, t->material, budget)) return t;
    }
    if (vfx->table_material_count >= VFX_TABLE_MATERIALS) {
        LOG_ERROR("vfx", "vfx: % table materials are full (% rows each), the element is dropped", fa_u32(VFX_TABLE_MATERIALS),
                  fa_u32(VFX_TABLE_ROWS));
        return nullptr;
    }
    // A table material takes 10263 words of the particle system's shared material data and one of
    // its material slots; running out of either would stop the particle system, so the element is
    // dropped here instead.
    if (!vfx_particles_take_material(vfx->particles, VFX_TABLE_MATERIAL_WORDS)) {
        LOG_ERROR("vfx", "vfx: the particle system has no room for table material % (% words), the element is dropped",
                  fa_u32(vfx->table_material_count + 1), fa_u32(VFX_TABLE_MATERIAL_WORDS));
        return nullptr;
    }
    // The shared cached description is copied into scratch memory, so setting additive and
    // max_particles here never changes it for other callers.
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    ParticleMaterialDesc* d = (ParticleMaterialDesc*)arena_alloc(scope.arena, sizeof(ParticleMaterialDesc), 16, 0);
    *d = *vfx_table_material_desc();
    particle_material_desc_set_additive(d);
    // The pool is the larger of the world's table_pool and this element's budget; for example a
    // table_pool of 8192 and a budget of 10000 give 10000, so the first element always fits.
    d->max_particles = vfx->table_pool > budget ? vfx->table_pool : budget;
    const u64 material = particle_material_create(vfx->particles, d);
    temp_end(&scope);

    // rows starts at 0 and is advanced by vfx_setup_particle as each element takes a row.
    VfxTableMaterial* t = &vfx->table_materials[vfx->table_material_count++];
    t->texture = texture;
    t->material = material;
    t->rows = 0;
    // lit is raised later by vfx_table_row_fill when any row's element is lit.
    t->lit = 0;
    // The handle carries the index in its low half and the generation in its high half; a zero
    // high half means no texture, and albedo is left unset.
    if (texture >> 32) particle_material_set_texture(vfx->particles, material, "albedo", GpuTexture{(u32)texture, (u32)(texture >> 32)});
    vfx_push_environment(vfx, material);
    return t;
}

static f32 vfx_setup_clamp01(f32 x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

// Row layout is base plus: entries 0 to 7 for colour stops, 8 and 9 for up to eight stop times
// packed four per entry, and 10 to 18 for the packed parameters below.
static void vfx_table_row_fill(VfxWorld* vfx, VfxTableMaterial* t, u32 row, const VfxElem* e) {
    ParticleSystem* s = vfx->particles;
    const u32 base = row * VFX_TABLE_ROW_ENTRIES;
    // The stop count is capped at VFX_COLOR_STOPS; for example 3 stops write entries base+0 to
    // base+2 and leave times[3..7] at zero.
    const u32 stops = e->color_count < VFX_COLOR_STOPS ? e->color_count : (u32)VFX_COLOR_STOPS;
    for (u32 k = 0; k < stops; ++k) {
        const ColorF32* c = &e->color[k].color;
        const f32 v[4] = {c->r, c->g, c->b, c->a};
        particle_material_set_array_element(s, t->material, "table", base + k, v);
    }
    f32 times[8] = {};
    // Stop times are clamped to 0..1, so out-of-range times in the description cannot push a stop
    // outside the particle's life.
    for (u32 k = 0; k < stops; ++k) times[k] = vfx_setup_clamp01(e->color[k].t);
    particle_material_set_array_element(s, t->material, "table", base + 8, times);
    particle_material_set_array_element(s, t->material, "table", base + 9, times + 4);
    // A drag of zero or less becomes 1, the same fallback vfx_emitter_desc uses for the emitter.
    const f32 drag = e->drag > 0.0f ? e->drag : 1.0f;
    const f32 e10[4] = {e->gravity[0], e->gravity[1], e->gravity[2], drag};
    // Stored as a start size and a growth; a zero size_max means no growth, otherwise the growth
    // is size_max minus size, so size 0.2 with size_max 0.5 gives 0.3.
    const f32 e11[4] = {e->size[0], e->size[1], e->size_max[0] != 0.0f ? e->size_max[0] - e->size[0] : 0.0f,
                        e->size_max[1] != 0.0f ? e->size_max[1] - e->size[1] : 0.0f};
    // The fourth component carries the clamped stop count so the shader knows how many colour
    // entries are valid.
    const f32 e12[4] = {e->size_linked ? 1.0f : 0.0f, e->size_ease, e->additive, (f32)stops};
    const f32 e13[4] = {e->plane_right[0], e->plane_right[1], e->plane_right[2], e->velocity_align};
    const f32 e14[4] = {e->plane_up[0], e->plane_up[1], e->plane_up[2], e->velocity_stretch};
    // Spin and rotation ranges are stored as midpoint and half width: spin [-2, 4] gives 1 and 3.
    const f32 e15[4] = {(e->spin[0] + e->spin[1]) / 2.0f, (e->spin[1] - e->spin[0]) / 2.0f, (e->rotation[0] + e->rotation[1]) / 2.0f,
                        (e->rotation[1] - e->rotation[0]) / 2.0f};
    const f32 e16[4] = {e->z_offset, e->soft_fade, e->collide ? 1.0f : 0.0f, e->restitution};
    const f32 e17[4] = {e->friction, e->damping, (f32)e->render, e->ring_width};
    const f32 e18[4] = {e->lit, e->emissive, e->color_gradient ? 1.0f : 0.0f, 0.0f};
    const f32* entries[] = {e10, e11, e12, e13, e14, e15, e16, e17, e18};
    for (u32 k = 0; k < KX_ARRAY_COUNT(entries); ++k) particle_material_set_array_element(s, t->material, "table", base + 10 + k, entries[k]);
    // A single lit row marks the whole material lit, which makes it receive environment changes
    // and camera_pos updates.
    if (e->lit > 0.0f) t->lit = 1;
}

// ---------------------------------------------------------------------------------------------
// Elements

u32 vfx_particle_budget(const VfxElem* e, u32 instances) {
    // An explicit pool always wins over the estimate.
    if (e->pool != 0) return e->pool;
    // Instances count as at least one, with 10% headroom.
    const f32 inst = (f32)(instances > 1 ? instances : 1) * 1.1f;
    // Estimate: longest life times rate times instances, plus the burst count, with 35% headroom;
    // for life[1] 2, rate 50, one instance and count 10 this is (110 + 10) * 1.35 = 162, returned
    // as 166.
    f32 n = (e->life[1] * e->rate * inst + e->count) * 1.35f;
    // Out-of-range descriptions get a pool the particle system refuses, never an undefined conversion.
    if (!(n >= 0.0f)) n = 0.0f;
    // The cap keeps the cast and the +4 within u32 range.
    if (n > 4.0e9f) n = 4.0e9f;
    return (u32)n + 4;
}

quat vfx_base_orientation(const VfxElem* e) {
    // Shape 6 uses only the yaw of dir around the y axis; dir (1, 0, 0) gives atan2 of pi/2, a
    // half angle of pi/4 and the quaternion (0, 0.707, 0, 0.707).
    if (e->shape == 6) {
        // A dir with no horizontal part, or a NaN one, gives the identity.
        if (!(e->dir[0] * e->dir[0] + e->dir[2] * e->dir[2] > 1e-8f)) return quat_identity();
        const f32 half = atan2f(e->dir[0], e->dir[2]) * 0.5f;
        return quat{0.0f, sinf(half), 0.0f, cosf(half)};
    }
    v3 d = {e->dir[0], e->dir[1], e->dir[2]};
    const f32 len2 = v3_length_sq(d);
    // A near-zero dir falls back to straight up, +y.
    d = len2 > 1e-8f ? v3_scale(d, 1.0f / sqrtf(len2)) : v3{0.0f, 1.0f, 0.0f};
    if (d.z >= 1.0f) return quat_identity();
    // Near d = -z the cross product vanishes, so a fixed rotation about the y axis is returned
    // instead.
    if (d.z <= -0.999999f) return quat{0.0f, -1.0f, 0.0f, -4.371139e-8f};
    // Shortest rotation from +z to d: the vector part is the cross product of +z and d, and w is 1
    // plus their dot product, normalized afterwards.
    return quat_normalize_or_identity(quat{-d.y, d.x, 0.0f, 1.0f + d.z});
}

static void vfx_emitter_desc(ParticleEmitterDesc* d, const VfxElem* e, u32 budget, u64 material, u32 row, quat orientation) {
    memset(d, 0, sizeof *d);
    d->max_particles = budget;
    // Life is sent as a mean plus a relative spread: life [1, 3] gives 2 and (3 - 1) / 2 = 1; a
    // non-positive or NaN mean becomes 1 so the division stays defined.
    f32 mean = (e->life[0] + e->life[1]) / 2.0f;
    if (!(mean > 0.0f)) mean = 1.0f;
    d->life = mean;
    d->life_random = vfx_setup_clamp01((e->life[1] - e->life[0]) / mean);
    d->size_range = v2{e->size[0], e->size[1]};
    d->size_max = v2{e->size_max[0], e->size_max[1]};
    d->size_link = e->size_linked ? 1u : 0u;
    d->velocity.y = (e->vspeed[0] + e->vspeed[1]) / 2.0f;
    d->gravity = v3{e->gravity[0], e->gravity[1], e->gravity[2]};
    d->drag = e->drag > 0.0f ? e->drag : 1.0f;
    // Horizontal scatter is a full width of twice scatter on x and z; the vertical spread is the
    // vspeed range around the mean set above.
    d->velocity_random = v3{2.0f * e->scatter, e->vspeed[1] - e->vspeed[0], 2.0f * e->scatter};
    // Shape 0 falls back to shape 5.
    d->shape = e->shape ? e->shape : 5;
    d->shape_radius = e->radius;
    // The mean of the two spread angles is converted to radians: [30, 30] degrees gives 0.5236.
    d->spread = (e->spread_deg[0] + e->spread_deg[1]) * 3.14159265358979f / 360.0f;
    d->speed = (e->speed[0] + e->speed[1]) / 2.0f;
    d->speed_random = (e->speed[1] - e->speed[0]) / 2.0f;
    d->orientation = orientation;
    d->uniform_angle = e->uniform_angle ? 1u : 0u;
    // A flat colour is used only without a gradient; gradient elements emit white and take their
    // colour from the table row instead.
    if (e->color_count >= 1 && e->color_gradient == 0) {
        const ColorF32* c = &e->color[0].color;
        d->color = v4{c->r, c->g, c->b, c->a};
    } else {
        d->color = v4{1.0f, 1.0f, 1.0f, 1.0f};
    }
    d->material = material;
    // The emitter carries its row so that particles sharing one table material each read their own
    // row.
    d->user_index = row;
    // back moves the spawn point backward along the emitter's local z axis.
    d->offset = v3{0.0f, 0.0f, -e->back};
    d->height_range = v2{e->height[0], e->height[1]};
}

static void vfx_beam_trail_desc(TrailDesc* t, const VfxElem* e) {
    memset(t, 0, sizeof *t);
    // A beam is a two-point trail with zero life and a single segment, so it is redrawn from its
    // end points every play.
    t->max_points = 2;
    t->min_distance = 0.0001f;
    t->life = 0.0f;
    t->width = e->trail_width;
    // A trail colour with zero alpha means none was given, and the trail is drawn white.
    t->color = e->trail_color.a > 0.0f ? v4{e->trail_color.r, e->trail_color.g, e->trail_color.b, e->trail_color.a} : v4{1, 1, 1, 1};
    t->orientation = e->trail_orientation;
    t->segments = 1;
    t->width_scale_head = 1.0f;
    t->width_scale_tail = 1.0f;
    t->texture = e->texture;
    // The float additive flag counts as on from 0.5 up, the same threshold vfx_loop_trail_desc
    // uses.
    t->additive = e->additive >= 0.5f ? 1u : 0u;
    t->multiply = e->trail_multiply ? 1u : 0u;
}

void vfx_loop_trail_desc(TrailDesc* t, const VfxElem* e) {
    memset(t, 0, sizeof *t);
    // Zero points and a non-positive minimum distance fall back to 64 points and 0.01.
    t->max_points = e->trail_max_points ? e->trail_max_points : 64;
    t->min_distance = e->trail_min_distance > 0.0f ? e->trail_min_distance : 0.01f;
    t->life = e->trail_life;
    t->width = e->trail_width;
    t->color = e->trail_color.a > 0.0f ? v4{e->trail_color.r, e->trail_color.g, e->trail_color.b, e->trail_color.a} : v4{1, 1, 1, 1};
    t->orientation = e->trail_orientation;
    // A positive trail_option switches the UV mode and sets the UV length; zero or less keeps mode
    // 0 with length 0.
    t->uv_mode = e->trail_option > 0.0f ? 1u : 0u;
    t->uv_length = e->trail_option > 0.0f ? e->trail_option : 0.0f;
    t->segments = 1;
    // Head and tail width scales default to 1 when they are not positive.
    t->width_scale_head = e->trail_width_scale[0] > 0.0f ? e->trail_width_scale[0] : 1.0f;
    t->width_scale_tail = e->trail_width_scale[1] > 0.0f ? e->trail_width_scale[1] : 1.0f;
    t->fade_over_age = e->trail_fade_over_age ? 1u : 0u;
    t->fade_start = e->trail_param;
    t->texture = e->texture;
    t->additive = e->additive >= 0.5f ? 1u : 0u;
    t->multiply = e->trail_multiply ? 1u : 0u;
}

static void vfx_setup_particle(VfxWorld* vfx, VfxEffect* fx, u32 i) {
    VfxElem* e = &fx->desc.elements[i];
    VfxElemRuntime* rt = &fx->runtime[i];
    // An element with neither a positive count nor a positive rate emits nothing and gets no
    // emitter; NaN values count as not positive.
    if (!(e->count > 0.0f) && !(e->rate > 0.0f)) return;
    const char* name = fx->desc.name ? fx->desc.name : "?";
    const u32 budget = vfx_particle_budget(e, fx->desc.instances);
    u64 material;
    u32 row;
    // A nonzero high half of the material handle selects the element's own material and its
    // material_row; otherwise a row of a shared table material is taken.
    if (e->material >> 32) {
        // An own material that cannot take the emitter would stop the particle system: refuse it here.
        if (!particle_material_has_room(vfx->particles, e->material, budget)) {
            LOG_ERROR("vfx", "vfx: '%' element % wants % particles its material has no room for, the element is dropped", fa_cstr(name),
                      fa_u32(i), fa_u32(budget));
            return;
        }
        material = e->material;
        row = e->material_row;
    } else {
        VfxTableMaterial* t = vfx_table_material_row(vfx, e->texture, budget);
        if (!t) return;
        material = t->material;
        // The row is taken by post-increment, so each element filling a row gets a distinct index
        // below VFX_TABLE_ROWS.
        row = t->rows++;
        vfx_table_row_fill(vfx, t, row, e);
    }
    const quat q = vfx_base_orientation(e);
    ParticleEmitterDesc d;
    vfx_emitter_desc(&d, e, budget, material, row, q);
    rt->emitter = particle_emitter_create(vfx->particles, &d);
    // emitter_made follows the returned handle, so a failed create leaves the element without an
    // emitter.
    rt->emitter_made = rt->emitter ? 1u : 0u;
    // The base orientation is kept per element for later plays.
    rt->orientation[0] = q.x, rt->orientation[1] = q.y, rt->orientation[2] = q.z, rt->orientation[3] = q.w;
}

u64 vfx_effect_setup(VfxWorld* vfx, const VfxDesc* desc) {
    KX_ASSERT(is_main_thread());
    TempScope scope;
    temp_begin(&scope, tctx_scratch(&vfx->allocator));
    VfxEffect* fx = (VfxEffect*)arena_alloc(scope.arena, sizeof(VfxEffect), 16, 1);
    fx->desc = *desc;
    const char* name = desc->name ? desc->name : "?";
    // Elements past VFX_ELEM_MAX are cut from the stored copy, so every later loop over
    // element_count stays inside the runtime array.
    if (fx->desc.element_count > VFX_ELEM_MAX) {
        LOG_WARN("vfx", "vfx: '%' has % elements, VFX_ELEM_MAX is %; the tail is dropped", fa_cstr(name), fa_u32(fx->desc.element_count),
                 fa_u32(VFX_ELEM_MAX));
        fx->desc.element_count = VFX_ELEM_MAX;
    }
    for (u32 i = 0; i < fx->desc.element_count; ++i) {
        VfxElem* e = &fx->desc.elements[i];
        VfxElemRuntime* rt = &fx->runtime[i];
        // Every element starts with the identity orientation (w = 1); only particle elements
        // overwrite it in vfx_setup_particle.
        rt->orientation[3] = 1.0f;
        switch (e->kind) {
            case VFX_ELEM_PARTICLE: vfx_setup_particle(vfx, fx, i); break;
            case VFX_ELEM_LIGHT:
                // Lights and trails are only checked here; nothing is allocated for them at setup.
                if (!vfx->renderer) LOG_ERROR("vfx", "vfx: '%' has a light element but VfxWorldDesc.renderer is NULL", fa_cstr(name));
                break;
            case VFX_ELEM_TRAIL:
                if (!vfx->trails) LOG_ERROR("vfx", "vfx: '%' has a trail element but VfxWorldDesc.trails is NULL", fa_cstr(name));
                break;
            case VFX_ELEM_BEAM: {
                if (!vfx->trails) {
                    LOG_ERROR("vfx", "vfx: '%' has a beam element but VfxWorldDesc.trails is NULL", fa_cstr(name));
                    break;
                }
                // Each beam element gets pool slots, 8 by default, each holding a trail created up
                // front from the same description.
                const u32 n = e->pool ? e->pool : 8;
                rt->beams = (VfxBeamSlot*)allocator_alloc(&vfx->allocator, sizeof(VfxBeamSlot) * n, 16, 1);
                TrailDesc td;
                vfx_beam_trail_desc(&td, e);
                for (u32 k = 0; k < n; ++k) rt->beams[k].trail = trail_create(vfx->trails, &td);
                rt->beam_count = n;
                break;
            }
            case VFX_ELEM_DECAL: {
                if (!vfx->renderer) {
                    LOG_ERROR("vfx", "vfx: '%' has a decal element but VfxWorldDesc.renderer is NULL", fa_cstr(name));
                    break;
                }
                // The play picks a variant below the count from four handles: more would read past them.
                if (e->decal_texture_count > VFX_DECAL_TEXTURES) {
                    LOG_WARN("vfx", "vfx: '%' element % has % decal textures, the most is %", fa_cstr(name), fa_u32(i),
                             fa_u32(e->decal_texture_count), fa_u32(VFX_DECAL_TEXTURES));
                    e->decal_texture_count = VFX_DECAL_TEXTURES;
                }
                // Decal slots default to 32 when pool is 0.
                const u32 n = e->pool ? e->pool : 32;
                rt->decals = (VfxDecalSlot*)allocator_alloc(&vfx->allocator, sizeof(VfxDecalSlot) * n, 16, 1);
                rt->decal_count = n;
                break;
            }
            default:
                // Kinds past the five play nothing; cooked data is checked before it gets here.
                LOG_WARN("vfx", "vfx: '%' element % has kind %, which plays nothing", fa_cstr(name), fa_u32(i), fa_u32(e->kind));
                break;
        }
    }
    const u64 handle = handle_array_add(&vfx->effects, fx);
    temp_end(&scope);
    return handle;
}
