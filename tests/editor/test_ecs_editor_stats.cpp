// The STATS view: number formats, the header from the perf history, the chart's bars and budget
// line, the tiles from the GPU counters and memory trackers, streaming without assets, and the
// editor's "Entities" tile.
#include "ecs_editor_prompt_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_stats.h"
#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/gpu_memory_tracker.h"
#include "engine/host/kx_perf_stats.h"

namespace {

// Every test starts on view 2, the view whose "StatsTile", "StatsBar" and "StatsHeader" elements
// the tests read. The test also starts with a full history of 10 ms frames, so each chart bar has
// a sample before the first frame.
struct EcsEditorStats : PromptRigTest {
    void SetUp() override {
        PromptRigTest::SetUp();
        prompt()->active_view = 2;
        fill_history(10.0f);
    }
    // Pushes one sample per chart bar, so the whole visible history takes the value of `ms`. The
    // 4.0 in the second argument is what tile 0 later shows as "4.0". The history is global, so a
    // call replaces whatever earlier frames or tests left in view.
    static void fill_history(f32 ms) {
        for (int i = 0; i < EDITOR_STATS_BARS; ++i) perf_history_push(ms, 4.0f, 0.0f);
    }
    // A frame whose "previous frame" GPU counters are these.
    void frame_with(u32 draws, u32 indirect, u64 triangles) {
        // The counters live in shared global state, not in the rig. Resetting the whole struct
        // first keeps fields that a test does not set at zero.
        GpuFrameStats* current = &gpu_frame_stats_state()->current;
        *current = GpuFrameStats{};
        current->draw_calls = draws;
        current->indirect_draws = indirect;
        current->triangles = triangles;
        frame();
    }
    // The tile's texts in layout order: [0] is the label, [1] the value, and [2] the unit or note
    // when there is one.
    std::vector<std::string> tile(u32 k) { return texts_in(ui_idi("StatsTile", k)); }
    // Returns only a rectangle command with that id, so an element that was not drawn, or was
    // drawn only as text, yields nullptr.
    const Lyt_RenderCommand* command(Lyt_ElementId id) {
        for (const Lyt_RenderCommand& c : rig.commands)
            if (c.id == id.id && c.commandType == LYT_RENDER_COMMAND_TYPE_RECTANGLE) return &c;
        return nullptr;
    }
};

// Exact per-channel equality; the colours compared come straight from theme palettes, so no
// tolerance is needed.
bool same(Lyt_Color a, Lyt_Color b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

}  // namespace

// Digits group by threes with spaces. Triangles stay plain below 1000, take one decimal with "K"
// and two with "M". 999999 reads "1000.0 K", so rounding up does not move it to the next unit.
// Memory switches units at exactly 1 GiB: (1<<30)-(1<<20) is 1023 MiB and reads "1023.0 MB", while
// 3<<29 is 1.5 GiB and reads "1.50 GB".
TEST(EditorStatsNumbers, GroupsDigitsScalesTrianglesAndMemory) {
    struct Group {
        u64 v;
        const char* text;
    } groups[] = {{0, "0"}, {999, "999"}, {1000, "1 000"}, {12345, "12 345"}, {1234567, "1 234 567"}};
    for (const Group& g : groups) {
        char out[32];
        editor_stats_group_digits(g.v, out, sizeof out);
        EXPECT_STREQ(out, g.text);
    }
    struct Scaled {
        u64 v;
        const char* text;
        const char* unit;
    } tris[] = {{999, "999", ""}, {1500, "1.5", "K"}, {999999, "1000.0", "K"}, {2500000, "2.50", "M"}},
      mem[] = {{(1ull << 30) - (1ull << 20), "1023.0", "MB"}, {1ull << 30, "1.00", "GB"}, {3ull << 29, "1.50", "GB"}};
    for (const Scaled& s : tris) {
        char out[32];
        const char* unit = nullptr;
        editor_stats_triangles(s.v, out, sizeof out, &unit);
        EXPECT_STREQ(out, s.text);
        EXPECT_STREQ(unit, s.unit);
    }
    for (const Scaled& s : mem) {
        char out[32];
        const char* unit = nullptr;
        editor_stats_memory(s.v, out, sizeof out, &unit);
        EXPECT_STREQ(out, s.text);
        EXPECT_STREQ(unit, s.unit);
    }
}

TEST_F(EcsEditorStats, DrawCallsAndTrianglesReadFromThePreviousFramesCounters) {
    // The same counters are set on both sides of a plain frame, so the tile shows them whichever
    // frame's values it reads.
    frame_with(12345, 7, 999);
    frame();
    frame_with(12345, 7, 999);
    EXPECT_TRUE(shows_in(ui_idi("StatsTile", 2), "DRAW CALLS"));
    EXPECT_TRUE(shows_in(ui_idi("StatsTile", 2), "12 345"));
    EXPECT_TRUE(shows_in(ui_idi("StatsTile", 2), "7 indirect"));
    struct Case {
        u64 triangles;
        u32 indirect;
        const char* value;
        const char* note;  // "" none
    } cases[] = {
        {999, 0, "999", ""}, {1500, 0, "1.5", "K"}, {2500000, 0, "2.50", "M"},
        {999, 2, "999", "direct"}, {1500, 2, "1.5", "K direct"}, {2500000, 2, "2.50", "M direct"},
    };
    // With any indirect draws, the triangle tile's note gains "direct", as "K direct" does, and it
    // shows it even when there is no unit.
    for (const Case& c : cases) {
        frame_with(10, c.indirect, c.triangles);
        std::vector<std::string> t = tile(3);
        ASSERT_GE(t.size(), 2u) << c.triangles;
        EXPECT_EQ(t[0], "TRIANGLES");
        EXPECT_EQ(t[1], c.value) << c.triangles;
        EXPECT_EQ(t.size() > 2 ? t[2] : std::string(), c.note) << c.triangles << " " << c.indirect;
    }
    frame_with(10, 0, 0);
    EXPECT_EQ(tile(2).size(), 2u) << "no indirect note without indirect draws";
    // In this build tile 1 reads "off" and names the build flag that would turn GPU timing on.
    EXPECT_TRUE(shows_in(ui_idi("StatsTile", 1), "off"));
    EXPECT_TRUE(shows_in(ui_idi("StatsTile", 1), "build with GPU_TIMING_ENABLED"));
    EXPECT_TRUE(shows_in(ui_idi("StatsTile", 6), "live"));
}

// 16.666 ms rounds to "16.7", and 1000 / 16.666 = 60.002 shows as "60". With every sample equal,
// p99 is the same 16.7 ms.
TEST_F(EcsEditorStats, TheHeaderShowsAverageFpsAndP99) {
    fill_history(16.666f);
    frame();
    frame();
    EXPECT_TRUE(shows_in(ui_id("StatsHeader"), "16.7"));
    EXPECT_TRUE(shows_in(ui_id("StatsHeader"), "60"));
    EXPECT_TRUE(shows_in(ui_id("StatsHeader"), "p99 16.7 ms"));
    EXPECT_TRUE(shows_in(ui_idi("StatsTile", 0), "4.0"));
}

// Pushing EDITOR_STATS_BARS - 3 samples and then three more puts the 30, 14 and 16.6 ms frames on
// bars 93 to 95, the last three.
TEST_F(EcsEditorStats, BarsScaleTo28MsTurnAmberOverTheBudgetAndTheBudgetLineSitsAt16_6) {
    for (int i = 0; i < EDITOR_STATS_BARS - 3; ++i) perf_history_push(10.0f, 1.0f, 0.0f);
    perf_history_push(30.0f, 1.0f, 0.0f);
    perf_history_push(14.0f, 1.0f, 0.0f);
    perf_history_push(16.6f, 1.0f, 0.0f);
    frame();
    frame();
    const EditorTheme* t = &core->theme;
    struct Case {
        u32 bar;
        f32 height;
        bool amber;
    } cases[] = {{93, 88.0f, true}, {94, 44.0f, false}, {95, 88.0f * 16.6f / 28.0f, false}};
    for (const Case& c : cases) {
        EXPECT_NEAR(box(ui_idi("StatsBar", c.bar)).height, c.height, 1e-3) << c.bar;
        const Lyt_RenderCommand* r = command(ui_idi("StatsBar", c.bar));
        ASSERT_NE(r, nullptr) << c.bar;
        EXPECT_TRUE(same(r->renderData.rectangle.backgroundColor, c.amber ? t->palette2[22] : t->palette3[4])) << c.bar;
    }
    EXPECT_FLOAT_EQ(editor_stats_bar_height(30.0f), 88.0f);
    EXPECT_FLOAT_EQ(editor_stats_bar_height(-1.0f), 0.0f);
    const Lyt_BoundingBox chart = box(ui_id("StatsChart")), line = box(ui_id("StatsBudget"));
    // The budget line sits 88 - 88 * 16.6 / 28 = 35.82857 px below the chart's top.
    EXPECT_NEAR(line.y - chart.y, 35.82857, 1e-3);
    EXPECT_FLOAT_EQ(line.height, 1.0f);
    EXPECT_FLOAT_EQ(chart.height, 88.0f);
}

TEST_F(EcsEditorStats, MemoryFromOneGibibyteReadsInGigabytes) {
    // Only the address of `owner` is used, as the key that untrack later matches.
    static int owner;
    // What the process holds already is not known here (the boundary itself is in the number
    // table above); one tracked gibibyte more always reads in gigabytes.
    gpu_memory_track(&owner, "stats test", GPU_MEMORY_BUFFER, 1ull << 30, nullptr, 0);
    frame();
    gpu_memory_untrack(&owner);
    ASSERT_EQ(tile(4).size(), 3u);
    EXPECT_EQ(tile(4)[0], "MEMORY");
    EXPECT_EQ(tile(4)[2], "GB");
    // Two decimals means the '.' is the third character from the end, as in "1.00".
    EXPECT_EQ(tile(4)[1].find('.'), tile(4)[1].size() - 3) << "two decimals: " << tile(4)[1];
}

TEST_F(EcsEditorStats, TheEntitiesTileCountsTheListedEntitiesAndTheGridKeepsItsColumns) {
    entity("A");
    entity("B");
    entity("C");
    frame();
    frame();
    EXPECT_EQ(tile(7), (std::vector<std::string>{"ENTITIES", "3"}));
    // Two full rows: the eighth tile ends where the grid ends.
    const Lyt_BoundingBox grid = box(ui_id("StatsGrid")), last = box(ui_idi("StatsTile", 7));
    EXPECT_NEAR(last.x + last.width, grid.x + grid.width, 1.0f);
    EXPECT_TRUE(shows_in(ui_idi("StatsTile", 5), "MB/s"));

    // Seven tiles alone: the last row ends in an empty cell that fills the rest of the row.
    EditorStatsState state = {};
    rig.editor->ui_hidden = 1;
    for (int i = 0; i < 2; ++i)
        rig.frame([&] {
            EditorStatsViewCtx ctx = {&state, &core->theme, &rig.input, rig.ui, rig.app.dt, nullptr, nullptr, 0};
            editor_stats_view_body(&ctx);
        });
    EXPECT_FALSE(laid_out(ui_idi("StatsTile", 7)));
    const Lyt_BoundingBox grid7 = box(ui_id("StatsGrid")), sixth = box(ui_idi("StatsTile", 6));
    // A gap of more than 20 px after the sixth tile shows that the empty cell, not the tiles,
    // takes the rest of row 1.
    EXPECT_LT(sixth.x + sixth.width + 20.0f, grid7.x + grid7.width);
    EXPECT_NEAR(box(ui_idi("StatsRow", 1)).width, box(ui_idi("StatsRow", 0)).width, 1.0f);
    EXPECT_EQ(tile(5)[1], "-") << "no asset system: no streaming";
}

// The same tests, with the rig opened without an asset system.
struct EcsEditorStatsNoAssets : EcsEditorStats {
    EditorRigOptions open_options() override {
        EditorRigOptions o;
        o.assets = false;
        return o;
    }
};

TEST_F(EcsEditorStatsNoAssets, StreamingReadsADashWithoutAnAssetSystem) {
    frame();
    frame();
    EXPECT_EQ(tile(5), (std::vector<std::string>{"STREAMING", "-", "MB/s"}));
}

TEST_F(EcsEditorStats, TheEntitiesTileCountsThePrefabStagesEntitiesWhileOneIsOpen) {
    entity("A");
    entity("B");
    // The scene holds A, B, Crate and Lid, which is 4 entities. Once the stage is open, the tile
    // counts only the stage's 2 entities.
    AssetHandle prefab = make_prefab("Crate");  // adds Crate and its Lid to the scene
    ASSERT_NE(prefab, 0u);
    frames(2);
    EXPECT_EQ(tile(7), (std::vector<std::string>{"ENTITIES", "4"}));
    ASSERT_TRUE(run("prefab.open", asset_get_path(rig.assets, prefab)).ok);
    frames(3);
    ASSERT_NE(core->stage_root, 0u);
    EXPECT_EQ(tile(7), (std::vector<std::string>{"ENTITIES", "2"}));
}
