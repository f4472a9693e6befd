// Culling arithmetic: boxes against frusta, the transparent sort key, the packed transform rows
// with their upload countdown, and the shadow atlas rectangles a caster dirties.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer_cull.h"
#include "engine/rendering/renderer_settings.h"
#include "test_support.h"

namespace {

// The box [-1, 1]^3 as six planes facing inwards.
Frustum unit_box() {
    Frustum f = {};
    const f32 planes[6][4] = {{1, 0, 0, 1}, {-1, 0, 0, 1}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, 1, 1}, {0, 0, -1, 1}};
    memcpy(f.planes, planes, sizeof(planes));
    return f;
}

TEST(Cull, BoxesAgainstFrusta) {
    RendererFrustumSet set = {};
    set.frusta[0] = unit_box();
    set.frusta[1] = unit_box();
    for (auto& p : set.frusta[1].planes) p[3] -= 0.0f;
    set.frusta[1].planes[0][3] = -5.0f;  // x >= 5
    set.count = 2;
    const f32 nan = NAN;
    struct Case {
        aabb box;
        u32 bits;
    } cases[] = {
        {{{-0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}}, 1},
        {{{0.9f, 0.9f, 0.9f}, {6, 2, 2}}, 3},  // straddles both
        {{{2, 2, 2}, {3, 3, 3}}, 0},
        {{{1, 0, 0}, {2, 1, 1}}, 1},  // touching counts as inside
        {{{nan, 0, 0}, {0.5f, 0.5f, 0.5f}}, 0},
        {{{5.5f, -0.5f, -0.5f}, {6, 0.5f, 0.5f}}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(frustum_set_test_aabb(&set, c.box), c.bits) << c.box.min.x << " " << c.box.max.x;
    set.count = 1;
    EXPECT_EQ(frustum_set_test_aabb(&set, cases[1].box), 1u) << "only the first count frusta are tested";
    EXPECT_EQ(frusta_test_aabb(set.frusta, 0, cases[0].box), 0u);
}

TEST(Cull, TransparentKeys) {
    // Same priority: farther draws (more negative z) sort first.
    EXPECT_LT(renderer_transparent_key(0, 0, -10.0f), renderer_transparent_key(0, 0, -2.0f));
    EXPECT_LT(renderer_transparent_key(0, 0, -2.0f), renderer_transparent_key(0, 0, 3.0f));
    EXPECT_EQ(renderer_transparent_key(0, 0, -0.0f), renderer_transparent_key(0, 0, 0.0f));
    // Priority clamps.
    EXPECT_EQ(renderer_transparent_key(0, -20000, -1.0f), renderer_transparent_key(0, -16384, -1.0f));
    EXPECT_EQ(renderer_transparent_key(0, 20000, -1.0f), renderer_transparent_key(0, 16383, -1.0f));
    EXPECT_EQ(renderer_transparent_key(0, -16384, 0.0f) >> 48, 0u);
    EXPECT_EQ(renderer_transparent_key(0, 16383, 0.0f) >> 48, 0x7FFFu);
    EXPECT_LT(renderer_transparent_key(0, 1, -1000.0f) >> 48, renderer_transparent_key(0, 2, 1000.0f) >> 48);
    // A projection override sorts after everything.
    EXPECT_GT(renderer_transparent_key(1, -16384, -1e30f), renderer_transparent_key(0, 16383, 1e30f));
    EXPECT_EQ(renderer_transparent_key(0, 7, 4.0f) & 0xFFFFu, 0u);
    // The depth bits: complement of the order code of -z.
    EXPECT_EQ((renderer_transparent_key(0, 0, -2.0f) >> 16) & 0xFFFFFFFFu, (u64)(u32)~(0x40000000u ^ 0x80000000u));
    EXPECT_EQ(renderer_float_order_code(-1.0f), ~0xBF800000u);
    EXPECT_EQ(renderer_float_order_code(-0.0f), 0x80000000u);
}

u16 lo(u32 v) { return (u16)(v & 0xFFFF); }
u16 hi(u32 v) { return (u16)(v >> 16); }

TEST(Cull, TransformRowQuantisation) {
    u32 row[6];
    WorldTransform t = {{1.5f, -2.0f, 3.25f}, {0.5f, -0.5f, 0.25f, 0.5f}, {1.0f, 2.0f, 0.5f}};
    renderer_transform_row_pack(&t, row);
    f32 p[3];
    memcpy(p, row, 12);
    EXPECT_EQ(p[0], 1.5f);
    EXPECT_EQ(p[2], 3.25f);
    // 0.5 x 32767 = 16383.5 rounds away from zero.
    EXPECT_EQ(lo(row[3]), 16384);
    EXPECT_EQ((i16)hi(row[3]), -16384);
    EXPECT_EQ(hi(row[4]), (u16)(i16)8192);  // 8191.75
    EXPECT_EQ(lo(row[4]), 0x3C00);          // 1.0
    EXPECT_EQ(lo(row[5]), 0x4000);          // 2.0
    EXPECT_EQ(hi(row[5]), 0x3800);          // 0.5

    // w < 0: the whole rotation is negated; out of range components clamp.
    WorldTransform n = {{0, 0, 0}, {-0.5f, 2.0f, -3.0f, -0.1f}, {1.0f / 3.0f, 1e-9f, 1e6f}};
    renderer_transform_row_pack(&n, row);
    EXPECT_EQ(lo(row[3]), 16384);
    EXPECT_EQ((i16)hi(row[3]), -32767);
    EXPECT_EQ(hi(row[4]), 32767);
    EXPECT_EQ(lo(row[4]), 0x3555) << "a third truncates (0x3555), it does not round to 0x3556";
    EXPECT_EQ(lo(row[5]), 0u) << "tiny scales flush to zero";
    EXPECT_EQ(hi(row[5]), 0x7C00u) << "huge scales become infinity";
    WorldTransform neg = {{0, 0, 0}, {0, 0, 0, 1}, {-2.0f, 1, 1}};
    renderer_transform_row_pack(&neg, row);
    EXPECT_EQ(lo(row[4]), 0xC000u);

    WorldTransform a = {{1, 2, 3}, {0.1f, 0.2f, 0.3f, 0.9f}, {1, 1, 1}};
    WorldTransform b = a;
    b.rotation = quat{-0.1f, -0.2f, -0.3f, -0.9f};
    EXPECT_TRUE(renderer_transforms_equal(&a, &b)) << "rotations are compared sign-normalised";
    b.scale.z = 1.0001f;
    EXPECT_FALSE(renderer_transforms_equal(&a, &b));
}

// Runs `frames` frames of row updates for one instance and counts the writes.
struct RowRun {
    u8 flags = SUBMESH_INSTANCE_TRANSFORM_DIRTY;
    WorldTransform current = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    WorldTransform previous = current;
    u32 row[12] = {};
    b32 step(b32 gbuffer) {
        b32 wrote = 0;
        memset(row, 0xAB, sizeof(row));
        flags = renderer_transform_row_update(flags, &current, &previous, gbuffer, row, &wrote);
        return wrote;
    }
};

TEST(Cull, AChangedTransformIsWrittenInFourConsecutiveFrames) {
    for (b32 gbuffer : {0, 1}) {
        RowRun run;
        run.step(gbuffer);
        while (run.step(gbuffer)) {
        }
        EXPECT_EQ(run.flags & (SUBMESH_INSTANCE_TRANSFORM_DIRTY | SUBMESH_INSTANCE_UPLOAD_COUNTDOWN), 0) << gbuffer;

        run.current.position.x = 5.0f;
        run.flags |= SUBMESH_INSTANCE_TRANSFORM_DIRTY;
        u32 writes = 0;
        for (u32 frame = 0; frame < 8; ++frame) {
            b32 wrote = run.step(gbuffer);
            EXPECT_EQ(wrote, frame < 4) << "gbuffer " << gbuffer << " frame " << frame;
            if (!wrote) {
                EXPECT_EQ(run.row[0], 0xABABABABu) << "nothing written";
                continue;
            }
            ++writes;
            f32 x, px;
            memcpy(&x, &run.row[0], 4);
            EXPECT_EQ(x, 5.0f);
            if (gbuffer) {
                memcpy(&px, &run.row[6], 4);
                EXPECT_EQ(px, frame == 0 ? 0.0f : 5.0f) << "the old previous transform once, then equal halves";
            } else {
                EXPECT_EQ(run.row[6], 0xABABABABu) << "no previous half without the G-buffer";
            }
        }
        EXPECT_EQ(writes, 4u);
    }
}

TEST(Cull, DirtyShadowRectangles) {
    mat4 vp[2] = {};
    // View 0: orthographic, x and y of the world map straight to clip space.
    vp[0].m[0] = 1.0f;
    vp[0].m[5] = 1.0f;
    vp[0].m[10] = 1.0f;
    vp[0].m[15] = 1.0f;
    // View 1: a perspective matrix (row 3 not (0, 0, 0, 1)).
    vp[1] = vp[0];
    vp[1].m[11] = -1.0f;
    vp[1].m[15] = 0.0f;
    const f32 viewports[2][6] = {{0, 0, 100, 100, 0, 1}, {100, 0, 50, 50, 0, 1}};
    RendererShadowViewSet set = {};
    set.view_count = 2;
    memcpy(set.view_proj, vp, sizeof vp);
    memcpy(set.viewports, viewports, sizeof viewports);
    f32 rects[4][4] = {};
    aabb box = {{-0.1f, -0.1f, 0}, {0.1f, 0.3f, 1}};
    shadow_views_dirty_rects(&set, box, 3, rects);
    // x: (-0.1 x 0.5 + 0.5) x 100 = 45 -> 44; 55 -> 56. y: (1 - 0.3) x 50 = 35 -> 34; 55 -> 56.
    EXPECT_FLOAT_EQ(rects[0][0], 44.0f);
    EXPECT_FLOAT_EQ(rects[0][2], 56.0f);
    EXPECT_FLOAT_EQ(rects[0][1], 34.0f);
    EXPECT_FLOAT_EQ(rects[0][3], 56.0f);
    EXPECT_EQ(rects[1][0], 100.0f);
    EXPECT_EQ(rects[1][2], 150.0f);
    EXPECT_EQ(rects[1][3], 50.0f);

    // A second box unites; one outside the viewport adds nothing; a masked-out view is untouched.
    aabb far_box = {{0.8f, 0.8f, 0}, {0.9f, 0.9f, 0}};
    aabb outside = {{3, 3, 0}, {4, 4, 0}};
    shadow_views_dirty_rects(&set, far_box, 1, rects);
    shadow_views_dirty_rects(&set, outside, 1, rects);
    EXPECT_FLOAT_EQ(rects[0][0], 44.0f);
    EXPECT_FLOAT_EQ(rects[0][2], 96.0f);
    EXPECT_FLOAT_EQ(rects[0][1], 4.0f);  // (1 - 0.9) x 0.5 x 100 = 5 -> 4
    f32 untouched[4][4] = {};
    shadow_views_dirty_rects(&set, box, 1, untouched);
    EXPECT_EQ(untouched[1][2], 0.0f);

    // The view set's box test: view 1 holds everything, view 0 nothing; views past the count are
    // not tested.
    for (auto& pl : set.frusta[1].planes) pl[3] = 1000.0f;
    for (auto& pl : set.frusta[0].planes) pl[3] = -1000.0f;
    for (auto& pl : set.frusta[2].planes) pl[3] = 1000.0f;
    EXPECT_EQ(shadow_views_test_aabb(&set, box), 2u);

    f32 r[4] = {1, 1, 1, 5};  // empty: replaced by the first non-empty rectangle
    const f32 add[4] = {2, 2, 3, 3};
    renderer_rect_union(r, add);
    EXPECT_EQ(r[0], 2.0f);
    EXPECT_EQ(r[3], 3.0f);
}

}  // namespace
