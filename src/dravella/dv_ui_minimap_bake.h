// Minimap field bake: once per track build, the minimap's distance field texture and the mapping
// from world metres to field pixels, with the start line and checkpoints in field pixels, all kept
// in `DvUi`. The minimap panel and the "dv_ui_minimap" pipeline read them.
//
// Rules for callers: main lane only (the bake makes a GPU texture). The UI root bakes when
// dv_ui_minimap_bake_due says so; the bake itself assumes a track of more than one sample and at
// least one checkpoint. A rebake destroys the previous field texture first.
#pragma once
#include "dravella/dv_ui.h"

struct DvTrack;

enum {
    DV_UI_MINIMAP_FIELD_SIZE = 256,  // field pixels on a side
};
#define DV_UI_MINIMAP_FIT_MARGIN 0.1f     // of the field on each side
#define DV_UI_MINIMAP_MAX_DISTANCE 32.0f  // distance cap in field pixels

// 1 when the track's build differs from the one baked, it has more than one sample and at least
// one checkpoint. A null track is never due.
b32 dv_ui_minimap_bake_due(const DvUi* ui, const DvTrack* track);
// Bakes the field of `track` into `ui` and logs "hud: minimap field baked (<n> segments, scale
// <s> px/m)". The point list is every second sample, closed back to sample 0 (or N - 1 when the
// count is odd).
void dv_ui_minimap_bake(DvUi* ui, const DvTrack* track);
