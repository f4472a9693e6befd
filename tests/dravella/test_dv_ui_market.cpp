// The market and racers tabs of the paddock, drawn alone in a column of a UI frame with a career
// the test builds: the dealer's lines, the buy buttons' words and states, a purchase through either
// button, the projector's stepping, the grid's shape, and the pilot cards. The purchase sound is
// read from a game audio record whose confirm and purchase clips are short constant sources.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_market.h"
#include "dravella/dv_ui_parts.h"
#include "engine/audio/audio_mixer.h"
#include "os/os_audio.h"
#include "dv_ui_rig.h"

namespace {

struct UiPage : ::testing::Test {
    DvUiRig rig;
    DvAudio* audio = nullptr;
    // Width in pixels of the column each page frame is laid out in; the narrow market test lowers
    // it to 700 before drawing the one-column layout.
    f32 column = 1600;

    void SetUp() override {
        rig.open(2000, 3600);
        dv_career_save_defaults(&rig.career->save);
        // The test clock is held before dv_audio_create, and TearDown shuts the test audio down
        // only after the rig has closed and before the DvAudio is destroyed.
        os_audio_test_hold_clock(1);
        audio = dv_audio_create();
        ASSERT_NE(audio, nullptr);
        // 4800 mono 16-bit samples of the constant value 100 at 48000 Hz make a 0.1 s clip;
        // data_size counts bytes, so it is 4800 * 2 = 9600, while frames counts samples.
        std::vector<i16> pcm(4800, 100);
        AudioWavDesc d = {};
        d.channels = 1;
        d.sample_rate = 48000;
        d.bits_per_sample = 16;
        d.data = pcm.data();
        d.data_size = (u32)pcm.size() * 2;
        d.frames = (u32)pcm.size();
        // Only the confirm and purchase slots get sources, both built from the same description;
        // the tests read nothing but the purchase voice.
        audio->ui_sources[DV_UI_CONFIRM] = audio_source_from_pcm(&audio->mixer, &d, &audio->heap);
        audio->ui_sources[DV_UI_PURCHASE] = audio_source_from_pcm(&audio->mixer, &d, &audio->heap);
        // Published as the world resource named "DvAudio", so page code given only rig.w can look
        // the audio up by that name.
        ecs_resource_set(rig.w, ecs_resource_register(rig.w, "DvAudio"), audio);
    }
    void TearDown() override {
        rig.close();
        os_audio_test_shutdown();
        dv_audio_destroy(audio);
    }

    // One UI frame holding only `draw` inside a column `column` wide, with the root's button
    // bookkeeping around it.
    void frame(const std::function<void()>& draw) {
        // Every call builds a whole new layout, and UiProbe queries made afterwards read the
        // elements of this latest frame only.
        rig.column_frame("PageTestColumn", column, 10, draw);
    }
    // Press and release over an element of the last layout: two frames of `draw`.
    void click(const std::function<void()>& draw, const char* id, i32 index = -1) {
        // point_at aims at an element of the previous layout, so a click works only after at least
        // one frame of the same draw; the press frame and the release frame are both drawn so the
        // page sees a full press and release.
        rig.point_at(id, index);
        rig.press();
        frame(draw);
        rig.release();
        frame(draw);
    }
    // Reports whether a purchase voice is present, not how many played, so two purchases in a row
    // still read 1 unless settle clears the slot between them.
    u32 purchases() const { return audio->ui_voices[DV_UI_PURCHASE] ? 1u : 0u; }
    // Clears what the tests read after a change: the save flag, the note and the purchase voice.
    void settle() {
        // Without this reset, the checks after a second click would still see the flag, flash and
        // voice left by the first purchase and could not show that nothing happened.
        rig.career->dirty = 0;
        rig.ui->build_flash = 0;
        audio->ui_voices[DV_UI_PURCHASE] = 0;
    }

    std::string label(const char* id) {
        const std::vector<std::string> t = rig.probe.texts_in(id);
        return t.empty() ? std::string("<none>") : t[0];
    }
    bool primary(const char* id) {
        // A button counts as primary only when its rectangle command has this exact background
        // colour; a button that draws no rectangle reads as not primary.
        const Lyt_RenderCommand* box = rig.probe.command(id, LYT_RENDER_COMMAND_TYPE_RECTANGLE);
        return box && ui_probe_color_is(box->renderData.rectangle.backgroundColor, 91, 57, 23, 210);
    }
    // A disabled game button draws its label grey.
    bool enabled(const char* id) {
        const std::string l = label(id);
        const Lyt_RenderCommand* t = rig.probe.text(l);
        // The text command is found by the label's string, and the button counts as enabled unless
        // that text has the grey disabled colour; a label with no text command reads as disabled.
        return t && !ui_probe_color_is(t->renderData.text.textColor, 135, 146, 157, 150);
    }
};

// Buy buttons are indexed by part, e.g. part 5 gives "BuyEngine5".
static std::string buy_id(u32 part) { return "BuyEngine" + std::to_string(part); }

// ---------------------------------------------------------------------------------------------
// The dealer's lines

static std::string quote(const DvCareerSave& save, u32 part) {
    // Each quote gets its own arena for the String; the text is copied into a std::string before
    // the arena is destroyed, and a null value reads as empty text.
    Arena* arena = arena_create(KX_MB(1), KX_KB(64));
    Allocator a;
    allocator_from_arena(&a, arena);
    String s = {};
    dv_market_seller_quote(&s, &a, &save, part);
    std::string out(s.value ? s.value : "", s.len);
    arena_destroy(arena);
    return out;
}

// A default save has 300 credits and the engines mask 5 (parts 0 and 2 owned), so the LANCER at
// 500 is 500 - 300 = 200 points short, and the STINGER line implies a price of 300 + 150 = 450.
TEST(MarketQuote, TheFirstLineThatAppliesWithItsQuotes) {
    DvCareerSave fresh;
    dv_career_save_defaults(&fresh);
    DvCareerSave rich = fresh;
    // 5000 credits cover every price these cases show, so unowned parts reach their own sales line
    // instead of the "points short" line.
    rich.credits = 5000;
    DvCareerSave none = rich;
    // With the ownership mask cleared, parts 0 and 2 and the out-of-range ids fall to the "Good,
    // honest iron" line at 0 points.
    none.engines = 0;
    static const struct {
        const DvCareerSave* save;
        u32 part;
        const char* line;
    } kCases[] = {
        {&fresh, 1, "\"200 points short for the LANCER. Win me a race and come back, I'll keep her warm.\""},
        {&fresh, 2, "\"The DUNE HAULER's already yours, pilot. Bolt it on in BUILD and go break something.\""},
        {&fresh, 12, "\"150 points short for the STINGER. Win me a race and come back, I'll keep her warm.\""},
        {&rich, 4, "\"Reed Ghost turns like a marsh eel. 800 points. Smell comes free.\""},
        {&rich, 9, "\"Same guts as a Vector, but look at that shell. 350 points and the pit crews will stare.\""},
        {&rich, 1, "\"Lancer. Fastest thing on a straight, hot as a forge. 500 points, no refunds.\""},
        {&rich, 3, "\"Cryo Fin. Pulled it off a glacier hauler. 650 and it's yours. Keep it out of the lava.\""},
        {&rich, 5, "\"Arc Coil. Crystal tracks sing when it passes. 1000 points, and it bites back.\""},
        {&rich, 0, "\"The VECTOR's already yours, pilot. Bolt it on in BUILD and go break something.\""},
        {&none, 0, "\"Good, honest iron. 0 points and it's on your rig.\""},
        {&none, 2, "\"Good, honest iron. 0 points and it's on your rig.\""},
        // Ids past the catalogue read as the VECTOR, as the catalogue does.
        {&rich, 13, "\"The VECTOR's already yours, pilot. Bolt it on in BUILD and go break something.\""},
        {&none, 0xFFFFFFFFu, "\"Good, honest iron. 0 points and it's on your rig.\""},
    };
    for (const auto& c : kCases) EXPECT_EQ(quote(*c.save, c.part), c.line) << c.part;
}

// ---------------------------------------------------------------------------------------------
// The market tab

struct UiMarket : UiPage {
    // interactive is passed straight to dv_ui_market; narrow selects the one-column layout.
    b32 interactive = 1, narrow = 0;
    // The sprite cells (clip boxes of cell x cell) the last frame drew inside an element's box.
    u32 cells_in(const char* id, i32 index, f32 cell) {
        // Sprite cells are recognised only as scissor-start commands exactly cell by cell whose
        // box lies wholly inside the element's box; other clip boxes are ignored.
        const Lyt_BoundingBox b = UiProbe::element(id, index).boundingBox;
        u32 n = 0;
        for (const Lyt_RenderCommand& c : rig.probe.commands) {
            const Lyt_BoundingBox& k = c.boundingBox;
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_SCISSOR_START && k.width == cell && k.height == cell &&
                k.x >= b.x && k.y >= b.y && k.x + k.width <= b.x + b.width && k.y + k.height <= b.y + b.height)
                ++n;
        }
        return n;
    }
    void draw() { dv_ui_market(rig.w, rig.ui, rig.input, interactive, narrow); }
    void frame() { UiPage::frame([&] { draw(); }); }
    void click(const std::string& id, i32 index = -1) {
        UiPage::click([&] { draw(); }, id.c_str(), index);
    }
    // Like click, but it addresses a grid card by its part index instead of a button id.
    void press_card(u32 part) {
        rig.point_at("MarketPart", (i32)part);
        rig.press();
        frame();
        rig.release();
        frame();
    }
};

// Part 1 costs 500 against the default 300 credits, so the booth reads "NEED 200 MORE" and "PART 2
// / 13" counts parts from one; every unowned buy button shows its price with "SAVE UP" and is
// neither primary nor enabled.
TEST_F(UiMarket, ANewCareerAffordsNoLicenceItLacks) {
    rig.ui->market_part = 1;
    frame();
    EXPECT_EQ(label(buy_id(1).c_str()), "500 PTS / SAVE UP");
    EXPECT_EQ(label("HoloBuy"), "NEED 200 MORE");
    EXPECT_TRUE(rig.probe.shows("\"200 points short for the LANCER. Win me a race and come back, I'll keep her warm.\""));
    EXPECT_TRUE(rig.probe.shows("PART 2 / 13"));
    EXPECT_TRUE(rig.probe.shows("500 PTS"));
    for (u32 p = 0; p < DV_ENGINE_PART_COUNT; ++p) {
        const std::string id = buy_id(p);
        DvEnginePart info;
        dv_engine_part_info(&info, p);
        const bool owned = p == 0 || p == 2;
        EXPECT_EQ(label(id.c_str()), owned ? std::string("OWNED") : std::to_string(info.price) + " PTS / SAVE UP") << p;
        EXPECT_FALSE(primary(id.c_str())) << p;
        EXPECT_FALSE(enabled(id.c_str())) << p;
    }
    EXPECT_FALSE(primary("HoloBuy"));
    EXPECT_FALSE(enabled("HoloBuy"));
    // A click on the disabled booth button buys nothing.
    click("HoloBuy");
    // The disabled booth click leaves the defaults untouched: 300 credits, mask 5 and no save
    // flag.
    EXPECT_EQ(rig.career->save.credits, 300u);
    EXPECT_EQ(rig.career->save.engines, 5u);
    EXPECT_EQ(rig.career->dirty, 0u);
}

TEST_F(UiMarket, BuyingTheArcCoilSpendsEveryPointOnceAndTheNextFrameShowsItOwned) {
    // Exactly the Arc Coil's 1000-point price, so one purchase leaves 0 and a second charge would
    // have nothing to take.
    rig.career->save.credits = 1000;
    rig.ui->market_part = 5;
    frame();
    EXPECT_EQ(label("HoloBuy"), "BUY LICENSE");
    EXPECT_TRUE(primary("HoloBuy"));
    EXPECT_EQ(label("BuyEngine5"), "BUY / 1000 PTS");
    EXPECT_TRUE(primary("BuyEngine5"));
    EXPECT_TRUE(enabled("BuyEngine5"));
    click("HoloBuy");
    EXPECT_EQ(rig.career->save.credits, 0u);
    // Mask 5 | (1 << 5) = 37: the licence bit is added and the two default bits are kept.
    EXPECT_EQ(rig.career->save.engines, 5u | (1u << 5));
    EXPECT_EQ(rig.career->dirty, 1u);
    EXPECT_FLOAT_EQ(rig.ui->build_flash, 2.5f);
    EXPECT_EQ(purchases(), 1u);
    EXPECT_EQ(rig.career->purchases, 1u);
    // The part is bought, not fitted.
    EXPECT_EQ(rig.career->save.left, 0u);
    EXPECT_EQ(rig.career->save.right, 0u);

    frame();
    EXPECT_EQ(label("BuyEngine5"), "OWNED");
    EXPECT_EQ(label("HoloBuy"), "OWNED");
    EXPECT_TRUE(rig.probe.shows("IN YOUR GARAGE"));
    EXPECT_TRUE(rig.probe.shows("\"The ARC COIL's already yours, pilot. Bolt it on in BUILD and go break something.\""));

    // A second click on either owned button does nothing.
    settle();
    // Credits are raised to 5000 so that the owned buttons doing nothing cannot be put down to a
    // lack of points.
    rig.career->save.credits = 5000;
    click("BuyEngine5");
    click("HoloBuy");
    EXPECT_EQ(rig.career->save.credits, 5000u);
    EXPECT_EQ(rig.career->dirty, 0u);
    EXPECT_EQ(purchases(), 0u);
    EXPECT_EQ(rig.career->purchases, 1u);
}

// 800 credits buy part 6, leaving 800 - 450 = 350 spent; the press lands on the card as well as
// its button, so the projector moves to part 6 in the same click.
TEST_F(UiMarket, TheGridBuysItsOwnCardAndProjectsIt) {
    rig.career->save.credits = 800;
    frame();
    click("BuyEngine6");
    EXPECT_EQ(rig.career->save.credits, 450u);
    EXPECT_EQ(rig.career->save.engines, 5u | (1u << 6));
    EXPECT_EQ(rig.ui->market_part, 6u);  // the press on the card projected it
    EXPECT_EQ(purchases(), 1u);
    EXPECT_EQ(rig.career->dirty, 1u);
    // 450 left: the 450 parts stay affordable, the 650 one is not.
    frame();
    // With 450 left, a 450-point part stays affordable and the 650-point part 3 falls back to
    // "SAVE UP".
    EXPECT_EQ(label("BuyEngine10"), "BUY / 450 PTS");
    EXPECT_EQ(label("BuyEngine3"), "650 PTS / SAVE UP");
    EXPECT_EQ(label("HoloBuy"), "OWNED");
}

// Cases cover both wraps (12 forward to 0, 0 back to 12), plain steps, and id 25, past the
// catalogue, which steps forward to 0; every step resets market_time from 3.0 to 0.
TEST_F(UiMarket, PrevAndNextWrapAndRestartTheHologram) {
    static const struct {
        u32 from;
        const char* button;
        u32 to;
    } kCases[] = {{12, "HoloNext", 0}, {0, "HoloPrev", 12}, {4, "HoloNext", 5}, {4, "HoloPrev", 3}, {25, "HoloNext", 0}};
    for (const auto& c : kCases) {
        rig.ui->market_part = c.from;
        rig.ui->market_time = 3.0f;
        frame();
        EXPECT_EQ(rig.ui->market_part, c.from);  // a stored id past the catalogue stays until a step
        click(c.button);
        EXPECT_EQ(rig.ui->market_part, c.to) << c.from << " " << c.button;
        EXPECT_EQ(rig.ui->market_time, 0.0f) << c.from << " " << c.button;
    }
    // The last case leaves part 0 projected, which reads "PART 1 / 13" with the VECTOR's
    // description.
    frame();
    EXPECT_TRUE(rig.probe.shows("PART 1 / 13"));
    EXPECT_TRUE(rig.probe.shows("Predictable on every circuit"));
}

// A press on the card already projected leaves both part and time alone; a press while not
// interactive is ignored; only an interactive press on another card moves the projector and
// restarts its time.
TEST_F(UiMarket, OnlyAnotherCardProjectsAndOnlyWhileInteractive) {
    rig.ui->market_part = 4;
    rig.ui->market_time = 3.0f;
    frame();
    const Lyt_RenderCommand* card = rig.probe.command("MarketPart", LYT_RENDER_COMMAND_TYPE_RECTANGLE, 4);
    ASSERT_NE(card, nullptr);
    // The projected card is told apart by this background colour on its rectangle.
    EXPECT_TRUE(ui_probe_color_is(card->renderData.rectangle.backgroundColor, 14, 40, 54, 255));
    press_card(4);
    EXPECT_EQ(rig.ui->market_part, 4u);
    EXPECT_EQ(rig.ui->market_time, 3.0f);
    interactive = 0;
    press_card(7);
    EXPECT_EQ(rig.ui->market_part, 4u);
    interactive = 1;
    press_card(7);
    EXPECT_EQ(rig.ui->market_part, 7u);
    EXPECT_EQ(rig.ui->market_time, 0.0f);
    EXPECT_TRUE(rig.probe.shows("NEEDLE"));
    card = rig.probe.command("MarketPart", LYT_RENDER_COMMAND_TYPE_RECTANGLE, 7);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(ui_probe_color_is(card->renderData.rectangle.backgroundColor, 14, 40, 54, 255));
    EXPECT_EQ(purchases(), 0u);
}

// With 5000 credits every offer is affordable, so the buttons still draw primary, yet with
// interactive off they draw disabled and all four clicks leave the save, projector, flash and
// voice unchanged.
TEST_F(UiMarket, WithoutInputNothingIsBoughtOrSteppedYetOffersStayPrimary) {
    rig.career->save.credits = 5000;
    interactive = 0;
    rig.ui->market_part = 3;
    frame();
    EXPECT_TRUE(primary("HoloBuy"));
    EXPECT_FALSE(enabled("HoloBuy"));
    EXPECT_TRUE(primary("BuyEngine1"));
    EXPECT_FALSE(enabled("BuyEngine1"));
    EXPECT_FALSE(enabled("HoloNext"));
    for (const char* id : {"HoloBuy", "BuyEngine1", "HoloNext", "HoloPrev"}) click(id);
    EXPECT_EQ(rig.career->save.credits, 5000u);
    EXPECT_EQ(rig.career->save.engines, 5u);
    EXPECT_EQ(rig.ui->market_part, 3u);
    EXPECT_EQ(rig.career->dirty, 0u);
    EXPECT_EQ(rig.ui->build_flash, 0.0f);
    EXPECT_EQ(purchases(), 0u);
}

// 13 parts in rows of three give five rows, the last holding part 12 alone; the narrow layout
// instead gives one row per part, 13 in all.
TEST_F(UiMarket, TheGridIsFiveRowsOfThreeOrOneColumnWhenNarrow) {
    frame();
    for (u32 r = 0; r < 5; ++r) EXPECT_TRUE(UiProbe::has("MarketRow", (i32)r)) << r;
    EXPECT_FALSE(UiProbe::has("MarketRow", 5));
    // Row r holds parts 3r..3r+2 side by side; the last row holds the STINGER alone.
    for (u32 p = 0; p < DV_ENGINE_PART_COUNT; ++p) {
        // Row index is p / 3, e.g. part 7 sits in row 2 and part 12 in row 4.
        const Lyt_BoundingBox row = UiProbe::element("MarketRow", (i32)(p / 3)).boundingBox;
        const Lyt_BoundingBox card = UiProbe::element("MarketPart", (i32)p).boundingBox;
        EXPECT_EQ(card.y, row.y) << p;
        if (p % 3) EXPECT_GT(card.x, UiProbe::element("MarketPart", (i32)(p - 1)).boundingBox.x) << p;
    }
    EXPECT_EQ(UiProbe::element("MarketSeller").boundingBox.height, 360.0f);
    EXPECT_EQ(UiProbe::element("MarketSeller").boundingBox.width, 290.0f);
    // The dealer's 200-pixel cell in his panel, a 56-pixel hologram on every card.
    EXPECT_EQ(cells_in("MarketSeller", -1, 200), 1u);
    for (u32 p = 0; p < DV_ENGINE_PART_COUNT; ++p) EXPECT_EQ(cells_in("MarketPart", (i32)p, 56), 1u) << p;
    EXPECT_TRUE(rig.probe.shows("Buy an engine license once. Fit it in either or both slots. Pick a part to project it."));

    // Both the narrow flag and the column width change, so the one-column layout is checked at the
    // width it is meant for.
    narrow = 1;
    column = 700;
    frame();
    for (u32 r = 0; r < DV_ENGINE_PART_COUNT; ++r) EXPECT_TRUE(UiProbe::has("MarketRow", (i32)r)) << r;
    EXPECT_FALSE(UiProbe::has("MarketRow", 13));
    const f32 x = UiProbe::element("MarketPart", 0).boundingBox.x;
    for (u32 p = 1; p < DV_ENGINE_PART_COUNT; ++p) {
        EXPECT_EQ(UiProbe::element("MarketPart", (i32)p).boundingBox.x, x) << p;
        EXPECT_GT(UiProbe::element("MarketPart", (i32)p).boundingBox.y, UiProbe::element("MarketPart", (i32)(p - 1)).boundingBox.y);
    }
    // The seller sits above the projector and keeps only his name, title and line.
    EXPECT_EQ(UiProbe::element("MarketSeller").boundingBox.height, 140.0f);
    // In the narrow layout the seller panel shrinks to 140 and draws no 200-pixel cell, yet the
    // name still shows.
    EXPECT_EQ(cells_in("MarketSeller", -1, 200), 0u);
    EXPECT_GT(UiProbe::element("MarketHolo").boundingBox.y, UiProbe::element("MarketSeller").boundingBox.y);
    EXPECT_TRUE(rig.probe.shows("OLD SKRAP"));
}

// ---------------------------------------------------------------------------------------------
// The racers tab

struct UiPilots : UiPage {
    b32 interactive = 1;
    // The same draw call is used by frame and click, so the press frame and the release frame lay
    // out the same page.
    void frame() { UiPage::frame([&] { dv_ui_pilots(rig.w, rig.ui, rig.input, interactive); }); }
    void click(const char* id) {
        UiPage::click([&] { dv_ui_pilots(rig.w, rig.ui, rig.input, interactive); }, id);
    }
};

// The default save selects pilot 0, so only Pilot0 reads "SELECTED" and draws primary; each card's
// first two texts are its name line and its perk line.
TEST_F(UiPilots, ANewCareerHasVeduSelected) {
    frame();
    static const struct {
        const char* id;
        const char* name;
        const char* perk;
    } kCards[] = {{"Pilot0", "VEDU / HUMAN", "Balanced / no stat penalties"},
                  {"Pilot1", "NYX / VEYRA", "+8% steering / -3% top speed"},
                  {"Pilot2", "BRAKK / KORR", "+8% thrust / +8% boost heat"},
                  {"Pilot3", "UNIT 7 / SYNTHETIC", "+15% cooling / -4% thrust"}};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(label(kCards[i].id), i == 0 ? "SELECTED" : "SELECT") << i;
        EXPECT_EQ(primary(kCards[i].id), i == 0) << i;
        const std::vector<std::string> t = rig.probe.texts_in("PilotCard", (i32)i);
        ASSERT_GE(t.size(), 2u) << i;
        EXPECT_EQ(t[0], kCards[i].name);
        EXPECT_EQ(t[1], kCards[i].perk);
    }
    EXPECT_TRUE(rig.probe.shows("Four racers. Different origins, rigs and radio personalities."));
}

// A selection sets the pilot, marks the save dirty, sets build_flash to 2.5 and starts the
// purchase voice; clicking the pilot already selected after settle does none of these, and neither
// does a click while not interactive.
TEST_F(UiPilots, SelectingChangesTheSaveOnceAndOnlyWhileInteractive) {
    frame();
    click("Pilot2");
    EXPECT_EQ(rig.career->save.pilot, 2u);
    EXPECT_EQ(rig.career->dirty, 1u);
    EXPECT_FLOAT_EQ(rig.ui->build_flash, 2.5f);
    EXPECT_EQ(purchases(), 1u);
    frame();
    EXPECT_EQ(label("Pilot2"), "SELECTED");
    EXPECT_EQ(label("Pilot0"), "SELECT");

    settle();
    click("Pilot2");
    EXPECT_EQ(rig.career->save.pilot, 2u);
    EXPECT_EQ(rig.career->dirty, 0u);
    EXPECT_EQ(rig.ui->build_flash, 0.0f);
    EXPECT_EQ(purchases(), 0u);

    interactive = 0;
    frame();
    click("Pilot3");
    EXPECT_EQ(rig.career->save.pilot, 2u);
    EXPECT_EQ(rig.career->dirty, 0u);
    EXPECT_EQ(purchases(), 0u);
}

// Pilot 9 matches none of the four cards, so no card reads "SELECTED" or draws primary until a
// click stores a valid index.
TEST_F(UiPilots, AStoredPilotOutOfRangeSelectsNoCardUntilOneIsPicked) {
    rig.career->save.pilot = 9;
    frame();
    for (const char* id : {"Pilot0", "Pilot1", "Pilot2", "Pilot3"}) {
        EXPECT_EQ(label(id), "SELECT") << id;
        EXPECT_FALSE(primary(id)) << id;
    }
    click("Pilot0");
    EXPECT_EQ(rig.career->save.pilot, 0u);
    EXPECT_EQ(rig.career->dirty, 1u);
    frame();
    EXPECT_EQ(label("Pilot0"), "SELECTED");
}

// A preview element appears only once the pilot's preview texture is set; it is 72 by 64 and
// leaves the button and card widths unchanged, and the texture is reset to empty at the end.
TEST_F(UiPilots, APreviewShowsOnceLoadedAndTheCardOtherwiseKeepsItsLayout) {
    frame();
    EXPECT_FALSE(UiProbe::has("PilotPreview", 1));
    const Lyt_BoundingBox button = UiProbe::element("Pilot1").boundingBox;
    const Lyt_BoundingBox before = UiProbe::element("PilotCard", 1).boundingBox;
    rig.ui->pilot_previews[1].texture = GpuTexture{1, 1};
    frame();
    ASSERT_TRUE(UiProbe::has("PilotPreview", 1));
    const Lyt_BoundingBox image = UiProbe::element("PilotPreview", 1).boundingBox;
    EXPECT_EQ(image.width, 72.0f);
    EXPECT_EQ(image.height, 64.0f);
    EXPECT_EQ(UiProbe::element("Pilot1").boundingBox.width, button.width);
    EXPECT_EQ(UiProbe::element("PilotCard", 1).boundingBox.width, before.width);
    EXPECT_FALSE(UiProbe::has("PilotPreview", 0));
    rig.ui->pilot_previews[1].texture = GpuTexture{};
}

}  // namespace
