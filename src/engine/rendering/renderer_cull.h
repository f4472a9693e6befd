// Visibility and shadow-caster culling arithmetic of the frame preparation: box-against-frusta
// tests, the shadow atlas rectangles a moving caster dirties, the transparent sort key and the
// packed transform rows the shaders read.
//
// Rules for callers: pure functions over their arguments (rects and rows are written in place);
// any thread.
#pragma once
#include "engine/rendering/camera.h"
#include "lib/transform.h"

// Up to eight frusta tested together: bit i of a test result stands for frustum i.
struct RendererFrustumSet {
    Frustum frusta[8];
    u32 count;
};

// Bit i set when the box is not entirely outside frusta[i] (i < count, at most 32). A plane rejects
// the box when its positive corner lies behind it; a NaN counts as outside.
u32 frusta_test_aabb(const Frustum* frusta, u32 count, aabb box);
u32 frustum_set_test_aabb(const RendererFrustumSet* set, aabb box);

struct RendererShadowViewSet;
// The box test over a shadow view set's frusta (bit i: view i, i < view_count).
u32 shadow_views_test_aabb(const RendererShadowViewSet* views, aabb box);
// Unites, for each view i < view_count in mask, the atlas pixels the box covers under the view's
// view_proj (padded by one pixel, clipped to its viewport: x, y, width, height, min depth, max
// depth) into rects[i] (min x, min y, max x, max y). A view whose matrix is not affine dirties its
// whole viewport. A rect is empty unless min < max on both axes.
void shadow_views_dirty_rects(const RendererShadowViewSet* views, aabb box, u32 mask, f32 (*rects)[4]);
// Unites rectangle `add` into `into` (nothing when `add` is empty).
void renderer_rect_union(f32* into, const f32* add);

// The order-preserving code of a float: ascending codes are ascending values, -0 coded like +0.
u32 renderer_float_order_code(f32 f);
// The transparent sort key as culling writes it: bit 63 the projection override, bits 48 to 62 the
// priority clamped to [-16384, 16383] plus 16384, bits 16 to 47 the complemented code of -view_z
// (farther first), bits 0 to 15 zero (the draw index, filled in later).
u64 renderer_transparent_key(b32 projection_override, i32 sort_priority, f32 view_z);

// Six elements of a transform row: position, then the rotation (negated when w < 0) as three
// signed 16-bit values x 32767 rounded half away from zero, and the scales as truncated halves.
void renderer_transform_row_pack(const WorldTransform* t, u32* row);
// 1 when the ten components are equal once both rotations have w >= 0.
b32 renderer_transforms_equal(const WorldTransform* a, const WorldTransform* b);
// Writes the row of one instance at `row` (12 elements with the G-buffer, 6 without) and steps
// its upload countdown: returns the new flags (transform_dirty cleared, the countdown in bits 4
// and 5), updating *previous with the G-buffer. Nothing is written when neither the dirty flag nor
// the countdown asks for it; *wrote says whether anything was.
u8 renderer_transform_row_update(u8 flags, const WorldTransform* current, WorldTransform* previous, b32 gbuffer, u32* row,
                                 b32* wrote);
