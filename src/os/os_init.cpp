// os_init: start-up of the OS layer, and the processor and operating-system identity it gathers.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "lib/allocator_arena_native.h"
#include "lib/crash.h"
#include "lib/format.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_crash.h"
#include "os/os_files.h"
#include "os/os_memory.h"
#include "os/os_system_internal.h"
#include "os/os_thread.h"

// Sizes, in bytes, of the stack buffers that os_open_session_log uses for the log folder and for
// the full log file name.
enum { OS_LOG_DIR_BYTES = 512, OS_LOG_NAME_BYTES = 512 };

static b32 os_started;
// Guards the processor count and the clock base apart from os_started, so that step runs at most
// once per process.
static b32 os_base_started;
static u32 os_processors;
static u64 os_process_start;
static OsInfo os_info_record;
static OsCpuIdentity os_cpu_record;
static OsMutex* os_user_files_mutex;

u32 os_processor_count(void) { return os_processors; }
u64 os_process_start_counter(void) { return os_process_start; }
const OsInfo* os_info(void) { return &os_info_record; }
const OsCpuIdentity* os_cpu_identity(void) { return &os_cpu_record; }
OsMutex* os_user_files_lock(void) { return os_user_files_mutex; }

static b32 os_is_blank(char c) { return c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies text[0 .. len) into out with trailing NUL/blank/line-break bytes and leading spaces and tabs
// removed, at most cap - 1 bytes, NUL-terminated.
static void os_copy_trimmed(char* out, u32 cap, const char* text, u64 len) {
    while (len > 0 && os_is_blank(text[len - 1])) --len;
    // Only spaces and tabs are trimmed at the front; for example "  abc \n" with len 7 loses two
    // trailing bytes and two leading ones, giving "abc".
    while (len > 0 && (*text == ' ' || *text == '\t')) {
        ++text;
        --len;
    }
    // Longer text is cut to cap - 1 bytes so the terminating NUL always fits.
    if (len > cap - 1) len = cap - 1;
    memcpy(out, text, len);
    out[len] = 0;
}

// The value of the first line "<key><blanks>:<value>" (cpuinfo) or "<key>=<value>" (os-release).
static b32 os_find_value(const char* text, const char* key, char separator, const char** value, u64* len) {
    u64 key_len = strlen(key);
    for (const char* line = text; line && *line;) {
        const char* end = strchr(line, '\n');
        u64 line_len = end ? (u64)(end - line) : strlen(line);
        // Requiring line_len > key_len leaves at least one byte after the key. Matching is by
        // prefix, so for the key "0:" the cgroup line "0::/app" finds ':' right after the key and
        // yields "/app", length 4.
        if (line_len > key_len && memcmp(line, key, key_len) == 0) {
            const char* p = line + key_len;
            const char* stop = line + line_len;
            while (p < stop && (*p == ' ' || *p == '\t')) ++p;
            if (p < stop && *p == separator) {
                ++p;
                *value = p;
                *len = (u64)(stop - p);
                return 1;
            }
        }
        // The last line may lack '\n'; then end is null and the loop stops after that line.
        line = end ? end + 1 : nullptr;
    }
    return 0;
}

// Parses only the leading decimal digits after spaces and tabs, so "42\n" gives 42. It returns 0
// when the text is unreadable or does not start with a digit, and then out is left untouched.
static b32 os_read_u64_file(const char* path, u64* out) {
    char text[64];
    if (!os_read_small_text(path, text, sizeof(text))) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return 0;
    u64 v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + (u64)(*p - '0');
    *out = v;
    return 1;
}

static b32 os_read_cpu_value(u32 cpu, const char* leaf, u64* out) {
    char path[128];
    snprintf(path, sizeof(path), "/sys/devices/system/cpu/cpu%u/%s", cpu, leaf);
    return os_read_u64_file(path, out);
}

// CPUs allowed by the cgroup (v2) quota: ceil(quota / period), 0 when unlimited or unknown.
static u32 os_read_cpu_quota(void) {
    char cgroup[512];
    char path[640];
    const char* rel = "";
    u64 rel_len = 0;
    // The value keeps any trailing line break, which is trimmed below. When no "0:" line is found,
    // rel stays empty and the cgroup root is used.
    if (os_read_small_text("/proc/self/cgroup", cgroup, sizeof(cgroup)) && os_find_value(cgroup, "0:", ':', &rel, &rel_len)) {
        while (rel_len > 0 && os_is_blank(rel[rel_len - 1])) --rel_len;
    }
    char text[64];
    // For rel "/app" this reads "/sys/fs/cgroup/app/cpu.max", and the root file is the fallback.
    snprintf(path, sizeof(path), "/sys/fs/cgroup%.*s/cpu.max", (int)rel_len, rel);
    if (!os_read_small_text(path, text, sizeof(text)) && !os_read_small_text("/sys/fs/cgroup/cpu.max", text, sizeof(text))) return 0;
    unsigned long long quota = 0, period = 0;
    // A first field of "max" (no limit) makes sscanf return 0 and gives 0. "150000 100000" gives
    // ceil(1.5) = 2 CPUs.
    if (sscanf(text, "%llu %llu", &quota, &period) != 2 || quota == 0 || period == 0) return 0;
    return (u32)((quota + period - 1) / period);
}

static void os_init_cpu_identity(void) {
    // The arena is not destroyed here, so the raw array stored in os_cpu_record stays valid after
    // this returns.
    Arena* arena = arena_create_tagged(KX_MB(4), KX_KB(64), __FILE__, __LINE__);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);

    static char cpuinfo[65536];
    const char* value;
    u64 len;
    if (os_read_small_text("/proc/cpuinfo", cpuinfo, sizeof(cpuinfo)) && os_find_value(cpuinfo, "model name", ':', &value, &len))
        os_copy_trimmed(os_cpu_record.name, sizeof(os_cpu_record.name), value, len);

    cpu_set_t set;
    CPU_ZERO(&set);
    u32 allowed = 0;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) allowed = (u32)CPU_COUNT(&set);

    // When the affinity mask is unavailable, each online processor becomes its own core with
    // cache_key 0, and classes_known is left as it was.
    if (allowed == 0) {
        u32 n = os_processors ? os_processors : 1;
        OsCpuRawEntry* raw = (OsCpuRawEntry*)allocator_alloc(&alloc, n * sizeof(OsCpuRawEntry), 16, 1);
        for (u32 i = 0; i < n; ++i) {
            raw[i].core_key = i;
            raw[i].logical = i;
        }
        os_cpu_record.raw = raw;
        os_cpu_record.raw_count = n;
    } else {
        OsCpuRawEntry* raw = (OsCpuRawEntry*)allocator_alloc(&alloc, allowed * sizeof(OsCpuRawEntry), 16, 1);
        u32 n = 0;
        u32 with_capacity = 0;
        // Stops after `allowed` entries so raw, sized from CPU_COUNT, is never overrun.
        for (u32 cpu = 0; cpu < CPU_SETSIZE && n < allowed; ++cpu) {
            if (!CPU_ISSET(cpu, &set)) continue;
            // These are the defaults when a sysfs file is missing: package 0, a core equal to the
            // CPU number, cache 0, capacity 0.
            u64 package = 0, core = cpu, cache = 0, capacity = 0;
            os_read_cpu_value(cpu, "topology/physical_package_id", &package);
            os_read_cpu_value(cpu, "topology/core_id", &core);
            os_read_cpu_value(cpu, "cache/index3/id", &cache);
            if (os_read_cpu_value(cpu, "cpu_capacity", &capacity)) with_capacity += 1;
            OsCpuRawEntry* e = &raw[n++];
            // The package goes in the high 32 bits: package 1 with core 3 gives 0x100000003. CPUs
            // that share a key share a physical core.
            e->core_key = package << 32 | (core & 0xFFFFFFFFull);
            e->cache_key = package << 32 | (cache & 0xFFFFFFFFull);
            e->efficiency_class = (u32)capacity;
            e->logical = cpu;
        }
        // Efficiency classes count only when every allowed CPU reported cpu_capacity. With partial
        // data, all classes are zeroed so they cannot be compared.
        os_cpu_record.classes_known = with_capacity == n ? 1 : 0;
        if (!os_cpu_record.classes_known)
            for (u32 i = 0; i < n; ++i) raw[i].efficiency_class = 0;
        os_cpu_record.raw = raw;
        os_cpu_record.raw_count = n;
    }
    os_cpu_record.cpu_quota = os_read_cpu_quota();
}

static void os_init_os_identity(void) {
    // Six bytes copy the terminating NUL as well.
    memcpy(os_info_record.name, "Linux", 6);

    struct utsname uts;
    if (uname(&uts) == 0) {
        char release[256];
        release[0] = 0;
        const char* value;
        u64 len;
        if ((os_read_small_text("/etc/os-release", release, sizeof(release)) ||
             os_read_small_text("/usr/lib/os-release", release, sizeof(release))) &&
            os_find_value(release, "PRETTY_NAME", '=', &value, &len)) {
            while (len > 0 && os_is_blank(value[len - 1])) --len;
            // One pair of matching quotes is stripped, so PRETTY_NAME="Foo 1" yields Foo 1 (len 7
            // becomes 5).
            if (len >= 2 && (value[0] == '"' || value[0] == '\'') && value[len - 1] == value[0]) {
                value += 1;
                len -= 2;
            }
        } else {
            value = "";
            len = 0;
        }
        char text[128];
        // The version reads "<pretty name> (<kernel release>)". It is just the kernel release when
        // no os-release file or PRETTY_NAME was found.
        if (len) snprintf(text, sizeof(text), "%.*s (%s)", (int)len, value, uts.release);
        else snprintf(text, sizeof(text), "%s", uts.release);
        os_copy_trimmed(os_info_record.version, sizeof(os_info_record.version), text, strlen(text));
    }

    struct sysinfo si;
    // totalram is counted in units of mem_unit bytes, so the product gives bytes.
    if (sysinfo(&si) == 0) os_info_record.total_memory = (u64)si.totalram * (u64)si.mem_unit;
}

static void os_open_session_log(void) {
    char folder[OS_LOG_DIR_BYTES];
    // When no application data folder is returned, a relative "logs" folder is created and used
    // instead.
    if (os_app_data_dir("logs", folder, sizeof(folder)) == 0) {
        os_make_dirs("logs");
        memcpy(folder, "logs", 5);
    }
    OsLocalTime lt = os_local_time();
    CalendarTime when = {(u32)lt.year, (u32)lt.month, (u32)lt.day, (u32)lt.hour, (u32)lt.minute, (u32)lt.second};
    char name[OS_LOG_NAME_BYTES];
    KX_FORMAT_ARGS(args, fa_cstr(folder), fa_time(&when, "yyyy-MM-dd_HH-mm-ss"));
    format_text_simple(name, sizeof(name), "%/session_%.log", &args);

    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // Passes fd + 1, so that even descriptor 0 gives a nonzero value.
    log_set_session_file((u64)fd + 1);

    char link[64];
    char final_path[CRASH_LOG_FILE_BYTES];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink does not NUL-terminate. A result that fills the whole buffer may be cut off, so it
    // is discarded and the crash log path is cleared.
    ssize_t n = readlink(link, final_path, sizeof(final_path));
    if (n > 0 && n < (ssize_t)sizeof(final_path)) {
        final_path[n] = 0;
        crash_set_log_file(final_path);
    } else {
        crash_set_log_file(nullptr);
    }
}

void os_init(void) {
    // Repeated calls after a full start return at once.
    if (os_started) return;
    if (!os_base_started) {
        os_base_started = 1;
        long cpus = sysconf(_SC_NPROCESSORS_ONLN);
        os_processors = cpus > 0 ? (u32)cpus : 1;
        os_page_size();
        os_clock_start();
        os_clock_base_ns = os_time_counter();
        os_clock_ready = 1;
    }
    // Unlike the base step, this is taken on every call that gets past the os_started check.
    os_process_start = os_time_counter();
    // A write to a pipe whose reader is gone fails with EPIPE, as on Windows, instead of ending
    // the process: the progress channel and the console streams may outlive their readers.
    signal(SIGPIPE, SIG_IGN);
    // Crash handlers are installed before the CPU and OS identity is gathered and before the
    // session log is opened.
    os_crash_handlers_install();
    os_started = 1;
    os_init_cpu_identity();
    os_init_os_identity();
    os_open_session_log();
    // Created only on the first call that reaches this point; later calls keep the same mutex.
    if (!os_user_files_mutex) os_user_files_mutex = mutex_create();
}
