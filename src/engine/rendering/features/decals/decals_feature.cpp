// "kx_decals": the renderer plug-in over the decal back-end (decals.h). It dispatches the decal
// passes at AFTER_DEPTH_PREPASS and publishes "_DecalRecords", "_DecalBitmask" and "_KxDecals".
// Its memory comes from an arena of its own, labelled "renderer: kx_decals".
#include "engine/rendering/features/decals/decals_feature.h"

#include <string.h>

#include "engine/rendering/renderer_features.h"
#include "engine/rendering/renderer_size.h"
#include "engine/rendering/renderer_uniforms.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

static DecalsFeature* decals_feature(RendererState* r) {
    // Looks the feature up by name on every call. Callers treat a null result as no decals feature
    // and do nothing.
    return (DecalsFeature*)renderer_feature_user_data(r, renderer_find_feature(r, "kx_decals"));
}

DecalsGpu* renderer_decals_gpu(RendererState* r) {
    DecalsFeature* f = decals_feature(r);
    return f ? &f->gpu : nullptr;
}

static void decals_record_fn(RendererState* r, const RendererRecordContext* ctx, void* user) {
    // Runs at AFTER_DEPTH_PREPASS. It bins this frame's decals, sets _KxDecals from the block
    // decals_dispatch always fills, and republishes both buffers each frame.
    DecalsFeature* f = (DecalsFeature*)user;
    DecalFrameBlock block = {};
    decals_dispatch(&f->gpu, ctx->view, ctx->scene_depth, &block);
    renderer_set_uniforms(r, f->handle, "_KxDecals", &block, sizeof block);
    renderer_feature_publish_buffer(r, f->handle, "_DecalRecords", gpu_stream_buffer_handle(&f->gpu.records_gpu));
    renderer_feature_publish_buffer(r, f->handle, "_DecalBitmask", f->gpu.tile_bitmask);
}

static void decals_prepare_fn(RendererState* r, const RendererPrepareInfo*, void* user) {
    KX_ASSERTF(is_main_thread(), "assert triggered: decal flush: main thread only");
    DecalsFeature* f = (DecalsFeature*)user;
    // The texture arrays stay empty: the decals reach their textures through bindless indices.
    if (f->published_tex != f->tex || f->published_tex_srgb != f->tex_srgb) {
        renderer_feature_publish(r, f->handle, "_DecalTex", f->tex);
        renderer_feature_publish(r, f->handle, "_DecalTexSrgb", f->tex_srgb);
        f->published_tex = f->tex;
        f->published_tex_srgb = f->tex_srgb;
    }
}

static void decals_resize_fn(RendererState* r, const RendererResizeInfo* info, void* user) {
    DecalsFeature* f = (DecalsFeature*)user;
    // Republishes the bitmask only when decals_resize reports a new size, since the tile buffers
    // are then new objects.
    if (decals_resize(&f->gpu, info->render_width, info->render_height))
        renderer_feature_publish_buffer(r, f->handle, "_DecalBitmask", f->gpu.tile_bitmask);
}

static void decals_destroy_fn(RendererState*, void* user) {
    // GPU objects go first. Destroying the arena then frees the CPU arrays and this struct, which
    // lives inside it, so f is not touched afterwards.
    DecalsFeature* f = (DecalsFeature*)user;
    decals_destroy(&f->gpu);
    arena_destroy(f->arena);
}

RendererFeatureHandle renderer_decals_add(RendererState* r, u32 max_decals, AssetSystem* assets) {
    const u32 n = max_decals ? max_decals : DECAL_DEFAULT_MAX;
    // Per decal the arena needs a record, two u32 (generation and sort slot) and a u64 sort key.
    // Add the texture table and 64 KB of slack, with a 4 MB floor: 256 decals stay at the floor.
    const u64 need = (u64)n * (sizeof(DecalRecord) + sizeof(u32) * 2 + sizeof(u64)) + DECAL_MAX_TEXTURES * sizeof(DecalTexture) +
                     KX_KB(64);
    Arena* arena = arena_create_tagged(need > KX_MB(4) ? need : KX_MB(4), KX_KB(4), __FILE__, __LINE__);
    KX_ASSERTF(arena != nullptr, "assert triggered: renderer_decals_add: no arena");
    arena->name = "renderer: kx_decals";
    DecalsFeature* f = (DecalsFeature*)arena_alloc(arena, sizeof(DecalsFeature), 16, 1);
    if (arena->tracked) memory_tracker_set_owner(arena->tracker_id, arena, arena->name);
    f->arena = arena;
    allocator_from_arena(&f->allocator, arena);
    DecalsGpuDesc d = {};
    d.allocator = &f->allocator;
    renderer_get_render_size(r, &d.width, &d.height);
    // The raw max_decals is passed on; decals_init applies the same 0-to-default rule as n above.
    d.max_decals = max_decals;
    d.assets = assets;
    decals_init(&f->gpu, &d);

    RendererFeatureDesc desc = {};
    desc.name = "kx_decals";
    desc.user = f;
    desc.flags = RENDERER_FEATURE_READS_DEPTH;
    desc.record[RENDERER_PHASE_AFTER_DEPTH_PREPASS] = decals_record_fn;
    desc.prepare = decals_prepare_fn;
    desc.resize = decals_resize_fn;
    desc.destroy = decals_destroy_fn;
    desc.outputs[0] = {"_DecalTex", 2, 0};
    desc.outputs[1] = {"_DecalTexSrgb", 2, 0};
    desc.order = -1000000;
    f->handle = renderer_add_feature(r, &desc);
    // If registration fails, the decal back-end and the arena are released and 0 is returned.
    if (!f->handle) {
        decals_destroy(&f->gpu);
        arena_destroy(arena);
        return 0;
    }
    // Lists the two compute pipelines as the feature's required pipelines.
    f->required[0] = f->gpu.tiles_pipeline;
    f->required[1] = f->gpu.scatter_pipeline;
    renderer_feature_require(r, f->handle, nullptr, 0, f->required, 2);
    // The buffers are published here as well as every frame, so they exist before the first record
    // callback.
    renderer_feature_publish_buffer(r, f->handle, "_DecalRecords", gpu_stream_buffer_handle(&f->gpu.records_gpu));
    renderer_feature_publish_buffer(r, f->handle, "_DecalBitmask", f->gpu.tile_bitmask);
    return f->handle;
}

u64 renderer_create_decal(RendererState* r, const RendererDecalDesc* desc) {
    // This and the two wrappers below do nothing when the feature is absent; creation then returns
    // the none handle 0.
    DecalsFeature* f = decals_feature(r);
    return f ? decal_create(&f->gpu, desc) : 0;
}

void renderer_update_decal(RendererState* r, u64 decal, const RendererDecalDesc* desc) {
    DecalsFeature* f = decals_feature(r);
    if (f) decal_update(&f->gpu, decal, desc);
}

void renderer_set_decal_value(RendererState* r, u64 decal, i32 value) {
    DecalsFeature* f = decals_feature(r);
    if (f) decal_set_value(&f->gpu, decal, value);
}
