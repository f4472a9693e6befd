// The game UI against plain loops in the same run. The HUD consolidation of one frame (the lap
// texts, the track line, a checkpoint split with its delta, the status line) next to a loop that
// formats the same texts with snprintf into 64-byte buffers; and a racing frame of the UI root
// (timer, split, speedometer with its gauge, status line, radio caption) next to a frame that
// declares as many elements and texts with fixed values through the same UI system. Both UI
// frames measure text with the same width table. Each pair reports one `ratio`.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "bench_common.h"
#include "bench_dv_ui_setup.h"
#include "dravella/dravella.h"
#include "dravella/dv_audio.h"
#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_ui.h"
#include "dravella/dv_ui_hud.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/input_state.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_widget.h"

namespace {

// ---------------------------------------------------------------------------------------------
// HUD texts

struct HudRecords {
    DvHud hud = {};
    DvFlow flow = {};
    DvPlayer player = {};
    DvSettings settings = {};
    DvClock clock = {};
    DvTrack track = {};
    HudRecords() {
        hud.best_lap = hud.last_lap = -1.0;
        flow.state = DV_FLOW_RACING;
        flow.revealed = 1;
        flow.stuck_hint = 1;
        settings.hud = 1;
        clock.dt = 1.0f / 60.0f;
        fixed_string64_set(&track.config.name, "Canyon");
        player.present = 1;
        DvRaceProgress& p = player.progress;
        p.laps = 3;
        p.lap = 2;
        p.lap_time = 41.25;
        p.best_lap = 70.912;
        p.last_lap = 71.204;
        p.checkpoint_index = 2;
        p.checkpoint_count = 4;
        p.split_time = 41.25;
        p.split_delta_valid = 1;
        p.split_delta = -0.37;
        player.car.forward_speed = 63.0f;
        player.car.speed = 63.5f;
        player.rotation[3] = 1.0f;
    }
};

void BM_DvHudTexts(benchmark::State& state) {
    HudRecords r;
    BenchWall wall;
    for (auto _ : state) {
        r.player.progress.checkpoint_events += 1;  // a split every frame: the most text there is
        r.player.progress.lap_time += 1.0 / 60.0;
        dv_hud_texts(nullptr, &r.hud, &r.flow, &r.player, &r.settings, &r.clock, &r.track);
        benchmark::DoNotOptimize(r.hud.split_text.value);
    }
    bench_ratio(state, "dv_hud_texts", BENCH_OURS, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_DvHudTexts);

void race_time_snprintf(char* out, f64 t) {
    const unsigned ms = (unsigned)(t * 1000.0 + 0.5);
    snprintf(out, 64, "%u:%02u.%03u", ms / 60000, ms / 1000 % 60, ms % 1000);
}

void BM_DvHudTextsPeer(benchmark::State& state) {
    HudRecords r;
    char lap[64], best[64], last[64], line[64], split[64], delta[64], status[64], t[64];
    BenchWall wall;
    for (auto _ : state) {
        r.player.progress.lap_time += 1.0 / 60.0;
        const DvRaceProgress& p = r.player.progress;
        race_time_snprintf(lap, p.lap_time);
        race_time_snprintf(best, p.best_lap);
        race_time_snprintf(last, p.last_lap);
        snprintf(line, sizeof line, "%.40s  \xC2\xB7  best lap %.12s", r.track.config.name.value, best);
        race_time_snprintf(t, p.split_time);
        snprintf(split, sizeof split, "CP %u/%u  %.12s", p.checkpoint_index, p.checkpoint_count - 1, t);
        snprintf(delta, sizeof delta, "%s%.2f", p.split_delta <= 0.0 ? "\xE2\x88\x92" : "+",
                 p.split_delta < 0 ? -p.split_delta : p.split_delta);
        snprintf(status, sizeof status, "%s", "Press R to get back on the road");
        benchmark::DoNotOptimize(lap);
        benchmark::DoNotOptimize(line);
        benchmark::DoNotOptimize(split);
        benchmark::DoNotOptimize(delta);
        benchmark::DoNotOptimize(status);
        benchmark::ClobberMemory();
    }
    bench_ratio(state, "dv_hud_texts", BENCH_PEER, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_DvHudTextsPeer);

// ---------------------------------------------------------------------------------------------
// A racing frame of the UI root

struct RaceUi {
    EcsWorld* w = nullptr;
    DvUi* ui = nullptr;
    i32 elements = 0;  // elements of the root's racing frame
    RaceUi() {
        static ThreadContext main_lane;
        static Allocator alloc;
        w = bench_dv_ui_start(&main_lane, &alloc, KX_MB(64));
        InputSystem* input = bench_dv_ui_add<InputSystem>(w, "InputSystem");
        input_state_default(input);
        DvHud* hud = bench_dv_ui_add<DvHud>(w, "DvHud");
        HudRecords r;
        r.player.progress.checkpoint_events = 1;
        dv_hud_texts(nullptr, &r.hud, &r.flow, &r.player, &r.settings, &r.clock, &r.track);
        *hud = r.hud;
        hud->hud_visible = 1;
        hud->status_visible = 1;
        hud->speed_kmh = 229;
        hud->speed_fraction = 0.33f;
        DvFlow* flow = bench_dv_ui_add<DvFlow>(w, "DvFlow");
        flow->state = DV_FLOW_RACING;
        flow->revealed = 1;
        bench_dv_ui_add<DvActions>(w, "DvActions");
        bench_dv_ui_add<DvClock>(w, "DvClock")->dt = 1.0f / 60.0f;
        bench_dv_ui_add<DvCareer>(w, "DvCareer");
        DvBanter* banter = bench_dv_ui_add<DvBanter>(w, "DvBanter");
        banter->caption_time = 1e9f;
        banter->voice_set = 1;
        bench_dv_ui_add<DvCarRef>(w, "DvCarRef");
        bench_dv_ui_add<DvSettings>(w, "DvSettings");
        *bench_dv_ui_add<f32>(w, "AppMemory") = 1.0f / 60.0f;
        dv_ui_init(w, &alloc);
        ui = bench_dv_ui_attach(w);
        frame();
        elements = Lyt_GetCurrentContext()->layoutElements.length;
    }
    void frame() {
        bench_dv_ui_frame_begin();
        dv_ui_frame(w);
        ui->ui->frame_ended = 0;  // nothing draws the frame here
    }
};

RaceUi& race_ui() {
    static RaceUi r;
    return r;
}

void BM_DvUiFrameRacing(benchmark::State& state) {
    RaceUi& r = race_ui();
    BenchWall wall;
    for (auto _ : state) r.frame();
    state.counters["elements"] = (double)r.elements;
    bench_ratio(state, "dv_ui_frame racing", BENCH_OURS, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_DvUiFrameRacing);

// As many elements as the root's frame, each a floating panel or a box with a text, all values
// fixed, declared through the same UI system.
void BM_DvUiFrameRacingPeer(benchmark::State& state) {
    RaceUi& r = race_ui();
    UISystem* ui = r.ui->ui;
    const InputSystem* input = (const InputSystem*)ecs_resource_get(r.w, ecs_resource_find(r.w, "InputSystem"));
    const i32 boxes = r.elements / 2;
    BenchWall wall;
    for (auto _ : state) {
        bench_dv_ui_frame_begin();
        ui_begin_frame(ui, input, 1.0f / 60.0f);
        for (i32 i = 0; i < boxes; ++i) {
            UIWidgetDesc d = {};
            d.id = ui_idi("PeerBox", (u32)i);
            d.padding = Lyt_Padding{12, 12, 6, 6};
            d.backgroundColor = Lyt_Color{10, 17, 27, 238};
            d.floating.attachTo = LYT_ATTACH_TO_ROOT;
            d.floating.attachPoints = Lyt_FloatingAttachPoints{3, 3};
            d.floating.offset = Lyt_Vector2{0, 20.0f + (f32)i};
            d.floating.zIndex = 50;
            d.floating.pointerCaptureMode = 1;
            Lyt__OpenElement();
            ui_widget_submit(&d);
            Lyt_TextElementConfig c = {};
            c.textColor = Lyt_Color{255, 247, 236, 255};
            c.fontSize = 20;
            c.wrapMode = LYT_TEXT_WRAP_NONE;
            Lyt__OpenTextElement(Lyt_String{1, 16, "CP 2/3  0:41.250"}, Lyt__StoreTextElementConfig(&c));
            Lyt__CloseElement();
        }
        ui_end_frame(ui);
        ui->frame_ended = 0;
    }
    bench_ratio(state, "dv_ui_frame racing", BENCH_PEER, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_DvUiFrameRacingPeer);

}  // namespace
