// The solver driver's coefficients and wheel passes, the overflow contact passes, the joint
// cache and the contact write-back, on hand-made step state.
#include <gtest/gtest.h>
#include <math.h>

#include "engine/physics/physics_contact_cache.h"
#include "engine/physics/physics_joint_records.h"
#include "engine/physics/physics_overflow.h"
#include "engine/physics/physics_step_solve.h"
#include "engine/physics/physics_wheel_stage.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"

namespace {

// Unit mass and inertia with no gravity; the start velocity equals the current velocity.
SolverBodyData body_at(v3 center, v3 velocity) {
    SolverBodyData b;
    memset(&b, 0, sizeof(b));
    b.center = b.center_start = center;
    b.orientation = b.orientation_start = quat_identity();
    b.linear_velocity = b.linear_velocity_start = velocity;
    b.inverse_mass = 1.0f;
    b.inverse_inertia = v3{1, 1, 1};
    return b;
}

// State with the record's velocities, the remaining vector zero and an identity rotation.
SolverBodyState state_of(const SolverBodyData& b) {
    return SolverBodyState{b.linear_velocity, b.angular_velocity, {0, 0, 0}, quat_identity()};
}

// One contact of `points` points under body A (normal +y), with its arrays and rows.
struct HandContact {
    // All arrays live inside the object, and `rec` points into them, so a HandContact must not be
    // copied or moved.
    ContactStreamData rec;
    ManifoldPoint points[4];
    ContactPointRow rows[4];
    f32 normal[4] = {};
    f32 tangent[8] = {};
    f32 total[4] = {};
    u16 features[4] = {};
    ConstraintHeader header;
    GraphEntry entry;
    HandContact(u8 kind, i32 body_b, i32 count, f32 restitution = 0.0f) {
        memset(&rec, 0, sizeof(rec));
        memset(&header, 0, sizeof(header));
        for (i32 i = 0; i < count; ++i) {
            // Points at x = -0.15, 0.15, 0.45, 0.75 with separation -0.01 (overlapping), each with
            // a distinct feature id starting at 0x11.
            points[i] = ManifoldPoint{{0.3f * (f32)i - 0.15f, 0.0f, 0.1f}, -0.01f, (u16)(0x11 + i)};
            features[i] = points[i].feature_id;
        }
        rec.body_a = 0;
        rec.body_b = body_b;
        rec.rows = rows;
        rec.row_count = count;
        rec.point_count = count;
        rec.points = points;
        rec.normal_impulse = normal;
        rec.tangent_impulse = tangent;
        rec.total_normal_impulse = total;
        rec.feature_id = features;
        rec.normal_impulse_count = rec.feature_id_count = rec.tangent_impulse_count = rec.total_normal_impulse_count =
            count;
        rec.normal = v3{0, 1, 0};
        rec.friction = 0.5f;
        rec.restitution = restitution;
        // These ids are the cache key the write-back tests look up, (5, 9).
        rec.id_a = 5;
        rec.id_b = 9;
        rec.fresh = 1;
        header.kind = kind;
        header.body_a = 0;
        // Only a dynamic contact names a second body in its header; static and kinematic headers
        // hold -1.
        header.body_b = kind == ConstraintKind_ContactDynamic ? body_b : -1;
        header.data = &rec;
        entry = GraphEntry{nullptr, 0, 0, &header};
    }
};

// Substep h = 1/240. Contact softness uses 30 Hz and static softness 60 Hz, both with damping
// ratio 10.
SolverStepContext step_context(SolverBodyData* bodies, SolverBodyState* states, KinematicBodyData* kin,
                               SolverBodyState* kin_states) {
    SolverStepContext c;
    memset(&c, 0, sizeof(c));
    c.bodies = bodies;
    c.states = states;
    c.kinematic_bodies = kin;
    c.kinematic_states = kin_states;
    c.h = 1.0f / 240;
    c.inv_h = 240;
    c.inv_dt = 120;
    c.contact_max_bias_velocity = 3;
    c.restitution_threshold = 1;
    physics_soft_coefficients(&c.contact_softness, 30, 10, c.h);
    physics_soft_coefficients(&c.static_softness, 60, 10, c.h);
    return c;
}

bool same_state(const SolverBodyState& a, const SolverBodyState& b) { return memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

TEST(SolverDriver, ContactSoftness) {
    // Default settings for a unit world of one cell, copied for each case.
    const PhysicsSettings base = [] {
        PhysicsSettings s;
        const v3 bounds[2] = {{-1, -1, -1}, {1, 1, 1}};
        const i32 dims[3] = {1, 1, 1};
        return *physics_settings_default(&s, bounds, dims);
    }();
    const f32 h = 1.0f / 240;
    struct Case {
        f32 hertz;
        f32 expect;  // the frequency used
    };
    // The frequency is capped at 0.125/h = 30 Hz for h = 1/240, so 1000 Hz is used as 30. The
    // fixed softness doubles it. At 0 Hz, bias rate, mass scale and impulse scale all come out
    // zero.
    for (const Case& c : {Case{30, 30}, Case{1000, 0.125f / h}, Case{0, 0}}) {
        PhysicsSettings s = base;
        s.contact_hertz = c.hertz;
        SoftCoefficients contact, fixed, want_contact, want_fixed;
        physics_contact_softness(&s, h, &contact, &fixed);
        physics_soft_coefficients(&want_contact, c.expect, s.contact_damping_ratio, h);
        physics_soft_coefficients(&want_fixed, 2 * c.expect, s.contact_damping_ratio, h);
        EXPECT_EQ(memcmp(&contact, &want_contact, sizeof(contact)), 0) << c.hertz;
        EXPECT_EQ(memcmp(&fixed, &want_fixed, sizeof(fixed)), 0) << c.hertz;
        if (c.hertz == 0) {
            EXPECT_EQ(contact.bias_rate, 0.0f);
            EXPECT_EQ(contact.mass_scale, 0.0f);
            EXPECT_EQ(fixed.impulse_scale, 0.0f);
        }
    }
}

TEST(SolverDriver, AntiRollBarsNeedBothWheelsInContact) {
    WheelSolverRecord wheels[3];
    memset((void*)wheels, 0, sizeof(wheels));
    wheels[0].contact.in_contact = 1;
    wheels[0].contact.suspension_length = 0.4f;
    wheels[1].contact.in_contact = 1;
    wheels[1].contact.suspension_length = 0.3f;
    wheels[2].contact.in_contact = 0;
    wheels[2].contact.suspension_length = 0.5f;
    wheels[2].contact.anti_roll_bias = 7;
    // The third field of a bar scales the length difference. For the first bar, wheel 1 gets (0.3
    // - 0.4)·100·0.01 = -0.1 and wheel 0 gets +0.1.
    AntiRollBarRow bars[2] = {{0, 1, 100.0f}, {1, 2, 100.0f}};
    SolverStepContext ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.h = 0.01f;
    ctx.wheels = wheels;
    ctx.wheel_count = 3;
    ctx.anti_roll_bars = bars;
    // One bar per call; pointing `anti_roll_bars` at the second bar selects it.
    ctx.anti_roll_bar_count = 1;
    physics_anti_roll_stage(&ctx);
    EXPECT_NEAR(wheels[1].contact.anti_roll_bias, (0.3f - 0.4f) * 100.0f * 0.01f, 1e-6f);
    EXPECT_NEAR(wheels[0].contact.anti_roll_bias, -(0.3f - 0.4f) * 100.0f * 0.01f, 1e-6f);
    ctx.anti_roll_bars = &bars[1];
    // Both biases are zeroed, including wheel 2's stale 7 and wheel 1's -0.1 from the first bar.
    physics_anti_roll_stage(&ctx);  // wheel 2 is in the air: both get nothing
    EXPECT_EQ(wheels[1].contact.anti_roll_bias, 0.0f);
    EXPECT_EQ(wheels[2].contact.anti_roll_bias, 0.0f);
    wheels[2].hub_error = 5;
    EXPECT_EQ(physics_wheel_hub_error(&ctx, &wheels[2]), 0.0f);  // out of contact: no hub error
}

TEST(OverflowContacts, KinematicPartnerIsNeverWritten) {
    SolverBodyData bodies[1] = {body_at({0, 0.5f, 0}, {0.2f, -1.5f, 0})};
    SolverBodyState states[1] = {state_of(bodies[0])};
    KinematicBodyData kin[1];
    memset(kin, 0, sizeof(kin));
    kin[0].orientation = kin[0].orientation_start = quat_identity();
    kin[0].linear_velocity = v3{1, 0, 0};
    SolverBodyState kin_states[1] = {{{1, 0, 0}, {0, 0, 0}, {0, 0, 0}, quat_identity()}};
    HandContact c(ConstraintKind_ContactKinematic, 0, 2, 0.5f);
    // The body falls at 1.5 m/s into a kinematic partner moving along x, with a 0.5 restitution.
    physics_contact_prepare(&c.rec, ConstraintKind_ContactKinematic, bodies, kin, c.points, 2);
    c.normal[0] = 0.1f;
    c.tangent[0] = 0.05f;
    SolverStepContext ctx = step_context(bodies, states, kin, kin_states);
    const SolverBodyState before = kin_states[0];
    const SolverBodyState a_before = states[0];
    // Warm start applies the seeded normal impulse and adds it to the point's total, 0.1.
    physics_overflow_contact_warm_start(&c.entry, &ctx);
    EXPECT_FLOAT_EQ(c.total[0], 0.1f);
    // A biased solve followed by an unbiased one, then restitution; none of these may change the
    // kinematic state.
    for (i32 use_bias : {1, 0}) {
        ctx.use_bias = use_bias;
        physics_overflow_entry_solve(&c.entry, &ctx);
    }
    physics_overflow_contact_restitution(&c.entry, &ctx);
    EXPECT_TRUE(same_state(kin_states[0], before));
    EXPECT_FALSE(same_state(states[0], a_before));
    EXPECT_GT(states[0].linear_velocity.y, -1.5f);  // pushed out of the partner
}

TEST(OverflowContacts, RestitutionOnlyWhenPositive) {
    struct Case {
        f32 restitution;
        bool bounces;
    };
    // The body falls at 3 m/s, above the restitution threshold of 1. Positive restitution makes it
    // bounce and raises the normal impulse, while zero or negative leaves both state and impulse
    // as they were.
    for (const Case& k : {Case{0.5f, true}, Case{0.0f, false}, Case{-0.5f, false}}) {
        SolverBodyData bodies[1] = {body_at({0, 0.5f, 0}, {0, -3.0f, 0})};
        SolverBodyState states[1] = {state_of(bodies[0])};
        HandContact c(ConstraintKind_ContactStatic, -1, 1, k.restitution);
        physics_contact_prepare(&c.rec, ConstraintKind_ContactStatic, bodies, nullptr, c.points, 1);
        c.rec.restitution = k.restitution;  // a negative value reaches the pass unclamped
        SolverStepContext ctx = step_context(bodies, states, nullptr, nullptr);
        ctx.use_bias = 1;
        physics_overflow_entry_solve(&c.entry, &ctx);
        // The solve must have applied an impulse to the point before restitution is tried.
        ASSERT_NE(c.total[0], 0.0f);
        const SolverBodyState before = states[0];
        const f32 impulse = c.normal[0];
        physics_overflow_contact_restitution(&c.entry, &ctx);
        if (k.bounces) {
            EXPECT_GT(states[0].linear_velocity.y, 0.0f) << k.restitution;
            EXPECT_GT(c.normal[0], impulse);
        } else {
            EXPECT_TRUE(same_state(states[0], before)) << k.restitution;
            EXPECT_EQ(c.normal[0], impulse) << k.restitution;
        }
    }
}

TEST(JointSolveStage, EmptyGraphTakesNoBarrier) {
    ConstraintGraph g;
    memset(&g, 0, sizeof(g));
    SolverStepContext ctx;
    memset(&ctx, 0, sizeof(ctx));
    // Only lane 0 calls the stage: a barrier inside would never be released.
    lane_test_run(2, 0, [&](u32 lane) {
        // The test finishing at all, without hanging, is what it checks.
        if (lane == 0) physics_joint_solve_stage(&g, &ctx, 0, 2);
    });
    SUCCEED();
}

namespace {

// A body with a linear lock and a world ball joint, and a ball joint to a second body; the graph
// of their rows and a joint cache.
struct JointCacheFixture {
    TestArena arena;
    ConstraintSet set;
    SolverBodyData bodies[2] = {body_at({0, 0, 0}, {0, 0, 0}), body_at({2, 0, 0}, {0, 0, 0})};
    SoftCoefficients soft;
    RigidBodyJoint world_joint = {}, pair_joint = {};
    ConstraintGraph graph;
    PairCache cache;
    explicit JointCacheFixture(bool with_pair_joint = true) {
        // The cache is initialised inside a solo lane scope.
        LaneTestSolo solo;
        pair_cache_init(&cache, &arena.alloc, 64, PAIR_CACHE_JOINT_ENTRY, 20, pair_cache_joint_hash,
                        pair_cache_joint_equal);
        build(with_pair_joint);
    }
    void build(bool with_pair_joint) {
        physics_constraint_set_init(&set, 1, &arena.alloc);
        physics_soft_coefficients(&soft, 74341.3125f, 2530.126f, 1.0f / 240);
        // The lock is emitted under emitter 0, the world joint under 32 and the pair joint under
        // 33; `by_emitter` finds records by these values.
        set.joint_emitter = 0;
        physics_axes_lock_emit(&set, bodies, 0, 0x10, RIGID_BODY_LOCK_LINEAR_X, &soft);
        world_joint.entity_a = 0x10;
        world_joint.anchor = v3{0, 1, 0};
        set.joint_emitter = 31 + 1;
        physics_joint_ball_emit(&set, bodies, &world_joint, 0, -1, &soft);
        if (with_pair_joint) {
            pair_joint.entity_a = 0x10;
            pair_joint.entity_b = 0x20;
            pair_joint.anchor = v3{1, 0, 0};
            set.joint_emitter = 32 + 1;
            physics_joint_ball_emit(&set, bodies, &pair_joint, 0, 1, &soft);
        }
        // Each `build` makes a new set and graph from scratch, which is how the tests start a new
        // step.
        graph = physics_constraint_graph_build(&set, 2, 0, &arena.alloc);
    }
    PositionConstraintData* position(i32 i) { return (PositionConstraintData*)graph.joints[i].header->data; }
    // Joints in graph order by emitter.
    PositionConstraintData* by_emitter(u32 emitter) {
        for (i32 i = 0; i < graph.joint_count; ++i)
            if (physics_joint_record_emitter(graph.joints[i].header) == emitter) return position(i);
        return nullptr;
    }
};

}  // namespace

// One stored entry per joint, three in all. The world joint is found under key (0x10, ~0ull) with
// the kind from `physics_joint_cache_kind(3, 32)`, which keeps it apart from the lock on the same
// body.
TEST(JointCache, StoredImpulsesWarmStartTheNextStepByEmitter) {
    JointCacheFixture f;
    ASSERT_EQ(f.graph.joint_count, 3);
    f.by_emitter(0)->impulse = v3{1, 0, 0};
    f.by_emitter(32)->impulse = v3{0, 2, 0};
    f.by_emitter(33)->impulse = v3{0, 0, 3};
    {
        LaneTestSolo solo;
        physics_joint_cache_store_stage(&f.graph, &f.cache, 0, 1);
        pair_cache_merge(&f.cache);
    }
    EXPECT_EQ(f.cache.count, 3u);  // the lock and the world joint on one body keep apart
    const JointCacheEntry* e = physics_joint_cache_find(&f.cache, 0x10, ~0ull, physics_joint_cache_kind(3, 32));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->position_impulse[1], 2.0f);

    // Step n + 1: fresh records start from 0 and load their own impulses.
    f.build(true);
    // After a rebuild, load copies each joint's stored impulse back into the matching new record
    // by emitter.
    physics_joint_cache_load(&f.graph, &f.cache, 0, 1);
    EXPECT_EQ(f.by_emitter(0)->impulse.x, 1.0f);
    EXPECT_EQ(f.by_emitter(32)->impulse.y, 2.0f);
    EXPECT_EQ(f.by_emitter(33)->impulse.z, 3.0f);

    // Nothing stored in step n + 1: step n + 2 starts from the preparation's impulses.
    {
        LaneTestSolo solo;
        // A merge with nothing stored since the last merge leaves no entry for load to find, so
        // every impulse stays at zero.
        pair_cache_merge(&f.cache);
    }
    f.build(true);
    physics_joint_cache_load(&f.graph, &f.cache, 0, 1);
    for (i32 i = 0; i < f.graph.joint_count; ++i) EXPECT_EQ(v3_length(f.position(i)->impulse), 0.0f) << i;
}

TEST(JointCache, OverwritesItsOwnEntryInPlace) {
    JointCacheFixture f(false);
    f.by_emitter(32)->impulse = v3{0, 2, 0};
    LaneTestSolo solo;
    physics_joint_cache_store_stage(&f.graph, &f.cache, 0, 1);
    pair_cache_merge(&f.cache);
    f.build(false);
    f.by_emitter(32)->impulse = v3{0, 5, 0};
    physics_joint_cache_store_stage(&f.graph, &f.cache, 0, 1);
    // Storing a key already in the map writes the entry in place, so nothing is staged. The entry
    // carries the current frame and is readable before the merge.
    EXPECT_EQ(f.cache.staged[0], 0);  // both keys were in the map
    PairCacheJointKey key;
    memset(&key, 0, sizeof(key));
    key.id_a = 0x10;
    key.id_b = ~0ull;
    key.kind = physics_joint_cache_kind(3, 32);
    const JointCacheEntry* e = (const JointCacheEntry*)pair_cache_find(&f.cache, &key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->frame, f.cache.frame);
    pair_cache_merge(&f.cache);
    EXPECT_EQ(physics_joint_cache_find(&f.cache, 0x10, ~0ull, physics_joint_cache_kind(3, 32))->position_impulse[1], 5.0f);
}

namespace {

// Contact entries are keyed by the (id_a, id_b) pair.
ContactCacheEntry* contact_entry(PairCache* c, u64 a, u64 b) {
    PairCacheContactKey key = {a, b};
    return (ContactCacheEntry*)pair_cache_find(c, &key);
}

}  // namespace

TEST(ContactWriteBack, FreshCachedAndNewEntries) {
    TestArena arena;
    LaneTestSolo solo;
    PairCache cache;
    pair_cache_init(&cache, &arena.alloc, 64, PAIR_CACHE_CONTACT_ENTRY, 16, pair_cache_contact_hash,
                    pair_cache_contact_equal);
    SolverBodyData bodies[2] = {body_at({0, 0.5f, 0}, {0, 0, 0}), body_at({0, -0.5f, 3}, {0, 0, 0})};

    // A fresh dynamic contact: impulses, colour and its manifold in a new entry.
    HandContact fresh(ConstraintKind_ContactDynamic, 1, 2);
    fresh.normal[0] = 1.5f;
    fresh.tangent[1] = -0.25f;
    fresh.header.color = 6;
    // A fresh contact writes a new entry with impulses by feature id, its colour and its manifold.
    // The relative position is B's centre minus A's: (0,-1,3).
    physics_contact_cache_store(&fresh.header, &cache, bodies, nullptr);
    pair_cache_merge(&cache);
    ContactCacheEntry* e = contact_entry(&cache, 5, 9);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->color, 6u);
    EXPECT_EQ(e->impulse_count, 2u);
    EXPECT_EQ(e->impulses[0].feature_id, 0x11);
    EXPECT_EQ(e->impulses[0].normal_impulse, 1.5f);
    EXPECT_EQ(e->impulses[0].tangent_impulse[1], -0.25f);
    EXPECT_EQ(e->point_count, 2);
    EXPECT_EQ(e->touching, 1);
    EXPECT_NEAR(e->relative_position.z, 3.0f, 1e-6f);
    EXPECT_NEAR(e->relative_position.y, -1.0f, 1e-6f);
    EXPECT_NEAR(e->points[1].local_b.x, 0.15f - 0.0f, 1e-6f);
    EXPECT_NEAR(e->points[0].local_a.y, -0.01f - 0.5f, 1e-6f);

    // Rebuilt from that entry next step: impulses and colour written, the manifold kept.
    HandContact cached(ConstraintKind_ContactDynamic, 1, 2);
    // Not fresh but linked to an entry: the store writes that entry directly, updating impulses,
    // colour and frame. The points stay as they were even though separation changed.
    cached.rec.fresh = 0;
    cached.rec.cache_entry = e;
    cached.normal[0] = 0.75f;
    cached.header.color = 2;
    cached.points[0].separation = 0.5f;
    const ContactCacheEntry manifold_before = *e;
    physics_contact_cache_store(&cached.header, &cache, bodies, nullptr);
    EXPECT_EQ(e->color, 2u);
    EXPECT_EQ(e->impulses[0].normal_impulse, 0.75f);
    EXPECT_EQ(e->frame, cache.frame);
    EXPECT_EQ(memcmp(&e->points, &manifold_before.points, sizeof(e->points)), 0);
    EXPECT_EQ(e->point_count, 2);

    // Not fresh and without an entry: a new entry with no manifold.
    HandContact stray(ConstraintKind_ContactStatic, -1, 1);
    // Not fresh and without an entry: a new entry under (7, 9) with no points. The null tangent
    // array gives zero friction impulses.
    stray.rec.fresh = 0;
    stray.rec.id_a = 7;
    stray.rec.tangent_impulse = nullptr;  // no friction arrays: zero friction impulses
    stray.normal[0] = 0.5f;
    stray.header.color = 9;
    physics_contact_cache_store(&stray.header, &cache, bodies, nullptr);
    pair_cache_merge(&cache);
    ContactCacheEntry* s = contact_entry(&cache, 7, 9);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->point_count, 0);
    EXPECT_EQ(s->color, 9u);
    EXPECT_EQ(s->impulses[0].normal_impulse, 0.5f);
    EXPECT_EQ(s->impulses[0].tangent_impulse[0], 0.0f);
}

TEST(ContactWriteBack, GraphShareStoresWhatTheGroupShareStores) {
    TestArena arena;
    SolverBodyData bodies[2] = {body_at({0, 0.5f, 0}, {0, 0, 0}), body_at({0, -0.5f, 3}, {0, 0, 0})};
    std::vector<HandContact*> contacts;
    ConstraintSet set;
    physics_constraint_set_init(&set, 2, &arena.alloc);
    for (int i = 0; i < 6; ++i) {
        // Allocated one by one on the heap, because each record points into its own object and a
        // copy would leave those pointers aimed at the original.
        HandContact* c = new HandContact(i % 2 ? ConstraintKind_ContactStatic : ConstraintKind_ContactDynamic, 1, 1 + i % 3);
        c->rec.id_a = 100 + (u64)i;
        c->normal[0] = (f32)i;
        ConstraintHeader* h = physics_constraint_push(&set, 3 * (i % 3), 0, 1, c->header.body_b, c->header.kind == 2, 0, 0,
                                                      1, nullptr);
        h->kind = c->header.kind;
        h->data = &c->rec;
        c->entry.header = h;  // the set's header, which the graph colours
        contacts.push_back(c);
    }
    const ConstraintGraph graph = physics_constraint_graph_build(&set, 2, 0, &arena.alloc);
    ASSERT_EQ(graph.contact_count, 6);
    PairCache by_group, by_graph;
    // Lane 0 initialises both caches before the barrier lets either lane write, and it merges only
    // after both lanes have finished.
    lane_test_run(2, 0, [&](u32 lane) {
        if (lane == 0) {
            pair_cache_init(&by_group, &arena.alloc, 64, PAIR_CACHE_CONTACT_ENTRY, 16, pair_cache_contact_hash,
                            pair_cache_contact_equal);
            pair_cache_init(&by_graph, &arena.alloc, 64, PAIR_CACHE_CONTACT_ENTRY, 16, pair_cache_contact_hash,
                            pair_cache_contact_equal);
        }
        lane_barrier_all_current();
        physics_pair_cache_write_back(&set, &by_group, bodies, nullptr, lane, 2);
        physics_pair_cache_write_back_graph(&graph, &by_graph, bodies, nullptr, lane, 2);
        lane_barrier_all_current();
        if (lane == 0) {
            pair_cache_merge(&by_group);
            pair_cache_merge(&by_graph);
        }
    });
    EXPECT_EQ(by_group.count, 6u);
    EXPECT_EQ(by_graph.count, 6u);
    for (HandContact* c : contacts) {
        const ContactCacheEntry* a = contact_entry(&by_group, c->rec.id_a, c->rec.id_b);
        const ContactCacheEntry* b = contact_entry(&by_graph, c->rec.id_a, c->rec.id_b);
        ASSERT_TRUE(a && b);
        // Writing back by constraint set or by graph must give byte-identical entries, each
        // carrying the colour the graph assigned.
        EXPECT_EQ(memcmp(a, b, sizeof(*a)), 0) << c->rec.id_a;
        EXPECT_EQ(a->impulses[0].normal_impulse, c->normal[0]);
        EXPECT_EQ(a->color, c->entry.header->color);  // the colour the graph gave it
        delete c;
    }
}
