// The editor's fly camera and framing (see ecs_editor_camera.h).
#include "engine/ecs/ecs_editor/ecs_editor_camera.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_commands.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_stage.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/host/kx_window.h"
#include "engine/input_state.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/models/renderer_model.h"
#include "engine/rendering/models/renderer_submesh.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"
#include "lib/transform.h"

// At this rate, 100 pixels of mouse motion turn the view by 0.2 radians.
static const f32 EDITOR_FLY_LOOK_RATE = 0.002f;    // radians per pixel
static const f32 EDITOR_FLY_TO_RATE = 12.0f;       // glide: the share 1 - e^(-12 dt) per frame
// The glide stops and snaps exactly onto the target once the remaining distance is under this many
// units.
static const f32 EDITOR_FLY_TO_SNAP = 0.02f;
static const f32 EDITOR_FRAME_MARGIN = 1.3f;       // framed spheres fill 1/1.3 of the view
static const f32 EDITOR_FRAME_NO_BOUNDS = 6.0f;    // distance behind an entity without bounds
static const f32 EDITOR_FRAME_MIN_RADIUS = 1e-4f;
static const f32 EDITOR_FRAME_POINT_HALF = 0.5f;   // the box of a target without bounds
// Key indices are alphabet offsets into input->keys, counted from A at 0.
enum { EDITOR_KEY_A = 0, EDITOR_KEY_D = 3, EDITOR_KEY_S = 18, EDITOR_KEY_W = 22 };

// The mouse-look flag: one for the whole process, as the cursor lock it goes with.
static u32 g_fly_looking;

// The view direction is the rotated local +Z axis negated, which is why W moves along -back.
static v3 editor_back(quat q) { return quat_rotate(q, v3{0.0f, 0.0f, 1.0f}); }
static v3 editor_right(quat q) { return quat_rotate(q, v3{1.0f, 0.0f, 0.0f}); }

// The yaw and pitch are recovered from the camera's back vector. The asin argument is clamped to
// [-1, 1] so that rounding cannot yield NaN. For the identity rotation, back is (0,0,1), giving
// yaw = atan2(0,1) = 0 and pitch = asin(0) = 0.
void fly_camera_yaw_pitch(EcsEditorFlyCamera* fly, const Camera* camera) {
    fly->position[0] = camera->pos.x;
    fly->position[1] = camera->pos.y;
    fly->position[2] = camera->pos.z;
    v3 b = editor_back(quat_normalize_or_zero(camera->rot));
    fly->yaw = atan2f(b.x, b.z);
    f32 s = -b.y < -1.0f ? -1.0f : (-b.y > 1.0f ? 1.0f : -b.y);
    fly->pitch = asinf(s);
}

b32 fly_camera_looking(void) { return g_fly_looking; }

// A right-button press starts mouse-look and locks the cursor, and the release ends both. The
// frame of the press applies no mouse motion. With null input the camera still receives the
// clamped rotation and the stored position.
void fly_camera_update(EcsEditorFlyCamera* fly, Camera* camera, const InputSystem* input, f32 dt) {
    b32 went_down = 0;
    if (input) {
        const InputButton* right = &input->keys[KX_KEY_MOUSE_RIGHT];
        if (right->pressed) {
            went_down = 1;
            g_fly_looking = 1;
            kx_cursor_lock(1);
        } else if (right->released) {
            g_fly_looking = 0;
            kx_cursor_lock(0);
        }
        if (g_fly_looking && !went_down) {
            fly->yaw -= EDITOR_FLY_LOOK_RATE * input->mouse_dx;
            fly->pitch -= EDITOR_FLY_LOOK_RATE * input->mouse_dy;
        }
    }
    // Never over the top: the pitch stays within 89 degrees; a pitch that is not a number (from a
    // pointer motion that was not one) looks down rather than spreading to the camera.
    if (fly->pitch != fly->pitch) fly->pitch = -EDITOR_FLY_PITCH_LIMIT;
    else if (fly->pitch > EDITOR_FLY_PITCH_LIMIT) fly->pitch = EDITOR_FLY_PITCH_LIMIT;
    else if (fly->pitch < -EDITOR_FLY_PITCH_LIMIT) fly->pitch = -EDITOR_FLY_PITCH_LIMIT;

    // Half-angle quaternions are built about Y for yaw and about X for pitch. Because q = yaw *
    // pitch, the pitch acts inside the yaw-turned frame, which keeps the horizon level.
    quat q_yaw = {0.0f, sinf(fly->yaw * 0.5f), 0.0f, cosf(fly->yaw * 0.5f)};
    quat q_pitch = {sinf(fly->pitch * 0.5f), 0.0f, 0.0f, cosf(fly->pitch * 0.5f)};
    quat q = quat_mul(q_yaw, q_pitch);
    camera->rot = q;

    // Keys move the camera only while looking. W and S cancel each other out. Back and right are
    // perpendicular unit vectors, so W plus D moves step·√2.
    if (input && g_fly_looking) {
        f32 step = fly->speed * dt;
        v3 back = editor_back(q), right = editor_right(q);
        v3 p = {fly->position[0], fly->position[1], fly->position[2]};
        if (input->keys[EDITOR_KEY_W].down) p = v3_madd(p, back, -step);
        if (input->keys[EDITOR_KEY_S].down) p = v3_madd(p, back, step);
        if (input->keys[EDITOR_KEY_A].down) p = v3_madd(p, right, -step);
        if (input->keys[EDITOR_KEY_D].down) p = v3_madd(p, right, step);
        fly->position[0] = p.x;
        fly->position[1] = p.y;
        fly->position[2] = p.z;
    }
    camera->pos = v3{fly->position[0], fly->position[1], fly->position[2]};
}

void editor_fly_to_step(EcsEditor* e, f32 dt) {
    if (!e->fly_to_active) return;
    f32* p = e->fly.position;
    const f32* t = e->fly_to_target;
    // The share depends on dt, so the glide is frame-rate independent. At dt = 1/60 the share is 1
    // - e^-0.2 ≈ 0.181, so 10 units of gap shrink to about 8.19 in one frame.
    f32 share = 1.0f - expf(-EDITOR_FLY_TO_RATE * dt);
    for (u32 i = 0; i < 3; ++i) p[i] += (t[i] - p[i]) * share;
    f32 dx = t[0] - p[0], dy = t[1] - p[1], dz = t[2] - p[2];
    if (sqrtf(dx * dx + dy * dy + dz * dz) < EDITOR_FLY_TO_SNAP) {
        memcpy(p, t, sizeof(f32) * 3);
        e->fly_to_active = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Bounds and framing

b32 editor_entity_bounds(EcsWorld* world, RendererState* renderer, EcsEntity entity, v3* centre, f32* radius) {
    // Returns 0 for a null world or renderer, entity 0, a dead entity, a missing model or
    // transform, a model without meshes, or when no submesh is loaded.
    if (!world || !renderer || !entity || !ecs_entity_is_alive(world, entity)) return 0;
    const EcsModel* model = (const EcsModel*)ecs_get(world, entity, ECS_COMPONENT_REGISTER(world, EcsModel));
    const WorldTransform* wt = (const WorldTransform*)ecs_get(world, entity, ECS_COMPONENT_REGISTER(world, WorldTransform));
    if (!model || !wt) return 0;
    RendererModel* m = renderer_model_data(renderer, model->model);
    if (!m || m->meshes.count == 0) return 0;
    // The box starts inverted, so the first submesh sets it. Each submesh's maximum is its minimum
    // plus its extent, and submeshes without data are skipped.
    v3 lo = {INFINITY, INFINITY, INFINITY}, hi = {-INFINITY, -INFINITY, -INFINITY};
    b32 any = 0;
    const RendererMesh* meshes = (const RendererMesh*)m->meshes.data;
    for (u32 i = 0; i < m->meshes.count; ++i) {
        const RendererSubmeshHandle* subs = (const RendererSubmeshHandle*)meshes[i].submeshes.data;
        for (u32 k = 0; k < meshes[i].submeshes.count; ++k) {
            if (!renderer_submesh_data(renderer, subs[k])) continue;
            RendererSubmeshInfo info;
            renderer_submesh_info(renderer, subs[k], &info);
            for (u32 a = 0; a < 3; ++a) {
                f32 mn = v3_at(info.bounds_min, a), mx = mn + v3_at(info.bounds_extent, a);
                if (mn < v3_at(lo, a)) v3_set_at(&lo, a, mn);
                if (mx > v3_at(hi, a)) v3_set_at(&hi, a, mx);
            }
            any = 1;
        }
    }
    if (!any) return 0;
    // The local box into the world: rotation columns scaled, then each world axis takes, over the
    // local axes, the smaller and the larger of entry times minimum and entry times maximum.
    quat q = quat_normalize_or_zero(wt->rotation);
    v3 col[3] = {v3_scale(quat_rotate(q, v3{1, 0, 0}), wt->scale.x), v3_scale(quat_rotate(q, v3{0, 1, 0}), wt->scale.y),
                 v3_scale(quat_rotate(q, v3{0, 0, 1}), wt->scale.z)};
    v3 wlo = wt->position, whi = wt->position;
    // Entry (r, c) is row r of rotation column c. With identity rotation, scale.x = -2 and a local
    // x range of [-1, 1], the entry is -2, so a = 2 and b = -2. The min/max choice still gives a
    // world range of [-2, 2].
    for (u32 r = 0; r < 3; ++r)
        for (u32 c = 0; c < 3; ++c) {
            f32 e = v3_at(col[c], r);
            f32 a = e * v3_at(lo, c), b = e * v3_at(hi, c);
            v3_set_at(&wlo, r, v3_at(wlo, r) + (a < b ? a : b));
            v3_set_at(&whi, r, v3_at(whi, r) + (a < b ? b : a));
        }
    *centre = v3_scale(v3_add(wlo, whi), 0.5f);
    *radius = 0.5f * v3_length(v3_sub(whi, wlo));
    return 1;
}

f32 editor_frame_distance(const Camera* camera, f32 radius) {
    // A non-positive aspect falls back to 1. The half-height in tangent units is clamped from
    // below, and NaN is clamped too because the test is written as !(half > min).
    CameraTangents t = camera_tan_extents(camera, camera->aspect > 0.0f ? camera->aspect : 1.0f);
    f32 half = (t.top - t.bottom) * 0.5f;
    if (!(half > EDITOR_FRAME_MIN_RADIUS)) half = EDITOR_FRAME_MIN_RADIUS;
    // With tangents top 0.5 and bottom -0.5, half is 0.5, and a radius of 2 gives 2 / 0.5 * 1.3 =
    // 5.2.
    f32 distance = radius / half * EDITOR_FRAME_MARGIN;
    // If the sphere's far side would pass the far plane, the distance becomes the larger of the
    // near plane and half the far plane. For example, far 10, distance 8 and radius 4 give 12 >
    // 10, so the distance becomes 5.
    if (camera->far_plane > 0.0f && camera->far_plane < distance + radius) {
        f32 half_far = camera->far_plane * 0.5f;
        distance = camera->near_plane > half_far ? camera->near_plane : half_far;
    }
    return distance;
}

// This only sets the target and raises the flag; editor_fly_to_step performs the movement over the
// following frames.
static void editor_fly_to(EcsEditor* editor, v3 target) {
    editor->fly_to_target[0] = target.x;
    editor->fly_to_target[1] = target.y;
    editor->fly_to_target[2] = target.z;
    editor->fly_to_active = 1;
}

// The camera keeps its orientation and glides to a point behind the target along its view. An
// entity without usable bounds is viewed from 6 units behind its position, or behind the origin if
// it has no transform.
void ecs_editor_frame_entity(EcsEditor* editor, EcsWorld* world, RendererState* renderer, const Camera* camera,
                             EcsEntity entity) {
    if (!camera || !entity) return;
    v3 back = editor_back(quat_normalize_or_zero(camera->rot));
    v3 centre;
    f32 radius = 0.0f;
    if (editor_entity_bounds(world, renderer, entity, &centre, &radius) && radius > EDITOR_FRAME_MIN_RADIUS) {
        editor_fly_to(editor, v3_madd(centre, back, editor_frame_distance(camera, radius)));
        return;
    }
    const WorldTransform* wt =
        world && ecs_entity_is_alive(world, entity)
            ? (const WorldTransform*)ecs_get(world, entity, ECS_COMPONENT_REGISTER(world, WorldTransform))
            : nullptr;
    v3 at = wt ? wt->position : v3{0.0f, 0.0f, 0.0f};
    editor_fly_to(editor, v3_madd(at, back, EDITOR_FRAME_NO_BOUNDS));
}

// Grows the box by the cube around a sphere.
static void editor_box_add(v3* lo, v3* hi, v3 c, f32 r) {
    // The box grows by the cube of side 2r around the sphere on each axis.
    for (u32 a = 0; a < 3; ++a) {
        if (v3_at(c, a) - r < v3_at(*lo, a)) v3_set_at(lo, a, v3_at(c, a) - r);
        if (v3_at(c, a) + r > v3_at(*hi, a)) v3_set_at(hi, a, v3_at(c, a) + r);
    }
}

// The glide that shows the whole box: its centre, seen from the distance of the sphere through
// the box's corners.
static void editor_frame_box(EcsEditor* editor, const Camera* camera, v3 lo, v3 hi) {
    v3 centre = v3_scale(v3_add(lo, hi), 0.5f);
    // The radius runs from the centre to a corner, so the whole box fits within the framed sphere.
    f32 radius = v3_length(v3_sub(hi, centre));
    v3 back = editor_back(quat_normalize_or_zero(camera->rot));
    editor_fly_to(editor, v3_madd(centre, back, editor_frame_distance(camera, radius)));
}

// Returns -1 when no camera is found, 0 when no entity contributed, and 1 after starting a glide.
// The camera is column 0 of the first non-empty batch of camera_query. A null renderer is looked
// up as the world's "RendererState" resource.
i32 ecs_editor_frame_entities(EcsEditor* editor, RendererState* renderer, const EcsEntity* ids, u32 count) {
    EcsWorld* w = editor->world;
    const Camera* camera = nullptr;
    if (editor->camera_query) {
        EcsIter it;
        ecs_iter_init(&it, editor->camera_query);
        while (!camera && ecs_iter_next(&it))
            if (it.count) camera = (const Camera*)ecs_iter_column(&it, 0);
    }
    if (!camera) return -1;
    if (!renderer) {
        i32 id = ecs_resource_find(w, "RendererState");
        renderer = id ? (RendererState*)ecs_resource_get(w, id) : nullptr;
    }
    // A single id always returns 1 through the single-entity path, even when that entity has no
    // transform. A count of 0 falls through the loop and returns 0.
    if (count == 1) {
        ecs_editor_frame_entity(editor, w, renderer, camera, ids[0]);
        return 1;
    }
    v3 lo = {INFINITY, INFINITY, INFINITY}, hi = {-INFINITY, -INFINITY, -INFINITY};
    b32 any = 0;
    EcsComponentId world_id = ECS_COMPONENT_REGISTER(w, WorldTransform);
    for (u32 i = 0; i < count; ++i) {
        v3 c;
        f32 r = 0.0f;
        if (!editor_entity_bounds(w, renderer, ids[i], &c, &r)) {
            const WorldTransform* wt =
                ecs_entity_is_alive(w, ids[i]) ? (const WorldTransform*)ecs_get(w, ids[i], world_id) : nullptr;
            // An entity without bounds but with a transform counts as a box of half-size 0.5
            // around its position, while one without either is skipped.
            if (!wt) continue;
            c = wt->position;
            r = EDITOR_FRAME_POINT_HALF;
        }
        editor_box_add(&lo, &hi, c, r);
        any = 1;
    }
    if (!any) return 0;
    editor_frame_box(editor, camera, lo, hi);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The prefab stage's view

// Frames the open stage's entities that have bounds; false while none has (the instance may
// still wait for its models).
static b32 editor_frame_stage(EcsEditor* editor, RendererState* renderer, const Camera* camera, EcsEntity root) {
    EditorCore* core = &editor->core;
    // The subtree lists come from the thread's scratch arena, and the temp scope releases them at
    // the end. Unlike ecs_editor_frame_entities, entities without bounds are left out here.
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    EditorSubtrees trees;
    editor_collect_subtrees(core, &root, 1, &scratch, &trees);
    v3 lo = {INFINITY, INFINITY, INFINITY}, hi = {-INFINITY, -INFINITY, -INFINITY};
    b32 any = 0;
    for (u32 i = 0; i < trees.all.count; ++i) {
        v3 c;
        f32 r = 0.0f;
        if (!editor_entity_bounds(editor->world, renderer, trees.all.items[i], &c, &r)) continue;
        editor_box_add(&lo, &hi, c, r);
        any = 1;
    }
    if (any) editor_frame_box(editor, camera, lo, hi);
    temp_end(&scope);
    return any;
}

void ecs_editor_stage_view_sync(EcsEditor* editor, const EcsEditorFrame* frame, RendererState* renderer) {
    EditorCore* core = &editor->core;
    const i32 open = core->stage_open ? 1 : 0;
    // On each opening or closing of the stage, any pending framing and glide are reset. The fly
    // camera is saved when the stage opens and restored when it closes, so the scene view returns
    // to where it was.
    if (open != editor->stage_was_open) {
        editor->stage_was_open = open;
        editor->stage_framed = 0;
        editor->fly_to_active = 0;
        if (open) editor->saved_fly_camera = editor->fly;
        else editor->fly = editor->saved_fly_camera;
    }
    // The commands are synced on every call, before the early return below.
    ecs_editor_commands_sync(editor);
    if (!open || editor->stage_framed || !frame || !frame->camera) return;
    const EcsEntity root = editor_prefab_stage_parent(core, nullptr);
    // stage_framed is set only once framing succeeds, so the stage is retried on later calls until
    // its models supply bounds.
    if (root && editor_frame_stage(editor, renderer, frame->camera, root)) editor->stage_framed = 1;
}
