// Touch controls on the engine's input state: touches arrive as the host's events through
// input_update, the screen's size and insets through the published app record. Orientation and
// scale, the places of the stick region, the zone and the buttons, buttons and the stick taking
// fingers in one frame, the two-finger cancel with its pinch or single drag finger, the stick's
// dead zone and travel, drags, disabled buttons, touches over UI elements, and the index checks.
#include <math.h>
#include <string.h>

#include <string>

#include "engine/host/kx_engine.h"
#include "engine/host/kx_window.h"
#include "engine/input_state.h"
#include "gameplay/touch_controls/touch_controls.h"
#include "test_support.h"
#include "ui/ui_test_support.h"

namespace touch_test {

// One screen and one input state; frame() runs input_update and touch_controls_update.
struct TouchRig {
    KxApp app = {};
    KxApp* previous_app = nullptr;
    InputSystem in;
    KxInputSnapshot snap = {};
    TouchControlsDesc desc = {};
    TouchControls tc;
    TouchControlsFrame out = {};
    f32 time = 1.0f;

    TouchRig() {
        input_state_default(&in);
        previous_app = kx_app_get();
        kx_app_set(&app);
        screen(1280, 720);
        init();
    }
    ~TouchRig() { kx_app_set(previous_app); }
    void screen(u32 w, u32 h, f32 top = 0, f32 left = 0, f32 bottom = 0, f32 right = 0) {
        app.width = w;
        app.height = h;
        app.inset_top = top;
        app.inset_left = left;
        app.inset_bottom = bottom;
        app.inset_right = right;
    }
    void init() { touch_controls_init(&tc, &desc); }
    void event(u32 kind, u32 id, f32 x, f32 y) {
        KxInputEvent& e = snap.events[snap.event_count++];
        e.kind = kind;
        e.a = id;
        e.b = x;
        memcpy(&e.c, &y, sizeof y);
    }
    void begin(u32 id, f32 x, f32 y) { event(KX_EVENT_TOUCH_BEGIN, id, x, y); }
    void move(u32 id, f32 x, f32 y) { event(KX_EVENT_TOUCH_MOVE, id, x, y); }
    void end(u32 id, f32 x, f32 y) { event(KX_EVENT_TOUCH_END, id, x, y); }
    const TouchControlsFrame& frame(f32 dt = 1.0f / 60.0f) {
        time += dt;
        input_update(&in, &snap, time);
        snap = {};
        return *touch_controls_update(&out, &tc, &in, time);
    }
    const InputTouch* slot(u32 id) {
        for (const InputTouch& t : in.touches)
            if (t.active && t.id == id) return &t;
        return nullptr;
    }
    TouchButtonInfo button(u32 i) {
        TouchButtonInfo b;
        return *touch_controls_button(&b, &tc, i);
    }
    TouchStickInfo stick() {
        TouchStickInfo s;
        return *touch_controls_stick(&s, &tc);
    }
    // Button b of both layouts: anchor, offsets and size; enabled in the descriptor.
    void set_slot(u32 b, u32 anchor, f32 x, f32 y, f32 size, u32 drag = 0) {
        touch_controls_default_desc(&desc.landscape, TOUCH_ORIENTATION_LANDSCAPE);
        touch_controls_default_desc(&desc.portrait, TOUCH_ORIENTATION_PORTRAIT);
        slots[b] = TouchButtonSlot{anchor, x, y, size};
        for (u32 i = 0; i < TOUCH_BUTTONS; ++i) desc.landscape.buttons[i] = desc.portrait.buttons[i] = slots[i];
        desc.buttons[b].enabled = 1;
        desc.buttons[b].drag = drag;
    }
    TouchButtonSlot slots[TOUCH_BUTTONS] = {};
};

TEST(TouchControls, DefaultsAndInit) {
    TouchLayout l;
    touch_controls_default_desc(&l, TOUCH_ORIENTATION_PORTRAIT);
    EXPECT_EQ(l.enabled, 1u);
    EXPECT_EQ(l.region_y, 0.55f);
    EXPECT_EQ(l.region_width, 0.5f);
    EXPECT_EQ(l.region_height, 0.45f);
    touch_controls_default_desc(&l, 7);  // any other value is landscape
    EXPECT_EQ(l.region_y, 0.5f);
    EXPECT_EQ(l.region_width, 0.35f);
    EXPECT_EQ(l.two_finger_window, 0.15f);
    EXPECT_EQ(l.travel, 20.0f);
    for (const TouchButtonSlot& b : l.buttons) EXPECT_EQ(b.size, 0.0f);

    TouchRig r;
    r.tc.stick.active = 1;
    r.tc.values[3] = 9.0f;
    r.desc.landscape.enabled = 1;  // taken as given: no stick region at all
    r.desc.small_threshold = 300;
    r.desc.small_scale = -1;
    r.init();
    EXPECT_EQ(r.tc.stick.active, 0u);
    EXPECT_EQ(r.tc.values[3], 0.0f);
    EXPECT_EQ(r.tc.landscape.region_width, 0.0f);
    EXPECT_EQ(r.tc.portrait.region_width, 0.5f);  // not enabled: the defaults
    EXPECT_EQ(r.tc.small_threshold, 300.0f);
    EXPECT_EQ(r.tc.small_scale, 0.8f);
    EXPECT_EQ(memcmp(&r.tc.desc, &r.desc, sizeof r.desc), 0);
}

TEST(TouchControls, OrientationAndScale) {
    struct Case {
        u32 w, h;
        f32 override_scale, threshold, small_scale;
        bool landscape;
        f32 scale;
    } cases[] = {
        {400, 800, 0, 0, 0, false, 0.8f},   // smaller side under 500
        {600, 600, 0, 0, 0, true, 1.0f},    // a square screen is landscape
        {800, 499, 0, 0, 0, true, 0.8f},
        {1280, 720, 0, 0, 0, true, 1.0f},
        {400, 800, 1.5f, 0, 0, false, 1.5f},
        {400, 800, 0, 300, 0, false, 1.0f},
        {400, 800, 0, 0, 0.6f, false, 0.6f},
        {0, 0, 0, 0, 0, true, 0.8f},  // no window yet
    };
    for (const Case& c : cases) {
        TouchRig r;
        r.screen(c.w, c.h);
        r.desc.scale_override = c.override_scale;
        r.desc.small_threshold = c.threshold;
        r.desc.small_scale = c.small_scale;
        r.init();
        r.frame();
        EXPECT_EQ(r.tc.landscape_now != 0, c.landscape) << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(r.tc.scale, c.scale) << c.w << "x" << c.h;
        const TouchStickInfo s = r.stick();
        EXPECT_FLOAT_EQ(s.base_radius, 45 * c.scale);
        EXPECT_FLOAT_EQ(s.size, 20 * c.scale);
        EXPECT_FLOAT_EQ(s.thumb_radius, 10 * c.scale);
        EXPECT_FLOAT_EQ(s.travel, 20 * c.scale);
    }
}

TEST(TouchControls, PlacesKeepClearOfTheInsets) {
    TouchRig r;
    r.screen(400, 800, 40, 0, 20, 0);
    r.set_slot(0, TOUCH_ANCHOR_BOTTOM_RIGHT, 50, 60, 40);
    r.set_slot(1, TOUCH_ANCHOR_BOTTOM_LEFT, 50, 60, 40);
    r.set_slot(2, TOUCH_ANCHOR_TOP_RIGHT, 50, 60, 40);
    r.set_slot(3, TOUCH_ANCHOR_TOP_LEFT, 50, 60, 40);
    r.set_slot(4, 99, 10, 20, 40);     // unknown anchors are bottom-right
    r.set_slot(5, TOUCH_ANCHOR_TOP_LEFT, 10, 10, 0);  // no size
    r.set_slot(6, TOUCH_ANCHOR_TOP_LEFT, 10, 10, 30);
    r.desc.buttons[6].enabled = 0;  // disabled in the descriptor
    r.desc.force_visible = 1;
    r.init();
    r.frame();
    const TouchStickInfo s = r.stick();
    EXPECT_FLOAT_EQ(s.region_x, 0);
    EXPECT_FLOAT_EQ(s.region_y, 40 + 740 * 0.55f);
    EXPECT_FLOAT_EQ(s.region_width, 200);
    EXPECT_FLOAT_EQ(s.region_height, 740 * 0.45f);
    EXPECT_FLOAT_EQ(r.tc.zone_centre[0], 400 - 0.8f * 120);
    EXPECT_FLOAT_EQ(r.tc.zone_centre[1], 780 - 0.8f * 120);
    EXPECT_FLOAT_EQ(r.tc.zone_diameter, 0.8f * 70);
    struct Want {
        f32 x, y, size;
    } want[] = {{400 - 40, 780 - 48, 32}, {40, 780 - 48, 32}, {400 - 40, 40 + 48, 32}, {40, 40 + 48, 32},
                {400 - 8, 780 - 16, 32},  {8, 48, 0},         {8, 48, 0}};
    for (u32 b = 0; b < 7; ++b) {
        const TouchButtonInfo info = r.button(b);
        EXPECT_FLOAT_EQ(info.centre_x, want[b].x) << b;
        EXPECT_FLOAT_EQ(info.centre_y, want[b].y) << b;
        EXPECT_FLOAT_EQ(info.size, want[b].size) << b;
        EXPECT_EQ(info.shown, want[b].size > 0 ? 1u : 0u) << b;
    }
    // Insets on the left and right move the landscape region and the zone.
    r.screen(1000, 600, 0, 30, 0, 50);
    r.frame();
    EXPECT_FLOAT_EQ(r.stick().region_x, 30);
    EXPECT_FLOAT_EQ(r.stick().region_width, 920 * 0.35f);
    EXPECT_FLOAT_EQ(r.tc.zone_centre[0], 950 - 120);
}

TEST(TouchControls, AButtonAndTheStickTakeTheirFingersInOneFrame) {
    TouchRig r;
    r.screen(1000, 600);
    // Button 2 sits inside the stick region (x 0 to 350, y 300 to 600).
    r.set_slot(2, TOUCH_ANCHOR_BOTTOM_LEFT, 100, 100, 60);
    r.init();
    r.begin(1, 110, 490);  // on the button
    r.begin(2, 200, 400);  // elsewhere in the region
    const TouchControlsFrame& f = r.frame();
    EXPECT_EQ(f.buttons[2].pressed, 1u);
    EXPECT_EQ(f.buttons[2].down, 1u);
    EXPECT_EQ(f.buttons[2].released, 0u);
    EXPECT_TRUE(r.tc.held[2]);
    EXPECT_EQ(r.tc.touch_ids[2], 1u);
    EXPECT_TRUE(r.tc.stick.active);
    EXPECT_EQ(r.tc.stick.touch_id, 2u);
    EXPECT_EQ(r.tc.stick.origin_x, 200.0f);
    EXPECT_TRUE(r.slot(1)->consumed && r.slot(2)->consumed);
    EXPECT_EQ(r.tc.gesture_count, 0u);

    // Held, then released: down stays through the release frame, then the button lets go.
    const TouchControlsFrame& held = r.frame();
    EXPECT_EQ(held.buttons[2].down, 1u);
    EXPECT_EQ(held.buttons[2].pressed, 0u);
    r.end(1, 110, 490);
    const TouchControlsFrame& up = r.frame();
    EXPECT_EQ(up.buttons[2].down, 1u);
    EXPECT_EQ(up.buttons[2].released, 1u);
    r.frame();
    EXPECT_FALSE(r.tc.held[2]);
    EXPECT_EQ(r.out.buttons[2].down, 0u);
    EXPECT_EQ(r.out.buttons[2].released, 0u);

    // A tap within one frame presses and releases.
    r.begin(4, 110, 490);
    r.end(4, 110, 490);
    const TouchControlsFrame& tap = r.frame();
    EXPECT_EQ(tap.buttons[2].pressed, 1u);
    EXPECT_EQ(tap.buttons[2].released, 1u);
}

TEST(TouchControls, TheZoneTakesFingersNearItsCentreUnlessItIsOff) {
    for (u32 off = 0; off < 2; ++off) {
        TouchRig r;
        r.screen(1000, 600);
        r.desc.zone_off = off;
        r.init();
        r.begin(1, 880 + 34, 480);  // 34 px from the centre (880, 480), radius 35
        const TouchControlsFrame& f = r.frame();
        EXPECT_EQ(f.zone_held, off ? 0u : 1u);
        EXPECT_EQ(r.slot(1)->consumed, off ? 0u : 1u);
        r.end(1, 914, 480);
        r.frame();
        r.frame();
        EXPECT_EQ(r.tc.zone_held, 0u);
    }
}

TEST(TouchControls, TheStickRegionIncludesItsEdges) {
    struct Case {
        f32 x, y;
        bool taken;
    } cases[] = {{0, 300, true}, {350, 600, true}, {350.5f, 400, false}, {100, 299.5f, false}};
    for (const Case& c : cases) {
        TouchRig r;
        r.screen(1000, 600);
        r.init();
        r.begin(1, c.x, c.y);
        r.frame();
        EXPECT_EQ(r.tc.stick.active != 0, c.taken) << c.x << "," << c.y;
    }
}

TEST(TouchControls, StickDeadZoneTravelAndThumb) {
    struct Case {
        u32 w, h;
        f32 dx, dy;
        f32 stick_x, stick_y, magnitude, offset_x, offset_y;
    } cases[] = {
        {1000, 600, 1, 0, 0, 0, 1.0f / 20, 0, 0},          // inside the dead zone of 2
        {400, 800, 1, 0, 0, 0, 1.0f / 16, 0, 0},           // scale 0.8: travel 16, dead zone 1.6
        {1000, 600, 6, -8, 0.3f, 0.4f, 0.5f, 6, -8},       // y up
        {1000, 600, 30, 40, 0.6f, -0.8f, 2.5f, 12, 16},    // past full travel: the thumb stops
        {1000, 600, 2, 0, 0.1f, 0, 0.1f, 2, 0},            // exactly the dead zone reads
    };
    for (const Case& c : cases) {
        TouchRig r;
        r.screen(c.w, c.h);
        r.init();
        const f32 ox = 50, oy = c.h - 50.0f;
        r.begin(1, ox, oy);
        r.frame();
        r.move(1, ox + c.dx, oy + c.dy);
        const TouchControlsFrame& f = r.frame();
        EXPECT_NEAR(f.stick_x, c.stick_x, 1e-6f) << c.dx << "," << c.dy;
        EXPECT_NEAR(f.stick_y, c.stick_y, 1e-6f);
        EXPECT_NEAR(f.stick_magnitude, c.magnitude, 1e-6f);
        const TouchStickInfo s = r.stick();
        EXPECT_TRUE(s.active);
        EXPECT_NEAR(s.thumb_x - s.origin_x, c.offset_x, 1e-5f);
        EXPECT_NEAR(s.thumb_y - s.origin_y, c.offset_y, 1e-5f);
    }
    // With no dead zone a finger resting on its origin reads 0, not a direction of 0 / 0.
    {
        TouchRig r;
        touch_controls_default_desc(&r.desc.landscape, TOUCH_ORIENTATION_LANDSCAPE);
        r.desc.landscape.dead_zone = 0;
        r.init();
        r.begin(1, 50, 650);
        const TouchControlsFrame& f = r.frame();
        EXPECT_TRUE(r.tc.stick.active);
        EXPECT_EQ(f.stick_x, 0.0f);
        EXPECT_EQ(f.stick_y, 0.0f);
        EXPECT_EQ(f.stick_magnitude, 0.0f);
        EXPECT_EQ(r.stick().thumb_x, 50.0f);
    }
    // The finger lifts: the stick reads in the release frame and ends with the next one.
    TouchRig r;
    r.init();
    r.begin(1, 50, 650);
    r.frame();
    r.end(1, 60, 650);
    EXPECT_NEAR(r.frame().stick_x, 0.5f, 1e-6f);
    EXPECT_EQ(r.frame().stick_x, 0.0f);
    EXPECT_FALSE(r.tc.stick.active);
    EXPECT_EQ(r.stick().thumb_x, r.stick().origin_x);
}

TEST(TouchControls, ASecondFingerSoonAfterCancelsTheStick) {
    for (u32 single = 0; single < 2; ++single) {
        TouchRig r;
        r.screen(1000, 600);
        r.desc.single_finger = single;
        r.init();
        r.begin(1, 100, 400);  // the stick
        r.frame(0.05f);
        r.begin(2, 600, 200);  // 0.1 s later, outside every control
        r.frame(0.1f);
        EXPECT_FALSE(r.tc.stick.active) << single;
        EXPECT_TRUE(r.tc.cancel_active);
        EXPECT_EQ(r.tc.cancel_touch_id, 1u);
        EXPECT_EQ(r.out.stick_x, 0.0f);
        EXPECT_EQ(r.tc.gesture_count, single ? 1u : 2u);
        // Both fingers move apart by 10 px each along x.
        r.move(1, 90, 400);
        r.move(2, 610, 200);
        const TouchControlsFrame& f = r.frame();
        if (single) {
            EXPECT_EQ(f.pinch, 0.0f);
            EXPECT_EQ(f.drag_x, -10.0f);  // the finger that started earlier drags
            EXPECT_EQ(r.tc.gesture_ids[0], 1u);
        } else {
            const f32 before = hypotf(500, 200), now = hypotf(520, 200);
            EXPECT_NEAR(f.pinch, now - before, 1e-3f);
            EXPECT_EQ(f.drag_x, 0.0f);
        }
        // The cancelled finger never becomes the stick again, even as the only finger.
        r.end(2, 610, 200);
        r.frame();
        r.frame();
        EXPECT_FALSE(r.tc.stick.active);
    }
    // A second finger after the window leaves the stick alone and drags as a free finger.
    TouchRig r;
    r.screen(1000, 600);
    r.init();
    r.begin(1, 100, 400);
    r.frame();
    r.begin(2, 600, 200);
    r.frame(0.2f);
    EXPECT_TRUE(r.tc.stick.active);
    r.move(2, 612, 195);
    const TouchControlsFrame& f = r.frame();
    EXPECT_EQ(f.drag_x, 12.0f);
    EXPECT_EQ(f.drag_y, -5.0f);
    EXPECT_EQ(f.last_activity, r.time);
}

TEST(TouchControls, SingleFingerModeKeepsTheFingerItDrags) {
    TouchRig r;
    r.screen(1000, 600);
    r.desc.single_finger = 1;
    r.init();
    r.begin(1, 600, 100);  // free (above the stick region)
    r.frame();
    r.begin(2, 700, 100);  // a second free finger
    r.move(1, 605, 100);
    const TouchControlsFrame& f = r.frame();
    EXPECT_EQ(f.drag_x, 5.0f);
    EXPECT_EQ(r.tc.gesture_ids[0], 1u);
    r.move(2, 720, 100);
    r.move(1, 603, 100);
    EXPECT_EQ(r.frame().drag_x, -2.0f);
    // The first lifts: the second takes over without a jump, then drags.
    r.end(1, 603, 100);
    r.frame();
    const TouchControlsFrame& takeover = r.frame();
    EXPECT_EQ(takeover.drag_x, 0.0f);
    EXPECT_EQ(r.tc.gesture_ids[0], 2u);
    r.move(2, 730, 100);
    EXPECT_EQ(r.frame().drag_x, 10.0f);
}

TEST(TouchControls, ButtonDragsAddToTheDrag) {
    TouchRig r;
    r.screen(1000, 600);
    r.set_slot(0, TOUCH_ANCHOR_TOP_RIGHT, 100, 100, 80, 1);   // drags
    r.set_slot(1, TOUCH_ANCHOR_TOP_LEFT, 100, 100, 80, 0);    // does not
    r.init();
    r.begin(1, 900, 100);
    r.begin(2, 100, 100);
    r.move(1, 903, 104);  // moved within the frame it landed
    const TouchControlsFrame& first = r.frame();
    EXPECT_EQ(first.buttons[0].pressed, 1u);
    EXPECT_EQ(first.buttons[1].pressed, 1u);
    EXPECT_EQ(first.drag_x, 3.0f);
    EXPECT_EQ(first.drag_y, 4.0f);
    EXPECT_EQ(first.last_activity, r.time);
    r.move(1, 950, 90);
    r.move(2, 300, 300);
    const TouchControlsFrame& f = r.frame();
    EXPECT_EQ(f.drag_x, 47.0f);
    EXPECT_EQ(f.drag_y, -14.0f);
    EXPECT_TRUE(r.tc.held[0]);  // the finger left the button's circle but keeps it
    EXPECT_EQ(r.tc.gesture_count, 0u);
}

TEST(TouchControls, DisabledButtonsAndIndexChecks) {
    TouchRig r;
    r.screen(1000, 600);
    r.set_slot(0, TOUCH_ANCHOR_TOP_RIGHT, 100, 100, 80);
    r.desc.buttons[0].label = "BOOST";
    r.desc.force_visible = 1;
    r.init();
    r.frame();
    touch_controls_set_button(&r.tc, 0, 0, 0.25f);
    TouchButtonInfo b = r.button(0);
    EXPECT_FALSE(b.shown);
    EXPECT_EQ(b.value, 0.25f);
    EXPECT_STREQ(b.label, "BOOST");
    r.begin(1, 900, 100);
    r.frame();
    EXPECT_FALSE(r.tc.held[0]);  // not hit
    EXPECT_EQ(r.out.buttons[0].pressed, 0u);
    r.end(1, 900, 100);
    r.frame();
    r.frame();

    touch_controls_set_button(&r.tc, 0, 1, 0.5f);
    r.begin(2, 900, 100);
    r.frame();
    EXPECT_TRUE(r.button(0).held);
    touch_controls_set_button(&r.tc, 0, 0, 0.5f);  // disabled while held: still shown
    EXPECT_TRUE(r.button(0).shown);

    // Not visible without a touch device unless forced.
    r.tc.desc.force_visible = 0;
    r.in.device = INPUT_DEVICE_KEYBOARD_MOUSE;
    r.frame();
    EXPECT_FALSE(r.out.visible);
    EXPECT_FALSE(r.button(0).shown);
    r.tc.desc.force_visible = 1;
    r.frame();
    EXPECT_TRUE(r.out.visible);

    LogCapture log;
    TouchControls before = r.tc;
    touch_controls_set_button(&r.tc, 8, 1, 3.0f);
    EXPECT_EQ(memcmp(&before, &r.tc, sizeof before), 0);
    EXPECT_TRUE(log.has("touch_controls", "touch_controls_set_button: index 8 out of range"));
    TouchButtonInfo none;
    memset(&none, 0x5A, sizeof none);
    touch_controls_button(&none, &r.tc, 9);
    const TouchButtonInfo zero = {};
    EXPECT_EQ(memcmp(&none, &zero, sizeof none), 0);
    EXPECT_TRUE(log.has("touch_controls", "touch_controls_button: index 9 out of range"));
}

// The size comes from the fake window as the host keeps it on the app record (client size in
// logical units); the insets are the app record's.
TEST(TouchControls, TheScreenFollowsTheWindow) {
    TouchRig r;
    os_win_reset();
    KxWindowState* ws = kx_window_state();
    const KxWindowState saved_window = *ws;
    OsTitleBarRegion regions[KX_TITLEBAR_MAX_REGIONS] = {};
    memset(ws, 0, sizeof *ws);
    ws->device_scale = 1.0f;
    ws->regions = regions;
    KxHostState* host = kx_host_state();
    const u32 running = host->running, gpu = host->gpu_enabled;
    const f32 device_scale = host->device_scale;
    host->running = 1;
    host->gpu_enabled = 0;
    host->device_scale = 1.0f;
    r.app.dpr = 1.0f;
    const OsWindow window = os_window_create(nullptr, 1280, 720);
    ASSERT_NE(window, 0u);
    os_win_show_window(window, SW_SHOWNORMAL);
    os_win_set_window_pos(window, 0, 0, 420, 820);
    OsRect client;
    ASSERT_TRUE(os_win_get_client_rect(window, &client));
    EXPECT_EQ(r.app.width, (u32)client.right);
    EXPECT_EQ(r.app.height, (u32)client.bottom);
    r.app.inset_top = 40;
    r.app.inset_bottom = 20;
    r.frame();
    EXPECT_FALSE(r.tc.landscape_now);
    EXPECT_FLOAT_EQ(r.tc.scale, 0.8f);
    EXPECT_FLOAT_EQ(r.stick().region_y, 40 + (client.bottom - 60) * 0.55f);
    EXPECT_FLOAT_EQ(r.tc.zone_centre[0], client.right - 0.8f * 120);
    os_win_set_window_pos(window, 0, 0, 1300, 760);
    r.frame();
    EXPECT_TRUE(r.tc.landscape_now);
    EXPECT_FLOAT_EQ(r.tc.scale, 1.0f);
    host->running = running;
    host->gpu_enabled = gpu;
    host->device_scale = device_scale;
    *ws = saved_window;
    os_win_reset();
}

// Touches over an element of the descriptor's UI system are left to the UI.
struct TouchOverUi : UIFixture {};

TEST_F(TouchOverUi, TouchesOverElementsStayFree) {
    ASSERT_NE(make(), nullptr);
    UIWidgetDesc panel = ui_box_widget(Lyt_ElementId{}, 300, 600);  // covers the stick region's left part
    begin();
    ui_leaf(panel);
    ui_end_frame(ui);
    TouchRig r;
    r.screen(1280, 720);
    r.desc.ui = ui;
    r.init();
    r.begin(1, 100, 500);  // over the panel and inside the stick region
    r.frame();
    r.begin(2, 400, 500);  // inside the stick region only, after the two-finger window
    r.frame(0.3f);
    EXPECT_FALSE(r.slot(1)->consumed);
    EXPECT_TRUE(r.tc.stick.active);
    EXPECT_EQ(r.tc.stick.touch_id, 2u);
}

}  // namespace touch_test
