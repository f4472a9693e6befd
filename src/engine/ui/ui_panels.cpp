// Panels: the table, hit testing, splitters, resizing, dragging, layout and drawing.
#include "engine/ui/ui_panels.h"

#include <math.h>
#include <string.h>

#include "engine/input_state.h"
#include "engine/ui/ui_system.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/memory.h"
#include "lib/thread_context.h"

// Panel z is a u16. Floating panels count up from 1 through next_z, and pinned panels start here,
// so they sort above any floating panel while that count stays below 60000.
enum { UI_PANELS_PINNED_Z = 60000 };

// The pointer must lie within this many pixels of a column boundary for a press to grab the
// splitter.
static const f32 UI_PANELS_SPLITTER_REACH = 4.0f;
// The resize band reaches this far both outside and inside each panel edge. It also insets the
// title bar on its left, right and top.
static const f32 UI_PANELS_EDGE = 6.0f;
// A point within this distance of both a horizontal and a vertical edge counts as a corner.
static const f32 UI_PANELS_CORNER = 8.0f;
static const f32 UI_PANELS_TITLE_HEIGHT = 32.0f;
// The splitters always leave at least this width between the left and right columns.
static const f32 UI_PANELS_CENTRE_MIN = 100.0f;
// The height given to a bottom strip that has no positive height of its own.
static const f32 UI_PANELS_DEFAULT_STRIP = 200.0f;

// Pinned panels stack above floating ones in the order they were made, across every table.
static u32 ui_panels_pinned_made;

// Zero in a description field means "use the default".
static u64 ui_or64(u64 v, u64 fallback) { return v ? v : fallback; }
static u32 ui_or32(u32 v, u32 fallback) { return v ? v : fallback; }

// Builds a panel table from an optional description, where a zero field takes its default: 16
// panels, 8 groups, 8 tabs per group, and a 1 MB reserve with 16 KB committed for an arena of its
// own. That arena is made only when no allocator is given, and its Allocator struct lives inside
// it. Returns null when that arena cannot be reserved.
UIPanels* ui_panels_create(const UIPanelsDesc* desc) {
    UIPanelsDesc d = desc ? *desc : UIPanelsDesc{};
    Arena* arena = nullptr;
    Allocator* a = d.allocator;
    if (!a) {
        arena = arena_create_tagged(ui_or64(d.arena_reserve, KX_MB(1)), ui_or64(d.arena_commit, KX_KB(16)), __FILE__, __LINE__);
        if (!arena) {
            LOG_ERROR("ui", "ui_panels_create: the panel table's arena could not be reserved");
            return nullptr;
        }
        a = allocator_from_arena((Allocator*)arena_alloc(arena, sizeof(Allocator), 16, 1), arena);
    }
    UIPanels* p = (UIPanels*)allocator_alloc(a, sizeof(UIPanels), 16, 1);
    p->arena = arena;
    p->allocator = a;
    p->max_panels = ui_or32(d.max_panels, 16);
    p->max_groups = ui_or32(d.max_groups, 8);
    p->max_tabs = ui_or32(d.max_tabs, 8);
    p->panels = (UIPanel*)allocator_alloc(a, sizeof(UIPanel) * p->max_panels, 16, 1);
    p->groups = (UIPanelGroup*)allocator_alloc(a, sizeof(UIPanelGroup) * p->max_groups, 16, 1);
    p->view_width = d.view_width;
    p->view_height = d.view_height;
    p->left_width = d.left_width;
    p->right_width = d.right_width;
    p->margin = d.margin;
    p->top_inset = d.top_inset;
    p->bottom_inset = d.bottom_inset;
    p->min_left_width = 150.0f;
    p->min_right_width = 200.0f;
    // Floating z starts at 1 because ui_panels_drag ignores panels at z 0.
    p->next_z = 1;
    return p;
}

// Ids are 1-based positions in the panel array, so id n is panels[n - 1], which ui_panels_find
// relies on. Returns 0 for a null table, a null description or a full table.
u32 ui_panels_add(UIPanels* p, const UIPanelDesc* desc) {
    if (!p || !desc || p->panel_count >= p->max_panels) return 0;
    UIPanel* panel = &p->panels[p->panel_count];
    memset(panel, 0, sizeof *panel);
    panel->id = ++p->panel_count;
    panel->dock = desc->dock;
    panel->anchor = desc->anchor;
    panel->offset_x = desc->offset_x;
    panel->offset_y = desc->offset_y;
    panel->title = desc->title;
    panel->open = 1;
    panel->width = desc->width;
    panel->height = desc->height;
    panel->content_fn = desc->content_fn;
    panel->user = desc->user;
    panel->name = desc->name;
    panel->min_width = desc->min_width;
    panel->min_height = desc->min_height;
    panel->max_width = desc->max_width;
    panel->max_height = desc->max_height;
    panel->weight = desc->weight;
    if (desc->dock == UI_PANEL_PINNED) {
        // The counter is shared by every table, so the first pinned panel made anywhere gets
        // 60000, the next 60001, and so on.
        panel->z = (u16)((UI_PANELS_PINNED_Z + ui_panels_pinned_made++) & 0xFFFFu);
    } else {
        panel->z = p->next_z++;
    }
    return panel->id;
}

// Look-up is by position, not by search.
UIPanel* ui_panels_find(UIPanels* p, u32 id) {
    if (!p || id == 0 || id > p->panel_count) return nullptr;
    return &p->panels[id - 1];
}

// focused is set to any id given, valid or not. Only a floating panel is raised, by taking the
// next z.
void ui_panels_focus(UIPanels* p, u32 id) {
    if (!p) return;
    p->focused = id;
    UIPanel* panel = ui_panels_find(p, id);
    if (panel && panel->dock == UI_PANEL_FLOATING) panel->z = p->next_z++;
}

// Makes a two-tab group with a shown first: b takes a's rectangle, dock, z and anchor. Group ids
// are 1-based like panel ids. Each group gets a tab array of max_tabs entries from the table's
// allocator, so fewer than 2 tabs refuses. Returns 0 on a missing panel or a full group table.
u32 ui_panels_group(UIPanels* p, u32 id_a, u32 id_b) {
    UIPanel* a = ui_panels_find(p, id_a);
    UIPanel* b = ui_panels_find(p, id_b);
    if (!a || !b || p->group_count >= p->max_groups || p->max_tabs < 2) return 0;
    UIPanelGroup* g = &p->groups[p->group_count];
    g->capacity = p->max_tabs;
    g->tabs = (u32*)allocator_alloc(p->allocator, sizeof(u32) * g->capacity, 16, 1);
    g->tabs[0] = id_a;
    g->tabs[1] = id_b;
    g->count = 2;
    g->active = 0;
    u32 gid = ++p->group_count;
    a->group = gid;
    b->group = gid;
    b->x = a->x;
    b->y = a->y;
    b->width = a->width;
    b->height = a->height;
    b->dock = a->dock;
    b->z = a->z;
    // The anchor goes with the rectangle, or the next layout would move b back to its own place
    // and the group with it whenever b is the tab on show.
    b->anchor = a->anchor;
    b->offset_x = a->offset_x;
    b->offset_y = a->offset_y;
    return gid;
}

// An unknown group or a tab index past the group's count is ignored.
void ui_panels_group_select(UIPanels* p, u32 group, u32 index) {
    if (!p || group == 0 || group > p->group_count) return;
    UIPanelGroup* g = &p->groups[group - 1];
    if (index < g->count) g->active = index;
}

// A panel with no group, or with a group id past group_count, is visible whenever it is open. A
// grouped panel is visible only while it is its group's active tab.
b32 ui_panels_visible(const UIPanels* p, const UIPanel* panel) {
    if (!panel->open) return false;
    if (panel->group == 0 || panel->group > p->group_count) return true;
    const UIPanelGroup& g = p->groups[panel->group - 1];
    return g.active < g.count && g.tabs[g.active] == panel->id;
}

static b32 ui_panels_inside(const UIPanel* panel, f32 px, f32 py) {
    return panel->x <= px && px < panel->x + panel->width && panel->y <= py && py < panel->y + panel->height;
}

// The topmost visible panel under the point. On equal z the earlier panel stays, because the test
// is strict. Returns 0 when none is hit.
u32 ui_panels_hit(const UIPanels* p, f32 px, f32 py) {
    u32 best = 0;
    u32 best_z = 0;
    for (u32 i = 0; i < p->panel_count; ++i) {
        const UIPanel* panel = &p->panels[i];
        if (!ui_panels_visible(p, panel) || !ui_panels_inside(panel, px, py)) continue;
        if (best == 0 || panel->z > best_z) {
            best = panel->id;
            best_z = panel->z;
        }
    }
    return best;
}

// Edge codes: 1 left, 2 right, 3 top, 4 bottom, 5 top-left, 6 top-right, 7 bottom-left, 8
// bottom-right, 0 none. Corners are tested first, so they win over edges. Example: x 100, width
// 200 gives r 300. A point at px 296, midway down, is near no corner, fails the left test and
// meets px >= 294, so it returns 2.
u32 ui_panels_edge_hit(const UIPanel* panel, f32 px, f32 py) {
    const f32 x = panel->x, y = panel->y, r = panel->x + panel->width, b = panel->y + panel->height;
    if (px < x - UI_PANELS_EDGE || px > r + UI_PANELS_EDGE || py < y - UI_PANELS_EDGE || py > b + UI_PANELS_EDGE) return 0;
    const b32 near_left = fabsf(px - x) <= UI_PANELS_CORNER, near_right = fabsf(px - r) <= UI_PANELS_CORNER;
    const b32 near_top = fabsf(py - y) <= UI_PANELS_CORNER, near_bottom = fabsf(py - b) <= UI_PANELS_CORNER;
    if (near_left && near_top) return 5;
    if (near_right && near_top) return 6;
    if (near_left && near_bottom) return 7;
    if (near_right && near_bottom) return 8;
    if (px <= x + UI_PANELS_EDGE) return 1;
    if (px >= r - UI_PANELS_EDGE) return 2;
    if (py <= y + UI_PANELS_EDGE) return 3;
    if (py >= b - UI_PANELS_EDGE) return 4;
    return 0;
}

// Insertion sort of visible panels by z into out, as 0-based indices rather than ids. out needs
// room for panel_count entries. The sort is stable, so on equal z later panels follow earlier ones
// and draw over them.
u32 ui_panels_draw_order(const UIPanels* p, u32* out) {
    u32 n = 0;
    for (u32 i = 0; i < p->panel_count; ++i) {
        if (!ui_panels_visible(p, &p->panels[i])) continue;
        u32 j = n++;
        while (j > 0 && p->panels[out[j - 1]].z > p->panels[i].z) {
            out[j] = out[j - 1];
            --j;
        }
        out[j] = i;
    }
    return n;
}

static void ui_panels_cursor(const UIPanelsInput* in, i32 kind, i32 priority) {
    if (in->cursor_request) in->cursor_request(in->cursor, kind, priority);
}

// Left and right edges share one cursor kind, top and bottom another. The top-left/bottom-right
// diagonal gets one kind, and the other two corners take the default.
static i32 ui_panels_edge_cursor(u32 edge) {
    switch (edge) {
    case 1: case 2: return 4;
    case 3: case 4: return 3;
    case 5: case 8: return 6;
    default: return 5;
    }
}

// The splitters sit at margin + left_width and at view_width - margin - right_width. When both are
// in reach, the left one wins the press. While a drag is held, the width follows the pointer, is
// raised to its minimum, then capped; the cap is applied last and wins. Example: view 1000, margin
// 10, right_width 200 gives a cap of 1000 - 200 - 20 - 100 = 680. A pointer at 900 then asks for
// 890 and gets 680.
void ui_panels_splitters(UIPanels* p, const UIPanelsInput* in) {
    const InputSystem* input = in->input;
    if (!input) return;
    const InputButton& mouse = input->keys[KX_KEY_MOUSE_LEFT];
    const f32 px = input->mouse_x;
    const f32 vw = p->view_width;
    const f32 left_x = p->margin + p->left_width;
    const f32 right_x = vw - p->margin - p->right_width;
    const b32 near_left = fabsf(px - left_x) <= UI_PANELS_SPLITTER_REACH;
    const b32 near_right = fabsf(px - right_x) <= UI_PANELS_SPLITTER_REACH;
    if (mouse.pressed) {
        if (near_left)
            p->left_dragging = 1;
        else if (near_right)
            p->right_dragging = 1;
    }
    if (p->left_dragging && mouse.down) {
        f32 w = fmaxf(px - p->margin, p->min_left_width);
        f32 cap = vw - p->right_width - 2.0f * p->margin - UI_PANELS_CENTRE_MIN;
        p->left_width = w > cap ? cap : w;
    }
    if (p->right_dragging && mouse.down) {
        f32 w = fmaxf(vw - px - p->margin, p->min_right_width);
        f32 cap = vw - p->left_width - 2.0f * p->margin - UI_PANELS_CENTRE_MIN;
        p->right_width = w > cap ? cap : w;
    }
    // splitter_hot is recomputed every frame. It is true while a drag continues or the pointer is
    // near either splitter, so it stays false on the release frame unless the pointer is still
    // near one.
    p->splitter_hot = 0;
    if (mouse.released) {
        p->left_dragging = 0;
        p->right_dragging = 0;
    } else if (p->left_dragging || p->right_dragging) {
        p->splitter_hot = 1;
    }
    if (near_left || near_right) p->splitter_hot = 1;
}

// The topmost visible floating panel whose edges or corners lie under the pointer (the later one
// on equal z); its edge code in *edge.
static UIPanel* ui_panels_edge_panel(UIPanels* p, f32 px, f32 py, u32* edge) {
    UIPanel* best = nullptr;
    for (u32 i = 0; i < p->panel_count; ++i) {
        UIPanel* panel = &p->panels[i];
        if (panel->dock != UI_PANEL_FLOATING || !ui_panels_visible(p, panel)) continue;
        u32 e = ui_panels_edge_hit(panel, px, py);
        if (e && (!best || panel->z >= best->z)) {
            best = panel;
            *edge = e;
        }
    }
    return best;
}

// Inverse of the anchor placement in ui_panels_layout. anchor % 3 picks the column (left, centre,
// right) and anchor / 3 picks the row. Example: view 1000, width 200, x 700, right column gives
// offset_x 1000 - 700 - 200 = 100, and layout turns that back into x 700.
static void ui_panels_store_offsets(const UIPanels* p, UIPanel* panel) {
    const f32 vw = p->view_width, vh = p->view_height;
    switch (panel->anchor % 3) {
    case 1: panel->offset_x = panel->x - (vw - panel->width) / 2.0f; break;
    case 2: panel->offset_x = vw - panel->x - panel->width; break;
    default: panel->offset_x = panel->x; break;
    }
    switch (panel->anchor / 3) {
    case 1: panel->offset_y = panel->y - (vh - panel->height) / 2.0f; break;
    case 2: panel->offset_y = vh - panel->y - panel->height; break;
    default: panel->offset_y = panel->y; break;
    }
}

// A bound of zero or less means no bound on that side.
static f32 ui_panels_limit(f32 v, f32 lo, f32 hi) {
    if (lo > 0.0f && v < lo) v = lo;
    if (hi > 0.0f && v > hi) v = hi;
    return v;
}

// A press on a floating panel's edge band starts a resize only if none is in progress. The press
// records the starting rectangle and pointer and focuses the panel. Each later frame recomputes
// the rectangle from that start plus the total pointer delta, so rounding does not build up.
void ui_panels_resize(UIPanels* p, const UIPanelsInput* in) {
    const InputSystem* input = in->input;
    if (!input) return;
    const InputButton& mouse = input->keys[KX_KEY_MOUSE_LEFT];
    const f32 px = input->mouse_x, py = input->mouse_y;
    if (mouse.pressed && !p->resized) {
        u32 edge = 0;
        UIPanel* panel = ui_panels_edge_panel(p, px, py, &edge);
        if (panel) {
            p->resized = panel->id;
            p->resize_edge = edge;
            p->resize_x = panel->x;
            p->resize_y = panel->y;
            p->resize_w = panel->width;
            p->resize_h = panel->height;
            p->resize_px = px;
            p->resize_py = py;
            ui_panels_focus(p, panel->id);
        }
    }
    UIPanel* panel = ui_panels_find(p, p->resized);
    if (panel && mouse.down && !mouse.released) {
        const u32 e = p->resize_edge;
        const f32 dx = px - p->resize_px, dy = py - p->resize_py;
        const b32 left = e == 1 || e == 5 || e == 7, right = e == 2 || e == 6 || e == 8;
        const b32 top = e == 3 || e == 5 || e == 6, bottom = e == 4 || e == 7 || e == 8;
        f32 x = p->resize_x, y = p->resize_y, w = p->resize_w, h = p->resize_h;
        if (left) {
            w = p->resize_w - dx;
            x = p->resize_x + dx;
        } else if (right) {
            w = p->resize_w + dx;
        }
        if (top) {
            h = p->resize_h - dy;
            y = p->resize_y + dy;
        } else if (bottom) {
            h = p->resize_h + dy;
        }
        f32 bw = ui_panels_limit(w, panel->min_width, panel->max_width);
        // When dragging the left edge and the width hits a limit, x is recomputed so the right
        // edge stays put. Example: start x 100, width 300, min 200, dx 150 gives a width of 150,
        // raised to 200, so x becomes 100 + 300 - 200 = 200.
        if (bw != w && left) x = p->resize_x + p->resize_w - bw;
        w = bw;
        f32 bh = ui_panels_limit(h, panel->min_height, panel->max_height);
        if (bh != h && top) y = p->resize_y + p->resize_h - bh;
        h = bh;
        // The view clip runs after the min/max limits, so a panel past the top or left edge
        // shrinks below its minimum rather than leaving the view.
        if (x < 0.0f) {
            w += x;
            x = 0.0f;
        }
        if (w > p->view_width - x) w = p->view_width - x;
        if (y < 0.0f) {
            h += y;
            y = 0.0f;
        }
        if (h > p->view_height - y) h = p->view_height - y;
        panel->x = x;
        panel->y = y;
        panel->width = w;
        panel->height = h;
        ui_panels_store_offsets(p, panel);
    }
    if (mouse.released) p->resized = 0;

    // Priority 100 while resizing outranks the 10 used for a mere hover over an edge.
    if (p->resized) {
        ui_panels_cursor(in, ui_panels_edge_cursor(p->resize_edge), 100);
    } else {
        u32 edge = 0;
        if (ui_panels_edge_panel(p, px, py, &edge)) ui_panels_cursor(in, ui_panels_edge_cursor(edge), 10);
    }
}

// Does nothing while a resize is active. ui_panels_update runs resize first, so a press that
// starts a resize never also starts a drag. Only the title bar grabs: inset by the edge band on
// the left, right and top, down to 32 px from the top. Panels at z 0 are skipped.
void ui_panels_drag(UIPanels* p, const UIPanelsInput* in) {
    const InputSystem* input = in->input;
    if (!input || p->resized) return;
    const InputButton& mouse = input->keys[KX_KEY_MOUSE_LEFT];
    const f32 px = input->mouse_x, py = input->mouse_y;
    if (mouse.pressed && !p->dragged) {
        UIPanel* best = nullptr;
        for (u32 i = 0; i < p->panel_count; ++i) {
            UIPanel* panel = &p->panels[i];
            if (panel->dock != UI_PANEL_FLOATING || !ui_panels_visible(p, panel) || panel->z == 0) continue;
            b32 in_title = panel->x + UI_PANELS_EDGE <= px && px < panel->x + panel->width - UI_PANELS_EDGE &&
                           panel->y + UI_PANELS_EDGE <= py && py < panel->y + UI_PANELS_TITLE_HEIGHT;
            if (in_title && (!best || panel->z > best->z)) best = panel;
        }
        if (best) {
            p->dragged = best->id;
            p->grab_x = px - best->x;
            p->grab_y = py - best->y;
            ui_panels_focus(p, best->id);
        }
    }
    UIPanel* panel = ui_panels_find(p, p->dragged);
    if (panel && mouse.down && !mouse.released) {
        panel->x = px - p->grab_x;
        panel->y = py - p->grab_y;
        // The anchor becomes the view quadrant holding the panel's centre, so a drag never picks a
        // centre anchor. The offsets are then measured from that corner, which keeps the panel
        // near it when the view is resized.
        const b32 right = panel->x + panel->width / 2.0f > p->view_width / 2.0f;
        const b32 bottom = panel->y + panel->height / 2.0f > p->view_height / 2.0f;
        panel->anchor = right ? (bottom ? UI_PANEL_BOTTOM_RIGHT : UI_PANEL_TOP_RIGHT) : (bottom ? UI_PANEL_BOTTOM_LEFT : UI_PANEL_TOP_LEFT);
        panel->offset_x = right ? p->view_width - panel->x - panel->width : panel->x;
        panel->offset_y = bottom ? p->view_height - panel->y - panel->height : panel->y;
    }
    if (mouse.released) p->dragged = 0;
    if (p->dragged) ui_panels_cursor(in, 7, 100);
}

// The minimum clamp runs first. If the columns then take more than 80% of the view, both are set
// to 40%, even below their minimums.
void ui_panels_layout(UIPanels* p) {
    const f32 vw = p->view_width, vh = p->view_height, m = p->margin;
    if (p->left_width < p->min_left_width) p->left_width = p->min_left_width;
    if (p->right_width < p->min_right_width) p->right_width = p->min_right_width;
    if (p->left_width + p->right_width > 0.8f * vw) {
        p->left_width = 0.4f * vw;
        p->right_width = 0.4f * vw;
    }

    // Bottom strips first: the columns stop above the tallest.
    b32 any_bottom = false;
    f32 bottom_max = 0.0f;
    for (u32 i = 0; i < p->panel_count; ++i) {
        UIPanel* panel = &p->panels[i];
        if (!panel->open || panel->dock != UI_PANEL_BOTTOM) continue;
        // The negated test also replaces a NaN height.
        if (!(panel->height > 0.0f)) panel->height = UI_PANELS_DEFAULT_STRIP;
        panel->x = m;
        // Every open bottom strip gets the same full-width place above the bottom inset; they are
        // not stacked.
        panel->y = vh - p->bottom_inset - m - panel->height;
        panel->width = vw - 2.0f * m;
        any_bottom = true;
        bottom_max = fmaxf(bottom_max, panel->height);
    }

    for (u32 i = 0; i < p->panel_count; ++i) {
        UIPanel* panel = &p->panels[i];
        // Anchors above 8 leave the panel's x and y as they are.
        if (!panel->open || (panel->dock != UI_PANEL_FLOATING && panel->dock != UI_PANEL_PINNED) || panel->anchor > 8) continue;
        switch (panel->anchor % 3) {
        case 1: panel->x = (vw - panel->width) / 2.0f + panel->offset_x; break;
        case 2: panel->x = vw - panel->width - panel->offset_x; break;
        default: panel->x = panel->offset_x; break;
        }
        switch (panel->anchor / 3) {
        case 1: panel->y = (vh - panel->height) / 2.0f + panel->offset_y; break;
        case 2: panel->y = vh - panel->height - panel->offset_y; break;
        default: panel->y = panel->offset_y; break;
        }
    }

    // Example: view height 800, top_inset 40, bottom_inset 0, margin 10 gives 740. A bottom strip
    // 200 high then leaves 740 - 210 = 530.
    f32 column_h = vh - p->top_inset - p->bottom_inset - 2.0f * m;
    if (any_bottom) column_h -= m + bottom_max;
    for (u32 dock = UI_PANEL_LEFT; dock <= UI_PANEL_RIGHT; ++dock) {
        u32 k = 0;
        f32 total = 0.0f;
        for (u32 i = 0; i < p->panel_count; ++i) {
            const UIPanel* panel = &p->panels[i];
            if (panel->dock != dock || !ui_panels_visible(p, panel)) continue;
            ++k;
            total += panel->weight > 0.0f ? panel->weight : 1.0f;
        }
        if (k == 0) continue;
        // Visible panels in a column split the height by weight, with a weight of zero or less
        // counting as 1. Gaps of one margin are left between them. Example: column height 530,
        // margin 10, weights 1 and 3 give s = 520, heights 130 and 390, and y offsets of 0 and 140
        // below the top.
        const f32 g = k >= 2 ? m : 0.0f;
        const f32 s = column_h - (f32)(k - 1) * g;
        f32 before = 0.0f;
        u32 index = 0;
        for (u32 i = 0; i < p->panel_count; ++i) {
            UIPanel* panel = &p->panels[i];
            if (panel->dock != dock || !ui_panels_visible(p, panel)) continue;
            const f32 w = panel->weight > 0.0f ? panel->weight : 1.0f;
            panel->x = dock == UI_PANEL_LEFT ? m : vw - p->right_width - m;
            panel->width = dock == UI_PANEL_LEFT ? p->left_width : p->right_width;
            panel->height = w / total * s;
            panel->y = m + p->top_inset + before / total * s + (f32)index * g;
            before += w;
            ++index;
        }
    }

    // This runs last, so hidden tabs copy the rectangle and z the active tab has just been laid
    // out with. That way a tab switch shows the new tab in the same place.
    for (u32 gi = 0; gi < p->group_count; ++gi) {
        const UIPanelGroup& g = p->groups[gi];
        if (g.count < 2 || g.active >= g.count) continue;
        const UIPanel* active = ui_panels_find(p, g.tabs[g.active]);
        if (!active) continue;
        for (u32 t = 0; t < g.count; ++t) {
            UIPanel* tab = ui_panels_find(p, g.tabs[t]);
            if (!tab || tab == active) continue;
            tab->x = active->x;
            tab->y = active->y;
            tab->width = active->width;
            tab->height = active->height;
            tab->z = active->z;
        }
    }
}

// Order matters: the focus click, then splitters, resize, drag, and layout last. On a view size
// change, offsets, sizes and column widths scale by the size ratio; for example, going from 1000
// to 2000 wide turns a 100 offset and a 200 width into 200 and 400. Layout then recomputes
// anchored positions from the scaled offsets.
void ui_panels_update(UIPanels* p, const UIPanelsInput* in) {
    if (!p || !in) return;
    const f32 nw = in->view_width, nh = in->view_height;
    if (p->view_width > 0.0f && p->view_height > 0.0f && (p->view_width != nw || p->view_height != nh)) {
        const f32 sx = nw / p->view_width, sy = nh / p->view_height;
        for (u32 i = 0; i < p->panel_count; ++i) {
            UIPanel* panel = &p->panels[i];
            panel->offset_x *= sx;
            panel->width *= sx;
            panel->offset_y *= sy;
            panel->height *= sy;
            panel->width = ui_panels_limit(panel->width, panel->min_width, panel->max_width);
            panel->height = ui_panels_limit(panel->height, panel->min_height, panel->max_height);
            if (panel->x < 0.0f) panel->x = 0.0f;
            if (panel->y < 0.0f) panel->y = 0.0f;
            if (panel->x + panel->width > nw) panel->x = nw - panel->width;
            if (panel->y + panel->height > nh) panel->y = nh - panel->height;
        }
        p->left_width *= sx;
        p->right_width *= sx;
    }
    p->view_width = nw;
    p->view_height = nh;

    if (in->input && in->input->keys[KX_KEY_MOUSE_LEFT].pressed) {
        u32 id = ui_panels_hit(p, in->input->mouse_x, in->input->mouse_y);
        UIPanel* panel = ui_panels_find(p, id);
        if (panel) {
            Lyt_ElementId root = {};
            root.id = panel->root_id;
            // root_id comes from the previous ui_panels_draw. A panel that has never produced a
            // root is focused on any press inside its rectangle. Otherwise the pointer must also
            // be over its layout root.
            if (panel->root_id == 0 || Lyt_PointerOver(root)) ui_panels_focus(p, id);
        }
    }
    ui_panels_splitters(p, in);
    ui_panels_resize(p, in);
    ui_panels_drag(p, in);
    ui_panels_layout(p);
}

void ui_panels_draw(UIPanels* p, void* draw_context) {
    if (!p || p->panel_count == 0) return;
    // Frame memory, not a scratch scope: content functions leave texts in the thread's temporary
    // memory for the layout, which a scope ended here would rewind before the layout is drawn.
    u32* order = (u32*)ui_frame_alloc((u32)(sizeof(u32) * p->panel_count));
    if (!order) return;
    u32 n = ui_panels_draw_order(p, order);
    for (u32 i = 0; i < n; ++i) {
        UIPanel* panel = &p->panels[order[i]];
        if (!panel->content_fn) {
            LOG_WARN("ui", "ui_panels_draw: panel '%' has no content_fn", fa_cstr(panel->title ? panel->title : "(untitled)"));
            continue;
        }
        // root_id becomes the first layout root the content function added, or 0 if it added none.
        // The next update's focus test uses it.
        i32 roots = Lyt_GetRootCount();
        panel->content_fn(draw_context, panel->user);
        panel->root_id = Lyt_GetRootCount() > roots ? Lyt_GetRootElementId(roots) : 0;
    }
}
