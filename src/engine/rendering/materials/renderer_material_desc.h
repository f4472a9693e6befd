// Material records from descriptions, for systems that keep materials outside the renderer's
// material pool (the particle system): the same property table the renderer builds, without a
// renderer.
//
// Rules for callers: pure; any thread. Property names are kept by pointer (the description's).
#pragma once
#include "engine/rendering/materials/renderer_materials.h"

// Fills `out` from `desc`: the pipeline; each property (at most 64) with the FNV-1a 32 hash of its
// name, its binding, offset, semantic, per-pass switch, default texture, texture kind, array count,
// type and a zero value; and the first 16 shader-resource slots (desc->srv_semantics).
void material_from_desc(Material* out, const MaterialDesc* desc, GpuPipeline pipeline);
