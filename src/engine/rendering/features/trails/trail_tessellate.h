// Trail strip tessellation: a trail's sample history turned into the ribbon records the trail
// shader draws.
//
// The history is split into strips at cuts; a looped strip is closed; a chordal Catmull-Rom spine
// runs through each strip's samples and is resampled at a density that follows its curvature and
// its distance from the eye (or at a fixed count per sample segment); a rotation-minimising frame
// is carried along it, continued from the previous frame and from strip to strip; the ribbon is
// turned toward the eye or along per-sample vectors, twisted, and given interpolated width and
// colour.
//
// Rules for callers:
// - Pure computation on the calling thread: no GPU, no renderer, no locks. Scratch memory comes
//   from the calling thread's temp arena inside a scope closed before each call returns, so the
//   thread needs a ThreadContext (the fallback arena is too small for a spine).
// - Degenerate input writes fewer records or none; nothing fails.
// - The continuity state (last normal and side of the returned frame) is the caller's to keep.
#pragma once
#include "lib/math_types.h"
#include "lib/vec_math.h"

// One stored point of a trail's history (52 bytes).
struct TrailSample {
    v3 position;
    f32 width;
    v4 color;         // linear RGBA
    v3 orientation;   // zero when none
    u32 new_strip;    // 1 on the first sample after a cut
    u32 closed;       // 1 only on the first sample of a closed trail while packing
};
static_assert(sizeof(TrailSample) == 52, "TrailSample is 52 bytes");

// One ribbon record, the element of "_TrailSamples" (48 bytes).
struct TrailGpuSample {
    v3 position;
    f32 u;
    v3 side;          // the ribbon's half-width vector
    f32 pad;          // 0
    v4 color;
};
static_assert(sizeof(TrailGpuSample) == 48, "TrailGpuSample is 48 bytes");

// The dense spine of a trail's first strip as the latest frame built it, kept by the trail's
// owner: a segment's 16 points depend only on its four control positions, so the segments whose
// positions did not change (a long trail gains a sample a frame and keeps the rest, shifted when
// full) are copied instead of evaluated again. Zero-initialised by the owner, who also provides
// the arrays; a strip longer than `capacity` samples is built without it.
struct TrailSpineCache {
    v3* positions;   // capacity: the strip's sample positions
    v3* dense;       // 16 (capacity - 1) + 1 points
    f32* steps;      // as many: each dense point's distance from the one before it
    u32 count;       // samples held; 0: nothing
    u32 capacity;
};

struct TrailStripParams {
    v3 eye;
    v3 reference_normal;
    u32 has_reference;
    v3 previous_side;
    u32 check_side;
    u32 orientation;       // 0 face the eye, 2 per-sample vectors, other values frame only
    u32 uv_mode;           // 0 u over 0..1, 1 distance from the tail / uv_length, 2 (distance - length) / uv_length
    f32 uv_length;         // not above 0 counts as 1
    f32 twist;             // turns from tail to head
    u32 segments;          // records per sample segment; 0 adaptive
    f32 width_scale_head;  // not above 0 counts as 1
    f32 width_scale_tail;  // not above 0 counts as 1
    TrailSpineCache* spine;  // null: none; used for the history's first strip only
};

struct TrailStripFrame {
    u32 count;      // records written
    v3 last_normal;
    v3 last_side;
};

enum {
    TRAIL_DENSE_PER_SEGMENT = 16,
    TRAIL_LOOP_SCRATCH = 512,
    TRAIL_ADAPTIVE_PER_SEGMENT = 32,
};

// The whole history of one trail, oldest first, written from `out` on, at most `capacity` records.
TrailStripFrame trail_tessellate_strips(const TrailSample* samples, u32 n, const TrailStripParams* params,
                                        TrailGpuSample* out, u32 capacity);
// One strip of k samples.
TrailStripFrame trail_tessellate_strip(const TrailSample* s, u32 k, const TrailStripParams* params,
                                       TrailGpuSample* out, u32 capacity);
// Chordal Catmull-Rom between p1 and p2 (Barry-Goldman form); p1 when a knot spacing is below 1e-9.
v3 trail_catmull_rom_point(v3 p0, v3 p1, v3 p2, v3 p3, f32 t);
// Uniform Catmull-Rom between x1 and x2.
f32 trail_catmull_rom(f32 x0, f32 x1, f32 x2, f32 x3, f32 c);
