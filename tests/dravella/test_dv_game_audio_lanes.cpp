// The gameplay sounds and the music as the audio schedule runs them, with its access lists, on one
// lane and on four: a race in world 3 with a turret behind a wall, a projectile, combat events, a
// pause and the results. Both runs end with the same gameplay sound and music records.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "app/kx_app.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_game_audio.h"
#include "dravella/dv_music.h"
#include "dv_game_audio_rig.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "lib/lane_test_harness.h"
#include "physics/physics_test_support.h"

namespace {

// The three short macros exist only to keep the two access tables below readable, and are
// undefined right after them.
#define R ECS_ACCESS_READ
#define RW ECS_ACCESS_READ_WRITE
#define S(name, access) ECS_SINGLETON_TERM(name, access)
// Access list for dv_game_audio_update: it writes DvAudio and AudioSystem and only reads the race
// records and the rigid body world. Each name here must match a name given to ecs_resource_add
// below.
const EcsTerm kGameAudioTerms[] = {S("DvAudio", RW), S("AudioSystem", RW), S("DvPlayer", R),    S("DvFlow", R),
                                   S("DvCombat", R), S("DvCircuits", R),   S("DvStandings", R), S("EcsRigidBodyWorld", R)};
// The music system writes the same two resources as the gameplay sounds, and also reads DvSettings
// and AppMemory, which are registered below only for it.
const EcsTerm kMusicTerms[] = {S("DvAudio", RW), S("AudioSystem", RW), S("DvFlow", R),      S("DvSettings", R),
                               S("DvPlayer", R), S("DvCircuits", R),   S("DvStandings", R), S("AppMemory", R)};
#undef R
#undef RW
#undef S

// The raw bytes of both audio records are kept so the runs can be compared whole. The three
// counters are copied out separately for the threshold checks.
struct AudioRun {
    std::vector<u8> game;
    std::vector<u8> music;
    u32 plays, probes, transitions;
};

// Every call builds its own rig, fixtures, records and world, so the one-lane and four-lane runs
// start from the same state.
AudioRun audio_on_lanes(u32 lanes) {
    DvGameAudioRig rig;
    rig.ready_gameplay_bank();
    // Every score and music track is a copy of one stereo tone fixture, written under the cooked
    // paths that music loading reads.
    const Bytes qoa = read_file_bytes(audio_fixture_path("tone_stereo.qoa"));
    for (const char* t : {"music_menu", "music_cinder", "music_results"}) {
        write_file_bytes(std::string("cooked/velkarin/score/") + t + "_bed.qoa", qoa.data(), qoa.size());
        write_file_bytes(std::string("cooked/velkarin/score/") + t + "_pulse.qoa", qoa.data(), qoa.size());
    }
    for (const char* t : {"music_grid", "music_victory"})
        write_file_bytes(std::string("cooked/velkarin/music/") + t + ".qoa", qoa.data(), qoa.size());
    // Music loading is stepped until it reports loaded, so both runs begin the frame loop with the
    // same music state.
    rig.frames_until([&] {
        dv_music_load_step(rig.audio, rig.assets);
        return (bool)rig.audio->music.loaded;
    });

    auto flow = std::make_unique<DvFlow>();
    auto player = std::make_unique<DvPlayer>();
    auto combat = std::make_unique<DvCombat>();
    auto standings = std::make_unique<DvStandings>();
    auto circuits = std::make_unique<DvCircuits>();
    DvSettings settings = {};
    KxApp app = {};
    app.dt = 1.0f / 60.0f;
    // The size is rounded up to a multiple of the 64-byte alignment, as aligned_alloc expects; for
    // example, 100 bytes becomes 128. The block is zeroed so that only the static layer built
    // below holds anything.
    const size_t rb_size = (sizeof(EcsRigidBodyWorld) + 63) & ~(size_t)63;
    EcsRigidBodyWorld* rb = (EcsRigidBodyWorld*)aligned_alloc(64, rb_size);
    memset((void*)rb, 0, rb_size);
    // A single wall box at z 60 stands between the turret at z 100 and the player, who starts near
    // the origin.
    std::vector<ColliderBody> rows = {box_row(v3{0, 5, 60}, v3{40, 10, 1})};
    TestArena arena;
    // The static layer is built once, on one lane, before the world exists.
    lane_test_run(1, 0, [&](u32) {
        collision_layer_build_single(&rb->static_layer, rows.data(), 1, v3{-300, -300, -300}, v3{300, 300, 300}, &arena.alloc);
    });

    circuits->current = 3;
    flow->revealed = 1;
    flow->races = 1;
    flow->state = DV_FLOW_COUNTDOWN;
    player->present = 1;
    player->progress.lap = 1;
    player->progress.laps = 2;
    player->progress.next_checkpoint = 1;
    standings->entries[0].entity = 1;
    standings->entries[0].rank = 1;
    standings->entries[2].entity = 3;
    standings->entries[2].position[2] = 20.0f;
    // Every turret starts without a target, so turret 1, set just below, is the only one aiming at
    // racer 0.
    for (u32 i = 0; i < DV_COMBAT_TURRETS; ++i) combat->turrets[i].target = DV_COMBAT_NO_RACER;
    for (u32 i = 0; i < DV_COMBAT_DRONES; ++i) combat->drones[i].respawn = 5.0f;
    combat->turrets[1].position[2] = 100.0f;
    combat->turrets[1].target = 0;
    combat->hazards[0].kind = 2;
    combat->hazards[0].position[0] = 40.0f;

    AudioRun out = {};
    EcsWorld* w = nullptr;
    u32 game_system = 0, music_system = 0;
    // Only lane 0 creates the world and registers the systems. The barrier after it makes the
    // other lanes wait until the world exists before they join any flush.
    lane_test_run(lanes, 0, [&](u32 lane) {
        if (lane == 0) {
            w = ecs_world_create_default();
            ecs_resource_add(w, rig.audio, sizeof(DvAudio), "DvAudio");
            ecs_resource_add(w, &rig.audio->mixer, sizeof(AudioMixer), "AudioSystem");
            ecs_resource_add(w, player.get(), sizeof(DvPlayer), "DvPlayer");
            ecs_resource_add(w, flow.get(), sizeof(DvFlow), "DvFlow");
            ecs_resource_add(w, combat.get(), sizeof(DvCombat), "DvCombat");
            ecs_resource_add(w, circuits.get(), sizeof(DvCircuits), "DvCircuits");
            ecs_resource_add(w, standings.get(), sizeof(DvStandings), "DvStandings");
            ecs_resource_add(w, rb, sizeof(EcsRigidBodyWorld), "EcsRigidBodyWorld");
            ecs_resource_add(w, &settings, sizeof settings, "DvSettings");
            ecs_resource_add(w, &app, sizeof app, "AppMemory");
            game_system = ecs_system_register(w, dv_game_audio_update, kGameAudioTerms, (i32)KX_ARRAY_COUNT(kGameAudioTerms),
                                              ECS_MODE_SINGLE, 0, "dv_game_audio_update")
                              ->index;
            music_system = ecs_system_register(w, dv_music_consolidate, kMusicTerms, (i32)KX_ARRAY_COUNT(kMusicTerms),
                                               ECS_MODE_SINGLE, 0, "dv_music_consolidate")
                               ->index;
        }
        lane_barrier_all(tctx_get());
        // This runs 300 frames at 1/60 s: racing starts at 30, the projectile and events come at
        // 45, the pause lasts from 150 to 179, lap 2 begins at 180 and results show at 240.
        for (u32 k = 0; k < 300; ++k) {
            if (lane == 0) {
                if (k == 30) flow->state = DV_FLOW_RACING;
                if (k == 45) {
                    DvProjectile* p = &combat->projectiles[3];
                    p->life = 2.0f;
                    p->kind = DV_PROJ_ION_PULSE;
                    p->target = 0;
                    p->position[2] = 40.0f;
                    p->velocity[2] = -60.0f;
                    const f32 at[3] = {10.0f, 0.0f, 30.0f};
                    // Twenty events are pushed at one point with ids 30 to 49, and the last
                    // argument cycles through 0, 1 and 2.
                    for (u32 e = 0; e < 20; ++e) dv_combat_push_event(combat.get(), at, 0.4f, 30 + e, e % 3);
                }
                // The projectile closes in from z 40 by one unit a frame on frames 46 to 99.
                if (k > 45 && k < 100) combat->projectiles[3].position[2] -= 1.0f;
                // The hazard timer runs from 5.0 at frame 50 up to 7.95 at frame 109.
                if (k >= 50 && k < 110) combat->hazards[0].time = 5.0f + 0.05f * (f32)(k - 50);
                // Speed ramps up by one per frame until frame 149 and then holds at 100, while the
                // player moves 0.4 per frame along z.
                player->car.speed = k < 150 ? (f32)k : 100.0f;
                player->position[2] = 0.4f * (f32)k;
                if (k == 150) {
                    flow->resume_state = DV_FLOW_RACING;
                    flow->state = DV_FLOW_PAUSED;
                    flow->paused = 1;
                }
                if (k == 180) {
                    flow->state = DV_FLOW_RACING;
                    flow->paused = 0;
                    player->progress.lap = 2;
                    player->progress.next_checkpoint = 0;
                }
                if (k == 240) flow->state = DV_FLOW_RESULTS;
                // Lane 0 enqueues both systems, but every lane calls the flush, so the run on four
                // lanes can share the work.
                ecs_system_enqueue(w, game_system);
                ecs_system_enqueue(w, music_system);
            }
            ecs_flush_dt(w, app.dt);
            if (lane == 0) audio_mix(&rig.audio->mixer, app.dt, 800);
            // This barrier stops lane 0 from changing the records for the next frame while other
            // lanes are still flushing this one.
            lane_barrier_all(tctx_get());
        }
        if (lane == 0) ecs_world_destroy(w);
    });
    const DvGameSounds* gs = &rig.audio->game;
    out.game.assign((const u8*)gs, (const u8*)gs + sizeof *gs);
    DvMusic music = rig.audio->music;
    out.music.assign((const u8*)&music, (const u8*)&music + sizeof music);
    out.plays = gs->plays;
    out.probes = gs->probes;
    out.transitions = music.transitions;
    // The rigid body block is freed only after the world that referenced it has been destroyed.
    free(rb);
    return out;
}

}  // namespace

TEST(DvGameAudioLanes, GameplaySoundsAndMusicAlikeOnOneAndFourLanes) {
    dv_audio_in_child([] {
    // The one-lane run must play more than 10 sounds, make more than 2 probes and pass through at
    // least 3 music transitions, and it must end byte-identical to the four-lane run.
    const AudioRun one = audio_on_lanes(1), four = audio_on_lanes(4);
    EXPECT_GT(one.plays, 10u);
    EXPECT_GT(one.probes, 2u);
    EXPECT_GE(one.transitions, 3u) << "grid, cinder, victory";
    EXPECT_TRUE(one.game == four.game);
    EXPECT_TRUE(one.music == four.music);
    });
}
