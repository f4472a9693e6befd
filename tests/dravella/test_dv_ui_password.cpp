// The lobby password field (masked, Enter submits, one text for hosting and joining) and the AI
// rivals panel (a level click marks the career for saving only when it changes the level; the
// panel without input keeps showing the current level), drawn alone in a UI frame of the rig.
#include <gtest/gtest.h>

#include <functional>

#include "dravella/dv_steam.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_password.h"
#include "dv_ui_rig.h"

namespace {

// The platform's text input, always on (a field without it drops the keyboard at once).
static u32 g_text_input_on = 0;
static void pw_begin(const UITextInputClient*) { g_text_input_on = 1; }
static void pw_end(void) { g_text_input_on = 0; }
static u32 pw_active(void) { return g_text_input_on; }
static void pw_update(void) {}

struct UiPassword : DvUiRigTest {
    void SetUp() override {
        DvUiRigTest::SetUp();
        static const UITextInputHooks hooks = {pw_begin, pw_end, pw_active, pw_update};
        ui_text_field_set_input_hooks(&hooks);
        g_text_input_on = 0;
    }
    void TearDown() override {
        ui_text_field_set_input_hooks(nullptr);
        DvUiRigTest::TearDown();
    }
    // One UI frame holding only `draw` inside a 400-wide column.
    void frame(const std::function<void()>& draw) {
        rig.column_frame("PasswordTestColumn", 400, 0, draw);
        rig.input->char_count = 0;
    }
    UITextFieldResult field(const char* label) {
        UITextFieldResult r = {};
        frame([&] { r = dv_ui_password_field(rig.w, rig.ui, rig.input, label); });
        return r;
    }
    std::string text() {
        const Lyt_String t = ui_text_field_text(&rig.ui->lobby_text_field);
        return std::string(t.chars, (size_t)t.length);
    }
    void click(const char* id, b32 interactive) {
        rig.point_at(id);
        rig.press();
        frame([&] { dv_ui_ai_rivals(rig.ui, rig.input, interactive); });
        rig.release();
        frame([&] { dv_ui_ai_rivals(rig.ui, rig.input, interactive); });
    }
};

TEST_F(UiPassword, TypedTextIsMaskedEnterSubmitsAndTheTextOutlivesTheSubmit) {
    UITextFieldResult r = field("PASSWORD (OPTIONAL, BEFORE YOU HOST)");
    EXPECT_TRUE(rig.probe.shows("PASSWORD (OPTIONAL, BEFORE YOU HOST)"));
    EXPECT_TRUE(rig.probe.shows("TYPE A PASSWORD"));
    EXPECT_FALSE(r.submitted);

    // A click in the field (below the label, in the column's top left corner) gives it the keyboard.
    rig.move(100, 40);
    rig.press();
    field("PASSWORD (OPTIONAL, BEFORE YOU HOST)");
    rig.release();
    field("PASSWORD (OPTIONAL, BEFORE YOU HOST)");
    ASSERT_TRUE(ui_text_field_is_focused(&rig.ui->lobby_text_field, DV_STEAM_PASSWORD_FIELD));
    const char typed[] = "hunter2";
    for (u32 i = 0; i < 7; ++i) rig.input->chars[i] = (u32)typed[i];
    rig.input->char_count = 7;
    r = field("PASSWORD (OPTIONAL, BEFORE YOU HOST)");
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(text(), "hunter2");
    for (const std::string& t : rig.probe.texts()) EXPECT_EQ(t.find("hunter"), std::string::npos) << t;

    rig.input->keys[UI_KEY_ENTER] = InputButton{1, 1, 0};
    r = field("PASSWORD");
    EXPECT_TRUE(r.submitted);
    rig.input->keys[UI_KEY_ENTER].down = 0;
    // The same field asks for a locked lobby's password later: what was typed before hosting stays.
    r = field("PASSWORD");
    EXPECT_FALSE(r.submitted);
    EXPECT_EQ(text(), "hunter2");
    EXPECT_TRUE(rig.probe.shows("PASSWORD"));
}

TEST_F(UiPassword, ALevelClickChangesAndMarksTheCareerOnlyWhenItIsANewLevel) {
    rig.career->save.ai_difficulty = 2;
    frame([&] { dv_ui_ai_rivals(rig.ui, rig.input, 1); });
    EXPECT_TRUE(rig.probe.shows("AI RIVALS"));
    EXPECT_TRUE(rig.probe.shows("Fast corners / committed boost / tactical items"));
    click("AiExpert", 1);
    EXPECT_EQ(rig.career->save.ai_difficulty, 2u);
    EXPECT_EQ(rig.career->dirty, 0u);
    click("AiEasy", 1);
    EXPECT_EQ(rig.career->save.ai_difficulty, 0u);
    EXPECT_EQ(rig.career->dirty, 1u);
    EXPECT_TRUE(rig.probe.shows("Relaxed pace / cautious boost / slower items"));
}

TEST_F(UiPassword, WithoutInputTheLevelsAreDisabledAndTheCurrentStaysPrimary) {
    rig.career->save.ai_difficulty = 1;
    frame([&] { dv_ui_ai_rivals(rig.ui, rig.input, 0); });
    click("AiExpert", 0);
    EXPECT_EQ(rig.career->save.ai_difficulty, 1u);
    EXPECT_EQ(rig.career->dirty, 0u);
    static const struct {
        const char* id;
        const char* label;
        bool primary;
    } kButtons[3] = {{"AiEasy", "EASY", false}, {"AiMedium", "MEDIUM", true}, {"AiExpert", "EXPERT", false}};
    for (const auto& b : kButtons) {
        const Lyt_RenderCommand* box = rig.probe.command(b.id, LYT_RENDER_COMMAND_TYPE_RECTANGLE);
        ASSERT_NE(box, nullptr) << b.id;
        EXPECT_EQ(ui_probe_color_is(box->renderData.rectangle.backgroundColor, 91, 57, 23, 210), b.primary) << b.id;
        const Lyt_RenderCommand* label = rig.probe.text(b.label);
        ASSERT_NE(label, nullptr) << b.label;
        EXPECT_TRUE(ui_probe_color_is(label->renderData.text.textColor, 135, 146, 157, 150)) << b.label;  // disabled
    }
}

TEST(AiRivalsPick, OnlyANewKnownLevelChangesTheCareer) {
    static const struct {
        u32 current, level;
        b32 changed;
        u32 after;
    } kCases[] = {{1, 2, 1, 2}, {2, 2, 0, 2}, {0, 0, 0, 0}, {1, 3, 0, 1}, {2, 0, 1, 0}};
    for (const auto& c : kCases) {
        DvCareer career = {};
        career.save.ai_difficulty = c.current;
        EXPECT_EQ(dv_ui_ai_rivals_pick(&career, c.level), c.changed) << c.current << "->" << c.level;
        EXPECT_EQ(career.save.ai_difficulty, c.after);
        EXPECT_EQ(career.dirty, c.changed ? 1u : 0u);
    }
    EXPECT_FALSE(dv_ui_ai_rivals_pick(nullptr, 1));
}

}  // namespace
