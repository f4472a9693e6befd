// Dependencies of materials and particle materials: per shader pass its material shader
// description, its compiled variant and its source, then the textures of the properties.
#include "engine/rendering/materials/renderer_material_hooks.h"

#include "app/kx_app.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/asset_validate.h"
#include "engine/assets/material_blob.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// Byte offsets into a ParticleMaterialBlobAsset record, read and written through raw pointers by
// the particle hooks: the source path's StringBlob, the three handle words the finish hook fills,
// and the properties BlobArray. They must match the record's layout. particle_material_blob_ok
// only checks that the record reaches past the properties array.
enum {
    PARTICLE_MATERIAL_SOURCE = 56,
    PARTICLE_MATERIAL_SHADER_HANDLE = 80,
    PARTICLE_MATERIAL_SIM_VARIANT_HANDLE = 88,
    PARTICLE_MATERIAL_RENDER_VARIANT_HANDLE = 96,
    PARTICLE_MATERIAL_PROPERTIES = 156,
};

// The registry slot of the renderer, found once and kept for the life of the process; the slot
// is searched again while it is -1 and when it no longer holds the renderer (a host that was shut
// down and made again may order its registry differently).
static i32 material_renderer_slot = -1;

// Entries are matched by the FNV-1a 32 hash of "RendererState", computed on the first call only.
// The result is null when there is no app or no such entry; the hooks then choose the variants
// with every mode off. A failed search leaves the cached slot as it was.
static RendererState* material_find_renderer(void) {
    static const u32 hash = fnv1a32_cstr("RendererState");
    KxApp* app = kx_app_get();
    if (!app) return nullptr;
    const KxEngineSystemRegistry* r = &app->systems;
    i32 slot = material_renderer_slot;
    if (slot < 0 || (u32)slot >= r->count || r->entries[slot].name_hash != hash) {
        slot = -1;
        for (u32 i = 0; i < r->count; ++i) {
            if (r->entries[i].name_hash == hash) {
                slot = (i32)i;
                break;
            }
        }
        if (slot < 0) return nullptr;
        material_renderer_slot = slot;
    }
    return (RendererState*)r->entries[slot].pointer;
}

// The stem is duplicated into `a` with its length, so it lives as long as the dependency paths
// built from it.
static String stem_of(String path, Allocator* a) {
    String stem = path_basename(path_filename(path), a);
    String copy = {str_dup_len(a, stem.value, stem.len), stem.len};
    return copy;
}

// Formats `fmt` with the stem as its single argument into a string allocated from `a`;
// "/shaders/%_material.kxt" with the stem "sky" gives "/shaders/sky_material.kxt".
static const char* stem_path(Allocator* a, const char* fmt, String stem) {
    String out;
    KX_FORMAT_ARGS(args, fa_str(stem.value, stem.len));
    sb_printf_alloc(&out, a, fmt, &args);
    return out.value;
}

// The records the hooks read, checked before any is followed (the blob types have no reflection).
static b32 keywords_ok(const void* blob, const BlobArray* keywords) {
    // The array must lie inside the blob and be typed MaterialKeywordBlob. Then every name and
    // value string is checked, so later readers can follow them. An empty array passes.
    if (!asset_blob_array_ok(blob, keywords, "MaterialKeywordBlob", sizeof(MaterialKeywordBlob))) return 0;
    u32 count = 0;
    const MaterialKeywordBlob* k = BLOB_ARRAY_GET(MaterialKeywordBlob, keywords, &count);
    for (u32 i = 0; i < count; ++i) {
        if (!asset_blob_string_ok(blob, &k[i].name) || !asset_blob_string_ok(blob, &k[i].value)) return 0;
    }
    return 1;
}

// Beyond the array itself, only texture properties are checked: their value bytes are read as a
// StringBlob path, which list_texture_properties follows later.
static b32 properties_ok(const void* blob, const BlobArray* properties) {
    if (!asset_blob_array_ok(blob, properties, "MaterialPropertyBlob", sizeof(MaterialPropertyBlob))) return 0;
    u32 count = 0;
    const MaterialPropertyBlob* p = BLOB_ARRAY_GET(MaterialPropertyBlob, properties, &count);
    for (u32 i = 0; i < count; ++i) {
        if (p[i].type == MAT_PROP_TEXTURE && !asset_blob_string_ok(blob, (const StringBlob*)p[i].value)) return 0;
    }
    return 1;
}

// Checks the record, the shader source path, the material-wide keywords, the properties and the
// passes array, then each pass's source and keywords. Any failure makes both material hooks give
// up: the listing hook returns an empty list and the finish hook returns null.
static b32 material_blob_ok(const MaterialBlobAsset* m) {
    if (!asset_blob_record_ok(m, m, sizeof *m) || !asset_blob_string_ok(m, &m->shader_source.path) ||
        !keywords_ok(m, &m->keywords) || !properties_ok(m, &m->properties) ||
        !asset_blob_array_ok(m, &m->passes, "MaterialPassBlob", sizeof(MaterialPassBlob))) {
        return 0;
    }
    u32 count = 0;
    const MaterialPassBlob* passes = BLOB_ARRAY_GET(MaterialPassBlob, &m->passes, &count);
    for (u32 i = 0; i < count; ++i) {
        if (!asset_blob_string_ok(m, &passes[i].source) || !keywords_ok(m, &passes[i].keywords)) return 0;
    }
    return 1;
}

// The size checked is the properties offset plus one BlobArray. That is the smallest record
// holding every field read through the offsets, the handle words included.
static b32 particle_material_blob_ok(const void* blob) {
    const u8* base = (const u8*)blob;
    return asset_blob_record_ok(blob, blob, PARTICLE_MATERIAL_PROPERTIES + (u32)sizeof(BlobArray)) &&
           asset_blob_string_ok(blob, (const StringBlob*)(base + PARTICLE_MATERIAL_SOURCE)) &&
           properties_ok(blob, (const BlobArray*)(base + PARTICLE_MATERIAL_PROPERTIES));
}

static void log_malformed(const char* fn) {
    LOG_ERROR("assets", "%: malformed blob: a string or array lies outside it or names another type", fa_cstr(fn));
}

// Only keywords with a non-empty name count, so unnamed entries never count against
// MATERIAL_KEYWORDS_DECLARED_MAX.
static u32 named_keyword_count(const BlobArray* keywords) {
    u32 count = 0, named = 0;
    const MaterialKeywordBlob* k = BLOB_ARRAY_GET(MaterialKeywordBlob, keywords, &count);
    for (u32 i = 0; i < count; ++i) named += k[i].name.len != 0;
    return named;
}

// The first pass whose declared keywords do not leave room for the renderer's, or -1.
static i32 material_overfull_pass(const MaterialPassBinding* passes, u32 pass_count) {
    for (u32 i = 0; i < pass_count; ++i) {
        if (named_keyword_count(passes[i].keywords) > MATERIAL_KEYWORDS_DECLARED_MAX) return (i32)i;
    }
    return -1;
}

// A texture property with an empty path has no dependency, and its value is left untouched.
// texture_property_count, list_texture_properties and store_texture_handles all use this one test,
// which keeps the k-th listed path paired with the k-th returned handle.
static b32 is_texture_property(const MaterialPropertyBlob* p) {
    const StringBlob* path = (const StringBlob*)p->value;
    return p->type == MAT_PROP_TEXTURE && path->len != 0;
}

static u32 texture_property_count(const MaterialPropertyBlob* props, u32 count) {
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) n += is_texture_property(&props[i]);
    return n;
}

// Paths are written from `at` onward in property order, the same order store_texture_handles reads
// the handles back.
static void list_texture_properties(AssetDependency* items, u32 at, const MaterialPropertyBlob* props, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (is_texture_property(&props[i])) items[at++].path = blob_string_get((const StringBlob*)props[i].value).value;
    }
}

// Stops when the handles run out, so texture properties past the last handle get none. Each handle
// is stored into the property's value at MATERIAL_PROPERTY_TEXTURE_HANDLE.
static void store_texture_handles(MaterialPropertyBlob* props, u32 count, u32 at, const AssetHandle* handles, u32 handle_count) {
    for (u32 i = 0; i < count && at < handle_count; ++i) {
        if (!is_texture_property(&props[i])) continue;
        blob_store_u64(props[i].value + MATERIAL_PROPERTY_TEXTURE_HANDLE, handles[at++]);
    }
}

u32 material_pass_list_dependencies(AssetDependencyList* list, u32 first, const StringBlob* source, const BlobArray* keywords,
                                    b32 gbuffer, b32 taau, b32 view_modes, u32 alpha_coverage_mode, Allocator* a) {
    u32 keyword_count = 0;
    const MaterialKeywordBlob* declared = BLOB_ARRAY_GET(MaterialKeywordBlob, keywords, &keyword_count);
    String n = blob_string_get(source);
    u32 named = named_keyword_count(keywords);
    // The check repeats material_overfull_pass so that a direct caller also gets the ERROR line
    // and nothing filled.
    if (named > MATERIAL_KEYWORDS_DECLARED_MAX) {
        LOG_ERROR("assets", "material_pass_list_dependencies: pass '%' declares % keywords, at most % fit", fa_str(n.value, n.len),
                  fa_u32(named), fa_u32(MATERIAL_KEYWORDS_DECLARED_MAX));
        return 0;
    }
    // The stem is taken from `a` before the scratch scope opens, so it survives temp_end and backs
    // both paths built from it.
    String stem = stem_of(n, a);

    Arena* arena = tctx_scratch(a);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    const char* words[MATERIAL_KEYWORD_LIST_MAX];
    const u32 cap = KX_ARRAY_COUNT(words);
    // Keywords are gathered in order: the declared ones, then the renderer's (G-buffer, TAAU, view
    // modes), then alpha coverage. The result is tested once against MATERIAL_KEYWORDS_FULL after
    // the last step.
    u32 count = material_keywords_collect(declared, keyword_count, words, cap, &scratch);
    count = material_keywords_add_renderer(words, count, cap, gbuffer, taau, view_modes, &scratch);
    count = material_keywords_add_alpha_coverage(words, count, cap, gbuffer, alpha_coverage_mode, &scratch);
    if (count == MATERIAL_KEYWORDS_FULL) {
        temp_end(&scope);
        return 0;
    }
    // The key covers the final word list and must be taken before temp_end frees the texts;
    // renderer_shader_path uses it to name the compiled variant.
    u64 key = material_keywords_hash(words, count);
    temp_end(&scope);

    // The entries are the material shader description at 0, the variant at 1, and at 2 the source
    // path, which points into the blob. material_finish reads the handles back in this order.
    AssetDependency* items = list->items + first;
    items[0].path = stem_path(a, "/shaders/%_material.kxt", stem);
    items[1].path = renderer_shader_path(stem.value, key, a);
    items[2].path = n.value;
    return 3;
}

AssetDependencyList* material_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32, Allocator* a) {
    MaterialBlobAsset* m = (MaterialBlobAsset*)blob;
    // The list starts empty, so every early return gives no dependencies.
    list->items = nullptr;
    list->count = 0;
    if (!material_blob_ok(m)) {
        log_malformed("material_list_dependencies");
        return list;
    }
    u32 prop_count = 0;
    const MaterialPropertyBlob* props = BLOB_ARRAY_GET(MaterialPropertyBlob, &m->properties, &prop_count);
    u32 textures = texture_property_count(props, prop_count);
    MaterialPassBinding passes[MATERIAL_MAX_PASS_BINDINGS];
    u32 pass_count = material_blob_pass_bindings(m, passes, MATERIAL_MAX_PASS_BINDINGS);
    // Three entries per pass come first, then one per texture. For example, 2 passes and 3
    // textures give 9 entries: the passes at 0..5 and the textures at 6..8.
    u32 total = textures + 3 * pass_count;
    if (total == 0) return list;
    // The whole material is refused before anything is allocated, so no pass lists a partial set.
    i32 overfull = material_overfull_pass(passes, pass_count);
    if (overfull >= 0) {
        String src = blob_string_get(passes[overfull].source);
        LOG_ERROR("assets", "material_list_dependencies: pass '%' declares % keywords, at most % fit; the material fails",
                  fa_str(src.value, src.len), fa_u32(named_keyword_count(passes[overfull].keywords)),
                  fa_u32(MATERIAL_KEYWORDS_DECLARED_MAX));
        return list;
    }

    // With no renderer registered, every mode stays off and alpha stays 0.
    b32 g = 0, u = 0, v = 0;
    u32 alpha = 0;
    if (RendererState* r = material_find_renderer()) {
        g = renderer_gbuffer_enabled(r) ? 1 : 0;
        u = renderer_taau_enabled(r) ? 1 : 0;
        v = renderer_view_modes_enabled(r) ? 1 : 0;
        // The renderer's alpha coverage mode applies only to materials that ask for
        // alpha_to_coverage and have an alpha cutoff.
        if (m->alpha_to_coverage && m->alpha_cutoff) alpha = renderer_alpha_coverage_mode(r);
    }

    list->items = (AssetDependency*)allocator_alloc(a, (u64)total * sizeof(AssetDependency), 16, 1);
    u32 i = 0;
    for (u32 p = 0; p < pass_count; ++p) {
        // Shadow passes get the variant with every renderer mode off and no alpha coverage,
        // whatever the renderer runs.
        b32 s = passes[p].phase != MATERIAL_PASS_PHASE_SHADOW;
        i += material_pass_list_dependencies(list, i, passes[p].source, passes[p].keywords, g && s, u && s, v && s, s ? alpha : 0, a);
    }
    // Textures are listed from the index where the last pass ended.
    list_texture_properties(list->items, i, props, prop_count);
    list->count = total;
    return list;
}

void* material_finish(AssetFinishContext* context) {
    MaterialBlobAsset* m = (MaterialBlobAsset*)context->blob;
    // A malformed blob gives null, matching the empty list the listing hook returned for it.
    if (!material_blob_ok(m)) return nullptr;
    MaterialPassBinding passes[MATERIAL_MAX_PASS_BINDINGS];
    u32 pass_count = material_blob_pass_bindings(m, passes, MATERIAL_MAX_PASS_BINDINGS);
    // The listing hook refused this material and said why; it must not become ready without its
    // passes' variants.
    if (material_overfull_pass(passes, pass_count) >= 0) return nullptr;
    // With no handle array, `have` is 0 and neither passes nor textures receive handles.
    u32 have = context->dependency_handles ? context->dependency_count : 0;
    u32 i = 0;
    // Each pass uses three handles, but the third (the source) is not stored. The loop stops once
    // fewer than three handles remain, and the textures take their handles from where it stopped.
    for (u32 p = 0; p < pass_count && i + 3 <= have; ++p, i += 3) {
        blob_store_u64(passes[p].material_shader_handle, context->dependency_handles[i]);
        blob_store_u64(passes[p].variant_handle, context->dependency_handles[i + 1]);
    }
    u32 prop_count = 0;
    MaterialPropertyBlob* props = BLOB_ARRAY_GET(MaterialPropertyBlob, &m->properties, &prop_count);
    store_texture_handles(props, prop_count, i, context->dependency_handles, have);
    return context->blob;
}

AssetDependencyList* particle_material_list_dependencies(AssetDependencyList* list, const void* blob, u32, b32, Allocator* a) {
    const u8* base = (const u8*)blob;
    list->items = nullptr;
    list->count = 0;
    if (!particle_material_blob_ok(blob)) {
        log_malformed("particle_material_list_dependencies");
        return list;
    }
    u32 prop_count = 0;
    const MaterialPropertyBlob* props = (const MaterialPropertyBlob*)blob_ptr_get(
        (const BlobPtr*)(base + PARTICLE_MATERIAL_PROPERTIES), "MaterialPropertyBlob", sizeof(MaterialPropertyBlob), &prop_count);
    u32 textures = texture_property_count(props, prop_count);
    String n = blob_string_get((const StringBlob*)(base + PARTICLE_MATERIAL_SOURCE));
    // A particle material with a source lists four shader entries: the description, the compute
    // variant "<stem>_cs", the render variant (both with key 0, so no keywords) and the source.
    // Textures follow from index 4.
    u32 shaders = n.len != 0 ? 4 : 0;
    u32 total = shaders + textures;
    if (total == 0) return list;
    list->items = (AssetDependency*)allocator_alloc(a, (u64)total * sizeof(AssetDependency), 16, 1);
    if (shaders) {
        String stem = stem_of(n, a);
        list->items[0].path = stem_path(a, "/shaders/%_material.kxt", stem);
        // With the stem "smoke" this names renderer_shader_path("smoke_cs", 0), next to the render
        // variant renderer_shader_path("smoke", 0).
        list->items[1].path = renderer_shader_path(stem_path(a, "%_cs", stem), 0, a);
        list->items[2].path = renderer_shader_path(stem.value, 0, a);
        list->items[3].path = n.value;
    }
    list_texture_properties(list->items, shaders, props, prop_count);
    list->count = total;
    return list;
}

void* particle_material_finish(AssetFinishContext* context) {
    u8* base = (u8*)context->blob;
    if (!particle_material_blob_ok(base)) return nullptr;
    u32 have = context->dependency_handles ? context->dependency_count : 0;
    u32 i = 0;
    // All four shader handles must be present. The fourth (the source) is not stored, and `i`
    // moves past it to the first texture handle.
    if (((const StringBlob*)(base + PARTICLE_MATERIAL_SOURCE))->len != 0 && have > 3) {
        blob_store_u64(base + PARTICLE_MATERIAL_SHADER_HANDLE, context->dependency_handles[0]);
        blob_store_u64(base + PARTICLE_MATERIAL_SIM_VARIANT_HANDLE, context->dependency_handles[1]);
        blob_store_u64(base + PARTICLE_MATERIAL_RENDER_VARIANT_HANDLE, context->dependency_handles[2]);
        i = 4;
    }
    u32 prop_count = 0;
    MaterialPropertyBlob* props = (MaterialPropertyBlob*)blob_ptr_get((const BlobPtr*)(base + PARTICLE_MATERIAL_PROPERTIES),
                                                                      "MaterialPropertyBlob", sizeof(MaterialPropertyBlob), &prop_count);
    store_texture_handles(props, prop_count, i, context->dependency_handles, have);
    return context->blob;
}

void renderer_register_asset_hooks(AssetSystem* system) {
    // Hooks are keyed by the FNV-1a 32 hash of each blob type's name.
    asset_type_set_hooks(system, fnv1a32_cstr("MaterialBlobAsset"), material_finish, material_list_dependencies);
    asset_type_set_hooks(system, fnv1a32_cstr("ParticleMaterialBlobAsset"), particle_material_finish,
                         particle_material_list_dependencies);
}

void renderer_register_shader_paths(AssetSystem* system) { asset_register_cook_hooks(system, ".glsl", shader_asset_cooked_path); }
