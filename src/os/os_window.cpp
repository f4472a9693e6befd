/*
 * Keeps a single window's state in memory and answers a message-style window API from it; every
 * call compares its handle with that one record. Posted messages pass through a 256-entry ring
 * under a spin lock and come out through peek. Send and dispatch call the window procedure
 * directly. Changes to position or show state recompute the client rectangle from the DPI-scaled
 * frame and report WM_SIZE. Flags in the record can force creation, raw-input registration or
 * drag-drop registration to fail. The file also holds lazily built US/AZERTY scan-code tables, a
 * blocking queue for the drop thread, and the pad backend pointer.
 */
#include "os/os_window.h"

#include <pthread.h>
#include <string.h>

// Window and cursor handles are built from OS_WIN_HANDLE and OS_WIN_CURSOR_BASE, so neither is
// ever 0.
enum { OS_WIN_QUEUE = 256, OS_WIN_RAW_SLOTS = 64, OS_WIN_HANDLE = 0x10001, OS_WIN_CURSOR_BASE = 0x20000 };

static OsFakeWindow os_win;
// Set by os_win_create and cleared by os_win_reset; the record's handle alone does not mean a
// window exists.
static u32 os_win_exists;
static u32 os_win_monitor_dpi = 96;
static f32 os_win_monitor_hz = 60.0f;

// The queue: a ring guarded by a spin lock, so a console control thread may post.
static u32 os_win_lock_word;
// os_win_queue_head indexes the oldest message and os_win_queue_count is how many are queued. A
// new message goes at (head + count) % OS_WIN_QUEUE.
static OsMsg os_win_queue[OS_WIN_QUEUE];
static u32 os_win_queue_head, os_win_queue_count;
// Ring of raw-input records whose handle is slot + 1, so 0 is never a handle. A slot is
// overwritten 64 posts later, whether or not it was read.
static OsRawInput os_win_raw[OS_WIN_RAW_SLOTS];
static u32 os_win_raw_next;

static void os_win_lock(void) {
    u32 expected = 0;
    // A failed compare-exchange stores the current value in expected, so expected must be set back
    // to 0 before retrying. The acquire pairs with the release store in os_win_unlock.
    while (!__atomic_compare_exchange_n(&os_win_lock_word, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        expected = 0;
        __builtin_ia32_pause();
    }
}
static void os_win_unlock(void) { __atomic_store_n(&os_win_lock_word, 0u, __ATOMIC_RELEASE); }

// Restores the state a fresh process has: no window, empty queues, 96 DPI and 60 Hz.
void os_win_reset(void) {
    os_win_lock();
    memset(&os_win, 0, sizeof os_win);
    os_win_exists = 0;
    os_win_monitor_dpi = 96;
    os_win_monitor_hz = 60.0f;
    os_win_queue_head = os_win_queue_count = 0;
    os_win_raw_next = 0;
    os_win_unlock();
}

OsFakeWindow* os_win_fake(void) { return &os_win; }
u32 os_win_screen_dpi(void) { return os_win_monitor_dpi; }
// A DPI of 0 means the default 96; os_win_set_monitor_refresh likewise maps a non-positive rate to
// 60.
void os_win_set_screen_dpi(u32 dpi) { os_win_monitor_dpi = dpi ? dpi : 96; }
f32 os_win_monitor_refresh(void) { return os_win_monitor_hz; }
void os_win_set_monitor_refresh(f32 hz) { os_win_monitor_hz = hz > 0.0f ? hz : 60.0f; }
// Handle 0 is never a window, and a reset clears exists even while the record still holds the old
// handle.
b32 os_win_is_window(OsWindow window) { return window != 0 && os_win_exists && window == os_win.handle; }

static i32 os_rect_w(const OsRect& r) { return r.right - r.left; }
static i32 os_rect_h(const OsRect& r) { return r.bottom - r.top; }

// The frame around the client area at the window's DPI: borders of 8 and a caption of 23 at 96.
static i32 os_win_border(void) { return (i32)(8 * os_win.dpi / 96); }
static i32 os_win_caption(void) { return (i32)(23 * os_win.dpi / 96); }

// Insets the window rectangle by the frame. At 96 DPI, a window from (100,100) to (900,700) gets
// the client rectangle (108,131)-(892,692). The clamps keep a window smaller than its frame from
// getting a negative client size.
static void os_win_place(const OsRect& r) {
    os_win.window_rect = r;
    os_win.client.left = r.left + os_win_border();
    os_win.client.top = r.top + os_win_border() + os_win_caption();
    os_win.client.right = r.right - os_win_border();
    os_win.client.bottom = r.bottom - os_win_border();
    if (os_win.client.right < os_win.client.left) os_win.client.right = os_win.client.left;
    if (os_win.client.bottom < os_win.client.top) os_win.client.bottom = os_win.client.top;
}

static void os_win_send_size(void) {
    // Packs the client height in the high 16 bits of lparam and the width in the low 16, so 784 x
    // 561 becomes (561 << 16) | 784. A minimized window reports 0 x 0.
    u64 kind = os_win.minimized ? SIZE_MINIMIZED : os_win.zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED;
    i32 w = os_win.minimized ? 0 : os_rect_w(os_win.client), h = os_win.minimized ? 0 : os_rect_h(os_win.client);
    os_win_send_message(os_win.handle, WM_SIZE, kind, (i64)(((u32)h << 16) | ((u32)w & 0xFFFF)));
}

// Only one window may exist at a time. fail_raw_input is carried across the clear so it can be set
// before creation; every other field, fail_create included, starts at zero. width and height size
// the outer rectangle at (100,100), so the client area is smaller by the frame.
OsWindow os_win_create(OsWindowProc proc, i32 width, i32 height) {
    if (os_win_exists || os_win.fail_create || !proc) return 0;
    const u32 fail_raw = os_win.fail_raw_input;
    memset(&os_win, 0, sizeof os_win);
    os_win.fail_raw_input = fail_raw;
    os_win.handle = OS_WIN_HANDLE;
    os_win.proc = proc;
    os_win.dpi = os_win_monitor_dpi;
    os_win.cursor_show_count = 0;
    OsRect r = {100, 100, 100 + width, 100 + height};
    os_win_place(r);
    os_win.normal = r;
    os_win_exists = 1;
    return os_win.handle;
}

// When the queue is empty, out is left untouched and false is returned.
b32 os_win_peek_message(OsMsg* out) {
    os_win_lock();
    const b32 got = os_win_queue_count > 0;
    if (got) {
        *out = os_win_queue[os_win_queue_head];
        os_win_queue_head = (os_win_queue_head + 1) % OS_WIN_QUEUE;
        --os_win_queue_count;
    }
    os_win_unlock();
    return got;
}

// A full queue drops the message and returns false. The window handle is not checked, so messages
// for handle 0 are accepted.
b32 os_win_post_message(OsWindow window, u32 message, u64 wparam, i64 lparam) {
    os_win_lock();
    const b32 ok = os_win_queue_count < OS_WIN_QUEUE;
    if (ok) {
        OsMsg& m = os_win_queue[(os_win_queue_head + os_win_queue_count) % OS_WIN_QUEUE];
        m.window = window;
        m.message = message;
        m.wparam = wparam;
        m.lparam = lparam;
        ++os_win_queue_count;
    }
    os_win_unlock();
    return ok;
}

// Posted with window 0, so os_win_dispatch_message ignores it; the loop has to recognise WM_QUIT
// by its message.
void os_win_post_quit_message(i32 code) { os_win_post_message(0, WM_QUIT, (u64)(i64)code, 0); }

// Runs synchronously on the calling thread, bypassing the queue and its lock. It returns 0 without
// calling anything when there is no window or the handle differs.
i64 os_win_send_message(OsWindow window, u32 message, u64 wparam, i64 lparam) {
    if (!os_win_exists || window != os_win.handle || !os_win.proc) return 0;
    return os_win.proc(window, message, wparam, lparam);
}

i64 os_win_dispatch_message(const OsMsg* msg) {
    if (!msg->window) return 0;
    return os_win_send_message(msg->window, msg->message, msg->wparam, msg->lparam);
}

// The system frame: the caption band and the borders answer hit tests; the rest is client.
static i64 os_win_default_hit_test(i64 lparam) {
    const i32 x = (i32)(i16)(lparam & 0xFFFF), y = (i32)(i16)((lparam >> 16) & 0xFFFF);
    const OsRect& w = os_win.window_rect;
    const OsRect& c = os_win.client;
    if (x < w.left || x >= w.right || y < w.top || y >= w.bottom) return 0;
    if (x >= c.left && x < c.right && y >= c.top && y < c.bottom) return HTCLIENT;
    if (y < w.top + os_win_border()) return HTTOP;
    if (y < c.top) return HTCAPTION;
    if (x < c.left) return HTLEFT;
    if (x >= c.right) return HTRIGHT;
    return HTBOTTOM;
}

i64 os_win_def_window_proc(OsWindow window, u32 message, u64 wparam, i64 lparam) {
    (void)window;
    (void)wparam;
    switch (message) {
        case WM_NCHITTEST: return os_win_default_hit_test(lparam);
        // Only hides: the window still exists and its handle stays valid.
        case WM_CLOSE: os_win.shown = 0; return 0;  // the default destroys the window
        case WM_SYSKEYDOWN:
            // The default closes the window on Alt+F4 and opens the menu on F10.
            if (wparam == VK_F4 && (lparam >> 29 & 1)) os_win_post_message(os_win.handle, WM_CLOSE, 0, 0);
            return 0;
        default: return 0;
    }
}

// The slot is taken under the lock, and the message is posted after the lock is released, because
// posting takes the same spin lock. If the queue is full, the record is stored anyway and false is
// returned.
b32 os_win_post_raw_input(const OsRawInput* input) {
    os_win_lock();
    const u32 slot = os_win_raw_next++ % OS_WIN_RAW_SLOTS;
    os_win_raw[slot] = *input;
    os_win_unlock();
    return os_win_post_message(os_win.handle, WM_INPUT, 0, (i64)slot + 1);
}

// A null out asks for the record size. Valid handles are 1..OS_WIN_RAW_SLOTS, matching slot + 1
// from os_win_post_raw_input.
u32 os_win_get_raw_input_data(i64 handle, void* out, u32 capacity) {
    if (handle < 1 || handle > OS_WIN_RAW_SLOTS) return 0;
    if (!out) return (u32)sizeof(OsRawInput);
    if (capacity < sizeof(OsRawInput)) return 0;
    os_win_lock();
    memcpy(out, &os_win_raw[handle - 1], sizeof(OsRawInput));
    os_win_unlock();
    return (u32)sizeof(OsRawInput);
}

// fail_raw_input forces this call to refuse.
b32 os_win_register_raw_input(OsWindow window) {
    if (!os_win_exists || window != os_win.handle || os_win.fail_raw_input) return 0;
    os_win.raw_input_registered = 1;
    return 1;
}

b32 os_win_get_client_rect(OsWindow window, OsRect* out) {
    if (window != os_win.handle || !os_win_exists) return 0;
    *out = OsRect{0, 0, os_win.minimized ? 0 : os_rect_w(os_win.client), os_win.minimized ? 0 : os_rect_h(os_win.client)};
    return 1;
}

b32 os_win_get_window_rect(OsWindow window, OsRect* out) {
    if (window != os_win.handle || !os_win_exists) return 0;
    *out = os_win.window_rect;
    return 1;
}

u32 os_win_get_dpi(OsWindow window) { return window == os_win.handle ? os_win.dpi : 96; }

// w and h size the outer rectangle. normal is remembered only in the restored state, so a later
// restore returns to the last restored geometry. WM_SIZE is sent on every call.
b32 os_win_set_window_pos(OsWindow window, i32 x, i32 y, i32 w, i32 h) {
    if (window != os_win.handle || !os_win_exists) return 0;
    OsRect r = {x, y, x + w, y + h};
    os_win_place(r);
    if (!os_win.minimized && !os_win.zoomed) os_win.normal = r;
    os_win.dpi = os_win.dpi ? os_win.dpi : 96;
    os_win_send_size();
    return 1;
}

// Returns whether the window was visible before the call. SW_HIDE returns without sending WM_SIZE.
// Minimizing sets only the flag and keeps the geometry. Maximizing places the window at a fixed
// rectangle at the origin. A restore from minimized clears only minimized, so a maximized window
// stays maximized and keeps its place; a restore from maximized clears the zoom and moves the
// window back to normal.
b32 os_win_show_window(OsWindow window, u32 cmd) {
    if (window != os_win.handle || !os_win_exists) return 0;
    const b32 was_visible = os_win.shown;
    os_win.show_cmd_last = cmd;
    switch (cmd) {
        case SW_HIDE: os_win.shown = 0; return was_visible;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED: os_win.minimized = 1; break;
        case SW_MAXIMIZE:
            os_win.minimized = 0;
            os_win.zoomed = 1;
            os_win.arranged = 0;
            os_win_place(OsRect{0, 0, 1920, 1040});
            break;
        case SW_RESTORE:
        case SW_SHOWNORMAL:
            if (os_win.minimized) os_win.minimized = 0;
            else if (os_win.zoomed) os_win.zoomed = 0;
            if (!os_win.zoomed) os_win_place(os_win.normal);
            break;
        default: break;  // SW_SHOW: shown as it is
    }
    os_win.shown = 1;
    os_win_send_size();
    return was_visible;
}

b32 os_win_is_zoomed(OsWindow window) { return window == os_win.handle && os_win.zoomed; }
b32 os_win_is_iconic(OsWindow window) { return window == os_win.handle && os_win.minimized; }
b32 os_win_is_arranged(OsWindow window) { return window == os_win.handle && os_win.arranged; }

b32 os_win_get_placement(OsWindow window, OsWindowPlacement* out) {
    // The caller must set length to sizeof(OsWindowPlacement), otherwise the call fails without
    // writing anything else.
    if (window != os_win.handle || !os_win_exists || out->length != sizeof(OsWindowPlacement)) return 0;
    out->flags = 0;
    out->show_cmd = os_win.minimized ? SW_SHOWMINIMIZED : os_win.zoomed ? SW_MAXIMIZE : SW_SHOWNORMAL;
    out->min_x = out->min_y = -1;
    out->max_x = out->max_y = -1;
    out->normal = os_win.normal;
    return 1;
}

// Always leaves the window restored at p->normal. It does not send WM_SIZE or change visibility.
b32 os_win_set_placement(OsWindow window, const OsWindowPlacement* p) {
    if (window != os_win.handle || !os_win_exists || p->length != sizeof(OsWindowPlacement)) return 0;
    os_win.normal = p->normal;
    os_win.minimized = os_win.zoomed = 0;
    os_win_place(p->normal);
    return 1;
}

void os_win_update_window(OsWindow window) {
    if (window == os_win.handle) ++os_win.update_calls;
}

// Subtracts the client area's screen origin; os_win_client_to_screen adds it back. An unknown
// handle leaves both values untouched.
void os_win_screen_to_client(OsWindow window, i32* x, i32* y) {
    if (window != os_win.handle) return;
    *x -= os_win.client.left;
    *y -= os_win.client.top;
}

void os_win_client_to_screen(OsWindow window, i32* x, i32* y) {
    if (window != os_win.handle) return;
    *x += os_win.client.left;
    *y += os_win.client.top;
}

void os_win_get_cursor_pos(i32* x, i32* y) {
    *x = os_win.cursor_x;
    *y = os_win.cursor_y;
}

void os_win_set_cursor_pos(i32 x, i32 y) {
    os_win.cursor_x = x;
    os_win.cursor_y = y;
}

// A null rect removes the clip. Otherwise the cursor is pulled inside the rectangle, whose right
// and bottom edges are exclusive: with (0,0,100,100), a cursor at x = 150 moves to 99.
void os_win_clip_cursor(const OsRect* rect) {
    os_win.cursor_clipped = rect != nullptr;
    os_win.cursor_clip = rect ? *rect : OsRect{};
    if (!rect) return;
    if (os_win.cursor_x < rect->left) os_win.cursor_x = rect->left;
    if (os_win.cursor_x >= rect->right) os_win.cursor_x = rect->right - 1;
    if (os_win.cursor_y < rect->top) os_win.cursor_y = rect->top;
    if (os_win.cursor_y >= rect->bottom) os_win.cursor_y = rect->bottom - 1;
}

b32 os_win_get_clip_cursor(OsRect* out) {
    if (!os_win.cursor_clipped) return 0;
    *out = os_win.cursor_clip;
    return 1;
}

// Returns the counter after the change; it starts at 0 when the window is created and may go
// negative.
i32 os_win_show_cursor(b32 show) { return os_win.cursor_show_count += show ? 1 : -1; }

// Shapes 0..9 get a handle; any other shape gives 0.
OsCursor os_win_load_cursor(u32 shape) { return shape <= 9 ? (OsCursor)(OS_WIN_CURSOR_BASE + shape) : 0; }

void os_win_set_cursor(OsCursor cursor) {
    os_win.cursor = cursor;
    ++os_win.set_cursor_calls;
}

// ---------------------------------------------------------------------------------------------
// Keyboard layouts: per scan code (0..0x58) the virtual key and the character it types unshifted
// (0: none or a dead key).

enum { OS_SCAN_COUNT = 0x59 };

struct OsKeyMap {
    u16 vk;
    u16 ch;
};

enum {
    VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_CAPITAL = 0x14, VK_ESCAPE = 0x1B, VK_SPACE = 0x20,
    VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24, VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27,
    VK_DOWN = 0x28, VK_INSERT = 0x2D, VK_DELETE = 0x2E, VK_MULTIPLY = 0x6A, VK_F1 = 0x70, VK_F11 = 0x7A,
    VK_F12 = 0x7B, VK_NUMLOCK = 0x90, VK_SCROLL = 0x91, VK_LSHIFT = 0xA0, VK_RSHIFT = 0xA1, VK_LCONTROL = 0xA2,
    VK_RCONTROL = 0xA3, VK_LMENU = 0xA4, VK_RMENU = 0xA5, VK_OEM_1 = 0xBA, VK_OEM_PLUS = 0xBB,
    VK_OEM_COMMA = 0xBC, VK_OEM_MINUS = 0xBD, VK_OEM_PERIOD = 0xBE, VK_OEM_2 = 0xBF, VK_OEM_3 = 0xC0,
    VK_OEM_4 = 0xDB, VK_OEM_5 = 0xDC, VK_OEM_6 = 0xDD, VK_OEM_7 = 0xDE, VK_OEM_8 = 0xDF, VK_OEM_102 = 0xE2,
};

static OsKeyMap os_layout[OS_SCAN_COUNT];
// No layout has this value, so the first lookup always builds a table.
static u32 os_layout_built = 0xFFFFFFFFu;

static void os_layout_set(u32 scan, u16 vk, u16 ch) { os_layout[scan] = OsKeyMap{vk, ch}; }

static void os_layout_build_us(void) {
    memset(os_layout, 0, sizeof os_layout);
    os_layout_set(0x01, VK_ESCAPE, 0x1B);
    // Scan codes 0x02..0x0A are the digits 1..9, with the virtual key equal to the digit's
    // character.
    for (u32 i = 0; i < 9; ++i) os_layout_set(0x02 + i, (u16)('1' + i), (u16)('1' + i));
    os_layout_set(0x0B, '0', '0');
    os_layout_set(0x0C, VK_OEM_MINUS, '-');
    os_layout_set(0x0D, VK_OEM_PLUS, '=');
    os_layout_set(0x0E, VK_BACK, 0x08);
    os_layout_set(0x0F, VK_TAB, 0x09);
    const char* rows[3] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
    const u32 starts[3] = {0x10, 0x1E, 0x2C};
    for (u32 r = 0; r < 3; ++r)
        for (u32 i = 0; rows[r][i]; ++i) os_layout_set(starts[r] + i, (u16)rows[r][i], (u16)rows[r][i]);
    os_layout_set(0x1A, VK_OEM_4, '[');
    os_layout_set(0x1B, VK_OEM_6, ']');
    os_layout_set(0x1C, VK_RETURN, 0x0D);
    os_layout_set(0x1D, VK_LCONTROL, 0);
    os_layout_set(0x27, VK_OEM_1, ';');
    os_layout_set(0x28, VK_OEM_7, '\'');
    os_layout_set(0x29, VK_OEM_3, '`');
    os_layout_set(0x2A, VK_LSHIFT, 0);
    os_layout_set(0x2B, VK_OEM_5, '\\');
    os_layout_set(0x33, VK_OEM_COMMA, ',');
    os_layout_set(0x34, VK_OEM_PERIOD, '.');
    os_layout_set(0x35, VK_OEM_2, '/');
    os_layout_set(0x36, VK_RSHIFT, 0);
    os_layout_set(0x37, VK_MULTIPLY, '*');
    os_layout_set(0x38, VK_LMENU, 0);
    os_layout_set(0x39, VK_SPACE, ' ');
    os_layout_set(0x3A, VK_CAPITAL, 0);
    // F1..F10 sit at scan codes 0x3B..0x44.
    for (u32 i = 0; i < 10; ++i) os_layout_set(0x3B + i, (u16)(VK_F1 + i), 0);
    os_layout_set(0x45, VK_NUMLOCK, 0);
    os_layout_set(0x46, VK_SCROLL, 0);
    os_layout_set(0x56, VK_OEM_102, '\\');
    os_layout_set(0x57, VK_F11, 0);
    os_layout_set(0x58, VK_F12, 0);
}

// French AZERTY: A and Q, Z and W swapped, M on the US semicolon key, symbols on the digit row.
static void os_layout_build_azerty(void) {
    // Starts from the US table. On the digit row only the characters change, so those keys keep
    // the digit virtual keys.
    os_layout_build_us();
    const u16 digit_row[10] = {'&', 0xE9, '"', '\'', '(', '-', 0xE8, '_', 0xE7, 0xE0};
    for (u32 i = 0; i < 10; ++i) os_layout[0x02 + i].ch = digit_row[i];
    os_layout_set(0x0C, VK_OEM_4, ')');
    os_layout_set(0x0D, VK_OEM_PLUS, '=');
    os_layout_set(0x10, 'A', 'A');
    os_layout_set(0x11, 'Z', 'Z');
    os_layout_set(0x1A, VK_OEM_6, 0);  // dead circumflex
    os_layout_set(0x1B, VK_OEM_1, '$');
    os_layout_set(0x1E, 'Q', 'Q');
    os_layout_set(0x27, 'M', 'M');
    os_layout_set(0x28, VK_OEM_3, 0xF9);
    os_layout_set(0x29, VK_OEM_7, 0xB2);
    os_layout_set(0x2B, VK_OEM_5, '*');
    os_layout_set(0x2C, 'W', 'W');
    os_layout_set(0x32, VK_OEM_COMMA, ',');
    os_layout_set(0x33, VK_OEM_PERIOD, ';');
    os_layout_set(0x34, VK_OEM_2, ':');
    os_layout_set(0x35, VK_OEM_8, '!');
    os_layout_set(0x56, VK_OEM_102, '<');
}

static u32 os_layout_current = OS_LAYOUT_US;

// os_win_set_keyboard_layout only records the choice; the table is rebuilt on the next lookup, and
// only when the choice differs from the last build.
static void os_layout_ensure(void) {
    if (os_layout_built == os_layout_current) return;
    if (os_layout_current == OS_LAYOUT_AZERTY) os_layout_build_azerty();
    else os_layout_build_us();
    os_layout_built = os_layout_current;
}

// Any unknown layout falls back to US.
void os_win_set_keyboard_layout(u32 layout) { os_layout_current = layout == OS_LAYOUT_AZERTY ? OS_LAYOUT_AZERTY : OS_LAYOUT_US; }

// Keys behind the E0 prefix, the same on every layout.
static const struct { u16 scan; u16 vk; } os_extended_keys[] = {
    {0x1D, VK_RCONTROL}, {0x38, VK_RMENU}, {0x47, VK_HOME}, {0x48, VK_UP}, {0x49, VK_PRIOR}, {0x4B, VK_LEFT},
    {0x4D, VK_RIGHT}, {0x4F, VK_END}, {0x50, VK_DOWN}, {0x51, VK_NEXT}, {0x52, VK_INSERT}, {0x53, VK_DELETE},
};

// Scan-to-key: a code whose high byte is 0xE0 is looked up among the extended keys, so 0xE048
// gives VK_UP, and any other code indexes the layout. Key-to-scan checks the extended keys first,
// so VK_RCONTROL gives 0xE01D, then returns the lowest layout scan code with that key. Key-to-char
// returns the unshifted character, 0 for dead keys, and uppercase for letters.
u32 os_win_map_virtual_key(u32 code, u32 map_type) {
    os_layout_ensure();
    switch (map_type) {
        case MAPVK_VSC_TO_VK_EX:
            if ((code & 0xFF00u) == 0xE000u) {
                for (const auto& k : os_extended_keys)
                    if (k.scan == (code & 0xFFu)) return k.vk;
                return 0;
            }
            return code < OS_SCAN_COUNT ? os_layout[code].vk : 0;
        case MAPVK_VK_TO_VSC_EX:
            for (const auto& k : os_extended_keys)
                if (k.vk == code) return 0xE000u | k.scan;
            // Scan 0 is never set, so the search starts at 1; os_win_map_virtual_key rejects code
            // 0 in the char lookup for the same reason, since empty entries have key 0.
            for (u32 s = 1; s < OS_SCAN_COUNT; ++s)
                if (os_layout[s].vk == code) return s;
            return 0;
        case MAPVK_VK_TO_CHAR:
            if (code == 0) return 0;
            for (u32 s = 1; s < OS_SCAN_COUNT; ++s)
                if (os_layout[s].vk == code) return os_layout[s].ch;
            return 0;
        default: return 0;
    }
}

// ASCII and the Latin-1 lowercase block, except 0xF7, shift down by 32: 'a' (0x61) becomes 'A'
// (0x41). Every other value is returned unchanged.
u16 os_win_char_upper(u16 c) {
    if (c >= 'a' && c <= 'z') return (u16)(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return (u16)(c - 32);
    return c;
}

// ---------------------------------------------------------------------------------------------
// The drop thread's queue

enum { OS_WIN_THREAD_QUEUE = 64 };
static pthread_mutex_t os_win_thread_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t os_win_thread_cond = PTHREAD_COND_INITIALIZER;
static u32 os_win_thread_queue[OS_WIN_THREAD_QUEUE];
static u32 os_win_thread_head, os_win_thread_count;

// A full queue drops the message and returns false; the signal is sent either way.
b32 os_win_post_thread_message(u32 message) {
    pthread_mutex_lock(&os_win_thread_mutex);
    const b32 ok = os_win_thread_count < OS_WIN_THREAD_QUEUE;
    if (ok) os_win_thread_queue[(os_win_thread_head + os_win_thread_count++) % OS_WIN_THREAD_QUEUE] = message;
    pthread_cond_signal(&os_win_thread_cond);
    pthread_mutex_unlock(&os_win_thread_mutex);
    return ok;
}

// Blocks until a message is queued, then fills out after the lock is released, with only message
// set. It returns 0 for WM_QUIT, so a loop that runs while the result is positive ends there.
i32 os_win_get_thread_message(OsMsg* out) {
    pthread_mutex_lock(&os_win_thread_mutex);
    while (os_win_thread_count == 0) pthread_cond_wait(&os_win_thread_cond, &os_win_thread_mutex);
    const u32 message = os_win_thread_queue[os_win_thread_head];
    os_win_thread_head = (os_win_thread_head + 1) % OS_WIN_THREAD_QUEUE;
    --os_win_thread_count;
    pthread_mutex_unlock(&os_win_thread_mutex);
    memset(out, 0, sizeof *out);
    out->message = message;
    return message == WM_QUIT ? 0 : 1;
}

// Returns 0 on success, OS_E_INVALIDARG for an unknown or missing window, and OS_E_FAIL when
// fail_drag_drop is set.
u32 os_win_register_drag_drop(OsWindow window) {
    if (window != os_win.handle || !os_win_exists) return OS_E_INVALIDARG;
    if (os_win.fail_drag_drop) return OS_E_FAIL;
    os_win.drag_drop_registered = 1;
    return 0;
}

void os_win_revoke_drag_drop(OsWindow window) {
    if (window == os_win.handle) os_win.drag_drop_registered = 0;
}

// ---------------------------------------------------------------------------------------------
// Pads: this machine has no pad libraries.

static const GamepadBackend os_gamepad_none = {};
// Never null: setting a null backend restores the empty one.
static const GamepadBackend* os_gamepad_current = &os_gamepad_none;

void os_gamepad_set_backend(const GamepadBackend* backend) { os_gamepad_current = backend ? backend : &os_gamepad_none; }
const GamepadBackend* os_gamepad_backend(void) { return os_gamepad_current; }
