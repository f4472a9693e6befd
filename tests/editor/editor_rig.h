// The editor test rig: a world with the engine's resources, an asset system over a fresh temporary
// folder (fixtures are written under its "cooked/" or added from memory), a renderer on the GPU
// stand-in, headless with a device (run mode 1), with the UI system attached on a render target of
// its own, a scene record and the
// editor itself, and one frame step as a host runs it: input, ui_begin_frame, ecs_editor_update,
// ui_end_frame, then the renderer's UI feature in a pass on the UI's target inside a GPU frame.
//
// Tests fill `input` before a frame (frame() clears its per-frame flags afterwards) and read
// resources, components, the history, the layout's element data, the UI's commands, the frame's
// uniform uploads and the stand-in's trace; never pixels. The UI measures text with a fixed test
// font (10 units per byte, 20 high). Log lines written while the editor lives go to the editor's
// own capture (logged()).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/kx_app.h"
#include "engine/assets/asset_catalog.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/host/engine_hooks.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "engine/scene/scene.h"
#include "engine/ui/ui_feature.h"
#include "engine/ui/ui_text_field.h"
#include "lib/allocator_arena_native.h"
#include "lib/allocator_tlsf.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/thread_context.h"
#include "os/os_file_read_async.h"
#include "os/os_files.h"
#include "os/os_http.h"
#include "os/os_thread.h"
#include "font/font_fontconfig_support.h"
#include "ui/ui_test_support.h"

struct EditorRigOptions {
    bool assets = true;      // an AssetSystem for the editor (null otherwise)
    bool app_memory = true;  // the "AppMemory" resource (the KxApp record)
    bool input = true;       // the "InputSystem" resource
    bool create = true;      // ecs_editor_create at open()
    u32 width = 1280, height = 720;
};

// The engine's reflected types, registered and finalized once for the binary.
inline void editor_rig_types() {
    static bool done = false;
    if (done) return;
    done = true;
    kx_register_engine_types();
    u32 thumbnail_types = 0;
    const TypeDesc* const* thumbnails = editor_thumbnails_types(&thumbnail_types);
    type_table_register(thumbnails, thumbnail_types);
    type_table_finalize();
}

inline f32 editor_rig_measure(UISystem*, UIFontHandle, const char*, u32 length, f32, f32) { return 10.0f * (f32)length; }

struct EditorRig {
    EditorRigOptions options;
    std::string previous_dir, dir;
    AssetSystem* assets = nullptr;
    RendererState* renderer = nullptr;
    GpuRenderTarget target = 0;
    UISystem* ui = nullptr;
    EcsWorld* world = nullptr;
    Arena* arena = nullptr;
    Allocator allocator = {};
    InputSystem input = {};
    KxApp app = {};
    Scene scene = {};
    EcsEditor* editor = nullptr;
    EcsEditorFrame frame_desc = {};
    u32 uniform_slot = 0, uniform_block = 0, uniform_offset = 0;  // the last frame's uploads
    std::vector<Lyt_RenderCommand> commands;                        // the last UI frame's

    void open(const EditorRigOptions& o = EditorRigOptions()) {
        options = o;
        editor_rig_types();
        font_fontconfig_setup();  // the theme's families resolve among known faces
        gpu_test_app_data();
        gpu_test_main_lane();
        ASSERT_NE(gpu_test_start(0, 0), nullptr);
        char cwd[4096];
        previous_dir = getcwd(cwd, sizeof cwd) ? cwd : ".";
        char pattern[] = "/tmp/kx_editor_rig_XXXXXX";
        dir = mkdtemp(pattern);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        write("catalog.kxa", empty_catalog());
        // The shipped icon font, from the build folder's copy of the repository's cooked data
        // (beside the test binary).
        for (const char* f : {"engine/icons/editor.kxa", "engine/icons/editor_p0.kxa.zst"}) {
            std::vector<u8> bytes = read_file(binary_dir() + "/cooked/" + f);
            if (!bytes.empty()) write(f, bytes);
        }
        AssetSystemInitDesc ad = {};
        ad.heap_reserve = KX_MB(64);
        ad.lane_heap_reserve = KX_MB(64);
        ad.skip_path_hooks = 1;
        assets = asset_system_create(&ad);
        ASSERT_NE(assets, nullptr);

        ui_test_window() = KxDisplayMetrics{o.width, o.height, 1.0f, 1.0f, 0, 0, 0, 0};
        ui_set_display_metrics_hook(ui_test_display_metrics);
        GpuRenderTargetDesc t = {};
        t.label = "editor rig target";
        t.width = o.width;
        t.height = o.height;
        t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
        target = gpu_make_render_target(&t);
        UIInitDesc ud = {};
        ud.render_target = target;
        ud.font_cache_dir = "";
        ui = ui_create(&ud, assets);
        ASSERT_NE(ui, nullptr);
        Lyt_SetCurrentContext(ui->lyt);
        Lyt_SetMeasureTextFunction(ui_test_measure, nullptr);
        ui_text_field_set_measure(editor_rig_measure);
        RendererInitDesc rd = {};
        renderer = renderer_init(&rd);
        ASSERT_NE(renderer, nullptr);
        ASSERT_NE(ui_system_attach_to_renderer(ui, renderer), 0u);
        renderer_update_features(renderer);

        world = ecs_world_create_default();
        arena = arena_create(KX_MB(256), KX_MB(1));
        allocator_from_arena(&allocator, arena);
        input_state_default(&input);
        app.dt = 1.0f / 30.0f;
        app.width = o.width;
        app.height = o.height;
        app.dpr = 1.0f;
        if (o.input) ecs_resource_add(world, &input, sizeof input, "InputSystem");
        if (o.app_memory) ecs_resource_add(world, &app, sizeof app, "AppMemory");
        ecs_resource_add(world, ui, sizeof *ui, "UISystem");
        ecs_resource_add(world, renderer, 0, "RendererState");
        scene_init(&scene, world, assets, &allocator);
        frame_desc.width = (i32)o.width;
        frame_desc.height = (i32)o.height;
        if (o.create) create();
    }

    EcsEditorDesc desc() {
        EcsEditorDesc d = {};
        d.world = world;
        d.assets = options.assets ? assets : nullptr;
        d.scene = &scene;
        d.ui = ui;
        d.allocator = &allocator;
        d.width = (i32)options.width;
        d.height = (i32)options.height;
        return d;
    }
    void create(const EcsEditorDesc* d = nullptr) {
        editor = (EcsEditor*)calloc(1, sizeof(EcsEditor));
        EcsEditorDesc own = desc();
        ecs_editor_create(editor, d ? d : &own);
    }

    void close() {
        if (gpu_is_initialized() && gpu_device()->frame_open) gpu_end_frame();
        log_set_sink(nullptr, nullptr);  // the editor's capture
        gpu_compile_jobs_wait();
        gpu_compile_threads_stop();
        // The world first: it holds the editor's registered queries.
        if (world) ecs_world_destroy(world);
        world = nullptr;
        if (editor && editor->core.undo) undo_destroy(editor->core.undo);
        free(editor);
        editor = nullptr;
        ui_text_field_set_measure(nullptr);
        Lyt_SetCurrentContext(nullptr);
        Lyt_SetMeasureTextFunction(nullptr, nullptr);
        ui_set_display_metrics_hook(nullptr);
        ui_test_release(ui);
        ui = nullptr;
        if (renderer) renderer_shutdown(renderer);
        renderer = nullptr;
        drop_assets();
        if (arena) arena_destroy(arena);
        arena = nullptr;
        if (!previous_dir.empty()) {
            EXPECT_EQ(chdir(previous_dir.c_str()), 0);
        }
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            EXPECT_EQ(system(cmd.c_str()), 0);
        }
        dir.clear();
    }

    // One host frame. `body` runs after the editor's update, inside the UI frame.
    template <typename Fn>
    void frame(Fn body) {
        // As the host does between frames: the thread's temporary memory, where the widgets leave
        // texts for the layout, is emptied (the last frame's commands stay readable until here).
        tctx_reset_scratch();
        if (gpu_device()->frame_open) gpu_end_frame();
        gpu_begin_frame();
        f32 dt = options.app_memory ? app.dt : 1.0f / 60.0f;
        ui_begin_frame(ui, &input, dt);
        ecs_editor_update(editor, &frame_desc);
        body();
        ui_end_frame(ui);
        // Drawing consumes the frame's commands: keep a copy (their element records live until
        // the next frame begins).
        commands.assign(ui->commands.internalArray, ui->commands.internalArray + ui->commands.length);
        GpuPassDesc pass = {};
        pass.render_target = target;
        gpu_begin_pass(&pass);
        // The renderer's "ui" feature alone: the other overlay features need the scene's targets.
        RendererRecordContext c = {};
        ui_feature_render(renderer, &c, ui);
        gpu_end_pass();
        GpuDevice* d = gpu_device();
        uniform_slot = d->frame_slot;
        uniform_block = d->uniform_block;
        uniform_offset = d->uniform_offset;
        gpu_end_frame();
        asset_system_update(assets, 0);
        asset_resolve_deps(assets, 1);
        for (InputButton& k : input.keys) {
            if (k.released) k.down = 0;
            k.pressed = k.released = 0;
        }
        input.mouse_dx = input.mouse_dy = 0;
        input.char_count = 0;
        app.time += app.dt;
        app.frame += 1;
    }
    void frame() {
        frame([] {});
    }

    // Whether the last frame's uniform uploads hold these bytes at some 16-byte boundary (the data
    // of a frame slot stays until the slot comes round again).
    bool uniforms_hold(const void* bytes, u32 size) const {
        const GpuUniformChain* chain = &gpu_device()->uniform_chains[uniform_slot];
        for (u32 b = 0; b <= uniform_block && b < chain->count; ++b) {
            const u32 used = b < uniform_block ? chain->blocks[b].size : uniform_offset;
            for (u32 at = 0; at + size <= used; at += 16)
                if (memcmp(chain->blocks[b].cpu + at, bytes, size) == 0) return true;
        }
        return false;
    }
    // The rectangles of the last UI frame whose element has a pipeline of its own.
    std::vector<const Lyt_RenderCommand*> pipeline_commands() const {
        std::vector<const Lyt_RenderCommand*> out;
        for (const Lyt_RenderCommand& command : commands) {
            const Lyt_RenderCommand* c = &command;
            const UIElementExt* ext = ui_element_ext(c->userData);
            if (c->commandType == LYT_RENDER_COMMAND_TYPE_RECTANGLE && ext && ext->pipeline.gen != 0) out.push_back(c);
        }
        return out;
    }

    void tap(u32 key) { input.keys[key] = InputButton{1, 1, 0}; }
    void release(u32 key) { input.keys[key] = InputButton{1, 0, 1}; }
    void hold(u32 key) { input.keys[key] = InputButton{1, 0, 0}; }
    void move(f32 x, f32 y) {
        input.mouse_dx = x - input.mouse_x;
        input.mouse_dy = y - input.mouse_y;
        input.mouse_x = x;
        input.mouse_y = y;
    }

    template <typename T>
    T* resource(const char* name) {
        i32 id = ecs_resource_find(world, name);
        return id ? (T*)ecs_resource_get(world, id) : nullptr;
    }

    // Lines the editor's capture holds whose message is `message`, after draining it.
    int logged(const std::string& message) {
        EditorLogCapture* c = editor ? editor->console.capture : nullptr;
        if (!c) return 0;
        editor_log_capture_drain(c);
        int n = 0;
        for (u64 i = c->tail; i < c->head; ++i) {
            EditorLogLine line;
            if (editor_log_capture_get(c, i, &line)) n += message == std::string(line.message, line.message_length);
        }
        return n;
    }

    // A file under the rig's "cooked/" folder.
    void write(const std::string& path, const std::vector<u8>& bytes) {
        std::string full = "cooked/" + path;
        ASSERT_TRUE(os_make_dirs(full.substr(0, full.find_last_of('/')).c_str()));
        FILE* f = fopen(full.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    static std::string binary_dir() {
        char path[4096];
        ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        if (n <= 0) return ".";
        path[n] = 0;
        std::string s = path;
        return s.substr(0, s.find_last_of('/'));
    }

    static std::vector<u8> read_file(const std::string& path) {
        std::vector<u8> out;
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return out;
        u8 buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        fclose(f);
        return out;
    }

    // Runs the asset system until `done` or 500 rounds.
    template <typename Fn>
    void pump(Fn done) {
        for (u32 i = 0; i < 500 && !done(); ++i) {
            asset_system_update(assets, 0);
            asset_resolve_deps(assets, 1);
            usleep(500);
        }
    }

    static std::vector<u8> empty_catalog() {
        Arena* scratch = arena_create(KX_MB(1), 0);
        BlobBuilder b;
        blob_builder_open(&b, scratch, 0);
        AssetCatalogBlob* root = (AssetCatalogBlob*)blob_builder_alloc(&b, sizeof(AssetCatalogBlob), 8, nullptr);
        root->header.magic = BLOB_ASSET_MAGIC;
        root->header.version = BLOB_ASSET_VERSION;
        root->header.asset_size = b.size;
        root->header.asset_type_hash = fnv1a32_cstr("AssetCatalogBlob");
        const u8* image = (const u8*)blob_builder_linearize(&b);
        std::vector<u8> out(image, image + b.size);
        blob_builder_close(&b);
        arena_destroy(scratch);
        return out;
    }

    void drop_assets() {
        if (!assets) return;
        for (u32 l = 0; l < assets->lane_count; ++l) {
            AssetLaneState* lane = &assets->lanes[l];
            for (u32 i = 0; i < lane->slot_count; ++i) {
                if (lane->slots[i].request) os_http_release(lane->slots[i].request);
                if (lane->slots[i].read) os_read_release(lane->slots[i].read);
            }
            mutex_destroy(lane->heap_state.lock);
            tlsf_destroy(lane->heap_state.tlsf);
        }
        OsMutex* lock = assets->lock;
        tlsf_destroy(assets->heap_state.tlsf);
        mutex_destroy(lock);
        assets = nullptr;
    }
};

// A test with a rig opened with the default options (override open_options to change them).
struct EditorRigTest : ::testing::Test {
    EditorRig rig;
    virtual EditorRigOptions open_options() { return EditorRigOptions(); }
    void SetUp() override { rig.open(open_options()); }
    void TearDown() override { rig.close(); }
};
