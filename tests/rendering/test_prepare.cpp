// Frame preparation: the merge of the per-slot scratch records (buckets in slot order, the
// transparent limit and sort, the reserve check), and the culling job's results on one lane and on
// four lanes with task workers, compared byte for byte.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer_prepare.h"
#include "lib/lane_test_harness.h"
#include "model_test_support.h"
#include "test_support.h"

namespace {

// Fills the per-slot scratch records by hand instead of running the culling job, then calls
// renderer_prepare_merge directly, so each test controls exactly which buckets and transparent
// draws every slot holds.
struct PrepareMerge : RendererFixture {
    RendererState* r = nullptr;
    RendererPrepareState* p = nullptr;
    TlsfAllocator* heap = nullptr;
    Allocator alloc = {};
    // max_visible sets both the submesh and the visible instance limits, which bound the
    // instance-index reserve the merge checks; slots sets how many per-slot records the merge
    // reads. Call this before gather or transparent, since both index p->slots.
    void start(u32 max_visible, u32 slots) {
        RendererInitDesc d = {};
        d.max_submesh_instances = max_visible;
        d.max_visible_instances = max_visible;
        r = init(d);
        p = renderer_prepare_create(r, slots);
        // The slots' transparent arrays grow from this heap, which the fixture owns separately
        // from the renderer.
        heap = tlsf_create(KX_MB(64), KX_KB(64));
        allocator_from_tlsf(&alloc, heap);
        // Every slot starts with an empty bucket table and an empty transparent list, so the merge
        // sees only what the test adds.
        for (u32 i = 0; i < slots; ++i) {
            renderer_bucket_table_clear(&p->slots[i].buckets);
            dyn_array_init(&p->slots[i].transparent, &alloc, 0, sizeof(RendererTransparentDraw), 0);
        }
    }
    // The preparation state goes first, then the renderer, and the heap last, after the state
    // whose transparent arrays were allocated from it.
    void TearDown() override {
        renderer_prepare_destroy(p);
        RendererFixture::TearDown();
        if (heap) tlsf_destroy(heap);
    }
    // Adds `n` instance indices from `first_value` to slot s's bucket of the key.
    void gather(u32 s, u32 pipeline, u32 first_index, std::vector<u32>* storage) {
        // Inserts a bucket for this pipeline and first index into slot s and gets back its u16
        // record index; the remaining arguments are fixed for every test.
        u16 b = renderer_slot_bucket_insert(&p->slots[s], pipeline, first_index, 3, 0, 0, 0, 0);
        RendererSlotDrawBucket* x = (RendererSlotDrawBucket*)p->slots[s].buckets.records + b;
        // The bucket points at the caller's vector rather than copying it, so the vector must stay
        // alive and unchanged until the merge has run.
        x->indices = storage->data();
        x->count = (u32)storage->size();
    }
    void transparent(u32 s, u32 instance, u64 key) {
        // The sort key comes first and the instance index second; the merge orders transparent
        // draws by this key.
        RendererTransparentDraw d = {key, instance, 1, 0, 3, 0, 0};
        dyn_array_append(&p->slots[s].transparent, &d, sizeof(d));
    }
    // The merge writes both the opaque and the transparent instance indices into this mapped
    // stream buffer.
    const u32* indices() { return (const u32*)gpu_stream_buffer_mapped_ptr(r->instance_indices); }
    std::vector<u32> sorted_instances() {
        // The transparent section is the transparent_count entries starting at transparent_base,
        // read back in their sorted order.
        std::vector<u32> out(indices() + p->transparent_base, indices() + p->transparent_base + p->transparent_count);
        return out;
    }
};

// With no buckets and no transparent draws the merge still succeeds, and all four counts stay
// zero.
TEST_F(PrepareMerge, NoInstancesCountsNothing) {
    start(64, 2);
    EXPECT_TRUE(renderer_prepare_merge(r, p));
    EXPECT_EQ(p->counts.visible_draws, 0u);
    EXPECT_EQ(p->counts.transparent_draws, 0u);
    EXPECT_EQ(p->counts.draw_buckets, 0u);
    EXPECT_EQ(p->counts.shadow_draws, 0u);
}

// Trace: slot 1 adds pipeline 2 {1, 9, 4}, slot 0 adds pipeline 2 {7, 3}, and slot 1 adds pipeline
// 1 {5}. The two keys give 2 buckets and 6 visible draws. Pipeline 1's bucket takes index 0;
// pipeline 2's bucket starts at 1 with 5 entries, and slot 0's {7, 3} comes before slot 1's {1, 9,
// 4} even though slot 1 gathered first.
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
    // The whole opaque range as laid out: {5} from the first bucket, then slot 0's list, then slot
    // 1's.
    std::vector<u32> got(indices(), indices() + 6);
    EXPECT_EQ(got, (std::vector<u32>{5, 7, 3, 1, 9, 4}));
}

// Six transparent draws spread over two slots are merged into one sorted list; equal keys keep
// slot order.
TEST_F(PrepareMerge, TransparentOrder) {
    start(64, 2);
    transparent(0, 10, renderer_transparent_key(0, 0, -5.0f));
    transparent(0, 11, renderer_transparent_key(1, 0, -100.0f));  // override: last whatever its depth
    transparent(0, 12, renderer_transparent_key(0, -20000, -1.0f));
    transparent(1, 13, renderer_transparent_key(0, 0, -5.0f));      // equal key: after 10
    transparent(1, 14, renderer_transparent_key(0, -16384, -1.0f));  // like 12: after it
    transparent(1, 15, renderer_transparent_key(0, 0, -50.0f));      // farther: before 10
    ASSERT_TRUE(renderer_prepare_merge(r, p));
    // No opaque draws were gathered, so nothing comes before the transparent section.
    EXPECT_EQ(p->transparent_base, 0u);
    // 12 (-20000) and 14 (-16384) lead, then 15 at depth -50, then 10 and 13 with equal keys in
    // slot order, and 11 with its override comes last.
    EXPECT_EQ(sorted_instances(), (std::vector<u32>{12, 14, 15, 10, 13, 11}));
    EXPECT_EQ(p->counts.transparent_draws, 6u);
}

TEST_F(PrepareMerge, TransparentDrawsPastTheKeyIndexAreDropped) {
    // A reserve of 70000 covers all the draws, so only the sort key's index limit drops any.
    start(70000, 2);
    // Slot 0 adds instances 0..39999 and slot 1 adds 100000..129999, all with one equal key, so
    // the sorted order is slot order.
    for (u32 i = 0; i < 40000; ++i) transparent(0, i, renderer_transparent_key(0, 0, -1.0f));
    for (u32 i = 0; i < 30000; ++i) transparent(1, 100000 + i, renderer_transparent_key(0, 0, -1.0f));
    LogCapture log;
    ASSERT_TRUE(renderer_prepare_merge(r, p));
    // 40000 + 30000 = 70000 draws against a limit of 65536 leaves 70000 - 65536 = 4464 dropped,
    // reported in a single message.
    EXPECT_TRUE(log.has("rendering", "renderer: 4464 transparent draws past the 65536 per frame the sort key indexes; dropped"));
    EXPECT_EQ(log.count, 1u);
    EXPECT_EQ(p->counts.transparent_draws, 65536u);
    std::vector<u32> got = sorted_instances();
    EXPECT_EQ(got[39999], 39999u);
    EXPECT_EQ(got[40000], 100000u);
    // Slot 1 keeps 65536 - 40000 = 25536 draws, so the last one kept is 100000 + 25535.
    EXPECT_EQ(got.back(), 100000u + 25535u) << "the last slot's last draws are the dropped ones";
}

TEST_F(PrepareMerge, AShortReserveDropsEverySceneDraw) {
    // A one-slot state whose reserve is 16 indices.
    start(16, 1);
    std::vector<u32> many(30);
    for (u32 i = 0; i < 30; ++i) many[i] = i;
    gather(0, 1, 0, &many);
    transparent(0, 3, renderer_transparent_key(0, 0, -1.0f));
    LogCapture log;
    // 30 gathered + 1 transparent = 31 indices exceeds the reserve of 16, so the merge returns
    // false and the frame's draws are dropped.
    EXPECT_FALSE(renderer_prepare_merge(r, p));
    EXPECT_TRUE(log.has("rendering",
                        "renderer: instance indices need 31 (visible 30 + transparent 1) but the reserve is short -- raise "
                        "max_visible_instances or max_passes_per_instance. dropping this frame's draws"));
    u32 lines = 0;
    // 31 is the length of the prefix "renderer: instance indices need", so every form of the
    // message is counted.
    for (u32 i = 0; i < log.count; ++i) lines += strncmp(log.messages[i], "renderer: instance indices need", 31) == 0;
    EXPECT_EQ(lines, 1u) << "one message for the frame";
    // The transparent draw is dropped together with the opaque ones; every count is left at zero.
    EXPECT_EQ(p->counts.visible_draws, 0u);
    EXPECT_EQ(p->counts.transparent_draws, 0u);
    EXPECT_EQ(p->counts.draw_buckets, 0u);
}

// ---------------------------------------------------------------------------------------------
// The culling job on 1 and on 4 lanes

struct PrepareLanes : ModelFixture {
    // The handles are kept in creation order, so each run moves the same instances in the same
    // frames.
    std::vector<RendererModelInstanceHandle> instances;
    Camera cam = {};
    // Builds two models with different mesh layouts and 300 instances from them, then a camera to
    // cull against.
    void build() {
        TestModelDesc a, b;
        a.meshes = {{{{0}, {1}}}};
        b.meshes = {{{{1}}}, {{{0}}}};
        RendererModelHandle ma = upload_model_asset(r, assets, add_model(a), 0);
        RendererModelHandle mb = upload_model_asset(r, assets, add_model(b), 0);
        for (u32 i = 0; i < 300; ++i) {
            ModelInstanceDesc d = {};
            // Every third instance (i % 3 == 0) uses model b and the rest use model a.
            d.model = i % 3 ? ma : mb;
            // A grid 20 wide, 3 units apart along x from -30 to 27, with rows 4 units apart
            // starting at z = 10 and going toward -z (down to -46), so some rows lie outside the
            // view.
            d.transform = WorldTransform{{(f32)(i % 20) * 3.0f - 30.0f, 0, -(f32)(i / 20) * 4.0f + 10.0f}, {0, 0, 0, 1}, {1, 1, 1}};
            RendererModelInstanceHandle h = model_instantiate(r, &d);
            // Every seventh instance (0, 7, ..., 294; 43 of the 300) is hidden.
            if (i % 7 == 0) renderer_model_instance_set_visible(r, h, 0);
            instances.push_back(h);
        }
        cam.rot = quat{0, 0, 0, 1};
        cam.fov = 60.0f;
        // Identity rotation, a 60-degree field of view and a 1920 x 1080 aspect ratio.
        camera_update(&cam, 1920, 1080);
    }
    // Raw bytes of the state that culling frames change, so a second run can start from exactly
    // the same state as the first.
    struct Snapshot {
        std::vector<u8> submeshes, previous, models;
    };
    Snapshot save() {
        Snapshot s;
        auto* sp = &r->instances->submesh_instances;
        // Copies count records; slot_capacity entries are copied for the previous transforms.
        s.submeshes.assign((u8*)sp->records, (u8*)(sp->records + sp->count));
        s.previous.assign((u8*)r->instances->previous_transforms,
                          (u8*)(r->instances->previous_transforms + r->instances->slot_capacity));
        auto* mp = &r->model_instances->instances;
        s.models.assign((u8*)mp->records, (u8*)(mp->records + mp->count));
        return s;
    }
    void restore(const Snapshot& s) {
        // Copies bytes back into place without restoring counts, which works because runs only
        // move instances and never add or remove them.
        memcpy(r->instances->submesh_instances.records, s.submeshes.data(), s.submeshes.size());
        memcpy(r->instances->previous_transforms, s.previous.data(), s.previous.size());
        memcpy(r->model_instances->instances.records, s.models.data(), s.models.size());
    }
    struct Result {
        std::vector<u32> indices, transforms;
        std::vector<u32> buckets;  // pipeline, first index, first, count per bucket
        RendererPrepareCounts counts;
        u32 participants;  // slots whose lists the last frame's merge read
    };
    struct Shape {
        u32 lanes, workers;
    };
    // Runs `frames` frames, all with the same lane and worker shape.
    Result run(u32 lanes, u32 workers, u32 frames) { return run_frames(std::vector<Shape>(frames, Shape{lanes, workers})); }
    // One frame per shape on one preparation state (as many slots as the largest shape has).
    Result run_frames(const std::vector<Shape>& shapes) {
        u32 slots = 1;
        // The state gets one slot per participant of the widest shape (lanes + workers, and at
        // least 1), so narrower frames leave some slots unused.
        for (const Shape& s : shapes) slots = std::max(slots, s.lanes + s.workers);
        RendererPrepareState* p = renderer_prepare_create(r, slots);
        Result out;
        for (u32 f = 0; f < shapes.size(); ++f) {
            const u32 lanes = shapes[f].lanes, workers = shapes[f].workers;
            // A tenth of the instances move every frame.
            for (u32 i = f % 10; i < instances.size(); i += 10) {
                WorldTransform t = renderer_model_instance_data(r, instances[i])->transform;
                t.position.y += 0.25f;
                renderer_model_instance_set_transform(r, instances[i], &t);
            }
            // The lambda ignores its argument and passes no shadow views.
            lane_test_run(lanes, workers, [&](u32) { renderer_prepare_run(r, p, &cam, nullptr); });
        }
        // Only the last frame is read back: its opaque draws followed by its transparent draws.
        const u32 n = p->counts.visible_draws + p->counts.transparent_draws;
        const u32* ib = (const u32*)gpu_stream_buffer_mapped_ptr(r->instance_indices);
        out.indices.assign(ib, ib + n);
        const u32* tb = (const u32*)gpu_stream_buffer_mapped_ptr(r->transforms);
        // 12 words per submesh instance, the whole transform range, compared word for word.
        out.transforms.assign(tb, tb + r->instances->submesh_instances.count * 12);
        const RendererDrawBucket* g = (const RendererDrawBucket*)r->draw_tables->buckets.records;
        for (u32 i = 0; i < r->draw_tables->buckets.count; ++i) {
            // Each bucket is flattened into four values so whole frames compare with a single ==.
            out.buckets.insert(out.buckets.end(), {g[i].pipeline_index, g[i].first_index, g[i].first, g[i].count});
        }
        out.counts = p->counts;
        out.participants = p->participants;
        // Each run destroys its state, so the next run starts with fresh slots.
        renderer_prepare_destroy(p);
        return out;
    }
};

// Both runs start from the same snapshot and move the same instances over 3 frames; the only
// difference is 1 lane with no workers versus 4 lanes with 2 workers.
TEST_F(PrepareLanes, OneLaneAndFourLanesGiveTheSameFrame) {
    build();
    Snapshot start = save();
    Result one = run(1, 0, 3);
    restore(start);
    Result four = run(4, 2, 3);
    EXPECT_GT(one.counts.visible_draws, 0u);
    // Some draws must have been culled or hidden, so that the equality checks below are not
    // trivially met.
    EXPECT_LT(one.counts.visible_draws, r->instances->submesh_instances.count) << "some are culled or hidden";
    EXPECT_EQ(one.indices, four.indices);
    EXPECT_EQ(one.transforms, four.transforms);
    EXPECT_EQ(one.buckets, four.buckets);
    EXPECT_EQ(one.counts.visible_draws, four.counts.visible_draws);
    EXPECT_EQ(one.counts.draw_buckets, four.counts.draw_buckets);
    EXPECT_EQ(one.counts.transparent_draws, four.counts.transparent_draws);
    EXPECT_EQ(one.counts.submesh_instances, four.counts.submesh_instances);
}

// A main lane running alone culls a small frame by itself: without waking the task workers (one
// lane with three workers), or as the only slot of its frame (one lane, no workers, on a state
// made for four slots). The other slots still hold the lists of the wide frames before; the merge
// must leave them out, and the frame is the one a single lane without workers prepares.
TEST_F(PrepareLanes, ALoneMainLaneCullsASmallFrameWithoutTheWorkers) {
    build();
    // The lone-lane path is only taken when the scene is at most this size, so the test needs a
    // scene that small.
    ASSERT_LE(r->instances->submesh_instances.count + r->model_instances->instances.count, RENDERER_CULL_ALONE_MAX_INSTANCES);
    Snapshot start = save();
    Result one = run(1, 0, 4);
    EXPECT_GT(one.counts.visible_draws, 0u);
    // Both sequences run four frames, like the reference run: the first ends with two frames of
    // one lane and three workers, and the second ends with one frame of one lane and no workers,
    // always on a state of four slots holding stale lists from the wide frames.
    const std::vector<Shape> sequences[] = {{{2, 2}, {2, 2}, {1, 3}, {1, 3}}, {{2, 2}, {2, 2}, {2, 2}, {1, 0}}};
    for (const std::vector<Shape>& shapes : sequences) {
        restore(start);
        Result mixed = run_frames(shapes);
        // The last merge read only the main lane's slot.
        EXPECT_EQ(mixed.participants, 1u);
        EXPECT_EQ(one.indices, mixed.indices);
        EXPECT_EQ(one.transforms, mixed.transforms);
        EXPECT_EQ(one.buckets, mixed.buckets);
        EXPECT_EQ(one.counts.visible_draws, mixed.counts.visible_draws);
        EXPECT_EQ(one.counts.transparent_draws, mixed.counts.transparent_draws);
    }
    restore(start);
    Result all = run(2, 2, 1);
    // A single wide frame uses all 2 + 2 slots.
    EXPECT_EQ(all.participants, 4u) << "two lanes widen onto the workers";
}

}  // namespace

namespace {

// The submesh-instance pass on single instances: rows of hidden ones, the projection override,
// casters and the static shadow cache.
struct CullEdges : ModelFixture {
    // Handle of the test model's only submesh; each test places instances of it.
    RendererSubmeshHandle submesh = 0;
    RendererPrepareState* p = nullptr;
    Camera cam = {};
    RendererShadowViewSet views = {};
    void SetUp() override {
        ModelFixture::SetUp();
        // Shadows are on so that frames given shadow views gather casters.
        r->shadows_enabled = 1;
        TestModelDesc s;
        s.meshes = {{{{0}}}};
        RendererModelHandle m = upload_model_asset(r, assets, add_model(s), 0);
        // Reads the u64 handle of submesh 0 of mesh 0 from the uploaded model.
        submesh = *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, m)->meshes, 0)->submeshes, 0);
        // One slot, so every result lands in slots[0].
        p = renderer_prepare_create(r, 1);
        cam.rot = quat{0, 0, 0, 1};
        cam.fov = 60.0f;
        camera_update(&cam, 1920, 1080);
        // A single shadow view used by every shadow test.
        views.view_count = 1;
        for (auto& pl : views.frusta[0].planes) pl[3] = 1.0f;  // holds everything
        views.viewports[0][2] = views.viewports[0][3] = 64.0f;
        // The shadow view's view-projection is the identity matrix.
        views.view_proj[0].m[0] = views.view_proj[0].m[5] = views.view_proj[0].m[10] = views.view_proj[0].m[15] = 1.0f;
    }
    void TearDown() override {
        renderer_prepare_destroy(p);
        ModelFixture::TearDown();
    }
    // Places an instance at `at` with identity rotation and unit scale; by default it casts a
    // shadow and is not static.
    RendererSubmeshInstanceHandle make(v3 at, b32 casts = 1, b32 is_static = 0) {
        SubmeshInstanceDesc d = {};
        d.submesh = submesh;
        d.transform = WorldTransform{at, {0, 0, 0, 1}, {1, 1, 1}};
        d.casts_shadow = casts;
        d.static_shadow = is_static;
        return renderer_create_submesh_instance(r, &d);
    }
    RendererSubmeshInstance* rec(RendererSubmeshInstanceHandle h) { return renderer_submesh_instance_data(r, h); }
    // With no view set the frame gathers no shadow casters.
    void frame(const RendererShadowViewSet* v = nullptr) { renderer_prepare_run(r, p, &cam, v); }
    // Shadow bucket i of the only slot.
    RendererSlotShadowBucket* caster(u32 i) { return (RendererSlotShadowBucket*)p->slots[0].shadow_buckets.records + i; }
};

// A visible instance is drawn; once it is hidden and moved, it must still get its transform row
// written.
TEST_F(CullEdges, HiddenInstancesAndTheirRows) {
    RendererSubmeshInstanceHandle h = make(v3{0, 0, -5});
    frame();
    EXPECT_EQ(p->counts.visible_draws, 1u);
    while (rec(h)->flags & SUBMESH_INSTANCE_UPLOAD_COUNTDOWN) frame();
    renderer_set_submesh_instance_visible(r, h, 0);
    WorldTransform t = {{1, 2, -5}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_set_submesh_instance_transform(r, h, &t);
    frame();
    EXPECT_EQ(p->counts.visible_draws, 0u);
    EXPECT_LT(p->slots[0].row_first, p->slots[0].row_end) << "a hidden instance with a dirty transform gets its row";
    const u32* rows = (const u32*)gpu_stream_buffer_mapped_ptr(r->transforms);
    f32 y;
    // Word 1 of the instance's row holds the new transform's y, 2; memcpy reads it as an f32.
    memcpy(&y, rows + (u32)r->instances->transform_allocations[(u32)h] + 1, 4);
    EXPECT_EQ(y, 2.0f);

    // Sets both flags by hand on the hidden instance so that the sharing path is taken.
    rec(h)->flags |= SUBMESH_INSTANCE_SHARES_TRANSFORM | SUBMESH_INSTANCE_TRANSFORM_DIRTY;
    frame();
    // row_end 0 means no row was written this frame.
    EXPECT_EQ(p->slots[0].row_end, 0u) << "a hidden instance sharing its model's transform is skipped";
    rec(h)->flags &= (u8)~SUBMESH_INSTANCE_SHARES_TRANSFORM;
}

// An instance at z = 50 is culled; the override makes it count as visible without moving it.
TEST_F(CullEdges, AProjectionOverrideIsVisibleOutsideTheFrustum) {
    RendererSubmeshInstanceHandle h = make(v3{0, 0, 50});  // behind the camera
    frame();
    EXPECT_EQ(p->counts.visible_draws, 0u);
    renderer_set_submesh_instance_projection_override(r, h, 1);
    frame();
    EXPECT_EQ(p->counts.visible_draws, 1u);
}

TEST_F(CullEdges, CastersAndTheStaticCache) {
    RendererSubmeshInstanceHandle dyn = make(v3{0, 0, -5});
    frame(&views);
    // A dynamic caster inside the view-0 frustum yields one shadow bucket holding one draw.
    ASSERT_EQ(p->slots[0].shadow_buckets.count, 1u);
    EXPECT_EQ(caster(0)->count, 1u);
    EXPECT_EQ(caster(0)->static_pass, 0u);
    // View 0 and slot index h give the entry h * 16 + 0.
    EXPECT_EQ(caster(0)->indices[0], (u32)dyn * 16u) << "slot index x 16 + view";

    // A static caster entering view 0 while it is cached and rebuilt.
    renderer_destroy_submesh_instance(r, dyn);
    RendererSubmeshInstanceHandle st = make(v3{0, 0, -5}, 1, 1);
    views.cached_views = 1;
    views.rebuild_views = 1;
    frame(&views);
    // The static caster entering cached view 0 sets bit 0 of the invalidated views.
    EXPECT_EQ(p->slots[0].invalidated_views, 1u) << "entering a cached view invalidates it";
    ASSERT_EQ(p->slots[0].shadow_buckets.count, 1u);
    // A static caster in a view being rebuilt is gathered into the static pass and marked as
    // cached.
    EXPECT_EQ(caster(0)->static_pass, 1u);
    EXPECT_EQ(rec(st)->static_cache, 1u);
    // Cached but not rebuilt: it comes from the static layer, nothing is gathered or invalidated.
    views.rebuild_views = 0;
    // With view 0 cached but not rebuilt, the same static caster is neither gathered nor
    // invalidates anything.
    frame(&views);
    EXPECT_EQ(p->slots[0].invalidated_views, 0u);
    u32 gathered = 0;
    for (u32 i = 0; i < p->slots[0].shadow_buckets.count; ++i) gathered += caster(i)->count;
    EXPECT_EQ(gathered, 0u);
}

// A transparent static caster in a view that is cached and rebuilt is gathered only as a
// transparent draw.
TEST_F(CullEdges, ATransparentInstanceCastsNoShadow) {
    RendererSubmeshInstanceHandle h = make(v3{0, 0, -5}, 1, 1);
    rec(h)->flags |= SUBMESH_INSTANCE_TRANSPARENT;
    views.cached_views = views.rebuild_views = 1;
    frame(&views);
    u32 gathered = 0;
    for (u32 i = 0; i < p->slots[0].shadow_buckets.count; ++i) gathered += caster(i)->count;
    EXPECT_EQ(gathered, 0u);
    EXPECT_EQ(rec(h)->static_cache, 0u) << "never enters the static cache";
    EXPECT_EQ(p->slots[0].transparent.count, 1u);
}

}  // namespace
