// Lyt: the immediate-mode layout engine. Every frame the caller opens a layout, declares its
// elements (boxes, text, images, floating layers, clipping and scrolling containers) nested in the
// order they appear, and closes the layout; the engine sizes and places everything and hands back
// a flat array of render commands in paint order.
//
// A frame:
//   Lyt_SetPointerState / Lyt_UpdateScrollContainers   (hit test against the previous layout)
//   Lyt_BeginLayout
//     Lyt__OpenElement; Lyt__ConfigureOpenElement(decl); ...children...; Lyt__CloseElement
//     Lyt__OpenTextElement(text, Lyt__StoreTextElementConfig(&config))   (a leaf, never closed)
//   Lyt_EndLayout -> render commands, valid until the next Lyt_BeginLayout
//
// Rules for callers:
// - One thread. Every call acts on one process-wide current context (Lyt_SetCurrentContext); the
//   measure function is process-wide too. Nothing here locks.
// - All memory is the block handed to Lyt_Initialize (at least Lyt_MinMemorySize() bytes, any
//   address); nothing is allocated afterwards. Capacities are fixed when the context is made: set
//   them with no context current, before Lyt_MinMemorySize and Lyt_Initialize.
// - Strings are never copied: the bytes of ids and texts, and every pointer in a declaration or a
//   text config (image, custom, userData, clip path), must stay valid until the layout's commands
//   have been drawn.
// - Interaction queries (hover, element boxes, scroll data) answer from the previous layout.
// - Running out of a capacity is reported through the error handler (once per layout where said)
//   and the surplus is dropped; the error handler gets a record on the caller's stack.
#pragma once
#include "lib/base.h"

// Arrays of the engine: capacity, length and the items.
template <typename T>
struct Lyt_Array {
    i32 capacity;
    i32 length;
    T* internalArray;
};

struct Lyt_String {
    u8 isStaticallyAllocated;  // 1 for a literal that lives forever (keyed by address when measured)
    i32 length;
    const char* chars;  // not NUL-terminated
};

struct Lyt_StringSlice {
    i32 length;
    const char* chars;
    const char* baseChars;  // start of the whole text the slice is cut from
};

struct Lyt_Vector2 {
    f32 x, y;
};

struct Lyt_Dimensions {
    f32 width, height;
};

struct Lyt_Color {
    f32 r, g, b, a;  // 0..255, sRGB
};

struct Lyt_BoundingBox {
    f32 x, y, width, height;
};

// (x, y) maps to (m00·x + m01·y + tx, m10·x + m11·y + ty); the identity is (1, 0, 0, 1, 0, 0).
struct Lyt_Transform2D {
    f32 m00, m10, m01, m11, tx, ty;
};

struct Lyt_CornerRadius {
    f32 topLeft, topRight, bottomLeft, bottomRight;
};

// id 0 means no id; offset is the index that was hashed in; baseId the hash of the string alone.
struct Lyt_ElementId {
    u32 id;
    u32 offset;
    u32 baseId;
    Lyt_String stringId;
};

enum {
    LYT_SIZING_FIT = 0,
    LYT_SIZING_GROW = 1,
    LYT_SIZING_PERCENT = 2,  // the fraction 0..1 lives in the min slot
    LYT_SIZING_FIXED = 3,
};

enum { LYT_ALIGN_X_LEFT = 0, LYT_ALIGN_X_RIGHT = 1, LYT_ALIGN_X_CENTER = 2 };
enum { LYT_ALIGN_Y_TOP = 0, LYT_ALIGN_Y_BOTTOM = 1, LYT_ALIGN_Y_CENTER = 2, LYT_ALIGN_Y_BASELINE = 3 };
enum { LYT_LEFT_TO_RIGHT = 0, LYT_TOP_TO_BOTTOM = 1, LYT_OVERLAY = 2, LYT_LEFT_TO_RIGHT_WRAP = 3 };

// Text wrap modes.
enum {
    LYT_TEXT_WRAP_WORDS = 0,
    LYT_TEXT_WRAP_NEWLINES = 1,
    LYT_TEXT_WRAP_NONE = 2,
    LYT_TEXT_WRAP_ELLIPSIS_END = 3,
    LYT_TEXT_WRAP_ELLIPSIS_START = 4,
};

// Floating attachment (attachTo).
enum { LYT_ATTACH_NONE = 0, LYT_ATTACH_TO_PARENT = 1, LYT_ATTACH_TO_ELEMENT_WITH_ID = 2, LYT_ATTACH_TO_ROOT = 3 };

struct Lyt_SizingAxis {
    f32 min, max;  // max <= 0 means unbounded
    u32 kind;      // LYT_SIZING_*
};

struct Lyt_Sizing {
    Lyt_SizingAxis width, height;
};

struct Lyt_Padding {
    f32 left, right, top, bottom;
};

struct Lyt_Margin {
    u16 left, right, top, bottom;
};

struct Lyt_ChildAlignment {
    u32 x, y;
};

struct Lyt_LayoutConfig {
    Lyt_Sizing sizing;
    Lyt_Padding padding;  // effective: margins and (non-overlay) border widths included
    u16 childGap;
    Lyt_ChildAlignment childAlignment;
    u32 layoutDirection;
    Lyt_Margin margin;
};

struct Lyt_FloatingAttachPoints {
    u32 element, parent;  // 0 left-top .. 8 right-bottom, column-major (see the declaration)
};

struct Lyt_FloatingElementConfig {
    Lyt_Vector2 offset;
    Lyt_Dimensions expand;
    u32 parentId;
    i16 zIndex;
    Lyt_FloatingAttachPoints attachPoints;
    u32 pointerCaptureMode;  // 0 capture, else pass-through
    u32 attachTo;            // LYT_ATTACH_*
    u32 clipTo;
    u32 keepInLayout;
};

struct Lyt_ClipElementConfig {
    u8 horizontal, vertical;
    u8 fitChildrenX, fitChildrenY;
    Lyt_Vector2 childOffset;
};

struct Lyt_BorderWidth {
    f32 left, right, top, bottom;
};

struct Lyt_BorderElementConfig {
    Lyt_Color color;
    Lyt_BorderWidth width;
    f32 betweenChildren;
};

// Shared config: what several command kinds read of an element.
struct Lyt_SharedElementConfig {
    Lyt_Color backgroundColor;
    Lyt_CornerRadius cornerRadius;
    void* userData;
    f32 opacity;
    Lyt_Vector2 scale;
    Lyt_Vector2 translate;
    f32 matrix[4];  // m00, m10, m01, m11
    Lyt_Vector2 origin;
};

// Clip polygon: point i lies at (box x + box width·fx + ox, box y + box height·fy + oy). At least 3
// points take effect; at most 8 are used.
struct Lyt_ClipPath {
    u32 pointCount;
    Lyt_Vector2 fractions[8];
    Lyt_Vector2 offsets[8];
};

struct Lyt_ElementDeclaration {
    Lyt_ElementId id;
    Lyt_Sizing sizing;
    Lyt_Padding padding;
    u16 childGap;
    Lyt_ChildAlignment childAlignment;
    u32 layoutDirection;
    Lyt_Margin margin;
    Lyt_Color backgroundColor;
    Lyt_CornerRadius cornerRadius;
    f32 aspectRatio;  // width / height; > 0 keeps it
    u64 image;        // non-zero: draw an image (a GPU texture handle)
    struct {
        Lyt_Vector2 offset;
        Lyt_Dimensions expand;
        u32 parentId;
        i16 zIndex;
        Lyt_FloatingAttachPoints attachPoints;
        u32 pointerCaptureMode;
        u32 attachTo;
        u32 clipTo;
        u32 keepInLayout;
    } floating;
    void* custom;
    Lyt_ClipElementConfig clip;
    struct {
        Lyt_Color color;
        Lyt_BorderWidth width;
        f32 betweenChildren;
        u8 overlay;  // 1: the widths are not added to the padding
    } border;
    void* userData;
    u32 pointerMode;  // 1: ignored by hit testing
    struct {
        u8 enabled;
        f32 value;
    } opacity;
    struct {
        u8 enabled;
        Lyt_Vector2 scale;
        Lyt_Vector2 translate;
        f32 matrix[4];       // m00, m10, m01, m11; four zeros count as the identity
        Lyt_Vector2 origin;  // fractions of the element's size; (0, 0) counts as the centre
    } transform;
    u8 skewClamped;
    const Lyt_ClipPath* clipPath;
};

struct Lyt_TextElementConfig {
    void* userData;
    Lyt_Color textColor;
    u16 fontId;
    f32 fontSize;
    f32 letterSpacing;
    f32 lineHeight;  // 0: the measured height
    u32 wrapMode;    // LYT_TEXT_WRAP_*
    u32 textAlignment;  // 0 left, 1 center, 2 right
    Lyt_Color outlineColor;
    u16 outlineWidth;
};

// Render command kinds.
enum {
    LYT_RENDER_COMMAND_TYPE_NONE = 0,
    LYT_RENDER_COMMAND_TYPE_RECTANGLE = 1,
    LYT_RENDER_COMMAND_TYPE_BORDER = 2,
    LYT_RENDER_COMMAND_TYPE_TEXT = 3,
    LYT_RENDER_COMMAND_TYPE_IMAGE = 4,
    LYT_RENDER_COMMAND_TYPE_SCISSOR_START = 5,
    LYT_RENDER_COMMAND_TYPE_SCISSOR_END = 6,
    LYT_RENDER_COMMAND_TYPE_CUSTOM = 7,
};

struct Lyt_RectangleRenderData {
    Lyt_Color backgroundColor;
    Lyt_CornerRadius cornerRadius;
};

struct Lyt_BorderRenderData {
    Lyt_Color color;
    Lyt_CornerRadius cornerRadius;
    Lyt_BorderWidth width;
    f32 betweenChildren;
};

struct Lyt_TextRenderData {
    Lyt_StringSlice stringContents;
    Lyt_Color textColor;
    u16 fontId;
    f32 fontSize;
    f32 letterSpacing;
    f32 lineHeight;
    u8 ellipsis;
    u8 ellipsisAtStart;
    Lyt_Color outlineColor;
    u16 outlineWidth;
    Lyt_BoundingBox elementBox;
    f32 baseline;
};

struct Lyt_ImageRenderData {
    Lyt_Color backgroundColor;
    Lyt_CornerRadius cornerRadius;
    u64 imageData;
};

struct Lyt_ClipRenderData {
    u8 horizontal, vertical;
};

struct Lyt_CustomRenderData {
    Lyt_Color backgroundColor;
    Lyt_CornerRadius cornerRadius;
    void* customData;
};

union Lyt_RenderData {
    Lyt_RectangleRenderData rectangle;
    Lyt_BorderRenderData border;
    Lyt_TextRenderData text;
    Lyt_ImageRenderData image;
    Lyt_ClipRenderData clip;
    Lyt_CustomRenderData custom;
};

struct Lyt_RenderCommand {
    Lyt_BoundingBox boundingBox;
    Lyt_RenderData renderData;
    void* userData;
    u32 id;
    i16 zIndex;
    f32 opacity;
    Lyt_Transform2D transform;
    i32 clipPath;  // 1-based clip-path node reference, 0 none
    i32 commandType;
};

typedef Lyt_Array<Lyt_RenderCommand> Lyt_RenderCommandArray;
typedef Lyt_Array<Lyt_ElementId> Lyt_ElementIdArray;

// A clip polygon of the frame; commands and nodes refer to it by index + 1.
struct Lyt__ClipPathNode {
    Lyt_Vector2 points[8];
    u32 pointCount;
    i32 parent;
    Lyt_Transform2D transform;
    Lyt_Transform2D inverse;
    u8 hasInverse;
};

// Error kinds; the texts are fixed (see lyt_context.cpp).
enum {
    LYT_ERROR_TYPE_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED = 0,
    LYT_ERROR_TYPE_ARENA_CAPACITY_EXCEEDED = 1,
    LYT_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED = 2,
    LYT_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED = 3,
    LYT_ERROR_TYPE_DUPLICATE_ID = 4,
    LYT_ERROR_TYPE_FLOATING_CONTAINER_PARENT_NOT_FOUND = 5,
    LYT_ERROR_TYPE_PERCENTAGE_OVER_1 = 6,
    LYT_ERROR_TYPE_INTERNAL_ERROR = 7,
    LYT_ERROR_TYPE_SKEW_CLAMPED = 8,
};

struct Lyt_ErrorData {
    u32 errorType;
    Lyt_String errorText;  // always a literal
    void* userData;
    Lyt_ElementId elementId;       // duplicate id: the new declaration; clamped skew: the element
    Lyt_ElementId otherElementId;  // duplicate id: the first declaration
    const char* file;
    i32 line;
    const char* otherFile;
    i32 otherLine;
};

struct Lyt_ErrorHandler {
    void (*errorHandlerFunction)(Lyt_ErrorData errorData);
    void* userData;
};

// The caller's memory block; the engine carves every array from it.
struct Lyt_Arena {
    u64 nextAllocation;
    u64 capacity;
    char* memory;
};

struct Lyt_TextMeasurement {
    f32 width, height, baseline;
};

typedef Lyt_TextMeasurement* (*Lyt_MeasureTextFunction)(Lyt_TextMeasurement* result, Lyt_StringSlice* text,
                                                         Lyt_TextElementConfig* config, void* userData);

struct Lyt_ElementData {
    Lyt_BoundingBox boundingBox;
    u8 found;
};

struct Lyt_ScrollContainerData {
    Lyt_Vector2* scrollPosition;  // writable
    Lyt_Dimensions scrollContainerDimensions;
    Lyt_Dimensions contentDimensions;
    Lyt_ClipElementConfig config;
    u8 found;
};

struct Lyt_Context;

// Set-up.
void Lyt_SetMaxElementCount(i32 n);
void Lyt_SetMaxMeasureTextCacheWordCount(i32 n);
u32 Lyt_MinMemorySize();
Lyt_Context* Lyt_Initialize(Lyt_Arena arena, Lyt_Dimensions layoutDimensions, Lyt_ErrorHandler errorHandler);
void Lyt_SetMeasureTextFunction(Lyt_MeasureTextFunction function, void* userData);
void Lyt_SetCurrentContext(Lyt_Context* context);
Lyt_Context* Lyt_GetCurrentContext();
void Lyt_SetLayoutDimensions(Lyt_Dimensions dimensions);
void* Lyt_GetMeasureTextUserData();
void Lyt_ResetMeasureTextCache();

// Per layout.
void Lyt_BeginLayout();
void Lyt__OpenElement();
void Lyt__ConfigureOpenElement(Lyt_ElementDeclaration declaration);
void Lyt__CloseElement();
Lyt_TextElementConfig* Lyt__StoreTextElementConfig(const Lyt_TextElementConfig* config);
void Lyt__OpenTextElement(Lyt_String text, Lyt_TextElementConfig* config);
Lyt_RenderCommandArray Lyt_EndLayout();

// Ids.
Lyt_ElementId Lyt__HashString(Lyt_String key, u32 index, u32 seed);
u32 Lyt__GetParentElementId();
Lyt_ElementId ui_id(const char* name);           // Lyt__HashString(name, 0, 0); the name must live on
Lyt_ElementId ui_idi(const char* name, u32 index);  // Lyt__HashString(name, index, 0x9e3779b9)

// Output and roots of the last layout.
Lyt_RenderCommand* Lyt_GetRenderCommand(Lyt_RenderCommandArray* array, i32 index);
Lyt__ClipPathNode* Lyt_GetClipPathNodes(i32* outCount);
i32 Lyt_GetRootCount();
u32 Lyt_GetRootElementId(i32 index);

// Pointer, hit testing and scroll containers (answer from the last layout).
void Lyt_SetPointerState(Lyt_Vector2 position, u8 down);
void Lyt_UpdateScrollContainers(u8 enableDragScrolling, Lyt_Vector2 wheelDelta, f32 deltaTime);
bool Lyt_IsPointOverElement(Lyt_Vector2 position);
Lyt_ElementData Lyt_GetElementData(Lyt_ElementId id);
bool Lyt_PointerOver(Lyt_ElementId id);
Lyt_ElementIdArray Lyt_GetPointerOverIds();
bool Lyt_Hovered();
Lyt_Vector2 Lyt_GetScrollOffset();
Lyt_ScrollContainerData Lyt_GetScrollContainerData(Lyt_ElementId id);
void Lyt_ResetScrollMomentum(Lyt_ElementId id);
