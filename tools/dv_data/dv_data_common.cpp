// dv_data's shared writers (see dv_data.h).
#include <stdio.h>

#include <filesystem>

#include "engine/rendering/materials/renderer_shaders.h"
#include "lib/hash.h"
#include "tools/dv_data/dv_data.h"

// Writes the whole buffer to "<path>.tmp", then renames it over `path`, so a failed or partial
// write never leaves a truncated file at `path`. A folder that cannot be created is not reported
// here; `fopen` then fails and the call returns false.
bool dv_data_write_file(const std::string& path, const void* bytes, size_t size) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
    // The result is kept rather than returned at once, so that `fclose` still runs after a short
    // write.
    const bool ok = fwrite(bytes, 1, size, f) == size;
    // `fclose` always runs first; the rename is attempted only when both the close and the write
    // succeeded. On any failure the ".tmp" file is removed and false is returned.
    if (fclose(f) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
        remove(tmp.c_str());
        return false;
    }
    return true;
}

bool dv_data_write_blob(const std::string& path, const std::vector<u8>& blob) { return dv_data_write_file(path, blob.data(), blob.size()); }

// Pads with zero bytes to a multiple of `align`, then appends `n` bytes and returns the offset
// where they start. For example, with 10 bytes present and `align` 4, two zeros are added and 12
// is returned. With `n` 0 only the padding happens.
u32 DvBlobBytes::put_bytes(const void* data, u32 n, u32 align) {
    while (b.size() % align) b.push_back(0);
    const u32 at = (u32)b.size();
    b.insert(b.end(), (const u8*)data, (const u8*)data + n);
    return at;
}

// `field` is the offset of a `BlobPtr` record inside `b`. Its offset is stored relative to the
// record itself: a record at 8 pointing at data at 64 stores 56. `size` is in bytes. A zero count
// leaves the record as it was, which is all zero because the struct area was zero-filled by
// `resize`.
void DvBlobBytes::link_array(u32 field, u32 at, u32 count, u32 type_size, const char* type) {
    if (count == 0) return;
    put32(field + offsetof(BlobPtr, offset), at - field);
    put32(field + offsetof(BlobPtr, size), count * type_size);
    put32(field + offsetof(BlobPtr, type_size), type_size);
    put32(field + offsetof(BlobPtr, typehash), fnv1a32_cstr(type));
}

// Appends the string with its terminator (5 bytes for "tint"), 4-byte aligned. The stored length
// excludes the terminator (4). As with arrays, the offset is relative to the `StringBlob` record
// at `field`.
void DvBlobBytes::put_string(u32 field, const char* s) {
    const u32 len = (u32)strlen(s);
    const u32 at = put_bytes(s, len + 1, 4);
    put32(field + offsetof(StringBlob, offset), at - field);
    put32(field + offsetof(StringBlob, len), len);
}

// The header is copied over offset 0, so every blob must start with room for `BlobAssetHeader`;
// each caller reserves its asset struct with `resize` before anything else. `asset_size` includes
// the final padding to 16 bytes.
std::vector<u8> DvBlobBytes::finish(const char* type) {
    while (b.size() % 16) b.push_back(0);
    BlobAssetHeader h = {};
    h.magic = BLOB_ASSET_MAGIC;
    h.asset_size = b.size();
    h.asset_type_hash = fnv1a32_cstr(type);
    h.version = BLOB_ASSET_VERSION;
    memcpy(&b[0], &h, sizeof h);
    return b;
}

// The zeroed property records are appended before any string. This fixes their offsets: each
// `put_string` appends after them, so record `i` stays at `at + i *
// sizeof(MaterialShaderPropertyBlob)` while its fields are filled in.
std::vector<u8> dv_data_shader_layout_blob(const DvShaderDesc& s) {
    DvBlobBytes o;
    o.b.resize(sizeof(MaterialShaderBlobAsset));
    o.put32(offsetof(MaterialShaderBlobAsset, material_data_size), s.material_words);
    const u32 count = s.property_count;
    std::vector<MaterialShaderPropertyBlob> records(count);
    const u32 at = o.put_bytes(records.data(), count * (u32)sizeof(MaterialShaderPropertyBlob), 4);
    o.link_array(offsetof(MaterialShaderBlobAsset, properties), at, count, sizeof(MaterialShaderPropertyBlob), "MaterialShaderPropertyBlob");
    for (u32 i = 0; i < count; ++i) {
        const DvShaderProperty& p = s.properties[i];
        const u32 r = at + i * (u32)sizeof(MaterialShaderPropertyBlob);
        o.put_string(r + offsetof(MaterialShaderPropertyBlob, name), p.name);
        o.b[r + offsetof(MaterialShaderPropertyBlob, type)] = p.type;
        // The two-byte fields are copied with `memcpy` because `o.b` is a byte vector. Growing it
        // in `put_string` would invalidate any pointer taken into it earlier.
        memcpy(&o.b[r + offsetof(MaterialShaderPropertyBlob, offset)], &p.offset, 2);
        memcpy(&o.b[r + offsetof(MaterialShaderPropertyBlob, array_count)], &p.array_count, 2);
        o.b[r + offsetof(MaterialShaderPropertyBlob, default_texture)] = p.default_texture;
        o.b[r + offsetof(MaterialShaderPropertyBlob, texture_kind)] = p.texture_kind;
    }
    return o.finish("MaterialShaderBlobAsset");
}

std::vector<u8> dv_data_shader_variant_blob(const DvShaderBindings& bind, u32 fs_output_mask) {
    // An empty "DXBC" container: magic, checksum, version 1, total size, no chunks.
    u8 stage[32] = {'D', 'X', 'B', 'C'};
    // Version 1 goes at byte 20 and the total size, 32, at byte 24. The checksum bytes 4 to 19 and
    // the chunk count at 28 stay zero.
    const u32 one = 1, stage_size = sizeof stage;
    memcpy(stage + 20, &one, 4);
    memcpy(stage + 24, &stage_size, 4);

    DvBlobBytes o;
    o.b.resize(sizeof(ShaderVariantBlobAsset));
    u32 at = o.put_bytes(stage, sizeof stage, 4);
    // Each stage is linked as an array of 32 elements of 1 byte typed "u8". The vertex and
    // fragment stages get separate copies of the same container.
    o.link_array(offsetof(ShaderVariantBlobAsset, vs_bytecode), at, sizeof stage, 1, "u8");
    at = o.put_bytes(stage, sizeof stage, 4);
    o.link_array(offsetof(ShaderVariantBlobAsset, fs_bytecode), at, sizeof stage, 1, "u8");
    // Each binding table is copied verbatim from the caller's arrays. An empty table appends
    // nothing, and `link_array` leaves its record zero.
    at = o.put_bytes(bind.blocks, bind.block_count * (u32)sizeof(GpuUniformBlockDesc), 4);
    o.link_array(offsetof(ShaderVariantBlobAsset, uniform_blocks), at, bind.block_count, sizeof(GpuUniformBlockDesc), "GpuUniformBlockDesc");
    at = o.put_bytes(bind.buffers, bind.buffer_count * (u32)sizeof(GpuStructuredBufferDesc), 4);
    o.link_array(offsetof(ShaderVariantBlobAsset, srv_buffers), at, bind.buffer_count, sizeof(GpuStructuredBufferDesc),
                 "GpuStructuredBufferDesc");
    at = o.put_bytes(bind.textures, bind.texture_count * (u32)sizeof(GpuTextureBindingDesc), 4);
    o.link_array(offsetof(ShaderVariantBlobAsset, texture_bindings), at, bind.texture_count, sizeof(GpuTextureBindingDesc),
                 "GpuTextureBindingDesc");
    at = o.put_bytes(bind.samplers, bind.sampler_count * (u32)sizeof(GpuSamplerBindingDesc), 4);
    o.link_array(offsetof(ShaderVariantBlobAsset, sampler_bindings), at, bind.sampler_count, sizeof(GpuSamplerBindingDesc),
                 "GpuSamplerBindingDesc");
    // 4 bytes of push constants after the blocks: the draw's base instance.
    o.put32(offsetof(ShaderVariantBlobAsset, push_constants_size), 4);
    o.b[offsetof(ShaderVariantBlobAsset, push_constants_stage)] = bind.push_constants_stage;
    // The push-constant binding is the index just past the uniform blocks: 3 for the mesh shaders,
    // which pass three blocks.
    o.put32(offsetof(ShaderVariantBlobAsset, push_constants_binding), bind.block_count);
    o.put32(offsetof(ShaderVariantBlobAsset, push_constants_base_instance), 1);
    o.put32(offsetof(ShaderVariantBlobAsset, has_srv_heap), 1);
    o.put32(offsetof(ShaderVariantBlobAsset, has_vs), 1);
    o.put32(offsetof(ShaderVariantBlobAsset, has_fs), 1);
    o.put32(offsetof(ShaderVariantBlobAsset, fs_output_mask), fs_output_mask);
    return o.finish("ShaderVariantBlobAsset");
}

// Each property becomes an "@material" line. For example, `noise3d` (a texture of kind 3 at word
// 8) becomes "@material texture3d noise3d;  // word 8". A null `extra` adds nothing.
std::string dv_data_shader_source(const DvShaderDesc& s, const char* extra) {
    std::string out = std::string("// ") + s.comment + "\n#pragma kx_reflection_only\n\n" + (extra ? extra : "");
    // The table is indexed by `MaterialPropertyType`, so its order must follow that enum's values.
    static const char* const kTypes[] = {"float", "vec2", "vec3", "vec4", "mat4", "texture", "color3", "color4", "render_target", "uint"};
    for (u32 i = 0; i < s.property_count; ++i) {
        const DvShaderProperty& p = s.properties[i];
        const char* type = p.type == MAT_PROP_TEXTURE && p.texture_kind == 3 ? "texture3d" : kTypes[p.type];
        const std::string count = p.array_count ? "[" + std::to_string(p.array_count) + "]" : "";
        out += "@material " + std::string(type) + " " + p.name + count + ";  // word " + std::to_string(p.offset) + "\n";
    }
    return out;
}

// Each of the three G-buffer/temporal-upscaling combinations appears with and without
// "KX_RENDERER_VIEW_MODES". `outputs` depends only on the first two keywords, so view modes never
// change the colour outputs.
const DvShaderModeSet dv_shader_mode_sets[6] = {
    {{}, 0, 0},
    {{"KX_RENDERER_GBUFFER"}, 1, 1},
    {{"KX_RENDERER_GBUFFER", "KX_RENDERER_TAAU"}, 2, 2},
    {{"KX_RENDERER_VIEW_MODES"}, 1, 0},
    {{"KX_RENDERER_GBUFFER", "KX_RENDERER_VIEW_MODES"}, 2, 1},
    {{"KX_RENDERER_GBUFFER", "KX_RENDERER_TAAU", "KX_RENDERER_VIEW_MODES"}, 3, 2},
};

// Every file is attempted even after a failure, because `ok &=` still evaluates each write. Any
// failed write, or a null variant path, makes the result false.
bool dv_data_write_shader(const DvShaderDesc& s, const char* source_extra, const DvShaderBindings& b, const u32 outputs[3],
                          Allocator* a) {
    bool ok = true;
    const std::string source = dv_data_shader_source(s, source_extra);
    ok &= dv_data_write_file(std::string("assets/") + s.path, source.data(), source.size());
    ok &= dv_data_write_blob(std::string("cooked/shaders/") + s.stem + "_material.kxa", dv_data_shader_layout_blob(s));
    for (const DvShaderModeSet& m : dv_shader_mode_sets) {
        // The variant file name comes from the same keyword hash and path function the renderer
        // uses, so a material finds its variant for whichever mode set is active.
        const u64 key = material_keywords_hash(m.keywords, m.count);
        char* path = renderer_shader_path(s.stem, key, a);
        ok &= path && dv_data_write_blob(path, dv_data_shader_variant_blob(b, outputs[m.outputs]));
    }
    return ok;
}

bool dv_data_write_mesh_shader(const DvShaderDesc& s, Allocator* a) {
    const u32 VS = GPU_STAGE_VERTEX, FS = GPU_STAGE_FRAGMENT, VFS = GPU_STAGE_VERTEX_FRAGMENT;
    const GpuUniformBlockDesc blocks[] = {
        {VFS, 720, 0, 0, fnv1a32_cstr("_SceneParams")},
        {VFS, 16, 1, 1, fnv1a32_cstr("_DrawParams")},
        {FS, 1328, 2, 0, fnv1a32_cstr("_KxLighting")},
    };
    const GpuStructuredBufferDesc buffers[] = {
        {VS, 0, 1, 4, fnv1a32_cstr("_VertexData")},       {VS, 1, 1, 64, fnv1a32_cstr("_DrawData")},
        {VS, 2, 1, 4, fnv1a32_cstr("_InstanceIndices")}, {VS, 3, 1, 4, fnv1a32_cstr("_Transforms")},
        {VFS, 4, 1, 4, fnv1a32_cstr("_MaterialData")},
    };
    const GpuTextureBindingDesc textures[] = {{FS, 0, 1, 0, GPU_TEX_BIND_BINDLESS, 0, 0, fnv1a32_cstr("_Textures")}};
    const GpuSamplerBindingDesc samplers[] = {
        {FS, GPU_SAMPLER_ANISO, 0, 0}, {FS, GPU_SAMPLER_LINEAR, 1, 0}, {FS, GPU_SAMPLER_LINEAR_CLAMP, 2, 0}};
    // Both stages are marked as reading the base-instance push constant.
    const DvShaderBindings b = {blocks,   (u32)KX_ARRAY_COUNT(blocks),   buffers,  (u32)KX_ARRAY_COUNT(buffers),
                                textures, (u32)KX_ARRAY_COUNT(textures), samplers, (u32)KX_ARRAY_COUNT(samplers),
                                GPU_STAGE_VERTEX_FRAGMENT};
    // Forward writes the HDR colour, the G-buffer adds normals and material parameters, temporal
    // upscaling adds motion vectors.
    const u32 outputs[3] = {0x1, 0x7, 0xF};
    return dv_data_write_shader(s, nullptr, b, outputs, a);
}

// The shader is referenced by its source path as a byte asset (`type_size` 1, typehash of "u8").
// The blob carries only render state and no property values.
std::vector<u8> dv_data_material_blob(const DvMaterialDesc& m) {
    DvBlobBytes o;
    o.b.resize(sizeof(MaterialBlobAsset));
    o.put_string(offsetof(MaterialBlobAsset, shader_source) + offsetof(BlobAssetRef, path), m.shader);
    o.put32(offsetof(MaterialBlobAsset, shader_source) + offsetof(BlobAssetRef, type_size), 1);
    o.put32(offsetof(MaterialBlobAsset, shader_source) + offsetof(BlobAssetRef, typehash), fnv1a32_cstr("u8"));
    o.put32(offsetof(MaterialBlobAsset, depth_test), m.depth_test);
    o.put32(offsetof(MaterialBlobAsset, depth_write), m.depth_write);
    o.put32(offsetof(MaterialBlobAsset, cull_mode), m.cull_mode);
    o.put32(offsetof(MaterialBlobAsset, is_transparent), m.is_transparent);
    return o.finish("MaterialBlobAsset");
}

// The text source repeats the blob's fields field by field. "is_transparent" is written only when
// set. The cooked name replaces the last four characters: "dravella/materials/dv_gate_mat.kxt"
// becomes "cooked/dravella/materials/dv_gate_mat.kxa".
bool dv_data_write_material(const std::string& name, const DvMaterialDesc& m) {
    const std::string text = std::string("type MaterialBlobAsset\nversion ") + std::to_string(BLOB_ASSET_VERSION) +
                             "\n---\nshader_source\n  path \"" + m.shader + "\"\n  type_size 1\n  typehash " +
                             std::to_string(fnv1a32_cstr("u8")) + "\ndepth_test " + std::to_string(m.depth_test) +
                             "\ndepth_write " + std::to_string(m.depth_write) + "\ncull_mode " + std::to_string(m.cull_mode) +
                             (m.is_transparent ? "\nis_transparent 1" : "") + "\n";
    bool ok = dv_data_write_file("assets/" + name, text.data(), text.size());
    // `&=` still writes the blob when the text source failed.
    ok &= dv_data_write_blob("cooked/" + name.substr(0, name.size() - 4) + ".kxa", dv_data_material_blob(m));
    return ok;
}
