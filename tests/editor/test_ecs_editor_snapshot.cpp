// Entity snapshots: the full and light records, delete and undo and redo under new ids with every
// earlier id resolving to the newest, parents that survive, scene slots to respawn into, steps too
// big for the history, the scene precondition, and replayed records whose lengths do not hold.
#include "ecs_editor_sel_support.h"
#include "engine/scene/scene_snapshot.h"

namespace {

// The header is copied out with memcpy, so the record bytes can be read at any alignment; the
// records put their pairs right after a 16-byte header.
EditorSnapshotHeader header_of(const u8* record) {
    EditorSnapshotHeader h;
    memcpy(&h, record, sizeof h);
    return h;
}

// This reads pair_count 16-byte pairs starting at offset 16. With a count of zero the memcpy is
// skipped, because an empty vector's data() need not point anywhere.
std::vector<EditorSnapshotPair> pairs_of(const u8* record) {
    EditorSnapshotHeader h = header_of(record);
    std::vector<EditorSnapshotPair> out(h.pair_count);
    if (h.pair_count) memcpy(out.data(), record + 16, 16ull * h.pair_count);
    return out;
}

// This returns null when the entity has no EcsChildren; has_child reads null as having no
// children.
const EcsChildren* children_of(EdselWorld& f, EcsEntity e) { return f.get<EcsChildren>(e, "EcsChildren"); }

bool has_child(EdselWorld& f, EcsEntity parent, EcsEntity child) {
    const EcsChildren* c = children_of(f, parent);
    for (u32 i = 0; c && i < c->count; ++i)
        if (c->entities[i] == child) return true;
    return false;
}

// This returns 0 for an entity with no EcsParent, which is the value the tests compare top-level
// entities against.
EcsEntity parent_of(EdselWorld& f, EcsEntity e) {
    const EcsParent* p = f.get<EcsParent>(e, "EcsParent");
    return p ? p->parent : 0;
}

// Only the EcsParent side is set here; the tests that later read the parent's EcsChildren expect
// the children list to follow from it.
EcsEntity child(EdselWorld& f, EcsEntity parent, const char* name) {
    EcsEntity e = f.entity(name);
    f.set(e, "EcsParent", EcsParent{parent});
    return e;
}

}  // namespace

// Each undo respawns the deleted entity under a fresh id, so the test walks first, then second,
// then third, and checks that any older id resolves to the newest one.
TEST(EcsEditorSnapshot, DeleteUndoRedoUndoLeavesTheEntityUnderAThirdId) {
    EdselWorld f;
    EcsEntity first = f.entity("barrel", 2);
    f.select({first});
    f.remove({first});
    EXPECT_FALSE(ecs_entity_is_alive(f.w, first));
    undo_undo(f.core->undo);
    // The first undo respawns the entity, and editor_entity_resolve maps the id that was deleted
    // to the id it came back under.
    EcsEntity second = editor_entity_resolve(f.w, first);
    ASSERT_TRUE(ecs_entity_is_alive(f.w, second));
    EXPECT_NE(second, first);
    // Redo deletes the respawned entity again, which also drops it from the selection.
    undo_redo(f.core->undo);
    EXPECT_FALSE(ecs_entity_is_alive(f.w, second));
    EXPECT_TRUE(f.selection().empty());
    undo_undo(f.core->undo);
    EcsEntity third = editor_entity_resolve(f.w, first);
    ASSERT_TRUE(ecs_entity_is_alive(f.w, third));
    EXPECT_NE(third, second);
    EXPECT_NE(third, first);
    // The intermediate id also resolves to the third id, not to the dead second one.
    EXPECT_EQ(editor_entity_resolve(f.w, second), third);
    EXPECT_EQ(f.name_of(third), "barrel");
    EXPECT_EQ(f.get<LocalTransform>(third, "LocalTransform")->position.x, 2.0f);
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{third}));
    // The chain is compressed: the first id's entry names the third id directly.
    const EditorRedirectMap& m = f.core->redirects;
    // There are two entries, one for each id that was replaced (first and second), and both point
    // straight at the third.
    ASSERT_EQ(m.count, 2u);
    for (u32 i = 0; i < m.count; ++i) EXPECT_EQ(m.entries[i].new_id, third);
}

TEST(EcsEditorSnapshot, FullAndLightRecords) {
    EdselWorld f;
    EcsEntity a = f.entity("a"), b = f.entity("b"), dead = f.dead();
    f.set(b, "EcsStableId", EcsStableId{4242});
    std::vector<EcsEntity> list = {b, dead, a};
    // The list mixes a dead entity between two live ones. Only the live ones get pairs, in the
    // order given, so b comes first. A scene index of 300 is stored as 300 & 255 = 44.
    EditorSnapshot s = editor_snapshot_entities(nullptr, f.core, list.data(), 3, 300, &f.alloc);
    ASSERT_NE(s.full, nullptr);
    EditorSnapshotHeader full = header_of(s.full), light = header_of(s.light);
    EXPECT_EQ(full.has_blob, 1u);
    EXPECT_EQ(full.pair_count, 2u);
    EXPECT_EQ(full.scene_idx, 300u & 255u);
    // For example, 16 header bytes plus 16 for each of the 2 pairs is 48, and the blob follows:
    // full_size = 48 + blob_size.
    EXPECT_EQ(s.full_size, 16u + 16u * 2 + full.blob_size);
    EXPECT_EQ(light.has_blob, 0u);
    EXPECT_EQ(light.pair_count, 2u);
    EXPECT_EQ(light.blob_size, 0u);
    EXPECT_EQ(light.scene_idx, full.scene_idx);
    EXPECT_EQ(s.light_size, 16u + 16u * 2);
    std::vector<EditorSnapshotPair> pairs = pairs_of(s.full);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].stable_id, 4242u);  // a stable id already held is kept
    EXPECT_EQ(pairs[0].entity, b);
    EXPECT_EQ(pairs[1].stable_id, f.sid_of(a));
    EXPECT_NE(pairs[1].stable_id, 0u);
    EXPECT_EQ(pairs[1].entity, a);
    // The light record carries the same 32 bytes of pairs as the full one; only the blob is left
    // out.
    EXPECT_EQ(memcmp(s.light + 16, s.full + 16, 32), 0);
    // The chunk blob starts right after the pairs, at 16 + 32 = 48, and its own asset_size equals
    // the header's blob_size.
    const EntityChunkBlobAsset* chunk = (const EntityChunkBlobAsset*)(s.full + 48);
    EXPECT_EQ(chunk->header.asset_size, full.blob_size);
    EXPECT_EQ(chunk->entity_count, 2u);

    EditorSnapshot out = {};
    // A list holding only a dead entity gives no record at all. The out parameter is zeroed too,
    // unlike the first call, which passed null.
    EditorSnapshot none = editor_snapshot_entities(&out, f.core, &dead, 1, 255, &f.alloc);
    EXPECT_EQ(none.full, nullptr);
    EXPECT_EQ(none.full_size, 0u);
    EXPECT_EQ(none.light, nullptr);
    EXPECT_EQ(out.light_size, 0u);
    LogCapture log;
    editor_snapshot_push(f.core, &none, 0);  // empty: nothing, and nothing logged
    EXPECT_EQ(f.entries(), 0u);
    EXPECT_EQ(log.count, 0u);
}

// Pushing with 1 stores the light record as the before state and the full record as the after
// state. Undo therefore deletes the new entity and redo respawns it.
TEST(EcsEditorSnapshot, CreatedStepsUndoByDeletingAndRedoByRespawning) {
    EdselWorld f;
    undo_begin_group(f.core->undo);
    EcsEntity e = f.entity("fresh", 6);
    EditorSnapshot s = editor_snapshot_entities(nullptr, f.core, &e, 1, 255, &f.alloc);
    editor_snapshot_push(f.core, &s, 1);
    f.select({e});
    undo_group_end(f.core->undo);
    // The snapshot step is the group's first entry; the selection change pushed after it comes
    // later.
    const UndoEntry* step = &f.core->undo->entries[0];
    EXPECT_EQ(step->before_size, s.light_size);
    EXPECT_EQ(step->after_size, s.full_size);
    EXPECT_EQ(step->target.ops, editor_snapshot_step_ops());
    undo_undo(f.core->undo);
    EXPECT_FALSE(ecs_entity_is_alive(f.w, e));
    EXPECT_TRUE(f.selection().empty());
    undo_redo(f.core->undo);
    EcsEntity back = editor_entity_resolve(f.w, e);
    ASSERT_TRUE(ecs_entity_is_alive(f.w, back));
    EXPECT_EQ(f.name_of(back), "fresh");
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{back}));
}

TEST(EcsEditorSnapshot, UndoReattachesToASurvivingParentAndDeleteDetachesOnlyRoots) {
    EdselWorld f;
    EcsEntity parent = f.entity("parent");
    EcsEntity kid = child(f, parent, "kid");
    EcsEntity grandkid = child(f, kid, "grandkid");
    // Both are removed, but only kid is a root of the removed set, since grandkid's parent goes
    // with it. Only kid is detached from parent.
    f.remove({kid, grandkid});
    EXPECT_TRUE(ecs_entity_is_alive(f.w, parent));
    undo_undo(f.core->undo);
    EcsEntity kid2 = editor_entity_resolve(f.w, kid), grandkid2 = editor_entity_resolve(f.w, grandkid);
    ASSERT_TRUE(ecs_entity_is_alive(f.w, kid2));
    ASSERT_TRUE(ecs_entity_is_alive(f.w, grandkid2));
    EXPECT_EQ(parent_of(f, kid2), parent);  // named by stable id in the chunk
    EXPECT_EQ(parent_of(f, grandkid2), kid2);
    EXPECT_TRUE(has_child(f, parent, kid2));
    EXPECT_TRUE(has_child(f, kid2, grandkid2));
    // Redo deletes both again. Parent keeps an EcsChildren component, but kid2 is no longer listed
    // in it.
    undo_redo(f.core->undo);
    EXPECT_FALSE(ecs_entity_is_alive(f.w, kid2));
    EXPECT_FALSE(ecs_entity_is_alive(f.w, grandkid2));
    ASSERT_NE(children_of(f, parent), nullptr);
    EXPECT_FALSE(has_child(f, parent, kid2));
    // Deleting the grandchild alone detaches it from its surviving parent.
    undo_undo(f.core->undo);
    EcsEntity kid3 = editor_entity_resolve(f.w, kid), grandkid3 = editor_entity_resolve(f.w, grandkid);
    ASSERT_TRUE(has_child(f, kid3, grandkid3));
    // Removed alone, grandkid3 is a root of the set because its parent survives, so it is detached
    // from kid3.
    f.remove({grandkid3});
    EXPECT_FALSE(has_child(f, kid3, grandkid3));
    EXPECT_TRUE(has_child(f, parent, kid3));
}

// The slot's arena holds the respawned rows: a claimed slot its own, 255 and slots the scene does
// not have the default storage (which the scene tags with the number all the same, but 255).
TEST(EcsEditorSnapshot, RespawnsGoToTheirSceneSlotOrTheDefault) {
    struct Case {
        u32 scene_idx;
        b32 claimed;       // the snapshot names the claimed slot
        i32 expect_tag;    // -1: no SceneIdx
    } cases[] = {{0, 1, 0}, {256, 1, 0}, {255, 0, -1}, {200, 0, 200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scene_idx);
        EdselWorld f;
        // A fresh world's first claimed slot is 0, the slot that cases 0 and 256 name.
        u8 slot = scene_claim_slot(&f.scene);
        ASSERT_EQ(slot, 0);
        EcsEntity e = f.entity("slotted");
        f.remove({e}, c.scene_idx);
        // Neither arena exists before the undo, so any arena found afterwards was made by the
        // respawn.
        ASSERT_EQ(f.scene.default_slot.spawn_arena, nullptr);
        ASSERT_EQ(scene_slot_get(&f.scene, slot)->spawn_arena, nullptr);
        undo_undo(f.core->undo);
        EcsEntity back = editor_entity_resolve(f.w, e);
        ASSERT_TRUE(ecs_entity_is_alive(f.w, back));
        EXPECT_EQ(scene_slot_get(&f.scene, slot)->spawn_arena != nullptr, (bool)c.claimed);
        EXPECT_EQ(f.scene.default_slot.spawn_arena != nullptr, !c.claimed);
        // The respawn claims no slot of its own, whichever index it was given.
        EXPECT_EQ(f.scene.slots.count, 1u);
        const SceneIdx* idx = f.get<SceneIdx>(back, "SceneIdx");
        if (c.expect_tag < 0) {
            EXPECT_EQ(idx, nullptr);
        } else {
            ASSERT_NE(idx, nullptr);
            EXPECT_EQ(idx->value, (u8)c.expect_tag);
        }
    }
}

TEST(EcsEditorSnapshot, AStepTooBigForTheHistoryIsRefusedAndEarlierStepsStayUndoable) {
    // The undo history here has only 4 KiB, so a large delete step cannot fit in it.
    EdselWorld f(KX_KB(4));
    EcsEntity keep = f.entity("keep");
    f.select({keep});
    // The one entry is the selection step.
    ASSERT_EQ(f.entries(), 1u);
    std::vector<EcsEntity> many;
    // Sixty entities with long names make the full record larger than the 4 KiB history.
    for (u32 i = 0; i < 60; ++i) many.push_back(f.entity("a long enough name for the records", (f32)i));
    LogCapture log;
    EditorSnapshot s = f.remove(many);
    ASSERT_GT(s.full_size, KX_KB(4));
    char expected[160];
    snprintf(expected, sizeof expected,
             "editor: 60 entities (%u bytes) do not fit the undo history; this step cannot be undone", s.full_size);
    EXPECT_TRUE(log.has("ecs_editor", expected));
    for (EcsEntity e : many) EXPECT_FALSE(ecs_entity_is_alive(f.w, e));  // the change still happens
    // The refused step adds no entry, so the selection step is still the newest.
    ASSERT_EQ(f.entries(), 1u);
    undo_undo(f.core->undo);  // the earlier selection step
    EXPECT_TRUE(f.selection().empty());
    // Since no respawn ever happened, resolving the deleted ids still gives dead entities.
    for (EcsEntity e : many) EXPECT_FALSE(ecs_entity_is_alive(f.w, editor_entity_resolve(f.w, e)));
}

TEST(EcsEditorSnapshot, OperationsNeedAScene) {
    {
        EdselWorld with_scene;
        LogCapture log;
        EXPECT_TRUE(editor_require_scene(with_scene.core, "editor_entity_create"));
        EXPECT_EQ(log.count, 0u);
    }
    // Built with 0 as its second argument, this world has no scene, as the expected log line
    // shows.
    EdselWorld f(KX_KB(256), 0);
    LogCapture log;
    EXPECT_FALSE(editor_require_scene(f.core, "editor_entity_create"));
    EXPECT_TRUE(log.has("ecs_editor", "editor_entity_create: EditorCoreDesc.scene is required to snapshot entities"));
    EcsEntity e = f.entity();
    // Snapshots are refused as well, so no record is made for the entity.
    EditorSnapshot s = editor_snapshot_entities(nullptr, f.core, &e, 1, 255, &f.alloc);
    EXPECT_EQ(s.full, nullptr);
}

TEST(EcsEditorSnapshot, DeletePairsResolveAndSkipRepeatsAndDeadEntities) {
    EdselWorld f;
    EcsEntity a = f.entity(), b = f.entity(), dead = f.dead(), moved = f.dead(), b_now = f.entity();
    editor_entity_redirect(f.core, moved, b_now);
    // The second {2, a} names an entity the first pair has already deleted, and the third names a
    // dead entity; both are skipped. The fourth resolves through the redirect to b_now, which is
    // then deleted.
    EditorSnapshotPair pairs[] = {{1, a}, {2, a}, {3, dead}, {4, moved}};
    editor_snapshot_delete(f.core, pairs, 4, &f.alloc);
    EXPECT_FALSE(ecs_entity_is_alive(f.w, a));
    EXPECT_FALSE(ecs_entity_is_alive(f.w, b_now));
    // b is never named in the pairs, so it survives.
    EXPECT_TRUE(ecs_entity_is_alive(f.w, b));
}

TEST(EcsEditorSnapshot, RecordsTooShortForTheirHeaderAreIgnored) {
    EdselWorld f;
    EcsEntity a = f.entity("a");
    EditorSnapshot s = editor_snapshot_entities(nullptr, f.core, &a, 1, 255, &f.alloc);
    ASSERT_NE(s.full, nullptr);
    // The core pointer is passed as the step's u64 target value.
    u64 core = (u64)(uintptr_t)f.core;
    // The alive_end value is noted so that any entity spawned by a bad record would show up as
    // growth.
    u32 world_entities = (u32)f.w->alive_end;
    std::vector<u8> full(s.full, s.full + s.full_size), light(s.light, s.light + s.light_size);
    // This takes the record by value and rewrites three header fields, so the declared lengths no
    // longer fit the bytes.
    auto with = [](std::vector<u8> r, u32 has_blob, u32 pairs, u32 blob) {
        EditorSnapshotHeader h;
        memcpy(&h, r.data(), 16);
        h.has_blob = has_blob;
        h.pair_count = pairs;
        h.blob_size = blob;
        memcpy(r.data(), &h, 16);
        return r;
    };
    // In the last case, with one pair's worth of real data, 16 x 0x10000001 wraps in 32 bits to
    // 16. That makes 16 + 16 + blob_size equal s.full_size exactly, so a length check done in 32
    // bits would pass it.
    struct Case {
        const char* what;
        std::vector<u8> data;
        u32 size;
    } cases[] = {
        {"shorter than the header", light, 15},
        {"light record one byte short", light, s.light_size - 1},
        {"pair count wrapping 16 + 16 x count to 16", with(light, 0, 0x10000000u, 0), s.light_size},
        {"full record one byte short", full, s.full_size - 1},
        {"blob size wrapping the sum to 16 + 16", with(full, 1, 1, 0xFFFFFFF0u), s.full_size},
        {"pair count wrapping with a blob", with(full, 1, 0x10000001u, header_of(s.full).blob_size), s.full_size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each bad record must be ignored: a stays alive and no entity is spawned.
        editor_snapshot_step_apply(core, 0, 0, c.data.data(), c.size);
        EXPECT_TRUE(ecs_entity_is_alive(f.w, a));
        EXPECT_EQ((u32)f.w->alive_end, world_entities);
    }
    // A chunk claiming more bytes than the record holds is not spawned.
    std::vector<u8> long_chunk = full;
    // With one pair, the chunk starts at 16 + 16 = 32.
    EntityChunkBlobAsset* chunk = (EntityChunkBlobAsset*)(long_chunk.data() + 32);
    // The chunk now claims 64 bytes beyond the end of the record.
    chunk->header.asset_size += 64;
    editor_snapshot_step_apply(core, 0, 0, long_chunk.data(), (u32)long_chunk.size());
    EXPECT_EQ((u32)f.w->alive_end, world_entities);
    // The records as they are: the light one deletes, the full one respawns.
    editor_snapshot_step_apply(core, 0, 0, light.data(), s.light_size);
    EXPECT_FALSE(ecs_entity_is_alive(f.w, a));
    editor_snapshot_step_apply(core, 0, 0, full.data(), s.full_size);
    EXPECT_TRUE(ecs_entity_is_alive(f.w, editor_entity_resolve(f.w, a)));
    EXPECT_EQ(f.name_of(editor_entity_resolve(f.w, a)), "a");
}

// The same delete, undo, redo and undo in a world driven from one lane and from the first of four
// lanes: the same entities come back with the same names, places and parents.
TEST(EcsEditorSnapshot, TheSameHistoryOnOneAndFourLanes) {
    // Only lane 0 builds and drives the world. The other lanes return at once, so the run differs
    // only in how many lanes exist.
    auto run = [](u32 lanes) {
        std::string digest;
        lane_test_run(lanes, 0, [&](u32 lane) {
            if (lane != 0) return;
            EdselWorld f;
            EcsEntity root = f.entity("root", 1);
            std::vector<EcsEntity> kids;
            for (u32 i = 0; i < 20; ++i) {
                EcsEntity k = f.entity(("kid" + std::to_string(i)).c_str(), (f32)i);
                f.set(k, "EcsParent", EcsParent{root});
                kids.push_back(k);
            }
            std::vector<EcsEntity> all = kids;
            // The root goes first in the list, ahead of its twenty children.
            all.insert(all.begin(), root);
            f.select(all);
            f.remove(all);
            undo_undo(f.core->undo);
            undo_redo(f.core->undo);
            undo_undo(f.core->undo);
            // The digest holds each selected entity's name, its x position and its parent's name,
            // or "-" when it has none.
            for (EcsEntity e : f.selection()) {
                EcsEntity p = parent_of(f, e);
                digest += f.name_of(e) + "@" + std::to_string(f.get<LocalTransform>(e, "LocalTransform")->position.x) +
                          "<" + (p ? f.name_of(p) : std::string("-")) + ";";
            }
        });
        return digest;
    };
    std::string one = run(1);
    // std::to_string of 19.0f gives "19.000000", so "kid19@19" is found as a prefix of that entry.
    EXPECT_NE(one.find("kid19@19"), std::string::npos);
    EXPECT_EQ(one, run(4));
}
