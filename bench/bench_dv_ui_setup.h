// The set-up the game UI benchmarks share: the main lane, the GPU stand-in and display metrics at
// 1280x720, a world whose resources the UI reads, the UI system made current with a width-table
// text measure, and the start of a frame that nothing draws.
#pragma once
#include <string.h>

#include "bench_gpu_device.h"
#include "dravella/dv_ui.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/ui/lyt_internal.h"
#include "engine/ui/ui_system.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

static inline Lyt_TextMeasurement* bench_dv_ui_measure(Lyt_TextMeasurement* out, Lyt_StringSlice* text,
                                                       Lyt_TextElementConfig* c, void*) {
    *out = {0.55f * c->fontSize * (f32)text->length, c->fontSize * 1.2f, c->fontSize};
    return out;
}

// A zeroed resource of the world under `name`.
template <typename T>
T* bench_dv_ui_add(EcsWorld* w, const char* name) {
    T* p = (T*)ecs_resource_get_or_alloc(w, ecs_resource_ensure(w, sizeof(T), alignof(T), name));
    memset((void*)p, 0, sizeof(T));
    return p;
}

// Installs `lane` as the main lane, starts the GPU stand-in and the display metrics, points
// `alloc` (which outlives the UI) at a fresh arena of `arena_bytes` and returns a new world.
static inline EcsWorld* bench_dv_ui_start(ThreadContext* lane, Allocator* alloc, u64 arena_bytes) {
    tctx_create(lane, 0, 1, nullptr, nullptr, KX_MB(64), KX_KB(64));
    tctx_install(lane);
    bench_gpu_device_start(1280, 720);
    static KxDisplayMetrics m = {1280, 720, 1.0f, 1.0f, 0, 0, 0, 0};
    ui_set_display_metrics_hook([](KxDisplayMetrics* out) {
        *out = m;
        return out;
    });
    allocator_from_arena(alloc, arena_create(arena_bytes, KX_MB(1)));
    return ecs_world_create_default();
}

// The world's DvUi after dv_ui_init, its UI context made current with the width-table measure.
static inline DvUi* bench_dv_ui_attach(EcsWorld* w) {
    DvUi* ui = (DvUi*)ecs_resource_get(w, ecs_resource_find(w, "DvUi"));
    Lyt_SetCurrentContext(ui->ui->lyt);
    Lyt_SetMeasureTextFunction(bench_dv_ui_measure, nullptr);
    return ui;
}

// A fresh scratch and an open GPU frame for the next UI frame.
static inline void bench_dv_ui_frame_begin() {
    tctx_reset_scratch();
    if (gpu_device()->frame_open) gpu_end_frame();
    gpu_begin_frame();
}
