// Header rows: default open states, toggling through the collapse set (and its limit of 64), and
// buttons and the filter box that never toggle.
#include <gtest/gtest.h>

#include "editor/editor_props_test_support.h"

namespace {

// Tests that a header row takes its open state from the collapse set: element headers (style 2)
// start closed and struct headers (style 0) start open, and a click on the header flips whether
// its id is in the set. The remove button and the filter box take the press without flipping it.
// The fixture draws one header with the fixed id "hdr" per frame and wires in the shared collapsed
// set and the remove and add outputs. A click needs an earlier draw so that box_of has a layout
// box, and the press takes effect in the draw that follows.
struct HeaderFixture : PropsFixture {
    u32 remove = 0, add = 0;
    UITextField filter = {};

    void SetUp() override {
        PropsFixture::SetUp();
        ui_text_field_init(&filter, &allocator, 64);
    }
    EditorRowHeaderResult draw(u32 style, u32 menu = 0, bool with_filter = false) {
        EditorRowHeaderResult res = {};
        frame([&] {
            EditorRowCtx c = ctx();
            c.collapsed = &collapsed;
            EditorRowHeader h = {};
            h.id = ui_id("hdr");
            h.label = lit("things");
            h.style = style;
            h.menu = menu;
            h.out_remove = &remove;
            h.out_add = &add;
            if (with_filter) {
                h.filter = &filter;
                h.filter_hint = "filter";
            }
            res = editor_rows_header(&c, &h);
        });
        return res;
    }
    void click(Lyt_ElementId id) {
        Lyt_BoundingBox b = box_of(id);
        move(b.x + b.width * 0.5f, b.y + b.height * 0.5f);
        press();
    }
};

}  // namespace

// The set holds at most 64 ids, and toggling a 65th returns 0 and stores nothing. The is_open
// cases check both readings of membership: with style 2 an id in the set is open, and with style 0
// it is closed. They also check that a null set reads open and that id 0 reads closed.
TEST(EditorCollapse, SixtyFourIdsTakeNoSixtyFifth) {
    EditorCollapseSet s = {};
    for (u32 i = 1; i <= 64; ++i) EXPECT_EQ(editor_collapse_toggle(&s, i), 1u);
    EXPECT_EQ(s.count, 64u);
    EXPECT_EQ(editor_collapse_toggle(&s, 65), 0u);
    EXPECT_EQ(s.count, 64u);
    EXPECT_EQ(editor_collapse_has(&s, 65), 0u);
    // Removing puts the last id in the freed place.
    EXPECT_EQ(editor_collapse_toggle(&s, 3), 1u);
    // Id 3 sat at index 2, so 64 now fills that slot and the count drops to 63.
    EXPECT_EQ(s.count, 63u);
    EXPECT_EQ(s.ids[2], 64u);
    EXPECT_EQ(editor_rows_header_is_open(&s, 65, 2), 0u);
    EXPECT_EQ(editor_rows_header_is_open(&s, 1, 0), 0u);
    EXPECT_EQ(editor_rows_header_is_open(&s, 1, 2), 1u);
    EXPECT_EQ(editor_rows_header_is_open(nullptr, 1, 1), 1u);
    EXPECT_EQ(editor_rows_header_is_open(&s, 0, 3), 0u);
}

TEST_F(HeaderFixture, AnElementHeaderOpensAndClosesThroughTheSet) {
    EXPECT_EQ(draw(2).open, 0u);
    click(ui_id("hdr"));
    EditorRowHeaderResult r = draw(2);
    EXPECT_EQ(r.open, 1u);
    EXPECT_EQ(collapsed.count, 1u);
    EXPECT_EQ(collapsed.ids[0], ui_id("hdr").id);
    click(ui_id("hdr"));
    EXPECT_EQ(draw(2).open, 0u);
    EXPECT_EQ(collapsed.count, 0u);
    // Struct headers start open and close on a click.
    EXPECT_EQ(draw(0).open, 1u);
    click(ui_id("hdr"));
    EXPECT_EQ(draw(0).open, 0u);
}

// With 64 unrelated ids already stored, the click cannot add the header's id, so the element
// header stays closed and the count stays at 64.
TEST_F(HeaderFixture, AFullSetLeavesAClosedHeaderClosed) {
    for (u32 i = 1; i <= 64; ++i) editor_collapse_toggle(&collapsed, 1000 + i);
    draw(2);
    click(ui_id("hdr"));
    EXPECT_EQ(draw(2).open, 0u);
    EXPECT_EQ(collapsed.count, 64u);
}

TEST_F(HeaderFixture, TheRemoveButtonDoesNotToggle) {
    draw(2, 1);
    // Menu 1 is passed on each draw so that the button has a box to click. Its id is hashed from
    // "hdrBtn" with index 4 under the header's id.
    click(Lyt__HashString(lit("hdrBtn"), 4, ui_id("hdr").id));
    EditorRowHeaderResult r = draw(2, 1);
    EXPECT_EQ(remove, 1u);
    EXPECT_EQ(r.open, 0u);
    EXPECT_EQ(collapsed.count, 0u);
    // remove is written on every draw, so the next draw without a press puts 0 back.
    draw(2, 1);
    EXPECT_EQ(remove, 0u);
}

TEST_F(HeaderFixture, TheFilterBoxDoesNotToggle) {
    draw(1, 0, true);
    // The filter's wrapper is hashed from "hdrFltW" with index 0 under the header id. Style 1
    // starts open here, and pressing the wrapper leaves the set empty.
    click(Lyt__HashString(lit("hdrFltW"), 0, ui_id("hdr").id));
    EditorRowHeaderResult r = draw(1, 0, true);
    EXPECT_EQ(r.open, 1u);
    EXPECT_EQ(collapsed.count, 0u);
}

TEST_F(HeaderFixture, TheOpenFractionFollowsTheState) {
    EditorRowHeaderResult r = {};
    // Sixty frames let the fraction settle. The test only asks that it come within 0.01 of 1, and
    // later of 0, not that it reach them exactly.
    for (int i = 0; i < 60; ++i) r = draw(0);
    EXPECT_GT(r.open_fraction, 0.99f);
    EXPECT_EQ(r.visible, 1u);
    click(ui_id("hdr"));
    for (int i = 0; i < 60; ++i) r = draw(0);
    EXPECT_LT(r.open_fraction, 0.01f);
}
