// The INSPECTOR's asset body: the open asset's rows drawn over its blob, an add press that
// rebuilds the blob as one undo step and saves the source, the undo of it saving again, and the
// lines shown while the asset is not ready or nothing is open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "editor/editor_refs_test_support.h"
#include "editor/editor_rig.h"
#include "editor/editor_props_test_support.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "lib/undo.h"

namespace {

struct AssetInspectorTest : PropsFixture {
    RefsAssets assets;
    UndoHistory* history = nullptr;
    EditorAssetEditor ed = {};
    std::string previous, dir;
    const u32 list_hash = fnv1a32_cstr("AssetCatalogBlob");

    void SetUp() override {
        PropsFixture::SetUp();
        editor_rig_types();
        assets.open();
        UndoHistoryDesc hd = {};
        history = undo_create(&hd);
        previous = std::filesystem::current_path().string();
        char pattern[] = "/tmp/kx_asset_insp_XXXXXX";
        dir = mkdtemp(pattern);
        std::filesystem::current_path(dir);
    }
    void TearDown() override {
        editor_asset_editor_close(&ed, assets.system);
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
        undo_destroy(history);
        assets.close();
        PropsFixture::TearDown();
    }
    AssetHandle add(const char* path, const std::vector<const char*>& entries) {
        std::vector<u8> bytes = refs_catalog_bytes(entries);
        void* b = allocator_alloc(&assets.system->heap, bytes.size(), 16, 0);
        memcpy(b, bytes.data(), bytes.size());
        return asset_add_memory(assets.system, path, b, (u32)bytes.size(), "AssetCatalogBlob");
    }
    u32 count(AssetHandle h) {
        return ((AssetCatalogBlob*)asset_get_blob(assets.system, h))->entries.size / (u32)sizeof(AssetCatalogEntryBlob);
    }
    EditorRowsResult draw() {
        EditorRowsResult r = {};
        arena_reset(context.temp[0]);
        frame([&] {
            EditorAssetBodyDesc d = {};
            d.editor = &ed;
            d.assets = assets.system;
            d.theme = &theme;
            d.widgets = &widgets;
            d.ui = &ui;
            d.input = &in;
            d.anim = &anim;
            d.history = history;
            const f32 rect[4] = {0, 0, 400, 300};
            r = editor_asset_inspector_draw(&d, rect);
        });
        return r;
    }
};

TEST_F(AssetInspectorTest, AnAddPressRebuildsTheAssetAsOneUndoStepAndSavesItAndItsUndo) {
    AssetHandle h = add("cooked/materials/a.kxa", {"x"});
    ASSERT_TRUE(editor_asset_editor_open(&ed, assets.system, "cooked/materials/a.kxa", list_hash, "a.kxt"));
    draw();
    draw();
    EXPECT_FALSE(texts("cooked/materials/a").empty());  // the panel's title
    EXPECT_TRUE(texts("Loading").empty());
    ASSERT_FALSE(texts("+ entries").empty());
    EXPECT_FALSE(std::filesystem::exists("a.kxt"));  // drawing alone saves nothing
    Lyt_BoundingBox box = texts("+ entries")[0]->boundingBox;
    move(box.x + 2, box.y + 2);
    draw();
    press();
    draw();
    // The press frame lays out texts inside the blob: the rebuild waits for the next frame.
    EXPECT_EQ(count(h), 1u);
    EXPECT_EQ(history->count, 0u);
    draw();
    EXPECT_EQ(count(h), 2u);
    EXPECT_EQ(history->count, 1u);
    const std::string after_add = refs_file_text("a.kxt");
    EXPECT_NE(after_add.find("version"), std::string::npos) << after_add;
    // The undo restores the blob, and the next frame writes the restored text.
    undo_undo(history);
    EXPECT_EQ(count(h), 1u);
    draw();
    const std::string after_undo = refs_file_text("a.kxt");
    EXPECT_NE(after_undo, after_add);
    EXPECT_NE(after_undo.find("\"x\""), std::string::npos) << after_undo;
}

TEST_F(AssetInspectorTest, NothingOpenShowsNoAssetAndDrawsNoRows) {
    EditorRowsResult r = draw();
    EXPECT_FALSE(texts("No asset").empty());
    EXPECT_TRUE(texts("+ entries").empty());
    EXPECT_EQ(r.changed, 0u);
    EXPECT_EQ(r.committed, 0u);
    // The body alone draws nothing and returns a zeroed result without an open asset.
    EditorAssetBodyDesc d = {};
    d.editor = &ed;
    d.assets = assets.system;
    r = editor_asset_editor_body(&d);
    EXPECT_EQ(r.blob_op.kind, 0u);
}

TEST_F(AssetInspectorTest, AnAssetThatNeverLoadsStaysOpenShowingLoading) {
    if (!editor_asset_editor_open(&ed, assets.system, "cooked/materials/missing.kxa", list_hash, nullptr))
        GTEST_SKIP() << "the asset system gives no handle for a missing file";
    draw();
    draw();
    EXPECT_TRUE(editor_asset_editor_is_open(&ed));
    EXPECT_FALSE(texts("Loading").empty());
    EXPECT_TRUE(texts("+ entries").empty());
}

}  // namespace
