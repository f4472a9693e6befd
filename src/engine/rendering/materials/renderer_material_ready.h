// Whether a material can draw now: features that draw their own geometry with a material (the
// terrain) ask before each batch, then add their index buffer to the bindings, apply them and draw.
//
// Rules for callers: the recording thread, inside an open pass (as for renderer_bind_material).
#pragma once
#include "engine/gpu/gpu_bindings.h"

struct RendererState;

// 1 when the material is live and its pipeline has compiled: its pipeline, uniform blocks and
// draw parameters are then applied and `bindings` holds its storage buffers
// (renderer_bind_material). 0 otherwise, with nothing applied.
b32 renderer_material_pipeline_ready(RendererState* r, u64 material, GpuBindings* bindings);
