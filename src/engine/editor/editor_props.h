// Property rows: any reflected value shown and edited as a flat list of rows.
//
// editor_rows_draw walks the reflected type of one field (a component field, a whole asset, the
// live variant of a union) into at most EDITOR_ROWS_MAX rows, declares one UI element per row into
// the caller's open element and reports what the user changed. Nothing survives between frames
// but the caller's records: the collapse set, the widget state (filter texts, drag, focus), the
// undo history and the animation table.
//
// Pieces:
// - Flattening: struct headers (open unless toggled), layout groups after the ungrouped fields,
//   arrays as tables or element headers (closed unless toggled), the "empty"/"no match" line and
//   the "+ " line, referenced assets expanded inline at most three deep.
// - Field kinds: value classes, the toggle, the enum drop-down, the three string forms, handles,
//   matrices and plain labels; the element filter of arrays.
// - Numbers: formatting, 64-bit parsing that refuses out-of-range text, drag scaling, clamping.
//   A range bounds edits only; showing a value never rewrites it (an out-of-range value is drawn in
//   `danger`).
// - Arrays: one view over the five storages, element operations (insert, remove, swap, duplicate)
//   as single undo steps, and for blob arrays the one pending blob operation of a draw.
// - The drawer registry: per-type row and value drawers and layouts; vector and quaternion cells.
//
// Rules for callers:
// - Main lane, inside a UI frame. The row list comes from the thread's temporary arena and is
//   given back by the per-frame reset.
// - Strings typed into runtime and blob string cells are kept in the editor's string heap
//   (editor_rows_string_heap): at most EDITOR_STRING_HEAP_BYTES in total. A runtime string's old
//   characters are given back when they came from that heap; a blob string's text lives until the
//   next blob string commit (the asset rebuild copies it in the same frame).
// - Ids: FNV-1a 32 name hashes chained with editor_id_mix.
#pragma once
#include "engine/editor/editor.h"

#include "lib/reflect.h"
struct StringBuilder;

enum {
    EDITOR_ROWS_MAX = 512,
    EDITOR_ROWS_TABLES = 16,
    EDITOR_ROWS_SCRATCH_FIELDS = 32,
    EDITOR_ROWS_EDIT_TARGETS = 8,
    EDITOR_ROWS_ASSET_DEPTH = 3,
    EDITOR_ROWS_TABLE_COLUMNS = 8,
    EDITOR_COLLAPSE_MAX = 64,
    EDITOR_STRING_HEAP_BYTES = 1 << 20,
};

enum EditorRowKind {
    EDITOR_ROW_FIELD = 0,
    EDITOR_ROW_STRUCT_HEADER = 1,
    EDITOR_ROW_ARRAY_HEADER = 2,
    EDITOR_ROW_ELEMENT_HEADER = 3,
    EDITOR_ROW_TABLE_HEADER = 4,
    EDITOR_ROW_TABLE_ROW = 5,
    EDITOR_ROW_ASSET_HEADER = 6,
    EDITOR_ROW_EMPTY = 7,
    EDITOR_ROW_ADD = 8,
};

// Value classes of a field.
enum {
    EDITOR_CLASS_NONE = 0,
    EDITOR_CLASS_TEXT = 1,
    EDITOR_CLASS_NUMBER = 2,
    EDITOR_CLASS_BOOL = 3,
    EDITOR_CLASS_ENUM = 4,
    EDITOR_CLASS_COLOR = 5,
    EDITOR_CLASS_MATRIX = 6,
    EDITOR_CLASS_ASSET_REF = 7,
    EDITOR_CLASS_DRAWER = 8,
    EDITOR_CLASS_VECTOR = 9,
    EDITOR_CLASS_ENTITY_REF = 10,
    EDITOR_CLASS_HANDLE = 11,
};

// Number formats.
enum {
    EDITOR_NUM_F32 = 0,
    EDITOR_NUM_F64 = 1,
    EDITOR_NUM_I8 = 2,
    EDITOR_NUM_I16 = 3,
    EDITOR_NUM_I32 = 4,
    EDITOR_NUM_I64 = 5,
    EDITOR_NUM_U8 = 6,
    EDITOR_NUM_U16 = 7,
    EDITOR_NUM_U32 = 8,
    EDITOR_NUM_U64 = 9,
};

// Array storage modes.
enum {
    EDITOR_ARRAY_NONE = 0,
    EDITOR_ARRAY_BLOB = 1,
    EDITOR_ARRAY_GROWABLE = 2,
    EDITOR_ARRAY_PLAIN = 3,
    EDITOR_ARRAY_FIXED = 4,
    EDITOR_ARRAY_COUNTED = 5,
};

// Header ids the user toggled, kept by the caller across frames.
struct EditorCollapseSet {
    u32 ids[EDITOR_COLLAPSE_MAX];
    u32 count;
};

struct EditorOverrideSpan {
    i32 offset;
    i32 size;
};

// Marks values that differ from a prefab.
struct EditorOverrideRanges {
    const u8* base;
    u32 length;
    const EditorOverrideSpan* spans;
    u32 span_count;
    u32* revert;  // set to 1 when a revert button was pressed; may be null
};

struct EditorRowGroup {
    const char* name;
    const char* const* fields;
    u32 count;
};

struct EditorRowFieldOpts {
    const char* name;
    f64 min;
    f64 max;
};

struct EditorRowLayout {
    const char* const* hidden;
    u32 hidden_count;
    const EditorRowGroup* groups;
    u32 group_count;
    const EditorRowFieldOpts* field_opts;
    u32 field_opt_count;
};

typedef void EditorRowDrawerFn(EditorRowCtx* ctx);

struct EditorRowDrawerEntry {
    const TypeDesc* type;
    EditorRowDrawerFn* row_drawer;
    EditorRowDrawerFn* value_drawer;
    u64 user[2];
    const EditorRowLayout* layout;
};

struct EditorRowDrawerRegistry {
    u32 capacity;
    u32 count;
    u32 max_capacity;  // 0: no limit
    EditorRowDrawerEntry* entries;
    Allocator allocator;
    EditorRowDrawerFn* entity_ref_drawer;
};

struct EditorRowTableColumn {
    const char* label;
    u32 value_class;
    f32 width;  // 0: the remaining width
    const FieldDesc* field;
};

struct EditorRowTable {
    EditorRowTableColumn columns[EDITOR_ROWS_TABLE_COLUMNS];
    u32 column_count;
};

struct EditorRowEditTarget {
    EditorUndoBinding binding;
    u64 asset;
    const TypeDesc* target_type;
    u64 material;
    u32 dirty;
    u32 save;
};

struct EditorRow {
    u32 kind;
    u32 depth;
    u32 path_id;
    u32 key;
    const FieldDesc* field;
    void* value;
    const TypeDesc* elem_type;
    const char* label;
    u32 count;
    u32 index;
    u32 expanded;
    void* array;
    u32 storage;
    u32 stride;
    const FieldDesc* array_field;
    u32 resizable;
    const EditorRowFieldOpts* field_opts;
    void* owner;
    const TypeDesc* owner_type;
    EditorRowTable* table;
    EditorRowEditTarget* edit_target;
    void* struct_value;
};

struct EditorRowList {
    EditorRow rows[EDITOR_ROWS_MAX];
    u32 count;
    EditorRowTable tables[EDITOR_ROWS_TABLES];
    u32 table_count;
    FieldDesc scratch[EDITOR_ROWS_SCRATCH_FIELDS];
    u32 scratch_count;
    u32 overflow;
    EditorRowEditTarget targets[EDITOR_ROWS_EDIT_TARGETS];
    u32 target_count;
    EditorRowEditTarget* current_target;
    u64 asset_stack[EDITOR_ROWS_ASSET_DEPTH];
    u32 asset_depth;
};

struct EditorRowsDesc {
    const EditorTheme* theme;
    EditorRowDrawerRegistry* drawers;
    const FieldDesc* field;
    void* value;
    Lyt_String scope;
    u32 seed;
    u32 show_index;
    const InputSystem* input;
    EditorWidgetState* widgets;
    f32 aux_value;
    f32 dt;
    EditorUIAnim* anim;
    UISystem* ui;
    KxCursorRequest* aux_ptr;
    EditorUndoBinding* undo;
    EditorCollapseSet* collapsed;
    const TypeDesc* owner_type;
    const EditorRowLayout* layout;
    AssetSystem* assets;
    RendererState* renderer;
    EditorOverrideRanges* overrides;
};

// The working state of one draw: the row context handed to cells plus what flattening needs.
struct EditorRowsDraw {
    EditorRowCtx ctx;
    EditorRowList* list;
    const EditorRowsDesc* desc;
};

// ---------------------------------------------------------------------------------------------
// Ids and the collapse set

u32 editor_rows_fnv(const char* name);
// Frame memory of the rows: the thread's first temporary arena (the fallback arena without a thread
// context); null, with one error line, when it has no room left.
void* editor_rows_temp(u64 size, u64 align, u32 zero);
// 1 when the id is in the set.
u32 editor_collapse_has(const EditorCollapseSet* set, u32 id);
// Adds or removes the id; a full set takes no new id (returns 0), else 1.
u32 editor_collapse_toggle(EditorCollapseSet* set, u32 id);
// The header element id of a row key, the one the collapse set holds.
u32 editor_rows_header_id(u32 key);

// ---------------------------------------------------------------------------------------------
// Flattening and drawing

EditorRowsResult editor_rows_draw(const EditorRowsDesc* desc);
EditorRowsResult editor_rows_draw_field(const EditorRowsDesc* desc);
// Flattens without declaring anything: the list the draw would show (tests, the inspector's
// counts). Null for a null descriptor, field or value, or a null pointer-to-struct.
EditorRowList* editor_rows_build(EditorRowsDraw* draw, const EditorRowsDesc* desc);
void editor_rows_push(EditorRowList* list, const EditorRow* row);
void editor_rows_flatten_field(EditorRowsDraw* d, const TypeDesc* owner_type, void* owner, const FieldDesc* field,
                               u32 parent, u32 depth, const EditorRowLayout* layout);
void editor_rows_flatten_struct(EditorRowsDraw* d, const TypeDesc* type, void* base, u32 parent, u32 depth,
                                const EditorRowLayout* layout);
void editor_rows_flatten_array(EditorRowsDraw* d, const FieldDesc* field, void* array, u32 parent, u32 depth);
// The asset a BlobAssetRef field holds, under its reference: an asset header (closed unless
// toggled) and, when open, the asset's fields at depth + 1 edited as that asset's blob. Nothing
// without the asset system, for an asset not ready or not a blob asset, three assets deep, with
// every edit target taken, or for an asset already open above (a cycle).
void editor_rows_expand_asset(EditorRowsDraw* d, const FieldDesc* field, void* reference, u32 parent, u32 depth);
void editor_rows_draw_row(EditorRowsDraw* d, const EditorRow* row);
UITextField* editor_rows_filter_get(EditorWidgetState* widgets, u32 key);
u32 editor_rows_name_hidden(const EditorRowLayout* layout, const char* name);
u32 editor_rows_overridden(const EditorRowsDraw* d, const EditorRow* row);
// The label of an empty array line: "empty T[]" or "no match in N T"; written to out (NUL-ended).
void editor_rows_empty_text(char* out, u32 cap, u32 count, const TypeDesc* elem_type);

// ---------------------------------------------------------------------------------------------
// Field kinds

u32 editor_rows_value_class(const FieldDesc* field, const EditorRowDrawerRegistry* registry);
// The number format of a numeric kind; 0xFFFFFFFF for other kinds.
u32 editor_rows_number_format_of(u32 kind);
// An enum entry's shown name: everything through its second underscore removed.
const char* editor_rows_enum_short(const char* name);
// The enum's shown text for the value at `value` of `size` bytes: the short name, "% (?)" for a
// value no entry has, "<bad enum>" for a size other than 1, 2, 4 or 8.
void editor_rows_enum_text(char* out, u32 cap, const EnumDesc* e, const void* value, u32 size);
u32 editor_rows_element_matches(const TypeDesc* elem_type, const FieldDesc* single, const void* elem, String filter);
void editor_rows_draw_value(EditorRowCtx* ctx, const FieldDesc* field, void* value, u32 seed, u32 compact,
                            const EditorRowFieldOpts* opts);
// Toggle track size: 26 x 15 compact (tables), 30 x 17 in rows.
void editor_rows_toggle_size(u32 compact, f32* width, f32* height);

// String commits (the operations the text cells run when typing ends).
// Fixed string: at most capacity - 1 bytes cut at a character boundary, always NUL-terminated.
void editor_rows_fixed_string_commit(const FieldDesc* field, void* value, const char* text, u32 length);
// Fixed string's stored text (counted form bounded by the capacity, plain form up to the NUL).
String editor_rows_fixed_string_text(const FieldDesc* field, const void* value);
// Runtime string {chars, u32 length, u32 reserved}: empty text stores {0, 0}; otherwise a copy
// from the string heap. Returns 0 when the heap is out of room (the value stays).
u32 editor_rows_runtime_string_commit(void* value, const char* text, u32 length);
// A blob string: copies the text to the string heap and posts a set-string operation.
u32 editor_rows_blob_string_commit(EditorRowsResult* result, void* string_blob, const char* text, u32 length);
// The editor's heap of typed strings (created on first use); 1 when the pointer came from it.
Allocator* editor_rows_string_heap(void);
u32 editor_rows_string_heap_owns(const void* p);

// ---------------------------------------------------------------------------------------------
// Numbers

struct EditorNumberField {
    u32 index;
    void* value;
    u32 format;
    u32 decimals;
    const char* label;
    u32 has_range;
    f64 min;
    f64 max;
};

void editor_rows_number(EditorRowCtx* ctx, const EditorNumberField* request);
// The id of the row's number cell of this index (its text field's focus and drag id).
u32 editor_rows_number_id(const EditorRowCtx* ctx, u32 index);
void editor_rows_number_cb(EditorRowCtx* ctx);
f64 editor_number_get(const void* value, u32 format);
void editor_number_set_clamped(void* value, u32 format, f64 low, f64 high);
// Writes the text of the value into out (NUL-terminated) and returns its length.
u32 editor_number_format(char* out, u32 cap, const void* value, u32 format, u32 decimals);
void editor_number_trim(StringBuilder* sb);
// Parses typed text into the value: 64-bit parsing with overflow detection; text that does not
// parse or lies outside the format's range leaves the value and returns 0.
u32 editor_number_parse(void* value, u32 format, const char* text, u32 length);
// One drag step of dx pixels (the steps of editor_rows_number without the text field); returns 1.
u32 editor_number_drag(EditorWidgetState* w, const EditorNumberField* f, f32 dx);
// The drag's start: the value now, nothing summed.
void editor_number_drag_start(EditorWidgetState* w, const EditorNumberField* f);
// 1 when the value lies outside the field's range (shown in `danger`).
u32 editor_number_out_of_range(const EditorNumberField* f);

// ---------------------------------------------------------------------------------------------
// Arrays, blob operations and unions

u32 editor_rows_elem_size(u32 elem_kind, const TypeDesc* elem_type);
// The storage mode (0: none) and the count, elements and stride.
u32 editor_rows_array_view(const FieldDesc* field, void* address, u32* count, void** elements, u32* stride);
void editor_rows_array_op(EditorRowCtx* ctx, const EditorRow* row, u32 op, i32 index, i32 other);
void editor_rows_counted_array_op(EditorRowCtx* ctx, const EditorRow* row, u32 op, i32 index, i32 other);
void editor_rows_array_add(EditorRowCtx* ctx, const EditorRow* row, u32 index);
void editor_rows_post_blob_op(EditorRowsResult* result, const EditorRowBlobOp* op);
// "new " and the singular of the array's name.
void editor_rows_new_element_name(char* out, u32 cap, const char* array_name);
// Draws the live variant of the owner's first union; returns the text shown instead of rows when
// the union cannot be drawn ("<untagged union>", "<bad tag size>", "<unknown variant>"), else null.
const char* editor_rows_union(EditorRowCtx* ctx, const TypeDesc* owner_type, const char* label);
// The union's variant for the owner's tag, or null (with the reason's text in *why when given).
const UnionVariant* editor_rows_union_variant(const TypeDesc* owner_type, const void* owner,
                                                    const FieldDesc** union_field, const char** why);
Lyt_Vector2 vec2_abs(Lyt_Vector2 v);

// ---------------------------------------------------------------------------------------------
// Drawer registry and vector rows

void editor_row_drawers_init(EditorRowDrawerRegistry* r, const Allocator* a, u32 capacity, u32 max_capacity);
void editor_row_drawers_free(EditorRowDrawerRegistry* r);
void editor_row_drawers_set(EditorRowDrawerRegistry* r, const TypeDesc* type, EditorRowDrawerFn* row_drawer,
                            EditorRowDrawerFn* value_drawer, const u64 user[2]);
void editor_row_drawers_set_row(EditorRowDrawerRegistry* r, const TypeDesc* type, EditorRowDrawerFn* row_drawer,
                                const u64 user[2]);
void editor_row_drawers_set_layout(EditorRowDrawerRegistry* r, const TypeDesc* type, const EditorRowLayout* layout);
const EditorRowLayout* editor_row_drawers_layout(const EditorRowDrawerRegistry* r, const TypeDesc* type);
const EditorRowDrawerEntry* editor_row_drawers_find(const EditorRowDrawerRegistry* r, const TypeDesc* type);
// The type a drawer entry is keyed by for a type name: the registered type, else a record of the
// name alone (entries match by name). Null only past 32 unregistered names.
const TypeDesc* editor_row_drawer_type(const char* name);
// The entity reference drawer, the vector and quaternion drawers, the asset reference drawer (only
// with an asset system, which becomes its user data) and the layouts of "Material",
// "MaterialBlobAsset" and "EcsModelLodEntry". Entries are keyed by type name: a type the
// registered tables lack (the asset reference, a module's own element types) still finds them.
void editor_row_drawers_register_defaults(EditorRowDrawerRegistry* r, AssetSystem* assets);

void editor_rows_value_label(EditorRowCtx* ctx, EditorRowDrawerFn* value_drawer);
Lyt_Color editor_rows_label_color(const EditorTheme* theme, EditorUIAnim* anim, u32 label_id, f32 dt);
void editor_rows_vector(EditorRowCtx* ctx, f32* components, i32 count);
EditorRowDrawerFn editor_rows_vec2, editor_rows_vec3, editor_rows_vec4, editor_rows_quat;
EditorRowDrawerFn editor_rows_vec2_row, editor_rows_vec3_row, editor_rows_vec4_row, editor_rows_quat_row;
// Quaternion (x, y, z, w) to Euler degrees (X, Y, Z) and back.
void editor_quat_to_euler(const f32 q[4], f32 out_deg[3]);
void editor_euler_to_quat(const f32 deg[3], f32 out_q[4]);

// ---------------------------------------------------------------------------------------------
// Header rows

struct EditorRowHeader {
    Lyt_ElementId id;
    Lyt_String label;
    u32 style;  // 0 struct or group, 1 array, 2 array element, 3 referenced asset or material
    u32 show_count;
    u32 count;
    const char* add_label;
    u32 menu;
    u32 remove_only;
    u32 overridden;
    u32 revertable;
    u32 show_index;
    u32 index;
    UITextField* filter;
    const char* filter_hint;
    u32 *out_add, *out_up, *out_down, *out_remove, *out_duplicate, *out_revert;
};

struct EditorRowHeaderResult {
    u32 open;
    u32 visible;
    f32 open_fraction;
};

EditorRowHeaderResult editor_rows_header(EditorRowCtx* ctx, const EditorRowHeader* header);
u32 editor_rows_header_button(EditorRowCtx* ctx, u32 header_id, const char* glyph, u32 number, u32 enabled, u64 font);
// 1 when the header starts open: struct, group and array headers (styles 0 and 1).
u32 editor_rows_header_default_open(u32 style);
// Whether a header is open: its default flipped when its id is in the set.
u32 editor_rows_header_is_open(const EditorCollapseSet* set, u32 id, u32 style);

// Plain cells.
void editor_rows_label(const EditorTheme* theme, const char* text);
void editor_rows_value_text(EditorRowCtx* ctx, const char* text);
void editor_rows_readonly_text(const EditorTheme* theme, const char* text);
u32 editor_rows_icon_button(EditorRowCtx* ctx, u32 seed, const char* glyph, u32 index, u32 danger);

// ---------------------------------------------------------------------------------------------
// Assets edited inline (the least forms the editor tools build on)

// The undo accessors of an asset's blob: a = the AssetSystem, b = the handle.
const UndoTargetOps* editor_asset_accessors(void);
// An edit target over a ready asset's blob; 0 when the asset has no blob.
b32 editor_asset_value_source(EditorRowEditTarget* out, AssetSystem* system, UndoHistory* history, u64 handle,
                              const TypeDesc* type);
// Rebuilds the asset's blob with the operation (its target must lie in that blob), replaces it
// and records one undo step with the whole blob before and after; 1 when applied.
u32 editor_asset_apply_edit(AssetSystem* system, EditorRowEditTarget* target, const EditorRowBlobOp* op);
// Writes the asset as text to the source file the catalog gives for its path (a warning when there
// is none); the write is editor_asset_write_text's.
b32 editor_asset_save(AssetSystem* system, u64 handle, const TypeDesc* type, Allocator* a);
// Writes the asset's blob as kxtext to a safe relative path, through a ".tmp" file and a rename
// (the old file stays on failure); logs "asset saved: %" when written.
b32 editor_asset_write_text(AssetSystem* system, u64 handle, const TypeDesc* type, const char* path);
// An edit target over a renderer material's reflected Material; 0 for a stale handle.
b32 editor_material_value_source(EditorRowEditTarget* out, RendererState* renderer, UndoHistory* history, u64 handle);
// Puts the material's stored property values to the renderer again.
void editor_material_reapply(RendererState* renderer, u64 handle);
