// The window system of this machine: one fake top-level window and the main thread's message
// queue, shaped like the Win32 calls the engine host makes (messages, raw input, cursor, placement,
// DPI, the keyboard layout). No display is reached: the window is a record whose state the calls
// read and change, and messages are what the program and its tests post.
//
// Rules for callers:
// - Main thread only, except os_win_post_message, which any thread (and a signal-driven console
//   control thread) may call: the queue is guarded by a lock.
// - Sending a message (os_win_send_message) calls the registered window procedure at once on the
//   calling thread; SetWindowPos-like calls send WM_SIZE the way Windows does.
// - There is one window; its handle is a nonzero id. Raw-input records carry only the fields the
//   pump reads.
#pragma once
#include "lib/base.h"

// Message numbers, size kinds, hit-test codes and show commands with their Win32 values.
enum {
    WM_SIZE = 0x0005, WM_CLOSE = 0x0010, WM_QUIT = 0x0012, WM_ACTIVATEAPP = 0x001C, WM_SETCURSOR = 0x0020,
    WM_INPUTLANGCHANGE = 0x0051, WM_NCCALCSIZE = 0x0083, WM_NCHITTEST = 0x0084, WM_NCLBUTTONDOWN = 0x00A1,
    WM_NCLBUTTONUP = 0x00A2, WM_NCLBUTTONDBLCLK = 0x00A3, WM_INPUT_DEVICE_CHANGE = 0x00FE, WM_INPUT = 0x00FF,
    WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101, WM_CHAR = 0x0102, WM_SYSKEYDOWN = 0x0104, WM_SYSKEYUP = 0x0105,
    WM_DEVICECHANGE = 0x0219, WM_EXITSIZEMOVE = 0x0232, WM_NCMOUSELEAVE = 0x02A2, WM_DPICHANGED = 0x02E0,
};
enum { SIZE_RESTORED = 0, SIZE_MINIMIZED = 1, SIZE_MAXIMIZED = 2 };
enum {
    HTCLIENT = 1, HTCAPTION = 2, HTMINBUTTON = 8, HTMAXBUTTON = 9, HTLEFT = 10, HTRIGHT = 11, HTTOP = 12,
    HTTOPLEFT = 13, HTTOPRIGHT = 14, HTBOTTOM = 15, HTBOTTOMLEFT = 16, HTBOTTOMRIGHT = 17, HTCLOSE = 20,
};
enum { SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWMINIMIZED = 2, SW_MAXIMIZE = 3, SW_SHOW = 5, SW_MINIMIZE = 6, SW_RESTORE = 9 };
enum { VK_F4 = 0x73, VK_F10 = 0x79, DBT_DEVNODES_CHANGED = 7, GIDC_ARRIVAL = 1, GIDC_REMOVAL = 2 };
enum { RIM_TYPEMOUSE = 0, RIM_TYPEKEYBOARD = 1, RIM_TYPEHID = 2 };
enum { MOUSE_MOVE_ABSOLUTE = 1, RI_MOUSE_WHEEL = 0x0400, RI_KEY_BREAK = 1, RI_KEY_E0 = 2 };

typedef u64 OsWindow;  // 0: none
typedef u64 OsCursor;  // 0: none

struct OsRect {
    i32 left, top, right, bottom;
};

struct OsMsg {
    OsWindow window;
    u32 message;
    u64 wparam;
    i64 lparam;
};

// The custom title bar: the regions the user interface registers for the window's hit test, and
// the metrics it draws the bar from (filled by the engine host's os_titlebar_metrics).
enum OsTitleBarKind {
    OS_TITLEBAR_CAPTION = 1, OS_TITLEBAR_MINIMIZE = 2, OS_TITLEBAR_MAXIMIZE = 3, OS_TITLEBAR_CLOSE = 4,
    OS_TITLEBAR_TOP = 5, OS_TITLEBAR_BOTTOM = 6, OS_TITLEBAR_RIGHT = 7, OS_TITLEBAR_LEFT = 8,
    OS_TITLEBAR_TOP_RIGHT = 9, OS_TITLEBAR_TOP_LEFT = 10, OS_TITLEBAR_BOTTOM_RIGHT = 11, OS_TITLEBAR_BOTTOM_LEFT = 12,
};

struct OsTitleBarRegion {
    f32 x, y, w, h;  // logical client units
    u32 kind;        // OsTitleBarKind
};

struct OsTitleBarMetrics {
    u32 mode;
    u32 custom;            // the custom title bar is active
    f32 caption_height;    // logical units; 0 without a window
    f32 left_inset;        // space before a left reserved area; 0
    f32 left_reserved;     // width reserved at the left for a platform element; 0
    f32 reserved_f[2];     // 0
    u32 has_minimize;      // 1
    u32 has_maximize;      // 1
    u32 buttons_hidden;    // 0
    u32 maximized;
    u32 fullscreen;
    u32 focused;
    const char* title;
};

// WINDOWPLACEMENT in its 44-byte layout.
struct OsWindowPlacement {
    u32 length;  // 44
    u32 flags;
    u32 show_cmd;
    i32 min_x, min_y;
    i32 max_x, max_y;
    OsRect normal;
};
static_assert(sizeof(OsWindowPlacement) == 44, "WINDOWPLACEMENT is 44 bytes");

// A raw-input record: the header's type and device, then the mouse or keyboard fields.
struct OsRawInput {
    u32 type;  // RIM_TYPE*
    u64 device;
    u16 mouse_flags;         // usFlags
    u16 mouse_button_flags;  // usButtonFlags
    u16 mouse_button_data;   // usButtonData
    i32 last_x, last_y;      // lLastX, lLastY
    u16 make_code;           // MakeCode
    u16 key_flags;           // Flags
    u16 vkey;                // VKey
    u32 hid_size;            // dwSizeHid: bytes per report
    u32 hid_count;           // dwCount: reports in hid
    u32 hid_bytes;           // report bytes the record actually carries
    u8 hid[512];             // bRawData
};
enum { OS_RAW_INPUT_HEADER_BYTES = 24, OS_RAW_INPUT_MAX_BYTES = 2048 };

typedef i64 (*OsWindowProc)(OsWindow window, u32 message, u64 wparam, i64 lparam);

// The fake window's state, open to the host and to tests (the "user" moving it around).
struct OsFakeWindow {
    OsWindow handle;
    OsWindowProc proc;
    u32 dpi;              // 96 at 100 %
    OsRect window_rect;   // screen pixels
    OsRect client;        // client rectangle in screen pixels
    OsRect normal;        // the restored rectangle kept while minimized or maximized
    u32 shown, minimized, zoomed, arranged;
    u32 show_cmd_last;    // the last ShowWindow command
    u32 update_calls;     // UpdateWindow calls
    i32 cursor_x, cursor_y;  // screen pixels
    OsRect cursor_clip;
    u32 cursor_clipped;
    i32 cursor_show_count;   // ShowCursor's counter: the cursor shows while it is >= 0
    OsCursor cursor;         // the shape SetCursor applied last
    u32 set_cursor_calls;
    u32 raw_input_registered;
    u32 drag_drop_registered;
    u32 fail_drag_drop;      // test knob: RegisterDragDrop fails
    u32 fail_create;         // test knob: creation fails
    u32 fail_raw_input;      // test knob: raw-input registration fails
};

// Creates the one window (hidden) with the given window rectangle size; 0 when it exists or the
// knob says creation fails. Call os_win_reset between tests.
OsWindow os_win_create(OsWindowProc proc, i32 width, i32 height);
OsFakeWindow* os_win_fake(void);
void os_win_reset(void);
u32 os_win_screen_dpi(void);  // the one monitor's DPI
void os_win_set_screen_dpi(u32 dpi);
// The one monitor's refresh rate in hertz: 60 unless set (0 restores 60).
f32 os_win_monitor_refresh(void);
void os_win_set_monitor_refresh(f32 hz);
b32 os_win_is_window(OsWindow window);  // the fake window exists under this handle

// Message queue.
b32 os_win_peek_message(OsMsg* out);  // PeekMessage with PM_REMOVE: 0 when empty
b32 os_win_post_message(OsWindow window, u32 message, u64 wparam, i64 lparam);
void os_win_post_quit_message(i32 code);
i64 os_win_send_message(OsWindow window, u32 message, u64 wparam, i64 lparam);
i64 os_win_dispatch_message(const OsMsg* msg);
i64 os_win_def_window_proc(OsWindow window, u32 message, u64 wparam, i64 lparam);
// Raw input travels by handle: posting stores the record and WM_INPUT's lparam names it.
b32 os_win_post_raw_input(const OsRawInput* input);
// GetRawInputData: with out null returns the record's size; else copies it and returns the size
// copied (0 for an unknown handle or a buffer that is too small).
u32 os_win_get_raw_input_data(i64 handle, void* out, u32 capacity);
b32 os_win_register_raw_input(OsWindow window);

// Window state.
b32 os_win_get_client_rect(OsWindow window, OsRect* out);  // (0, 0, width, height)
b32 os_win_get_window_rect(OsWindow window, OsRect* out);
u32 os_win_get_dpi(OsWindow window);
b32 os_win_set_window_pos(OsWindow window, i32 x, i32 y, i32 w, i32 h);  // sends WM_SIZE
b32 os_win_show_window(OsWindow window, u32 cmd);                      // sends WM_SIZE on a change
b32 os_win_is_zoomed(OsWindow window);
b32 os_win_is_iconic(OsWindow window);
b32 os_win_get_placement(OsWindow window, OsWindowPlacement* out);
b32 os_win_set_placement(OsWindow window, const OsWindowPlacement* p);
b32 os_win_is_arranged(OsWindow window);
void os_win_update_window(OsWindow window);
void os_win_screen_to_client(OsWindow window, i32* x, i32* y);
void os_win_client_to_screen(OsWindow window, i32* x, i32* y);

// Cursor.
void os_win_get_cursor_pos(i32* x, i32* y);
void os_win_set_cursor_pos(i32 x, i32 y);
void os_win_clip_cursor(const OsRect* rect);  // null: none
b32 os_win_get_clip_cursor(OsRect* out);      // false when none
i32 os_win_show_cursor(b32 show);
OsCursor os_win_load_cursor(u32 shape);  // one handle per shape code 0..9; 0 otherwise
void os_win_set_cursor(OsCursor cursor);

// The drop thread's own queue (PostThreadMessage / GetMessage): one further thread of the window
// system. get blocks until a message arrives and returns 0 for WM_QUIT, else 1.
b32 os_win_post_thread_message(u32 message);
i32 os_win_get_thread_message(OsMsg* out);
// RegisterDragDrop / RevokeDragDrop: an HRESULT, 0 on success.
u32 os_win_register_drag_drop(OsWindow window);
void os_win_revoke_drag_drop(OsWindow window);
enum { OS_E_FAIL = 0x80004005u, OS_E_INVALIDARG = 0x80070057u, OS_E_NOINTERFACE = 0x80004002u };

// The dragged data object: the files of a shell drag as UTF-8 paths, or a drag without files.
struct OsDropData {
    u32 has_files;  // the data object offers the file-list format
    const char* const* paths;
    u32 count;
};

// The pad libraries' stand-in: XInput state and vibration, HID device identity and output-report
// writes. The program's backend has no pads (no XInput library); tests install a fake.
struct OsXInputState {
    u32 packet;
    u16 buttons;
    u8 left_trigger, right_trigger;
    i16 thumb_lx, thumb_ly, thumb_rx, thumb_ry;
};
enum { OS_PAD_WRITE_DONE = 0, OS_PAD_WRITE_PENDING = 997 };  // else a system error code
struct GamepadBackend {
    b32 has_xinput;
    b32 has_hid;
    void* ctx;
    u32 (*get_state)(void* ctx, u32 user, OsXInputState* out);       // 0, or an error: no pad
    u32 (*set_state)(void* ctx, u32 user, u16 low_motor, u16 high_motor);
    b32 (*device_info)(void* ctx, u64 device, u32* vendor, u32* product);
    u32 (*write_output)(void* ctx, u64 handle, const u8* bytes, u32 length);  // OS_PAD_WRITE_*
    u32 (*poll_output)(void* ctx, u64 handle);  // OS_PAD_WRITE_DONE or OS_PAD_WRITE_PENDING
    void (*cancel_output)(void* ctx, u64 handle);
};
// null restores the program's backend.
void os_gamepad_set_backend(const GamepadBackend* backend);
const GamepadBackend* os_gamepad_backend(void);

// Keyboard layouts in place of MapVirtualKeyW and CharUpperBuffW.
enum { OS_LAYOUT_US = 0, OS_LAYOUT_AZERTY = 1 };
enum { MAPVK_VK_TO_CHAR = 2, MAPVK_VSC_TO_VK_EX = 3, MAPVK_VK_TO_VSC_EX = 4 };
void os_win_set_keyboard_layout(u32 layout);
u32 os_win_map_virtual_key(u32 code, u32 map_type);
u16 os_win_char_upper(u16 c);
