// The ECS renderer bridge's animation: layers from an animation reference, poses sampled in the
// first list and skinned into the model instance's palette in the second list of the same frame,
// procedural poses, and bones resolved by name for attachments.
#include "animation/anim_test_blobs.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "test_ecs_renderer_support.h"

namespace ecsr_anim {

// A clip holding joint 0 at (x, 0, 0).
TestClip ecsr_clip(f32 x) {
    // The first track class is constant and holds (x, 0, 0), and the other two are default, so a
    // sample at any time gives joint 0 the translation x.
    ClipDesc s;
    s.joint_count = 1;
    s.num_samples = 2;
    s.length = 1.0f;
    s.track_class = {ANIM_TRACK_CLASS_CONSTANT, ANIM_TRACK_CLASS_DEFAULT, ANIM_TRACK_CLASS_DEFAULT};
    s.values = {{x, 0, 0}, {}, {}};
    return encode_clip(s);
}

// Each palette entry is 12 floats, counted from the instance's bone_base in the mapped stream
// buffer. The tests read floats 3 and 7 as the x and y translation and float 0 as a diagonal
// entry.
const f32* palette_entry(RendererState* r, EcsWorld* w, EcsEntity e, u32 entry) {
    u64 h;
    memcpy(&h, ecs_get(w, e, ecs_renderer_ids(w)->model_instance), sizeof h);
    const RendererModelInstance* m = renderer_model_instance_data(r, h);
    return (const f32*)gpu_stream_buffer_mapped_ptr(r->bone_palette) + 12 * ((u32)m->bone_base + entry);
}

}  // namespace ecsr_anim
using namespace ecsr_anim;

// Frame 1 builds the layer set and the skinned model, but joint 0 still stands at x = 0. Frame 2
// samples the clip: joint 0 goes to x = 2, its child's matrix inherits m[12] = 2, and palette
// entry 1 holds translation x 2 in that same frame.
TEST_F(EcsRendererTest, PosesReachThePaletteInTheFrameTheyAreEvaluated) {
    EcsrModelDesc d;
    d.joints = {"root", "arm"};
    const u64 asset = add_ecsr_model(d);
    TestClip clip = ecsr_clip(2.0f);
    const u64 anim = add_blob("ecsr/anim/walk.kxa", clip.blob->base, (u32)clip.blob->used, "AnimationBlobAsset");
    for (u32 lanes : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << lanes << " lanes");
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            RendererState* rs = nullptr;
            EcsEntity animated = 0, idle = 0;
            const EcsRendererIds* ids = nullptr;
            if (lane == 0) {
                rs = world_init(w);
                ids = ecs_renderer_ids(w);
                animated = ecsr_model_entity(w, asset);
                idle = ecsr_model_entity(w, asset);
                EcsAnimationRef ref = {};
                ref.animation = ref_to(anim, "AnimationBlobAsset");
                ecs_set(w, animated, ids->animation_ref, &ref);
            }
            // Both entities share the asset, and only animated has an animation reference, so idle
            // shows what a skinned model does without layers.
            frame(w);
            if (lane == 0) {
                // The layer set exists; the skinned model was resolved in the same frame.
                EXPECT_TRUE(ecs_has(w, animated, ids->animation_layer));
                EXPECT_TRUE(ecs_has(w, animated, ids->skinned_model));
                // The first frame resolves the skinned model but does not yet sample the clip, so
                // the pose is still the bind pose at x = 0.
                EXPECT_EQ(((const EcsSkinnedModel*)ecs_get(w, animated, ids->skinned_model))->joint_poses[0].translation.x, 0.0f);
            }
            frame(w);
            if (lane != 0) return;
            const EcsSkinnedModel* s = (const EcsSkinnedModel*)ecs_get(w, animated, ids->skinned_model);
            EXPECT_EQ(s->joint_poses[0].translation.x, 2.0f);
            EXPECT_EQ(s->joint_matrices[1].m[12], 2.0f) << "the child joint follows its parent";
            const f32* m = palette_entry(rs, w, animated, 1);
            EXPECT_EQ(m[3], 2.0f) << "the palette holds this frame's pose";
            EXPECT_EQ(m[0], 1.0f);
            // The skinned entity without layers keeps the identity palette of its first frame.
            const f32* still = palette_entry(rs, w, idle, 1);
            EXPECT_EQ(still[0], 1.0f);
            EXPECT_EQ(still[3], 0.0f);
            EXPECT_EQ(((const EcsSkinnedModel*)ecs_get(w, idle, ids->skinned_model))->joint_poses[0].translation.x, 0.0f);
        });
    }
}

// With the procedural-pose marker, the test writes joint_poses itself. Each frame converts
// whatever pose it finds, so on frame f the palette's float 7 (y translation) reads f.
TEST_F(EcsRendererTest, ProceduralPosesAreConvertedEveryFrame) {
    EcsrModelDesc d;
    d.joints = {"root"};
    const u64 asset = add_ecsr_model(d);
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererState* rs = world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = ecsr_model_entity(w, asset);
        const u32 marker = 0;
        ecs_set(w, e, ids->procedural_pose, &marker);
        // One frame resolves the skinned model, so joint_poses exists before the loop writes to
        // it.
        frame(w);
        for (u32 f = 1; f <= 3; ++f) {
            EcsSkinnedModel* s = (EcsSkinnedModel*)ecs_get(w, e, ids->skinned_model);
            s->joint_poses[0].translation = v3{0, (f32)f, 0};
            frame(w);
            EXPECT_EQ(palette_entry(rs, w, e, 0)[7], (f32)f);
        }
    });
}

// Names are matched case-sensitively. In both_asset, "Head" is joint 2, next to a "head" at 1.
// lower_asset has only "head", so its child is dropped with a log line. bare has no model
// reference, so its child keeps the spec and waits. An empty name removes the spec without making
// an attachment.
TEST_F(EcsRendererTest, BoneAttachmentsResolveByExactName) {
    EcsrModelDesc both, lower;
    both.joints = {"root", "head", "Head"};
    lower.joints = {"root", "head"};
    const u64 both_asset = add_ecsr_model(both);
    const u64 lower_asset = add_ecsr_model(lower);
    ecs_test_lanes(4, [&](EcsWorld* w, u32 lane) {
        EcsEntity found = 0, dropped = 0, waiting = 0, bare = 0, empty = 0;
        const EcsRendererIds* ids = nullptr;
        LogCapture* log = nullptr;
        if (lane == 0) {
            world_init(w);
            ids = ecs_renderer_ids(w);
            const EcsEntity a = ecsr_model_entity(w, both_asset);
            const EcsEntity b = ecsr_model_entity(w, lower_asset);
            bare = ecs_entity_new(w);
            auto child = [&](EcsEntity parent, const char* bone) {
                const EcsEntity c = ecs_entity_new(w);
                const EcsParent p = {parent};
                ecs_set(w, c, ids->parent, &p);
                EcsBoneAttachmentSpec attach = {};
                fixed_string256_set_cstr(&attach.bone_name, bone);
                ecs_set(w, c, ids->bone_attachment_spec, &attach);
                return c;
            };
            found = child(a, "Head");
            dropped = child(b, "Head");
            waiting = child(bare, "Head");
            empty = child(a, "");
            // Capture starts after setup, so the log checks cover only the frame that resolves the
            // attachments.
            log = new LogCapture();
        }
        frame(w);
        if (lane != 0) return;
        const EcsBoneAttachment* att = (const EcsBoneAttachment*)ecs_get(w, found, ids->bone_attachment);
        ASSERT_NE(att, nullptr);
        EXPECT_EQ(att->bone_index, 2u);
        EXPECT_FALSE(ecs_has(w, found, ids->bone_attachment_spec));
        EXPECT_TRUE(log->has("renderer", "[bone-attach] resolved entity bone 'Head' -> bone_index 2"));
        EXPECT_FALSE(ecs_has(w, dropped, ids->bone_attachment));
        EXPECT_FALSE(ecs_has(w, dropped, ids->bone_attachment_spec));
        EXPECT_TRUE(log->has("renderer", "EcsBoneAttachmentSpec: bone 'Head' not found in parent skeleton (2 joints); dropping"));
        EXPECT_TRUE(ecs_has(w, waiting, ids->bone_attachment_spec)) << "waits until its parent has a model reference";
        EXPECT_FALSE(ecs_has(w, empty, ids->bone_attachment_spec));
        EXPECT_FALSE(ecs_has(w, empty, ids->bone_attachment));
        delete log;
    });
}

// A pose whose bounds come out empty leaves the instance's bounds as they were.
TEST_F(EcsRendererTest, EmptyPoseBoundsLeaveTheInstanceBounds) {
    // The procedural pose leaves both joints at the origin, which gives a point-sized box until
    // the tip is moved.
    EcsrModelDesc d;
    d.joints = {"root", "tip"};
    const u64 asset = add_ecsr_model(d);
    ecs_test_lanes(1, [&](EcsWorld* w, u32) {
        RendererState* rs = world_init(w);
        const EcsRendererIds* ids = ecs_renderer_ids(w);
        const EcsEntity e = ecsr_model_entity(w, asset);
        const u32 marker = 0;
        ecs_set(w, e, ids->procedural_pose, &marker);
        frame(w);
        u64 h;
        memcpy(&h, ecs_get(w, e, ids->model_instance), sizeof h);
        // The bounds are recorded after the first frame, before any pose-derived box could replace
        // them.
        const aabb before = renderer_model_instance_data(rs, h)->local_bounds;
        frame(w);
        // Both joints at the origin with no radius: the pose's box is a point.
        const EcsSkinnedModel* s = (const EcsSkinnedModel*)ecs_get(w, e, ids->skinned_model);
        EXPECT_EQ(s->bounds.max.y, s->bounds.min.y);
        const aabb after = renderer_model_instance_data(rs, h)->local_bounds;
        EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
        ((EcsSkinnedModel*)s)->joint_poses[1].translation = v3{0, 2, 0};
        frame(w);
        s = (const EcsSkinnedModel*)ecs_get(w, e, ids->skinned_model);
        EXPECT_EQ(s->bounds.max.y, 2.0f);
        EXPECT_EQ(renderer_model_instance_data(rs, h)->local_bounds.max.y, 2.0f) << "a pose with a box hands it to the instance";
    });
}
