// Gizmo drags through the editor frame: hover, press, drag and release with the rig's pointer; the
// transforms written, the one undo entry per drag, the drawn handles, and what ends a drag (release,
// F11, the host closing the editor).
#include "ecs_editor_viewport_rig.h"
#include "lib/undo.h"

namespace {

struct EditorGizmoDrag : ViewportRig {
    bool with_gizmos() override { return true; }
    EditorGizmo* gizmo() { return &rig.editor->gizmo; }
    UndoHistory* undo() { return rig.editor->core.undo; }

    // Hover at `from` (a frame), press there (a frame), then the pointer at each of `path` with the
    // button held (a frame each); the release frame is left to the caller.
    void drag(v2 from, std::vector<v2> path) {
        point(from);
        frame();
        rig.tap(KX_KEY_MOUSE_LEFT);
        frame();
        for (v2 p : path) {
            rig.hold(KX_KEY_MOUSE_LEFT);
            point(p);
            frame();
        }
    }
    void release() {
        rig.release(KX_KEY_MOUSE_LEFT);
        frame();
    }
    // The pointer at the world point on the gizmo's X axis where the axis parameter is `t`.
    v2 on_x(v3 pivot, f32 t) { return screen_of(v3{pivot.x + t, pivot.y, pivot.z}); }
    f32 size_at(v3 pivot) { return editor_gizmo_size(&camera, pivot, 720); }
};

}  // namespace

TEST_F(EditorGizmoDrag, ScalingTwoEntitiesFourApartDoublesTheirScaleAndSpreadsThemToEight) {
    EcsEntity a = entity(v3{-2, 0, 0}), b = entity(v3{2, 0, 0});
    gizmo()->tool = EDITOR_GIZMO_SCALE;
    select({a, b});
    frame();
    const v3 pivot = {0, 0, 0};
    const f32 size = size_at(pivot);
    drag(on_x(pivot, 0.8f * size), {on_x(pivot, 1.8f * size)});
    EXPECT_EQ(gizmo()->dragging, 1u);
    EXPECT_EQ(gizmo()->active_handle, 0);
    EXPECT_NEAR(gizmo()->scale_factor, 2.0f, 1e-3f);
    EXPECT_NEAR(world_of(a)->position.x, -4.0f, 2e-3f);
    EXPECT_NEAR(world_of(b)->position.x, 4.0f, 2e-3f);
    EXPECT_NEAR(world_of(a)->scale.x, 2.0f, 1e-3f);
    EXPECT_EQ(world_of(a)->scale.y, 1.0f);
    EXPECT_NEAR(get<LocalTransform>(b, "LocalTransform")->scale.x, 2.0f, 1e-3f);
    // Far inward the factor stops at 0.05.
    rig.hold(KX_KEY_MOUSE_LEFT);
    point(on_x(pivot, -20.0f * size));
    frame();
    EXPECT_FLOAT_EQ(gizmo()->scale_factor, 0.05f);
    EXPECT_FLOAT_EQ(world_of(a)->scale.x, 0.05f);
    EXPECT_FLOAT_EQ(world_of(b)->position.x, 0.1f);
    release();
    EXPECT_EQ(gizmo()->dragging, 0u);
    // One undo step restores both.
    undo_undo(undo());
    EXPECT_EQ(world_of(a)->position.x, -2.0f);
    EXPECT_EQ(world_of(b)->position.x, 2.0f);
    EXPECT_EQ(world_of(a)->scale.x, 1.0f);
    EXPECT_EQ(world_of(b)->scale.x, 1.0f);
}

TEST_F(EditorGizmoDrag, ADragIsOneUndoEntryRestoringEveryEntity) {
    EcsEntity e[3] = {entity(v3{0, 0, 0}), entity(v3{0, 1, 0}), entity(v3{0, -1, 1})};
    select({e[0], e[1], e[2]});
    frame();
    const v3 pivot = {0, 0, 1.0f / 3.0f};
    const f32 size = size_at(pivot);
    const u32 entries = undo()->count;
    drag(on_x(pivot, 0.7f * size), {on_x(pivot, 1.0f * size), on_x(pivot, 1.7f * size)});
    release();
    EXPECT_EQ(undo()->count, entries + 1);
    for (EcsEntity x : e) EXPECT_NEAR(world_of(x)->position.x, size, 1e-3f);
    undo_undo(undo());
    for (EcsEntity x : e) EXPECT_EQ(world_of(x)->position.x, 0.0f);
    EXPECT_EQ(world_of(e[2])->position.z, 1.0f);
    undo_redo(undo());
    for (EcsEntity x : e) EXPECT_NEAR(world_of(x)->position.x, size, 1e-3f);
}

TEST_F(EditorGizmoDrag, RotatingByScreenScaleTurnsAQuarterAndBackRestoresTheStartExactly) {
    EcsEntity a = entity(v3{0.1f, 0.3f, 0}), b = entity(v3{0.7f, -0.2f, 0.4f});
    const quat start = quat_normalize_or_identity(quat{0.1f, 0.2f, 0.3f, 0.9f});
    WorldTransform wt = *world_of(b);
    wt.rotation = start;
    set(b, "WorldTransform", wt);
    LocalTransform lt = *get<LocalTransform>(b, "LocalTransform");
    lt.rotation = start;
    set(b, "LocalTransform", lt);
    const WorldTransform a0 = *world_of(a), b0 = *world_of(b);
    gizmo()->tool = EDITOR_GIZMO_ROTATE;
    select({a, b});
    frame();
    // A point on the Z ring (in the XY plane) at 45 degrees. The camera at the origin's x and y sees
    // the pivot from -X and -Y: the quarter between -X and -Y is the one drawn and picked.
    const v3 pivot = {0.4f, 0.05f, 0.2f};
    const f32 size = size_at(pivot);
    const v2 on_ring = screen_of(v3{pivot.x - size * 0.70710677f, pivot.y - size * 0.70710677f, pivot.z});
    drag(on_ring, {});
    ASSERT_EQ(gizmo()->dragging, 1u);
    EXPECT_EQ(gizmo()->active_handle, 2);
    const v2 dir = gizmo()->screen_dir;
    const f32 scale = gizmo()->screen_scale;
    rig.hold(KX_KEY_MOUSE_LEFT);
    point(v2{on_ring.x + dir.x * scale, on_ring.y + dir.y * scale});
    frame();
    // A quarter turn about Z: the offset from the pivot turns by 90 degrees.
    const v3 off0 = v3_sub(a0.position, pivot), off = v3_sub(world_of(a)->position, pivot);
    EXPECT_NEAR(v3_dot(off0, off), off0.z * off.z, 1e-4f);
    EXPECT_NEAR(v3_length(off), v3_length(off0), 1e-5f);
    const quat turned = quat_mul(quat_normalize_or_identity(world_of(b)->rotation), quat_conj(start));
    EXPECT_NEAR(fabsf(turned.z), 0.70710677f, 1e-4f);
    EXPECT_NEAR(fabsf(turned.w), 0.70710677f, 1e-4f);
    // Back at the start: the start transforms, bit for bit.
    rig.hold(KX_KEY_MOUSE_LEFT);
    point(on_ring);
    frame();
    EXPECT_EQ(memcmp(world_of(a), &a0, sizeof a0), 0);
    EXPECT_EQ(memcmp(world_of(b), &b0, sizeof b0), 0);
    release();
}

TEST_F(EditorGizmoDrag, WorldAndLocalSpaceChooseTheAxesEveryEntityMovesAlong) {
    EcsEntity a = entity(v3{0, 0, 0}), b = entity(v3{0, 2, 0});
    // The first entity turned a quarter about Y: its local X is world -Z.
    const quat turn = {0, 0.70710677f, 0, 0.70710677f};
    WorldTransform wt = *world_of(a);
    wt.rotation = turn;
    set(a, "WorldTransform", wt);
    select({a, b});
    frame();
    std::vector<GizmoShape> arrows = shapes();
    ASSERT_EQ(arrows.size(), 3u);
    EXPECT_EQ(arrows[0].kind, 3);
    EXPECT_NEAR(arrows[0].params[0], 1.0f, 1e-6f) << "world space: the X arrow along +X";
    gizmo()->world_space = 0;
    frame();
    arrows = shapes();
    ASSERT_EQ(arrows.size(), 3u);
    EXPECT_NEAR(arrows[0].params[0], 0.0f, 1e-6f);
    EXPECT_NEAR(arrows[0].params[2], -1.0f, 1e-6f) << "local space: the first entity's X";
    // Dragging the X arrow moves both entities along world -Z. The camera looks down -Z, so the
    // camera is moved aside to see that axis.
    camera.pos = v3{10, 1, 0};
    camera.rot = quat{0, 0.70710677f, 0, 0.70710677f};  // looks down -X
    rig.editor->fly.initialised = 0;
    frame();
    const v3 pivot = {0, 1, 0};
    const f32 size = size_at(pivot);
    drag(screen_of(v3{0, 1, -0.6f * size}), {screen_of(v3{0, 1, -1.6f * size})});
    ASSERT_EQ(gizmo()->dragging, 1u);
    EXPECT_NEAR(world_of(a)->position.z, -size, 2e-3f);
    EXPECT_NEAR(world_of(b)->position.z, -size, 2e-3f);
    EXPECT_NEAR(world_of(b)->position.y, 2.0f, 1e-5f);
    EXPECT_NEAR(world_of(a)->position.x, 0.0f, 1e-5f);
    release();
}

TEST_F(EditorGizmoDrag, NoHandleHoversFromSixteenPixelsAwayOrOverAPanelAndTheClickPicksInstead) {
    EcsEntity a = model_entity(v3{0, 0, 0});
    select({a});
    frame();
    const f32 size = size_at(v3{0, 0, 0});
    // 17 pixels below the middle of the X arrow: no hover, the press starts no drag, picking runs.
    v2 near_x = on_x(v3{0, 0, 0}, 0.5f * size);
    near_x.y += 17.0f;
    pick.hit = 0;
    drag(near_x, {});
    EXPECT_EQ(gizmo()->hovered_handle, -1);
    EXPECT_EQ(gizmo()->dragging, 0u);
    EXPECT_EQ(pick.draws, 3u) << "the click went to picking";
    release();
    // 15 pixels: hovered, the press drags, and picking does not run.
    near_x.y -= 2.0f;
    pick.draws = 0;
    drag(near_x, {});
    EXPECT_EQ(gizmo()->dragging, 1u);
    EXPECT_EQ(pick.draws, 0u);
    release();
    EXPECT_EQ(selected(), std::vector<EcsEntity>{a});

    // The pointer over a panel: the handle drawn there does not hover.
    v2 panel = over_panel();
    ASSERT_GE(panel.x, 0.0f) << "no panel found";
    v3 under = world_at(panel);
    WorldTransform wt = *world_of(a);
    wt.position = under;
    set(a, "WorldTransform", wt);
    point(panel);
    frame();
    frame();
    EXPECT_FALSE(shapes().empty()) << "the gizmo is drawn";
    EXPECT_EQ(gizmo()->hovered_handle, -1);
}

TEST_F(EditorGizmoDrag, HidingTheUiOrClosingTheEditorEndsTheDragAndItsUndoEdit) {
    EcsEntity a = entity(v3{0, 0, 0});
    select({a});
    frame();
    const f32 size = size_at(v3{0, 0, 0});
    const u32 entries = undo()->count;
    drag(on_x(v3{0, 0, 0}, 0.5f * size), {on_x(v3{0, 0, 0}, 1.5f * size)});
    ASSERT_EQ(gizmo()->dragging, 1u);
    EXPECT_EQ(undo()->multi_open, 1u);
    rig.tap(editor_test_key("F11"));
    frame();
    EXPECT_EQ(rig.editor->ui_hidden, 1);
    EXPECT_EQ(gizmo()->dragging, 0u);
    EXPECT_EQ(undo()->multi_open, 0u) << "later edits do not join the drag";
    EXPECT_EQ(undo()->count, entries + 1);
    EXPECT_EQ(rig.editor->outline.count, 0u);
    rig.tap(editor_test_key("F11"));
    rig.release(KX_KEY_MOUSE_LEFT);
    frame();

    // The host's closing step in the middle of a drag.
    drag(on_x(world_of(a)->position, 0.5f * size), {on_x(world_of(a)->position, 1.0f * size)});
    ASSERT_EQ(gizmo()->dragging, 1u);
    ecs_editor_close(rig.editor);
    EXPECT_EQ(gizmo()->dragging, 0u);
    EXPECT_EQ(undo()->multi_open, 0u);
    EXPECT_EQ(undo()->count, entries + 2);
    undo_undo(undo());
    undo_undo(undo());
    EXPECT_EQ(world_of(a)->position.x, 0.0f);
}

TEST_F(EditorGizmoDrag, WithoutAViewportOrASelectionNoGizmoIsDrawn) {
    EcsEntity a = entity(v3{0, 0, 0});
    select({a});
    frame();
    EXPECT_EQ(shapes().size(), 3u);
    struct Case {
        i32 width, height;
        bool selection;
    } cases[] = {{0, 720, true}, {1280, 0, true}, {1280, 720, false}};
    for (const Case& c : cases) {
        rig.frame_desc.width = c.width;
        rig.frame_desc.height = c.height;
        if (!c.selection) select({});
        point(v2{640, 360});
        rig.tap(KX_KEY_MOUSE_LEFT);
        frame();
        EXPECT_TRUE(shapes().empty());
        EXPECT_EQ(gizmo()->hovered_handle, -1);
        EXPECT_EQ(gizmo()->dragging, 0u);
        EXPECT_EQ(rig.editor->picking.queued, 0u);
        rig.release(KX_KEY_MOUSE_LEFT);
        frame();
        select({a});
    }
    rig.frame_desc.width = 1280;
    rig.frame_desc.height = 720;
}

TEST_F(EditorGizmoDrag, TheRotateGizmoDrawsItsBackingAndCameraFacingQuarters) {
    EcsEntity a = entity(v3{0, 0, 0});
    gizmo()->tool = EDITOR_GIZMO_ROTATE;
    select({a});
    frame();
    std::vector<GizmoShape> s = shapes();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].kind, 5);
    EXPECT_NEAR(s[0].color.w, 0.28f, 1e-6f);
    for (u32 i = 1; i < 4; ++i) EXPECT_EQ(s[i].kind, 4);
    // The camera is on +Z: every sign is +1 and the Z ring's quarter is the identity frame.
    EXPECT_NEAR(fabsf(s[3].params[3]), 1.0f, 1e-5f);
    gizmo()->tool = EDITOR_GIZMO_SCALE;
    frame();
    s = shapes();
    ASSERT_EQ(s.size(), 6u);
    for (const GizmoShape& g : s) EXPECT_EQ(g.kind, 0);
}
