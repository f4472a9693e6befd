// The progress channel: record bytes in both layouts, the variables that open it, and its errors.
#include "lib/proc_progress.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host_test_support.h"
#include "os/os.h"
#include "test_support.h"

namespace {

// A pipe whose write end is named in KX_PROGRESS for the life of the fixture.
struct ProgressPipe {
    // fds[0] is the read end and fds[1] the write end; -1 marks an end that is already closed.
    int fds[2] = {-1, -1};
    explicit ProgressPipe(const char* layout) {
        EXPECT_EQ(pipe(fds), 0);
        // The read end is non-blocking, so drain stops when the pipe is empty instead of waiting
        // for more.
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        // KX_PROGRESS holds the write descriptor's number as decimal text.
        setenv("KX_PROGRESS", std::to_string(fds[1]).c_str(), 1);
        if (layout) {
            setenv("KX_PROGRESS_LAYOUT", layout, 1);
        } else {
            // With no layout given, the variable is unset, so a value left by an earlier case does
            // not carry over.
            unsetenv("KX_PROGRESS_LAYOUT");
        }
    }
    ~ProgressPipe() {
        unsetenv("KX_PROGRESS");
        unsetenv("KX_PROGRESS_LAYOUT");
        close(fds[0]);
        // The write end is closed only if the test has not already let kx_progress_close close it.
        if (fds[1] >= 0) close(fds[1]);
    }
    std::vector<u8> drain() {
        std::vector<u8> bytes;
        u8 buf[1024];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        return bytes;
    }
};

// The value is read little-endian. The top byte is cast before the shift by 24, because a u8
// promotes to int and a byte of 0x80 or more would shift into the int's sign bit.
u32 le32(const std::vector<u8>& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (u32)b[at + 3] << 24; }

TEST(ProcProgress, FirstFrameRecordInTheShortLayout) {
    ProgressPipe p(nullptr);
    KxProgress ch;
    kx_progress_open(&ch);
    ASSERT_EQ(ch.open, 1u);
    EXPECT_EQ(ch.long_layout, 0u);
    kx_progress_send(&ch, 6, 1234, 0, 1, 1, "first_frame");
    std::vector<u8> b = p.drain();
    // A short record is a 40-byte head plus 64 bytes of text.
    ASSERT_EQ(b.size(), 104u);
    const u8 head[24] = {0x02, 0x50, 0x78, 0x4B, 0x06, 0, 0, 0, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0xD2, 0x04, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<u8>(b.begin(), b.begin() + 24), std::vector<u8>(head, head + 24));
    EXPECT_EQ(std::vector<u8>(b.begin() + 24, b.begin() + 32), std::vector<u8>(8, 0));  // total 0
    EXPECT_EQ(le32(b, 32), 1u);
    EXPECT_EQ(le32(b, 36), 1u);
    std::vector<u8> text(64, 0);
    memcpy(text.data(), "first_frame", 11);
    // The text is padded with zeros to its full 64 bytes.
    EXPECT_EQ(std::vector<u8>(b.begin() + 40, b.end()), text);
    kx_progress_close(&ch);
}

TEST(ProcProgress, LayoutVariableSelectsTheLongRecordOnlyWhenExactly3) {
    struct Case {
        const char* layout;
        size_t bytes;
        u8 magic0;
    } cases[] = {{nullptr, 104, 0x02}, {"3", 296, 0x03}, {"03", 104, 0x02}, {" 3", 104, 0x02}, {"33", 104, 0x02}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout ? c.layout : "(unset)");
        ProgressPipe p(c.layout);
        KxProgress ch;
        kx_progress_open(&ch);
        kx_progress_send(&ch, 6, 7, 9, 2, 3, "first_frame");
        std::vector<u8> b = p.drain();
        ASSERT_EQ(b.size(), c.bytes);
        EXPECT_EQ(b[0], c.magic0);
        EXPECT_EQ(b[1], 0x50);
        EXPECT_EQ(b[2], 0x78);
        EXPECT_EQ(b[3], 0x4B);
        // With the arguments (6, 7, 9, 2, 3), the values 2 and 3 appear at offsets 8 and 12 and
        // again at 32 and 36, and 9 at 24, in both layouts.
        EXPECT_EQ(le32(b, 8), 2u);
        EXPECT_EQ(le32(b, 12), 3u);
        EXPECT_EQ(le32(b, 24), 9u);
        EXPECT_EQ(le32(b, 32), 2u);
        EXPECT_EQ(le32(b, 36), 3u);
        kx_progress_close(&ch);
    }
}

TEST(ProcProgress, TextIsCutToTheLayoutsRoom) {
    const std::string long_text(400, 'x');
    struct Case {
        const char* layout;
        size_t kept;
        size_t room;
    } cases[] = {{nullptr, 63, 64}, {"3", 255, 256}};
    for (const Case& c : cases) {
        ProgressPipe p(c.layout);
        KxProgress ch;
        kx_progress_open(&ch);
        kx_progress_send(&ch, 1, 0, 0, 0, 0, long_text.c_str());
        std::vector<u8> b = p.drain();
        ASSERT_EQ(b.size(), 40 + c.room);
        // In the short layout, bytes 40 to 102 are 'x' and byte 103 is 0.
        for (size_t i = 0; i < c.room; ++i) EXPECT_EQ(b[40 + i], i < c.kept ? 'x' : 0) << i;
        kx_progress_close(&ch);
    }
}

TEST(ProcProgress, NullTextGivesAnEmptyText) {
    ProgressPipe p(nullptr);
    KxProgress ch;
    kx_progress_open(&ch);
    kx_progress_send(&ch, 2, 5, 6, 0, 0, nullptr);
    std::vector<u8> b = p.drain();
    ASSERT_EQ(b.size(), 104u);
    // Null text is written like empty text: 64 zero bytes.
    EXPECT_EQ(std::vector<u8>(b.begin() + 40, b.end()), std::vector<u8>(64, 0));
    kx_progress_close(&ch);
}

TEST(ProcProgress, BadValuesAreRefusedWithTheValueQuoted) {
    // The refused values have trailing letters, a sign, a trailing space, 2^31 (one past the
    // largest int) and a number beyond 64 bits.
    const char* values[] = {"12x", "-1", "3 ", "2147483648", "99999999999999999999"};
    for (const char* v : values) {
        SCOPED_TRACE(v);
        setenv("KX_PROGRESS", v, 1);
        LogCapture log;
        KxProgress ch;
        // open starts at 1, so the check below shows that kx_progress_open clears it on failure
        // instead of leaving it alone.
        ch.open = 1;
        kx_progress_open(&ch);
        EXPECT_EQ(ch.open, 0u);
        EXPECT_EQ(ch.handle, 0u);
        EXPECT_TRUE(log.has("lib", std::string("kx_progress_open: unparseable KX_PROGRESS value '") + v + "'"));
        kx_progress_send(&ch, 6, 1, 0, 1, 1, "first_frame");  // closed: nothing happens
    }
    // These cases set the variable by hand, without the fixture that would unset it.
    unsetenv("KX_PROGRESS");
}

TEST(ProcProgress, UnsetOrEmptyLeavesTheChannelClosedSilently) {
    for (const char* v : {(const char*)nullptr, ""}) {
        if (v) {
            setenv("KX_PROGRESS", v, 1);
        } else {
            unsetenv("KX_PROGRESS");
        }
        LogCapture log;
        KxProgress ch;
        kx_progress_open(&ch);
        EXPECT_EQ(ch.open, 0u);
        // Unlike a bad value, an unset or empty variable logs nothing.
        EXPECT_EQ(log.count, 0u);
    }
    unsetenv("KX_PROGRESS");
}

TEST(ProcProgress, CloseClosesTheDescriptorAndLaterSendsDoNothing) {
    ProgressPipe p(nullptr);
    KxProgress ch;
    kx_progress_open(&ch);
    kx_progress_close(&ch);
    EXPECT_EQ(ch.open, 0u);
    // F_GETFD fails with -1 on a descriptor that is no longer open.
    EXPECT_EQ(fcntl(p.fds[1], F_GETFD), -1);  // the descriptor is gone
    // Marking the end closed stops the fixture from closing the descriptor number again, which may
    // by then belong to something else.
    p.fds[1] = -1;
    kx_progress_send(&ch, 6, 1, 0, 1, 1, "first_frame");
    EXPECT_TRUE(p.drain().empty());
    kx_progress_close(&ch);  // a second close does nothing
}

TEST(ProcProgress, ABrokenPipeFailsSilentlyAndTheNextRecordIsTried) {
    // Writing to a pipe with no reader raises SIGPIPE, whose default action ends the process, so
    // this runs in a child of its own.
    ChildResult r = run_child(0, [] {
        os_init();
        int fds[2];
        CHILD_CHECK(pipe(fds) == 0);
        setenv("KX_PROGRESS", std::to_string(fds[1]).c_str(), 1);
        KxProgress ch;
        kx_progress_open(&ch);
        close(fds[0]);  // the parent is gone
        kx_progress_send(&ch, 6, 1, 0, 1, 1, "first_frame");
        kx_progress_send(&ch, 6, 2, 0, 1, 1, "again");
        // Failed writes leave the channel open, so each later record is still tried.
        CHILD_CHECK(ch.open == 1);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

}  // namespace
