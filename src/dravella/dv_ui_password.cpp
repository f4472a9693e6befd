/*
 * Draws the front end's password field and AI rivals picker, and runs the client half of the
 * locked-lobby password check. dv_ui_lobby_unlock writes a proof into the player's own lobby
 * member data "pass" and stores the current refusal count in proof_wrong. dv_ui_lobby_verdict runs
 * each frame and compares the owner-kept wrong_passwords against that stored count. From that it
 * shows a refusal, leaves after the last try, or clears the field on admission. Both share the
 * DvSteam status line and the proof_waiting flag, so unlock must run before a verdict has anything
 * to report.
 */
#include "dravella/dv_ui_password.h"

#include <string.h>

#include "dravella/dravella.h"
#include "dravella/dv_car_ai.h"
#include "dravella/dv_career.h"
#include "dravella/dv_steam.h"
#include "dravella/dv_ui_draw.h"
#include "engine/ecs/ecs_entity.h"

using namespace dv_ui_colour;

static const char kChecking[] = "CHECKING PASSWORD...";

UITextFieldResult dv_ui_password_field(EcsWorld* w, DvUi* ui, const InputSystem* input, const char* label) {
    dv_ui_text(ui, dv_ui_literal(label), DV_TEXT_MONO, 11, kText, 700);
    // Without a world or a DvClock resource the field is advanced with a frame time of zero.
    const DvClock* clock = w ? (const DvClock*)ecs_resource_get(w, ecs_resource_find(w, "DvClock")) : nullptr;
    UITextFieldDesc d = {};
    d.placeholder = dv_ui_literal("TYPE A PASSWORD");
    d.size = 14;
    d.height = 40;
    d.radius = 5;
    d.padding_x = 12;
    d.background = Lyt_Color{12, 19, 29, 230};
    d.border = Lyt_Color{100, 120, 140, 120};
    d.text_color = Lyt_Color{231, 237, 243, 255};
    d.placeholder_color = Lyt_Color{135, 146, 157, 180};
    d.caret_color = Lyt_Color{255, 165, 48, 255};
    d.password = 1;
    return ui_text_field(ui->ui, input, clock ? clock->dt : 0.0f, &ui->lobby_text_field, DV_STEAM_PASSWORD_FIELD, &d);
}

b32 dv_ui_ai_rivals_pick(DvCareer* career, u32 level) {
    // Returns false with nothing changed for a missing career, a level above 2, or the level
    // already stored. For example, stored 1 and a click on 1 gives 0 and leaves dirty untouched,
    // so no needless save follows.
    if (!career || level > 2 || career->save.ai_difficulty == level) return 0;
    career->save.ai_difficulty = level;
    career->dirty = 1;
    return 1;
}

void dv_ui_ai_rivals(DvUi* ui, const InputSystem* input, b32 interactive) {
    DvCareer* career = ui->world ? (DvCareer*)ecs_resource_get(ui->world, ecs_resource_find(ui->world, "DvCareer")) : nullptr;
    dv_ui_open_flow(ui_id("DvAiRivals"), LYT_TOP_TO_BOTTOM, 8, 1);
    dv_ui_text(ui, dv_ui_literal("AI RIVALS"), DV_TEXT_MONO, 11, kText, 700);

    dv_ui_open_flow(ui_id("DvAiRivalsRow"), LYT_LEFT_TO_RIGHT, 6, 1);
    static const char* const kIds[3] = {"AiEasy", "AiMedium", "AiExpert"};
    for (u32 level = 0; level < 3; ++level) {
        DvAiDifficulty info;
        dv_ai_difficulty_info(&info, level);
        // Without a career, index 1 shows as current. Clicks still reach dv_ui_ai_rivals_pick,
        // which ignores a null career.
        const u32 current = career ? career->save.ai_difficulty : 1u;
        if (dv_ui_button(ui, input, kIds[level], info.label, current == level, interactive)) {
            dv_ui_ai_rivals_pick(career, level);
        }
    }
    Lyt__CloseElement();

    DvAiDifficulty info;
    dv_ai_difficulty_info(&info, career ? career->save.ai_difficulty : 1u);
    dv_ui_text(ui, dv_ui_literal(info.description), DV_TEXT_MONO, 10, kDimText, 400);
    // Closes the outer flow opened at the top; the row was closed above, so every open has its
    // close.
    Lyt__CloseElement();
}

// ---------------------------------------------------------------------------------------------
// The locked lobby's password check

b32 dv_ui_lobby_unlock(DvSteam* s, const char* text, u32 length) {
    // Refuses once already unlocked or once refusals have reached DV_LOBBY_PROOF_TRIES, so no
    // proof is written after the last try.
    if (!s || s->state != DV_STEAM_READY || s->lobby_state != DV_STEAM_LOBBY_IN || s->unlocked) return 0;
    if (s->wrong_passwords >= DV_LOBBY_PROOF_TRIES) return 0;
    // One byte beyond the proof's characters leaves room for the terminator that the strcmp below
    // relies on.
    char proof[DV_LOBBY_PROOF_CHARS + 1];
    if (!dv_lobby_pass_hash(s->lobby_id, s->own_id, text, length, proof)) return 0;
    const char* sent =
        s->api.SteamAPI_ISteamMatchmaking_GetLobbyMemberData(s->matchmaking, s->lobby_id, s->own_id, "pass");
    // Taken only when the identical proof already sits in the member data and at least one refusal
    // was counted. A first attempt still goes through the write below.
    if (sent && strcmp(sent, proof) == 0 && s->wrong_passwords > 0) {
        // The owner already refused this very proof and will not count it again: say so at once
        // rather than wait for a verdict that does not change.
        fixed_string64_set(&s->status, dv_ui_lobby_wrong_text(s->wrong_passwords));
        return 1;
    }
    s->api.SteamAPI_ISteamMatchmaking_SetLobbyMemberData(s->matchmaking, s->lobby_id, "pass", proof);
    // Stores the refusal count at the time of sending. The verdict treats only a count above this
    // as the refusal of this proof.
    s->proof_wrong = s->wrong_passwords;
    s->proof_waiting = 1;
    fixed_string64_set(&s->status, kChecking);
    return 1;
}

const char* dv_ui_lobby_wrong_text(u32 wrong) {
    if (wrong == 0) return "";
    if (wrong == 1) return "WRONG PASSWORD / 2 TRIES LEFT";
    if (wrong == 2) return "WRONG PASSWORD / 1 TRY LEFT";
    return "WRONG PASSWORD / LEFT THE LOBBY";
}

void dv_ui_lobby_verdict(DvSteam* s, DvUi* ui) {
    if (!s || s->state != DV_STEAM_READY || s->lobby_state != DV_STEAM_LOBBY_IN) return;
    if (s->unlocked) {
        if (!s->proof_waiting) return;
        s->proof_waiting = 0;
        fixed_string64_set(&s->status, "");
        if (ui) ui_text_field_set_text(&ui->lobby_text_field, "", 0);
        return;
    }
    // Nothing to report until the owner's refusal count rises past the count stored at UNLOCK. For
    // example, stored 1 with the count still 1 keeps "CHECKING PASSWORD..." on screen.
    if (!s->proof_waiting || s->wrong_passwords <= s->proof_wrong) return;
    s->proof_waiting = 0;
    const u32 wrong = s->wrong_passwords;
    // At DV_LOBBY_PROOF_TRIES refusals the client leaves the lobby itself instead of waiting to be
    // removed.
    if (wrong >= DV_LOBBY_PROOF_TRIES) {
        dv_steam_leave_lobby(s);
        fixed_string64_set(&s->status, dv_ui_lobby_wrong_text(wrong));
        return;
    }
    fixed_string64_set(&s->status, dv_ui_lobby_wrong_text(wrong));
}
