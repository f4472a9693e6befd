// A racing HUD frame of the game UI against a plain loop in the same run: the lap panel, the
// minimap with 48 shortcut dots and 40 mines, the race HUD with two items, a callout, the dust
// overlay's puffs and the lens drops, declared through the UI system; next to a frame that declares
// the same number of elements with Lyt__OpenElement, ui_widget_submit and Lyt__CloseElement.
#include <string.h>

#include "bench_common.h"
#include "bench_dv_track.h"
#include "bench_dv_ui_setup.h"
#include "dravella/dravella.h"
#include "dravella/dv_car.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_ui.h"
#include "dravella/dv_ui_race.h"
#include "dravella/dv_ui_widgets.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_table.h"
#include "engine/input_state.h"
#include "engine/ui/ui_system.h"
#include "engine/ui/ui_widget.h"

namespace {

// One instance of this holds the world and the resource pointers that both benchmarks below use.
// Its constructor builds everything and runs two frames, so a timed loop only repeats frame().
struct RaceHud {
    EcsWorld* w = nullptr;
    DvUi* ui = nullptr;
    DvHud* hud = nullptr;
    DvCombat* combat = nullptr;
    DvActions* actions = nullptr;
    InputSystem* input = nullptr;
    // Filled by dv_hud_layout in the constructor and passed to every panel call in frame(). It
    // stays zeroed during the first frame.
    DvHudLayout layout = {};
    DvCupTable cup = {};
    // Layout element count of a full frame, read after the second frame. The peer benchmark
    // declares exactly this many boxes.
    i32 elements = 0;
    RaceHud() {
        static ThreadContext main_lane;
        static Allocator alloc;
        // The lane and allocator are statics, so they live as long as the static RaceHud that
        // keeps using the world and UI built from them.
        w = bench_dv_ui_start(&main_lane, &alloc, KX_MB(128));
        input = bench_dv_ui_add<InputSystem>(w, "InputSystem");
        input_state_default(input);
        hud = bench_dv_ui_add<DvHud>(w, "DvHud");
        // bench_dv_ui_add zeroes each resource, so every DvHud field not set here starts at 0.
        hud->lap = 2;
        hud->lap_count = 3;
        fixed_string64_set(&hud->best_lap_text, "1:10.912");
        fixed_string64_set(&hud->last_lap_text, "1:11.204");
        hud->position_x = 10.0f;
        hud->minimap_marker = 1;
        actions = bench_dv_ui_add<DvActions>(w, "DvActions");
        bench_dv_ui_add<DvStandings>(w, "DvStandings");
        DvTrack* track = bench_dv_ui_add<DvTrack>(w, "DvTrack");
        bench_kesh_dunes_track(track, &alloc);
        track->shortcut_count = 2;  // the second dot row along the same span
        track->shortcuts[1] = track->shortcuts[0];
        combat = bench_dv_ui_add<DvCombat>(w, "DvCombat");
        for (DvTurret& t : combat->turrets) t.target = 8;
        for (DvProjectile& p : combat->projectiles) p.target = 8;
        combat->nemesis = 8;
        combat->race_third = 2;
        combat->race_third_time = 0.0f;
        combat->time = 1.0f;  // "THE CANYON WAKES" at age 1
        // Every mine is switched on and spread along x at k * 10: mine 0 at 0, mine 3 at 30, and
        // so on.
        for (u32 k = 0; k < DV_COMBAT_MINES; ++k) {
            combat->mines[k].active = 1;
            combat->mines[k].position[0] = (f32)k * 10.0f;
        }
        DvCarRef* ref = bench_dv_ui_add<DvCarRef>(w, "DvCarRef");
        DvPod pod = {};
        pod.items[0] = 3;
        pod.items[1] = 12;
        pod.item_count = 2;
        pod.dust_time = 2.0f;  // every puff showing
        pod.lens_wet = 1.0f;
        pod.age = 3.0f;
        // The pod is a new entity that ref->pod names, with this DvPod set on it as a component.
        ref->pod = ecs_entity_new(w);
        ecs_set(w, ref->pod, ECS_COMPONENT_REGISTER(w, DvPod), &pod);
        *bench_dv_ui_add<f32>(w, "AppMemory") = 1.0f / 60.0f;
        // dv_ui_init must run before bench_dv_ui_attach, which looks up the "DvUi" resource that
        // init creates.
        dv_ui_init(w, &alloc);
        ui = bench_dv_ui_attach(w);
        // These minimap fields can only be set after attach, because `ui` comes from the world's
        // DvUi.
        ui->minimap_field_valid = 1;
        ui->minimap_fit[0] = 0.1f;
        ui->minimap_fit[1] = ui->minimap_fit[2] = 128.0f;
        ui->minimap_checkpoint_count = 4;
        const f32 none[4] = {0, 0, 0, 0};
        // The first frame runs with a zeroed layout. dv_hud_layout then takes the UI's width and
        // height, and the second frame uses the real layout before the element count is read.
        frame();
        dv_hud_layout(&layout, ui->ui->width, ui->ui->height, 0, none, 1.0f / 60.0f);
        frame();
        elements = Lyt_GetCurrentContext()->layoutElements.length;
    }
    // Builds one HUD frame in the fixed order laps, minimap, race HUD, callout, between
    // ui_begin_frame and ui_end_frame, on a fresh scratch and GPU frame.
    void frame() {
        bench_dv_ui_frame_begin();
        ui_begin_frame(ui->ui, input, 1.0f / 60.0f);
        dv_ui_laps(ui, hud, &layout);
        dv_ui_minimap_panel(w, ui, hud, &layout);
        dv_ui_race_hud(w, ui, &layout, input, actions);
        dv_ui_arc_callout(ui, combat, &cup, 0, &layout);
        ui_end_frame(ui->ui);
        ui->ui->frame_ended = 0;  // nothing draws the frame here
    }
};

// A function-local static, so the costly setup runs once, on the first call from either benchmark,
// and both time the same world.
RaceHud& race_hud() {
    static RaceHud r;
    return r;
}

void BM_DvUiRaceHudFrame(benchmark::State& state) {
    RaceHud& r = race_hud();
    BenchWall wall;
    // Only frame() is timed. Setup happened in race_hud().
    for (auto _ : state) r.frame();
    state.counters["elements"] = (double)r.elements;
    // Reported as BENCH_OURS under the same key that the peer reports as BENCH_PEER, which pairs
    // the two times.
    bench_ratio(state, "dv_ui race hud frame", BENCH_OURS, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_DvUiRaceHudFrame);

void BM_DvUiRaceHudFramePeer(benchmark::State& state) {
    RaceHud& r = race_hud();
    UISystem* ui = r.ui->ui;
    // The element count comes from the real HUD frame, so the plain loop declares the same number
    // of elements.
    const i32 count = r.elements;
    BenchWall wall;
    for (auto _ : state) {
        bench_dv_ui_frame_begin();
        ui_begin_frame(ui, r.input, 1.0f / 60.0f);
        for (i32 i = 0; i < count; ++i) {
            UIWidgetDesc d = {};
            // The id is built from "PeerBox" and the loop index.
            d.id = ui_idi("PeerBox", (u32)i);
            d.sizing.width = Lyt_SizingAxis{4, 4, LYT_SIZING_FIXED};
            d.sizing.height = Lyt_SizingAxis{4, 4, LYT_SIZING_FIXED};
            d.backgroundColor = Lyt_Color{10, 17, 27, 238};
            d.floating.attachTo = LYT_ATTACH_TO_ROOT;
            // Boxes are laid in rows of 300: i = 650 gives the offset (50, 2).
            d.floating.offset = Lyt_Vector2{(f32)(i % 300), (f32)(i / 300)};
            d.floating.zIndex = 50;
            d.floating.pointerCaptureMode = 1;
            // Each box gets the same open, submit and close calls in that order, with nothing
            // nested.
            Lyt__OpenElement();
            ui_widget_submit(&d);
            Lyt__CloseElement();
        }
        ui_end_frame(ui);
        // Cleared as RaceHud::frame clears it, so both loops end each frame in the same state.
        ui->frame_ended = 0;
    }
    state.counters["elements"] = (double)count;
    bench_ratio(state, "dv_ui race hud frame", BENCH_PEER, wall.seconds_per_iteration(state));
}
BENCHMARK(BM_DvUiRaceHudFramePeer);

}  // namespace
