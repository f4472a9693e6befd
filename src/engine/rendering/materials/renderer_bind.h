// Material binding at draw time: before geometry is drawn with a material, its pipeline, the
// uniform blocks its shader declares and the storage buffers it reads are bound by the roles of
// the shader pipeline record's binding plan. Textures need no binding: material textures are
// bindless indices inside the material's data words.
//
// Rules for callers:
// - The thread that records the draw (the main lane for record callbacks and the renderer's
//   passes), inside an open pass; material changes must not run at the same time.
// - The caller fills vertex and index buffers of its GpuBindings and keeps the slots whose roles
//   are not the renderer's; it applies the bindings and draws afterwards.
// - Everything is resolved at call time: after a copy-on-write the next bind uses the new record.
// - A storage slot that neither the material nor a feature supplies is bound to the neutral
//   storage block, with one error per name hash.
#pragma once
#include "engine/gpu/gpu_bindings.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/materials/renderer_pipelines.h"

// Binds a material for a feature's draw: 1 when bound, 0 for a stale handle (nothing bound).
u32 renderer_bind_material(RendererState* r, RendererMaterialHandle material, GpuBindings* bindings);
// The record's uniform blocks by role: scene, named and lighting.
void renderer_apply_material(RendererState* r, const RendererShaderRecord* record);
// The storage-buffer slots by role; the material (or null) supplies its external buffers.
void renderer_bind_material_buffers(RendererState* r, const RendererShaderRecord* record, const RendererMaterial* material,
                                    GpuBindings* bindings);
