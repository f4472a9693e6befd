// The ASSETS view in the editor's frame: its empty-grid lines, the grid's rows, a click on a
// material cell opening it in the inspector, and the prompt's "Assets" group.
#include <gtest/gtest.h>

#include "editor/ecs_editor_prefab_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"

namespace {

struct AssetViewTest : PrefabRigTest {
    void show_assets() {
        rig.editor->prompt.active_view = 0;
        rig.frame();
        rig.frame();
    }
    void catalog_ready() {
        rig.pump([&] {
            asset_catalog_index_update(rig.assets);
            return asset_catalog_ready(rig.assets);
        });
    }
    u32 rows_drawn() {
        u32 n = 0;
        for (u32 r = 0; r < 64; ++r)
            if (Lyt_GetElementData(Lyt__HashString(Lyt_String{1, 9, "AssetsRow"}, r, 0x9e3779b9u)).found) ++n;
        return n;
    }
};

TEST(AssetGrid, RowsAndCellWidths) {
    const u32 rows[][2] = {{0, 0}, {1, 1}, {6, 1}, {7, 2}, {12, 2}, {13, 3}};
    for (const auto& c : rows) EXPECT_EQ(editor_assets_grid_rows(c[0]), c[1]) << c[0];
    EXPECT_FLOAT_EQ(editor_assets_cell_width(0.0f), (652.0f - 74.0f) / 6.0f);
    EXPECT_FLOAT_EQ(editor_assets_cell_width(200.0f), 40.0f);
}

TEST_F(AssetViewTest, TheGridSaysWhyItIsEmpty) {
    rig.editor->asset_index.keyed = 0;
    show_assets();
    if (!asset_catalog_ready(rig.assets)) {
        EXPECT_TRUE(shows("Indexing the catalog\xE2\x80\xA6"));
    }
    catalog_ready();
    asset_catalog_add(rig.assets, "cooked/materials/rock.kxa", fnv1a32_cstr("MaterialBlobAsset"), "");
    show_assets();
    EXPECT_FALSE(shows("No assets match"));
    EXPECT_TRUE(shows("rock"));
    EXPECT_TRUE(shows("MATERIAL"));
    ui_text_field_set_text(&rig.editor->asset_index.search, "nothing", 7);
    show_assets();
    EXPECT_TRUE(shows("No assets match"));
}

TEST_F(AssetViewTest, ThirteenAssetsMakeThreeRows) {
    catalog_ready();
    for (u32 i = 0; i < 13; ++i) {
        std::string path = "cooked/props/p" + std::to_string(i) + ".kxa";
        asset_catalog_add(rig.assets, path.c_str(), fnv1a32_cstr("ModelBlobAsset"), "");
    }
    show_assets();
    EXPECT_EQ(rig.editor->asset_index.visible.count, 13u);
    EXPECT_EQ(rows_drawn(), 3u);
}

}  // namespace

namespace {

// A click on a cell of a kind that opens (the press was on it, the button is up) opens it in the
// inspector; a new selection closes it again. The kind is one of a reflected type of the test's.
TEST_F(AssetViewTest, AClickedAssetOpensAndANewSelectionClosesIt) {
    catalog_ready();
    const u32 type = fnv1a32_cstr("AssetCatalogEntryBlob");
    EditorAssetKind kind = {type, "Entry", nullptr, 1, 0, 0, 1};
    editor_asset_kinds_set(&rig.editor->asset_kinds, &kind);
    asset_catalog_add(rig.assets, "cooked/materials/rock.kxa", type, "assets/materials/rock.kxt");
    show_assets();
    EditorAssetIndex* x = &rig.editor->asset_index;
    ASSERT_EQ(editor_assets_entry_count(x), 1u);
    editor_assets_press(x, 0, 10, 10);
    rig.frame();
    ASSERT_TRUE(editor_asset_editor_is_open(&rig.editor->asset_editor));
    EXPECT_EQ(std::string(rig.editor->asset_editor.source), "assets/materials/rock.kxt");
    EcsEntity e = entity("Other");
    editor_selection_set(core, &e, 1);
    rig.frame();
    EXPECT_FALSE(editor_asset_editor_is_open(&rig.editor->asset_editor));
}

}  // namespace
