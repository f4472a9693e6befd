// The editor's transform gizmo (see ecs_editor_gizmo.h).
#include "engine/ecs/ecs_editor/ecs_editor_gizmo.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/input_state.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/features/gizmos/gizmos.h"
#include "engine/ui/ui_pointer.h"
#include "lib/transform.h"
#include "lib/undo.h"

static const f32 GIZMO_PIXELS = 110.0f;           // the gizmo's length on screen
static const f32 GIZMO_HIT_DISTANCE2 = 256.0f;    // 16 pixels, squared
static const f32 GIZMO_RING_STEP = 0.06544985f;   // pi / 48
enum { GIZMO_RING_SAMPLES = 25 };
static const f32 GIZMO_QUARTER_TURN = 1.5707964f;
static const f32 GIZMO_MIN_SCALE = 0.05f;
static const v4 GIZMO_AXIS_COLORS[3] = {{1.0f, 0.2f, 0.2f, 1.0f}, {0.2f, 1.0f, 0.2f, 1.0f}, {0.3f, 0.4f, 1.0f, 1.0f}};
static const v4 GIZMO_HIGHLIGHT = {1.0f, 1.0f, 0.3f, 1.0f};
static const v4 GIZMO_BACKING = {0.55f, 0.62f, 0.85f, 0.28f};

static v3 gizmo_unit(u32 i) { return i == 0 ? v3{1, 0, 0} : (i == 1 ? v3{0, 1, 0} : v3{0, 0, 1}); }
static v2 gizmo_sub2(v2 a, v2 b) { return v2{a.x - b.x, a.y - b.y}; }
static f32 gizmo_dot2(v2 a, v2 b) { return a.x * b.x + a.y * b.y; }

static v2 gizmo_project(const Camera* c, v3 p, u32 width, u32 height) {
    v2 out;
    camera_world_to_screen(c, p, width, height, &out.x, &out.y);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Helpers

f32 point_segment_distance2(v2 p, v2 a, v2 b) {
    v2 ab = gizmo_sub2(b, a), ap = gizmo_sub2(p, a);
    f32 len2 = gizmo_dot2(ab, ab);
    f32 t = 0.0f;
    if (len2 > 1e-6f) {
        t = gizmo_dot2(ap, ab) / len2;
        t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    }
    v2 d = {ap.x - ab.x * t, ap.y - ab.y * t};
    return gizmo_dot2(d, d);
}

quat quat_from_axes(v3 x, v3 y, v3 z) {
    // Matrix m[row][col] with the axes as columns.
    f32 m00 = x.x, m10 = x.y, m20 = x.z;
    f32 m01 = y.x, m11 = y.y, m21 = y.z;
    f32 m02 = z.x, m12 = z.y, m22 = z.z;
    f32 trace = m00 + m11 + m22;
    quat q;
    if (trace >= 0.0f) {
        f32 s = sqrtf(trace + 1.0f);
        q.w = s * 0.5f;
        f32 k = 0.5f / s;
        q.x = (m21 - m12) * k;
        q.y = (m02 - m20) * k;
        q.z = (m10 - m01) * k;
    } else if (m00 >= m11 && m00 >= m22) {
        f32 s = sqrtf(1.0f + m00 - m11 - m22);
        f32 k = 0.5f / s;
        q.x = s * 0.5f;
        q.y = (m01 + m10) * k;
        q.z = (m02 + m20) * k;
        q.w = (m21 - m12) * k;
    } else if (m11 >= m22) {
        f32 s = sqrtf(1.0f + m11 - m00 - m22);
        f32 k = 0.5f / s;
        q.x = (m01 + m10) * k;
        q.y = s * 0.5f;
        q.z = (m12 + m21) * k;
        q.w = (m02 - m20) * k;
    } else {
        f32 s = sqrtf(1.0f + m22 - m00 - m11);
        f32 k = 0.5f / s;
        q.x = (m02 + m20) * k;
        q.y = (m12 + m21) * k;
        q.z = s * 0.5f;
        q.w = (m10 - m01) * k;
    }
    return quat_normalize_or_identity(q);
}

// ---------------------------------------------------------------------------------------------
// Pivot, size and hit tests

static const WorldTransform* gizmo_world(EcsWorld* w, EcsEntity e) {
    if (!e || !ecs_entity_is_alive(w, e)) return nullptr;
    return (const WorldTransform*)ecs_get(w, e, ECS_COMPONENT_REGISTER(w, WorldTransform));
}

b32 editor_gizmo_pivot(EcsWorld* world, const EditorSelection* selection, u32 world_space, v3* pivot, quat* orientation) {
    if (!selection || selection->count == 0) return 0;
    const WorldTransform* first = gizmo_world(world, selection->ids[0]);
    *orientation = (!world_space && first) ? quat_normalize_or_identity(first->rotation) : quat_identity();
    if (selection->count == 1) {
        if (!first) return 0;
        *pivot = first->position;
        return 1;
    }
    v3 sum = {0, 0, 0};
    u32 n = 0;
    for (u32 i = 0; i < selection->count; ++i) {
        const WorldTransform* wt = gizmo_world(world, selection->ids[i]);
        if (!wt) continue;
        sum = v3_add(sum, wt->position);
        ++n;
    }
    if (!n) return 0;
    *pivot = v3_scale(sum, 1.0f / (f32)n);
    return 1;
}

f32 editor_gizmo_size(const Camera* camera, v3 pivot, u32 viewport_height) {
    if (!viewport_height) return 0.0f;
    f32 distance = v3_length(v3_sub(camera->pos, pivot));
    CameraTangents t = camera_tan_extents(camera, camera->aspect > 0.0f ? camera->aspect : 1.0f);
    return distance * (t.top - t.bottom) / (f32)viewport_height * GIZMO_PIXELS;
}

i32 editor_gizmo_pick_axis(const Camera* camera, v3 pivot, quat orientation, f32 size, v2 pointer, u32 width, u32 height) {
    if (!width || !height) return -1;
    v2 p0 = gizmo_project(camera, pivot, width, height);
    i32 best = -1;
    f32 best_d2 = GIZMO_HIT_DISTANCE2;
    for (u32 i = 0; i < 3; ++i) {
        v3 axis = quat_rotate(orientation, gizmo_unit(i));
        v2 p1 = gizmo_project(camera, v3_madd(pivot, axis, size), width, height);
        f32 d2 = point_segment_distance2(pointer, p0, p1);
        if (d2 < best_d2) {
            best_d2 = d2;
            best = (i32)i;
        }
    }
    return best;
}

void editor_gizmo_camera_axes(const Camera* camera, v3 pivot, quat orientation, v3 axes[3], f32 signs[3]) {
    v3 to_camera = v3_normalize_or_zero(v3_sub(camera->pos, pivot));
    for (u32 i = 0; i < 3; ++i) {
        axes[i] = v3_normalize_or_zero(quat_rotate(orientation, gizmo_unit(i)));
        signs[i] = v3_dot(axes[i], to_camera) >= 0.0f ? 1.0f : -1.0f;
    }
}

i32 editor_gizmo_pick_ring(const Camera* camera, v3 pivot, quat orientation, f32 size, v2 pointer, u32 width, u32 height) {
    if (!width || !height) return -1;
    v3 axes[3];
    f32 signs[3];
    editor_gizmo_camera_axes(camera, pivot, orientation, axes, signs);
    i32 best = -1;
    f32 best_d2 = GIZMO_HIT_DISTANCE2;
    for (u32 i = 0; i < 3; ++i) {
        u32 j = (i + 1) % 3, k = (i + 2) % 3;
        v3 u = v3_scale(axes[j], signs[j]), v = v3_scale(axes[k], signs[k]);
        v2 prev = {};
        f32 ring_d2 = INFINITY;
        for (u32 n = 0; n < GIZMO_RING_SAMPLES; ++n) {
            f32 theta = (f32)n * GIZMO_RING_STEP;
            v3 at = v3_add(pivot, v3_scale(v3_add(v3_scale(u, cosf(theta)), v3_scale(v, sinf(theta))), size));
            v2 p = gizmo_project(camera, at, width, height);
            if (n > 0) {
                f32 d2 = point_segment_distance2(pointer, prev, p);
                if (d2 < ring_d2) ring_d2 = d2;
            }
            prev = p;
        }
        if (ring_d2 < best_d2) {
            best_d2 = ring_d2;
            best = (i32)i;
        }
    }
    return best;
}

b32 editor_gizmo_axis_param(const Camera* camera, v3 point, v3 direction, v2 pointer, u32 width, u32 height, f32* t) {
    if (!width || !height) return 0;
    f32 ndc[4] = {2.0f * pointer.x / (f32)width - 1.0f, 1.0f - 2.0f * pointer.y / (f32)height, 1.0f, 1.0f};
    const f32* m = camera->inv_view_proj.m;
    f32 out[4];
    for (u32 r = 0; r < 4; ++r) out[r] = m[r] * ndc[0] + m[4 + r] * ndc[1] + m[8 + r] * ndc[2] + m[12 + r] * ndc[3];
    if (out[3] == 0.0f) return 0;
    v3 far_point = {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
    v3 origin = camera->pos;
    v3 ray = v3_normalize_or_zero(v3_sub(far_point, origin));
    f32 w = v3_dot(ray, direction);
    f32 w2 = w * w;
    if (w2 > 0.99999f && w2 < 1.00001f) return 0;
    v3 op = v3_sub(origin, point);
    f32 value = (v3_dot(op, direction) - v3_dot(op, ray) * w) / (1.0f - w2);
    if (!(value == value)) return 0;
    *t = value;
    return 1;
}

void editor_gizmo_rotate_setup(EditorGizmo* g, const Camera* camera, v3 pivot, v3 axis, f32 size, v2 pointer, u32 width,
                               u32 height) {
    g->start_pointer = pointer;
    v2 p0 = gizmo_project(camera, pivot, width, height);
    v2 p1 = gizmo_project(camera, v3_madd(pivot, axis, size), width, height);
    v3 right = quat_rotate(quat_normalize_or_zero(camera->rot), v3{1, 0, 0});
    v2 p2 = gizmo_project(camera, v3_madd(pivot, right, size), width, height);
    v2 d20 = gizmo_sub2(p2, p0);
    f32 scale = 2.0f * sqrtf(gizmo_dot2(d20, d20));
    g->screen_scale = scale > 10.0f ? scale : 10.0f;
    v2 d10 = gizmo_sub2(p1, p0);
    f32 len2 = gizmo_dot2(d10, d10);
    if (len2 >= 400.0f) {
        f32 len = sqrtf(len2);
        g->screen_dir = v2{-d10.y / len, d10.x / len};
        return;
    }
    v2 d = gizmo_sub2(pointer, p0);
    f32 d2 = gizmo_dot2(d, d);
    if (d2 > 1.0f) {
        f32 len = sqrtf(d2);
        g->screen_dir = v2{-d.y / len, d.x / len};
    } else {
        g->screen_dir = v2{1.0f, 0.0f};
    }
    if (v3_dot(v3_sub(camera->pos, pivot), axis) > 0.0f) g->screen_dir = v2{-g->screen_dir.x, -g->screen_dir.y};
}

f32 editor_gizmo_rotate_angle(const EditorGizmo* g, v2 pointer) {
    if (!(g->screen_scale > 0.0f)) return 0.0f;
    return gizmo_dot2(gizmo_sub2(pointer, g->start_pointer), g->screen_dir) / g->screen_scale * GIZMO_QUARTER_TURN;
}

// ---------------------------------------------------------------------------------------------
// Undo and the drag's records

void editor_gizmo_watch_transform(UndoHistory* undo, EcsWorld* world, EcsEntity entity) {
    if (!undo) return;
    EcsComponentId world_id = ECS_COMPONENT_REGISTER(world, WorldTransform);
    EcsComponentId local_id = ECS_COMPONENT_REGISTER(world, LocalTransform);
    UndoTarget t = {};
    t.use_accessor = 1;
    t.ops = &editor_component_accessors;
    t.a = (u64)(uintptr_t)world;
    t.b = entity;
    b32 local = ecs_has(world, entity, local_id);
    if (!editor_entity_has_parent(world, entity)) {
        t.c = world_id;
        undo_watch_value(undo, &t, (u32)sizeof(WorldTransform));
        if (!local) return;
    } else if (!local) {
        return;
    }
    t.c = local_id;
    undo_watch_value(undo, &t, (u32)sizeof(LocalTransform));
}

void editor_gizmo_init(EditorGizmo* g, Allocator* allocator) {
    memset(g, 0, sizeof *g);
    g->world_space = 1;
    g->active_handle = -1;
    g->hovered_handle = -1;
    dyn_array_init(&g->records, allocator, EDITOR_GIZMO_RECORDS_INITIAL, (u32)sizeof(EditorGizmoDragRecord), 0);
}

b32 editor_gizmo_drag_active(const EditorGizmo* g) { return g->dragging != 0; }
b32 editor_gizmo_busy(const EditorGizmo* g) { return g->dragging != 0 || g->hovered_handle >= 0; }

void editor_gizmo_end_drag(EditorGizmo* g) {
    if (g->dragging && g->drag_undo) undo_end_multi_edit(g->drag_undo);
    g->dragging = 0;
    g->press_seen = 0;
    g->active_handle = -1;
    g->drag_undo = nullptr;
}

// Starts a drag on the hovered handle: one record per selected entity with a WorldTransform, in
// selection order, each watched for the drag's one undo entry.
static void gizmo_start(EditorGizmo* g, const EditorGizmoFrame* f, u32 tool) {
    g->dragging = 1;
    g->drag_tool = tool;
    g->press_seen = 0;
    g->active_handle = g->hovered_handle;
    g->records.count = 0;
    g->drag_undo = f->undo;
    if (f->undo) undo_begin_multi_edit(f->undo);
    EcsWorld* w = f->world;
    EcsComponentId local_id = ECS_COMPONENT_REGISTER(w, LocalTransform);
    for (u32 i = 0; i < f->selection->count; ++i) {
        EcsEntity e = f->selection->ids[i];
        const WorldTransform* wt = gizmo_world(w, e);
        if (!wt) continue;
        EditorGizmoDragRecord r = {};
        r.entity = e;
        r.position = wt->position;
        if (tool != EDITOR_GIZMO_MOVE) r.rotation = wt->rotation;
        if (tool == EDITOR_GIZMO_SCALE) {
            const LocalTransform* lt = (const LocalTransform*)ecs_get(w, e, local_id);
            r.scale = lt ? lt->scale : wt->scale;
        }
        if (!dyn_array_append(&g->records, &r, (u32)sizeof r)) continue;
        editor_gizmo_watch_transform(f->undo, w, e);
    }
}

static EditorGizmoDragRecord* gizmo_records(EditorGizmo* g) { return (EditorGizmoDragRecord*)g->records.data; }

static v4 gizmo_color(const EditorGizmo* g, u32 handle) {
    i32 lit = g->dragging ? g->active_handle : g->hovered_handle;
    return lit == (i32)handle ? GIZMO_HIGHLIGHT : GIZMO_AXIS_COLORS[handle];
}

// ---------------------------------------------------------------------------------------------
// The tools

static void gizmo_move_start(EditorGizmo* g, const EditorGizmoFrame* f, v3 pivot, quat orientation, v2 pointer) {
    v3 axis = quat_rotate(orientation, gizmo_unit((u32)g->hovered_handle));
    f32 t;
    if (!editor_gizmo_axis_param(f->camera, pivot, axis, pointer, f->width, f->height, &t)) return;
    g->start_pivot = pivot;
    g->start_param = t;
    gizmo_start(g, f, EDITOR_GIZMO_MOVE);
}

static void gizmo_move_continue(EditorGizmo* g, const EditorGizmoFrame* f, quat orientation, v2 pointer) {
    v3 axis = quat_rotate(orientation, gizmo_unit((u32)g->active_handle));
    f32 t;
    if (!editor_gizmo_axis_param(f->camera, g->start_pivot, axis, pointer, f->width, f->height, &t)) return;
    EditorGizmoDragRecord* r = gizmo_records(g);
    for (u32 i = 0; i < g->records.count; ++i)
        editor_entity_set_world_position(f->world, r[i].entity, v3_madd(r[i].position, axis, t - g->start_param));
}

static void gizmo_move_draw(EditorGizmo* g, GizmoSystem* s, v3 pivot, quat orientation, f32 size) {
    for (u32 i = 0; i < 3; ++i) {
        GizmoArrowDesc a = {};
        a.origin = pivot;
        a.direction = quat_rotate(orientation, gizmo_unit(i));
        a.length = size;
        a.shaft_radius = 0.014f * size;
        a.head_length = 0.22f * size;
        a.head_radius = 0.07f * size;
        a.color = gizmo_color(g, i);
        gizmos_arrow(s, &a);
    }
}

static void gizmo_scale_start(EditorGizmo* g, const EditorGizmoFrame* f, v3 pivot, quat orientation, v2 pointer) {
    v3 axis = quat_rotate(orientation, gizmo_unit((u32)g->hovered_handle));
    f32 t;
    if (!editor_gizmo_axis_param(f->camera, pivot, axis, pointer, f->width, f->height, &t)) return;
    g->start_pivot = pivot;
    g->start_rotation = orientation;
    g->start_param = t;
    g->scale_factor = 1.0f;
    gizmo_start(g, f, EDITOR_GIZMO_SCALE);
}

static void gizmo_scale_continue(EditorGizmo* g, const EditorGizmoFrame* f, f32 size, v2 pointer) {
    u32 h = (u32)g->active_handle;
    v3 axis = quat_rotate(g->start_rotation, gizmo_unit(h));
    f32 t;
    if (!editor_gizmo_axis_param(f->camera, g->start_pivot, axis, pointer, f->width, f->height, &t) || !(size > 0.0f)) return;
    f32 factor = (t - g->start_param) / size + 1.0f;
    g->scale_factor = factor > GIZMO_MIN_SCALE ? factor : GIZMO_MIN_SCALE;
    EditorGizmoDragRecord* r = gizmo_records(g);
    for (u32 i = 0; i < g->records.count; ++i) {
        v3 scale = r[i].scale;
        v3_set_at(&scale, h, v3_at(scale, h) * g->scale_factor);
        editor_entity_set_scale(f->world, r[i].entity, scale);
        f32 along = v3_dot(axis, v3_sub(r[i].position, g->start_pivot));
        editor_entity_set_world_position(f->world, r[i].entity, v3_madd(r[i].position, axis, along * (g->scale_factor - 1.0f)));
    }
}

static void gizmo_scale_draw(EditorGizmo* g, GizmoSystem* s, v3 pivot, quat orientation, f32 size) {
    if (g->dragging) {
        pivot = g->start_pivot;
        orientation = g->start_rotation;
    }
    for (u32 i = 0; i < 3; ++i) {
        v3 axis = quat_rotate(orientation, gizmo_unit(i));
        f32 f = (g->dragging && g->active_handle == (i32)i) ? g->scale_factor : 1.0f;
        f32 length = size * f > GIZMO_MIN_SCALE * size ? size * f : GIZMO_MIN_SCALE * size;
        v4 color = gizmo_color(g, i);
        v3 centre = v3_madd(pivot, axis, length * 0.5f);
        v3 half = {0.012f * size, 0.012f * size, 0.012f * size};
        v3_set_at(&half, i, length * 0.5f);
        gizmos_box(s, &centre, &orientation, &half, &color, 0);
        v3 tip = v3_madd(pivot, axis, length);
        v3 cube = {0.05f * size, 0.05f * size, 0.05f * size};
        gizmos_box(s, &tip, &orientation, &cube, &color, 0);
    }
}

static void gizmo_rotate_start(EditorGizmo* g, const EditorGizmoFrame* f, v3 pivot, quat orientation, f32 size, v2 pointer) {
    g->rotation_axis = quat_rotate(orientation, gizmo_unit((u32)g->hovered_handle));
    g->start_rotation = orientation;
    g->start_pivot = pivot;
    editor_gizmo_rotate_setup(g, f->camera, pivot, g->rotation_axis, size, pointer, f->width, f->height);
    gizmo_start(g, f, EDITOR_GIZMO_ROTATE);
}

static quat gizmo_rotate_turn(const EditorGizmo* g, v2 pointer) {
    f32 angle = editor_gizmo_rotate_angle(g, pointer);
    v3 a = v3_scale(v3_normalize_or_zero(g->rotation_axis), sinf(angle * 0.5f));
    return quat{a.x, a.y, a.z, cosf(angle * 0.5f)};
}

static void gizmo_rotate_continue(EditorGizmo* g, const EditorGizmoFrame* f, v2 pointer) {
    quat q = gizmo_rotate_turn(g, pointer);
    EditorGizmoDragRecord* r = gizmo_records(g);
    for (u32 i = 0; i < g->records.count; ++i) {
        // start_pivot + q (position - start_pivot), written as the record's position plus the
        // offset's change so that a zero turn gives the start position back bit for bit.
        v3 offset = v3_sub(r[i].position, g->start_pivot);
        v3 position = v3_add(r[i].position, v3_sub(quat_rotate(q, offset), offset));
        editor_entity_set_world_pose(f->world, r[i].entity, position, quat_mul(q, r[i].rotation));
    }
}

static void gizmo_rotate_draw(EditorGizmo* g, GizmoSystem* s, const Camera* camera, v3 pivot, quat orientation, f32 size,
                              v2 pointer, b32 have_pointer) {
    if (!g->dragging) {
        v3 axes[3];
        f32 signs[3];
        editor_gizmo_camera_axes(camera, pivot, orientation, axes, signs);
        v3 extents = v3_scale(v3{signs[0], signs[1], signs[2]}, size);
        gizmos_sphere_octant(s, &pivot, &orientation, &extents, &GIZMO_BACKING);
        for (u32 i = 0; i < 3; ++i) {
            u32 j = (i + 1) % 3, k = (i + 2) % 3;
            v3 u = v3_scale(axes[j], signs[j]), v = v3_scale(axes[k], signs[k]);
            quat frame = quat_from_axes(u, v, v3_cross(u, v));
            v4 color = gizmo_color(g, i);
            gizmos_quarter_ring(s, &pivot, &frame, size, &color);
        }
        return;
    }
    v3 a = v3_normalize_or_zero(g->rotation_axis);
    v3 u = sqrtf(a.x * a.x + a.z * a.z) < 1e-4f ? v3_normalize_or_zero(v3{0, a.z, -a.y}) : v3_normalize_or_zero(v3{-a.z, 0, a.x});
    v3 v = v3_normalize_or_zero(v3_cross(a, u));
    v3 frames[4][2] = {{u, v}, {v, v3_neg(u)}, {v3_neg(u), v3_neg(v)}, {v3_neg(v), u}};
    for (u32 i = 0; i < 4; ++i) {
        quat frame = quat_from_axes(frames[i][0], frames[i][1], v3_cross(frames[i][0], frames[i][1]));
        gizmos_quarter_ring(s, &g->start_pivot, &frame, size, &GIZMO_HIGHLIGHT);
    }
    quat turn = have_pointer ? gizmo_rotate_turn(g, pointer) : quat_identity();
    GizmoAxesDesc t = {};
    t.origin = g->start_pivot;
    t.rotation = quat_mul(turn, g->start_rotation);
    t.length = 0.6f * size;
    t.shaft_radius = 0.014f * size;
    t.head_length = 0.14f * size;
    t.head_radius = 0.04f * size;
    gizmos_axes(s, &t);
}

// The frame steps shared by the three tools.
static void gizmo_frame(EditorGizmo* g, const EditorGizmoFrame* f, u32 tool) {
    // A drag belongs to the tool that started it: another tool's frame ends it first.
    if (g->dragging && g->drag_tool != tool) editor_gizmo_end_drag(g);
    // Without a gizmo system, a selection or a viewport to map the pointer into, no gizmo.
    if (!f->gizmos || !f->selection || f->selection->count == 0 || !f->camera || !f->width || !f->height) {
        editor_gizmo_end_drag(g);
        g->active_handle = -1;
        g->hovered_handle = -1;
        return;
    }
    v3 pivot;
    quat orientation;
    if (!editor_gizmo_pivot(f->world, f->selection, g->world_space, &pivot, &orientation)) return;
    f32 size = editor_gizmo_size(f->camera, pivot, f->height);
    const InputSystem* in = f->input;
    v2 pointer = in ? v2{in->mouse_x, in->mouse_y} : v2{0, 0};

    if (!g->dragging) {
        b32 over_ui = f->ui && ui_pointer_over_any();
        if (in && !over_ui) {
            g->hovered_handle = tool == EDITOR_GIZMO_ROTATE
                                    ? editor_gizmo_pick_ring(f->camera, pivot, orientation, size, pointer, f->width, f->height)
                                    : editor_gizmo_pick_axis(f->camera, pivot, orientation, size, pointer, f->width, f->height);
        } else {
            g->hovered_handle = -1;
        }
        if (g->hovered_handle >= 0 && in->keys[KX_KEY_MOUSE_LEFT].pressed) {
            if (tool == EDITOR_GIZMO_MOVE) gizmo_move_start(g, f, pivot, orientation, pointer);
            else if (tool == EDITOR_GIZMO_SCALE) gizmo_scale_start(g, f, pivot, orientation, pointer);
            else gizmo_rotate_start(g, f, pivot, orientation, size, pointer);
        }
    }
    if (g->dragging) {
        if (!in) {
            editor_gizmo_end_drag(g);
        } else {
            const InputButton* left = &in->keys[KX_KEY_MOUSE_LEFT];
            if (left->down) g->press_seen = 1;
            if (!left->released && (!g->press_seen || left->down)) {
                if (tool == EDITOR_GIZMO_MOVE) gizmo_move_continue(g, f, orientation, pointer);
                else if (tool == EDITOR_GIZMO_SCALE) gizmo_scale_continue(g, f, size, pointer);
                else gizmo_rotate_continue(g, f, pointer);
            } else {
                editor_gizmo_end_drag(g);
            }
        }
    }
    if (tool == EDITOR_GIZMO_MOVE) gizmo_move_draw(g, f->gizmos, pivot, orientation, size);
    else if (tool == EDITOR_GIZMO_SCALE) gizmo_scale_draw(g, f->gizmos, pivot, orientation, size);
    else gizmo_rotate_draw(g, f->gizmos, f->camera, pivot, orientation, size, pointer, in != nullptr);
}

void editor_gizmo_move(EditorGizmo* g, const EditorGizmoFrame* frame) { gizmo_frame(g, frame, EDITOR_GIZMO_MOVE); }
void editor_gizmo_rotate(EditorGizmo* g, const EditorGizmoFrame* frame) { gizmo_frame(g, frame, EDITOR_GIZMO_ROTATE); }
void editor_gizmo_scale(EditorGizmo* g, const EditorGizmoFrame* frame) { gizmo_frame(g, frame, EDITOR_GIZMO_SCALE); }

void editor_gizmo_update(EditorGizmo* g, const EditorGizmoFrame* frame) {
    if (g->tool == EDITOR_GIZMO_ROTATE) editor_gizmo_rotate(g, frame);
    else if (g->tool == EDITOR_GIZMO_SCALE) editor_gizmo_scale(g, frame);
    else editor_gizmo_move(g, frame);
}
