// Logger and fatal assertions: one logger serves the whole process, from any thread.
//
// Each accepted line goes, in order, to the console (VERBOSE/INFO to stdout, WARN/ERROR to stderr;
// seconds right-aligned in 8 columns, coloured only on a terminal, control bytes other than tab
// and the final newline shown as '?'), to the 64 KB ring of recent text, to the session log file
// once the OS layer has opened it, and to at most one listener. The ring, the file and the
// listener get the line as built: no pad, no colour, the original bytes. One process-wide lock
// serialises formatting and output, listener call included: the listener must return promptly
// and must not log.
//
// Line format: "[T<slot>: <LEVEL> <seconds>s] <file>:<line>: <message>\n".
// Broken invariants go through assert_fail, which logs at ERROR and returns; the call site traps.
#pragma once
#include "lib/format.h"

enum LogLevel { LOG_VERBOSE = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3 };

struct LogRecord {
    i32 level;
    const char* category;  // "main" when the caller gave none
    const char* file;      // shortened source file, "" when none
    u32 line;
    const char* message;   // the formatted message alone
    u32 length;
};

typedef void (*LogSinkFn)(const LogRecord* record, void* user);

enum { LOG_TAIL_RING_BYTES = 65536 };

struct LogTailRing {
    char text[LOG_TAIL_RING_BYTES];
    volatile u32 count;    // all bytes ever written, wrapping at 2^32 (atomic)
    volatile u32 wrapped;  // 1 once count reached 65536 or wrapped
};
extern LogTailRing log_tail_ring;

void log_msg(i32 level, const char* category, const char* fmt, const FormatArgList* args, const char* file, u32 line);
void assert_fail(const char* fmt, const FormatArgList* args, const char* file, u32 line);
i32 log_get_min_level(void);
void log_set_min_level(i32 level);
i32 log_set_sink(LogSinkFn fn, void* user);
// Copies the ring's text, oldest first, into out and returns the bytes copied: everything the ring
// holds, or its newest cap bytes when cap is smaller. Takes no lock (the crash path reads it).
u32 log_tail_copy(char* out, u32 cap);
// The session log handle opened by the OS layer (0 = none); set once during start-up.
void log_set_session_file(u64 handle);

// The steps of a line that log_msg composes, open to tests.
// The time a line shows, in tenths of a second, from the milliseconds since start: in single
// precision ms x 0.01 + 0.5 as one fused multiply-add, truncated; 0 when ms is not positive.
u64 log_tenths_from_ms(f64 ms);
// Writes the console copy of an assembled line into out (room for cap bytes, no NUL) and returns
// its length. The seconds text spans [seconds_at, seconds_end) of the line and is right-aligned in
// 8 columns. On a console (console != 0) the line is wrapped in the level's colour codes and its
// last byte becomes a newline, also when the line was cut.
u32 log_console_copy(char* out, u32 cap, const char* line, u32 len, u32 seconds_at, u32 seconds_end,
                     i32 level, b32 console);

#define KX_LOG(level, category, fmt, ...)                                              \
    do {                                                                               \
        KX_FORMAT_ARGS(kx_log_args_, __VA_ARGS__);                                     \
        log_msg((level), (category), (fmt), &kx_log_args_, __FILE__, (u32)__LINE__);  \
    } while (0)
#define LOG_VERBOSE(category, fmt, ...) KX_LOG(LOG_VERBOSE, category, fmt, __VA_ARGS__)
#define LOG_INFO(category, fmt, ...) KX_LOG(LOG_INFO, category, fmt, __VA_ARGS__)
#define LOG_WARN(category, fmt, ...) KX_LOG(LOG_WARN, category, fmt, __VA_ARGS__)
#define LOG_ERROR(category, fmt, ...) KX_LOG(LOG_ERROR, category, fmt, __VA_ARGS__)

// Generic check: logs "assert triggered <expression text>" and traps.
#define KX_ASSERT(expr)                                                                      \
    do {                                                                                     \
        if (__builtin_expect(!(expr), 0)) {                                                  \
            KX_FORMAT_ARGS(kx_assert_args_, fa_cstr(#expr));                                 \
            assert_fail("assert triggered %", &kx_assert_args_, __FILE__, (u32)__LINE__);   \
            KX_TRAP();                                                                       \
        }                                                                                    \
    } while (0)

// Specific check with its own message, which begins "assert triggered: <name>: ...".
#define KX_ASSERTF(expr, fmt, ...)                                                 \
    do {                                                                           \
        if (__builtin_expect(!(expr), 0)) {                                        \
            KX_FORMAT_ARGS(kx_assert_args_, __VA_ARGS__);                          \
            assert_fail((fmt), &kx_assert_args_, __FILE__, (u32)__LINE__);         \
            KX_TRAP();                                                             \
        }                                                                          \
    } while (0)

#define KX_FATAL(fmt, ...) KX_ASSERTF(0, fmt, __VA_ARGS__)
