/*
 * Resolves a supersampled HDR colour buffer into an 8-bit RGBA thumbnail on the CPU.
 * editor_thumbnail_resolve_ref walks every output pixel and calls editor_thumbnail_resolve_pixel.
 * That function averages the pixel's s×s block of covered texels, runs the chosen tone curve
 * through editor_thumbnail_tonemap, and returns coverage as alpha. editor_thumbnail_srgb_encode
 * then turns each channel into a byte. The matrix helpers differ only in layout: k_aces_* are read
 * as rows, while the AgX and Rec. 2020 tables are read as columns.
 */
#include "engine/editor/editor_thumbnail_resolve.h"

#include <math.h>

// Powers as the shaders compute them: 2 raised to (exponent x log2 of the base).
static f32 resolve_pow(f32 base, f32 exponent) { return exp2f(exponent * log2f(base)); }

static f32 resolve_clamp01(f32 v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

// out_i = sum_j m[i][j] v_j (rows).
static void resolve_mul_rows(const f32 m[3][3], f32 v[3]) {
    // The temporary is needed because writing v in place would feed already-changed channels into
    // the later rows.
    f32 r[3];
    for (u32 i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    v[0] = r[0], v[1] = r[1], v[2] = r[2];
}

// out = sum_j column_j v_j (columns, as a shader's mat3 of three vectors).
static void resolve_mul_columns(const f32 m[3][3], f32 v[3]) {
    f32 r[3];
    // Here m[j] is the j-th column, so the first column {0.6274, 0.0691, 0.0164} is scaled by
    // v[0].
    for (u32 i = 0; i < 3; ++i) r[i] = m[0][i] * v[0] + m[1][i] * v[1] + m[2][i] * v[2];
    v[0] = r[0], v[1] = r[1], v[2] = r[2];
}

// The ACES-fitted approximation for sRGB output: input matrix (sRGB to ACES with the RRT's
// saturation), the fitted RRT and ODT curve, the output matrix back to sRGB. Rows.
static const f32 k_aces_input[3][3] = {
    {0.59719f, 0.35458f, 0.04823f},
    {0.07600f, 0.90834f, 0.01566f},
    {0.02840f, 0.13383f, 0.83777f},
};
static const f32 k_aces_output[3][3] = {
    {1.60475f, -0.53108f, -0.07367f},
    {-0.10208f, 1.10813f, -0.00605f},
    {-0.00327f, -0.07276f, 1.07602f},
};

static void tonemap_aces_fitted(f32 c[3]) {
    resolve_mul_rows(k_aces_input, c);
    for (u32 i = 0; i < 3; ++i) {
        f32 v = c[i];
        // A rational fit per channel: v = 1 gives 1.0244881 / 1.654761 ≈ 0.619, and v = 0 gives
        // about -0.00038, which the final clamp raises to 0.
        c[i] = (v * (v + 0.0245786f) - 0.000090537f) / (v * (0.983729f * v + 0.4329510f) + 0.238081f);
    }
    resolve_mul_rows(k_aces_output, c);
    for (u32 i = 0; i < 3; ++i) c[i] = resolve_clamp01(c[i]);
}

// AgX in its widely published form (Rec. 2020 working space, inset and outset). Columns.
static const f32 k_srgb_to_rec2020[3][3] = {
    {0.6274f, 0.0691f, 0.0164f},
    {0.3293f, 0.9195f, 0.0880f},
    {0.0433f, 0.0113f, 0.8956f},
};
static const f32 k_rec2020_to_srgb[3][3] = {
    {1.6605f, -0.1246f, -0.0182f},
    {-0.5876f, 1.1329f, -0.1006f},
    {-0.0728f, -0.0083f, 1.1187f},
};
static const f32 k_agx_inset[3][3] = {
    {0.856627153315983f, 0.137318972929847f, 0.11189821299995f},
    {0.0951212405381588f, 0.761241990602591f, 0.0767994186031903f},
    {0.0482516061458583f, 0.101439036467562f, 0.811302368396859f},
};
static const f32 k_agx_outset[3][3] = {
    {1.1271005818144368f, -0.1413297634984383f, -0.14132976349843826f},
    {-0.11060664309660323f, 1.157823702216272f, -0.11060664309660294f},
    {-0.016493938717834573f, -0.016493938717834257f, 1.2519364065950405f},
};

static void tonemap_agx(f32 c[3]) {
    resolve_mul_columns(k_srgb_to_rec2020, c);
    resolve_mul_columns(k_agx_inset, c);
    for (u32 i = 0; i < 3; ++i) {
        // The floor keeps log2 away from zero and negatives. The offset and scale map log2 values
        // from -12.47 up to 4.03 onto 0..1, so mid-grey 0.18 encodes to (−2.474 + 12.474) / 16.5 ≈
        // 0.606.
        f32 e = resolve_clamp01((log2f(c[i] > 1e-10f ? c[i] : 1e-10f) + 12.47393f) / 16.5f);
        f32 e2 = e * e, e4 = e2 * e2;
        c[i] = 15.5f * e4 * e2 - 40.14f * e4 * e + 31.96f * e4 - 6.868f * e2 * e + 0.4298f * e2 + 0.1191f * e - 0.00232f;
    }
    resolve_mul_columns(k_agx_outset, c);
    // Only positive values are raised to 2.2; zero and negatives become 0 rather than going
    // through log2.
    for (u32 i = 0; i < 3; ++i) c[i] = c[i] > 0.0f ? resolve_pow(c[i], 2.2f) : 0.0f;
    resolve_mul_columns(k_rec2020_to_srgb, c);
    for (u32 i = 0; i < 3; ++i) c[i] = resolve_clamp01(c[i]);
}

// Khronos PBR Neutral: start of compression 0.76, desaturation 0.15.
static void tonemap_neutral(f32 c[3]) {
    f32 m = fminf(c[0], fminf(c[1], c[2]));
    // Small minima are offset smoothly: m = 0.04 gives 0.04 − 0.01 = 0.03. From m = 0.08 the
    // offset is a fixed 0.04, which both branches agree on.
    f32 offset = m < 0.08f ? m - 6.25f * m * m : 0.04f;
    for (u32 i = 0; i < 3; ++i) c[i] -= offset;
    f32 peak = fmaxf(c[0], fmaxf(c[1], c[2]));
    // Peaks below 0.76 pass through with only the offset removed.
    if (peak < 0.76f) return;
    // A peak of 1 becomes 1 − 0.0576 / 0.48 = 0.88; every channel is then scaled by 0.88.
    f32 new_peak = 1.0f - 0.0576f / (peak - 0.52f);
    for (u32 i = 0; i < 3; ++i) c[i] *= new_peak / peak;
    // With peak 1, g = 1 − 1 / 1.018 ≈ 0.018, which pulls each channel that far toward the new
    // peak to desaturate.
    f32 g = 1.0f - 1.0f / (0.15f * (peak - new_peak) + 1.0f);
    for (u32 i = 0; i < 3; ++i) c[i] += g * (new_peak - c[i]);
}

// Uchimura's curve: maximum 1, slope 1, toe end 0.4, toe power 1.33, black 0, shoulder from 2.9.
static f32 tonemap_gt(f32 x) {
    // At x = 0.4 the toe is 0.4 × 1 = 0.4, matching the linear part it blends into.
    f32 toe = 0.4f * resolve_pow(2.5f * fabsf(x), 1.33f);
    f32 s;
    if (x <= 0.0f) s = 0.0f;
    else if (x >= 0.4f) s = 1.0f;
    else {
        f32 t = x / 0.4f;
        s = t * t * (3.0f - 2.0f * t);
    }
    f32 w = x >= 2.9f ? 1.0f : 0.0f;
    // At x = 2.9 the shoulder is 1 + 1.9 = 2.9, matching the linear part. Between 0.4 and 2.9 the
    // result is x itself, which the clamp caps at 1.
    f32 shoulder = 1.0f + 1.9f * expf((x - 2.9f) / 1.9f);
    return resolve_clamp01(toe * (1.0f - s) + x * (s - w) + shoulder * w);
}

static f32 tonemap_cineon(f32 c) {
    f32 x = c - 0.004f > 0.0f ? c - 0.004f : 0.0f;
    // For c = 1, x = 0.996 gives y ≈ 6.649 / 7.904 ≈ 0.841, and 0.841^2.2 ≈ 0.684.
    f32 y = x * (6.2f * x + 0.5f) / (x * (6.2f * x + 1.7f) + 0.06f);
    return y > 0.0f ? resolve_pow(y, 2.2f) : 0.0f;
}

void editor_thumbnail_tonemap(u32 mode, f32 rgb[3]) {
    switch (mode) {
    case EDITOR_TONEMAP_LINEAR:
        for (u32 i = 0; i < 3; ++i) rgb[i] = resolve_clamp01(rgb[i]);
        break;
    case EDITOR_TONEMAP_REINHARD:
        // Compresses every positive value below 1: 1 becomes 0.5, and 3 becomes 0.75.
        for (u32 i = 0; i < 3; ++i) rgb[i] = resolve_clamp01(rgb[i] / (1.0f + rgb[i]));
        break;
    case EDITOR_TONEMAP_CINEON:
        for (u32 i = 0; i < 3; ++i) rgb[i] = tonemap_cineon(rgb[i]);
        break;
    case EDITOR_TONEMAP_ACES:
        // Differs from EDITOR_TONEMAP_ACES_FITTED only by this prescale, so 0.3 enters the fit as
        // 0.5.
        for (u32 i = 0; i < 3; ++i) rgb[i] /= 0.6f;
        tonemap_aces_fitted(rgb);
        break;
    case EDITOR_TONEMAP_AGX: tonemap_agx(rgb); break;
    case EDITOR_TONEMAP_NEUTRAL: tonemap_neutral(rgb); break;
    case EDITOR_TONEMAP_GT:
        for (u32 i = 0; i < 3; ++i) rgb[i] = tonemap_gt(rgb[i]);
        break;
    case EDITOR_TONEMAP_ACES_FITTED: tonemap_aces_fitted(rgb); break;
    default: break;  // none, and every unknown operator
    }
}

void editor_thumbnail_resolve_pixel(const f32* color, const f32* depth, u32 hdr_width, u32 s, u32 tonemap, u32 x, u32 y,
                                    f32 rgba[4]) {
    // Clamped to 1..4 here as well, so a direct caller gets the same block size as
    // editor_thumbnail_resolve_ref.
    s = s < 1 ? 1 : s > 4 ? 4 : s;
    f32 sum[3] = {0, 0, 0};
    u32 count = 0;
    for (u32 j = 0; j < s; ++j) {
        for (u32 i = 0; i < s; ++i) {
            // The block starts at row s·y and column s·x. With s = 2, x = 3, y = 1 and hdr_width =
            // 16, the first texel is 2·16 + 6 = 38, and colour is read from floats 152..154.
            u64 texel = (u64)(s * y + j) * hdr_width + (s * x + i);
            // Only texels with positive depth count, and a NaN depth fails the test too. The
            // colour is then averaged over covered texels only, so partly covered edges keep full
            // brightness.
            if (!(depth[texel] > 0.0f)) continue;
            for (u32 c = 0; c < 3; ++c) sum[c] += color[texel * 4 + c];
            ++count;
        }
    }
    f32 rgb[3] = {0, 0, 0};
    // A block with nothing covered stays black before tone mapping.
    if (count)
        for (u32 c = 0; c < 3; ++c) rgb[c] = sum[c] / (f32)count;
    editor_thumbnail_tonemap(tonemap, rgb);
    rgba[0] = rgb[0], rgba[1] = rgb[1], rgba[2] = rgb[2];
    // Alpha is the covered fraction: 3 of 4 texels gives 0.75.
    rgba[3] = (f32)count / (f32)(s * s);
}

u8 editor_thumbnail_srgb_encode(f32 linear) {
    f32 v = resolve_clamp01(linear);
    if (v != v) v = 0.0f;  // NaN passes the clamp
    // The sRGB curve: 0.5 gives 1.055 × 0.5^(1/2.4) − 0.055 ≈ 0.735, which becomes the byte 188.
    f32 e = v <= 0.0031308f ? 12.92f * v : 1.055f * resolve_pow(v, 1.0f / 2.4f) - 0.055f;
    // Adding 0.5 before truncation rounds to the nearest byte.
    return (u8)(resolve_clamp01(e) * 255.0f + 0.5f);
}

void editor_thumbnail_resolve_ref(const f32* color, const f32* depth, u32 s, u32 tonemap, u32 out_width, u32 out_height,
                                  u8* out) {
    u32 ss = s < 1 ? 1 : s > 4 ? 4 : s;
    // The colour and depth buffers must therefore be out_width·ss texels wide and out_height·ss
    // rows tall.
    u32 hdr_width = out_width * ss;
    for (u32 y = 0; y < out_height; ++y) {
        for (u32 x = 0; x < out_width; ++x) {
            f32 p[4];
            editor_thumbnail_resolve_pixel(color, depth, hdr_width, ss, tonemap, x, y, p);
            // The output is row-major with 4 bytes per pixel; the 64-bit product keeps large
            // images from wrapping.
            u8* o = out + ((u64)y * out_width + x) * 4;
            o[0] = editor_thumbnail_srgb_encode(p[0]);
            o[1] = editor_thumbnail_srgb_encode(p[1]);
            o[2] = editor_thumbnail_srgb_encode(p[2]);
            // Alpha is coverage and is stored linearly, without sRGB encoding.
            f32 a = resolve_clamp01(p[3]);
            o[3] = (u8)(a * 255.0f + 0.5f);
        }
    }
}
