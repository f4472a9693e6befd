/*
 * Each call looks up its own accumulator through the thread context, so advance and alpha read and
 * write only the caller's slot. Init must run before either of them, and share_main copies slot 0
 * outward.
 */
#include "engine/physics/physics_clock.h"

#include <string.h>

#include "lib/log.h"
#include "lib/thread_context.h"

static u32 physics_clock_slot(void) {
    ThreadContext* t = tctx_get();
    u32 slot = t ? t->slot : 0;
    KX_ASSERTF(slot < PHYSICS_CLOCK_SLOTS, "assert triggered: physics_clock: slot % is past the clock's % slots",
               fa_u32(slot), fa_u32(PHYSICS_CLOCK_SLOTS));
    return slot;
}

PhysicsClock* physics_clock_init(PhysicsClock* clock, f32 rate, i32 max_steps) {
    memset(clock->accumulator, 0, sizeof(clock->accumulator));
    clock->step = 1.0f / rate;
    clock->max_steps = max_steps;
    clock->max_accumulated = (1.0f / rate) * (f32)max_steps;
    return clock;
}

i32 physics_clock_advance(PhysicsClock* clock, f32 dt) {
    f32* acc = &clock->accumulator[physics_clock_slot()];
    // !(dt > 0) also takes NaN to 0.
    f32 taken = !(dt > 0.0f) ? 0.0f : (dt < clock->max_accumulated ? dt : clock->max_accumulated);
    f32 a = *acc + taken;
    *acc = a;
    i32 n = 0;
    while (a >= clock->step && n < clock->max_steps) {
        a -= clock->step;
        *acc = a;
        ++n;
    }
    // If the step cap stopped the loop with more than one step still owed, the stored owed time is
    // cut to exactly one step.
    if (a > clock->step) *acc = clock->step;
    return n;
}

void physics_clock_share_main(PhysicsClock* clock) {
    for (u32 slot = 1; slot < PHYSICS_CLOCK_SLOTS; ++slot) clock->accumulator[slot] = clock->accumulator[0];
}

f32 physics_clock_alpha(const PhysicsClock* clock) {
    return clock->accumulator[physics_clock_slot()] / clock->step;
}
