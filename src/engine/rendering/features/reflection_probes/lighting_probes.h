// Reflection probes on the CPU: the atlas layout of the prefiltered octahedral tiles, the capture
// far distance of a probe, the "_KxProbes" block (a 32-byte header and up to 64 records sorted by
// volume), and the prefilter sample budget of a mip.
//
// Rules for callers: pure functions over their arguments; any thread.
#pragma once
#include "engine/rendering/features/sky/sky_records.h"

enum : u32 {
    PROBES_MAX = 64,
    PROBES_ATLAS_LIMIT = 8192,
    PROBES_BLOCK_SIZE = 6176,
    PROBES_SH_BYTES = 144,  // nine vec4 per probe
};

// The layout derived from RendererReflectionProbesInitDesc.
struct ProbeLayout {
    u32 size;         // reflection_size
    u32 count;        // probes that fit
    u32 requested;    // the count before fitting
    u32 full_mips;    // F = log2(size) + 1
    u32 mips;         // M = min(F, mip_count)
    u32 border;       // e = 2^(M - 1)
    u32 tile;         // d = 2 (size + e)
    u32 per_row;      // t = ceil(sqrt(count))
    u32 atlas;        // t x d
    u32 sample_scale;
    u32 faces_per_frame;
};

enum ProbeLayoutResult : u32 {
    PROBE_LAYOUT_OK = 0,
    PROBE_LAYOUT_BAD_SIZE = 1,   // not a power of two, or below 4
    PROBE_LAYOUT_TILE_TOO_BIG = 2,
};
// Applies the defaults and fits the atlas into 8192, reducing the count.
u32 probe_layout(ProbeLayout* out, const RendererReflectionProbesInitDesc* desc);

// Capture far distance: per axis max(|h - o|, |h + o|) with h = |size| / 2 and o the origin
// offset, then the largest of the three, max_distance and 0.02.
f32 probe_capture_far(const RendererReflectionProbeDesc* d);
// Prefilter samples for roughness r: trunc(scale x 4 x r), 64 below 128, 256 from 256, else a
// multiple of 64 rounded down.
u32 probe_prefilter_samples(u32 sample_scale, f32 roughness);

struct ProbeGpu {
    v3 position;
    f32 blend_distance;
    v3 half_size;
    f32 intensity;
    v3 position2;
    f32 exposure;
    v3 half_projection;
    u32 flags;  // bit 0 captured, 1 box projection, 2 ambient colour, 3 ambient disabled
    v3 capture_point;
    u32 slot;
    v3 ambient;  // linear x energy
    f32 zero;
};
static_assert(sizeof(ProbeGpu) == 96, "a probe record is 96 bytes");

struct ProbesHeader {
    u32 count;
    u32 atlas_index;  // 0 while the atlas does not exist or is not ready
    u32 per_row;
    f32 max_mip;
    f32 tile_scale[2];
    f32 border_fraction;
    f32 inner_scale;
};
static_assert(sizeof(ProbesHeader) == 32, "the _KxProbes header is 32 bytes");

struct ProbesBlock {
    ProbesHeader header;
    ProbeGpu records[PROBES_MAX];
};
static_assert(sizeof(ProbesBlock) == PROBES_BLOCK_SIZE, "_KxProbes is 6176 bytes");

// One probe as the block needs it.
struct ProbeRecordInput {
    const RendererReflectionProbeDesc* desc;
    u32 slot;
    b32 captured;
    f32 exposure;  // of the stored capture
};
// Fills the block: the header from the layout and the atlas index, the records in ascending order
// of |size.x size.y size.z| (stable; equal volumes keep the input order).
void probes_block(ProbesBlock* out, const ProbeLayout* layout, u32 atlas_index, const ProbeRecordInput* probes, u32 count);
