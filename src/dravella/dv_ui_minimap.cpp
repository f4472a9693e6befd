/*
 * Builds the HUD minimap: a fixed square panel pinned to the screen's top right, holding a canvas
 * drawn by the minimap pipeline from a 64-byte record, plus floating dots for shortcut routes and
 * live mines. dv_ui_minimap_record turns the field data baked into DvUi and the player's HUD state
 * into that record. dv_ui_minimap_panel fills a fresh record each frame in scratch memory and
 * hands it to the canvas as its uniforms. Every position is in field pixels, reached from metres
 * through minimap_fit (scale, x offset, y offset), and the dots rescale that 0..256 range to the
 * canvas size.
 */
#include <math.h>
#include <string.h>

#include "dravella/dv_combat.h"
#include "dravella/dv_track.h"
#include "dravella/dv_ui_minimap_ref.h"
#include "dravella/dv_ui_race.h"
#include "dravella/dv_ui_widgets.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ui/ui_system.h"
#include "lib/thread_context.h"

// Zeroing first leaves checkpoint_valid and the reserved words at 0, so a marker outside the
// stored checkpoints yields no disc.
DvMinimapDraw* dv_ui_minimap_record(DvMinimapDraw* out, const DvUi* ui, const DvHud* hud) {
    memset(out, 0, sizeof *out);
    out->start[0] = ui->minimap_start[0];
    out->start[1] = ui->minimap_start[1];
    out->start_dir[0] = ui->minimap_start_dir[0];
    out->start_dir[1] = ui->minimap_start_dir[1];
    // Only checkpoints actually stored in DvUi can be indexed, and there are never more than
    // DV_UI_MINIMAP_CHECKPOINTS of them.
    const u32 count = ui->minimap_checkpoint_count < DV_UI_MINIMAP_CHECKPOINTS ? ui->minimap_checkpoint_count
                                                                               : (u32)DV_UI_MINIMAP_CHECKPOINTS;
    if (hud->minimap_marker < count) {
        out->checkpoint[0] = ui->minimap_checkpoints[hud->minimap_marker][0];
        out->checkpoint[1] = ui->minimap_checkpoints[hud->minimap_marker][1];
        out->checkpoint_valid = 1.0f;
    }
    // World x and z map to field pixels as scale * metres + offset, the same mapping the bake used
    // for the checkpoints, so the player and the checkpoints line up.
    out->player[0] = ui->minimap_fit[0] * hud->position_x + ui->minimap_fit[1];
    out->player[1] = ui->minimap_fit[0] * hud->position_z + ui->minimap_fit[2];
    // The arrow direction comes from the heading through atan2 and a quarter turn: a heading of 0
    // gives a = pi/2 and (1, 0); a heading of pi/2 gives a = 0 and (0, -1).
    const f32 a = atan2f(cosf(hud->heading), sinf(hud->heading));
    const f32 half_pi = 1.5707964f;
    out->heading[0] = cosf(a - half_pi);
    out->heading[1] = sinf(a - half_pi);
    // These match the baked field: 256 pixels on a side and a distance range of 32 pixels.
    out->field_size = 256.0f;
    out->field_range = 32.0f;
    return out;
}

// Places one fixed-size dot, rounded by radius, on the parent at field coordinates (mx, my), one
// layer above the panel's z of 50. Example: mx = 128 on a 184-pixel canvas with size 2 puts the
// left edge at 128 / 256 * 184 - 1 = 91, centring the dot on 92.
static void dv_mm_dot(const char* id, u32 index, f32 size, f32 radius, Lyt_Color colour, f32 mx, f32 my, f32 canvas) {
    UIWidgetDesc d = {};
    d.id = ui_idi(id, index);
    d.sizing.width = Lyt_SizingAxis{size, size, LYT_SIZING_FIXED};
    d.sizing.height = Lyt_SizingAxis{size, size, LYT_SIZING_FIXED};
    d.backgroundColor = colour;
    d.cornerRadius = Lyt_CornerRadius{radius, radius, radius, radius};
    d.floating.attachTo = LYT_ATTACH_TO_PARENT;
    d.floating.attachPoints = Lyt_FloatingAttachPoints{0, 0};
    d.floating.offset = Lyt_Vector2{mx / 256.0f * canvas - size * 0.5f, my / 256.0f * canvas - size * 0.5f};
    d.floating.zIndex = 51;
    d.floating.pointerCaptureMode = 1;
    Lyt__OpenElement();
    ui_widget_submit(&d);
    Lyt__CloseElement();
}

void dv_ui_minimap_panel(EcsWorld* w, DvUi* ui, const DvHud* hud, const DvHudLayout* layout) {
    const f32 s = layout->minimap_size;
    DvMinimapDraw* record = nullptr;
    // Without a valid field no record is made, and the panel then shows only its frame, with no
    // canvas and no dots.
    if (ui->minimap_field_valid) {
        record = (DvMinimapDraw*)arena_alloc(tctx_scratch(nullptr), sizeof(DvMinimapDraw), 16, true);
        dv_ui_minimap_record(record, ui, hud);
    }

    DvUiFloating f = {};
    f.attachTo = LYT_ATTACH_TO_ROOT;
    f.attachPoints = Lyt_FloatingAttachPoints{6, 6};  // right top
    // The negative x offset pulls the panel left from the right edge by the margin plus the right
    // inset; y pushes it down by the margin plus the top inset.
    f.offset = Lyt_Vector2{-(layout->margin + layout->inset_right), layout->margin + layout->inset_top};
    f.zIndex = 50;
    f.pointerCaptureMode = 1;
    DvUiPanelLayout l = {};
    l.sizing.width = Lyt_SizingAxis{s, s, LYT_SIZING_FIXED};
    l.sizing.height = Lyt_SizingAxis{s, s, LYT_SIZING_FIXED};
    l.padding = Lyt_Padding{8, 8, 8, 8};
    static const f32 kNoMove[2] = {0, 0};
    UIWidgetDesc* panel = dv_ui_hud_panel(ui_id("DvMinimap"), &f, &l, 1.0f, kNoMove);
    // The border lies over the padding, so that the canvas is exactly s - 16 and the dots placed
    // on that size land on the map.
    panel->border.overlay = 1;
    Lyt__OpenElement();
    ui_widget_submit(panel);
    if (record) {
        const f32 canvas = s - 16.0f;
        UIWidgetDesc c = {};
        c.id = ui_id("DvMinimapCanvas");
        c.sizing.width = Lyt_SizingAxis{0, 0, LYT_SIZING_GROW};
        c.sizing.height = Lyt_SizingAxis{0, 0, LYT_SIZING_GROW};
        c.pipeline = ui->minimap_pipeline;
        c.uniforms = record;
        c.uniform_size = sizeof(DvMinimapDraw);
        c.bindings.texture_count = 1;
        c.bindings.textures[0] = ui->minimap_field;
        Lyt__OpenElement();
        ui_widget_submit(&c);

        // Dots use the same fit as the record, so they land on the field's track.
        const f32 scale = ui->minimap_fit[0], ox = ui->minimap_fit[1], oy = ui->minimap_fit[2];
        const DvTrack* track = (const DvTrack*)ecs_resource_get(w, ecs_resource_find(w, "DvTrack"));
        // Shortcut dots are placed only for a track of at least two samples.
        if (track && track->count > 1) {
            const u32 count = track->shortcut_count < DV_TRACK_MAX_SHORTCUTS ? track->shortcut_count : (u32)DV_TRACK_MAX_SHORTCUTS;
            for (u32 i = 0; i < count; ++i) {
                const DvTrackShortcut* sc = &track->shortcuts[i];
                // Each shortcut gets 24 evenly spaced dots from start to end inclusive (j / 23),
                // each sampled on route i + 1; the index j + 24 * i keeps every dot's id distinct
                // across shortcuts.
                for (u32 j = 0; j < 24; ++j) {
                    const f32 d = sc->start + (sc->end - sc->start) * (f32)j * (1.0f / 23.0f);
                    const DvTrackSample p = dv_route_sample(track, d, i + 1);
                    dv_mm_dot("ShortcutMap", j + 24 * i, 2.0f, 0.0f, Lyt_Color{255, 179, 71, 255}, scale * p.x + ox,
                              scale * p.z + oy, canvas);
                }
            }
        }
        // Only active mines get a dot, keyed by their slot index so ids stay stable as other mines
        // come and go.
        const DvCombat* combat = (const DvCombat*)ecs_resource_get(w, ecs_resource_find(w, "DvCombat"));
        if (combat) {
            for (u32 k = 0; k < DV_COMBAT_MINES; ++k) {
                const DvMine* m = &combat->mines[k];
                if (!m->active) continue;
                dv_mm_dot("MineMap", k, 3.0f, 2.0f, Lyt_Color{255, 90, 106, 255}, scale * m->position[0] + ox,
                          scale * m->position[2] + oy, canvas);
            }
        }
        // The dots were opened inside the canvas, so they float relative to it rather than to the
        // padded panel.
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
}
