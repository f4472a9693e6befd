// Whether a material can draw in the current pass, and the bindings it draws with: its pipeline,
// the first word of its data in the material buffer, and its storage buffers in the pipeline's
// declaration order (the material buffer, the material's external buffers, the neutral block for
// anything else). Features that draw their own geometry with a material (the terrain) take these
// and add their index buffer.
//
// Rules for callers: main thread, inside the frame; the bindings are valid until the material or
// its external buffers change.
#pragma once
#include "engine/gpu/gpu_bindings.h"

struct RendererState;

struct RendererMaterialPassBindings {
    GpuPipeline pipeline;
    u32 material_offset;  // first word of the material's data in the material buffer
    GpuBindings bindings;  // storage buffers filled; no vertex or index buffer
};

// 1 with `out` filled when the material is live, its pipeline has compiled and every external
// buffer its pipeline declares is bound; else 0 (`out` untouched).
b32 renderer_material_pipeline_ready(RendererState* r, u64 material, RendererMaterialPassBindings* out);
