// A UI system per test: a fresh per-user folder, the main lane's context, a headless GPU device on
// the stand-in, the window's metrics from the test, a measure stub (10 per byte, 20 high), and
// the system's arenas released after the test (the engine never destroys a UI system).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "engine/gpu/gpu_frame.h"
#include "engine/input_state.h"
#include "engine/ui/lyt_internal.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_widget.h"
#include "gpu/gpu_test_support.h"

inline KxDisplayMetrics& ui_test_window(void) {
    static KxDisplayMetrics m = {};
    return m;
}
inline KxDisplayMetrics* ui_test_display_metrics(KxDisplayMetrics* out) {
    *out = ui_test_window();
    return out;
}

inline Lyt_TextMeasurement* ui_test_measure(Lyt_TextMeasurement* out, Lyt_StringSlice* text, Lyt_TextElementConfig*, void*) {
    *out = {10.0f * (f32)text->length, 20.0f, 15.0f};
    return out;
}

inline void ui_test_release(UISystem* ui) {
    if (!ui) return;
    Arena* arenas[] = {ui->lyt_arena,          ui->frame_arena,           ui->font_arena,         ui->font_family_arena,
                       ui->font_retire_arena,  ui->quad_staging_arena,    ui->glyph_staging_arena, ui->text_shadow_job_arena,
                       ui->backdrop_job_arena, ui->paint_arena};
    for (Arena* a : arenas)
        if (a) arena_destroy(a);
    arena_destroy(ui->arena);
}

struct UIFixture : ::testing::Test {
    UISystem* ui = nullptr;
    bool with_gpu = true;

    void SetUp() override {
        gpu_test_app_data();
        gpu_test_main_lane();
        if (with_gpu) {
            ASSERT_NE(gpu_test_start(0, 0), nullptr);
        }
        ui_test_window() = KxDisplayMetrics{1280, 720, 1.0f, 1.0f, 0, 0, 0, 0};
        ui_set_display_metrics_hook(ui_test_display_metrics);
    }
    void TearDown() override {
        if (gpu_is_initialized() && gpu_device()->frame_open) gpu_end_frame();
        Lyt_SetCurrentContext(nullptr);
        Lyt_SetMeasureTextFunction(nullptr, nullptr);
        ui_set_display_metrics_hook(nullptr);
        ui_test_release(ui);
    }
    UISystem* make(const UIInitDesc* desc = nullptr) {
        ui = ui_create(desc, nullptr);
        if (ui && ui->lyt) {
            Lyt_SetCurrentContext(ui->lyt);
            Lyt_SetMeasureTextFunction(ui_test_measure, nullptr);
        }
        return ui;
    }
    // One UI frame inside one GPU frame; the GPU frame stays open for drawing until next().
    void begin(const InputSystem* input = nullptr, f32 dt = 1.0f / 60.0f) {
        if (gpu_is_initialized()) {
            if (gpu_device()->frame_open) gpu_end_frame();
            gpu_begin_frame();
        }
        ui_begin_frame(ui, input, dt);
    }
};

inline Lyt_SizingAxis ui_fixed(f32 v) { return {v, v, LYT_SIZING_FIXED}; }

inline UIWidgetDesc ui_box_widget(Lyt_ElementId id, f32 w, f32 h) {
    UIWidgetDesc d = {};
    d.id = id;
    d.sizing.width = ui_fixed(w);
    d.sizing.height = ui_fixed(h);
    return d;
}

inline void ui_leaf(const UIWidgetDesc& d) {
    Lyt__OpenElement();
    ui_widget_submit(&d);
    Lyt__CloseElement();
}

inline int log_count(const LogCapture& log, const char* category, const std::string& message) {
    int n = 0;
    for (u32 i = 0; i < log.count; ++i) n += strcmp(log.categories[i], category) == 0 && message == log.messages[i];
    return n;
}
