// Level choice of model instances: the hysteresis of the level switch, screen coverage, the coarser
// levels of the shadow views with their masks, and what the per-frame pass does to the rows.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/rendering/models/renderer_lod.h"
#include "model_test_support.h"
#include "test_support.h"

namespace {

// A frustum that holds everything: every plane (0, 0, 0, 1).
Frustum everything() {
    Frustum f = {};
    for (auto& p : f.planes) p[3] = 1.0f;
    return f;
}

// The fixture uses a base model with two submeshes and two one-submesh levels switching at 0.5 and
// 0.2. The instance casts shadows, and shadows are enabled. The camera sits at the origin with a
// 60 degree field of view at 1920 by 1080. Four shadow frusta each hold everything, each with
// extent 100 and resolution 1024, and only one view is active at first.
struct LodSelect : ModelFixture {
    u64 lod_assets[2] = {};
    RendererModelInstanceHandle h = 0;
    Camera cam = {};
    RendererFrustumSet main_set = {};
    Frustum shadow_frusta[4] = {};
    f32 lod_extent[4] = {100, 100, 100, 100};
    u32 lod_resolution[4] = {1024, 1024, 1024, 1024};
    RendererLodShadowViews views = {};

    void SetUp() override {
        ModelFixture::SetUp();
        r->shadows_enabled = 1;
        TestModelDesc s;
        s.meshes = {{{{0}, {1}}}};
        RendererModelHandle base = upload_model_asset(r, assets, add_model(s), 0);
        for (u64& a : lod_assets) {
            TestModelDesc l;
            l.meshes = {{{{1}}}};
            a = add_model(l);
        }
        ModelInstanceDesc d = {};
        d.model = base;
        d.casts_shadow = 1;
        h = model_instantiate(r, &d);
        ModelLodDesc list[2] = {{(u32)lod_assets[0], (u32)(lod_assets[0] >> 32), 0.5f},
                                {(u32)lod_assets[1], (u32)(lod_assets[1] >> 32), 0.2f}};
        set_lods(r, assets, h, list, 2);
        cam.rot = quat{0, 0, 0, 1};  // looking down -z from the origin
        cam.fov = 60.0f;
        camera_update(&cam, 1920, 1080);
        main_set.frusta[0] = cam.frustum;
        main_set.count = 1;
        for (Frustum& f : shadow_frusta) f = everything();
        // The views take the frusta, extents, resolutions and an active view count of 1. Tests
        // raise view_count to bring in view 1.
        views = RendererLodShadowViews{shadow_frusta, lod_extent, lod_resolution, 1};
    }
    RendererModelInstance* m() { return renderer_model_instance_data(r, h); }
    RendererModelLod* level(u32 i) { return DYN_ARRAY_AT(RendererModelLod, &m()->lods, i); }
    RendererSubmeshInstance* si(u32 lvl) {
        u64 k = *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMeshInstance, &level(lvl)->meshes, 0)->submesh_instances, 0);
        return renderer_submesh_instance_data(r, k);
    }
    b32 shown(u32 lvl) { return (si(lvl)->flags & SUBMESH_INSTANCE_VISIBLE) != 0; }
    // A cube around `centre` whose diagonal covers `coverage` of the view height at its distance.
    void place(v3 centre, f32 coverage) {
        f32 d = sqrtf(centre.x * centre.x + centre.y * centre.y + centre.z * centre.z);
        // h is tan(30°), about 0.577, half the view height per unit of distance.
        f32 h = tanf(60.0f * 3.14159265358979f / 360.0f);
        // A cube of half-side s has a diagonal of 2·s·√3, and the view height at distance d is
        // 2·h·d. Setting the diagonal to coverage·2·h·d gives s = coverage·h·d/√3, which this line
        // computes. For d = 10 and coverage 1, s ≈ 3.33.
        f32 side = coverage * 2.0f * h * d / sqrtf(3.0f) * 0.5f;
        m()->world_bounds = aabb{{centre.x - side, centre.y - side, centre.z - side}, {centre.x + side, centre.y + side, centre.z + side}};
    }
    void pass(const RendererLodShadowViews* v) {
        // The pass runs over every model instance, from index 0 to the instance count, with 1/1080
        // as its scale argument and the fixture camera and main frustum set.
        renderer_model_instance_pass(r, &cam, &main_set, v, 1.0f / 1080.0f, 0, r->model_instances->instances.count, nullptr);
    }
};

// Hysteresis margins follow from the cases. From level 2, 0.205 (2.5% above the 0.2 switch) stays
// at 2 while 0.215 moves up to 1. From level 1, 0.51 stays at 1 while 0.53 moves to 0. Moving to a
// coarser level needs only a value below the switch, as 0.49 from level 0 shows. The jump from 0
// straight to 2 at 0.1 shows that levels can be skipped.
TEST_F(LodSelect, ChoiceWithHysteresis) {
    struct Case {
        u32 current;
        f32 coverage;
        u32 expected;
    } cases[] = {
        {0, 0.3f, 1},   {2, 0.205f, 2}, {2, 0.215f, 1}, {0, 0.1f, 2}, {1, 0.51f, 1},
        {1, 0.53f, 0},  {0, 0.49f, 1},  {0, 0.0f, 2},   {1, 5.0f, 0}, {2, 0.2f, 2},
    };
    ASSERT_EQ(m()->lods.count, 3u);
    for (const Case& c : cases)
        EXPECT_EQ(model_instance_choose_lod(m(), c.current, c.coverage), c.expected) << c.current << " " << c.coverage;
}

TEST_F(LodSelect, CoverageIsTheShareOfTheViewHeight) {
    place(v3{0, 0, -10}, 1.0f);
    m()->current_lod = 0;
    pass(nullptr);
    // The cube is built so that its diagonal spans the full view height at distance 10, so the
    // coverage is 1.
    EXPECT_NEAR(m()->coverage, 1.0f, 1e-5f);
    EXPECT_EQ(m()->current_lod, 0u);

    // A camera at the centre of the box uses the distance 0.0001.
    m()->world_bounds = aabb{{-1, -1, -1}, {1, 1, 1}};
    pass(nullptr);
    f32 h = tanf(60.0f * 3.14159265358979f / 360.0f);
    // The diagonal of the 2-unit box is √12 ≈ 3.46, so the coverage is 3.46/(2·0.577·0.0001) ≈
    // 30000. The test allows a tolerance of 1.
    EXPECT_NEAR(m()->coverage, 0.5f / (h * 0.0001f) * sqrtf(12.0f), 1.0f);
}

// A coverage of 0.3 lies between the switches at 0.5 and 0.2, so the pass moves from level 0 to
// level 1 and swaps which row is visible.
TEST_F(LodSelect, ASwitchHidesTheOldRowAndShowsTheNew) {
    WorldTransform t = {{3, 4, 5}, {0, 0, 0, 1}, {1, 1, 1}};
    m()->transform = t;
    place(v3{0, 0, -10}, 0.3f);
    pass(nullptr);
    EXPECT_EQ(m()->current_lod, 1u);
    EXPECT_FALSE(shown(0));
    EXPECT_TRUE(shown(1));
    EXPECT_FALSE(shown(2));
    EXPECT_EQ(si(1)->transform.position.x, 3.0f) << "the new level's shared instances take the transform";
    // The pass clears transform_changed once the new level's instances have the transform.
    EXPECT_FALSE(m()->transform_changed);

    // Hidden model instance: a level shown by a switch stays hidden.
    m()->visible = 0;
    // Asking to show level 2 while the instance is hidden leaves level 2 hidden.
    renderer_lod_row_set_visible(r, m(), 2, 1);
    EXPECT_FALSE(shown(2));
}

// The box at z = +10 is behind a camera that looks down −z. The main frustum misses it and
// coverage stays 0, but the shadow view, which holds everything, still drives the switch to level
// 1.
TEST_F(LodSelect, SeenOnlyByAShadowViewKeepsCoverageZeroButSwitches) {
    place(v3{0, 0, 10}, 0.3f);  // behind the camera
    pass(&views);
    EXPECT_EQ(m()->coverage, 0.0f);
    EXPECT_EQ(m()->current_lod, 1u);
}

// View 0 gets a huge extent, so the box is tiny there. View 1 keeps extent 100. The main view
// keeps level 0 because of the on-screen coverage of 5.
TEST_F(LodSelect, ShadowViewsUseOneOrTwoLevelsCoarser) {
    place(v3{0, 0, -10}, 5.0f);  // large on screen: level 0
    lod_extent[0] = 1.0e6f;       // tiny in the shadow view: the coarsest it may take
    views.view_count = 2;
    pass(&views);
    ASSERT_EQ(m()->current_lod, 0u);
    EXPECT_EQ(m()->shadow_lods[0], 2u);
    EXPECT_EQ(m()->shadow_lods[1], 1u) << "a view with great detail still takes one level coarser";
    // Views 0 and 1 each draw a coarser level, so level 0 keeps only bits 2 and 3 (12), the views
    // past view_count.
    EXPECT_EQ(level(0)->cascade_mask, 12u) << "both views that see it draw other levels";
    // View 1 draws level 1 (bit 1) and view 0 draws level 2 (bit 0). Each coarser level also gets
    // bit 128.
    EXPECT_EQ(level(1)->cascade_mask, 2u | 128u);
    EXPECT_EQ(level(2)->cascade_mask, 1u | 128u);
    EXPECT_EQ(si(2)->cascade_mask, 1u | 128u);
    EXPECT_TRUE(m()->cascade_masks_changed);

    // At the last level the shadow views use it too.
    place(v3{0, 0, -10}, 0.05f);
    pass(&views);
    ASSERT_EQ(m()->current_lod, 2u);
    EXPECT_EQ(m()->shadow_lods[0], 2u);
    EXPECT_EQ(m()->shadow_lods[1], 2u);
    EXPECT_EQ(level(2)->cascade_mask, 15u);
    EXPECT_EQ(level(0)->cascade_mask, 15u);
    EXPECT_EQ(level(1)->cascade_mask, 15u);
}

// Called directly with 1u, only view 0 moves to level 1 (bit 0 on level 1). View 1's bit stays on
// the shown level 0, giving 14 (bits 1 to 3). Level 2 is untouched at 15.
TEST_F(LodSelect, AViewNotSeeingTheInstanceLeavesTheShownLevelItsBit) {
    place(v3{0, 0, -10}, 5.0f);
    views.view_count = 2;
    renderer_model_instance_shadow_lods(r, m(), &views, 1u, 1.0f / 1080.0f);
    EXPECT_EQ(level(0)->cascade_mask, 14u);
    EXPECT_EQ(level(1)->cascade_mask, 1u | 128u);
    EXPECT_EQ(level(2)->cascade_mask, 15u);
}

// After a pass has changed the masks, hiding the instance and running again must restore 15 on
// every level and submesh instance, clear the changed flag and zero the coverage.
TEST_F(LodSelect, AHiddenInstanceResetsItsMasks) {
    place(v3{0, 0, -10}, 5.0f);
    pass(&views);
    ASSERT_NE(level(1)->cascade_mask, 15u);
    m()->visible = 0;
    pass(&views);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(level(i)->cascade_mask, 15u) << i;
        EXPECT_EQ(si(i)->cascade_mask, 15u) << i;
    }
    EXPECT_FALSE(m()->cascade_masks_changed);
    EXPECT_EQ(m()->coverage, 0.0f);
}

// A second instance with one level gets its own tiny box at z = −10. place() moves only the
// fixture instance.
TEST_F(LodSelect, ASingleLevelNeverSwitchesNorGetsShadowLevels) {
    TestModelDesc s;
    s.meshes = {{{{0}}}};
    ModelInstanceDesc d = {};
    d.model = upload_model_asset(r, assets, add_model(s), 0);
    d.casts_shadow = 1;
    RendererModelInstance* one = renderer_model_instance_data(r, model_instantiate(r, &d));
    one->world_bounds = aabb{{-0.01f, -0.01f, -10.01f}, {0.01f, 0.01f, -9.99f}};
    place(v3{0, 0, -10}, 5.0f);
    pass(&views);
    // The new instance is the last record. Its pointer is read again after the pass instead of
    // reusing the one taken before it.
    one = &r->model_instances->instances.records[r->model_instances->instances.count - 1];
    EXPECT_EQ(one->current_lod, 0u);
    EXPECT_FALSE(one->cascade_masks_changed);
    // A positive coverage shows the instance was seen, yet with one level it stays at 0 and its
    // masks are not flagged as changed.
    EXPECT_GT(one->coverage, 0.0f);
}

}  // namespace
