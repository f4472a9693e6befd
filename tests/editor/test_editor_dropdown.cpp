// Drop-down: one open at a time, a row click that leaves the pop-up open, the end of a long label,
// the list's height limit with its scroll thumb, and read-only pills.
#include <gtest/gtest.h>

#include "editor/editor_test_support.h"

namespace {

struct Pill {
    u32 id;
    std::string label;
    int rows = 3;
    f32 max_height = 0;
    EditorDropdownList list = {};
    Lyt_ElementId pill_id = {}, label_id = {};
    int clicked = -1;
};

struct DropdownFixture : EditorFixture {
    // Each pill sits in its own 200-wide slot of the window.
    void draw(std::vector<Pill*> pills) {
        frame([&] {
            for (Pill* p : pills) {
                Lyt__OpenElement();
                Lyt_ElementDeclaration slot = box(200, 120);  // room for a short list below the pill
                slot.id = ui_idi("Slot", p->id);
                Lyt__ConfigureOpenElement(slot);
                EditorRowCtx c = ctx();
                u32 seed = Lyt__GetParentElementId() ^ 0x9E3779B9u;
                p->pill_id = Lyt__HashString(lit("dd_pill"), p->id & 0x7FFFFFFF, seed);
                p->label_id = Lyt__HashString(lit("dd_lbl"), p->id & 0x7FFFFFFF, seed);
                EditorDropdownDesc d = {};
                d.id = p->id;
                d.label = editor_test_str(p->label);
                d.max_height = p->max_height;
                p->list = editor_dropdown(&c, &d);
                p->clicked = -1;
                if (p->list.open) {
                    for (int i = 0; i < p->rows; ++i)
                        if (editor_dropdown_row(&c, &p->list, (u32)i, lit("row"), i == 0)) p->clicked = i;
                }
                editor_dropdown_end(&c, &p->list);
                Lyt__CloseElement();
            }
        });
    }
    void click_at(Lyt_BoundingBox b, std::vector<Pill*> pills) {
        move(b.x + b.width / 2, b.y + b.height / 2);
        draw(pills);
        press();
        draw(pills);
        release();
        draw(pills);
    }
    Lyt_BoundingBox popup(const Pill& p) const { return box_of(local("dd_pop", p.id)); }
};

}  // namespace

TEST_F(DropdownFixture, OpeningASecondClosesTheFirst) {
    Pill a{11, "alpha"}, b{22, "beta"};
    std::vector<Pill*> both = {&a, &b};
    draw(both);
    click_at(box_of(a.pill_id), both);
    EXPECT_EQ(widgets.open_dropdown, a.id);
    EXPECT_EQ(a.list.open, 1u);
    click_at(box_of(b.pill_id), both);
    EXPECT_EQ(widgets.open_dropdown, b.id);
    EXPECT_EQ(a.list.open, 0u);
    EXPECT_EQ(b.list.open, 1u);
    // The first pop-up fades out and is gone.
    for (int i = 0; i < 30; ++i) draw(both);
    EXPECT_EQ(find(local("dd_pop", a.id).id), nullptr);
    EXPECT_NE(find(local("dd_pop", b.id).id), nullptr);
    // A click on the open pill closes it; Escape closes it too.
    click_at(box_of(b.pill_id), both);
    EXPECT_EQ(widgets.open_dropdown, 0u);
    click_at(box_of(a.pill_id), both);
    EXPECT_EQ(widgets.open_dropdown, a.id);
    tap(UI_KEY_ESCAPE);
    draw(both);
    EXPECT_EQ(widgets.open_dropdown, 0u);
}

TEST_F(DropdownFixture, ARowClickDoesNotCloseThePopupByItself) {
    Pill a{11, "alpha"};
    std::vector<Pill*> one = {&a};
    draw(one);
    widgets.text.focus_id = 555;  // a focused text cell loses the keyboard when the list opens
    click_at(box_of(a.pill_id), one);
    EXPECT_EQ(widgets.text.focus_id, 0u);
    draw(one);
    Lyt_BoundingBox row = box_of(Lyt__HashString(lit("dd_row"), 1, a.id));
    ASSERT_GT(row.height, 0);
    move(row.x + row.width / 2, row.y + row.height / 2);
    draw(one);
    press();
    draw(one);
    release();
    draw(one);
    EXPECT_EQ(a.clicked, 1);
    EXPECT_EQ(widgets.open_dropdown, a.id);
    editor_dropdown_close(&widgets);
    EXPECT_EQ(widgets.open_dropdown, 0u);
    // A release outside the pop-up closes it.
    click_at(box_of(a.pill_id), one);
    ASSERT_EQ(widgets.open_dropdown, a.id);
    move(390, 290);
    draw(one);
    press();
    draw(one);
    release();
    draw(one);
    EXPECT_EQ(widgets.open_dropdown, 0u);
}

// Every pill reads the one keep flag; a closed pill declared before the open one must leave it
// alone, or a click on the open list's row would close it.
TEST_F(DropdownFixture, AClosedPillBeforeTheOpenOneLeavesItsKeepFlag) {
    Pill first{11, "first"}, second{22, "second"};
    std::vector<Pill*> both = {&first, &second};
    draw(both);
    click_at(box_of(second.pill_id), both);
    ASSERT_EQ(widgets.open_dropdown, second.id);
    draw(both);
    Lyt_BoundingBox row = box_of(Lyt__HashString(lit("dd_row"), 2, second.id));
    move(row.x + row.width / 2, row.y + row.height / 2);
    draw(both);
    press();
    draw(both);
    release();
    draw(both);
    EXPECT_EQ(second.clicked, 2);
    EXPECT_EQ(widgets.open_dropdown, second.id);
}

TEST_F(DropdownFixture, AClickOnTheChevronOpensThePill) {
    Pill p{55, "choice"};
    draw({&p});
    draw({&p});
    auto chev = texts("\xE2\x96\xBC");
    ASSERT_EQ(chev.size(), 1u);
    Lyt_BoundingBox pill = box_of(p.pill_id);
    EXPECT_FLOAT_EQ(chev[0]->boundingBox.x + chev[0]->boundingBox.width, pill.x + pill.width - 8);
    click_at(chev[0]->boundingBox, {&p});
    EXPECT_EQ(widgets.open_dropdown, p.id);
}

TEST_F(DropdownFixture, ALabelWiderThanThePillShowsItsEnd) {
    struct Case {
        const char* label;
        bool shifted;
    } cases[] = {{"a_very_long_texture_name_here.ktx", true}, {"ab", false}};
    for (const Case& k : cases) {
        Pill p{33, k.label};
        draw({&p});
        draw({&p});
        auto t = texts(k.label);
        ASSERT_EQ(t.size(), 1u);
        Lyt_BoundingBox pill = box_of(p.pill_id), label = box_of(p.label_id);
        f32 x = t[0]->boundingBox.x, w = t[0]->boundingBox.width;
        if (k.shifted) {
            // The text's end stands 30 pixels short of the pill's width from the label's start.
            EXPECT_FLOAT_EQ(x + w, label.x + pill.width - 30) << k.label;
            EXPECT_LT(x, label.x);
        } else {
            EXPECT_FLOAT_EQ(x - label.x, label.x + label.width - 14 - (x + w)) << k.label;
        }
    }
}

TEST_F(DropdownFixture, AListLongerThanTheLimitScrollsWithAThumb) {
    struct Case {
        int rows;
        f32 max_height, height;
        bool thumb;
    } cases[] = {{3, 0, 3 * 22 + 8, false}, {20, 0, 200, true}, {20, 100, 100, true}};
    for (const Case& k : cases) {
        Pill p{44, "pick"};
        p.rows = k.rows;
        p.max_height = k.max_height;
        draw({&p});
        widgets.open_dropdown = 0;
        click_at(box_of(p.pill_id), {&p});
        ASSERT_EQ(widgets.open_dropdown, p.id);
        for (int i = 0; i < 30; ++i) draw({&p});
        EXPECT_FLOAT_EQ(popup(p).height, k.height) << k.rows << " rows";
        EXPECT_EQ(p.list.max_height, k.max_height > 0 ? k.max_height : 200.0f);
        const Lyt_RenderCommand* t = find(local("scroll_thumb", p.id).id);
        EXPECT_EQ(t != nullptr, k.thumb) << k.rows << " rows";
        EXPECT_FLOAT_EQ(popup(p).width, 200);
        EXPECT_FLOAT_EQ(popup(p).y, box_of(p.pill_id).y + 24 + 4);
        editor_dropdown_close(&widgets);
        for (int i = 0; i < 30; ++i) draw({&p});
    }
}

TEST_F(DropdownFixture, AReadOnlyPillNeverOpens) {
    Pill p{0, "fixed"};
    draw({&p});
    Lyt_BoundingBox b = {};
    for (const Lyt_RenderCommand& c : cmds)
        if (c.commandType == LYT_RENDER_COMMAND_TYPE_RECTANGLE && c.boundingBox.height == 24) b = c.boundingBox;
    ASSERT_GT(b.width, 0);
    click_at(b, {&p});
    EXPECT_EQ(widgets.open_dropdown, 0u);
    EXPECT_EQ(p.list.open, 0u);
    EXPECT_EQ(texts("fixed").size(), 1u);
}
