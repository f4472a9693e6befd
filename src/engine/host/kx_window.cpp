/*
 * Runs the game's window: creation, saving and restoring its placement in window.dat, resizing
 * with DPI scaling, a custom title bar, cursor locking and a text-input flag. Everything shares
 * the static kx_window state. os_window_proc ties it together: it routes resizes to
 * os_window_on_resize, closing and the end of a move to placement saving, and non-client messages
 * to the custom title bar's sizing, hit tests and caption buttons. The custom bar is active when
 * titlebar_mode is 1 outside fullscreen. The game sets title-bar regions in its own units, and hit
 * tests divide pixels by device_scale to match them.
 */
#include "engine/host/kx_window.h"

#include <string.h>

#include "engine/gpu/gpu_frame.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_gamepad.h"
#include "engine/host/kx_message_pump.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

static KxWindowState kx_window = {0, 1.0f, 0, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, "KX"};

KxWindowState* kx_window_state(void) { return &kx_window; }

// The custom title bar applies only in mode 1 and never in fullscreen; every title-bar path checks
// this rather than the mode alone.
static b32 kx_titlebar_custom(void) { return kx_window.titlebar_mode == 1 && kx_window.fullscreen == 0; }

static u32 kx_load32(const u32* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

OsWindow os_window_create(void* instance, i32 w, i32 h) {
    (void)instance;
    // The class and the frame around the client area are the window system's; only creation can fail.
    const i32 frame = os_window_frame_thickness(0);
    // The client size is padded by the frame on each side and a caption of 23 pixels at 96 DPI. At
    // 144 DPI the caption is 34 (34.5 truncated) and the frame 12, so an 800x600 client asks for
    // 824x658.
    const i32 caption = (i32)(23 * os_win_screen_dpi() / 96);
    OsWindow window = os_win_create(os_window_proc, w + 2 * frame, h + 2 * frame + caption);
    if (!window) {
        LOG_ERROR("entrypoint", "Failed to create window");
        return 0;
    }
    kx_window.window = window;
    return window;
}

// ---------------------------------------------------------------------------------------------
// Placement

const char* kx_window_dat_path(char* buffer) {
    char folder[KX_WINDOW_DAT_PATH_BYTES];
    // The folder's length decides between the full path and the bare name; a length of 0 means the
    // folder was not found.
    const u32 len = os_app_data_dir(nullptr, folder, sizeof folder);
    static const char name[] = "/window.dat";
    // A path that would not fit is never cut (that would name another file): use the working directory.
    if (len == 0 || len + sizeof name > KX_WINDOW_DAT_PATH_BYTES) return "window.dat";
    memcpy(buffer, folder, len);
    memcpy(buffer + len, name, sizeof name);
    return buffer;
}

void kx_window_placement_save(OsWindow window) {
    KxWindowDat dat;
    // Zeroed first, so the rect and any padding that are not set are written as zeros.
    memset(&dat, 0, sizeof dat);
    // kx_window_dat_parse checks the file's first 32 bits for this same size value.
    dat.placement.length = sizeof(OsWindowPlacement);
    os_win_get_placement(window, &dat.placement);
    // An arranged window also stores its window rect, which restore then uses instead of the
    // placement.
    if (kx_window.has_is_arranged && os_win_is_arranged(window)) {
        dat.arranged = 1;
        os_win_get_window_rect(window, &dat.window_rect);
    }
    char buffer[KX_WINDOW_DAT_PATH_BYTES];
    os_write_file(kx_window_dat_path(buffer), &dat, sizeof dat);
}

b32 kx_window_dat_parse(const void* data, u64 size, KxWindowDat* out) {
    // Only a file of exactly KX_WINDOW_DAT_BYTES whose first u32 equals sizeof(OsWindowPlacement)
    // is accepted; otherwise out is left untouched.
    if (!data || size != KX_WINDOW_DAT_BYTES) return 0;
    u32 first;
    memcpy(&first, data, sizeof first);
    if (first != sizeof(OsWindowPlacement)) return 0;
    memcpy(out, data, sizeof *out);
    return 1;
}

void kx_window_placement_restore(OsWindow window, u32 show_cmd) {
    char buffer[KX_WINDOW_DAT_PATH_BYTES];
    const char* path = kx_window_dat_path(buffer);
    KxWindowDat dat;
    b32 usable = 0;
    if (os_file_exists(path)) {
        // The file is read into thread scratch and copied into the local dat before the scope ends
        // and that memory is reused.
        TempScope scope;
        Arena* scratch = tctx_scratch(nullptr);
        temp_begin(&scope, scratch);
        Allocator a;
        allocator_from_arena(&a, scratch);
        OsFileData file = os_read_file(path, &a);
        usable = file.ok && kx_window_dat_parse(file.data, file.size, &dat);
        temp_end(&scope);
    }
    // A missing, unreadable or malformed file falls back to the caller's show command.
    if (!usable) {
        os_win_show_window(window, show_cmd);
        return;
    }
    // An arranged window is put back at its saved rect and shown with SW_SHOW; otherwise the saved
    // placement supplies both the position and the show state.
    if (dat.arranged) {
        const OsRect& r = dat.window_rect;
        os_win_set_window_pos(window, r.left, r.top, r.right - r.left, r.bottom - r.top);
        os_win_show_window(window, SW_SHOW);
    } else {
        os_win_set_placement(window, &dat.placement);
        os_win_show_window(window, dat.placement.show_cmd);
    }
}

// ---------------------------------------------------------------------------------------------
// Size, DPI and the title bar

// The system metrics at 96 DPI: padded border 4, frame 4, caption 23 pixels.
i32 os_window_frame_thickness(OsWindow window) {
    const u32 dpi = window ? os_win_get_dpi(window) : os_win_screen_dpi();
    // 8 pixels at 96 DPI; at 120 DPI it is 8*120/96 = 10.
    return (i32)((4 + 4) * dpi / 96);
}

f32 os_titlebar_caption_height(OsWindow window) {
    const u32 dpi = os_win_get_dpi(window);
    // Border, frame and caption are added in device pixels, then converted back to 96-DPI units:
    // at 144 DPI, 31*144/96 = 46 (truncated) and 46*96/144 = 30.67.
    const i32 pixels = (i32)((4 + 4 + 23) * dpi / 96);
    return (f32)pixels * 96.0f / (f32)dpi;
}

void os_window_on_resize(OsWindow window) {
    KxHostState* host = kx_host_state();
    // Resizes that arrive before the host is running are ignored.
    if (!kx_load32(&host->running)) return;
    KxApp* app = kx_app_get();
    if (!app) return;
    OsRect client;
    if (!os_win_get_client_rect(window, &client)) return;
    // With the custom bar the client area includes the caption, so its height becomes the app's
    // top inset.
    const f32 top = kx_titlebar_custom() ? os_titlebar_caption_height(window) : 0.0f;
    const f32 scale = kx_window.device_scale;
    // Client pixels are divided by device_scale to give the app's size in its own units: 1500x900
    // pixels at scale 1.5 become 1000x600.
    const u32 w = (u32)((f32)(client.right - client.left) / scale);
    const u32 h = (u32)((f32)(client.bottom - client.top) / scale);
    // A zero size changes nothing, not even the insets.
    if (w == 0 || h == 0) return;
    app->inset_left = 0.0f;
    app->inset_top = top;
    app->inset_right = 0.0f;
    app->inset_bottom = 0.0f;
    // Insets are set on every call, but the size, ratio and swap chain change only when the size
    // or the scale differs.
    if (w == app->width && h == app->height && scale == host->device_scale) return;
    // The swap chain is sized as the app size times the ratio kx_dpr_cap returns.
    const f32 r = kx_dpr_cap(scale, w, h);
    app->dpr = r;
    host->effective_dpr = r;
    host->device_scale = scale;
    app->width = w;
    app->height = h;
    if (host->gpu_enabled) gpu_resize_swapchain((u32)((f32)w * r), (u32)((f32)h * r));
}

OsTitleBarMetrics* os_titlebar_metrics(OsTitleBarMetrics* out) {
    memset(out, 0, sizeof *out);
    out->mode = kx_window.titlebar_mode;
    out->custom = kx_titlebar_custom();
    // The caption height stays 0 until a window exists.
    out->caption_height = kx_window.window ? os_titlebar_caption_height(kx_window.window) : 0.0f;
    out->has_minimize = 1;
    out->has_maximize = 1;
    out->maximized = os_win_is_zoomed(kx_window.window);
    out->fullscreen = kx_window.fullscreen;
    out->focused = kx_host_state()->focused;
    out->title = kx_window.title;
    return out;
}

void os_titlebar_set_regions(const OsTitleBarRegion* regions, u32 count) {
    if (!kx_window.regions) return;
    // Regions past KX_TITLEBAR_MAX_REGIONS are dropped, and nothing is stored until region storage
    // exists.
    if (count > KX_TITLEBAR_MAX_REGIONS) count = KX_TITLEBAR_MAX_REGIONS;
    if (count) memcpy(kx_window.regions, regions, sizeof(OsTitleBarRegion) * count);
    kx_window.region_count = count;
}

u32 os_titlebar_hit_test(f32 x, f32 y, f32 width, f32 height, u32 flags) {
    (void)flags;
    if (x < 0.0f || y < 0.0f || x >= width || y >= height || !kx_window.regions) return 0;
    // Walks from the last region down, so a later region wins where regions overlap; a point in no
    // region gives 0.
    for (u32 i = kx_window.region_count; i-- > 0;) {
        const OsTitleBarRegion& r = kx_window.regions[i];
        if (r.x <= x && x < r.x + r.w && r.y <= y && y < r.y + r.h) return r.kind;
    }
    return 0;
}

static i64 kx_custom_hit_test(OsWindow window, u64 wparam, i64 lparam) {
    // Any result above HTCLIENT from the default handler is returned as is; only client and
    // nowhere results are refined below.
    const i64 r = os_win_def_window_proc(window, WM_NCHITTEST, wparam, lparam);
    if (r > HTCLIENT) return r;
    // The screen coordinates are the signed 16-bit halves of lparam, so monitors left of or above
    // the primary one give negative values.
    i32 x = (i32)(i16)(lparam & 0xFFFF), y = (i32)(i16)((lparam >> 16) & 0xFFFF);
    os_win_screen_to_client(window, &x, &y);
    OsRect client;
    os_win_get_client_rect(window, &client);
    // With the top kept inside the client area by WM_NCCALCSIZE, a band one frame thick at the top
    // of a window that is not maximized resizes it. The corners take the first and last 16 scaled
    // pixels (24 at scale 1.5).
    if (!os_win_is_zoomed(window) && y >= 0 && y < os_window_frame_thickness(window)) {
        const i32 g = (i32)(16.0f * kx_window.device_scale);
        if (x < g) return HTTOPLEFT;
        if (x < client.right - g) return HTTOP;
        return HTTOPRIGHT;
    }
    const f32 s = kx_window.device_scale;
    static const i64 map[13] = {HTCLIENT, HTCAPTION, HTMINBUTTON, HTMAXBUTTON, HTCLOSE, HTTOP, HTBOTTOM,
                                HTRIGHT, HTLEFT, HTTOPRIGHT, HTTOPLEFT, HTBOTTOMRIGHT, HTBOTTOMLEFT};
    // The region kind indexes the map: 0 client, 1 caption, 2 to 4 the caption buttons, then edges
    // and corners. Unknown kinds count as client.
    const u32 kind = os_titlebar_hit_test((f32)x / s, (f32)y / s, (f32)client.right / s, (f32)client.bottom / s, 0);
    return kind < 13 ? map[kind] : (i64)HTCLIENT;
}

// Gives the region kind of a caption button's hit code, matching the map's indices, and 0 for any
// other code.
static u32 kx_caption_button(u64 hit) {
    switch (hit) {
        case HTMINBUTTON: return 2;
        case HTMAXBUTTON: return 3;
        case HTCLOSE: return 4;
        default: return 0;
    }
}

// Hides clicks on the custom title bar from the game. A down outside the client area is removed
// and remembered per button, and that button's next up is removed too, so the game never sees an
// up without its down.
u32 os_mouse_button_filter(u32 flags) {
    static const u32 downs[3] = {0x1, 0x4, 0x10}, ups[3] = {0x2, 0x8, 0x20};
    for (u32 b = 0; b < 3; ++b) {
        const u32 bit = 1u << b;
        if (flags & downs[b]) {
            b32 outside = 0;
            if (kx_titlebar_custom()) {
                i32 x, y;
                os_win_get_cursor_pos(&x, &y);
                // Packs the screen cursor position the way WM_NCHITTEST expects: x in the low 16
                // bits, y in the high 16 bits.
                const i64 lp = (i64)(((u32)(u16)y << 16) | (u32)(u16)x);
                outside = os_win_send_message(kx_window.window, WM_NCHITTEST, 0, lp) != HTCLIENT;
            }
            if (outside) {
                kx_window.suppressed_buttons |= bit;
                flags &= ~downs[b];
            } else {
                kx_window.suppressed_buttons &= ~bit;
            }
        }
        if ((flags & ups[b]) && (kx_window.suppressed_buttons & bit)) {
            kx_window.suppressed_buttons &= ~bit;
            flags &= ~ups[b];
        }
    }
    return flags;
}

i64 os_window_proc(OsWindow window, u32 message, u64 wparam, i64 lparam) {
    KxHostState* host = kx_host_state();
    switch (message) {
        case WM_SIZE:
            // A minimized window keeps the app's last size.
            if (wparam != SIZE_MINIMIZED) os_window_on_resize(window);
            break;
        case WM_CLOSE:
            // The placement is saved before quitting, and quit_requested is stored with release
            // ordering before the quit message is posted.
            kx_window_placement_save(window);
            __atomic_store_n(&host->quit_requested, 1u, __ATOMIC_RELEASE);
            os_win_post_quit_message(0);
            return 0;
        case WM_ACTIVATEAPP:
            host->focused = wparam ? 1u : 0u;
            // Losing focus releases a locked cursor, and cursor_locked drops to 0 so that a later
            // lock call applies again.
            if (!wparam && kx_window.cursor_locked) {
                os_win_clip_cursor(nullptr);
                os_win_show_cursor(1);
                kx_window.cursor_locked = 0;
            }
            break;
        case WM_SETCURSOR:
            // The app's chosen cursor replaces the default only over the client area; returning 1
            // keeps the default handler from setting its own.
            if ((lparam & 0xFFFF) == HTCLIENT && kx_window.current_cursor) {
                os_win_set_cursor(kx_window.current_cursor);
                return 1;
            }
            break;
        case WM_INPUTLANGCHANGE:
            if (kx_load32(&host->running)) kx_keyboard_layout_read();
            break;
        case WM_DEVICECHANGE:
            if (wparam == DBT_DEVNODES_CHANGED) kx_gamepads()->rescan = 1;
            break;
        case WM_EXITSIZEMOVE: kx_window_placement_save(window); break;
        case WM_DPICHANGED: {
            // The new DPI is in wparam's high word (144 gives a scale of 1.5), and the suggested
            // rect in lparam moves and sizes the window.
            kx_window.device_scale = (f32)((wparam >> 16) & 0xFFFF) * (1.0f / 96.0f);
            const OsRect* r = (const OsRect*)(uintptr_t)lparam;
            if (r) os_win_set_window_pos(window, r->left, r->top, r->right - r->left, r->bottom - r->top);
            break;
        }
        case WM_NCCALCSIZE:
            // With the custom bar, the default computation shrinks the rect but its top is put
            // back, so the caption area becomes client area. A maximized window's top moves down
            // by one frame thickness.
            if (kx_titlebar_custom() && wparam && lparam) {
                OsRect* r = (OsRect*)(uintptr_t)lparam;
                const i32 top = r->top;
                os_win_def_window_proc(window, message, wparam, lparam);
                r->top = top + (os_win_is_zoomed(window) ? os_window_frame_thickness(window) : 0);
                return 0;
            }
            break;
        case WM_NCHITTEST:
            if (kx_titlebar_custom()) return kx_custom_hit_test(window, wparam, lparam);
            break;
        case WM_NCLBUTTONDOWN:
        case WM_NCLBUTTONDBLCLK:
            // Caption-button presses are taken over: the press is remembered and the default
            // handler never sees it.
            if (kx_titlebar_custom() && kx_caption_button(wparam)) {
                kx_window.pressed_button = kx_caption_button(wparam);
                return 0;
            }
            kx_window.pressed_button = 0;
            break;
        case WM_NCLBUTTONUP:
            if (kx_titlebar_custom() && kx_caption_button(wparam)) {
                const u32 button = kx_caption_button(wparam);
                // A button acts only when it is released over the same button that was pressed.
                // Close posts WM_CLOSE so it follows the usual path that saves the placement.
                if (button == kx_window.pressed_button) {
                    if (button == 2) os_win_show_window(window, SW_MINIMIZE);
                    else if (button == 3) os_win_show_window(window, os_win_is_zoomed(window) ? SW_RESTORE : SW_MAXIMIZE);
                    else os_win_post_message(window, WM_CLOSE, 0, 0);
                }
                kx_window.pressed_button = 0;
                return 0;
            }
            kx_window.pressed_button = 0;
            break;
        // Leaving the non-client area cancels a pressed caption button.
        case WM_NCMOUSELEAVE: kx_window.pressed_button = 0; break;
        default: break;
    }
    return os_win_def_window_proc(window, message, wparam, lparam);
}

// ---------------------------------------------------------------------------------------------
// Cursor and text input

void kx_cursor_recenter(void) {
    const OsWindow w = kx_window.window;
    if (!w || os_win_is_iconic(w)) return;
    OsRect client;
    os_win_get_client_rect(w, &client);
    // The cursor is clipped to a single pixel at the client's center, which holds it in place.
    i32 x = client.right / 2, y = client.bottom / 2;
    os_win_client_to_screen(w, &x, &y);
    const OsRect clip = {x, y, x + 1, y + 1};
    OsRect now;
    // When the cursor is already clipped to that same pixel it is not moved again.
    if (os_win_get_clip_cursor(&now) && memcmp(&now, &clip, sizeof clip) == 0) return;
    os_win_set_cursor_pos(x, y);
    os_win_clip_cursor(&clip);
}

void kx_cursor_lock(u32 lock) {
    lock = lock ? 1u : 0u;
    // Calls that repeat the current state do nothing, so the cursor is hidden or shown once per
    // change.
    if (lock == kx_window.cursor_locked) return;
    kx_window.cursor_locked = lock;
    if (lock) {
        kx_cursor_recenter();
        os_win_show_cursor(0);
    } else {
        os_win_clip_cursor(nullptr);
        os_win_show_cursor(1);
    }
}

void os_set_cursor(i32 shape) {
    // Shapes outside 0..9, or ones that fail to load, leave the current cursor as it is.
    if (shape < 0 || shape > 9) return;
    const OsCursor c = os_win_load_cursor((u32)shape);
    if (!c) return;
    kx_window.current_cursor = c;
    os_win_set_cursor(c);
}

// Text input is kept only as a flag, which os_text_input_active reports.
void os_text_input_begin(const UITextInputClient*) { kx_window.text_input = 1; }
void os_text_input_end(void) { kx_window.text_input = 0; }
u32 os_text_input_active(void) { return kx_window.text_input; }
void os_text_input_update(void) {}
