// The hierarchy's tree model: building, sibling order, flattening, search, names, the ancestor
// test, drop moves with their undo step, and the parent-space conversion.
#include <random>

#include "ecs_editor_tree_support.h"

namespace {

// Builds the expanded-id list over the local `ids` vector and the row list on the fixture's
// allocator, runs one flattening, and copies the rows out as a vector so each test compares plain
// values.
std::vector<EditorHierarchyRow> flatten(EdtreeWorld& f, const EditorHierarchyModel& m, std::vector<EcsEntity> expanded,
                                        const u8* marks = nullptr) {
    // The list borrows the storage of `ids`, with count and capacity both equal to the number of
    // expanded entities.
    EditorIdList open = {};
    open.allocator = &f.alloc;
    std::vector<u64> ids(expanded.begin(), expanded.end());
    open.items = ids.data();
    open.count = open.capacity = (u32)ids.size();
    EditorHierarchyRowList rows = {};
    rows.allocator = &f.alloc;
    editor_hierarchy_flatten(f.w, 0, 0, m.pairs, m.pair_count, &open, &m, marks, &f.alloc, &rows);
    return std::vector<EditorHierarchyRow>(rows.items, rows.items + rows.count);
}

// Projects rows onto their entities, in row order, so a whole flattening can be checked against
// one expected list.
std::vector<EcsEntity> entities_of(const std::vector<EditorHierarchyRow>& rows) {
    std::vector<EcsEntity> out;
    for (const EditorHierarchyRow& r : rows) out.push_back(r.entity);
    return out;
}

// Builds the std::string from the returned String's value and length, without reading any
// terminator.
std::string display(EdtreeWorld& f, EcsEntity e) {
    String s = editor_entity_display_name(f.w, e, &f.alloc);
    return std::string(s.value, s.len);
}

}  // namespace

// `outside` is not in the model, so `a` counts as a root just like `zero`, whose EcsParent is 0.
// Of the four entities only `a`, `b` and `zero` are listed.
TEST(EcsEditorTree, AParentOutsideTheQueryMakesARoot) {
    EdtreeWorld f;
    EcsEntity outside = f.entity("outside");  // no SceneEntityTag: not listed
    EcsEntity a = f.node("a", outside);
    EcsEntity b = f.node("b", a);
    EcsEntity zero = f.node("zero");
    f.set(zero, "EcsParent", EcsParent{0});
    EditorHierarchyModel m = f.model();
    ASSERT_EQ(m.entities.count, 3u);
    EXPECT_FALSE(editor_hierarchy_contains(&m, outside));
    EXPECT_EQ(editor_hierarchy_parent(f.w, &m, a), 0u);
    EXPECT_EQ(editor_hierarchy_parent(f.w, &m, b), a);
    EXPECT_EQ(editor_hierarchy_parent(f.w, &m, zero), 0u);
    EXPECT_EQ(m.parent_index[editor_hierarchy_find(&m, a)], -1);
    EXPECT_EQ(m.parent_index[editor_hierarchy_find(&m, b)], editor_hierarchy_find(&m, a));
    // Pairs: by parent, then entity.
    for (u32 i = 1; i < m.pair_count; ++i) EXPECT_FALSE(editor_pair_less(&m.pairs[i], &m.pairs[i - 1]));
    // Nothing is expanded, so only the two roots show, in entity-id order. `b` is hidden under
    // `a`.
    std::vector<EditorHierarchyRow> rows = flatten(f, m, {});
    std::vector<EcsEntity> expect = {a, zero};
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(entities_of(rows), expect);
    // Picks `a`'s row whichever of the two roots has the lower id. It reports a child but is not
    // expanded.
    EXPECT_EQ(rows[expect[0] == a ? 0 : 1].has_children, 1u);
    EXPECT_EQ(rows[expect[0] == a ? 0 : 1].expanded, 0u);
}

// Siblings without EditorOrder sort by their index; an order between two indices places the
// entity between them. Equal keys fall back to the entity id.
TEST(EcsEditorTree, SiblingOrderMixesOrdersAndIndices) {
    EdtreeWorld f;
    EcsEntity root = f.node("root");
    std::vector<EcsEntity> kids;
    for (int i = 0; i < 4; ++i) kids.push_back(f.node(nullptr, root));
    EcsEntity placed = f.node("placed", root);
    // The key is the midpoint of two neighbours' indices. For indices 5 and 6 it would be 5.5, so
    // `placed` lands after kids[2] and before kids[3].
    f.order(placed, ((f64)ecs_entity_index(kids[2]) + (f64)ecs_entity_index(kids[3])) / 2.0);
    EcsEntity tie = f.node("tie", root);
    f.order(tie, (f64)ecs_entity_index(kids[0]));  // equal key: after kids[0], whose id is lower
    std::vector<EcsEntity> rows = entities_of(flatten(f, f.model(), {root}));
    // `tie` has the same key as kids[0] and was created later, so it has the higher id and follows
    // kids[0].
    std::vector<EcsEntity> expect = {root, kids[0], tie, kids[1], kids[2], placed, kids[3]};
    EXPECT_EQ(rows, expect);
}

// Indices 2 and 3 belong to the world's own entities: the case runs on the next free pair.
TEST(EcsEditorTree, AnOrderHalfwayBetweenTwoIndicesSitsBetweenThem) {
    EdtreeWorld f;
    EcsEntity lo = f.node();
    EcsEntity hi = f.node();
    // The two indices must be consecutive for index + 0.5 to fall strictly between them.
    ASSERT_EQ(ecs_entity_index(hi), ecs_entity_index(lo) + 1);
    EcsEntity mid = f.node("mid");
    f.order(mid, (f64)ecs_entity_index(lo) + 0.5);
    EXPECT_EQ(entities_of(flatten(f, f.model(), {})), (std::vector<EcsEntity>{lo, mid, hi}));
}

TEST(EcsEditorTree, FlatteningFollowsExpansionDepthFirst) {
    EdtreeWorld f;
    EcsEntity a = f.node("a");
    EcsEntity a1 = f.node("a1", a);
    EcsEntity a11 = f.node("a11", a1);
    EcsEntity a2 = f.node("a2", a);
    EcsEntity b = f.node("b");
    EcsEntity b1 = f.node("b1", b);
    EditorHierarchyModel m = f.model();
    struct Case {
        std::vector<EcsEntity> expanded;
        std::vector<EcsEntity> rows;
        std::vector<u32> depths;
    } cases[] = {
        {{}, {a, b}, {0, 0}},
        {{a}, {a, a1, a2, b}, {0, 1, 1, 0}},
        {{a, a1, b}, {a, a1, a11, a2, b, b1}, {0, 1, 2, 1, 0, 1}},
        {{a1}, {a, b}, {0, 0}},  // a collapsed parent hides its expanded child
    };
    // Depths are compared only as far as the shorter of the two lists, so a wrong row count shows
    // in the entity check rather than as an out-of-range read.
    for (const Case& c : cases) {
        std::vector<EditorHierarchyRow> rows = flatten(f, m, c.expanded);
        EXPECT_EQ(entities_of(rows), c.rows);
        for (u32 i = 0; i < rows.size() && i < c.depths.size(); ++i) EXPECT_EQ(rows[i].depth, c.depths[i]) << i;
    }
    (void)b1;
}

// Deep chains are flattened without recursion on the call stack.
TEST(EcsEditorTree, ADeepChainFlattensFully) {
    EdtreeWorld f;
    std::vector<EcsEntity> chain;
    EcsEntity parent = 0;
    // Each new node becomes the parent of the next. The first call passes 0, which makes a root,
    // and the comma operator also appends each node to the chain.
    for (int i = 0; i < 3000; ++i) parent = f.node(nullptr, parent), chain.push_back(parent);
    // Every link is expanded, so all 3000 rows appear. The last one sits at depth 2999 and is a
    // leaf.
    std::vector<EditorHierarchyRow> rows = flatten(f, f.model(), chain);
    ASSERT_EQ(rows.size(), chain.size());
    EXPECT_EQ(rows.back().depth, 2999u);
    EXPECT_EQ(rows.back().has_children, 0u);
}

TEST(EcsEditorTree, SearchListsMatchesWithTheirAncestorsExpanded) {
    EdtreeWorld f;
    EcsEntity world = f.node("World");
    EcsEntity street = f.node("Street", world);
    EcsEntity lamp = f.node("Street Lamp", street);
    EcsEntity bench = f.node("Bench", street);
    EcsEntity park = f.node("Park", world);
    EcsEntity lamp2 = f.node("lamp post", park);
    EcsEntity other = f.node("Other");
    EditorHierarchyModel m = f.model();
    const char* filter = "LAMP";
    // The filter is upper case while the names are mixed or lower case, so matching ignores case
    // here. The marks array is indexed by model position, as editor_hierarchy_find returns.
    u8* marks = editor_hierarchy_search_marks(f.w, &m, String{filter, 4}, &f.alloc);
    ASSERT_NE(marks, nullptr);
    // The marks alone open the ancestors of each match. `Bench` is a sibling of a match, and
    // `Other` has no match under it, so neither shows.
    std::vector<EditorHierarchyRow> rows = flatten(f, m, {}, marks);  // nothing expanded by hand
    EXPECT_EQ(entities_of(rows), (std::vector<EcsEntity>{world, street, lamp, park, lamp2}));
    for (const EditorHierarchyRow& r : rows) EXPECT_EQ(r.expanded, 1u);
    EXPECT_FALSE(marks[editor_hierarchy_find(&m, bench)]);
    EXPECT_FALSE(marks[editor_hierarchy_find(&m, other)]);
    // Two words must both occur.
    u8* both = editor_hierarchy_search_marks(f.w, &m, String{"lamp street", 11}, &f.alloc);
    // Only "Street Lamp" holds both words. `street` itself lacks "lamp" and shows only as an
    // ancestor, and "lamp post" lacks "street".
    EXPECT_EQ(entities_of(flatten(f, m, {}, both)), (std::vector<EcsEntity>{world, street, lamp}));
}

TEST(EcsEditorTree, UnnamedEntitiesShowTheirIndex) {
    EdtreeWorld f;
    // The generation sits in the high 32 bits and the index in the low 32. Only the index, 42,
    // reaches the shown text.
    EXPECT_EQ(display(f, ((u64)7 << 32) | 42), "Entity (42)");  // index 42, generation 7, no name
    // An empty name is treated like no name at all.
    EcsEntity empty = f.node("");
    EXPECT_EQ(display(f, empty), "Entity (" + std::to_string(ecs_entity_index(empty)) + ")");
    EcsEntity named = f.node("Crate");
    EXPECT_EQ(display(f, named), "Crate");
    // A search matches the shown text of unnamed entities too.
    EditorHierarchyModel m = f.model();
    // The search text is the "(N)" part of the unnamed entity's shown name. `Crate` and the other
    // entities never show it.
    std::string index = "(" + std::to_string(ecs_entity_index(empty)) + ")";
    u8* marks = editor_hierarchy_search_marks(f.w, &m, String{index.c_str(), (u32)index.size()}, &f.alloc);
    EXPECT_EQ(entities_of(flatten(f, m, {}, marks)), (std::vector<EcsEntity>{empty}));
}

TEST(EcsEditorTree, AncestorTest) {
    EdtreeWorld f;
    EcsEntity a = f.node("a");
    EcsEntity b = f.node("b", a);
    EcsEntity c = f.node("c", b);
    EXPECT_TRUE(editor_entity_is_ancestor(f.w, a, c));
    EXPECT_TRUE(editor_entity_is_ancestor(f.w, b, c));
    EXPECT_FALSE(editor_entity_is_ancestor(f.w, c, a));
    EXPECT_FALSE(editor_entity_is_ancestor(f.w, c, c));  // the entity itself is not compared
    EXPECT_FALSE(editor_entity_is_ancestor(f.w, 0, c));
    // A parent cycle ends after the step limit.
    EcsEntity x = f.node("x");
    EcsEntity y = f.node("y", x);
    // Making `y` the parent of `x` closes the cycle x → y → x.
    f.set(x, "EcsParent", EcsParent{y});
    EXPECT_FALSE(editor_entity_is_ancestor(f.w, a, x));
    EXPECT_TRUE(editor_entity_is_ancestor(f.w, x, x));  // reached through y
}

TEST(EcsEditorTree, MergeSortIsStable) {
    // A fixed seed keeps the inputs the same on every run.
    std::mt19937 rng(7);
    Arena* arena = arena_create(KX_MB(16), 0);
    Allocator a;
    allocator_from_arena(&a, arena);
    // The sizes cover empty and single-element input, small odd counts, and counts just past a
    // power of two.
    for (u32 n : {0u, 1u, 2u, 3u, 7u, 64u, 1000u, 4097u}) {
        std::vector<EditorOrderKey> keys(n);
        // Keys fall in 0..7, so many are equal. The entity field holds the original position,
        // which makes any reordering of equal keys visible.
        for (u32 i = 0; i < n; ++i) keys[i] = EditorOrderKey{(f64)(rng() % 8), i};  // many equal keys
        std::vector<EditorOrderKey> expect = keys;
        // std::stable_sort on the same key-only comparison gives the reference order.
        std::stable_sort(expect.begin(), expect.end(), [](const EditorOrderKey& x, const EditorOrderKey& y) { return x.key < y.key; });
        // Compare on the key only, so that entity ids show the original order of equal keys.
        editor_merge_sort(keys.data(), n, sizeof(EditorOrderKey),
                          [](const void* x, const void* y) -> b32 { return ((const EditorOrderKey*)x)->key < ((const EditorOrderKey*)y)->key; }, &a);
        for (u32 i = 0; i < n; ++i) {
            EXPECT_EQ(keys[i].key, expect[i].key) << n << " " << i;
            EXPECT_EQ(keys[i].entity, expect[i].entity) << n << " " << i;
        }
    }
    // The arena backs the allocator handed to every sort, so it is destroyed only after all sizes
    // have run.
    arena_destroy(arena);
}

TEST(EcsEditorTree, OrderPredicateSettlesTiesAndNaNByEntity) {
    // `a` and `b` tie on key 1.0. `n1` has a NaN key, which compares with nothing, so the order
    // falls to entity ids 3 and 4.
    EditorOrderKey a = {1.0, 5}, b = {1.0, 9}, n1 = {NAN, 3}, n2 = {2.0, 4};
    EXPECT_TRUE(editor_order_less(&a, &b));
    EXPECT_FALSE(editor_order_less(&b, &a));
    EXPECT_TRUE(editor_order_less(&n1, &n2));  // not comparable: lower id first
    EXPECT_FALSE(editor_order_less(&n2, &n1));
}

// ---------------------------------------------------------------------------------------------
// Drops

TEST(EcsEditorTree, DropsComputeOrders) {
    // Traced from the table: between 1 and 2 gives the midpoint 1.5. Below the last (5) gives 6,
    // and above the first (3) gives 2. Into a parent whose children hold {2, 7} gives 8, and into
    // an empty parent gives 0. Equal neighbours leave no midpoint, so the siblings are renumbered
    // by position around the dragged slot: {1, 1, 1} below the first becomes siblings 0, 2, 3 with
    // the dragged entity at 1.
    struct Case {
        const char* what;
        std::vector<f64> orders;  // siblings under the parent
        i32 target;               // sibling index; -1: the parent itself (into)
        b32 below;
        f64 expect;
        std::vector<f64> expect_siblings;  // empty: unchanged
    } cases[] = {
        {"between 1 and 2", {1, 2}, 0, 1, 1.5, {}},
        {"below the last of 5", {3, 5}, 1, 1, 6, {}},
        {"above the first of 3", {3, 5}, 0, 0, 2, {}},
        {"above the second", {1, 2}, 1, 0, 1.5, {}},
        {"between equal orders", {1, 1, 1}, 0, 1, 1, {0, 2, 3}},
        {"above equal second", {4, 4}, 1, 0, 1, {0, 2}},
        {"into a parent with children", {2, 7}, -1, 0, 8, {}},
        {"into a parent without children", {}, -1, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh world per case starts with an empty history. The final undo_can_undo check then
        // shows that exactly one step was recorded.
        EdtreeWorld f;
        EcsEntity parent = f.node("parent");
        std::vector<EcsEntity> sib;
        for (f64 o : c.orders) {
            sib.push_back(f.node(nullptr, parent));
            f.order(sib.back(), o);
        }
        // `dragged` starts as a root with no order, which reads back as NaN after the undo.
        EcsEntity dragged = f.node("dragged");
        EditorHierarchyModel m = f.model();
        // A negative target means dropping into the parent. Otherwise the drop goes beside the
        // chosen sibling, above or below it.
        if (c.target < 0) editor_hierarchy_move(f.w, dragged, parent, EDITOR_DROP_INTO, 0, &m, &f.alloc);
        else editor_hierarchy_move(f.w, dragged, sib[c.target], EDITOR_DROP_BESIDE, c.below, &m, &f.alloc);
        EXPECT_EQ(f.parent_of(dragged), parent);
        EXPECT_EQ(f.order_of(dragged), c.expect);
        for (u32 i = 0; i < sib.size(); ++i)
            EXPECT_EQ(f.order_of(sib[i]), c.expect_siblings.empty() ? c.orders[i] : c.expect_siblings[i]) << i;
        // One step undoes the whole move.
        EXPECT_TRUE(undo_can_undo(f.core->undo));
        // The single undo must also restore any orders the renumbering changed.
        undo_undo(f.core->undo);
        EXPECT_EQ(f.parent_of(dragged), 0u);
        EXPECT_TRUE(std::isnan(f.order_of(dragged)));
        for (u32 i = 0; i < sib.size(); ++i) EXPECT_EQ(f.order_of(sib[i]), c.orders[i]) << i;
        EXPECT_FALSE(undo_can_undo(f.core->undo));
    }
}

TEST(EcsEditorTree, ADropBesideAnEntityThatIsNoSiblingChangesNothing) {
    EdtreeWorld f;
    EcsEntity a = f.node("a");
    EcsEntity b = f.node("b");
    EditorHierarchyModel m = f.model();
    // Dropping an entity beside itself leaves its order unset and records no undo step.
    editor_hierarchy_move(f.w, a, a, EDITOR_DROP_BESIDE, 1, &m, &f.alloc);  // beside itself
    EXPECT_TRUE(std::isnan(f.order_of(a)));
    EXPECT_FALSE(undo_can_undo(f.core->undo));
    // Into its own descendant would close a parent cycle: refused.
    EcsEntity c = f.node("c", b);
    m = f.model();
    // `c` is a child of `b`, so the drop is refused: the parent stays 0 and no step is recorded.
    editor_hierarchy_move(f.w, b, c, EDITOR_DROP_INTO, 0, &m, &f.alloc);
    EXPECT_EQ(f.parent_of(b), 0u);
    EXPECT_FALSE(undo_can_undo(f.core->undo));
}

TEST(EcsEditorTree, AReparentKeepsTheWorldPoseAndUndoRestoresItAll) {
    EdtreeWorld f;
    EcsEntity p = f.node("p");
    f.pose(p, v3{10, 2, 0}, edtree_quat_y(90), v3{2, 2, 2});
    EcsEntity d = f.node("d");
    quat turn = edtree_quat_y(30);
    f.pose(d, v3{4, 5, 6}, turn, v3{4, 1, 2});
    f.order(d, 7);
    f.transforms();
    EditorHierarchyModel m = f.model();
    editor_hierarchy_move(f.w, d, p, EDITOR_DROP_INTO, 0, &m, &f.alloc);
    EXPECT_EQ(f.parent_of(d), p);
    const LocalTransform* local = f.get<LocalTransform>(d, "LocalTransform");
    // The parent's uniform scale of 2 divides `d`'s world scale (4, 1, 2) into the local (2, 0.5,
    // 1). Because the scale is uniform, the rotation does not mix the components.
    EXPECT_V3_NEAR(local->scale, (v3{2, 0.5f, 1}), 1e-5f);
    // The world transform is cleared first, so the checks below pass only if transforms() rebuilds
    // it from the parent and the new local transform.
    f.set(d, "WorldTransform", WorldTransform{});  // recomputed from the parent and the new local
    f.transforms();
    const WorldTransform* world = f.get<WorldTransform>(d, "WorldTransform");
    EXPECT_V3_NEAR(world->position, (v3{4, 5, 6}), 1e-4f);
    EXPECT_QUAT_NEAR(world->rotation, turn, 1e-5f);
    EXPECT_V3_NEAR(world->scale, (v3{4, 1, 2}), 1e-5f);

    // Back to the root: local equals world.
    m = f.model();
    EcsEntity other = f.node("other");
    // The model is rebuilt after `other` is created, so it contains the drop target.
    m = f.model();
    // `other` is a root, so dropping beside it removes `d`'s EcsParent. Its local transform then
    // equals its world pose.
    editor_hierarchy_move(f.w, d, other, EDITOR_DROP_BESIDE, 0, &m, &f.alloc);
    EXPECT_EQ(f.get<EcsParent>(d, "EcsParent"), nullptr);
    local = f.get<LocalTransform>(d, "LocalTransform");
    EXPECT_V3_NEAR(local->position, (v3{4, 5, 6}), 1e-4f);
    EXPECT_QUAT_NEAR(local->rotation, turn, 1e-5f);
    EXPECT_V3_NEAR(local->scale, (v3{4, 1, 2}), 1e-5f);

    // One undo brings back parent, local transform and order of the first move's result.
    undo_undo(f.core->undo);
    EXPECT_EQ(f.parent_of(d), p);
    EXPECT_V3_NEAR(f.get<LocalTransform>(d, "LocalTransform")->scale, (v3{2, 0.5f, 1}), 1e-5f);
    // The second undo goes back to the original state: no parent, order 7, and the exact local
    // values, with zero tolerance.
    undo_undo(f.core->undo);
    EXPECT_EQ(f.get<EcsParent>(d, "EcsParent"), nullptr);
    EXPECT_EQ(f.order_of(d), 7.0);
    local = f.get<LocalTransform>(d, "LocalTransform");
    EXPECT_V3_NEAR(local->position, (v3{4, 5, 6}), 0.0f);
    EXPECT_V3_NEAR(local->scale, (v3{4, 1, 2}), 0.0f);
}

TEST(EcsEditorTree, AZeroParentScaleLeavesTheLocalTransformWithOneWarning) {
    EdtreeWorld f;
    EcsEntity p = f.node("p");
    // `p`'s X scale is 0, and `q` below has an all-zero rotation. Neither parent transform can be
    // inverted.
    f.pose(p, v3{1, 0, 0}, quat_identity(), v3{0, 1, 1});
    EcsEntity q = f.node("q");
    f.pose(q, v3{1, 0, 0}, quat{0, 0, 0, 0}, v3{1, 1, 1});
    for (EcsEntity parent : {p, q}) {
        EcsEntity d = f.node("d");
        f.pose(d, v3{3, 4, 5}, quat_identity(), v3{1, 1, 1});
        EditorHierarchyModel m = f.model();
        // A fresh capture on each pass means the count is per move. Each move reparents, logs
        // exactly one "ecs_editor" line, and keeps the old local position of 3.
        LogCapture log;
        editor_hierarchy_move(f.w, d, parent, EDITOR_DROP_INTO, 0, &m, &f.alloc);
        EXPECT_EQ(log.count, 1u);
        EXPECT_STREQ(log.categories[0], "ecs_editor");
        EXPECT_EQ(f.parent_of(d), parent);
        const LocalTransform* local = f.get<LocalTransform>(d, "LocalTransform");
        EXPECT_EQ(local->position.x, 3.0f);
        EXPECT_TRUE(std::isfinite(local->scale.x));
    }
}

TEST(EcsEditorTree, AMoveWithoutAHistoryRecordsNothing) {
    EdtreeWorld f;
    // Clearing the UndoSystem resource leaves the move with no history. The fixture's own undo
    // object stays readable and must stay at 0 entries.
    ecs_resource_set(f.w, ecs_resource_find(f.w, "UndoSystem"), nullptr);
    EcsEntity a = f.node("a");
    EcsEntity b = f.node("b");
    EditorHierarchyModel m = f.model();
    editor_hierarchy_move(f.w, b, a, EDITOR_DROP_INTO, 0, &m, &f.alloc);
    EXPECT_EQ(f.parent_of(b), a);
    EXPECT_EQ(f.core->undo->count, 0u);
}

TEST(EcsEditorTree, WorldToParentLocal) {
    EdtreeWorld f;
    EcsEntity p = f.node("p");
    f.pose(p, v3{10, 0, 0}, edtree_quat_y(90), v3{2, 2, 2});
    EcsEntity c = f.node("c", p);
    v3 out;
    // (1, 0, 0) under p lands at (10, 0, -2) in the world.
    EXPECT_TRUE(editor_world_to_parent_local(f.w, c, v3{10, 0, -2}, &out));
    // Traced back: (10, 0, -2) minus the position is (0, 0, -2). Undoing the 90° turn about Y
    // gives (2, 0, 0), and dividing by the scale of 2 gives (1, 0, 0).
    EXPECT_V3_NEAR(out, (v3{1, 0, 0}), 1e-5f);
    EcsEntity root = f.node("root");
    // A root has no parent, so the world point comes back unchanged, with zero tolerance.
    EXPECT_TRUE(editor_world_to_parent_local(f.w, root, v3{1, 2, 3}, &out));
    EXPECT_V3_NEAR(out, (v3{1, 2, 3}), 0.0f);
    // A rotation that is not unit length is normalised first.
    f.pose(p, v3{0, 0, 0}, quat{0, 0, 0, 3}, v3{1, 1, 1});
    EXPECT_TRUE(editor_world_to_parent_local(f.w, c, v3{1, 2, 3}, &out));
    EXPECT_V3_NEAR(out, (v3{1, 2, 3}), 1e-6f);
    // No inverse: refused, the point handed back.
    f.pose(p, v3{0, 0, 0}, quat{0, 0, 0, 0}, v3{1, 1, 1});
    EXPECT_FALSE(editor_world_to_parent_local(f.w, c, v3{1, 2, 3}, &out));
    EXPECT_V3_NEAR(out, (v3{1, 2, 3}), 0.0f);
}
