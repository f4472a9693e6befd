// Frame uniform blocks: named per-frame shader constants that render features set and any pipeline
// declaring a block of that name receives; the combined lighting block `_KxLighting` built from
// fourteen of them; the lighting slots features claim; and the renderer's scene parameters.
//
// Rules for callers:
// - Main thread (record callbacks that set blocks run on the main lane during the frame).
// - A block belongs to the renderer (owner -1) until a feature first sets it; from then on only
//   that feature may set it. When the owner is removed, a block with renderer defaults returns to
//   the renderer (and may be taken again); one without is dropped.
// - Data returned by a set lives in the renderer's arena until the block grows.
#pragma once
#include "engine/rendering/renderer.h"

enum : u32 {
    RENDERER_LIGHTING_BLOCK_SIZE = 1328,
    RENDERER_NEUTRAL_STORAGE_BYTES = 256,
    RENDERER_LIGHTING_SLOT_SHADOW = 1,
    RENDERER_LIGHTING_SLOT_MAIN_LIGHT = 2,
};

struct RendererUniformBlock {
    u32 name_hash;       // FNV-1a 32 of the name
    u32 size;            // bytes of data
    i32 owner;           // feature slot index; -1 while the renderer's default holds
    u32 pad_;
    void* data;
    void* default_data;  // null for blocks the renderer did not register
    char name[64];       // truncated to 63 characters
    void* padded;        // a zero-padded copy bound when an owned block is smaller than declared
    u32 padded_size;
    b32 warned_small;    // the smaller-than-declared error was logged
};

// A member of _KxLighting: where its block lies in the combined block.
struct RendererLightingMember {
    const char* name;
    u32 offset;
    u32 size;
};
extern const RendererLightingMember renderer_lighting_members[RENDERER_LIGHTING_MEMBERS];

struct RendererMainLightInput {
    u32 valid;
    f32 direction[3];
    f32 color[3];  // linear
    f32 intensity;
};

// Index into renderer_lighting_members of a name hash, -1 when it is not a member.
i32 renderer_lighting_member_index(const RendererState* r, u32 name_hash);

void* renderer_set_uniforms(RendererState* r, RendererFeatureHandle feature, const char* name, const void* data, u32 size);
void* renderer_set_uniforms_entry(RendererState* r, RendererFeatureHandle feature, const char* name, const void* data, u32 size);
void renderer_set_default_uniforms(RendererState* r, const char* name, const void* data, u32 size);
// The last entry of that hash, or null.
RendererUniformBlock* renderer_uniform_block(RendererState* r, u32 name_hash);

// The block a pipeline declaring (hash, size) binds: grows an unowned smaller one, makes a zeroed
// one (with a warning) when no entry exists, and binds a zero-padded copy of an owned one that is
// smaller (an error, once per block: the declared size comes from a cooked shader). Returns the
// data to bind for this frame: at least `size` bytes.
const void* renderer_find_uniform_block(RendererState* r, u32 name_hash, u32 size);

// Binds the feature-set block of that hash to uniform slot `slot` of the current compute pipeline
// with the declared size: 1 when bound; 0 when no feature has set it or it is smaller (an ERROR).
b32 renderer_apply_compute_named_uniforms(RendererState* r, u32 name_hash, u32 slot, u32 declared_size);

// Fills the 1328 bytes of _KxLighting from the member blocks; clears the lighting-dirty flag.
void renderer_build_lighting_block(RendererState* r, u8* out);

// The frame binding of _SceneParams, uploaded first when dirty or from another GPU frame.
RendererUniformBinding* renderer_scene_params(RendererUniformBinding* out, RendererState* r);
const f32* renderer_projection_params(RendererState* r);

RendererFeatureHandle renderer_lighting_slot_owned(RendererState* r, u32 slot);
RendererMainLightInput* renderer_main_light_input(RendererMainLightInput* out, RendererState* r);
RendererMainLightInput* renderer_sun_input(RendererMainLightInput* out, RendererState* r);
void renderer_ambient_input(f32 out[3], RendererState* r);
