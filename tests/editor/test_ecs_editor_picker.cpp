// The colour picker over the editor's own theme on the rig: the theme's built-in pipelines draw
// the square with the pure hue as its 16-byte block; without them the pop-up opens with no body.
#include <gtest/gtest.h>

#include "editor/editor_rig.h"
#include "editor/editor_test_keys.h"
#include "engine/editor/editor_color_picker.h"
#include "engine/rendering/materials/renderer_materials.h"

namespace {

struct PickerOnRig {
    EditorRig& rig;
    ColorF32 color = {0.2f, 0.4f, 0.6f, 1.0f};  // hue 0.583333: pure hue (0, 0.5, 1)
    u32 cell_id = 0;

    // One frame with a colour cell of 40 x 30 at the window's top left.
    void frame() {
        rig.frame([&] {
            EditorCore* core = &rig.editor->core;
            Lyt__OpenElement();
            UIWidgetDesc d = {};
            d.id = Lyt__HashString(Lyt_String{1, 10, "PickerCell"}, 0, 0);
            d.sizing.width = Lyt_SizingAxis{40, 40, LYT_SIZING_FIXED};
            d.sizing.height = Lyt_SizingAxis{30, 30, LYT_SIZING_FIXED};
            ui_widget_submit(&d);
            cell_id = Lyt__GetParentElementId();
            EditorRowCtx c = {};
            c.theme = &core->theme;
            c.input = &rig.input;
            c.widgets = &core->ctx.rows.widgets;
            c.anim = &core->anim;
            c.ui = rig.ui;
            c.dt = 1.0f / 60.0f;
            c.value = &color;
            EditorRowsResult result = {};
            c.result = &result;
            editor_color_picker(&c);
            Lyt__CloseElement();
        });
    }
    Lyt_ElementId swatch() const { return Lyt__HashString(Lyt_String{1, 8, "color_sw"}, 0, cell_id); }
    void open() {
        frame();
        Lyt_BoundingBox b = Lyt_GetElementData(swatch()).boundingBox;
        ASSERT_GT(b.width, 0.0f);
        rig.move(b.x + b.width / 2, b.y + b.height / 2);
        frame();
        rig.tap(KEY_MOUSE_LEFT);
        frame();
        rig.release(KEY_MOUSE_LEFT);
        frame();
        frame();
        ASSERT_EQ(rig.editor->core.ctx.rows.widgets.picker.open_id, swatch().id);
    }
};

const f32 k_pure_hue[4] = {0.0f, 0.5f, 1.0f, 1.0f};  // near: the hue comes back through HSV

}  // namespace

struct EcsEditorPicker : EditorRigTest {};

TEST_F(EcsEditorPicker, TheSquareIsDrawnByTheThemePipelineWithThePureHue) {
    PickerOnRig p{rig};
    p.open();
    const u64 sv = rig.editor->core.theme.sv_square_pipeline;
    ASSERT_NE(sv >> 32, 0u);
    std::vector<const Lyt_RenderCommand*> drawn = rig.pipeline_commands();
    ASSERT_EQ(drawn.size(), 1u);
    const UIElementExt* ext = ui_element_ext(drawn[0]->userData);
    EXPECT_EQ(ext->pipeline.idx, (u32)sv);
    EXPECT_EQ(ext->pipeline.gen, (u32)(sv >> 32));
    ASSERT_EQ(ext->uniform_size, 16u);
    f32 block[4];
    memcpy(block, ext->uniforms, 16);
    for (u32 i = 0; i < 4; ++i) EXPECT_NEAR(block[i], k_pure_hue[i], 1e-5) << i;
    // The block reached the GPU with the square's draw, which the stand-in found consistent with
    // the pipeline (root arguments, target format).
    EXPECT_TRUE(rig.uniforms_hold(block, 16));
    for (u32 i = 0; i < d3d12_shim_error_count(); ++i) ADD_FAILURE() << d3d12_shim_error(i);
}

struct EcsEditorPickerNoAssets : EditorRigTest {
    EditorRigOptions open_options() override {
        EditorRigOptions o;
        o.assets = false;
        return o;
    }
};

TEST_F(EcsEditorPickerNoAssets, WithoutThePipelinesThePopupHasNoBody) {
    PickerOnRig p{rig};
    p.open();
    EXPECT_EQ(rig.editor->core.theme.sv_square_pipeline, 0u);
    EXPECT_TRUE(rig.pipeline_commands().empty());
}
