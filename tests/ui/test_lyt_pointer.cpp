// Pointer hit testing, hover, scroll containers (drag, momentum, wheel, edge spring) and the
// scrollbar helpers.
#include "engine/ui/ui_pointer.h"
#include "ui/lyt_test_support.h"

// Declares the list of the scrolling cases: `height` high with one child `content` high.
static void declare_list(f32 height, f32 content, u8 fit_children_y = 0) {
    // Each call is one complete layout, and the list keeps the id "list", so its scroll record
    // carries over from one call to the next.
    Lyt_BeginLayout();
    Lyt_ElementDeclaration list = box(200, height);
    list.id = ui_id("list");
    list.layoutDirection = LYT_TOP_TO_BOTTOM;
    list.clip.vertical = 1;
    list.clip.fitChildrenY = fit_children_y;
    // The element is opened before it is configured so that Lyt_GetScrollOffset can be called
    // while the list is the open element. Its offset then goes into the list's own
    // clip.childOffset before Lyt__ConfigureOpenElement takes the declaration.
    Lyt__OpenElement();
    list.clip.childOffset = Lyt_GetScrollOffset();
    Lyt__ConfigureOpenElement(list);
    leaf(box(200, content));
    close();
    Lyt_EndLayout();
}

// Holds one frame of input: pointer position, button held or not, wheel delta, and the time step
// in seconds that is passed to the scroll update.
struct Frame {
    Lyt_Vector2 pointer;
    bool down;
    Lyt_Vector2 wheel;
    f32 dt;
};

// Feeds a frame's pointer and wheel into the scroll update before the layout is declared again, so
// each layout uses the offset that update produced.
static void run(const Frame& f, f32 height, f32 content) {
    Lyt_SetPointerState(f.pointer, f.down);
    Lyt_UpdateScrollContainers(1, f.wheel, f.dt);
    declare_list(height, content);
}

// Does a linear search of the scroll records by the list's id and returns nullptr when no record
// carries it.
static Lyt__ScrollContainerData* list_record() {
    Lyt_Context* c = Lyt_GetCurrentContext();
    for (i32 i = 0; i < c->scrollContainerDatas.length; ++i)
        if (c->scrollContainerDatas.internalArray[i].elementId == ui_id("list").id)
            return &c->scrollContainerDatas.internalArray[i];
    return nullptr;
}

// The 50 x 40 box floats at offset 10,10 and so covers x 10..60 and y 10..50. Both corners (10,10)
// and (60,50) count as hits, while 60.01 and 9.99 fall just outside.
TEST_F(LytFixture, HitTestEdgesAreInclusive) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration d = box(50, 40);
    d.id = ui_id("target");
    d.floating.attachTo = LYT_ATTACH_TO_ROOT;
    d.floating.offset = {10, 10};
    leaf(d);
    Lyt_EndLayout();
    struct Case {
        Lyt_Vector2 p;
        bool hit;
    } cases[] = {{{10, 10}, true}, {{60, 50}, true}, {{60.01f, 50}, false}, {{9.99f, 20}, false}, {{35, 30}, true}};
    for (const Case& c : cases) {
        // Only the pointer moves here, with no new layout, so every point is tested against the
        // one finished layout.
        Lyt_SetPointerState(c.p, 0);
        EXPECT_EQ(Lyt_PointerOver(ui_id("target")), c.hit) << c.p.x << "," << c.p.y;
        EXPECT_EQ(Lyt_IsPointOverElement(c.p), c.hit) << c.p.x << "," << c.p.y;
    }
    // The root (pointer mode 1) never appears among the ids under the pointer.
    Lyt_SetPointerState({400, 400}, 0);
    EXPECT_FALSE(ui_pointer_over_any());
    EXPECT_FALSE(Lyt_IsPointOverElement({400, 400}));
}

// Two identical boxes overlap, with "high" on the higher z layer. With capture mode 0, "low" is
// hidden behind "high"; with mode 1, "low" is still reported under the pointer.
TEST_F(LytFixture, CapturingLayersHideLowerOnes) {
    for (u32 mode : {0u, 1u}) {
        Lyt_BeginLayout();
        Lyt_ElementDeclaration low = box(100, 100);
        low.id = ui_id("low");
        low.floating.attachTo = LYT_ATTACH_TO_ROOT;
        low.floating.zIndex = 1;
        low.floating.pointerCaptureMode = mode;
        leaf(low);
        Lyt_ElementDeclaration high = box(100, 100);
        high.id = ui_id("high");
        high.floating.attachTo = LYT_ATTACH_TO_ROOT;
        high.floating.zIndex = 2;
        high.floating.pointerCaptureMode = mode;
        open(high);
        Lyt_ElementDeclaration child = box(20, 20);
        child.id = ui_id("child");
        leaf(child);
        close();
        Lyt_EndLayout();
        Lyt_SetPointerState({10, 10}, 0);
        Lyt_ElementIdArray ids = Lyt_GetPointerOverIds();
        // At least "high" and its child must be under the pointer at 10,10.
        ASSERT_GE(ids.length, 2);
        EXPECT_EQ(ids.internalArray[0].id, ui_id("high").id);  // higher layers first, parents first
        EXPECT_EQ(ids.internalArray[1].id, ui_id("child").id);
        EXPECT_EQ(Lyt_PointerOver(ui_id("low")), mode != 0);
    }
}

// The veil has no id and pointer mode 1, so it is never reported itself. Because it is a floating
// layer over "low", the pointer still reads as over nothing.
TEST_F(LytFixture, CapturingLayerOfIgnoredElementsStillHidesLowerLayers) {
    Lyt_BeginLayout();
    Lyt_ElementDeclaration low = box(100, 100);
    low.id = ui_id("low");
    leaf(low);
    Lyt_ElementDeclaration veil = box(100, 100);
    veil.floating.attachTo = LYT_ATTACH_TO_ROOT;
    veil.pointerMode = 1;
    leaf(veil);
    Lyt_EndLayout();
    Lyt_SetPointerState({10, 10}, 0);
    EXPECT_FALSE(ui_pointer_over_any());
    EXPECT_FALSE(Lyt_IsPointOverElement({10, 10}));
}

// Lyt_Hovered is asked before the id is set. On frame 0 there is no earlier layout, so it is
// false. On frame 1 it is true, which shows the anonymous id resolves to the hover that "button"
// got in the previous layout.
TEST_F(LytFixture, HoverThroughIdAlias) {
    for (int frame = 0; frame < 2; ++frame) {
        Lyt_SetPointerState({5, 5}, 0);
        Lyt_BeginLayout();
        Lyt__OpenElement();
        bool hovered = Lyt_Hovered();  // before configure: through the anonymous id
        Lyt_ElementDeclaration d = box(20, 20);
        d.id = ui_id("button");
        Lyt__ConfigureOpenElement(d);
        close();
        Lyt_EndLayout();
        EXPECT_EQ(hovered, frame == 1);
    }
    Lyt_ElementIdArray ids = Lyt_GetPointerOverIds();
    ASSERT_EQ(ids.length, 2);
    EXPECT_EQ(ids.internalArray[0].id, ui_id("button").id);
}

// The declaration keeps only a pointer to the path, so the triangle has static storage and is
// reset on each run. Its corners (0,0), (1,0), (0,1) cover the upper-left half of the 100 x 100
// box: (10,10) lies inside, and (90,90) lies outside because 0.9 + 0.9 > 1.
TEST_F(LytFixture, DeclaredClipPathLimitsTheHitArea) {
    static Lyt_ClipPath triangle;
    triangle = {};
    triangle.pointCount = 3;
    triangle.fractions[0] = {0, 0};
    triangle.fractions[1] = {1, 0};
    triangle.fractions[2] = {0, 1};
    Lyt_BeginLayout();
    Lyt_ElementDeclaration d = box(100, 100);
    d.id = ui_id("tri");
    d.clipPath = &triangle;
    leaf(d);
    Lyt_EndLayout();
    Lyt_SetPointerState({10, 10}, 0);
    EXPECT_TRUE(Lyt_PointerOver(ui_id("tri")));
    Lyt_SetPointerState({90, 90}, 0);
    EXPECT_FALSE(Lyt_PointerOver(ui_id("tri")));
}

// The table reads 0 for a press from the up state, 1 while held, 2 on the release step and 3 while
// up. The first step, from the fixture's starting state, goes straight to 1.
TEST_F(LytFixture, PointerStateAdvances) {
    struct Step {
        u8 down;
        u32 state;
    } steps[] = {{1, 1}, {1, 1}, {0, 2}, {0, 3}, {0, 3}, {1, 0}, {0, 2}, {1, 0}, {1, 1}};
    for (const Step& s : steps) {
        Lyt_SetPointerState({0, 0}, s.down);
        EXPECT_EQ(ctx->pointerState, s.state);
    }
}

// A 12 px drag in 0.1 s leaves 4.8 of momentum on release, while an 8 px drag leaves none.
TEST_F(LytFixture, DragFlickLeavesMomentum) {
    struct Case {
        f32 drag, momentum;
    } cases[] = {{12, 4.8f}, {8, 0}};
    for (const Case& c : cases) {
        make();
        // The list is laid out once before any update, so the first run already has a laid-out
        // list under the pointer.
        declare_list(100, 1000);
        run({{50, 50}, false, {0, 0}, 0.1f}, 100, 1000);
        run({{50, 50}, true, {0, 0}, 0.1f}, 100, 1000);           // press: the drag starts
        run({{50, 50 - c.drag}, true, {0, 0}, 0.1f}, 100, 1000);  // 0.1 s of movement
        EXPECT_FLOAT_EQ(list_record()->scrollPosition.y, -c.drag);
        run({{50, 50 - c.drag}, false, {0, 0}, 0.1f}, 100, 1000);  // release
        // The release update moves the content by the momentum once, then decays it.
        EXPECT_NEAR(list_record()->scrollPosition.y, -c.drag - c.momentum, 1e-4) << c.drag;
    }
}

// Trace: 30 up gives -30, two still frames restart the drag origin, then 12 more gives -42. The
// release adds 4.8, the same as a lone 12 px flick, so the earlier 30 px does not count toward the
// momentum.
TEST_F(LytFixture, DragHeldStillRestartsItsOrigin) {
    declare_list(100, 1000);
    run({{50, 80}, false, {0, 0}, 0.1f}, 100, 1000);
    run({{50, 80}, true, {0, 0}, 0.1f}, 100, 1000);  // press
    run({{50, 50}, true, {0, 0}, 0.1f}, 100, 1000);  // 30 up
    run({{50, 50}, true, {0, 0}, 0.1f}, 100, 1000);  // still: 0.2 s since progress
    run({{50, 50}, true, {0, 0}, 0.1f}, 100, 1000);  // still past 0.15 s: the drag restarts here
    run({{50, 38}, true, {0, 0}, 0.1f}, 100, 1000);  // the final flick: 12 in 0.1 s
    EXPECT_FLOAT_EQ(list_record()->scrollPosition.y, -42);
    run({{50, 38}, false, {0, 0}, 0.1f}, 100, 1000);
    EXPECT_NEAR(list_record()->scrollPosition.y, -42 - 4.8f, 1e-4);
}

// A wheel step of -1 sets momentum to -2.2 but leaves the position alone on that update. The next
// update moves the position by -2.2.
TEST_F(LytFixture, WheelAddsMomentumForTheNextUpdate) {
    declare_list(100, 1000);
    run({{50, 50}, false, {0, 0}, 0.016f}, 100, 1000);
    run({{50, 50}, false, {0, -1}, 0.016f}, 100, 1000);
    EXPECT_FLOAT_EQ(list_record()->scrollMomentum.y, -2.2f);
    EXPECT_FLOAT_EQ(list_record()->scrollPosition.y, 0);
    run({{50, 50}, false, {0, 0}, 0.016f}, 100, 1000);
    EXPECT_FLOAT_EQ(list_record()->scrollPosition.y, -2.2f);
}

// With 150 of content in a 100 high list, the farthest scroll is -50, so an 80 px drag upward
// stops there.
TEST_F(LytFixture, DragStopsAtTheEndAndMomentumSpringsBack) {
    declare_list(100, 150);
    run({{50, 50}, false, {0, 0}, 0.016f}, 100, 150);
    run({{50, 90}, true, {0, 0}, 0.016f}, 100, 150);
    run({{50, 10}, true, {0, 0}, 0.016f}, 100, 150);
    EXPECT_FLOAT_EQ(list_record()->scrollPosition.y, -50);
    // Writing the record directly stands in for a flick past the end; clearing pointerScrollActive
    // lets the momentum apply.
    list_record()->scrollMomentum.y = -30;  // a flick past the end
    list_record()->pointerScrollActive = 0;
    run({{50, 10}, false, {0, 0}, 0.016f}, 100, 150);
    EXPECT_LT(list_record()->scrollPosition.y, -50);
    // After the overshoot the pointer moves away. Every update must stay at or above -50, and
    // within 200 updates the position must land exactly on -50.
    bool reached = false;
    for (int i = 0; i < 200 && !reached; ++i) {
        run({{500, 500}, false, {0, 0}, 0.016f}, 100, 150);
        f32 y = list_record()->scrollPosition.y;
        EXPECT_LE(y, -50 + 1e-3f);
        reached = y == -50;
    }
    EXPECT_TRUE(reached);
}

// The first layout makes the record. The second declares fitChildrenY, after which a wheel of -5
// must leave the momentum at zero.
TEST_F(LytFixture, FitChildrenYNeverScrolls) {
    declare_list(100, 1000);
    Lyt_SetPointerState({50, 50}, 0);
    Lyt_UpdateScrollContainers(1, {0, 0}, 0.016f);
    declare_list(100, 1000, 1);
    Lyt_SetPointerState({50, 50}, 0);
    Lyt_UpdateScrollContainers(1, {0, -5}, 0.016f);
    EXPECT_FLOAT_EQ(list_record()->scrollMomentum.y, 0);
}

// The pointer at 50,50 lies in both the outer and inner containers. The test expects outer's
// record at index 0, untouched, and inner's at index 1 taking the whole wheel step.
TEST_F(LytFixture, InnermostScrollContainerTakesTheWheel) {
    auto declare = [] {
        Lyt_BeginLayout();
        Lyt_ElementDeclaration outer = box(200, 200);
        outer.id = ui_id("outer");
        outer.layoutDirection = LYT_TOP_TO_BOTTOM;
        outer.clip.vertical = 1;
        open(outer);
        Lyt_ElementDeclaration inner = box(200, 100);
        inner.id = ui_id("inner");
        inner.layoutDirection = LYT_TOP_TO_BOTTOM;
        inner.clip.vertical = 1;
        open(inner);
        leaf(box(200, 500));
        close();
        leaf(box(200, 500));
        close();
        Lyt_EndLayout();
    };
    declare();
    Lyt_SetPointerState({50, 50}, 0);
    Lyt_UpdateScrollContainers(1, {0, -1}, 0.016f);
    declare();
    EXPECT_FLOAT_EQ(ctx->scrollContainerDatas.internalArray[0].scrollMomentum.y, 0);
    EXPECT_FLOAT_EQ(ctx->scrollContainerDatas.internalArray[1].scrollMomentum.y, -2.2f);
}

// An empty layout followed by an update drops the list's record.
TEST_F(LytFixture, UndeclaredScrollContainersAreRemoved) {
    declare_list(100, 1000);
    Lyt_UpdateScrollContainers(1, {0, 0}, 0.016f);
    EXPECT_TRUE(Lyt_GetScrollContainerData(ui_id("list")).found);
    Lyt_BeginLayout();
    Lyt_EndLayout();
    Lyt_UpdateScrollContainers(1, {0, 0}, 0.016f);
    EXPECT_FALSE(Lyt_GetScrollContainerData(ui_id("list")).found);
}

// Case one: thumb 100 * 100 / 400 = 25; position -150 of a farthest -300 gives fraction 0.5;
// offset 0.5 * (100 - 25) = 37.5. Case two: the thumb is held at 20 rather than 100 * 100 / 10000
// = 1.
TEST_F(LytFixture, ScrollbarGeometry) {
    struct Case {
        f32 content, position, thumb, fraction, offset;
    } cases[] = {{400, -150, 25, 0.5f, 37.5f}, {10000, 0, 20, 0, 0}};
    for (const Case& c : cases) {
        declare_list(100, c.content);
        *Lyt_GetScrollContainerData(ui_id("list")).scrollPosition = {0, c.position};
        UIScrollbar g = ui_scrollbar_geometry(ui_id("list"), 100, 100);
        ASSERT_EQ(g.found, 1u);
        EXPECT_FLOAT_EQ(g.thumbLengthY, c.thumb) << c.content;
        EXPECT_FLOAT_EQ(g.fractionY, c.fraction) << c.content;
        EXPECT_FLOAT_EQ(g.thumbOffsetY, c.offset) << c.content;
        EXPECT_EQ(g.hasY, c.content > 100 ? 1u : 0u);
        EXPECT_EQ(g.atTop, c.position >= 0 ? 1u : 0u);
    }
    EXPECT_EQ(ui_scrollbar_geometry(ui_id("nothing"), 100, 100).found, 0u);
}

// A movement of 37.5 over the 75 px free track is half, which gives -150 of the farthest -300. The
// drag also zeroes the momentum that was set beforehand.
TEST_F(LytFixture, ScrollbarDragMovesTheContentAndStopsMomentum) {
    declare_list(100, 400);
    list_record()->scrollMomentum.y = -7;
    UIScrollbarDrag drag = {1, 37.5f};  // half of the track's free length (100 - 25)
    UIScrollbar g = ui_scrollbar_update(ui_id("list"), 100, &drag);
    EXPECT_FLOAT_EQ(g.scrollPosition.y, -150);
    EXPECT_FLOAT_EQ(g.fractionY, 0.5f);
    EXPECT_FLOAT_EQ(list_record()->scrollPosition.y, -150);
    EXPECT_FLOAT_EQ(list_record()->scrollMomentum.y, 0);
    drag.movement = 1000;  // clamped at the end
    g = ui_scrollbar_update(ui_id("list"), 100, &drag);
    EXPECT_FLOAT_EQ(g.scrollPosition.y, -300);
}

// On frame 1 the pointer at 5,5 is inside the content laid out in frame 0, and the mark is made
// while that content is open, so inside becomes 1.
TEST_F(LytFixture, PopupMarkInside) {
    UIPopupState popup = {};
    popup.open = 1;
    for (int frame = 0; frame < 2; ++frame) {
        Lyt_SetPointerState({5, 5}, 0);
        Lyt_BeginLayout();
        Lyt_ElementDeclaration content = box(50, 50);
        content.id = ui_id("popup content");
        open(content);
        ui_popup_mark_inside(&popup);
        close();
        Lyt_EndLayout();
    }
    EXPECT_EQ(popup.inside, 1u);
}

// ---- Widget calls over the frame's input record ----------------------------------------------

#include "engine/input_state.h"

// These are local key indices, used only to index input.keys.
enum { KEY_ESCAPE = 54, KEY_MOUSE_LEFT = 69 };

// Declares a 50 x 50 trigger at the origin with the pointer at `pointer`, running `body` while it
// is the element being declared. Two frames: the first lays it out, the second asks.
template <typename F>
static void with_trigger(Lyt_Vector2 pointer, F body) {
    for (int frame = 0; frame < 2; ++frame) {
        Lyt_SetPointerState(pointer, 0);
        Lyt_BeginLayout();
        Lyt_ElementDeclaration d = box(50, 50);
        d.id = ui_id("trigger");
        open(d);
        // The body runs only on the second frame, while the trigger is the open element, after the
        // first layout has placed its box.
        if (frame == 1) body();
        close();
        Lyt_EndLayout();
    }
}

// The first key setting reads as down and pressed, and the later one as released. Pointer 10,10 is
// on the trigger and 90,90 is off it.
TEST_F(LytFixture, ButtonStateAndClick) {
    InputSystem input;
    input_state_default(&input);
    input.keys[KEY_MOUSE_LEFT] = {1, 1, 0};
    UIButtonState over = {}, away = {}, none = {};
    with_trigger({10, 10}, [&] { over = ui_button_state(&input); });
    // A null input record gives an all-zero state even with the pointer over the trigger.
    with_trigger({10, 10}, [&] { none = ui_button_state(nullptr); });
    with_trigger({90, 90}, [&] { away = ui_button_state(&input); });
    EXPECT_EQ(over.hovered, 1u);
    EXPECT_EQ(over.down, 1u);
    EXPECT_EQ(over.pressed, 1u);
    EXPECT_EQ(none.hovered + none.down + none.pressed, 0u);
    EXPECT_EQ(away.hovered + away.down + away.pressed, 0u);

    input.keys[KEY_MOUSE_LEFT] = {0, 0, 1};
    // A click clears the flag to 0; with the pointer away, the flag stays 7.
    u32 flag = 7;
    bool clicked = false;
    with_trigger({10, 10}, [&] { clicked = ui_clicked(&flag, &input); });
    EXPECT_TRUE(clicked);
    EXPECT_EQ(flag, 0u);
    flag = 7;
    with_trigger({90, 90}, [&] { clicked = ui_clicked(&flag, &input); });
    EXPECT_FALSE(clicked);
    EXPECT_EQ(flag, 7u);
}

// Each case starts from fresh input and a fresh popup. Whatever the outcome, inside is cleared
// after the toggle.
TEST_F(LytFixture, PopupToggle) {
    struct Case {
        u32 open, inside;
        bool over, release, escape;
        u32 open_after, opened, closed;
    } cases[] = {
        {0, 0, true, true, false, 1, 1, 0},    // release over the trigger opens
        {0, 0, false, true, false, 0, 0, 0},   // release elsewhere keeps it closed
        {0, 0, true, false, false, 0, 0, 0},   // hover alone does nothing
        {1, 0, true, true, false, 0, 0, 1},    // release over the trigger closes
        {1, 0, false, true, false, 0, 0, 1},   // release outside closes
        {1, 1, false, true, false, 1, 0, 0},   // release on the content keeps it open
        {1, 0, false, false, false, 1, 0, 0},  // no release keeps it open
        {1, 1, false, false, true, 0, 0, 1},   // Escape closes
    };
    for (const Case& c : cases) {
        InputSystem input;
        input_state_default(&input);
        input.keys[KEY_MOUSE_LEFT].released = c.release;
        input.keys[KEY_ESCAPE].pressed = c.escape;
        UIPopupState popup = {};
        popup.open = c.open;
        popup.inside = c.inside;
        bool result = false;
        with_trigger(c.over ? Lyt_Vector2{10, 10} : Lyt_Vector2{90, 90}, [&] { result = ui_popup_toggle(&popup, &input); });
        EXPECT_EQ(result, c.open_after != 0);
        EXPECT_EQ(popup.open, c.open_after);
        EXPECT_EQ(popup.opened, c.opened);
        EXPECT_EQ(popup.closed, c.closed);
        EXPECT_EQ(popup.inside, 0u);
    }
}
