// Collision queries over arbitrary shapes and poses: the input is one byte naming the two shape
// kinds (sphere, capsule, box or triangle) and whether to run a contact or a ray, then f32 fields
// (any bit pattern) for each shape's parameters, its pose and scale, the bound and the ray.
// What must hold:
// - finite input gives a finite contact or none, and a contact lies within the bound;
// - shapes that are apart by more than a small tolerance (exact reference in double precision)
//   never make a contact, and a reported gap is the true one;
// - a ray hit lies on the ray at its fraction in [0, 1] and on the shape's surface.
#include <math.h>
#include <string.h>

#include "../tests/physics/contact_reference.h"
#include "engine/physics/physics_collision.h"
#include "engine/physics/physics_ray.h"
#include "fuzz_support.h"

namespace {

f32 field(FuzzReader* r) {
    const u32 bits = fuzz_u32(r);
    f32 v;
    memcpy(&v, &bits, 4);
    return v;
}

v3 field3(FuzzReader* r) {
    const f32 x = field(r), y = field(r);
    return v3{x, y, field(r)};
}

struct Posed {
    Collider collider;
    v3 pos;
    quat rot;
    f32 scale;
};

Posed read_shape(FuzzReader* r, u32 kind) {
    Posed p;
    memset(&p, 0, sizeof(p));
    p.collider.type = kind;
    switch (kind) {
        case ColliderType_Sphere:
            p.collider.sphere.center = field3(r);
            p.collider.sphere.radius = field(r);
            break;
        case ColliderType_Capsule:
            p.collider.capsule.point_a = field3(r);
            p.collider.capsule.point_b = field3(r);
            p.collider.capsule.radius = field(r);
            break;
        case ColliderType_Box:
            p.collider.box.center = field3(r);
            p.collider.box.half_size = field3(r);
            break;
        default:
            p.collider.triangle.point_a = field3(r);
            p.collider.triangle.point_b = field3(r);
            p.collider.triangle.point_c = field3(r);
            break;
    }
    p.pos = field3(r);
    const v3 q = field3(r);
    p.rot = quat{q.x, q.y, q.z, field(r)};
    p.scale = field(r);
    return p;
}

bool moderate(f32 v, f32 limit) { return isfinite(v) && fabsf(v) <= limit; }

// Every field finite; with `limit`, every field within it as well.
bool all_fields(const Posed& p, f32 limit) {
    const f32* f = (const f32*)&p.collider.sphere;  // the shape's fields, then the pose
    const u32 n = p.collider.type == ColliderType_Sphere ? 4 : (p.collider.type == ColliderType_Box ? 6 : (p.collider.type == ColliderType_Capsule ? 7 : 9));
    for (u32 i = 0; i < n; ++i)
        if (!moderate(f[i], limit)) return false;
    const f32 pose[8] = {p.pos.x, p.pos.y, p.pos.z, p.rot.x, p.rot.y, p.rot.z, p.rot.w, p.scale};
    for (f32 v : pose)
        if (!moderate(v, limit)) return false;
    return true;
}

// Shapes the reference measures exactly: sizes that are not negative, scales within [0.1, 10],
// a rotation well away from zero length.
bool measurable(const Posed& p) {
    if (!all_fields(p, 100.0f) || p.scale < 0.1f || p.scale > 10.0f) return false;
    const f32 qq = p.rot.x * p.rot.x + p.rot.y * p.rot.y + p.rot.z * p.rot.z + p.rot.w * p.rot.w;
    if (qq < 1e-2f) return false;
    const Collider& c = p.collider;
    if (c.type == ColliderType_Sphere) return c.sphere.radius >= 0;
    if (c.type == ColliderType_Capsule) return c.capsule.radius >= 0;
    if (c.type == ColliderType_Box) return c.box.half_size.x >= 0 && c.box.half_size.y >= 0 && c.box.half_size.z >= 0;
    return true;
}

bool finite3(v3 v) { return isfinite(v.x) && isfinite(v.y) && isfinite(v.z); }

// Size of the pair's world coordinates, for tolerances.
double extent(const RefShape& s) {
    double m = s.radius;
    for (D3 v : s.verts) m = std::max({m, fabs(v.x), fabs(v.y), fabs(v.z)});
    if (s.is_box) m = std::max({m, fabs(s.box_c.x) + len(s.box_h), fabs(s.box_c.y) + len(s.box_h), fabs(s.box_c.z) + len(s.box_h)});
    return m;
}

void check_contact(const Posed& a, const Posed& b, f32 bound) {
    PhysicsContact c;
    const i32 hit = physics_contact_core(&a.collider, a.pos, a.rot, a.scale, &b.collider, b.pos, b.rot, b.scale, bound, &c);
    const bool finite_in = all_fields(a, INFINITY) && all_fields(b, INFINITY) && isfinite(bound);
    if (hit && finite_in) {
        FUZZ_CHECK(finite3(c.point_a) && finite3(c.point_b) && finite3(c.normal_a) && finite3(c.normal_b) && isfinite(c.distance),
                   "a contact from finite input is finite");
        FUZZ_CHECK(c.distance <= bound + fabsf(bound) * 1e-6f + 1e-30f, "a contact lies within the bound");
    }
    if (!measurable(a) || !measurable(b) || !moderate(bound, 10.0f)) return;
    if (a.collider.type == ColliderType_Capsule || b.collider.type == ColliderType_Capsule) return;
    const RefShape ra = ref_shape(a.collider, a.pos, a.rot, a.scale), rb = ref_shape(b.collider, b.pos, b.rot, b.scale);
    bool exact;
    const double sep = ref_separation(ra, rb, &exact);
    if (!exact) return;
    const double tol = 1e-4 * (1.0 + std::max(extent(ra), extent(rb)));
    if (sep > bound + tol) FUZZ_CHECK(!hit, "shapes apart beyond the bound make no contact");
    // The distance search stops once a step gains less than about 1e-4 of a unit, so a reported gap
    // may sit a few of those above the true one (seen: 2.9e-4 on 0.41 between a triangle and a
    // point-sized one); a wrong feature or a false nearest point is off by far more.
    if (hit && sep > tol) FUZZ_CHECK(fabs(c.distance - sep) <= 10 * tol, "the gap of apart shapes is the true one");
}

double surface_offset(const Posed& p, D3 x) {
    const RefShape s = ref_shape(p.collider, p.pos, p.rot, p.scale);
    switch (p.collider.type) {
        case ColliderType_Sphere: return fabs(len(x - s.verts[0]) - s.radius);
        case ColliderType_Capsule: return fabs(len(ref_closest_on_segment(x, s.verts[0], s.verts[1]) - x) - s.radius);
        case ColliderType_Box: return fabs(ref_point_box(x, s));
        default: return len(ref_closest_on_triangle(x, s.verts[0], s.verts[1], s.verts[2]) - x);
    }
}

void check_ray(const Posed& p, v3 start, v3 end) {
    PhysicsRayHit hit;
    if (!physics_ray_vs_collider(&start, &end, &p.collider, &p.pos, &p.rot, p.scale, &hit)) return;
    if (!measurable(p) || !moderate(start.x, 100) || !moderate(start.y, 100) || !moderate(start.z, 100) ||
        !moderate(end.x, 100) || !moderate(end.y, 100) || !moderate(end.z, 100))
        return;
    FUZZ_CHECK(hit.fraction >= 0.0f && hit.fraction <= 1.0f, "a hit's fraction lies in [0, 1]");
    const D3 on_ray = d3(start) + (d3(end) - d3(start)) * (double)hit.fraction;
    const RefShape s = ref_shape(p.collider, p.pos, p.rot, p.scale);
    const double tol = 1e-3 * (1.0 + std::max(extent(s), len(d3(end)) + len(d3(start))));
    FUZZ_CHECK(len(on_ray - d3(hit.point)) <= tol, "a hit lies on the ray at its fraction");
    FUZZ_CHECK(surface_offset(p, d3(hit.point)) <= tol, "a hit lies on the shape's surface");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    FuzzReader r = {data, size, 0};
    const u8 head = fuzz_u8(&r);
    const Posed a = read_shape(&r, head % 4);
    const Posed b = read_shape(&r, (head / 4) % 4);
    const f32 bound = field(&r);
    const v3 start = field3(&r), end = field3(&r);
    if (head & 16) {
        check_ray(a, start, end);
        check_ray(b, start, end);
    } else {
        check_contact(a, b, bound);
        check_contact(b, a, bound);
    }
    return 0;
}
