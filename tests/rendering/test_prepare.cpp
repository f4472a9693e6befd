// Frame preparation: the merge of the per-slot scratch records (buckets in slot order, the
// transparent limit and sort, the reserve check), and the culling job's results on one lane and on
// four lanes with task workers, compared byte for byte.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/renderer_model_instances.h"
#include "engine/rendering/renderer_prepare.h"
#include "lib/lane_test_harness.h"
#include "model_test_support.h"
#include "test_support.h"

namespace {

struct PrepareMerge : RendererFixture {
    RendererState* r = nullptr;
    RendererPrepareState* p = nullptr;
    TlsfAllocator* heap = nullptr;
    Allocator alloc = {};
    void start(u32 max_visible, u32 slots) {
        RendererInitDesc d = {};
        d.max_submesh_instances = max_visible;
        d.max_visible_instances = max_visible;
        r = init(d);
        p = renderer_prepare_create(r, slots);
        heap = tlsf_create(KX_MB(64), KX_KB(64));
        allocator_from_tlsf(&alloc, heap);
        for (u32 i = 0; i < slots; ++i) {
            renderer_bucket_table_clear(&p->slots[i].buckets);
            dyn_array_init(&p->slots[i].transparent, &alloc, 0, sizeof(RendererTransparentDraw), 0);
        }
    }
    void TearDown() override {
        renderer_prepare_destroy(p);
        RendererFixture::TearDown();
        if (heap) tlsf_destroy(heap);
    }
    // Adds `n` instance indices from `first_value` to slot s's bucket of the key.
    void gather(u32 s, u32 pipeline, u32 first_index, std::vector<u32>* storage) {
        u16 b = renderer_slot_bucket_insert(&p->slots[s], pipeline, first_index, 3, 0, 0, 0, 0);
        RendererSlotDrawBucket* x = (RendererSlotDrawBucket*)p->slots[s].buckets.records + b;
        x->indices = storage->data();
        x->count = (u32)storage->size();
    }
    void transparent(u32 s, u32 instance, u64 key) {
        RendererTransparentDraw d = {key, instance, 1, 0, 3, 0, 0};
        dyn_array_append(&p->slots[s].transparent, &d, sizeof(d));
    }
    const u32* indices() { return (const u32*)gpu_stream_buffer_mapped_ptr(r->instance_indices); }
    std::vector<u32> sorted_instances() {
        std::vector<u32> out(indices() + p->transparent_base, indices() + p->transparent_base + p->transparent_count);
        return out;
    }
};

TEST_F(PrepareMerge, NoInstancesCountsNothing) {
    start(64, 2);
    EXPECT_TRUE(renderer_prepare_merge(r, p));
    EXPECT_EQ(p->counts.visible_draws, 0u);
    EXPECT_EQ(p->counts.transparent_draws, 0u);
    EXPECT_EQ(p->counts.draw_buckets, 0u);
    EXPECT_EQ(p->counts.shadow_draws, 0u);
}

TEST_F(PrepareMerge, OneKeyFromTwoSlotsIsOneBucketSlotZeroFirst) {
    start(64, 2);
    std::vector<u32> a = {7, 3}, b = {1, 9, 4}, c = {5};
    gather(1, 2, 0, &b);
    gather(0, 2, 0, &a);
    gather(1, 1, 30, &c);
    ASSERT_TRUE(renderer_prepare_merge(r, p));
    ASSERT_EQ(p->counts.draw_buckets, 2u);
    EXPECT_EQ(p->counts.visible_draws, 6u);
    const RendererDrawBucket* g = (const RendererDrawBucket*)r->draw_tables->buckets.records;
    // Sorted by pipeline: the pipeline-1 bucket first.
    EXPECT_EQ(g[0].pipeline_index, 1u);
    EXPECT_EQ(g[0].first, 0u);
    EXPECT_EQ(g[1].first, 1u);
    EXPECT_EQ(g[1].count, 5u);
    std::vector<u32> got(indices(), indices() + 6);
    EXPECT_EQ(got, (std::vector<u32>{5, 7, 3, 1, 9, 4}));
}

TEST_F(PrepareMerge, TransparentOrder) {
    start(64, 2);
    transparent(0, 10, renderer_transparent_key(0, 0, -5.0f));
    transparent(0, 11, renderer_transparent_key(1, 0, -100.0f));  // override: last whatever its depth
    transparent(0, 12, renderer_transparent_key(0, -20000, -1.0f));
    transparent(1, 13, renderer_transparent_key(0, 0, -5.0f));      // equal key: after 10
    transparent(1, 14, renderer_transparent_key(0, -16384, -1.0f));  // like 12: after it
    transparent(1, 15, renderer_transparent_key(0, 0, -50.0f));      // farther: before 10
    ASSERT_TRUE(renderer_prepare_merge(r, p));
    EXPECT_EQ(p->transparent_base, 0u);
    EXPECT_EQ(sorted_instances(), (std::vector<u32>{12, 14, 15, 10, 13, 11}));
    EXPECT_EQ(p->counts.transparent_draws, 6u);
}

TEST_F(PrepareMerge, TransparentDrawsPastTheKeyIndexAreDropped) {
    start(70000, 2);
    for (u32 i = 0; i < 40000; ++i) transparent(0, i, renderer_transparent_key(0, 0, -1.0f));
    for (u32 i = 0; i < 30000; ++i) transparent(1, 100000 + i, renderer_transparent_key(0, 0, -1.0f));
    LogCapture log;
    ASSERT_TRUE(renderer_prepare_merge(r, p));
    EXPECT_TRUE(log.has("rendering", "renderer: 4464 transparent draws past the 65536 per frame the sort key indexes; dropped"));
    EXPECT_EQ(log.count, 1u);
    EXPECT_EQ(p->counts.transparent_draws, 65536u);
    std::vector<u32> got = sorted_instances();
    EXPECT_EQ(got[39999], 39999u);
    EXPECT_EQ(got[40000], 100000u);
    EXPECT_EQ(got.back(), 100000u + 25535u) << "the last slot's last draws are the dropped ones";
}

TEST_F(PrepareMerge, AShortReserveDropsEverySceneDraw) {
    start(16, 1);
    std::vector<u32> many(30);
    for (u32 i = 0; i < 30; ++i) many[i] = i;
    gather(0, 1, 0, &many);
    transparent(0, 3, renderer_transparent_key(0, 0, -1.0f));
    LogCapture log;
    EXPECT_FALSE(renderer_prepare_merge(r, p));
    EXPECT_TRUE(log.has("rendering",
                        "renderer: instance indices need 31 (visible 30 + transparent 1) but the reserve is short -- raise "
                        "max_visible_instances or max_passes_per_instance. dropping this frame's draws"));
    u32 lines = 0;
    for (u32 i = 0; i < log.count; ++i) lines += strncmp(log.messages[i], "renderer: instance indices need", 31) == 0;
    EXPECT_EQ(lines, 1u) << "one message for the frame";
    EXPECT_EQ(p->counts.visible_draws, 0u);
    EXPECT_EQ(p->counts.transparent_draws, 0u);
    EXPECT_EQ(p->counts.draw_buckets, 0u);
}

// ---------------------------------------------------------------------------------------------
// The culling job on 1 and on 4 lanes

struct PrepareLanes : ModelFixture {
    std::vector<RendererModelInstanceHandle> instances;
    Camera cam = {};
    void build() {
        TestModelDesc a, b;
        a.meshes = {{{{0}, {1}}}};
        b.meshes = {{{{1}}}, {{{0}}}};
        RendererModelHandle ma = upload_model_asset(r, assets, add_model(a), 0);
        RendererModelHandle mb = upload_model_asset(r, assets, add_model(b), 0);
        for (u32 i = 0; i < 300; ++i) {
            ModelInstanceDesc d = {};
            d.model = i % 3 ? ma : mb;
            d.transform = WorldTransform{{(f32)(i % 20) * 3.0f - 30.0f, 0, -(f32)(i / 20) * 4.0f + 10.0f}, {0, 0, 0, 1}, {1, 1, 1}};
            RendererModelInstanceHandle h = model_instantiate(r, &d);
            if (i % 7 == 0) renderer_model_instance_set_visible(r, h, 0);
            instances.push_back(h);
        }
        cam.rot = quat{0, 0, 0, 1};
        cam.fov = 60.0f;
        camera_update(&cam, 1920, 1080);
    }
    struct Snapshot {
        std::vector<u8> submeshes, previous, models;
    };
    Snapshot save() {
        Snapshot s;
        auto* sp = &r->instances->submesh_instances;
        s.submeshes.assign((u8*)sp->records, (u8*)(sp->records + sp->count));
        s.previous.assign((u8*)r->instances->previous_transforms,
                          (u8*)(r->instances->previous_transforms + r->instances->slot_capacity));
        auto* mp = &r->model_instances->instances;
        s.models.assign((u8*)mp->records, (u8*)(mp->records + mp->count));
        return s;
    }
    void restore(const Snapshot& s) {
        memcpy(r->instances->submesh_instances.records, s.submeshes.data(), s.submeshes.size());
        memcpy(r->instances->previous_transforms, s.previous.data(), s.previous.size());
        memcpy(r->model_instances->instances.records, s.models.data(), s.models.size());
    }
    struct Result {
        std::vector<u32> indices, transforms;
        std::vector<u32> buckets;  // pipeline, first index, first, count per bucket
        RendererPrepareCounts counts;
    };
    Result run(u32 lanes, u32 workers, u32 frames) {
        RendererPrepareState* p = renderer_prepare_create(r, lanes + workers);
        Result out;
        for (u32 f = 0; f < frames; ++f) {
            // A tenth of the instances move every frame.
            for (u32 i = f % 10; i < instances.size(); i += 10) {
                WorldTransform t = renderer_model_instance_data(r, instances[i])->transform;
                t.position.y += 0.25f;
                renderer_model_instance_set_transform(r, instances[i], &t);
            }
            lane_test_run(lanes, workers, [&](u32) { renderer_prepare_run(r, p, &cam, nullptr); });
        }
        const u32 n = p->counts.visible_draws + p->counts.transparent_draws;
        const u32* ib = (const u32*)gpu_stream_buffer_mapped_ptr(r->instance_indices);
        out.indices.assign(ib, ib + n);
        const u32* tb = (const u32*)gpu_stream_buffer_mapped_ptr(r->transforms);
        out.transforms.assign(tb, tb + r->instances->submesh_instances.count * 12);
        const RendererDrawBucket* g = (const RendererDrawBucket*)r->draw_tables->buckets.records;
        for (u32 i = 0; i < r->draw_tables->buckets.count; ++i) {
            out.buckets.insert(out.buckets.end(), {g[i].pipeline_index, g[i].first_index, g[i].first, g[i].count});
        }
        out.counts = p->counts;
        renderer_prepare_destroy(p);
        return out;
    }
};

TEST_F(PrepareLanes, OneLaneAndFourLanesGiveTheSameFrame) {
    build();
    Snapshot start = save();
    Result one = run(1, 0, 3);
    restore(start);
    Result four = run(4, 2, 3);
    EXPECT_GT(one.counts.visible_draws, 0u);
    EXPECT_LT(one.counts.visible_draws, r->instances->submesh_instances.count) << "some are culled or hidden";
    EXPECT_EQ(one.indices, four.indices);
    EXPECT_EQ(one.transforms, four.transforms);
    EXPECT_EQ(one.buckets, four.buckets);
    EXPECT_EQ(one.counts.visible_draws, four.counts.visible_draws);
    EXPECT_EQ(one.counts.draw_buckets, four.counts.draw_buckets);
    EXPECT_EQ(one.counts.transparent_draws, four.counts.transparent_draws);
    EXPECT_EQ(one.counts.submesh_instances, four.counts.submesh_instances);
}

}  // namespace
