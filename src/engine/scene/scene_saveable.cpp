/*
 * Decides which reflected component types and values scene storage can carry, and whether a value
 * owns storage. field_problem and type_problem recurse into each other depth first over fields,
 * using a TypePath so a type is not entered again. The first problem found fills a
 * SceneSerializeProblem with a format and its arguments. scene_serialize_check reports that as a
 * fatal assert, while scene_type_loadable strips the assert prefix and logs it instead.
 * needs_owned walks types the same way to look for a DynArray or an owned pointer.
 */
#include "engine/scene/scene_saveable.h"

#include "engine/assets/type_search.h"
#include "lib/log.h"

b32 scene_component_saveable(Scene* s, const EcsComponentInfo* info, const TypeDesc* type) {
    // A listed component is refused outright, before its fields are looked at.
    if (info && scene_list_has(&s->not_saveable, info->name_hash)) return 0;
    // Tags (no type, or no fields) are saved.
    if (!type || type->field_count == 0) return 1;
    // A type is refused only when every field is a HANDLE. Example: {HANDLE, HANDLE} gives 0,
    // {HANDLE, f32} gives 1.
    for (u32 i = 0; i < type->field_count; ++i)
        if (type->fields[i].kind != FIELD_KIND_HANDLE) return 1;
    return 0;
}

b32 scene_value_saveable(const TypeDesc* type, const void* value) { return type_value_runtime_member(type, value) == nullptr; }

// Returns 1 so callers can return it as the "found" result directly.
static b32 problem(SceneSerializeProblem* out, const char* fmt, const char* owner, const char* field, FormatArg third,
                   FormatArg fourth, u8 count) {
    out->fmt = fmt;
    out->args[0] = fa_cstr(owner);
    out->args[1] = fa_cstr(field);
    out->args[2] = third;
    out->args[3] = fourth;
    out->count = count;
    return 1;
}

// Declared ahead because field_problem and type_problem call each other.
static b32 field_problem(const FieldDesc* f, const char* owner, SceneSerializeProblem* out, TypePath* path);

static b32 type_problem(const TypeDesc* type, SceneSerializeProblem* out, TypePath* path) {
    // When type_path_enter refuses the type, it reports no problem.
    if (!type_path_enter(path, type)) return 0;
    b32 found = 0;
    // The loop stops at the first problem, so `out` holds the innermost problem of the first
    // failing field.
    for (u32 i = 0; i < type->field_count && !found; ++i) found = field_problem(&type->fields[i], type->name, out, path);
    type_path_leave(path);
    return found;
}

static b32 field_problem(const FieldDesc* f, const char* owner, SceneSerializeProblem* out, TypePath* path) {
    // A nameless field prints as empty.
    const char* name = f->name ? f->name : "";
    switch (f->kind) {
        case FIELD_KIND_STRING:
            return problem(out,
                           "assert triggered: scene serialize: %.% is a runtime String, which is not supported (use a "
                           "fixed string like String64Bytes)",
                           owner, name, FormatArg{}, FormatArg{}, 2);
        case FIELD_KIND_ARRAY:
            if (!f->is_dynamic_array)
                return problem(out,
                               "assert triggered: scene serialize: %.% is a non-DynArray Array, which is not supported "
                               "(use DynArray(T), or exclude the component with scene_register_not_saveable)",
                               owner, name, FormatArg{}, FormatArg{}, 2);
            // A DynArray is checked through its element type.
            return f->type ? type_problem(f->type, out, path) : 0;
        case FIELD_KIND_FIXED_ARRAY: return f->type ? type_problem(f->type, out, path) : 0;
        case FIELD_KIND_STRUCT:
            if (f->is_pointer) {
                // Owned pointers pass only when they point to a blob type.
                if (type_is_blob(f->type)) return 0;
                return problem(out,
                               "assert triggered: scene serialize: %.% is an owned pointer that must point to a blob "
                               "asset (BlobAssetHeader-first)",
                               owner, name, FormatArg{}, FormatArg{}, 2);
            }
            return f->type ? type_problem(f->type, out, path) : 0;
        case FIELD_KIND_UNION:
            if (const UnionDesc* u = f->union_desc) {
                for (u32 i = 0; i < u->count; ++i) {
                    const UnionVariant* m = &u->variants[i];
                    // Only struct variants that need a deep copy are refused; other variants pass.
                    if (m->kind == FIELD_KIND_STRUCT && type_needs_deep_copy(m->type))
                        return problem(out,
                                       "assert triggered: scene serialize: %.%: union member '%' needs structural "
                                       "conversion (unsupported)",
                                       owner, name, fa_cstr(m->name ? m->name : ""), FormatArg{}, 3);
                }
            }
            return 0;
        case FIELD_KIND_UNKNOWN:
            // This message uses owner in three slots, so it fills args itself rather than going
            // through problem.
            out->fmt =
                "assert triggered: scene serialize: %.% has an UNREFLECTED type -- codegen could not resolve it, so it "
                "cannot be saved. If its type is an enum or struct declared in this codebase, add KX_REFLECT() above "
                "that declaration and rebuild. If % is runtime-only state, exclude it with "
                "scene_register_not_saveable(sys, %).";
            out->args[0] = fa_cstr(owner);
            out->args[1] = fa_cstr(name);
            out->args[2] = fa_cstr(owner);
            out->args[3] = fa_cstr(owner);
            out->count = 4;
            return 1;
        default:
            // Kinds past FIELD_KIND_UNKNOWN are refused; the remaining kinds carry no problem.
            if (f->kind > FIELD_KIND_UNKNOWN)
                return problem(out, "assert triggered: scene serialize: %.% has unsupported field type % (%)", owner, name,
                               fa_cstr(field_kind_name(f->kind)), fa_u32(f->kind), 4);
            return 0;
    }
}

b32 scene_serialize_problem(const FieldDesc* field, const char* owner, SceneSerializeProblem* out) {
    TypePath path;
    // Depth 0 starts an empty path.
    path.depth = 0;
    return field_problem(field, owner, out, &path);
}

void scene_serialize_check(const FieldDesc* field, const char* owner) {
    SceneSerializeProblem p;
    if (!scene_serialize_problem(field, owner, &p)) return;
    const FormatArgList args = {p.args, p.count};
    assert_fail(p.fmt, &args, __FILE__, (u32)__LINE__);
    KX_TRAP();
}

b32 scene_type_loadable(const TypeDesc* type, const char* op) {
    if (!type) return 1;
    SceneSerializeProblem p;
    TypePath path;
    path.depth = 0;
    // A null type, or one with no problem, is loadable.
    if (!type_problem(type, &p, &path)) return 1;
    char text[512];
    const FormatArgList args = {p.args, p.count};
    static const char kPrefix[] = "assert triggered: ";
    // sizeof counts the terminator, hence the -1. The message is formatted into the 512-byte
    // buffer without the "assert triggered: " prefix.
    format_text_simple(text, sizeof text, p.fmt + sizeof(kPrefix) - 1, &args);
    LOG_ERROR("scene", "%: dropping component % -- %", fa_cstr(op), fa_cstr(type->name), fa_cstr(text));
    return 0;
}

static b32 needs_owned(const TypeDesc* type, TypePath* path) {
    if (!type_path_enter(path, type)) return 0;
    b32 found = 0;
    for (u32 i = 0; i < type->field_count && !found; ++i) {
        const FieldDesc* f = &type->fields[i];
        // DynArrays and owned pointers count at once. Nested structs and fixed arrays are
        // searched, and a non-dynamic Array is not counted.
        if (f->kind == FIELD_KIND_ARRAY && f->is_dynamic_array) found = 1;
        else if (f->kind == FIELD_KIND_STRUCT && f->is_pointer) found = 1;
        else if (f->kind == FIELD_KIND_STRUCT || f->kind == FIELD_KIND_FIXED_ARRAY) found = needs_owned(f->type, path);
    }
    type_path_leave(path);
    return found;
}

b32 scene_type_needs_owned_storage(const TypeDesc* type) {
    TypePath path;
    path.depth = 0;
    return needs_owned(type, &path);
}
