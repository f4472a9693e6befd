/*
 * Supplies the game's developer console commands and registers them together with the track
 * editor's handlers from one table; each command's `user` is the `DvEditorState`, through which it
 * reaches the world. Telemetry commands (pods, audio, music, announcer, scenery) only log. The
 * test commands reach into live records: they mark ECS changes and then write player pods, combat
 * slots, audio audition fields, dev switches or circuit selection, and the systems that read those
 * records act on the next step. Arguments come from `dv_parse_next_number` and are checked for
 * range and wholeness before anything changes; a rejected command fails with its usage line.
 */
#include "dravella/dv_editor_commands.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_announcer.h"
#include "dravella/dv_audio.h"
#include "dravella/dv_car.h"
#include "dravella/dv_car_ai.h"
#include "dravella/dv_car_model.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_combat_items.h"
#include "dravella/dv_combat_layout.h"
#include "dravella/dv_editor.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_game_audio.h"
#include "dravella/dv_music.h"
#include "dravella/dv_scenery.h"
#include "dravella/dv_track.h"
#include "dravella/dv_ui_parts.h"
#include "dravella/dv_world.h"
#include "engine/assets/asset_system.h"
#include "engine/audio/audio_mixer.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/renderer/ecs_renderer_internal.h"
#include "engine/host/kx_perf_stats.h"
#include "engine/kx_command_registry.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/terrain/terrain_heightfield.h"
#include "lib/log.h"
#include "lib/transform.h"

// ---------------------------------------------------------------------------------------------
// Shared helpers

static EcsWorld* dv_cmd_world(void* user) { return user ? ((DvEditorState*)user)->world : nullptr; }

// Unlike the editor's lookup, this one tolerates a null world and a missing name and answers null
// for both.
template <typename T>
static T* dv_cmd_res(EcsWorld* w, const char* name) {
    if (!w) return nullptr;
    const i32 id = ecs_resource_find(w, name);
    return id ? (T*)ecs_resource_get(w, id) : nullptr;
}

// A value in lo..hi that equals its own floor.
static b32 dv_cmd_whole(f32 v, f32 lo, f32 hi) { return v >= lo && v <= hi && v == floorf(v); }

// The first number of the arguments, or 0 when there is none.
static b32 dv_cmd_number(const KxCommandContext* ctx, f32* out) {
    // A local copy of the cursor is used, so only the first number of the arguments is ever read
    // here.
    const char* cursor = ctx->args;
    return dv_parse_next_number(&cursor, out) ? 1 : 0;
}

// The player's pod with its car records; every pointer null when any is missing.
struct DvCmdPlayer {
    // The player's pod entity and its component pointers, filled by `dv_cmd_player`.
    EcsEntity entity;
    DvCar* car;
    DvPod* pod;
    DvCarEvents* events;
    WorldTransform* transform;
    DvRaceProgress* progress;
};

// Starts from all zero so a failed lookup leaves every pointer null. Success needs only `DvCar`
// and `DvPod`; events, transform and progress may still be null and are checked by the commands
// that need them.
static b32 dv_cmd_player(EcsWorld* w, DvCmdPlayer* out) {
    memset(out, 0, sizeof *out);
    const DvCarRef* ref = dv_cmd_res<DvCarRef>(w, "DvCarRef");
    if (!ref || !ref->pod || !ecs_entity_is_alive(w, ref->pod)) return 0;
    out->entity = ref->pod;
    out->car = (DvCar*)ecs_get(w, ref->pod, ECS_COMPONENT_REGISTER(w, DvCar));
    out->pod = (DvPod*)ecs_get(w, ref->pod, ECS_COMPONENT_REGISTER(w, DvPod));
    out->events = (DvCarEvents*)ecs_get(w, ref->pod, ECS_COMPONENT_REGISTER(w, DvCarEvents));
    out->transform = (WorldTransform*)ecs_get(w, ref->pod, ECS_COMPONENT_REGISTER(w, WorldTransform));
    out->progress = (DvRaceProgress*)ecs_get(w, ref->pod, ECS_COMPONENT_REGISTER(w, DvRaceProgress));
    return out->car && out->pod;
}

// The ground height at x, z; 0 while the heightfield holds no heights.
static f32 dv_cmd_ground(EcsWorld* w, f32 x, f32 z) {
    // A heightfield without heights or resolution reads as flat ground at 0.
    const DvHeightfield* hf = dv_cmd_res<DvHeightfield>(w, "DvHeightfield");
    return hf && hf->terrain.heights && hf->terrain.res ? terrain_height_at(&hf->terrain, x, z) : 0.0f;
}

// v rotated by the unit quaternion q (x, y, z, w); a zero quaternion leaves v as it is.
static void dv_cmd_rotate(const f32 q[4], const f32 v[3], f32 out[3]) {
    // An all-zero quaternion would collapse the vector, so it is treated as no rotation.
    if (q[0] == 0.0f && q[1] == 0.0f && q[2] == 0.0f && q[3] == 0.0f) {
        memcpy(out, v, 3 * sizeof(f32));
        return;
    }
    // The vector form of rotation: t = 2 (q.xyz x v), then v + w t + q.xyz x t. For example, a
    // quarter turn about y (0, 0.7071, 0, 0.7071) takes (0, 0, 1) to about (1, 0, 0).
    const f32 tx = 2.0f * (q[1] * v[2] - q[2] * v[1]);
    const f32 ty = 2.0f * (q[2] * v[0] - q[0] * v[2]);
    const f32 tz = 2.0f * (q[0] * v[1] - q[1] * v[0]);
    out[0] = v[0] + q[3] * tx + (q[1] * tz - q[2] * ty);
    out[1] = v[1] + q[3] * ty + (q[2] * tx - q[0] * tz);
    out[2] = v[2] + q[3] * tz + (q[0] * ty - q[1] * tx);
}

// "Short" rendering: at most two decimals, trailing zeros dropped, no point without a fraction.
static FormatArg dv_cmd_short(f64 v) {
    // Rounds to hundredths and then picks the fewest decimals: 3.14159 prints as 3.14, 2.5 as 2.5,
    // 7.0 as 7.
    const f64 r = round(v * 100.0) / 100.0;
    if (r == floor(r)) return fa_float_prec(r, 0);
    if (r * 10.0 == floor(r * 10.0)) return fa_float_prec(r, 1);
    return fa_float_prec(r, 2);
}

// ---------------------------------------------------------------------------------------------
// Pod commands

static const char* dv_cmd_style_name(u32 style) { return style == 0 ? "BRAWLER" : style == 2 ? "RUNNER" : "TACTICIAN"; }

// Any intent outside 1..4 reads as CRUISING.
static const char* dv_cmd_intent_name(u32 intent) {
    switch (intent) {
        case 1: return "ATTACKING";
        case 2: return "BLOCKING";
        case 3: return "SAVING HEAT";
        case 4: return "ALL IN";
        default: return "CRUISING";
    }
}

// The pod's blink rule: 1 while it is drawn.
static i32 dv_cmd_pod_visible(const DvPod* pod) {
    // A racing pod blinks while protected: it is hidden whenever protection x 8 truncates to an
    // odd number, so 0.2 (1.6, rounded down to 1) is hidden and 0.3 (2.4) is drawn. A benched pod
    // is hidden without a live ghost, and otherwise is hidden one eighth-second in five: age 0.625
    // gives 5 and is hidden.
    if (!pod->benched) return pod->protection > 0.0f && (((i64)(pod->protection * 8.0f)) & 1) ? 0 : 1;
    if (!pod->ghost_live) return 0;
    return ((i64)(pod->age * 8.0f)) % 5 == 0 ? 0 : 1;
}

// The info record is the caller's storage; the name returned is read from it.
static const char* dv_cmd_world_name(u32 id, DvWorldInfo* info) { return dv_world_info(info, id)->name; }

static void dv_cmd_pod_status(KxCommandContext* ctx, void* user) {
    EcsWorld* w = dv_cmd_world(user);
    const DvCombat* combat = dv_cmd_res<DvCombat>(w, "DvCombat");
    const DvTrack* track = dv_cmd_res<DvTrack>(w, "DvTrack");
    const DvCircuits* circuits = dv_cmd_res<DvCircuits>(w, "DvCircuits");
    const DvFlow* flow = dv_cmd_res<DvFlow>(w, "DvFlow");
    const EcsRigidBodyWorld* rb = dv_cmd_res<EcsRigidBodyWorld>(w, "EcsRigidBodyWorld");
    // Zero records stand in for a missing combat or flow resource, so the log lines still print
    // with zero counts.
    static const DvCombat kNoCombat = {};
    static const DvFlow kNoFlow = {};
    if (!combat) combat = &kNoCombat;
    if (!flow) flow = &kNoFlow;
    const f32 lap = track ? track->lap_length : 0.0f;

    LOG_INFO("dravella", "combat: pickups % uses % hits % counters % pure % track % m", fa_u32(combat->pickups),
             fa_u32(combat->uses), fa_u32(combat->hits), fa_u32(combat->counters), fa_u32(combat->pure),
             dv_cmd_short(lap));
    DvWorldInfo preview_info, loaded_info;
    // Without circuits both names are those of world 0.
    const char* preview = dv_cmd_world_name(circuits ? circuits->pending : 0, &preview_info);
    const char* loaded = dv_cmd_world_name(circuits ? circuits->current : 0, &loaded_info);
    LOG_INFO("dravella", "world selection: preview % loaded % generation % start pending %", fa_cstr(preview),
             fa_cstr(loaded), fa_u32(track ? track->build : 0), fa_i32((i32)flow->load_pending));
    // Without a track, or without heights or slopes, lo and hi print as their starting 1e10 and
    // -1e10 and the grade as 0.
    f32 lo = 1e10f, hi = -1e10f, grade = 0.0f;
    if (track && track->y && track->slope)
        for (u32 i = 0; i < track->count; ++i) {
            lo = fminf(lo, track->y[i]);
            hi = fmaxf(hi, track->y[i]);
            grade = fmaxf(grade, fabsf(track->slope[i]));
        }
    LOG_INFO("dravella", "road elevation: % to % m / maximum grade % / width % m", fa_float_prec(lo, 1),
             fa_float_prec(hi, 1), fa_float_prec(grade, 2), fa_float_prec(track ? 2.0f * track->half_width : 0.0f, 1));
    LOG_INFO("dravella", "circuit %: % m / % shortcuts", fa_cstr(loaded), dv_cmd_short(lap),
             fa_u32(track ? track->shortcut_count : 0));
    LOG_INFO("dravella", "environment collision bodies: %", fa_i32(rb ? rb->body_count : 0));
    PerfHistoryStats perf = {};
    // Summarises the engine's frame history, passing 60 as the sample count.
    perf_history_stats(&perf, 60);
    LOG_INFO("dravella", "frame timing: % fps / average % ms / p99 % ms / CPU % ms / GPU % ms", fa_float_prec(perf.fps, 1),
             fa_float_prec(perf.frame_ms, 1), fa_float_prec(perf.frame_ms_p99, 1), fa_float_prec(perf.cpu_ms, 1),
             fa_float_prec(perf.gpu_ms, 1));
    LOG_INFO("dravella", "flow: state % autopilot % simulation dt %", fa_u32(flow->state), fa_u32(flow->player_autopilot),
             dv_cmd_short(flow->sim_dt));
    DvCmdPlayer player;
    if (dv_cmd_player(w, &player)) {
        DvEnginePart left, right;
        LOG_INFO("dravella", "player drift: charge % boosts % turbo % / engines % + %", dv_cmd_short(player.pod->drift_charge),
                 fa_u32(player.pod->drift_boost_count), dv_cmd_short(player.pod->turbo),
                 fa_cstr(dv_engine_part_info(&left, player.pod->engine_left)->name),
                 fa_cstr(dv_engine_part_info(&right, player.pod->engine_right)->name));
    }
    for (u32 i = 0; i < DV_COMBAT_HAZARDS; ++i) {
        const DvHazard* h = &combat->hazards[i];
        // Before the first layout the records are zero, which is no rockfall.
        if (h->kind != DV_HAZARD_ROCKFALL || !combat->track_build) continue;
        const WorldTransform pose = dv_rockfall_pose(h, h->time);
        LOG_INFO("dravella", "rockfall %: clock % / previous % / height % / hit mask %", fa_u32(i), fa_float_prec(h->time, 2),
                 fa_float_prec(h->prev_time, 2), fa_float_prec(pose.position.y - h->position[1], 2), fa_u32(h->hit_mask));
    }

    if (w) {
        // A temporary query over every entity carrying all four racer components; an entity
        // missing any of them is not logged.
        const EcsTerm terms[] = {ECS_TERM(DvCar, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                 ECS_TERM(DvPod, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                 ECS_TERM(DvRaceProgress, ECS_ACCESS_READ, ECS_TERM_REQUIRED),
                                 ECS_TERM(DvCarEvents, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
        EcsQuery q;
        ecs_query_init(&q, w, terms, 4);
        EcsIter it;
        ecs_iter_init(&it, &q);
        while (ecs_iter_next(&it)) {
            const DvCar* cars = (const DvCar*)ecs_iter_column(&it, 0);
            const DvPod* pods = (const DvPod*)ecs_iter_column(&it, 1);
            const DvRaceProgress* progress = (const DvRaceProgress*)ecs_iter_column(&it, 2);
            const DvCarEvents* events = (const DvCarEvents*)ecs_iter_column(&it, 3);
            for (u32 i = 0; i < it.count; ++i) {
                const DvCar* c = &cars[i];
                const DvPod* p = &pods[i];
                const DvRaceProgress* r = &progress[i];
                const DvCarEvents* e = &events[i];
                // Lines are labelled by `rival`, the pod's racer number.
                const u32 n = p->rival;
                LOG_INFO("dravella", "pod % racecraft: % % / plan changes % / target % / gaps % m ahead % m behind / items %",
                         fa_u32(n), fa_cstr(dv_cmd_style_name(p->ai_style)), fa_cstr(dv_cmd_intent_name(p->intent)),
                         fa_u32(p->intent_serial), fa_u32(p->intent_target), fa_float_prec(p->gap_ahead, 0),
                         fa_float_prec(p->gap_behind, 0), fa_u32(p->item_count));
                LOG_INFO("dravella", "pod % hover: height % m / vertical % m/s / contacts %", fa_u32(n),
                         fa_float_prec(c->position[1] - dv_cmd_ground(w, c->position[0], c->position[2]), 2),
                         fa_float_prec(c->velocity[1], 2), fa_u32(e->impact_count));
                LOG_INFO("dravella", "pod %: lap % gates % distance % speed % health %/% heat % stalls % boost ready % finished %",
                         fa_u32(n), fa_u32(r->lap), fa_u32(r->checkpoint_events), fa_float_prec(r->route.distance, 1),
                         fa_float_prec(c->speed * 3.6f, 1), fa_float_prec(p->left_health, 2),
                         fa_float_prec(p->right_health, 2), fa_float_prec(p->heat, 2), fa_u32(p->overheat_count),
                         fa_float_prec(p->boost_charge, 2), fa_u32(r->phase == DV_RACE_FINISHED ? 1u : 0u));
                LOG_INFO("dravella", "pod % laps: last % best % / impacts %", fa_u32(n), dv_cmd_short(r->last_lap),
                         dv_cmd_short(r->best_lap), fa_u32(e->impact_count));
                LOG_INFO("dravella", "pod % fluid sheet: lowest clearance % m / steps under % / at % m kind %", fa_u32(n),
                         fa_float_prec(p->sheet_seen ? p->sheet_clearance : 99.0f, 2), fa_u32(p->sheet_under),
                         fa_float_prec(p->sheet_low_s, 1), fa_u32(p->sheet_low_kind));
                LOG_INFO("dravella", "pod % route % at % / frozen % / boost %", fa_u32(n), fa_u32(r->route.route),
                         fa_float_prec(r->route.lap_fraction, 3), fa_float_prec(p->freeze_time, 2), fa_i32((i32)p->boosting));
                DvAiDifficulty level;
                // Rival 0, the player, is always reported at difficulty 1; every other pod at the
                // flow's `ai_level`.
                dv_ai_difficulty_info(&level, n == 0 ? 1u : flow->ai_level);
                LOG_INFO("dravella", "pod % race time % / AI % / damage taken: contact % (pods % slopes %) items %", fa_u32(n),
                         dv_cmd_short(r->race_time), fa_cstr(level.label), fa_float_prec(p->damage_contact * 100.0f, 0),
                         fa_float_prec(p->damage_pods * 100.0f, 0), fa_float_prec(p->damage_slopes * 100.0f, 0),
                         fa_float_prec(p->damage_items * 100.0f, 0));
                // Damage fields are fractions and print as percentages, for example 0.35 as 35.0.
                LOG_INFO("dravella",
                         "pod % recovery: damage % tumble % protection % visible % crashes % resets % items % first % "
                         "cannon shots % notice %",
                         fa_u32(n), fa_float_prec(p->damage * 100.0f, 1), fa_float_prec(p->crash_left, 2),
                         fa_float_prec(p->protection, 2), fa_i32(dv_cmd_pod_visible(p)), fa_u32(e->wreck_count),
                         fa_u32(c->reset_serial), fa_u32(p->item_count), fa_cstr(dv_item_name(p->items[0])),
                         fa_u32(p->cannon_shots), fa_float_prec(p->pickup_notice, 2));
            }
        }
    }
    kx_command_set_message(ctx, "race telemetry logged");
}

static void dv_cmd_pod_item(KxCommandContext* ctx, void* user) {
    EcsWorld* w = dv_cmd_world(user);
    DvCmdPlayer player;
    f32 id = 0.0f;
    // Accepts whole ids 1..12 only, so 2.5 or 13 gives the usage text.
    if (!dv_cmd_player(w, &player) || !dv_cmd_number(ctx, &id) || !dv_cmd_whole(id, 1.0f, 12.0f)) {
        kx_command_fail(ctx, "usage: pod.item <1..12>: stack an item on the player (up to 4) for gameplay checks");
        return;
    }
    // The pod is marked changed before the slot check, so a full pod is marked even though nothing
    // is written.
    ecs_mark_changed(w, player.entity, ECS_COMPONENT_REGISTER(w, DvPod));
    DvPod* pod = player.pod;
    if (pod->item_count >= 4) {
        kx_command_fail(ctx, "pod.item: all four slots are full");
        return;
    }
    // The item goes into the next free slot, and the pickup fields are set so the pickup notice
    // shows for 3.5 seconds.
    pod->items[pod->item_count++] = (u32)id;
    pod->item_age = 2.0f;
    pod->last_pickup = (u32)id;
    pod->pickup_notice = 3.5f;
    kx_command_set_message(ctx, dv_item_name((u32)id));
}

static void dv_cmd_pod_impact(KxCommandContext* ctx, void* user) {
    EcsWorld* w = dv_cmd_world(user);
    f32 percent = 5.0f;
    // With no argument text the default 5 percent is used; with text it must parse and lie in
    // 1..100.
    if (ctx->args[0] && (!dv_cmd_number(ctx, &percent) || !(percent >= 1.0f && percent <= 100.0f))) {
        kx_command_fail(ctx, "usage: pod.impact [damage percent 1..100], default 5");
        return;
    }
    DvCmdPlayer player;
    if (!dv_cmd_player(w, &player) || !player.events) {
        kx_command_fail(ctx, "player not ready");
        return;
    }
    ecs_mark_changed(w, player.entity, ECS_COMPONENT_REGISTER(w, DvCar));
    ecs_mark_changed(w, player.entity, ECS_COMPONENT_REGISTER(w, DvCarEvents));
    ecs_mark_changed(w, player.entity, ECS_COMPONENT_REGISTER(w, DvPod));
    const DvCar* car = player.car;
    // The hit comes from a point 3 units ahead along the car's forward axis, so the knockback
    // throws the pod back the way it came.
    const f32 source[3] = {car->position[0] + 3.0f * car->forward[0], car->position[1] + 3.0f * car->forward[1],
                           car->position[2] + 3.0f * car->forward[2]};
    // The percent becomes a fraction: 25 gives 0.25.
    dv_combat_hit_pod(player.car, player.pod, player.events, source, percent * 0.01f, DV_HIT_KNOCKBACK);
}

static void dv_cmd_pod_hazard(KxCommandContext* ctx, void* user) {
    EcsWorld* w = dv_cmd_world(user);
    DvCombat* combat = dv_cmd_res<DvCombat>(w, "DvCombat");
    DvCmdPlayer player;
    f32 kind = 0.0f;
    if (!combat || !dv_cmd_player(w, &player) || !dv_cmd_number(ctx, &kind) || !dv_cmd_whole(kind, 1.0f, 4.0f)) {
        kx_command_fail(ctx, "usage: pod.hazard 1 (mine), 2 (laser), 3 (supply crate), 4 (freeze field)");
        return;
    }
    const DvCar* car = player.car;
    const f32* p = car->position;
    const f32* f = car->forward;
    switch ((u32)kind) {
        case 1: {
            // A test mine always takes the last mine slot and overwrites whatever was there. It
            // sits 1.5 below the car, has no owner and is active at once.
            DvMine* mine = &combat->mines[DV_COMBAT_MINES - 1];
            memset(mine, 0, sizeof *mine);
            mine->position[0] = p[0];
            mine->position[1] = p[1] - 1.5f;
            mine->position[2] = p[2];
            mine->age = 2.0f;
            mine->owner = DV_COMBAT_NO_RACER;
            mine->active = 1;
        } break;
        case 2: {
            // The bolt takes the first slot with no life left; when every slot is live nothing is
            // fired.
            for (u32 i = 0; i < DV_COMBAT_PROJECTILES; ++i) {
                DvProjectile* bolt = &combat->projectiles[i];
                if (bolt->life > 0.0f) continue;
                // (f[2], 0, -f[0]) is the car's forward turned a quarter in the ground plane. The
                // bolt starts 8 units to that side and flies back across the car at 240 plus the
                // car's velocity, for 6 seconds.
                bolt->position[0] = p[0] + 8.0f * f[2];
                bolt->position[1] = p[1];
                bolt->position[2] = p[2] - 8.0f * f[0];
                bolt->velocity[0] = car->velocity[0] - 240.0f * f[2];
                bolt->velocity[1] = car->velocity[1];
                bolt->velocity[2] = car->velocity[2] + 240.0f * f[0];
                bolt->life = 6.0f;
                bolt->owner = DV_COMBAT_NO_RACER;
                bolt->target = DV_COMBAT_NO_RACER;
                bolt->kind = 0;
                break;
            }
        } break;
        case 3: {
            // The pod's items are cleared so the crate can fill them again.
            player.pod->item_count = 0;
            ecs_mark_changed(w, player.entity, ECS_COMPONENT_REGISTER(w, DvPod));
            DvSupplyDrone* crate = &combat->drones[0];
            // Supply drone 0 is moved to where the car will be a fiftieth of a second on, and its
            // respawn timer is zeroed.
            for (u32 k = 0; k < 3; ++k) crate->position[k] = p[k] + car->velocity[k] * 0.02f;
            crate->respawn = 0.0f;
        } break;
        default: {
            // A freeze field, case 4, always reuses field slot 0. It sits on the car for 5 seconds
            // and has hit no one yet.
            DvField* field = &combat->fields[0];
            memcpy(field->position, p, sizeof field->position);
            field->time_left = 5.0f;
            field->owner = DV_COMBAT_NO_RACER;
            field->kind = DV_ITEM_FREEZE_BOMB;
            field->hit_mask = 0;
        } break;
    }
}

// ---------------------------------------------------------------------------------------------
// Audio, music and voice commands

static DvAudio* dv_cmd_audio(void* user) { return dv_cmd_res<DvAudio>(dv_cmd_world(user), "DvAudio"); }

static void dv_cmd_audio_cue(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_cmd_audio(user);
    f32 n = 0.0f;
    // Cue families are numbered 1..39 on the console and stored as given; nothing is queued before
    // the bank is ready.
    if (!audio || !audio->bank_ready || !dv_cmd_number(ctx, &n) || !dv_cmd_whole(n, 1.0f, (f32)DV_AUDIO_CUE_FAMILIES)) {
        kx_command_fail(ctx, "usage: audio.cue <1..39> after the audio bank loads");
        return;
    }
    audio->audition_cue = (u32)n;
}

static void dv_cmd_audio_game(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_cmd_audio(user);
    const char* cursor = ctx->args;
    f32 n = 0.0f;
    // The sound number must be whole in 1..DV_SOUND_COUNT; the distance and side that follow are
    // optional.
    if (!audio || !dv_parse_next_number(&cursor, &n) || !dv_cmd_whole(n, 1.0f, (f32)DV_SOUND_COUNT)) {
        kx_command_fail(ctx, "usage: audio.game <1..60> in DvSound enum order");
        return;
    }
    DvGameSounds* gs = &audio->game;
    gs->audition_distance = 0.0f;
    gs->audition_side = 0.0f;
    f32 distance = 0.0f;
    // Distance is clamped to 0..300 and side to -1..1, and a missing side reads as 0. For example,
    // "audio.game 5 500 -2" queues sound 5 at distance 300 and side -1.
    if (dv_parse_next_number(&cursor, &distance)) {
        gs->audition_distance = fminf(fmaxf(distance, 0.0f), 300.0f);
        f32 side = 0.0f;
        if (!dv_parse_next_number(&cursor, &side)) side = 0.0f;
        gs->audition_side = fminf(fmaxf(side, -1.0f), 1.0f);
    }
    // The sound is written last, after its distance and side.
    gs->audition_sound = (u32)n;
    kx_command_set_message(ctx, "gameplay sound queued");
}

static void dv_cmd_banter_cue(KxCommandContext* ctx, void* user) {
    DvBanter* banter = dv_cmd_res<DvBanter>(dv_cmd_world(user), "DvBanter");
    f32 n = 0.0f;
    // Lines are 1..DV_BANTER_LINES; the request is only stored here.
    if (!banter || !dv_cmd_number(ctx, &n) || !dv_cmd_whole(n, 1.0f, (f32)DV_BANTER_LINES)) {
        kx_command_fail(ctx, "usage: banter.cue <1..12> during a race");
        return;
    }
    banter->request = (u32)n;
    kx_command_set_message(ctx, "radio line queued");
}

static void dv_cmd_audio_mute(KxCommandContext* ctx, void* user) {
    DvSettings* settings = dv_cmd_res<DvSettings>(dv_cmd_world(user), "DvSettings");
    f32 n = 0.0f;
    // Only exactly 0 or 1 is accepted; 0.5 gives the usage text.
    if (!settings || !dv_cmd_number(ctx, &n) || (n != 0.0f && n != 1.0f)) {
        kx_command_fail(ctx, "usage: audio.mute <0 or 1>");
        return;
    }
    settings->muted = n == 1.0f ? 1u : 0u;
}

static void dv_cmd_music_cue(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_cmd_audio(user);
    f32 n = 0.0f;
    // The range check lets 0..15 through; the final word on whether the cue is taken belongs to
    // `dv_music_cue`.
    if (!audio || !dv_cmd_number(ctx, &n) || !dv_cmd_whole(n, 0.0f, 15.0f) || !dv_music_cue(&audio->music, (i32)n)) {
        kx_command_fail(ctx, "usage: music.cue <1..15>; 0 restores race-directed music");
        return;
    }
}

static void dv_cmd_music_seek(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_cmd_audio(user);
    f32 seconds = 0.0f;
    if (!audio || !dv_cmd_number(ctx, &seconds) || !(seconds >= 0.0f && seconds <= 600.0f)) {
        kx_command_fail(ctx, "usage: music.seek <seconds, 0..600> for synchronized loop-boundary checks");
        return;
    }
    // Both layers seek to the same second, so the bed and the pulse stay in step.
    audio_voice_seek(&audio->mixer, audio->music.bed_voice, seconds);
    audio_voice_seek(&audio->mixer, audio->music.pulse_voice, seconds);
    audio->music.cursor_seen = 0;  // the soundtrack follows the current entry's position from here
}

static void dv_cmd_music_status(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_cmd_audio(user);
    if (!audio) {
        kx_command_fail(ctx, "music.status: no game audio");
        return;
    }
    // Lowers the minimum log level to INFO only for the status call, then restores the caller's
    // level.
    const i32 level = log_get_min_level();
    if (level > LOG_INFO) log_set_min_level(LOG_INFO);
    dv_music_status(&audio->music, &audio->mixer);
    log_set_min_level(level);
    kx_command_set_message(ctx, "soundtrack telemetry logged");
}

static void dv_cmd_announcer_cue(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_cmd_audio(user);
    f32 n = 0.0f;
    if (!audio || !dv_cmd_number(ctx, &n) || !dv_cmd_whole(n, 1.0f, 3.0f)) {
        kx_command_fail(ctx, "usage: announcer.cue <1 intro | 2 final lap | 3 victory>");
        return;
    }
    audio->announcer.audition_serial += 1;
    audio->announcer.audition_line = (u32)n;
    kx_command_set_message(ctx, "announcer line queued");
}

static void dv_cmd_announcer_status(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_cmd_audio(user);
    if (!audio) {
        kx_command_fail(ctx, "announcer.status: no game audio");
        return;
    }
    dv_announcer_status(&audio->announcer, &audio->mixer);
    kx_command_set_message(ctx, "announcer telemetry logged");
}

static void dv_cmd_audio_record(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_cmd_audio(user);
    f32 seconds = 0.0f;
    if (!audio || !dv_cmd_number(ctx, &seconds) || !(seconds >= 1.0f && seconds <= 10.0f) ||
        audio->output.capture_samples) {
        kx_command_fail(ctx, "usage: audio.record <1..10 seconds>; wait for the previous recording to finish");
        return;
    }
    if (audio->mixer.sample_rate == 0) return;  // no device: nothing to record
    // The start can still fail when there is no room for the requested length.
    if (!dv_audio_capture_start(audio, seconds)) kx_command_fail(ctx, "audio.record: no room for the recording");
}

static void dv_cmd_audio_status(KxCommandContext* ctx, void* user) {
    DvAudio* audio = dv_cmd_audio(user);
    if (!audio) {
        kx_command_fail(ctx, "audio.status: no game audio");
        return;
    }
    const i32 level = log_get_min_level();
    if (level > LOG_INFO) log_set_min_level(LOG_INFO);
    AudioMixer* m = &audio->mixer;
    const u32 rate = m->sample_rate;
    // Delivery lines print only once the meter has a start time and the mixer a rate. Mixed time
    // is frames mixed x 1000 / rate: 48000 frames at 48000 Hz is 1000 ms, which can be set against
    // the wall time between the meter's first and last readings.
    if (rate && audio->meter_start_ns) {
        const f64 wall_ms = (f64)(audio->meter_last_ns - audio->meter_start_ns) / 1e6;
        const f64 mixed_ms = (f64)(audio->meter_mix_serial - audio->meter_start_mixed) * 1000.0 / (f64)rate;
        LOG_INFO("dravella", "audio delivery: wall % ms mixed % ms max gap % ms queue min % frames empty % starved %",
                 dv_cmd_short(wall_ms), dv_cmd_short(mixed_ms), fa_float_prec(audio->meter_max_gap_ms, 2),
                 fa_u32(audio->meter_queue_min), fa_u32(audio->meter_empty), fa_u32(audio->meter_starved));
        LOG_INFO("dravella", "audio meter: rms % dBFS peak % dBFS compression % dB", fa_float_prec(audio->meter_rms_db, 1),
                 fa_float_prec(audio->meter_peak_db, 1), fa_float_prec(audio->meter_compression_db, 1));
    }
    dv_music_status(&audio->music, m);
    const DvGameSounds* gs = &audio->game;
    LOG_INFO("dravella", "gameplay audio: ready % failed % variants % plays % suppressed % loops % probes % occluded % distant %",
             fa_i32((i32)gs->ready), fa_i32((i32)gs->failed), fa_u32(gs->variants), fa_u32(gs->plays),
             fa_u32(gs->suppressed), fa_u32(gs->loops), fa_u32(gs->probes), fa_u32(gs->occluded),
             fa_u32(gs->distant_plays));
    const DvBanter* banter = dv_cmd_res<DvBanter>(dv_cmd_world(user), "DvBanter");
    if (banter)
        LOG_INFO("dravella", "alien radio: ready % failed % plays % active %", fa_i32((i32)banter->ready),
                 fa_i32((i32)banter->failed), fa_u32(banter->plays), fa_i32((i32)audio->banter_active));
    u32 variants = 0, plays = 0;
    // Totals over every cue family feed the bank summary line.
    for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c) {
        variants += audio->cues[c].variant_count;
        plays += audio->cues[c].plays;
    }
    AssetSystem* assets = dv_cmd_res<AssetSystem>(dv_cmd_world(user), "AssetSystem");
    LOG_INFO("dravella", "audio bank: asset % loaded % ready % failed % variants % started % sources % voices % plays %",
             fa_u32(assets ? asset_get_state(assets, audio->bank) : 0u), fa_i32((i32)audio->bank_mapped), fa_i32((i32)audio->bank_ready), fa_i32((i32)audio->bank_failed),
             fa_u32(variants), fa_i32((i32)audio->stream_started), fa_u32(m->sources.count),
             fa_u32(m->voices.count), fa_u32(plays));
    for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c) {
        const DvAudioCue* cue = &audio->cues[c];
        // Families print numbered from 1, as `audio.cue` takes them. A family is shown as playing
        // when either of its two shot voices is playing.
        LOG_INFO("dravella", "audio cue % variants % sample rate % gain % plays % shot active % loop starts %", fa_u32(c + 1),
                 fa_u32(cue->variant_count), fa_u32(cue->variant_count ? audio_source_sample_rate(m, cue->sources[0]) : 0),
                 fa_float_prec(cue->gain, 3), fa_u32(cue->plays),
                 fa_i32((i32)(audio_voice_is_playing(m, cue->shot_voices[0]) || audio_voice_is_playing(m, cue->shot_voices[1]))),
                 fa_u32(cue->loop_starts));
    }
    for (u32 e = 0; e < 2; ++e) {
        const AudioVoice* v = audio_voice_get(m, audio->engine_voices[e]);
        // The logged cursor is the upper 32 bits of the voice's position; a missing voice logs 0
        // for both values.
        LOG_INFO("dravella", "engine audio % starts % cursor % frames played %", fa_u32(e), fa_u32(audio->engine_starts[e]),
                 fa_u64(v ? v->position >> 32 : 0), fa_u64(v ? v->frames_rendered : 0));
        const DvEngineResponse* r = &audio->engine_response[e];
        LOG_INFO("dravella", "engine response %: speed % load % surge % boost % pitch % gain %", fa_u32(e),
                 fa_float_prec(r->speed, 3), fa_float_prec(r->load, 3), fa_float_prec(r->surge, 3),
                 fa_float_prec(r->boost, 3), fa_float_prec(r->pitch, 3), fa_float_prec(r->gain, 3));
        LOG_INFO("dravella", "engine layers %: roar % throttle gain % cruise gain % cruise playing %", fa_u32(e),
                 fa_float_prec(r->roar, 3), fa_float_prec(audio->throttle_gain[e], 3),
                 fa_float_prec(audio->cruise_gain[e], 3), fa_i32((i32)audio_voice_is_playing(m, audio->cruise_voices[e])));
    }
    log_set_min_level(level);
}

// ---------------------------------------------------------------------------------------------
// Scenery, art preview and circuit commands

static void dv_cmd_scenery_status(KxCommandContext* ctx, void* user) {
    (void)ctx;
    // Writes no command message and never fails; it only logs.
    EcsWorld* w = dv_cmd_world(user);
    const DvScenery* scenery = dv_cmd_res<DvScenery>(w, "DvScenery");
    RendererState* r = dv_cmd_res<RendererState>(w, "RendererState");
    u32 resolved = 0, band[3] = {0, 0, 0}, seen = 0;
    f32 lo = 0.0f, hi = 0.0f;
    if (scenery && r) {
        const EcsComponentId model_id = ECS_COMPONENT_REGISTER(w, EcsModelInstance);
        // Bounded by both the scenery count and the entity table size.
        for (u32 i = 0; i < scenery->count && i < DV_SCENERY_MAX_ENTITIES; ++i) {
            const EcsEntity e = scenery->entities[i];
            if (!e || !ecs_entity_is_alive(w, e)) continue;
            const EcsModelInstance* mi = (const EcsModelInstance*)ecs_get(w, e, model_id);
            RendererModelInstance* m = mi ? renderer_model_instance_data(r, mi->instance) : nullptr;
            if (!m) continue;
            const u32 levels = ecs_renderer_lod_count(m);
            // A landmark with at least three LOD levels counts as resolved whether or not it is on
            // screen.
            if (levels >= 3) resolved += 1;
            // Only visible instances with positive coverage and at least one LOD enter the bands
            // and the coverage range. A current LOD past the last is counted in the last band.
            if (!m->visible || !(m->coverage > 0.0f) || levels == 0) continue;
            const u32 lod = m->current_lod < levels ? m->current_lod : levels - 1;
            if (lod < 3) band[lod] += 1;
            // The first counted instance seeds both ends of the coverage range; with none counted,
            // both print as 0.
            lo = seen ? fminf(lo, m->coverage) : m->coverage;
            hi = seen ? fmaxf(hi, m->coverage) : m->coverage;
            seen += 1;
        }
    }
    LOG_INFO("dravella", "scenery LODs: % resolved landmarks / on-screen near % middle % far % / coverage % to %",
             fa_u32(resolved), fa_u32(band[0]), fa_u32(band[1]), fa_u32(band[2]), fa_float_prec(lo, 3),
             fa_float_prec(hi, 3));
}

// A temporary query finds the first entity with `DvDevSwitches`. `entity` is written only when one
// is found; otherwise the result is null.
static DvDevSwitches* dv_cmd_switches(EcsWorld* w, EcsEntity* entity) {
    const EcsTerm terms[] = {ECS_TERM(DvDevSwitches, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED)};
    EcsQuery q;
    ecs_query_init(&q, w, terms, 1);
    EcsIter it;
    ecs_iter_init(&it, &q);
    while (ecs_iter_next(&it)) {
        if (it.count == 0) continue;
        *entity = it.entities[0];
        return (DvDevSwitches*)ecs_iter_column(&it, 0);
    }
    return nullptr;
}

static const char kArtUsage[] =
    "usage: art.preview <0 race | 1 cockpit | 2 drone | 3 turret | 4 burrower | 5 bridge | 6 lancer | 7 stealth | 8 "
    "rockfall | 9 pilot front | 10 pilot rear | 11 pilot side>";

static void dv_cmd_art_preview(KxCommandContext* ctx, void* user) {
    EcsWorld* w = dv_cmd_world(user);
    DvCombat* combat = dv_cmd_res<DvCombat>(w, "DvCombat");
    EcsEntity switches_entity = 0;
    DvDevSwitches* d = w ? dv_cmd_switches(w, &switches_entity) : nullptr;
    f32 n = 0.0f;
    // Any view needs a built, spawned combat layout, the switches and a whole number 0..11.
    if (!combat || !combat->track_build || !combat->spawned || !d || !dv_cmd_number(ctx, &n) || !dv_cmd_whole(n, 0.0f, 11.0f)) {
        kx_command_fail(ctx, kArtUsage);
        return;
    }
    const u32 view = (u32)n;
    DvCmdPlayer player;
    // Views 1 and 9..11 frame the player and need its pod.
    const b32 pilot_view = view == 1 || view >= 9;
    if (pilot_view && !dv_cmd_player(w, &player)) {
        kx_command_fail(ctx, kArtUsage);
        return;
    }
    ecs_mark_changed(w, switches_entity, ECS_COMPONENT_REGISTER(w, DvDevSwitches));
    // View 0 clears the hold, the debug camera and the art view, and returns to the race camera.
    d->art_hold = view != 0;
    d->debug_camera = view != 0;
    d->art_view = pilot_view ? (i32)view : 0;
    if (view == 0) return;

    f32 target[3] = {}, camera[3] = {};
    if (pilot_view) {
        static const f32 kOffsets[4][3] = {{5.0f, 2.5f, -5.0f}, {0.4f, 0.45f, 3.0f}, {0.4f, 0.45f, -3.0f}, {3.0f, 0.45f, 0.0f}};
        const DvCar* car = player.car;
        // The pilot target is 2.9 behind the car's position along its forward axis.
        for (u32 k = 0; k < 3; ++k) target[k] = car->position[k] - 2.9f * car->forward[k];
        f32 offset[3];
        // View 1 uses the first offset and views 9, 10, 11 the second to fourth (view - 8). Each
        // is rotated into the car's frame, so the camera keeps its place as the car turns.
        dv_cmd_rotate(car->rotation, kOffsets[view == 1 ? 0 : view - 8], offset);
        for (u32 k = 0; k < 3; ++k) camera[k] = target[k] + offset[k];
    } else if (view == 2 || view == 3) {
        // Drone 0 or turret 0 is framed from a fixed world offset of (9, 5, 10).
        const f32* p = view == 2 ? combat->drones[0].position : combat->turrets[0].position;
        memcpy(target, p, sizeof target);
        camera[0] = target[0] + 9.0f;
        camera[1] = target[1] + 5.0f;
        camera[2] = target[2] + 10.0f;
    } else if (view == 6 || view == 7) {
        const DvStandings* standings = dv_cmd_res<DvStandings>(w, "DvStandings");
        // Views 6 and 7 frame the cars in standings entries 1 and 7.
        const EcsEntity e = standings ? standings->entries[view == 6 ? 1 : 7].entity : 0;
        const DvCar* car = e && ecs_entity_is_alive(w, e) ? (const DvCar*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, DvCar)) : nullptr;
        if (!car) {
            kx_command_fail(ctx, "engine pod not ready");
            return;
        }
        static const f32 kAhead[3] = {0.0f, 0.15f, 1.0f}, kBack[3] = {7.0f, 4.0f, -8.0f};
        f32 a[3], b[3];
        // The target is 0.15 up and 1 ahead in the car's frame; the camera sits 7 right, 4 up and
        // 8 behind it, also in the car's frame.
        dv_cmd_rotate(car->rotation, kAhead, a);
        dv_cmd_rotate(car->rotation, kBack, b);
        for (u32 k = 0; k < 3; ++k) {
            target[k] = car->position[k] + a[k];
            camera[k] = target[k] + b[k];
        }
    } else {
        // Views 4, 5 and 8 use the first hazard of the matching kind on this circuit.
        const u32 kind = view == 4 ? DV_HAZARD_BURROWER : view == 5 ? DV_HAZARD_BRIDGE : DV_HAZARD_ROCKFALL;
        DvHazard* h = nullptr;
        for (u32 i = 0; i < DV_COMBAT_HAZARDS && !h; ++i)
            if (combat->hazards[i].kind == kind) h = &combat->hazards[i];
        if (!h) {
            kx_command_fail(ctx, "this circuit has no matching hazard");
            return;
        }
        // The hazard clock is frozen at a fixed moment, with `time` and `prev_time` equal so no
        // step lies between them. The burrower is shown at 7.5 s, 3 above its base; the bridge at
        // 0 s; the rockfall at 5 s, 10 above.
        const f32 clock = view == 4 ? 7.5f : view == 5 ? 0.0f : 5.0f;
        const f32 raise = view == 4 ? 3.0f : view == 5 ? 0.0f : 10.0f;
        const f32 I = view == 4 ? -12.0f : -25.0f, K = view == 4 ? 8.0f : 20.0f, Y = view == 4 ? 5.0f : 14.0f;
        h->time = clock;
        h->prev_time = clock;
        target[0] = h->position[0];
        target[1] = h->position[1] + raise;
        target[2] = h->position[2];
        // The camera stands back along the hazard's tangent and out along its side. For a burrower
        // it is 12 back, 8 to the side and 5 above the raised target.
        camera[0] = target[0] + I * h->tangent[0] + K * h->side[0];
        camera[1] = target[1] + Y;
        camera[2] = target[2] + I * h->tangent[2] + K * h->side[2];
    }
    // The debug camera reads its look-at point and position from these switches.
    d->camlook_x = target[0];
    d->camlook_y = target[1];
    d->camlook_z = target[2];
    d->campos_x = camera[0];
    d->campos_y = camera[1];
    d->campos_z = camera[2];
    LOG_INFO("dravella", "art preview % at %/%/%", fa_u32(view), dv_cmd_short(target[0]), dv_cmd_short(target[1]),
             dv_cmd_short(target[2]));
}

static void dv_cmd_track_visit(KxCommandContext* ctx, void* user) {
    static const char kUsage[] = "usage: track.visit <0 main / 1..2 shortcut> <0..1 fraction>";
    EcsWorld* w = dv_cmd_world(user);
    const DvTrack* track = dv_cmd_res<DvTrack>(w, "DvTrack");
    DvCmdPlayer player;
    const char* cursor = ctx->args;
    f32 route = 0.0f, fraction = 0.0f;
    // The route must be whole in 0..shortcut_count and the fraction within 0..1, and the player
    // needs a transform and race progress.
    if (!track || !track->count || !track->x || !dv_cmd_player(w, &player) || !player.transform || !player.progress ||
        !dv_parse_next_number(&cursor, &route) || !dv_cmd_whole(route, 0.0f, (f32)track->shortcut_count) ||
        !dv_parse_next_number(&cursor, &fraction) || !(fraction >= 0.0f && fraction <= 1.0f)) {
        kx_command_fail(ctx, kUsage);
        return;
    }
    const u32 r = (u32)route;
    // Route 0 maps the fraction onto the lap. A shortcut maps it between its own start and end, so
    // a shortcut from 400 to 600 at 0.25 gives 450.
    f32 distance = fraction * track->lap_length;
    if (r > 0) {
        const DvTrackShortcut* s = &track->shortcuts[r - 1];
        distance = s->start + fraction * (s->end - s->start);
    }
    // The route sampler and the progress search divide by the sample spacing: a track without one
    // is visited at its first sample and keeps its progress as it was.
    const b32 spaced = track->spacing > 0.0f;
    DvTrackSample at = {};
    if (spaced) {
        at = dv_route_sample(track, distance, r);
    } else {
        at.x = track->x[0];
        at.y = track->y ? track->y[0] : 0.0f;
        at.z = track->z ? track->z[0] : 0.0f;
        at.tangent_x = track->tangent_x ? track->tangent_x[0] : 0.0f;
        at.tangent_z = track->tangent_z ? track->tangent_z[0] : 1.0f;
    }
    const f32 ground = dv_cmd_ground(w, at.x, at.z);
    // Logs how far the terrain under the point lies from the route's design height, as ground
    // minus design.
    LOG_INFO("dravella", "route surface: route % fraction % design % actual % delta %", fa_u32(r), dv_cmd_short(fraction),
             dv_cmd_short(at.y), dv_cmd_short(ground), dv_cmd_short(ground - at.y));

    ecs_mark_changed(w, player.entity, ECS_COMPONENT_REGISTER(w, DvCar));
    ecs_mark_changed(w, player.entity, ECS_COMPONENT_REGISTER(w, DvPod));
    ecs_mark_changed(w, player.entity, ECS_COMPONENT_REGISTER(w, WorldTransform));
    ecs_mark_changed(w, player.entity, ECS_COMPONENT_REGISTER(w, DvRaceProgress));
    DvCar* car = player.car;
    DvPod* pod = player.pod;
    // Yaw comes from the tangent in the ground plane, and the rotation is a pure turn about y by
    // that yaw. A tangent of (1, 0) gives a yaw of 90 degrees.
    const f32 yaw = atan2f(at.tangent_x, at.tangent_z);
    const f32 rotation[4] = {0.0f, sinf(0.5f * yaw), 0.0f, cosf(0.5f * yaw)};
    const f32 position[3] = {at.x, ground + 1.9f, at.z};
    memcpy(car->position, position, sizeof position);
    // The previous position and rotation are set equal to the new ones, so nothing is interpolated
    // from the old place.
    memcpy(car->prev_position, position, sizeof position);
    car->forward[0] = at.tangent_x;
    car->forward[1] = 0.0f;
    car->forward[2] = at.tangent_z;
    memcpy(car->rotation, rotation, sizeof rotation);
    memcpy(car->prev_rotation, rotation, sizeof rotation);
    memset(car->velocity, 0, sizeof car->velocity);
    car->yaw_input = 0.0f;
    car->speed = 0.0f;
    car->forward_speed = 0.0f;
    car->lateral_speed = 0.0f;
    // The car is placed 1.9 above the ground, at rest and not airborne, with all steering and
    // speed zeroed.
    car->grounded = 4;
    car->air_time = 0.0f;
    pod->yaw = yaw;
    pod->pitch = 0.0f;
    pod->bank = 0.0f;
    // A track without a sample spacing gives no hint rather than a division by zero.
    pod->track_hint = spaced ? (i32)(distance / track->spacing) : 0;
    player.transform->position = v3{position[0], position[1], position[2]};
    player.transform->rotation = quat{rotation[0], rotation[1], rotation[2], rotation[3]};
    // Progress is placed again only on a spaced track; on a track without a spacing the race
    // progress stays as it was.
    if (spaced) dv_race_progress_place(player.progress, track, at.x, at.z);
    kx_command_set_message(ctx, "placed on selected route");
}

static void dv_cmd_track_select(KxCommandContext* ctx, void* user) {
    DvCircuits* circuits = dv_cmd_res<DvCircuits>(dv_cmd_world(user), "DvCircuits");
    f32 n = 0.0f;
    if (!circuits || !dv_cmd_number(ctx, &n) || !dv_cmd_whole(n, 1.0f, 7.0f)) {
        kx_command_fail(ctx, "usage: track.select <1..7>");
        return;
    }
    // The console counts circuits from 1; the stored index is one less, so "track.select 3" picks
    // index 2 for both the request and the preview.
    circuits->requested = (u32)n - 1;
    circuits->pending = (u32)n - 1;
}

// ---------------------------------------------------------------------------------------------
// The table

struct DvCmdRow {
    // A command's console name, its handler and its help line.
    const char* name;
    KxCommandFn fn;
    const char* help;
};

// The array is sized by DV_EDITOR_COMMAND_COUNT and holds the track editor's six handlers among
// the console's own.
static const DvCmdRow kDvCommands[DV_EDITOR_COMMAND_COUNT] = {
    {"dv.edit", dv_editor_cmd_edit, "open or close the track editor (F1); the race is held"},
    {"pod.status", dv_cmd_pod_status, "log progress, speed and engine state for all eight pods"},
    {"pod.item", dv_cmd_pod_item, "stack an item 1..12 on the player (up to 4)"},
    {"audio.cue", dv_cmd_audio_cue, "audition imported sound family 1..39 in checklist order"},
    {"audio.status", dv_cmd_audio_status, "log sound-bank readiness, voices and cue gains"},
    {"audio.game", dv_cmd_audio_game, "audition a gameplay sound 1..60"},
    {"banter.cue", dv_cmd_banter_cue, "audition alien radio line 1..12 during a race"},
    {"scenery.status", dv_cmd_scenery_status, "report resolved canyon landmarks and their visible mesh LODs"},
    {"audio.mute", dv_cmd_audio_mute, "mute (1) or unmute (0) all game audio"},
    {"audio.record", dv_cmd_audio_record, "record 1..10 seconds of the master mix to out/audio-capture-N.wav"},
    {"music.cue", dv_cmd_music_cue, "audition soundtrack entries 1..15; 0 returns to adaptive music"},
    {"music.status", dv_cmd_music_status, "report soundtrack energy, resident memory, cursor and synchronized layers"},
    {"music.seek", dv_cmd_music_seek, "seek the current music for loop-boundary checks"},
    {"announcer.cue", dv_cmd_announcer_cue, "audition intro (1), final lap (2), or finish (3), queued without overlap"},
    {"announcer.status", dv_cmd_announcer_status, "report announcer readiness, event counts and playback cursor"},
    {"pod.impact", dv_cmd_pod_impact, "apply damage percent 1..100 (default 5) for damage/recovery checks"},
    {"pod.hazard", dv_cmd_pod_hazard, "place a mine (1), turret bolt (2), supply crate (3), or freeze field (4)"},
    {"art.preview", dv_cmd_art_preview, "inspect props (1..8), pilot front/rear/side (9..11); 0 restores race camera"},
    {"track.visit", dv_cmd_track_visit, "visit main circuit (0) or shortcut (1..2) at fraction 0..1"},
    {"track.select", dv_cmd_track_select, "select circuit 1..7 for a race or preview"},
    {"dv.play", dv_editor_cmd_play, "preview the race, or back to editing (P)"},
    {"dv.rebuild", dv_editor_cmd_rebuild, "regenerate the world from the track config"},
    {"dv.point", dv_editor_cmd_point, "dv.point <i>: select a control point for the gizmo"},
    {"dv.move", dv_editor_cmd_move, "dv.move <x> <y> <z>: move the selected point and rebuild"},
    {"dv.apply", dv_editor_cmd_apply, "apply the track's edits to its prefab"},
};

void dv_editor_commands_register(DvEditorState* editor) {
    // Every row is registered with the editor state as its user data.
    for (u32 i = 0; i < DV_EDITOR_COMMAND_COUNT; ++i) {
        KxCommandDesc desc = {};
        desc.name = kDvCommands[i].name;
        desc.fn = kDvCommands[i].fn;
        desc.user = editor;
        desc.help = kDvCommands[i].help;
        kx_command_register_desc(&desc);
    }
}

// Answers null for any index at or past the command count.
const char* dv_editor_command_name(u32 index) { return index < DV_EDITOR_COMMAND_COUNT ? kDvCommands[index].name : nullptr; }
