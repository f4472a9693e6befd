/*
 * Builds the file names of cooked shader descriptions and the sorted keyword lists that pick a
 * material pass's compiled variant. A list is usually made by material_keywords_collect from a
 * pass's keyword blobs, then grown by the renderer and alpha-coverage helpers, and reduced to a
 * 64-bit hash. MATERIAL_KEYWORDS_FULL travels through every helper as a sticky failure count: once
 * returned, later adds pass it on and skip sorting. The hash of an empty list is 0, the same value
 * for which renderer_shader_path drops the key segment.
 */
#include "engine/rendering/renderer_shaders.h"

#include <string.h>

#include "lib/log.h"
#include "lib/string_builder.h"

static const FieldDesc MaterialKeywordBlob_fields[] = {
    REFLECT_BLOB_STRING(MaterialKeywordBlob, name),
    REFLECT_BLOB_STRING(MaterialKeywordBlob, value),
};
REFLECT_TYPE(MaterialKeywordBlob, MaterialKeywordBlob_fields);

// Callers treat the result as a NUL-terminated text (strcmp, cstr_len), so only the pointer is
// kept and the length is dropped.
static char* format_alloc(Allocator* a, const char* fmt, const FormatArgList* args) {
    String out;
    sb_printf_alloc(&out, a, fmt, args);
    return (char*)out.value;
}

// The file name after the last '/' or '\', without the part from its last '.'.
static String file_stem(const char* path) {
    // The stem points into `path` and is not NUL-terminated, which is why it is passed with its
    // length at the format call.
    String p = str_from_cstr(path);
    u32 start = 0;
    for (u32 i = 0; i < p.len; ++i) {
        if (p.value[i] == '/' || p.value[i] == '\\') start = i + 1;
    }
    u32 end = p.len;
    // The search stops at `start`, so a dot in a folder name is never taken. Without a dot the
    // whole name is kept; a name that starts with a dot gives an empty stem.
    for (u32 i = p.len; i > start; --i) {
        if (p.value[i - 1] == '.') {
            end = i - 1;
            break;
        }
    }
    // Example: "shaders/sky.glsl" has '/' at 7, so start is 8; the last '.' is at 11, so end is 11
    // and the stem is "sky".
    return String{p.value + start, end - start};
}

char* shader_asset_cooked_path(const char* path, Allocator* a) {
    String stem = file_stem(path);
    KX_FORMAT_ARGS(args, fa_str(stem.value, stem.len), fa_cstr(RENDERER_SHADER_BACKEND));
    return format_alloc(a, "cooked/shaders/%_%.kxa", &args);
}

char* renderer_shader_path(const char* name, u64 key, Allocator* a) {
    // Key 0 means no variant, and the path then has no key segment.
    if (key == 0) {
        KX_FORMAT_ARGS(args, fa_cstr(name), fa_cstr(RENDERER_SHADER_BACKEND));
        return format_alloc(a, "cooked/shaders/%_%.kxa", &args);
    }
    KX_FORMAT_ARGS(args, fa_cstr(name), fa_hex(key), fa_cstr(RENDERER_SHADER_BACKEND));
    return format_alloc(a, "cooked/shaders/%_%_%.kxa", &args);
}

// Lists hold a few dozen keywords at most: insertion sort, strcmp compares bytes as unsigned.
static void keywords_sort(const char** list, u32 count) {
    for (u32 i = 1; i < count; ++i) {
        const char* k = list[i];
        u32 j = i;
        // The strict "> 0" leaves equal texts in their existing order and stops the shift at the
        // first entry not greater than k.
        for (; j > 0 && strcmp(list[j - 1], k) > 0; --j) list[j] = list[j - 1];
        list[j] = k;
    }
}

static b32 keywords_contain(const char* const* list, u32 count, const char* keyword) {
    for (u32 i = 0; i < count; ++i) {
        if (strcmp(list[i], keyword) == 0) return 1;
    }
    return 0;
}

static u32 keywords_add(const char** list, u32 count, u32 capacity, const char* keyword, Allocator* a) {
    // The duplicate test comes before the capacity test, so a keyword already present succeeds
    // even on a full list and takes no new room.
    if (count == MATERIAL_KEYWORDS_FULL || keywords_contain(list, count, keyword)) return count;
    if (count >= capacity) {
        LOG_ERROR("renderer", "material keywords: '%' does not fit a list of %", fa_cstr(keyword), fa_u32(capacity));
        return MATERIAL_KEYWORDS_FULL;
    }
    // Each entry is a separate copy from the allocator, so the list does not depend on the
    // caller's text.
    list[count] = str_dup_len(a, keyword, cstr_len(keyword));
    return count + 1;
}

u32 material_keywords_collect(const MaterialKeywordBlob* keywords, u32 count, const char** list, u32 capacity, Allocator* a) {
    u32 named = 0;
    // Named entries are counted first so that nothing is written when they do not all fit.
    for (u32 i = 0; i < count; ++i) named += keywords[i].name.len != 0;
    if (named > capacity) {
        LOG_ERROR("renderer", "material_keywords_collect: % keywords do not fit a list of %", fa_u32(named), fa_u32(capacity));
        return MATERIAL_KEYWORDS_FULL;
    }
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
        String name = blob_string_get(&keywords[i].name);
        if (name.len == 0) continue;
        String value = blob_string_get(&keywords[i].value);
        // A value is joined with '_': name "QUALITY" and value "HIGH" give "QUALITY_HIGH".
        if (value.len == 0) {
            list[n++] = str_dup_len(a, name.value, name.len);
        } else {
            KX_FORMAT_ARGS(args, fa_str(name.value, name.len), fa_str(value.value, value.len));
            list[n++] = format_alloc(a, "%_%", &args);
        }
    }
    // Sorted once, after every entry is written.
    keywords_sort(list, n);
    return n;
}

u32 material_keywords_add_renderer(const char** list, u32 count, u32 capacity, b32 gbuffer, b32 taau, b32 view_modes,
                                   Allocator* a) {
    // TAAU implies the G-buffer keyword. After a FULL result the following adds return FULL at
    // once.
    if (gbuffer || taau) count = keywords_add(list, count, capacity, "KX_RENDERER_GBUFFER", a);
    if (taau) count = keywords_add(list, count, capacity, "KX_RENDERER_TAAU", a);
    if (view_modes) count = keywords_add(list, count, capacity, "KX_RENDERER_VIEW_MODES", a);
    // FULL is not a length, so the list is left unsorted then.
    if (count != MATERIAL_KEYWORDS_FULL) keywords_sort(list, count);
    return count;
}

u32 material_keywords_add_alpha_coverage(const char** list, u32 count, u32 capacity, b32 gbuffer, u32 mode, Allocator* a) {
    // With the G-buffer, or with mode 0, no alpha-coverage keyword is added.
    if (count == MATERIAL_KEYWORDS_FULL || gbuffer || mode == 0) return count;
    count = keywords_add(list, count, capacity, mode == 1 ? "KX_RENDERER_ALPHA_COVERAGE_HW" : "KX_RENDERER_ALPHA_COVERAGE_MASK", a);
    if (count != MATERIAL_KEYWORDS_FULL) keywords_sort(list, count);
    return count;
}

u64 material_keywords_hash(const char* const* list, u32 count) {
    if (count == 0) return 0;
    u64 h = FNV1A64_BASIS;
    for (u32 i = 0; i < count; ++i) {
        // The separator keeps ["AB","C"] and ["A","BC"] from hashing the same bytes; since lists
        // are sorted, one set of keywords gives one hash whatever order it was added in.
        if (i > 0) h = fnv1a64_continue(h, "|", 1);
        h = fnv1a64_continue(h, list[i], cstr_len(list[i]));
    }
    return h;
}
