// Shadow cascade geometry (see lighting_shadow.h).
#include "engine/rendering/features/shadows/lighting_shadow.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "engine/rendering/renderer_view.h"
#include "lib/log.h"

// Starts from the scene count, or the configured count when the scene gives 0. A nonzero quality
// limit then caps it, and finally the configured count does; configured 4, scene 0 and limit 2
// give 2.
u32 shadow_effective_cascade_count(const ShadowCascadeConfig* c) {
    u32 n = c->scene_count ? c->scene_count : c->configured_count;
    if (c->quality_limit && c->quality_limit < n) n = c->quality_limit;
    if (c->configured_count < n) n = c->configured_count;
    return n;
}

// Far distance i is D raised to (i + 1) / count, so the last cascade ends exactly at D. D 200 with
// four cascades gives about 3.76, 14.14, 53.19 and 200.
void shadow_log_splits(ShadowCascadeConfig* c, u32 count) {
    if (count > SHADOW_MAX_VIEWS) count = SHADOW_MAX_VIEWS;
    for (u32 i = 0; i < count; ++i) c->cascade_far[i] = powf(c->max_distance, (f32)(i + 1) / (f32)count);
}

// Fractions set the ends when there are two or more cascades and the first fraction is positive:
// 0.1, 0.3 and 0.6 with D 200 give 20, 60, 120 and 200. Otherwise absolute distances from the
// creation record are left alone, and the log split is redone only when there are none.
void shadow_apply_splits(ShadowCascadeConfig* c) {
    u32 n = shadow_effective_cascade_count(c);
    if (n >= 2 && c->split_fractions[0] > 0.0f) {
        for (u32 i = 0; i + 1 < n; ++i) c->cascade_far[i] = c->split_fractions[i] * c->max_distance;
        c->cascade_far[n - 1] = c->max_distance;
    } else if (!c->custom_distances) {
        shadow_log_splits(c, n);
    }
}

void shadow_set_cascades(ShadowCascadeConfig* c, u32 scene_count, const f32 fractions[3]) {
    c->scene_count = scene_count > SHADOW_MAX_VIEWS ? SHADOW_MAX_VIEWS : scene_count;
    for (u32 i = 0; i < 3; ++i) c->split_fractions[i] = fractions ? fractions[i] : 0.0f;
    u32 n = shadow_effective_cascade_count(c);
    // Only the first n - 1 fractions are checked. All zeros pass and select the log split. Once
    // any fraction is positive they must rise strictly from above 0 to below 1, so {0.2, 0.1} and
    // {0, 0.3} both warn and are cleared.
    if (n >= 2) {
        bool any_positive = false, ok = true;
        f32 prev = 0.0f;
        for (u32 i = 0; i + 1 < n; ++i) {
            f32 f = c->split_fractions[i];
            if (f > 0.0f) any_positive = true;
            if (!(f > prev && f < 1.0f)) ok = false;
            prev = f;
        }
        if (any_positive && !ok) {
            LOG_WARN("rendering", "shadows: cascade splits must increase strictly inside (0,1); using log split");
            for (u32 i = 0; i < 3; ++i) c->split_fractions[i] = 0.0f;
        }
    }
    shadow_apply_splits(c);
}

void shadow_set_max_distance(ShadowCascadeConfig* c, f32 distance) {
    // The negated test also turns away NaN.
    if (!(distance > 0.0f)) return;
    c->max_distance = distance;
    shadow_apply_splits(c);
}

// The rows are right, up and -d, so light-space z grows toward the light. When |d.y| is above
// 0.99, the x axis replaces y as the helper up so the cross product cannot vanish. A zero
// direction leaves the 3x3 part all zero, and no translation is added.
mat4 shadow_light_basis(v3 direction) {
    v3 d = v3_normalize_or_zero(direction);
    v3 up = fabsf(d.y) > 0.99f ? v3{1.0f, 0.0f, 0.0f} : v3{0.0f, 1.0f, 0.0f};
    v3 right = v3_normalize_or_zero(v3_cross(d, up));
    v3 up2 = v3_cross(right, d);
    mat4 m = {};
    const v3 rows[3] = {right, up2, v3_neg(d)};
    for (u32 i = 0; i < 3; ++i) {
        m.m[0 + i] = rows[i].x;
        m.m[4 + i] = rows[i].y;
        m.m[8 + i] = rows[i].z;
    }
    m.m[15] = 1.0f;
    return m;
}

// Row i (0..2) of the 3x3 part applied to a point.
static f32 shadow_row_dot(const mat4* m, u32 row, v3 p) { return m->m[row] * p.x + m->m[4 + row] * p.y + m->m[8 + row] * p.z; }

static v3 shadow_to_light(const mat4* m, v3 p) { return v3{shadow_row_dot(m, 0, p), shadow_row_dot(m, 1, p), shadow_row_dot(m, 2, p)}; }

// Plane p is row 3 plus (even p) or minus (odd p) row p / 2. In that order this gives x >= -1, x
// <= 1, y >= -1, y <= 1, z >= -1 and z <= 1 in clip space.
void shadow_planes_from_matrix(const mat4* m, f32 out[6][4]) {
    for (u32 p = 0; p < 6; ++p) {
        u32 row = p / 2;
        f32 sign = (p & 1) ? -1.0f : 1.0f;
        f32 v[4];
        for (u32 j = 0; j < 4; ++j) v[j] = m->m[4 * j + 3] + sign * m->m[4 * j + row];
        f32 len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // A zeroed plane evaluates to 0 for every point, so a test that rejects only below 0 never
        // rejects on it.
        if (len < FLT_MIN) {
            for (u32 j = 0; j < 4; ++j) out[p][j] = 0.0f;
        } else {
            for (u32 j = 0; j < 4; ++j) out[p][j] = v[j] / len;
        }
    }
}

// Orthographic over [x0, x1] x [y0, y1] with depth ndc = z * zs + zo, times the light basis.
static mat4 shadow_ortho_times_basis(const mat4* basis, f32 x0, f32 x1, f32 y0, f32 y1, f32 zs, f32 zo) {
    // x0 maps to -1 and x1 to +1, and the same holds for y: x0 -5 and x1 5 give scale 0.2 and
    // offset 0.
    mat4 p = {};
    p.m[0] = 2.0f / (x1 - x0);
    p.m[12] = -(x1 + x0) / (x1 - x0);
    p.m[5] = 2.0f / (y1 - y0);
    p.m[13] = -(y1 + y0) / (y1 - y0);
    p.m[10] = zs;
    p.m[14] = zo;
    p.m[15] = 1.0f;
    return mat4_mul(&p, basis);
}

// The texel size is the box width 2r over the resolution; r 10 and 1024 texels give about 0.0195.
// Edges are floored on that grid at absolute positions (relative coordinate plus the f64
// light-space origin), then made relative again. A moving box therefore keeps its texels aligned
// with the world.
void shadow_fit_cascade_view(const mat4* basis, const f64 origin[3], v3 centre, f32 radius, u32 snap, u32 view_index, f32 toward,
                             f32 away, const ShadowCascadeConfig* c, u32 res_v, ShadowViewFit* out) {
    // The full clear keeps the key's zero field at 0, which the bytewise cache comparison depends
    // on.
    memset(out, 0, sizeof *out);
    const f32 r = radius;
    v3 s = shadow_to_light(basis, centre);
    if (res_v == 0) res_v = 1;
    const f32 t = ((r + s.x) - (s.x - r)) / (f32)res_v;
    const f64 td = (f64)t;
    f32 a = s.z;
    f64 g = 0.0;
    // Snapping also puts the depth centre on the grid, so grid_z becomes an index; unsnapped keys
    // hold the raw absolute depth instead.
    if (snap) {
        g = floor(((f64)s.z + origin[2]) / td);
        a = (f32)(g * td - origin[2]);
    }
    f64 gx = floor(((f64)(s.x - r) + origin[0]) / td);
    f64 gy = floor(((f64)(s.y - r) + origin[1]) / td);
    f32 x0 = (f32)(gx * td - origin[0]);
    f32 y0 = (f32)(gy * td - origin[1]);
    f32 x1, y1;
    // Snapped views keep exactly 2r of width, so only their offset moves.
    if (snap) {
        x1 = x0 + 2.0f * r;
        y1 = y0 + 2.0f * r;
    } else {
        x1 = (f32)(floor(((f64)(s.x + r) + origin[0]) / td) * td - origin[0]);
        y1 = (f32)(floor(((f64)(s.y + r) + origin[1]) / td) * td - origin[1]);
    }
    out->key.grid_x = gx;
    out->key.grid_y = gy;
    out->key.grid_z = snap ? g : (f64)s.z + origin[2];
    out->key.radius = r;
    out->key.texel_size = t;
    out->key.extension_toward = toward;
    out->key.extension_away = away;
    // Receivers map depths a - 4r to a + 4r onto 0 to 1. Casters map a - away to a + toward, so
    // they reach further toward the light than the receiver slab.
    out->receiver = shadow_ortho_times_basis(basis, x0, x1, y0, y1, 1.0f / (8.0f * r), (4.0f * r - a) / (8.0f * r));
    out->depth_span = 8.0f * r;
    out->caster = shadow_ortho_times_basis(basis, x0, x1, y0, y1, 1.0f / (toward + away), (away - a) / (toward + away));
    const u32 R = c->tile_resolution ? c->tile_resolution : 1;
    const u32 cols = c->atlas_columns ? c->atlas_columns : 1, rows = c->atlas_rows ? c->atlas_rows : 1;
    // Tiles run left to right, then down. R 1024 in a 2x2 atlas with res_v 512 for view 3 gives
    // scale 0.25, 0.25 and offset 0.5, 0.5.
    out->atlas_rect[0] = (f32)res_v / (f32)(R * cols);
    out->atlas_rect[1] = (f32)res_v / (f32)(R * rows);
    out->atlas_rect[2] = (f32)(view_index % cols) / (f32)cols;
    out->atlas_rect[3] = (f32)(view_index / cols) / (f32)rows;
    out->light_rect[0] = x0;
    out->light_rect[1] = y0;
    out->light_rect[2] = x1;
    out->light_rect[3] = y1;
    out->depth_centre = a;
}

// For each edge a to b, a is kept when it lies on the kept side, and a point exactly on the line
// counts as kept. The crossing point is added when a and b fall on different sides; t = da / (da -
// db) lies in [0, 1] because the signs differ.
u32 shadow_clip_polygon(const v3* poly, u32 count, v3* out, u32 axis, f32 value, f32 sign) {
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
        v3 a = poly[i], b = poly[(i + 1) % count];
        f32 da = sign * (v3_at(a, axis) - value), db = sign * (v3_at(b, axis) - value);
        bool ina = da >= 0.0f, inb = db >= 0.0f;
        if (ina) out[n++] = a;
        if (ina != inb) {
            f32 t = da / (da - db);
            out[n++] = v3{fmaf(t, b.x - a.x, a.x), fmaf(t, b.y - a.y, a.y), fmaf(t, b.z - a.z, a.z)};
        }
    }
    return n;
}

// Clips each face quad against x >= rect[0], x <= rect[2], y >= rect[1] and y <= rect[3],
// alternating scratch buffers so the result ends in pa. A convex face gains at most one point per
// pass, so at most 8 are written. With nothing inside, the outputs stay FLT_MAX and -FLT_MAX.
bool shadow_frustum_depth_in_rect(const v3 corners[8], const f32 rect[4], v3* pa, v3* pb, f32* zmin, f32* zmax) {
    static const u8 faces[6][4] = {{0, 1, 2, 3}, {4, 5, 6, 7}, {0, 1, 5, 4}, {3, 2, 6, 7}, {1, 2, 6, 5}, {0, 3, 7, 4}};
    f32 lo = FLT_MAX, hi = -FLT_MAX;
    bool any = false;
    for (u32 f = 0; f < 6; ++f) {
        for (u32 i = 0; i < 4; ++i) pa[i] = corners[faces[f][i]];
        u32 n = 4;
        n = shadow_clip_polygon(pa, n, pb, 0, rect[0], 1.0f);
        n = shadow_clip_polygon(pb, n, pa, 0, rect[2], -1.0f);
        n = shadow_clip_polygon(pa, n, pb, 1, rect[1], 1.0f);
        n = shadow_clip_polygon(pb, n, pa, 1, rect[3], -1.0f);
        for (u32 i = 0; i < n; ++i) {
            any = true;
            if (pa[i].z < lo) lo = pa[i].z;
            if (pa[i].z > hi) hi = pa[i].z;
        }
    }
    *zmin = lo;
    *zmax = hi;
    return any;
}

// Planes come from the caster matrix, so culling uses its longer depth reach. The light direction
// joins the key, so turning the light invalidates cached views even when the grid indices match.
static void shadow_store_view(ShadowFitWork* w, u32 j, const ShadowViewFit* f, v3 centre, f32 r, u32 res, v3 dir) {
    w->receiver_view_proj[j] = f->receiver;
    w->caster_view_proj[j] = f->caster;
    w->depth_span[j] = f->depth_span;
    memcpy(w->atlas_rect[j], f->atlas_rect, sizeof f->atlas_rect);
    w->snap_key[j] = f->key;
    w->snap_key[j].light_dir[0] = dir.x;
    w->snap_key[j].light_dir[1] = dir.y;
    w->snap_key[j].light_dir[2] = dir.z;
    shadow_planes_from_matrix(&f->caster, w->planes[j]);
    w->centre[j][0] = centre.x;
    w->centre[j][1] = centre.y;
    w->centre[j][2] = centre.z;
    w->centre[j][3] = 0.0f;
    w->radius[j] = r;
    w->texel_size[j] = 2.0f * r / (f32)(res ? res : 1);
    w->view_resolution[j] = res;
}

// A value of 0, or one above the tile size, means the tile size: tile 1024 with cascade 2048 gives
// 1024.
static u32 shadow_view_resolution(const ShadowCascadeConfig* c, u32 j) {
    u32 res = c->cascade_resolution[j];
    if (res == 0 || res > c->tile_resolution) res = c->tile_resolution;
    return res;
}

// Covered rectangle of view j inside view j-1 (both in light space); false when refused or empty.
static bool shadow_covered_rect(const ShadowCascadeConfig* c, const RendererView* view, const mat4* basis, const ShadowViewFit* prev,
                                f32 rprev, const ShadowViewFit* cur, f32 rcur, u32 rescur, f32 out[4]) {
    // The margin is the normal bias plus half the filter width, counted in the current view's
    // texels (r / res is half a texel). The default filter with normal bias 0.4 and scale 2 gives
    // 3.8 texels. The candidate is the middle 80% of the previous view's rectangle, shrunk by this
    // margin on every side.
    const f32 k = c->filter_mode == SHADOW_FILTER_MODE_HARD ? 2.0f : (c->filter_mode == SHADOW_FILTER_MODE_HIGH ? 8.0f : 6.0f);
    const f32 m = rcur * (2.0f * fabsf(c->normal_bias_factor) * c->bias_scale + k) / (f32)(rescur ? rescur : 1);
    const f32* pr = prev->light_rect;
    f32 cx = 0.5f * (pr[0] + pr[2]), cy = 0.5f * (pr[1] + pr[3]);
    f32 hw = 0.4f * (pr[2] - pr[0]), hh = 0.4f * (pr[3] - pr[1]);
    f32 rect[4] = {cx - hw + m, cy - hh + m, cx + hw - m, cy + hh - m};
    if (!(rect[0] < rect[2]) || !(rect[1] < rect[3])) return false;
    // The farthest reach of the two light-space boxes along the camera's forward axis.
    v3 fl = shadow_to_light(basis, view->forward);
    // The position and forward axis are only rotated, matching the relative corners below.
    v3 pl = shadow_to_light(basis, view->position);
    f32 e = -FLT_MAX;
    const ShadowViewFit* boxes[2] = {cur, prev};
    const f32 radii[2] = {rcur, rprev};
    for (u32 b = 0; b < 2; ++b) {
        const f32* lr = boxes[b]->light_rect;
        f32 z0 = boxes[b]->depth_centre - 4.0f * radii[b], z1 = boxes[b]->depth_centre + 4.0f * radii[b];
        for (u32 i = 0; i < 8; ++i) {
            v3 q = {(i & 1) ? lr[2] : lr[0], (i & 2) ? lr[3] : lr[1], (i & 4) ? z1 : z0};
            f32 d = v3_dot(v3_sub(q, pl), fl);
            if (d > e) e = d;
        }
    }
    // The slice is cut at the far plane when that plane is valid and nearer, and skipped when the
    // near plane already lies beyond it.
    const f32 nearp = view->near_plane, farp = view->far_plane;
    if (farp > nearp && farp < e) e = farp;
    if (nearp < e) {
        v3 corners[8];
        renderer_view_frustum_corners(view, nearp, e, corners);
        for (u32 i = 0; i < 8; ++i) corners[i] = shadow_to_light(basis, corners[i]);
        v3 sa[16], sb[16];
        f32 zmin, zmax;
        if (shadow_frustum_depth_in_rect(corners, rect, sa, sb, &zmin, &zmax)) {
            f32 ap = prev->depth_centre, ac = cur->depth_centre;
            f32 lo = fmaxf(fminf(ap - 4.0f * rprev, ac - 4.0f * rcur), zmin);
            f32 hi = fminf(fmaxf(ap + 4.0f * rprev, ac + 4.0f * rcur), zmax);
            // The rectangle is refused only when the two boxes' joint depth is non-empty and
            // leaves the previous view's middle 80% (a +- 3.2 rprev). That joint depth is limited
            // to what the camera sees inside the rectangle.
            if (lo <= hi && !(lo >= ap - 3.2f * rprev && hi <= ap + 3.2f * rprev)) return false;
        }
    }
    memcpy(out, rect, sizeof rect);
    return true;
}

// Slices run from the near plane through each cascade_far in turn, and each is bounded by a sphere
// centred on its corners' average. The record must be cleared beforehand, because covered_mask is
// only ORed into.
void shadow_fit_cascades(const ShadowCascadeConfig* c, v3 light_dir, const RendererView* view, u32 count, ShadowFitWork* w) {
    const u32 n = count < SHADOW_MAX_VIEWS ? count : SHADOW_MAX_VIEWS;
    const mat4 basis = shadow_light_basis(light_dir);
    const v3 dir = v3_normalize_or_zero(light_dir);
    // The view origin's light-space image, kept in f64 and added during snapping to place the grid
    // on absolute positions.
    f64 o[3];
    for (u32 i = 0; i < 3; ++i)
        o[i] = (f64)basis.m[i] * view->origin[0] + (f64)basis.m[4 + i] * view->origin[1] + (f64)basis.m[8 + i] * view->origin[2];
    const f32 D = c->max_distance;
    ShadowViewFit fits[SHADOW_MAX_VIEWS];
    f32 prev_far = view->near_plane;
    for (u32 j = 0; j < n; ++j) {
        const f32 far = c->cascade_far[j];
        w->far_distance[j] = far;
        v3 corners[8];
        renderer_view_frustum_corners(view, prev_far, far, corners);
        prev_far = far;
        v3 centre = {};
        for (u32 i = 0; i < 8; ++i) centre = v3_add(centre, corners[i]);
        centre = v3_scale(centre, 1.0f / 8.0f);
        f32 r = 0.0f;
        for (u32 i = 0; i < 8; ++i) r = fmaxf(r, v3_length(v3_sub(corners[i], centre)));
        const u32 cached = (c->cached_view_mask >> j) & 1u;
        // Rounding up to a sixteenth keeps the key stable under small slice changes: 12.34 becomes
        // 12.375.
        if (cached) r = ceilf(16.0f * r) / 16.0f;
        f32 toward, away;
        u32 snap;
        // Anchored views centre on the stored anchor relative to the current origin, with radius
        // (1 + J) x far, and are always snapped. Their casters reach max(r + K, 4r) toward the
        // light and r away from it. Other views extend max(D / 2, 4r) both ways and snap only when
        // cached.
        if ((c->anchor_mask >> j) & 1u) {
            centre = v3{c->anchors[j][0] + (f32)(c->anchor_origin[0] - view->origin[0]),
                        c->anchors[j][1] + (f32)(c->anchor_origin[1] - view->origin[1]),
                        c->anchors[j][2] + (f32)(c->anchor_origin[2] - view->origin[2])};
            r = (1.0f + c->anchor_range) * far;
            toward = fmaxf(r + c->anchor_extension, 4.0f * r);
            away = r;
            snap = 1;
        } else {
            toward = away = fmaxf(D / 2.0f, 4.0f * r);
            snap = cached;
        }
        const u32 res = shadow_view_resolution(c, j);
        shadow_fit_cascade_view(&basis, o, centre, r, snap, j, toward, away, c, res, &fits[j]);
        shadow_store_view(w, j, &fits[j], centre, r, res, dir);
        w->depth_reference[j] = 1.0f;
    }
    w->view_count = n;
    for (u32 j = 1; j < n; ++j) {
        if (shadow_covered_rect(c, view, &basis, &fits[j - 1], w->radius[j - 1], &fits[j], w->radius[j], w->view_resolution[j],
                                w->covered_rect[j]))
            w->covered_mask |= 1u << j;
    }
    w->light_basis = basis;
}

// Fits one view around a world box. Its light-space extent is summed per row from the smaller and
// larger of each basis element times the box min and max. r takes the larger of half the wider
// side plus a non-negative margin and half the depth (at least 0.0005). It then grows so the
// border texels lie outside and is rounded up to a sixteenth: R 1024, border 4 and 50 give
// 50.4375.
void shadow_fit_bounds(const ShadowCascadeConfig* c, v3 light_dir, const f32 b[6], const f64 origin[3], f32 border, f32 margin,
                       ShadowFitWork* w) {
    const mat4 basis = shadow_light_basis(light_dir);
    const v3 dir = v3_normalize_or_zero(light_dir);
    f32 lo[3], hi[3];
    for (u32 row = 0; row < 3; ++row) {
        lo[row] = hi[row] = 0.0f;
        for (u32 axis = 0; axis < 3; ++axis) {
            f32 e = basis.m[4 * axis + row];
            f32 p = e * b[axis], q = e * b[3 + axis];
            lo[row] += fminf(p, q);
            hi[row] += fmaxf(p, q);
        }
    }
    const f32 width = hi[0] - lo[0], height = hi[1] - lo[1], depth = hi[2] - lo[2];
    const f32 h = fmaxf(height, width) / 2.0f + fmaxf(margin, 0.0f);
    const f32 e = fmaxf(depth, 0.001f) / 2.0f;
    const u32 R = shadow_view_resolution(c, 0);
    const f32 r = ceilf((f32)R / fmaxf((f32)R - 2.0f * border, 1.0f) * fmaxf(h, e) * 16.0f) / 16.0f;
    // Centre of the light-space box back in world space (inverse of the 3x3 basis).
    const v3 lc = {0.5f * (lo[0] + hi[0]), 0.5f * (lo[1] + hi[1]), 0.5f * (lo[2] + hi[2])};
    const f32* m = basis.m;
    // The adjugate over the determinant inverts the basis. A zero determinant, as from a zero
    // direction, leaves the centre at 0.
    const f32 a00 = m[0], a01 = m[4], a02 = m[8], a10 = m[1], a11 = m[5], a12 = m[9], a20 = m[2], a21 = m[6], a22 = m[10];
    const f32 det = a00 * (a11 * a22 - a12 * a21) - a01 * (a10 * a22 - a12 * a20) + a02 * (a10 * a21 - a11 * a20);
    v3 centre = {};
    if (det != 0.0f) {
        const f32 inv = 1.0f / det;
        centre.x = ((a11 * a22 - a12 * a21) * lc.x + (a02 * a21 - a01 * a22) * lc.y + (a01 * a12 - a02 * a11) * lc.z) * inv;
        centre.y = ((a12 * a20 - a10 * a22) * lc.x + (a00 * a22 - a02 * a20) * lc.y + (a02 * a10 - a00 * a12) * lc.z) * inv;
        centre.z = ((a10 * a21 - a11 * a20) * lc.x + (a01 * a20 - a00 * a21) * lc.y + (a00 * a11 - a01 * a10) * lc.z) * inv;
    }
    // The view is always snapped at full resolution and reaches max(D / 2, 4r) toward and away
    // from the light.
    const f32 ext = fmaxf(c->max_distance / 2.0f, 4.0f * r);
    ShadowViewFit f;
    shadow_fit_cascade_view(&basis, origin, centre, r, 1, 0, ext, ext, c, R, &f);
    shadow_store_view(w, 0, &f, centre, r, R, dir);
    w->view_count = 1;
    w->far_distance[0] = c->max_distance;
    // Receiver depth of the box's centre column at its depth nearest the light.
    f32 zr = (hi[2] - f.depth_centre + 4.0f * r) / (8.0f * r);
    w->depth_reference[0] = fminf(fmaxf(zr, 0.0f), 1.0f);
    w->light_basis = basis;
}
