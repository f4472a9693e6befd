// GPU profile zones inside the opaque pass. At a GPU profile level above 0 the frame splits its
// opaque pass into zones: a draw loop or a feature that wants its own zone calls
// renderer_pass_zone, which closes the open pass and the current profile scope, opens a scope of
// the given name and reopens the pass on the HDR target, keeping colour and depth. The profile
// level comes from the engine host's profile hooks (renderer_set_profile_hooks): 0 off, 1 passes,
// 2 per-material and per-draw zones.
//
// Rules for callers: record callbacks of the frame's main lane only; the zone name is kept by
// pointer by the profiler and must outlive the frame (format it once and keep it).
#pragma once
#include "lib/base.h"

struct RendererState;
struct RendererProfileHooks;

// The GPU profile level the host set (0 without hooks).
u32 renderer_gpu_profile_level(void);
// 1 when the opaque pass is being split into zones and `name` is not null, with the zone opened;
// otherwise 0 and nothing changes.
i32 renderer_pass_zone(RendererState* r, const char* name);

// The hooks the host set (renderer_frame.cpp); all null without hooks.
const RendererProfileHooks* renderer_profile_hooks(void);
