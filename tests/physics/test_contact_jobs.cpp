/*
 * Tests that contacts are turned into solver constraints correctly: the group-choice table, how a
 * contact stream is built from manifold points and warm-started from the pair cache, reuse of a
 * cached manifold versus a fresh narrow phase, and the contact jobs for the dynamic, static and
 * sleeping layers. JobWorld fills an EcsRigidBodyWorld's row arrays by hand. Its finish() stores
 * the data pointers of its vectors, so every body must be added before finish() is called.
 * headers_of flattens a ConstraintSet so that tests can check headers by position and group. The
 * last tests run the broadphase passes on several lanes, and check that the layer exclusions skip
 * the right rows.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "engine/ecs/ecs_rigidbody/ecs_rigidbody.h"
#include "engine/physics/physics_broadphase.h"
#include "lib/hash.h"
#include "lib/lane_test_harness.h"
#include "physics_test_support.h"

namespace {

// Walks the groups in order, and then each chunk of a group's header list. A chunk's used byte
// count divided by sizeof(ConstraintHeader) gives the number of headers in it. Tests index the
// result by position (hs[1], hs.back()), so they depend on this group-then-chunk order.
std::vector<std::pair<const ConstraintHeader*, i32>> headers_of(const ConstraintSet& set) {
    std::vector<std::pair<const ConstraintHeader*, i32>> out;
    for (i32 g = 0; g < set.group_count; ++g) {
        const ChunkList* l = &set.constraints[g].headers;
        for (u32 c = 0; c < l->count; ++c)
            for (u32 k = 0; k < l->chunks[c].used / sizeof(ConstraintHeader); ++k)
                out.push_back({(const ConstraintHeader*)l->chunks[c].memory + k, g});
    }
    return out;
}

// The whole entry is zeroed before the ids are set, so frame, frozen, the counts and the colour
// all start at zero unless a test sets them.
ContactCacheEntry cache_entry(u64 a, u64 b) {
    ContactCacheEntry e;
    memset(&e, 0, sizeof(e));
    e.id_a = a;
    e.id_b = b;
    return e;
}

}  // namespace

// For four cells, every expected cross value in the table equals 16 plus the task, for example
// task 6 gives 22. The indices 7 and 9 must come back unchanged in every case.
TEST(ContactGroups, Table) {
    struct Case {
        i32 bucket_a, bucket_b, task, cells;
        i32 a, b, cross;
    } cases[] = {
        {1, 1, 1, 4, 3, 3, 17},   {1, 4, 6, 4, 4, 14, 22}, {2, 0, 11, 4, 8, 8, 27},
        {4, 0, 12, 4, 20, 6, 28}, {4, 4, 4, 4, 12, 12, 20}, {0, 0, 5, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ContactGroupChoice g = physics_contact_group(7, c.bucket_a, 9, c.bucket_b, c.task, c.cells);
        EXPECT_EQ(g.group_a, c.a) << c.bucket_a << " " << c.task;
        // group_b is checked only for tasks below 2 * cells + 1, or for a single cell. With four
        // cells that means tasks 0 to 8, so the rows with tasks 11 and 12 leave group_b unchecked.
        if (c.task < 2 * c.cells + 1 || c.cells == 1) {
            EXPECT_EQ(g.group_b, c.b) << c.bucket_b << " " << c.task;
        }
        EXPECT_EQ(g.cross, c.cross);
        EXPECT_EQ(g.index_a, 7);
        EXPECT_EQ(g.index_b, 9);
    }
}

TEST(ContactStream, WarmStartColourAndCoefficients) {
    LaneTestSolo solo;
    TestArena arena;
    PairCache cache;
    pair_cache_init(&cache, &arena.alloc, 64, sizeof(ContactCacheEntry), 16, pair_cache_contact_hash,
                    pair_cache_contact_equal);
    ContactCacheEntry e = cache_entry(5, 6);
    e.color = 3;
    e.impulse_count = 3;
    e.impulses[0] = {0x0110, 1.5f, {0.1f, 0.2f}};
    e.impulses[1] = {0x0111, 2.5f, {0.3f, 0.4f}};
    e.impulses[2] = {0x0110, 9.0f, {9, 9}};  // a duplicate id: the first wins
    pair_cache_stage(&cache, &e);
    ContactCacheEntry stale = cache_entry(7, 8);
    stale.color = 4;
    stale.impulse_count = 1;
    stale.impulses[0] = {0x0110, 5, {5, 5}};
    pair_cache_stage(&cache, &stale);
    pair_cache_merge(&cache);  // both written "last step"
    ((ContactCacheEntry*)pair_cache_find(&cache, &stale))->frame = 0;  // not written last step, not frozen

    ConstraintSet set;
    physics_constraint_set_init(&set, 4, &arena.alloc);
    // Points 0 and 1 carry the cached feature ids in swapped order, so the impulses are matched by
    // id and not by slot. Point 2's id 0x2020 matches no cached impulse, so it starts at zero.
    const ManifoldPoint points[3] = {{{0, 0, 0}, -0.01f, 0x0111}, {{1, 0, 0}, -0.01f, 0x0110}, {{2, 0, 0}, 0, 0x2020}};
    // These are the same inputs as the first table row, so group_a is 3, which is where the header
    // is expected to land.
    ContactGroupChoice g = physics_contact_group(0, 1, 1, 1, 1, 4);
    // The restitution passed here is -0.5, and the stream stores it as 0.
    ContactStreamData* c = physics_contact_stream_add(&set, &g, ConstraintKind_ContactDynamic, 0, 1, {0, 1, 0}, points, 3,
                                                      -0.5f, 0.4f, &cache, 5, 6, 1);
    // Tangent impulses are stored two per point. Index 1 is point 0's second tangent (0.4, from id
    // 0x0111), and index 2 is point 1's first tangent (0.1, from the first 0x0110 entry, not the
    // duplicate).
    EXPECT_EQ(c->normal_impulse[0], 2.5f);
    EXPECT_EQ(c->tangent_impulse[1], 0.4f);
    EXPECT_EQ(c->normal_impulse[1], 1.5f);
    EXPECT_EQ(c->tangent_impulse[2], 0.1f);
    EXPECT_EQ(c->normal_impulse[2], 0.0f);
    EXPECT_EQ(c->feature_id[2], 0x2020);
    EXPECT_EQ(c->normal_impulse_count, 3);
    EXPECT_EQ(c->total_normal_impulse[0], 0.0f);
    EXPECT_EQ(c->restitution, 0.0f);  // clamped
    EXPECT_EQ(c->friction, 0.4f);
    EXPECT_NE(c->cache_entry, nullptr);
    EXPECT_EQ(c->fresh, 1);
    EXPECT_EQ(c->point_count, 3);
    // The points are copied into storage owned by the set, not aliased to the caller's array.
    EXPECT_NE(c->points, points);
    EXPECT_EQ(c->points[2].feature_id, 0x2020);
    EXPECT_EQ(c->rows, nullptr);
    EXPECT_EQ(c->row_count, 0);
    auto hs = headers_of(set);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].second, 3);
    EXPECT_EQ(hs[0].first->color, 3);
    EXPECT_EQ(hs[0].first->kind, ConstraintKind_ContactDynamic);
    EXPECT_EQ(hs[0].first->flags, 7);
    EXPECT_EQ(hs[0].first->body_b, 1);
    // The header's type hash is FNV-1a over the record's type name.
    EXPECT_EQ(hs[0].first->type_hash, fnv1a32_cstr("ContactStreamData"));
    EXPECT_TRUE(set.local_used);
    // The stale entry: no warm start, colour 255. A kinematic partner: header body_b -1, record its index.
    c = physics_contact_stream_add(&set, &g, ConstraintKind_ContactKinematic, 0, 4, {0, 1, 0}, points, 2, 0.2f, -1,
                                   &cache, 7, 8, 1);
    // The stale entry has frame 0 and is not frozen, so it is not used. There is no cache link,
    // the impulses are zero and the colour is 255.
    EXPECT_EQ(c->cache_entry, nullptr);
    EXPECT_EQ(c->normal_impulse[1], 0.0f);
    // A friction of -1 is stored as 0.
    EXPECT_EQ(c->friction, 0.0f);
    // The header has body_b -1, but the record keeps the kinematic index 4.
    EXPECT_EQ(c->body_b, 4);
    hs = headers_of(set);
    EXPECT_EQ(hs[1].first->color, 255);
    EXPECT_EQ(hs[1].first->body_b, -1);
    EXPECT_EQ(hs[1].first->flags, 5);
    // Frozen counts again; two awake bodies of different buckets go to the cross group.
    ((ContactCacheEntry*)pair_cache_find(&cache, &stale))->frozen = 1;
    // These inputs match the second table row, whose cross group is 22.
    ContactGroupChoice cross = physics_contact_group(0, 1, 1, 4, 6, 4);
    c = physics_contact_stream_add(&set, &cross, ConstraintKind_ContactDynamic, 0, 1, {0, 1, 0}, points + 1, 1, 0, 0,
                                   &cache, 7, 8, 1);
    EXPECT_EQ(c->normal_impulse[0], 5.0f);
    hs = headers_of(set);
    EXPECT_EQ(hs.back().second, 22);
    EXPECT_TRUE(set.cross_used);
    EXPECT_EQ(set.constraint_count, 3);
    // No points: arrays absent.
    c = physics_contact_stream_add(&set, &g, ConstraintKind_ContactStatic, 0, -1, {0, 1, 0}, nullptr, 0, 0, 0, &cache, 1, 2, 1);
    EXPECT_EQ(c->normal_impulse, nullptr);
    EXPECT_EQ(c->normal_impulse_count, 0);
    EXPECT_EQ(c->body_b, -1);
}

TEST(ContactPair, ReuseOrNarrowPhase) {
    LaneTestSolo solo;
    TestArena arena;
    PairCache cache;
    pair_cache_init(&cache, &arena.alloc, 64, sizeof(ContactCacheEntry), 16, pair_cache_contact_hash,
                    pair_cache_contact_equal);
    // A nonzero tolerance allows the cached manifold to be reused when the relative pose has moved
    // less than this. It is set to 0 below to force the narrow phase.
    cache.reuse_tolerance = 0.05f;
    // A unit box resting on a static floor box.
    ColliderBody box = box_row({0, 0.99f, 0}, {0.5f, 0.5f, 0.5f});
    ColliderBody floor = box_row({0, 0, 0}, {5, 0.5f, 5});
    SolverBodyData body = {};
    body.center = box.pos;
    body.orientation = quat_identity();
    body.margin = 0.005f;
    // Bit 63 of id_b marks a static collider, like the (1ull << 63) | 3 id the static job produces
    // further down.
    ContactCacheEntry e = cache_entry(10, (1ull << 63) | 0);
    e.rotation_a = e.rotation_b = quat_identity();
    // The floor sits at the origin, so the floor's position relative to the box is minus the box's
    // position.
    e.relative_position = v3_neg(box.pos);
    e.normal = {0, 1, 0};
    e.touching = 1;
    e.point_count = 1;
    // The box bottom is at 0.99 - 0.5 = 0.49 and the floor top at 0.5, so the cached point is 0.01
    // deep.
    e.points[0] = CachedPoint{{0, -0.5f, 0}, {0, 0.49f, 0}, -0.01f, 0x0110};
    e.impulse_count = 1;
    e.impulses[0] = {0x0110, 4, {0, 0}};
    pair_cache_stage(&cache, &e);
    pair_cache_merge(&cache);
    PosedCollider pa = {&box.collider, box.pos, box.rot, 1}, pb = {&floor.collider, floor.pos, floor.rot, 1};
    ConstraintSet set;
    physics_constraint_set_init(&set, 1, &arena.alloc);
    // The static partner has index -1. There is one cell, so every bucket is 0.
    ContactGroupChoice g = physics_contact_group(0, 0, -1, 0, 2, 1);
    // The pose matches the cached one exactly, so the cached manifold is reused: fresh is 0, there
    // is one point, and its impulse is 4.
    ASSERT_EQ(physics_contact_pair(&set, &g, &body, nullptr, ConstraintKind_ContactStatic, 0, -1, &pa, &pb, 0, 0.5f, &cache,
                                   e.id_a, e.id_b),
              1);
    ContactStreamData* reused = (ContactStreamData*)headers_of(set)[0].first->data;
    EXPECT_EQ(reused->fresh, 0);
    EXPECT_EQ(reused->point_count, 1);
    EXPECT_EQ(reused->normal_impulse[0], 4.0f);
    // Reuse off: the narrow phase runs (four corners), warm start still from the cache.
    cache.reuse_tolerance = 0;
    ASSERT_EQ(physics_contact_pair(&set, &g, &body, nullptr, ConstraintKind_ContactStatic, 0, -1, &pa, &pb, 0, 0.5f, &cache,
                                   e.id_a, e.id_b),
              1);
    ContactStreamData* fresh = (ContactStreamData*)headers_of(set)[1].first->data;
    EXPECT_EQ(fresh->fresh, 1);
    EXPECT_EQ(fresh->point_count, 4);
    EXPECT_NE(fresh->cache_entry, nullptr);
    // Apart beyond the margin: nothing.
    PosedCollider far = {&box.collider, {0, 3, 0}, box.rot, 1};
    EXPECT_EQ(physics_contact_pair(&set, &g, &body, nullptr, ConstraintKind_ContactStatic, 0, -1, &far, &pb, 0, 0.5f, &cache,
                                   99, 98),
              0);
    EXPECT_EQ(set.constraint_count, 2);
}

namespace {

// A hand-made step: awake bodies, kinematic bodies, their rows and records.
struct JobWorld {
    TestArena arena;
    EcsRigidBodyWorld* rb;
    ConstraintSet set;
    EcsRbJobContext job;
    // Parallel vectors indexed by body row. Pushing after finish() could reallocate them and leave
    // rb pointing at freed storage.
    std::vector<RigidBodySleep> sleeps;
    std::vector<RigidBody> bodies;
    std::vector<SolverBodyData> solver;
    std::vector<EcsEntity> entities, kin_entities;
    std::vector<Collider> colliders, kin_colliders;
    std::vector<v3> pos, kin_pos;
    std::vector<quat> rot, kin_rot;
    std::vector<f32> scale;
    std::vector<KinematicBodyData> kin;
    std::vector<i32> awake, sleeping_list;
    JobWorld() {
        // The world is allocated 64-byte aligned and zeroed, and the destructor releases it with
        // free, which pairs with aligned_alloc.
        rb = (EcsRigidBodyWorld*)aligned_alloc(64, ECS_RIGIDBODY_WORLD_SIZE);
        memset((void*)rb, 0, ECS_RIGIDBODY_WORLD_SIZE);
        const v3 bounds[2] = {{-10, -10, -10}, {10, 10, 10}};
        const i32 dims[3] = {1, 1, 1};
        physics_settings_default(&rb->settings, bounds, dims);
        pair_cache_init(&rb->contact_cache, &arena.alloc, 64, sizeof(ContactCacheEntry), 16, pair_cache_contact_hash,
                        pair_cache_contact_equal);
        physics_constraint_set_init(&set, 1, &arena.alloc);
        // The step is 1/120 s at a rate of 120, the same factor kinematic() uses for displacement.
        job = EcsRbJobContext{rb, &set, 1.0f / 120, 120};
    }
    ~JobWorld() { free(rb); }
    // Each body is always put on the awake list. Its sleep record alone says whether it fell
    // asleep, which is how a body that is awake-listed but asleep is modelled.
    void body(v3 p, b32 asleep, f32 friction = 0.5f) {
        ColliderBody r = box_row(p, {0.5f, 0.5f, 0.5f});
        colliders.push_back(r.collider);
        pos.push_back(p);
        rot.push_back(quat_identity());
        scale.push_back(1);
        RigidBodySleep s = {0, asleep ? 1 : 0, asleep, 0};
        sleeps.push_back(s);
        RigidBody b = {};
        b.inverse_mass = 1;
        b.friction = friction;
        bodies.push_back(b);
        SolverBodyData d = {};
        d.center = p;
        d.orientation = quat_identity();
        d.margin = 0.005f;
        solver.push_back(d);
        // Awake-row entity ids start at 1000 and kinematic ones at 2000, so a contact's id_a and
        // id_b show which rows met.
        entities.push_back(1000 + entities.size());
        awake.push_back((i32)awake.size());
    }
    void kinematic(v3 p, v3 velocity) {
        ColliderBody r = box_row(p, {0.5f, 0.5f, 0.5f});
        kin_colliders.push_back(r.collider);
        kin_pos.push_back(p);
        kin_rot.push_back(quat_identity());
        KinematicBodyData k = {};
        k.center = p;
        k.orientation = quat_identity();
        k.linear_velocity = velocity;
        // The displacement is one step of motion at the job's 1/120 s step.
        k.displacement = v3_scale(velocity, 1.0f / 120);
        k.margin = 0.005f;
        kin.push_back(k);
        kin_entities.push_back(2000 + kin_entities.size());
    }
    void finish() {
        rb->awake_count = (i32)awake.size();
        rb->sleeping.awake = awake.data();
        rb->sleeping.awake_count = (i32)awake.size();
        rb->sleep_copies = sleeps.data();
        rb->body_copies = bodies.data();
        rb->solver_bodies = solver.data();
        rb->body_entities = entities.data();
        rb->row_colliders = colliders.data();
        rb->row_pos = pos.data();
        rb->row_rot = rot.data();
        rb->row_scale = scale.data();
        rb->kinematic_data = kin.data();
        rb->kinematic_colliders = kin_colliders.data();
        rb->kinematic_pos = kin_pos.data();
        rb->kinematic_rot = kin_rot.data();
        rb->kinematic_entities = kin_entities.data();
        rb->sleeping.sleeping = sleeping_list.data();
    }
    // The layer pair is zeroed. body_b is copied only for the static and sleeping layers, whose B
    // side is a collider row and not a world row.
    PhysicsLayerPair pair(u32 a, u32 b, const ColliderBody* row_b = nullptr) {
        PhysicsLayerPair p;
        memset(&p, 0, sizeof(p));
        p.id_a = a;
        p.id_b = b;
        if (row_b) p.body_b = *row_b;
        p.task = 0;
        return p;
    }
};

}  // namespace

TEST(ContactJobs, DynamicLayer) {
    LaneTestSolo solo;
    JobWorld w;
    w.body({0, 0, 0}, 0, 0.2f);    // 0 awake
    w.body({0.99f, 0, 0}, 0, 0.6f);  // 1 awake, touching 0
    w.body({0, 0.99f, 0}, 1);      // 2 fell asleep, touching 0
    w.body({0.99f, 0.99f, 0}, 1);  // 3 asleep, touching 2
    w.kinematic({-0.99f, 0, 0}, {0, 0, 0});   // 4 = kinematic 0, still, touching 0
    w.kinematic({0, 1.0f, 0.99f}, {1, 0, 0}); // 5 = kinematic 1, moving, near 2
    w.kinematic({-0.99f, 0.5f, 0}, {0, 0, 0}); // 6 = kinematic 2
    w.finish();
    // Layer ids count the awake rows first and then the kinematic ones, so id n + k names
    // kinematic body k.
    const u32 n = 4;
    auto run = [&](u32 a, u32 b) {
        PhysicsLayerPair p = w.pair(a, b);
        ecs_rb_contact_job_dynamic(&p, &w.job, nullptr, 0);
    };
    // Pairs of two kinematic bodies or two sleepers must add nothing.
    run(n + 0, n + 2);  // two kinematic bodies
    run(2, 3);          // two sleepers
    EXPECT_EQ(w.set.constraint_count, 0);
    run(0, 1);  // two awake bodies: kind 2, mean friction
    auto hs = headers_of(w.set);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_EQ(hs[0].first->kind, ConstraintKind_ContactDynamic);
    ContactStreamData* c = (ContactStreamData*)hs[0].first->data;
    EXPECT_FLOAT_EQ(c->friction, 0.4f);
    EXPECT_EQ(c->id_a, 1000u);
    EXPECT_EQ(c->id_b, 1001u);
    // The awake body becomes A even though it was given second. The friction is the mean of 0.2
    // and the default 0.5.
    run(2, 0);  // awake 0 against fell-asleep 2: kind 0 with 0 as A, and 2 is asked to wake
    hs = headers_of(w.set);
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_EQ(hs[1].first->kind, ConstraintKind_ContactStatic);
    EXPECT_EQ(hs[1].first->body_a, 0);
    c = (ContactStreamData*)hs[1].first->data;
    EXPECT_EQ(c->id_b, 1002u);
    EXPECT_FLOAT_EQ(c->friction, 0.35f);
    // Only the sleeper in the pair is asked to wake. Body 3 touches body 2 but was not in the
    // pair.
    EXPECT_TRUE(w.sleeps[2].wake_request);
    EXPECT_FALSE(w.sleeps[3].wake_request);
    run(0, n + 0);  // awake body and a kinematic one: kind 1, A's own coefficients
    hs = headers_of(w.set);
    ASSERT_EQ(hs.size(), 3u);
    EXPECT_EQ(hs[2].first->kind, ConstraintKind_ContactKinematic);
    c = (ContactStreamData*)hs[2].first->data;
    EXPECT_EQ(c->body_b, 0);
    EXPECT_EQ(c->id_b, 2000u);
    // A kinematic partner uses body 0's own friction of 0.2, not a mean.
    EXPECT_FLOAT_EQ(c->friction, 0.2f);
    // A moving kinematic body near a sleeper wakes it without a contact; a still one wakes nothing.
    w.sleeps[2].wake_request = 0;
    // Kinematic body 1 moves at 1 along x and lies within reach of body 2, so it wakes body 2
    // without adding a contact.
    run(n + 1, 2);
    EXPECT_TRUE(w.sleeps[2].wake_request);
    w.sleeps[3].wake_request = 0;
    // Kinematic body 2 now overlaps body 3's top by 0.01, but its velocity is zero, so it wakes
    // nothing and adds no contact.
    w.kin_pos[2] = {0.99f, 1.98f, 0};
    run(3, n + 2);
    EXPECT_FALSE(w.sleeps[3].wake_request);
    EXPECT_EQ(w.set.constraint_count, 3);
}

TEST(ContactJobs, StaticAndSleepingLayers) {
    LaneTestSolo solo;
    JobWorld w;
    w.body({0, 0.99f, 0}, 0, 0.7f);  // awake, resting on the floor
    w.body({5, 0.99f, 0}, 1);        // body 1 in the sleeping set
    w.body({9, 0.99f, 0}, 0);        // body 2 in the sleeping set but woken since
    w.kinematic({5, 2.0f, 0}, {0, -1, 0});
    // Ids in the sleeping layer index this list, so sleeping-layer row 0 is body 1 and row 1 is
    // body 2.
    w.sleeping_list = {1, 2};
    w.awake = {0};
    w.finish();
    const ColliderBody floor = box_row({0, 0, 0}, {20, 0.5f, 20});
    // Static id 3 appears in the contact as (1ull << 63) | 3, with body_b -1.
    PhysicsLayerPair p = w.pair(0, 3, &floor);
    ecs_rb_contact_job_static(&p, &w.job, nullptr, 0);
    auto hs = headers_of(w.set);
    ASSERT_EQ(hs.size(), 1u);
    ContactStreamData* c = (ContactStreamData*)hs[0].first->data;
    EXPECT_EQ(c->id_b, (1ull << 63) | 3);
    EXPECT_EQ(c->body_b, -1);
    EXPECT_FLOAT_EQ(c->friction, 0.7f);
    EXPECT_EQ(c->point_count, 4);
    // The awake body against the sleeping set: body 1 (row 0) touching it gets a kind 0 contact and a wake.
    w.pos[0] = {4.01f, 0.99f, 0};
    const ColliderBody sleeper = box_row({5, 0.99f, 0}, {0.5f, 0.5f, 0.5f});
    p = w.pair(0, 0, &sleeper);
    ecs_rb_contact_job_sleeping(&p, &w.job, nullptr, 0);
    EXPECT_EQ(w.set.constraint_count, 2);
    EXPECT_TRUE(w.sleeps[1].wake_request);
    // Row 1 (body 2) was woken since the set was built: nothing.
    const ColliderBody woken = box_row({9, 0.99f, 0}, {0.5f, 0.5f, 0.5f});
    // Body 2 is on the sleeping list, but its own sleep record says awake, so the job adds
    // nothing.
    p = w.pair(0, 1, &woken);
    ecs_rb_contact_job_sleeping(&p, &w.job, nullptr, 0);
    EXPECT_EQ(w.set.constraint_count, 2);
    // A moving kinematic body within its wake margin of body 1 wakes it; no contact.
    w.sleeps[1].wake_request = 0;
    // Only one row is awake, so id 1 is kinematic body 0. Its bottom at 1.5 is 0.01 above the
    // sleeper's top at 1.49, and it is moving down.
    w.kin_pos[0] = {5, 2.0f, 0};
    p = w.pair(1, 0, &sleeper);
    ecs_rb_contact_job_sleeping(&p, &w.job, nullptr, 0);
    EXPECT_TRUE(w.sleeps[1].wake_request);
    EXPECT_EQ(w.set.constraint_count, 2);
}

// The passes and jobs together on 1, 2 and 4 lanes: the same set of contacts whatever the lanes.
TEST(ContactJobs, SameContactsOnEveryLaneCount) {
    // Holds the contacts from the first lane count, which every later lane count must match.
    std::set<std::tuple<u64, u64, i32, i32>> first;
    for (u32 lanes : {1u, 2u, 4u}) {
        JobWorld w;
        // A pyramid of 6 rows of boxes standing on a floor, slightly overlapping their neighbours.
        for (int row = 0; row < 6; ++row)
            for (int i = 0; i < 6 - row; ++i) w.body({-3.0f + i * 0.99f + row * 0.5f, 0.49f + row * 0.99f, 0}, 0);
        w.kinematic({4, 0.5f, 0}, {0, 0, 0});
        w.finish();
        // A 2 x 2 x 1 grid, so the pyramid spans several cells and pairs cross cell boundaries.
        const CollisionGridDesc grid = {{-10, -10, -10}, {10, 10, 10}, {2, 2, 1}};
        std::vector<ColliderBody> dyn;
        for (size_t i = 0; i < w.pos.size(); ++i) {
            ColliderBody r = box_row(w.pos[i], {0.5f, 0.5f, 0.5f});
            dyn.push_back(r);
        }
        // The kinematic row follows the body rows, matching the layer id numbering of awake rows
        // first.
        dyn.push_back(box_row(w.kin_pos[0], {0.5f, 0.5f, 0.5f}));
        // The body at the right end touches the kinematic body.
        w.pos.back() = w.pos.back();
        std::vector<ColliderBody> statics = {box_row({0, -0.5f, 0}, {9, 0.5f, 9})};
        std::vector<ColliderBody> none;
        CollisionLayer d, s, sl;
        memset(&d, 0, sizeof(d));
        memset(&s, 0, sizeof(s));
        memset(&sl, 0, sizeof(sl));
        TestArena layers;
        lane_test_run(2, 0, [&](u32) {
            collision_layer_build(&d, dyn.data(), (i32)dyn.size(), &grid, &layers.alloc);
            collision_layer_build_single(&s, statics.data(), 1, grid.bounds_min, grid.bounds_max, &layers.alloc);
        });
        // Each solver body's bucket is the cell of its box. The group choice reads these buckets,
        // so they must be set before the passes run.
        for (i32 i = 0; i < (i32)w.solver.size(); ++i) {
            f32 box[6];
            row_box(dyn[i], box);
            w.solver[i].bucket = collision_layer_cell_of_aabb(box, d.origin, d.cell_size, d.dims, d.cell_count);
        }
        std::vector<ConstraintSet> sets(lanes);
        std::vector<TestArena> arenas(lanes);
        std::vector<EcsRbJobContext> jobs(lanes);
        // Cursor 0 is shared by the cell claims and cursor 1 by the overflow pass, so each cell
        // and each overflow item is handled by one lane.
        volatile u64 cursors[2] = {0, 0};
        lane_test_run(lanes, 0, [&](u32 lane) {
            physics_constraint_set_init(&sets[lane], d.cell_count, &arenas[lane].alloc);
            jobs[lane] = EcsRbJobContext{w.rb, &sets[lane], 1.0f / 120, 120};
            LaneClaim claim;
            lane_claim_begin(&claim, &cursors[0], 1, (u32)d.cell_count, 1);
            u32 b, e;
            while (lane_claim_next(&claim, &b, &e))
                for (u32 k = b; k < e; ++k) physics_pairs_cell(&d, (i32)k, ecs_rb_contact_job_dynamic, &jobs[lane]);
            physics_pairs_overflow(&d, lane, lanes, &cursors[1], 1, ecs_rb_contact_job_dynamic, &jobs[lane]);
            // Static buckets are dealt to the lanes in turn: lane, lane + lanes, and so on.
            for (i32 v = (i32)lane; v < d.bucket_total - 1; v += (i32)lanes)
                physics_pairs_vs_layer(&d, &s, v, ecs_rb_row_is_asleep, ecs_rb_contact_job_static, &jobs[lane]);
        });
        std::set<std::tuple<u64, u64, i32, i32>> got;
        i32 total = 0;
        for (u32 l = 0; l < lanes; ++l) {
            total += sets[l].constraint_count;
            for (auto& h : headers_of(sets[l])) {
                const ContactStreamData* c = (const ContactStreamData*)h.first->data;
                // The group is part of the key, so the group a contact lands in must not depend on
                // which lane made it.
                got.insert({c->id_a, c->id_b, c->point_count, h.second});
            }
        }
        // Equal sizes mean no contact was recorded twice, within a lane or across lanes.
        EXPECT_EQ((size_t)total, got.size()) << lanes;
        EXPECT_GT(got.size(), 30u);
        if (first.empty())
            first = got;
        else
            EXPECT_EQ(got, first) << lanes << " lanes";
    }
}

namespace {

// A job context (what the exclusion reads) followed by a log of the pairs handed over.
struct LoggingJob {
    // The context must come first, because the exclusion callback reads the same pointer as an
    // EcsRbJobContext.
    EcsRbJobContext job;
    std::vector<std::pair<u32, u32>>* pairs;
};
void log_pair(const PhysicsLayerPair* p, void* context, const CollisionLayer*, u32) {
    ((LoggingJob*)context)->pairs->push_back({p->id_a, p->id_b});
}

}  // namespace

TEST(ContactJobs, KinematicRowsMeetSleepersButNotStaticColliders) {
    JobWorld w;
    w.body({0, 0.5f, 0}, 0);  // awake, on the floor
    w.body({3, 0.5f, 0}, 0);  // awake in the list but fell asleep since the set was built
    // Body 1 stays on the awake list, but its record now says sleeping.
    w.sleeps[1].sleeping = 1;
    w.finish();
    // Dynamic layer: the two awake-list bodies (ids 0, 1) and one kinematic body (id 2), all on the floor.
    std::vector<ColliderBody> dyn = {box_row({0, 0.5f, 0}, {0.5f, 0.5f, 0.5f}), box_row({3, 0.5f, 0}, {0.5f, 0.5f, 0.5f}),
                                     box_row({6, 0.5f, 0}, {0.5f, 0.5f, 0.5f})};
    std::vector<ColliderBody> floor = {box_row({0, -0.5f, 0}, {9, 0.5f, 9})};
    std::vector<ColliderBody> sleepers = {box_row({7, 0.5f, 0}, {0.5f, 0.5f, 0.5f})};  // touches the kinematic body
    CollisionLayer d, s, sl;
    memset(&d, 0, sizeof(d));
    memset(&s, 0, sizeof(s));
    memset(&sl, 0, sizeof(sl));
    const CollisionGridDesc grid = {{-10, -10, -10}, {10, 10, 10}, {1, 1, 1}};
    lane_test_run(1, 0, [&](u32) {
        collision_layer_build(&d, dyn.data(), 3, &grid, &w.arena.alloc);
        collision_layer_build_single(&s, floor.data(), 1, grid.bounds_min, grid.bounds_max, &w.arena.alloc);
        collision_layer_build_single(&sl, sleepers.data(), 1, grid.bounds_min, grid.bounds_max, &w.arena.alloc);
    });
    std::vector<std::pair<u32, u32>> static_pairs, sleeping_pairs;
    LoggingJob statics = {{w.rb, &w.set, 0, 0}, &static_pairs}, sleeping = {{w.rb, &w.set, 0, 0}, &sleeping_pairs};
    // The exclusion leaves only row 0. Row 1 is asleep by its record, and the test expects
    // kinematic row 2 to be skipped against static colliders.
    physics_pairs_vs_layer(&d, &s, 0, ecs_rb_row_is_asleep, log_pair, &statics);
    // With no exclusion, the kinematic row at x = 6 meets the sleeper at x = 7, since their faces
    // touch at 6.5. Rows 0 and 1 are too far away.
    physics_pairs_vs_layer(&d, &sl, 0, nullptr, log_pair, &sleeping);
    EXPECT_EQ(static_pairs, (std::vector<std::pair<u32, u32>>{{0, 0}}));  // not the sleeper 1, not the kinematic 2
    EXPECT_EQ(sleeping_pairs, (std::vector<std::pair<u32, u32>>{{2, 0}}));
}
