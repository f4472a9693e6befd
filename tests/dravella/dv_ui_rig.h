// The game UI on a bare world: the main lane's context, a headless GPU device on the stand-in, the
// private fontconfig setup (DejaVu only, so the game's family names fall back the same way on every
// machine; dv_ui_fonts.h), a window of the test's size, the game's singletons the UI root reads, and dv_ui_init.
// No asset system: no image is requested. Text is measured by the UI tests' stub (10 per byte, 20
// high). frame() runs the root as the game frame does and keeps the frame's commands in `probe`.
//
// Tests fill the singletons and `input` before a frame (frame() clears the per-frame key flags
// afterwards) and read the probe, the DvUi block and the fake window's cursor.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "dravella/dravella.h"
#include "dravella/dv_audio.h"
#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_trial.h"
#include "dravella/dv_ui.h"
#include "dravella/dv_ui_widgets.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/input_state.h"
#include "dv_ui_fonts.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"
#include "os/os_window.h"
#include "ui/ui_test_support.h"
#include "ui_probe.h"

struct DvUiRig {
    EcsWorld* w = nullptr;
    Arena* arena = nullptr;
    Allocator alloc = {};
    DvUi* ui = nullptr;
    InputSystem* input = nullptr;
    DvHud* hud = nullptr;
    DvFlow* flow = nullptr;
    DvActions* actions = nullptr;
    DvClock* clock = nullptr;
    DvCareer* career = nullptr;
    DvBanter* banter = nullptr;
    DvCarRef* car_ref = nullptr;
    DvSettings* settings = nullptr;
    DvTrial* trial = nullptr;
    DvReplay* replay = nullptr;
    f32* app_step = nullptr;
    UiProbe probe;

    template <typename T>
    T* add(const char* name) {
        const i32 id = ecs_resource_ensure(w, sizeof(T), alignof(T), name);
        T* p = (T*)ecs_resource_get_or_alloc(w, id);
        memset((void*)p, 0, sizeof(T));
        return p;
    }

    void open(u32 width = 1280, u32 height = 720) {
        gpu_test_main_lane();
        dv_ui_fonts_setup();
        ASSERT_NE(gpu_test_start(0, 0), nullptr);
        os_win_reset();
        ui_test_window() = KxDisplayMetrics{width, height, 1.0f, 1.0f, 0, 0, 0, 0};
        ui_set_display_metrics_hook(ui_test_display_metrics);
        arena = arena_create(KX_MB(64), KX_MB(1));
        allocator_from_arena(&alloc, arena);
        w = ecs_world_create_default();
        input = add<InputSystem>("InputSystem");
        input_state_default(input);
        hud = add<DvHud>("DvHud");
        hud->best_lap = hud->last_lap = -1.0;
        flow = add<DvFlow>("DvFlow");
        actions = add<DvActions>("DvActions");
        clock = add<DvClock>("DvClock");
        clock->dt = 1.0f / 60.0f;
        career = add<DvCareer>("DvCareer");
        banter = add<DvBanter>("DvBanter");
        car_ref = add<DvCarRef>("DvCarRef");
        settings = add<DvSettings>("DvSettings");
        trial = add<DvTrial>("DvTrial");
        replay = add<DvReplay>("DvReplay");
        app_step = add<f32>("AppMemory");
        *app_step = 1.0f / 60.0f;
        dv_ui_init(w, &alloc);
        ui = (DvUi*)ecs_resource_get(w, ecs_resource_find(w, "DvUi"));
        ASSERT_NE(ui, nullptr);
        ASSERT_NE(ui->ui, nullptr);
        Lyt_SetCurrentContext(ui->ui->lyt);
        Lyt_SetMeasureTextFunction(ui_test_measure, nullptr);
    }

    void close() {
        if (gpu_is_initialized() && gpu_device()->frame_open) gpu_end_frame();
        if (w) ecs_world_destroy(w);
        w = nullptr;
        Lyt_SetCurrentContext(nullptr);
        Lyt_SetMeasureTextFunction(nullptr, nullptr);
        ui_set_display_metrics_hook(nullptr);
        if (ui) ui_test_release(ui->ui);
        ui = nullptr;
        if (arena) arena_destroy(arena);
        arena = nullptr;
    }

    // One UI root frame; the frame's commands stay in `probe`.
    void frame() {
        tctx_reset_scratch();
        if (gpu_device()->frame_open) gpu_end_frame();
        gpu_begin_frame();
        dv_ui_frame(w);
        probe.take(ui->ui);
        for (InputButton& k : input->keys) {
            if (k.released) k.down = 0;
            k.pressed = k.released = 0;
        }
        input->mouse_dx = input->mouse_dy = 0;
    }
    void frames(u32 n) {
        for (u32 i = 0; i < n; ++i) frame();
    }

    // One UI frame holding only `draw` inside a fixed column (the screens' pages tested alone),
    // with the root's button bookkeeping around it; the frame's commands stay in `probe`.
    void column_frame(const char* id, f32 width, u16 gap, const std::function<void()>& draw) {
        tctx_reset_scratch();
        if (gpu_device()->frame_open) gpu_end_frame();
        gpu_begin_frame();
        ui_begin_frame(ui->ui, input, 1.0f / 60.0f);
        ui->hover_id_prev = ui->hover_id;
        ui->hover_id = 0;
        if (input->keys[KX_KEY_MOUSE_LEFT].pressed) ui->pressed_id = 0;
        UIWidgetDesc col = {};
        col.id = ui_id(id);
        col.sizing.width = Lyt_SizingAxis{width, width, LYT_SIZING_FIXED};
        col.childGap = gap;
        col.layoutDirection = LYT_TOP_TO_BOTTOM;
        Lyt__OpenElement();
        ui_widget_submit(&col);
        draw();
        Lyt__CloseElement();
        if (input->keys[KX_KEY_MOUSE_LEFT].released) ui->pressed_id = 0;
        ui_end_frame(ui->ui);
        probe.take(ui->ui);
        for (InputButton& k : input->keys) {
            if (k.released) k.down = 0;
            k.pressed = k.released = 0;
        }
    }

    void move(f32 x, f32 y) {
        input->mouse_dx = x - input->mouse_x;
        input->mouse_dy = y - input->mouse_y;
        input->mouse_x = x;
        input->mouse_y = y;
    }
    void press() { input->keys[KX_KEY_MOUSE_LEFT] = InputButton{1, 1, 0}; }
    void release() { input->keys[KX_KEY_MOUSE_LEFT] = InputButton{1, 0, 1}; }
    // Moves the pointer to the centre of the element of the last layout.
    void point_at(const char* name, i32 index = -1) {
        const Lyt_ElementData e = UiProbe::element(name, index);
        ASSERT_TRUE(e.found) << name;
        move(e.boundingBox.x + e.boundingBox.width * 0.5f, e.boundingBox.y + e.boundingBox.height * 0.5f);
    }

    // The race HUD on: racing with the HUD switch on and a race set up.
    void racing() {
        flow->state = DV_FLOW_RACING;
        flow->revealed = 1;
        hud->hud_visible = 1;
        hud->menu_mode = 0;
    }
};

struct DvUiRigTest : ::testing::Test {
    DvUiRig rig;
    void SetUp() override { rig.open(); }
    void TearDown() override { rig.close(); }
};
