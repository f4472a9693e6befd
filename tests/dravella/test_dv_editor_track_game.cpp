// The track editor in the running game, one engine start per lane count: the TRACK panel in the HIERARCHY's
// place, "dv.edit" holding the race and the world, a control point moved with "dv.point" and
// "dv.move", the world rebuilt from the edited track, the overlay on the game's gizmo system, one
// drawn editor frame with the TRACK panel (a point cell clicked, the road width dragged: one
// rebuild), and the race played again after closing; the same round on 1 and 4 lanes.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "dravella/dv_editor.h"
#include "dravella/dv_ui.h"
#include "dv_gates_test_support.h"
#include "engine/ecs/ecs_editor/ecs_editor_dock.h"
#include "engine/kx_command_registry.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/gizmos/gizmos.h"
#include "engine/ui/ui_panels.h"
#include "ui_probe.h"
#include "dravella_test_support.h"

namespace {


std::string dv_run(const char* name, const char* args, u32* ok) {
    KxCommandResult r = {};
    KxCommandRequest q = {};
    q.name = name;
    q.args = args;
    kx_command_execute(&r, &q);
    if (ok) *ok = r.ok;
    return std::string(r.message, r.message_len);
}

// FNV-1a 64 over the built centre line's samples.
u64 dv_track_hash(const DvTrack* t) {
    u64 h = 1469598103934665603ull;
    const f32* arrays[3] = {t->x, t->y, t->z};
    for (const f32* a : arrays)
        for (u32 i = 0; i < t->count; ++i) {
            u32 bits = 0;
            memcpy(&bits, &a[i], 4);
            for (u32 b = 0; b < 4; ++b) h = (h ^ ((bits >> (8 * b)) & 0xFF)) * 1099511628211ull;
        }
    return h;
}

// The whole round in one child on `lanes` lanes; prints the rebuilt track's hash.
int dv_edit_round(u32 lanes) {
    const EcsEntity track_entity = dv_small_world_built(lanes, [](EcsEntity) {});
    DvEditorState* s = &dv_game()->editor;
    DvWorldLoad* load = dv_load();
    DvFlow* flow = dv_get<DvFlow>("DvFlow");
    const DvEditor* flags = dv_get<DvEditor>("DvEditor");
    const DvTrack* track = dv_get<DvTrack>("DvTrack");

    // The TRACK panel shares the HIERARCHY's place and is the tab on show.
    UIPanels* panels = s->editor.panels;
    DV_CHECK(panels != nullptr && s->shell_panel != 0);
    const UIPanel* shell = ui_panels_find(panels, s->shell_panel);
    const UIPanel* hierarchy = ui_panels_find(panels, s->editor.hierarchy_panel->panel_id);
    DV_CHECK(shell && hierarchy && shell->group != 0 && shell->group == hierarchy->group);
    const UIPanelGroup* group = &panels->groups[shell->group - 1];
    DV_CHECK(group->tabs[group->active] == s->shell_panel);
    DV_CHECK(ui_panels_visible(panels, shell) && !ui_panels_visible(panels, hierarchy));
    DV_CHECK(shell->x == hierarchy->x && shell->y == hierarchy->y && shell->width == hierarchy->width);
    // The six commands carry the editor's state.
    KxCommandDesc desc = {};
    DV_CHECK(kx_command_find("dv.move", &desc) && desc.user == s && desc.flags == 0);

    u32 ok = 0;
    DV_CHECK(dv_run("dv.edit", nullptr, &ok) == "editing" && ok);
    DV_CHECK(flags->open == 1 && flags->previewing == 0 && flow->sim_hold == 1 && load->hold == 1);

    // Move control point 1 three metres east; the track entity's config holds the new point
    // and the world is rebuilt from it although the world is held.
    DV_CHECK(dv_run("dv.point", "1", &ok).size() > 0 && ok);
    DV_CHECK(s->point_index == 1);
    const DvTrackConfig* cfg = dv_track_config_of(track_entity);
    const v3 before = ((const v3*)cfg->points.data)[1];
    const u32 builds = load->build_count;
    const u32 track_build = track->build;
    char args[96];
    snprintf(args, sizeof args, "%.3f %.3f %.3f", (double)(before.x + 3.0f), (double)before.y, (double)before.z);
    dv_run("dv.move", args, &ok);
    DV_CHECK(ok);
    const v3 moved = ((const v3*)dv_track_config_of(track_entity)->points.data)[1];
    DV_CHECK(fabsf(moved.x - (before.x + 3.0f)) < 1e-3f && moved.z == before.z);
    DV_CHECK(load->rebuild == 1);
    u32 frames = 0;
    while (frames < 240 && !(load->build_count > builds && load->stage == 6)) {
        dv_frames(1, kSixtieth);
        ++frames;
    }
    DV_CHECK(load->build_count == builds + 1 && load->stage == 6);
    DV_CHECK(track->build != track_build);
    const v3 built = ((const v3*)track->config.points.data)[1];
    DV_CHECK(fabsf(built.x - moved.x) < 1e-3f);
    DV_CHECK(flags->open == 1 && flow->sim_hold == 1);
    printf("rebuilt track %016llx\n", (unsigned long long)dv_track_hash(track));
    fflush(stdout);

    // The overlay on the game's gizmo system: centre line, ring and points.
    GizmoSystem* gizmos = s->gizmos;
    DV_CHECK(gizmos != nullptr);
    const u32 queued = gizmos->overlay_line_count.load();
    dv_editor_draw_track(s, gizmos);
    const u32 points = dv_track_config_of(track_entity)->points.count;
    DV_CHECK(gizmos->overlay_line_count.load() - queued == track->count + 2 * points);

    // One drawn editor frame over a stand-in camera.
    Camera camera = {};
    CameraInitDesc cd = {};
    camera_init(&camera, &cd);
    DvUi* ui = dv_get<DvUi>("DvUi");
    KxApp app = {};
    app.width = 1280;
    app.height = 720;
    app.dt = kSixtieth;
    DV_CHECK(dv_editor_update(s, ui->ui, &camera, &app) == 1);
    DV_CHECK(s->shown == 1);
    // The TRACK panel: its buttons, the four road rows and one cell per control point.
    UiProbe probe;
    probe.take(ui->ui);
    DV_CHECK(probe.shows("TRACK") && probe.shows("Rebuild world") && probe.shows("Apply to the track prefab"));
    DV_CHECK(probe.shows("road width") && probe.shows("bank factor") && probe.shows("max bank") && probe.shows("start offset"));
    char cell[96];
    snprintf(cell, sizeof cell, "point 1   %.1f / %.1f / %.1f", (double)moved.x, (double)moved.y, (double)moved.z);
    DV_CHECK(probe.shows(cell));
    const Lyt_BoundingBox road_label = probe.text("road width")->boundingBox;
    // Clicking the cell of point 0 selects it for the gizmo.
    const Lyt_RenderCommand* zero = nullptr;
    for (const Lyt_RenderCommand& c : probe.commands)
        if (c.commandType == LYT_RENDER_COMMAND_TYPE_TEXT && UiProbe::text_of(c).rfind("point 0   ", 0) == 0) zero = &c;
    DV_CHECK(zero != nullptr);
    InputSystem* input = dv_get<InputSystem>("InputSystem");
    input->mouse_x = zero->boundingBox.x + 2;
    input->mouse_y = zero->boundingBox.y + zero->boundingBox.height * 0.5f;
    input->keys[KX_KEY_MOUSE_LEFT].pressed = 1;
    input->keys[KX_KEY_MOUSE_LEFT].down = 1;
    dv_editor_update(s, ui->ui, &camera, &app);  // the pointer moves over the cell
    dv_editor_update(s, ui->ui, &camera, &app);
    input->keys[KX_KEY_MOUSE_LEFT].pressed = 0;
    input->keys[KX_KEY_MOUSE_LEFT].down = 0;
    DV_CHECK(s->point_index == 0);

    // Dragging the road width's value and letting go is one finished edit: one rebuild.
    DvTrackConfig* edited = dv_track_config_of(track_entity);
    const f32 width_before = edited->road_width;
    const f32 row_y = road_label.y + road_label.height * 0.5f;
    const f32 value_x = shell->x + shell->width - 60.0f;
    load->rebuild = 0;
    input->mouse_x = value_x;
    input->mouse_y = row_y;
    dv_editor_update(s, ui->ui, &camera, &app);
    input->keys[KX_KEY_MOUSE_LEFT].pressed = 1;
    input->keys[KX_KEY_MOUSE_LEFT].down = 1;
    dv_editor_update(s, ui->ui, &camera, &app);
    input->keys[KX_KEY_MOUSE_LEFT].pressed = 0;
    for (u32 i = 0; i < 4; ++i) {
        input->mouse_dx = -10.0f;
        input->mouse_x -= 10.0f;
        dv_editor_update(s, ui->ui, &camera, &app);
        DV_CHECK(load->rebuild == 0);
    }
    input->mouse_dx = 0;
    input->keys[KX_KEY_MOUSE_LEFT].down = 0;
    input->keys[KX_KEY_MOUSE_LEFT].released = 1;
    dv_editor_update(s, ui->ui, &camera, &app);
    input->keys[KX_KEY_MOUSE_LEFT].released = 0;
    DV_CHECK(edited->road_width != width_before);
    DV_CHECK(load->rebuild == 1);
    load->rebuild = 0;
    dv_editor_update(s, ui->ui, &camera, &app);
    DV_CHECK(load->rebuild == 0);

    // Preview, back to editing, then close: the race runs again.
    DV_CHECK(dv_run("dv.play", nullptr, &ok) == "playing" && flow->sim_hold == 0 && load->hold == 1);
    DV_CHECK(dv_editor_update(s, ui->ui, &camera, &app) == 0 && s->shown == 0);
    DV_CHECK(dv_run("dv.play", nullptr, &ok) == "editing" && flow->sim_hold == 1);
    DV_CHECK(dv_run("dv.edit", nullptr, &ok) == "editor closed");
    DV_CHECK(flags->open == 0 && flow->sim_hold == 0 && load->hold == 0);
    // The road width edited while the world was held is built once the hold is gone.
    frames = 0;
    while (frames < 240 && !(load->build_count == builds + 2 && load->stage == 6)) {
        dv_frames(1, kSixtieth);
        ++frames;
    }
    DV_CHECK(load->build_count == builds + 2 && load->stage == 6);
    DV_CHECK(track->config.road_width == edited->road_width);
    return 0;
}

std::string dv_rebuilt_hash(const std::string& output) {
    const size_t at = output.find("rebuilt track ");
    return at == std::string::npos ? std::string() : output.substr(at + 14, 16);
}

TEST(DvEditorTrackGame, EditMoveAPointRebuildAndPlayAgainOnOneAndFourLanes) {
    const DvChild one = dv_run_child(2, [] { return dv_edit_round(1); });
    ASSERT_EQ(one.code, 0) << one.output;
    const DvChild four = dv_run_child(4, [] { return dv_edit_round(4); });
    ASSERT_EQ(four.code, 0) << four.output;
    EXPECT_NE(dv_rebuilt_hash(one.output), "");
    EXPECT_EQ(dv_rebuilt_hash(one.output), dv_rebuilt_hash(four.output)) << "the rebuild is the same on 1 and 4 lanes";
}

}  // namespace
