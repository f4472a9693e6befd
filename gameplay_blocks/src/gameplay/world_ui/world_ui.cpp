/*
 * Places name tags, pop-ups, prompts and pins on screen each frame, anchored either to an entity's
 * world position or to the screen. world_ui_init creates the settings and view resources,
 * world_ui_spawn attaches the components, and world_ui_schedule registers and queues the systems
 * on the main lane in kSystems order. The view system copies the camera and the client size into
 * the shared WorldUiView, and the occluder system picks a physics world for rays. The projection
 * system fills each element's WorldUiScreen with position, edge clamp, range and occlusion, and
 * the consolidation system chooses the one active prompt, fades alpha and stacks overlapping
 * elements per group. Component ids and queries are cached in file statics for one world id at a
 * time.
 */
#include "gameplay/world_ui/world_ui.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/ecs/ecs_rigidbody/physics_world.h"
#include "app/kx_app.h"
#include "engine/input_state.h"
#include "engine/rendering/camera.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/transform.h"

// Reflection descriptions of the world UI enums and components: each table names the values or
// fields with their kinds, and the REFLECT_*_DESC and REFLECT_TYPE lines bind a table to its type.
static const EnumValue kKindValues[] = {REFLECT_ENUM_VALUE(WORLD_UI_NAMETAG), REFLECT_ENUM_VALUE(WORLD_UI_POPUP),
                                        REFLECT_ENUM_VALUE(WORLD_UI_PROMPT), REFLECT_ENUM_VALUE(WORLD_UI_PIN)};
REFLECT_ENUM_DESC(WorldUiKind, kKindValues);
static const EnumValue kFillValues[] = {REFLECT_ENUM_VALUE(WORLD_UI_FILL_NONE), REFLECT_ENUM_VALUE(WORLD_UI_FILL_ALWAYS),
                                        REFLECT_ENUM_VALUE(WORLD_UI_FILL_ON_HIT)};
REFLECT_ENUM_DESC(WorldUiFillMode, kFillValues);
static const EnumValue kFaceValues[] = {REFLECT_ENUM_VALUE(FACE_TOP),  REFLECT_ENUM_VALUE(FACE_BOTTOM), REFLECT_ENUM_VALUE(FACE_FRONT),
                                        REFLECT_ENUM_VALUE(FACE_BACK), REFLECT_ENUM_VALUE(FACE_LEFT),   REFLECT_ENUM_VALUE(FACE_RIGHT)};
REFLECT_ENUM_DESC(SurfaceFace, kFaceValues);

static const FieldDesc kWorldUiFields[] = {
    REFLECT_ENUM(WorldUi, kind, WorldUiKind),
    REFLECT_FIELD(WorldUi, offset, FIELD_KIND_VEC3),
    REFLECT_FIELD(WorldUi, screen_anchored, FIELD_KIND_B32),
    REFLECT_FIELD(WorldUi, screen_frac, FIELD_KIND_VEC2),
    REFLECT_FIELD(WorldUi, screen_px, FIELD_KIND_VEC2),
    REFLECT_FIELD(WorldUi, max_distance, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUi, occlude, FIELD_KIND_B32),
    REFLECT_FIELD(WorldUi, clamp_edge, FIELD_KIND_B32),
    REFLECT_FIELD(WorldUi, edge_margin, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUi, fade_s, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUi, stack_group, FIELD_KIND_U32),
    REFLECT_FIELD(WorldUi, stack_size, FIELD_KIND_VEC2),
    REFLECT_FIELD(WorldUi, stack_relax, FIELD_KIND_F32),
};
REFLECT_TYPE(WorldUi, kWorldUiFields);

static const FieldDesc kLabelFields[] = {
    REFLECT_FIXED_STRING(WorldUiLabel, text, String64Bytes),
    REFLECT_FIXED_STRING(WorldUiLabel, sub, String64Bytes),
    REFLECT_STRUCT(WorldUiLabel, color, ColorF32),
    REFLECT_FIELD(WorldUiLabel, fill, FIELD_KIND_F32),
    REFLECT_ENUM(WorldUiLabel, fill_mode, WorldUiFillMode),
    REFLECT_FIELD(WorldUiLabel, fill_hold, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUiLabel, fill_age, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUiLabel, fill_prev, FIELD_KIND_F32),
};
REFLECT_TYPE(WorldUiLabel, kLabelFields);

static const FieldDesc kPromptFields[] = {
    REFLECT_FIELD(WorldUiPrompt, key, FIELD_KIND_U32),
    REFLECT_FIELD(WorldUiPrompt, range, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUiPrompt, enabled, FIELD_KIND_B32),
};
REFLECT_TYPE(WorldUiPrompt, kPromptFields);

static const FieldDesc kSurfaceGuiFields[] = {
    REFLECT_ENUM(SurfaceGui, face, SurfaceFace),
    REFLECT_FIELD(SurfaceGui, pixels_per_stud, FIELD_KIND_F32),
    REFLECT_FIELD(SurfaceGui, face_w_studs, FIELD_KIND_F32),
    REFLECT_FIELD(SurfaceGui, face_h_studs, FIELD_KIND_F32),
    REFLECT_FIELD(SurfaceGui, always_on_top, FIELD_KIND_B32),
    REFLECT_STRUCT(SurfaceGui, clear_color, ColorF32),
};
REFLECT_TYPE(SurfaceGui, kSurfaceGuiFields);

static const FieldDesc kSurfaceGuiTextFields[] = {
    REFLECT_FIXED_STRING(SurfaceGuiText, text, String64Bytes),
    REFLECT_STRUCT(SurfaceGuiText, text_color, ColorF32),
    REFLECT_FIELD(SurfaceGuiText, text_scaled, FIELD_KIND_B32),
};
REFLECT_TYPE(SurfaceGuiText, kSurfaceGuiTextFields);

// Creates both resources if missing and overwrites them on every call, so calling it again resets
// the settings to `settings` plus defaults and clears the view; a null `settings` gives all-zero
// settings with the defaults below.
WorldUiView* world_ui_init(EcsWorld* w, const WorldUiSettings* settings) {
    const i32 settings_id = ecs_resource_ensure(w, sizeof(WorldUiSettings), alignof(WorldUiSettings), "WorldUiSettings");
    const i32 view_id = ecs_resource_ensure(w, sizeof(WorldUiView), alignof(WorldUiView), "WorldUiView");
    WorldUiSettings* s = (WorldUiSettings*)ecs_resource_get_or_alloc(w, settings_id);
    WorldUiView* view = (WorldUiView*)ecs_resource_get_or_alloc(w, view_id);
    WorldUiSettings given = {};
    if (settings) given = *settings;
    // With period 3, an element that has been tested casts a new ray on one frame in three (see
    // world_ui_occlusion).
    if (given.occlusion_period == 0) given.occlusion_period = 3;
    // The negated test replaces a negative or NaN margin as well as zero.
    if (!(given.occlusion_margin > 0.0f)) given.occlusion_margin = 0.02f;
    *s = given;
    // Zeroing clears `valid`, so projection skips world-anchored elements until the view system
    // has copied a camera.
    memset(view, 0, sizeof *view);
    return view;
}


// ---------------------------------------------------------------------------------------------
// Component ids and queries, cached with the world id

struct WorldUiIds {
    u32 world_id;
    EcsComponentId ui, label, screen;
};
// Holds ids for one world only; a call with a different world id registers again and replaces it.
static WorldUiIds g_ids;

// The cache is written on the main lane only (init, schedule, or a spawn there); a spawn on another
// lane for a world the cache does not hold looks the ids up without keeping them.
static WorldUiIds world_ui_ids(EcsWorld* w) {
    WorldUiIds ids = g_ids;
    // The `!ids.ui` test catches the zero-initialised cache, whose world_id of 0 could otherwise
    // match a world with id 0.
    if (ids.world_id != w->id || !ids.ui) {
        ids.world_id = w->id;
        ids.ui = ECS_COMPONENT_REGISTER(w, WorldUi);
        ids.label = ECS_COMPONENT_REGISTER(w, WorldUiLabel);
        ids.screen = ECS_COMPONENT_REGISTER(w, WorldUiScreen);
        if (is_main_thread()) g_ids = ids;
    }
    return ids;
}

// Sets all three components; the label is copied, so the caller's struct is unchanged. Giving the
// screen here means the ensure system never has to match this entity.
void world_ui_spawn(EcsWorld* w, EcsEntity e, const WorldUi* ui, const WorldUiLabel* label) {
    const WorldUiIds ids = world_ui_ids(w);
    WorldUiLabel l = *label;
    l.fill_age = 1000000000.0f;  // an on-hit bar starts hidden
    // Starting with fill_prev equal to fill, the first projection sees no drop, so fill_age keeps
    // growing from its large start rather than resetting to 0.
    l.fill_prev = l.fill;
    const WorldUiScreen screen = {};
    ecs_set(w, e, ids.ui, ui);
    ecs_set(w, e, ids.label, &l);
    ecs_set(w, e, ids.screen, &screen);
}

// ---------------------------------------------------------------------------------------------
// Systems

#define R ECS_ACCESS_READ
#define RW ECS_ACCESS_READ_WRITE
// C and O make required and optional component terms, and S makes a singleton resource term named
// by string; all five shorthands are undefined after the tables.
#define C(T, access) ECS_TERM(T, access, ECS_TERM_REQUIRED)
#define O(T, access) ECS_TERM(T, access, ECS_TERM_OPTIONAL)
#define S(name, access) ECS_SINGLETON_TERM(name, access)

// Matches WorldUi entities that have no WorldUiScreen yet.
static const EcsTerm kEnsureTerms[] = {C(WorldUi, R), ECS_TERM(WorldUiScreen, ECS_ACCESS_NONE, ECS_TERM_NOT)};
static const EcsTerm kPopupTerms[] = {C(WorldUiPopup, RW)};
static const EcsTerm kViewTerms[] = {C(Camera, R), S("WorldUiView", RW)};
static const EcsTerm kOccluderTerms[] = {S("WorldUiView", RW), S("EcsPhysicsWorld", R), S("WorldUiSettings", R)};
// The projection system reads its columns by position 0 to 6 and marks changes with a 7-entry
// array in this same order, so any reordering here must be made there too.
static const EcsTerm kProjectTerms[] = {C(WorldUi, R),         C(WorldUiLabel, RW),  C(WorldUiScreen, RW),
                                        O(WorldTransform, R),  O(WorldUiPopup, R),   S("WorldUiView", R),
                                        S("WorldUiSettings", R)};
// The consolidation walks the elements itself (one call a frame, in query order); its singleton
// terms order it after the projection, which reads the view it writes.
static const EcsTerm kConsolidateTerms[] = {S("WorldUiView", RW), S("InputSystem", R)};
// The consolidation system reads these by index (0 ui, 1 screen, 2 prompt, 3 popup, 4 transform);
// keep the indices in step with this order.
static const EcsTerm kElementTerms[] = {C(WorldUi, R), C(WorldUiScreen, RW), O(WorldUiPrompt, R), O(WorldUiPopup, R),
                                        O(WorldTransform, R)};
// Column 1 is the transform whose position the consolidation system uses as the interactor.
static const EcsTerm kInteractorTerms[] = {C(WorldUiInteractor, R), C(WorldTransform, R)};
#undef R
#undef RW
#undef C
#undef O
#undef S

// Per-world queries and the screen id, rebuilt by world_ui_schedule whenever it is called for a
// different world.
struct WorldUiWorldState {
    u32 world_id;
    EcsComponentId screen;
    EcsQuery elements;
    EcsQuery interactors;
};
static WorldUiWorldState g_state;

// Gives each matched entity a zeroed screen through g_state.screen, which world_ui_schedule sets
// before any system is registered.
static void world_ui_ensure_system(EcsIter* it) {
    const WorldUiScreen zero = {};
    for (u32 i = 0; i < it->count; ++i) ecs_set(it->world, it->entities[i], g_state.screen, &zero);
}

// Ages each pop-up by dt and deletes the entity once its age reaches its lifetime; a lifetime of 0
// or less deletes it on its first run.
static void world_ui_popup_system(EcsIter* it) {
    WorldUiPopup* popups = (WorldUiPopup*)ecs_iter_column(it, 0);
    if (!popups) return;
    for (u32 i = 0; i < it->count; ++i) {
        WorldUiPopup* p = &popups[i];
        p->age += it->dt;
        if (p->age >= p->lifetime) ecs_entity_delete(it->world, it->entities[i]);
    }
    // Marks the single popup column changed so later readers see the new ages.
    const u32 changed[1] = {1};
    ecs_iter_mark_changed(it, kPopupTerms, KX_ARRAY_COUNT(kPopupTerms), changed);
}

// Runs once per table of cameras; the last camera wins.
static void world_ui_view_system(EcsIter* it) {
    void* cols[2];
    ecs_iter_columns(it, kViewTerms, KX_ARRAY_COUNT(kViewTerms), cols);
    const Camera* cameras = (const Camera*)cols[0];
    WorldUiView* view = (WorldUiView*)cols[1];
    if (!cameras || !view || !it->count) return;
    // Only the last row of each camera table is used.
    const Camera* c = &cameras[it->count - 1];
    view->view_proj = c->view_proj;
    view->camera_position = c->pos;
    view->valid = 1;
    // The client size that kx_display_metrics reports, read from the record the host publishes.
    const KxApp* app = kx_app_get();
    view->width = app ? (f32)app->width : 0.0f;
    view->height = app ? (f32)app->height : 0.0f;
    // Only the batch that starts at row 0 advances the frame counter, so several camera tables
    // still count one frame; the counter staggers occlusion rays.
    if (it->table_base == 0) view->frame += 1;
}

static void world_ui_occluder_system(EcsIter* it) {
    void* cols[3];
    ecs_iter_columns(it, kOccluderTerms, KX_ARRAY_COUNT(kOccluderTerms), cols);
    WorldUiView* view = (WorldUiView*)cols[0];
    const WorldUiSettings* s = (const WorldUiSettings*)cols[2];
    if (!view || !s) return;
    // A nonzero generation in the settings selects a physics world by a handle packing generation
    // in the high 32 bits and index in the low 32; otherwise the world's own physics is used.
    PhysicsWorld* pw = s->physics_generation
                           ? physics_world_resolve(it->world, ((u64)s->physics_generation << 32) | s->physics_index)
                           : physics_world_from_ecs(it->world);
    // An empty physics world counts as none, which turns occlusion off in world_ui_occlusion.
    view->physics = pw && pw->row_count > 0 ? pw : nullptr;
}

// The screen position of a world element, its edge clamp and its range (steps 4 to 7).
static b32 world_ui_place(const Camera* cam, const WorldUiView* view, const WorldUi* ui, v3 p, WorldUiScreen* out) {
    const f32* m = view->view_proj.m;
    const f32 w = view->width, h = view->height;
    // m[3], m[7], m[11], m[15] form the w row of a column-major matrix; a positive clip w means
    // the point is in front of the camera.
    const f32 clip_w = m[3] * p.x + m[7] * p.y + m[11] * p.z + m[15];
    out->in_front = clip_w > 0.0f ? 1 : 0;
    out->distance = v3_length(v3_sub(p, view->camera_position));
    f32 sx, sy;
    camera_world_to_screen(cam, p, (u32)w, (u32)h, &sx, &sy);
    if (out->in_front) {
        out->on_screen = sx >= 0.0f && sx <= w && sy >= 0.0f && sy <= h ? 1 : 0;
    } else {
        out->on_screen = 0;
        // A point behind the camera projects mirrored through the screen centre; reflecting it
        // back puts the clamp on the side where the element lies, e.g. sx 400 on a 1920-wide
        // screen becomes 1520.
        sx = w - sx;
        sy = h - sy;
    }
    out->edge_angle = atan2f(sy - h * 0.5f, sx - w * 0.5f);
    if (ui->clamp_edge && !out->on_screen) {
        f32 dx = sx - w * 0.5f, dy = sy - h * 0.5f;
        // At the exact centre there is no direction, so +y is used to keep the clamp defined.
        if (fabsf(dx) < 0.0001f && fabsf(dy) < 0.0001f) {
            dx = 0.0f;
            dy = 1.0f;
        }
        // Scales the centre-to-point vector so it meets the nearest edge inset by edge_margin. On
        // 1920x1080 with margin 20 and point (2960, 540): dx 2000, dy 0, kx = 940/2000 = 0.47, ky
        // unbounded, giving (1900, 540).
        const f32 ky = fabsf(dy) > 0.0001f ? (h * 0.5f - ui->edge_margin) / fabsf(dy) : 1e30f;
        const f32 kx = fabsf(dx) > 0.0001f ? (w * 0.5f - ui->edge_margin) / fabsf(dx) : 1e30f;
        const f32 k = fminf(kx, ky);
        out->x = w * 0.5f + k * dx;
        out->y = h * 0.5f + k * dy;
        out->clamped = 1;
    } else {
        out->x = sx;
        out->y = sy;
        out->clamped = 0;
    }
    // Behind the camera an element stays in range only when it is edge-clamped; max_distance 0 or
    // less means no distance limit. Occlusion is decided separately.
    const b32 behind_hidden = !out->in_front && !ui->clamp_edge;
    const b32 too_far = ui->max_distance > 0.0f && out->distance > ui->max_distance;
    return !behind_hidden && !too_far;
}

static void world_ui_occlusion(const WorldUiView* view, const WorldUiSettings* s, const WorldUi* ui, u32 index, v3 p,
                               WorldUiScreen* out) {
    // Screen positions that are clamped or behind the camera are never ray-tested, and a skip
    // clears `tested` so the next eligible frame tests at once.
    if (!s->occlude || !ui->occlude || !view->physics || !out->in_front || out->clamped) {
        out->occluded = 0;
        out->tested = 0;
        return;
    }
    const u32 period = s->occlusion_period ? s->occlusion_period : 3;
    // Once tested, an element casts again only when (index + frame) % period is 0, otherwise it
    // keeps its last result; e.g. index 7 on frame 5 with period 3 gives 12 % 3 = 0 and casts.
    if (out->tested && (index + view->frame) % period != 0) return;
    out->occluded = 0;
    if (out->distance > s->occlusion_margin) {
        const v3 cam = view->camera_position;
        // The ray stops occlusion_margin short of the point: distance 10 with margin 0.02 gives t
        // = 0.998. An element no farther than the margin is never occluded.
        const f32 t = (out->distance - s->occlusion_margin) / out->distance;
        const v3 end = v3{cam.x + (p.x - cam.x) * t, cam.y + (p.y - cam.y) * t, cam.z + (p.z - cam.z) * t};
        PhysicsRayHit hit;
        u32 id = 0;
        // Any hit on the segment counts; the hit record and the id are not read.
        out->occluded = physics_raycast_any(&cam, &end, (const PhysicsWorld*)view->physics, 0, &hit, &id) ? 1 : 0;
    }
    out->tested = 1;
}

static void world_ui_project_system(EcsIter* it) {
    void* cols[7];
    ecs_iter_columns(it, kProjectTerms, KX_ARRAY_COUNT(kProjectTerms), cols);
    const WorldUi* uis = (const WorldUi*)cols[0];
    WorldUiLabel* labels = (WorldUiLabel*)cols[1];
    WorldUiScreen* screens = (WorldUiScreen*)cols[2];
    const WorldTransform* transforms = (const WorldTransform*)cols[3];
    const WorldUiPopup* popups = (const WorldUiPopup*)cols[4];
    const WorldUiView* view = (const WorldUiView*)cols[5];
    const WorldUiSettings* settings = (const WorldUiSettings*)cols[6];
    // The camera and transform columns may be missing; everything else must be present or the
    // batch is skipped.
    if (!uis || !labels || !screens || !view || !settings) return;
    Camera cam;
    // Only view_proj is set on this local camera; camera_world_to_screen in world_ui_place is
    // passed it with the view's size.
    cam.view_proj = view->view_proj;
    for (u32 i = 0; i < it->count; ++i) {
        const WorldUi* ui = &uis[i];
        WorldUiLabel* label = &labels[i];
        WorldUiScreen* out = &screens[i];
        // Without a valid view, world-anchored elements are skipped and keep last frame's screen,
        // but screen-anchored ones are still placed.
        if (!view->valid && !ui->screen_anchored) continue;
        // fill_age grows while fill holds or rises and restarts at 0 whenever fill drops by more
        // than 0.0001.
        if (label->fill >= label->fill_prev - 0.0001f) label->fill_age += it->dt;
        else label->fill_age = 0.0f;
        label->fill_prev = label->fill;
        if (ui->screen_anchored) {
            // A fraction of the view plus a pixel offset: frac (1, 0) and px (-100, 20) on
            // 1920x1080 give (1820, 20).
            out->x = ui->screen_frac.x * view->width + ui->screen_px.x;
            out->y = ui->screen_frac.y * view->height + ui->screen_px.y;
            out->distance = 0.0f;
            // Screen-anchored elements are never clamped, occluded or out of range, but the
            // consolidation system still fades and stacks them.
            out->in_front = out->on_screen = 1;
            out->clamped = out->occluded = 0;
            out->visible = 1;
            continue;
        }
        // Without a transform the offset is measured from the origin.
        v3 p = transforms ? transforms[i].position : v3{0, 0, 0};
        p = v3{p.x + ui->offset.x, p.y + ui->offset.y, p.z + ui->offset.z};
        // The rise eases out as (1 - (1 - f)^2) * rise, where f is age over lifetime held to 0..1;
        // halfway through, f 0.5 gives 0.75 of the rise.
        if (popups && popups[i].lifetime > 0.0f && popups[i].rise != 0.0f) {
            const f32 f = fmaxf(popups[i].age / popups[i].lifetime, 0.0f);
            const f32 t = 1.0f - fminf(f, 1.0f);
            p.y += (1.0f - t * t) * popups[i].rise;
        }
        const b32 in_range = world_ui_place(&cam, view, ui, p, out);
        // The entity index spreads the staggered rays so neighbouring elements test on different
        // frames.
        world_ui_occlusion(view, settings, ui, ecs_entity_index(it->entities[i]), p, out);
        out->visible = in_range && !out->occluded ? 1 : 0;
    }
    // Only the label and screen columns are written.
    const u32 changed[7] = {0, 1, 1, 0, 0, 0, 0};
    ecs_iter_mark_changed(it, kProjectTerms, KX_ARRAY_COUNT(kProjectTerms), changed);
}

// One element of the frame's stacking.
struct WorldUiStackItem {
    // Points into a query column, so it is valid only during the consolidation call that built it.
    WorldUiScreen* screen;
    const WorldUi* ui;
    // Within a group a larger key sorts earlier, so older pop-ups are placed first and newer ones
    // get pushed above them.
    f32 key;  // the pop-up's age; 0 without a pop-up
    EcsEntity entity;
};

// Orders by group ascending, then larger key first, then lower entity.
static b32 world_ui_stack_before(const WorldUiStackItem* a, const WorldUiStackItem* b) {
    if (a->ui->stack_group != b->ui->stack_group) return a->ui->stack_group < b->ui->stack_group;
    if (a->key != b->key) return a->key > b->key;
    return a->entity < b->entity;
}

// Pushes every element above the earlier ones of its group that it overlaps; pushed elements relax
// back toward their place at stack_relax pixels a second. `items` are in stacking order; `near`
// has room for n indices.
// Sorts by group, then older pop-ups first, then entity id: a total order, so the result does not
// depend on the algorithm. A bottom-up merge through `spare` (room for n items); the elements come
// in query order with their groups interleaved, where an insertion sort would shift most of them.
static WorldUiStackItem* world_ui_stack_sort(WorldUiStackItem* items, WorldUiStackItem* spare, u32 n) {
    WorldUiStackItem* from = items;
    WorldUiStackItem* to = spare;
    // Each pass merges sorted runs of `width` into runs of 2*width and swaps the buffers; n 5
    // takes widths 1, 2 and 4, three passes, ending in `spare`.
    for (u32 width = 1; width < n; width *= 2) {
        for (u32 lo = 0; lo < n; lo += 2 * width) {
            const u32 mid = KX_MIN(lo + width, n), hi = KX_MIN(lo + 2 * width, n);
            // from[b] is taken only when strictly before from[a], so equal items keep their
            // left-run order.
            u32 a = lo, b = mid, out = lo;
            while (a < mid && b < hi) to[out++] = world_ui_stack_before(&from[b], &from[a]) ? from[b++] : from[a++];
            while (a < mid) to[out++] = from[a++];
            while (b < hi) to[out++] = from[b++];
        }
        WorldUiStackItem* t = from;
        from = to;
        to = t;
    }
    // The sorted result may be in either buffer; callers must use this pointer, not `items`.
    return from;
}

// Pushes every element above the earlier ones of its group that it overlaps, with `items` in
// stacking order and `near` holding room for n indices.
static void world_ui_stack(WorldUiStackItem* items, u32* near, u32 n, f32 dt) {
    u32 group_start = 0;
    for (u32 i = 0; i < n; ++i) {
        WorldUiScreen* s = items[i].screen;
        const WorldUi* ui = items[i].ui;
        // Groups are contiguous after the sort, so a change of group marks the start of the next
        // one.
        if (i == 0 || ui->stack_group != items[i - 1].ui->stack_group) group_start = i;
        // Last frame's offset relaxes toward 0 and never goes above it: offset -30, stack_relax 60
        // and dt 0.25 give -15.
        f32 c = fminf(s->stack_offset + dt * ui->stack_relax, 0.0f);
        const f32 w = ui->stack_size.x, h = ui->stack_size.y;
        const u32 earlier = i - group_start;
        // Only the earlier elements that share columns with this one can push it: the passes walk
        // those, in order (the others fail the horizontal test on every pass).
        u32 near_count = 0;
        for (u32 k = group_start; k < i; ++k)
            if (fabsf(items[k].screen->x - s->x) < (w + items[k].ui->stack_size.x) * 0.5f) near[near_count++] = k;
        b32 moved = near_count > 0;
        // Lifting above one element can overlap another already checked, so passes repeat while
        // anything moves, at most earlier + 1 times.
        for (u32 pass = 0; moved && pass <= earlier; ++pass) {
            moved = 0;
            for (u32 j = 0; j < near_count; ++j) {
                const WorldUiScreen* o = items[near[j]].screen;
                // y is an element's bottom edge and upward is negative y, so an element's top is
                // its bottom plus offset minus its height.
                const f32 top_k = o->y + o->stack_offset - items[near[j]].ui->stack_size.y;
                if (s->y + c > top_k && o->y + o->stack_offset > s->y + c - h) {
                    // The new offset puts this element's bottom on the other's top.
                    const f32 above = top_k - s->y;
                    if (above != c) moved = 1;
                    c = above;
                }
            }
        }
        s->stack_offset = c;
    }
}

// At most this many elements stack per frame; the rest keep their previous offset.
enum { WORLD_UI_MAX_STACKED = 256 };

static void world_ui_consolidate_system(EcsIter* it) {
    void* cols[2];
    ecs_iter_columns(it, kConsolidateTerms, KX_ARRAY_COUNT(kConsolidateTerms), cols);
    const InputSystem* input = (const InputSystem*)cols[1];
    if (!cols[0] || !input) return;
    const f32 dt = it->dt;

    b32 has_interactor = 0;
    v3 interactor = {0, 0, 0};
    EcsIter qi;
    ecs_iter_init(&qi, &g_state.interactors);
    // Only the first row of the first table that has rows and a transform is used as the
    // interactor.
    while (!has_interactor && ecs_iter_next(&qi)) {
        const WorldTransform* t = (const WorldTransform*)ecs_iter_column(&qi, 1);
        if (qi.count && t) {
            interactor = t[0].position;
            has_interactor = 1;
        }
    }

    // Prompt choice: the nearest candidate wins, the first in query order on a tie.
    WorldUiScreen* winner = nullptr;
    u32 winner_key = 0;
    f32 best = 0.0f;
    EcsIter q;
    ecs_iter_init(&q, &g_state.elements);
    while (ecs_iter_next(&q)) {
        const WorldUi* uis = (const WorldUi*)ecs_iter_column(&q, 0);
        WorldUiScreen* screens = (WorldUiScreen*)ecs_iter_column(&q, 1);
        const WorldUiPrompt* prompts = (const WorldUiPrompt*)ecs_iter_column(&q, 2);
        const WorldTransform* transforms = (const WorldTransform*)ecs_iter_column(&q, 4);
        for (u32 i = 0; i < q.count; ++i) {
            WorldUiScreen* s = &screens[i];
            s->prompt_active = 0;
            s->prompt_pressed = 0;
            const WorldUi* ui = &uis[i];
            // Candidates are enabled, visible prompts; every other element has both prompt flags
            // cleared above.
            if (ui->kind != WORLD_UI_PROMPT || !prompts || !prompts[i].enabled || !s->visible) continue;
            f32 d = 0.0f;
            if (!ui->screen_anchored) {
                if (!has_interactor) continue;
                const v3 p = transforms ? transforms[i].position : v3{0, 0, 0};
                // Distance is horizontal only, in x and z; height is ignored.
                const f32 dx = p.x + ui->offset.x - interactor.x, dz = p.z + ui->offset.z - interactor.z;
                d = sqrtf(dx * dx + dz * dz);
                // A range of 0 or less falls back to 10.
                const f32 range = prompts[i].range > 0.0f ? prompts[i].range : 10.0f;
                if (d > range) continue;
            }
            // The strict comparison keeps the first candidate on a tie; screen-anchored prompts
            // have distance 0, so they beat every world prompt farther away.
            if (!winner || d < best) {
                winner = s;
                best = d;
                winner_key = prompts[i].key;
            }
        }
    }
    if (winner) {
        winner->prompt_active = 1;
        // A key outside the key table never counts as pressed.
        winner->prompt_pressed = winner_key < KX_KEY_COUNT && input->keys[winner_key].pressed ? 1 : 0;
    }

    // All three arrays live in scratch memory released by temp_end at the end of the call.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    WorldUiStackItem* items = (WorldUiStackItem*)arena_alloc(scratch, sizeof(WorldUiStackItem) * WORLD_UI_MAX_STACKED, 16, 0);
    WorldUiStackItem* spare = (WorldUiStackItem*)arena_alloc(scratch, sizeof(WorldUiStackItem) * WORLD_UI_MAX_STACKED, 16, 0);
    u32* near = (u32*)arena_alloc(scratch, sizeof(u32) * WORLD_UI_MAX_STACKED, 16, 0);
    u32 n = 0;
    ecs_iter_init(&q, &g_state.elements);
    while (ecs_iter_next(&q)) {
        const WorldUi* uis = (const WorldUi*)ecs_iter_column(&q, 0);
        WorldUiScreen* screens = (WorldUiScreen*)ecs_iter_column(&q, 1);
        const WorldUiPopup* popups = (const WorldUiPopup*)ecs_iter_column(&q, 3);
        for (u32 i = 0; i < q.count; ++i) {
            const WorldUi* ui = &uis[i];
            WorldUiScreen* s = &screens[i];
            // A prompt stays visible only if it won the choice above.
            const b32 shown = s->visible && (ui->kind != WORLD_UI_PROMPT || s->prompt_active);
            s->visible = shown ? 1 : 0;
            const f32 target = shown ? 1.0f : 0.0f;
            if (ui->fade_s > 0.0f) {
                // Linear fade: fade_s 0.5 at dt 1/60 moves alpha about 0.033 a frame; fade_s 0 or
                // less snaps to the target.
                const f32 step = dt / ui->fade_s;
                s->alpha = s->alpha < target ? fminf(s->alpha + step, target) : fmaxf(s->alpha - step, target);
            } else {
                s->alpha = target;
            }
            // Group 0 means not stacked, and its offset is reset.
            if (!ui->stack_group) {
                s->stack_offset = 0.0f;
            } else if (s->alpha > 0.0f && n < WORLD_UI_MAX_STACKED) {
                items[n++] = WorldUiStackItem{s, ui, popups ? popups[i].age : 0.0f, q.entities[i]};
            }
        }
    }
    world_ui_stack(world_ui_stack_sort(items, spare, n), near, n, dt);
    temp_end(&scope);
}

struct WorldUiSystemDesc {
    EcsSystemFn body;
    const EcsTerm* terms;
    i32 count;
    i32 mode;
    const char* name;
};

// Index of the occluder in kSystems; it must match that entry's position.
enum { WORLD_UI_OCCLUDER = 3 };
// world_ui_schedule enqueues these in this order.
static const WorldUiSystemDesc kSystems[] = {
    {world_ui_ensure_system, kEnsureTerms, KX_ARRAY_COUNT(kEnsureTerms), ECS_MODE_WIDE, "world_ui_ensure_system"},
    {world_ui_popup_system, kPopupTerms, KX_ARRAY_COUNT(kPopupTerms), ECS_MODE_WIDE, "world_ui_popup_system"},
    {world_ui_view_system, kViewTerms, KX_ARRAY_COUNT(kViewTerms), ECS_MODE_SINGLE, "world_ui_view_system"},
    {world_ui_occluder_system, kOccluderTerms, KX_ARRAY_COUNT(kOccluderTerms), ECS_MODE_SINGLE, "world_ui_occluder_system"},
    {world_ui_project_system, kProjectTerms, KX_ARRAY_COUNT(kProjectTerms), ECS_MODE_WIDE, "world_ui_project_system"},
    {world_ui_consolidate_system, kConsolidateTerms, KX_ARRAY_COUNT(kConsolidateTerms), ECS_MODE_SINGLE,
     "world_ui_consolidate_system"},
};
static u32 g_system_index[KX_ARRAY_COUNT(kSystems)];
// Six systems fit in the mask, one bit per kSystems entry.
static u32 g_registered;  // bit per system registered for g_state.world_id

// Call it every frame after world_ui_init; other lanes return before anything is queued. A new
// world id rebuilds the queries and clears the registered bits, so every system is registered
// again for that world.
void world_ui_schedule(EcsWorld* w) {
    KX_ASSERTF(ecs_resource_find(w, "WorldUiSettings") != 0, "assert triggered: world_ui_schedule: world_ui_init not called");
    if (!is_main_thread()) return;
    if (g_state.world_id != w->id) {
        g_state.world_id = w->id;
        g_state.screen = ECS_COMPONENT_REGISTER(w, WorldUiScreen);
        ecs_query_init(&g_state.elements, w, kElementTerms, KX_ARRAY_COUNT(kElementTerms));
        ecs_query_register(&g_state.elements);
        ecs_query_init(&g_state.interactors, w, kInteractorTerms, KX_ARRAY_COUNT(kInteractorTerms));
        ecs_query_register(&g_state.interactors);
        g_registered = 0;
    }
    // Refreshes the cached ids here, on the main lane.
    world_ui_ids(w);
    const WorldUiSettings* s = (const WorldUiSettings*)ecs_resource_get(w, ecs_resource_find(w, "WorldUiSettings"));
    // The occluder is registered only once the physics singleton has its data: registered earlier,
    // its term would keep resource id 0 for the life of the world and it would never run. While it
    // is not queued no ray may use a physics world it resolved earlier.
    const b32 occluder = s && s->occlude && ecs_resource_get(w, ecs_resource_find(w, "EcsPhysicsWorld"));
    if (!occluder) {
        WorldUiView* view = (WorldUiView*)ecs_resource_get(w, ecs_resource_find(w, "WorldUiView"));
        if (view) view->physics = nullptr;
    }
    for (u32 k = 0; k < KX_ARRAY_COUNT(kSystems); ++k) {
        // Only the occluder may be skipped; every other system is queued each call.
        if (k == WORLD_UI_OCCLUDER && !occluder) continue;
        if (!(g_registered & (1u << k))) {
            const WorldUiSystemDesc* d = &kSystems[k];
            g_system_index[k] = ecs_system_register(w, d->body, d->terms, d->count, d->mode, 0, d->name)->index;
            g_registered |= 1u << k;
        }
        // Registration happens once per world, but enqueueing happens on every call.
        ecs_system_enqueue(w, g_system_index[k]);
    }
}
