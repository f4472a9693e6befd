// Thumbnail rendering: the stage, the preparation of render slots (subjects spawned on render
// layer 2, camera framed, inputs collected), and the feature's record callback that draws each
// subject into the HDR target and resolves it into the request's thumbnail target.
#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/model_blob.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/editor/editor_thumbnail_resolve.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pass.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_readback.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/gpu/shim/d3d12_shim.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer_immediate.h"
#include "engine/scene/scene_prefab_flat.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os.h"

static const f32 THUMB_PI = 3.14159265358979323846f;

// ---------------------------------------------------------------------------------------------
// The stage

RendererInstanceLight editor_thumbnails_light(v3 euler_degrees, ColorF32 color, f32 intensity) {
    // Degrees times pi/360 gives half-angles in radians, as the quaternion formula needs.
    const f32 a = euler_degrees.x * THUMB_PI / 360.0f, b = euler_degrees.y * THUMB_PI / 360.0f,
              c = euler_degrees.z * THUMB_PI / 360.0f;
    const f32 sa = sinf(a), ca = cosf(a), sb = sinf(b), cb = cosf(b), sc = sinf(c), cc = cosf(c);
    f32 qx = sa * cb * cc + ca * sb * sc;
    f32 qy = ca * sb * cc - sa * cb * sc;
    f32 qz = ca * cb * sc - sa * sb * cc;
    f32 qw = ca * cb * cc + sa * sb * sc;
    // Renormalising guards against drift. A zero-length quaternion leaves the direction at zero.
    const f32 n = sqrtf(qx * qx + qy * qy + qz * qz + qw * qw);
    RendererInstanceLight light = {};
    if (n > 0.0f) {
        qx /= n, qy /= n, qz /= n, qw /= n;
        // The direction is the quaternion applied to +Z, the third column of its rotation matrix.
        // All-zero angles give (0, 0, 1).
        light.direction = v3{2.0f * (qx * qz + qw * qy), 2.0f * (qy * qz - qw * qx), qw * qw + qz * qz - qx * qx - qy * qy};
    }
    light.color = v3{color.r, color.g, color.b};
    light.intensity = intensity;
    return light;
}

// An empty blob string reads as "", so callers can compare or copy it without checking the length.
static const char* thumb_blob_string(const StringBlob* s) { return s->len ? (const char*)s + s->offset : ""; }

// Forgets every pool target (their owners lose their pictures) and the HDR target.
static void thumb_drop_targets(EditorThumbnails* t) {
    // Each owner loses its target index and its has_pixels flag, so it must be rendered again into
    // a new target.
    for (u32 i = 0; i < t->target_count; ++i) {
        EditorThumbnailTarget* e = &t->targets[i];
        if (e->owner >= 0) {
            EditorThumbnailRequest* o = editor_thumbnails_request(t, (u32)e->owner);
            o->target = -1;
            o->has_pixels = 0;
        }
        gpu_destroy_render_target(e->render_target);
        e->render_target = 0;
        e->owner = -1;
        e->last_used = 0;
    }
    t->target_count = 0;
    if (t->hdr_target) gpu_destroy_render_target(t->hdr_target);
    t->hdr_target = 0;
}

// Returns 0 until the stage asset is ready. Settings are applied again only when the asset's
// version changes. The first application sets the size, supersample, hash, lights and the HDR
// target without dropping anything.
b32 editor_thumbnails_stage_update(EditorThumbnails* t) {
    if (!t->stage) {
        AssetLoadDesc d = {};
        d.path = EDITOR_THUMBNAIL_STAGE_PATH;
        d.type_name = "ThumbnailStageBlob";
        t->stage = asset_load(t->assets, d);
    }
    if (!asset_is_ready(t->assets, t->stage)) return 0;
    const u32 version = asset_get_version(t->assets, t->stage);
    if (t->stage_applied && version == t->stage_version) return 1;
    const ThumbnailStageBlob* stage = (const ThumbnailStageBlob*)asset_get_blob(t->assets, t->stage);
    // The previous material mesh is released only once a stage has been applied, because before
    // that nothing was loaded.
    if (t->stage_applied && t->material_mesh) asset_release(t->assets, t->material_mesh);
    t->material_mesh = 0;
    if (stage->material_mesh.path.len) {
        AssetLoadDesc d = {};
        d.path = thumb_blob_string(&stage->material_mesh.path);
        d.type_name = "ModelBlobAsset";
        t->material_mesh = asset_load(t->assets, d);
    }
    // The size is clamped into [MIN, MAX] and the supersample into [1, MAX_SUPERSAMPLE].
    u32 size = stage->size < EDITOR_THUMBNAIL_MIN_SIZE ? EDITOR_THUMBNAIL_MIN_SIZE : stage->size;
    if (size > EDITOR_THUMBNAIL_MAX_SIZE) {
        // 64 targets and the IO slots' 16 MB arenas are sized for pictures up to this edge.
        LOG_WARN("editor", "editor thumbnail: the stage's size % is above %; % is used", fa_u32(stage->size),
                 fa_u32(EDITOR_THUMBNAIL_MAX_SIZE), fa_u32(EDITOR_THUMBNAIL_MAX_SIZE));
        size = EDITOR_THUMBNAIL_MAX_SIZE;
    }
    const u32 supersample = stage->supersample <= 1 ? 1 : stage->supersample > EDITOR_THUMBNAIL_MAX_SUPERSAMPLE ? EDITOR_THUMBNAIL_MAX_SUPERSAMPLE : stage->supersample;
    // A change of edge or supersample makes every pool target and the HDR target the wrong size,
    // so all of them are dropped and made again.
    if (t->stage_applied && (size != t->size || supersample != t->supersample)) thumb_drop_targets(t);
    t->size = size;
    t->supersample = supersample;
    t->stage_version = version;
    const u64 hash = editor_thumbnails_stage_hash(stage);
    // A new stage hash marks finished thumbnails stale so they are redrawn. Failed ones go back to
    // NEW, since the new stage may let them succeed.
    if (t->stage_applied && hash != t->stage_hash) {
        for (u32 r = 0; r < t->requests.count; ++r) {
            EditorThumbnailRequest* q = editor_thumbnails_request(t, r);
            q->stale = q->state == EDITOR_THUMBNAIL_READY;
            if (q->state == EDITOR_THUMBNAIL_FAILED) q->state = EDITOR_THUMBNAIL_NEW;
        }
    }
    t->stage_hash = hash;
    RendererInstanceLights* l = &t->lighting;
    memset(l, 0, sizeof *l);
    l->lights[0] = editor_thumbnails_light(stage->key_euler_degrees, stage->key_color, stage->key_intensity);
    l->lights[1] = editor_thumbnails_light(stage->fill_euler_degrees, stage->fill_color, stage->fill_intensity);
    l->count = 2;
    l->ambient_color = v3{stage->ambient_color.r, stage->ambient_color.g, stage->ambient_color.b};
    l->ambient_intensity = stage->ambient_intensity;
    l->ev100 = stage->ev100;
    if (!t->hdr_target) {
        GpuRenderTargetDesc d = {};
        d.label = "editor thumbnail hdr";
        // The HDR target is the supersampled edge: size 128 with supersample 2 gives 256 by 256.
        d.width = d.height = size * supersample;
        d.color_attachment_count = 1;
        d.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
        d.sample_count = 1;
        d.mip_levels = 1;
        t->hdr_target = gpu_make_render_target(&d);
    }
    // These view settings must match the HDR target's single RGBA16F colour attachment. They are
    // rebuilt on every application.
    memset(&t->view_settings, 0, sizeof t->view_settings);
    t->view_settings.color_count = 1;
    t->view_settings.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    t->view_settings.sample_count = 1;
    t->view_settings.has_depth = 1;
    t->view_settings.depth_format = 0;
    t->stage_applied = 1;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Spawning

RendererModelInstanceHandle editor_thumbnails_spawn_model(EditorThumbnails* t, EditorThumbnailRenderSlot* slot, AssetHandle model,
                                                          const WorldTransform* transform) {
    // Returns 0 when the asset yields no renderer model. Only spawned instances are recorded in
    // the slot, for drawing, framing and later removal.
    ModelInstanceDesc d = {};
    d.model = renderer_model_from_asset(t->renderer, t->assets, model);
    if (!d.model) return 0;
    d.transform = *transform;
    // The layer mask keeps thumbnail subjects on their own layer, which thumbnail drawing selects.
    d.layer_mask = EDITOR_THUMBNAIL_LAYER;
    RendererModelInstanceHandle h = model_instantiate(t->renderer, &d);
    if (h) dyn_array_append(&slot->instances, &h, sizeof h);
    return h;
}

static const WorldTransform k_identity = {v3{0, 0, 0}, quat{0, 0, 0, 1}, v3{1, 1, 1}};

// Calls fn(submesh instance) for every submesh instance of the instance's first level.
template <typename Fn>
static void thumb_each_submesh(RendererState* r, RendererModelInstanceHandle h, Fn fn) {
    // The callback receives the mesh index, the submesh index and the submesh instance handle.
    // Only LOD 0 is walked, and an instance with no LODs yields nothing.
    RendererModelInstance* mi = renderer_model_instance_data(r, h);
    if (!mi || !mi->lods.count) return;
    const RendererModelLod* lod = DYN_ARRAY_AT(RendererModelLod, &mi->lods, 0);
    for (u32 m = 0; m < lod->meshes.count; ++m) {
        const RendererMeshInstance* mesh = DYN_ARRAY_AT(RendererMeshInstance, &lod->meshes, m);
        for (u32 s = 0; s < mesh->submesh_instances.count; ++s) fn(m, s, *DYN_ARRAY_AT(u64, &mesh->submesh_instances, s));
    }
}

// An existing renderer material for the asset is reused. Otherwise one is created from a ready
// blob, queued for update at the asset's version, and registered against the asset so later calls
// find it.
RendererMaterialHandle editor_thumbnails_material(EditorThumbnails* t, AssetHandle material) {
    RendererMaterialHandle h = renderer_material_for_asset(t->renderer, material);
    if (h) return h;
    MaterialBlobAsset* blob = (MaterialBlobAsset*)asset_get_blob(t->assets, material);
    if (!blob || !asset_is_ready(t->assets, material)) return 0;
    h = renderer_create_material_from_asset(t->renderer, t->assets, blob);
    if (!h) return 0;
    renderer_material_queue_update(t->renderer, h, material, asset_get_version(t->assets, material));
    renderer_material_asset_set(t->renderer, material, h);
    return h;
}

// Matches the material's shader path against the stage's skip list by length and bytes.
b32 editor_thumbnails_skip_shader(AssetSystem* assets, const ThumbnailStageBlob* stage, const MaterialBlobAsset* material) {
    (void)assets;
    const StringBlob* shader = &material->shader_source.path;
    // skip_shaders is a relative array: its data lies offset bytes past the field itself.
    const StringBlob* skip = stage->skip_shaders.size ? (const StringBlob*)((const u8*)&stage->skip_shaders + stage->skip_shaders.offset) : nullptr;
    for (u32 i = 0; i < stage->skip_shaders.size / sizeof(StringBlob); ++i)
        if (skip[i].len == shader->len && memcmp(thumb_blob_string(&skip[i]), thumb_blob_string(shader), shader->len) == 0) return 1;
    return 0;
}

// Maps a flat submesh slot, counted across all meshes in order, to a mesh and a submesh. With
// meshes of 3 and 2 submeshes, slot 4 gives mesh 1 and submesh 1. A slot past the total returns 0.
b32 model_blob_submesh_locate(const ModelBlobAsset* model, u32 slot, u32* out_mesh, u32* out_submesh) {
    const MeshBlobAsset* meshes = model->meshes.size ? (const MeshBlobAsset*)((const u8*)&model->meshes + model->meshes.offset) : nullptr;
    const u32 count = model->meshes.type_size ? model->meshes.size / model->meshes.type_size : 0;
    for (u32 m = 0; m < count; ++m) {
        const u32 n = meshes[m].submeshes.type_size ? meshes[m].submeshes.size / meshes[m].submeshes.type_size : 0;
        if (slot < n) {
            *out_mesh = m;
            *out_submesh = slot;
            return 1;
        }
        slot -= n;
    }
    return 0;
}

// The first pass spawns one instance per visible, ready model part. The second pass applies the
// materials and hidden submeshes to the instance each part refers to. Everything is allocated in
// scratch memory, which is released on both returns.
b32 editor_thumbnails_spawn_prefab(EditorThumbnails* t, EditorThumbnailRenderSlot* slot) {
    static const char* const k_names[4] = {"EcsModelRef", "EcsMaterial", "EcsVisibility", "EcsSubMesh"};
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    PrefabFlatResult flat = {};
    if (!prefab_flatten(t->assets, slot->asset, k_names, 4, &a, &flat)) {
        temp_end(&scope);
        return 0;
    }
    // Indexed by part, with one handle per flattened part.
    RendererModelInstanceHandle* spawned = (RendererModelInstanceHandle*)arena_alloc(scratch, sizeof(u64) * (flat.count + 1), 8, 1);
    for (u32 p = 0; p < flat.count; ++p) {
        const PrefabFlatPart* part = &flat.parts[p];
        const EcsModelRef* model = (const EcsModelRef*)part->components[0];
        const EcsVisibility* vis = (const EcsVisibility*)part->components[2];
        // Removed parts, parts without a model and hidden parts are skipped, as are models still
        // loading.
        if (part->removed || !model || !model->model.handle || (vis && !vis->visible)) continue;
        if (!asset_is_ready(t->assets, model->model.handle)) continue;
        WorldTransform w = {v3{part->position[0], part->position[1], part->position[2]},
                            quat{part->rotation[0], part->rotation[1], part->rotation[2], part->rotation[3]},
                            v3{part->scale[0], part->scale[1], part->scale[2]}};
        spawned[p] = editor_thumbnails_spawn_model(t, slot, model->model.handle, &w);
    }
    for (u32 p = 0; p < flat.count; ++p) {
        const PrefabFlatPart* part = &flat.parts[p];
        if (part->removed) continue;
        const EcsSubMesh* sub = (const EcsSubMesh*)part->components[3];
        u64 target = p;
        if (sub && sub->model) target = (u64)sub->model - 1;  // the flattened reference: part index + 1
        // Parts whose target has no spawned instance are skipped.
        if (target >= flat.count || !spawned[target]) continue;
        const EcsModelRef* target_model = (const EcsModelRef*)flat.parts[target].components[0];
        u32 mesh = 0, submesh = 0;
        b32 located = 0;
        if (sub && target_model) {
            const ModelBlobAsset* mb = (const ModelBlobAsset*)asset_get_blob(t->assets, target_model->model.handle);
            located = mb && model_blob_submesh_locate(mb, sub->slot, &mesh, &submesh);
        }
        const EcsMaterial* mat = (const EcsMaterial*)part->components[1];
        if (mat && mat->material.handle && asset_is_ready(t->assets, mat->material.handle)) {
            const RendererMaterialHandle m = editor_thumbnails_material(t, mat->material.handle);
            if (m) {
                // A material on a part without a submesh component applies to the whole instance.
                // With a submesh component, it applies only to the located submesh.
                if (!sub) {
                    renderer_model_instance_set_material(t->renderer, spawned[target], m);
                    continue;
                }
                if (!located) continue;
                renderer_model_instance_set_submesh_material(t->renderer, spawned[target], mesh, submesh, m);
            }
        }
        if (!sub || !located) continue;
        const EcsVisibility* vis = (const EcsVisibility*)part->components[2];
        // Only an explicitly hidden submesh goes further. That submesh is then hidden in every LOD
        // that has it.
        if (!vis || vis->visible) continue;
        RendererModelInstance* mi = renderer_model_instance_data(t->renderer, spawned[target]);
        for (u32 l = 0; mi && l < mi->lods.count; ++l) {
            const RendererModelLod* lod = DYN_ARRAY_AT(RendererModelLod, &mi->lods, l);
            if (mesh >= lod->meshes.count) continue;
            const RendererMeshInstance* mx = DYN_ARRAY_AT(RendererMeshInstance, &lod->meshes, mesh);
            if (submesh < mx->submesh_instances.count)
                renderer_set_submesh_instance_visible(t->renderer, *DYN_ARRAY_AT(u64, &mx->submesh_instances, submesh), 0);
        }
    }
    temp_end(&scope);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Inputs and framing

void editor_thumbnails_collect_inputs(EditorThumbnails* t, EditorThumbnailRequest* request, const AssetHandle* roots,
                                      u32 root_count) {
    // Walks the roots and their dependencies depth-first and records each asset with a path once.
    // The result replaces the request's inputs. A compressed asset's path gets ".zst" appended, so
    // the stat job checks the file on disk.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    DynArray stack, visited;
    Allocator a;
    allocator_from_arena(&a, scratch);
    dyn_array_init(&stack, &a, 32, sizeof(u64), 0);
    dyn_array_init(&visited, &a, 32, sizeof(u64), 0);
    u32 set_size = 64;
    // An open-addressed hash set in which 0 marks an empty cell. Handle 0 is skipped above, so it
    // never collides with the marker.
    u64* set = (u64*)arena_alloc(scratch, sizeof(u64) * set_size, 8, 1);
    for (u32 i = root_count; i > 0; --i) dyn_array_append(&stack, &roots[i - 1], sizeof(u64));
    while (stack.count) {
        const AssetHandle h = *DYN_ARRAY_AT(u64, &stack, --stack.count);
        const AssetEntry* e = asset_get_entry(t->assets, h);
        if (!h || !e || !e->path) continue;
        // Fibonacci hashing: the top bits of the product are masked to the table size, a power of
        // two.
        u32 at = (u32)(h * 0x9E3779B97F4A7C15ull >> 40) & (set_size - 1);
        b32 seen = 0;
        // The probe runs up to an empty cell, so a handle already present anywhere in its chain is
        // found.
        for (; set[at]; at = (at + 1) & (set_size - 1))
            if (set[at] == h) seen = 1;
        if (seen) continue;
        set[at] = h;
        dyn_array_append(&visited, &h, sizeof h);
        // The table doubles when it becomes half full: 32 visited handles grow 64 cells to 128.
        // The old table stays in the scratch arena until the scope ends.
        if (visited.count * 2 >= set_size) {
            // Grow the set: rehash what was visited.
            set_size *= 2;
            set = (u64*)arena_alloc(scratch, sizeof(u64) * set_size, 8, 1);
            for (u32 v = 0; v < visited.count; ++v) {
                const u64 x = *DYN_ARRAY_AT(u64, &visited, v);
                u32 k = (u32)(x * 0x9E3779B97F4A7C15ull >> 40) & (set_size - 1);
                while (set[k]) k = (k + 1) & (set_size - 1);
                set[k] = x;
            }
        }
        // Pushed in reverse so that they pop in their order.
        for (u32 d = e->dependency_count; d > 0; --d) dyn_array_append(&stack, &e->dependency_handles[d - 1], sizeof(u64));
    }
    for (u32 i = 0; i < request->input_count; ++i) allocator_free(&t->heap, request->inputs[i].path);
    if (request->inputs) allocator_free(&t->heap, request->inputs);
    request->inputs = visited.count ? (EditorThumbnailInput*)allocator_alloc(&t->heap, sizeof(EditorThumbnailInput) * visited.count, 8, 1) : nullptr;
    request->input_count = visited.count;
    for (u32 v = 0; v < visited.count; ++v) {
        const AssetHandle h = *DYN_ARRAY_AT(u64, &visited, v);
        const AssetEntry* e = asset_get_entry(t->assets, h);
        const u64 n = strlen(e->path);
        const u64 extra = e->compressed ? 4 : 0;
        char* path = (char*)allocator_alloc(&t->heap, n + extra + 1, 1, 0);
        memcpy(path, e->path, n);
        if (extra) memcpy(path + n, ".zst", 4);
        path[n + extra] = 0;
        request->inputs[v].path = path;
        request->inputs[v].asset = h;
        request->inputs[v].version = asset_get_version(t->assets, h);
    }
    // Input state 1 asks io_schedule to stat these inputs.
    request->input_state = 1;
    temp_end(&scope);
}

b32 editor_thumbnails_frame_subject(EditorThumbnails* t, const ThumbnailStageBlob* stage, EditorThumbnailRenderSlot* slot) {
    // The box starts inverted so the first merged bounds replace it.
    aabb box = {v3{FLT_MAX, FLT_MAX, FLT_MAX}, v3{-FLT_MAX, -FLT_MAX, -FLT_MAX}};
    b32 any = 0;
    for (u32 i = 0; i < slot->instances.count; ++i) {
        RendererModelInstance* mi = renderer_model_instance_data(t->renderer, *DYN_ARRAY_AT(u64, &slot->instances, i));
        if (!mi) continue;
        const aabb b = mi->world_bounds;
        // Bounds still at the FLT_MAX sentinels belong to instances with nothing measured, and are
        // skipped.
        if (b.min.x == FLT_MAX || b.min.y == FLT_MAX || b.min.z == FLT_MAX || b.max.x == -FLT_MAX || b.max.y == -FLT_MAX ||
            b.max.z == -FLT_MAX)
            continue;
        box.min = v3{fminf(box.min.x, b.min.x), fminf(box.min.y, b.min.y), fminf(box.min.z, b.min.z)};
        box.max = v3{fmaxf(box.max.x, b.max.x), fmaxf(box.max.y, b.max.y), fmaxf(box.max.z, b.max.z)};
        any = 1;
    }
    if (!any) return 0;
    const f32 diagonal = v3_length(v3_sub(box.max, box.min));
    // A point-sized or NaN box cannot be framed.
    if (!(diagonal > 0.0f)) return 0;
    const v3 c = v3_scale(v3_add(box.min, box.max), 0.5f);
    const f32 yaw = stage->yaw_degrees * THUMB_PI / 180.0f, pitch = stage->pitch_degrees * THUMB_PI / 180.0f;
    // v points from the subject to the camera, and f is the view direction.
    const v3 v = v3{sinf(yaw) * cosf(pitch), sinf(pitch), cosf(yaw) * cosf(pitch)};
    const v3 f = v3_scale(v3_normalize_or_zero(v), -1.0f);
    v3 right = v3_normalize_or_zero(v3_cross(f, v3{0, 1, 0}));
    // Looking straight up or down makes the cross product vanish, so +X stands in as right.
    if (v3_length_sq(right) == 0.0f) right = v3{1, 0, 0};
    const v3 up = v3_cross(right, f);
    const f32 tan_half = tanf(stage->fov_degrees * THUMB_PI / 360.0f);
    f32 d1 = 0.0f, d2 = 0.0f;
    for (u32 k = 0; k < 8; ++k) {
        const v3 corner = v3{k & 1 ? box.max.x : box.min.x, k & 2 ? box.max.y : box.min.y, k & 4 ? box.max.z : box.min.z};
        const v3 o = v3_sub(corner, c);
        const f32 x = v3_dot(o, right), y = v3_dot(o, up), z = v3_dot(o, f);
        // The distance from the centre at which this corner sits inside the field of view is
        // max(|x|, |y|)/tan_half, less its depth along f. For example, x = 1 at a 60° FOV
        // (tan_half about 0.577) with z = 0 needs about 1.73.
        const f32 fit = fmaxf(fabsf(x), fabsf(y)) / tan_half - z;
        if (fit > d1) d1 = fit;
        if (fabsf(z) > d2) d2 = fabsf(z);
    }
    // d2 keeps the camera beyond the box's extent along the view axis, with a small margin.
    d2 += 0.001f;
    const f32 d = fmaxf(d1 * stage->padding, d2);
    Camera cam;
    CameraInitDesc cd = {};
    cd.position = v3_sub(c, v3_scale(f, d));
    cd.target = c;
    cd.fov = stage->fov_degrees;
    camera_init(&cam, &cd);
    const f32 r = fmaxf(diagonal * 0.5f, 0.001f);
    // Near and far planes hug the bounding sphere. For d = 10 and r = 2 they are 4 and 24. Near
    // never drops below 0.0005·d.
    cam.near_plane = 0.5f * fmaxf(d - r, 0.001f * d);
    cam.far_plane = 2.0f * (r + d);
    const u32 px = t->size * t->supersample;
    camera_update(&cam, px, px);
    renderer_view_setup(&slot->view, &cam, nullptr, px, px, 1, nullptr);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Preparation

void editor_thumbnails_prepare(EditorThumbnails* t, const ThumbnailStageBlob* stage, EditorThumbnailRenderSlot* slot) {
    // Checks run in order: load failure, timeout, not yet ready. A timeout fails even an asset
    // that is still loading. Materials also wait for the stage's material mesh. On success the
    // subject is spawned, its submeshes are listed, the camera is framed, and the inputs are
    // collected for the cache.
    EditorThumbnailRequest* q = editor_thumbnails_request(t, (u32)slot->request);
    const u32 state = asset_get_state(t->assets, slot->asset);
    if (state == ASSET_STATE_FAILED) return editor_thumbnails_fail(t, slot, "the asset failed to load");
    if ((f64)os_time_diff_ns(os_now_ns(), slot->started) / 1e9 > (f64)stage->timeout_seconds)
        return editor_thumbnails_fail(t, slot, "timed out");
    if (state != ASSET_STATE_READY) return;
    if (q->kind == EDITOR_THUMBNAIL_MATERIAL && !asset_is_ready(t->assets, t->material_mesh)) return;
    if (q->kind == EDITOR_THUMBNAIL_MODEL) {
        editor_thumbnails_spawn_model(t, slot, slot->asset, &k_identity);
    } else if (q->kind == EDITOR_THUMBNAIL_MATERIAL) {
        const MaterialBlobAsset* mb = (const MaterialBlobAsset*)asset_get_blob(t->assets, slot->asset);
        if (editor_thumbnails_skip_shader(t->assets, stage, mb)) return editor_thumbnails_fail(t, slot, "not a surface material");
        const RendererMaterialHandle m = editor_thumbnails_material(t, slot->asset);
        if (!m) return editor_thumbnails_fail(t, slot, "no renderer material");
        const RendererModelInstanceHandle h = editor_thumbnails_spawn_model(t, slot, t->material_mesh, &k_identity);
        if (h) renderer_model_instance_set_material(t->renderer, h, m);
    } else if (!editor_thumbnails_spawn_prefab(t, slot)) {
        return editor_thumbnails_fail(t, slot, "the prefab did not flatten");
    }
    slot->draw_list.count = 0;
    for (u32 i = 0; i < slot->instances.count; ++i)
        thumb_each_submesh(t->renderer, *DYN_ARRAY_AT(u64, &slot->instances, i),
                           [&](u32, u32, u64 sub) { dyn_array_append(&slot->draw_list, &sub, sizeof sub); });
    if (!slot->draw_list.count || !editor_thumbnails_frame_subject(t, stage, slot)) return editor_thumbnails_fail(t, slot, "nothing renderable");
    if (!renderer_instances_ready(t->renderer, (const u64*)slot->draw_list.data, slot->draw_list.count))
        return editor_thumbnails_fail(t, slot, "it draws only inside its own pass or with a renderer feature");
    AssetHandle roots[2] = {slot->asset, t->material_mesh};
    // A material thumbnail depends on the material mesh too, so both roots are collected.
    editor_thumbnails_collect_inputs(t, q, roots, q->kind == EDITOR_THUMBNAIL_MATERIAL ? 2 : 1);
    slot->prepared = 1;
}

// ---------------------------------------------------------------------------------------------
// The resolve on the GPU stand-in: the reference runs for every executed draw of the pipeline, so
// the thumbnail target's host texels hold the real picture.

static f32 thumb_half_to_f32(u16 h) {
    // Converts an IEEE half to a float. Exponent 31 maps to infinity or NaN. Others are rebiased
    // by 112 (127 − 15): 0x3C00 has exponent 15 and gives 1.0f.
    const u32 sign = (u32)(h >> 15) << 31, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    u32 bits;
    if (exponent == 0) {
        f32 v = (f32)mantissa * (1.0f / 16777216.0f);  // subnormal: m x 2^-24
        return sign ? -v : v;
    }
    if (exponent == 31) bits = sign | 0x7F800000u | (mantissa << 13);
    else bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    f32 out;
    memcpy(&out, &bits, sizeof out);
    return out;
}

// Values compared against the shim's texture view format field.
enum : u32 { THUMB_DXGI_RGBA16F = 10, THUMB_DXGI_RGBA32F = 2 };

// Reads one channel from a row-pitched view. RGBA16F texels are 8 bytes, RGBA32F texels 16 bytes,
// and any other format is read as one 4-byte float.
static f32 thumb_texel(const D3d12ShimTextureView* v, u32 x, u32 y, u32 channel) {
    const u8* row = v->texels + (u64)y * v->row_pitch;
    if (v->format == THUMB_DXGI_RGBA16F) {
        u16 h;
        memcpy(&h, row + (u64)x * 8 + channel * 2, 2);
        return thumb_half_to_f32(h);
    }
    if (v->format == THUMB_DXGI_RGBA32F) {
        f32 f;
        memcpy(&f, row + (u64)x * 16 + channel * 4, 4);
        return f;
    }
    f32 f;  // single-channel 4-byte floats (depth)
    memcpy(&f, row + (u64)x * 4, 4);
    return f;
}

// Runs on the CPU when the shim executes the resolve draw. It checks the uniform block, both
// source textures and the output before use, and returns without writing if any is missing or
// smaller than output size × supersample.
static void thumb_resolve_program(const D3d12ShimDraw* d, void* user) {
    (void)user;
    if (d->constant_count < 1 || !d->constants[0].bytes || d->constants[0].size < sizeof(EditorThumbnailResolveBlock) ||
        d->texture_count < 2 || !d->textures[0].texels || !d->textures[1].texels || d->target_count < 1 || !d->targets[0].texels)
        return;
    EditorThumbnailResolveBlock block;
    memcpy(&block, d->constants[0].bytes, sizeof block);
    // The supersample is clamped to 1..4 before any size checks or allocation.
    const u32 s = block.supersample < 1 ? 1 : block.supersample > 4 ? 4 : block.supersample;
    const D3d12ShimAttachment* out = &d->targets[0];
    const D3d12ShimTextureView* color = &d->textures[0];
    const D3d12ShimTextureView* depth = &d->textures[1];
    const u32 width = out->width, height = out->height;
    if (color->width < width * s || color->height < height * s || depth->width < width * s || depth->height < height * s) return;
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    const u64 texels = (u64)width * s * height * s;
    // The colour source holds 4 floats per source texel (16 bytes) and the depth source 1 float.
    // Both are row-major at the supersampled width.
    f32* c = (f32*)arena_alloc(scratch, texels * 16, 16, 0);
    f32* z = (f32*)arena_alloc(scratch, texels * 4, 16, 0);
    u8* pixels = (u8*)arena_alloc(scratch, (u64)width * height * 4, 16, 0);
    for (u32 y = 0; y < height * s; ++y) {
        for (u32 x = 0; x < width * s; ++x) {
            const u64 i = (u64)y * width * s + x;
            for (u32 ch = 0; ch < 4; ++ch) c[i * 4 + ch] = thumb_texel(color, x, y, ch);
            z[i] = thumb_texel(depth, x, y, 0);
        }
    }
    editor_thumbnail_resolve_ref(c, z, s, block.tonemap, width, height, pixels);
    // Rows are copied one at a time because the output's row pitch may exceed width·4.
    for (u32 y = 0; y < height; ++y) memcpy(out->texels + (u64)y * out->row_pitch, pixels + (u64)y * width * 4, (u64)width * 4);
    temp_end(&scope);
}

// Names the resolve pipeline's state for the stand-in once it is compiled.
static void thumb_resolve_name(EditorThumbnails* t) {
    // Retries every record until the pipeline state exists, then registers the program once.
    if (t->resolve_named) return;
    const GpuPipelineRecord* record = gpu_pipeline_record(gpu_pipeline_bits(t->resolve_pipeline));
    if (!record || !record->pipeline_state) return;
    d3d12_shim_name_pipeline(record->pipeline_state, "editor_thumbnail_resolve");
    d3d12_shim_register_draw_program("editor_thumbnail_resolve", thumb_resolve_program, nullptr);
    t->resolve_named = 1;
}

// ---------------------------------------------------------------------------------------------
// Rendering

static void thumb_render(EditorThumbnails* t, const ThumbnailStageBlob* stage, EditorThumbnailRenderSlot* slot,
                         const RendererDrawInstancesDesc* draw) {
    // The first pass draws the subject into the shared HDR target. The second pass resolves that
    // into the request's pool target. Reading the whole target back sets needs_write, which
    // io_schedule turns into a cache write.
    EditorThumbnailRequest* q = editor_thumbnails_request(t, (u32)slot->request);
    GpuPassDesc hdr = {};
    hdr.render_target = t->hdr_target;
    hdr.clear_depth = 0.0f;
    renderer_begin_view_pass(t->renderer, &hdr, &t->view_settings);
    renderer_draw_instances(t->renderer, draw);
    renderer_end_view_pass(t->renderer);

    const GpuRenderTarget target = t->targets[q->target].render_target;
    GpuPassDesc pass = {};
    pass.render_target = target;
    // The pass loads the existing contents and the three-vertex draw writes the resolved picture.
    pass.load_color = 1;
    pass.load_depth = 1;
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(t->resolve_pipeline);
    GpuBindings b = {};
    b.texture_count = 2;
    b.textures[0] = gpu_get_render_target_texture(t->hdr_target, 0);
    b.textures[1] = gpu_get_render_target_depth_texture(t->hdr_target);
    gpu_apply_bindings(&b);
    // The block carries the supersample and the stage's tonemap for the resolve shader and for
    // thumb_resolve_program.
    EditorThumbnailResolveBlock block = {t->supersample, stage->tonemap, {0, 0}};
    gpu_apply_uniform_data(0, &block, sizeof block);
    gpu_draw(3, 1);
    gpu_end_pass();
    GpuReadRegion whole = {};
    gpu_queue_render_target_read(target, &whole);
    q->needs_write = 1;
    q->has_pixels = 1;
    // Stamps the target with the current frame as its last use.
    t->targets[q->target].last_used = t->frame;
    slot->rendered = 1;
}

// Pictures read from disk are uploaded first, even when nothing can be drawn this frame. Only
// ready, prepared, unrendered slots draw, and at most RENDERS_PER_FRAME of them.
void editor_thumbnails_record(RendererState* r, const RendererRecordContext* context, void* user) {
    (void)r;
    (void)context;
    EditorThumbnails* t = (EditorThumbnails*)user;
    editor_thumbnails_upload(t);
    if (!t->renderer || gpu_pipeline_state(t->resolve_pipeline) != GPU_PIPELINE_READY) return;
    const ThumbnailStageBlob* stage = (const ThumbnailStageBlob*)asset_get_blob(t->assets, t->stage);
    if (!stage || !t->hdr_target) return;
    thumb_resolve_name(t);
    u32 rendered = 0;
    for (EditorThumbnailRenderSlot& s : t->render_slots) {
        if (rendered >= EDITOR_THUMBNAIL_RENDERS_PER_FRAME) break;
        if (s.request < 0 || !s.prepared || s.rendered) continue;
        RendererDrawInstancesDesc draw = {};
        draw.view = &s.view;
        draw.instances = (const u64*)s.draw_list.data;
        draw.count = s.draw_list.count;
        draw.layer_mask = EDITOR_THUMBNAIL_LAYER;
        draw.lights = &t->lighting;
        // A draw that is not ready resets the settle count, so the wait restarts.
        if (!renderer_draw_instances_ready(t->renderer, &t->view_settings, &draw)) {
            s.settle = 0;
            continue;
        }
        // The subject renders on its (settle_frames + 1)th consecutive ready frame. With
        // settle_frames = 2, counts 0 and 1 wait and count 2 renders.
        if (s.settle++ < stage->settle_frames) continue;
        // A request without a pool target waits and keeps its settle count.
        if (editor_thumbnails_request(t, (u32)s.request)->target < 0) continue;
        thumb_render(t, stage, &s, &draw);
        ++rendered;
    }
}
