/*
 * Produces, once per track build, the minimap field texture and the metre-to-pixel fit, plus the
 * checkpoints and start line in field pixels, all stored in DvUi. dv_ui_minimap_bake_due gates it
 * by comparing the track's build with the serial recorded at the end of the last bake.
 */
#include "dravella/dv_ui_minimap_bake.h"

#include <math.h>

#include "dravella/dv_track.h"
#include "engine/gpu/gpu_texture.h"
#include "gameplay/minimap/minimap.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

b32 dv_ui_minimap_bake_due(const DvUi* ui, const DvTrack* track) {
    if (!ui || !track) return 0;
    // A track with a null x, z or checkpoint array is never due, so the bake never reads a missing
    // array.
    return track->build != ui->minimap_track_serial && track->count > 1 && track->checkpoint_count > 0 && track->x &&
           track->z && track->checkpoints;
}

void dv_ui_minimap_bake(DvUi* ui, const DvTrack* track) {
    const u32 samples = track->count;
    // Every second sample plus one closing point: 10 samples give points 0, 2, 4, 6, 8, 0, while
    // 11 give 0, 2, 4, 6, 8, 10.
    const u32 n = samples / 2;
    const u32 count = n + 1;

    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    // The point list is scratch memory, released at temp_end once the fit and the field bake have
    // used it.
    temp_begin(&scope, scratch);
    v2* points = (v2*)arena_alloc(scratch, count * sizeof(v2), 16, 0);
    for (u32 i = 0; i <= n; ++i) {
        const u32 s = (2 * i) % samples;
        points[i].x = track->x[s];
        points[i].y = track->z[s];
    }
    MinimapFit fit;
    minimap_fit(&fit, points, count, (f32)DV_UI_MINIMAP_FIELD_SIZE, DV_UI_MINIMAP_FIT_MARGIN);
    ui->minimap_fit[0] = fit.scale;
    ui->minimap_fit[1] = fit.offset_x;
    ui->minimap_fit[2] = fit.offset_y;
    // The old texture is destroyed before its handle is overwritten, and the flag stays 0 until
    // the new field's handle is checked.
    if (ui->minimap_field_valid) gpu_destroy_texture(ui->minimap_field);
    ui->minimap_field_valid = 0;
    ui->minimap_field = minimap_field_bake(points, count, 1, &fit, DV_UI_MINIMAP_FIELD_SIZE, DV_UI_MINIMAP_MAX_DISTANCE);
    temp_end(&scope);

    const u32 checkpoints = track->checkpoint_count < DV_UI_MINIMAP_CHECKPOINTS ? track->checkpoint_count
                                                                                : (u32)DV_UI_MINIMAP_CHECKPOINTS;
    ui->minimap_checkpoint_count = checkpoints;
    for (u32 j = 0; j < checkpoints; ++j) {
        ui->minimap_checkpoints[j][0] = fit.scale * track->checkpoints[j].x + fit.offset_x;
        ui->minimap_checkpoints[j][1] = fit.scale * track->checkpoints[j].z + fit.offset_y;
    }
    ui->minimap_start[0] = ui->minimap_checkpoints[0][0];
    ui->minimap_start[1] = ui->minimap_checkpoints[0][1];
    // The start direction is (-tangent_z, tangent_x) normalised: a tangent of (0, -1) gives (1,
    // 0).
    const f32 a = atan2f(track->checkpoints[0].tangent_x, -track->checkpoints[0].tangent_z);
    ui->minimap_start_dir[0] = cosf(a);
    ui->minimap_start_dir[1] = sinf(a);

    // A field the block refused (it logged why) leaves no texture to draw or to destroy later; the
    // build still counts as baked so that the refusal is not repeated every frame.
    ui->minimap_field_valid = ui->minimap_field.gen != 0 ? 1u : 0u;
    ui->minimap_track_serial = track->build;
    if (ui->minimap_field_valid)
        LOG_INFO("dravella", "hud: minimap field baked (% segments, scale % px/m)", fa_u32(count), fa_float_prec(fit.scale, 4));
}
