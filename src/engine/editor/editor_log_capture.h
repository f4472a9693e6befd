// Editor log capture: the program's log, from every thread, kept for the editor's console.
//
// The capture is the logger's one sink. The sink copies each line, on the thread that logs it,
// into a lock-free ring: a thread with a context slot has a ring of its own (one writer), every
// other thread shares the last ring (writers reserve by compare-and-swap). Once a frame the main
// thread drains all rings, oldest write first (a global sequence number orders them), into a
// bounded history: 4096 lines and 512 KiB of text, the oldest evicted first, with per-level
// counts and a table of channels (the log categories, 64 at most, later ones sharing the last).
//
// Rules for callers:
// - Create once (the sink stays installed for the life of the process, so the capture must too);
//   all memory comes from the caller's allocator.
// - The sink takes no lock, allocates nothing and never logs. A line that finds its ring full is
//   lost and counted; the next drain logs how many were lost (that warning is captured too).
// - Drain, history lookups and the channel table are main-thread only. History numbers start at 1
//   and only grow; a lookup of an evicted number fails, so keep numbers, not pointers.
#pragma once
#include "lib/log.h"
#include "lib/memory.h"

enum {
    EDITOR_LOG_RING_BYTES = 65536,
    EDITOR_LOG_HISTORY_LINES = 4096,
    EDITOR_LOG_TEXT_BYTES = 512 * 1024,
    EDITOR_LOG_CHANNELS = 64,
    EDITOR_LOG_CHANNEL_NAME_MAX = 31,
    EDITOR_LOG_FILE_MAX = 255,
    EDITOR_LOG_MESSAGE_MAX = 2048,
    EDITOR_LOG_RECORD_HEADER = 32,
    EDITOR_LOG_NO_SLOT = 0xFFFF,
};

// One capture ring on a cache line of its own. head and tail grow without bound; positions in the
// buffer are taken modulo its size. Writers move head, the drain moves tail.
struct alignas(64) EditorLogRing {
    u8* buffer;
    u64 head;
    u64 tail;
    u64 dropped;  // lines refused because the ring was full
};
static_assert(sizeof(EditorLogRing) == 64, "a capture ring is one cache line");

struct EditorLogLineEntry {
    u64 number;
    u64 time_ms;   // wall clock, ms since 1970
    u64 text_pos;  // file, then message, in the text store
    u32 line;
    u16 thread_slot;
    u16 file_length;
    u16 message_length;
    u8 level;
    u8 channel;
};

struct EditorLogChannel {
    char name[32];
    u32 name_length;
    u32 line_count;  // lines kept in the history
};

struct EditorLogCapture {
    i32 sink_ok;
    u32 ring_count;  // the thread context's slot count + 1 (2 without a context)
    EditorLogRing* rings;
    u64 next_seq;
    u64 dropped_reported;
    u64 head;      // number of the next line (starts at 1)
    u64 tail;      // number of the oldest line kept (starts at 1)
    u64 text_pos;  // grows without bound; the store is indexed modulo its size
    u32 level_count[4];
    u32 channel_count;
    EditorLogChannel channels[EDITOR_LOG_CHANNELS];
    EditorLogLineEntry* lines;  // EDITOR_LOG_HISTORY_LINES entries, number n at n & 4095
    char* text;                 // EDITOR_LOG_TEXT_BYTES
};

struct EditorLogLine {
    u64 number;
    u64 time_ms;
    u32 level;
    u32 thread_slot;  // EDITOR_LOG_NO_SLOT for a thread without a context
    u32 line;
    u32 channel;
    const char* file;  // not terminated; valid until the line is evicted
    u32 file_length;
    const char* message;
    u32 message_length;
};

struct EditorConsole;

// Allocates the capture into console->capture, initialises the console's filter field and list
// and installs the sink. With another sink already installed it logs an error and the capture
// stays empty (sink_ok 0). Returns the capture, null when the allocator failed.
EditorLogCapture* editor_log_capture_create(EditorConsole* console, Allocator* allocator);
// The capture alone, without a console: what editor_log_capture_create does for the log.
EditorLogCapture* editor_log_capture_open(Allocator* allocator);
// The sink (user = the capture); any thread.
void editor_log_capture_sink(const LogRecord* record, void* user);
// Moves the ready lines into the history, oldest write first, and reports lines lost since the
// last drain. Main thread only; nothing for a null capture or one whose sink was not installed.
void editor_log_capture_drain(EditorLogCapture* capture);
// 1 and the line when tail <= number < head, else 0.
i32 editor_log_capture_get(const EditorLogCapture* capture, u64 number, EditorLogLine* out);
