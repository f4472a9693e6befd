// Clocks, sleeps, platform limits and the small identity services of the OS layer.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "os/os.h"
#include "os/os_system_internal.h"

u64 os_clock_base_ns;
b32 os_clock_ready;

u64 os_now_ns(void) { return os_clock_ready ? os_time_counter() - os_clock_base_ns : 0; }

u64 os_time_diff_ns(u64 end, u64 start) { return end > start ? end - start : 1; }

f64 os_ns_to_ms(u64 ns) { return (f64)ns * 1e-6; }

u64 os_wall_clock_ms(void) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (u64)ts.tv_sec * 1000ull + (u64)ts.tv_nsec / 1000000ull;
}

OsLocalTime os_local_time(void) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t now = ts.tv_sec;
    struct tm t;
    OsLocalTime out = {};
    if (!localtime_r(&now, &t)) return out;
    out.year = t.tm_year + 1900;
    out.month = t.tm_mon + 1;
    out.day = t.tm_mday;
    out.hour = t.tm_hour;
    out.minute = t.tm_min;
    out.second = t.tm_sec;
    return out;
}

void os_sleep_us(u64 us) {
    u64 deadline = os_time_counter() + us * 1000ull;
    timespec ts;
    ts.tv_sec = (time_t)(deadline / 1000000000ull);
    ts.tv_nsec = (long)(deadline % 1000000000ull);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

u32 os_async_io_limit(void) { return 16384; }
u32 os_thread_limit(void) { return 0xFFFFFFFFu; }

// Reads a small text file whole into buf (NUL-terminated); the byte count, 0 when unreadable.
u32 os_read_small_text(const char* path, char* buf, u32 cap) {
    if (cap == 0) return 0;
    buf[0] = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    u32 got = 0;
    while (got + 1 < cap) {
        ssize_t n = read(fd, buf + got, cap - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (u32)n;
    }
    close(fd);
    buf[got] = 0;
    return got;
}

// The machine id is never handed out as it is: it identifies the host and must not travel (it is
// sent in report metadata). What callers get is an application-specific id derived from it with
// HMAC-SHA256 keyed by the machine id over a fixed application key, written as a version-4 UUID.
static const u8 OS_MACHINE_APP_KEY[16] = {0x6b, 0x78, 0x2d, 0x65, 0x6e, 0x67, 0x69, 0x6e,
                                          0x65, 0x2d, 0x6d, 0x61, 0x63, 0x68, 0x69, 0x64};

static i32 os_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

static b32 os_read_machine_id(u8 out[16]) {
    char text[128];
    if (!os_read_small_text("/etc/machine-id", text, sizeof(text)) &&
        !os_read_small_text("/var/lib/dbus/machine-id", text, sizeof(text)))
        return 0;
    for (u32 i = 0; i < 16; ++i) {
        i32 hi = os_hex_value(text[2 * i]);
        i32 lo = hi < 0 ? -1 : os_hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        out[i] = (u8)(hi << 4 | lo);
    }
    return 1;
}

u32 os_machine_guid(char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    u8 id[16];
    if (!os_read_machine_id(id)) return 0;
    u8 mac[EVP_MAX_MD_SIZE];
    unsigned mac_len = 0;
    if (!HMAC(EVP_sha256(), id, sizeof(id), OS_MACHINE_APP_KEY, sizeof(OS_MACHINE_APP_KEY), mac, &mac_len) || mac_len < 16)
        return 0;
    mac[6] = (u8)((mac[6] & 0x0F) | 0x40);
    mac[8] = (u8)((mac[8] & 0x3F) | 0x80);
    static const char hex[] = "0123456789abcdef";
    char text[37];
    u32 n = 0;
    for (u32 i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
        text[n++] = hex[mac[i] >> 4];
        text[n++] = hex[mac[i] & 15];
    }
    text[n] = 0;
    if (n + 1 > capacity) return 0;
    memcpy(buffer, text, n + 1);
    return n;
}

b32 os_random_bytes(void* buffer, u32 size) {
    if (!buffer || size == 0) return 0;
    u8* p = (u8*)buffer;
    u32 got = 0;
    while (got < size) {
        ssize_t n = getrandom(p + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        got += (u32)n;
    }
    return 1;
}
