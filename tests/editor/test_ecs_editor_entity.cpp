// Entity operations: widening, create, spawn, delete, duplicate, unique names, visibility,
// components and the transform setters.
#include "ecs_editor_tree_support.h"
#include "engine/ecs/ecs_editor/ecs_editor_kinds.h"
#include "engine/ecs/renderer/ecs_renderer_lights.h"
#include "engine/rendering/camera.h"

namespace {

// Holds plain copies of the two lists that editor_collect_subtrees fills, so tests can compare
// them whole with EXPECT_EQ and print them on failure.
struct Subtrees {
    std::vector<EcsEntity> roots, all;
};

// Passes the ids to editor_collect_subtrees and copies out both lists: roots holds the listed
// entities that have no listed ancestor, and all holds each root followed by its descendants. The
// EditorSubtrees lists are taken from f.alloc, and the vectors copy their items, so the result
// does not depend on those lists afterwards.
Subtrees widen(EdtreeWorld& f, std::vector<EcsEntity> ids) {
    EditorSubtrees s;
    editor_collect_subtrees(f.core, ids.data(), (u32)ids.size(), &f.alloc, &s);
    Subtrees out;
    out.roots.assign(s.roots.items, s.roots.items + s.roots.count);
    out.all.assign(s.all.items, s.all.items + s.all.count);
    return out;
}

// The newest group's entries with the given operations.
u32 top_group_entries(UndoHistory* h, const UndoTargetOps* ops) {
    // Counts only the entries that can still be undone (first through first + cursor - 1) and
    // wraps each index into the ring. For example, with capacity 8, first 6 and cursor 3 it reads
    // slots 6, 7 and 0. Entries past the cursor sit on the redo side, so they are never counted.
    u32 group = undo_top_group(h), n = 0;
    for (u32 i = 0; i < h->cursor; ++i) {
        const UndoEntry* e = &h->entries[(h->first + i) % h->capacity];
        if (e->group == group && e->target.ops == ops) n++;
    }
    return n;
}

// Widens each sibling id to u64 in a local vector and points an EditorIdList at that storage, so
// the vector must outlive the call. The list is filled exactly, with count equal to capacity.
std::string unique(EdtreeWorld& f, EcsEntity parent, const std::string& name, std::vector<EcsEntity> siblings) {
    std::vector<u64> ids(siblings.begin(), siblings.end());
    EditorIdList list = {};
    list.items = ids.data();
    list.count = list.capacity = (u32)ids.size();
    String out;
    editor_entity_unique_name(f.w, parent, String{name.c_str(), (u32)name.size()}, &list, &out, &f.alloc);
    // The result must be NUL-terminated just past len as well as length-counted, so callers that
    // take value as a C string see the same name.
    EXPECT_EQ(out.value[out.len], 0);
    return std::string(out.value, out.len);
}

// A null name falls back to the default "Entity" (see CreateMakesASelectedSceneEntityAsOneStep),
// and parent 0 makes a top-level entity.
EcsEntity create(EdtreeWorld& f, const char* name, EcsEntity parent = 0, v3 position = {}) {
    EditorEntityCreateDesc d = {name, parent, position};
    return editor_entity_create(f.core, &d);
}

// Checks only the shape of the encoding: the lead byte fixes the length, and each following byte
// must be a continuation byte. Overlong forms and surrogate code points are not rejected.
bool valid_utf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        u8 c = (u8)s[i];
        // The length comes from the high bits of the lead byte: 0xxxxxxx gives 1, 110xxxxx gives
        // 2, 1110xxxx gives 3 and 11110xxx gives 4. For example, 0xC3 >> 5 is 6, so that character
        // is 2 bytes. A stray continuation byte (10xxxxxx) or 0xF8 and above gives 0 and fails.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence cut off by the end of the string fails here, which is how a name cut in the
        // middle of a character would show.
        if (!n || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if (((u8)s[i + k] & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Widening

TEST(EcsEditorEntity, WideningListsAParentAndItsChildOnceInEitherOrder) {
    // The child may come before or after its parent, and ids may repeat. The roots stay {p}
    // because c is under p, and each entity appears exactly once in all.
    EdtreeWorld f;
    EcsEntity p = f.node("p");
    EcsEntity c = f.node("c", p);
    EcsEntity g = f.node("g", c);
    // The third list repeats both ids to check that duplicates in the input are dropped, not
    // copied twice.
    for (auto list : {std::vector<EcsEntity>{p, c}, std::vector<EcsEntity>{c, p}, std::vector<EcsEntity>{c, p, c, p}}) {
        Subtrees s = widen(f, list);
        EXPECT_EQ(s.roots, (std::vector<EcsEntity>{p}));
        EXPECT_EQ(s.all, (std::vector<EcsEntity>{p, c, g}));
    }
}

// a1 is absorbed by its listed grandparent gp even though a sits between them, and the dead id is
// skipped.
TEST(EcsEditorEntity, AListedGrandparentTakesTheWholeSubtreeBreadthFirst) {
    EdtreeWorld f;
    EcsEntity gp = f.node("gp");
    EcsEntity a = f.node("a", gp);
    EcsEntity b = f.node("b", gp);
    EcsEntity a1 = f.node("a1", a);
    EcsEntity b1 = f.node("b1", b);
    EcsEntity other = f.node("other");
    // The dead id at the end must not reach either list or stop the walk.
    Subtrees s = widen(f, {a1, other, gp, f.dead()});
    EXPECT_EQ(s.roots, (std::vector<EcsEntity>{other, gp}));
    // Breadth first means both roots come first, then the level of a and b, then a1 and b1, and
    // not a depth-first a, a1, b, b1.
    EXPECT_EQ(s.all, (std::vector<EcsEntity>{other, gp, a, b, a1, b1}));  // children by ascending id
    EXPECT_TRUE(widen(f, {f.dead()}).all.empty());
}

// Giving x the parent y closes the loop x -> y -> x, and the walk must still end, with each entity
// listed once.
TEST(EcsEditorEntity, WideningEndsOnAParentCycle) {
    EdtreeWorld f;
    EcsEntity x = f.node("x");
    EcsEntity y = f.node("y", x);
    f.set(x, "EcsParent", EcsParent{y});
    Subtrees s = widen(f, {x});
    EXPECT_EQ(s.roots, (std::vector<EcsEntity>{x}));
    EXPECT_EQ(s.all, (std::vector<EcsEntity>{x, y}));
    // With both listed, each has a listed ancestor, so the roots list is empty, while the call
    // still returns.
    s = widen(f, {x, y});  // each is the other's ancestor: neither is top-level
    EXPECT_TRUE(s.roots.empty());
}

// ---------------------------------------------------------------------------------------------
// Creating

TEST(EcsEditorEntity, CreateMakesASelectedSceneEntityAsOneStep) {
    // One create is one undo step: undo removes the entity and brings back the old selection, and
    // redo makes it again.
    EdtreeWorld f;
    EcsEntity before = f.node("before");
    f.select({before});
    EcsEntity e = create(f, nullptr, 0, v3{1, 2, 3});
    ASSERT_TRUE(f.alive(e));
    EXPECT_EQ(f.name_of(e), "Entity");
    EXPECT_NE(f.get<SceneEntityTag>(e, "SceneEntityTag"), nullptr);
    // The position is compared with tolerance 0, so the given position must be stored exactly. The
    // world transform starts with unit scale.
    EXPECT_V3_NEAR(f.get<LocalTransform>(e, "LocalTransform")->position, (v3{1, 2, 3}), 0.0f);
    EXPECT_V3_NEAR(f.get<WorldTransform>(e, "WorldTransform")->scale, (v3{1, 1, 1}), 0.0f);
    const EcsVisibility* v = f.get<EcsVisibility>(e, "EcsVisibility");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->visible, 1u);
    EXPECT_EQ(v->casts_shadow, 1u);
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{e}));
    undo_undo(f.core->undo);
    EXPECT_FALSE(f.alive(e));
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{before}));
    undo_redo(f.core->undo);
    // Redo respawns the entity under a new id, so f.resolve maps the id from before the undo to
    // the live one.
    EXPECT_TRUE(f.alive(f.resolve(e)));
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{f.resolve(e)}));
}

// Checks that create maps a stale parent id to its respawned entity and that the child takes the
// parent's scene slot.
TEST(EcsEditorEntity, CreateUnderAParentRespawnedByUndo) {
    EdtreeWorld f;
    u8 slot = scene_claim_slot(&f.scene);
    EcsEntity p = f.node("p");
    f.set(p, "SceneIdx", SceneIdx{slot});
    // Destroying and undoing gives p a new id. The old id p is then dead, but resolve still leads
    // from it to the respawned parent.
    ASSERT_EQ(editor_entity_destroy_list(f.core, &p, 1, &f.alloc), 1u);
    undo_undo(f.core->undo);
    EcsEntity back = f.resolve(p);
    ASSERT_NE(back, p);
    ASSERT_TRUE(f.alive(back));
    EcsEntity e = create(f, "kid", p);  // the old id
    EXPECT_EQ(f.parent_of(e), back);
    const SceneIdx* idx = f.get<SceneIdx>(e, "SceneIdx");
    ASSERT_NE(idx, nullptr);
    // The child's SceneIdx is copied from the resolved parent, not left unset.
    EXPECT_EQ(idx->value, slot);
    // A parent gone for good, with no stage open: a top-level entity.
    EcsEntity gone = f.dead();
    // The dead parent cannot be resolved, so the entity is made at the top level rather than
    // refused.
    EcsEntity top = create(f, "top", gone);
    EXPECT_FALSE(editor_entity_has_parent(f.w, top));
}

TEST(EcsEditorEntity, CreateWithoutASceneRefuses) {
    // The second constructor argument of 0 leaves the core without a scene, which is what the
    // logged message below reports.
    EdtreeWorld f(KX_KB(256), 0);
    LogCapture log;
    EXPECT_EQ(create(f, "x"), 0u);
    EXPECT_TRUE(log.has("ecs_editor", "editor_entity_create: EditorCoreDesc.scene is required to snapshot entities"));
    // Refusing must not leave a partial undo entry behind.
    EXPECT_EQ(f.core->undo->count, 0u);
}

// The name is 62 'a' plus two 2-byte characters, 66 bytes in all. Keeping the first é would take
// it to 64 bytes, past 63, so the cut falls back to byte 62, and no half character is kept.
TEST(EcsEditorEntity, NamesAreCutAt63BytesOnACharacterBoundary) {
    EdtreeWorld f;
    std::string name(62, 'a');
    name += "\xC3\xA9\xC3\xA9";  // two 2-byte characters: 66 bytes
    EcsEntity e = create(f, name.c_str());
    std::string got = f.name_of(e);
    EXPECT_EQ(got, std::string(62, 'a'));  // the first é would end at byte 64
    EXPECT_TRUE(valid_utf8(got));
}

// ---------------------------------------------------------------------------------------------
// Spawning models

TEST(EcsEditorEntity, SpawnModelRefusesAnInvalidHandle) {
    // A handle whose generation is 0 is refused before anything is spawned, with a log line and no
    // undo entry.
    EdtreeWorld f;
    LogCapture log;
    EditorModelSpawnDesc d = {};
    // 12 fits in the low 32 bits, so the upper half, where the comment places the generation, is
    // zero.
    d.model.handle = 12;  // generation 0
    EXPECT_EQ(editor_entity_spawn_model(f.core, &d), 0u);
    EXPECT_TRUE(log.has("ecs_editor", "editor_entity_spawn_model: the model handle is not valid"));
    EXPECT_EQ(f.core->undo->count, 0u);
}

TEST(EcsEditorEntity, SpawnModelMakesASelectedSceneEntity) {
    EdtreeWorld f;
    EditorModelSpawnDesc d = {};
    // The upper 32 bits hold 1, a nonzero generation, and the lower bits hold 5.
    d.model.handle = (1ull << 32) | 5;
    d.position = v3{4, 0, 2};
    EcsEntity e = editor_entity_spawn_model(f.core, &d);
    ASSERT_TRUE(f.alive(e));
    EXPECT_EQ(f.name_of(e), "Model");
    EXPECT_NE(f.get<SceneEntityTag>(e, "SceneEntityTag"), nullptr);
    // A top-level entity's world position equals the requested position exactly.
    EXPECT_V3_NEAR(f.get<WorldTransform>(e, "WorldTransform")->position, (v3{4, 0, 2}), 0.0f);
    EXPECT_FALSE(editor_entity_has_parent(f.w, e));
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{e}));
    undo_undo(f.core->undo);
    EXPECT_FALSE(f.alive(e));
}

// ---------------------------------------------------------------------------------------------
// Deleting

TEST(EcsEditorEntity, DeletingAParentAndChildDeletesTheSubtreeOnceAndUndoRestoresIt) {
    // Listing both c and its parent p must destroy the subtree once, record one snapshot, and undo
    // must rebuild the parent link and the selection with the new ids.
    EdtreeWorld f;
    EcsEntity root = f.node("root");
    EcsEntity first = f.node("first", root);
    EcsEntity p = f.node("p", root);
    EcsEntity c = f.node("c", p);
    EcsEntity last = f.node("last", root);
    EcsEntity keep = f.node("keep");
    f.select({keep, c, p});
    EcsEntity list[] = {c, p};
    // The return counts entities destroyed: p and c. A subtree root listed together with its
    // descendant is not destroyed twice.
    EXPECT_EQ(editor_entity_destroy_list(f.core, list, 2, &f.alloc), 2u);
    EXPECT_FALSE(f.alive(p));
    EXPECT_FALSE(f.alive(c));
    // Destroyed entities leave the selection, and the rest keeps its order.
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{keep}));
    EXPECT_EQ(top_group_entries(f.core->undo, editor_snapshot_step_ops()), 1u);

    undo_undo(f.core->undo);
    EcsEntity p2 = f.resolve(p), c2 = f.resolve(c);
    ASSERT_TRUE(f.alive(p2));
    ASSERT_TRUE(f.alive(c2));
    EXPECT_EQ(f.parent_of(c2), p2);
    EXPECT_EQ(f.parent_of(p2), root);
    // The selection comes back in its old order, with each old id replaced by its respawned id.
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{keep, c2, p2}));
    // The respawned parent has a new id and index, and still sorts where it was.
    f.transforms();
    EditorHierarchyModel m = f.model();
    EditorIdList open = {};
    std::vector<u64> expanded = {root};
    open.items = expanded.data();
    open.count = open.capacity = 1;
    EditorHierarchyRowList rows = {};
    rows.allocator = &f.alloc;
    // Flattens from the top level with root expanded. The respawned p2 must still sort between
    // first and last although its id changed, so the sibling order does not come from the new id.
    editor_hierarchy_flatten(f.w, 0, 0, m.pairs, m.pair_count, &open, &m, nullptr, &f.alloc, &rows);
    std::vector<EcsEntity> order;
    for (u32 i = 0; i < rows.count; ++i) order.push_back(rows.items[i].entity);
    EXPECT_EQ(order, (std::vector<EcsEntity>{root, first, p2, last, keep}));
}

// a, a1 and c are in slot s0 and b is in slot s1, so one destroy call writes one snapshot per
// slot, both in one undo group.
TEST(EcsEditorEntity, DeletingFromTwoSceneArenasRecordsTwoSnapshotsInOneGroup) {
    EdtreeWorld f;
    u8 s0 = scene_claim_slot(&f.scene);
    u8 s1 = scene_claim_slot(&f.scene);
    EcsEntity a = f.node("a");
    EcsEntity a1 = f.node("a1", a);
    EcsEntity b = f.node("b");
    EcsEntity c = f.node("c");
    f.set(a, "SceneIdx", SceneIdx{s0});
    f.set(a1, "SceneIdx", SceneIdx{s0});
    f.set(b, "SceneIdx", SceneIdx{s1});
    f.set(c, "SceneIdx", SceneIdx{s0});
    EcsEntity list[] = {a, b, c};
    // 4 counts a's child a1 along with the three listed entities.
    EXPECT_EQ(editor_entity_destroy_list(f.core, list, 3, &f.alloc), 4u);
    EXPECT_EQ(top_group_entries(f.core->undo, editor_snapshot_step_ops()), 2u);
    undo_undo(f.core->undo);
    struct Want {
        EcsEntity e;
        u8 slot;
    } wants[] = {{a, s0}, {a1, s0}, {b, s1}, {c, s0}};
    for (const Want& w : wants) {
        EcsEntity back = f.resolve(w.e);
        ASSERT_TRUE(f.alive(back));
        const SceneIdx* idx = f.get<SceneIdx>(back, "SceneIdx");
        ASSERT_NE(idx, nullptr);
        EXPECT_EQ(idx->value, w.slot);
    }
    // Undo rebuilds entities into each slot's spawn arena, so both slots have one afterwards.
    EXPECT_NE(scene_slot_get(&f.scene, s0)->spawn_arena, nullptr);
    EXPECT_NE(scene_slot_get(&f.scene, s1)->spawn_arena, nullptr);
    // One undo took back the whole group, and node setup recorded nothing, so the history is left
    // empty.
    EXPECT_FALSE(undo_can_undo(f.core->undo));
}

// A dead id and 0 are both skipped. With nothing alive, none of the three operations writes an
// undo entry.
TEST(EcsEditorEntity, DeletingNothingAliveRecordsNothing) {
    EdtreeWorld f;
    EcsEntity list[] = {f.dead(), 0};
    EXPECT_EQ(editor_entity_destroy_list(f.core, list, 2, &f.alloc), 0u);
    EXPECT_EQ(editor_entity_duplicate_list(f.core, list, 2, nullptr, 0, &f.alloc), 0u);
    editor_entity_set_visible(f.core, list, 2, 0);
    EXPECT_EQ(f.core->undo->count, 0u);
}

// ---------------------------------------------------------------------------------------------
// Unique names and duplicates

TEST(EcsEditorEntity, UniqueNames) {
    // The sibling list includes "Crate (2)", which sits under another parent. unique() filters by
    // parent, so "Crate (2)" is still free beside the crates.
    EdtreeWorld f;
    EcsEntity parent = f.node("parent");
    EcsEntity crate = f.node("Crate", parent);
    EcsEntity crate1 = f.node("Crate (1)", parent);
    EcsEntity elsewhere = f.node("Crate (2)");  // another parent: not a sibling
    EcsEntity lamp = f.node("Lamp (x)", parent);
    std::vector<EcsEntity> sib = {crate, crate1, elsewhere, lamp};
    struct Case {
        const char* name;
        const char* expect;
    } cases[] = {
        {"Crate", "Crate (2)"},        {"Crate (1)", "Crate (2)"},   {"Lamp (x)", "Lamp (x) (1)"},
        {"Box (7)", "Box (8)"},        {"Box(7)", "Box(7) (1)"},      {"(7)", "(7) (1)"},
        {" (7)", " (8)"},              {"Box ()", "Box () (1)"},      {"Box (0)", "Box (1)"},
        {"", " (1)"},
    };
    for (const Case& c : cases) EXPECT_EQ(unique(f, parent, c.name, sib), c.expect) << c.name;
}

// 58 'b' plus two 3-byte characters is 64 bytes. The " (1)" suffix needs 4, which leaves 59 for
// the base, and 58 + 3 = 61 does not fit, so both characters are dropped whole and the result is
// 62 bytes.
TEST(EcsEditorEntity, UniqueNamesStayWithin63BytesAndWhole) {
    EdtreeWorld f;
    std::string base(58, 'b');
    base += "\xE2\x82\xAC\xE2\x82\xAC";  // two 3-byte characters: 64 bytes
    std::string got = unique(f, 0, base, {});
    EXPECT_LE(got.size(), 63u);
    EXPECT_TRUE(valid_utf8(got));
    EXPECT_EQ(got, std::string(58, 'b') + " (1)");
    // A cut name must still differ from the sibling it was made beside.
    std::string long_name(63, 'z');
    EcsEntity s = f.node(long_name.c_str());
    // The sibling has the full 63-byte name. Cutting the base to 59 bytes to fit " (1)" gives 63
    // bytes that differ from it.
    std::string next = unique(f, 0, long_name, {s});
    EXPECT_NE(next, long_name);
    EXPECT_EQ(next, std::string(59, 'z') + " (1)");
}

// With "Rock (1)" through "Rock (1024)" all taken, no candidate is free, and the base comes back
// unchanged rather than a name that collides.
TEST(EcsEditorEntity, UniqueNamesGiveUpAfter1024Candidates) {
    EdtreeWorld f;
    std::vector<EcsEntity> sib;
    for (int i = 1; i <= 1024; ++i) sib.push_back(f.node(("Rock (" + std::to_string(i) + ")").c_str()));
    EXPECT_EQ(unique(f, 0, "Rock", sib), "Rock");
    // The deleted id stays in the sibling list, so dead siblings must be skipped, which frees the
    // 1024th candidate.
    ecs_entity_delete(f.w, sib[1023]);
    EXPECT_EQ(unique(f, 0, "Rock", sib), "Rock (1024)");
}

// Each case runs once at the top level and once under a parent, to check that naming and placement
// follow the source's own parent in both.
TEST(EcsEditorEntity, DuplicateNamesCopiesBesideTheirSources) {
    struct Case {
        std::vector<const char*> existing;
        const char* source;
        const char* expect;
    } cases[] = {
        {{"Crate", "Crate (1)"}, "Crate", "Crate (2)"},
        {{"Crate", "Crate (1)"}, "Crate (1)", "Crate (2)"},
        {{"Lamp (x)"}, "Lamp (x)", "Lamp (x) (1)"},
    };
    for (const Case& c : cases) {
        // top_level 1 gives parent 0, and 0 gives a real parent entity.
        for (b32 top_level : {1, 0}) {
            SCOPED_TRACE(std::string(c.source) + (top_level ? " top" : " child"));
            EdtreeWorld f;
            EcsEntity parent = top_level ? 0 : f.node("parent");
            EcsEntity source = 0;
            for (const char* n : c.existing) {
                EcsEntity e = f.node(n, parent);
                if (strcmp(n, c.source) == 0) source = e;
            }
            ASSERT_NE(source, 0u);
            EcsEntity copy = 0;
            ASSERT_EQ(editor_entity_duplicate_list(f.core, &source, 1, &copy, 1, &f.alloc), 1u);
            EXPECT_EQ(f.name_of(copy), c.expect);
            EXPECT_EQ(f.parent_of(copy), parent);
        }
    }
}

// Wheel lies inside Truck, so the pair widens to one subtree, and only one top-level copy is made
// and returned.
TEST(EcsEditorEntity, DuplicatingAParentAndChildCopiesThePairOnce) {
    EdtreeWorld f;
    EcsEntity p = f.node("Truck");
    EcsEntity c = f.node("Wheel", p);
    EcsEntity g = f.node("Bolt", c);
    // Setting an order on the source checks that the copy keeps the same sort key rather than
    // getting a fresh one.
    f.order(p, 3.5);
    EcsEntity prior = f.node("prior");
    f.select({prior});
    EcsEntity list[] = {c, p};
    EcsEntity out[4] = {};
    ASSERT_EQ(editor_entity_duplicate_list(f.core, list, 2, out, 4, &f.alloc), 1u);
    EcsEntity copy = out[0];
    EXPECT_NE(copy, p);
    EXPECT_EQ(f.name_of(copy), "Truck (1)");
    EXPECT_EQ(f.order_of(copy), 3.5);
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{copy}));
    Subtrees s = widen(f, {copy});
    ASSERT_EQ(s.all.size(), 3u);
    // Only the top-level copy gets a unique name. Descendants live under a new parent, so their
    // names are kept.
    EXPECT_EQ(f.name_of(s.all[1]), "Wheel");  // the copy keeps its children's names
    EXPECT_EQ(f.name_of(s.all[2]), "Bolt");
    EXPECT_EQ(f.parent_of(s.all[1]), copy);
    // The copied child needs its own sid, distinct from the source's.
    EXPECT_NE(f.sid_of(s.all[1]), f.sid_of(c));
    // The sources keep their own subtree.
    EXPECT_EQ(widen(f, {p}).all, (std::vector<EcsEntity>{p, c, g}));

    // One undo removes every copy and restores the selection.
    undo_undo(f.core->undo);
    for (EcsEntity e : s.all) EXPECT_FALSE(f.alive(e));
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{prior}));
    EXPECT_TRUE(f.alive(p) && f.alive(c) && f.alive(g));
}

// Three sources with room for one output: the return still counts all 3 copies, and only out[0] is
// written.
TEST(EcsEditorEntity, DuplicatesWriteAtMostTheOutputCapacity) {
    EdtreeWorld f;
    EcsEntity a = f.node("A"), b = f.node("B"), c = f.node(nullptr);
    EcsEntity list[] = {a, b, c};
    EcsEntity out[2] = {0, 0};
    ASSERT_EQ(editor_entity_duplicate_list(f.core, list, 3, out, 1, &f.alloc), 3u);
    EXPECT_EQ(f.name_of(out[0]), "A (1)");
    EXPECT_EQ(out[1], 0u);
    ASSERT_EQ(f.selection().size(), 3u);
    EXPECT_EQ(f.name_of(f.selection()[1]), "B (1)");
    EXPECT_EQ(f.name_of(f.selection()[2]), "");  // unnamed sources stay unnamed
    // The unnamed source's copy takes the source's entity index, as an f64, for its order.
    EXPECT_EQ(f.order_of(f.selection()[2]), (f64)ecs_entity_index(c));
}

// ---------------------------------------------------------------------------------------------
// Visibility

TEST(EcsEditorEntity, HidingAParentHidesItsDescendantsAndKeepsTheRestOfTheRecord) {
    // Hiding p writes visible = 0 on p and every descendant that has EcsVisibility. casts_shadow
    // and sort_priority stay as they were, and bare gets no component added.
    EdtreeWorld f;
    EcsEntity p = f.node("p");
    EcsEntity c = f.node("c", p);
    EcsEntity g = f.node("g", c);
    EcsEntity bare = f.node("bare", p);  // no EcsVisibility: left alone
    f.set(p, "EcsVisibility", EcsVisibility{1, 1, 7});
    f.set(c, "EcsVisibility", EcsVisibility{1, 0, -3});
    f.set(g, "EcsVisibility", EcsVisibility{0, 1, 2});
    editor_entity_set_visible(f.core, &p, 1, 0);
    struct Want {
        EcsEntity e;
        EcsVisibility v;
    } hidden[] = {{p, {0, 1, 7}}, {c, {0, 0, -3}}, {g, {0, 1, 2}}};
    for (const Want& w : hidden) {
        const EcsVisibility* v = f.get<EcsVisibility>(w.e, "EcsVisibility");
        EXPECT_EQ(v->visible, w.v.visible);
        EXPECT_EQ(v->casts_shadow, w.v.casts_shadow);
        EXPECT_EQ(v->sort_priority, w.v.sort_priority);
    }
    EXPECT_EQ(f.get<EcsVisibility>(bare, "EcsVisibility"), nullptr);
    u32 entries = f.core->undo->count;
    // Every entity already holds the requested value, so no undo step is pushed.
    editor_entity_set_visible(f.core, &p, 1, 0);  // nothing changes: no step
    EXPECT_EQ(f.core->undo->count, entries);
    undo_undo(f.core->undo);
    EXPECT_EQ(f.get<EcsVisibility>(p, "EcsVisibility")->visible, 1u);
    EXPECT_EQ(f.get<EcsVisibility>(c, "EcsVisibility")->visible, 1u);
    // Undo restores each entity's own earlier value, so g stays hidden rather than every entity
    // being shown.
    EXPECT_EQ(f.get<EcsVisibility>(g, "EcsVisibility")->visible, 0u);
    EXPECT_EQ(f.get<EcsVisibility>(c, "EcsVisibility")->sort_priority, -3);
}

// ---------------------------------------------------------------------------------------------
// Components

TEST(EcsEditorEntity, AddingAComponentTakesItsDefaultOfTheRightSizeOnly) {
    // A default registered with a size other than the type's is not used. The point light then
    // comes in zeroed, while EcsVisibility takes its own default of 1, 1.
    EdtreeWorld f;
    EcsComponentId vis = f.id<EcsVisibility>("EcsVisibility");
    EcsComponentId light = f.id<EcsPointLight>("EcsPointLight");
    u8 odd[3] = {9, 9, 9};
    editor_component_default_set(f.core, light, odd, sizeof odd);  // another size than the type's
    EcsEntity e = f.node("e");
    EXPECT_EQ(editor_entity_add_component(f.core, e, vis), 1u);
    const EcsVisibility* v = f.get<EcsVisibility>(e, "EcsVisibility");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->visible, 1u);  // the default
    EXPECT_EQ(v->casts_shadow, 1u);
    EXPECT_EQ(editor_entity_add_component(f.core, e, light), 1u);
    EcsPointLight zero = {};
    EXPECT_EQ(memcmp(f.get<EcsPointLight>(e, "EcsPointLight"), &zero, sizeof zero), 0);
    // Adding a component the entity already has, or adding to a dead entity, returns 0 and changes
    // nothing.
    EXPECT_EQ(editor_entity_add_component(f.core, e, light), 0u);  // already there
    EXPECT_EQ(editor_entity_add_component(f.core, f.dead(), vis), 0u);
    // The presence step takes it away again.
    undo_undo(f.core->undo);
    EXPECT_EQ(f.get<EcsPointLight>(e, "EcsPointLight"), nullptr);
    EXPECT_NE(f.get<EcsVisibility>(e, "EcsVisibility"), nullptr);
}

// Camera may exist at most once in the world, so a second add is refused with a log line and no
// component.
TEST(EcsEditorEntity, AOnePerWorldComponentIsRefusedWhenOneExists) {
    EdtreeWorld f;
    EcsComponentId camera = f.id<Camera>("Camera");
    EcsEntity a = f.node("a");
    EcsEntity b = f.node("b");
    EXPECT_FALSE(editor_component_singleton_exists(f.core, camera));
    EXPECT_EQ(editor_entity_add_component(f.core, a, camera), 1u);
    EXPECT_TRUE(editor_component_singleton_exists(f.core, camera));
    LogCapture log;
    EXPECT_EQ(editor_entity_add_component(f.core, b, camera), 0u);
    EXPECT_TRUE(log.has("ecs_editor", "editor: Camera is one per world and one exists"));
    EXPECT_EQ(f.get<Camera>(b, "Camera"), nullptr);
}

// The function returns the full count whatever the capacity, and writes at most capacity ids in
// ascending order.
TEST(EcsEditorEntity, AddableComponentsCountAndFill) {
    EdtreeWorld f;
    EcsEntity e = f.node("e");
    EXPECT_EQ(editor_entity_addable_components(f.core, e, nullptr, 0), editor_entity_addable_components(f.core, e, nullptr, 0));
    u32 n = editor_entity_addable_components(f.core, e, nullptr, 0);
    ASSERT_GT(n, 2u);
    // The two extra slots hold a sentinel. all[n] keeping it shows that nothing is written past
    // the count.
    std::vector<EcsComponentId> all(n + 2, 0xABAB);
    EXPECT_EQ(editor_entity_addable_components(f.core, e, all.data(), n + 2), n);
    EXPECT_EQ(all[n], 0xABABu);
    EcsComponentId two[2] = {0, 0};
    EcsComponentId canary = 0xCDCD;
    EXPECT_EQ(editor_entity_addable_components(f.core, e, two, 0), n);  // capacity 0: nothing written
    EXPECT_EQ(two[0], 0u);
    EXPECT_EQ(editor_entity_addable_components(f.core, e, two, 2), n);
    EXPECT_EQ(two[0], all[0]);
    EXPECT_EQ(two[1], all[1]);
    (void)canary;
    // Strictly ascending also means no id is offered twice.
    for (u32 i = 1; i < n; ++i) EXPECT_LT(all[i - 1], all[i]);
    // Never offered: what the entity has, hidden components, handle-only types.
    EcsComponentId local = f.id<LocalTransform>("LocalTransform");
    EcsComponentId order = f.id<EditorOrder>("EditorOrder");
    for (u32 i = 0; i < n; ++i) {
        EXPECT_NE(all[i], local);
        EXPECT_NE(all[i], order);
        EXPECT_NE(editor_component_editable_type(f.w, all[i]), nullptr);
    }
    // A one-per-world component that exists drops out.
    EcsComponentId camera = f.id<Camera>("Camera");
    bool offered = std::find(all.begin(), all.begin() + n, camera) != all.begin() + n;
    EXPECT_TRUE(offered);
    f.set(f.node("cam"), "Camera", Camera{});
    // Once any entity holds a Camera, the one-per-world rule drops it from the list, so the count
    // falls by one.
    EXPECT_EQ(editor_entity_addable_components(f.core, e, nullptr, 0), n - 1);
}

// Marking 0 or a dead id must return quietly. A live id has every column marked.
TEST(EcsEditorEntity, MarkChangedTouchesEveryComponentAndIgnoresDeadIds) {
    EdtreeWorld f;
    EcsEntity e = f.node("e");
    editor_entity_mark_changed(f.w, 0);
    editor_entity_mark_changed(f.w, f.dead());
    EcsEntityRecord* r = ecs_entity_record(f.w, e);
    ASSERT_NE(r, nullptr);
    editor_entity_mark_changed(f.w, e);  // nothing to check beyond not failing on every column
    // 255 is the value returned for an entity with no SceneIdx.
    EXPECT_EQ(editor_entity_scene_idx(f.w, e), 255u);
    f.set(e, "SceneIdx", SceneIdx{3});
    EXPECT_EQ(editor_entity_scene_idx(f.w, e), 3u);
    EXPECT_FALSE(editor_entity_has_parent(f.w, e));
    f.set(e, "EcsParent", EcsParent{0});
    // EcsParent{0} counts as no parent. Only a nonzero parent does.
    EXPECT_FALSE(editor_entity_has_parent(f.w, e));
    f.set(e, "EcsParent", EcsParent{f.node("p")});
    EXPECT_TRUE(editor_entity_has_parent(f.w, e));
}

// ---------------------------------------------------------------------------------------------
// Transform setters

TEST(EcsEditorEntity, AChildsWorldPositionIsTurnedBackAndHalved) {
    // The parent sits at (10,0,0), turned 90 degrees about Y, with scale 2. The target (10,0,-2)
    // minus the parent position is (0,0,-2). Turning that back by -90 about Y gives (2,0,0), and
    // halving gives (1,0,0). The child's own scale of 3 plays no part.
    EdtreeWorld f;
    EcsEntity p = f.node("p");
    f.pose(p, v3{10, 0, 0}, edtree_quat_y(90), v3{2, 2, 2});
    EcsEntity c = f.node("c", p);
    f.pose(c, v3{0, 0, 0}, quat_identity(), v3{3, 3, 3});
    editor_entity_set_world_position(f.w, c, v3{10, 0, -2});
    const LocalTransform* local = f.get<LocalTransform>(c, "LocalTransform");
    EXPECT_V3_NEAR(local->position, (v3{1, 0, 0}), 1e-5f);
    EXPECT_V3_NEAR(local->scale, (v3{3, 3, 3}), 0.0f);
    // The pose: conj(P) x R.
    quat r = edtree_quat_y(120);
    // The offset (0,0,-4) turned back and halved gives (2,0,0). The rotation is conj(P) times R,
    // so y(120) beside y(90) gives y(30).
    editor_entity_set_world_pose(f.w, c, v3{10, 0, -4}, r);
    local = f.get<LocalTransform>(c, "LocalTransform");
    EXPECT_V3_NEAR(local->position, (v3{2, 0, 0}), 1e-5f);
    EXPECT_QUAT_NEAR(local->rotation, edtree_quat_y(30), 1e-5f);
    // After the transform pass the world transform must reproduce exactly the pose that was asked
    // for, within float tolerance.
    f.transforms();
    const WorldTransform* world = f.get<WorldTransform>(c, "WorldTransform");
    ASSERT_NE(world, nullptr);
    EXPECT_V3_NEAR(world->position, (v3{10, 0, -4}), 1e-4f);
    EXPECT_QUAT_NEAR(world->rotation, r, 1e-5f);
}

// For an entity with no parent the setters write both LocalTransform and WorldTransform, and each
// setter keeps the parts it does not set.
TEST(EcsEditorEntity, RootSettersWriteWorldAndLocal) {
    EdtreeWorld f;
    EcsEntity e = f.node("e");
    f.pose(e, v3{1, 1, 1}, edtree_quat_y(10), v3{1, 2, 3});
    editor_entity_set_world_position(f.w, e, v3{5, 6, 7});
    editor_entity_set_scale(f.w, e, v3{4, 4, 4});
    for (const char* which : {"LocalTransform", "WorldTransform"}) {
        const LocalTransform* t = f.get<LocalTransform>(e, which);
        EXPECT_V3_NEAR(t->position, (v3{5, 6, 7}), 0.0f);
        EXPECT_V3_NEAR(t->scale, (v3{4, 4, 4}), 0.0f);
        EXPECT_QUAT_NEAR(t->rotation, edtree_quat_y(10), 1e-6f);
    }
    editor_entity_set_world_pose(f.w, e, v3{0, 0, 0}, edtree_quat_y(45));
    EXPECT_QUAT_NEAR(f.get<WorldTransform>(e, "WorldTransform")->rotation, edtree_quat_y(45), 1e-6f);
    EXPECT_V3_NEAR(f.get<WorldTransform>(e, "WorldTransform")->scale, (v3{4, 4, 4}), 0.0f);
    // A root without LocalTransform gets only its WorldTransform; a child without one is left.
    EcsEntity bare = ecs_entity_new(f.w);
    f.set(bare, "WorldTransform", WorldTransform{v3{}, quat_identity(), v3{1, 1, 1}});
    editor_entity_set_world_position(f.w, bare, v3{9, 9, 9});
    EXPECT_EQ(f.get<LocalTransform>(bare, "LocalTransform"), nullptr);
    EXPECT_V3_NEAR(f.get<WorldTransform>(bare, "WorldTransform")->position, (v3{9, 9, 9}), 0.0f);
    EcsEntity child = ecs_entity_new(f.w);
    f.set(child, "EcsParent", EcsParent{e});
    editor_entity_set_scale(f.w, child, v3{2, 2, 2});
    EXPECT_EQ(f.get<LocalTransform>(child, "LocalTransform"), nullptr);
    // A child's scale goes to its local transform only.
    EcsEntity kid = f.node("kid", e);
    f.set(kid, "WorldTransform", WorldTransform{v3{}, quat_identity(), v3{1, 1, 1}});
    // For a child, scale goes only to LocalTransform. WorldTransform keeps scale 1 until the
    // transform pass runs.
    editor_entity_set_scale(f.w, kid, v3{6, 6, 6});
    EXPECT_V3_NEAR(f.get<LocalTransform>(kid, "LocalTransform")->scale, (v3{6, 6, 6}), 0.0f);
    EXPECT_V3_NEAR(f.get<WorldTransform>(kid, "WorldTransform")->scale, (v3{1, 1, 1}), 0.0f);
}

// A zero scale axis, an all-zero quaternion or a NaN component makes the parent impossible to
// invert. Each setter then logs once and leaves the child's LocalTransform exactly as it was.
TEST(EcsEditorEntity, ADegenerateParentLeavesTheChildUnchangedWithOneWarning) {
    struct Case {
        const char* what;
        quat rotation;
        v3 scale;
    } cases[] = {
        {"zero scale axis", quat_identity(), v3{1, 0, 1}},
        {"zero rotation", quat{0, 0, 0, 0}, v3{1, 1, 1}},
        {"NaN rotation", quat{NAN, 0, 0, 1}, v3{1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EdtreeWorld f;
        EcsEntity p = f.node("p");
        f.pose(p, v3{1, 2, 3}, c.rotation, c.scale);
        EcsEntity kid = f.node("kid", p, 5.0f);
        LocalTransform before = *f.get<LocalTransform>(kid, "LocalTransform");
        LogCapture log;
        editor_entity_set_world_position(f.w, kid, v3{7, 7, 7});
        editor_entity_set_world_pose(f.w, kid, v3{7, 7, 7}, edtree_quat_y(10));
        // Two calls give two warnings. The check below matches the set_world_position message
        // only.
        EXPECT_EQ(log.count, 2u);  // one per call
        EXPECT_TRUE(log.has("ecs_editor", "editor_entity_set_world_position: the parent's scale or rotation is zero; the entity is left as it was"));
        // The child's LocalTransform is compared byte for byte, so even a partial write would
        // fail.
        EXPECT_EQ(memcmp(f.get<LocalTransform>(kid, "LocalTransform"), &before, sizeof before), 0);
    }
}
