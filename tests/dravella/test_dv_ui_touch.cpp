// The game's touch controls: the eight buttons at their corners and offsets in both orientations,
// the portrait stick region, the drawn buttons' size while pressed, and the stick elements only
// while a finger holds the stick.
#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_ui_telemetry.h"
#include "dravella/dv_ui_touch.h"
#include "dv_ui_screens2_rig.h"
#include "engine/host/kx_engine.h"

namespace {

// Fixture that runs the touch controls as a touch device over a screen size it sets itself. It
// installs its own KxApp so that screen() controls the size the controls read, and it takes the
// DvTouch resource from the rig's world.
struct DvUiTouch : DvUiRigTest {
    KxApp app = {};
    KxApp* previous_app = nullptr;
    // Input system fed from snap on every update(); snap gathers the events queued by event() for
    // exactly one frame.
    InputSystem in;
    KxInputSnapshot snap = {};
    DvTouch* touch = nullptr;
    f32 time = 1.0f;

    void SetUp() override {
        DvUiRigTest::SetUp();
        input_state_default(&in);
        in.device = INPUT_DEVICE_TOUCH;
        // The global app is saved here and restored in TearDown, so no later test is left pointing
        // at this fixture's member, which is destroyed with the fixture.
        previous_app = kx_app_get();
        kx_app_set(&app);
        // Landscape 1280 x 720 is the size every test starts from unless it calls screen() again.
        screen(1280, 720);
        // The test cannot run without the resource, so the fixture stops here when the lookup
        // fails.
        touch = (DvTouch*)ecs_resource_get(rig.w, ecs_resource_find(rig.w, "DvTouch"));
        ASSERT_NE(touch, nullptr);
    }
    void TearDown() override {
        kx_app_set(previous_app);
        DvUiRigTest::TearDown();
    }
    void screen(u32 w, u32 h) {
        app.width = w;
        app.height = h;
    }
    // Queues one event for the next update(): the touch id goes in a, x in b, and the bit pattern
    // of y is copied into c with memcpy.
    void event(u32 kind, u32 id, f32 x, f32 y) {
        KxInputEvent& e = snap.events[snap.event_count++];
        e.kind = kind;
        e.a = id;
        e.b = x;
        memcpy(&e.c, &y, sizeof y);
    }
    // Advances the clock by one 60 Hz frame and feeds the queued events to the input system. It
    // then sets the device to touch again and clears the snapshot, so each event is seen by one
    // frame only. Last, it runs the touch controls on that input.
    void update() {
        time += 1.0f / 60.0f;
        input_update(&in, &snap, time);
        in.device = INPUT_DEVICE_TOUCH;
        snap = {};
        TouchControlsFrame f;
        touch_controls_update(&f, &touch->controls, &in, time);
    }
    // Returns a copy of the info that touch_controls_button writes for button i.
    TouchButtonInfo button(u32 i) {
        TouchButtonInfo b;
        return *touch_controls_button(&b, &touch->controls, i);
    }
    // Lays out and records one UI frame that holds only the touch overlay; the HUD layout is not
    // used.
    void draw() {
        dv_ui_declare(rig, [&](const DvHudLayout&) { dv_ui_touch(rig.ui, touch); });
    }
};

TEST_F(DvUiTouch, ButtonsAtTheirCornersInBothOrientations) {
    EXPECT_EQ(touch->active, 0u);
    EXPECT_EQ(touch->controls.desc.scale_override, 1.0f);
    struct Slot {
        const char* label;
        // x and y are offsets from the named corner. For example, GAS sits at (1280 - 58, 720 -
        // 56) = (1222, 664) on a 1280 x 720 screen.
        int corner;  // 0 bottom-right, 2 top-right, 3 top-left
        f32 x, y, size;
    } slots[] = {{"GAS", 0, 58, 56, 84},    {"BRAKE", 0, 150, 48, 68}, {"DRIFT", 0, 232, 42, 56},
                 {"RESET", 3, 42, 158, 44}, {"CAM", 2, 184, 96, 44},   {"II", 2, 184, 42, 44},
                 {"ITEM", 0, 58, 154, 64},  {"REAR", 2, 184, 150, 44}};
    struct Screen {
        u32 w, h;
        f32 region_width;
    } screens[] = {{1280, 720, 0.45f}, {720, 1280, 0.5f}, {400, 300, 0.45f}, {300, 400, 0.5f}};
    for (const Screen& s : screens) {
        screen(s.w, s.h);
        update();
        // The trace packs the size as w * 10000 + h, so 1280 x 720 reads 12800720.
        SCOPED_TRACE(s.w * 10000 + s.h);
        EXPECT_EQ(touch->controls.scale, 1.0f);  // the same layout at every screen size
        for (u32 i = 0; i < TOUCH_BUTTONS; ++i) {
            const TouchButtonInfo b = button(i);
            ASSERT_TRUE(b.shown) << i;
            EXPECT_STREQ(b.label, slots[i].label);
            // Only corner 3 is measured from the left edge; corners 0 and 2 are measured from the
            // right.
            const f32 x = slots[i].corner == 3 ? slots[i].x : (f32)s.w - slots[i].x;
            // Only corner 0 is measured from the bottom edge; corners 2 and 3 are measured from
            // the top.
            const f32 y = slots[i].corner == 0 ? (f32)s.h - slots[i].y : slots[i].y;
            EXPECT_EQ(b.centre_x, x) << slots[i].label;
            EXPECT_EQ(b.centre_y, y) << slots[i].label;
            EXPECT_EQ(b.size, slots[i].size) << slots[i].label;
        }
        TouchStickInfo st;
        touch_controls_stick(&st, &touch->controls);
        // The region's width scales with the screen width: 0.45 x 1280 = 576 in landscape, 0.5 x
        // 720 = 360 in portrait. Its top is always half the height.
        EXPECT_NEAR(st.region_width, s.region_width * (f32)s.w, 1e-3f);
        EXPECT_NEAR(st.region_y, 0.5f * (f32)s.h, 1e-3f);
        EXPECT_EQ(st.base_radius, 60.0f);
        EXPECT_EQ(st.thumb_radius, 18.0f);
    }
}

TEST_F(DvUiTouch, PressedButtonShrinksAroundItsCentreAndTheStickShowsOnlyWhileHeld) {
    update();
    draw();
    EXPECT_FALSE(UiProbe::has("DvTouchStickBase"));
    EXPECT_FALSE(UiProbe::has("DvTouchStickThumb"));
    // Every button info reports shown, yet ITEM is not drawn here, and index 6 is left out of the
    // loop below.
    EXPECT_FALSE(UiProbe::has("DvTouchButton", DV_TOUCH_ITEM));
    for (u32 i : {0u, 1u, 2u, 3u, 4u, 5u, 7u}) EXPECT_TRUE(UiProbe::has("DvTouchButton", (i32)i)) << i;
    Lyt_ElementData gas = UiProbe::element("DvTouchButton", DV_TOUCH_GAS);
    EXPECT_EQ(gas.boundingBox.width, 84.0f);
    // The box's x plus half its 84 width gives the centre, which must match the corner offset
    // (1222, 664).
    EXPECT_NEAR(gas.boundingBox.x + 42.0f, 1280.0f - 58.0f, 1e-3f);
    EXPECT_NEAR(gas.boundingBox.y + 42.0f, 720.0f - 56.0f, 1e-3f);
    EXPECT_TRUE(ui_probe_color_is(dv_rect_colour(rig.probe, "DvTouchButton", DV_TOUCH_GAS), 24, 10, 22, 70));

    // A finger on GAS and one in the stick region.
    event(KX_EVENT_TOUCH_BEGIN, 1, 1280.0f - 58.0f, 720.0f - 56.0f);
    // (200, 600) lies left of 576 and below 360, so this finger starts the stick; the base is
    // placed where it lands.
    event(KX_EVENT_TOUCH_BEGIN, 2, 200.0f, 600.0f);
    update();
    // The finger moves by (30, -40), which is 50 px from where it landed, so the thumb is drawn
    // off the base's centre.
    event(KX_EVENT_TOUCH_MOVE, 2, 230.0f, 560.0f);
    update();
    ASSERT_TRUE(button(DV_TOUCH_GAS).held);
    draw();
    gas = UiProbe::element("DvTouchButton", DV_TOUCH_GAS);
    // While held, the button is drawn at 0.94 of its size: 84 x 0.94 = 78.96. The next two checks
    // show that it shrinks about its centre, not its corner.
    EXPECT_NEAR(gas.boundingBox.width, 84.0f * 0.94f, 1e-3f);
    EXPECT_NEAR(gas.boundingBox.x + gas.boundingBox.width * 0.5f, 1280.0f - 58.0f, 1e-3f);
    EXPECT_NEAR(gas.boundingBox.y + gas.boundingBox.height * 0.5f, 720.0f - 56.0f, 1e-3f);
    EXPECT_TRUE(ui_probe_color_is(dv_rect_colour(rig.probe, "DvTouchButton", DV_TOUCH_GAS), 93, 255, 160, 115));
    ASSERT_TRUE(UiProbe::has("DvTouchStickBase"));
    const Lyt_ElementData base = UiProbe::element("DvTouchStickBase");
    // The base is drawn twice the base_radius of 60 wide, and below the thumb is drawn twice its
    // 18 radius wide. Both are centred on their points.
    EXPECT_EQ(base.boundingBox.width, 120.0f);
    EXPECT_NEAR(base.boundingBox.x + 60.0f, 200.0f, 1e-3f);
    EXPECT_NEAR(base.boundingBox.y + 60.0f, 600.0f, 1e-3f);
    const Lyt_ElementData thumb = UiProbe::element("DvTouchStickThumb");
    EXPECT_EQ(thumb.boundingBox.width, 36.0f);
    EXPECT_NEAR(thumb.boundingBox.x + 18.0f, 230.0f, 1e-3f);
    EXPECT_NEAR(thumb.boundingBox.y + 18.0f, 560.0f, 1e-3f);
    EXPECT_TRUE(rig.probe.shows("GAS"));

    // Released: full size again, the stick gone.
    event(KX_EVENT_TOUCH_END, 1, 1280.0f - 58.0f, 720.0f - 56.0f);
    event(KX_EVENT_TOUCH_END, 2, 230.0f, 560.0f);
    // Two frames pass after the END events before drawing.
    update();
    update();
    draw();
    EXPECT_EQ(UiProbe::element("DvTouchButton", DV_TOUCH_GAS).boundingBox.width, 84.0f);
    EXPECT_FALSE(UiProbe::has("DvTouchStickBase"));
}

// The HUD's own elements let fingers through: a finger on a drawn button or on the telemetry panel
// (which lies in the stick region) reaches the controls, though the UI was laid out over it.
TEST_F(DvUiTouch, FingersReachTheControlsThroughTheHud) {
    update();
    DvPod pod = {};
    dv_ui_declare(rig, [&](const DvHudLayout& l) {
        dv_ui_pod_telemetry(rig.ui, &pod, &l);
        dv_ui_touch(rig.ui, touch);
    }, 1);
    const Lyt_ElementData panel = UiProbe::element("PodTelemetry");
    ASSERT_TRUE(UiProbe::has("PodTelemetry"));
    // A point 20 px inside the panel's left edge and 10 px above its bottom.
    const f32 px = panel.boundingBox.x + 20.0f, py = panel.boundingBox.y + panel.boundingBox.height - 10.0f;
    // The stick region starts at half the height, 360 on this 720-high screen.
    ASSERT_GT(py, 360.0f);  // inside the stick region
    event(KX_EVENT_TOUCH_BEGIN, 1, px, py);
    // The BRAKE slot offsets (150, 48) from the bottom-right corner give (1130, 672).
    event(KX_EVENT_TOUCH_BEGIN, 2, 1280.0f - 150.0f, 720.0f - 48.0f);  // BRAKE
    update();
    TouchStickInfo st;
    touch_controls_stick(&st, &touch->controls);
    EXPECT_TRUE(st.active);
    EXPECT_TRUE(button(DV_TOUCH_BRAKE).held);
}

TEST(DvUiTouchLayout, Orientations) {
    TouchLayout land, port;
    dv_touch_layout(&land, TOUCH_ORIENTATION_LANDSCAPE);
    dv_touch_layout(&port, TOUCH_ORIENTATION_PORTRAIT);
    // Region width is the only field that differs between the orientations. The memcmp below shows
    // the button table is identical byte for byte.
    EXPECT_EQ(land.region_width, 0.45f);
    EXPECT_EQ(port.region_width, 0.5f);
    for (const TouchLayout* l : {&land, &port}) {
        EXPECT_EQ(l->enabled, 1u);
        EXPECT_EQ(l->region_x, 0.0f);
        EXPECT_EQ(l->region_y, 0.5f);
        EXPECT_EQ(l->region_height, 0.5f);
        EXPECT_EQ(l->dead_zone, 5.0f);
        EXPECT_EQ(l->travel, 50.0f);
        EXPECT_EQ(l->two_finger_window, 0.0f);
        EXPECT_EQ(l->zone_diameter, 70.0f);
        EXPECT_EQ(l->zone_right, 120.0f);
        EXPECT_EQ(l->zone_bottom, 120.0f);
        EXPECT_EQ(l->stick_size, 30.0f);
    }
    EXPECT_EQ(memcmp(land.buttons, port.buttons, sizeof land.buttons), 0);
}

}  // namespace
