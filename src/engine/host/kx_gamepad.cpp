/*
 * Fills the shared pad slots from two sources. gamepad_poll_xinput queries XInput users and
 * decodes each changed packet, while gamepad_hid_report decodes the newest raw-input HID report of
 * a known device into the slot its KxHidPad holds. Both take slots from gamepad_slot_alloc, where
 * the first free slot wins, and give them back through gamepad_slot_release when a user stops
 * answering or gamepad_hid_close runs. gamepad_init must run first: it resets all state, marks
 * every user as slotless and sets the rescan flag. gamepad_poll_hid ends expired XInput rumble and
 * drives the rumble output reports of HID pads.
 */
#include "engine/host/kx_gamepad.h"

#include <string.h>

#include "lib/log.h"
#include "os/os.h"

// All gamepad state lives in this one zero-initialised instance, and kx_gamepads hands out its
// address so other code reads the slots directly.
static KxGamepads kx_pads;

KxGamepads* kx_gamepads(void) { return &kx_pads; }

// Both decoders use this threshold: a trigger whose normalised value exceeds it sets button bit 6
// (left) or 7 (right), so a light touch does not count as a press.
static const f32 KX_TRIGGER_PRESSED = 0.1176f;

// Scans linearly for the first unoccupied slot. The slot is zeroed before connected is set, so a
// new owner never sees the previous pad's buttons or axes. Returns -1 when all KX_INPUT_MAX_PADS
// slots are taken, and callers retry on later polls or reports.
i32 gamepad_slot_alloc(void) {
    for (i32 s = 0; s < KX_INPUT_MAX_PADS; ++s) {
        if (kx_pads.occupied[s]) continue;
        kx_pads.occupied[s] = 1;
        memset(&kx_pads.slots[s], 0, sizeof kx_pads.slots[s]);
        kx_pads.slots[s].connected = 1;
        return s;
    }
    return -1;
}

// Out-of-range input is ignored, including the -1 of a record without a slot, so callers can
// release unconditionally.
void gamepad_slot_release(i32 slot) {
    if (slot < 0 || slot >= KX_INPUT_MAX_PADS) return;
    kx_pads.occupied[slot] = 0;
    memset(&kx_pads.slots[slot], 0, sizeof kx_pads.slots[slot]);
}

void gamepad_init(OsWindow window) {
    // Clearing everything also clears the occupied flags and the HID records, so a second init
    // forgets all pads.
    memset(&kx_pads, 0, sizeof kx_pads);
    // Zero would name slot 0, so each user is marked as owning no slot.
    for (KxXInputUser& u : kx_pads.users) u.slot = -1;
    const GamepadBackend* b = os_gamepad_backend();
    // rescan makes the next gamepad_poll_xinput query every user, not just the connected ones.
    if (b->has_xinput && b->get_state) kx_pads.rescan = 1;
    else LOG_WARN("entrypoint", "gamepad: XInput unavailable, Xbox-class pads disabled");
    if (!os_win_register_raw_input(window))
        LOG_WARN("entrypoint", "gamepad: raw input HID registration failed, PlayStation pads disabled");
}

void gamepad_decode_xinput(const OsXInputState* in, KxPadState* out) {
    out->connected = 1;
    out->left_trigger = (f32)in->left_trigger / 255.0f;
    out->right_trigger = (f32)in->right_trigger / 255.0f;
    const i16 sticks[4] = {in->thumb_lx, in->thumb_ly, in->thumb_rx, in->thumb_ry};
    f32* dst[4] = {&out->left_x, &out->left_y, &out->right_x, &out->right_y};
    // Dividing by 32767 lets the positive end reach exactly 1.0, and -32768 is pinned to -1.0 so
    // it cannot fall below it. For example, 16384 gives about 0.5.
    for (u32 i = 0; i < 4; ++i) *dst[i] = sticks[i] == -32768 ? -1.0f : (f32)sticks[i] / 32767.0f;
    // Each entry moves one XInput button mask to the engine's bit position. Bits 6 and 7 are not
    // set here because they come from the triggers below.
    static const struct { u16 mask; u32 bit; } map[] = {
        {0x1000, 0}, {0x2000, 1}, {0x4000, 2}, {0x8000, 3}, {0x0100, 4}, {0x0200, 5}, {0x0020, 8}, {0x0010, 9},
        {0x0040, 10}, {0x0080, 11}, {0x0001, 12}, {0x0002, 13}, {0x0004, 14}, {0x0008, 15}, {0x0400, 16},
    };
    u32 buttons = 0;
    for (const auto& m : map)
        if (in->buttons & m.mask) buttons |= 1u << m.bit;
    if (out->left_trigger > KX_TRIGGER_PRESSED) buttons |= 1u << 6;
    if (out->right_trigger > KX_TRIGGER_PRESSED) buttons |= 1u << 7;
    out->buttons = buttons;
}

void gamepad_poll_xinput(void) {
    const GamepadBackend* b = os_gamepad_backend();
    if (!b->has_xinput || !b->get_state) return;
    // The flag is consumed here, so one rescan request covers exactly one poll.
    const u32 rescan = kx_pads.rescan;
    kx_pads.rescan = 0;
    for (u32 u = 0; u < KX_XINPUT_USERS; ++u) {
        KxXInputUser* user = &kx_pads.users[u];
        // Disconnected users are skipped except on a rescan poll, which limits per-frame queries
        // to connected pads.
        if (!user->connected && !rescan) continue;
        OsXInputState state = {};
        // A nonzero result means the user is absent. A previously connected user loses its slot
        // and its record, and slot goes back to -1 so a later connection allocates afresh.
        if (b->get_state(b->ctx, u, &state) != 0) {
            if (user->connected) {
                gamepad_slot_release(user->slot);
                memset(user, 0, sizeof *user);
                user->slot = -1;
            }
            continue;
        }
        // This is captured before connected is set, so a user that just reappeared still forces a
        // decode below.
        const u32 was_connected = user->connected;
        user->connected = 1;
        b32 fresh = 0;
        if (user->slot < 0) {
            user->slot = gamepad_slot_alloc();
            // connected stays 1, so later polls keep querying this user and retry the allocation.
            if (user->slot < 0) continue;  // waits for a free slot
            fresh = 1;
        }
        // Decodes only when the packet counter moved or the slot or connection is new; otherwise
        // the slot keeps its earlier state. For example, two polls that both see packet 7 decode
        // once.
        if (fresh || !was_connected || state.packet != user->last_packet)
            gamepad_decode_xinput(&state, &kx_pads.slots[user->slot]);
        user->last_packet = state.packet;
    }
}

// Maps the identity a device reports to a KX_PAD_* kind. Anything else is KX_PAD_UNSUPPORTED,
// whose record is kept but whose reports are ignored.
static u32 gamepad_kind(u32 vendor, u32 product) {
    if (vendor != 0x054C) return KX_PAD_UNSUPPORTED;
    switch (product) {
        case 0x05C4:
        case 0x09CC:
        case 0x0BA0: return KX_PAD_DUALSHOCK4;
        case 0x0CE6:
        case 0x0DF2: return KX_PAD_DUALSENSE;
        default: return KX_PAD_UNSUPPORTED;
    }
}

// Returns the record for a raw-input handle, creating one in the first free record only when add
// is set. Handle 0 marks free records, so it is never looked up. Returns null when the handle is
// absent without add, or when all KX_HID_PADS records are in use.
KxHidPad* gamepad_hid_find(u64 device, b32 add) {
    if (!device) return nullptr;
    for (KxHidPad& p : kx_pads.hid)
        if (p.device == device) return &p;
    if (!add) return nullptr;
    for (KxHidPad& p : kx_pads.hid) {
        if (p.device) continue;
        memset(&p, 0, sizeof p);
        const GamepadBackend* b = os_gamepad_backend();
        u32 vendor = 0, product = 0;
        // kind stays KX_PAD_UNSUPPORTED, the zero left by the memset, when the backend cannot
        // report the device's identity.
        if (b->device_info && b->device_info(b->ctx, device, &vendor, &product)) p.kind = gamepad_kind(vendor, product);
        p.device = device;
        // The slot is taken by the first usable report, not on arrival.
        p.slot = -1;
        return &p;
    }
    return nullptr;
}

// Accepts null, so the removal of an unknown handle does nothing. An in-flight output write is
// cancelled before the slot is released, and zeroing the record frees it for another device.
void gamepad_hid_close(KxHidPad* pad) {
    if (!pad) return;
    const GamepadBackend* b = os_gamepad_backend();
    if (pad->output && pad->write_pending && b->cancel_output) b->cancel_output(b->ctx, pad->output);
    gamepad_slot_release(pad->slot);
    memset(pad, 0, sizeof *pad);
}

// Maps a byte 0..255 onto -1..1 around the centre 127.5, and sign -1 flips the axis. For example,
// 0 gives -1.0 with sign 1 and +1.0 with sign -1, and 128 gives about 0.004.
static f32 gamepad_axis(u8 v, f32 sign) { return ((f32)v - 127.5f) / (127.5f * sign); }

// Reads four stick bytes at sticks, three button bytes at buttons and two trigger bytes at
// triggers. The caller must have checked that the report reaches the highest of these offsets.
static void gamepad_decode_hid(const u8* q, u32 sticks, u32 buttons, u32 triggers, KxPadState* out) {
    out->connected = 1;
    out->left_x = gamepad_axis(q[sticks], 1.0f);
    out->left_y = gamepad_axis(q[sticks + 1], -1.0f);
    out->right_x = gamepad_axis(q[sticks + 2], 1.0f);
    out->right_y = gamepad_axis(q[sticks + 3], -1.0f);
    out->left_trigger = (f32)q[triggers] / 255.0f;
    out->right_trigger = (f32)q[triggers + 1] / 255.0f;
    const u8 b0 = q[buttons], b1 = q[buttons + 1], b2 = q[buttons + 2];
    // The hat: 0 up, then clockwise in eighths; 8 and above is released.
    static const u8 hat[8] = {0x1, 0x9, 0x8, 0xA, 0x2, 0x6, 0x4, 0x5};  // up 1, down 2, left 4, right 8
    u32 bits = 0;
    // The low nibble of the first button byte is the hat, and its direction bits land at bit 12
    // and up. For example, h = 1 gives 0x9, which sets bits 12 and 15.
    const u32 h = b0 & 0x0F;
    if (h < 8) bits |= (u32)hat[h] << 12;
    if (b0 & 0x10) bits |= 1u << 2;
    if (b0 & 0x20) bits |= 1u << 0;
    if (b0 & 0x40) bits |= 1u << 1;
    if (b0 & 0x80) bits |= 1u << 3;
    if (b1 & 0x01) bits |= 1u << 4;
    if (b1 & 0x02) bits |= 1u << 5;
    if (b1 & 0x10) bits |= 1u << 8;
    if (b1 & 0x20) bits |= 1u << 9;
    if (b1 & 0x40) bits |= 1u << 10;
    if (b1 & 0x80) bits |= 1u << 11;
    if (b2 & 0x01) bits |= 1u << 16;
    if (out->left_trigger > KX_TRIGGER_PRESSED) bits |= 1u << 6;
    if (out->right_trigger > KX_TRIGGER_PRESSED) bits |= 1u << 7;
    out->buttons = bits;
}

void gamepad_hid_report(const OsRawInput* input) {
    // The record is created here on demand as well, so a device whose arrival message was missed
    // still gets one.
    KxHidPad* pad = gamepad_hid_find(input->device, 1);
    if (!pad || pad->kind == KX_PAD_UNSUPPORTED) return;
    if (pad->slot < 0) {
        pad->slot = gamepad_slot_alloc();
        if (pad->slot < 0) return;
    }
    // One raw-input record can carry n reports of s bytes each, and only the last, newest one is
    // decoded.
    const u32 s = input->hid_size, n = input->hid_count;
    if (n == 0) return;
    // The sizes come with the report: they must describe bytes the record really holds.
    if (s == 0 || (u64)s * n > input->hid_bytes || input->hid_bytes > sizeof input->hid) return;
    const u8* q = input->hid + (u64)s * (n - 1);
    // bluetooth is set when the first byte is not 0x01 or the report is short.
    // gamepad_rumble_output uses it to pick the output layout.
    pad->bluetooth = q[0] != 0x01 || s < 64;
    if (s < 10) return;
    KxPadState* out = &kx_pads.slots[pad->slot];
    // For KX_PAD_DUALSENSE, every field of report 0x31 sits one byte later than in the full 0x01
    // report, hence e = 1. With e = 1 the last byte read is 11, so s must be at least 12.
    if (pad->kind == KX_PAD_DUALSENSE && (q[0] == 0x31 || (q[0] == 0x01 && s >= 64))) {
        const u32 e = q[0] == 0x31 ? 1u : 0u;
        if (s < 11 + e) return;
        gamepad_decode_hid(q, 1 + e, 8 + e, 5 + e, out);
        return;
    }
    u32 e;
    // e is the field shift: 0 for report 0x01, or 2 for report 0x11 from a KX_PAD_DUALSHOCK4; any
    // other report is ignored. In this layout the button and trigger offsets are swapped relative
    // to the branch above.
    if (q[0] == 0x01) e = 0;
    else if (q[0] == 0x11 && pad->kind == KX_PAD_DUALSHOCK4) e = 2;
    else return;
    // The minimum size covers the highest byte read. The triggers end at offset 9 + e, so 10 bytes
    // are needed with e = 0 and 12 with e = 2.
    if (s < (e ? 12u : 10u)) return;
    gamepad_decode_hid(q, 1 + e, 5 + e, 8 + e, out);
}

// Updates bit by bit with no final inversion, so runs can be chained by passing back the previous
// result, and the caller inverts. 0u - (crc & 1) is all ones when the low bit is set, which
// selects the polynomial without a branch.
u32 gamepad_crc32(u32 crc, const u8* bytes, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (u32 k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

// duration is in milliseconds against a nanosecond clock, and 0 never expires. For example, start
// 1,000,000,000 and now 1,250,000,000 give 250 ms, so a 250 ms rumble is over.
static b32 gamepad_rumble_over(u64 start, u32 duration, u64 now) {
    return duration && (now - start) / 1000000ull >= duration;
}

// Keeps at most one output write in flight per pad: while the previous write is still pending,
// nothing happens. Once it finishes, an expired rumble becomes a zero-strength report and any
// dirty state is written.
static void gamepad_rumble_output(KxHidPad* p, u64 now) {
    const GamepadBackend* b = os_gamepad_backend();
    if (!p->output || !b->write_output) return;
    if (p->write_pending) {
        // Without a poll_output callback, a pending write counts as finished.
        if (b->poll_output && b->poll_output(b->ctx, p->output) == OS_PAD_WRITE_PENDING) return;
        p->write_pending = 0;
    }
    if (gamepad_rumble_over(p->rumble_start, p->rumble_duration, now)) {
        p->rumble_dirty = 1;
        p->low_motor = p->high_motor = 0.0f;
        p->rumble_start = 0;
        p->rumble_duration = 0;
    }
    if (!p->rumble_dirty) return;
    p->rumble_dirty = 0;
    // The report length was learned when the output handle was opened.
    const u32 length = p->output_length < KX_HID_OUTPUT_BYTES ? p->output_length : (u32)KX_HID_OUTPUT_BYTES;
    // Clears the report length and the checksummed region, so fields not set below are sent as
    // zero.
    memset(p->output_buffer, 0, length);
    memset(p->output_buffer + 2, 0, 76);
    // Motor strengths are clamped to 0..1 and rounded to bytes; for example, 0.5 gives 128.
    const f32 lo = p->low_motor < 0.0f ? 0.0f : (p->low_motor > 1.0f ? 1.0f : p->low_motor);
    const f32 hi = p->high_motor < 0.0f ? 0.0f : (p->high_motor > 1.0f ? 1.0f : p->high_motor);
    const u8 big = (u8)(lo * 255.0f + 0.5f), small = (u8)(hi * 255.0f + 0.5f);
    u8* o = p->output_buffer;
    b32 checksum = 0;
    // bluetooth comes from the last input report, so a pad that has not reported yet uses the USB
    // layout of its kind.
    if (p->kind == KX_PAD_DUALSHOCK4 && !p->bluetooth) {
        o[0] = 0x05, o[1] = 0x01, o[4] = small, o[5] = big;
    } else if (p->kind == KX_PAD_DUALSHOCK4) {
        o[0] = 0x11, o[1] = 0xC4, o[3] = 0x01, o[6] = small, o[7] = big;
        checksum = 1;
    } else if (!p->bluetooth) {
        o[0] = 0x02, o[1] = 0x03, o[3] = small, o[4] = big;
    } else {
        o[0] = 0x31, o[1] = 0x02, o[2] = 0x03, o[4] = small, o[5] = big;
        checksum = 1;
    }
    if (checksum) {
        // The checksum covers the first 74 bytes and is stored little-endian in bytes 74..77.
        const u32 crc = ~gamepad_crc32(0x1525D2B6u, o, 74);  // the register after the 0xA2 prefix
        o[74] = (u8)crc, o[75] = (u8)(crc >> 8), o[76] = (u8)(crc >> 16), o[77] = (u8)(crc >> 24);
    }
    // A pending result marks the write as in flight, so the next call waits for it. A failure is
    // only logged, and because rumble_dirty is already cleared, the same strengths are not retried
    // until they change.
    const u32 r = b->write_output(b->ctx, p->output, o, length);
    if (r == OS_PAD_WRITE_PENDING) p->write_pending = 1;
    else if (r != OS_PAD_WRITE_DONE)
        LOG_WARN("entrypoint", "gamepad: slot % rumble write failed (%)", fa_i32(p->slot), fa_u32(r));
}

// One clock reading serves all pads in this pass. Expired XInput rumble is stopped by writing zero
// strengths to connected users, and every HID record in use goes through gamepad_rumble_output.
void gamepad_poll_hid(void) {
    const u64 now = os_now_ns();
    const GamepadBackend* b = os_gamepad_backend();
    for (u32 u = 0; u < KX_XINPUT_USERS; ++u) {
        KxXInputUser* user = &kx_pads.users[u];
        // A user with no duration never expires, so a rumble without a duration lasts until
        // something changes it.
        if (!gamepad_rumble_over(user->rumble_start, user->rumble_duration, now)) continue;
        user->low_motor = user->high_motor = 0.0f;
        user->rumble_start = 0;
        user->rumble_duration = 0;
        if (user->connected && b->set_state) b->set_state(b->ctx, u, 0, 0);
    }
    for (KxHidPad& p : kx_pads.hid)
        if (p.device) gamepad_rumble_output(&p, now);
}
