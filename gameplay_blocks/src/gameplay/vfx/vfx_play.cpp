// Element playback: particle bursts, light slots, beam slots and decal rings, and the per-frame
// fading of lights, beams and decals.
#include <math.h>
#include <string.h>

#include "engine/rendering/features/decals/decals.h"
#include "engine/rendering/features/decals/decals_feature.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "engine/rendering/features/renderer_builtin_features.h"
#include "engine/rendering/features/trails/trail_system.h"
#include "gameplay/vfx/vfx.h"

// The slot stores the description as raw bytes that are copied in and out whole, so both must be
// the same size.
static_assert(sizeof(RendererDecalDesc) == sizeof(((VfxDecalSlot*)nullptr)->desc), "a decal slot keeps a whole description");

static f32 vfx_one_if_not_positive(f32 x) { return x > 0.0f ? x : 1.0f; }
static f32 vfx_clamp01(f32 x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
// trunc(n + 0.5) as a particle count; past 2^31 (or not a number) it stops at the edge.
static u32 vfx_round_count(f32 n) {
    // Example: 2.4 becomes 2.9, which truncates to 2; 2.5 becomes 3.
    const f32 r = n + 0.5f;
    // Negative counts and NaN give 0.
    if (!(r > 0.0f)) return 0;
    return r < 2147483648.0f ? (u32)r : 0x80000000u;
}

// ---------------------------------------------------------------------------------------------
// Particles

void vfx_burst(VfxWorld* vfx, VfxEffect* effect, u32 element, const VfxPlayParams* params, const f32 position[3], u32 count) {
    const VfxElemRuntime* rt = &effect->runtime[element];
    const VfxElem* e = &effect->desc.elements[element];
    // Elements whose emitter was never made, and bursts of zero particles, emit nothing.
    if (!rt->emitter_made || count == 0) return;
    quat q = {rt->orientation[0], rt->orientation[1], rt->orientation[2], rt->orientation[3]};
    const v3 n = {params->normal[0], params->normal[1], params->normal[2]};
    const f32 n2 = v3_length_sq(n);
    // A normal of any length tilts the burst. `turn` is the shortest rotation of +Y onto the unit
    // normal: the axis is +Y × u = (u.z, 0, -u.x) and w is 1 + u.y, normalised.
    if (n2 > 1e-8f) {
        const v3 u = v3_scale(n, 1.0f / sqrtf(n2));
        quat turn;
        // Straight up needs no turn. Nearly straight down, where that formula breaks down, uses a
        // half turn about Z instead.
        if (u.y >= 1.0f) turn = quat_identity();
        else if (u.y <= -0.999999f) turn = quat{0.0f, 0.0f, 1.0f, -4.371139e-8f};
        else turn = quat_normalize_or_identity(quat{u.z, 0.0f, -u.x, 1.0f + u.y});
        q = quat_mul(turn, q);
    }
    // The yaw about +Y is applied after the normal tilt.
    if (params->angle != 0.0f) {
        const f32 half = params->angle * 0.5f;
        q = quat_mul(quat{0.0f, sinf(half), 0.0f, cosf(half)}, q);
    }
    // Each of the four mask bits decides whether the play's scale reaches that multiplier; a mask
    // of 0 means all four. Example: mask 5 with scale 2 gives {2, 1, 2, 1}, each then times its
    // burst_scale (0 or less counts as 1).
    const u32 mask = e->scale_mask ? e->scale_mask : 15u;
    const f32 s = vfx_one_if_not_positive(params->scale);
    f32 mul[4];
    for (u32 k = 0; k < 4; ++k) mul[k] = ((mask >> k) & 1u ? s : 1.0f) * vfx_one_if_not_positive(params->burst_scale[k]);

    ParticleBurstDesc b;
    memset(&b, 0, sizeof b);
    b.count = count;
    b.position = v3{position[0], position[1], position[2]};
    b.rotation = q;
    b.scale = 0.0f;
    b.color = v4{params->color[0], params->color[1], params->color[2], params->color[3]};
    b.delay = e->delay;
    memcpy(b.params, params->burst_vector, sizeof b.params);
    b.mul_a = mul[0], b.mul_b = mul[1], b.mul_c = mul[2], b.mul_d = mul[3];
    particle_emitter_burst(vfx->particles, rt->emitter, &b);
}

static void vfx_particle_play(VfxWorld* vfx, VfxEffect* effect, u32 element, const VfxPlayParams* params) {
    const VfxElem* e = &effect->desc.elements[element];
    f32 n = vfx_one_if_not_positive(params->amount) * e->count;
    u32 count;
    // Fixed-count elements ignore the particle system's density; the rest are scaled by it before
    // rounding.
    if (e->fixed_count) {
        count = vfx_round_count(n);
    } else {
        n *= particle_system_density(vfx->particles);
        count = n > 0.0f ? vfx_round_count(n) : 0u;
    }
    vfx_burst(vfx, effect, element, params, params->position, count);
}

// ---------------------------------------------------------------------------------------------
// Lights

static void vfx_light_send(VfxWorld* vfx, const VfxLightSlot* l, f32 intensity) {
    RendererLocalLightDesc d;
    memset(&d, 0, sizeof d);
    memcpy(d.position, l->position, sizeof d.position);
    d.radius = l->radius;
    memcpy(d.color, l->color, sizeof d.color);
    d.intensity = intensity;
    renderer_update_local_light(vfx->renderer, l->light, &d);
}

void vfx_light_play(VfxWorld* vfx, const VfxElem* e, const VfxPlayParams* params) {
    // With no renderer or no light slots, light elements do nothing.
    if (!vfx->renderer || vfx->light_count == 0) return;
    VfxLightSlot* l = nullptr;
    // A free slot is used first. When none is free, the slot furthest through its life (age/life,
    // with a life of 0 or less counting as finished) is taken over.
    for (u32 i = 0; i < vfx->light_count && !l; ++i)
        if (!vfx->lights[i].active) l = &vfx->lights[i];
    if (!l) {
        f32 best = -1.0f;
        for (u32 i = 0; i < vfx->light_count; ++i) {
            VfxLightSlot* c = &vfx->lights[i];
            const f32 f = c->life > 0.0f ? c->age / c->life : 1.0f;
            if (f > best) best = f, l = c;
        }
    }
    // Each renderer light is created once, with placeholder values, the first time its slot is
    // used; vfx_light_send below overwrites them.
    if (!l->made) {
        RendererLocalLightDesc d;
        memset(&d, 0, sizeof d);
        d.radius = 1.0f;
        d.color[0] = d.color[1] = d.color[2] = 1.0f;
        d.intensity = 1.0f;
        l->light = renderer_create_local_light(vfx->renderer, &d);
        l->made = 1;
    }
    const f32 s = vfx_one_if_not_positive(params->scale);
    memcpy(l->color, e->light_color, sizeof l->color);
    l->intensity = e->light_intensity * vfx_one_if_not_positive(params->light_scale);
    l->radius = s * e->light_radius;
    // A life of 0 or less defaults to 0.2 s and a curve of 0 or less to 2. The offset is scaled
    // along with the radius.
    l->life = e->light_life > 0.0f ? e->light_life : 0.2f;
    l->curve = e->light_curve > 0.0f ? e->light_curve : 2.0f;
    for (u32 k = 0; k < 3; ++k) l->position[k] = params->position[k] + s * e->light_offset[k];
    l->active = 1;
    l->age = 0.0f;
    vfx_light_send(vfx, l, l->intensity);
    renderer_set_local_light_enabled(vfx->renderer, l->light, 1);
}

void vfx_lights_update(VfxWorld* vfx, f32 dt) {
    for (u32 i = 0; i < vfx->light_count; ++i) {
        VfxLightSlot* l = &vfx->lights[i];
        if (!l->active) continue;
        l->age += dt;
        if (l->age < l->life) {
            // Intensity falls as (1 − age/life)^curve. Example: curve 2 at half its life gives a
            // quarter of the start intensity. At the end of its life the slot is freed and its
            // light disabled.
            vfx_light_send(vfx, l, l->intensity * powf(1.0f - l->age / l->life, l->curve));
        } else {
            l->active = 0;
            if (vfx->renderer) renderer_set_local_light_enabled(vfx->renderer, l->light, 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Beams

VfxBeamSlot* vfx_beam_slot_take(VfxWorld* vfx, VfxElemRuntime* rt) {
    // A slot that is neither lit nor held is used first. Otherwise the oldest unheld slot is
    // taken; null comes back only when every slot is held or there are none.
    for (u32 i = 0; i < rt->beam_count; ++i)
        if (!rt->beams[i].lit && !rt->beams[i].held) return &rt->beams[i];
    VfxBeamSlot* best = nullptr;
    for (u32 i = 0; i < rt->beam_count; ++i) {
        VfxBeamSlot* b = &rt->beams[i];
        if (!b->held && (!best || b->age > best->age)) best = b;
    }
    // Stealing a lit slot ends its flight, so its transient count is given back here and
    // vfx_beam_play adds it again.
    if (best && best->lit) {
        best->lit = 0;
        vfx->active_transients -= 1;
    }
    return best;
}

void vfx_beam_fill(VfxBeamSlot* b, const VfxElem* e, const VfxPlayParams* params) {
    memcpy(b->start, params->position, sizeof b->start);
    memcpy(b->end, params->end, sizeof b->end);
    const f32 s = vfx_one_if_not_positive(params->scale);
    b->width = s * e->trail_width;
    b->width_start = vfx_one_if_not_positive(e->trail_width_scale[0]);
    b->width_end = vfx_one_if_not_positive(e->trail_width_scale[1]);
    b->fade = e->trail_fade;
    b->length = e->trail_length;
    b->speed = e->trail_speed;
    if (params->color[3] > 0.0f) {
        memcpy(b->color, params->color, sizeof b->color);
    } else if (e->trail_color.a > 0.0f) {
        b->color[0] = e->trail_color.r, b->color[1] = e->trail_color.g, b->color[2] = e->trail_color.b, b->color[3] = e->trail_color.a;
    } else {
        b->color[0] = b->color[1] = b->color[2] = b->color[3] = 1.0f;
    }
    // Without an explicit trail life, a moving beam lives until its tail reaches the end. Example:
    // d 10, length 4, speed 20 gives (4 + 10) / 20 = 0.7 s. A beam that does not move gets 0.1 s.
    if (e->trail_life > 0.0f) {
        b->life = e->trail_life;
    } else if (b->speed > 0.0f) {
        const f32 d = v3_length(v3{b->end[0] - b->start[0], b->end[1] - b->start[1], b->end[2] - b->start[2]});
        const f32 len = b->length < 0.0f ? 0.0f : (b->length > d ? d : b->length);
        b->life = (len + d) / b->speed;
    } else {
        b->life = 0.1f;
    }
    b->age = 0.0f;
}

// The strip is rebuilt from two points every call: the head runs out at `speed` along the segment
// and the tail follows `length` behind. Example: speed 20 at age 0.25 gives run 5, so the head is
// at 5 and, with length 4, the tail is at 1. A speed of 0 draws the whole segment.
void vfx_beam_draw(VfxWorld* vfx, VfxBeamSlot* b) {
    if (!vfx->trails) return;
    const v3 start = {b->start[0], b->start[1], b->start[2]};
    const v3 v = v3_sub(v3{b->end[0], b->end[1], b->end[2]}, start);
    const f32 d = v3_length(v);
    const v3 dir = d > 1e-6f ? v3_scale(v, 1.0f / d) : v3{0.0f, 1.0f, 0.0f};
    f32 head = d, tail = 0.0f;
    if (b->speed > 0.0f) {
        const f32 run = b->speed * b->age;
        head = run < d ? run : d;
        if (b->length > 0.0f) {
            const f32 t = run - (b->length < d ? b->length : d);
            tail = t > 0.0f ? t : 0.0f;
        }
    }
    // Alpha fades as (1 − progress)^fade, and width moves linearly from width_start to width_end
    // over the beam's life.
    const f32 p = b->life > 0.0f ? vfx_clamp01(b->age / b->life) : 0.0f;
    const f32 alpha = b->color[3] * (b->fade > 0.0f ? powf(1.0f - p, b->fade) : 1.0f);
    const f32 width = b->width * (b->width_start + (b->width_end - b->width_start) * p);
    const v4 color = {b->color[0], b->color[1], b->color[2], alpha};
    trail_clear(vfx->trails, b->trail);
    trail_add_point(vfx->trails, b->trail, v3_madd(start, dir, tail), width, color);
    trail_add_point(vfx->trails, b->trail, v3_madd(start, dir, head), width, color);
}

static void vfx_beam_play(VfxWorld* vfx, VfxEffect* effect, u32 element, const VfxPlayParams* params) {
    VfxElemRuntime* rt = &effect->runtime[element];
    if (rt->beam_count == 0) return;
    VfxBeamSlot* b = vfx_beam_slot_take(vfx, rt);
    if (!b) return;
    vfx_beam_fill(b, &effect->desc.elements[element], params);
    b->lit = 1;
    // Every lit one-shot beam counts as one active transient until it expires or its slot is
    // stolen.
    vfx->active_transients += 1;
}

// ---------------------------------------------------------------------------------------------
// Decals

u32 vfx_hash(u32 x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    return x;
}

f32 vfx_hash_unit(u32 x) {
    const u32 h = vfx_hash(x);
    // The low 8 bits of the folded hash are dropped, and the top 24 bits are scaled by 2^-24 to
    // give a value in [0, 1).
    return (f32)((h ^ (h >> 16)) >> 8) * (1.0f / 16777216.0f);
}

// The choice depends only on the element and the serial, so the same serial always gives the same
// decal. Each draw hashes the serial with its own multiplier and offset, so turn, variant and size
// vary independently.
VfxDecalChoice vfx_decal_choose(const VfxElem* e, u32 serial, f32 scale) {
    const u32 s = serial;
    VfxDecalChoice c = {};
    c.turn = e->decal_random_rotation ? 6.28318530717959f * vfx_hash_unit(1u + s * 0x9e3779b1u) : 0.0f;
    const u32 texture_count = e->decal_texture_count < VFX_DECAL_TEXTURES ? e->decal_texture_count : (u32)VFX_DECAL_TEXTURES;
    if (texture_count >= 2) {
        const u32 h = vfx_hash(7u + s * 0x85ebca77u);
        c.variant = (h ^ (h >> 16)) % texture_count;
    }
    // Size falls between decal_size[0] and decal_size[1], times the play scale (0 or less counts
    // as 1).
    c.size = (e->decal_size[0] + vfx_hash_unit(3u + s * 0xc2b2ae3du) * (e->decal_size[1] - e->decal_size[0])) * vfx_one_if_not_positive(scale);
    return c;
}

void vfx_decal_play(VfxWorld* vfx, VfxEffect* effect, u32 element, const VfxPlayParams* params, u32 serial) {
    VfxElemRuntime* rt = &effect->runtime[element];
    const VfxElem* e = &effect->desc.elements[element];
    if (rt->decal_count == 0 || !vfx->renderer) return;
    // Slots are reused in a ring, so the next play overwrites the oldest decal of this element.
    VfxDecalSlot* slot = &rt->decals[rt->next_decal];
    rt->next_decal = (rt->next_decal + 1) % rt->decal_count;

    const VfxDecalChoice choice = vfx_decal_choose(e, serial, params->scale);
    const u32 texture_count = e->decal_texture_count < VFX_DECAL_TEXTURES ? e->decal_texture_count : (u32)VFX_DECAL_TEXTURES;
    const f32 turn = choice.turn;
    const f32 size = choice.size;
    const u32 variant = choice.variant;

    v3 n = {params->normal[0], params->normal[1], params->normal[2]};
    const f32 n2 = v3_length_sq(n);
    // A missing or zero normal defaults to +Y.
    n = n2 > 1e-8f ? v3_scale(n, 1.0f / sqrtf(n2)) : v3{0.0f, 1.0f, 0.0f};
    const f32 normal[3] = {n.x, n.y, n.z};
    const f32 up[3] = {0.0f, 1.0f, 0.0f};
    f32 basis[4];
    decal_basis_from_normal(basis, normal, up);
    // The random turn spins the decal about its own Z axis after the basis built from the normal.
    const quat spin = {0.0f, 0.0f, sinf(turn * 0.5f), cosf(turn * 0.5f)};
    const quat q = quat_mul(quat{basis[0], basis[1], basis[2], basis[3]}, spin);

    RendererDecalDesc d;
    memset(&d, 0, sizeof d);
    memcpy(d.position, params->position, sizeof d.position);
    d.rotation[0] = q.x, d.rotation[1] = q.y, d.rotation[2] = q.z, d.rotation[3] = q.w;
    d.size[0] = d.size[1] = size;
    d.size[2] = e->decal_depth > 0.0f ? e->decal_depth : 0.5f;
    d.albedo_texture = texture_count ? e->decal_textures[variant] : 0;
    if (e->decal_color.a > 0.0f) {
        d.color[0] = e->decal_color.r, d.color[1] = e->decal_color.g, d.color[2] = e->decal_color.b, d.color[3] = e->decal_color.a;
    } else {
        d.color[0] = d.color[1] = d.color[2] = d.color[3] = 1.0f;
    }
    d.value = e->decal_emissive * vfx_one_if_not_positive(params->light_scale);
    d.factors[0] = 1.0f;
    d.factors[1] = 1.0f;
    d.layers = 0xff;
    d.priority = e->decal_flags;

    // The full description is kept so that each fade step can resend it with only alpha and value
    // changed.
    memcpy(slot->desc, &d, sizeof d);
    memcpy(slot->base_color, d.color, sizeof slot->base_color);
    slot->base_intensity = d.value;
    slot->fade_rate = e->decal_fade_rate;
    slot->fade_start = e->decal_fade_start;
    slot->fade_end = e->decal_fade_end;
    slot->age = 0.0f;
    slot->alpha = slot->base_color[3];
    // A slot made earlier keeps its renderer decal: it is updated and its value set back to 1, the
    // value the fade sets to 0 when the decal goes dark.
    if (slot->made) {
        renderer_update_decal(vfx->renderer, slot->decal, &d);
        renderer_set_decal_value(vfx->renderer, slot->decal, 1);
    } else {
        slot->decal = renderer_create_decal(vfx->renderer, &d);
        slot->made = 1;
    }
    // A replay of a slot that is still lit does not count it twice.
    if (!slot->lit) {
        slot->lit = 1;
        vfx->active_transients += 1;
    }
}

static void vfx_decal_fade(VfxWorld* vfx, VfxDecalSlot* slot, f32 dt) {
    slot->age += dt;
    // Two fades multiply: an exponential decay exp(−rate·age), and a smooth fall from 1 to 0
    // between fade_start and fade_end. Halfway through that window the second factor is 0.5.
    const f32 c = slot->fade_rate > 0.0f ? expf(-slot->fade_rate * slot->age) : 1.0f;
    f32 window = 1.0f;
    if (slot->fade_start < slot->fade_end) {
        const f32 f = vfx_clamp01((slot->age - slot->fade_start) / (slot->fade_end - slot->fade_start));
        window = 1.0f - (3.0f - 2.0f * f) * f * f;
    }
    const f32 a = c * slot->base_color[3] * window;
    // Below 0.001 alpha the slot goes dark and gives back its transient count.
    if (a < 0.001f) {
        slot->lit = 0;
        vfx->active_transients -= 1;
        renderer_set_decal_value(vfx->renderer, slot->decal, 0);
        return;
    }
    // The renderer is only updated when alpha has changed, so a decal with no fade costs nothing
    // per frame.
    if (a != slot->alpha) {
        RendererDecalDesc d;
        memcpy(&d, slot->desc, sizeof d);
        d.color[3] = a;
        d.value = c * slot->base_intensity;
        renderer_update_decal(vfx->renderer, slot->decal, &d);
        slot->alpha = a;
    }
}

void vfx_transients_update(VfxWorld* vfx, f32 dt) {
    for (u32 f = 0; f < vfx->effects.count; ++f) {
        VfxEffect* fx = &vfx->effects.records[f];
        for (u32 i = 0; i < fx->desc.element_count; ++i) {
            VfxElemRuntime* rt = &fx->runtime[i];
            for (u32 k = 0; k < rt->beam_count; ++k) {
                VfxBeamSlot* b = &rt->beams[k];
                if (!b->lit) continue;
                // Held beams belong to loops: they are redrawn without ageing and never expire
                // here.
                if (b->held) {
                    vfx_beam_draw(vfx, b);
                    continue;
                }
                b->age += dt;
                if (b->age >= b->life) {
                    b->lit = 0;
                    vfx->active_transients -= 1;
                    if (vfx->trails) trail_clear(vfx->trails, b->trail);
                } else {
                    vfx_beam_draw(vfx, b);
                }
            }
        }
        for (u32 i = 0; i < fx->desc.element_count; ++i) {
            VfxElemRuntime* rt = &fx->runtime[i];
            for (u32 k = 0; k < rt->decal_count; ++k)
                if (rt->decals[k].lit) vfx_decal_fade(vfx, &rt->decals[k], dt);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// One element of a play

void vfx_play_element(VfxWorld* vfx, VfxEffect* effect, u32 element, const VfxPlayParams* params, u32 serial) {
    const VfxElem* e = &effect->desc.elements[element];
    switch (e->kind) {
        case VFX_ELEM_PARTICLE: vfx_particle_play(vfx, effect, element, params); break;
        case VFX_ELEM_LIGHT: vfx_light_play(vfx, e, params); break;
        case VFX_ELEM_BEAM: vfx_beam_play(vfx, effect, element, params); break;
        case VFX_ELEM_DECAL: vfx_decal_play(vfx, effect, element, params, serial); break;
        // Lights take the element itself rather than its index, since they use the world's shared
        // light slots.
        default: break;  // trails belong to loops
    }
}
