// Model and instance queries beyond the record lookups: the renderer's texture list (textures it
// made from texture assets) and the GPU buffers other passes bind to draw instances themselves.
//
// The record lookups live with their pools: renderer_model_data and renderer_submesh_data
// (renderer_model.h), renderer_model_instance_data (renderer_model_instances.h),
// renderer_submesh_instance_data and renderer_submesh_instance_slot (renderer_instances.h). Each
// returns null for handle 0, a slot beyond the pool or a bumped generation, and its pointer is
// valid only until the next creation or release in the same pool.
//
// Rules for callers: one thread at a time with the renderer's other calls; nothing locks.
#pragma once
#include "lib/base.h"

struct GpuTexture;
struct RendererState;

// Entries of the texture list; 0 for a null renderer.
u32 renderer_texture_count(const RendererState* r);
// Entry `index`'s texture and, through `out_asset` when not null, its asset
// handle; a null renderer or an index not below the count gives texture 0 and writes 0.
GpuTexture renderer_texture_at(const RendererState* r, u32 index, u64* out_asset);
// The device buffer of the bone palette ("renderer: bone palette"), GpuBuffer bits.
u64 renderer_bone_palette_buffer(const RendererState* r);
