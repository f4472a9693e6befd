// The VFX block on the GPU stand-in: world creation and the request buffer, effect set-up with its
// table materials, element playback (bursts, lights, beams, decals), loops, ambient volumes,
// cooked effects, and plays from 1 and 4 lanes. Checks read the features' own records: emitters
// and bursts of the particle system, table material words, trail points, local lights and decals.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <tuple>
#include <vector>

#include "ecs/ecs_test_support.h"
#include "engine/assets/asset_system.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/decals/decals_feature.h"
#include "engine/rendering/features/lights/clustered_lights.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "engine/rendering/features/trails/trail_system.h"
#include "gameplay/vfx/vfx.h"
#include "gameplay/vfx/vfx_blob.h"
#include "gameplay/vfx/vfx_internal.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "rendering/renderer_test_support.h"
#include "test_support.h"

namespace vfx_test {

// A particle element of `count` particles a play (fixed, not scaled by density) and `rate` a second.
VfxElem particle(f32 count, f32 rate = 0.0f) {
    // Zeroed first, so every field the helper leaves alone reads as 0: no texture, no pool (the
    // budget is computed), no delay and no colour stops.
    VfxElem e = {};
    e.kind = VFX_ELEM_PARTICLE;
    e.count = count;
    e.rate = rate;
    // A life range of 0.5 to 1.0 s. The emitter takes its midpoint, 0.75, as its life, and the
    // span over the midpoint, 0.5 / 0.75, as life_random (see
    // TableRowAndEmitterDescriptionFromTheElement).
    e.life[0] = 0.5f;
    e.life[1] = 1.0f;
    // Fixed: the burst's count ignores the particle system's density. With 10 particles and
    // density 0.5 a play still bursts 10 rather than 5.
    e.fixed_count = 1;
    return e;
}
VfxElem of_kind(u32 kind) {
    // Only the kind is set. Light, trail, beam and decal tests fill in just the fields they check,
    // and every other field stays 0.
    VfxElem e = {};
    e.kind = kind;
    return e;
}

std::vector<ParticleBurst> bursts_of(ParticleSystem* s, const DynArray* list) {
    // Copies the DynArray's ParticleBurst entries into a vector so checks can index, compare and
    // sort them. The list keeps growing across updates within one test, so callers compare sizes
    // taken before and after.
    std::vector<ParticleBurst> out;
    for (u32 i = 0; i < list->count; ++i) out.push_back(*DYN_ARRAY_AT(ParticleBurst, list, i));
    (void)s;
    return out;
}

f32 word_f(const u32* w, u32 i) {
    // Reinterprets one 32-bit material word as a float. memcpy moves the bits without casting the
    // u32 pointer to a float pointer.
    f32 f;
    memcpy(&f, &w[i], 4);
    return f;
}

// Each test gets a fresh renderer, asset system, particle system and trail system. Every VfxWorld
// made through world() is recorded so TearDown can free its arena.
struct Vfx : RendererFixture {
    RendererState* r = nullptr;
    AssetSystem* assets = nullptr;
    ParticleSystem* ps = nullptr;
    TrailSystem* ts = nullptr;
    Arena* trail_arena = nullptr;
    Allocator trail_alloc = {};
    std::vector<VfxWorld*> worlds;

    void SetUp() override {
        RendererFixture::SetUp();
        display(1280, 720);
        // Builtin assets are skipped, so the asset system starts empty apart from what the
        // renderer registers.
        AssetSystemInitDesc ad = {};
        ad.skip_builtin = 1;
        ad.heap_reserve = KX_MB(16);
        ad.lane_heap_reserve = KX_MB(16);
        assets = asset_system_create(&ad);
        RendererInitDesc d = {};
        // Room for 64 local lights and 128 decals. The determinism test asks for 40 live lights
        // and the decal ring for 32 live decals, and both fit.
        d.max_lights = 64;
        d.max_decals = 128;
        d.assets = assets;
        r = init(d);
        ParticleSystemInitDesc p = {};
        // 400 emitters in all and 128 per material. The shared-row test puts 128 emitters on one
        // table material, exactly the per-material limit.
        p.max_emitters = 400;
        p.max_emitters_per_material = 128;
        ps = particle_system_create(&p);
        // The trail system allocates through an allocator built over this 64 MB arena. The arena
        // is destroyed in TearDown after the worlds are gone.
        trail_arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&trail_alloc, trail_arena);
        TrailSystemDesc t = {};
        t.max_trails = 256;
        t.allocator = &trail_alloc;
        ts = trail_system_create(&t);
    }
    void TearDown() override {
        // A world's memory lives in its own arena (named "vfx" by default), so destroying the
        // arena frees the world. This runs before the renderer fixture tears down.
        for (VfxWorld* w : worlds) arena_destroy(w->arena);
        arena_destroy(trail_arena);
        RendererFixture::TearDown();
    }
    VfxWorld* world(VfxWorldDesc d = {}, bool systems = true) {
        // The particle system is always attached because vfx_world_create asserts that it is
        // present (see FatalMisuse). With systems false the renderer and trails stay null, which
        // leaves light, decal, trail and beam elements inert.
        d.particles = ps;
        if (systems) {
            d.renderer = r;
            d.trails = ts;
        }
        VfxWorld* w = vfx_world_create(&d);
        worlds.push_back(w);
        return w;
    }
    static u64 setup(VfxWorld* w, const std::vector<VfxElem>& elements, const char* name = "fx", u32 instances = 0) {
        // The description sits on the heap and is freed when setup returns. The world keeps its
        // own copy: later tests read vfx_effect_get(...)->desc, including clamped fields.
        std::unique_ptr<VfxDesc> d(new VfxDesc());
        d->name = name;
        // element_count is the vector's size even when that exceeds VFX_ELEM_MAX, while the copy
        // below stops at VFX_ELEM_MAX. Clamping the count is left to vfx_effect_setup.
        d->element_count = (u32)elements.size();
        for (u32 i = 0; i < elements.size() && i < VFX_ELEM_MAX; ++i) d->elements[i] = elements[i];
        d->instances = instances;
        // The returned handle is 0 when set-up refuses the effect. Tests pass handles back into
        // vfx_play, vfx_loop_start and vfx_effect_get.
        return vfx_effect_setup(w, d.get());
    }
    static VfxPlayParams at(f32 x, f32 y = 0.0f, f32 z = 0.0f) {
        // Everything but the position is zero. The playback tests show that a zero amount still
        // gives the element's full count.
        VfxPlayParams p = {};
        p.position[0] = x, p.position[1] = y, p.position[2] = z;
        return p;
    }
    // Bursts that play in the update land in frame_bursts. Bursts carrying a delay go to
    // pending_bursts, where the particle system counts them down.
    std::vector<ParticleBurst> frame_bursts() { return bursts_of(ps, &ps->frame_bursts); }
    std::vector<ParticleBurst> pending_bursts() { return bursts_of(ps, &ps->pending_bursts); }
    ParticleEmitter* emitter(VfxWorld* w, u64 effect, u32 element) {
        // Follows the element's emitter handle from the effect's runtime record. The pointer is
        // null when the element made no emitter.
        return handle_array_get(&ps->emitters, vfx_effect_get(w, effect)->runtime[element].emitter);
    }
    // The light, decal and trail lookups go by handle into the features' own records. trail()
    // returns null once the trail system has freed the trail, which StoppedLoopTrailFadesThenGoes
    // relies on.
    LocalLightEntry* light(u64 handle) { return cluster_light_entry(renderer_lights_gpu(r), handle); }
    DecalRecord* decal(u64 handle) { return decal_record(renderer_decals_gpu(r), handle); }
    Trail* trail(u64 handle) { return handle_array_get(&ts->trails, handle); }
};

// ---------------------------------------------------------------------------------------------
// World and requests

TEST_F(Vfx, ZeroedDescriptionTakesTheDefaults) {
    // No renderer and no trails, and a fully zeroed description, so every capacity below comes
    // from the world's defaults.
    VfxWorld* w = world({}, false);
    EXPECT_EQ(w->max_loops, 32u);
    EXPECT_EQ(w->loops.max_capacity, 32u);
    EXPECT_EQ(w->queue.capacity, 4096u);
    EXPECT_EQ(w->delayed_capacity, 4096u);
    EXPECT_EQ(w->light_count, 16u);
    EXPECT_EQ(w->retired_capacity, 128u);
    EXPECT_EQ(w->table_pool, 8192u);
    EXPECT_STREQ(w->arena->name, "vfx");
    EXPECT_EQ(w->environment.sun_dir[1], 1.0f);
    EXPECT_EQ(w->environment.ambient[0], 0.5f);
    EXPECT_EQ(w->environment.fog_color[1], 0.65f);
    // The requests point back at their world, so a play through &w->requests reaches this world's
    // queue.
    EXPECT_EQ(w->requests.queue->world, w);
    // A table material holds at least table_pool particles.
    u64 fx = setup(w, {particle(10)});
    // The budget of particle(10) is 17, far under table_pool, so the first table material is sized
    // at table_pool: 8192.
    ASSERT_NE(fx, 0u);
    ASSERT_EQ(w->table_material_count, 1u);
    EXPECT_EQ(particle_material_get(ps, w->table_materials[0].material)->pool.pool_capacity, 8192u);
    // A budget above table_pool makes a pool of the budget.
    VfxElem big = particle(1);
    // A budget of 9000 exceeds table_pool. The new texture keeps this element off material 0, so a
    // second material is made with a pool of exactly the budget.
    big.pool = 9000;
    big.texture = 7ull << 32;
    setup(w, {big});
    EXPECT_EQ(particle_material_get(ps, w->table_materials[1].material)->pool.pool_capacity, 9000u);
}

TEST_F(Vfx, RequestBufferDropsPastItsCapacityAndSaysSoOnce) {
    VfxWorldDesc d = {};
    // Room for four plays per frame.
    d.max_requests = 4;
    VfxWorld* w = world(d);
    const u64 fx = setup(w, {particle(1)});
    std::vector<bool> queued;
    // Plays 0 to 3 take slots and return true. Plays 4 and 5 find the buffer full, return false
    // and are counted as dropped.
    for (u32 i = 0; i < 6; ++i) {
        VfxPlayParams p = at((f32)i);
        queued.push_back(vfx_play(&w->requests, fx, &p));
    }
    EXPECT_EQ(queued, (std::vector<bool>{true, true, true, true, false, false}));
    {
        LogCapture log;
        // The dropped count is reported once, by the update, and then the count and the dropped
        // tally both go back to 0.
        vfx_world_update(w, nullptr, 1.0f / 60.0f);
        EXPECT_TRUE(log.has("vfx", "vfx: 2 plays past the 4 the request buffer holds this frame were dropped"));
        EXPECT_EQ(log.count, 1u);
    }
    std::vector<ParticleBurst> b = frame_bursts();
    ASSERT_EQ(b.size(), 4u);
    // On a single lane the slots fill in call order, so the burst x positions come out as 0, 1, 2,
    // 3.
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(b[i].desc.position.x, (f32)i) << "in slot order";
    EXPECT_EQ(w->queue.count, 0u);
    EXPECT_EQ(w->queue.dropped, 0u);
    LogCapture log;
    // Two plays stay under the capacity, so the next update logs nothing and adds two bursts, for
    // six in all.
    for (u32 i = 0; i < 2; ++i) {
        VfxPlayParams p = at(10.0f + i);
        EXPECT_TRUE(vfx_play(&w->requests, fx, &p));
    }
    vfx_world_update(w, nullptr, 1.0f / 60.0f);
    EXPECT_EQ(log.count, 0u);
    EXPECT_EQ(frame_bursts().size(), 6u);
    // A stale or made-up handle is ignored without a message.
    VfxPlayParams p = at(0);
    // fx + 1 is a handle the world never issued and 0 is the null handle. Both are skipped at
    // update without a burst or a line.
    vfx_play(&w->requests, fx + 1, &p);
    vfx_play(&w->requests, 0, &p);
    vfx_world_update(w, nullptr, 0.0f);
    EXPECT_EQ(log.count, 0u);
    EXPECT_EQ(frame_bursts().size(), 6u);
}

// On several lanes each lane claims a run of slots at once: a lane whose run reaches past the
// capacity gets only the slots below it and drops its plays after them, and the update skips the
// slots of a run that were never played. On one lane the slots follow each other again.
TEST_F(Vfx, PlaysFromSeveralLanesClaimRunsAndSkipTheirUnusedSlots) {
    VfxWorldDesc d = {};
    // The capacity is one run plus 4 slots, which the message below spells out as 20. The lane
    // that claims the second run therefore gets only the 4 slots below the capacity.
    d.max_requests = VFX_PLAY_RUN + 4;
    VfxWorld* w = world(d);
    const u64 fx = setup(w, {particle(1)});
    std::atomic<u32> queued{0};
    lane_test_run(2, 0, [&](u32 lane) {
        for (u32 i = 0; i < 12; ++i) {
            // x = 100 * lane + i tags each burst with its lane: lane 0 gives 0 to 11 and lane 1
            // gives 100 to 111.
            VfxPlayParams p = at((f32)(100 * lane + i));
            if (vfx_play(&w->requests, fx, &p)) queued.fetch_add(1);
        }
    });
    // One lane's run holds all its 12 plays; the other's holds 4 slots, and its last 8 plays drop.
    EXPECT_EQ(queued.load(), 16u);
    {
        // 12 plays of the second-claiming lane, minus the 4 it kept, gives the 8 dropped plays in
        // the line.
        LogCapture log;
        vfx_world_update(w, nullptr, 1.0f / 60.0f);
        EXPECT_TRUE(log.has("vfx", "vfx: 8 plays past the 20 the request buffer holds this frame were dropped"));
    }
    std::vector<ParticleBurst> b = frame_bursts();
    ASSERT_EQ(b.size(), 16u);
    std::vector<f32> xs, first_kept, second_kept;
    for (const ParticleBurst& burst : b) xs.push_back(burst.desc.position.x);
    // Which lane claims first depends on timing, so the positions are sorted and matched against
    // either lane keeping all 12.
    std::sort(xs.begin(), xs.end());
    for (u32 i = 0; i < 16; ++i) {
        first_kept.push_back(i < 12 ? (f32)i : 100.0f + (f32)(i - 12));
        second_kept.push_back(i < 4 ? (f32)i : 100.0f + (f32)(i - 4));
    }
    EXPECT_TRUE(xs == first_kept || xs == second_kept) << "one lane keeps all 12 plays, the other its first 4";
    // Back on one lane, three plays take three consecutive slots: the queue counts 3, not a whole
    // run.
    for (u32 i = 0; i < 3; ++i) {
        VfxPlayParams p = at(50.0f + (f32)i);
        EXPECT_TRUE(vfx_play(&w->requests, fx, &p));
    }
    EXPECT_EQ(w->queue.count, 3u);
    vfx_world_update(w, nullptr, 1.0f / 60.0f);
    b = frame_bursts();
    ASSERT_EQ(b.size(), 19u);
    // The three new bursts follow the 16 from the frame before.
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(b[16 + i].desc.position.x, 50.0f + (f32)i) << "in slot order";
}

TEST_F(Vfx, TickBeforeInstallDoesNothingAndAfterPlaysTheQueue) {
    ParticleSystem* particles = ps;
    VfxWorld* made = nullptr;
    // One ECS lane with its world, so vfx_tick can be called before and after the VFX resources
    // exist.
    ecs_test_lanes(1, [&](EcsWorld* ew, u32) {
        Camera cam = {};
        // Before vfx_install there is no world or request resource to find. The tick returns
        // without effect.
        vfx_tick(ew, &cam, 0.1f);
        EXPECT_EQ(vfx_world_get(ew), nullptr);
        EXPECT_EQ(ecs_resource_find(ew, "VfxRequests"), 0);
        VfxWorldDesc d = {};
        d.particles = particles;
        // Install registers the world and a "VfxRequests" resource. The resource is the world's
        // own requests member, so plays made through it land in this world's queue.
        made = vfx_install(ew, &d);
        ASSERT_EQ(vfx_world_get(ew), made);
        VfxRequests* req = (VfxRequests*)ecs_resource_get(ew, ecs_resource_find(ew, "VfxRequests"));
        ASSERT_EQ(req, &made->requests);
        const u64 fx = setup(made, {particle(3)});
        VfxPlayParams p = at(1);
        EXPECT_TRUE(vfx_play(req, fx, &p));
        cam.pos = v3{4, 5, 6};
        // The tick runs the world update with the camera: the queue is drained and the camera
        // position is stored.
        vfx_tick(ew, &cam, 0.1f);
        EXPECT_EQ(made->queue.count, 0u);
        EXPECT_EQ(made->camera_pos[2], 6.0f);
    });
    ASSERT_NE(made, nullptr);
    // The world was made outside world(), so it is recorded here for TearDown to free its arena.
    worlds.push_back(made);
    EXPECT_EQ(frame_bursts().size(), 1u);
}

TEST_F(Vfx, DelayedElementsCountDownFromTheUpdateThatPlays) {
    VfxWorld* w = world();
    VfxElem flash = of_kind(VFX_ELEM_LIGHT);
    flash.delay = 0.5f;
    flash.light_intensity = 4.0f;
    flash.light_radius = 3.0f;
    flash.light_life = 10.0f;
    VfxElem sparks = particle(5);
    sparks.delay = 0.5f;
    // Both elements wait 0.5 s, but they take different paths: the particle burst carries its
    // delay, and the light waits in the world's delayed list.
    const u64 fx = setup(w, {sparks, flash});
    VfxPlayParams p = at(1);
    vfx_play(&w->requests, fx, &p);
    vfx_world_update(w, nullptr, 0.25f);
    // The particle element's delay travels with its burst.
    std::vector<ParticleBurst> pending = pending_bursts();
    // After the first 0.25 s update the burst is pending with its full 0.5 s delay, and the light
    // is one delayed entry with no slot lit yet.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].desc.delay, 0.5f);
    EXPECT_EQ(w->delayed_count, 1u);
    EXPECT_EQ(w->lights[0].active, 0u);
    // The second 0.25 s brings the wait to 0.5 s. The light plays at the play's position: x 1,
    // since its offset is 0.
    vfx_world_update(w, nullptr, 0.25f);
    EXPECT_EQ(w->delayed_count, 0u);
    ASSERT_EQ(w->lights[0].active, 1u);
    LocalLightEntry* l = light(w->lights[0].light);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->enabled, 1u);
    EXPECT_EQ(l->record.position[0], 1.0f);
}

TEST_F(Vfx, FullDelayedListDropsTheElementWithAWarning) {
    VfxWorldDesc d = {};
    // With max_requests 2 the delayed list holds two entries, so the third delayed light, element
    // 2, is refused.
    d.max_requests = 2;
    VfxWorld* w = world(d);
    VfxElem flash = of_kind(VFX_ELEM_LIGHT);
    flash.delay = 1.0f;
    const u64 fx = setup(w, {flash, flash, flash, particle(1)}, "flash");
    LogCapture log;
    VfxPlayParams p = at(0);
    // vfx_play_now plays at once without going through the request queue. Its two delayed lights
    // fill the list.
    vfx_play_now(w, fx, &p);
    EXPECT_TRUE(log.has("vfx", "vfx: 2 delayed elements waiting, 'flash' element 2 is dropped"));
    EXPECT_EQ(w->delayed_count, 2u);
    // The particle element has no delay and bursts immediately. The play counts once in
    // play_serial even though one element was dropped.
    EXPECT_EQ(frame_bursts().size(), 1u) << "the other elements of the play still play";
    EXPECT_EQ(w->play_serial, 1u);
}

TEST_F(Vfx, FatalMisuse) {
    // The "threadsafe" style re-runs the test binary in the child process, so the fixture's state
    // and threads are rebuilt there before the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    VfxWorldDesc d = {};
    EXPECT_DEATH(vfx_world_create(&d), "assert triggered: vfx_world_create: VfxWorldDesc.particles is required");
    // A null description dies with the same message as one lacking particles.
    EXPECT_DEATH(vfx_world_create(nullptr), "assert triggered: vfx_world_create: VfxWorldDesc.particles is required");
#if defined(KX_CHECKS) && KX_CHECKS
    // The play-during-update check exists only when KX_CHECKS is on.
    VfxWorld* w = world();
    // Marks the queue as being read. A play now would land in a queue that the update is about to
    // reset.
    w->queue.updating = 1;  // as while the update reads and resets the queue
    VfxPlayParams p = {};
    EXPECT_DEATH(vfx_play(&w->requests, 0, &p), "a play made while the update reads the queue would be lost");
#endif
}

// ---------------------------------------------------------------------------------------------
// Set-up

TEST_F(Vfx, ParticleBudgets) {
    struct Case {
        f32 count, rate, life_min, life_max;
        u32 pool, instances, want;
    } cases[] = {
        {10, 0, 0.5f, 1.0f, 0, 0, 17},  // trunc((1.0 x 0 x 1.1 + 10) x 1.35) + 4
        {0, 20, 0, 2.0f, 0, 16, 954},   // trunc((2 x 20 x 17.6 + 0) x 1.35) + 4
        {5, 20, 0, 2.0f, 300, 4, 300},  // a pool is taken as it stands
        {1, 0, 0, 0, 0, 1, 5},
    };
    // The last case follows the same formula: trunc((0 x 0 x 1.1 + 1) x 1.35) + 4 = 1 + 4 = 5.
    // Instances 0 counts as one instance (1.1), as the first case shows.
    VfxWorld* w = world();
    for (const Case& c : cases) {
        VfxElem e = particle(c.count, c.rate);
        e.life[0] = c.life_min, e.life[1] = c.life_max;
        e.pool = c.pool;
        // The standalone budget function and the emitter made by set-up agree, so the emitter is
        // sized by the same rule.
        EXPECT_EQ(vfx_particle_budget(&e, c.instances), c.want);
        const u64 fx = setup(w, {e}, "budget", c.instances);
        ParticleEmitter* em = emitter(w, fx, 0);
        ASSERT_NE(em, nullptr);
        EXPECT_EQ(em->max_particles, c.want);
    }
    // No count and no rate: no emitter, silently.
    LogCapture log;
    // Count 0 and rate 0 give no budget to size an emitter. Set-up skips the emitter and logs
    // nothing.
    const u64 fx = setup(w, {particle(0)});
    EXPECT_EQ(vfx_effect_get(w, fx)->runtime[0].emitter_made, 0u);
    EXPECT_EQ(log.count, 0u);
}

TEST_F(Vfx, SameTextureElementsShareTableMaterialsByRow) {
    VfxWorld* w = world();
    // An arbitrary nonzero handle shared by every element, so they all ask for the same table
    // material.
    const u64 tex = (3ull << 32) | 5;
    VfxElem e = particle(10);
    e.texture = tex;
    std::vector<u64> effects;
    // Four effects of 32 elements fill 128 rows of one material. An emitter's user_index is its
    // row.
    for (u32 i = 0; i < 4; ++i) effects.push_back(setup(w, std::vector<VfxElem>(32, e)));
    ASSERT_EQ(w->table_material_count, 1u);
    EXPECT_EQ(w->table_materials[0].rows, 128u);
    EXPECT_EQ(emitter(w, effects[0], 0)->desc.user_index, 0u);
    EXPECT_EQ(emitter(w, effects[0], 1)->desc.user_index, 1u);
    // Effect 3, element 31 is row 3 x 32 + 31 = 127, the last row of the first material.
    EXPECT_EQ(emitter(w, effects[3], 31)->desc.user_index, 127u);
    // The 129th starts a second material with the same texture.
    const u64 last = setup(w, {e});
    ASSERT_EQ(w->table_material_count, 2u);
    EXPECT_EQ(w->table_materials[1].texture, tex);
    EXPECT_EQ(w->table_materials[1].rows, 1u);
    EXPECT_EQ(emitter(w, last, 0)->material, w->table_materials[1].material);
    EXPECT_EQ(emitter(w, last, 0)->desc.user_index, 0u);
    // "albedo" (word 3) names the texture; another texture takes a material of its own.
    ParticleMaterialRecord* m = particle_material_get(ps, w->table_materials[1].material);
    // A textured material's albedo word holds something other than 0xFFFFFFFF, which marks no
    // texture.
    EXPECT_NE(particle_material_words(ps, m)[3], 0xFFFFFFFFu);
    VfxElem other = particle(10);
    setup(w, {other});
    ASSERT_EQ(w->table_material_count, 3u);
    EXPECT_EQ(w->table_materials[2].texture, 0u);
    m = particle_material_get(ps, w->table_materials[2].material);
    EXPECT_EQ(particle_material_words(ps, m)[3], 0xFFFFFFFFu) << "no texture, no albedo";
    // Each table material takes 10263 data words, the figure the no-room test divides into the
    // shared pool.
    EXPECT_EQ(m->data_size, 10263u);
    // Additive blending on the table pipeline.
    const GpuPipelineDesc* render = (const GpuPipelineDesc*)vfx_builtin_shader("vfx_default");
    // The table pipeline's destination blend factor is ONE.
    EXPECT_EQ(render->blend.dst_factor, (u32)GPU_BLEND_ONE);
}

TEST_F(Vfx, TableRowAndEmitterDescriptionFromTheElement) {
    VfxWorld* w = world();
    VfxElem a = particle(10);
    VfxElem e = particle(10);
    e.color_count = 2;
    e.color[0] = VfxColorStop{0.0f, ColorF32{1, 0.5f, 0.25f, 1}};
    e.color[1] = VfxColorStop{1.5f, ColorF32{0, 0, 1, 0}};
    e.gravity[1] = -9.8f;
    e.size[0] = 0.2f, e.size[1] = 0.4f;
    e.size_max[0] = 0.5f;
    e.size_linked = 1;
    e.additive = 0.75f;
    e.spin[0] = 1, e.spin[1] = 3;
    e.render = 2;
    e.lit = 1.0f;
    e.emissive = 2.0f;
    e.dir[0] = 1.0f;
    e.speed[0] = 2, e.speed[1] = 6;
    e.spread_deg[0] = 10, e.spread_deg[1] = 20;
    e.back = 0.3f;
    e.scatter = 0.25f;
    e.vspeed[0] = 1, e.vspeed[1] = 3;
    // Element a is given first so that it takes row 0 and e takes row 1.
    const u64 fx = setup(w, {a, e});
    ParticleMaterialRecord* m = particle_material_get(ps, w->table_materials[0].material);
    const u32* words = particle_material_words(ps, m);
    // The row data starts after 23 header words, with 20 vec4 entries per row. entry(1, 10, 1) is
    // word 23 + (1 x 20 + 10) x 4 + 1 = 144.
    auto entry = [&](u32 row, u32 k, u32 c) { return word_f(words, 23 + (row * 20 + k) * 4 + c); };
    // Entries 0 and 1 hold the two colour stops: green 0.5 of the first and blue 1.0 of the
    // second.
    EXPECT_EQ(entry(1, 0, 1), 0.5f);
    EXPECT_EQ(entry(1, 1, 2), 1.0f);
    EXPECT_EQ(entry(1, 8, 0), 0.0f);
    // Entry 8 holds the stop times: 0 stays 0 and 1.5 is clamped to 1.
    EXPECT_EQ(entry(1, 8, 1), 1.0f) << "stop times are clamped to 0..1";
    EXPECT_EQ(entry(1, 10, 1), -9.8f);
    EXPECT_EQ(entry(1, 10, 3), 1.0f) << "drag 0 means 1";
    EXPECT_FLOAT_EQ(entry(1, 11, 2), 0.3f);
    EXPECT_EQ(entry(1, 11, 3), 0.0f);
    EXPECT_EQ(entry(1, 12, 0), 1.0f);
    EXPECT_EQ(entry(1, 12, 2), 0.75f);
    EXPECT_EQ(entry(1, 12, 3), 2.0f);
    EXPECT_EQ(entry(1, 15, 0), 2.0f);
    EXPECT_EQ(entry(1, 15, 1), 1.0f);
    EXPECT_EQ(entry(1, 17, 2), 2.0f);
    EXPECT_EQ(entry(1, 18, 0), 1.0f);
    EXPECT_EQ(entry(1, 18, 1), 2.0f);
    EXPECT_EQ(entry(0, 10, 1), 0.0f) << "row 0 is the first element's";
    EXPECT_EQ(w->table_materials[0].lit, 1u);

    const ParticleEmitterDesc& d = emitter(w, fx, 1)->desc;
    // Life is the midpoint of 0.5 to 1.0. life_random is the span 0.5 over that midpoint.
    EXPECT_EQ(d.life, 0.75f);
    EXPECT_FLOAT_EQ(d.life_random, 0.5f / 0.75f);
    // Speed 2 to 6 gives the midpoint 4 and half the span, 2, as speed_random.
    EXPECT_EQ(d.speed, 4.0f);
    EXPECT_EQ(d.speed_random, 2.0f);
    // Spread 10 to 20 degrees: the midpoint 15 degrees in radians is 15 x pi / 180, written here
    // as 30 x pi / 360.
    EXPECT_FLOAT_EQ(d.spread, 30.0f * 3.14159265f / 360.0f);
    EXPECT_EQ(d.shape, 5u);
    EXPECT_EQ(d.velocity.y, 2.0f);
    EXPECT_EQ(d.velocity_random.x, 0.5f);
    EXPECT_EQ(d.velocity_random.y, 2.0f);
    EXPECT_EQ(d.color.y, 0.5f) << "the first stop's colour";
    // A back of 0.3 moves the spawn offset 0.3 along -Z.
    EXPECT_EQ(d.offset.z, -0.3f);
    // +Z turned onto +X: a quarter turn about +Y.
    EXPECT_NEAR(d.orientation.y, sqrtf(0.5f), 1e-6f);
    // sqrt(0.5) in y and w is a rotation of 90 degrees about +Y.
    EXPECT_NEAR(d.orientation.w, sqrtf(0.5f), 1e-6f);
}

TEST(VfxOrientation, BaseOrientationRules) {
    struct Case {
        f32 dir[3];
        u32 shape;
        quat want;
    } cases[] = {
        {{0, 0, 1}, 0, {0, 0, 0, 1}},
        {{0, 0, 0}, 0, {-0.70710677f, 0, 0, 0.70710677f}},  // no direction: +Y
        {{0, 0, -1}, 0, {0, -1, 0, -4.371139e-8f}},
        {{0, 0, 0}, 6, {0, 0, 0, 1}},
        {{1, 5, 0}, 6, {0, 0.70710677f, 0, 0.70710677f}},  // heading only
    };
    // -4.371139e-8 is cosf of half of float pi, the w of a half turn as float arithmetic yields
    // it. Shape 6 keeps only the horizontal heading, so (1, 5, 0) becomes a quarter turn about +Y.
    for (const Case& c : cases) {
        VfxElem e = {};
        memcpy(e.dir, c.dir, sizeof e.dir);
        e.shape = c.shape;
        const quat q = vfx_base_orientation(&e);
        EXPECT_NEAR(q.x, c.want.x, 1e-6f);
        EXPECT_NEAR(q.y, c.want.y, 1e-6f);
        EXPECT_NEAR(q.z, c.want.z, 1e-6f);
        EXPECT_NEAR(q.w, c.want.w, 1e-6f);
    }
}

// Each table material takes 10263 of the particle system's 131072 shared data words: once they
// run out the element is dropped with a line instead of stopping the particle system.
TEST_F(Vfx, TableMaterialsStopWhereTheParticleSystemHasNoRoom) {
    VfxWorld* w = world();
    LogCapture log;
    u32 refused = 0;
    // A distinct texture per effect stops sharing, so each effect asks for a new table material.
    for (u32 i = 0; i < 16; ++i) {
        VfxElem e = particle(1);
        e.texture = (u64)(i + 1) << 32;
        const u64 fx = setup(w, {e});
        if (!vfx_effect_get(w, fx)->runtime[0].emitter_made) ++refused;
    }
    // 131072 / 10263 is about 12.8, so at most 12 materials fit. The lower bound of 10 allows for
    // shared words already in use.
    EXPECT_GE(w->table_material_count, 10u);
    EXPECT_LE(w->table_material_count, 12u);
    EXPECT_EQ(refused, 16u - w->table_material_count);
    // The refusal names the first material number that did not fit.
    const std::string line = "vfx: the particle system has no room for table material " + std::to_string(w->table_material_count + 1) +
                             " (10263 words), the element is dropped";
    EXPECT_TRUE(log.has("vfx", line)) << line;
    // Plays of the dropped elements do nothing.
    VfxElem e = particle(1);
    // A further new texture is refused too, and playing its effect makes no burst.
    e.texture = 99ull << 32;
    const u64 fx = setup(w, {e});
    VfxPlayParams p = at(0);
    vfx_play_now(w, fx, &p);
    EXPECT_EQ(frame_bursts().size(), 0u);
}

TEST_F(Vfx, FortyElementsKeepThirtyTwoAndWarnOnce) {
    VfxWorld* w = world();
    std::unique_ptr<VfxDesc> d(new VfxDesc());
    d->name = "big";
    d->element_count = 40;
    // All VFX_ELEM_MAX slots of the description are filled, while element_count claims 40.
    for (VfxElem& e : d->elements) e = particle(2);
    LogCapture log;
    const u64 fx = vfx_effect_setup(w, d.get());
    // A single warning at set-up, and the effect keeps its first 32 elements, one table row each.
    EXPECT_EQ(log.count, 1u);
    EXPECT_TRUE(log.has("vfx", "vfx: 'big' has 40 elements, VFX_ELEM_MAX is 32; the tail is dropped"));
    EXPECT_EQ(vfx_effect_get(w, fx)->desc.element_count, 32u);
    EXPECT_EQ(w->table_materials[0].rows, 32u);
}

TEST_F(Vfx, MissingSystemsLeaveElementsInert) {
    VfxWorld* w = world({}, false);
    LogCapture log;
    // A null name prints as '?'.
    const u64 fx = setup(w,
                         {of_kind(VFX_ELEM_LIGHT), of_kind(VFX_ELEM_TRAIL), of_kind(VFX_ELEM_BEAM), of_kind(VFX_ELEM_DECAL), particle(4)},
                         nullptr);
    ASSERT_NE(fx, 0u);
    // One line per element that needs a missing system. The particle element needs only the
    // particle system, which is always there.
    EXPECT_EQ(log.count, 4u);
    EXPECT_TRUE(log.has("vfx", "vfx: '?' has a light element but VfxWorldDesc.renderer is NULL"));
    EXPECT_TRUE(log.has("vfx", "vfx: '?' has a trail element but VfxWorldDesc.trails is NULL"));
    EXPECT_TRUE(log.has("vfx", "vfx: '?' has a beam element but VfxWorldDesc.trails is NULL"));
    EXPECT_TRUE(log.has("vfx", "vfx: '?' has a decal element but VfxWorldDesc.renderer is NULL"));
    VfxPlayParams p = at(0);
    vfx_play_now(w, fx, &p);
    const f32 pos[3] = {};
    // A loop of the inert effect still starts and stops without touching the missing systems.
    const u64 loop = vfx_loop_start(w, fx, pos);
    vfx_world_update(w, nullptr, 0.1f);
    EXPECT_EQ(frame_bursts().size(), 1u) << "the particle element still plays";
    EXPECT_EQ(w->active_transients, 0u);
    EXPECT_EQ(w->lights[0].active, 0u);
    vfx_loop_stop(w, loop);
    vfx_world_update(w, nullptr, 0.1f);
}

TEST_F(Vfx, BeamAndDecalSlotsAtSetUp) {
    VfxWorld* w = world();
    VfxElem decal = of_kind(VFX_ELEM_DECAL);
    decal.decal_texture_count = 7;
    LogCapture log;
    const u64 fx = setup(w, {of_kind(VFX_ELEM_BEAM), decal}, "scorch");
    VfxEffect* e = vfx_effect_get(w, fx);
    // A beam element gets 8 slots by default, each a trail of two points.
    ASSERT_EQ(e->runtime[0].beam_count, 8u);
    for (u32 i = 0; i < 8; ++i) {
        Trail* t = trail(e->runtime[0].beams[i].trail);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->capacity, 2u);
    }
    // A decal element gets 32 slots by default.
    EXPECT_EQ(e->runtime[1].decal_count, 32u);
    // More decal textures than the four handles: clamped at set-up.
    EXPECT_TRUE(log.has("vfx", "vfx: 'scorch' element 1 has 7 decal textures, the most is 4"));
    EXPECT_EQ(e->desc.elements[1].decal_texture_count, 4u);
    // Twenty plays cycle through the eight beam slots and the decal slots with the clamped texture
    // count.
    for (u32 i = 0; i < 20; ++i) {
        VfxPlayParams p = at(0);
        vfx_play_now(w, fx, &p);
    }
}

TEST_F(Vfx, EnvironmentReachesLitTableMaterials) {
    VfxWorld* w = world();
    VfxElem lit = particle(2);
    lit.lit = 1.0f;
    VfxElem unlit = particle(2);
    unlit.texture = 9ull << 32;
    setup(w, {lit, unlit});
    ParticleMaterialRecord* ml = particle_material_get(ps, w->table_materials[0].material);
    ParticleMaterialRecord* mu = particle_material_get(ps, w->table_materials[1].material);
    // Word 10 holds the ambient red. A new material takes the world's environment (0.5) whether it
    // is lit or not.
    EXPECT_EQ(word_f(particle_material_words(ps, mu), 10), 0.5f) << "a new material gets the environment";
    VfxEnvironment env = {};
    env.sun_dir[0] = 1.0f;
    env.ambient[0] = 0.25f;
    env.fog[0] = 0.01f, env.fog[1] = 5.0f;
    // vfx_set_environment rewrites only lit materials: sun x in word 4, ambient red in word 10,
    // and the fog's second value in word 20.
    vfx_set_environment(w, &env);
    EXPECT_EQ(word_f(particle_material_words(ps, ml), 4), 1.0f);
    EXPECT_EQ(word_f(particle_material_words(ps, ml), 10), 0.25f);
    EXPECT_EQ(word_f(particle_material_words(ps, ml), 20), 5.0f);
    EXPECT_EQ(word_f(particle_material_words(ps, mu), 10), 0.5f) << "unlit materials keep theirs";
    Camera cam = {};
    cam.pos = v3{1, 2, 3};
    // The camera position is written into lit materials only: its z, 3, lands in word 2.
    vfx_world_update(w, &cam, 0.0f);
    EXPECT_EQ(word_f(particle_material_words(ps, ml), 2), 3.0f);
    EXPECT_EQ(word_f(particle_material_words(ps, mu), 2), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Playback

TEST_F(Vfx, ParticleCountsFollowAmountAndDensity) {
    struct Case {
        b32 fixed;
        f32 density;
        u32 want;  // 0: no burst
    } cases[] = {{1, 0.5f, 10}, {0, 0.5f, 5}, {0, 0.04f, 0}, {0, 1.0f, 10}};
    // Each case builds a world and effect before setting the density, and the density is read when
    // the play happens. Amount 0 still gives the full count of 10.
    for (const Case& c : cases) {
        VfxWorld* w = world();
        VfxElem e = particle(10);
        e.fixed_count = c.fixed;
        const u64 fx = setup(w, {e});
        // Density 0.5 halves a count that is not fixed, giving 5. Density 0.04 gives 0.4 of a
        // particle, so no burst is made.
        ps->density = c.density;
        const size_t before = frame_bursts().size();
        VfxPlayParams p = at(0);
        p.amount = 0.0f;
        vfx_play_now(w, fx, &p);
        std::vector<ParticleBurst> b = frame_bursts();
        if (c.want == 0) {
            EXPECT_EQ(b.size(), before) << c.density;
        } else {
            ASSERT_EQ(b.size(), before + 1);
            EXPECT_EQ(b.back().desc.count, c.want) << c.fixed << " " << c.density;
        }
    }
    // Reset to 1.
    ps->density = 1.0f;
}

TEST_F(Vfx, BurstCarriesTurnsMultipliersAndTheVector) {
    VfxWorld* w = world();
    VfxElem e = particle(1);
    // With mask 0x5 (bits 0 and 2), the play's scale of 2 shows in mul_a and mul_c. mul_b reads
    // burst_scale[1] = 3 and mul_d stays 1.
    e.scale_mask = 0x5;
    e.dir[2] = 1.0f;
    const u64 fx = setup(w, {e});
    struct Case {
        f32 normal[3];
        f32 angle;
        quat want;
    } cases[] = {
        {{0, 0, 0}, 0, {0, 0, 0, 1}},
        {{0, 5, 0}, 0, {0, 0, 0, 1}},
        {{0, -1, 0}, 0, {0, 0, 1, -4.371139e-8f}},
        {{1, 0, 0}, 0, {0, 0, -0.70710677f, 0.70710677f}},
        {{0, 0, 0}, 3.14159265f, {0, 1, 0, -4.371139e-8f}},
    };
    // A zero normal and an unnormalised up (0, 5, 0) both leave the burst unturned. A down normal
    // gives a half turn about Z, +X gives a quarter turn about -Z, and angle pi gives a half turn
    // about Y.
    for (const Case& c : cases) {
        VfxPlayParams p = at(1, 2, 3);
        memcpy(p.normal, c.normal, sizeof p.normal);
        p.angle = c.angle;
        p.scale = 2.0f;
        p.burst_scale[1] = 3.0f;
        p.color[0] = 0.5f;
        p.burst_vector[0] = 7.0f, p.burst_vector[3] = -1.0f;
        vfx_play_now(w, fx, &p);
        const ParticleBurstDesc b = frame_bursts().back().desc;
        EXPECT_NEAR(b.rotation.x, c.want.x, 1e-6f);
        EXPECT_NEAR(b.rotation.y, c.want.y, 1e-6f);
        EXPECT_NEAR(b.rotation.z, c.want.z, 1e-6f);
        EXPECT_NEAR(b.rotation.w, c.want.w, 1e-6f);
        EXPECT_EQ(b.position.z, 3.0f);
        EXPECT_EQ(b.mul_a, 2.0f);
        EXPECT_EQ(b.mul_b, 3.0f);
        EXPECT_EQ(b.mul_c, 2.0f);
        EXPECT_EQ(b.mul_d, 1.0f);
        EXPECT_EQ(b.scale, 0.0f);
        EXPECT_EQ(b.color.x, 0.5f);
        f32 v[4];
        memcpy(v, b.params, sizeof v);
        EXPECT_EQ(v[0], 7.0f);
        EXPECT_EQ(v[3], -1.0f);
    }
}

TEST_F(Vfx, LightsFadeOverTheirLifeAndTheOldestIsReused) {
    VfxWorldDesc d = {};
    // Two light slots, so the third play has to reuse one.
    d.max_lights = 2;
    VfxWorld* w = world(d);
    VfxElem e = of_kind(VFX_ELEM_LIGHT);
    e.light_intensity = 8.0f;
    e.light_radius = 2.0f;
    e.light_offset[1] = 1.0f;
    e.light_color[0] = 1.0f;
    const u64 fx = setup(w, {e});
    VfxPlayParams p = at(10);
    // Intensity 8 x light_scale 0.5 = 4. Radius 2 x scale 3 = 6. The y offset of 1 times scale 3
    // puts the light at y 3.
    p.scale = 3.0f;
    p.light_scale = 0.5f;
    vfx_play_now(w, fx, &p);
    VfxLightSlot* s = &w->lights[0];
    // light_life 0 gives the default 0.2 s, and the fade curve is 2.
    EXPECT_EQ(s->life, 0.2f);
    EXPECT_EQ(s->curve, 2.0f);
    LocalLightEntry* l = light(s->light);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->enabled, 1u);
    EXPECT_EQ(l->record.intensity, 4.0f);
    EXPECT_EQ(l->record.radius, 6.0f);
    EXPECT_EQ(l->record.position[1], 3.0f);
    // At 0.1 s, half of 0.2, the intensity is 4 x (1 - 0.5)^2 = 1.
    vfx_world_update(w, nullptr, 0.1f);
    EXPECT_NEAR(light(s->light)->record.intensity, 1.0f, 1e-5f) << "a quarter at half its life";
    // Two more plays: the second slot, then the slot with the most of its life behind it.
    vfx_play_now(w, fx, &p);
    vfx_world_update(w, nullptr, 0.05f);
    VfxPlayParams q = at(-5);
    vfx_play_now(w, fx, &q);
    EXPECT_EQ(w->lights[0].position[0], -5.0f);
    EXPECT_EQ(w->lights[0].age, 0.0f);
    EXPECT_EQ(w->lights[1].position[0], 10.0f);
    // 0.2 s more brings both past their 0.2 s life, and both lights are switched off.
    vfx_world_update(w, nullptr, 0.2f);
    EXPECT_EQ(w->lights[0].active, 0u);
    EXPECT_EQ(light(w->lights[0].light)->enabled, 0u);
    EXPECT_EQ(light(w->lights[1].light)->enabled, 0u);
}

TEST_F(Vfx, LightOfNoLifeLastsAFifthOfASecond) {
    VfxWorld* w = world();
    VfxElem e = of_kind(VFX_ELEM_LIGHT);
    e.light_intensity = 1.0f;
    e.light_radius = 1.0f;
    const u64 fx = setup(w, {e});
    VfxPlayParams p = at(0);
    vfx_play_now(w, fx, &p);
    // With light_life 0 the life is 0.2 s. At 0.1 s the intensity is 1 x 0.5^2 = 0.25, and at 0.2
    // s the light is off.
    vfx_world_update(w, nullptr, 0.1f);
    EXPECT_EQ(w->lights[0].active, 1u);
    EXPECT_FLOAT_EQ(light(w->lights[0].light)->record.intensity, 0.25f);
    vfx_world_update(w, nullptr, 0.1f);
    EXPECT_EQ(w->lights[0].active, 0u);
    EXPECT_EQ(light(w->lights[0].light)->enabled, 0u);
}

TEST_F(Vfx, DecalRingReusesTheOldestSlot) {
    VfxWorld* w = world();
    VfxElem e = of_kind(VFX_ELEM_DECAL);
    e.decal_size[0] = e.decal_size[1] = 1.0f;
    e.decal_color = ColorF32{1, 0, 0, 1};
    e.decal_emissive = 2.0f;
    e.decal_flags = 3;
    const u64 fx = setup(w, {e});
    VfxEffect* eff = vfx_effect_get(w, fx);
    // 33 plays over 32 slots: play 32 wraps to slot 0, so next_decal moves on to 1 and 32 decals
    // stay live.
    for (u32 i = 0; i < 33; ++i) {
        VfxPlayParams p = at((f32)i);
        p.light_scale = 0.5f;
        vfx_play_now(w, fx, &p);
    }
    EXPECT_EQ(w->active_transients, 32u);
    EXPECT_EQ(eff->runtime[0].next_decal, 1u);
    DecalRecord* rec = decal(eff->runtime[0].decals[0].decal);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->desc.position[0], 32.0f) << "the 33rd play reuses slot 0";
    EXPECT_EQ(rec->enabled, 1u);
    EXPECT_EQ(rec->desc.value, 1.0f);
    EXPECT_EQ(rec->desc.layers, 0xff);
    EXPECT_EQ(rec->desc.priority, 3);
    // The decal's third size axis follows the play's light_scale of 0.5.
    EXPECT_EQ(rec->desc.size[2], 0.5f);
    EXPECT_EQ(decal(eff->runtime[0].decals[1].decal)->desc.position[0], 1.0f);
    EXPECT_EQ(renderer_decals_gpu(r)->live, 32u);
}

TEST_F(Vfx, DecalFadesOutInItsWindow) {
    VfxWorld* w = world();
    VfxElem e = of_kind(VFX_ELEM_DECAL);
    e.decal_fade_start = 2.0f;
    e.decal_fade_end = 4.0f;
    e.decal_size[0] = e.decal_size[1] = 1.0f;
    const u64 fx = setup(w, {e});
    VfxPlayParams p = at(0);
    vfx_play_now(w, fx, &p);
    VfxDecalSlot* s = &vfx_effect_get(w, fx)->runtime[0].decals[0];
    // Six updates of 0.5 s reach 3 s, halfway through the 2 to 4 s fade, giving alpha 1 - (3 - 2)
    // / (4 - 2) = 0.5.
    for (u32 i = 0; i < 6; ++i) vfx_world_update(w, nullptr, 0.5f);
    EXPECT_NEAR(s->alpha, 0.5f, 1e-6f);
    EXPECT_NEAR(decal(s->decal)->desc.color[3], 0.5f, 1e-6f);
    // Steps of 0.1 s run until the slot goes dark near the 4 s end. The age bounds allow for float
    // sums.
    for (u32 i = 0; i < 10 && s->lit; ++i) vfx_world_update(w, nullptr, 0.1f);
    EXPECT_EQ(s->lit, 0u);
    EXPECT_GT(s->age, 3.7f);
    EXPECT_LE(s->age, 4.01f);
    EXPECT_EQ(decal(s->decal)->enabled, 0u);
    EXPECT_EQ(w->active_transients, 0u);
}

TEST(VfxDecalChoice, SameSerialChoosesTheSameDecal) {
    VfxElem e = of_kind(VFX_ELEM_DECAL);
    e.decal_size[0] = 1.0f, e.decal_size[1] = 3.0f;
    e.decal_texture_count = 3;
    e.decal_random_rotation = 1;
    auto same = [](const VfxDecalChoice& a, const VfxDecalChoice& b) { return a.size == b.size && a.variant == b.variant && a.turn == b.turn; };
    // The choice depends only on the element, the serial and the scale, so the same serial repeats
    // exactly.
    EXPECT_TRUE(same(vfx_decal_choose(&e, 5, 1.0f), vfx_decal_choose(&e, 5, 1.0f)));
    EXPECT_FALSE(same(vfx_decal_choose(&e, 5, 1.0f), vfx_decal_choose(&e, 6, 1.0f)));
    const VfxDecalChoice c = vfx_decal_choose(&e, 5, 2.0f);
    // The variant comes from a hash of a serial-dependent seed, folded with its high half and
    // taken modulo the texture count of 3.
    const u32 h = vfx_hash(7u + 5u * 0x85ebca77u);
    EXPECT_EQ(c.variant, (h ^ (h >> 16)) % 3);
    // The size is a hashed point between decal_size 1 and 3, times the scale 2. The turn is a
    // hashed fraction of 2 pi.
    EXPECT_FLOAT_EQ(c.size, (1.0f + vfx_hash_unit(3u + 5u * 0xc2b2ae3du) * 2.0f) * 2.0f);
    EXPECT_FLOAT_EQ(c.turn, 6.2831853f * vfx_hash_unit(1u + 5u * 0x9e3779b1u));
    // Every variant is reached over serials; one texture, or none, always gives variant 0.
    u32 seen[3] = {};
    // Over 300 serials at scale 1, sizes stay within [1, 3) and each of the 3 variants shows up
    // more than 50 times.
    for (u32 s = 0; s < 300; ++s) {
        const VfxDecalChoice k = vfx_decal_choose(&e, s, 1.0f);
        ASSERT_LT(k.variant, 3u);
        seen[k.variant]++;
        EXPECT_GE(k.size, 1.0f);
        EXPECT_LT(k.size, 3.0f);
    }
    for (u32 n : seen) EXPECT_GT(n, 50u);
    // One texture or none leaves variant 0 as the only choice. Without random rotation the turn is
    // 0.
    for (u32 count : {0u, 1u}) {
        e.decal_texture_count = count;
        EXPECT_EQ(vfx_decal_choose(&e, 77, 1.0f).variant, 0u);
    }
    e.decal_random_rotation = 0;
    EXPECT_EQ(vfx_decal_choose(&e, 77, 1.0f).turn, 0.0f);
    // The hash as given: h(x) = x ^= x >> 16, x *= 0x7feb352d, x ^= x >> 15, x *= 0x846ca68b.
    EXPECT_EQ(vfx_hash(0), 0u);
    // Every step maps 0 to 0. For 1, the first step leaves 1 unchanged, since 1 >> 16 is 0.
    EXPECT_EQ(vfx_hash(1), (((1u * 0x7feb352du) ^ ((1u * 0x7feb352du) >> 15)) * 0x846ca68bu));
}

TEST_F(Vfx, BeamGrowsAndShrinksAlongItsSpan) {
    VfxWorld* w = world();
    VfxElem e = of_kind(VFX_ELEM_BEAM);
    e.trail_speed = 10.0f;
    e.trail_length = 2.0f;
    e.trail_width = 0.5f;
    const u64 fx = setup(w, {e});
    VfxPlayParams p = at(0);
    p.end[0] = 6.0f;
    vfx_play_now(w, fx, &p);
    VfxBeamSlot* b = &vfx_effect_get(w, fx)->runtime[0].beams[0];
    // Life is (span 6 + length 2) / speed 10 = 0.8 s.
    EXPECT_FLOAT_EQ(b->life, 0.8f);
    EXPECT_EQ(w->active_transients, 1u);
    // At 0.4 s the head has run 4 along x, and the tail trails it by the length 2, at x 2.
    for (u32 i = 0; i < 4; ++i) vfx_world_update(w, nullptr, 0.1f);
    Trail* t = trail(b->trail);
    ASSERT_EQ(t->count, 2u);
    EXPECT_NEAR(t->samples[0].position.x, 2.0f, 1e-5f) << "tail";
    EXPECT_NEAR(t->samples[1].position.x, 4.0f, 1e-5f) << "head";
    // 0.8 s in all: the beam ends, its trail is emptied and it no longer counts as a transient.
    for (u32 i = 0; i < 4; ++i) vfx_world_update(w, nullptr, 0.1f);
    EXPECT_EQ(b->lit, 0u);
    EXPECT_EQ(trail(b->trail)->count, 0u);
    EXPECT_EQ(w->active_transients, 0u);
}

// ---------------------------------------------------------------------------------------------
// Loops

TEST_F(Vfx, LoopEmitsAtItsRateScaledByStrength) {
    VfxWorld* w = world();
    // No per-play count, and a rate of 30 per second for loops.
    const u64 fx = setup(w, {particle(0, 30)});
    const f32 pos[3] = {1, 2, 3};
    const u64 loop = vfx_loop_start(w, fx, pos);
    ASSERT_NE(loop, 0u);
    std::vector<u32> per_frame;
    for (u32 f = 0; f < 6; ++f) {
        const size_t before = frame_bursts().size();
        vfx_world_update(w, nullptr, 1.0f / 60.0f);
        per_frame.push_back((u32)(frame_bursts().size() - before));
    }
    // 30 per second x 1/60 s = 0.5 particle a frame, so a one-particle burst comes every second
    // frame.
    EXPECT_EQ(per_frame, (std::vector<u32>{0, 1, 0, 1, 0, 1}));
    EXPECT_EQ(frame_bursts().back().desc.count, 1u);
    EXPECT_EQ(frame_bursts().back().desc.position.y, 2.0f);
    // Zero and negative strengths are stored as 0 and emit nothing.
    for (f32 strength : {0.0f, -4.0f}) {
        vfx_loop_set_strength(w, loop, strength);
        EXPECT_EQ(w->loops.records[0].strength, 0.0f);
        const size_t before = frame_bursts().size();
        for (u32 f = 0; f < 4; ++f) vfx_world_update(w, nullptr, 1.0f / 60.0f);
        EXPECT_EQ(frame_bursts().size(), before);
    }
    // Position and parameters follow the owner.
    vfx_loop_set_strength(w, loop, 2.0f);
    // With strength 2, 30 x 2 / 60 = 1 particle a frame, so this update bursts at the new position
    // with the new scale.
    const f32 moved[3] = {9, 9, 9};
    vfx_loop_set_position(w, loop, moved);
    VfxPlayParams params = at(-1);
    params.scale = 4.0f;
    vfx_loop_set_params(w, loop, &params);
    vfx_world_update(w, nullptr, 1.0f / 60.0f);
    EXPECT_EQ(frame_bursts().back().desc.position.x, 9.0f);
    EXPECT_EQ(frame_bursts().back().desc.mul_a, 4.0f);
    // Stale handles are ignored by every call.
    vfx_loop_stop(w, loop);
    // The stop takes effect in the next update. Afterwards the handle is stale, and the calls
    // below leave the world unchanged.
    vfx_world_update(w, nullptr, 0.0f);
    vfx_loop_set_position(w, loop, pos);
    vfx_loop_set_strength(w, loop, 1.0f);
    vfx_loop_set_params(w, loop, &params);
    vfx_loop_break_trails(w, loop);
    vfx_loop_stop(w, loop);
    EXPECT_EQ(w->loops.count, 0u);
}

TEST_F(Vfx, LoopStoppedAtOnceNeverEmits) {
    VfxWorld* w = world();
    // 600 a second would be 60 particles in 0.1 s, yet a loop stopped before any update makes
    // none.
    const u64 fx = setup(w, {particle(0, 600)});
    const f32 pos[3] = {};
    const u64 loop = vfx_loop_start(w, fx, pos);
    vfx_loop_stop(w, loop);
    vfx_world_update(w, nullptr, 0.1f);
    EXPECT_EQ(frame_bursts().size(), 0u);
    EXPECT_EQ(w->loops.count, 0u);
}

TEST_F(Vfx, LoopPoolRefusesPastMaxLoops) {
    VfxWorldDesc d = {};
    d.max_loops = 2;
    VfxWorld* w = world(d);
    const u64 fx = setup(w, {particle(0, 10)}, "flame");
    const f32 pos[3] = {};
    // max_loops 2: the first two starts succeed, and the third is refused with a line.
    const u64 a = vfx_loop_start(w, fx, pos);
    EXPECT_NE(vfx_loop_start(w, fx, pos), 0u);
    {
        LogCapture log;
        EXPECT_EQ(vfx_loop_start(w, fx, pos), 0u);
        EXPECT_TRUE(log.has("vfx", "vfx: 2 loops live, dropping 'flame'"));
    }
    // An invalid effect also returns 0, but logs nothing.
    EXPECT_EQ(vfx_loop_start(w, fx + 2, pos), 0u) << "an invalid effect, silently";
    // The slot frees at the update after the stop, so a new start then succeeds.
    vfx_loop_stop(w, a);
    vfx_world_update(w, nullptr, 0.0f);
    EXPECT_NE(vfx_loop_start(w, fx, pos), 0u);
}

TEST_F(Vfx, StoppedLoopTrailFadesThenGoes) {
    VfxWorld* w = world();
    VfxElem e = of_kind(VFX_ELEM_TRAIL);
    e.trail_life = 1.5f;
    e.trail_width = 0.2f;
    const u64 fx = setup(w, {e});
    f32 pos[3] = {0, 0, 0};
    const u64 loop = vfx_loop_start(w, fx, pos);
    // The first update after the start creates the loop's trail.
    vfx_world_update(w, nullptr, 0.1f);
    const u64 t = w->loops.records[0].trails[0];
    ASSERT_NE(trail(t), nullptr);
    // The stop moves the trail to the retired list, where it fades out over trail_life.
    vfx_loop_stop(w, loop);
    vfx_world_update(w, nullptr, 0.0f);
    EXPECT_EQ(w->retired_count, 1u);
    // The trail is kept through at least 1.55 s after the stop and freed before 1.61 s.
    for (u32 i = 0; i < 15; ++i) vfx_world_update(w, nullptr, 0.1f);
    EXPECT_NE(trail(t), nullptr) << "alive at 1.5 s";
    vfx_world_update(w, nullptr, 0.05f);
    EXPECT_NE(trail(t), nullptr) << "alive at 1.55 s";
    vfx_world_update(w, nullptr, 0.06f);
    EXPECT_EQ(trail(t), nullptr) << "gone by 1.61 s";
    EXPECT_EQ(w->retired_count, 0u);
    // Without a trail life the trail goes with the loop.
    e.trail_life = 0.0f;
    // With no trail life, the trail is freed at the update that ends the loop.
    const u64 fx2 = setup(w, {e});
    const u64 loop2 = vfx_loop_start(w, fx2, pos);
    vfx_world_update(w, nullptr, 0.1f);
    const u64 t2 = w->loops.records[0].trails[0];
    vfx_loop_stop(w, loop2);
    vfx_world_update(w, nullptr, 0.0f);
    EXPECT_EQ(trail(t2), nullptr);
}

TEST_F(Vfx, MovingLoopTrailHoldsItsPositions) {
    VfxWorld* w = world();
    VfxElem e = of_kind(VFX_ELEM_TRAIL);
    e.trail_width = 0.5f;
    e.trail_min_distance = 0.5f;
    const u64 fx = setup(w, {e});
    f32 pos[3] = {0, 0, 0};
    const u64 loop = vfx_loop_start(w, fx, pos);
    VfxPlayParams params = {};
    params.scale = 2.0f;
    vfx_loop_set_params(w, loop, &params);
    // min_distance 0.5 and steps of 1 add one point per move. The second update at the same place
    // adds nothing, leaving five points.
    for (u32 i = 0; i < 5; ++i) {
        pos[0] = (f32)i;
        vfx_loop_set_position(w, loop, pos);
        vfx_world_update(w, nullptr, 1.0f / 60.0f);
        vfx_world_update(w, nullptr, 1.0f / 60.0f);  // standing still adds nothing
    }
    Trail* t = trail(w->loops.records[0].trails[0]);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->count, 5u);
    for (u32 i = 0; i < 5; ++i) {
        EXPECT_EQ(t->samples[i].position.x, (f32)i);
        // Width 0.5 times the loop's scale 2 = 1.
        EXPECT_EQ(t->samples[i].width, 1.0f) << "the element's width times the loop's scale";
    }
    // Breaking clears the trail's points but keeps the trail.
    vfx_loop_break_trails(w, loop);
    EXPECT_EQ(trail(w->loops.records[0].trails[0])->count, 0u);
}

TEST_F(Vfx, LoopHoldsBeamSlotsUntilReleased) {
    VfxWorld* w = world();
    VfxElem e = of_kind(VFX_ELEM_BEAM);
    // A pool of 1 gives a single beam slot, which the loop holds.
    e.pool = 1;
    e.trail_life = 1.0f;
    const u64 fx = setup(w, {e});
    VfxBeamSlot* slot = &vfx_effect_get(w, fx)->runtime[0].beams[0];
    const f32 pos[3] = {};
    const u64 loop = vfx_loop_start(w, fx, pos);
    EXPECT_EQ(slot->held, 1u);
    VfxPlayParams p = at(0);
    // With its only slot held, the play makes no beam.
    vfx_play_now(w, fx, &p);
    EXPECT_EQ(slot->lit, 0u) << "every slot is held: the beam is not played";
    EXPECT_EQ(w->active_transients, 0u);
    // The hold is released at the update after the stop, and the next play lights the slot.
    vfx_loop_stop(w, loop);
    vfx_world_update(w, nullptr, 0.0f);
    EXPECT_EQ(slot->held, 0u);
    vfx_play_now(w, fx, &p);
    EXPECT_EQ(slot->lit, 1u);
}

// A loop that takes a slot whose beam is still in flight leaves it dark, without the old points.
TEST_F(Vfx, LoopTakingALitBeamSlotClearsIt) {
    VfxWorld* w = world();
    VfxElem e = of_kind(VFX_ELEM_BEAM);
    e.pool = 1;
    // A 5 s life keeps the beam in flight when the loop starts.
    e.trail_life = 5.0f;
    const u64 fx = setup(w, {e});
    VfxBeamSlot* slot = &vfx_effect_get(w, fx)->runtime[0].beams[0];
    VfxPlayParams p = at(0);
    p.end[1] = 3.0f;
    vfx_play_now(w, fx, &p);
    vfx_world_update(w, nullptr, 0.1f);
    ASSERT_EQ(trail(slot->trail)->count, 2u);
    const f32 pos[3] = {};
    // The loop takes the lit slot: the beam is put out, dropped from the transients, and its
    // points are cleared.
    vfx_loop_start(w, fx, pos);
    EXPECT_EQ(slot->held, 1u);
    EXPECT_EQ(slot->lit, 0u);
    EXPECT_EQ(w->active_transients, 0u);
    EXPECT_EQ(trail(slot->trail)->count, 0u);
    vfx_world_update(w, nullptr, 0.1f);
    EXPECT_EQ(trail(slot->trail)->count, 0u) << "reserved slots stay dark";
}

// ---------------------------------------------------------------------------------------------
// Ambient volumes

TEST_F(Vfx, AmbientVolumeDefaultsAndPushedValues) {
    VfxWorld* w = world();
    VfxAmbientDesc d = {};
    // Slots are numbered from 1: slot 1 is w->ambient[0].
    const u32 slot = vfx_ambient_volume_add(w, &d);
    ASSERT_EQ(slot, 1u);
    VfxAmbientSlot* a = &w->ambient[0];
    ParticleEmitter* em = handle_array_get(&ps->emitters, a->emitter);
    ASSERT_NE(em, nullptr);
    // A zeroed description gives 900 particles with a life of 1000 s, burst once when the volume
    // is added.
    EXPECT_EQ(em->max_particles, 900u);
    EXPECT_EQ(em->desc.life, 1000.0f);
    std::vector<ParticleBurst> b = frame_bursts();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].desc.count, 900u);
    ParticleMaterialRecord* m = particle_material_get(ps, a->material);
    // The volume's material holds 50 words, with a pool matching the 900 particles.
    EXPECT_EQ(m->data_size, 50u);
    EXPECT_EQ(m->pool.pool_capacity, 900u);
    const u32* words = particle_material_words(ps, m);
    const f32 volume[4] = {70, 5, 2.5f, 0.8f}, size_px[4] = {70, 1, 24, 2}, glint[4] = {0, 0, 5, 0};
    for (u32 k = 0; k < 4; ++k) {
        EXPECT_EQ(word_f(words, 20 + k), volume[k]);
        EXPECT_EQ(word_f(words, 28 + k), size_px[k]);
        EXPECT_EQ(word_f(words, 38 + k), glint[k]);
    }
    EXPECT_EQ(word_f(words, 24), 2.0f) << "motion";
    EXPECT_EQ(word_f(words, 49), 0.5f) << "fade";
    // A new volume starts with unit 1 and the sun straight up.
    EXPECT_EQ(a->state.unit, 1.0f);
    EXPECT_EQ(a->state.sun_dir[1], 1.0f);

    VfxAmbientState st = {};
    st.time = 7.0f;
    st.unit = 0.0f;
    st.wind[0] = 3.0f;
    vfx_ambient_volume_update(w, slot, &st);
    // Slot 3 is free and slot 9 is out of range, so both updates are ignored.
    vfx_ambient_volume_update(w, 3, &st);  // a free slot: ignored
    vfx_ambient_volume_update(w, 9, &st);
    ps->density = 0.6f;
    Camera cam = {};
    cam.rot = quat{0, 0, 0, 1};
    cam.pos = v3{1, 2, 3};
    // The update writes the pushed state, the density 0.6 and the camera into the material words.
    vfx_world_update(w, &cam, 0.1f);
    ps->density = 1.0f;
    EXPECT_EQ(word_f(words, 0), 7.0f);
    EXPECT_EQ(word_f(words, 2), 0.6f);
    // A unit of 0 is written as 1.
    EXPECT_EQ(word_f(words, 3), 1.0f) << "unit 0 sends 1";
    EXPECT_EQ(word_f(words, 6), 3.0f);
    EXPECT_EQ(word_f(words, 7), 0.0f);
    EXPECT_EQ(word_f(words, 9), -1.0f) << "identity looks down -Z";
    EXPECT_EQ(word_f(words, 16), 3.0f);
    EXPECT_EQ(word_f(words, 19), 0.0f);
    // An all-zero rotation writes a zero forward direction rather than -Z.
    cam.rot = quat{0, 0, 0, 0};
    vfx_world_update(w, &cam, 0.1f);
    EXPECT_EQ(word_f(words, 9), 0.0f) << "a zero rotation gives no direction";
}

TEST_F(Vfx, AmbientSlotsFillUpAndComeBack) {
    VfxWorld* w = world();
    VfxAmbientDesc d = {};
    d.count = 16;
    // The volume slots fill at 4, numbered 1 to 4. A fifth add returns 0 with a line.
    for (u32 i = 1; i <= 4; ++i) EXPECT_EQ(vfx_ambient_volume_add(w, &d), i);
    {
        LogCapture log;
        EXPECT_EQ(vfx_ambient_volume_add(w, &d), 0u);
        EXPECT_TRUE(log.has("vfx", "vfx: 4 ambient volumes are live"));
    }
    const u64 material = w->ambient[1].material;
    // Removing slot 2 frees its material. Removing it again, or removing slots 0 or 5, does
    // nothing.
    vfx_ambient_volume_remove(w, 2);
    EXPECT_EQ(particle_material_get(ps, material), nullptr);
    vfx_ambient_volume_remove(w, 2);
    vfx_ambient_volume_remove(w, 0);
    vfx_ambient_volume_remove(w, 5);
    // The next add reuses the freed slot 2.
    EXPECT_EQ(vfx_ambient_volume_add(w, &d), 2u);
}

TEST_F(Vfx, AmbientVolumeBurstsAgainOnceItsParticlesAreGone) {
    VfxWorld* w = world();
    VfxAmbientDesc d = {};
    d.count = 32;
    vfx_ambient_volume_add(w, &d);
    // 100 updates of 10 s reach the particles' life of 1000 s, and the first burst is still alive.
    for (u32 i = 0; i < 100; ++i) vfx_world_update(w, nullptr, 10.0f);
    EXPECT_EQ(frame_bursts().size(), 1u) << "1000 s: the first burst's particles are still alive";
    // 0.5 s more outlives it, so the volume bursts its 32 particles again from the same emitter.
    vfx_world_update(w, nullptr, 0.5f);
    std::vector<ParticleBurst> b = frame_bursts();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].desc.count, 32u);
    EXPECT_EQ(b[1].emitter, w->ambient[0].emitter);
}

// ---------------------------------------------------------------------------------------------
// Determinism

struct Outcome {
    // A play's outcome is kept as comparable tuples, so runs on different lane counts can be
    // sorted and compared.
    std::vector<std::tuple<u32, f32, f32, f32, f32>> bursts;  // count, x, y, z, mul_a
    std::vector<std::tuple<f32, f32, f32>> lights;            // x, intensity, radius
    std::vector<std::tuple<f32, f32, u64, f32>> decals;       // x, size, texture, rotation z
};

TEST_F(Vfx, SamePlaysGiveTheSameBurstsLightsAndDecalsOnOneAndFourLanes) {
    VfxElem sparks = particle(6);
    sparks.scale_mask = 1;
    VfxElem flash = of_kind(VFX_ELEM_LIGHT);
    flash.light_intensity = 2.0f;
    flash.light_radius = 1.0f;
    flash.light_life = 5.0f;
    VfxElem scorch = of_kind(VFX_ELEM_DECAL);
    scorch.decal_size[0] = 1.0f, scorch.decal_size[1] = 2.0f;
    scorch.decal_random_rotation = 1;
    const std::vector<VfxElem> elements = {sparks, flash, scorch};

    // Each lane plays every lanes-th index. The barrier makes all 40 plays queued before lane 0
    // runs the single update.
    auto run = [&](u32 lanes) {
        VfxWorldDesc d = {};
        d.max_lights = 64;
        VfxWorld* w = world(d);
        const u64 fx = setup(w, elements);
        // frame_bursts keeps growing across runs, so only the bursts added by this run are read.
        const u32 before = ps->frame_bursts.count;
        lane_test_run(lanes, 0, [&](u32 lane) {
            for (u32 i = lane; i < 40; i += lanes) {
                VfxPlayParams p = at((f32)i, 1.0f, 2.0f);
                p.scale = 1.0f + (f32)(i % 3);
                EXPECT_TRUE(vfx_play(&w->requests, fx, &p));
            }
            lane_barrier_all(tctx_get());
            if (lane == 0) vfx_world_update(w, nullptr, 0.0f);
        });
        Outcome o;
        for (u32 i = before; i < ps->frame_bursts.count; ++i) {
            const ParticleBurstDesc& b = DYN_ARRAY_AT(ParticleBurst, &ps->frame_bursts, i)->desc;
            o.bursts.emplace_back(b.count, b.position.x, b.position.y, b.position.z, b.mul_a);
        }
        for (u32 i = 0; i < w->light_count; ++i) {
            if (!w->lights[i].active) continue;
            const LocalLightEntry* l = light(w->lights[i].light);
            o.lights.emplace_back(l->record.position[0], l->record.intensity, l->record.radius);
        }
        const VfxElemRuntime& rt = vfx_effect_get(w, fx)->runtime[2];
        for (u32 i = 0; i < rt.decal_count; ++i) {
            if (!rt.decals[i].lit) continue;
            const RendererDecalDesc& dd = decal(rt.decals[i].decal)->desc;
            o.decals.emplace_back(dd.position[0], dd.size[0], dd.albedo_texture, dd.rotation[2]);
        }
        return o;
    };
    const Outcome a = run(1);
    const Outcome b = run(1);
    // 40 bursts and 40 lights, within max_lights 64. Only 32 decals stay lit, since the decal ring
    // has 32 slots.
    ASSERT_EQ(a.bursts.size(), 40u);
    ASSERT_EQ(a.lights.size(), 40u);
    ASSERT_EQ(a.decals.size(), 32u);
    EXPECT_EQ(a.bursts, b.bursts);
    EXPECT_EQ(a.lights, b.lights);
    EXPECT_EQ(a.decals, b.decals) << "serials and decal choices follow the order of one lane";
    // On 4 lanes the slot order changes, so bursts and lights are compared after sorting. Decals
    // are checked only by count, since each choice follows its serial.
    Outcome c = run(4);
    Outcome sa = a;
    for (Outcome* o : {&sa, &c}) {
        std::sort(o->bursts.begin(), o->bursts.end());
        std::sort(o->lights.begin(), o->lights.end());
    }
    EXPECT_EQ(sa.bursts, c.bursts);
    EXPECT_EQ(sa.lights, c.lights);
    EXPECT_EQ(c.decals.size(), 32u);
}

// ---------------------------------------------------------------------------------------------
// Cooked effects

// A cooked effect with the given elements (each with `stops` colour stops), built as the cooker does.
std::vector<u8> cooked(const std::vector<VfxElemBlob>& elements, const char* name, u32 stops = 0, const char* texture = nullptr) {
    BlobBuilder b;
    // The blob is built in the lane's scratch memory and then finished into an arena.
    blob_builder_open(&b, tctx_scratch(nullptr), 0);
    VfxBlobAsset* root = (VfxBlobAsset*)blob_builder_alloc(&b, sizeof(VfxBlobAsset), 16, nullptr);
    blob_builder_string(&b, &root->name, name, (u32)strlen(name));
    VfxElemBlob* out = (VfxElemBlob*)blob_builder_array(&b, &root->elements, (u32)elements.size(), &VfxElemBlob_type, 4);
    for (u32 i = 0; i < elements.size(); ++i) {
        // The element is copied whole, and then its colour and texture references are zeroed,
        // since they are blob offsets that the builder must write.
        memcpy(&out[i], &elements[i], sizeof(VfxElemBlob));
        memset(&out[i].color, 0, sizeof out[i].color);
        memset(&out[i].texture, 0, sizeof out[i].texture);
        if (stops) {
            VfxColorStop* s = (VfxColorStop*)blob_builder_array(&b, &out[i].color, stops, &VfxColorStop_type, 4);
            // Stop k sits at time k, so dropped stops are easy to spot by their time.
            for (u32 k = 0; k < stops; ++k) s[k] = VfxColorStop{(f32)k, ColorF32{1, 1, 1, 1}};
        }
        if (texture) blob_builder_string(&b, &out[i].texture.path, texture, (u32)strlen(texture));
    }
    u32 size = 0;
    Allocator heap;
    // One arena serves every call and is never freed. The returned vector takes a copy of the
    // finished bytes.
    static Arena* arena = arena_create(KX_MB(64), 0);
    allocator_from_arena(&heap, arena);
    void* blob = blob_builder_finish(&b, &root->header, "VfxBlobAsset", &size, &heap);
    blob_builder_close(&b);
    return std::vector<u8>((u8*)blob, (u8*)blob + size);
}

struct Aligned {
    std::vector<u64> words;
    // The bytes are held in u64 words for 8-byte alignment, with the size rounded up and extra
    // zeroed words after the blob.
    explicit Aligned(const std::vector<u8>& bytes) : words((bytes.size() + 15) / 8 + 2) { memcpy(words.data(), bytes.data(), bytes.size()); }
    const void* data() const { return words.data(); }
};

u64 resolve_texture(void* user, const BlobAssetRef* ref, u32 what) {
    // Counts each call, and gives a fixed texture handle only for kind 0 with a non-empty path.
    ++*(u32*)user;
    return what == 0 && ref->path.len ? (42ull << 32) | 1 : 0;
}

TEST(VfxBlob, ReflectedRecordsOnTheHookOffsets) {
    u32 count = 0;
    const TypeDesc* const* types = vfx_types(&count);
    // Three reflected types, with VfxBlobAsset first.
    ASSERT_EQ(count, 3u);
    EXPECT_STREQ(types[0]->name, "VfxBlobAsset");
    EXPECT_EQ(VfxElemBlob_type.size, 392u);
    EXPECT_EQ(VfxElemBlob_type.field_count, 60u);
    EXPECT_STREQ(VfxElemBlob_type.fields[0].name, "kind");
    EXPECT_EQ(VfxElemBlob_type.fields[1].offset, 4u);
    // The last of the 60 fields, "material", sits at offset 368 of the 392-byte record.
    EXPECT_STREQ(VfxElemBlob_type.fields[59].name, "material");
    EXPECT_EQ(VfxElemBlob_type.fields[59].offset, 368u);
    EXPECT_EQ(VfxBlobAsset_type.fields[2].offset, 64u);
}

TEST(VfxBlob, CookedEffectReadsIntoADescription) {
    gpu_test_main_lane();  // the blob check takes scratch from the lane's context
    VfxElemBlob e = {};
    e.kind = VFX_ELEM_PARTICLE;
    e.count = 12.0f;
    e.life[1] = 2.0f;
    e.gravity[1] = -3.0f;
    e.trail_color = ColorF32{0, 1, 0, 1};
    e.scale_mask = 3;
    VfxElemBlob l = {};
    l.kind = VFX_ELEM_LIGHT;
    l.light_intensity = 5.0f;
    const Aligned blob(cooked({e, l}, "dust", 10, "textures/dust.ktx"));
    std::unique_ptr<VfxDesc> d(new VfxDesc());
    u32 calls = 0;
    // The size passed is the padded buffer, larger than the blob, and it is accepted.
    ASSERT_TRUE(vfx_desc_from_blob(blob.data(), blob.words.size() * 8, d.get(), resolve_texture, &calls));
    EXPECT_STREQ(d->name, "dust");
    ASSERT_EQ(d->element_count, 2u);
    EXPECT_EQ(d->elements[0].count, 12.0f);
    EXPECT_EQ(d->elements[0].gravity[1], -3.0f);
    EXPECT_EQ(d->elements[0].trail_color.g, 1.0f);
    EXPECT_EQ(d->elements[0].scale_mask, 3u);
    // Ten stops are cut to the first eight, times 0 to 7.
    EXPECT_EQ(d->elements[0].color_count, 8u) << "ten stops keep eight";
    EXPECT_EQ(d->elements[0].color[7].t, 7.0f);
    EXPECT_EQ(d->elements[0].texture, (42ull << 32) | 1);
    EXPECT_EQ(d->elements[0].material, 0u);
    EXPECT_EQ(d->elements[1].kind, (u32)VFX_ELEM_LIGHT);
    EXPECT_EQ(d->elements[1].light_intensity, 5.0f);
    // Each element carries the texture path, so the hook runs twice. References with an empty path
    // are not passed to it.
    EXPECT_EQ(calls, 2u) << "only the non-empty references";
}

TEST(VfxBlob, BadCookedEffectsAreRefusedWithALine) {
    gpu_test_main_lane();  // the blob check takes scratch from the lane's context
    VfxElemBlob good = {};
    good.kind = VFX_ELEM_PARTICLE;
    good.count = 4.0f;
    struct Case {
        VfxElemBlob element;
        const char* message;
    };
    std::vector<Case> cases;
    Case c = {good, "vfx: 'bad' element 1 has an unknown kind"};
    c.element.kind = 5;
    cases.push_back(c);
    c = {good, "vfx: 'bad' element 1 has a particle budget past the limit"};
    c.element.rate = 1e30f;
    c.element.life[1] = 1e30f;
    cases.push_back(c);
    c = {good, "vfx: 'bad' element 1 has a particle pool past the limit"};
    c.element.pool = 1u << 30;
    cases.push_back(c);
    c = {good, "vfx: 'bad' element 1 has a count, rate, life or delay that is not a finite number"};
    c.element.count = NAN;
    cases.push_back(c);
    c = {good, "vfx: 'bad' element 1 has beam slots past the limit"};
    c.element.kind = VFX_ELEM_BEAM;
    c.element.pool = 100000;
    cases.push_back(c);
    c = {good, "vfx: 'bad' element 1 has trail points past the limit"};
    c.element.kind = VFX_ELEM_TRAIL;
    c.element.trail_max_points = 1u << 31;
    cases.push_back(c);
    std::unique_ptr<VfxDesc> d(new VfxDesc());
    // The bad element is second, behind a good one, so every line names element 1.
    for (const Case& k : cases) {
        const Aligned blob(cooked({good, k.element}, "bad"));
        LogCapture log;
        EXPECT_FALSE(vfx_desc_from_blob(blob.data(), blob.words.size() * 8, d.get(), nullptr, nullptr));
        EXPECT_TRUE(log.has("vfx", k.message)) << k.message;
        // A refused blob leaves the description with no elements.
        EXPECT_EQ(d->element_count, 0u);
    }
    // Structure faults: truncated, another type, an element array out of the blob.
    std::vector<u8> bytes = cooked({good}, "bad");
    {
        const Aligned blob(bytes);
        LogCapture log;
        // 40 bytes cannot hold the root record. A size 8 bytes short of the blob is refused too.
        EXPECT_FALSE(vfx_desc_from_blob(blob.data(), 40, d.get(), nullptr, nullptr));
        EXPECT_TRUE(log.has("vfx", "vfx: an effect blob of 40 bytes is too small to hold its root record"));
        EXPECT_FALSE(vfx_desc_from_blob(blob.data(), bytes.size() - 8, d.get(), nullptr, nullptr));
    }
    // The header's type hash is changed to another asset type's, so the check refuses the blob as
    // not a VfxBlobAsset.
    std::vector<u8> other = bytes;
    ((BlobAssetHeader*)other.data())->asset_type_hash = fnv1a32_cstr("ModelBlobAsset");
    {
        const Aligned blob(other);
        LogCapture log;
        EXPECT_FALSE(vfx_desc_from_blob(blob.data(), other.size(), d.get(), nullptr, nullptr));
        EXPECT_TRUE(log.has("vfx", "vfx: the blob is not a VfxBlobAsset"));
    }
    std::vector<u8> far = bytes;
    ((VfxBlobAsset*)far.data())->elements.offset = 1 << 20;
    {
        // The element array's offset points 1 MiB past the blob. The structural check refuses it
        // with a single line.
        const Aligned blob(far);
        LogCapture log;
        EXPECT_FALSE(vfx_desc_from_blob(blob.data(), far.size(), d.get(), nullptr, nullptr));
        ASSERT_EQ(log.count, 1u);
        EXPECT_EQ(std::string(log.messages[0]).rfind("vfx: an effect blob fails its check: ", 0), 0u) << log.messages[0];
    }
    // More than 32 elements keep 32 with a warning.
    const Aligned many(cooked(std::vector<VfxElemBlob>(40, good), "many"));
    // 40 cooked elements keep the first 32 and warn as set-up does.
    LogCapture log;
    EXPECT_TRUE(vfx_desc_from_blob(many.data(), many.words.size() * 8, d.get(), nullptr, nullptr));
    EXPECT_EQ(d->element_count, 32u);
    EXPECT_TRUE(log.has("vfx", "vfx: 'many' has 40 elements, VFX_ELEM_MAX is 32; the tail is dropped"));
}

}  // namespace vfx_test
