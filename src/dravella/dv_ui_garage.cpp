// The paddock's frame: header, tabs, the selected tab's page, the note, the save status and the way
// back to the race page.
#include "dravella/dv_ui_garage.h"

#include "dravella/dv_career.h"
#include "dravella/dv_ui_draw.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/input_state.h"

using namespace dv_ui_colour;

// Amber for the tagline and the points total, given as four channels on a 0..255 scale like the
// Lyt_Color literals.
static const f32 kDvUiGarageAmber[4] = {255, 179, 71, 255};

// One tab button: `id` is hashed by ui_id for both the button and the click pre-pass, so the two
// lookups agree only while they use the same string; `label` is the button text.
struct DvGarageTab {
    const char* id;
    const char* label;
};
// The index of each entry is the page number that dv_garage_page switches on (0 build through 5
// badges), so reordering entries changes which page a button opens.
static const DvGarageTab kTabs[DV_GARAGE_TABS] = {{"GarageBuild", "BUILD"},     {"GarageMarket", "MARKET"},
                                                  {"GarageTuning", "UPGRADES"},  {"GaragePilots", "RACERS"},
                                                  {"GarageQuests", "CONTRACTS"}, {"GarageBadges", "BADGES"}};

// Market and badges share the 760 threshold and upgrades uses 660. For example, a 700-wide panel
// makes market and badges narrow but leaves upgrades wide. A negative width makes all three
// narrow.
DvGarageNarrow dv_ui_garage_narrow(f32 panel_width) {
    DvGarageNarrow n;
    n.market = panel_width < 760.0f;
    n.workshop = panel_width < 660.0f;
    n.badges = panel_width < 760.0f;
    return n;
}

f32 dv_ui_garage_panel_width(const DvHudLayout* layout, f32 left, f32 margin) {
    // Not clamped. For example, width 1280, left 300 and margin 20 give 1280 - 300 - 60 = 920. Too
    // small a window gives a negative width, which dv_ui_garage clamps only for sizing.
    return layout->width - left - 3.0f * margin;
}

// The tab whose button is clicked this frame, found before the row is drawn so that the clicked
// button already shows as selected; DV_GARAGE_TABS for none. The button's own click test agrees:
// pressed on it earlier, released over it now.
static u32 dv_garage_clicked_tab(const DvUi* ui, const InputSystem* input, b32 interactive) {
    if (!interactive || !input || !input->keys[KX_KEY_MOUSE_LEFT].released) return DV_GARAGE_TABS;
    for (u32 t = 0; t < DV_GARAGE_TABS; ++t) {
        const Lyt_ElementId id = ui_id(kTabs[t].id);
        // The press must have started on this same tab, so a drag that begins elsewhere and is
        // released over a tab selects nothing.
        if (ui->pressed_id == id.id && Lyt_PointerOver(id)) return t;
    }
    return DV_GARAGE_TABS;
}

// A full-width row holding the title and tagline stacked 5 apart on the left, with the credits
// total on the right. A null career shows "0 PTS".
static void dv_garage_header(const DvUi* ui, const DvCareer* career) {
    UIWidgetDesc row = {};
    row.sizing.width = dv_ui_grow();
    row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    Lyt__OpenElement();
    ui_widget_submit(&row);
    UIWidgetDesc col = {};
    col.sizing.width = dv_ui_grow();
    col.childGap = 5;
    col.layoutDirection = LYT_TOP_TO_BOTTOM;
    Lyt__OpenElement();
    ui_widget_submit(&col);
    dv_ui_text(ui, dv_ui_literal("THE PADDOCK"), DV_TEXT_DISPLAY, 30.0f, kText, 900);
    dv_ui_text(ui, dv_ui_literal("BUILD YOUR EDGE. RACE FOR THE NEXT ONE."), DV_TEXT_MONO, 10.0f, kDvUiGarageAmber, 400);
    Lyt__CloseElement();
    Lyt_String points;
    DV_UI_FORMAT(points, "% PTS", fa_u32(career ? career->save.credits : 0u));
    dv_ui_text(ui, points, DV_TEXT_MONO, 26.0f, kDvUiGarageAmber, 700);
    // Closes the row; the two opens and two closes here must stay balanced.
    Lyt__CloseElement();
}

static void dv_garage_tabs(DvUi* ui, const InputSystem* input, b32 interactive) {
    UIWidgetDesc row = {};
    row.sizing.width = dv_ui_grow();
    row.childGap = 8;
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    Lyt__OpenElement();
    ui_widget_submit(&row);
    // Read once so that exactly one button shows as selected this frame, even when a button's
    // click writes `garage_tab` inside the loop.
    const u32 selected = ui->garage_tab;
    for (u32 t = 0; t < DV_GARAGE_TABS; ++t)
        if (dv_ui_button(ui, input, kTabs[t].id, kTabs[t].label, t == selected, interactive)) ui->garage_tab = t;
    Lyt__CloseElement();
}

// Only market, upgrades and badges take a narrow flag, and the badge cabinet gets no `interactive`
// flag.
static void dv_garage_page(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive, DvGarageNarrow narrow) {
    switch (ui->garage_tab) {
        case 0: dv_ui_engine_build(w, ui, input, interactive); break;
        case 1: dv_ui_market(w, ui, input, interactive, narrow.market); break;
        case 2: dv_ui_workshop(w, ui, input, interactive, narrow.workshop); break;
        case 3: dv_ui_pilots(w, ui, input, interactive); break;
        case 4: dv_ui_contracts(w, ui, input, interactive); break;
        case 5: dv_ui_badge_cabinet(w, ui, input, narrow.badges); break;
        default: break;  // a tab number from nowhere shows the frame without a page
    }
}

void dv_ui_garage(EcsWorld* w, DvUi* ui, const DvHudLayout* layout, const InputSystem* input, f32 left, f32 margin,
                  f32 opacity, b32 interactive) {
    // The comparison is false for a negative or NaN step, so the timers below never run backwards.
    const f32 dt = layout->dt > 0.0f ? layout->dt : 0.0f;  // also 0 for a step that is not a number
    // Counts `build_flash` down and holds it at 0. For example, 2.5 at a 0.016 step lasts about
    // 157 frames.
    ui->build_flash = ui->build_flash - dt > 0.0f ? ui->build_flash - dt : 0.0f;
    ui->garage_time += dt;
    ui->market_time += dt;
    dv_ui_garage_textures(ui);

    // Null when there is no world or no DvCareer resource; the header and the save note both
    // accept null.
    const DvCareer* career = w ? (const DvCareer*)ecs_resource_get(w, ecs_resource_find(w, "DvCareer")) : nullptr;
    const f32 pw = dv_ui_garage_panel_width(layout, left, margin);
    const f32 ph = layout->height - 2.0f * margin;

    UIWidgetDesc d = {};
    d.id = ui_id("Garage");
    // Floats two margins right of the menu column's width and one margin from the top, at z-index
    // 82.
    dv_ui_float_root(&d.floating, DV_AT_LEFT_TOP, left + 2.0f * margin, margin, 82);
    d.floating.pointerCaptureMode = 0;
    // Negative sizes from a small window are clamped to 0.
    d.sizing.width = dv_ui_fixed(pw > 0.0f ? pw : 0.0f);
    d.sizing.height = dv_ui_fixed(ph > 0.0f ? ph : 0.0f);
    d.padding = Lyt_Padding{22, 22, 20, 20};
    d.childGap = 12;
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.backgroundColor = Lyt_Color{8, 17, 26, 246};
    d.cornerRadius = Lyt_CornerRadius{12, 12, 12, 12};
    d.border.color = Lyt_Color{91, 164, 185, 100};
    d.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    d.clip.vertical = 1;
    d.opacity.enabled = 1;
    d.opacity.value = opacity;
    Lyt__OpenElement();
    // The scroll offset is read after the panel is opened and before it is submitted, so it is the
    // panel's own scroll that offsets its vertically clipped children.
    d.clip.childOffset = Lyt_GetScrollOffset();
    ui_widget_submit(&d);

    dv_garage_header(ui, career);
    const u32 clicked = dv_garage_clicked_tab(ui, input, interactive);
    // Applied before the tab row is drawn, so the tab clicked this frame is the one highlighted
    // and the one whose page follows.
    if (clicked < DV_GARAGE_TABS) ui->garage_tab = clicked;
    dv_garage_tabs(ui, input, interactive);
    // The narrow flags come from the unclamped width, so the pages switch layout at the same
    // widths the header documents.
    dv_garage_page(w, ui, input, interactive, dv_ui_garage_narrow(pw));

    // The ready message shows while `build_flash` counts down, and the scoring note shows
    // otherwise.
    dv_ui_text(ui,
               dv_ui_literal(ui->build_flash > 0.0f ? "BUILD UPDATED / READY TO RACE"
                                                    : "FINISH: 300 PTS + UP TO 175 PTS FOR PLACEMENT"),
               DV_TEXT_MONO, 11.0f, kGreen, 400);
    dv_ui_text(ui,
               dv_ui_literal(!career || career->save_unavailable ? "SAVE UNAVAILABLE / SESSION PROGRESS ONLY"
                                                                : "PROGRESS SAVED ON THIS DEVICE"),
               DV_TEXT_MONO, 9.0f, kDimText, 400);
    // The button is always drawn selected; a click sets menu page 0.
    if (dv_ui_button(ui, input, "GarageRace", "BACK TO RACING   >", 1, interactive)) ui->menu_page = 0;
    // Closes the panel opened above.
    Lyt__CloseElement();
}
