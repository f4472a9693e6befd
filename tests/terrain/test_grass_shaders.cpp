// The embedded "grass_terrain" programs: the storage buffers the grass vertex stage reads (packed
// vertices and scatter instances) and material textures through the bindless table.
#include <gtest/gtest.h>

#include "engine/assets/asset_embedded.h"
#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_pipeline_types.h"
#include "lib/blob_asset.h"
#include "lib/hash.h"

namespace {

// Both embedded variants must bind the same two structured buffers. One is an 8-byte vertex
// record: a word of packed position and a word of two half uvs. The other is a 16-byte scatter
// instance: x, z, packed yaw and scale, then y. Both also read textures through a single bindless
// table.
TEST(GrassShaders, GrassTerrainVariantsReadVerticesAndInstances) {
    for (const void* blob : {embedded_grass_terrain_shader_a(), embedded_grass_terrain_shader_b()}) {
        ASSERT_NE(blob, nullptr);
        const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)blob;
        u32 n = 0;
        const GpuStructuredBufferDesc* srv = BLOB_ARRAY_GET(GpuStructuredBufferDesc, &v->srv_buffers, &n);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(srv[0].name_hash, fnv1a32_cstr("_GrassVertices"));
        EXPECT_EQ(srv[0].element_stride, 8u);
        EXPECT_EQ(srv[1].name_hash, fnv1a32_cstr("_GrassInstances"));
        EXPECT_EQ(srv[1].element_stride, 16u);
        const GpuTextureBindingDesc* tex = BLOB_ARRAY_GET(GpuTextureBindingDesc, &v->texture_bindings, &n);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(tex[0].bind_mode, (u32)GPU_TEX_BIND_BINDLESS);
        EXPECT_EQ(tex[0].name_hash, fnv1a32_cstr("_Textures"));
    }
    // A lookup by name with variant 0 has to return the first embedded variant.
    EXPECT_EQ(embedded_shader_find("grass_terrain", 0), embedded_grass_terrain_shader_a());
}

}  // namespace
