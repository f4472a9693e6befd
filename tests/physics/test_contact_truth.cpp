// The collision queries against exact answers: contacts only where shapes really touch, distances
// that are the true gaps, ray and segment hits that lie on the shape, and finite results for
// finite input at any scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "contact_reference.h"
#include "engine/physics/physics_collision.h"
#include "engine/physics/physics_pairs.h"
#include "engine/physics/physics_ray.h"
#include "engine/physics/physics_segment.h"
#include "engine/physics/physics_terrain.h"
#include "physics_test_support.h"

namespace {

ColliderBody triangle_row(v3 pos, v3 a, v3 b, v3 c) {
    ColliderBody r = sphere_row(pos, 0);
    memset(&r.collider, 0, sizeof(r.collider));
    r.collider.type = ColliderType_Triangle;
    r.collider.triangle = TriangleCollider{a, b, c};
    return r;
}

RefShape ref_of(const ColliderBody& r) { return ref_shape(r.collider, r.pos, r.rot, r.scale); }

bool finite3(v3 v) { return isfinite(v.x) && isfinite(v.y) && isfinite(v.z); }

bool finite_contact(const PhysicsContact& c) {
    return finite3(c.point_a) && finite3(c.point_b) && finite3(c.normal_a) && finite3(c.normal_b) && isfinite(c.distance);
}

// Boxes, triangles and spheres, randomly turned, in a cube of side `side`. Every third box is a
// plate or a rod and every third triangle a sliver: thin shapes are where distances go wrong.
std::vector<ColliderBody> truth_random_scene(u32 seed, int count, f32 side) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<f32> pos(0, side), ext(0.05f, 0.6f), unit(-1, 1), thin(-3.0f, -0.5f);
    std::vector<ColliderBody> rows;
    for (int i = 0; i < count; ++i) {
        const v3 p = {pos(rng), pos(rng), pos(rng)};
        const bool slim = i % 9 < 3;
        auto size = [&]() { return slim && rng() % 2 ? powf(10, thin(rng)) : ext(rng); };
        ColliderBody r;
        switch (i % 3) {
            case 0: r = box_row(p, v3{size(), size(), size()}); break;
            case 1: {
                const f32 s = 2 * ext(rng);
                const v3 a = {s * unit(rng), s * unit(rng), s * unit(rng)}, b = {s * unit(rng), s * unit(rng), s * unit(rng)};
                const v3 c = slim ? v3_madd(v3_madd(a, v3_sub(b, a), 0.5f + 0.5f * unit(rng)), v3{unit(rng), unit(rng), unit(rng)}, powf(10, thin(rng)))
                                  : v3{s * unit(rng), s * unit(rng), s * unit(rng)};
                r = triangle_row(p, a, b, c);
                break;
            }
            default: r = sphere_row(p, ext(rng)); break;
        }
        r.rot = physics_quat_normalize(quat{unit(rng), unit(rng), unit(rng), unit(rng)});
        rows.push_back(r);
    }
    return rows;
}

// Ten thousand small unturned spheres, capsules and boxes in clusters of five, every fifth shape
// a small triangle: the benchmark's narrow-phase scene.
std::vector<ColliderBody> clustered_scene(int count) {
    std::mt19937 rng(42 + count);
    std::uniform_real_distribution<f32> world(0.5f, 59.5f), near(-0.06f, 0.06f);
    std::vector<ColliderBody> rows;
    v3 c = {0, 0, 0};
    for (int i = 0; i < count; ++i) {
        if (i % 5 == 0) {
            const f32 x = world(rng), y = world(rng);
            c = v3{x, y, world(rng)};
        }
        const f32 x = near(rng), y = near(rng);
        const v3 p = {c.x + x, c.y + y, c.z + near(rng)};
        const f32 s = 0.06f;
        switch (i % 3) {
            case 0: rows.push_back(sphere_row(p, s)); break;
            case 1: rows.push_back(capsule_row(p, {-s, 0, 0}, {s, 0, 0}, 0.5f * s)); break;
            default: rows.push_back(box_row(p, {s, s, s})); break;
        }
        if (i % 5 == 4)
            rows.back() = triangle_row(p, {-0.08f, 0, -0.05f}, {0.08f, 0.02f, 0}, {0, -0.02f, 0.08f});
    }
    return rows;
}

// Pairs whose boxes, grown by `margin`, overlap: a sorted sweep along x.
std::vector<std::pair<int, int>> box_pairs(const std::vector<ColliderBody>& rows, f32 margin) {
    struct Entry {
        f32 box[6];
        int id;
    };
    std::vector<Entry> sorted(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        row_box(rows[i], sorted[i].box);
        for (int k = 0; k < 3; ++k) sorted[i].box[k] -= margin, sorted[i].box[k + 3] += margin;
        sorted[i].id = (int)i;
    }
    std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.box[0] < b.box[0]; });
    std::vector<std::pair<int, int>> out;
    const Entry* e = sorted.data();
    const size_t n = sorted.size();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n && e[j].box[0] <= e[i].box[3]; ++j)
            if (boxes_overlap(e[i].box, e[j].box)) out.push_back({std::min(e[i].id, e[j].id), std::max(e[i].id, e[j].id)});
    return out;
}

// The contact decision for one pair against the exact answer; returns a message on a wrong answer.
std::string judge(const ColliderBody& a, const ColliderBody& b, const RefShape& ra, const RefShape& rb, f32 bound,
                  double tol, int* contacts = nullptr) {
    PhysicsContact c;
    const bool hit = row_contact_core(a, b, bound, &c);
    if (contacts) *contacts += hit;
    bool exact;
    const double sep = ref_separation(ra, rb, &exact);
    char msg[256];
    if (hit && !finite_contact(c)) return "non-finite contact";
    if (hit && sep > bound + tol) {
        snprintf(msg, sizeof(msg), "false contact: distance %.6g, true separation %.6g", c.distance, sep);
        return msg;
    }
    if (!hit && sep < bound - tol) {
        snprintf(msg, sizeof(msg), "missed contact: true separation %.6g", sep);
        return msg;
    }
    // Apart shapes and rounded shapes know their true distance; overlapping polytopes only that
    // the depth is at least -sep.
    if (hit && exact && fabs(c.distance - sep) > tol) {
        snprintf(msg, sizeof(msg), "distance %.6g, true %.6g", c.distance, sep);
        return msg;
    }
    if (hit && !exact && c.distance > sep + 10 * tol) {  // the polytope's own stopping tolerance
        snprintf(msg, sizeof(msg), "depth %.6g shallower than the true %.6g", c.distance, sep);
        return msg;
    }
    return "";
}

std::string describe(const ColliderBody& r) {
    char b[256];
    const Collider& c = r.collider;
    if (c.type == ColliderType_Box)
        snprintf(b, sizeof(b), "box half (%.9g %.9g %.9g)", c.box.half_size.x, c.box.half_size.y, c.box.half_size.z);
    else if (c.type == ColliderType_Triangle)
        snprintf(b, sizeof(b), "tri (%.9g %.9g %.9g) (%.9g %.9g %.9g) (%.9g %.9g %.9g)", c.triangle.point_a.x, c.triangle.point_a.y,
                 c.triangle.point_a.z, c.triangle.point_b.x, c.triangle.point_b.y, c.triangle.point_b.z, c.triangle.point_c.x,
                 c.triangle.point_c.y, c.triangle.point_c.z);
    else
        snprintf(b, sizeof(b), "sphere r %.9g", c.sphere.radius);
    char p[200];
    snprintf(p, sizeof(p), " at (%.9g %.9g %.9g) rot (%.9g %.9g %.9g %.9g)", r.pos.x, r.pos.y, r.pos.z, r.rot.x, r.rot.y,
             r.rot.z, r.rot.w);
    return std::string(b) + p;
}

}  // namespace

// Ten thousand shapes: every contact the core reports is a real one, and every real one is
// reported, within 0.2 mm.
TEST(ContactTruth, SceneContactsEqualExactReference) {
    const double tol = 2e-4;
    for (u32 seed : {1u, 2u, 3u}) {
        const std::vector<ColliderBody> rows = truth_random_scene(seed, 10000, 30.0f);
        std::vector<RefShape> refs(rows.size());
        for (size_t i = 0; i < rows.size(); ++i) refs[i] = ref_of(rows[i]);
        int contacts = 0, wrong = 0;
        const std::vector<std::pair<int, int>> pairs = box_pairs(rows, 1e-3f);
        for (auto [i, j] : pairs) {
            const std::string why = judge(rows[i], rows[j], refs[i], refs[j], 0, tol, &contacts);
            if (!why.empty() && ++wrong <= 5)
                ADD_FAILURE() << "seed " << seed << ": " << why << "\n  A " << describe(rows[i]) << "\n  B " << describe(rows[j]);
        }
        EXPECT_EQ(wrong, 0) << "seed " << seed;
        EXPECT_GT(contacts, 1000) << "seed " << seed;
    }
    // The clustered scene, with capsule pairs judged only where the reference knows the answer.
    const std::vector<ColliderBody> rows = clustered_scene(10000);
    int contacts = 0, wrong = 0;
    for (auto [i, j] : box_pairs(rows, 1e-3f)) {
        const std::string why = judge(rows[i], rows[j], ref_of(rows[i]), ref_of(rows[j]), 0, tol, &contacts);
        if (!why.empty() && ++wrong <= 5)
            ADD_FAILURE() << "clustered: " << why << "\n  A " << describe(rows[i]) << "\n  B " << describe(rows[j]);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(contacts, 10000);
}

// Boxes and triangles near each other: thin plates, rods and slivers, and pairs closer than the
// distance routine's touching threshold. Each once came back as a contact many millimetres deep
// (or at distance 0 with a 10 cm gap).
TEST(ContactTruth, BoxTriangleNearMisses) {
    struct Case {
        v3 half;
        quat box_rot;
        v3 a, b, c, tri_pos;
        quat tri_rot;
    } cases[] = {
        {{0.00448506419f, 0.034374699f, 0.183996022f}, {-0.625012755f, -0.4218539f, -0.416499048f, -0.507865012f},
         {-0.385440648f, 2.35690427f, -0.962139547f}, {-0.581823289f, 0.489062965f, -1.46555066f},
         {-0.560160875f, 0.688923597f, -1.41168523f}, {-0.803787708f, 0.518666983f, 1.00748301f},
         {-0.230846122f, -0.474300355f, -0.412821323f, 0.742514491f}},
        {{0.00256559462f, 0.000891894684f, 0.672244191f}, {0.367346048f, 0.283783883f, -0.664896965f, -0.585179985f},
         {-1.76643121f, 2.63303089f, -1.84061074f}, {0.203517929f, 2.47125554f, 2.26833749f},
         {-0.717354417f, 2.54691458f, 0.346667051f}, {1.02346897f, 1.90656662f, 2.35027838f},
         {-0.250658721f, 0.73851639f, -0.62578094f, 0.0127304923f}},
        {{0.00692212256f, 0.0554295108f, 0.00418108515f}, {-0.606459558f, 0.539586902f, 0.170529857f, -0.558544755f},
         {-1.0728339f, -0.223222181f, -0.974033833f}, {-1.6964469f, -1.27231312f, -0.44920963f},
         {-1.0405339f, -0.212859213f, -0.979218066f}, {-0.379101276f, -1.43546414f, 0.0357949734f},
         {0.222454771f, -0.64753747f, 0.701154113f, -0.198977366f}},
        {{1.60124266f, 1.88097405f, 0.117906034f}, {-0.774365246f, 0.213467434f, -0.583943009f, 0.117476292f},
         {0.194226608f, 0.0843370557f, 0.15475665f}, {0.185360536f, 0.109406598f, 0.0385088287f},
         {-0.145436943f, -0.199243784f, 0.0682465211f}, {0.293868184f, -0.00976257864f, -0.106690347f},
         {-0.406039745f, -0.446202815f, 0.76454109f, 0.226961881f}},
        {{1.01893687f, 1.19511819f, 0.303845942f}, {-0.661878645f, 0.321013004f, -0.582224727f, -0.346239418f},
         {-0.0948614776f, 3.2805531f, -0.20308046f}, {-3.9482913f, -2.76429892f, 3.11403632f},
         {3.32064033f, -0.505438089f, -3.85881424f}, {-0.0412045419f, -0.877373219f, 0.594767749f},
         {-0.38692233f, 0.509345472f, 0.532841623f, 0.554019988f}},
    };
    for (const Case& k : cases) {
        ColliderBody box = box_row({0, 0, 0}, k.half);
        box.rot = k.box_rot;
        ColliderBody tri = triangle_row(k.tri_pos, k.a, k.b, k.c);
        tri.rot = k.tri_rot;
        const RefShape rb = ref_of(box), rt = ref_of(tri);
        bool exact;
        const double sep = ref_separation(rb, rt, &exact);
        ASSERT_TRUE(exact && sep > 0) << "the shapes are apart";
        for (f32 bound : {0.0f, 1.0f}) {
            EXPECT_EQ(judge(box, tri, rb, rt, bound, 2e-4), "") << "bound " << bound << " gap " << sep;
            EXPECT_EQ(judge(tri, box, rt, rb, bound, 2e-4), "") << "bound " << bound << " gap " << sep;
        }
    }
    // From the clustered scene: 0.6 mm apart, once a contact 3 mm deep.
    const ColliderBody box = box_row({8.32459164f, 49.8616257f, 20.3472996f}, {0.06f, 0.06f, 0.06f});
    const ColliderBody tri = triangle_row({8.32383633f, 49.9318504f, 20.3947697f}, {-0.08f, 0, -0.05f}, {0.08f, 0.02f, 0},
                                          {0, -0.02f, 0.08f});
    PhysicsContact c;
    EXPECT_EQ(row_contact_core(box, tri, 0, &c), 0);
    EXPECT_EQ(row_contact_core(tri, box, 0, &c), 0);
    ASSERT_EQ(row_contact_core(box, tri, 0.01f, &c), 1);
    bool exact;
    EXPECT_NEAR(c.distance, ref_separation(ref_of(box), ref_of(tri), &exact), 1e-5);
}

// Sphere against triangle is the nearest point of the triangle, also past an obtuse corner where
// the centre lies outside both edge lines but nearest to the inside of one edge.
TEST(ContactTruth, SphereTriangleNearestPoint) {
    const TriangleCollider obtuse = {{0, 0, 0}, {10, 0, 0}, {20, 0, 3}};  // 163 degrees at B
    struct Case {
        v3 p;
        v3 q;  // nearest point of the triangle
    } cases[] = {
        {{5, 2, -10}, {5, 0, 0}},           // outside AB and BC, nearest inside AB
        {{15, 0, -4}, {13.486239f, 0, 1.0458716f}},  // outside AB and BC, nearest inside BC
        {{10.5f, 0, -4}, {10, 0, 0}},       // the corner B itself
        {{-3, 1, -3}, {0, 0, 0}},           // an acute corner: A
        {{5, 4, 0.5f}, {5, 0, 0.5f}},       // over the face
    };
    for (const Case& c : cases) {
        PhysicsContact out;
        ASSERT_TRUE(physics_contact_sphere_triangle(c.p, &obtuse, 100, &out));
        EXPECT_NEAR(out.point_b.x, c.q.x, 1e-4f);
        EXPECT_NEAR(out.point_b.y, c.q.y, 1e-4f);
        EXPECT_NEAR(out.point_b.z, c.q.z, 1e-4f);
        EXPECT_NEAR(out.distance, v3_length(v3_sub(c.p, c.q)), 1e-4f);
    }
    // Random points and triangles against the exact nearest point.
    std::mt19937 rng(5);
    std::uniform_real_distribution<f32> u(-10, 10);
    for (int i = 0; i < 20000; ++i) {
        const TriangleCollider t = {{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}};
        const v3 p = {u(rng), u(rng), u(rng)};
        PhysicsContact out;
        ASSERT_TRUE(physics_contact_sphere_triangle(p, &t, 1000, &out));
        const double want = len(ref_closest_on_triangle(d3(p), d3(t.point_a), d3(t.point_b), d3(t.point_c)) - d3(p));
        ASSERT_NEAR(out.distance, want, 1e-3) << i;
        ASSERT_NEAR(v3_length(v3_sub(out.point_b, p)), want, 1e-3) << i;
    }
}

// Box against box gives the true gap, whichever box comes first.
TEST(ContactTruth, BoxBoxGapInBothOrders) {
    const ColliderBody big = box_row({0, 0, 0}, {1, 1, 1});
    struct Case {
        v3 pos_b;
        f32 gap;
    } cases[] = {
        {{2, 0, 0}, 0.5f},       // face against face, no corner of either touching the other
        {{0, 0, 2}, 0.5f},
        {{2, 0.5f, 0}, 0.5f},
        {{2.5f, 0, 1.8f}, sqrtf(1.0f + 0.3f * 0.3f)},  // edge against edge
    };
    for (const Case& c : cases) {
        const ColliderBody tall = box_row(c.pos_b, {0.5f, 2, 0.5f});
        PhysicsContact ab, ba;
        ASSERT_TRUE(row_contact_core(big, tall, 2, &ab));
        ASSERT_TRUE(row_contact_core(tall, big, 2, &ba));
        EXPECT_NEAR(ab.distance, c.gap, 1e-5f);
        EXPECT_NEAR(ba.distance, c.gap, 1e-5f);
        EXPECT_NEAR(v3_length(v3_sub(ab.point_b, ab.point_a)), c.gap, 1e-5f);
    }
    std::mt19937 rng(8);
    std::uniform_real_distribution<f32> ext(0.1f, 2.0f), unit(-1, 1), pos(-4, 4);
    int compared = 0;
    for (int i = 0; i < 1500; ++i) {
        ColliderBody a = box_row({0, 0, 0}, {ext(rng), ext(rng), ext(rng)});
        ColliderBody b = box_row({pos(rng), pos(rng), pos(rng)}, {ext(rng), ext(rng), ext(rng)});
        a.rot = physics_quat_normalize(quat{unit(rng), unit(rng), unit(rng), unit(rng)});
        b.rot = physics_quat_normalize(quat{unit(rng), unit(rng), unit(rng), unit(rng)});
        if (i % 4 == 0) b.rot = a.rot;  // parallel faces
        bool exact;
        const double sep = ref_separation(ref_of(a), ref_of(b), &exact);
        if (!exact || sep > 1.5) continue;
        PhysicsContact ab, ba;
        ASSERT_TRUE(row_contact_core(a, b, 2, &ab)) << i;
        ASSERT_TRUE(row_contact_core(b, a, 2, &ba)) << i;
        ASSERT_NEAR(ab.distance, sep, 1e-4) << i;
        ASSERT_NEAR(ba.distance, sep, 1e-4) << i;
        ASSERT_NEAR(v3_length(v3_sub(ab.point_b, ab.point_a)), sep, 1e-4) << i;
        ASSERT_NEAR(v3_length(v3_sub(ba.point_b, ba.point_a)), sep, 1e-4) << i;
        ++compared;
    }
    EXPECT_GT(compared, 200);
}

// A segment at a grazing angle to a triangle's plane hits it only on the triangle.
TEST(ContactTruth, GrazingSegmentHitsLieOnTheTriangle) {
    std::mt19937 rng(4);
    std::uniform_real_distribution<f32> u(-1, 1), length(1, 300), off(-0.2f, 0.2f);
    int hits = 0;
    for (int i = 0; i < 60000; ++i) {
        const TriangleCollider t = {{3 * u(rng), 3 * u(rng), 3 * u(rng)}, {3 * u(rng), 3 * u(rng), 3 * u(rng)},
                                    {3 * u(rng), 3 * u(rng), 3 * u(rng)}};
        const D3 a = d3(t.point_a), b = d3(t.point_b), c = d3(t.point_c);
        D3 n = cross(b - a, c - a);
        if (len(n) < 1e-3) continue;
        n = n * (1.0 / len(n));
        // A direction in the plane, tilted by at most 0.1 degree, through a point near the triangle.
        D3 in = cross(n, D3{u(rng), u(rng), u(rng)});
        if (len(in) < 1e-3) continue;
        in = in * (1.0 / len(in));
        const double tilt = 0.1 * M_PI / 180 * u(rng);
        const D3 dir = in * cos(tilt) + n * sin(tilt);
        const D3 mid = (a + b + c) * (1.0 / 3) + in * (4.0 * u(rng)) + n * (0.01 * off(rng));
        const double l = length(rng);
        const D3 s = mid - dir * (l * (0.5 + 0.5 * u(rng))), d = dir * l;
        const v3 sf = {(f32)s.x, (f32)s.y, (f32)s.z}, df = {(f32)d.x, (f32)d.y, (f32)d.z};
        PhysicsRayHit hit;
        if (!physics_segment_vs_triangle(&sf, &df, &t, &hit)) continue;
        ++hits;
        const D3 p = d3(hit.point);
        const double off_triangle = len(ref_closest_on_triangle(p, a, b, c) - p);
        ASSERT_LT(off_triangle, 1e-3 * (1 + l / 100)) << i << " fraction " << hit.fraction;
        ASSERT_TRUE(hit.fraction >= 0 && hit.fraction <= 1);
    }
    EXPECT_GT(hits, 1000);
}

// A segment against a capsule: a hit lies on the capsule's surface; from outside it is the first
// point that reaches the capsule, from inside the point where the segment leaves it; a segment
// that stays inside reports nothing.
TEST(ContactTruth, CapsuleSegmentHitsLieOnTheSurface) {
    const CapsuleCollider cap = {{0, -1, 0}, 2, {0, 1, 0}};
    struct Case {
        v3 o, end;
        b32 hit;
        f32 fraction;
    } cases[] = {
        {{1.9f, 1.5f, 0}, {0, -1.5f, 0}, 0, 0},        // starts inside an end ball, ends inside
        {{1.9f, 1.5f, 0}, {1.9f, 4, 0}, 1, (sqrtf(0.39f) - 0.5f) / 2.5f},  // leaves through the top ball
        {{0, 0, 0}, {4, 0, 0}, 1, 0.5f},                 // from the axis out through the side
        {{-4, 0, 0}, {4, 0, 0}, 1, 0.25f},               // from outside: the entry
        {{0, 0.5f, 0}, {0, 0.8f, 0}, 0, 0},              // inside all the way
    };
    for (const Case& c : cases) {
        PhysicsRayHit hit;
        const v3 d = v3_sub(c.end, c.o);
        ASSERT_EQ(physics_segment_vs_capsule(c.o, d, &cap, &hit), c.hit);
        if (c.hit && c.fraction > 0) {
            EXPECT_NEAR(hit.fraction, c.fraction, 1e-6f);
        }
    }
    auto axis_distance = [](const CapsuleCollider& k, D3 p) { return len(ref_closest_on_segment(p, d3(k.point_a), d3(k.point_b)) - p); };
    std::mt19937 rng(6);
    std::uniform_real_distribution<f32> u(-3, 3), rad(0.1f, 2);
    int hits = 0, inside_starts = 0;
    for (int i = 0; i < 20000; ++i) {
        const CapsuleCollider k = {{u(rng), u(rng), u(rng)}, rad(rng), {u(rng), u(rng), u(rng)}};
        const v3 o = {u(rng), u(rng), u(rng)}, d = {2 * u(rng), 2 * u(rng), 2 * u(rng)};
        const double r = k.radius, tol = 1e-4 * (1 + r);
        const bool inside = axis_distance(k, d3(o)) < r - tol;
        if (axis_distance(k, d3(o)) < r + tol && !inside) continue;  // on the surface: either answer
        inside_starts += inside;
        PhysicsRayHit hit;
        const bool got = physics_segment_vs_capsule(o, d, &k, &hit);
        const double t_end = got ? hit.fraction : 1.0;
        if (got) {
            ++hits;
            ASSERT_NEAR(axis_distance(k, d3(hit.point)), r, tol) << i;
            ASSERT_TRUE(hit.fraction >= 0 && hit.fraction <= 1) << i;
        }
        for (int s = 0; s < 32; ++s) {  // before the hit (or along the whole miss) nothing changes side
            const double t = t_end * s / 32.0;
            const double dist = axis_distance(k, d3(o) + d3(d) * t);
            if (inside) {
                ASSERT_LT(dist, r + tol) << i << " t " << t;
            } else {
                ASSERT_GT(dist, r - tol) << i << " t " << t;
            }
        }
    }
    EXPECT_GT(hits, 1000);
    EXPECT_GT(inside_starts, 100);
}

namespace {

ColliderBody flat_terrain(TestArena* arena, std::vector<i16>* heights) {
    heights->assign(11 * 11, 0);
    ColliderBody g;
    memset(&g, 0, sizeof(g));
    g.collider = terrain_collider_build(heights->data(), 10, 10, v3{1, 1, 1}, nullptr, nullptr, nullptr, arena->arena);
    g.rot = quat_identity();
    g.scale = 1;
    return g;
}

}  // namespace

// A sphere sunk under a terrain triangle names no mesh triangle, like every other terrain contact.
TEST(ContactTruth, SunkSphereUnderTerrainNamesNoTriangle) {
    TestArena arena;
    std::vector<i16> h;
    const ColliderBody ground = flat_terrain(&arena, &h);
    PhysicsContact c;
    for (const ColliderBody& shape : {sphere_row({4.3f, -0.5f, 5.6f}, 0.3f), sphere_row({4.3f, 0.5f, 5.6f}, 1.0f)}) {
        ASSERT_EQ(row_contact_core(shape, ground, 0, &c), 1);
        EXPECT_EQ(c.triangle, PHYSICS_NO_TRIANGLE);
        ASSERT_EQ(row_contact_core(ground, shape, 0, &c), 1);
        EXPECT_EQ(c.triangle, PHYSICS_NO_TRIANGLE);
    }
}

// Finite input gives a finite contact or none, at any finite scale of either shape.
TEST(ContactTruth, ExtremeScalesGiveFiniteAnswers) {
    TestArena arena;
    std::vector<i16> h;
    const ColliderBody ground = flat_terrain(&arena, &h);
    const ColliderBody tri = triangle_row({3, 0.2f, 3}, {-1, 0, -1}, {1, 0.1f, -1}, {0, 0.2f, 1});
    const ColliderBody shapes[] = {
        sphere_row({3, 0.5f, 3}, 0.6f),
        capsule_row({3, 0.5f, 3}, {-0.5f, 0, 0}, {0.5f, 0.2f, 0.1f}, 0.4f),
        box_row({3, 0.5f, 3}, {0.5f, 0.3f, 0.4f}),
        tri,
        ground,
    };
    const f32 scales[] = {9.8e-45f, 1e-38f, 1e-6f, 1e-3f, 1, 1e3f, 1e5f, 1e30f};
    int contacts = 0;
    for (const ColliderBody& a : shapes)
        for (const ColliderBody& b : shapes)
            for (f32 sa : scales)
                for (f32 sb : {1.0f, 1e-6f, 1e5f}) {
                    ColliderBody x = a, y = b;
                    x.scale = sa;
                    y.scale = sb;
                    for (f32 bound : {0.0f, 1.0f, 1e6f}) {
                        PhysicsContact c;
                        memset(&c, 0, sizeof(c));
                        if (!row_contact_core(x, y, bound, &c)) continue;
                        ++contacts;
                        ASSERT_TRUE(finite_contact(c)) << "types " << x.collider.type << " " << y.collider.type << " scales "
                                                       << sa << " " << sb << " bound " << bound << " distance " << c.distance;
                    }
                }
    EXPECT_GT(contacts, 100);
    // Where sizes differ by up to a million times, the answer is still the right one (to the
    // precision f32 gives the larger shape).
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j) {
            if (shapes[i].collider.type == ColliderType_Capsule || shapes[j].collider.type == ColliderType_Capsule) continue;
            for (f32 sa : {1e-6f, 1e-3f, 1.0f, 1e3f, 1e5f})
                for (f32 sb : {1.0f, 1e-6f, 1e5f}) {
                    if (sa / sb > 1.01e6f || sb / sa > 1.01e6f) continue;
                    ColliderBody x = shapes[i], y = shapes[j];
                    x.scale = sa;
                    y.scale = sb;
                    const double tol = 1e-4 * (1.0 + std::max(sa, sb));
                    for (f32 bound : {0.0f, 1.0f})
                        EXPECT_EQ(judge(x, y, ref_of(x), ref_of(y), bound, tol), "")
                            << "types " << x.collider.type << " " << y.collider.type << " scales " << sa << " " << sb << " bound " << bound;
                }
        }
}

// Terrain, capsule and box against a triangle a million times smaller or 1e5 times larger, at
// overall scales from 1e-30 to 1e30: finite answers, and contacts where they touch.
TEST(ContactTruth, TrianglesOfFarScalesGiveFiniteAnswers) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<f32> u(-1, 1), e(0.1f, 1);
    TestArena arena;
    std::vector<i16> heights(11 * 11);
    for (i16& x : heights) x = (i16)(rng() % 3);
    ColliderBody ground;
    memset(&ground, 0, sizeof(ground));
    ground.collider = terrain_collider_build(heights.data(), 10, 10, v3{1, 1, 1}, nullptr, nullptr, nullptr, arena.arena);
    ground.rot = quat_identity();
    ground.scale = 1;
    int contacts = 0;
    for (int i = 0; i < 3000; ++i) {
        auto point = [&]() {
            const f32 x = u(rng), y = u(rng);
            return v3{x, y, u(rng)};
        };
        auto rotation = [&]() {
            const v3 v = point();
            return physics_quat_normalize(quat{v.x, v.y, v.z, u(rng)});
        };
        const v3 ta = point(), tb = point(), tc = point();
        ColliderBody t = triangle_row({0, 0, 0}, ta, tb, tc);
        const f32 ratio = (i & 1) ? 1e-6f : 1e5f;
        ColliderBody o = ground;
        if (i % 6 / 2 == 0) {
            const f32 x = e(rng), y = e(rng);
            o = box_row({0, 0, 0}, {x, y, e(rng)});
        } else if (i % 6 / 2 == 1) {
            const v3 a = point(), b = point();
            o = capsule_row({0, 0, 0}, a, b, e(rng));
        }
        if (o.collider.type != ColliderType_Terrain) {
            o.pos = point();
            o.rot = rotation();
        }
        if (o.collider.type == ColliderType_Terrain) {
            const f32 x = u(rng), y = u(rng);
            t.pos = v3{5 + 4 * x, 1 + y, 5 + 4 * u(rng)};
        } else {
            t.pos = point();
        }
        t.rot = rotation();
        const f32 base = powf(10.0f, (f32)(int)(rng() % 61) - 30.0f);
        t.scale = ratio * base;
        o.scale = base;
        o.pos = v3_scale(o.pos, base);
        t.pos = v3_scale(t.pos, base);
        PhysicsContact c;
        for (int order = 0; order < 2; ++order) {
            const i32 hit = order ? row_contact_core(t, o, 1, &c) : row_contact_core(o, t, 1, &c);
            contacts += hit;
            if (hit) {
                ASSERT_TRUE(finite_contact(c)) << i << " type " << o.collider.type << " ratio " << ratio << " base " << base
                                               << " distance " << c.distance;
            }
        }
    }
    EXPECT_GT(contacts, 1000);
}
