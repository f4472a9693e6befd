// Editor rows: the shared state of the editor's controls and the working record of a draw of the
// property rows.
//
// The editor's controls are immediate-mode functions that keep nothing between frames. What must
// survive (the focused text cell, the open drop-down or colour pop-up, the control owning a mouse
// drag, the per-array filter texts) lives in one EditorWidgetState that the editor's owner keeps
// for the editor's lifetime and hands to every control. The rows and every row drawer receive
// their inputs in an EditorRowCtx, report in an EditorRowsResult, and bracket every write of a
// value with editor_rows_begin_edit / editor_rows_end_edit so that each user edit becomes one
// undoable step: the history snapshots the value at the begin and compares it at the end, so an
// edit that changed nothing leaves no entry and sets no flag.
//
// Rules for callers:
// - Main lane only. The widget state is zeroed at creation and lives as long as its owner; a row
//   context and its result live for one draw.
// - Only one text cell can be focused, pressed or dragged, and only one drop-down and one colour
//   pop-up can be open at a time: every control shares the one widget state.
// - Ids: mix(x, h) = (x XOR h) x 16777619 + 0x9E3779B9 (32-bit) over FNV-1a 32 name hashes.
#pragma once
#include "engine/editor/editor_theme.h"
#include "engine/ui/ui_pointer.h"
#include "engine/ui/ui_text_field.h"
#include "lib/memory.h"
#include "lib/undo.h"

struct AssetSystem;
struct FieldDesc;
struct InputSystem;
struct KxCursorRequest;
struct RendererState;
struct TypeDesc;
struct UISystem;
struct EditorRowDrawerRegistry;
struct EditorCollapseSet;
struct EditorOverrideRanges;

enum { EDITOR_ROW_FILTERS = 8, EDITOR_PICKER_SEARCH_BYTES = 64 };

// The colour picker's words inside the widget state, kept between frames.
struct ColorPickerState {
    u32 open_id;   // swatch whose pop-up is open; 0 none
    u32 drag_id;   // picker control that owns the mouse drag; 0 none
    u32 cache_id;  // swatch the cached hue, saturation and value belong to
    f32 cache_h, cache_s, cache_v;
    f32 cache_rgba[4];
    u32 mode;  // 0 "hex", 1 "rgb", 2 "hsv"
    u32 browser_open;
    u32 pick_on;
    u32 system_pick_on;
    u32 open_request;
    f32 exposure;
    i32 (*sampler)(u64 user, i32 x, i32 y, f32* out_rgba);  // null: no screen pick
    u64 sampler_user;
    UITextField search;  // the browser's search text, capacity 64
    u32 search_initialised;
};

struct EditorRowFilter {
    u32 key;  // the array row's path id
    u32 initialised;
    UITextField field;
};

struct EditorWidgetState {
    UITextField text;    // the one text field every text cell edits; focus id = the focused cell
    u32 open_dropdown;   // id of the open drop-down; 0 none
    u32 dropdown_keep;   // the open pop-up was under the pointer last frame
    ColorPickerState picker;
    u32 drag_id;         // text cell whose value is being dragged; 0 none
    f64 drag_start;      // number drag: the value when the drag began
    f32 drag_carry;      // number drag: fraction not yet applied to an integer; reset at a drag start
    f32 drag_total;      // number drag: summed distance in pixels, within -900..900
    i32 drag_sign;       // number drag: direction of the first movement (1, -1, 0 before any)
    u32 press_id;        // cell pressed and not yet a click or a drag; 0 none
    f32 press_x;         // pointer x at that press
    u32 euler_key;       // quaternion row whose Euler angles are cached; 0 none
    f32 euler[3];        // degrees
    UIScrollbarDrag list_drag;  // the open drop-down list's scroll bar
    UITextField picker_search;  // search text of the asset and entity pickers
    Allocator allocator;        // storage of the filter texts
    EditorRowFilter filters[EDITOR_ROW_FILTERS];
};

enum {
    EDITOR_BLOB_OP_NONE = 0,
    EDITOR_BLOB_OP_INSERT = 1,
    EDITOR_BLOB_OP_REMOVE = 2,
    EDITOR_BLOB_OP_SWAP = 3,
    EDITOR_BLOB_OP_DUPLICATE = 4,
    EDITOR_BLOB_OP_SET_STRING = 5,
};

// The one pending blob operation of a draw.
struct EditorRowBlobOp {
    u32 kind;      // EDITOR_BLOB_OP_*
    void* target;  // the BlobArray or the StringBlob
    u32 index;
    i32 other;         // swap: the second index; otherwise -1
    const char* text;  // insert: the new element's name; set string: the new characters
    u32 text_len;
};

struct EditorRowsResult {
    u32 changed;    // a row wrote a value or posted a blob operation
    u32 committed;  // an edit finished: an undo edit closed with a change, or a one-step change
    EditorRowBlobOp blob_op;
};

// What edits are recorded against.
struct EditorUndoBinding {
    UndoHistory* history;  // may be null: values change in place without undo
    u32 target_kind;       // 1: the value is reached through the accessors; 0: at `base`
    const UndoTargetOps* accessors;
    u64 owner;
    u64 key;
    void* base;  // the value being edited
    u32 size;
    const TypeDesc* type;
    u64 part;  // third key of the accessors (a component id); 0 when they take two
};

struct EditorRowCtx {
    const EditorTheme* theme;
    const FieldDesc* field;  // the current row's field
    void* value;             // the current value
    Lyt_String id_str;       // the current value cell's ids come from (id_str, id_seed)
    u32 id_seed;
    const InputSystem* input;
    EditorWidgetState* widgets;  // may be null: no pressing, dragging or editing
    f32 aux_value;               // handed to drawers unchanged
    f32 dt;                      // seconds
    EditorUIAnim* anim;
    UISystem* ui;               // may be null: nothing is measured
    KxCursorRequest* aux_ptr;   // cursor requests; only handed on
    EditorUndoBinding* undo;    // may be null
    EditorCollapseSet* collapsed;
    u8 drawer_user[16];  // the running registered drawer's user data, else zero
    EditorRowDrawerRegistry* drawers;
    EditorRowsResult* result;
    u32 has_range;
    f64 range[2];  // minimum, maximum
    u32 compact;     // the value cell sits in a table row
    u32 show_index;  // element headers and table rows show the element index
    AssetSystem* assets;
    RendererState* renderer;
    EditorOverrideRanges* overrides;
};

// Id mixing of the editor framework.
static inline u32 editor_id_mix(u32 x, u32 h) { return (x ^ h) * 16777619u + 0x9E3779B9u; }

// Starts an undo edit of the bound value (nothing without a binding with a history, a base and a
// type); with a field, the next entry is labelled "v <field offset>".
void editor_rows_begin_edit(EditorRowCtx* ctx);
// Ends the open undo edit; when it recorded a change the result's changed and committed are set.
void editor_rows_end_edit(EditorRowCtx* ctx);
// A write a control makes after its own field has returned (a typed or scrubbed number that the
// caller applies): when no edit is open one is begun and editor_rows_end_write closes it, so the
// write is one step; when one is open (a drag holds it) the write joins it. Returns whether one
// was open.
b32 editor_rows_begin_write(EditorRowCtx* ctx);
void editor_rows_end_write(EditorRowCtx* ctx, b32 held);
// The element id of a named part of the current value cell; 0 without input or widget state.
u32 editor_rows_sub_id(const EditorRowCtx* ctx, const char* name);
// Sets changed and committed of the context's result when it has one; null does nothing.
void editor_rows_mark_changed(EditorRowCtx* ctx);
