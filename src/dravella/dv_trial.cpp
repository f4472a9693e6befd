/*
 * Runs time trials and hot-seat duels over one shared DvTrial singleton. dv_trial_record calls
 * dv_trial_duel for each pod. On the player's pod it records a sample every 0.05 s of lap time,
 * and at each lap end dv_trial_lap_done copies a faster lap into the ghost buffer and settles
 * medals, credits and duel bests. dv_trial_seats then flies the first rival's benched seat along
 * the ghost buffer by the recorded lap clock and parks every other benched pod. dv_trial_update
 * does file work through dv_trial_files only when a save, a share or a load for a new track build
 * may be due, with all memory taken from a scratch scope.
 */
#include "dravella/dv_trial.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_entity.h"
#include "lib/allocator_arena_native.h"
#include "lib/kxtext.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "lib/transform.h"
#include "os/os_files.h"

// These tables build DvGhostSample_type and DvGhostSave_type, which kxtext uses both to write and
// to read ghost files, so a field left out here is neither saved nor loaded.
static const FieldDesc kGhostSampleFields[] = {
    REFLECT_FIELD(DvGhostSample, position, FIELD_KIND_VEC3),
    REFLECT_FIELD(DvGhostSample, yaw, FIELD_KIND_F32),
    REFLECT_FIELD(DvGhostSample, pitch, FIELD_KIND_F32),
    REFLECT_FIELD(DvGhostSample, bank, FIELD_KIND_F32),
};
REFLECT_TYPE(DvGhostSample, kGhostSampleFields);

// samples is read and written as a counted array, meaning samples.count together with that many
// items.
static const FieldDesc kGhostSaveFields[] = {
    REFLECT_FIELD(DvGhostSave, world, FIELD_KIND_U32),
    REFLECT_FIELD(DvGhostSave, track_length, FIELD_KIND_F32),
    REFLECT_FIELD(DvGhostSave, lap, FIELD_KIND_F64),
    REFLECT_FIELD(DvGhostSave, pilot, FIELD_KIND_U32),
    REFLECT_COUNTED_ARRAY(DvGhostSave, samples, DvGhostSample, FIELD_KIND_STRUCT),
};
REFLECT_TYPE(DvGhostSave, kGhostSaveFields);

// ---------------------------------------------------------------------------------------------
// Paths, medals

u32 dv_ghost_path(const char* career_path, const char* sub, u32 world, char* out, u32 capacity) {
    // The output is emptied first, so every failure path leaves "" whenever there is room for it.
    if (capacity) out[0] = 0;
    if (!career_path || !career_path[0]) return 0;
    const char* slash = strrchr(career_path, '/');
    const char* back = strrchr(career_path, '\\');
    // Whichever separator comes last wins, so a path that mixes '/' and '\\' still splits at its
    // final folder.
    if (back && (!slash || back > slash)) slash = back;
    // folder is the length before the last separator. It is 0 when there is none, and then no
    // leading '/' is written: "career.kxt" with world 2 gives "ghost_2.kxt".
    const u32 folder = slash ? (u32)(slash - career_path) : 0;
    StringBuilder sb;
    sb_init(&sb, out, capacity);
    i32 ok = sb_append(&sb, career_path, folder);
    if (folder) ok |= sb_append_char(&sb, '/');
    // With a sub-folder the result always holds a '/', which dv_trial_share and dv_trial_load rely
    // on when they cut off the file name with strrchr. Example: "saves/career.kxt", "share" and
    // world 2 give "saves/share/ghost_2.kxt".
    if (sub && sub[0]) ok |= SB_APPENDF(&sb, "%/", fa_cstr(sub));
    ok |= SB_APPENDF(&sb, "ghost_%.kxt", fa_u32(world));
    // A negative result from any append survives the ORs. The length check also keeps room for the
    // terminator, so a result of exactly capacity characters is refused.
    if (ok < 0 || sb.len + 1 > capacity) {
        if (capacity) out[0] = 0;
        return 0;
    }
    return (u32)sb.len;
}

const char* dv_medal_name(u32 medal) {
    // Any value above 3 also reads as gold.
    if (medal >= 3) return "GOLD";
    if (medal == 2) return "SILVER";
    if (medal == 1) return "BRONZE";
    return "NO MEDAL";
}

// Each threshold is the lap length over an average speed. Example: a 2720 m lap gives gold at 20 s
// or less, silver up to about 21.94 s and bronze up to about 24.29 s; slower laps get 0.
u32 dv_trial_medal(f64 t, f32 lap_length) {
    const f64 l = (f64)lap_length;
    if (t <= l / 136.0) return 3;
    if (t <= l / 124.0) return 2;
    if (t <= l / 112.0) return 1;
    return 0;
}

u32 dv_trial_medal_credits(u32 from, u32 to) {
    static const u32 kPay[4] = {0, 200, 400, 800};
    u32 credits = 0;
    // Pays each level above from, up to to, capped at gold. From 1 to 3 pays 400 + 800 = 1200 and
    // from 0 to 3 pays 1400. When from is at or above to, or is 3 or more, the pay is 0.
    for (u32 m = from + 1; m <= to && m <= 3; ++m) credits += kPay[m];
    return credits;
}

// ---------------------------------------------------------------------------------------------
// Ghost files

b32 dv_ghost_write_file(const char* path, const DvGhostSave* ghost, Allocator* a) {
    // About 100 bytes a sample: one growth at most for a full ghost.
    StringBuilder sb;
    sb_create(&sb, 64u * 1024u + (u64)ghost->samples.count * 96u, a);
    // A text failure returns before the file is touched; otherwise the result is os_write_file's.
    if (!kxtext_write(&sb, &DvGhostSave_type, ghost, DV_GHOST_VERSION)) return 0;
    return os_write_file(path, sb.buf, sb.len);
}

// A coordinate passes only when it is finite and within DV_GHOST_POSITION_MAX of zero, so 4000
// passes and 4000.5 does not.
static b32 dv_ghost_finite_position(f32 v) { return isfinite(v) && fabsf(v) <= DV_GHOST_POSITION_MAX; }

b32 dv_ghost_sound(const DvGhostSave* g) {
    const u32 n = g->samples.count;
    // The count must lie in 2..DV_GHOST_SAMPLES, since the seats interpolate between two samples.
    if (n < 2 || n > DV_GHOST_SAMPLES) return 0;
    // The negated comparison also fails a zero or negative lap time.
    if (!isfinite(g->track_length) || !isfinite(g->lap) || !(g->lap > 0.0)) return 0;
    for (u32 i = 0; i < n; ++i) {
        const DvGhostSample* s = &g->samples.items[i];
        for (u32 k = 0; k < 3; ++k)
            if (!dv_ghost_finite_position(s->position[k])) return 0;
        if (!isfinite(s->yaw) || !isfinite(s->pitch) || !isfinite(s->bank)) return 0;
    }
    return 1;
}

b32 dv_ghost_fits(const DvGhostSave* g, u32 world, f32 lap_length) {
    // Lengths within 1 m count as the same track: 2720.4 against 2720.0 fits, while 2721.0 does
    // not. The cheap world and length tests run before the per-sample scan.
    return g->world == world && fabsf(g->track_length - lap_length) < 1.0f && dv_ghost_sound(g);
}

b32 dv_ghost_read_text(const char* text, u32 length, DvGhostSave* out) {
    // out is zeroed before every read, whatever the result.
    memset((void*)out, 0, sizeof *out);
    String s = {text, length};
    u32 version = 0;
    // The stored version is read into version but not checked here.
    if (!kxtext_read(s, &DvGhostSave_type, out, &version, nullptr)) return 0;
    return dv_ghost_sound(out);
}

b32 dv_ghost_read_file(const char* path, u32 world, f32 lap_length, DvGhostSave* out, Allocator* a) {
    const OsFileInfo info = os_file_info(path);
    // The size is checked before reading and again on the data actually read, which covers a file
    // that grew in between.
    if (!info.exists || info.size > DV_GHOST_FILE_MAX) return 0;
    const OsFileData data = os_read_file(path, a);
    if (!data.ok || data.size > DV_GHOST_FILE_MAX) return 0;
    // Both steps must pass. After a failure, out may still hold a partly read ghost.
    return dv_ghost_read_text((const char*)data.data, data.size, out) && dv_ghost_fits(out, world, lap_length);
}

// ---------------------------------------------------------------------------------------------
// Recording, laps and duels

static void dv_trial_drop_ghost(DvTrial* t) {
    // Zero samples with best_lap -1 marks no ghost, so the next recorded lap of two or more
    // samples becomes the ghost.
    t->best_samples = 0;
    t->best_lap = -1.0;
}

static void dv_trial_duel_setup(DvTrial* t, u32 players, u32 build) {
    t->duel_ghost = DV_TRIAL_NO_DUEL_PLAYER;
    t->duel_over = 0;
    t->duel_runs = 0;
    // Clamps the count to 2..4: 1 gives 2, and 7 gives 4.
    t->duel_players = players < 2 ? 2 : players > 4 ? 4 : players;
    for (u32 i = 0; i < 4; ++i) t->duel_best[i] = -1.0;
    // Dropping the ghost makes the duel's first completed lap its ghost.
    dv_trial_drop_ghost(t);
    // Marking this build as loaded keeps dv_trial_files from loading a stored ghost for it.
    t->ghost_build = build;
    t->duel_started = 1;
}

// The career's side of a lap driven by the player outside a duel: trial best, medals, credits.
static void dv_trial_career_lap(DvTrial* t, DvCareer* career, u32 world, f64 lap) {
    // Worlds past the career's table and preview careers leave the career untouched; new_best and
    // medal_credits keep the zeros the caller set.
    if (world >= DV_CAREER_WORLDS || career->preview) return;
    DvCareerSave* save = &career->save;
    f64* best = &save->trial_best.items[world];
    // A best of zero or less means there is none yet, so the first lap always sets it.
    if (*best <= 0.0 || lap < *best) {
        *best = lap;
        t->new_best = 1;
        career->dirty = 1;
    }
    u32* medal = &save->medals.items[world];
    // Computed before the medal is raised, so it is the pay for this climb, and it is 0 when the
    // lap's medal is no better.
    t->medal_credits = dv_trial_medal_credits(*medal, t->last_lap_medal);
    if (t->last_lap_medal > *medal) {
        *medal = t->last_lap_medal;
        dv_career_add_credits(save, t->medal_credits);
        career->dirty = 1;
    }
}

static void dv_trial_lap_done(DvTrial* t, DvCareer* career, const DvCar* car, const DvCarRequests* rq, const DvTrack* track,
                              u32 world, f64 lap) {
    // Only a lap of two or more recorded samples can replace the ghost, and only when it is faster
    // than the current ghost or there is no ghost.
    const b32 became_ghost = t->rec_count >= 2 && (t->best_samples == 0 || lap < t->best_lap);
    if (became_ghost) {
        memcpy(t->ghost, t->rec, (u64)t->rec_count * sizeof(DvGhostSample));
        t->best_samples = t->rec_count;
        t->best_lap = lap;
    }
    // There are three cases. A solo lap by the player feeds the career, a solo lap by an AI driver
    // can only be saved, and any duel lap updates the running player's best.
    if (t->duel_players == 0 && !car->ai_driven) {
        t->trial_laps += 1;
        t->last_lap_time = lap;
        t->last_lap_medal = dv_trial_medal(lap, track->lap_length);
        t->new_best = 0;
        t->medal_credits = 0;
        dv_trial_career_lap(t, career, world, lap);
        // Saves only when the lap set a career best and is also the ghost's lap, so the file
        // matches what the career records.
        if (t->new_best && lap == t->best_lap) {
            t->save_pending = 1;
            t->save_world = world;
        }
    } else if (t->duel_players == 0) {
        // An AI lap is saved when the trial option asks for it and that lap is the ghost.
        if (rq->trial_option && lap == t->best_lap) {
            t->save_pending = 1;
            t->save_world = world;
        }
    } else {
        t->trial_laps += 1;
        // Runs rotate through the players: with 3 players, run 4 belongs to player index 1, shown
        // as P2.
        const u32 player = t->duel_runs % t->duel_players;
        t->last_lap_time = lap;
        t->last_lap_medal = dv_trial_medal(lap, track->lap_length);
        if (t->duel_best[player] <= 0.0 || lap < t->duel_best[player]) t->duel_best[player] = lap;
        if (became_ghost) t->duel_ghost = player;
    }
    // The next lap records from sample 0.
    t->rec_count = 0;
}

void dv_trial_duel(DvTrial* t, DvCareer* career, const DvCar* car, const DvPod* pod, const DvRaceProgress* p,
                   const DvCarRequests* rq, const DvTrack* track, const DvCircuits* circuits) {
    // Only the pod with rival 0 is handled; every other pod returns at once.
    if (pod->rival != 0) return;
    // Cleared before the trial check, so outside trial mode the seats never fly a ghost.
    t->ghost_ready = 0;
    if (!rq->trial) return;

    // A rebuilt track drops the ghost. dv_trial_load sets track_build to the loaded build, so this
    // test does not drop a freshly loaded ghost.
    if (track->build != t->track_build) {
        t->track_build = track->build;
        dv_trial_drop_ghost(t);
    }

    const u32 requested = rq->trial_value;
    if (requested == 0) {
        t->duel_players = 0;
        t->duel_started = 0;
    } else if (!t->duel_started || (t->duel_over && p->phase == DV_RACE_COUNTDOWN)) {
        dv_trial_duel_setup(t, requested, track->build);
    }

    // laps_done is compared with the last count seen, so each finished lap is handled once. A lap
    // with a non-positive last_lap is marked as seen but not scored.
    if (p->laps_done > t->laps_seen) {
        t->laps_seen = p->laps_done;
        if (p->last_lap > 0.0) dv_trial_lap_done(t, career, car, rq, track, circuits->current, p->last_lap);
    }

    // A finish counts only when finish_events changes while the phase is FINISHED.
    if (t->duel_players && p->phase == DV_RACE_FINISHED && p->finish_events != t->finish_seen) {
        t->finish_seen = p->finish_events;
        const u32 player = t->duel_runs % t->duel_players;
        LOG_INFO("dravella", "duel: run % by player % / best % / ghost P%", fa_u32(t->duel_runs + 1), fa_u32(player + 1),
                 fa_f64(t->duel_best[player]), fa_u32(t->duel_ghost + 1));
        t->duel_runs += 1;
        // Each player gets two runs, so with 3 players the duel is over after run 6.
        t->duel_over = t->duel_runs >= 2 * t->duel_players;
    }

    if (p->phase == DV_RACE_RACING) {
        // Catches up every sample due by the current lap time, so a long step adds several. At
        // lap_time 0.12 with none recorded, it adds the samples for 0, 0.05 and 0.10 s. Recording
        // stops at DV_GHOST_SAMPLES, which is 240 s.
        while (t->rec_count < DV_GHOST_SAMPLES && (f64)t->rec_count * DV_GHOST_SAMPLE_DT <= p->lap_time) {
            DvGhostSample* s = &t->rec[t->rec_count++];
            memcpy(s->position, car->position, sizeof s->position);
            s->yaw = pod->yaw;
            s->pitch = pod->pitch;
            s->bank = pod->bank;
        }
        // rec_time is the ghost's clock in dv_trial_seats_update, so the ghost keeps pace with the
        // player's current lap.
        t->rec_time = p->lap_time;
        t->ghost_ready = t->best_samples > 1;
    } else {
        t->rec_count = 0;
        // Outside racing the recording is dropped and laps_seen follows laps_done, so laps counted
        // there are never scored.
        t->laps_seen = p->laps_done;
        // finish_seen is held back only while FINISHED, so the finish is still caught by the check
        // above.
        if (p->phase != DV_RACE_FINISHED) t->finish_seen = p->finish_events;
    }
}

// ---------------------------------------------------------------------------------------------
// Seats

static f32 dv_trial_yaw_step(f32 from, f32 to) {
    f64 d = (f64)to - (f64)from;
    // A difference that is not finite or exceeds a million radians gives no turn; the negated test
    // also catches NaN.
    if (!(fabs(d) <= 1000000.0)) return 0.0f;
    const f64 two_pi = 6.283185307179586;
    // Wraps the difference to the shortest signed turn in [-π, π). Example: from 3.0 to -3.0, d =
    // -6.0 and floor(-0.455) = -1, so d becomes about 0.283.
    d -= two_pi * floor((d + 3.141592653589793) / two_pi);
    return (f32)d;
}

static void dv_trial_park(DvCar* car, WorldTransform* transform) {
    // The parked spot is 4000 m below the origin. Position and previous position both move there,
    // and speed and velocity are zeroed.
    static const f32 kParked[3] = {0.0f, -4000.0f, 0.0f};
    memcpy(car->position, kParked, sizeof car->position);
    memcpy(car->prev_position, kParked, sizeof car->prev_position);
    memset(car->velocity, 0, sizeof car->velocity);
    car->speed = 0.0f;
    transform->position = v3{kParked[0], kParked[1], kParked[2]};
}

void dv_trial_seats_update(DvCar* car, DvPod* pod, WorldTransform* transform, const DvTrial* t) {
    // Only benched pods are driven here.
    if (!pod->benched) return;
    // The first rival's seat carries the ghost while there is one to fly.
    pod->ghost_live = pod->rival == 1 && t->ghost_ready && t->best_samples > 1;
    if (!pod->ghost_live) {
        dv_trial_park(car, transform);
        return;
    }

    const u32 last = t->best_samples - 1;
    // c is the ghost's clock in sample units, 20 a second to match DV_GHOST_SAMPLE_DT. Example:
    // rec_time 1.234 gives c = 24.68, i = 24, j = 25 and f = 0.68.
    const f64 c = 20.0 * t->rec_time;
    const f64 floor_c = floor(c > 0.0 ? c : 0.0);
    // Past the ghost's end, i and j both clamp to the last sample and f clamps to 1, so the ghost
    // holds its final pose.
    const u32 i = floor_c >= (f64)last ? last : (u32)floor_c;
    const u32 j = i + 1 < last ? i + 1 : last;
    const f64 fc = c - (f64)i;
    const f32 f = (f32)(fc < 0.0 ? 0.0 : fc > 1.0 ? 1.0 : fc);
    const DvGhostSample* a = &t->ghost[i];
    const DvGhostSample* b = &t->ghost[j];

    f32 p[3], v[3];
    for (u32 k = 0; k < 3; ++k) {
        p[k] = a->position[k] + f * (b->position[k] - a->position[k]);
        // Velocity is the step between the two samples over 0.05 s.
        v[k] = (b->position[k] - a->position[k]) * 20.0f;
    }
    const f32 dx = p[0] - car->position[0], dy = p[1] - car->position[1], dz = p[2] - car->position[2];
    // On a move longer than DV_GHOST_JUMP, the previous position and rotation are set to the new
    // ones, so nothing is interpolated across the jump.
    const b32 jump = dx * dx + dy * dy + dz * dz > DV_GHOST_JUMP * DV_GHOST_JUMP;
    memcpy(car->prev_position, jump ? p : car->position, sizeof car->prev_position);
    memcpy(car->prev_rotation, car->rotation, sizeof car->prev_rotation);
    memcpy(car->position, p, sizeof car->position);
    memcpy(car->velocity, v, sizeof car->velocity);
    car->speed = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    car->shown_throttle = 1.0f;
    // The pod's age follows the ghost's lap clock.
    pod->age = (f32)t->rec_time;

    // Yaw takes the shortest way round, so a ghost crossing ±π does not spin the long way. Pitch
    // and bank blend directly.
    pod->yaw = a->yaw + f * dv_trial_yaw_step(a->yaw, b->yaw);
    pod->pitch = a->pitch + f * (b->pitch - a->pitch);
    pod->bank = a->bank + f * (b->bank - a->bank);
    const quat qy = {0.0f, sinf(0.5f * pod->yaw), 0.0f, cosf(0.5f * pod->yaw)};
    const quat qx = {sinf(0.5f * pod->pitch), 0.0f, 0.0f, cosf(0.5f * pod->pitch)};
    const quat qz = {0.0f, 0.0f, sinf(0.5f * pod->bank), cosf(0.5f * pod->bank)};
    // The rotation is yaw about y, then pitch about x, then bank about z, each built as a
    // half-angle quaternion.
    const quat rot = quat_mul(quat_mul(qy, qx), qz);
    car->rotation[0] = rot.x, car->rotation[1] = rot.y, car->rotation[2] = rot.z, car->rotation[3] = rot.w;
    if (jump) memcpy(car->prev_rotation, car->rotation, sizeof car->prev_rotation);
    // Forward lies flat and comes from yaw alone.
    car->forward[0] = sinf(pod->yaw), car->forward[1] = 0.0f, car->forward[2] = cosf(pod->yaw);
    transform->position = v3{p[0], p[1], p[2]};
    transform->rotation = rot;
}

// ---------------------------------------------------------------------------------------------
// Saving, sharing, loading

static void dv_trial_save(DvTrial* t, const DvTrialScene* scene, Allocator* a) {
    char path[DV_GHOST_PATH_MAX];
    // An empty path is caught by the warning below.
    dv_ghost_path(scene->career_path, nullptr, t->save_world, path, sizeof path);
    // Allocated from the scratch allocator. The record holds the full 4800-sample array, about 115
    // KB, and is released with dv_trial_update's scratch scope.
    DvGhostSave* g = (DvGhostSave*)allocator_alloc(a, sizeof(DvGhostSave), 16, false);
    g->world = t->save_world;
    // The stored length is the scene's current lap length, which dv_ghost_fits later matches
    // within 1 m.
    g->track_length = scene->lap_length;
    g->lap = t->best_lap;
    g->pilot = scene->pilot;
    g->samples.count = t->best_samples;
    memcpy(g->samples.items, t->ghost, (u64)t->best_samples * sizeof(DvGhostSample));
    if (path[0] && dv_ghost_write_file(path, g, a))
        LOG_INFO("dravella", "trial: ghost lap % saved to %", fa_f64(t->best_lap), fa_cstr(path));
    else
        LOG_WARN("dravella", "trial: could not save the ghost to %", fa_cstr(path));
}

static void dv_trial_share(DvTrial* t, const DvTrialScene* scene) {
    char from[DV_GHOST_PATH_MAX], to[DV_GHOST_PATH_MAX];
    dv_ghost_path(scene->career_path, nullptr, scene->world, from, sizeof from);
    b32 done = 0;
    // Needs an own path, and a share path that fits.
    if (from[0] && dv_ghost_path(scene->career_path, "share", scene->world, to, sizeof to)) {
        char folder[DV_GHOST_PATH_MAX];
        memcpy(folder, to, sizeof folder);
        *strrchr(folder, '/') = 0;
        // Stops at the first failure; the folder is made before the own file's presence is
        // checked.
        done = os_make_dirs(folder) && os_file_exists(from) && os_copy_file(from, to);
    }
    if (done) {
        LOG_INFO("dravella", "trial: shared ghost % (send it; a friend drops it in their career/rivals folder)", fa_cstr(to));
        t->shared += 1;
    } else {
        LOG_WARN("dravella", "trial: no record ghost to share at %", fa_cstr(from));
    }
}

static void dv_trial_load(DvTrial* t, const DvTrialScene* scene, Allocator* a) {
    // Set before any attempt, so dv_trial_files does not retry a failed load every frame for the
    // same build.
    t->ghost_build = scene->track_build;
    t->rival_loaded = 0;
    char rival[DV_GHOST_PATH_MAX], own[DV_GHOST_PATH_MAX];
    if (!dv_ghost_path(scene->career_path, "rivals", scene->world, rival, sizeof rival)) return;
    dv_ghost_path(scene->career_path, nullptr, scene->world, own, sizeof own);
    char folder[DV_GHOST_PATH_MAX];
    memcpy(folder, rival, sizeof folder);
    *strrchr(folder, '/') = 0;
    // The rivals folder is created on each load attempt, and the result of creating it is ignored.
    os_make_dirs(folder);

    DvGhostSave* g = (DvGhostSave*)allocator_alloc(a, sizeof(DvGhostSave), 16, false);
    b32 from_rival = 1;
    // A friend's ghost in rivals wins and the player's own saved ghost is the fallback. With
    // neither, the current ghost is kept.
    if (!dv_ghost_read_file(rival, scene->world, scene->lap_length, g, a)) {
        from_rival = 0;
        if (!own[0] || !dv_ghost_read_file(own, scene->world, scene->lap_length, g, a)) return;
    }
    memcpy(t->ghost, g->samples.items, (u64)g->samples.count * sizeof(DvGhostSample));
    t->best_samples = g->samples.count;
    t->best_lap = g->lap;
    // Ties the ghost to this build so dv_trial_duel does not drop it as stale.
    t->track_build = scene->track_build;
    t->rival_loaded = from_rival;
    t->rival_pilot = g->pilot;
    t->rival_lap = g->lap;
    LOG_INFO("dravella", "trial: racing the % ghost lap %", fa_cstr(from_rival ? "rival" : "saved"), fa_f64(g->lap));
}

void dv_trial_files(DvTrial* t, const DvTrialScene* scene, Allocator* a) {
    const b32 folder = scene->career_path && scene->career_path[0];
    // The request is cleared in every case. Without a writable folder or a ghost of at least two
    // samples, the lap stays only in memory.
    if (t->save_pending) {
        if (!folder || !scene->writable)
            LOG_WARN("dravella", "trial: no career folder, the ghost stays in this session%", fa_cstr(""));
        else if (t->best_samples > 1)
            dv_trial_save(t, scene, a);
        t->save_pending = 0;
    }
    if (t->share_request) {
        t->share_request = 0;
        dv_trial_share(t, scene);
    }
    // Loads only in a solo trial, on a built track, for a build not yet tried.
    if (scene->trial && !scene->duel && scene->track_build != 0 && scene->track_build != t->ghost_build)
        dv_trial_load(t, scene, a);
}

// ---------------------------------------------------------------------------------------------
// The frame's hooks

template <typename T>
static T* dv_trial_res(EcsWorld* w, const char* name) {
    const i32 id = ecs_resource_find(w, name);
    // A resource that is not found gives null.
    return id < 0 ? nullptr : (T*)ecs_resource_get(w, id);
}

void dv_trial_update(EcsWorld* w) {
    DvTrial* t = dv_trial_res<DvTrial>(w, "DvTrial");
    const DvCareer* career = dv_trial_res<DvCareer>(w, "DvCareer");
    const DvTrack* track = dv_trial_res<DvTrack>(w, "DvTrack");
    const DvCircuits* circuits = dv_trial_res<DvCircuits>(w, "DvCircuits");
    const DvFlow* flow = dv_trial_res<DvFlow>(w, "DvFlow");
    if (!t || !career || !track || !circuits || !flow) return;
    // Most frames return here; the scene and scratch memory are set up only when a save, share or
    // load may be due.
    if (!t->save_pending && !t->share_request && !(flow->trial && track->build != t->ghost_build)) return;

    DvTrialScene scene = {};
    scene.career_path = career->save_path;
    scene.writable = dv_career_writable(career);
    scene.pilot = career->save.pilot;
    scene.world = circuits->current;
    scene.lap_length = track->lap_length;
    scene.track_build = track->build;
    scene.trial = flow->trial;
    scene.duel = flow->duel_players != 0;

    // Everything dv_trial_files allocates is released at temp_end.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    dv_trial_files(t, &scene, &a);
    temp_end(&scope);
}

// Terms: DvCar, DvPod, WorldTransform (rw); DvTrial.
void dv_trial_seats(EcsIter* it) {
    // Columns follow the order of the terms, and the trial is the only singleton.
    DvCar* cars = (DvCar*)ecs_iter_column(it, 0);
    DvPod* pods = (DvPod*)ecs_iter_column(it, 1);
    WorldTransform* transforms = (WorldTransform*)ecs_iter_column(it, 2);
    const DvTrial* t = (const DvTrial*)it->singletons[0];
    for (u32 i = 0; i < it->count; ++i) dv_trial_seats_update(&cars[i], &pods[i], &transforms[i], t);
}

// Terms: DvCar, DvPod, DvRaceProgress; DvTrial (rw), DvCareer (rw), DvCarRequests, DvTrack,
// DvCircuits.
void dv_trial_record(EcsIter* it) {
    const DvCar* cars = (const DvCar*)ecs_iter_column(it, 0);
    const DvPod* pods = (const DvPod*)ecs_iter_column(it, 1);
    const DvRaceProgress* progress = (const DvRaceProgress*)ecs_iter_column(it, 2);
    // Singletons follow the order of the terms comment above.
    DvTrial* t = (DvTrial*)it->singletons[0];
    DvCareer* career = (DvCareer*)it->singletons[1];
    const DvCarRequests* rq = (const DvCarRequests*)it->singletons[2];
    const DvTrack* track = (const DvTrack*)it->singletons[3];
    const DvCircuits* circuits = (const DvCircuits*)it->singletons[4];
    for (u32 i = 0; i < it->count; ++i)
        dv_trial_duel(t, career, &cars[i], &pods[i], &progress[i], rq, track, circuits);
}
