// The IO system in the ECS flush on one and four lanes: the main lane registers and queues it,
// every lane flushes, each submitted slot is worked exactly once, and the results are the same.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../ecs/ecs_test_support.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/ecs/ecs_schedule.h"
#include "os/os_files.h"

namespace {

struct LaneRun {
    std::vector<u32> ok;
    std::vector<u64> sizes;
    u32 done = 0;
};

// Sixteen status checks: slot i names i + 1 files, of which the last is missing for odd i.
LaneRun run_on(u32 lanes, const std::string& dir) {
    LaneRun out;
    EditorThumbnails* t = (EditorThumbnails*)calloc(1, sizeof(EditorThumbnails));
    std::vector<std::vector<EditorThumbnailInput>> inputs(EDITOR_THUMBNAIL_IO_SLOTS);
    std::vector<std::string> names;
    for (u32 i = 0; i < 20; ++i) names.push_back(dir + "/f" + std::to_string(i));
    for (u32 i = 0; i < EDITOR_THUMBNAIL_IO_SLOTS; ++i) {
        EditorThumbnailIoSlot* s = &t->io_slots[i];
        for (u32 k = 0; k <= i; ++k) {
            const bool missing = (i & 1) && k == i;
            inputs[i].push_back(EditorThumbnailInput{(char*)(missing ? "/nonexistent/file" : names[k % 20].c_str()), 0, 0, 0, 0});
        }
        s->kind = EDITOR_THUMBNAIL_IO_STAT;
        s->inputs = inputs[i].data();
        s->input_count = (u32)inputs[i].size();
        s->state.store(EDITOR_THUMBNAIL_IO_SUBMITTED);
    }
    ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
        if (lane == 0) {
            editor_thumbnails_resource_init(w);
            ecs_editor_register_thumbnails_io(w);  // no service yet: nothing
            EXPECT_EQ(editor_thumbnails_service(w), nullptr);
            *(EditorThumbnails**)ecs_resource_get(w, ecs_resource_find(w, "EcsEditorThumbnails")) = t;
        }
        ecs_test_barrier();
        ecs_defer_begin(w);
        ecs_editor_register_thumbnails_io(w);
        ecs_flush_dt(w, 0.0f);
        ecs_defer_end(w);
        ecs_test_barrier();
        if (lane == 0) ecs_world_destroy(w);
    });
    for (EditorThumbnailIoSlot& s : t->io_slots) {
        out.done += s.state.load() == EDITOR_THUMBNAIL_IO_DONE;
        out.ok.push_back(s.ok);
        out.sizes.push_back(s.inputs[0].size);
    }
    free(t);
    return out;
}

}  // namespace

TEST(ThumbIoLanes, OneAndFourLanesWorkEverySlotOnceAlike) {
    char pattern[] = "/tmp/kx_thumb_lanes_XXXXXX";
    const std::string dir = mkdtemp(pattern);
    for (u32 i = 0; i < 20; ++i) {
        FILE* f = fopen((dir + "/f" + std::to_string(i)).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (u32 k = 0; k <= i; ++k) fputc('x', f);
        fclose(f);
    }
    const LaneRun one = run_on(1, dir), four = run_on(4, dir);
    EXPECT_EQ(one.done, 16u);
    EXPECT_EQ(four.done, 16u);
    EXPECT_EQ(one.ok, four.ok);
    EXPECT_EQ(one.sizes, four.sizes);
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(one.ok[i], (i & 1) ? 0u : 1u) << i;
    EXPECT_EQ(one.sizes[0], 1u);
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}
