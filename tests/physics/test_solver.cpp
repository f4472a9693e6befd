/*
 * Checks the solver's body stages and its constraint graph. Body records are copied into per-body
 * solver states, which take velocity and position integration once per substep and are finally
 * written back into the records. A second path integrates the records directly when there are no
 * constraints. The graph assigns each contact header a colour (0 to 10, or overflow) and groups
 * contacts and joints by colour in start arrays of 13 entries. The batch layout then cuts each
 * contact colour into batches of up to four. Lane slicing splits an index range evenly across
 * lanes.
 */
#include <gtest/gtest.h>

#include "engine/physics/physics_finish.h"
#include "engine/physics/physics_solver.h"
#include "lib/lane_test_harness.h"
#include "lib/vec_math.h"
#include "physics_test_support.h"

namespace {

// Unit mass and inertia, gravity along -y and every other field zero; the start pose equals the
// current pose.
SolverBodyData solver_body(v3 center, v3 linear, v3 angular) {
    SolverBodyData b;
    memset(&b, 0, sizeof(b));
    b.center = b.center_start = center;
    b.orientation = b.orientation_start = quat_identity();
    b.linear_velocity = linear;
    b.angular_velocity = angular;
    b.inverse_mass = 1.0f;
    b.inverse_inertia = v3{1.0f, 1.0f, 1.0f};
    b.gravity = v3{0.0f, -9.81f, 0.0f};
    return b;
}

f32 quat_len(quat q) { return sqrtf(quat_dot(q, q)); }

}  // namespace

// The result is normalised, written back into `pose` and returned. The centre moves by velocity
// times dt: (1,2,3) + (2,0,-4)·0.5 = (2,2,1). With zero spin the orientation is unchanged to 1e-7,
// and a zero quaternion comes back as the identity.
TEST(SolverStates, PoseIntegrateKeepsUnitQuaternions) {
    struct Case {
        quat q;
        v3 w;
    } cases[] = {
        {quat_identity(), {0, 0, 0}},
        {quat_normalize_or_identity({0.3f, -0.2f, 0.5f, 0.8f}), {0, 0, 0}},
        {quat_normalize_or_identity({0.3f, -0.2f, 0.5f, 0.8f}), {40.0f, -25.0f, 7.0f}},
        {quat{0, 0, 0, 0}, {1, 2, 3}},  // degenerate: the identity
    };
    for (const Case& c : cases) {
        PhysicsPose pose = {{1, 2, 3}, c.q};
        PhysicsPose r = physics_pose_integrate(&pose, v3{2, 0, -4}, c.w, 0.5f);
        EXPECT_NEAR(quat_len(r.orientation), 1.0f, 1e-6f);
        EXPECT_EQ(memcmp(&r, &pose, sizeof(r)), 0);  // written in place too
        EXPECT_FLOAT_EQ(r.center.x, 2.0f);
        EXPECT_FLOAT_EQ(r.center.z, 1.0f);
        if (c.w.x == 0 && c.w.y == 0 && c.w.z == 0 && quat_dot(c.q, c.q) > 0) {
            EXPECT_NEAR(r.orientation.x, c.q.x, 1e-7f);
            EXPECT_NEAR(r.orientation.y, c.q.y, 1e-7f);
            EXPECT_NEAR(r.orientation.z, c.q.z, 1e-7f);
            EXPECT_NEAR(r.orientation.w, c.q.w, 1e-7f);
        }
    }
    // The angular velocity is in the body's own frame: a body turned 90 degrees about y that spins
    // about its own x axis (world -z) tips its y axis towards world +x, not towards world z.
    PhysicsPose pose = {{0, 0, 0}, quat{0, sinf(0.7853982f), 0, cosf(0.7853982f)}};
    for (int i = 0; i < 100; ++i) physics_pose_integrate(&pose, v3{0, 0, 0}, v3{0.01f, 0, 0}, 1.0f);
    v3 y = quat_rotate(pose.orientation, v3{0, 1, 0});
    EXPECT_NEAR(y.x, sinf(1.0f), 1e-3f);
    EXPECT_NEAR(y.z, 0.0f, 1e-3f);
}

TEST(SolverStates, VelocityIntegrationFirstSubstepAndDamping) {
    SolverBodyData bodies[2] = {solver_body({0, 0, 0}, {1, 2, 3}, {4, 5, 6}), solver_body({0, 0, 0}, {1, 2, 3}, {4, 5, 6})};
    bodies[1].linear_damping = 2.0f;
    bodies[1].angular_damping = 4.0f;
    SolverBodyState s[2];
    // The two null pointers and zero count mean no kinematic bodies; the states take the records'
    // velocities.
    physics_states_prepare(s, bodies, 2, nullptr, nullptr, 0, 0, 1);
    const f32 h = 0.25f;
    // The last argument flags the first substep. It adds no gravity, but damping still divides:
    // linear 1/(1 + 0.25·2) = 1/1.5 and angular 4/(1 + 0.25·4) = 2.
    physics_states_integrate_velocities(s, bodies, 0, 2, h, 1);
    // First substep: no acceleration; zero damping leaves the body alone.
    EXPECT_EQ(s[0].linear_velocity.y, 2.0f);
    EXPECT_EQ(s[0].angular_velocity.z, 6.0f);
    EXPECT_FLOAT_EQ(s[1].linear_velocity.x, 1.0f / 1.5f);
    EXPECT_FLOAT_EQ(s[1].angular_velocity.x, 4.0f / 2.0f);
    // A later substep over range [0,1) adds gravity·h to body 0 only. Zero damping leaves the
    // other components exactly as they were.
    physics_states_integrate_velocities(s, bodies, 0, 1, h, 0);
    EXPECT_FLOAT_EQ(s[0].linear_velocity.y, 2.0f - 9.81f * h);
    EXPECT_EQ(s[0].linear_velocity.x, 1.0f);
    EXPECT_EQ(s[0].angular_velocity.x, 4.0f);
    // Bodies outside the range are untouched.
    EXPECT_FLOAT_EQ(s[1].linear_velocity.x, 1.0f / 1.5f);

    // The no-constraint path applies the same rule to the records themselves.
    physics_bodies_integrate_velocities(bodies, 2, h, 1, 0, 1);
    EXPECT_EQ(bodies[0].linear_velocity.y, 2.0f);
    EXPECT_FLOAT_EQ(bodies[1].linear_velocity.x, 1.0f / 1.5f);
    physics_bodies_integrate_velocities(bodies, 2, h, 0, 0, 1);
    EXPECT_FLOAT_EQ(bodies[0].linear_velocity.y, 2.0f - 9.81f * h);
}

TEST(SolverStates, PositionsAndFinalizeOverCombinedRange) {
    SolverBodyData body = solver_body({1, 2, 3}, {1, 0, 0}, {0, 0, 2});
    body.orientation_start = body.orientation = quat_normalize_or_identity({0, 0.6f, 0, 0.8f});
    KinematicBodyData kin;
    memset(&kin, 0, sizeof(kin));
    kin.center = kin.center_start = v3{10, 0, 0};
    kin.orientation = kin.orientation_start = quat_identity();
    kin.linear_velocity = v3{0, 0, -3};
    kin.angular_velocity = v3{0, 1, 0};
    SolverBodyState s, ks;
    // The kinematic body follows the single dynamic body, so the combined index range [0,2) covers
    // both. Prepare sets an identity delta rotation and copies the kinematic velocities.
    physics_states_prepare(&s, &body, 1, &ks, &kin, 1, 0, 1);
    EXPECT_EQ(s.delta_rotation.w, 1.0f);
    EXPECT_EQ(ks.linear_velocity.z, -3.0f);

    const f32 h = 0.1f;
    PhysicsPose expect = {body.center, body.orientation};
    PhysicsPose expect_k = {kin.center, kin.orientation};
    // Each substep is mirrored on a copy of the pose with `physics_pose_integrate`, which finalize
    // must then match to 1e-5.
    for (int sub = 0; sub < 4; ++sub) {
        physics_states_integrate_velocities(&s, &body, 0, 1, h, sub == 0);
        physics_states_integrate_positions(&s, &body, 1, &ks, &kin, 0, 2, h);
        physics_pose_integrate(&expect, s.linear_velocity, s.angular_velocity, h);
        physics_pose_integrate(&expect_k, ks.linear_velocity, ks.angular_velocity, h);
    }
    // Kinematic states keep their velocities.
    EXPECT_EQ(ks.linear_velocity.z, -3.0f);
    EXPECT_EQ(ks.angular_velocity.y, 1.0f);
    physics_states_finalize(&s, &body, 1, &ks, &kin, 0, 2);
    EXPECT_NEAR(body.center.x, expect.center.x, 1e-5f);
    EXPECT_NEAR(body.center.y, expect.center.y, 1e-5f);
    EXPECT_NEAR(body.orientation.y, expect.orientation.y, 1e-5f);
    EXPECT_NEAR(body.orientation.w, expect.orientation.w, 1e-5f);
    EXPECT_EQ(body.linear_velocity.y, s.linear_velocity.y);
    EXPECT_EQ(body.angular_velocity.z, s.angular_velocity.z);
    // The kinematic body moves 4 substeps × 0.1 × -3 = -1.2 along z.
    EXPECT_NEAR(kin.center.z, -1.2f, 1e-5f);
    EXPECT_NEAR(kin.orientation.y, expect_k.orientation.y, 1e-5f);
    EXPECT_EQ(kin.linear_velocity.z, -3.0f);  // left as gathered
    EXPECT_EQ(body.center_start.x, 1.0f);     // the start pose is kept

    // The no-constraint path moves records in place.
    SolverBodyData free_body = solver_body({0, 0, 0}, {0, -1, 0}, {0, 0, 0});
    KinematicBodyData k2 = kin;
    // Records move by velocity times dt: the free body goes 0.5·-1 = -0.5 in y and the kinematic
    // copy goes 0.5·-3 = -1.5 in z.
    physics_bodies_integrate_positions(&free_body, 1, &k2, 1, 0.5f, 0, 1);
    EXPECT_FLOAT_EQ(free_body.center.y, -0.5f);
    EXPECT_NEAR(k2.center.z, kin.center.z - 1.5f, 1e-5f);
}

// Each lane starts at min(l·c, n) with c = ceil(n / lanes). For n = 5 and 4 lanes, c = 2 and the
// starts are 0, 2, 4 and 5, so the last lane is empty. Every index must be hit exactly once, n = 0
// included.
TEST(SolverStates, LaneSharesCoverEveryIndexOnce) {
    for (i32 n : {0, 1, 5, 64, 1001}) {
        for (u32 lanes : {1u, 2u, 3u, 4u, 8u}) {
            std::vector<int> hit(n > 0 ? n : 1, 0);
            for (u32 l = 0; l < lanes; ++l) {
                i32 b, e;
                physics_finish_slice(n, l, lanes, &b, &e);
                const i32 c = (n + (i32)lanes - 1) / (i32)lanes;
                EXPECT_EQ(b, std::min((i32)l * c, n));
                for (i32 i = b; i < e; ++i) hit[i] += 1;
            }
            for (i32 i = 0; i < n; ++i) EXPECT_EQ(hit[i], 1) << n << " " << lanes;
        }
    }
}

namespace {

// Kind 0 is a static contact, kind 1 a contact with a kinematic partner and kind 2 a contact
// between two bodies. A colour of 255 is the default previous colour, which the cases below show
// triggers the search. Contact records are kept so tests can inspect the rows the graph gives
// them.
struct GraphFixture {
    TestArena arena;
    ConstraintSet set;
    std::vector<ContactStreamData*> records;
    GraphFixture() { physics_constraint_set_init(&set, 1, &arena.alloc); }
    ConstraintHeader* add(u8 kind, i32 a, i32 b, u16 colour = 255, i32 kin = -1, i32 points = 4) {
        ConstraintHeader* h = physics_constraint_push(&set, 0, a, 1, b, kind == 2, sizeof(ContactStreamData), 8, 0, nullptr);
        h->kind = kind;
        h->color = colour;
        if (kind < ConstraintKind_Position) {
            ContactStreamData* r = (ContactStreamData*)h->data;
            r->body_a = a;
            // A kinematic contact stores its kinematic partner, not `b`, in the record.
            r->body_b = kind == 1 ? kin : b;
            r->point_count = points;
            records.push_back(r);
        }
        return h;
    }
};

}  // namespace

// All nine contacts share body 0, so each needs its own colour: 0 to 7, then overflow. In the
// start array, colours 8 to 10 are empty, overflow begins at entry 11 (8) and entry 12 holds the
// total (9).
TEST(SolverGraph, TwoBodyContactsTakeColoursZeroToSevenThenOverflow) {
    GraphFixture f;
    std::vector<ConstraintHeader*> hs;
    for (int i = 0; i < 9; ++i) hs.push_back(f.add(2, 0, 1 + i));
    ConstraintGraph g = physics_constraint_graph_build(&f.set, 10, 0, &f.arena.alloc);
    ASSERT_EQ(g.contact_count, 9);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(hs[i]->color, i);
    EXPECT_EQ(hs[8]->color, PHYSICS_COLOUR_OVERFLOW);
    for (int c = 0; c <= 8; ++c) EXPECT_EQ(g.contact_colour_start[c], c);
    EXPECT_EQ(g.contact_colour_start[11], 8);
    EXPECT_EQ(g.contact_colour_start[12], 9);
    EXPECT_EQ(g.contacts[8].header, hs[8]);
    // Overflow contacts get point_count rows.
    EXPECT_NE(f.records[8]->rows, nullptr);
    EXPECT_EQ(f.records[8]->row_count, 4);
    EXPECT_EQ(f.records[0]->rows, nullptr);
    EXPECT_EQ(g.joint_count, 0);
    EXPECT_EQ(g.joints, nullptr);
}

// A static contact touches one body, and its colours are searched from 10 downwards. The eleventh
// overflows, and since colour 0 is empty, the first entry in colour order is the tenth header
// (colour 1).
TEST(SolverGraph, StaticContactsTakeColoursTenDownToOne) {
    GraphFixture f;
    std::vector<ConstraintHeader*> hs;
    for (int i = 0; i < 11; ++i) hs.push_back(f.add(0, 3, -1, 255, -1, 2));
    ConstraintGraph g = physics_constraint_graph_build(&f.set, 4, 0, &f.arena.alloc);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(hs[i]->color, 10 - i);
    EXPECT_EQ(hs[10]->color, PHYSICS_COLOUR_OVERFLOW);
    EXPECT_EQ(g.contact_colour_start[0], 0);
    EXPECT_EQ(g.contact_colour_start[1], 0);
    EXPECT_EQ(g.contact_colour_start[11], 10);
    EXPECT_EQ(g.contact_colour_start[12], 11);
    // Entries of colour 1 (the tenth header) come first.
    EXPECT_EQ(g.contacts[0].header, hs[9]);
    EXPECT_EQ(g.contacts[9].header, hs[0]);
    EXPECT_EQ(f.records[10]->row_count, 2);
}

// A dynamic contact keeps a previous colour of 5 or 7 but not 8. A static one keeps 9 or 8 but not
// 3, falling back to the search, which gives 10. A kinematic one keeps 4.
TEST(SolverGraph, PreviousColoursAreKeptWhenFree) {
    struct Case {
        u8 kind;
        u16 previous;
        u16 expect;
    } cases[] = {
        {2, 5, 5}, {2, 7, 7}, {2, 8, 0}, {2, 255, 0}, {0, 9, 9}, {0, 8, 8}, {0, 3, 10}, {0, 255, 10}, {1, 4, 4},
    };
    for (const Case& c : cases) {
        GraphFixture f;
        ConstraintHeader* h = f.add(c.kind, 0, c.kind == 2 ? 1 : -1, c.previous, 0);
        physics_constraint_graph_build(&f.set, 2, 1, &f.arena.alloc);
        EXPECT_EQ(h->color, c.expect) << int(c.kind) << " " << c.previous;
    }
    // A previous colour already taken falls back to the search.
    GraphFixture f;
    ConstraintHeader* a = f.add(2, 0, 1, 3);
    ConstraintHeader* b = f.add(2, 1, 2, 3);
    physics_constraint_graph_build(&f.set, 3, 0, &f.arena.alloc);
    EXPECT_EQ(a->color, 3);
    EXPECT_EQ(b->color, 0);
}

// `a` and `b` share no body and both take colour 0. `c` meets `b` on kinematic body 0, so it moves
// to colour 1: the kinematic partner blocks a colour just as a dynamic body does.
TEST(SolverGraph, KinematicPartnersUseTheCombinedIndex) {
    GraphFixture f;
    // Awake body 1 and kinematic body 0 (combined index 2) are different bodies...
    ConstraintHeader* a = f.add(2, 0, 1);
    ConstraintHeader* b = f.add(1, 3, -1, 255, 0);
    // ...but two contacts with kinematic body 0 share it.
    ConstraintHeader* c = f.add(1, 4, -1, 255, 0);
    physics_constraint_graph_build(&f.set, 5, 1, &f.arena.alloc);
    EXPECT_EQ(a->color, 0);
    EXPECT_EQ(b->color, 0);
    EXPECT_EQ(c->color, 1);
}

// Joints are listed in their own array. The world joints j0 (body 0) and j1 (body 1) share colour
// 0, and j2 links bodies 0 and 1, so it takes colour 1, giving starts 2 and 3.
TEST(SolverGraph, JointsColourSeparatelyAndWorldJointsTakeOneBit) {
    GraphFixture f;
    ConstraintHeader* contact = f.add(2, 0, 1);
    ConstraintHeader* j0 = f.add(ConstraintKind_Position, 0, -1);
    ConstraintHeader* j1 = f.add(ConstraintKind_Rotation1, 1, -1);  // world: only body 1's bit
    ConstraintHeader* j2 = f.add(ConstraintKind_Rotation2, 0, 1);
    j0->color = j1->color = j2->color = 77;
    ConstraintGraph g = physics_constraint_graph_build(&f.set, 2, 0, &f.arena.alloc);
    EXPECT_EQ(contact->color, 0);
    EXPECT_EQ(j0->color, 77);  // joint colours are not written
    ASSERT_EQ(g.joint_count, 3);
    ASSERT_EQ(g.contact_count, 1);
    EXPECT_EQ(g.joints[0].header, j0);
    EXPECT_EQ(g.joints[1].header, j1);
    EXPECT_EQ(g.joints[2].header, j2);
    EXPECT_EQ(g.joint_colour_start[1], 2);
    EXPECT_EQ(g.joint_colour_start[2], 3);
    EXPECT_EQ(g.joint_colour_start[11], 3);
    EXPECT_EQ(g.joint_colour_start[12], 3);
    EXPECT_EQ(g.joints[0].owner, &f.set);

    // Twelve joints on one body: eleven colours, then the overflow.
    GraphFixture f2;
    // Every joint touches body 0, so colours 0 to 10 take one joint each and the twelfth
    // overflows.
    for (int i = 0; i < 12; ++i) f2.add(ConstraintKind_Rotation3, 0, i + 1);
    ConstraintGraph g2 = physics_constraint_graph_build(&f2.set, 13, 0, &f2.arena.alloc);
    for (int c = 0; c <= 11; ++c) EXPECT_EQ(g2.joint_colour_start[c], c);
    EXPECT_EQ(g2.joint_colour_start[12], 12);
    EXPECT_EQ(g2.contact_count, 0);
}

TEST(SolverGraph, EmptySetGivesAnEmptyGraph) {
    GraphFixture f;
    // With no constraints, the graph is all zero bytes and the batch layout has no batches.
    ConstraintGraph g = physics_constraint_graph_build(&f.set, 4, 2, &f.arena.alloc);
    ConstraintGraph zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&g, &zero, sizeof(g)), 0);
    ContactBatchSet s = physics_contact_batch_layout(&g, &f.arena.alloc);
    EXPECT_EQ(s.batch_count, 0);
    EXPECT_EQ(s.batches, nullptr);
}

TEST(SolverGraph, BatchLayoutCutsColoursIntoFours) {
    GraphFixture f;
    // These contacts use disjoint body pairs, so all five take colour 0.
    for (int i = 0; i < 5; ++i) f.add(2, 2 * i, 2 * i + 1);      // five contacts of colour 0
    for (int i = 0; i < 2; ++i) f.add(0, 20 + i, -1);            // two of colour 10
    // Body 0 is already used in colour 0, so this contact takes colour 1.
    f.add(2, 0, 30);                                              // colour 1
    ConstraintGraph g = physics_constraint_graph_build(&f.set, 32, 0, &f.arena.alloc);
    ContactBatchSet s = physics_contact_batch_layout(&g, &f.arena.alloc);
    // Colour 0 with 5 contacts makes 2 batches (4 + 1), colour 1 makes 1 and colour 10 (the two
    // static contacts) makes 1: 4 in all. The start array is cumulative, and overflow contacts
    // form no batch.
    EXPECT_EQ(s.batch_count, 4);
    const i32 expect[13] = {0, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4};
    for (int c = 0; c < 13; ++c) EXPECT_EQ(s.batch_colour_start[c], expect[c]) << c;
    EXPECT_NE(s.batches, nullptr);
    EXPECT_EQ(physics_contact_batch_colour(&s, 0), 0);
    EXPECT_EQ(physics_contact_batch_colour(&s, 1), 0);
    EXPECT_EQ(physics_contact_batch_colour(&s, 2), 1);
    EXPECT_EQ(physics_contact_batch_colour(&s, 3), 10);

    // Only joints: zero batches, starts all zero.
    GraphFixture j;
    j.add(ConstraintKind_Position, 0, 1);
    ConstraintGraph gj = physics_constraint_graph_build(&j.set, 2, 0, &j.arena.alloc);
    ContactBatchSet sj = physics_contact_batch_layout(&gj, &j.arena.alloc);
    EXPECT_EQ(sj.batch_count, 0);
    for (int c = 0; c < 13; ++c) EXPECT_EQ(sj.batch_colour_start[c], 0);
}
