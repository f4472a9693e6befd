// Embedded blobs: every accessor's blob passes the loader's header checks, its arrays pass the
// BlobArray checks of their own types, and the material layouts and GPU table hold their rows.
#include "engine/assets/asset_embedded.h"
#include "engine/assets/asset_system.h"
#include "engine/assets/asset_validate.h"
#include "engine/assets/material_blob.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/rendering/renderer_quality.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/reflect_test_support.h"
#include "test_support.h"

namespace {

// One embedded blob to check: a name used in failure messages, the accessor that returns the blob,
// and the type name whose FNV-1a hash the blob's header must carry.
struct Embedded { const char* name; const void* (*get)(void); const char* type; };

// Every embedded shader variant, by its accessor's table.
std::vector<Embedded> shaders() {
    std::vector<Embedded> out;
    // Each accessor-table entry is tagged with ShaderVariantBlobAsset as its expected type. The
    // table is indexed twice per step, once for the name and once for the accessor.
    for (u32 i = 0; i < embedded_shader_count(); ++i) out.push_back({embedded_shader_at(i)->name, embedded_shader_at(i)->get, "ShaderVariantBlobAsset"});
    return out;
}
// The blobs outside the shader table. The four materials share one type name, and the tier table
// has its own.
const Embedded kOthers[] = {
    {"standard_material", embedded_standard_material, "MaterialShaderBlobAsset"},
    {"final_material", embedded_final_material, "MaterialShaderBlobAsset"},
    {"sky_atmosphere_material", embedded_sky_atmosphere_material, "MaterialShaderBlobAsset"},
    {"skybox_material", embedded_skybox_material, "MaterialShaderBlobAsset"},
    {"gpu_tier_table", gpu_tier_table_blob, "GpuTierTableBlob"},
};

// Shader variants come first, then the five entries of kOthers, so the total checked below is the
// shader count plus five.
std::vector<Embedded> all_embedded() {
    std::vector<Embedded> all = shaders();
    all.insert(all.end(), std::begin(kOthers), std::end(kOthers));
    return all;
}

TEST(EmbeddedBlobs, EveryBlobPassesTheLoaderHeaderChecks) {
    AssetSystemInitDesc desc = {};
    desc.skip_builtin = 1;
    desc.heap_reserve = KX_MB(8);
    desc.lane_heap_reserve = KX_MB(8);
    AssetSystem* system = asset_system_create(&desc);
    ArenaAllocator heap;
    LogCapture log;
    std::vector<Embedded> all = all_embedded();
    // There are 55 blobs in all. With the five entries of kOthers, that leaves 50 shader variants
    // from the accessor table.
    EXPECT_EQ(all.size(), 55u);
    for (const Embedded& e : all) {
        const BlobAssetHeader* h = (const BlobAssetHeader*)e.get();
        // ASSERT rather than EXPECT: a blob that is not 16-byte aligned ends the test before any
        // of its header fields are read.
        ASSERT_EQ((uintptr_t)h % 16, 0u) << e.name;
        EXPECT_EQ(h->magic, BLOB_ASSET_MAGIC) << e.name;
        EXPECT_EQ(h->version, 23u) << e.name;
        // The header stores the 32-bit FNV-1a hash of the type name, widened to u64.
        EXPECT_EQ(h->asset_type_hash, (u64)fnv1a32_cstr(e.type)) << e.name;
        EXPECT_EQ(h->asset_size % 16, 0u) << e.name;
        EXPECT_EQ(h->flags, 0u);
        EXPECT_EQ(h->layout_hash, 0u);
        BlobArray none = {};
        // The dependency array must equal a value-initialised BlobArray byte for byte, so no
        // embedded blob names a dependency.
        EXPECT_EQ(memcmp(&h->dependencies, &none, sizeof none), 0) << e.name;
        AssetLoadResult out = {};
        // The blob is validated at its own address with the size from its own header and the
        // expected type hash. The check on out.blob then shows that the loader accepts it where it
        // lies.
        asset_validate_header(system, 0, e.name, 0, 0, 0, (void*)h, (u32)h->asset_size, 0, 0, 0, heap.get(), &out,
                              fnv1a32_cstr(e.type));
        EXPECT_EQ(out.ok, 1u) << e.name;
        EXPECT_EQ(out.blob, (const void*)h);
    }
    // Any line the validator logged for any blob fails the test, and the first message is printed.
    EXPECT_EQ(log.count, 0u) << (log.count ? log.messages[0] : "");
}

TEST(EmbeddedBlobs, ShaderVariantsCarryTheirBindingsAndStageStandIns) {
    for (const Embedded& e : shaders()) {
        const ShaderVariantBlobAsset* s = (const ShaderVariantBlobAsset*)e.get();
        u32 n = 0;
        const b32 compute = s->has_cs;
        // Two stage slots are visited: the first stage's bytecode (cs for a compute variant, vs
        // otherwise), then fs.
        for (const BlobArray* code : {compute ? &s->cs_bytecode : &s->vs_bytecode, &s->fs_bytecode}) {
            if (compute && code == &s->fs_bytecode) {
                // A compute variant has no fragment stage, so its fs array must be empty.
                blob_ptr_get(code, "u8", 1, &n);
                EXPECT_EQ(n, 0u) << e.name;
                continue;
            }
            const u8* bytes = (const u8*)blob_ptr_get(code, "u8", 1, &n);
            // Every present stage holds exactly 32 bytes that begin with the four bytes "DXBC".
            ASSERT_EQ(n, 32u) << e.name;
            EXPECT_EQ(memcmp(bytes, "DXBC", 4), 0) << e.name;
            u32 total;
            // The u32 at byte 24 must equal the 32-byte length. memcpy reads it without assuming
            // alignment.
            memcpy(&total, bytes + 24, 4);
            EXPECT_EQ(total, 32u);
        }
        if (compute) {
            // A compute variant sets neither graphics flag and has no push constants. The binding
            // checks below apply only to graphics variants.
            EXPECT_EQ(s->has_vs + s->has_fs, 0u) << e.name;
            EXPECT_EQ(s->push_constants_size, 0u) << e.name;
            continue;
        }
        blob_ptr_get(&s->cs_bytecode, "u8", 1, &n);
        EXPECT_EQ(n, 0u);
        const GpuUniformBlockDesc* ubs = BLOB_ARRAY_GET(GpuUniformBlockDesc, &s->uniform_blocks, &n);
        for (u32 i = 0; i < n; ++i) EXPECT_NE(ubs[i].name_hash, 0u) << e.name;
        // The srv count is overwritten by the uav call before the check, so only uav_buffers is
        // required to be empty here.
        BLOB_ARRAY_GET(GpuStructuredBufferDesc, &s->srv_buffers, &n);
        BLOB_ARRAY_GET(GpuStructuredBufferDesc, &s->uav_buffers, &n);
        EXPECT_EQ(n, 0u);
        u32 textures = 0, samplers = 0;
        BLOB_ARRAY_GET(GpuTextureBindingDesc, &s->texture_bindings, &textures);
        BLOB_ARRAY_GET(GpuSamplerBindingDesc, &s->sampler_bindings, &samplers);
        // The texture and sampler counts must be zero together or non-zero together.
        EXPECT_EQ(textures == 0, samplers == 0) << e.name;  // a sampled texture comes with its sampler
        // No vertex attributes and a zero stride: graphics variants declare no vertex input
        // layout.
        BLOB_ARRAY_GET(GpuVertexAttr, &s->vertex_attrs, &n);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(s->vertex_stride, 0u);
        // The UI passes everything through its uniform blocks; the others push the base instance.
        EXPECT_EQ(s->push_constants_size, strncmp(e.name, "ui_", 3) == 0 ? 0u : 4u) << e.name;
        EXPECT_EQ(s->has_vs, 1u);
        EXPECT_EQ(s->has_fs, 1u);
        EXPECT_EQ(s->has_cs, 0u);
    }
    // The standard variants: forward, G-buffer and upscaling targets; skinning adds the bone palette.
    const ShaderVariantBlobAsset* gbuffer = (const ShaderVariantBlobAsset*)embedded_standard_skinned_shader_1();
    // 0x7 sets bits 0 to 2, one per fragment output target.
    EXPECT_EQ(gbuffer->fs_output_mask, 0x7u);
    u32 n = 0;
    const GpuStructuredBufferDesc* srv = BLOB_ARRAY_GET(GpuStructuredBufferDesc, &gbuffer->srv_buffers, &n);
    b32 bones = 0;
    // OR over every SRV buffer, so the bone palette may sit at any index.
    for (u32 i = 0; i < n; ++i) bones |= srv[i].name_hash == fnv1a32_cstr("_BonePalette");
    EXPECT_TRUE(bones);
}

// Expected values for one material property, listed in the same order as the blob's property
// array.
struct Row { const char* name; u8 type; u16 offset; u8 default_texture; u8 texture_kind; };

// words is compared with material_data_size. The row offsets are in the same units: a vec4 spans
// four, a float or a texture one.
void expect_layout(const void* blob, u32 words, const std::vector<Row>& rows) {
    const MaterialShaderBlobAsset* m = (const MaterialShaderBlobAsset*)blob;
    EXPECT_EQ(m->material_data_size, words);
    u32 n = 0;
    const MaterialShaderPropertyBlob* p = BLOB_ARRAY_GET(MaterialShaderPropertyBlob, &m->properties, &n);
    // ASSERT, so rows[i] is never read past its end when the counts differ.
    ASSERT_EQ(n, rows.size());
    for (u32 i = 0; i < n; ++i) {
        String name = blob_string_get(&p[i].name);
        EXPECT_EQ(std::string(name.value, name.len), rows[i].name);
        // The name must also be NUL-terminated right after its length.
        EXPECT_EQ(name.value[name.len], 0);
        EXPECT_EQ(p[i].type, rows[i].type) << rows[i].name;
        EXPECT_EQ(p[i].offset, rows[i].offset) << rows[i].name;
        EXPECT_EQ(p[i].default_texture, rows[i].default_texture) << rows[i].name;
        EXPECT_EQ(p[i].texture_kind, rows[i].texture_kind) << rows[i].name;
        EXPECT_EQ(p[i].array_count, 0u);
    }
}

TEST(EmbeddedBlobs, MaterialLayoutsHoldTheirProperties) {
    // Packing: color 0..3, metallic 4, smoothness 5, emission_color 6..9, emission_intensity 10,
    // then one word per texture at 11, 12 and 13, which gives 14 words.
    expect_layout(embedded_standard_material(), 14,
                  {{"color", MAT_PROP_VEC4, 0, 0, 0},
                   {"metallic", MAT_PROP_FLOAT, 4, 0, 0},
                   {"smoothness", MAT_PROP_FLOAT, 5, 0, 0},
                   {"emission_color", MAT_PROP_VEC4, 6, 0, 0},
                   {"emission_intensity", MAT_PROP_FLOAT, 10, 0, 0},
                   {"albedo", MAT_PROP_TEXTURE, 11, 1, 0},
                   {"normal_map", MAT_PROP_TEXTURE, 12, 2, 0},
                   {"orm_map", MAT_PROP_TEXTURE, 13, 4, 0}});
    // The final material has no properties and no data, and its whole blob is 80 bytes.
    expect_layout(embedded_final_material(), 0, {});
    EXPECT_EQ(((const BlobAssetHeader*)embedded_final_material())->asset_size, 80u);
    expect_layout(embedded_sky_atmosphere_material(), 2,
                  {{"kx_sky_view_lut", MAT_PROP_TEXTURE, 0, 3, 0}, {"kx_sky_transmittance_lut", MAT_PROP_TEXTURE, 1, 1, 0}});
    // tint 0..3, intensity 4 and cubemap 5 make six words. The cubemap is the only row here with
    // texture_kind 1.
    expect_layout(embedded_skybox_material(), 6,
                  {{"tint", MAT_PROP_VEC4, 0, 0, 0}, {"intensity", MAT_PROP_FLOAT, 4, 0, 0}, {"cubemap", MAT_PROP_TEXTURE, 5, 0, 1}});
}

TEST(EmbeddedBlobs, GpuTierTableAnswersKnownAdaptersAndFallsBackToTierZero) {
    const GpuTierTableBlob* table = (const GpuTierTableBlob*)gpu_tier_table_blob();
    u32 n = 0;
    const GpuTierEntryBlob* rows = BLOB_ARRAY_GET(GpuTierEntryBlob, &table->entries, &n);
    // At least five rows must exist before rows[0] is read.
    ASSERT_GE(n, 5u);
    String first = blob_string_get(&rows[0].name);
    EXPECT_EQ(std::string(first.value, first.len), "apple m1");
    // Each case gives an adapter string, the mobile flag passed to the lookup, and the tier
    // expected back.
    struct Case { const char* adapter; b32 mobile; u32 tier; } cases[] = {
        {"Intel(R) UHD Graphics 615", 0, 3},  // nearer the Intel row (distance 2) than the NVIDIA one (16)
        {"NVIDIA GeForce 615", 0, 2},
        {"Qualcomm(R) Adreno(TM) 618 GPU", 0, 2},
        {"Samsung Xclipse 920", 1, 4},
        {"Samsung Xclipse 920", 0, 0},  // the row is mobile only
        {"llvmpipe (LLVM 15.0.6, 256 bits)", 0, 1},
        {"AMD Radeon RX 7900 XTX", 0, 0},
        {"Intel(R) UHD Graphics 6150", 0, 0},  // the model must be a whole word
        {"", 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(gpu_tier_lookup(table, c.adapter, c.mobile), c.tier) << c.adapter;
    // A null table or a null adapter answers tier 0, as do the empty string and the unmatched
    // adapters above.
    EXPECT_EQ(gpu_tier_lookup(nullptr, "Apple M1", 0), 0u);
    EXPECT_EQ(gpu_tier_lookup(table, nullptr, 0), 0u);
}

}  // namespace
