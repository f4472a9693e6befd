/*
 * Implements the program's file and directory calls on POSIX. Each entry accepts paths with either
 * separator and turns them into a native copy held in a 4096-byte stack buffer, so longer paths
 * fail before any system call. Whole-file replacement, whether by writing or by copying, goes
 * through os_replace_file: it fills a uniquely named temporary sibling, flushes it, renames it
 * over the target and then flushes the parent directory. Moves also flush the parent directory
 * after the rename. Reads, listings and lookups of well-known directories run synchronously on the
 * caller's thread, and open file handles are stored as the descriptor plus one.
 */
#include "os/os_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/log.h"
#include "os/os.h"
#include "os/os_system_internal.h"

// OS_PATH_BYTES bounds every native path and temporary name; OS_STEM_MAX bounds the executable's
// stem in os_app_data_dir; OS_LIST_INITIAL is the first slot count of a directory listing.
enum { OS_PATH_BYTES = 4096, OS_APP_DIR_BYTES = 512, OS_STEM_MAX = 128, OS_LIST_INITIAL = 256 };
static const u64 OS_FILES_E_FAIL = 0x80004005ull;  // the generic failure code of a known-folder query
static const char OS_TMP_SUFFIX[] = ".tmp";

// Copies path into buf with '\' turned into '/'; false for a null path or one that does not fit.
static b32 os_native_path(const char* path, char* buf, u64 cap) {
    if (!path) return 0;
    u64 n = strlen(path);
    // A path of exactly cap - 1 characters still fits together with its terminator.
    if (n + 1 > cap) return 0;
    for (u64 i = 0; i < n; ++i) buf[i] = path[i] == '\\' ? '/' : path[i];
    buf[n] = 0;
    return 1;
}

// A temporary sibling of a native path no other writer uses: "<path>.<pid>-<n>.tmp", n counting
// this process's writes. Two processes (or two threads) replacing one file therefore never write
// into, rename or delete each other's temporary file; the last rename wins whole.
static b32 os_tmp_path(const char* native, char* buf, u64 cap) {
    static u32 os_tmp_counter;
    // Relaxed ordering is enough because only the uniqueness of each drawn value matters, not any
    // order against other memory.
    const u32 n = __atomic_fetch_add(&os_tmp_counter, 1, __ATOMIC_RELAXED);
    const int len = snprintf(buf, cap, "%s.%ld-%u%s", native, (long)getpid(), n, OS_TMP_SUFFIX);
    // snprintf returns the untruncated length, so len >= cap means the name was cut off, and it is
    // refused rather than used shortened.
    return len > 0 && (u64)len < cap;
}

// Example: 2 s and 1500 ns give 2000001 us; any remainder below one microsecond is dropped.
static u64 os_timespec_us(const timespec& ts) { return (u64)ts.tv_sec * 1000000ull + (u64)ts.tv_nsec / 1000ull; }

// Makes a finished rename durable: flushes the directory that holds `native`.
static void os_sync_parent_dir(const char* native) {
    char dir[OS_PATH_BYTES];
    const char* slash = strrchr(native, '/');
    if (!slash) {
        dir[0] = '.';
        dir[1] = 0;
    } else {
        // "/a" keeps only the root slash (n = 1); "dir/file" gives "dir"; a name without any slash
        // falls back to ".".
        u64 n = slash == native ? 1 : (u64)(slash - native);
        memcpy(dir, native, n);
        dir[n] = 0;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By this point the rename has already taken effect, so a directory that cannot be opened only
    // loses durability and does not change the result.
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

char* os_path_to_native(const char* path, Allocator* a) {
    if (!path) return nullptr;
    u64 n = strlen(path);
    // The copy is zeroed and belongs to the caller, who frees it from the same allocator; the
    // result is null when the allocation fails.
    char* out = (char*)allocator_alloc(a, n + 1, 16, 1);
    if (!out) return nullptr;
    for (u64 i = 0; i < n; ++i) out[i] = path[i] == '\\' ? '/' : path[i];
    out[n] = 0;
    return out;
}

b32 os_file_attributes(const char* path, OsFileAttributes* out) {
    char native[OS_PATH_BYTES];
    if (!os_native_path(path, native, sizeof(native))) return 0;
    struct stat st;
    // stat follows symbolic links, so a link reports its target and a dangling link reads as
    // missing.
    if (stat(native, &st) != 0) return 0;
    out->modified = os_timespec_us(st.st_mtim);
    out->directory = S_ISDIR(st.st_mode) ? 1 : 0;
    // Directories always report size 0.
    out->size = out->directory ? 0 : (u64)st.st_size;
    return 1;
}

u32 os_resolve_path(const char* path, char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    if (!path || !path[0]) return 0;
    char* full = realpath(path, nullptr);
    if (!full) return 0;
    const u64 n = strlen(full);
    u32 out = 0;
    // When the resolved path does not fit, 0 is returned and the buffer stays empty.
    if (n < capacity) {
        memcpy(buffer, full, n + 1);
        out = (u32)n;
    }
    free(full);
    return out;
}

b32 os_file_exists(const char* path) {
    OsFileAttributes attributes;
    return os_file_attributes(path, &attributes);
}

OsFileInfo os_file_info(const char* path) {
    OsFileInfo info = {};
    OsFileAttributes attributes;
    if (os_file_attributes(path, &attributes)) {
        // Directories count as existing, with size 0.
        info.exists = 1;
        info.modified = attributes.modified;
        info.size = attributes.size;
    }
    return info;
}

u64 os_file_size(const char* path) {
    OsFileAttributes attributes;
    // 0 also covers a missing path or a directory, so an empty file cannot be told apart by this
    // call.
    if (!os_file_attributes(path, &attributes) || attributes.directory) return 0;
    return attributes.size;
}

b32 os_set_file_time(const char* path, u64 modified_us) {
    char native[OS_PATH_BYTES];
    if (!os_native_path(path, native, sizeof(native))) return 0;
    timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time untouched; only the modification time is set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = (time_t)(modified_us / 1000000ull);
    // Example: 1234567 us splits into 1 s and 234567000 ns.
    times[1].tv_nsec = (long)(modified_us % 1000000ull) * 1000;
    return utimensat(AT_FDCWD, native, times, 0) == 0;
}

b32 os_delete_file(const char* path) {
    char native[OS_PATH_BYTES];
    if (!os_native_path(path, native, sizeof(native))) return 0;
    // unlink removes only names of non-directories, so a directory path makes this return false.
    return unlink(native) == 0;
}

// Writes everything `fill` produces into a temporary sibling of its own (os_tmp_path), flushes it
// and renames it over the target; on failure the sibling is removed and the target is as it was.
// The new file keeps the permission bits of the file it replaces (or of `mode_from` when given).
// Every replacement of a whole file in the program comes here, through os_write_file or
// os_copy_file.
typedef b32 (*OsFillFn)(int fd, void* user);

static b32 os_replace_file(const char* target, OsFillFn fill, void* user, b32* opened, const struct stat* mode_from) {
    char tmp[OS_PATH_BYTES];
    *opened = 0;
    int fd = -1;
    // A name left by a dead process of the same id is passed over, never written into.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        // Each attempt draws a fresh counter value, giving up to 8 distinct names before giving
        // up.
        if (!os_tmp_path(target, tmp, sizeof(tmp))) return 0;
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only EEXIST leads to another try; any other error, such as a missing directory or no
        // permission, returns at once with *opened still 0.
        if (fd < 0 && errno != EEXIST) return 0;
    }
    if (fd < 0) return 0;
    *opened = 1;
    struct stat old;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type. With no source and no regular file to replace, the new file keeps 0666 minus the
    // umask. A failing fchmod is ignored.
    if (mode_from) fchmod(fd, mode_from->st_mode & 07777);
    else if (stat(target, &old) == 0 && S_ISREG(old.st_mode)) fchmod(fd, old.st_mode & 07777);
    // The fsync comes before the rename, so the rename never exposes content that has not reached
    // the disk.
    b32 ok = fill(fd, user) && fsync(fd) == 0;
    // close runs even when filling failed, so the descriptor is always released; a failing close
    // also fails the replacement.
    ok = (close(fd) == 0) && ok;
    if (ok) ok = rename(tmp, target) == 0;
    if (!ok) {
        // The target has not been touched on this path, since the rename is the only step that
        // changes it.
        unlink(tmp);
        return 0;
    }
    os_sync_parent_dir(target);
    return 1;
}

struct OsCopySource {
    int fd;
};

// Copies from the source descriptor's current offset in 64 KiB chunks until end of file, retrying
// reads cut short by EINTR.
static b32 os_fill_from_fd(int out, void* user) {
    int in = ((OsCopySource*)user)->fd;
    u8 buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (n == 0) return 1;
        if (!os_fd_write_all(out, buf, (u64)n)) return 0;
    }
}

b32 os_copy_file(const char* from, const char* to) {
    char src[OS_PATH_BYTES], dst[OS_PATH_BYTES];
    if (!os_native_path(from, src, sizeof(src)) || !os_native_path(to, dst, sizeof(dst))) return 0;
    OsCopySource source = {open(src, O_RDONLY | O_CLOEXEC)};
    if (source.fd < 0) return 0;
    struct stat st;
    b32 ok = 0;
    // Only regular files are copied. The source's stat is passed on, so the copy takes the
    // source's permission bits instead of the old target's.
    if (fstat(source.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        b32 opened;
        ok = os_replace_file(dst, os_fill_from_fd, &source, &opened, &st);
    }
    close(source.fd);
    return ok;
}

b32 os_move_file(const char* from, const char* to) {
    char src[OS_PATH_BYTES], dst[OS_PATH_BYTES];
    if (!os_native_path(from, src, sizeof(src)) || !os_native_path(to, dst, sizeof(dst))) return 0;
    // rename replaces an existing target and fails across filesystems; there is no copy fallback
    // here, so such a move returns false.
    if (rename(src, dst) != 0) return 0;
    os_sync_parent_dir(dst);
    return 1;
}

OsFileData os_read_file(const char* path, Allocator* a) {
    OsFileData result = {};
    char native[OS_PATH_BYTES];
    if (!os_native_path(path, native, sizeof(native))) return result;
    int fd = open(native, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return result;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        LOG_ERROR("os", "Failed to get file size: %", fa_cstr(path));
        close(fd);
        return result;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        return result;
    }
    // The upper bound keeps the size within result.size, which is a u32.
    if (st.st_size < 0 || (u64)st.st_size > 0xFFFFFFFFull) {
        LOG_ERROR("os", "os_read_file: file exceeds u32 buffer (% bytes): %", fa_i64((i64)st.st_size), fa_cstr(path));
        close(fd);
        return result;
    }
    u64 size = (u64)st.st_size;
    // This is only an access hint; its result is ignored.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // An empty file still gets a (one-byte) allocation, so that it reads as a complete empty file
    // from allocators that refuse zero-byte requests.
    result.data = (u8*)allocator_alloc(a, size ? size : 1, 16, 1);
    if (!result.data) {
        LOG_ERROR("os", "Failed to allocate memory for file: %", fa_cstr(path));
        close(fd);
        return result;
    }
    u64 got = 0;
    while (got < size) {
        // read may return fewer bytes than asked, so the loop continues from where it stopped.
        ssize_t n = read(fd, result.data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        // 0 means the file shrank after fstat, and an error also ends the loop; the got != size
        // check below catches both.
        if (n <= 0) break;
        got += (u64)n;
    }
    close(fd);
    if (got != size) {
        LOG_ERROR("os", "Failed to read file completely: %", fa_cstr(path));
        return result;
    }
    result.size = (u32)size;
    result.ok = 1;
    return result;
}

u32 os_read_file_range(const char* path, u64 offset, u32 size, void* buffer) {
    // A null path or buffer, or a zero size, returns 0 without opening anything.
    if (!path || !buffer || size == 0) return 0;
    char native[OS_PATH_BYTES];
    if (!os_native_path(path, native, sizeof(native))) return 0;
    int fd = open(native, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    u8* out = (u8*)buffer;
    u32 got = 0;
    while (got < size) {
        // pread leaves the descriptor's offset alone, so each piece is addressed explicitly as
        // offset + got.
        ssize_t n = pread(fd, out + got, size - got, (off_t)(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // An error discards the count of bytes already read: the call returns 0 even though
            // the buffer may hold part of the data.
            got = 0;
            break;
        }
        // End of file returns the bytes so far, so an offset at or past the end gives 0.
        if (n == 0) break;
        got += (u32)n;
    }
    close(fd);
    return got;
}

struct OsWriteSource {
    const void* data;
    u64 size;
};

static b32 os_fill_from_memory(int fd, void* user) {
    OsWriteSource* s = (OsWriteSource*)user;
    return os_fd_write_all(fd, s->data, s->size);
}

b32 os_write_file(const char* path, const void* data, u64 size) {
    char native[OS_PATH_BYTES];
    b32 opened = 0;
    b32 ok = 0;
    if (os_native_path(path, native, sizeof(native))) {
        OsWriteSource source = {data, size};
        // opened stays 0 both for an unconvertible path and for a temporary file that could not be
        // created, and both are logged as an opening error.
        ok = os_replace_file(native, os_fill_from_memory, &source, &opened, nullptr);
    }
    if (!opened) {
        LOG_ERROR("os", "Error opening file for writing: %", fa_cstr(path));
        return 0;
    }
    if (!ok) LOG_ERROR("os", "Error writing to file: %", fa_cstr(path));
    return ok;
}

static b32 os_is_directory(const char* native) {
    struct stat st;
    return stat(native, &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing directory counts as success; an existing non-directory fails. New directories get
// 0777 minus the umask.
static b32 os_make_dir(const char* native) { return mkdir(native, 0777) == 0 || (errno == EEXIST && os_is_directory(native)); }

b32 os_make_dirs(const char* path) {
    char native[OS_PATH_BYTES];
    if (!os_native_path(path, native, sizeof(native))) return 0;
    u64 n = strlen(native);
    while (n > 1 && native[n - 1] == '/') native[--n] = 0;
    if (n == 0) return 0;
    if (os_make_dir(native)) return 1;
    // Only ENOENT means parents are missing; any other error is final.
    if (errno != ENOENT) return 0;
    // Parents are missing: make every prefix in turn; those that exist are passed over.
    for (u64 i = 1; i < n; ++i) {
        if (native[i] != '/') continue;
        native[i] = 0;
        b32 made = os_make_dir(native);
        native[i] = '/';
        // Directories made before a failure are left in place.
        if (!made) return 0;
    }
    return os_make_dir(native);
}

static b32 os_utf8_valid(const char* s) {
    const u8* p = (const u8*)s;
    while (*p) {
        u8 c = *p;
        u32 extra;
        u32 cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            // This branch catches stray continuation bytes (0x80-0xBF) and lead bytes 0xF8-0xFF.
            return 0;
        }
        for (u32 i = 1; i <= extra; ++i) {
            // A terminating NUL where a continuation byte should be fails this check, so a
            // truncated sequence never reads past the end of the string.
            if ((p[i] & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        static const u32 min_for_length[4] = {0, 0x80, 0x800, 0x10000};
        // This rejects overlong forms, values above U+10FFFF and surrogates. Example: E0 80 80
        // decodes to 0, which is below 0x800, so it is rejected; ED A0 80 decodes to 0xD800, a
        // surrogate, and is rejected too.
        if (cp < min_for_length[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        p += extra + 1;
    }
    return 1;
}

static b32 os_entry_is_directory(DIR* d, const dirent* entry) {
    if (entry->d_type == DT_DIR) return 1;
    // DT_UNKNOWN comes from filesystems that do not report a type. Links are resolved by fstatat
    // with flag 0, which follows them, so a link to a directory counts as a directory.
    if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return 0;
    struct stat st;
    return fstatat(dirfd(d), entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

OsPathList os_list_dir(const char* dir, const char* suffix, u32 what, Allocator* a) {
    OsPathList result = {};
    char native[OS_PATH_BYTES];
    if (!os_native_path(dir, native, sizeof(native))) return result;
    DIR* d = opendir(native);
    if (!d) return result;
    u64 dir_len = strlen(native);
    u64 suffix_len = suffix ? strlen(suffix) : 0;
    u32 capacity = OS_LIST_INITIAL;
    // The first array is zeroed; if it cannot be allocated, the loop never runs and the result has
    // count 0.
    char** paths = (char**)allocator_alloc(a, capacity * sizeof(char*), 16, 1);
    u32 count = 0;
    while (paths) {
        errno = 0;
        dirent* entry = readdir(d);
        if (!entry) break;
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // Names that are not valid UTF-8 are logged and left out of the list.
        if (!os_utf8_valid(name)) {
            LOG_WARN("os", "os: undecodable directory entry in %", fa_cstr(dir));
            continue;
        }
        // what == 0 keeps non-directories; any other value keeps only directories.
        if ((what != 0) != (os_entry_is_directory(d, entry) != 0)) continue;
        u64 name_len = strlen(name);
        // The suffix match is case-sensitive; a null or empty suffix matches every name.
        if (suffix_len && (name_len < suffix_len || memcmp(name + name_len - suffix_len, suffix, suffix_len) != 0)) continue;
        if (count == capacity) {
            // The capacity doubles from the first 256 slots: 256, 512, 1024 and so on.
            u32 grown = capacity ? capacity * 2 : 8;
            char** more = (char**)allocator_realloc(a, paths, grown * sizeof(char*), 1);
            // A failed allocation ends the listing early with the entries gathered so far and no
            // error.
            if (!more) break;
            paths = more;
            capacity = grown;
        }
        // Each path is a separate unzeroed block from the allocator, holding dir, '/', name and a
        // terminator; for example "data" and "a.txt" give "data/a.txt".
        char* text = (char*)allocator_alloc(a, dir_len + 1 + name_len + 1, 16, 0);
        if (!text) break;
        memcpy(text, native, dir_len);
        text[dir_len] = '/';
        memcpy(text + dir_len + 1, name, name_len + 1);
        paths[count++] = text;
    }
    closedir(d);
    result.paths = paths;
    result.count = paths ? count : 0;
    return result;
}

OsPathList os_list_files(const char* dir, const char* suffix, Allocator* a) { return os_list_dir(dir, suffix, 0, a); }

static b32 os_env_nonempty(const char* name, const char** out) {
    const char* v = getenv(name);
    // An empty value is treated the same as an unset one.
    if (!v || !v[0]) return 0;
    *out = v;
    return 1;
}

// The data home of the XDG layout: $XDG_DATA_HOME, else $HOME/.local/share.
static b32 os_data_home(char* out, u64 cap) {
    const char* v;
    if (os_env_nonempty("XDG_DATA_HOME", &v)) return os_native_path(v, out, cap);
    if (!os_env_nonempty("HOME", &v)) return 0;
    int n = snprintf(out, cap, "%s/.local/share", v);
    return n > 0 && (u64)n < cap;
}

static b32 os_known_dir_path(u32 id, char* out, u64 cap) {
    const char* v;
    if (id == OS_KNOWN_DIR_LOCAL_APP_DATA) {
        // LOCALAPPDATA wins when it is set; otherwise the XDG data home is used.
        if (os_env_nonempty("LOCALAPPDATA", &v)) return os_native_path(v, out, cap);
        return os_data_home(out, cap);
    }
    if (id == OS_KNOWN_DIR_DESKTOP) {
        if (!os_env_nonempty("HOME", &v)) return 0;
        int n = snprintf(out, cap, "%s/Desktop", v);
        return n > 0 && (u64)n < cap;
    }
    // Any id other than the two above maps to the applications folder under the data home.
    char home[OS_PATH_BYTES];
    if (!os_data_home(home, sizeof(home))) return 0;
    int n = snprintf(out, cap, "%s/applications", home);
    return n > 0 && (u64)n < cap;
}

u32 os_known_dir(u32 id, char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    char path[OS_PATH_BYTES];
    if (!os_known_dir_path(id, path, sizeof(path))) {
        // Every failure to build the path logs the same fixed code, whatever its cause.
        LOG_ERROR("os", "os_known_dir: SHGetKnownFolderPath failed (hr %)", fa_hex(OS_FILES_E_FAIL));
        return 0;
    }
    u64 n = strlen(path);
    // A path that is too long returns 0 and leaves the buffer empty.
    if (n + 1 > capacity) {
        LOG_ERROR("os", "os_known_dir: path too long for buffer");
        return 0;
    }
    memcpy(buffer, path, n + 1);
    return (u32)n;
}

u32 os_exe_path(char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    // readlink does not add a terminator, and a result that fills the whole buffer may be
    // truncated, so n >= capacity is refused.
    ssize_t n = readlink("/proc/self/exe", buffer, capacity);
    if (n <= 0 || (u64)n >= capacity) {
        buffer[0] = 0;
        return 0;
    }
    buffer[n] = 0;
    return (u32)n;
}

u32 os_app_data_dir(const char* name, char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    char folder[OS_APP_DIR_BYTES];
    u32 folder_len = os_known_dir(OS_KNOWN_DIR_LOCAL_APP_DATA, folder, sizeof(folder));
    if (folder_len == 0) return 0;
    char exe[OS_APP_DIR_BYTES];
    u32 exe_len = os_exe_path(exe, sizeof(exe));
    if (exe_len == 0) return 0;

    const char* stem = exe;
    for (u32 i = 0; i < exe_len; ++i)
        if (exe[i] == '/' || exe[i] == '\\') stem = exe + i + 1;
    u64 stem_len = strlen(stem);
    const char* dot = strrchr(stem, '.');
    // Only the last dot is cut: "tool.x.bin" gives "tool.x". A name that starts with its only dot
    // gives an empty stem and fails.
    if (dot) stem_len = (u64)(dot - stem);
    if (stem_len == 0 || stem_len >= OS_STEM_MAX) return 0;

    u64 name_len = name ? strlen(name) : 0;
    // Example: folder "/home/u/.local/share", stem "tool" and name "cache" need 20 + 1 + 4 + 6 + 1
    // = 32 bytes, giving "/home/u/.local/share/tool/cache".
    u64 needed = folder_len + 1 + stem_len + (name_len ? 1 + name_len : 0) + 1;
    if (needed > capacity) return 0;

    u64 len = folder_len;
    memcpy(buffer, folder, folder_len);
    buffer[len++] = '/';
    memcpy(buffer + len, stem, stem_len);
    len += stem_len;
    buffer[len] = 0;
    // folder/stem is created first and checked on its own before the name is appended.
    if (!os_make_dirs(buffer)) {
        buffer[0] = 0;
        return 0;
    }
    if (name_len) {
        buffer[len++] = '/';
        memcpy(buffer + len, name, name_len);
        len += name_len;
        buffer[len] = 0;
        if (!os_make_dirs(buffer)) {
            buffer[0] = 0;
            return 0;
        }
    }
    return len < capacity ? (u32)len : 0;
}

b32 os_file_write_handle(u64 handle, const void* data, u32 size) {
    return os_handle_write(handle, data, size);
}

void os_file_close(u64* handle_slot) {
    if (!handle_slot || *handle_slot == 0) return;
    // The slot holds the descriptor plus one, so 0 means no handle; clearing it makes a second
    // call do nothing.
    close((int)(*handle_slot - 1));
    *handle_slot = 0;
}
