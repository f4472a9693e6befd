// The HIERARCHY panel: rows, carets, eyes, clicks, drags and drops over the tree model.
#include "engine/ecs/ecs_editor/ecs_editor_hierarchy.h"

#include <math.h>
#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor_entity.h"
#include "engine/ecs/ecs_editor/ecs_editor_kinds.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/ecs/ecs_editor/ecs_editor_snapshot.h"
#include "engine/ecs/ecs_editor/ecs_editor_tree.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "engine/ecs/transform/ecs_transform.h"
#include "engine/editor/editor_internal.h"
#include "engine/kx_command_registry.h"
#include "engine/ui/ui_anim.h"
#include "engine/ui/ui_system.h"
#include "lib/list_grow.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

#define HIER_ICON_CARET "\xEE\x80\x83"       // U+E003
#define HIER_ICON_EYE_HIDDEN "\xEE\x80\x8A"  // U+E00A
#define HIER_ICON_EYE_SHOWN "\xEE\x80\x8B"   // U+E00B

static const f32 HIER_ROW_H = (f32)EDITOR_HIERARCHY_ROW_HEIGHT;
// Seconds allowed between two clicks on the same row for them to count as a double click, compared
// against the time read from the "AppMemory" resource.
static const f64 HIER_DOUBLE_CLICK = 0.3;
// Pixels of vertical pointer travel after a press before the press turns into a drag; only the y
// distance is measured.
static const f32 HIER_DRAG_THRESHOLD = 4.0f;

// Key indices looked up once by name; a name that is not found leaves KX_KEY_COUNT, which
// hier_button treats as a key that is never down.
struct HierKeys {
    u32 mouse, lctrl, rctrl, lshift, rshift;
};

// Linear search over kx_key_names, returning KX_KEY_COUNT when no name matches.
static u32 hier_key(const char* name) {
    for (u32 i = 0; i < KX_KEY_COUNT; ++i)
        if (strcmp(kx_key_names[i], name) == 0) return i;
    return KX_KEY_COUNT;
}

static const HierKeys* hier_keys(void) {
    // A function-local static, so the five name lookups run only on the first call and later
    // frames reuse the indices.
    static const HierKeys k = {hier_key("Mouse Left"), hier_key("Left Control"), hier_key("Right Control"),
                               hier_key("Left Shift"), hier_key("Right Shift")};
    return &k;
}

// A null input or an out-of-range key gives a value-initialised button, so down, pressed and
// released all read as zero.
static InputButton hier_button(const InputSystem* in, u32 key) { return in && key < KX_KEY_COUNT ? in->keys[key] : InputButton{}; }

// The panel's own scratch: the thread's second temporary arena, so that no scope of the panel
// rewinds the first, where the widget kit and the frame leave texts for the layout.
static Arena* hier_scratch(void) {
    ThreadContext* t = tctx_get();
    // Falls back to tctx_scratch(nullptr) when there is no thread context or it has no second
    // temporary arena.
    return t && t->temp[1] ? t->temp[1] : tctx_scratch(nullptr);
}

static void* hier_resource(EcsWorld* w, const char* name) {
    // An unknown name yields id 0, which maps to a null pointer instead of a lookup.
    i32 id = ecs_resource_find(w, name);
    return id ? ecs_resource_get(w, id) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Ids

Lyt_ElementId editor_hierarchy_rows_id(const char* title) {
    // A null title hashes the same as an empty one; the rows id is then hashed under this body id.
    Lyt_ElementId body = Lyt__HashString(editor_str(title ? title : ""), 4, 0);
    return Lyt__HashString(editor_lit("rows"), 0, body.id);
}

Lyt_ElementId editor_hierarchy_row_id(const char* title, EcsEntity entity) {
    // The entity's low 32 bits are the hash index; hier_row builds the same formula from the
    // frame's rows id.
    return Lyt__HashString(editor_lit("row"), (u32)entity, editor_hierarchy_rows_id(title).id);
}

Lyt_ElementId editor_hierarchy_part_id(Lyt_ElementId row, const char* part, u32 index) {
    // Parts are hashed under their row's id with an index, so guide j of one row never shares an
    // id with another row's guide.
    return Lyt__HashString(editor_lit(part), index, row.id);
}

// ---------------------------------------------------------------------------------------------
// State

static b32 hier_list_grow(EditorIdList* l) {
    // Grows by one u64 slot within the list's limit; every append below writes nothing when this
    // returns false.
    return list_grow_one((void**)&l->items, &l->capacity, l->count, l->limit, sizeof(u64), l->allocator, 1);
}

static i32 hier_list_find(const EditorIdList* l, u64 id) {
    for (u32 i = 0; i < l->count; ++i)
        if (l->items[i] == id) return (i32)i;
    return -1;
}

static void hier_list_add(EditorIdList* l, u64 id) {
    // Zero ids and ids already present are ignored, so the list stays a set of nonzero ids; an id
    // that cannot be stored is dropped without notice.
    if (!id || hier_list_find(l, id) >= 0 || !hier_list_grow(l)) return;
    l->items[l->count++] = id;
}

static void hier_list_remove_at(EditorIdList* l, u32 at) {
    // Shifts the tail down one slot and keeps the order; `at` must be below count.
    memmove(&l->items[at], &l->items[at + 1], (u64)(l->count - at - 1) * sizeof(u64));
    --l->count;
}

void editor_hierarchy_state_init(EditorHierarchyState* s, Allocator* allocator) {
    // Zeroing leaves every entity field at 0 (no hover, press, drag or anchor) and the expanded
    // list's limit at 0, meaning no limit.
    memset(s, 0, sizeof *s);
    ui_text_field_init(&s->search, allocator, EDITOR_HIERARCHY_SEARCH_BYTES);
    s->expanded.allocator = allocator;
    s->expanded.items = (u64*)allocator_alloc(allocator, EDITOR_HIERARCHY_EXPANDED_FIRST * sizeof(u64), 16, 1);
    // When the first allocation fails the capacity stays 0, so the first add goes through the grow
    // path.
    s->expanded.capacity = s->expanded.items ? EDITOR_HIERARCHY_EXPANDED_FIRST : 0;
}

// Ids are resolved through the redirect map; entities that died leave the list.
static void hier_expanded_refresh(EcsWorld* w, EditorIdList* l) {
    // The list is compacted in place; kept never exceeds i, so a write never overtakes an entry
    // still to be read.
    u32 kept = 0;
    for (u32 i = 0; i < l->count; ++i) {
        EcsEntity e = editor_entity_resolve(w, l->items[i]);
        if (!e || !ecs_entity_is_alive(w, e)) continue;
        // Only a redirected id can land on one the list already holds.
        b32 repeat = 0;
        if (e != l->items[i])
            for (u32 j = 0; j < kept && !repeat; ++j) repeat = l->items[j] == e;
        if (!repeat) l->items[kept++] = e;
    }
    l->count = kept;
}

// ---------------------------------------------------------------------------------------------
// The frame

struct HierFrame {
    // Per-call context built by editor_draw_entity_hierarchy and dropped when it returns; hier_row
    // fills the pointer outcome and hier_pointer reads it.
    EcsWorld* w;
    EditorHierarchyState* s;
    const EditorTheme* t;
    EditorSelection* sel;
    EditorCore* core;
    const InputSystem* input;
    EditorUIAnim* anim;
    UISystem* ui;
    f32 dt;
    f64 time;
    f32 width;
    const HierKeys* keys;
    const EditorHierarchyModel* model;
    // Descendant counts indexed by model position (editor_hierarchy_find), not by row position.
    const u32* descendants;
    b32 searching;
    EcsComponentId visibility;
    Lyt_ElementId rows_id;
    // The frame's pointer outcome.
    b32 caret_or_eye;
    EcsEntity candidate;  // the row under the pointer
    // Set from the quarter rule in hier_row: into for the middle half of the row, below for its
    // lower quarter, neither for its upper quarter.
    b32 candidate_into;
    b32 candidate_below;
};

static b32 hier_selected(const EditorSelection* sel, EcsEntity e) {
    for (u32 i = 0; i < sel->count; ++i)
        if (sel->ids[i] == e) return 1;
    return 0;
}

static b32 hier_hidden(HierFrame* f, EcsEntity e) {
    // An entity without EcsVisibility counts as shown; only an explicit visible == 0 hides it.
    const EcsVisibility* v = (const EcsVisibility*)ecs_get(f->w, e, f->visibility);
    return v && v->visible == 0;
}

static Lyt_String hier_frame_text(const char* s, u32 n) {
    // Copies the bytes into UI frame memory with a terminating zero, so the text outlives the
    // scratch scopes until layout; a failed allocation gives an empty string.
    char* copy = (char*)ui_frame_alloc(n + 1);
    if (!copy) return Lyt_String{0, 0, ""};
    memcpy(copy, s, n);
    copy[n] = 0;
    return Lyt_String{0, (i32)n, copy};
}

static Lyt_String hier_count_text(u64 n) {
    // 24 bytes hold any u64 in decimal; the text is then copied out because buf lives on the
    // stack.
    char buf[24];
    StringBuilder sb;
    sb_init(&sb, buf, sizeof buf);
    sb_append_uint(&sb, n);
    return hier_frame_text(buf, (u32)strlen(buf));
}

static void hier_spacer(const char* name, f32 height) {
    // Written as !(height > 0), so zero, negative and NaN heights declare no element.
    if (!(height > 0.0f)) return;
    UIWidgetDesc d = editor_desc(ui_id(name));
    d.sizing.width = editor_grow();
    d.sizing.height = editor_fixed(height);
    editor_open(&d);
    Lyt__CloseElement();
}

// One 1-pixel vertical line per depth level, line j at x = 16j + 16. For example, depth 2 gives
// lines at 16 and 32 inside a row padded 40 on the left.
static void hier_guides(const HierFrame* f, Lyt_ElementId row_id, u32 depth) {
    for (u32 j = 0; j < depth; ++j) {
        UIWidgetDesc g = editor_desc(editor_hierarchy_part_id(row_id, "guide", j));
        g.sizing.width = editor_fixed(1);
        g.sizing.height = editor_fixed(HIER_ROW_H);
        g.backgroundColor = f->t->palette2[21];
        g.floating.attachTo = LYT_ATTACH_TO_PARENT;
        g.floating.offset = Lyt_Vector2{16.0f * (f32)j + 16.0f, 0};
        g.floating.pointerCaptureMode = 1;
        editor_open(&g);
        Lyt__CloseElement();
    }
}

static void hier_caret(HierFrame* f, Lyt_ElementId row_id, const EditorHierarchyRow* row) {
    // The 16×16 box is declared for every row, leafless ones included, so icons and names line up
    // across rows.
    UIWidgetDesc c = editor_desc(editor_hierarchy_part_id(row_id, "caret", 0));
    c.sizing.width = editor_fixed(16);
    c.sizing.height = editor_fixed(16);
    c.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    editor_open(&c);
    UIButtonState b = ui_button_state(f->input);
    if (row->has_children) {
        UIWidgetDesc g = editor_desc(editor_hierarchy_part_id(row_id, "caret_g", 0));
        f32 a = row->expanded ? 1.0f : 0.0f;
        // The smoothed value eases from 0 to 1 as the row expands, turning the caret from 0 to 90
        // degrees; without the anim resource it snaps.
        if (f->anim) a = ui_anim_smooth(f->anim, g.id.id, a, 24.0f, f->dt);
        g.transform.enabled = 1;
        g.transform.scale = Lyt_Vector2{1, 1};
        g.transform.origin = Lyt_Vector2{0.5f, 0.5f};
        g.transform.rotation = 90.0f * a;
        editor_open(&g);
        editor_text(editor_lit(HIER_ICON_CARET), f->t->icon_font, 10, 0, b.hovered ? f->t->palette[26] : f->t->palette[28]);
        Lyt__CloseElement();
        if (b.pressed) {
            // Marks the press as taken by the caret, so hier_row does not record it as a row press
            // and hier_pointer does not treat it as a click.
            f->caret_or_eye = 1;
            // During a search the rows are the matches: expansion would change nothing shown,
            // so the press is swallowed.
            if (!f->searching) {
                // Toggles the row: an expanded entity is removed from the list, a collapsed one is
                // added.
                i32 at = hier_list_find(&f->s->expanded, row->entity);
                if (at >= 0) hier_list_remove_at(&f->s->expanded, (u32)at);
                else hier_list_add(&f->s->expanded, row->entity);
            }
        }
    }
    Lyt__CloseElement();
}

static void hier_eye(HierFrame* f, Lyt_ElementId row_id, EcsEntity e, b32 hidden) {
    UIWidgetDesc d = editor_desc(editor_hierarchy_part_id(row_id, "eye", 0));
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    editor_open(&d);
    UIButtonState b = ui_button_state(f->input);
    editor_text(editor_lit(hidden ? HIER_ICON_EYE_HIDDEN : HIER_ICON_EYE_SHOWN), f->t->icon_font, 13, 0,
                b.hovered ? f->t->palette[26] : f->t->palette2[16]);
    Lyt__CloseElement();
    if (b.pressed) {
        f->caret_or_eye = 1;
        // Passes 1 (show) for a hidden entity and 0 for a shown one; without EditorCore the press
        // is still swallowed but nothing changes.
        if (f->core) editor_entity_set_visible(f->core, &e, 1, hidden ? 1 : 0);
    }
}

static void hier_dropline(const HierFrame* f, Lyt_ElementId row_id, b32 below) {
    UIWidgetDesc d = editor_desc(editor_hierarchy_part_id(row_id, "dropline", 0));
    // The line spans the panel width minus 24 pixels, clamped at 0 for narrow panels.
    f32 w = f->width - 24.0f;
    d.sizing.width = editor_fixed(w > 0.0f ? w : 0.0f);
    d.sizing.height = editor_fixed(2);
    d.backgroundColor = f->t->palette[7];
    d.floating.attachTo = LYT_ATTACH_TO_PARENT;
    // Left-top or left-bottom of the line on the same point of the row.
    d.floating.attachPoints = below ? Lyt_FloatingAttachPoints{2, 2} : Lyt_FloatingAttachPoints{0, 0};
    d.floating.pointerCaptureMode = 1;
    editor_open(&d);
    Lyt__CloseElement();
}

static void hier_row(HierFrame* f, const EditorHierarchyRow* row, i32 model_at) {
    EditorHierarchyState* s = f->s;
    const EditorTheme* t = f->t;
    EcsEntity e = row->entity;
    // Same hash as editor_hierarchy_row_id, but seeded with the rows id the draw function derived
    // from the chrome's content id.
    Lyt_ElementId row_id = Lyt__HashString(editor_lit("row"), (u32)e, f->rows_id.id);
    b32 selected = hier_selected(f->sel, e);
    b32 hidden = hier_hidden(f, e);
    // Pointer-over reads the previous frame's layout; without input no row is ever hovered.
    b32 over = f->input && Lyt_PointerOver(row_id);
    // The drop fields were set by the previous frame's hier_pointer, because rows are declared
    // before this frame's pointer pass.
    b32 drop_here = s->dragging && s->drop_valid && s->drop_target == e;

    UIWidgetDesc d = editor_desc(row_id);
    d.sizing.width = editor_grow();
    d.sizing.height = editor_fixed(HIER_ROW_H);
    // The left padding grows 16 pixels per level: depth 0 gives 8, depth 3 gives 56.
    d.padding = Lyt_Padding{(f32)(16 * row->depth + 8), 8, 0, 0};
    d.childGap = 6;
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    d.layoutDirection = LYT_LEFT_TO_RIGHT;
    // Background precedence: selection first, then the highlight of an into-drop, then hover.
    if (selected) d.backgroundColor = t->palette2[9];
    else if (drop_here && s->drop_into) d.backgroundColor = t->palette[7];
    else if (over) d.backgroundColor = t->palette2[11];
    editor_open(&d);
    UIButtonState rb = ui_button_state(f->input);
    if (over) {
        s->hovered = e;
        Lyt_ElementData box = Lyt_GetElementData(row_id);
        f->candidate = e;
        f->candidate_into = 1;
        f->candidate_below = 0;
        if (box.found && box.boundingBox.height > 0.0f) {
            // Reached only when input is set, since `over` requires it. Example: a row at y 100
            // that is 24 high gives q = 0.125 at pointer y 103 (above), 0.5 at 112 (into) and
            // 0.833 at 120 (below). Without box data the row counts as an into-target.
            f32 q = (f->input->mouse_y - box.boundingBox.y) / box.boundingBox.height;
            f->candidate_into = q >= 0.25f && q <= 0.75f;
            f->candidate_below = q > 0.75f;
        }
    }

    hier_guides(f, row_id, row->depth);
    // The frame-wide flag is saved and cleared, so this row's press test sees only its own caret
    // or eye; it is restored with the OR at the end.
    b32 before = f->caret_or_eye;
    f->caret_or_eye = 0;
    hier_caret(f, row_id, row);

    EditorEntityKind kind = editor_entity_kind_of(f->w, e, row->has_children ? 1 : 0);
    Lyt_Color white = Lyt_Color{255, 255, 255, 255};
    // The icon is a fixed array that may have no terminator, so its length is bounded with
    // strnlen.
    editor_text(hier_frame_text(kind.icon, (u32)strnlen(kind.icon, sizeof kind.icon)), t->icon_font, 14, 0,
                selected ? white : kind.color);

    UIWidgetDesc label = editor_desc(editor_hierarchy_part_id(row_id, "rowL", 0));
    label.sizing.width = editor_grow();
    label.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    editor_open(&label);
    // The display name is built in the panel's scratch arena and copied to frame memory before
    // temp_end rewinds it.
    Arena* arena = hier_scratch();
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    String name = editor_entity_display_name(f->w, e, &scratch);
    Lyt_String shown = hier_frame_text(name.value ? name.value : "", name.len);
    temp_end(&scope);
    // Name colour precedence: selected, then hidden, then the kind's own colour when its alpha is
    // above 0, else the theme default.
    Lyt_Color name_color = selected ? white
                           : hidden ? t->palette2[16]
                           : kind.name_color.a > 0.0f ? kind.name_color
                                                      : t->palette2[13];
    editor_text(shown, t->font_ui, 12, 0, name_color);
    Lyt__CloseElement();

    // The count is shown only for rows found in the model (model_at >= 0), which keeps the
    // descendants index in range.
    if (row->has_children && model_at >= 0)
        editor_text(hier_count_text(f->descendants[model_at]), t->font_mono, 10, 0, t->palette2[17]);
    // The eye is declared only on hidden rows and the hovered row.
    if (hidden || over) hier_eye(f, row_id, e, hidden);
    // The drop line marks only beside-drops; `below` puts it on the row's bottom edge instead of
    // the top.
    if (drop_here && !s->drop_into) hier_dropline(f, row_id, s->drop_below);
    Lyt__CloseElement();

    // Records the press for hier_pointer; press_y is the start point for the drag threshold.
    if (rb.pressed && !f->caret_or_eye) {
        s->press_pending = 1;
        s->pressed = e;
        s->press_y = f->input->mouse_y;
    }
    f->caret_or_eye = f->caret_or_eye || before;
}

// Drag start, drop validation and the release of the left button.
static void hier_pointer(HierFrame* f, EditorHierarchyResult* result, const EditorHierarchyRowList* rows) {
    EditorHierarchyState* s = f->s;
    const InputSystem* in = f->input;
    InputButton mouse = hier_button(in, f->keys->mouse);

    // Drags never start during a search. Example: a press at y 200 and the pointer at y 205 gives
    // 5 > 4, so the drag starts.
    if (!f->searching && s->press_pending && !s->dragging && mouse.down &&
        fabsf(in->mouse_y - s->press_y) > HIER_DRAG_THRESHOLD) {
        s->dragging = 1;
        s->dragged = s->pressed;
    }

    // The drop is recomputed every frame from this frame's candidate, so leaving every row clears
    // it.
    s->drop_valid = 0;
    if (s->dragging && f->candidate && f->candidate != s->dragged) {
        EcsEntity target = f->candidate;
        // For an into-drop the target becomes the parent; for a beside-drop the parent is the
        // target's parent in the model.
        EcsEntity parent = f->candidate_into ? target : editor_hierarchy_parent(f->w, f->model, target);
        // Refused when the new parent is the dragged entity itself or when
        // editor_entity_is_ancestor(dragged, parent) holds.
        b32 refused = parent == s->dragged || (parent && editor_entity_is_ancestor(f->w, s->dragged, parent));
        if (f->candidate_into && !refused) {
            // A collapsed row with children would swallow the entity out of sight.
            for (u32 i = 0; i < rows->count; ++i) {
                const EditorHierarchyRow* r = &rows->items[i];
                if (r->entity == target) {
                    refused = r->has_children && !r->expanded;
                    break;
                }
            }
        }
        if (!refused) {
            s->drop_target = target;
            s->drop_below = f->candidate_below ? 1 : 0;
            s->drop_into = f->candidate_into ? 1 : 0;
            s->drop_valid = 1;
        }
    }

    // Everything below runs only in the frame the left button goes up.
    if (!mouse.released) return;
    // Both entities are rechecked because either may have died since the drag started.
    if (s->dragging && s->drop_valid && ecs_entity_is_alive(f->w, s->dragged) && ecs_entity_is_alive(f->w, s->drop_target)) {
        Arena* arena = hier_scratch();
        TempScope scope;
        temp_begin(&scope, arena);
        Allocator scratch;
        allocator_from_arena(&scratch, arena);
        editor_hierarchy_move(f->w, s->dragged, s->drop_target, s->drop_into ? EDITOR_DROP_INTO : EDITOR_DROP_BESIDE,
                              s->drop_below, f->model, &scratch);
        temp_end(&scope);
    } else if (s->press_pending && !s->dragging && !f->caret_or_eye && f->sel && ecs_entity_is_alive(f->w, s->pressed)) {
        EcsEntity e = s->pressed;
        b32 ctrl = hier_button(in, f->keys->lctrl).down || hier_button(in, f->keys->rctrl).down;
        b32 shift = hier_button(in, f->keys->lshift).down || hier_button(in, f->keys->rshift).down;
        EditorSelection* sel = f->sel;
        if (f->core) {
            Arena* arena = hier_scratch();
            TempScope scope;
            temp_begin(&scope, arena);
            // At least one slot is allocated even for zero rows; the visible row order is passed
            // so a Shift range follows what is shown.
            EcsEntity* ids = (EcsEntity*)arena_alloc(arena, (u64)(rows->count ? rows->count : 1) * sizeof(EcsEntity), 8, 0);
            for (u32 i = 0; i < rows->count; ++i) ids[i] = rows->items[i].entity;
            editor_selection_click(f->core, e, ctrl ? 1 : 0, shift ? 1 : 0, s->anchor, ids, rows->count);
            temp_end(&scope);
        } else {
            // Fallback without EditorCore: Ctrl on a selected entity removes it; any other click
            // appends it, after clearing the selection unless Ctrl is held. Shift is ignored on
            // this path.
            sel->version += 1;
            i32 at = -1;
            for (u32 i = 0; i < sel->count && at < 0; ++i)
                if (sel->ids[i] == e) at = (i32)i;
            if (ctrl && at >= 0) {
                memmove(&sel->ids[at], &sel->ids[at + 1], (u64)(sel->count - (u32)at - 1) * sizeof(EcsEntity));
                --sel->count;
            } else {
                if (!ctrl) sel->count = 0;
                // Borrows the selection's storage as an id list with no limit so it can grow; the
                // new block and capacity are written back.
                EditorIdList grow = {sel->capacity, sel->count, 0, sel->ids, sel->allocator};
                if (hier_list_grow(&grow)) {
                    sel->ids = grow.items;
                    sel->capacity = grow.capacity;
                    sel->ids[sel->count++] = e;
                }
            }
        }
        // An existing anchor is kept on Shift clicks, so successive Shift clicks extend from the
        // same start.
        if (!(shift && s->anchor)) s->anchor = e;
        // Updated here so the next frame does not treat the clicked entity as a new primary and
        // scroll to it.
        s->last_primary = sel->count ? sel->ids[0] : 0;
        result->entity = e;
        result->clicked = 1;
        // Example: clicks on the same entity at time 10.0 and 10.2 differ by 0.2 < 0.3, so
        // frame_request is set.
        if (e == s->last_click && f->time - s->last_click_time < HIER_DOUBLE_CLICK) s->frame_request = e;
        s->last_click_time = f->time;
        s->last_click = e;
    }
    // Any release clears the press and the drag, including a release away from every row.
    s->press_pending = 0;
    s->dragging = 0;
    s->drop_valid = 0;
}

// Every model entity's number of descendants in the model.
static u32* hier_descendants(const EditorHierarchyModel* m, Allocator* a) {
    // Each entity adds 1 to every ancestor along parent_index, capped at
    // EDITOR_HIERARCHY_MAX_STEPS. For a chain A←B←C this gives A = 2, B = 1, C = 0. The counts
    // build on the block's contents, so it relies on coming back zeroed.
    u32 n = m->entities.count;
    u32* out = (u32*)allocator_alloc(a, (u64)(n ? n : 1) * sizeof(u32), 16, 1);
    for (u32 i = 0; i < n; ++i) {
        i32 p = m->parent_index[i];
        for (u32 steps = 0; p >= 0 && steps < EDITOR_HIERARCHY_MAX_STEPS; ++steps) {
            out[p] += 1;
            p = m->parent_index[p];
        }
    }
    return out;
}

EditorHierarchyResult editor_draw_entity_hierarchy(const EditorHierarchyDrawDesc* desc) {
    EditorHierarchyResult result = {};
    EcsWorld* w = desc ? desc->world : nullptr;
    // A null desc, world, state or query returns a zeroed result without logging.
    if (!w || !desc->state || !desc->query) return result;
    HierFrame f = {};
    f.w = w;
    f.s = desc->state;
    f.t = (const EditorTheme*)hier_resource(w, "EditorTheme");
    f.sel = (EditorSelection*)hier_resource(w, "EditorSelection");
    // A missing theme or selection logs and returns before any state changes.
    const char* missing = !f.t ? "EditorTheme" : !f.sel ? "EditorSelection" : nullptr;
    if (missing) {
        LOG_ERROR("ecs_editor", "editor_draw_entity_hierarchy: missing % resource", fa_cstr(missing));
        return result;
    }
    EditorHierarchyState* s = f.s;
    f.input = (const InputSystem*)hier_resource(w, "InputSystem");
    f.anim = (EditorUIAnim*)hier_resource(w, "EditorUIAnim");
    f.ui = (UISystem*)hier_resource(w, "UISystem");
    f.core = (EditorCore*)hier_resource(w, "EditorCore");
    const f32* app = (const f32*)hier_resource(w, "AppMemory");
    // AppMemory is read as floats: element 0 is the frame delta and element 1 the time; both are 0
    // without the resource.
    f.dt = app ? app[0] : 0.0f;
    f.time = app ? (f64)app[1] : 0.0;
    f.keys = hier_keys();
    f.width = desc->rect[2];
    f.visibility = ECS_COMPONENT_REGISTER(w, EcsVisibility);
    const char* title = desc->title ? desc->title : "";

    // Cleared every frame; hier_row sets it again for the row under the pointer.
    s->hovered = 0;
    Arena* arena = hier_scratch();
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    // The model and everything else from `scratch` is rebuilt each frame and freed by the temp_end
    // at the end of this function.
    EditorHierarchyModel model = editor_hierarchy_build(w, desc->query, &scratch);
    f.model = &model;

    // Done before flattening, so the expanded ids match live entities.
    hier_expanded_refresh(w, &s->expanded);
    // Entities that undo re-created come back under new ids: a press, a drag or the last primary
    // follow them (a stale primary would reveal and scroll again).
    s->last_primary = editor_entity_resolve(w, s->last_primary);
    s->anchor = editor_entity_resolve(w, s->anchor);
    s->pressed = editor_entity_resolve(w, s->pressed);
    s->dragged = editor_entity_resolve(w, s->dragged);
    s->last_click = editor_entity_resolve(w, s->last_click);

    EcsEntity primary = f.sel->count ? f.sel->ids[0] : 0;
    result.entity = primary;
    EcsEntity reveal = 0;
    // On a new primary, each ancestor that lies in the model is expanded, stopping at the first
    // parent outside it, so the primary's row appears.
    if (primary && primary != s->last_primary) {
        EcsComponentId parent_id = ECS_COMPONENT_REGISTER(w, EcsParent);
        EcsEntity at = primary;
        for (u32 steps = 0; steps < EDITOR_HIERARCHY_MAX_STEPS; ++steps) {
            const EcsParent* link = (const EcsParent*)ecs_get(w, at, parent_id);
            if (!link || !link->parent || !editor_hierarchy_contains(&model, link->parent)) break;
            hier_list_add(&s->expanded, link->parent);
            at = link->parent;
        }
        reveal = primary;
    }
    s->last_primary = primary;

    EditorPanelChromeDesc cd = {};
    memcpy(cd.rect, desc->rect, sizeof cd.rect);
    cd.title = title;
    cd.theme = f.t;
    cd.input = f.input;
    cd.scroll_drag = &s->scroll;
    cd.anim = f.anim;
    cd.dt = f.dt;
    cd.search = &s->search;
    cd.search_hint = "Search";
    cd.ui = f.ui;
    // The subtitle is the number of entities in the model, copied to frame memory.
    cd.subtitle = hier_count_text(model.entities.count).chars;
    EditorPanelChrome chrome = editor_panel_chrome_begin(&cd);
    Lyt_String search = chrome.search_result;
    f.searching = search.length > 0;

    f.descendants = hier_descendants(&model, &scratch);
    const u8* marks = nullptr;
    if (f.searching) marks = editor_hierarchy_search_marks(w, &model, String{search.chars, (u32)search.length}, &scratch);
    EditorHierarchyRowList rows = {};
    rows.allocator = &scratch;
    editor_hierarchy_flatten(w, 0, 0, model.pairs, model.pair_count, &s->expanded, &model, marks, &scratch, &rows);

    // The body is laid out once a layout gave it a height; before that its scroll position would be
    // clamped back to the top, so a reveal waits for the next frame.
    Lyt_ScrollContainerData scroll = Lyt_GetScrollContainerData(chrome.content_id);
    b32 laid_out = scroll.found && scroll.scrollContainerDimensions.height > 0.0f;
    // The layout stores a downward scroll as a negative y; it is negated and then clamped to zero
    // or above.
    f32 scrolled = laid_out ? -scroll.scrollPosition->y : 0.0f;
    f32 view_h = laid_out ? scroll.scrollContainerDimensions.height : desc->rect[3];
    if (scrolled < 0.0f) scrolled = 0.0f;
    // Clearing last_primary makes the next frame see the primary as new again and retry the reveal
    // once the body has a height.
    if (reveal && !laid_out) s->last_primary = 0;
    if (reveal && laid_out) {
        for (u32 i = 0; i < rows.count; ++i) {
            if (rows.items[i].entity != reveal) continue;
            f32 top = (f32)i * HIER_ROW_H;
            // A fully visible row leaves the scroll alone; otherwise the row is centred. Example:
            // a view 240 high with row 30 (top 720) gives scroll 720 − 120 = 600.
            if (top < scrolled || top + HIER_ROW_H > scrolled + view_h) {
                f32 want = top - view_h * 0.5f;
                scrolled = want > 0.0f ? want : 0.0f;
                scroll.scrollPosition->y = -scrolled;
            }
            break;
        }
    }

    f.rows_id = Lyt__HashString(editor_lit("rows"), 0, chrome.content_id.id);
    UIWidgetDesc list = editor_desc(f.rows_id);
    list.sizing.width = editor_grow();
    list.layoutDirection = LYT_TOP_TO_BOTTOM;
    editor_open(&list);
    // Three rows above the view and eight beyond the rows that fit, wherever the view stands.
    i32 top_row = (i32)floorf(scrolled / HIER_ROW_H);
    i32 first = top_row - EDITOR_HIERARCHY_OVERSCAN_ABOVE;
    if (first < 0) first = 0;
    u32 last = (u32)top_row + (u32)floorf((view_h > 0.0f ? view_h : 0.0f) / HIER_ROW_H) + EDITOR_HIERARCHY_OVERSCAN_BELOW;
    // Clamps for short lists so that rows.count − last never goes negative.
    if ((u32)first > rows.count) first = (i32)rows.count;
    if (last > rows.count) last = rows.count;
    // The spacers stand for the undeclared rows at 24 pixels each, so the content height stays
    // rows.count × 24.
    hier_spacer("vltop", (f32)first * HIER_ROW_H);
    for (u32 i = (u32)first; i < last; ++i) hier_row(&f, &rows.items[i], editor_hierarchy_find(&model, rows.items[i].entity));
    hier_spacer("vlbot", (f32)(rows.count - last) * HIER_ROW_H);
    Lyt__CloseElement();

    // Runs after every row is declared, so the candidate is final; without input there is no
    // click, drag or drop.
    if (f.input) hier_pointer(&f, &result, &rows);
    editor_scroll_end();
    // Rewinds only after hier_pointer, which still reads the rows and the model held in scratch.
    temp_end(&scope);
    return result;
}
