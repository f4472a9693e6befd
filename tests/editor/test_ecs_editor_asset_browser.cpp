// The ASSETS browser's state: the filter, a press that becomes a click, a drag or a drop, double
// clicks, texture preview slots, and the prompt's "Assets" source that reveals an entry.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "editor/editor_refs_test_support.h"
#include "editor/editor_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "engine/ecs/ecs_editor/ecs_editor_prompt.h"
#include "engine/ecs/ecs_editor/ecs_editor_selection.h"
#include "engine/input_state.h"

namespace {

enum { MOUSE_LEFT = 69 };

// Each test gets an asset system holding the six catalog entries below, the kind table and a
// browser index refreshed from them. The input is zero-initialized on the heap, and
// `press_release` drives it without any frame or layout.
struct AssetBrowserTest : ::testing::Test {
    RefsAssets assets;
    EditorAssetKinds kinds;
    EditorAssetIndex index;
    std::unique_ptr<InputSystem> input{new InputSystem{}};

    void SetUp() override {
        editor_rig_types();
        assets.open();
        editor_asset_kinds_init(&kinds, &assets.temp.a);
        editor_asset_browser_init(&index, &assets.temp.a);
        // Each entry has a distinct name. `odd` uses a blob type that no kind in the chip list
        // shows, so it covers the kindless case.
        assets.install_catalog({{"cooked/props/Rock_01.kxa", "ModelBlobAsset"},
                                {"cooked/props/crate.kxa", "PrefabBlobAsset"},
                                {"cooked/materials/rock.kxa", "MaterialBlobAsset"},
                                {"cooked/materials/stone/moss.kxa", "MaterialBlobAsset"},
                                {"cooked/tex/grass.kxa", "TextureBlobAsset"},
                                {"cooked/misc/odd.kxa", "SkinBindBlobAsset"}});
        // The catalog index is updated before the refresh so that the refresh sees the installed
        // entries.
        asset_catalog_index_update(assets.system);
        // A failed refresh ends SetUp here, which skips the test body.
        ASSERT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    }
    void TearDown() override {
        // Guarded so that a null arena is never destroyed.
        if (index.arena) arena_destroy(index.arena);
        assets.close();
    }
    // Looks up an entry by its exact, case-sensitive name and returns -1 when it is absent. The
    // cases below compare results against these indices.
    i32 find(const char* name) {
        for (u32 i = 0; i < editor_assets_entry_count(&index); ++i)
            if (refs_str(editor_assets_entry(&index, i)->name) == name) return (i32)i;
        return -1;
    }
    // Returns ~0u for an unknown path. Folder paths have no `cooked/` prefix, as `materials` and
    // `materials/stone` show.
    u32 folder(const char* path) {
        for (u32 i = 0; i < editor_assets_folder_count(&index); ++i)
            if (refs_str(editor_assets_folder(&index, i)->path) == path) return i;
        return ~0u;
    }
    // Applies the search to the index and maps `visible`, which holds entry indices, back to names
    // in the order the filter left them.
    std::vector<std::string> visible(const char* search) {
        editor_assets_filter(&index, refs_view(search));
        std::vector<std::string> out;
        for (u32 i = 0; i < index.visible.count; ++i)
            out.push_back(refs_str(editor_assets_entry(&index, *DYN_ARRAY_AT(u32, &index.visible, i))->name));
        return out;
    }
    // A press on an entry at (100, 100), a release at (100 + dx, 100 + dy), `over_ui` at the release.
    EditorAssetsPanelResult press_release(i32 entry, f32 dx, f32 dy, b32 over_ui, f64 time, i32* dragged_while_held = nullptr) {
        EditorAssetsPanelResult r;
        // The press point is always (100, 100), so the drag distance is just the length of (dx,
        // dy).
        editor_assets_press(&index, entry, 100.0f, 100.0f);
        // The button is down and pressed but not released. In this state the first pointer call
        // can report a drag but no click or drop.
        input->keys[MOUSE_LEFT] = InputButton{1, 1, 0};
        input->mouse_x = 100.0f + dx;
        input->mouse_y = 100.0f + dy;
        editor_assets_result_reset(&r);
        // `dragged` is sampled while the button is held, because after the release it reads -1.
        editor_assets_pointer(&r, &index, &kinds, input.get(), over_ui, time);
        if (dragged_while_held) *dragged_while_held = r.dragged;
        // The release frame: the button is up and released, at the same time stamp and position as
        // the held frame.
        input->keys[MOUSE_LEFT] = InputButton{0, 0, 1};
        editor_assets_result_reset(&r);
        editor_assets_pointer(&r, &index, &kinds, input.get(), over_ui, time);
        return r;
    }
};

TEST_F(AssetBrowserTest, SearchWordsFolderAndChipFilterTheList) {
    EXPECT_EQ(visible("ro ck"), (std::vector<std::string>{"rock", "Rock_01"}));
    EXPECT_EQ(visible("rock x"), std::vector<std::string>{});
    EXPECT_EQ(visible("").size(), 6u);  // the root and "All" show everything
    index.selected_folder = folder("materials");
    EXPECT_EQ(visible(""), (std::vector<std::string>{"moss", "rock"}));  // subfolders too
    index.selected_folder = 0;
    index.kind_filter = 2;  // Material
    EXPECT_EQ(visible(""), (std::vector<std::string>{"moss", "rock"}));
    index.kind_filter = 1;  // Model: no chip of its own, but the filter holds
    EXPECT_EQ(visible(""), std::vector<std::string>{"Rock_01"});
    index.kind_filter = -1;
    EXPECT_EQ(visible("ODD"), std::vector<std::string>{"odd"});  // no kind: listed under "All"
}

TEST_F(AssetBrowserTest, TheChipsAreAllThenTheKindsWithChips) {
    std::vector<std::string> chips = {"All"};
    for (u32 i = 0; i < kinds.kinds.count; ++i) {
        const EditorAssetKind* k = editor_asset_kind_at(&kinds, (i32)i);
        if (k->chip && !k->hidden) chips.push_back(k->label);
    }
    EXPECT_EQ(chips, (std::vector<std::string>{"All", "Prefab", "Material", "Texture"}));
}

// The drag threshold lies between 6 and 7 pixels of straight-line distance. For example, (5, 5)
// gives sqrt(50) ≈ 7.07 and counts as a drag. Only a drag released outside any UI is a drop, and a
// material is opened on click instead of being dragged.
TEST_F(AssetBrowserTest, SixPixelsIsAClickSevenADrag) {
    const i32 crate = find("crate"), rock = find("rock");
    struct Case {
        i32 entry;
        f32 dx, dy;
        b32 over_ui;
        i32 clicked, dragged, dropped, open;
    };
    const Case cases[] = {
        {crate, 6.0f, 0.0f, 0, crate, -1, -1, -1},   // 6 pixels: a click
        {crate, 7.0f, 0.0f, 0, -1, crate, crate, -1},  // 7: a drag, dropped over the scene, no click
        {crate, 5.0f, 5.0f, 0, -1, crate, crate, -1},  // 7.07 pixels
        {crate, 7.0f, 0.0f, 1, -1, crate, -1, -1},     // released over a panel: no drop
        {rock, 50.0f, 0.0f, 0, -1, -1, -1, -1},        // a material is never dragged, nor clicked
        {rock, 0.0f, 0.0f, 0, rock, -1, -1, rock},     // a click on a material opens it
    };
    // Each case is one second after the last, well past the double-click window, so no case sees
    // the one before it as a first click.
    f64 t = 10.0;
    for (const Case& c : cases) {
        // -2 is a sentinel that no result uses, so a `dragged` left unwritten would fail the
        // comparison against -1 or an entry.
        i32 dragged = -2;
        EditorAssetsPanelResult r = press_release(c.entry, c.dx, c.dy, c.over_ui, t += 1.0, &dragged);
        SCOPED_TRACE(testing::Message() << "dx " << c.dx << " dy " << c.dy << " entry " << c.entry);
        EXPECT_EQ(r.clicked, c.clicked);
        EXPECT_EQ(dragged, c.dragged);
        EXPECT_EQ(r.dropped, c.dropped);
        EXPECT_EQ(r.open, c.open);
        EXPECT_EQ(r.dragged, -1);
        if (c.dropped >= 0) {
            // The drop position is the release point, not the press point.
            EXPECT_EQ(r.drop_position[0], 100.0f + c.dx);
            EXPECT_EQ(r.drop_position[1], 100.0f + c.dy);
        }
        EXPECT_EQ(index.pressed_entry, -1);  // a press never outlives the release
    }
}

// Clicks at 1.0 and 1.2 (0.2 s apart, same cell) make a double click. The pair is then used up, so
// the third click at 1.25 is plain. A click on moss breaks the chain, so crate at 1.4 starts
// afresh. The click at 1.8 comes 0.4 s after it, outside the window.
TEST_F(AssetBrowserTest, DoubleClicks) {
    const i32 crate = find("crate"), moss = find("moss");
    EXPECT_EQ(press_release(crate, 0, 0, 0, 1.0).double_clicked, -1);
    EditorAssetsPanelResult second = press_release(crate, 0, 0, 0, 1.2);
    EXPECT_EQ(second.clicked, crate);
    EXPECT_EQ(second.double_clicked, crate);
    EXPECT_EQ(press_release(crate, 0, 0, 0, 1.25).double_clicked, -1);  // a third is plain again
    EXPECT_EQ(press_release(moss, 0, 0, 0, 1.3).double_clicked, -1);    // another cell: plain
    EXPECT_EQ(press_release(crate, 0, 0, 0, 1.4).double_clicked, -1);
    EXPECT_EQ(press_release(crate, 0, 0, 0, 1.8).double_clicked, -1);  // 0.4 s: too slow
}

// Slots name entries by index: after a rebuild the index may hold another asset there.
TEST_F(AssetBrowserTest, PreviewSlotsAreReleasedByARebuildAndCappedPerFrame) {
    u64 renderer_stand_in = 0;
    RendererState* renderer = (RendererState*)&renderer_stand_in;  // not reached: nothing is ready
    const u32 grass = (u32)find("grass");
    // The per-frame cap is counted against `index.frame`, so each step sets its own frame number.
    index.frame = 1;
    // The texture is not loaded, so the call returns 0 and the cell shows its icon, but it still
    // claims one slot.
    EXPECT_EQ(editor_assets_texture_preview(&index, grass, assets.system, renderer), 0u);
    ASSERT_EQ(index.previews.count, 1u);
    AssetHandle first = DYN_ARRAY_AT(EditorAssetPreview, &index.previews, 0)->asset;
    // `aaa` sorts first among the names. After the refresh, entry indices shift and the slot from
    // frame 1 would name the wrong asset.
    asset_catalog_add(assets.system, "cooked/aaa.kxa", fnv1a32_cstr("TextureBlobAsset"), "");
    ASSERT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    index.frame = 2;
    editor_assets_texture_preview(&index, (u32)find("aaa"), assets.system, renderer);
    ASSERT_EQ(index.previews.count, 1u);
    EXPECT_NE(DYN_ARRAY_AT(EditorAssetPreview, &index.previews, 0)->asset, first);
    // 64 slots used in one frame: the 65th cell gets no preview (its icon) and evicts nothing.
    index.previews.count = 0;
    index.frame = 3;
    for (u32 i = 0; i < EDITOR_ASSET_PREVIEWS; ++i) {
        EditorAssetPreview p = {1000 + i, 0, 0, 3};
        dyn_array_append(&index.previews, &p, (u32)sizeof p);
    }
    EXPECT_EQ(editor_assets_texture_preview(&index, grass, assets.system, renderer), 0u);
    EXPECT_EQ(index.previews.count, (u32)EDITOR_ASSET_PREVIEWS);
    for (u32 i = 0; i < index.previews.count; ++i) EXPECT_NE(DYN_ARRAY_AT(EditorAssetPreview, &index.previews, i)->entry, grass);
}

TEST_F(AssetBrowserTest, TheAssetsSourceListsAndReveals) {
    EditorPromptState prompt = {};
    prompt.active_view = -1;
    // With `active_view` at -1, accepting an entry must switch the prompt to the asset view (0).
    EditorAssetSource src = {&index, &kinds, &prompt, 0, 540.0f};
    EditorSuggestList list = {};
    list.allocator = &assets.temp.a;
    // Arguments are the query, its byte length, the row limit and the output list. "rock" matches
    // `rock` and `Rock_01`. The detail is the kind label, a separator and the entry's folder path.
    editor_asset_suggestions(&src, "rock", 4, 3, &list);
    ASSERT_EQ(list.count, 2u);
    EXPECT_EQ(std::string(list.items[0].label, list.items[0].label_len), "rock");
    EXPECT_EQ(std::string(list.items[0].detail, list.items[0].detail_len), "Material \xC2\xB7 materials");
    EXPECT_EQ(std::string(list.items[1].detail, list.items[1].detail_len), "Model \xC2\xB7 props");
    EXPECT_STREQ(list.items[0].icon, "\xEE\x80\x92");
    list.count = 0;
    // An empty query with a limit of 10 lists all six entries.
    editor_asset_suggestions(&src, "", 0, 10, &list);
    EXPECT_EQ(list.count, 6u);
    list.count = 0;
    editor_asset_suggestions(&src, "moss", 4, 3, &list);
    ASSERT_EQ(list.count, 1u);
    // State that hides moss is set on purpose: a kind filter, another folder, and a collapsed
    // parent. Accepting the row has to undo all of it.
    index.kind_filter = 3;
    index.selected_folder = folder("tex");
    editor_assets_folder(&index, folder("materials"))->expanded = 0;
    EditorPromptOutcome out;
    // Accepting selects moss's folder, expands each of its ancestors, clears the kind filter, puts
    // the name in the search, selects and reveals the entry, and asks the prompt to collapse
    // without a notice.
    editor_asset_suggestion_accept(&out, &src, &list.items[0], nullptr);
    const i32 moss = find("moss");
    EXPECT_EQ(index.selected_folder, folder("materials/stone"));
    EXPECT_EQ(editor_assets_folder(&index, folder("materials"))->expanded, 1u);
    EXPECT_EQ(editor_assets_folder(&index, folder("materials/stone"))->expanded, 1u);
    EXPECT_EQ(index.kind_filter, -1);
    EXPECT_EQ(std::string(index.search.data, (size_t)index.search.length), "moss");
    EXPECT_EQ(index.selected_entry, moss);
    EXPECT_EQ(index.reveal, moss);
    EXPECT_EQ(prompt.active_view, 0);
    EXPECT_EQ(out.collapse, 1u);
    EXPECT_EQ(out.notice, 0u);
}

TEST_F(AssetBrowserTest, AnEntryOfTheRootFolderIsDetailedAsAssets) {
    // `cooked/top.kxa` sits directly under `cooked/`, so its folder is the root. The detail then
    // names the root as "Assets" rather than an empty path.
    asset_catalog_add(assets.system, "cooked/top.kxa", fnv1a32_cstr("TextureBlobAsset"), "");
    ASSERT_TRUE(editor_assets_refresh(&index, assets.system, &kinds));
    // The prompt is null here, and listing suggestions works without it.
    EditorAssetSource src = {&index, &kinds, nullptr, 0, 540.0f};
    EditorSuggestList list = {};
    list.allocator = &assets.temp.a;
    editor_asset_suggestions(&src, "top", 3, 3, &list);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(std::string(list.items[0].detail, list.items[0].detail_len), "Texture \xC2\xB7 Assets");
}

// Query words match in any order, anywhere in the name, all of them; the limit caps the rows, which
// follow the index's name order.
TEST_F(AssetBrowserTest, AssetSuggestionWordsComeInAnyOrderUpToTheLimit) {
    EditorAssetSource src = {&index, &kinds, nullptr, 0, 540.0f};
    EditorSuggestList list = {};
    list.allocator = &assets.temp.a;
    struct Case {
        const char* query;
        u32 limit;
        std::vector<std::string> want;
    };
    // "ck ro" shows that word order does not matter and that words can match mid-name. "01 ROCK"
    // shows matching ignores case. "  o  " shows that extra spaces produce no empty words. With a
    // limit of 2, "o" keeps only the first two of the four names it matches.
    const Case cases[] = {
        {"ck ro", 3, {"rock", "Rock_01"}},
        {"01 ROCK", 3, {"Rock_01"}},
        {"rock x", 3, {}},
        {"  o  ", 10, {"moss", "odd", "rock", "Rock_01"}},
        {"o", 2, {"moss", "odd"}},
    };
    for (const Case& c : cases) {
        list.count = 0;
        editor_asset_suggestions(&src, c.query, (u32)strlen(c.query), c.limit, &list);
        std::vector<std::string> got;
        for (u32 i = 0; i < list.count; ++i) got.emplace_back(list.items[i].label, list.items[i].label_len);
        EXPECT_EQ(got, c.want) << c.query;
        // Each row's `item` is the entry index in the browser index, so accepting a row can find
        // its entry.
        for (u32 i = 0; i < list.count; ++i)
            EXPECT_EQ(refs_str(editor_assets_entry(&index, (u32)list.items[i].item)->name), got[i]) << "the row's item is its entry";
    }
}

}  // namespace
