// Uniform data: per frame slot, a chain of persistently mapped upload buffers from which every
// uniform upload of a frame is carved at 256-byte-aligned offsets, and the table of frame uniform
// blocks (named blocks uploaded once per frame and reused, with a CPU shadow of their content).
//
// Rules for callers: uploads run on the main thread; a binding is meaningful only in the frame
// that made it. The chain restarts at each frame begin (the GPU has finished the slot's previous
// frame by then) and only grows, up to 16 blocks of at most 1 GiB. Frame blocks may be registered
// from any lane.
#pragma once
#include "engine/gpu/gpu_device.h"

// Start-up: three chains, each with an 8 MiB first block. False after logging the failure.
b32 d3d12_uniform_chains_init(GpuDevice* d);
// Creates and maps one upload buffer, tracked as "uniform_block"; all zero after logging a failure.
GpuUniformChainBlock gpu_create_uniform_chain_block(u32 size);
// Reserves size bytes of the current frame's chain: the CPU address to write to, with the block
// index and offset; null (outputs untouched) when the chain cannot take it.
void* gpu_upload_uniforms(u32 size, u32* block, u32* offset);
// The same as a binding of the current frame; all zero and a null pointer on failure.
void gpu_upload_uniforms_record(GpuUniformBinding* out, u32 size, void** cpu);
// Declares a frame uniform block by the FNV-1a hash of its name; a block that grows, or one that
// no longer fits the table, binds per draw after a warning.
void gpu_register_frame_uniform_block(u32 name_hash, u32 size);

// Binds an uploaded range to uniform slot `slot` (the b# register) of the current graphics
// pipeline. A slot the pipeline does not declare, a zero binding or one from another frame binds
// nothing; a slot of 32 or more is an ERROR. Fatal while a compute pipeline is current.
void gpu_apply_uniforms(u32 slot, GpuUniformBinding binding);
// Uploads size bytes and binds them to slot. A slot mapped to a frame uniform block reuses this
// frame's upload of the same content instead.
void gpu_apply_uniform_data(u32 slot, const void* data, u32 size);
// The frame uniform block of a pipeline's slot, 255 when none; recomputed when blocks were added.
u8 gpu_pipeline_frame_block_slot(GpuPipelineRecord* pipeline, u32 slot);
