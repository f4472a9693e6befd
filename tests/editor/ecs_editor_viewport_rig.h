// The viewport tools' rig: the editor rig with a camera at (0, 0, 10) looking down -Z (60 degrees,
// the rig's 1280 x 720 frame), a gizmo system published as "GizmoSystem", a cooked model of three
// submeshes in two meshes, entities with model instances of it, and a draw program for the id pass
// that writes the texel under the pointer for the draws of one chosen entity (or part).
#pragma once
#include <vector>

#include "../rendering/model_test_support.h"
#include "editor_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_camera.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/gizmos/gizmos.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/ui/ui_pointer.h"
#include "lib/transform.h"

// A key of the engine's key table by name.
inline u32 editor_test_key(const char* name) {
    for (u32 i = 0; i < KX_KEY_COUNT; ++i)
        if (strcmp(kx_key_names[i], name) == 0) return i;
    return 0;
}

// What the test "picking" program saw and what it writes.
struct ViewportPickProgram {
    EcsEntity hit = 0;  // the entity whose draws cover the texel; 0: nothing is hit
    f32 depth = 0.5f;
    u32 x = 0, y = 0;   // the texel written
    u32 draws = 0;      // draws executed
    std::vector<u32> push, first_instance;
    std::vector<EditorPickDraw> records;  // the record each draw read
    std::vector<f32> view_proj;           // uniform block 0 of the last draw
    u32 read_count = 0, target_width = 0, target_height = 0, target_format = 0;
    u64 index_bytes = 0;

    static void run(const D3d12ShimDraw* d, void* user) {
        ViewportPickProgram* p = (ViewportPickProgram*)user;
        p->draws++;
        p->push.push_back(d->push_count ? d->push[0] : ~0u);
        p->first_instance.push_back(d->first_instance);
        p->read_count = d->read_count;
        p->index_bytes = d->index_buffer.size;
        if (d->constant_count && d->constants[0].bytes && d->constants[0].size >= 64)
            p->view_proj.assign((const f32*)d->constants[0].bytes, (const f32*)d->constants[0].bytes + 16);
        if (d->read_count < 2 || !d->reads[1].bytes || d->push_count == 0) return;
        const u64 at = (u64)d->push[0] * sizeof(EditorPickDraw);
        if (at + sizeof(EditorPickDraw) > d->reads[1].size) return;
        EditorPickDraw rec;
        memcpy(&rec, d->reads[1].bytes + at, sizeof rec);
        p->records.push_back(rec);
        if (d->target_count < 1 || !d->targets[0].texels) return;
        p->target_width = d->targets[0].width;
        p->target_height = d->targets[0].height;
        p->target_format = d->targets[0].format;
        const EcsEntity e = ((EcsEntity)rec.entity_generation << 32) | rec.entity_index;
        if (!p->hit || e != p->hit || p->x >= d->targets[0].width || p->y >= d->targets[0].height) return;
        f32 texel[4] = {(f32)rec.entity_index, (f32)rec.entity_generation, p->depth, 1.0f};
        memcpy(d->targets[0].texels + p->y * d->targets[0].row_pitch + p->x * 16, texel, 16);
    }
};

// The rig's camera: at (0, 0, 10) looking down -Z, 60 degrees, for the rig's frame size; the
// rig's frames pass it to the editor.
inline void viewport_rig_camera(EditorRig* rig, Camera* camera) {
    CameraInitDesc cd = {};
    cd.position = v3{0, 0, 10};
    cd.use_euler = 1;
    cd.fov = 60.0f;
    camera_init(camera, &cd);
    camera->rot = quat_identity();
    camera_update(camera, rig->options.width, rig->options.height);
    rig->frame_desc.camera = camera;
}

// The fixture model, cooked into the rig's assets: three submeshes in two meshes.
inline RendererModelHandle viewport_rig_model(EditorRig* rig) {
    TestModelDesc s;
    s.meshes.resize(2);
    s.meshes[0].submeshes = {TestSubmeshDesc{0}, TestSubmeshDesc{1}};
    s.meshes[1].submeshes = {TestSubmeshDesc{0}};
    std::vector<u8> bytes = test_model_blob(s, &rig->allocator);
    void* copy = allocator_alloc(&rig->assets->heap, bytes.size(), 16, 0);
    memcpy(copy, bytes.data(), bytes.size());
    u64 asset = asset_add_memory(rig->assets, "models/parts.kxa", copy, (u32)bytes.size(), "ModelBlobAsset");
    return renderer_model_from_asset(rig->renderer, rig->assets, asset);
}

struct ViewportRig : EditorRigTest {
    Camera camera;
    RendererModelHandle model = 0;
    GizmoSystem* gizmos = nullptr;
    ViewportPickProgram pick;
    // The gizmo tests publish a gizmo system; without one the editor draws no gizmo.
    virtual bool with_gizmos() { return false; }

    void SetUp() override {
        EditorRigTest::SetUp();
        viewport_rig_camera(&rig, &camera);
        model = viewport_rig_model(&rig);
        ASSERT_NE(model >> 32, 0u);
        if (with_gizmos()) {
            GizmoInitDesc gd = {};
            gd.renderer = rig.renderer;
            gizmos = gizmo_system_create(&gd);
            ASSERT_NE(gizmos, nullptr);
            ecs_resource_add(rig.world, gizmos, 0, "GizmoSystem");
        }
        d3d12_shim_register_draw_program("picking", ViewportPickProgram::run, &pick);
    }
    void TearDown() override {
        d3d12_shim_register_draw_program("picking", nullptr, nullptr);
        rig.frame_desc.camera = nullptr;
        EditorRigTest::TearDown();
    }

    EditorCore* core() { return &rig.editor->core; }
    template <class T>
    void set(EcsEntity e, const char* name, const T& v) {
        ecs_set(rig.world, e, ecs_component_register(rig.world, (u32)sizeof(T), (u32)alignof(T), name), &v);
    }
    template <class T>
    const T* get(EcsEntity e, const char* name) {
        return (const T*)ecs_get(rig.world, e, ecs_component_register(rig.world, (u32)sizeof(T), (u32)alignof(T), name));
    }
    const WorldTransform* world_of(EcsEntity e) { return get<WorldTransform>(e, "WorldTransform"); }

    // A scene entity at `position` (no selection change).
    EcsEntity entity(v3 position, const char* name = "E") {
        EditorEntityCreateDesc d = {name, 0, position};
        EcsEntity e = editor_entity_create(core(), &d);
        editor_selection_set(core(), nullptr, 0);
        return e;
    }
    // A scene entity with an instance of the fixture model (and its EcsModel).
    EcsEntity model_entity(v3 position, RendererModelInstanceHandle* out = nullptr) {
        EcsEntity e = entity(position, "Model");
        ModelInstanceDesc d = {};
        d.model = model;
        d.transform = WorldTransform{position, quat_identity(), v3{1, 1, 1}};
        RendererModelInstanceHandle h = model_instantiate(rig.renderer, &d);
        set(e, "EcsModelInstance", EcsModelInstance{h});
        set(e, "EcsModel", EcsModel{model});
        if (out) *out = h;
        return e;
    }
    void select(std::vector<EcsEntity> ids) { editor_selection_set(core(), ids.data(), (u32)ids.size()); }

    v2 screen_of(v3 p) {
        v2 s;
        camera_world_to_screen(&camera, p, rig.options.width, rig.options.height, &s.x, &s.y);
        return s;
    }
    // Where the pointer's ray meets the plane z = 0.
    v3 world_at(v2 s) {
        const f32 w = (f32)rig.options.width, h = (f32)rig.options.height;
        f32 ndc[4] = {2 * s.x / w - 1, 1 - 2 * s.y / h, 1, 1}, o[4];
        const f32* m = camera.inv_view_proj.m;
        for (u32 r = 0; r < 4; ++r) o[r] = m[r] * ndc[0] + m[4 + r] * ndc[1] + m[8 + r] * ndc[2] + m[12 + r] * ndc[3];
        v3 far_point = {o[0] / o[3], o[1] / o[3], o[2] / o[3]};
        v3 dir = v3_sub(far_point, camera.pos);
        f32 t = -camera.pos.z / dir.z;
        return v3_madd(camera.pos, dir, t);
    }
    // The pointer, and the id texel the test program writes (the pointer's texel of the half-size
    // target).
    void point(v2 s) {
        rig.move(s.x, s.y);
        pick.x = s.x > 0 && s.x < 1e6f ? (u32)(s.x * 0.5f) : 0;
        pick.y = s.y > 0 && s.y < 1e6f ? (u32)(s.y * 0.5f) : 0;
    }
    // A frame with the gizmo system's queued shapes cleared first (no build runs in the rig).
    void frame() {
        if (gizmos)
            for (u32 l = 0; l < gizmos->lane_count; ++l) gizmos->lanes[l].count = 0;
        rig.frame();
    }
    void click(v2 s) {
        point(s);
        rig.tap(KX_KEY_MOUSE_LEFT);
        frame();
        rig.release(KX_KEY_MOUSE_LEFT);
        frame();
    }
    std::vector<EcsEntity> selected() {
        return std::vector<EcsEntity>(core()->selection.ids, core()->selection.ids + core()->selection.count);
    }
    std::vector<GizmoShape> shapes() {
        std::vector<GizmoShape> out;
        if (!gizmos) return out;
        for (u32 l = 0; l < gizmos->lane_count; ++l)
            out.insert(out.end(), gizmos->lanes[l].items, gizmos->lanes[l].items + gizmos->lanes[l].count);
        return out;
    }
    // A point of the viewport where the pointer is over a panel, found after a frame; none (x < 0)
    // when no candidate is.
    v2 over_panel() {
        frame();
        for (f32 y : {200.0f, 300.0f, 400.0f})
            for (f32 x : {20.0f, 100.0f, 1180.0f, 1260.0f}) {
                rig.move(x, y);
                frame();
                if (ui_pointer_over_any()) return v2{x, y};
            }
        return v2{-1, -1};
    }
};
