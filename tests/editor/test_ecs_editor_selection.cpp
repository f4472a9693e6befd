// The selection and the undo steps of editor edits: setting, applying and restoring lists, clicks
// with toggle and range and their fallbacks, the frame's upkeep, component presence steps (strings
// included), the component accessors on entities that were deleted and respawned, and replayed
// step data whose lengths would wrap a 32-bit check.
#include "ecs_editor_sel_support.h"
#include "engine/ecs/renderer/ecs_renderer.h"
#include "lib/reflect_clone.h"

namespace {

// The newest entry sits at (first + count - 1) mod capacity in the ring. For example, first 6,
// count 3 and capacity 8 give slot 0. The result is null when the history is empty.
const UndoEntry* newest(EdselWorld& f) {
    UndoHistory* h = f.core->undo;
    return h->count ? &h->entries[(h->first + h->count - 1) % h->capacity] : nullptr;
}

// Builds the bytes a selection step stores: a 4-byte count followed by 8 bytes per id, so two ids
// give 20 bytes. The count is passed separately so a record can claim a number that differs from
// the ids given.
std::vector<u8> selection_record(const std::vector<EcsEntity>& ids, u32 count) {
    std::vector<u8> r(4 + 8 * ids.size());
    memcpy(r.data(), &count, 4);
    if (!ids.empty()) memcpy(r.data() + 4, ids.data(), 8 * ids.size());
    return r;
}

// Returns null when the entity has no EntityName component.
EntityName* name_component(EdselWorld& f, EcsEntity e) { return f.get<EntityName>(e, "EntityName"); }

// Sets a zeroed EntityName holding text, replacing any name the entity already has.
void give_name(EdselWorld& f, EcsEntity e, const char* text) {
    EntityName n = {};
    fixed_string64_set(&n.name, text);
    f.set(e, "EntityName", n);
}

}  // namespace

// Setting an equal list records nothing and keeps the version. The reversed order counts as a new
// selection, with a new entry and the version raised by one. Two undos walk back to empty, and two
// redos return to b, a.
TEST(EcsEditorSelection, TheSameIdsInTheSameOrderRecordNothing) {
    EdselWorld f;
    EcsEntity a = f.entity(), b = f.entity();
    f.select({a, b});
    ASSERT_EQ(f.entries(), 1u);
    i32 version = f.core->selection.version;
    f.select({a, b});
    EXPECT_EQ(f.entries(), 1u);
    EXPECT_EQ(f.core->selection.version, version);
    f.select({b, a});  // another order is another selection
    EXPECT_EQ(f.entries(), 2u);
    EXPECT_EQ(f.core->selection.version, version + 1);
    undo_undo(f.core->undo);
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{a, b}));
    undo_undo(f.core->undo);
    EXPECT_TRUE(f.selection().empty());
    undo_redo(f.core->undo);
    undo_redo(f.core->undo);
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{b, a}));
}

// The version starts at 0. Setting an empty list over an empty selection records nothing and keeps
// it at 0.
TEST(EcsEditorSelection, AnEmptyListWhileNothingIsSelectedRecordsNothing) {
    EdselWorld f;
    f.select({});
    EXPECT_EQ(f.entries(), 0u);
    EXPECT_EQ(f.core->selection.version, 0);
}

// The step's after data keeps the list exactly as passed, duplicate included: count 3 and 28
// bytes. The live selection holds a and b once. The label is all zero bytes, and the target names
// the core in a with b and c zero.
TEST(EcsEditorSelection, AListNamingAnEntityTwiceIsStoredAsPassedAndAppliedOnce) {
    EdselWorld f;
    EcsEntity a = f.entity(), b = f.entity();
    f.select({a, b, a});
    const UndoEntry* e = newest(f);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::vector<u8>(e->after, e->after + e->after_size), selection_record({a, b, a}, 3));
    EXPECT_EQ(std::vector<u8>(e->before, e->before + e->before_size), selection_record({}, 0));
    EXPECT_EQ(std::string(e->label, UNDO_LABEL_BYTES), std::string(UNDO_LABEL_BYTES, '\0'));
    EXPECT_EQ(e->target.ops, editor_selection_step_ops());
    EXPECT_EQ(e->target.a, (u64)(uintptr_t)f.core);
    EXPECT_EQ(e->target.b, 0u);
    EXPECT_EQ(e->target.c, 0u);
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{a, b}));
}

// apply resolves gone to b through the redirect, drops the dead id and the repeat of a, and ends
// with a, b. restore drops dead ids, including gone, without following redirects, and keeps the
// repeated a. Each call raises the version by one, and neither records an entry.
TEST(EcsEditorSelection, ApplyResolvesAndDropsWhileRestoreKeepsRepeats) {
    EdselWorld f;
    EcsEntity a = f.entity(), b = f.entity(), dead = f.dead(), gone = f.dead();
    editor_entity_redirect(f.core, gone, b);
    std::vector<EcsEntity> list = {a, dead, gone, b, a};
    i32 v = f.core->selection.version;
    editor_selection_apply(f.core, list.data(), (u32)list.size());
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{a, b}));
    EXPECT_EQ(f.core->selection.version, v + 1);
    editor_selection_restore(f.core, list.data(), (u32)list.size());
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{a, b, a}));  // no redirects, repeats kept
    EXPECT_EQ(f.core->selection.version, v + 2);
    EXPECT_EQ(f.entries(), 0u);
    // A long list (past the short scan) drops its repeats the same way.
    std::vector<EcsEntity> many;
    for (u32 i = 0; i < 40; ++i) many.push_back(f.entity());
    std::vector<EcsEntity> twice = many;
    twice.insert(twice.end(), many.begin(), many.end());
    editor_selection_apply(f.core, twice.data(), (u32)twice.size());
    EXPECT_EQ(f.selection(), many);
    // Applying the selection's own list works although the list is rewritten.
    editor_selection_apply(f.core, f.core->selection.ids, f.core->selection.count);
    EXPECT_EQ(f.selection(), many);
}

// One row of the click table. selected and expected are indices into the eight entities, anchor -1
// means none, and with_rows chooses whether the first six entities are passed as the view rows.
struct ClickCase {
    const char* what;
    std::vector<u32> selected;  // indices into the entities
    u32 clicked;
    i32 toggle, range;
    i32 anchor;  // index, -1 for none
    b32 with_rows;
    std::vector<u32> expected;
};

// In the rows, "range from the anchor up" walks from anchor 4 to clicked row 1, giving 4, 3, 2, 1.
// With no anchor, the first selected id (3) becomes the start, so clicking 5 gives 3, 4, 5.
TEST(EcsEditorSelection, ClicksSelectAloneToggleAndSelectRanges) {
    // Entities 0..5 are the rows in view order; 6 and 7 are not among them.
    const ClickCase cases[] = {
        {"plain click", {0, 1}, 2, 0, 0, -1, 1, {2}},
        {"toggle the only selected entity", {3}, 3, 1, 0, -1, 1, {}},
        {"toggle an unselected entity appends it", {0, 1}, 4, 1, 0, -1, 1, {0, 1, 4}},
        {"toggle a selected one takes it out", {0, 1, 2}, 1, 1, 0, -1, 1, {0, 2}},
        {"range from the anchor down", {1}, 4, 0, 1, 2, 1, {2, 3, 4}},
        {"range from the anchor up", {0}, 1, 0, 1, 4, 1, {4, 3, 2, 1}},
        {"range without an anchor starts at the first selected", {3, 0}, 5, 0, 1, -1, 1, {3, 4, 5}},
        {"range to the anchor itself", {0}, 2, 0, 1, 2, 1, {2}},
        {"range to a row outside the rows falls back to toggle", {1}, 6, 1, 1, 2, 1, {1, 6}},
        {"range to a row outside the rows falls back to a plain click", {1}, 6, 0, 1, 2, 1, {6}},
        {"range with neither anchor nor first selected among the rows", {7}, 2, 0, 1, 6, 1, {2}},
        {"range with neither among the rows and toggle", {7}, 2, 1, 1, -1, 1, {7, 2}},
        {"range without rows", {0}, 3, 0, 1, 0, 0, {3}},
    };
    // Each case uses a fresh world with eight entities and applies the start list, which records
    // nothing. It then clicks and checks the selection. One entry is expected only when the
    // selection changed.
    for (const ClickCase& c : cases) {
        SCOPED_TRACE(c.what);
        EdselWorld f;
        std::vector<EcsEntity> e;
        for (u32 i = 0; i < 8; ++i) e.push_back(f.entity());
        std::vector<EcsEntity> start;
        for (u32 i : c.selected) start.push_back(e[i]);
        editor_selection_apply(f.core, start.data(), (u32)start.size());
        EcsEntity anchor = c.anchor >= 0 ? e[c.anchor] : 0;
        editor_selection_click(f.core, e[c.clicked], c.toggle, c.range, anchor, c.with_rows ? e.data() : nullptr,
                               c.with_rows ? 6u : 0u);
        std::vector<EcsEntity> want;
        for (u32 i : c.expected) want.push_back(e[i]);
        EXPECT_EQ(f.selection(), want);
        EXPECT_EQ(f.entries(), start == want ? 0u : 1u);
    }
}

// The first click records one entry. The second click would set the same one-item list, so it
// records nothing and keeps the version.
TEST(EcsEditorSelection, AClickOnTheOnlySelectedEntityAgainChangesNothing) {
    EdselWorld f;
    EcsEntity a = f.entity();
    editor_selection_click(f.core, a, 0, 0, 0, nullptr, 0);
    i32 v = f.core->selection.version;
    editor_selection_click(f.core, a, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(f.entries(), 1u);
    EXPECT_EQ(f.core->selection.version, v);
}

// Upkeep with nothing stale keeps the version. After a and b are deleted and b is redirected to
// b2, a is dropped and b2 takes b's place. Both changes together raise the version by one.
TEST(EcsEditorSelection, UpkeepResolvesDropsAndCountsAChangeOnce) {
    EdselWorld f;
    EcsEntity a = f.entity(), b = f.entity(), c = f.entity(), b2 = f.entity();
    f.select({a, b, c});
    i32 v = f.core->selection.version;
    editor_selection_upkeep(f.core);
    EXPECT_EQ(f.core->selection.version, v);  // nothing changed
    ecs_entity_delete(f.w, a);
    ecs_entity_delete(f.w, b);
    editor_entity_redirect(f.core, b, b2);
    editor_selection_upkeep(f.core);
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{b2, c}));
    EXPECT_EQ(f.core->selection.version, v + 1);
    // Two ids that now resolve to one entity keep the first place.
    editor_selection_restore(f.core, std::vector<EcsEntity>{c, b2, c}.data(), 3);
    v = f.core->selection.version;
    editor_selection_upkeep(f.core);
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{c, b2}));
    EXPECT_EQ(f.core->selection.version, v + 1);
}

// remove deletes a and takes it out of the selection. Undo respawns it under a new id with its
// name and x 3, back in first place, and editor_entity_resolve maps the old id to the new one.
TEST(EcsEditorSelection, DeletingASelectedEntityAndUndoingSelectsItUnderItsNewId) {
    EdselWorld f;
    EcsEntity a = f.entity("crate", 3), other = f.entity("other");
    f.select({a, other});
    f.remove({a});
    EXPECT_FALSE(ecs_entity_is_alive(f.w, a));
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{other}));
    undo_undo(f.core->undo);
    ASSERT_EQ(f.selection().size(), 2u);
    EcsEntity again = f.selection()[0];
    EXPECT_NE(again, a);
    EXPECT_TRUE(ecs_entity_is_alive(f.w, again));
    EXPECT_EQ(f.name_of(again), "crate");
    EXPECT_EQ(f.get<LocalTransform>(again, "LocalTransform")->position.x, 3.0f);
    EXPECT_EQ(f.selection()[1], other);
    EXPECT_EQ(editor_entity_resolve(f.w, a), again);
}

// ---------------------------------------------------------------------------------------------
// Component presence steps and accessors

TEST(EcsEditorSelection, UndoingAnAddedComponentRemovesItAndRedoRestoresItsString) {
    // With the flag 1, push_presence records the component as absent before and present after. The
    // before data is the 24-byte header alone. The after data adds a clone of the current value,
    // sized by reflect_clone_size.
    EdselWorld f;
    EcsEntity e = f.entity();
    give_name(f, e, "lantern");
    editor_component_push_presence(f.core, e, f.id<EntityName>("EntityName"), nullptr, 1);
    ASSERT_EQ(f.entries(), 1u);
    const UndoEntry* step = newest(f);
    EXPECT_EQ(step->target.ops, editor_component_step_ops());
    EXPECT_EQ(step->before_size, 24u);
    EditorComponentRecord absent, present;
    memcpy(&absent, step->before, 24);
    memcpy(&present, step->after, 24);
    EXPECT_EQ(absent.present, 0u);
    EXPECT_EQ(absent.value_size, 0u);
    EXPECT_EQ(absent.entity, e);
    EXPECT_EQ(absent.component, f.id<EntityName>("EntityName"));
    EXPECT_EQ(present.present, 1u);
    EXPECT_EQ(present.value_size, reflect_clone_size(&EntityName_type, name_component(f, e)));
    EXPECT_EQ(step->after_size, 24u + present.value_size);
    give_name(f, e, "changed");  // the step holds its own copy of the value

    // Undo removes the name. Redo adds it back from the clone stored in the step, so it reads
    // "lantern", not the later "changed".
    undo_undo(f.core->undo);
    EXPECT_EQ(name_component(f, e), nullptr);
    undo_redo(f.core->undo);
    ASSERT_NE(name_component(f, e), nullptr);
    EXPECT_EQ(f.name_of(e), "lantern");
}

// A removal step is pushed for each entity before its name is removed, and then gone is deleted.
// Undoing gone's step finds the entity dead and spawns nothing. Undoing e's step restores "kept",
// and redo removes the name again.
TEST(EcsEditorSelection, UndoingARemovalBringsTheValueBackAndNothingForADeletedEntity) {
    EdselWorld f;
    EcsComponentId name = f.id<EntityName>("EntityName");
    EcsEntity e = f.entity("kept"), gone = f.entity("lost");
    for (EcsEntity x : {e, gone}) {
        editor_component_push_presence(f.core, x, name, nullptr, 0);
        ecs_remove(f.w, x, name);
    }
    ecs_entity_delete(f.w, gone);
    undo_undo(f.core->undo);  // the removal from `gone`: its entity is dead
    EXPECT_FALSE(ecs_entity_is_alive(f.w, gone));
    undo_undo(f.core->undo);
    ASSERT_NE(name_component(f, e), nullptr);
    EXPECT_EQ(f.name_of(e), "kept");
    undo_redo(f.core->undo);
    EXPECT_EQ(name_component(f, e), nullptr);
}

// Two calls record nothing: one for a component the entity lacks, and one for EcsModel, which has
// no editable type. A present record with value_size 0 for EcsModel then adds nothing when
// replayed.
TEST(EcsEditorSelection, NothingIsRecordedWithoutTheComponentOrWithoutAnEditableType) {
    EdselWorld f;
    EcsEntity e = f.entity();
    EcsComponentId model = f.id<EcsModel>("EcsModel");
    editor_component_push_presence(f.core, e, f.id<EntityName>("EntityName"), nullptr, 1);  // e has no name
    f.set(e, "EcsModel", EcsModel{});
    editor_component_push_presence(f.core, e, model, nullptr, 1);  // a handle alone is not edited
    EXPECT_EQ(f.entries(), 0u);
    // A present record for such a component replays as nothing.
    EditorComponentRecord r = {1, 0, e, model};
    ecs_remove(f.w, e, model);
    editor_component_step_apply((u64)(uintptr_t)f.core, 0, 0, &r, sizeof r);
    EXPECT_FALSE(ecs_has(f.w, e, model));
}

TEST(EcsEditorSelection, EditableTypes) {
    EdselWorld f;
    // Only a reflected component gets a type. A handle-only component, an unknown name and id 0
    // all give null.
    EXPECT_EQ(editor_component_editable_type(f.w, f.id<LocalTransform>("LocalTransform")), &LocalTransform_type);
    EXPECT_EQ(editor_component_editable_type(f.w, f.id<EcsModel>("EcsModel")), nullptr);             // handles only
    EXPECT_EQ(editor_component_editable_type(f.w, ecs_component_register(f.w, 8, 8, "NoSuchType")), nullptr);
    EXPECT_EQ(editor_component_editable_type(f.w, 0), nullptr);
    EcsWorld* other = ecs_world_create_default();  // a component whose registered size is not its type's
    EXPECT_EQ(editor_component_editable_type(other, ecs_component_register(other, 4, 4, "EcsPointLight")), nullptr);
    ecs_world_destroy(other);
}

// An accessor edit that moves x from 1 to 7 is recorded for e. A remove step then deletes e, and
// undoing that removal respawns it under a new id. The next undo applies the move through the old
// id e, which reaches the respawned entity.
TEST(EcsEditorSelection, AccessorEditsReplayOnAnEntityRespawnedInBetween) {
    EdselWorld f;
    EcsComponentId local = f.id<LocalTransform>("LocalTransform");
    EcsEntity e = f.entity("mover", 1);
    UndoHistory* h = f.core->undo;
    // Between begin and end, the watched value of e's LocalTransform is changed, and the change
    // becomes one history entry.
    undo_begin_multi_edit(h);
    UndoTarget t = {};
    t.use_accessor = 1;
    t.ops = &editor_component_accessors;
    t.a = (u64)(uintptr_t)f.w;
    t.b = e;
    t.c = local;
    undo_watch_value(h, &t, sizeof(LocalTransform));
    f.get<LocalTransform>(e, "LocalTransform")->position.x = 7;
    undo_end_multi_edit(h);
    ASSERT_EQ(f.entries(), 1u);
    f.remove({e});  // deleted by another step
    undo_undo(h);   // respawned under a new id
    EcsEntity now = editor_entity_resolve(f.w, e);
    ASSERT_NE(now, e);
    ASSERT_TRUE(ecs_entity_is_alive(f.w, now));
    EXPECT_EQ(f.get<LocalTransform>(now, "LocalTransform")->position.x, 7.0f);
    undo_undo(h);  // the move, through the old id
    EXPECT_EQ(f.get<LocalTransform>(now, "LocalTransform")->position.x, 1.0f);
    undo_redo(h);
    EXPECT_EQ(f.get<LocalTransform>(now, "LocalTransform")->position.x, 7.0f);
}

// get returns null for a dead entity. set ignores a value whose size is not the component's, such
// as 12 bytes. set and remove on a dead entity change nothing. set adds the component when the
// entity lacks it.
TEST(EcsEditorSelection, AccessorsDoNothingForDeadEntitiesOrValuesOfAnotherSize) {
    EdselWorld f;
    EcsComponentId local = f.id<LocalTransform>("LocalTransform");
    EcsEntity e = f.entity("a", 4), dead = f.dead();
    u64 w = (u64)(uintptr_t)f.w;
    EXPECT_EQ(editor_component_get(w, dead, local), nullptr);
    EXPECT_EQ(editor_component_get(w, e, local), f.get<LocalTransform>(e, "LocalTransform"));
    LocalTransform t = *f.get<LocalTransform>(e, "LocalTransform");
    t.position.x = 9;
    editor_component_set(w, e, local, &t, 12);  // too short for the component
    EXPECT_EQ(f.get<LocalTransform>(e, "LocalTransform")->position.x, 4.0f);
    editor_component_set(w, dead, local, &t, sizeof t);
    EXPECT_FALSE(ecs_entity_is_alive(f.w, dead));
    editor_component_remove(w, dead, local);
    EcsEntity unnamed = f.entity();
    EcsComponentId name = f.id<EntityName>("EntityName");
    EntityName n = {};
    fixed_string64_set(&n.name, "given");
    editor_component_set(w, unnamed, name, &n, sizeof n);  // added when missing
    EXPECT_EQ(f.name_of(unnamed), "given");
    editor_component_remove(w, unnamed, name);
    EXPECT_EQ(name_component(f, unnamed), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Replayed data whose lengths do not hold

TEST(EcsEditorSelection, SelectionRecordsTooShortForTheirCountAreIgnored) {
    // Each case claims more ids than its size holds, and step_apply must leave both the selection
    // and the version unchanged. For example, count 0x20000000 gives 4 + 8 × count = 0x100000004,
    // which is 4 in 32 bits, so a 32-bit check would wrongly accept 12 bytes. Size 3 cannot even
    // hold the count.
    EdselWorld f;
    EcsEntity a = f.entity(), b = f.entity();
    f.select({a});
    i32 v = f.core->selection.version;
    u64 core = (u64)(uintptr_t)f.core;
    struct Case {
        u32 count;
        u32 size;
    } cases[] = {
        {1, 11},           // one byte short
        {0x20000000u, 12},  // 4 + 8 x count wraps to 4 in 32 bits
        {0xFFFFFFFFu, 12},
        {0, 3},
    };
    // The buffer holds b at offset 4. The final call, with count 1 and size 12 (4 + 8), is just
    // long enough and selects b.
    std::vector<u8> data(64, 0);
    memcpy(data.data() + 4, &b, 8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        memcpy(data.data(), &c.count, 4);
        editor_selection_step_apply(core, 0, 0, data.data(), c.size);
        EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{a}));
        EXPECT_EQ(f.core->selection.version, v);
    }
    u32 one = 1;
    memcpy(data.data(), &one, 4);
    editor_selection_step_apply(core, 0, 0, data.data(), 12);  // exactly long enough
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{b}));
}

TEST(EcsEditorSelection, ComponentRecordsTooShortForTheirValueAreIgnored) {
    EdselWorld f;
    EcsComponentId local = f.id<LocalTransform>("LocalTransform");
    EcsEntity e = f.entity("a", 5);
    u64 core = (u64)(uintptr_t)f.core;
    // The buffer is a 24-byte header followed by 40 value bytes with x 8.
    std::vector<u8> data(24 + 40, 0);
    LocalTransform t = *f.get<LocalTransform>(e, "LocalTransform");
    t.position.x = 8;
    memcpy(data.data() + 24, &t, 40);
    // 24 + 0xFFFFFFF0 wraps to 8 in 32 bits, and 24 + 0xFFFFFFFF wraps to 23. 41 is one byte more
    // than the 40 present. Each is ignored, and x stays 5.
    const u32 sizes[] = {0xFFFFFFF0u, 0xFFFFFFFFu, 41};  // 24 + the first wraps to 8 in 32 bits
    for (u32 value_size : sizes) {
        SCOPED_TRACE(value_size);
        EditorComponentRecord r = {1, value_size, e, local};
        memcpy(data.data(), &r, 24);
        editor_component_step_apply(core, 0, 0, data.data(), (u32)data.size());
        EXPECT_EQ(f.get<LocalTransform>(e, "LocalTransform")->position.x, 5.0f);
    }
    // 23 bytes cannot hold the 24-byte header, so nothing is applied.
    editor_component_step_apply(core, 0, 0, data.data(), 23);
    EXPECT_EQ(f.get<LocalTransform>(e, "LocalTransform")->position.x, 5.0f);
    // A value_size of exactly 40 fits the buffer, and x becomes 8.
    EditorComponentRecord r = {1, 40, e, local};
    memcpy(data.data(), &r, 24);
    editor_component_step_apply(core, 0, 0, data.data(), (u32)data.size());
    EXPECT_EQ(f.get<LocalTransform>(e, "LocalTransform")->position.x, 8.0f);
}

// The core as the editor builds it: the kinds, lists and selection are set up by editor_core_init,
// and steps go into its history.
TEST(EcsEditorSelection, TheEditorsOwnCoreRecordsAndReplaysSteps) {
    EdselWorld f;  // for the type table, the lane context and a scene over a world
    // A separate world, scene and zeroed core are built so that editor_core_init sets up the
    // history and registers the core's selection as the world resource named EditorSelection.
    EcsWorld* w = ecs_world_create_default();
    ecs_transform_init(w, nullptr);
    Scene scene = {};
    scene_init(&scene, w, nullptr, &f.alloc);
    EditorCore* core = (EditorCore*)calloc(1, sizeof(EditorCore));
    core->world = w;
    EditorCoreDesc d = {w, nullptr, nullptr, &scene, &f.alloc};
    editor_core_init(core, &d);
    ASSERT_NE(core->undo, nullptr);
    EXPECT_EQ(core->kinds.count, 8u);
    EXPECT_EQ(core->hidden_components.count, 14u);
    EXPECT_EQ(core->selection.capacity, 8u);
    EXPECT_EQ(core->redirects.slot_count, 64u);
    EXPECT_EQ(ecs_resource_get(w, ecs_resource_find(w, "EditorSelection")), &core->selection);
    EcsEntity a = ecs_entity_new(w);
    EcsEntity list[1] = {a};
    // The click records one selection entry in the core's own history.
    editor_selection_click(core, a, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(core->undo->count, 1u);
    // In one group, the selection is cleared and a is snapshotted, pushed and deleted. Undoing the
    // group respawns a under a new id, and the selection comes back holding that new id.
    undo_begin_group(core->undo);
    editor_selection_set(core, nullptr, 0);
    EditorSnapshot s = editor_snapshot_entities(nullptr, core, list, 1, 255, &f.alloc);
    editor_snapshot_push(core, &s, 0);
    editor_snapshot_delete(core, (const EditorSnapshotPair*)(s.full + 16), 1, &f.alloc);
    undo_group_end(core->undo);
    EXPECT_FALSE(ecs_entity_is_alive(w, a));
    undo_undo(core->undo);
    EcsEntity back = editor_entity_resolve(w, a);
    EXPECT_TRUE(ecs_entity_is_alive(w, back));
    ASSERT_EQ(core->selection.count, 1u);
    EXPECT_EQ(core->selection.ids[0], back);
    // The history and the core are freed before the world they refer to.
    undo_destroy(core->undo);
    free(core);
    ecs_world_destroy(w);
}

// Accepting a suggestion whose id was redirected selects the live target and records one more
// entry. The 0xAB fill shows that every byte of the outcome is written to zero. Then b is deleted
// after being shown; accepting it raises a failing notice with no undo group and leaves the
// selection and the entry count unchanged.
TEST(EcsEditorSelection, ChoosingASuggestedEntitySelectsItOrReportsItGone) {
    EdselWorld f;
    EcsEntity a = f.entity("a"), b = f.entity("b"), moved = f.dead(), now = f.entity("now");
    editor_entity_redirect(f.core, moved, now);
    f.select({a});
    EditorEntitySource source = {f.core, nullptr};
    EditorSuggestion s = {};
    s.item = moved;  // a stale id still finds its entity
    EditorPromptOutcome out;
    memset(&out, 0xAB, sizeof out);
    editor_entity_suggestion_accept(&out, &source, &s);
    EditorPromptOutcome zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&out, &zero, sizeof out), 0);
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{now}));
    EXPECT_EQ(f.entries(), 2u);

    s.item = b;
    ecs_entity_delete(f.w, b);  // deleted after the list was shown
    editor_entity_suggestion_accept(&out, &source, &s);
    EXPECT_EQ(out.notice, 1u);
    EXPECT_EQ(out.collapse, 0u);
    EXPECT_EQ(out.result.found, 1u);
    EXPECT_EQ(out.result.ok, 0u);
    EXPECT_EQ(out.result.undo_group, 0u);
    EXPECT_EQ(std::string(out.result.message, out.result.message_len), "that entity no longer exists");
    EXPECT_EQ(f.selection(), (std::vector<EcsEntity>{now}));
    EXPECT_EQ(f.entries(), 2u);
}
