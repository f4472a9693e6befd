/*
 * Writes the crash record, a line-based "key value" text file, using only a static writer state,
 * fixed buffers and direct system calls so that it can run inside a signal handler.
 * crash_record_arm must succeed before a crash: it picks a random id and builds the temporary,
 * final and "last" paths, while crash_record_set_metadata publishes caller text through two
 * alternating slots. At crash time crash_record_write walks the frame-pointer chain, then writes
 * the header, registers, frames, the modules from /proc/self/maps with their ELF build ids, and
 * the log tail into the temporary file through a buffered writer. Only a fully written file is
 * renamed to its final name and hard-linked as last.kxcrash one folder up.
 */
#include "os/os_crash_record.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdio.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_files.h"

// Maps are read 4 KiB at a time and lines assembled up to 4608 bytes; the pool holds module paths,
// and a note segment is scanned for at most 64 KiB.
enum {
    CRASH_MAPS_READ_BYTES = 4096,
    CRASH_MAPS_LINE_BYTES = 4608,
    CRASH_MODULE_POOL_BYTES = 262144,
    CRASH_NOTE_SCAN_BYTES = 65536,
};

// Lowercase digits shared by the hex output, build ids and record ids.
static const char crash_hex_digits[] = "0123456789abcdef";

// ---- output primitives ----

void crash_out_flush(void) {
    KxCrashWriter* w = crash_state();
    // After a failed write, later output is dropped without further attempts, so one bad
    // descriptor costs a single failed call.
    if (w->buffered == 0 || w->write_failed) {
        w->buffered = 0;
        return;
    }
    const char* p = w->out;
    u32 left = w->buffered;
    while (left > 0) {
        ssize_t n = write(w->file, p, left);
        if (n < 0 && errno == EINTR) continue;
        // A zero return counts as failure as well, so the loop cannot spin without progress.
        if (n <= 0) {
            w->write_failed = 1;
            break;
        }
        p += n;
        left -= (u32)n;
    }
    w->buffered = 0;
}

void crash_out_bytes(const void* data, u32 n) {
    KxCrashWriter* w = crash_state();
    const char* p = (const char*)data;
    while (n > 0) {
        // Flushes only when the buffer is full, so the file receives whole CRASH_OUT_BYTES pieces
        // until the final crash_out_flush.
        if (w->buffered == CRASH_OUT_BYTES) crash_out_flush();
        u32 room = CRASH_OUT_BYTES - w->buffered;
        u32 take = n < room ? n : room;
        for (u32 i = 0; i < take; ++i) w->out[w->buffered + i] = p[i];
        w->buffered += take;
        p += take;
        n -= take;
    }
}

static void crash_out_cstr(const char* text) {
    u32 n = 0;
    while (text[n]) ++n;
    crash_out_bytes(text, n);
}

// A text value: stops at its NUL or its limit; control bytes become spaces so a value never
// breaks its line.
static void crash_out_text(const char* text, u32 limit) {
    for (u32 i = 0; i < limit && text[i]; ++i) {
        char c = text[i];
        // A tab or newline inside a path becomes a space, as does DEL; bytes of 0x80 and up pass
        // through unchanged.
        if ((u8)c < 0x20 || (u8)c == 0x7F) c = ' ';
        crash_out_bytes(&c, 1);
    }
}

void crash_out_dec(u64 value) {
    KxCrashWriter* w = crash_state();
    u32 count = 0;
    // Digits come out least significant first and are emitted in reverse; the do-while makes 0
    // print "0".
    do {
        w->digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (count > 0) crash_out_bytes(&w->digits[--count], 1);
}

void crash_out_hex(u64 value, u32 min_digits) {
    KxCrashWriter* w = crash_state();
    // Clamped to 1..16 digits; value 0x1f with min_digits 4 fills 'f', '1', '0', '0' and prints
    // "001f".
    if (min_digits < 1) min_digits = 1;
    if (min_digits > 16) min_digits = 16;
    u32 count = 0;
    do {
        w->digits[count++] = crash_hex_digits[value & 15];
        value >>= 4;
    } while (value);
    while (count < min_digits) w->digits[count++] = '0';
    while (count > 0) crash_out_bytes(&w->digits[--count], 1);
}

static void crash_out_key_hex(const char* key, u64 value) {
    crash_out_cstr(key);
    crash_out_bytes(" 0x", 3);
    crash_out_hex(value, 1);
    crash_out_bytes("\n", 1);
}

static void crash_out_key_dec(const char* key, u64 value) {
    crash_out_cstr(key);
    crash_out_bytes(" ", 1);
    crash_out_dec(value);
    crash_out_bytes("\n", 1);
}

// ---- memory, unwinding, modules ----

b32 crash_read_own_memory(u64 address, void* out, u64 n) {
    if (n == 0) return 1;
    iovec local = {out, (size_t)n};
    iovec remote = {(void*)address, (size_t)n};
    // Reading through process_vm_readv returns an error for an unmapped address where a plain load
    // would fault again inside the handler; a partial read counts as failure.
    ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return got == (ssize_t)n;
}

u32 crash_unwind(const CrashContext* context, u64* frames, u32 max) {
    if (!context || max == 0) return 0;
    u32 count = 0;
    // The first frame is the faulting rip itself; the rest come from the saved rbp chain, where
    // [rbp] holds the caller's rbp and [rbp + 8] its return address.
    frames[count++] = context->rip;
    u64 fp = context->rbp;
    while (count < max) {
        u64 pair[2];  // the caller's frame pointer, then the return address
        if (!crash_read_own_memory(fp, pair, sizeof pair)) break;
        if (pair[1] == 0) break;
        // The return address is kept before the loop check, so the last frame reached is still
        // listed; max = 50 gives rip plus at most 49 return addresses.
        frames[count++] = pair[1];
        if (pair[0] <= fp) break;  // frames lie ever higher on the stack; anything else is a loop
        fp = pair[0];
    }
    return count;
}

// Rebuilt from scratch by each crash_modules_scan; the pool holds NUL-terminated copies of the
// paths the entries point to.
static CrashModule crash_modules[CRASH_MAX_MODULES];
static u32 crash_module_count;
static char crash_module_pool[CRASH_MODULE_POOL_BYTES];
static u32 crash_module_pool_used;
static char crash_maps_read[CRASH_MAPS_READ_BYTES];
static char crash_maps_line[CRASH_MAPS_LINE_BYTES];

static b32 crash_bytes_equal(const char* a, const char* b, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

// Lowercase digits only, as the maps file uses; stops at the first other byte and leaves *p on it.
static u64 crash_parse_hex_word(const char** p, const char* end) {
    u64 v = 0;
    for (; *p < end; ++*p) {
        char c = **p;
        u32 d;
        if (c >= '0' && c <= '9') d = (u32)(c - '0');
        else if (c >= 'a' && c <= 'f') d = (u32)(c - 'a' + 10);
        else break;
        v = v << 4 | d;
    }
    return v;
}

// One maps line: "start-end perms offset dev inode   path". Mapped files (absolute paths) and the
// kernel's [vdso] image count as modules; a file mapped several times spans all its mappings.
static void crash_modules_add_line(const char* line, u32 len) {
    const char* p = line;
    const char* end = line + len;
    u64 start = crash_parse_hex_word(&p, end);
    // A line without the '-' between its addresses is ignored.
    if (p >= end || *p != '-') return;
    ++p;
    u64 stop = crash_parse_hex_word(&p, end);
    for (u32 field = 0; field < 4; ++field) {  // perms, offset, device, inode
        while (p < end && *p == ' ') ++p;
        while (p < end && *p != ' ') ++p;
    }
    while (p < end && *p == ' ') ++p;
    // The path is everything after the inode field up to the end of the line.
    u32 path_len = (u32)(end - p);
    if (path_len == 0) return;
    // Anonymous mappings and bracketed names other than [vdso], such as [heap] or [stack], are
    // skipped.
    if (!(p[0] == '/' || (path_len == 6 && crash_bytes_equal(p, "[vdso]", 6)))) return;
    if (path_len > CRASH_MODULE_PATH_BYTES - 1) path_len = CRASH_MODULE_PATH_BYTES - 1;
    // Matches the same path and widens the entry to cover both ranges, gaps included: mappings
    // 0x1000-0x3000 and 0x5000-0x6000 of one file give base 0x1000 and size 0x5000.
    for (u32 i = crash_module_count; i > 0; --i) {
        CrashModule* m = &crash_modules[i - 1];
        if (m->path_len != path_len || !crash_bytes_equal(m->path, p, path_len)) continue;
        u64 m_end = m->base + m->size;
        if (start < m->base) m->base = start;
        if (stop > m_end) m_end = stop;
        m->size = m_end - m->base;
        return;
    }
    // Once the table or the pool is full, further modules are dropped without notice.
    if (crash_module_count == CRASH_MAX_MODULES) return;
    if (crash_module_pool_used + path_len + 1 > CRASH_MODULE_POOL_BYTES) return;
    char* copy = crash_module_pool + crash_module_pool_used;
    for (u32 i = 0; i < path_len; ++i) copy[i] = p[i];
    copy[path_len] = 0;
    crash_module_pool_used += path_len + 1;
    CrashModule* m = &crash_modules[crash_module_count++];
    m->base = start;
    m->size = stop - start;
    m->path = copy;
    m->path_len = path_len;
}

u32 crash_modules_scan(void) {
    crash_module_count = 0;
    crash_module_pool_used = 0;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    u32 line_len = 0;
    b32 line_too_long = 0;
    for (;;) {
        ssize_t n = read(fd, crash_maps_read, sizeof crash_maps_read);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = crash_maps_read[i];
            if (c == '\n') {
                // A line longer than the line buffer is skipped whole rather than parsed
                // truncated.
                if (!line_too_long) crash_modules_add_line(crash_maps_line, line_len);
                line_len = 0;
                line_too_long = 0;
            } else if (line_len < CRASH_MAPS_LINE_BYTES) {
                crash_maps_line[line_len++] = c;
            } else {
                line_too_long = 1;
            }
        }
    }
    // Handles a final line without a trailing newline.
    if (line_len > 0 && !line_too_long) crash_modules_add_line(crash_maps_line, line_len);
    close(fd);
    return crash_module_count;
}

const CrashModule* crash_module_at(u32 index) { return index < crash_module_count ? &crash_modules[index] : nullptr; }

const CrashModule* crash_module_find(u64 address) {
    for (u32 i = 0; i < crash_module_count; ++i) {
        const CrashModule* m = &crash_modules[i];
        // Comparing address - base with size avoids overflowing base + size; the first matching
        // entry in table order wins.
        if (address >= m->base && address - m->base < m->size) return m;
    }
    return nullptr;
}

// Looks for the GNU build-id note in one PT_NOTE segment.
static b32 crash_note_build_id(u64 at, u64 size, char out[41]) {
    if (size > CRASH_NOTE_SCAN_BYTES) size = CRASH_NOTE_SCAN_BYTES;
    u64 pos = 0;
    while (pos + sizeof(Elf64_Nhdr) <= size) {
        Elf64_Nhdr h;
        if (!crash_read_own_memory(at + pos, &h, sizeof h)) return 0;
        u64 name_at = pos + sizeof h;
        // Name and descriptor are each padded to 4 bytes: with the 12-byte header, namesz 4 and
        // descsz 20, desc_at is pos + 16 and next is pos + 36.
        u64 desc_at = name_at + (((u64)h.n_namesz + 3) & ~3ull);
        u64 next = desc_at + (((u64)h.n_descsz + 3) & ~3ull);
        // A note running past the segment ends the search for this segment.
        if (next > size) return 0;
        char name[4];
        // Only a note named "GNU" with a 20-byte descriptor is accepted; build ids of other
        // lengths are skipped.
        if (h.n_type == NT_GNU_BUILD_ID && h.n_namesz == 4 && h.n_descsz == 20 &&
            crash_read_own_memory(at + name_at, name, 4) && crash_bytes_equal(name, "GNU", 4)) {
            u8 id[20];
            if (!crash_read_own_memory(at + desc_at, id, sizeof id)) return 0;
            for (u32 i = 0; i < 20; ++i) {
                out[2 * i] = crash_hex_digits[id[i] >> 4];
                out[2 * i + 1] = crash_hex_digits[id[i] & 15];
            }
            out[40] = 0;
            return 1;
        }
        pos = next;
    }
    return 0;
}

b32 crash_module_build_id(const CrashModule* m, char out[41]) {
    out[0] = 0;
    Elf64_Ehdr eh;
    // Reads the ELF header at the module's lowest mapping; anything that is not a 64-bit ELF
    // yields no id.
    if (!crash_read_own_memory(m->base, &eh, sizeof eh)) return 0;
    if (!crash_bytes_equal((const char*)eh.e_ident, ELFMAG, SELFMAG) || eh.e_ident[EI_CLASS] != ELFCLASS64) return 0;
    // At most 256 program headers are read.
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 256) return 0;
    // The load bias: where the lowest loaded segment's page landed, against its stated address.
    u64 min_vaddr = ~0ull;
    for (u32 i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!crash_read_own_memory(m->base + eh.e_phoff + (u64)i * sizeof ph, &ph, sizeof ph)) return 0;
        if (ph.p_type == PT_LOAD && ph.p_vaddr < min_vaddr) min_vaddr = ph.p_vaddr;
    }
    if (min_vaddr == ~0ull) return 0;
    // A position-independent module linked at 0 gets its base as bias; an executable linked at
    // 0x400000 and loaded there gets 0.
    u64 bias = m->base - (min_vaddr & ~4095ull);
    for (u32 i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!crash_read_own_memory(m->base + eh.e_phoff + (u64)i * sizeof ph, &ph, sizeof ph)) return 0;
        if (ph.p_type == PT_NOTE && crash_note_build_id(bias + ph.p_vaddr, ph.p_filesz, out)) return 1;
    }
    return 0;
}

// ---- arming and metadata ----

b32 crash_record_new_id(char out[CRASH_ID_BYTES]) {
    u8 bytes[16];
    // On failure the id is left empty and arming stops.
    if (!os_random_bytes(bytes, sizeof bytes)) {
        out[0] = 0;
        return 0;
    }
    // 16 random bytes become 32 hex characters plus NUL.
    for (u32 i = 0; i < 16; ++i) {
        out[2 * i] = crash_hex_digits[bytes[i] >> 4];
        out[2 * i + 1] = crash_hex_digits[bytes[i] & 15];
    }
    out[32] = 0;
    return 1;
}

b32 crash_record_make_path(char out[CRASH_PATH_BYTES], const char* folder, const char* name) {
    u64 n = 0;
    out[0] = 0;
    // A relative folder is prefixed with the working directory and a slash.
    if (folder[0] != '/') {
        if (!getcwd(out, CRASH_PATH_BYTES)) return 0;
        n = strlen(out);
        if (n > 0 && out[n - 1] != '/') {
            if (n + 1 >= CRASH_PATH_BYTES) return 0;
            out[n++] = '/';
        }
    }
    u64 folder_len = strlen(folder);
    u64 name_len = strlen(name);
    // Checks that the folder, one slash, the name and the NUL all fit before copying anything.
    if (n + folder_len + 1 + name_len > CRASH_PATH_BYTES - 1) {
        out[0] = 0;
        return 0;
    }
    for (u64 i = 0; i < folder_len; ++i) out[n++] = folder[i] == '\\' ? '/' : folder[i];
    // With cwd "/w", folder "crashes" and name "x.kxcrash" the result is "/w/crashes/x.kxcrash".
    if (n == 0 || out[n - 1] != '/') out[n++] = '/';
    memcpy(out + n, name, name_len);
    out[n + name_len] = 0;
    return 1;
}

b32 crash_record_arm(const char* folder) {
    KxCrashWriter* w = crash_state();
    // Already armed returns 1 and keeps the first folder and id.
    if (__atomic_load_n(&w->armed, __ATOMIC_ACQUIRE)) return 1;
    if (!folder || !os_make_dirs(folder)) return 0;
    u64 len = strlen(folder);
    if (len < 1 || len > CRASH_PATH_BYTES - 1) return 0;
    if (!crash_record_new_id(w->id)) return 0;
    while (len > 1 && (folder[len - 1] == '/' || folder[len - 1] == '\\')) --len;
    memcpy(w->store_folder, folder, len);
    w->store_folder[len] = 0;
    char name[CRASH_ID_BYTES + 16];
    memcpy(name, w->id, 32);
    // The id is 32 characters, so ".kxcrash" with its NUL (9 bytes) and ".kxcrash.tmp" (13 bytes)
    // fit in name.
    memcpy(name + 32, ".kxcrash", 9);
    if (!crash_record_make_path(w->final_path, w->store_folder, name)) return 0;
    memcpy(name + 32, ".kxcrash.tmp", 13);
    if (!crash_record_make_path(w->temp_path, w->store_folder, name)) return 0;
    // last.kxcrash lives in the parent of the record folder.
    if (!crash_record_make_path(w->last_path, w->store_folder, "../last.kxcrash")) return 0;
    os_exe_path(w->exe, sizeof w->exe);
    // Set last, with release order, so that crash_record_write never sees armed before the paths
    // and exe are complete.
    __atomic_exchange_n(&w->armed, 1u, __ATOMIC_ACQ_REL);
    return 1;
}

void crash_record_set_metadata(const char* text, u32 length) {
    KxCrashWriter* w = crash_state();
    // Writes into the inactive slot, then flips active_slot, so a crash reading concurrently sees
    // either the old or the new text, whole.
    u32 next = __atomic_load_n(&w->active_slot, __ATOMIC_ACQUIRE) ^ 1u;
    CrashMetadataSlot* slot = &w->metadata[next];
    // Text is cut at CRASH_METADATA_BYTES; a null text publishes an empty slot.
    u32 n = text ? KX_MIN(length, (u32)CRASH_METADATA_BYTES) : 0;
    if (n) memcpy(slot->text, text, n);
    slot->length = n;
    __atomic_exchange_n(&w->active_slot, next, __ATOMIC_ACQ_REL);
}

// ---- the record ----

void crash_record_write_header(u32 code, const char* name, u64 fault_addr) {
    KxCrashWriter* w = crash_state();
    timespec wall = {};
    clock_gettime(CLOCK_REALTIME, &wall);
    // Wall clock in milliseconds since the epoch; uptime comes from the counter ticks since
    // start-up.
    const u64 time_ms = (u64)wall.tv_sec * 1000u + (u64)wall.tv_nsec / 1000000u;
    const u64 ticks = os_time_counter() - os_start_counter();
    const u64 uptime_ms = (u64)((f64)ticks * os_ns_per_tick()) / 1000000u;

    crash_out_cstr("kxcrash 1\nid ");
    crash_out_text(w->id, 32);
    crash_out_bytes("\n", 1);
    crash_out_key_dec("time_ms", time_ms);
    crash_out_key_dec("uptime_ms", uptime_ms);
    crash_out_cstr("platform linux\narch x86_64\n");
    crash_out_key_dec("pid", (u64)getpid());
    crash_out_cstr("exe ");
    crash_out_text(w->exe, CRASH_PATH_BYTES);
    crash_out_cstr("\nlog_file ");
    crash_out_text(w->log_file, CRASH_LOG_FILE_BYTES);
    crash_out_bytes("\n", 1);

    // Masking with 1 keeps the index inside the two slots whatever the field holds.
    const CrashMetadataSlot* slot = &w->metadata[__atomic_load_n(&w->active_slot, __ATOMIC_ACQUIRE) & 1u];
    const u32 meta_len = KX_MIN(slot->length, (u32)CRASH_METADATA_BYTES);
    if (meta_len) {
        crash_out_bytes(slot->text, meta_len);
        if (slot->text[meta_len - 1] != '\n') crash_out_bytes("\n", 1);
    }

    crash_out_key_hex("thread", os_thread_id());
    const ThreadContext* t = tctx_get();
    crash_out_cstr("lane ");
    // The lane is the thread context's slot, or -1 for a thread without one.
    if (t) crash_out_dec(t->slot);
    else crash_out_bytes("-1", 2);
    crash_out_bytes("\n", 1);
    // The "signal" line carries the record code in decimal: 0xC0000005 is written as 3221225477.
    crash_out_key_dec("signal", code);
    crash_out_cstr("signal_name ");
    crash_out_text(name ? name : "", 64);
    crash_out_cstr("\ncode 0\n");
    crash_out_key_hex("fault_addr", fault_addr);
}

void crash_record_write_registers(const CrashContext* c) {
    const struct {
        const char* line;
        u64 value;
    } regs[] = {
        {"reg rax", c->rax}, {"reg rbx", c->rbx}, {"reg rcx", c->rcx}, {"reg rdx", c->rdx}, {"reg rdi", c->rdi},
        {"reg rsi", c->rsi}, {"reg rbp", c->rbp}, {"reg rsp", c->rsp}, {"reg r8", c->r8},   {"reg r9", c->r9},
        {"reg r10", c->r10}, {"reg r11", c->r11}, {"reg r12", c->r12}, {"reg r13", c->r13}, {"reg r14", c->r14},
        {"reg r15", c->r15}, {"reg rip", c->rip}, {"reg rflags", c->rflags},
    };
    for (const auto& r : regs) crash_out_key_hex(r.line, r.value);
}

void crash_record_write_modules(void) {
    // Rescans the maps, so the list reflects the mappings at write time; each line reads "module
    // 0xbase 0xsize id path", with "-" when no build id is found.
    const u32 count = crash_modules_scan();
    char build_id[41];
    for (u32 i = 0; i < count; ++i) {
        const CrashModule* m = &crash_modules[i];
        crash_out_cstr("module 0x");
        crash_out_hex(m->base, 1);
        crash_out_bytes(" 0x", 3);
        crash_out_hex(m->size, 1);
        crash_out_bytes(" ", 1);
        if (crash_module_build_id(m, build_id)) crash_out_bytes(build_id, 40);
        else crash_out_bytes("-", 1);
        crash_out_bytes(" ", 1);
        crash_out_text(m->path, m->path_len);
        crash_out_bytes("\n", 1);
    }
}

static void crash_record_write_log_tail(void) {
    // Treats count as the running byte total: with a 4096-byte ring, total 5000 and wrapped set, n
    // is 4096 and start 904, so 3192 bytes come from 904 onward and then 904 from the front.
    const u32 total = __atomic_load_n(&log_tail_ring.count, __ATOMIC_SEQ_CST);
    const u32 wrapped = __atomic_load_n(&log_tail_ring.wrapped, __ATOMIC_SEQ_CST);
    const u32 n = wrapped ? (u32)LOG_TAIL_RING_BYTES : KX_MIN(total, (u32)LOG_TAIL_RING_BYTES);
    const u32 start = (total - n) % LOG_TAIL_RING_BYTES;
    crash_out_key_dec("log_tail", n);
    const u32 first = KX_MIN(n, (u32)LOG_TAIL_RING_BYTES - start);
    crash_out_bytes((const char*)log_tail_ring.text + start, first);
    crash_out_bytes((const char*)log_tail_ring.text, n - first);
    // "end" closes the record.
    crash_out_cstr("\nend\n");
}

i32 crash_record_write(u32 code, const char* name, u64 fault_addr, const CrashContext* context, u32* frame_count) {
    KxCrashWriter* w = crash_state();
    u32 frames = 0;
    // The walk happens even when not armed, so the caller's frame_count is filled either way.
    if (context) {
        w->unwind_context = *context;
        frames = crash_unwind(&w->unwind_context, w->frames, CRASH_MAX_FRAMES);
    }
    if (frame_count) *frame_count = frames;
    if (!__atomic_load_n(&w->armed, __ATOMIC_ACQUIRE)) return 0;

    // O_TRUNC overwrites a temporary file left behind by an earlier attempt.
    w->file = open(w->temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (w->file < 0) return 0;
    w->buffered = 0;
    w->write_failed = 0;

    crash_record_write_header(code, name, fault_addr);
    if (context) crash_record_write_registers(context);
    for (u32 i = 0; i < frames; ++i) crash_out_key_hex("frame", w->frames[i]);
    crash_record_write_modules();
    crash_record_write_log_tail();

    crash_out_flush();
    // fsync before rename, so the final name appears only once the data has been written out.
    fsync(w->file);
    close(w->file);
    w->file = -1;
    // A failed write leaves only the temporary file and returns 0.
    if (w->write_failed) return 0;
    if (rename(w->temp_path, w->final_path) != 0) return 0;
    // last.kxcrash is replaced by a hard link to the newest record; a failed link still returns 1.
    unlink(w->last_path);
    (void)link(w->final_path, w->last_path);
    return 1;
}
