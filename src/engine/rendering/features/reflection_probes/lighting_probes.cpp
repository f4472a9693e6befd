/*
 * Computes reflection probe data on the CPU. probe_layout applies the defaults and lowers the
 * probe count until the square atlas of tiles fits the limit; probes_block then reads that layout
 * to fill the header and packs the records sorted by volume. probe_capture_far and
 * probe_prefilter_samples give one probe's capture distance and one mip's sample count.
 */
#include "engine/rendering/features/reflection_probes/lighting_probes.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_settings.h"

// Smallest t with t x t at least count; the loop corrects any rounding of sqrt, so count 10 gives
// 4.
static u32 probe_per_row(u32 count) {
    u32 t = (u32)ceil(sqrt((f64)count));
    while (t * t < count) ++t;
    return t;
}

u32 probe_layout(ProbeLayout* l, const RendererReflectionProbesInitDesc* desc) {
    RendererReflectionProbesInitDesc d = desc ? *desc : RendererReflectionProbesInitDesc{};
    memset(l, 0, sizeof *l);
    l->size = d.reflection_size ? d.reflection_size : 256;
    // A power of two has no bits left after masking with size - 1: 256 passes, 100 fails.
    if (l->size < 4 || (l->size & (l->size - 1)) != 0) return PROBE_LAYOUT_BAD_SIZE;
    l->requested = d.reflection_count ? d.reflection_count : PROBES_MAX;
    if (l->requested > PROBES_MAX) l->requested = PROBES_MAX;
    l->full_mips = 1;
    while ((l->size >> l->full_mips) > 0) ++l->full_mips;
    u32 mips = d.mip_count ? d.mip_count : 8;
    l->mips = mips < l->full_mips ? mips : l->full_mips;
    // With size 256 and 8 mips the border is 128 and the tile is 2 x (256 + 128) = 768.
    l->border = 1u << (l->mips - 1);
    l->tile = 2 * (l->size + l->border);
    l->sample_scale = d.sample_scale ? d.sample_scale : 32;
    l->faces_per_frame = d.faces_per_frame ? d.faces_per_frame : 6;
    l->count = l->requested;
    // With size 512 the tile is 1280; 64 probes need 10240, and the count drops to 36, where 6 per
    // row gives 7680.
    for (;;) {
        l->per_row = probe_per_row(l->count);
        l->atlas = l->per_row * l->tile;
        if (l->atlas <= PROBES_ATLAS_LIMIT) return PROBE_LAYOUT_OK;
        // Even one tile wider than the limit cannot be fitted.
        if (l->count < 2) return PROBE_LAYOUT_TILE_TOO_BIG;
        l->count--;
    }
}

f32 probe_capture_far(const RendererReflectionProbeDesc* d) {
    f32 far = d->max_distance > 0.02f ? d->max_distance : 0.02f;
    for (u32 i = 0; i < 3; ++i) {
        f32 h = fabsf(v3_at(d->size, i)) * 0.5f, o = v3_at(d->origin_offset, i);
        // A size of 4 gives h = 2; with offset 3, a = 1 and b = 5, so this axis needs 5.
        f32 a = fabsf(h - o), b = fabsf(h + o);
        f32 axis = a > b ? a : b;
        if (axis > far) far = axis;
    }
    return far;
}

u32 probe_prefilter_samples(u32 sample_scale, f32 roughness) {
    // With scale 32, roughness 0.5 gives 64, hence 64; roughness 1.5 gives 192, kept as a multiple
    // of 64.
    u32 n = (u32)((f32)sample_scale * 4.0f * roughness);
    if (n < 128) return 64;
    if (n >= 256) return 256;
    return n / 64 * 64;
}

static f32 probe_volume(const RendererReflectionProbeDesc* d) { return fabsf(d->size.x * d->size.y * d->size.z); }

void probes_block(ProbesBlock* out, const ProbeLayout* l, u32 atlas_index, const ProbeRecordInput* probes, u32 count) {
    memset(out, 0, sizeof *out);
    // The clamp keeps `order` and `records` within their 64 entries.
    if (count > PROBES_MAX) count = PROBES_MAX;
    ProbesHeader* h = &out->header;
    h->count = count;
    h->atlas_index = atlas_index;
    h->per_row = l->per_row;
    h->max_mip = (f32)(l->mips - 1);
    h->tile_scale[0] = h->tile_scale[1] = (f32)l->tile / (f32)l->atlas;
    h->border_fraction = (f32)l->border / (f32)l->tile;
    // Equals 1 - 2 x border_fraction: border 128 and tile 768 give 2/3.
    h->inner_scale = 1.0f - 2.0f * (f32)l->border / (f32)l->tile;
    // Stable insertion sort of the indices by volume.
    u32 order[PROBES_MAX];
    for (u32 i = 0; i < count; ++i) {
        u32 j = i;
        f32 v = probe_volume(probes[i].desc);
        // The strict comparison leaves equal volumes in input order.
        while (j > 0 && probe_volume(probes[order[j - 1]].desc) > v) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = i;
    }
    for (u32 i = 0; i < count; ++i) {
        const ProbeRecordInput* p = &probes[order[i]];
        const RendererReflectionProbeDesc* d = p->desc;
        ProbeGpu* g = &out->records[i];
        g->position = d->position;
        g->blend_distance = d->blend_distance;
        g->half_size = v3_scale(d->size, 0.5f);
        g->intensity = d->intensity;
        g->position2 = d->position;
        g->exposure = p->exposure;
        // A zero projection size falls back to the half box size.
        g->half_projection = v3_length(d->projection_size) > 0.0f ? v3_scale(d->projection_size, 0.5f) : g->half_size;
        g->flags = (p->captured ? 1u : 0u) | (d->box_projection ? 2u : 0u) |
                   (d->ambient_mode == RENDERER_REFLECTION_PROBE_AMBIENT_COLOR ? 4u : 0u) |
                   (d->ambient_mode == RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED ? 8u : 0u);
        g->capture_point = v3_add(d->position, d->origin_offset);
        g->slot = p->slot;
        // Each ambient channel is converted from sRGB to linear, then scaled by the energy.
        g->ambient = v3_scale(v3{renderer_srgb_to_linear(d->ambient_color.x), renderer_srgb_to_linear(d->ambient_color.y),
                                 renderer_srgb_to_linear(d->ambient_color.z)},
                              d->ambient_color_energy);
    }
}
