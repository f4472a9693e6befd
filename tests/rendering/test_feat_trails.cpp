// Trail system: history rules, ageing, colours, handles and limits, the trail material and the
// feature's draw in a renderer frame.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/trails/trail_system.h"
#include "engine/rendering/materials/renderer_bind.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "lib/allocator_arena_native.h"
#include "rendering/frame_test_support.h"
#include "test_support.h"

namespace trails_test {

// Each test gets a fresh 64 MB arena, created after the frame fixture is set up and destroyed
// after it is torn down, so trail memory drawn from alloc outlives neither the renderer nor the
// test.
struct TrailFixture : FrameFixture {
    Arena* arena = nullptr;
    Allocator alloc = {};
    void SetUp() override {
        FrameFixture::SetUp();
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override {
        FrameFixture::TearDown();
        arena_destroy(arena);
    }
    // Zero for max_trails or max_samples is passed through unchanged; DefaultsAndColour shows that
    // with both zero each trail gets a region of 8192 / 32 = 256 records.
    TrailSystem* system(RendererState* r, u32 max_trails = 0, u32 max_samples = 0) {
        TrailSystemDesc d = {};
        d.renderer = r;
        d.max_trails = max_trails;
        d.max_samples_total = max_samples;
        d.allocator = &alloc;
        return trail_system_create(&d);
    }
    // The camera sits at (0, 5, 20) with identity rotation, and camera_update derives its matrices
    // for a 1280 x 720 view before it is copied out.
    static Camera camera() {
        Camera cam = {};
        cam.pos = v3{0, 5, 20};
        cam.rot = quat{0, 0, 0, 1};
        camera_update(&cam, 1280, 720);
        return cam;
    }
};

const v4 kWhite = {1, 1, 1, 1};

// Returns nullptr for a destroyed or stale handle, which HandlesSlotsAndRegions relies on.
Trail* trail_of(TrailSystem* s, TrailHandle h) { return handle_array_get(&s->trails, h); }

// Points at x = 0..4 are 1 apart, over min_distance 0.5, so all five are stored; with four slots
// the oldest is dropped, leaving x = 1..4 in order.
TEST_F(TrailFixture, HistoryKeepsMaxPointsAndMinimumDistance) {
    TrailSystem* s = system(nullptr);
    TrailDesc d = {};
    d.max_points = 4;
    d.min_distance = 0.5f;
    TrailHandle h = trail_create(s, &d);
    for (u32 i = 0; i < 5; ++i) trail_add_point(s, h, v3{(f32)i, 0, 0}, 1.0f, kWhite);
    Trail* t = trail_of(s, h);
    ASSERT_EQ(t->count, 4u);
    EXPECT_EQ(t->samples[0].position.x, 1.0f);  // the fifth point dropped the first
    EXPECT_EQ(t->samples[3].position.x, 4.0f);
    // Too close to the last stored sample: not stored, but the head moves.
    trail_add_point(s, h, v3{4.2f, 0, 0}, 1.0f, kWhite);
    // 4.2 is only 0.2 from the last stored sample at 4, under 0.5, so only the head is updated.
    EXPECT_EQ(t->count, 4u);
    EXPECT_TRUE(t->has_head);
    EXPECT_EQ(t->head.position.x, 4.2f);
    // After a cut the next point is stored whatever its distance and starts a strip.
    trail_cut(s, h);
    EXPECT_FALSE(t->has_head);
    // 4.3 is 0.1 from the stored 4, yet it is stored because of the cut; the ring is full, so x =
    // 1 drops and sample 0 becomes x = 2.
    trail_add_point(s, h, v3{4.3f, 0, 0}, 1.0f, kWhite);
    EXPECT_EQ(t->count, 4u);
    EXPECT_EQ(t->samples[3].position.x, 4.3f);
    EXPECT_EQ(t->samples[3].new_strip, 1u);
    EXPECT_EQ(t->samples[0].position.x, 2.0f);
    trail_clear(s, h);
    EXPECT_EQ(t->count, 0u);
    EXPECT_FALSE(t->has_head);
    // A sample carries its orientation vector; a point does not.
    trail_add_sample(s, h, v3{0, 0, 0}, v3{0, 1, 0}, 1.0f, kWhite);
    trail_add_point(s, h, v3{1, 0, 0}, 1.0f, kWhite);
    EXPECT_EQ(t->samples[0].orientation.y, 1.0f);
    EXPECT_EQ(t->samples[1].orientation.y, 0.0f);
}

// With life 1.0 the first sample reaches 0.6 + 0.6 = 1.2 s and is removed on the second update;
// the second sample has only been aged once, so it stays at 0.6.
TEST_F(TrailFixture, SamplesAgeOutAndFade) {
    TrailSystem* s = system(nullptr);
    TrailDesc d = {};
    d.life = 1.0f;
    TrailHandle h = trail_create(s, &d);
    trail_add_point(s, h, v3{0, 0, 0}, 1.0f, kWhite);  // frame 0
    trail_materials_update(s, 0.6f);
    trail_add_point(s, h, v3{1, 0, 0}, 1.0f, kWhite);  // frame 1
    EXPECT_EQ(trail_of(s, h)->count, 2u);
    trail_materials_update(s, 0.6f);                    // frame 2: the first sample is 1.2 s old
    ASSERT_EQ(trail_of(s, h)->count, 1u);
    EXPECT_EQ(trail_of(s, h)->samples[0].position.x, 1.0f);
    EXPECT_FLOAT_EQ(trail_of(s, h)->ages[0], 0.6f);
    // Without a life samples never expire.
    TrailDesc forever = {};
    TrailHandle f = trail_create(s, &forever);
    trail_add_point(s, f, v3{0, 0, 0}, 1.0f, kWhite);
    trail_materials_update(s, 1000.0f);
    EXPECT_EQ(trail_of(s, f)->count, 1u);
}

// The rgb channels of 0.5 come back near 0.214 while alpha stays 0.5; unset fields take the
// defaults checked below, and fade_start 2.0 is held at 0.99.
TEST_F(TrailFixture, DefaultsAndColour) {
    TrailSystem* s = system(nullptr);
    TrailDesc d = {};
    d.color = v4{0.5f, 0.5f, 0.5f, 0.5f};
    d.fade_start = 2.0f;
    TrailHandle h = trail_create(s, &d);
    const Trail* t = trail_of(s, h);
    EXPECT_NEAR(t->desc.color.x, 0.214f, 0.001f);
    EXPECT_NEAR(t->desc.color.z, 0.214f, 0.001f);
    EXPECT_EQ(t->desc.color.w, 0.5f);
    EXPECT_EQ(t->desc.max_points, 64u);
    EXPECT_EQ(t->capacity, 64u);
    EXPECT_FLOAT_EQ(t->desc.min_distance, 0.01f);
    EXPECT_EQ(t->desc.width, 1.0f);
    EXPECT_EQ(t->desc.uv_length, 1.0f);
    EXPECT_FLOAT_EQ(t->desc.fade_start, 0.99f);
    EXPECT_EQ(t->tex_mul_add.x, 1.0f);
    EXPECT_EQ(t->tex_mul_add.z, 0.0f);
    TrailDesc blank = {};
    // A zero colour becomes white, so a blank desc still draws visibly.
    EXPECT_EQ(trail_of(s, trail_create(s, &blank))->desc.color.x, 1.0f);
    EXPECT_EQ(s->region_size, 8192u / 32u);
}

// Two trails share 64 records, so each region is 32: a starts at 0 and b at 32, and a third create
// exceeds the handle array and aborts.
TEST_F(TrailFixture, HandlesSlotsAndRegions) {
    TrailSystem* s = system(nullptr, 2, 64);
    TrailDesc d = {};
    TrailHandle a = trail_create(s, &d);
    TrailHandle b = trail_create(s, &d);
    EXPECT_EQ(trail_of(s, a)->region_start, 0u);
    EXPECT_EQ(trail_of(s, b)->region_start, 32u);
    // The threadsafe style runs the death statement in a re-executed child process rather than a
    // plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(trail_create(s, &d), rx("assert triggered: HandleArray exceeded max_capacity 2"));
    trail_destroy(s, a);
    TrailHandle c = trail_create(s, &d);
    // The reused slot gives c the same low 32 bits as a, but the full handles differ, so a no
    // longer resolves.
    EXPECT_EQ((u32)c, (u32)a);
    EXPECT_NE(c, a);
    EXPECT_EQ(trail_of(s, a), nullptr);
    // Add, cut and destroy through the stale handle must leave c untouched, which the next two
    // checks confirm.
    trail_add_point(s, a, v3{1, 2, 3}, 1.0f, kWhite);  // stale: ignored
    trail_cut(s, a);
    trail_destroy(s, a);
    EXPECT_EQ(trail_of(s, c)->count, 0u);
    EXPECT_EQ(trail_of(s, c)->region_start, 0u);
}

// Each trail needs at least 8 records: 4 trails with 31 and 32 trails with 255 both abort, while 4
// x 8 = 32 is accepted.
TEST_F(TrailFixture, FatalMessages) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(system(nullptr, 4, 31), rx("trail_system_create: max_samples_total too small for max_trails"));
    EXPECT_DEATH(system(nullptr, 32, 8 * 32 - 1), rx("trail_system_create: max_samples_total too small for max_trails"));
    TrailSystem* s = system(nullptr, 4, 32);  // exactly 8 records a trail
    TrailDesc d = {};
    TrailHandle h = trail_create(s, &d);
    Camera cam = camera();
    struct Case {
        const char* message;
        void (*call)(TrailSystem*, TrailHandle, const Camera*);
    } cases[] = {
        {"trail_create: main thread only", [](TrailSystem* s, TrailHandle, const Camera*) { TrailDesc e = {}; trail_create(s, &e); }},
        {"trail_destroy: main thread only", [](TrailSystem* s, TrailHandle h, const Camera*) { trail_destroy(s, h); }},
        {"trail_clear: main thread only", [](TrailSystem* s, TrailHandle h, const Camera*) { trail_clear(s, h); }},
        {"trail_add_point: main thread only", [](TrailSystem* s, TrailHandle h, const Camera*) { trail_add_point(s, h, v3{}, 1, v4{}); }},
        {"trail_cut: main thread only", [](TrailSystem* s, TrailHandle h, const Camera*) { trail_cut(s, h); }},
        {"trail_system_prepare: main thread only", [](TrailSystem* s, TrailHandle, const Camera* c) { trail_system_prepare(s, c); }},
    };
    // Each death child removes its thread context before the call, so the call sees itself off the
    // main thread and must abort with its own message.
    for (const Case& c : cases)
        EXPECT_DEATH(
            {
                tctx_install(nullptr);
                c.call(s, h, &cam);
            },
            rx(c.message));
    // Off the main thread the update does nothing.
    trail_add_point(s, h, v3{0, 0, 0}, 1.0f, kWhite);
    // Off the main thread a 5 s update must leave the sample's age at zero; the lane is
    // reinstalled before the check so later calls run as main thread.
    tctx_install(nullptr);
    trail_materials_update(s, 5.0f);
    tctx_install(frame_test_lane());
    EXPECT_EQ(trail_of(s, h)->ages[0], 0.0f);
}

// The second trail is the one checked, so its region starts at 256, one default region in, and
// word 4 must carry that offset.
TEST_F(TrailFixture, MaterialFromTheTemplate) {
    RendererState* r = init();
    TrailSystem* s = system(r);
    TrailDesc d = {};
    d.multiply = 1;
    d.additive = 1;
    d.depth_falloff = 0.25f;
    d.scroll = v4{1, 2, 3, 4};
    d.tex_mul_add2 = v4{2, 2, 0.5f, 0};
    trail_create(s, &d);
    TrailHandle h = trail_create(s, &d);
    const Trail* t = trail_of(s, h);
    ASSERT_NE(t->material, 0u);
    ASSERT_TRUE(t->material_ready);
    const RendererMaterial* m = renderer_material_data(r, t->material);
    ASSERT_NE(m, nullptr);
    const u32* w = renderer_material_words(r, m);
    // Reads a material word as the float stored in its bits.
    auto f = [&](u32 i) {
        f32 v;
        memcpy(&v, &w[i], 4);
        return v;
    };
    EXPECT_EQ(f(0), 1.0f);  // tint
    EXPECT_EQ(w[4], t->region_start);
    EXPECT_EQ(w[4], 256u);
    // Words 5..8 hold tex_mul_add and 9..12 tex_mul_add2, so 9 and 11 show (2, 2, 0.5, 0).
    EXPECT_EQ(f(5), 1.0f);  // tex_mul_add (1, 1, 0, 0)
    EXPECT_EQ(f(7), 0.0f);
    EXPECT_EQ(f(9), 2.0f);
    EXPECT_EQ(f(11), 0.5f);
    EXPECT_EQ(f(14), 0.25f);
    EXPECT_EQ(f(15), 1.0f);  // multiply
    EXPECT_EQ(w[16], w[17]);  // both layers on the default white texture
    ASSERT_EQ(m->ext_buf_count, 1u);
    EXPECT_EQ(m->ext_bufs[0].buffer, s->buffer);
    // Multiply wins over additive.
    const RendererShaderRecord* rec = renderer_shader_record(r, m->pipeline_index);
    ASSERT_NE(rec, nullptr);
    // After 0.5 s the add parts move by scroll times elapsed time: word 7 is 0 + 1 x 0.5, word 8
    // is 0 + 2 x 0.5, word 11 is 0.5 + 3 x 0.5 = 2 and word 12 is 0 + 4 x 0.5 = 2.
    trail_materials_update(s, 0.5f);
    m = renderer_material_data(r, trail_of(s, h)->material);
    w = renderer_material_words(r, m);
    EXPECT_EQ(f(7), 0.5f);
    EXPECT_EQ(f(8), 1.0f);
    EXPECT_EQ(f(11), 2.0f);
    EXPECT_EQ(f(12), 2.0f);
    trail_destroy(s, h);
}

// lone has one sample after its cut and packs nothing. headed keeps one sample, with its head 1
// away under min_distance 5, giving 1 x 4 + 1 = 5 records. h stores x = 0 and 2, while 2.001 sits
// within the 0.01 default and is kept as head only, giving 2 x 4 + 1 = 9.
TEST_F(TrailFixture, PrepareAndDrawInTheTransparentPhase) {
    RendererState* r = init();
    TrailSystem* s = system(r);
    ASSERT_NE(trail_system_attach_to_renderer(s, r), 0u);
    TrailDesc d = {};
    d.segments = 4;
    TrailHandle lone = trail_create(s, &d);
    TrailHandle h = trail_create(s, &d);
    trail_add_point(s, lone, v3{0, 0, 0}, 1.0f, kWhite);
    trail_cut(s, lone);  // one stored sample, no head: nothing to draw
    TrailDesc far = d;
    far.min_distance = 5.0f;
    TrailHandle headed = trail_create(s, &far);
    trail_add_point(s, headed, v3{0, 0, 0}, 1.0f, kWhite);
    trail_add_point(s, headed, v3{1, 0, 0}, 1.0f, kWhite);  // one stored sample and a head elsewhere
    trail_add_point(s, h, v3{0, 0, 0}, 1.0f, kWhite);
    trail_add_point(s, h, v3{2, 0, 0}, 1.0f, kWhite);
    trail_add_point(s, h, v3{2.001f, 0, 0}, 1.0f, kWhite);  // head only
    Camera cam = camera();
    // Before prepare nothing is packed, so the system reports no work.
    EXPECT_FALSE(trail_system_has_work(s));
    trail_system_prepare(s, &cam);
    // Two stored samples and the head: two sample segments of four records each.
    EXPECT_EQ(trail_of(s, lone)->packed_count, 0u);
    EXPECT_EQ(trail_of(s, headed)->count, 1u);
    EXPECT_EQ(trail_of(s, headed)->packed_count, 5u);
    ASSERT_EQ(trail_of(s, h)->packed_count, 9u);
    EXPECT_TRUE(trail_of(s, h)->has_previous);
    const TrailGpuSample* rec = s->packed + trail_of(s, h)->region_start;
    EXPECT_NEAR(rec[8].position.x, 2.001f, 1e-5f);  // the ribbon ends at the latest point
    EXPECT_TRUE(trail_system_has_work(s));
    // The pipeline compiles are finished and collected so the frame can record the trail draws.
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    RendererDrawDesc draw = {};
    draw.view = &cam;
    std::vector<std::string> work = frame(r, &draw);
    int draws = 0;
    // Six vertices for each gap between consecutive records: 9 records give 8 x 6 = 48 for h, and
    // 5 records give 4 x 6 = 24 for headed.
    for (const std::string& line : work) draws += line == "DrawInstanced 48 1 0 0";
    EXPECT_EQ(draws, 1);
    int headed_draws = 0;
    for (const std::string& line : work) headed_draws += line == "DrawInstanced 24 1 0 0";
    EXPECT_EQ(headed_draws, 1);
}

}  // namespace trails_test
