// User reports: ".kxreport" files that another program leaves in "<user dir>/reports/pending".
// This program never writes one; the client uploads those it finds at start, one at a time, by a
// POST to "<base>/v1/reports" (their producer has scrubbed them: the bytes go unchanged), then
// files each in "<user dir>/reports/sent" (accepted), there with ".rejected" added (refused), or
// leaves it pending (any other outcome, which ends this run's uploading).
//
// A report being sent is claimed by renaming it to "<path>.claim-<wall-clock ms>"; a claim whose
// time (taken from its name) is 10 minutes old is returned to pending at the next start.
//
// Rules for callers: start, poll and close run on the main lane; poll once per frame until it
// returns 0, then close. The bearer key is kept only in the header value and never logged.
#pragma once
#include "lib/allocator_arena_native.h"

struct OsFileRead;
struct OsHttpRequest;

enum {
    KX_REPORT_DIGEST_BYTES = 129 + 64,  // 128 hex characters, NUL, then the 64-byte digest
    KX_REPORT_READ_RESERVE = 64 * 1024 * 1024,
    KX_REPORT_SENT_KEEP = 20,
    KX_REPORT_PATH_BYTES = 1280,
};

struct KxReportClient {
    Arena* arena;
    Allocator alloc;
    Arena* read_arena;
    Allocator read_alloc;
    char* url;   // "<base>/v1/reports"
    char* auth;  // "Bearer <key>"
    char* pending_dir;
    char* sent_dir;
    char** pending;
    u32 pending_count;
    u32 next;
    u32 sent;
    char* claim_buffer;          // KX_REPORT_PATH_BYTES
    char* claimed;               // the claimed name while a report is claimed, else null
    const char* claimed_from;    // the entry's path before the claim
    OsFileRead* read;
    OsHttpRequest* request;
    char digest[KX_REPORT_DIGEST_BYTES];
    u32 state;  // 0 take the next, 1 reading, 2 uploading, 3 finished
};

// null unless the key has exactly 64 characters, or when the folders cannot be made. base null:
// the build's report service address; user_dir null: kx_user_data_dir.
KxReportClient* report_client_start(const char* base, const char* key, const char* user_dir);
u32 report_client_poll(KxReportClient* c);  // 1 while there is work; 0 when finished or null
void report_client_close(KxReportClient* c);

b32 report_paths(KxReportClient* c, const char* user_dir);
OsHttpRequest* report_post(const char* url, const char* auth, const void* body, u32 length, char* digest);
void report_move_to_sent(const char* claimed, const char* sent_dir, const char* name);
// SHA-512 of the body: 128 lower-case hex characters and a NUL, then the 64 digest bytes.
void report_sha512_hex(const void* body, u64 length, char* digest);
// Deletes the oldest files (by modification time) until the folder holds at most `keep`.
void report_trim_folder(const char* folder, u32 keep);
