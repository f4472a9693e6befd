/*
 * Checks the contact tangent basis and the per-point rows that physics_contact_prepare fills from
 * a manifold. The expected anchors, effective masses, separations and normal velocities are worked
 * out by hand for a static floor, for massless bodies, and for dynamic and kinematic partners.
 */
#include <gtest/gtest.h>

#include "engine/physics/physics_contact.h"
#include "physics_test_support.h"

namespace {

}  // namespace

// Normals along the axes pin the exact tangents returned, so any change in how the basis picks its
// axes fails here.
TEST(ContactRows, TangentBasis) {
    struct Case {
        v3 n, t1, t2;
    } cases[] = {
        {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
        {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}},
        {{0, 0, 1}, {-1, 0, 0}, {0, -1, 0}},
        {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
    };
    for (const Case& c : cases) {
        v3 t1, t2;
        physics_tangent_basis(c.n, &t1, &t2);
        expect_v3(t1, c.t1, 1e-7f, "t1");
        expect_v3(t2, c.t2, 1e-7f, "t2");
    }
    // Any unit normal: an orthonormal basis.
    v3 n = v3_normalize_or_zero(v3{0.3f, -0.5f, 0.81f});
    // An off-axis normal has no fixed tangents, so only n·t1, t1·t2 and the two lengths are
    // checked.
    v3 t1, t2;
    physics_tangent_basis(n, &t1, &t2);
    EXPECT_NEAR(v3_dot(n, t1), 0, 1e-6f);
    EXPECT_NEAR(v3_dot(t1, t2), 0, 1e-6f);
    EXPECT_NEAR(v3_length(t1), 1, 1e-6f);
    EXPECT_NEAR(v3_length(t2), 1, 1e-6f);
}

TEST(ContactRows, StaticPartnerAndZeroMass) {
    // Body A: a unit box resting on a static floor (kind 0), its centre 0.5 above the contact.
    SolverBodyData body = {};
    body.center = {0, 0.5f, 0};
    body.orientation = quat_identity();
    body.inverse_mass = 2;
    body.inverse_inertia = {3, 4, 5};
    body.linear_velocity = {0, -1, 0};
    body.angular_velocity = {0, 0, 2};
    // The first two points have the same position and separation and differ only in their last
    // field; the third lies 0.05 above the floor.
    ManifoldPoint points[3] = {{{0.5f, 0, 0}, -0.01f, 0x0110}, {{0.5f, 0, 0}, -0.01f, 0x0111}, {{0, 0, 0.2f}, 0.05f, 0}};
    ContactPointRow rows[3];
    ContactStreamData c = {};
    c.body_a = 0;
    c.body_b = -1;
    c.normal = {0, 1, 0};
    c.rows = rows;
    c.row_count = 3;
    physics_contact_prepare(&c, ConstraintKind_ContactStatic, &body, nullptr, points, 3);
    expect_v3(c.tangent1, {-1, 0, 0}, 0, "tangent1");
    expect_v3(c.tangent2, {0, 0, 1}, 0, "tangent2");
    const ContactPointRow& r = rows[0];
    // anchor_a is the contact point moved by its separation along the normal, taken relative to
    // A's centre: (0.5, -0.01, 0) - (0, 0.5, 0).
    expect_v3(r.anchor_a, {0.5f, -0.51f, 0}, 1e-6f, "anchor a");
    expect_v3(r.anchor_b, {0.5f, 0, 0}, 0, "anchor b from the origin");
    // anchor_a x n = (0.5, -0.51, 0) x (0, 1, 0) = (0, 0, 0.5): K = 2 + 0.25 * 5.
    expect_v3(r.normal_ang_a, {0, 0, 0.5f}, 1e-6f, "normal row");
    EXPECT_NEAR(r.normal_mass, 1.0f / 3.25f, 1e-6f);
    // Base separation is the point's separation minus anchor_a's normal component: -0.01 + 0.51 =
    // 0.5.
    EXPECT_NEAR(r.base_separation, -0.01f - (-0.51f), 1e-6f);
    // A's point along the normal: linear -1 plus (w x anchor_a).y = 2 * 0.5 = 1, which sums to 0.
    EXPECT_NEAR(r.relative_velocity, -1 + 0.5f * 2, 1e-6f);
    EXPECT_EQ(0, memcmp(&rows[0], &rows[1], sizeof(ContactPointRow)));  // same anchor, same rows
    EXPECT_NEAR(rows[2].base_separation, 0.05f + 0.45f, 1e-6f);          // separated points get rows too
    // Two bodies of no mass: K exactly 0 gives mass 0.
    SolverBodyData fixed[2] = {};
    fixed[0].orientation = fixed[1].orientation = quat_identity();
    c.body_b = 1;
    // Zero-initialised bodies have inverse mass and inertia 0, and only the first point is
    // prepared this time.
    physics_contact_prepare(&c, ConstraintKind_ContactDynamic, fixed, nullptr, points, 1);
    EXPECT_EQ(rows[0].normal_mass, 0.0f);
    EXPECT_EQ(rows[0].tangent1_mass, 0.0f);
}

TEST(ContactRows, KinematicAndDynamicPartners) {
    SolverBodyData bodies[2] = {};
    bodies[0].center = {0, 1, 0};
    // This is a quarter turn about z, so A's row is built in a turned frame; A's equal inertia
    // keeps its mass term at 0.25 either way.
    bodies[0].orientation = quat{0, 0, 0.70710677f, 0.70710677f};
    bodies[0].inverse_mass = 1;
    bodies[0].inverse_inertia = {1, 1, 1};
    bodies[1].center = {0, -1, 0};
    bodies[1].orientation = quat_identity();
    bodies[1].inverse_mass = 1;
    bodies[1].inverse_inertia = {1, 2, 3};
    bodies[1].linear_velocity = {0, 1, 0};
    KinematicBodyData kin = {};
    kin.center = {0, -1, 0};
    kin.orientation = quat_identity();
    kin.linear_velocity = {0, 1, 0};
    ManifoldPoint p = {{0.5f, 0, 0}, 0, 0};
    ContactPointRow row;
    ContactStreamData c = {};
    c.body_a = 0;
    c.body_b = 1;
    c.normal = {0, 1, 0};
    c.rows = &row;
    physics_contact_prepare(&c, ConstraintKind_ContactDynamic, bodies, nullptr, &p, 1);
    // B's row: n x anchor_b = (0,1,0) x (0.5,1,0) = (0,0,-0.5); A's row in A's turned frame.
    expect_v3(row.normal_ang_b, {0, 0, -0.5f}, 1e-6f, "B row");
    // K = 1 + 1 for the inverse masses, plus 0.25 * 1 from A's anchor (0.5, -1, 0), plus 0.25 * 3
    // from B's z inertia.
    EXPECT_NEAR(row.normal_mass, 1.0f / (2 + 0.25f * 1 + 0.25f * 3), 1e-6f);
    EXPECT_NEAR(row.relative_velocity, -1, 1e-6f);
    c.body_b = 0;
    // body_b now indexes the kinematic array, and kin matches bodies[1] in centre and velocity, so
    // only B's mass terms drop out.
    physics_contact_prepare(&c, ConstraintKind_ContactKinematic, bodies, &kin, &p, 1);
    EXPECT_NEAR(row.normal_mass, 1.0f / (1 + 0.25f), 1e-6f);  // the kinematic side has no mass
    EXPECT_NEAR(row.relative_velocity, -1, 1e-6f);
}
