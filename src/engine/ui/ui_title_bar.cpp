// The window's own title bar: the strip, its buttons and their glyph pieces, and the hit regions.
#include "engine/ui/ui_title_bar.h"

#include <string.h>

#include "engine/ui/ui_system.h"
#include "engine/ui/ui_widget.h"

// Declares the window's custom title bar through the layout engine and reports its hit rectangles
// to the platform, with both directions going through the two hook pointers stored here.
// ui_title_bar_metrics asks the metrics hook to fill a zeroed struct and says whether the custom
// bar is on. ui_draw_title_bar takes those metrics and opens a strip floating at the root. Inside
// it sit a growing title element and one open element per button, each holding its glyph pieces.
// It then lays the caption and button rectangles out from the window's right edge and passes them
// to the region hook.
static UITitleBarHooks ui_title_bar_hooks;
static const f32 UI_TB_BW = (f32)UI_TITLE_BAR_BUTTON_WIDTH;

// The hooks are copied by value, so the caller's struct need not outlive the call; a null pointer
// sets both function pointers to null, which turns off metrics and region reporting.
void ui_title_bar_set_hooks(const UITitleBarHooks* hooks) { ui_title_bar_hooks = hooks ? *hooks : UITitleBarHooks{}; }

b32 ui_title_bar_metrics(OsTitleBarMetrics* out) {
    if (!ui_title_bar_hooks.metrics) return false;
    // Zeroing first means any field the hook leaves unwritten reads as 0, so a hook that writes
    // nothing yields custom == 0 and a false result.
    memset(out, 0, sizeof *out);
    ui_title_bar_hooks.metrics(out);
    return out->custom != 0;
}

static Lyt_SizingAxis ui_tb_fixed(f32 v) { return Lyt_SizingAxis{v, v, LYT_SIZING_FIXED}; }

void ui_title_bar_glyph(Lyt_ElementId id, f32 w, f32 h, Lyt_Vector2 offset, f32 rotation, Lyt_Color fill, Lyt_Color border) {
    Lyt__OpenElement();
    UIWidgetDesc d = {};
    d.id = id;
    d.sizing.width = ui_tb_fixed(w);
    d.sizing.height = ui_tb_fixed(h);
    d.backgroundColor = fill;
    d.floating.attachTo = LYT_ATTACH_TO_PARENT;
    d.floating.attachPoints = Lyt_FloatingAttachPoints{4, 4};
    d.floating.offset = offset;
    d.floating.pointerCaptureMode = 1;
    // A border is set only when its alpha is positive, so the fill-only pieces, which pass a fully
    // transparent border, get no border width at all.
    if (border.a > 0.0f) {
        d.border.color = border;
        d.border.width = Lyt_BorderWidth{1, 1, 1, 1};
    }
    // The transform stays off for axis-aligned pieces; only the close button's two strokes use it,
    // at +45 and -45 degrees, to form the cross.
    if (rotation != 0.0f) {
        d.transform.enabled = 1;
        d.transform.rotation = rotation;
    }
    ui_widget_submit(&d);
    Lyt__CloseElement();
}

// A button of 46 x H with its hover background; the glyph pieces are declared by the caller.
static void ui_tb_open_button(const char* name, f32 h, b32 hovered, Lyt_Color hover) {
    // This element is left open: the caller declares the glyph pieces as its children and must
    // then call Lyt__CloseElement to balance it.
    Lyt__OpenElement();
    UIWidgetDesc d = {};
    d.id = ui_id(name);
    d.sizing.width = ui_tb_fixed(UI_TITLE_BAR_BUTTON_WIDTH);
    d.sizing.height = ui_tb_fixed(h);
    d.backgroundColor = hovered ? hover : Lyt_Color{0, 0, 0, 0};
    ui_widget_submit(&d);
}

void ui_draw_title_bar(UISystem* ui, const OsTitleBarMetrics* m) {
    // Outside an active frame nothing is declared and the region hook is not called.
    if (!ui || !m || !ui->initialized || ui->frame == 0 || ui->frame_ended) return;
    const f32 W = (f32)ui->width;
    const f32 H = m->caption_height;
    const b32 active = m->focused != 0;
    const Lyt_Color strip = active ? Lyt_Color{32, 32, 34, 255} : Lyt_Color{44, 44, 46, 255};
    const Lyt_Color ink = active ? Lyt_Color{232, 232, 235, 255} : Lyt_Color{150, 150, 155, 255};
    const Lyt_Color none = {0, 0, 0, 0};
    // With a reserved left area the title starts after it, for example 70 reserved + 8 inset + 12
    // = 90; without one it starts at 16.
    const f32 pad_left = m->left_reserved > 0.0f ? m->left_reserved + m->left_inset + 12.0f : 16.0f;
    // Close is counted whenever buttons are shown, plus one each for minimise and maximise, so a
    // full set gives 3; the region layout below uses this count.
    const u32 n = m->buttons_hidden ? 0u : 1u + (m->has_minimize != 0) + (m->has_maximize != 0);

    // The strip, floating over everything at the window's top-left corner.
    Lyt__OpenElement();
    UIWidgetDesc bar = {};
    bar.id = ui_id("KxWindowTitleBar");
    bar.floating.attachTo = LYT_ATTACH_TO_ROOT;
    bar.floating.attachPoints = Lyt_FloatingAttachPoints{0, 0};
    bar.floating.zIndex = UI_TITLE_BAR_Z;
    bar.sizing.width = ui_tb_fixed(W);
    bar.sizing.height = ui_tb_fixed(H);
    bar.padding.left = pad_left;
    bar.layoutDirection = LYT_LEFT_TO_RIGHT;
    bar.childAlignment.y = LYT_ALIGN_Y_CENTER;
    bar.backgroundColor = strip;
    ui_widget_submit(&bar);

    // The title.
    Lyt__OpenElement();
    Lyt_ElementDeclaration title = {};
    // The growing title takes all the width the buttons leave, which pushes the buttons, declared
    // after it in a left-to-right strip, against the right edge.
    title.sizing.width = Lyt_SizingAxis{0, 0, LYT_SIZING_GROW};
    title.sizing.height = ui_tb_fixed(H);
    title.childAlignment.y = LYT_ALIGN_Y_CENTER;
    Lyt__ConfigureOpenElement(title);
    Lyt_TextElementConfig text = {};
    text.fontId = 0;
    text.fontSize = 14.0f;
    text.textColor = ink;
    const char* t = m->title ? m->title : "";
    // A null title becomes an empty string rather than being passed to strlen.
    Lyt__OpenTextElement(Lyt_String{0, (i32)strlen(t), t}, Lyt__StoreTextElementConfig(&text));
    Lyt__CloseElement();

    if (!m->buttons_hidden) {
        const Lyt_Color overlay = {255, 255, 255, 24};
        if (m->has_minimize) {
            // The hover test uses the same name as the button's id, so it reads the element's
            // state from the previous layout.
            b32 hovered = Lyt_PointerOver(ui_id("KxWindowMinimize"));
            ui_tb_open_button("KxWindowMinimize", H, hovered, overlay);
            ui_title_bar_glyph(ui_id("KxWindowMinimizeGlyph"), 10, 1, Lyt_Vector2{0, 0}, 0.0f, ink, none);
            Lyt__CloseElement();
        }
        if (m->has_maximize) {
            b32 hovered = Lyt_PointerOver(ui_id("KxWindowMaximize"));
            ui_tb_open_button("KxWindowMaximize", H, hovered, overlay);
            if (m->maximized) {
                // The restore glyph is two 8 x 8 outlines offset diagonally; the front one is
                // filled with the opaque strip colour so it covers the back square's edges where
                // they overlap.
                ui_title_bar_glyph(ui_id("KxWindowRestoreBack"), 8, 8, Lyt_Vector2{2, -2}, 0.0f, none, ink);
                Lyt_Color front = strip;
                front.a = 255;
                ui_title_bar_glyph(ui_id("KxWindowRestoreFront"), 8, 8, Lyt_Vector2{-1, 1}, 0.0f, front, ink);
            } else {
                ui_title_bar_glyph(ui_id("KxWindowMaximizeGlyph"), 10, 10, Lyt_Vector2{0, 0}, 0.0f, none, ink);
            }
            Lyt__CloseElement();
        }
        b32 hovered = Lyt_PointerOver(ui_id("KxWindowClose"));
        // The cross turns white on hover so it stays readable against the red hover background.
        Lyt_Color glyph = hovered ? Lyt_Color{255, 255, 255, 255} : ink;
        ui_tb_open_button("KxWindowClose", H, hovered, Lyt_Color{196, 43, 28, 255});
        ui_title_bar_glyph(ui_id("KxWindowCloseA"), 14, 1, Lyt_Vector2{0, 0}, 45.0f, glyph, none);
        ui_title_bar_glyph(ui_id("KxWindowCloseB"), 14, 1, Lyt_Vector2{0, 0}, -45.0f, glyph, none);
        Lyt__CloseElement();
    }
    Lyt__CloseElement();

    // The regions, rebuilt every frame.
    OsTitleBarRegion regions[UI_TITLE_BAR_MAX_REGIONS];
    u32 count = 0;
    // The caption covers the whole strip; the button rectangles after it overlap its right end.
    regions[count++] = OsTitleBarRegion{0, 0, W, H, OS_TITLEBAR_CAPTION};
    if (!m->buttons_hidden) {
        // The buttons start n widths from the right edge: with W = 1280 and all three buttons, x =
        // 1280 - 138 = 1142, giving minimise at 1142, maximise at 1188 and close at 1234 to 1280.
        f32 x = W - (f32)n * UI_TB_BW;
        if (m->has_minimize) {
            regions[count++] = OsTitleBarRegion{x, 0, UI_TB_BW, H, OS_TITLEBAR_MINIMIZE};
            x += UI_TB_BW;
        }
        if (m->has_maximize) {
            regions[count++] = OsTitleBarRegion{x, 0, UI_TB_BW, H, OS_TITLEBAR_MAXIMIZE};
            x += UI_TB_BW;
        }
        regions[count++] = OsTitleBarRegion{x, 0, UI_TB_BW, H, OS_TITLEBAR_CLOSE};
    }
    // The regions array lives on this function's stack, so it is only valid for the duration of
    // the hook call.
    if (ui_title_bar_hooks.set_regions) ui_title_bar_hooks.set_regions(regions, count);
}
