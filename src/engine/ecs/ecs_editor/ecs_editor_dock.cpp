// The dock: the panel table, its five panels and their content functions.
#include "engine/ecs/ecs_editor/ecs_editor_dock.h"

#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "engine/editor/editor.h"
#include "engine/ui/ui_panels.h"
#include "lib/log.h"

// Gap between a side panel and the corner it is anchored to, used for both the x and the y offset
// of HIERARCHY and INSPECTOR.
static const f32 DOCK_MARGIN = 12.0f;
static const f32 DOCK_VIEW_LIFT = 90.0f;  // the views stand above the bottom bar

// One bottom view's table entry: its title, its starting size and the content function the panel
// table calls to draw it.
struct DockView {
    const char* title;
    f32 width, height;
    UIPanelContentFn* content;
};

// Indexed by ECS_EDITOR_VIEW_*, so each entry's position must match its enum value; the creation
// loop and ecs_editor_dock_views both rely on that.
static const DockView k_views[ECS_EDITOR_VIEW_COUNT] = {
    {"ASSETS", 840.0f, 440.0f, ecs_editor_assets_view},
    {"CONSOLE", 900.0f, 300.0f, ecs_editor_console_view},
    {"STATS", 600.0f, 420.0f, ecs_editor_stats_view},
};

// Maps a view index to the EcsEditor field that holds its panel id. Any index other than ASSETS or
// CONSOLE lands on the STATS field, so callers pass only 0 to ECS_EDITOR_VIEW_COUNT - 1.
static u32* dock_view_id(EcsEditor* e, i32 view) {
    switch (view) {
    case ECS_EDITOR_VIEW_ASSETS: return &e->assets_panel_id;
    case ECS_EDITOR_VIEW_CONSOLE: return &e->console_panel_id;
    default: return &e->stats_panel_id;
    }
}

// Adapter between the table's untyped cursor callback and cursor_request; the void pointer is the
// &e->core.cursor handed in by ecs_editor_dock_frame.
static void dock_cursor_request(void* request, i32 kind, i32 priority) {
    cursor_request((KxCursorRequest*)request, kind, priority);
}

// The side panel records open with the panel as added.
#define DOCK_FILL_SIDE(rec, t, anc, w, h) \
    do {                                  \
        (rec)->title = (t);               \
        (rec)->order_scope = 0;           \
        (rec)->anchor = (anc);            \
        (rec)->offset_x = DOCK_MARGIN;    \
        (rec)->offset_y = DOCK_MARGIN;    \
        (rec)->width = (w);               \
        (rec)->height = (h);              \
    } while (0)

// Adds one floating panel anchored at `anchor` and returns the id the table gives it. Content
// functions later look their panel up by that id.
static u32 dock_add(UIPanels* p, const char* title, u32 anchor, f32 ox, f32 oy, f32 w, f32 h, UIPanelContentFn* fn,
                    void* user, const char* name) {
    UIPanelDesc d = {};
    d.title = title;
    d.dock = UI_PANEL_FLOATING;
    d.anchor = anchor;
    d.offset_x = ox;
    d.offset_y = oy;
    d.width = w;
    d.height = h;
    d.content_fn = fn;
    d.user = user;
    d.name = name;
    return ui_panels_add(p, &d);
}

b32 ecs_editor_dock_create(EcsEditor* e, i32 width, i32 height) {
    Allocator* a = e->core.allocator;
    UIPanelsDesc pd = {};
    pd.allocator = a;
    // A negative framebuffer size is clamped to 0 before it becomes the table's view size.
    pd.view_width = (f32)(width > 0 ? width : 0);
    pd.view_height = (f32)(height > 0 ? height : 0);
    e->panels = ui_panels_create(&pd);
    // No view is active yet. This is set before the table check, so it holds even when creation
    // fails.
    e->prompt.active_view = -1;
    if (!e->panels) {
        LOG_ERROR("ecs_editor", "ecs_editor_create: the dock's panel table could not be made; no panels");
        return 0;
    }
    // A theme without a side panel width (zero or negative) falls back to 340 pixels.
    f32 side_w = e->core.theme.side_panel_width > 0.0f ? e->core.theme.side_panel_width : 340.0f;
    f32 side_h = e->side_panel_size;

    // The two side panel records come from the editor's allocator and stay bound to their panels
    // as user pointers, so they must outlive the table.
    EditorInspectorPanel* ins = (EditorInspectorPanel*)allocator_alloc(a, sizeof(EditorInspectorPanel), 16, 1);
    EditorHierarchyPanel* hier = (EditorHierarchyPanel*)allocator_alloc(a, sizeof(EditorHierarchyPanel), 16, 1);
    if (!ins || !hier) {
        LOG_ERROR("ecs_editor", "ecs_editor_create: no memory for the side panels");
        return 0;
    }
    DOCK_FILL_SIDE(ins, "INSPECTOR", UI_PANEL_TOP_RIGHT, side_w, side_h);
    ins->world = e->world;
    editor_inspector_state_init(&ins->inspector, a);
    ins->assets = e->assets;
    ins->asset_editor = &e->asset_editor;
    ins->panels = e->panels;
    ins->panel_id = dock_add(e->panels, ins->title, ins->anchor, ins->offset_x, ins->offset_y, ins->width, ins->height,
                             ecs_editor_inspector_panel, ins, "EditorInspectorPanel");
    e->inspector_panel = ins;

    DOCK_FILL_SIDE(hier, "HIERARCHY", UI_PANEL_TOP_LEFT, side_w, side_h);
    hier->world = e->world;
    hier->query = e->hierarchy_query;
    editor_hierarchy_state_init(&hier->state, a);
    hier->panels = e->panels;
    hier->panel_id = dock_add(e->panels, hier->title, hier->anchor, hier->offset_x, hier->offset_y, hier->width,
                              hier->height, ecs_editor_hierarchy_panel, hier, "EditorHierarchyPanel");
    e->hierarchy_panel = hier;

    // Every view shares the bottom-centre anchor, lifted DOCK_VIEW_LIFT above the bottom edge, and
    // is bound to the editor itself rather than to a record.
    for (i32 v = 0; v < ECS_EDITOR_VIEW_COUNT; ++v) {
        const DockView* view = &k_views[v];
        *dock_view_id(e, v) = dock_add(e->panels, view->title, UI_PANEL_BOTTOM_CENTRE, 0.0f, DOCK_VIEW_LIFT, view->width,
                                       view->height, view->content, e, ECS_EDITOR_DOCK_LAYOUT);
    }
    // Every panel has its place before the first frame (the layout passes over hidden panels).
    ui_panels_layout(e->panels);
    // Views start hidden only after the layout pass, so each already has a position when
    // ecs_editor_dock_views first opens it.
    for (i32 v = 0; v < ECS_EDITOR_VIEW_COUNT; ++v) {
        UIPanel* panel = ui_panels_find(e->panels, *dock_view_id(e, v));
        if (panel) panel->open = 0;
    }
    return 1;
}

void ecs_editor_dock_views(EcsEditor* e, i32 active) {
    for (i32 v = 0; v < ECS_EDITOR_VIEW_COUNT; ++v) {
        UIPanel* panel = ui_panels_find(e->panels, *dock_view_id(e, v));
        if (!panel) continue;
        // Example: with active = ECS_EDITOR_VIEW_CONSOLE only CONSOLE gets show = 1. With active =
        // -1 none does. ASSETS stays 0 whenever e->assets is null, even when it is the one asked
        // for.
        u32 show = v == active && (v != ECS_EDITOR_VIEW_ASSETS || e->assets) ? 1u : 0u;
        // The table focuses a view only on the hidden-to-shown change, so a view that is already
        // open keeps its place in the order.
        if (show && !panel->open) ui_panels_focus(e->panels, panel->id);
        panel->open = show;
    }
}

// While a prefab stage is open the hierarchy lists the stage's entities under the title "PREFAB".
static void dock_hierarchy_sync(EcsEditor* e) {
    // Runs each frame before the table update, so a stage that opens or closes is reflected in the
    // same frame's title and listing.
    EditorHierarchyPanel* h = e->hierarchy_panel;
    if (!h) return;
    b32 stage = e->core.stage_open != 0;
    h->query = stage ? e->stage_query : e->hierarchy_query;
    h->title = stage ? "PREFAB" : "HIERARCHY";
    UIPanel* panel = ui_panels_find(e->panels, h->panel_id);
    if (panel) panel->title = h->title;
}

void ecs_editor_dock_frame(EcsEditor* e, const InputSystem* input, i32 width, i32 height) {
    if (!e->panels) return;
    // The hierarchy's query and title are switched before drawing, so its content function never
    // sees a stale query.
    dock_hierarchy_sync(e);
    UIPanelsInput in = {};
    in.input = input;
    in.cursor = &e->core.cursor;
    in.cursor_request = dock_cursor_request;
    // Without a frame size the table keeps the size it has.
    b32 sized = width > 0 && height > 0;
    // Passing 0 for either size keeps the table's current view size instead of collapsing it.
    in.view_width = sized ? (f32)width : e->panels->view_width;
    in.view_height = sized ? (f32)height : e->panels->view_height;
    ui_panels_update(e->panels, &in);
    // The argument lives on this stack frame, so a content function must not keep the pointer past
    // ui_panels_draw.
    EcsEditorDockArg arg = {e, ECS_EDITOR_DOCK_LAYOUT};
    ui_panels_draw(e->panels, &arg);
}

// ---------------------------------------------------------------------------------------------
// Content functions

static b32 dock_rect(UIPanels* p, u32 id, f32 out[4]) {
    // Copies the panel's current x, y, width and height into out, so content follows the user's
    // moves and resizes. Returns false when the id is not in the table, and callers then draw
    // nothing.
    const UIPanel* panel = ui_panels_find(p, id);
    if (!panel) return 0;
    out[0] = panel->x;
    out[1] = panel->y;
    out[2] = panel->width;
    out[3] = panel->height;
    return 1;
}

void ecs_editor_hierarchy_panel(void* arg, void* user) {
    (void)arg;
    EditorHierarchyPanel* h = (EditorHierarchyPanel*)user;
    EditorHierarchyDrawDesc d = {};
    // d.rect is filled by dock_rect here; a null record or an unknown panel id ends the call
    // before anything is drawn.
    if (!h || !dock_rect(h->panels, h->panel_id, d.rect)) return;
    d.title = h->title;
    d.world = h->world;
    d.query = h->query;
    d.state = &h->state;
    editor_draw_entity_hierarchy(&d);
}

// The open asset in the INSPECTOR's place, drawn with the editor context's rows state.
static void dock_asset_inspector(EditorInspectorPanel* ins, const f32 rect[4]) {
    // Resources are looked up by name; an id of 0 means the resource is absent, and the matching
    // field is left null for the asset inspector to handle.
    EditorPanelEnv env;
    if (!ecs_editor_panel_env(ins->world, &env)) return;
    i32 ctx_id = ecs_resource_find(ins->world, "EcsEditorCtx");
    EcsEditorCtx* ctx = ctx_id ? (EcsEditorCtx*)ecs_resource_get(ins->world, ctx_id) : nullptr;
    i32 undo_id = ecs_resource_find(ins->world, "UndoSystem");
    i32 rend_id = ecs_resource_find(ins->world, "RendererState");
    i32 cursor_id = ecs_resource_find(ins->world, "CursorSystem");
    EditorAssetBodyDesc b = {};
    b.editor = ins->asset_editor;
    b.assets = ins->assets;
    b.theme = env.theme;
    // Without the editor context resource the body gets no drawers and no widget state.
    b.drawers = ctx ? &ctx->drawers : nullptr;
    b.widgets = ctx ? &ctx->rows.widgets : nullptr;
    b.ui = env.ui;
    b.input = env.input;
    b.anim = env.anim;
    b.cursor = cursor_id ? (KxCursorRequest*)ecs_resource_get(ins->world, cursor_id) : nullptr;
    b.history = undo_id ? (UndoHistory*)ecs_resource_get(ins->world, undo_id) : nullptr;
    b.renderer = rend_id ? (RendererState*)ecs_resource_get(ins->world, rend_id) : nullptr;
    b.dt = env.dt;
    b.time = (f32)env.time;
    editor_asset_inspector_draw(&b, rect);
}

void ecs_editor_inspector_panel(void* arg, void* user) {
    (void)arg;
    EditorInspectorPanel* ins = (EditorInspectorPanel*)user;
    EditorInspectorDesc d = {};
    if (!ins || !dock_rect(ins->panels, ins->panel_id, d.rect)) return;
    // An open asset takes the INSPECTOR's rectangle; the entity inspector is not drawn at all that
    // frame.
    if (ins->asset_editor && editor_asset_editor_is_open(ins->asset_editor)) {
        dock_asset_inspector(ins, d.rect);
        return;
    }
    d.title = ins->title;
    d.world = ins->world;
    i32 id = ecs_resource_find(ins->world, "EditorSelection");
    const EditorSelection* sel = id ? (const EditorSelection*)ecs_resource_get(ins->world, id) : nullptr;
    // Only the first selected entity is inspected. An empty or absent selection gives entity 0.
    d.entity = sel && sel->count ? sel->ids[0] : 0;
    d.state = &ins->inspector;
    editor_draw_entity_inspector(&d);
}

// The chrome of a view; false (nothing drawn) without a theme.
static b32 dock_view_begin(EcsEditor* e, u32 panel_id, const char* title, b32 body_scrolls, EditorPanelEnv* env) {
    // Fails without a panel environment or without the panel in the table. In that case no chrome
    // was begun, so the caller must not call editor_scroll_end.
    if (!ecs_editor_panel_env(e->world, env)) return 0;
    EditorPanelChromeDesc cd = {};
    if (!dock_rect(e->panels, panel_id, cd.rect)) return 0;
    cd.title = title;
    cd.theme = env->theme;
    cd.input = env->input;
    cd.anim = env->anim;
    cd.dt = env->dt;
    cd.ui = env->ui;
    // body_scrolls = 1 (STATS) turns self_scroll off; ASSETS and CONSOLE pass 0 and get
    // self_scroll on.
    cd.self_scroll = body_scrolls ? 0 : 1;
    editor_panel_chrome_begin(&cd);
    return 1;
}

void ecs_editor_assets_view(void* arg, void* user) {
    (void)arg;
    EcsEditor* e = (EcsEditor*)user;
    EditorPanelEnv env;
    // The missing-asset-system check comes before the chrome is begun, so this early return needs
    // no editor_scroll_end.
    if (!e || !e->assets) return;
    if (!dock_view_begin(e, e->assets_panel_id, "ASSETS", 0, &env)) return;
    i32 rid = ecs_resource_find(e->world, "RendererState");
    RendererState* renderer = rid ? (RendererState*)ecs_resource_get(e->world, rid) : nullptr;
    // The world's thumbnail service, made when the view is first shown.
    EditorThumbnails* thumbs = editor_thumbnails_ensure(e->world, e->assets, renderer);
    // A failed ensure keeps whatever thumbnail service the index already holds instead of clearing
    // it.
    if (thumbs) e->asset_index.thumbs = thumbs;
    EditorAssetsPanelInput in = {&e->asset_index, env.theme, env.input, env.ui, env.dt, env.time, e->assets,
                                 renderer, &e->asset_kinds, env.anim};
    editor_assets_panel(&e->browser, &in);
    // Closes the chrome opened by dock_view_begin. Each view that begins it must reach this line
    // on every path past the begin.
    editor_scroll_end();
}

void ecs_editor_console_view(void* arg, void* user) {
    (void)arg;
    EcsEditor* e = (EcsEditor*)user;
    EditorPanelEnv env;
    if (!e || !dock_view_begin(e, e->console_panel_id, "CONSOLE", 0, &env)) return;
    e->console.theme = env.theme;
    e->console.input = env.input;
    e->console.ui = env.ui;
    editor_console_view(&e->console);
    editor_scroll_end();
}

void ecs_editor_stats_view(void* arg, void* user) {
    (void)arg;
    EcsEditor* e = (EcsEditor*)user;
    EditorPanelEnv env;
    if (!e || !dock_view_begin(e, e->stats_panel_id, "STATS", 1, &env)) return;
    EditorStatsTileExtra entities = {};
    entities.label = "Entities";
    // The Entities tile counts the same query the hierarchy lists: the prefab stage's while one is
    // open, otherwise the scene's. A missing query counts 0.
    EcsQuery* listed = e->core.stage_open ? e->stage_query : e->hierarchy_query;
    KX_FORMAT_ARGS(args, fa_i32(listed ? ecs_query_count(listed) : 0));
    char count[EDITOR_STATS_TILE_VALUE_BYTES];
    // The number is formatted into a buffer of the tile's value size, then copied into the tile,
    // where editor_utf8_copy records its length.
    format_text_simple(count, sizeof count, "%", &args);
    editor_utf8_copy(entities.value, &entities.value_len, sizeof entities.value, count, (u32)strlen(count));
    // The trailing 1 is the number of extra tiles passed, here only the entity count.
    EditorStatsViewCtx ctx = {&e->stats, env.theme, env.input, env.ui, env.dt, e->assets, &entities, 1};
    editor_stats_view_body(&ctx);
    editor_scroll_end();
}
