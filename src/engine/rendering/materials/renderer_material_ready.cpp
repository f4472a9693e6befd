/*
 * Reports whether a material can draw now. The handle must be live, its shader record's pipeline
 * must have compiled, and renderer_bind_material must succeed. A pipeline still compiling gives 0
 * before anything is bound.
 */
#include "engine/rendering/materials/renderer_material_ready.h"

#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/materials/renderer_bind.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"

b32 renderer_material_pipeline_ready(RendererState* r, u64 material, GpuBindings* bindings) {
    const RendererMaterial* m = renderer_material_shader(r, material);
    if (!m) return 0;
    const RendererShaderRecord* rec = renderer_shader_record(r, m->pipeline_index);
    if (!rec || gpu_pipeline_state(rec->pipeline) != GPU_PIPELINE_READY) return 0;
    return renderer_bind_material(r, material, bindings) != 0;
}
