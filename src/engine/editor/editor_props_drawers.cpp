// The row drawer registry, the labelled row and the vector and quaternion cells.
#include <math.h>

#include "engine/editor/editor_internal.h"
#include "engine/editor/editor_color_picker.h"
#include "engine/editor/editor_props.h"
#include "engine/editor/editor_refs.h"
#include "engine/editor/editor_rows_material.h"
#include "engine/editor/editor_rows_texture.h"
#include "lib/list_grow.h"

// Starts an empty registry that keeps its own copy of the allocator. If the first block cannot be
// allocated, capacity stays 0 and the first registration grows the list through realloc instead.
// max_capacity is the limit that growth passes to list_grow_capacity.
void editor_row_drawers_init(EditorRowDrawerRegistry* r, const Allocator* a, u32 capacity, u32 max_capacity) {
    KX_ASSERT(r && a);
    *r = EditorRowDrawerRegistry{};
    r->allocator = *a;
    r->max_capacity = max_capacity;
    if (capacity) {
        r->entries = (EditorRowDrawerEntry*)allocator_alloc(&r->allocator, (u64)capacity * sizeof(EditorRowDrawerEntry), 16, 1);
        if (r->entries) r->capacity = capacity;
    }
}

// The entries are handed back only when the allocator has a free function. The pointer and counts
// are reset either way, so a second call finds nothing to release.
void editor_row_drawers_free(EditorRowDrawerRegistry* r) {
    if (!r) return;
    if (r->entries && r->allocator.free) allocator_free(&r->allocator, r->entries);
    r->entries = nullptr;
    r->capacity = r->count = 0;
}

// Matches by pointer or by equal name_hash, so a name-only descriptor from editor_row_drawer_type
// finds the entries of a registered type with the same hash. Two nulls also match.
static b32 editor_row_type_matches(const TypeDesc* a, const TypeDesc* b) {
    return a == b || (a && b && a->name_hash == b->name_hash);
}

// A linear scan in which the first match wins. A null registry or type gives null.
const EditorRowDrawerEntry* editor_row_drawers_find(const EditorRowDrawerRegistry* r, const TypeDesc* t) {
    if (!r || !t) return nullptr;
    for (u32 i = 0; i < r->count; ++i)
        if (editor_row_type_matches(r->entries[i].type, t)) return &r->entries[i];
    return nullptr;
}

// The entry for the type, appended when there is none; null when the registry cannot take it.
static EditorRowDrawerEntry* editor_row_drawers_slot(EditorRowDrawerRegistry* r, const TypeDesc* t, b32* fresh) {
    *fresh = 0;
    // An existing entry comes back with fresh = 0, so registering a type again overwrites its
    // entry instead of adding a second one.
    EditorRowDrawerEntry* e = (EditorRowDrawerEntry*)editor_row_drawers_find(r, t);
    if (e) return e;
    if (r->count + 1 > r->capacity) {
        // A cap of 0 means the growth would pass max_capacity.
        u32 cap = list_grow_capacity(r->capacity, r->count + 1, r->max_capacity);
        if (!cap) {
            // A limit below what the registrations need: the registry stays as it is.
            LOG_ERROR("editor", "editor: drawer registry is full at % entries, '%' not registered", fa_u64(r->count),
                      fa_cstr(t->name ? t->name : ""));
            return nullptr;
        }
        // entries and capacity change only after the realloc succeeds.
        void* grown = allocator_realloc(&r->allocator, r->entries, (u64)cap * sizeof(EditorRowDrawerEntry), 1);
        if (!grown) {
            LOG_ERROR("editor", "editor: no memory to grow the drawer registry to % entries", fa_u64(cap));
            return nullptr;
        }
        r->entries = (EditorRowDrawerEntry*)grown;
        r->capacity = cap;
    }
    // New entries start zeroed: no drawers, no layout and zero user words.
    e = &r->entries[r->count++];
    *e = EditorRowDrawerEntry{};
    e->type = t;
    *fresh = 1;
    return e;
}

// A row drawer is required. Setting it overwrites both drawers and both user words but keeps any
// layout already on the entry. A null user stores zeros.
void editor_row_drawers_set(EditorRowDrawerRegistry* r, const TypeDesc* t, EditorRowDrawerFn* row_drawer,
                            EditorRowDrawerFn* value_drawer, const u64 user[2]) {
    if (!r || !t || !row_drawer) return;
    b32 fresh;
    EditorRowDrawerEntry* e = editor_row_drawers_slot(r, t, &fresh);
    if (!e) return;
    e->row_drawer = row_drawer;
    e->value_drawer = value_drawer;
    e->user[0] = user ? user[0] : 0;
    e->user[1] = user ? user[1] : 0;
}

// Registers a row drawer only, so draw_value falls back to the row drawer wherever it would use a
// value drawer.
void editor_row_drawers_set_row(EditorRowDrawerRegistry* r, const TypeDesc* t, EditorRowDrawerFn* row_drawer,
                                const u64 user[2]) {
    editor_row_drawers_set(r, t, row_drawer, nullptr, user);
}

// May create an entry with a layout and no drawers. editor_rows_value_class treats such an entry
// as having no drawer.
void editor_row_drawers_set_layout(EditorRowDrawerRegistry* r, const TypeDesc* t, const EditorRowLayout* layout) {
    if (!r || !t) return;
    b32 fresh;
    EditorRowDrawerEntry* e = editor_row_drawers_slot(r, t, &fresh);
    if (e) e->layout = layout;
}

// Null when the type has no entry or its entry has no layout.
const EditorRowLayout* editor_row_drawers_layout(const EditorRowDrawerRegistry* r, const TypeDesc* t) {
    const EditorRowDrawerEntry* e = editor_row_drawers_find(r, t);
    return e ? e->layout : nullptr;
}

// The descriptor a default drawer is keyed by: the registered type, else a record of the name
// alone. Entries match by name, so a type reflected outside the registered tables (the base
// library's asset reference, a module's element types such as the model's level entries) still
// finds its drawers and layout; a name no type carries matches nothing.
const TypeDesc* editor_row_drawer_type(const char* name) {
    // The type table is searched first, by the FNV-1a hash of the name.
    const TypeDesc* t = type_table_get_by_hash(fnv1a32_cstr(name));
    if (t) return t;
    enum { STUBS = 32 };
    // Up to 32 name-only descriptors shared by every caller and kept for the process lifetime.
    // They are found again by reflect_name_hash, so repeated names reuse one stub. A stub keeps
    // the name pointer as given, so that string must outlive it.
    static TypeDesc stubs[STUBS];
    static u32 stub_count = 0;
    const u64 hash = reflect_name_hash(name);
    for (u32 i = 0; i < stub_count; ++i)
        if (stubs[i].name_hash == hash) return &stubs[i];
    // When all 32 are taken, a new name gets null, and the set calls that receive it return
    // without registering anything.
    if (stub_count == STUBS) return nullptr;
    TypeDesc* s = &stubs[stub_count++];
    *s = TypeDesc{};
    s->name = name;
    s->name_hash = hash;
    return s;
}

// Installs the built-in drawers, layouts and entity-ref drawer. Later calls overwrite the same
// entries, because lookup by type finds them.
void editor_row_drawers_register_defaults(EditorRowDrawerRegistry* r, AssetSystem* assets) {
    if (!r) return;
    r->entity_ref_drawer = editor_rows_entity_ref;
    struct Def {
        const char* name;
        EditorRowDrawerFn* row;
        EditorRowDrawerFn* value;
    };
    static const Def defs[] = {
        {"quat", editor_rows_quat_row, editor_rows_quat},       {"quaternion", editor_rows_quat_row, editor_rows_quat},
        {"v2", editor_rows_vec2_row, editor_rows_vec2},         {"vec2", editor_rows_vec2_row, editor_rows_vec2},
        {"v3", editor_rows_vec3_row, editor_rows_vec3},         {"vec3", editor_rows_vec3_row, editor_rows_vec3},
        {"v4", editor_rows_vec4_row, editor_rows_vec4},         {"vec4", editor_rows_vec4_row, editor_rows_vec4},
        {"ColorF32", editor_rows_color_row, editor_rows_color},
        {"GpuTexture", editor_rows_gpu_texture_row, editor_rows_gpu_texture},
        {"MaterialTextureRef", editor_rows_texture_ref_row, editor_rows_texture_ref},
    };
    // Each name and its short alias, such as "v3" and "vec3", get their own entry pointing at the
    // same pair of drawers.
    for (const Def& d : defs) editor_row_drawers_set(r, editor_row_drawer_type(d.name), d.row, d.value, nullptr);
    const TypeDesc* ref_type = editor_row_drawer_type("BlobAssetRef");
    // The asset-reference drawer needs the asset system. Without one, asset references fall back
    // to the plain "asset:N" text in editor_rows_draw_value.
    if (assets) {
        static const char k_asset_system_name[] = "AssetSystem";
        // These two words reach the drawer as ctx->drawer_user, which draw_value copies from the
        // entry before the call.
        const u64 user[2] = {(u64)(uintptr_t)assets, (u64)(uintptr_t)k_asset_system_name};
        editor_row_drawers_set(r, ref_type, editor_rows_asset_ref_row, editor_rows_asset_ref, user);
    }
    static const Def k_material_rows[] = {{"MaterialPropertyBlob", editor_rows_material_property_blob, nullptr},
                                          {"MaterialProperty", editor_rows_material_property, nullptr}};
    // The material rows are row-only: draw_value calls the row drawer in both places.
    for (const Def& d : k_material_rows) editor_row_drawers_set_row(r, editor_row_drawer_type(d.name), d.row, nullptr);
    // The layouts of the material and model types (their drawers come with the material rows).
    static const char* const k_material_hidden[] = {"pipeline", "srv_slots", "srv_slot_count"};
    static const char* const k_material_blob_hidden[] = {
        "shader_source", "material_shader_handle", "variant_handle", "depth_test", "depth_write",
        "depth_compare", "cull_mode", "is_transparent", "alpha_cutoff", "alpha_to_coverage",
        "blend", "depth_bias", "slope_scaled_depth_bias", "keywords", "passes"};
    static const EditorRowFieldOpts k_lod_opts[] = {{"switch_coverage", 0.0, 1.0}};
    // The counts must match the arrays: 3 names hidden on Material and 15 on MaterialBlobAsset.
    static const EditorRowLayout k_material = {k_material_hidden, 3, nullptr, 0, nullptr, 0};
    static const EditorRowLayout k_material_blob = {k_material_blob_hidden, 15, nullptr, 0, nullptr, 0};
    // The LOD entry hides nothing and gives switch_coverage a 0 to 1 range, so its cell gets
    // has_range and out-of-range values are drawn with a danger border.
    static const EditorRowLayout k_lod = {nullptr, 0, nullptr, 0, k_lod_opts, 1};
    struct Lay {
        const char* name;
        const EditorRowLayout* layout;
    };
    static const Lay lays[] = {{"Material", &k_material}, {"MaterialBlobAsset", &k_material_blob}, {"EcsModelLodEntry", &k_lod}};
    for (const Lay& l : lays) editor_row_drawers_set_layout(r, editor_row_drawer_type(l.name), l.layout);
}

// ---------------------------------------------------------------------------------------------
// Labelled row and vectors

Lyt_Color editor_rows_label_color(const EditorTheme* t, EditorUIAnim* anim, u32 label_id, f32 dt) {
    // The hover target is 1 or 0, eased at rate 16 under the label's id. Without an anim state it
    // jumps straight to the target.
    f32 target = Lyt_PointerOver(Lyt_ElementId{label_id, 0, 0, {}}) ? 1.0f : 0.0f;
    f32 h = anim ? ui_anim_smooth(anim, label_id, target, 16.0f, dt) : target;
    if (h <= 0.0f) return t->text;
    Lyt_Color a = t->accent;
    a.a = 255;
    if (h >= 1.0f) return a;
    Lyt_Color b = t->text;
    // A linear blend from text to opaque accent. For example, at h = 0.5 with text r 200 and
    // accent r 100, r is 150; alpha moves toward 255.
    return Lyt_Color{editor_byte(b.r + (a.r - b.r) * h), editor_byte(b.g + (a.g - b.g) * h), editor_byte(b.b + (a.b - b.b) * h),
                     editor_byte(b.a + (255.0f - b.a) * h)};
}

// A 28-high row with a 92-wide name cell and a growing value cell. The label and value ids are
// hashed from the row's id, so they stay distinct per row. The three closes match the row, label
// and value opens.
void editor_rows_value_label(EditorRowCtx* ctx, EditorRowDrawerFn* value_drawer) {
    if (!ctx) return;
    const EditorTheme* t = ctx->theme;
    Lyt_ElementId row = Lyt__HashString(ctx->id_str, ctx->id_seed, 0);
    UIWidgetDesc d = editor_desc(row);
    d.sizing.width = editor_grow();
    d.sizing.height = editor_fixed(28);
    d.padding = Lyt_Padding{12, 12, 0, 0};
    d.childGap = 8;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&d);
    Lyt_ElementId label = Lyt__HashString(editor_lit("label"), 0, row.id);
    UIWidgetDesc l = editor_desc(label);
    l.sizing.width = editor_fixed(92);
    editor_open(&l);
    editor_text(editor_str(ctx->field ? ctx->field->name : ""), t->font_ui, t->label_size, 0,
                editor_rows_label_color(t, ctx->anim, label.id, ctx->dt));
    Lyt__CloseElement();
    UIWidgetDesc v = editor_desc(Lyt__HashString(editor_lit("value"), 0, row.id));
    v.sizing.width = editor_grow();
    editor_open(&v);
    // A null value drawer leaves an empty value cell after the label.
    if (value_drawer) value_drawer(ctx);
    Lyt__CloseElement();
    Lyt__CloseElement();
}

// One number field per component, at three decimals, with index i telling the fields apart. The
// container id comes from the parent element. A null c draws an empty container.
void editor_rows_vector(EditorRowCtx* ctx, f32* c, i32 count) {
    if (!ctx) return;
    UIWidgetDesc d = editor_desc(Lyt__HashString(editor_lit("vec"), 0, Lyt__GetParentElementId()));
    d.sizing.width = editor_grow();
    d.childGap = 4;
    d.childAlignment.y = LYT_ALIGN_Y_CENTER;
    editor_open(&d);
    for (i32 i = 0; c && i < count; ++i) {
        EditorNumberField f = {};
        f.index = (u32)i;
        f.value = c + i;
        f.format = EDITOR_NUM_F32;
        f.decimals = 3;
        editor_rows_number(ctx, &f);
    }
    Lyt__CloseElement();
}

void editor_rows_vec2(EditorRowCtx* ctx) { editor_rows_vector(ctx, (f32*)ctx->value, 2); }
void editor_rows_vec3(EditorRowCtx* ctx) { editor_rows_vector(ctx, (f32*)ctx->value, 3); }
void editor_rows_vec4(EditorRowCtx* ctx) { editor_rows_vector(ctx, (f32*)ctx->value, 4); }
void editor_rows_vec2_row(EditorRowCtx* ctx) { editor_rows_value_label(ctx, editor_rows_vec2); }
void editor_rows_vec3_row(EditorRowCtx* ctx) { editor_rows_value_label(ctx, editor_rows_vec3); }
void editor_rows_vec4_row(EditorRowCtx* ctx) { editor_rows_value_label(ctx, editor_rows_vec4); }
void editor_rows_quat_row(EditorRowCtx* ctx) { editor_rows_value_label(ctx, editor_rows_quat); }

// Degrees per radian.
static const f32 EDITOR_DEG = 57.295776f;

// Converts q (x, y, z, w) to degrees about x, y and z. s is the sine of the y angle, clamped
// because rounding can push it past ±1. For identity (0, 0, 0, 1), s = 0 and all three angles are
// 0.
void editor_quat_to_euler(const f32 q[4], f32 out[3]) {
    f32 x = q[0], y = q[1], z = q[2], w = q[3];
    f32 s = 2.0f * (x * z + y * w);
    s = KX_MIN(KX_MAX(s, -1.0f), 1.0f);
    f32 X, Y, Z;
    // Near ±1 the x and z turns cannot be told apart, so the branch below sets Y to ±90°.
    if (fabsf(s) < 0.999999f) {
        X = atan2f(2.0f * (w * x - y * z), 1.0f - 2.0f * (x * x + y * y));
        Y = asinf(s);
        Z = atan2f(2.0f * (w * z - x * y), 1.0f - 2.0f * (y * y + z * z));
    } else {
        // Gimbal lock: the whole turn about x and z is put in X, Z is 0.
        Y = s > 0.0f ? 1.5707964f : -1.5707964f;
        Z = 0.0f;
        X = atan2f(2.0f * (w * x + y * z), 1.0f - 2.0f * (x * x + z * z));
    }
    out[0] = X * EDITOR_DEG;
    out[1] = Y * EDITOR_DEG;
    out[2] = Z * EDITOR_DEG;
}

// The inverse of editor_quat_to_euler, built from half angles in radians. For example, (90, 0, 0)
// gives a = π/4 and q ≈ (0.7071, 0, 0, 0.7071); converting back gives X = atan2(1, 0) = 90°.
void editor_euler_to_quat(const f32 deg[3], f32 q[4]) {
    f32 a = deg[0] * 0.017453292f * 0.5f, b = deg[1] * 0.017453292f * 0.5f, c = deg[2] * 0.017453292f * 0.5f;
    f32 sa = sinf(a), ca = cosf(a), sb = sinf(b), cb = cosf(b), sc = sinf(c), cc = cosf(c);
    q[0] = sa * cb * cc + ca * sb * sc;
    q[1] = ca * sb * cc - sa * cb * sc;
    q[2] = ca * cb * sc + sa * sb * cc;
    q[3] = ca * cb * cc - sa * sb * sc;
}

// Edits a quaternion as three Euler angles in degrees. While one of its cells is focused or
// dragged, the angles are kept in widget state under the row id, so a drag is not disturbed by
// converting back from the quaternion each frame. q is rewritten only when an angle actually
// changed.
void editor_rows_quat(EditorRowCtx* ctx) {
    if (!ctx || !ctx->value) return;
    f32* q = (f32*)ctx->value;
    u32 r = Lyt__HashString(ctx->id_str, ctx->id_seed, 0).id;
    EditorWidgetState* w = ctx->widgets;
    f32 angles[3];
    b32 cached = 0;
    if (w && w->euler_key == r) {
        memcpy(angles, w->euler, sizeof angles);
        cached = 1;
    } else {
        editor_quat_to_euler(q, angles);
    }
    f32 before[3];
    memcpy(before, angles, sizeof before);
    // The angle cells edit the local copy; their undo edit (the bound value) covers the quaternion.
    editor_rows_vector(ctx, angles, 3);
    if (memcmp(before, angles, sizeof angles) != 0) editor_euler_to_quat(angles, q);
    if (!w) return;
    b32 active = 0;
    for (u32 k = 1; k <= 3; ++k) {
        // Rebuilds the ids of the three angle cells, k = 1 to 3 under the row id, and checks them
        // against text focus and drag.
        u32 id = Lyt__HashString(editor_lit("nb"), k, r).id;
        active |= w->text.focus_id == id || w->drag_id == id;
    }
    if (active) {
        w->euler_key = r;
        memcpy(w->euler, angles, sizeof angles);
    } else if (cached) {
        w->euler_key = 0;
    }
}
