// The editor context of game panels: per-frame reset, scope ids and the scope stack, result
// merging, float ranges, cells sharing state, bound rows recording undo, and a world without it.
#include "editor_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_ctx.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/editor/editor.h"
#include "engine/ui/ui_panels.h"
#include "lib/reflect.h"

namespace {

// Fixture that builds a panel set in the rig's allocator with a single "TRACK" panel, so every
// test can draw editor rows inside a real panel.
struct EcsEditorCtxTest : EditorRigTest {
    UIPanels* panels = nullptr;
    u32 panel = 0;

    void SetUp() override {
        EditorRigTest::SetUp();
        UIPanelsDesc d = {};
        d.view_width = 1280;
        d.view_height = 720;
        d.allocator = &rig.allocator;  // lives in the rig's arena
        panels = ui_panels_create(&d);
        ASSERT_NE(panels, nullptr);
        UIPanelDesc p = {};
        p.title = "TRACK";
        p.width = 340;
        p.height = 540;
        // The id returned here is what ui_panels_find and ecs_editor_ctx_panel take later.
        panel = ui_panels_add(panels, &p);
        UIPanel* e = ui_panels_find(panels, panel);
        ASSERT_NE(e, nullptr);
        // Clear of the editor's own side panels, which sit at both edges.
        e->x = 400;
        e->y = 12;
        e->width = 340;
        e->height = 540;
    }

    // A frame that begins the context and the panel, runs `body` inside it and ends the panel.
    template <typename Fn>
    void panel_frame(Fn body) {
        // Each panel frame runs begin, then panel, then the body, then editor_scroll_end, which
        // closes the region that a successful ecs_editor_ctx_panel call leaves open.
        rig.frame([&] {
            EcsEditorCtx* ctx = ecs_editor_ctx_begin(rig.world);
            // An ASSERT here leaves only the lambda, so the body is skipped but the rig's frame
            // still completes.
            ASSERT_NE(ctx, nullptr);
            ecs_editor_ctx_panel(ctx, panels, panel);
            body(ctx);
            editor_scroll_end();
        });
    }
};

// Writes what the test asks for into the row's result.
struct ResultScript {
    // Each field is copied as-is into the row's result by scripted_value.
    u32 changed, committed, blob_kind;
    u32 blob_index;
};
// The value callback receives only an EditorRowCtx*, so the script reaches it through this global.
ResultScript g_script;

// Passed as the row's value callback; whatever it writes into ctx->result is what the row reports
// and merges into its scopes.
void scripted_value(EditorRowCtx* ctx) {
    ctx->result->changed = g_script.changed;
    ctx->result->committed = g_script.committed;
    ctx->result->blob_op.kind = g_script.blob_kind;
    ctx->result->blob_op.index = g_script.blob_index;
}

// The script is set before the row is drawn, so the callback sees it; the row edits a throwaway
// 4-byte u32.
EditorRowsResult scripted_row(EcsEditorCtx* ctx, const char* label, ResultScript s) {
    g_script = s;
    u32 dummy = 0;
    return ecs_editor_ctx_row(ctx, label, &dummy, FIELD_KIND_U32, 4, scripted_value, 0, 0, 0, nullptr, 0);
}

TEST_F(EcsEditorCtxTest, ScopeIdsFollowTheNamesAndTheirNesting) {
    EcsEditorCtx* ctx = ecs_editor_ctx_begin(rig.world);
    ASSERT_NE(ctx, nullptr);
    // Right after begin the stack holds only the root, whose id is 0.
    EXPECT_EQ(ctx->depth, 0);
    EXPECT_EQ(ctx->scope_ids[0], 0u);
    // A scope's id comes from its name and its parent's id; here the parent is the root, 0.
    ecs_editor_ctx_push(ctx, "dv_road");
    EXPECT_EQ(ctx->scope_ids[1], 0x3BEFCFBAu);
    ecs_editor_ctx_pop(ctx);
    // Popping frees slot 1, so the next push overwrites it with the id for "a".
    ecs_editor_ctx_push(ctx, "a");
    EXPECT_EQ(ctx->scope_ids[1], 0x2B24D044u);
    ecs_editor_ctx_push(ctx, "b");
    // "b" is hashed under "a", so its id depends on both names.
    EXPECT_EQ(ctx->scope_ids[2], 0x05874473u);
    EXPECT_EQ(ctx->depth, 2);
    // A null name is the empty string.
    ecs_editor_ctx_push(ctx, nullptr);
    // With no characters, the id is the basis xored with the parent id, multiplied once by the
    // prime, so the parent is mixed in before any character.
    EXPECT_EQ(ctx->scope_ids[3], (0x811c9dc5u ^ 0x05874473u) * 16777619u);
    // Three pops return the stack to the root, so nothing is left open.
    ecs_editor_ctx_pop(ctx);
    ecs_editor_ctx_pop(ctx);
    ecs_editor_ctx_pop(ctx);
}

TEST_F(EcsEditorCtxTest, FifteenScopesOpenAndTheSixteenthIsRefused) {
    EcsEditorCtx* ctx = ecs_editor_ctx_begin(rig.world);
    // The slots are the root plus 15 pushed scopes; these pushes fill all of them.
    for (int i = 0; i < 15; ++i) ecs_editor_ctx_push(ctx, "s");
    EXPECT_EQ(ctx->depth, 15);
    EXPECT_EQ(rig.logged("editor: scope stack full at 'deep'"), 0);
    const u32 top = ctx->scope_ids[15];
    // The sixteenth push is refused: the depth and the top id stay as they were, and one line
    // naming the scope is logged.
    ecs_editor_ctx_push(ctx, "deep");
    EXPECT_EQ(ctx->depth, 15);
    EXPECT_EQ(ctx->scope_ids[15], top);
    EXPECT_EQ(rig.logged("editor: scope stack full at 'deep'"), 1);
    for (int i = 0; i < 15; ++i) ecs_editor_ctx_pop(ctx);
    EXPECT_EQ(ctx->depth, 0);
}

TEST_F(EcsEditorCtxTest, PopWithOnlyTheRootReturnsNothing) {
    panel_frame([&](EcsEditorCtx* ctx) {
        // A row at the root merges its result into scope_results[0].
        scripted_row(ctx, "x", {1, 1, EDITOR_BLOB_OP_INSERT, 3});
        // Popping at depth 0 returns an all-zero result and leaves the depth at 0, but it does not
        // clear what the root has merged.
        EditorRowsResult r = ecs_editor_ctx_pop(ctx);
        EXPECT_EQ(r.changed, 0u);
        EXPECT_EQ(r.committed, 0u);
        EXPECT_EQ(r.blob_op.kind, 0u);
        EXPECT_EQ(ctx->depth, 0);
        // The root keeps what was merged into it.
        EXPECT_EQ(ctx->scope_results[0].changed, 1u);
    });
}

TEST_F(EcsEditorCtxTest, ResultsReachEveryEnclosingScope) {
    struct Case {
        ResultScript inner;
        u32 changed, committed;
    } cases[] = {
        {{1, 0, 0, 0}, 1, 0},
        {{1, 1, 0, 0}, 1, 1},
        {{0, 0, 0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        // One frame per case, so each case starts from a freshly reset context.
        panel_frame([&](EcsEditorCtx* ctx) {
            ecs_editor_ctx_push(ctx, "outer");
            scripted_row(ctx, "before", {0, 0, 0, 0});
            ecs_editor_ctx_push(ctx, "inner");
            scripted_row(ctx, "value", c.inner);
            EditorRowsResult inner = ecs_editor_ctx_pop(ctx);
            // A zero row after the inner pop must not clear what that pop merged into "outer", so
            // set flags stay set.
            scripted_row(ctx, "after", {0, 0, 0, 0});
            EditorRowsResult outer = ecs_editor_ctx_pop(ctx);
            EXPECT_EQ(inner.changed, c.changed);
            EXPECT_EQ(inner.committed, c.committed);
            EXPECT_EQ(outer.changed, c.changed);
            EXPECT_EQ(outer.committed, c.committed);
            // The inner result reaches the root as well, through the outer pop.
            EXPECT_EQ(ctx->scope_results[0].changed, c.changed);
        });
    }
}

TEST_F(EcsEditorCtxTest, TheFirstBlobOperationOfAScopeWins) {
    panel_frame([&](EcsEditorCtx* ctx) {
        ecs_editor_ctx_push(ctx, "list");
        // A row with kind 0 does not count as the first operation.
        scripted_row(ctx, "none", {0, 0, 0, 0});
        scripted_row(ctx, "first", {1, 0, EDITOR_BLOB_OP_REMOVE, 2});
        // This INSERT comes after the REMOVE, so the scope drops it.
        scripted_row(ctx, "second", {1, 0, EDITOR_BLOB_OP_INSERT, 5});
        EditorRowsResult r = ecs_editor_ctx_pop(ctx);
        EXPECT_EQ(r.blob_op.kind, (u32)EDITOR_BLOB_OP_REMOVE);
        EXPECT_EQ(r.blob_op.index, 2u);
        EXPECT_EQ(ctx->scope_results[0].blob_op.kind, (u32)EDITOR_BLOB_OP_REMOVE);
    });
}

TEST_F(EcsEditorCtxTest, ASecondBeginInAFrameLeavesTheRecordAlone) {
    rig.frame([&] {
        EcsEditorCtx* ctx = ecs_editor_ctx_begin(rig.world);
        ecs_editor_ctx_push(ctx, "a");
        ecs_editor_ctx_push(ctx, "b");
        // A second begin in the same frame returns the same context and keeps its stack.
        EXPECT_EQ(ecs_editor_ctx_begin(rig.world), ctx);
        EXPECT_EQ(ctx->depth, 2);
        // This is the same id "b" under "a" had in the first test, so ids depend only on the names
        // and their nesting.
        EXPECT_EQ(ctx->scope_ids[2], 0x05874473u);
        ecs_editor_ctx_pop(ctx);
        ecs_editor_ctx_pop(ctx);
    });
}

TEST_F(EcsEditorCtxTest, AScopeLeftOpenIsReportedOnceAtTheNextFrame) {
    const char* line = "editor: 1 scope(s) left open by the previous frame";
    // One scope is pushed and never popped.
    rig.frame([&] { ecs_editor_ctx_push(ecs_editor_ctx_begin(rig.world), "forgotten"); });
    // Nothing is logged during that frame; the report comes at the next frame's first begin.
    EXPECT_EQ(rig.logged(line), 0);
    rig.frame([&] {
        EcsEditorCtx* ctx = ecs_editor_ctx_begin(rig.world);
        EXPECT_EQ(ctx->depth, 0);
        // The first begin of the frame reset the depth to 0 and logged once; this second begin
        // finds nothing to report.
        ecs_editor_ctx_begin(rig.world);
    });
    rig.frame([&] { ecs_editor_ctx_begin(rig.world); });
    // The third frame opens no scope, so across all three frames the line appears exactly once.
    EXPECT_EQ(rig.logged(line), 1);
}

TEST_F(EcsEditorCtxTest, ResetRefreshesThePointersAndDropsTheBinding) {
    EcsPointLight light = {};
    rig.frame([&] {
        EcsEditorCtx* ctx = ecs_editor_ctx_begin(rig.world);
        // Begin refreshes the theme, undo and input pointers from the world's resources, and dt
        // and frame_stamp from the app.
        EXPECT_EQ(ctx->theme, rig.resource<EditorTheme>("EditorTheme"));
        EXPECT_EQ(ctx->undo, rig.resource<UndoHistory>("UndoSystem"));
        EXPECT_EQ(ctx->input, rig.resource<InputSystem>("InputSystem"));
        EXPECT_FLOAT_EQ(ctx->dt, rig.app.dt);
        EXPECT_EQ(ctx->frame_stamp, rig.app.frame);
        // Binds entity 1 with the point light's type description and its memory.
        ecs_editor_ctx_bind_component(ctx, 1, type_table_get("EcsPointLight"), &light);
        EXPECT_EQ(ctx->binding.base, &light);
    });
    // The next frame's begin clears the binding base back to null.
    rig.frame([&] { EXPECT_EQ(ecs_editor_ctx_begin(rig.world)->binding.base, nullptr); });
}

// The value column of a float row ("ecsrow" with the row's index), which the number cell fills.
Lyt_BoundingBox float_cell(u32 scope, const char* label) {
    // The row's element id hashes "ecsrow" with the row's scope id, and that row id feeds the
    // "value" hash, so the cell is found only under its own row.
    u32 row = Lyt__HashString(Lyt_String{1, 6, "ecsrow"}, ecs_editor_ctx_scope_id(scope, label), 0).id;
    Lyt_ElementData d = Lyt_GetElementData(Lyt__HashString(Lyt_String{1, 5, "value"}, 0, row));
    // Fails if the row was not drawn in the last frame's layout.
    EXPECT_TRUE(d.found);
    return d.boundingBox;
}

// Press in the cell, move `dx` with the button held, release: the drag of a number cell.
template <typename Fixture, typename Draw>
void drag(Fixture* t, u32 scope, const char* label, f32 dx, Draw draw) {
    // The first frame lays the cell out so it can be located. Each later input step is followed by
    // a frame: hover, press, move by dx with the button held, release.
    t->panel_frame(draw);
    Lyt_BoundingBox b = float_cell(scope, label);
    t->rig.move(b.x + b.width / 2, b.y + b.height / 2);
    t->panel_frame(draw);
    t->rig.tap(KX_KEY_MOUSE_LEFT);
    t->panel_frame(draw);
    t->rig.hold(KX_KEY_MOUSE_LEFT);
    t->rig.move(b.x + b.width / 2 + dx, b.y + b.height / 2);
    t->panel_frame(draw);
    t->rig.release(KX_KEY_MOUSE_LEFT);
    t->panel_frame(draw);
}

TEST_F(EcsEditorCtxTest, AFloatRowIsRangedOnlyWithANonzeroBound) {
    // A ranged drag moves by the range's width per 180 pixels; an open one by a share of the value.
    struct Case {
        f32 min, max, expect;
    } cases[] = {{0, 0, 0.5f + 0.5f * 18 * 0.005f}, {0, 1, 0.6f}, {0, 2, 0.7f}};
    for (const Case& c : cases) {
        f32 value = 0.5f;
        drag(this, 0, "gain", 18, [&](EcsEditorCtx* ctx) { ecs_editor_ctx_float(ctx, "gain", &value, c.min, c.max); });
        EXPECT_NEAR(value, c.expect, 1e-4f) << c.min << " " << c.max;
    }
}

TEST_F(EcsEditorCtxTest, ABoundDragIsOneUndoStepOfTheWholeComponent) {
    const TypeDesc* type = type_table_get("EcsPointLight");
    ASSERT_NE(type, nullptr);
    // Registers the component with the size, alignment and name from the type table, so the
    // binding's type matches what the world stores.
    EcsComponentId id = ecs_component_register(rig.world, type->size, type->align, type->name);
    EcsEntity e = ecs_entity_new(rig.world);
    EcsPointLight start = {{0.25f, 0.5f, 0.75f, 1.0f}, 4.0f, 0.5f};
    ecs_set(rig.world, e, id, &start);
    UndoHistory* h = rig.resource<UndoHistory>("UndoSystem");
    // The undo count before the drag, so the test can check for exactly one new entry.
    const u32 entries = h->count;
    EditorRowsResult released = {};
    auto draw = [&](EcsEditorCtx* ctx) {
        // The component pointer is fetched again each frame and the component rebound, since begin
        // drops the binding every frame.
        EcsPointLight* light = (EcsPointLight*)ecs_get(rig.world, e, id);
        ecs_editor_ctx_bind_component(ctx, e, type, light);
        ecs_editor_ctx_push(ctx, "light");
        ecs_editor_ctx_float(ctx, "intensity", &light->intensity, 0, 1);
        EditorRowsResult r = ecs_editor_ctx_pop(ctx);
        // Keeps the result of the frame whose pop reports the commit, the release frame.
        if (r.committed) released = r;
    };
    // The row sits under the "light" scope, so the cell is located with that scope's id.
    const u32 scope = ecs_editor_ctx_scope_id(0, "light");
    drag(this, scope, "intensity", 18, draw);
    EcsPointLight* now = (EcsPointLight*)ecs_get(rig.world, e, id);
    // 18 px across the 0..1 range is a step of 0.1, ending at 0.6.
    EXPECT_NEAR(now->intensity, 0.6f, 1e-4f);
    EXPECT_EQ(released.committed, 1u);
    // The whole drag adds one entry, not one per frame.
    ASSERT_EQ(h->count, entries + 1);
    // The newest entry in the ring is at first + count − 1, wrapped by the capacity; for example,
    // first 6, count 3 and capacity 8 give index 0.
    const UndoEntry* entry = &h->entries[(h->first + h->count - 1) % h->capacity];
    // The saved before-state covers the whole component, not just the dragged float.
    EXPECT_EQ(entry->before_size, type->size);
    // Something else changes the component between; undo puts the whole component back.
    now->radius = 9.0f;
    // Undo writes back the whole before-state, so the radius set above is reverted too, and the
    // component matches start byte for byte.
    undo_undo(h);
    now = (EcsPointLight*)ecs_get(rig.world, e, id);
    EXPECT_EQ(memcmp(now, &start, sizeof start), 0);

    // At the top of its range a drag further right changes nothing and records nothing.
    now->intensity = 1.0f;
    const u32 applied = h->cursor;
    drag(this, scope, "intensity", 18, draw);
    EXPECT_EQ(((EcsPointLight*)ecs_get(rig.world, e, id))->intensity, 1.0f);
    // At the top of the range the value cannot change, so the undo cursor stays where it was.
    EXPECT_EQ(h->cursor, applied);
}

TEST_F(EcsEditorCtxTest, AButtonAndASelectableWithOneTextShareTheirState) {
    b32 button = 0, cell = 0, other = 0;
    auto draw = [&](EcsEditorCtx* ctx) {
        // "Snap" is used for both a button and a selectable in the same scope, so they share one
        // id; "Other" has its own.
        ecs_editor_ctx_push(ctx, "tools");
        button = ecs_editor_ctx_button(ctx, "Snap");
        other = ecs_editor_ctx_selectable(ctx, "Other", 0);
        cell = ecs_editor_ctx_selectable(ctx, "Snap", 1);
        ecs_editor_ctx_pop(ctx);
    };
    panel_frame(draw);
    // The cell's element id hashes "ecscell" with the "Snap" id taken under the "tools" scope.
    u32 index = ecs_editor_ctx_scope_id(ecs_editor_ctx_scope_id(0, "tools"), "Snap");
    Lyt_ElementData d = Lyt_GetElementData(Lyt__HashString(Lyt_String{1, 7, "ecscell"}, index, 0));
    ASSERT_TRUE(d.found);
    // The pointer is placed 5 px in from the cell's left edge, halfway down.
    rig.move(d.boundingBox.x + 5, d.boundingBox.y + d.boundingBox.height / 2);
    panel_frame(draw);
    // Hovering alone does not trigger the button.
    EXPECT_FALSE(button);
    rig.tap(KX_KEY_MOUSE_LEFT);
    panel_frame(draw);
    EXPECT_TRUE(button);
    EXPECT_TRUE(cell);
    // The tap reaches both "Snap" controls but not "Other".
    EXPECT_FALSE(other);
}

TEST_F(EcsEditorCtxTest, APanelTheTableLacksDrawsNothing) {
    rig.frame([&] {
        EcsEditorCtx* ctx = ecs_editor_ctx_begin(rig.world);
        // An id the panel table does not hold gives a zero root, and no themed scroll region is
        // opened.
        EditorPanelChrome c = ecs_editor_ctx_panel(ctx, panels, panel + 100);
        EXPECT_EQ(c.root_id.id, 0u);
        EXPECT_EQ(editor_scroll_region()->theme, nullptr);
        c = ecs_editor_ctx_panel(nullptr, panels, panel);
        EXPECT_EQ(c.root_id.id, 0u);
        // Only a valid call returns a nonzero root, and that call is the one closed with
        // editor_scroll_end.
        c = ecs_editor_ctx_panel(ctx, panels, panel);
        EXPECT_NE(c.root_id.id, 0u);
        editor_scroll_end();
    });
}

TEST(EcsEditorCtxNone, WithoutTheContextEveryOperationDoesNothing) {
    editor_rig_types();
    EcsWorld* w = ecs_world_create_default();
    // This world has no editor context, so begin returns null, as it does for a null world.
    EXPECT_EQ(ecs_editor_ctx_begin(w), nullptr);
    EXPECT_EQ(ecs_editor_ctx_begin(nullptr), nullptr);
    ecs_editor_ctx_push(nullptr, "a");
    EditorRowsResult r = ecs_editor_ctx_pop(nullptr);
    EXPECT_EQ(r.changed | r.committed | r.blob_op.kind, 0u);
    f32 v = 2;
    r = ecs_editor_ctx_float(nullptr, "x", &v, 0, 1);
    EXPECT_EQ(r.changed | r.committed, 0u);
    EXPECT_FALSE(ecs_editor_ctx_button(nullptr, "b"));
    EXPECT_FALSE(ecs_editor_ctx_selectable(nullptr, "b", 1));
    EXPECT_FALSE(ecs_editor_ctx_cell(nullptr, "b", 0, 1));
    ecs_editor_ctx_bind_component(nullptr, 1, type_table_get("EcsPointLight"), &v);
    EXPECT_EQ(ecs_editor_ctx_panel(nullptr, nullptr, 1).root_id.id, 0u);
    // None of the null-context calls wrote through the value pointer, so v keeps 2.
    EXPECT_EQ(v, 2.0f);
    ecs_world_destroy(w);
}

TEST_F(EcsEditorCtxTest, WithoutAThemeRowsAndCellsDoNothing) {
    EcsEditorCtx* ctx = ecs_editor_ctx_begin(rig.world);
    // Only the context's theme pointer is cleared; begin would refresh it on a later frame.
    ctx->theme = nullptr;
    f32 v = 2;
    EditorRowsResult r = ecs_editor_ctx_float(ctx, "x", &v, 0, 1);
    EXPECT_EQ(r.changed | r.committed, 0u);
    EXPECT_FALSE(ecs_editor_ctx_button(ctx, "b"));
}

}  // namespace

namespace {

// Click the float row's cell, type the text, press Enter; the row's results of every frame ORed.
template <typename Fixture>
EditorRowsResult type_into(Fixture* t, const char* label, f32* value, const char* text) {
    // Changes and commits can arrive in different frames, so every frame's flags are ORed
    // together.
    EditorRowsResult all = {};
    auto draw = [&](EcsEditorCtx* ctx) {
        // 0, 0 makes the row open-ended, so the typed value is kept as entered.
        EditorRowsResult r = ecs_editor_ctx_float(ctx, label, value, 0, 0);
        all.changed |= r.changed;
        all.committed |= r.committed;
    };
    t->panel_frame(draw);
    Lyt_BoundingBox b = float_cell(0, label);
    t->rig.move(b.x + b.width / 2, b.y + b.height / 2);
    t->panel_frame(draw);
    // A tap followed by a release clicks into the cell to start editing.
    t->rig.tap(KX_KEY_MOUSE_LEFT);
    t->panel_frame(draw);
    t->rig.release(KX_KEY_MOUSE_LEFT);
    t->panel_frame(draw);
    u32 n = 0;
    // Each byte of the text becomes one character code in the input buffer, which the next frame
    // consumes.
    for (const char* p = text; *p; ++p) t->rig.input.chars[n++] = (u32)*p;
    t->rig.input.char_count = n;
    t->panel_frame(draw);
    // Enter commits the edit.
    t->rig.tap(UI_KEY_ENTER);
    t->panel_frame(draw);
    t->rig.release(UI_KEY_ENTER);
    t->panel_frame(draw);
    return all;
}

TEST_F(EcsEditorCtxTest, ATypedValueOfAnUnboundRowIsReportedChanged) {
    f32 value = 0.5f;
    // No component is bound, so no undo is recorded, yet the row still reports changed and
    // committed.
    EditorRowsResult r = type_into(this, "gain", &value, "3");
    EXPECT_EQ(value, 3.0f);
    EXPECT_EQ(r.changed, 1u);
    EXPECT_EQ(r.committed, 1u);
}

}  // namespace
