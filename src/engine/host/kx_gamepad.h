// Gamepads: fills the four pad slots (KxPadState) that the main loop copies into the live input
// snapshot. Xbox-class pads come from the XInput stand-in, polled every main-loop iteration; Sony
// DualShock 4 and DualSense pads from raw-input HID reports delivered by the message pump. Both
// families share the slots, first come, first served. Rumble stops when its duration ends.
//
// Rules for callers: main thread only (pump, polls and the snapshot copy run one after the other).
// Absent XInput users are queried only after a device change (the rescan flag). Log lines use the
// category "entrypoint".
#pragma once
#include "app/kx_app.h"
#include "os/os_window.h"

enum { KX_XINPUT_USERS = 4, KX_HID_PADS = 8, KX_HID_OUTPUT_BYTES = 1028 };
enum { KX_PAD_UNSUPPORTED = 0, KX_PAD_DUALSHOCK4 = 1, KX_PAD_DUALSENSE = 2 };

struct KxXInputUser {
    u32 connected;
    u32 last_packet;
    i32 slot;  // -1: none
    f32 low_motor, high_motor;
    u64 rumble_start;     // os_now_ns
    u32 rumble_duration;  // ms; 0: none
};

struct KxHidPad {
    u64 device;  // raw-input handle; 0: free record
    u32 kind;    // KX_PAD_*
    i32 slot;
    u32 bluetooth;  // the last report was not a full USB report
    f32 low_motor, high_motor;
    u64 rumble_start;
    u32 rumble_duration;
    u64 output;     // output handle; 0: none
    u32 write_pending;
    u32 rumble_dirty;
    u32 output_length;
    u8 output_buffer[KX_HID_OUTPUT_BYTES];
};

struct KxGamepads {
    KxPadState slots[KX_INPUT_MAX_PADS];
    u32 occupied[KX_INPUT_MAX_PADS];
    KxXInputUser users[KX_XINPUT_USERS];
    KxHidPad hid[KX_HID_PADS];
    u32 rescan;
};
KxGamepads* kx_gamepads(void);

void gamepad_init(OsWindow window);
void gamepad_poll_xinput(void);
void gamepad_poll_hid(void);
KxHidPad* gamepad_hid_find(u64 device, b32 add);
void gamepad_hid_report(const OsRawInput* input);
void gamepad_hid_close(KxHidPad* pad);  // device removal
i32 gamepad_slot_alloc(void);           // -1 when all four are taken
void gamepad_slot_release(i32 slot);
// Continues a reflected CRC-32 (0xEDB88320) register over bytes.
u32 gamepad_crc32(u32 crc, const u8* bytes, u32 count);
// Decoders, open to tests.
void gamepad_decode_xinput(const OsXInputState* in, KxPadState* out);
