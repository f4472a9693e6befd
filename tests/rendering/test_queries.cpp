// Model and instance queries: every record lookup refuses handle 0, slots beyond its pool and bumped
// generations; pointers move with their pools; the texture list and the buffer getters.
#include <gtest/gtest.h>

#include <functional>

#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/models/renderer_queries.h"
#include "engine/rendering/renderer.h"
#include "model_test_support.h"
#include "test_support.h"

namespace queries_test {

// Each test builds its own model through model(), which keeps the asset id in `asset` so that the
// asset lookup can be checked later. instance() places that model with an otherwise zeroed
// description.
struct Queries : ModelFixture {
    u64 asset = 0;
    RendererModelHandle model() {
        TestModelDesc s;
        s.meshes = {{{{0}, {1}}}};
        asset = add_model(s);
        return upload_model_asset(r, assets, asset, 0);
    }
    RendererModelInstanceHandle instance(RendererModelHandle m) {
        ModelInstanceDesc d = {};
        d.model = m;
        return model_instantiate(r, &d);
    }
    // Follows index 0 at every level: LOD 0, its first mesh instance, then that mesh's first
    // submesh instance handle. There is no count check, so the instance must have at least one of
    // each.
    u64 first_submesh_instance(RendererModelInstanceHandle h) {
        RendererModelInstance* mi = renderer_model_instance_data(r, h);
        RendererModelLod* l = DYN_ARRAY_AT(RendererModelLod, &mi->lods, 0);
        return *DYN_ARRAY_AT(u64, &DYN_ARRAY_AT(RendererMeshInstance, &l->meshes, 0)->submesh_instances, 0);
    }
};

// Keeps the upper 32 bits, which are the generation the lookups compare, and puts capacity + 3 in
// the slot half, so the index lies past the pool. For example, handle 0x0000000100000002 with
// capacity 8 becomes 0x000000010000000B.
u64 beyond(u64 h, u32 capacity) { return (h & 0xFFFFFFFF00000000ull) | (u64)(capacity + 3); }

TEST_F(Queries, LookupsRefuseZeroBeyondAndStaleHandles) {
    RendererModelHandle m = model();
    RendererModelInstanceHandle mi = instance(m);
    u64 si = first_submesh_instance(mi);
    // The submesh handle is read from the submesh instance's slot record, so it names the submesh
    // that the model upload created.
    RendererSubmeshHandle sm = renderer_submesh_instance_slot(r, si)->submesh;
    struct Case {
        const char* name;
        u64 handle;
        u32 capacity;
        std::function<const void*(u64)> lookup;
        std::function<void()> release;
    } cases[] = {
        {"submesh instance", si, r->instances->submesh_instances.capacity,
         [&](u64 h) { return (const void*)renderer_submesh_instance_data(r, h); }, [&] {}},
        {"submesh instance slot", si, r->instances->submesh_instances.capacity,
         [&](u64 h) { return (const void*)renderer_submesh_instance_slot(r, h); }, [&] {}},
        {"model instance", mi, r->model_instances->instances.capacity,
         [&](u64 h) { return (const void*)renderer_model_instance_data(r, h); }, [&] { renderer_destroy_model_instance(r, mi); }},
        {"submesh", sm, r->models->submeshes.capacity, [&](u64 h) { return (const void*)renderer_submesh_data(r, h); }, [&] {}},
        {"model", m, r->models->models.capacity, [&](u64 h) { return (const void*)renderer_model_data(r, h); },
         [&] { renderer_release_model(r, m); }},
    };
    // Each lookup gets four probes. A live handle must be found. Handle 0 must find nothing, and
    // so must a slot past capacity. The right slot with the generation raised by one must also
    // find nothing.
    for (const Case& c : cases) {
        EXPECT_NE(c.lookup(c.handle), nullptr) << c.name;
        EXPECT_EQ(c.lookup(0), nullptr) << c.name;
        EXPECT_EQ(c.lookup(beyond(c.handle, c.capacity)), nullptr) << c.name;
        EXPECT_EQ(c.lookup(c.handle + (1ull << 32)), nullptr) << c.name << ": another generation";
    }
    // Releasing bumps the generation: the old handles find nothing. The model instance goes first
    // (it takes its submesh instances with it), then the model and its submeshes.
    for (const Case& c : cases) c.release();
    // The submesh instance, slot and submesh cases release nothing themselves. They find nothing
    // here only because the model instance and the model took their records with them.
    for (const Case& c : cases) EXPECT_EQ(c.lookup(c.handle), nullptr) << c.name << " after release";
}

// A pointer returned by a *_data lookup holds only until its pool changes. After any release, look
// the record up again by its handle, which still finds it.
TEST_F(Queries, ARecordMovesWhenAnotherIsReleased) {
    RendererModelHandle m = model();
    RendererModelInstanceHandle a = instance(m), b = instance(m);
    RendererModelInstance* before = renderer_model_instance_data(r, b);
    renderer_destroy_model_instance(r, a);
    RendererModelInstance* after = renderer_model_instance_data(r, b);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before) << "the last record moved into the freed place";
    EXPECT_EQ(after->model, m);
}

// The asset-to-model map is cleared when the model is released, so the lookup gives 0 instead of a
// stale handle.
TEST_F(Queries, ModelForAssetForgetsAReleasedModel) {
    RendererModelHandle m = model();
    EXPECT_EQ(renderer_model_for_asset(r, asset), m);
    renderer_release_model(r, m);
    EXPECT_EQ(renderer_model_for_asset(r, asset), 0u);
}

// A null renderer has no textures. Its renderer_texture_at still writes 0 through the out
// parameter, so callers never read a left-over value such as the 99 placed there first.
TEST_F(Queries, TextureListAndBuffers) {
    EXPECT_EQ(renderer_texture_count(nullptr), 0u);
    u64 written = 99;
    EXPECT_EQ(gpu_texture_bits(renderer_texture_at(nullptr, 0, &written)), 0u);
    EXPECT_EQ(written, 0u);

    const u32 base = renderer_texture_count(r);
    RendererTextureEntry e = {0x1234, GpuTexture{7, 2}};
    // The entry is appended straight to the materials' texture array, so its key and texture are
    // known exactly.
    dyn_array_append(&r->materials->textures, &e, sizeof e);
    ASSERT_EQ(renderer_texture_count(r), base + 1);
    EXPECT_EQ(gpu_texture_bits(renderer_texture_at(r, base, &written)), gpu_texture_bits(GpuTexture{7, 2}));
    EXPECT_EQ(written, 0x1234u);
    EXPECT_EQ(gpu_texture_bits(renderer_texture_at(r, base, nullptr)), gpu_texture_bits(GpuTexture{7, 2}));
    written = 99;
    // base + 1 is the new count, the first index out of range. It gives a zero texture and writes
    // 0 as the key.
    EXPECT_EQ(gpu_texture_bits(renderer_texture_at(r, base + 1, &written)), 0u);  // at the count
    EXPECT_EQ(written, 0u);

    // The getter returns the stream buffer's current handle, and init gives that handle a non-zero
    // value.
    EXPECT_EQ(renderer_bone_palette_buffer(r), gpu_stream_buffer_handle(r->bone_palette));
    EXPECT_NE(renderer_bone_palette_buffer(r), 0u);
    EXPECT_NE(renderer_geometry_index_buffer(r), 0u);
}

}  // namespace queries_test
