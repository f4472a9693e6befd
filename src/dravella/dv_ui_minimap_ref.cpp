/*
 * Computes the minimap canvas colour for one pixel on the CPU. The field texel gives the distance
 * to the track; layers are composited back to front with a straight-alpha over, each layer's
 * coverage coming from a signed edge distance divided by the anti-aliasing width. The arrow's
 * signed distance comes from its four-corner outline, and the sRGB result is decoded to linear at
 * the end.
 */
#include "dravella/dv_ui_minimap_ref.h"

#include <math.h>

static f32 dv_mm_clamp(f32 v, f32 lo, f32 hi) { return v < lo ? lo : (v > hi ? hi : v); }
static f32 dv_mm_min(f32 a, f32 b) { return a < b ? a : b; }

// Distance from p to the segment a-b.
static f32 dv_mm_segment(f32 px, f32 py, f32 ax, f32 ay, f32 bx, f32 by) {
    const f32 ex = bx - ax, ey = by - ay;
    const f32 len2 = ex * ex + ey * ey;
    // t projects p onto the segment and is clamped to its ends; a zero-length segment measures to
    // a.
    f32 t = len2 > 0.0f ? ((px - ax) * ex + (py - ay) * ey) / len2 : 0.0f;
    t = dv_mm_clamp(t, 0.0f, 1.0f);
    const f32 dx = px - (ax + t * ex), dy = py - (ay + t * ey);
    return sqrtf(dx * dx + dy * dy);
}

f32 dv_minimap_arrow_distance(f32 x, f32 y) {
    // The arrow points along +y with its tip at (0, 13) and a notch at (0, -4). The point (0, 0)
    // crosses only the right edge, at x of about 5.3, so it counts as inside and gets a negative
    // distance.
    static const f32 kCorners[4][2] = {{0, 13}, {9, -9}, {0, -4}, {-9, -9}};
    f32 d = 3.4e38f;
    b32 inside = 0;
    for (u32 i = 0; i < 4; ++i) {
        const f32* a = kCorners[i];
        const f32* b = kCorners[(i + 1) % 4];
        d = dv_mm_min(d, dv_mm_segment(x, y, a[0], a[1], b[0], b[1]));
        // Even-odd rule: a horizontal ray to +x crossing the edge.
        if ((a[1] > y) != (b[1] > y)) {
            const f32 cross = a[0] + (y - a[1]) / (b[1] - a[1]) * (b[0] - a[0]);
            if (x < cross) inside = !inside;
        }
    }
    return inside ? -d : d;
}

struct DvMmPaint {
    f32 k[3];
    f32 a;
};

static void dv_mm_over(DvMmPaint* p, f32 r, f32 g, f32 b, f32 alpha) {
    // Colours stay unpremultiplied in 0..1, and a fully transparent result keeps black. On empty
    // paint, alpha 0.5 gives a = 0.5 and k equal to the new colour.
    const f32 A = alpha + (1.0f - alpha) * p->a;
    const f32 c[3] = {r / 255.0f, g / 255.0f, b / 255.0f};
    for (u32 i = 0; i < 3; ++i) p->k[i] = A > 0.0f ? (alpha * c[i] + (1.0f - alpha) * p->a * p->k[i]) / A : 0.0f;
    p->a = A;
}

static f32 dv_mm_linear(f32 c) { return c < 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f); }

void dv_minimap_ref_pixel(f32 out[4], const DvMinimapDraw* draw, const DvMinimapField* field, f32 u, f32 v, f32 aa) {
    const f32 px = draw->field_size * u, py = draw->field_size * v;
    const f32 w = aa > 0.0001f ? aa : 0.0001f;
    // Coverage is 0.5 on an edge and reaches 1 half a width inside; the width floor keeps the
    // division finite when aa is 0.
    auto cov = [w](f32 e) { return dv_mm_clamp(e / w + 0.5f, 0.0f, 1.0f); };

    // Nearest texel of the field, clamped to its edge.
    f32 red = 1.0f;
    if (field && field->red && field->size > 0) {
        const f32 n = (f32)field->size;
        const i32 tx = (i32)dv_mm_clamp(floorf(u * n), 0.0f, n - 1.0f);
        const i32 ty = (i32)dv_mm_clamp(floorf(v * n), 0.0f, n - 1.0f);
        red = field->red[(u32)ty * field->size + (u32)tx];
    }
    // The texel's 0..1 value times the range gives the distance from the track in field pixels;
    // without a field, red stays 1 and the pixel reads as a full 32 pixels away.
    const f32 t = red * draw->field_range;

    DvMmPaint p = {{0, 0, 0}, 0};
    dv_mm_over(&p, 20, 6, 14, 0.55f * cov(8.0f - t));
    dv_mm_over(&p, 255, 238, 220, 0.9f * cov(3.5f - t));

    const f32 sx = px - draw->start[0], sy = py - draw->start[1];
    const f32 q = sx * draw->start_dir[0] + sy * draw->start_dir[1];
    const f32 n = sy * draw->start_dir[0] - sx * draw->start_dir[1];
    dv_mm_over(&p, 22, 18, 26, cov(dv_mm_min(12.0f - fabsf(q), 4.0f - fabsf(n))));
    // The bar covers 24 by 8 around the start point; six 4-pixel cells along it are white on the
    // negative side of n for even cells and the positive side for odd ones.
    const f32 kf = floorf((q + 12.0f) / 4.0f);
    if (kf >= 0.0f && kf <= 5.0f) {
        const i32 k = (i32)kf;
        const f32 o = k % 2 == 0 ? -4.0f : 0.0f;
        const f32 e = dv_mm_min(dv_mm_min(q - (4.0f * kf - 12.0f), (4.0f * kf - 8.0f) - q), dv_mm_min(n - o, o + 4.0f - n));
        dv_mm_over(&p, 255, 255, 255, cov(e));
    }

    if (draw->checkpoint_valid > 0.0f) {
        const f32 cx = px - draw->checkpoint[0], cy = py - draw->checkpoint[1];
        const f32 r = sqrtf(cx * cx + cy * cy);
        // A disc of radius 9, then a dark ring 3 pixels wide centred on its edge.
        dv_mm_over(&p, 255, 179, 71, 0.95f * cov(9.0f - r));
        dv_mm_over(&p, 20, 6, 14, 0.7f * cov(1.5f - fabsf(r - 9.0f)));
    }

    // The offset is rotated into the arrow's frame by the heading, so the arrow's +y follows the
    // player.
    const f32 ax = px - draw->player[0], ay = py - draw->player[1];
    const f32 X = ax * draw->heading[0] + ay * draw->heading[1];
    const f32 Y = ay * draw->heading[0] - ax * draw->heading[1];
    const f32 D = dv_minimap_arrow_distance(X, Y);
    dv_mm_over(&p, 255, 94, 58, cov(-D));
    dv_mm_over(&p, 255, 255, 255, cov(1.5f - fabsf(D)));

    for (u32 i = 0; i < 3; ++i) out[i] = dv_mm_linear(p.k[i]);
    out[3] = p.a;
}
