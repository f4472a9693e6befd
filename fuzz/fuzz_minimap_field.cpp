// The minimap field over arbitrary layouts, as a track file may hand them in: the input is a size
// byte (1 to 48 texels a side), a flag byte (bit 0 closed, bit 1 raw floats for the points and the
// maximum distance, bit 2 a raw fit instead of minimap_fit), a distance byte, a count byte (0 to
// 32), the points (two bytes each on a 4 m grid, or two raw f32 of any bit pattern) and, for a raw
// fit, three raw f32. What must hold: the encode succeeds exactly when the input is usable (a
// positive finite distance, enough points, a finite fit and finite pixels) and leaves its output
// untouched otherwise; a field near the grid is exact within half the maximum distance of the line
// and never reads closer than the nearest segment elsewhere, against a direct measure of every
// texel against every segment in doubles.
#include <math.h>
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "gameplay/minimap/minimap.h"

namespace {

f32 raw_f32(FuzzReader* r) {
    const u32 bits = fuzz_u32(r);
    f32 v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

// Every texel against every segment.
double direct_distance(const std::vector<v2>& px, bool closed, double cx, double cy) {
    const size_t count = px.size(), segments = closed ? count : count - 1;
    double best = 1e300;
    for (size_t i = 0; i < segments; ++i) {
        const v2 a = px[i], b = px[(i + 1) % count];
        const double ex = (double)b.x - a.x, ey = (double)b.y - a.y, len2 = ex * ex + ey * ey;
        double t = len2 > 0 ? ((cx - a.x) * ex + (cy - a.y) * ey) / len2 : 0.0;
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        best = fmin(best, hypot(cx - a.x - t * ex, cy - a.y - t * ey));
    }
    return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    FuzzReader r = {data, size, 0};
    const u32 n = 1 + fuzz_u8(&r) % 48;
    const u8 flags = fuzz_u8(&r);
    const bool closed = flags & 1, raw = flags & 2, raw_fit = flags & 4;
    const u8 distance_byte = fuzz_u8(&r);
    const u32 count = fuzz_u8(&r) % 33;
    f32 d = 1.0f + (f32)distance_byte / 4.0f;
    std::vector<v2> points(count);
    for (v2& p : points) {
        if (raw) {
            p.x = raw_f32(&r);
            p.y = raw_f32(&r);
        } else {
            p.x = 4.0f * (f32)(i8)fuzz_u8(&r);
            p.y = 4.0f * (f32)(i8)fuzz_u8(&r);
        }
    }
    if (raw) d = raw_f32(&r);
    MinimapFit fit;
    if (raw_fit) {
        fit.scale = raw_f32(&r);
        fit.offset_x = raw_f32(&r);
        fit.offset_y = raw_f32(&r);
    } else {
        minimap_fit(&fit, points.data(), count, (f32)n, (f32)fuzz_u8(&r) / 1024.0f);
    }

    bool usable = d > 0.0f && isfinite(d) && count >= (closed ? 1u : 2u) && isfinite(fit.scale) && isfinite(fit.offset_x) &&
                  isfinite(fit.offset_y);
    bool near_grid = true;
    std::vector<v2> px(count);
    for (u32 i = 0; usable && i < count; ++i) {
        px[i] = {points[i].x * fit.scale + fit.offset_x, points[i].y * fit.scale + fit.offset_y};
        usable = isfinite(px[i].x) && isfinite(px[i].y);
        near_grid = near_grid && fabsf(px[i].x) <= 5.0f * n && fabsf(px[i].y) <= 5.0f * n;
    }

    std::vector<u16> field((size_t)n * n, 0x5A5A);
    const b32 ok = minimap_field_encode(field.data(), points.data(), count, closed, &fit, n, d);
    FUZZ_CHECK((ok != 0) == usable, "the encode succeeds exactly on usable input");
    if (!ok) {
        for (u16 v : field) FUZZ_CHECK(v == 0x5A5A, "a refused encode leaves its output untouched");
        return 0;
    }
    if (!near_grid) return 0;  // far points lose the precision the comparison below needs
    const double quantum = (double)d / 65535.0, slack = 1e-3 + quantum;
    for (u32 row = 0; row < n; ++row)
        for (u32 col = 0; col < n; ++col) {
            const double exact = direct_distance(px, closed, col + 0.5, row + 0.5);
            const double got = field[(size_t)row * n + col] * quantum;
            const double want = fmin(exact, (double)d);
            if (exact <= d / 2.0) FUZZ_CHECK(fabs(got - want) <= slack, "exact within half the maximum distance");
            else FUZZ_CHECK(got >= want - slack, "never closer than the nearest segment");
        }
    return 0;
}
