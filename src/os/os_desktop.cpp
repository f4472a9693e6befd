// Desktop services on Linux: a process-local clipboard, dlopen beside the executable, getenv,
// SIGINT and SIGTERM relayed to a console control thread, and refresh rates from DRM's EDIDs.
#include "os/os_desktop.h"
#include "os/os_window.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "lib/log.h"
#include "lib/memory.h"
#include "lib/strings.h"
#include "lib/unicode.h"
#include "os/os_files.h"
#include "os/os_memory.h"

// ---- Clipboard -------------------------------------------------------------------------------

// The text lives in a page allocation of its own, swapped whole under the lock, so a reader never
// sees half of a replacement.
struct OsClipboard {
    pthread_mutex_t lock;
    char* text;       // NUL-terminated valid UTF-8; null while nothing was set
    u32 length;       // bytes before the NUL
    u64 alloc_size;   // bytes of text's allocation
};
static OsClipboard os_clipboard = {PTHREAD_MUTEX_INITIALIZER, nullptr, 0, 0};

// Copies text up to its first NUL with every invalid byte replaced by U+FFFD, as a round trip
// through UTF-16 would leave it. out has room for 3 x length + 1 bytes.
static u32 os_clipboard_normalize(const char* text, u32 length, char* out) {
    u32 n = 0;
    for (u32 at = 0; at < length && text[at] != 0;) {
        u32 cp;
        u32 bytes = utf8_decode_at(text, length, at, &cp);
        if (cp == UTF8_INVALID) {
            n += utf8_encode_codepoint(UNICODE_REPLACEMENT, out + n);
        } else {
            memcpy(out + n, text + at, bytes);
            n += bytes;
        }
        at += bytes;
    }
    out[n] = 0;
    return n;
}

u32 os_clipboard_get_text(char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    pthread_mutex_lock(&os_clipboard.lock);
    u32 n = os_clipboard.length;
    if (n >= capacity - 1) {
        n = capacity - 1;
        while (n > 0 && ((u8)os_clipboard.text[n] & 0xC0) == 0x80) --n;
    }
    if (n) memcpy(buffer, os_clipboard.text, n);
    buffer[n] = 0;
    pthread_mutex_unlock(&os_clipboard.lock);
    return n;
}

b32 os_clipboard_set_text(const char* text, u32 length) {
    if (!text && length) return 0;
    u64 alloc_size = align_up(3 * (u64)length + 1, os_page_size());
    char* copy = (char*)os_mem_reserve(alloc_size);
    if (copy && !os_mem_commit(copy, alloc_size)) {
        os_mem_release(copy, alloc_size);
        copy = nullptr;
    }
    if (!copy) return 0;
    u32 n = os_clipboard_normalize(text, length, copy);

    pthread_mutex_lock(&os_clipboard.lock);
    char* old = os_clipboard.text;
    u64 old_size = os_clipboard.alloc_size;
    os_clipboard.text = copy;
    os_clipboard.length = n;
    os_clipboard.alloc_size = alloc_size;
    pthread_mutex_unlock(&os_clipboard.lock);
    if (old) os_mem_release(old, old_size);
    return 1;
}

// ---- Dynamic libraries -----------------------------------------------------------------------

enum { OS_DYNLIB_PATH_BYTES = 4096 };

// A relative path that stays below the executable's folder: parts split at '/' or '\', none of
// them empty, "." or "..". The search path and the working directory are never used.
static b32 os_dynlib_name_ok(const char* name) {
    if (!name || !name[0]) return 0;
    const char* part = name;
    for (const char* c = name;; ++c) {
        if (*c == '/' || *c == '\\' || *c == 0) {
            const u64 len = (u64)(c - part);
            if (len == 0 || (len == 1 && part[0] == '.') || (len == 2 && part[0] == '.' && part[1] == '.')) return 0;
            if (*c == 0) return 1;
            part = c + 1;
        }
    }
}

OsDynlib* os_dynlib_load(const char* name) {
    if (!os_dynlib_name_ok(name)) {
        LOG_ERROR("os", "os_dynlib_load: refused '%': only a path below the executable's folder is loaded", fa_cstr(name));
        return nullptr;
    }
    char path[OS_DYNLIB_PATH_BYTES];
    u32 len = os_exe_path(path, sizeof(path));
    const char* slash = len ? cstr_last_char(path, '/') : nullptr;
    u32 name_len = cstr_len(name);
    if (!slash || (u64)(slash - path) + 1 + name_len + 1 > sizeof(path)) {
        LOG_ERROR("os", "os_dynlib_load failed. Error code %", fa_cstr("the executable's folder is unknown or the path is too long"));
        return nullptr;
    }
    char* tail = path + (slash - path) + 1;
    memcpy(tail, name, name_len + 1);
    for (char* c = tail; *c; ++c)
        if (*c == '\\') *c = '/';
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        LOG_ERROR("os", "os_dynlib_load failed. Error code %", fa_cstr(why ? why : "unknown"));
    }
    return (OsDynlib*)lib;
}

void* os_dynlib_symbol(OsDynlib* lib, const char* symbol) {
    if (!lib || !symbol) return nullptr;
    return dlsym(lib, symbol);
}

void os_dynlib_unload(OsDynlib* lib) {
    if (lib) dlclose(lib);
}

// ---- Environment -----------------------------------------------------------------------------

u32 os_get_env(const char* name, char* buffer, u32 capacity) {
    const char* value = name ? getenv(name) : nullptr;
    u64 len = value ? strlen(value) : 0;
    if (buffer && len > 0 && len < capacity) {
        memcpy(buffer, value, len + 1);
        return (u32)len;
    }
    if (buffer && capacity) buffer[0] = 0;
    return 0;
}

// ---- Console control -------------------------------------------------------------------------

// The signal handler only records the event and wakes the console control thread, which calls the
// callback outside signal context (where locking or logging could deadlock).
static std::atomic<OsConsoleCtrlFn> os_console_callback;
static std::atomic<u32> os_console_pending;  // bit 1 << OsConsoleCtrl per event not yet delivered
static sem_t os_console_wake;
static pthread_mutex_t os_console_lock = PTHREAD_MUTEX_INITIALIZER;
static b32 os_console_thread_started;
static b32 os_console_installed;
static struct sigaction os_console_old_int;
static struct sigaction os_console_old_term;

static void os_console_signal(int sig) {
    int saved_errno = errno;
    if (!os_console_callback.load()) {
        // Taken back between the signal and now: the signal gets its default effect.
        signal(sig, SIG_DFL);
        raise(sig);
    } else {
        os_console_pending.fetch_or(1u << (sig == SIGINT ? OS_CONSOLE_CTRL_C : OS_CONSOLE_CTRL_BREAK));
        sem_post(&os_console_wake);
    }
    errno = saved_errno;
}

static void* os_console_thread(void*) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    for (;;) {
        if (sem_wait(&os_console_wake) != 0) continue;
        u32 events = os_console_pending.exchange(0);
        for (u32 type = OS_CONSOLE_CTRL_C; type <= OS_CONSOLE_CTRL_BREAK; ++type) {
            OsConsoleCtrlFn fn = os_console_callback.load();
            if ((events & (1u << type)) && fn) fn(type);
        }
    }
    return nullptr;
}

// The thread lives until the process ends, like the system's console control thread.
static b32 os_console_start_thread(void) {
    if (os_console_thread_started) return 1;
    if (sem_init(&os_console_wake, 0, 0) != 0) return 0;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, os_console_thread, nullptr) != 0) {
        sem_destroy(&os_console_wake);
        return 0;
    }
    pthread_setname_np(thread, "kx console ctrl");
    pthread_detach(thread);
    os_console_thread_started = 1;
    return 1;
}

b32 os_set_console_ctrl_handler(OsConsoleCtrlFn callback) {
    pthread_mutex_lock(&os_console_lock);
    b32 ok = 1;
    os_console_callback.store(callback);
    if (callback && !os_console_installed) {
        struct sigaction sa = {};
        sa.sa_handler = os_console_signal;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        ok = os_console_start_thread() && sigaction(SIGINT, &sa, &os_console_old_int) == 0;
        if (ok && sigaction(SIGTERM, &sa, &os_console_old_term) != 0) {
            sigaction(SIGINT, &os_console_old_int, nullptr);
            ok = 0;
        }
        os_console_installed = ok;
        if (!ok) os_console_callback.store(nullptr);
    } else if (!callback && os_console_installed) {
        ok = sigaction(SIGINT, &os_console_old_int, nullptr) == 0;
        ok = sigaction(SIGTERM, &os_console_old_term, nullptr) == 0 && ok;
        os_console_installed = 0;
    }
    pthread_mutex_unlock(&os_console_lock);
    return ok;
}

// ---- Refresh rate ----------------------------------------------------------------------------

enum { OS_EDID_BLOCK_BYTES = 128, OS_EDID_FIRST_TIMING = 54, OS_DRM_PATH_BYTES = 1024 };

f32 os_edid_refresh_rate(const u8* edid, u32 size) {
    static const u8 header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    if (!edid || size < OS_EDID_BLOCK_BYTES || memcmp(edid, header, sizeof(header)) != 0) return 0;
    u8 sum = 0;
    for (u32 i = 0; i < OS_EDID_BLOCK_BYTES; ++i) sum = (u8)(sum + edid[i]);
    if (sum != 0) return 0;
    // The first detailed timing is the preferred mode; a pixel clock of 0 marks a descriptor of
    // another kind.
    const u8* t = edid + OS_EDID_FIRST_TIMING;
    u32 clock_10khz = (u32)t[0] | (u32)t[1] << 8;
    u32 h_total = ((u32)t[2] | (u32)(t[4] & 0xF0) << 4) + ((u32)t[3] | (u32)(t[4] & 0x0F) << 8);
    u32 v_total = ((u32)t[5] | (u32)(t[7] & 0xF0) << 4) + ((u32)t[6] | (u32)(t[7] & 0x0F) << 8);
    if (clock_10khz == 0 || h_total == 0 || v_total == 0) return 0;
    f64 hz = (f64)clock_10khz * 10000.0 / ((f64)h_total * (f64)v_total);
    return hz > 1.0 ? (f32)hz : 0.0f;
}

// Reads a connector's small text file and compares its first line with `expected`.
static b32 os_drm_file_is(const char* connector, const char* leaf, const char* expected) {
    char path[OS_DRM_PATH_BYTES];
    char text[32] = {};
    if ((u64)snprintf(path, sizeof(path), "%s/%s", connector, leaf) >= sizeof(path)) return 0;
    u32 n = os_read_file_range(path, 0, sizeof(text) - 1, text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = 0;
    return n > 0 && cstr_equal(text, expected);
}

f32 os_drm_refresh_rate(const char* drm_class_dir) {
    DIR* dir = drm_class_dir ? opendir(drm_class_dir) : nullptr;
    if (!dir) return 0;
    // Connectors ("card0-HDMI-A-1") are taken in name order, so the answer does not depend on
    // the order the directory lists them in.
    char best_name[256] = {};
    f32 best = 0;
    while (dirent* e = readdir(dir)) {
        if (!strchr(e->d_name, '-') || (best_name[0] && strcmp(e->d_name, best_name) >= 0)) continue;
        char connector[OS_DRM_PATH_BYTES];
        char edid_path[OS_DRM_PATH_BYTES];
        if ((u64)snprintf(connector, sizeof(connector), "%s/%s", drm_class_dir, e->d_name) >= sizeof(connector)) continue;
        if (!os_drm_file_is(connector, "status", "connected")) continue;
        // Older kernels have no "enabled" file; there a connected display counts as enabled.
        char enabled_path[OS_DRM_PATH_BYTES];
        if ((u64)snprintf(enabled_path, sizeof(enabled_path), "%s/enabled", connector) >= sizeof(enabled_path)) continue;
        if (os_file_exists(enabled_path) && !os_drm_file_is(connector, "enabled", "enabled")) continue;
        u8 edid[OS_EDID_BLOCK_BYTES];
        if ((u64)snprintf(edid_path, sizeof(edid_path), "%s/edid", connector) >= sizeof(edid_path)) continue;
        f32 hz = os_edid_refresh_rate(edid, os_read_file_range(edid_path, 0, sizeof(edid), edid));
        if (hz > 0) {
            best = hz;
            snprintf(best_name, sizeof(best_name), "%s", e->d_name);
        }
    }
    closedir(dir);
    return best;
}

f32 os_monitor_refresh_rate(void* window) {
    if (!window) return 0;
    // The program's window is the window system's fake one, on its one monitor.
    if (os_win_is_window((OsWindow)(uintptr_t)window)) {
        const f32 hz = os_win_monitor_refresh();
        return hz > 1.0f ? hz : 0.0f;
    }
    return os_drm_refresh_rate("/sys/class/drm");
}
