// Grass kind materials: the built-in "grass_terrain" description, a kind's material made once its
// albedo texture is there, its parameters written into the material words once.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/terrain/grass_mesh.h"
#include "engine/rendering/terrain/grass_system.h"
#include "grass_test_quad.h"
#include "lib/allocator_arena_native.h"
#include "rendering/renderer_test_support.h"

namespace {

// Each test gets a fresh 256 MB arena, and the grass system allocates from it through `alloc`; the
// renderer itself comes from `RendererFixture`.
struct GrassMaterial : RendererFixture {
    Arena* arena = nullptr;
    Allocator alloc = {};
    void SetUp() override {
        RendererFixture::SetUp();
        arena = arena_create(KX_MB(256), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override {
        // The renderer is torn down before the arena that holds the grass system's memory is
        // released.
        RendererFixture::TearDown();
        arena_destroy(arena);
    }
};

// Reads word `i` of the material's parameter block as a float; `memcpy` copies the four bytes bit
// for bit instead of casting the word pointer. The words are found through the shader that
// `renderer_material_shader` returns for the handle.
f32 word(RendererState* r, RendererMaterialHandle h, u32 i) {
    f32 f;
    memcpy(&f, &renderer_material_words(r, renderer_material_shader(r, h))[i], 4);
    return f;
}

// Twelve properties fill 22 words; `albedo` is word 14 and the three `tip_color` words are 19, 20
// and 21, the last word of the block.
TEST_F(GrassMaterial, BuiltInDescriptionLaysOutTwentyTwoWords) {
    const MaterialDesc* d = grass_terrain_material_desc();
    EXPECT_STREQ(d->pipeline.name, "grass_terrain");
    EXPECT_TRUE(d->is_cutout);
    EXPECT_EQ(d->material_data_size, 22u);
    ASSERT_EQ(d->properties.count, 12u);
    EXPECT_STREQ(d->properties.items[8].name, "albedo");
    EXPECT_EQ(d->properties.items[8].offset, 14u);
    EXPECT_STREQ(d->properties.items[11].name, "tip_color");
    EXPECT_EQ(d->properties.items[11].offset, 19u);
}

TEST_F(GrassMaterial, KindMaterialIsMadeOnceItsAlbedoHasLoaded) {
    RendererState* r = init();
    GrassSystem* s = grass_system_create(&alloc, nullptr);
    GrassFieldDesc fd = {};
    fd.bounds_min = v3{-100, 4, -50};
    fd.bounds_max = v3{100, 20, 150};
    const u32 f = grass_field_create(s, &fd);
    GrassMeshKindDesc d = {};
    d.positions = kGrassBladePositions;
    d.uvs = kGrassBladeUvs;
    d.vertex_count = 4;
    d.indices = kGrassBladeIndices;
    d.index_count = 6;
    d.pos_min = v3{-0.5f, 0, 0};
    d.pos_extent = v3{1, 1, 0};
    d.props.albedo_texture_path = "tuft.png";
    d.props.instances_per_tile_max = 8;
    d.props.alpha_cutoff = 0.25f;
    d.props.wind_response = 3.0f;
    d.props.tip_color = v3{0.5f, 0.75f, 0.25f};
    grass_add_mesh_kind(s, f, nullptr, &d);
    GrassMeshKind& k = grass_field_get(s, f)->mesh_kinds[0];
    Camera cam = {};
    // Zero plane normals with an offset of 1000 give every point the same positive distance, so no
    // tile is culled by this camera.
    for (u32 i = 0; i < 6; ++i) cam.frustum.planes[i][3] = 1000.0f;

    grass_system_prepare(s, r, &cam);  // no texture yet: no material, no budget
    EXPECT_EQ(k.material, 0u);
    EXPECT_EQ(k.instance_budget, 0u);

    const u8 white[4] = {255, 255, 255, 255};
    // A 1 x 1 white texture is enough for the kind to count as having its albedo, so the next
    // prepare creates the material.
    k.albedo_texture = gpu_make_texture_from_pixels(1, 1, white, DXGI_FORMAT_R8G8B8A8_UNORM);
    grass_system_prepare(s, r, &cam);
    ASSERT_NE(k.material, 0u);
    EXPECT_EQ(k.material_owned, 1u);
    EXPECT_EQ(k.material_buffers_bound, 1u);
    EXPECT_EQ(k.material_params_set, 1u);
    EXPECT_GT(k.instance_budget, 0u);
    EXPECT_EQ(word(r, k.material, 1), -0.5f);   // pos_min
    EXPECT_EQ(word(r, k.material, 5), 1.0f);    // pos_extent.y
    // Word 7 is the field's `bounds_min.x` (-100); word 10 is its z span, 150 - (-50) = 200.
    EXPECT_EQ(word(r, k.material, 7), -100.0f);  // height_world_origin
    EXPECT_EQ(word(r, k.material, 10), 200.0f);  // height_world_size.y
    EXPECT_EQ(word(r, k.material, 11), 0.0f);    // no heightmap: height_scale 0
    // Word 12 carries the field's `bounds_min.y` (4), word 13 the `wind_response` (3), and word
    // 15, just after the albedo word, the `alpha_cutoff` (0.25).
    EXPECT_EQ(word(r, k.material, 12), 4.0f);
    EXPECT_EQ(word(r, k.material, 13), 3.0f);
    EXPECT_EQ(word(r, k.material, 15), 0.25f);
    EXPECT_EQ(word(r, k.material, 16), 1.0f);    // root colour defaults to white
    // `tip_color` starts at word 19, so word 20 holds its y component, 0.75.
    EXPECT_EQ(word(r, k.material, 20), 0.75f);
    const RendererMaterialHandle first = k.material;
    // A third prepare must reuse the existing material rather than create another.
    grass_system_prepare(s, r, &cam);
    EXPECT_EQ(k.material, first);
    grass_field_destroy(s, f);  // releases the material through the renderer
    // Once released, the stale handle no longer resolves to a shader.
    EXPECT_EQ(renderer_material_shader(r, first), nullptr);
}

}  // namespace

namespace {

TEST_F(GrassMaterial, FeatureRunsFirstOnEveryLayerAndFollowsQuality) {
    RendererState* r = init();
    GrassSystem* s = grass_system_create(&alloc, nullptr);
    const RendererFeatureHandle h = grass_feature_add(s, r);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(s->feature, h);
    EXPECT_EQ(renderer_find_feature(r, "grass"), h);
    const RendererFeatureSlot* slot = renderer_feature_slot(r, h);
    ASSERT_NE(slot, nullptr);
    // The very low order places the grass feature ahead of the other features.
    EXPECT_EQ(slot->order, -1000000);
    EXPECT_EQ(slot->layer_mask, 0u);
    EXPECT_EQ(slot->user, s);
    EXPECT_EQ(slot->prepare, &grass_gpu_prepare);
    ASSERT_NE(slot->quality, nullptr);
    // Quality level 0 scales density to 0.35 and draw distance to 0.5.
    slot->quality(r, 0, slot->user);
    EXPECT_EQ(s->density_scale, 0.35f);
    EXPECT_EQ(s->distance_scale, 0.5f);
}

}  // namespace
