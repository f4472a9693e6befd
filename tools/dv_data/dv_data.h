// dv_data's shared writers: files written through a ".tmp" sibling, blobs built field by field,
// and the reflection-only game shaders and materials that the game's modules load.
//
// A game shader is reflection-only, as the engine's built-ins are: its cooked variants carry the
// binding layout and an empty "DXBC" container for each stage (this platform's GPU layer builds
// its programs itself), its material layout the properties the game sets. One variant is cooked
// for each set of the renderer's mode keywords, so a material loads whatever modes the renderer
// runs with. Each data family (terrain, props, arena, ...) has a file of its own whose writer
// `main` calls; they all write under "assets/" (text sources) and "cooked/" (blobs) in the working
// folder.
#pragma once
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/blob_asset.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "lib/memory.h"

// Writes `bytes` to `path` through a ".tmp" sibling, creating its folders.
bool dv_data_write_file(const std::string& path, const void* bytes, size_t size);
bool dv_data_write_blob(const std::string& path, const std::vector<u8>& blob);

// A blob under construction: records at fixed offsets, strings and arrays appended after them.
struct DvBlobBytes {
    std::vector<u8> b;
    u32 put_bytes(const void* data, u32 n, u32 align);
    void put32(u32 at, u32 v) { memcpy(&b[at], &v, 4); }
    // Points the array record at `field` at `count` elements of `type_size` bytes written at `at`.
    void link_array(u32 field, u32 at, u32 count, u32 type_size, const char* type);
    void put_string(u32 field, const char* s);
    // Pads to 16 bytes and writes the blob header for `type` at offset 0.
    std::vector<u8> finish(const char* type);
};

// One material property of a game shader: its name, `MaterialPropertyType`, first word, array
// length (0: not an array), default texture and texture kind (0 a 2D texture, 3 a volume).
struct DvShaderProperty {
    const char* name;
    u8 type;
    u16 offset;
    u16 array_count;
    u8 default_texture;
    u8 texture_kind;
};

// A game shader: its source path ("dravella/shaders/<stem>.glsl"), the stem its cooked files are
// named by, one comment line for the source, its properties and the material words they span.
struct DvShaderDesc {
    const char* path;
    const char* stem;
    const char* comment;
    const DvShaderProperty* properties;
    u32 property_count;
    u32 material_words;
};

// The binding layout of one cooked variant.
struct DvShaderBindings {
    const GpuUniformBlockDesc* blocks;
    u32 block_count;
    const GpuStructuredBufferDesc* buffers;
    u32 buffer_count;
    const GpuTextureBindingDesc* textures;
    u32 texture_count;
    const GpuSamplerBindingDesc* samplers;
    u32 sampler_count;
    u8 push_constants_stage;  // the stage that reads the draw's base instance
};

// The material layout blob of `s`.
std::vector<u8> dv_data_shader_layout_blob(const DvShaderDesc& s);
// One compiled variant with bindings `b` and colour outputs `fs_output_mask`.
std::vector<u8> dv_data_shader_variant_blob(const DvShaderBindings& b, u32 fs_output_mask);
// The shader's source text: a comment, `extra` (blocks of its own) and its material properties.
std::string dv_data_shader_source(const DvShaderDesc& s, const char* extra);

// The renderer's mode keyword sets (temporal upscaling implies the G-buffer); `outputs` picks
// the colour outputs of a set: 0 forward, 1 G-buffer, 2 G-buffer with temporal upscaling.
struct DvShaderModeSet {
    const char* keywords[3];
    u32 count;
    u32 outputs;
};
extern const DvShaderModeSet dv_shader_mode_sets[6];

// Writes a shader's source, layout and one variant per mode set, with colour outputs
// `outputs[set.outputs]`. Returns false when a file could not be written.
bool dv_data_write_shader(const DvShaderDesc& s, const char* source_extra, const DvShaderBindings& b, const u32 outputs[3],
                          Allocator* a);
// A game shader drawn like the engine's static meshes: the instance layout (vertices, draw
// records, instance indices, transforms, material words), the lit blocks, bindless textures and
// the lit samplers; colour outputs as the engine's standard shader writes them.
bool dv_data_write_mesh_shader(const DvShaderDesc& s, Allocator* a);

// How a material draws; the defaults are an opaque, depth-tested and written, back-culled one.
struct DvMaterialDesc {
    const char* shader;  // the shader's source path
    b32 depth_test = 1;
    b32 depth_write = 1;
    u32 cull_mode = GPU_CULL_BACK;
    b32 is_transparent = 0;
};
// The cooked blob of a material with no property values (the game sets them).
std::vector<u8> dv_data_material_blob(const DvMaterialDesc& m);
// Writes the material "<name>" (a path ending in ".kxt"): its text source under "assets/" and
// its blob under "cooked/" (".kxa").
bool dv_data_write_material(const std::string& name, const DvMaterialDesc& m);

// The families' writers, called by main in this order.
bool dv_data_write_terrain(Allocator* a);
// The gate material and the two sky-body materials, with their shaders.
bool dv_data_write_gates(Allocator* a);
// The landmark models, cooked placeholder shapes of each kind's size.
bool dv_data_write_scenery(Allocator* a);
// The four prop materials and their shader.
bool dv_data_write_props(Allocator* a);
bool dv_data_write_arena(Allocator* a);
