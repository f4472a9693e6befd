// The market tab: the dealer's booth with its projector, then the licence grid. Both buy through
// one rule, so a licence can never be paid twice whichever button reported the click.
#include "dravella/dv_ui_market.h"

#include <math.h>

#include "dravella/dv_audio.h"
#include "dravella/dv_career.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_parts.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ui/ui_pointer.h"
#include "lib/allocator_arena_native.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "engine/host/kx_window.h"

using namespace dv_ui_colour;

static const f32 kDvUiMarketCream[4] = {255, 247, 236, 255};
static const f32 kDvUiMarketAmber[4] = {255, 179, 71, 255};
static const f32 kHolo[4] = {110, 236, 255, 255};
static const f32 kHoloDim[4] = {110, 236, 255, 150};

// ---------------------------------------------------------------------------------------------
// The purchase

static DvCareer* dv_market_career(EcsWorld* w) {
    const i32 id = w ? ecs_resource_find(w, "DvCareer") : 0;
    return id ? (DvCareer*)ecs_resource_get(w, id) : nullptr;
}

static b32 dv_market_owned(const DvCareerSave* save, u32 part) { return part < 32 && (save->engines >> part) & 1u; }

// Checked again at the click: the button's state was decided from the same frame's save, but a
// second buy button of the same part may already have spent the credits.
static void dv_market_buy(EcsWorld* w, DvUi* ui, DvCareer* career, u32 part) {
    // Each guard returns before anything is written. A missing career, an id past the catalogue,
    // an owned licence or too few credits all leave the save untouched. Credits are subtracted
    // only after the price check, so they cannot wrap below zero.
    if (!career || part >= DV_ENGINE_PART_COUNT || dv_market_owned(&career->save, part)) return;
    DvEnginePart info;
    dv_engine_part_info(&info, part);
    if (career->save.credits < info.price) return;
    // The purchase counter, the licence bit, the credits and the dirty flag change together, so
    // the save never holds one without the others.
    ++career->purchases;
    career->save.engines |= 1u << part;
    career->save.credits -= info.price;
    career->dirty = 1;
    // Sets the UI's build_flash to 2.5 and plays the purchase sound.
    ui->build_flash = 2.5f;
    dv_audio_ui_sound(w, DV_UI_PURCHASE);
}

// Label and flags of a buy button; the booth words the two offers differently from the grid.
struct DvMarketOffer {
    // Lives only until the UI frame ends, so an offer must not be kept across frames.
    const char* label;  // in UI frame memory or a literal
    // Selects the highlighted button style; it is set only when the licence is affordable.
    b32 primary;
    // Clickable only when the licence is affordable and the page is interactive.
    b32 enabled;
};

// Formats one u32 into `fmt` on the stack, cuts it to 63 characters, then copies it with its
// terminator into UI frame memory. The returned label outlives this function but not the frame.
static const char* dv_market_label(const char* fmt, u32 value) {
    char buf[64];
    KX_FORMAT_ARGS(args, fa_u32(value));
    u64 n = format_text_simple(buf, sizeof buf, fmt, &args);
    // Treats `n` as the full formatted length and clamps it to the buffer, so the terminator
    // always lands inside `buf`.
    if (n >= sizeof buf) n = sizeof buf - 1;
    buf[n] = 0;
    return (const char*)ui_frame_copy(buf, (u32)n + 1);
}

// Chooses among owned, affordable and short of credits, in that order. The booth and the grid word
// the last two differently. For example, with a price of 500 and 320 credits the booth says "NEED
// 180 MORE" and the grid says "500 PTS / SAVE UP".
static DvMarketOffer dv_market_offer(const DvCareerSave* save, u32 part, b32 booth, b32 interactive) {
    DvEnginePart info;
    dv_engine_part_info(&info, part);
    // An owned licence is never offered, even when the credits would cover it again.
    if (dv_market_owned(save, part)) return DvMarketOffer{"OWNED", 0, 0};
    if (save->credits >= info.price)
        return DvMarketOffer{booth ? "BUY LICENSE" : dv_market_label("BUY / % PTS", info.price), 1, interactive};
    if (booth) return DvMarketOffer{dv_market_label("NEED % MORE", info.price - save->credits), 0, 0};
    return DvMarketOffer{dv_market_label("% PTS / SAVE UP", info.price), 0, 0};
}

// The animation frame `rate` x t of a sheet of `count` frames; the clock only grows, but a frame
// index never leaves the u32 range however long the garage stays open.
static u32 dv_market_sheet_frame(f32 t, f32 rate, u32 count) {
    // For example, at rate 9 and t = 4.0 the floor is 36, and fmodf(36, 32) gives frame 4.
    const f32 f = floorf(rate * t);
    // fmodf keeps the value below `count` before the u32 cast. A zero, negative or NaN product
    // fails `f > 0` and gives frame 0.
    return f > 0.0f ? (u32)fmodf(f, (f32)count) : 0u;
}

// Projecting a part resets `market_time` to zero, which restarts the stage's intro fade and
// flicker for the new part.
static void dv_market_project(EcsWorld* w, DvUi* ui, u32 part) {
    ui->market_part = part;
    ui->market_time = 0.0f;
    dv_audio_ui_click(w);
}

// ---------------------------------------------------------------------------------------------
// The dealer's line

String* dv_market_seller_quote(String* out, Allocator* a, const DvCareerSave* save, u32 part) {
    // Ids past the catalogue fall back to part 0, so `info` is always filled for a valid part.
    const u32 p = part < DV_ENGINE_PART_COUNT ? part : 0u;
    DvEnginePart info;
    dv_engine_part_info(&info, p);
    // Owned comes first, then short of credits, so the per-part sales pitches below are spoken
    // only when the licence is affordable.
    if (dv_market_owned(save, p)) {
        KX_FORMAT_ARGS(args, fa_cstr(info.name));
        sb_printf_alloc(out, a, "\"The %'s already yours, pilot. Bolt it on in BUILD and go break something.\"", &args);
        return out;
    }
    if (save->credits < info.price) {
        // For example, a price of 500 with 320 credits gives "180 points short for the" followed
        // by the part's name.
        KX_FORMAT_ARGS(args, fa_u32(info.price - save->credits), fa_cstr(info.name));
        sb_printf_alloc(out, a, "\"% points short for the %. Win me a race and come back, I'll keep her warm.\"", &args);
        return out;
    }
    const char* line = "\"Good, honest iron. % points and it's on your rig.\"";
    // Every part from 6 upward shares one line. Parts 0 and 2 keep the default line.
    if (p >= 6) {
        line = "\"Same guts as a Vector, but look at that shell. % points and the pit crews will stare.\"";
    } else if (p == 1) {
        line = "\"Lancer. Fastest thing on a straight, hot as a forge. % points, no refunds.\"";
    } else if (p == 3) {
        line = "\"Cryo Fin. Pulled it off a glacier hauler. % and it's yours. Keep it out of the lava.\"";
    } else if (p == 4) {
        line = "\"Reed Ghost turns like a marsh eel. % points. Smell comes free.\"";
    } else if (p == 5) {
        line = "\"Arc Coil. Crystal tracks sing when it passes. % points, and it bites back.\"";
    }
    KX_FORMAT_ARGS(args, fa_u32(info.price));
    sb_printf_alloc(out, a, line, &args);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Small declarations

static void dv_market_open(UIWidgetDesc* d) {
    // Opens the element before submitting the description; every caller must pair this with one
    // Lyt__CloseElement.
    Lyt__OpenElement();
    ui_widget_submit(d);
}

// Draws a fixed-size rounded rectangle with no children; it is opened and closed in one call.
static void dv_market_box(f32 w, f32 h, Lyt_Color colour, f32 radius) {
    UIWidgetDesc d = {};
    d.sizing.width = dv_ui_fixed(w);
    d.sizing.height = dv_ui_fixed(h);
    d.backgroundColor = colour;
    d.cornerRadius = Lyt_CornerRadius{radius, radius, radius, radius};
    dv_market_open(&d);
    Lyt__CloseElement();
}

static void dv_market_border(UIWidgetDesc* d, Lyt_Color colour) {
    d->border.color = colour;
    d->border.width = Lyt_BorderWidth{1, 1, 1, 1};
}

static Lyt_CornerRadius dv_market_radius(f32 r) { return Lyt_CornerRadius{r, r, r, r}; }

// The quote copied into UI frame memory; the scratch memory it was formatted in is given back.
static Lyt_String dv_market_quote_text(const DvCareerSave* save, u32 part) {
    // Both the quote and its builder's growth come from thread scratch memory. The scope hands all
    // of it back at temp_end.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    String quote = {};
    dv_market_seller_quote(&quote, &a, save, part);
    // The copy into frame memory must happen before temp_end, or the text would point into
    // reclaimed scratch memory. A null value is replaced by "".
    const Lyt_String text = dv_ui_frame_string(quote.value ? quote.value : "", quote.len);
    temp_end(&scope);
    return text;
}

// ---------------------------------------------------------------------------------------------
// The booth

static void dv_market_seller(DvUi* ui, const DvCareerSave* save, u32 part, f32 t, b32 narrow) {
    UIWidgetDesc panel = {};
    panel.id = ui_id("MarketSeller");
    // On a narrow screen the panel fills the row and shrinks to 140 high with no sprite. Otherwise
    // it is a 290 by 360 column.
    panel.sizing.width = narrow ? dv_ui_grow() : dv_ui_fixed(290);
    panel.sizing.height = dv_ui_fixed(narrow ? 140.0f : 360.0f);
    panel.padding = Lyt_Padding{12, 12, 12, 12};
    panel.childGap = 8;
    panel.layoutDirection = LYT_TOP_TO_BOTTOM;
    panel.backgroundColor = Lyt_Color{24, 18, 14, 255};
    panel.cornerRadius = dv_market_radius(10);
    dv_market_border(&panel, Lyt_Color{255, 179, 71, 70});
    dv_market_open(&panel);
    dv_ui_text(ui, dv_ui_literal("OLD SKRAP"), DV_TEXT_DISPLAY, 20, kDvUiMarketCream, 900);
    dv_ui_text(ui, dv_ui_literal("PARTS DEALER / NO REFUNDS"), DV_TEXT_MONO, 9, kDvUiMarketAmber, 400);
    if (!narrow) {
        // He sways between frames 15, 0 and 1 (roundf rounds halves away from zero).
        const i32 n = (i32)roundf(1.4f * sinf(0.7f * t));
        // The sprite also rocks by up to 2 units, driven by 2 sin(1.9t).
        dv_ui_sprite_frame(&ui->seller_image, (u32)(n + 16) % 16u, 16, 200, 1.0f, 2.0f * sinf(1.9f * t));
    }
    UIWidgetDesc speech = {};
    speech.id = ui_id("MarketQuote");
    speech.padding = Lyt_Padding{12, 12, 10, 10};
    speech.backgroundColor = Lyt_Color{48, 34, 22, 255};
    speech.cornerRadius = dv_market_radius(8);
    dv_market_open(&speech);
    dv_ui_text(ui, dv_market_quote_text(save, part), DV_TEXT_MONO, 12, kDvUiMarketCream);
    Lyt__CloseElement();
    Lyt__CloseElement();
}

static void dv_market_stage(DvUi* ui, u32 part, f32 t, f32 h, f32 s) {
    // `h` is the seconds since the part was projected, so the intro ramps linearly from 0 to 1
    // over the first half second.
    const f32 intro = 2.0f * h < 1.0f ? 2.0f * h : 1.0f;
    // Flickering happens only during the intro. For example, at h = 0.01, fmodf(0.37, 1) < 0.5
    // gives 0.25; at h = 0.1, fmodf(3.7, 1) = 0.7 gives 1.0.
    const f32 flicker = intro >= 1.0f ? 1.0f : (fmodf(37.0f * h, 1.0f) < 0.5f ? 0.25f : 1.0f);

    UIWidgetDesc stage = {};
    stage.id = ui_id("MarketStage");
    stage.layoutDirection = LYT_TOP_TO_BOTTOM;
    stage.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_TOP};
    dv_market_open(&stage);

    // The beam behind the hologram, rising from the emitter.
    UIWidgetDesc beam = {};
    beam.id = ui_id("MarketBeam");
    beam.sizing.width = dv_ui_fixed(0.9f * s);
    beam.sizing.height = dv_ui_fixed(0.85f * s);
    beam.floating.attachTo = LYT_ATTACH_TO_PARENT;
    beam.floating.attachPoints = Lyt_FloatingAttachPoints{DV_AT_CENTER_BOTTOM, DV_AT_CENTER_BOTTOM};
    beam.floating.offset = Lyt_Vector2{0, -14};
    beam.floating.pointerCaptureMode = 1;
    beam.gradient.kind = 1;
    beam.gradient.value = 0.0f;  // towards the top
    beam.gradient.stop_count = 2;
    // The beam's base opacity follows the intro, from 0 up to 60, truncated to a whole value. The
    // top stop is fully transparent.
    beam.gradient.stops[0] = UIGradientStop{0.0f, 110, 236, 255, (f32)(i32)(60.0f * intro)};
    beam.gradient.stops[1] = UIGradientStop{1.0f, 110, 236, 255, 0};
    dv_market_open(dv_ui_pass_through(&beam));
    Lyt__CloseElement();

    // After the intro the shimmer keeps opacity between 0.72 and 1.0, since 0.86 − 0.08 − 0.06 =
    // 0.72 and 0.86 + 0.08 + 0.06 = 1.0.
    const f32 alpha = flicker * intro * (0.86f + 0.08f * sinf(23.0f * t) + 0.06f * sinf(7.3f * t));
    dv_ui_sprite_frame(&ui->engine_holo[part], dv_market_sheet_frame(t, 9.0f, 32), 32, s, alpha, 5.0f * sinf(1.6f * t));
    // The emitter's glowing disc pulses its alpha between 40 and 120, below the darker 0.6-width
    // base.
    dv_market_box(0.8f * s, 18, Lyt_Color{110, 236, 255, (f32)(i32)(80.0f + 40.0f * sinf(3.0f * t))}, 9);
    dv_market_box(0.6f * s, 10, Lyt_Color{50, 70, 86, 255}, 5);
    Lyt__CloseElement();
}

static void dv_market_info(EcsWorld* w, DvUi* ui, const InputSystem* input, DvCareer* career, u32 part,
                           b32 interactive, b32 narrow) {
    const DvCareerSave* save = &career->save;
    DvEnginePart info;
    dv_engine_part_info(&info, part);
    UIWidgetDesc col = {};
    col.id = ui_id("MarketInfo");
    col.sizing.width = dv_ui_fixed(narrow ? 170.0f : 230.0f);
    col.childGap = 8;
    col.layoutDirection = LYT_TOP_TO_BOTTOM;
    dv_market_open(&col);
    Lyt_String line;
    // Parts are shown counting from one: part 0 reads "PART 1 / " followed by the catalogue size.
    DV_UI_FORMAT(line, "PART % / %", fa_u32(part + 1), fa_u32(DV_ENGINE_PART_COUNT));
    dv_ui_text(ui, line, DV_TEXT_MONO, 10, kHoloDim, 400);
    dv_ui_text(ui, dv_ui_literal(info.name), DV_TEXT_DISPLAY, 26, kHolo, 900);
    dv_ui_text(ui, dv_ui_literal(info.blurb), DV_TEXT_MONO, 11, kGreen);
    dv_ui_text(ui, dv_ui_literal(info.drawback), DV_TEXT_MONO, 11, kDvUiMarketAmber);
    if (dv_market_owned(save, part)) {
        dv_ui_text(ui, dv_ui_literal("IN YOUR GARAGE"), DV_TEXT_MONO, 18, kGreen, 700);
    } else {
        DV_UI_FORMAT(line, "% PTS", fa_u32(info.price));
        dv_ui_text(ui, line, DV_TEXT_MONO, 18, kDvUiMarketCream, 700);
    }
    const DvMarketOffer offer = dv_market_offer(save, part, 1, interactive);
    // The booth button reports the click, but dv_market_buy re-checks ownership and credits. A
    // grid button for the same part in the same frame therefore cannot charge twice.
    if (dv_ui_button(ui, input, "HoloBuy", offer.label, offer.primary, offer.enabled)) dv_market_buy(w, ui, career, part);

    UIWidgetDesc row = {};
    row.id = ui_id("MarketSteps");
    row.sizing.width = dv_ui_grow();
    row.childGap = 8;
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    dv_market_open(&row);
    // The catalogue wraps both ways.
    if (dv_ui_button(ui, input, "HoloPrev", "<  PREV", 0, interactive)) {
        // Adding the count before subtracting keeps unsigned arithmetic from wrapping, so part 0
        // steps back to the last part.
        const u32 prev = (part + DV_ENGINE_PART_COUNT - 1) % DV_ENGINE_PART_COUNT;
        // Projects only on a real change, so a one-part catalogue does not restart the intro or
        // replay the click.
        if (prev != ui->market_part) dv_market_project(w, ui, prev);
    }
    if (dv_ui_button(ui, input, "HoloNext", "NEXT  >", 0, interactive)) {
        const u32 next = (part + 1) % DV_ENGINE_PART_COUNT;
        if (next != ui->market_part) dv_market_project(w, ui, next);
    }
    Lyt__CloseElement();
    Lyt__CloseElement();
}

static void dv_market_projector(EcsWorld* w, DvUi* ui, const InputSystem* input, DvCareer* career, u32 part,
                                b32 interactive, b32 narrow) {
    // `t` is the always-growing garage clock that drives the idle animation. `h` restarts at every
    // projection and drives the intro.
    const f32 t = ui->garage_time, h = ui->market_time;
    const f32 s = narrow ? 190.0f : 250.0f;
    UIWidgetDesc panel = {};
    panel.id = ui_id("MarketHolo");
    panel.sizing.width = dv_ui_grow();
    panel.sizing.height = dv_ui_fixed(360);
    panel.padding = Lyt_Padding{14, 14, 12, 12};
    panel.childGap = 10;
    panel.layoutDirection = LYT_LEFT_TO_RIGHT;
    panel.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    panel.backgroundColor = Lyt_Color{5, 13, 22, 255};
    panel.cornerRadius = dv_market_radius(10);
    dv_market_border(&panel, Lyt_Color{110, 236, 255, 90});
    dv_market_open(&panel);

    UIWidgetDesc scan = {};
    scan.id = ui_id("MarketScan");
    scan.sizing.width = dv_ui_grow();
    scan.sizing.height = dv_ui_fixed(2);
    scan.backgroundColor = Lyt_Color{110, 236, 255, 60};
    scan.floating.attachTo = LYT_ATTACH_TO_PARENT;
    scan.floating.attachPoints = Lyt_FloatingAttachPoints{DV_AT_LEFT_TOP, DV_AT_LEFT_TOP};
    // The scan line sweeps the 360-high panel from top to bottom once every 1/0.45 ≈ 2.2 seconds,
    // then jumps back.
    scan.floating.offset = Lyt_Vector2{0, fmodf(0.45f * t, 1.0f) * 360.0f};
    scan.floating.pointerCaptureMode = 1;
    dv_market_open(dv_ui_pass_through(&scan));
    Lyt__CloseElement();

    UIWidgetDesc left = {};
    left.id = ui_id("MarketProjector");
    left.childGap = 8;
    left.layoutDirection = LYT_TOP_TO_BOTTOM;
    left.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_TOP};
    dv_market_open(&left);
    UIWidgetDesc header = {};
    header.childGap = 6;
    header.layoutDirection = LYT_LEFT_TO_RIGHT;
    header.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    dv_market_open(&header);
    // The live light is lit for 0.7 seconds and dim for 0.5 seconds of each 1.2-second cycle.
    const b32 dim = fmodf(t, 1.2f) >= 0.7f;
    dv_market_box(7, 7, dim ? Lyt_Color{90, 40, 50, 255} : Lyt_Color{255, 90, 106, 255}, 4);
    dv_ui_text(ui, dv_ui_literal("HOLO-PROJECTOR / LIVE FEED"), DV_TEXT_MONO, 10, kHoloDim, 700);
    Lyt__CloseElement();
    dv_market_stage(ui, part, t, h, s);
    Lyt__CloseElement();

    dv_market_info(w, ui, input, career, part, interactive, narrow);
    Lyt__CloseElement();
}

void dv_ui_market_booth(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive, b32 narrow) {
    // With no world given, the UI's own world is used. Without a career resource nothing is drawn,
    // not even an empty booth.
    if (!w) w = ui->world;
    DvCareer* career = dv_market_career(w);
    if (!career) return;
    // The stored value is reduced here, so an out-of-range `market_part` still names a catalogue
    // entry and indexes `engine_holo` within the catalogue.
    const u32 part = ui->market_part % DV_ENGINE_PART_COUNT;
    UIWidgetDesc booth = {};
    booth.id = ui_id("MarketBooth");
    booth.sizing.width = dv_ui_grow();
    booth.childGap = 14;
    booth.layoutDirection = narrow ? LYT_TOP_TO_BOTTOM : LYT_LEFT_TO_RIGHT;
    dv_market_open(&booth);
    dv_market_seller(ui, &career->save, part, ui->garage_time, narrow);
    dv_market_projector(w, ui, input, career, part, interactive, narrow);
    Lyt__CloseElement();
}

// ---------------------------------------------------------------------------------------------
// The licence grid

static void dv_market_card(EcsWorld* w, DvUi* ui, const InputSystem* input, DvCareer* career, u32 part, b32 interactive) {
    const DvCareerSave* save = &career->save;
    // Compares the reduced projection with this card, so exactly one card in the grid is
    // highlighted.
    const b32 projected = ui->market_part % DV_ENGINE_PART_COUNT == part;
    const b32 owned = dv_market_owned(save, part);
    DvEnginePart info;
    dv_engine_part_info(&info, part);

    UIWidgetDesc card = {};
    card.id = ui_idi("MarketPart", part);
    card.sizing.width = dv_ui_grow();
    card.padding = Lyt_Padding{14, 14, 14, 14};
    card.childGap = 10;
    card.layoutDirection = LYT_TOP_TO_BOTTOM;
    card.cornerRadius = dv_market_radius(8);
    card.backgroundColor = projected ? Lyt_Color{14, 40, 54, 255} : Lyt_Color{16, 30, 42, 255};
    dv_market_border(&card, projected ? Lyt_Color{110, 236, 255, 200}
                                      : (owned ? Lyt_Color{76, 156, 142, 110} : Lyt_Color{81, 112, 133, 100}));
    dv_market_open(&card);
    const UIButtonState state = ui_button_state(input);
    if (state.hovered) os_set_cursor(2);
    // Pressing anywhere on a card projects it unless it is already projected, which keeps the
    // intro from restarting.
    if (interactive && state.pressed && !projected) dv_market_project(w, ui, part);

    UIWidgetDesc row = {};
    row.childGap = 10;
    row.layoutDirection = LYT_LEFT_TO_RIGHT;
    row.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_LEFT, LYT_ALIGN_Y_CENTER};
    dv_market_open(&row);
    // Only the projected card animates, at the same 9 frames per second as the stage. The others
    // hold frame 0 at 0.7 opacity.
    const u32 frame = projected ? dv_market_sheet_frame(ui->garage_time, 9.0f, 32) : 0u;
    dv_ui_sprite_frame(&ui->engine_holo[part], frame, 32, 56, projected ? 1.0f : 0.7f, 0.0f);
    dv_ui_text(ui, dv_ui_literal(info.name), DV_TEXT_MONO, 13, projected ? kHolo : kDvUiMarketCream, 700);
    Lyt__CloseElement();
    dv_ui_text(ui, dv_ui_literal(info.blurb), DV_TEXT_MONO, 10, kGreen, 400);
    dv_ui_text(ui, dv_ui_literal(info.drawback), DV_TEXT_MONO, 10, kDvUiMarketAmber, 400);

    char id[24];
    KX_FORMAT_ARGS(args, fa_u32(part));
    // Each card's buy button gets its own id, such as "BuyEngine4", so the grid buttons and
    // "HoloBuy" keep separate press state.
    const u64 n = format_text_simple(id, sizeof id - 1, "BuyEngine%", &args);
    // The terminator goes at the written length, capped at the last byte of the 24-byte buffer.
    id[n < sizeof id - 1 ? n : sizeof id - 1] = 0;
    const DvMarketOffer offer = dv_market_offer(save, part, 0, interactive);
    if (dv_ui_button(ui, input, id, offer.label, offer.primary, offer.enabled)) dv_market_buy(w, ui, career, part);
    Lyt__CloseElement();
}

void dv_ui_market(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive, b32 narrow) {
    if (!w) w = ui->world;
    DvCareer* career = dv_market_career(w);
    if (!career) return;
    // The booth looks up the career again itself; both lookups use the same world.
    dv_ui_market_booth(w, ui, input, interactive, narrow);
    static const f32 kHint[4] = {255, 247, 236, 158};
    dv_ui_text(ui, dv_ui_literal("Buy an engine license once. Fit it in either or both slots. Pick a part to project it."),
               DV_TEXT_MONO, 11, kHint, 400);
    // Narrow screens get one card per row, wider ones three per row.
    const u32 per_row = narrow ? 1u : 3u;
    for (u32 first = 0; first < DV_ENGINE_PART_COUNT; first += per_row) {
        UIWidgetDesc row = {};
        // Row ids count rows rather than parts: with three per row, first = 0, 3 and 6 give rows
        // 0, 1 and 2.
        row.id = ui_idi("MarketRow", first / per_row);
        row.sizing.width = dv_ui_grow();
        row.childGap = 12;
        row.layoutDirection = LYT_LEFT_TO_RIGHT;
        dv_market_open(&row);
        // The second bound ends the last row early when the catalogue size is not a multiple of
        // `per_row`.
        for (u32 p = first; p < first + per_row && p < DV_ENGINE_PART_COUNT; ++p)
            dv_market_card(w, ui, input, career, p, interactive);
        Lyt__CloseElement();
    }
}
