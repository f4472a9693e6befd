// The cooked shader variant reader behind material and feature pipelines. Must hold: a variant it
// accepts fills a description whose binding counts are the blob's array counts within the
// description's capacities, whose stage code lies inside the blob, and whose structured buffers
// rise by binding; a refused variant leaves the description untouched.
#include <stdlib.h>
#include <string.h>

#include "engine/assets/shader_variant_blob.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/rendering/materials/renderer_shaders.h"
#include "fuzz_support.h"

static u32 count_of(const BlobArray* a) { return a->type_size ? a->size / a->type_size : 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size > 1 << 20) return 0;
    // Blobs are used in place from 16-byte aligned memory.
    size_t padded = size < sizeof(ShaderVariantBlobAsset) ? sizeof(ShaderVariantBlobAsset) : size;
    u8* blob = (u8*)aligned_alloc(16, (padded + 15) & ~(size_t)15);
    memset(blob, 0, padded);
    memcpy(blob, data, size);
    const ShaderVariantBlobAsset* v = (const ShaderVariantBlobAsset*)blob;
    static GpuPipelineDesc desc;
    memset(&desc, 0xA5, sizeof desc);
    ShaderPipelineStateBlob state = {GPU_CULL_BACK, {}, 1, 1};
    const b32 ok = renderer_read_cooked_shader_reflection(v, size, "fuzz", "fuzz", &state, &desc);
    if (!ok) {
        FUZZ_CHECK(desc.uniform_blocks.count == 0xA5A5A5A5u && desc.cull_mode == 0xA5A5A5A5u, "a refused variant leaves the description");
        free(blob);
        return 0;
    }
    FUZZ_CHECK(desc.uniform_blocks.count == count_of(&v->uniform_blocks) && desc.uniform_blocks.count <= GPU_MAX_UNIFORM_BLOCKS,
               "uniform blocks are the blob's");
    FUZZ_CHECK(desc.srv_buffers.count == count_of(&v->srv_buffers) && desc.srv_buffers.count <= GPU_MAX_SRV_BUFFERS,
               "structured buffers are the blob's");
    FUZZ_CHECK(desc.texture_bindings.count <= GPU_MAX_TEXTURE_BINDINGS && desc.sampler_bindings.count <= GPU_MAX_SAMPLER_BINDINGS &&
                   desc.vertex_layout.attrs.count <= GPU_MAX_VERTEX_ATTRS,
               "counts stay within the description");
    for (u32 i = 1; i < desc.srv_buffers.count; ++i)
        FUZZ_CHECK(desc.srv_buffers.items[i - 1].binding <= desc.srv_buffers.items[i].binding, "structured buffers rise by binding");
    const u8* stages[2] = {desc.vs_code, desc.fs_code};
    const u32 lengths[2] = {desc.vs_code_len, desc.fs_code_len};
    for (u32 i = 0; i < 2; ++i)
        FUZZ_CHECK(!stages[i] || (stages[i] >= blob && stages[i] + lengths[i] <= blob + size), "stage code lies inside the blob");
    FUZZ_CHECK(v->has_vs || desc.vs_code == nullptr, "a stage without its flag has no code");
    FUZZ_CHECK(desc.cull_mode == GPU_CULL_BACK && desc.depth_compare == GPU_COMPARE_GREATER, "the state and the cleared fields");
    u32 srv[MATERIAL_SRV_SEMANTICS], ub[MATERIAL_UB_SEMANTICS];
    renderer_classify_binding_roles(&desc, srv, ub);
    free(blob);
    return 0;
}
