// Input state: one frame's snapshot turned into held, pressed and released flags, characters,
// touches with the touch-driven mouse, pads and the device the player used last.
#include <gtest/gtest.h>
#include <string.h>

#include "engine/input_state.h"
#include "test_support.h"

namespace {

// Each rig starts from the default input state and a zeroed snapshot.
struct InputRig {
    InputSystem in;
    KxInputSnapshot snap;
    InputRig() {
        input_state_default(&in);
        memset(&snap, 0, sizeof snap);
    }
    void event(u32 kind, u32 a, f32 b = 0.0f, f32 c = 0.0f) {
        KxInputEvent& e = snap.events[snap.event_count++];
        e.kind = kind;
        e.a = a;
        e.b = b;
        // The value is copied bit for bit, so a float survives in the c field, which the text test
        // also sets to the integer 7.
        memcpy(&e.c, &c, sizeof e.c);
    }
    // Runs one frame and starts an empty snapshot for the next (pads and mouse stay as set).
    void frame(f32 time = 0.0f) {
        input_update(&in, &snap, time);
        snap.event_count = 0;
        snap.focus_lost = 0;
    }
    const InputButton& key(u32 k) const { return in.keys[k]; }
};

// Key index used by the keyboard tests.
const u32 W = 22;

TEST(InputState, DefaultIsZeroWithKeyboardAndMouse) {
    InputSystem in;
    // Filling with 0xAB proves the default overwrites every checked field.
    memset(&in, 0xAB, sizeof in);
    input_state_default(&in);
    EXPECT_EQ(in.device, (u32)INPUT_DEVICE_KEYBOARD_MOUSE);
    EXPECT_EQ(in.keys[0].down, 0u);
    EXPECT_EQ(in.active_pad, 0u);
}

// A press and release in one frame leave down set with both edges for that frame. Everything
// clears the next frame.
TEST(InputState, DownAndUpInOneFrameThenUpNextFrame) {
    InputRig r;
    r.event(KX_EVENT_DOWN, W);
    r.event(KX_EVENT_UP, W);
    r.frame();
    EXPECT_EQ(r.key(W).down, 1u);
    EXPECT_EQ(r.key(W).pressed, 1u);
    EXPECT_EQ(r.key(W).released, 1u);
    r.frame();
    EXPECT_EQ(r.key(W).down, 0u);
    EXPECT_EQ(r.key(W).pressed, 0u);
    EXPECT_EQ(r.key(W).released, 0u);
}

TEST(InputState, AutoRepeatDoesNotPressAgain) {
    InputRig r;
    r.event(KX_EVENT_DOWN, W);
    r.frame();
    r.event(KX_EVENT_DOWN, W);
    r.event(KX_EVENT_DOWN, W);
    r.frame();
    EXPECT_EQ(r.key(W).down, 1u);
    EXPECT_EQ(r.key(W).pressed, 0u);
}

// Losing focus reports release in the same frame while down is still 1; down clears only the frame
// after.
TEST(InputState, FocusLossReleasesHeldKeys) {
    InputRig r;
    r.event(KX_EVENT_DOWN, W);
    r.frame();
    r.snap.focus_lost = 1;
    r.frame();
    EXPECT_EQ(r.key(W).released, 1u);
    EXPECT_EQ(r.key(W).down, 1u);
    r.frame();
    EXPECT_EQ(r.key(W).down, 0u);
}

// Neither key 83 nor key 5000 is held, yet any key event switches the device back to keyboard and
// mouse.
TEST(InputState, KeyOutsideTheTableIsIgnoredButSwitchesDevice) {
    InputRig r;
    r.in.device = INPUT_DEVICE_GAMEPAD;
    r.event(KX_EVENT_DOWN, 83);
    r.event(KX_EVENT_UP, 5000);
    r.frame();
    EXPECT_EQ(r.in.device, (u32)INPUT_DEVICE_KEYBOARD_MOUSE);
    EXPECT_EQ(r.in.device_changed, 1u);
}

TEST(InputState, WheelAndCharacters) {
    InputRig r;
    f32 one = 1.0f;
    u32 bits;
    memcpy(&bits, &one, sizeof bits);
    // a carries the horizontal wheel as float bits and b the vertical; both reset to zero the next
    // frame.
    r.event(KX_EVENT_WHEEL, bits, -2.0f);
    r.frame();
    EXPECT_EQ(r.in.wheel_x, 1.0f);
    EXPECT_EQ(r.in.wheel_y, -2.0f);
    r.frame();
    EXPECT_EQ(r.in.wheel_y, 0.0f);
}

TEST(InputState, SeventeenthCharacterIsDroppedWithWarning) {
    InputRig r;
    // The 17th character is 'a' + 16 = codepoint 113, the one the warning names.
    for (u32 i = 0; i < 17; ++i) r.event(KX_EVENT_CHAR, 'a' + i);
    LogCapture log;
    r.frame();
    EXPECT_EQ(r.in.char_count, 16u);
    EXPECT_EQ(r.in.chars[15], (u32)('a' + 15));
    EXPECT_TRUE(log.has("engine", "Character buffer overflow, max 16. Skipping char with codepoint 113"));
    r.frame();
    EXPECT_EQ(r.in.char_count, 0u);
}

TEST(InputState, TextIsCopiedAndCut) {
    InputRig r;
    static char long_text[2000];
    memset(long_text, 'x', sizeof long_text - 1);
    // The text pointer is split: its low 32 bits go in a and its high 32 bits in b's bit pattern,
    // while c is the cursor. The 1999 x's are cut to 1023 characters.
    const u64 p = (u64)(uintptr_t)long_text;
    const u32 high = (u32)(p >> 32);
    f32 b;
    memcpy(&b, &high, sizeof b);
    KxInputEvent& e = r.snap.events[r.snap.event_count++];
    e.kind = KX_EVENT_TEXT;
    e.a = (u32)p;
    e.b = b;
    e.c = 7;
    r.frame();
    EXPECT_EQ(strlen(r.in.text), 1023u);
    EXPECT_EQ(r.in.text_cursor, 7);
    EXPECT_EQ(r.in.text_changed, 1u);
    // A text event with a null pointer empties the text.
    r.event(KX_EVENT_TEXT, 0, 0.0f);
    r.frame();
    EXPECT_EQ(r.in.text[0], 0);
}

// A pad that connects with a button held reports that button as pressed and becomes active.
// Disconnecting releases it the same frame.
TEST(InputState, PadConnectedWithButtonHeldPressesIt) {
    InputRig r;
    r.snap.pads[1].connected = 1;
    r.snap.pads[1].buttons = 1u << 3;
    r.frame();
    const InputPad& p = r.in.pads[1];
    EXPECT_EQ(p.connected_now, 1u);
    EXPECT_EQ(p.buttons[3].pressed, 1u);
    EXPECT_EQ(p.buttons[3].down, 1u);
    EXPECT_EQ(r.in.active_pad, 1u);
    EXPECT_EQ(r.in.device, (u32)INPUT_DEVICE_GAMEPAD);
    r.snap.pads[1].connected = 0;
    r.frame();
    EXPECT_EQ(p.disconnected_now, 1u);
    EXPECT_EQ(p.buttons[3].released, 1u);
    r.frame();
    EXPECT_EQ(p.buttons[3].down, 0u);
}

// A stick value of 0.2 does not switch devices but 0.3 does, making the gamepad active with pad 2.
// device_changed is set only in the frame of the switch.
TEST(InputState, StickPastQuarterMakesPadActive) {
    InputRig r;
    r.snap.pads[2].connected = 1;
    r.snap.pads[2].left_x = 0.2f;
    r.frame();
    EXPECT_EQ(r.in.device, (u32)INPUT_DEVICE_KEYBOARD_MOUSE);
    EXPECT_EQ(r.in.active_pad, 0u);
    r.snap.pads[2].left_x = 0.3f;
    r.frame();
    EXPECT_EQ(r.in.device, (u32)INPUT_DEVICE_GAMEPAD);
    EXPECT_EQ(r.in.device_changed, 1u);
    EXPECT_EQ(r.in.active_pad, 2u);
    EXPECT_EQ(r.in.pads[2].left_x, 0.3f);
    r.frame();
    EXPECT_EQ(r.in.device_changed, 0u);
}

// A touch that begins and ends in one frame clicks the left mouse button at the end position,
// stamps the frame time and leaves touch_mouse off.
TEST(InputState, TouchBeganAndEndedInOneFrameClicks) {
    InputRig r;
    r.event(KX_EVENT_TOUCH_BEGIN, 9, 10.0f, 20.0f);
    r.event(KX_EVENT_TOUCH_END, 9, 12.0f, 22.0f);
    r.frame(1.5f);
    const InputButton& left = r.key(KX_KEY_MOUSE_LEFT);
    EXPECT_EQ(left.pressed, 1u);
    EXPECT_EQ(left.released, 1u);
    EXPECT_EQ(r.in.touch_mouse, 0u);
    EXPECT_EQ(r.in.mouse_x, 12.0f);
    EXPECT_EQ(r.in.mouse_y, 22.0f);
    EXPECT_EQ(r.in.device, (u32)INPUT_DEVICE_TOUCH);
    EXPECT_EQ(r.in.touches[0].start_time, 1.5f);
    r.frame();
    EXPECT_EQ(left.down, 0u);
    EXPECT_EQ(r.in.touches[0].active, 0u);
}

TEST(InputState, TouchDrivesMouseUntilConsumed) {
    InputRig r;
    r.event(KX_EVENT_TOUCH_BEGIN, 4, 1.0f, 2.0f);
    r.frame();
    EXPECT_EQ(r.in.touch_mouse, 1u);
    EXPECT_EQ(r.in.touch_mouse_id, 4u);
    r.event(KX_EVENT_TOUCH_MOVE, 4, 5.0f, 6.0f);
    r.frame();
    EXPECT_EQ(r.in.mouse_x, 5.0f);
    EXPECT_EQ(r.in.touches[0].prev_x, 1.0f);
    // Consuming the touch stops it driving the mouse and releases the left button.
    input_consume_touch(&r.in, 4);
    EXPECT_EQ(r.in.touch_mouse, 0u);
    EXPECT_EQ(r.key(KX_KEY_MOUSE_LEFT).down, 0u);
}

// Four touch slots: id 5 is refused with a warning, and its later move changes no slot.
TEST(InputState, FifthTouchIsDroppedWithItsLaterEvents) {
    InputRig r;
    for (u32 id = 1; id <= 5; ++id) r.event(KX_EVENT_TOUCH_BEGIN, id, (f32)id, 0.0f);
    LogCapture log;
    r.frame();
    EXPECT_TRUE(log.has("engine", "too many concurrent touches, max 4. skipping touch id 5"));
    for (u32 i = 0; i < INPUT_MAX_TOUCHES; ++i) EXPECT_EQ(r.in.touches[i].id, i + 1);
    r.event(KX_EVENT_TOUCH_MOVE, 5, 99.0f, 99.0f);
    r.frame();
    for (u32 i = 0; i < INPUT_MAX_TOUCHES; ++i) EXPECT_NE(r.in.touches[i].x, 99.0f);
}

// The dead zone rescales (|v| − d) / (1 − d) and clamps the result, keeping the sign. For example
// 0.5 with 0.2 gives 0.375, -0.6 gives -0.5, 3.0 with 0.5 clamps to 1, and a zone of 1 gives 0.
TEST(InputState, DeadZone) {
    struct Case { f32 v, d, want; } cases[] = {
        {0.5f, 0.2f, 0.375f}, {-1.0f, 0.2f, -1.0f}, {0.1f, 0.2f, 0.0f}, {0.7f, 1.0f, 0.0f}, {0.2f, 0.2f, 0.0f},
        {-0.6f, 0.2f, -0.5f}, {3.0f, 0.5f, 1.0f},
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(input_dead_zone(c.v, c.d), c.want) << c.v << " " << c.d;
}

// A nonzero label maps its key to label − 1 (17 → 16). Keys whose label is zero stay the same, as
// they do with a null table.
TEST(InputState, KeyRemap) {
    u8 labels[KX_KEY_LABEL_COUNT] = {};
    labels[0] = 17;
    EXPECT_EQ(input_key_remap(labels, 0), 16u);
    EXPECT_EQ(input_key_remap(labels, 1), 1u);
    EXPECT_EQ(input_key_remap(nullptr, 0), 0u);
    EXPECT_EQ(input_key_remap(labels, 83), 83u);
}

}  // namespace
