#include "dravella/dv_ui_minimap_bake.h"

#include "dravella/dv_track.h"

b32 dv_ui_minimap_bake_due(const DvUi* ui, const DvTrack* track) {
    (void)ui;
    (void)track;
    return 0;
}

void dv_ui_minimap_bake(DvUi* ui, const DvTrack* track) {
    (void)ui;
    (void)track;
}
