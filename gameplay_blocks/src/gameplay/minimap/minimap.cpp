#include "gameplay/minimap/minimap.h"

#include <math.h>

#include "engine/gpu/gpu_texture_data.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/thread_context.h"

MinimapFit* minimap_fit(MinimapFit* out, const v2* points, u32 count, f32 n, f32 margin) {
    *out = MinimapFit{};
    if (count == 0 || !points) {
        LOG_ERROR("minimap", "minimap_fit: no points");
        return out;
    }
    f32 min_x = points[0].x, max_x = points[0].x, min_z = points[0].y, max_z = points[0].y;
    for (u32 i = 1; i < count; ++i) {
        min_x = fminf(min_x, points[i].x);
        max_x = fmaxf(max_x, points[i].x);
        min_z = fminf(min_z, points[i].y);
        max_z = fmaxf(max_z, points[i].y);
    }
    const f32 extent = fmaxf(max_z - min_z, max_x - min_x);
    out->scale = (n - 2.0f * margin * n) / fmaxf(extent, 0.001f);
    out->offset_x = n / 2.0f - (max_x + min_x) / 2.0f * out->scale;
    out->offset_y = n / 2.0f - (max_z + min_z) / 2.0f * out->scale;
    return out;
}

static b32 minimap_check(const char* fn, const v2* points, u32 count, u32 closed, const MinimapFit* fit, u32 n, f32 d) {
    if (n == 0 || n > MINIMAP_MAX_SIZE) {
        LOG_ERROR("minimap", "%: size % out of range 1 to %", fa_cstr(fn), fa_u32(n), fa_u32(MINIMAP_MAX_SIZE));
        return 0;
    }
    if (!(d > 0.0f) || !isfinite(d)) {
        LOG_ERROR("minimap", "%: maximum distance % is not a positive number", fa_cstr(fn), fa_f32(d));
        return 0;
    }
    if (!points || count < (closed ? 1u : 2u)) {
        LOG_ERROR("minimap", "%: % points make no % line", fa_cstr(fn), fa_u32(points ? count : 0),
                  fa_cstr(closed ? "closed" : "open"));
        return 0;
    }
    if (!fit || !isfinite(fit->scale) || !isfinite(fit->offset_x) || !isfinite(fit->offset_y)) {
        LOG_ERROR("minimap", "%: the fit is not finite", fa_cstr(fn));
        return 0;
    }
    for (u32 i = 0; i < count; ++i) {
        const f32 u = points[i].x * fit->scale + fit->offset_x, v = points[i].y * fit->scale + fit->offset_y;
        if (!isfinite(u) || !isfinite(v)) {
            LOG_ERROR("minimap", "%: point % does not map to a finite pixel", fa_cstr(fn), fa_u32(i));
            return 0;
        }
    }
    // Four bytes of field and two of texels per texel from the scratch arena, whose end is fatal.
    Arena* scratch = tctx_scratch(nullptr);
    const u64 need = (u64)n * n * 6 + 64;
    if (scratch->reserved - scratch->position < need) {
        LOG_ERROR("minimap", "%: % x % texels need % bytes of scratch memory, % are free", fa_cstr(fn), fa_u32(n), fa_u32(n),
                  fa_u64(need), fa_u64(scratch->reserved - scratch->position));
        return 0;
    }
    return 1;
}

// Texel range [lo, hi] covering pixel coordinates [a, b] grown by band; false when it misses the
// grid. Clamped in floats first: the coordinates may lie far outside the grid.
static b32 minimap_span(f32 a, f32 b, f32 band, u32 n, u32* lo, u32* hi) {
    const f32 first = floorf(fminf(a, b) - band), last = ceilf(fmaxf(a, b) + band);
    const f32 top = (f32)(n - 1);
    if (last < 0.0f || first > top) return 0;
    *lo = (u32)fmaxf(first, 0.0f);
    *hi = (u32)fminf(last, top);
    return *lo <= *hi;
}

// Plain compares rather than fminf/fmaxf: the values are finite, and compares let the compiler
// keep four texels in one vector register.
static inline f32 minimap_min(f32 a, f32 b) { return b < a ? b : a; }
static inline f32 minimap_clamp01(f32 t) { return t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t); }

// Squared distance from the texel centre offset (cx, cy) from a to the segment a + t e.
static inline f32 minimap_d2(f32 cx, f32 cy, f32 ex, f32 ey, f32 inv) {
    const f32 t = minimap_clamp01((cx * ex + cy * ey) * inv);
    const f32 dx = cx - t * ex, dy = cy - t * ey;
    return dx * dx + dy * dy;
}

// Lowers the squared distances of the segment's rectangle. Squares keep the minimum of the
// distances (the root is monotonic) and save a root per texel.
static void minimap_segment(f32* field, u32 n, v2 a, v2 b, f32 band) {
    u32 row0, row1, col0, col1;
    if (!minimap_span(a.y, b.y, band, n, &row0, &row1) || !minimap_span(a.x, b.x, band, n, &col0, &col1)) return;
    const f32 ex = b.x - a.x, ey = b.y - a.y;
    const f32 len2 = ex * ex + ey * ey;
    const f32 inv = len2 > 0.0f ? 1.0f / len2 : 0.0f;
    for (u32 row = row0; row <= row1; ++row) {
        f32* line = field + (u64)row * n;
        const f32 cy = (f32)row + 0.5f - a.y;
        u32 col = col0;
        for (; col + 3 <= col1; col += 4) {  // four texels a step
            for (u32 k = 0; k < 4; ++k) {
                const f32 cx = (f32)(col + k) + 0.5f - a.x;
                line[col + k] = minimap_min(line[col + k], minimap_d2(cx, cy, ex, ey, inv));
            }
        }
        for (; col <= col1; ++col) line[col] = minimap_min(line[col], minimap_d2((f32)col + 0.5f - a.x, cy, ex, ey, inv));
    }
}

static void minimap_encode_checked(u16* out, const v2* points, u32 count, u32 closed, const MinimapFit* fit, u32 n, f32 d) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    const u64 texels = (u64)n * n;
    f32* field = (f32*)arena_alloc(scratch, texels * sizeof(f32), 16, 0);
    const f32 d2 = d * d;
    for (u64 i = 0; i < texels; ++i) field[i] = d2;
    const f32 band = d / 2.0f;
    const u32 segments = closed ? count : count - 1;
    for (u32 i = 0; i < segments; ++i) {
        const v2 p = points[i], q = points[(i + 1) % count];
        const v2 a = {p.x * fit->scale + fit->offset_x, p.y * fit->scale + fit->offset_y};
        const v2 b = {q.x * fit->scale + fit->offset_x, q.y * fit->scale + fit->offset_y};
        minimap_segment(field, n, a, b, band);
    }
    for (u64 i = 0; i < texels; ++i) {
        const f32 t = fminf(fmaxf(sqrtf(field[i]) / d, 0.0f), 1.0f);
        out[i] = (u16)(t * 65535.0f + 0.5f);
    }
    temp_end(&scope);
}

b32 minimap_field_encode(u16* out, const v2* points, u32 count, u32 closed, const MinimapFit* fit, u32 n, f32 max_distance) {
    if (!minimap_check("minimap_field_encode", points, count, closed, fit, n, max_distance)) return 0;
    minimap_encode_checked(out, points, count, closed, fit, n, max_distance);
    return 1;
}

GpuTexture minimap_field_bake(const v2* points, u32 count, u32 closed, const MinimapFit* fit, u32 n, f32 max_distance) {
    if (!minimap_check("minimap_field_bake", points, count, closed, fit, n, max_distance)) return GpuTexture{0, 0};
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    const u64 bytes = (u64)n * n * sizeof(u16);
    u16* texels = (u16*)arena_alloc(scratch, bytes, 16, 0);
    minimap_encode_checked(texels, points, count, closed, fit, n, max_distance);
    // Unsigned normalised: the values are fractions of D in 1/65535 steps (as half floats, 65535
    // would read as infinity or NaN).
    GpuTextureDesc desc = {};
    desc.data = texels;
    desc.data_size = (u32)bytes;
    desc.data_type = GPU_TEXTURE_DATA_R16;
    desc.width = n;
    desc.height = n;
    const GpuTexture texture = gpu_make_texture(&desc);
    temp_end(&scope);
    if (texture.gen == 0) LOG_ERROR("minimap", "minimap_field_bake: the % x % texture was not made", fa_u32(n), fa_u32(n));
    return texture;
}
