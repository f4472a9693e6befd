// Shadow cascade geometry: splits, the light basis, snapped views, caster planes, covered
// rectangles and the fit to a world box, on view records filled by hand.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include "engine/rendering/features/shadows/lighting_shadow.h"
#include "engine/rendering/renderer_view.h"
#include "test_support.h"

namespace feat_shadow_fit {

// Four 1024-texel cascades in a 2x2 atlas out to 200 units, with the far distances taken from a
// logarithmic split over four cascades; each test starts from this and changes only what it
// checks.
ShadowCascadeConfig default_config() {
    ShadowCascadeConfig c = {};
    c.tile_resolution = 1024;
    for (u32 i = 0; i < 4; ++i) c.cascade_resolution[i] = 1024;
    c.atlas_columns = 2;
    c.atlas_rows = 2;
    c.configured_count = 4;
    c.max_distance = 200.0f;
    c.strength = 1.0f;
    c.depth_bias_factor = 0.05f;
    c.normal_bias_factor = 0.4f;
    c.bias_scale = 2.0f;
    c.filter_mode = SHADOW_FILTER_MODE_DEFAULT;
    shadow_log_splits(&c, 4);
    return c;
}

// A camera at `pos` looking down -z with a 60 degree vertical field of view at 16:9.
RendererView camera_view(v3 pos, v3 forward = {0, 0, -1}) {
    RendererView v = {};
    v.position = pos;
    v.forward = v3_normalize_or_zero(forward);
    v.right = v3_normalize_or_zero(v3_cross(v.forward, v3{0, 1, 0}));
    v.up = v3_cross(v.right, v.forward);
    // Half-extents as tangents: ty = tan(30°) ≈ 0.5774 and tx = ty · 16/9 ≈ 1.0264, stored as
    // left, right, bottom, top.
    f32 ty = tanf(30.0f * 3.14159265f / 180.0f), tx = ty * 16.0f / 9.0f;
    v.tan_extents[0] = -tx;
    v.tan_extents[1] = tx;
    v.tan_extents[2] = -ty;
    v.tan_extents[3] = ty;
    v.near_plane = 0.3f;
    v.far_plane = 1000.0f;
    return v;
}

// Returns false at the first NaN or infinite entry of the 16, so one bad element fails the whole
// matrix.
bool matrix_finite(const mat4& m) {
    for (f32 x : m.m)
        if (!isfinite(x)) return false;
    return true;
}

TEST(FeatShadowFit, SplitsFromLogFractionsAndCounts) {
    ShadowCascadeConfig c = default_config();
    // The log split puts cascade k's far plane at 200^((k+1)/4): 200^0.25 ≈ 3.7606, 200^0.5 ≈
    // 14.1421, 200^0.75 ≈ 53.1830, then 200.
    const f32 log_far[4] = {3.7606f, 14.1421f, 53.1830f, 200.0f};
    for (u32 i = 0; i < 4; ++i) EXPECT_NEAR(c.cascade_far[i], log_far[i], 1e-3f) << i;

    // Each case gives the three inner split fractions of max_distance, the far distances it should
    // produce, and whether the fallback warning is logged.
    struct Case {
        f32 fractions[3];
        f32 far[4];
        bool warns;
    } cases[] = {
        {{0.1f, 0.3f, 0.6f}, {20, 60, 120, 200}, false},
        {{0.3f, 0.2f, 0.6f}, {3.7606f, 14.1421f, 53.1830f, 200}, true},
        {{0.3f, 0.6f, 1.0f}, {3.7606f, 14.1421f, 53.1830f, 200}, true},
        {{0, 0, 0}, {3.7606f, 14.1421f, 53.1830f, 200}, false},
    };
    // Case one gives 0.1·200 = 20, 0.3·200 = 60, 0.6·200 = 120, then 200. Case two is not
    // increasing and case three reaches 1.0, so both fall back to the log split with a warning.
    // All zeros also gives the log split, but silently.
    for (const Case& k : cases) {
        // A fresh capture per case, so the count of one warning or none belongs to that case
        // alone.
        LogCapture log;
        c = default_config();
        shadow_set_cascades(&c, 4, k.fractions);
        for (u32 i = 0; i < 4; ++i) EXPECT_NEAR(c.cascade_far[i], k.far[i], 1e-3f) << i;
        EXPECT_EQ(log.has("rendering", "shadows: cascade splits must increase strictly inside (0,1); using log split"), k.warns);
        EXPECT_EQ(log.count, k.warns ? 1u : 0u);
        if (k.warns) {
            // After the fallback the stored fractions are cleared, leaving the same state as the
            // all-zero case.
            EXPECT_EQ(c.split_fractions[0], 0.0f);
        }
    }

    c = default_config();
    // A count above four is clamped to four.
    shadow_set_cascades(&c, 7, nullptr);
    EXPECT_EQ(c.scene_count, 4u);
    // A scene count of 0 leaves the effective count at the configured four.
    shadow_set_cascades(&c, 0, nullptr);
    EXPECT_EQ(shadow_effective_cascade_count(&c), 4u);
    // Two cascades use the log split over two: sqrt(200) ≈ 14.142, then 200.
    shadow_set_cascades(&c, 2, nullptr);
    EXPECT_EQ(shadow_effective_cascade_count(&c), 2u);
    EXPECT_NEAR(c.cascade_far[0], sqrtf(200.0f), 1e-3f);
    EXPECT_NEAR(c.cascade_far[1], 200.0f, 1e-3f);
    // In these cases the effective count is the smallest of quality_limit, scene_count and
    // configured_count: min(2,3,4) = 2, then min(2,3,1) = 1.
    c.quality_limit = 2;
    c.scene_count = 3;
    EXPECT_EQ(shadow_effective_cascade_count(&c), 2u);
    c.configured_count = 1;
    EXPECT_EQ(shadow_effective_cascade_count(&c), 1u);

    c = default_config();
    // Negative and zero distances are ignored, so max_distance stays 200.
    shadow_set_max_distance(&c, -5.0f);
    shadow_set_max_distance(&c, 0.0f);
    EXPECT_EQ(c.max_distance, 200.0f);
    // A valid distance redoes the log split: the first far becomes 100^0.25 ≈ 3.1623 and the last
    // becomes 100.
    shadow_set_max_distance(&c, 100.0f);
    EXPECT_NEAR(c.cascade_far[3], 100.0f, 1e-4f);
    EXPECT_NEAR(c.cascade_far[0], powf(100.0f, 0.25f), 1e-4f);

    // Custom far distances stay when no scene fractions are given.
    c = default_config();
    // With custom_distances set, hand-set fars survive a max-distance change that has no scene
    // fractions.
    c.custom_distances = 1;
    const f32 custom[4] = {5, 10, 50, 150};
    memcpy(c.cascade_far, custom, sizeof custom);
    shadow_set_max_distance(&c, 300.0f);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(c.cascade_far[i], custom[i]);
}

// Straight down and straight up are included because a basis built from a fixed up vector would
// degenerate there.
TEST(FeatShadowFit, LightBasisIsOrthonormalAndStraightDownStaysFinite) {
    const v3 dirs[] = {{0.3f, -1.0f, 0.2f}, {0, -1, 0}, {0, 1, 0}, {1, 0, 0}};
    for (v3 d : dirs) {
        mat4 b = shadow_light_basis(d);
        ASSERT_TRUE(matrix_finite(b));
        v3 n = v3_normalize_or_zero(d);
        // Row 2 is -d: a point along d goes away from the light (smaller z).
        EXPECT_NEAR(b.m[2] * n.x + b.m[6] * n.y + b.m[10] * n.z, -1.0f, 1e-5f);
        for (u32 i = 0; i < 3; ++i)
            for (u32 j = 0; j < 3; ++j) {
                // With 4-float columns, entries i, 4+i and 8+i form row i of the 3x3 part, so this
                // dot product tests that rows i and j are unit length and orthogonal.
                f32 dot = b.m[i] * b.m[j] + b.m[4 + i] * b.m[4 + j] + b.m[8 + i] * b.m[8 + j];
                EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-5f);
            }
    }
    ShadowCascadeConfig c = default_config();
    ShadowFitWork w = {};
    RendererView v = camera_view({0, 10, 0});
    // A light straight down through the full four-cascade fit must still give finite receiver and
    // caster matrices.
    shadow_fit_cascades(&c, v3{0, -1, 0}, &v, 4, &w);
    ASSERT_EQ(w.view_count, 4u);
    for (u32 j = 0; j < 4; ++j) {
        EXPECT_TRUE(matrix_finite(w.receiver_view_proj[j])) << j;
        EXPECT_TRUE(matrix_finite(w.caster_view_proj[j])) << j;
    }
}

TEST(FeatShadowFit, SnappedViewStaysOnItsTexelGrid) {
    ShadowCascadeConfig c = default_config();
    const mat4 basis = shadow_light_basis(v3{0.4f, -0.8f, 0.3f});
    const f64 origins[2][3] = {{0, 0, 0}, {1024.0, -2048.0, 512.0}};
    const f32 r = 8.0f;
    // The texel size is 2r/1024 = 16/1024 = 0.015625. The second origin is far from zero, to test
    // snapping when the view has a large f64 world origin.
    const f32 t = 2.0f * r / 1024.0f;
    for (const auto& o : origins) {
        ShadowViewFit first;
        shadow_fit_cascade_view(&basis, o, v3{3.3f, 1.1f, -7.7f}, r, 1, 1, 100, 100, &c, 1024, &first);
        // Over 40 steps the centre drifts 0.052 along x, about 3.3 texels, so the key must stay
        // put between grid lines and change when one is crossed.
        for (u32 step = 0; step < 40; ++step) {
            v3 centre = {3.3f + 0.0013f * step, 1.1f, -7.7f - 0.0007f * step};
            ShadowViewFit f;
            shadow_fit_cascade_view(&basis, o, centre, r, 1, 1, 100, 100, &c, 1024, &f);
            const f64 tk = f.key.texel_size;  // 2r / 1024 up to the rounding of the light-space centre
            EXPECT_NEAR(tk, t, 1e-6);
            // Adding the origin back gives the rectangle's minimum in absolute coordinates, which
            // must be a whole number of texels.
            f64 gx = ((f64)f.light_rect[0] + o[0]) / tk, gy = ((f64)f.light_rect[1] + o[1]) / tk;
            EXPECT_NEAR(gx, round(gx), 1e-3) << step;
            EXPECT_NEAR(gy, round(gy), 1e-3) << step;
            EXPECT_FLOAT_EQ(f.light_rect[2] - f.light_rect[0], 2.0f * r);
            EXPECT_FLOAT_EQ(f.light_rect[3] - f.light_rect[1], 2.0f * r);
            // The key moves with whole texels only: same grid, same key bytes.
            bool same_grid = f.key.grid_x == first.key.grid_x && f.key.grid_y == first.key.grid_y && f.key.grid_z == first.key.grid_z;
            EXPECT_EQ(memcmp(&f.key, &first.key, sizeof f.key) == 0, same_grid);
        }
        // A whole texel along light x changes the key; a radius change too.
        v3 shift = {basis.m[0] * t * 1.5f, basis.m[4] * t * 1.5f, basis.m[8] * t * 1.5f};
        ShadowViewFit moved;
        shadow_fit_cascade_view(&basis, o, v3_add(v3{3.3f, 1.1f, -7.7f}, shift), r, 1, 1, 100, 100, &c, 1024, &moved);
        EXPECT_NE(memcmp(&moved.key, &first.key, sizeof first.key), 0);
        // A radius change of 1/16 is the step that cached radii are rounded to, and it must also
        // change the key.
        shadow_fit_cascade_view(&basis, o, v3{3.3f, 1.1f, -7.7f}, r + 1.0f / 16.0f, 1, 1, 100, 100, &c, 1024, &moved);
        EXPECT_NE(memcmp(&moved.key, &first.key, sizeof first.key), 0);
    }
}

// Cascade 2 gets a 512-texel tile to check that the atlas rectangle scale follows each view's own
// resolution.
TEST(FeatShadowFit, ViewProjectionDepthAndAtlasRectangles) {
    ShadowCascadeConfig c = default_config();
    c.cascade_resolution[2] = 512;
    const mat4 basis = shadow_light_basis(v3{0.2f, -1.0f, 0.1f});
    const f64 o[3] = {0, 0, 0};
    const v3 centre = {5, 2, -20};
    for (u32 i = 0; i < 4; ++i) {
        u32 res = i == 2 ? 512 : 1024;
        ShadowViewFit f;
        shadow_fit_cascade_view(&basis, o, centre, 10.0f, 0, i, 50.0f, 30.0f, &c, res, &f);
        // Entries 0 and 1 are the scale, res/2048: 0.5 for a 1024 tile, 0.25 for 512. Entries 2
        // and 3 are the 2x2 cell offset, (i%2)·0.5 and (i/2)·0.5.
        EXPECT_FLOAT_EQ(f.atlas_rect[0], res / 2048.0f);
        EXPECT_FLOAT_EQ(f.atlas_rect[1], res / 2048.0f);
        EXPECT_FLOAT_EQ(f.atlas_rect[2], (i % 2) * 0.5f);
        EXPECT_FLOAT_EQ(f.atlas_rect[3], (i / 2) * 0.5f);
        // The depth span is the two extensions added: 50 + 30 = 80.
        EXPECT_FLOAT_EQ(f.depth_span, 80.0f);
        // Receiver depth: 0.5 at the centre; caster depth away / (toward + away).
        v3 p = mat4_transform_point(&f.receiver, centre);
        EXPECT_NEAR(p.z, 0.5f, 1e-4f);
        p = mat4_transform_point(&f.caster, centre);
        // The centre's caster depth is 30/80 = 0.375.
        EXPECT_NEAR(p.z, 30.0f / 80.0f, 1e-4f);
        // The centre lies inside all six caster planes.
        f32 planes[6][4];
        // Each plane is normalised to a unit xyz normal, with positive distance on the inside.
        shadow_planes_from_matrix(&f.caster, planes);
        for (u32 k = 0; k < 6; ++k) {
            EXPECT_GT(planes[k][0] * centre.x + planes[k][1] * centre.y + planes[k][2] * centre.z + planes[k][3], 0.0f) << k;
            EXPECT_NEAR(planes[k][0] * planes[k][0] + planes[k][1] * planes[k][1] + planes[k][2] * planes[k][2], 1.0f, 1e-5f);
        }
    }
    // An all-zero matrix gives all-zero planes, not NaNs from normalising a zero vector.
    mat4 zero = {};
    f32 planes[6][4];
    shadow_planes_from_matrix(&zero, planes);
    for (auto& p : planes)
        for (f32 x : p) EXPECT_EQ(x, 0.0f);
}

TEST(FeatShadowFit, CascadesCoverTheirSlicesAndRecordCoveredRectangles) {
    ShadowCascadeConfig c = default_config();
    // 0xE marks views 1 to 3 as cached; view 0 is always refitted.
    c.cached_view_mask = 0xE;
    ShadowFitWork w = {};
    RendererView v = camera_view({0, 2, 0});
    shadow_fit_cascades(&c, v3{0.3f, -1.0f, 0.2f}, &v, 4, &w);
    ASSERT_EQ(w.view_count, 4u);
    for (u32 j = 0; j < 4; ++j) {
        EXPECT_EQ(w.far_distance[j], c.cascade_far[j]);
        EXPECT_EQ(w.depth_reference[j], 1.0f);
        EXPECT_EQ(w.view_resolution[j], 1024u);
        EXPECT_FLOAT_EQ(w.texel_size[j], 2.0f * w.radius[j] / 1024.0f);
        if (j) {
            // Cached views round their radius up to a multiple of 1/16, so the snap key does not
            // change with tiny slice movements.
            EXPECT_EQ(w.radius[j], ceilf(16.0f * w.radius[j]) / 16.0f) << "cached views round their radius";
        }
        // Every corner of the slice projects inside the receiver's unit square.
        v3 corners[8];
        // Slice j runs from the previous cascade's far plane (the near plane for j = 0) to its own
        // far plane.
        renderer_view_frustum_corners(&v, j ? c.cascade_far[j - 1] : v.near_plane, c.cascade_far[j], corners);
        for (v3 p : corners) {
            v3 q = mat4_transform_point(&w.receiver_view_proj[j], p);
            EXPECT_LE(fabsf(q.x), 1.0f + 1e-4f);
            EXPECT_LE(fabsf(q.y), 1.0f + 1e-4f);
            EXPECT_GE(q.z, 0.0f);
            EXPECT_LE(q.z, 1.0f);
        }
        EXPECT_EQ(w.snap_key[j].zero, 0u);
        // The light direction is stored normalised: |(0.3, -1, 0.2)| = sqrt(1.13), so y =
        // -1/sqrt(1.13) ≈ -0.9407.
        EXPECT_NEAR(w.snap_key[j].light_dir[1], -1.0f / sqrtf(1.13f), 1e-5f);
    }
    // View 0 never records a covered rectangle; at least one cached view does, and each recorded
    // rectangle has positive width and height.
    EXPECT_EQ(w.covered_mask & 1u, 0u);
    EXPECT_NE(w.covered_mask, 0u);
    for (u32 j = 1; j < 4; ++j)
        if (w.covered_mask & (1u << j)) {
            EXPECT_LT(w.covered_rect[j][0], w.covered_rect[j][2]);
            EXPECT_LT(w.covered_rect[j][1], w.covered_rect[j][3]);
        }
    // Fewer views than asked are cleared beyond the count; more than four are four.
    ShadowFitWork w2 = {};
    // Asking for nine views still yields four.
    shadow_fit_cascades(&c, v3{0.3f, -1.0f, 0.2f}, &v, 9, &w2);
    EXPECT_EQ(w2.view_count, 4u);
}

TEST(FeatShadowFit, AnchoredViewsUseTheAnchorAndItsRange) {
    ShadowCascadeConfig c = default_config();
    // All four views are anchored with a range of 0.5. View 1's anchor x is 7, relative to an
    // anchor origin of 10.
    c.anchor_mask = 15;
    c.anchor_range = 0.5f;
    c.anchor_extension = 100.0f;
    c.anchors[1][0] = 7.0f;
    c.anchor_origin[0] = 10;
    ShadowFitWork w = {};
    RendererView v = camera_view({0, 2, 0});
    v.origin[0] = 4;
    shadow_fit_cascades(&c, v3{0.3f, -1.0f, 0.2f}, &v, 4, &w);
    // The anchor is moved into the view's origin: 7 + 10 − 4 = 13.
    EXPECT_FLOAT_EQ(w.centre[1][0], 13.0f);
    // The radius grows by the anchor range: (1 + 0.5) × far.
    EXPECT_FLOAT_EQ(w.radius[1], 1.5f * c.cascade_far[1]);
    // Toward the light the caster extension is the larger of radius + anchor_extension and four
    // radii; away from the light it is one radius.
    EXPECT_FLOAT_EQ(w.snap_key[1].extension_toward, fmaxf(w.radius[1] + 100.0f, 4.0f * w.radius[1]));
    EXPECT_FLOAT_EQ(w.snap_key[1].extension_away, w.radius[1]);
}

TEST(FeatShadowFit, ClipAndFrustumDepthInsideRectangle) {
    const v3 square[4] = {{-1, -1, 0}, {1, -1, 1}, {1, 1, 2}, {-1, 1, 3}};
    v3 out[8];
    // A sign of 1 keeps x ≥ 0: the square is cut into two original vertices plus two
    // intersections. At threshold 5 nothing has x ≥ 5, so nothing remains. A sign of -1 on axis 1
    // keeps y ≤ 5, which is every vertex.
    EXPECT_EQ(shadow_clip_polygon(square, 4, out, 0, 0.0f, 1.0f), 4u);
    for (u32 i = 0; i < 4; ++i) EXPECT_GE(out[i].x, 0.0f);
    EXPECT_EQ(shadow_clip_polygon(square, 4, out, 0, 5.0f, 1.0f), 0u);
    EXPECT_EQ(shadow_clip_polygon(square, 4, out, 1, 5.0f, -1.0f), 4u);

    // A unit box from z -4 to -2: inside a small rectangle the depth range is the box's.
    v3 box[8] = {{1, 1, -2}, {-1, 1, -2}, {-1, -1, -2}, {1, -1, -2}, {1, 1, -4}, {-1, 1, -4}, {-1, -1, -4}, {1, -1, -4}};
    v3 a[16], b[16];
    f32 zmin, zmax;
    const f32 inside[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
    ASSERT_TRUE(shadow_frustum_depth_in_rect(box, inside, a, b, &zmin, &zmax));
    EXPECT_FLOAT_EQ(zmin, -4.0f);
    EXPECT_FLOAT_EQ(zmax, -2.0f);
    // A rectangle beyond the box's x/y footprint contains no part of the box, so the call returns
    // false.
    const f32 outside[4] = {2, 2, 3, 3};
    EXPECT_FALSE(shadow_frustum_depth_in_rect(box, outside, a, b, &zmin, &zmax));
}

TEST(FeatShadowFit, FitToBounds) {
    ShadowCascadeConfig c = default_config();
    const f64 o[3] = {0, 0, 0};
    const f32 zero_box[6] = {5, 5, 5, 5, 5, 5};
    ShadowFitWork w = {};
    // A box shrunk to one point still gives one view at that point, with the minimum radius of
    // 1/16 and the far distance of max_distance.
    shadow_fit_bounds(&c, v3{0.3f, -1.0f, 0.2f}, zero_box, o, 4.0f, 0.0f, &w);
    EXPECT_EQ(w.view_count, 1u);
    EXPECT_EQ(w.radius[0], 1.0f / 16.0f);
    EXPECT_EQ(w.far_distance[0], 200.0f);
    EXPECT_NEAR(w.centre[0][0], 5.0f, 1e-4f);
    EXPECT_NEAR(w.centre[0][1], 5.0f, 1e-4f);
    EXPECT_NEAR(w.centre[0][2], 5.0f, 1e-4f);

    const f32 box[6] = {-50, 0, -30, 50, 10, 30};
    ShadowFitWork wb = {};
    shadow_fit_bounds(&c, v3{0, -1, 0}, box, o, 4.0f, 2.0f, &wb);
    // Straight down: light x and y span the box's x and z; the larger half extent is 50, plus 2.
    f32 expect = ceilf(1024.0f / 1016.0f * 52.0f * 16.0f) / 16.0f;
    EXPECT_FLOAT_EQ(wb.radius[0], expect);
    EXPECT_FLOAT_EQ(wb.texel_size[0], 2.0f * expect / 1024.0f);
    // Every corner of the box lies inside the receiver's unit square, with the border to spare.
    for (u32 i = 0; i < 8; ++i) {
        v3 p = {box[(i & 1) ? 3 : 0], box[(i & 2) ? 4 : 1], box[(i & 4) ? 5 : 2]};
        v3 q = mat4_transform_point(&wb.receiver_view_proj[0], p);
        EXPECT_LE(fabsf(q.x), 1.0f);
        EXPECT_LE(fabsf(q.y), 1.0f);
    }
    // The box's top (nearest the light) maps to the depth reference.
    EXPECT_GT(wb.depth_reference[0], 0.5f);
    EXPECT_LE(wb.depth_reference[0], 1.0f);
    v3 top = mat4_transform_point(&wb.receiver_view_proj[0], v3{0, 10, 0});
    EXPECT_NEAR(top.z, wb.depth_reference[0], 1e-4f);
}

}  // namespace feat_shadow_fit
