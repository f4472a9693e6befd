// Loops: running instances of an effect that follow an owner. Particle elements emit at their
// rate scaled by the loop's strength, trail elements own a trail each that follows the loop, beam
// elements hold a beam slot each (reserved and dark).
#include <string.h>

#include "engine/rendering/features/particles/particle_system.h"
#include "engine/rendering/features/trails/trail_system.h"
#include "gameplay/vfx/vfx.h"
#include "gameplay/vfx/vfx_internal.h"
#include "lib/log.h"
#include "lib/thread_context.h"

static VfxLoop* vfx_loop_get(VfxWorld* vfx, u64 loop) { return handle_array_get(&vfx->loops, loop); }

// The effect must exist and the live-loop cap must have room, otherwise 0 is returned; the cap
// case logs a warning.
u64 vfx_loop_start(VfxWorld* vfx, u64 effect, const f32 position[3]) {
    KX_ASSERT(is_main_thread());
    VfxEffect* fx = vfx_effect_get(vfx, effect);
    if (!fx) return 0;
    if (vfx->loops.count >= vfx->max_loops) {
        LOG_WARN("vfx", "vfx: % loops live, dropping '%'", fa_u32(vfx->max_loops), fa_cstr(fx->desc.name ? fx->desc.name : "?"));
        return 0;
    }
    VfxLoop l;
    memset(&l, 0, sizeof l);
    l.effect = effect;
    memcpy(l.position, position, sizeof l.position);
    // `second` starts at the same point as the loop's position.
    memcpy(l.second, position, sizeof l.second);
    l.strength = 1.0f;
    // Each beam element reserves one slot for the loop's whole life. Marking it held keeps
    // vfx_beam_slot_take from handing it to one-shot plays, and lit 0 keeps it dark.
    for (u32 i = 0; i < fx->desc.element_count; ++i) {
        if (fx->desc.elements[i].kind != VFX_ELEM_BEAM) continue;
        VfxBeamSlot* b = vfx_beam_slot_take(vfx, &fx->runtime[i]);
        // When every slot is already held, this element simply gets no beam for this loop.
        if (!b) continue;
        b->held = 1;
        b->lit = 0;
        // A slot taken from a beam still in flight keeps its points: clear them, the slot stays dark.
        if (vfx->trails) trail_clear(vfx->trails, b->trail);
        l.beam_slots[i] = b;
    }
    // The loop is filled on the stack and then copied into the handle array, whose handle is
    // returned.
    return handle_array_add(&vfx->loops, &l);
}

void vfx_loop_set_position(VfxWorld* vfx, u64 loop, const f32 position[3]) {
    VfxLoop* l = vfx_loop_get(vfx, loop);
    if (l) memcpy(l->position, position, sizeof l->position);
}

void vfx_loop_set_params(VfxWorld* vfx, u64 loop, const VfxPlayParams* params) {
    VfxLoop* l = vfx_loop_get(vfx, loop);
    if (l) l->params = *params;
}

void vfx_loop_set_strength(VfxWorld* vfx, u64 loop, f32 strength) {
    VfxLoop* l = vfx_loop_get(vfx, loop);
    // Negative strengths and NaN both become 0, because a NaN fails the `> 0` test; a strength of
    // 0 stops a particle element's emission without ending the loop.
    if (l) l->strength = strength > 0.0f ? strength : 0.0f;
}

void vfx_loop_stop(VfxWorld* vfx, u64 loop) {
    VfxLoop* l = vfx_loop_get(vfx, loop);
    // Only a flag is set here; the release and removal happen at the start of the next
    // vfx_loops_update.
    if (l) l->stop = 1;
}

void vfx_loop_break_trails(VfxWorld* vfx, u64 loop) {
    KX_ASSERT(is_main_thread());
    VfxLoop* l = vfx_loop_get(vfx, loop);
    if (!l || !vfx->trails) return;
    // Clearing keeps each trail handle, so the next update starts a fresh strip instead of joining
    // the new position to the old ones.
    for (u32 i = 0; i < VFX_ELEM_MAX; ++i)
        if (l->trails[i]) trail_clear(vfx->trails, l->trails[i]);
}

void vfx_loop_release(VfxWorld* vfx, u64 loop) {
    VfxLoop* l = vfx_loop_get(vfx, loop);
    if (!l) return;
    VfxEffect* fx = vfx_effect_get(vfx, l->effect);
    if (!fx) return;
    for (u32 i = 0; i < fx->desc.element_count; ++i) {
        VfxBeamSlot* b = l->beam_slots[i];
        if (b) {
            // A held slot that was lit counted as an active transient, so that count is given back
            // before the slot returns to the pool.
            if (b->lit) vfx->active_transients -= 1;
            b->lit = 0;
            b->held = 0;
            if (vfx->trails) trail_clear(vfx->trails, b->trail);
            l->beam_slots[i] = nullptr;
        }
        if (!l->trails[i] || !vfx->trails) continue;
        const f32 life = fx->desc.elements[i].trail_life;
        // A trail with a life is handed to the retired list to fade out over that life plus 0.1 s.
        // With no life, or no room in the list, it is destroyed at once.
        if (life > 0.0f && vfx->retired_count < vfx->retired_capacity) {
            vfx->retired_trails[vfx->retired_count++] = VfxRetiredTrail{l->trails[i], life + 0.1f};
        } else {
            trail_destroy(vfx->trails, l->trails[i]);
        }
        l->trails[i] = 0;
    }
}

// Each update adds the loop's position to its trails: the trail's least point distance keeps a
// loop that stands still from piling points.
static void vfx_loop_trail_point(VfxWorld* vfx, const VfxLoop* l, const VfxElem* e, u64 trail) {
    // A scale of 0 or less counts as 1 and multiplies the element's trail width.
    const f32 s = l->params.scale > 0.0f ? l->params.scale : 1.0f;
    v4 color;
    // A colour in the play parameters wins if its alpha is positive, then the element's trail
    // colour, then opaque white.
    if (l->params.color[3] > 0.0f) color = v4{l->params.color[0], l->params.color[1], l->params.color[2], l->params.color[3]};
    else if (e->trail_color.a > 0.0f) color = v4{e->trail_color.r, e->trail_color.g, e->trail_color.b, e->trail_color.a};
    else color = v4{1.0f, 1.0f, 1.0f, 1.0f};
    trail_add_point(vfx->trails, trail, v3{l->position[0], l->position[1], l->position[2]}, e->trail_width * s, color);
}

void vfx_loops_update(VfxWorld* vfx, f32 dt) {
    for (u32 i = vfx->loops.count; i-- > 0;) {
        if (!vfx->loops.records[i].stop) continue;
        const u32 slot = vfx->loops.dense_to_slot[i];
        // The handle is rebuilt as the slot's generation in the high 32 bits and the slot index in
        // the low 32, so the lookup inside vfx_loop_release finds this same record.
        const u64 handle = ((u64)vfx->loops.slots[slot].generation << 32) | slot;
        vfx_loop_release(vfx, handle);
        handle_array_remove(&vfx->loops, handle);
    }
    // Density is read once per update and scales emission for every element without fixed_count.
    const f32 density = particle_system_density(vfx->particles);
    for (u32 i = 0; i < vfx->loops.count; ++i) {
        VfxLoop* l = &vfx->loops.records[i];
        VfxEffect* fx = vfx_effect_get(vfx, l->effect);
        if (!fx) continue;
        VfxPlayParams params = l->params;
        memcpy(params.position, l->position, sizeof params.position);
        const f32 amount = params.amount > 0.0f ? params.amount : 1.0f;
        for (u32 k = 0; k < fx->desc.element_count; ++k) {
            const VfxElem* e = &fx->desc.elements[k];
            if (e->kind == VFX_ELEM_PARTICLE && e->rate > 0.0f) {
                // The fractional part carries over between frames. Example: dt 0.016, rate 100,
                // amount, strength and density all 1: 1.6 is added, n becomes 1, and 0.6 is kept
                // for the next frame.
                l->accumulators[k] += dt * amount * e->rate * l->strength * (e->fixed_count ? 1.0f : density);
                // The clamp keeps the conversion to u32 within range however large the accumulator
                // grows.
                const f32 whole = l->accumulators[k] < 2147483648.0f ? l->accumulators[k] : 2147483648.0f;
                const u32 n = whole > 0.0f ? (u32)whole : 0u;
                l->accumulators[k] -= (f32)n;
                if (n) vfx_burst(vfx, fx, k, &params, l->position, n);
            } else if (e->kind == VFX_ELEM_TRAIL && vfx->trails) {
                // Each trail is created on the first update that needs it. If trail_create gives
                // 0, the next update tries again.
                if (!l->trails[k]) {
                    TrailDesc td;
                    vfx_loop_trail_desc(&td, e);
                    l->trails[k] = trail_create(vfx->trails, &td);
                }
                if (l->trails[k]) vfx_loop_trail_point(vfx, l, e, l->trails[k]);
            }
        }
    }
}
