// Progress channel: fixed-size binary progress records for a parent process.
//
// A parent that starts the program may name an inherited file descriptor in the environment
// variable KX_PROGRESS (decimal digits only); the program then writes records to it and never
// reads from it. KX_PROGRESS_LAYOUT set to exactly "3" selects the long layout.
//
// Records are little-endian and written in one piece:
//   short (104 bytes): magic 0x4b785002, kind, detail_a, detail_b, value (u64), total (u64),
//                      detail_a, detail_b again, text in 64 bytes (at most 63, zero-filled);
//   long  (296 bytes): magic 0x4b785003, the same fields, text in 256 bytes (at most 255).
//
// Rules for callers: one channel record, opened, written and closed on the main lane only. A
// closed channel ignores sends; a failed write is ignored and the next record is tried normally.
#pragma once
#include "lib/base.h"

enum {
    KX_PROGRESS_MAGIC_SHORT = 0x4b785002,
    KX_PROGRESS_MAGIC_LONG = 0x4b785003,
    KX_PROGRESS_SHORT_BYTES = 104,
    KX_PROGRESS_LONG_BYTES = 296,
    KX_PROGRESS_SHORT_TEXT = 64,
    KX_PROGRESS_LONG_TEXT = 256,
};

struct KxProgress {
    u64 handle;       // OS file handle (the descriptor plus one); 0 = none
    u32 open;         // 1 when KX_PROGRESS named a descriptor
    u32 long_layout;  // 1 when KX_PROGRESS_LAYOUT is exactly "3"
};
static_assert(sizeof(KxProgress) == 16, "KxProgress is 16 bytes");

// The long record; the short one is built from it at write time.
struct KxProgressRecord {
    u32 magic;
    u32 kind;
    u32 detail_a;
    u32 detail_b;
    u64 value;
    u64 total;
    u32 detail_a2;  // detail_a again
    u32 detail_b2;  // detail_b again
    char text[KX_PROGRESS_LONG_TEXT];
};
static_assert(sizeof(KxProgressRecord) == KX_PROGRESS_LONG_BYTES, "long progress record is 296 bytes");
static_assert(__builtin_offsetof(KxProgressRecord, text) == 40, "progress text at offset 40");

// Zeroes the channel, then reads the two variables. An unset or empty KX_PROGRESS leaves it closed
// silently; anything but a descriptor number logs
// ERROR "kx_progress_open: unparseable KX_PROGRESS value '<value>'" and leaves it closed.
KxProgress* kx_progress_open(KxProgress* ch);
// Builds one record (text may be null; it is cut to the layout's room) and writes it when open.
void kx_progress_send(KxProgress* ch, u32 kind, u64 value, u64 total, u32 detail_a, u32 detail_b, const char* text);
// Writes the record in the channel's layout.
void kx_progress_write(KxProgress* ch, const KxProgressRecord* record);
// Closes the handle when open; clears the open flag in any case.
void kx_progress_close(KxProgress* ch);
