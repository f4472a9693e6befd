// Clustered local lights: grid and buffer sizes, validation, uploads into the light stream, pool
// slots and generations, growth past max_lights, and the frame's passes and "_KxClusters".
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_buffer.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/lights/clustered_lights.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "frame_test_support.h"
#include "lib/hash.h"
#include "renderer_test_support.h"

namespace feat_lights {

// Shorthand so the tests reach the lights feature's GPU state through the renderer accessor.
ClusterLightsGpu* lights_gpu(RendererState* r) { return renderer_lights_gpu(r); }

// The record of a slot in the current frame copy of the light stream.
LocalLightGpu slot_record(ClusterLightsGpu* c, u32 slot) {
    LocalLightGpu g;
    // Copies slot's record out of the mapped stream at slot × sizeof(LocalLightGpu); memcpy avoids
    // a type-punned read of the raw bytes.
    memcpy(&g, (const u8*)gpu_stream_buffer_mapped_ptr(&c->lights) + slot * sizeof g, sizeof g);
    return g;
}

// A unit-white point light at (x, 0, 0) with radius 5 and intensity 10; cone_outer stays 0, which
// the validation cases treat as a point light.
RendererLocalLightDesc point_light(f32 x) {
    RendererLocalLightDesc d = {};
    d.position[0] = x;
    d.radius = 5.0f;
    d.color[0] = d.color[1] = d.color[2] = 1.0f;
    d.intensity = 10.0f;
    return d;
}

using FeatLights = RendererFixture;

// The grid follows the render size: 1920x1080 gives 60x34 tiles and 1280x720 gives 40x23, each
// with 16 depth slices, so 60 × 34 × 16 = 32640 and 40 × 23 × 16 = 14720 clusters.
TEST_F(FeatLights, GridBuffersAndPublishedNames) {
    display(1920, 1080);
    RendererState* r = init();
    u32 w = 0, h = 0;
    renderer_get_render_size(r, &w, &h);
    ASSERT_EQ(w, 1920u);
    ASSERT_EQ(h, 1080u);
    LogCapture log;
    RendererFeatureHandle f = renderer_lights_add(r, 64);
    ASSERT_NE(f, 0u);
    EXPECT_TRUE(log.has("rendering", "cluster lights gpu: 60x34x16 grid (32640 clusters)"));
    GpuBuffer bitmask = renderer_find_published_buffer(r, fnv1a32_cstr("_ClusterBitmask"));
    ASSERT_NE(bitmask, 0u);
    // The bitmask is published under _ClusterBitmask for this grid at max_lights 64; after the
    // resize its size is checked against cluster_bitmask_bytes instead of a fixed number.
    EXPECT_EQ(gpu_buffer_size(bitmask), 522248u);
    EXPECT_NE(renderer_find_published_buffer(r, fnv1a32_cstr("_ClusterLights")), 0u);
    ClusterLightsGpu* c = lights_gpu(r);
    // bounds holds 16 bytes per light up to max_lights, tile_stats four bytes per screen tile (60
    // × 34 × 4 = 8160), and depth_range a fixed 16 bytes.
    EXPECT_EQ(gpu_buffer_size(c->bounds), 64u * 16);
    EXPECT_EQ(gpu_buffer_size(c->tile_stats), 60u * 34 * 4);
    EXPECT_EQ(gpu_buffer_size(c->depth_range), 16u);
    RendererFeatureSlot* s = renderer_feature_slot(r, f);
    // The feature sorts at order -1000000, records work in the before-shadows and
    // after-depth-prepass phases, and takes no lighting slots.
    EXPECT_EQ(s->order, -1000000);
    EXPECT_NE(s->record[RENDERER_PHASE_BEFORE_SHADOWS], nullptr);
    EXPECT_NE(s->record[RENDERER_PHASE_AFTER_DEPTH_PREPASS], nullptr);
    EXPECT_EQ(s->lighting_slots, 0u);

    // A resize that changes the grid makes the bitmask again and logs it.
    RendererResizeInfo info = {1280, 720, 1280, 720};
    // The resize callback is called directly with the slot's own user pointer, so no frame runs;
    // tile_stats shrinks to 40 × 23 × 4 bytes along with the bitmask.
    s->resize(r, &info, s->user);
    EXPECT_TRUE(log.has("rendering", "cluster lights resized: 40x23x16 grid (14720 clusters)"));
    GpuBuffer bitmask2 = renderer_find_published_buffer(r, fnv1a32_cstr("_ClusterBitmask"));
    EXPECT_EQ(gpu_buffer_size(bitmask2), cluster_bitmask_bytes(14720, 64));
    EXPECT_EQ(gpu_buffer_size(c->tile_stats), 40u * 23 * 4);
}

TEST(FeatLightsValidation, SpotTermsAndMessages) {
    // A non-null message must be the only log line; spot is true only where a cone survives: outer
    // 0 keeps a point light even with inner and direction set, a negative outer or a zero
    // direction falls back to a point, and an outer of 2 is clamped and kept.
    struct Case {
        f32 radius, outer, inner;
        f32 dir[3];
        const char* level;  // "error", "warn" or null
        const char* message;
        bool spot;
    } cases[] = {
        {5, 0, 0, {0, 0, 0}, nullptr, nullptr, false},
        {5, 0, 0.3f, {1, 2, 3}, nullptr, nullptr, false},
        {0, 0, 0, {0, 0, 0}, "error", "renderer local light: radius 0 must be > 0; the light is not drawn", false},
        {5, -1, 0, {0, -1, 0}, "error", "renderer local light: cone_outer -1 must be > 0 (0 = a point light); drawn as a point", false},
        {5, 0.5f, 0.2f, {0, 0, 0}, "error", "renderer local light: a spot needs a non-zero direction; drawn as a point", false},
        {5, 2.0f, 0.2f, {0, -2, 0}, "warn", "renderer local light: cone_outer 2 past pi/2, clamped", true},
        {5, 0.5f, 0.2f, {0, -2, 0}, nullptr, nullptr, true},
        {5, 0.5f, 0.9f, {0, -2, 0}, nullptr, nullptr, true},
    };
    for (const Case& k : cases) {
        LogCapture log;
        RendererLocalLightDesc d = point_light(1.0f);
        d.radius = k.radius;
        d.cone_outer = k.outer;
        d.cone_inner = k.inner;
        memcpy(d.direction, k.dir, sizeof d.direction);
        d.color[1] = 0.5f;
        LocalLightGpu g;
        local_light_validate(&d, &g);
        // The radius is copied as given even when it is 0, and the green input of 0.5 comes out as
        // 0.21404114 in every case.
        EXPECT_EQ(g.radius, k.radius);
        EXPECT_NEAR(g.color[1], 0.21404114f, 1e-6f);
        if (k.message) {
            EXPECT_EQ(log.count, 1u);
            EXPECT_TRUE(log.has("features", k.message)) << k.message;
        } else {
            EXPECT_EQ(log.count, 0u);
        }
        // Every point result, the fallbacks included, has a zero spot axis and a zero bias.
        if (!k.spot) {
            EXPECT_EQ(g.spot_axis[0], 0.0f);
            EXPECT_EQ(g.spot_axis[1], 0.0f);
            EXPECT_EQ(g.spot_axis[2], 0.0f);
            EXPECT_EQ(g.spot_bias, 0.0f);
            continue;
        }
        // Expected terms: outer clamped to pi/2, inner clamped to outer, s = max(cos inner − cos
        // outer, 0.0001), axis = normalised direction / s, bias = cos outer / s + 1. With outer
        // 0.5 and inner 0.2, s ≈ 0.98007 − 0.87758 = 0.10249, so axis y ≈ −9.757 and bias ≈ 9.563;
        // with inner 0.9 the inner clamps to 0.5, s floors at 0.0001 and axis y is −10000.
        const f32 outer = fminf(k.outer, 1.5707964f);
        const f32 co = cosf(outer), ci = cosf(fminf(k.inner, outer));
        const f32 s = fmaxf(ci - co, 0.0001f);
        // The tolerance is relative because the floored case gives values near 10000.
        EXPECT_NEAR(g.spot_axis[1], -1.0f / s, 1e-3f * fabsf(1.0f / s));
        EXPECT_NEAR(g.spot_bias, co / s + 1.0f, 1e-3f * fabsf(co / s + 1.0f));
    }
}

TEST_F(FeatLights, UploadsSlotsAndGenerations) {
    display(1280, 720);
    RendererState* r = init();
    {
        LogCapture log;
        RendererLocalLightDesc d = point_light(0.0f);
        // Before renderer_lights_add there is no pool, so create returns the null handle 0 and
        // logs why.
        EXPECT_EQ(renderer_create_local_light(r, &d), 0u);
        EXPECT_TRUE(log.has("features",
                            "renderer_create_local_light: no kx_lights feature (RendererInitDesc.max_lights is 0 and "
                            "renderer_lights_add was not called); the light is dropped"));
    }
    ASSERT_NE(renderer_lights_add(r, 8), 0u);
    ClusterLightsGpu* c = lights_gpu(r);
    // Set before any light exists; each upload multiplies the intensity by it, 10 × 2 = 20.
    cluster_lights_set_intensity_scale(c, 2.0f);
    RendererLocalLightDesc d0 = point_light(1.0f), d1 = point_light(2.0f);
    u64 a = renderer_create_local_light(r, &d0);
    u64 b = renderer_create_local_light(r, &d1);
    ASSERT_NE(a, 0u);
    // The low 32 bits of a handle are the pool slot, handed out in creation order from 0.
    EXPECT_EQ((u32)a, 0u);
    EXPECT_EQ((u32)b, 1u);
    EXPECT_EQ(slot_record(c, 1).position[0], 2.0f);
    EXPECT_EQ(slot_record(c, 1).intensity, 20.0f);  // scaled on upload

    // An identical update writes nothing: a marker put into the stream stays.
    u8* mapped = (u8*)gpu_stream_buffer_mapped_ptr(&c->lights);
    const f32 marker = 123.0f;
    // Writes 123 over byte 12 of slot 1's record, which reads back as its radius; an update with
    // unchanged values leaves it, while a changed radius rewrites the record.
    memcpy(mapped + sizeof(LocalLightGpu) + 12, &marker, 4);
    renderer_update_local_light(r, b, &d1);
    EXPECT_EQ(slot_record(c, 1).radius, 123.0f);
    d1.radius = 7.0f;
    renderer_update_local_light(r, b, &d1);
    EXPECT_EQ(slot_record(c, 1).radius, 7.0f);

    // Disable writes zeros; enable writes the record at the current scale.
    renderer_set_local_light_enabled(r, b, 0);
    LocalLightGpu zero = {}, got = slot_record(c, 1);
    EXPECT_EQ(memcmp(&got, &zero, sizeof zero), 0);
    // Rescaling re-uploads enabled slots only: slot 0 becomes 10 × 3 = 30, while disabled slot 1
    // keeps its zero record until it is enabled again, then reads 30 and keeps its radius 7.
    cluster_lights_set_intensity_scale(c, 3.0f);
    EXPECT_EQ(slot_record(c, 1).intensity, 0.0f) << "a disabled light stays dark when the scale changes";
    EXPECT_EQ(slot_record(c, 0).intensity, 30.0f);
    renderer_set_local_light_enabled(r, b, 1);
    EXPECT_EQ(slot_record(c, 1).intensity, 30.0f);
    EXPECT_EQ(slot_record(c, 1).radius, 7.0f);

    // Destroy then create: the slot comes back with a new generation; the old handle is stale.
    renderer_destroy_local_light(r, a);
    got = slot_record(c, 0);
    EXPECT_EQ(memcmp(&got, &zero, sizeof zero), 0);
    // One light remains after the destroy; the next create reuses the zeroed slot 0 with a
    // different upper half, so a2 differs from a.
    EXPECT_EQ(c->pool.count, 1u);
    u64 a2 = renderer_create_local_light(r, &d0);
    EXPECT_EQ((u32)a2, 0u);
    EXPECT_NE(a2, a);
    d0.position[0] = 99.0f;
    // Every call on the stale handle a is ignored: slot 0 keeps the position 1 written for a2, and
    // the count stays 2.
    renderer_update_local_light(r, a, &d0);
    renderer_set_local_light_enabled(r, a, 0);
    renderer_destroy_local_light(r, a);
    EXPECT_EQ(slot_record(c, 0).position[0], 1.0f);
    EXPECT_EQ(c->pool.count, 2u);
    // Handle 0 and a handle whose slot 77 is beyond the pool are ignored as well.
    renderer_update_local_light(r, 0, &d0);
    renderer_update_local_light(r, ((u64)1 << 32) | 77, &d0);
    // The moved dense entry still answers to its handle.
    renderer_update_local_light(r, b, &d0);
    EXPECT_EQ(slot_record(c, 1).position[0], 99.0f);
}

// Starting from max_lights 2, five creations grow the pool to capacity 8; buffer_lights must cover
// the high-water mark, bounds grows to 8 × 16 bytes, and the bitmask is made again under the same
// published name, so its handle changes.
TEST_F(FeatLights, PoolGrowthRemakesTheSlotIndexedBuffers) {
    display(1280, 720);
    RendererState* r = init();
    ASSERT_NE(renderer_lights_add(r, 2), 0u);
    ClusterLightsGpu* c = lights_gpu(r);
    const GpuBuffer bitmask0 = renderer_find_published_buffer(r, fnv1a32_cstr("_ClusterBitmask"));
    RendererLocalLightDesc d = point_light(0.0f);
    u64 handles[5];
    for (u32 i = 0; i < 5; ++i) {
        d.position[0] = (f32)i;
        handles[i] = renderer_create_local_light(r, &d);
    }
    EXPECT_EQ(c->pool.capacity, 8u);
    EXPECT_GE(c->buffer_lights, c->pool.high_water);
    EXPECT_EQ(gpu_buffer_size(c->bounds), 8u * 16);
    const GpuBuffer bitmask1 = renderer_find_published_buffer(r, fnv1a32_cstr("_ClusterBitmask"));
    EXPECT_NE(bitmask1, bitmask0);
    EXPECT_EQ(bitmask1, c->bitmask);
    EXPECT_EQ(gpu_buffer_size(bitmask1), cluster_bitmask_bytes(c->clusters, 8));
    // Records written before the growth are still in the stream at their own slots.
    for (u32 i = 0; i < 5; ++i) EXPECT_EQ(slot_record(c, (u32)handles[i]).position[0], (f32)i);
}

// The init asserts fire on the description alone, so an uninitialised ClusterLightsGpu is enough;
// with max_lights reset to 0 only the z_slices value of 33 trips.
TEST(FeatLightsDeath, CreationLimits) {
    ClusterLightsGpu c;
    ClusterLightsGpuDesc d = {};
    d.max_lights = CLUSTER_GPU_MAX_LIGHTS_LIMIT + 1;
    EXPECT_DEATH(cluster_lights_gpu_init(&c, &d), rx("assert triggered: cluster_lights_gpu_init: max_lights above CLUSTER_GPU_MAX_LIGHTS_LIMIT"));
    d.max_lights = 0;
    d.z_slices = 33;
    EXPECT_DEATH(cluster_lights_gpu_init(&c, &d), rx("assert triggered: cluster_lights_gpu_init: z_slices above CLUSTER_GPU_MAX_Z_SLICES"));
}

using FeatLightsFrame = FrameFixture;

// The frame fixture renders at 1280x720, so the 48-byte _KxClusters block carries the 40x23 grid
// and 16 slices.
TEST_F(FeatLightsFrame, ClusterBuildDispatchesAndBlock) {
    RendererState* r = init();
    ASSERT_NE(renderer_lights_add(r, 64), 0u);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    Camera cam;
    camera_init(&cam, nullptr);
    RendererDrawDesc d = {};
    d.view = &cam;
    std::vector<std::string> work = frame(r, &d);
    RendererUniformBlock* b = renderer_uniform_block(r, fnv1a32_cstr("_KxClusters"));
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->size, 48u);
    ClusterFrameBlock block;
    memcpy(&block, b->data, sizeof block);
    EXPECT_EQ(block.tiles_x, 40u);
    EXPECT_EQ(block.tiles_y, 23u);
    EXPECT_EQ(block.z_slices, 16u);
    // mask_words is 0 while no light slot is in use, and the assign dispatch of 920 = 40 × 23
    // groups is not recorded.
    EXPECT_EQ(block.mask_words, 0u);
    EXPECT_EQ(block.render_width, 1280u);
    EXPECT_FLOAT_EQ(block.camera_near, 0.3f);
    EXPECT_FLOAT_EQ(block.cluster_far, 1000.0f);
    for (const std::string& line : work) EXPECT_NE(line, "Dispatch 920 1 1") << "no slots in use: nothing dispatched";

    RendererLocalLightDesc l = point_light(0.0f);
    for (u32 i = 0; i < 40; ++i) renderer_create_local_light(r, &l);
    work = frame(r, &d);
    memcpy(&block, renderer_uniform_block(r, fnv1a32_cstr("_KxClusters"))->data, sizeof block);
    // With 40 slots in use mask_words becomes 2; the frame records at least one Dispatch 1 1 1 for
    // the bounds and exactly one 920-group assign.
    EXPECT_EQ(block.mask_words, 2u);
    u32 bounds = 0, assign = 0;
    for (const std::string& line : work) {
        bounds += line == "Dispatch 1 1 1";
        assign += line == "Dispatch 920 1 1";
    }
    EXPECT_GE(bounds, 1u);
    EXPECT_EQ(assign, 1u);
}

}  // namespace feat_lights
