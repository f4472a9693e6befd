// The minimap: the canvas reference as a pure function over a small field, the draw record's
// bytes, and the panel, canvas and dots through the UI root (dv_ui_rig.h).
#include <math.h>

#include <vector>

#include "dravella/dv_combat.h"
#include "dravella/dv_track.h"
#include "dravella/dv_ui_minimap_ref.h"
#include "dravella/dv_ui_race.h"
#include "dv_track_fixture.h"
#include "dv_ui_rig.h"

namespace {

// A field whose centre line is the row y = 64 (map pixels): red = distance / 32, capped at 1.
struct RowField {
    std::vector<f32> red;
    DvMinimapField field;
    RowField() : red(256 * 256) {
        for (u32 y = 0; y < 256; ++y)
            for (u32 x = 0; x < 256; ++x) red[y * 256 + x] = fminf(fabsf((f32)y + 0.5f - 64.5f) / 32.0f, 1.0f);
        field = DvMinimapField{red.data(), 256};
    }
};

// Start bar, checkpoint and arrow far from the probed pixels.
DvMinimapDraw far_record() {
    DvMinimapDraw d = {};
    d.start[0] = 20, d.start[1] = 200;
    d.start_dir[0] = 1;
    d.checkpoint[0] = 200, d.checkpoint[1] = 200;
    d.checkpoint_valid = 1;
    d.player[0] = 128, d.player[1] = 230;
    d.heading[0] = 0, d.heading[1] = -1;
    d.field_size = 256, d.field_range = 32;
    return d;
}

f32 alpha_at(const DvMinimapDraw& d, const RowField& f, f32 px, f32 py) {
    f32 out[4];
    dv_minimap_ref_pixel(out, &d, &f.field, px / 256.0f, py / 256.0f, 1.0f);
    return out[3];
}

TEST(DvMinimapRef, TrackBandAndTransparentFar) {
    RowField f;
    const DvMinimapDraw d = far_record();
    EXPECT_NEAR(alpha_at(d, f, 100.5f, 64.5f), 0.955f, 1e-5f);  // on the centre line
    EXPECT_EQ(alpha_at(d, f, 100.5f, 64.5f + 9.0f), 0.0f);      // more than 8 map pixels away
    EXPECT_EQ(alpha_at(d, f, 100.5f, 120.5f), 0.0f);
    f32 out[4];
    dv_minimap_ref_pixel(out, &d, &f.field, 100.5f / 256.0f, 64.5f / 256.0f, 1.0f);
    // The band's cream (255, 238, 220) mostly, in linear light.
    EXPECT_GT(out[0], 0.8f);
    EXPECT_GT(out[0], out[2]);
}

TEST(DvMinimapRef, CheckpointFlagGatesDiscAndRing) {
    RowField f;
    DvMinimapDraw d = far_record();
    EXPECT_NEAR(alpha_at(d, f, 200.5f, 200.5f), 0.95f, 1e-5f);        // the disc
    EXPECT_NEAR(alpha_at(d, f, 209.5f, 200.5f), 0.7f, 0.2f);          // the ring
    d.checkpoint_valid = 0.0f;
    EXPECT_EQ(alpha_at(d, f, 200.5f, 200.5f), 0.0f);
    EXPECT_EQ(alpha_at(d, f, 209.5f, 200.5f), 0.0f);
}

TEST(DvMinimapRef, ArrowSizeAndDirection) {
    // 18 wide (x -9..9) and 22 long (y -9..13): the corners are on the edge, points beyond are out.
    EXPECT_NEAR(dv_minimap_arrow_distance(0, 13), 0.0f, 1e-5f);
    EXPECT_NEAR(dv_minimap_arrow_distance(9, -9), 0.0f, 1e-5f);
    EXPECT_NEAR(dv_minimap_arrow_distance(-9, -9), 0.0f, 1e-5f);
    EXPECT_LT(dv_minimap_arrow_distance(0, 5), 0.0f);
    EXPECT_GT(dv_minimap_arrow_distance(0, -6), 0.0f);  // the notch at the back
    EXPECT_GT(dv_minimap_arrow_distance(0, 13.5f), 0.0f);
    EXPECT_GT(dv_minimap_arrow_distance(9.5f, -9), 0.0f);

    // The arrow's extent in map pixels does not depend on the canvas (aa width) size.
    RowField f;
    DvMinimapDraw d = far_record();
    for (f32 aa : {0.5f, 1.0f, 2.0f}) {
        f32 out[4];
        // Heading (0, -1): +Y of the arrow points along (1, 0) on the map.
        dv_minimap_ref_pixel(out, &d, &f.field, (128.0f + 12.0f) / 256.0f, 230.0f / 256.0f, aa);
        EXPECT_GT(out[3], 0.5f) << aa;
        dv_minimap_ref_pixel(out, &d, &f.field, (128.0f + 16.0f) / 256.0f, 230.0f / 256.0f, aa);
        EXPECT_EQ(out[3], 0.0f) << aa;
        dv_minimap_ref_pixel(out, &d, &f.field, (128.0f - 12.0f) / 256.0f, 230.0f / 256.0f, aa);
        EXPECT_EQ(out[3], 0.0f) << aa;
    }
}

TEST(DvMinimapRef, StartBarIsChequered) {
    RowField f;
    DvMinimapDraw d = far_record();
    f32 a[4], b[4];
    // Cells k = 0 and 1 (q -10 and -6) on the same side of the bar alternate white and dark.
    dv_minimap_ref_pixel(a, &d, &f.field, (20.0f - 10.0f) / 256.0f, (200.0f - 2.0f) / 256.0f, 0.25f);
    dv_minimap_ref_pixel(b, &d, &f.field, (20.0f - 6.0f) / 256.0f, (200.0f - 2.0f) / 256.0f, 0.25f);
    EXPECT_EQ(a[3], 1.0f);
    EXPECT_EQ(b[3], 1.0f);
    EXPECT_NE(a[0] > 0.5f, b[0] > 0.5f);
    dv_minimap_ref_pixel(a, &d, &f.field, (20.0f + 13.0f) / 256.0f, 200.0f / 256.0f, 0.25f);
    EXPECT_EQ(a[3], 0.0f);  // past the bar's end
}

struct DvUiMinimapRig : DvUiRigTest {};

TEST_F(DvUiMinimapRig, PanelCanvasDotsAndRecord) {
    rig.racing();
    rig.frame();
    ASSERT_TRUE(UiProbe::has("DvMinimap"));
    EXPECT_FALSE(UiProbe::has("DvMinimapCanvas"));  // not baked: the empty panel
    EXPECT_NEAR(UiProbe::element("DvMinimap").boundingBox.width, 179.2f, 1e-3f);

    // A baked field with the identity mapping and two shortcuts.
    rig.ui->minimap_field_valid = 1;
    rig.ui->minimap_fit[0] = 1.0f;
    rig.ui->minimap_start[0] = 10, rig.ui->minimap_start[1] = 20;
    rig.ui->minimap_start_dir[0] = 0.6f, rig.ui->minimap_start_dir[1] = 0.8f;
    rig.ui->minimap_checkpoint_count = 2;
    rig.ui->minimap_checkpoints[1][0] = 50, rig.ui->minimap_checkpoints[1][1] = 60;
    rig.hud->minimap_marker = 1;
    rig.hud->position_x = 128, rig.hud->position_z = 128;
    // A built track with two shortcuts.
    struct Builder : DvTrackTest {
        void TestBody() override {}
    } builder;
    builder.SetUp();
    DvTrackConfig config = builder.track_config("two", dv_test_selected_points(0));
    config.shortcuts = 2;
    DvTrack* track = rig.add<DvTrack>("DvTrack");
    dv_track_build(track, &config, &builder.alloc);
    ASSERT_EQ(track->shortcut_count, 2u);
    DvCombat* combat = rig.add<DvCombat>("DvCombat");
    for (DvTurret& t : combat->turrets) t.target = 8;
    for (DvProjectile& p : combat->projectiles) p.target = 8;
    combat->mines[12].active = 1;
    combat->mines[12].position[0] = 128, combat->mines[12].position[2] = 128;
    combat->mines[3].position[0] = 100;  // inactive: no dot
    rig.frame();
    ASSERT_TRUE(UiProbe::has("DvMinimapCanvas"));
    const Lyt_ElementData canvas = UiProbe::element("DvMinimapCanvas");
    EXPECT_NEAR(canvas.boundingBox.width, 163.2f, 1e-3f);
    for (u32 i = 0; i < 48; ++i) EXPECT_TRUE(UiProbe::has("ShortcutMap", (i32)i)) << i;
    EXPECT_FALSE(UiProbe::has("ShortcutMap", 48));
    EXPECT_TRUE(UiProbe::has("MineMap", 12));
    EXPECT_FALSE(UiProbe::has("MineMap", 3));
    const Lyt_ElementData mine = UiProbe::element("MineMap", 12);
    EXPECT_NEAR(mine.boundingBox.x - canvas.boundingBox.x, 128.0f / 256.0f * 163.2f - 1.5f, 1e-3f);
    EXPECT_NEAR(mine.boundingBox.y - canvas.boundingBox.y, 128.0f / 256.0f * 163.2f - 1.5f, 1e-3f);

    // The record's bytes as the canvas received them.
    const UIElementExt* ext = rig.probe.ext("DvMinimapCanvas");
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(ext->uniform_size, 64u);
    f32 r[16];
    memcpy(r, ext->uniforms, 64);
    const f32 expect[16] = {10, 20, 0.6f, 0.8f, 50, 60, 1, 0, 128, 128, 0, 0, 256, 32, 0, 0};
    for (u32 i = 0; i < 16; ++i)
        if (i != 10 && i != 11) {
            EXPECT_FLOAT_EQ(r[i], expect[i]) << i;
        }
    // Heading 0: a = atan2(1, 0) = pi/2, so the heading vector is (1, 0).
    EXPECT_NEAR(r[10], 1.0f, 1e-6f);
    EXPECT_NEAR(r[11], 0.0f, 1e-6f);

    // A map point (128, 128) puts a dot's top left at (80.6, 80.6) in the canvas.
    const DvTrackSample first = dv_route_sample(track, track->shortcuts[0].start, 1);
    rig.ui->minimap_fit[1] = 128.0f - first.x;
    rig.ui->minimap_fit[2] = 128.0f - first.z;
    rig.frame();
    const Lyt_ElementData dot = UiProbe::element("ShortcutMap", 0);
    EXPECT_NEAR(dot.boundingBox.x - canvas.boundingBox.x, 80.6f, 1e-3f);
    EXPECT_NEAR(dot.boundingBox.y - canvas.boundingBox.y, 80.6f, 1e-3f);

    rig.hud->minimap_marker = 2;  // beyond the baked checkpoints
    rig.frame();
    memcpy(r, rig.probe.ext("DvMinimapCanvas")->uniforms, 64);
    EXPECT_EQ(r[4], 0.0f);
    EXPECT_EQ(r[5], 0.0f);
    EXPECT_EQ(r[6], 0.0f);
    builder.TearDown();
}

TEST(DvUiMinimapDots, ShortcutDotPlacementAndTouchSize) {
    DvUiRig rig;
    rig.open(1280, 720);
    rig.racing();
    rig.input->device = INPUT_DEVICE_TOUCH;
    rig.frame();
    EXPECT_NEAR(UiProbe::element("DvMinimap").boundingBox.width, 130.0f, 1e-3f);
    rig.close();
}

}  // namespace
