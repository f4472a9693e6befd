/*
 * Finds track-side spots from the built track and the heightfield. Each call samples the lap at a
 * fixed fraction, steps sideways from the road, and keeps the place only if the road-distance grid
 * and the terrain say it is clear. Nothing is stored between calls.
 */
#include "dravella/dv_world_spots.h"

#include <math.h>

#include "dravella/dv_world_terrain.h"

b32 dv_track_side_spot(const DvTrack* t, const DvHeightfield* hf, u32 k, DvTrackSample* out_sample, v3* out_pos,
                       f32* out_side) {
    // (k + 0.4) * lap * 0.2: with a 1000 m lap, k = 2 samples at 480 m.
    DvTrackSample s = dv_track_sample(t, ((f32)k + 0.4f) * t->lap_length * 0.2f);
    f32 side = (k & 1u) ? 1.0f : -1.0f, o = side * (t->half_width + 60.0f);
    v3 p = {s.x + s.side_x * o, s.y, s.z + s.side_z * o};
    // The point must lie at least 40 m of its 60 m offset clear of any road, since another stretch
    // can come closer. It must also sit 40 m inside the terrain's edge.
    b32 usable = hf->ready && dv_heightfield_sample(hf, DV_HEIGHTFIELD_ROAD_DISTANCE, p.x, p.z) >= t->half_width + 40.0f &&
                 terrain_contains_xz(&hf->terrain, p.x, p.z, 40.0f);
    if (usable) p.y = terrain_height_at(&hf->terrain, p.x, p.z);
    *out_sample = s;
    *out_pos = p;
    *out_side = side;
    return usable;
}

b32 dv_track_roadside_spot(const DvTrack* t, const DvHeightfield* hf, u32 k, v3* out_pos, f32* out_yaw) {
    // Before the terrain is built every road distance would read as far from the road: no spot is
    // known to be clear of it yet.
    if (k > 8 || !hf->ready) return 0;
    u32 g = k / 3, j = k % 3;
    f32 w = t->half_width;
    // g * lap / 3 + 35 + 46 j: the groups start at 0, 1/3 and 2/3 of the lap, with spots 46 m
    // apart. With a 900 m lap, k = 4 samples at 300 + 81 = 381 m.
    DvTrackSample s = dv_track_sample(t, (f32)g * 4.0f * t->lap_length * (1.0f / 12.0f) + 35.0f + 46.0f * (f32)j);
    f32 lap = dv_heightfield_sample(hf, DV_HEIGHTFIELD_LAP_DISTANCE, s.x, s.z);
    const DvSetpiece* sp = dv_track_setpiece_at(t, lap, 70.0f);
    // Within 70 m of a set-piece of nonzero kind, the spot is kept only where the sample itself
    // reads more than 170 m beyond the road's half width.
    if (sp && sp->kind != 0 && !(dv_heightfield_sample(hf, DV_HEIGHTFIELD_ROAD_DISTANCE, s.x, s.z) > w + 170.0f)) return 0;
    f32 dir = (j & 1u) ? 1.0f : -1.0f, o = dir * (w + 26.0f);
    f32 x = s.x + s.side_x * o, z = s.z + s.side_z * o;
    // The offset point must stay 14 m clear of the nearest road's edge, so a spot that lands
    // beside another stretch is dropped.
    if (!(dv_heightfield_sample(hf, DV_HEIGHTFIELD_ROAD_DISTANCE, x, z) >= w + 14.0f)) return 0;
    *out_pos = v3{x, terrain_height_at(&hf->terrain, x, z), z};
    *out_yaw = atan2f(-dir * s.side_x, -dir * s.side_z);  // facing back to the road
    return 1;
}
