// Reference pickers: display names, the asset list from a catalogue (and from the ready assets
// when the catalogue is missing or damaged), the virtual list's window and entity labels.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "editor/editor_refs_test_support.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_entity_name.h"
#include "engine/editor/editor_rows.h"
#include "lib/log.h"

namespace {

// Convert between C strings, the engine's String and std::string, so the expectations can compare
// results against literals.
String refs_test_view(const char* s) { return refs_view(s); }
std::string refs_test_str(String s) { return refs_str(s); }

// Log sink state: it counts LOG_ERROR records only and keeps the most recent message, copied by
// its explicit length because the record gives a pointer and a length.
struct ErrorCount {
    u32 errors = 0;
    std::string last;
    static void sink(const LogRecord* r, void* user) {
        ErrorCount* c = (ErrorCount*)user;
        if (r->level == LOG_ERROR) {
            ++c->errors;
            c->last.assign(r->message, r->length);
        }
    }
};

// Each test runs between open() in SetUp and close() in TearDown of the shared asset state.
struct CatalogFixture : ::testing::Test, RefsAssets {
    void SetUp() override { open(); }
    void TearDown() override { close(); }
};

// Four textures and one model in a fixed order. The names cover the filter cases: "rockface" holds
// "rock" but not "tex", "Tex_Rock_Wet" differs from the query only in case, and "grass" matches
// neither word.
const std::vector<Entry> k_entries = {
    {"cooked/textures/rock_tex.kxa", "TextureBlobAsset"}, {"cooked/models/rock.kxa", "ModelBlobAsset"},
    {"cooked/textures/grass.kxa", "TextureBlobAsset"},     {"cooked/textures/Tex_Rock_Wet.kxa", "TextureBlobAsset"},
    {"cooked/textures/rockface.kxa", "TextureBlobAsset"},
};

}  // namespace

// The name is the text after the last '/' or '\\', cut at its last dot. So "a\\b\\c.d.e" keeps
// "c.d", a dot in a directory ("dir.v2/file") is ignored, a trailing separator or a leading only
// dot gives "", and "x/y." drops just the dot.
TEST(EditorRefs, DisplayNameIsTheFileNameWithoutExtension) {
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"textures/rock.kxa", "rock"}, {"rock", "rock"},         {"a\\b\\c.d.e", "c.d"}, {"dir.v2/file", "file"},
        {"", ""},                      {"textures/", ""},        {".hidden", ""},        {"x/y.", "y"},
    };
    for (const Case& c : cases) EXPECT_EQ(refs_test_str(editor_asset_display_name(refs_test_view(c.path))), c.want) << c.path;
}

// Rows are 22 high and the window is the visible rows plus 10, four of them above: at y = -2200
// the first visible row is 2200 / 22 = 100, so first = 96 and end = 96 + 220 / 22 + 10 = 116; at
// -21990 the visible row is 999, so first is 995 and end is capped at n = 1000.
TEST(EditorRefs, VirtualListDeclaresTheRowsNearTheView) {
    struct Case {
        f32 y, h;
        u32 n, first, end;
    } cases[] = {
        {0.0f, 220.0f, 1000, 0, 20},       // at the top: visible / 22 + 10 rows
        {-2200.0f, 220.0f, 1000, 96, 116},  // four rows above the first visible one
        {-10.0f, 220.0f, 1000, 0, 20},     // never above the first row
        {-21990.0f, 220.0f, 1000, 995, 1000},
        {0.0f, 0.0f, 1000, 0, 10},  // not laid out yet
        {0.0f, 220.0f, 5, 0, 5},
        {0.0f, 220.0f, 0, 0, 0},
        {-1e9f, 220.0f, 30, 30, 30},  // a stale scroll beyond the end declares nothing
    };
    for (const Case& c : cases) {
        // Both outputs start at 77, so a case passes only if the call writes each of them, even
        // for an empty window.
        u32 first = 77, end = 77;
        editor_virtual_list_window(c.y, c.h, c.n, &first, &end);
        EXPECT_EQ(first, c.first) << c.y << " " << c.n;
        EXPECT_EQ(end, c.end) << c.y << " " << c.n;
        EXPECT_LE(first, end);
    }
}

TEST_F(CatalogFixture, ListsOnlyTheFieldsTypeInCatalogueOrderFilteredByWords) {
    install_catalog(k_entries);
    std::vector<std::string> all = {"rock_tex", "grass", "Tex_Rock_Wet", "rockface"};
    // An empty filter lists every entry of the type in catalogue order and leaves out the model.
    EXPECT_EQ(names("TextureBlobAsset", ""), all);
    // Every word must appear, ignoring case. "rockface" has no "tex" and "grass" has neither word,
    // so only two names remain.
    EXPECT_EQ(names("TextureBlobAsset", "rock tex"), (std::vector<std::string>{"rock_tex", "Tex_Rock_Wet"}));
    // A single upper-case word matches the three names that hold "rock" in any case.
    EXPECT_EQ(names("TextureBlobAsset", "ROCK"), (std::vector<std::string>{"rock_tex", "Tex_Rock_Wet", "rockface"}));
    EXPECT_EQ(names("ModelBlobAsset", ""), std::vector<std::string>{"rock"});
    EXPECT_TRUE(names("MaterialBlobAsset", "").empty());
}

// No catalogue is installed, so the names come from the ready assets of the asked type, in the
// order they were added, and the words filter them as they do with a catalogue.
TEST_F(CatalogFixture, WithoutACatalogueTheReadyAssetsOfTheTypeAreListed) {
    add_ready("cooked/textures/one.kxa", "TextureBlobAsset");
    add_ready("cooked/models/two.kxa", "ModelBlobAsset");
    add_ready("cooked/textures/three.kxa", "TextureBlobAsset");
    EXPECT_EQ(names("TextureBlobAsset", ""), (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(names("TextureBlobAsset", "thr"), std::vector<std::string>{"three"});
}

TEST_F(CatalogFixture, ADamagedCatalogueIsReportedOnceAndNotTrusted) {
    add_ready("cooked/textures/loaded.kxa", "TextureBlobAsset");
    struct Damage {
        const char* what;
        void (*apply)(AssetCatalogBlob* c);
        std::vector<std::string> want;
    } cases[] = {
        // The entries array as a whole: the ready assets are listed instead.
        {"element type", [](AssetCatalogBlob* c) { c->entries.typehash ^= 1; }, {"loaded"}},
        {"element size", [](AssetCatalogBlob* c) { c->entries.type_size = 16; }, {"loaded"}},
        {"partial element", [](AssetCatalogBlob* c) { c->entries.size -= 4; }, {"loaded"}},
        {"outside the blob", [](AssetCatalogBlob* c) { c->entries.offset = 1 << 20; }, {"loaded"}},
        // One entry's path: that entry is skipped, the others listed.
        {"path outside",
         [](AssetCatalogBlob* c) {
             // entries.offset counts from the address of the entries field itself, so the array is
             // found by adding it to &c->entries.
             AssetCatalogEntryBlob* e = (AssetCatalogEntryBlob*)((u8*)&c->entries + c->entries.offset);
             // Entry 0 is rock_tex. Pointing its path far outside the blob drops just that name.
             e[0].path.offset = -100000;
         },
         {"grass", "Tex_Rock_Wet", "rockface"}},
        {"path without its NUL",
         [](AssetCatalogBlob* c) {
             AssetCatalogEntryBlob* e = (AssetCatalogEntryBlob*)((u8*)&c->entries + c->entries.offset);
             // Entry 2 is grass. A length one short leaves its terminating NUL outside the path,
             // so grass is skipped.
             e[2].path.len -= 1;
         },
         {"rock_tex", "Tex_Rock_Wet", "rockface"}},
    };
    for (const Damage& d : cases) {
        // A fresh catalogue for each case, so each damage is tested alone.
        AssetCatalogBlob* c = install_catalog(k_entries);
        ASSERT_NE(c, nullptr);
        d.apply(c);
        ErrorCount errors;
        // The sink goes in after the damage is applied, so only errors raised while listing are
        // counted. It is removed before the expectations run.
        ASSERT_TRUE(log_set_sink(ErrorCount::sink, &errors));
        std::vector<std::string> got = names("TextureBlobAsset", "");
        std::vector<std::string> again = names("TextureBlobAsset", "");  // the next frame of the open list
        log_set_sink(nullptr, nullptr);
        EXPECT_EQ(got, d.want) << d.what;
        EXPECT_EQ(again, d.want) << d.what;
        // Two listings give one error: the damage is reported once, not on every frame the list
        // stays open.
        EXPECT_EQ(errors.errors, 1u) << d.what;
        // rfind from position 0 returns 0 only when the message begins with "editor".
        EXPECT_EQ(errors.last.rfind("editor", 0), 0u) << errors.last;
    }
}

TEST(EditorRefs, EntityLabelsAndTheEntityList) {
    EcsWorld* w = ecs_world_create_default();
    ASSERT_NE(w, nullptr);
    EcsComponentId name_id = ecs_component_register(w, sizeof(EntityName), alignof(EntityName), "EntityName");
    // Creation order matters: the entity list below is checked against it.
    EcsEntity unnamed = ecs_entity_new(w);
    EcsEntity door = ecs_entity_new(w);
    EcsEntity empty = ecs_entity_new(w);
    EcsEntity long_name = ecs_entity_new(w);
    EcsEntity door2 = ecs_entity_new(w);
    EntityName n = {};
    fixed_string64_set(&n.name, "Door");
    ecs_set(w, door, name_id, &n);
    fixed_string64_set(&n.name, "Back Door");
    ecs_set(w, door2, name_id, &n);
    EntityName e = {};
    // An all-zero name is present but empty, and it is treated like no name.
    ecs_set(w, empty, name_id, &e);
    // A damaged name: 64 bytes without a NUL and a length beyond them.
    EntityName l = {};
    // Fills all 64 bytes so no NUL terminates the text, then sets a length far past the buffer.
    memset(l.name.value, 'x', sizeof l.name.value);
    l.name.len = 1000;
    ecs_set(w, long_name, name_id, &l);

    // The labels are built in this temporary arena's allocator.
    TempArena t;
    Allocator& a = t.a;
    // Entity 0 is labelled "(none)".
    EXPECT_EQ(refs_test_str(editor_entity_label(w, 0, &a)), "(none)");
    EXPECT_EQ(refs_test_str(editor_entity_label(w, door, &a)), "Door (#" + std::to_string(door) + ")");
    // With no name, or with an empty one, the label falls back to "@" and the numeric id.
    EXPECT_EQ(refs_test_str(editor_entity_label(w, unnamed, &a)), "@" + std::to_string(unnamed));
    EXPECT_EQ(refs_test_str(editor_entity_label(w, empty, &a)), "@" + std::to_string(empty));
    // Without a world no name can be read, so even a named entity gets the "@" form.
    EXPECT_EQ(refs_test_str(editor_entity_label(nullptr, door, &a)), "@" + std::to_string(door));
    // The damaged name is clipped to 63 characters, one fewer than its 64-byte buffer, before "
    // (#id)" is added.
    EXPECT_EQ(refs_test_str(editor_entity_label(w, long_name, &a)), std::string(63, 'x') + " (#" + std::to_string(long_name) + ")");
    // The full 64-bit id: index 5, generation 1.
    EXPECT_EQ(refs_test_str(editor_entity_label(nullptr, 4294967301ull, &a)), "@4294967301");

    EditorEntityMatches m;
    ASSERT_TRUE(editor_entity_ref_collect(w, refs_test_view(""), &a, &m));
    std::vector<EcsEntity> got(m.items, m.items + m.count);
    // An empty query lists 0 first, then each entity with a non-empty name in creation order. The
    // unnamed and empty entities are left out, and the damaged name is kept.
    EXPECT_EQ(got, (std::vector<EcsEntity>{0, door, long_name, door2}));
    ASSERT_TRUE(editor_entity_ref_collect(w, refs_test_view("door"), &a, &m));
    got.assign(m.items, m.items + m.count);
    EXPECT_EQ(got, (std::vector<EcsEntity>{door, door2}));
    // Words split on runs of spaces and match ignoring case, so the double space and upper case
    // still find only "Back Door".
    ASSERT_TRUE(editor_entity_ref_collect(w, refs_test_view("back  DOOR"), &a, &m));
    got.assign(m.items, m.items + m.count);
    EXPECT_EQ(got, (std::vector<EcsEntity>{door2}));
    // A null world still returns true, with zero matches.
    ASSERT_TRUE(editor_entity_ref_collect(nullptr, refs_test_view(""), &a, &m));
    EXPECT_EQ(m.count, 0u);
    ecs_world_destroy(w);
}

// The entity picker reads a world only from a binding of component edits, never from an asset's.
TEST(EditorRefs, OnlyAComponentBindingNamesAWorld) {
    // Two tables with the same contents: only the pointer tells a component binding from an asset
    // binding.
    static const UndoTargetOps component_ops = {};
    static const UndoTargetOps asset_ops = {};
    int world_stand_in = 0;
    // The two bindings differ only in ops. The fourth field carries the world address as an
    // integer.
    EditorUndoBinding component = {nullptr, 1, &component_ops, (u64)(uintptr_t)&world_stand_in, 0, nullptr, 0, nullptr, 0};
    EditorUndoBinding asset = {nullptr, 1, &asset_ops, (u64)(uintptr_t)&world_stand_in, 0, nullptr, 0, nullptr, 0};
    EXPECT_EQ(editor_rows_binding_world(&component), nullptr);  // nothing registered yet
    editor_rows_set_component_ops(&component_ops);
    // Once the component table is registered, a binding that points at it yields its stored
    // address as the world.
    EXPECT_EQ((void*)editor_rows_binding_world(&component), (void*)&world_stand_in);
    EXPECT_EQ(editor_rows_binding_world(&asset), nullptr);
    EXPECT_EQ(editor_rows_binding_world(nullptr), nullptr);
    // Clears the registration so this global setting does not carry into other tests.
    editor_rows_set_component_ops(nullptr);
}
