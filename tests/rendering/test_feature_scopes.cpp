// GPU profile zones of render features: at level 1 each feature's work between passes runs in a
// scope of its own ("f.<name>") and the opaque pass is split per feature; at level 2 the opaque
// and the final and overlay passes are split per feature, and the work between passes is not
// scoped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/rendering/camera.h"
#include "frame_test_support.h"

namespace {

struct FeatureScopes : FrameFixture {};

void record_none(RendererState*, const RendererRecordContext*, void*) {}

// The GPU scopes of the frame's passes and of the test's features (and kx_final, the first of the
// overlay): the built-in features' scopes and prepare scopes, with their ends, are left out.
std::vector<std::string> gpu_scopes(void) {
    std::vector<std::string> out;
    bool dropped = false;
    for (const std::string& s : frame_scope_log()) {
        if (s.rfind("cpu ", 0) == 0) continue;
        if (s == "end") {
            if (!dropped) out.push_back(s);
            dropped = false;
            continue;
        }
        dropped = s.rfind("gpu p.", 0) == 0 || (s.rfind("gpu f.kx_", 0) == 0 && s != "gpu f.kx_final");
        if (!dropped) out.push_back(s);
    }
    return out;
}

u32 output_passes(const std::vector<std::string>& trace) {
    u32 n = 0;
    for (const std::string& l : trace) n += l == "OMSetRenderTargets 1 1";
    return n;
}

struct LevelCase {
    u32 level;
    std::vector<std::string> scopes;
};

TEST_F(FeatureScopes, EachFeatureGetsAZoneInEveryPhaseItRecords) {
    const std::vector<u32> between = {RENDERER_PHASE_BEFORE_SHADOWS, RENDERER_PHASE_AFTER_SHADOWS,
                                      RENDERER_PHASE_AFTER_DEPTH_PREPASS, RENDERER_PHASE_BEFORE_TRANSPARENT,
                                      RENDERER_PHASE_BEFORE_RESOLVE, RENDERER_PHASE_AFTER_RESOLVE};
    const LevelCase cases[] = {
        {0, {"gpu g.opaque", "end", "gpu g.final+overlay", "end"}},
        {1,
         {"gpu f.fa", "end", "gpu f.fb", "end",                                                        // BEFORE_SHADOWS
          "gpu f.fa", "end", "gpu f.fb", "end",                                                        // AFTER_SHADOWS
          "gpu f.fa", "end", "gpu f.fb", "end",                                                        // AFTER_DEPTH_PREPASS
          "gpu g.opaque.sky", "end", "gpu f.fa", "end", "gpu f.fb", "end", "gpu g.opaque.close", "end",  // the opaque pass split
          "gpu f.fa", "end", "gpu f.fb", "end",                                                        // BEFORE_TRANSPARENT
          "gpu f.fa", "end", "gpu f.fb", "end",                                                        // BEFORE_RESOLVE
          "gpu f.fa", "end", "gpu f.fb", "end",                                                        // AFTER_RESOLVE
          "gpu g.final+overlay", "end"}},
        {2,
         {"gpu g.opaque.sky", "end", "gpu f.fa", "end", "gpu f.fb", "end", "gpu g.opaque.close", "end",
          "gpu g.final+overlay", "end", "gpu f.kx_final", "end", "gpu f.fa", "end", "gpu f.fb", "end"}},  // the overlay split
    };
    RendererState* r = init();
    for (const char* name : {"fa", "fb"}) {
        RendererFeatureDesc d = {};
        d.name = name;
        d.record[RENDERER_PHASE_HDR_OPAQUE] = d.record[RENDERER_PHASE_OVERLAY] = record_none;
        for (u32 p : between) d.record[p] = record_none;
        ASSERT_NE(renderer_add_feature(r, &d), 0u);
    }
    Camera camera;
    camera_init(&camera, nullptr);
    RendererDrawDesc d = {};
    d.view = &camera;
    frame(r, &d);  // the first frame bakes the grading texture
    u32 passes[3] = {};
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(c.level);
        frame_test_gpu_level_value() = c.level;
        frame_scope_log().clear();
        passes[c.level] = output_passes(frame(r, &d));
        EXPECT_EQ(gpu_scopes(), c.scopes);
    }
    // The opaque pass is reopened for each of its zones (fa, fb and the close) from level 1 on; the
    // output pass once per overlay feature (kx_final, kx_view_modes, fa, fb) at level 2.
    EXPECT_EQ(passes[1], passes[0] + 3);
    EXPECT_EQ(passes[2], passes[1] + 4);
}

}  // namespace
