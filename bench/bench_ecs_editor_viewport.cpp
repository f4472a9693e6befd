// The editor's viewport tools.
//
// Picking gather: editor_picking_gather of 2000 model instances of a model of five submeshes (8192
// draws kept of 10,000 candidates), against a plain loop writing the same 112-byte records from the
// same transforms and submesh summaries held in arrays. Target: at most 1.5x.
//
// Scale drag: one frame of a scale drag of 1000 selected entities through editor_gizmo_scale (the
// pivot, the hit test's size, the new scale and position of every entity, the handles drawn),
// against ecs_set of the same world and local transforms. Reported.
#include <string.h>

#include <chrono>
#include <vector>

#include "bench_common.h"
#include "bench_renderer_world.h"
#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_gizmo.h"
#include "engine/ecs/ecs_editor/ecs_editor_picking.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/input_state.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/gizmos/gizmos.h"
#include "engine/rendering/models/renderer_instance_math.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/models/renderer_submesh.h"
#include "engine/rendering/renderer.h"
#include "lib/transform.h"

namespace {

constexpr u32 kInstances = 2000;
constexpr u32 kSubmeshes = 5;
constexpr u32 kDragEntities = 1000;

// Returns the steady clock as seconds in a double; only differences between two calls are used, so
// the epoch does not matter.
double vp_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The gather and the plain loop run back to back in each iteration, each timed on its own; only
// the gather's time is handed to SetIterationTime, so the benchmark's own time is ours, and the
// plain loop's total reaches the report through bench_ratio and the plain_us counter.
void picking_gather(benchmark::State& state) {
    RendererInitDesc rd = {};
    rd.max_model_instances = kInstances;
    // Each model instance has kSubmeshes submeshes, so 2000 × 5 = 10,000 submesh slots are
    // reserved, which is also the number of candidate draws.
    rd.max_submesh_instances = kInstances * kSubmeshes;
    BenchRendererWorld world;
    if (!world.open(1, &rd, 0)) state.SkipWithError("no GPU stand-in device");
    EcsWorld* w = world.w;
    RendererState* r = world.r;
    const RendererModelHandle model = world.add_quad_model("viewport", kSubmeshes);
    const EcsComponentId mi_id = ECS_COMPONENT_REGISTER(w, EcsModelInstance);
    std::vector<WorldTransform> transforms(kInstances);
    std::vector<EcsEntity> entities(kInstances);
    for (u32 i = 0; i < kInstances; ++i) {
        ModelInstanceDesc d = {};
        d.model = model;
        // Positions step along x while y cycles through 0..6, the rotation varies with i % 5 and
        // is normalized, and the scale is non-uniform, so the matrices built from these transforms
        // are not trivial.
        d.transform = WorldTransform{v3{(f32)i, (f32)(i % 7), 0}, quat_normalize_or_identity(quat{0.1f * (f32)(i % 5), 0.3f, 0, 1}),
                                     v3{1, 2, 1}};
        // Kept copies of the transforms let the plain loop build matrices from an array instead of
        // reading the world.
        transforms[i] = d.transform;
        EcsModelInstance inst = {model_instantiate(r, &d)};
        entities[i] = ecs_entity_new(w);
        ecs_set(w, entities[i], mi_id, &inst);
    }
    EcsQuery models, submeshes;
    // Both queries are built once here, so the timed gather does not include their setup.
    editor_picking_queries_init(&models, &submeshes, w);
    // The peer's inputs: the model's submesh summaries, read once.
    RendererModel* rm = renderer_model_data(r, model);
    const RendererMesh* mesh = (const RendererMesh*)rm->meshes.data;
    RendererSubmeshInfo infos[kSubmeshes];
    // The submesh summaries are read once, outside the timing, so the plain loop pays nothing per
    // draw to look them up.
    for (u32 s = 0; s < kSubmeshes; ++s) renderer_submesh_info(r, ((const RendererSubmeshHandle*)mesh->submeshes.data)[s], &infos[s]);
    std::vector<EditorPickDraw> out(EDITOR_PICK_MAX_DRAWS), peer(EDITOR_PICK_MAX_DRAWS);
    std::vector<EditorPickRange> ranges(EDITOR_PICK_MAX_DRAWS), peer_ranges(EDITOR_PICK_MAX_DRAWS);
    u32 warned = 0, count = 0;
    double ours = 0, plain = 0;
    for (auto _ : state) {
        double t0 = vp_now();
        count = editor_picking_gather(r, w, &models, &submeshes, out.data(), ranges.data(), EDITOR_PICK_MAX_DRAWS, &warned);
        double t1 = vp_now();
        u32 n = 0;
        // Instance-major, submesh-minor order, stopping at the cap: instances 0..1637 give 1638 ×
        // 5 = 8190 records, then submeshes 0 and 1 of instance 1638 bring n to 8192, and the rest
        // are skipped.
        for (u32 i = 0; i < kInstances && n < EDITOR_PICK_MAX_DRAWS; ++i)
            for (u32 s = 0; s < kSubmeshes && n < EDITOR_PICK_MAX_DRAWS; ++s, ++n) {
                EditorPickDraw* d = &peer[n];
                mat4 m = renderer_transform_matrix(&transforms[i]);
                // The full 64-byte matrix is copied, followed by 12 bytes each of the submesh's
                // bounds_min and bounds_extent.
                memcpy(d->world, m.m, 64);
                memcpy(d->quant_min, &infos[s].bounds_min, 12);
                memcpy(d->quant_extent, &infos[s].bounds_extent, 12);
                d->vertex_offset = infos[s].vertex_offset;
                d->vertex_stride = infos[s].vertex_stride;
                // The entity value is split as the code reads it: the low 32 bits go to
                // entity_index and the high 32 bits to entity_generation.
                d->entity_index = (u32)entities[i];
                d->entity_generation = (u32)(entities[i] >> 32);
                d->palette_offset = -1;
                d->layout = infos[s].layout;
                peer_ranges[n] = EditorPickRange{infos[s].index_offset, infos[s].index_count};
            }
        double t2 = vp_now();
        // Both output buffers are marked as used, so neither loop's writes can be dropped.
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(peer.data());
        ours += t1 - t0;
        plain += t2 - t1;
        state.SetIterationTime(t1 - t0);
    }
    // Only the last iteration's count is checked; with 10,000 candidates, keeping exactly
    // EDITOR_PICK_MAX_DRAWS means the gather hit its cap.
    if (count != EDITOR_PICK_MAX_DRAWS) state.SkipWithError("the gather did not keep 8192 draws");
    const double n = (double)state.iterations();
    bench_ratio(state, "picking_gather", BENCH_PEER, plain / n);
    bench_ratio(state, "picking_gather", BENCH_OURS, ours / n);
    state.counters["plain_us"] = benchmark::Counter(plain * 1e6 / n);
    state.counters["draws"] = benchmark::Counter((double)count);
    world.close();
}

// One frame of an ongoing scale drag is timed per iteration, against the plain loop writing back
// the world and local transforms that the drag produced.
void gizmo_scale_drag(benchmark::State& state) {
    RendererInitDesc rd = {};
    BenchRendererWorld world;
    if (!world.open(1, &rd, 1)) state.SkipWithError("no GPU stand-in device");
    EcsWorld* w = world.w;
    RendererState* r = world.r;
    GizmoInitDesc gd = {};
    gd.renderer = r;
    static GizmoSystem* gizmos = gizmo_system_create(&gd);
    // A 64 MB arena backs the selection and the gizmo's allocations; it is destroyed after
    // world.close().
    Arena* arena = arena_create(KX_MB(64), 0);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    const EcsComponentId wt_id = ECS_COMPONENT_REGISTER(w, WorldTransform), lt_id = ECS_COMPONENT_REGISTER(w, LocalTransform);
    std::vector<EcsEntity> ids(kDragEntities);
    for (u32 i = 0; i < kDragEntities; ++i) {
        ids[i] = ecs_entity_new(w);
        // The entities form a 40-column grid spaced 0.1 apart: x runs from -2.0 to 1.9 and y, over
        // 25 rows for 1000 entities, from -1.25 to 1.15, all with identity rotation and unit
        // scale.
        WorldTransform t = {v3{(f32)(i % 40) * 0.1f - 2.0f, (f32)(i / 40) * 0.1f - 1.25f, 0}, quat_identity(), v3{1, 1, 1}};
        ecs_set(w, ids[i], wt_id, &t);
        // Local equals world here because these entities have no parent.
        LocalTransform l = {t.position, t.rotation, t.scale};
        ecs_set(w, ids[i], lt_id, &l);
    }
    EditorSelection sel = {kDragEntities, kDragEntities, ids.data(), &alloc, 1};
    Camera cam;
    CameraInitDesc cd = {};
    cd.position = v3{0, 0, 10};
    cd.use_euler = 1;
    cd.fov = 60.0f;
    camera_init(&cam, &cd);
    // The rotation is set to identity after init, so the view from z = 10 does not depend on the
    // euler angles that init derived.
    cam.rot = quat_identity();
    camera_update(&cam, 1280, 720);
    InputSystem in;
    input_state_default(&in);
    EditorGizmo gizmo;
    editor_gizmo_init(&gizmo, &alloc);
    gizmo.tool = EDITOR_GIZMO_SCALE;
    EditorGizmoFrame f = {w, &cam, &in, nullptr, &sel, nullptr, gizmos, 1280, 720};
    // Hover, then press on the X handle: the drag starts.
    const f32 size = editor_gizmo_size(&cam, v3{-0.05f, 0.0f, 0}, 720);
    f32 sx, sy;
    camera_world_to_screen(&cam, v3{-0.05f + 0.5f * size, 0.0f, 0}, 1280, 720, &sx, &sy);
    in.mouse_x = sx;
    in.mouse_y = sy;
    // The first call sees only the hover; the second sees the button pressed and starts the drag;
    // the button state is then changed to {1, 0, 0} for every timed frame.
    editor_gizmo_scale(&gizmo, &f);
    in.keys[KX_KEY_MOUSE_LEFT] = InputButton{1, 1, 0};
    editor_gizmo_scale(&gizmo, &f);
    in.keys[KX_KEY_MOUSE_LEFT] = InputButton{1, 0, 0};
    if (!gizmo.dragging) state.SkipWithError("the drag did not start");
    std::vector<WorldTransform> worlds(kDragEntities);
    double ours = 0, plain = 0;
    u32 frame = 0;
    for (auto _ : state) {
        // The mouse x moves by 0..49 pixels in a cycle, so each frame drags to a different offset
        // and computes a new scale.
        in.mouse_x = sx + (f32)(frame++ % 50);
        // Clearing every gizmo lane keeps the drawn handles from piling up across the 200 frames.
        for (u32 l = 0; l < gizmos->lane_count; ++l) gizmos->lanes[l].count = 0;
        double t0 = vp_now();
        editor_gizmo_scale(&gizmo, &f);
        double t1 = vp_now();
        // The transforms the drag wrote are read back outside both timings, so the plain loop only
        // measures the two ecs_set calls per entity.
        for (u32 i = 0; i < kDragEntities; ++i) worlds[i] = *(const WorldTransform*)ecs_get(w, ids[i], wt_id);
        double t2 = vp_now();
        for (u32 i = 0; i < kDragEntities; ++i) {
            ecs_set(w, ids[i], wt_id, &worlds[i]);
            LocalTransform l = {worlds[i].position, worlds[i].rotation, worlds[i].scale};
            ecs_set(w, ids[i], lt_id, &l);
        }
        double t3 = vp_now();
        ours += t1 - t0;
        plain += t3 - t2;
        state.SetIterationTime(t1 - t0);
    }
    const double n = (double)state.iterations();
    bench_ratio(state, "gizmo_scale_drag", BENCH_PEER, plain / n);
    bench_ratio(state, "gizmo_scale_drag", BENCH_OURS, ours / n);
    state.counters["plain_us"] = benchmark::Counter(plain * 1e6 / n);
    editor_gizmo_end_drag(&gizmo);
    world.close();
    arena_destroy(arena);
}

}  // namespace

BENCHMARK(picking_gather)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(gizmo_scale_drag)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
