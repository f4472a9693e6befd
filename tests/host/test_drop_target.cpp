// File drop target: batches of dropped files with folder flags and sizes, the hover state,
// positions in logical units, vanished files, drags without files, replay lists, and the drop
// thread's registration and quit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/host/kx_drop_target.h"
#include "engine/host/kx_window.h"
#include "lib/allocator_arena_native.h"
#include "os/os_files.h"
#include "os/os_thread.h"
#include "os/os_user_files.h"
#include "test_support.h"

namespace {

// Each test gets its own temporary directory, a fresh fake window, zeroed window state at scale 1
// and a drop target with a 1 MiB arena.
struct Drop : ::testing::Test {
    char dir[64] = "/tmp/kx_drop_XXXXXX";
    OsWindow window = 0;
    KxDropTarget target;
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        // The fake window layer is reset first so the window made below is the only one.
        os_win_reset();
        KxWindowState* ws = kx_window_state();
        memset(ws, 0, sizeof *ws);
        ws->device_scale = 1.0f;
        window = os_window_create(nullptr, 1280, 720);
        ws->window = window;
        kx_drop_target_init(&target, KX_MB(1));
        // Batches live in the global user-files state, so they are freed before and after each
        // test.
        for (auto& b : os_user_files_state.batches) b.state = OS_USER_FILES_FREE;
    }
    void TearDown() override {
        arena_destroy(target.arena);
        for (auto& b : os_user_files_state.batches) b.state = OS_USER_FILES_FREE;
        std::string cmd = std::string("rm -rf ") + dir;
        (void)!system(cmd.c_str());
    }
    std::string file(const char* name, u32 bytes) {
        std::string p = std::string(dir) + "/" + name;
        std::string data(bytes, 'x');
        EXPECT_TRUE(os_write_file(p.c_str(), data.data(), bytes));
        return p;
    }
    // The drop callbacks take screen positions, so tests convert client points to screen points
    // first.
    void screen(i32 cx, i32 cy, i32* x, i32* y) {
        *x = cx;
        *y = cy;
        os_win_client_to_screen(window, x, y);
    }
    // Only batches in the READY state, which the drop target hands over.
    std::vector<const OsUserFileBatch*> ready() {
        std::vector<const OsUserFileBatch*> out;
        for (auto& b : os_user_files_state.batches)
            if (b.state == OS_USER_FILES_READY) out.push_back(&b);
        return out;
    }
};

TEST_F(Drop, ThreeFilesAndAFolderMakeOneBatch) {
    std::string a = file("a.txt", 3), b = file("b.bin", 10), c = file("c", 0);
    std::string folder = std::string(dir) + "/sub";
    ASSERT_TRUE(os_make_dirs(folder.c_str()));
    const char* paths[4] = {a.c_str(), b.c_str(), folder.c_str(), c.c_str()};
    // A first field of 1 marks a drag carrying files; the text drag below uses 0 with no paths.
    OsDropData data = {1, paths, 4};
    i32 x, y;
    screen(10, 20, &x, &y);
    u32 effect = 0;
    target.vtbl->DragEnter(&target, &data, MK_LBUTTON, x, y, &effect);
    EXPECT_EQ(effect, (u32)DROPEFFECT_COPY);
    OsDragHover h = os_user_files_hover();
    EXPECT_EQ(h.active, 1u);
    EXPECT_EQ(h.count, 4u);
    // The hover reports client units, not the screen position passed in.
    EXPECT_EQ(h.x, 10.0f);
    screen(30, 40, &x, &y);
    target.vtbl->DragOver(&target, MK_LBUTTON, x, y, &effect);
    h = os_user_files_hover();
    EXPECT_EQ(h.x, 30.0f);
    EXPECT_EQ(h.count, 4u);
    // The batch takes its position from Drop, not from the last DragOver.
    target.vtbl->Drop(&target, &data, 0, x, y, &effect);
    EXPECT_EQ(effect, (u32)DROPEFFECT_COPY);
    EXPECT_EQ(os_user_files_hover().active, 0u);
    auto batches = ready();
    ASSERT_EQ(batches.size(), 1u);
    const OsUserFileBatch* batch = batches[0];
    ASSERT_EQ(batch->file_count, 4u);
    EXPECT_EQ(batch->x, 30.0f);
    EXPECT_EQ(batch->y, 40.0f);
    // Files keep the order given: the folder is third and reports size 0, and the empty file c is
    // fourth and is no directory.
    EXPECT_EQ(batch->files[1].size, 10u);
    EXPECT_EQ(batch->files[2].is_directory, 1u);
    EXPECT_EQ(batch->files[2].size, 0u);
    EXPECT_EQ(batch->files[3].is_directory, 0u);
}

TEST_F(Drop, LeaveClearsTheHoverAndDragsWithoutFilesAreRefused) {
    std::string a = file("a", 1);
    const char* paths[1] = {a.c_str()};
    OsDropData files = {1, paths, 1};
    u32 effect = 0;
    // Positions here are passed as they are, since only the hover state is checked.
    target.vtbl->DragEnter(&target, &files, MK_LBUTTON, 200, 200, &effect);
    EXPECT_EQ(os_user_files_hover().active, 1u);
    target.vtbl->DragLeave(&target);
    OsDragHover h = os_user_files_hover();
    EXPECT_EQ(h.active, 0u);
    EXPECT_EQ(h.count, 0u);
    OsDropData text = {0, nullptr, 0};
    target.vtbl->DragEnter(&target, &text, MK_LBUTTON, 200, 200, &effect);
    EXPECT_EQ(effect, (u32)DROPEFFECT_NONE);
    // A drag with no files is refused and the target stops accepting, so the Drop after it makes
    // no batch.
    EXPECT_EQ(target.accepting, 0u);
    target.vtbl->Drop(&target, &text, 0, 200, 200, &effect);
    EXPECT_EQ(effect, (u32)DROPEFFECT_NONE);
    EXPECT_TRUE(ready().empty());
}

TEST_F(Drop, PositionsAreLogicalAndVanishedFilesAreSkipped) {
    // Positions are divided by the device scale: screen-relative 300 and 150 become 200 and 100.
    kx_window_state()->device_scale = 1.5f;
    std::string a = file("a", 1);
    std::string gone = std::string(dir) + "/gone";
    const char* paths[2] = {gone.c_str(), a.c_str()};
    OsDropData data = {1, paths, 2};
    i32 x, y;
    screen(300, 150, &x, &y);
    u32 effect = 0;
    target.vtbl->Drop(&target, &data, 0, x, y, &effect);
    auto batches = ready();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]->x, 200.0f);
    EXPECT_EQ(batches[0]->y, 100.0f);
    // The missing file is dropped from the batch and the existing one stays.
    ASSERT_EQ(batches[0]->file_count, 1u);
    EXPECT_EQ(std::string(batches[0]->files[0].path), a);
}

TEST_F(Drop, PathsBeyondTheArenaAreSkippedWithAWarning) {
    arena_destroy(target.arena);
    // A 4,096-byte arena cannot hold 40 paths of more than 100 characters each, so some must be
    // left out.
    kx_drop_target_init(&target, 4096);  // room for a few paths only
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back(file((std::string(100, 'n') + std::to_string(i)).c_str(), 1));
    std::vector<const char*> paths;
    for (auto& n : names) paths.push_back(n.c_str());
    OsDropData data = {1, paths.data(), (u32)paths.size()};
    LogCapture log;
    u32 effect = 0;
    target.vtbl->Drop(&target, &data, 0, 0, 0, &effect);
    auto batches = ready();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_GT(batches[0]->file_count, 0u);
    EXPECT_LT(batches[0]->file_count, 40u);
    bool warned = false;
    // Scans every captured log line for the drop target's warning.
    for (u32 i = 0; i < log.count; ++i) warned |= strstr(log.messages[i], "drop target: paths exceed") != nullptr;
    EXPECT_TRUE(warned);
}

TEST_F(Drop, ReplayListDropsAtTheCentre) {
    std::string a = file("a", 1), b = file("b", 2), c = file("c", 3);
    // Replay lists are paths separated by '|'.
    std::string list = a + "|" + b + "|" + c;
    ASSERT_TRUE(kx_drop_replay(list.c_str()));
    OsMsg m;
    // Replay posts a thread message for the window thread; drop_files_ole then takes the list.
    ASSERT_EQ(os_win_get_thread_message(&m), 1);
    EXPECT_EQ(m.message, (u32)KX_DROP_REPLAY_MESSAGE);
    drop_files_ole(&target);
    auto batches = ready();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0]->file_count, 3u);
    OsRect client;
    os_win_get_client_rect(window, &client);
    // A replay drops at the client centre, halved with integer division.
    EXPECT_EQ(batches[0]->x, (f32)(client.right / 2));
    EXPECT_EQ(batches[0]->y, (f32)(client.bottom / 2));

    // Empty items and a path that does not exist leave nothing for the shell to turn into a data
    // object.
    ASSERT_TRUE(kx_drop_replay("|nowhere/at/all|"));
    ASSERT_EQ(os_win_get_thread_message(&m), 1);
    LogCapture log;
    drop_files_ole(&target);
    EXPECT_TRUE(log.has("entrypoint", "drop_files_ole: no shell data object for the paths (hr 80070057)"));
    drop_files_ole(&target);  // the list was taken: nothing happens
    // Still the one batch from the first replay.
    EXPECT_EQ(ready().size(), 1u);
}

TEST_F(Drop, ThreadRegistersAndQuits) {
    // A normal start reports result 1 and code 0; a failed drag-drop registration reports -1 and
    // OS_E_FAIL.
    struct Case { u32 fail; i32 result; u32 hr; } cases[] = {{0, 1, 0}, {1, -1, OS_E_FAIL}};
    for (const Case& c : cases) {
        os_win_fake()->fail_drag_drop = c.fail;
        // Clears the result, so the loop below waits for this thread's outcome.
        kx_drop_reset();
        OsThread* t = os_thread_create(kx_drop_thread_main, (void*)(uintptr_t)window);
        ASSERT_NE(t, nullptr);
        while (kx_drop_result() == 0) usleep(100);
        EXPECT_EQ(kx_drop_result(), c.result);
        EXPECT_EQ(kx_drop_hresult(), c.hr);
        if (c.result == 1) {
            EXPECT_EQ(os_win_fake()->drag_drop_registered, 1u);
            // WM_QUIT ends the thread's message loop, and the thread unregisters before returning.
            os_win_post_thread_message(WM_QUIT);
        }
        EXPECT_TRUE(os_thread_join(t, 5000000));
        // Whether registration worked or failed, nothing stays registered once the thread has
        // ended.
        EXPECT_EQ(os_win_fake()->drag_drop_registered, 0u);
    }
}

}  // namespace
