// Widget declarations: a rich widget description (UIWidgetDesc) turned into an element declaration
// of the layout engine. What a declaration cannot carry (a pipeline of the widget's own, a gradient
// fill, box shadows, background layers, a backdrop filter, a shape value, a border attribute) goes
// into an extension record, UIElementExt (tag "UIEX"), in the UI's frame storage, hung on the
// declaration's user data. At frame end the command walk turns an element's gradient, background
// layers and backdrop into paint records (UIPaint) that the quad shader reads.
//
// Rules for callers:
// - Main lane, between ui_begin_frame and ui_end_frame; ui_widget_submit goes between
//   Lyt__OpenElement and the element's children.
// - Extension records and the copies they point to live in frame storage (ui_frame_alloc): never
//   keep pointers to them past the frame.
// - Colours are four f32 in 0..255 (sRGB); lengths are layout units.
#pragma once
#include "engine/gpu/gpu_bindings.h"
#include "engine/ui/lyt.h"
#include "engine/ui/ui_draw.h"

struct UISystem;

enum { UI_EXT_TAG = 0x58454955u };  // "UIEX"
enum { UI_PAINT_GRADIENT = 1, UI_PAINT_LAYERS = 2, UI_PAINT_BACKDROP = 4 };
enum { UI_PAINT_KIND_BACKDROP = 3, UI_MAX_SHADOWS_KEPT = 4, UI_MAX_BACKGROUND_LAYERS = 4, UI_WIDGET_SHADOWS = 5 };

struct UIGradientStop {
    f32 position;
    f32 r, g, b, a;  // 0..255
};

struct UIGradient {
    u32 kind;  // 0 none; 3 is taken by backdrop paint records
    f32 value;
    u32 stop_count;  // 0 to 4 used
    UIGradientStop stops[4];
    u32 flag_a;  // non-zero sets bit 0 of the paint flags
    u32 mode;    // paint flags |= mode x 2
    u32 has_center;
    f32 center_x, center_y;
    u32 flag_b;  // non-zero sets the paint switch to 1.0
    f32 stop_lengths[4];
};

struct UIBoxShadow {
    f32 r, g, b, a;  // 0..255
    f32 dx, dy, blur, spread;
    u32 inset;
};

struct UIBackgroundLayer {
    UIGradient gradient;
    f32 width, height;      // 0 or less: the content box
    f32 align_x, align_y;   // where the layer sits in the free space
    f32 offset_x, offset_y;
    u32 repeat;             // declared code
};

struct UIBackgroundBlock {
    u32 count;  // at most 4 used
    UIBackgroundLayer layers[UI_MAX_BACKGROUND_LAYERS];
};

struct UIWidgetDesc {
    Lyt_ElementId id;
    Lyt_Sizing sizing;
    Lyt_Padding padding;
    u16 childGap;
    Lyt_ChildAlignment childAlignment;
    u32 layoutDirection;
    struct {
        f32 left, right, top, bottom;
    } margin;
    Lyt_Color backgroundColor;
    Lyt_CornerRadius cornerRadius;
    f32 aspectRatio;
    u64 image;
    struct {
        Lyt_Vector2 offset;
        Lyt_Dimensions expand;
        i16 zIndex;
        Lyt_FloatingAttachPoints attachPoints;
        u32 pointerCaptureMode;
        u32 attachTo;
        u32 clipTo;
        u32 keepInLayout;
    } floating;
    struct {
        u32 horizontal, vertical, fitChildrenX, fitChildrenY;
        Lyt_Vector2 childOffset;
    } clip;
    struct {
        Lyt_Color color;
        Lyt_BorderWidth width;
        f32 betweenChildren;
        u32 overlay;
        i32 attr;
    } border;
    u32 pointerMode;
    UIGradient gradient;
    GpuPipeline pipeline;  // none when its generation is 0
    const void* uniforms;
    u32 uniform_size;
    GpuBindings bindings;  // for the widget's own draw
    struct {
        u32 enabled;
        Lyt_Vector2 scale;
        Lyt_Vector2 translate;
        f32 rotation;  // degrees
        f32 skew_x, skew_y;  // degrees
        Lyt_Vector2 origin;
    } transform;
    struct {
        u32 enabled;
        f32 value;
    } opacity;
    UIBoxShadow shadows[UI_WIDGET_SHADOWS];
    f32 shape;
    Lyt_ClipPath clip_path;
    const UIBackgroundBlock* backgrounds;  // may be null
    struct {
        f32 blur;
        u32 strength_given;
        f32 strength;
    } backdrop;
};

struct UIElementExt {
    u32 tag;  // UI_EXT_TAG
    GpuPipeline pipeline;
    const void* uniforms;  // frame-storage copy
    u32 uniform_size;
    GpuBindings bindings;
    f32 shape;
    UIGradient gradient;
    UIBoxShadow shadows[UI_MAX_SHADOWS_KEPT];
    u32 shadow_count;
    f32 border_widths[4];  // left, right, top, bottom
    f32 border_between;
    i32 border_attr;
    f32 radii[4];
    u32 no_fill;   // no fill of its own: the declared alpha was raised only to get a rectangle
    f32 color[4];  // the background colour with its true alpha
    const UIBackgroundBlock* backgrounds;  // frame-storage copy, count at most 4, or null
    f32 backdrop_blur;
    f32 backdrop_strength;
    u32 has_backdrop;
    u32 backdrop_seen;
    i32 paint_command;  // -1 before the walk built its paints
    u32 paint_first;
    u32 layer_count;
    u32 paint_flags;
    i32 backdrop_job;  // -1: none
};

Lyt_ElementDeclaration ui_widget_to_node(const UIWidgetDesc* desc);
void ui_widget_submit(const UIWidgetDesc* desc);
// The extension record of a declaration's or command's user data, or null when it is none.
UIElementExt* ui_element_ext(void* user_data);

// The frame's paint list: emptied with room for 64 records (the command walk does this first).
void ui_paint_list_reset(UISystem* ui);
// The element's paint records, once per element and frame, at its first rectangle command.
void ui_build_element_paints(UISystem* ui, const Lyt_RenderCommand* command, i32 command_index, UIElementExt* ext);
UIPaint ui_paint_from_gradient(const UIGradient* gradient, f32 pixel_factor);
