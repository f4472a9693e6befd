// Crash capture end to end: a process started by kx_init (which arms the crash store) crashes in a
// forked child; the crash record, its last-record link and the text report are then read back.
// Also the record writer's edge cases, each in a child of its own (arming lasts for the process).
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/diagnostics/crash_record_reader.h"
#include "engine/diagnostics/crash_store.h"
#include "host_test_support.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"
#include "os/os_crash.h"
#include "os/os_crash_record.h"
#include "os/os_thread.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder that the child uses as LOCALAPPDATA and as its working directory.
struct CrashFolder {
    // Empty when mkdtemp fails; each test gets its own folder, so records from one child never
    // show up in another test's checks.
    std::string root;
    CrashFolder() {
        char pattern[] = "/tmp/kx_crash_test_XXXXXX";
        const char* made = mkdtemp(pattern);
        root = made ? made : "";
    }
    ~CrashFolder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The crash store's pending folder under LOCALAPPDATA, which child_enter points at root.
    std::string pending() const { return root + "/kx/crashes/pending"; }
    // Lists the entries of dir whose full path ends in suffix, in directory order; the error_code
    // overload yields an empty list, not an exception, when dir does not exist.
    std::vector<std::string> files(const std::string& dir, const std::string& suffix) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            const std::string p = e.path().string();
            // Compares only the last suffix.size() characters, and a path shorter than the suffix
            // never matches.
            if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
                out.push_back(p);
        }
        return out;
    }
};

// Shape of a text: 'X' stands for a lower-case hexadecimal digit, '9' for a decimal digit; every
// other character stands for itself.
bool matches_shape(const std::string& text, const std::string& shape) {
    // Lengths must agree, so a shape fixes the exact size: "9X" matches "3f" but not "3F", "f3" or
    // "3fa".
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An 'X' takes digits and a-f but refuses A-F, so upper-case hex fails the shape.
        if (shape[i] == 'X' ? !isxdigit((unsigned char)c) || isupper((unsigned char)c)
                            : shape[i] == '9' ? !isdigit((unsigned char)c) : c != shape[i])
            return false;
    }
    return true;
}

// Returns the whole line holding the first occurrence of part, or "" when part is absent.
std::string line_with(const std::string& text, const std::string& part) {
    const size_t at = text.find(part);
    if (at == std::string::npos) return "";
    const size_t start = text.rfind('\n', at);
    const size_t end = text.find('\n', at);
    // When no line feed follows, end is npos and the length underflows to a huge value, which
    // substr clamps to the end of text.
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
}

// Binary mode keeps the bytes as written, so length checks such as log_tail counts see no
// line-ending changes.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A line shorter than prefix compares unequal, so it is not counted.
size_t count_lines_starting(const std::string& text, const std::string& prefix) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

// Prepending a line feed lets the first line match, and requiring one after it keeps "code 0" from
// matching a "code 01" line.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The text is copied into the caller's buffer so it outlives this call, since the parsed record's
// strings may point into it; the arena is not released here.
KxCrashRecord parse_record(const std::string& text, std::vector<char>& memory) {
    memory.assign(text.begin(), text.end());
    Arena* arena = arena_create(1 << 24, 0);
    Allocator a;
    KxCrashRecord r;
    EXPECT_TRUE(crash_record_parse({memory.data(), (u32)memory.size()}, allocator_from_arena(&a, arena), &r));
    return r;
}

// Returns the text after the first from and before the next to, or a "<missing ...>" marker naming
// the absent one so a failed expectation shows which marker was missing.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const size_t a = text.find(from);
    if (a == std::string::npos) return "<missing " + from + ">";
    const size_t b = text.find(to, a + from.size());
    if (b == std::string::npos) return "<missing " + to + ">";
    return text.substr(a + from.size(), b - a - from.size());
}

// A null value becomes an empty source, so records with absent fields still compare as strings.
std::string slice(String s) { return std::string(s.value ? s.value : "", s.len); }

// In the child: the crash goes to the default action after the report, so what the report wrote
// is the last thing on stderr.
void child_enter(const CrashFolder& folder) {
    // The store folder comes from LOCALAPPDATA, and the text report goes to a relative crashes/
    // folder, so both end up inside the test folder.
    setenv("LOCALAPPDATA", folder.root.c_str(), 1);
    CHILD_CHECK(chdir(folder.root.c_str()) == 0);
    const int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
    // Restores the default action for each crash signal, so a signal left over from the test
    // runner does not change how the child dies after the handlers run.
    for (int s : sigs) signal(s, SIG_DFL);
}

// Starts the engine the way the program does, so the crash store is armed by kx_init and not by
// the test.
void child_start_engine(const CrashFolder& folder) {
    child_enter(folder);
    KxInitDesc d = {};
    d.width = 1280;
    d.height = 720;
    d.dpi_scale = 1.0f;
    d.headless = 2;
    d.temp_arena_size = 1 << 20;
    CHILD_CHECK(kx_init(&d));
}

// noinline keeps a real frame for this function, and volatile makes the store happen, so the fault
// is a write at address 0x10 inside the executable.
__attribute__((noinline)) void write_to_0x10(void) { *(volatile int*)(uintptr_t)0x10 = 1; }

// Read at run time because it is volatile, so the recursion has no bound the compiler can see; at
// 4 KiB a level a 1 MiB stack runs out after about 256 levels, far before 1 << 30.
volatile int overflow_guard = 1 << 30;
__attribute__((noinline)) int recurse_forever(int depth) {
    volatile char pad[4096];
    pad[0] = (char)depth;
    if (depth > overflow_guard) return 0;
    return recurse_forever(depth + 1) + pad[0];
}

// run_child reports death by a signal as 128 plus its number, as every exit check here assumes.
TEST(CrashCapture, AWriteToAddress0x10LeavesARecordALinkAndATextReport) {
    CrashFolder folder;
    const ChildResult r = run_child(1, [&] {
        child_start_engine(folder);
        LOG_INFO("entrypoint", "about to crash");
        write_to_0x10();
        return 0;
    });
    // A SIGSEGV exit shows the handler passed the fault on to the default action after writing.
    EXPECT_EQ(r.code, 128 + SIGSEGV) << r.output;

    const std::vector<std::string> records = folder.files(folder.pending(), ".kxcrash");
    ASSERT_EQ(records.size(), 1u) << r.output;
    const std::string name = fs::path(records[0]).filename().string();
    // The record is named by a 32-digit lower-case hex id.
    EXPECT_TRUE(matches_shape(name, std::string(32, 'X') + ".kxcrash")) << name;
    // No .tmp file is left, so the temporary record was renamed to its final name.
    EXPECT_TRUE(folder.files(folder.pending(), ".tmp").empty());
    struct stat record_stat = {}, last_stat = {};
    ASSERT_EQ(stat(records[0].c_str(), &record_stat), 0);
    ASSERT_EQ(stat((folder.root + "/kx/crashes/last.kxcrash").c_str(), &last_stat), 0);
    // Equal inode numbers prove a hard link, not a copy.
    EXPECT_EQ(record_stat.st_ino, last_stat.st_ino) << "last.kxcrash is a hard link to the record";

    const std::string text = read_text(records[0]);
    // The record names the fault with its access-violation code and name, and carries the fault
    // address and lane 0 for the main thread.
    for (const char* line : {"kxcrash 1", "platform linux", "arch x86_64", "signal 3221225477",
                             "signal_name EXCEPTION_ACCESS_VIOLATION", "code 0", "fault_addr 0x10", "lane 0",
                             "app_kind game_publish", "build_kind publish", "engine_version 0.6.3.001",
                             "game_title Vorthane", "end"})
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text.substr(0, 2000);
    // Exactly 18 register lines, and at least two frames from walking the crashed thread's frame
    // pointers.
    EXPECT_EQ(count_lines_starting(text, "reg "), 18u);
    EXPECT_GE(count_lines_starting(text, "frame 0x"), 2u);
    // The record must end with its end line, which marks a record written to completion.
    EXPECT_EQ(text.compare(text.size() - 5, 5, "\nend\n"), 0);

    std::vector<char> memory;
    const KxCrashRecord rec = parse_record(text, memory);
    EXPECT_TRUE(rec.ended);
    EXPECT_EQ(slice(rec.id), name.substr(0, 32));
    EXPECT_EQ(rec.fault_addr, 0x10u);
    EXPECT_EQ(rec.lane, 0);
    // The LOG_INFO line written before the crash is in the log tail.
    EXPECT_NE(slice(rec.log_tail).find("about to crash"), std::string::npos);
    char exe[1024] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const KxCrashModule* exe_module = nullptr;
    // Finds the running executable among the record's modules by its /proc/self/exe path.
    for (u32 i = 0; i < rec.module_count; ++i)
        if (slice(rec.modules[i].path) == exe) exe_module = &rec.modules[i];
    ASSERT_NE(exe_module, nullptr) << "the executable is among the modules";
    // A build id of 40 lower-case hex digits.
    EXPECT_TRUE(matches_shape(slice(exe_module->build_id), std::string(40, 'X')));
    ASSERT_GT(rec.frame_count, 0u);
    // The first frame lies within [base, base + size) of the executable's module, where
    // write_to_0x10 is.
    EXPECT_GE(rec.frames[0], exe_module->base) << "the faulting instruction is in the executable";
    EXPECT_LT(rec.frames[0] - exe_module->base, exe_module->size);

    const std::vector<std::string> reports = folder.files(folder.root + "/crashes", ".txt");
    ASSERT_EQ(reports.size(), 1u);
    // The report is named crash_ plus eight digits, an underscore and six digits, in the crashes
    // folder under the working directory.
    EXPECT_TRUE(matches_shape(fs::path(reports[0]).filename().string(), "crash_99999999_999999.txt"));
    const std::string report = read_text(reports[0]);
    EXPECT_EQ(report.rfind("Crash dump generated at ", 0), 0u) << report;
    for (const char* part : {"\n===== FATAL EXCEPTION =====\n", "Exception: ACCESS_VIOLATION (0xc0000005)\n",
                             "Access violation writing address: 0x10\n", "\n===== STACK TRACE =====\n  [0] ",
                             "\nRegisters:\nRAX=", "\nR14="})
        EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    // The report's closing line is the last thing on stderr, so the report was written in full
    // before the process died.
    const std::string closing = "\n===========================\n";
    ASSERT_GE(r.output.size(), closing.size());
    EXPECT_EQ(r.output.substr(r.output.size() - closing.size()), closing) << r.output;
    EXPECT_TRUE(r.has("Crash dump saved to: crashes/crash_"));
}

// abort sends SIGABRT on a thread the engine did not set up, so the record shows lane -1 and fault
// address 0.
TEST(CrashCapture, AbortOnAWorkerWritesARecordAndNoTextReport) {
    CrashFolder folder;
    const ChildResult r = run_child(1, [&] {
        child_start_engine(folder);
        OsThread* t = os_thread_create([](void*) { abort(); }, nullptr);
        os_thread_join(t, 0);
        return 0;
    });
    EXPECT_EQ(r.code, 128 + SIGABRT) << r.output;
    const std::vector<std::string> records = folder.files(folder.pending(), ".kxcrash");
    ASSERT_EQ(records.size(), 1u) << r.output;
    const std::string text = read_text(records[0]);
    for (const char* line : {"signal 1073741845", "signal_name SIGABRT", "fault_addr 0x0", "lane -1"})
        EXPECT_TRUE(has_line(text, line)) << line;
    EXPECT_EQ(count_lines_starting(text, "reg "), 18u);
    EXPECT_GE(count_lines_starting(text, "frame 0x"), 2u);
    // No crashes folder and no header on stderr: this path writes the record only.
    EXPECT_FALSE(fs::exists(folder.root + "/crashes"));
    EXPECT_FALSE(r.has("FATAL EXCEPTION"));
}

// Two threads fault together; the record and report must still come out once each.
TEST(CrashCapture, TwoThreadsFaultingAtOnceGiveOneRecordAndOneReport) {
    CrashFolder folder;
    const ChildResult r = run_child(1, [&] {
        child_start_engine(folder);
        static pthread_barrier_t together;
        // The barrier releases both threads at the same moment, so their faults overlap as closely
        // as the scheduler allows.
        pthread_barrier_init(&together, nullptr, 2);
        OsThread* t = os_thread_create(
            [](void*) {
                pthread_barrier_wait(&together);
                write_to_0x10();
            },
            nullptr);
        pthread_barrier_wait(&together);
        write_to_0x10();
        os_thread_join(t, 0);
        return 0;
    });
    EXPECT_EQ(r.code, 128 + SIGSEGV) << r.output;
    EXPECT_EQ(folder.files(folder.pending(), ".kxcrash").size(), 1u);
    EXPECT_EQ(folder.files(folder.root + "/crashes", ".txt").size(), 1u);
    // The report header appears once on stderr, so the second fault did not start a second report.
    EXPECT_EQ(r.count("===== FATAL EXCEPTION ====="), 1u) << r.output;
}

// A report stuck in open must not keep the process alive: the child is expected to die by SIGALRM.
TEST(CrashCapture, AReportThatHangsStillEndsTheProcess) {
    CrashFolder folder;
    const ChildResult r = run_child(1, [&] {
        child_start_engine(folder);
        // Opening a FIFO for writing blocks until a reader comes: the report's file is made one for
        // the next few seconds' names, so the report hangs in its open.
        CHILD_CHECK(mkdir("crashes", 0755) == 0);
        // Covers the current second and the next three, so the report's time-stamped name is a
        // FIFO even if the clock ticks before the crash.
        const time_t now = time(nullptr);
        for (time_t t = now; t < now + 4; ++t) {
            tm local = {};
            localtime_r(&t, &local);
            char name[64];
            strftime(name, sizeof name, "crashes/crash_%Y%m%d_%H%M%S.txt", &local);
            CHILD_CHECK(mkfifo(name, 0644) == 0);
        }
        write_to_0x10();
        return 0;
    });
    EXPECT_EQ(r.code, 128 + SIGALRM) << r.output;
    // The record is written before the report is tried, so a hung report does not lose it.
    EXPECT_EQ(folder.files(folder.pending(), ".kxcrash").size(), 1u) << "the record comes first";
}

TEST(CrashCapture, AStackOverflowOnTheMainThreadIsNamedSo) {
    CrashFolder folder;
    const ChildResult r = run_child(1, [&] {
        // A 1 MiB stack, so the recursion below overflows after a known number of levels.
        rlimit small = {1 << 20, 1 << 20};  // a known stack limit, whatever the shell set
        setrlimit(RLIMIT_STACK, &small);
        child_start_engine(folder);
        recurse_forever(0);
        return 0;
    });
    EXPECT_EQ(r.code, 128 + SIGSEGV) << r.output;
    const std::vector<std::string> records = folder.files(folder.pending(), ".kxcrash");
    ASSERT_EQ(records.size(), 1u) << r.output;
    const std::string text = read_text(records[0]);
    EXPECT_TRUE(has_line(text, "signal_name EXCEPTION_STACK_OVERFLOW")) << text.substr(0, 3000);
    EXPECT_TRUE(has_line(text, "signal 3221225725"));
    // The text report, printed on stderr, uses the stack-overflow name.
    EXPECT_TRUE(r.has("Exception: STACK_OVERFLOW (0xc00000fd)")) << r.output;
    const std::string stack = between(r.output, "===== STACK TRACE =====\n", "=======================\n");
    EXPECT_NE(stack.find("  [0] "), std::string::npos) << r.output;
    // No '!' in any entry means the report printed bare addresses or module offsets and looked up
    // no symbol names after the overflow.
    EXPECT_EQ(stack.find('!'), std::string::npos) << "no symbol lookup after a stack overflow:\n" << stack;
}

// ---- the writer's edge cases, each in a child armed on a fresh folder ----

struct WriterResult {
    // The child's exit code and output, and the record text when exactly one record was written.
    ChildResult child;
    std::string record;
};

// Runs the record writer alone in a fresh child, without kx_init: os_init comes before
// crash_store_init, prepare sets up the case, and one access-violation record is written.
WriterResult write_record(const CrashFolder& folder, const std::function<void()>& prepare, bool with_context) {
    WriterResult w;
    w.child = run_child(1, [&] {
        child_enter(folder);
        os_init();
        CHILD_CHECK(crash_store_init());
        // The log tail ring is global, so it is zeroed before prepare adds exactly the bytes a
        // case needs.
        memset(&log_tail_ring, 0, sizeof log_tail_ring);
        if (prepare) prepare();
        CrashContext c = {};
        // A rip inside the test executable gives the single frame a known module.
        c.rip = (u64)(uintptr_t)&write_record;
        c.rbp = 0;  // the walk stops after the first frame
        // Starts at 99 so the check below proves the writer set the frame count itself.
        u32 frames = 99;
        CHILD_CHECK(crash_record_write(0xC0000005u, "EXCEPTION_ACCESS_VIOLATION", 0x10, with_context ? &c : nullptr, &frames) == 1);
        // One frame with a context, the rip; none without.
        CHILD_CHECK(frames == (with_context ? 1u : 0u));
        return 0;
    });
    const std::vector<std::string> records = folder.files(folder.pending(), ".kxcrash");
    // An empty record marks a run with no record, or with more than one.
    if (records.size() == 1) w.record = read_text(records[0]);
    return w;
}

void append_to_ring(const std::string& text) {
    // The logger's ring takes what log_msg formats; these tests feed it directly to know its bytes.
    const u32 start = log_tail_ring.count;
    // Writes each byte at its position modulo the ring size, so a long text overwrites the oldest
    // bytes.
    for (size_t i = 0; i < text.size(); ++i) log_tail_ring.text[(start + i) % LOG_TAIL_RING_BYTES] = text[i];
    log_tail_ring.count = start + (u32)text.size();
    // Marks the ring wrapped once the total written reaches its size, so the writer keeps the last
    // ring-size bytes and not just the first count.
    if ((u64)start + text.size() >= LOG_TAIL_RING_BYTES) log_tail_ring.wrapped = 1;
}

TEST(CrashRecordWriter, EdgeCases) {
    std::string long_log;
    // At least 70,000 bytes, more than the 65,536 the record keeps.
    for (int i = 0; long_log.size() < 70000; ++i) long_log += "line " + std::to_string(i) + " of the long log\n";
    std::string exact_block(4096, 'm');
    // 4,096 bytes beginning with "key v " and ending in 'm', so the block ends inside a line.
    exact_block.replace(0, 6, "key v ");

    struct Case {
        const char* name;
        std::function<void()> prepare;
        bool with_context;
        std::function<void(const std::string&)> check;
    } cases[] = {
        {"a short log is all there", [] { append_to_ring("first\nsecond\n"); }, true,
         [](const std::string& rec) { EXPECT_NE(rec.find("\nlog_tail 13\nfirst\nsecond\n\nend\n"), std::string::npos) << rec; }},
        {"a long log keeps its last 64 KiB", [&] { append_to_ring(long_log); }, true,
         [&](const std::string& rec) {
             // The last 65,536 bytes of the long log, which the writer keeps.
             const std::string tail = long_log.substr(long_log.size() - 65536);
             EXPECT_NE(rec.find("\nlog_tail 65536\n" + tail + "\nend\n"), std::string::npos);
             // The byte before the kept text is no line feed, so the writer keeps a byte count and
             // does not trim to a whole line.
             EXPECT_NE(long_log[long_log.size() - 65537], '\n') << "the kept text starts inside a line";
         }},
        {"a crash before any log line", nullptr, true,
         [](const std::string& rec) { EXPECT_EQ(rec.substr(rec.size() - 17), "\nlog_tail 0\n\nend\n"); }},
        {"an empty metadata block adds nothing", [] { crash_record_set_metadata(nullptr, 0); }, true,
         [](const std::string& rec) { EXPECT_EQ(between(rec, "\nlog_file ", "\nthread 0x").find('\n'), std::string::npos); }},
        {"a full metadata block ending inside a line gets a line feed",
         [&] { crash_record_set_metadata(exact_block.data(), (u32)exact_block.size()); }, true,
         [&](const std::string& rec) { EXPECT_NE(rec.find("\n" + exact_block + "\nthread 0x"), std::string::npos); }},
        {"a longer block is cut at 4,096 bytes",
         [&] {
             // 4,101 bytes: the extra "more\n" falls beyond the 4,096-byte limit and is dropped.
             std::string longer = exact_block + "more\n";
             crash_record_set_metadata(longer.data(), (u32)longer.size());
         },
         true, [&](const std::string& rec) { EXPECT_NE(rec.find("\n" + exact_block + "\nthread 0x"), std::string::npos); }},
        {"a thread without a context is lane -1", [] { tctx_install(nullptr); }, true,
         [](const std::string& rec) { EXPECT_TRUE(has_line(rec, "lane -1")); }},
        {"no context: no registers and no frames", nullptr, false,
         [](const std::string& rec) {
             EXPECT_EQ(count_lines_starting(rec, "reg "), 0u);
             EXPECT_EQ(count_lines_starting(rec, "frame "), 0u);
         }},
        {"a context: 18 registers and its frame", nullptr, true,
         [](const std::string& rec) {
             EXPECT_EQ(count_lines_starting(rec, "reg "), 18u);
             EXPECT_EQ(count_lines_starting(rec, "frame 0x"), 1u);
             // The context's rbp of 0 is recorded as written.
             EXPECT_TRUE(has_line(rec, "reg rbp 0x0"));
         }},
        {"a mapped file without a build id gets -",
         [] {
             // A name with a space tests that the module line keeps the whole path.
             const std::string mapped_path = fs::current_path().string() + "/plain data.bin";
             int fd = open(mapped_path.c_str(), O_RDWR | O_CREAT, 0644);
             CHILD_CHECK(fd >= 0 && ftruncate(fd, 8192) == 0);
             // A shared read-only mapping of 8,192 bytes makes the file show up as a module of
             // size 0x2000.
             CHILD_CHECK(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0) != MAP_FAILED);
         },
         true,
         [](const std::string& rec) {
             const std::string line = line_with(rec, "/plain data.bin");
             EXPECT_EQ(line.rfind("module 0x", 0), 0u) << rec;
             // The size 0x2000 is followed by "-" in place of a build id, then the path.
             EXPECT_NE(line.find(" 0x2000 - /"), std::string::npos) << line;
         }},
    };
    // Each case runs in a new folder and child, since arming the store lasts for the rest of the
    // process.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CrashFolder folder;
        const WriterResult w = write_record(folder, c.prepare, c.with_context);
        ASSERT_EQ(w.child.code, 0) << w.child.output;
        ASSERT_FALSE(w.record.empty());
        // Every record starts with its format line and then its id.
        EXPECT_EQ(w.record.rfind("kxcrash 1\nid ", 0), 0u);
        c.check(w.record);
    }
}

TEST(CrashRecordWriter, ArmingKeepsTheFirstFolderAndStripsTrailingSeparators) {
    CrashFolder folder;
    const ChildResult r = run_child(1, [&] {
        child_enter(folder);
        // A null folder is refused.
        CHILD_CHECK(!crash_record_arm(nullptr));
        const std::string first = folder.root + "/a//";
        CHILD_CHECK(crash_record_arm(first.c_str()));
        const std::string stored = crash_state()->store_folder;
        // Trailing separators are stripped: "a//" is stored as "a".
        CHILD_CHECK(stored == folder.root + "/a");
        CHILD_CHECK(std::string(crash_state()->final_path) == stored + "/" + crash_state()->id + ".kxcrash");
        CHILD_CHECK(std::string(crash_state()->temp_path) == stored + "/" + crash_state()->id + ".kxcrash.tmp");
        // The last-record link lives in the parent of the store folder.
        CHILD_CHECK(std::string(crash_state()->last_path) == stored + "/../last.kxcrash");
        CHILD_CHECK(matches_shape(crash_state()->id, std::string(32, 'X')));
        const std::string id = crash_state()->id;
        // A second arm succeeds but keeps the first folder and id, and creates no folder for the
        // new path.
        CHILD_CHECK(crash_record_arm((folder.root + "/b").c_str()));
        CHILD_CHECK(std::string(crash_state()->store_folder) == stored && id == crash_state()->id);
        CHILD_CHECK(!fs::exists(folder.root + "/b"));
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;

    // A fresh child, because this process is already armed and would keep its first folder.
    const ChildResult root = run_child(1, [&] {
        child_enter(folder);
        CHILD_CHECK(crash_record_arm("/"));
        // Stripping stops at a lone "/", so the root stays "/".
        CHILD_CHECK(std::string(crash_state()->store_folder) == "/");
        return 0;
    });
    EXPECT_EQ(root.code, 0) << root.output;
}

TEST(CrashStore, UserDataDirAndStoreInit) {
    CrashFolder folder;
    const ChildResult r = run_child(1, [&] {
        child_enter(folder);
        char buf[4096];
        // A null buffer or zero capacity fails.
        CHILD_CHECK(!kx_user_data_dir(nullptr, 10) && !kx_user_data_dir(buf, 0));
        CHILD_CHECK(kx_user_data_dir(buf, sizeof buf) && std::string(buf) == folder.root + "/kx");
        // The result is the root plus "/kx", 3 bytes, plus the terminating zero: a 25-character
        // root needs exactly 29 bytes.
        const u32 exact = (u32)folder.root.size() + 4;
        CHILD_CHECK(kx_user_data_dir(buf, exact));
        CHILD_CHECK(!kx_user_data_dir(buf, exact - 1));
        setenv("LOCALAPPDATA", "C:\\Users\\x\\AppData\\Local", 1);
        // Backslashes in LOCALAPPDATA become forward slashes.
        CHILD_CHECK(kx_user_data_dir(buf, sizeof buf) && std::string(buf) == "C:/Users/x/AppData/Local/kx");
        unsetenv("LOCALAPPDATA");
        setenv("XDG_DATA_HOME", (folder.root + "/xdg").c_str(), 1);
        // Without LOCALAPPDATA, XDG_DATA_HOME is used with "/kx" appended.
        CHILD_CHECK(kx_user_data_dir(buf, sizeof buf) && std::string(buf) == folder.root + "/xdg/kx");
        unsetenv("XDG_DATA_HOME");
        unsetenv("HOME");
        // With none of LOCALAPPDATA, XDG_DATA_HOME and HOME set there is no directory to give.
        CHILD_CHECK(!kx_user_data_dir(buf, sizeof buf));
        setenv("LOCALAPPDATA", folder.root.c_str(), 1);
        os_init();
        // After os_init, the store creates its pending folder under the user data directory and
        // arms itself on it.
        CHILD_CHECK(crash_store_init());
        CHILD_CHECK(fs::is_directory(folder.pending()));
        CHILD_CHECK(std::string(crash_state()->store_folder) == folder.pending());
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

TEST(CrashCapture, StackTextListsTheEntriesBetweenItsMarkers) {
    // The module list must be scanned before stack text can name the executable.
    crash_modules_scan();
    const u64 frames[] = {0x10, (u64)(uintptr_t)&write_to_0x10 + 3, 0x20};
    char out[4096];
    // Three addresses give two entries: the one inside write_to_0x10 is [0], shown as executable
    // name plus offset, and 0x20, in no module, is [1] as a bare address.
    const u64 n = crash_stack_text(out, sizeof out, frames, 3, 1);
    const std::string text(out, n);
    const std::string exe_name = fs::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(text.rfind("\n===== STACK TRACE =====\n  [0] " + exe_name + "+0x", 0), 0u) << text;
    EXPECT_NE(text.find("\n  [1] 0x20\n=======================\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
    char small[40];
    // A 40-byte buffer is too small, so the result is the bytes that fit, one less than the
    // buffer.
    const u64 cut = crash_stack_text(small, sizeof small, frames, 3, 0);
    EXPECT_EQ(cut, sizeof small - 1);
}

TEST(CrashCapture, UnwindFollowsFramePointersUpTheStack) {
    // A chain of 300 frames of {caller's frame pointer, return address}, each above the last.
    std::vector<u64> stack(2 * 301, 0);
    for (u32 i = 0; i < 300; ++i) {
        stack[2 * i] = (u64)(uintptr_t)&stack[2 * (i + 1)];
        stack[2 * i + 1] = 0x1000 + i;
    }
    CrashContext c = {};
    c.rip = 0x999;
    c.rbp = (u64)(uintptr_t)&stack[0];
    u64 frames[CRASH_MAX_FRAMES];
    // The walk yields rip and then one return address per frame, 301 in all, so the limit of 256
    // decides the count.
    EXPECT_EQ(crash_unwind(&c, frames, CRASH_MAX_FRAMES), 256u) << "the record keeps up to 256";
    EXPECT_EQ(frames[0], 0x999u);
    EXPECT_EQ(frames[1], 0x1000u);
    // frames[k] is 0x1000 + k - 1 because frames[0] is rip: frames[255] is 0x1000 + 254.
    EXPECT_EQ(frames[255], 0x1000u + 254);
    EXPECT_EQ(crash_unwind(&c, frames, CRASH_REPORT_MAX_FRAMES), 50u) << "the text report lists 50";
    // A null context gives no frames.
    EXPECT_EQ(crash_unwind(nullptr, frames, 50), 0u);

    struct Stop {
        const char* name;
        std::function<void()> change;
        u32 frames;
    } stops[] = {
        {"a return address of 0 ends the walk", [&] { stack[2 * 5 + 1] = 0; }, 6},
        {"a frame below the previous one is the last", [&] { stack[2 * 5] = (u64)(uintptr_t)&stack[0]; }, 7},
        {"a frame that points at itself is the last", [&] { stack[2 * 5] = (u64)(uintptr_t)&stack[2 * 5]; }, 7},
        {"unreadable memory ends the walk without a fault", [&] { stack[2 * 5] = ~0ull - 4095; }, 7},
    };
    for (const Stop& s : stops) {
        // Rebuilds the whole chain before each change, so each stop case starts from the same
        // stack.
        for (u32 i = 0; i < 300; ++i) {
            stack[2 * i] = (u64)(uintptr_t)&stack[2 * (i + 1)];
            stack[2 * i + 1] = 0x1000 + i;
        }
        s.change();
        EXPECT_EQ(crash_unwind(&c, frames, CRASH_MAX_FRAMES), s.frames) << s.name;
    }
}

// Each code has a record name and a report name that differ in form; a code can be known to one
// table and not to the other.
TEST(CrashCapture, CodeNames) {
    struct Case {
        u32 code;
        const char* record;
        const char* report;
    } cases[] = {
        {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION", "ACCESS_VIOLATION"},
        {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW", "STACK_OVERFLOW"},
        {0xC0000374u, "STATUS_HEAP_CORRUPTION", "UNKNOWN_EXCEPTION"},
        {0x80000004u, "EXCEPTION", "SINGLE_STEP"},
        {0x12345678u, "EXCEPTION", "UNKNOWN_EXCEPTION"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(crash_code_record_name(c.code), c.record);
        EXPECT_STREQ(crash_code_report_name(c.code), c.report);
    }
}

}  // namespace
