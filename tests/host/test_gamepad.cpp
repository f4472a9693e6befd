// Gamepads on a fake pad backend: XInput decoding and slots, HID report layouts of DualShock 4 and
// DualSense pads, the hat, unplugging, a fifth pad, the Bluetooth checksum and rumble expiry.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "engine/host/kx_gamepad.h"
#include "engine/input_state.h"
#include "test_support.h"

namespace {

// Constructing one installs its callbacks as the pad backend before gamepad_init, so every test
// starts with fresh pad state; the destructor uninstalls the backend. XInput users 0–3 are
// answered from states and present, and HID output writes are recorded.
struct FakePads {
    OsXInputState states[4] = {};
    bool present[4] = {};
    // The second value ORs the two motor speeds, so it is zero only when both motors are off.
    std::vector<std::pair<u32, u32>> vibrations;  // (user, low | high)
    std::vector<std::vector<u8>> writes;
    u32 write_result = OS_PAD_WRITE_DONE;
    GamepadBackend backend = {};
    static u32 get_state(void* ctx, u32 user, OsXInputState* out) {
        FakePads* f = (FakePads*)ctx;
        if (!f->present[user]) return 1167;  // ERROR_DEVICE_NOT_CONNECTED
        *out = f->states[user];
        return 0;
    }
    static u32 set_state(void* ctx, u32 user, u16 lo, u16 hi) {
        ((FakePads*)ctx)->vibrations.push_back({user, (u32)lo | hi});
        return 0;
    }
    static b32 device_info(void*, u64 device, u32* vendor, u32* product) {
        *vendor = 0x054C;
        *product = device >= 0x200 ? 0x0CE6 : 0x05C4;  // 0x2xx: DualSense; else DualShock 4
        return 1;
    }
    // Every output report is copied, and the configurable result lets a test make writes fail.
    static u32 write_output(void* ctx, u64, const u8* bytes, u32 length) {
        FakePads* f = (FakePads*)ctx;
        f->writes.emplace_back(bytes, bytes + length);
        return f->write_result;
    }
    FakePads() {
        backend.has_xinput = 1;
        backend.has_hid = 1;
        backend.ctx = this;
        backend.get_state = get_state;
        backend.set_state = set_state;
        backend.device_info = device_info;
        backend.write_output = write_output;
        os_gamepad_set_backend(&backend);
        os_win_reset();
        gamepad_init(0);
    }
    ~FakePads() { os_gamepad_set_backend(nullptr); }
};

// Builds a raw HID record that holds count copies of the report back to back, with hid_bytes =
// size × count. Tests then change hid_count or hid_size to claim more than the record carries.
OsRawInput hid(u64 device, std::vector<u8> report, u32 count = 1) {
    OsRawInput r = {};
    r.type = RIM_TYPEHID;
    r.device = device;
    r.hid_size = (u32)report.size();
    r.hid_count = count;
    for (u32 i = 0; i < count; ++i) memcpy(r.hid + i * report.size(), report.data(), report.size());
    r.hid_bytes = (u32)report.size() * count;
    return r;
}

// Stick extremes map exactly: -32768 gives -1 and 32767 gives 1.
TEST(Gamepad, XInputDecoding) {
    OsXInputState s = {};
    s.thumb_lx = -32768;
    s.thumb_ly = 32767;
    s.left_trigger = 30;
    s.right_trigger = 29;
    s.buttons = 0x1000 | 0x0400 | 0x0001;
    KxPadState p = {};
    gamepad_decode_xinput(&s, &p);
    EXPECT_EQ(p.left_x, -1.0f);
    EXPECT_EQ(p.left_y, 1.0f);
    EXPECT_EQ(p.connected, 1u);
    EXPECT_EQ(p.buttons, (1u << 0) | (1u << 16) | (1u << 12) | (1u << 6));
}

// User 2 takes the first free slot, 0, and its 0x2000 button becomes bit 1. Unplugging frees the
// slot on the next poll, and feeding the slots into input_update after a connected frame yields
// disconnected_now.
TEST(Gamepad, XInputSlotsAndUnplugging) {
    FakePads f;
    f.present[2] = true;
    f.states[2].buttons = 0x2000;
    gamepad_poll_xinput();
    KxGamepads* g = kx_gamepads();
    EXPECT_EQ(g->users[2].slot, 0);
    EXPECT_EQ(g->slots[0].buttons, 1u << 1);
    f.present[2] = false;
    gamepad_poll_xinput();  // connected users are polled every time
    EXPECT_EQ(g->users[2].slot, -1);
    EXPECT_EQ(g->slots[0].connected, 0u);
    // The input state reports the loss in the next frame.
    InputSystem in;
    input_state_default(&in);
    KxInputSnapshot snap = {};
    snap.pads[0].connected = 1;
    input_update(&in, &snap, 0.0f);
    memcpy(snap.pads, g->slots, sizeof snap.pads);
    input_update(&in, &snap, 0.0f);
    EXPECT_EQ(in.pads[0].disconnected_now, 1u);
}

// Slots 0–2 are taken directly, so user 0 gets slot 3 and user 1 gets -1. Releasing slot 1 lets
// the next poll give it to user 1.
TEST(Gamepad, FifthPadWaitsForAFreeSlot) {
    FakePads f;
    for (u32 s = 0; s < 3; ++s) EXPECT_EQ(gamepad_slot_alloc(), (i32)s);
    f.present[0] = f.present[1] = true;
    gamepad_poll_xinput();
    EXPECT_EQ(kx_gamepads()->users[0].slot, 3);
    EXPECT_EQ(kx_gamepads()->users[1].slot, -1);
    gamepad_slot_release(1);
    gamepad_poll_xinput();
    EXPECT_EQ(kx_gamepads()->users[1].slot, 1);
}

// Report 0x11 marks Bluetooth. Left y 0 decodes as +1, so up is positive. In byte 7 the low nibble
// is the hat and 0x20 is Cross, and hat 1 sets bits 12 and 15.
TEST(Gamepad, DualShock4BluetoothReport) {
    FakePads f;
    std::vector<u8> r(78, 0);
    r[0] = 0x11;
    r[3] = 255;  // left x: sticks start at byte 3
    r[4] = 0;    // left y up
    r[5] = r[6] = 128;
    r[7] = 0x21;  // hat 1 (up and right) and Cross
    OsRawInput in = hid(0x101, r);
    gamepad_hid_report(&in);
    KxHidPad* pad = gamepad_hid_find(0x101, 0);
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->kind, (u32)KX_PAD_DUALSHOCK4);
    EXPECT_EQ(pad->bluetooth, 1u);
    const KxPadState& s = kx_gamepads()->slots[pad->slot];
    EXPECT_EQ(s.left_x, 1.0f);
    EXPECT_EQ(s.left_y, 1.0f);
    EXPECT_EQ(s.buttons, (1u << 12) | (1u << 15) | (1u << 0));
    r[7] = 0x08;  // released hat
    in = hid(0x101, r);
    gamepad_hid_report(&in);
    EXPECT_EQ(s.buttons, 0u);

    // Rumble over Bluetooth: report 0x11 with its checksum.
    pad->output = 7;
    pad->output_length = 78;
    pad->high_motor = 1.0f;
    pad->low_motor = 0.5f;
    pad->rumble_dirty = 1;
    gamepad_poll_hid();
    ASSERT_EQ(f.writes.size(), 1u);
    const std::vector<u8>& w = f.writes[0];
    ASSERT_EQ(w.size(), 78u);
    EXPECT_EQ(w[0], 0x11);
    EXPECT_EQ(w[1], 0xC4);
    EXPECT_EQ(w[6], 255);
    EXPECT_EQ(w[7], 128);
    const u8 prefix = 0xA2;
    // The checksum is CRC-32 over the prefix byte 0xA2 and the first 74 bytes, inverted and stored
    // little-endian in bytes 74–77.
    const u32 crc = ~gamepad_crc32(gamepad_crc32(0xFFFFFFFFu, &prefix, 1), w.data(), 74);
    EXPECT_EQ((u32)w[74] | (u32)w[75] << 8 | (u32)w[76] << 16 | (u32)w[77] << 24, crc);
    // The prefix-only value pins the CRC variant that gamepad_crc32 implements.
    EXPECT_EQ(gamepad_crc32(0xFFFFFFFFu, &prefix, 1), 0x1525D2B6u);
}

// USB report 0x01 has triggers at bytes 5 and 6 and buttons from byte 8, where the low nibble is
// the hat. Bluetooth report 0x31 has the same fields one byte later and switches the pad's
// bluetooth flag on.
TEST(Gamepad, DualSenseUsbAndBluetoothLayouts) {
    FakePads f;
    std::vector<u8> usb(64, 128);
    usb[0] = 0x01;
    usb[5] = 255;  // left trigger
    usb[6] = 0;    // right trigger
    usb[8] = 0x48;  // Circle, hat 8 (released)
    usb[9] = 0x01;  // L1
    usb[10] = 0x01; // PS
    OsRawInput in = hid(0x201, usb);
    gamepad_hid_report(&in);
    KxHidPad* pad = gamepad_hid_find(0x201, 0);
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(pad->bluetooth, 0u);
    const KxPadState& s = kx_gamepads()->slots[pad->slot];
    EXPECT_EQ(s.buttons, (1u << 1) | (1u << 4) | (1u << 16) | (1u << 6));
    EXPECT_EQ(s.left_trigger, 1.0f);
    std::vector<u8> bt(78, 128);
    bt[0] = 0x31;
    bt[6] = 0;
    bt[7] = 0;     // right trigger
    bt[9] = 0x88;  // Triangle and a released hat, one byte later
    bt[10] = 0;
    bt[11] = 0;
    in = hid(0x201, bt);
    gamepad_hid_report(&in);
    EXPECT_EQ(pad->bluetooth, 1u);
    EXPECT_EQ(s.buttons, 1u << 3);
}

// A record claiming 9 reports and a zero report size are both rejected, leaving buttons 0; only
// the consistent 64-byte record decodes Cross as bit 0.
TEST(Gamepad, ReportSizesMustFitTheRecord) {
    FakePads f;
    std::vector<u8> r(64, 0);
    r[0] = 0x01;
    r[8] = 0x28;  // Cross, hat 8
    OsRawInput in = hid(0x202, r);
    in.hid_count = 9;  // claims more reports than the record carries
    gamepad_hid_report(&in);
    KxHidPad* pad = gamepad_hid_find(0x202, 0);
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(kx_gamepads()->slots[pad->slot].buttons, 0u);
    in.hid_count = 1;
    in.hid_size = 0;
    gamepad_hid_report(&in);
    EXPECT_EQ(kx_gamepads()->slots[pad->slot].buttons, 0u);
    in.hid_size = 64;
    gamepad_hid_report(&in);
    EXPECT_EQ(kx_gamepads()->slots[pad->slot].buttons, 1u);
    // Unplugging releases the slot at once.
    const i32 slot = pad->slot;
    gamepad_hid_close(pad);
    EXPECT_EQ(kx_gamepads()->slots[slot].connected, 0u);
    EXPECT_EQ(kx_gamepads()->occupied[slot], 0u);
}

// An XInput rumble that started long ago with a 10-unit duration is expired, so the poll sends
// zero vibration and clears the duration.
TEST(Gamepad, RumbleExpiryAndFailedWrites) {
    FakePads f;
    f.present[0] = true;
    gamepad_poll_xinput();
    KxXInputUser* u = &kx_gamepads()->users[0];
    u->low_motor = 1.0f;
    u->rumble_start = 1;  // long ago
    u->rumble_duration = 10;
    gamepad_poll_hid();
    ASSERT_EQ(f.vibrations.size(), 1u);
    EXPECT_EQ(f.vibrations[0].second, 0u);
    EXPECT_EQ(u->rumble_duration, 0u);

    std::vector<u8> r(64, 128);
    r[0] = 0x01;
    OsRawInput in = hid(0x203, r);
    gamepad_hid_report(&in);
    KxHidPad* pad = gamepad_hid_find(0x203, 0);
    pad->output = 9;
    pad->output_length = 48;
    pad->rumble_duration = 5;
    pad->rumble_start = 1;
    // The failed HID write still goes out as report 0x02 with byte 3 zero, and the failure is
    // logged with the slot and error code.
    f.write_result = 31;  // ERROR_GEN_FAILURE
    LogCapture log;
    gamepad_poll_hid();
    ASSERT_EQ(f.writes.size(), 1u);
    EXPECT_EQ(f.writes[0][0], 0x02);
    EXPECT_EQ(f.writes[0][3], 0);
    char line[64];
    snprintf(line, sizeof line, "gamepad: slot %d rumble write failed (31)", pad->slot);
    EXPECT_TRUE(log.has("entrypoint", line));
}

// With no backend, init logs that both the XInput and HID paths are off.
TEST(Gamepad, WithoutXInputAWarning) {
    os_gamepad_set_backend(nullptr);
    LogCapture log;
    gamepad_init(0);
    EXPECT_TRUE(log.has("entrypoint", "gamepad: XInput unavailable, Xbox-class pads disabled"));
    EXPECT_TRUE(log.has("entrypoint", "gamepad: raw input HID registration failed, PlayStation pads disabled"));
}

}  // namespace
