// The minimap field bake: the point list (every second sample, closed), the fit, the checkpoint and
// start positions in field pixels, the texture's texels, the rebake's release of the old texture,
// and the root baking once per track build.
#include <math.h>
#include <string.h>

#include <vector>

#include "dravella/dv_track.h"
#include "dravella/dv_ui_minimap_bake.h"
#include "dv_ui_rig.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "gameplay/minimap/minimap.h"
#include "gpu/gpu_test_support.h"
#include "test_support.h"

namespace {

// A hand-made track: `n` samples and the checkpoints' positions and tangents; only the fields the
// bake reads.
struct BakeTrack {
    DvTrack track = {};
    std::vector<f32> x, z;
    std::vector<DvTrackCheckpoint> checkpoints;

    void samples(const std::vector<v2>& p) {
        x.clear();
        z.clear();
        for (const v2& q : p) x.push_back(q.x), z.push_back(q.y);
        track.count = (u32)p.size();
        track.x = x.data();
        track.z = z.data();
    }
    void checkpoint(f32 cx, f32 cz, f32 tx, f32 tz) {
        DvTrackCheckpoint c = {};
        c.index = (u32)checkpoints.size();
        c.x = cx, c.z = cz, c.tangent_x = tx, c.tangent_z = tz;
        checkpoints.push_back(c);
        track.checkpoints = checkpoints.data();
        track.checkpoint_count = (u32)checkpoints.size();
    }
};

std::vector<v2> circle(u32 n, f32 cx, f32 cz, f32 r) {
    std::vector<v2> p;
    for (u32 i = 0; i < n; ++i) {
        const f32 a = 6.2831853f * (f32)i / (f32)n;
        p.push_back({cx + r * cosf(a), cz + r * sinf(a)});
    }
    return p;
}

// The perimeter of the square (0, 0) .. (side, side), `per_side` samples on each side.
std::vector<v2> square(f32 side, u32 per_side) {
    std::vector<v2> p;
    for (u32 k = 0; k < 4; ++k)
        for (u32 i = 0; i < per_side; ++i) {
            const f32 t = side * (f32)i / (f32)per_side;
            const v2 q = k == 0 ? v2{t, 0} : k == 1 ? v2{side, t} : k == 2 ? v2{side - t, side} : v2{0, side - t};
            p.push_back(q);
        }
    return p;
}

struct DvUiMinimapBake : ::testing::Test {
    GpuDevice* d = nullptr;
    DvUi ui = {};
    void SetUp() override {
        d = gpu_test_start(0, 0);
        ASSERT_NE(d, nullptr);
    }
    void TearDown() override {
        if (ui.minimap_field_valid) gpu_destroy_texture(ui.minimap_field);
        EXPECT_EQ(d3d12_shim_error_count(), 0u) << d3d12_shim_error(0);
    }
    GpuTextureRecord* rec(GpuTexture t) { return handle_array_get(&d->textures, gpu_texture_bits(t)); }
    std::vector<u16> texels(GpuTexture t) {
        gpu_begin_frame();
        gpu_end_frame();
        std::vector<u16> out(256 * 256);
        GpuTextureRecord* r = rec(t);
        EXPECT_NE(r, nullptr);
        if (r) EXPECT_TRUE(d3d12_shim_read_subresource(r->resource, 0, out.data(), out.size() * 2));
        return out;
    }
    // The field the bake must hold for this point list.
    std::vector<u16> expected(const std::vector<v2>& points) {
        MinimapFit fit = {ui.minimap_fit[0], ui.minimap_fit[1], ui.minimap_fit[2]};
        std::vector<u16> out(256 * 256);
        EXPECT_TRUE(minimap_field_encode(out.data(), points.data(), (u32)points.size(), 1, &fit, 256, 32.0f));
        return out;
    }
};

// 400 samples give 201 points, the last being sample 0 again; 9 samples give 5, the last sample 8.
TEST_F(DvUiMinimapBake, EverySecondSampleClosedBackToTheStart) {
    struct Case {
        u32 samples;
        u32 points;
        u32 last_sample;
    } cases[] = {{400, 201, 0}, {9, 5, 8}, {2, 2, 0}};
    u32 build = 1;
    for (const Case& c : cases) {
        BakeTrack t;
        const std::vector<v2> s = circle(c.samples, 300.0f, -120.0f, 150.0f);
        t.samples(s);
        t.checkpoint(s[0].x, s[0].y, 0.0f, 1.0f);
        t.track.build = ++build;
        std::vector<v2> pts;
        for (u32 i = 0; i < c.points; ++i) pts.push_back(s[(2 * i) % c.samples]);
        EXPECT_EQ(pts.back().x, s[c.last_sample].x);
        LogCapture log;
        ASSERT_TRUE(dv_ui_minimap_bake_due(&ui, &t.track));
        dv_ui_minimap_bake(&ui, &t.track);
        char line[128];
        snprintf(line, sizeof line, "hud: minimap field baked (%u segments, scale %.4f px/m)", c.points, ui.minimap_fit[0]);
        EXPECT_TRUE(log.has("dravella", line)) << c.samples << ": " << (log.count ? log.messages[0] : "");
        ASSERT_EQ(ui.minimap_field_valid, 1u);
        EXPECT_EQ(ui.minimap_track_serial, build);
        EXPECT_EQ(texels(ui.minimap_field), expected(pts)) << c.samples;
        EXPECT_FALSE(dv_ui_minimap_bake_due(&ui, &t.track));
    }
}

// A square of side 100 m fills 204.8 pixels around the field's centre; the start and its heading.
TEST_F(DvUiMinimapBake, SquareFitStartAndHeading) {
    struct Case {
        f32 tx, tz;    // checkpoint 0's tangent
        f32 dx, dy;    // the start direction expected
    } cases[] = {{0, -1, 1, 0}, {1, 0, 0, 1}, {0, 1, -1, 0}, {-1, 0, 0, -1}, {0.6f, -0.8f, 0.8f, 0.6f}};
    u32 build = 10;
    for (const Case& c : cases) {
        BakeTrack t;
        t.samples(square(100.0f, 100));
        t.checkpoint(0.0f, 50.0f, c.tx, c.tz);
        t.checkpoint(50.0f, 50.0f, 1, 0);
        t.track.build = ++build;
        dv_ui_minimap_bake(&ui, &t.track);
        EXPECT_NEAR(ui.minimap_fit[0], 2.048f, 1e-5f);
        // The box's centre (50, 50) lands on pixel (128, 128).
        EXPECT_NEAR(ui.minimap_checkpoints[1][0], 128.0f, 1e-3f);
        EXPECT_NEAR(ui.minimap_checkpoints[1][1], 128.0f, 1e-3f);
        EXPECT_NEAR(ui.minimap_start[0], 25.6f, 1e-3f);
        EXPECT_NEAR(ui.minimap_start[1], 128.0f, 1e-3f);
        EXPECT_EQ(ui.minimap_checkpoint_count, 2u);
        EXPECT_NEAR(ui.minimap_start_dir[0], c.dx, 1e-5f) << c.tx << "," << c.tz;
        EXPECT_NEAR(ui.minimap_start_dir[1], c.dy, 1e-5f) << c.tx << "," << c.tz;
    }
    // The field is 0 on the line: (0, 50) m is pixel (25.6, 128); the centre is far from it.
    const std::vector<u16> f = texels(ui.minimap_field);
    EXPECT_LT(f[128 * 256 + 26], 65535 / 32 + 1);
    EXPECT_EQ(f[128 * 256 + 128], 65535);
}

// Twenty checkpoints store sixteen; the positions beyond are never written.
TEST_F(DvUiMinimapBake, AtMostSixteenCheckpoints) {
    BakeTrack t;
    t.samples(circle(64, 0, 0, 100));
    for (u32 j = 0; j < 20; ++j) t.checkpoint((f32)j, -(f32)j, 1, 0);
    t.track.build = 3;
    memset(ui.minimap_checkpoints, 0x7f, sizeof ui.minimap_checkpoints);
    dv_ui_minimap_bake(&ui, &t.track);
    EXPECT_EQ(ui.minimap_checkpoint_count, 16u);
    for (u32 j = 0; j < 16; ++j) {
        EXPECT_NEAR(ui.minimap_checkpoints[j][0], ui.minimap_fit[0] * (f32)j + ui.minimap_fit[1], 1e-3f) << j;
        EXPECT_NEAR(ui.minimap_checkpoints[j][1], -ui.minimap_fit[0] * (f32)j + ui.minimap_fit[2], 1e-3f) << j;
    }
}

// A new build of the same track bakes again and releases the previous texture first.
TEST_F(DvUiMinimapBake, RebakeDestroysThePreviousTexture) {
    BakeTrack t;
    t.samples(circle(100, 0, 0, 100));
    t.checkpoint(100, 0, 0, 1);
    t.track.build = 1;
    dv_ui_minimap_bake(&ui, &t.track);
    const GpuTexture first = ui.minimap_field;
    ASSERT_NE(rec(first), nullptr);
    const std::vector<u16> field = texels(first);
    t.track.build = 2;
    ASSERT_TRUE(dv_ui_minimap_bake_due(&ui, &t.track));
    dv_ui_minimap_bake(&ui, &t.track);
    gpu_begin_frame();
    gpu_end_frame();
    EXPECT_EQ(rec(first), nullptr);  // stale handle
    ASSERT_NE(rec(ui.minimap_field), nullptr);
    EXPECT_EQ(texels(ui.minimap_field), field);
}

// Due only for a new build of a track with more than one sample and a checkpoint.
TEST_F(DvUiMinimapBake, WhenABakeIsDue) {
    BakeTrack t;
    t.samples(circle(8, 0, 0, 10));
    t.checkpoint(10, 0, 0, 1);
    t.track.build = 5;
    EXPECT_TRUE(dv_ui_minimap_bake_due(&ui, &t.track));
    EXPECT_FALSE(dv_ui_minimap_bake_due(&ui, nullptr));
    ui.minimap_track_serial = 5;
    EXPECT_FALSE(dv_ui_minimap_bake_due(&ui, &t.track));
    ui.minimap_track_serial = 0;
    t.track.count = 1;
    EXPECT_FALSE(dv_ui_minimap_bake_due(&ui, &t.track));
    t.track.count = 8;
    t.track.checkpoint_count = 0;
    EXPECT_FALSE(dv_ui_minimap_bake_due(&ui, &t.track));
}

// A track whose points the block refuses (not finite) leaves no texture to draw or destroy, and the
// build is not retried every frame.
TEST_F(DvUiMinimapBake, ARefusedFieldLeavesNoTexture) {
    BakeTrack t;
    std::vector<v2> s = circle(16, 0, 0, 10);
    s[4].x = NAN;
    t.samples(s);
    t.checkpoint(10, 0, 0, 1);
    t.track.build = 7;
    LogCapture log;
    dv_ui_minimap_bake(&ui, &t.track);
    EXPECT_EQ(ui.minimap_field_valid, 0u);
    EXPECT_EQ(ui.minimap_track_serial, 7u);
    EXPECT_FALSE(dv_ui_minimap_bake_due(&ui, &t.track));
    for (u32 i = 0; i < log.count; ++i) EXPECT_EQ(strstr(log.messages[i], "field baked"), nullptr) << log.messages[i];
}

// The root bakes on its first frame after a build and not again until the next one.
TEST_F(DvUiRigTest, RootBakesOncePerTrackBuild) {
    BakeTrack t;
    t.samples(circle(400, 0, 0, 200));
    t.checkpoint(200, 0, 0, 1);
    t.track.build = 1;
    DvTrack* track = rig.add<DvTrack>("DvTrack");
    *track = t.track;
    u32 baked = 0;
    {
        LogCapture log;
        rig.frames(3);
        for (u32 i = 0; i < log.count; ++i) baked += strstr(log.messages[i], "hud: minimap field baked (201 segments") != nullptr;
    }
    EXPECT_EQ(baked, 1u);
    EXPECT_EQ(rig.ui->minimap_track_serial, 1u);
    track->build = 2;
    {
        LogCapture log;
        rig.frames(2);
        baked = 0;
        for (u32 i = 0; i < log.count; ++i) baked += strstr(log.messages[i], "hud: minimap field baked") != nullptr;
    }
    EXPECT_EQ(baked, 1u);
    EXPECT_EQ(rig.ui->minimap_track_serial, 2u);
    *track = DvTrack{};
}

}  // namespace
