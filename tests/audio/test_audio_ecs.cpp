// The audio ECS bridge in a world driven frame by frame: entities start, follow, stop and restart
// their voices, the listener follows its entity, and destroyed entities release what they held.
#include <math.h>

#include <string>
#include <thread>
#include <vector>

#include "audio_clip_rig.h"
#include "engine/ecs/audio/audio_ecs.h"
#include "engine/ecs/input/ecs_input.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "lib/lane_test_harness.h"

namespace {

// Frames the device takes between two frames of the game: one chunk of the output, so that every
// frame after the first mixes one block of that size.
const u64 kBlock = 2048;

// A world with the asset system and the mixer published as resources, and clips on disk.
struct BridgeRig {
    ClipRig c;
    LaneTestSolo solo;
    EcsWorld* w;
    AudioMixer* m;
    EcsComponentId source_comp, world_comp, listener_comp;

    explicit BridgeRig(const AudioInitDesc* desc = nullptr) : c(desc) {
        EcsWorldInitDesc d = {};
        d.arena_reserve = KX_MB(64);
        d.arena_commit = KX_KB(256);
        d.cmd_buffer_reserve = KX_MB(8);
        d.cmd_index_reserve = KX_MB(2);
        w = ecs_world_create(&d);
        m = &c.rig.m;
        ecs_resource_set(w, ecs_resource_register(w, "AssetSystem"), c.system);
        audio_ecs_register(m, w);
        source_comp = ECS_COMPONENT_REGISTER(w, AudioSourceComp);
        world_comp = ECS_COMPONENT_REGISTER(w, WorldTransform);
        listener_comp = ECS_COMPONENT_REGISTER(w, AudioListenerComp);
    }

    // A mono clip at the output rate holding one value; loaded and ready.
    AssetHandle clip(const std::string& name, u32 frames, i16 value = 8000) {
        c.add_clip(name, AUDIO_FORMAT_WAV, make_wav(1, m->sample_rate, std::vector<i16>(frames, value)));
        return load(name);
    }
    AssetHandle load(const std::string& name) {
        std::string path = name + ".kxa";
        AssetHandle h = asset_load(c.system, AssetLoadDesc{path.c_str(), nullptr, "AudioClipBlobAsset", nullptr});
        c.frames_until_settled(h);
        EXPECT_EQ(asset_get_state(c.system, h), (u32)ASSET_STATE_READY);
        return h;
    }

    EcsEntity spawn(AssetHandle clip, const AudioSourceComp& base, const WorldTransform* placed = nullptr) {
        EcsEntity e = ecs_entity_new(w);
        AudioSourceComp comp = base;
        comp.clip.handle = clip;
        if (placed) ecs_set(w, e, world_comp, placed);
        ecs_set(w, e, source_comp, &comp);
        return e;
    }
    AudioSourceComp& comp(EcsEntity e) { return *(AudioSourceComp*)ecs_get(w, e, source_comp); }
    AudioVoice* voice(EcsEntity e) { return audio_voice_get(m, comp(e)._voice); }

    // One game frame: the device takes a block, the bridge is queued and the world flushed.
    // Returns the frames the mixer rendered.
    u64 frame() {
        u64 before = m->frames_mixed;
        os_audio_test_step(kBlock);
        audio_ecs_schedule(w);
        ecs_flush_dt(w, (f32)kBlock / (f32)m->sample_rate);
        return m->frames_mixed - before;
    }
};

AudioSourceComp playing_comp(b32 loop = 0) {
    AudioSourceComp s = {};
    s.volume = 1;
    s.pitch = 1;
    s.playing = 1;
    s.loop = loop;
    return s;
}

std::vector<std::string> queued_names(EcsWorld* w) {
    std::vector<std::string> out;
    for (u32 i = 0; i < w->run_count; ++i) out.push_back(ecs_system_at(w, ecs_run_list_at(w, i))->name);
    return out;
}

}  // namespace

TEST(AudioEcs, RegisterPublishesTheMixerAndTheComponentWithItsDestructorInEveryWorld) {
    BridgeRig r;
    EXPECT_EQ(ecs_resource_get(r.w, ecs_resource_find(r.w, "AudioSystem")), r.m);
    EcsComponentInfo* info = ecs_component_info(r.w, r.source_comp);
    EXPECT_EQ(info->size, 80u);
    EXPECT_EQ(info->align, (u32)alignof(AudioSourceComp));
    EXPECT_EQ(info->dtor, &audio_source_comp_dtor);
    EXPECT_EQ(ecs_component_type(r.w, r.source_comp), &AudioSourceComp_type);
    EXPECT_EQ(AudioSourceComp_type.fields[11].offset, 64u);  // _source

    // A second world gets its own registration; registering again keeps the resource's one id.
    EcsWorld* other = ecs_world_create_default();
    audio_ecs_register(r.m, other);
    EcsComponentId other_id = ecs_component_register(other, 80, alignof(AudioSourceComp), "AudioSourceComp");
    EXPECT_EQ(ecs_component_info(other, other_id)->dtor, &audio_source_comp_dtor);
    i32 id = ecs_resource_find(r.w, "AudioSystem");
    audio_ecs_register(r.m, r.w);
    EXPECT_EQ(ecs_resource_find(r.w, "AudioSystem"), id);
}

TEST(AudioEcs, ScheduleQueuesTheThreeSystemsInOrderOnTheMainThreadOnly) {
    BridgeRig r;
    std::thread([&] { audio_ecs_schedule(r.w); }).join();  // no thread context: not the main thread
    EXPECT_EQ(r.w->run_count, 0u);
    audio_ecs_schedule(r.w);
    EXPECT_EQ(queued_names(r.w),
              (std::vector<std::string>{"audio_reconcile_listener_system", "audio_reconcile_sources_system",
                                        "audio_mixer_tick_system"}));
    u32 systems = r.w->system_count;
    ecs_flush_dt(r.w, 0.01f);
    audio_ecs_schedule(r.w);  // registered once per world
    EXPECT_EQ(r.w->system_count, systems);
    EXPECT_EQ(r.w->run_count, 3u);
    ecs_flush_dt(r.w, 0.01f);
}

TEST(AudioEcs, PlayOnSpawnStartsOnceTheClipIsReadyAndPlayingFollowsTheVoice) {
    BridgeRig r;
    r.c.add_clip("sfx/blip", AUDIO_FORMAT_WAV, make_wav(1, r.m->sample_rate, std::vector<i16>(1000, 8000)));
    // Requested, not loaded yet: the asset system takes no step until the test settles it.
    AssetHandle clip = asset_load(r.c.system, AssetLoadDesc{"sfx/blip.kxa", nullptr, "AudioClipBlobAsset", nullptr});
    AudioSourceComp s = {};
    s.volume = 1;
    s.play_on_spawn = 1;
    EcsEntity e = r.spawn(clip, s);
    r.frame();
    r.frame();
    EXPECT_NE(r.comp(e)._source, 0u);  // made from the resolved reference at once
    EXPECT_EQ(r.comp(e)._voice, 0u);   // waiting for the clip
    EXPECT_EQ(r.comp(e).playing, 0u);
    EXPECT_EQ(r.comp(e).play_on_spawn, 1u);
    r.c.frames_until_settled(clip);
    r.frame();  // the poll after the reconcile finds the source ready
    EXPECT_EQ(r.comp(e)._voice, 0u);
    r.frame();
    EXPECT_NE(r.comp(e)._voice, 0u);
    EXPECT_EQ(r.comp(e).playing, 1u);
    EXPECT_EQ(r.comp(e).play_on_spawn, 0u);
    // The 1000-frame clip ended inside that frame's block; the next reconcile notices.
    r.frame();
    EXPECT_EQ(r.comp(e).playing, 0u);
    EXPECT_EQ(r.comp(e)._voice, 0u);
    r.frame();  // a one-shot request: nothing starts again
    EXPECT_EQ(r.comp(e)._voice, 0u);
    EXPECT_EQ(r.m->voices.count, 0u);
}

TEST(AudioEcs, ClearingPlayingStopsTheVoiceWithOneBlockOfRamp) {
    BridgeRig r;
    EcsEntity e = r.spawn(r.clip("music/long", 44100), playing_comp());
    r.frame();
    AudioVoiceHandle v = r.comp(e)._voice;
    ASSERT_NE(v, 0u);
    ASSERT_EQ(r.frame(), kBlock);
    EXPECT_EQ(r.comp(e)._voice, v);
    r.comp(e).playing = 0;
    ASSERT_EQ(r.frame(), kBlock);
    EXPECT_EQ(r.comp(e)._voice, 0u);
    EXPECT_EQ(audio_voice_get(r.m, v), nullptr);  // released at the end of the ramp's block
    f32 first = r.c.rig.master(0, 0), last = r.c.rig.master((u32)kBlock - 1, 0);
    EXPECT_GT(first, 0.1f);
    EXPECT_LT(fabsf(last), first * 0.01f);
    r.frame();
    EXPECT_EQ(r.c.rig.master(0, 0), 0.0f);
    EXPECT_EQ(r.comp(e).playing, 0u);
    EXPECT_EQ(r.comp(e)._voice, 0u);
}

TEST(AudioEcs, ALoopingEntityWhoseVoiceIsStolenStartsAgainFromTheStart) {
    AudioInitDesc desc = {};
    desc.max_voices = 2;
    BridgeRig r(&desc);
    EcsEntity e = r.spawn(r.clip("music/loop", 44100), playing_comp(1));
    r.frame();
    AudioVoiceHandle stolen = r.comp(e)._voice;
    ASSERT_NE(stolen, 0u);
    r.frame();
    AudioSourceHandle other = r.c.rig.constant(44100, 100);
    audio_play(r.m, other, nullptr);
    audio_play(r.m, other, nullptr);  // the pool is full: the oldest, the entity's, is stolen
    EXPECT_EQ(audio_voice_get(r.m, stolen), nullptr);
    r.frame();  // the reconcile finds the voice gone; a looping component keeps its request
    EXPECT_EQ(r.comp(e)._voice, 0u);
    EXPECT_EQ(r.comp(e).playing, 1u);
    u64 mixed = r.frame();
    AudioVoiceHandle again = r.comp(e)._voice;
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, stolen);
    EXPECT_EQ(audio_voice_get(r.m, again)->position, mixed << 32);  // one block from position 0
}

TEST(AudioEcs, SpatialVoicesFollowTheirEntityOrSitAtTheOrigin) {
    BridgeRig r;
    AssetHandle clip = r.clip("sfx/engine", 44100);
    AudioSourceComp s = playing_comp();
    s.spatial = 1;
    s.bus = AUDIO_BUS_SFX;
    s.atten = AUDIO_ATTEN_LINEAR;
    s.min_distance = 2;
    s.max_distance = 0;  // becomes 100
    WorldTransform placed = {{3, 4, 5}, {0, 0, 0, 1}, {1, 1, 1}};
    EcsEntity loose = r.spawn(clip, s);
    EcsEntity held = r.spawn(clip, s, &placed);
    r.frame();
    ASSERT_NE(r.voice(loose), nullptr);
    ASSERT_NE(r.voice(held), nullptr);
    struct Case {
        EcsEntity e;
        f32 x, y, z;
    } starts[] = {{loose, 0, 0, 0}, {held, 3, 4, 5}};
    for (const Case& c : starts) {
        const AudioVoice* v = r.voice(c.e);
        EXPECT_EQ(v->spatial, 1u);
        EXPECT_EQ(v->position3[0], c.x);
        EXPECT_EQ(v->position3[1], c.y);
        EXPECT_EQ(v->position3[2], c.z);
        EXPECT_EQ(v->bus, (u32)AUDIO_BUS_SFX);
        EXPECT_EQ(v->atten, (u32)AUDIO_ATTEN_LINEAR);
        EXPECT_EQ(v->min_distance, 2.0f);
        EXPECT_EQ(v->max_distance, 100.0f);
        EXPECT_EQ(v->cull, (u32)AUDIO_CULL_HOLD);
        EXPECT_EQ(v->is_protected, 0u);
        EXPECT_EQ(v->pan, 0.0f);
    }
    ((WorldTransform*)ecs_get(r.w, held, r.world_comp))->position = v3{-7, 1, 2};
    r.frame();
    EXPECT_EQ(r.voice(held)->position3[0], -7.0f);
    EXPECT_EQ(r.voice(loose)->position3[0], 0.0f);
}

TEST(AudioEcs, VolumeAndPitchArePushedEveryFrameAfterThePlayDefaults) {
    struct Case {
        f32 volume, pitch;
        f32 start_volume, start_pitch;  // what audio_play makes of them
        f32 next_volume, next_pitch;    // after the next frame's update
    } cases[] = {
        {0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f},  // a pitch <= 0 leaves the pitch as it is
        {0.5f, 2.0f, 0.5f, 2.0f, 0.5f, 2.0f},
    };
    for (const Case& c : cases) {
        BridgeRig r;
        AudioSourceComp s = playing_comp();
        s.volume = c.volume;
        s.pitch = c.pitch;
        EcsEntity e = r.spawn(r.clip("sfx/hum", 44100), s);
        r.frame();
        ASSERT_NE(r.voice(e), nullptr);
        EXPECT_EQ(r.voice(e)->volume, c.start_volume) << c.volume;
        EXPECT_EQ(r.voice(e)->pitch, c.start_pitch) << c.volume;
        r.frame();
        EXPECT_EQ(r.voice(e)->volume, c.next_volume) << c.volume;
        EXPECT_EQ(r.voice(e)->pitch, c.next_pitch) << c.volume;
    }
}

TEST(AudioEcs, DestroyingAnEntityStopsItsVoiceAndDropsItsSourceReference) {
    BridgeRig r;
    EcsEntity e = r.spawn(r.clip("music/long", 44100), playing_comp());
    r.frame();
    r.frame();
    AudioVoiceHandle v = r.comp(e)._voice;
    AudioSourceHandle s = r.comp(e)._source;
    ASSERT_NE(v, 0u);
    EXPECT_EQ(audio_source_get(r.m, s)->refcount, 2);  // the component and its voice
    ecs_entity_delete(r.w, e);
    EXPECT_EQ(audio_voice_get(r.m, v)->state, (u32)AUDIO_VOICE_STOPPING);
    EXPECT_EQ(audio_source_get(r.m, s)->refcount, 1);
    r.frame();
    EXPECT_EQ(audio_voice_get(r.m, v), nullptr);
    EXPECT_EQ(audio_source_get(r.m, s), nullptr);
}

TEST(AudioEcs, WithoutTheAudioSystemResourceADestroyedEntityReleasesNothing) {
    BridgeRig r;
    EcsEntity e = r.spawn(r.clip("music/long", 44100), playing_comp());
    r.frame();
    r.frame();
    AudioVoiceHandle v = r.comp(e)._voice;
    AudioSourceHandle s = r.comp(e)._source;
    ASSERT_NE(v, 0u);
    ecs_resource_set(r.w, ecs_resource_find(r.w, "AudioSystem"), nullptr);
    ecs_entity_delete(r.w, e);
    EXPECT_EQ(audio_voice_get(r.m, v)->state, (u32)AUDIO_VOICE_PLAYING);
    EXPECT_EQ(audio_source_get(r.m, s)->refcount, 2);
}

TEST(AudioEcs, AFullSourcePoolLeavesTheEntityWaitingAndIsTriedEveryFrame) {
    AudioInitDesc desc = {};
    desc.max_sources = 1;
    BridgeRig r(&desc);
    AssetHandle clip = r.clip("sfx/ping", 44100);
    AudioSourceHandle taken = r.c.rig.constant(44100, 100);
    EcsEntity e = r.spawn(clip, playing_comp());
    r.frame();
    r.frame();
    EXPECT_EQ(r.comp(e)._source, 0u);
    EXPECT_EQ(r.comp(e).playing, 1u);
    audio_source_release(r.m, taken);
    r.frame();
    EXPECT_NE(r.comp(e)._source, 0u);
    EXPECT_NE(r.comp(e)._voice, 0u);
}

TEST(AudioEcs, WhenEveryVoiceIsProtectedThePlayIsTriedAgainNextFrame) {
    AudioInitDesc desc = {};
    desc.max_voices = 1;
    BridgeRig r(&desc);
    AudioPlayParams guarded = {};
    guarded.is_protected = 1;
    AudioVoiceHandle blocker = audio_play(r.m, r.c.rig.constant(44100, 100), &guarded);
    ASSERT_NE(blocker, 0u);
    EcsEntity e = r.spawn(r.clip("sfx/ping", 44100), playing_comp());
    r.frame();
    r.frame();
    EXPECT_EQ(r.comp(e)._voice, 0u);
    EXPECT_EQ(r.comp(e).playing, 1u);
    audio_voice_release(r.m, blocker);
    r.frame();
    EXPECT_NE(r.comp(e)._voice, 0u);
}

TEST(AudioEcs, TheListenerFollowsItsEntity) {
    const f32 h = sqrtf(0.5f);
    struct Case {
        quat rotation;
        f32 forward[3], up[3];
    } cases[] = {
        {{0, 0, 0, 1}, {0, 0, -1}, {0, 1, 0}},          // the identity gives the mixer's defaults
        {{0, h, 0, h}, {-1, 0, 0}, {0, 1, 0}},          // a quarter turn about y
        {{0, 2 * h, 0, 2 * h}, {-1, 0, 0}, {0, 1, 0}},  // normalised first
        {{h, 0, 0, h}, {0, 1, 0}, {0, 0, 1}},           // a quarter turn about x
        {{0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        BridgeRig r;
        EcsEntity e = ecs_entity_new(r.w);
        WorldTransform placed = {{1, 2, 3}, c.rotation, {1, 1, 1}};
        ecs_set(r.w, e, r.world_comp, &placed);
        ecs_add(r.w, e, r.listener_comp);
        r.m->listener_forward[0] = 9;  // anything the system must overwrite
        r.frame();
        EXPECT_EQ(r.m->listener_position[0], 1.0f);
        EXPECT_EQ(r.m->listener_position[2], 3.0f);
        for (u32 k = 0; k < 3; ++k) {
            EXPECT_NEAR(r.m->listener_forward[k], c.forward[k], 1e-6f) << c.rotation.x << " " << k;
            EXPECT_NEAR(r.m->listener_up[k], c.up[k], 1e-6f) << c.rotation.x << " " << k;
        }
    }
}
