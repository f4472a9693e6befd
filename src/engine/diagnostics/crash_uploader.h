// The crash uploader: sends the crash records waiting in "<user dir>/crashes/pending" (written by
// any earlier run of a program on this engine) to the report service, one step per frame over the
// OS layer's asynchronous reads and requests.
//
// Per record: claim it by renaming it to "<path>.claim-<ms>", read it, check and scrub it, PUT it
// to "<base>/v1/crashes/<id>", PUT the scrubbed end of its session log to ".../log", hand a crash
// event to telemetry, and file it in "crashes/sent" (as stored, or as "<id>.rejected"). At most
// 8 records per run. A service failure returns the record to pending, writes the backoff marker
// "crashes/send_backoff_marker" and stops the run; runs within 15 minutes of it send nothing.
//
// Records and logs are outside input: the record must parse as a crash record with an id of
// exactly 32 lower-case hexadecimal digits, and a log is sent only when its resolved path is a
// "session_*.log" file in a "logs" folder of the per-user application data.
//
// Rules for callers: start, step and close run on the main lane; step once per frame until it
// returns non-zero, then close. The bearer key lives only in the header value; it is never logged.
#pragma once
#include "engine/diagnostics/crash_record_reader.h"
#include "lib/allocator_arena_native.h"

struct KxTelemetry;
struct OsFileRead;
struct OsHttpRequest;

enum {
    KX_CRASH_PATH_BYTES = 1152,
    KX_CRASH_MAX_RECORD_BYTES = 4194304,
    KX_CRASH_RUN_LIMIT = 8,
    KX_CRASH_SENT_KEEP = 20,
};

// Step results.
enum { KX_CRASH_UPLOAD_RUNNING = 0, KX_CRASH_UPLOAD_FINISHED = 1, KX_CRASH_UPLOAD_BACKED_OFF = 2 };

struct KxCrashUploaderDesc {
    const char* base_url;   // null: the build's report service address
    const char* key;        // 64 lower-case hexadecimal characters
    KxTelemetry* telemetry; // null when telemetry is off
    const char* user_dir;   // null: kx_user_data_dir
};

struct KxCrashUploader {
    Arena* arena;
    Allocator alloc;
    char* base_url;
    char* auth;  // "Bearer <key>"
    char* pending_dir;
    char* sent_dir;
    char* backoff_path;
    KxTelemetry* telemetry;
    char** pending;
    u64* pending_ms;
    u32 pending_count;
    u32 next;
    u32 state;   // 0 choose, 1 reading record, 2 storing record, 3 reading log, 4 storing log, 5 done
    u32 result;  // KX_CRASH_UPLOAD_*
    u32 sent_count, failed_count;
    char* claimed;      // KX_CRASH_PATH_BYTES; empty when nothing is claimed
    char* return_path;  // KX_CRASH_PATH_BYTES
    Arena* record_arena;
    Allocator record_alloc;
    OsFileRead* read;
    OsHttpRequest* request;
    char* text;
    u32 text_len;
    KxCrashRecord record;
    char* log_path;  // the record's "log_file" value
    char* log_text;
    u32 log_len;
    u32 log_cut;
    u32 log_prepared;
    char* digest;  // 128 hex characters and a NUL (then the raw digest)
};

KxCrashUploader* crash_uploader_start(const KxCrashUploaderDesc* desc);
u32 crash_uploader_step(KxCrashUploader* u);  // null gives 1
void crash_uploader_close(KxCrashUploader* u);

void crash_uploader_scan(KxCrashUploader* u);
OsHttpRequest* crash_uploader_put(KxCrashUploader* u, const char* body, u32 length, const char* suffix);
void crash_uploader_digest(const void* body, u64 length, char* out);
void crash_uploader_finish(KxCrashUploader* u, b32 stored);
void crash_uploader_unclaim(KxCrashUploader* u);
void crash_uploader_post_event(KxCrashUploader* u);
char* crash_uploader_strdup(KxCrashUploader* u, const char* text, u32 length);
u64 crash_file_time_ms(const char* path);
// True for exactly 32 lower-case hexadecimal digits.
b32 crash_id_valid(String id);
// True when the path resolves to "<local app data>/<program>/logs/session_*.log"; the resolved
// path goes to `resolved`.
b32 crash_log_path_allowed(const char* path, char* resolved, u32 capacity);
