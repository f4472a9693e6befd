/*
 * Runs the badge-unlocked toast and builds the per-world mastery list. dv_ui_toast_step takes one
 * badge at a time from the career's `badge_toasts` bit queue into `DvUi.toast_badge` and
 * `toast_time`. dv_ui_toast_anim turns the card's elapsed time into opacity, scale, slide and
 * sprite frame, and dv_ui_badge_toast lays out the card with those values each frame.
 * dv_ui_mastery_row formats one challenge line from two star bits per challenge, and
 * dv_ui_mastery_list stacks three such lines.
 */
#include "dravella/dv_ui_badges.h"

#include <math.h>

#include "dravella/dv_audio.h"
#include "dravella/dv_career.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_garage.h"
#include "engine/ecs/ecs_entity.h"

using namespace dv_ui_colour;

static const f32 kDvUiBadgesHotRed[4] = {255, 94, 58, 255};
static const f32 kDvUiBadgesAmber[4] = {255, 179, 71, 255};

// A card lasts 4.2 s alone but only 2.8 s while more badges wait, so a backlog drains faster.
f32 dv_ui_toast_length(u32 queued) { return queued ? 2.8f : 4.2f; }

// `in` reaches 1 after 0.25 s and `away` drops from 1 over the last 0.4 s before `d`, so opacity
// is the lower of the fade-in and fade-out ramps.
DvUiToastAnim* dv_ui_toast_anim(DvUiToastAnim* out, f32 t, f32 d) {
    const f32 in = dv_ui_clampf(4.0f * t, 0.0f, 1.0f);
    const f32 away = dv_ui_clampf(2.5f * (d - t), 0.0f, 1.0f);
    out->opacity = in < away ? in : away;
    // 2.857143 is 1/0.35, so the 12% sine wobble of the scale dies out linearly by t = 0.35 s.
    const f32 decay = 1.0f - 2.857143f * t;
    out->scale = 1.0f + 0.12f * sinf(18.0f * t) * (decay > 0.0f ? decay : 0.0f);
    // For the first second the 16-frame sheet plays at 32 frames per second (t = 0.1 gives frame
    // 3). After that, a slow sway rounds to -1, 0 or 1, which wraps to frame 15, 0 or 1.
    if (t < 1.0f) {
        const f32 f = floorf(32.0f * (t > 0.0f ? t : 0.0f));
        out->frame = (u32)f % 16u;
    } else {
        const i32 r = (i32)roundf(1.2f * sinf(1.2f * t));  // halves away from zero
        out->frame = (u32)((r + 16) % 16);
    }
    // The card sits 40 units off along x while transparent and slides into place as opacity
    // reaches 1.
    out->slide_x = (1.0f - out->opacity) * 40.0f;
    return out;
}

u32 dv_ui_toast_step(DvUi* ui, DvCareer* career, f32 dt, b32* started) {
    *started = 0;
    // Takes the lowest set bit. Queued 0b0110 gives b = 1, so badge 2 shows and 0b0100 stays
    // queued.
    if (ui->toast_badge == 0 && career && career->badge_toasts) {
        const u32 queued = career->badge_toasts;
        u32 b = 0;
        while (!(queued & (1u << b))) ++b;
        career->badge_toasts = queued & ~(1u << b);
        ui->toast_badge = b + 1;
        ui->toast_time = 0.0f;
        *started = 1;
    }
    // Returns 0 when nothing shows or the card has just expired; otherwise it returns the 1-based
    // badge.
    if (ui->toast_badge == 0) return 0;
    const f32 t = ui->toast_time + dt;
    ui->toast_time = t;
    // Decided anew each frame: a badge queued meanwhile shortens the card.
    if (t > dv_ui_toast_length(career ? career->badge_toasts : 0u)) {
        ui->toast_badge = 0;
        return 0;
    }
    return ui->toast_badge;
}

void dv_ui_badge_toast(EcsWorld* w, DvUi* ui, const DvHudLayout* layout) {
    DvCareer* career = (DvCareer*)ecs_resource_get(w, ecs_resource_find(w, "DvCareer"));
    b32 started = 0;
    const u32 badge = dv_ui_toast_step(ui, career, layout->dt, &started);
    // Only on the frame a card starts: requests the garage art (the badge sheets) and plays the UI
    // sound.
    if (started) {
        dv_ui_garage_textures(ui);
        dv_audio_ui_sound(w, 4);
    }
    if (!badge) return;
    const f32 t = ui->toast_time;
    DvUiToastAnim a;
    dv_ui_toast_anim(&a, t, dv_ui_toast_length(career ? career->badge_toasts : 0u));

    UIWidgetDesc card = {};
    card.id = ui_id("BadgeToast");
    card.padding = Lyt_Padding{18, 24, 14, 14};
    card.childGap = 16;
    card.layoutDirection = LYT_LEFT_TO_RIGHT;
    card.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    card.backgroundColor = Lyt_Color{14, 22, 32, 245};
    card.cornerRadius = Lyt_CornerRadius{12, 12, 12, 12};
    card.border.color = dv_ui_lyt_color(kDvUiBadgesAmber);
    card.border.width = Lyt_BorderWidth{2, 2, 2, 2};
    dv_ui_float_root(&card.floating, DV_AT_RIGHT_TOP, a.slide_x - (layout->margin + layout->inset_right),
                     layout->margin + layout->inset_top + 60.0f, 91);
    card.transform.enabled = 1;
    card.transform.scale = Lyt_Vector2{a.scale, a.scale};
    card.transform.origin = Lyt_Vector2{0.5f, 0.5f};
    card.opacity.enabled = 1;
    card.opacity.value = a.opacity;
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&card));

    // The emblem: the badge's colour sheet (16 frames) at the frame of the animation; an empty
    // cell of the same size until the image has loaded.
    UIWidgetDesc emblem = {};
    emblem.id = ui_id("BadgeToastEmblem");
    Lyt__OpenElement();
    ui_widget_submit(&emblem);
    // Badge numbers above 12 fall back to the last sheet.
    dv_ui_sprite_frame(&ui->badge_color_images[badge <= 12 ? badge - 1 : 11u], a.frame, 16, 96.0f, 1.0f, 0.0f);
    Lyt__CloseElement();

    dv_ui_open_flow(Lyt_ElementId{}, LYT_TOP_TO_BOTTOM, 4, 0);
    dv_ui_text(ui, dv_ui_literal("BADGE UNLOCKED"), DV_TEXT_MONO, 11.0f, kDvUiBadgesAmber, 700);
    dv_ui_text(ui, dv_ui_literal(dv_badge_name(badge - 1)), DV_TEXT_DISPLAY, 26.0f, kText, 900);
    dv_ui_text(ui, dv_ui_literal(dv_badge_condition(badge - 1)), DV_TEXT_MONO, 11.0f, kDimText, 400);
    Lyt_String pts;
    DV_UI_FORMAT(pts, "+% PTS", fa_u32(250));
    dv_ui_text(ui, pts, DV_TEXT_MONO, 13.0f, kGreen, 700);
    Lyt__CloseElement();
    Lyt__CloseElement();
}

const char* dv_ui_mastery_name(u32 world, u32 challenge) {
    if (challenge == 0) return "PODIUM";
    if (challenge == 1) return "WIN";
    static const char* const kThird[6] = {
        "WIN WITHOUT OVERHEATING",  "FINISH AHEAD OF EVERY BRAWLER", "TOP 3 WITH 4 DRIFT TURBOS",
        "FINISH AHEAD OF EVERY TACTICIAN", "TOP 3 WITH 2 TAKEDOWNS", "FINISH AHEAD OF EVERY RUNNER",
    };
    // The third challenge depends on the world; worlds from 6 on share the style-score challenge.
    return world < 6 ? kThird[world] : "WIN WITH 5000 STYLE";
}

// Challenge i owns bit i of `star_bits` for its first star and bit i+3 for its second star. The
// second star wins the colour even when the first bit is clear: with star_bits 0b001000, challenge
// 0 shows "**" in hot red.
DvUiMasteryRow* dv_ui_mastery_row(DvUiMasteryRow* out, u32 star_bits, u32 world, u32 new_bits, u32 challenge) {
    const u32 i = challenge;
    const b32 first = (star_bits >> i) & 1u;
    const b32 second = (star_bits >> (i + 3)) & 1u;
    const char* marker;
    if (second) {
        marker = "**";
        out->colour = kDvUiBadgesHotRed;
    } else if (!first) {
        marker = " ";
        out->colour = kDimText;
    } else {
        marker = "*";
        out->colour = kDvUiBadgesAmber;
    }
    // A new first or second star turns the row green and appends " NEW".
    const b32 fresh = ((new_bits >> i) & 1u) || ((new_bits >> (i + 3)) & 1u);
    if (fresh) out->colour = kGreen;
    KX_FORMAT_ARGS(args, fa_cstr(marker), fa_cstr(dv_ui_mastery_name(world, i)));
    const u64 n = format_text_simple(out->text, sizeof out->text, fresh ? "[%] % NEW" : "[%] %", &args);
    // The formatted text is clipped to the buffer less one byte so the NUL always fits.
    out->length = (u32)(n < sizeof out->text ? n : sizeof out->text - 1);
    out->text[out->length] = 0;
    out->weight = first ? 700 : 400;
    return out;
}

void dv_ui_mastery_list(DvUi* ui, u32 star_bits, u32 world, u32 new_bits, f32 size) {
    dv_ui_open_flow(Lyt_ElementId{}, LYT_TOP_TO_BOTTOM, 3, 0);
    for (u32 i = 0; i < 3; ++i) {
        DvUiMasteryRow row;
        dv_ui_mastery_row(&row, star_bits, world, new_bits, i);
        dv_ui_text(ui, dv_ui_frame_string(row.text, row.length), DV_TEXT_MONO, size, row.colour, row.weight);
    }
    Lyt__CloseElement();
}
