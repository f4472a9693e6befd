// The pod audio system as the frame schedules it, with the game's access list: the player's pod
// in a table of its own (it carries the player tag) beside seven rival pods, two seconds of a
// scripted race (throttle stabs, a crash, a boost, rivals closing in and falling back). On one
// lane and on four the pod audio ends with the same bytes and the same voices, and only the
// tagged pod is heard.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <vector>

#include "dravella/dv_audio.h"
#include "dravella/dv_audio_pods.h"
#include "dravella/dv_flow.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_schedule.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "lib/allocator_arena_native.h"
#include "lib/lane_test_harness.h"
#include "os/os_audio.h"

namespace {

// These shorthands only build the term table below and are undefined right after it, so they do
// not leak into the rest of the file.
#define R ECS_ACCESS_READ
#define RW ECS_ACCESS_READ_WRITE
#define S(name, access) ECS_SINGLETON_TERM(name, access)
// The first term requires DvPlayerTag with no access, so it only filters which entity matches.
// DvAudio and AudioSystem are the only resources the system may write. Each named singleton is
// registered under the same string by lane 0 before the system is registered.
const EcsTerm kImportedTerms[] = {ECS_TERM(DvPlayerTag, ECS_ACCESS_NONE, ECS_TERM_REQUIRED),
                                  ECS_TERM(DvPod, R, ECS_TERM_REQUIRED),
                                  S("DvAudio", RW),
                                  S("AudioSystem", RW),
                                  S("DvPlayer", R),
                                  S("DvFlow", R),
                                  S("DvStandings", R),
                                  S("DvActions", R)};
#undef R
#undef RW
#undef S

struct PodAudioRun {
    std::vector<u8> bytes;  // the pod audio fields of DvAudio, then every voice's volume and pitch
    // crash_plays is read from cue 10 and start_plays from cue 5 after the run.
    u32 crash_plays = 0, start_plays = 0, voices = 0;
};

// Builds one audio record and runs 120 scheduled frames on the given number of lanes. It then
// snapshots the record after the world is destroyed, so two calls with different lane counts can
// be compared byte for byte.
PodAudioRun pod_audio_on_lanes(u32 lanes) {
    os_audio_test_hold_clock(1);
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    // The record is value-initialised to zero on the heap because DvAudio is a large plain record.
    std::unique_ptr<u8[]> audio_bytes(new u8[sizeof(DvAudio)]());
    DvAudio* a = (DvAudio*)audio_bytes.get();
    AudioInitDesc desc = {DV_AUDIO_VOICES, DV_AUDIO_MIXED_VOICES, DV_AUDIO_SOURCES, DV_AUDIO_SYNTH_RATE};
    audio_init(&a->mixer, &alloc, &desc);
    // There are 2,400 samples of a 16-bit sine with peak 6,000, which is 0.05 s at the 48 kHz the
    // clip declares. Every cue family, engine clip and the cruise clip share this one clip.
    std::vector<i16> tone(2400);
    for (u32 i = 0; i < tone.size(); ++i) tone[i] = (i16)(6000.0f * sinf(0.05f * (f32)i));
    AudioWavDesc clip = {};
    clip.format = 1;
    clip.channels = 1;
    clip.sample_rate = 48000;
    clip.bits_per_sample = 16;
    clip.block_align = 2;
    clip.byte_rate = 96000;
    clip.data = tone.data();
    clip.data_size = (u32)tone.size() * 2;
    clip.frames = (u32)tone.size();
    for (u32 c = 0; c < DV_AUDIO_CUE_FAMILIES; ++c) {
        a->cues[c].sources[0] = audio_source_from_pcm(&a->mixer, &clip, &alloc);
        a->cues[c].variant_count = 1;
    }
    for (u32 k = 0; k < DV_AUDIO_ENGINE_CLIPS; ++k) a->engine_clips[k] = audio_source_from_pcm(&a->mixer, &clip, &alloc);
    a->cruise_clip = audio_source_from_pcm(&a->mixer, &clip, &alloc);
    // The bank is marked ready and the stream started, so the update plays the sources built
    // above.
    a->bank_ready = 1;
    a->stream_started = 1;

    std::unique_ptr<DvPlayer> player(new DvPlayer());
    std::unique_ptr<DvFlow> flow(new DvFlow());
    std::unique_ptr<DvStandings> standings(new DvStandings());
    std::unique_ptr<DvActions> actions(new DvActions());
    player->present = 1;
    player->car.forward[2] = 1.0f;
    flow->state = 3;
    flow->races = 1;
    // This matches the dt passed to ecs_flush_dt each frame.
    flow->sim_dt = 1.0f / 60.0f;

    PodAudioRun out;
    EcsWorld* w = nullptr;
    EcsEntity pods[DV_MAX_PODS] = {};
    u32 system = 0;
    // Only lane 0 builds the world, enqueues the system and destroys the world. Every lane takes
    // part in each flush.
    lane_test_run(lanes, 0, [&](u32 lane) {
        if (lane == 0) {
            w = ecs_world_create_default();
            const EcsComponentId pod = ECS_COMPONENT_REGISTER(w, DvPod), tag = ECS_COMPONENT_REGISTER(w, DvPlayerTag);
            const i32 audio_id = ecs_resource_register(w, "DvAudio");
            ecs_resource_set(w, audio_id, a);
            const i32 mixer_id = ecs_resource_register(w, "AudioSystem");
            ecs_resource_set(w, mixer_id, &a->mixer);
            ecs_resource_add(w, player.get(), sizeof(DvPlayer), "DvPlayer");
            ecs_resource_add(w, flow.get(), sizeof(DvFlow), "DvFlow");
            ecs_resource_add(w, standings.get(), sizeof(DvStandings), "DvStandings");
            ecs_resource_add(w, actions.get(), sizeof(DvActions), "DvActions");
            for (u32 i = 0; i < DV_MAX_PODS; ++i) {
                DvPod p = {};
                p.rival = i;
                p.left_health = p.right_health = 1.0f;
                p.engine_left = i;
                p.engine_right = i + 1;
                // Rivals start with crash_left 3 and keep it for the whole run, while the player's
                // pod starts at 0.
                p.crash_left = i == 0 ? 0.0f : 3.0f;  // the rivals are wrecked: none of that is the player's
                pods[i] = ecs_entity_new(w);
                ecs_set(w, pods[i], pod, &p);
                if (i == 0) {
                    const DvPlayerTag t = {1};
                    ecs_set(w, pods[i], tag, &t);
                }
            }
            system = ecs_system_register(w, dv_audio_imported_update, kImportedTerms, (i32)KX_ARRAY_COUNT(kImportedTerms),
                                         ECS_MODE_SINGLE, 0, "dv_audio_imported_update")
                         ->index;
        }
        // This barrier keeps the other lanes from flushing before lane 0 has created the world and
        // registered the system.
        lane_barrier_all(tctx_get());
        // The loop runs 120 frames of 1/60 s, which is two seconds of race.
        for (u32 k = 0; k < 120; ++k) {
            if (lane == 0) {
                DvStandings* st = (DvStandings*)ecs_resource_get(w, ecs_resource_find(w, "DvStandings"));
                DvPlayer* pl = (DvPlayer*)ecs_resource_get(w, ecs_resource_find(w, "DvPlayer"));
                DvPod* p = (DvPod*)ecs_get(w, pods[0], ECS_COMPONENT_REGISTER(w, DvPod));
                // Throttle alternates every ten frames: frames 0 to 9 get 0.1, frames 10 to 19 get
                // 0.95, and so on.
                pl->car.throttle = (k / 10) % 2 ? 0.95f : 0.1f;
                pl->car.speed = 2.0f * (f32)k;
                // The pod is grounded for the first 20 of every 30 frames and airborne for the
                // last 10.
                pl->car.grounded = k % 30 < 20 ? 4 : 0;
                // The single crash window covers frames 40 to 69, which is why one crash play is
                // expected.
                p->crash_left = k >= 40 && k < 70 ? 1.0f : 0.0f;
                p->turbo = k >= 80 && k < 100 ? 1.0f : 0.0f;
                // The charge climbs from 0 to 79/80 before the boost window, then drops to 0.
                p->boost_charge = k < 80 ? (f32)k / 80.0f : 0.0f;
                for (u32 s = 1; s < DV_MAX_PODS; ++s) {
                    DvStandingsEntry* e = &st->entries[s];
                    e->entity = pods[s];
                    e->engine_left = s;
                    e->engine_right = 12 - s;
                    e->position[0] = 6.0f * (f32)s - 20.0f;
                    // At k = 0 rival s = 1 sits at z = 159. By k = 119 it is at -138.5, so each
                    // rival closes in and then falls behind.
                    e->position[2] = 150.0f - 2.5f * (f32)k + 9.0f * (f32)s;
                    e->velocity[2] = -20.0f - (f32)s;
                }
                // The system runs once per frame because lane 0 enqueues it before the flush.
                ecs_system_enqueue(w, system);
            }
            ecs_flush_dt(w, 1.0f / 60.0f);
        }
        // This barrier makes every lane leave its last flush before lane 0 destroys the world.
        lane_barrier_all(tctx_get());
        if (lane == 0) ecs_world_destroy(w);
    });

    // The snapshot covers every field laid out from cues up to game, so it depends on the field
    // order in DvAudio.
    const u8* from = (const u8*)&a->cues;
    const u8* to = (const u8*)&a->game;
    out.bytes.assign(from, to);
    for (u32 i = 0; i < a->mixer.voices.count; ++i) {
        const AudioVoice* v = &a->mixer.voices.records[i];
        // Each voice contributes five floats: volume, pitch, pan, and the x and z of its position.
        for (f32 x : {v->volume, v->pitch, v->pan, v->position3[0], v->position3[2]}) {
            const u8* b = (const u8*)&x;
            out.bytes.insert(out.bytes.end(), b, b + sizeof x);
        }
    }
    const f32* listener = a->mixer.listener_forward;
    // The listener's forward vector is appended as three floats.
    out.bytes.insert(out.bytes.end(), (const u8*)listener, (const u8*)(listener + 3));
    out.crash_plays = a->cues[10].plays;
    out.start_plays = a->cues[5].plays;
    out.voices = a->mixer.voices.count;
    // Shutdown and arena teardown come after the snapshot, so they cannot alter what is compared.
    os_audio_test_shutdown();
    arena_destroy(arena);
    return out;
}

}  // namespace

TEST(DvAudioPodsLanes, PodAudioAlikeOnOneAndFourLanes) {
    // The runs happen one after the other, and each builds its own arena, record and world.
    const PodAudioRun one = pod_audio_on_lanes(1), four = pod_audio_on_lanes(4);
    ASSERT_FALSE(one.bytes.empty());
    // Byte equality means the lane count changed neither the pod audio fields nor any voice's
    // parameters.
    EXPECT_TRUE(one.bytes == four.bytes);
    EXPECT_EQ(one.voices, four.voices);
    // The player's pod alone: one race start, one crash (the wrecked rivals are not heard as such).
    EXPECT_EQ(one.start_plays, 1u);
    EXPECT_EQ(one.crash_plays, 1u);
    EXPECT_GT(one.voices, 6u);  // engines, cruise layers, loops and the nearest rivals
}
