// The embedded blobs are laid out at compile time: a constexpr writer puts every field at the
// offset its C type gives (offsetof of the blob records), so the images are constant data of
// the program and their relative fields hold the final distances.
#include "engine/assets/asset_embedded.h"

#include "engine/assets/gpu_tier_blob.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"

namespace {

// 32-bit FNV-1a, evaluated at compile time. The same function produces the type hashes of
// put_header and put_array and the binding name hashes in every table below.
constexpr u32 fnv(const char* s) {
    u32 h = 0x811C9DC5u;
    for (; *s; ++s) h = (h ^ (u8)*s) * 16777619u;
    return h;
}
constexpr u32 text_len(const char* s) {
    u32 n = 0;
    while (s[n]) ++n;
    return n;
}
// Both round up to the next multiple, leaving exact multiples unchanged: align4(6) is 8 and
// align16(17) is 32.
constexpr u32 align4(u32 x) { return (x + 3) & ~3u; }
constexpr u32 align16(u32 x) { return (x + 15) & ~15u; }
// A string's slot: its bytes, the NUL, padded to 4.
constexpr u32 text_slot(const char* s) { return align4(text_len(s) + 1); }

// Returned by value from the constexpr builders. Every N here comes from align16, and alignas(16)
// starts each image on a 16-byte boundary.
template <u32 N>
struct Image {
    alignas(16) u8 bytes[N];
};

// The put helpers store byte by byte, lowest byte first. This lets constant evaluation write
// multi-byte fields into a u8 array, and the images come out little-endian on any host.
constexpr void put8(u8* b, u32 at, u32 v) { b[at] = (u8)v; }
constexpr void put16(u8* b, u32 at, u32 v) {
    b[at] = (u8)v;
    b[at + 1] = (u8)(v >> 8);
}
constexpr void put32(u8* b, u32 at, u32 v) {
    for (u32 i = 0; i < 4; ++i) b[at + i] = (u8)(v >> (8 * i));
}
constexpr void put64(u8* b, u32 at, u64 v) {
    for (u32 i = 0; i < 8; ++i) b[at + i] = (u8)(v >> (8 * i));
}
// __builtin_bit_cast keeps the float's exact bits and is allowed in constant expressions, where a
// pointer cast is not.
constexpr void put_f32(u8* b, u32 at, f32 v) { put32(b, at, __builtin_bit_cast(u32, v)); }

// magic, size, type hash, version 23; flags, layout hash and the dependencies stay 0.
constexpr void put_header(u8* b, u32 size, const char* type) {
    // asset_size receives N, the padded image size. asset_type_hash is a 64-bit field holding the
    // 32-bit FNV value zero-extended.
    put64(b, offsetof(BlobAssetHeader, magic), BLOB_ASSET_MAGIC);
    put64(b, offsetof(BlobAssetHeader, asset_size), size);
    put64(b, offsetof(BlobAssetHeader, asset_type_hash), fnv(type));
    put32(b, offsetof(BlobAssetHeader, version), BLOB_ASSET_VERSION);
}

// An empty array stays all zero.
constexpr void put_array(u8* b, u32 field, u32 target, u32 count, u32 type_size, const char* type) {
    if (count == 0) return;
    // The offset counts from the BlobPtr field itself, not from the image start: a field at 64
    // pointing at data at 240 stores 176. size is in bytes, count times type_size.
    put32(b, field + offsetof(BlobPtr, offset), target - field);
    put32(b, field + offsetof(BlobPtr, size), count * type_size);
    put32(b, field + offsetof(BlobPtr, type_size), type_size);
    put32(b, field + offsetof(BlobPtr, typehash), fnv(type));
}

// Writes the text at `target` (the NUL and padding are already zero) and returns the next slot.
constexpr u32 put_string(u8* b, u32 field, u32 target, const char* s) {
    u32 len = text_len(s);
    // As with arrays, the offset is relative to the StringBlob field; len excludes the NUL, which
    // the zeroed image already holds.
    put32(b, field + offsetof(StringBlob, offset), target - field);
    put32(b, field + offsetof(StringBlob, len), len);
    for (u32 i = 0; i < len; ++i) b[target + i] = (u8)s[i];
    return target + text_slot(s);
}

// ---------------------------------------------------------------------------------------------
// Shader variants

// Stand-in for a stage's compiled code: a "DXBC" container header (magic, 16-byte checksum,
// version 1, total size, chunk count) without chunks.
enum { DXBC_STUB_SIZE = 32 };
// Uniform blocks take b0 upwards; the push constants sit above them all.
constexpr u32 PUSH_CONSTANTS_REGISTER = 15;
// Only the magic, the version at +20 and the total size at +24 are written. The checksum bytes 4
// to 19 and the chunk count at +28 stay zero from the zeroed image.
constexpr void put_dxbc_stub(u8* b, u32 at) {
    b[at] = 'D';
    b[at + 1] = 'X';
    b[at + 2] = 'B';
    b[at + 3] = 'C';
    put32(b, at + 20, 1);
    put32(b, at + 24, DXBC_STUB_SIZE);
}

// The tables below fill this by position. Each list is a pointer/count pair in the order uniform
// blocks, structured buffers, textures, samplers, followed by has_srv_heap and fs_output_mask;
// compute is left at 0 except where a seventh value is given.
struct ShaderDesc {
    const GpuUniformBlockDesc* uniform_blocks;
    u32 uniform_block_count;
    const GpuStructuredBufferDesc* srv_buffers;
    u32 srv_buffer_count;
    const GpuTextureBindingDesc* textures;
    u32 texture_count;
    const GpuSamplerBindingDesc* samplers;
    u32 sampler_count;
    b32 has_srv_heap;
    u32 fs_output_mask;
    b32 compute = 0;  // one compute stage of 8 x 8 x 1 threads instead of the vertex and fragment stages
};

constexpr u32 shader_stage_count(const ShaderDesc& d) { return d.compute ? 1 : 2; }

// The multipliers are the bytes per record that build_shader writes. For lit static that is two
// stubs (64) plus 3×20 + 5×20 + 1×32 + 3×16, so 304 bytes beyond the fixed struct, rounded up to
// 16.
constexpr u32 shader_size(const ShaderDesc& d) {
    return align16((u32)sizeof(ShaderVariantBlobAsset) + shader_stage_count(d) * DXBC_STUB_SIZE + d.uniform_block_count * 20 +
                   d.srv_buffer_count * 20 + d.texture_count * 32 + d.sampler_count * 16);
}

template <u32 N>
constexpr Image<N> build_shader(const ShaderDesc& d) {
    // Value-initialisation zeroes the image, so anything not written stays 0: flags, layout hash,
    // the BlobPtrs of empty lists and the stub padding.
    Image<N> img = {};
    u8* b = img.bytes;
    put_header(b, N, "ShaderVariantBlobAsset");
    // Variable data starts right after the fixed struct, with the sections back to back: stubs,
    // uniform blocks, buffers, textures, samplers. Each put_array is called with the current at
    // before its records, so it points at the first one.
    u32 at = sizeof(ShaderVariantBlobAsset);
    // A compute shader's single stub goes to cs_bytecode; the fs_bytecode entry is only used when
    // there are two stages.
    const u32 stages[2] = {d.compute ? (u32)offsetof(ShaderVariantBlobAsset, cs_bytecode) : (u32)offsetof(ShaderVariantBlobAsset, vs_bytecode),
                           (u32)offsetof(ShaderVariantBlobAsset, fs_bytecode)};
    for (u32 i = 0; i < shader_stage_count(d); ++i, at += DXBC_STUB_SIZE) {
        put_dxbc_stub(b, at);
        // Each stage's bytecode is an array of 32 one-byte "u8" elements.
        put_array(b, stages[i], at, DXBC_STUB_SIZE, 1, "u8");
    }

    put_array(b, offsetof(ShaderVariantBlobAsset, uniform_blocks), at, d.uniform_block_count, 20, "GpuUniformBlockDesc");
    // The in-record byte offsets are fixed here and must agree with the multipliers in
    // shader_size. If they disagree, the writes run past N, and the constant evaluation fails with
    // a compile error.
    for (u32 i = 0; i < d.uniform_block_count; ++i, at += 20) {
        const GpuUniformBlockDesc& u = d.uniform_blocks[i];
        put32(b, at, u.stage);
        put32(b, at + 4, u.size);
        put32(b, at + 8, u.binding);
        put32(b, at + 12, u.per_pass);
        put32(b, at + 16, u.name_hash);
    }
    put_array(b, offsetof(ShaderVariantBlobAsset, srv_buffers), at, d.srv_buffer_count, 20, "GpuStructuredBufferDesc");
    for (u32 i = 0; i < d.srv_buffer_count; ++i, at += 20) {
        const GpuStructuredBufferDesc& s = d.srv_buffers[i];
        put32(b, at, s.stage);
        put32(b, at + 4, s.binding);
        put32(b, at + 8, s.readonly);
        put32(b, at + 12, s.element_stride);
        put32(b, at + 16, s.name_hash);
    }
    // The texture section is 32 bytes per record: eight 32-bit values, ending with the name hash
    // at +28.
    put_array(b, offsetof(ShaderVariantBlobAsset, texture_bindings), at, d.texture_count, 32, "GpuTextureBindingDesc");
    for (u32 i = 0; i < d.texture_count; ++i, at += 32) {
        const GpuTextureBindingDesc& t = d.textures[i];
        put32(b, at, t.stage);
        put32(b, at + 4, t.texture_binding);
        put32(b, at + 8, t.register_space);
        put32(b, at + 12, t.array_size);
        put32(b, at + 16, t.bind_mode);
        put32(b, at + 20, t.is_depth);
        put32(b, at + 24, t.wgsl_sample_type);
        put32(b, at + 28, t.name_hash);
    }
    put_array(b, offsetof(ShaderVariantBlobAsset, sampler_bindings), at, d.sampler_count, 16, "GpuSamplerBindingDesc");
    // Sampler records are 16 bytes: stage, sampler type, binding and register space.
    for (u32 i = 0; i < d.sampler_count; ++i, at += 16) {
        const GpuSamplerBindingDesc& s = d.samplers[i];
        put32(b, at, s.stage);
        put32(b, at + 4, s.sampler_type);
        put32(b, at + 8, s.binding);
        put32(b, at + 12, s.register_space);
    }

    put32(b, offsetof(ShaderVariantBlobAsset, has_srv_heap), d.has_srv_heap);
    // A compute shader returns here, so its push-constant fields, has_vs, has_fs and
    // fs_output_mask all stay 0.
    if (d.compute) {
        put32(b, offsetof(ShaderVariantBlobAsset, thread_group_x), 8);
        put32(b, offsetof(ShaderVariantBlobAsset, thread_group_y), 8);
        put32(b, offsetof(ShaderVariantBlobAsset, thread_group_z), 1);
        put32(b, offsetof(ShaderVariantBlobAsset, has_cs), 1);
        return img;
    }
    // 4 bytes of push constants for both stages: the draw's base instance.
    put32(b, offsetof(ShaderVariantBlobAsset, push_constants_size), 4);
    // For graphics shaders the push constants are visible to both stages at register 15. The
    // terrain and UI builders rewrite these fields afterwards.
    put8(b, offsetof(ShaderVariantBlobAsset, push_constants_stage), GPU_STAGE_VERTEX_FRAGMENT);
    put32(b, offsetof(ShaderVariantBlobAsset, push_constants_binding), PUSH_CONSTANTS_REGISTER);
    put32(b, offsetof(ShaderVariantBlobAsset, push_constants_base_instance), 1);
    put32(b, offsetof(ShaderVariantBlobAsset, has_vs), 1);
    put32(b, offsetof(ShaderVariantBlobAsset, has_fs), 1);
    put32(b, offsetof(ShaderVariantBlobAsset, fs_output_mask), d.fs_output_mask);
    return img;
}

// Short names for the stage values so the binding tables stay one line per entry.
constexpr u32 VS = GPU_STAGE_VERTEX, FS = GPU_STAGE_FRAGMENT, VFS = GPU_STAGE_VERTEX_FRAGMENT, CS = GPU_STAGE_COMPUTE;

// Colour outputs: forward writes the HDR colour; the G-buffer path adds normals and material
// parameters; temporal upscaling adds motion vectors. Depth-only passes write none.
constexpr u32 OUT_NONE = 0x0, OUT_FORWARD = 0x1, OUT_GBUFFER = 0x7, OUT_TAAU = 0xF;

// Block sizes the renderer fills (its scene parameters, the per-draw parameters, the combined
// lighting block, the final pass's and the shadow pass's parameters).
constexpr u32 SCENE_PARAMS = 720, DRAW_PARAMS = 16, KX_LIGHTING = 1328, FINAL_PARAMS = 240, SHADOW_PASS_PARAMS = 336;

// Entries are {stage, size, binding, per_pass, name hash} in build_shader's write order. The
// blocks take bindings 0 to 2, and only _DrawParams has per_pass set.
constexpr GpuUniformBlockDesc k_ub_lit[] = {
    {VFS, SCENE_PARAMS, 0, 0, fnv("_SceneParams")},
    {VFS, DRAW_PARAMS, 1, 1, fnv("_DrawParams")},
    {FS, KX_LIGHTING, 2, 0, fnv("_KxLighting")},
};
constexpr GpuUniformBlockDesc k_ub_scene[] = {{VFS, SCENE_PARAMS, 0, 0, fnv("_SceneParams")}};
constexpr GpuUniformBlockDesc k_ub_scene_draw[] = {
    {VFS, SCENE_PARAMS, 0, 0, fnv("_SceneParams")},
    {VFS, DRAW_PARAMS, 1, 1, fnv("_DrawParams")},
};
// Both shadow blocks are per_pass, unlike the lit set, where the scene block is not.
constexpr GpuUniformBlockDesc k_ub_shadow[] = {
    {VFS, SHADOW_PASS_PARAMS, 0, 1, fnv("_ShadowPassParams")},
    {VFS, DRAW_PARAMS, 1, 1, fnv("_DrawParams")},
};
constexpr GpuUniformBlockDesc k_ub_final[] = {{FS, FINAL_PARAMS, 0, 0, fnv("_FinalParams")}};
// The skies read their frame blocks by name: the view rays and the sky's own parameters.
constexpr GpuUniformBlockDesc k_ub_sky_atmosphere[] = {
    {VFS, SCENE_PARAMS, 0, 0, fnv("_SceneParams")},
    {VFS, 64, 1, 0, fnv("_KxAtmosphereSky")},
};
constexpr GpuUniformBlockDesc k_ub_skybox[] = {
    {VFS, SCENE_PARAMS, 0, 0, fnv("_SceneParams")},
    {VFS, 64, 1, 0, fnv("_KxSkyView")},
};
constexpr GpuUniformBlockDesc k_ub_stylized_sky[] = {
    {VFS, SCENE_PARAMS, 0, 0, fnv("_SceneParams")},
    {FS, 272, 1, 0, fnv("_KxStylizedSky")},
    {VFS, 64, 2, 0, fnv("_KxStylizedSkyView")},
};
// The only compute-stage block; it belongs to k_grade_lut_bake.
constexpr GpuUniformBlockDesc k_ub_grade_lut[] = {{CS, 224, 0, 0, fnv("_GradeLutParams")}};
constexpr GpuUniformBlockDesc k_ub_shadow_clear[] = {{VFS, 64, 0, 1, fnv("_ShadowClearParams")}};
constexpr GpuUniformBlockDesc k_ub_shadow_restore[] = {{VFS, 64, 0, 1, fnv("_ShadowRestoreParams")}};
constexpr GpuUniformBlockDesc k_ub_view_mode_composite[] = {{FS, 16, 0, 0, fnv("_ViewModeParams")}};

// The instance layout: vertices, draw records, instance indices, transforms and material data in
// 32-bit words, 64-byte draw records.
#define INSTANCE_SRV(indices)                                                                         \
    {VS, 0, 1, 4, fnv("_VertexData")}, {VS, 1, 1, 64, fnv("_DrawData")}, {VS, 2, 1, 4, fnv(indices)}, \
        {VS, 3, 1, 4, fnv("_Transforms")}, {VFS, 4, 1, 4, fnv("_MaterialData")}
// Entries are {stage, binding, readonly, element_stride, name hash}; the static set uses bindings
// 0 to 4, all read-only.
constexpr GpuStructuredBufferDesc k_srv_static[] = {INSTANCE_SRV("_InstanceIndices")};
// Skinned adds the 48-byte bone palette records at binding 5; blendshape then adds its data and
// weights at 6 and 7.
constexpr GpuStructuredBufferDesc k_srv_skinned[] = {INSTANCE_SRV("_InstanceIndices"), {VS, 5, 1, 48, fnv("_BonePalette")}};
constexpr GpuStructuredBufferDesc k_srv_blendshape[] = {
    INSTANCE_SRV("_InstanceIndices"),
    {VS, 5, 1, 48, fnv("_BonePalette")},
    {VS, 6, 1, 4, fnv("_BSData")},
    {VS, 7, 1, 4, fnv("_BSWeights")},
};
// Same layout as static, so only the name hash at binding 2 differs.
constexpr GpuStructuredBufferDesc k_srv_shadow[] = {INSTANCE_SRV("_ShadowIndices")};
constexpr GpuStructuredBufferDesc k_srv_grass[] = {
    {VS, 0, 1, 32, fnv("_GrassInstances")},
    {VS, 1, 1, 16, fnv("_GrassChunks")},
};
// "grass_terrain": the kind's packed vertices and the scatter's instance records.
constexpr GpuStructuredBufferDesc k_srv_grass_terrain[] = {
    {VS, 0, 1, 8, fnv("_GrassVertices")},
    {VS, 1, 1, 16, fnv("_GrassInstances")},
};
// "trail": the packed ribbon records (48 bytes each) and the material words; textures are bindless
// indices in those words.
constexpr GpuStructuredBufferDesc k_srv_trail[] = {{VS, 0, 1, 48, fnv("_TrailSamples")}, {VFS, 1, 1, 4, fnv("_MaterialData")}};
constexpr GpuStructuredBufferDesc k_srv_material[] = {{VFS, 0, 1, 4, fnv("_MaterialData")}};
#undef INSTANCE_SRV

// Material textures are indices into the bindless table.
constexpr GpuTextureBindingDesc k_tex_bindless[] = {{FS, 0, 1, 0, GPU_TEX_BIND_BINDLESS, 0, 0, fnv("_Textures")}};
// Entries are {stage, binding, register_space, array_size, bind_mode, is_depth, wgsl_sample_type,
// name hash}. In both final sets final_depth is the one flagged as depth. The fx set repeats the
// first four and adds final_canvas at binding 4.
constexpr GpuTextureBindingDesc k_tex_final[] = {
    {FS, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("final_color")},
    {FS, 1, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("grade_lut")},
    {FS, 2, 0, 1, GPU_TEX_BIND_SINGLE, 1, 0, fnv("final_depth")},
    {FS, 3, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("final_velocity")},
};
constexpr GpuTextureBindingDesc k_tex_final_fx[] = {
    {FS, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("final_color")},
    {FS, 1, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("grade_lut")},
    {FS, 2, 0, 1, GPU_TEX_BIND_SINGLE, 1, 0, fnv("final_depth")},
    {FS, 3, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("final_velocity")},
    {FS, 4, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("final_canvas")},
};
// The albedo is bound for both stages, the height texture for the vertex stage only.
constexpr GpuTextureBindingDesc k_tex_grass[] = {
    {VFS, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("grass_albedo")},
    {VS, 1, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("terrain_height")},
};
constexpr GpuTextureBindingDesc k_tex_source[] = {{FS, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("source")}};
constexpr GpuTextureBindingDesc k_tex_scene_copy[] = {{FS, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("scene_color")}};
constexpr GpuTextureBindingDesc k_tex_shadow_restore[] = {{FS, 0, 0, 1, GPU_TEX_BIND_SINGLE, 1, 0, fnv("static_shadow")}};
constexpr GpuTextureBindingDesc k_tex_view_mode[] = {{FS, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("view_mode")}};
constexpr GpuTextureBindingDesc k_tex_grid[] = {{FS, 0, 0, 1, GPU_TEX_BIND_SINGLE, 1, 0, fnv("scene_depth")}};

// Entries are {stage, sampler type, binding, register space}; the lit set takes bindings 0 to 2 in
// space 0.
constexpr GpuSamplerBindingDesc k_smp_lit[] = {
    {FS, GPU_SAMPLER_ANISO, 0, 0},
    {FS, GPU_SAMPLER_LINEAR, 1, 0},
    {FS, GPU_SAMPLER_LINEAR_CLAMP, 2, 0},
};
constexpr GpuSamplerBindingDesc k_smp_linear[] = {{VFS, GPU_SAMPLER_LINEAR, 0, 0}};
constexpr GpuSamplerBindingDesc k_smp_clamp[] = {{FS, GPU_SAMPLER_LINEAR_CLAMP, 0, 0}};
constexpr GpuSamplerBindingDesc k_smp_nearest[] = {{FS, GPU_SAMPLER_NEAREST, 0, 0}};
constexpr GpuSamplerBindingDesc k_smp_depth[] = {{FS, GPU_SAMPLER_DEPTH, 0, 0}};

// EMBED_LIST fills one pointer/count pair of ShaderDesc from a table; EMBED_NONE fills it with no
// list.
#define EMBED_LIST(a) a, (u32)KX_ARRAY_COUNT(a)
#define EMBED_NONE nullptr, 0u

// Every lit shader shares the lit blocks, the bindless table and the three lit samplers, with
// has_srv_heap on. Only the buffer list and the colour outputs vary.
constexpr ShaderDesc lit(const GpuStructuredBufferDesc* srv, u32 srv_count, u32 outputs) {
    return {EMBED_LIST(k_ub_lit), srv, srv_count, EMBED_LIST(k_tex_bindless), EMBED_LIST(k_smp_lit), 1, outputs};
}
// A full-screen pass: one texture, one sampler.
constexpr ShaderDesc fullscreen(const GpuUniformBlockDesc* ubs, u32 ub_count, const GpuTextureBindingDesc* tex, u32 tex_count,
                                const GpuSamplerBindingDesc* smp, u32 smp_count, u32 outputs) {
    // Full-screen passes bind no structured buffers and set has_srv_heap to 0.
    return {ubs, ub_count, EMBED_NONE, tex, tex_count, smp, smp_count, 0, outputs};
}

// The index of each entry is its variant number in k_embedded_shaders: 0 forward, 1 G-buffer, 2
// temporal upscaling.
constexpr ShaderDesc k_standard_static[3] = {
    lit(EMBED_LIST(k_srv_static), OUT_FORWARD), lit(EMBED_LIST(k_srv_static), OUT_GBUFFER), lit(EMBED_LIST(k_srv_static), OUT_TAAU)};
constexpr ShaderDesc k_standard_skinned[3] = {lit(EMBED_LIST(k_srv_skinned), OUT_FORWARD), lit(EMBED_LIST(k_srv_skinned), OUT_GBUFFER),
                                              lit(EMBED_LIST(k_srv_skinned), OUT_TAAU)};
constexpr ShaderDesc k_standard_blendshape[3] = {lit(EMBED_LIST(k_srv_blendshape), OUT_FORWARD),
                                                 lit(EMBED_LIST(k_srv_blendshape), OUT_GBUFFER),
                                                 lit(EMBED_LIST(k_srv_blendshape), OUT_TAAU)};
constexpr ShaderDesc k_standard_final = {EMBED_LIST(k_ub_final), EMBED_NONE, EMBED_LIST(k_tex_final), EMBED_LIST(k_smp_clamp), 0, OUT_FORWARD};
constexpr ShaderDesc k_standard_final_fx = {EMBED_LIST(k_ub_final), EMBED_NONE, EMBED_LIST(k_tex_final_fx), EMBED_LIST(k_smp_clamp), 0,
                                            OUT_FORWARD};
// The blades reuse the lit blocks but bind their own records, two textures and one linear sampler,
// without the srv heap.
constexpr ShaderDesc k_grass_a = {EMBED_LIST(k_ub_lit), EMBED_LIST(k_srv_grass), EMBED_LIST(k_tex_grass), EMBED_LIST(k_smp_linear), 0,
                                  OUT_FORWARD};
constexpr ShaderDesc k_grass_b = {EMBED_LIST(k_ub_lit), EMBED_LIST(k_srv_grass), EMBED_LIST(k_tex_grass), EMBED_LIST(k_smp_linear), 0,
                                  OUT_GBUFFER};
// The grass kinds' material: textures through the material's words (the bindless table).
constexpr ShaderDesc k_grass_terrain_a = {EMBED_LIST(k_ub_lit), EMBED_LIST(k_srv_grass_terrain), EMBED_LIST(k_tex_bindless),
                                          EMBED_LIST(k_smp_lit), 1, OUT_FORWARD};
constexpr ShaderDesc k_grass_terrain_b = {EMBED_LIST(k_ub_lit), EMBED_LIST(k_srv_grass_terrain), EMBED_LIST(k_tex_bindless),
                                          EMBED_LIST(k_smp_lit), 1, OUT_GBUFFER};
// The trail shader for the G-buffer path (a) and for temporal upscaling (b).
constexpr ShaderDesc k_trail_a = {EMBED_LIST(k_ub_scene), EMBED_LIST(k_srv_trail), EMBED_LIST(k_tex_bindless), EMBED_LIST(k_smp_linear), 1,
                                  OUT_GBUFFER};
constexpr ShaderDesc k_trail_b = {EMBED_LIST(k_ub_scene), EMBED_LIST(k_srv_trail), EMBED_LIST(k_tex_bindless), EMBED_LIST(k_smp_linear), 1,
                                  OUT_TAAU};
// The skies: "_a" for the G-buffer path, "_b" for temporal upscaling. The atmosphere's and the
// skybox's textures are material properties (bindless indices in the material's words).
constexpr ShaderDesc k_sky_atmosphere_a = {EMBED_LIST(k_ub_sky_atmosphere), EMBED_LIST(k_srv_material), EMBED_LIST(k_tex_bindless),
                                           EMBED_LIST(k_smp_clamp), 1, OUT_GBUFFER};
constexpr ShaderDesc k_sky_atmosphere_b = {EMBED_LIST(k_ub_sky_atmosphere), EMBED_LIST(k_srv_material), EMBED_LIST(k_tex_bindless),
                                           EMBED_LIST(k_smp_clamp), 1, OUT_TAAU};
constexpr ShaderDesc k_skybox_a = {EMBED_LIST(k_ub_skybox), EMBED_LIST(k_srv_material), EMBED_LIST(k_tex_bindless), EMBED_LIST(k_smp_clamp), 1,
                                   OUT_GBUFFER};
constexpr ShaderDesc k_skybox_b = {EMBED_LIST(k_ub_skybox), EMBED_LIST(k_srv_material), EMBED_LIST(k_tex_bindless), EMBED_LIST(k_smp_clamp), 1,
                                   OUT_TAAU};
constexpr ShaderDesc k_stylized_sky_a = {EMBED_LIST(k_ub_stylized_sky), EMBED_NONE, EMBED_NONE, EMBED_NONE, 0, OUT_GBUFFER};
constexpr ShaderDesc k_stylized_sky_b = {EMBED_LIST(k_ub_stylized_sky), EMBED_NONE, EMBED_NONE, EMBED_NONE, 0, OUT_TAAU};
// The colour-grading bake: one 224-byte block; its storage image (the look-up texture) is declared
// by the renderer's compute description, which the blob format has no list for.
constexpr ShaderDesc k_grade_lut_bake = {EMBED_LIST(k_ub_grade_lut), EMBED_NONE, EMBED_NONE, EMBED_NONE, 0, OUT_NONE, 1};
constexpr ShaderDesc k_blit_simple = fullscreen(EMBED_NONE, EMBED_LIST(k_tex_source), EMBED_LIST(k_smp_clamp), OUT_FORWARD);
constexpr ShaderDesc k_scene_copy = fullscreen(EMBED_NONE, EMBED_LIST(k_tex_scene_copy), EMBED_LIST(k_smp_clamp), OUT_FORWARD);
constexpr ShaderDesc k_standard_static_depth = {EMBED_LIST(k_ub_scene_draw), EMBED_LIST(k_srv_static), EMBED_LIST(k_tex_bindless),
                                                EMBED_LIST(k_smp_lit), 1, OUT_NONE};
constexpr ShaderDesc k_standard_static_depth_normal = {EMBED_LIST(k_ub_scene_draw), EMBED_LIST(k_srv_static), EMBED_LIST(k_tex_bindless),
                                                       EMBED_LIST(k_smp_lit), 1, OUT_FORWARD};
constexpr ShaderDesc k_standard_shadow = {EMBED_LIST(k_ub_shadow), EMBED_LIST(k_srv_shadow), EMBED_LIST(k_tex_bindless), EMBED_LIST(k_smp_lit),
                                          1, OUT_NONE};
constexpr ShaderDesc k_shadow_clear = {EMBED_LIST(k_ub_shadow_clear), EMBED_NONE, EMBED_NONE, EMBED_NONE, 0, OUT_NONE};
constexpr ShaderDesc k_shadow_restore = fullscreen(EMBED_LIST(k_ub_shadow_restore), EMBED_LIST(k_tex_shadow_restore), EMBED_LIST(k_smp_depth),
                                                   OUT_NONE);
constexpr ShaderDesc k_view_mode_composite = fullscreen(EMBED_LIST(k_ub_view_mode_composite), EMBED_LIST(k_tex_view_mode),
                                                        EMBED_LIST(k_smp_nearest), OUT_FORWARD);
// Three table entries use this description, each with an identical image of its own.
constexpr ShaderDesc k_view_override = {EMBED_LIST(k_ub_scene_draw), EMBED_LIST(k_srv_static), EMBED_NONE, EMBED_NONE, 0, OUT_FORWARD};
constexpr ShaderDesc k_gizmos_grid = {EMBED_LIST(k_ub_scene), EMBED_NONE, EMBED_LIST(k_tex_grid), EMBED_LIST(k_smp_depth), 0, OUT_FORWARD};

// ---------------------------------------------------------------------------------------------
// Material layouts

struct PropertyDesc {
    // offset counts in the same units as LayoutDesc::words, the value that becomes
    // material_data_size.
    const char* name;
    u8 type;
    u16 offset;
    u8 default_texture;
    u8 texture_kind;
};

struct LayoutDesc {
    u32 words;
    const PropertyDesc* properties;
    u32 count;
};

// For the skybox the text slots are "tint" 8, "intensity" 12 and "cubemap" 8 bytes. That is 28
// bytes after the three property records, and the total is then rounded up to 16.
constexpr u32 layout_size(const LayoutDesc& d) {
    u32 size = (u32)sizeof(MaterialShaderBlobAsset) + d.count * (u32)sizeof(MaterialShaderPropertyBlob);
    for (u32 i = 0; i < d.count; ++i) size += text_slot(d.properties[i].name);
    return align16(size);
}

template <u32 N>
constexpr Image<N> build_layout(const LayoutDesc& d) {
    Image<N> img = {};
    u8* b = img.bytes;
    put_header(b, N, "MaterialShaderBlobAsset");
    put32(b, offsetof(MaterialShaderBlobAsset, material_data_size), d.words);
    u32 at = sizeof(MaterialShaderBlobAsset);
    put_array(b, offsetof(MaterialShaderBlobAsset, properties), at, d.count, sizeof(MaterialShaderPropertyBlob),
              "MaterialShaderPropertyBlob");
    // The strings follow all property records, one slot per property in table order.
    u32 text = at + d.count * (u32)sizeof(MaterialShaderPropertyBlob);
    for (u32 i = 0; i < d.count; ++i, at += sizeof(MaterialShaderPropertyBlob)) {
        const PropertyDesc& p = d.properties[i];
        // put_string returns the next free slot, so each name lands right after the previous one.
        text = put_string(b, at + offsetof(MaterialShaderPropertyBlob, name), text, p.name);
        put8(b, at + offsetof(MaterialShaderPropertyBlob, type), p.type);
        put16(b, at + offsetof(MaterialShaderPropertyBlob, offset), p.offset);
        put8(b, at + offsetof(MaterialShaderPropertyBlob, default_texture), p.default_texture);
        put8(b, at + offsetof(MaterialShaderPropertyBlob, texture_kind), p.texture_kind);
    }
    return img;
}

// The offsets pack the properties back to back: a vec4 takes four (color 0 to 3, emission_color 6
// to 9) and each float or texture one. The last ends at 13, which is why k_standard_layout
// declares 14 words.
constexpr PropertyDesc k_standard_properties[] = {
    {"color", MAT_PROP_VEC4, 0, 0, 0},          {"metallic", MAT_PROP_FLOAT, 4, 0, 0},
    {"smoothness", MAT_PROP_FLOAT, 5, 0, 0},    {"emission_color", MAT_PROP_VEC4, 6, 0, 0},
    {"emission_intensity", MAT_PROP_FLOAT, 10, 0, 0}, {"albedo", MAT_PROP_TEXTURE, 11, 1, 0},
    {"normal_map", MAT_PROP_TEXTURE, 12, 2, 0}, {"orm_map", MAT_PROP_TEXTURE, 13, 4, 0},
};
constexpr PropertyDesc k_sky_atmosphere_properties[] = {
    {"kx_sky_view_lut", MAT_PROP_TEXTURE, 0, 3, 0},
    {"kx_sky_transmittance_lut", MAT_PROP_TEXTURE, 1, 1, 0},
};
// tint 0 to 3, intensity 4, cubemap 5: six words in k_skybox_layout.
constexpr PropertyDesc k_skybox_properties[] = {
    {"tint", MAT_PROP_VEC4, 0, 0, 0},
    {"intensity", MAT_PROP_FLOAT, 4, 0, 0},
    {"cubemap", MAT_PROP_TEXTURE, 5, 0, 1},
};

constexpr LayoutDesc k_standard_layout = {14, EMBED_LIST(k_standard_properties)};
// With no properties the BlobPtr stays zero and the image is the fixed struct rounded up to 16.
constexpr LayoutDesc k_final_layout = {0, nullptr, 0};
constexpr LayoutDesc k_sky_atmosphere_layout = {2, EMBED_LIST(k_sky_atmosphere_properties)};
constexpr LayoutDesc k_skybox_layout = {6, EMBED_LIST(k_skybox_properties)};

// ---------------------------------------------------------------------------------------------
// GPU tier table: rows of our own in the shipped record layout. Adapters it does not know get
// tier 0, so their start level comes from the adapter's type and memory alone.

struct TierDesc {
    // One row of the tier table; both texts are stored as StringBlobs after all the entry records.
    const char* name;
    const char* model;
    f32 fps_1080p;
    b32 mobile;
};

constexpr TierDesc k_tiers[] = {
    {"apple m1", "1", 495.0f, 0},
    {"intel uhd graphics 615", "615", 34.8f, 0},
    {"nvidia geforce 615", "615", 21.0f, 0},
    {"qualcomm adreno 618 gpu", "618", 20.0f, 0},
    {"samsung xclipse 920", "920", 162.1f, 1},
    {"llvmpipe", "llvmpipe", 4.0f, 0},
};

// The fixed struct, one record per row and a 4-byte-padded slot for each name and model, rounded
// up to 16.
constexpr u32 tier_table_size() {
    u32 size = (u32)sizeof(GpuTierTableBlob) + (u32)KX_ARRAY_COUNT(k_tiers) * (u32)sizeof(GpuTierEntryBlob);
    for (const TierDesc& t : k_tiers) size += text_slot(t.name) + text_slot(t.model);
    return align16(size);
}

template <u32 N>
constexpr Image<N> build_tier_table() {
    Image<N> img = {};
    u8* b = img.bytes;
    put_header(b, N, "GpuTierTableBlob");
    u32 count = (u32)KX_ARRAY_COUNT(k_tiers);
    u32 at = sizeof(GpuTierTableBlob);
    put_array(b, offsetof(GpuTierTableBlob, entries), at, count, sizeof(GpuTierEntryBlob), "GpuTierEntryBlob");
    // The strings run in row order, each row's name followed by its model.
    u32 text = at + count * (u32)sizeof(GpuTierEntryBlob);
    for (u32 i = 0; i < count; ++i, at += sizeof(GpuTierEntryBlob)) {
        text = put_string(b, at + offsetof(GpuTierEntryBlob, name), text, k_tiers[i].name);
        text = put_string(b, at + offsetof(GpuTierEntryBlob, model), text, k_tiers[i].model);
        put_f32(b, at + offsetof(GpuTierEntryBlob, fps_1080p), k_tiers[i].fps_1080p);
        put32(b, at + offsetof(GpuTierEntryBlob, mobile), k_tiers[i].mobile);
    }
    return img;
}

}  // namespace

// Each use defines a constexpr image sized by shader_size and a getter returning its first byte.
// The getter sits outside the anonymous namespace and so has external linkage. The size expression
// is repeated so the type's N and the builder's N always match.
#define EMBED_SHADER(fn, desc)                                                   \
    static constexpr Image<shader_size(desc)> fn##_image = build_shader<shader_size(desc)>(desc); \
    const void* fn(void) { return fn##_image.bytes; }
#define EMBED_LAYOUT(fn, desc)                                                   \
    static constexpr Image<layout_size(desc)> fn##_image = build_layout<layout_size(desc)>(desc); \
    const void* fn(void) { return fn##_image.bytes; }

EMBED_SHADER(embedded_grass_terrain_shader_a, k_grass_terrain_a)
EMBED_SHADER(embedded_grass_terrain_shader_b, k_grass_terrain_b)
EMBED_SHADER(embedded_grass_blade_shader_a, k_grass_a)
EMBED_SHADER(embedded_grass_blade_shader_b, k_grass_b)
EMBED_LAYOUT(embedded_standard_material, k_standard_layout)
EMBED_SHADER(embedded_standard_final_shader, k_standard_final)
EMBED_SHADER(embedded_standard_final_fx_shader, k_standard_final_fx)
EMBED_LAYOUT(embedded_final_material, k_final_layout)
EMBED_SHADER(embedded_standard_static_shader_0, k_standard_static[0])
EMBED_SHADER(embedded_standard_static_shader_1, k_standard_static[1])
EMBED_SHADER(embedded_standard_static_shader_2, k_standard_static[2])
EMBED_SHADER(embedded_standard_skinned_shader_0, k_standard_skinned[0])
EMBED_SHADER(embedded_standard_skinned_shader_1, k_standard_skinned[1])
EMBED_SHADER(embedded_standard_skinned_shader_2, k_standard_skinned[2])
EMBED_SHADER(embedded_standard_blendshape_shader_0, k_standard_blendshape[0])
EMBED_SHADER(embedded_standard_blendshape_shader_1, k_standard_blendshape[1])
EMBED_SHADER(embedded_standard_blendshape_shader_2, k_standard_blendshape[2])
EMBED_SHADER(embedded_trail_shader_a, k_trail_a)
EMBED_SHADER(embedded_trail_shader_b, k_trail_b)
EMBED_LAYOUT(embedded_sky_atmosphere_material, k_sky_atmosphere_layout)
EMBED_SHADER(embedded_sky_atmosphere_shader_a, k_sky_atmosphere_a)
EMBED_SHADER(embedded_sky_atmosphere_shader_b, k_sky_atmosphere_b)
EMBED_LAYOUT(embedded_skybox_material, k_skybox_layout)
EMBED_SHADER(embedded_skybox_shader_a, k_skybox_a)
EMBED_SHADER(embedded_skybox_shader_b, k_skybox_b)
EMBED_SHADER(embedded_stylized_sky_shader_a, k_stylized_sky_a)
EMBED_SHADER(embedded_stylized_sky_shader_b, k_stylized_sky_b)
EMBED_SHADER(embedded_grade_lut_bake_shader, k_grade_lut_bake)
EMBED_SHADER(embedded_blit_simple_shader, k_blit_simple)
EMBED_SHADER(embedded_scene_copy_shader, k_scene_copy)
EMBED_SHADER(embedded_standard_static_depth_shader, k_standard_static_depth)
EMBED_SHADER(embedded_standard_static_depth_normal_shader, k_standard_static_depth_normal)
EMBED_SHADER(embedded_standard_shadow_shader, k_standard_shadow)
EMBED_SHADER(embedded_shadow_clear_shader, k_shadow_clear)
EMBED_SHADER(embedded_shadow_restore_shader, k_shadow_restore)
EMBED_SHADER(embedded_view_mode_composite_shader, k_view_mode_composite)
EMBED_SHADER(embedded_view_overdraw_shader, k_view_override)
EMBED_SHADER(embedded_view_wireframe_shader, k_view_override)
EMBED_SHADER(embedded_view_surface_shader, k_view_override)
EMBED_SHADER(embedded_gizmos_grid_shader, k_gizmos_grid)
EMBED_SHADER(embedded_gizmos_grid_inf_shader, k_gizmos_grid)

// ---------------------------------------------------------------------------------------------
// Terrain programs: no vertex buffers (the grid vertex comes from "_TerrainVertices" by vertex
// index, the node record from "_TerrainDraws" by instance); the grid, node and material buffers in
// registers 1 to 3 of space 1, the texture tables and samplers in space 2, and 4 bytes of vertex-stage
// push constants (the draw's base instance) in the register after the uniform blocks.

namespace {

constexpr u32 TERRAIN_SHADOW_PASS_PARAMS = 352;
constexpr GpuUniformBlockDesc k_ub_terrain_lit[] = {
    {VFS, SCENE_PARAMS, 0, 0, fnv("_SceneParams")},
    {FS, KX_LIGHTING, 1, 0, fnv("_KxLighting")},
    {VFS, DRAW_PARAMS, 2, 1, fnv("_DrawParams")},
};
constexpr GpuUniformBlockDesc k_ub_terrain_shadow[] = {
    {VFS, SCENE_PARAMS, 0, 0, fnv("_SceneParams")},
    {VS, TERRAIN_SHADOW_PASS_PARAMS, 1, 1, fnv("_TerrainShadowPassParams")},
    {VFS, DRAW_PARAMS, 2, 1, fnv("_DrawParams")},
};
constexpr GpuUniformBlockDesc k_ub_terrain_depth[] = {
    {VFS, SCENE_PARAMS, 0, 0, fnv("_SceneParams")},
    {VFS, DRAW_PARAMS, 1, 1, fnv("_DrawParams")},
};
constexpr GpuStructuredBufferDesc k_srv_terrain[] = {
    {VS, 1, 1, 8, fnv("_TerrainVertices")},
    {VS, 2, 1, 48, fnv("_TerrainDraws")},
    {VFS, 3, 1, 4, fnv("_MaterialData")},
};
constexpr GpuTextureBindingDesc k_tex_terrain_lit[] = {
    {VFS, 0, 2, 0, GPU_TEX_BIND_BINDLESS, 0, 0, fnv("_Textures")},
    {FS, 1, 2, 0, GPU_TEX_BIND_CUBE, 0, 0, fnv("_CubemapTextures")},
    {FS, 2, 2, 0, GPU_TEX_BIND_BINDLESS_3D, 0, 0, fnv("_Textures3D")},
};
constexpr GpuTextureBindingDesc k_tex_terrain[] = {{VFS, 0, 2, 0, GPU_TEX_BIND_BINDLESS, 0, 0, fnv("_Textures")}};
constexpr GpuSamplerBindingDesc k_smp_terrain_lit[] = {{VFS, GPU_SAMPLER_LINEAR, 0, 2}, {FS, GPU_SAMPLER_DEPTH, 1, 2}};
constexpr GpuSamplerBindingDesc k_smp_terrain[] = {{VFS, GPU_SAMPLER_LINEAR, 0, 2}};

// Six colour outputs (bits 0 to 5), two more than OUT_TAAU.
constexpr u32 OUT_TERRAIN_TAAU = 0x3F;
constexpr ShaderDesc terrain_lit(u32 outputs) {
    return {EMBED_LIST(k_ub_terrain_lit), EMBED_LIST(k_srv_terrain), EMBED_LIST(k_tex_terrain_lit), EMBED_LIST(k_smp_terrain_lit), 1,
            outputs};
}
constexpr ShaderDesc k_terrain_static[3] = {terrain_lit(OUT_FORWARD), terrain_lit(OUT_GBUFFER), terrain_lit(OUT_TERRAIN_TAAU)};
constexpr ShaderDesc k_terrain_static_shadow = {EMBED_LIST(k_ub_terrain_shadow), EMBED_LIST(k_srv_terrain), EMBED_LIST(k_tex_terrain),
                                                EMBED_LIST(k_smp_terrain), 1, OUT_FORWARD};
constexpr ShaderDesc k_terrain_static_depth = {EMBED_LIST(k_ub_terrain_depth), EMBED_LIST(k_srv_terrain), EMBED_LIST(k_tex_terrain),
                                               EMBED_LIST(k_smp_terrain), 1, OUT_NONE};
constexpr ShaderDesc k_terrain_static_depth_normal = {EMBED_LIST(k_ub_terrain_depth), EMBED_LIST(k_srv_terrain), EMBED_LIST(k_tex_terrain),
                                                      EMBED_LIST(k_smp_terrain), 1, OUT_FORWARD};

// The push constant belongs to the vertex stage, in the register after the uniform blocks.
template <u32 N>
constexpr Image<N> build_terrain_shader(const ShaderDesc& d) {
    Image<N> img = build_shader<N>(d);
    // The terrain push constants belong to the vertex stage. Their register is the uniform block
    // count instead of 15: 3 for the lit and shadow programs, 2 for the depth ones.
    put8(img.bytes, offsetof(ShaderVariantBlobAsset, push_constants_stage), GPU_STAGE_VERTEX);
    put32(img.bytes, offsetof(ShaderVariantBlobAsset, push_constants_binding), d.uniform_block_count);
    return img;
}

// Unlike the other macros this one expands inside the anonymous namespace, so its getters have
// internal linkage and are reached only through k_embedded_shaders.
#define EMBED_TERRAIN_SHADER(fn, desc)                                                                        \
    constexpr Image<shader_size(desc)> fn##_image = build_terrain_shader<shader_size(desc)>(desc); \
    const void* fn(void) { return fn##_image.bytes; }

EMBED_TERRAIN_SHADER(terrain_static_shader_0, k_terrain_static[0])
EMBED_TERRAIN_SHADER(terrain_static_shader_1, k_terrain_static[1])
EMBED_TERRAIN_SHADER(terrain_static_shader_2, k_terrain_static[2])
EMBED_TERRAIN_SHADER(terrain_static_shadow_shader, k_terrain_static_shadow)
EMBED_TERRAIN_SHADER(terrain_static_depth_shader, k_terrain_static_depth)
EMBED_TERRAIN_SHADER(terrain_static_depth_normal_shader, k_terrain_static_depth_normal)
#undef EMBED_TERRAIN_SHADER

}  // namespace

// Each entry is a name, a variant number and a getter. Lookups scan in table order and take the
// first entry with the same name and variant, so a duplicate pair after the first would never be
// returned.
static const EmbeddedShader k_embedded_shaders[] = {
    {"standard_static", 0, embedded_standard_static_shader_0},
    {"standard_static", 1, embedded_standard_static_shader_1},
    {"standard_static", 2, embedded_standard_static_shader_2},
    {"standard_skinned", 0, embedded_standard_skinned_shader_0},
    {"standard_skinned", 1, embedded_standard_skinned_shader_1},
    {"standard_skinned", 2, embedded_standard_skinned_shader_2},
    {"standard_blendshape_gbuffer", 0, embedded_standard_blendshape_shader_0},
    {"standard_blendshape_gbuffer", 1, embedded_standard_blendshape_shader_1},
    {"standard_blendshape_gbuffer", 2, embedded_standard_blendshape_shader_2},
    {"standard_final", 0, embedded_standard_final_shader},
    {"standard_final_fx", 0, embedded_standard_final_fx_shader},
    {"grass_terrain", 0, embedded_grass_terrain_shader_a},
    {"grass_terrain", 1, embedded_grass_terrain_shader_b},
    {"grass_blade", 0, embedded_grass_blade_shader_a},
    {"grass_blade", 1, embedded_grass_blade_shader_b},
    {"trail", EMBEDDED_VARIANT_GBUFFER, embedded_trail_shader_a},
    {"trail", EMBEDDED_VARIANT_TAAU, embedded_trail_shader_b},
    {"sky_atmosphere", EMBEDDED_VARIANT_GBUFFER, embedded_sky_atmosphere_shader_a},
    {"sky_atmosphere", EMBEDDED_VARIANT_TAAU, embedded_sky_atmosphere_shader_b},
    {"standard_skybox", EMBEDDED_VARIANT_GBUFFER, embedded_skybox_shader_a},
    {"standard_skybox", EMBEDDED_VARIANT_TAAU, embedded_skybox_shader_b},
    {"stylized_sky", EMBEDDED_VARIANT_GBUFFER, embedded_stylized_sky_shader_a},
    {"stylized_sky", EMBEDDED_VARIANT_TAAU, embedded_stylized_sky_shader_b},
    {"grade_lut_bake", 0, embedded_grade_lut_bake_shader},
    {"blit_simple", 0, embedded_blit_simple_shader},
    {"scene_copy", 0, embedded_scene_copy_shader},
    {"standard_static_depth", 0, embedded_standard_static_depth_shader},
    {"standard_static_depth_normal", 0, embedded_standard_static_depth_normal_shader},
    {"standard_shadow", 0, embedded_standard_shadow_shader},
    {"shadow_clear", 0, embedded_shadow_clear_shader},
    {"shadow_restore", 0, embedded_shadow_restore_shader},
    {"view_mode_composite", 0, embedded_view_mode_composite_shader},
    {"view_overdraw", 0, embedded_view_overdraw_shader},
    {"view_wireframe", 0, embedded_view_wireframe_shader},
    {"view_surface", 0, embedded_view_surface_shader},
    {"gizmos_grid", 0, embedded_gizmos_grid_shader},
    {"gizmos_grid_inf", 0, embedded_gizmos_grid_inf_shader},
    {"terrain_static", 0, terrain_static_shader_0},
    {"terrain_static", 1, terrain_static_shader_1},
    {"terrain_static", 2, terrain_static_shader_2},
    {"terrain_static_shadow", 0, terrain_static_shadow_shader},
    {"terrain_static_depth", 0, terrain_static_depth_shader},
    {"terrain_static_depth_normal", 0, terrain_static_depth_normal_shader},
    {"ui_quad", 0, embedded_ui_quad_shader},
    {"ui_text", 0, embedded_ui_text_shader},
    {"ui_text_coverage", 0, embedded_ui_text_coverage_shader},
    {"ui_text_shadow", 0, embedded_ui_text_shadow_shader},
    {"ui_shadow_blur", 0, embedded_ui_shadow_blur_shader},
    {"ui_backdrop_down", 0, embedded_ui_backdrop_down_shader},
    {"ui_backdrop_blur", 0, embedded_ui_backdrop_blur_shader},
};

u32 embedded_shader_count(void) { return (u32)KX_ARRAY_COUNT(k_embedded_shaders); }
// An index past the table gives nullptr instead of reading out of range.
const EmbeddedShader* embedded_shader_at(u32 index) { return index < embedded_shader_count() ? &k_embedded_shaders[index] : nullptr; }

// Direct getters for the two trail variants that skip the name search.
const void* trail_shader_variant_gbuffer(void) { return embedded_trail_shader_a(); }
const void* trail_shader_variant_taau(void) { return embedded_trail_shader_b(); }

const void* embedded_shader_find(const char* name, u32 variant) {
    for (const EmbeddedShader& e : k_embedded_shaders) {
        u32 i = 0;
        while (name[i] && name[i] == e.name[i]) ++i;
        // The loop stops at the first differing byte or at the end of name, so the names match
        // only when both end at the same index. name is read without a check and must not be null.
        // A matching name with another variant keeps the scan going, and a search that finds
        // nothing returns nullptr.
        if (name[i] == e.name[i] && e.variant == variant) return e.get();
    }
    return nullptr;
}

// The tier table is built once as constant data, like the shader images.
static constexpr Image<tier_table_size()> gpu_tier_table_image = build_tier_table<tier_table_size()>();
const void* gpu_tier_table_blob(void) { return gpu_tier_table_image.bytes; }

// ---------------------------------------------------------------------------------------------
// The UI's shaders: no vertex buffers (corners come from the vertex and instance indices); their
// bindings, record strides and uniform sizes are what the UI's submission binds and uploads.

namespace {

// The UI blocks are per-draw stage uniforms; the sizes are those the UI's submission uploads.
constexpr GpuUniformBlockDesc k_ub_ui_quad[] = {{VS, 16, 0, 0, fnv("_VSUniforms")}};
constexpr GpuUniformBlockDesc k_ub_ui_text[] = {{VS, 48, 0, 0, fnv("_VSUniforms")}, {FS, 192, 1, 0, fnv("_FSUniforms")}};
constexpr GpuUniformBlockDesc k_ub_ui_text_shadow[] = {{VS, 64, 0, 0, fnv("_VSUniforms")}, {FS, 32, 1, 0, fnv("_FSUniforms")}};
constexpr GpuUniformBlockDesc k_ub_ui_blur[] = {{VS, 32, 0, 0, fnv("_VSUniforms")}, {FS, 32, 1, 0, fnv("_FSUniforms")}};

// The quad's bindings interleave across kinds: buffers at 0, 3 and 4, textures at 1 and 5,
// samplers at 2 and 6. The textures and samplers are in space 2.
constexpr GpuStructuredBufferDesc k_srv_ui_quad[] = {
    {VS, 0, 1, 128, fnv("_Quads")}, {FS, 3, 1, 80, fnv("_ClipPaths")}, {FS, 4, 1, 144, fnv("_Paints")}};
constexpr GpuStructuredBufferDesc k_srv_ui_text[] = {{VS, 0, 1, 64, fnv("_Glyphs")}, {FS, 3, 1, 80, fnv("_ClipPaths")}};
constexpr GpuStructuredBufferDesc k_srv_ui_text_shadow[] = {{FS, 2, 1, 80, fnv("_ClipPaths")}};

constexpr GpuTextureBindingDesc k_tex_ui_quad[] = {
    {FS, 1, 2, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("tex")},
    {FS, 5, 2, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("backdropTex")},
};
constexpr GpuTextureBindingDesc k_tex_ui_text[] = {{FS, 1, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("atlas")}};
constexpr GpuTextureBindingDesc k_tex_ui_text_shadow[] = {{FS, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("shadowAtlas")}};
constexpr GpuTextureBindingDesc k_tex_ui_blur[] = {{FS, 0, 0, 1, GPU_TEX_BIND_SINGLE, 0, 0, fnv("source")}};

constexpr GpuSamplerBindingDesc k_smp_ui_quad[] = {{FS, GPU_SAMPLER_LINEAR, 2, 2}, {FS, GPU_SAMPLER_LINEAR_CLAMP, 6, 2}};
constexpr GpuSamplerBindingDesc k_smp_ui_text[] = {{FS, GPU_SAMPLER_LINEAR, 2, 0}};
constexpr GpuSamplerBindingDesc k_smp_ui_clamp1[] = {{FS, GPU_SAMPLER_LINEAR_CLAMP, 1, 0}};

constexpr ShaderDesc k_ui_quad = {EMBED_LIST(k_ub_ui_quad), EMBED_LIST(k_srv_ui_quad), EMBED_LIST(k_tex_ui_quad),
                                  EMBED_LIST(k_smp_ui_quad), 0, OUT_FORWARD};
constexpr ShaderDesc k_ui_text = {EMBED_LIST(k_ub_ui_text), EMBED_LIST(k_srv_ui_text), EMBED_LIST(k_tex_ui_text),
                                  EMBED_LIST(k_smp_ui_text), 0, OUT_FORWARD};
constexpr ShaderDesc k_ui_text_shadow = {EMBED_LIST(k_ub_ui_text_shadow), EMBED_LIST(k_srv_ui_text_shadow),
                                         EMBED_LIST(k_tex_ui_text_shadow), EMBED_LIST(k_smp_ui_clamp1), 0, OUT_FORWARD};
constexpr ShaderDesc k_ui_blur = {EMBED_LIST(k_ub_ui_blur), EMBED_NONE, EMBED_LIST(k_tex_ui_blur), EMBED_LIST(k_smp_ui_clamp1), 0,
                                  OUT_FORWARD};

// The UI's draws pass everything through their uniform blocks: no push constants.
template <u32 N>
constexpr Image<N> build_ui_shader(const ShaderDesc& d) {
    // Only the size, the stage and the base-instance flag are cleared. push_constants_binding
    // keeps the 15 that build_shader wrote.
    Image<N> img = build_shader<N>(d);
    put32(img.bytes, offsetof(ShaderVariantBlobAsset, push_constants_size), 0);
    put8(img.bytes, offsetof(ShaderVariantBlobAsset, push_constants_stage), GPU_STAGE_NONE);
    put32(img.bytes, offsetof(ShaderVariantBlobAsset, push_constants_base_instance), 0);
    return img;
}

}  // namespace

// Like EMBED_SHADER, but through build_ui_shader; the getters are outside the anonymous namespace.
#define EMBED_UI_SHADER(fn, desc)                                                   \
    static constexpr Image<shader_size(desc)> fn##_image = build_ui_shader<shader_size(desc)>(desc); \
    const void* fn(void) { return fn##_image.bytes; }

EMBED_UI_SHADER(embedded_ui_quad_shader, k_ui_quad)
EMBED_UI_SHADER(embedded_ui_text_shader, k_ui_text)
EMBED_UI_SHADER(embedded_ui_text_coverage_shader, k_ui_text)
EMBED_UI_SHADER(embedded_ui_text_shadow_shader, k_ui_text_shadow)
EMBED_UI_SHADER(embedded_ui_shadow_blur_shader, k_ui_blur)
EMBED_UI_SHADER(embedded_ui_backdrop_down_shader, k_ui_blur)
EMBED_UI_SHADER(embedded_ui_backdrop_blur_shader, k_ui_blur)

const void* builtin_sky_atmosphere_material_shader(void) { return embedded_sky_atmosphere_material(); }
// The builtin getters return the same images as the sky and skybox entries: the "_a" one as the
// plain variant and the "_b" one as the TAAU variant.
const void* builtin_sky_atmosphere_variant(void) { return embedded_sky_atmosphere_shader_a(); }
const void* builtin_sky_atmosphere_variant_taau(void) { return embedded_sky_atmosphere_shader_b(); }
const void* builtin_standard_skybox_material_shader(void) { return embedded_skybox_material(); }
const void* builtin_standard_skybox_variant(void) { return embedded_skybox_shader_a(); }
const void* builtin_standard_skybox_variant_taau(void) { return embedded_skybox_shader_b(); }
const void* builtin_stylized_sky_variant(void) { return embedded_stylized_sky_shader_a(); }
const void* builtin_stylized_sky_variant_taau(void) { return embedded_stylized_sky_shader_b(); }
