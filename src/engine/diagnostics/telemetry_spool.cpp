// The telemetry spool: batch files on disk (or the memory ring) and the choice of the next upload.
#include <stdlib.h>
#include <string.h>

#include "engine/diagnostics/telemetry.h"
#include "lib/format.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"

// Claims and ".tmp" files are stale after 10 minutes, ".tlm" batches expire after 30 days, and 2
// MiB is the byte budget of the spool folder.
enum : u64 {
    TLM_CLAIM_STALE_MS = 600000,
    TLM_BATCH_EXPIRY_MS = 2592000000ull,
    TLM_SPOOL_MAX_BYTES = 2097152,
};

static const char* tlm_file_name(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

static b32 tlm_ends_with(const char* s, const char* suffix) {
    const u64 n = strlen(s), m = strlen(suffix);
    return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

// The decimal digits at the start of text (saturating); 0 when it starts with none.
static u64 tlm_leading_number(const char* text) {
    u64 v = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        const u64 d = (u64)(*p - '0');
        // The check keeps v * 10 + d within u64 before it is computed; "1700000000000-..." yields
        // 1700000000000 and stops at '-'.
        if (v > (~0ull - d) / 10) return ~0ull;
        v = v * 10 + d;
    }
    return v;
}

// Sorting full paths with strcmp puts older batches first, because every name starts with the
// 13-digit zero-padded batch time.
static int tlm_compare_paths(const void* a, const void* b) {
    return strcmp(*(const char* const*)a, *(const char* const*)b);
}

// A path cut by the 1,280-byte buffer is treated like a folder that cannot be made, so the caller
// falls back to memory mode. Both claim-name buffers are allocated once here and reused for every
// claim.
b32 telemetry_spool_paths(KxTelemetry* t, const char* user_dir) {
    char spool[KX_TLM_PATH_BYTES], sent[KX_TLM_PATH_BYTES];
    KX_FORMAT_ARGS(args, fa_cstr(user_dir));
    i32 cut_a = 0, cut_b = 0;
    format_text(spool, sizeof spool, "%/telemetry/spool", &args, &cut_a);
    format_text(sent, sizeof sent, "%/telemetry/sent", &args, &cut_b);
    if (cut_a || cut_b || !os_make_dirs(spool) || !os_make_dirs(sent)) {
        LOG_WARN("lib", "telemetry: cannot create %; batches stay in memory", fa_cstr(spool));
        return 0;
    }
    const u64 a = strlen(spool) + 1, b = strlen(sent) + 1;
    t->spool_dir = (char*)arena_alloc(t->arena, a, 1, 0);
    memcpy(t->spool_dir, spool, a);
    t->sent_dir = (char*)arena_alloc(t->arena, b, 1, 0);
    memcpy(t->sent_dir, sent, b);
    t->claim_path = (char*)arena_alloc(t->arena, KX_TLM_PATH_BYTES, 1, 1);
    t->unclaimed_path = (char*)arena_alloc(t->arena, KX_TLM_PATH_BYTES, 1, 1);
    return 1;
}

// Ring buffers are allocated only when absent, so a repeated call does not grow the arena; the
// ring is emptied either way.
void telemetry_memory_mode(KxTelemetry* t) {
    t->memory_only = 1;
    t->spool_dir = nullptr;
    t->sent_dir = nullptr;
    for (u32 i = 0; i < KX_TLM_RING_SLOTS; ++i) {
        if (!t->ring[i]) t->ring[i] = (u8*)arena_alloc(t->arena, KX_TLM_BATCH_BYTES, 16, 0);
        t->ring_size[i] = 0;
    }
    t->ring_head = 0;
    t->ring_count = 0;
}

// Claims at least 10 minutes old go back to their spool name by cutting off the ".claim-<ms>"
// suffix. Younger claims are left alone, as another run may still be uploading them. Names timed
// in the future are skipped rather than deleted.
void telemetry_spool_recover(KxTelemetry* t) {
    if (!t->spool_dir) return;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator alloc;
    allocator_from_arena(&alloc, scratch);
    const OsPathList list = os_list_files(t->spool_dir, nullptr, &alloc);
    const u64 now = os_wall_clock_ms();
    for (u32 i = 0; i < list.count; ++i) {
        char* path = list.paths[i];
        const char* name = tlm_file_name(path);
        char* claim = strstr(path, ".claim-");
        if (claim) {
            const u64 when = tlm_leading_number(claim + 7);
            if (when > now || now - when < TLM_CLAIM_STALE_MS) continue;
            char original[KX_TLM_PATH_BYTES + 64];
            const u64 n = (u64)(claim - path);
            if (n < sizeof original) {
                memcpy(original, path, n);
                original[n] = 0;
                os_move_file(path, original);
            }
            continue;
        }
        const b32 tlm = tlm_ends_with(name, ".tlm");
        const b32 tmp = !tlm && tlm_ends_with(name, ".tmp");
        if (!tlm && !tmp) continue;
        const u64 when = tlm_leading_number(name);
        if (when > now) continue;
        // Age is measured from the number the name opens with: a .tlm file is deleted after 30
        // days, a .tmp file after 10 minutes.
        if (now - when >= (tlm ? TLM_BATCH_EXPIRY_MS : TLM_CLAIM_STALE_MS)) os_delete_file(path);
    }
    temp_end(&scope);
}

// Deletes files in sorted-name order until both the count and the byte total are within their
// limits. With 5 files and most_files 3, at least the first 2 go even when the byte total is fine.
void telemetry_prune_folder(const char* folder, u32 most_files, u64 most_bytes) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator alloc;
    allocator_from_arena(&alloc, scratch);
    const OsPathList list = os_list_files(folder, ".tlm", &alloc);
    if (list.count > 0) {
        qsort(list.paths, list.count, sizeof(char*), tlm_compare_paths);
        u64* sizes = (u64*)arena_alloc(scratch, sizeof(u64) * list.count, 8, 0);
        u64 total = 0;
        for (u32 i = 0; i < list.count; ++i) {
            sizes[i] = os_file_size(list.paths[i]);
            total += sizes[i];
        }
        u32 left = list.count;
        for (u32 i = 0; i < list.count && (left > most_files || total > most_bytes); ++i) {
            os_delete_file(list.paths[i]);
            total -= sizes[i];
            left -= 1;
        }
    }
    temp_end(&scope);
}

// In memory mode a full ring drops its oldest batch by advancing the head, and the new batch goes
// at head + count. On disk the folder is first pruned to max_spool_files - 1 files and to 2 MiB
// minus this batch, so a 10,000-byte batch leaves 2,087,152 bytes for the rest. The name takes the
// batch time from header bytes 40 to 47, and batches_stored keeps names unique within a session.
void telemetry_spool_batch(KxTelemetry* t, const u8* bytes, u32 size) {
    if (!t->spool_dir) {
        if (!t->ring[0] || size > KX_TLM_BATCH_BYTES) return;
        if (t->ring_count == KX_TLM_RING_SLOTS) {
            t->ring_head = (t->ring_head + 1) % KX_TLM_RING_SLOTS;
            t->ring_count = KX_TLM_RING_SLOTS - 1;
        }
        const u32 slot = (t->ring_head + t->ring_count) % KX_TLM_RING_SLOTS;
        memcpy(t->ring[slot], bytes, size);
        t->ring_size[slot] = size;
        t->ring_count += 1;
        return;
    }
    const u64 most_bytes = size < TLM_SPOOL_MAX_BYTES ? TLM_SPOOL_MAX_BYTES - size : 0;
    telemetry_prune_folder(t->spool_dir, t->max_spool_files - 1, most_bytes);
    u64 batch_ms = 0;
    for (u32 i = 0; i < 8; ++i) batch_ms |= (u64)bytes[40 + i] << (8 * i);
    char path[KX_TLM_PATH_BYTES + 64];
    KX_FORMAT_ARGS(args, fa_cstr(t->spool_dir), fa_uint_width(batch_ms, 13), fa_hex_width(t->session_id, 16),
                   fa_uint_width(t->batches_stored, 6));
    format_text(path, sizeof path, "%/%-%-%.tlm", &args, nullptr);
    t->batches_stored += 1;
    // The file layer writes "<name>.<pid>-<n>.tmp" and renames it: a batch being written is a
    // name ending in ".tmp" that opens with the batch time, as the prune expects.
    if (!os_write_file(path, bytes, size)) {
        LOG_WARN("lib", "telemetry: could not spool a batch into %", fa_cstr(t->spool_dir));
    }
}

// Memory mode hands out the head slot, the oldest batch. On disk the oldest file is renamed with a
// ".claim-<ms>" suffix before it is read, and a file that cannot be renamed is skipped. A claimed
// file that is empty, over 256 KiB, unreadable or invalid is deleted. The first good file fills
// upload and records both names for telemetry_upload_done.
b32 telemetry_next_batch(KxTelemetry* t) {
    if (!t->spool_dir) {
        if (t->ring_count == 0) return 0;
        const u32 slot = t->ring_head;
        memcpy(t->upload, t->ring[slot], t->ring_size[slot]);
        t->upload_size = t->ring_size[slot];
        t->ring_head = (t->ring_head + 1) % KX_TLM_RING_SLOTS;
        t->ring_count -= 1;
        return 1;
    }
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator alloc;
    allocator_from_arena(&alloc, scratch);
    const OsPathList list = os_list_files(t->spool_dir, ".tlm", &alloc);
    if (list.count > 0) qsort(list.paths, list.count, sizeof(char*), tlm_compare_paths);
    b32 found = 0;
    for (u32 i = 0; i < list.count && !found; ++i) {
        const char* path = list.paths[i];
        char claim[KX_TLM_PATH_BYTES + 32];
        KX_FORMAT_ARGS(args, fa_cstr(path), fa_uint_width(os_wall_clock_ms(), 13));
        format_text(claim, sizeof claim, "%.claim-%", &args, nullptr);
        // The claim name must fit KX_TLM_PATH_BYTES because it is copied into claim_path below.
        if (strlen(claim) >= KX_TLM_PATH_BYTES || !os_move_file(path, claim)) continue;
        const u64 size = os_file_size(claim);
        b32 ok = 0;
        if (size >= 1 && size <= KX_TLM_MAX_FILE_BYTES) {
            TempScope read_scope;
            temp_begin(&read_scope, scratch);
            const OsFileData data = os_read_file(claim, &alloc);
            if (data.ok && telemetry_batch_validate(data.data, data.size)) {
                memcpy(t->upload, data.data, data.size);
                t->upload_size = data.size;
                ok = 1;
            }
            temp_end(&read_scope);
        }
        if (!ok) {
            os_delete_file(claim);
            continue;
        }
        memcpy(t->claim_path, claim, strlen(claim) + 1);
        memcpy(t->unclaimed_path, path, strlen(path) + 1);
        t->claimed = t->claim_path;
        found = 1;
    }
    temp_end(&scope);
    return found;
}

// The header must have the magic, version 1, a build kind of at most 2, an app kind of at most 4,
// and zero bytes at 50 and 51. Then exactly count events are walked, each with a payload of at
// most 4,096 bytes. The walk must end exactly at size, so trailing bytes or a short final event
// fail. One 8-byte-payload event needs size 52 + 8 + 8 = 68.
b32 telemetry_batch_validate(const u8* bytes, u64 size) {
    if (!bytes || size < KX_TLM_HEADER_BYTES || size > KX_TLM_MAX_FILE_BYTES) return 0;
    if (memcmp(bytes, "KXTL", 4) != 0) return 0;
    if ((bytes[4] | bytes[5] << 8) != 1 || bytes[6] > 2 || bytes[7] > 4 || bytes[50] || bytes[51]) return 0;
    const u32 count = (u32)bytes[48] | (u32)bytes[49] << 8;
    if (count > KX_TLM_MAX_EVENTS) return 0;
    u64 at = KX_TLM_HEADER_BYTES;
    for (u32 i = 0; i < count; ++i) {
        if (at + KX_TLM_EVENT_HEAD_BYTES > size) return 0;
        const u32 len = (u32)bytes[at + 2] | (u32)bytes[at + 3] << 8;
        if (len > KX_TLM_MAX_PAYLOAD) return 0;
        at += KX_TLM_EVENT_HEAD_BYTES + len;
        if (at > size) return 0;
    }
    return at == size;
}
