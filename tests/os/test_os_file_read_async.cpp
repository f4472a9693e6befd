/*
 * Tests asynchronous file reads of three kinds: whole-file reads into pages, whole-file reads into
 * a caller's allocator (the v2 start), and range reads into a caller's buffer. Each start returns
 * a handle that is polled with os_read_status or os_read_wait, then taken, copied or released.
 * Failures of a path show as OS_READ_FAILED at the polling step rather than as a null handle; only
 * range reads with a null path, null buffer or zero size return null. Each test gets a fresh temp
 * folder and a 64 MB arena allocator, and BusyWorkers fills the read workers with long reads so a
 * new read stays queued for the pending and release checks.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/allocator_arena_native.h"
#include "net_test_server.h"
#include "os/os_file_read_async.h"
#include "os/os_memory.h"

namespace {

class AsyncReadTest : public testing::Test {
protected:
    void SetUp() override {
        os_test_start();
        // Copies and v2 reads land in this arena; TearDown destroys it, which frees everything a
        // test took at once.
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override { arena_destroy(arena); }

    std::string write_file(const std::string& name, const std::string& data) {
        std::string path = dir / name;
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        return path;
    }
    static std::string random_bytes(size_t n) {
        // A fixed seed gives the same bytes every run, so a failing comparison reproduces.
        std::mt19937 rng(7);
        std::string s(n, '\0');
        for (char& c : s) c = (char)rng();
        return s;
    }
    // 10,000,000 of the same units that make 20000 last at least 20000 microseconds in the pending
    // test, so about 10 seconds.
    static i32 wait_done(OsFileRead* r) { return os_read_wait(r, 10'000'000); }

    TempFolder dir;
    Arena* arena = nullptr;
    Allocator alloc;
};

TEST_F(AsyncReadTest, WholeFileReadsHandOverTheBytes) {
    // The extra 17 bytes keep the size from being a multiple of a page.
    std::string data = random_bytes(3 * 1024 * 1024 + 17);
    std::string path = write_file("data.bin", data);

    OsFileRead* pages = os_start_read_file(path.c_str());
    ASSERT_NE(pages, nullptr);
    ASSERT_EQ(wait_done(pages), OS_READ_DONE);
    EXPECT_EQ(os_read_bytes(pages), (i64)data.size());
    OsFileData copy = {};
    // A page read's bytes are copied into memory from the given allocator.
    ASSERT_TRUE(os_read_take_copy(pages, &copy, &alloc));
    ASSERT_EQ(copy.ok, 1u);
    ASSERT_EQ(copy.size, data.size());
    EXPECT_EQ(memcmp(copy.data, data.data(), data.size()), 0);

    OsFileRead* v2 = os_start_read_file_v2(path.c_str(), &alloc);
    ASSERT_NE(v2, nullptr);
    ASSERT_EQ(wait_done(v2), OS_READ_DONE);
    OsFileData taken = {};
    ASSERT_TRUE(os_read_take(v2, &taken));
    ASSERT_EQ(taken.size, data.size());
    EXPECT_EQ(memcmp(taken.data, data.data(), data.size()), 0);
    EXPECT_EQ(allocator_arena_of(&alloc), arena);
    // The v2 data lies inside the arena's reserved range, so it was allocated through the
    // allocator passed in.
    EXPECT_TRUE(taken.data >= arena->buffer && taken.data < arena->buffer + arena->reserved);

    // os_read_take of a page read hands over the page block itself.
    OsFileRead* pages2 = os_start_read_file(path.c_str());
    ASSERT_EQ(wait_done(pages2), OS_READ_DONE);
    OsFileData block = {};
    ASSERT_TRUE(os_read_take(pages2, &block));
    EXPECT_EQ(memcmp(block.data, data.data(), data.size()), 0);
    // A block taken from a page read is returned with os_mem_release and its size, not through the
    // allocator.
    os_mem_release(block.data, block.size);
}

TEST_F(AsyncReadTest, EmptyFileIsDoneWithSizeZero) {
    std::string path = write_file("empty.bin", "");
    OsFileRead* pages = os_start_read_file(path.c_str());
    OsFileRead* v2 = os_start_read_file_v2(path.c_str(), &alloc);
    // Checked without waiting: an empty file is already done when the start returns.
    ASSERT_EQ(os_read_status(pages), OS_READ_DONE);
    ASSERT_EQ(os_read_status(v2), OS_READ_DONE);
    EXPECT_EQ(os_read_bytes(pages), 0);
    OsFileData a = {}, b = {};
    ASSERT_TRUE(os_read_take_copy(pages, &a, &alloc));
    ASSERT_TRUE(os_read_take(v2, &b));
    EXPECT_EQ(a.ok, 1u);
    EXPECT_EQ(a.size, 0u);
    // A copy of zero bytes hands back no buffer.
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(b.ok, 1u);
    EXPECT_EQ(b.size, 0u);
}

TEST_F(AsyncReadTest, FailuresShowAtThePollingStep) {
    std::string missing = dir / "missing.bin";
    OsFileRead* reads[] = {os_start_read_file(missing.c_str()), os_start_read_file_v2(missing.c_str(), &alloc),
                           os_start_read_file(dir.path.c_str()), os_start_read_file(nullptr)};
    for (OsFileRead* r : reads) {
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(os_read_status(r), OS_READ_FAILED);
        EXPECT_EQ(os_read_bytes(r), -1);
        OsFileData out = {};
        EXPECT_FALSE(os_read_take(r, &out));
        // Failed handles must be released like any other.
        os_read_release(r);
    }
    char buf[8];
    // Range reads check their arguments first: null path, null buffer or zero size give no handle
    // at all.
    EXPECT_EQ(os_start_read_file_range(nullptr, 0, 8, buf), nullptr);
    EXPECT_EQ(os_start_read_file_range(missing.c_str(), 0, 8, nullptr), nullptr);
    EXPECT_EQ(os_start_read_file_range(missing.c_str(), 0, 0, buf), nullptr);
    OsFileRead* range = os_start_read_file_range(missing.c_str(), 0, 8, buf);
    ASSERT_NE(range, nullptr);
    EXPECT_EQ(os_read_status(range), OS_READ_FAILED);
    os_read_release(range);

    EXPECT_EQ(os_read_status(nullptr), OS_READ_FAILED);
    EXPECT_EQ(os_read_wait(nullptr, 10), OS_READ_FAILED);
    EXPECT_EQ(os_read_bytes(nullptr), -1);
    os_read_release(nullptr);
}

TEST_F(AsyncReadTest, FilesOfFourGibibytesAreRefused) {
    std::string path = dir / "huge.bin";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 0x100000000 bytes is one past the largest u32, the smallest size refused; the file is sparse
    // so nothing is written.
    ASSERT_EQ(ftruncate(fd, 0x100000000ll), 0);
    close(fd);
    LogCapture log;
    OsFileRead* pages = os_start_read_file(path.c_str());
    OsFileRead* v2 = os_start_read_file_v2(path.c_str(), &alloc);
    EXPECT_EQ(os_read_status(pages), OS_READ_FAILED);
    EXPECT_EQ(os_read_status(v2), OS_READ_FAILED);
    EXPECT_TRUE(log.has("os", "os_start_read_file: file exceeds u32 buffer (4294967296 bytes): " + path));
    EXPECT_TRUE(log.has("os", "os_start_read_file_v2: file exceeds u32 buffer (4294967296 bytes): " + path));
    os_read_release(pages);
    os_read_release(v2);
}

TEST_F(AsyncReadTest, RangeReads) {
    std::string data = random_bytes(10000);
    std::string path = write_file("range.bin", data);
    struct Case {
        u64 offset;
        u32 size;
        i64 bytes;
    } cases[] = {{0, 10000, 10000}, {100, 50, 50}, {9990, 100, 10}, {10000, 16, 0}, {1ull << 40, 16, 0}};
    for (const Case& c : cases) {
        std::vector<char> buf(c.size, '\x55');
        OsFileRead* r = os_start_read_file_range(path.c_str(), c.offset, c.size, buf.data());
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(wait_done(r), OS_READ_DONE) << c.offset;
        ASSERT_EQ(os_read_bytes(r), c.bytes) << c.offset;
        // With 0 bytes the offset is replaced by 0, so the pointer stays inside data even for
        // offset 2^40.
        EXPECT_EQ(memcmp(buf.data(), data.data() + (c.bytes ? c.offset : 0), (size_t)c.bytes), 0) << c.offset;
        OsFileData out = {};
        EXPECT_FALSE(os_read_take(r, &out));  // the bytes are in the caller's buffer
        os_read_release(r);
    }
}

// Range reads of the kernel's random source keep every worker busy for a while.
struct BusyWorkers {
    // Four reads of 64 MiB each from /dev/urandom.
    static constexpr u32 kBytes = 64u << 20;
    std::vector<std::unique_ptr<char[]>> buffers;
    std::vector<OsFileRead*> reads;
    BusyWorkers() {
        for (int i = 0; i < 4; ++i) {
            buffers.emplace_back(new char[kBytes]);
            reads.push_back(os_start_read_file_range("/dev/urandom", 0, kBytes, buffers.back().get()));
        }
    }
    ~BusyWorkers() {
        for (OsFileRead* r : reads) os_read_release(r);
    }
};

TEST_F(AsyncReadTest, PendingReadsCanBeWaitedForTakenOnlyWhenDoneAndReleased) {
    std::string path = write_file("queued.bin", "some bytes");
    OsFileRead* r;
    {
        BusyWorkers busy;
        // Queued behind the busy reads, so the checks below see it still pending.
        r = os_start_read_file(path.c_str());
        EXPECT_EQ(os_read_status(r), OS_READ_PENDING);
        OsFileData out = {};
        EXPECT_FALSE(os_read_take(r, &out));
        EXPECT_FALSE(os_read_take_copy(r, &out, &alloc));
        EXPECT_EQ(os_read_status(r), OS_READ_PENDING);
        EXPECT_EQ(os_read_bytes(r), -1);
        auto t0 = std::chrono::steady_clock::now();
        // A wait that times out returns pending, and only after at least the requested time.
        EXPECT_EQ(os_read_wait(r, 20000), OS_READ_PENDING);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(20000));
        // Releasing a queued read takes it out of the queue; a second queued read survives.
        OsFileRead* other = os_start_read_file(path.c_str());
        // Releasing the queued read must not disturb the read queued after it.
        os_read_release(r);
        r = other;
    }
    // Leaving the block released the busy reads, which frees the workers for the queued one.
    ASSERT_EQ(wait_done(r), OS_READ_DONE);
    OsFileData out = {};
    ASSERT_TRUE(os_read_take_copy(r, &out, &alloc));
    EXPECT_EQ(std::string((char*)out.data, out.size), "some bytes");
}

TEST_F(AsyncReadTest, ReleasingARunningReadStopsItBeforeReturning) {
    const u32 bytes = 64u << 20;
    std::unique_ptr<char[]> buf(new char[bytes]);
    memset(buf.get(), 0, 4096);
    OsFileRead* r = os_start_read_file_range("/dev/urandom", 0, bytes, buf.get());
    while (buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && os_read_status(r) == OS_READ_PENDING) std::this_thread::yield();
    os_read_release(r);
    // Nothing may write into the caller's buffer once the release has returned.
    memset(buf.get(), 0x5A, bytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (size_t i = 0; i < bytes; i += 4096) ASSERT_EQ(buf[i], 0x5A) << i;
}

TEST_F(AsyncReadTest, ManyReadsInFlight) {
    std::vector<std::string> paths;
    // 64 files of 0, 100, ..., 6300 bytes, each filled with a letter cycling through a to z.
    for (int i = 0; i < 64; ++i) paths.push_back(write_file("f" + std::to_string(i), std::string((size_t)i * 100, (char)('a' + i % 26))));
    std::vector<OsFileRead*> reads;
    for (const std::string& p : paths) reads.push_back(os_start_read_file_v2(p.c_str(), &alloc));
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(wait_done(reads[i]), OS_READ_DONE);
        OsFileData out = {};
        ASSERT_TRUE(os_read_take(reads[i], &out));
        ASSERT_EQ(out.size, (u32)i * 100);
        // File 0 is empty and has no last byte to check.
        if (i) {
            EXPECT_EQ(((char*)out.data)[out.size - 1], (char)('a' + i % 26));
        }
    }
}

}  // namespace
