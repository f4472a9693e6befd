// Minimap field bake: turns a track's centre line into the minimap's distance texture. minimap_fit
// finds the scale and offsets that fit a set of world points (x, z) into a square of N pixels with a
// margin; minimap_field_bake writes, for every texel of an N x N grid, the distance in pixels to the
// nearest segment of the polyline, clamped to a maximum distance D and stored as a single-channel
// 16-bit unsigned normalised texture (0 on the line, 65535 at D or beyond). The HUD samples it to
// draw the track line with soft edges.
//
// Within D / 2 of the line every texel holds its exact distance; farther out only texels inside a
// segment's rectangle (its bounds grown by D / 2) are refined, all others read 65535.
//
// Rules for callers:
// - Points are (x, z) world metres in a v2 (x in .x, z in .y). World (x, z) maps to pixel
//   (u, v) = (x scale + offset_x, z scale + offset_y); u is the texel column, v the row.
// - The points may come from a track file: minimap_field_encode and minimap_field_bake check them
//   and their arguments (a size of 1 to MINIMAP_MAX_SIZE, a finite positive D, finite points and fit
//   whose pixels are finite, at least 1 point closed or 2 open, room for 6 bytes a texel in the
//   scratch arena) and return failure with an ERROR line under "minimap" otherwise.
// - minimap_field_bake makes a GPU texture: the GPU's recording thread only (the main lane). Its
//   scratch memory comes from the calling thread's scratch arena and is released before it returns.
//   minimap_field_encode touches only its output and the calling thread's scratch arena.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "lib/math_types.h"

enum { MINIMAP_MAX_SIZE = 2048 };

struct MinimapFit {
    f32 scale;  // pixels per metre
    f32 offset_x;
    f32 offset_y;
};
static_assert(sizeof(MinimapFit) == 12, "MinimapFit is three f32");

// Centres the points' bounding box in the square of n pixels with its longer side spanning
// n (1 - 2 margin) pixels. count 0 logs and gives an all-zero fit.
MinimapFit* minimap_fit(MinimapFit* out, const v2* points, u32 count, f32 n, f32 margin);

// Writes the n x n encoded field (row-major, index v n + u) into out. closed: the last point joins
// the first (count segments); otherwise count - 1 segments. False, with out untouched, on bad input.
b32 minimap_field_encode(u16* out, const v2* points, u32 count, u32 closed, const MinimapFit* fit, u32 n,
                         f32 max_distance);

// The encoded field as an n x n R16_UNORM texture; a handle whose generation is 0 on bad input or
// when the GPU refuses the texture.
GpuTexture minimap_field_bake(const v2* points, u32 count, u32 closed, const MinimapFit* fit, u32 n, f32 max_distance);
