// Transform components and systems, parent changes and children pools.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "ecs_test_support.h"
#include "engine/ecs/transform/ecs_transform.h"

namespace {

// Identity local transform: zero position, rotation stored x, y, z, w with w = 1 last, and unit
// scale on every axis.
const LocalTransform kIdentity = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};

// Identity rotation and unit scale, placed at the given position; most cases below only vary the
// position.
LocalTransform at(f32 x, f32 y, f32 z) { return LocalTransform{{x, y, z}, {0, 0, 0, 1}, {1, 1, 1}}; }

// Copies the bytes of a local transform into a world transform, so expected world values can be
// written as local transforms; the two types are used as one layout.
WorldTransform as_world(const LocalTransform& l) {
    WorldTransform w;
    memcpy(&w, &l, sizeof w);
    return w;
}

// Compares ten consecutive floats from position.x: 3 position, 4 rotation and 3 scale components,
// each within 1e-5, and names the failing index in the message.
void expect_near(const WorldTransform& a, const WorldTransform& b, const char* what) {
    const f32* x = &a.position.x;
    const f32* y = &b.position.x;
    for (u32 i = 0; i < 10; ++i) EXPECT_NEAR(x[i], y[i], 1e-5f) << what << " component " << i;
}

struct Ids {
    // Component ids the transform module registered, read back once so tests can call ecs_get and
    // ecs_set directly.
    EcsComponentId local, world, p2w, children, bone, copy, skinned, parent, previous;
};

// Reads the ids from the ParentChangeCollector resource, indexed by the TC_ constants; the
// resource exists only after ecs_transform_init.
Ids ids_of(EcsWorld* w) {
    ParentChangeCollector* c = (ParentChangeCollector*)ecs_resource_get(w, ecs_resource_find(w, "ParentChangeCollector"));
    return Ids{c->ids[TC_LOCAL], c->ids[TC_WORLD],  c->ids[TC_PARENT_TO_WORLD], c->ids[TC_CHILDREN], c->ids[TC_BONE],
               c->ids[TC_COPY_TAG], c->ids[TC_SKINNED], c->ids[TC_PARENT], c->ids[TC_PREVIOUS_PARENT]};
}

// A one-lane world with the transform module, driven frame by frame.
struct Rig {
    // Declared first, so it is constructed before the world below and destroyed after it.
    LaneTestSolo solo;
    EcsWorld* w = ecs_test_world();
    Ids ids;
    // A records_per_block of 0 passes null, leaving the block size to the module; any other value
    // is passed by address.
    Rig(i32 records_per_block = 0) {
        ecs_transform_init(w, records_per_block ? &records_per_block : nullptr);
        ids = ids_of(w);
    }
    // Gives the entity a local transform and, when parent is non-zero, an EcsParent; a parent of 0
    // makes a root.
    EcsEntity spawn(const LocalTransform& l, EcsEntity parent = 0) {
        EcsEntity e = ecs_entity_new(w);
        ecs_set(w, e, ids.local, &l);
        if (parent) {
            EcsParent p = {parent};
            ecs_set(w, e, ids.parent, &p);
        }
        return e;
    }
    // One frame: the transform systems are queued, then run by a flush with a dt of 0.
    void frame() {
        ecs_transform_run(w);
        ecs_flush_dt(w, 0);
    }
    // Dereferences the world transform without a check, so callers use it only on entities that
    // have one.
    const WorldTransform& world_of(EcsEntity e) { return *(const WorldTransform*)ecs_get(w, e, ids.world); }
    const EcsChildren* children_of(EcsEntity e) { return (const EcsChildren*)ecs_get(w, e, ids.children); }
    // Copies the parent's children list; an entity without EcsChildren yields an empty vector.
    std::vector<EcsEntity> list(EcsEntity e) {
        const EcsChildren* c = children_of(e);
        return c ? std::vector<EcsEntity>(c->entities, c->entities + c->count) : std::vector<EcsEntity>{};
    }
};

}  // namespace

TEST(EcsTransform, ComposeCases) {
    mat4 mirror = {};
    // Column-major mirror: x negated, y and z kept, and m[12] is the x translation.
    mirror.m[0] = -1, mirror.m[5] = 1, mirror.m[10] = 1, mirror.m[15] = 1;
    mirror.m[12] = 5;  // the bone sits at x = 5, mirrored in x
    EcsSkinnedModel model = {};
    model.joint_matrices = &mirror;
    model.joint_count = 1;
    // Joint indices 0 and 7; the model has one joint, so only bone0 is in range.
    EcsBoneAttachment bone0 = {0}, bone7 = {7};
    // With h = sqrt(0.5), (0, h, 0, h) is a unit quaternion for a quarter turn about y and (0, 0,
    // h, h) one about z.
    const f32 h = sqrtf(0.5f);
    struct Case {
        const char* name;
        b32 copy;
        const EcsBoneAttachment* bone;
        WorldTransform parent;
        const EcsSkinnedModel* model;
        LocalTransform local;
        WorldTransform expect;
    } cases[] = {
        {"ordinary: a quarter turn about y, scaled", 0, nullptr, {{10, 0, 0}, {0, h, 0, h}, {2, 2, 2}}, nullptr,
         {{1, 0, 0}, {0, 0, 0, 1}, {1, 3, 1}}, {{10, 0, -2}, {0, h, 0, h}, {2, 6, 2}}},
        {"copy tag", 1, nullptr, {{1, 2, 3}, {0, 0, h, h}, {4, 4, 4}}, nullptr, at(9, 9, 9), {{1, 2, 3}, {0, 0, h, h}, {4, 4, 4}}},
        {"zero-length parent rotation", 0, nullptr, {{1, 2, 3}, {0, 0, 0, 0}, {1, 1, 1}}, nullptr, at(5, 0, 0),
         {{1, 2, 3}, {0, 0, 0, 0}, {1, 1, 1}}},
        {"mirrored bone", 0, &bone0, as_world(at(0, 1, 0)), &model, at(1, 0, 0), {{4, 1, 0}, {1, 0, 0, 0}, {-1, -1, -1}}},
        {"bone index past the count", 0, &bone7, as_world(at(0, 1, 0)), &model, at(1, 0, 0), as_world(at(1, 1, 0))},
    };
    // Ordinary case traced: the local (1,0,0) turned a quarter about y gives (0,0,-1), scaled by 2
    // gives (0,0,-2), plus the parent's (10,0,0) gives (10,0,-2); scale multiplies to (2,6,2). The
    // copy-tag and zero-rotation cases return the parent unchanged. The mirrored bone maps x = 1
    // to -1 + 5 = 4, expressed as a half turn about x with scale -1 on each axis. Index 7 falls
    // back to plain composition, (0,1,0) + (1,0,0).
    for (const Case& c : cases) {
        WorldTransform got = transform_compose(c.copy, c.bone, &c.parent, c.model, &c.local);
        expect_near(got, c.expect, c.name);
    }
}

TEST(EcsTransform, ANewChildIsListedAndGetsItsPreviousParent) {
    Rig r;
    EcsEntity p = r.spawn(at(1, 0, 0));
    EcsEntity c = r.spawn(at(0, 2, 0), p);
    // After one frame the child is listed with capacity 1, its previous parent is recorded, and
    // its parent-to-world is still identity.
    r.frame();
    const EcsChildren* children = r.children_of(p);
    ASSERT_NE(children, nullptr);
    EXPECT_EQ(children->capacity, 1u);
    EXPECT_EQ(children->count, 1u);
    EXPECT_EQ(children->entities[0], c);
    EXPECT_EQ(((EcsPreviousParent*)ecs_get(r.w, c, r.ids.previous))->parent, p);
    expect_near(as_world(*(const LocalTransform*)ecs_get(r.w, c, r.ids.p2w)), as_world(kIdentity), "identity");
    expect_near(r.world_of(p), as_world(at(1, 0, 0)), "root from its local");
    // The child's world value appears one frame later: (1,0,0) + (0,2,0) = (1,2,0).
    r.frame();
    expect_near(r.world_of(c), as_world(at(1, 2, 0)), "child");
}

TEST(EcsTransform, AMovedRootUpdatesItsSubtreeInOneFlush) {
    for (u32 lanes : kLaneCounts) {
        ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
            // Statics, because the lambda runs once per lane and every lane must see the same
            // entities and ids.
            static EcsEntity roots[4], leaves[4];
            static Ids ids;
            if (lane == 0) {
                ecs_transform_init(w, nullptr);
                ids = ids_of(w);
                for (u32 t = 0; t < 4; ++t) {
                    EcsEntity parent = 0;
                    for (u32 depth = 0; depth < 4; ++depth) {
                        EcsEntity e = ecs_entity_new(w);
                        // Each chain's root sits at x = t * 10 and every deeper link adds 1, so a
                        // leaf at depth 3 lands at t * 10 + 3, e.g. 23 for t = 2.
                        LocalTransform l = at(depth ? 1.0f : (f32)t * 10, 0, 0);
                        ecs_set(w, e, ids.local, &l);
                        if (parent) {
                            EcsParent p = {parent};
                            ecs_set(w, e, ids.parent, &p);
                        } else {
                            roots[t] = e;
                        }
                        parent = e;
                    }
                    leaves[t] = parent;
                }
            }
            for (u32 frame = 0; frame < 3; ++frame) {
                // Keeps lanes in step: no lane flushes before lane 0 has built the world and
                // queued the run.
                ecs_test_barrier();
                // Only lane 0 queues the systems, but every lane takes part in each flush.
                if (lane == 0) ecs_transform_run(w);
                ecs_flush_dt(w, 0);
            }
            if (lane == 0) {
                for (u32 t = 0; t < 4; ++t)
                    EXPECT_EQ(((WorldTransform*)ecs_get(w, leaves[t], ids.world))->position.x, (f32)t * 10 + 3);
                WorldTransform* root = (WorldTransform*)ecs_get(w, roots[2], ids.world);
                // Writes the root's world transform directly; marking it changed is what lets the
                // run propagate it to the root's subtree.
                root->position.y = 7;
                ecs_mark_changed(w, roots[2], ids.world);
                ecs_transform_run(w);
            }
            ecs_flush_dt(w, 0);
            if (lane == 0) {
                EcsTable* leaf_table = ecs_entity_record(w, leaves[2])->table;
                EXPECT_EQ(((WorldTransform*)ecs_get(w, leaves[2], ids.world))->position.y, 7) << lanes << " lanes";
                EXPECT_EQ(((WorldTransform*)ecs_get(w, leaves[1], ids.world))->position.y, 0);
                // The world column's version must have moved past 2, showing the leaf's column was
                // written in this flush.
                EXPECT_GT(leaf_table->versions[1 + ecs_table_column_index(leaf_table, ids.world)], 2u);
            }
        });
    }
}

TEST(EcsTransform, ALocalChangeRecomputesTheChildAndItsDescendants) {
    Rig r;
    EcsEntity p = r.spawn(at(1, 0, 0));
    EcsEntity c = r.spawn(at(1, 0, 0), p);
    EcsEntity g = r.spawn(at(1, 0, 0), c);
    // Three frames settle the chain at 1 + 1 + 1 = 3.
    for (u32 i = 0; i < 3; ++i) r.frame();
    EXPECT_EQ(r.world_of(g).position.x, 3);
    LocalTransform moved = at(5, 0, 0);
    ecs_set(r.w, c, r.ids.local, &moved);
    // One frame moves the edited child to 1 + 5 = 6 and its grandchild to 7.
    r.frame();
    EXPECT_EQ(r.world_of(c).position.x, 6);
    EXPECT_EQ(r.world_of(g).position.x, 7);
}

TEST(EcsTransform, ReparentingAndOrphaning) {
    Rig r;
    EcsEntity p = r.spawn(at(1, 0, 0)), q = r.spawn(at(0, 1, 0));
    EcsEntity c = r.spawn(at(0, 0, 1), p);
    r.frame();
    r.frame();
    EcsParent to_q = {q};
    ecs_set(r.w, c, r.ids.parent, &to_q);
    // One frame moves c from p's list to q's and updates its previous parent to q.
    r.frame();
    EXPECT_TRUE(r.list(p).empty());
    EXPECT_EQ(r.list(q), std::vector<EcsEntity>{c});
    EXPECT_EQ(((EcsPreviousParent*)ecs_get(r.w, c, r.ids.previous))->parent, q);
    r.frame();
    // q at (0,1,0) plus c's local (0,0,1).
    expect_near(r.world_of(c), as_world(at(0, 1, 1)), "under q");
    WorldTransform last = r.world_of(c);
    ecs_remove(r.w, c, r.ids.parent);
    // Removing EcsParent clears q's list and EcsPreviousParent, while the world value stays where
    // the last parent put it.
    r.frame();
    EXPECT_TRUE(r.list(q).empty());
    EXPECT_FALSE(ecs_has(r.w, c, r.ids.previous));
    expect_near(r.world_of(c), last, "an orphan keeps its world transform");
}

TEST(EcsTransform, AListOfFourGainingTwoDoublesToEight) {
    Rig r;
    EcsEntity p = r.spawn(kIdentity);
    for (u32 i = 0; i < 4; ++i) r.spawn(kIdentity, p);
    r.frame();
    EcsEntity extra = r.spawn(kIdentity, p);
    ecs_entity_delete(r.w, extra);  // dead before the flush: never listed
    r.frame();
    // Four children fit the first list exactly, so capacity stays 4.
    EXPECT_EQ(r.children_of(p)->capacity, 4u);
    // ecs_children_remove edits the list at once; the count drops to 3 before any frame.
    ecs_children_remove(r.w, p, r.list(p)[0]);
    EXPECT_EQ(r.children_of(p)->count, 3u);
    r.spawn(kIdentity, p);
    r.spawn(kIdentity, p);
    r.frame();
    // 3 + 2 = 5 children overflow a capacity of 4, which doubles to 8.
    EXPECT_EQ(r.children_of(p)->count, 5u);
    EXPECT_EQ(r.children_of(p)->capacity, 8u);
}

TEST(EcsTransform, RecordsAboutAParentDeletedInTheSameFrameAreDropped) {
    Rig r;
    EcsEntity p = r.spawn(kIdentity);
    EcsEntity c = r.spawn(kIdentity, p);
    ecs_entity_delete(r.w, p);
    r.frame();
    EXPECT_EQ(ecs_has(r.w, c, r.ids.previous), 1);  // collected, then dropped at apply
    r.frame();
    EXPECT_TRUE(ecs_entity_is_alive(r.w, c));
}

namespace {
u32 g_blocks;
// Records bucket 0's block count only when the bucket's serial matches the current flush, so stale
// contents from an earlier flush are ignored.
void peek_buckets(EcsIter* it) {
    ParentChangeCollector* pc = (ParentChangeCollector*)it->singletons[0];
    if (pc->bucket_serials[0] == it->world->flush_serial) g_blocks = pc->buckets[0].count;
}
}  // namespace

TEST(EcsTransform, ThreeHundredNewChildrenFillTwoBlocksOfBucketZero) {
    Rig r;
    r.frame();  // registers the module's systems as 0 to 6
    static const EcsTerm peek_terms[] = {ECS_SINGLETON_TERM("ParentChangeCollector", ECS_ACCESS_READ_WRITE)};
    // Registered after the module's systems, so its index is past 6.
    EcsSystem* peek = ecs_system_register(r.w, peek_buckets, peek_terms, 1, ECS_MODE_SINGLE, 0, "peek");
    std::vector<EcsEntity> parents;
    for (u32 i = 0; i < 300; ++i) parents.push_back(r.spawn(kIdentity));
    for (u32 i = 0; i < 300; ++i) r.spawn(kIdentity, parents[i]);
    // Reset, because peek leaves it unchanged when bucket 0 was not filled in this flush.
    g_blocks = 0;
    // The apply step empties the buckets: look at them between the collect systems and the apply.
    for (u32 i : {0u, 1u, 2u, 3u, peek->index, 4u, 5u, 6u}) ecs_system_enqueue(r.w, i);
    ecs_flush_dt(r.w, 0);
    EXPECT_EQ(g_blocks, 2u);
    // Samples every 37th parent (0, 37, ..., 296); each ends with exactly one child.
    for (u32 i = 0; i < 300; i += 37) EXPECT_EQ(r.list(parents[i]).size(), 1u);
}

TEST(EcsTransform, LinkingASpawnedBlock) {
    Rig r;
    EcsEntity p = r.spawn(at(0, 0, 5)), q = r.spawn(kIdentity);
    r.frame();
    LocalTransform locals[3] = {at(1, 0, 0), at(2, 0, 0), at(3, 0, 0)};
    EcsParent parents[3] = {{p}, {q}, {p}};
    // The block is spawned with EcsPreviousParent already equal to EcsParent, as the collect
    // systems would leave it.
    EcsPreviousParent previous[3] = {{p}, {q}, {p}};
    ParentToWorldTransform p2w = {{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
    EcsSpawnColumn columns[] = {{r.ids.local, locals, 0, nullptr, nullptr},
                                {r.ids.parent, parents, 0, nullptr, nullptr},
                                {r.ids.previous, previous, 0, nullptr, nullptr},
                                {r.ids.p2w, &p2w, 1, nullptr, nullptr}};
    // Three entities with four columns; the spawned ids are consecutive from first.
    EcsSpawnDesc d = {0, 3, columns, 4};
    u64 first = ecs_spawn(r.w, &d);
    // Linking lists the children immediately, before any frame; a count of 0 then links nothing
    // and leaves the lists unchanged.
    ecs_transform_link_spawned(r.w, first, 3);
    ecs_transform_link_spawned(r.w, first, 0);
    EXPECT_EQ(r.list(p), (std::vector<EcsEntity>{first, first + 2}));
    EXPECT_EQ(r.list(q), std::vector<EcsEntity>{first + 1});
    r.frame();
    r.frame();
    EXPECT_EQ(r.list(p).size(), 2u);  // the collect systems did not add them again
    // p at (0,0,5) plus the third child's (3,0,0).
    expect_near(r.world_of(first + 2), as_world(at(3, 0, 5)), "linked child");
}

// The apply step and a spawned block's link both give one parent its first children in the same
// scope, from two lanes (or in two orders on one lane): whichever applies first, the parent ends
// with every child.
TEST(EcsTransform, FirstChildrenFromTwoLanesDoNotDependOnWhichAppliesFirst) {
    for (u32 lanes : {1u, 4u, 8u}) {
        for (b32 link_first : {1, 0}) {
            ecs_test_lanes(lanes, [&](EcsWorld* w, u32 lane) {
                static Ids ids;
                static ParentChangeCollector* c;
                static EcsEntity parent, collected;
                static u64 first;
                static LocalTransform locals[3];
                static EcsParent parents[3];
                static ParentToWorldTransform p2w;
                static EcsSpawnColumn columns[4];
                if (lane == 0) {
                    ecs_transform_init(w, nullptr);
                    ids = ids_of(w);
                    c = (ParentChangeCollector*)ecs_resource_get(w, ecs_resource_find(w, "ParentChangeCollector"));
                    parent = ecs_entity_new(w);
                    collected = ecs_entity_new(w);
                    ecs_set(w, parent, ids.local, &kIdentity);
                    ecs_set(w, collected, ids.local, &kIdentity);
                    // Child i sits at x = i, and each of the three has the shared parent.
                    for (u32 i = 0; i < 3; ++i) locals[i] = at((f32)i, 0, 0), parents[i] = EcsParent{parent};
                    p2w = ParentToWorldTransform{{0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}};
                    columns[0] = {ids.local, locals, 0, nullptr, nullptr};
                    columns[1] = {ids.parent, parents, 0, nullptr, nullptr};
                    // The EcsParent array doubles as the EcsPreviousParent data, so the spawned
                    // children need no collecting.
                    columns[2] = {ids.previous, parents, 0, nullptr, nullptr};
                    columns[3] = {ids.p2w, &p2w, 1, nullptr, nullptr};
                }
                ecs_test_barrier();
                ecs_defer_begin(w);
                auto link = [&] {
                    EcsSpawnDesc d = {0, 3, columns, 4};
                    first = ecs_spawn(w, &d);
                    ecs_transform_link_spawned(w, first, 3);
                };
                auto apply = [&] {
                    // A hand-built record in this lane's bucket 0 that puts collected under
                    // parent, applied by calling the apply system with a one-singleton iterator
                    // instead of a flush.
                    ParentChange record = {parent, collected, 0};
                    transform_parent_change_push(c, transform_collect_bucket(c, w, lane, 0), &record);
                    EcsIter it = {};
                    it.world = w;
                    it.singletons[0] = c;
                    it.singleton_count = 1;
                    transform_apply_parent_changes_system(&it);
                };
                // With several lanes, link and apply run on the first and last lane, swapped by
                // link_first; the other lanes only enter and leave the deferred scope.
                const u32 link_lane = link_first ? 0 : lanes - 1, apply_lane = link_first ? lanes - 1 : 0;
                if (lanes == 1 && link_first) link(), apply();
                else if (lanes == 1) apply(), link();
                else if (lane == link_lane) link();
                else if (lane == apply_lane) apply();
                ecs_defer_end(w);
                if (lane == 0) {
                    const EcsChildren* list = (const EcsChildren*)ecs_get(w, parent, ids.children);
                    ASSERT_NE(list, nullptr);
                    std::vector<EcsEntity> got(list->entities, list->entities + list->count);
                    std::sort(got.begin(), got.end());
                    // Sorted before comparing, because the list order depends on which step
                    // applied first.
                    EXPECT_EQ(got, (std::vector<EcsEntity>{collected, first, first + 1, first + 2}))
                        << lanes << " lanes, " << (link_first ? "link" : "apply step") << " applied first";
                    EXPECT_GE(list->capacity, list->count);
                }
            });
        }
    }
}

TEST(EcsTransform, ParentCyclesAreReportedAndNotFollowed) {
    Rig r;
    LaneLogLines log;
    EcsEntity a = r.spawn(kIdentity), b = r.spawn(kIdentity);
    EcsEntity self = r.spawn(kIdentity);
    // a and b point at each other, and self points at itself.
    EcsParent pa = {a}, pb = {b}, ps = {self};
    ecs_set(r.w, a, r.ids.parent, &pb);
    ecs_set(r.w, b, r.ids.parent, &pa);
    ecs_set(r.w, self, r.ids.parent, &ps);
    // Several frames, so a cycle followed repeatedly would show up as a hang instead of one
    // reported line.
    for (u32 i = 0; i < 3; ++i) r.frame();
    EXPECT_TRUE(log.has("ecs_transform: entity * is its own ancestor (an EcsParent cycle); its subtree is left uncomputed"));
}
