// Panels: the table, edge and title hits, splitters, resizing, dragging, docking, tabs and drawing.
#include <string>
#include <vector>

#include "engine/ui/ui_panels.h"
#include "ui_test_support.h"

namespace {

// Collects each cursor request as a (kind, priority) pair in arrival order, so tests can check the
// shape and priority asked for last.
struct CursorLog {
    std::vector<std::pair<i32, i32>> requests;  // kind, priority
};
// The panels input callback: r is the CursorLog given to UIPanelsInput, cast back so each request
// is appended.
void cursor_log(void* r, i32 kind, i32 priority) { ((CursorLog*)r)->requests.push_back({kind, priority}); }

// Every test relies on these numbers: a 1400x800 view, a 300-wide left column, a 200-wide right
// column and a margin of 8. The left splitter sits at 308 and the right one at 1192.
struct PanelsTest : ::testing::Test {
    UIPanels* p = nullptr;
    InputSystem in = {};
    CursorLog cursor;
    void SetUp() override {
        gpu_test_main_lane();
        UIPanelsDesc d = {};
        d.view_width = 1400;
        d.view_height = 800;
        d.left_width = 300;
        d.right_width = 200;
        d.margin = 8;
        p = ui_panels_create(&d);
        ASSERT_NE(p, nullptr);
    }
    // Destroying the table's arena releases the table. Tests that create a second table destroy
    // that table's arena themselves.
    void TearDown() override { arena_destroy(p->arena); }
    // Builds one frame's input from the fixture's input state, the cursor log and its callback. w
    // and h default to the fixture's view, so a different size simulates a resized view.
    UIPanelsInput input(f32 w = 1400, f32 h = 800) { return UIPanelsInput{&in, &cursor, cursor_log, w, h}; }
    // A press frame passes 1,1,0, a held frame 1,0,0 and a release frame 0,0,1.
    void mouse(f32 x, f32 y, u32 down, u32 pressed, u32 released) {
        in.mouse_x = x;
        in.mouse_y = y;
        in.keys[KX_KEY_MOUSE_LEFT] = InputButton{down, pressed, released};
    }
    void update(f32 w = 1400, f32 h = 800) {
        UIPanelsInput i = input(w, h);
        ui_panels_update(p, &i);
    }
    // Adds a panel placed by anchor and offset and returns its id. Once the table is full it
    // returns 0, as TableIdsAndCapacity shows.
    u32 floating(f32 x, f32 y, f32 w, f32 h, u32 anchor = UI_PANEL_TOP_LEFT) {
        UIPanelDesc d = {};
        d.title = "Floating";
        d.anchor = anchor;
        d.offset_x = x;
        d.offset_y = y;
        d.width = w;
        d.height = h;
        return ui_panels_add(p, &d);
    }
    // weight sets the panel's share of its column and height sets a bottom strip's height; 0
    // leaves each to the table's default.
    u32 docked(u32 dock, f32 weight = 0, f32 height = 0) {
        UIPanelDesc d = {};
        d.dock = dock;
        d.weight = weight;
        d.height = height;
        return ui_panels_add(p, &d);
    }
};

// Ids start at 1, so id 0 never finds a panel. The default table holds 16 panels, and z follows
// the order in which panels were added. Focusing a panel gives it the next z (17 here) and records
// it as focused.
TEST_F(PanelsTest, TableIdsAndCapacity) {
    EXPECT_EQ(ui_panels_find(p, 0), nullptr);
    EXPECT_EQ(floating(0, 0, 10, 10), 1u);
    EXPECT_EQ(ui_panels_find(p, 1)->id, 1u);
    EXPECT_EQ(ui_panels_find(p, 2), nullptr);
    for (u32 i = 2; i <= 16; ++i) EXPECT_EQ(floating(0, 0, 10, 10), i);
    EXPECT_EQ(floating(0, 0, 10, 10), 0u);  // full: 16 by default
    EXPECT_EQ(ui_panels_find(p, 1)->z, 1u);
    EXPECT_EQ(ui_panels_find(p, 16)->z, 16u);
    ui_panels_focus(p, 1);
    EXPECT_EQ(ui_panels_find(p, 1)->z, 17u);
    EXPECT_EQ(p->focused, 1u);
}

// Pinned panels take z from one counter at or above 60000 that every table shares: a pinned panel
// in a second table continues at za + 2. next_z stays 1 because no ordinary panel was added.
TEST_F(PanelsTest, PinnedPanelsStackAboveAcrossTables) {
    UIPanelDesc d = {};
    d.dock = UI_PANEL_PINNED;
    u32 a = ui_panels_add(p, &d);
    u32 b = ui_panels_add(p, &d);
    u16 za = ui_panels_find(p, a)->z;
    EXPECT_GE(za, 60000u);
    EXPECT_EQ(ui_panels_find(p, b)->z, za + 1);
    UIPanels* other = ui_panels_create(nullptr);
    u32 c = ui_panels_add(other, &d);
    EXPECT_EQ(ui_panels_find(other, c)->z, za + 2);  // counted in the whole program
    ui_panels_focus(p, a);                            // pinned panels are never raised
    EXPECT_EQ(ui_panels_find(p, a)->z, za);
    EXPECT_EQ(p->next_z, 1u);
    arena_destroy(other->arena);
}

// The panel spans x 100..300 and y 100..250. Codes are 1 left, 2 right, 3 top, 4 bottom, then the
// corners 5 top-left, 6 top-right, 7 bottom-left and 8 bottom-right. A point 5 outside an edge
// hits and 7 outside does not. For example, (298, 104) is 2 inside the right edge and 4 below the
// top, so it gives 6.
TEST_F(PanelsTest, EdgeCodes) {
    u32 id = floating(100, 100, 200, 150);
    update();
    const UIPanel* panel = ui_panels_find(p, id);
    const struct {
        f32 x, y;
        u32 code;
    } cases[] = {
        {95, 175, 1},    // 5 outside the left edge, level with the middle
        {103, 107, 5},   // 3 inside the left edge, 7 below the top edge: the corner
        {93, 175, 0},    // 7 outside: nothing
        {305, 175, 2},   {200, 96, 3},   {200, 254, 4},  {298, 104, 6},
        {104, 246, 7},   {296, 248, 8},  {200, 175, 0},
    };
    // The coordinates are streamed so that a failing case names itself.
    for (auto& c : cases) EXPECT_EQ(ui_panels_edge_hit(panel, c.x, c.y), c.code) << c.x << "," << c.y;
}

// b was added second and so has the higher z; it wins at (200, 200), where both panels overlap. A
// click at (120, 250) lies inside a only, because b starts at 150. The click raises a to z 3 and
// focuses it. That point is far below the title, so no drag starts.
TEST_F(PanelsTest, HitTakesTheTopmostAndClickRaises) {
    u32 a = floating(100, 100, 200, 200);
    u32 b = floating(150, 150, 200, 200);
    update();
    EXPECT_EQ(ui_panels_hit(p, 200, 200), b);
    EXPECT_EQ(ui_panels_hit(p, 120, 120), a);
    EXPECT_EQ(ui_panels_hit(p, 10, 10), 0u);
    mouse(120, 250, 1, 1, 0);  // inside a only: a comes to the front
    update();
    EXPECT_EQ(p->focused, a);
    EXPECT_EQ(ui_panels_find(p, a)->z, 3u);
    EXPECT_EQ(ui_panels_hit(p, 200, 200), a);
    EXPECT_EQ(p->dragged, 0u);  // not the title area
    // A panel whose content declared a root comes to the front only when the pointer is over it.
    ui_panels_find(p, b)->root_id = 12345;
    mouse(340, 340, 1, 1, 0);
    update();
    EXPECT_EQ(p->focused, a);
    EXPECT_EQ(ui_panels_find(p, b)->z, 2u);
}

// Columns of 700 and 500 do not fit a 1400 view, and both come back as 560. Widths of 10 are
// raised to the minimums: 150 on the left and 200 on the right.
TEST_F(PanelsTest, ColumnsShrinkWhenTooWide) {
    p->left_width = 700;
    p->right_width = 500;
    ui_panels_layout(p);
    EXPECT_EQ(p->left_width, 560.0f);
    EXPECT_EQ(p->right_width, 560.0f);
    p->left_width = 10;
    p->right_width = 10;
    ui_panels_layout(p);
    EXPECT_EQ(p->left_width, 150.0f);
    EXPECT_EQ(p->right_width, 200.0f);
}

TEST_F(PanelsTest, SplitterDragKeepsTheCentre) {
    // 311 is 3 from the left splitter at 8 + 300.
    mouse(8 + 300 + 3, 400, 1, 1, 0);  // within 4 of the left splitter
    UIPanelsInput i = input();
    ui_panels_splitters(p, &i);
    EXPECT_EQ(p->left_dragging, 1u);
    EXPECT_EQ(p->splitter_hot, 1u);
    mouse(1300, 400, 1, 0, 0);
    ui_panels_splitters(p, &i);
    // The left column stops where the right column (200), both margins (16) and 100 of centre
    // still fit. Without that limit, the pointer at 1300 would give 1300 - 8.
    EXPECT_EQ(p->left_width, 1084.0f);  // 1400 - 200 - 16 - 100, not 1292
    EXPECT_EQ(p->margin + p->left_width, 1092.0f);
    mouse(20, 400, 1, 0, 0);
    ui_panels_splitters(p, &i);
    // Dragging to x 20 clamps the left column at its 150 minimum.
    EXPECT_EQ(p->left_width, 150.0f);
    mouse(20, 400, 0, 0, 1);
    ui_panels_splitters(p, &i);
    EXPECT_EQ(p->left_dragging, 0u);
    EXPECT_EQ(p->splitter_hot, 0u);
    // The right splitter.
    mouse(1400 - 8 - 200, 400, 1, 1, 0);
    ui_panels_splitters(p, &i);
    EXPECT_EQ(p->right_dragging, 1u);
    mouse(1000, 400, 1, 0, 0);
    ui_panels_splitters(p, &i);
    // With the pointer at x 1000, the right width is 1400 - 8 - 1000 = 392.
    EXPECT_EQ(p->right_width, 392.0f);
}

// (150, 110) is 10 below the panel's top, inside the title area. Starting the drag asks for cursor
// kind 7 at priority 100. Moving the pointer by (1000, 500) puts the panel at (1100, 600), and its
// anchor becomes bottom-right. The offsets are then measured from the right and bottom edges: 1400
// - 1100 - 200 = 100 and 800 - 600 - 150 = 50.
TEST_F(PanelsTest, DragReanchorsToTheNearestCorner) {
    u32 id = floating(100, 100, 200, 150);
    update();
    mouse(150, 110, 1, 1, 0);  // the title area
    update();
    EXPECT_EQ(p->dragged, id);
    ASSERT_FALSE(cursor.requests.empty());
    EXPECT_EQ(cursor.requests.back(), std::make_pair(7, 100));
    mouse(1150, 610, 1, 0, 0);
    update();
    UIPanel* panel = ui_panels_find(p, id);
    EXPECT_EQ(panel->anchor, (u32)UI_PANEL_BOTTOM_RIGHT);
    EXPECT_EQ(panel->x, 1100.0f);
    EXPECT_EQ(panel->offset_x, 1400.0f - 1100.0f - 200.0f);
    EXPECT_EQ(panel->offset_y, 800.0f - 600.0f - 150.0f);
    mouse(1150, 610, 0, 0, 1);
    update();
    EXPECT_EQ(p->dragged, 0u);
    // A larger view keeps the distance to that corner (scaled with the view).
    update(2800, 800);
    EXPECT_EQ(panel->offset_x, 200.0f);
    EXPECT_EQ(panel->width, 400.0f);
    EXPECT_EQ(panel->x, 2800.0f - 400.0f - 200.0f);
    EXPECT_EQ(panel->y, 800.0f - 150.0f - 50.0f);
}

// The panel spans x 300..600 with a minimum width of 250. A press 2 outside the left edge starts a
// resize and asks for cursor kind 4 at priority 100.
TEST_F(PanelsTest, ResizeFromTheLeftKeepsTheRightEdgeAtTheMinimum) {
    UIPanelDesc d = {};
    d.offset_x = 300;
    d.offset_y = 100;
    d.width = 300;
    d.height = 200;
    d.min_width = 250;
    u32 id = ui_panels_add(p, &d);
    update();
    mouse(298, 200, 1, 1, 0);  // the left edge
    update();
    EXPECT_EQ(p->resized, id);
    EXPECT_EQ(cursor.requests.back(), std::make_pair(4, 100));
    mouse(398, 200, 1, 0, 0);  // 100 to the right: 200 wide, below the minimum
    update();
    UIPanel* panel = ui_panels_find(p, id);
    EXPECT_EQ(panel->width, 250.0f);
    // Moving the edge 100 to the right would leave 200, so the width clamps to 250. x becomes 600
    // - 250 = 350, and offset_x equals x because the panel is anchored top-left.
    EXPECT_EQ(panel->x, 350.0f);  // the right edge stays at 600
    EXPECT_EQ(panel->offset_x, 350.0f);
    EXPECT_EQ(p->dragged, 0u);  // no drag while a resize runs
    mouse(-100, 200, 1, 0, 0);  // past the view's left edge: clipped there
    update();
    EXPECT_EQ(panel->x, 0.0f);
    EXPECT_EQ(panel->width, 600.0f);
    mouse(0, 200, 0, 0, 1);
    update();
    EXPECT_EQ(p->resized, 0u);
    // Hover over a corner asks for the diagonal shape at hover priority.
    cursor.requests.clear();
    mouse(panel->x + panel->width, panel->y + panel->height, 0, 0, 0);
    update();
    ASSERT_EQ(cursor.requests.size(), 1u);
    EXPECT_EQ(cursor.requests[0], std::make_pair(6, 10));
}

// The bottom strip defaults to 200 high at y 800 - 8 - 200 = 592 and is 1400 - 16 wide. The
// columns end 8 above it, so each column is 576 high. The left column loses one gap of 8 between
// its two panels, leaving 568 to split by weights 1:3, which gives 142 and 426. The single right
// panel at x 1192 takes the whole column.
TEST_F(PanelsTest, DockedColumnsAndBottomStrip) {
    u32 a = docked(UI_PANEL_LEFT, 1);
    u32 b = docked(UI_PANEL_LEFT, 3);
    u32 r = docked(UI_PANEL_RIGHT);
    u32 s = docked(UI_PANEL_BOTTOM);
    update();
    const UIPanel* pa = ui_panels_find(p, a);
    const UIPanel* pb = ui_panels_find(p, b);
    const UIPanel* pr = ui_panels_find(p, r);
    const UIPanel* ps = ui_panels_find(p, s);
    EXPECT_EQ(ps->height, 200.0f);
    EXPECT_EQ(ps->y, 800.0f - 8 - 200);
    EXPECT_EQ(ps->width, 1400.0f - 16);
    const f32 column = 800.0f - 16 - (8 + 200);  // 576
    const f32 space = column - 8;
    EXPECT_FLOAT_EQ(pa->height, space * 0.25f);
    EXPECT_FLOAT_EQ(pb->height, space * 0.75f);
    EXPECT_EQ(pa->y, 8.0f);
    EXPECT_FLOAT_EQ(pb->y, 8.0f + space * 0.25f + 8.0f);
    EXPECT_EQ(pa->x, 8.0f);
    EXPECT_EQ(pa->width, 300.0f);
    EXPECT_EQ(pr->x, 1400.0f - 200 - 8);
    EXPECT_FLOAT_EQ(pr->height, column);
}

// The view's width goes from 1000 to 2000, a factor of 2. Panel width becomes 200 and offset 100,
// and the columns become 400 and 500. The height stays 100 because the view height is unchanged.
// The input passes no cursor log or callback, and the update still runs.
TEST_F(PanelsTest, ViewResizeScalesPanelsAndColumns) {
    UIPanelsDesc d = {};
    d.view_width = 1000;
    d.view_height = 800;
    d.left_width = 200;
    d.right_width = 250;
    UIPanels* q = ui_panels_create(&d);
    UIPanelDesc pd = {};
    pd.offset_x = 50;
    pd.width = 100;
    pd.height = 100;
    u32 id = ui_panels_add(q, &pd);
    UIPanelsInput i = {&in, nullptr, nullptr, 2000, 800};
    ui_panels_update(q, &i);
    EXPECT_EQ(ui_panels_find(q, id)->width, 200.0f);
    EXPECT_EQ(ui_panels_find(q, id)->offset_x, 100.0f);
    EXPECT_EQ(ui_panels_find(q, id)->height, 100.0f);
    EXPECT_EQ(q->left_width, 400.0f);
    EXPECT_EQ(q->right_width, 500.0f);
    arena_destroy(q->arena);
}

// Grouping returns group 1. Only the selected tab (initially the first member) is visible and hit;
// b cannot be hit inside its own old rectangle.
TEST_F(PanelsTest, TabsShareOneRectangle) {
    u32 a = floating(100, 100, 300, 200);
    u32 b = floating(600, 400, 100, 100);
    u32 g = ui_panels_group(p, a, b);
    ASSERT_EQ(g, 1u);
    update();
    EXPECT_TRUE(ui_panels_visible(p, ui_panels_find(p, a)));
    EXPECT_FALSE(ui_panels_visible(p, ui_panels_find(p, b)));
    EXPECT_EQ(ui_panels_hit(p, 150, 150), a);
    EXPECT_EQ(ui_panels_hit(p, 650, 450), 0u);
    // Selecting index 1 shows b in a's rectangle. Index 5 is past the group's two members and
    // changes nothing.
    ui_panels_group_select(p, g, 1);
    ui_panels_group_select(p, g, 5);  // out of range: ignored
    update();
    EXPECT_EQ(ui_panels_hit(p, 150, 150), b);
    EXPECT_EQ(ui_panels_find(p, b)->x, ui_panels_find(p, a)->x);
    EXPECT_EQ(ui_panels_find(p, b)->width, ui_panels_find(p, a)->width);
    // An id with no panel gives group 0.
    EXPECT_EQ(ui_panels_group(p, a, 99), 0u);
    // Dragging the group moves the tab on show.
    mouse(150, 110, 1, 1, 0);
    update();
    EXPECT_EQ(p->dragged, b);
}

// order receives table slots rather than ids; here each id is its slot plus one. Slots are sorted
// by ascending z, and ties keep table order. Slots 1 and 2 (z 2) come before slot 0 (z 5).
TEST_F(PanelsTest, DrawOrderIsStableByZ) {
    floating(0, 0, 10, 10);
    floating(0, 0, 10, 10);
    floating(0, 0, 10, 10);
    ui_panels_find(p, 1)->z = 5;
    ui_panels_find(p, 2)->z = 2;
    ui_panels_find(p, 3)->z = 2;
    u32 order[16];
    ASSERT_EQ(ui_panels_draw_order(p, order), 3u);
    EXPECT_EQ(order[0], 1u);
    EXPECT_EQ(order[1], 2u);
    EXPECT_EQ(order[2], 0u);
}

// Records the user value of each content call, in call order.
std::vector<int> drawn;
// Opens a 10x10 element with the id PanelRoot/user, floating on the root. The draw stores that
// element's id as the panel's root_id.
void content(void*, void* user) {
    drawn.push_back((int)(uintptr_t)user);
    Lyt__OpenElement();
    Lyt_ElementDeclaration d = {};
    d.id = ui_idi("PanelRoot", (u32)(uintptr_t)user);
    d.sizing.width = ui_fixed(10);
    d.sizing.height = ui_fixed(10);
    d.floating.attachTo = LYT_ATTACH_TO_ROOT;  // a panel's content is a root of its own
    Lyt__ConfigureOpenElement(d);
    Lyt__CloseElement();
}

struct PanelsDrawTest : UIFixture {};

// Panels 1 and 2 have content and panel 3 has neither content nor title. Focusing panel 1 puts it
// above panel 2, so content runs 2 then 1, back to front. The untitled panel logs once under
// '(untitled)'.
TEST_F(PanelsDrawTest, ContentIsCalledBackToFront) {
    ASSERT_NE(make(), nullptr);
    UIPanels* p = ui_panels_create(nullptr);
    UIPanelDesc d = {};
    d.content_fn = content;
    d.user = (void*)1;
    ui_panels_add(p, &d);
    d.user = (void*)2;
    ui_panels_add(p, &d);
    d.content_fn = nullptr;
    d.title = nullptr;
    ui_panels_add(p, &d);
    ui_panels_focus(p, 1);
    drawn.clear();
    begin();
    LogCapture log;
    ui_panels_draw(p, nullptr);
    ui_end_frame(ui);
    EXPECT_EQ(drawn, (std::vector<int>{2, 1}));
    EXPECT_EQ(log_count(log, "ui", "ui_panels_draw: panel '(untitled)' has no content_fn"), 1);
    EXPECT_EQ(ui_panels_find(p, 1)->root_id, ui_idi("PanelRoot", 1).id);
    EXPECT_EQ(ui_panels_find(p, 2)->root_id, ui_idi("PanelRoot", 2).id);
    arena_destroy(p->arena);
}

}  // namespace
