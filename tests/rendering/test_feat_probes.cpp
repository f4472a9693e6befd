// kx_reflection_probes: atlas layout, records, handles, capture scheduling and the face passes.
#include <gtest/gtest.h>

#include "engine/rendering/features/reflection_probes/reflection_probes.h"
#include "engine/rendering/features/sky/sky.h"
#include "engine/rendering/features/sky/sky_compute.h"
#include "sky_test_support.h"

namespace test_feat_probes {

// Each row gives the init desc, the expected result and the layout fields. With reflection_size
// 512 the tile is 1280, 8192 / 1280 leaves 6 per row, so 36 probes fit instead of the 64 asked
// for. With the defaults, 8 per row of 768 gives a 6144 atlas.
TEST(ProbeLayout, DefaultsReductionAndRefusals) {
    struct Case {
        RendererReflectionProbesInitDesc desc;
        u32 result, count, mips, border, tile, per_row, atlas;
    } cases[] = {
        {{0, 0, 0, 0, 0}, PROBE_LAYOUT_OK, 64, 8, 128, 768, 8, 6144},
        {{512, 64, 0, 0, 0}, PROBE_LAYOUT_OK, 36, 8, 128, 1280, 6, 7680},
        {{16, 100, 20, 0, 0}, PROBE_LAYOUT_OK, 64, 5, 16, 64, 8, 512},  // mips at most log2(16) + 1, count at most 64
        {{4, 1, 0, 0, 0}, PROBE_LAYOUT_OK, 1, 3, 4, 16, 1, 16},
        {{3, 0, 0, 0, 0}, PROBE_LAYOUT_BAD_SIZE, 0, 0, 0, 0, 0, 0},
        {{100, 0, 0, 0, 0}, PROBE_LAYOUT_BAD_SIZE, 0, 0, 0, 0, 0, 0},
        {{8192, 4, 0, 0, 0}, PROBE_LAYOUT_TILE_TOO_BIG, 1, 8, 128, 16640, 1, 16640},
    };
    for (const Case& c : cases) {
        ProbeLayout l;
        EXPECT_EQ(probe_layout(&l, &c.desc), c.result) << c.desc.reflection_size;
        // Only a bad size leaves the layout unchecked; a tile that is too big still fills it in,
        // so the 8192 row is compared with one 16640 px tile.
        if (c.result == PROBE_LAYOUT_BAD_SIZE) continue;
        EXPECT_EQ(l.count, c.count) << c.desc.reflection_size;
        EXPECT_EQ(l.mips, c.mips);
        EXPECT_EQ(l.border, c.border);
        EXPECT_EQ(l.tile, c.tile);
        EXPECT_EQ(l.per_row, c.per_row);
        EXPECT_EQ(l.atlas, c.atlas);
    }
}

// The capture far plane and the prefilter sample counts, checked on hand-picked values.
TEST(ProbeLayout, FarDistanceAndSamples) {
    RendererReflectionProbeDesc d = {};
    d.size = v3{10.0f, 4.0f, 10.0f};
    d.origin_offset = v3{0.0f, 1.0f, 0.0f};
    // Half of the size {10, 4, 10} is {5, 2, 5}; an offset of 1 on y gives 2 + 1 = 3, so the
    // largest half extent, 5, wins.
    EXPECT_FLOAT_EQ(probe_capture_far(&d), 5.0f);
    d.origin_offset = v3{0.0f, 4.0f, 0.0f};
    // Now 2 + 4 = 6 beats 5.
    EXPECT_FLOAT_EQ(probe_capture_far(&d), 6.0f);
    d.max_distance = 40.0f;
    // A nonzero max_distance replaces the extent-based value.
    EXPECT_FLOAT_EQ(probe_capture_far(&d), 40.0f);
    RendererReflectionProbeDesc none = {};
    // An all-zero desc still gets a small positive far plane rather than zero.
    EXPECT_FLOAT_EQ(probe_capture_far(&none), 0.02f);
    struct Case {
        f32 roughness;
        u32 samples;
    } cases[] = {{0.0f, 64}, {0.99f, 64}, {1.0f, 128}, {1.5f, 192}, {1.99f, 192}, {2.0f, 256}, {8.0f, 256}};
    // With 32 as the first argument, the count steps up at roughness 1.0, 1.5 and 2.0 and stays at
    // 256 from 2.0 on.
    for (const Case& c : cases) EXPECT_EQ(probe_prefilter_samples(32, c.roughness), c.samples) << c.roughness;
}

// Records are ordered by the absolute volume of size, and equal volumes keep their input order.
TEST(ProbeRecords, SortedByVolumeStableWithTheirFields) {
    ProbeLayout l;
    probe_layout(&l, nullptr);
    RendererReflectionProbeDesc a = {}, b = {}, c = {};
    a.size = v3{4.0f, 4.0f, 4.0f};  // 64
    b.size = v3{2.0f, -2.0f, 2.0f}; // 8 (absolute)
    c.size = v3{8.0f, 1.0f, 8.0f};  // 64, after a
    c.position = v3{1.0f, 2.0f, 3.0f};
    c.origin_offset = v3{0.0f, 1.0f, 0.0f};
    c.projection_size = v3{2.0f, 2.0f, 2.0f};
    c.box_projection = 1;
    c.ambient_mode = RENDERER_REFLECTION_PROBE_AMBIENT_COLOR;
    c.ambient_color = v3{1.0f, 0.5f, 0.0f};
    c.ambient_color_energy = 2.0f;
    a.ambient_mode = RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED;
    // Each input gives the desc, its slot, a value that sets flag bit 1 on a's record, and a's 0.5
    // exposure.
    ProbeRecordInput in[3] = {{&a, 0, 1, 0.5f}, {&b, 1, 0, 0.0f}, {&c, 5, 0, 0.0f}};
    ProbesBlock block;
    // The 7 passed here comes back as the header's atlas_index.
    probes_block(&block, &l, 7, in, 3);
    EXPECT_EQ(block.header.count, 3u);
    EXPECT_EQ(block.header.atlas_index, 7u);
    EXPECT_EQ(block.header.per_row, 8u);
    // The default layout has 8 mips, so the highest mip index is 7; the tile scale is 1 / 8 per
    // row.
    EXPECT_FLOAT_EQ(block.header.max_mip, 7.0f);
    EXPECT_FLOAT_EQ(block.header.tile_scale[0], 0.125f);
    EXPECT_FLOAT_EQ(block.header.tile_scale[1], 0.125f);
    // 128 / 768 of each tile is border, and the inner 512 / 768 is the reflection.
    EXPECT_FLOAT_EQ(block.header.border_fraction, 0.1666667f);
    EXPECT_FLOAT_EQ(block.header.inner_scale, 0.6666667f);
    // Volume 8 puts b's slot 1 first, then a's slot 0, and c's slot 5 last.
    EXPECT_EQ(block.records[0].slot, 1u);
    EXPECT_EQ(block.records[1].slot, 0u);
    EXPECT_EQ(block.records[2].slot, 5u);
    EXPECT_EQ(block.records[1].flags, 1u | 8u);
    EXPECT_EQ(block.records[1].exposure, 0.5f);
    const ProbeGpu& g = block.records[2];
    EXPECT_EQ(g.flags, 2u | 4u);
    EXPECT_EQ(g.half_size.x, 4.0f);
    EXPECT_EQ(g.half_projection.x, 1.0f);
    // c's half_projection comes from projection_size {2, 2, 2} halved, while b has no projection
    // size and its y of -2 halves to -1.
    EXPECT_EQ(block.records[0].half_projection.y, -1.0f);  // no projection size: half the size
    // The capture point is the position plus origin_offset: 2 + 1 on y.
    EXPECT_EQ(g.capture_point.y, 3.0f);
    EXPECT_EQ(g.position2.z, 3.0f);
    // The ambient colour is scaled by its energy: 1.0 * 2.
    EXPECT_FLOAT_EQ(g.ambient.x, 2.0f);
    EXPECT_NEAR(g.ambient.y, 2.0f * 0.2140411f, 1e-5f);
    EXPECT_EQ(g.ambient.z, 0.0f);
}

// Builds a renderer with only reflection probes enabled and keeps the feature so tests can read
// its slots and counters.
struct ProbesFrame : SkyFrameFixture {
    RendererState* r = nullptr;
    ReflectionProbesFeature* s = nullptr;
    void SetUp() override {
        SkyFrameFixture::SetUp();
        RendererInitDesc d = {};
        d.reflection_probes_enabled = 1;
        r = init(d);
        s = renderer_reflection_probes_feature(r);
        ASSERT_NE(s, nullptr);
    }
    static RendererReflectionProbeDesc probe(u32 mode) {
        RendererReflectionProbeDesc d = {};
        d.size = v3{10.0f, 4.0f, 10.0f};
        d.intensity = 1.0f;
        d.update_mode = mode;
        return d;
    }
};

TEST_F(ProbesFrame, AddReportsTheFitAndRefusesBadSizes) {
    RendererFeatureSlot* slot = renderer_feature_slot(r, s->handle);
    // The default feature registers one graphics pipeline and four compute pipelines on its slot.
    EXPECT_EQ(slot->order, -1000000);
    EXPECT_EQ(slot->pipeline_count, 1u);
    EXPECT_EQ(slot->compute_pipeline_count, 4u);
    EXPECT_EQ(s->layout.atlas, 6144u);
    // The default instance is removed so the add below can register a new one.
    renderer_remove_feature(r, s->handle);
    {
        LogCapture log;
        RendererReflectionProbesInitDesc d = {512, 64, 0, 0, 0};
        // A reduced count is not a refusal: the add still returns a handle and logs the fit.
        EXPECT_NE(renderer_reflection_probes_add(r, &r->allocator, &d), 0u);
        EXPECT_TRUE(log.has("features", "renderer_reflection_probes_add: 36 probes of 64 fit an 8192 atlas at reflection_size 512"));
        EXPECT_EQ(renderer_reflection_probes_feature(r)->layout.atlas, 7680u);
        renderer_remove_feature(r, renderer_find_feature(r, "kx_reflection_probes"));
    }
    for (u32 size : {3u, 100u}) {
        LogCapture log;
        RendererReflectionProbesInitDesc d = {size, 0, 0, 0, 0};
        EXPECT_EQ(renderer_reflection_probes_add(r, &r->allocator, &d), 0u);
        EXPECT_TRUE(log.has("features", "renderer_reflection_probes_add: reflection_size " + std::to_string(size) +
                                            " must be a power of two >= 4"));
    }
    LogCapture log;
    RendererReflectionProbesInitDesc big = {8192, 0, 0, 0, 0};
    // The tile-too-big result refuses the add, so no feature is left registered under the name.
    EXPECT_EQ(renderer_reflection_probes_add(r, &r->allocator, &big), 0u);
    EXPECT_TRUE(log.has("features", "renderer_reflection_probes_add: one 16640 px tile exceeds the 8192 atlas"));
    EXPECT_EQ(renderer_find_feature(r, "kx_reflection_probes"), 0u);
}

// A handle packs the generation into the high 32 bits and the slot index into the low 32.
TEST_F(ProbesFrame, HandlesCarryGenerationAndStaleOnesDoNothing) {
    RendererReflectionProbeDesc d = probe(RENDERER_REFLECTION_PROBE_UPDATE_ONCE);
    u64 a = renderer_create_reflection_probe(r, &d);
    EXPECT_EQ(a, (1ull << 32) | 0);
    renderer_destroy_reflection_probe(r, a);
    u64 b = renderer_create_reflection_probe(r, &d);
    // The freed slot 0 is reused with its generation raised to 2.
    EXPECT_EQ(b, (2ull << 32) | 0);
    d.intensity = 9.0f;
    // Handle a still carries generation 1, so the update and the destroy on it are ignored and
    // slot 0 keeps intensity 1.
    renderer_update_reflection_probe(r, a, &d);
    renderer_destroy_reflection_probe(r, a);
    EXPECT_EQ(s->slots[0].in_use, 1);
    EXPECT_EQ(s->slots[0].desc.intensity, 1.0f);
    // Index 63 names an unused slot and 64 is past the 64-slot pool; neither may mark a slot in
    // use.
    renderer_update_reflection_probe(r, (2ull << 32) | 63, &d);
    renderer_update_reflection_probe(r, (2ull << 32) | 64, &d);
    EXPECT_EQ(s->slots[63].in_use, 0);
}

TEST_F(ProbesFrame, FullPoolAndBadListBitAreErrors) {
    RendererReflectionProbeDesc d = probe(RENDERER_REFLECTION_PROBE_UPDATE_ONCE);
    // Fills all 64 slots of the default pool, so the next create has none left.
    for (u32 i = 0; i < 64; ++i) ASSERT_NE(renderer_create_reflection_probe(r, &d), 0u);
    LogCapture log;
    EXPECT_EQ(renderer_create_reflection_probe(r, &d), 0u);
    EXPECT_TRUE(log.has("features", "renderer_create_reflection_probe: all 64 probes are in use (RendererReflectionProbesInitDesc.reflection_count)"));
    RendererProbeCaptureList list = {};
    // Capture-list bits run from 0 to 31, so bit 32 is refused with a log.
    renderer_reflection_probes_set_capture_list(r, 32, &list);
    EXPECT_TRUE(log.has("features", "renderer_reflection_probes_set_capture_list: bit 32 is past 32"));
}

// An update-once probe captures all six faces in its first frame and then clears its request.
TEST_F(ProbesFrame, OnceTakesOneFrameAlwaysRecapturesEveryFrame) {
    RendererReflectionProbeDesc once = probe(RENDERER_REFLECTION_PROBE_UPDATE_ONCE);
    u64 h = renderer_create_reflection_probe(r, &once);
    std::vector<std::string> d = dispatches(run(r));
    EXPECT_EQ(s->faces_this_frame, 6u);
    EXPECT_EQ(s->slots[0].captured, 1);
    EXPECT_EQ(s->slots[0].capture_requested, 0);
    // Six face copies of 256 (32 x 32 groups), eight downsampled mips, eight prefiltered tile mips
    // (768 >> i), one harmonics projection.
    std::vector<std::string> expected;
    for (u32 f = 0; f < 6; ++f) expected.push_back("Dispatch 32 32 1");
    for (u32 i = 1; i < 9; ++i) {
        // The mip chain starts at 256 and uses 8 x 8 groups over six faces, so mip 1 is 128 / 8 =
        // 16 groups and mip 8 is one pixel, rounded up to one group.
        u32 g = ((256u >> i) + 7) / 8;
        expected.push_back("Dispatch " + std::to_string(g) + " " + std::to_string(g) + " 6");
    }
    for (u32 i = 0; i < 8; ++i) {
        // Tile mips shrink from 768, so 96 groups at mip 0 and 6 px rounded up to 1 group at mip
        // 7.
        u32 g = ((768u >> i) + 7) / 8;
        expected.push_back("Dispatch " + std::to_string(g) + " " + std::to_string(g) + " 1");
    }
    expected.push_back("Dispatch 1 1 1");
    EXPECT_EQ(d, expected);
    run(r);
    EXPECT_EQ(s->faces_this_frame, 0u);
    const u8* block = sky_block(r, "_KxProbes");
    ASSERT_NE(block, nullptr);
    // Reads of the first record start at byte 32, so a 32-byte header plus 64 records of 96 bytes
    // gives 6176.
    EXPECT_EQ(sky_block_size(r, "_KxProbes"), 6176u);
    EXPECT_EQ(sky_u32(block, 0), 1u);
    EXPECT_NE(sky_u32(block, 4), 0u);  // the atlas's bindless index
    EXPECT_EQ(sky_u32(block, 32 + 60) & 1u, 1u);  // captured
    EXPECT_EQ(sky_published(r, "kx_reflection_probes", "kx_probes"), s->atlas);
    EXPECT_EQ(renderer_find_published_buffer(r, fnv1a32_cstr("_KxProbeSh")), s->sh_buffer);

    // Intensity and blend distance only re-upload; the capture point asks for a new capture.
    once.intensity = 3.0f;
    once.blend_distance = 2.0f;
    renderer_update_reflection_probe(r, h, &once);
    // Intensity and blend distance change only the uploaded record, which the next frame shows at
    // record offsets 28 and 12 with no faces drawn.
    EXPECT_EQ(s->slots[0].capture_requested, 0);
    run(r);
    EXPECT_EQ(s->faces_this_frame, 0u);
    EXPECT_EQ(sky_f32(sky_block(r, "_KxProbes"), 32 + 28), 3.0f);
    EXPECT_EQ(sky_f32(sky_block(r, "_KxProbes"), 32 + 12), 2.0f);
    once.origin_offset = v3{0.0f, 1.0f, 0.0f};
    renderer_update_reflection_probe(r, h, &once);
    // A new origin offset moves the capture point, so the probe is queued for capture again.
    EXPECT_EQ(s->slots[0].capture_requested, 1);

    RendererReflectionProbeDesc always = probe(RENDERER_REFLECTION_PROBE_UPDATE_ALWAYS);
    renderer_update_reflection_probe(r, h, &always);
    // Update-always recaptures all six faces in each frame, not just the first.
    for (u32 f = 0; f < 3; ++f) {
        run(r);
        EXPECT_EQ(s->faces_this_frame, 6u) << f;
    }
}

// Re-adds the feature with reflection_size 16, four probes and a four-face-per-frame budget in the
// last field.
TEST_F(ProbesFrame, FaceBudgetSpreadsCapturesAndPrefersOneUnderWay) {
    renderer_remove_feature(r, s->handle);
    RendererReflectionProbesInitDesc init = {16, 4, 0, 0, 4};
    ASSERT_NE(renderer_reflection_probes_add(r, &r->allocator, &init), 0u);
    s = renderer_reflection_probes_feature(r);
    // Waits for and collects the new feature's pipeline compiles before the first frame.
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    RendererReflectionProbeDesc d = probe(RENDERER_REFLECTION_PROBE_UPDATE_ONCE);
    renderer_create_reflection_probe(r, &d);
    renderer_create_reflection_probe(r, &d);
    run(r);
    // The whole budget goes to the first probe: 4 of its 6 faces.
    EXPECT_EQ(s->slots[0].faces_captured, 4u);
    EXPECT_EQ(s->slots[1].faces_captured, 0u);
    run(r);
    EXPECT_EQ(s->slots[0].captured, 1);
    // The second frame finishes slot 0's last 2 faces and spends the remaining 2 on slot 1.
    EXPECT_EQ(s->slots[1].faces_captured, 2u);
    run(r);
    EXPECT_EQ(s->slots[1].captured, 1);
    // Slot 1's last 4 faces use the whole third-frame budget.
    EXPECT_EQ(s->faces_this_frame, 4u);
    // A capture list for bit 3 asks again for every probe listening on it.
    RendererProbeCaptureList list = {};
    // Both probes made by probe() respond to bit 3, so both are queued for capture again.
    renderer_reflection_probes_set_capture_list(r, 3, &list);
    EXPECT_EQ(s->slots[0].capture_requested, 1);
    EXPECT_EQ(s->slots[1].capture_requested, 1);
}

// Each face draws the sky's image-lighting cube behind the scene unless the probe is an interior.
TEST_F(ProbesFrame, FacesDrawTheSkyBackgroundUnlessInterior) {
    // A 64 px sky cube is set as the environment, and a frame is run so the sky has an
    // image-lighting index before any probe exists.
    u64 env = sky_cube(64, 1);
    renderer_set_sky_environment_texture(r, env, 1.0f, 1.0f, 0.0f);
    run(r);
    ASSERT_NE(renderer_sky_feature(r)->ibl_index, -1);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    auto triangles = [](const std::vector<std::string>& work) {
        u32 n = 0;
        for (const std::string& l : work) n += l == "DrawInstanced 3 1 0 0";
        return n;
    };
    // Counts three-vertex draws in a frame with no probe, to compare later frames with.
    const u32 base = triangles(run(r));
    RendererReflectionProbeDesc d = probe(RENDERER_REFLECTION_PROBE_UPDATE_ONCE);
    u64 h = renderer_create_reflection_probe(r, &d);
    // Capturing one probe adds one background triangle for each of its six faces.
    EXPECT_EQ(triangles(run(r)), base + 6);
    d.interior = 1;
    renderer_update_reflection_probe(r, h, &d);
    EXPECT_EQ(s->slots[0].capture_requested, 1);
    // The interior probe still captures six faces but adds no sky triangles.
    EXPECT_EQ(triangles(run(r)), base);
    EXPECT_EQ(s->faces_this_frame, 6u);
    // Frees the sky cube made at the start of the test.
    gpu_destroy_texture(sky_texture(env));
}

}  // namespace test_feat_probes
