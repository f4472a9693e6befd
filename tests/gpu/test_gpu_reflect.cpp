// The GPU layer's reflected types: after the engine table is registered each is found by name, with
// the fields, kinds, offsets and enumeration values the pipeline code and the cache file rely on.
#include <gtest/gtest.h>

#include <string.h>

#include "engine/gpu/gpu_index_format.h"
#include "engine/gpu/gpu_pipeline_cache.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/host/engine_hooks.h"

namespace {

// Checks the reflected table entries of the GPU pipeline types after the engine types are
// registered. Each type is looked up by name and compared with its static descriptor, size, field
// count and portability. Selected fields are then checked for kind, offset, enum link, array
// capacity and item offset. Selected enumerations are checked for name, count and one value.
// find_field and enum_value search the reflected arrays by name and return null or -1 when a name
// is absent, so a renamed field fails an ASSERT instead of being dereferenced.
const FieldDesc* find_field(const TypeDesc* t, const char* name) {
    for (u32 i = 0; i < t->field_count; ++i)
        if (strcmp(t->fields[i].name, name) == 0) return &t->fields[i];
    return nullptr;
}

// -1 means not found; none of the values checked below is -1, so a missing name fails its
// comparison.
i64 enum_value(const EnumDesc* e, const char* name) {
    for (u32 i = 0; i < e->count; ++i)
        if (strcmp(e->values[i].name, name) == 0) return e->values[i].value;
    return -1;
}

TEST(GpuReflect, EngineTableHoldsThePipelineTypesWithTheirFieldsAndEnumerations) {
    // The one registration of this test binary (finalize runs once per process).
    if (!__atomic_load_n(&type_registry.finalized, __ATOMIC_ACQUIRE)) {
        kx_register_engine_types();
        type_table_finalize();
    }
    struct TypeCase {
        const char* name;
        const TypeDesc* desc;
        u32 size;
        u32 field_count;
        b32 portable;
    };
    // Portable types are pinned to literal sizes, so any change to their layout fails here;
    // GpuPipelineDesc is not portable and is only checked against its own sizeof.
    // GpuPipelineCacheBlob's 112 bytes match the point where entry data starts in the saved cache
    // file.
    const TypeCase types[] = {
        {"GpuPipelineDesc", &GpuPipelineDesc_type, (u32)sizeof(GpuPipelineDesc), 39, 0},
        {"GpuUniformBlockDesc", &GpuUniformBlockDesc_type, 20, 5, 1},
        {"GpuStructuredBufferDesc", &GpuStructuredBufferDesc_type, 20, 5, 1},
        {"GpuTextureBindingDesc", &GpuTextureBindingDesc_type, 32, 8, 1},
        {"GpuSamplerBindingDesc", &GpuSamplerBindingDesc_type, 16, 4, 1},
        {"GpuVertexLayout", &GpuVertexLayout_type, 104, 2, 1},
        {"GpuVertexAttr", &GpuVertexAttr_type, 12, 3, 1},
        {"GpuBlendState", &GpuBlendState_type, 28, 7, 1},
        {"GpuPipelineCacheBlob", &GpuPipelineCacheBlob_type, 112, 9, 1},
    };
    for (const TypeCase& c : types) {
        const TypeDesc* t = type_table_get(c.name);
        // The lookup must return the very descriptor object, not an equal copy.
        ASSERT_EQ(t, c.desc) << c.name;
        EXPECT_EQ(t->size, c.size) << c.name;
        EXPECT_EQ(t->field_count, c.field_count) << c.name;
        EXPECT_EQ(t->portable, c.portable) << c.name;
    }
    // Every entry of gpu_type_list is registered under its own name.
    for (u32 i = 0; i < GPU_TYPE_COUNT; ++i) EXPECT_EQ(type_table_get(gpu_type_list[i]->name), gpu_type_list[i]);

    struct FieldCase {
        const TypeDesc* type;
        const char* field;
        u32 kind;
        u32 offset;
        const EnumDesc* enum_desc;  // ENUM fields and arrays of enums
        u64 capacity;               // FIXED_ARRAY
        u32 items_offset;           // 4 for a counted array
    };
    const u32 kEnum = FIELD_KIND_ENUM, kArr = FIELD_KIND_FIXED_ARRAY;
    // Counted arrays carry a count word before their items (items_offset 4), while fixed ones
    // start at once (0). GpuVertexLayout shows the sum: attrs sits at 4, its items start at 8, and
    // eight 12-byte GpuVertexAttr reach 8 + 96 = 104, the type's size.
    const FieldCase fields[] = {
        {&GpuPipelineDesc_type, "name", FIELD_KIND_STRING, 0, nullptr, 0, 0},
        {&GpuPipelineDesc_type, "uniform_blocks", kArr, (u32)offsetof(GpuPipelineDesc, uniform_blocks), nullptr, 32, 4},
        {&GpuPipelineDesc_type, "srv_buffers", kArr, (u32)offsetof(GpuPipelineDesc, srv_buffers), nullptr, 32, 4},
        {&GpuPipelineDesc_type, "texture_bindings", kArr, (u32)offsetof(GpuPipelineDesc, texture_bindings), nullptr, 32, 4},
        {&GpuPipelineDesc_type, "sampler_bindings", kArr, (u32)offsetof(GpuPipelineDesc, sampler_bindings), nullptr, 16, 4},
        {&GpuPipelineDesc_type, "depth_compare", kEnum, (u32)offsetof(GpuPipelineDesc, depth_compare), &GpuCompareFunc_enum, 0, 0},
        {&GpuPipelineDesc_type, "blend_attachments", kArr, (u32)offsetof(GpuPipelineDesc, blend_attachments), nullptr, 8, 0},
        {&GpuPipelineDesc_type, "color_write_mask", kArr, (u32)offsetof(GpuPipelineDesc, color_write_mask), nullptr, 8, 0},
        {&GpuPipelineDesc_type, "color_formats", kArr, (u32)offsetof(GpuPipelineDesc, color_formats), &GpuTextureFormat_enum, 8, 0},
        {&GpuPipelineDesc_type, "depth_format", kEnum, (u32)offsetof(GpuPipelineDesc, depth_format), &GpuDepthFormat_enum, 0, 0},
        {&GpuPipelineDesc_type, "depth_bias", FIELD_KIND_F32, (u32)offsetof(GpuPipelineDesc, depth_bias), nullptr, 0, 0},
        {&GpuPipelineDesc_type, "compile_async", FIELD_KIND_B32, (u32)offsetof(GpuPipelineDesc, compile_async), nullptr, 0, 0},
        {&GpuTextureBindingDesc_type, "bind_mode", kEnum, 16, &GpuTexBindMode_enum, 0, 0},
        {&GpuTextureBindingDesc_type, "wgsl_sample_type", FIELD_KIND_UNKNOWN, 24, nullptr, 0, 0},
        {&GpuSamplerBindingDesc_type, "sampler_type", kEnum, 4, &GpuSamplerType_enum, 0, 0},
        {&GpuVertexLayout_type, "attrs", kArr, 4, nullptr, 8, 4},
        {&GpuVertexAttr_type, "format", kEnum, 0, &GpuVertexFormat_enum, 0, 0},
        {&GpuBlendState_type, "op_alpha", kEnum, 24, &GpuBlendOp_enum, 0, 0},
        {&GpuPipelineCacheBlob_type, "header", FIELD_KIND_BLOB_HEADER, 0, nullptr, 0, 0},
        {&GpuPipelineCacheBlob_type, "cache_version", FIELD_KIND_U32, 56, nullptr, 0, 0},
        {&GpuPipelineCacheBlob_type, "driver_version", FIELD_KIND_U64, 72, nullptr, 0, 0},
        {&GpuPipelineCacheBlob_type, "uuid_hi", FIELD_KIND_U64, 88, nullptr, 0, 0},
        {&GpuPipelineCacheBlob_type, "data", FIELD_KIND_ARRAY, 96, nullptr, 0, 0},
    };
    for (const FieldCase& c : fields) {
        const FieldDesc* f = find_field(c.type, c.field);
        ASSERT_NE(f, nullptr) << c.type->name << "." << c.field;
        // On a mismatch the message names the kind that was found.
        EXPECT_EQ(f->kind, c.kind) << c.field << " is " << field_kind_name(f->kind);
        EXPECT_EQ(f->offset, c.offset) << c.field;
        // Only enum fields and arrays of enums link an EnumDesc; every other field in the table
        // must hold null.
        EXPECT_EQ(f->enum_desc, c.enum_desc) << c.field;
        EXPECT_EQ(f->capacity, c.capacity) << c.field;
        EXPECT_EQ(f->items_offset, c.items_offset) << c.field;
    }
    EXPECT_TRUE(find_field(&GpuPipelineDesc_type, "vs_code")->is_pointer);
    // Arrays and nested structs link the descriptor of their element type, the same object the
    // table returns by name.
    EXPECT_EQ(find_field(&GpuPipelineDesc_type, "uniform_blocks")->type, &GpuUniformBlockDesc_type);
    EXPECT_EQ(find_field(&GpuPipelineDesc_type, "vertex_layout")->type, &GpuVertexLayout_type);
    EXPECT_EQ(find_field(&GpuPipelineDesc_type, "color_formats")->elem_kind, (u32)FIELD_KIND_ENUM);
    EXPECT_EQ(find_field(&GpuPipelineDesc_type, "color_write_mask")->elem_kind, (u32)FIELD_KIND_U8);
    // The table above gives 39 fields, so index 38 is the last one declared.
    EXPECT_EQ(strcmp(GpuPipelineDesc_type.fields[38].name, "compile_async"), 0);  // declaration order
    const FieldDesc* data = find_field(&GpuPipelineCacheBlob_type, "data");
    // The cache data field is flagged as a blob array whose element type is the registered u8.
    EXPECT_TRUE(data->is_blob_array);
    EXPECT_EQ(data->type, type_table_get("u8"));

    struct EnumCase {
        const EnumDesc* e;
        const char* enum_name;
        u32 count;
        const char* value_name;
        i64 value;
    };
    // GPU_COMPARE_GREATER is 0. GpuSamplerType's six values include GPU_SAMPLER_TYPE_COUNT itself
    // at 5, which the descriptor tests use as the out-of-range sampler case.
    const EnumCase enums[] = {
        {&GpuShaderStage_enum, "GpuShaderStage", 5, "GPU_STAGE_VERTEX_FRAGMENT", 3},
        {&GpuCompareFunc_enum, "GpuCompareFunc", 8, "GPU_COMPARE_GREATER", 0},
        {&GpuCompareFunc_enum, "GpuCompareFunc", 8, "GPU_COMPARE_LESS_EQUAL", 6},
        {&GpuCullMode_enum, "GpuCullMode", 3, "GPU_CULL_FRONT", 2},
        {&GpuFaceWinding_enum, "GpuFaceWinding", 2, "GPU_FACE_CW", 1},
        {&GpuPrimitiveTopology_enum, "GpuPrimitiveTopology", 3, "GPU_PRIMITIVE_POINTS", 2},
        {&GpuBlendFactor_enum, "GpuBlendFactor", 10, "GPU_BLEND_DST_ALPHA", 8},
        {&GpuBlendOp_enum, "GpuBlendOp", 3, "GPU_BLEND_OP_REVERSE_SUBTRACT", 2},
        {&GpuVertexFormat_enum, "GpuVertexFormat", 5, "GPU_VERTEX_FORMAT_UBYTE4", 4},
        {&GpuIndexFormat_enum, "GpuIndexFormat", 2, "GPU_INDEX_FORMAT_U32", 1},
        {&GpuDepthFormat_enum, "GpuDepthFormat", 4, "GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT", 2},
        {&GpuTexBindMode_enum, "GpuTexBindMode", 7, "GPU_TEX_BIND_BINDLESS_ARRAY", 5},
        {&GpuSamplerType_enum, "GpuSamplerType", 6, "GPU_SAMPLER_ANISO", 4},
        {&GpuSamplerType_enum, "GpuSamplerType", 6, "GPU_SAMPLER_TYPE_COUNT", 5},
    };
    for (const EnumCase& c : enums) {
        // Checked by name as well as by pointer, so a descriptor registered under the wrong name
        // fails.
        EXPECT_STREQ(c.e->name, c.enum_name);
        EXPECT_EQ(c.e->count, c.count) << c.enum_name;
        EXPECT_EQ(enum_value(c.e, c.value_name), c.value) << c.value_name;
    }
}

}  // namespace
