/*
 * Sets up and draws the game's on-screen touch controls. dv_touch_buttons_setup builds a
 * touch-controls description from the eight labels and from dv_touch_layout's landscape and
 * portrait layouts. It initialises the block inside the "DvTouch" world resource. Each frame,
 * dv_ui_touch reads the stick and button state back from that block and draws floating round
 * elements for them. A held button is drawn slightly smaller around the same centre.
 */
#include "dravella/dv_ui_touch.h"

#include "dravella/dv_ui_draw.h"
#include "engine/ecs/ecs_entity.h"

using namespace dv_ui_colour;

// Indexed by button number, so the order must match both the slot table in dv_touch_layout and the
// DV_TOUCH_* indices used when drawing.
static const char* const kTouchLabels[TOUCH_BUTTONS] = {"GAS", "BRAKE", "DRIFT", "RESET", "CAM", "II", "ITEM", "REAR"};

TouchLayout* dv_touch_layout(TouchLayout* out, u32 orientation) {
    const b32 portrait = orientation == TOUCH_ORIENTATION_PORTRAIT;
    // Starts from the library defaults for the orientation, then overrides the stick region and
    // sizes. Any value other than portrait is treated as landscape.
    touch_controls_default_desc(out, portrait ? TOUCH_ORIENTATION_PORTRAIT : TOUCH_ORIENTATION_LANDSCAPE);
    out->enabled = 1;
    out->region_x = 0.0f;
    out->region_y = 0.5f;
    // The stick region covers the lower half of the screen from the left edge: half the width in
    // portrait, 0.45 of it in landscape.
    out->region_width = portrait ? 0.5f : 0.45f;
    out->region_height = 0.5f;
    out->stick_base_radius = 60.0f;
    out->stick_size = 30.0f;
    out->stick_thumb_radius = 18.0f;
    out->dead_zone = 5.0f;
    out->travel = 50.0f;
    out->two_finger_window = 0.0f;  // a second finger never cancels the stick
    // One slot per button, in the same order as kTouchLabels.
    static const TouchButtonSlot kSlots[TOUCH_BUTTONS] = {
        {TOUCH_ANCHOR_BOTTOM_RIGHT, 58, 56, 84},  {TOUCH_ANCHOR_BOTTOM_RIGHT, 150, 48, 68},
        {TOUCH_ANCHOR_BOTTOM_RIGHT, 232, 42, 56}, {TOUCH_ANCHOR_TOP_LEFT, 42, 158, 44},
        {TOUCH_ANCHOR_TOP_RIGHT, 184, 96, 44},    {TOUCH_ANCHOR_TOP_RIGHT, 184, 42, 44},
        {TOUCH_ANCHOR_BOTTOM_RIGHT, 58, 154, 64}, {TOUCH_ANCHOR_TOP_RIGHT, 184, 150, 44},
    };
    memcpy(out->buttons, kSlots, sizeof kSlots);
    return out;
}

DvTouch* dv_touch_buttons_setup(EcsWorld* w, UISystem* ui, UIFontFamilyHandle display_font) {
    const i32 id = ecs_resource_ensure(w, sizeof(DvTouch), alignof(DvTouch), "DvTouch");
    DvTouch* touch = (DvTouch*)ecs_resource_get_or_alloc(w, id);
    if (!touch) return nullptr;
    // The block is zeroed before init so that nothing from an earlier allocation survives into the
    // controls or the flags.
    memset(touch, 0, sizeof(DvTouch));
    TouchControlsDesc desc = {};
    desc.word = 1;
    desc.zone_off = 1;  // the game has no zone: the corner stays to its buttons
    desc.scale_override = 1.0f;
    desc.ui = ui;
    // Every button gets the same definition and differs only by its label.
    for (u32 i = 0; i < TOUCH_BUTTONS; ++i) desc.buttons[i] = TouchButtonDef{1, 0, kTouchLabels[i]};
    desc.label_style.font_size = 12.0f;
    const f32 label_colour[4] = {255, 246, 236, 235};
    memcpy(desc.label_style.color, label_colour, sizeof label_colour);
    // A family is applied only when the handle's upper 32 bits are non-zero; its low six bits give
    // the family index. Otherwise the style keeps its default family.
    if (display_font >> 32) {
        desc.label_style.family = (u8)(display_font & 63u);
        desc.label_style.family_set = 1;
    }
    desc.label_style.weight = 900;
    dv_touch_layout(&desc.landscape, TOUCH_ORIENTATION_LANDSCAPE);
    dv_touch_layout(&desc.portrait, TOUCH_ORIENTATION_PORTRAIT);
    touch_controls_init(&touch->controls, &desc);
    // `ready` is what dv_ui_touch checks before drawing anything.
    touch->active = 0;
    touch->ready = 1;
    return touch;
}

void dv_ui_touch_circle(Lyt_ElementId id, f32 x, f32 y, f32 d, const f32 fill[4], const f32 border[4]) {
    UIWidgetDesc e = {};
    e.id = id;
    e.sizing.width = dv_ui_fixed(d);
    e.sizing.height = dv_ui_fixed(d);
    // The offset is the top-left corner, so subtracting half the diameter centres the circle on
    // (x, y). A corner radius of d/2 makes the square round.
    dv_ui_float_root(&e.floating, DV_AT_LEFT_TOP, x - d * 0.5f, y - d * 0.5f, 60);
    e.backgroundColor = dv_ui_lyt_color(fill);
    e.cornerRadius = Lyt_CornerRadius{d * 0.5f, d * 0.5f, d * 0.5f, d * 0.5f};
    e.border.color = dv_ui_lyt_color(border);
    e.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&e));
    Lyt__CloseElement();
}

void dv_ui_touch_buttons(DvUi* ui, const DvTouch* touch, u32 index, const f32 colour[4]) {
    TouchButtonInfo b;
    touch_controls_button(&b, &touch->controls, index);
    if (!b.shown) return;
    // While the button is held, both size and radius shrink together, and r stays half of s. The
    // centre therefore does not move: for size 84, s = 78.96 and r = 39.48, so the left edge is
    // centre_x - 39.48.
    const f32 s = b.held ? b.size * 0.94f : b.size;
    const f32 r = b.held ? b.size * 0.47f : b.size * 0.5f;
    UIWidgetDesc e = {};
    e.id = ui_idi("DvTouchButton", index);
    e.sizing.width = dv_ui_fixed(s);
    e.sizing.height = dv_ui_fixed(s);
    dv_ui_float_root(&e.floating, DV_AT_LEFT_TOP, b.centre_x - r, b.centre_y - r, 60);
    e.childAlignment = Lyt_ChildAlignment{LYT_ALIGN_X_CENTER, LYT_ALIGN_Y_CENTER};
    e.cornerRadius = Lyt_CornerRadius{r, r, r, r};
    e.border.width = Lyt_BorderWidth{2, 2, 2, 2};
    if (b.held) {
        e.backgroundColor = Lyt_Color{colour[0], colour[1], colour[2], 115};
        e.border.color = dv_ui_lyt_color(colour);
    } else {
        e.backgroundColor = Lyt_Color{24, 10, 22, 70};
        e.border.color = Lyt_Color{colour[0], colour[1], colour[2], 179};
    }
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_pass_through(&e));
    HudMsgTextStyle s_label;
    dv_ui_text_style(&s_label, ui, DV_TEXT_DISPLAY, 12, kText);
    s_label.letter_spacing = 1.44f;
    s_label.shadows[0] = UITextShadow{0, 0, 0, 90, 0, 1, 4};
    // A missing label is drawn as an empty text rather than being skipped, so the element layout
    // stays the same.
    const char* label = b.label ? b.label : "";
    ui_text_styled(dv_ui_literal(label), &s_label);
    Lyt__CloseElement();
}

void dv_ui_touch(DvUi* ui, const DvTouch* touch) {
    if (!touch || !touch->ready) return;
    TouchStickInfo stick;
    touch_controls_stick(&stick, &touch->controls);
    // The base and thumb are drawn only while the stick is active. Their diameters are twice the
    // radii the block reports.
    if (stick.active) {
        static const f32 kBaseFill[4] = {24, 10, 22, 70};
        static const f32 kBaseBorder[4] = {255, 247, 236, 89};
        static const f32 kThumbFill[4] = {255, 179, 71, 89};
        dv_ui_touch_circle(ui_id("DvTouchStickBase"), stick.origin_x, stick.origin_y, 2.0f * stick.base_radius, kBaseFill,
                           kBaseBorder);
        dv_ui_touch_circle(ui_id("DvTouchStickThumb"), stick.thumb_x, stick.thumb_y, 2.0f * stick.thumb_radius, kThumbFill,
                           kOrange);
    }
    // The drawing order sets the overlap when buttons touch. "ITEM" is not drawn here.
    dv_ui_touch_buttons(ui, touch, DV_TOUCH_GAS, kGreen);
    dv_ui_touch_buttons(ui, touch, DV_TOUCH_BRAKE, kRed);
    dv_ui_touch_buttons(ui, touch, DV_TOUCH_DRIFT, kOrange);
    dv_ui_touch_buttons(ui, touch, DV_TOUCH_RESET, kText);
    dv_ui_touch_buttons(ui, touch, DV_TOUCH_CAM, kText);
    dv_ui_touch_buttons(ui, touch, DV_TOUCH_REAR, kText);
    dv_ui_touch_buttons(ui, touch, DV_TOUCH_PAUSE, kText);
}
