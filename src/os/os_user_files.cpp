/*
 * Records files dropped on the window into one of a fixed set of batch slots, and keeps the
 * current drag-over state; every step runs under the user-files lock. A drop takes the first free
 * slot, creates its arena on first use, resets it and carves out one record per path. Each kept
 * path is copied into the arena with its separators turned to '/'. The slot is marked ready only
 * after its records and a fresh nonzero drop id are written. Hover is a single value that is
 * overwritten and read whole under the same lock.
 */
#include "os/os_user_files.h"

#include <string.h>

#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_files.h"
#include "os/os_thread.h"

enum { OS_USER_FILES_ARENA_RESERVE = 64 << 20, OS_USER_FILES_ARENA_COMMIT = 64 << 10, OS_USER_FILES_ALIGN = 16 };

OsUserFilesState os_user_files_state;

// Room for `size` more bytes at the arena's alignment, so that a drop too large for its batch is
// refused rather than running the arena out.
static b32 os_user_files_fits(Arena* arena, u64 size) {
    // The first test stops the subtraction from wrapping below zero. The second keeps
    // OS_USER_FILES_ALIGN bytes spare for the next allocation's padding. With 100 bytes remaining,
    // a size of 84 leaves 16 and fits, while 85 is refused.
    return size <= arena_remaining(arena) && arena_remaining(arena) - size >= OS_USER_FILES_ALIGN;
}

// Fills the slot's records from the paths; returns the files kept.
static u32 os_user_files_fill(OsUserFileBatch* batch, const char* const* paths, const u32* dir_flags, const u64* sizes,
                              u32 count) {
    u32 kept = 0;
    for (u32 j = 0; j < count; ++j) {
        KX_ASSERT(paths[j] != nullptr);
        u64 size;
        if (sizes) {
            size = sizes[j];
        } else {
            OsFileAttributes attributes;
            // An unreadable path skips only that file, not the batch, so kept can be smaller than
            // count.
            if (!os_file_attributes(paths[j], &attributes)) {
                LOG_WARN("os", "user files: % does not exist, skipped", fa_cstr(paths[j]));
                continue;
            }
            size = attributes.size;
        }
        u64 len = strlen(paths[j]);
        // len + 1 counts the terminating NUL, which is copied too.
        if (!os_user_files_fits(batch->arena, len + 1)) {
            LOG_WARN("os", "user files: % does not fit its batch, skipped", fa_cstr(paths[j]));
            continue;
        }
        char* path = (char*)arena_alloc(batch->arena, len + 1, 1, 0);
        memcpy(path, paths[j], len + 1);
        const char* name = path;
        // Each backslash is converted before the '/' test, so it also marks where the name starts.
        // "C:\a\b.txt" becomes path "C:/a/b.txt" with name "b.txt". A path ending in a separator
        // gets an empty name.
        for (char* c = path; *c; ++c) {
            if (*c == '\\') *c = '/';
            if (*c == '/') name = c + 1;
        }
        // kept advances only for stored files, so the records stay packed. The array was sized for
        // count entries, so it cannot overflow.
        OsUserFile* f = &batch->files[kept++];
        f->name = name;
        f->path = path;
        f->size = size;
        f->reserved = 0;
        f->is_directory = dir_flags ? dir_flags[j] : 0;
    }
    return kept;
}

u32 os_user_files_drop(u32 source, f32 x, f32 y, const char* const* paths, const u32* dir_flags, const u64* sizes,
                       u32 count) {
    // An empty drop returns before the lock is taken.
    if (count == 0) return 0;
    KX_ASSERT(paths != nullptr);
    OsUserFilesState* s = &os_user_files_state;
    OsMutex* lock = os_user_files_lock();
    os_mutex_lock(lock);

    // The first free slot in index order is used; ready slots stay taken until the application
    // frees them.
    OsUserFileBatch* batch = nullptr;
    for (u32 i = 0; i < OS_USER_FILES_MAX_BATCHES && !batch; ++i)
        if (s->batches[i].state == OS_USER_FILES_FREE) batch = &s->batches[i];
    if (!batch) {
        os_mutex_unlock(lock);
        LOG_WARN("os", "user files: % batches unread, drop of % file(s) refused", fa_u32(OS_USER_FILES_MAX_BATCHES), fa_u32(count));
        return 0;
    }
    if (!batch->arena) batch->arena = arena_create_tagged(OS_USER_FILES_ARENA_RESERVE, OS_USER_FILES_ARENA_COMMIT, __FILE__, __LINE__);
    if (!batch->arena) {
        os_mutex_unlock(lock);
        LOG_WARN("os", "user files: no memory for a batch, drop of % file(s) refused", fa_u32(count));
        return 0;
    }
    // Resetting frees every string and record of the slot's previous batch. This is correct only
    // because a free slot means the application is done with it.
    arena_reset(batch->arena);
    u64 records = (u64)count * sizeof(OsUserFile);
    // The records are sized for the full count, even if some paths are skipped later.
    if (!os_user_files_fits(batch->arena, records)) {
        os_mutex_unlock(lock);
        LOG_WARN("os", "user files: drop of % file(s) is too large for a batch, refused", fa_u32(count));
        return 0;
    }
    batch->files = (OsUserFile*)arena_alloc(batch->arena, records, OS_USER_FILES_ALIGN, 1);

    u32 kept = os_user_files_fill(batch, paths, dir_flags, sizes, count);
    u32 id = 0;
    // When no file is kept, the slot stays free and 0 is returned; its arena is reset by the next
    // drop.
    if (kept > 0) {
        id = s->last_drop_id + 1;
        // Ids wrap past 0: after 0xFFFFFFFF the next id is 1.
        if (id == 0) id = 1;
        s->last_drop_id = id;
        batch->drop_id = id;
        batch->source = source;
        batch->x = x;
        batch->y = y;
        batch->file_count = kept;
        batch->sequence = s->sequence++;
        // Until this store the slot reads as free, so a refused or empty drop is never seen by the
        // application.
        batch->state = OS_USER_FILES_READY;
    }
    os_mutex_unlock(lock);
    return id;
}

void os_user_files_set_hover(u32 active, f32 x, f32 y, u32 count) {
    OsMutex* lock = os_user_files_lock();
    os_mutex_lock(lock);
    os_user_files_state.hover = OsDragHover{active, x, y, count};
    os_mutex_unlock(lock);
}

OsDragHover os_user_files_hover(void) {
    OsMutex* lock = os_user_files_lock();
    os_mutex_lock(lock);
    OsDragHover h = os_user_files_state.hover;
    os_mutex_unlock(lock);
    return h;
}
