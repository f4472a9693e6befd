// The engine build page: the combined stats of the career build on the selected world, and the
// owned engine licences to fit on the left or the right side of the pod.
#include "dravella/dv_ui_build.h"

#include "dravella/dv_audio.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_garage.h"
#include "dravella/dv_ui_parts.h"
#include "engine/ecs/ecs_entity.h"

using namespace dv_ui_colour;

// Indexes the four-entry table directly; the bounds test sends any out-of-range pilot to entry 0
// instead of reading past the array.
const char* dv_ui_build_pilot_name(u32 pilot) {
    static const char* const kNames[4] = {"VEDU", "NYX", "BRAKK", "UNIT 7"};
    return pilot < 4 ? kNames[pilot] : kNames[0];
}

// Uses the same fallback as the name lookup, so an out-of-range pilot still yields a matching name
// and origin pair.
const char* dv_ui_build_pilot_origin(u32 pilot) {
    static const char* const kOrigins[4] = {"HUMAN", "VEYRA", "KORR", "SYNTHETIC"};
    return pilot < 4 ? kOrigins[pilot] : kOrigins[0];
}

// Rounds by adding 0.5 before the truncating cast: 0.876 gives 87.6 + 0.5 = 88.1, printed as 88.
u32 dv_ui_build_stat(f32 value) {
    const f32 v = value * 100.0f + 0.5f;
    if (!(v >= 1.0f)) return 0;  // below one half, and NaN
    // 4294967040 is the largest f32 below 2^32, so from there up the result saturates rather than
    // overflowing the u32 cast; infinity lands here too.
    if (v >= 4294967040.0f) return 0xFFFFFFFFu;
    return (u32)v;
}

b32 dv_ui_build_equip(DvCareer* career, u32 side, u32 part) {
    // Ownership is one bit per part in save.engines. A null career, an out-of-range part or an
    // unowned licence changes nothing.
    if (!career || part >= DV_ENGINE_PART_COUNT || !((career->save.engines >> part) & 1u)) return 0;
    // Any side other than 0 selects the right engine. The other side is not consulted, so one
    // licence can be fitted on both sides.
    u32* fitted = side == 0 ? &career->save.left : &career->save.right;
    // Re-fitting the part already there returns 0, which the page uses to skip the flash and the
    // purchase sound.
    if (*fitted == part) return 0;
    *fitted = part;
    career->dirty = 1;
    return 1;
}

void dv_ui_engine_build(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive) {
    // Both resources are looked up by name on every call. Without a career the page declares
    // nothing, while a missing circuits resource falls back to world 0.
    DvCareer* career = w ? (DvCareer*)ecs_resource_get(w, ecs_resource_find(w, "DvCareer")) : nullptr;
    const DvCircuits* circuits = w ? (const DvCircuits*)ecs_resource_get(w, ecs_resource_find(w, "DvCircuits")) : nullptr;
    if (!career) return;
    const DvCareerSave* save = &career->save;
    const u32 world = circuits ? circuits->pending : 0u;
    DvEngineStats stats, offroad;
    // The same build is evaluated twice for the pending world, the second time with the final
    // argument set to 1; only the thrust of that second result is printed.
    dv_engine_build_stats(&stats, save, world, 0);
    dv_engine_build_stats(&offroad, save, world, 1);

    // Header: the engine art when it has loaded, then the texts.
    UIWidgetDesc header = {};
    header.id = ui_id("BuildHeader");
    header.sizing.width = dv_ui_grow();
    header.childGap = 18;
    header.layoutDirection = LYT_LEFT_TO_RIGHT;
    Lyt__OpenElement();
    ui_widget_submit(&header);
    // A zero texture generation is taken as not loaded, and the header then holds only the text
    // column.
    if (ui->engine_arc_preview.texture.gen != 0) {
        UIWidgetDesc art = {};
        art.id = ui_id("BuildPreview");
        art.sizing.width = dv_ui_fixed(142.0f);
        art.sizing.height = dv_ui_fixed(142.0f);
        art.image = gpu_texture_bits(ui->engine_arc_preview.texture);
        Lyt__OpenElement();
        ui_widget_submit(&art);
        Lyt__CloseElement();
    }
    UIWidgetDesc texts = {};
    texts.id = ui_id("BuildStats");
    texts.sizing.width = dv_ui_grow();
    texts.childGap = 8;
    texts.layoutDirection = LYT_TOP_TO_BOTTOM;
    Lyt__OpenElement();
    ui_widget_submit(&texts);
    DvWorldInfo info;
    dv_world_info(&info, world);
    Lyt_String line;
    dv_ui_text(ui, dv_ui_literal("TWO ENGINES. YOUR COMBINATION."), DV_TEXT_DISPLAY, 20.0f, kText, 900);
    DV_UI_FORMAT(line, "PILOT  % / %", fa_cstr(dv_ui_build_pilot_name(save->pilot)), fa_cstr(dv_ui_build_pilot_origin(save->pilot)));
    dv_ui_text(ui, line, DV_TEXT_MONO, 11.0f, kOrange, 400);
    DV_UI_FORMAT(line, "TERRAIN PREVIEW / %", fa_cstr(info.name));
    dv_ui_text(ui, line, DV_TEXT_MONO, 11.0f, kGreen, 700);
    dv_ui_text(ui, dv_ui_literal("Change worlds to compare your build. 100 = baseline."), DV_TEXT_MONO, 10.0f, kDimText, 400);
    DV_UI_FORMAT(line, "THRUST %   SPEED %   STEER %", fa_u32(dv_ui_build_stat(stats.thrust)),
                 fa_u32(dv_ui_build_stat(stats.top_speed)), fa_u32(dv_ui_build_stat(stats.steering)));
    dv_ui_text(ui, line, DV_TEXT_MONO, 12.0f, kText, 700);
    DV_UI_FORMAT(line, "GRIP %   HEAT %   COOLING %", fa_u32(dv_ui_build_stat(stats.grip)),
                 fa_u32(dv_ui_build_stat(stats.heat)), fa_u32(dv_ui_build_stat(stats.cooling)));
    dv_ui_text(ui, line, DV_TEXT_MONO, 11.0f, kText, 400);
    DV_UI_FORMAT(line, "OFFROAD THRUST % / Lower heat is better", fa_u32(dv_ui_build_stat(offroad.thrust)));
    dv_ui_text(ui, line, DV_TEXT_MONO, 10.0f, kDimText, 400);
    Lyt__CloseElement();
    // Closes the text column, then the header.
    Lyt__CloseElement();

    // The two sides, each listing the owned licences.
    UIWidgetDesc row = {};
    row.id = ui_id("BuildEngines");
    row.sizing.width = dv_ui_grow();
    row.childGap = 16;
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    Lyt__OpenElement();
    ui_widget_submit(&row);
    const u32 owned = save->engines;
    for (u32 side = 0; side < 2; ++side) {
        UIWidgetDesc col = {};
        col.id = ui_idi("BuildSide", side);
        col.sizing.width = dv_ui_grow();
        col.padding = Lyt_Padding{14, 14, 14, 14};
        col.childGap = 9;
        col.layoutDirection = LYT_TOP_TO_BOTTOM;
        col.backgroundColor = Lyt_Color{16, 30, 42, 255};
        col.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
        Lyt__OpenElement();
        ui_widget_submit(&col);
        dv_ui_text(ui, dv_ui_literal(side == 0 ? "LEFT ENGINE" : "RIGHT ENGINE"), DV_TEXT_MONO, 12.0f, kOrange, 700);
        // The part fitted on this side decides which button is drawn selected.
        const u32 fitted = side == 0 ? save->left : save->right;
        for (u32 part = 0; part < DV_ENGINE_PART_COUNT; ++part) {
            // Unowned licences get no button at all.
            if (!((owned >> part) & 1u)) continue;
            char id[24];
            KX_FORMAT_ARGS(args, fa_u32(side), fa_u32(part));
            // Builds the element id as Equip<side>_<part>, for example Equip1_3. The ui_frame_copy
            // below keeps n + 1 bytes, the text and its NUL, because the stack buffer ends with
            // this iteration while the UI frame still refers to the id.
            const u64 n = format_text_simple(id, sizeof id, "Equip%_%", &args);
            DvEnginePart info_part;
            dv_engine_part_info(&info_part, part);
            const char* id_kept = (const char*)ui_frame_copy(id, (u32)n + 1);
            // Because of the &&, the equip runs only on a click, and the flash and sound run only
            // when dv_ui_build_equip reports a change.
            if (dv_ui_button(ui, input, id_kept, info_part.name, fitted == part, interactive) &&
                dv_ui_build_equip(career, side, part)) {
                ui->build_flash = 2.5f;
                // Cuts the button's own confirm sound.
                dv_audio_ui_sound(w, DV_UI_PURCHASE);
            }
        }
        Lyt__CloseElement();
    }
    Lyt__CloseElement();

    dv_ui_text(ui, dv_ui_literal("Both engines contribute equally. Mixed pairs blend their strengths and penalties."),
               DV_TEXT_MONO, 11.0f, kDimText, 400);
}
