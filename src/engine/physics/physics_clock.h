// The fixed-step physics clock: turns variable frame times into a whole number of fixed steps.
//
// Every lane runs the frame in lockstep and advances the clock itself, so the clock keeps one
// accumulator per thread slot and each caller touches only its own (the slot of its
// ThreadContext, 0 without one). Lanes that pass the same frame time get the same step count
// without talking to each other.
//
// Rules for callers:
// - physics_clock_init runs before any lane advances the clock; step, max_steps and
//   max_accumulated are read-only afterwards.
// - A slot at or above PHYSICS_CLOCK_SLOTS is a fatal assertion.
// - Writing 0 into a slot's accumulator makes that slot's next advance start from nothing.
// - Frame times are clamped to [0, max_accumulated]: a negative time (a clock hiccup) never pays
//   back owed time, and one frame owes at most max_steps steps; a long stall carries at most one
//   step of debt into the next frame.
#pragma once
#include "lib/base.h"

enum { PHYSICS_CLOCK_SLOTS = 64 };

struct PhysicsClock {
    f32 step;             // seconds per fixed step, 1 / rate
    i32 max_steps;        // most steps one advance returns
    f32 max_accumulated;  // step * max_steps
    f32 accumulator[PHYSICS_CLOCK_SLOTS];
};
static_assert(sizeof(PhysicsClock) == 268 && alignof(PhysicsClock) == 4, "PhysicsClock is 268 bytes, 4-aligned");

PhysicsClock* physics_clock_init(PhysicsClock* clock, f32 rate, i32 max_steps);
// The number of fixed steps the calling slot runs this frame.
i32 physics_clock_advance(PhysicsClock* clock, f32 dt);
// The calling slot's owed time as a fraction of a step, for interpolating drawn poses.
f32 physics_clock_alpha(const PhysicsClock* clock);
// Gives every other slot slot 0's owed time: lanes that join the frame after frames the main lane
// ran alone must owe what it owes, or they would run another number of steps. Only while no other
// slot advances the clock.
void physics_clock_share_main(PhysicsClock* clock);
