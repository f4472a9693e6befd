// The pod telemetry panel: the state message's rule order and colour, the bars' colours and fills,
// the drift row only while drifting, and the percentages of out-of-range values.
#include <math.h>

#include <string>
#include <vector>

#include "dravella/dv_ui_telemetry.h"
#include "dv_ui_screens2_rig.h"

namespace {

// The fill of a telemetry row: the rectangle inside the row's box that is not the 25-alpha track.
struct Fill {
    // What row_fill found. width and colour come from the last matching rectangle.
    bool found = false;
    f32 width = 0;
    Lyt_Color colour = {};
};
// Looks for 5-tall rectangles inside the row's box, with 0.5 px slack, and skips the 224-wide
// alpha-25 track. An undeclared row returns found false.
Fill row_fill(const UiProbe& p, const char* row) {
    Fill f;
    const Lyt_ElementData e = UiProbe::element(row);
    if (!UiProbe::has(row)) return f;
    const Lyt_BoundingBox b = e.boundingBox;
    for (const Lyt_RenderCommand& c : p.commands) {
        if (c.commandType != LYT_RENDER_COMMAND_TYPE_RECTANGLE) continue;
        const Lyt_BoundingBox r = c.boundingBox;
        if (r.height != 5.0f || r.y < b.y || r.y + r.height > b.y + b.height + 0.5f) continue;
        if (r.x < b.x - 0.5f || r.x + r.width > b.x + b.width + 0.5f) continue;
        if (c.renderData.rectangle.backgroundColor.a == 25.0f && r.width == 224.0f) continue;  // the track
        f.found = true;
        f.width = r.width;
        f.colour = c.renderData.rectangle.backgroundColor;
    }
    return f;
}

bool colour_is(const Lyt_Color& c, const f32 e[4]) { return ui_probe_color_is(c, e[0], e[1], e[2], e[3]); }

const f32 kRed[4] = {255, 90, 106, 255}, kOrange[4] = {255, 179, 71, 255}, kGreen[4] = {93, 255, 160, 255},
          kBlue[4] = {95, 195, 255, 255}, kWhite[4] = {255, 255, 255, 255}, kText[4] = {255, 247, 236, 255};

using DvUiTelemetry = DvUiRigTest;

// The message follows a rule order. crash_left beats stall, protection beats damage 0.9, stall
// with start_jumped reads JUMPED THE START, and ion_right beats boosting. The damage bar is red at
// 0.75 and up and orange at 0.4. Heat 0.75 is still orange, and 0.76 is red.
TEST_F(DvUiTelemetry, PodsTable) {
    struct Case {
        const char* name;
        void (*set)(DvPod*);
        const char* message;
        const f32* message_colour;
        const f32* damage_colour;
        const f32* heat_colour;
        const char* drift_text;  // null: no drift row
        const f32* drift_colour;
        f32 drift_fill;
    } cases[] = {
        {"wrecked and stalled", [](DvPod* p) { p->crash_left = 1, p->stall = 2; }, "WRECKED / AUTO RECOVERY", kRed, kGreen,
         kOrange, nullptr, nullptr, 0},
        {"protected", [](DvPod* p) { p->protection = 1, p->damage = 0.9f; }, "RECOVERED / TEMPORARILY PROTECTED", kText, kRed,
         kOrange, nullptr, nullptr, 0},
        {"jumped start", [](DvPod* p) { p->stall = 1, p->start_jumped = 1; }, "JUMPED THE START / ENGINE BOGGED", kRed, kGreen,
         kOrange, nullptr, nullptr, 0},
        {"damage 0.75", [](DvPod* p) { p->damage = 0.75f, p->freeze_time = 1; }, "CRITICAL DAMAGE / REPAIR", kText, kRed,
         kOrange, nullptr, nullptr, 0},
        {"damage 0.4, heat 0.75", [](DvPod* p) { p->damage = 0.4f, p->heat = 0.75f; }, "ENGINES ONLINE", kText, kOrange,
         kOrange, nullptr, nullptr, 0},
        {"heat above 0.75", [](DvPod* p) { p->heat = 0.76f, p->twin_throttle = 1; }, "TWIN THROTTLE / J + L", kText, kGreen,
         kRed, nullptr, nullptr, 0},
        {"ion", [](DvPod* p) { p->ion_right = 0.5f, p->boosting = 1; }, "ION HIT / ENGINE STALLED", kText, kGreen, kOrange,
         nullptr, nullptr, 0},
        {"drift 0.75", [](DvPod* p) { p->drifting = 1, p->drift_charge = 0.75f; }, "PERFECT / RELEASE NOW", kText, kGreen,
         kOrange, "DRIFT TURBO  31%", kWhite, 224 * 0.3125f},
        {"drift 0.97", [](DvPod* p) { p->drifting = 1, p->drift_charge = 0.97f; }, "DRIFT READY / RELEASE SPACE", kText,
         kGreen, kOrange, "DRIFT TURBO  40%", kBlue, 224 * (0.97f / 2.4f)},
        {"drift 1.65", [](DvPod* p) { p->drifting = 1, p->drift_charge = 1.65f; }, "PERFECT / RELEASE NOW", kText, kGreen,
         kOrange, "DRIFT TURBO  68%", kWhite, 224 * (1.65f / 2.4f)},
        {"drift 2.4", [](DvPod* p) { p->drifting = 1, p->drift_charge = 2.4f; }, "SUPER DRIFT / RELEASE SPACE", kText, kGreen,
         kOrange, "DRIFT TURBO  100%", kOrange, 224},
        {"drift 0.2", [](DvPod* p) { p->drifting = 1, p->drift_charge = 0.2f; }, "DRIFT / HOLD YOUR LINE", kText, kGreen,
         kOrange, "DRIFT TURBO  8%", kBlue, 224 * (0.2f / 2.4f)},
        {"charge without a drift", [](DvPod* p) { p->drift_charge = 1.0f; }, "DRIFT READY / RELEASE SPACE", kText, kGreen,
         kOrange, nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DvPod pod = {};
        pod.left_health = pod.right_health = 1.0f;
        c.set(&pod);
        dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_pod_telemetry(rig.ui, &pod, &l); });
        ASSERT_TRUE(UiProbe::has("PodTelemetry"));
        const std::vector<std::string> texts = rig.probe.texts();  // only the panel is declared
        ASSERT_GE(texts.size(), 3u);
        EXPECT_EQ(texts[0], "RIG SYSTEMS");
        EXPECT_EQ(texts[1], c.message);
        EXPECT_TRUE(dv_text_colour_is(rig.probe, c.message, c.message_colour[0], c.message_colour[1], c.message_colour[2],
                                      c.message_colour[3]));
        const Fill damage = row_fill(rig.probe, "PodDamage");
        // Damage 0 draws no fill, so its colour is then checked on the RIG DAMAGE 0% text.
        ASSERT_TRUE(damage.found || pod.damage == 0.0f);
        if (damage.found) EXPECT_TRUE(colour_is(damage.colour, c.damage_colour));
        else EXPECT_TRUE(rig.probe.text("RIG DAMAGE  0%") && colour_is(rig.probe.text("RIG DAMAGE  0%")->renderData.text.textColor, c.damage_colour));
        const Fill heat = row_fill(rig.probe, "PodHeat");
        if (heat.found) EXPECT_TRUE(colour_is(heat.colour, c.heat_colour));
        EXPECT_EQ(UiProbe::has("DriftCharge"), c.drift_text != nullptr);
        if (c.drift_text) {
            EXPECT_TRUE(dv_text_colour_is(rig.probe, c.drift_text, c.drift_colour[0], c.drift_colour[1], c.drift_colour[2],
                                          c.drift_colour[3]));
            const Fill drift = row_fill(rig.probe, "DriftCharge");
            ASSERT_TRUE(drift.found);
            EXPECT_NEAR(drift.width, c.drift_fill, 1e-3f);
            EXPECT_TRUE(colour_is(drift.colour, c.drift_colour));
        }
        // The rows in order; the drift row only while drifting, the rows below moving up.
        std::vector<std::string> rows;
        // A row's label is its text before the first double space, for example DRIFT TURBO  31%
        // becomes DRIFT TURBO.
        for (const std::string& t : texts) rows.push_back(t.substr(0, t.find("  ")));
        // The message is taken from rows[1], since it differs per case.
        std::vector<std::string> expected = {"RIG SYSTEMS", rows[1], "RIG DAMAGE", "HEAT", "SLIPSTREAM"};
        if (c.drift_text) expected.push_back("DRIFT TURBO");
        for (const char* r : {"LEFT ENGINE", "RIGHT ENGINE", "ACCELERATE / HOLD SHIFT TO BOOST"}) expected.push_back(r);
        EXPECT_EQ(rows, expected);
    }
}

// Percent is clamped to 0..100 and truncated: 0.999 gives 99 and 0.456 gives 45. NaN reads 0 and
// infinity reads 100.
TEST_F(DvUiTelemetry, PercentagesOfOutOfRangeValues) {
    struct Case {
        f32 value;
        u32 percent;
    } cases[] = {{-0.5f, 0}, {1.5f, 100}, {0.999f, 99}, {0.0f, 0}, {1.0f, 100}, {0.456f, 45}, {NAN, 0}, {INFINITY, 100}};
    for (const Case& c : cases) EXPECT_EQ(dv_ui_telemetry_percent(c.value), c.percent) << c.value;

    static const f32 kColour[4] = {95, 195, 255, 255};
    // A top-to-bottom root holds three bare telemetry rows, so their fills can be measured away
    // from the panel.
    dv_ui_declare(rig, [&](const DvHudLayout&) {
        UIWidgetDesc root = {};
        root.layoutDirection = LYT_TOP_TO_BOTTOM;
        Lyt__OpenElement();
        ui_widget_submit(&root);
        dv_ui_telemetry_text(rig.ui, ui_id("RowLow"), "LOW", -0.5f, kColour);
        dv_ui_telemetry_text(rig.ui, ui_id("RowHigh"), "HIGH", 1.5f, kColour);
        dv_ui_telemetry_text(rig.ui, ui_id("RowAlmost"), "ALMOST", 0.999f, kColour);
        Lyt__CloseElement();
    });
    EXPECT_TRUE(rig.probe.shows("LOW  0%"));
    EXPECT_TRUE(rig.probe.shows("HIGH  100%"));
    EXPECT_TRUE(rig.probe.shows("ALMOST  99%"));
    // The negative value draws no fill wider than 0.
    EXPECT_FALSE(row_fill(rig.probe, "RowLow").found && row_fill(rig.probe, "RowLow").width > 0.0f);
    EXPECT_EQ(row_fill(rig.probe, "RowHigh").width, 224.0f);
    EXPECT_NEAR(row_fill(rig.probe, "RowAlmost").width, 224 * 0.999f, 1e-3f);
    const Lyt_ElementData row = UiProbe::element("RowHigh");
    EXPECT_EQ(row.boundingBox.width, 224.0f);
}

// Placed at the bottom left above the insets; nothing without a pod.
TEST_F(DvUiTelemetry, PlacementAndNoPod) {
    // insets[1] moves the panel right by 10: x = 30.72 + 10. insets[2] lifts the bottom to 720 -
    // (30.72 + 20 + 86) = 583.28.
    DvPod pod = {};
    const f32 insets[4] = {0, 10, 20, 0};
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_pod_telemetry(rig.ui, &pod, &l); }, 0, insets);
    const Lyt_ElementData e = UiProbe::element("PodTelemetry");
    ASSERT_TRUE(UiProbe::has("PodTelemetry"));
    EXPECT_NEAR(e.boundingBox.x, 30.72f + 10.0f, 1e-3f);
    EXPECT_NEAR(e.boundingBox.y + e.boundingBox.height, 720.0f - (30.72f + 20.0f + 86.0f), 1e-3f);
    // A null pod declares no panel.
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_pod_telemetry(rig.ui, nullptr, &l); });
    EXPECT_FALSE(UiProbe::has("PodTelemetry"));
}

}  // namespace
