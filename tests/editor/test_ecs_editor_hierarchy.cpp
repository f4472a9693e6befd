// The HIERARCHY panel inside a whole editor: the pointer is put at exact fractions of a row's box
// from the previous layout, so the quarter rule, the drag threshold and the click timing are
// checked to the pixel and the frame.
#include <algorithm>

#include "editor_rig.h"
#include "engine/rendering/camera.h"
#include "engine/ecs/ecs_editor/ecs_editor_dock.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/assets/entity_formats.h"
#include "engine/kx_command_registry.h"
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/ui/lyt_internal.h"
#include "lib/undo.h"

namespace {

// Key codes by name in the engine's key table.
u32 key(const char* name) {
    // Linear scan of the engine's key name table for an exact match; a name that is not found
    // yields code 0, so a misspelt name taps key 0 instead of failing the test.
    for (u32 i = 0; i < KX_KEY_COUNT; ++i)
        if (strcmp(kx_key_names[i], name) == 0) return i;
    return 0;
}

// The panel answers input from the layout of the previous frame, so every pointer helper below
// reads boxes first and then runs at least one frame before anything can be checked.
struct HierarchyRig : EditorRigTest {
    EditorHierarchyState* state() { return &rig.editor->hierarchy_panel->state; }
    EditorSelection* selection() { return &rig.editor->core.selection; }

    // Goes through the editor's own create path, which leaves the new entity selected (see fresh);
    // a parent of 0 makes a root.
    EcsEntity create(const char* name, EcsEntity parent = 0) {
        EditorEntityCreateDesc d = {name, parent, v3{0, 0, 0}};
        return editor_entity_create(&rig.editor->core, &d);
    }
    // An entity without EcsParent reports 0, the same value a root reports, so the drop tests
    // compare parents without caring which case applies.
    EcsEntity parent_of(EcsEntity e) {
        const EcsParent* p = (const EcsParent*)ecs_get(rig.world, e, ECS_COMPONENT_REGISTER(rig.world, EcsParent));
        return p ? p->parent : 0;
    }
    // Membership in this id list is what the panel treats as an open row; a plain linear search is
    // enough for the counts used here.
    bool expanded(EcsEntity e) {
        const EditorIdList& l = state()->expanded;
        for (u32 i = 0; i < l.count; ++i)
            if (l.items[i] == e) return true;
        return false;
    }
    // Adds e at most once; a full list is copied into a buffer from the rig's allocator twice the
    // size before the append.
    void expand(EcsEntity e) {
        EditorIdList& l = state()->expanded;
        if (expanded(e)) return;
        if (l.count == l.capacity) {
            u64* grown = (u64*)allocator_alloc(&rig.allocator, sizeof(u64) * l.capacity * 2, 16, 1);
            memcpy(grown, l.items, sizeof(u64) * l.count);
            l.items = grown;
            l.capacity *= 2;
        }
        l.items[l.count++] = e;
    }
    // Declared in the last frame (the layout keeps older elements' boxes for a while).
    bool laid_out(EcsEntity e) {
        // Reads the layout's internal hash map: a row counts only if its generation is one past
        // the context's, which means it was declared in the latest pass, because boxes of rows no
        // longer declared stay cached for a while.
        Lyt_Context* c = Lyt__currentContext;
        Lyt_LayoutElementHashMapItem* item = Lyt__GetHashMapItem(c, editor_hierarchy_row_id("HIERARCHY", e).id);
        return !Lyt__IsDefaultHashMapItem(item) && item->generation == c->generation + 1;
    }
    // Row ids are hashed from the panel name and the entity, and part() hashes a named child such
    // as "caret" or "eye" under that row with index 0, so both read boxes from the last layout.
    Lyt_ElementData box(EcsEntity e) { return Lyt_GetElementData(editor_hierarchy_row_id("HIERARCHY", e)); }
    Lyt_ElementData part(EcsEntity e, const char* name) {
        return Lyt_GetElementData(editor_hierarchy_part_id(editor_hierarchy_row_id("HIERARCHY", e), name, 0));
    }
    // The scroll test reads the content box under this same hashed id, so scroll position and
    // content offset refer to one element.
    Lyt_ScrollContainerData body() { return Lyt_GetScrollContainerData(Lyt__HashString(Lyt_String{1, 9, "HIERARCHY"}, 4, 0)); }
    // The pointer at a fraction of the row's height, a third of the way into its width.
    void point(EcsEntity e, f32 fy) {
        // An ASSERT inside a void helper only returns from the helper, so a missing row fails the
        // test but the caller's remaining steps still run.
        Lyt_ElementData b = box(e);
        ASSERT_TRUE(b.found);
        // For example a row at y 100 with height 24 and fy 0.25 puts the pointer at y 106, exactly
        // on the first quarter boundary.
        rig.move(b.boundingBox.x + b.boundingBox.width / 3.0f, b.boundingBox.y + fy * b.boundingBox.height);
    }
    // A press is one tap plus one frame and a release one more frame, so click() spends three
    // frames in all, which the double-click test counts as time.
    void press() {
        rig.tap(KX_KEY_MOUSE_LEFT);
        rig.frame();
    }
    void release() {
        rig.release(KX_KEY_MOUSE_LEFT);
        rig.frame();
    }
    void click(EcsEntity e) {
        point(e, 0.5f);
        rig.frame();  // hover settles on the row
        press();
        release();
    }
    // Created entities come selected; the tests start from an empty selection and nothing open.
    void fresh() {
        // The first frame lets the panel see the cleared selection; the expanded list is then
        // emptied in place (its buffer kept) and a second frame lays out the collapsed tree.
        editor_selection_set(&rig.editor->core, nullptr, 0);
        rig.frame();
        state()->expanded.count = 0;
        rig.frame();
    }
    // Copied in selection order, so equality checks order as well as membership.
    std::vector<EcsEntity> selected() {
        return std::vector<EcsEntity>(selection()->ids, selection()->ids + selection()->count);
    }
};

}  // namespace

TEST_F(HierarchyRig, TheDockPanelListsSceneEntitiesAndClicksSelectWithUndo) {
    EcsEntity a = create("Alpha"), b = create("Beta");
    rig.frame();
    rig.frame();
    ASSERT_TRUE(box(a).found);
    ASSERT_TRUE(box(b).found);
    EXPECT_LT(box(a).boundingBox.y, box(b).boundingBox.y);
    // 24 pixels is the row height the drop fractions and the virtual list sums below are built on.
    EXPECT_FLOAT_EQ(box(a).boundingBox.height, 24.0f);

    click(b);
    EXPECT_EQ(selected(), std::vector<EcsEntity>({b}));
    EXPECT_EQ(state()->anchor, b);
    // Control-click appends to the end, giving {b, a}; the single undo then removes only that
    // addition.
    rig.hold(key("Left Control"));
    click(a);
    rig.release(key("Left Control"));
    EXPECT_EQ(selected(), std::vector<EcsEntity>({b, a}));
    undo_undo(rig.editor->core.undo);
    EXPECT_EQ(selected(), std::vector<EcsEntity>({b}));
}

TEST_F(HierarchyRig, ASelectionMadeElsewhereExpandsItsAncestorsAndScrollsToTheMiddleOnce) {
    // A chain thirty deep with sixty roots after it: the leaf's row is far below the view and the
    // list is long enough that the middle is never clamped.
    std::vector<EcsEntity> chain;
    // Each link is the child of the one before; only the first is a root, so the leaf is hidden
    // until all 29 ancestors open.
    for (int i = 0; i < 30; ++i) chain.push_back(create("link", i ? chain.back() : 0));
    for (int i = 0; i < 60; ++i) create("after");
    rig.frame();
    rig.frame();
    ASSERT_TRUE(body().found);
    EXPECT_FALSE(expanded(chain[0]));

    EcsEntity leaf = chain.back();
    editor_selection_set(&rig.editor->core, &leaf, 1);
    // One frame opens every ancestor of a selection made outside the panel; the scroll to centre
    // the leaf needs the following frame, once the new rows have boxes.
    rig.frame();
    for (int i = 0; i < 29; ++i) EXPECT_TRUE(expanded(chain[i])) << i;
    rig.frame();
    Lyt_ScrollContainerData s = body();
    Lyt_ElementData content = Lyt_GetElementData(Lyt__HashString(Lyt_String{1, 9, "HIERARCHY"}, 4, 0));
    ASSERT_TRUE(box(leaf).found);
    f32 from_top = box(leaf).boundingBox.y - content.boundingBox.y;
    // The leaf's offset from the top of the content equals half the visible height, within 3
    // pixels, because 60 further roots keep the middle from being clamped at the end.
    EXPECT_NEAR(from_top, s.scrollContainerDimensions.height / 2.0f, 3.0f);

    // Once: scrolled back by the user, the same selection does not pull the view again, and a
    // click in the panel does not scroll either.
    body().scrollPosition->y = 0;
    rig.frame();
    rig.frame();
    EXPECT_EQ(body().scrollPosition->y, 0.0f);
    // A selection made by clicking inside the panel does not scroll it, unlike one made elsewhere.
    click(chain[3]);
    EXPECT_EQ(selected(), std::vector<EcsEntity>({chain[3]}));
    EXPECT_EQ(body().scrollPosition->y, 0.0f);
}

TEST_F(HierarchyRig, ACaretPressTogglesExpansionButNotDuringASearch) {
    EcsEntity parent = create("Parent");
    create("Kid", parent);
    fresh();
    // During a search the matches' ancestors show open anyway; the press is swallowed.
    const char* q = "Kid";
    // While "Kid" is searched the parent shows open anyway, so its caret is laid out after the two
    // frames; 8 pixels in from the corner lands inside the caret box.
    ui_text_field_set_text(&state()->search, q, 3);
    rig.frame();
    rig.frame();
    Lyt_ElementData caret = part(parent, "caret");
    ASSERT_TRUE(caret.found);
    rig.move(caret.boundingBox.x + 8, caret.boundingBox.y + 8);
    rig.frame();
    press();
    release();
    // The swallowed press leaves the list unchanged and, with the selection still empty, started
    // no row press either.
    EXPECT_FALSE(expanded(parent));
    EXPECT_EQ(selection()->count, 0u);  // nor does it start a row press

    // With the search cleared the caret is laid out again and its box reread before the same press
    // toggles expansion, twice in a row.
    ui_text_field_set_text(&state()->search, "", 0);
    rig.frame();
    rig.frame();
    caret = part(parent, "caret");
    rig.move(caret.boundingBox.x + 8, caret.boundingBox.y + 8);
    rig.frame();
    press();
    release();
    EXPECT_TRUE(expanded(parent));
    EXPECT_EQ(selection()->count, 0u);
    press();
    release();
    EXPECT_FALSE(expanded(parent));
}

// The quarter rule by these cases: a pointer above a quarter of the row height drops above it,
// from 0.25 to 0.75 inclusive drops into it, below 0.75 drops below it; a collapsed row with
// children refuses into but accepts beside.
TEST_F(HierarchyRig, TheQuarterRuleAndDropValidation) {
    // top { child }, mid (collapsed, with a child), leaf, mover
    EcsEntity top = create("Top");
    EcsEntity child = create("Child", top);
    EcsEntity mid = create("Mid");
    EcsEntity hidden_kid = create("MidKid", mid);
    EcsEntity leaf = create("Leaf");
    EcsEntity mover = create("Mover");
    expand(top);
    rig.frame();
    rig.frame();

    struct Case {
        const char* what;
        EcsEntity dragged, target;
        f32 fy;
        int valid, into, below;
    };
    const Case cases[] = {
        {"upper quarter: above", mover, leaf, 0.1f, 1, 0, 0},
        {"just above a quarter: above", mover, leaf, 0.24f, 1, 0, 0},
        {"a quarter: into", mover, leaf, 0.25f, 1, 1, 0},
        {"middle: into", mover, leaf, 0.5f, 1, 1, 0},
        {"three quarters: into", mover, leaf, 0.75f, 1, 1, 0},
        {"lower quarter: below", mover, leaf, 0.9f, 1, 0, 1},
        {"into an expanded row", mover, top, 0.5f, 1, 1, 0},
        {"into a collapsed row with children", mover, mid, 0.5f, 0, 0, 0},
        {"beside a collapsed row", mover, mid, 0.1f, 1, 0, 0},
        {"into itself", top, top, 0.5f, 0, 0, 0},
        {"into its descendant", top, child, 0.5f, 0, 0, 0},
        {"beside its descendant", top, child, 0.9f, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        point(c.dragged, 0.5f);
        rig.frame();
        press();
        // Pressing at half of a 24-pixel row is y 12; 6 more gives 18, three quarters, still the
        // into band, and past the 5-pixel drag threshold shown in the later test.
        if (c.target == c.dragged) {
            // 6 pixels below the press point: past the threshold, still in the row's middle half.
            rig.move(rig.input.mouse_x, rig.input.mouse_y + 6.0f);
        } else {
            point(c.target, c.fy);
        }
        rig.frame();
        EXPECT_EQ(state()->dragging, 1);
        EXPECT_EQ(state()->drop_valid, c.valid);
        if (c.valid) {
            EXPECT_EQ(state()->drop_target, c.target);
            EXPECT_EQ((int)state()->drop_into, c.into);
            EXPECT_EQ((int)state()->drop_below, c.below);
        }
        // Back onto the dragged row, where the drop is refused: the release changes nothing.
        Lyt_ElementData b = box(c.dragged);
        rig.move(b.boundingBox.x + 40, b.boundingBox.y + 12.0f);
        rig.frame();
        EXPECT_EQ(state()->drop_valid, 0);
        EcsEntity before_parent = parent_of(c.dragged);
        release();
        EXPECT_EQ(parent_of(c.dragged), before_parent);
        EXPECT_EQ(state()->dragging, 0);
    }
    // Every refused drop left the collapsed row's hidden child in place.
    EXPECT_EQ(parent_of(hidden_kid), mid);
}

TEST_F(HierarchyRig, DropsIntoAnExpandedOrChildlessRowAppendTheLastChild) {
    EcsEntity top = create("Top");
    EcsEntity first = create("First", top);
    EcsEntity leaf = create("Leaf");
    EcsEntity mover = create("Mover");
    EcsEntity other = create("Other");
    expand(top);
    rig.frame();
    rig.frame();
    // The release needs a valid drop; the extra frame after it runs before the parents are read.
    auto drag = [&](EcsEntity dragged, EcsEntity target, f32 fy) {
        point(dragged, 0.5f);
        rig.frame();
        press();
        point(target, fy);
        rig.frame();
        ASSERT_EQ(state()->drop_valid, 1);
        release();
        rig.frame();
    };
    drag(mover, top, 0.5f);
    EXPECT_EQ(parent_of(mover), top);
    Allocator* a = &rig.allocator;
    // Builds the tree model from the editor's hierarchy query and flattens only top's subtree, so
    // the rows list its children in order: the existing child first, the dropped one appended
    // after it.
    EditorHierarchyModel m = editor_hierarchy_build(rig.world, rig.editor->hierarchy_query, a);
    EditorHierarchyRowList rows = {};
    rows.allocator = a;
    editor_hierarchy_flatten(rig.world, top, 0, m.pairs, m.pair_count, nullptr, &m, nullptr, a, &rows);
    ASSERT_EQ(rows.count, 2u);
    EXPECT_EQ(rows.items[0].entity, first);
    EXPECT_EQ(rows.items[1].entity, mover);

    drag(other, leaf, 0.5f);
    EXPECT_EQ(parent_of(other), leaf);
    // Undo may bring the entity back under a new id, so the parent is read through resolve; 0
    // means it is a root again.
    undo_undo(rig.editor->core.undo);
    EXPECT_EQ(parent_of(editor_entity_resolve(rig.world, other)), 0u);
}

TEST_F(HierarchyRig, FourPixelsOfMotionStillSelectFiveStartADrag) {
    EcsEntity a = create("A");
    create("B");
    rig.frame();
    rig.frame();
    // Pressing at a quarter of the row; 4 pixels of motion keeps it a press, so the release
    // selects a.
    point(a, 0.25f);
    rig.frame();
    press();
    rig.move(rig.input.mouse_x, rig.input.mouse_y + 4.0f);
    rig.frame();
    EXPECT_EQ(state()->dragging, 0);
    release();
    EXPECT_EQ(selected(), std::vector<EcsEntity>({a}));

    // The selection is cleared directly without a frame; with 5 pixels the press turns into a drag
    // of a, and a drag released on its own row selects nothing.
    editor_selection_set(&rig.editor->core, nullptr, 0);
    point(a, 0.25f);
    rig.frame();
    press();
    rig.move(rig.input.mouse_x, rig.input.mouse_y + 5.0f);
    rig.frame();
    EXPECT_EQ(state()->dragging, 1);
    EXPECT_EQ(state()->dragged, a);
    release();
    EXPECT_EQ(selection()->count, 0u);
    EXPECT_EQ(state()->dragging, 0);
}

// The editor frame serves the request in the frame it is made (it frames the entity: a glide
// starts) and clears it.
TEST_F(HierarchyRig, TwoClicksOnOneRowWithinAFrameOfTimeSetTheFrameRequest) {
    // Framing needs a camera, so without one the double click would leave no glide to observe.
    Camera camera;
    camera_init(&camera, nullptr);
    rig.frame_desc.camera = &camera;
    EcsEntity a = create("A"), b = create("B");
    rig.frame();
    rig.frame();
    rig.editor->fly_to_active = 0;
    click(a);
    EXPECT_EQ(rig.editor->fly_to_active, 0);
    // The second click's press comes three frames after the first at 1/30 s each, 0.1 s; the
    // editor frame serves the request and clears it in that same frame.
    click(a);  // three frames later at 1/30 s a frame: 0.1 s
    EXPECT_EQ(rig.editor->fly_to_active, 1);
    EXPECT_EQ(state()->frame_request, 0u);

    rig.editor->fly_to_active = 0;
    // Two clicks on different rows, however close in time, are not a double click.
    click(b);
    click(a);
    EXPECT_EQ(rig.editor->fly_to_active, 0);

    // 0.3 s or more apart is not a double click.
    rig.app.time += 0.3f;
    click(a);
    EXPECT_EQ(rig.editor->fly_to_active, 0);
    // frame_desc keeps a pointer to this local camera, so it is cleared before the local goes out
    // of scope.
    rig.frame_desc.camera = nullptr;
}

TEST_F(HierarchyRig, AHiddenEntityAlwaysShowsItsEyeAndTheEyeTogglesWithUndo) {
    EcsEntity shown = create("Shown"), hidden = create("Hidden");
    EcsComponentId vis = ECS_COMPONENT_REGISTER(rig.world, EcsVisibility);
    // Only the visible field differs between the two entities' visibility values.
    EcsVisibility v = {1, 1, 0};
    ecs_set(rig.world, shown, vis, &v);
    v.visible = 0;
    ecs_set(rig.world, hidden, vis, &v);
    fresh();
    // With the pointer outside every panel no row is hovered, so an eye shows only on the hidden
    // entity; hovering the shown row then brings its eye after two frames.
    rig.move(5, 700);  // outside every panel
    rig.frame();
    rig.frame();
    EXPECT_TRUE(part(hidden, "eye").found);
    EXPECT_FALSE(part(shown, "eye").found);
    point(shown, 0.5f);
    rig.frame();
    rig.frame();
    Lyt_ElementData eye = part(shown, "eye");
    ASSERT_TRUE(eye.found);

    rig.move(eye.boundingBox.x + eye.boundingBox.width / 2, eye.boundingBox.y + eye.boundingBox.height / 2);
    rig.frame();
    press();
    release();
    EXPECT_EQ(((const EcsVisibility*)ecs_get(rig.world, shown, vis))->visible, 0);
    // The eye toggles visibility but takes no part in selection.
    EXPECT_EQ(selection()->count, 0u);  // the eye does not select
    undo_undo(rig.editor->core.undo);
    // Undo may restore the entity under a new id, so the visibility is read through resolve.
    EXPECT_EQ(((const EcsVisibility*)ecs_get(rig.world, editor_entity_resolve(rig.world, shown), vis))->visible, 1);
}

TEST_F(HierarchyRig, WithoutEditorCoreClicksSelectWithoutUndoAndTheEyeDoesNothing) {
    EcsEntity a = create("A"), b = create("B");
    EcsComponentId vis = ECS_COMPONENT_REGISTER(rig.world, EcsVisibility);
    EcsVisibility v = {0, 1, 0};
    ecs_set(rig.world, b, vis, &v);
    u32 top = undo_top_group(rig.editor->core.undo);
    // Removing the EditorCore resource leaves the panel selecting directly: the version still
    // rises but no undo group is opened.
    ecs_resource_set(rig.world, ecs_resource_find(rig.world, "EditorCore"), nullptr);
    rig.frame();
    rig.frame();
    i32 version = selection()->version;
    click(a);
    EXPECT_EQ(selected(), std::vector<EcsEntity>({a}));
    EXPECT_GT(selection()->version, version);
    rig.hold(key("Left Control"));
    click(b);
    click(a);
    rig.release(key("Left Control"));
    // Control-clicking a again removes it, leaving {b}, and the undo history's top group is
    // unchanged throughout.
    EXPECT_EQ(selected(), std::vector<EcsEntity>({b}));
    EXPECT_EQ(undo_top_group(rig.editor->core.undo), top);

    Lyt_ElementData eye = part(b, "eye");
    ASSERT_TRUE(eye.found);
    rig.move(eye.boundingBox.x + eye.boundingBox.width / 2, eye.boundingBox.y + eye.boundingBox.height / 2);
    rig.frame();
    press();
    release();
    // b started hidden, so visible staying 0 shows the eye press did nothing without the core.
    EXPECT_EQ(((const EcsVisibility*)ecs_get(rig.world, b, vis))->visible, 0);
    ecs_resource_set(rig.world, ecs_resource_find(rig.world, "EditorCore"), &rig.editor->core);
}

TEST_F(HierarchyRig, MissingThemeOrSelectionLogsAndDrawsNothing) {
    EcsEntity a = create("A");
    rig.frame();
    for (const char* name : {"EditorTheme", "EditorSelection"}) {
        SCOPED_TRACE(name);
        i32 id = ecs_resource_find(rig.world, name);
        void* saved = ecs_resource_get(rig.world, id);
        ecs_resource_set(rig.world, id, nullptr);
        // The result is preset to nonzero so the zero checks prove the direct call wrote it.
        EditorHierarchyResult r = {1, 1};
        rig.frame([&] {
            EditorHierarchyDrawDesc d = {{0, 0, 300, 400}, "HIERARCHY", rig.world, rig.editor->hierarchy_query,
                                         state()};
            r = editor_draw_entity_hierarchy(&d);
        });
        EXPECT_EQ(r.entity, 0u);
        EXPECT_EQ(r.clicked, 0u);
        // Each resource is put back before the next case, and two frames let the panel draw
        // normally again.
        ecs_resource_set(rig.world, id, saved);
        // The dock's own draw logs too; the direct call adds one more line.
        EXPECT_GE(rig.logged(std::string("editor_draw_entity_hierarchy: missing ") + name + " resource"), 2);
        rig.frame();
        rig.frame();
    }
    // After both cases the row is laid out again, so a missing resource costs only the frames it
    // was missing.
    EXPECT_TRUE(box(a).found);
}

TEST_F(HierarchyRig, TenThousandExpandedEntitiesLayOutOnlyTheRowsNearTheView) {
    // 100 parents of 99 children each, all expanded: 10 000 rows.
    EcsWorld* w = rig.world;
    // Entities are made with raw ECS calls rather than the editor's create path, so none of the 10
    // 000 is selected or revealed.
    EcsComponentId tag = ECS_COMPONENT_REGISTER(w, SceneEntityTag), parent_id = ECS_COMPONENT_REGISTER(w, EcsParent);
    std::vector<EcsEntity> all;
    for (int p = 0; p < 100; ++p) {
        EcsEntity parent = ecs_entity_new(w);
        SceneEntityTag t = {};
        ecs_set(w, parent, tag, &t);
        all.push_back(parent);
        expand(parent);
        for (int c = 0; c < 99; ++c) {
            EcsEntity e = ecs_entity_new(w);
            ecs_set(w, e, tag, &t);
            EcsParent link = {parent};
            ecs_set(w, e, parent_id, &link);
            all.push_back(e);
        }
    }
    ASSERT_EQ(state()->expanded.count, 100u);
    rig.frame();
    rig.frame();
    Lyt_ScrollContainerData s = body();
    ASSERT_TRUE(s.found);
    f32 view_h = s.scrollContainerDimensions.height;
    u32 at_top = 0;
    for (EcsEntity e : all) at_top += laid_out(e) ? 1u : 0u;
    // At the top there is nothing above the first row, so only the view's rows plus 8 below are
    // laid out.
    EXPECT_EQ(at_top, (u32)(view_h / 24.0f) + 8u);  // nothing above the first row
    // Scrolling by 5000 rows of 24 pixels puts row 5000 at the top of the view.
    s.scrollPosition->y = -24.0f * 5000.0f;
    rig.frame();
    rig.frame();
    u32 laid = 0;
    for (EcsEntity e : all) laid += laid_out(e) ? 1u : 0u;
    // In the middle 11 extra rows are laid out: 3 above the view, as the top spacer shows, and the
    // same 8 below.
    EXPECT_EQ(laid, (u32)(view_h / 24.0f) + 11u);
    Lyt_ElementData top = Lyt_GetElementData(ui_id("vltop"));
    Lyt_ElementData bot = Lyt_GetElementData(ui_id("vlbot"));
    ASSERT_TRUE(top.found);
    ASSERT_TRUE(bot.found);
    // The two spacers and the laid-out rows together keep the full height of 10 000 rows, so the
    // scroll range is unchanged by skipping rows.
    EXPECT_FLOAT_EQ(top.boundingBox.height + bot.boundingBox.height + 24.0f * (f32)laid, 24.0f * 10000.0f);
    EXPECT_FLOAT_EQ(top.boundingBox.height, 24.0f * (5000.0f - 3.0f));
}

TEST_F(HierarchyRig, ShiftTakesTheVisibleRowsFromTheAnchorAndKeepsIt) {
    EcsEntity a = create("A"), b = create("B"), c = create("C"), d = create("D");
    fresh();
    click(b);
    rig.hold(key("Left Shift"));
    // Shift-click takes every visible row between the anchor b and d, and the anchor stays b.
    click(d);
    EXPECT_EQ(selected(), std::vector<EcsEntity>({b, c, d}));
    EXPECT_EQ(state()->anchor, b);
    click(a);  // the range runs from the same anchor upwards
    rig.release(key("Left Shift"));
    rig.frame();
    // Sorted before comparing: only which rows are in the upward range is checked, not their
    // order.
    std::vector<EcsEntity> up = selected();
    std::sort(up.begin(), up.end());
    std::vector<EcsEntity> want = {a, b};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(up, want);
    EXPECT_EQ(state()->anchor, b);
    click(c);
    // A plain click replaces the selection and moves the anchor to the clicked row.
    EXPECT_EQ(selected(), std::vector<EcsEntity>({c}));
    EXPECT_EQ(state()->anchor, c);
}

TEST_F(HierarchyRig, AnEntityUndoBringsBackUnderANewIdIsNotRevealedAgain) {
    std::vector<EcsEntity> roots;
    for (int i = 0; i < 60; ++i) roots.push_back(create("root"));
    // Created entities come selected: the last one is revealed once the panel has a layout.
    EcsEntity last = roots.back();
    // The last created root is selected and, once the panel has a layout, revealed far down the
    // list, so the scroll becomes negative.
    ASSERT_EQ(selected(), std::vector<EcsEntity>({last}));
    rig.frame();
    rig.frame();
    ASSERT_LT(body().scrollPosition->y, 0.0f);
    body().scrollPosition->y = 0;
    rig.frame();
    rig.frame();

    // Deleted and brought back within one frame: the same entity under a new id.
    editor_entity_destroy_list(&rig.editor->core, &last, 1, &rig.allocator);
    undo_undo(rig.editor->core.undo);
    EcsEntity back = editor_entity_resolve(rig.world, last);
    ASSERT_NE(back, last);
    rig.frame();
    rig.frame();
    EXPECT_EQ(selected(), std::vector<EcsEntity>({back}));
    // The selection and the panel's last primary follow the new id, and the scroll staying 0 shows
    // the panel treats it as the same entity, not a new selection to reveal.
    EXPECT_EQ(state()->last_primary, back);
    EXPECT_EQ(body().scrollPosition->y, 0.0f);
}
