// Materials: creation, copy-on-write, cloning and release, property setters (the mapped material
// buffer is the view of every write), deduplication and the built-in materials.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_staged_buffer.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer_features.h"
#include "lib/hash.h"
#include "renderer_test_support.h"

namespace {

// The fixture is a renderer from init() plus a description of the standard static shader with nine
// properties over 24 words. create() passes a copy because renderer_create_material may rewrite
// the description it is given.
struct Materials : RendererFixture {
    RendererState* r = nullptr;
    MaterialDesc desc = {};

    void SetUp() override {
        RendererFixture::SetUp();
        r = init();
        make_desc(&desc, "test_material");
    }

    // The standard static shader with a handful of properties over 24 words.
    static void make_desc(MaterialDesc* d, const char* name, u64 variant = 0) {
        *d = MaterialDesc{};
        const ShaderVariantBlobAsset* blob =
            (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_FORWARD);
        ShaderPipelineStateBlob state = {};
        state.cull_mode = GPU_CULL_BACK;
        state.depth_test = 1;
        state.depth_write = 1;
        // Pipeline state comes from the reflection of the embedded forward variant, with back-face
        // culling and depth test and write enabled.
        renderer_read_shader_reflection(blob, name, &state, &d->pipeline);
        d->variant_hash = variant;
        d->material_data_size = 24;
        // The fifth field of each row is the property's first data word. For example, tint takes
        // words 1 to 3, glow 4 to 7, albedo 8 and layers 9 to 10. The test setters rely on these
        // positions.
        const MaterialPropertyDesc props[] = {
            {"roughness", MAT_PROP_FLOAT, 0, 0, 0, 0, 0, 0, 0},   {"tint", MAT_PROP_COLOR3, 0, 0, 1, 0, 0, 0, 0},
            {"glow", MAT_PROP_COLOR4, 0, 0, 4, 0, 0, 0, 0},       {"albedo", MAT_PROP_TEXTURE, 0, 0, 8, 0, 0, 0, 0},
            {"layers", MAT_PROP_TEXTURE, 0, 0, 9, 0, 3, 2, 2},    {"count", MAT_PROP_UINT, 0, 0, 11, 0, 0, 0, 0},
            {"offset", MAT_PROP_VEC2, 0, 0, 12, 0, 0, 0, 0},     {"volume", MAT_PROP_TEXTURE, 0, 0, 14, 0, 6, 0, 3},
            {"sky", MAT_PROP_TEXTURE, 0, 0, 15, 0, 0, 0, 1},
        };
        d->properties.count = (u32)(sizeof props / sizeof props[0]);
        // The rows are copied into the description's fixed items array, and the count is set to
        // the nine rows.
        memcpy(d->properties.items, props, sizeof props);
    }

    RendererMaterialHandle create() {
        MaterialDesc copy = desc;
        return renderer_create_material(r, &copy);
    }
    // rec returns the record behind a handle. Clones and deduplicated materials return the same
    // pointer, so pointer equality is the test for sharing.
    const RendererMaterial* rec(RendererMaterialHandle h) { return renderer_material_shader(r, h); }
    u32* words(RendererMaterialHandle h) { return renderer_material_words(r, rec(h)); }
    // memcpy reads the float's bits from the word without a pointer cast.
    f32 word_f(RendererMaterialHandle h, u32 i) {
        f32 f;
        memcpy(&f, &words(h)[i], 4);
        return f;
    }
    // The tests read an update_queue_index of 0xFFFFFFFF as "not queued".
    u32 queued(RendererMaterialHandle h) { return renderer_material_slot(r, h)->update_queue_index; }
    // Each step runs one material update. Equal materials share only after two steps without a
    // write.
    void frames(u32 n) {
        for (u32 i = 0; i < n; ++i) renderer_update_materials(r);
    }
};

TEST_F(Materials, CreationZeroesWordsAndBindsDefaults) {
    RendererMaterialHandle h = create();
    // A valid handle has non-zero upper 32 bits.
    ASSERT_GT(h, 0xFFFFFFFFull);
    const RendererMaterial* m = rec(h);
    EXPECT_EQ(m->buffer_view.count, 24u);
    EXPECT_EQ(m->share_count, 1u);
    // The shadow pipeline index starts at 0xFFFFFFFF.
    EXPECT_EQ(m->shadow_pipeline_index, 0xFFFFFFFFu);
    EXPECT_EQ(m->mat.properties.count, desc.properties.count);
    EXPECT_EQ(words(h)[0], 0u);
    // albedo: white; layers: the 2D-array default 3 (black) in both elements; sky (a cube) unbound.
    GpuTexture white = {(u32)r->white_texture, (u32)(r->white_texture >> 32)};
    EXPECT_EQ(words(h)[8], gpu_get_bindless_index(white));
    GpuTexture black_array = {(u32)r->default_array_textures[3], (u32)(r->default_array_textures[3] >> 32)};
    EXPECT_EQ(words(h)[9], gpu_get_texture_array_srv_index(black_array));
    EXPECT_EQ(words(h)[10], words(h)[9]);
    GpuTexture volume = {(u32)r->default_volume_textures[1], (u32)(r->default_volume_textures[1] >> 32)};
    EXPECT_EQ(words(h)[14], gpu_get_texture_3d_srv_index(volume));  // an index above 4 counts as 1
    // The cube property "sky" gets no default, so its word stays 0.
    EXPECT_EQ(words(h)[15], 0u);
    // Names are the renderer's own copies, and one text gives one pointer.
    EXPECT_NE(m->mat.properties.items[0].name, desc.properties.items[0].name);
    EXPECT_STREQ(m->mat.properties.items[0].name, "roughness");
    RendererMaterialHandle other = create();
    EXPECT_EQ(rec(other)->mat.properties.items[0].name, rec(h)->mat.properties.items[0].name);
    RendererMaterialPipelineInfo info = renderer_material_pipeline_info(r, h);
    EXPECT_EQ(info.valid, 1u);
    EXPECT_EQ(info.depth_write, 1u);
    // Handle 5 has zero upper bits and is reported as invalid.
    EXPECT_EQ(renderer_material_pipeline_info(r, 5).valid, 0u);
}

// alpha_to_coverage without a cutout is switched off in the caller's description itself, logged,
// and left off in the stored shader description.
TEST_F(Materials, AlphaToCoverageWithoutCutoutIsIgnored) {
    LogCapture log;
    MaterialDesc d = desc;
    d.alpha_to_coverage = 1;
    RendererMaterialHandle h = renderer_create_material(r, &d);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(d.alpha_to_coverage, 0u);
    EXPECT_TRUE(log.has("rendering", "renderer_create_material: 'test_material' asks for alpha_to_coverage without a cutout (alpha_cutoff); ignored"));
    EXPECT_EQ(renderer_shader_record(r, rec(h)->pipeline_index)->desc_copy->alpha_to_coverage, 0u);
}

TEST_F(Materials, PropertiesPastTheDataAreDropped) {
    LogCapture log;
    MaterialDesc d = desc;
    d.material_data_size = 10;  // tint (1..3) fits, glow (4..7) fits, albedo (8) fits, layers (9..10) does not
    RendererMaterialHandle h = renderer_create_material(r, &d);
    const RendererMaterial* m = rec(h);
    // With 10 data words, roughness, tint, glow and albedo fit; layers (words 9 up to 11) and
    // everything after it are dropped.
    EXPECT_EQ(m->mat.properties.count, 4u);
    EXPECT_TRUE(log.has("rendering", "renderer_create_material: 'test_material' property 'layers' needs data words 9 to 11, past its 10 words; dropped"));
    MaterialDesc empty = desc;
    empty.material_data_size = 0;
    RendererMaterialHandle e = renderer_create_material(r, &empty);
    EXPECT_EQ(rec(e)->mat.properties.count, 0u);
    EXPECT_EQ(rec(e)->buffer_view.count, 0u);
    // A material with no data words has no properties, so the setter finds no name and writes
    // nothing; material h's word 0 stays 0.
    material_set_float(r, e, "roughness", 1.0f);  // names nothing now: no write anywhere
    EXPECT_EQ(words(h)[0], 0u);
}

TEST_F(Materials, MaterialLimitStopsCreateAndClone) {
    RendererInitDesc d = {};
    d.max_materials = 8;  // six built-in materials (the sky feature's standard skybox among them) leave two
    RendererState* small = init(d);
    MaterialDesc a = desc;
    RendererMaterialHandle h = renderer_create_material(small, &a);
    MaterialDesc b = desc;
    renderer_create_material(small, &b);
    MaterialDesc c = desc;
    // With the two free slots used, both a third create and a clone hit the limit.
    EXPECT_DEATH(renderer_create_material(small, &c), "assert triggered: renderer: material count exceeds max_materials");
    EXPECT_DEATH(renderer_clone_material(small, h), "assert triggered: renderer: material count exceeds max_materials");
    // A null pipeline name asserts even on the full-size renderer r.
    EXPECT_DEATH(
        {
            MaterialDesc n = desc;
            n.pipeline.name = nullptr;
            renderer_create_material(r, &n);
        },
        "assert triggered: material name cannot be null");
}

// A clone points at the same record with share_count 2 and a slot marked detached. The first write
// to it copies the record, leaving the original's value and count alone.
TEST_F(Materials, CloneSharesUntilWrittenAndReleaseCounts) {
    RendererMaterialHandle a = create();
    material_set_float(r, a, "roughness", 0.5f);
    RendererMaterialHandle b = renderer_clone_material(r, a);
    EXPECT_EQ(rec(a), rec(b));
    EXPECT_EQ(rec(a)->share_count, 2u);
    EXPECT_TRUE(renderer_material_slot(r, b)->detached);
    material_set_float(r, b, "roughness", 0.75f);
    EXPECT_NE(rec(a), rec(b));
    EXPECT_EQ(word_f(a, 0), 0.5f);
    EXPECT_EQ(word_f(b, 0), 0.75f);
    EXPECT_EQ(rec(a)->share_count, 1u);
    // Release returns the references left. At 0 the handle no longer resolves.
    EXPECT_EQ(renderer_release_material(r, b), 0u);
    EXPECT_EQ(renderer_material_shader(r, b), nullptr);
    EXPECT_EQ(word_f(a, 0), 0.5f);
    // A second reference only lowers the count.
    renderer_material_slot(r, a)->ref_count = 2;
    EXPECT_EQ(renderer_release_material(r, a), 1u);
    EXPECT_NE(rec(a), nullptr);
    EXPECT_EQ(renderer_release_material(r, a), 0u);
    EXPECT_EQ(rec(a), nullptr);
    // After the final release the handle is stale: releasing returns 0 and cloning returns handle
    // 0.
    EXPECT_EQ(renderer_release_material(r, a), 0u);  // stale
    EXPECT_EQ(renderer_clone_material(r, a), 0u);
}

// ---------------------------------------------------------------------------------------------
// Setters

TEST_F(Materials, FloatCompareIsBitwiseAndUnchangedValuesCostNothing) {
    RendererMaterialHandle a = create();
    // Two steps empty the update queue, so any later queueing comes from the next write.
    frames(2);
    EXPECT_EQ(queued(a), 0xFFFFFFFFu);
    // Values are compared bit by bit. Writing +0 over 0 changes nothing, but −0 differs in the
    // sign bit, queues an update and stores 0x80000000.
    material_set_float(r, a, "roughness", 0.0f);  // unchanged
    EXPECT_EQ(queued(a), 0xFFFFFFFFu);
    material_set_float(r, a, "roughness", -0.0f);  // a change
    EXPECT_NE(queued(a), 0xFFFFFFFFu);
    EXPECT_EQ(words(a)[0], 0x80000000u);
    // An unknown name and handle 0 are ignored without an assert.
    material_set_float(r, a, "missing", 1.0f);
    material_set_float(r, 0, "roughness", 1.0f);
    // Float and uint setters assert when the property's type is the other one.
    EXPECT_DEATH(material_set_float(r, a, "count", 1.0f), "assert triggered: material_set_float called on uint property 'count'. use material_set_uint");
    EXPECT_DEATH(material_set_uint(r, a, "roughness", 1), "assert triggered: material_set_uint called on non-uint property 'roughness'");
    material_set_vec2(r, a, "offset", 1.5f, -2.0f);
    EXPECT_EQ(word_f(a, 12), 1.5f);
    EXPECT_EQ(word_f(a, 13), -2.0f);
    material_set_uint(r, a, "count", 7);
    EXPECT_EQ(words(a)[11], 7u);
}

TEST_F(Materials, WideValuesNeverPassTheMaterialsWords) {
    MaterialDesc d = desc;
    d.material_data_size = 16;  // "volume" (word 14) and "sky" (word 15) are the last words
    RendererMaterialHandle a = renderer_create_material(r, &d);
    RendererMaterialHandle b = create();
    u32 before = words(b)[0];
    LogCapture log;
    const f32 v[4] = {1, 2, 3, 4};
    // "sky" would need words 15 to 18 of a 16-word material, so nothing is written and the log
    // names the overflow. Material b's word 0 stays the same, showing no write spilled into
    // another material.
    material_set_vec4(r, a, "sky", v);
    EXPECT_TRUE(log.has("rendering", "material: 4 words at word 15 of property 'sky' pass the material's 16 data words; not written"));
    EXPECT_EQ(words(b)[0], before);
    material_set_vec2(r, a, "roughness", 5.0f, 6.0f);  // a vector on a float property writes on inside the range
    EXPECT_EQ(word_f(a, 1), 6.0f);
}

TEST_F(Materials, ColoursAreWrittenLinearAndStoredAsGiven) {
    RendererMaterialHandle a = create();
    ColorF32 grey = {0.5f, 0.5f, 0.5f, 1.0f};
    // Colours go through the sRGB-to-linear curve: 0.5 becomes about 0.214.
    material_set_color3(r, a, "tint", &grey);
    for (u32 i = 1; i <= 3; ++i) EXPECT_NEAR(word_f(a, i), 0.214f, 0.0005f);
    EXPECT_EQ(words(a)[4], 0u);  // three words only
    // The property keeps the colour as given, alpha included, while the buffer gets the linear
    // values.
    EXPECT_EQ(memcmp(&rec(a)->mat.properties.items[1].value.c3, &grey, 16), 0);
    ColorF32 white = {1, 1, 1, 0.25f};
    material_set_color3(r, a, "tint", &white);
    EXPECT_EQ(word_f(a, 1), 1.0f);
    EXPECT_EQ(rec(a)->mat.properties.items[1].value.c3.a, 0.25f);
    ColorF32 glow = {0.02f, 1.0f, 0.5f, 0.5f};
    material_set_color4(r, a, "glow", &glow);
    // 0.02 lies below the curve's 0.04045 knee, so its linear value is 0.02/12.92.
    EXPECT_NEAR(word_f(a, 4), 0.02f / 12.92f, 1e-6f);
    EXPECT_EQ(word_f(a, 7), 0.5f);  // alpha unconverted
    // Same colour again: no queueing once deduplication took it.
    frames(2);
    material_set_color4(r, a, "glow", &glow);
    EXPECT_EQ(queued(a), 0xFFFFFFFFu);
}

TEST_F(Materials, TexturesOfTheWrongKindFallBackToTheDefault) {
    RendererMaterialHandle a = create();
    u8 faces[6 * 4] = {};
    GpuTexture cube = gpu_make_cubemap_rgba8(faces, 1, 0);
    ASSERT_NE(cube.gen, 0u);
    GpuTexture white = {(u32)r->white_texture, (u32)(r->white_texture >> 32)};
    material_set_texture(r, a, "sky", white);  // a 2D texture on a cube property
    LogCapture log;
    // A cube texture on the 2D property "albedo" is logged and replaced by the white default, both
    // in the word and in the stored handle.
    material_set_texture(r, a, "albedo", cube);
    EXPECT_TRUE(log.has("rendering", "material: a 3 texture set on a 0 property"));
    EXPECT_EQ(words(a)[8], gpu_get_bindless_index(white));
    EXPECT_EQ(gpu_texture_bits(rec(a)->mat.properties.items[3].value.tex.texture), r->white_texture);
    u8 pixel[4] = {1, 2, 3, 4};
    GpuTextureDesc td = {};
    td.data = pixel;
    td.data_size = 4;
    td.data_type = GPU_TEXTURE_DATA_RGBA8_LINEAR;
    td.width = 1;
    td.height = 1;
    GpuTexture t = gpu_make_texture(&td);
    u64 before = rec(a)->binding_id;
    material_set_texture(r, a, "albedo", t);
    EXPECT_EQ(words(a)[8], gpu_get_bindless_index(t));
    // Binding a different texture changes binding_id.
    EXPECT_NE(rec(a)->binding_id, before);
    // A raw index through set_uint keeps the stored handle; re-applying the values restores it.
    material_set_uint(r, a, "albedo", 12345);
    EXPECT_EQ(words(a)[8], 12345u);
    EXPECT_EQ(gpu_texture_bits(rec(a)->mat.properties.items[3].value.tex.texture), gpu_texture_bits(t));
    // Re-applying the stored values rewrites word 8 from the texture handle.
    renderer_material_apply_property_values(r, a);
    EXPECT_EQ(words(a)[8], gpu_get_bindless_index(t));
    // Array elements: one word each, the stored handle untouched.
    GpuTexture black_array = {(u32)r->default_array_textures[3], (u32)(r->default_array_textures[3] >> 32)};
    GpuTexture white_array = {(u32)r->default_array_textures[0], (u32)(r->default_array_textures[0] >> 32)};
    material_set_texture_array(r, a, "layers", 1, white_array);
    EXPECT_EQ(words(a)[10], gpu_get_texture_array_srv_index(white_array));
    EXPECT_EQ(words(a)[9], gpu_get_texture_array_srv_index(black_array));
    // "layers" has two elements, so index 2 asserts, and "albedo" is not an array, so even index 0
    // asserts.
    EXPECT_DEATH(material_set_texture_array(r, a, "layers", 2, white_array), "assert triggered: texture array index out of range");
    EXPECT_DEATH(material_set_texture_array(r, a, "albedo", 0, t), "assert triggered: texture array index out of range");
}

TEST_F(Materials, ExternalBuffersByBlockName) {
    MaterialDesc d = desc;
    const char* blocks[5] = {"_Ext0", "_Ext1", "_Ext2", "_Ext3", "_Ext4"};
    u32 base = d.pipeline.srv_buffers.count;
    // Five structured buffers are appended at bindings 20 to 24, each keyed by the fnv1a32 hash of
    // its block name. material_set_buffer finds a block by hashing the name it is given.
    for (u32 i = 0; i < 5; ++i)
        d.pipeline.srv_buffers.items[base + i] = GpuStructuredBufferDesc{GPU_STAGE_FRAGMENT, 20 + i, 1, 4, fnv1a32_cstr(blocks[i])};
    d.pipeline.srv_buffers.count = base + 5;
    d.pipeline.name = "ext_material";
    RendererMaterialHandle h = renderer_create_material(r, &d);
    for (u32 i = 0; i < 4; ++i) material_set_buffer(r, h, blocks[i], r->neutral_storage_block);
    EXPECT_EQ(rec(h)->ext_buf_count, 4u);
    EXPECT_NE(rec(h)->ext_binding_id, 0u);
    // After buffers are bound, ext_binding_id is non-zero and has its low bit set.
    EXPECT_EQ(rec(h)->ext_binding_id & 1, 1u);
    frames(2);
    material_set_buffer(r, h, blocks[0], r->neutral_storage_block);  // same buffer: nothing
    EXPECT_EQ(queued(h), 0xFFFFFFFFu);
    // The table holds four buffers, so binding a fifth block asserts.
    EXPECT_DEATH(material_set_buffer(r, h, blocks[4], r->neutral_storage_block),
                 "assert triggered: material_set_buffer: material external buffer table full \\(4\\)");
    EXPECT_DEATH(material_set_buffer(r, h, "_Nope", r->neutral_storage_block),
                 "assert triggered: material_set_buffer: pipeline declares no external SSBO block named '_Nope'");
    // Handle 1 has zero upper bits and asserts as invalid.
    EXPECT_DEATH(material_set_buffer(r, 1, blocks[0], 0), "assert triggered: material_set_buffer: invalid material handle");
}

// ---------------------------------------------------------------------------------------------
// Deduplication

// Hundreds of materials at once, interned in batches: equal ones far apart in the update list
// (i and i + 300), three equal in a row and unique ones all end up exactly as the values say, and
// every record stays findable in the map (a write takes a shared record out of it).
TEST_F(Materials, ManyMaterialsShareExactlyByContentAcrossTheWholeUpdateList) {
    const u32 n = 700;
    // Entries 0 to 599 repeat 0 to 299, so i and i + 300 are equal. Entries 600 to 602 are all
    // 1000. Entries 603 to 699 give 2603 and up, matching nothing else.
    auto value_of = [](u32 i) { return i < 600 ? (f32)(i % 300) : i < 603 ? 1000.0f : (f32)(2000 + i); };
    std::vector<RendererMaterialHandle> h(n);
    for (u32 i = 0; i < n; ++i) {
        h[i] = create();
        material_set_float(r, h[i], "roughness", value_of(i));
    }
    frames(2);
    for (u32 i = 0; i < n; ++i) {
        ASSERT_TRUE(rec(h[i])->in_map) << i;
        // The expected group sizes follow from value_of: pairs share by 2, the three 1000s by 3
        // and the unique entries stand alone.
        const u32 group = i < 600 ? 2u : i < 603 ? 3u : 1u;
        EXPECT_EQ(rec(h[i])->share_count, group) << i;
        EXPECT_EQ(word_f(h[i], 0), value_of(i)) << i;
    }
    for (u32 i = 0; i < 300; ++i) EXPECT_EQ(rec(h[i]), rec(h[i + 300])) << i;
    EXPECT_EQ(rec(h[600]), rec(h[601]));
    EXPECT_EQ(rec(h[600]), rec(h[602]));
    // Neighbours in each range hold different values, so no two of them may share.
    for (u32 i = 1; i < 300; ++i) EXPECT_NE(rec(h[i]), rec(h[i - 1])) << i;
    for (u32 i = 604; i < n; ++i) EXPECT_NE(rec(h[i]), rec(h[i - 1])) << i;
    // A new material equal to an interned one finds it after its own two frame steps.
    RendererMaterialHandle late = create();
    material_set_float(r, late, "roughness", 17.0f);
    frames(2);
    EXPECT_EQ(rec(late), rec(h[17]));
    // The late material joins the pair at 17 and 317, so the count becomes 3. Releasing all 700
    // originals leaves it alone with 1.
    EXPECT_EQ(rec(late)->share_count, 3u);
    for (RendererMaterialHandle x : h) renderer_release_material(r, x);
    EXPECT_EQ(rec(late)->share_count, 1u);
}

TEST_F(Materials, EqualMaterialsShareAfterTheSecondFrameStep) {
    RendererMaterialHandle a = create();
    RendererMaterialHandle b = create();
    EXPECT_NE(rec(a), rec(b));
    // One step is not enough; equal materials share only after the second.
    frames(1);
    EXPECT_NE(rec(a), rec(b));
    frames(1);
    ASSERT_EQ(rec(a), rec(b));
    EXPECT_EQ(rec(a)->share_count, 2u);
    EXPECT_TRUE(rec(a)->in_map);
    // Writing to the shared b gives it its own record and drops a's share_count to 1.
    material_set_float(r, b, "roughness", 2.0f);
    EXPECT_NE(rec(a), rec(b));
    EXPECT_EQ(rec(a)->share_count, 1u);
    RendererMaterialHandle c = create();
    ColorF32 red = {1, 0, 0, 1};
    material_set_color3(r, c, "tint", &red);
    // A different colour still uses the same shader pipeline record.
    EXPECT_EQ(rec(a)->pipeline_index, rec(c)->pipeline_index);  // another colour, one shader pipeline record
    EXPECT_EQ(word_f(a, 0), 0.0f);
    EXPECT_EQ(word_f(b, 0), 2.0f);
    // Equal again: they meet once b has gone a frame unwritten.
    material_set_float(r, b, "roughness", 0.0f);
    frames(2);
    EXPECT_EQ(rec(a), rec(b));
}

// A material written before every step stays queued and out of the map. One step without a write
// lets it be interned.
TEST_F(Materials, MaterialsWrittenEveryFrameAreNeverInterned) {
    RendererMaterialHandle a = create();
    for (u32 f = 0; f < 6; ++f) {
        material_set_float(r, a, "roughness", (f32)f + 1.0f);
        frames(1);
        EXPECT_NE(queued(a), 0xFFFFFFFFu);
        EXPECT_FALSE(rec(a)->in_map);
    }
    frames(1);
    EXPECT_TRUE(rec(a)->in_map);
}

TEST_F(Materials, DenseMovesKeepTheMapRight) {
    RendererMaterialHandle a = create();
    material_set_float(r, a, "roughness", 1.0f);
    RendererMaterialHandle b = create();
    material_set_float(r, b, "roughness", 2.0f);
    frames(2);
    ASSERT_TRUE(rec(b)->in_map);
    // Releasing a moves b's record (the last) into a's place.
    renderer_release_material(r, a);
    // After the move, b's record is still found in the map, so a later equal material c joins it.
    ASSERT_TRUE(rec(b)->in_map);
    RendererMaterialHandle c = create();
    material_set_float(r, c, "roughness", 2.0f);
    frames(2);
    EXPECT_EQ(rec(b), rec(c));
    EXPECT_EQ(rec(b)->share_count, 2u);
    // The content hash is wyhash over the words, seeded by pipelines, counts and bindings.
    const RendererMaterial* m = rec(b);
    // The stored content hash must equal a fresh computation over the record.
    EXPECT_EQ(m->content_hash, renderer_material_content_hash(r, m));
}

// Instances form a list per material, with the newest at its head: 9, then 5, then 3.
TEST_F(Materials, InstanceListsLinkAndUnlink) {
    RendererMaterialHandle a = create();
    renderer_material_add_instance(r, a, 3);
    renderer_material_add_instance(r, a, 5);
    renderer_material_add_instance(r, a, 9);
    EXPECT_EQ(renderer_material_slot(r, a)->first_instance, 9u);
    // Removing the head makes 5 the new head.
    renderer_material_remove_instance(r, 9);
    EXPECT_EQ(renderer_material_slot(r, a)->first_instance, 5u);
    // Removing the tail 3 ends the list at 5 with 0xFFFFFFFF and clears 3's material to 0.
    renderer_material_remove_instance(r, 3);
    EXPECT_EQ(r->materials->instance_next[5], 0xFFFFFFFFu);
    EXPECT_EQ(r->materials->instance_material[3], 0u);
}

// A feature output named "albedo" is bound to the material property of the same name. Publishing a
// texture and refreshing rewrites both the word and the stored handle.
TEST_F(Materials, FeatureOutputsBindByNameAndFollowRefreshes) {
    RendererFeatureDesc f = feature_desc("probe", {RENDERER_PHASE_HDR_OPAQUE});
    f.outputs[0] = RendererFeatureOutputDesc{"albedo", 0, 3};
    RendererFeatureHandle feature = renderer_add_feature(r, &f);
    renderer_update_features(r);
    renderer_refresh_feature_outputs(r);
    RendererMaterialHandle a = create();
    GpuTexture black = {(u32)r->black_texture, (u32)(r->black_texture >> 32)};
    EXPECT_EQ(words(a)[8], gpu_get_bindless_index(black));  // the output's default while nothing is published
    u8 pixel[4] = {9, 9, 9, 255};
    GpuTextureDesc td = {};
    td.data = pixel;
    td.data_size = 4;
    td.data_type = GPU_TEXTURE_DATA_RGBA8_LINEAR;
    td.width = 1;
    td.height = 1;
    GpuTexture t = gpu_make_texture(&td);
    renderer_feature_publish(r, feature, "albedo", gpu_texture_bits(t));
    renderer_update_features(r);
    renderer_refresh_feature_outputs(r);
    EXPECT_EQ(words(a)[8], gpu_get_bindless_index(t));
    EXPECT_EQ(gpu_texture_bits(rec(a)->mat.properties.items[3].value.tex.texture), gpu_texture_bits(t));
}

TEST_F(Materials, DescriptionsSwitchToTheVariantOfTheRenderersMode) {
    const ShaderVariantBlobAsset* gbuffer =
        (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_GBUFFER);
    const ShaderVariantBlobAsset* taau = (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_TAAU);
    MaterialDesc d = desc;
    renderer_material_desc_from_shader(r, &d, gbuffer, taau, "switched");  // a forward renderer: unchanged
    // On a forward renderer the description is left byte for byte unchanged.
    EXPECT_EQ(memcmp(&d, &desc, sizeof d), 0);
    RendererInitDesc g = {};
    g.gbuffer_enabled = 1;
    RendererState* gr = init(g);
    // Depth compare and culling set before the switch survive it, while the name and the gbuffer
    // flag change.
    d.pipeline.depth_compare = GPU_COMPARE_LESS;
    d.pipeline.cull_mode = GPU_CULL_FRONT;
    renderer_material_desc_from_shader(gr, &d, gbuffer, taau, "switched");
    EXPECT_STREQ(d.pipeline.name, "switched");
    EXPECT_EQ(d.pipeline.depth_compare, (u32)GPU_COMPARE_LESS);
    EXPECT_EQ(d.pipeline.cull_mode, (u32)GPU_CULL_FRONT);
    EXPECT_EQ(d.is_gbuffer, 1u);
    EXPECT_EQ(d.is_taau, 0u);
    RendererMaterialHandle h = renderer_create_material(gr, &d);
    // The record's vertex code comes from the gbuffer variant.
    EXPECT_EQ(renderer_shader_record(gr, renderer_material_shader(gr, h)->pipeline_index)->desc_copy->vs_code_len, gbuffer->vs_bytecode.size);
    // A transparent material's record carries the flag the pipeline info reports.
    MaterialDesc t = desc;
    t.is_transparent = 1;
    RendererMaterialHandle th = renderer_create_material(r, &t);
    EXPECT_EQ(renderer_material_pipeline_info(r, th).is_transparent, 1u);
    // A transparent material reports depth_write 0, although the base description enables depth
    // write.
    EXPECT_EQ(renderer_material_pipeline_info(r, th).depth_write, 0u);
}

// The reflection tables must match the layout: MaterialProperty's last field is a union tagged by
// its "type" field, and Material's properties field has capacity 64 with items offset relative to
// the field.
TEST(MaterialReflection, RecordsDescribeTheirLayout) {
    EXPECT_EQ(RendererMaterial_type.size, (u32)sizeof(RendererMaterial));
    const FieldDesc& value = MaterialProperty_type.fields[MaterialProperty_type.field_count - 1];
    EXPECT_EQ(value.kind, (u32)FIELD_KIND_UNION);
    EXPECT_EQ(value.offset, (u32)offsetof(MaterialProperty, value));
    EXPECT_STREQ(MaterialProperty_type.fields[value.tag_field].name, "type");
    const FieldDesc& props = Material_type.fields[1];
    EXPECT_EQ(props.capacity, 64u);
    EXPECT_EQ(props.items_offset, (u32)(offsetof(Material, properties.items) - offsetof(Material, properties)));
    EXPECT_EQ(MaterialSrvSemantic_enum.count, 21u);
}

TEST_F(Materials, InitMakesTheBuiltInMaterials) {
    RendererMaterialState* m = r->materials;
    // Five of the built-in materials are looked up and must resolve.
    for (RendererMaterialHandle h : {m->standard_static, m->standard_skinned, m->standard_blendshape_gbuffer, m->standard_final,
                                     m->standard_final_fx})
        ASSERT_NE(rec(h), nullptr);
    const RendererMaterial* s = rec(m->standard_static);
    EXPECT_STREQ(renderer_shader_record(r, s->pipeline_index)->name, "standard_static");
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(renderer_material_words(r, s)[i], 0x3F800000u);  // colour (1, 1, 1, 1)
    EXPECT_STREQ(renderer_shader_record(r, rec(m->standard_final)->pipeline_index)->name, "standard_final");
}

}  // namespace
