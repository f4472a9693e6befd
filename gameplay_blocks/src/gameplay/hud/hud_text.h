// Styled text: one text element of the layout engine declared from a full text style (font by slot
// or by family, weight, slant and variant, colour, spacing, up to four shadows and a gradient fill).
// Shadows and the gradient travel to the UI renderer in a styled-text record (UITextStyled, tag
// "UTTX") on the text configuration's user data; a style without them declares a plain text.
//
// Rules for callers:
// - Main lane, inside a UI frame, with an element open (the text becomes its child).
// - The text's bytes are not copied: they must live until the frame's layout has been drawn (a
//   literal, or UI frame memory).
// - The styled-text record lives in UI frame memory (ui_frame_alloc) and is gone with the frame.
// - Colours are four f32 on 0..255 (sRGB); lengths are layout units.
#pragma once
#include "engine/ui/lyt.h"
#include "engine/ui/ui_text.h"

enum { HUD_TEXT_EFFECT_BLOCKS = 4, HUD_TEXT_EFFECT_BLOCK_BYTES = 32, HUD_TEXT_SHADOWS = 4 };

struct HudMsgTextStyle {
    u16 font_id;          // font slot used when no family selection is given
    f32 font_size;        // a kind's or the emphasis style counts as set only when above 0
    f32 color[4];
    f32 letter_spacing;
    f32 line_height;
    u32 wrap;             // LYT_TEXT_WRAP_*
    u32 align;            // 0 left, 1 centre, 2 right
    u8 family;            // font family index (0..63)
    u32 family_set;       // `family` is used
    u16 weight;           // 100 to 900; 0: not set
    u32 italic;
    u8 variant;           // 4-bit style variant
    f32 text_extra[4];    // the configuration's outline colour, as given
    u16 config_word;      // the configuration's outline width, as given
    // The renderer's gradient fill, byte for byte: the first word (the gradient's kind) non-zero asks
    // for it. The four blocks and effect_word together are the 132 bytes of a UIGradient.
    u8 effects[HUD_TEXT_EFFECT_BLOCKS][HUD_TEXT_EFFECT_BLOCK_BYTES];
    u32 effect_word;
    UITextShadow shadows[HUD_TEXT_SHADOWS];  // a shadow of colour alpha 0 ends the list
};

// The style's font word: the family form of UIFontRef (bit 15 set) when family_set, weight,
// italic or variant is set, else font_id.
u16 ui_text_style_font_word(const HudMsgTextStyle* style);
// The shadows in use: 0 when the first has alpha 0, else up to the first of alpha 0 (at most 4).
u32 ui_text_style_shadow_count(const HudMsgTextStyle* style);
// Declares `text` as a text child of the open element; returns its stored text configuration.
Lyt_TextElementConfig* ui_text_styled(Lyt_String text, const HudMsgTextStyle* style);
