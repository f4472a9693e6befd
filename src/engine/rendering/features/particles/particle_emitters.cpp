// Particle emitters and bursts: creation, the GPU parameter record, bursts pending and of the
// frame, the per-frame spawn step and the compaction of the frame's bursts.
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"

static f32 particle_clamp01(f32 x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

// Packs RGBA into one word with red in the low byte and alpha in the high byte, truncating each
// channel after the clamp: (1, 0.5, 0, 1) gives r = 255, g = 127 (127.5 truncated), b = 0, a =
// 255, so 0xFF007FFF.
u32 particle_pack_color(v4 c) {
    u32 r = (u32)(particle_clamp01(c.x) * 255.0f), g = (u32)(particle_clamp01(c.y) * 255.0f);
    u32 b = (u32)(particle_clamp01(c.z) * 255.0f), a = (u32)(particle_clamp01(c.w) * 255.0f);
    return r | g << 8 | b << 16 | a << 24;
}

// An all-zero vector stands for "not set" in the callers below, which then pick a default: the
// identity orientation, a white tint or the emitter's own colour.
static b32 particle_zero4(const f32* v) { return v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f && v[3] == 0.0f; }
// Reinterprets the float's bits as a word, so floats can sit in the u32 parameter and material
// buffers unchanged.
static u32 particle_bits(f32 f) {
    u32 u;
    memcpy(&u, &f, 4);
    return u;
}

// Rewrites slot e->slot of the material's emitter_params buffer from the emitter's description and
// marks just that slot dirty. It runs on creation and again at the start of every spawn step, so
// edits to e->desc reach the GPU on the next frame.
void particle_emitter_upload_params(ParticleSystem* s, ParticleEmitter* e, ParticleMaterialRecord* m) {
    const ParticleEmitterDesc* d = &e->desc;
    u32* w = (u32*)gpu_staged_buffer_mapped_ptr(&m->emitter_params) + e->slot * PARTICLE_PARAMS_WORDS;
    // Words this function never sets (4 to 6, 36 to 39 and any past 43) stay zero after this
    // clear.
    memset(w, 0, PARTICLE_PARAMS_WORDS * 4);  // word 3, the spawn count, is the frame step's
    // Words 0 and 1 both start at the emitter's first particle in the material's pool range.
    w[0] = w[1] = e->particle_offset;
    w[2] = e->counter_base;
    w[7] = particle_bits(d->life);
    w[8] = particle_bits(d->velocity.x), w[9] = particle_bits(d->velocity.y), w[10] = particle_bits(d->velocity.z);
    w[11] = particle_bits(d->life_random);
    w[12] = particle_bits(d->velocity_random.x), w[13] = particle_bits(d->velocity_random.y), w[14] = particle_bits(d->velocity_random.z);
    // A new random value between 0 and 1000 is drawn from the system's generator on every upload,
    // so it changes each frame the emitter spawns.
    w[15] = particle_bits(rng_range(&s->rng, 0.0f, 1000.0f));
    w[16] = particle_bits(d->spread);
    w[17] = particle_bits(d->param_b);
    w[18] = particle_bits(d->param_c);
    w[19] = particle_bits(d->shape_radius);
    // An all-zero orientation means the identity quaternion (0, 0, 0, 1).
    quat q = particle_zero4(&d->orientation.x) ? quat{0.0f, 0.0f, 0.0f, 1.0f} : d->orientation;
    w[20] = particle_bits(q.x), w[21] = particle_bits(q.y), w[22] = particle_bits(q.z), w[23] = particle_bits(q.w);
    w[24] = particle_bits(d->param_a);
    w[25] = particle_bits(d->speed);
    w[26] = d->shape;
    w[27] = d->uniform_angle != 0;
    w[28] = particle_pack_color(d->color);
    // The material's base word and particle stride, so the GPU can find the material's data and
    // step through its particles.
    w[29] = m->data_base;
    w[30] = m->stride;
    w[31] = d->max_particles;
    w[32] = particle_bits(d->speed_random);
    w[33] = particle_bits(1.0f);
    w[34] = d->user_index;
    // Height span, never negative: a range of (2, 5) gives 3, and a reversed range of (5, 2) gives
    // 0.
    w[35] = particle_bits(fmaxf(d->height_range.y - d->height_range.x, 0.0f));
    w[40] = particle_bits(d->offset.x), w[41] = particle_bits(d->offset.y), w[42] = particle_bits(d->offset.z);
    w[43] = particle_bits(d->height_range.x);
    gpu_staged_buffer_mark_dirty(&m->emitter_params, e->slot * PARTICLE_PARAMS_WORDS, PARTICLE_PARAMS_WORDS);
}

// The own material of an emitter: the default description sized to the emitter, its properties set.
static ParticleMaterialHandle particle_own_material(ParticleSystem* s, const ParticleEmitterDesc* d) {
    // The description copy only has to last through particle_material_create; temp_end releases
    // it.
    TempScope scope;
    temp_begin(&scope, tctx_scratch(nullptr));
    ParticleMaterialDesc* md = (ParticleMaterialDesc*)arena_alloc(scope.arena, sizeof(ParticleMaterialDesc), 16, 0);
    *md = *particle_material_default_desc();
    // The material pool is sized to the emitter, so the emitter's range fills it. With
    // max_particles 0, particle_material_create falls back to the system's per-material default.
    md->max_particles = d->max_particles;
    ParticleMaterialHandle h = particle_material_create(s, md);
    temp_end(&scope);

    const f32 white[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    // An all-zero tint becomes white.
    particle_material_set_vec4(s, h, "tint", particle_zero4(&d->tint.x) ? white : &d->tint.x);
    particle_material_set_float(s, h, "emissive", d->emissive);
    // The 64-bit albedo splits into its low and high words. A zero gen leaves the property as
    // particle_init_words left it, with 0xFFFFFFFF meaning no texture.
    GpuTexture albedo = {(u32)d->albedo, (u32)(d->albedo >> 32)};
    if (albedo.gen) particle_material_set_texture(s, h, "albedo", albedo);
    particle_material_set_vec3(s, h, "gravity", &d->gravity.x);
    particle_material_set_float(s, h, "drag", d->drag);
    particle_material_set_float(s, h, "velocity_stretch", d->velocity_stretch);
    particle_material_set_float(s, h, "soft_fade", d->soft_fade);
    particle_material_set_uint(s, h, "collide", d->collide ? 1u : 0u);
    particle_material_set_float(s, h, "restitution", d->restitution);
    particle_material_set_float(s, h, "friction", d->friction);
    particle_material_set_vec2(s, h, "size_range", &d->size_range.x);
    // Per axis, the random span is size_max minus size_range, and a zero size_max component means
    // no spread: size_range.x 1 with size_max.x 3 gives 2.
    const f32 size_random[2] = {d->size_max.x != 0.0f ? d->size_max.x - d->size_range.x : 0.0f,
                                d->size_max.y != 0.0f ? d->size_max.y - d->size_range.y : 0.0f};
    particle_material_set_vec2(s, h, "size_random", size_random);
    particle_material_set_float(s, h, "size_link", d->size_link ? 1.0f : 0.0f);
    // At most 8 stops, the array length of color_over_life and color_over_life_times in the
    // default layout.
    u32 stops = d->color_over_life_count < 8 ? d->color_over_life_count : 8;
    particle_material_set_uint(s, h, "color_over_life_count", stops);
    for (u32 i = 0; i < stops; ++i) {
        const ParticleColorStop* c = &d->color_over_life[i];
        // Stop colours are converted from sRGB to linear; alpha is kept as given.
        const f32 linear[4] = {material_srgb_to_linear(c->r), material_srgb_to_linear(c->g), material_srgb_to_linear(c->b), c->a};
        particle_material_set_array_element(s, h, "color_over_life", i, linear);
        ParticleMaterialRecord* m = particle_material_get(s, h);
        // One float per stop: "color_over_life_times" element i is word i of the property.
        u32 hash = fnv1a32_cstr("color_over_life_times");
        // The first property with the hash is used. The time is written only if word offset + i
        // lies inside the material's data and i is inside the array, and the loop stops after that
        // first match either way.
        for (u32 p = 0; m && p < m->mat.properties.count; ++p) {
            const MaterialProperty* prop = &m->mat.properties.items[p];
            if (prop->name_hash != hash) continue;
            if (prop->offset + i < m->data_size && i < (prop->array_count ? prop->array_count : 1)) {
                particle_material_words(s, m)[prop->offset + i] = particle_bits(c->t);
                gpu_staged_buffer_mark_dirty(&s->material_data, m->data_base + prop->offset + i, 1);
            }
            break;
        }
    }
    return h;
}

// Returns 0 without creating anything when the emitter pool is full or the material has no free
// emitter slot. Otherwise it creates the emitter, fills its dead list and counters, and uploads
// its parameters.
ParticleEmitterHandle particle_emitter_create(ParticleSystem* s, const ParticleEmitterDesc* desc) {
    if (!handle_array_can_add(&s->emitters)) {
        LOG_ERROR("rendering", "particle_emitter_create: emitter pool full (% emitters); no emitter created", fa_u32(s->max_emitters));
        return 0;
    }
    // A material handle with zero upper 32 bits counts as none given, and the emitter gets a
    // material of its own.
    b32 own = (desc->material >> 32) == 0;
    ParticleMaterialHandle mh = own ? particle_own_material(s, desc) : desc->material;
    ParticleMaterialRecord* m = particle_material_get(s, mh);
    KX_ASSERTF(m != nullptr, "assert triggered: particle_emitter_create: invalid material handle");
    // A material with every emitter slot taken refuses the emitter, as the full emitter pool does:
    // effects keep spawning emitters while a race runs, and one emitter too many must not end it.
    // Checked before the pool range is taken, so a refusal keeps the pool as it was.
    const u32 slot = m->emitter_count;
    if (slot >= s->max_emitters_per_material) {
        LOG_ERROR("rendering", "particle_emitter_create: material full (% emitters); no emitter created",
                  fa_u32(s->max_emitters_per_material));
        return 0;
    }
    u32 offset = 0;
    // The range must fit in the material's pool; particle_material_has_room lets callers test both
    // this and the slot limit beforehand.
    KX_ASSERTF(m->pool.pool_top + (u64)desc->max_particles <= m->pool.pool_capacity &&
                   particle_pool_take_range(&m->pool, desc->max_particles, &offset),
               "assert triggered: particle pool overflow for material");

    ParticleEmitter e = {};
    e.particle_offset = offset;
    // Each slot owns four counter words after a leading word at index 0: slot 2 uses words 9 to
    // 12. This matches the max_emitters_per_material * 4 + 1 words that particle_material_create
    // reserves.
    e.counter_base = slot * 4 + 1;
    e.slot = slot;
    e.max_particles = desc->max_particles;
    e.material = mh;
    e.slot_again = slot;
    e.own_material = own;
    e.desc = *desc;
    // The pool stores its own copy of e; the upload further down reads that stored copy through
    // the handle.
    ParticleEmitterHandle h = handle_array_add(&s->emitters, &e);

    // When the emitter list is full it doubles, capped at the per-material limit (8, 16, 32 and so
    // on). The old array stays behind in the material's arena.
    if (m->emitter_count == m->emitter_capacity) {
        u32 capacity = m->emitter_capacity * 2;
        if (capacity > s->max_emitters_per_material) capacity = s->max_emitters_per_material;
        ParticleEmitterHandle* grown = (ParticleEmitterHandle*)arena_alloc(m->arena, sizeof(ParticleEmitterHandle) * capacity, 16, 1);
        memcpy(grown, m->emitters, sizeof(ParticleEmitterHandle) * m->emitter_count);
        m->emitters = grown;
        m->emitter_capacity = capacity;
    }
    m->emitters[m->emitter_count++] = h;

    // Every particle of the new range starts in the dead list as its own index, offset to offset +
    // max_particles - 1.
    u32* dead = (u32*)gpu_staged_buffer_mapped_ptr(&m->buffers.dead_list);
    for (u32 i = 0; i < desc->max_particles; ++i) dead[offset + i] = offset + i;
    if (desc->max_particles) gpu_staged_buffer_mark_dirty(&m->buffers.dead_list, offset, desc->max_particles);
    u32* counters = (u32*)gpu_staged_buffer_mapped_ptr(&m->buffers.counters) + e.counter_base;
    // The slot's second counter word starts at max_particles, matching the dead-list entries just
    // written; the other three start at zero.
    counters[0] = 0, counters[1] = desc->max_particles, counters[2] = 0, counters[3] = 0;
    gpu_staged_buffer_mark_dirty(&m->buffers.counters, e.counter_base, 4);
    particle_emitter_upload_params(s, handle_array_get(&s->emitters, h), m);
    return h;
}

// Each emitter keeps a singly linked list through frame_bursts with 1-based indices, where 0 ends
// the list. If the first burst lands at index 1, the emitter's head and tail become 1. A second
// burst at index 5 then sets burst 1's link to 5 and the tail to 5.
void particle_burst_append(ParticleSystem* s, ParticleEmitterHandle h, const ParticleBurstDesc* desc) {
    ParticleEmitter* e = handle_array_get(&s->emitters, h);
    if (!e) return;
    // Written in place: a frame takes thousands of bursts. Should the array fail to grow (it logs
    // that), the burst is dropped and the emitter's list stays as it was.
    DynArray* bursts = &s->frame_bursts;
    if (!dyn_array_grow_for_one(bursts, (u32)sizeof(ParticleBurst))) return;
    ParticleBurst* b = DYN_ARRAY_AT(ParticleBurst, bursts, bursts->count);
    b->emitter = h;
    b->desc = *desc;
    b->link = 0;
    bursts->count += 1;
    const u32 index = bursts->count;  // 1-based
    // The element is looked up again after the append, because growing the array may have moved
    // it.
    if (e->burst_tail) DYN_ARRAY_AT(ParticleBurst, &s->frame_bursts, e->burst_tail - 1)->link = index;
    else e->burst_head = index;
    e->burst_tail = index;
}

// Bursts with a count of zero, or for a stale handle, are ignored. A positive delay parks the
// burst in pending_bursts; otherwise it joins this frame's list.
void particle_emitter_burst(ParticleSystem* s, ParticleEmitterHandle h, const ParticleBurstDesc* desc) {
    if (!handle_array_get(&s->emitters, h) || desc->count == 0) return;
    if (desc->delay > 0.0f) {
        ParticleBurst b = {};
        b.emitter = h;
        b.desc = *desc;
        // In a pending burst, the link field carries the delay's float bits instead of a list
        // index.
        b.link = particle_bits(desc->delay);
        dyn_array_append(&s->pending_bursts, &b, sizeof b);
        return;
    }
    particle_burst_append(s, h, desc);
}

// A non-positive multiplier counts as 1.
static f32 particle_positive_or_one(f32 x) { return x > 0.0f ? x : 1.0f; }

// Returns the new origin count and advances *command_count. Rate spawns get commands first; bursts
// then share whatever is left of the emitter's max_particles.
u32 particle_emitter_spawn(ParticleSystem* s, ParticleEmitter* e, ParticleMaterialRecord* m, f32 dt, ParticleEmitCommand* commands,
                           u32* command_count, ParticleBurstOrigin* origins, u32 origin_count, u32 origin_capacity) {
    particle_emitter_upload_params(s, e, m);
    const ParticleEmitterDesc* d = &e->desc;
    u32 spawn = 0;
    if (d->rate > 0.0f) {
        // Fractional spawns carry over between frames: rate 30, dt 0.05 and a carry of 0.4 give
        // 1.9, so 1 particle now and 0.9 carried.
        f32 acc = d->rate * dt + e->spawn_fraction;
        f32 whole = floorf(acc);
        spawn = (u32)whole;
        e->spawn_fraction = acc - whole;
    }
    // The budget is what bursts may still add this frame without going past max_particles.
    if (spawn > d->max_particles) spawn = d->max_particles;
    u32 budget = d->max_particles - spawn;
    u32* w = (u32*)gpu_staged_buffer_mapped_ptr(&m->emitter_params) + e->slot * PARTICLE_PARAMS_WORDS;
    w[3] = spawn;
    gpu_staged_buffer_mark_dirty(&m->emitter_params, e->slot * PARTICLE_PARAMS_WORDS + 3, 1);
    u32 n = *command_count;
    // A zero upper half marks a rate spawn with no origin. The particle number is kept to 16 bits,
    // so numbers above 65535 wrap.
    for (u32 i = 0; i < spawn; ++i) commands[n++] = ParticleEmitCommand{e->slot, i & 0xFFFFu};

    quat orientation = particle_zero4(&d->orientation.x) ? quat{0.0f, 0.0f, 0.0f, 1.0f} : d->orientation;
    u32 at = e->burst_head;
    // The walk stops when the origin buffer is full. Bursts not reached keep their counts and
    // survive particle_bursts_compact for the next frame.
    while (at && origin_count < origin_capacity) {
        ParticleBurst* b = DYN_ARRAY_AT(ParticleBurst, &s->frame_bursts, at - 1);
        // The count is zeroed even when the budget cuts it short, so any part over the budget is
        // dropped rather than carried over.
        u32 take = b->desc.count < budget ? b->desc.count : budget;
        b->desc.count = 0;
        if (take) {
            budget -= take;
            const ParticleBurstDesc* bd = &b->desc;
            // A non-positive scale counts as 1, and it multiplies each of the four multipliers.
            f32 scale = bd->scale > 0.0f ? bd->scale : 1.0f;
            ParticleBurstOrigin* o = &origins[origin_count];
            memset(o, 0, sizeof *o);
            o->position = bd->position;
            o->mul_b = particle_positive_or_one(bd->mul_b) * scale;
            // A burst with no rotation uses the emitter's orientation.
            o->rotation = particle_zero4(&bd->rotation.x) ? orientation : bd->rotation;
            o->count = take;
            o->color = particle_zero4(&bd->color.x) ? particle_pack_color(d->color) : particle_pack_color(bd->color);
            o->mul_a = particle_positive_or_one(bd->mul_a) * scale;
            o->mul_d = particle_positive_or_one(bd->mul_d) * scale;
            memcpy(o->params, bd->params, 16);
            o->mul_c = particle_positive_or_one(bd->mul_c) * scale;
            // The upper half is the 1-based origin index, so 0 stays free for rate spawns: the
            // third origin gives 3 << 16.
            for (u32 i = 0; i < take; ++i) commands[n++] = ParticleEmitCommand{e->slot, (origin_count + 1) << 16 | (i & 0xFFFFu)};
            ++origin_count;
        }
        at = b->link;
    }
    *command_count = n;
    return origin_count;
}

// Rebuilds every emitter's list from scratch and drops bursts that are spent or whose emitter is
// gone. Bursts keep their order, so each emitter's list stays in the order it was appended.
void particle_bursts_compact(ParticleSystem* s) {
    for (u32 i = 0; i < s->emitters.count; ++i) s->emitters.records[i].burst_head = s->emitters.records[i].burst_tail = 0;
    u32 kept = 0;
    for (u32 i = 0; i < s->frame_bursts.count; ++i) {
        // The burst is copied out before the write because kept never exceeds i, so writing at
        // kept can only overwrite entries already read.
        ParticleBurst b = *DYN_ARRAY_AT(ParticleBurst, &s->frame_bursts, i);
        ParticleEmitter* e = handle_array_get(&s->emitters, b.emitter);
        if (b.desc.count == 0 || !e) continue;
        b.link = 0;
        *DYN_ARRAY_AT(ParticleBurst, &s->frame_bursts, kept) = b;
        ++kept;
        // kept is now the 1-based index of the burst just stored.
        if (e->burst_tail) DYN_ARRAY_AT(ParticleBurst, &s->frame_bursts, e->burst_tail - 1)->link = kept;
        else e->burst_head = kept;
        e->burst_tail = kept;
    }
    s->frame_bursts.count = kept;
}
