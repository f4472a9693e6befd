// Terrain draws on the stand-in: one whole-grid draw per fully flagged record, one draw per
// flagged quarter otherwise, the record index as push constant and first instance.
#include <string>
#include <vector>

#include "engine/gpu/gpu_compile.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_utils.h"
#include "engine/rendering/terrain/terrain.h"
#include "gpu/gpu_draw_fixture.h"
#include "lib/allocator_arena_native.h"
#include "test_support.h"

namespace {

// The terrain system's allocations come from a 64 MB arena. It is destroyed after the GPU fixture
// has torn down.
struct TerrainDrawTest : GpuDrawTest {
    Arena* arena = nullptr;
    Allocator alloc = {};
    void SetUp() override {
        GpuDrawTest::SetUp();
        arena = arena_create(KX_MB(64), 0);
        allocator_from_arena(&alloc, arena);
    }
    void TearDown() override {
        GpuDrawTest::TearDown();
        arena_destroy(arena);
    }
};

// The flags in the first two dimensions are per-record quarter masks. Record 0 is fully flagged,
// so it gets one 6144-index draw. Record 1 flags quarters 1 and 3, giving two 1536-index draws
// starting at 1536 and 4608. Record 2 flags quarter 2, starting at 3072. Each quarter starts at q
// × 6144 / 4. The fifth field of each draw, the first instance, is the record index.
TEST_F(TerrainDrawTest, QuarterFlagsDecideTheDraws) {
    TerrainSystemDesc desc = {};
    TerrainSystem* s = terrain_system_create(&alloc, &desc);
    terrain_patch_grid_build(s);
    const u32 flags[3][4] = {{1, 1, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 0}};
    for (u32 i = 0; i < 3; ++i) memcpy(s->draws[i].quadrants, flags[i], sizeof flags[i]);
    s->draw_count = 3;

    GpuPipelineDesc p;
    memset(&p, 0, sizeof p);
    static GpuTestDxbc vs('t');
    p.vs_code = vs.bytes;
    // A 4-byte push constant together with base-instance mode means the record index reaches the
    // shader both ways.
    p.push_constants_size = 4;
    p.push_constants_base_instance = 1;
    GpuRenderTargetDesc t = target_desc(8, 8);
    const GpuRenderTarget target = gpu_make_render_target(&t);
    p.color_attachment_count = 1;
    p.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA8;
    const GpuPipeline pipe = gpu_make_pipeline(&p);
    gpu_begin_frame();
    const GpuPassDesc pass = pass_desc(target);
    gpu_begin_pass(&pass);
    gpu_apply_pipeline(pipe);
    // Clearing the recording first means only terrain_draw_records' constants are counted. That is
    // three pushes, one per record rather than one per draw.
    d3d12_shim_clear_recorded();
    terrain_draw_records(s, 0, 3);
    std::vector<std::string> pushed = recorded("SetGraphicsRoot32BitConstant");
    ASSERT_EQ(pushed.size(), 3u);
    // The tail of each pushed-constant record must read as the record index followed by 0.
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(pushed[i].substr(pushed[i].find(' ', 29)), " " + std::to_string(i) + " 0") << pushed[i];
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_EQ(trace("DrawIndexedInstanced"),
              (std::vector<std::string>{"DrawIndexedInstanced 6144 1 0 0 0", "DrawIndexedInstanced 1536 1 1536 0 1",
                                        "DrawIndexedInstanced 1536 1 4608 0 1", "DrawIndexedInstanced 1536 1 3072 0 2"}));
}

TEST_F(TerrainDrawTest, ShadowCascadesDrawTheirLevelsWithPackedIds) {
    RendererInitDesc rd = {};
    RendererState* r = renderer_init(&rd);
    TerrainSystemDesc desc = {2, 2, 0, 0};
    TerrainSystem* s = terrain_system_create(&alloc, &desc);
    terrain_system_attach_renderer(s, r);
    // A flat 5 × 5 grid of samples, all at height 100.
    std::vector<u16> flat(25, 100);
    TerrainChunkDesc cd = {};
    cd.heights = flat.data();
    cd.resolution = 5;
    cd.size_x = cd.size_z = 4.0f;
    cd.height_scale = 10.0f;
    terrain_chunk_create(s, r, &cd);
    terrain_system_build_leaves(s, 0, terrain_system_pending_leaves(s));
    terrain_system_finalize_chunks(s, r);
    gpu_compile_jobs_wait();

    TerrainShadowCascades pass = {};
    pass.count = 3;
    pass.cascade = -1;
    pass.mask = 0x5;  // cascades 0 and 2
    for (u32 c = 0; c < 3; ++c) {
        // Zero normals with a distance of 1 give planes that reject nothing. Any cull comes only
        // from level-of-detail or mask logic.
        for (u32 k = 0; k < 6; ++k) pass.planes[c][k][3] = 1.0f;
        pass.lod_error[c] = 0.0f;  // a flat chunk has no error: level 0 still qualifies
        pass.size[c] = 100.0f;
        pass.resolution[c] = 1024;
    }
    GpuRenderTargetDesc t = target_desc(16, 16);
    t.depth_only = 1;
    t.depth_format = r->shadow_atlas_format;
    const GpuRenderTarget target = gpu_make_render_target(&t);
    gpu_begin_frame();
    const GpuPassDesc p = pass_desc(target);
    gpu_begin_pass(&p);
    d3d12_shim_clear_recorded();
    terrain_record_shadow_pass(s, r, &pass);
    gpu_end_pass();
    gpu_end_frame();
    // The one record is drawn once per masked cascade. Its first instance carries the cascade
    // index, 0 and 2, so cascade 1 is skipped.
    EXPECT_EQ(trace("DrawIndexedInstanced"),
              (std::vector<std::string>{"DrawIndexedInstanced 24 1 0 0 0", "DrawIndexedInstanced 24 1 0 0 2"}));

    // With no cascade bits set, nothing is drawn.
    pass.mask = 0;
    d3d12_shim_clear_trace();
    gpu_begin_frame();
    gpu_begin_pass(&p);
    terrain_record_shadow_pass(s, r, &pass);
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_TRUE(trace("DrawIndexedInstanced").empty());

    // Through the SHADOW record callback: the frustum comes from the cascade's matrix. An identity
    // matrix's box (-1..1, -1..1, 0..1) touches the chunk's corner; moved 100 along x it misses.
    RendererRecordContext ctx = {};
    ctx.phase = RENDERER_PHASE_SHADOW;
    ctx.cascade_count = 1;
    ctx.cascade = -1;
    ctx.cascade_mask = 1;
    // Indices 0, 5, 10 and 15 are the diagonal of the 4 × 4 matrix, so this builds an identity.
    for (u32 k = 0; k < 4; ++k) ctx.cascade_view_proj[0][k * 5] = 1.0f;
    ctx.light_dir[1] = -1.0f;
    d3d12_shim_clear_trace();
    gpu_begin_frame();
    gpu_begin_pass(&p);
    terrain_record_shadow(r, &ctx, s);
    // Index 12 is the translation the comment above calls "along x". Only the first call may draw.
    ctx.cascade_view_proj[0][12] = 100.0f;
    terrain_record_shadow(r, &ctx, s);
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_EQ(trace("DrawIndexedInstanced"), (std::vector<std::string>{"DrawIndexedInstanced 24 1 0 0 0"}));

    // Five cascades exceed the four the shader block holds, so recording must assert.
    pass.mask = 0x1F;
    pass.count = 5;
    expect_clean = false;
    EXPECT_DEATH(terrain_record_shadow_pass(s, r, &pass),
                 rx("assert triggered: terrain shadow: cascade count 5 exceeds the 4 of _TerrainShadowPassParams"));
    // The renderer was created here and not by the fixture, so its arena is released by hand.
    arena_destroy(r->arena);
}

}  // namespace
