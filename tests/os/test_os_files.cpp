/*
 * Tests the synchronous file layer: status queries, whole-file writes that go to a temporary
 * sibling renamed into place, reads into a caller's allocator, range reads, copy, move and delete,
 * folder creation and listing, known folders taken from environment variables, the executable's
 * path and writes through raw handles. FilesTest gives each test a fresh temp folder and a 64 MB
 * TLSF heap destroyed in TearDown, and calling the fixture with a name gives the path of that name
 * inside the folder. Backslashes work as separators everywhere, and paths come back with '/'. The
 * death test and the concurrent writers use child processes to show that a failed or overlapping
 * write never leaves a partial file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/allocator_tlsf.h"
#include "os/os_files.h"
#include "os/os_test_support.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const std::string& path) {
    // Reads the whole file in binary; a missing file gives an empty string.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct FilesTest : testing::Test {
    TempFolder tmp;
    TlsfAllocator* heap = tlsf_create(KX_MB(64), KX_KB(64));
    Allocator a;
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        allocator_from_tlsf(&a, heap);
    }
    void TearDown() override { tlsf_destroy(heap); }
    std::string operator()(const std::string& name) const { return tmp / name; }
    // Sorted because the tests compare against fixed lists, whatever order the listing returns;
    // what is 0 for files and 1 for folders, as ListingBySuffixAndKind shows.
    std::vector<std::string> list(const char* dir, const char* suffix, u32 what) {
        OsPathList l = os_list_dir(dir, suffix, what, &a);
        std::vector<std::string> out;
        for (u32 i = 0; i < l.count; ++i) out.push_back(l.paths[i]);
        std::sort(out.begin(), out.end());
        return out;
    }
};

}  // namespace

TEST_F(FilesTest, StatusOfFilesDirectoriesAndMissingPaths) {
    write_text((*this)("five.bin"), "12345");
    fs::create_directory((*this)("dir"));
    struct stat st;
    ASSERT_EQ(stat((*this)("dir").c_str(), &st), 0);

    OsFileInfo file = os_file_info((*this)("five.bin").c_str());
    EXPECT_EQ(file.exists, 1u);
    EXPECT_EQ(file.size, 5u);
    // Times are microseconds since the epoch: 1.6e9 seconds times 1e6, which any file written now
    // is past.
    EXPECT_GT(file.modified, 1600000000ull * 1000000ull);

    OsFileInfo dir = os_file_info((*this)("dir").c_str());
    EXPECT_EQ(dir.exists, 1u);
    EXPECT_EQ(dir.size, 0u);
    // Exact against stat: seconds times 1e6 plus nanoseconds divided by 1000, truncated.
    EXPECT_EQ(dir.modified, (u64)st.st_mtim.tv_sec * 1000000ull + (u64)st.st_mtim.tv_nsec / 1000ull);

    OsFileInfo missing = os_file_info((*this)("missing").c_str());
    EXPECT_EQ(missing.exists, 0u);
    EXPECT_EQ(missing.size, 0u);
    EXPECT_EQ(missing.modified, 0u);

    EXPECT_EQ(os_file_size((*this)("five.bin").c_str()), 5u);
    // Folders and missing paths both report size 0; os_file_exists tells them apart.
    EXPECT_EQ(os_file_size((*this)("dir").c_str()), 0u);
    EXPECT_EQ(os_file_size((*this)("missing").c_str()), 0u);
    EXPECT_TRUE(os_file_exists((*this)("dir").c_str()));
    EXPECT_FALSE(os_file_exists((*this)("missing").c_str()));
    EXPECT_FALSE(os_file_exists(nullptr));

    EXPECT_TRUE(os_set_file_time((*this)("five.bin").c_str(), 1700000000123456ull));
    // A time set to the microsecond reads back exactly.
    EXPECT_EQ(os_file_info((*this)("five.bin").c_str()).modified, 1700000000123456ull);
    EXPECT_FALSE(os_set_file_time((*this)("missing").c_str(), 1));
}

TEST_F(FilesTest, BackslashesAreSeparators) {
    fs::create_directories((*this)("a/b"));
    std::string windows_style = tmp.path + "\\a\\b\\c.txt";
    ASSERT_TRUE(os_write_file(windows_style.c_str(), "abc", 3));
    EXPECT_EQ(read_text((*this)("a/b/c.txt")), "abc");
    EXPECT_TRUE(os_file_exists(windows_style.c_str()));
    std::string dir = tmp.path + "\\a\\b";
    // Listing a folder given with backslashes returns paths joined with '/'.
    EXPECT_EQ(list(dir.c_str(), nullptr, 0), std::vector<std::string>{(*this)("a/b/c.txt")}) << "paths come back with '/'";
    EXPECT_TRUE(os_make_dirs((tmp.path + "\\x\\y").c_str()));
    EXPECT_TRUE(fs::is_directory((*this)("x/y")));
    Allocator* alloc = &a;
    // Converts backslashes to '/' and leaves existing '/' alone.
    char* native = os_path_to_native("p\\q/r", alloc);
    EXPECT_STREQ(native, "p/q/r");
    EXPECT_EQ(os_path_to_native(nullptr, alloc), nullptr);
}

TEST_F(FilesTest, WholeFileWriteAndRead) {
    std::string data(100000, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (char)(i * 7);
    ASSERT_TRUE(os_write_file((*this)("data.bin").c_str(), data.data(), data.size()));
    // tmp_siblings counts temporary files left beside the target; after a successful write there
    // are none.
    EXPECT_EQ(tmp_siblings((*this)("data.bin")), 0u) << "the sibling is renamed into place";
    OsFileData r = os_read_file((*this)("data.bin").c_str(), &a);
    ASSERT_EQ(r.ok, 1u);
    ASSERT_EQ(r.size, data.size());
    EXPECT_EQ(memcmp(r.data, data.data(), data.size()), 0);

    ASSERT_TRUE(os_write_file((*this)("data.bin").c_str(), "short", 5));
    EXPECT_EQ(read_text((*this)("data.bin")), "short") << "an existing file is replaced whole";

    // Null data with size 0 creates an empty file.
    ASSERT_TRUE(os_write_file((*this)("empty.bin").c_str(), nullptr, 0));
    OsFileData e = os_read_file((*this)("empty.bin").c_str(), &a);
    EXPECT_EQ(e.ok, 1u) << "an empty file reads as complete";
    EXPECT_EQ(e.size, 0u);
}

TEST_F(FilesTest, ReplacementKeepsThePermissionsOfTheFileItReplaces) {
    write_text((*this)("script.sh"), "old");
    chmod((*this)("script.sh").c_str(), 0751);
    ASSERT_TRUE(os_write_file((*this)("script.sh").c_str(), "new", 3));
    struct stat st;
    ASSERT_EQ(stat((*this)("script.sh").c_str(), &st), 0);
    // 0751 includes execute bits, so a replacement made with a default mode would not match.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(FilesTest, MissingOrUnreadableFilesFailWithoutALogLine) {
    fs::create_directory((*this)("dir"));
    LogCapture log;
    struct Case {
        std::string path;
    } cases[] = {{(*this)("missing.bin")}, {(*this)("nowhere/missing.bin")}, {(*this)("dir")}};
    for (const Case& c : cases) {
        // A missing file, a missing parent and a folder each fail with ok 0 and no data, and none
        // writes a log line.
        OsFileData r = os_read_file(c.path.c_str(), &a);
        EXPECT_EQ(r.ok, 0u) << c.path;
        EXPECT_EQ(r.data, nullptr);
    }
    EXPECT_EQ(os_read_file(nullptr, &a).ok, 0u);
    EXPECT_EQ(log.count, 0u);
}

TEST_F(FilesTest, FilesPastFourGigabytesAreRefused) {
    int fd = open((*this)("huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 5 << 30 is 5,368,709,120 bytes, the number the log line must carry.
    int r = ftruncate(fd, 5ll << 30);
    close(fd);
    if (r != 0) GTEST_SKIP() << "no sparse 5 GiB file on this file system";
    LogCapture log;
    OsFileData d = os_read_file((*this)("huge.bin").c_str(), &a);
    EXPECT_EQ(d.ok, 0u);
    EXPECT_TRUE(log.has("os", "os_read_file: file exceeds u32 buffer (5368709120 bytes): " + (*this)("huge.bin")));
}

TEST_F(FilesTest, AFailedOpenLeavesTheTargetAlone) {
    // A name of 250 bytes: the temporary sibling's name is past the 255 a name may have.
    const std::string keep = (*this)(std::string(246, 'k') + ".txt");
    write_text(keep, "precious");
    ASSERT_EQ(read_text(keep), "precious");
    LogCapture log;
    // The target's name is valid but its sibling's is not, so the write fails at opening the
    // sibling and the target is never touched.
    EXPECT_FALSE(os_write_file(keep.c_str(), "new", 3));
    EXPECT_EQ(read_text(keep), "precious");
    bool logged = false;  // the line names the path, which is longer than a captured line keeps
    // A prefix test, since the captured line is cut before the path ends.
    for (u32 i = 0; i < log.count; ++i) logged |= std::string(log.messages[i]).rfind("Error opening file for writing: /", 0) == 0;
    EXPECT_TRUE(logged);
    // A missing folder chain is a failure, not created on demand.
    EXPECT_FALSE(os_write_file((*this)("no/such/folder/x.txt").c_str(), "x", 1));
    EXPECT_EQ(tmp_siblings(keep), 0u);
}

// A write cut short (here by the file-size limit, as a full disk would) is a failure, and the
// old content survives: the bytes went to the sibling, which is removed.
TEST(FilesDeathTest, AFailedWriteIsAFailureAndTheOldContentSurvives) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SharedTempFolder shared;
    std::string target = shared / "save.txt";
    write_text(target, "old content");
    // In the child, SIGXFSZ is ignored so passing the 4096-byte limit makes the write return an
    // error instead of killing the process; 100,000 bytes pass it. The child exits 0 only if the
    // write failed, was logged, left the old text and removed its sibling.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = 4096;
            setrlimit(RLIMIT_FSIZE, &limit);
            LogCapture log;
            std::string big(100000, 'n');
            b32 ok = os_write_file(target.c_str(), big.data(), big.size());
            bool logged = log.has("os", "Error writing to file: " + target);
            bool kept = read_text(target) == "old content";
            bool cleaned = tmp_siblings(target) == 0;
            _exit(!ok && logged && kept && cleaned ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Checked again in the parent, outside the child's file-size limit.
    EXPECT_EQ(read_text(target), "old content");
}

// Writers of one path at once, threads or processes (two programs sharing one data folder): every
// write succeeds, a reader meanwhile finds the old content or one writer's whole content, and
// afterwards the file is one writer's whole content with no temporary file left.
namespace {

std::string writer_content(char fill, size_t size) {
    std::string s(size, fill);
    // A digit every 997 bytes makes content depend on position, so a shifted or spliced read does
    // not equal either writer's content.
    for (size_t i = 0; i < size; i += 997) s[i] = (char)('0' + i % 10);
    return s;
}

}  // namespace

TEST_F(FilesTest, WritersOfOnePathAtOnceAllSucceedAndReadersSeeWholeFiles) {
    const std::string path = (*this)("cache.kxa");
    const std::string old = "the old content";
    // Different sizes (96 KiB and 40 KiB) so a prefix of the larger or a mix of the two is caught.
    const std::string contents[2] = {writer_content('a', 96 * 1024), writer_content('b', 40 * 1024)};
    const int kWrites = 40;
    for (const bool processes : {false, true}) {
        SCOPED_TRACE(processes ? "two processes" : "two threads");
        write_text(path, old);
        std::atomic<int> running{2};
        std::atomic<int> failed{0};
        auto write_many = [&](int who) {
            int bad = 0;
            for (int i = 0; i < kWrites; ++i)
                bad += !os_write_file(path.c_str(), contents[who].data(), contents[who].size());
            return bad;
        };
        std::vector<std::thread> threads;
        pid_t children[2] = {0, 0};
        for (int who = 0; who < 2; ++who) {
            if (processes) {
                // Flushed before fork so buffered output is not printed again by a child.
                fflush(stdout);
                children[who] = fork();
                // The child exits 1 if any of its writes failed; _exit skips the parent's exit
                // handlers and test teardown in the child.
                if (children[who] == 0) _exit(write_many(who) ? 1 : 0);
                ASSERT_GT(children[who], 0);
            } else {
                threads.emplace_back([&, who] {
                    failed += write_many(who);
                    --running;
                });
            }
        }
        // Read while the writers run: a partial file would be a prefix or a mix of the two.
        int reads = 0, partial = 0;
        // For processes, reaps each child without blocking, counts a failure if it did not exit
        // with 0 and zeroes its pid so it is not waited for twice; done when both are zero.
        auto writers_done = [&] {
            if (!processes) return running.load() == 0;
            bool done = true;
            for (pid_t& c : children) {
                int status = 0;
                if (c > 0 && waitpid(c, &status, WNOHANG) == c) {
                    failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
                    c = 0;
                }
                done = done && c == 0;
            }
            return done;
        };
        // A do-while reads at least once even if the writers finish first.
        do {
            OsFileData d = os_read_file(path.c_str(), &a);
            if (d.ok) {
                const std::string got((const char*)d.data, d.size);
                // Only successful reads are counted; a read may fail while a rename is under way.
                partial += got != old && got != contents[0] && got != contents[1];
                ++reads;
            }
            // Freed whether or not the read succeeded, whenever data was handed back.
            if (d.data) allocator_free(&a, d.data);
        } while (!writers_done());
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(failed.load(), 0) << "every write succeeds";
        EXPECT_EQ(partial, 0) << "of " << reads << " reads";
        const std::string last = read_text(path);
        EXPECT_TRUE(last == contents[0] || last == contents[1]) << last.size() << " bytes";
        EXPECT_EQ(tmp_siblings(path), 0u);
    }
}

TEST_F(FilesTest, RangeReads) {
    write_text((*this)("r.bin"), "0123456789");
    char buf[16] = {};
    struct Case {
        u64 offset;
        u32 size;
        u32 got;
        const char* text;
    } cases[] = {{0, 4, 4, "0123"}, {3, 5, 5, "34567"}, {8, 5, 2, "89"}, {10, 4, 0, ""}, {100, 4, 0, ""}};
    for (const Case& c : cases) {
        // Zeroed each time so the buffer supplies the NUL after the bytes read.
        memset(buf, 0, sizeof(buf));
        EXPECT_EQ(os_read_file_range((*this)("r.bin").c_str(), c.offset, c.size, buf), c.got) << c.offset;
        EXPECT_STREQ(buf, c.text);
    }
    EXPECT_EQ(os_read_file_range((*this)("r.bin").c_str(), 0, 4, nullptr), 0u);
    EXPECT_EQ(os_read_file_range((*this)("r.bin").c_str(), 0, 0, buf), 0u);
    EXPECT_EQ(os_read_file_range(nullptr, 0, 4, buf), 0u);
    EXPECT_EQ(os_read_file_range((*this)("missing").c_str(), 0, 4, buf), 0u);
}

TEST_F(FilesTest, DeleteCopyAndMove) {
    write_text((*this)("a.txt"), "alpha");
    write_text((*this)("b.txt"), "beta, longer");

    // The longer target is replaced whole, with no temporary sibling left.
    EXPECT_TRUE(os_copy_file((*this)("a.txt").c_str(), (*this)("b.txt").c_str()));
    EXPECT_EQ(read_text((*this)("b.txt")), "alpha") << "an existing target is replaced";
    EXPECT_EQ(read_text((*this)("a.txt")), "alpha");
    EXPECT_EQ(tmp_siblings((*this)("b.txt")), 0u);
    // A failed copy creates no target.
    EXPECT_FALSE(os_copy_file((*this)("missing").c_str(), (*this)("c.txt").c_str()));
    EXPECT_FALSE(fs::exists((*this)("c.txt")));
    EXPECT_FALSE(os_copy_file(nullptr, (*this)("c.txt").c_str()));

    write_text((*this)("c.txt"), "gamma");
    // Moving over an existing file replaces it.
    EXPECT_TRUE(os_move_file((*this)("c.txt").c_str(), (*this)("a.txt").c_str()));
    EXPECT_EQ(read_text((*this)("a.txt")), "gamma");
    EXPECT_FALSE(fs::exists((*this)("c.txt")));
    EXPECT_FALSE(os_move_file((*this)("c.txt").c_str(), (*this)("d.txt").c_str()));

    EXPECT_TRUE(os_delete_file((*this)("a.txt").c_str()));
    // Deleting twice fails the second time, and a folder is never deleted as a file.
    EXPECT_FALSE(os_delete_file((*this)("a.txt").c_str()));
    fs::create_directory((*this)("dir"));
    EXPECT_FALSE(os_delete_file((*this)("dir").c_str())) << "directories are not files";
}

TEST_F(FilesTest, MakeDirsCreatesMissingParentsAndMayRepeat) {
    fs::create_directory((*this)("a"));
    EXPECT_TRUE(os_make_dirs((*this)("a/b/c").c_str()));
    EXPECT_TRUE(fs::is_directory((*this)("a/b/c")));
    EXPECT_TRUE(os_make_dirs((*this)("a/b/c").c_str())) << "twice is fine";
    EXPECT_TRUE(os_make_dirs((*this)("a/b/c/").c_str())) << "a trailing separator";
    EXPECT_TRUE(os_make_dirs((*this)("deep/1/2/3/4").c_str()));
    write_text((*this)("file"), "x");
    // A file in the way fails, as does a path below a file, an empty path and null.
    EXPECT_FALSE(os_make_dirs((*this)("file").c_str()));
    EXPECT_FALSE(os_make_dirs((*this)("file/sub").c_str()));
    EXPECT_FALSE(os_make_dirs(""));
    EXPECT_FALSE(os_make_dirs(nullptr));

    std::string cwd = fs::current_path().string();
    ASSERT_EQ(chdir(tmp.path.c_str()), 0);
    // A relative path is resolved against the working directory, restored right after.
    EXPECT_TRUE(os_make_dirs("rel/one/two"));
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    EXPECT_TRUE(fs::is_directory((*this)("rel/one/two")));
}

TEST_F(FilesTest, ListingBySuffixAndKind) {
    fs::create_directory((*this)("d"));
    // Suffixes match the end of the name with case kept: "X.TLM" and "x.tlm.bak" are not matches.
    for (const char* name : {"x.tlm", "x.tlm.bak", "X.TLM", "z.tlm", "notes.txt"}) write_text((*this)("d/") + name, "1");
    fs::create_directory((*this)("d/y.tlm"));
    fs::create_directory((*this)("d/sub"));
    std::string d = (*this)("d");

    EXPECT_EQ(list(d.c_str(), ".tlm", 0), (std::vector<std::string>{d + "/x.tlm", d + "/z.tlm"}));
    // Five files; folders are left out when what is 0, and null or empty suffix matches every
    // name.
    EXPECT_EQ(list(d.c_str(), nullptr, 0).size(), 5u);
    EXPECT_EQ(list(d.c_str(), "", 0).size(), 5u);
    // The entries "." and ".." are never listed.
    EXPECT_EQ(list(d.c_str(), nullptr, 1), (std::vector<std::string>{d + "/sub", d + "/y.tlm"})) << "no . or ..";
    EXPECT_EQ(list(d.c_str(), ".tlm", 1), (std::vector<std::string>{d + "/y.tlm"}));
    OsPathList files = os_list_files(d.c_str(), ".txt", &a);
    ASSERT_EQ(files.count, 1u);
    EXPECT_STREQ(files.paths[0], (d + "/notes.txt").c_str());

    // A missing folder gives no array and a count of 0.
    OsPathList missing = os_list_dir((*this)("missing").c_str(), nullptr, 0, &a);
    EXPECT_EQ(missing.paths, nullptr);
    EXPECT_EQ(missing.count, 0u);
    fs::create_directory((*this)("empty"));
    EXPECT_EQ(os_list_files((*this)("empty").c_str(), nullptr, &a).count, 0u);
}

TEST_F(FilesTest, ListingGrowsPastItsFirstArrayAndFollowsLinks) {
    fs::create_directory((*this)("many"));
    // 600 entries make the result array grow past its first size.
    for (int i = 0; i < 600; ++i) write_text((*this)("many/f") + std::to_string(i) + ".dat", "");
    fs::create_directory((*this)("target"));
    // A link to a folder is listed with the folders.
    fs::create_directory_symlink((*this)("target"), (*this)("many/link_to_dir"));
    std::vector<std::string> files = list((*this)("many").c_str(), ".dat", 0);
    ASSERT_EQ(files.size(), 600u);
    // "f0.dat" is first in the sorted list.
    EXPECT_EQ(files.front(), (*this)("many/f0.dat"));
    EXPECT_EQ(list((*this)("many").c_str(), nullptr, 1), std::vector<std::string>{(*this)("many/link_to_dir")});
}

TEST_F(FilesTest, NamesThatAreNotUtf8AreSkippedWithAWarning) {
    fs::create_directory((*this)("d"));
    write_text((*this)("d/good.txt"), "");
    write_text((*this)("d/bad\xFF.txt"), "");
    LogCapture log;
    // The name with a byte that is not valid UTF-8 is left out and logged, and the rest of the
    // folder is still listed.
    EXPECT_EQ(list((*this)("d").c_str(), nullptr, 0), std::vector<std::string>{(*this)("d/good.txt")});
    EXPECT_TRUE(log.has("os", "os: undecodable directory entry in " + (*this)("d")));
}

TEST_F(FilesTest, KnownFoldersFollowTheEnvironment) {
    // Restores each variable at the end of the scope, even when a check fails first.
    struct SavedEnv {
        std::string name;
        std::string value;
        bool set;
        explicit SavedEnv(const char* n) : name(n) {
            const char* v = getenv(n);
            set = v != nullptr;
            if (v) value = v;
        }
        ~SavedEnv() {
            if (set) setenv(name.c_str(), value.c_str(), 1);
            else unsetenv(name.c_str());
        }
    } saved[] = {SavedEnv("LOCALAPPDATA"), SavedEnv("XDG_DATA_HOME"), SavedEnv("HOME")};

    char buf[512];
    setenv("HOME", (*this)("home").c_str(), 1);
    setenv("XDG_DATA_HOME", (*this)("xdg").c_str(), 1);
    setenv("LOCALAPPDATA", (tmp.path + "\\local").c_str(), 1);
    // Id 2 follows LOCALAPPDATA, with its backslash turned into '/'; id 1 is Desktop under HOME;
    // id 0 and id 7 both give applications under XDG_DATA_HOME.
    struct Case {
        u32 id;
        std::string expected;
    } cases[] = {
        {2, (*this)("local")},
        {1, (*this)("home/Desktop")},
        {0, (*this)("xdg/applications")},
        {7, (*this)("xdg/applications")},
    };
    for (const Case& c : cases) {
        u32 n = os_known_dir(c.id, buf, sizeof(buf));
        EXPECT_EQ(std::string(buf), c.expected) << c.id;
        EXPECT_EQ(n, c.expected.size());
    }
    // Id 2 falls back from LOCALAPPDATA to XDG_DATA_HOME, then to .local/share under HOME.
    unsetenv("LOCALAPPDATA");
    os_known_dir(2, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), (*this)("xdg"));
    unsetenv("XDG_DATA_HOME");
    os_known_dir(2, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), (*this)("home/.local/share"));
    os_known_dir(0, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), (*this)("home/.local/share/applications"));

    {
        LogCapture log;
        char small[8];
        memset(small, 'z', sizeof(small));
        // A path longer than the buffer returns 0, leaves an empty string and logs.
        EXPECT_EQ(os_known_dir(2, small, sizeof(small)), 0u);
        EXPECT_EQ(small[0], 0);
        EXPECT_TRUE(log.has("os", "os_known_dir: path too long for buffer"));
    }
    {
        // With none of the three variables set, id 2 fails and logs.
        unsetenv("HOME");
        LogCapture log;
        EXPECT_EQ(os_known_dir(2, buf, sizeof(buf)), 0u);
        EXPECT_EQ(buf[0], 0);
        EXPECT_TRUE(log.has("os", "os_known_dir: SHGetKnownFolderPath failed (hr 80004005)"));
    }
    EXPECT_EQ(os_known_dir(2, nullptr, 10), 0u);
}

TEST_F(FilesTest, AppDataFolderIsNamedAfterTheExecutableAndMade) {
    const char* old = getenv("LOCALAPPDATA");
    std::string saved = old ? old : "";
    setenv("LOCALAPPDATA", tmp.path.c_str(), 1);
    char exe[4096];
    // The folder is named after the executable's file name without its extension.
    u32 exe_len = os_exe_path(exe, sizeof(exe));
    std::string stem = fs::path(std::string(exe, exe_len)).stem().string();

    char buf[512];
    u32 n = os_app_data_dir("logs", buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), tmp.path + "/" + stem + "/logs");
    EXPECT_TRUE(fs::is_directory(buf));
    n = os_app_data_dir(nullptr, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, n), tmp.path + "/" + stem);
    // Length of the folder path "<tmp>/<stem>" plus its NUL: that size fits exactly and returns
    // the length, one byte less returns 0.
    u32 exact = (u32)(tmp.path.size() + 1 + stem.size() + 1);
    EXPECT_EQ(os_app_data_dir(nullptr, buf, exact), exact - 1) << "the text and its NUL fit exactly";
    EXPECT_EQ(os_app_data_dir(nullptr, buf, exact - 1), 0u);
    EXPECT_EQ(os_app_data_dir("logs", buf, 0), 0u);

    // A file where the folder must go makes creation fail, returning 0 and an empty string.
    write_text((*this)("blocked"), "a file where a folder should go");
    setenv("LOCALAPPDATA", (*this)("blocked").c_str(), 1);
    EXPECT_EQ(os_app_data_dir("logs", buf, sizeof(buf)), 0u);
    EXPECT_EQ(buf[0], 0);
    if (old) setenv("LOCALAPPDATA", saved.c_str(), 1);
    else unsetenv("LOCALAPPDATA");
}

TEST_F(FilesTest, ExecutablePath) {
    char buf[4096];
    u32 n = os_exe_path(buf, sizeof(buf));
    ASSERT_GT(n, 0u);
    // Must equal the canonical form of /proc/self/exe.
    EXPECT_EQ(std::string(buf, n), fs::canonical("/proc/self/exe").string());
    char small[4];
    memset(small, 'z', sizeof(small));
    EXPECT_EQ(os_exe_path(small, sizeof(small)), 0u);
    EXPECT_EQ(small[0], 0);
    // n bytes leave no room for the NUL; n + 1 is the smallest size that works.
    EXPECT_EQ(os_exe_path(buf, n), 0u) << "no room for the NUL";
    EXPECT_EQ(os_exe_path(buf, n + 1), n);
}

TEST_F(FilesTest, WritingAndClosingHandles) {
    int fd = open((*this)("h.bin").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The handle is the descriptor plus one, so 0 means no handle and a write to it fails.
    u64 handle = (u64)fd + 1;
    EXPECT_TRUE(os_file_write_handle(handle, "abc", 3));
    EXPECT_TRUE(os_file_write_handle(handle, "def", 3));
    EXPECT_FALSE(os_file_write_handle(0, "x", 1));
    // Closing zeroes the handle, so a second close and a null pointer do nothing.
    os_file_close(&handle);
    EXPECT_EQ(handle, 0u);
    os_file_close(&handle);
    os_file_close(nullptr);
    EXPECT_EQ(read_text((*this)("h.bin")), "abcdef");
    // F_GETFD fails on a closed descriptor, which shows os_file_close closed fd.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed";
}
