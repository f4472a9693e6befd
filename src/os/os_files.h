// Files, directories and known folders: the synchronous file services of the OS layer.
//
// Paths are UTF-8 and may use '/' or '\' as separators; paths handed back use '/'. Names are
// case-sensitive. Every function may be called from any thread and keeps no state between calls.
// Failures are return values (false, 0, an empty result); the messages named below are logged at
// ERROR (or WARN) in the category "os". Opening a missing file for reading, and a failed delete,
// copy, move, time stamp or directory creation, are silent.
//
// Whole-file writes and copies never leave a half-written target: the bytes go to a temporary
// sibling "<path>.<pid>-<n>.tmp" that no other writer uses, which is flushed and then renamed over
// the target, so a reader finds either the old content or all of one writer's new content. Any
// number of threads and processes may replace one path at once: each write succeeds on its own and
// the last rename wins. A failed write removes its sibling and leaves the target as it was. Code
// that replaces a file calls os_write_file on the file itself; it never makes a ".tmp" of its own.
//
// OS file handles are the descriptor plus one, so that 0 means none.
#pragma once
#include "lib/memory.h"

struct OsFileInfo {
    u64 modified;  // last-write time in microseconds since 1970-01-01 00:00 UTC
    u32 exists;    // 1 for an existing file or directory; else every field is 0
    u64 size;      // bytes; 0 for a directory
};

// The data is usable only when ok is 1; otherwise any memory in `data` still belongs to the
// caller's allocator.
struct OsFileData {
    u32 size;
    u8* data;
    u32 ok;
};

// Paths and the array come from the caller's allocator; an unreadable directory gives {null, 0}.
struct OsPathList {
    char** paths;
    u32 count;
};

// What a status query reports (the link's target for a symbolic link).
struct OsFileAttributes {
    u64 modified;  // microseconds since 1970
    u64 size;
    u32 directory;
};

enum OsKnownDir {
    OS_KNOWN_DIR_PROGRAMS = 0,       // launchers: <data home>/applications
    OS_KNOWN_DIR_DESKTOP = 1,        // $HOME/Desktop
    OS_KNOWN_DIR_LOCAL_APP_DATA = 2, // $LOCALAPPDATA, else $XDG_DATA_HOME, else $HOME/.local/share
};

// A copy of the path from the allocator with every '\' turned into '/'; null for a null path.
char* os_path_to_native(const char* path, Allocator* a);

// The absolute path of an existing file with every link, "." and ".." resolved; 0 and an empty
// buffer when it does not exist or does not fit.
u32 os_resolve_path(const char* path, char* buffer, u32 capacity);
b32 os_file_attributes(const char* path, OsFileAttributes* out);
b32 os_file_exists(const char* path);
OsFileInfo os_file_info(const char* path);
u64 os_file_size(const char* path);  // 0 for a directory or a missing file
b32 os_set_file_time(const char* path, u64 modified_us);
b32 os_delete_file(const char* path);
b32 os_copy_file(const char* from, const char* to);  // an existing target is replaced
b32 os_move_file(const char* from, const char* to);  // an existing target is replaced; flushed

// Messages: "Failed to get file size: %", "os_read_file: file exceeds u32 buffer (% bytes): %",
// "Failed to allocate memory for file: %", "Failed to read file completely: %".
OsFileData os_read_file(const char* path, Allocator* a);
// Bytes read (fewer at the end of the file); 0 on any failure.
u32 os_read_file_range(const char* path, u64 offset, u32 size, void* buffer);
// Messages: "Error opening file for writing: %", "Error writing to file: %". On false the target
// is as it was.
b32 os_write_file(const char* path, const void* data, u64 size);
// The directory and every missing parent exist afterwards.
b32 os_make_dirs(const char* path);

// Entries of dir as "<dir>/<name>", in enumeration order, without "." and "..". what = 0 keeps
// files, anything else keeps directories; a non-empty suffix keeps names that end with it (byte
// exact). A name that is not UTF-8 is skipped with WARN "os: undecodable directory entry in %".
OsPathList os_list_dir(const char* dir, const char* suffix, u32 what, Allocator* a);
OsPathList os_list_files(const char* dir, const char* suffix, Allocator* a);

// Length of the UTF-8 path written (0 and an empty buffer on failure). Messages:
// "os_known_dir: SHGetKnownFolderPath failed (hr %)", "os_known_dir: path too long for buffer".
u32 os_known_dir(u32 id, char* buffer, u32 capacity);
// <local app data>/<executable stem>[/<name>], both folders created; 0 on failure.
u32 os_app_data_dir(const char* name, char* buffer, u32 capacity);
// The executable's full path; 0 and an empty buffer when it does not fit.
u32 os_exe_path(char* buffer, u32 capacity);

b32 os_file_write_handle(u64 handle, const void* data, u32 size);  // true only when all was written
void os_file_close(u64* handle_slot);  // closes a non-zero handle and sets the slot to 0
