#include "engine/rendering/renderer_immediate.h"

#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_pipelines.h"

// ---------------------------------------------------------------------------------------------
// Readiness

static GpuPipeline pipeline_of(u64 bits) { return GpuPipeline{(u32)bits, (u32)(bits >> 32)}; }
static b32 absent_or_ready(u64 bits) { return (bits >> 32) == 0 || gpu_pipeline_state(pipeline_of(bits)) == GPU_PIPELINE_READY; }
static b32 left_pending(GpuPipeline p) { return p.gen == 0 || gpu_pipeline_state(p) != GPU_PIPELINE_PENDING; }

i32 renderer_pipelines_ready(RendererState* r) {
    const u64 builtin[] = {r->blit_pipeline, r->prepass_pipeline, r->shadow_pipeline, r->shadow_clear_pipeline, r->shadow_restore_pipeline};
    for (u64 p : builtin) {
        if (!absent_or_ready(p)) return 0;
    }
    u32 records = renderer_shader_record_count(r);
    for (u32 i = 0; i < records; ++i) {
        const RendererShaderRecord* rec = renderer_shader_record(r, i);
        if (!left_pending(rec->pipeline)) return 0;
        for (u32 k = 0; k < rec->derived.count; ++k) {
            if (!left_pending(DYN_ARRAY_AT(RendererDerivedPipeline, &rec->derived, k)->pipeline)) return 0;
        }
    }
    for (u32 i = 0; i < r->feature_slots.count; ++i) {
        const RendererFeatureSlot* s = renderer_feature_slot_at(r, i);
        if (!s->in_use || s->disabled) continue;
        if (s->quality_pending) return 0;
        for (u32 k = 0; k < s->pipeline_count; ++k) {
            if (gpu_pipeline_state(s->pipelines[k]) != GPU_PIPELINE_READY) return 0;
        }
        for (u32 k = 0; k < s->compute_pipeline_count; ++k) {
            if (gpu_compute_pipeline_state(s->compute_pipelines[k]) != GPU_PIPELINE_READY) return 0;
        }
    }
    return 1;
}
