// The workshop, contracts and badge cabinet pages of the paddock, and their rules.
#include "dravella/dv_ui_workshop.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_audio.h"
#include "dravella/dv_career.h"
#include "dravella/dv_circuits.h"
#include "dravella/dv_ui_draw.h"
#include "dravella/dv_ui_garage.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ui/ui_pointer.h"

using namespace dv_ui_colour;

namespace {

// Amber used for the tier line, the lit pips, the badge count and the badge progress line. Its RGB
// also appears in the earned badge card's border.
const f32 kDvUiWorkshopAmber[4] = {255, 179, 71, 255};
// Colour of a tier pip that has not been bought yet.
const f32 kPipOff[4] = {44, 62, 76, 255};

// Each page returns without drawing when this yields null.
DvCareer* page_career(EcsWorld* w) { return (DvCareer*)ecs_resource_get(w, ecs_resource_find(w, "DvCareer")); }

// Every rule below calls this only after its change has gone through, so a refused click leaves
// `dirty` and the flash untouched.
void changed(DvCareer* career, DvUi* ui) {
    career->dirty = 1;
    ui->build_flash = DV_UI_BUILD_FLASH_S;
}

// Each call must be matched by one Lyt__CloseElement after the element's children, as every page
// here does.
void open_element(const UIWidgetDesc* d) {
    Lyt__OpenElement();
    ui_widget_submit(d);
}

// A column that grows across its parent.
void open_column(Lyt_ElementId id, u16 gap) {
    // Every field not set below stays zero.
    UIWidgetDesc d = {};
    d.id = id;
    d.sizing.width = dv_ui_grow();
    d.childGap = gap;
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    open_element(&d);
}

// The button "<name><index>"; its label is copied to UI frame memory (the button keeps it by
// reference until the frame is drawn).
b32 page_button(DvUi* ui, const InputSystem* input, const char* name, u32 index, const char* label, b32 primary,
                b32 enabled) {
    // The id is the name followed by the decimal index, for example "Claim" and 1 give "Claim1",
    // so each card's button keeps its own press and hover state.
    char id[32];
    KX_FORMAT_ARGS(args, fa_cstr(name), fa_u32(index));
    format_text_simple(id, sizeof id, "%%", &args);
    // The copy takes n + 1 bytes so it keeps the terminator. The workshop's `label` is a stack
    // buffer that is gone before the frame is drawn.
    const u32 n = (u32)strlen(label);
    return dv_ui_button(ui, input, id, (const char*)ui_frame_copy(label, n + 1), primary, enabled);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Workshop upgrades

const char* dv_workshop_upgrade_name(u32 index) {
    // The order matches the save's `levels`: 0 thrust, 1 cooling, 2 grip.
    static const char* const kNames[DV_WORKSHOP_UPGRADES] = {"VECTOR THRUST", "CRYO COOLING", "MAGNETIC GRIP"};
    return index < DV_WORKSHOP_UPGRADES ? kNames[index] : "";
}

const char* dv_workshop_upgrade_effect(u32 index) {
    static const char* const kEffects[DV_WORKSHOP_UPGRADES] = {"+6% thrust per tier", "-8% heat / +10% cooling",
                                                               "+5% steering per tier"};
    return index < DV_WORKSHOP_UPGRADES ? kEffects[index] : "";
}

u32 dv_workshop_tier_price(u32 tier) {
    // kPrices[t] buys the step from tier t to t + 1. Going from 0 to the top tier costs 300 + 600
    // + 1000 = 1900 points.
    static const u32 kPrices[DV_WORKSHOP_MAX_TIER] = {300, 600, 1000};
    return tier < DV_WORKSHOP_MAX_TIER ? kPrices[tier] : 0;
}

b32 dv_workshop_install(DvCareer* career, DvUi* ui, u32 index) {
    if (!career || !ui || index >= DV_WORKSHOP_UPGRADES) return 0;
    DvCareerSave* s = &career->save;
    const u32 tier = s->levels.items[index];
    // At the top tier there is nothing to buy. The price lookup would also return 0 there, and
    // this check keeps that from becoming a free tier.
    if (tier >= DV_WORKSHOP_MAX_TIER) return 0;
    const u32 price = dv_workshop_tier_price(tier);
    // Credits are compared before the subtraction, so the unsigned wallet never wraps.
    if (s->credits < price) return 0;
    s->credits -= price;
    s->levels.items[index] = tier + 1;
    career->purchases += 1;
    changed(career, ui);
    return 1;
}

// Draws one card per upgrade. A click on an affordable card buys the next tier and plays the
// purchase sound.
void dv_ui_workshop(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive, b32 narrow) {
    DvCareer* career = page_career(w);
    if (!career) return;
    dv_ui_text(ui, dv_ui_literal("Permanent workshop tuning applies to every engine combination."), DV_TEXT_MONO, 11,
               kDimText, 400);

    UIWidgetDesc cards = {};
    cards.id = ui_id("WorkshopCards");
    cards.sizing.width = dv_ui_grow();
    cards.childGap = 12;
    // On narrow screens the three cards stack in a column instead of sitting in a row.
    cards.layoutDirection = narrow ? LYT_TOP_TO_BOTTOM : LYT_LEFT_TO_RIGHT;
    open_element(&cards);
    for (u32 i = 0; i < DV_WORKSHOP_UPGRADES; ++i) {
        const DvCareerSave* s = &career->save;
        const u32 tier = s->levels.items[i];
        const u32 price = dv_workshop_tier_price(tier);
        const b32 next = tier < DV_WORKSHOP_MAX_TIER;
        // A card is affordable only when a next tier exists and the credits cover its price.
        const b32 affordable = next && s->credits >= price;

        UIWidgetDesc card = {};
        card.id = ui_idi("WorkshopCard", i);
        card.sizing.width = dv_ui_grow();
        card.padding = Lyt_Padding{16, 16, 18, 18};
        card.childGap = 16;
        card.layoutDirection = LYT_TOP_TO_BOTTOM;
        card.backgroundColor = Lyt_Color{16, 30, 42, 255};
        card.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
        open_element(&card);
        dv_ui_text(ui, dv_ui_literal(dv_workshop_upgrade_name(i)), DV_TEXT_MONO, 13, kText, 700);
        Lyt_String line;
        // The tier is shown out of a literal 3.
        DV_UI_FORMAT(line, "TIER % / 3", fa_u32(tier));
        dv_ui_text(ui, line, DV_TEXT_MONO, 11, kDvUiWorkshopAmber, 400);

        UIWidgetDesc pips = {};
        pips.id = ui_idi("WorkshopPips", i);
        pips.sizing.width = dv_ui_grow();
        pips.childGap = 5;
        pips.layoutDirection = LYT_LEFT_TO_RIGHT;
        open_element(&pips);
        for (u32 j = 0; j < DV_WORKSHOP_MAX_TIER; ++j) {
            UIWidgetDesc pip = {};
            // Pip ids are unique across cards: card i, pip j gets i * 3 + j, so card 1's pips are
            // 3, 4 and 5.
            pip.id = ui_idi("WorkshopPip", i * DV_WORKSHOP_MAX_TIER + j);
            pip.sizing.width = dv_ui_grow();
            pip.sizing.height = dv_ui_fixed(6);
            // Pips below the tier are lit. At tier 2, pips 0 and 1 show amber and pip 2 does not.
            pip.backgroundColor = dv_ui_lyt_color(j < tier ? kDvUiWorkshopAmber : kPipOff);
            open_element(&pip);
            Lyt__CloseElement();
        }
        Lyt__CloseElement();

        dv_ui_text(ui, dv_ui_literal(dv_workshop_upgrade_effect(i)), DV_TEXT_MONO, 11, kGreen, 400);
        char label[48];
        // The number shown is the price when affordable, or the shortfall when a tier remains. For
        // example, price 600 with 450 credits shows "NEED 150 PTS". This cannot wrap, since not
        // affordable with a next tier means credits below the price. "MAXIMUM TIER" has no
        // placeholder, so the 0 goes unused.
        KX_FORMAT_ARGS(args, fa_u32(affordable ? price : (next ? price - s->credits : 0u)));
        format_text_simple(label, sizeof label, affordable ? "INSTALL / % PTS" : (next ? "NEED % PTS" : "MAXIMUM TIER"),
                           &args);
        // Install runs only after a click, and it repeats all its checks, so the sound plays only
        // when a tier was actually bought.
        if (page_button(ui, input, "Upgrade", i, label, affordable, affordable && interactive) &&
            dv_workshop_install(career, ui, i))
            dv_audio_ui_sound(w, DV_UI_PURCHASE);
        // Closes the card, after the pip row was closed above.
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
}

// ---------------------------------------------------------------------------------------------
// Contracts and expeditions

u32 dv_contract_target(u32 index) {
    // Contract 0 asks for 2 finished races, contract 1 for 6 drift turbos, contract 2 for 1
    // progress point toward the destination.
    static const u32 kTargets[DV_CONTRACTS] = {2, 6, 1};
    return index < DV_CONTRACTS ? kTargets[index] : 0;
}

u32 dv_contract_reward(u32 index) {
    static const u32 kRewards[DV_CONTRACTS] = {250, 450, 650};
    return index < DV_CONTRACTS ? kRewards[index] : 0;
}

// For example, with 7 worlds, expedition 9 goes to world 2.
u32 dv_contract_world(u32 board) { return board % DV_CAREER_WORLDS; }

b32 dv_contract_claim(DvCareer* career, DvUi* ui, u32 index) {
    if (!career || !ui || index >= DV_CONTRACTS) return 0;
    DvCareerSave* s = &career->save;
    // The claimed check comes first, so a second claim pays nothing even when progress is
    // complete.
    if ((s->contract_claimed >> index) & 1u) return 0;
    if (s->contracts.items[index] < dv_contract_target(index)) return 0;
    // The claim bit is set before the credits are added.
    s->contract_claimed |= 1u << index;
    // Summed in 64 bits: an edited wallet near 2^32 lands on the cap instead of wrapping below it.
    dv_career_add_credits(s, dv_contract_reward(index));
    changed(career, ui);
    return 1;
}

b32 dv_contract_next(DvCareer* career, DvUi* ui) {
    if (!career || !ui) return 0;
    DvCareerSave* s = &career->save;
    // All three claim bits (0b111) must be set, otherwise the board stays where it is.
    if (s->contract_claimed != DV_CONTRACTS_ALL_CLAIMED) return 0;
    // The +1 is done in 64 bits before the modulo, so a board of 999999 moves to 0 rather than
    // 1000000.
    s->contract_board = (u32)(((u64)s->contract_board + 1) % DV_CONTRACT_BOARDS);
    // Progress and claims are cleared together, so the new expedition starts with every contract
    // unclaimed at 0.
    for (u32 i = 0; i < DV_CONTRACTS; ++i) s->contracts.items[i] = 0;
    s->contract_claimed = 0;
    changed(career, ui);
    return 1;
}

void dv_ui_contracts(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive) {
    DvCareer* career = page_career(w);
    if (!career) return;
    const DvCareerSave* s = &career->save;
    Lyt_String line;
    // Boards are shown from 1, so board 0 reads "EXPEDITION 1".
    DV_UI_FORMAT(line, "EXPEDITION % / THREE CONTRACTS", fa_u64((u64)s->contract_board + 1));
    dv_ui_text(ui, line, DV_TEXT_DISPLAY, 22, kText, 900);
    dv_ui_text(ui, dv_ui_literal("Finish races to bank progress. Claim all three to unlock the next expedition."),
               DV_TEXT_MONO, 11, kDimText, 400);

    open_column(ui_id("ContractCards"), 12);
    for (u32 i = 0; i < DV_CONTRACTS; ++i) {
        const u32 progress = s->contracts.items[i];
        const u32 target = dv_contract_target(i);
        const b32 claimed = (s->contract_claimed >> i) & 1u;
        const b32 complete = progress >= target;

        UIWidgetDesc card = {};
        card.id = ui_idi("ContractCard", i);
        card.sizing.width = dv_ui_grow();
        card.padding = Lyt_Padding{16, 16, 14, 14};
        card.childGap = 8;
        card.layoutDirection = LYT_TOP_TO_BOTTOM;
        card.backgroundColor = Lyt_Color{16, 30, 42, 255};
        card.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
        open_element(&card);
        Lyt_String title;
        // The first two titles are fixed. The third names the destination world of the current
        // board.
        if (i == 0) {
            title = dv_ui_literal("FINISH WHAT YOU START / 2 RACES");
        } else if (i == 1) {
            title = dv_ui_literal("CORNER ARTIST / 6 DRIFT TURBOS");
        } else {
            DvWorldInfo info;
            DV_UI_FORMAT(title, "DESTINATION / %",
                         fa_cstr(dv_world_info(&info, dv_contract_world(s->contract_board))->name));
        }
        dv_ui_text(ui, title, DV_TEXT_MONO, 12, kText, 700);
        DV_UI_FORMAT(line, "% / %   +% PTS", fa_u32(progress), fa_u32(target), fa_u32(dv_contract_reward(i)));
        dv_ui_text(ui, line, DV_TEXT_MONO, 11, kDimText, 400);

        UIWidgetDesc track = {};
        track.id = ui_idi("ContractBar", i);
        track.sizing.width = dv_ui_grow();
        track.sizing.height = dv_ui_fixed(6);
        track.backgroundColor = Lyt_Color{44, 62, 76, 255};
        track.cornerRadius = Lyt_CornerRadius{3, 3, 3, 3};
        open_element(&track);
        UIWidgetDesc fill = {};
        fill.id = ui_idi("ContractFill", i);
        // The fill is the share of the target reached. For example, 3 of 6 fills 50%. A completed
        // contract is held at 100% even when progress has gone past the target.
        fill.sizing.width = Lyt_SizingAxis{complete ? 1.0f : (f32)progress / (f32)target, 0, LYT_SIZING_PERCENT};
        fill.sizing.height = dv_ui_fixed(6);
        // Green once the target is reached, blue before that.
        fill.backgroundColor = dv_ui_lyt_color(complete ? kGreen : kBlue);
        fill.cornerRadius = Lyt_CornerRadius{3, 3, 3, 3};
        open_element(&fill);
        Lyt__CloseElement();
        Lyt__CloseElement();

        const char* label = claimed ? "CLAIMED" : (complete ? "CLAIM POINTS" : "IN PROGRESS");
        // Only a completed and unclaimed contract gets a primary, enabled button.
        const b32 claimable = complete && !claimed;
        if (page_button(ui, input, "Claim", i, label, claimable, claimable && interactive) &&
            dv_contract_claim(career, ui, i))
            dv_audio_ui_sound(w, DV_UI_PURCHASE);
        Lyt__CloseElement();
    }
    Lyt__CloseElement();

    dv_ui_text(ui, dv_ui_literal("Drift: hold Space through a corner, then release after the blue or gold charge."),
               DV_TEXT_MONO, 11, kDimText, 400);
    dv_ui_text(ui, dv_ui_literal("Autopilot practice does not earn points or contract progress."), DV_TEXT_MONO, 10,
               kDimText, 400);
    // The button appears only once all three contracts are claimed. dv_contract_next checks again
    // before moving the board.
    if (s->contract_claimed == DV_CONTRACTS_ALL_CLAIMED &&
        dv_ui_button(ui, input, "NextExpedition", "ALL CONTRACTS COMPLETE / NEXT EXPEDITION", 1, interactive) &&
        dv_contract_next(career, ui))
        dv_audio_ui_sound(w, DV_UI_PURCHASE);
}

// ---------------------------------------------------------------------------------------------
// Badge cabinet

u32 dv_badge_earned_count(u32 badges) { return (u32)__builtin_popcount(badges & ((1u << DV_CAREER_BADGES) - 1u)); }

u32 dv_badge_medal_frame(f32 time, u32 index, b32 hovered) {
    if (hovered) {
        // A full turn a second; only the position within the turn matters, so a long-running clock
        // never leaves the integer range.
        const f32 turn = fmodf(time, 1.0f) * 16.0f;
        return turn > 0.0f ? (u32)turn % 16u : 0u;
    }
    // Each badge is offset by 0.7 s, so neighbouring medallions do not rock in step.
    const f32 t = time + 0.7f * (f32)index;
    // 1.3 * sin lies in [-1.3, 1.3], so n is -1, 0 or 1. For example, a sine of 0.5 gives 0.65,
    // which rounds to 1.
    const i32 n = (i32)roundf(1.3f * sinf(1.2f * t));  // halves away from zero
    // Adding 16 before the modulo maps -1 to frame 15.
    return (u32)((n + 16) % 16);
}

// Swings up to 3 pixels each way, with the same 0.7 s offset per badge as the rocking.
f32 dv_badge_medal_bob(f32 time, u32 index) { return 3.0f * sinf(1.5f * (time + 0.7f * (f32)index)); }

void dv_ui_badge_cabinet(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 compact) {
    DvCareer* career = page_career(w);
    if (!career) return;
    const DvCareerSave* s = &career->save;
    dv_ui_text(ui, dv_ui_literal("BADGE CABINET"), DV_TEXT_DISPLAY, 22, kText, 900);
    Lyt_String line;
    DV_UI_FORMAT(line, "Every badge pays % PTS once. Hover one to spin it.", fa_u32(DV_BADGE_PAYMENT));
    dv_ui_text(ui, line, DV_TEXT_MONO, 11, kDimText, 400);
    DV_UI_FORMAT(line, "% / %", fa_u32(dv_badge_earned_count(s->badges)), fa_u32(DV_CAREER_BADGES));
    dv_ui_text(ui, line, DV_TEXT_DISPLAY, 22, kDvUiWorkshopAmber, 900);

    // Badges fill the grid row by row. With 12 badges, for example, that is 3 rows of 4, or 6 rows
    // of 2 when compact.
    const u32 columns = compact ? 2u : 4u;
    const u32 rows = DV_CAREER_BADGES / columns;
    open_column(ui_id("BadgeGrid"), 12);
    for (u32 r = 0; r < rows; ++r) {
        UIWidgetDesc row = {};
        row.id = ui_idi("BadgeRow", r);
        row.sizing.width = dv_ui_grow();
        row.childGap = 12;
        row.layoutDirection = LYT_LEFT_TO_RIGHT;
        open_element(&row);
        for (u32 c = 0; c < columns; ++c) {
            const u32 i = r * columns + c;
            // Bit i of the save's `badges` marks badge i as earned.
            const b32 earned = (s->badges >> i) & 1u;
            UIWidgetDesc card = {};
            card.id = ui_idi("Badge", i);
            card.sizing.width = dv_ui_grow();
            card.padding = Lyt_Padding{12, 12, 14, 14};
            card.childGap = 6;
            card.layoutDirection = LYT_TOP_TO_BOTTOM;
            card.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_TOP};
            card.backgroundColor = earned ? Lyt_Color{22, 34, 44, 255} : Lyt_Color{13, 21, 29, 255};
            card.border.color = earned ? Lyt_Color{255, 179, 71, 120} : Lyt_Color{81, 112, 133, 60};
            card.border.width = Lyt_BorderWidth{1, 1, 1, 1};
            card.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
            open_element(&card);
            // Read while this card is the open element. Only earned medals use it, to spin.
            const b32 hovered = ui_button_state(input).hovered;

            // The cell keeps its size while the images load (or when one failed).
            UIWidgetDesc medal = {};
            // The medal cell is fixed at 112 by 112, so the card keeps its size whatever the
            // sprite does.
            medal.id = ui_idi("BadgeMedal", i);
            medal.sizing.width = dv_ui_fixed(112);
            medal.sizing.height = dv_ui_fixed(112);
            open_element(&medal);
            // Earned badges animate over a 16-frame colour sheet and bob. Locked ones draw their
            // one-frame locked image with 0.8 where earned ones pass 1.0, and no bob.
            if (earned)
                dv_ui_sprite_frame(&ui->badge_color_images[i], dv_badge_medal_frame(ui->garage_time, i, hovered), 16,
                                   112, 1.0f, dv_badge_medal_bob(ui->garage_time, i));
            else
                dv_ui_sprite_frame(&ui->badge_locked_images[i], 0, 1, 112, 0.8f, 0.0f);
            Lyt__CloseElement();

            // The name is dimmed until the badge is earned.
            dv_ui_text(ui, dv_ui_literal(dv_badge_name(i)), DV_TEXT_MONO, 12, earned ? kText : kDimText, 700);
            dv_ui_text(ui, dv_ui_literal(dv_badge_condition(i)), DV_TEXT_MONO, 10, kDimText, 400);
            if (earned) {
                dv_ui_text(ui, dv_ui_literal("UNLOCKED"), DV_TEXT_MONO, 10, kGreen, 700);
            } else {
                u32 current = 0, target = 0;
                dv_badge_progress(s, i, &current, &target);
                // Badges with a target above 1 show their count, for example "3 / 5". A target of
                // 0 or 1 shows "LOCKED" instead.
                if (target > 1)
                    DV_UI_FORMAT(line, "% / %  /  +% PTS", fa_u32(current), fa_u32(target), fa_u32(DV_BADGE_PAYMENT));
                else
                    DV_UI_FORMAT(line, "LOCKED  /  +% PTS", fa_u32(DV_BADGE_PAYMENT));
                dv_ui_text(ui, line, DV_TEXT_MONO, 10, kDvUiWorkshopAmber, 700);
            }
            // The three closes that follow end the card, the row and the grid, in that order.
            Lyt__CloseElement();
        }
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
}
