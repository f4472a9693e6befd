/*
 * Runs the telemetry service. telemetry_open creates a record in its own arena; events collect
 * into one open binary batch, and closed batches go to the spool, either on disk or in a four-slot
 * memory ring. telemetry_event opens a batch on demand and flushes a full one before appending;
 * telemetry_flush stamps the event count and stores the batch. telemetry_tick closes batches older
 * than 30 seconds and polls the single HTTP request in flight. It classifies each response as
 * sent, rejected or retry, and starts the next upload once the retry delay has passed. Session
 * begin and end, the payload writers and agent detection produce the event contents.
 */
#include "engine/diagnostics/telemetry.h"

#include <string.h>

#include "app/report_service.h"
#include "engine/diagnostics/crash_store.h"
#include "lib/format.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_desktop.h"
#include "os/os_files.h"
#include "os/os_http.h"

// 30 s is the batch age at which telemetry_tick flushes; 1,024 bytes bounds the per-user folder
// path copied in telemetry_open and telemetry_opted_out.
enum { TLM_BATCH_MAX_AGE_MS = 30000, TLM_USER_DIR_BYTES = 1024 };

// Little-endian writers used for every multi-byte field of batches and payloads: tlm_put32(p,
// 0x01020304) stores 04 03 02 01.
static void tlm_put16(u8* p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}
static void tlm_put32(u8* p, u32 v) {
    for (u32 i = 0; i < 4; ++i) p[i] = (u8)(v >> (8 * i));
}
static void tlm_put64(u8* p, u64 v) {
    for (u32 i = 0; i < 8; ++i) p[i] = (u8)(v >> (8 * i));
}

// a must not be null; b may be. The size bound counts every byte of fmt plus the texts, which
// covers the result because each % is replaced by one text. For example, "%/v1/events" (11 bytes)
// with a 20-character base reserves 32 bytes for a 30-character result plus its NUL.
static char* tlm_format(KxTelemetry* t, const char* fmt, const char* a, const char* b) {
    KX_FORMAT_ARGS(args, fa_cstr(a), fa_cstr(b));
    const u64 need = strlen(fmt) + strlen(a) + (b ? strlen(b) : 0) + 1;
    char* out = (char*)arena_alloc(t->arena, need, 1, 0);
    format_text(out, need, fmt, &args, nullptr);
    return out;
}

b32 telemetry_build_disabled(void) { return 0; }

u32 telemetry_is_enabled(const KxTelemetry* t) { return t ? t->enabled : 0; }

// Hashes a fixed prefix followed by the OS machine GUID, so the id stays stable per machine
// without carrying the GUID. Machines that report no GUID all get the hash of the prefix plus
// "unknown".
u64 telemetry_anonymous_id(void) {
    char id[128];
    const u32 n = os_machine_guid(id, sizeof id);
    const char* prefix = "kx-telemetry-v1:";
    u64 h = fnv1a64(prefix, strlen(prefix));
    if (n > 0) return fnv1a64_continue(h, id, n);
    return fnv1a64_continue(h, "unknown", 7);
}

// Prefers OS random bytes; a failed call or a zero value falls back to mixing the wall clock with
// the monotonic clock.
static u64 tlm_session_id(void) {
    u64 id = 0;
    if (os_random_bytes(&id, sizeof id) && id != 0) return id;
    return (os_wall_clock_ms() * 0x9E3779B97F4A7C15ull) ^ os_now_ns();
}

// A disabled service returns the record before any URL, key header or buffer exists, which is why
// every other entry point checks enabled first.
KxTelemetry* telemetry_open(const KxTelemetryDesc* desc) {
    KX_ASSERT(desc);
    Arena* arena = arena_create_tagged(KX_MB(1), KX_KB(64), __FILE__, __LINE__);
    if (!arena) return nullptr;
    KxTelemetry* t = (KxTelemetry*)arena_alloc(arena, sizeof(KxTelemetry), 16, 1);
    t->arena = arena;
    allocator_from_arena(&t->alloc, arena);
    // A key of any length other than exactly 64 characters leaves the service disabled without any
    // message.
    t->enabled = desc->enabled && desc->key && strlen(desc->key) == 64;
    t->memory_only = desc->memory_only;
    t->max_spool_files = desc->max_spool_files ? desc->max_spool_files : 500;
    t->machine_id = desc->no_machine_id ? 0 : telemetry_anonymous_id();
    t->session_id = tlm_session_id();
    t->build_kind = desc->build_kind;
    t->app_kind = desc->app_kind;
    t->engine_revision = desc->engine_revision;
    if (!t->enabled) return t;

    const char* base = desc->base_url ? desc->base_url : kx_report_service->base_url;
    t->events_url = tlm_format(t, "%/v1/events", base, nullptr);
    t->auth = tlm_format(t, "Bearer %", desc->key, nullptr);
    t->batch = (u8*)arena_alloc(arena, KX_TLM_BATCH_BYTES, 16, 0);
    t->batch_capacity = KX_TLM_BATCH_BYTES;
    t->upload = (u8*)arena_alloc(arena, KX_TLM_MAX_FILE_BYTES, 16, 0);
    // Backoff starts at 30 s, but the retry delay is 0, so the first tick may upload at once.
    t->backoff_ms = 30000;
    t->retry_timer_ns = os_now_ns();
    t->retry_delay_ms = 0;

    if (t->memory_only) {
        telemetry_memory_mode(t);
        return t;
    }
    char user[TLM_USER_DIR_BYTES];
    b32 have_user = 0;
    // A given folder of 1,024 characters or more is ignored in favour of the per-user engine
    // folder. If no folder is available, or the spool folders cannot be made, batches stay in
    // memory.
    if (desc->user_dir && strlen(desc->user_dir) < TLM_USER_DIR_BYTES) {
        memcpy(user, desc->user_dir, strlen(desc->user_dir) + 1);
        have_user = 1;
    } else {
        have_user = kx_user_data_dir(user, sizeof user);
    }
    if (!have_user || !telemetry_spool_paths(t, user)) {
        telemetry_memory_mode(t);
        return t;
    }
    // Recovery returns stale claims to the spool and deletes expired files before any new batch is
    // written.
    telemetry_spool_recover(t);
    return t;
}

// Header bytes: magic at 0, version 1 at 4, build kind at 6 and app kind at 7, bytes 8 to 15 zero,
// the three ids at 16, 24 and 32, and the batch start ms at 40. Bytes 48 to 51 stay zero until
// telemetry_flush writes the count. The wall clock goes into the file; the monotonic clock drives
// the age check in telemetry_tick.
static void tlm_batch_begin(KxTelemetry* t) {
    t->batch_start_ms = os_wall_clock_ms();
    t->batch_start_ns = os_now_ns();
    u8* h = t->batch;
    memset(h, 0, KX_TLM_HEADER_BYTES);
    memcpy(h, "KXTL", 4);
    tlm_put16(h + 4, 1);
    h[6] = t->build_kind;
    h[7] = t->app_kind;
    tlm_put64(h + 16, t->machine_id);
    tlm_put64(h + 24, t->session_id);
    tlm_put64(h + 32, t->engine_revision);
    tlm_put64(h + 40, t->batch_start_ms);
    t->batch_used = KX_TLM_HEADER_BYTES;
    t->batch_events = 0;
    t->batch_overflow = 0;
    t->batch_open = 1;
}

// Payloads above 4,096 bytes are dropped outright. An event that does not fit flushes the current
// batch and then goes into a fresh one. Only an event that does not fit even an empty batch sets
// overflow, and the next flush then discards that batch. Example: with 65,000 bytes used, a
// 600-byte payload needs 65,608 > 65,536, so the batch is flushed and the new one ends at 52 + 8 +
// 600 = 660.
void telemetry_event(KxTelemetry* t, u16 kind, const void* payload, u32 length) {
    if (!t || !t->enabled || length > KX_TLM_MAX_PAYLOAD) return;
    if (t->batch_open) {
        const u64 end = (u64)t->batch_used + KX_TLM_EVENT_HEAD_BYTES + length;
        if (t->batch_overflow || t->batch_events >= KX_TLM_MAX_EVENTS || end > t->batch_capacity ||
            end > KX_TLM_MAX_FILE_BYTES)
            telemetry_flush(t);
    }
    if (!t->batch_open) tlm_batch_begin(t);
    const u64 end = (u64)t->batch_used + KX_TLM_EVENT_HEAD_BYTES + length;
    if (end > t->batch_capacity || end > KX_TLM_MAX_FILE_BYTES) {
        t->batch_overflow = 1;
        return;
    }
    const u64 now = os_wall_clock_ms();
    // The wall clock can step backwards, so a negative difference becomes 0; a difference above 32
    // bits saturates.
    u64 since = now >= t->batch_start_ms ? now - t->batch_start_ms : 0;
    if (since > 0xFFFFFFFFull) since = 0xFFFFFFFFull;
    u8* e = t->batch + t->batch_used;
    tlm_put16(e, kind);
    tlm_put16(e + 2, length);
    tlm_put32(e + 4, (u32)since);
    if (length) memcpy(e + 8, payload, length);
    t->batch_used = (u32)end;
    t->batch_events += 1;
}

// The batch is closed in every case. An empty or overflowed batch is dropped without being stored;
// otherwise the u16 event count goes into header bytes 48 and 49 and the spool takes the bytes.
void telemetry_flush(KxTelemetry* t) {
    if (!t || !t->enabled || !t->batch_open) return;
    t->batch_open = 0;
    if (t->batch_events == 0 || t->batch_overflow) return;
    tlm_put16(t->batch + 48, t->batch_events);
    telemetry_spool_batch(t, t->batch, t->batch_used);
}

// ---- Payloads -----------------------------------------------------------------------------------

struct TlmWriter {
    // Bounded writer: the first write that would pass cap sets full and every later write is
    // skipped. Payload writers can therefore emit all fields unchecked and test full once at the
    // end.
    u8* out;
    u32 cap, used;
    b32 full;
};
static void tlm_w_bytes(TlmWriter* w, const void* p, u32 n) {
    if (w->full || (u64)w->used + n > w->cap) {
        w->full = 1;
        return;
    }
    if (n) memcpy(w->out + w->used, p, n);
    w->used += n;
}
static void tlm_w_u8(TlmWriter* w, u8 v) { tlm_w_bytes(w, &v, 1); }
static void tlm_w_u16(TlmWriter* w, u32 v) {
    u8 b[2];
    tlm_put16(b, v);
    tlm_w_bytes(w, b, 2);
}
static void tlm_w_u32(TlmWriter* w, u32 v) {
    u8 b[4];
    tlm_put32(b, v);
    tlm_w_bytes(w, b, 4);
}
static void tlm_w_u64(TlmWriter* w, u64 v) {
    u8 b[8];
    tlm_put64(b, v);
    tlm_w_bytes(w, b, 8);
}
// Texts are a length byte followed by the bytes, with no NUL. A null text is written as length 0,
// and longer texts are cut, so a 300-byte text keeps its first 255 bytes.
static void tlm_w_text_n(TlmWriter* w, const char* s, u32 n) {
    if (!s) n = 0;
    if (n > 255) n = 255;
    tlm_w_u8(w, (u8)n);
    tlm_w_bytes(w, s, n);
}
static void tlm_w_text(TlmWriter* w, const char* s) { tlm_w_text_n(w, s, s ? (u32)strlen(s) : 0); }

// The field order is fixed: app kind, a zero byte, the project hash (0 replaced by the default)
// and a zero u64. Next come the CPU count capped at 65,535, RAM in MiB, then framebuffer width,
// height and pixel ratio. Fourteen length-prefixed texts follow. Missing OS, CPU or agent records
// write 0 or an empty text. Returns 0 rather than a truncated payload when cap is too small.
u32 telemetry_session_payload(u8* out, u32 cap, const KxReportAppInfo* app, const KxTelemetryAgent* agent) {
    TlmWriter w = {out, cap, 0, 0};
    const OsInfo* os = os_name();
    const OsCpuIdentity* cpu = os_cpu_name();
    tlm_w_u8(&w, app->app_kind);
    tlm_w_u8(&w, 0);
    tlm_w_u64(&w, app->project_hash ? app->project_hash : KX_DEFAULT_PROJECT_HASH);
    tlm_w_u64(&w, 0);
    const u32 cpus = cpu ? cpu->raw_count : 0;
    tlm_w_u16(&w, cpus > 65535 ? 65535 : cpus);
    tlm_w_u32(&w, os ? (u32)(os->total_memory >> 20) : 0);
    tlm_w_u16(&w, app->fb_width);
    tlm_w_u16(&w, app->fb_height);
    tlm_w_u16(&w, app->dpr_percent);
    tlm_w_text(&w, app->app_version);
    tlm_w_text(&w, app->engine_version);
    tlm_w_text(&w, app->cli_version);
    tlm_w_text(&w, os ? os->name : nullptr);
    tlm_w_text(&w, os ? os->version : nullptr);
    tlm_w_text(&w, cpu ? cpu->name : nullptr);
    tlm_w_text(&w, app->gpu_vendor);
    tlm_w_text(&w, app->gpu_name);
    tlm_w_text(&w, app->gpu_driver);
    tlm_w_text(&w, agent ? agent->name : nullptr);
    tlm_w_text(&w, agent ? agent->version : nullptr);
    tlm_w_text(&w, "");
    tlm_w_text(&w, app->game_title);
    tlm_w_text(&w, app->bundle_id);
    return w.full ? 0 : w.used;
}

// Texts come with explicit lengths, so they need not be NUL-terminated; each is still cut to 255
// bytes.
u32 telemetry_crash_payload(u8* out, u32 cap, const KxTelemetryCrash* c) {
    TlmWriter w = {out, cap, 0, 0};
    tlm_w_u8(&w, c->app_kind);
    tlm_w_u32(&w, c->signal);
    tlm_w_u64(&w, c->fault_addr);
    tlm_w_u64(&w, c->stack_signature);
    tlm_w_u32(&w, c->uptime_ms);
    tlm_w_u64(&w, c->project_hash);
    tlm_w_text_n(&w, c->id, c->id_len);
    tlm_w_text_n(&w, c->top_frame, c->top_frame_len);
    tlm_w_text_n(&w, c->app_version, c->app_version_len);
    return w.full ? 0 : w.used;
}

// ---- Session ------------------------------------------------------------------------------------

u32 telemetry_getenv(void* user, const char* name, char* buffer, u32 size) {
    (void)user;
    return os_get_env(name, buffer, size);
}

// The crash header is published even when telemetry is disabled and carries this record's session
// and machine ids. When enabled, the session-start event is flushed at once so it reaches the
// spool before any later tick. session_start_ns is set only on this path, and
// telemetry_session_end depends on it being non-zero.
void telemetry_session_begin(KxTelemetry* t, const KxReportAppInfo* app) {
    if (!t || !app) return;
    KxReportIdentity id = {};
    id.build_kind = t->build_kind;
    id.engine_sha = t->engine_revision;
    id.session = t->session_id;
    id.machine = t->machine_id;
    crash_metadata_init(&id, app);
    if (!t->enabled) return;

    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // One 1,024-byte scratch buffer is reused for every environment variable the agent detector
    // reads.
    char* env = (char*)arena_alloc(scratch, 1024, 1, 0);
    KxTelemetryAgent agent;
    telemetry_detect_agent(telemetry_getenv, nullptr, env, 1024, &agent);
    u8* payload = (u8*)arena_alloc(scratch, KX_TLM_MAX_PAYLOAD, 16, 0);
    const u32 n = telemetry_session_payload(payload, KX_TLM_MAX_PAYLOAD, app, &agent);
    if (n > 0) {
        telemetry_event(t, KX_TLM_EVENT_SESSION_START, payload, n);
        telemetry_flush(t);
    }
    temp_end(&scope);
    t->session_start_ns = os_now_ns();
}

// The session length in ms, saturated to 32 bits, and the reason form an 8-byte payload. The event
// is not flushed; it waits in the open batch. Clearing session_start_ns makes a second call do
// nothing.
void telemetry_session_end(KxTelemetry* t, u32 reason) {
    if (!t || !t->enabled || t->session_start_ns == 0) return;
    u64 ms = (u64)os_ns_to_ms(os_time_diff_ns(os_now_ns(), t->session_start_ns));
    if (ms > 0xFFFFFFFFull) ms = 0xFFFFFFFFull;
    u8 payload[8];
    tlm_put32(payload, (u32)ms);
    tlm_put32(payload + 4, reason);
    telemetry_event(t, KX_TLM_EVENT_SESSION_END, payload, sizeof payload);
    t->session_start_ns = 0;
}

// ---- Opt-out and agents -------------------------------------------------------------------------

u32 telemetry_opted_out(void) {
    char value[256];
    const u32 n = os_get_env("DO_NOT_TRACK", value, sizeof value);
    // DO_NOT_TRACK takes priority: any value other than exactly "0" or "false" returns 2 before
    // the folder is checked, so "FALSE" opts out. Without a per-user folder the marker cannot be
    // looked for, and the result is 0.
    if (n > 0 && strcmp(value, "0") != 0 && strcmp(value, "false") != 0) return 2;
    char user[TLM_USER_DIR_BYTES];
    if (!kx_user_data_dir(user, sizeof user)) return 0;
    char path[TLM_USER_DIR_BYTES + 16];
    KX_FORMAT_ARGS(args, fa_cstr(user));
    format_text(path, sizeof path, "%/telemetry_off", &args, nullptr);
    return os_file_exists(path) ? 1 : 0;
}

// force skips both opt-out checks.
b32 telemetry_allowed(b32 force) { return force || telemetry_opted_out() == 0; }

// Copies at most 31 bytes so a text and its NUL fit the 32-byte agent fields. With dots set, each
// '-' becomes '.', so "1-2-3" becomes "1.2.3".
static void tlm_copy_text(char* dst, const char* src, u32 n, b32 dots) {
    if (n > 31) n = 31;
    for (u32 i = 0; i < n; ++i) dst[i] = (dots && src[i] == '-') ? '.' : src[i];
    dst[n] = 0;
}

static b32 tlm_env_set(KxEnvReader reader, void* user, const char* name, char* buffer, u32 size) {
    return reader(user, name, buffer, size) > 0;
}

// Both agent texts are cleared first, so callers get valid texts even on a 0 return. The name
// comes from the first listed variable the reader reports with a length above 0. AI_AGENT, read as
// "<name>_<version>_...", supplies the name when no rule matched, and supplies the version only
// when its name part equals the matched name. The result is 0 only when neither source is present.
u32 telemetry_detect_agent(KxEnvReader reader, void* user, char* buffer, u32 size, KxTelemetryAgent* agent) {
    agent->name[0] = 0;
    agent->version[0] = 0;
    if (!reader || !buffer || size == 0) return 0;
    struct Rule {
        const char* var;
        const char* name;
    };
    static const Rule rules[] = {
        {"CODEX_THREAD_ID", "codex"},   {"CODEX_SESSION_ID", "codex"},
        {"CODEX_CI", "codex"},          {"CLAUDECODE", "claude-code"},
        {"CLAUDE_CODE_CHILD_SESSION", "claude-code"}, {"GEMINI_CLI", "gemini-cli"},
        {"OPENCODE", "opencode"},       {"COPILOT_CLI", "copilot-cli"},
        {"CURSOR_AGENT", "cursor-agent"},
    };
    const char* ruled = nullptr;
    for (const Rule& r : rules) {
        if (tlm_env_set(reader, user, r.var, buffer, size)) {
            ruled = r.name;
            break;
        }
    }
    if (ruled) tlm_copy_text(agent->name, ruled, (u32)strlen(ruled), 0);
    const u32 n = reader(user, "AI_AGENT", buffer, size);
    if (!ruled && n == 0) return 0;
    if (n > 0) {
        // A value longer than the buffer is parsed only up to size - 1 bytes. For example,
        // "tool_1-4_x" gives name "tool" and version "1.4"; a value with no '_' gives a name only.
        const u32 len = n < size ? n : size - 1;
        u32 first_end = 0;
        while (first_end < len && buffer[first_end] != '_') first_end++;
        const b32 matches = ruled && strlen(ruled) == first_end && memcmp(ruled, buffer, first_end) == 0;
        if (!ruled || matches) {
            if (!ruled) tlm_copy_text(agent->name, buffer, first_end, 0);
            if (first_end < len) {
                const u32 vs = first_end + 1;
                u32 ve = vs;
                while (ve < len && buffer[ve] != '_') ve++;
                if (ve > vs) tlm_copy_text(agent->version, buffer + vs, ve - vs, 1);
            }
        }
    }
    // The fallback version variables are read only when AI_AGENT gave no version, and each only
    // for its own matched name.
    if (!agent->version[0] && strcmp(agent->name, "codex") == 0) {
        const u32 v = reader(user, "CODEX_VERSION", buffer, size);
        if (v > 0) tlm_copy_text(agent->version, buffer, v < size ? v : size - 1, 0);
    }
    if (!agent->version[0] && strcmp(agent->name, "claude-code") == 0) {
        const u32 v = reader(user, "CLAUDE_CODE_EXECPATH", buffer, size);
        const u32 len = v < size ? v : (size ? size - 1 : 0);
        if (v > 0) {
            // The version is the last path component when the eight bytes just before the final
            // separator spell "versions", so ".../versions/2.1.0" yields "2.1.0". last >= 8 keeps
            // that comparison inside the buffer, and a trailing separator yields nothing.
            i64 last = -1;
            for (u32 i = 0; i < len; ++i)
                if (buffer[i] == '/' || buffer[i] == '\\') last = i;
            const char* key = "versions";
            if (last >= 8 && memcmp(buffer + last - 8, key, 8) == 0 && (u32)(last + 1) < len)
                tlm_copy_text(agent->version, buffer + last + 1, len - (u32)(last + 1), 0);
        }
    }
    return 1;
}

// ---- Tick and close -----------------------------------------------------------------------------

static void tlm_backoff_reset(KxTelemetry* t) {
    t->backoff_ms = 30000;
    t->retry_timer_ns = os_now_ns();
    t->retry_delay_ms = 0;
}

// The current backoff becomes the delay and then doubles. Delays run 30, 60, 120, 240, 480 and 960
// s; once the backoff reaches 900 s or more it is set to 1,800 s, so later delays stay at 30
// minutes.
static void tlm_backoff(KxTelemetry* t) {
    t->retry_timer_ns = os_now_ns();
    t->retry_delay_ms = t->backoff_ms;
    if (t->backoff_ms < 900000) t->backoff_ms *= 2;
    else t->backoff_ms = 1800000;
}

// In memory mode a retried batch is put back in front of the head, so it is the next one picked.
// If the ring has refilled meanwhile, the batch is dropped. On disk, a sent file moves to the sent
// folder, or is deleted if the target name would be cut or the move fails. A rejected file is
// deleted, and a file to retry is renamed back to its spool name.
void telemetry_upload_done(KxTelemetry* t, u32 outcome, i32 status) {
    (void)status;
    if (!t->spool_dir) {
        if (outcome == KX_TLM_RETRY) {
            if (t->ring_count < KX_TLM_RING_SLOTS) {
                t->ring_head = (t->ring_head + KX_TLM_RING_SLOTS - 1) % KX_TLM_RING_SLOTS;
                memcpy(t->ring[t->ring_head], t->upload, t->upload_size);
                t->ring_size[t->ring_head] = t->upload_size;
                t->ring_count += 1;
            }
            tlm_backoff(t);
        } else {
            tlm_backoff_reset(t);
        }
        t->claimed = nullptr;
        return;
    }
    if (t->claimed) {
        if (outcome == KX_TLM_SENT) {
            const char* name = t->unclaimed_path;
            for (const char* p = t->unclaimed_path; *p; ++p)
                if (*p == '/' || *p == '\\') name = p + 1;
            char target[KX_TLM_PATH_BYTES + 64];
            KX_FORMAT_ARGS(args, fa_cstr(t->sent_dir), fa_cstr(name));
            i32 cut = 0;
            format_text(target, sizeof target, "%/%", &args, &cut);
            if (cut || !os_move_file(t->claim_path, target)) os_delete_file(t->claim_path);
            // Keeps the sent folder to 20 files and 5 MiB, deleting the oldest names first.
            telemetry_prune_folder(t->sent_dir, 20, 5242880);
        } else if (outcome == KX_TLM_REJECTED) {
            os_delete_file(t->claim_path);
        } else {
            os_move_file(t->claim_path, t->unclaimed_path);
        }
    }
    if (outcome == KX_TLM_RETRY) tlm_backoff(t);
    else tlm_backoff_reset(t);
    t->claimed = nullptr;
}

// A 2xx response counts as sent. Any 4xx other than 408 and 429 counts as rejected, so the batch
// is never resent. Everything else, including a transport failure, counts as retry. After a retry
// the tick returns so the backoff delay applies. After sent or rejected the delay is reset to 0,
// so the same tick may start the next upload.
void telemetry_tick(KxTelemetry* t) {
    if (!t || !t->enabled) return;
    if (t->batch_open && os_ns_to_ms(os_time_diff_ns(os_now_ns(), t->batch_start_ns)) >= (f64)TLM_BATCH_MAX_AGE_MS)
        telemetry_flush(t);
    if (t->request) {
        const i32 s = os_http_poll(t->request);
        if (s == OS_HTTP_RUNNING) return;
        if (s != OS_HTTP_DONE) {
            os_http_release(t->request);
            t->request = nullptr;
            telemetry_upload_done(t, KX_TLM_RETRY, -1);
            return;
        }
        const i32 code = os_http_status_code(t->request);
        os_http_release(t->request);
        t->request = nullptr;
        if (code >= 200 && code <= 299) {
            telemetry_upload_done(t, KX_TLM_SENT, code);
        } else if (code >= 400 && code <= 499 && code != 408 && code != 429) {
            telemetry_upload_done(t, KX_TLM_REJECTED, code);
        } else {
            telemetry_upload_done(t, KX_TLM_RETRY, code);
            return;
        }
    }
    if (os_ns_to_ms(os_time_diff_ns(os_now_ns(), t->retry_timer_ns)) < (f64)t->retry_delay_ms) return;
    // With nothing to send, the spool or ring is checked again 30 s later.
    if (!telemetry_next_batch(t)) {
        t->retry_timer_ns = os_now_ns();
        t->retry_delay_ms = 30000;
        return;
    }
    OsHttpHeader headers[2] = {{"Authorization", t->auth}, {"Content-Type", "application/octet-stream"}};
    OsHttpRequestDesc d = {};
    d.method = 1;
    d.url = t->events_url;
    d.headers = headers;
    d.header_count = 2;
    d.body = t->upload;
    d.body_len = t->upload_size;
    d.connect_timeout_s = 10;
    d.io_timeout_s = 10;
    t->request = os_http_start(&d);
    // A request that cannot even start is treated like a failed upload and backs off.
    if (!t->request) telemetry_upload_done(t, KX_TLM_RETRY, -1);
}

// Cancels an in-flight upload and returns its claimed file to the spool for a later run. The open
// batch is not flushed. Destroying the arena frees the record itself, so t must not be used
// afterwards.
void telemetry_close(KxTelemetry* t) {
    if (!t) return;
    if (t->request) {
        os_http_cancel(t->request);
        os_http_release(t->request);
        t->request = nullptr;
        if (t->claimed && t->spool_dir) os_move_file(t->claim_path, t->unclaimed_path);
        t->claimed = nullptr;
    }
    arena_destroy(t->arena);
}
