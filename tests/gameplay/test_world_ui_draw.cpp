// World UI drawing: which elements are declared, where, at what opacity and with which texts, read
// back from the render commands and the "UIEX" records of a real UI frame.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ecs/ecs_test_support.h"
#include "engine/ecs/ecs_table.h"
#include "gameplay/world_ui/world_ui_draw.h"
#include "ui/ui_test_support.h"

namespace world_ui_draw_test {

// Component ids of the five world-UI components, filled in one go by ids_of.
struct Ids {
    EcsComponentId ui, label, screen, popup, prompt;
};
// The fixture calls this again at each use instead of storing the result, so it relies on
// registering an already known component giving back the same id.
Ids ids_of(EcsWorld* w) {
    return Ids{ECS_COMPONENT_REGISTER(w, WorldUi), ECS_COMPONENT_REGISTER(w, WorldUiLabel), ECS_COMPONENT_REGISTER(w, WorldUiScreen),
               ECS_COMPONENT_REGISTER(w, WorldUiPopup), ECS_COMPONENT_REGISTER(w, WorldUiPrompt)};
}

// Grey goes into red, green and blue with alpha 200, so each style gets its own grey. A test can
// then tell which style coloured a text from its red channel alone, e.g. 14 for prompt_text or 16
// for pin_text.
HudMsgTextStyle text_style(f32 size, f32 grey) {
    HudMsgTextStyle s = {};
    s.font_size = size;
    s.color[0] = s.color[1] = s.color[2] = grey;
    s.color[3] = 200;
    return s;
}

// Every field gets a distinct, recognisable value, and kind_mask 0xF turns on all four kinds (bits
// 1, 2, 4 and 8 in the mask test).
WorldUiStyle full_style(void) {
    WorldUiStyle s = {};
    s.kind_mask = 0xF;
    s.z_index = 7;
    s.name_text = text_style(20, 10);
    s.sub_text = text_style(14, 11);
    s.bar_width = 80;
    s.bar_height = 6;
    s.bar_track[0] = 1, s.bar_track[3] = 255;
    s.bar_fill[0] = 2, s.bar_fill[3] = 255;
    // Fractional on purpose: the nametag test expects the gap truncated to 4 pixels.
    s.nametag_gap = 4.7f;
    s.popup_text = text_style(30, 12);
    s.popup_outline_scale = 0.1f;
    s.popup_outline_color[0] = 9, s.popup_outline_color[3] = 255;
    s.key_text = text_style(12, 13);
    s.prompt_text = text_style(16, 14);
    s.prompt_sub_text = text_style(12, 15);
    s.key_cap_width = 24;
    s.key_cap_height = 24;
    s.key_cap_outline[0] = 200, s.key_cap_outline[3] = 255;
    s.prompt_background[2] = 40, s.prompt_background[3] = 180;
    s.prompt_border[1] = 90, s.prompt_border[3] = 255;
    s.prompt_radius = 6;
    // Paddings of 8.9 and 3.2 and a gap of 5.5 show up in the prompt test as whole insets of 8, 3
    // and 5.
    s.prompt_padding_x = 8.9f;
    s.prompt_padding_y = 3.2f;
    s.prompt_gap = 5.5f;
    s.pin_diameter = 30;
    s.pin_color[0] = 3, s.pin_color[3] = 255;
    s.pin_text = text_style(10, 16);
    return s;
}

// A UI fixture plus a test ECS world; commands holds a copy of the render commands of the last
// frame drawn.
struct DrawTest : UIFixture {
    EcsWorld* w = nullptr;
    std::vector<Lyt_RenderCommand> commands;

    void SetUp() override {
        UIFixture::SetUp();
        make();
        w = ecs_test_world();
        // Registers the world-UI components before any test spawns into the world.
        ids_of(w);
    }

    // Creates a visible entity with a kind, a label and a screen placement, but no popup or prompt
    // record; tests add those when a kind needs them. The label colour (0.5, 0.25, 1, 1) comes
    // back in text commands scaled to 127.5, 63.75 and 255.
    EcsEntity spawn(u32 kind, const char* text, f32 x, f32 y, f32 alpha, const char* sub = "") {
        EcsEntity e = ecs_entity_new(w);
        WorldUi ui = {};
        ui.kind = kind;
        WorldUiLabel l = {};
        fixed_string64_set(&l.text, text);
        fixed_string64_set(&l.sub, sub);
        l.color = ColorF32{0.5f, 0.25f, 1.0f, 1.0f};
        WorldUiScreen s = {};
        s.x = x;
        s.y = y;
        s.alpha = alpha;
        s.visible = 1;
        ecs_set(w, e, ids_of(w).ui, &ui);
        ecs_set(w, e, ids_of(w).label, &l);
        ecs_set(w, e, ids_of(w).screen, &s);
        return e;
    }
    // Returns a pointer into the world's storage, which tests use to edit a component after spawn.
    template <typename T>
    T* get(EcsEntity e, EcsComponentId id) {
        return (T*)ecs_get(w, e, id);
    }

    // One UI frame with the world UI declared; keeps its render commands.
    void draw(const WorldUiStyle& style) {
        begin();
        world_ui_draw(w, &style);
        ui_end_frame(ui);
        // Copies the frame's commands out, so the helpers below and the assertions read a stable
        // snapshot.
        commands.assign(ui->commands.internalArray, ui->commands.internalArray + ui->commands.length);
    }
    // Collects text strings in command order, each built from its stored length because the chars
    // carry no terminator.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const Lyt_RenderCommand& c : commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT)
                out.push_back(std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length));
        return out;
    }
    // Returns the first text command whose string equals t, or null.
    const Lyt_RenderCommand* text(const std::string& t) const {
        for (const Lyt_RenderCommand& c : commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT &&
                t == std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length))
                return &c;
        return nullptr;
    }
    // Matches on both the element id and the command type, since one element can emit, say, a
    // rectangle and a border.
    const Lyt_RenderCommand* by_id(u32 id, i32 type) const {
        for (const Lyt_RenderCommand& c : commands)
            if (c.id == id && c.commandType == type) return &c;
        return nullptr;
    }
    // Collects rectangles in command order; the fill-bar and prompt tests rely on that order
    // (track before fill, outer box before key cap).
    std::vector<const Lyt_RenderCommand*> rects() const {
        std::vector<const Lyt_RenderCommand*> out;
        for (const Lyt_RenderCommand& c : commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_RECTANGLE) out.push_back(&c);
        return out;
    }
};

TEST_F(DrawTest, TheKindMaskAndTheAlphaChooseWhatIsDrawn) {
    EcsEntity tag = spawn(WORLD_UI_NAMETAG, "tag", 100, 100, 1);
    EcsEntity pop = spawn(WORLD_UI_POPUP, "pop", 200, 100, 1);
    WorldUiPopup p = {};
    p.lifetime = 2;
    // Age 1 of a lifetime of 2 is inside the lifetime, so this popup is drawable.
    p.age = 1;
    ecs_set(w, pop, ids_of(w).popup, &p);
    EcsEntity prompt = spawn(WORLD_UI_PROMPT, "use", 300, 100, 1);
    // Key code 83 gives no key cap (see the prompt test), so this prompt adds only its "use" text.
    const WorldUiPrompt pr = {83, 0, 1};
    ecs_set(w, prompt, ids_of(w).prompt, &pr);
    spawn(WORLD_UI_PIN, "pin", 400, 100, 1);
    spawn(WORLD_UI_NAMETAG, "faded", 500, 100, 0);  // visible but not faded in
    // A popup or prompt kind without its record is never drawn, whatever the mask, so these two
    // texts must never appear.
    spawn(WORLD_UI_POPUP, "no popup record", 600, 100, 1);
    spawn(WORLD_UI_PROMPT, "no prompt record", 700, 100, 1);
    (void)tag;
    struct Case {
        u32 mask;
        std::vector<std::string> want;
    } cases[] = {
        {0, {}},
        {1, {"tag"}},
        {2, {"pop"}},
        {4, {"use"}},
        {8, {"pin"}},
        {0xF, {"tag", "pop", "use", "pin"}},
    };
    // Both lists are sorted because the order entities are drawn in is not part of what is
    // checked.
    for (const Case& c : cases) {
        WorldUiStyle style = full_style();
        style.kind_mask = c.mask;
        draw(style);
        std::vector<std::string> got = texts();
        std::sort(got.begin(), got.end());
        std::vector<std::string> want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << c.mask;
    }
}

TEST_F(DrawTest, ANametagSitsAtItsStackedPlaceWithTheLabelColour) {
    EcsEntity e = spawn(WORLD_UI_NAMETAG, "Ana", 120, 200, 0.5f, "lap 2");
    // A negative stack offset lifts the element: its top becomes 200 - 20 = 180.
    get<WorldUiScreen>(e, ids_of(w).screen)->stack_offset = -20;
    draw(full_style());
    const Lyt_ElementId id = ui_idi("WorldUiNametag", ecs_entity_index(e));
    const Lyt_RenderCommand* name = text("Ana");
    const Lyt_RenderCommand* sub = text("lap 2");
    ASSERT_TRUE(name && sub);
    // 0.5 of the label's red scaled to 255 gives 127.5, so the name uses the label colour, not its
    // style's grey of 10.
    EXPECT_EQ(name->renderData.text.textColor.r, 127.5f);
    EXPECT_EQ(name->renderData.text.textColor.g, 63.75f);
    EXPECT_EQ(name->renderData.text.textColor.b, 255.0f);
    EXPECT_EQ(name->renderData.text.textColor.a, 255.0f);
    EXPECT_EQ(sub->renderData.text.textColor.r, 11.0f) << "the sub text keeps its style's colour";
    // The opacity is the screen alpha of 0.5, and the z index is the style's 7.
    EXPECT_EQ(name->opacity, 0.5f);
    EXPECT_EQ(name->zIndex, 7);
    // Children top to bottom, 4 pixels apart (the gap truncated), under the element's top-left at
    // (120, 200 - 20).
    EXPECT_EQ(sub->boundingBox.y - (name->boundingBox.y + name->boundingBox.height), 4.0f);
    EXPECT_EQ(fminf(name->boundingBox.x, sub->boundingBox.x), 120.0f);
    EXPECT_EQ(name->boundingBox.y, 180.0f);
    EXPECT_EQ(by_id(id.id, LYT_RENDER_COMMAND_TYPE_RECTANGLE), nullptr) << "the nametag itself has no background";
}

// ON_HIT shows the bar only while the age is below the hold: 0.5 < 1 draws it, while 1 against 1
// does not. ALWAYS ignores hold and age, and NONE never draws.
TEST_F(DrawTest, TheFillBarShowsAlwaysOrWhileAHitIsHeld) {
    struct Case {
        u32 mode;
        f32 hold, age;
        bool bar;
    } cases[] = {
        {WORLD_UI_FILL_NONE, 1, 0.5f, false},  {WORLD_UI_FILL_ALWAYS, 0, 5, true}, {WORLD_UI_FILL_ON_HIT, 1, 0.5f, true},
        {WORLD_UI_FILL_ON_HIT, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EcsEntity e = spawn(WORLD_UI_NAMETAG, "n", 100, 100, 1);
        WorldUiLabel* l = get<WorldUiLabel>(e, ids_of(w).label);
        l->fill = 1.5f;  // held to 1
        l->fill_mode = c.mode;
        l->fill_hold = c.hold;
        l->fill_age = c.age;
        draw(full_style());
        std::vector<const Lyt_RenderCommand*> r = rects();
        // A bar is two rectangles, the track (red 1) and then the fill (red 2); with fill clamped
        // to 1 both are the full 80 by 6.
        ASSERT_EQ(r.size(), c.bar ? 2u : 0u);
        if (c.bar) {
            EXPECT_EQ(r[0]->boundingBox.width, 80.0f);
            EXPECT_EQ(r[0]->boundingBox.height, 6.0f);
            EXPECT_EQ(r[0]->renderData.rectangle.backgroundColor.r, 1.0f);
            EXPECT_EQ(r[1]->renderData.rectangle.backgroundColor.r, 2.0f);
            EXPECT_EQ(r[1]->boundingBox.width, 80.0f);
            EXPECT_EQ(r[1]->boundingBox.height, 6.0f);
        }
        // Deleted so the next case's frame holds only its own entity.
        ecs_entity_delete(w, e);
    }
    EcsEntity half = spawn(WORLD_UI_NAMETAG, "h", 100, 100, 1);
    get<WorldUiLabel>(half, ids_of(w).label)->fill = 0.25f;
    get<WorldUiLabel>(half, ids_of(w).label)->fill_mode = WORLD_UI_FILL_ALWAYS;
    draw(full_style());
    ASSERT_EQ(rects().size(), 2u);
    // A fill of 0.25 of the 80-pixel bar gives a fill rectangle 20 wide.
    EXPECT_EQ(rects()[1]->boundingBox.width, 20.0f);
    WorldUiStyle no_bar = full_style();
    no_bar.bar_height = 0;
    draw(no_bar);
    EXPECT_EQ(rects().size(), 0u) << "a bar needs both sizes";
}

// The ease-out curve solved to full precision, independently of the block.
f64 ease_reference(f64 x) {
    f64 lo = 0, hi = 1;
    for (int i = 0; i < 100; ++i) {
        f64 t = (lo + hi) / 2;
        (1.74 * t * t - 0.74 * t * t * t < x ? lo : hi) = t;
    }
    f64 t = (lo + hi) / 2;
    return 3 * t * t - 2 * t * t * t;
}

// Inputs are clamped to [0, 1]. Inside, each step of 0.01 must stay within 2e-5 of the reference
// and never fall below the step before.
TEST(WorldUiEase, MatchesTheCurveAndItsEnds) {
    EXPECT_EQ(world_ui_ease_out(0.0f), 0.0f);
    EXPECT_EQ(world_ui_ease_out(-1.0f), 0.0f);
    EXPECT_EQ(world_ui_ease_out(1.0f), 1.0f);
    EXPECT_EQ(world_ui_ease_out(3.0f), 1.0f);
    f32 last = 0;
    for (int i = 1; i < 100; ++i) {
        const f32 x = (f32)i / 100.0f;
        const f32 e = world_ui_ease_out(x);
        EXPECT_NEAR(e, ease_reference(x), 2e-5) << x;
        EXPECT_GE(e, last) << x;
        last = e;
    }
    EXPECT_GT(world_ui_ease_out(0.5f), 0.5f) << "an ease-out runs ahead of linear";
}

TEST_F(DrawTest, APopUpPopsInScaledAndFadesOut) {
    struct Case {
        const char* name;
        f32 age;
        f32 scale, opacity, dx, dy;
    } cases[] = {
        // f = 0.1 with in fraction 0.2: g = E(0.5).
        {"popping in", 0.1f, 0.5f + 0.5f * (f32)ease_reference(0.5), (f32)ease_reference(0.5), (1 - (f32)ease_reference(0.5)) * 10,
         (1 - (f32)ease_reference(0.5)) * 20},
        // f = 0.6: travel E(0.5) of the way; fade from 0.5: 1 - E(0.2).
        {"travelling and fading", 0.6f, 1.0f, 1 - (f32)ease_reference(0.2), (f32)ease_reference(0.5) * 30,
         (f32)ease_reference(0.5) * -40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EcsEntity e = spawn(WORLD_UI_POPUP, "+25", 300, 200, 0.8f);
        WorldUiPopup p = {};
        p.age = c.age;
        p.lifetime = 1;
        p.in_fraction = 0.2f;
        p.start_scale = 0.5f;
        p.start_x = 10;
        p.start_y = 20;
        p.travel_x = 30;
        p.travel_y = -40;
        p.fade_fraction = 0.5f;
        ecs_set(w, e, ids_of(w).popup, &p);
        // The expected opacity is the popup's own fade times the screen alpha of 0.8, so the two
        // multiply.
        draw(full_style());
        const Lyt_RenderCommand* t = text("+25");
        ASSERT_NE(t, nullptr);
        EXPECT_NEAR(t->transform.m00, c.scale, 1e-4f);
        EXPECT_NEAR(t->transform.m11, c.scale, 1e-4f);
        EXPECT_NEAR(t->opacity, c.opacity * 0.8f, 1e-4f);
        EXPECT_EQ(t->renderData.text.outlineWidth, 3) << "0.1 of a 30 px font";
        EXPECT_EQ(t->renderData.text.outlineColor.r, 9.0f);
        EXPECT_EQ(t->renderData.text.textColor.b, 255.0f) << "the label's colour";
        // The element's declared place: read it back from the layout's element data.
        Lyt_ElementData d = Lyt_GetElementData(ui_idi("WorldUiPopup", ecs_entity_index(e)));
        ASSERT_TRUE(d.found);
        // The declared place is the screen position (300, 200) plus the popup's current offset for
        // that age.
        EXPECT_NEAR(d.boundingBox.x, 300 + c.dx, 1e-3f);
        EXPECT_NEAR(d.boundingBox.y, 200 + c.dy, 1e-3f);
        ecs_entity_delete(w, e);
    }
}

TEST_F(DrawTest, APopUpOutsideItsLifetimeIsNotDrawn) {
    // With a lifetime of 1, ages -0.1, 1.0 and 1.5 all draw nothing, so the drawn range stops
    // short of the lifetime itself.
    const f32 ages[] = {-0.1f, 1.0f, 1.5f};
    for (f32 age : ages) {
        EcsEntity e = spawn(WORLD_UI_POPUP, "gone", 300, 200, 1);
        WorldUiPopup p = {};
        p.age = age;
        p.lifetime = 1;
        ecs_set(w, e, ids_of(w).popup, &p);
        draw(full_style());
        EXPECT_TRUE(texts().empty()) << age;
        ecs_entity_delete(w, e);
    }
    EcsEntity e = spawn(WORLD_UI_POPUP, "no life", 300, 200, 1);
    // An all-zero record has a lifetime of 0, which leaves no age to draw at.
    const WorldUiPopup none = {};
    ecs_set(w, e, ids_of(w).popup, &none);
    draw(full_style());
    EXPECT_TRUE(texts().empty());
}

TEST_F(DrawTest, APromptHasAKeyCapOnlyForOneOfTheKeys) {
    struct Case {
        u32 key;
        const char* cap;  // null: no key cap
    } cases[] = {{4, "E"}, {0, "A"}, {52, "Space"}, {82, "Backslash"}, {83, nullptr}, {1000, nullptr}};
    // The cases expect a cap text for codes 4, 0, 52 and 82 and none for 83 or 1000, past the
    // known keys.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EcsEntity e = spawn(WORLD_UI_PROMPT, "Open", 300, 200, 1, "door");
        const WorldUiPrompt pr = {c.key, 0, 1};
        ecs_set(w, e, ids_of(w).prompt, &pr);
        draw(full_style());
        std::vector<std::string> want = {"Open", "door"};
        // When there is a cap, its text comes before the label and sub texts.
        if (c.cap) want.insert(want.begin(), c.cap);
        EXPECT_EQ(texts(), want);
        const Lyt_RenderCommand* outer = by_id(ui_idi("WorldUiPrompt", ecs_entity_index(e)).id, LYT_RENDER_COMMAND_TYPE_RECTANGLE);
        ASSERT_NE(outer, nullptr);
        // The outer element carries the style's background (blue 40) and a corner radius of 6.
        EXPECT_EQ(outer->renderData.rectangle.backgroundColor.b, 40.0f);
        EXPECT_EQ(outer->renderData.rectangle.cornerRadius.bottomRight, 6.0f);
        const Lyt_RenderCommand* border = nullptr;
        // Keeps the last border command in the frame; the test expects exactly one border, the
        // prompt's own.
        for (const Lyt_RenderCommand& k : commands)
            if (k.commandType == LYT_RENDER_COMMAND_TYPE_BORDER) border = &k;
        ASSERT_NE(border, nullptr);
        EXPECT_EQ(border->renderData.border.width.left, 1.0f);
        EXPECT_EQ(border->renderData.border.color.g, 90.0f);
        const Lyt_RenderCommand* label = text("Open");
        // Insets of 8 and 3 pixels (truncated; the layout keeps them around the drawn box), the
        // border of 1, a 5-pixel gap after the 24-pixel key cap.
        EXPECT_EQ(outer->boundingBox.x, 308.0f);
        EXPECT_EQ(outer->boundingBox.y, 203.0f);
        EXPECT_EQ(label->boundingBox.x - outer->boundingBox.x, c.cap ? 1.0f + 24.0f + 5.0f : 1.0f);
        EXPECT_EQ(label->renderData.text.textColor.b, 255.0f) << "the label's colour: its alpha is above 0";
        if (c.cap) {
            // The key cap: a transparent box drawn only through its inset outline.
            std::vector<const Lyt_RenderCommand*> r = rects();
            // The outer box is rectangle 0 and the key cap rectangle 1; without a cap only the
            // outer one exists.
            ASSERT_EQ(r.size(), 2u);
            // The rectangle's userData leads to the element's UIEX record, which holds the shadow
            // and fill flags.
            const UIElementExt* ext = ui_element_ext(r[1]->userData);
            ASSERT_NE(ext, nullptr);
            ASSERT_EQ(ext->shadow_count, 1u);
            EXPECT_EQ(ext->shadows[0].inset, 1u);
            EXPECT_EQ(ext->shadows[0].spread, 1.5f);
            // The inset shadow takes the style's key_cap_outline red of 200, spreads 1.5 pixels,
            // and with no_fill set it is all that is drawn.
            EXPECT_EQ(ext->shadows[0].r, 200.0f);
            EXPECT_EQ(ext->no_fill, 1u);
            EXPECT_EQ(r[1]->boundingBox.width, 24.0f);
        }
        ecs_entity_delete(w, e);
    }
}

TEST_F(DrawTest, APromptKeepsItsStyleColourForATransparentLabel) {
    EcsEntity e = spawn(WORLD_UI_PROMPT, "Talk", 300, 200, 1);
    // With the label's alpha at 0, the prompt text falls back to prompt_text, whose grey is 14.
    get<WorldUiLabel>(e, ids_of(w).label)->color.a = 0;
    const WorldUiPrompt pr = {83, 0, 1};
    ecs_set(w, e, ids_of(w).prompt, &pr);
    draw(full_style());
    ASSERT_NE(text("Talk"), nullptr);
    EXPECT_EQ(text("Talk")->renderData.text.textColor.r, 14.0f);
}

TEST_F(DrawTest, APinIsADisc) {
    EcsEntity e = spawn(WORLD_UI_PIN, "B", 50, 60, 1);
    draw(full_style());
    const Lyt_RenderCommand* disc = by_id(ui_idi("WorldUiPin", ecs_entity_index(e)).id, LYT_RENDER_COMMAND_TYPE_RECTANGLE);
    ASSERT_NE(disc, nullptr);
    // The disc's top-left is the screen position itself, and its width is the style's pin_diameter
    // of 30.
    EXPECT_EQ(disc->boundingBox.x, 50.0f);
    EXPECT_EQ(disc->boundingBox.y, 60.0f);
    EXPECT_EQ(disc->boundingBox.width, 30.0f);
    // A radius of half the 30-pixel diameter, 15, rounds the square into a circle.
    EXPECT_EQ(disc->renderData.rectangle.cornerRadius.topLeft, 15.0f);
    EXPECT_EQ(disc->renderData.rectangle.backgroundColor.r, 3.0f);
    ASSERT_NE(text("B"), nullptr);
    EXPECT_EQ(text("B")->renderData.text.textColor.r, 16.0f);
}

// Peers name themselves: a stored length past the text must not read past its 64 bytes, and a
// cut must not split a character.
TEST(WorldUiText, LengthIsAtMost63BytesAndEndsOnACharacter) {
    struct Case {
        const char* name;
        std::string bytes;
        u32 len;
        u32 want;
    } cases[] = {
        {"plain", "abc", 3, 3},
        {"empty", "", 0, 0},
        {"a lying length", std::string(63, 'a'), 5000, 63},
        {"2-byte char across 63", std::string(62, 'a') + "\xC3\xA9", 64, 62},
        {"2-byte char ending at 63", std::string(61, 'a') + "\xC3\xA9", 63, 63},
        {"3-byte char across 63", std::string(61, 'a') + "\xE2\x82\xAC", 64, 61},
        {"4-byte char across 63", std::string(60, 'a') + "\xF0\x9F\x98\x80", 64, 60},
        {"4-byte char ending at 63", std::string(59, 'a') + "\xF0\x9F\x98\x80", 63, 63},
        {"a short text cut inside a char", "ab\xE2\x82", 4, 2},
    };
    for (const Case& c : cases) {
        String64Bytes s;
        memset(&s, 0, sizeof s);
        // At most 64 bytes go into the value, while len is set apart from the bytes so a case can
        // claim more than is there.
        memcpy(s.value, c.bytes.data(), std::min<size_t>(c.bytes.size(), 64));
        s.len = c.len;
        // The length is capped at 63 and then cut back to the start of a split character. Example:
        // 60 'a' plus a 4-byte character is 64 bytes, so it returns 60; 59 plus the same character
        // ends exactly at 63 and keeps all 63.
        EXPECT_EQ(world_ui_text_length(&s), c.want) << c.name;
    }
}

TEST_F(DrawTest, ALabelWithALyingLengthDrawsItsFirst63Bytes) {
    EcsEntity e = spawn(WORLD_UI_NAMETAG, "", 10, 10, 1);
    WorldUiLabel* l = get<WorldUiLabel>(e, ids_of(w).label);
    // All 64 bytes are filled with 'z', with no terminator and a length of 0xFFFFFFFF.
    memset(l->text.value, 'z', sizeof l->text.value);
    l->text.len = 0xFFFFFFFFu;
    l->sub.len = 0;
    draw(full_style());
    // The sub text has length 0, so only one text command is expected, showing that an empty sub
    // is not drawn.
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_EQ(texts()[0], std::string(63, 'z'));
}

TEST_F(DrawTest, TextsAreCopiedSoLabelsMayChangeAfterTheCall) {
    EcsEntity e = spawn(WORLD_UI_PIN, "before", 10, 10, 1);
    const WorldUiStyle style = full_style();
    begin();
    world_ui_draw(w, &style);
    // The label changes after world_ui_draw but before the frame ends; the command still reading
    // "before" shows the text was copied at declaration.
    fixed_string64_set(&get<WorldUiLabel>(e, ids_of(w).label)->text, "AFTER!");
    ui_end_frame(ui);
    commands.assign(ui->commands.internalArray, ui->commands.internalArray + ui->commands.length);
    EXPECT_EQ(texts(), std::vector<std::string>{"before"});
}

}  // namespace world_ui_draw_test
