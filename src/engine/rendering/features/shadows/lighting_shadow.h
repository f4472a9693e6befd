// Directional-light shadow geometry: where the cascades split the camera's view depth, how each
// cascade is bounded, rotated into light space and snapped to its texel grid, the six planes that
// cull its casters, its rectangle in the shadow atlas, the part of a coarser cascade already covered
// by the finer one in front of it, and the single view that fits a fixed world box instead.
//
// Rules for callers:
// - Everything here is pure over its arguments: no state, no locks. The fit runs on every lane of
//   the renderer's culling at once, each lane with its own ShadowFitWork.
// - Matrices are column-major 4x4 (m[4 * col + row]); points transform as column vectors.
// - Light space looks down its -z axis: larger z is nearer the light.
// - The configuration belongs to the shadow feature; the fit only reads it (anchor moves happen in
//   the work record's private copy).
#pragma once
#include "lib/vec_math.h"

struct RendererView;

enum : u32 {
    SHADOW_MAX_VIEWS = 4,
    SHADOW_FILTER_MODE_HARD = 0,
    SHADOW_FILTER_MODE_DEFAULT = 1,
    SHADOW_FILTER_MODE_HIGH = 2,
};

struct ShadowCascadeConfig {
    u32 tile_resolution;        // side of one atlas tile in texels
    u32 cascade_resolution[4];  // side of the viewport used inside tile i
    u32 atlas_columns, atlas_rows;
    u32 depth_format;  // GpuDepthFormat
    u32 configured_count;  // 1..4
    u32 scene_count;       // 0..4; 0: the configured count
    u32 quality_limit;     // 0 (none) or 2
    f32 cascade_far[4];
    f32 max_distance;  // D
    f32 strength;
    f32 depth_bias_factor;   // texels
    f32 normal_bias_factor;  // texels
    f32 bias_scale;
    u32 custom_distances;  // the creation record gave absolute far distances
    f32 split_fractions[3];
    u32 filter_mode;  // SHADOW_FILTER_MODE_*
    u32 cached_view_mask;
    u32 anchor_mask;  // 15 or 0
    f32 anchor_range;      // J
    f32 anchor_extension;  // K
    f32 anchors[4][3];     // relative to anchor_origin
    i32 anchor_origin[3];
    f32 light_size;  // tangent of half the light's angular diameter
    u32 fit_bounds_enabled;
    f32 fit_bounds[6];  // min x, y, z, max x, y, z
};

// Compared bytewise by the static shadow cache: a view whose key is unchanged rendered the same
// static casters as before.
struct ShadowSnapKey {
    f64 grid_x, grid_y, grid_z;
    f32 radius;
    f32 texel_size;
    f32 extension_toward, extension_away;
    f32 light_dir[3];
    u32 zero;
};
static_assert(sizeof(ShadowSnapKey) == 56, "ShadowSnapKey is 56 bytes");

// One frame's fit, cleared before each fit and handed to the apply step of the same frame.
struct ShadowFitWork {
    u32 view_count;
    f32 far_distance[4];
    mat4 receiver_view_proj[4];
    mat4 caster_view_proj[4];
    f32 planes[4][6][4];  // normal, distance
    f32 depth_span[4];
    f32 depth_reference[4];
    f32 atlas_rect[4][4];  // scale x, scale y, offset x, offset y in atlas UV
    f32 centre[4][4];      // w = 0
    f32 radius[4];
    f32 texel_size[4];
    ShadowSnapKey snap_key[4];
    u32 view_resolution[4];
    mat4 light_basis;
    f32 covered_rect[4][4];  // min x, min y, max x, max y in light space
    u32 covered_mask;
    u32 rebuild_mask;
    f32 bias[4][4];
    ShadowCascadeConfig config;  // private copy; the fit moves its anchors here
};

// What one fitted view gives.
struct ShadowViewFit {
    mat4 receiver;
    mat4 caster;
    f32 depth_span;
    ShadowSnapKey key;
    f32 atlas_rect[4];
    f32 light_rect[4];  // x0, y0, x1, y1
    f32 depth_centre;   // a
};

u32 shadow_effective_cascade_count(const ShadowCascadeConfig* c);
void shadow_log_splits(ShadowCascadeConfig* c, u32 count);
void shadow_apply_splits(ShadowCascadeConfig* c);
// The scene's cascade count (clamped to 4) and split fractions; invalid fractions log a warning and
// fall back to the logarithmic split.
void shadow_set_cascades(ShadowCascadeConfig* c, u32 scene_count, const f32 fractions[3]);
void shadow_set_max_distance(ShadowCascadeConfig* c, f32 distance);  // ignores values not above 0

mat4 shadow_light_basis(v3 direction);
void shadow_fit_cascade_view(const mat4* basis, const f64 origin[3], v3 centre, f32 radius, u32 snap, u32 view_index, f32 toward,
                             f32 away, const ShadowCascadeConfig* c, u32 view_resolution, ShadowViewFit* out);
void shadow_fit_cascades(const ShadowCascadeConfig* c, v3 light_dir, const RendererView* view, u32 count, ShadowFitWork* work);
void shadow_fit_bounds(const ShadowCascadeConfig* c, v3 light_dir, const f32 bounds[6], const f64 origin[3], f32 border_texels,
                       f32 margin, ShadowFitWork* work);

// Sutherland-Hodgman against one axis-aligned line: keeps the points with sign x (p[axis] - value)
// >= 0. Returns the output count (at most 2 x count).
u32 shadow_clip_polygon(const v3* polygon, u32 count, v3* out, u32 axis, f32 value, f32 sign);
// Depth range of the part of the eight-cornered frustum inside the light-space rectangle; false when
// nothing of it lies inside. The scratch polygons hold at least 16 points each.
bool shadow_frustum_depth_in_rect(const v3 corners[8], const f32 rect[4], v3* scratch_a, v3* scratch_b, f32* zmin, f32* zmax);

// The six caster planes of a matrix (row4 +- row1, row4 +- row2, row4 +- row3), each divided by the
// length of its normal; a normal shorter than the smallest normal float gives zeros.
void shadow_planes_from_matrix(const mat4* m, f32 out[6][4]);
