/*
 * Declares the Party Cup standings overlay: a full-screen scrim and a centred table floating above
 * the HUD at z 80. dv_ui_cup_leader and dv_ui_cup_rows read places through dv_cup_place. The table
 * then prints a header and one row per placed racer in that order. It ends with either the next
 * heat's world and rule or, once the cup is finished, the reward and the career's cup record. Slot
 * 0 is the player throughout, and the only output is DV_ACT_CONFIRM from the button.
 */
#include "dravella/dv_ui_cup.h"

#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_cup.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_ui_draw.h"
#include "engine/ecs/ecs_entity.h"

using namespace dv_ui_colour;

static const f32 kDvUiCupAmber[4] = {255, 179, 71, 255};
static const f32 kDvUiCupHotRed[4] = {255, 94, 58, 255};

u32 dv_ui_cup_leader(const DvCupTable* cup) {
    u32 leader = 0;
    // Later slots overwrite earlier ones, so ties for first resolve to the highest slot. With no
    // slot in first the result is slot 0, the player.
    for (u32 k = 0; k < DV_CUP_SLOTS; ++k)
        if (dv_cup_place(cup, k) == 1) leader = k;
    return leader;
}

u32 dv_ui_cup_rows(const DvCupTable* cup, u32 slots[8], u32 places[8]) {
    u32 n = 0;
    // Walks the places upward and, within each place, the slots upward, so tied racers sit in slot
    // order and places nobody holds are skipped. At most 8 rows are written.
    for (u32 p = 1; p <= DV_CUP_SLOTS; ++p)
        for (u32 k = 0; k < DV_CUP_SLOTS && n < 8; ++k)
            if (dv_cup_place(cup, k) == p) {
                slots[n] = k;
                places[n] = p;
                ++n;
            }
    return n;
}

// Slots 1..7 use the pilot call signs; slot 0 and any other value show YOU.
static const char* dv_cup_racer_name(u32 slot) { return slot >= 1 && slot <= 7 ? dv_pilot_call_sign(slot) : "YOU"; }

static const char* dv_cup_world_name(u32 world) {
    DvWorldInfo info;
    return dv_world_info(&info, world)->name;
}

void dv_ui_cup_table(DvUi* ui, const DvCupTable* cup, const DvHudLayout* layout, const InputSystem* input,
                     DvActions* actions) {
    const DvCareer* career =
        ui->world ? (const DvCareer*)ecs_resource_get(ui->world, ecs_resource_find(ui->world, "DvCareer")) : nullptr;

    UIWidgetDesc scrim = {};
    scrim.id = ui_id("CupScrim");
    scrim.sizing.width = dv_ui_fixed(layout->width);
    scrim.sizing.height = dv_ui_fixed(layout->height);
    scrim.backgroundColor = Lyt_Color{4, 9, 16, 185};
    dv_ui_float_root(&scrim.floating, DV_AT_LEFT_TOP, 0.0f, 0.0f, 80);
    // dv_ui_float_root sets pointerCaptureMode to 1; both the scrim and the table set it back to
    // 0.
    scrim.floating.pointerCaptureMode = 0;
    Lyt__OpenElement();
    ui_widget_submit(&scrim);
    Lyt__CloseElement();

    UIWidgetDesc table = {};
    table.id = ui_id("CupTable");
    // The table width is the screen width less 32, capped at 620 and floored at 0; a 500-wide
    // screen gives 468.
    const f32 tw = layout->width - 32.0f < 620.0f ? layout->width - 32.0f : 620.0f;
    table.sizing.width = dv_ui_fixed(tw > 0.0f ? tw : 0.0f);
    table.padding = Lyt_Padding{30, 30, 26, 26};
    table.childGap = 10;
    table.layoutDirection = LYT_TOP_TO_BOTTOM;
    table.backgroundColor = Lyt_Color{14, 20, 27, 248};
    table.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
    table.border.color = dv_ui_lyt_color(kDvUiCupAmber);
    table.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    dv_ui_float_root(&table.floating, DV_AT_CENTER_CENTER, 0.0f, 0.0f, 80);
    table.floating.pointerCaptureMode = 0;
    Lyt__OpenElement();
    ui_widget_submit(&table);

    // The heat is clamped to the last index, so the header and world lookups stay in range even
    // when the counter is past the final heat.
    const u32 heat = cup->heat < DV_CUP_HEATS ? cup->heat : DV_CUP_HEATS - 1;
    const u32 leader = dv_ui_cup_leader(cup);
    Lyt_String s;
    if (cup->finished)
        s = dv_ui_literal("PARTY CUP / FINAL STANDINGS");
    else
        DV_UI_FORMAT(s, "PARTY CUP / HEAT % OF %", fa_u32(heat + 1), fa_u32(DV_CUP_HEATS));
    dv_ui_text(ui, s, DV_TEXT_MONO, 12.0f, kDvUiCupAmber, 700);
    const f32* title_colour = kText;
    // A finished cup with the player (slot 0) as leader gets its own green title.
    if (cup->finished && leader == 0) {
        s = dv_ui_literal("YOU TAKE THE CUP");
        title_colour = kGreen;
    } else if (cup->finished) {
        DV_UI_FORMAT(s, "% TAKES THE CUP", fa_cstr(dv_cup_racer_name(leader)));
    } else {
        DV_UI_FORMAT(s, "% / HEAT RESULTS", fa_cstr(dv_cup_world_name(cup->worlds[heat])));
    }
    dv_ui_text(ui, s, DV_TEXT_DISPLAY, 30.0f, title_colour, 900);

    u32 slots[8], places[8];
    const u32 rows = dv_ui_cup_rows(cup, slots, places);
    for (u32 r = 0; r < rows; ++r) {
        const u32 k = slots[r], p = places[r];
        const b32 you = k == 0;
        UIWidgetDesc row = {};
        // Indexed by the row (the place unless two racers share one): shared places must not
        // declare one id twice.
        row.id = ui_idi("CupRow", r + 1);
        row.sizing.width = dv_ui_grow();
        row.padding = Lyt_Padding{10, 10, 5, 5};
        row.childGap = 12;
        row.layoutDirection = LYT_LEFT_TO_RIGHT;
        row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
        row.cornerRadius = Lyt_CornerRadius{4, 4, 4, 4};
        // The player's row is amber. Other rows alternate by place, with odd places getting a
        // faint white band.
        row.backgroundColor = you ? Lyt_Color{91, 57, 23, 210} : (p & 1u) ? Lyt_Color{255, 255, 255, 10} : Lyt_Color{255, 255, 255, 0};
        Lyt__OpenElement();
        ui_widget_submit(&row);
        const f32* strong = you ? kDvUiCupAmber : kText;

        UIWidgetDesc name_cell = {};
        name_cell.sizing.width = dv_ui_fixed(170.0f);
        Lyt__OpenElement();
        ui_widget_submit(&name_cell);
        DV_UI_FORMAT(s, "%  %", fa_u32(p), fa_cstr(dv_cup_racer_name(k)));
        dv_ui_text(ui, s, DV_TEXT_MONO, 13.0f, strong, 700);
        Lyt__CloseElement();

        UIWidgetDesc heat_cell = {};
        heat_cell.sizing.width = dv_ui_grow();
        Lyt__OpenElement();
        ui_widget_submit(&heat_cell);
        const u32 aw = cup->awards[k];
        // The five arguments fill the format's five % marks: heat place, heat points, then one
        // label per award bit (1, 2, 4), each empty when its bit is clear.
        DV_UI_FORMAT(s, "P%  +%%%%", fa_u32(cup->heat_place[k]), fa_u32(cup->heat_points[k]),
                     fa_cstr(aw & 1u ? "  SHOWBOAT" : ""), fa_cstr(aw & 2u ? "  WRECKER" : ""),
                     fa_cstr(aw & 4u ? "  GRUDGE" : ""));
        // Violet whenever any of the three award bits is set.
        dv_ui_text(ui, s, DV_TEXT_MONO, 11.0f, (aw & 7u) ? kViolet : kDimText, 400);
        Lyt__CloseElement();

        DV_UI_FORMAT(s, "% PTS", fa_u32(cup->points[k]));
        dv_ui_text(ui, s, DV_TEXT_MONO, 13.0f, strong, 700);
        Lyt__CloseElement();
    }

    dv_ui_text(ui, dv_ui_literal("SHOWBOAT top style / WRECKER most item hits / GRUDGE won the grudge match: +2 each"),
               DV_TEXT_MONO, 10.0f, kDimText, 400);

    if (!cup->finished) {
        // The next heat index is capped at the last heat. It is the final when it equals
        // DV_CUP_HEATS - 1, which replaces the rule name with the double-points label.
        const u32 n = heat + 1 < DV_CUP_HEATS ? heat + 1 : DV_CUP_HEATS - 1;
        dv_ui_open_box(Lyt_Padding{12, 12, 9, 9}, 4, Lyt_Color{23, 40, 47, 255}, 6);
        const b32 final_heat = n == DV_CUP_HEATS - 1;
        DV_UI_FORMAT(s, "NEXT / % / %", fa_cstr(dv_cup_world_name(cup->worlds[n])),
                     fa_cstr(final_heat ? "FINAL HEAT / DOUBLE POINTS" : dv_cup_rule_name(cup->rules[n])));
        dv_ui_text(ui, s, DV_TEXT_MONO, 13.0f, final_heat ? kDvUiCupHotRed : kDvUiCupAmber, 700);
        dv_ui_text(ui, dv_ui_literal(dv_cup_rule_text(cup->rules[n])), DV_TEXT_MONO, 11.0f, kText, 400);
        Lyt__CloseElement();
    } else {
        // Practice is read from the career. With no career the reward line is shown, but the cup
        // record is not.
        const b32 practice = career && career->practice;
        if (practice)
            s = dv_ui_literal("AUTOPILOT PRACTICE / NO CAREER REWARDS");
        else
            DV_UI_FORMAT(s, "+% PTS TO YOUR WALLET", fa_u32(cup->reward));
        dv_ui_text(ui, s, DV_TEXT_MONO, 16.0f, kDvUiCupAmber, 700);
        if (!practice && career) {
            // A first win outranks a new best score; with neither flag set the prefix is empty.
            const char* prefix = (cup->result_flags & DV_CUP_RESULT_FIRST_WIN)     ? "FIRST CUP WIN!  "
                                 : (cup->result_flags & DV_CUP_RESULT_BEST_POINTS) ? "NEW BEST SCORE!  "
                                                                                   : "";
            const DvCareerSave* sv = &career->save;
            DV_UI_FORMAT(s, "%CUPS WON % OF %  /  PODIUMS %  /  BEST % PTS", fa_cstr(prefix), fa_u32(sv->cup_wins),
                         fa_u32(sv->cups), fa_u32(sv->cup_podiums), fa_u32(sv->cup_best));
            // Green when any result flag is set, including flags other than the two tested above.
            dv_ui_text(ui, s, DV_TEXT_MONO, 12.0f, cup->result_flags ? kGreen : kDimText, 700);
        }
    }

    const char* label = cup->finished ? "BACK TO MENU   /   ENTER" : "NEXT HEAT   /   ENTER";
    // The button is always drawn interactive; without actions a click has no effect.
    if (dv_ui_button(ui, input, "CupNext", label, 1, 1) && actions) actions->pressed |= DV_ACT_CONFIRM;
    Lyt__CloseElement();
}
