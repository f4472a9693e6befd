/*
 * Uploads the user reports found in the pending folder, one per step, as a state machine that
 * report_client_poll drives. State 0 claims the next ".kxreport" by renaming it, state 1 waits on
 * the asynchronous read, state 2 waits on the upload and files the claim, and state 3 ends the
 * run. The client's arena holds the paths, URL, header value and pending list until close. The
 * read arena is reset for each report, so it holds only the current report's bytes.
 */
#include "engine/diagnostics/report.h"

#include <openssl/evp.h>
#include <string.h>

#include "app/report_service.h"
#include "engine/diagnostics/crash_store.h"
#include "lib/format.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_file_read_async.h"
#include "os/os_files.h"
#include "os/os_http.h"

// A claim counts as stale once it is 600000 ms (10 minutes) old; the body is hashed in pieces of
// at most 4 MiB.
enum : u64 { REPORT_CLAIM_STALE_MS = 600000, REPORT_SHA_PIECE = 4194304 };

// Returns the text after the last '/' or '\\': "a/b\\c.kxreport" gives "c.kxreport", and a path
// with no separator comes back whole.
static const char* report_file_name(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

static char* report_format(Arena* a, const char* fmt, const char* x, const char* y) {
    KX_FORMAT_ARGS(args, fa_cstr(x), fa_cstr(y));
    // need also counts the '%' placeholders of fmt, so it is at least the length of the result
    // plus its NUL; y may be null when fmt has one placeholder.
    const u64 need = strlen(fmt) + strlen(x) + (y ? strlen(y) : 0) + 1;
    char* out = (char*)arena_alloc(a, need, 1, 0);
    format_text(out, need, fmt, &args, nullptr);
    return out;
}

void report_sha512_hex(const void* body, u64 length, char* digest) {
    // The raw digest goes after the 128 hex characters and their NUL, so digest needs 129 + 64
    // bytes (KX_REPORT_DIGEST_BYTES).
    u8* raw = (u8*)digest + 129;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned n = 0;
    b32 ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha512(), nullptr);
    const u8* p = (const u8*)body;
    // A 10 MiB body is fed as pieces of 4, 4 and 2 MiB; an empty body skips the loop and finalizes
    // the digest of no bytes.
    for (u64 at = 0; ok && at < length; at += REPORT_SHA_PIECE) {
        const u64 piece = length - at < REPORT_SHA_PIECE ? length - at : REPORT_SHA_PIECE;
        ok = EVP_DigestUpdate(ctx, p + at, piece);
    }
    ok = ok && EVP_DigestFinal_ex(ctx, raw, &n) && n == 64;
    EVP_MD_CTX_free(ctx);
    KX_ASSERT(ok);  // the digest of memory in hand cannot fail short of a broken library
    static const char hex[] = "0123456789abcdef";
    // Each byte becomes two characters, high half first, so 0xa7 gives "a7".
    for (u32 i = 0; i < 64; ++i) {
        digest[2 * i] = hex[raw[i] >> 4];
        digest[2 * i + 1] = hex[raw[i] & 15];
    }
    digest[128] = 0;
}

void report_trim_folder(const char* folder, u32 keep) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator alloc;
    allocator_from_arena(&alloc, scratch);
    const OsPathList list = os_list_files(folder, nullptr, &alloc);
    u32 left = list.count;
    b32* gone = (b32*)arena_alloc(scratch, sizeof(b32) * (list.count + 1), 8, 1);
    u64* times = (u64*)arena_alloc(scratch, sizeof(u64) * (list.count + 1), 8, 0);
    // Only the order of these times is used.
    for (u32 i = 0; i < list.count; ++i) times[i] = os_file_info(list.paths[i]).modified / 1000000;
    // Each pass deletes the file with the smallest time among those still present, and a tie goes
    // to the one listed first. With 23 files and keep 20, three passes remove the three oldest.
    while (left > keep) {
        u32 oldest = list.count;
        for (u32 i = 0; i < list.count; ++i)
            if (!gone[i] && (oldest == list.count || times[i] < times[oldest])) oldest = i;
        if (oldest == list.count) break;
        os_delete_file(list.paths[oldest]);
        gone[oldest] = 1;
        left -= 1;
    }
    temp_end(&scope);
}

void report_move_to_sent(const char* claimed, const char* sent_dir, const char* name) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    char* target = report_format(scratch, "%/%", sent_dir, name);
    // Deleting the target first lets a report whose name is already in sent replace the older
    // copy. If the move still fails, the claim is deleted so the stale-claim pass cannot restore
    // it to pending and send it again.
    os_delete_file(target);
    if (!os_move_file(claimed, target)) os_delete_file(claimed);
    temp_end(&scope);
    report_trim_folder(sent_dir, KX_REPORT_SENT_KEEP);
}

OsHttpRequest* report_post(const char* url, const char* auth, const void* body, u32 length, char* digest) {
    // The digest is computed before the headers are built because the X-Content-SHA512 header
    // points into the caller's digest buffer.
    report_sha512_hex(body, length, digest);
    OsHttpHeader headers[3] = {
        {"Authorization", auth}, {"X-Content-SHA512", digest}, {"Content-Type", "application/octet-stream"}};
    OsHttpRequestDesc d = {};
    d.method = 1;
    d.url = url;
    d.headers = headers;
    d.header_count = 3;
    d.body = body;
    d.body_len = length;
    d.connect_timeout_s = 10;
    d.io_timeout_s = 10;
    return os_http_start(&d);
}

b32 report_paths(KxReportClient* c, const char* user_dir) {
    char user[1024];
    if (user_dir) {
        // A user_dir longer than 1023 bytes is cut to 1023.
        u64 n = strlen(user_dir);
        if (n > 1023) n = 1023;
        memcpy(user, user_dir, n);
        user[n] = 0;
    } else if (!kx_user_data_dir(user, sizeof user)) {
        return 0;
    }
    c->pending_dir = report_format(c->arena, "%/reports/pending", user, nullptr);
    c->sent_dir = report_format(c->arena, "%/reports/sent", user, nullptr);
    // Fails when either folder cannot be made, and report_client_start then returns null.
    return os_make_dirs(c->pending_dir) && os_make_dirs(c->sent_dir);
}

// "<path>.claim-<ms>" -> the claim time, or false when the name has no claim.
static b32 report_claim_time(const char* path, u64* out) {
    // The first ".claim-" in the path marks the claim; the digits that follow the 7-character
    // marker are the time.
    const char* at = strstr(path, ".claim-");
    if (!at) return 0;
    u64 v = 0;
    // Parsing stops at the first non-digit or before the value would overflow; "x.claim-" with no
    // digits gives 0, which start treats as stale.
    for (const char* p = at + 7; *p >= '0' && *p <= '9'; ++p) {
        if (v > (~0ull - 9) / 10) break;
        v = v * 10 + (u64)(*p - '0');
    }
    *out = v;
    return 1;
}

KxReportClient* report_client_start(const char* base, const char* key, const char* user_dir) {
    if (!key || strlen(key) != 64) return nullptr;
    Arena* arena = arena_create(KX_MB(1), KX_KB(64));
    if (!arena) return nullptr;
    KxReportClient* c = (KxReportClient*)arena_alloc(arena, sizeof(KxReportClient), 16, 1);
    c->arena = arena;
    allocator_from_arena(&c->alloc, arena);
    if (!report_paths(c, user_dir)) {
        arena_destroy(arena);
        return nullptr;
    }
    c->read_arena = arena_create(KX_REPORT_READ_RESERVE, KX_MB(1));
    if (!c->read_arena) {
        arena_destroy(arena);
        return nullptr;
    }
    allocator_from_arena(&c->read_alloc, c->read_arena);
    c->claim_buffer = (char*)arena_alloc(arena, KX_REPORT_PATH_BYTES, 1, 1);
    c->url = report_format(arena, "%/v1/reports", base ? base : kx_report_service->base_url, nullptr);
    c->auth = report_format(arena, "Bearer %", key, nullptr);

    // Stale claims go back to pending. The claim time is the one in the name: a rename keeps the
    // file's modification time, so that time says nothing about when the claim was made.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator alloc;
    allocator_from_arena(&alloc, scratch);
    const OsPathList all = os_list_files(c->pending_dir, nullptr, &alloc);
    const u64 now = os_wall_clock_ms();
    for (u32 i = 0; i < all.count; ++i) {
        u64 when = 0;
        if (!report_claim_time(all.paths[i], &when)) continue;
        // Claims timed after now, and claims younger than 10 minutes, are kept. A claim at 1000000
        // is kept at now 1500000 (500000 < 600000) and returned to pending at now 1600000.
        if (when > now || now - when < REPORT_CLAIM_STALE_MS) continue;
        char* claim = strstr(all.paths[i], ".claim-");
        const u64 n = (u64)(claim - all.paths[i]);
        // The original name is the text before the marker, so renaming back restores the
        // ".kxreport" entry.
        char* original = (char*)arena_alloc(scratch, n + 1, 1, 0);
        memcpy(original, all.paths[i], n);
        original[n] = 0;
        os_move_file(all.paths[i], original);
    }
    temp_end(&scope);

    // The listing comes after the restore so that returned claims are uploaded in this run; the
    // list lives in c->arena until close.
    const OsPathList list = os_list_files(c->pending_dir, ".kxreport", &c->alloc);
    c->pending = list.paths;
    c->pending_count = list.count;
    return c;
}

static void report_unclaim(KxReportClient* c) {
    if (!c->claimed) return;
    // Both pointers are cleared so that a later unclaim or close does not rename again.
    os_move_file(c->claimed, c->claimed_from);
    c->claimed = nullptr;
    c->claimed_from = nullptr;
}

u32 report_client_poll(KxReportClient* c) {
    if (!c) return 0;
    switch (c->state) {
    case 0: {
        if (c->next >= c->pending_count) {
            c->state = 3;
            return 0;
        }
        const char* path = c->pending[c->next];
        const u64 len = strlen(path);
        // Each skipped entry advances next and returns 1, so one step handles at most one entry.
        if (len < 9 || strcmp(path + len - 9, ".kxreport") != 0) {
            c->next += 1;
            return 1;
        }
        KX_FORMAT_ARGS(args, fa_cstr(path), fa_u64(os_wall_clock_ms()));
        char* claim = c->claim_buffer;
        i32 cut = 0;
        // claim_buffer is reused for every report. A truncated name (cut) or a failed rename, for
        // example when the file is gone, skips the entry and leaves it as it was.
        format_text(claim, KX_REPORT_PATH_BYTES, "%.claim-%", &args, &cut);
        if (cut || !os_move_file(path, claim)) {
            c->next += 1;
            return 1;
        }
        c->claimed = claim;
        c->claimed_from = path;
        // The read arena's reserve bounds a report; a larger one stays pending.
        const u64 size = os_file_size(claim);
        // The limit is 64 MiB minus 1 MiB, that is 66060288 bytes; a larger report is put back and
        // skipped, so it stays pending in every run.
        if (size > KX_REPORT_READ_RESERVE - KX_MB(1)) {
            LOG_WARN("lib", "report_client_poll: % is % bytes, more than a report may be; left pending", fa_cstr(path),
                     fa_u64(size));
            report_unclaim(c);
            c->next += 1;
            return 1;
        }
        // Drops the previous report's bytes before the next read allocates.
        arena_reset(c->read_arena);
        c->read = os_start_read_file_v2(claim, &c->read_alloc);
        if (c->read) {
            c->state = 1;
        } else {
            report_unclaim(c);
            c->next += 1;
        }
        return 1;
    }
    case 1: {
        const i32 s = os_read_status(c->read);
        if (s == OS_READ_PENDING) return 1;
        OsFileData data = {};
        if (s == OS_READ_DONE && os_read_take(c->read, &data)) {
            c->read = nullptr;
            if (data.size > 0) {
                // If the request cannot start, the report is returned and the run ends instead of
                // trying the next one.
                c->request = report_post(c->url, c->auth, data.data, data.size, c->digest);
                if (c->request) {
                    c->state = 2;
                    return 1;
                }
                report_unclaim(c);
                c->state = 3;
                return 0;
            }
        }
        // A failed read or an empty file releases the read, returns the claim and moves on, so the
        // report stays pending.
        if (c->read) os_read_release(c->read);
        c->read = nullptr;
        report_unclaim(c);
        c->next += 1;
        c->state = 0;
        return 1;
    }
    case 2: {
        const i32 s = os_http_poll(c->request);
        if (s == OS_HTTP_RUNNING) return 1;
        // A transport failure gives -1, which falls into the last branch.
        const i32 status = s == OS_HTTP_DONE ? os_http_status_code(c->request) : -1;
        os_http_release(c->request);
        c->request = nullptr;
        // The original file name is used so that sent holds "x.kxreport" and not the claim name.
        const char* name = report_file_name(c->claimed_from);
        // 200 and 201 mean accepted, and 400, 409 and 413 are filed with ".rejected". Any other
        // status returns the report and ends the run, leaving the rest pending.
        if (status == 200 || status == 201) {
            report_move_to_sent(c->claimed, c->sent_dir, name);
            c->sent += 1;
        } else if (status == 400 || status == 409 || status == 413) {
            char rejected[KX_REPORT_PATH_BYTES];
            KX_FORMAT_ARGS(args, fa_cstr(name));
            format_text(rejected, sizeof rejected, "%.rejected", &args, nullptr);
            report_move_to_sent(c->claimed, c->sent_dir, rejected);
        } else {
            report_unclaim(c);
            c->state = 3;
            return 0;
        }
        // The claim has been moved away, so the pointers are cleared without a rename.
        c->claimed = nullptr;
        c->claimed_from = nullptr;
        c->next += 1;
        c->state = 0;
        return 1;
    }
    default:
        return 0;
    }
}

void report_client_close(KxReportClient* c) {
    if (!c) return;
    // An unfinished request and read are stopped before the claim is returned. c lives in its own
    // arena, so it is invalid once close returns.
    if (c->request) {
        os_http_cancel(c->request);
        os_http_release(c->request);
        c->request = nullptr;
    }
    if (c->read) {
        os_read_release(c->read);
        c->read = nullptr;
    }
    report_unclaim(c);
    arena_destroy(c->read_arena);
    arena_destroy(c->arena);
}
