/*
 * Gives the fuzz targets their shared set-up: a thread context and a silenced log made once per
 * process, a temporary working folder removed at normal exit, a check failure that aborts so
 * libFuzzer keeps the input, and a byte reader over the input. The reader never moves past the
 * input's end and gives zeros there, so targets can read fields without checking how much input is
 * left.
 */
#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

#include "lib/log.h"
#include "lib/thread_context.h"

void fuzz_init(void) {
    static b32 done = 0;
    // Later calls only empty the scratch arenas, so each input starts with fresh scratch.
    if (done) {
        tctx_reset_scratch();
        return;
    }
    done = 1;
    static ThreadContext context = {};
    tctx_create(&context, 0, 1, nullptr, nullptr, KX_MB(256), 0);
    tctx_install(&context);
    const char* keep = getenv("KX_FUZZ_LOG");
    // A minimum above LOG_ERROR drops every message unless KX_FUZZ_LOG is exactly "1".
    if (!keep || strcmp(keep, "1") != 0) log_set_min_level(LOG_ERROR + 1);
}

static char g_work_folder[64];

static void remove_work_folder(void) {
    // Leaves the folder before removing it; if chdir fails, nothing is removed.
    if (chdir("/") == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(g_work_folder, ignored);
    }
}

const char* fuzz_work_folder(void) {
    if (g_work_folder[0]) return g_work_folder;
    // mkdtemp replaces the XXXXXX in place.
    snprintf(g_work_folder, sizeof g_work_folder, "/tmp/kx_fuzz_XXXXXX");
    if (!mkdtemp(g_work_folder) || chdir(g_work_folder) != 0) {
        fprintf(stderr, "fuzz: cannot make a work folder\n");
        abort();
    }
    atexit(remove_work_folder);
    return g_work_folder;
}

void fuzz_check_failed(const char* what, const char* file, int line) {
    fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    abort();
}

u8 fuzz_u8(FuzzReader* r) { return r->at < r->size ? r->data[r->at++] : 0; }

u32 fuzz_u32(FuzzReader* r) {
    u32 v = 0;
    // Little-endian: the first byte read is the lowest.
    for (u32 i = 0; i < 4; ++i) v |= (u32)fuzz_u8(r) << (8 * i);
    return v;
}

const u8* fuzz_rest(FuzzReader* r, size_t* size) {
    *size = r->size - r->at;
    const u8* p = r->data + r->at;
    r->at = r->size;
    return p;
}
