/*
 * Records every racer's pose about 30 times a second during a race and plays the race back on a
 * loop in the results screen. dv_replay_clock runs the timing: it drops old samples when a new
 * race starts, maps standings entries to slots and sets record_index when a sample is due.
 * dv_replay_record then copies positions and rotations into that row of `frames`, laid out as
 * sample × DV_MAX_PODS + slot. During playback the clock sets cursor and fraction, and
 * dv_replay_play overwrites each pod's DvCarPose with the blend of rows cursor and cursor + 1, so
 * the clock has to run before the other two each frame.
 */
#include <math.h>
#include <string.h>

#include "dravella/dravella.h"
#include "dravella/dv_flow.h"
#include "engine/ecs/ecs_query.h"

// Samples are taken no closer than this in race time: about 30 a second whatever the frame rate.
static const f32 kSampleSpacing = 0.03333334f;
// Playback needs more samples than this (about two seconds) and starts this long into the results.
static const u32 kMinSamples = 60;
static const f32 kPlaybackDelay = 3.0f;

void dv_replay_clock_update(DvReplay* r, const DvFlow* flow, const DvStandings* standings, const DvClock* clock) {
    // A new value of the race counter means a new race: the old samples are dropped so recording
    // starts again at index 0 and time 0.
    if (flow->races != r->races_seen) {
        r->races_seen = flow->races;
        r->count = 0;
        r->record_time = 0.0f;
        r->results_time = 0.0f;
        r->playing = 0;
    }
    // Slot j is the pod in standings entry j as of this frame; record and play find pods through
    // this list.
    for (u32 j = 0; j < DV_MAX_PODS; ++j) r->entities[j] = standings->entries[j].entity;
    // Cleared every frame so dv_replay_record writes only on frames where a sample is taken below.
    r->record_index = -1;
    const b32 buffers = r->frames && r->times;

    if (flow->state == DV_FLOW_RACING && flow->sim_dt > 0.0f && buffers) {
        r->record_time += flow->sim_dt;
        // The first sample is taken at once; later ones need at least kSampleSpacing of race time
        // since the last, so at 60 fps (sim_dt 0.0167) every second frame records. Once count
        // reaches DV_REPLAY_SAMPLES no more are taken and the race's start is kept.
        const b32 due = r->count == 0 ||
                        (r->record_time - r->times[r->count - 1] >= kSampleSpacing && r->count < DV_REPLAY_SAMPLES);
        if (due) {
            r->times[r->count] = r->record_time;
            r->record_index = (i32)r->count;
            r->count += 1;
        }
    }

    const f32 dt = clock->dt;
    r->results_time = flow->state == DV_FLOW_RESULTS ? r->results_time + dt : 0.0f;

    // Playback needs the results state outside the lobby, more than kMinSamples samples, three
    // seconds of results and both buffers; otherwise it stops, and the next start rewinds.
    if (flow->state != DV_FLOW_RESULTS || flow->lobby || r->count <= kMinSamples || r->results_time < kPlaybackDelay ||
        !buffers) {
        r->playing = 0;
        return;
    }
    const f32* times = r->times;
    // Starting, or stepping past the last sample's time, rewinds to the first sample and counts
    // one more loop.
    if (!r->playing || r->play_time + dt > times[r->count - 1]) {
        r->playing = 1;
        r->play_time = times[0];
        r->loops += 1;
        r->cursor = 0;
    } else {
        r->play_time += dt;
    }
    while (r->cursor + 2 < r->count && r->play_time >= times[r->cursor + 1]) r->cursor += 1;
    const u32 a = r->cursor;
    // The floor keeps the division finite if two samples share a time.
    const f32 span = fmaxf(times[a + 1] - times[a], 0.0001f);
    const f32 f = (r->play_time - times[a]) / span;
    r->fraction = f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
    const DvReplayPose* p0 = &r->frames[(u64)a * DV_MAX_PODS];
    const DvReplayPose* p1 = &r->frames[(u64)(a + 1) * DV_MAX_PODS];
    // Slot 0's velocity from its two bracketing samples: 1 m apart over a 0.0333 s span gives 30
    // m/s.
    for (u32 k = 0; k < 3; ++k) r->player_velocity[k] = (p1->position[k] - p0->position[k]) / span;
}

// Along the shorter arc; the first rotation when they are the same, a straight blend when the arc
// is too small for the sine.
static void dv_replay_slerp(const f32 a[4], const f32 b_in[4], f32 t, f32 out[4]) {
    f32 b[4] = {b_in[0], b_in[1], b_in[2], b_in[3]};
    f32 d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    // q and −q are the same rotation, so flipping b when the dot product is negative takes the
    // shorter arc.
    if (d < 0.0f) {
        for (u32 k = 0; k < 4; ++k) b[k] = -b[k];
        d = -d;
    }
    // At d ≥ 1 the angle and its sine are zero, so the first rotation is copied rather than
    // divided by zero.
    if (d >= 1.0f) {
        memcpy(out, a, 4 * sizeof(f32));
        return;
    }
    const f32 angle = acosf(d);
    const f32 s = sinf(angle);
    f32 wa = 1.0f - t, wb = t;
    if (s >= 0.001f) {
        wa = sinf((1.0f - t) * angle) / s;
        wb = sinf(t * angle) / s;
    }
    for (u32 k = 0; k < 4; ++k) out[k] = wa * a[k] + wb * b[k];
}

void dv_replay_pose(const DvReplay* r, u32 slot, DvCarPose* out) {
    // Uses the cursor and fraction set by dv_replay_clock_update, so its result only has meaning
    // while playing.
    const DvReplayPose* a = &r->frames[(u64)r->cursor * DV_MAX_PODS + slot];
    const DvReplayPose* b = &r->frames[(u64)(r->cursor + 1) * DV_MAX_PODS + slot];
    const f32 t = r->fraction;
    for (u32 k = 0; k < 3; ++k) out->position[k] = a->position[k] + (b->position[k] - a->position[k]) * t;
    dv_replay_slerp(a->rotation, b->rotation, t, out->rotation);
    // Scale is not recorded; played-back pods are drawn at unit scale.
    out->scale[0] = out->scale[1] = out->scale[2] = 1.0f;
}

// The racer slot of a pod entity; DV_MAX_PODS when it holds none. An empty slot (entity 0)
// matches no pod.
static u32 dv_replay_slot(const DvReplay* r, EcsEntity e) {
    for (u32 j = 0; j < DV_MAX_PODS; ++j)
        if (r->entities[j] != 0 && r->entities[j] == e) return j;
    return DV_MAX_PODS;
}

void dv_replay_clock(EcsIter* it) {
    dv_replay_clock_update((DvReplay*)it->singletons[0], (const DvFlow*)it->singletons[1],
                           (const DvStandings*)it->singletons[2], (const DvClock*)it->singletons[3]);
}

void dv_replay_record(EcsIter* it) {
    const DvCarPose* poses = (const DvCarPose*)ecs_iter_column(it, 0);
    DvReplay* r = (DvReplay*)it->singletons[0];
    // Nothing is written unless the clock marked a sample this frame.
    if (r->record_index < 0 || !r->frames) return;
    DvReplayPose* sample = &r->frames[(u64)r->record_index * DV_MAX_PODS];
    for (u32 i = 0; i < it->count; ++i) {
        const u32 slot = dv_replay_slot(r, it->entities[i]);
        if (slot == DV_MAX_PODS) continue;
        memcpy(sample[slot].position, poses[i].position, sizeof sample[slot].position);
        memcpy(sample[slot].rotation, poses[i].rotation, sizeof sample[slot].rotation);
    }
}

void dv_replay_play(EcsIter* it) {
    DvCarPose* poses = (DvCarPose*)ecs_iter_column(it, 0);
    const DvReplay* r = (const DvReplay*)it->singletons[0];
    if (!r->playing || !r->frames) return;
    for (u32 i = 0; i < it->count; ++i) {
        const u32 slot = dv_replay_slot(r, it->entities[i]);
        if (slot != DV_MAX_PODS) dv_replay_pose(r, slot, &poses[i]);
    }
}
