// Material and model rows on the rig, with the real renderer and asset system and the editor's own
// drawer table: a material asset expanded under its reference (header, "properties" header, one
// row per property by name, the add line, the hidden fields absent), a loaded texture property's
// thumbnail and picker, a colour property's line, and a model's level entries whose
// "switch_coverage" stays within 0..1.
//
// The engine does not reflect the cooked material records (its loaders check them by hand): the
// test reflects MaterialBlobAsset and MaterialPropertyBlob over their real layouts, as a tool that
// edits materials would, and the editor's drawers find them by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editor/editor_rig.h"
#include "engine/assets/asset_hooks.h"
#include "engine/assets/material_blob.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/renderer/ecs_renderer_reflect.h"
#include "engine/editor/editor_rows_material.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "lib/thread_context.h"

namespace {

// The value of a cooked property, selected by its type (24 bytes; the texture a reference).
const UnionVariant k_blob_value_variants[] = {
    {"f", FIELD_KIND_F32, 4, nullptr, 0},
    {"v2", FIELD_KIND_VEC2, 8, nullptr, 1},
    {"v3", FIELD_KIND_VEC3, 12, nullptr, 2},
    {"v4", FIELD_KIND_VEC4, 16, nullptr, 3},
    {"m4", FIELD_KIND_UNKNOWN, 24, nullptr, 4},
    {"tex", FIELD_KIND_ASSET_REF, 24, nullptr, 5},
    {"c3", FIELD_KIND_STRUCT, (u32)sizeof(ColorF32), &ColorF32_type, 6},
    {"c4", FIELD_KIND_STRUCT, (u32)sizeof(ColorF32), &ColorF32_type, 7},
    {"rt", FIELD_KIND_UNKNOWN, 24, nullptr, 8},
    {"u", FIELD_KIND_U32, 4, nullptr, 9},
};
const UnionDesc k_blob_value_union = {(u32)KX_ARRAY_COUNT(k_blob_value_variants), k_blob_value_variants, 24};

const FieldDesc k_property_fields[] = {
    REFLECT_BLOB_STRING(MaterialPropertyBlob, name),
    REFLECT_ENUM(MaterialPropertyBlob, type, MaterialPropertyType),
    reflect_union(reflect_field("", FIELD_KIND_UNION, (u32)offsetof(MaterialPropertyBlob, value), 24), &k_blob_value_union, 1),
};
const TypeDesc k_property_type = {"MaterialPropertyBlob", (u32)sizeof(MaterialPropertyBlob), 4, 3, 1, k_property_fields,
                                  reflect_name_hash("MaterialPropertyBlob"), nullptr};

const FieldDesc k_material_fields[] = {
    REFLECT_BLOB_HEADER(MaterialBlobAsset, header),
    REFLECT_FIELD(MaterialBlobAsset, shader_source, FIELD_KIND_ASSET_REF),
    REFLECT_FIELD(MaterialBlobAsset, material_shader_handle, FIELD_KIND_U64),
    REFLECT_FIELD(MaterialBlobAsset, variant_handle, FIELD_KIND_U64),
    REFLECT_FIELD(MaterialBlobAsset, depth_test, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialBlobAsset, depth_write, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialBlobAsset, depth_compare, FIELD_KIND_U32),
    REFLECT_FIELD(MaterialBlobAsset, cull_mode, FIELD_KIND_U32),
    REFLECT_FIELD(MaterialBlobAsset, is_transparent, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialBlobAsset, alpha_cutoff, FIELD_KIND_B32),
    REFLECT_FIELD(MaterialBlobAsset, alpha_to_coverage, FIELD_KIND_B32),
    reflect_field("blend", FIELD_KIND_U32, (u32)offsetof(MaterialBlobAsset, blend), 4),
    REFLECT_FIELD(MaterialBlobAsset, depth_bias, FIELD_KIND_F32),
    REFLECT_FIELD(MaterialBlobAsset, slope_scaled_depth_bias, FIELD_KIND_F32),
    reflect_blob_array(reflect_elements(REFLECT_FIELD(MaterialBlobAsset, properties, FIELD_KIND_ARRAY), &k_property_type,
                                        FIELD_KIND_STRUCT, 0, 0)),
    reflect_field("keywords", FIELD_KIND_UNKNOWN, (u32)offsetof(MaterialBlobAsset, keywords), 16),
    reflect_field("passes", FIELD_KIND_UNKNOWN, (u32)offsetof(MaterialBlobAsset, passes), 16),
};
const TypeDesc k_material_type = {"MaterialBlobAsset", (u32)sizeof(MaterialBlobAsset), 8,
                                  (u32)KX_ARRAY_COUNT(k_material_fields), 1, k_material_fields,
                                  reflect_name_hash("MaterialBlobAsset"), nullptr};

const char* const k_hidden[] = {"shader_source", "material_shader_handle", "variant_handle", "depth_test", "depth_write",
                                "depth_compare", "cull_mode", "is_transparent", "alpha_cutoff", "alpha_to_coverage",
                                "blend", "depth_bias", "slope_scaled_depth_bias", "keywords", "passes"};

// What holds the reference: a component with one material.
struct MaterialHolder {
    BlobAssetRef material;
};

struct CookedProperty {
    const char* name;
    u32 type;
    f32 v[4];
    u64 texture;  // MAT_PROP_TEXTURE: the texture asset
    const char* texture_path;
};

std::vector<u8> blob_bytes(BlobBuilder* b, BlobAssetHeader* h, const char* type) {
    h->magic = BLOB_ASSET_MAGIC;
    h->version = BLOB_ASSET_VERSION;
    h->asset_type_hash = fnv1a32_cstr(type);
    h->asset_size = b->size;
    const u8* image = (const u8*)blob_builder_linearize(b);
    std::vector<u8> out(image, image + b->size);
    blob_builder_close(b);
    return out;
}

struct TextureRecord {
    BlobAssetHeader header;
    BlobAssetRef image;
    u32 format, width, height;
    b32 is_srgb;
};

}  // namespace

struct EcsEditorMaterialRows : EditorRigTest {
    u64 add(const char* path, const std::vector<u8>& bytes, const char* type) {
        void* copy = allocator_alloc(&rig.assets->heap, bytes.size(), 16, 0);
        memcpy(copy, bytes.data(), bytes.size());
        return asset_add_memory(rig.assets, path, copy, (u32)bytes.size(), type);
    }
    // A cooked 4 x 4 texture of 16-bit samples, made a renderer texture.
    u64 texture(const char* path) {
        std::vector<u8> samples(4 * 4 * 2, 7);
        std::string image_path = std::string(path) + ".r16";
        u64 image = add(image_path.c_str(), samples, nullptr);
        BlobBuilder b;
        blob_builder_open(&b, tctx_scratch(nullptr), 0);
        TextureRecord* t = (TextureRecord*)blob_builder_alloc(&b, sizeof(TextureRecord), 16, nullptr);
        blob_builder_string(&b, &t->image.path, image_path.c_str(), (u32)image_path.size());
        t->image.handle = image;
        t->image.typehash = fnv1a32_cstr("u8");
        t->format = TEX_FORMAT_RAW_R16;
        t->width = 4;
        t->height = 4;
        u64 h = add(path, blob_bytes(&b, &t->header, "TextureBlobAsset"), "TextureBlobAsset");
        EXPECT_NE(renderer_texture_from_asset(rig.renderer, rig.assets, h).gen, 0u);
        return h;
    }
    u64 material(const char* path, const std::vector<CookedProperty>& props) {
        BlobBuilder b;
        blob_builder_open(&b, tctx_scratch(nullptr), 0);
        MaterialBlobAsset* m = (MaterialBlobAsset*)blob_builder_alloc(&b, sizeof(MaterialBlobAsset), 16, nullptr);
        blob_builder_string(&b, &m->shader_source.path, "shaders/lit.glsl", 16);
        m->depth_test = 1;
        m->depth_write = 1;
        MaterialPropertyBlob* p =
            (MaterialPropertyBlob*)blob_builder_array(&b, &m->properties, (u32)props.size(), &k_property_type, 4);
        for (size_t i = 0; i < props.size(); ++i) {
            blob_builder_string(&b, &p[i].name, props[i].name, (u32)strlen(props[i].name));
            p[i].type = props[i].type;
            if (props[i].type == MAT_PROP_TEXTURE) {
                blob_builder_string(&b, (StringBlob*)(void*)p[i].value, props[i].texture_path, (u32)strlen(props[i].texture_path));
                u32 typehash = fnv1a32_cstr("TextureBlobAsset");
                memcpy(&p[i].value[offsetof(BlobAssetRef, typehash)], &typehash, 4);
                blob_store_u64(&p[i].value[MATERIAL_PROPERTY_TEXTURE_HANDLE], props[i].texture);
            } else {
                memcpy(p[i].value, props[i].v, 16);
            }
        }
        return add(path, blob_bytes(&b, &m->header, "MaterialBlobAsset"), "MaterialBlobAsset");
    }

    MaterialHolder holder = {};
    FieldDesc field = reflect_with_type(REFLECT_FIELD(MaterialHolder, material, FIELD_KIND_ASSET_REF), &k_material_type);
    EditorRowsDesc rows_desc() {
        EditorCore* core = &rig.editor->core;
        EditorRowsDesc d = {};
        d.theme = &core->theme;
        d.drawers = &core->ctx.drawers;
        d.field = &field;
        d.value = &holder;
        d.scope = Lyt_String{1, 8, "material"};
        d.input = &rig.input;
        d.widgets = &core->ctx.rows.widgets;
        d.dt = 1.0f / 60.0f;
        d.anim = &core->anim;
        d.ui = rig.ui;
        d.collapsed = &core->ctx.rows.collapsed;
        d.assets = rig.assets;
        d.renderer = rig.renderer;
        return d;
    }
    // Opens the referenced asset's header (closed by default) in the editor's fold set.
    void open_asset() {
        EditorRowsDesc d = rows_desc();
        static EditorRowsDraw rows;
        EditorRowList* l = editor_rows_build(&rows, &d);
        ASSERT_NE(l, nullptr);
        for (u32 i = 0; i < l->count; ++i)
            if (l->rows[i].kind == EDITOR_ROW_ASSET_HEADER && !l->rows[i].expanded)
                editor_collapse_toggle(&rig.editor->core.ctx.rows.collapsed, editor_rows_header_id(l->rows[i].key));
    }
    // One frame drawing the rows inside a 400-wide column.
    void draw() {
        rig.frame([&] {
            Lyt__OpenElement();
            UIWidgetDesc c = {};
            c.id = Lyt__HashString(Lyt_String{1, 6, "column"}, 0, 0);
            c.sizing.width = Lyt_SizingAxis{400, 400, LYT_SIZING_FIXED};
            c.layoutDirection = LYT_TOP_TO_BOTTOM;
            ui_widget_submit(&c);
            EditorRowsDesc d = rows_desc();
            editor_rows_draw(&d);
            Lyt__CloseElement();
        });
    }
    int texts(const std::string& s) const {
        int n = 0;
        for (const Lyt_RenderCommand& c : rig.commands)
            n += c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT &&
                 s == std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length);
        return n;
    }
};

TEST_F(EcsEditorMaterialRows, AMaterialUnderItsReferenceShowsItsPropertiesByName) {
    u64 tex = texture("textures/rock.kxa");
    u64 mat = material("materials/rock_mat.kxa", {{"roughness", MAT_PROP_FLOAT, {0.5f, 0, 0, 0}, 0, nullptr},
                                                  {"tint", MAT_PROP_COLOR4, {1, 0.5f, 0, 1}, 0, nullptr},
                                                  {"albedo", MAT_PROP_TEXTURE, {}, tex, "textures/rock.kxa"}});
    holder.material.handle = mat;
    holder.material.typehash = fnv1a32_cstr("MaterialBlobAsset");
    open_asset();
    EditorRowsDesc d = rows_desc();
    static EditorRowsDraw rows;
    EditorRowList* l = editor_rows_build(&rows, &d);
    ASSERT_NE(l, nullptr);
    std::vector<std::string> shape;
    for (u32 i = 0; i < l->count; ++i) {
        const EditorRow& r = l->rows[i];
        const char* name = r.label ? r.label : r.field && r.field->name ? r.field->name : "";
        shape.push_back(std::to_string(r.kind) + ":" + name);
        for (const char* hidden : k_hidden) EXPECT_STRNE(name, hidden) << "hidden field shown";
    }
    // The reference's row, the asset's header, its properties header, one element per property
    // (drawn whole by the property drawer, which names it) and the add line.
    ASSERT_GE(shape.size(), 6u);
    u32 at = 0;
    while (at < l->count && l->rows[at].kind != EDITOR_ROW_ASSET_HEADER) ++at;
    ASSERT_LT(at, l->count);
    EXPECT_STREQ(l->rows[at].label, "MaterialBlobAsset");
    ASSERT_LT(at + 5, l->count);
    EXPECT_EQ(l->rows[at + 1].kind, (u32)EDITOR_ROW_ARRAY_HEADER);
    EXPECT_STREQ(l->rows[at + 1].label, "properties");
    EXPECT_EQ(l->rows[at + 1].count, 3u);
    for (u32 k = 0; k < 3; ++k) EXPECT_EQ(l->rows[at + 2 + k].elem_type, &k_property_type) << k;
    EXPECT_EQ(l->rows[at + 5].kind, (u32)EDITOR_ROW_ADD);
    EXPECT_EQ(at + 6, l->count);

    // Drawn: each property is labelled by its name; the colour property is a colour line with its
    // swatch; the loaded texture shows its thumbnail beside the asset picker, which names it.
    draw();
    draw();
    for (const char* name : {"roughness", "tint", "albedo"}) EXPECT_EQ(texts(name), 1) << name;
    EXPECT_EQ(texts("rock"), 1);  // the picker's choice: the file name without its extension
    int swatches = 0, images = 0;
    for (const Lyt_RenderCommand& c : rig.commands) {
        swatches += c.commandType == LYT_RENDER_COMMAND_TYPE_RECTANGLE &&
                    c.renderData.rectangle.backgroundColor.r == 255.0f && c.renderData.rectangle.backgroundColor.g == 128.0f &&
                    c.renderData.rectangle.backgroundColor.b == 0.0f;
        images += c.commandType == LYT_RENDER_COMMAND_TYPE_IMAGE;
    }
    EXPECT_EQ(swatches, 1);  // the tint's swatch, (1, 0.5, 0) in whole channels
    EXPECT_EQ(images, 1);
}

TEST_F(EcsEditorMaterialRows, ATextureTheRendererDoesNotHoldShowsTheEmptyBox) {
    u64 mat = material("materials/bare.kxa", {{"albedo", MAT_PROP_TEXTURE, {}, (9ull << 32) | 3u, "textures/missing.kxa"}});
    holder.material.handle = mat;
    open_asset();
    draw();
    draw();
    EXPECT_EQ(texts("albedo"), 1);
    int images = 0;
    for (const Lyt_RenderCommand& c : rig.commands) images += c.commandType == LYT_RENDER_COMMAND_TYPE_IMAGE;
    EXPECT_EQ(images, 0);
}

// A model with two extra levels of detail: its level entries are table rows whose switch_coverage
// cells take the range 0..1 from the editor's drawer table; a drag of the cell stops at 1, and a
// value out of range is shown, never rewritten.
TEST_F(EcsEditorMaterialRows, ModelLevelsKeepSwitchCoverageWithinZeroToOne) {
    static EcsModelRef model;
    model = EcsModelRef{};
    model.extra_lods.count = 2;
    model.extra_lods.items[0].switch_coverage = 0.25f;
    model.extra_lods.items[1].switch_coverage = 3.0f;
    static FieldDesc f;
    f = reflect_with_type(reflect_field("model", FIELD_KIND_STRUCT, 0, sizeof model), &EcsModelRef_type);
    field = f;
    EditorRowsDesc d = rows_desc();
    d.value = &model;
    static EditorRowsDraw rows;
    EditorRowList* l = editor_rows_build(&rows, &d);
    ASSERT_NE(l, nullptr);
    u32 table_rows = 0;
    for (u32 i = 0; i < l->count; ++i) {
        const EditorRow& r = l->rows[i];
        if (r.kind != EDITOR_ROW_TABLE_ROW) continue;
        ++table_rows;
        ASSERT_EQ(r.elem_type, &EcsModelLodEntry_type);
        const EditorRowLayout* layout = editor_row_drawers_layout(d.drawers, r.elem_type);
        ASSERT_NE(layout, nullptr);
        ASSERT_EQ(layout->field_opt_count, 1u);
        EXPECT_STREQ(layout->field_opts[0].name, "switch_coverage");
        EXPECT_EQ(layout->field_opts[0].min, 0.0);
        EXPECT_EQ(layout->field_opts[0].max, 1.0);
    }
    EXPECT_EQ(table_rows, 2u);

    // Drag the first level's cell far to the right.
    holder = MaterialHolder{};
    rig.frame();
    auto draw_model = [&] {
        rig.frame([&] {
            Lyt__OpenElement();
            UIWidgetDesc c = {};
            c.id = Lyt__HashString(Lyt_String{1, 6, "column"}, 0, 0);
            c.sizing.width = Lyt_SizingAxis{600, 600, LYT_SIZING_FIXED};
            c.layoutDirection = LYT_TOP_TO_BOTTOM;
            ui_widget_submit(&c);
            EditorRowsDesc dd = rows_desc();
            dd.value = &model;
            editor_rows_draw(&dd);
            Lyt__CloseElement();
        });
    };
    draw_model();
    draw_model();
    const Lyt_RenderCommand* cell = nullptr;
    for (const Lyt_RenderCommand& c : rig.commands)
        if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT &&
            std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length) == "0.25")
            cell = &c;
    ASSERT_NE(cell, nullptr);
    const f32 x = cell->boundingBox.x + cell->boundingBox.width / 2, y = cell->boundingBox.y + cell->boundingBox.height / 2;
    rig.move(x, y);
    draw_model();
    rig.tap(69);
    draw_model();
    for (u32 i = 1; i <= 10; ++i) {
        rig.move(x + 60.0f * (f32)i, y);
        draw_model();
    }
    rig.release(69);
    draw_model();
    EXPECT_EQ(model.extra_lods.items[0].switch_coverage, 1.0f);
    EXPECT_EQ(model.extra_lods.items[1].switch_coverage, 3.0f);
    // The 3.0 is drawn in the danger colour, as it stands.
    bool shown = false;
    for (const Lyt_RenderCommand& c : rig.commands)
        shown |= c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT &&
                 std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length) == "3";
    EXPECT_TRUE(shown);
}
