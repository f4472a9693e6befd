// Terrain draws on the stand-in: one whole-grid draw per fully flagged record, one draw per
// flagged quarter otherwise, the record index as push constant and first instance.
#include <string>
#include <vector>

#include "engine/rendering/terrain.h"
#include "gpu/gpu_draw_fixture.h"
#include "lib/allocator_arena_native.h"

namespace {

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

TEST_F(TerrainDrawTest, QuarterFlagsDecideTheDraws) {
    TerrainSystemDesc desc = {};
    TerrainSystem* s = terrain_system_create(&alloc, &desc);
    terrain_grid_mesh_build(s);
    const u32 flags[3][4] = {{1, 1, 1, 1}, {0, 1, 0, 1}, {0, 0, 1, 0}};
    for (u32 i = 0; i < 3; ++i) memcpy(s->draws[i].quadrants, flags[i], sizeof flags[i]);
    s->draw_count = 3;

    GpuPipelineDesc p;
    memset(&p, 0, sizeof p);
    static GpuTestDxbc vs('t');
    p.vs_code = vs.bytes;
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
    d3d12_shim_clear_recorded();
    terrain_draw_records(s, 0, 3);
    std::vector<std::string> pushed = recorded("SetGraphicsRoot32BitConstant");
    ASSERT_EQ(pushed.size(), 3u);
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(pushed[i].substr(pushed[i].find(' ', 29)), " " + std::to_string(i) + " 0") << pushed[i];
    gpu_end_pass();
    gpu_end_frame();
    EXPECT_EQ(trace("DrawIndexedInstanced"),
              (std::vector<std::string>{"DrawIndexedInstanced 6144 1 0 0 0", "DrawIndexedInstanced 1536 1 1536 0 1",
                                        "DrawIndexedInstanced 1536 1 4608 0 1", "DrawIndexedInstanced 1536 1 3072 0 2"}));
}

}  // namespace
