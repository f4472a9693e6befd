// The game UI's shared widgets and small queries: the game button with its press, hover and click
// bookkeeping in `DvUi`, the text styles of the two font families, the style-banner text, the dark
// HUD panel, the accent colours, the input-hint pair, the replay placement of the results screen,
// the lap and star queries; and the four race HUD widgets (speedometer, lap timer, checkpoint
// split, status line) with the pure parts of the UI root (screen metrics, drift prompt, radio
// line, contract count).
//
// Rules for callers: the declaring functions run on the main lane inside the UI frame the root
// opened (between ui_begin_frame and ui_end_frame), with an element open where a child is declared.
// Texts handed in must live until the frame is drawn (literals or UI frame memory); texts the
// widgets make themselves go to UI frame memory. Colours are RGBA 0..255, sizes UI pixels.
#pragma once
#include "dravella/dv_ui.h"
#include "engine/ui/ui_widget.h"
#include "gameplay/hud/hud_text.h"

struct InputSystem;
struct DvTrial;
struct DvCareerSave;
struct DvPod;

// Text style kinds of dv_ui_text_style.
enum { DV_TEXT_DISPLAY = 0, DV_TEXT_DISPLAY_ITALIC = 1, DV_TEXT_MONO = 2, DV_TEXT_MONO_BOLD = 3 };

typedef decltype(UIWidgetDesc::floating) DvUiFloating;

// The layout part of a panel: sizing, padding, gap, child alignment, direction and outer margin.
struct DvUiPanelLayout {
    Lyt_Sizing sizing;
    Lyt_Padding padding;
    u16 child_gap;
    Lyt_ChildAlignment align;
    u32 direction;
    f32 margin[4];  // left, right, top, bottom
};

// The game button: a 44-high box that grows across its parent with `label` in it. Clicked when the
// left button was pressed on it and released on it this frame (pressed elsewhere clicks nothing);
// an enabled hovered button shows the hand, claims `hover_id` and plays the UI click on arrival;
// a click plays UI sound 0. A disabled button only draws.
b32 dv_ui_button(DvUi* ui, const InputSystem* input, const char* id, const char* label, b32 primary, b32 enabled);
HudMsgTextStyle* dv_ui_text_style(HudMsgTextStyle* out, const DvUi* ui, u32 kind, f32 size, const f32 colour[4]);
// `text` with the style of `kind` and a soft drop shadow (0, 0, 0, 160), offset (0, 2), blur 6.
Lyt_TextElementConfig* dv_style_banner_text(const DvUi* ui, Lyt_String text, u32 kind, f32 size, const f32 colour[4]);
// The standard dark HUD panel's description, on the thread's scratch arena (gone after the frame);
// the caller submits it on an element it opened.
UIWidgetDesc* dv_ui_hud_panel(Lyt_ElementId id, const DvUiFloating* floating, const DvUiPanelLayout* layout, f32 opacity,
                              const f32 translate[2]);
f32* dv_ui_medal_color(f32 out[4], u32 index);
// The key in bold mono, then the label in dimmed mono, side by side in the open element.
void dv_ui_hint_colors(const DvUi* ui, Lyt_String key, Lyt_String label, f32 size, f32 line_height);
// Index of the smallest lap time above 0 among the duel players' bests (the earlier on ties); 4
// when none is above 0.
u32 dv_trial_best_lap_index(const DvTrial* trial);
// 40 while a replay plays, else 170.
i32 dv_ui_replay_offset(const DvUi* ui);
DvUiFloating* dv_ui_replay_layout(DvUiFloating* out, const DvUi* ui, const DvHudLayout* layout);

// The four race HUD widgets of the frame.
void dv_ui_speedo_panel(DvUi* ui, const DvHud* hud, const DvHudLayout* layout);
void dv_ui_timer(DvUi* ui, const DvHud* hud, const DvHudLayout* layout);
void dv_ui_split(DvUi* ui, const DvHud* hud, const DvHudLayout* layout);
void dv_ui_status(DvUi* ui, const DvHud* hud, const DvHudLayout* layout);
// The status text as shown: a..z upper-cased, runs of spaces collapsed to one. Returns the length
// written into out (at most capacity - 1, NUL-terminated).
u32 dv_ui_status_caps(const char* text, u32 length, char* out, u32 capacity);

// Pure parts of the root.
DvHudLayout* dv_hud_layout(DvHudLayout* out, u32 width, u32 height, b32 touch, const f32 insets[4], f32 dt);
const char* dv_ui_drift_prompt(f32 drift_charge);
// The racer radio line of pilot x 3 + kind; indices above 10 give the last line.
const char* dv_ui_radio_line(u32 speaker_pilot, u32 line_kind);
const char* dv_ui_radio_speaker(u32 speaker_slot, u32 speaker_pilot);
// The drift contract's count: banked drifts plus this race's drift boosts, at most 6.
u32 dv_ui_contract_count(u32 banked, u32 drift_boosts);
