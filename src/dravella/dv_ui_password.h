// The lobby password field and the AI rivals panel of the front end, and the password check's
// client side of the locked lobby: the proof written on UNLOCK and the texts of the owner's verdict.
//
// Rules for callers: the two widgets run on the main lane inside the UI frame, with an element open.
// The one password field (`DvUi.lobby_text_field`) serves both the host's password and the locked
// lobby's prompt, so its text survives hosting and joining; the lobby screen empties it after an
// admission.
#pragma once
#include "dravella/dv_ui.h"
#include "engine/ui/ui_text_field.h"

struct EcsWorld;
struct InputSystem;
struct DvSteam;
struct DvCareer;

// The labelled, masked password field (id number DV_STEAM_PASSWORD_FIELD); the field's result is
// handed back as it came (submitted: Enter was pressed).
UITextFieldResult dv_ui_password_field(EcsWorld* w, DvUi* ui, const InputSystem* input, const char* label);

// "AI RIVALS": one button per level (EASY, MEDIUM, EXPERT) and the current level's description. A
// click on another level stores it in the career and marks the career for saving; a click on the
// current one changes nothing. Not interactive: the buttons are disabled, the current still primary.
void dv_ui_ai_rivals(DvUi* ui, const InputSystem* input, b32 interactive);
// The click of level `level` on the career: true when it changed the career.
b32 dv_ui_ai_rivals_pick(DvCareer* career, u32 level);

// UNLOCK in a locked lobby: writes the own member data "pass" (the proof of `text` for this lobby
// and the own id) and shows "CHECKING PASSWORD..." until the owner's verdict. false (nothing
// written) outside a lobby, with an empty text or when the proof cannot be made.
b32 dv_ui_lobby_unlock(DvSteam* s, const char* text, u32 length);
// The status line for `wrong` refused proofs: "" for 0, the tries left for 1 and 2, the leaving
// text from DV_LOBBY_PROOF_TRIES on.
const char* dv_ui_lobby_wrong_text(u32 wrong);
// Follows the owner's verdict once a frame while the locked prompt waits: an admission empties the
// field and clears the status; a new refusal shows its text; the last try leaves the lobby (the
// status set after leaving, so that the browser shows it). The typed text stays till then.
void dv_ui_lobby_verdict(DvSteam* s, DvUi* ui);
