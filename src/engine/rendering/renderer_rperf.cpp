/*
 * Handles the rperf console command, whose argument is one key=value pair. Most keys switch a
 * render feature on or off. mipbias fixes the temporal mip bias, scale sets the render scale, and
 * stats logs draw, binding-set and texture counts. Known keys end by logging the render size. The
 * transparent and mipbias keys set the flags the quality controller checks to keep frames out of
 * its windows.
 */
#include "engine/rendering/renderer_rperf.h"

#include <string.h>

#include "engine/kx_command_registry.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "engine/rendering/models/renderer_queries.h"
#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_frame.h"
#include "engine/rendering/renderer_settings.h"
#include "engine/rendering/renderer_size.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// Live materials counted once per distinct external binding id.
static u32 distinct_binding_sets(RendererState* r) {
    // Quadratic search over the ids seen so far. The scratch array gets at least one slot, so an
    // empty record array still allocates, and the result is 0.
    const HandleArray<RendererMaterial>* records = &r->materials->records;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    u64* ids = (u64*)arena_alloc(arena, (u64)(records->count ? records->count : 1) * sizeof(u64), 8, 0);
    u32 n = 0;
    for (u32 i = 0; i < records->count; ++i) {
        u64 id = records->records[i].ext_binding_id;
        u32 k = 0;
        while (k < n && ids[k] != id) ++k;
        if (k == n) ids[n++] = id;
    }
    temp_end(&scope);
    return n;
}

static void log_stats(RendererState* r) {
    u32 w = 0, h = 0;
    renderer_get_render_size(r, &w, &h);
    LOG_INFO("rendering", "rperf stats: % opaque draw calls, % distinct binding sets, % textures, render %x%, lod bias %",
             fa_u32(renderer_stats(r)->draw_buckets), fa_u32(distinct_binding_sets(r)), fa_u32(renderer_texture_count(r)), fa_u32(w),
             fa_u32(h), fa_f32(r->lod_bias));
}

// Percents outside 1 to 100 are ignored. The resize is applied at once unless a frame is drawing
// or renderer_set_quality is running its feature callbacks.
static void set_scale(RendererState* r, u32 percent) {
    if (percent < 1 || percent > 100) return;
    r->render_scale = (f32)percent / 100.0f;
    r->upscaler_quality = 5;
    renderer_request_resize(r);
    if (!r->in_draw_frame && !r->quality_change_active) renderer_apply_resize(r);
}

// Exact length match, so "shadow" does not select "shadows".
static b32 key_is(const char* key, u32 len, const char* name) { return strlen(name) == len && memcmp(key, name, len) == 0; }

// The key points into args up to the first '=' and is not copied. Example: "bloom=0" gives key
// "bloom", key_len 5, value 0. No '=' or a value parse_uint rejects returns 0.
b32 renderer_rperf_parse(const char* args, RendererRperfArgs* out) {
    const char* eq = args ? strchr(args, '=') : nullptr;
    if (!eq) return 0;
    u32 value = 0;
    if (!parse_uint(eq + 1, &value)) return 0;
    out->key = args;
    out->key_len = (u32)(eq - args);
    out->value = value;
    return 1;
}

void renderer_rperf_command(KxCommandContext* ctx, void* renderer) {
    RendererState* r = (RendererState*)renderer;
    const char* args = ctx ? ctx->args : nullptr;
    if (!r || !args) return;
    RendererRperfArgs a;
    if (!renderer_rperf_parse(args, &a)) return;
    const char* key = a.key;
    u32 len = a.key_len, value = a.value;
    // Any nonzero value counts as on.
    b32 on = value != 0;
    if (key_is(key, len, "shadows")) {
        renderer_shadows_set_enabled(r, on);
    } else if (key_is(key, len, "bloom")) {
        renderer_bloom_set_enabled(r, on);
    } else if (key_is(key, len, "scenecopy")) {
        renderer_set_scene_color_copy(r, on);
    } else if (key_is(key, len, "transparent")) {
        r->frame->transparent_off = !on;
    } else if (key_is(key, len, "taa")) {
        renderer_temporal_set_enabled(r, on);
    } else if (key_is(key, len, "mipbias")) {
        // The value is in hundredths and negated: 50 gives a bias of -0.5.
        r->temporal_bias = -(f32)value / 100.0f;
        r->temporal_bias_override = 1;
        renderer_update_lod_bias(r);
    } else if (key_is(key, len, "scale")) {
        set_scale(r, value);
    } else if (key_is(key, len, "stats")) {
        log_stats(r);
    } else {
        // An unknown key warns and skips the render-size line. A malformed argument returned
        // earlier without any log.
        LOG_WARN("rendering", "rperf: unknown key '%'", fa_cstr(args));
        return;
    }
    u32 w = 0, h = 0;
    renderer_get_render_size(r, &w, &h);
    LOG_INFO("rendering", "rperf: % -> render %x%", fa_cstr(args), fa_u32(w), fa_u32(h));
}
