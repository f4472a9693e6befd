// Dropped files: the batches of files dropped on the window, and the drag-over state, kept for the
// application by the window's drop target.
//
// The drop target calls os_user_files_drop when files are dropped and os_user_files_set_hover
// while a drag passes over the window. A drop fills one of 16 batch slots and publishes it by
// setting its state to ready last; a drop finding no free slot is refused.
//
// Rules for callers:
// - Every access to os_user_files_state takes the user-files lock (os_user_files_lock(), made by
//   os_init); before os_init the process has one thread and no lock is needed.
// - This module fills slots and never frees them. The application takes ready batches under the
//   lock, oldest `sequence` first, uses their files, and sets the slot's `state` to
//   OS_USER_FILES_FREE; the slot's arena, and every pointer into it, is reused by the next drop.
#pragma once
#include "lib/base.h"

struct Arena;

enum { OS_USER_FILES_MAX_BATCHES = 16, OS_USER_FILES_FREE = 0, OS_USER_FILES_READY = 1 };
enum { OS_USER_FILES_SOURCE_WINDOW = 0 };  // the window's drag and drop

struct OsUserFile {
    const char* name;  // the part of path after its last '/'
    const char* path;  // full path with '/' separators, NUL-terminated, in the batch's arena
    u64 size;          // bytes
    u32 reserved;      // 0
    u32 is_directory;  // 1 for a directory
};

struct OsUserFileBatch {
    u32 state;         // OS_USER_FILES_FREE or OS_USER_FILES_READY
    u64 sequence;      // order among all batches
    Arena* arena;      // 64 MiB reserved; made on the slot's first use, reset for each batch
    u32 drop_id;       // returned to the dropper; never 0
    u32 source;        // who dropped: OS_USER_FILES_SOURCE_WINDOW
    f32 x, y;          // drop position in the client area, logical pixels
    OsUserFile* files;
    u32 file_count;
};

struct OsDragHover {
    u32 active;  // 1 while files are dragged over the window
    f32 x, y;    // logical pixels
    u32 count;   // files being dragged
};

struct OsUserFilesState {
    u64 sequence;       // the next batch's sequence
    u32 last_drop_id;   // ids start at 1 and skip 0 when they wrap
    OsUserFileBatch batches[OS_USER_FILES_MAX_BATCHES];
    OsDragHover hover;
};
extern OsUserFilesState os_user_files_state;

// Queues the files as one batch and returns its drop id; 0 when count is 0, when every slot is
// ready (WARN "user files: 16 batches unread, drop of N file(s) refused"), or when no file was
// kept. With sizes, sizes[j] is taken as is; without, a path whose attributes cannot be read is
// skipped (WARN "user files: <path> does not exist, skipped"). dir_flags may be null (no
// directories). paths must hold count non-null texts.
u32 os_user_files_drop(u32 source, f32 x, f32 y, const char* const* paths, const u32* dir_flags, const u64* sizes,
                       u32 count);
void os_user_files_set_hover(u32 active, f32 x, f32 y, u32 count);
OsDragHover os_user_files_hover(void);
