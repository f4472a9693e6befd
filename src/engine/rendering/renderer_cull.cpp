/*
 * Culling arithmetic for frame preparation. frusta_test_aabb returns one bit per frustum that a
 * box is not wholly outside, and the frustum-set and shadow-view wrappers cap its count to their
 * array sizes. shadow_views_dirty_rects projects a box through each masked shadow view and grows
 * that view's pixel rectangle with renderer_rect_union. The float order code feeds the transparent
 * sort key. renderer_transform_row_update packs the current and previous transforms into rows and
 * steps an upload countdown kept in the instance flags.
 */
#include "engine/rendering/renderer_cull.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/models/mesh_pack.h"
#include "engine/rendering/models/renderer_instances.h"
#include "engine/rendering/renderer_settings.h"

u32 frusta_test_aabb(const Frustum* frusta, u32 count, aabb box) {
    u32 bits = 0;
    // The count is capped at 32 because each frustum owns one bit of the u32 result.
    for (u32 i = 0; i < count && i < 32; ++i) {
        b32 inside = 1;
        for (u32 p = 0; p < 6 && inside; ++p) {
            const f32* pl = frusta[i].planes[p];
            // Picks the box corner farthest along the plane normal; if even that corner lies
            // behind the plane, the whole box is outside. Example: plane (1, 0, 0, -5) keeps x >=
            // 5; a box with x in [2, 4] gives s = 4, which is not >= 5, so the box is rejected.
            f32 x = pl[0] > 0.0f ? box.max.x : box.min.x;
            f32 y = pl[1] > 0.0f ? box.max.y : box.min.y;
            f32 z = pl[2] > 0.0f ? box.max.z : box.min.z;
            f32 s = pl[0] * x + pl[1] * y + pl[2] * z;
            // Written so that a NaN anywhere rejects the box.
            if (!(s >= -pl[3])) inside = 0;
        }
        if (inside) bits |= 1u << i;
    }
    return bits;
}

u32 frustum_set_test_aabb(const RendererFrustumSet* set, aabb box) {
    return set ? frusta_test_aabb(set->frusta, set->count < 8 ? set->count : 8, box) : 0;
}

static b32 rect_empty(const f32* r) { return !(r[0] < r[2] && r[1] < r[3]); }

void renderer_rect_union(f32* into, const f32* add) {
    if (rect_empty(add)) return;
    // An empty target is replaced instead of merged, so its placeholder corners, such as all
    // zeros, do not pull the union toward the origin.
    if (rect_empty(into)) {
        memcpy(into, add, 4 * sizeof(f32));
        return;
    }
    into[0] = fminf(into[0], add[0]);
    into[1] = fminf(into[1], add[1]);
    into[2] = fmaxf(into[2], add[2]);
    into[3] = fmaxf(into[3], add[3]);
}

u32 shadow_views_test_aabb(const RendererShadowViewSet* views, aabb box) {
    return views ? frusta_test_aabb(views->frusta, views->view_count < 4 ? views->view_count : 4, box) : 0;
}

void shadow_views_dirty_rects(const RendererShadowViewSet* views, aabb box, u32 mask, f32 (*rects)[4]) {
    const mat4* view_proj = views->view_proj;
    const f32(*viewports)[6] = views->viewports;
    const u32 view_count = views->view_count;
    v3 c = {(box.min.x + box.max.x) * 0.5f, (box.min.y + box.max.y) * 0.5f, (box.min.z + box.max.z) * 0.5f};
    v3 e = {(box.max.x - box.min.x) * 0.5f, (box.max.y - box.min.y) * 0.5f, (box.max.z - box.min.z) * 0.5f};
    for (u32 i = 0; i < view_count && i < 4; ++i) {
        if (!(mask & (1u << i))) continue;
        const f32* m = view_proj[i].m;
        f32 x = viewports[i][0], y = viewports[i][1], w = viewports[i][2], h = viewports[i][3];
        // The matrix is column-major, with the translation in m[12..14]. A last row other than 0,
        // 0, 0, 1 would need a perspective divide, so the whole viewport is taken.
        if (m[3] != 0.0f || m[7] != 0.0f || m[11] != 0.0f || m[15] != 1.0f) {
            f32 whole[4] = {x, y, x + w, y + h};
            renderer_rect_union(rects[i], whole);
            continue;
        }
        f32 X = m[0] * c.x + m[4] * c.y + m[8] * c.z + m[12];
        // The sum of absolute row entries times the half extents is the exact half width of the
        // transformed box on this axis.
        f32 Ex = fabsf(m[0]) * e.x + fabsf(m[4]) * e.y + fabsf(m[8]) * e.z;
        // NDC -1..1 maps to x..x+w, widened by a pixel and clamped to the viewport. Example: with
        // w 512 and x 0, X - Ex = -1 gives 0, then -1, clamped to 0; X + Ex = 0 gives 256, then
        // 257.
        f32 x0 = fmaxf(floorf(((X - Ex) * 0.5f + 0.5f) * w + x) - 1.0f, x);
        f32 x1 = fminf(ceilf(((X + Ex) * 0.5f + 0.5f) * w + x) + 1.0f, x + w);
        if (!(x0 < x1)) continue;
        f32 Y = m[1] * c.x + m[5] * c.y + m[9] * c.z + m[13];
        f32 Ey = fabsf(m[1]) * e.x + fabsf(m[5]) * e.y + fabsf(m[9]) * e.z;
        // Y is flipped because NDC +1 is the top row, so the top edge comes from Y + Ey.
        f32 y0 = fmaxf(floorf((1.0f - (Y + Ey)) * 0.5f * h + y) - 1.0f, y);
        f32 y1 = fminf(ceilf((1.0f - (Y - Ey)) * 0.5f * h + y) + 1.0f, y + h);
        if (!(y0 < y1)) continue;
        f32 add[4] = {x0, y0, x1, y1};
        renderer_rect_union(rects[i], add);
    }
}

u32 renderer_float_order_code(f32 f) {
    // Without this, -0 (bits 0x80000000) would code as 0x7FFFFFFF, just below +0.
    if (f == 0.0f) f = 0.0f;  // -0 codes like +0
    u32 u;
    memcpy(&u, &f, 4);
    // Positives get the sign bit set; negatives are inverted so that larger magnitudes code lower.
    // Example: 1.0f 0x3F800000 -> 0xBF800000, 0 -> 0x80000000, -1.0f 0xBF800000 -> 0x407FFFFF.
    return (u & 0x80000000u) ? ~u : (u ^ 0x80000000u);
}

u64 renderer_transparent_key(b32 projection_override, i32 sort_priority, f32 view_z) {
    i32 p = sort_priority < -16384 ? -16384 : (sort_priority > 16383 ? 16383 : sort_priority);
    u64 key = projection_override ? (1ull << 63) : 0;
    key |= (u64)(u32)(p + 16384) << 48;
    // The complement reverses the order. view_z -10 codes higher than view_z -2, so after the
    // complement its key is smaller and sorts first in ascending key order.
    key |= (u64)(u32)~renderer_float_order_code(-view_z) << 16;
    return key;
}

// q and -q are the same rotation; forcing w >= 0 gives packing and comparison a single form.
static quat rotation_positive(quat q) {
    if (q.w < 0.0f) return quat{-q.x, -q.y, -q.z, -q.w};
    return q;
}

static u32 snorm16(f32 v) {
    v = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
    f32 s = v * 32767.0f;
    // Example: 0.5 -> 16383.5 + 0.5 -> 16384; -1 -> -32767, kept in the low 16 bits as 0x8001.
    i32 q = (i32)(s < 0.0f ? s - 0.5f : s + 0.5f);  // half away from zero
    if (q > 32767) q = 32767;
    if (q < -32767) q = -32767;
    return (u32)(u16)(i16)q;
}

// w is not stored. After rotation_positive it is >= 0, so for a unit quaternion it follows from x,
// y and z.
void renderer_transform_row_pack(const WorldTransform* t, u32* row) {
    memcpy(&row[0], &t->position.x, 4);
    memcpy(&row[1], &t->position.y, 4);
    memcpy(&row[2], &t->position.z, 4);
    quat q = rotation_positive(t->rotation);
    row[3] = snorm16(q.x) | snorm16(q.y) << 16;
    row[4] = (u32)mesh_pack_half(t->scale.x) | snorm16(q.z) << 16;
    row[5] = (u32)mesh_pack_half(t->scale.y) | (u32)mesh_pack_half(t->scale.z) << 16;
}

b32 renderer_transforms_equal(const WorldTransform* a, const WorldTransform* b) {
    quat qa = rotation_positive(a->rotation), qb = rotation_positive(b->rotation);
    return a->position.x == b->position.x && a->position.y == b->position.y && a->position.z == b->position.z &&
           qa.x == qb.x && qa.y == qb.y && qa.z == qb.z && qa.w == qb.w && a->scale.x == b->scale.x &&
           a->scale.y == b->scale.y && a->scale.z == b->scale.z;
}

u8 renderer_transform_row_update(u8 flags, const WorldTransform* current, WorldTransform* previous, b32 gbuffer, u32* row,
                                 b32* wrote) {
    b32 dirty = (flags & SUBMESH_INSTANCE_TRANSFORM_DIRTY) != 0;
    // The dirty flag forces a countdown of 3. Otherwise the countdown is read from flags bit 4
    // upward.
    u32 n = dirty ? 3u : (u32)(flags & SUBMESH_INSTANCE_UPLOAD_COUNTDOWN) >> 4;
    *wrote = 0;
    if (n == 0) return flags;
    renderer_transform_row_pack(current, row);
    if (!gbuffer) {
        // Without the G-buffer, each write after the dirty one counts down, so a transform set
        // once is written four times: on the dirty frame, then at 3, 2 and 1.
        n = dirty ? 3u : n - 1;
    } else {
        renderer_transform_row_pack(previous, row + 6);
        b32 same = renderer_transforms_equal(current, previous);
        *previous = *current;
        // A transform that still differs from last frame's restarts the countdown at 3. Once
        // previous has caught up, the countdown falls by one per call.
        n = same ? n - 1 : 3u;
    }
    *wrote = 1;
    return (u8)((flags & ~(SUBMESH_INSTANCE_TRANSFORM_DIRTY | SUBMESH_INSTANCE_UPLOAD_COUNTDOWN)) | n << 4);
}
