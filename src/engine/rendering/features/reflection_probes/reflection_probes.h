// kx_reflection_probes: local reflection probes. Each probe captures the scene around a point into
// six cube faces (a few faces a frame, or all six every frame for probes that always update),
// builds the cube's mips, prefilters them by roughness into its octahedral tile of one shared
// atlas ("kx_probes") and projects them onto spherical harmonics ("_KxProbeSh"). The records,
// sorted by volume, reach shaders through "_KxProbes".
//
// Rules for callers: the add, create, update, destroy and capture-list calls run on the main
// thread outside the frame (renderer_init, the ECS bridge); the callbacks run inside it. Probe
// handles are (generation << 32) | slot index; a stale handle does nothing.
#pragma once
#include "engine/gpu/gpu_device.h"
#include "engine/rendering/features/reflection_probes/lighting_probes.h"
#include "engine/rendering/features/renderer_builtin_features.h"

enum : u32 { PROBE_CAPTURE_LISTS = 32 };

struct ProbeSlot {
    RendererReflectionProbeDesc desc;
    u32 generation;
    b32 in_use;
    b32 capture_requested;
    u32 faces_captured;  // 0..5
    f32 face0_exposure;
    b32 captured;
    f32 exposure;        // of the stored capture
};

struct ReflectionProbesFeature {
    ProbeLayout layout;
    ProbeSlot slots[PROBES_MAX];
    RendererProbeCaptureList lists[PROBE_CAPTURE_LISTS];
    u64 atlas, scratch_cube;  // GpuTexture bits
    u64 sh_buffer;
    u64 face_target;          // GpuRenderTarget
    b32 gpu_made;
    u64 background;           // GpuPipeline bits of "probe_background"
    u64 compute[4];           // probe_face_copy, env_mip_downsample, probe_oct_prefilter, probe_sh_project
    GpuPipeline required_graphics[1];
    b32 dirty;
    b32 ready;
    RendererFeatureHandle handle;
    Allocator* allocator;
    ProbesBlock block;
    u32 faces_this_frame;  // faces captured by the last record callback
};

enum : u32 { PROBE_PIPE_FACE_COPY = 0, PROBE_PIPE_DOWNSAMPLE = 1, PROBE_PIPE_PREFILTER = 2, PROBE_PIPE_SH = 3 };

ReflectionProbesFeature* renderer_reflection_probes_feature(RendererState* r);
