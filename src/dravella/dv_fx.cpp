/*
 * Builds the race's particle, trail and light effects. dv_fx_init creates the particle and trail
 * systems (attached to the renderer when there is one), installs the vfx world over them and
 * registers three queries; it then fills three grey-and-alpha textures from hashed value noise on
 * the CPU, uploads them and registers fifteen effects whose handles go into the DvFx resource.
 * Each effect is described as element templates written into one shared VfxDesc, which dv_fx_setup
 * hands to vfx_effect_setup and then zeroes for the next. The textures must exist before the
 * emitters are built, since elements carry their bits, and the vfx world before any setup.
 */
#include "dravella/dv_fx.h"

#include <math.h>
#include <string.h>

#include "dravella/dv_car.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_query.h"
#include "engine/ecs/ecs_table.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/rendering/features/particles/particle_system.h"
#include "engine/rendering/features/trails/trail_system.h"
#include "engine/rendering/renderer_settings.h"
#include "lib/log.h"
#include "lib/thread_context.h"

// 1/(255·1.055), 0.055/1.055 and 1/(255·12.92) are folded into the constants.
static f32 dv_srgb_channel(u32 b) {
    // Above the 0.04045 threshold the power curve is used, below it the linear segment: b = 255
    // gives 255 × 0.003717127 + 0.052132703 ≈ 1.0, still 1.0 after the power 2.4, while b = 10
    // (0.039) takes the linear part, about 0.00304.
    if ((f32)b / 255.0f > 0.04045f) return powf((f32)b * 0.003717127f + 0.052132703f, 2.4f);
    return (f32)b * 0.000303527f;
}

v3 dv_srgb_to_linear(u32 rgb) {
    // Reads 0xRRGGBB; bits above the low 24 are ignored.
    return v3{dv_srgb_channel((rgb >> 16) & 0xFF), dv_srgb_channel((rgb >> 8) & 0xFF), dv_srgb_channel(rgb & 0xFF)};
}

// ---------------------------------------------------------------------------------------------
// Noise and textures

static u32 dv_fx_hash(u32 h) {
    // Xor-shifts and multiplies spread every input bit over the output, so neighbouring lattice
    // indices give unrelated values.
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// The low 24 bits times 2^-24 land in [0, 1); 24 bits fit an f32 mantissa exactly, so the top
// value is just below 1.
static f32 dv_fx_corner(u32 i) { return (f32)(dv_fx_hash(i) & 0xFFFFFFu) * (1.0f / 16777216.0f); }
// 3t² − 2t³: 0 at 0, 0.5 at 0.5, 1 at 1, with zero slope at both ends so neighbouring noise cells
// join without creases.
static f32 dv_fx_smooth(f32 t) { return (3.0f - 2.0f * t) * t * t; }
static f32 dv_fx_clamp01(f32 x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

f32 dv_fx_value_noise(f32 x, f32 y, u32 cells, u32 seed) {
    // The unit square is split into cells × cells; each lattice corner gets a hash value and the
    // four around the point are blended with smoothstep weights. For cells 4, x 0.3, y 0.6: fx
    // 1.2, fy 2.4, corner (1, 2), tx 0.2, ty 0.4.
    const f32 fx = (f32)cells * x, fy = (f32)cells * y;
    const f32 xf = floorf(fx), yf = floorf(fy);
    const f32 tx = fx - xf, ty = fy - yf;
    const u32 xi = (u32)(i32)xf, yi = (u32)(i32)yf;
    const u32 row = cells + 1;
    // Corners are numbered row by row over cells + 1 columns, and the seed shifts every index so a
    // different seed reads different hash values; corner (1, 2) with cells 4 is 2 × 5 + 1 + seed.
    const u32 i00 = yi * row + xi + seed, i10 = i00 + 1;
    const u32 i01 = (yi + 1) * row + xi + seed, i11 = i01 + 1;
    const f32 sx = dv_fx_smooth(tx), sy = dv_fx_smooth(ty);
    const f32 a = dv_fx_corner(i00) + (dv_fx_corner(i10) - dv_fx_corner(i00)) * sx;
    const f32 b = dv_fx_corner(i01) + (dv_fx_corner(i11) - dv_fx_corner(i01)) * sx;
    const f32 v = a + (b - a) * sy;
    // Rounding at the top of the range must not reach 1.
    return v < 1.0f ? v : 0.99999994f;
}

// Clamps to [0, 1] and rounds to the nearest of 256 levels.
static u8 dv_fx_byte(f32 v) { return (u8)lrintf(dv_fx_clamp01(v) * 255.0f); }

static void dv_fx_put(u8* px, f32 grey, f32 alpha) {
    // The grey goes into all three colour channels; the effects give it colour through their
    // stops.
    px[0] = px[1] = px[2] = dv_fx_byte(grey);
    px[3] = dv_fx_byte(alpha);
}

void dv_fx_smoke_pixels(u8* out) {
    const u32 n = DV_FX_TEXTURE_SIZE;
    for (u32 r = 0; r < n; ++r) {
        for (u32 c = 0; c < n; ++c) {
            // Samples are taken at pixel centres on a 1/128 grid; dx and dy measure from (63.5,
            // 63.5)/128, with dy growing toward the top row.
            const f32 u = (f32)c / 128.0f + 1.0f / 256.0f, v = (f32)r / 128.0f + 1.0f / 256.0f;
            const f32 dy = 0.49609375f - (f32)r / 128.0f, dx = (f32)c / 128.0f - 0.49609375f;
            const f32 m = dv_fx_value_noise(u, v, 4, 11), o = dv_fx_value_noise(u, v, 8, 977);
            // Brightness rises toward the top of the puff and with two noise octaves; the curve
            // then maps t from 0..1 to grey 0.55..1.0.
            f32 t = dv_fx_clamp01((0.26f * m + 0.14f * o + dy + 0.3f) * 1.1111112f);
            t = (1.35f - 0.9f * t) * t * t + 0.55f;
            const f32 d = sqrtf(dy * dy + dx * dx);
            // The noise pushes the edge distance in and out, so alpha falls off raggedly; at
            // radius 0.5 or more (2d ≥ 1) alpha is 0.
            const f32 k = dv_fx_clamp01((0.455f * m + 0.245f * o + 2.0f * d - 0.7f) * 1.5384616f);
            const f32 alpha = 2.0f * d < 1.0f ? 1.0f - dv_fx_smooth(k) : 0.0f;
            dv_fx_put(out + (r * n + c) * 4, t, alpha);
        }
    }
}

void dv_fx_flame_pixels(u8* out) {
    const u32 n = DV_FX_TEXTURE_SIZE;
    for (u32 r = 0; r < n; ++r) {
        // Row terms: the half-width w grows with v, so lower rows are wider; the sideways wobble a
        // shrinks row by row; h = 0.95 − 0.0977r drops below 0 after about ten rows, fading the
        // first rows; l stays above 1 until about row 112 and reaches 0 near row 127, fading the
        // last rows.
        const f32 v = (f32)r / 128.0f + 1.0f / 256.0f;
        const f32 w = powf(v, 0.7f) * 0.55f + 0.025f;
        const f32 a = 0.59765625f - 0.0046875f * (f32)r;
        const f32 h = 0.9511719f - 0.09765627f * (f32)r;
        const f32 l = 8.300782f - 0.06510417f * (f32)r;
        for (u32 c = 0; c < n; ++c) {
            const f32 u = (f32)c / 128.0f + 1.0f / 256.0f;
            const f32 o = dv_fx_value_noise(u, v, 5, 419);
            // q is the distance from column 63.5 in units of 64 columns, shifted by the noise and
            // divided by the row's width, so q near 1 is the flame's side.
            const f32 q = fabsf((f32)c / 64.0f - 0.9921875f + (o - 0.5f) * a) / w;
            const f32 b = dv_fx_clamp01((q - 0.35f) * 1.818182f);
            const f32 d = dv_fx_clamp01((q - 0.3f) * 1.4285715f);
            const f32 e = dv_fx_value_noise(u, v, 19, 827);
            // Alpha multiplies four terms: holes bitten by the fine noise e as b grows toward the
            // sides, the fade over the first rows, the soft side edge from d, and the fade over
            // the last rows.
            const f32 alpha = (1.0f - (1.0f - e) * (2.55f - 1.7f * b) * b * b) * (1.0f - dv_fx_smooth(dv_fx_clamp01(h))) *
                              (1.0f - dv_fx_smooth(d)) * dv_fx_smooth(dv_fx_clamp01(l));
            // Grey runs 0.65..1.0 with the coarse noise.
            dv_fx_put(out + (r * n + c) * 4, dv_fx_clamp01(0.35f * o + 0.65f), alpha);
        }
    }
}

void dv_fx_tread_pixels(u8* out) {
    const u32 n = DV_FX_TREAD_SIZE;
    for (u32 r = 0; r < n; ++r) {
        // Rows from 16 on shift the stripe pattern by half a period, so the lower half's blocks
        // sit between the upper half's.
        const f32 p = (f32)r / 32.0f >= 0.484375f ? 0.515625f : 0.015625f;
        const f32 b = 0.1736111f * (f32)r;
        // g ramps the first rows in (reaching 1 near row 5) and e fades rows from about 26 to 31
        // out, so both ends of the strip are soft.
        const f32 e = 1.0f - dv_fx_smooth(dv_fx_clamp01(b - 4.46875f));
        const f32 g = dv_fx_clamp01(b + 0.08680555f);
        for (u32 c = 0; c < n; ++c) {
            const f32 s = p + (f32)c / 32.0f;
            // Columns whose fraction is at least 0.5 take the smoothstep ramp; the others take
            // g²(2.25 − 1.5g), which tops out at 0.75, so blocks alternate in strength.
            const f32 alpha = s - floorf(s) >= 0.5f ? e * dv_fx_smooth(g) : e * g * g * (2.25f - 1.5f * g);
            dv_fx_put(out + (r * n + c) * 4, 1.0f, alpha);
        }
    }
}

// The pixels go to scratch memory released right after the upload.
static GpuTexture dv_fx_texture(u32 size, void (*fill)(u8*)) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // Four bytes per pixel, RGBA8, matching data_type below.
    u8* pixels = (u8*)arena_alloc(scratch, (u64)size * size * 4, 16, 0);
    fill(pixels);
    GpuTextureDesc d = {};
    d.data = pixels;
    d.data_size = size * size * 4;
    d.data_type = GPU_TEXTURE_DATA_RGBA8;
    d.width = size;
    d.height = size;
    const GpuTexture t = gpu_make_texture(&d);
    temp_end(&scope);
    return t;
}

GpuTexture dv_fx_make_smoke_texture(void) { return dv_fx_texture(DV_FX_TEXTURE_SIZE, dv_fx_smoke_pixels); }
GpuTexture dv_fx_make_flame_texture(void) { return dv_fx_texture(DV_FX_TEXTURE_SIZE, dv_fx_flame_pixels); }
GpuTexture dv_fx_make_tread_texture(void) { return dv_fx_texture(DV_FX_TREAD_SIZE, dv_fx_tread_pixels); }

// ---------------------------------------------------------------------------------------------
// Element templates

static void dv_fx_pair(f32 out[2], f32 a, f32 b) {
    out[0] = a;
    out[1] = b;
}

static void dv_fx_stop(VfxElem* e, f32 t, f32 r, f32 g, f32 b, f32 a) {
    // Stops past VFX_COLOR_STOPS are dropped without notice, so a template that replaces a
    // preset's stops clears color_count first, as the air drift and dark smoke do.
    if (e->color_count >= VFX_COLOR_STOPS) return;
    e->color[e->color_count++] = VfxColorStop{t, ColorF32{r, g, b, a}};
}

static void dv_fx_gravity(VfxElem* e, f32 x, f32 y, f32 z) {
    e->gravity[0] = x;
    e->gravity[1] = y;
    e->gravity[2] = z;
}

VfxElem dv_fx_puff_element(u64 texture) {
    VfxElem e;
    memset(&e, 0, sizeof e);
    e.kind = VFX_ELEM_PARTICLE;
    e.texture = texture;
    // White, fading in to 0.85 by 8% of the life and thinning to 0 at the end, so the texture's
    // grey shows through.
    dv_fx_stop(&e, 0.0f, 1, 1, 1, 0.0f);
    dv_fx_stop(&e, 0.08f, 1, 1, 1, 0.85f);
    dv_fx_stop(&e, 0.3f, 1, 1, 1, 0.49f);
    dv_fx_stop(&e, 0.55f, 1, 1, 1, 0.2f);
    dv_fx_stop(&e, 1.0f, 1, 1, 1, 0.0f);
    e.color_gradient = 1;
    e.size_ease = 2.0f;
    dv_fx_gravity(&e, 1.08f, 0.45f, 0.45f);
    dv_fx_pair(e.spin, -0.5f, 0.5f);
    // Each particle starts at a random angle over a full turn and spins at a rate drawn from
    // −0.5..0.5.
    dv_fx_pair(e.rotation, 0.0f, 6.2831855f);
    e.shape = 6;
    e.soft_fade = 1.2f;
    e.lit = 1.0f;
    e.damping = 1.8f;
    return e;
}

VfxElem dv_fx_burst_element(u64 texture, f32 size0, f32 size0_max, f32 size1, f32 size1_max, f32 life_min, f32 life_max,
                            f32 c, u32 pool) {
    VfxElem e = dv_fx_puff_element(texture);
    // One-shot burst: a count of 1 with spread 180 both ways and an upward speed of 0.3c..c; rate
    // stays 0 from the zeroed puff.
    e.count = 1.0f;
    dv_fx_pair(e.speed, 0.4f, 1.0f);
    dv_fx_pair(e.spread_deg, 180.0f, 180.0f);
    dv_fx_pair(e.life, life_min, life_max);
    dv_fx_pair(e.size, size0, size1);
    dv_fx_pair(e.size_max, size0_max, size1_max);
    e.pool = pool;
    dv_fx_pair(e.vspeed, 0.3f * c, c);
    return e;
}

static VfxElem dv_fx_glow(void) {
    VfxElem e;
    memset(&e, 0, sizeof e);
    e.kind = VFX_ELEM_PARTICLE;
    // Additive with a gradient; every other field is zero, so callers set texture, stops and
    // shape.
    e.additive = 1.0f;
    e.color_gradient = 1;
    return e;
}

// A particle's emission, life, speed, size, spread and gravity, as the effect tables give them.
struct DvFxShape {
    // The field order is the order of the brace lists in the builders: count, rate, pool, life,
    // speed, size, size_max, spread, gravity.
    f32 count, rate;
    u32 pool;
    f32 life[2], speed[2], size[2], size_max[2], spread;
    f32 gravity[3];
};

static void dv_fx_shape(VfxElem* e, const DvFxShape& s) {
    e->count = s.count;
    e->rate = s.rate;
    e->pool = s.pool;
    dv_fx_pair(e->life, s.life[0], s.life[1]);
    dv_fx_pair(e->speed, s.speed[0], s.speed[1]);
    dv_fx_pair(e->size, s.size[0], s.size[1]);
    dv_fx_pair(e->size_max, s.size_max[0], s.size_max[1]);
    // One spread value fills both ends of spread_deg.
    dv_fx_pair(e->spread_deg, s.spread, s.spread);
    dv_fx_gravity(e, s.gravity[0], s.gravity[1], s.gravity[2]);
}

// Equal to the puff template's gravity; the fall mist passes it explicitly.
static const f32 kPuffGravity[3] = {1.08f, 0.45f, 0.45f};

// Builds one effect from `desc` (prepared by the caller) and clears it for the next.
static u64 dv_fx_setup(DvFx* fx, VfxDesc* desc, const char* name, u32 count, u32 instances) {
    desc->name = name;
    desc->element_count = count;
    desc->instances = instances;
    const u64 h = vfx_effect_setup(fx->vfx, desc);
    // Zeroing here means each following effect starts from zeros, so any field its builder leaves
    // alone, such as most of the skid trail's, is 0 and not left over from the effect before.
    memset(desc, 0, sizeof *desc);
    return h;
}

// ---------------------------------------------------------------------------------------------
// The emitter set

static void dv_fx_build_pod_dust(DvFx* fx, VfxDesc* d, u64 smoke, u64 tread) {
    // Wheel dust: one puff element, pool 1920, rate 1, lives 2.3–3.9, slow speeds, 0.15 height and
    // a scatter of 0.9.
    VfxElem* e = &d->elements[0];
    *e = dv_fx_puff_element(smoke);
    dv_fx_shape(e, {0, 1, 1920, {2.3f, 3.9f}, {0.05f, 0.35f}, {0.28f, 1.8f}, {0.52f, 3.0f}, 0, {1.08f, 0.45f, 0.45f}});
    e->radius = 0.2f;
    e->soft_fade = 1.2f;
    dv_fx_pair(e->vspeed, 0.4f, 1.4f);
    dv_fx_pair(e->height, 0.15f, 0.15f);
    e->scatter = 0.9f;
    fx->wheel_dust = dv_fx_setup(fx, d, "dv_wheel_dust", 1, 0);

    // Landing and impact are bursts from the same template; landing uses larger sizes and longer
    // lives, impact a stronger upward push (c 1.5 against 1.2).
    d->elements[0] = dv_fx_burst_element(smoke, 0.315f, 0.585f, 2.06f, 3.44f, 1.8f, 3.0f, 1.2f, 240);
    fx->landing = dv_fx_setup(fx, d, "dv_landing", 1, 0);
    d->elements[0] = dv_fx_burst_element(smoke, 0.245f, 0.455f, 1.31f, 2.19f, 1.5f, 2.5f, 1.5f, 240);
    fx->impact = dv_fx_setup(fx, d, "dv_impact", 1, 0);

    e = &d->elements[0];
    // The skid is a trail, not particles: the tread texture in a brown tint with multiply
    // blending, up to 1024 points at least 0.05 apart, fading with age over a life of 90.
    e->kind = VFX_ELEM_TRAIL;
    e->texture = tread;
    e->trail_color = ColorF32{0.46f, 0.34f, 0.27f, 1.0f};
    e->trail_min_distance = 0.05f;
    e->trail_max_points = 1024;
    e->trail_life = 90.0f;
    e->trail_width = 0.299f;
    e->trail_orientation = 2;
    e->trail_fade_over_age = 1;
    e->trail_multiply = 1;
    e->trail_param = 0.6f;
    e->trail_option = 0.3125f;
    fx->skid = dv_fx_setup(fx, d, "dv_skid", 1, 0);
}

static void dv_fx_build_flame(DvFx* fx, VfxDesc* d) {
    VfxElem* e = &d->elements[0];
    *e = dv_fx_glow();
    // Four additive layers on 16 instances, all at speed 32 and living under a quarter second;
    // they differ in rate, size, stretch, emissive strength and render mode.
    dv_fx_stop(e, 0, 1, 0.98f, 0.95f, 0.95f);
    dv_fx_stop(e, 0.4f, 0.95f, 0.88f, 0.78f, 0.85f);
    dv_fx_stop(e, 1, 0.8f, 0.62f, 0.48f, 0);
    dv_fx_shape(e, {0, 170, 640, {0.04f, 0.07f}, {32, 32}, {0.24f, 0.06f}, {0, 0}, 2, {0, 0, 0}});
    e->radius = 0.025f;
    e->emissive = 8;
    e->render = 1;

    e = &d->elements[1];
    *e = dv_fx_glow();
    dv_fx_stop(e, 0, 1, 0.94f, 0.85f, 0.8f);
    dv_fx_stop(e, 0.25f, 0.92f, 0.8f, 0.66f, 0.7f);
    dv_fx_stop(e, 0.6f, 0.78f, 0.6f, 0.48f, 0.35f);
    dv_fx_stop(e, 1, 0.5f, 0.38f, 0.32f, 0);
    dv_fx_shape(e, {0, 280, 3072, {0.045f, 0.08f}, {32, 32}, {0.17f, 0.05f}, {0, 0}, 2.5f, {0, 0, 0}});
    e->radius = 0.05f;
    e->emissive = 4.5f;
    e->velocity_stretch = 0.012f;
    e->render = 1;

    e = &d->elements[2];
    *e = dv_fx_glow();
    dv_fx_stop(e, 0, 1, 0.9f, 0.6f, 0.9f);
    dv_fx_stop(e, 0.3f, 1, 0.55f, 0.15f, 0.7f);
    dv_fx_stop(e, 1, 0.8f, 0.2f, 0.05f, 0);
    dv_fx_shape(e, {0, 22, 512, {0.1f, 0.22f}, {32, 32}, {0.03f, 0.004f}, {0, 0}, 10, {0, 0, 0}});
    e->radius = 0.12f;
    e->emissive = 7;
    e->velocity_stretch = 0.01f;
    e->render = 2;

    e = &d->elements[3];
    *e = dv_fx_glow();
    dv_fx_stop(e, 0, 1, 0.96f, 0.92f, 0.65f);
    dv_fx_stop(e, 1, 0.9f, 0.75f, 0.6f, 0);
    dv_fx_shape(e, {0, 90, 256, {0.012f, 0.02f}, {32, 32}, {0.46f, 0.12f}, {0, 0}, 0, {0, 0, 0}});
    e->emissive = 3.5f;
    e->render = 1;
    fx->flame_exhaust = dv_fx_setup(fx, d, "pod_flame_exhaust", 4, 16);
}

static void dv_fx_build_wake_and_falls(DvFx* fx, VfxDesc* d, u64 smoke) {
    VfxElem* e = &d->elements[0];
    *e = dv_fx_puff_element(smoke);
    dv_fx_shape(e, {0, 1, 4096, {0.9f, 1.8f}, {0.8f, 1.0f}, {0.8f, 2.6f}, {1.4f, 3.6f}, 25, {0, 0.5f, 0}});
    e->radius = 1.6f;
    // The wake's particles are offset −4 along z from the emitter.
    e->z_offset = -4.0f;
    e->soft_fade = 0.35f;
    dv_fx_pair(e->vspeed, 0.5f, 1.8f);
    fx->wake = dv_fx_setup(fx, d, "pod_wake", 1, 8);

    e = &d->elements[0];
    *e = dv_fx_puff_element(smoke);
    // The waterfall pairs heavy spray falling under gravity −11 with stretched emissive droplets
    // drawn with color_gradient off, on 20 instances.
    dv_fx_shape(e, {0, 1, 4096, {3.4f, 4.0f}, {0.6f, 1.6f}, {1.6f, 4.5f}, {2.6f, 7.0f}, 12, {0, -11, 0}});
    e->radius = 2.2f;
    e->soft_fade = 0.4f;
    e->damping = 0.1f;
    dv_fx_pair(e->vspeed, -1.0f, 0.0f);
    e = &d->elements[1];
    *e = dv_fx_glow();
    e->color_gradient = 0;
    dv_fx_stop(e, 0, 0.85f, 0.95f, 1, 0);
    dv_fx_stop(e, 0.15f, 0.85f, 0.95f, 1, 0.7f);
    dv_fx_stop(e, 1, 0.8f, 0.9f, 1, 0);
    dv_fx_shape(e, {0, 3, 4096, {3.3f, 3.9f}, {0.4f, 1.2f}, {0.18f, 0.12f}, {0, 0}, 10, {0, -11, 0}});
    e->radius = 2.6f;
    e->emissive = 1.5f;
    e->velocity_stretch = 0.09f;
    e->render = 2;
    fx->waterfall = dv_fx_setup(fx, d, "dv_waterfall", 2, 20);

    e = &d->elements[0];
    *e = dv_fx_puff_element(smoke);
    // The mist spreads every way (180) over a 4 m radius and rises at 1–3.
    dv_fx_shape(e, {0, 1, 1024, {2.5f, 4.0f}, {1, 4}, {3, 10}, {5, 16}, 180, {kPuffGravity[0], kPuffGravity[1], kPuffGravity[2]}});
    e->radius = 4;
    e->soft_fade = 1.2f;
    dv_fx_pair(e->vspeed, 1, 3);
    fx->fall_mist = dv_fx_setup(fx, d, "dv_fall_mist", 1, 5);
}

static void dv_fx_build_vent_and_air(DvFx* fx, VfxDesc* d, u64 smoke) {
    VfxElem* e = &d->elements[0];
    *e = dv_fx_glow();
    // Lava vent: glowing blobs and stretched sparks thrown at 10–32 and pulled down by gravity −20
    // and −18, plus a wide, still glow shrinking from size 4 to 3.
    dv_fx_stop(e, 0, 1, 0.55f, 0.12f, 0.9f);
    dv_fx_stop(e, 0.4f, 1, 0.25f, 0.03f, 0.8f);
    dv_fx_stop(e, 1, 0.45f, 0.04f, 0.01f, 0);
    dv_fx_shape(e, {0, 1, 2048, {0.9f, 1.5f}, {10, 22}, {0.6f, 0.25f}, {0, 0}, 38, {0, -20, 0}});
    e->radius = 3;
    e->emissive = 2.2f;
    e->soft_fade = 0.5f;
    e->render = 1;
    e = &d->elements[1];
    *e = dv_fx_glow();
    dv_fx_stop(e, 0, 1, 0.9f, 0.6f, 1);
    dv_fx_stop(e, 1, 1, 0.25f, 0.02f, 0);
    dv_fx_shape(e, {0, 0.6f, 1024, {0.5f, 1.1f}, {16, 32}, {0.07f, 0.02f}, {0, 0}, 35, {0, -18, 0}});
    e->radius = 2;
    e->emissive = 5;
    e->velocity_stretch = 0.06f;
    e->render = 2;
    e = &d->elements[2];
    *e = dv_fx_glow();
    dv_fx_stop(e, 0, 1, 0.4f, 0.05f, 0.7f);
    dv_fx_stop(e, 1, 0.8f, 0.1f, 0.01f, 0);
    dv_fx_shape(e, {0, 0.15f, 128, {0.3f, 0.5f}, {0, 0}, {4, 3}, {0, 0}, 0, {0, 0, 0}});
    e->emissive = 1.2f;
    e->soft_fade = 1.5f;
    e->render = 1;
    fx->lava_vent = dv_fx_setup(fx, d, "dv_lava_vent", 3, 6);

    e = &d->elements[0];
    *e = dv_fx_puff_element(smoke);
    // The puff's five stops are cleared first; otherwise the four below would be appended after
    // them.
    e->color_count = 0;
    dv_fx_stop(e, 0, 1, 1, 1, 0);
    dv_fx_stop(e, 0.35f, 1, 1, 1, 0.22f);
    dv_fx_stop(e, 0.65f, 1, 1, 1, 0.22f);
    dv_fx_stop(e, 1, 1, 1, 1, 0);
    // Large slow puffs over a 40 m radius drifting along +x; the second element adds small
    // emissive motes over 28 m.
    dv_fx_shape(e, {0, 14, 768, {7, 11}, {0.1f, 0.6f}, {9, 16}, {14, 26}, 180, {0.4f, 0, 0}});
    e->radius = 40;
    dv_fx_pair(e->spin, -0.05f, 0.05f);
    dv_fx_pair(e->rotation, 0, 6.28319f);
    e->shape = 1;
    e->soft_fade = 1.2f;
    e->lit = 1;
    e->damping = 1.8f;
    e = &d->elements[1];
    *e = dv_fx_glow();
    dv_fx_stop(e, 0, 1, 1, 1, 0);
    dv_fx_stop(e, 0.15f, 1, 1, 1, 0.9f);
    dv_fx_stop(e, 1, 1, 1, 1, 0);
    dv_fx_shape(e, {0, 60, 768, {2.5f, 4.5f}, {1, 4}, {0.1f, 0.06f}, {0, 0}, 180, {1.2f, -0.6f, 0}});
    e->radius = 28;
    e->shape = 1;
    e->emissive = 2.5f;
    e->render = 1;
    fx->air_drift = dv_fx_setup(fx, d, "dv_air_drift", 2, 1);

    e = &d->elements[0];
    *e = dv_fx_glow();
    dv_fx_stop(e, 0, 1, 1, 1, 0);
    dv_fx_stop(e, 0.1f, 1, 1, 1, 1);
    dv_fx_stop(e, 1, 1, 1, 1, 0);
    // Air streaks: many stretched, strongly emissive specks over a 22 m radius, pushed along +x by
    // gravity 3.
    dv_fx_shape(e, {0, 260, 1536, {1.2f, 2.2f}, {2, 6}, {0.22f, 0.12f}, {0, 0}, 180, {3, 0, 0}});
    e->radius = 22;
    e->shape = 1;
    e->emissive = 9;
    e->velocity_stretch = 0.12f;
    e->render = 2;
    fx->air_streaks = dv_fx_setup(fx, d, "dv_air_streaks", 1, 1);
}

// Dark smoke that rises and spreads (the explosion's pall and the wreck's column).
static void dv_fx_dark_smoke(VfxElem* e, u64 smoke, f32 peak_alpha) {
    *e = dv_fx_puff_element(smoke);
    // Clearing the stops and gradient turns the white puff into dark grey smoke that reaches
    // peak_alpha at 12% of its life and rises at 2–5.
    e->color_count = 0;
    e->color_gradient = 0;
    dv_fx_stop(e, 0, 0.18f, 0.16f, 0.14f, 0);
    dv_fx_stop(e, 0.12f, 0.1f, 0.09f, 0.09f, peak_alpha);
    dv_fx_stop(e, 1, 0.3f, 0.29f, 0.28f, 0);
    dv_fx_pair(e->rotation, 0, 6.28319f);
    dv_fx_pair(e->vspeed, 2, 5);
}

static void dv_fx_build_wreck(DvFx* fx, VfxDesc* d, u64 smoke, u64 flame) {
    VfxElem* e = &d->elements[0];
    *e = dv_fx_glow();
    e->color_gradient = 0;
    dv_fx_stop(e, 0, 1, 0.8f, 0.45f, 1);
    dv_fx_stop(e, 1, 1, 0.18f, 0.02f, 0);
    // Explosion: a single flash (count 1, rate 0), 20 fireballs, 52 stretched sparks falling under
    // −18, then 28 dark smoke puffs delayed by 0.08 so they follow the fire; element 4 is a light.
    dv_fx_shape(e, {1, 0, 16, {0.12f, 0.12f}, {0, 0}, {1, 5}, {0, 0}, 0, {0, 0, 0}});
    e->emissive = 8;
    e->render = 1;
    e = &d->elements[1];
    *e = dv_fx_glow();
    e->texture = smoke;
    e->color_gradient = 0;
    dv_fx_stop(e, 0, 1, 0.8f, 0.25f, 0.9f);
    dv_fx_stop(e, 0.3f, 1, 0.2f, 0.02f, 0.8f);
    dv_fx_stop(e, 1, 0.25f, 0.02f, 0, 0);
    dv_fx_shape(e, {20, 0, 320, {0.3f, 0.8f}, {3, 13}, {0.9f, 3.2f}, {1.6f, 5.5f}, 180, {0, 0, 0}});
    dv_fx_pair(e->rotation, 0, 6.28f);
    e->emissive = 4.5f;
    e->damping = 3;
    e = &d->elements[2];
    *e = dv_fx_glow();
    e->color_gradient = 0;
    dv_fx_stop(e, 0, 1, 0.6f, 0.08f, 1);
    dv_fx_stop(e, 1, 1, 0.15f, 0.01f, 0);
    dv_fx_shape(e, {52, 0, 832, {0.45f, 1.4f}, {10, 34}, {0.055f, 0.012f}, {0, 0}, 160, {0, -18, 0}});
    e->emissive = 6;
    e->velocity_stretch = 0.08f;
    e->render = 2;
    e = &d->elements[3];
    dv_fx_dark_smoke(e, smoke, 0.95f);
    dv_fx_shape(e, {28, 0, 768, {2.6f, 4.8f}, {2, 7}, {0.8f, 3.5f}, {1.5f, 5}, 180, {0.3f, 1.8f, 0}});
    e->delay = 0.08f;
    e = &d->elements[4];
    memset(e, 0, sizeof *e);
    e->kind = VFX_ELEM_LIGHT;
    e->light_color[0] = 1;
    e->light_color[1] = 0.4f;
    e->light_color[2] = 0.06f;
    // The light starts at intensity 120000 over a 24 m radius and lasts 0.25 with curve 2.
    e->light_intensity = 120000;
    e->light_radius = 24;
    e->light_life = 0.25f;
    e->light_curve = 2;
    fx->explosion = dv_fx_setup(fx, d, "pod_explosion", 5, 0);

    e = &d->elements[0];
    dv_fx_dark_smoke(e, smoke, 0.55f);
    dv_fx_shape(e, {0, 12, 1024, {2.6f, 4.8f}, {0.3f, 1}, {0.45f, 2.2f}, {0.8f, 3.5f}, 180, {0.3f, 1.8f, 0}});
    // Wreck smoke reuses the dark smoke with a lower peak of 0.55 and a steady rate of 12, on 24
    // instances.
    fx->wreck_smoke = dv_fx_setup(fx, d, "pod_wreck_smoke", 1, 24);

    e = &d->elements[0];
    *e = dv_fx_glow();
    e->texture = flame;
    e->color_gradient = 0;
    dv_fx_stop(e, 0, 1, 0.8f, 0.18f, 0.85f);
    dv_fx_stop(e, 0.2f, 1, 0.32f, 0.025f, 0.9f);
    dv_fx_stop(e, 0.65f, 0.7f, 0.08f, 0.008f, 0.55f);
    dv_fx_stop(e, 1, 0.2f, 0.02f, 0, 0);
    // Damage fire: flame-textured licks rising at 1.5–3.5 with gravity +2 on y, plus small
    // stretched embers.
    dv_fx_shape(e, {0, 28, 384, {0.18f, 0.42f}, {0.2f, 0.7f}, {0.35f, 0.06f}, {0.6f, 0.18f}, 0, {0, 2, 0}});
    e->radius = 0.22f;
    dv_fx_pair(e->spin, -0.4f, 0.4f);
    dv_fx_pair(e->rotation, -0.18f, 0.18f);
    e->emissive = 3;
    dv_fx_pair(e->vspeed, 1.5f, 3.5f);
    e = &d->elements[1];
    *e = dv_fx_glow();
    e->color_gradient = 0;
    dv_fx_stop(e, 0, 1, 0.4f, 0.04f, 0.9f);
    dv_fx_stop(e, 1, 0.6f, 0.05f, 0, 0);
    dv_fx_shape(e, {0, 8, 192, {0.3f, 0.8f}, {0.5f, 2}, {0.035f, 0.008f}, {0, 0}, 90, {0, 0, 0}});
    e->emissive = 5;
    e->velocity_stretch = 0.045f;
    e->render = 2;
    dv_fx_pair(e->vspeed, 2, 5);
    fx->damage_fire = dv_fx_setup(fx, d, "pod_damage_fire", 2, 24);

    e = &d->elements[0];
    *e = dv_fx_glow();
    dv_fx_stop(e, 0, 1, 0.97f, 0.85f, 1);
    dv_fx_stop(e, 0.25f, 1, 0.7f, 0.25f, 0.95f);
    dv_fx_stop(e, 1, 1, 0.25f, 0.03f, 0);
    // Repair sparks: a dense spray falling under −16, a blue-white glow moving at 7.5, and slower
    // orange sparks under −9.
    dv_fx_shape(e, {0, 170, 3072, {0.18f, 0.55f}, {6, 9}, {0.09f, 0.025f}, {0, 0}, 22, {0, -16, 0}});
    e->radius = 0.25f;
    e->emissive = 12;
    e->velocity_stretch = 0.07f;
    e->render = 2;
    e->damping = 0.6f;
    e = &d->elements[1];
    *e = dv_fx_glow();
    dv_fx_stop(e, 0, 0.75f, 0.88f, 1, 0.9f);
    dv_fx_stop(e, 1, 0.4f, 0.6f, 1, 0);
    dv_fx_shape(e, {0, 40, 256, {0.03f, 0.07f}, {7.5f, 7.5f}, {1.1f, 0.35f}, {0, 0}, 0, {0, 0, 0}});
    e->radius = 0.12f;
    e->emissive = 9;
    e->render = 1;
    e = &d->elements[2];
    *e = dv_fx_glow();
    e->color_gradient = 0;
    dv_fx_stop(e, 0, 1, 0.55f, 0.1f, 1);
    dv_fx_stop(e, 1, 0.7f, 0.12f, 0, 0);
    dv_fx_shape(e, {0, 20, 512, {0.6f, 1.1f}, {1.5f, 4}, {0.11f, 0.05f}, {0, 0}, 40, {0, -9, 0}});
    e->radius = 0.2f;
    e->emissive = 7;
    e->velocity_stretch = 0.03f;
    e->render = 2;
    dv_fx_pair(e->vspeed, 1, 3);
    fx->repair_sparks = dv_fx_setup(fx, d, "pod_repair_sparks", 3, 16);
}

void dv_fx_emitters_build(DvFx* fx) {
    // Read first because elements store the texture bits, not the GpuTexture.
    const u64 smoke = gpu_texture_bits(fx->smoke_texture);
    const u64 flame = gpu_texture_bits(fx->flame_texture);
    const u64 tread = gpu_texture_bits(fx->skid_texture);
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // One descriptor in scratch memory is refilled for every effect and released by temp_end once
    // all fifteen are set up.
    VfxDesc* d = (VfxDesc*)arena_alloc(scratch, sizeof(VfxDesc), 16, 1);
    // Built in the table's order: dust, landing, impact, skid, flame, wake, waterfall, mist, vent,
    // drift, streaks, explosion, wreck smoke, fire, sparks.
    dv_fx_build_pod_dust(fx, d, smoke, tread);
    dv_fx_build_flame(fx, d);
    dv_fx_build_wake_and_falls(fx, d, smoke);
    dv_fx_build_vent_and_air(fx, d, smoke);
    dv_fx_build_wreck(fx, d, smoke, flame);
    temp_end(&scope);
}

// ---------------------------------------------------------------------------------------------
// Start-up

void dv_fx_init(EcsWorld* w) {
    // The assert stops this anywhere but the main thread.
    KX_ASSERTF(is_main_thread(), "assert triggered: dv_fx_init: is_main_thread()%", fa_cstr(""));
    // The renderer may be missing; then the sample count is 1 and neither system is attached.
    RendererState* renderer = (RendererState*)ecs_resource_get(w, ecs_resource_find(w, "RendererState"));

    Arena* arena = arena_create_tagged(8ull << 20, 1ull << 20, __FILE__, __LINE__);
    KX_ASSERTF(arena != nullptr, "assert triggered: dv_fx_init: the effects arena could not be reserved%", fa_cstr(""));
    Allocator local;
    allocator_from_arena(&local, arena);
    // The allocator is copied into its own arena so the pointer handed to the trail system and
    // used for the queries stays valid after this function returns; `local` lives on the stack.
    Allocator* allocator = (Allocator*)allocator_alloc(&local, sizeof(Allocator), 16, true);
    *allocator = local;

    DvFx fx;
    memset(&fx, 0, sizeof fx);
    ParticleSystemInitDesc pd = {};
    pd.sample_count = renderer ? renderer_sample_count(renderer) : 1;
    // Particle budget: 12288 per material, 40 emitters, 10 materials, 32 emitters per material.
    pd.max_particles_per_material = 12288;
    pd.max_emitters = 40;
    pd.max_materials = 10;
    pd.max_emitters_per_material = 32;
    pd.renderer = renderer;
    fx.particles = particle_system_create(&pd);
    if (renderer) particle_system_attach_to_renderer(fx.particles, renderer);

    TrailSystemDesc td = {};
    td.renderer = renderer;
    td.max_trails = 8;
    td.default_max_points = 1024;
    td.allocator = allocator;
    fx.trails = trail_system_create(&td);
    if (renderer) trail_system_attach_to_renderer(fx.trails, renderer);

    VfxWorldDesc vd = {};
    vd.particles = fx.particles;
    vd.renderer = renderer;
    vd.trails = fx.trails;
    // Installed before the emitters are built, since dv_fx_setup goes through fx.vfx.
    vd.max_loops = DV_FX_MAX_LOOPS;
    vd.table_pool = 8192;
    vfx_install(w, &vd);
    fx.vfx = vfx_world_get(w);

    // The query records come from the arena allocator so they outlive this function; they are
    // registered with the world after init.
    static const EcsTerm kCarFxTerms[] = {ECS_TERM(DvCarFx, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    fx.car_fx_query = (EcsQuery*)allocator_alloc(allocator, sizeof(EcsQuery), 16, true);
    ecs_query_init(fx.car_fx_query, w, kCarFxTerms, 1);
    ecs_query_register(fx.car_fx_query);
    static const EcsTerm kCarStartTerms[] = {ECS_TERM(DvCarFx, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                                             ECS_TERM(DvCar, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    fx.car_start_query = (EcsQuery*)allocator_alloc(allocator, sizeof(EcsQuery), 16, true);
    ecs_query_init(fx.car_start_query, w, kCarStartTerms, 2);
    ecs_query_register(fx.car_start_query);
    static const EcsTerm kExhaustStartTerms[] = {ECS_TERM(DvPodExhaust, ECS_ACCESS_READ_WRITE, ECS_TERM_REQUIRED),
                                                 ECS_TERM(DvCarPose, ECS_ACCESS_READ, ECS_TERM_REQUIRED)};
    fx.exhaust_start_query = (EcsQuery*)allocator_alloc(allocator, sizeof(EcsQuery), 16, true);
    ecs_query_init(fx.exhaust_start_query, w, kExhaustStartTerms, 2);
    ecs_query_register(fx.exhaust_start_query);

    // Textures first, then the emitters that reference them.
    fx.smoke_texture = dv_fx_make_smoke_texture();
    fx.flame_texture = dv_fx_make_flame_texture();
    fx.skid_texture = dv_fx_make_tread_texture();
    dv_fx_emitters_build(&fx);

    // DvFx is built on the stack and copied into the world's resource as the last step, after
    // every handle is set.
    const i32 id = ecs_resource_ensure(w, sizeof(DvFx), alignof(DvFx), "DvFx");
    memcpy(ecs_resource_get_or_alloc(w, id), &fx, sizeof fx);
}
