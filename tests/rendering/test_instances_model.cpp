// Model instances: palettes owned and borrowed, bone writes by frame parity, joint attachment,
// whole-instance setters, destruction, and models outliving an unloaded asset while drawn.
#include <gtest/gtest.h>

#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/geometry.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer.h"
#include "lib/offset_allocator.h"
#include "model_test_support.h"
#include "test_support.h"

namespace {

// One palette entry: three rows of four floats with ones on the diagonal.
const f32 kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

struct ModelInstances : ModelFixture {
    // Uploads a test model, optionally returning its asset id so a test can unload it later.
    RendererModelHandle model(const TestModelDesc& s, u64* asset_out = nullptr) {
        u64 asset = add_model(s);
        if (asset_out) *asset_out = asset;
        return upload_model_asset(r, assets, asset, 0);
    }
    // extra_bones asks for palette entries beyond the skeleton; bone_source names an instance
    // whose palette is borrowed.
    RendererModelInstanceHandle instance(RendererModelHandle m, u32 extra = 0, RendererModelInstanceHandle source = 0) {
        ModelInstanceDesc d = {};
        d.model = m;
        d.extra_bones = extra;
        d.bone_source = source;
        return model_instantiate(r, &d);
    }
    RendererModelInstance* data(RendererModelInstanceHandle h) { return renderer_model_instance_data(r, h); }
    // Walks lods[level] → meshes[mesh] → submesh_instances[k], which holds u64 handles.
    u64 submesh_instance(RendererModelInstanceHandle h, u32 level, u32 mesh, u32 k) {
        RendererModelLod* l = DYN_ARRAY_AT(RendererModelLod, &data(h)->lods, level);
        return *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMeshInstance, &l->meshes, mesh)->submesh_instances, k);
    }
    // Pointer to palette entry `entry`, 12 floats each, across both halves of the mapped buffer.
    const f32* palette(u32 entry) { return (const f32*)gpu_stream_buffer_mapped_ptr(r->bone_palette) + 12 * entry; }
    u32 live_submesh_instances() { return r->instances->submesh_instances.count; }
};

TEST_F(ModelInstances, WithoutSkeletonThereIsNoPalette) {
    TestModelDesc s;
    s.meshes = {{{{0}, {1}}}, {{{0}}}};
    RendererModelInstanceHandle h = instance(model(s));
    ASSERT_NE(data(h), nullptr);
    EXPECT_EQ(data(h)->bone_base, -1);
    EXPECT_EQ(data(h)->lods.count, 1u);
    EXPECT_EQ(data(h)->coverage, 1.0f);
    // Two submeshes in the first mesh plus one in the second give three submesh instances.
    EXPECT_EQ(live_submesh_instances(), 3u);
    EXPECT_EQ(renderer_submesh_instance_slot(r, submesh_instance(h, 0, 0, 1))->bone_base, -1);
    const RendererSubmeshInstance* si = renderer_submesh_instance_data(r, submesh_instance(h, 0, 0, 0));
    EXPECT_TRUE(si->flags & SUBMESH_INSTANCE_SHARES_TRANSFORM);
    // A sharing submesh instance's draw record points at the model instance's transform record.
    EXPECT_EQ(renderer_submesh_instance_draw_data(r, submesh_instance(h, 0, 0, 0))->transform_offset, data(h)->transform_offset);
    f32 m[12] = {};
    set_bones(r, h, m, 1);
    EXPECT_EQ(data(h)->bones_frame, 0u) << "set_bones without a palette does nothing";
    EXPECT_FALSE(renderer_model_instance_bones_current(r, h));
    renderer_destroy_model_instance(r, h);
    EXPECT_EQ(data(h), nullptr);
    EXPECT_EQ(live_submesh_instances(), 0u);
    // Destroying a stale handle does nothing.
    renderer_destroy_model_instance(r, h);  // stale: nothing
}

TEST_F(ModelInstances, SkeletonPalettesAreIdentityAndBorrowable) {
    RendererInitDesc id = {};
    id.gbuffer_enabled = 1;
    r = init(id);
    TestModelDesc s;
    s.joints = 10;
    s.skin_binds = 4;
    s.meshes = {{{{2}, {2}}}, {{{0}}}};
    RendererModelHandle m = model(s);
    const u32 bones = r->limits.max_bones;
    // Fills 32 entries in each half with 5.0 so the identity checks below show the palette was
    // really written.
    std::vector<f32> junk(12 * 32, 5.0f);
    gpu_stream_buffer_write(r->bone_palette, 0, junk.data(), 32);
    gpu_stream_buffer_write(r->bone_palette, bones, junk.data(), 32);
    RendererModelInstanceHandle owner = instance(m, 2);
    const i32 base = data(owner)->bone_base;
    ASSERT_GE(base, 0);
    // The loop below checks 16 entries from the base in each half, two more than bone_count.
    EXPECT_EQ(data(owner)->bone_count, 14u);
    for (u32 half : {0u, bones})
        for (u32 b = 0; b < 16; ++b) EXPECT_EQ(memcmp(palette(half + (u32)base + b), kIdentity, sizeof kIdentity), 0) << b;
    // Skinned submesh instances borrow the instance's palette; the static mesh has none.
    EXPECT_EQ(renderer_submesh_instance_slot(r, submesh_instance(owner, 0, 0, 0))->bone_base, base);
    EXPECT_EQ(renderer_submesh_instance_slot(r, submesh_instance(owner, 0, 0, 0))->bone_count, 0u);
    EXPECT_EQ(renderer_submesh_instance_slot(r, submesh_instance(owner, 0, 1, 0))->bone_base, -1);

    u64 free_before = oa_storage_report(r->bone_palette_allocator);
    // A borrower has the owner's base, is marked borrowed, and takes no palette storage.
    RendererModelInstanceHandle borrower = instance(m, 0, owner);
    EXPECT_EQ(data(borrower)->bone_base, base);
    EXPECT_TRUE(data(borrower)->palette_borrowed);
    EXPECT_EQ(oa_storage_report(r->bone_palette_allocator), free_before) << "a borrowed palette allocates none";
    f32 mats[12] = {};
    // Bones must be written on the palette's owner, and a borrower cannot add extra bones.
    EXPECT_DEATH(set_bones(r, borrower, mats, 1), rx("assert triggered: set_bones: palette is borrowed; write it on its owner"));
    EXPECT_DEATH(instance(m, 1, owner), rx("assert triggered: instantiate: a borrowed palette cannot carry extra bones"));

    // Static shadow through the setter never holds for an instance with bones.
    r->shadows_enabled = 1;
    renderer_model_instance_set_static_shadow(r, owner, 1);
    // With shadows enabled, the static shadow setter still leaves static_shadow off for an
    // instance with bones.
    EXPECT_FALSE(data(owner)->static_shadow);
    // The borrower is destroyed before the owner of the palette it uses.
    renderer_destroy_model_instance(r, borrower);
    renderer_destroy_model_instance(r, owner);
}

TEST_F(ModelInstances, SetBonesWritesTheHalfOfTheFrameAndIsClamped) {
    RendererInitDesc id = {};
    id.gbuffer_enabled = 1;
    r = init(id);
    TestModelDesc s;
    s.joints = 3;
    s.meshes = {{{{2}}}};
    RendererModelHandle m = model(s);
    RendererModelInstanceHandle a = instance(m);
    RendererModelInstanceHandle b = instance(m);  // right after a's palette
    // Each half is max_bones entries long. An even frame writes at base and an odd frame at
    // max_bones + base; element 0 of an unwritten entry stays 1.0 from the identity.
    const u32 bones = r->limits.max_bones, base = (u32)data(a)->bone_base;
    std::vector<f32> mats(12 * 5, 2.0f);
    r->frame_counter = 10;
    set_bones(r, a, mats.data(), 3);
    EXPECT_EQ(palette(base)[0], 2.0f) << "even frame: the first half";
    EXPECT_EQ(palette(bones + base)[0], 1.0f);
    // Bones count as current only for the frame they were written in: frame 10 yes, frame 11 no
    // until they are set again.
    EXPECT_TRUE(renderer_model_instance_bones_current(r, a));
    EXPECT_TRUE(data(a)->bounds_dirty);
    r->frame_counter = 11;
    EXPECT_FALSE(renderer_model_instance_bones_current(r, a));
    mats.assign(mats.size(), 3.0f);
    set_bones(r, a, mats.data(), 3);
    EXPECT_EQ(palette(bones + base)[0], 3.0f) << "odd frame: the other half";
    EXPECT_EQ(palette(base)[0], 2.0f);
    EXPECT_TRUE(renderer_model_instance_bones_current(r, a));

    LogCapture log;
    // A palette of 3 gets 5 matrices twice. Only one log line appears, and only the first 3 are
    // written, so b's entry in the half just written stays identity.
    set_bones(r, a, mats.data(), 5);
    set_bones(r, a, mats.data(), 5);
    EXPECT_EQ(log.count, 1u);
    EXPECT_TRUE(log.has("rendering", "set_bones: 5 matrices for a palette of 3; the rest are dropped"));
    EXPECT_EQ(memcmp(palette(bones + (u32)data(b)->bone_base), kIdentity, sizeof kIdentity), 0)
        << "the neighbour's palette is untouched";
}

// The weights array covers the model's targets in mesh order: each mesh's blendshape instance gets
// its slice in the half the next frame reads, at the offset its submesh instances' draw records
// carry. Levels with as many targets take the same weights; others keep theirs. A count other
// than the model's is refused with a log line.
TEST_F(ModelInstances, BlendshapeWeightsReachEveryMeshOfTheLevels) {
    TestModelDesc s;
    s.meshes = {{{{0}, {1}}}, {{{0}}}, {{{1}}}};
    s.meshes[0].blendshape_targets = 2;
    s.meshes[2].blendshape_targets = 3;
    TestModelDesc same;  // one mesh with all five targets
    same.meshes = {{{{0}}}};
    same.meshes[0].blendshape_targets = 5;
    TestModelDesc other;
    other.meshes = {{{{1}}}};
    other.meshes[0].blendshape_targets = 1;
    // Mesh targets are 2, 0 and 3, five in all; the second level has five in one mesh and the
    // third has one.
    RendererModelInstanceHandle h = instance(model(s));
    add_lod(r, assets, h, add_model(same), 0.5f);
    add_lod(r, assets, h, add_model(other), 0.25f);
    ASSERT_EQ(data(h)->lods.count, 3u);

    const BlendshapeSystem* bs = r->blendshapes;
    // Between frames, the previous half's base is where the next frame reads.
    const u32 next = blendshape_previous_half_base(bs);  // between frames: the next frame's current half
    auto weights = [&](u32 level, u32 mesh) {
        const RendererModelLod* l = DYN_ARRAY_AT(RendererModelLod, &data(h)->lods, level);
        const RendererMeshInstance* mi = DYN_ARRAY_AT(RendererMeshInstance, &l->meshes, mesh);
        const f32* at = (const f32*)bs->weights.copy_ptrs[0] + next + mi->blendshape_weights;
        return std::vector<f32>(at, at + mi->blendshape_target_count);
    };
    const f32 w[5] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    {
        LogCapture log;
        // A count other than 5 returns false and writes nothing, so mesh 0 still reads zeros. A
        // handle with its high half bumped is stale and also returns false.
        EXPECT_FALSE(renderer_model_instance_set_blendshape_weights(r, h, w, 4));
        EXPECT_TRUE(log.has("rendering", "renderer_model_instance_set_blendshape_weights: 4 weights for a model of 5 blendshape targets; nothing set"));
        EXPECT_EQ(weights(0, 0), std::vector<f32>(2, 0.0f));
        EXPECT_FALSE(renderer_model_instance_set_blendshape_weights(r, h + (1ull << 32), w, 5));  // stale: nothing
    }
    ASSERT_TRUE(renderer_model_instance_set_blendshape_weights(r, h, w, 5));
    // Slices in mesh order: mesh 0 takes w[0..2), mesh 1 none, mesh 2 w[2..5). The level with five
    // targets takes all five, while the level with one keeps its zero.
    EXPECT_EQ(weights(0, 0), std::vector<f32>(w, w + 2));
    EXPECT_EQ(weights(0, 1), std::vector<f32>());
    EXPECT_EQ(weights(0, 2), std::vector<f32>(w + 2, w + 5));
    EXPECT_EQ(weights(1, 0), std::vector<f32>(w, w + 5));
    EXPECT_EQ(weights(2, 0), std::vector<f32>(1, 0.0f));
    // The draw records of the submeshes point at those weights.
    const RendererMeshInstance* mi = DYN_ARRAY_AT(RendererMeshInstance, &DYN_ARRAY_AT(RendererModelLod, &data(h)->lods, 0)->meshes, 2);
    EXPECT_EQ(renderer_submesh_instance_draw_data(r, submesh_instance(h, 0, 2, 0))->blendshape_weights, mi->blendshape_weights);

    TestModelDesc plain;
    plain.meshes = {{{{0}}}};
    RendererModelInstanceHandle p = instance(model(plain));
    // A model with no targets accepts a null array of count 0 and reports success.
    EXPECT_TRUE(renderer_model_instance_set_blendshape_weights(r, p, nullptr, 0));  // no targets, nothing to set
}

TEST_F(ModelInstances, JointAttachedMeshesFollowTheirJoint) {
    TestModelDesc s;
    s.joints = 2;
    s.meshes = {{{{0}}}, {{{1}}, 2}};
    // Element 13 of the matrix is the y translation, so the mesh sits one unit up from the joint.
    s.meshes[1].attach_local.m[13] = 1.0f;  // one unit up from the joint
    RendererModelInstanceHandle h = instance(model(s));
    u64 attached = submesh_instance(h, 0, 1, 0), follower = submesh_instance(h, 0, 0, 0);
    EXPECT_FALSE(renderer_submesh_instance_data(r, attached)->flags & SUBMESH_INSTANCE_SHARES_TRANSFORM)
        << "an attached mesh has a transform record of its own";
    mat4 joints[2] = {mat4_identity(), mat4_identity()};
    // Joint 1 is mirrored on x and moved to x = 4, so the attached mesh decomposes to three
    // negative scales at (4, 1). The follower stays at the origin.
    joints[1].m[0] = -1.0f;  // a mirror
    joints[1].m[12] = 4.0f;
    renderer_model_instance_attach_to_bones(r, h, joints, 2);
    const WorldTransform& t = renderer_submesh_instance_data(r, attached)->transform;
    EXPECT_LT(t.scale.x, 0.0f);
    EXPECT_LT(t.scale.y, 0.0f);
    EXPECT_LT(t.scale.z, 0.0f);
    EXPECT_EQ(t.position.x, 4.0f);
    EXPECT_EQ(t.position.y, 1.0f);
    EXPECT_EQ(renderer_submesh_instance_data(r, follower)->transform.position.x, 0.0f);

    WorldTransform before = t;
    joints[1].m[12] = 9.0f;
    // With a count of 1, joint 1 is not given, and the attached transform stays byte-for-byte the
    // same.
    renderer_model_instance_attach_to_bones(r, h, joints, 1);
    EXPECT_EQ(memcmp(&renderer_submesh_instance_data(r, attached)->transform, &before, sizeof before), 0)
        << "a joint beyond the given count leaves the mesh where it was";
}

TEST_F(ModelInstances, SubmeshTransformsLeaveAndRejoinTheSharedRecord) {
    TestModelDesc s;
    s.meshes = {{{{0}, {1}}}};
    RendererModelInstanceHandle h = instance(model(s));
    u64 si = submesh_instance(h, 0, 0, 1);
    u64 shared = r->instances->transform_allocations[(u32)si];
    // A null transform on a submesh that already shares leaves its allocation alone.
    renderer_model_instance_set_submesh_transform(r, h, 1, nullptr);
    EXPECT_EQ(r->instances->transform_allocations[(u32)si], shared) << "null on a sharing instance changes nothing";
    WorldTransform t = {{0, 3, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    // An explicit transform gives the submesh instance its own record. The sharing flag clears and
    // its draw record points at the new offset.
    renderer_model_instance_set_submesh_transform(r, h, 1, &t);
    EXPECT_NE(r->instances->transform_allocations[(u32)si], shared);
    EXPECT_FALSE(renderer_submesh_instance_data(r, si)->flags & SUBMESH_INSTANCE_SHARES_TRANSFORM);
    EXPECT_EQ(renderer_submesh_instance_data(r, si)->transform.position.y, 3.0f);
    EXPECT_EQ(renderer_submesh_instance_draw_data(r, si)->transform_offset, (u32)r->instances->transform_allocations[(u32)si]);
    // Null again returns it to the shared record: y goes back to 0 and the offset to the model
    // instance's.
    renderer_model_instance_set_submesh_transform(r, h, 1, nullptr);
    EXPECT_EQ(r->instances->transform_allocations[(u32)si], shared);
    EXPECT_EQ(renderer_submesh_instance_data(r, si)->transform.position.y, 0.0f);
    EXPECT_EQ(renderer_submesh_instance_draw_data(r, si)->transform_offset, data(h)->transform_offset);
}

// Instances come and go all the time: their lists go back to the renderer, which does not grow.
TEST_F(ModelInstances, CreatingAndDestroyingInstancesDoesNotGrowTheRenderer) {
    TestModelDesc s;
    s.meshes = {{{{0}, {1}}}, {{{0}}}};
    RendererModelHandle m = model(s);
    // One create and destroy first, so anything made on first use is in place before the arena is
    // measured.
    renderer_destroy_model_instance(r, instance(m));
    const u64 used = arena_used(r->arena);
    // 2000 create/destroy pairs must leave the arena exactly where it was.
    for (int i = 0; i < 2000; ++i) renderer_destroy_model_instance(r, instance(m));
    EXPECT_EQ(arena_used(r->arena), used);
}

TEST_F(ModelInstances, AnUnloadedModelLivesUntilItsLastInstance) {
    TestModelDesc s;
    s.meshes = {{{{0}}}};
    u64 asset = 0;
    RendererModelHandle m = model(s, &asset);
    RendererModelInstanceHandle h = instance(m);
    // After unload the asset maps to no model, but the model stays alive while its instance
    // exists.
    renderer_on_model_asset_unload(assets, asset, r);
    EXPECT_NE(renderer_model_data(r, m), nullptr) << "the instance still draws it";
    EXPECT_EQ(renderer_model_for_asset(r, asset), 0u);
    const u32 submeshes = submesh_count();
    // Re-uploading makes a second model, adding one submesh. Destroying the last instance of the
    // old model frees it, and the asset then maps to the new one.
    RendererModelHandle again = upload_model_asset(r, assets, asset, 0);
    EXPECT_NE(again, m) << "a new upload makes a new model";
    EXPECT_EQ(submesh_count(), submeshes + 1);
    renderer_destroy_model_instance(r, h);
    EXPECT_EQ(renderer_model_data(r, m), nullptr);
    EXPECT_EQ(renderer_model_for_asset(r, asset), again);
}

// Decodes still queued when the asset goes would read a freed blob: they are cancelled at once and
// their ranges, kept for the instances, draw nothing.
TEST_F(ModelInstances, UnloadCancelsTheModelsQueuedDecodes) {
    TestModelDesc s;
    s.meshes = {{{{0}, {1}}}};
    u64 asset = add_model(s);
    u64 other_asset = add_model(s);
    // A last argument of 1 queues the decodes: two models of two submeshes each make 4 queue
    // entries.
    RendererModelHandle m = upload_model_asset(r, assets, asset, 1);
    upload_model_asset(r, assets, other_asset, 1);
    GeometryPool* p = r->geometry;
    EXPECT_EQ(p->queue_count, 4u);
    RendererModelInstanceHandle h = instance(m);
    const RendererSubmesh* sm = renderer_submesh_data(r, *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, m)->meshes, 0)->submeshes, 0));
    const u32 first = sm->geometry.indices.offset, count = sm->geometry.index_count;
    u16* indices = (u16*)gpu_staged_buffer_mapped_ptr(&p->indices);
    // Marks the first submesh's index range, so the zeroes seen after unload show the range was
    // cleared.
    for (u32 i = 0; i < count; ++i) indices[first + i] = 0xBEEF;
    renderer_on_model_asset_unload(assets, asset, r);
    EXPECT_EQ(p->queue_count, 2u) << "the other model's decodes stay queued";
    // No remaining queue entry targets the cancelled range.
    for (u32 i = 0; i < p->queue_count; ++i) EXPECT_NE(p->queue[i].entry.indices.offset, first);
    EXPECT_EQ(indices[first], 0u);
    EXPECT_EQ(indices[first + count - 1], 0u);
    // The model itself stays until its instance is destroyed.
    EXPECT_NE(renderer_model_data(r, m), nullptr);
    renderer_destroy_model_instance(r, h);
    EXPECT_EQ(renderer_model_data(r, m), nullptr);
}

}  // namespace
