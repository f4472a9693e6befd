// The built-in pipeline descriptors: registers in call order, and pipelines made from them
// compile on the stand-in.
#include "engine/gpu/gpu_compile.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_pipeline_desc.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/rendering/materials/renderer_builtin_pipelines.h"
#include "gpu/gpu_test_support.h"
#include "lib/hash.h"

// Builds one compute and one fullscreen graphics descriptor with the builtin_* helpers and checks
// the bindings and fixed state they write. It then makes a pipeline from each descriptor, waits
// for and polls the compile jobs, and checks that both pipelines report the ready state. Each
// resource helper takes the next free register in call order, which the binding numbers checked
// here show. The pipelines are destroyed before the compile threads stop.
TEST(BuiltinPipelines, RegistersFollowCallOrderAndPipelinesCompile) {
    ASSERT_NE(gpu_test_start(0, 0), nullptr);
    GpuComputePipelineDesc c;
    builtin_compute_desc(&c, "builtin_test_compute", 8, 4, 1);
    builtin_compute_uniform(&c, "_Params", 80);
    builtin_compute_texture(&c, "color");
    builtin_compute_buffer(&c, "_Tiles", 8);
    builtin_compute_storage_buffer(&c, "_State", 4);
    builtin_compute_image(&c, GPU_TEXTURE_FORMAT_RGBA16F);
    builtin_compute_sampler(&c, GPU_SAMPLER_LINEAR);
    EXPECT_EQ(c.uniform_blocks.items[0].size, 80u);
    EXPECT_EQ(c.uniform_blocks.items[0].name_hash, fnv1a32_cstr("_Params"));
    // The texture took register 0 and the buffer added after it took 1, so read-only textures and
    // buffers count up together; the read-write buffer and the storage image share a second count.
    EXPECT_EQ(c.texture_bindings.items[0].texture_binding, 0u);
    EXPECT_EQ(c.srv_buffers.items[0].binding, 1u);
    EXPECT_EQ(c.uav_buffers.items[0].binding, 0u);
    EXPECT_EQ(c.storage_textures.items[0].binding, 1u);
    EXPECT_EQ(c.thread_group_y, 4u);
    EXPECT_TRUE(c.compile_async);

    GpuPipelineDesc g;
    const u32 formats[2] = {GPU_TEXTURE_FORMAT_R11G11B10F, GPU_TEXTURE_FORMAT_RGBA8};
    builtin_fullscreen_desc(&g, "builtin_test_fullscreen", formats, 2);
    builtin_graphics_uniform(&g, "_Params", 32);
    builtin_graphics_buffer(&g, "exposure", 4);
    builtin_graphics_texture(&g, "depth", 1);
    builtin_graphics_sampler(&g, GPU_SAMPLER_LINEAR);
    // The buffer added first took register 0, so the depth texture gets 1.
    EXPECT_EQ(g.texture_bindings.items[0].texture_binding, 1u);
    EXPECT_TRUE(g.texture_bindings.items[0].is_depth);
    EXPECT_EQ(g.color_attachment_count, 2u);
    EXPECT_EQ(g.cull_mode, (u32)GPU_CULL_NONE);
    EXPECT_FALSE(g.depth_test);

    GpuComputePipeline cp = gpu_make_compute_pipeline(&c);
    GpuPipeline gp = gpu_make_pipeline(&g);
    gpu_compile_jobs_wait();
    gpu_compile_jobs_poll();
    EXPECT_EQ(gpu_compute_pipeline_state(cp), (u32)GPU_PIPELINE_READY);
    EXPECT_EQ(gpu_pipeline_state(gp), (u32)GPU_PIPELINE_READY);
    gpu_destroy_compute_pipeline(cp);
    gpu_destroy_pipeline(gp);
    gpu_compile_threads_stop();
}
