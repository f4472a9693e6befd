// HUD message drawing: declares a channel of `HudMessages` as a floating panel of the UI layout,
// placed by the channel's style, faded, slid or popped in and out as its alpha moves, holding an
// optional badge and a column of title and subtitle lines. Text between asterisks in a line takes
// the style's emphasis style.
//
// Rules for callers:
// - Main lane, inside a UI frame (between ui_begin_frame and ui_end_frame), with the layout's root
//   open; `messages` must not change until the frame ends (the texts are not copied before then).
// - Memory: only UI frame memory (styled-text records, upper-cased lines), gone with the frame.
// - Element ids: "HudMsg" and "HudMsgText" with the channel as index; "HudMsgLine" rows with the
//   index channel × 16 + n for title line n and channel × 16 + 8 + n for subtitle line n. At most
//   eight lines of a title and eight of a subtitle are drawn, so no two rows share an id.
#pragma once
#include "engine/ui/ui_widget.h"
#include "gameplay/hud/hud_messages.h"
#include "gameplay/hud/hud_text.h"

struct UISystem;

enum HudMsgAnimation : u32 { HUD_MSG_ANIM_FADE = 0, HUD_MSG_ANIM_SLIDE = 1, HUD_MSG_ANIM_POP = 2 };
enum { HUD_MSG_MAX_LINES = 8 };

struct HudMsgKindStyle {
    HudMsgTextStyle title;     // replaces the default when its font_size is above 0
    HudMsgTextStyle subtitle;  // likewise
};

// One channel's look, filled by the caller.
struct HudMsgStyle {
    u32 attach_element, attach_parent;  // floating attach points of the panel
    f32 offset[2];                      // pixels added to the anchor point
    f32 anchor[2];                      // fractions of the layout's width and height
    i16 z_index;
    f32 max_width;      // the panel fits its content up to this; 0 or less: no limit
    u32 animation;      // HudMsgAnimation
    f32 slide[2];       // offset of a fully hidden sliding panel
    f32 pop_scale;      // scale a popping panel starts at; 0 or less: 1
    HudMsgTextStyle title, subtitle, emphasis;  // emphasis: text between asterisks
    u32 title_upper, subtitle_upper;            // a to z in upper case
    f32 subtitle_gap;
    HudMsgKindStyle kinds[HUD_MSG_KINDS];
    // The panel.
    f32 background[4];
    f32 border_color[4];
    f32 border_width[5];  // left, right, top, bottom, between children
    u32 border_inside;    // the border lies over the content instead of adding to the padding
    u32 style_word;       // handed to the UI renderer's quads
    f32 radius;           // all four corners
    f32 inset[4];         // left, right, top, bottom
    f32 backdrop_radius;  // backdrop blur
    UIBoxShadow shadow;
    f32 skew_x;  // degrees
    // The badge: a fixed box ringed inside by 1.5 pixels of badge_color.
    f32 badge_width, badge_height;
    f32 badge_color[4];
    HudMsgTextStyle badge_text;
    f32 gap;  // between the badge and the text column
};

// The timing curves: the cubic Bézier through (0, 0), (x1, y1), (x2, y2), (1, 1) at x, solved for
// t by Newton's method with bisection as the fallback; 1 for x of 1 or more.
f32 hud_msg_bezier(f32 x, f32 x1, f32 y1, f32 x2, f32 y2);
// "ease" (0.25, 0.1, 0.25, 1.0), clamped to 0..1.
f32 hud_msg_ease(f32 x);
// The panel's visibility in a state at an alpha: ease(alpha), or 1 − ease(1 − alpha) fading out.
f32 hud_msg_visibility(u32 state, f32 alpha);

// Declares channel `channel` (0 to 2, fatal otherwise) with `style`; `ui` gives the layout's width
// and height. Nothing is declared for an empty channel or one at alpha 0.
void hud_msg_draw(const HudMessages* messages, const UISystem* ui, u32 channel, const HudMsgStyle* style);
