// The selection outline: the renderer feature "editor_selection" draws the selected meshes into a
// one-channel silhouette with its own depth after the resolve, then blends the silhouette's edge
// over the frame in the overlay phase, so selected objects are outlined even behind others.
//
// Rules for callers: main lane. The editor updates it once a frame while its UI is shown and clears
// it (editor_outline_clear) when it hides its UI or its host closes it; with count 0 both passes do
// nothing. At most 256 draws; the render layer is ignored.
#pragma once
#include "engine/ecs/ecs_editor/ecs_editor_picking.h"

enum { EDITOR_OUTLINE_MAX_DRAWS = 256 };

// The silhouette pass's draw record: EditorPickDraw up to byte 95, then this tail.
struct EditorOutlineDraw {
    f32 world[16];
    f32 quant_min[3];
    f32 quant_extent[3];
    u32 vertex_offset;
    u32 vertex_stride;
    i32 palette_offset;  // -1 without a bone palette
    u32 layout;
    u32 zero[2];
};
static_assert(sizeof(EditorOutlineDraw) == 112, "EditorOutlineDraw is 112 bytes");
static_assert(__builtin_offsetof(EditorOutlineDraw, palette_offset) == 96 && __builtin_offsetof(EditorOutlineDraw, layout) == 100,
              "EditorOutlineDraw tail offsets");

// The full-screen pass's uniform block.
struct EditorOutlineUniforms {
    f32 color[4];
    f32 texel[2];  // 1 / width, 1 / height of the silhouette
    f32 param;
    f32 zero;
};
static_assert(sizeof(EditorOutlineUniforms) == 32, "EditorOutlineUniforms is 32 bytes");

struct EditorSelectionOutline {
    GpuRenderTarget target;        // "selection_silhouette", R8 with depth
    GpuPipeline mask_pipeline;     // "selection_silhouette"
    GpuPipeline outline_pipeline;  // "selection_outline"
    GpuStagedBuffer draws;         // "selection_silhouette_draws", 256 records
    u32 width, height;
    EditorPickRange ranges[EDITOR_OUTLINE_MAX_DRAWS];
    u32 count;
    f32 color[4];
    f32 param;
    u32 ready;
};

struct EditorOutlineFrame {
    RendererState* renderer;
    EcsWorld* world;
    const EcsEntity* ids;
    u32 count;
    f32 color[4];  // all zero: orange (1, 0.5, 0, 1)
    f32 param;     // not above 0: 1.5
};

// Target, pipelines and draw buffer; `renderer` may be null (the overlay formats stay default).
void editor_outline_init(EditorSelectionOutline* o, RendererState* renderer, u32 width, u32 height);
// Registers the feature "editor_selection" with the two record callbacks.
void editor_outline_attach(EditorSelectionOutline* o, RendererState* renderer);
void editor_outline_update(EditorSelectionOutline* o, const EditorOutlineFrame* frame);
void editor_outline_clear(EditorSelectionOutline* o);
// This frame's draws of the selected entities into `out` and `ranges`, at most `max` (256).
u32 editor_outline_gather(RendererState* renderer, EcsWorld* world, const EcsEntity* ids, u32 count, EditorOutlineDraw* out,
                          EditorPickRange* ranges, u32 max);
