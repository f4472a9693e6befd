/*
 * Uploads pending crash records one at a time as a state machine that the caller drives with
 * crash_uploader_step until it returns something other than running. State 0 claims the oldest
 * record by renaming it to "<path>.claim-<ms>". State 1 reads, scrubs and re-parses it, and state
 * 2 waits for its upload. State 3 reads and scrubs the session log tail, and state 4 sends it,
 * posts telemetry and files the record in the sent folder. A service failure returns the claim and
 * writes a backoff marker whose modification time stops later runs for a while. Paths live in
 * u->arena for the uploader's life; record_arena is reset for each record.
 */
#include "engine/diagnostics/crash_uploader.h"

#include <string.h>

#include "app/report_service.h"
#include "engine/diagnostics/crash_store.h"
#include "engine/diagnostics/report.h"
#include "engine/diagnostics/telemetry.h"
#include "lib/format.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_file_read_async.h"
#include "os/os_files.h"
#include "os/os_http.h"

// Values are in milliseconds or bytes: a 15-minute backoff, claims stale after 10 minutes,
// temporary files after 1 minute, expiry after 30 days, and log limits of 256 KiB for published
// games and 8 MiB otherwise.
enum : u64 {
    CRASH_BACKOFF_MS = 900000,
    CRASH_CLAIM_STALE_MS = 600000,
    CRASH_TMP_STALE_MS = 60000,
    CRASH_EXPIRY_MS = 2592000000ull,
    CRASH_LOG_LIMIT_GAME = 262144,
    CRASH_LOG_LIMIT = 8388608,
};

#define CRASH_WARN(fmt, ...)                                                               \
    do {                                                                                   \
        KX_FORMAT_ARGS(crash_warn_args_, __VA_ARGS__);                                     \
        log_msg(LOG_WARN, "lib", (fmt), &crash_warn_args_, "crash_report", (u32)__LINE__); \
    } while (0)

static char* crash_format(Arena* a, const char* fmt, const char* x, const char* y) {
    KX_FORMAT_ARGS(args, fa_cstr(x), fa_cstr(y));
    // The output is never longer than the format plus both arguments, because each '%' is replaced
    // rather than added to.
    const u64 need = strlen(fmt) + strlen(x) + (y ? strlen(y) : 0) + 1;
    char* out = (char*)arena_alloc(a, need, 1, 0);
    format_text(out, need, fmt, &args, nullptr);
    return out;
}

u64 crash_file_time_ms(const char* path) {
    const OsFileInfo info = os_file_info(path);
    // modified is divided by 1000, matching the os_set_file_time call below, which multiplies
    // milliseconds by 1000. A missing file gives 0, which callers treat as no time.
    return info.exists ? info.modified / 1000 : 0;
}

char* crash_uploader_strdup(KxCrashUploader* u, const char* text, u32 length) {
    char* out = (char*)arena_alloc(u->arena, (u64)length + 1, 1, 0);
    if (length) memcpy(out, text, length);
    out[length] = 0;
    return out;
}

b32 crash_id_valid(String id) {
    // Upper-case hexadecimal is rejected, because the id goes into the request URL.
    if (id.len != 32) return 0;
    for (u32 i = 0; i < 32; ++i) {
        const char c = id.value[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return 1;
}

b32 crash_log_path_allowed(const char* path, char* resolved, u32 capacity) {
    if (!path || !path[0]) return 0;
    const u32 n = os_resolve_path(path, resolved, capacity);
    if (n == 0) return 0;
    char base_raw[1024], base[1024];
    if (os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, base_raw, sizeof base_raw) == 0) return 0;
    const u32 b = os_resolve_path(base_raw, base, sizeof base);
    // The path must sit strictly inside local app data: resolved[b] == '/' rejects a sibling such
    // as "<base>x", and n > b + 1 requires something after it.
    if (b == 0 || n <= b + 1 || memcmp(resolved, base, b) != 0 || resolved[b] != '/') return 0;
    // What follows must be "<program>/logs/session_<...>.log".
    const char* rest = resolved + b + 1;
    const char* slash = strchr(rest, '/');
    if (!slash || slash == rest) return 0;
    if (strncmp(slash, "/logs/session_", 14) != 0) return 0;
    // slash + 6 skips "/logs/". A length above 12 requires at least one character between
    // "session_" and ".log".
    const char* name = slash + 6;
    if (strchr(name, '/')) return 0;
    const u64 len = strlen(name);
    return len > 12 && strcmp(name + len - 4, ".log") == 0;
}

void crash_uploader_digest(const void* body, u64 length, char* out) { report_sha512_hex(body, length, out); }

KxCrashUploader* crash_uploader_start(const KxCrashUploaderDesc* desc) {
    if (!desc || !desc->key || strlen(desc->key) != 64) return nullptr;
    Arena* arena = arena_create(KX_MB(1), KX_KB(64));
    if (!arena) return nullptr;
    KxCrashUploader* u = (KxCrashUploader*)arena_alloc(arena, sizeof(KxCrashUploader), 16, 1);
    u->arena = arena;
    allocator_from_arena(&u->alloc, arena);
    char user[1024];
    if (desc->user_dir) {
        u64 n = strlen(desc->user_dir);
        // A longer user folder is cut to 1023 bytes.
        if (n > 1023) n = 1023;
        memcpy(user, desc->user_dir, n);
        user[n] = 0;
    } else if (!kx_user_data_dir(user, sizeof user)) {
        arena_destroy(arena);
        return nullptr;
    }
    u->pending_dir = crash_format(arena, "%/crashes/pending", user, nullptr);
    u->sent_dir = crash_format(arena, "%/crashes/sent", user, nullptr);
    u->base_url = crash_format(arena, "%", desc->base_url ? desc->base_url : kx_report_service->base_url, nullptr);
    u->auth = crash_format(arena, "Bearer %", desc->key, nullptr);
    u->backoff_path = crash_format(arena, "%/crashes/send_backoff_marker", user, nullptr);
    u->telemetry = desc->telemetry;
    u->digest = (char*)arena_alloc(arena, KX_REPORT_DIGEST_BYTES, 1, 1);
    u->claimed = (char*)arena_alloc(arena, KX_CRASH_PATH_BYTES, 1, 1);
    u->return_path = (char*)arena_alloc(arena, KX_CRASH_PATH_BYTES, 1, 1);
    u->record_arena = arena_create(KX_MB(64), KX_MB(1));
    if (!u->record_arena) {
        arena_destroy(arena);
        return nullptr;
    }
    allocator_from_arena(&u->record_alloc, u->record_arena);

    const u64 t = crash_file_time_ms(u->backoff_path);
    const u64 now = os_wall_clock_ms();
    // A marker time within the window ends the run without scanning. now >= t ignores a marker
    // dated in the future.
    if (t != 0 && now >= t && now < t + CRASH_BACKOFF_MS) {
        u->result = KX_CRASH_UPLOAD_FINISHED;
        return u;
    }
    crash_uploader_scan(u);
    os_make_dirs(u->sent_dir);
    return u;
}

// First repairs leftovers: stale claims are renamed back and old ".tmp" files are renamed to their
// final name. Then it deletes expired records and insertion-sorts the rest oldest first.
void crash_uploader_scan(KxCrashUploader* u) {
    const u64 now = os_wall_clock_ms();
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator alloc;
    allocator_from_arena(&alloc, scratch);
    const OsPathList all = os_list_files(u->pending_dir, nullptr, &alloc);
    for (u32 i = 0; i < all.count; ++i) {
        char* path = all.paths[i];
        const u64 len = strlen(path);
        char* claim = strstr(path, ".claim-");
        if (claim) {
            const String when_text = {claim + 7, (u32)strlen(claim + 7)};
            i64 when = crash_parse_int(when_text);
            if (when < 0) when = 0;  // a garbled claim time counts as long ago
            // For example, a claim made at 1000 ms becomes stale at 601000 ms.
            if (now >= (u64)when + CRASH_CLAIM_STALE_MS) {
                const u64 n = (u64)(claim - path);
                char* original = (char*)arena_alloc(scratch, n + 1, 1, 0);
                memcpy(original, path, n);
                original[n] = 0;
                os_move_file(path, original);
            }
            continue;
        }
        if (len >= 12 && strcmp(path + len - 12, ".kxcrash.tmp") == 0) {
            const u64 t = crash_file_time_ms(path);
            // A file whose time cannot be read gives t = 0 and counts as stale.
            if (t + CRASH_TMP_STALE_MS <= now) {
                // len - 3 bytes hold the name without ".tmp" plus a NUL.
                char* final_path = (char*)arena_alloc(scratch, len - 3, 1, 0);
                memcpy(final_path, path, len - 4);
                final_path[len - 4] = 0;
                os_move_file(path, final_path);
            }
        }
    }
    const OsPathList list = os_list_files(u->pending_dir, ".kxcrash", &alloc);
    // One extra slot keeps the allocation from being zero-sized.
    u->pending = (char**)arena_alloc(u->arena, sizeof(char*) * (list.count + 1), 8, 1);
    u->pending_ms = (u64*)arena_alloc(u->arena, sizeof(u64) * (list.count + 1), 8, 1);
    u32 count = 0;
    for (u32 i = 0; i < list.count; ++i) {
        const u64 t = crash_file_time_ms(list.paths[i]);
        // Records with an unreadable time (0) never expire.
        if (t != 0 && now > t + CRASH_EXPIRY_MS) {
            os_delete_file(list.paths[i]);
            continue;
        }
        u32 at = count;
        // The strict comparison keeps records with equal times in listing order.
        while (at > 0 && u->pending_ms[at - 1] > t) {
            u->pending[at] = u->pending[at - 1];
            u->pending_ms[at] = u->pending_ms[at - 1];
            at -= 1;
        }
        u->pending[at] = crash_uploader_strdup(u, list.paths[i], (u32)strlen(list.paths[i]));
        u->pending_ms[at] = t;
        count += 1;
    }
    u->pending_count = count;
    temp_end(&scope);
}

OsHttpRequest* crash_uploader_put(KxCrashUploader* u, const char* body, u32 length, const char* suffix) {
    crash_uploader_digest(body, length, u->digest);
    char url[2048];
    KX_FORMAT_ARGS(args, fa_cstr(u->base_url), fa_str(u->record.id.value, u->record.id.len), fa_cstr(suffix));
    i32 cut = 0;
    // The URL is "<base>/v1/crashes/<id><suffix>". One that does not fit in 2048 bytes returns
    // null, which callers handle as a request that failed to start.
    format_text(url, sizeof url, "%/v1/crashes/%%", &args, &cut);
    if (cut) return nullptr;
    OsHttpHeader headers[3] = {
        {"Authorization", u->auth}, {"X-Content-SHA512", u->digest}, {"Content-Type", "text/plain; charset=utf-8"}};
    OsHttpRequestDesc d = {};
    d.method = 2;
    d.url = url;
    d.headers = headers;
    d.header_count = 3;
    d.body = body;
    d.body_len = length;
    return os_http_start(&d);
}

void crash_uploader_unclaim(KxCrashUploader* u) {
    if (!u->claimed[0]) return;
    // Puts the claimed file back under its original name so a later run retries it.
    os_move_file(u->claimed, u->return_path);
    u->claimed[0] = 0;
}

void crash_uploader_finish(KxCrashUploader* u, b32 stored) {
    const char* name = u->return_path;
    for (const char* p = u->return_path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    char target[KX_CRASH_PATH_BYTES + 64];
    const u32 name_len = (u32)strlen(name);
    if (stored) {
        KX_FORMAT_ARGS(args, fa_cstr(u->sent_dir), fa_cstr(name));
        format_text(target, sizeof target, "%/%", &args, nullptr);
    } else {
        // Replaces the last 8 characters with ".rejected": "abc.kxcrash" becomes "abc.rejected".
        const u32 keep = name_len > 8 ? name_len - 8 : name_len;
        KX_FORMAT_ARGS(args, fa_cstr(u->sent_dir), fa_str(name, keep));
        format_text(target, sizeof target, "%/%.rejected", &args, nullptr);
    }
    if (u->claimed[0]) {
        os_delete_file(target);
        // The move's time is set to now. If the move fails, the claimed copy is deleted so it is
        // not sent again.
        if (os_move_file(u->claimed, target)) os_set_file_time(target, os_wall_clock_ms() * 1000);
        else os_delete_file(u->claimed);
        u->claimed[0] = 0;
    }
    report_trim_folder(u->sent_dir, KX_CRASH_SENT_KEEP);
}

void crash_uploader_post_event(KxCrashUploader* u) {
    if (!u->telemetry) return;
    const KxCrashRecord* r = &u->record;
    String top = {};
    const u64 signature = crash_stack_signature(r, &u->record_alloc, &top);
    static const char* const kinds[] = {"cli", "studio", "game_dev", "game_publish", "hook"};
    u8 kind = 255;
    // kind stays 255 for an unknown app kind; uptime saturates at the u32 maximum.
    for (u8 i = 0; i < 5; ++i)
        if (r->app_kind.len == strlen(kinds[i]) && memcmp(r->app_kind.value, kinds[i], r->app_kind.len) == 0) kind = i;
    KxTelemetryCrash c = {};
    c.app_kind = kind;
    c.signal = (u32)r->signal;
    c.fault_addr = r->fault_addr;
    c.stack_signature = signature;
    c.uptime_ms = r->uptime_ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)r->uptime_ms;
    c.project_hash = r->project_hash;
    c.id = r->id.value;
    c.id_len = r->id.len;
    c.top_frame = top.value;
    c.top_frame_len = top.len;
    c.app_version = r->app_version.value;
    c.app_version_len = r->app_version.len;
    u8 payload[KX_TLM_MAX_PAYLOAD];
    const u32 n = telemetry_crash_payload(payload, sizeof payload, &c);
    if (n > 0) telemetry_event(u->telemetry, KX_TLM_EVENT_CRASH, payload, n);
}

// Counts a failure and files the claimed record as rejected.
static void crash_reject(KxCrashUploader* u) {
    // Failures count toward the run limit along with successful sends.
    u->failed_count += 1;
    crash_uploader_finish(u, 0);
    u->next += 1;
    u->state = 0;
}

static void crash_service_failed(KxCrashUploader* u) {
    crash_uploader_unclaim(u);
    // Only the marker's modification time matters, so an empty file is enough. A backed-off result
    // stops all further steps.
    os_write_file(u->backoff_path, "", 0);
    u->result = KX_CRASH_UPLOAD_BACKED_OFF;
}

// A parsed record worth sending: it parses and its id is 32 lower-case hexadecimal digits (the id
// goes into the request path).
static b32 crash_parse_checked(String text, Allocator* a, KxCrashRecord* out) {
    return crash_record_parse(text, a, out) && crash_id_valid(out->id);
}

static void crash_step_choose(KxCrashUploader* u) {
    // State 5 finishes the run once the list is exhausted or the run limit is reached.
    if (u->next >= u->pending_count || u->sent_count + u->failed_count >= KX_CRASH_RUN_LIMIT) {
        u->state = 5;
        return;
    }
    const char* path = u->pending[u->next];
    // The file may have vanished since the scan.
    if (!os_file_info(path).exists) {
        u->next += 1;
        return;
    }
    KX_FORMAT_ARGS(args, fa_cstr(path), fa_u64(os_wall_clock_ms()));
    // The claim time written into the name is what the scan uses to detect stale claims.
    format_text(u->claimed, KX_CRASH_PATH_BYTES, "%.claim-%", &args, nullptr);
    const u64 plen = strlen(path);
    // Checking plen keeps the copy into return_path inside its buffer.
    if (plen >= KX_CRASH_PATH_BYTES || !os_move_file(path, u->claimed)) {
        u->claimed[0] = 0;
        u->next += 1;
        return;
    }
    memcpy(u->return_path, path, plen + 1);
    const u64 size = os_file_size(u->claimed);
    // Empty or oversized files are rejected without being read.
    if (size >= 1 && size <= KX_CRASH_MAX_RECORD_BYTES) {
        arena_reset(u->record_arena);
        u->log_prepared = 0;
        u->read = os_start_read_file_v2(u->claimed, &u->record_alloc);
        if (u->read) {
            u->state = 1;
        } else {
            crash_uploader_unclaim(u);
            u->next += 1;
        }
        return;
    }
    CRASH_WARN("crash: % is % bytes; not sent", fa_cstr(u->return_path), fa_u64(size));
    crash_reject(u);
}

static void crash_step_read_record(KxCrashUploader* u) {
    const i32 s = os_read_status(u->read);
    if (s == OS_READ_PENDING) return;
    OsFileData data = {};
    // On a read failure the record is unclaimed so a later run can retry it.
    if (s != OS_READ_DONE || !os_read_take(u->read, &data)) {
        os_read_release(u->read);
        u->read = nullptr;
        crash_uploader_unclaim(u);
        u->next += 1;
        u->state = 0;
        return;
    }
    u->read = nullptr;
    const String raw = {(const char*)data.data, data.size};
    KxCrashRecord first = {};
    // The raw text is parsed first to get the log path before scrubbing, which would shorten it.
    // The scrubbed copy is then parsed again so the record's slices point into the text that is
    // actually sent.
    b32 ok = data.data && crash_parse_checked(raw, &u->record_alloc, &first);
    if (ok) {
        u->log_path = (char*)arena_alloc(u->record_arena, (u64)first.log_file.len + 1, 1, 0);
        if (first.log_file.len) memcpy(u->log_path, first.log_file.value, first.log_file.len);
        u->log_path[first.log_file.len] = 0;
        u->text = (char*)arena_alloc(u->record_arena, data.size, 1, 0);
        memcpy(u->text, data.data, data.size);
        u->text_len = crash_record_scrub(u->text, data.size);
        memset(&u->record, 0, sizeof u->record);
        ok = crash_parse_checked(String{u->text, u->text_len}, &u->record_alloc, &u->record);
    }
    if (!ok) {
        CRASH_WARN("crash: % is not a crash record; not sent", fa_cstr(u->return_path));
        crash_reject(u);
        return;
    }
    u->request = crash_uploader_put(u, u->text, u->text_len, "");
    if (u->request) {
        u->state = 2;
    } else {
        crash_uploader_unclaim(u);
        u->next += 1;
        u->state = 0;
    }
}

// Starts reading the end of the record's session log; false when there is none to send.
static b32 crash_start_log(KxCrashUploader* u) {
    char resolved[4096];
    if (!crash_log_path_allowed(u->log_path, resolved, sizeof resolved)) return 0;
    const u64 size = os_file_size(resolved);
    if (size == 0) return 0;
    const b32 game = u->record.app_kind.len == 12 && memcmp(u->record.app_kind.value, "game_publish", 12) == 0;
    const u64 limit = game ? CRASH_LOG_LIMIT_GAME : CRASH_LOG_LIMIT;
    const u64 take = size < limit ? size : limit;
    // A cut log starts in the middle of a line, so crash_scrub_tail drops that partial line.
    u->log_cut = size > limit;
    u->log_text = (char*)arena_alloc(u->record_arena, take, 16, 0);
    u->read = os_start_read_file_range(resolved, size - take, (u32)take, u->log_text);
    return u->read != nullptr;
}

static void crash_step_store_record(KxCrashUploader* u) {
    const i32 s = os_http_poll(u->request);
    if (s == OS_HTTP_RUNNING) return;
    if (s != OS_HTTP_DONE) {
        os_http_release(u->request);
        u->request = nullptr;
        crash_service_failed(u);
        return;
    }
    const i32 code = os_http_status_code(u->request);
    os_http_release(u->request);
    u->request = nullptr;
    // 200, 201 and 409 all clear the backoff marker. After 409 no log is sent.
    if (code == 200 || code == 201 || code == 409) {
        os_delete_file(u->backoff_path);
        u->state = 3;
        u->log_len = 0;
        if (code == 409 || !crash_start_log(u)) u->state = 4;
        return;
    }
    // 400 and 413 file the record as rejected for good. Any other code backs off.
    if (code == 400 || code == 413) {
        CRASH_WARN("crash: the store refused % (HTTP %); kept in crashes/sent",
                   fa_str(u->record.id.value, u->record.id.len), fa_i32(code));
        crash_reject(u);
        return;
    }
    crash_service_failed(u);
}

static void crash_step_read_log(KxCrashUploader* u) {
    const i32 s = os_read_status(u->read);
    if (s == OS_READ_PENDING) return;
    const i64 n = s == OS_READ_DONE ? os_read_bytes(u->read) : -1;
    os_read_release(u->read);
    u->read = nullptr;
    u->log_len = 0;
    if (n > 0) {
        u->log_len = u->log_cut ? crash_scrub_tail(u->log_text, (u32)n) : crash_scrub_text(u->log_text, (u32)n);
    }
    u->state = 4;
    // log_prepared records that a log upload was attempted, even when starting it failed and left
    // code at 0.
    if (u->log_len > 0) {
        u->log_prepared = 1;
        u->request = crash_uploader_put(u, u->log_text, u->log_len, "/log");
    }
}

static void crash_step_store_log(KxCrashUploader* u) {
    i32 code = 0;
    if (u->request) {
        const i32 s = os_http_poll(u->request);
        if (s == OS_HTTP_RUNNING) return;
        code = s == OS_HTTP_DONE ? os_http_status_code(u->request) : -1;
        os_http_release(u->request);
        u->request = nullptr;
    }
    // A failed log upload only logs a warning; the record still counts as sent.
    if (u->log_prepared && code != 200 && code != 201)
        CRASH_WARN("crash: the session log of % was not stored (HTTP %)", fa_str(u->record.id.value, u->record.id.len),
                   fa_i32(code));
    u->log_prepared = 0;
    crash_uploader_post_event(u);
    u->sent_count += 1;
    crash_uploader_finish(u, 1);
    u->next += 1;
    u->state = 0;
}

u32 crash_uploader_step(KxCrashUploader* u) {
    if (!u) return KX_CRASH_UPLOAD_FINISHED;
    // A result other than running is final and returned unchanged on every later call.
    if (u->result != KX_CRASH_UPLOAD_RUNNING) return u->result;
    switch (u->state) {
    case 0: crash_step_choose(u); break;
    case 1: crash_step_read_record(u); break;
    case 2: crash_step_store_record(u); break;
    case 3: crash_step_read_log(u); break;
    case 4: crash_step_store_log(u); break;
    default:
        if (u->result == KX_CRASH_UPLOAD_RUNNING) u->result = KX_CRASH_UPLOAD_FINISHED;
        break;
    }
    return u->result;
}

void crash_uploader_close(KxCrashUploader* u) {
    if (!u) return;
    if (u->request) {
        os_http_cancel(u->request);
        os_http_release(u->request);
        u->request = nullptr;
    }
    if (u->read) {
        os_read_release(u->read);
        u->read = nullptr;
    }
    crash_uploader_unclaim(u);
    arena_destroy(u->record_arena);
    // u itself lives in this arena, so it must not be used afterwards.
    arena_destroy(u->arena);
}
