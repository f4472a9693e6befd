/*
 * Declares one world card of the main menu: a bordered column with the world's picture and a box
 * holding its name and a line with its number, selection state and mastery marks. The card doubles
 * as a button through the pressed_id and hover_id fields of DvUi. These tie a press made on one
 * frame to the release that selects the world later.
 */
#include "dravella/dv_ui_cards.h"

#include "dravella/dv_audio.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_ui_draw.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/host/kx_window.h"
#include "engine/input_state.h"
#include "engine/ui/ui_pointer.h"

using namespace dv_ui_colour;

u32 dv_ui_card_marks(u32 mastery_bits, u32 world) {
    if (world >= DV_UI_WORLDS) return 0;
    u32 n = 0;
    // Counts set bits by clearing the lowest one on each pass. Only bits 0..5 are kept, so
    // 0b1101101 counts 4. The world argument only gates the result.
    for (u32 b = mastery_bits & 63u; b; b &= b - 1) ++n;
    return n;
}

void dv_ui_world_cards(DvUi* ui, const InputSystem* input, DvActions* actions, b32 interactive, u32 world, u32 selected,
                       f32 card_width, DvCircuits* circuits) {
    const DvCareer* career =
        ui->world ? (const DvCareer*)ecs_resource_get(ui->world, ecs_resource_find(ui->world, "DvCareer")) : nullptr;
    u32 bits = 0;
    // Worlds past the end of the saved stars list read as having no marks.
    if (career && world < DV_UI_WORLDS && world < career->save.stars.count) bits = career->save.stars.items[world];
    const u32 marks = dv_ui_card_marks(bits, world);
    DvWorldInfo info;
    dv_world_info(&info, world);
    const b32 is_selected = world == selected;

    const Lyt_ElementId id = ui_idi("Track", world);
    UIWidgetDesc card = {};
    card.id = id;
    card.sizing.width = dv_ui_fixed(card_width);
    card.layoutDirection = LYT_TOP_TO_BOTTOM;
    card.backgroundColor = Lyt_Color{9, 17, 28, 240};
    card.cornerRadius = Lyt_CornerRadius{6, 6, 6, 6};
    const f32 edge = is_selected ? 2.0f : 1.0f;
    card.border.color = is_selected ? Lyt_Color{255, 179, 71, 255} : Lyt_Color{100, 125, 148, 120};
    card.border.width = Lyt_BorderWidth{edge, edge, edge, edge};
    Lyt__OpenElement();
    ui_widget_submit(&card);

    if (interactive) {
        const UIButtonState state = ui_button_state(input);
        if (state.pressed) ui->pressed_id = id.id;
        if (state.hovered) {
            os_set_cursor(2);
            ui->hover_id = id.id;
            // The click plays only on the frame the hover arrives, found by comparing with last
            // frame's hover id.
            if (ui->hover_id_prev != id.id) dv_audio_ui_click(ui->world);
            // Selection needs the press recorded on this card and the left-button release while
            // still hovering it; a release elsewhere selects nothing.
            if (ui->pressed_id == id.id && input && input->keys[KX_KEY_MOUSE_LEFT].released) {
                if (circuits) circuits->pending = world;
                // The confirm bit is removed from this frame's actions when the card is clicked.
                if (actions) actions->pressed &= ~(u32)DV_ACT_CONFIRM;
                dv_audio_ui_sound(ui->world, 0);
            }
        }
    }

    // The live picture once it has loaded, else the still; nothing for a world without art.
    UIWidgetDesc picture = {};
    picture.sizing.width = dv_ui_fixed(card_width);
    picture.sizing.height = dv_ui_fixed(card_width * 0.57f);
    if (world < DV_UI_WORLDS) {
        const GpuTexture live = ui->menu_live_images[world].texture;
        // A zero generation means the live picture is not ready, so the still is shown instead.
        picture.image = gpu_texture_bits(live.gen ? live : ui->menu_images[world].texture);
    }
    Lyt__OpenElement();
    ui_widget_submit(&picture);
    Lyt__CloseElement();

    UIWidgetDesc box = {};
    box.padding = Lyt_Padding{8, 8, 9, 9};
    box.layoutDirection = LYT_TOP_TO_BOTTOM;
    box.childGap = 6;
    Lyt__OpenElement();
    ui_widget_submit(&box);
    dv_ui_text(ui, dv_ui_literal(info.name), DV_TEXT_MONO_BOLD, dv_ui_clampf(0.071f * card_width, 8.0f, 12.0f),
               is_selected ? kOrange : kText);
    Lyt_String line;
    // The leading 0 pads the number to two digits for worlds 1..9 (world 0 prints 01). Marks print
    // out of 6.
    DV_UI_FORMAT(line, "0%  /  %  /  %/6 *", fa_u32(world + 1), fa_cstr(is_selected ? "SELECTED" : "EXPLORE"), fa_u32(marks));
    dv_ui_text(ui, line, DV_TEXT_MONO, 8.0f, kDimText, 400);
    Lyt__CloseElement();

    Lyt__CloseElement();
}
