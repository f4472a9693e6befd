// Logger and fatal assertions.
//
// The message, line and console buffers are static and shared: only the holder of the logger lock
// touches them. The minimum level and the listener words are read without the lock.
#include "lib/log.h"

#include <atomic>
#include <math.h>
#include <string.h>

#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os.h"

enum {
    LOG_MESSAGE_BYTES = 32768,
    LOG_LINE_BYTES = LOG_MESSAGE_BYTES + 128,
    LOG_SECONDS_COLUMNS = 8,
    // colour code, pad, closing code and newline around the longest line
    LOG_CONSOLE_BYTES = LOG_LINE_BYTES + 32,
};

LogTailRing log_tail_ring;

static std::atomic<i32> log_min_level_value{LOG_VERBOSE};
static u64 log_session_handle;  // written under the lock

static char log_message_buffer[LOG_MESSAGE_BYTES];
static char log_line_buffer[LOG_LINE_BYTES];
static char log_console_buffer[LOG_CONSOLE_BYTES];

// The one listener. `installed` claims the slot before the function is published; `calls` counts
// log calls that may be inside the function, so that removal can wait for them.
static std::atomic<LogSinkFn> log_sink_fn{nullptr};
static std::atomic<void*> log_sink_user{nullptr};
static std::atomic<u32> log_sink_installed{0};
static std::atomic<u32> log_sink_calls{0};

static const char* log_level_name(i32 level) {
    switch (level) {
        case LOG_VERBOSE: return "VERBOSE";
        case LOG_INFO: return "INFO";
        case LOG_WARN: return "WARN";
        case LOG_ERROR: return "ERROR";
        default: return "UNKNOWN";
    }
}

static const char* log_colour_open(i32 level) {
    switch (level) {
        case LOG_VERBOSE: return "\x1b[90m";
        case LOG_WARN: return "\x1b[33m";
        case LOG_ERROR: return "\x1b[31m";
        default: return "";
    }
}

// The part after the last backslash; without one, after the last '/'; without either, all of it.
static const char* log_short_file(const char* path) {
    if (!path) return nullptr;
    const char* backslash = strrchr(path, '\\');
    if (backslash) return backslash + 1;
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

u64 log_tenths_from_ms(f64 ms) {
    f32 tenths = fmaf((f32)ms, 0.01f, 0.5f);
    if (!(tenths >= 1.0f)) return 0;  // also NaN
    if (tenths >= 18446744073709551616.0f) return ~0ull;
    return (u64)tenths;
}

static f64 log_elapsed_ms(u64 counter) {
    i64 ticks = (i64)(counter - os_start_counter());  // a start taken after `counter` reads as negative
    return (f64)ticks * os_ns_per_tick() * 1e-6;
}

// Bytes below 0x20 and DEL could move the cursor, retitle the window or start an escape sequence
// on the terminal; a message may carry text from files or the network.
static char log_console_byte(char c) {
    u8 b = (u8)c;
    return (b < 0x20 && b != '\t') || b == 0x7F ? '?' : c;
}

u32 log_console_copy(char* out, u32 cap, const char* line, u32 len, u32 seconds_at, u32 seconds_end,
                     i32 level, b32 console) {
    const char* open = console ? log_colour_open(level) : "";
    const char* close = open[0] ? "\x1b[0m" : "";
    seconds_end = KX_MIN(seconds_end, len);
    seconds_at = KX_MIN(seconds_at, seconds_end);
    u32 seconds_len = seconds_end - seconds_at;
    u32 pad = seconds_len < LOG_SECONDS_COLUMNS ? LOG_SECONDS_COLUMNS - seconds_len : 0;

    // The line's own final newline is kept; on a console the last byte is always replaced by one.
    b32 ends_in_newline = len > 0 && line[len - 1] == '\n';
    u32 body = console || ends_in_newline ? (len > 0 ? len - 1 : 0) : len;
    b32 newline = console || ends_in_newline;

    u32 n = 0;
    for (const char* p = open; *p && n < cap; ++p) out[n++] = *p;
    for (u32 i = 0; i < body && n < cap; ++i) {
        if (i == seconds_at)
            for (u32 k = 0; k < pad && n < cap; ++k) out[n++] = ' ';
        out[n++] = log_console_byte(line[i]);
    }
    for (const char* p = close; *p && n < cap; ++p) out[n++] = *p;
    if (newline && n < cap) out[n++] = '\n';
    return n;
}

static void log_ring_store(const char* text, u32 n) {
    if (n == 0) return;
    u32 c = __atomic_fetch_add(&log_tail_ring.count, n, __ATOMIC_SEQ_CST);
    if ((u64)c + n >= LOG_TAIL_RING_BYTES) __atomic_store_n(&log_tail_ring.wrapped, 1u, __ATOMIC_SEQ_CST);
    u32 at = c % LOG_TAIL_RING_BYTES;
    u32 first = KX_MIN(n, LOG_TAIL_RING_BYTES - at);
    memcpy((char*)log_tail_ring.text + at, text, first);
    memcpy((char*)log_tail_ring.text, text + first, n - first);
}

u32 log_tail_copy(char* out, u32 cap) {
    if (!out || cap == 0) return 0;
    u32 count = __atomic_load_n(&log_tail_ring.count, __ATOMIC_SEQ_CST);
    u32 wrapped = __atomic_load_n(&log_tail_ring.wrapped, __ATOMIC_SEQ_CST);
    u32 held = wrapped ? (u32)LOG_TAIL_RING_BYTES : KX_MIN(count, (u32)LOG_TAIL_RING_BYTES);
    u32 n = KX_MIN(held, cap);
    u32 at = (count - n) % LOG_TAIL_RING_BYTES;
    u32 first = KX_MIN(n, LOG_TAIL_RING_BYTES - at);
    memcpy(out, (const char*)log_tail_ring.text + at, first);
    memcpy(out + first, (const char*)log_tail_ring.text, n - first);
    return n;
}

static void log_call_sink(i32 level, const char* category, const char* file, u32 line, u32 message_len) {
    if (!log_sink_fn.load()) return;
    log_sink_calls.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    LogSinkFn fn = log_sink_fn.load();
    if (fn) {
        LogRecord record;
        record.level = level;
        record.category = category && category[0] ? category : "main";
        record.file = file ? file : "";
        record.line = line;
        record.message = log_message_buffer;
        record.length = message_len;
        fn(&record, log_sink_user.load());
    }
    log_sink_calls.fetch_sub(1);
}

void log_msg(i32 level, const char* category, const char* fmt, const FormatArgList* args, const char* file, u32 line) {
    if (level < log_min_level_value.load(std::memory_order_relaxed)) return;

    i32 stream = level == LOG_VERBOSE || level == LOG_INFO ? OS_STDOUT : OS_STDERR;
    b32 console = os_stream_is_console(stream);
    const char* short_file = log_short_file(file);
    u64 counter = os_time_counter();
    ThreadContext* tctx = tctx_get();
    u32 slot = tctx ? tctx->slot : 0;

    os_log_lock_enter();

    format_text_simple(log_message_buffer, sizeof(log_message_buffer), fmt, args);
    u32 message_len = (u32)strlen(log_message_buffer);

    StringBuilder sb;
    sb_init(&sb, log_line_buffer, sizeof(log_line_buffer));
    KX_FORMAT_ARGS(head_args, fa_u32(slot), fa_cstr(log_level_name(level)));
    sb_appendf(&sb, "[T%: % ", &head_args);
    u32 seconds_at = (u32)sb.len;
    u64 tenths = log_tenths_from_ms(log_elapsed_ms(counter));
    sb_append_uint(&sb, tenths / 10);
    sb_append_char(&sb, '.');
    sb_append_uint(&sb, tenths % 10);
    u32 seconds_end = (u32)sb.len;
    // The message is appended as bytes rather than formatted again: a formatted append stages its
    // text in the thread's scratch arena, which on a thread without a context holds only 8 KB.
    KX_FORMAT_ARGS(tail_args, fa_cstr(short_file), fa_u32(line));
    sb_appendf(&sb, "s] %:%: ", &tail_args);
    sb_append(&sb, log_message_buffer, message_len);
    sb_append_char(&sb, '\n');
    u32 line_len = (u32)sb.len;

    u32 console_len = log_console_copy(log_console_buffer, sizeof(log_console_buffer), log_line_buffer, line_len,
                                       seconds_at, seconds_end, level, console);
    os_stream_write(stream, log_console_buffer, console_len);

    log_ring_store(log_line_buffer, line_len);

    if (log_session_handle != 0) os_handle_write(log_session_handle, log_line_buffer, line_len);

    log_call_sink(level, category, short_file, line, message_len);

    os_log_lock_leave();
}

void assert_fail(const char* fmt, const FormatArgList* args, const char* file, u32 line) {
    log_msg(LOG_ERROR, nullptr, fmt, args, file, line);
}

i32 log_get_min_level(void) { return log_min_level_value.load(std::memory_order_relaxed); }

void log_set_min_level(i32 level) { log_min_level_value.store(level, std::memory_order_relaxed); }

i32 log_set_sink(LogSinkFn fn, void* user) {
    if (fn) {
        u32 expected = 0;
        if (!log_sink_installed.compare_exchange_strong(expected, 1)) return 0;
        log_sink_user.store(user);
        log_sink_fn.exchange(fn);
        return 1;
    }
    if (!log_sink_fn.load()) return 1;
    log_sink_fn.exchange(nullptr);
    while (log_sink_calls.load() != 0) __builtin_ia32_pause();
    log_sink_user.store(nullptr);
    log_sink_installed.exchange(0);
    return 1;
}

void log_set_session_file(u64 handle) {
    os_log_lock_enter();
    log_session_handle = handle;
    os_log_lock_leave();
}
