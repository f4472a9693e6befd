// Materials from cooked blobs (keyword variants, shadow and extra passes, property values and
// reloads), textures from texture assets and the material and texture unload hooks. Blobs are
// written with the blob builder and handed to an asset system as in-memory entries.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/asset_hooks.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"
#include "renderer_test_support.h"

namespace {

const TypeDesc kPropertyType = {"MaterialPropertyBlob", 36, 4, 0, 1, nullptr, 0, nullptr};
const TypeDesc kKeywordType = {"MaterialKeywordBlob", 16, 4, 0, 1, nullptr, 0, nullptr};
const TypeDesc kPassType = {"MaterialPassBlob", 100, 4, 0, 1, nullptr, 0, nullptr};
const TypeDesc kShaderPropertyType = {"MaterialShaderPropertyBlob", 20, 4, 0, 1, nullptr, 0, nullptr};

// Keyword pair written into keyword arrays. An empty value makes a flag-only keyword: {"B", ""}
// shows up as plain "B" in the variant key, while {"A", "2"} shows up as "A_2".
struct Kw {
    const char* name;
    const char* value;
};
// One property of a material shader layout. The offset is counted in u32 words of the shared
// material data slice. The type is narrowed to a byte when it is written.
struct LayoutProp {
    const char* name;
    u32 type;
    u16 offset;
    u16 array_count;
};
// A value a material asset sets. For non-texture types all 16 bytes of v are copied. For
// MAT_PROP_TEXTURE only texture_path and texture_handle are used: a null path is written as an
// empty string, and a zero handle leaves the lookup to the path.
struct PropValue {
    const char* name;
    u32 type;
    f32 v[4];
    const char* texture_path;  // MAT_PROP_TEXTURE
    u64 texture_handle;
};
// An extra material pass with its own source, phase, order and keywords. It also names its own
// layout and variant handles, which the renderer checks against the base shader's layout.
struct PassDesc {
    const char* source;
    u32 phase;
    i32 order;
    u32 state_mask;
    b32 depth_write;
    std::vector<Kw> keywords;
    u64 layout, variant;
};

// Finishes the builder into an image taken from the thread's scratch arena, copies it into an
// owned vector and closes the builder. The caller keeps valid bytes after the builder is gone.
std::vector<u8> finish(BlobBuilder* b, BlobAssetHeader* header, const char* type) {
    u32 size = 0;
    Allocator a;
    Arena* arena = tctx_scratch(nullptr);
    allocator_from_arena(&a, arena);
    void* image = blob_builder_finish(b, header, type, &size, &a);
    std::vector<u8> out((u8*)image, (u8*)image + size);
    blob_builder_close(b);
    return out;
}

// An empty list leaves the array field as the builder zeroed it, so a material or pass without
// keywords carries no keyword array at all.
void keywords(BlobBuilder* b, BlobArray* field, const std::vector<Kw>& list) {
    if (list.empty()) return;
    MaterialKeywordBlob* k = (MaterialKeywordBlob*)blob_builder_array(b, field, (u32)list.size(), &kKeywordType, 4);
    for (size_t i = 0; i < list.size(); ++i) {
        blob_builder_string(b, &k[i].name, list[i].name, (u32)strlen(list[i].name));
        blob_builder_string(b, &k[i].value, list[i].value, (u32)strlen(list[i].value));
    }
}

// Builds a MaterialShaderBlobAsset: `words` becomes material_data_size, the number of u32 words
// each material's data slice holds. Each LayoutProp becomes one property entry with its name,
// type, offset and array count.
std::vector<u8> layout_blob(u32 words, const std::vector<LayoutProp>& props) {
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(nullptr), 0);
    MaterialShaderBlobAsset* root = (MaterialShaderBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialShaderBlobAsset), 16, nullptr);
    root->material_data_size = words;
    MaterialShaderPropertyBlob* p =
        (MaterialShaderPropertyBlob*)blob_builder_array(&b, &root->properties, (u32)props.size(), &kShaderPropertyType, 4);
    for (size_t i = 0; i < props.size(); ++i) {
        blob_builder_string(&b, &p[i].name, props[i].name, (u32)strlen(props[i].name));
        // The blob keeps the type in a byte; values past 255 would not survive this cast.
        p[i].type = (u8)props[i].type;
        p[i].offset = props[i].offset;
        p[i].array_count = props[i].array_count;
    }
    return finish(&b, &root->header, "MaterialShaderBlobAsset");
}

// Defaults describe a forward material with depth writes on and no slope bias. A zero slope lets
// the renderer pick its own bias, which the shadow test expects to be -3.4.
struct MaterialRecipe {
    const char* source = "shaders/lit.glsl";
    u64 layout = 0, variant = 0;
    std::vector<Kw> keywords;
    std::vector<PropValue> props;
    std::vector<PassDesc> passes;
    b32 depth_write = 1;
    f32 slope = 0.0f;
};

// Writes the root record's fixed fields first, then the property values, keywords and passes. Each
// array is only created when its list is non-empty, so absent lists stay unset in the blob.
std::vector<u8> material_blob(const MaterialRecipe& s) {
    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(nullptr), 0);
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 16, nullptr);
    blob_builder_string(&b, &m->shader_source.path, s.source, (u32)strlen(s.source));
    m->material_shader_handle = s.layout;
    m->variant_handle = s.variant;
    // The main pass always tests depth and culls back faces. Extra passes are written with
    // front-face culling below, so the two can be told apart in pipeline state.
    m->depth_test = 1;
    m->depth_write = s.depth_write;
    m->cull_mode = GPU_CULL_BACK;
    m->slope_scaled_depth_bias = s.slope;
    if (!s.props.empty()) {
        MaterialPropertyBlob* p = (MaterialPropertyBlob*)blob_builder_array(&b, &m->properties, (u32)s.props.size(), &kPropertyType, 4);
        for (size_t i = 0; i < s.props.size(); ++i) {
            blob_builder_string(&b, &p[i].name, s.props[i].name, (u32)strlen(s.props[i].name));
            p[i].type = s.props[i].type;
            if (s.props[i].type == MAT_PROP_TEXTURE) {
                // The reference lies at a 4-byte offset: its path is a StringBlob, the rest is stored bytewise.
                const char* path = s.props[i].texture_path ? s.props[i].texture_path : "";
                blob_builder_string(&b, (StringBlob*)(void*)p[i].value, path, (u32)strlen(path));
                // The type hash tells the renderer which asset type the reference names. It is
                // copied bytewise because value is a byte array with no alignment guarantee for a
                // u32.
                u32 typehash = fnv1a32_cstr("TextureBlobAsset");
                memcpy(&p[i].value[offsetof(BlobAssetRef, typehash)], &typehash, 4);
                blob_store_u64(&p[i].value[MATERIAL_PROPERTY_TEXTURE_HANDLE], s.props[i].texture_handle);
            } else {
                // Always 16 bytes, whatever the type: a FLOAT uses v[0] and ignores the rest. A
                // UINT gets its raw bit pattern through v, as the property test does with the
                // value 9.
                memcpy(p[i].value, s.props[i].v, 16);
            }
        }
    }
    keywords(&b, &m->keywords, s.keywords);
    if (!s.passes.empty()) {
        MaterialPassBlob* p = (MaterialPassBlob*)blob_builder_array(&b, &m->passes, (u32)s.passes.size(), &kPassType, 4);
        for (size_t i = 0; i < s.passes.size(); ++i) {
            const PassDesc& d = s.passes[i];
            blob_builder_string(&b, &p[i].source, d.source, (u32)strlen(d.source));
            p[i].phase = d.phase;
            p[i].order = d.order;
            p[i].state_mask = d.state_mask;
            p[i].depth_write = d.depth_write;
            p[i].cull_mode = GPU_CULL_FRONT;
            // The pass record keeps its handles as raw byte storage, so they are written with
            // blob_store_u64 rather than assigned.
            blob_store_u64(p[i].material_shader_handle, d.layout);
            blob_store_u64(p[i].variant_handle, d.variant);
            keywords(&b, &p[i].keywords, d.keywords);
        }
    }
    return finish(&b, &m->header, "MaterialBlobAsset");
}

// The cooked texture record the renderer reads (header, image reference, format, size, sRGB).
struct TextureRecord {
    BlobAssetHeader header;
    // Points at the raw pixel bytes, which texture_asset registers as a separate untyped asset
    // under the texture path plus ".r16".
    BlobAssetRef image;
    u32 format, width, height;
    b32 is_srgb;
};

// 64-bit FNV-1a of the whole string, the same form the tests expect in variant_key. For example, a
// shadow pass with the single flag keyword "S" expects fnv64("S").
u64 fnv64(const std::string& s) { return fnv1a64(s.data(), s.size()); }

// Each test gets an asset system with built-ins skipped, and one layout and one variant registered
// in SetUp. make must be called before create, rec or word, since they all read r.
struct MaterialAssets : RendererFixture {
    AssetSystem* assets = nullptr;
    RendererState* r = nullptr;
    u64 layout = 0, variant = 0;

    void SetUp() override {
        RendererFixture::SetUp();
        AssetSystemInitDesc d = {};
        // With built-ins skipped, only the entries this fixture adds are resident, so a handle of
        // 0 or an unknown path really names nothing.
        d.skip_builtin = 1;
        d.heap_reserve = KX_MB(16);
        d.lane_heap_reserve = KX_MB(16);
        assets = asset_system_create(&d);
        // Eight words: tint starts at word 0, rough at 3, albedo at 4, count at 5 and xform at 6.
        // The property tests read words 3, 4 and 5 by these offsets.
        layout = add("shaders/lit_material.kxa", layout_blob(8, {{"tint", MAT_PROP_VEC3, 0, 0}, {"rough", MAT_PROP_FLOAT, 3, 0},
                                                                   {"albedo", MAT_PROP_TEXTURE, 4, 0}, {"count", MAT_PROP_UINT, 5, 0},
                                                                   {"xform", MAT_PROP_FLOAT, 6, 0}}),
                     "MaterialShaderBlobAsset");
        const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_FORWARD);
        // header.asset_size is the whole cooked variant's length, so the embedded forward variant
        // is copied entirely and can be registered as an ordinary asset.
        std::vector<u8> bytes((const u8*)v, (const u8*)v + v->header.asset_size);
        variant = add("cooked/shaders/lit_d3d12.kxa", bytes, "ShaderVariantBlobAsset");
    }
    // The desc is taken by value, so the caller's flags (gbuffer, pass limits) are kept and only
    // the asset system is filled in before init.
    RendererState* make(RendererInitDesc desc = {}) {
        desc.assets = assets;
        r = init(desc);
        return r;
    }
    u64 add(const char* path, const std::vector<u8>& bytes, const char* type) {
        // The bytes are copied into the asset system's own heap, 16-aligned, so the registered
        // entry does not point into a test vector that may go away.
        void* copy = allocator_alloc(&assets->heap, bytes.size(), 16, 0);
        memcpy(copy, bytes.data(), bytes.size());
        return asset_add_memory(assets, path, copy, (u32)bytes.size(), type);
    }
    MaterialRecipe recipe() {
        MaterialRecipe s;
        s.layout = layout;
        s.variant = variant;
        return s;
    }
    // Holds the bytes of the blob most recently passed to create; each call to create replaces
    // them.
    std::vector<u8> blob_store;
    RendererMaterialHandle create(const MaterialRecipe& s) {
        blob_store = material_blob(s);
        return renderer_create_material_from_asset(r, assets, (MaterialBlobAsset*)blob_store.data());
    }
    const RendererMaterial* rec(RendererMaterialHandle h) { return renderer_material_shader(r, h); }
    const RendererShaderRecord* pipeline(u32 index) { return renderer_shader_record(r, index); }
    // The slice is read as u32 words; memcpy reinterprets one word's bits as a float without an
    // aliasing cast.
    f32 word(RendererMaterialHandle h, u32 i) {
        f32 f;
        memcpy(&f, &renderer_material_words(r, rec(h))[i], 4);
        return f;
    }
    // Registers `bytes` bytes of value 7 as the image, then a TextureBlobAsset record that points
    // to it, and returns the record's handle. The byte count is separate from w and h so a test
    // can give a wrong size: 8191 bytes for a 64x64 R16 image, whose expected size is 8192.
    u64 texture_asset(const char* path, u32 format, u32 w, u32 h, u32 bytes) {
        std::vector<u8> data(bytes, 7);
        std::string image_path = std::string(path) + ".r16";
        u64 image = add(image_path.c_str(), data, nullptr);
        BlobBuilder b;
        blob_builder_open(&b, tctx_scratch(nullptr), 0);
        TextureRecord* t = (TextureRecord*)blob_builder_alloc(&b, sizeof(TextureRecord), 16, nullptr);
        blob_builder_string(&b, &t->image.path, image_path.c_str(), (u32)image_path.size());
        t->image.handle = image;
        // The image is an untyped byte asset, so the reference carries the hash of "u8" rather
        // than of a cooked type.
        t->image.typehash = fnv1a32_cstr("u8");
        t->format = format;
        t->width = w;
        t->height = h;
        return add(path, finish(&b, &t->header, "TextureBlobAsset"), "TextureBlobAsset");
    }
};

// The expected key sorts keywords by name, joins name and value with "_", separates entries with
// "|", and appends the renderer-mode keyword because gbuffer is on. Here {"B", ""} and {"A", "2"}
// give "A_2|B|KX_RENDERER_GBUFFER". The pipeline is named after the shader source path.
TEST_F(MaterialAssets, KeywordsAndRendererModesChooseTheVariantKey) {
    RendererInitDesc d = {};
    d.gbuffer_enabled = 1;
    make(d);
    MaterialRecipe s = recipe();
    s.keywords = {{"B", ""}, {"A", "2"}};
    RendererMaterialHandle h = create(s);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(pipeline(rec(h)->pipeline_index)->variant_key, fnv64("A_2|B|KX_RENDERER_GBUFFER"));
    EXPECT_STREQ(pipeline(rec(h)->pipeline_index)->name, "shaders/lit.glsl");
}

// With no keywords and no renderer-mode keyword, the key is 0 and not the hash of an empty string.
TEST_F(MaterialAssets, PlainForwardMaterialHasKeyZero) {
    make();
    RendererMaterialHandle h = create(recipe());
    EXPECT_EQ(pipeline(rec(h)->pipeline_index)->variant_key, 0u);
}

// With gbuffer enabled, the shadow pass key is still just its own "S": neither the material
// keywords nor the gbuffer keyword reach it. Its state is forced as well: the -3.4 default slope
// (recipe slope 0), no culling despite the pass's front culling, depth clip off and no colour
// attachments.
TEST_F(MaterialAssets, ShadowPassGetsItsOwnKeywordsAndDefaultSlopeBias) {
    RendererInitDesc d = {};
    d.gbuffer_enabled = 1;
    make(d);
    MaterialRecipe s = recipe();
    s.passes = {{"shaders/shadow.glsl", MATERIAL_PASS_PHASE_SHADOW, 0, 0, 1, {{"S", ""}}, layout, variant}};
    RendererMaterialHandle h = create(s);
    u32 shadow = rec(h)->shadow_pipeline_index;
    // 0xFFFFFFFF marks a material with no shadow pipeline.
    ASSERT_NE(shadow, 0xFFFFFFFFu);
    const RendererShaderRecord* p = pipeline(shadow);
    EXPECT_EQ(p->variant_key, fnv64("S"));
    EXPECT_EQ(p->desc_copy->slope_scaled_depth_bias, -3.4f);
    EXPECT_EQ(p->desc_copy->cull_mode, (u32)GPU_CULL_NONE);
    EXPECT_EQ(p->desc_copy->depth_clip_disable, 1u);
    EXPECT_EQ(p->desc_copy->color_attachment_count, 0u);
}

TEST_F(MaterialAssets, ExtraPassesKeepFourAndWarnPastTheInstanceLimit) {
    RendererInitDesc d = {};
    d.max_passes_per_instance = 3;
    make(d);
    MaterialRecipe s = recipe();
    // Five extra passes with phase 3, state mask 4 and orders 10 to 14. Only four are kept, and
    // extra_order[3] == 13 shows the first four are kept in declaration order.
    for (i32 i = 0; i < 5; ++i) s.passes.push_back({"shaders/extra.glsl", 3, 10 + i, 4, 0, {}, layout, variant});
    LogCapture log;
    RendererMaterialHandle h = create(s);
    const RendererMaterial* m = rec(h);
    EXPECT_EQ(m->extra_pass_count, 4u);
    EXPECT_EQ(m->extra_order[3], 13);
    u32 warnings = 0;
    // Exactly two logged messages may mention the limit; one of them must be the full warning
    // checked below.
    for (u32 i = 0; i < log.count; ++i)
        if (std::string(log.messages[i]).find("max_passes_per_instance=3") != std::string::npos) ++warnings;
    EXPECT_EQ(warnings, 2u);
    EXPECT_TRUE(log.has("rendering",
                        "renderer: material 'shaders/lit.glsl' declares 3 extra pass(es) but the renderer was created with "
                        "max_passes_per_instance=3 — raise it or the extra draws are dropped once the instance index buffer fills"));
    // state_mask 4 with depth_write 0: the pass writes no depth, the main pass keeps its own.
    EXPECT_EQ(pipeline(m->extra_pipeline[0])->depth_write, 0u);
    EXPECT_EQ(pipeline(m->pipeline_index)->depth_write, 1u);
}

// Of four passes, only the last is kept. The first's layout puts rough at word 2 against the
// base's 3, the second adds a property the base lacks, and the third names handles 0. The log
// names the third one "pass 2", its zero-based index.
TEST_F(MaterialAssets, BrokenOrMissingPassesAreSkippedWithAnError) {
    make();
    u64 other = add("shaders/other_material.kxa", layout_blob(8, {{"rough", MAT_PROP_FLOAT, 2, 0}}), "MaterialShaderBlobAsset");
    u64 stranger = add("shaders/stranger_material.kxa", layout_blob(8, {{"glint", MAT_PROP_FLOAT, 3, 0}}), "MaterialShaderBlobAsset");
    MaterialRecipe s = recipe();
    s.passes = {{"shaders/moved.glsl", 3, 0, 0, 1, {}, other, variant},
                {"shaders/stranger.glsl", 3, 0, 0, 1, {}, stranger, variant},
                {"shaders/missing.glsl", 3, 0, 0, 1, {}, 0, 0},
                {"shaders/good.glsl", 3, 5, 0, 1, {}, layout, variant}};
    LogCapture log;
    RendererMaterialHandle h = create(s);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(rec(h)->extra_pass_count, 1u);
    EXPECT_EQ(rec(h)->extra_order[0], 5);
    EXPECT_TRUE(log.has("rendering",
                        "material 'shaders/lit.glsl': pass shader 'shaders/moved.glsl' @material property 'rough' is at u32 offset 2 (1 "
                        "u32s) but the base shader has it at 3 (1 u32s) — layouts must match, all passes share one slice; pass skipped"));
    EXPECT_TRUE(log.has("rendering",
                        "material 'shaders/lit.glsl': pass shader 'shaders/stranger.glsl' declares @material property 'glint' the base "
                        "shader does not have — all passes share one data slice; pass skipped"));
    EXPECT_TRUE(log.has("rendering", "material 'shaders/lit.glsl': pass 2 shader 'shaders/missing.glsl' is not resident; pass skipped"));
}

// Checks each mismatch case in one material. tint is a COLOR3 given for a VEC3 slot: 0.5 is
// converted to about 0.214 and the record keeps type COLOR3. rough (VEC2) and xform (MAT4) hit
// FLOAT slots and are ignored, so word 3 stays 0. matrix is a MAT4 and is dropped. count lands as
// the raw integer 9 in word 5.
TEST_F(MaterialAssets, PropertyValuesFollowTheirTypes) {
    make();
    MaterialRecipe s = recipe();
    s.props = {{"tint", MAT_PROP_COLOR3, {0.5f, 0.5f, 0.5f, 0.0f}, nullptr, 0},
               {"rough", MAT_PROP_VEC2, {1, 2, 0, 0}, nullptr, 0},
               {"xform", MAT_PROP_MAT4, {}, nullptr, 0},
               {"count", MAT_PROP_UINT, {}, nullptr, 0},
               {"matrix", MAT_PROP_MAT4, {}, nullptr, 0}};
    // Puts the integer 9 in the first word as little-endian bytes, which the test later reads back
    // as u32 word 5.
    memcpy(s.props[3].v, "\x09\x00\x00\x00", 4);
    LogCapture log;
    RendererMaterialHandle h = create(s);
    EXPECT_NEAR(word(h, 0), 0.214f, 0.0005f);  // a colour given for a vector is converted
    EXPECT_EQ(rec(h)->mat.properties.items[0].type, (u32)MAT_PROP_COLOR3);
    EXPECT_EQ(word(h, 3), 0.0f);
    EXPECT_TRUE(log.has("rendering",
                        "material 'shaders/lit.glsl': property 'rough' declared MAT_PROP_FLOAT by the shader but the material asset sets "
                        "it as MAT_PROP_VEC2 — value ignored"));
    EXPECT_TRUE(log.has("rendering", "material 'shaders/lit.glsl': property 'xform' declared MAT_PROP_FLOAT by the shader but the material asset sets it as MAT_PROP_MAT4 — value ignored"));
    EXPECT_TRUE(log.has("rendering", "material 'shaders/lit.glsl': property 'matrix' has type MAT_PROP_MAT4 which cannot be applied from an asset — value dropped"));
    EXPECT_EQ(renderer_material_words(r, rec(h))[5], 9u);
}

TEST_F(MaterialAssets, TexturesByHandleOrPath) {
    make();
    // R16 needs two bytes per texel: 64 * 64 * 2 = 8192 bytes.
    u64 tex = texture_asset("textures/height.kxa", TEX_FORMAT_RAW_R16, 64, 64, 64 * 64 * 2);
    MaterialRecipe s = recipe();
    s.props = {{"albedo", MAT_PROP_TEXTURE, {}, "textures/height.kxa", 0}};
    RendererMaterialHandle h = create(s);
    // The material bound the texture by path with handle 0. Word 4 (albedo) must hold the same
    // bindless index that a direct request for the texture returns.
    GpuTexture t = renderer_texture_from_asset(r, assets, tex);
    ASSERT_NE(t.gen, 0u);
    EXPECT_EQ(renderer_material_words(r, rec(h))[4], gpu_get_bindless_index(t));
    EXPECT_EQ(gpu_texture_bits(renderer_texture_from_asset(r, assets, tex)), gpu_texture_bits(t));  // from the list
    EXPECT_TRUE(renderer_texture_asset_ready(r, assets, tex));
    // A path that names no asset: the value waits (result 0).
    MaterialRecipe later = recipe();
    later.props = {{"albedo", MAT_PROP_TEXTURE, {}, "textures/later.kxa", 0}};
    std::vector<u8> blob = material_blob(later);
    // A path that names no resident asset makes the apply return 0 instead of binding anything.
    EXPECT_EQ(renderer_material_apply_asset_properties(r, h, assets, (MaterialBlobAsset*)blob.data()), 0u);
}

TEST_F(MaterialAssets, ShortR16TextureIsRefused) {
    make();
    // 8191 is one byte short of the 8192 that 64x64 R16 needs, so the texture is refused: gen 0,
    // an error in the log, and the asset never reports ready.
    u64 tex = texture_asset("textures/short.kxa", TEX_FORMAT_RAW_R16, 64, 64, 8191);
    LogCapture log;
    EXPECT_EQ(renderer_texture_from_asset(r, assets, tex).gen, 0u);
    EXPECT_TRUE(log.has("rendering", "renderer: R16 texture is 8191 bytes, expected 64x64"));
    EXPECT_FALSE(renderer_texture_asset_ready(r, assets, tex));
}

TEST_F(MaterialAssets, TextureUnloadRebindsDefaultsAndRetiresTheTexture) {
    make();
    u64 tex = texture_asset("textures/a.kxa", TEX_FORMAT_RAW_R16, 4, 4, 32);
    MaterialRecipe s = recipe();
    s.props = {{"albedo", MAT_PROP_TEXTURE, {}, nullptr, tex}};
    // Both materials come from the same recipe, with the texture referenced only by handle. After
    // the two updates the test requires them to share one record.
    RendererMaterialHandle a = create(s);
    RendererMaterialHandle b = create(s);
    renderer_update_materials(r);
    renderer_update_materials(r);
    ASSERT_EQ(rec(a), rec(b));
    GpuTexture t = renderer_texture_from_asset(r, assets, tex);
    ASSERT_EQ(gpu_texture_bits(rec(a)->mat.properties.items[2].value.tex.texture), gpu_texture_bits(t));
    // Unloading must rebind every property that used the texture to the white texture, in both the
    // material words and the property record. It must keep the record in the map, recompute its
    // content hash, and move the texture from the live list to the retired list.
    renderer_on_texture_asset_unload(assets, tex, r);
    // white_texture packs a GpuTexture as a u64, low half first, which is the form
    // gpu_texture_bits returns.
    GpuTexture white = {(u32)r->white_texture, (u32)(r->white_texture >> 32)};
    EXPECT_EQ(renderer_material_words(r, rec(a))[4], gpu_get_bindless_index(white));
    EXPECT_EQ(gpu_texture_bits(rec(a)->mat.properties.items[2].value.tex.texture), r->white_texture);
    EXPECT_TRUE(rec(a)->in_map);
    EXPECT_EQ(rec(a)->content_hash, renderer_material_content_hash(r, rec(a)));
    EXPECT_EQ(r->materials->textures.count, 0u);
    ASSERT_EQ(r->materials->retired_textures.count, 1u);
    // Frames f, f + 1 and f + 2 may still read it; the step of frame f + 3 destroys it.
    const u64 f = gpu_get_frame_index();
    // The retired texture survives the release calls of frames f, f + 1 and f + 2, and is gone
    // after the call in frame f + 3. Afterwards the GPU no longer knows its descriptor.
    for (u32 step = 0; step < 4; ++step) {
        EXPECT_EQ(gpu_get_frame_index(), f + step);
        gpu_begin_frame();
        renderer_release_retired_textures(r);
        gpu_end_frame();
        EXPECT_EQ(r->materials->retired_textures.count, step < 3 ? 1u : 0u) << "frame " << f + step;
    }
    GpuTextureInfo info;
    EXPECT_FALSE(gpu_get_texture_desc(t, &info));
}

// A texture asset released after the renderer shut down reaches no freed renderer through its
// release hooks; a hook of another owner on the same type stays and keeps its place.
TEST_F(MaterialAssets, ShutdownRemovesTheRenderersReleaseHooks) {
    make();
    u64 tex = texture_asset("textures/late.kxa", TEX_FORMAT_RAW_R16, 4, 4, 32);
    ASSERT_NE(renderer_texture_from_asset(r, assets, tex).gen, 0u);
    // Statics, because a lambda without captures is needed to convert to a plain function pointer.
    // They are reset each run so a repeated test starts at zero.
    static u32 other_calls;
    other_calls = 0;
    static u32 other_owner;
    asset_add_release_hook(assets, fnv1a32_cstr("TextureBlobAsset"),
                           [](AssetSystem*, AssetHandle, void* user) { other_calls += user == &other_owner; }, &other_owner);
    const u32 hooks = assets->release_hooks.count;
    gpu_compile_jobs_wait();
    renderer_shutdown(r);
    // r has been shut down here, so it is taken off the fixture's renderer list.
    renderers.clear();
    // Shutdown takes exactly four hooks off the list, and the other owner's hook is not among
    // them.
    EXPECT_EQ(assets->release_hooks.count, hooks - 4);
    EXPECT_EQ(asset_remove_release_hooks(assets, r), 0u);  // nothing of it is left
    // Releasing the texture afterwards must reach only the other owner's hook, once, and leave the
    // asset's state at 0.
    asset_release(assets, tex);
    EXPECT_EQ(asset_get_state(assets, tex), 0u);
    EXPECT_EQ(other_calls, 1u);
}

TEST_F(MaterialAssets, MalformedBlobsAreRefusedNotFatal) {
    make();
    MaterialRecipe s = recipe();
    s.props = {{"rough", MAT_PROP_FLOAT, {0.5f}, nullptr, 0}};
    std::vector<u8> bytes = material_blob(s);
    MaterialBlobAsset* m = (MaterialBlobAsset*)bytes.data();
    // XOR with 1 flips the lowest bit, so the array no longer matches the property type; the same
    // XOR below restores the exact original.
    m->properties.typehash ^= 1;  // an array of another type
    LogCapture log;
    EXPECT_EQ(renderer_create_material_from_asset(r, assets, m), 0u);
    EXPECT_TRUE(log.has("rendering", "renderer_create_material_from_asset: malformed material blob; not made"));
    m->properties.typehash ^= 1;
    // Array offsets are self-relative: the entries start at the field's own address plus its
    // offset.
    MaterialPropertyBlob* p = (MaterialPropertyBlob*)((u8*)&m->properties + m->properties.offset);
    // The property array is valid again, but its first name points 1 MiB past the field, outside
    // the blob.
    p->name.offset = 1 << 20;  // a name outside the blob
    EXPECT_EQ(renderer_create_material_from_asset(r, assets, m), 0u);
    // A variant whose arrays pass the descriptor's capacities is refused, not fatal.
    const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_FORWARD);
    std::vector<u8> vb((const u8*)v, (const u8*)v + v->header.asset_size);
    ((ShaderVariantBlobAsset*)vb.data())->uniform_blocks.size = 40 * sizeof(GpuUniformBlockDesc);
    MaterialRecipe bad_variant = recipe();
    bad_variant.variant = add("cooked/shaders/broken_d3d12.kxa", vb, "ShaderVariantBlobAsset");
    EXPECT_EQ(create(bad_variant), 0u);
    EXPECT_TRUE(log.has("rendering", "renderer_create_material_from_asset: 'shaders/lit.glsl' has a malformed shader variant; not made"));
    // Thirteen uniform blocks from a cooked variant: refused with an error, not the record's fatal check.
    BlobBuilder bb;
    blob_builder_open(&bb, tctx_scratch(nullptr), 0);
    ShaderVariantBlobAsset* root = (ShaderVariantBlobAsset*)blob_builder_alloc(&bb, sizeof(ShaderVariantBlobAsset), 16, nullptr);
    static const TypeDesc kBlock = {"GpuUniformBlockDesc", 20, 4, 0, 1, nullptr, 0, nullptr};
    GpuUniformBlockDesc* blocks = (GpuUniformBlockDesc*)blob_builder_array(&bb, &root->uniform_blocks, 13, &kBlock, 4);
    // Thirteen blocks with distinct values per index, one more than the limit of 12 the log
    // message names.
    for (u32 i = 0; i < 13; ++i) blocks[i] = GpuUniformBlockDesc{GPU_STAGE_FRAGMENT, 16, i, 0, 100 + i};
    MaterialRecipe many = recipe();
    many.variant = add("cooked/shaders/many_d3d12.kxa", finish(&bb, &root->header, "ShaderVariantBlobAsset"), "ShaderVariantBlobAsset");
    EXPECT_EQ(create(many), 0u);
    EXPECT_TRUE(log.has("rendering", "renderer: shader variant cooked/shaders/many_d3d12.kxa declares 13 uniform blocks, max 12"));
    // A layout whose array lies outside is refused the same way.
    std::vector<u8> lb = layout_blob(8, {{"rough", MAT_PROP_FLOAT, 3, 0}});
    ((MaterialShaderBlobAsset*)lb.data())->properties.size = 4000;
    u64 bad = add("shaders/bad_material.kxa", lb, "MaterialShaderBlobAsset");
    MaterialRecipe b = recipe();
    b.layout = bad;
    EXPECT_EQ(create(b), 0u);
    EXPECT_TRUE(log.has("rendering", "renderer_create_material_from_asset: 'shaders/lit.glsl' has a malformed material layout; not made"));
}

// The material is made from a registered asset, so a blob replacement plus a refresh can reapply
// its values. The material/asset table maps the asset to the handle, and setting the same pair
// twice keeps a single entry.
TEST_F(MaterialAssets, ReloadsReapplyValuesAndUnloadReleases) {
    make();
    MaterialRecipe s = recipe();
    s.props = {{"rough", MAT_PROP_FLOAT, {0.25f}, nullptr, 0}};
    std::vector<u8> first = material_blob(s);
    u64 asset = add("materials/m.kxa", first, "MaterialBlobAsset");
    RendererMaterialHandle h =
        renderer_create_material_from_asset(r, assets, (MaterialBlobAsset*)asset_get_blob(assets, asset));
    renderer_material_queue_update(r, h, asset, asset_get_version(assets, asset));
    renderer_material_asset_set(r, asset, h);
    renderer_material_asset_set(r, asset, h);
    EXPECT_EQ(r->materials->asset_table.count, 1u);
    EXPECT_EQ(renderer_material_for_asset(r, asset), h);
    EXPECT_EQ(word(h, 3), 0.25f);
    // A reload with a new value and a new pass: only the value follows.
    MaterialRecipe changed = recipe();
    changed.props = {{"rough", MAT_PROP_FLOAT, {0.75f}, nullptr, 0}};
    changed.passes = {{"shaders/shadow.glsl", MATERIAL_PASS_PHASE_SHADOW, 0, 0, 1, {}, layout, variant}};
    std::vector<u8> second = material_blob(changed);
    // Copied into the asset heap like add does, since replace takes over the given pointer rather
    // than the test's vector.
    void* copy = allocator_alloc(&assets->heap, second.size(), 16, 0);
    memcpy(copy, second.data(), second.size());
    asset_replace_blob(assets, asset, copy, (u32)second.size());
    // The reload changes only values: rough becomes 0.75, but the new shadow pass is not built
    // (the index stays 0xFFFFFFFF). The slot records the asset version it was refreshed from.
    renderer_refresh_material_assets(r, assets);
    EXPECT_EQ(word(h, 3), 0.75f);
    EXPECT_EQ(rec(h)->shadow_pipeline_index, 0xFFFFFFFFu);
    EXPECT_EQ(renderer_material_slot(r, h)->source_version, asset_get_version(assets, asset));
    // Unloading the asset destroys the material and clears its table entry, so both lookups come
    // back empty.
    renderer_on_material_asset_unload(assets, asset, r);
    EXPECT_EQ(rec(h), nullptr);
    EXPECT_EQ(renderer_material_for_asset(r, asset), 0u);
}

}  // namespace
