// UI system creation and frame: defaults and capacities, the frame's steps, frame storage and the
// keyboard focus lag.
#include <stdlib.h>
#include <string.h>

#include <set>

#include "lib/memory.h"
#include "lib/thread_context.h"
#include "ui_test_support.h"

namespace {

// Names every tracked arena record that has a name. The creation test uses it to check that each
// UI arena was registered.
std::set<std::string> tracked_arena_names(void) {
    std::set<std::string> names;
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    for (u32 i = 0; i < s->count; ++i)
        if (s->records[i].name) names.insert(s->records[i].name);
    return names;
}

// The test is against the arena's whole reserved range, not only the part in use.
bool inside(const void* p, const Arena* a) {
    const u8* b = (const u8*)p;
    return b >= a->buffer && b < a->buffer + a->reserved;
}

}  // namespace

using UISystemTest = UIFixture;

// With no descriptor, every capacity takes its default, and the window reports 1280x720 at ratio
// 1.
TEST_F(UISystemTest, CreateTakesEveryDefault) {
    make(nullptr);
    ASSERT_NE(ui, nullptr);
    EXPECT_TRUE(ui->initialized);
    EXPECT_EQ(ui->lyt->maxElementCount, 8192);
    EXPECT_EQ(ui->lyt->maxMeasureTextCacheWordCount, 65536);
    EXPECT_EQ(ui->max_quads, 32768u);
    EXPECT_EQ(ui->max_glyphs, 32768u);
    EXPECT_EQ(ui->initial_quads, 8192u);
    EXPECT_EQ(ui->initial_glyphs, 1024u);
    EXPECT_EQ(ui->font_slots, 32u);
    EXPECT_EQ(ui->font_page_budget, 25165824u);
    EXPECT_EQ(ui->smooth.capacity, 1024u);
    EXPECT_EQ(ui->smooth.frame, 1u);
    EXPECT_EQ(ui->render_target, 0u);
    EXPECT_EQ(ui->backdrop_filters, 0u);
    EXPECT_EQ(ui->quad_staging_capacity, 8192u);
    EXPECT_EQ(ui->glyph_staging_capacity, 1024u);
    // The per-user folder of this test process, then the program's folder, then "fontcache".
    std::string want = gpu_test_app_data();
    EXPECT_EQ(strncmp(ui->font_cache_dir, want.c_str(), want.size()), 0) << ui->font_cache_dir;
    EXPECT_STREQ(strrchr(ui->font_cache_dir, '/'), "/fontcache");
    std::set<std::string> names = tracked_arena_names();
    for (const char* n : {"ui: system + lyt", "ui: lyt", "ui: frame storage", "ui: fonts", "ui: font families",
                          "ui: font page retire", "ui: quad staging", "ui: glyph staging", "ui: text-shadow jobs",
                          "ui: backdrop jobs", "ui: paint records"})
        EXPECT_TRUE(names.count(n)) << n;
    // The window's size at its device pixel ratio.
    EXPECT_EQ(ui->width, 1280u);
    EXPECT_EQ(ui->height, 720u);
    EXPECT_EQ(ui->dpr, 1.0f);
}

// An element count below 2048 is raised to 2048; 5000 is kept, and 0 gives 8192. The initial glyph
// count 50000 is cut to the 32768 ceiling. A ceiling of 512 also caps the initial glyphs at 512,
// and initial quads of 10000 are cut to the 4096 ceiling. The GPU buffers start at the initial
// counts, and glyph staging is the smaller of the glyph ceiling and 1024.
TEST_F(UISystemTest, CapacitiesFromTheDescriptor) {
    struct Case {
        u32 max_elements, max_glyphs, initial_glyphs, max_quads, initial_quads;
        i32 elements;
        u32 glyph_cap, glyph_start, quad_cap, quad_start;
    } cases[] = {
        {1000, 0, 0, 0, 0, 2048, 32768, 1024, 32768, 8192},
        {2048, 0, 0, 0, 0, 2048, 32768, 1024, 32768, 8192},
        {5000, 0, 0, 0, 0, 5000, 32768, 1024, 32768, 8192},
        {0, 0, 50000, 0, 0, 8192, 32768, 32768, 32768, 8192},
        {0, 512, 0, 4096, 10000, 8192, 512, 512, 4096, 4096},
    };
    for (const Case& c : cases) {
        UIInitDesc d = {};
        d.max_elements = c.max_elements;
        d.max_glyphs = c.max_glyphs;
        d.initial_glyphs = c.initial_glyphs;
        d.max_quad_instances = c.max_quads;
        d.initial_quad_instances = c.initial_quads;
        make(&d);
        ASSERT_NE(ui, nullptr);
        EXPECT_EQ(ui->lyt->maxElementCount, c.elements) << c.max_elements;
        EXPECT_EQ(ui->max_glyphs, c.glyph_cap);
        EXPECT_EQ(ui->initial_glyphs, c.glyph_start);
        EXPECT_EQ(ui->gpu.capacity[UI_BUFFER_GLYPH], c.glyph_start);
        EXPECT_EQ(ui->max_quads, c.quad_cap);
        EXPECT_EQ(ui->initial_quads, c.quad_start);
        EXPECT_EQ(ui->gpu.capacity[UI_BUFFER_QUAD], c.quad_start);
        EXPECT_EQ(ui->glyph_staging_capacity, c.glyph_cap < 1024 ? c.glyph_cap : 1024u);
        // The current layout context is cleared before release so that the released system's
        // context is not left current.
        Lyt_SetCurrentContext(nullptr);
        ui_test_release(ui);
        ui = nullptr;
    }
}

// An empty folder stays empty and an ordinary path is kept as given. A 700-character path is kept
// to its first 511 characters.
TEST_F(UISystemTest, FontCacheFolder) {
    std::string long_dir(700, 'd');
    struct Case {
        const char* dir;
        std::string want;
    } cases[] = {
        {"", ""},                          // an empty folder disables the cache
        {"/tmp/ui cache", "/tmp/ui cache"},
        {long_dir.c_str(), std::string(511, 'd')},
    };
    for (const Case& c : cases) {
        UIInitDesc d = {};
        d.font_cache_dir = c.dir;
        make(&d);
        EXPECT_EQ(std::string(ui->font_cache_dir), c.want);
        Lyt_SetCurrentContext(nullptr);
        ui_test_release(ui);
        ui = nullptr;
    }
}

// Creation reads the display metrics, and each frame start reads them again. Width, height, device
// pixel ratio and layout dimensions all follow the new values.
TEST_F(UISystemTest, WindowSizeFollowsTheDisplayMetricsEveryFrame) {
    ui_test_window() = KxDisplayMetrics{800, 600, 2.0f, 2.0f, 0, 0, 0, 0};
    make();
    EXPECT_EQ(ui->width, 800u);
    EXPECT_EQ(ui->dpr, 2.0f);
    EXPECT_EQ(ui->lyt->layoutDimensions.width, 800.0f);
    ui_test_window() = KxDisplayMetrics{1024, 768, 1.5f, 1.5f, 0, 0, 0, 0};
    begin();
    EXPECT_EQ(ui->width, 1024u);
    EXPECT_EQ(ui->height, 768u);
    EXPECT_EQ(ui->dpr, 1.5f);
    EXPECT_EQ(ui->lyt->layoutDimensions.height, 768.0f);
    ui_end_frame(ui);
}

// The frame start sets the layout context current, counts frame 1 and stores dt. It moves focus_id
// into prev_focus_id and clears focus_id, advances smooth.frame to 2, copies the pointer and
// empties frame storage.
TEST_F(UISystemTest, FrameStartSteps) {
    make();
    InputSystem input;
    input_state_default(&input);
    input.mouse_x = 30;
    input.mouse_y = 40;
    input.keys[KX_KEY_MOUSE_LEFT].down = 1;
    ui->focus_id = 77;
    void* old = ui_frame_alloc(64);
    begin(&input, 0.25f);
    EXPECT_EQ(Lyt_GetCurrentContext(), ui->lyt);
    EXPECT_EQ(ui->frame, 1u);
    EXPECT_EQ(ui->dt, 0.25f);
    EXPECT_EQ(ui->prev_focus_id, 77u);
    EXPECT_EQ(ui->focus_id, 0u);
    EXPECT_EQ(ui->smooth.frame, 2u);
    EXPECT_EQ(ui->lyt->pointerPosition.x, 30.0f);
    EXPECT_EQ(ui->lyt->pointerPosition.y, 40.0f);
    // After emptying, the arena's position is at or below the offset of the block allocated before
    // begin.
    EXPECT_EQ(ui->frame_arena->position <= (u64)((u8*)old - ui->frame_arena->buffer), true) << "storage emptied";
    ui_end_frame(ui);

    // Drag-scroll suppression lasts while Mouse Left is held.
    ui_suppress_drag_scroll(ui);
    begin(&input);
    EXPECT_TRUE(ui->drag_scroll_suppressed);
    ui_end_frame(ui);
    input.keys[KX_KEY_MOUSE_LEFT].down = 0;
    begin(&input);
    EXPECT_FALSE(ui->drag_scroll_suppressed);
    ui_end_frame(ui);
}

// At frame end, texts are copied into frame storage with a terminator, so later changes to the
// caller's buffer do not reach them. A second ui_end_frame leaves the command array and the copied
// text pointer as they were.
TEST_F(UISystemTest, TextsSurviveTheirBuffersAndASecondEndDoesNothing) {
    make();
    begin();
    char buffer[16];
    strcpy(buffer, "hello");
    Lyt__OpenElement();
    Lyt_ElementDeclaration d = {};
    d.id = ui_id("root");
    Lyt__ConfigureOpenElement(d);
    Lyt_TextElementConfig cfg = {};
    Lyt__OpenTextElement(Lyt_String{0, 5, buffer}, Lyt__StoreTextElementConfig(&cfg));
    Lyt__CloseElement();
    ui_end_frame(ui);
    strcpy(buffer, "XXXXX");

    Lyt_RenderCommand* text = nullptr;
    for (i32 i = 0; i < ui->commands.length; ++i)
        if (ui->commands.internalArray[i].commandType == LYT_RENDER_COMMAND_TYPE_TEXT) text = &ui->commands.internalArray[i];
    ASSERT_NE(text, nullptr);
    Lyt_StringSlice s = text->renderData.text.stringContents;
    EXPECT_EQ(std::string(s.chars, (size_t)s.length), "hello");
    EXPECT_EQ(s.baseChars, s.chars);
    EXPECT_TRUE(inside(s.chars, ui->frame_arena));
    EXPECT_EQ(s.chars[s.length], 0);

    Lyt_RenderCommandArray kept = ui->commands;
    ui_end_frame(ui);
    EXPECT_EQ(ui->commands.internalArray, kept.internalArray);
    EXPECT_EQ(ui->commands.length, kept.length);
    EXPECT_EQ(text->renderData.text.stringContents.chars, s.chars) << "not copied again";
}

// ui_wants_keyboard reports the focus of the previous frame. Focus taken in the first frame shows
// only in the second. The third frame takes no focus, so the fourth reports false.
TEST_F(UISystemTest, KeyboardFocusLagsOneFrame) {
    make();
    EXPECT_FALSE(ui_wants_keyboard(ui));
    begin();
    ui->focus_id = ui_id("field").id;  // a text field takes focus in this frame
    EXPECT_FALSE(ui_wants_keyboard(ui));
    ui_end_frame(ui);
    begin();
    ui->focus_id = ui_id("field").id;
    EXPECT_TRUE(ui_wants_keyboard(ui));
    ui_end_frame(ui);
    begin();  // released in the last frame
    ui_end_frame(ui);
    begin();
    EXPECT_FALSE(ui_wants_keyboard(ui));
    ui_end_frame(ui);
    EXPECT_FALSE(ui_wants_keyboard(nullptr));
}

// With no current system, allocations come from the thread's temp[0], 16-byte aligned, and
// ui_frame_copy returns its source pointer unchanged.
TEST_F(UISystemTest, FrameMemory) {
    make();
    Lyt_SetCurrentContext(nullptr);
    // Without a current UI system: the thread's temporary memory.
    void* p = ui_frame_alloc(32);
    EXPECT_TRUE(inside(p, tctx_get()->temp[0]));
    EXPECT_EQ((uintptr_t)p % 16, 0u);
    const char bytes[] = "abc";
    EXPECT_EQ(ui_frame_copy(bytes, 3), (void*)bytes);

    // Inside a frame, allocations come from the frame arena, zeroed and 16-byte aligned. The copy
    // of 3 bytes gains a terminator, and a null source gives null.
    begin();
    u8* q = (u8*)ui_frame_alloc(48);
    EXPECT_TRUE(inside(q, ui->frame_arena));
    EXPECT_EQ((uintptr_t)q % 16, 0u);
    for (u32 i = 0; i < 48; ++i) EXPECT_EQ(q[i], 0);
    char* c = (char*)ui_frame_copy(bytes, 3);
    EXPECT_TRUE(inside(c, ui->frame_arena));
    EXPECT_STREQ(c, "abc");
    EXPECT_EQ(ui_frame_copy(nullptr, 3), nullptr);
    ui_end_frame(ui);
    // A layout context of no UI system does not count as one.
    Lyt_Context* foreign = (Lyt_Context*)calloc(1, sizeof(Lyt_Context));
    Lyt_SetCurrentContext(foreign);
    EXPECT_EQ(ui_current(), nullptr);
    EXPECT_TRUE(inside(ui_frame_alloc(16), tctx_get()->temp[0]));
    Lyt_SetCurrentContext(nullptr);
    free(foreign);
}

// Each entry point accepts a null system: it does nothing or returns 0 or false.
TEST_F(UISystemTest, NullSystemCallsDoNothing) {
    ui_begin_frame(nullptr, nullptr, 0.1f);
    ui_end_frame(nullptr);
    ui_suppress_drag_scroll(nullptr);
    EXPECT_EQ(ui_render_target(nullptr), 0u);
    EXPECT_FALSE(ui_wants_keyboard(nullptr));
}
