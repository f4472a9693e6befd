// Material rows: a live property with an engine semantic shows nothing; a texture property whose
// texture the renderer does not hold shows the empty box (and no picker without one registered).
#include <gtest/gtest.h>

#include "editor/editor_props_test_support.h"
#include "engine/assets/material_blob.h"
#include "engine/editor/editor_rows_material.h"
#include "engine/rendering/materials/renderer_materials.h"

TEST_F(PropsFixture, LivePropertiesWithASemanticShowNothing) {
    MaterialProperty p = {};
    p.name = "model";
    p.semantic = 3;
    size_t before = 0;
    frame([&] {});
    before = cmds.size();
    frame([&] {
        EditorRowCtx c = ctx();
        c.value = &p;
        c.id_str = lit("prop");
        editor_rows_material_property(&c);
    });
    EXPECT_EQ(cmds.size(), before);
}

TEST_F(PropsFixture, ATextureNotYetLoadedShowsTheEmptyBox) {
    MaterialPropertyBlob p = {};
    p.type = MAT_PROP_TEXTURE;
    BlobAssetRef ref = {};
    ref.handle = (5ull << 32) | 2u;  // a handle no renderer holds
    memcpy(p.value, &ref, sizeof ref);
    u32 seed = 0;
    for (int i = 0; i < 2; ++i)
        frame([&] {
            EditorRowCtx c = ctx();
            c.value = p.value;
            c.id_str = lit("albedo");
            seed = Lyt__HashString(c.id_str, c.id_seed, 0).id;
            editor_rows_material_texture_cell(&c);
        });
    const Lyt_RenderCommand* box = find(Lyt__HashString(lit("mtexb_e"), 0, seed).id);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->renderData.rectangle.backgroundColor.r, theme.well_bg.r);
    EXPECT_EQ(box_of(Lyt__HashString(lit("mtexb_e"), 0, seed)).width, 22);
}
