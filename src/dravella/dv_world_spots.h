// Track-side spots: fixed places of the lap beside the track where modules put things. Side spots
// (five per lap, 60 m beyond the road's edge) serve the arena, the scenery and the effects;
// roadside spots (nine per lap, in three groups, 26 m beyond the edge, with a facing back to the
// road) serve the scenery.
//
// Rules for callers:
// - Both read the built track and the heightfield and write only their outputs; any lane.
// - A spot is usable only where the terrain allows; callers skip spots that return 0. While the
//   heightfield is not ready (between builds, or before the first) no spot is usable.
#pragma once
#include "dravella/dv_track.h"
#include "dravella/dv_world.h"

// Side spot k at (k + 0.4) / 5 of the lap, left for even k and right for odd k. The sample, the side
// (+1 or -1) and the position are written in any case; the position's height is the terrain's
// only when the spot is usable, else the track's.
b32 dv_track_side_spot(const DvTrack* t, const DvHeightfield* hf, u32 k, DvTrackSample* out_sample, v3* out_pos,
                       f32* out_side);
// Roadside spot k, 0 to 8: the position and the yaw (atan2 of the x and z of the direction back to
// the road) are written when the spot is usable. Any other k, a heightfield that is not ready, or a
// spot inside a set-piece's stretch returns 0 without touching the outputs.
b32 dv_track_roadside_spot(const DvTrack* t, const DvHeightfield* hf, u32 k, v3* out_pos, f32* out_yaw);
