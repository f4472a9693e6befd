/*
 * Checks the wide contact batches against a one-by-one scalar manifold solve run on twin copies of
 * the same contacts. It then tests the scalar contact, joint, point, rotation and wheel rows and
 * the joint stage. BatchWorld holds every contact twice. The `wide` record goes into a constraint
 * set, and physics_contact_batch_layout splits that set's graph into batches. Its `scalar` twin is
 * prepared and solved directly, in the graph's order. Both sets of body states start from one
 * prepare, and expect_same stores the batch impulses before comparing velocities and impulses
 * within a relative tolerance.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "engine/physics/physics_contact_batch.h"
#include "engine/physics/physics_rows.h"
#include "lib/lane_test_harness.h"
#include "lib/lanes.h"
#include "lib/vec_math.h"
#include "physics_test_support.h"

namespace {

// A contact record together with the arrays it points at. `rows` is used only by scalar twins, and
// `kind` tells the scalar passes whether B is the world (0), a kinematic body (1) or a dynamic
// body (2).
struct TestContact {
    ContactStreamData rec;
    // Up to four points. The tangent impulses are stored two per point (t1, t2) at 2 * i and 2 * i
    // + 1.
    ManifoldPoint points[4];
    f32 normal_impulse[4];
    f32 tangent_impulse[8];
    f32 total[4];
    ContactPointRow rows[4];
    u8 kind;
};

// Contacts solved twice: through the batches (records in `wide`) and one by one through the
// scalar manifold solve (twins in `scalar`), from equal states.
struct BatchWorld {
    TestArena arena;
    ConstraintSet set;
    std::vector<SolverBodyData> bodies;
    std::vector<KinematicBodyData> kinematic;
    // A deque keeps the address of every element through push_back and emplace_back. The records'
    // self-pointers and the graph headers' data pointers rely on this.
    std::deque<TestContact> wide, scalar;
    // states/kstates are driven by the batches and sstates/skstates by the scalar twins; build
    // copies the first pair into the second so both start equal.
    std::vector<SolverBodyState> states, kstates, sstates, skstates;
    // Gauss-Seidel results depend on order, so the scalar twins must be solved in the same order
    // as the batches for the results to match.
    std::vector<TestContact*> order;  // scalar twins in the graph's colour order
    ConstraintGraph graph;
    ContactBatchSet batches;
    SoftCoefficients contact_soft, static_soft;
    // The substep length; 1/h is passed as the inverse step to every solve.
    f32 h = 1.0f / 240.0f;

    // static_soft differs from contact_soft only in its first argument. scalar_solve uses
    // contact_soft for dynamic pairs and static_soft for world and kinematic partners.
    BatchWorld() {
        physics_constraint_set_init(&set, 1, &arena.alloc);
        physics_soft_coefficients(&contact_soft, 30.0f, 10.0f, h);
        physics_soft_coefficients(&static_soft, 60.0f, 10.0f, h);
    }
    // The inverse inertia scales with the inverse mass in fixed unequal per-axis ratios, so the
    // angular terms differ by axis. The start pose equals the current pose.
    i32 body(v3 center, v3 v, v3 w, quat q = quat_identity(), f32 inv_mass = 1.0f) {
        SolverBodyData b;
        memset(&b, 0, sizeof(b));
        b.center = b.center_start = center;
        b.orientation = b.orientation_start = q;
        b.linear_velocity = v;
        b.angular_velocity = w;
        b.inverse_mass = inv_mass;
        b.inverse_inertia = v3{6.0f * inv_mass, 5.0f * inv_mass, 4.0f * inv_mass};
        bodies.push_back(b);
        return (i32)bodies.size() - 1;
    }
    // `anchored` is read by the scalar solve from this record; the batches read it from the same
    // kinematic array.
    i32 kin(v3 center, v3 v, v3 w, b32 anchored) {
        KinematicBodyData k;
        memset(&k, 0, sizeof(k));
        k.center = k.center_start = center;
        k.orientation = k.orientation_start = quat_identity();
        k.linear_velocity = v;
        k.angular_velocity = w;
        k.anchored = anchored;
        kinematic.push_back(k);
        return (i32)kinematic.size() - 1;
    }
    // Points a record at its own TestContact's arrays. A copied TestContact still points at its
    // source until link runs again on the copy.
    static void link(TestContact* c) {
        c->rec.points = c->points;
        c->rec.normal_impulse = c->normal_impulse;
        c->rec.tangent_impulse = c->tangent_impulse;
        c->rec.total_normal_impulse = c->total;
        c->rec.normal_impulse_count = c->rec.total_normal_impulse_count = c->rec.point_count;
        c->rec.tangent_impulse_count = 2 * c->rec.point_count;
    }
    // points on B's surface with their separations; warm impulses per point (normal, t1, t2).
    TestContact* contact(u8 kind, i32 a, i32 b, v3 normal, std::vector<v3> pts, std::vector<f32> seps,
                         f32 friction = 0.6f, f32 restitution = 0.0f, v3 warm = {0, 0, 0}) {
        wide.emplace_back();
        TestContact* c = &wide.back();
        // Zeroing leaves rows null and row_count 0 on the wide record; only the scalar twin is
        // given rows below.
        memset(c, 0, sizeof(*c));
        c->kind = kind;
        c->rec.body_a = a;
        c->rec.body_b = b;
        c->rec.normal = v3_normalize_or_zero(normal);
        c->rec.friction = friction;
        c->rec.restitution = restitution;
        c->rec.point_count = (i32)pts.size();
        for (size_t i = 0; i < pts.size(); ++i) {
            // The point id is the point's index, so twins and batches refer to the same points.
            c->points[i] = ManifoldPoint{pts[i], seps[i], (u16)i};
            c->normal_impulse[i] = warm.x;
            c->tangent_impulse[2 * i] = warm.y;
            c->tangent_impulse[2 * i + 1] = warm.z;
        }
        link(c);
        // Initialised before the copy, so the scalar twin starts from an identical record.
        physics_contact_row_init(&c->rec, c->rec.normal);
        scalar.push_back(*c);
        // The copy's pointers still address the wide arrays until they are relinked here; without
        // this the twins would share impulses.
        link(&scalar.back());
        scalar.back().rec.rows = scalar.back().rows;
        scalar.back().rec.row_count = c->rec.point_count;
        // A partner index is passed only for dynamic pairs; world and kinematic partners go in as
        // -1, and the kind carries the rest.
        ConstraintHeader* hd = physics_constraint_push(&set, 0, a, 1, kind == 2 ? b : -1, kind == 2, 0, 8, 0, nullptr);
        hd->kind = kind;
        hd->color = 255;
        // build matches graph entries back to wide records through this pointer to recover the
        // solve order.
        hd->data = &c->rec;
        return c;
    }
    // The order of steps matters. States are prepared and copied for the scalar side before any
    // batch pass runs, and the graph must exist before the layout and before the order is read.
    void build() {
        const i32 n = (i32)bodies.size(), k = (i32)kinematic.size();
        graph = physics_constraint_graph_build(&set, n, k, &arena.alloc);
        batches = physics_contact_batch_layout(&graph, &arena.alloc);
        states.resize(n);
        kstates.resize(k + 1);
        physics_states_prepare(states.data(), bodies.data(), n, kstates.data(), kinematic.data(), k, 0, 1);
        sstates = states;
        skstates = kstates;
        physics_contact_batches_prepare(&batches, &graph, bodies.data(), kinematic.data(), &contact_soft, &static_soft,
                                        0, batches.batch_count);
        // For each graph contact, the matching wide record is found by a linear search over
        // `wide`, and its scalar twin is appended. `order` therefore follows the graph.
        for (i32 i = 0; i < graph.contact_count; ++i) {
            for (size_t k = 0; k < wide.size(); ++k)
                if (graph.contacts[i].header->data == &wide[k].rec) order.push_back(&scalar[k]);
        }
        // Each twin is prepared alone with its own kind, against the same body and kinematic data
        // the batches used.
        for (TestContact& c : scalar)
            physics_contact_prepare(&c.rec, c.kind, bodies.data(), kinematic.data(), c.points, c.rec.point_count);
    }
    // Scalar passes over the twins.
    void scalar_warm_start() {
        // Applies each twin's stored impulses in graph order, mirroring the batch warm start, so
        // that expect_same can compare straight after.
        for (TestContact* cp : order) {
            TestContact& c = *cp;
            SolverBodyState* a = &sstates[c.rec.body_a];
            // Zero velocities and an identity rotation give the world partner no motion.
            SolverBodyState zero_b = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}};
            SolverBodyState* b = c.kind == 2 ? &sstates[c.rec.body_b] : c.kind == 1 ? &skstates[c.rec.body_b] : &zero_b;
            PhysicsBodyView va = {a->linear_velocity, a->angular_velocity, {}, {}, bodies[c.rec.body_a].inverse_mass,
                                  bodies[c.rec.body_a].inverse_inertia, a};
            // B starts massless with a null state, so kinematic and world partners contribute
            // velocity but no mass. Only dynamic partners get a mass and a state below.
            PhysicsBodyView vb = {b->linear_velocity, b->angular_velocity, {}, {}, 0.0f, {0, 0, 0}, nullptr};
            if (c.kind == 2) {
                vb.inverse_mass = bodies[c.rec.body_b].inverse_mass;
                vb.inverse_inertia = bodies[c.rec.body_b].inverse_inertia;
                vb.state = b;
            }
            for (i32 i = 0; i < c.rec.point_count; ++i) {
                const ContactPointRow* r = &c.rows[i];
                // The warm normal impulse is also added into the running total, as the batches do.
                c.total[i] += c.normal_impulse[i];
                // Normal first, then the two tangents, each along the record's direction with the
                // row's angular parts for A and B.
                physics_row_apply(&va, &vb, c.rec.normal, r->normal_ang_a, r->normal_ang_b, c.normal_impulse[i]);
                physics_row_apply(&va, &vb, c.rec.tangent1, r->tangent1_ang_a, r->tangent1_ang_b, c.tangent_impulse[2 * i]);
                physics_row_apply(&va, &vb, c.rec.tangent2, r->tangent2_ang_a, r->tangent2_ang_b,
                                  c.tangent_impulse[2 * i + 1]);
            }
            physics_body_view_store(&va);
            physics_body_view_store(&vb);
        }
    }
    void scalar_solve(b32 use_bias) {
        // Solves each twin once in graph order with the same soft coefficients, the 3.0f bias cap
        // and the 1/h that wide_all passes to the batches.
        for (TestContact* cp : order) {
            TestContact& c = *cp;
            SolverBodyState* a = &sstates[c.rec.body_a];
            SolverBodyState world = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}};
            SolverBodyState copy = world;
            // Non-dynamic partners solve against `copy`, so any write lands in this local value. A
            // kinematic state is copied in, which leaves skstates untouched.
            SolverBodyState* b = &copy;
            f32 mb = 0.0f;
            v3 ib = {0, 0, 0};
            b32 anchored = 0;
            if (c.kind == 2) {
                b = &sstates[c.rec.body_b];
                mb = bodies[c.rec.body_b].inverse_mass;
                ib = bodies[c.rec.body_b].inverse_inertia;
            } else if (c.kind == 1) {
                copy = skstates[c.rec.body_b];
                anchored = kinematic[c.rec.body_b].anchored;
            }
            const SoftCoefficients* soft = c.kind == 2 ? &contact_soft : &static_soft;
            // Both bodies' delta positions and rotations are passed from their states. For a world
            // partner these are the zero values of `copy`.
            physics_manifold_solve_soft(a, bodies[c.rec.body_a].inverse_mass, bodies[c.rec.body_a].inverse_inertia, b, mb,
                                        ib, a->delta_position, a->delta_rotation, b->delta_position, b->delta_rotation,
                                        c.rows, c.rec.point_count, c.normal_impulse, c.tangent_impulse, c.total, &c.rec,
                                        soft, 3.0f, 1.0f / h, use_bias, anchored);
        }
    }
    // Pass 0 warm-starts, pass 1 solves (biased or relaxed), and pass 2 applies restitution. The
    // 1.0f matches the approach threshold that the restitution test probes with speeds 1.1 and
    // 0.9.
    void wide_all(int pass_kind, b32 use_bias = 1) {
        const i32 n = batches.batch_count;
        if (pass_kind == 0) physics_contact_batches_warm_start(batches.batches, 0, n, states.data(), kstates.data());
        if (pass_kind == 1)
            physics_contact_batches_solve(batches.batches, 0, n, states.data(), kstates.data(), 3.0f, 1.0f / h, use_bias);
        if (pass_kind == 2) physics_contact_batches_restitution(batches.batches, 0, n, states.data(), kstates.data(), 1.0f);
    }
    void integrate_positions() {
        const i32 n = (i32)bodies.size(), k = (i32)kinematic.size();
        // The range 0..n+k covers the dynamic and kinematic bodies together. Both state sets step
        // with the same h, so they stay comparable.
        physics_states_integrate_positions(states.data(), bodies.data(), n, kstates.data(), kinematic.data(), 0, n + k, h);
        physics_states_integrate_positions(sstates.data(), bodies.data(), n, skstates.data(), kinematic.data(), 0, n + k,
                                           h);
    }
};

void expect_close(f32 a, f32 b, const char* what, int i) {
    // The tolerance is relative with a floor: values near 3 allow 3e-5, and values near 0 allow
    // 2e-6.
    const f32 tol = fmaxf(1e-5f * fmaxf(fabsf(a), fabsf(b)), 2e-6f);
    EXPECT_NEAR(a, b, tol) << what << " " << i;
}

// Stores the batches' impulses into their records first (a plain copy), then compares.
void expect_same(const BatchWorld& w) {
    physics_contact_batches_store(w.batches.batches, 0, w.batches.batch_count);
    // Only dynamic states are compared; kinematic states are checked elsewhere.
    for (size_t i = 0; i < w.states.size(); ++i) {
        const SolverBodyState &a = w.states[i], &b = w.sstates[i];
        expect_close(a.linear_velocity.x, b.linear_velocity.x, "vx", (int)i);
        expect_close(a.linear_velocity.y, b.linear_velocity.y, "vy", (int)i);
        expect_close(a.linear_velocity.z, b.linear_velocity.z, "vz", (int)i);
        expect_close(a.angular_velocity.x, b.angular_velocity.x, "wx", (int)i);
        expect_close(a.angular_velocity.y, b.angular_velocity.y, "wy", (int)i);
        expect_close(a.angular_velocity.z, b.angular_velocity.z, "wz", (int)i);
    }
    // Twins share an index in `wide` and `scalar`, so impulses are compared point by point:
    // normal, total, then both tangents.
    for (size_t c = 0; c < w.wide.size(); ++c) {
        for (i32 p = 0; p < w.wide[c].rec.point_count; ++p) {
            expect_close(w.wide[c].normal_impulse[p], w.scalar[c].normal_impulse[p], "normal", (int)c);
            expect_close(w.wide[c].total[p], w.scalar[c].total[p], "total", (int)c);
            expect_close(w.wide[c].tangent_impulse[2 * p], w.scalar[c].tangent_impulse[2 * p], "t1", (int)c);
            expect_close(w.wide[c].tangent_impulse[2 * p + 1], w.scalar[c].tangent_impulse[2 * p + 1], "t2", (int)c);
        }
    }
}

// A box of half size 0.5 resting on the ground plane y = 0 at (x, 0.5 - pen, z).
void box_on_ground(BatchWorld& w, v3 at, f32 pen, v3 v, v3 omega, quat q, v3 warm) {
    // Inverse mass 0.5, centred half a box above the ground, lowered by the penetration.
    i32 b = w.body(v3{at.x, 0.5f - pen, at.z}, v, omega, q, 0.5f);
    std::vector<v3> pts;
    // The four bottom corners of the box lie on the ground plane.
    for (f32 dx : {-0.5f, 0.5f})
        for (f32 dz : {-0.5f, 0.5f}) pts.push_back(v3{at.x + dx, 0.0f, at.z + dz});
    // Two corners penetrate fully and one half as deep, while the last is 0.01 clear. Each
    // manifold therefore also holds a separated point.
    w.contact(0, b, -1, v3{0, 1, 0}, pts, {-pen, -pen, -pen * 0.5f, 0.01f}, 0.7f, 0.0f, warm);
}

// The random scene: boxes on the ground, box-box contacts and contacts with a kinematic body.
void random_scene(BatchWorld& w, u32 seed, int count) {
    // A fixed seed makes the scene repeat exactly from run to run.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<f32> u(-1.0f, 1.0f);
    for (int i = 0; i < count; ++i) {
        // A small random tilt is normalised back to a unit quaternion.
        quat q = quat_normalize_or_identity(quat{0.1f * u(rng), 0.1f * u(rng), 0.1f * u(rng), 1.0f});
        // Boxes sit 3 apart in x. Penetration lies in [0, 0.04) and downward speed in [0, 2], and
        // the warm normal impulse is positive with small tangents.
        box_on_ground(w, v3{3.0f * i, 0, 0}, 0.02f * (u(rng) + 1.0f), v3{u(rng), -1.0f + u(rng), u(rng)},
                      v3{u(rng), u(rng), u(rng)}, q, v3{0.1f * (u(rng) + 1.0f), 0.05f * u(rng), 0.05f * u(rng)});
    }
    // Pairs (0,1), (2,3), … get a dynamic contact with a tilted normal and two points, one
    // penetrating and one clear, plus restitution 0.3 and a warm normal impulse.
    for (int i = 0; i + 1 < count; i += 2) {
        w.contact(2, i, i + 1, v3{u(rng), 1.0f, u(rng)}, {v3{3.0f * i + 1.5f, 1.0f, 0}, v3{3.0f * i + 1.5f, 1.2f, 0.3f}},
                  {-0.01f, 0.005f}, 0.5f, 0.3f, v3{0.05f, 0, 0});
    }
    // Every third box gets a new kinematic body beneath it, anchored when the box index is odd.
    // Its three points include one that is clear.
    for (int i = 0; i < count; i += 3)
        w.contact(1, i, w.kin(v3{3.0f * i, -1, 0}, v3{0.3f, 0, 0}, v3{0, 0.2f, 0}, i % 2), v3{0, 1, 0}, {v3{3.0f * i, 0, 0.5f}, v3{3.0f * i + 0.2f, 0, 0.4f}, v3{3.0f * i, 0, 0.1f}},
                  {-0.003f, -0.004f, 0.02f}, 0.9f, 0.0f);
}

}  // namespace

TEST(SolverBatches, MatchTheScalarManifoldSolve) {
    BatchWorld w;
    // Seed 7 with 23 boxes gives ground, box-box and kinematic contacts together.
    random_scene(w, 7, 23);
    w.build();
    // More than three batches, so batch boundaries and several colours are crossed.
    ASSERT_GT(w.batches.batch_count, 3);
    EXPECT_EQ(w.graph.contact_colour_start[11], w.graph.contact_count);  // nothing overflows here
    // Each of the two substeps runs warm start, two biased iterations, position integration and
    // one relax pass, and compares after each step.
    for (int sub = 0; sub < 2; ++sub) {
        w.wide_all(0);
        w.scalar_warm_start();
        expect_same(w);
        for (int it = 0; it < 2; ++it) {
            w.wide_all(1, 1);
            w.scalar_solve(1);
            expect_same(w);
        }
        w.integrate_positions();
        w.wide_all(1, 0);
        w.scalar_solve(0);
        expect_same(w);
    }
    physics_contact_batches_store(w.batches.batches, 0, w.batches.batch_count);
    expect_same(w);
    // Kinematic states are never written.
    EXPECT_EQ(w.kstates[0].linear_velocity.x, 0.3f);
}

TEST(SolverBatches, ColourPassesClaimEveryBatchOnceOnAnyLaneCount) {
    // The same scene is solved on 1, 2 and 4 lanes, and every lane count must give the scalar
    // result.
    for (u32 lanes : {1u, 2u, 4u}) {
        BatchWorld w;
        random_scene(w, 11, 40);
        w.build();
        const i32 n = w.batches.batch_count;
        // The pass number (1..3) is passed with the marks when claims begin, so one marks array
        // serves all three passes without clearing.
        std::vector<u32> marks(n, 0);
        // Counts claims per batch from all lanes at once, hence atomics.
        std::vector<std::atomic<int>> seen(n);
        for (auto& s : seen) s = 0;
        lane_test_run(lanes, 0, [&](u32 lane) {
            for (u32 pass = 1; pass <= 3; ++pass) {
                for (i32 c = 0; c < PHYSICS_COLOUR_COUNT; ++c) {
                    const i32 b0 = w.batches.batch_colour_start[c], b1 = w.batches.batch_colour_start[c + 1];
                    LaneBlocks blocks;
                    lane_blocks_begin(&blocks, marks.data() + b0, (u32)(b1 - b0), pass, lane, lanes);
                    u32 k;
                    while (lane_blocks_next(&blocks, &k)) {
                        seen[b0 + k] += 1;
                        // Each claimed block solves exactly one batch. Passes 1 and 2 are biased
                        // and pass 3 relaxes.
                        physics_contact_batches_solve(w.batches.batches, b0 + (i32)k, b0 + (i32)k + 1, w.states.data(),
                                                      w.kstates.data(), 3.0f, 1.0f / w.h, pass < 3);
                    }
                    // All lanes wait here before the next colour begins, so batches of different
                    // colours never run at the same time.
                    lane_barrier_all_current();
                }
            }
        });
        for (i32 b = 0; b < n; ++b) EXPECT_EQ(seen[b].load(), 3) << lanes << " " << b;
        // The same passes on one lane, in order, through the scalar solve.
        for (u32 pass = 1; pass <= 3; ++pass) w.scalar_solve(pass < 3);
        expect_same(w);
    }
}

TEST(SolverBatches, EmptyLanesAreInertAndNeverStored) {
    BatchWorld w;
    // Five boxes give five ground contacts: one full batch and a second batch with one real lane.
    for (int i = 0; i < 5; ++i) box_on_ground(w, v3{3.0f * i, 0, 0}, 0.01f, v3{0, -1, 0}, v3{0, 0, 0}, quat_identity(), {});
    // Body 5 takes part in nothing; its state must stay as prepared.
    w.body(v3{100, 0, 0}, v3{1, 2, 3}, v3{4, 5, 6});
    w.build();
    // With four lanes per batch, five contacts need exactly two batches.
    ASSERT_EQ(w.batches.batch_count, 2);
    const ContactBatch* last = &w.batches.batches[1];
    EXPECT_EQ(last->kind[0], 0);
    for (int k = 1; k < 4; ++k) {
        EXPECT_EQ(last->kind[k], PHYSICS_BATCH_EMPTY_KIND);
        // Empty lanes carry the empty kind, a null record and zero row masses, so any impulse they
        // compute is zero.
        EXPECT_EQ(last->contact_records[k], nullptr);
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(f32x4_lane(last->points[p].normal_mass, k), 0.0f);
            EXPECT_EQ(f32x4_lane(last->points[p].tangent1_mass, k), 0.0f);
        }
    }
    // Body indices of empty lanes are 0: body 0 belongs to batch 0, and must not be touched by
    // batch 1's empty lanes.
    const SolverBodyState before0 = w.states[0];
    // Only batch 1 is run: its real contact plus the three empty lanes.
    physics_contact_batches_warm_start(w.batches.batches, 1, 2, w.states.data(), w.kstates.data());
    physics_contact_batches_solve(w.batches.batches, 1, 2, w.states.data(), w.kstates.data(), 3.0f, 1.0f / w.h, 0);
    EXPECT_EQ(memcmp(&before0, &w.states[0], sizeof(before0)), 0);
    // Body 5 keeps its prepared y velocity of 2 because no contact refers to it.
    EXPECT_EQ(w.states[5].linear_velocity.y, 2.0f);
    physics_contact_batches_store(w.batches.batches, 0, 2);
    // The fifth contact received its impulse from batch 1's passes, and store wrote it back.
    EXPECT_GT(w.wide[4].normal_impulse[0], 0.0f);
}

TEST(SolverBatches, SeparatedPointsOnlyCloseTheGapWithinTheSubstep) {
    // A point 1 cm apart: a body approaching at 1 m/s closes 1/240 m per substep and must get no
    // impulse; at 3 m/s it would pass 1.25 cm and gets just enough to stop at the surface.
    struct Case {
        f32 speed;
        b32 use_bias;
        bool impulse;
    } cases[] = {{1.0f, 1, false}, {1.0f, 0, false}, {3.0f, 1, true}, {3.0f, 0, true}};
    for (const Case& c : cases) {
        BatchWorld w;
        // The body sits 0.51 above the point with its separation at 0.01, and inverse mass 1.
        i32 b = w.body(v3{0, 0.51f, 0}, v3{0, -c.speed, 0}, v3{0, 0, 0});
        w.contact(0, b, -1, v3{0, 1, 0}, {v3{0, 0, 0}}, {0.01f});
        w.build();
        w.wide_all(1, c.use_bias);
        w.scalar_solve(c.use_bias);
        expect_same(w);
        physics_contact_batches_store(w.batches.batches, 0, 1);
        // Both bias settings give the same answer: only the 3 m/s cases get an impulse.
        EXPECT_EQ(w.wide[0].normal_impulse[0] > 0.0f, c.impulse) << c.speed << " " << c.use_bias;
        if (c.impulse) {
            // -0.01 * 240 = -2.4 m/s closes exactly the 1 cm gap in one substep.
            EXPECT_NEAR(w.states[0].linear_velocity.y, -0.01f * 240.0f, 1e-4f);
        }
    }
}

TEST(SolverBatches, PushOutIsCappedAtTheMaximumBiasVelocity) {
    BatchWorld w;
    i32 b = w.body(v3{0, 0, 0}, v3{0, 0, 0}, v3{0, 0, 0});
    // The point is half a metre deep with the body at rest.
    w.contact(0, b, -1, v3{0, 1, 0}, {v3{0, 0, 0}}, {-0.5f});
    w.build();
    w.wide_all(1, 1);
    w.scalar_solve(1);
    expect_same(w);
    // Half a metre deep would ask for far more; the bias is capped at 3 m/s (unit effective mass).
    EXPECT_GT(w.static_soft.bias_rate * w.static_soft.mass_scale * 0.5f, 3.0f);
    EXPECT_NEAR(w.states[0].linear_velocity.y, 3.0f, 1e-5f);
    // Relax carries no bias: a body at rest gets nothing.
    BatchWorld r;
    i32 rb = r.body(v3{0, 0, 0}, v3{0, 0, 0}, v3{0, 0, 0});
    r.contact(0, rb, -1, v3{0, 1, 0}, {v3{0, 0, 0}}, {-0.5f});
    r.build();
    // In the relax pass, a body at rest stays at rest however deep it is.
    r.wide_all(1, 0);
    EXPECT_EQ(r.states[0].linear_velocity.y, 0.0f);
}

TEST(SolverBatches, FrictionOnlyInTheRelaxPassAndAnchoredGroundIsAtRest) {
    BatchWorld w;
    i32 b = w.body(v3{0, 0.5f, 0}, v3{2, -1, 0}, v3{0, 0, 0});
    // A conveyor moving at 5 m/s in x, once anchored and once not.
    i32 moving = w.kin(v3{0, -1, 0}, v3{5, 0, 0}, v3{0, 0, 0}, 0);
    i32 b2 = w.body(v3{10, 0.5f, 0}, v3{2, -1, 0}, v3{0, 0, 0});
    i32 anchored = w.kin(v3{10, -1, 0}, v3{5, 0, 0}, v3{0, 0, 0}, 1);
    // Both contacts carry a warm tangent-1 impulse of 0.25 and friction 1.
    w.contact(1, b, moving, v3{0, 1, 0}, {v3{0, 0, 0}}, {0.0f}, 1.0f, 0.0f, v3{0, 0.25f, 0});
    w.contact(1, b2, anchored, v3{0, 1, 0}, {v3{10, 0, 0}}, {0.0f}, 1.0f, 0.0f, v3{0, 0.25f, 0});
    w.build();
    // Two biased iterations; friction must leave the warm tangent impulses as they were.
    for (int it = 0; it < 2; ++it) {
        w.wide_all(1, 1);
        w.scalar_solve(1);
    }
    physics_contact_batches_store(w.batches.batches, 0, w.batches.batch_count);
    EXPECT_EQ(w.wide[0].tangent_impulse[0], 0.25f);  // warm value kept through the biased passes
    EXPECT_EQ(w.wide[1].tangent_impulse[0], 0.25f);
    expect_same(w);
    // The relax pass is the first to change friction, and both sides must still agree.
    w.wide_all(1, 0);
    w.scalar_solve(0);
    expect_same(w);
    physics_contact_batches_store(w.batches.batches, 0, w.batches.batch_count);
    // Both normals are +y, so the tangent basis, and hence t1, is the same for both contacts.
    const v3 t1 = w.wide[0].rec.tangent1;
    // Against the moving conveyor friction drags the body towards +x (or less back); against the
    // anchored one it only brakes the body's own 2 m/s.
    const f32 along0 = w.wide[0].tangent_impulse[0] * t1.x, along1 = w.wide[1].tangent_impulse[0] * t1.x;
    EXPECT_GT(along0, 0.0f);
    EXPECT_LT(along1, 0.0f);
    // Against the anchored ground the body's x velocity drops below the 2 m/s it started with.
    EXPECT_LT(w.states[b2].linear_velocity.x, 2.0f);
}

TEST(SolverBatches, RestitutionNeedsApproachAboveTheThresholdAndNormalImpulse) {
    struct Case {
        f32 speed;
        f32 restitution;
        bool carried;
        bool bounce;
    } cases[] = {{1.1f, 0.5f, true, true},  {0.9f, 0.5f, true, false}, {1.1f, 0.5f, false, false},
                 {1.1f, 0.0f, true, false}, {1.1f, -0.5f, true, false}};
    for (const Case& c : cases) {
        BatchWorld w;
        i32 b = w.body(v3{0, 0.5f, 0}, v3{0, -c.speed, 0}, v3{0, 0, 0});
        w.contact(0, b, -1, v3{0, 1, 0}, {v3{0, 0, 0}}, {0.0f}, 0.5f, c.restitution);
        w.build();
        // The biased solve stops the body first; without it the contact holds no normal impulse.
        if (c.carried) w.wide_all(1, 1);  // stops the body: some normal impulse
        const f32 before = w.states[0].linear_velocity.y;
        // The restitution pass with threshold 1.0.
        w.wide_all(2);
        const f32 after = w.states[0].linear_velocity.y;
        if (c.bounce) {
            // The body leaves at restitution times the approach speed, for example 0.5 * 1.1 =
            // 0.55 upward.
            EXPECT_NEAR(after, c.restitution * c.speed, 1e-4f);
        } else {
            EXPECT_EQ(after, before) << c.speed << " " << c.restitution << " " << c.carried;
        }
    }
}

TEST(ManifoldSolve, ZeroRowsAndFrictionExactlyAtTheLimit) {
    SolverBodyState a = {{1, 2, 3}, {4, 5, 6}, {0, 0, 0}, {0, 0, 0, 1}}, b = a;
    ContactStreamData m;
    memset(&m, 0, sizeof(m));
    m.normal = v3{0, 1, 0};
    SoftCoefficients soft = {10, 0.5f, 0.1f};
    const SolverBodyState a0 = a;
    // With zero rows and null arrays the solve returns 0 and A's state is untouched.
    EXPECT_EQ(physics_manifold_solve_soft(&a, 1, {1, 1, 1}, &b, 1, {1, 1, 1}, {0, 0, 0}, quat_identity(), {0, 0, 0},
                                          quat_identity(), nullptr, 0, nullptr, nullptr, nullptr, &m, &soft, 3, 240, 1, 0),
              0);
    EXPECT_EQ(memcmp(&a, &a0, sizeof(a)), 0);

    // One point, unit masses, no angular rows: vt1 = -3 gives f1 = 3 = friction 1 x normal 3.
    ContactPointRow row;
    memset(&row, 0, sizeof(row));
    row.normal_mass = 1.0f;
    row.tangent1_mass = 1.0f;
    row.tangent2_mass = 1.0f;
    m.tangent1 = v3{1, 0, 0};
    m.tangent2 = v3{0, 0, 1};
    m.friction = 1.0f;
    SolverBodyState va = {{-3, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}};
    SolverBodyState vb = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}};
    f32 normal = 3.0f, tangent[2] = {0, 0}, total = 0;
    // No angular rows and a massless B: the tangent-1 row sees only A's -3 along x, and the call
    // returns 1 for its one row.
    EXPECT_EQ(physics_manifold_solve_soft(&va, 1, {0, 0, 0}, &vb, 0, {0, 0, 0}, {0, 0, 0}, quat_identity(), {0, 0, 0},
                                          quat_identity(), &row, 1, &normal, tangent, &total, &m, &soft, 3, 240, 0, 0),
              1);
    // Row mass 1 asks for 3, which equals friction 1 times normal 3, so the full impulse passes
    // and A stops in x.
    EXPECT_EQ(tangent[0], 3.0f);
    EXPECT_EQ(va.linear_velocity.x, 0.0f);
    // Just over the limit it is scaled down to it.
    va.linear_velocity = v3{-3.5f, 0, 0};
    // The tangent impulse is reset so the new clamp starts from zero; -3.5 asks for 3.5 and is
    // clamped to 3.
    tangent[0] = 0;
    physics_manifold_solve_soft(&va, 1, {0, 0, 0}, &vb, 0, {0, 0, 0}, {0, 0, 0}, quat_identity(), {0, 0, 0},
                                quat_identity(), &row, 1, &normal, tangent, &total, &m, &soft, 3, 240, 0, 0);
    EXPECT_FLOAT_EQ(tangent[0], 3.0f);
}

TEST(JointRows, WorldAndKinematicPartnersAreNeverWritten) {
    SolverBodyData bodies[1];
    memset(bodies, 0, sizeof(bodies));
    bodies[0].center_start = v3{1, 2, 3};
    bodies[0].orientation_start = quat_identity();
    bodies[0].inverse_mass = 2.0f;
    bodies[0].inverse_inertia = v3{1, 1, 1};
    KinematicBodyData kin[1];
    memset(kin, 0, sizeof(kin));
    kin[0].center_start = v3{0, 5, 0};
    kin[0].orientation_start = quat_identity();
    // Fields are linear velocity, angular velocity, delta position and delta rotation; this body
    // has moved 1 in y since the start of the step.
    SolverBodyState states[1] = {{{0, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 0, 1}}};
    SolverBodyState kstates[1] = {{{0, 4, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}}};
    SolverStepContext step;
    memset(&step, 0, sizeof(step));
    step.bodies = bodies;
    step.kinematic_bodies = kin;
    step.states = states;
    step.kinematic_states = kstates;
    step.h = 0.01f;
    step.inv_h = 100.0f;
    PhysicsJointContext ctx;
    physics_joint_context(&ctx, &step, 0);
    EXPECT_EQ(ctx.no_bias, 0u);
    PhysicsPose pose = physics_dynamic_body_pose(&ctx, 0);
    // The pose is the start centre plus the delta: 2 + 1 = 3.
    EXPECT_EQ(pose.center.y, 3.0f);

    const SoftCoefficients soft = {20.0f, 0.8f, 0.05f};
    // World partner: identity pose, zero velocity; a bilateral y row pulls A down by its error.
    ConstraintHeader world = {0, -1, nullptr, 0, 0, ConstraintKind_Position, CONSTRAINT_FLAG_A_DYNAMIC};
    PhysicsBodyView a, b;
    physics_joint_bodies_gather(&ctx, &world, &a, &b);
    EXPECT_EQ(b.rotation.w, 1.0f);
    EXPECT_EQ(b.center.y, 0.0f);
    EXPECT_EQ(b.state, nullptr);
    const v3 dir = {0, 1, 0}, none = {0, 0, 0};
    f32 cdot = physics_row_velocity(&a, &b, dir, none, none);
    // K is A's inverse mass 2 alone, so the row mass is 1/2.
    f32 inc = physics_row_bilateral_increment(1.0f / 2.0f, cdot, 1.0f, 0.0f, &soft, 1);
    physics_row_apply(&a, &b, dir, none, none, inc);
    physics_body_view_store(&a);
    physics_body_view_store(&b);
    EXPECT_LT(states[0].linear_velocity.y, 0.0f);
    // The world's inverse mass is 0, so its gathered velocity stays 0.
    EXPECT_EQ(b.linear_velocity.y, -b.inverse_mass * inc);  // world has no mass: still zero
    EXPECT_EQ(b.linear_velocity.y, 0.0f);

    // Kinematic partner: its velocity enters Cdot, its state is never written.
    ConstraintHeader to_kin = {0, 0, nullptr, 0, 0, ConstraintKind_Position, CONSTRAINT_FLAG_A_DYNAMIC};
    states[0].linear_velocity = v3{0, 0, 0};
    physics_joint_bodies_gather(&ctx, &to_kin, &a, &b);
    // The kinematic start centre is 5 with no delta.
    EXPECT_EQ(b.center.y, 5.0f);
    cdot = physics_row_velocity(&a, &b, dir, none, none);
    // A is at rest and B rises at 4, giving -4 along dir.
    EXPECT_EQ(cdot, -4.0f);
    inc = physics_row_bilateral_increment(0.5f, cdot, 0.0f, 0.0f, &soft, 0);
    physics_row_apply(&a, &b, dir, none, none, inc);
    physics_body_view_store(&a);
    physics_body_view_store(&b);
    // Row mass 0.5 removes cdot -4; A's inverse mass 2 turns that into a velocity change of 4.
    EXPECT_FLOAT_EQ(states[0].linear_velocity.y, 4.0f);  // A now follows B
    EXPECT_EQ(kstates[0].linear_velocity.y, 4.0f);

    // Relax with zero velocity error: zero increment whatever the position error.
    EXPECT_EQ(physics_row_bilateral_increment(0.5f, 0.0f, 123.0f, 7.0f, &soft, 0), 0.0f);
    // Range error and one-sided limits.
    EXPECT_EQ(physics_range_error(0.2f, -0.5f, 0.5f), 0.0f);
    // 0.7 lies 0.2 above the band [-0.5, 0.5]; -0.7 lies 0.2 below it.
    EXPECT_FLOAT_EQ(physics_range_error(0.7f, -0.5f, 0.5f), 0.2f);
    EXPECT_FLOAT_EQ(physics_range_error(-0.7f, -0.5f, 0.5f), -0.2f);
    f32 acc = 0.0f;
    // Gap 0.01 left, approaching at 0.5 per second with inv_h 100: 0.5 < 1.0, nothing.
    EXPECT_EQ(physics_row_limit_increment(1.0f, -0.5f, 0.01f, &acc, &soft, 100.0f, 1), 0.0f);
    // Approaching at 2: stopped at the limit.
    EXPECT_FLOAT_EQ(physics_row_limit_increment(1.0f, -2.0f, 0.01f, &acc, &soft, 100.0f, 1), 1.0f);
    // Pulling away never makes the accumulated impulse negative.
    EXPECT_FLOAT_EQ(physics_row_limit_increment(1.0f, 5.0f, -0.1f, &acc, &soft, 100.0f, 0), -1.0f);
    EXPECT_EQ(acc, 0.0f);
}

namespace {

// A body view at `center` with identity rotation; every other field, including its state pointer,
// is zero.
PhysicsBodyView point_view(v3 center, v3 v, f32 inv_mass, v3 inv_inertia) {
    PhysicsBodyView view;
    memset(&view, 0, sizeof(view));
    view.center = center;
    view.rotation = quat_identity();
    view.linear_velocity = v;
    view.inverse_mass = inv_mass;
    view.inverse_inertia = inv_inertia;
    return view;
}

// A point joint to the world with all three axes locked, soft values {30, 0.9, 0.05}, and marked
// built.
PositionConstraintData point_record(v3 anchor_a, v3 anchor_b) {
    PositionConstraintData r;
    memset(&r, 0, sizeof(r));
    r.head.body_b = -1;
    r.local_anchor_a = anchor_a;
    r.local_anchor_b = anchor_b;
    r.axes_frame = quat_identity();
    r.lock_x = r.lock_y = r.lock_z = 1;
    r.soft = SoftCoefficients{30.0f, 0.9f, 0.05f};
    r.built = 1;
    return r;
}

}  // namespace

TEST(PointRows, ErrorByAxisMode) {
    PhysicsBodyView a = point_view({0, 0, 0}, {0, 0, 0}, 1, {1, 1, 1});
    PhysicsBodyView world = point_view({0, 0, 0}, {0, 0, 0}, 0, {0, 0, 0});
    struct Case {
        v3 anchor_b, axis;
        b32 along;
        f32 lo, hi;
        f32 err;
        v3 dir;
    } cases[] = {
        {{1, 0, 0}, {0, 0, 0}, 0, 0, 0, 1.0f, {1, 0, 0}},       // ball: any separation counts
        {{2, 0, 0}, {1, 0, 0}, 0, 0, 0, 0.0f, {0, 0, 0}},       // along the axis: not measured
        {{0, 3, 4}, {1, 0, 0}, 0, 1, 2, 3.0f, {0, 0.6f, 0.8f}},  // band [1, 2], 5 away
        {{0.5f, 0, 0}, {1, 0, 0}, 0, 1, 2, -1.0f, {0, 0, 0}},  // 0 away: below the band, no direction
        {{2, 0, 0}, {1, 0, 0}, 1, -1, 1, -1.0f, {-1, 0, 0}},    // along: -s = -2 below -1
        {{-3, 0, 0}, {1, 0, 0}, 1, -1, 1, 2.0f, {-1, 0, 0}},    // -s = 3 above 1
    };
    // A sits at the origin and the world anchor is anchor_b, so the separation vector equals
    // anchor_b.
    for (const Case& c : cases) {
        PositionConstraintData r = point_record({0, 0, 0}, c.anchor_b);
        r.axis = c.axis;
        r.along_axis = c.along;
        r.min_distance = c.lo;
        r.max_distance = c.hi;
        v3 d;
        EXPECT_FLOAT_EQ(physics_point_rows_error(&d, &r, &a, &world), c.err);
        EXPECT_NEAR(d.x, c.dir.x, 1e-6f);
        EXPECT_NEAR(d.y, c.dir.y, 1e-6f);
        EXPECT_NEAR(d.z, c.dir.z, 1e-6f);
    }
}

TEST(PointRows, SolveAgainstTheWorldAndPerAxisLocks) {
    // A ball joint to a world anchor 1 m away in x: only A moves, towards the anchor.
    PhysicsBodyView a = point_view({0, 0, 0}, {0, 0, 0}, 1, {1, 1, 1});
    PhysicsBodyView world = point_view({0, 0, 0}, {0, 0, 0}, 0, {0, 0, 0});
    PositionConstraintData r = point_record({0, 0, 0}, {1, 0, 0});
    v3 p;
    physics_point_rows_solve(&p, &a, &world, &r, 1);
    // A's anchor is 1 m from the world anchor. 30 * 0.9 * 1 = 27, and K = 1 passes it unchanged.
    EXPECT_FLOAT_EQ(p.x, 0.9f * 30.0f);  // K = 1: the full soft bias
    EXPECT_EQ(p.y, 0.0f);
    // A's inverse mass 1 turns the 27 impulse into 27 m/s.
    EXPECT_FLOAT_EQ(a.linear_velocity.x, 27.0f);
    EXPECT_EQ(world.linear_velocity.x, 0.0f);
    EXPECT_EQ(r.impulse.x, p.x);
    // Relax removes the relative velocity whatever the error.
    physics_point_rows_solve(&p, &a, &world, &r, 0);
    EXPECT_NEAR(a.linear_velocity.x, 0.0f, 1e-5f);
    // Warm start applies the accumulated impulse unscaled.
    PhysicsBodyView fresh = point_view({0, 0, 0}, {0, 0, 0}, 0.5f, {1, 1, 1});
    r.impulse = v3{2, 0, 0};
    physics_point_rows_warm_start(&fresh, &world, &r);
    // An impulse of 2 times inverse mass 0.5 gives 1 m/s.
    EXPECT_FLOAT_EQ(fresh.linear_velocity.x, 1.0f);

    // Only y locked: x and z velocities survive.
    PhysicsBodyView m = point_view({0, 0, 0}, {1, 1, 1}, 1, {1, 1, 1});
    PositionConstraintData ly = point_record({0, 0, 0}, {0, 0, 0});
    ly.lock_x = ly.lock_z = 0;
    // Relax on the y row only: y velocity goes to 0 while x and z keep their 1.
    physics_point_rows_solve(&p, &m, &world, &ly, 0);
    EXPECT_EQ(m.linear_velocity.x, 1.0f);
    EXPECT_EQ(m.linear_velocity.z, 1.0f);
    EXPECT_NEAR(m.linear_velocity.y, 0.0f, 1e-6f);

    // Two massless bodies: K is zero, only the impulse decay acts.
    PhysicsBodyView z1 = point_view({0, 0, 0}, {1, 0, 0}, 0, {0, 0, 0});
    PositionConstraintData zr = point_record({0, 0, 0}, {1, 0, 0});
    zr.impulse = v3{10, 0, 0};
    physics_point_rows_solve(&p, &z1, &world, &zr, 1);
    // The third soft value decays the stored impulse: 10 - 0.05 * 10 = 9.5.
    EXPECT_FLOAT_EQ(zr.impulse.x, 10.0f - 0.05f * 10.0f);
    EXPECT_EQ(z1.linear_velocity.x, 1.0f);

    // Two bodies at rest relative to each other: relax applies nothing.
    PhysicsBodyView b1 = point_view({0, 0, 0}, {3, 0, 0}, 1, {1, 1, 1});
    PhysicsBodyView b2 = point_view({2, 0, 0}, {3, 0, 0}, 1, {1, 1, 1});
    // The anchors meet at x = 1 and both bodies move at 3, so the relative velocity is zero.
    PositionConstraintData rb = point_record({1, 0, 0}, {-1, 0, 0});
    physics_point_rows_solve(&p, &b1, &b2, &rb, 0);
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(b1.linear_velocity.x, 3.0f);

    // An off-centre anchor couples rotation: the block still stops the anchor's motion.
    PhysicsBodyView spin = point_view({0, 0, 0}, {0, 0, 0}, 1, {2, 2, 2});
    spin.angular_velocity = v3{0, 0, 1};
    PositionConstraintData off = point_record({1, 0, 0}, {1, 0, 0});
    // At first the spin about z gives the off-centre anchor 1 m/s in y; the relax block must
    // cancel it.
    physics_point_rows_solve(&p, &spin, &world, &off, 0);
    PointRowsMass mass;
    physics_point_rows_mass(&mass, &off, &spin, &world);
    const v3 anchor_velocity = v3_add(spin.linear_velocity, v3_cross(spin.angular_velocity, v3{1, 0, 0}));
    EXPECT_NEAR(anchor_velocity.y, 0.0f, 1e-5f);
}

namespace {

PhysicsBodyView spin_view(quat q, v3 w, v3 inv_inertia) {
    PhysicsBodyView v = point_view({0, 0, 0}, {0, 0, 0}, 1, inv_inertia);
    v.rotation = q;
    v.angular_velocity = w;
    return v;
}

// Quaternion for a rotation by `angle` about a unit axis: (axis * sin(angle/2), cos(angle/2)),
// with w last.
quat about(v3 axis, f32 angle) {
    return quat{axis.x * sinf(0.5f * angle), axis.y * sinf(0.5f * angle), axis.z * sinf(0.5f * angle), cosf(0.5f * angle)};
}

// A hinge about x against the world, locked when both limits are equal, with soft values {30, 0.9,
// 0.05}.
Rotation1ConstraintData hinge(f32 lower, f32 upper) {
    Rotation1ConstraintData r;
    memset(&r, 0, sizeof(r));
    r.head.body_b = -1;
    r.frame_a = r.frame_b = r.start_rotation = quat_identity();
    r.axis = v3{1, 0, 0};
    r.lower = lower;
    r.upper = upper;
    r.locked = lower == upper;
    r.soft = SoftCoefficients{30.0f, 0.9f, 0.05f};
    return r;
}

}  // namespace

TEST(RotationRows, HingeAngleUnwrapsAroundTheRangeMiddle) {
    Rotation1ConstraintData r = hinge(-0.5f, 0.5f);
    // The range middle is 0, so 3.5 rad maps to 3.5 - 2π, about -2.78.
    EXPECT_NEAR(physics_rotation1_angle(&r, about({1, 0, 0}, 3.5f)), 3.5f - 6.2831853f, 1e-5f);
    EXPECT_NEAR(physics_rotation1_angle(&r, about({1, 0, 0}, 0.3f)), 0.3f, 1e-6f);
    Rotation1ConstraintData high = hinge(2.5f, 4.5f);
    // This range is centred on 3.5, so 3.5 is kept unchanged.
    EXPECT_NEAR(physics_rotation1_angle(&high, about({1, 0, 0}, 3.5f)), 3.5f, 1e-5f);
    Rotation1ConstraintData y = hinge(-1, 1);
    // axis_index 1 measures the angle about y.
    y.axis_index = 1;
    EXPECT_NEAR(physics_rotation1_angle(&y, about({0, 1, 0}, -0.7f)), -0.7f, 1e-6f);
}

TEST(RotationRows, HingeMotorAndLimits) {
    const PhysicsBodyView world = spin_view(quat_identity(), {0, 0, 0}, {0, 0, 0});
    // Speed motor: skipped with inv_h 0, drives towards its speed otherwise.
    for (f32 inv_h : {0.0f, 240.0f}) {
        PhysicsBodyView a = spin_view(quat_identity(), {0, 0, 0}, {1, 1, 1});
        PhysicsBodyView b = world;
        Rotation1ConstraintData r = hinge(-10, 10);
        r.motor_mode = 1;
        r.motor_speed = 5.0f;
        // The torque limit is large enough that the motor reaches 5 rad/s in one solve.
        r.max_motor_torque = 240.0f * 100.0f;
        physics_rotation1_solve(&a, &b, &r, inv_h, 1);
        if (inv_h == 0.0f) {
            EXPECT_EQ(r.motor_impulse, 0.0f);
            EXPECT_EQ(a.angular_velocity.x, 0.0f);
        } else {
            EXPECT_FLOAT_EQ(a.angular_velocity.x, 5.0f);
        }
    }
    // Lower limit 0.1 away: approaching at 1 rad/s stays free, at 30 rad/s it is stopped at the limit.
    for (f32 speed : {1.0f, 30.0f}) {
        PhysicsBodyView a = spin_view(quat_identity(), {-speed, 0, 0}, {1, 1, 1});
        PhysicsBodyView b = world;
        Rotation1ConstraintData r = hinge(-0.1f, 1.0f);
        // The angle is 0 and the lower limit -0.1, so the gap allows 0.1 * 240 = 24 rad/s. An
        // approach at 1 stays free, while 30 is cut to -24.
        physics_rotation1_solve(&a, &b, &r, 240.0f, 1);
        if (speed == 1.0f) {
            EXPECT_EQ(r.lower_impulse, 0.0f);
            EXPECT_EQ(a.angular_velocity.x, -1.0f);
        } else {
            EXPECT_GT(r.lower_impulse, 0.0f);
            EXPECT_NEAR(a.angular_velocity.x, -0.1f * 240.0f, 1e-4f);
        }
        EXPECT_EQ(r.upper_impulse, 0.0f);
    }
    // Locked: relax with no relative velocity changes nothing, whatever the angle error.
    PhysicsBodyView a = spin_view(about({1, 0, 0}, 0.4f), {0, 0, 0}, {1, 1, 1});
    PhysicsBodyView b = world;
    Rotation1ConstraintData lock = hinge(0.0f, 0.0f);
    lock.impulse = 2.0f;
    physics_rotation1_solve(&a, &b, &lock, 240.0f, 0);
    // With no relative velocity, relax adds nothing, so the impulse stays at 2.
    EXPECT_EQ(lock.impulse, 2.0f);
    EXPECT_EQ(a.angular_velocity.x, 0.0f);
    physics_rotation1_solve(&a, &b, &lock, 240.0f, 1);
    EXPECT_LT(a.angular_velocity.x, 0.0f);  // pulled back towards 0
    // Warm start: limits and motor add up.
    Rotation1ConstraintData free_r = hinge(-1, 1);
    free_r.lower_impulse = 3.0f;
    free_r.upper_impulse = 1.0f;
    free_r.motor_impulse = 0.5f;
    PhysicsBodyView w = spin_view(quat_identity(), {0, 0, 0}, {2, 2, 2});
    physics_rotation1_warm_start(&w, &b, &free_r);
    // lower 3 - upper 1 + motor 0.5 = 2.5, times inverse inertia 2, gives 5.
    EXPECT_FLOAT_EQ(w.angular_velocity.x, 2.0f * 2.5f);
}

TEST(RotationRows, SwingRowsAndCone) {
    const PhysicsBodyView world = spin_view(quat_identity(), {0, 0, 0}, {0, 0, 0});
    Rotation2ConstraintData r;
    memset(&r, 0, sizeof(r));
    r.axis_a = v3{1, 0, 0};
    r.axis_b = v3{1, 0, 0};
    r.soft = SoftCoefficients{30.0f, 0.9f, 0.05f};
    r.locked = 1;
    // Parallel axes: no rows, nothing applied.
    PhysicsBodyView a = spin_view(quat_identity(), {0, 1, 2}, {1, 1, 1});
    PhysicsBodyView b = world;
    // With the axes parallel, A's angular velocity (0, 1, 2) passes through untouched.
    physics_rotation2_solve(&a, &b, &r, 240.0f, 1);
    EXPECT_EQ(a.angular_velocity.y, 1.0f);
    EXPECT_EQ(r.impulse1, 0.0f);
    // Locked at 0 with A's axis tilted 0.3 rad about z: pushed back, only the angle's rate changes.
    PhysicsBodyView t = spin_view(about({0, 0, 1}, 0.3f), {0, 0, 0}, {1, 1, 1});
    EXPECT_NEAR(physics_rotation2_angle(&r, physics_relative_rotation(t.rotation, b.rotation)), 0.3f, 1e-5f);
    physics_rotation2_solve(&t, &b, &r, 240.0f, 1);
    EXPECT_LT(t.angular_velocity.z, 0.0f);
    // Only the z rate, which changes the tilt, is corrected; x stays at 0.
    EXPECT_NEAR(t.angular_velocity.x, 0.0f, 1e-5f);
    // Cone of 0.5: at 0.3 opening at 1 rad/s nothing; at 100 rad/s the cone stops it; lower unused.
    for (f32 speed : {1.0f, 100.0f}) {
        Rotation2ConstraintData cone = r;
        cone.locked = 0;
        cone.impulse1 = cone.impulse2 = 0;
        cone.lower = 0.4f;
        cone.upper = 0.5f;
        // The angle is 0.3 and the upper cone 0.5, so the gap allows 0.2 * 240 = 48 rad/s. An
        // opening rate of 1 stays free, while 100 is cut to 48.
        PhysicsBodyView c = spin_view(about({0, 0, 1}, 0.3f), {0, 0, speed}, {1, 1, 1});
        physics_rotation2_solve(&c, &b, &cone, 240.0f, 1);
        if (speed == 1.0f) {
            EXPECT_EQ(cone.cone_impulse, 0.0f);
            EXPECT_EQ(c.angular_velocity.z, 1.0f);
        } else {
            EXPECT_GT(cone.cone_impulse, 0.0f);
            EXPECT_NEAR(c.angular_velocity.z, 0.2f * 240.0f, 1e-3f);
        }
    }
}

TEST(RotationRows, ThreeAxisLockAndRangeBlock) {
    const PhysicsBodyView world = spin_view(quat_identity(), {0, 0, 0}, {0, 0, 0});
    Rotation3ConstraintData r;
    memset(&r, 0, sizeof(r));
    r.reference = quat_identity();
    r.soft = SoftCoefficients{30.0f, 0.9f, 0.05f};
    r.locked = 1;
    // Full lock across the double cover: q and -q are corrected the same, the short way.
    const quat q = about({0, 0, 1}, 0.2f);
    v3 p1, p2;
    PhysicsBodyView a1 = spin_view(q, {0, 0, 0}, {1, 1, 1}), b1 = world;
    PhysicsBodyView a2 = spin_view(quat_neg(q), {0, 0, 0}, {1, 1, 1}), b2 = world;
    Rotation3ConstraintData r2 = r;
    // q and -q describe the same rotation, so both must give equal impulses and rates.
    physics_rotation3_solve(&p1, &a1, &b1, &r, 1);
    physics_rotation3_solve(&p2, &a2, &b2, &r2, 1);
    EXPECT_LT(p1.z, 0.0f);
    EXPECT_NEAR(p1.z, p2.z, 1e-6f);
    EXPECT_NEAR(a1.angular_velocity.z, a2.angular_velocity.z, 1e-6f);
    // Relax at rest relative to the world: nothing.
    PhysicsBodyView still = spin_view(q, {0, 0, 0}, {1, 1, 1}), bw = world;
    Rotation3ConstraintData r3 = r;
    r3.impulse = v3{0, 0, 0};
    physics_rotation3_solve(&p1, &still, &bw, &r3, 0);
    EXPECT_EQ(r3.impulse.z, 0.0f);
    // Locked with range 0.1..0.1 runs the range block: at rest and aligned it is 0.1 off and pushes
    // along the first row only.
    Rotation3ConstraintData range = r;
    range.impulse = v3{0, 0, 0};
    range.lower = range.upper = 0.1f;
    PhysicsBodyView c = spin_view(quat_identity(), {0, 0, 0}, {1, 1, 1}), bc = world;
    physics_rotation3_solve(&p1, &c, &bc, &range, 1);
    EXPECT_GT(fabsf(p1.x), 0.0f);
    // 30 * 0.9 * 0.1 = 2.7 rad/s about x with unit inverse inertia.
    EXPECT_NEAR(c.angular_velocity.x, 30.0f * 0.9f * 0.1f, 1e-4f);
    // Warm start applies what was accumulated.
    PhysicsBodyView w = spin_view(quat_identity(), {0, 0, 0}, {2, 2, 2}), bw2 = world;
    Rotation3ConstraintData wr = r;
    wr.impulse = v3{0, 1, 0};
    physics_rotation3_warm_start(&w, &bw2, &wr);
    // An impulse of 1 about y times inverse inertia 2 gives 2 rad/s.
    EXPECT_FLOAT_EQ(w.angular_velocity.y, 2.0f);
}

#include "engine/physics/physics_joint_stage.h"
#include "lib/thread_context.h"

namespace {

// Twelve point joints from body 0 to bodies 1..12, each with an accumulated impulse (1, 0, 0):
// eleven colours and one overflow entry.
struct JointFan {
    TestArena arena;
    ConstraintSet set;
    std::vector<SolverBodyData> bodies;
    std::vector<SolverBodyState> states;
    std::vector<PositionConstraintData> records;
    ConstraintGraph graph;
    SolverStepContext step;
    // Each joint links body 0 to body i + 1. Every joint shares body 0, so no two fit in one
    // colour.
    explicit JointFan(int joints) {
        physics_constraint_set_init(&set, 1, &arena.alloc);
        bodies.resize(joints + 1);
        for (SolverBodyData& b : bodies) {
            memset(&b, 0, sizeof(b));
            b.orientation = b.orientation_start = quat_identity();
            b.inverse_mass = 1.0f;
            b.inverse_inertia = v3{1, 1, 1};
        }
        records.resize(joints);
        for (int i = 0; i < joints; ++i) {
            records[i] = point_record({0, 0, 0}, {0, 0, 0});
            records[i].impulse = v3{1, 0, 0};
            // Both bodies are flagged dynamic and the joint is flagged always.
            ConstraintHeader* h = physics_constraint_push(&set, 0, 0, 1, i + 1, 1, 0, 8, 0, nullptr);
            h->kind = ConstraintKind_Position;
            h->flags = CONSTRAINT_FLAG_A_DYNAMIC | CONSTRAINT_FLAG_B_DYNAMIC | CONSTRAINT_FLAG_ALWAYS;
            h->data = &records[i];
        }
        graph = physics_constraint_graph_build(&set, joints + 1, 0, &arena.alloc);
        states.resize(joints + 1);
        // No kinematic bodies, so null kinematic arrays are passed.
        physics_states_prepare(states.data(), bodies.data(), joints + 1, nullptr, nullptr, 0, 0, 1);
        memset(&step, 0, sizeof(step));
        step.bodies = bodies.data();
        step.states = states.data();
        step.h = 1.0f / 240.0f;
        step.inv_h = 240.0f;
    }
};

}  // namespace

TEST(JointStage, WarmStartWalksColoursAndOverflowWithBarriers) {
    {
        LaneTestSolo solo;
        JointFan fan(12);
        // Joints 0..10 fill eleven colours and the twelfth goes to overflow, which starts at index
        // 11.
        ASSERT_EQ(fan.graph.joint_colour_start[11], 11);
        const u32 before = tctx_get()->barrier->generation;
        physics_joint_warm_start_stage(&fan.graph, &fan.step, 0, 1);
        EXPECT_EQ(tctx_get()->barrier->generation - before, 12u);  // eleven colours and the overflow
        // Body 0 is A in all twelve joints and gains +1 from each; each B gets -1 once.
        EXPECT_FLOAT_EQ(fan.states[0].linear_velocity.x, 12.0f);
        for (int i = 1; i <= 12; ++i) EXPECT_FLOAT_EQ(fan.states[i].linear_velocity.x, -1.0f);

        JointFan none(0);
        const u32 again = tctx_get()->barrier->generation;
        // With no joints, no barrier is crossed.
        physics_joint_warm_start_stage(&none.graph, &none.step, 0, 1);
        EXPECT_EQ(tctx_get()->barrier->generation, again);
        JointFan three(3);  // three colours, no overflow: three barriers
        const u32 third = tctx_get()->barrier->generation;
        physics_joint_warm_start_stage(&three.graph, &three.step, 0, 1);
        EXPECT_EQ(tctx_get()->barrier->generation - third, 3u);
    }
    for (u32 lanes : {2u, 4u}) {
        JointFan fan(12);
        // With two and four lanes, each lane runs the whole stage and the velocities must match
        // the single-lane result.
        lane_test_run(lanes, 0, [&](u32 lane) { physics_joint_warm_start_stage(&fan.graph, &fan.step, lane, lanes); });
        EXPECT_FLOAT_EQ(fan.states[0].linear_velocity.x, 12.0f) << lanes;
        for (int i = 1; i <= 12; ++i) EXPECT_FLOAT_EQ(fan.states[i].linear_velocity.x, -1.0f) << lanes;
    }
}

TEST(JointStage, DispatchByKind) {
    JointFan fan(1);
    PhysicsJointContext ctx;
    physics_joint_context(&ctx, &fan.step, 0);
    // A copy, so changes to its kind, partner and flags leave the graph untouched.
    ConstraintHeader h = *fan.graph.joints[0].header;
    // Unknown kinds are skipped by both dispatchers.
    h.kind = 9;
    physics_constraint_warm_start(&h, &ctx);
    physics_constraint_solve(&h, &ctx);
    EXPECT_EQ(fan.states[0].linear_velocity.x, 0.0f);
    // A point joint to the world (body_b -1): only A moves.
    h.kind = ConstraintKind_Position;
    h.body_b = -1;
    h.flags = CONSTRAINT_FLAG_A_DYNAMIC | CONSTRAINT_FLAG_ALWAYS;
    // The world anchor sits 1 above A's anchor, so A is pulled up in y.
    fan.records[0].local_anchor_b = v3{0, 1, 0};
    fan.records[0].impulse = v3{0, 0, 0};
    physics_constraint_solve(&h, &ctx);
    EXPECT_GT(fan.states[0].linear_velocity.y, 0.0f);
    EXPECT_EQ(fan.states[1].linear_velocity.y, 0.0f);
    // The relax pass removes the velocity it just gave.
    physics_joint_context(&ctx, &fan.step, 1);
    physics_constraint_solve(&h, &ctx);
    EXPECT_NEAR(fan.states[0].linear_velocity.y, 0.0f, 1e-5f);
    // A hinge row through the dispatcher.
    Rotation1ConstraintData r1 = hinge(0.0f, 0.0f);
    r1.impulse = 1.0f;
    ConstraintHeader hr = h;
    hr.kind = ConstraintKind_Rotation1;
    hr.data = &r1;
    physics_constraint_warm_start(&hr, &ctx);
    // An impulse of 1 about the hinge's x axis times inverse inertia 1 gives 1 rad/s.
    EXPECT_FLOAT_EQ(fan.states[0].angular_velocity.x, 1.0f);
}

TEST(JointStage, WheelsGoThroughTheWheelRows) {
    JointFan fan(1);  // body 0: the chassis
    fan.states[0].linear_velocity = v3{0, -2, 0};
    fan.states[0].angular_velocity = v3{0, 0, 0};
    KinematicBodyData kin;
    memset(&kin, 0, sizeof(kin));
    kin.orientation = kin.orientation_start = quat_identity();
    SolverBodyState kstate = {{0, 1, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1}};
    WheelSettings settings;
    memset(&settings, 0, sizeof(settings));
    settings.radius = 0.5f;
    settings.inertia = 1.0f;
    WheelSolverRecord wheels[2];
    memset(wheels, 0, sizeof(wheels));
    for (WheelSolverRecord& w : wheels) {
        w.settings = &settings;
        w.contact.in_contact = 1;
        w.contact.contact_normal = v3{0, 1, 0};
        w.contact.longitudinal_dir = v3{0, 0, 1};
        w.contact.lateral_dir = v3{1, 0, 0};
        // The suspension row has mass 1, so cancelling the chassis's -2 in y takes impulse 2.
        w.rows[WHEEL_ROW_SUSPENSION].mass = 1.0f;
        w.principal_local = quat_identity();
        w.ground_body = -1;
        w.ground_kinematic = -1;
    }
    wheels[1].ground_kind = 1;  // on a kinematic ground rising at 1 m/s
    wheels[1].ground_kinematic = 0;
    fan.step.wheels = wheels;
    fan.step.kinematic_bodies = &kin;
    fan.step.kinematic_states = &kstate;
    PhysicsJointContext ctx;
    physics_joint_context(&ctx, &fan.step, 0);
    // The first field selects the wheel record that the solve uses.
    WheelConstraintData data = {0, -1, 0};
    ConstraintHeader h = {0, -1, &data, 0, 0, ConstraintKind_Wheel, CONSTRAINT_FLAG_A_DYNAMIC};
    physics_constraint_solve(&h, &ctx);
    EXPECT_NEAR(fan.states[0].linear_velocity.y, 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(wheels[0].rows[WHEEL_ROW_SUSPENSION].impulse, 2.0f);
    // On the rising kinematic ground the chassis is carried up; the ground is never written.
    fan.states[0].linear_velocity = v3{0, 0, 0};
    data.wheel = 1;
    physics_constraint_solve(&h, &ctx);
    // The rising ground moves at 1, and the chassis is brought to match it.
    EXPECT_NEAR(fan.states[0].linear_velocity.y, 1.0f, 1e-6f);
    EXPECT_EQ(kstate.linear_velocity.y, 1.0f);
    // Warm start: the longitudinal impulse restarts at 0; out of contact the motor still spins the wheel.
    wheels[0].rows[WHEEL_ROW_LONGITUDINAL].impulse = 4.0f;
    wheels[0].contact.in_contact = 0;
    wheels[0].axle = WheelAxleMotor{10.0f, 2400.0f, 0.0f};
    data.wheel = 0;
    const f32 vy = fan.states[0].linear_velocity.y;
    physics_constraint_solve(&h, &ctx);
    // Out of contact, the axle motor sets spin speed to its 10 while the chassis velocity is left
    // as it was.
    EXPECT_FLOAT_EQ(wheels[0].contact.spin_speed, 10.0f);
    EXPECT_EQ(fan.states[0].linear_velocity.y, vy);
    wheels[0].contact.in_contact = 1;
    physics_constraint_warm_start(&h, &ctx);
    // Warm start zeroes the longitudinal impulse even though 4 was stored.
    EXPECT_EQ(wheels[0].rows[WHEEL_ROW_LONGITUDINAL].impulse, 0.0f);
}
