// The engine's ECS modules for input, cameras and assets, and the start-up hooks.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/kx_app.h"
#include "ecs_test_support.h"
#include "engine/ecs/input/ecs_input.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/host/engine_hooks.h"
#include "engine/input_state.h"
#include "engine/rendering/camera.h"
#include "lib/audio_clip.h"

namespace {

// Builds the names of the queued systems in queue order, looking up each run-list entry's system
// record. Tests compare the result with the names a module's run function should queue.
std::vector<std::string> queued_names(EcsWorld* w) {
    std::vector<std::string> out;
    for (u32 i = 0; i < w->run_count; ++i) out.push_back(ecs_system_at(w, ecs_run_list_at(w, i))->name);
    return out;
}

// Fixture holding a solo lane, a fresh test world and the Camera and WorldTransform component ids.
// Members initialize in declaration order, so w must stay declared before camera and world, whose
// initializers register components on it.
struct CameraWorld {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    EcsComponentId camera = ECS_COMPONENT_REGISTER(w, Camera);
    EcsComponentId world = ECS_COMPONENT_REGISTER(w, WorldTransform);
    KxApp app = {};
    // Publishes the fixture's KxApp as the AppMemory resource. At 640 by 360 with dpr 1.5 the
    // pixel size is 960 by 540, which is why the camera tests expect an aspect of 960/540 and not
    // 640/360.
    void add_app() {
        app.width = 640;
        app.height = 360;
        app.dpr = 1.5f;
        i32 id = ecs_resource_register(w, "AppMemory");
        ecs_resource_set(w, id, &app);
    }
    // Makes an entity with a Camera posed at (9, 9, 9) with the identity rotation, so a test can
    // tell whether the camera systems overwrote that pose. The WorldTransform is added only when
    // placed is non-null, which gives the unplaced case.
    EcsEntity camera_entity(const WorldTransform* placed) {
        EcsEntity e = ecs_entity_new(w);
        Camera c = {};
        c.pos = v3{9, 9, 9};
        c.rot = quat{0, 0, 0, 1};
        ecs_set(w, e, camera, &c);
        if (placed) ecs_set(w, e, world, placed);
        return e;
    }
    // Reads the Camera component of e back through ecs_get as a const reference.
    const Camera& get(EcsEntity e) { return *(const Camera*)ecs_get(w, e, camera); }
};

}  // namespace

// Checks that ecs_input_init makes an InputSystem resource of exactly sizeof(InputSystem) with the
// keyboard-and-mouse device. It also checks that a second call keeps the same storage while
// resetting its contents.
TEST(EcsInput, InitCreatesTheDefaultStateAndInitAgainResetsIt) {
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    ecs_input_init(w);
    i32 id = ecs_resource_find(w, "InputSystem");
    // The test treats resource id 0 as "not found".
    ASSERT_NE(id, 0);
    InputSystem* input = (InputSystem*)ecs_resource_get(w, id);
    EXPECT_EQ(input->device, (u32)INPUT_DEVICE_KEYBOARD_MOUSE);
    EXPECT_EQ(ecs_resource_record(w, id)->size, sizeof(InputSystem));
    // Changes a key, the mouse position and the device, so the reset done by the second init shows
    // in all three fields.
    input->keys[3].down = 1;
    input->mouse_x = 12;
    input->device = INPUT_DEVICE_GAMEPAD;
    ecs_input_init(w);
    EXPECT_EQ(ecs_resource_get(w, id), input);
    EXPECT_EQ(input->keys[3].down, 0u);
    EXPECT_EQ(input->mouse_x, 0);
    EXPECT_EQ(input->device, (u32)INPUT_DEVICE_KEYBOARD_MOUSE);
}

// ecs_camera_run queues the transform sync before the camera update when options is null or points
// to 0. A value of 1 leaves only the update queued.
TEST(EcsCamera, RunQueuesTheSyncUnlessTheFlagIsSet) {
    struct Case {
        const u32* options;
        std::vector<std::string> queued;
    };
    static const u32 zero = 0, one = 1;
    const Case cases[] = {
        {nullptr, {"sync_camera_from_transform_system", "camera_update_system"}},
        {&zero, {"sync_camera_from_transform_system", "camera_update_system"}},
        {&one, {"camera_update_system"}},
    };
    for (const Case& c : cases) {
        // Each case uses a fresh world, so the run list starts empty and queued_names sees only
        // what this one call queued.
        CameraWorld t;
        ecs_camera_run(t.w, c.options);
        EXPECT_EQ(queued_names(t.w), c.queued);
        // Flushes the queued systems, so each case ends with its run list consumed.
        ecs_flush_dt(t.w, 0);
    }
}

// Two cameras share one world with AppMemory set: one placed by a WorldTransform and one without.
// A single run therefore shows both the synced case and the untouched case.
TEST(EcsCamera, ACameraFollowsItsWorldTransformTurnedHalfAboutY) {
    CameraWorld t;
    t.add_app();
    WorldTransform placed = {{1, 2, 3}, {0.1f, 0.2f, 0.3f, 0.9f}, {1, 1, 1}};
    EcsEntity e = t.camera_entity(&placed);
    EcsEntity loose = t.camera_entity(nullptr);
    // Null options also queue the sync, so the placed camera takes its pose from the
    // WorldTransform in this same flush.
    ecs_camera_run(t.w, nullptr);
    ecs_flush_dt(t.w, 0);
    const Camera& c = t.get(e);
    EXPECT_EQ(c.pos.x, 1);
    EXPECT_EQ(c.pos.z, 3);
    // The expected rotation is the transform's (0.1, 0.2, 0.3, 0.9) multiplied on the right by (0,
    // 1, 0, 0), a half turn about Y. This gives x = -0.3, y = 0.9, z = 0.1, w = -0.2. Only swaps
    // and sign changes are involved, so exact float equality holds.
    EXPECT_EQ(c.rot.x, -0.3f);
    EXPECT_EQ(c.rot.y, 0.9f);
    EXPECT_EQ(c.rot.z, 0.1f);
    EXPECT_EQ(c.rot.w, -0.2f);
    // 960/540 is add_app's 640 by 360 scaled by its dpr of 1.5.
    EXPECT_FLOAT_EQ(c.aspect, 960.0f / 540.0f);
    // Without a WorldTransform the camera keeps its pose and still gets its matrices.
    const Camera& l = t.get(loose);
    EXPECT_EQ(l.pos.x, 9);
    EXPECT_EQ(l.rot.w, 1);
    EXPECT_FLOAT_EQ(l.aspect, 960.0f / 540.0f);
    // camera_entity zero-initialized the Camera, so a near plane of 0.3 shows the update filled it
    // in even without a WorldTransform.
    EXPECT_FLOAT_EQ(l.near_plane, 0.3f);
    EXPECT_FLOAT_EQ(l.view.m[14], -9.0f);  // world to view moves the camera to the origin
}

// Without the AppMemory resource the update system never runs. The aspect and view.m[15], zeroed
// when camera_entity built the Camera, are still zero after the flush.
TEST(EcsCamera, WithoutAppMemoryTheUpdateNeverRuns) {
    CameraWorld t;
    EcsEntity e = t.camera_entity(nullptr);
    ecs_camera_run(t.w, nullptr);
    ecs_flush_dt(t.w, 0);
    EXPECT_EQ(t.get(e).aspect, 0);
    EXPECT_EQ(t.get(e).view.m[15], 0);
}

// Calls camera_update directly on an unrotated camera at the origin with a 1600 by 900 viewport,
// so no world or flush is involved.
TEST(EcsCamera, UpdateBuildsAFrustumThatHoldsWhatIsInFront) {
    Camera c = {};
    c.rot = quat{0, 0, 0, 1};
    camera_update(&c, 1600, 900);
    // A point counts as inside when a*x + b*y + c*z + d is non-negative for every frustum plane
    // (a, b, c, d). A single negative plane rejects it.
    auto inside = [&](v3 p) {
        for (const f32* pl : c.frustum.planes)
            if (pl[0] * p.x + pl[1] * p.y + pl[2] * p.z + pl[3] < 0) return false;
        return true;
    };
    // The point ten units down -Z is in front of the camera. The point ten units behind is
    // rejected, and so is a point 100 units to the side at the same depth.
    EXPECT_TRUE(inside(v3{0, 0, -10}));
    EXPECT_FALSE(inside(v3{0, 0, 10}));
    EXPECT_FALSE(inside(v3{100, 0, -10}));
    // Reversed depth: about 1 at the near plane, about 0 at the far plane.
    const f32* m = c.view_proj.m;
    // For a point (0, 0, z, 1) on the view axis, the test reads clip z from m[10] and m[14] and
    // clip w from m[11] and m[15]. z = -0.3 is the near plane and -10000 the far distance it
    // expects.
    f32 zn = m[10] * -0.3f + m[14], wn = m[11] * -0.3f + m[15];
    f32 zf = m[10] * -10000.0f + m[14], wf = m[11] * -10000.0f + m[15];
    EXPECT_NEAR(zn / wn, 1.0f, 1e-4f);
    EXPECT_NEAR(zf / wf, 0.0f, 1e-4f);
}

// ---------------------------------------------------------------------------------------------
// Assets

namespace {

// Creates a unique directory under /tmp and makes it the process's working directory, so the
// relative cooked/ paths of write_file and of the asset loads resolve inside it. The destructor
// returns to the previous directory and removes the folder.
struct TempFolder {
    std::string previous;
    std::string path;
    TempFolder() {
        char cwd[4096];
        // Falls back to "." when getcwd fails, so the destructor still has a directory to return
        // to.
        previous = getcwd(cwd, sizeof cwd) ? cwd : ".";
        char pattern[] = "/tmp/kx_ecs_assets_XXXXXX";
        // mkdtemp replaces the XXXXXX of the writable pattern array in place and returns that
        // array, which is then copied into path.
        path = mkdtemp(pattern);
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~TempFolder() {
        EXPECT_EQ(chdir(previous.c_str()), 0);
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
};

// Creates every directory before the last '/' with mkdir -p, then writes the text in binary mode
// so the bytes read back match exactly. On failure the ASSERTs return from this helper, not from
// the calling test.
void write_file(const std::string& path, const std::string& text) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

}  // namespace

// For each lane count, writes 24 small files and loads them through the asset module. The frame
// loop keeps flushing until every handle is ready or 4000 frames have passed.
TEST(EcsAssets, AnAssetLoadsEndToEndThroughTheModuleOnEveryLaneCount) {
    for (u32 lanes : kLaneCounts) {
        TempFolder folder;
        const u32 files = 24;
        // The files go under cooked/misc while the loads below name misc/...; the test expects
        // each load to read back the file written under cooked/.
        for (u32 i = 0; i < files; ++i) write_file("cooked/misc/f" + std::to_string(i) + ".txt", "text " + std::to_string(i));
        std::vector<AssetHandle> handles(files);
        // Captured by reference into every lane's lambda. Only lane 0 writes system, handles and
        // frames; the checks after ecs_test_lanes read them on the test thread.
        AssetSystem* system = nullptr;
        u32 frames = 0;
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            if (lane == 0) {
                AssetSystemInitDesc desc = {};
                desc.skip_builtin = 1;
                desc.heap_reserve = KX_MB(16);
                desc.lane_heap_reserve = KX_MB(16);
                system = ecs_asset_init(w, &desc);
                EXPECT_EQ(ecs_resource_get(w, ecs_resource_find(w, "AssetSystem")), system);
                for (u32 i = 0; i < files; ++i) {
                    std::string path = "misc/f" + std::to_string(i) + ".txt";
                    // Handles are stored by index, so the check after the lanes return can pair
                    // handle i with the text "text i".
                    handles[i] = asset_load_raw(system, AssetLoadDesc{path.c_str(), nullptr, nullptr, nullptr});
                }
            }
            // Static, so every lane's lambda sees one flag. Every lane clears it before the first
            // barrier, and lane 0 sets it only after a flush, so a late clear cannot overwrite a
            // set.
            static volatile u32 done;
            done = 0;
            for (u32 frame = 0; frame < 4000; ++frame) {
                // The first barrier makes every lane read the same done value and break on the
                // same frame, so all lanes make the same number of flushes. The second barrier
                // keeps lane 0 from queuing, flushing and setting done while another lane is still
                // reading it.
                ecs_test_barrier();
                if (done) break;
                ecs_test_barrier();
                // Lane 0 queues the asset systems each frame; every lane then joins the flush.
                if (lane == 0) ecs_asset_run(w);
                ecs_flush_dt(w, 0);
                if (lane == 0) {
                    if (frame == 0) {
                        // Task handles are numbered system by system. The load tasks are handles 0
                        // to lanes - 1, the commit is handle lanes, and the index task is lanes +
                        // 1, as the four checks below expect.
                        EcsSchedule* s = w->schedule_cache->current;
                        EXPECT_EQ(s->task_counts[0], lanes);  // one load task per lane index
                        EXPECT_EQ(s->task_counts[1], 1u);
                        EXPECT_EQ(s->task_dep_counts[lanes], lanes);  // the commit waits for every load task
                        EXPECT_EQ(s->task_deps[lanes + 1][0], lanes);  // the index waits for the commit
                    }
                    u32 ready = 0;
                    for (AssetHandle h : handles) ready += asset_is_ready(system, h);
                    // frames ends as the number of flushes needed, which the test later requires
                    // to stay under the 4000 cap.
                    frames = frame + 1;
                    if (ready == files) done = 1;
                }
            }
        });
        // Runs after every lane has returned, so the asset system is read by the test thread
        // alone.
        for (u32 i = 0; i < files; ++i) {
            ASSERT_TRUE(asset_is_ready(system, handles[i])) << lanes << " lanes, file " << i;
            const AssetEntry* e = asset_get_entry(system, handles[i]);
            std::string text((const char*)e->buffer, e->size);
            EXPECT_EQ(text, "text " + std::to_string(i));
        }
        // Fewer than 4000 frames shows the loop ended because done was set, not because it hit its
        // cap.
        EXPECT_LT(frames, 4000u);
    }
}

// ---------------------------------------------------------------------------------------------
// Start-up hooks

static std::vector<u64> g_destroyed_pipelines;
// Destroy callback installed by the test. It appends each pipeline it is handed to
// g_destroyed_pipelines, in call order.
static void record_destroyed_pipeline(u64 pipeline) { g_destroyed_pipelines.push_back(pipeline); }
// The recorded list is global to the process, so the test compares counts against a baseline taken
// at its start.
static u32 gpu_destroyed_compute_pipeline_count() { return (u32)g_destroyed_pipelines.size(); }
static u64 gpu_destroyed_compute_pipeline(u32 i) { return g_destroyed_pipelines[i]; }

// Checks that shutdown before init does nothing and that a second init keeps the first locks. It
// also checks that shutdown destroys only slots whose upper 32 bits are non-zero, in slot order,
// then clears every slot, the locks and the initialized flag.
TEST(EngineHooks, LazyComputePipelinesOpenOnceAndCloseWhatTheyHold) {
    LazyComputePipelines* s = lazy_compute_pipelines_state();
    s->destroy = record_destroyed_pipeline;
    // Baseline count, so the checks hold even if an earlier run in the same process already
    // recorded pipelines.
    u32 destroyed = gpu_destroyed_compute_pipeline_count();
    lazy_compute_pipelines_shutdown();  // without init: nothing
    EXPECT_EQ(gpu_destroyed_compute_pipeline_count(), destroyed);
    EXPECT_EQ(s->initialized, 0u);
    lazy_compute_pipelines_init();
    OsMutex* first = s->locks[0];
    ASSERT_NE(first, nullptr);
    lazy_compute_pipelines_init();
    EXPECT_EQ(s->locks[0], first);
    // Slot 0 has upper half 5 and slot 3 has upper half 9, so both are destroyed, in that order.
    // Slot 1 is skipped, giving baseline + 2.
    s->pipelines[0] = (5ull << 32) | 1;
    s->pipelines[1] = 7;  // upper half 0: no pipeline
    s->pipelines[3] = 9ull << 32;
    lazy_compute_pipelines_shutdown();
    ASSERT_EQ(gpu_destroyed_compute_pipeline_count(), destroyed + 2);
    EXPECT_EQ(gpu_destroyed_compute_pipeline(destroyed), (5ull << 32) | 1);
    EXPECT_EQ(gpu_destroyed_compute_pipeline(destroyed + 1), 9ull << 32);
    for (u64 p : s->pipelines) EXPECT_EQ(p, 0u);
    EXPECT_EQ(s->initialized, 0u);
    EXPECT_EQ(s->locks[0], nullptr);
    // A second shutdown finds nothing initialized, and the count stays at baseline + 2.
    lazy_compute_pipelines_shutdown();
    EXPECT_EQ(gpu_destroyed_compute_pipeline_count(), destroyed + 2);
    // Clears the callback so a later shutdown elsewhere in the process does not call into this
    // recorder.
    s->destroy = nullptr;
}

// The engine type table must list Camera_type and AudioClipBlobAsset_type. Once the registry is
// finalized, a component registered in a world resolves to its TypeDesc, and a component without
// one resolves to null.
TEST(EngineHooks, TheEngineTableReachesComponentTypesByName) {
    u32 count = 0;
    const TypeDesc* const* types = kx_engine_types(&count);
    ASSERT_GT(count, 0u);
    bool has_camera = false, has_clip = false;
    for (u32 i = 0; i < count; ++i) {
        has_camera |= types[i] == &Camera_type;
        has_clip |= types[i] == &AudioClipBlobAsset_type;
    }
    EXPECT_TRUE(has_camera);
    EXPECT_TRUE(has_clip);
    // The one registration of this test binary: the engine table, then finalize (once per process,
    // so that the test can repeat).
    if (!__atomic_load_n(&type_registry.finalized, __ATOMIC_ACQUIRE)) {
        kx_register_engine_types();
        type_table_finalize();
    }
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    ecs_transform_init(w, nullptr);
    // ECS_COMPONENT_REGISTER yields the world's id for the type, and ecs_component_type maps that
    // id back to the finalized TypeDesc.
    EXPECT_EQ(ecs_component_type(w, ECS_COMPONENT_REGISTER(w, LocalTransform)), &LocalTransform_type);
    EXPECT_EQ(ecs_component_type(w, ECS_COMPONENT_REGISTER(w, Camera)), &Camera_type);
    EXPECT_EQ(ecs_component_type(w, ECS_COMPONENT_REGISTER(w, EcsChildren)), nullptr);  // not reflected
}
