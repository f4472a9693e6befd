/*
 * Finds the per-user engine folder and points the crash record writer at its pending-crashes
 * subfolder, building that path in scratch memory that is released before returning.
 */
#include "engine/diagnostics/crash_store.h"

#include <string.h>

#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_crash_record.h"
#include "os/os_files.h"

enum { KX_USER_DIR_BYTES = 4096 };

b32 kx_user_data_dir(char* buffer, u32 size) {
    if (!buffer || size == 0) return 0;
    char base[KX_USER_DIR_BYTES];
    const u32 n = os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, base, sizeof base);
    // "/kx" plus its NUL take 4 bytes, so a 20-byte base path needs a size of at least 24.
    if (n == 0 || (u64)n + 4 > size) return 0;
    memcpy(buffer, base, n);
    memcpy(buffer + n, "/kx", 4);
    return 1;
}

b32 crash_store_init(void) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    char* dir = (char*)arena_alloc(scratch, KX_USER_DIR_BYTES, 1, 0);
    b32 armed = 0;
    if (dir && kx_user_data_dir(dir, KX_USER_DIR_BYTES)) {
        Allocator alloc;
        String folder;
        KX_FORMAT_ARGS(args, fa_cstr(dir));
        sb_printf_alloc(&folder, allocator_from_arena(&alloc, scratch), "%/crashes/pending", &args);
        armed = crash_record_arm(folder.value);
    }
    temp_end(&scope);
    return armed;
}
