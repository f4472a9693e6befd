// The minimap canvas: its 64-byte draw record and the per-pixel program as a C++ reference of what
// the minimap pipeline computes, over the texels of the baked distance field.
//
// The canvas paints, over transparent, the track's shadow and band, the chequered start bar, the
// next checkpoint's disc and ring (when its flag is above 0) and the player's arrow with its
// outline; the colour is composited in sRGB and written in linear light.
//
// Rules for callers: pure functions, any thread.
#pragma once
#include "lib/base.h"

struct DvMinimapDraw {
    f32 start[2];
    f32 start_dir[2];  // unit (cosine, sine)
    f32 checkpoint[2];
    f32 checkpoint_valid;  // 1.0 or 0.0
    f32 reserved0;
    f32 player[2];
    f32 heading[2];  // cos(a - pi/2), sin(a - pi/2)
    f32 field_size;   // 256
    f32 field_range;  // 32
    f32 reserved1[2];
};
static_assert(sizeof(DvMinimapDraw) == 64, "DvMinimapDraw is 64 bytes");

// The field: `size` by `size` red values 0..1 (distance over the range), row-major from the top.
struct DvMinimapField {
    const f32* red;
    u32 size;
};

// Signed distance from (x, y) to the player arrow (negative inside), map pixels.
f32 dv_minimap_arrow_distance(f32 x, f32 y);
// The canvas colour at (u, v) with the anti-aliasing width `aa` (map pixels per screen pixel):
// linear RGB and alpha in out[4]. The field is sampled at the nearest texel.
void dv_minimap_ref_pixel(f32 out[4], const DvMinimapDraw* draw, const DvMinimapField* field, f32 u, f32 v, f32 aa);
