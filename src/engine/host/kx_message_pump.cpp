/*
 * Turns the window's message queue into engine input. os_message_pump first re-delivers releases
 * held back by a full snapshot, then peeks messages until the queue is empty or WM_QUIT arrives.
 * Raw-input records are read by kx_pump_raw_input: mouse and keyboard become events in the host's
 * live snapshot through kx_pump_append, and HID records go to the gamepad code. Scan codes become
 * key codes in two steps, os_scancode_to_index then os_scancode_to_key. kx_keyboard_layout_read
 * runs that mapping backwards to record which key types each label character.
 */
#include "engine/host/kx_message_pump.h"

#include <string.h>

#include "engine/host/kx_engine.h"
#include "engine/host/kx_gamepad.h"
#include "engine/host/kx_window.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/unicode.h"
#include "os/os.h"
#include "os/os_window.h"

// Indexed by key code 0..82. A value of 0 means no label; otherwise it is 1 plus the key code that
// types the character naming this key.
static u8 kx_labels[KX_KEY_LABEL_COUNT];
// Keeps a leading surrogate between WM_CHAR messages, so a surrogate pair becomes one code point.
static Utf16Decoder kx_char_decoder;
// Records are read here first, and the static_assert keeps the memcpy into OsRawInput inside this
// buffer.
static u8 kx_raw_buffer[OS_RAW_INPUT_MAX_BYTES];
static_assert(sizeof(OsRawInput) <= OS_RAW_INPUT_MAX_BYTES, "a raw-input record fits the pump's buffer");
static u32 kx_pending_up[(KX_KEY_LABEL_COUNT + 31) / 32];  // releases that found the snapshot full
static u32 kx_dropped;                                     // events dropped since the last report
// Stays 0 until the first report, which lets the first drop be reported at once.
static u64 kx_dropped_reported_ns;

const u8* kx_keyboard_labels(void) { return kx_labels; }
u32 kx_pump_dropped_events(void) { return kx_dropped; }

// Without the E0 prefix, codes below 89 are their own index and the rest become 0 (unknown). E0
// codes move into 96..111 so they cannot collide with plain codes. For example, 0x1C is index 28
// plain and 96 with E0.
u32 os_scancode_to_index(u32 code, u32 e0) {
    if (!e0) return code < 89 ? code : 0;
    switch (code) {
        case 0x1C: return 96;
        case 0x1D: return 97;
        case 0x38: return 100;
        case 0x47: return 102;
        case 0x48: return 103;
        case 0x49: return 104;
        case 0x4B: return 105;
        case 0x4D: return 106;
        case 0x4F: return 107;
        case 0x50: return 108;
        case 0x51: return 109;
        case 0x52: return 110;
        case 0x53: return 111;
        default: return 0;
    }
}

// Index 0 and every entry holding 83 give no key. For example, index 28 and index 96 both map to
// key 53.
u32 os_scancode_to_key(u32 index) {
    static const u8 table[112] = {
        83, 54, 27, 28, 29, 30, 31, 32, 33, 34, 35, 26, 75, 76, 56, 55,  // 0..15
        16, 22, 4,  17, 19, 24, 20, 8,  14, 15, 72, 73, 53, 65, 0,  18,  // 16..31
        3,  5,  6,  7,  9,  10, 11, 77, 78, 74, 63, 82, 25, 23, 2,  21,  // 32..47
        1,  13, 12, 79, 80, 81, 64, 83, 67, 52, 83, 36, 37, 38, 39, 40,  // 48..63
        41, 42, 43, 44, 45, 83, 83, 83, 83, 83, 83, 83, 83, 83, 83, 83,  // 64..79
        83, 83, 83, 83, 83, 83, 83, 46, 47, 83, 83, 83, 83, 83, 83, 83,  // 80..95
        53, 66, 83, 83, 68, 83, 59, 48, 61, 50, 51, 60, 49, 62, 58, 57,  // 96..111
    };
    return index < 112 ? table[index] : (u32)KX_KEY_NONE;
}

// Appends when there is room. A release that finds no room waits in the pending set; any other
// event is dropped and counted.
static void kx_pump_append(KxInputSnapshot* s, u32 kind, u32 a, f32 b) {
    if (s->event_count < KX_INPUT_MAX_EVENTS) {
        KxInputEvent& e = s->events[s->event_count++];
        e.kind = kind;
        e.a = a;
        e.b = b;
        e.c = 0;
        return;
    }
    // Only releases of real key codes are kept. Each key has one bit, so repeated held releases of
    // the same key collapse into one.
    if (kind == KX_EVENT_UP && a < KX_KEY_LABEL_COUNT) {
        kx_pending_up[a / 32] |= 1u << (a % 32);
        return;
    }
    ++kx_dropped;
}

// Runs at the start of each pump, so held releases enter the snapshot ahead of new input. It stops
// when the snapshot fills and leaves the remaining bits for the next pump. Each bit is cleared
// before appending, and room was just checked, so the append cannot re-queue it.
static void kx_pump_deliver_pending(KxInputSnapshot* s) {
    for (u32 k = 0; k < KX_KEY_LABEL_COUNT && s->event_count < KX_INPUT_MAX_EVENTS; ++k) {
        const u32 bit = 1u << (k % 32);
        if (!(kx_pending_up[k / 32] & bit)) continue;
        kx_pending_up[k / 32] &= ~bit;
        kx_pump_append(s, KX_EVENT_UP, k, 0.0f);
    }
}

static void kx_pump_report_drops(void) {
    if (!kx_dropped) return;
    const u64 now = os_now_ns();
    // Limits the warning to one per second; drops keep adding up in kx_dropped until a report
    // resets the count.
    if (kx_dropped_reported_ns && now - kx_dropped_reported_ns < 1000000000ull) return;
    LOG_WARN("entrypoint", "os_message_pump: % input events dropped (more than % between frames)", fa_u32(kx_dropped),
             fa_u32(KX_INPUT_MAX_EVENTS));
    kx_dropped = 0;
    kx_dropped_reported_ns = now;
}

static void kx_pump_mouse(KxInputSnapshot* s, const OsRawInput* r) {
    const f32 scale = kx_window_state()->device_scale;
    // Absolute positions do not feed the deltas, and relative counts are divided by device_scale.
    if (!(r->mouse_flags & MOUSE_MOVE_ABSOLUTE)) {
        s->mouse_dx += (f32)r->last_x / scale;
        s->mouse_dy += (f32)r->last_y / scale;
    }
    const u32 f = os_mouse_button_filter(r->mouse_button_flags);
    // Each of key codes 69, 70 and 71 has a down flag and an up flag. One record can carry several
    // flags, and they are appended in table order.
    static const struct { u32 flag, kind, key; } buttons[6] = {
        {0x01, KX_EVENT_DOWN, 69}, {0x02, KX_EVENT_UP, 69}, {0x04, KX_EVENT_DOWN, 70},
        {0x08, KX_EVENT_UP, 70},   {0x10, KX_EVENT_DOWN, 71}, {0x20, KX_EVENT_UP, 71},
    };
    for (const auto& b : buttons)
        if (f & b.flag) kx_pump_append(s, b.kind, b.key, 0.0f);
    // The wheel data is a signed 16-bit value, so the cast to i16 makes turns in the negative
    // direction negative before scaling.
    if (f & RI_MOUSE_WHEEL) kx_pump_append(s, KX_EVENT_WHEEL, 0, (f32)(i16)r->mouse_button_data * 0.008333334f);
}

static void kx_pump_keyboard(KxInputSnapshot* s, const OsRawInput* r) {
    u32 scan = r->make_code;
    u32 e0 = (r->key_flags & RI_KEY_E0) ? 1u : 0u;
    // When a record has no scan code, the virtual key is mapped back to one, and the high byte of
    // the result reports an E0 prefix.
    if (scan == 0 && r->vkey != 0) {
        const u32 m = os_win_map_virtual_key(r->vkey, MAPVK_VK_TO_VSC_EX);
        scan = m & 0xFF;
        e0 = e0 || ((m >> 8) & 0xFF) == 0xE0;
    }
    // E0-prefixed 0x2A and 0x36 are skipped, so the shift codes that come with some extended keys
    // do not show up as shift presses.
    if (e0 && (scan == 0x2A || scan == 0x36)) return;
    const u32 key = os_scancode_to_key(os_scancode_to_index(scan, e0));
    if (key == KX_KEY_NONE) return;
    kx_pump_append(s, (r->key_flags & RI_KEY_BREAK) ? KX_EVENT_UP : KX_EVENT_DOWN, key, 0.0f);
}

static void kx_pump_raw_input(KxInputSnapshot* s, i64 handle) {
    // The first call only asks for the record's size. Records larger than the buffer are skipped,
    // and so is a record whose second read returns a different size.
    const u32 size = os_win_get_raw_input_data(handle, nullptr, 0);
    if (size == 0 || size > OS_RAW_INPUT_MAX_BYTES) return;
    if (os_win_get_raw_input_data(handle, kx_raw_buffer, sizeof kx_raw_buffer) != size) return;
    OsRawInput r;
    memcpy(&r, kx_raw_buffer, sizeof r);
    if (r.type == RIM_TYPEMOUSE) kx_pump_mouse(s, &r);
    else if (r.type == RIM_TYPEKEYBOARD) kx_pump_keyboard(s, &r);
    else if (r.type == RIM_TYPEHID) gamepad_hid_report(&r);
}

// Returns the last peek result: 0 when the queue ran dry, nonzero when WM_QUIT ended the loop,
// possibly with messages left.
i32 os_message_pump(void) {
    KxHostState* host = kx_host_state();
    KxInputSnapshot* s = &host->live_input;
    kx_pump_deliver_pending(s);
    OsMsg msg;
    i32 got = 0;
    while ((got = os_win_peek_message(&msg)) != 0) {
        if (msg.message == WM_QUIT) {
            // A release store, so a thread that reads quit_requested with acquire sees it; the
            // loop stops at once.
            __atomic_store_n(&host->quit_requested, 1u, __ATOMIC_RELEASE);
            break;
        }
        switch (msg.message) {
            case WM_INPUT_DEVICE_CHANGE:
                // An arrival creates a HID record whose kind is read now and whose slot is taken
                // later. A removal closes whatever record the handle has, and gamepad_hid_close
                // accepts the null returned for an unknown handle.
                if (msg.wparam == GIDC_ARRIVAL) gamepad_hid_find((u64)msg.lparam, 1);
                else gamepad_hid_close(gamepad_hid_find((u64)msg.lparam, 0));
                break;
            case WM_INPUT: kx_pump_raw_input(s, msg.lparam); break;
            case WM_CHAR: {
                u32 cp;
                // utf16_feed yields a code point only once it is complete, so a lone leading
                // surrogate appends nothing yet.
                if (utf16_feed(&kx_char_decoder, (u16)msg.wparam, &cp)) kx_pump_append(s, KX_EVENT_CHAR, cp, 0.0f);
                break;
            }
            // Bit 29 of lparam is set when Alt is held, so only Alt+F4 raises the quit request
            // here.
            case WM_SYSKEYDOWN:
            case WM_SYSKEYUP:
                // System keys never reach the default procedure: no menu by Alt or F10.
                if (msg.wparam == VK_F4 && (msg.lparam >> 29 & 1))
                    __atomic_store_n(&host->quit_requested, 1u, __ATOMIC_RELEASE);
                break;
            default: os_win_dispatch_message(&msg); break;
        }
    }
    kx_pump_report_drops();
    return got;
}

// The label key that a typed character names, or 83.
static u32 kx_label_key(u32 ch) {
    // Letters map to 0..25, digits to 26..35 and the punctuation characters to 72..82 in string
    // order, so '[' gives 72 and '\\' gives 82.
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= '0' && ch <= '9') return 26 + (ch - '0');
    static const char punct[] = "[]`-=;',./\\";
    for (u32 i = 0; punct[i]; ++i)
        if ((u32)punct[i] == ch) return 72 + i;
    return KX_KEY_NONE;
}

// For each key code that can carry a label (0..35 and 72..82), finds the first plain scan code
// that maps to it, asks the layout which character that key types, and files the key under the
// label key that character names. For example, if key 16 types 'A', labels[0] becomes 17 unless
// key 0 itself types 'A'.
void kx_keyboard_layout_read(void) {
    KX_ASSERTF(is_main_thread(), "%", fa_cstr("is_main_thread()"));
    memset(kx_labels, 0, sizeof kx_labels);
    u32 count = 0;
    for (u32 i = 0; i < 83; ++i) {
        if (!(i <= 35 || (i >= 72 && i <= 82))) continue;
        u32 c = 0;
        for (u32 code = 1; code <= 127 && !c; ++code) {
            const u32 index = os_scancode_to_index(code, 0);
            if (index && os_scancode_to_key(index) == i) c = index >= 89 ? code + 0xE000 : code;
        }
        if (!c) continue;
        const u32 vk = os_win_map_virtual_key(c, MAPVK_VSC_TO_VK_EX);
        const u32 ch = os_win_map_virtual_key(vk, MAPVK_VK_TO_CHAR);
        // Control characters, DEL and surrogate halves cannot name a label, and only characters
        // that encode as one UTF-8 byte get through the next check.
        if (ch < 32 || ch == 127 || (ch >= 0xD800 && ch <= 0xDFFF)) continue;
        const u32 upper = os_win_char_upper((u16)ch);
        char utf8[4];
        if (utf8_encode_codepoint(upper, utf8) != 1) continue;
        const u32 e = kx_label_key(upper);
        if (e == KX_KEY_NONE) continue;
        // A key's own character always takes its label; otherwise the first key found keeps it.
        // count counts labels set from other keys.
        if (kx_labels[e] == 0 || i == e) {
            kx_labels[e] = (u8)(i + 1);
            if (i != e) ++count;
        }
    }
    LOG_INFO("entrypoint", "keyboard: layout read, % shortcut labels on other keys", fa_u32(count));
}
