// The racers tab: one card per pilot with its origin, its perk and a select button. Pilots cost
// nothing; choosing one changes the build's stats through the perk (dv_ui_parts.h).
#include <string.h>

#include "dravella/dv_audio.h"
#include "dravella/dv_career.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_garage.h"
#include "engine/ecs/ecs_entity.h"

using namespace dv_ui_colour;

// Display text of one pilot card only; nothing here reads perk to change any stat.
struct DvPilotCard {
    const char* name;
    const char* origin;
    const char* perk;
};

// Indexed by pilot number, the same index stored in career->save.pilot and used for
// ui->pilot_previews.
static const DvPilotCard kPilots[DV_UI_PILOTS] = {
    {"VEDU", "HUMAN", "Balanced / no stat penalties"},
    {"NYX", "VEYRA", "+8% steering / -3% top speed"},
    {"BRAKK", "KORR", "+8% thrust / +8% boost heat"},
    {"UNIT 7", "SYNTHETIC", "+15% cooling / -4% thrust"},
};

static void dv_pilots_card(EcsWorld* w, DvUi* ui, const InputSystem* input, DvCareer* career, u32 i, b32 interactive) {
    UIWidgetDesc card = {};
    card.id = ui_idi("PilotCard", i);
    card.sizing.width = dv_ui_grow();
    card.padding = Lyt_Padding{14, 14, 12, 12};
    card.childGap = 16;
    card.layoutDirection = LYT_LEFT_TO_RIGHT;
    card.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    card.backgroundColor = Lyt_Color{16, 30, 42, 255};
    card.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
    Lyt__OpenElement();
    ui_widget_submit(&card);

    const GpuTexture preview = ui->pilot_previews[i].texture;
    // A generation of 0 marks a preview texture that does not exist yet, so the card leaves the
    // image out.
    if (preview.gen != 0) {
        UIWidgetDesc image = {};
        image.id = ui_idi("PilotPreview", i);
        image.sizing.width = dv_ui_fixed(72);
        image.sizing.height = dv_ui_fixed(64);
        image.cornerRadius = Lyt_CornerRadius{5, 5, 5, 5};
        image.image = gpu_texture_bits(preview);
        Lyt__OpenElement();
        ui_widget_submit(&image);
        Lyt__CloseElement();
    }

    UIWidgetDesc text = {};
    text.sizing.width = dv_ui_grow();
    text.childGap = 5;
    text.layoutDirection = LYT_TOP_TO_BOTTOM;
    Lyt__OpenElement();
    ui_widget_submit(&text);
    Lyt_String line;
    DV_UI_FORMAT(line, "% / %", fa_cstr(kPilots[i].name), fa_cstr(kPilots[i].origin));
    dv_ui_text(ui, line, DV_TEXT_MONO, 14, kText, 700);
    dv_ui_text(ui, dv_ui_literal(kPilots[i].perk), DV_TEXT_MONO, 11, kGreen, 400);
    Lyt__CloseElement();

    UIWidgetDesc box = {};
    box.sizing.width = dv_ui_fixed(130);
    Lyt__OpenElement();
    ui_widget_submit(&box);
    const b32 selected = career->save.pilot == i;
    char id[16] = "Pilot0";
    // Writes the card index as a digit over the trailing '0', giving the ids "Pilot0" to "Pilot3"
    // for the four cards.
    id[5] = (char)('0' + i);
    // A click on the pilot already selected is ignored, so it neither marks the save dirty nor
    // plays the purchase sound.
    if (dv_ui_button(ui, input, id, selected ? "SELECTED" : "SELECT", selected, interactive) && !selected) {
        // A stored pilot outside 0..3 matches no card, so any choice repairs it.
        career->save.pilot = i;
        career->dirty = 1;
        ui->build_flash = 2.5f;
        dv_audio_ui_sound(w, DV_UI_PURCHASE);
    }
    Lyt__CloseElement();
    Lyt__CloseElement();
}

void dv_ui_pilots(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive) {
    // Falls back to the UI's own world. A resource id of 0 counts as not found.
    if (!w) w = ui->world;
    const i32 id = w ? ecs_resource_find(w, "DvCareer") : 0;
    DvCareer* career = id ? (DvCareer*)ecs_resource_get(w, id) : nullptr;
    // Without a career nothing is drawn, not even the intro line.
    if (!career) return;
    dv_ui_text(ui, dv_ui_literal("Four racers. Different origins, rigs and radio personalities."), DV_TEXT_MONO, 11,
               kDimText, 400);
    for (u32 i = 0; i < DV_UI_PILOTS; ++i) dv_pilots_card(w, ui, input, career, i, interactive);
}
