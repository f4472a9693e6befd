/*
 * Tests the queue of dropped-file batches. os_user_files_drop copies each kept path, its name,
 * size and directory flag into a free slot's arena and returns a nonzero id, or 0 when nothing is
 * queued. The tests read the results back by scanning os_user_files_state directly. Each drop test
 * calls reset_user_files first, so ids start at 1 and sequences at 0.
 */
#include "os/os_user_files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/allocator_arena_native.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Frees every slot and restarts the ids and sequences, as an application that read everything
// would leave the state (arenas are kept, as the module keeps them).
void reset_user_files() {
    for (OsUserFileBatch& b : os_user_files_state.batches) b.state = OS_USER_FILES_FREE;
    // With last_drop_id at 0, the next accepted drop is numbered 1 and takes sequence 0, as the
    // first test asserts.
    os_user_files_state.last_drop_id = 0;
    os_user_files_state.sequence = 0;
}

// Only READY slots match, so a freed slot that still holds an old drop_id is never returned.
const OsUserFileBatch* batch_of(u32 drop_id) {
    for (const OsUserFileBatch& b : os_user_files_state.batches)
        if (b.state == OS_USER_FILES_READY && b.drop_id == drop_id) return &b;
    return nullptr;
}

struct UserFilesTempDir {
    fs::path path;
    UserFilesTempDir() {
        char tmpl[] = "/tmp/kx_user_files_XXXXXX";
        // mkdtemp fills in the X's of tmpl in place, and the result is copied into path before
        // tmpl leaves scope; the destructor removes the whole tree.
        path = mkdtemp(tmpl);
    }
    ~UserFilesTempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(OsUserFiles, DropWithSizesKeepsEveryPathAsGiven) {
    reset_user_files();
    // Three cases: backslashes become slashes with the name after the last one, a trailing slash
    // leaves an empty name, and a path with no separator is its own name.
    const char* paths[] = {"C:\\Users\\pilot\\track.kxt", "/home/pilot/ghosts/", "plain"};
    const u32 dirs[] = {0, 1, 0};
    // 5000000000 is above 2^32, so the size must be kept as a full 64-bit value.
    const u64 sizes[] = {1234, 0, 5000000000ull};
    u32 id = os_user_files_drop(OS_USER_FILES_SOURCE_WINDOW, 10.5f, 20.25f, paths, dirs, sizes, 3);
    ASSERT_EQ(id, 1u);
    const OsUserFileBatch* b = batch_of(id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->source, (u32)OS_USER_FILES_SOURCE_WINDOW);
    EXPECT_EQ(b->x, 10.5f);
    EXPECT_EQ(b->y, 20.25f);
    EXPECT_EQ(b->sequence, 0u);
    ASSERT_EQ(b->file_count, 3u);
    struct Expect { const char* path; const char* name; u64 size; u32 dir; } expect[] = {
        {"C:/Users/pilot/track.kxt", "track.kxt", 1234, 0},
        {"/home/pilot/ghosts/", "", 0, 1},
        {"plain", "plain", 5000000000ull, 0},
    };
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_STREQ(b->files[i].path, expect[i].path);
        EXPECT_STREQ(b->files[i].name, expect[i].name);
        EXPECT_EQ(b->files[i].size, expect[i].size);
        EXPECT_EQ(b->files[i].is_directory, expect[i].dir);
        EXPECT_EQ(b->files[i].reserved, 0u);
        EXPECT_NE(b->files[i].path, paths[i]);  // a copy in the batch's arena
    }
}

TEST(OsUserFiles, WithoutSizesMissingPathsAreSkipped) {
    reset_user_files();
    UserFilesTempDir dir;
    std::string file = (dir.path / "five.bin").string();
    // The temporary stream is flushed and closed at the end of this statement, so the file already
    // holds 5 bytes when a drop looks at it.
    std::ofstream(file) << "12345";
    std::string missing = (dir.path / "gone.bin").string();
    const char* first[] = {"/kx/nothing/here"};
    const u64 first_size[] = {7};
    ASSERT_EQ(os_user_files_drop(0, 0, 0, first, nullptr, first_size, 1), 1u);  // sizes given: not looked at
    LogCapture log;
    const char* paths[] = {missing.c_str(), file.c_str(), dir.path.c_str()};
    const char* none[] = {missing.c_str()};
    EXPECT_EQ(os_user_files_drop(0, 0, 0, none, nullptr, nullptr, 1), 0u);  // nothing kept: no id used
    const u32 dirs[] = {0, 0, 1};
    // The missing first path is dropped and the rest keep their order, so index 0 is the file,
    // with its size read from disk; id 2 shows that the empty drop before it used no id.
    u32 id = os_user_files_drop(0, 1, 2, paths, dirs, nullptr, 3);
    EXPECT_EQ(id, 2u);
    EXPECT_TRUE(log.has("os", "user files: " + missing + " does not exist, skipped"));
    // Exactly two lines are expected across the two size-less drops, each of which meets the
    // missing path.
    EXPECT_EQ(log.count, 2u);
    const OsUserFileBatch* b = batch_of(id);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->file_count, 2u);
    EXPECT_STREQ(b->files[0].path, file.c_str());
    EXPECT_EQ(b->files[0].size, 5u);
    EXPECT_STREQ(b->files[1].path, dir.path.c_str());
    EXPECT_EQ(b->files[1].is_directory, 1u);
}

TEST(OsUserFiles, AllSlotsReadyRefusesTheDrop) {
    reset_user_files();
    const char* paths[] = {"a", "b", "c"};
    const u64 sizes[] = {1, 2, 3};
    // Each accepted drop fills one more slot, with ids 1 up to OS_USER_FILES_MAX_BATCHES.
    for (u32 i = 1; i <= OS_USER_FILES_MAX_BATCHES; ++i) ASSERT_EQ(os_user_files_drop(0, 0, 0, paths, nullptr, sizes, 1), i);
    LogCapture log;
    EXPECT_EQ(os_user_files_drop(0, 0, 0, paths, nullptr, sizes, 3), 0u);
    EXPECT_TRUE(log.has("os", "user files: 16 batches unread, drop of 3 file(s) refused"));
    // A slot read and freed by the application takes the next drop; the sequence keeps counting.
    OsUserFileBatch* freed = &os_user_files_state.batches[5];
    Arena* arena = freed->arena;
    freed->state = OS_USER_FILES_FREE;
    // Id 17 follows 16 because the refused drop used no id. The freed slot keeps its arena, and
    // only two of the three paths are copied because count is 2.
    EXPECT_EQ(os_user_files_drop(0, 0, 0, paths, nullptr, sizes, 2), 17u);
    EXPECT_EQ(freed->state, (u32)OS_USER_FILES_READY);
    EXPECT_EQ(freed->arena, arena);
    EXPECT_EQ(freed->sequence, 16u);
    EXPECT_EQ(freed->file_count, 2u);
    EXPECT_STREQ(freed->files[1].path, "b");
}

TEST(OsUserFiles, CountZeroQueuesNothing) {
    reset_user_files();
    // Null arrays are accepted with a count of 0: the call returns 0 and leaves every slot FREE.
    EXPECT_EQ(os_user_files_drop(0, 0, 0, nullptr, nullptr, nullptr, 0), 0u);
    for (const OsUserFileBatch& b : os_user_files_state.batches) EXPECT_EQ(b.state, (u32)OS_USER_FILES_FREE);
}

TEST(OsUserFiles, DropIdsSkipZeroWhenTheyWrap) {
    reset_user_files();
    os_user_files_state.last_drop_id = 0xFFFFFFFDu;
    const char* paths[] = {"x"};
    const u64 sizes[] = {1};
    // From 0xFFFFFFFD the counter runs to 0xFFFFFFFF and then jumps to 1, so 0 stays the "nothing
    // queued" answer.
    const u32 expected[] = {0xFFFFFFFEu, 0xFFFFFFFFu, 1, 2};
    for (u32 e : expected) EXPECT_EQ(os_user_files_drop(0, 0, 0, paths, nullptr, sizes, 1), e);
}

TEST(OsUserFiles, HoverIsStoredAndReadBack) {
    os_user_files_set_hover(1, 3.5f, 4.5f, 2);
    OsDragHover h = os_user_files_hover();
    EXPECT_EQ(h.active, 1u);
    EXPECT_EQ(h.x, 3.5f);
    EXPECT_EQ(h.y, 4.5f);
    EXPECT_EQ(h.count, 2u);
    os_user_files_set_hover(0, 0, 0, 0);
    h = os_user_files_hover();
    EXPECT_EQ(h.active + h.count, 0u);
    EXPECT_EQ(h.x, 0.0f);
}
