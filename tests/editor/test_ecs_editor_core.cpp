// The editor's creation on the rig: the resources it publishes and what they hold, the undo
// history's sizes, the descriptor's defaults, the theme with and without an asset system, the row
// drawers, and the panel environment.
#include <gtest/gtest.h>

#include "editor/editor_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_kinds.h"
#include "engine/ecs/renderer/ecs_renderer_reflect.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/assets/entity_formats.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/rendering/camera.h"
#include "engine/ui/ui_fonts.h"
#include "engine/ui/ui_text.h"
#include "lib/blob_asset.h"
#include "lib/reflect.h"
#include "test_support.h"

namespace {

const EditorRowDrawerEntry* drawer_of(const EcsEditorCtx* ctx, const char* type_name) {
    // Entries match by name: a record of the name alone finds them.
    TypeDesc t = {};
    t.name = type_name;
    t.name_hash = reflect_name_hash(type_name);
    return editor_row_drawers_find(&ctx->drawers, &t);
}

}  // namespace

struct EcsEditorCore : EditorRigTest {};

TEST_F(EcsEditorCore, CreationPublishesTheEditorResources) {
    EditorCore* core = &rig.editor->core;
    struct Case {
        const char* name;
        const void* want;
    } cases[] = {
        {"EditorTheme", &core->theme},         {"EditorUIAnim", &core->anim},       {"UndoSystem", core->undo},
        {"CursorSystem", &core->cursor},       {"EditorSelection", &core->selection}, {"EcsEditorCtx", &core->ctx},
        {"EditorEntityKinds", &core->kinds},   {"EditorCore", core},
    };
    for (const Case& c : cases) {
        i32 id = ecs_resource_find(rig.world, c.name);
        ASSERT_NE(id, 0) << c.name;
        EXPECT_EQ(ecs_resource_get(rig.world, id), c.want) << c.name;
    }
    ASSERT_NE(core->undo, nullptr);
    // The thumbnail service's resource holds a null service pointer.
    void** thumbnails = rig.resource<void*>("EcsEditorThumbnails");
    ASSERT_NE(thumbnails, nullptr);
    EXPECT_EQ(*thumbnails, nullptr);
    EXPECT_EQ(core->world, rig.world);
    EXPECT_EQ(core->scene, &rig.scene);
    EXPECT_EQ(core->allocator, &rig.allocator);
    EXPECT_EQ(rig.editor->assets, rig.assets);
    EXPECT_EQ(rig.editor->pending_drop, -1);
    // The built-in kinds and the component lists were filled.
    EXPECT_EQ(core->kinds.count, 8u);
    EXPECT_GT(core->hidden_components.count, 0u);
    EXPECT_EQ(core->unique_components.count, 1u);
    EXPECT_EQ(core->selection.count, 0u);
    EXPECT_GE(core->selection.capacity, 8u);
    EXPECT_EQ(core->anim.capacity, 256u);
    EXPECT_EQ(core->anim.frame, 1u);
}

TEST_F(EcsEditorCore, TheHistoryHas4096EntriesAnd16MiBInItsOwn24MiBArena) {
    UndoHistory* h = rig.editor->core.undo;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->capacity, 4096u);
    EXPECT_EQ(h->ring.size, 16ull << 20);
    ASSERT_NE(h->arena, nullptr);
    EXPECT_EQ(h->arena->reserved, 24ull << 20);
    // The history is the editor's own: not the allocator the editor was given.
    EXPECT_NE(h->allocator, &rig.allocator);
}

TEST_F(EcsEditorCore, ThemeResourceHoldsTheDefaultsAndTheLoadedHandles) {
    const EditorTheme* t = rig.resource<EditorTheme>("EditorTheme");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->palette[7].r, 111.0f);
    EXPECT_EQ(t->palette[7].g, 116.0f);
    EXPECT_EQ(t->palette[7].b, 232.0f);
    EXPECT_EQ(t->palette[7].a, 255.0f);
    EXPECT_EQ(t->metrics[9], 340.0f);
    EXPECT_EQ(t->shadows[1].a, 115.0f);
    EXPECT_EQ(t->shadows[1].dy, 10.0f);
    EXPECT_EQ(t->shadows[1].blur, 28.0f);
    // With a UI and an asset system: the text fonts come from the families (the named ones are not
    // installed here: the fallback family serves), bold and regular differ, the icon font is a
    // slot of the UI and the pipelines are made.
    const u64 fonts[] = {t->font_ui, t->font_bold, t->font_semibold, t->font_mono};
    for (u64 f : fonts) EXPECT_NE(f >> 32, 0u);
    EXPECT_NE(t->font_ui, t->font_bold);
    EXPECT_NE(t->font_ui, t->font_mono);
    EXPECT_NE(t->icon_font >> 32, 0u);
    const u64 pipelines[3] = {t->sv_square_pipeline, t->hue_bar_pipeline, t->alpha_bar_pipeline};
    for (u64 p : pipelines) {
        EXPECT_NE(p >> 32, 0u);
        GpuPipelineRecord* r = gpu_pipeline_record(p);
        ASSERT_NE(r, nullptr);
    }
    EXPECT_NE(t->sv_square_pipeline, t->hue_bar_pipeline);
}

TEST(EcsEditorCoreDefaults, SidePanelAndOutlineDefaultsWhenNotPositive) {
    struct Case {
        f32 side, outline;
        f32 want_side, want_outline;
    } cases[] = {{0, 0, 540, 0.3f}, {-5, -1, 540, 0.3f}, {300, 0.5f, 300, 0.5f}};
    for (const Case& c : cases) {
        EditorRig rig;
        EditorRigOptions o;
        o.create = false;
        rig.open(o);
        EcsEditorDesc d = rig.desc();
        d.side_panel_size = c.side;
        d.outline_param = c.outline;
        rig.create(&d);
        EXPECT_EQ(rig.editor->side_panel_size, c.want_side) << c.side;
        EXPECT_EQ(rig.editor->outline_param, c.want_outline) << c.outline;
        rig.close();
    }
}

TEST_F(EcsEditorCore, RowDrawersOfTheEditorTable) {
    const EcsEditorCtx* ctx = &rig.editor->core.ctx;
    EXPECT_NE(ctx->drawers.entity_ref_drawer, nullptr);
    const char* with_value_drawer[] = {"quat", "v2", "v3", "v4", "ColorF32", "GpuTexture", "MaterialTextureRef"};
    for (const char* name : with_value_drawer) {
        const EditorRowDrawerEntry* e = drawer_of(ctx, name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_NE(e->value_drawer, nullptr) << name;
    }
    // With an asset system the asset reference drawer carries it and its type name.
    const EditorRowDrawerEntry* ref = drawer_of(ctx, "BlobAssetRef");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->user[0], (u64)(uintptr_t)rig.assets);
    EXPECT_STREQ((const char*)(uintptr_t)ref->user[1], "AssetSystem");
    // The material rows draw whole rows; the model's level entries keep switch_coverage in 0..1.
    for (const char* name : {"MaterialPropertyBlob", "MaterialProperty"}) {
        const EditorRowDrawerEntry* e = drawer_of(ctx, name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_NE(e->row_drawer, nullptr);
        EXPECT_EQ(e->value_drawer, nullptr);
    }
    // The model's level entries are reflected outside the registered tables: the entry is found
    // for the module's own descriptor.
    const EditorRowLayout* layout = editor_row_drawers_layout(&ctx->drawers, &EcsModelLodEntry_type);
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->field_opt_count, 1u);
    EXPECT_STREQ(layout->field_opts[0].name, "switch_coverage");
    EXPECT_EQ(layout->field_opts[0].min, 0.0);
    EXPECT_EQ(layout->field_opts[0].max, 1.0);
    const EditorRowDrawerEntry* blob = drawer_of(ctx, "MaterialBlobAsset");
    ASSERT_NE(blob, nullptr);
    layout = blob->layout;
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->hidden_count, 15u);
}

TEST_F(EcsEditorCore, RegisteringTheDrawersAgainKeepsOneEntryPerType) {
    EcsEditorCtx* ctx = &rig.editor->core.ctx;
    const u32 before = ctx->drawers.count;
    ecs_editor_register_row_drawers(ctx, rig.assets);
    EXPECT_EQ(ctx->drawers.count, before);
    // A type registered a second time keeps its one entry with the second drawers.
    const TypeDesc* t = type_table_get_by_hash(fnv1a32_cstr("ColorF32"));
    ASSERT_NE(t, nullptr);
    editor_row_drawers_set(&ctx->drawers, t, editor_rows_vec2_row, editor_rows_vec2, nullptr);
    EXPECT_EQ(ctx->drawers.count, before);
    const EditorRowDrawerEntry* e = editor_row_drawers_find(&ctx->drawers, t);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value_drawer, editor_rows_vec2);
    ecs_editor_register_row_drawers(nullptr, rig.assets);  // nothing for a null context
}

struct EcsEditorCoreNoAssets : EditorRigTest {
    EditorRigOptions open_options() override {
        EditorRigOptions o;
        o.assets = false;
        return o;
    }
};

TEST_F(EcsEditorCoreNoAssets, NoAssetDrawerAndNoThemeHandles) {
    const EcsEditorCtx* ctx = &rig.editor->core.ctx;
    EXPECT_EQ(drawer_of(ctx, "BlobAssetRef"), nullptr);
    EXPECT_NE(drawer_of(ctx, "ColorF32"), nullptr);
    const EditorTheme* t = &rig.editor->core.theme;
    const u64 handles[] = {t->font_ui,   t->font_bold,          t->font_semibold,    t->font_mono,
                           t->icon_font, t->sv_square_pipeline, t->hue_bar_pipeline, t->alpha_bar_pipeline};
    for (u64 h : handles) EXPECT_EQ(h, 0u);
    EXPECT_EQ(rig.editor->assets, nullptr);
    // The editor still runs its frames.
    rig.frame();
    rig.frame();
    EXPECT_EQ(rig.editor->core.anim.frame, 3u);
}

// ---------------------------------------------------------------------------------------------
// Panel environment

TEST_F(EcsEditorCore, PanelEnvironmentReadsTheResources) {
    rig.app.dt = 0.25f;
    rig.app.time = 7.5f;
    EditorPanelEnv env;
    ASSERT_TRUE(ecs_editor_panel_env(rig.world, &env));
    EXPECT_EQ(env.theme, &rig.editor->core.theme);
    EXPECT_EQ(env.anim, &rig.editor->core.anim);
    EXPECT_EQ(env.input, &rig.input);
    EXPECT_EQ(env.ui, rig.ui);
    EXPECT_EQ(env.dt, 0.25f);
    EXPECT_EQ(env.time, 7.5);
}

struct EcsEditorCoreNoApp : EditorRigTest {
    EditorRigOptions open_options() override {
        EditorRigOptions o;
        o.app_memory = false;
        return o;
    }
};

TEST_F(EcsEditorCoreNoApp, PanelEnvironmentWithoutAppMemoryHasNoTime) {
    EditorPanelEnv env;
    ASSERT_TRUE(ecs_editor_panel_env(rig.world, &env));
    EXPECT_EQ(env.dt, 0.0f);
    EXPECT_EQ(env.time, 0.0);
    EXPECT_NE(env.theme, nullptr);
}

TEST(EcsEditorPanelEnv, WithoutAThemeItFailsWithOneLine) {
    EcsWorld* w = ecs_world_create_default();
    InputSystem input = {};
    ecs_resource_add(w, &input, sizeof input, "InputSystem");
    EditorPanelEnv env;
    {
        LogCapture log;
        EXPECT_FALSE(ecs_editor_panel_env(w, &env));
        ASSERT_EQ(log.count, 1u);
        EXPECT_STREQ(log.categories[0], "ecs_editor");
        EXPECT_STREQ(log.messages[0], "editor panel: no EditorTheme resource (editor_core_init)");
    }
    EXPECT_EQ(env.theme, nullptr);
    EXPECT_EQ(env.input, &input);
    // A theme registered later is found by the next call.
    EditorTheme theme;
    editor_theme_default(&theme, nullptr);
    ecs_resource_add(w, &theme, sizeof theme, "EditorTheme");
    EXPECT_TRUE(ecs_editor_panel_env(w, &env));
    EXPECT_EQ(env.theme, &theme);
    ecs_world_destroy(w);
}

// The repository's icon font: an index with a glyph for every code point the editor draws, whose
// one page loads and becomes a texture once a glyph of it is drawn.
TEST_F(EcsEditorCore, TheShippedIconFontHasEveryCodePoint) {
    const EditorTheme* t = &rig.editor->core.theme;
    UIFontSlot* slot = ui_font_slot(rig.ui, t->icon_font);
    ASSERT_NE(slot, nullptr);
    for (u32 i = 0; i < 200 && !slot->index; ++i) rig.frame();
    ASSERT_NE(slot->index, nullptr) << "engine/icons/editor.kxa did not load (is it in the build folder's cooked/?)";
    for (u32 cp = EDITOR_ICON_FIRST; cp <= EDITOR_ICON_LAST; ++cp) {
        const MsdfGlyph* g = ui_font_find_glyph(slot->index, cp);
        ASSERT_NE(g, nullptr) << std::hex << cp;
        EXPECT_EQ(g->unicode, cp);
        EXPECT_EQ(g->resident, 1u);
        EXPECT_LT(g->plane_left, g->plane_right);
        EXPECT_LT(g->atlas_bottom, g->atlas_top);
    }
    // Drawing a glyph asks for the page; it becomes resident with its texture.
    for (u32 i = 0; i < 200 && !(slot->page_count == 1 && slot->pages[0].state == UI_FONT_PAGE_RESIDENT); ++i)
        rig.frame([&] {
            Lyt__OpenElement();
            UIWidgetDesc d = {};
            d.id = Lyt__HashString(Lyt_String{1, 4, "icon"}, 0, 0);
            ui_widget_submit(&d);
            Lyt_TextElementConfig c = {};
            c.fontId = (u16)(t->icon_font & 0xFFFF);
            c.fontSize = 16;
            c.textColor = t->text;
            Lyt__OpenTextElement(Lyt_String{1, 6, EDITOR_ICON_MAGNIFIER EDITOR_ICON_TICK}, Lyt__StoreTextElementConfig(&c));
            Lyt__CloseElement();
        });
    ASSERT_EQ(slot->page_count, 1u);
    EXPECT_EQ(slot->pages[0].state, (u32)UI_FONT_PAGE_RESIDENT);
    EXPECT_NE(slot->pages[0].texture.gen, 0u);
}

// The editor's own queries: the scene's entities (named or not), the prefab stage's, the cameras;
// a descriptor's hierarchy query is used as given.
TEST_F(EcsEditorCore, TheEditorQueriesListTheirEntities) {
    EcsWorld* w = rig.world;
    const SceneEntityTag tag = {};
    EntityName name = {};
    fixed_string64_set(&name.name, "Door");
    EcsEntity a = ecs_entity_new(w), b = ecs_entity_new(w), c = ecs_entity_new(w), d = ecs_entity_new(w);
    ecs_set(w, a, ECS_COMPONENT_REGISTER(w, SceneEntityTag), &tag);
    ecs_set(w, b, ECS_COMPONENT_REGISTER(w, SceneEntityTag), &tag);
    ecs_set(w, b, ECS_COMPONENT_REGISTER(w, EntityName), &name);
    ecs_set(w, c, ECS_COMPONENT_REGISTER(w, EntityName), &name);  // named, not a scene entity
    const EditorPrefabStageTag stage = {};
    ecs_set(w, d, ECS_COMPONENT_REGISTER(w, EditorPrefabStageTag), &stage);
    Camera camera;
    camera_init(&camera, nullptr);
    ecs_set(w, c, ECS_COMPONENT_REGISTER(w, Camera), &camera);
    EXPECT_EQ(rig.editor->hierarchy_query, &rig.editor->hierarchy_default);
    EXPECT_EQ(ecs_query_count(rig.editor->hierarchy_query), 2);
    EXPECT_EQ(ecs_query_count(rig.editor->stage_query), 1);
    EXPECT_EQ(ecs_query_count(rig.editor->camera_query), 1);
}

TEST(EcsEditorCoreQueries, ADescriptorsHierarchyQueryIsUsedAsGiven) {
    EditorRig rig;
    EditorRigOptions o;
    o.create = false;
    rig.open(o);
    static const EcsTerm k_terms[] = {ECS_TERM(EntityName, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    EcsQuery mine;
    ecs_query_init(&mine, rig.world, k_terms, 1);
    ecs_query_register(&mine);
    EcsEditorDesc d = rig.desc();
    d.hierarchy_query = &mine;
    rig.create(&d);
    EXPECT_EQ(rig.editor->hierarchy_query, &mine);
    rig.close();
}
