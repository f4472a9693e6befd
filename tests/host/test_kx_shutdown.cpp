// The engine's shutdown gives everything back: a run that started the engine, drew frames of a
// scene on the stand-in device and shut down leaves no live device object, no device and nothing
// LeakSanitizer can find.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "app/app_config.h"
#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_device.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_entry.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/models/renderer_cpu_mesh.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "host_test_support.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// KX_TEST_LSAN is set when Clang reports AddressSanitizer through __has_feature. The block below
// covers GCC, which defines __SANITIZE_ADDRESS__ instead, so either compiler turns on the leak
// check at the end of the test.
#define KX_TEST_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Redefining a macro with the same replacement text is allowed, so a compiler that passes both
// checks compiles without error.
#define KX_TEST_LSAN 1
#endif
#ifdef KX_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The scene: a renderer with shadows, bloom and local lights, one material and a row of boxes.
struct Scene {
    // Set by scene_init on lane 0 only. The test reads it straight after kx_init, so it must be
    // set by the time kx_init returns.
    RendererState* renderer = nullptr;
    Camera camera;
    // These belong to the scene rather than to scene_init's stack, so the pointers passed to the
    // upload through data() stay valid after scene_init returns.
    std::vector<v3> positions, normals;
    std::vector<u16> indices;
};
Scene& scene(void) {
    // The scene is allocated once and never freed. The static pointer keeps it reachable, so
    // LeakSanitizer does not report it, and no destructor runs at exit.
    static Scene* s = new Scene();
    return *s;
}

void scene_init(KxApp*, u32 lane) {
    // If the hook is called for more than one lane, only lane 0 builds the renderer, the mesh and
    // the instances, so each of them exists once.
    if (lane != 0) return;
    Scene& s = scene();
    RendererInitDesc desc = {};
    desc.shadows_enabled = 1;
    desc.bloom_enabled = 1;
    desc.max_lights = 8;
    s.renderer = renderer_init(&desc);
    // A box's corners, as a triangle list over its six faces.
    for (u32 i = 0; i < 8; ++i) {
        // Corner i takes its x, y and z from bits 0, 1 and 2 of i, so the eight corners span the
        // unit cube. For example, corner 5 (binary 101) is (1, 0, 1).
        s.positions.push_back(v3{(f32)(i & 1), (f32)((i >> 1) & 1), (f32)((i >> 2) & 1)});
        s.normals.push_back(v3{0, 1, 0});
    }
    // Six faces of two triangles each give 36 indices, all below 8, which fit the u16 index format
    // set on the submesh.
    const u16 faces[36] = {0, 1, 3, 0, 3, 2, 4, 6, 7, 4, 7, 5, 0, 4, 5, 0, 5, 1, 2, 3, 7, 2, 7, 6, 0, 2, 6, 0, 6, 4, 1, 5, 7, 1, 7, 3};
    s.indices.assign(faces, faces + 36);
    MaterialDesc md = {};
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_BACK;
    state.depth_test = 1;
    state.depth_write = 1;
    // The reflection of the embedded standard_static forward variant, under the name shutdown_box
    // and with the fixed state above, fills the material's pipeline description.
    renderer_read_shader_reflection((const ShaderVariantBlobAsset*)embedded_shader_find("standard_static", EMBEDDED_VARIANT_FORWARD),
                                    "shutdown_box", &state, &md.pipeline);
    md.material_data_size = 4;
    SubMeshDesc d = {};
    d.vertex_count = (u32)s.positions.size();
    d.index_count = (u32)s.indices.size();
    d.index_format = GPU_INDEX_FORMAT_U16;
    d.indices = s.indices.data();
    d.positions = s.positions.data();
    d.normals = s.normals.data();
    // The bounds match the unit cube spanned by the corners.
    d.bounds = aabb{{0, 0, 0}, {1, 1, 1}};
    d.material = &md;
    // md and d are locals that die when scene_init returns; only the returned handle is used
    // afterwards.
    const RendererSubmeshHandle box = renderer_upload_model(s.renderer, &d);
    for (u32 i = 0; i < 16; ++i) {
        SubmeshInstanceDesc id = {};
        id.submesh = box;
        // The x position runs from -12 at i = 0 to 10.5 at i = 15 in steps of 1.5. Every box sits
        // at z = -4, the depth of the camera's target.
        id.transform.position = v3{(f32)i * 1.5f - 12.0f, 0, -4.0f};
        id.transform.rotation = quat{0, 0, 0, 1};
        id.transform.scale = v3{1, 1, 1};
        // Shadows are enabled in desc, so the shadow pass has all 16 boxes to draw.
        id.casts_shadow = 1;
        renderer_create_submesh_instance(s.renderer, &id);
    }
    CameraInitDesc c = {};
    // From above and in front of the row, the camera looks down towards its middle.
    c.position = v3{0, 3, 6};
    c.target = v3{0, 0, -4};
    camera_init(&s.camera, &c);
}

// Every lane draws the frame: the renderer meets the lanes at its barriers.
void scene_frame(KxApp*, u32) {
    RendererDrawDesc d = {};
    d.view = &scene().camera;
    // The camera never moves, so all 60 frames draw the same view.
    renderer_draw_frame(scene().renderer, &d);
}

TEST(KxShutdown, SixtyFramesOfASceneThenShutdownLeaveNothingBehind) {
    ChildResult r = run_child(1, [] {
        static char a0[] = "game", a1[] = "--lanes", a2[] = "2";
        // Writable static arrays give os_set_args non-const char pointers that stay valid for the
        // child's whole run. The count of 3 covers the entries before the nullptr.
        static char* argv[] = {a0, a1, a2, nullptr};
        os_set_args(3, argv);
        static KxAppConfig config = {};
        // The config is static, so the address stored in kx_app_config stays valid through
        // kx_shutdown.
        kx_app_config = &config;
        // The shim is reset before kx_init, so the live-object counts read later belong to this
        // run alone.
        d3d12_shim_reset();
        d3d12_shim_set_present_wait(0);
        // The hooks must be set before kx_init, because the next check expects the renderer to
        // exist as soon as kx_init returns.
        test_game().on_init = scene_init;
        test_game().on_frame = scene_frame;
        KxInitDesc desc = {};
        desc.width = 640;
        desc.height = 360;
        desc.dpi_scale = 1.0f;
        desc.headless = 1;
        // 1 << 24 bytes is 16 MiB.
        desc.temp_arena_size = 1 << 24;
        CHILD_CHECK(kx_init(&desc));
        CHILD_CHECK(scene().renderer != nullptr);
        // Sixty frames at a fixed step of 1/60 s make one second of game time.
        for (u32 f = 0; f < 60; ++f) kx_frame(1.0f / 60.0f);
        // All 16 instances made in scene_init still exist after drawing.
        CHILD_CHECK(renderer_stats(scene().renderer)->submesh_instances == 16);
        // This is checked before shutdown, so the zero read after shutdown shows that objects were
        // released, not that none were ever made.
        CHILD_CHECK(d3d12_shim_live_objects() > 0);
        CHILD_CHECK(kx_shutdown() == 0);
        CHILD_CHECK(gpu_device() == nullptr);
        if (d3d12_shim_live_objects() != 0) {
            fprintf(stderr, "live device objects after shutdown: %u\n", d3d12_shim_live_objects());
            // Exit code 91 tells leftover device objects apart from a failed CHILD_CHECK. The
            // count goes to stderr so it appears in r.output.
            return 91;
        }
#ifdef KX_TEST_LSAN
        // The recoverable check returns nonzero when it finds leaks and does not end the process,
        // so the child can return its own code, 92.
        if (__lsan_do_recoverable_leak_check() != 0) return 92;
#endif
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
    // r.has searches the captured output, so this check can fail even when the exit code is 0.
    EXPECT_FALSE(r.has("releasing")) << "the renderer gave back its own objects; the device found them left alive\n" << r.output;
}

}  // namespace
