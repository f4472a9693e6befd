// Submesh instances: creation defaults and the draw record, palettes, shadow invalidation counts,
// templates shared and switched, material references held by instances, destruction and reuse.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer_buckets.h"
#include "model_test_support.h"
#include "test_support.h"

namespace {

// Counts calls to the shadow invalidation callback and keeps the last bounds it got; `inside` is
// the number of calls in progress, so a call that finds it already non-zero has overlapped another
// and bumps `overlaps`.
struct Invalidations {
    std::atomic<u32> calls{0};
    std::atomic<u32> inside{0};
    std::atomic<u32> overlaps{0};
    aabb last = {};
    static void fn(void* user, aabb b) {
        Invalidations* s = (Invalidations*)user;
        // fetch_add returns the count from before this call: a lone call reads 0, while a second
        // call entering during the first reads 1 and records an overlap.
        if (s->inside.fetch_add(1) != 0) s->overlaps++;
        s->last = b;
        s->calls++;
        s->inside.fetch_sub(1);
    }
};

// Each test starts from one uploaded model whose single mesh lists two submeshes; the handle of
// the first is kept and `inv` is registered as the shadow callback's user pointer, which stays
// valid because it is a fixture member.
struct Instances : ModelFixture {
    Invalidations inv;
    RendererSubmeshHandle submesh = 0;
    void SetUp() override {
        ModelFixture::SetUp();
        TestModelDesc s;
        s.meshes = {{{{0}, {1}}}};
        RendererModelHandle m = upload_model_asset(r, assets, add_model(s), 0);
        // Walks model data → meshes[0] → submeshes[0]; the submesh list holds u64 handles.
        submesh = *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, m)->meshes, 0)->submeshes, 0);
        renderer_set_shadow_invalidation(r, Invalidations::fn, &inv);
    }
    // A zero-filled description with only the submesh set, so every field the test does not touch
    // takes its default.
    SubmeshInstanceDesc desc() {
        SubmeshInstanceDesc d = {};
        d.submesh = submesh;
        return d;
    }
    RendererSubmeshInstance* data(RendererSubmeshInstanceHandle h) { return renderer_submesh_instance_data(r, h); }
};

TEST_F(Instances, ZeroFilledDescriptionGivesTheDefaults) {
    SubmeshInstanceDesc d = desc();
    // Shadows are not enabled and no shadow flag is asked for, so the callback must not fire
    // (checked at the end).
    RendererSubmeshInstanceHandle h = renderer_create_submesh_instance(r, &d);
    RendererSubmeshInstance* i = data(h);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(i->transform.position.x, 0.0f);
    EXPECT_EQ(i->transform.rotation.w, 1.0f);
    EXPECT_EQ(i->transform.scale.y, 1.0f);
    EXPECT_TRUE(i->flags & SUBMESH_INSTANCE_VISIBLE);
    EXPECT_TRUE(i->flags & SUBMESH_INSTANCE_TRANSFORM_DIRTY);
    EXPECT_FALSE(i->flags & SUBMESH_INSTANCE_SHARES_TRANSFORM);
    // Default masks: layer 1, all eight pass bits, and four cascade bits.
    EXPECT_EQ(i->layer_mask, 1u);
    EXPECT_EQ(i->pass_mask, 255u);
    EXPECT_EQ(i->cascade_mask, 15u);
    const RendererSubmeshInstanceInfo* info = renderer_submesh_instance_slot(r, h);
    // -1 in bone_base means no palette; a zero description asks for no bones.
    EXPECT_EQ(info->bone_base, -1);
    EXPECT_EQ(info->submesh, submesh);
    const RendererSubmesh* sm = renderer_submesh_data(r, submesh);
    const RendererDrawTemplate* t = renderer_draw_template(r, i->draw_template);
    ASSERT_NE(t, nullptr);
    // The draw template is built from the submesh: its material, and the index range given by
    // offset and count.
    EXPECT_EQ(t->material, sm->material) << "generation 0 selects the submesh's material";
    EXPECT_EQ(t->first_index, sm->geometry.indices.offset);
    EXPECT_EQ(t->index_count, sm->geometry.index_count);
    const RendererDrawData* dd = renderer_submesh_instance_draw_data(r, h);
    EXPECT_EQ(dd->bone_base, -1);
    EXPECT_EQ(dd->blendshape_offset, -1);
    // The top byte of packed_flags is all ones for a default instance.
    EXPECT_EQ(dd->packed_flags & 0xFF000000u, 0xFF000000u);
    EXPECT_EQ(dd->vertex_base, sm->geometry.vertices.offset);
    // The transform allocation table is indexed by the handle's low 32 bits, the slot.
    EXPECT_EQ(dd->transform_offset, (u32)r->instances->transform_allocations[(u32)h]);
    // The material slot in the draw record is the first element of the material's buffer view.
    EXPECT_EQ(dd->material_slot, renderer_material_shader(r, sm->material)->buffer_view.first);
    EXPECT_EQ(inv.calls.load(), 0u);
}

// r->shadows_enabled is left unset here, unlike the next test. Shadow switches given at creation
// or through the setters do not stick, and moving, hiding or destroying the instance calls no
// invalidation.
TEST_F(Instances, ShadowSwitchesNeedShadowsEnabled) {
    SubmeshInstanceDesc d = desc();
    d.casts_shadow = d.static_shadow = 1;
    RendererSubmeshInstanceHandle h = renderer_create_submesh_instance(r, &d);
    EXPECT_FALSE(data(h)->flags & (SUBMESH_INSTANCE_CASTS_SHADOW | SUBMESH_INSTANCE_STATIC_SHADOW));
    renderer_set_submesh_instance_casts_shadow(r, h, 1);
    renderer_set_submesh_instance_static_shadow(r, h, 1);
    WorldTransform t = {{1, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_set_submesh_instance_transform(r, h, &t);
    renderer_set_submesh_instance_visible(r, h, 0);
    renderer_destroy_submesh_instance(r, h);
    // A destroyed handle resolves to null.
    EXPECT_FALSE(data(h));
    EXPECT_EQ(inv.calls.load(), 0u);
}

// Expected call count, step by step: creation 1; an equal transform adds none; a move adds 2 (old
// and new bounds), giving 3; re-setting static shadow adds none; hiding adds 1, giving 4; hiding
// again adds none; destroying the hidden caster adds none.
TEST_F(Instances, StaticCasterInvalidations) {
    r->shadows_enabled = 1;
    SubmeshInstanceDesc d = desc();
    d.casts_shadow = d.static_shadow = 1;
    // An x of 5 puts the bounds away from the origin, so checking inv.last.min.x against the world
    // bounds tells them apart from zero.
    d.transform = {{5, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    RendererSubmeshInstanceHandle h = renderer_create_submesh_instance(r, &d);
    EXPECT_EQ(inv.calls.load(), 1u) << "creation";
    EXPECT_EQ(inv.last.min.x, data(h)->world_bounds.min.x);
    // Clears the dirty flag by hand, so the check after the equal transform shows the setter did
    // not set it again.
    data(h)->flags &= (u8)~SUBMESH_INSTANCE_TRANSFORM_DIRTY;
    renderer_set_submesh_instance_transform(r, h, &d.transform);
    EXPECT_EQ(inv.calls.load(), 1u) << "the same transform";
    EXPECT_FALSE(data(h)->flags & SUBMESH_INSTANCE_TRANSFORM_DIRTY);
    WorldTransform moved = {{9, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    renderer_set_submesh_instance_transform(r, h, &moved);
    EXPECT_EQ(inv.calls.load(), 3u) << "old and new bounds";
    EXPECT_TRUE(data(h)->flags & SUBMESH_INSTANCE_TRANSFORM_DIRTY);
    renderer_set_submesh_instance_static_shadow(r, h, 1);
    EXPECT_EQ(inv.calls.load(), 3u) << "unchanged";
    renderer_set_submesh_instance_visible(r, h, 0);
    EXPECT_EQ(inv.calls.load(), 4u) << "hidden";
    renderer_set_submesh_instance_visible(r, h, 0);
    EXPECT_EQ(inv.calls.load(), 4u);
    renderer_destroy_submesh_instance(r, h);
    EXPECT_EQ(inv.calls.load(), 4u) << "a hidden caster leaves without a call";
}

// The transform setter runs on several lanes at once for different instances; the provider's
// callback is entered one call at a time.
TEST_F(Instances, ConcurrentTransformSettersEnterTheCallbackOneAtATime) {
    r->shadows_enabled = 1;
    std::vector<RendererSubmeshInstanceHandle> hs;
    for (int i = 0; i < 8; ++i) {
        SubmeshInstanceDesc d = desc();
        d.casts_shadow = d.static_shadow = 1;
        hs.push_back(renderer_create_submesh_instance(r, &d));
    }
    // Drops the eight calls made when the casters were created.
    inv.calls = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Thread t writes only hs[2t] and hs[2t+1], alternating by k's low bit, so no two threads
        // touch the same instance. Every call moves its instance to a new x, which invalidates the
        // old and new bounds: 4 threads × 200 calls × 2 = 1600.
        threads.emplace_back([&, t] {
            for (int k = 1; k <= 200; ++k) {
                WorldTransform w = {{(f32)k, (f32)t, 0}, {0, 0, 0, 1}, {1, 1, 1}};
                renderer_set_submesh_instance_transform(r, hs[t * 2 + (k & 1)], &w);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(inv.calls.load(), 4u * 200u * 2u);
    // Zero overlaps means no two callback calls were ever inside fn together.
    EXPECT_EQ(inv.overlaps.load(), 0u);
}

// Runs against a second renderer built with gbuffer_enabled, swapped into r and restored at the
// end.
TEST_F(Instances, PalettesOwnedAndBorrowed) {
    RendererInitDesc id = {};
    id.gbuffer_enabled = 1;
    RendererState* g = init(id);
    RendererState* saved = r;
    r = g;
    TestModelDesc s;
    s.meshes = {{{{0}}}};
    RendererModelHandle m = upload_model_asset(r, assets, add_model(s), 0);
    submesh = *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMesh, &renderer_model_data(r, m)->meshes, 0)->submeshes, 0);
    // Dirty the palette where the instance will land, so identities are really written.
    const u32 bones = r->limits.max_bones;
    // The palette has two halves, each max_bones entries long, and each entry is 12 floats. The
    // junk fills 8 entries at the start of each half.
    std::vector<f32> junk(12 * 8, 7.0f);
    gpu_stream_buffer_write(r->bone_palette, 0, junk.data(), 8);
    gpu_stream_buffer_write(r->bone_palette, bones, junk.data(), 8);
    SubmeshInstanceDesc d = desc();
    d.bone_count = 5;
    RendererSubmeshInstanceHandle owner = renderer_create_submesh_instance(r, &d);
    const RendererSubmeshInstanceInfo* info = renderer_submesh_instance_slot(r, owner);
    ASSERT_GE(info->bone_base, 0);
    // Entry e of the mapped palette starts at float 12·e.
    const f32* palette = (const f32*)gpu_stream_buffer_mapped_ptr(r->bone_palette);
    const f32 identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    for (u32 half : {0u, bones})
        for (u32 b = 0; b < 5; ++b)
            EXPECT_EQ(memcmp(palette + 12 * (half + (u32)info->bone_base + b), identity, sizeof identity), 0) << half << " " << b;
    EXPECT_EQ(renderer_submesh_instance_draw_data(r, owner)->bone_base, info->bone_base);

    // The allocator's storage report is taken before the borrower is created, so any allocation
    // made for the borrower would change it.
    u64 free_before = oa_storage_report(r->bone_palette_allocator);
    u32 base = (u32)info->bone_base;
    SubmeshInstanceDesc b = desc();
    // Pointing bone_palette at an existing base borrows that palette; the borrower has bone_count
    // 0 and shares the owner's base.
    b.bone_palette = &base;
    RendererSubmeshInstanceHandle borrower = renderer_create_submesh_instance(r, &b);
    EXPECT_EQ(oa_storage_report(r->bone_palette_allocator), free_before) << "a borrowed palette allocates none";
    EXPECT_EQ(renderer_submesh_instance_slot(r, borrower)->bone_base, (i32)base);
    EXPECT_EQ(renderer_submesh_instance_slot(r, borrower)->bone_count, 0u);
    // Destroys the borrower before the owner of the palette it shares.
    renderer_destroy_submesh_instance(r, borrower);
    renderer_destroy_submesh_instance(r, owner);
    r = saved;
}

// Two instances made from the same description share one template, whose refs counts both.
TEST_F(Instances, TemplatesAreSharedAndFollowTheMaterial) {
    SubmeshInstanceDesc d = desc();
    RendererSubmeshInstanceHandle a = renderer_create_submesh_instance(r, &d);
    RendererSubmeshInstanceHandle b = renderer_create_submesh_instance(r, &d);
    EXPECT_EQ(data(a)->draw_template, data(b)->draw_template);
    EXPECT_EQ(renderer_draw_template(r, data(a)->draw_template)->refs, 2u);

    RendererMaterialHandle own = renderer_clone_material(r, renderer_submesh_data(r, submesh)->material);
    ASSERT_NE(own, 0u);
    u16 shared = data(a)->draw_template;
    // A material of its own moves b to a new template and drops the shared template's count to 1.
    // Pipeline and index range stay the same, because only the material differs.
    renderer_set_submesh_instance_material(r, b, own);
    EXPECT_NE(data(b)->draw_template, shared);
    EXPECT_EQ(renderer_draw_template(r, shared)->refs, 1u);
    const RendererDrawTemplate* ta = renderer_draw_template(r, data(a)->draw_template);
    const RendererDrawTemplate* tb = renderer_draw_template(r, data(b)->draw_template);
    EXPECT_EQ(tb->material, own);
    EXPECT_EQ(ta->pipeline_index, tb->pipeline_index);
    EXPECT_EQ(ta->first_index, tb->first_index);
    // The per-slot instance_material table is indexed by the handle's low 32 bits.
    EXPECT_EQ(r->materials->instance_material[(u32)b], own) << "registered with the new material";

    // The owner releases its material while the instance still draws with it: the record stays.
    renderer_release_material(r, own);
    // The record outlives the owner's release while b still draws with it; b's destruction is what
    // frees it.
    EXPECT_NE(renderer_material_shader(r, own), nullptr);
    renderer_destroy_submesh_instance(r, b);
    EXPECT_EQ(renderer_material_shader(r, own), nullptr) << "the last instance leaving releases it";

    RendererSubmeshInstanceHandle c = renderer_create_submesh_instance(r, &d);
    // The new instance reuses b's slot (equal low 32 bits) with a larger high half, so the old
    // handle b no longer resolves.
    EXPECT_EQ((u32)c, (u32)b) << "the freed slot is reused";
    EXPECT_GT(c >> 32, b >> 32);
    EXPECT_EQ(renderer_submesh_instance_slot(r, b), nullptr);
}

// A write through a shared material copies its record: instances drawn with it follow the copy.
TEST_F(Instances, InstancesFollowTheirMaterialsRecord) {
    // A clone stands in for a shared material here; the instance names it in its description.
    RendererMaterialHandle shared = renderer_clone_material(r, renderer_submesh_data(r, submesh)->material);
    SubmeshInstanceDesc d = desc();
    d.material = shared;
    RendererSubmeshInstanceHandle h = renderer_create_submesh_instance(r, &d);
    const u32 before = renderer_submesh_instance_draw_data(r, h)->material_slot;
    const ColorF32 red = {1, 0, 0, 1};
    // Writing a parameter moves the material's buffer view to a new first element, and the
    // instance's draw record follows it while the template keeps the same handle.
    material_set_color4(r, shared, "color", &red);
    const u32 after = renderer_material_shader(r, shared)->buffer_view.first;
    EXPECT_NE(after, before) << "the write copied the shared record";
    EXPECT_EQ(renderer_submesh_instance_draw_data(r, h)->material_slot, after);
    EXPECT_EQ(renderer_draw_template(r, data(h)->draw_template)->material, shared);
}

TEST_F(Instances, ProjectionOverrideCountsAndFlags) {
    SubmeshInstanceDesc d = desc();
    RendererSubmeshInstanceHandle a = renderer_create_submesh_instance(r, &d);
    // Setting the override twice counts the instance once.
    renderer_set_submesh_instance_projection_override(r, a, 1);
    renderer_set_submesh_instance_projection_override(r, a, 1);
    EXPECT_EQ(r->instances->projection_override_count, 1u);
    // Bit 23 of packed_flags carries the projection override.
    EXPECT_TRUE(renderer_submesh_instance_draw_data(r, a)->packed_flags & (1u << 23));
    renderer_destroy_submesh_instance(r, a);
    // Destruction takes the instance out of the count.
    EXPECT_EQ(r->instances->projection_override_count, 0u);
}

TEST_F(Instances, ContractViolationsAreFatal) {
    SubmeshInstanceDesc d = desc();
    // Adds 2 to the handle's high half; the slot is unchanged but the handle is refused.
    d.submesh = submesh + (2ull << 32);
    EXPECT_DEATH(renderer_create_submesh_instance(r, &d), rx("assert triggered: instantiate: invalid submesh handle"));
    d = desc();
    u32 base = 0;
    // A non-zero bone_count together with a borrowed palette is refused.
    d.bone_count = 2;
    d.bone_palette = &base;
    EXPECT_DEATH(renderer_create_submesh_instance(r, &d),
                 rx("assert triggered: instantiate: an instance owns its palette or borrows one, not both"));
    d = desc();
    // A made-up material handle that names no live material.
    d.material = 0x0000000500000063ull;
    EXPECT_DEATH(renderer_create_submesh_instance(r, &d), rx("assert triggered: instantiate: no valid material"));
}

}  // namespace
