// The game UI in the running game: the flow's schedule runs the HUD consolidation every frame and
// the UI root declares the race HUD from it once the race shows. One engine start.
#include <string.h>

#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "engine/ecs/ecs_table.h"
#include "dravella/dv_ui.h"
#include "dv_gates_test_support.h"
#include "ui_probe.h"
#include "dravella_test_support.h"

namespace {


DvDevSwitches* ui_switches(void) {
    EcsWorld* w = dv_world();
    const EcsComponentId id = ECS_COMPONENT_REGISTER(w, DvDevSwitches);
    for (EcsEntity e = ECS_FIRST_ENTITY_INDEX; e <= w->highest_index; ++e)
        if (ecs_entity_is_alive(w, e) && ecs_get(w, e, id)) return (DvDevSwitches*)ecs_get(w, e, id);
    return nullptr;
}

TEST(DvUiGame, TheFrameConsolidatesTheHudAndTheRootShowsIt) {
    DvChild r = dv_run_child(2, [] {
        dv_small_world_built(1, [](EcsEntity) {});
        dv_remove_camera();
        DvFlow* flow = dv_get<DvFlow>("DvFlow");
        const DvHud* hud = dv_get<DvHud>("DvHud");
        // The attract course runs behind the menus: no race HUD.
        flow->state = DV_FLOW_PRE_RACE;
        flow->revealed = 1;
        flow->track_build = dv_get<DvTrack>("DvTrack")->build;
        dv_frames(2, kSixtieth);
        DV_CHECK(flow->state == DV_FLOW_PRE_RACE);
        DV_CHECK(hud->pre_race == 1 && hud->menu_mode == 0 && hud->hud_visible == 0);
        DV_CHECK(!UiProbe::has("DvTimer"));
        // A late start begins the race in the next frame.
        DvDevSwitches* sw = ui_switches();
        DV_CHECK(sw != nullptr);
        sw->t0 = 2.5f;
        dv_frames(1, kSixtieth);
        DV_CHECK(flow->state == DV_FLOW_COUNTDOWN || flow->state == DV_FLOW_RACING);
        dv_frames(2, kSixtieth);
        DV_CHECK(hud->hud_visible == 1 && hud->menu_mode == 0 && hud->pre_race == 0);
        DV_CHECK(hud->lap_count >= 1 && hud->lap_time_text.len > 0);
        const char* line = hud->track_line.value;
        DV_CHECK(strstr(line, "  \xC2\xB7  best lap ") != nullptr);
        DV_CHECK(UiProbe::has("DvTimer") && UiProbe::has("DvSpeedo"));
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

}  // namespace
