// Materials from cooked blobs (their keyword variants, passes and property values), the renderer's
// list of textures made from texture assets, and the texture unload hook.
//
// Cooked content is outside input: a pass whose layout differs from the material's, or a texture
// reference of another type, is skipped with an error naming the material, never fatal.
#include <string.h>

#include "engine/assets/asset_hooks.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/asset_validate.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "engine/rendering/renderer.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "lib/thread_context.h"

// KEYWORD_CAPACITY bounds the sorted keyword list of one variant key; GPU_FRAMES_IN_FLIGHT is how
// many frames a retired texture waits before it is destroyed.
enum { KEYWORD_CAPACITY = 24, GPU_FRAMES_IN_FLIGHT = 3 };

static const char* text_of(const StringBlob* s) {
    String t = blob_string_get(s);
    // Empty or null strings come back as "", so callers can strcmp and log the result without a
    // null check.
    return t.len && t.value ? t.value : "";
}

static const char* type_name(u32 type) {
    static const char* const k_names[] = {"MAT_PROP_FLOAT", "MAT_PROP_VEC2",  "MAT_PROP_VEC3",          "MAT_PROP_VEC4",
                                          "MAT_PROP_MAT4",  "MAT_PROP_TEXTURE", "MAT_PROP_COLOR3",      "MAT_PROP_COLOR4",
                                          "MAT_PROP_RENDER_TARGET", "MAT_PROP_UINT"};
    // Types outside the table print as MAT_PROP_UNKNOWN instead of reading past it.
    return type < KX_ARRAY_COUNT(k_names) ? k_names[type] : "MAT_PROP_UNKNOWN";
}

static u32 element_words(u32 type) {
    switch (type) {
        case MAT_PROP_VEC2: return 2;
        case MAT_PROP_VEC3:
        case MAT_PROP_COLOR3: return 3;
        case MAT_PROP_VEC4:
        case MAT_PROP_COLOR4: return 4;
        case MAT_PROP_MAT4: return 16;
        // FLOAT, TEXTURE, UINT and any other type take one u32 word.
        default: return 1;
    }
}

static u32 property_words(const MaterialShaderPropertyBlob* p) {
    // An array_count of 0 means a single element: a VEC3 with array_count 4 spans 12 words, and
    // with 0 it spans 3.
    return element_words(p->type) * (p->array_count ? p->array_count : 1u);
}

// ---------------------------------------------------------------------------------------------
// Checks of the cooked records read here (names included, which the load-time hooks do not read)

static b32 keywords_ok(const void* blob, const BlobArray* keywords) {
    // The array header is checked before its elements are read, so the loop below only walks
    // records inside the blob.
    if (!asset_blob_array_ok(blob, keywords, "MaterialKeywordBlob", sizeof(MaterialKeywordBlob))) return 0;
    u32 n = 0;
    const MaterialKeywordBlob* k = BLOB_ARRAY_GET(MaterialKeywordBlob, keywords, &n);
    for (u32 i = 0; i < n; ++i)
        if (!asset_blob_string_ok(blob, &k[i].name) || !asset_blob_string_ok(blob, &k[i].value)) return 0;
    return 1;
}

// Validates every string and array the material loaders read, stopping at the first bad one;
// returns 0 for a blob that must not be used.
b32 renderer_material_blob_ok(const MaterialBlobAsset* m) {
    if (!asset_blob_record_ok(m, m, sizeof *m) || !asset_blob_string_ok(m, &m->shader_source.path) || !keywords_ok(m, &m->keywords) ||
        !asset_blob_array_ok(m, &m->properties, "MaterialPropertyBlob", sizeof(MaterialPropertyBlob)) ||
        !asset_blob_array_ok(m, &m->passes, "MaterialPassBlob", sizeof(MaterialPassBlob)))
        return 0;
    u32 n = 0;
    const MaterialPropertyBlob* p = BLOB_ARRAY_GET(MaterialPropertyBlob, &m->properties, &n);
    for (u32 i = 0; i < n; ++i) {
        if (!asset_blob_string_ok(m, &p[i].name)) return 0;
        // A texture property's value starts with a StringBlob holding the texture path, which
        // property application reads, so it is checked here too.
        if (p[i].type == MAT_PROP_TEXTURE && !asset_blob_string_ok(m, (const StringBlob*)(const void*)p[i].value)) return 0;
    }
    const MaterialPassBlob* passes = BLOB_ARRAY_GET(MaterialPassBlob, &m->passes, &n);
    for (u32 i = 0; i < n; ++i)
        if (!asset_blob_string_ok(m, &passes[i].source) || !keywords_ok(m, &passes[i].keywords)) return 0;
    return 1;
}

// Only the layout record, its property array and each property name are checked.
b32 renderer_material_layout_ok(const MaterialShaderBlobAsset* layout) {
    if (!asset_blob_record_ok(layout, layout, sizeof *layout) ||
        !asset_blob_array_ok(layout, &layout->properties, "MaterialShaderPropertyBlob", sizeof(MaterialShaderPropertyBlob)))
        return 0;
    u32 n = 0;
    const MaterialShaderPropertyBlob* p = BLOB_ARRAY_GET(MaterialShaderPropertyBlob, &layout->properties, &n);
    for (u32 i = 0; i < n; ++i)
        if (!asset_blob_string_ok(layout, &p[i].name)) return 0;
    return 1;
}

// Keywords of one pass into a sorted list; returns the variant key.
static u64 pass_variant_key(RendererState* r, const BlobArray* keywords, b32 with_renderer, u32 coverage, Allocator* a) {
    const char* list[KEYWORD_CAPACITY];
    u32 n = 0;
    const MaterialKeywordBlob* k = BLOB_ARRAY_GET(MaterialKeywordBlob, keywords, &n);
    u32 count = material_keywords_collect(k, n, list, KEYWORD_CAPACITY, a);
    // A keyword list that overflows the capacity is dropped whole, so the key is that of an empty
    // keyword set rather than of a truncated one.
    if (count == MATERIAL_KEYWORDS_FULL) count = 0;
    if (with_renderer) {
        u32 c = material_keywords_add_renderer(list, count, KEYWORD_CAPACITY, r->gbuffer_enabled, r->taau_enabled, r->view_modes_enabled, a);
        // Renderer and alpha-coverage keywords are added only when they fit; on overflow the list
        // keeps its previous count and the key lacks them.
        if (c != MATERIAL_KEYWORDS_FULL) count = c;
        c = material_keywords_add_alpha_coverage(list, count, KEYWORD_CAPACITY, r->gbuffer_enabled, coverage, a);
        if (c != MATERIAL_KEYWORDS_FULL) count = c;
    }
    return material_keywords_hash(list, count);
}

// Copies the blob's raw blend words straight into GpuBlendState, so the cooked layout must match
// that struct byte for byte.
static void set_blend(GpuBlendState* dst, const u32* words) { memcpy(dst, words, sizeof *dst); }

// Checks that a pass's layout agrees with the material's own; logs the first difference.
static b32 pass_layout_matches(const char* material, const char* source, const MaterialShaderBlobAsset* base,
                               const MaterialShaderBlobAsset* pass) {
    u32 nb = 0, np = 0;
    const MaterialShaderPropertyBlob* bp = BLOB_ARRAY_GET(MaterialShaderPropertyBlob, &base->properties, &nb);
    const MaterialShaderPropertyBlob* pp = BLOB_ARRAY_GET(MaterialShaderPropertyBlob, &pass->properties, &np);
    // Only properties the pass declares are checked, so a base property the pass does not use is
    // fine; matching is by exact name, with one scan of the base list per pass property.
    for (u32 i = 0; i < np; ++i) {
        const char* name = text_of(&pp[i].name);
        const MaterialShaderPropertyBlob* match = nullptr;
        for (u32 k = 0; k < nb && !match; ++k)
            if (strcmp(text_of(&bp[k].name), name) == 0) match = &bp[k];
        if (!match) {
            LOG_ERROR("rendering",
                      "material '%': pass shader '%' declares @material property '%' the base shader does not have — all passes share one "
                      "data slice; pass skipped",
                      fa_cstr(material), fa_cstr(source), fa_cstr(name));
            return 0;
        }
        // Offset and size must both match: a pass declaring a COLOR3 where the base has a VEC4 at
        // the same offset is 3 words against 4 and is refused.
        if (match->offset != pp[i].offset || property_words(match) != property_words(&pp[i])) {
            LOG_ERROR("rendering",
                      "material '%': pass shader '%' @material property '%' is at u32 offset % (% u32s) but the base shader has it at % (% "
                      "u32s) — layouts must match, all passes share one slice; pass skipped",
                      fa_cstr(material), fa_cstr(source), fa_cstr(name), fa_u32(pp[i].offset), fa_u32(property_words(&pp[i])),
                      fa_u32(match->offset), fa_u32(property_words(match)));
            return 0;
        }
    }
    return 1;
}

// A loaded variant is outside input: read with the checks of cooked variants, over the bytes its
// asset entry holds.
static b32 read_variant(AssetSystem* assets, u64 handle, const ShaderVariantBlobAsset* v, const char* name,
                        const ShaderPipelineStateBlob* state, GpuPipelineDesc* desc) {
    const AssetEntry* e = asset_get_entry(assets, handle);
    const char* path = asset_get_path(assets, handle);
    // The reflection is read only within the entry's byte size; a missing entry gives size 0, and
    // a missing path shows as "?" in logs.
    if (!renderer_read_cooked_shader_reflection(v, e ? e->size : 0, path ? path : "?", name, state, desc)) return 0;
    // A shader pipeline record binds at most 12 uniform blocks (more is fatal for code that builds
    // its own description); a cooked variant with more is refused here.
    if (desc->uniform_blocks.count > RENDERER_RECORD_BLOCKS) {
        LOG_ERROR("rendering", "renderer: shader variant % declares % uniform blocks, max %", fa_cstr(path ? path : "?"),
                  fa_u32(desc->uniform_blocks.count), fa_u32(RENDERER_RECORD_BLOCKS));
        return 0;
    }
    return 1;
}

RendererMaterialHandle renderer_create_material_from_asset(RendererState* r, AssetSystem* assets, MaterialBlobAsset* blob) {
    // Layout and variant are fetched before validation but used only after the blob and layout
    // checks below pass.
    const MaterialShaderBlobAsset* layout = (const MaterialShaderBlobAsset*)asset_get_blob(assets, blob->material_shader_handle);
    const ShaderVariantBlobAsset* variant = (const ShaderVariantBlobAsset*)asset_get_blob(assets, blob->variant_handle);
    if (!renderer_material_blob_ok(blob)) {
        LOG_ERROR("rendering", "renderer_create_material_from_asset: malformed material blob; not made");
        return 0;
    }
    const char* name = text_of(&blob->shader_source.path);
    // A missing layout is reported by the next check; only a present one is validated here.
    if (layout && !renderer_material_layout_ok(layout)) {
        LOG_ERROR("rendering", "renderer_create_material_from_asset: '%' has a malformed material layout; not made", fa_cstr(name));
        return 0;
    }
    if (!layout || !variant) {
        LOG_ERROR("rendering", "renderer_create_material_from_asset: '%' has no resident shader variant or material layout", fa_cstr(name));
        return 0;
    }
    // All descriptors and keyword lists come from thread scratch memory released by temp_end;
    // every return after this point must end the scope first.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    // The coverage mode is taken from the renderer only when the material both asks for
    // alpha-to-coverage and has a nonzero alpha_cutoff; otherwise it is 0.
    u32 coverage = blob->alpha_to_coverage && blob->alpha_cutoff ? r->alpha_coverage_mode : 0;
    MaterialDesc* d = (MaterialDesc*)arena_alloc(scratch, sizeof(MaterialDesc), 16, 1);
    // Defaults handed to the reflection reader (back-face culling, depth test and write on); the
    // material's own fixed state then overwrites them below.
    ShaderPipelineStateBlob state = {};
    state.cull_mode = GPU_CULL_BACK;
    state.depth_test = 1;
    state.depth_write = 1;
    if (!read_variant(assets, blob->variant_handle, variant, name, &state, &d->pipeline)) {
        LOG_ERROR("rendering", "renderer_create_material_from_asset: '%' has a malformed shader variant; not made", fa_cstr(name));
        temp_end(&scope);
        return 0;
    }
    d->pipeline.depth_test = blob->depth_test;
    d->pipeline.depth_write = blob->depth_write;
    d->pipeline.cull_mode = blob->cull_mode;
    // A depth_compare of 0 keeps what the reflection produced.
    if (blob->depth_compare) d->pipeline.depth_compare = blob->depth_compare;
    set_blend(&d->pipeline.blend, blob->blend);
    d->pipeline.depth_bias = blob->depth_bias;
    d->pipeline.slope_scaled_depth_bias = blob->slope_scaled_depth_bias;
    // The base variant's key includes the renderer keywords (gbuffer, TAAU, view modes) and alpha
    // coverage, so it changes with those renderer settings.
    d->variant_hash = pass_variant_key(r, &blob->keywords, 1, coverage, &a);
    d->is_transparent = blob->is_transparent;
    d->is_cutout = blob->alpha_cutoff;
    d->alpha_to_coverage = blob->alpha_to_coverage;
    d->is_gbuffer = r->gbuffer_enabled;
    d->is_taau = r->taau_enabled;
    renderer_material_layout_to_desc(layout, d);
    // The base material is created before its passes; the loop below adds pass pipelines to it by
    // handle.
    RendererMaterialHandle F = renderer_create_material(r, d);

    MaterialPassBinding passes[MATERIAL_MAX_PASS_BINDINGS];
    u32 pass_count = material_blob_pass_bindings(blob, passes, MATERIAL_MAX_PASS_BINDINGS);
    u32 pass_blob_count = 0;
    const MaterialPassBlob* pass_blobs = BLOB_ARRAY_GET(MaterialPassBlob, &blob->passes, &pass_blob_count);
    for (u32 k = 0; k < pass_count; ++k) {
        // Entries with pass_index -1 are the base shader, already compiled above.
        if (passes[k].pass_index < 0) continue;
        const MaterialPassBlob* P = &pass_blobs[passes[k].pass_index];
        const char* source = text_of(&P->source);
        const MaterialShaderBlobAsset* pl = (const MaterialShaderBlobAsset*)asset_get_blob(assets, blob_load_u64(P->material_shader_handle));
        const ShaderVariantBlobAsset* pv = (const ShaderVariantBlobAsset*)asset_get_blob(assets, blob_load_u64(P->variant_handle));
        if (!pl || !pv) {
            LOG_ERROR("rendering", "material '%': pass % shader '%' is not resident; pass skipped", fa_cstr(name),
                      fa_i32(passes[k].pass_index), fa_cstr(source));
            continue;
        }
        if (!renderer_material_layout_ok(pl)) {
            LOG_ERROR("rendering", "material '%': pass shader '%' has a malformed material layout; pass skipped", fa_cstr(name), fa_cstr(source));
            continue;
        }
        if (!pass_layout_matches(name, source, layout, pl)) continue;
        // Shadow passes get no renderer keywords and a fixed depth-only state; other passes take
        // the material's state, then the pass's own overrides.
        b32 shadow = P->phase == MATERIAL_PASS_PHASE_SHADOW;
        u64 key = pass_variant_key(r, &P->keywords, !shadow, coverage, &a);
        MaterialDesc* pd = (MaterialDesc*)arena_alloc(scratch, sizeof(MaterialDesc), 16, 1);
        ShaderPipelineStateBlob ps = {};
        ps.cull_mode = (u8)(shadow ? GPU_CULL_NONE : blob->cull_mode);
        ps.depth_test = 1;
        ps.depth_write = 1;
        if (!read_variant(assets, blob_load_u64(P->variant_handle), pv, source, &ps, &pd->pipeline)) {
            LOG_ERROR("rendering", "material '%': pass shader '%' has a malformed shader variant; pass skipped", fa_cstr(name), fa_cstr(source));
            continue;
        }
        renderer_material_layout_to_desc(pl, pd);
        GpuPipelineDesc* pp = &pd->pipeline;
        if (!shadow) {
            pp->depth_test = blob->depth_test;
            pp->depth_write = blob->depth_write;
            pp->cull_mode = blob->cull_mode;
            if (blob->depth_compare) pp->depth_compare = blob->depth_compare;
            set_blend(&pp->blend, blob->blend);
            pp->depth_bias = blob->depth_bias;
            pp->slope_scaled_depth_bias = blob->slope_scaled_depth_bias;
            // state_mask bits choose per-pass overrides: 1 cull, 2 depth compare, 4 depth write, 8
            // both depth biases, 16 blend; a mask of 5 overrides cull and depth write only.
            if (P->state_mask & 1) pp->cull_mode = P->cull_mode;
            if (P->state_mask & 2) pp->depth_compare = P->depth_compare;
            if (P->state_mask & 4) pp->depth_write = P->depth_write;
            if (P->state_mask & 8) {
                pp->depth_bias = P->depth_bias;
                pp->slope_scaled_depth_bias = P->slope_scaled_depth_bias;
            }
            if (P->state_mask & 16) set_blend(&pp->blend, P->blend);
            pd->is_gbuffer = r->gbuffer_enabled;
            pd->is_taau = r->taau_enabled;
            renderer_classify_bindings(r, pd, pp);
            pp->sample_count = r->sample_count;
            // Hardware alpha-to-coverage is enabled only in RENDERER_ALPHA_COVERAGE_HW mode; other
            // nonzero modes reach the shader only through the coverage keywords in the variant
            // key.
            pp->alpha_to_coverage = coverage == RENDERER_ALPHA_COVERAGE_HW;
            renderer_pipeline_desc_for_target(r, pp, r->gbuffer_enabled, r->taau_enabled, 0, 0);
        } else {
            pp->color_write_disabled = 1;
            pp->color_attachment_count = 0;
            pp->cull_mode = GPU_CULL_NONE;
            pp->depth_test = 1;
            pp->depth_write = 1;
            pp->depth_bias = blob->depth_bias;
            // A slope-scaled bias of 0 in the blob is replaced by -3.4 for shadow casters.
            pp->slope_scaled_depth_bias = blob->slope_scaled_depth_bias != 0.0f ? blob->slope_scaled_depth_bias : -3.4f;
            pp->depth_clip_disable = 1;
            pp->sample_count = 1;
            // Shadow passes render into the shadow atlas: no colour attachments, one sample, the
            // atlas depth format, and depth clipping off.
            pp->depth_format = r->shadow_atlas_format;
            renderer_classify_bindings(r, pd, pp);
        }
        pp->compile_async = 1;
        // The record is keyed by the pass source's name hash and the variant key.
        u32 index = renderer_shader_record_get(r, fnv1a32_cstr(source), key, pp, pp, 0, pd->srv_semantics, pd->ub_semantics);
        // The material is fetched again after each record lookup; if the handle no longer
        // resolves, the remaining passes are abandoned.
        RendererMaterial* m = renderer_material_data(r, F);
        if (!m) break;
        if (shadow) {
            // Only one shadow pipeline is kept: a later shadow pass replaces an earlier one.
            m->shadow_pipeline_index = index;
        } else if (m->extra_pass_count < MATERIAL_MAX_EXTRA_PASSES) {
            m->extra_pipeline[m->extra_pass_count] = index;
            m->extra_order[m->extra_pass_count] = P->order;
            m->extra_pass_count++;
            // The +1 counts the base pass: with max_passes_per_instance 2, a second extra pass
            // makes 3 draws and logs, and each further pass logs again.
            if (m->extra_pass_count + 1 > r->limits.max_passes_per_instance) {
                LOG_ERROR("rendering",
                          "renderer: material '%' declares % extra pass(es) but the renderer was created with max_passes_per_instance=% — raise "
                          "it or the extra draws are dropped once the instance index buffer fills",
                          fa_cstr(name), fa_u32(m->extra_pass_count), fa_u32(r->limits.max_passes_per_instance));
            }
        }
    }
    // Property values are applied last, once the material exists; the ready or not-ready result is
    // not used here.
    renderer_material_apply_asset_properties(r, F, assets, blob);
    temp_end(&scope);
    return F;
}

u32 renderer_material_apply_asset_properties(RendererState* r, RendererMaterialHandle h, AssetSystem* assets,
                                             const MaterialBlobAsset* blob) {
    // Returns 0 when some texture property could not be resolved yet (no asset for its path, or
    // not ready), and 1 otherwise, including for a malformed blob.
    u32 result = 1;
    u32 n = 0;
    if (!renderer_material_blob_ok(blob)) {
        LOG_ERROR("rendering", "renderer_material_apply_asset_properties: malformed material blob; nothing applied");
        return 1;
    }
    const MaterialPropertyBlob* props = BLOB_ARRAY_GET(MaterialPropertyBlob, &blob->properties, &n);
    const char* material = text_of(&blob->shader_source.path);
    for (u32 i = 0; i < n; ++i) {
        const MaterialPropertyBlob* pb = &props[i];
        const char* name = text_of(&pb->name);
        u32 hash = fnv1a32_cstr(name);
        // The material is resolved for every property; a stale handle ends the loop with the
        // result so far.
        const RendererMaterial* m = renderer_material_shader(r, h);
        if (!m) return result;
        i32 found = -1;
        for (u32 k = 0; k < m->mat.properties.count && found < 0; ++k)
            if (m->mat.properties.items[k].name_hash == hash) found = (i32)k;
        if (found >= 0 && m->mat.properties.items[found].type != pb->type) {
            u32 declared = m->mat.properties.items[found].type;
            // VEC3 and COLOR3, and VEC4 and COLOR4, have the same size and are accepted for each
            // other; the declared type is then rewritten to the asset's type before the setter
            // below runs.
            b32 compatible = (declared == MAT_PROP_VEC3 && pb->type == MAT_PROP_COLOR3) ||
                             (declared == MAT_PROP_COLOR3 && pb->type == MAT_PROP_VEC3) ||
                             (declared == MAT_PROP_VEC4 && pb->type == MAT_PROP_COLOR4) ||
                             (declared == MAT_PROP_COLOR4 && pb->type == MAT_PROP_VEC4);
            if (!compatible) {
                LOG_ERROR("rendering", "material '%': property '%' declared % by the shader but the material asset sets it as % — value ignored",
                          fa_cstr(material), fa_cstr(name), fa_cstr(type_name(declared)), fa_cstr(type_name(pb->type)));
                continue;
            }
            RendererMaterial* w = renderer_material_data(r, h);
            w->mat.properties.items[found].type = pb->type;
        }
        f32 v[4];
        // The first four floats of the value are read for every type; each case uses only as many
        // as its type needs.
        memcpy(v, pb->value, sizeof v);
        switch (pb->type) {
            case MAT_PROP_FLOAT: material_set_float(r, h, name, v[0]); break;
            case MAT_PROP_VEC2: material_set_vec2(r, h, name, v[0], v[1]); break;
            case MAT_PROP_VEC3: material_set_vec3(r, h, name, v); break;
            case MAT_PROP_VEC4: material_set_vec4(r, h, name, v); break;
            case MAT_PROP_COLOR3: {
                ColorF32 c = {v[0], v[1], v[2], 1.0f};
                material_set_color3(r, h, name, &c);
                break;
            }
            case MAT_PROP_COLOR4: {
                ColorF32 c = {v[0], v[1], v[2], v[3]};
                material_set_color4(r, h, name, &c);
                break;
            }
            case MAT_PROP_UINT: {
                u32 u;
                memcpy(&u, pb->value, 4);
                // A UINT is set only when the shader declares the property.
                if (found >= 0) material_set_uint(r, h, name, u);
                break;
            }
            case MAT_PROP_TEXTURE: {
                if (!assets) break;
                BlobAssetRef ref;
                memcpy(&ref, pb->value, sizeof ref);
                // The value holds a path string at its start and a 64-bit asset handle at
                // MATERIAL_PROPERTY_TEXTURE_HANDLE; a handle whose upper 32 bits are 0 counts as
                // unset.
                u64 asset = blob_load_u64(&pb->value[MATERIAL_PROPERTY_TEXTURE_HANDLE]);
                const char* path = text_of((const StringBlob*)(const void*)pb->value);
                // With neither a handle nor a path there is nothing to bind; the property is left
                // unset without affecting the result.
                if ((asset >> 32) == 0 && path[0] == 0) break;
                if ((asset >> 32) == 0) asset = asset_get_handle_by_path(assets, path);
                // A path that resolves to no asset, or an asset still loading, makes the call
                // return 0 while the other properties are still applied.
                if ((asset >> 32) == 0) {
                    result = 0;
                    break;
                }
                if (!asset_is_ready(assets, asset)) {
                    result = 0;
                    break;
                }
                if (ref.typehash != fnv1a32_cstr("TextureBlobAsset")) {
                    LOG_ERROR("rendering", "material '%': property '%' references a % asset, not a TextureBlobAsset; value dropped",
                              fa_cstr(material), fa_cstr(name), fa_u32(ref.typehash));
                    break;
                }
                GpuTexture t = renderer_texture_from_asset(r, assets, asset);
                // A texture whose creation failed has gen 0 and is not bound.
                if (t.gen) material_set_texture(r, h, name, t);
                break;
            }
            default:
                LOG_ERROR("rendering", "material '%': property '%' has type % which cannot be applied from an asset — value dropped",
                          fa_cstr(material), fa_cstr(name), fa_cstr(type_name(pb->type)));
                break;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Textures from texture assets

static RendererTextureEntry* find_texture(RendererState* r, u64 asset, u32* index) {
    DynArray* list = &r->materials->textures;
    // Linear search by asset handle; index receives the position for swap-removal when asked for.
    for (u32 i = 0; i < list->count; ++i) {
        RendererTextureEntry* e = DYN_ARRAY_AT(RendererTextureEntry, list, i);
        if (e->asset == asset) {
            if (index) *index = i;
            return e;
        }
    }
    return nullptr;
}

GpuTexture renderer_texture_from_asset(RendererState* r, AssetSystem* assets, u64 asset) {
    // A cached texture is returned even when assets is null; only a first load needs the asset
    // system.
    if (RendererTextureEntry* e = find_texture(r, asset, nullptr)) return e->texture;
    if (!assets) return GpuTexture{};
    const TextureBlobAsset* tex = (const TextureBlobAsset*)asset_get_blob(assets, asset);
    if (!tex) return GpuTexture{};
    u32 size = 0;
    const void* data = asset_ref_data(assets, &tex->image, &size);
    if (!data || size == 0) return GpuTexture{};
    GpuTexture t;
    if (tex->format == TEX_FORMAT_RAW_R16) {
        // Raw R16 data must be exactly width*height*2 bytes, computed in 64 bits so large
        // dimensions cannot wrap: 256x128 needs 65536.
        u64 expected = (u64)tex->width * tex->height * 2;
        if (size != expected || tex->width == 0) {
            LOG_ERROR("rendering", "renderer: R16 texture is % bytes, expected %x%", fa_u32(size), fa_u32(tex->width), fa_u32(tex->height));
            return GpuTexture{};
        }
        t = gpu_make_texture_r16(tex->width, tex->height, (const u16*)data);
    } else {
        GpuTextureDesc d = {};
        d.data = data;
        d.data_size = size;
        // Other formats are passed as encoded image bytes for the GPU layer to decode, with the
        // asset's sRGB flag.
        d.data_type = GPU_TEXTURE_DATA_ENCODED;
        d.srgb = tex->is_srgb;
        t = gpu_make_texture(&d);
    }
    // A failed texture is not cached, so the next call tries to create it again.
    if (t.gen == 0) return t;
    RendererTextureEntry e = {asset, t};
    dyn_array_append(&r->materials->textures, &e, sizeof e);
    return t;
}

b32 renderer_texture_asset_ready(RendererState* r, AssetSystem* assets, u64 asset) {
    if (!assets || !asset_is_ready(assets, asset)) return 0;
    // Ready means the asset finished loading and its texture could be made, which also caches it.
    return renderer_texture_from_asset(r, assets, asset).gen != 0;
}

void renderer_release_retired_textures(RendererState* r) {
    DynArray* list = &r->materials->retired_textures;
    u64 now = gpu_get_frame_index();
    for (u32 i = 0; i < list->count;) {
        RendererRetiredTexture* e = DYN_ARRAY_AT(RendererRetiredTexture, list, i);
        // A texture retired at frame 10 is destroyed once the frame index reaches 13.
        if (now >= e->frame_index + GPU_FRAMES_IN_FLIGHT) {
            gpu_destroy_texture(e->texture);
            *e = *DYN_ARRAY_AT(RendererRetiredTexture, list, list->count - 1);
            list->count--;
        } else {
            ++i;
        }
    }
}

// Unloading a texture asset: every material property holding its texture goes back to the
// property's default, and the texture is destroyed once no frame in flight can read it.
void renderer_on_texture_asset_unload(AssetSystem*, u64 asset, void* user) {
    RendererState* r = (RendererState*)user;
    u32 index;
    RendererTextureEntry* e = find_texture(r, asset, &index);
    if (!e) return;
    GpuTexture t = e->texture;
    DynArray* list = &r->materials->textures;
    *e = *DYN_ARRAY_AT(RendererTextureEntry, list, list->count - 1);
    list->count--;
    // Materials are unbound before the texture is queued, and the queue stamps the current frame
    // so renderer_release_retired_textures waits the full in-flight count.
    renderer_material_unbind_texture(r, t);
    RendererRetiredTexture retired = {t, gpu_get_frame_index()};
    dyn_array_append(&r->materials->retired_textures, &retired, sizeof retired);
}
