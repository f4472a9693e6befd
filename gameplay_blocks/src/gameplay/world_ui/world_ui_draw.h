// World UI drawing: declares, once a frame inside the UI frame, the on-screen part of every world
// UI element that is at least partly faded in, from the screen state the world UI systems computed
// (world_ui.h). Nametags, pop-ups, prompts and pins each have a small element tree: a floating
// element attached to the layout root at the element's screen place lifted by its stack offset,
// transparent to the pointer, drawn at the element's fade alpha. One style record says how they all
// look.
//
// Rules for callers:
// - Main lane, between the UI's begin and end of frame, after the flush that ran the world UI
//   systems; no systems may run meanwhile.
// - Texts are copied into UI frame memory: labels may change or go away right after the call.
// - A label's text is trusted for no more than 63 bytes, cut at a UTF-8 boundary, whatever its
//   stored length says (names come from peers online).
#pragma once
#include "gameplay/hud/hud_text.h"
#include "gameplay/world_ui/world_ui.h"

struct WorldUiStyle {
    u32 kind_mask;  // bit n draws WorldUiKind n
    i16 z_index;
    u32 nametag_attach;  // floating attach point of the element
    HudMsgTextStyle name_text;
    HudMsgTextStyle sub_text;
    f32 bar_width, bar_height;  // pixels; the bar needs both above 0
    f32 bar_track[4];
    f32 bar_fill[4];
    f32 nametag_gap;  // child gap, truncated
    u32 popup_attach;
    HudMsgTextStyle popup_text;
    f32 popup_outline_scale;  // outline width as a fraction of the font size; 0 or less: none
    f32 popup_outline_color[4];
    u32 prompt_attach;
    HudMsgTextStyle key_text;
    HudMsgTextStyle prompt_text;
    HudMsgTextStyle prompt_sub_text;
    f32 key_cap_width, key_cap_height;
    f32 key_cap_outline[4];
    f32 prompt_background[4];
    f32 prompt_border[4];
    f32 prompt_radius;
    f32 prompt_padding_x, prompt_padding_y;  // truncated to whole pixels
    f32 prompt_gap;                          // truncated
    u32 pin_attach;
    f32 pin_diameter;
    f32 pin_color[4];
    HudMsgTextStyle pin_text;
};

// Declares every element whose kind bit is set in the style's mask and whose alpha is above 0, in
// query order.
void world_ui_draw(EcsWorld* w, const WorldUiStyle* style);

// The ease-out curve of pop-ups: the cubic Bezier through (0, 0), (0, 0), (0.58, 1), (1, 1) at
// input x; 0 at or below 0, 1 at or above 1.
f32 world_ui_ease_out(f32 x);
// How many bytes of a label's text are drawn: at most 63, never ending inside a UTF-8 sequence.
u32 world_ui_text_length(const String64Bytes* s);
