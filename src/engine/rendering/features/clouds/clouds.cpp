/*
 * Prepares CPU-side cloud inputs: default march settings, a parameter fallback, a packed constant
 * block and sun shadow matrices. A layer takes part only when its height is positive; clouds_block
 * uses that test for its per-layer values, for the altitude span and for the gaps between layers.
 * Values are written into CloudsBlock at fixed byte offsets through put. Shadows come from
 * clouds_shadow_centre, which snaps a centre to the texel grid, and clouds_cascades, which fits
 * one sun-aligned orthographic sphere per view slice. No function keeps state between calls.
 */
#include "engine/rendering/features/clouds/clouds.h"

#include <float.h>
#include <math.h>
#include <string.h>

// Only setting_2 and the cascade resolution depend on ultra; every other value is fixed.
CloudsMarchSettings clouds_march_settings(b32 ultra) {
    CloudsMarchSettings s = {};
    s.setting_1 = 500;
    s.setting_2 = ultra ? 10.0f : 50.0f;
    s.setting_3 = 1000.0f;
    s.setting_4 = 200000.0f;
    s.setting_5 = 1.01f;
    s.setting_6 = 0.00001f;
    s.setting_7 = 0.00001f;
    s.setting_8 = 0.01f;
    s.setting_9 = 2;
    s.setting_10 = 3;
    s.setting_11 = 100.0f;
    s.setting_12 = 2.0f;
    s.cascade_count = 3;
    s.cascade_resolution = ultra ? 1024 : 512;
    s.setting_15 = 50;
    s.setting_16 = 100.0f;
    s.setting_17 = 1000.0f;
    s.setting_18 = 1;
    return s;
}

CloudsParams clouds_params_or_default(const CloudsParams* params) {
    CloudsParams p;
    // A null pointer, or weather_tile_size not above 0 (NaN included), selects the whole default
    // set; otherwise the caller's values are copied unchanged.
    if (params && params->weather_tile_size > 0.0f) {
        p = *params;
    } else {
        clouds_params_default(&p);
    }
    return p;
}

static b32 layer_on(const CloudLayerParams* l) { return l->height > 0.0f; }

void clouds_layer_span(const CloudsParams* p, f32* lowest, f32* highest) {
    // Layers at 1500 with height 1000 and at 6000 with height 500 give 1500 and 6500. With no
    // layer on, both results are 0.
    f32 lo = FLT_MAX, hi = -FLT_MAX;
    for (u32 i = 0; i < CLOUD_LAYER_COUNT; ++i) {
        const CloudLayerParams* l = &p->layers[i];
        if (!layer_on(l)) continue;
        if (l->altitude < lo) lo = l->altitude;
        if (l->altitude + l->height > hi) hi = l->altitude + l->height;
    }
    if (hi == -FLT_MAX) hi = 0.0f;
    if (lo > hi) lo = 0.0f;
    *lowest = lo;
    *highest = hi;
}

// The float's bits are copied into word byte / 4, so byte must be a multiple of 4.
static void put(CloudsBlock* b, u32 byte, f32 v) { memcpy(&b->words[byte / 4], &v, 4); }
static void clouds_put3(CloudsBlock* b, u32 byte, v3 v) {
    put(b, byte, v.x);
    put(b, byte + 4, v.y);
    put(b, byte + 8, v.z);
}

// Up to three empty altitude ranges between the layers that are on.
static u32 clouds_gaps(const CloudsParams* p, f32 starts[3], f32 ends[3]) {
    // Layers that are on are insertion-sorted by base altitude, and a sweep keeps the highest top
    // so far. Layers [1000, 2000], [1500, 2500] and [3000, 4000] give one gap, [2500, 3000]. Only
    // the first three gaps are kept.
    f32 lo[CLOUD_LAYER_COUNT], hi[CLOUD_LAYER_COUNT];
    u32 n = 0;
    for (u32 i = 0; i < CLOUD_LAYER_COUNT; ++i) {
        const CloudLayerParams* l = &p->layers[i];
        if (!layer_on(l)) continue;
        u32 j = n++;
        while (j > 0 && lo[j - 1] > l->altitude) {
            lo[j] = lo[j - 1];
            hi[j] = hi[j - 1];
            --j;
        }
        lo[j] = l->altitude;
        hi[j] = l->altitude + l->height;
    }
    u32 gaps = 0;
    f32 top = n ? hi[0] : 0.0f;
    for (u32 i = 1; i < n; ++i) {
        if (lo[i] > top && gaps < 3) {
            starts[gaps] = top;
            ends[gaps] = lo[i];
            ++gaps;
        }
        if (hi[i] > top) top = hi[i];
    }
    return gaps;
}

void clouds_block(CloudsBlock* b, const CloudsParams* p, const CloudsFrame* f) {
    // Zeroing first leaves unused gap slots and unwritten offsets at 0.
    memset(b, 0, sizeof *b);
    for (u32 i = 0; i < CLOUD_LAYER_COUNT; ++i) {
        const CloudLayerParams* l = &p->layers[i];
        b32 on = layer_on(l);
        put(b, 0 + 4 * i, l->altitude);
        put(b, 16 + 4 * i, l->altitude + l->height);
        // Each parameter occupies a 16-byte row with one float per layer at 4 * i. A layer that is
        // off still writes its values, but its density and shadow flag are 0.
        const f32 rows[10] = {on ? l->density_scale : 0.0f,
                              l->shape_amount,
                              l->shape_detail_amount,
                              l->weather_exponent,
                              l->shape_altering_bias,
                              l->coverage_filter_width,
                              l->density_profile.exp_term,
                              l->density_profile.exponent,
                              l->density_profile.linear_term,
                              l->density_profile.constant_term};
        for (u32 r = 0; r < 10; ++r) put(b, 32 + 16 * r + 4 * i, rows[r]);
        put(b, 192 + 4 * i, on && l->shadow ? 1.0f : 0.0f);
    }
    f32 starts[3], ends[3];
    u32 gaps = clouds_gaps(p, starts, ends);
    for (u32 i = 0; i < gaps; ++i) {
        put(b, 208 + 4 * i, starts[i]);
        put(b, 224 + 4 * i, ends[i]);
    }
    clouds_put3(b, 240, p->scatter_anisotropy);
    clouds_put3(b, 256, f->sun_direction);
    put(b, 268, f->planet_radius);
    // The camera height above ground is clamped to at least 1 and raised by the planet radius,
    // giving a height from the planet centre: y 0.5 over ground 0 with radius 6360000 gives
    // 6360001.
    f32 y = f->camera_position.y - p->ground_height;
    clouds_put3(b, 272, v3{f->camera_position.x, (y > 1.0f ? y : 1.0f) + f->planet_radius, f->camera_position.z});
    put(b, 284, p->coverage);
    clouds_put3(b, 288, f->sun_color);
    put(b, 300, p->scattering_coefficient);
    clouds_put3(b, 304, v3{1.0f / p->shape_tile_size, 1.0f / p->shape_tile_size, 1.0f / p->shape_tile_size});
    put(b, 316, p->absorption_coefficient);
    put(b, 332, p->turbulence_displacement);
    f32 d = 1.0f / p->shape_detail_tile_size;
    clouds_put3(b, 336, v3{d, d, d});
    f32 lowest, highest;
    clouds_layer_span(p, &lowest, &highest);
    put(b, 348, lowest);
    put(b, 364, highest);
    put(b, 368, 1.0f / p->weather_tile_size);
    put(b, 372, 1.0f / p->weather_tile_size);
    // The wind offset is measured in weather tiles: time 10, tile size 1000 and wind (5, 0) give
    // -0.05 on x.
    f32 k = -f->time / p->weather_tile_size;
    put(b, 376, p->wind.x * k);
    put(b, 380, p->wind.y * k);
    put(b, 384, p->turbulence_tiles);
    put(b, 388, p->turbulence_tiles);
    put(b, 392, p->sky_light_scale);
    // Integer fields are stored as raw words, not converted to floats.
    b->words[396 / 4] = f->path;
    b->words[400 / 4] = f->weather_index;
    b->words[404 / 4] = f->shadow_index;
    f32 cone = f->target_height * f->projection_y_scale;
    // 2 divided by target height times the projection's y scale, or 0 when that product is 0.
    put(b, 416, cone != 0.0f ? 2.0f / cone : 0.0f);
    put(b, 420, 512.0f);
    put(b, 424, p->ground_bounce_scale);
    b->words[428 / 4] = p->multi_scattering_octaves;
    b->words[432 / 4] = f->resolved_index;
    b->words[436 / 4] = f->has_depth;
}

v2 clouds_shadow_centre(v3 camera_position, u32 size) {
    // The camera's x and z are snapped down to a multiple of one texel, CLOUDS_SHADOW_EXTENT /
    // size, so the shadow map only moves in whole texels.
    f32 texel = CLOUDS_SHADOW_EXTENT / (f32)size;
    return v2{floorf(camera_position.x * (f32)size / CLOUDS_SHADOW_EXTENT) * texel,
              floorf(camera_position.z * (f32)size / CLOUDS_SHADOW_EXTENT) * texel};
}

void clouds_cascades(CloudsCascades* out, u32 count, u32 resolution, f32 near_plane, f32 shadow_far, v3 camera, v3 forward,
                     f32 px, f32 py, v3 sun) {
    memset(out, 0, sizeof *out);
    if (count > CLOUDS_MAX_CASCADES) count = CLOUDS_MAX_CASCADES;
    out->count = count;
    f32 lo = near_plane > 0.01f ? near_plane : 0.01f;
    // Near is kept at 0.01 or more and far at twice near or more, so far / near exceeds 1 in the
    // logarithmic split.
    f32 far = shadow_far > 2.0f * lo ? shadow_far : 2.0f * lo;
    // px and py are the projection's scales, so v is the squared offset of a slice corner per unit
    // of depth.
    f32 v = 1.0f / (px * px) + 1.0f / (py * py);
    f32 L = v + 1.0f;
    // The helper axis switches when the sun is near vertical, so the cross product does not
    // vanish.
    v3 aux = fabsf(sun.y) > 0.99f ? v3{1.0f, 0.0f, 0.0f} : v3{0.0f, 1.0f, 0.0f};
    v3 z = v3_normalize_or_zero(sun);
    v3 x = v3_normalize_or_zero(v3_cross(aux, z));
    v3 y = v3_cross(z, x);
    f32 previous = lo;
    for (u32 i = 0; i < count; ++i) {
        f32 t = (f32)(i + 1) / (f32)count;
        f32 linear = (far - lo) * t + lo;
        f32 logarithmic = lo * powf(far / lo, t);
        // Splits blend 60% logarithmic and 40% linear. With 3 cascades, near 1 and far 1000, the
        // first split is 0.6 · 10 + 0.4 · 334 = 139.6.
        f32 split = 0.6f * logarithmic + 0.4f * linear;
        // q is the sphere centre's depth along forward, capped at the split. The radius is the
        // larger of the distances from there to the slice's near and far corners.
        f32 q = (previous + split) * 0.5f * L;
        if (q > split) q = split;
        f32 a = (q - previous) * (q - previous) + previous * previous * v;
        f32 c = (split - q) * (split - q) + split * split * v;
        f32 radius = sqrtf(a > c ? a : c);
        v3 centre = v3_madd(camera, forward, q);
        f32 texel = 2.0f * radius / (f32)resolution;
        // Only the light-plane position is snapped to the cascade's texel size; depth along the
        // sun is left exact.
        f32 cx = floorf(v3_dot(centre, x) / texel) * texel;
        f32 cy = floorf(v3_dot(centre, y) / texel) * texel;
        f32 cz = v3_dot(centre, z);
        centre = v3_add(v3_add(v3_scale(x, cx), v3_scale(y, cy)), v3_scale(z, cz));
        // Orthographic: light-plane coordinates over the radius, depth along the sun across the
        // sphere mapped to [0, 1].
        mat4 m = {};
        const v3 axes[3] = {x, y, z};
        const f32 scale[3] = {1.0f / radius, 1.0f / radius, 0.5f / radius};
        for (u32 row = 0; row < 3; ++row) {
            m.m[0 * 4 + row] = axes[row].x * scale[row];
            m.m[1 * 4 + row] = axes[row].y * scale[row];
            m.m[2 * 4 + row] = axes[row].z * scale[row];
            m.m[3 * 4 + row] = -v3_dot(axes[row], centre) * scale[row] + (row == 2 ? 0.5f : 0.0f);
        }
        m.m[15] = 1.0f;
        out->view_proj[i] = m;
        out->splits[i] = split;
        out->radius[i] = radius;
        out->centre[i] = centre;
        previous = split;
    }
}

void clouds_pattern(u32 e, u32* first, u32* second) {
    // first moves bit 0 of e to bit 1 and bit 2 to bit 0; second flips first by bit 3 in bit 0 and
    // bit 1 of e in bit 1. Both lie in 0 to 3: e = 5 gives 3 and 3, e = 10 gives 0 and 3.
    u32 p = ((e << 1) & 3u) | ((e >> 2) & 1u);
    *first = p;
    *second = p ^ (((e >> 3) & 1u) | (e & 2u));
}
