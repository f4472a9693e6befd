// Thumbnail resolve: the reduction of a thumbnail's supersampled HDR picture to its RGBA8 sRGB
// picture, as the "editor_thumbnail_resolve" pipeline's full-screen draw performs it.
//
// Each output pixel averages the colour of the covered texels of its s x s block (covered: depth
// above 0, the view pass clears depth to 0), takes the covered fraction as alpha and tone-maps the
// colour with the operator its `tonemap` number selects (the renderer's TonemapMode numbers; any
// value above 8 leaves the colour as it is). The colour is not premultiplied; the sRGB target
// encodes it when it is written, alpha stays linear.
//
// This is also the program the GPU stand-in runs for the pipeline's draws, so that a thumbnail
// target's host texels hold the real picture.
//
// Rules for callers: pure functions; any thread. Arrays are row-major and tightly packed.
#pragma once
#include "lib/base.h"

enum EditorThumbnailTonemap : u32 {
    EDITOR_TONEMAP_NONE = 0,
    EDITOR_TONEMAP_LINEAR = 1,
    EDITOR_TONEMAP_REINHARD = 2,
    EDITOR_TONEMAP_CINEON = 3,
    EDITOR_TONEMAP_ACES = 4,
    EDITOR_TONEMAP_AGX = 5,
    EDITOR_TONEMAP_NEUTRAL = 6,
    EDITOR_TONEMAP_GT = 7,
    EDITOR_TONEMAP_ACES_FITTED = 8,
};

// The uniform block of one resolve draw (16 bytes, slot 0).
struct EditorThumbnailResolveBlock {
    u32 supersample;  // 1 to 4
    u32 tonemap;
    u32 zero[2];
};
static_assert(sizeof(EditorThumbnailResolveBlock) == 16, "the resolve block is 16 bytes");

// Tone-maps rgb in place by mode.
void editor_thumbnail_tonemap(u32 mode, f32 rgb[3]);

// One output pixel (x, y) before encoding: rgba gets the tone-mapped mean colour and the alpha.
// `color` holds RGBA f32 texels and `depth` one f32 per texel, both hdr_width wide; s is clamped
// to 1..4.
void editor_thumbnail_resolve_pixel(const f32* color, const f32* depth, u32 hdr_width, u32 s, u32 tonemap, u32 x, u32 y,
                                    f32 rgba[4]);

// Linear 0..1 to the 8-bit sRGB code (clamped, rounded to nearest).
u8 editor_thumbnail_srgb_encode(f32 linear);

// The whole pass: out (out_width x out_height RGBA8) from the HDR texels of a target of
// out_width x s by out_height x s.
void editor_thumbnail_resolve_ref(const f32* color, const f32* depth, u32 s, u32 tonemap, u32 out_width, u32 out_height,
                                  u8* out);
