/*
 * Draws the title screen while the HUD is before a race, fading it in and out over 0.4 s.
 * dv_ui_title stacks floating layers from the root's top-left by z: world art at 80, the gradient
 * scrim at 81, then the menu column, hero text, details panel and world card strip at 82, all
 * sized by dv_ui_title_metrics. The menu column writes ui->menu_page, and later steps in the same
 * call read it to choose between the garage and the details panel with its world cards. Key
 * presses pick the pending world and toggle combat items only before the race and while Steam text
 * entry is idle.
 */
#include "dravella/dv_ui_title.h"

#include <math.h>

#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_steam.h"
#include "dravella/dv_ui_cards.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_garage.h"
#include "dravella/dv_ui_menu.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/input_state.h"

using namespace dv_ui_colour;

// Keys are A..Z, then 0..9.
enum { DV_KEY_O = 14, DV_KEY_1 = 27 };

// Each size scales with window width and is clamped, except the card size. The cards split, seven
// ways, the row left after two margins and 60 px for the gaps between cards. Example: width 1280
// gives margin 28.16, column 230, details 358.4, card width about 166.2 and card height about
// 174.8.
DvTitleMetrics* dv_ui_title_metrics(DvTitleMetrics* out, f32 width) {
    out->margin = dv_ui_clampf(0.022f * width, 16.0f, 32.0f);
    out->column = dv_ui_clampf(0.18f * width, 145.0f, 230.0f);
    f32 d = 0.28f * width;
    if (d < 265.0f) d = 265.0f;
    if (d > 365.0f) d = 365.0f;
    out->details = d;
    const f32 row = width - 2.0f * out->margin - 60.0f;
    out->card_width = row / 7.0f;
    out->card_height = row * 0.08142857f + 80.0f;
    return out;
}

// Digit key k+1 selects world k. When several are pressed in one frame, the highest wins because
// later keys overwrite. Without input, the current choice stays.
u32 dv_ui_title_key_world(const InputSystem* input, u32 current) {
    if (!input) return current;
    for (u32 k = 0; k < DV_UI_WORLDS; ++k)
        if (input->keys[DV_KEY_1 + k].pressed) current = k;
    return current;
}

// Looks a resource up by name on every call; a null world yields null, and every caller here
// checks the result.
template <typename T>
static T* dv_title_res(EcsWorld* w, const char* name) {
    return w ? (T*)ecs_resource_get(w, ecs_resource_find(w, name)) : nullptr;
}

// Each title layer hangs from the root's top-left corner, so x and y are absolute screen offsets.
// z orders the layers, and opacity carries the shared fade.
static void dv_title_float(UIWidgetDesc* d, f32 x, f32 y, i16 z, f32 opacity) {
    d->floating.attachTo = LYT_ATTACH_TO_ROOT;
    d->floating.attachPoints = Lyt_FloatingAttachPoints{DV_AT_LEFT_TOP, DV_AT_LEFT_TOP};
    d->floating.offset = Lyt_Vector2{x, y};
    d->floating.zIndex = z;
    d->opacity.enabled = 1;
    d->opacity.value = opacity;
}

// All scrim stops share one dark colour and differ only in alpha.
static void dv_title_stop(UIGradientStop* s, f32 pos, f32 a) {
    s->position = pos;
    s->r = 9, s->g = 16, s->b = 25, s->a = a;
}

// The dark blue over the art: heavy behind the menu column on the left, and rising from the bottom
// behind the world cards; the middle stays clear.
static const UIBackgroundBlock* dv_title_scrim_layers(void) {
    // Taken from ui_frame_alloc and built anew on every call, with two gradient layers of three
    // stops each.
    UIBackgroundBlock* b = (UIBackgroundBlock*)ui_frame_alloc(sizeof(UIBackgroundBlock));
    memset(b, 0, sizeof *b);
    b->count = 2;
    UIGradient* across = &b->layers[0].gradient;
    across->kind = 1;
    across->value = 90.0f;
    across->stop_count = 3;
    dv_title_stop(&across->stops[0], 0.0f, 235);
    dv_title_stop(&across->stops[1], 0.32f, 150);
    dv_title_stop(&across->stops[2], 0.62f, 0);
    UIGradient* down = &b->layers[1].gradient;
    down->kind = 1;
    down->value = 180.0f;
    down->stop_count = 3;
    dv_title_stop(&down->stops[0], 0.0f, 0);
    dv_title_stop(&down->stops[1], 0.55f, 40);
    dv_title_stop(&down->stops[2], 1.0f, 245);
    return b;
}

// One menu button: the page it opens, its widget id and its label; buttons appear in table order.
struct DvMenuEntry {
    u32 page;
    const char* id;
    const char* label;
};
static const DvMenuEntry kMenu[] = {
    {DV_MENU_RACE, "MenuRace", "01   RACE"},
    {DV_MENU_WORLDS, "MenuWorlds", "02   WORLDS"},
    {DV_MENU_PADDOCK, "MenuPod", "03   PADDOCK"},
    {DV_MENU_CONTRACTS, "MenuContracts", "04   CONTRACTS"},
    {DV_MENU_CONTROLS, "MenuControls", "05   CONTROLS"},
    {DV_MENU_SETTINGS, "MenuSettings", "06   SETTINGS"},
    {DV_MENU_ONLINE, "MenuOnline", "07   ONLINE"},
};

// enabled is passed as each button's enabled flag, so the column still draws during the fade-out
// but is fed pre_race by the caller.
static void dv_title_column(EcsWorld* w, DvUi* ui, const InputSystem* input, const DvTitleMetrics* m, f32 width, f32 fade,
                            b32 enabled) {
    UIWidgetDesc col = {};
    col.id = ui_id("MenuColumn");
    col.sizing.width = dv_ui_fixed(m->column);
    col.layoutDirection = LYT_TOP_TO_BOTTOM;
    col.childGap = 8;
    dv_title_float(&col, m->margin, m->margin, 82, fade);
    Lyt__OpenElement();
    ui_widget_submit(&col);

    dv_ui_text(ui, dv_ui_literal("VORTHANE"), DV_TEXT_DISPLAY_ITALIC, dv_ui_clampf(0.022f * width, 22.0f, 34.0f), kText, 900);
    dv_ui_text(ui, dv_ui_literal("R A C E   U N B O U N D"), DV_TEXT_MONO, 10.0f, kDimText, 400, 3.0f);
    UIWidgetDesc spacer = {};
    spacer.sizing.width = dv_ui_fixed(1.0f);
    spacer.sizing.height = dv_ui_fixed(18.0f);
    Lyt__OpenElement();
    ui_widget_submit(&spacer);
    Lyt__CloseElement();

    for (const DvMenuEntry& e : kMenu) {
        // A button shows as selected while its page is current. Picking Contracts also sets the
        // garage tab to 4.
        if (dv_ui_button(ui, input, e.id, e.label, ui->menu_page == e.page, enabled)) {
            ui->menu_page = e.page;
            if (e.page == DV_MENU_CONTRACTS) ui->garage_tab = 4;
        }
    }

    const DvCareer* career = dv_title_res<DvCareer>(w, "DvCareer");
    Lyt_String s;
    // Without a career resource, the wallet reads 0.
    DV_UI_FORMAT(s, "% PTS / PILOT WALLET", fa_u32(career ? career->save.credits : 0u));
    dv_ui_text(ui, s, DV_TEXT_MONO_BOLD, 12.0f, kOrange, 700);

    const DvSteam* steam = dv_title_res<DvSteam>(w, "DvSteam");
    if (steam && steam->state == DV_STEAM_READY) {
        char buf[288];
        // The persona is capped at 255 bytes so it fits the 288-byte buffer with its prefix. The
        // printed length is then capped at the buffer size minus one, in case the formatter
        // reports more than fits.
        FormatArg args[1] = {fa_str(steam->persona.value, steam->persona.len < 256 ? steam->persona.len : 255u)};
        const FormatArgList list = {args, 1};
        const u64 n = format_text_simple(buf, sizeof buf, "STEAM / %", &list);
        dv_ui_text(ui, dv_ui_frame_string(buf, (u32)(n < sizeof buf ? n : sizeof buf - 1)), DV_TEXT_MONO, 10.0f, kGreen, 400);
    } else {
        dv_ui_text(ui, dv_ui_literal("STEAM / OFFLINE"), DV_TEXT_MONO, 10.0f, kDimText, 400);
    }
    Lyt__CloseElement();
}

// Placed one margin to the right of the column and 29% down the screen, on the same layer as the
// column.
static void dv_title_hero(const DvUi* ui, const DvTitleMetrics* m, f32 height, f32 fade) {
    UIWidgetDesc hero = {};
    hero.id = ui_id("MenuHero");
    hero.layoutDirection = LYT_TOP_TO_BOTTOM;
    dv_title_float(&hero, 2.0f * m->margin + m->column, 0.29f * height, 82, fade);
    hero.floating.pointerCaptureMode = 1;
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&hero));
    dv_ui_text(ui, dv_ui_literal("RACE BEYOND"), DV_TEXT_DISPLAY, 26.0f, kText, 900, 5.0f);
    dv_ui_text(ui, dv_ui_literal("THE HORIZON"), DV_TEXT_DISPLAY, 26.0f, kText, 900, 5.0f);
    dv_ui_text(ui, dv_ui_literal("SEVEN WORLDS. ONE FINISH LINE."), DV_TEXT_DISPLAY, 10.0f, kDimText, 400, 1.5f);
    Lyt__CloseElement();
}

// The tween eases toward 1 while pre_race and toward 0 otherwise, over 0.4 s. The screen is
// skipped once the fade is no longer positive, and the !(fade > 0) form skips a NaN fade too.
// Values above 1 are clamped before they are used as opacity.
void dv_ui_title(EcsWorld* w, DvUi* ui, const DvHud* hud, const DvHudLayout* layout, const InputSystem* input,
                 DvActions* actions) {
    const b32 pre_race = hud && hud->pre_race;
    UIEasing ease = {};
    ease.kind = UI_EASE_CUBIC_BEZIER;
    ease.x1 = 0.25f, ease.y1 = 0.1f, ease.x2 = 0.25f, ease.y2 = 1.0f;
    f32 fade = ui_anim_tween(&ui->title_tween, pre_race ? 1.0f : 0.0f, 0.4f, ease, layout->dt);
    if (!(fade > 0.0f)) return;
    if (fade > 1.0f) fade = 1.0f;

    DvCircuits* circuits = dv_title_res<DvCircuits>(w, "DvCircuits");
    DvCombat* combat = dv_title_res<DvCombat>(w, "DvCombat");
    const DvSteam* steam = dv_title_res<DvSteam>(w, "DvSteam");
    // Keys act only before the race and not while Steam text entry is typing, so typed digits or O
    // change neither the world nor the items. O flips items_off between 0 and 1.
    if (pre_race && !(steam && steam->typing)) {
        if (circuits) circuits->pending = dv_ui_title_key_world(input, circuits->pending);
        if (combat && input && input->keys[DV_KEY_O].pressed) combat->items_off = combat->items_off ? 0 : 1;
    }
    // A remote or edited choice may lie past the seventh world: it has no art, record or stars.
    const u32 selected = circuits ? circuits->pending : 0u;
    const f32 width = layout->width, height = layout->height;
    DvTitleMetrics m;
    dv_ui_title_metrics(&m, width);

    UIWidgetDesc back = {};
    back.id = ui_id("DvTitle");
    back.sizing.width = dv_ui_fixed(width);
    back.sizing.height = dv_ui_fixed(height);
    dv_title_float(&back, 0.0f, 0.0f, 80, fade);
    Lyt__OpenElement();
    ui_widget_submit(&back);
    // Art draws only for an in-range world whose texture has a nonzero generation; otherwise the
    // backdrop stays bare.
    if (selected < DV_UI_WORLDS && ui->menu_images[selected].texture.gen) {
        UIWidgetDesc art = {};
        art.id = ui_id("DvTitleArt");
        art.sizing.width = dv_ui_fixed(width);
        art.sizing.height = dv_ui_fixed(height);
        art.image = gpu_texture_bits(ui->menu_images[selected].texture);
        Lyt__OpenElement();
        ui_widget_submit(&art);
        Lyt__CloseElement();
    }
    Lyt__CloseElement();

    UIWidgetDesc scrim = {};
    scrim.id = ui_id("DvTitleScrim");
    scrim.sizing.width = dv_ui_fixed(width);
    scrim.sizing.height = dv_ui_fixed(height);
    dv_title_float(&scrim, 0.0f, 0.0f, 81, fade);
    scrim.floating.pointerCaptureMode = 1;
    scrim.backgrounds = dv_title_scrim_layers();
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&scrim));
    Lyt__CloseElement();

    // The column comes first, so a click this frame has already changed ui->menu_page when the
    // branches below read it.
    dv_title_column(w, ui, input, &m, width, fade, pre_race);

    // Paddock and Contracts hand the rest of the screen to the garage and skip the hero, details
    // and world cards.
    if (ui->menu_page == DV_MENU_PADDOCK || ui->menu_page == DV_MENU_CONTRACTS) {
        dv_ui_garage(w, ui, layout, input, m.column, m.margin, fade, pre_race);
        return;
    }

    // Hero text shows only on the race and worlds pages, and only in windows wider than 1000 px.
    if (width > 1000.0f && (ui->menu_page == DV_MENU_RACE || ui->menu_page == DV_MENU_WORLDS)) dv_title_hero(ui, &m, height, fade);

    UIWidgetDesc details = {};
    details.id = ui_id("MenuDetails");
    details.sizing.width = dv_ui_fixed(m.details);
    details.padding = Lyt_Padding{20, 20, 20, 20};
    details.childGap = 12;
    details.layoutDirection = LYT_TOP_TO_BOTTOM;
    details.backgroundColor = Lyt_Color{9, 16, 25, 225};
    details.cornerRadius = Lyt_CornerRadius{10, 10, 10, 10};
    details.border.color = Lyt_Color{127, 147, 166, 100};
    details.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    dv_title_float(&details, width - m.details - m.margin, m.margin, 82, fade);
    // The race page is taller than a 720-line window leaves above the world cards: the panel ends
    // above them and scrolls, so that no button sits out of reach under the cards or the window edge.
    const f32 room = height - m.card_height - 3.0f * m.margin;
    // The panel fits its content up to the room left, and never less than 80 px. Example: a 1280 x
    // 720 window leaves 720 - 174.76 - 84.48, about 460.8 px.
    details.sizing.height = Lyt_SizingAxis{0.0f, room > 80.0f ? room : 80.0f, LYT_SIZING_FIT};
    details.clip.vertical = 1;
    // When the layout has scroll data for this id, its position becomes the child offset, so
    // clipped content moves with the scroll.
    const Lyt_ScrollContainerData scroll = Lyt_GetScrollContainerData(details.id);
    if (scroll.found && scroll.scrollPosition) details.clip.childOffset = *scroll.scrollPosition;
    Lyt__OpenElement();
    ui_widget_submit(&details);
    dv_ui_menu_pages(w, ui, input, actions, pre_race, selected, circuits, combat);
    Lyt__CloseElement();

    UIWidgetDesc strip = {};
    strip.id = ui_id("WorldSelection");
    strip.sizing.width = dv_ui_fixed(width - 2.0f * m.margin);
    strip.layoutDirection = LYT_TOP_TO_BOTTOM;
    strip.childGap = 12;
    // The strip's top sits card_height plus one margin above the bottom, the same band the room
    // calculation keeps clear.
    dv_title_float(&strip, m.margin, height - m.card_height - m.margin, 82, fade);
    Lyt__OpenElement();
    ui_widget_submit(&strip);
    dv_ui_text(ui, dv_ui_literal("EXPLORE WORLDS"), DV_TEXT_MONO_BOLD, 11.0f, kText, 700, 3.0f);
    UIWidgetDesc row = {};
    row.id = ui_id("WorldCards");
    row.childGap = 10;
    Lyt__OpenElement();
    ui_widget_submit(&row);
    // One card per world, each told which world is selected and whether input is live.
    for (u32 i = 0; i < DV_UI_WORLDS; ++i) dv_ui_world_cards(ui, input, actions, pre_race, i, selected, m.card_width, circuits);
    Lyt__CloseElement();
    Lyt__CloseElement();
}

// The id depends on centred, so a centred and a left-aligned logo can share a frame without
// clashing, but two logos with the same alignment would share an id. The whole mark is skewed with
// skew_x -10.
void dv_ui_logo(const DvUi* ui, f32 size, b32 centred) {
    UIWidgetDesc logo = {};
    logo.id = ui_idi("DvLogo", centred ? 1u : 0u);
    logo.layoutDirection = LYT_TOP_TO_BOTTOM;
    logo.childAlignment = Lyt_ChildAlignment{centred ? (u32)LYT_ALIGN_X_CENTER : (u32)LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_TOP};
    logo.transform.enabled = 1;
    logo.transform.scale = Lyt_Vector2{1, 1};
    logo.transform.skew_x = -10.0f;
    Lyt__OpenElement();
    ui_widget_submit(&logo);

    HudMsgTextStyle s;
    dv_ui_text_style(&s, ui, DV_TEXT_DISPLAY, size, kText);
    s.weight = 900;
    s.letter_spacing = 0.04f * size;
    s.line_height = 0.9f * size;
    s.shadows[0] = UITextShadow{0, 0, 0, 64, 0, 6, 0};
    ui_text_styled(dv_ui_literal("VORT"), &s);

    UIWidgetDesc box = {};
    // The second word's top pad, letter spacing and line height all scale with size, so the mark
    // keeps its proportions at any size. At size 100 the pad is 17 px, since lroundf rounds 16.5
    // up.
    box.padding.top = (f32)lroundf(0.165f * size);
    Lyt__OpenElement();
    ui_widget_submit(&box);
    dv_ui_text_style(&s, ui, DV_TEXT_DISPLAY, 0.55f * size, kOrange);
    s.weight = 900;
    s.letter_spacing = 0.121f * size;
    s.line_height = 0.495f * size;
    s.shadows[0] = UITextShadow{0, 0, 0, 64, 0, 6, 0};
    ui_text_styled(dv_ui_literal("HANE"), &s);
    Lyt__CloseElement();

    Lyt__CloseElement();
}
