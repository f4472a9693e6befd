// The toolbar: tool buttons, the two menus and their lists.
#include "engine/ecs/ecs_editor/ecs_editor_toolbar.h"

#include <string.h>

#include "engine/ecs/ecs_editor/ecs_editor.h"
#include "engine/ecs/ecs_editor/ecs_editor_bar.h"
#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_theme.h"
#include "engine/kx_command_registry.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_view_modes.h"
#include "engine/ui/ui_pointer.h"
#include "engine/ui/ui_system.h"
#include "lib/format.h"
#include "lib/thread_context.h"

#define TB_ICON_CHEVRON "\xEE\x80\x93"  // U+E013

// Each tool item names a command, so a click runs it rather than writing the selected index.
// ecs_editor_toolbar_step sets tool_index from gizmo.tool cast to an integer, so an item's
// position here has to equal the numeric value of its gizmo tool.
const EditorToolbarItem editor_toolbar_tool_items[3] = {
    {"\xEE\x80\x95", "Move", "gizmo.move", nullptr, 0},      // U+E015
    {"\xEE\x80\x9B", "Rotate", "gizmo.rotate", nullptr, 0},  // U+E01B
    {"\xEE\x80\x9C", "Scale", "gizmo.scale", nullptr, 0},    // U+E01C
};

// ecs_editor_toolbar_step selects position 0 when the gizmo works in world space and position 1
// otherwise, so this order is fixed by that mapping.
const EditorToolbarItem editor_toolbar_space_items[2] = {
    {"\xEE\x80\xA9", "World", "space.world", nullptr, 0},  // U+E029
    {"\xEE\x80\x90", "Local", "space.local", nullptr, 0},  // U+E010
};

// Every entry runs the same command with the mode name as argument. The disabled flags here stay
// 0; ecs_editor_toolbar_step sets them on a per-frame copy.
const EditorToolbarItem editor_toolbar_view_mode_items[EDITOR_TOOLBAR_VIEW_MODES] = {
    {"\xEE\x80\x8F", "Lit", "render.mode", "lit", 0},              // U+E00F
    {"\xEE\x80\xA5", "Unlit", "render.mode", "unlit", 0},          // U+E025
    {"\xEE\x80\xA8", "Wireframe", "render.mode", "wireframe", 0},  // U+E028
    {"\xEE\x80\x96", "Normals", "render.mode", "normals", 0},      // U+E016
    {"\xEE\x80\x97", "Overdraw", "render.mode", "overdraw", 0},    // U+E017
    {"\xEE\x80\x91", "LOD", "render.mode", "lod", 0},              // U+E011
};

// Maps a menu position to the renderer's view mode number. The two orders differ: position 2
// (Wireframe) is mode 5, and position 3 (Normals) is mode 2.
const u32 editor_toolbar_view_mode_of_item[EDITOR_TOOLBAR_VIEW_MODES] = {0, 1, 5, 2, 4, 3};

static const Lyt_Color TB_WHITE = {255, 255, 255, 255};

// Reverse lookup through editor_toolbar_view_mode_of_item by linear search. Mode 5 gives 2, and a
// mode missing from the table gives 0, so the menu then shows the first item as current.
i32 editor_toolbar_view_mode_index(u32 mode) {
    for (i32 i = 0; i < EDITOR_TOOLBAR_VIEW_MODES; ++i)
        if (editor_toolbar_view_mode_of_item[i] == mode) return i;
    return 0;
}

void editor_toolbar_init(EditorToolbarState* s) {
    // Zeroing resets every menu animation and the shared tooltip. open_menu then needs -1, because
    // 0 would name the first menu as open.
    memset(s, 0, sizeof *s);
    s->open_menu = -1;
}

// Fits its width to the glyph and optional chevron. An active button gets a filled background; the
// ink is palette 10 when active, white when hovered and palette 14 otherwise. With null input it
// never reports a press.
b32 editor_toolbar_button(const EditorTheme* t, const InputSystem* input, Lyt_ElementId id, const char* glyph,
                          b32 active, b32 chevron) {
    const b32 hovered = Lyt_PointerOver(id);
    UIWidgetDesc d = editor_desc(id);
    d.sizing.width = Lyt_SizingAxis{28, 0, LYT_SIZING_FIT};
    d.sizing.height = editor_fixed(26);
    d.padding = Lyt_Padding{6, 6, 0, 0};
    d.childGap = 3;
    d.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    d.layoutDirection = LYT_LEFT_TO_RIGHT;
    editor_radius(&d, 5);
    if (active) d.backgroundColor = t->palette2[9];
    editor_open(&d);
    // The press is read while this button's element is open, after editor_open and before the
    // close.
    const b32 pressed = input && ui_button_state(input).pressed;
    const Lyt_Color ink = active ? t->palette2[10] : hovered ? TB_WHITE : t->palette2[14];
    editor_text(editor_str(glyph), t->icon_font, 15, 0, ink);
    if (chevron) {
        Lyt_Color c = ink;
        // The chevron uses the button's ink at 70% of its alpha and half the icon's size.
        c.a *= 0.7f;
        editor_text(editor_lit(TB_ICON_CHEVRON), t->icon_font, 8, 0, c);
    }
    Lyt__CloseElement();
    return pressed;
}

// The argument may be null. The result is not read, so a failed command leaves the toolbar
// unchanged, and its effect shows only through the state the step reads the next frame.
static void toolbar_run(const EditorToolbarItem* item) {
    KxCommandRequest r = {};
    r.name = item->command;
    r.args = item->argument;
    KxCommandResult result;
    kx_command_execute(&result, &r);
}

// "label  shortcut" when the command has a first shortcut, else the label.
static const char* toolbar_tooltip_text(const EditorToolbarItem* item) {
    KxCommandDesc c;
    if (!item->command || !kx_command_find(item->command, &c) || !c.key) return item->label;
    // The key code and modifier flags are packed into the form kx_command_shortcut_text reads:
    // shift adds 0x10000, alt 0x20000 and ctrl 0x40000. For example, key 0x53 with ctrl packs to
    // 0x40053.
    u32 packed = c.key | ((c.key_mods & KX_MOD_SHIFT) ? 0x10000u : 0u) | ((c.key_mods & KX_MOD_ALT) ? 0x20000u : 0u) |
                 ((c.key_mods & KX_MOD_CTRL) ? 0x40000u : 0u);
    // The shortcut text lives in the thread's scratch arena and is released by temp_end, so it is
    // formatted into the local buffer first.
    TempScope scope;
    Arena* scratch = tctx_scratch(nullptr);
    temp_begin(&scope, scratch);
    Allocator sa;
    allocator_from_arena(&sa, scratch);
    String key = kx_command_shortcut_text(packed, &sa);
    KX_FORMAT_ARGS(args, fa_cstr(item->label), fa_str(key.value, key.len));
    char text[96];
    u64 n = format_text_simple(text, sizeof text, "%  %", &args);
    temp_end(&scope);
    // Copied into UI frame memory because both the local buffer and the scratch text are gone once
    // this returns, while the tooltip needs the string during the frame.
    return (const char*)ui_frame_copy(text, (u32)n);
}

// Draws menu m's list floating under its button while its open or close animation is visible. It
// sets *hit when a press lands on the list, so the toolbar keeps the menu open. It sets *changed
// when an item without a command writes the group's selection.
static void toolbar_menu_list(const EditorToolbarDesc* d, u32 m, Lyt_ElementId button_id, i32 current, b32 accepts,
                              b32* hit, b32* changed) {
    const EditorTheme* t = d->theme;
    const EditorToolbarGroup* g = &d->menus[m];
    Lyt_ElementId list_id = ui_idi("EditorMenuList", m);
    // The animation's target is "open" exactly when state->open_menu names this menu, so a closing
    // menu keeps being drawn until the fade ends.
    EditorAnimToggleResult anim = editor_anim_toggle(&d->state->menu_anim[m], d->state->open_menu == (i32)m, -4.0f, d->dt);
    if (!anim.visible) return;
    // Input is dropped unless accepts is set and the animation is fully on, so a list that is
    // opening or closing takes no clicks or hover.
    const InputSystem* input = accepts && anim.on ? d->input : nullptr;
    // A press on the list's padding or background still counts as a hit, so the
    // close-on-outside-press at the end of editor_toolbar leaves the menu open.
    if (input && input->keys[EDITOR_KEY_MOUSE_LEFT].pressed && Lyt_PointerOver(list_id)) *hit = 1;
    UIWidgetDesc list = editor_desc(list_id);
    list.sizing.width = Lyt_SizingAxis{150, 0, LYT_SIZING_FIT};
    list.padding = Lyt_Padding{4, 4, 4, 4};
    list.layoutDirection = LYT_TOP_TO_BOTTOM;
    list.backgroundColor = t->palette2[4];
    editor_border(&list, t->palette2[5], 1);
    editor_radius(&list, 8);
    list.shadows[0] = t->shadows[2];
    list.floating.attachTo = LYT_ATTACH_TO_ELEMENT_WITH_ID;
    list.floating.attachPoints = Lyt_FloatingAttachPoints{3, 5};  // centre-top to the button's centre-bottom
    list.floating.offset = Lyt_Vector2{0, 8};
    list.floating.zIndex = 23;
    list.opacity.enabled = anim.opacity_set;
    list.opacity.value = anim.opacity;
    list.transform.enabled = anim.transform;
    list.transform.scale = anim.scale;
    list.transform.translate = anim.translate;
    list.transform.origin = anim.pivot;
    if (!anim.on) list.floating.pointerCaptureMode = 1;
    // The list floats attached to the menu button's element, found by its id.
    editor_open_on(&list, button_id.id);
    for (u32 i = 0; i < g->count; ++i) {
        const EditorToolbarItem* item = &g->items[i];
        // Disabled items are skipped rather than renumbered. Row ids, is_current and the written
        // selection all keep using the item's position i in the group.
        if (item->disabled) continue;
        // The id is hashed from the item position with the list's id as seed, so rows of different
        // menus get different ids.
        Lyt_ElementId id = Lyt__HashString(editor_lit("EditorMenuItem"), i, list_id.id);
        const b32 is_current = (i32)i == current;
        const b32 hovered = input && Lyt_PointerOver(id);
        UIWidgetDesc row = editor_desc(id);
        row.sizing.width = editor_grow();
        row.sizing.height = editor_fixed(26);
        row.padding = Lyt_Padding{8, 8, 0, 0};
        row.childGap = 8;
        row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
        row.layoutDirection = LYT_LEFT_TO_RIGHT;
        editor_radius(&row, 5);
        if (is_current) row.backgroundColor = t->palette2[9];
        else if (hovered) row.backgroundColor = t->palette2[12];
        const Lyt_Color ink = is_current ? t->palette2[10] : t->palette2[13];
        editor_open(&row);
        const b32 pressed = input && ui_button_state(input).pressed;
        editor_text(editor_str(item->icon), t->icon_font, 14, 0, ink);
        editor_text(editor_str(item->label), t->font_ui, 12, 0, ink);
        Lyt__CloseElement();
        // Any press on a row closes the menu. The row then either runs its command or, when it has
        // none and the group has a selection pointer, writes its position there.
        if (pressed) {
            *hit = 1;
            d->state->open_menu = -1;
            if (item->command) {
                toolbar_run(item);
            } else if (g->selected) {
                *g->selected = (i32)i;
                *changed = 1;
            }
        }
    }
    // Closes the list element opened by editor_open_on.
    Lyt__CloseElement();
}

b32 editor_toolbar(const EditorToolbarDesc* d) {
    const EditorTheme* t = d->theme;
    EditorToolbarState* s = d->state;
    // Without a theme or state nothing is drawn and 0 is returned.
    if (!t || !s) return 0;
    // Clamped because state->menu_anim has only EDITOR_TOOLBAR_MAX_MENUS entries, and each menu
    // index selects one.
    const u32 menus = d->menu_count < EDITOR_TOOLBAR_MAX_MENUS ? d->menu_count : (u32)EDITOR_TOOLBAR_MAX_MENUS;
    // Sampled once before any widget is drawn. At the end this press closes the open menu unless a
    // button or list claimed it.
    const b32 pressed_now = d->input && d->input->keys[EDITOR_KEY_MOUSE_LEFT].pressed;
    b32 hit = 0, changed = 0;

    UIWidgetDesc bar = editor_desc(ui_id("EditorToolbar"));
    bar.sizing.height = editor_fixed(36);
    bar.padding = Lyt_Padding{5, 5, 0, 0};
    bar.childGap = 2;
    bar.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    bar.layoutDirection = LYT_LEFT_TO_RIGHT;
    bar.backgroundColor = t->palette2[0];
    editor_border(&bar, t->palette2[1], 1);
    editor_radius(&bar, 9);
    bar.shadows[0] = t->shadows[1];
    bar.floating.attachTo = LYT_ATTACH_TO_ROOT;
    bar.floating.attachPoints = Lyt_FloatingAttachPoints{3, 3};  // centre-top to centre-top
    bar.floating.offset = Lyt_Vector2{0, d->top_margin};
    bar.floating.zIndex = 22;
    editor_open(&bar);

    const EditorToolbarGroup* tools = d->tools;
    for (u32 i = 0; tools && i < tools->count; ++i) {
        const EditorToolbarItem* item = &tools->items[i];
        if (item->disabled) continue;
        Lyt_ElementId id = ui_idi("EditorTool", i);
        // A tool is drawn active when the group's selected index equals its position; with no
        // selection pointer no tool is active.
        const b32 active = tools->selected && *tools->selected == (i32)i;
        if (editor_toolbar_button(t, d->input, id, item->icon, active, 0)) {
            hit = 1;
            if (item->command) {
                toolbar_run(item);
            } else if (tools->selected) {
                *tools->selected = (i32)i;
                changed = 1;
            }
        }
        // All tooltips share s->tooltip, and each call passes its own element id.
        editor_tooltip(&s->tooltip, t, id, toolbar_tooltip_text(item), d->dt);
    }
    // The divider separating tools from menus appears only when at least one menu is drawn.
    if (menus) editor_vertical_divider(t, 18, 3);
    for (u32 m = 0; m < menus; ++m) {
        const EditorToolbarGroup* g = &d->menus[m];
        // Out-of-range or missing selections fall back to 0. For example, a selection of 7 in a
        // group of 2 shows item 0's glyph and highlights row 0.
        const i32 current = g->selected && *g->selected >= 0 && (u32)*g->selected < g->count ? *g->selected : 0;
        Lyt_ElementId id = ui_idi("EditorMenu", m);
        const b32 open = s->open_menu == (i32)m;
        // An empty group gets an empty glyph, so items[0] is never read when count is 0.
        const char* glyph = g->count ? g->items[current].icon : "";
        if (editor_toolbar_button(t, d->input, id, glyph, open, 1)) {
            // Pressing the open menu's button closes it; pressing another menu's button switches
            // to that one, so at most one is open.
            s->open_menu = open ? -1 : (i32)m;
            hit = 1;
        }
        // The menu's tooltip is hidden while that menu is open, so it does not overlap the list.
        if (s->open_menu != (i32)m && g->label) editor_tooltip(&s->tooltip, t, id, g->label, d->dt);
        toolbar_menu_list(d, m, id, current, 1, &hit, &changed);
    }
    Lyt__CloseElement();
    // A press that reached neither a button nor a list closes the menu. The press is only observed
    // here and not consumed.
    if (pressed_now && !hit) s->open_menu = -1;
    return changed;
}

// ---------------------------------------------------------------------------------------------
// The editor's step

void ecs_editor_toolbar_step(EcsEditor* e, const InputSystem* input, f32 dt) {
    // A resource id of 0 means "not found". Without a renderer the view mode index falls back to 0
    // and every view mode item is disabled.
    i32 rid = ecs_resource_find(e->world, "RendererState");
    RendererState* r = rid ? (RendererState*)ecs_resource_get(e->world, rid) : nullptr;
    // The three indices are rebuilt from the gizmo and renderer every frame, so what a command did
    // shows on the next frame.
    e->tool_index = (i32)e->gizmo.tool;
    e->space_index = e->gizmo.world_space ? 0 : 1;
    e->view_mode_index = r ? editor_toolbar_view_mode_index(renderer_get_view_mode(r)) : 0;

    // A frame-allocated copy of the view mode table is needed because the disabled flags change
    // per frame and the shared table is const.
    EditorToolbarItem* modes = (EditorToolbarItem*)ui_frame_alloc(sizeof editor_toolbar_view_mode_items);
    EditorToolbarGroup* menus = (EditorToolbarGroup*)ui_frame_alloc(sizeof(EditorToolbarGroup) * 2);
    // If frame memory runs out, the toolbar is not drawn this frame.
    if (!modes || !menus) return;
    memcpy(modes, editor_toolbar_view_mode_items, sizeof editor_toolbar_view_mode_items);
    for (u32 i = 0; i < EDITOR_TOOLBAR_VIEW_MODES; ++i)
        modes[i].disabled = r && renderer_view_mode_supported(r, editor_toolbar_view_mode_of_item[i]) ? 0u : 1u;
    // Menu 0 is the space menu and menu 1 the view mode menu. The index also picks each menu's
    // element id and animation slot.
    menus[0] = EditorToolbarGroup{"Transform space", editor_toolbar_space_items, 2, &e->space_index};
    menus[1] = EditorToolbarGroup{"View mode", modes, EDITOR_TOOLBAR_VIEW_MODES, &e->view_mode_index};
    EditorToolbarGroup tools = {nullptr, editor_toolbar_tool_items, 3, &e->tool_index};
    // The toolbar state lives in the editor, so the open menu and animations persist across
    // frames. The return value is not used because every item here runs a command.
    EditorToolbarDesc d = {&e->toolbar, &e->core.theme, input, dt, &tools, menus, 2, 12.0f};
    editor_toolbar(&d);
}
