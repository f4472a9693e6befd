// Telemetry: a few engine events (session start and end, crash summaries) recorded into binary
// batches, stored in a spool folder of the per-user engine folder (or a ring of four in memory)
// and sent one at a time to the report service.
//
// Batch ("KXTL", version 1, little-endian): a 52-byte header (magic, version, build kind, app
// kind, 8 reserved, machine id, session id, engine revision, batch start in wall-clock ms, event
// count u16, 2 reserved) and the events back to back: kind u16, payload length u16 (at most
// 4,096), ms since the batch start u32, the payload. Readers accept files of at most 256 KiB.
//
// Spool names: "<13-digit batch ms>-<16-hex session>-<6-digit sequence>.tlm"; ending in ".tmp"
// while being written (the file layer's "<name>.<pid>-<n>.tmp"), "<name>.claim-<13-digit ms>" while being uploaded.
//
// Rules for callers:
// - Everything runs on the main lane; the service has no lock. A disabled service (no 64-character
//   key, or switched off) keeps only its record and ignores every call.
// - telemetry_tick runs once per frame; telemetry_close does not flush (flush first).
// - Spool files are outside input: telemetry_batch_validate checks every one before it is sent.
// - The bearer key is kept only inside the service's header value; it is never logged.
#pragma once
#include "engine/diagnostics/report_metadata.h"
#include "lib/allocator_arena_native.h"

struct OsHttpRequest;

enum {
    KX_TLM_HEADER_BYTES = 52,
    KX_TLM_EVENT_HEAD_BYTES = 8,
    KX_TLM_MAX_EVENTS = 4096,
    KX_TLM_MAX_PAYLOAD = 4096,
    KX_TLM_MAX_FILE_BYTES = 262144,
    KX_TLM_BATCH_BYTES = 65536,
    KX_TLM_RING_SLOTS = 4,
    KX_TLM_PATH_BYTES = 1280,
    KX_TLM_EVENT_SESSION_START = 3,
    KX_TLM_EVENT_SESSION_END = 4,
    KX_TLM_EVENT_CRASH = 8,
};

// Upload outcomes of telemetry_upload_done.
enum { KX_TLM_SENT = 0, KX_TLM_REJECTED = 1, KX_TLM_RETRY = 2 };

struct KxTelemetryDesc {
    u8 build_kind;          // KX_REPORT_BUILD_*
    u8 app_kind;            // KX_REPORT_APP_*
    u64 engine_revision;
    const char* key;        // enabled only with exactly 64 characters
    u32 enabled;            // 0 switches the service off
    u32 memory_only;        // batches stay in the memory ring
    u32 no_machine_id;      // machine id 0 instead of telemetry_anonymous_id
    const char* base_url;   // null: the build's report service address
    const char* user_dir;   // null: kx_user_data_dir
    u32 max_spool_files;    // 0 means 500
};

struct KxTelemetryAgent {
    char name[32];
    char version[32];
};

struct KxTelemetry {
    Arena* arena;
    Allocator alloc;
    u32 enabled;
    u32 memory_only;
    u8 build_kind, app_kind;
    u64 machine_id, session_id, engine_revision;
    char* events_url;   // "<base>/v1/events"
    char* auth;         // "Bearer <key>"
    // Spool.
    char* spool_dir;    // null in memory mode
    char* sent_dir;
    u32 max_spool_files;
    char* claim_path;   // KX_TLM_PATH_BYTES each
    char* unclaimed_path;
    const char* claimed;  // claim_path while a file is claimed, else null
    u8* ring[KX_TLM_RING_SLOTS];
    u32 ring_size[KX_TLM_RING_SLOTS];
    u32 ring_head, ring_count;
    u8* upload;         // KX_TLM_MAX_FILE_BYTES
    u32 upload_size;
    OsHttpRequest* request;
    u64 retry_timer_ns;  // monotonic
    u64 retry_delay_ms;
    u64 backoff_ms;
    // Batch writer.
    u8* batch;
    u32 batch_capacity, batch_used, batch_events;
    u32 batch_overflow, batch_open;
    u64 batch_start_ms;  // wall clock
    u64 batch_start_ns;  // monotonic
    u32 batches_stored;  // sequence number of the next spool file
    u64 session_start_ns;  // 0: no session open
};

typedef u32 (*KxEnvReader)(void* user, const char* name, char* buffer, u32 size);

KxTelemetry* telemetry_open(const KxTelemetryDesc* desc);
u32 telemetry_is_enabled(const KxTelemetry* t);
void telemetry_event(KxTelemetry* t, u16 kind, const void* payload, u32 length);
void telemetry_flush(KxTelemetry* t);
// Publishes the crash metadata header with this session's id (also when disabled), then records
// the session start and stores it at once.
void telemetry_session_begin(KxTelemetry* t, const KxReportAppInfo* app);
void telemetry_session_end(KxTelemetry* t, u32 reason);
void telemetry_tick(KxTelemetry* t);
void telemetry_close(KxTelemetry* t);

b32 telemetry_allowed(b32 force);
// 2 for DO_NOT_TRACK (set, not empty, not "0" or "false"), 1 for a "telemetry_off" file or folder
// in the per-user engine folder, else 0.
u32 telemetry_opted_out(void);
u64 telemetry_anonymous_id(void);
u32 telemetry_getenv(void* user, const char* name, char* buffer, u32 size);
u32 telemetry_detect_agent(KxEnvReader reader, void* user, char* buffer, u32 size, KxTelemetryAgent* agent);
b32 telemetry_build_disabled(void);

// Payload writers: bytes written into out (room for cap), 0 when the payload does not fit.
u32 telemetry_session_payload(u8* out, u32 cap, const KxReportAppInfo* app, const KxTelemetryAgent* agent);
struct KxTelemetryCrash {
    u8 app_kind;
    u32 signal;
    u64 fault_addr, stack_signature;
    u32 uptime_ms;
    u64 project_hash;
    const char* id;
    u32 id_len;
    const char* top_frame;
    u32 top_frame_len;
    const char* app_version;
    u32 app_version_len;
};
u32 telemetry_crash_payload(u8* out, u32 cap, const KxTelemetryCrash* crash);

// Spool.
b32 telemetry_spool_paths(KxTelemetry* t, const char* user_dir);
void telemetry_spool_recover(KxTelemetry* t);
void telemetry_spool_batch(KxTelemetry* t, const u8* bytes, u32 size);
void telemetry_prune_folder(const char* folder, u32 most_files, u64 most_bytes);
b32 telemetry_next_batch(KxTelemetry* t);
b32 telemetry_batch_validate(const u8* bytes, u64 size);
void telemetry_upload_done(KxTelemetry* t, u32 outcome, i32 status);
void telemetry_memory_mode(KxTelemetry* t);
