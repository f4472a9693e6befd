// The inspector panel: labels, field search, the empty state and missing resources, removing with
// undo, prefab overrides and revert, a drag across a selection change, the "+ component" menu.
#include <algorithm>
#include <cmath>

#include "ecs_editor_prefab_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_ctx.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_component_panel.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/rendering/camera.h"
#include "engine/scene/prefab_author.h"
#include "lib/reflect.h"
#include "lib/thread_context.h"

namespace {

// The panel under test stands between the editor's own side panels (HIERARCHY on the left,
// INSPECTOR on the right); texts are looked for inside its column only.
const f32 k_x = 400;
// A command counts as the panel's when its horizontal midpoint lies between k_x - 40 and k_x +
// 500. For example, a box at x 420 that is 60 wide has its midpoint at 450 and is counted.
bool in_panel(const Lyt_RenderCommand& c) {
    const f32 mid = c.boundingBox.x + c.boundingBox.width / 2;
    return mid > k_x - 40 && mid < k_x + 500;
}

// The remove and revert header buttons are found by drawing commands whose text is exactly these
// strings.
const char* const k_remove_glyph = "\xC3\x97";
const char* const k_revert_glyph = "\xEE\x80\x9A";

struct EcsEditorInspector : PrefabRigTest {
    EditorInspectorState state = {};
    EcsEntity shown = 0;
    EcsQuery q = {};  // registered queries stay with the world until the rig closes it

    void SetUp() override {
        PrefabRigTest::SetUp();
        editor_inspector_state_init(&state, &rig.allocator);
    }
    void draw(EcsEntity e) {
        // The third value of the rectangle, 340, is the panel width that the value-cell position
        // k_x + 340 - 60 in later tests relies on.
        EditorInspectorDesc d = {{k_x, 12, 340, 540}, "INSPECT", w, e, &state};
        editor_draw_entity_inspector(&d);
    }
    void frame(EcsEntity e) {
        shown = e;
        tctx_reset_scratch();  // the host's frame memory starts empty every frame
        rig.frame([&] { draw(e); });
    }
    // Returns the first panel text equal to s. A non-negative near_y also requires the command's
    // vertical centre to lie within 12 of it, which singles out one row.
    const Lyt_RenderCommand* text_command(const std::string& s, f32 near_y = -1) {
        for (const Lyt_RenderCommand& c : rig.commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT && in_panel(c) &&
                s == std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length) &&
                (near_y < 0 || std::fabs(c.boundingBox.y + c.boundingBox.height / 2 - near_y) < 12))
                return &c;
        return nullptr;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const Lyt_RenderCommand& c : rig.commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT && in_panel(c))
                out.emplace_back(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length);
        return out;
    }
    bool shows(const std::string& text) { return text_command(text) != nullptr; }
    // Mouse Left pressed and released over a box, one frame each, with `e` inspected.
    void click(Lyt_BoundingBox b, EcsEntity e) {
        // Each step is its own frame, so the widget sees hover, then the press, then the release
        // in the order a real click produces them.
        rig.move(b.x + b.width / 2, b.y + b.height / 2);
        frame(e);
        rig.tap(KX_KEY_MOUSE_LEFT);
        frame(e);
        rig.release(KX_KEY_MOUSE_LEFT);
        frame(e);
    }
    // The header button with this glyph on the row of the header labelled `label`.
    const Lyt_RenderCommand* header_button(const char* label, const char* glyph) {
        const Lyt_RenderCommand* h = text_command(label);
        // With no header of that label there is no row to search, so there is no button.
        if (!h) return nullptr;
        return text_command(glyph, h->boundingBox.y + h->boundingBox.height / 2);
    }
    EcsEntity light(const char* name, f32 intensity) {
        EcsEntity e = entity(name);
        set(e, "EcsPointLight", EcsPointLight{{1, 1, 1, 1}, 5, intensity});
        return e;
    }
};

// "Ecs" is dropped only when a capital follows it. Words split at each inner capital, so
// "SceneIdx" becomes "Scene Idx", while "Ecs" and "Ecsfoo" stay whole.
TEST(EcsEditorInspectorLabel, ComponentLabelsDropEcsOnlyBeforeACapital) {
    struct Case {
        const char* type;
        const char* label;
    } cases[] = {
        {"EcsPointLight", "Point Light"}, {"Ecsfoo", "Ecsfoo"},   {"LocalTransform", "Local Transform"},
        {"Ecs", "Ecs"},                   {"EcsX", "X"},          {"SceneIdx", "Scene Idx"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_STREQ(editor_inspector_component_label(c.type), c.label) << c.type;
}

// A chain of nested types, five levels deep, the last one holding itself. Depth 1 is the component's
// own fields; the search stops before depth 4.
struct NestedTypes {
    FieldDesc f[5] = {};
    TypeDesc t[5] = {};
    NestedTypes() {
        const char* names[5] = {"alpha", "bravo", "charlie", "delta", "echo"};
        const char* types[5] = {"L0", "L1", "L2", "L3", "L4"};
        for (int i = 0; i < 5; ++i) {
            f[i].name = names[i];
            f[i].kind = FIELD_KIND_STRUCT;
            f[i].type = i < 4 ? &t[i + 1] : &t[4];  // L4's field refers to L4 itself
            f[i].size = 4;
            f[i].tag_field = -1;
            t[i].name = types[i];
            t[i].size = 4;
            t[i].align = 4;
            t[i].field_count = 1;
            t[i].fields = &f[i];
        }
    }
};

TEST(EcsEditorInspectorSearch, NestedFieldNamesMatchThreeLevelsDown) {
    NestedTypes n;
    struct Case {
        const char* filter;
        int type;
        u32 depth;
        bool match;
    } cases[] = {
        {"alpha", 0, 1, true},  {"bravo", 0, 1, true},  {"charlie", 0, 1, true}, {"delta", 0, 1, false},
        {"delta", 1, 1, true},  {"echo", 1, 1, false},  {"echo", 2, 1, true},    {"echo", 4, 1, true},
        {"zulu", 4, 1, false},  {"alpha", 0, 4, false}, {"CHARLIE", 0, 1, true}, {"alpha", 0, 3, true},
        {"bravo", 0, 3, false},
    };
    // The third argument is the depth at which the type's own fields stand. From L0 at depth 1,
    // alpha, bravo and charlie are found but delta at depth 4 is not. Starting at depth 3, only
    // alpha is found. Matching ignores case, and the self-referring L4 ends at the depth limit.
    for (const Case& c : cases)
        EXPECT_EQ(editor_inspector_fields_match(Lyt_String{0, (i32)strlen(c.filter), c.filter}, &n.t[c.type], c.depth) != 0,
                  c.match)
            << c.filter << " from L" << c.type << " at depth " << c.depth;
    // A null type matches nothing, even with a non-empty filter.
    EXPECT_FALSE(editor_inspector_fields_match(Lyt_String{1, 1, "a"}, nullptr, 1));
}

TEST_F(EcsEditorInspector, MissingResourcesAreNamedAndNothingIsDrawn) {
    EcsWorld* bare = ecs_world_create_default();
    EditorInspectorDesc d = {{k_x, 12, 340, 540}, "BARE", bare, 0, &state};
    // Each missing resource is logged once and stops the draw, so the panel's title never appears.
    rig.frame([&] { editor_draw_entity_inspector(&d); });
    EXPECT_EQ(rig.logged("editor_draw_entity_inspector: missing EditorTheme resource"), 1);
    // A copy of the rig's theme gets the bare world past the theme check, so the second frame
    // reports the next missing resource.
    EditorTheme theme = *rig.resource<EditorTheme>("EditorTheme");
    ecs_resource_add(bare, &theme, sizeof theme, "EditorTheme");
    rig.frame([&] { editor_draw_entity_inspector(&d); });
    EXPECT_EQ(rig.logged("editor_draw_entity_inspector: missing EcsEditorCtx resource"), 1);
    EXPECT_FALSE(shows("BARE"));
    ecs_world_destroy(bare);
}

TEST_F(EcsEditorInspector, NothingSelectedOrADeadEntityShowsNoSelection) {
    frame(0);
    EXPECT_TRUE(shows("No selection"));
    EXPECT_FALSE(shows("+ component"));
    EcsEntity e = light("Lamp", 1);
    frame(e);
    frame(e);  // the menu's pill places its text from the previous layout
    EXPECT_FALSE(shows("No selection"));
    EXPECT_TRUE(shows("Point Light"));
    EXPECT_TRUE(shows("+ component"));
    // The inspector still receives the deleted handle and must recognise that it no longer names a
    // live entity.
    ecs_entity_delete(w, e);
    frame(e);
    EXPECT_TRUE(shows("No selection"));
}

TEST_F(EcsEditorInspector, HiddenComponentsAreNotListed) {
    EcsEntity e = light("Lamp", 1);
    frame(e);
    EXPECT_TRUE(shows("Local Transform"));
    EXPECT_FALSE(shows("Scene Entity Tag"));
    EXPECT_FALSE(shows("Scene Idx"));
}

TEST_F(EcsEditorInspector, ASearchListsMatchingComponentsWithTheirRowsUnfolded) {
    EcsEntity e = light("Lamp", 1);
    frame(e);
    frame(e);
    ASSERT_TRUE(shows("intensity"));
    // Fold Point Light; its rows go once the fold has run.
    const Lyt_RenderCommand* h = text_command("Point Light");
    ASSERT_NE(h, nullptr);
    click(h->boundingBox, e);
    // Forty frames are allowed so that the fold's animation can finish before its rows are
    // checked.
    for (int i = 0; i < 40; ++i) frame(e);
    EXPECT_FALSE(shows("intensity"));
    EXPECT_TRUE(shows("position"));
    // "b" is only the name of a field of the light's colour, one level down.
    ui_text_field_set_text(&state.search, "b", 1);
    frame(e);
    EXPECT_TRUE(shows("Point Light"));
    EXPECT_FALSE(shows("Local Transform"));
    EXPECT_TRUE(shows("intensity")) << "a search shows every row of a listed component";
    ui_text_field_set_text(&state.search, "position", 8);
    frame(e);
    // "position" matches only a field of Local Transform, so Point Light drops out of the list.
    EXPECT_TRUE(shows("Local Transform"));
    EXPECT_FALSE(shows("Point Light"));
    ui_text_field_set_text(&state.search, "", 0);
    frame(e);
    EXPECT_FALSE(shows("intensity")) << "the fold holds again without a search";
}

TEST_F(EcsEditorInspector, RemovingAComponentIsOneStepThatUndoBringsBackWithItsValue) {
    EcsEntity e = light("Lamp", 0.75f);
    frame(e);
    frame(e);
    const Lyt_RenderCommand* x = header_button("Point Light", k_remove_glyph);
    ASSERT_NE(x, nullptr);
    const u32 before = entries();
    // The remove button's click must add exactly one undo entry and leave the other components in
    // place.
    click(x->boundingBox, e);
    EXPECT_FALSE(has(e, "EcsPointLight"));
    EXPECT_TRUE(has(e, "LocalTransform"));
    EXPECT_EQ(entries(), before + 1);
    undo_undo(core->undo);
    // After undo the entity is read through resolve(e) before its restored values are checked.
    EcsEntity back = resolve(e);
    ASSERT_TRUE(has(back, "EcsPointLight"));
    EXPECT_EQ(get<EcsPointLight>(back, "EcsPointLight")->intensity, 0.75f);
    EXPECT_EQ(get<EcsPointLight>(back, "EcsPointLight")->radius, 5.0f);
}

TEST_F(EcsEditorInspector, AComponentAddedOnAPrefabPartIsMarkedAndRevertRemovesIt) {
    EcsEntity root = 0, child = 0;
    ASSERT_NE(make_prefab("Crate", &root, &child), 0u);
    frame(child);
    EXPECT_EQ(header_button("Local Transform", k_revert_glyph), nullptr) << "no difference, no revert";
    set(child, "EcsPointLight", EcsPointLight{{1, 0, 0, 1}, 2, 3});
    EcsComponentId light_id = id<EcsPointLight>("EcsPointLight");
    // A diff of 2 is what this component, present on the part but added after the prefab was made,
    // yields; after the revert the diff reads 0.
    ASSERT_EQ(prefab_component_diff(&rig.scene, child, light_id, nullptr), 2);
    frame(child);
    frame(child);
    const Lyt_RenderCommand* label = text_command("Point Light");
    ASSERT_NE(label, nullptr);
    // An overridden component's header label is drawn in the theme's accent colour.
    const Lyt_Color accent = rig.resource<EditorTheme>("EditorTheme")->accent;
    EXPECT_EQ(label->renderData.text.textColor.r, accent.r);
    EXPECT_EQ(label->renderData.text.textColor.g, accent.g);
    EXPECT_EQ(label->renderData.text.textColor.b, accent.b);
    const Lyt_RenderCommand* revert = header_button("Point Light", k_revert_glyph);
    ASSERT_NE(revert, nullptr);
    click(revert->boundingBox, child);
    EcsEntity part = resolve(child);
    EXPECT_FALSE(has(part, "EcsPointLight"));
    EXPECT_EQ(prefab_component_diff(&rig.scene, part, light_id, nullptr), 0);
}

TEST_F(EcsEditorInspector, SwitchingTheSelectionMidDragEndsTheEditOnTheOldEntity) {
    EcsEntity a = light("A", 2), b = light("B", 4);
    frame(a);
    frame(a);
    const Lyt_RenderCommand* label = text_command("intensity");
    ASSERT_NE(label, nullptr);
    // The value cell fills the row right of the label column.
    const f32 y = label->boundingBox.y + label->boundingBox.height / 2, x = k_x + 340 - 60;
    const u32 before = entries();
    rig.move(x, y);
    frame(a);
    // The press lands on one frame and the button is then held while the pointer moves, which
    // turns the press into a drag on the intensity cell.
    rig.tap(KX_KEY_MOUSE_LEFT);
    frame(a);
    rig.hold(KX_KEY_MOUSE_LEFT);
    rig.move(x + 20, y);
    frame(a);
    const f32 dragged = get<EcsPointLight>(a, "EcsPointLight")->intensity;
    EXPECT_NE(dragged, 2.0f);
    EXPECT_EQ(core->undo->edit_open, 1u);
    // The selection moves while the button is still held and the pointer still moving.
    rig.move(x + 40, y);
    frame(b);
    // Changing the inspected entity closes the open edit and clears the drag in the same frame,
    // though the button is still down.
    EXPECT_EQ(core->undo->edit_open, 0u);
    EXPECT_EQ(rig.resource<EcsEditorCtx>("EcsEditorCtx")->rows.widgets.drag_id, 0u);
    rig.release(KX_KEY_MOUSE_LEFT);
    frame(b);
    EXPECT_EQ(get<EcsPointLight>(b, "EcsPointLight")->intensity, 4.0f);
    ASSERT_EQ(entries(), before + 1);
    // The newest entry sits at (first + count - 1) modulo capacity. For example, first 4094, count
    // 3 and capacity 4096 give index 0.
    const UndoEntry* entry = &core->undo->entries[(core->undo->first + core->undo->count - 1) % core->undo->capacity];
    EXPECT_EQ(entry->target.b, a);
    undo_undo(core->undo);
    EXPECT_EQ(get<EcsPointLight>(resolve(a), "EcsPointLight")->intensity, 2.0f);
}

TEST_F(EcsEditorInspector, TheAddMenuOffersOnlyWhatMayBeAdded) {
    EcsEntity e = light("Lamp", 1);
    EcsEntity cam = entity("Cam");
    set(cam, "Camera", Camera{});
    EcsEditorCtx* ctx = rig.resource<EcsEditorCtx>("EcsEditorCtx");
    frame(e);
    // The dropdown is opened by setting its id, the hash of "EditorInspectorAdd", instead of
    // clicking the pill.
    ctx->rows.widgets.open_dropdown = Lyt__HashString(Lyt_String{1, 18, "EditorInspectorAdd"}, 0, 0).id;
    frame(e);
    frame(e);
    std::vector<std::string> before = texts();
    std::vector<EcsComponentId> offered(256);
    // The buffer holds 256 ids and is shrunk to the count actually returned.
    offered.resize(editor_entity_addable_components(core, e, offered.data(), 256));
    ASSERT_FALSE(offered.empty());
    for (EcsComponentId c : offered) {
        const TypeDesc* t = editor_component_editable_type(w, c);
        EXPECT_TRUE(shows(editor_inspector_component_label(t->name))) << t->name;
    }
    // Point Light shows once: its header, not a menu row. Hidden and one-per-world ones not at all.
    EXPECT_EQ(std::count(before.begin(), before.end(), std::string("Point Light")), 1);
    EXPECT_FALSE(shows("Scene Entity Tag"));
    EXPECT_FALSE(shows("Camera"));
    // A search narrows the rows; picking one adds the component as one step.
    ui_text_field_set_text(&state.add_search, "spot", 4);
    frame(e);
    const Lyt_RenderCommand* spot = text_command("Spot Light");
    ASSERT_NE(spot, nullptr);
    for (EcsComponentId c : offered) {
        const char* other = editor_inspector_component_label(editor_component_editable_type(w, c)->name);
        if (std::string(other) != "Spot Light") EXPECT_FALSE(shows(other)) << other;
    }
    const u32 steps = entries();
    click(spot->boundingBox, e);
    EXPECT_TRUE(has(e, "EcsSpotLight"));
    EXPECT_EQ(entries(), steps + 1);
}

}  // namespace

namespace {

TEST_F(EcsEditorInspector, AChangeQuerySeesTheEntityAfterAnEditAndAfterAnUndo) {
    EcsEntity e = light("Lamp", 2);
    EcsTerm terms[] = {ECS_TERM(EcsPointLight, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    ecs_query_init(&q, w, terms, 1);
    // Registering the query makes the world record changes that ecs_query_changed can report.
    ecs_query_register(&q);
    frame(e);
    frame(e);
    const Lyt_RenderCommand* label = text_command("intensity");
    ASSERT_NE(label, nullptr);
    const f32 y = label->boundingBox.y + label->boundingBox.height / 2, x = k_x + 340 - 60;
    rig.move(x, y);
    frame(e);
    rig.tap(KX_KEY_MOUSE_LEFT);
    frame(e);
    // Marks earlier changes as seen, so the check below reflects only the drag.
    ecs_query_sync_changes(&q);
    rig.hold(KX_KEY_MOUSE_LEFT);
    rig.move(x + 20, y);
    frame(e);
    frame(e);
    EXPECT_TRUE(ecs_query_changed(&q)) << "while the drag runs";
    rig.release(KX_KEY_MOUSE_LEFT);
    frame(e);
    frame(e);
    ecs_query_sync_changes(&q);
    frame(e);
    // With the drag released and the marks synced, a further frame writes nothing.
    EXPECT_FALSE(ecs_query_changed(&q)) << "nothing changes while nothing is edited";
    undo_undo(core->undo);
    ecs_query_sync_changes(&q);  // whatever the write itself marked
    frame(e);
    EXPECT_TRUE(ecs_query_changed(&q)) << "the undone value is seen";
    EXPECT_EQ(get<EcsPointLight>(resolve(e), "EcsPointLight")->intensity, 2.0f);
}

}  // namespace

namespace {

TEST_F(EcsEditorInspector, WithoutTheEditorCoreEditsStillRecordButNothingIsRemovedOrAdded) {
    EcsEntity e = light("Lamp", 2);
    const i32 core_id = ecs_resource_find(w, "EditorCore");
    ASSERT_NE(core_id, 0);
    void* saved = ecs_resource_get(w, core_id);
    // With the EditorCore resource cleared, value edits still add undo entries, but the remove
    // button and the add menu are hidden.
    ecs_resource_set(w, core_id, nullptr);
    frame(e);
    frame(e);
    EXPECT_TRUE(shows("Point Light"));
    EXPECT_EQ(header_button("Point Light", k_remove_glyph), nullptr);
    EXPECT_FALSE(shows("+ component"));
    const Lyt_RenderCommand* label = text_command("intensity");
    ASSERT_NE(label, nullptr);
    const f32 y = label->boundingBox.y + label->boundingBox.height / 2, x = k_x + 340 - 60;
    const u32 before = entries();
    rig.move(x, y);
    frame(e);
    rig.tap(KX_KEY_MOUSE_LEFT);
    frame(e);
    rig.hold(KX_KEY_MOUSE_LEFT);
    rig.move(x + 20, y);
    frame(e);
    rig.release(KX_KEY_MOUSE_LEFT);
    frame(e);
    EXPECT_NE(get<EcsPointLight>(e, "EcsPointLight")->intensity, 2.0f);
    EXPECT_EQ(entries(), before + 1);
    // The resource is put back so that the rig's teardown finds the core again.
    ecs_resource_set(w, core_id, saved);
}

}  // namespace

namespace {

// The "+ component" menu drawn on its own into the panel's column: nothing without a state; with
// its popup open it lists only what the entity may take, and a pick adds that component.
TEST_F(EcsEditorInspector, TheAddMenuAloneListsAndAdds) {
    EcsEntity e = light("Lamp", 1);
    // Each call draws only the panel chrome, the add menu and the end of the scroll area. The
    // inspector's headers are therefore absent, and a text such as "Point Light" could only come
    // from a menu row.
    auto menu = [&](EditorInspectorState* s) {
        tctx_reset_scratch();
        rig.frame([&] {
            EditorPanelChromeDesc cd = {};
            cd.rect[0] = k_x;
            cd.rect[1] = 12;
            cd.rect[2] = 340;
            cd.rect[3] = 540;
            cd.title = "MENU";
            cd.theme = rig.resource<EditorTheme>("EditorTheme");
            cd.input = rig.resource<InputSystem>("InputSystem");
            editor_panel_chrome_begin(&cd);
            editor_inspector_add_menu(w, s, e);
            editor_scroll_end();
        });
    };
    // Without a state the menu draws nothing, not even its pill.
    menu(nullptr);
    EXPECT_FALSE(shows("+ component"));
    menu(&state);
    menu(&state);  // laid out once: the pill has its width
    EXPECT_TRUE(shows("+ component"));
    EcsEditorCtx* ctx = rig.resource<EcsEditorCtx>("EcsEditorCtx");
    ctx->rows.widgets.open_dropdown = Lyt__HashString(Lyt_String{1, 18, "EditorInspectorAdd"}, 0, 0).id;
    menu(&state);
    menu(&state);
    EXPECT_FALSE(shows("Point Light")) << "the entity has it";
    ASSERT_TRUE(shows("Spot Light"));
    const u32 steps = entries();
    const Lyt_RenderCommand* spot = text_command("Spot Light");
    // The fixture's click helper draws the whole inspector, so the click on the Spot Light row is
    // made here frame by frame through menu().
    rig.move(spot->boundingBox.x + spot->boundingBox.width / 2, spot->boundingBox.y + spot->boundingBox.height / 2);
    menu(&state);
    rig.tap(KX_KEY_MOUSE_LEFT);
    menu(&state);
    rig.release(KX_KEY_MOUSE_LEFT);
    menu(&state);
    EXPECT_TRUE(has(e, "EcsSpotLight"));
    EXPECT_EQ(entries(), steps + 1);
}

}  // namespace
