/*
 * Builds the cooked-file paths of shaders, assembles and hashes the sorted keyword lists that
 * choose a material pass's variant, reads a shader variant blob's reflection into a
 * GpuPipelineDesc, and gives each reflected buffer and block its role. Keyword lists flow through
 * material_keywords_collect, then the add helpers, each returning either a count or
 * MATERIAL_KEYWORDS_FULL, which every later add passes on untouched. Cooked blobs go through
 * renderer_read_cooked_shader_reflection, which checks all seven arrays listed by reflect_arrays
 * before handing over to renderer_read_shader_reflection, so a refused blob never writes the
 * description. The only shared data are constant tables.
 */
#include "engine/rendering/materials/renderer_shaders.h"

#include <string.h>

#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/string_builder.h"

static const FieldDesc MaterialKeywordBlob_fields[] = {
    REFLECT_BLOB_STRING(MaterialKeywordBlob, name),
    REFLECT_BLOB_STRING(MaterialKeywordBlob, value),
};
REFLECT_TYPE(MaterialKeywordBlob, MaterialKeywordBlob_fields);

// The cull mode is reflected as a GpuCullMode enum and both depth switches as b32, so a cooked
// state reads back with those field kinds.
static const FieldDesc ShaderPipelineStateBlob_fields[] = {
    REFLECT_ENUM(ShaderPipelineStateBlob, cull_mode, GpuCullMode),
    REFLECT_FIELD(ShaderPipelineStateBlob, depth_test, FIELD_KIND_B32),
    REFLECT_FIELD(ShaderPipelineStateBlob, depth_write, FIELD_KIND_B32),
};
REFLECT_TYPE(ShaderPipelineStateBlob, ShaderPipelineStateBlob_fields);

static char* format_alloc(Allocator* a, const char* fmt, const FormatArgList* args) {
    String out;
    sb_printf_alloc(&out, a, fmt, args);
    return (char*)out.value;
}

// The file name after the last '/' or '\', without the part from its last '.'.
static String file_stem(String p) {
    // Worked example: for "shaders/sky.glsl" the '/' at index 7 gives start 8, the backward scan
    // finds '.' at index 11, so end is 11 and the stem is "sky". Without a '.' the stem runs to
    // the end; a name that starts with '.' yields an empty stem.
    u32 start = 0;
    for (u32 i = 0; i < p.len; ++i) {
        if (p.value[i] == '/' || p.value[i] == '\\') start = i + 1;
    }
    u32 end = p.len;
    // The scan stops at start, so a '.' inside a folder name is never taken as the extension.
    for (u32 i = p.len; i > start; --i) {
        if (p.value[i - 1] == '.') {
            end = i - 1;
            break;
        }
    }
    return String{p.value + start, end - start};
}

char* shader_asset_cooked_path(const char* path, Allocator* a) {
    // Only leading white space is trimmed; trailing white space stays inside the text that
    // file_stem reads.
    String trimmed = str_trim_left(str_from_cstr(path));
    String stem = file_stem(trimmed);
    KX_FORMAT_ARGS(args, fa_str(stem.value, stem.len), fa_cstr(RENDERER_SHADER_BACKEND));
    return format_alloc(a, "cooked/shaders/%_%.kxa", &args);
}

// A shader name is one file-name part: no folder separators, no drive, no parent reference.
static b32 shader_name_safe(const char* name) {
    if (!name || !name[0]) return 0;
    for (const char* p = name; *p; ++p) {
        // A single '.' is allowed (as in "sky.v2"); reading p[1] is in bounds because p[0] is not
        // NUL, so p[1] is at worst the terminator.
        if (*p == '/' || *p == '\\' || *p == ':' || (p[0] == '.' && p[1] == '.')) return 0;
    }
    return 1;
}

char* renderer_shader_path(const char* name, u64 key, Allocator* a) {
    if (!shader_name_safe(name)) {
        LOG_ERROR("rendering", "renderer_shader_path: shader name '%' is not a plain file name", fa_cstr(name ? name : ""));
        return nullptr;
    }
    // A key of 0 is what material_keywords_hash returns for an empty keyword list, so a pass
    // without keywords maps to the unkeyed file.
    if (key == 0) {
        KX_FORMAT_ARGS(args, fa_cstr(name), fa_cstr(RENDERER_SHADER_BACKEND));
        return format_alloc(a, "cooked/shaders/%_%.kxa", &args);
    }
    KX_FORMAT_ARGS(args, fa_cstr(name), fa_hex(key), fa_cstr(RENDERER_SHADER_BACKEND));
    return format_alloc(a, "cooked/shaders/%_%_%.kxa", &args);
}

// Lists hold a few dozen keywords at most: insertion sort, strcmp compares bytes as unsigned.
static void keywords_sort(const char** list, u32 count) {
    // Stable insertion sort: ["b", "a", "ab"] becomes ["a", "ab", "b"], since a prefix compares
    // below any longer text that starts with it.
    for (u32 i = 1; i < count; ++i) {
        const char* k = list[i];
        u32 j = i;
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
    // A full list stays full, and a keyword already present leaves the count unchanged without
    // allocating.
    if (count == MATERIAL_KEYWORDS_FULL || keywords_contain(list, count, keyword)) return count;
    // The capacity is checked before writing, so on overflow nothing past `count` is touched.
    if (count >= capacity) {
        LOG_ERROR("renderer", "material keywords: '%' does not fit a list of %", fa_cstr(keyword), fa_u32(capacity));
        return MATERIAL_KEYWORDS_FULL;
    }
    list[count] = str_dup_len(a, keyword, cstr_len(keyword));
    return count + 1;
}

u32 material_keywords_collect(const MaterialKeywordBlob* keywords, u32 count, const char** list, u32 capacity, Allocator* a) {
    u32 named = 0;
    // Named keywords are counted first, so an overflow is reported before any allocation and the
    // list is never partly filled.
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
        // A keyword with a value becomes "NAME_VALUE": name "QUALITY" with value "HIGH" gives
        // "QUALITY_HIGH".
        if (value.len == 0) {
            list[n++] = str_dup_len(a, name.value, name.len);
        } else {
            KX_FORMAT_ARGS(args, fa_str(name.value, name.len), fa_str(value.value, value.len));
            list[n++] = format_alloc(a, "%_%", &args);
        }
    }
    keywords_sort(list, n);
    return n;
}

u32 material_keywords_add_renderer(const char** list, u32 count, u32 capacity, b32 gbuffer, b32 taau, b32 view_modes,
                                   Allocator* a) {
    // TAAU on its own also adds KX_RENDERER_GBUFFER. Should this add return
    // MATERIAL_KEYWORDS_FULL, the two adds after it return it unchanged because keywords_add tests
    // for it first.
    if (gbuffer || taau) count = keywords_add(list, count, capacity, "KX_RENDERER_GBUFFER", a);
    if (taau) count = keywords_add(list, count, capacity, "KX_RENDERER_TAAU", a);
    if (view_modes) count = keywords_add(list, count, capacity, "KX_RENDERER_VIEW_MODES", a);
    // MATERIAL_KEYWORDS_FULL is not a count, so the sort runs only on a real list length.
    if (count != MATERIAL_KEYWORDS_FULL) keywords_sort(list, count);
    return count;
}

u32 material_keywords_add_alpha_coverage(const char** list, u32 count, u32 capacity, b32 gbuffer, u32 mode, Allocator* a) {
    // With the G-buffer or with mode 0 nothing is added; a full list is returned as it came.
    if (count == MATERIAL_KEYWORDS_FULL || gbuffer || mode == 0) return count;
    count = keywords_add(list, count, capacity, mode == 1 ? "KX_RENDERER_ALPHA_COVERAGE_HW" : "KX_RENDERER_ALPHA_COVERAGE_MASK", a);
    if (count != MATERIAL_KEYWORDS_FULL) keywords_sort(list, count);
    return count;
}

u64 material_keywords_hash(const char* const* list, u32 count) {
    if (count == 0) return 0;
    u64 h = FNV1A64_BASIS;
    for (u32 i = 0; i < count; ++i) {
        // The separator keeps neighbouring keywords apart: ["ab", "c"] hashes "ab|c" and ["a",
        // "bc"] hashes "a|bc", so the two differ.
        if (i > 0) h = fnv1a64_continue(h, "|", 1);
        h = fnv1a64_continue(h, list[i], cstr_len(list[i]));
    }
    return h;
}

// ---------------------------------------------------------------------------------------------
// Reflection

// One blob array as the reader takes it: its element type, size and the descriptor's capacity.
struct ReflectArray {
    const BlobArray* array;
    const char* type;
    u32 size;
    // For the bytecode arrays the capacity is 0xFFFFFFFF, so any length passes the capacity test.
    u32 capacity;
};

enum { REFLECT_ARRAYS = 7 };

static void reflect_arrays(const ShaderVariantBlobAsset* b, ReflectArray out[REFLECT_ARRAYS]) {
    // Each type string must hash, with fnv1a32, to the typehash stored in the blob;
    // reflect_array_fault compares the two.
    out[0] = {&b->vs_bytecode, "u8", 1, 0xFFFFFFFFu};
    out[1] = {&b->fs_bytecode, "u8", 1, 0xFFFFFFFFu};
    out[2] = {&b->uniform_blocks, "GpuUniformBlockDesc", sizeof(GpuUniformBlockDesc), GPU_MAX_UNIFORM_BLOCKS};
    out[3] = {&b->srv_buffers, "GpuStructuredBufferDesc", sizeof(GpuStructuredBufferDesc), GPU_MAX_SRV_BUFFERS};
    out[4] = {&b->texture_bindings, "GpuTextureBindingDesc", sizeof(GpuTextureBindingDesc), GPU_MAX_TEXTURE_BINDINGS};
    out[5] = {&b->sampler_bindings, "GpuSamplerBindingDesc", sizeof(GpuSamplerBindingDesc), GPU_MAX_SAMPLER_BINDINGS};
    out[6] = {&b->vertex_attrs, "GpuVertexAttr", sizeof(GpuVertexAttr), GPU_MAX_VERTEX_ATTRS};
}

template <typename T>
static u32 copy_array(const BlobArray* array, const char* type, T* items, u32 capacity) {
    u32 n = 0;
    const T* src = (const T*)blob_ptr_get(array, type, (u32)sizeof(T), &n);
    // The capacity is asserted before the memcpy, so an oversized embedded array stops here rather
    // than overrunning the description.
    KX_ASSERTF(n <= capacity, "assert triggered: renderer_read_shader_reflection: % % entries, the pipeline description holds %",
               fa_u32(n), fa_cstr(type), fa_u32(capacity));
    if (n) memcpy(items, src, (u64)n * sizeof(T));
    return n;
}

static void stage_code(const BlobArray* array, b32 present, const u8** code, u32* len) {
    // An absent stage leaves code and length as they were; renderer_read_shader_reflection zeroes
    // them first, so they read as null and 0.
    if (!present) return;
    u32 n = 0;
    *code = (const u8*)blob_ptr_get(array, "u8", 1, &n);
    *len = n;
}

void renderer_read_shader_reflection(const ShaderVariantBlobAsset* b, const char* name, const ShaderPipelineStateBlob* state,
                                     GpuPipelineDesc* desc) {
    // Zeroing comes first so that absent stages and every field not set below start at zero.
    memset(desc, 0, sizeof *desc);
    // Only the pointer is stored: the name text must outlive the description.
    desc->name = name;
    stage_code(&b->vs_bytecode, b->has_vs, &desc->vs_code, &desc->vs_code_len);
    stage_code(&b->fs_bytecode, b->has_fs, &desc->fs_code, &desc->fs_code_len);
    desc->cull_mode = state->cull_mode;
    desc->depth_test = state->depth_test;
    desc->depth_write = state->depth_write;
    desc->uniform_blocks.count = copy_array(&b->uniform_blocks, "GpuUniformBlockDesc", desc->uniform_blocks.items, GPU_MAX_UNIFORM_BLOCKS);
    u32 n = copy_array(&b->srv_buffers, "GpuStructuredBufferDesc", desc->srv_buffers.items, GPU_MAX_SRV_BUFFERS);
    GpuStructuredBufferDesc* srv = desc->srv_buffers.items;
    // Stable insertion sort by binding: bindings 3, 1, 2 become 1, 2, 3.
    // renderer_classify_binding_roles assigns roles by index, so the roles follow this sorted
    // order.
    for (u32 i = 1; i < n; ++i) {
        GpuStructuredBufferDesc item = srv[i];
        u32 j = i;
        for (; j > 0 && srv[j - 1].binding > item.binding; --j) srv[j] = srv[j - 1];
        srv[j] = item;
    }
    desc->srv_buffers.count = n;
    desc->texture_bindings.count =
        copy_array(&b->texture_bindings, "GpuTextureBindingDesc", desc->texture_bindings.items, GPU_MAX_TEXTURE_BINDINGS);
    desc->sampler_bindings.count =
        copy_array(&b->sampler_bindings, "GpuSamplerBindingDesc", desc->sampler_bindings.items, GPU_MAX_SAMPLER_BINDINGS);
    desc->vertex_layout.stride = b->vertex_stride;
    desc->vertex_layout.attrs.count = copy_array(&b->vertex_attrs, "GpuVertexAttr", desc->vertex_layout.attrs.items, GPU_MAX_VERTEX_ATTRS);
    desc->push_constants_size = b->push_constants_size;
    desc->push_constants_stage = b->push_constants_stage;
    desc->push_constants_binding = b->push_constants_binding;
    desc->push_constants_base_instance = b->push_constants_base_instance;
    desc->has_srv_heap = b->has_srv_heap;
    desc->fs_output_mask = b->fs_output_mask;
}

// Why an array of a file's variant cannot be read, or null when it can.
static const char* reflect_array_fault(const ReflectArray* a, const u8* base, u64 blob_size, u32* count) {
    const BlobArray* p = a->array;
    *count = 0;
    // An empty array is accepted whatever its type fields hold.
    if (p->size == 0) return nullptr;
    // Because the element size is checked against the expected size first, type_size is never 0 by
    // the time the modulo below runs.
    if (p->typehash != fnv1a32_cstr(a->type) || p->type_size != a->size) return "has the wrong element type";
    if (p->size % p->type_size) return "is not a whole number of elements";
    // The offset counts from the BlobArray field itself: a field at byte 40 with offset 200 and
    // size 64 starts at 240 and needs blob_size of at least 304. Signed arithmetic catches a
    // negative start.
    i64 start = (i64)((const u8*)p - base) + p->offset;
    if (start < 0 || (u64)start + p->size > blob_size) return "lies outside the blob";
    *count = p->size / p->type_size;
    if (*count > a->capacity) return "holds more entries than a pipeline description";
    return nullptr;
}

b32 renderer_read_cooked_shader_reflection(const ShaderVariantBlobAsset* b, u64 blob_size, const char* asset, const char* name,
                                           const ShaderPipelineStateBlob* state, GpuPipelineDesc* desc) {
    // The fixed part of the blob must be entirely present before any of its array fields is read.
    if (blob_size < sizeof(ShaderVariantBlobAsset)) {
        LOG_ERROR("rendering", "renderer_read_cooked_shader_reflection: % is % bytes, a shader variant needs %", fa_cstr(asset),
                  fa_u64(blob_size), fa_u32((u32)sizeof(ShaderVariantBlobAsset)));
        return 0;
    }
    ReflectArray arrays[REFLECT_ARRAYS];
    reflect_arrays(b, arrays);
    // Every array is checked before anything is written, so a refused blob leaves `desc`
    // unchanged.
    for (const ReflectArray& a : arrays) {
        u32 count = 0;
        const char* fault = reflect_array_fault(&a, (const u8*)b, blob_size, &count);
        if (fault) {
            LOG_ERROR("rendering", "renderer_read_cooked_shader_reflection: % refused: its % array % (% entries, capacity %)", fa_cstr(asset),
                      fa_cstr(a.type), fa_cstr(fault), fa_u32(count), fa_u32(a.capacity));
            return 0;
        }
    }
    renderer_read_shader_reflection(b, name, state, desc);
    return 1;
}

struct RoleName {
    const char* name;
    u32 role;
};

// Several names can map to one role, such as _MaterialData and _MaterialDataFS. A name missing
// from this table becomes the caller's default.
static const RoleName k_srv_roles[] = {
    {"_DrawData", MAT_SRV_DRAW_DATA},         {"_InstanceIndices", MAT_SRV_INSTANCE_INDICES},
    {"_VertexData", MAT_SRV_VERTEX_DATA},     {"_MaterialData", MAT_SRV_MATERIAL_DATA},
    {"_MaterialDataFS", MAT_SRV_MATERIAL_DATA}, {"_Transforms", MAT_SRV_TRANSFORMS},
    {"_BonePalette", MAT_SRV_BONE_DATA},      {"_BSData", MAT_SRV_BS_DATA},
    {"_BSWeights", MAT_SRV_BS_WEIGHTS},       {"_ShadowIndices", MAT_SRV_SHADOW_INDICES},
    {"_ShadowDrawBuffer", MAT_SRV_SHADOW_INDICES},
};
static const RoleName k_ub_roles[] = {
    {"_SceneParams", MAT_UB_SCENE},    {"_SceneParamsFS", MAT_UB_SCENE}, {"_ShadowPassParams", MAT_UB_SHADOW_PASS},
    {"_DrawParams", MAT_UB_DRAW_PARAMS}, {"_FinalParams", MAT_UB_FINAL}, {"_KxLighting", MAT_UB_LIGHTING},
};

// Each table name is hashed on every call and the first match wins; if two names shared a hash,
// the earlier entry would be chosen.
static u32 role_of(u32 hash, const RoleName* table, u32 count, u32 otherwise) {
    for (u32 i = 0; i < count; ++i) {
        if (fnv1a32_cstr(table[i].name) == hash) return table[i].role;
    }
    return otherwise;
}

void renderer_classify_binding_roles(const GpuPipelineDesc* desc, u32 srv_semantics[MATERIAL_SRV_SEMANTICS],
                                     u32 ub_semantics[MATERIAL_UB_SEMANTICS]) {
    // Clearing first sets every entry beyond the reflected counts to 0 (MAT_SRV_NONE,
    // MAT_UB_NONE).
    memset(srv_semantics, 0, MATERIAL_SRV_SEMANTICS * sizeof(u32));
    memset(ub_semantics, 0, MATERIAL_UB_SEMANTICS * sizeof(u32));
    // Buffers past index 15 and blocks past index 11 get no role.
    for (u32 i = 0; i < desc->srv_buffers.count && i < MATERIAL_SRV_SEMANTICS; ++i) {
        srv_semantics[i] = role_of(desc->srv_buffers.items[i].name_hash, k_srv_roles, KX_ARRAY_COUNT(k_srv_roles), MAT_SRV_EXTERNAL);
    }
    for (u32 i = 0; i < desc->uniform_blocks.count && i < MATERIAL_UB_SEMANTICS; ++i) {
        ub_semantics[i] = role_of(desc->uniform_blocks.items[i].name_hash, k_ub_roles, KX_ARRAY_COUNT(k_ub_roles), MAT_UB_NAMED);
    }
}

void renderer_classify_bindings(RendererState* r, MaterialDesc* material, const GpuPipelineDesc* pipeline) {
    (void)r;
    renderer_classify_binding_roles(pipeline, material->srv_semantics, material->ub_semantics);
}
