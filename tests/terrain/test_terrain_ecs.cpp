// The terrain module on a real ECS world without a renderer: set-up, system registration,
// heightfield builds over 1, 2 and 4 lanes, packing, `after` builds, the static collider and the
// fatal and logged failures. Builds run with the terrain renderer on the GPU stand-in (chunks) and
// without a GPU device (a headless process: views over the packed heights only).
#include <math.h>

#include <thread>
#include <vector>

#include "ecs/ecs_test_support.h"
#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/ecs/terrain/ecs_terrain.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/physics/physics_ray.h"
#include "engine/rendering/terrain/grass_system.h"
#include "gpu/gpu_test_support.h"
#include "lib/memory.h"
#include "lib/strings.h"
#include "os/os_entity.h"

namespace {

// A fresh stand-in GPU device, or none (start-up made to fail: the process-wide device is null).
void terrain_gpu(bool on) {
    if (on) {
        ASSERT_NE(gpu_test_start(0, 0), nullptr);
        return;
    }
    // The failed init logs; the capture keeps those messages out of the output.
    LogCapture quiet;
    gpu_test_main_lane();
    d3d12_shim_reset();
    d3d12_shim_fail_call("D3D12CreateDevice", 1, E_FAIL);
    GpuInitDesc d = gpu_test_desc();
    gpu_init(&d);
    // As with any gtest fatal assertion in a subroutine, a failure here only returns from this
    // helper.
    ASSERT_EQ(gpu_device(), nullptr);
}

// Runs `frames` frames on `lanes` lanes: setup on lane 0 after ecs_terrain_init, then per frame the
// registration, a flush on every lane and check(world, frame) on lane 0.
void terrain_frames(u32 lanes, u32 frames, const std::function<void(EcsWorld*)>& setup,
                    const std::function<void(EcsWorld*, u32)>& check) {
    // Every lane runs this body. Lane 0 alone initialises the module and runs setup, before the
    // first frame's barrier.
    ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
        if (lane == 0) {
            ecs_terrain_init(w);
            setup(w);
        }
        for (u32 f = 0; f < frames; ++f) {
            ecs_test_barrier();
            // Registration runs on lane 0 alone, between two barriers, so no lane flushes before
            // the frame's systems are queued.
            if (lane == 0) ecs_terrain_register_systems(w);
            ecs_test_barrier();
            // All lanes flush with dt 0, and the wide systems share their work across them.
            ecs_flush_dt(w, 0);
            // The check runs on lane 0 after its flush. The barrier at the top of the next frame
            // keeps the other lanes from moving on until it ends.
            if (lane == 0) check(w, f);
        }
    });
}

// Heights as a smooth function of the sample position, plus a table of forced values.
struct Ramp {
    // The defaults give a 33 x 33 grid over 64 by 32 units, starting at (-8, 4).
    f32 origin_x = -8, origin_z = 4, size_x = 64, size_z = 32;
    u32 res = 33;
    // Counters are bumped with a relaxed atomic add because rows are generated on several lanes at
    // once.
    std::vector<u32> called;  // rows seen, one counter per row (written from several lanes)
    TerrainHeightfield seen_after = {};  // the after view as row 0 saw it
    // at(i, r) = 2 + 0.25 i + 0.5 r rises along both axes. The lowest sample is at(0, 0) = 2 and,
    // with res 33, the highest is at(32, 32) = 2 + 8 + 16 = 26.
    f32 at(u32 i, u32 r) const { return 2.0f + 0.25f * (f32)i + 0.5f * (f32)r; }
    // Called once per row with a buffer of res floats. after is non-null only for a build that
    // names an after terrain, and the call for row 0 keeps a copy of it for the test.
    static void generate(void* user, u32 row, f32* out, const TerrainHeightfield* after) {
        Ramp* p = (Ramp*)user;
        __atomic_fetch_add(&p->called[row], 1, __ATOMIC_RELAXED);
        if (after && row == 0) p->seen_after = *after;
        for (u32 i = 0; i < p->res; ++i) out[i] = p->at(i, row);
    }
};

EcsTerrainHeightfieldDesc ramp_desc(Ramp* ramp, b32 collider) {
    // Resets the row counters to res zeros, so res must be set before this call, as
    // LanesWithoutRowsLeaveNeutralExtremes does.
    ramp->called.assign(ramp->res, 0);
    EcsTerrainHeightfieldDesc d = {};
    d.origin_x = ramp->origin_x;
    d.origin_z = ramp->origin_z;
    d.size_x = ramp->size_x;
    d.size_z = ramp->size_z;
    d.resolution = ramp->res;
    d.generate = Ramp::generate;
    d.user = ramp;
    d.collider = collider;
    // Category 2 and mask 5 are checked on the collider body later.
    d.filter = PhysicsFilter{2, 5, 0};
    return d;
}

u16 pack_ref(f32 h, f32 base, f32 range) {
    // Maps h onto 0..65535 over [base, base + range], rounding to nearest. With base 0 and range
    // 10, h = 5 gives floor(32767.5 + 0.5) = 32768.
    f32 q = floorf((h - base) * (65535.0f / range) + 0.5f);
    // The negated test also catches NaN, which compares false with everything, so NaN and heights
    // below base both pack to 0.
    if (!(q >= 0.0f)) return 0;
    // Heights at or above base + range saturate to 65535.
    if (q >= 65535.0f) return 65535;
    return (u16)q;
}

// Arenas the terrain module holds now: terrain arenas and build scratch arenas.
u32 terrain_arenas() {
    // Counts live tracker records of kind "arena" whose allocation site is ecs_terrain.cpp.
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    u32 n = 0;
    for (u32 i = 0; i < s->count; ++i)
        if (s->records[i].file && strstr(s->records[i].file, "ecs_terrain.cpp") && strcmp(s->records[i].kind, "arena") == 0) ++n;
    return n;
}

}  // namespace

TEST(TerrainEcs, InitMakesResourcesAndComponent) {
    terrain_gpu(true);
    ecs_test_lanes(1, [](EcsWorld* w, u32) {
        ecs_terrain_init(w);
        i32 alloc = ecs_resource_find(w, "EcsTerrainAlloc");
        i32 work = ecs_resource_find(w, "EcsTerrainWork");
        ASSERT_NE(alloc, 0);
        ASSERT_NE(work, 0);
        // The resource sizes are fixed: 72 bytes for the allocator resource and 5512 for the work
        // list.
        EXPECT_EQ(ecs_resource_record(w, alloc)->size, 72u);
        EXPECT_EQ(ecs_resource_record(w, work)->size, 5512u);
        const u8* bytes = (const u8*)ecs_resource_get(w, work);
        u32 nonzero = 0;
        // The work list starts as all zero bytes.
        for (u32 i = 0; i < 5512; ++i) nonzero += bytes[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        // The allocator works and is owned by the resource.
        EcsTerrainAlloc* a = (EcsTerrainAlloc*)ecs_resource_get(w, alloc);
        ASSERT_NE(a->allocator.alloc, nullptr);
        // A 1024-byte, 16-aligned allocation through the resource's allocator must succeed.
        EXPECT_NE(a->allocator.alloc(a->allocator.user, 1024, 16, 1), nullptr);
        EcsComponentInfo* info = ecs_component_info(w, ecs_terrain_component(w));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->size, 72u);
        EXPECT_EQ(info->align, 8u);
        // The component's destructor is ecs_terrain_on_destroy, so it runs when an entity is
        // deleted or EcsTerrain is removed.
        EXPECT_EQ(info->dtor, ecs_terrain_on_destroy);
        // No renderer: the terrain renderer exists, with its defaults, but is no render feature.
        EXPECT_EQ(ecs_resource_find(w, "RendererState"), 0);
        TerrainSystem* ts = (TerrainSystem*)ecs_resource_get(w, ecs_resource_find(w, "TerrainSystem"));
        ASSERT_NE(ts, nullptr);
        EXPECT_EQ(ts->grid_dim, 32u);
        EXPECT_EQ(ts->lod_levels, 6u);
        EXPECT_EQ(ts->max_draws, 4096u);
        // With no RendererState, the terrain system holds feature handle 0.
        EXPECT_EQ(ts->feature, (RendererFeatureHandle)0);
        // The grass renderer beside it, on the module's allocator, likewise without a feature.
        GrassSystem* gs = (GrassSystem*)ecs_resource_get(w, ecs_resource_find(w, "GrassSystem"));
        ASSERT_NE(gs, nullptr);
        EXPECT_EQ(gs->field_capacity, 16u);
        EXPECT_EQ(gs->max_visible_tiles_per_frame, 20000u);
        EXPECT_EQ(gs->density_scale, 1.0f);
        EXPECT_EQ(gs->distance_scale, 1.0f);
        EXPECT_EQ(gs->feature, (RendererFeatureHandle)0);
        // The grass system allocates through the same allocator user as the terrain module.
        EXPECT_EQ(gs->allocator.user, a->allocator.user);
    });
}

TEST(TerrainEcs, SystemsAreQueuedInOrderOnTheMainThreadOnly) {
    terrain_gpu(true);
    ecs_test_lanes(1, [](EcsWorld* w, u32) {
        ecs_terrain_init(w);
        // A plain std::thread has no lane context, so registration there queues nothing.
        std::thread other([w] { ecs_terrain_register_systems(w); });  // no lane context: not the main thread
        other.join();
        EXPECT_EQ(w->system_count, 0u);
        ecs_terrain_register_systems(w);
        const char* expected[] = {"resolve_terrain_refs_system", "terrain_job_start_system", "terrain_job_generate_system",
                                  "terrain_job_advance_system", "terrain_job_pack_system", "terrain_job_finish_system",
                                  "terrain_build_leaves_system", "terrain_build_finalize_system", "terrain_draw_system",
                                  "ecs_grass_setup_system", "ecs_grass_blob_system", "ecs_grass_prepare_system"};
        // Twelve systems queue in a fixed order: reference resolution, the five job stages, the
        // two build stages, the draw, then the three grass systems.
        ASSERT_EQ(w->run_count, 12u);
        for (u32 i = 0; i < 12; ++i) {
            const EcsSystem* sys = ecs_system_at(w, ecs_run_list_at(w, i));
            EXPECT_STREQ(sys->name, expected[i]) << i;
            // Only generate (2), pack (4) and build leaves (6) run wide across lanes; all the
            // others run single.
            EXPECT_EQ(sys->mode, i == 2 || i == 4 || i == 6 ? (i32)ECS_MODE_WIDE : (i32)ECS_MODE_SINGLE) << i;
        }
        // Registering again in the next frame keeps the same systems.
        ecs_flush_dt(w, 0);
        ecs_terrain_register_systems(w);
        EXPECT_EQ(w->system_count, 12u);
    });
}

TEST(TerrainEcs, BuildCompletesInItsFrameOnEveryLaneCount) {
    for (bool gpu : {false, true})
    for (u32 lanes : {1u, 2u, 4u}) {
        // Every mix of headless or GPU, 1, 2 or 4 lanes, and with or without a collider: 2 * 3 * 2
        // = 12 runs of one frame each.
        for (b32 collider : {0u, 1u}) {
            terrain_gpu(gpu);
            Ramp ramp;
            EcsEntity e = 0;
            terrain_frames(
                lanes, 1,
                [&](EcsWorld* w) {
                    EcsTerrainHeightfieldDesc d = ramp_desc(&ramp, collider);
                    d.name = "Terrain";
                    e = ecs_terrain_create_heightfield(w, &d);
                    // Right after creation the build is only queued. It is not ready, has no view
                    // and no chunk (-1), but its arena already exists.
                    EXPECT_FALSE(ecs_terrain_is_ready(w, e));
                    EXPECT_EQ(ecs_terrain_heightfield(w, e), nullptr);
                    const EcsTerrain* t = (const EcsTerrain*)ecs_get(w, e, ecs_terrain_component(w));
                    ASSERT_NE(t, nullptr);
                    EXPECT_EQ(t->chunk, -1);
                    EXPECT_NE(t->arena, nullptr);
                },
                [&](EcsWorld* w, u32) {
                    SCOPED_TRACE(testing::Message() << lanes << " lanes, collider " << collider << ", gpu " << gpu);
                    // The chunk is made, given its leaves and finalised in the same frame, and the
                    // view is the chunk's; headless the renderer has no grid and is never ready.
                    const EcsTerrain* t = (const EcsTerrain*)ecs_get(w, e, ecs_terrain_component(w));
                    TerrainSystem* ts = (TerrainSystem*)ecs_resource_get(w, ecs_resource_find(w, "TerrainSystem"));
                    ASSERT_NE(ts, nullptr);
                    ASSERT_GE(t->chunk, 0);
                    TerrainChunk* c = terrain_chunk_get(ts, (u32)t->chunk);
                    EXPECT_TRUE(c->ready);
                    // Only with a GPU device does the terrain renderer report ready; the chunk is
                    // ready either way.
                    EXPECT_EQ(terrain_system_ready(ts), (b32)gpu);
                    // The chunk and the component point at one buffer of packed heights.
                    EXPECT_EQ(c->heights, t->heightfield.heights);
                    EXPECT_TRUE(ecs_terrain_is_ready(w, e));
                    // ready_entity returns the entity only when it was built with a collider, and
                    // 0 otherwise.
                    EXPECT_EQ(ecs_terrain_ready_entity(w, e), collider ? e : 0);
                    EXPECT_EQ(((EcsTerrainWork*)ecs_resource_get(w, ecs_resource_find(w, "EcsTerrainWork")))->count, 0u);
                    // Each row is generated exactly once, whatever the lane count.
                    for (u32 r = 0; r < ramp.res; ++r) EXPECT_EQ(ramp.called[r], 1u) << "row " << r;
                    const TerrainHeightfield* v = ecs_terrain_heightfield(w, e);
                    ASSERT_NE(v, nullptr);
                    EXPECT_EQ(v->res, ramp.res);
                    EXPECT_EQ(v->origin_x, ramp.origin_x);
                    EXPECT_EQ(v->origin_z, ramp.origin_z);
                    EXPECT_EQ(v->size_x, ramp.size_x);
                    EXPECT_EQ(v->size_z, ramp.size_z);
                    // base is the lowest sample and height_scale the span between lowest and
                    // highest: 2 and 26 - 2 = 24 for the default ramp.
                    const f32 lo = ramp.at(0, 0), hi = ramp.at(ramp.res - 1, ramp.res - 1);
                    EXPECT_EQ(v->base, lo);
                    EXPECT_EQ(v->height_scale, hi - lo);
                    for (u32 r = 0; r < ramp.res; ++r)
                        for (u32 i = 0; i < ramp.res; ++i)
                            ASSERT_EQ(v->heights[r * ramp.res + i], pack_ref(ramp.at(i, r), lo, hi - lo)) << i << "," << r;
                    // Sampling at a sample position gives the generated height within a 16-bit step.
                    const f32 x = ramp.origin_x + 5 * ramp.size_x / (f32)(ramp.res - 1);
                    const f32 z = ramp.origin_z + 7 * ramp.size_z / (f32)(ramp.res - 1);
                    EXPECT_NEAR(terrain_height_at(v, x, z), ramp.at(5, 7), (hi - lo) / 65535.0f * 2);

                    // The id is obtained by registering EntityName with size 68 and align 4; the
                    // component carries desc.name.
                    EcsComponentId name_id = ecs_component_register(w, 68, 4, "EntityName");
                    const String64Bytes* name = (const String64Bytes*)ecs_get(w, e, name_id);
                    ASSERT_NE(name, nullptr);
                    EXPECT_STREQ(name->value, "Terrain");

                    const ColliderBody* body = (const ColliderBody*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, ColliderBody));
                    const WorldTransform* tr = (const WorldTransform*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform));
                    // A collider adds ColliderBody, WorldTransform and StaticBody, while a build
                    // without one leaves the entity with none of the three.
                    const i32 has_static = ecs_has(w, e, ECS_COMPONENT_REGISTER(w, StaticBody));
                    if (!collider) {
                        EXPECT_EQ(body, nullptr);
                        EXPECT_EQ(tr, nullptr);
                        EXPECT_FALSE(has_static);
                        return;
                    }
                    ASSERT_NE(body, nullptr);
                    ASSERT_NE(tr, nullptr);
                    EXPECT_TRUE(has_static);
                    EXPECT_EQ(body->collider.type, (u32)ColliderType_Terrain);
                    const f32 y = v->base + v->height_scale * 0.50001526f;
                    EXPECT_EQ(body->pos.x, ramp.origin_x);
                    // The body and the transform sit at the terrain origin in x and z, at one
                    // height y derived from base and height_scale.
                    EXPECT_EQ(body->pos.y, y);
                    EXPECT_EQ(body->pos.z, ramp.origin_z);
                    EXPECT_EQ(body->rot.w, 1.0f);
                    EXPECT_EQ(body->scale, 1.0f);
                    EXPECT_EQ(body->filter.category, 2u);
                    EXPECT_EQ(body->filter.mask, 5u);
                    EXPECT_EQ(tr->position.x, ramp.origin_x);
                    EXPECT_EQ(tr->position.y, y);
                    EXPECT_EQ(tr->position.z, ramp.origin_z);
                    EXPECT_EQ(tr->scale.x, 1.0f);
                    const TerrainCollider* tc = &body->collider.terrain;
                    // The collider has res - 1 = 32 cells each way. Its x scale is the cell width
                    // 64 / 32 = 2, and its z scale is 32 / 32 = 1.
                    EXPECT_EQ(tc->rows, (i32)ramp.res - 1);
                    EXPECT_EQ(tc->cols, (i32)ramp.res - 1);
                    EXPECT_EQ(tc->scale.x, ramp.size_x / (f32)(ramp.res - 1));
                    EXPECT_EQ(tc->scale.y, v->height_scale * 3.05185094e-05f);
                    EXPECT_EQ(tc->scale.z, ramp.size_z / (f32)(ramp.res - 1));
                    for (u32 k = 0; k < ramp.res * ramp.res; ++k) {
                        // Collider heights halve the packed value and centre it on zero. Packed 0
                        // gives -16384, 32768 gives 0, and 65535 gives 32767 - 16384 = 16383.
                        ASSERT_EQ(tc->heights[k], (i16)((v->heights[k] >> 1) - 16384)) << k;
                        // A collider corner lies within one 15-bit step of the view's height.
                        const f32 world = y + tc->heights[k] * tc->scale.y;
                        const f32 view_h = v->heights[k] * v->height_scale * 1.52590219e-05f + v->base;
                        // The tolerance is one 15-bit step of the range plus 1%.
                        ASSERT_NEAR(world, view_h, v->height_scale / 32767.0f * 1.01f) << k;
                    }
                });
        }
    }
}

// One build driven by a table of heights: the packed samples are read back after the frame.
TEST(TerrainEcs, PackingTable) {
    // Each case gives a height range for the desc, the first samples of row 0, the packed values
    // expected for those samples, and the base and range the view must report.
    struct Case {
        const char* what;
        f32 height_min, height_max;
        std::vector<f32> heights;  // first samples of row 0; the rest repeat the last
        std::vector<u16> packed;   // expected first samples
        f32 base, range;
    };
    const f32 nan = NAN;
    // An explicit 0..10 range clamps 12 to 65535, sends -1 and NaN to 0, and puts 5 at 32768.
    // All-equal heights of 3.5 give base 3.5, range 1 and all zeros. An equal min and max, whether
    // 0 or 4, takes the range from the data instead (1..3, or 2..6 with NaN skipped), packing the
    // ends to 0 and 65535.
    const std::vector<Case> cases = {
        {"explicit 0..10", 0, 10, {12, -1, nan, 5, 10}, {65535, 0, 0, 32768, 65535}, 0, 10},
        {"equal heights", 0, 0, {3.5f}, {0, 0, 0}, 3.5f, 1},
        {"min = max takes the data", 4, 4, {1, 3}, {0, 65535}, 1, 2},
        {"NaN ignored by the range", 0, 0, {nan, 2, 6}, {0, 0, 65535}, 2, 4},
    };
    // All cases run headless, once on one lane and once on four.
    terrain_gpu(false);
    for (const Case& c : cases) {
        struct Gen {
            const Case* c;
            static void fn(void* user, u32, f32* out, const TerrainHeightfield*) {
                const Case* c = ((Gen*)user)->c;
                // Indices past the table repeat its last value, so every row holds the same five
                // samples.
                for (u32 i = 0; i < 5; ++i) out[i] = c->heights[i < c->heights.size() ? i : c->heights.size() - 1];
            }
        } gen{&c};
        EcsEntity e = 0;
        for (u32 lanes : {1u, 4u}) {
            terrain_frames(
                lanes, 1,
                [&](EcsWorld* w) {
                    EcsTerrainHeightfieldDesc d = {};
                    d.size_x = d.size_z = 4;
                    d.resolution = 5;
                    d.height_min = c.height_min;
                    d.height_max = c.height_max;
                    d.generate = Gen::fn;
                    d.user = &gen;
                    e = ecs_terrain_create_heightfield(w, &d);
                },
                [&](EcsWorld* w, u32) {
                    const TerrainHeightfield* v = ecs_terrain_heightfield(w, e);
                    ASSERT_NE(v, nullptr) << c.what;
                    EXPECT_EQ(v->base, c.base) << c.what;
                    EXPECT_EQ(v->height_scale, c.range) << c.what;
                    for (u32 i = 0; i < c.packed.size(); ++i) EXPECT_EQ(v->heights[i], c.packed[i]) << c.what << " sample " << i;
                    // Every row was generated from the same values, so each row's first sample
                    // equals row 0's.
                    for (u32 r = 1; r < 5; ++r) EXPECT_EQ(v->heights[r * 5], v->heights[0]) << c.what;
                });
        }
    }
}

TEST(TerrainEcs, LanesWithoutRowsLeaveNeutralExtremes) {
    // Calls the generate system directly on a hand-built work list: one build of three rows run as
    // four lanes, which leaves lane 3 without a row.
    LaneTestSolo solo;
    static EcsTerrainWork work;
    // The static work list is zeroed on every run.
    memset(&work, 0, sizeof work);
    Ramp ramp;
    ramp.res = 3;
    EcsTerrainBuild* b = &work.builds[0];
    work.count = 1;
    b->desc = ramp_desc(&ramp, 0);
    b->state = ECS_TERRAIN_BUILD_GENERATING;
    std::vector<f32> rows(9);
    // Nine floats hold the 3 x 3 samples the system writes.
    b->rows = rows.data();
    // Each of the 64 lane slots starts with a large positive minimum and a large negative maximum
    // before any row is seen.
    for (u32 i = 0; i < 64; ++i) {
        b->lane_min[i] = 3.0e38f;
        b->lane_max[i] = -3.0e38f;
    }
    EcsIter it = {};
    // The iterator carries only the work singleton and the lane fields, so each call acts as the
    // lane named by task_index.
    it.singletons[0] = &work;
    it.singleton_count = 1;
    it.lane_count = 4;
    for (u8 lane = 0; lane < 4; ++lane) {
        it.task_index = lane;
        terrain_job_generate_system(&it);
    }
    for (u32 lane = 0; lane < 3; ++lane) {
        // Lane k took row k, so its extremes are that row's first and last samples, at(0, k) and
        // at(2, k).
        EXPECT_EQ(b->lane_min[lane], ramp.at(0, lane));
        EXPECT_EQ(b->lane_max[lane], ramp.at(2, lane));
    }
    u32 bits_min, bits_max;
    memcpy(&bits_min, &b->lane_min[3], 4);
    memcpy(&bits_max, &b->lane_max[3], 4);
    // Lane 3's extremes are compared bit for bit against fixed patterns.
    EXPECT_EQ(bits_min, 0x7F61B1E6u);
    EXPECT_EQ(bits_max, 0xFF61B1E6u);
    EcsTerrainRange r = ecs_terrain_build_range(b);
    // The range over all lanes is unaffected by lane 3. Base is at(0, 0) = 2, and range is at(2,
    // 2) - 2 = 3.5 - 2 = 1.5.
    EXPECT_EQ(r.base, ramp.at(0, 0));
    EXPECT_EQ(r.range, ramp.at(2, 2) - ramp.at(0, 0));
}

TEST(TerrainEcs, AfterBuildStartsNextFrameWithTheView) {
    terrain_gpu(true);
    for (u32 lanes : {1u, 2u, 4u}) {
        Ramp ground, backdrop;
        EcsEntity a = 0, b = 0;
        terrain_frames(
            lanes, 3,
            [&](EcsWorld* w) {
                EcsTerrainHeightfieldDesc da = ramp_desc(&ground, 1);
                a = ecs_terrain_create_heightfield(w, &da);
                EcsTerrainHeightfieldDesc db = ramp_desc(&backdrop, 0);
                // b names a as its after terrain.
                db.after = a;
                b = ecs_terrain_create_heightfield(w, &db);
            },
            [&](EcsWorld* w, u32 frame) {
                SCOPED_TRACE(testing::Message() << lanes << " lanes, frame " << frame);
                EXPECT_TRUE(ecs_terrain_is_ready(w, a));
                // a is ready in frame 0 and b from frame 1 on, and b's row 0 is generated only in
                // frame 1.
                EXPECT_EQ(ecs_terrain_is_ready(w, b), frame >= 1);
                EXPECT_EQ(backdrop.called[0], frame >= 1 ? 1u : 0u);
                if (frame >= 1) {
                    const TerrainHeightfield* va = ecs_terrain_heightfield(w, a);
                    // The view handed to b's generate is a's view, with the same heights buffer,
                    // resolution, base and scale.
                    EXPECT_EQ(backdrop.seen_after.heights, va->heights);
                    EXPECT_EQ(backdrop.seen_after.res, va->res);
                    EXPECT_EQ(backdrop.seen_after.base, va->base);
                    EXPECT_EQ(backdrop.seen_after.height_scale, va->height_scale);
                    EXPECT_EQ(ecs_terrain_ready_entity(w, b), 0u);  // built without a collider
                }
            });
    }
}

TEST(TerrainEcs, AfterEntityThatIsNotATerrainDropsTheBuild) {
    terrain_gpu(false);
    Ramp ramp;
    EcsEntity e = 0;
    LogCapture log;
    terrain_frames(
        2, 2,
        [&](EcsWorld* w) {
            EcsTerrainHeightfieldDesc d = ramp_desc(&ramp, 1);
            // A new entity with no terrain component is given as after.
            d.after = ecs_entity_new(w);
            e = ecs_terrain_create_heightfield(w, &d);
        },
        [&](EcsWorld* w, u32) {
            EXPECT_FALSE(ecs_terrain_is_ready(w, e));
            EXPECT_EQ(((EcsTerrainWork*)ecs_resource_get(w, ecs_resource_find(w, "EcsTerrainWork")))->count, 0u);
            EXPECT_EQ(ramp.called[0], 0u);
        });
    // Over both frames the terrain category holds exactly this one entry.
    EXPECT_TRUE(log.has("terrain", "terrain: the `after` entity is not a terrain, the build is dropped"));
    u32 errors = 0;
    for (u32 i = 0; i < log.count; ++i) errors += strcmp(log.categories[i], "terrain") == 0;
    EXPECT_EQ(errors, 1u);
}

TEST(TerrainEcs, DeletedEntityDropsItsBuildSilentlyAndFreesTheSlot) {
    terrain_gpu(true);
    Ramp ramp, next;
    EcsEntity gone = 0, kept = 0;
    LogCapture log;
    terrain_frames(
        4, 2,
        [&](EcsWorld* w) {
            // These seven builds plus the one below fill the pending list; a ninth is fatal (see
            // CreateHeightfieldChecksInOrder).
            for (u32 i = 0; i < 7; ++i) {
                EcsTerrainHeightfieldDesc d = ramp_desc(&ramp, 1);
                ecs_terrain_create_heightfield(w, &d);
            }
            EcsTerrainHeightfieldDesc d = ramp_desc(&ramp, 1);
            gone = ecs_terrain_create_heightfield(w, &d);  // the eighth pending build
            // The entity is deleted before its first frame, while its build is still queued.
            ecs_entity_delete(w, gone);
        },
        [&](EcsWorld* w, u32 frame) {
            EXPECT_FALSE(ecs_terrain_is_ready(w, gone));
            // The work list is empty after each frame: the seven builds finish and the deleted
            // entity's build is dropped.
            EXPECT_EQ(((EcsTerrainWork*)ecs_resource_get(w, ecs_resource_find(w, "EcsTerrainWork")))->count, 0u);
            if (frame == 0) {
                // Every slot is free again: a new build goes through.
                EcsTerrainHeightfieldDesc d = ramp_desc(&next, 0);
                kept = ecs_terrain_create_heightfield(w, &d);
            } else {
                EXPECT_TRUE(ecs_terrain_is_ready(w, kept));
            }
        });
    // Dropping the deleted entity's build logs nothing in the terrain category.
    for (u32 i = 0; i < log.count; ++i) EXPECT_STRNE(log.categories[i], "terrain") << log.messages[i];
    // All eight builds share one Ramp, but only seven generate, each row once per build.
    for (u32 r = 0; r < ramp.res; ++r) EXPECT_EQ(ramp.called[r], 7u);
}

TEST(TerrainEcs, DestroyingTerrainsReleasesTheirArenasAndChunks) {
    terrain_gpu(true);
    Ramp ramp;
    std::vector<EcsEntity> built;
    const u32 before = terrain_arenas();
    terrain_frames(
        2, 2,
        [&](EcsWorld* w) {
            for (u32 i = 0; i < 3; ++i) {
                // Builds 0 and 2 get a collider; build 1 does not.
                EcsTerrainHeightfieldDesc d = ramp_desc(&ramp, i != 1);
                built.push_back(ecs_terrain_create_heightfield(w, &d));
            }
            EXPECT_EQ(terrain_arenas(), before + 6);  // a terrain arena and a scratch arena per build
        },
        [&](EcsWorld* w, u32 frame) {
            if (frame != 0) return;
            for (EcsEntity e : built) ASSERT_TRUE(ecs_terrain_is_ready(w, e));
            EXPECT_EQ(terrain_arenas(), before + 3);  // the scratch arenas went with the builds
            TerrainSystem* ts = (TerrainSystem*)ecs_resource_get(w, ecs_resource_find(w, "TerrainSystem"));
            const i32 chunk0 = ((const EcsTerrain*)ecs_get(w, built[0], ecs_terrain_component(w)))->chunk;
            const i32 chunk2 = ((const EcsTerrain*)ecs_get(w, built[2], ecs_terrain_component(w)))->chunk;
            // Deleting the entity and removing the component both release the terrain's arena; the
            // collider components stay with the entity.
            ecs_entity_delete(w, built[0]);
            ecs_remove(w, built[2], ecs_terrain_component(w));
            EXPECT_EQ(terrain_arenas(), before + 1);
            // The chunk slots of both released terrains are cleared, while the chunk count stays
            // 3.
            EXPECT_EQ(ts->chunks[chunk0], nullptr);  // no chunk keeps pointing into a released arena
            EXPECT_EQ(ts->chunks[chunk2], nullptr);
            EXPECT_EQ(terrain_system_chunk_count(ts), 3u);
            EXPECT_EQ(ecs_terrain_heightfield(w, built[2]), nullptr);
            // Removing EcsTerrain drops the view but leaves the collider components on the entity.
            EXPECT_TRUE(ecs_has(w, built[2], ECS_COMPONENT_REGISTER(w, ColliderBody)));
            // The untouched terrain stays ready.
            EXPECT_TRUE(ecs_terrain_is_ready(w, built[1]));
        });
}

TEST(TerrainEcsDeathTest, CreateHeightfieldChecksInOrder) {
    // The threadsafe style re-executes the test binary for each death check, so every case starts
    // from a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto create = [](int which) {
        LaneTestSolo solo;
        EcsWorld* w = ecs_test_world();
        // Case 3 leaves out ecs_terrain_init so that its check is hit.
        if (which != 3) ecs_terrain_init(w);
        Ramp ramp;
        EcsTerrainHeightfieldDesc d = ramp_desc(&ramp, 0);
        switch (which) {
            case 0: ecs_terrain_create_heightfield(w, nullptr); break;
            case 1: d.generate = nullptr; ecs_terrain_create_heightfield(w, &d); break;
            case 2: d.resolution = 2; ecs_terrain_create_heightfield(w, &d); break;
            case 3: ecs_terrain_create_heightfield(w, &d); break;
            // Nine creations exceed the eight pending builds the work list takes.
            case 4: for (u32 i = 0; i < 9; ++i) ecs_terrain_create_heightfield(w, &d); break;
            case 5: d.size_z = 0; ecs_terrain_create_heightfield(w, &d); break;
            case 6: d.resolution = 16385; d.generate = nullptr; ecs_terrain_create_heightfield(w, &d); break;
            case 7: d.resolution = 16385; ecs_terrain_create_heightfield(w, &d); break;
        }
    };
    // A null desc fails with the same message as a missing generate fn.
    EXPECT_DEATH(create(0), rx("assert triggered: ecs_terrain_create_heightfield: a generate fn is required"));
    EXPECT_DEATH(create(1), rx("assert triggered: ecs_terrain_create_heightfield: a generate fn is required"));
    EXPECT_DEATH(create(2), rx("assert triggered: ecs_terrain_create_heightfield: resolution >= 3 and a positive size are required"));
    EXPECT_DEATH(create(3), rx("assert triggered: ecs_terrain_create_heightfield: ecs_terrain_init first"));
    EXPECT_DEATH(create(4), rx("assert triggered: ecs_terrain_create_heightfield: too many pending builds"));
    EXPECT_DEATH(create(5), rx("assert triggered: ecs_terrain_create_heightfield: resolution >= 3 and a positive size are required"));
    // With the resolution too large and no generate fn, the generate message is the one reported,
    // so that check comes first.
    EXPECT_DEATH(create(6), rx("assert triggered: ecs_terrain_create_heightfield: a generate fn is required"));
    // 16385 passes the resolution >= 3 check and fails only on the texture limit of 16384.
    EXPECT_DEATH(create(7), rx("assert triggered: ecs_terrain_create_heightfield: resolution 16385 is above the texture limit 16384"));
}

// A bumpy field whose cells are not planar, so the diagonal matters: vertical rays against the
// collider meet the view's surface (same split, heights within the 15-bit step).
TEST(TerrainEcs, ColliderSurfaceMatchesTheView) {
    terrain_gpu(true);
    struct Bumps {
        static void fn(void*, u32 row, f32* out, const TerrainHeightfield*) {
            // Heights take values from -3 to 4.5 in steps of 0.75, scattered by the modulo so the
            // cells are not planar.
            for (u32 i = 0; i < 17; ++i) out[i] = (f32)((i * 7 + row * 13 + i * row) % 11) * 0.75f - 3.0f;
        }
    };
    EcsEntity e = 0;
    terrain_frames(
        2, 1,
        [&](EcsWorld* w) {
            EcsTerrainHeightfieldDesc d = {};
            d.origin_x = 10;
            d.origin_z = -20;
            d.size_x = 48;
            d.size_z = 32;
            d.resolution = 17;
            d.generate = Bumps::fn;
            d.collider = 1;
            e = ecs_terrain_create_heightfield(w, &d);
        },
        [&](EcsWorld* w, u32) {
            const TerrainHeightfield* v = ecs_terrain_heightfield(w, e);
            const ColliderBody* body = (const ColliderBody*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, ColliderBody));
            ASSERT_NE(v, nullptr);
            ASSERT_NE(body, nullptr);
            // One 15-bit step of the range plus 1%, the same bound the build test uses.
            const f32 step = v->height_scale / 32767.0f * 1.01f;
            u32 hits = 0;
            for (u32 k = 0; k < 400; ++k) {
                // Points spread over the grid, off the sample lines.
                const f32 fx = ((f32)(k % 20) + 0.37f) / 20.0f, fz = ((f32)(k / 20) + 0.61f) / 20.0f;
                const f32 x = v->origin_x + fx * v->size_x, z = v->origin_z + fz * v->size_z;
                // A vertical ray from 100 down to -100, well past the -3..4.5 height range.
                const v3 start = {x, 100.0f, z}, end = {x, -100.0f, z};
                PhysicsRayHit hit = {};
                if (!physics_ray_vs_collider(&start, &end, &body->collider, &body->pos, &body->rot, body->scale, &hit)) continue;
                ++hits;
                ASSERT_NEAR(hit.point.y, terrain_height_at(v, x, z), step) << x << ", " << z;
            }
            // Every one of the 400 rays must hit.
            EXPECT_EQ(hits, 400u);
        });
}

TEST(TerrainEcsDeathTest, SystemChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A generated build whose entity no longer has its EcsTerrain.
    auto finish_without_terrain = [] {
        // Forges a work list holding one build already marked GENERATED for a fresh entity that
        // never got EcsTerrain, then runs the finish system on it.
        LaneTestSolo solo;
        EcsWorld* w = ecs_test_world();
        ecs_terrain_init(w);
        EcsTerrainWork* work = (EcsTerrainWork*)ecs_resource_get(w, ecs_resource_find(w, "EcsTerrainWork"));
        work->count = 1;
        work->builds[0].entity = ecs_entity_new(w);
        work->builds[0].state = ECS_TERRAIN_BUILD_GENERATED;
        work->builds[0].desc.resolution = 3;
        EcsIter it = {};
        it.world = w;
        it.singletons[0] = work;
        it.singleton_count = 1;
        terrain_job_finish_system(&it);
    };
    auto lane_past_64 = [](bool pack) {
        static EcsTerrainWork work;
        EcsIter it = {};
        it.singletons[0] = &work;
        it.singleton_count = 1;
        // Task index 64 of 65 lanes. Both the generate and the pack system reject any lane index
        // of 64 or more.
        it.task_index = 64;
        it.lane_count = 65;
        if (pack) terrain_job_pack_system(&it);
        else terrain_job_generate_system(&it);
    };
    EXPECT_DEATH(finish_without_terrain(), rx("assert triggered: terrain job: the entity lost its EcsTerrain"));
    EXPECT_DEATH(lane_past_64(false), rx("assert triggered: terrain_job_generate_system: lane 64 is not below 64"));
    EXPECT_DEATH(lane_past_64(true), rx("assert triggered: terrain_job_pack_system: lane 64 is not below 64"));
}

namespace {

// A snapshot of live OS objects, tracked allocations and their total reserved address space,
// compared before and after repeated world restarts.
struct TerrainFootprint {
    u32 os_entities;
    u32 tracked;
    u64 reserved;
};

TerrainFootprint terrain_footprint() {
    const MemoryTrackerSnapshot* s = memory_tracker_snapshot();
    TerrainFootprint f = {os_entity_live_count(), s->count, 0};
    for (u32 i = 0; i < s->count; ++i) f.reserved += s->records[i].reserved;
    return f;
}

// A world with the terrain module: two terrains built (one with a collider) in one frame, a third
// still pending (its scratch arena held by the module's build list), then the world goes.
void terrain_world_build_and_destroy(Ramp* ramp, u32 arenas_before) {
    // On one lane, two builds finish in the first flush. A third is then queued and is still
    // pending when the world is destroyed.
    lane_test_run(1, 0, [&](u32) {
        EcsWorld* w = ecs_test_world();
        ecs_terrain_init(w);
        for (u32 i = 0; i < 2; ++i) {
            EcsTerrainHeightfieldDesc d = ramp_desc(ramp, i == 0);
            ecs_terrain_create_heightfield(w, &d);
        }
        ecs_terrain_register_systems(w);
        ecs_flush_dt(w, 0);
        EcsTerrainHeightfieldDesc d = ramp_desc(ramp, 1);
        ecs_terrain_create_heightfield(w, &d);
        // Exactly one build is still pending in the work list.
        EXPECT_EQ(((EcsTerrainWork*)ecs_resource_get(w, ecs_resource_find(w, "EcsTerrainWork")))->count, 1u);
        EXPECT_EQ(terrain_arenas(), arenas_before + 4) << "three terrain arenas and the pending build's scratch";
        ecs_world_destroy(w);
    });
}

}  // namespace

// A race restart destroys its world and makes another: the terrains' arenas and the pending
// builds' scratch arenas go with it, headless and on a GPU device, so many restarts end where they
// began.
TEST(TerrainEcs, DestroyedWorldGivesBackTheModulesArenas) {
    for (bool gpu : {false, true}) {
        terrain_gpu(gpu);
        Ramp ramp;
        const u32 arenas = terrain_arenas();
        terrain_world_build_and_destroy(&ramp, arenas);  // the lane's scratch arenas register on first use
        const TerrainFootprint before = terrain_footprint();
        // Ten more restarts must leave the module's arena count, OS objects, tracker records and
        // reserved bytes where the snapshot after the first round had them.
        for (u32 i = 0; i < 10; ++i) terrain_world_build_and_destroy(&ramp, arenas);
        const TerrainFootprint after = terrain_footprint();
        EXPECT_EQ(terrain_arenas(), arenas) << "gpu " << gpu;
        EXPECT_EQ(after.os_entities, before.os_entities) << "OS objects, gpu " << gpu;
        EXPECT_EQ(after.tracked, before.tracked) << "arenas and heaps still registered, gpu " << gpu;
        EXPECT_EQ(after.reserved, before.reserved) << "address space still reserved, gpu " << gpu;
    }
}
