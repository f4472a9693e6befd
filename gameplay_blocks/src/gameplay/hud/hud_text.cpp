/*
 * Builds one styled text element for the layout engine from a HudMsgTextStyle, packing the font
 * fields into a 16-bit font word and copying the colour, spacing, wrap, alignment and outline
 * values into a text configuration. Shadows and the gradient fill go to the renderer through a
 * styled-text record allocated in UI frame memory. That record is attached only when the first
 * shadow is visible or the gradient word is non-zero; otherwise the user data stays null.
 */
#include "gameplay/hud/hud_text.h"

#include <string.h>

#include "engine/ui/ui_system.h"

// The byte copies in text_styled_record write effects and then effect_word back to back into the
// gradient, which is only whole if these sizes add up.
static_assert(sizeof(((HudMsgTextStyle*)nullptr)->effects) + sizeof(u32) == sizeof(UIGradient),
              "the effect blocks and effect word are the bytes of a UIGradient");
static_assert(sizeof(UITextShadow) == 7 * sizeof(f32), "a text shadow is colour, offset x, offset y, blur");

u16 ui_text_style_font_word(const HudMsgTextStyle* s) {
    // With none of the family fields set, the slot number is returned unchanged.
    if (!s->family_set && !s->weight && !s->italic && !s->variant) return s->font_id;
    // The family index goes in with bit 6 set, so inside the 7-bit field at bits 9..15 it sets bit
    // 15.
    const u32 family = s->family_set ? ((u32)s->family | 0x40u) : 127u;
    // Weight rounds to hundreds: 400 gives 4, 450 gives 5. Worked example: family 3, weight 700,
    // italic and variant 2 give 0x8600 | 0x40 | 0x10 | 7 = 0x8657.
    const u32 weight = s->weight ? ((u32)s->weight + 50u) / 100u : 0u;
    return (u16)((family & 127u) << 9 | ((u32)s->variant & 15u) << 5 | (s->italic ? 1u : 0u) << 4 | (weight & 15u));
}

u32 ui_text_style_shadow_count(const HudMsgTextStyle* s) {
    u32 n = 0;
    while (n < HUD_TEXT_SHADOWS && s->shadows[n].a != 0.0f) ++n;
    return n;
}

static UITextStyled* text_styled_record(const HudMsgTextStyle* s) {
    u32 first_effect_word;
    // memcpy reads the gradient's first word without assuming the byte array is aligned for a u32.
    memcpy(&first_effect_word, s->effects[0], sizeof first_effect_word);
    if (s->shadows[0].a == 0.0f && first_effect_word == 0) return nullptr;
    UITextStyled* r = (UITextStyled*)ui_frame_alloc(sizeof(UITextStyled));
    r->tag = UI_TEXT_STYLED_TAG;
    memcpy(&r->gradient, s->effects, sizeof s->effects);
    memcpy((u8*)&r->gradient + sizeof s->effects, &s->effect_word, sizeof s->effect_word);
    r->shadow_count = ui_text_style_shadow_count(s);
    // Only the shadows in use are copied into the record.
    memcpy(r->shadows, s->shadows, r->shadow_count * sizeof(UITextShadow));
    return r;
}

Lyt_TextElementConfig* ui_text_styled(Lyt_String text, const HudMsgTextStyle* s) {
    Lyt_TextElementConfig c = {};
    c.userData = text_styled_record(s);
    c.textColor = Lyt_Color{s->color[0], s->color[1], s->color[2], s->color[3]};
    c.fontId = ui_text_style_font_word(s);
    c.fontSize = s->font_size;
    c.letterSpacing = s->letter_spacing;
    c.lineHeight = s->line_height;
    c.wrapMode = s->wrap;
    c.textAlignment = s->align;
    c.outlineColor = Lyt_Color{s->text_extra[0], s->text_extra[1], s->text_extra[2], s->text_extra[3]};
    c.outlineWidth = s->config_word;
    // The returned pointer is the stored copy, not the stack value, so it stays valid after this
    // call.
    Lyt_TextElementConfig* stored = Lyt__StoreTextElementConfig(&c);
    Lyt__OpenTextElement(text, stored);
    return stored;
}
