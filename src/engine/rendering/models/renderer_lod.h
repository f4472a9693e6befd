// Levels of detail and shadow levels of model instances, chosen once per frame by the first pass
// of the culling job: screen coverage, the shown level with its hysteresis, the coarser levels the
// shadow views draw, and the shared transforms and skinned bounds pushed down to the submesh
// instances of the rows that are drawn.
//
// A level's cascade_mask (and, copied, each of its submesh instances') holds the shadow views the
// level casts into in its low four bits; bit 7 marks a level other than the shown one drawn only
// as a shadow caster; 15 is the neutral mask.
//
// Rules for callers: the pass runs on several participants at once, each over a disjoint range of
// dense model instance records; a participant touches only its model instances, the submesh
// instances they own and its own palette range list. Stale submesh instance handles inside a
// level are skipped.
#pragma once
#include "engine/rendering/camera.h"
#include "engine/rendering/models/renderer_model_instances.h"
#include "engine/rendering/renderer_cull.h"

struct DynArray;
struct RendererModelInstance;
struct RendererState;

// The shadow views as the level choice sees them: their frusta, world extent and texel count.
struct RendererLodShadowViews {
    const Frustum* frusta;
    const f32* lod_extent;
    const u32* lod_resolution;
    u32 view_count;
};

// The level for `coverage` from level `current`: the coarsest level whose switch coverage the
// coverage stays below; a finer level only when the coverage passes the current level's threshold
// by 5 %.
u32 model_instance_choose_lod(const RendererModelInstance* m, u32 current, f32 coverage);

// Each view in view_mask picks a level one or two coarser than the shown one from its texel
// density (q: one over the display height in pixels); the levels' masks follow.
void renderer_model_instance_shadow_lods(RendererState* r, RendererModelInstance* m, const RendererLodShadowViews* views,
                                         u32 view_mask, f32 q);
// Every level's mask (and its submesh instances') back to 15.
void renderer_model_instance_shadow_lods_reset(RendererState* r, RendererModelInstance* m);

void renderer_lod_row_set_visible(RendererState* r, RendererModelInstance* m, u32 level, b32 shown);
void renderer_lod_row_set_cascade_mask(RendererState* r, RendererModelInstance* m, u32 level, u8 mask);
void renderer_model_instance_sync_submesh_transforms(RendererState* r, RendererModelInstance* m, u32 level);
void renderer_model_instance_sync_submesh_bounds(RendererState* r, RendererModelInstance* m, u32 level);

// The model-instance pass over dense records [first, end): coverage, level switch, shadow levels,
// transform and bounds propagation. `views` null: no shadow views this frame. Palette ranges
// written (first entry, count) are appended to `palette_ranges` (u32 pairs) when it is not null.
void renderer_model_instance_pass(RendererState* r, const Camera* camera, const RendererFrustumSet* main_set,
                                  const RendererLodShadowViews* views, f32 q, u32 first, u32 end, DynArray* palette_ranges);
