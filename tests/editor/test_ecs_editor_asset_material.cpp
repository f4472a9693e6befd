// Cooked materials and textures opened as assets: a material cooked from its text opens in the
// INSPECTOR with its property rows, an edited colour or float commits into the live blob, the
// saved text reads back into the same blob field by field, and a texture opens too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "editor/editor_props_test_support.h"
#include "editor/editor_refs_test_support.h"
#include "editor/editor_rig.h"
#include "engine/assets/asset_validate.h"
#include "engine/assets/material_blob.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "lib/kxtext.h"
#include "lib/undo.h"
#include "test_support.h"

namespace {

// Cooks a material and a texture from text, opens them in the asset inspector, commits edits and
// saves them back as text. The fixture opens test assets, an undo history, the default row drawers
// and a fresh temporary working directory, so relative saves land there and are removed in
// TearDown. `add_cooked` cooks a text into a heap copy registered by path, and `draw` runs one
// inspector frame. `commit` builds a value source for the editor's asset and passes it a row
// result, which writes the source text. Tests cook the saved text again and compare it with the
// live blob field by field.
const char k_rock_text[] =
    "type MaterialBlobAsset\n"
    "version 23\n"
    "---\n"
    "shader_source \"shaders/lit.kxs\" u8\n"
    "depth_test true\n"
    "depth_write true\n"
    "depth_compare GPU_COMPARE_GREATER_EQUAL\n"
    "cull_mode GPU_CULL_BACK\n"
    "is_transparent false\n"
    "alpha_cutoff true\n"
    "alpha_to_coverage false\n"
    "blend\n"
    "  enabled true\n"
    "  src_factor GPU_BLEND_SRC_ALPHA\n"
    "  dst_factor GPU_BLEND_ONE_MINUS_SRC_ALPHA\n"
    "  op GPU_BLEND_OP_ADD\n"
    "  src_factor_alpha GPU_BLEND_ONE\n"
    "  dst_factor_alpha GPU_BLEND_ZERO\n"
    "  op_alpha GPU_BLEND_OP_ADD\n"
    "depth_bias 0.5\n"
    "slope_scaled_depth_bias 1.25\n"
    "properties 4\n"
    "  name \"roughness\"\n"
    "  type MAT_PROP_FLOAT\n"
    "  f 0.75\n"
    "\n"
    "  name \"tint\"\n"
    "  type MAT_PROP_COLOR4\n"
    "  c4\n"
    "    r 0.25\n"
    "    g 0.5\n"
    "    b 0.75\n"
    "    a 1.0\n"
    "\n"
    "  name \"albedo\"\n"
    "  type MAT_PROP_TEXTURE\n"
    "  tex \"textures/rock.kxa\" TextureBlobAsset\n"
    "\n"
    "  name \"layers\"\n"
    "  type MAT_PROP_UINT\n"
    "  u 3\n"
    "keywords 1\n"
    "  name \"USE_DETAIL\"\n"
    "  value \"1\"\n"
    "passes 1\n"
    "  source \"shaders/lit_shadow.kxs\"\n"
    "  phase 0\n"
    "  order -2\n"
    "  state_mask 3\n"
    "  cull_mode GPU_CULL_FRONT\n"
    "  depth_compare GPU_COMPARE_LESS\n"
    "  depth_write true\n"
    "  depth_bias 2.0\n"
    "  slope_scaled_depth_bias 4.0\n"
    "  keywords 1\n"
    "    name \"SHADOW\"\n"
    "    value \"ON\"\n";

// A texture source with a path reference and four scalar fields; "height" is edited to 64 in the
// texture test.
const char k_texture_text[] =
    "type TextureBlobAsset\n"
    "version 23\n"
    "---\n"
    "image \"textures/rock.png\" u8\n"
    "format 7\n"
    "width 256\n"
    "height 128\n"
    "is_srgb true\n";

// Converts a blob string to `std::string` so it can be compared with gtest.
std::string str_of(const StringBlob* s) { return refs_str(blob_string_get(s)); }

// The elements of a blob array, checked against the element type's name.
#define ITEMS_OF(T, a, n) ((const T*)BLOB_ARRAY_GET(T, const_cast<BlobArray*>(a), n))

struct AssetMaterialTest : PropsFixture {
    RefsAssets assets;
    // Created in SetUp and passed to every value source and commit.
    UndoHistory* history = nullptr;
    EditorAssetEditor ed = {};
    // The drawer registry lives in its own 1 MB arena, destroyed after the drawers are freed.
    Arena* drawer_arena = nullptr;
    Allocator drawer_alloc = {};
    EditorRowDrawerRegistry drawers = {};
    std::string previous, dir;
    // Typehashes of the type names, passed to `editor_asset_editor_open` with the asset's path.
    const u32 material_hash = fnv1a32_cstr("MaterialBlobAsset");
    const u32 texture_hash = fnv1a32_cstr("TextureBlobAsset");

    void SetUp() override {
        PropsFixture::SetUp();
        editor_rig_types();
        assets.open();
        UndoHistoryDesc hd = {};
        history = undo_create(&hd);
        drawer_arena = arena_create(KX_MB(1), 0);
        allocator_from_arena(&drawer_alloc, drawer_arena);
        editor_row_drawers_init(&drawers, &drawer_alloc, 0, 0);
        editor_row_drawers_register_defaults(&drawers, assets.system);
        // The old directory is kept so TearDown can return to it before removing the temporary
        // one.
        previous = std::filesystem::current_path().string();
        char pattern[] = "/tmp/kx_asset_mat_XXXXXX";
        // `mkdtemp` replaces the X's in `pattern`, so the pattern must be a writable array.
        dir = mkdtemp(pattern);
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        // The editor is closed before the working directory goes back and the temporary directory
        // is removed. The rest is torn down in reverse order of SetUp.
        editor_asset_editor_close(&ed, assets.system);
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
        editor_row_drawers_free(&drawers);
        arena_destroy(drawer_arena);
        undo_destroy(history);
        assets.close();
        PropsFixture::TearDown();
    }
    // Cooks `text` as `type` and adds the blob at `path`.
    AssetHandle add_cooked(const char* path, const char* text, const TypeDesc* type) {
        u32 size = 0;
        // The cooked blob sits in the temp arena, so it is copied onto the asset heap at 16-byte
        // alignment before it is registered.
        void* cooked = kxtext_to_blob(str_from_cstr(text), type, &size, &assets.temp.a);
        EXPECT_NE(cooked, nullptr) << text;
        // A failed cook returns handle 0, which every caller asserts against.
        if (!cooked) return 0;
        void* b = allocator_alloc(&assets.system->heap, size, 16, 0);
        memcpy(b, cooked, size);
        return asset_add_memory(assets.system, path, b, size, type->name);
    }
    MaterialBlobAsset* material(AssetHandle h) { return (MaterialBlobAsset*)asset_get_blob(assets.system, h); }
    MaterialPropertyBlob* property(AssetHandle h, u32 i) {
        u32 n = 0;
        MaterialPropertyBlob* p = BLOB_ARRAY_GET(MaterialPropertyBlob, &material(h)->properties, &n);
        // Returns null past the last property instead of reading beyond the array.
        return i < n ? &p[i] : nullptr;
    }
    b32 commit(EditorRowsResult result) {
        EditorRowEditTarget t = {};
        // The value source targets the asset and type the editor has open, so `open` must come
        // first.
        editor_asset_value_source(&t, assets.system, history, ed.asset, ed.type);
        return editor_asset_editor_commit(&ed, assets.system, history, &t, &result);
    }
    EditorRowsResult draw() {
        EditorRowsResult r = {};
        // The first temp arena is reset so each frame starts with empty scratch memory.
        arena_reset(context.temp[0]);
        frame([&] {
            EditorAssetBodyDesc d = {};
            d.editor = &ed;
            d.assets = assets.system;
            d.theme = &theme;
            d.drawers = &drawers;
            d.widgets = &widgets;
            d.ui = &ui;
            d.input = &in;
            d.anim = &anim;
            d.history = history;
            const f32 rect[4] = {0, 0, 420, 600};
            r = editor_asset_inspector_draw(&d, rect);
        });
        return r;
    }
};

}  // namespace

TEST_F(AssetMaterialTest, TheCookedMaterialHoldsItsTextAndPassesTheLoadersChecks) {
    AssetHandle h = add_cooked("cooked/materials/rock.kxa", k_rock_text, &MaterialBlobAsset_type);
    ASSERT_NE(h, 0u);
    const MaterialBlobAsset* m = material(h);
    EXPECT_EQ(str_of(&m->shader_source.path), "shaders/lit.kxs");
    EXPECT_EQ(m->depth_compare, (u32)GPU_COMPARE_GREATER_EQUAL);
    EXPECT_EQ(m->cull_mode, (u32)GPU_CULL_BACK);
    // The text's `true` is stored as 1.
    EXPECT_EQ(m->alpha_cutoff, 1u);
    // The blend fields are stored in the text's order, so after `enabled` comes `src_factor` at
    // index 1.
    EXPECT_EQ(m->blend[1], (u32)GPU_BLEND_SRC_ALPHA);
    EXPECT_FLOAT_EQ(m->slope_scaled_depth_bias, 1.25f);
    f32 f = 0;
    // Property values are raw bytes; a float property's value is its first 4 bytes.
    memcpy(&f, property(h, 0)->value, 4);
    EXPECT_FLOAT_EQ(f, 0.75f);
    f32 tint[4];
    memcpy(tint, property(h, 1)->value, sizeof tint);
    EXPECT_FLOAT_EQ(tint[2], 0.75f);
    BlobAssetRef tex;
    memcpy(&tex, property(h, 2)->value, sizeof tex);
    EXPECT_EQ(tex.typehash, texture_hash);
    // A texture property's value starts with the reference's path string, read here as a
    // StringBlob.
    EXPECT_EQ(refs_str(blob_string_get((const StringBlob*)(property(h, 2)->value))), "textures/rock.kxa");
    u32 passes = 0;
    const MaterialPassBlob* p = ITEMS_OF(MaterialPassBlob, &m->passes, &passes);
    ASSERT_EQ(passes, 1u);
    EXPECT_EQ(p[0].order, -2);
    EXPECT_EQ(p[0].cull_mode, (u32)GPU_CULL_FRONT);
    // The blob passes the loader's reflection walk and the renderer's own check.
    char reason[256];
    // Validation uses the size recorded in the blob's own header.
    EXPECT_TRUE(asset_blob_validate(m, m->header.asset_size, &MaterialBlobAsset_type, reason, sizeof reason)) << reason;
    EXPECT_TRUE(renderer_material_blob_ok(m));
}

TEST_F(AssetMaterialTest, AMaterialOpensAndDrawsItsPropertyRows) {
    AssetHandle h = add_cooked("cooked/materials/rock.kxa", k_rock_text, &MaterialBlobAsset_type);
    ASSERT_NE(h, 0u);
    LogCapture log;
    ASSERT_TRUE(editor_asset_editor_open(&ed, assets.system, "cooked/materials/rock.kxa", material_hash, "rock.kxt"));
    EXPECT_EQ(ed.type, &MaterialBlobAsset_type);
    // Opening must not log "no reflected type" for the material or any of its nested records.
    for (u32 i = 0; i < log.count; ++i) EXPECT_EQ(std::string(log.messages[i]).find("no reflected type"), std::string::npos);
    draw();
    draw();
    // The inspector shows the asset's path without its ".kxa" extension.
    EXPECT_FALSE(texts("cooked/materials/rock").empty());
    for (const char* name : {"roughness", "tint", "albedo", "layers"}) EXPECT_FALSE(texts(name).empty()) << name;
    EXPECT_FALSE(std::filesystem::exists("rock.kxt"));  // drawing alone saves nothing
}

TEST_F(AssetMaterialTest, AnEditedColourAndFloatCommitIntoTheBlobAndTheSavedTextReadsBackEqual) {
    AssetHandle h = add_cooked("cooked/materials/rock.kxa", k_rock_text, &MaterialBlobAsset_type);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(editor_asset_editor_open(&ed, assets.system, "cooked/materials/rock.kxa", material_hash, "rock.kxt"));
    // What the float row and the colour picker write into the value, then their commit.
    const f32 roughness = 0.125f, tint[4] = {0.9f, 0.1f, 0.2f, 0.5f};
    // The test writes straight into the live blob, the way the rows would, and marks the result
    // both changed and committed.
    memcpy(property(h, 0)->value, &roughness, 4);
    memcpy(property(h, 1)->value, tint, sizeof tint);
    EditorRowsResult r = {};
    r.changed = 1;
    r.committed = 1;
    LogCapture log;
    ASSERT_TRUE(commit(r));
    // A commit saves the source file named when the editor was opened.
    EXPECT_TRUE(log.has("editor", "asset saved: rock.kxt"));
    const std::string text = refs_file_text("rock.kxt");
    EXPECT_NE(text.find("version 23"), std::string::npos) << text;
    EXPECT_NE(text.find("MAT_PROP_COLOR4"), std::string::npos) << text;
    EXPECT_EQ(text.find("handle"), std::string::npos) << text;  // load-time handles stay out of the source

    u32 size = 0;
    // The saved text is cooked again as a new blob to compare with the live one.
    void* back = kxtext_to_blob(String{text.data(), (u32)text.size()}, &MaterialBlobAsset_type, &size, &assets.temp.a);
    ASSERT_NE(back, nullptr) << text;
    const MaterialBlobAsset* e = material(h);
    const MaterialBlobAsset* c = (const MaterialBlobAsset*)back;
    EXPECT_EQ(c->header.asset_type_hash, e->header.asset_type_hash);
    EXPECT_EQ(c->header.version, e->header.version);
    EXPECT_EQ(str_of(&c->shader_source.path), str_of(&e->shader_source.path));
    EXPECT_EQ(c->shader_source.type_size, e->shader_source.type_size);
    EXPECT_EQ(c->shader_source.typehash, e->shader_source.typehash);
    EXPECT_EQ(c->depth_test, e->depth_test);
    EXPECT_EQ(c->depth_write, e->depth_write);
    EXPECT_EQ(c->depth_compare, e->depth_compare);
    EXPECT_EQ(c->cull_mode, e->cull_mode);
    EXPECT_EQ(c->is_transparent, e->is_transparent);
    EXPECT_EQ(c->alpha_cutoff, e->alpha_cutoff);
    EXPECT_EQ(c->alpha_to_coverage, e->alpha_to_coverage);
    EXPECT_EQ(memcmp(c->blend, e->blend, sizeof c->blend), 0);
    EXPECT_EQ(c->depth_bias, e->depth_bias);
    EXPECT_EQ(c->slope_scaled_depth_bias, e->slope_scaled_depth_bias);

    u32 ne = 0, nc = 0;
    const MaterialPropertyBlob* pe = ITEMS_OF(MaterialPropertyBlob, &e->properties, &ne);
    const MaterialPropertyBlob* pc = ITEMS_OF(MaterialPropertyBlob, &c->properties, &nc);
    ASSERT_EQ(nc, ne);
    for (u32 i = 0; i < ne; ++i) {
        EXPECT_EQ(str_of(&pc[i].name), str_of(&pe[i].name)) << i;
        EXPECT_EQ(pc[i].type, pe[i].type) << i;
        if (pe[i].type == MAT_PROP_TEXTURE) {
            EXPECT_EQ(str_of((const StringBlob*)pc[i].value), str_of((const StringBlob*)pe[i].value));
            EXPECT_EQ(memcmp(pc[i].value + 8, pe[i].value + 8, 8), 0);  // type size and typehash
        } else {
            // For every other property type the whole value array must match byte for byte.
            EXPECT_EQ(memcmp(pc[i].value, pe[i].value, sizeof pc[i].value), 0) << i;
        }
    }
    f32 f = 0, t[4];
    memcpy(&f, pc[0].value, 4);
    memcpy(t, pc[1].value, sizeof t);
    // Exact equality holds: the edited float and colour survive the save and cook unchanged.
    EXPECT_EQ(f, roughness);
    EXPECT_EQ(memcmp(t, tint, sizeof t), 0);

    const MaterialKeywordBlob* ke = ITEMS_OF(MaterialKeywordBlob, &e->keywords, &ne);
    const MaterialKeywordBlob* kc = ITEMS_OF(MaterialKeywordBlob, &c->keywords, &nc);
    ASSERT_EQ(nc, ne);
    for (u32 i = 0; i < ne; ++i) {
        EXPECT_EQ(str_of(&kc[i].name), str_of(&ke[i].name));
        EXPECT_EQ(str_of(&kc[i].value), str_of(&ke[i].value));
    }
    const MaterialPassBlob* se = ITEMS_OF(MaterialPassBlob, &e->passes, &ne);
    const MaterialPassBlob* sc = ITEMS_OF(MaterialPassBlob, &c->passes, &nc);
    ASSERT_EQ(nc, ne);
    for (u32 i = 0; i < ne; ++i) {
        EXPECT_EQ(str_of(&sc[i].source), str_of(&se[i].source));
        EXPECT_EQ(sc[i].phase, se[i].phase);
        EXPECT_EQ(sc[i].order, se[i].order);
        EXPECT_EQ(sc[i].state_mask, se[i].state_mask);
        EXPECT_EQ(sc[i].cull_mode, se[i].cull_mode);
        EXPECT_EQ(sc[i].depth_compare, se[i].depth_compare);
        EXPECT_EQ(sc[i].depth_write, se[i].depth_write);
        EXPECT_EQ(sc[i].depth_bias, se[i].depth_bias);
        EXPECT_EQ(sc[i].slope_scaled_depth_bias, se[i].slope_scaled_depth_bias);
        EXPECT_EQ(memcmp(sc[i].blend, se[i].blend, sizeof sc[i].blend), 0);
        u32 a = 0, b = 0;
        const MaterialKeywordBlob* x = ITEMS_OF(MaterialKeywordBlob, &se[i].keywords, &a);
        const MaterialKeywordBlob* y = ITEMS_OF(MaterialKeywordBlob, &sc[i].keywords, &b);
        ASSERT_EQ(b, a);
        // Pass keywords are compared by value only.
        for (u32 k = 0; k < a; ++k) EXPECT_EQ(str_of(&y[k].value), str_of(&x[k].value));
    }
    char reason[256];
    // The blob cooked back from the text also passes the loader's validation.
    EXPECT_TRUE(asset_blob_validate(c, size, &MaterialBlobAsset_type, reason, sizeof reason)) << reason;
}

// Handles the asset system writes at load are run-time numbers: a save leaves them out and the
// text cooks back with them cleared, as a cooked file holds them.
TEST_F(AssetMaterialTest, LoadTimeHandlesAreNotSaved) {
    AssetHandle h = add_cooked("cooked/materials/rock.kxa", k_rock_text, &MaterialBlobAsset_type);
    ASSERT_NE(h, 0u);
    MaterialBlobAsset* m = material(h);
    // Nonzero handles are planted in the live blob as a load would leave them, to see what the
    // save writes.
    m->material_shader_handle = 0x1234000000005ull;
    u32 n = 0;
    MaterialPassBlob* p = BLOB_ARRAY_GET(MaterialPassBlob, &m->passes, &n);
    ASSERT_EQ(n, 1u);
    // The pass's variant handle is written with `blob_store_u64` and read back with
    // `blob_load_u64`, not through a plain `u64` access.
    blob_store_u64(p[0].variant_handle, 0x77000000000009ull);
    // The text is written directly, with no editor open.
    ASSERT_TRUE(editor_asset_write_text(assets.system, h, &MaterialBlobAsset_type, "rock.kxt"));
    const std::string text = refs_file_text("rock.kxt");
    u32 size = 0;
    const MaterialBlobAsset* c =
        (const MaterialBlobAsset*)kxtext_to_blob(String{text.data(), (u32)text.size()}, &MaterialBlobAsset_type, &size, &assets.temp.a);
    ASSERT_NE(c, nullptr) << text;
    EXPECT_EQ(c->material_shader_handle, 0u);
    u32 nc = 0;
    const MaterialPassBlob* pc = ITEMS_OF(MaterialPassBlob, &c->passes, &nc);
    ASSERT_EQ(nc, 1u);
    EXPECT_EQ(blob_load_u64(pc[0].variant_handle), 0u);
    // The pass's other fields still come back, so only the handles were cleared.
    EXPECT_EQ(pc[0].order, -2);
}

TEST_F(AssetMaterialTest, ATextureOpensAndItsSaveReadsBack) {
    AssetHandle h = add_cooked("cooked/textures/rock.kxa", k_texture_text, &TextureBlobAsset_type);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(editor_asset_editor_open(&ed, assets.system, "cooked/textures/rock.kxa", texture_hash, "rock_tex.kxt"));
    // A texture opens with its own reflected type.
    EXPECT_EQ(ed.type, &TextureBlobAsset_type);
    draw();
    draw();
    EXPECT_FALSE(texts("cooked/textures/rock").empty());
    TextureBlobAsset* t = (TextureBlobAsset*)asset_get_blob(assets.system, h);
    // The stored height of 128 becomes 64 before the commit writes "rock_tex.kxt".
    t->height = 64;
    EditorRowsResult r = {};
    r.changed = 1;
    r.committed = 1;
    ASSERT_TRUE(commit(r));
    const std::string text = refs_file_text("rock_tex.kxt");
    u32 size = 0;
    const TextureBlobAsset* c =
        (const TextureBlobAsset*)kxtext_to_blob(String{text.data(), (u32)text.size()}, &TextureBlobAsset_type, &size, &assets.temp.a);
    ASSERT_NE(c, nullptr) << text;
    // The reference path and its type size survive alongside the edited height.
    EXPECT_EQ(str_of(&c->image.path), "textures/rock.png");
    EXPECT_EQ(c->image.type_size, t->image.type_size);
    EXPECT_EQ(c->format, 7u);
    EXPECT_EQ(c->width, 256u);
    EXPECT_EQ(c->height, 64u);
    EXPECT_EQ(c->is_srgb, 1u);
}

// The engine table finds the cooked records by name and by typehash.
TEST_F(AssetMaterialTest, TheEngineTableHoldsTheCookedRecords) {
    const TypeDesc* const want[] = {&MaterialPropertyBlob_type, &MaterialPassBlob_type, &MaterialBlobAsset_type,
                                    &TextureBlobAsset_type, &MaterialKeywordBlob_type};
    for (const TypeDesc* t : want) {
        EXPECT_EQ(type_table_get(t->name), t) << t->name;
        EXPECT_EQ(type_table_get_by_hash(type_hash(t)), t) << t->name;
        // Every record must be marked portable and be found both by its name and by its hash.
        EXPECT_TRUE(t->portable) << t->name;
    }
    // These sizes fix each record's layout; adding or resizing a field in one of these types makes
    // its check fail.
    EXPECT_EQ(MaterialPropertyBlob_type.size, 36u);
    EXPECT_EQ(MaterialPassBlob_type.size, 100u);
    EXPECT_EQ(MaterialBlobAsset_type.size, 208u);
    EXPECT_EQ(TextureBlobAsset_type.size, 96u);
}
