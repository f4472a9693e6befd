// The ASSETS grid's cells and scrolling in the editor's frame: thumbnails from the world's
// thumbnail service, texture previews shown as themselves, kind icons otherwise; only the rows
// near the view declared; a revealed entry scrolled into view.
#include <gtest/gtest.h>

#include <math.h>

#include <string>

#include "editor/ecs_editor_prefab_rig.h"
#include "engine/ecs/ecs_editor/ecs_editor_asset.h"
#include "engine/ecs/ecs_editor/ecs_editor_thumb.h"
#include "lib/hash.h"

namespace {

const u32 SEED = 0x9e3779b9u;

Lyt_ElementId cell_id(const char* name, u32 index) { return Lyt__HashString(Lyt_String{1, (i32)strlen(name), name}, index, SEED); }

struct AssetCellsTest : PrefabRigTest {
    EditorAssetIndex* x() { return &rig.editor->asset_index; }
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
    i32 find(const char* name) {
        for (u32 i = 0; i < editor_assets_entry_count(x()); ++i) {
            String n = editor_assets_entry(x(), i)->name;
            if (std::string(n.value, n.len) == name) return (i32)i;
        }
        return -1;
    }
    bool drawn(Lyt_ElementId id) {
        for (const Lyt_RenderCommand& c : rig.commands)
            if (c.id == id.id) return true;
        return false;
    }
    // The texture of the image the last frame drew for an element, 0 when none.
    u64 image(Lyt_ElementId id) {
        for (const Lyt_RenderCommand& c : rig.commands)
            if (c.commandType == LYT_RENDER_COMMAND_TYPE_IMAGE && c.id == id.id) return c.renderData.image.imageData;
        return 0;
    }
};

TEST(AssetGridScroll, RevealAndRowSpan) {
    struct Reveal {
        u32 position;
        f32 scrolled, height, want;
    };
    const Reveal reveals[] = {
        {0, 0, 500, 0},         // the first row is shown: no change
        {13, 0, 500, 0},        // row 2 (240 to 360) lies inside 476 pixels
        {18, 0, 500, 240},      // row 3 (360 to 480) reaches past 476: its top goes one row down
        {18, 300, 500, 300},    // already shown
        {0, 600, 500, 0},       // above the view: clamped at the top
        {6, 600, 500, 0},       // row 1: 120 - 120
        {60, 0, 300, 1080},     // row 10
    };
    for (const Reveal& r : reveals)
        EXPECT_FLOAT_EQ(editor_assets_reveal_scroll(r.position, r.scrolled, r.height), r.want) << r.position << " " << r.scrolled;
    struct Span {
        u32 rows;
        f32 scrolled, height;
        u32 first, last;
    };
    const Span spans[] = {
        {20, 0, 480, 0, 10},      // 4 rows fit, 6 more
        {20, 1200, 480, 8, 18},   // row 10 at the top: two before it
        {20, 2400, 480, 18, 20},  // near the end: cut at the row count
        {3, 0, 480, 0, 3},
        {0, 0, 480, 0, 0},
        {20, 0, 0, 0, 6},         // before the first layout
    };
    for (const Span& s : spans) {
        u32 first = 99, last = 99;
        editor_assets_row_span(s.rows, s.scrolled, s.height, &first, &last);
        EXPECT_EQ(first, s.first) << s.rows << " " << s.scrolled;
        EXPECT_EQ(last, s.last) << s.rows << " " << s.scrolled;
    }
}

// Models, materials and prefabs ask the world's thumbnail service; textures show their preview;
// a cell without either shows its kind's icon.
TEST_F(AssetCellsTest, CellsShowThumbnailsTexturePreviewsOrIcons) {
    catalog_ready();
    asset_catalog_add(rig.assets, "cooked/props/crate.kxa", fnv1a32_cstr("ModelBlobAsset"), "");
    asset_catalog_add(rig.assets, "cooked/tex/grass.kxa", fnv1a32_cstr("TextureBlobAsset"), "");
    show_assets();
    EditorThumbnails* t = editor_thumbnails_service(rig.world);
    ASSERT_NE(t, nullptr) << "the view makes the world's service";
    EXPECT_EQ(x()->thumbs, t);
    const i32 crate = find("crate"), grass = find("grass");
    ASSERT_GE(crate, 0);
    ASSERT_GE(grass, 0);
    EXPECT_EQ(image(cell_id("AssetsThumb", (u32)crate)), 0u);
    EXPECT_EQ(image(cell_id("AssetsPicture", (u32)grass)), 0u);
    EXPECT_TRUE(shows("\xEE\x80\x94"));  // the model's icon
    EXPECT_TRUE(shows("\xEE\x80\xA3"));  // the texture's icon
    // The crate's request, as a finished render leaves it.
    const char* path = "cooked/props/crate.kxa";
    const i32 request = editor_thumbnails_find(t, fnv1a64(path, strlen(path)), path, (u32)strlen(path));
    ASSERT_GE(request, 0) << "the cell asked for the crate";
    EditorThumbnailRequest* q = editor_thumbnails_request(t, (u32)request);
    if (!t->size) t->size = 16;  // the rig ships no stage, whose edge the targets take
    ASSERT_GE(editor_thumbnails_acquire_target(t, (u32)request), 0);
    q->state = EDITOR_THUMBNAIL_READY;
    q->has_pixels = 1;
    const GpuTexture picture = gpu_get_render_target_texture(t->targets[q->target].render_target, 0);
    const u64 bits = ((u64)picture.gen << 32) | picture.idx;
    ASSERT_NE(picture.gen, 0u);
    // The grass's preview slot, as a loaded texture leaves it (any live texture serves).
    EditorAssetPreview* slot = nullptr;
    for (u32 i = 0; i < x()->previews.count; ++i)
        if (DYN_ARRAY_AT(EditorAssetPreview, &x()->previews, i)->entry == (u32)grass)
            slot = DYN_ARRAY_AT(EditorAssetPreview, &x()->previews, i);
    ASSERT_NE(slot, nullptr) << "the cell asked for the grass's preview";
    EXPECT_EQ(x()->previews.count, 1u) << "only textures take preview slots";
    slot->texture = bits;
    show_assets();
    EXPECT_EQ(image(cell_id("AssetsThumb", (u32)crate)), bits);
    EXPECT_EQ(image(cell_id("AssetsPicture", (u32)grass)), bits);
    EXPECT_FALSE(shows("\xEE\x80\x94"));
    EXPECT_FALSE(shows("\xEE\x80\xA3"));
}

// 121 entries match the search: only the rows near the view are declared, spacers stand for the
// others, and a revealed entry at the end is scrolled into view.
TEST_F(AssetCellsTest, OnlyRowsNearTheViewAreDeclaredAndARevealScrollsToItsRow) {
    catalog_ready();
    for (u32 i = 0; i < 120; ++i) {
        char path[64];
        snprintf(path, sizeof path, "cooked/props/ab_%03u.kxa", i);
        asset_catalog_add(rig.assets, path, fnv1a32_cstr("ModelBlobAsset"), "");
    }
    asset_catalog_add(rig.assets, "cooked/props/b.kxa", fnv1a32_cstr("ModelBlobAsset"), "");
    show_assets();
    ASSERT_EQ(x()->visible.count, 121u);
    const Lyt_ElementId grid = ui_id("AssetsGrid");
    const Lyt_ElementData box = Lyt_GetElementData(grid);
    ASSERT_TRUE(box.found);
    u32 drawn = 0;
    for (u32 r = 0; r < 21; ++r) drawn += Lyt_GetElementData(cell_id("AssetsRow", r)).found;
    EXPECT_LT(drawn, 21u);
    EXPECT_EQ(drawn, (u32)(box.boundingBox.height / 120.0f) + 6u);
    EXPECT_TRUE(Lyt_GetElementData(Lyt__HashString(Lyt_String{1, 5, "vlbot"}, 0, grid.id)).found);
    EXPECT_FALSE(Lyt_GetElementData(Lyt__HashString(Lyt_String{1, 5, "vltop"}, 0, grid.id)).found);
    // "b" sorts after every "ab_..." and its name is in all of theirs: the reveal keeps 121 visible.
    const i32 b = find("b");
    ASSERT_GE(b, 0);
    editor_assets_reveal(x(), (u32)b);
    show_assets();
    EXPECT_EQ(x()->reveal, -1);
    ASSERT_EQ(x()->visible.count, 121u);
    const Lyt_ElementData cell = Lyt_GetElementData(cell_id("AssetsCell", (u32)b));
    ASSERT_TRUE(cell.found) << "the revealed entry's row is declared";
    const Lyt_ElementData after = Lyt_GetElementData(grid);
    EXPECT_GE(cell.boundingBox.y, after.boundingBox.y);
    EXPECT_LE(cell.boundingBox.y + cell.boundingBox.height, after.boundingBox.y + after.boundingBox.height);
    EXPECT_TRUE(Lyt_GetElementData(Lyt__HashString(Lyt_String{1, 5, "vltop"}, 0, grid.id)).found);
    EXPECT_EQ(x()->selected_entry, b);
}

// The tree hides what lies below a collapsed folder; carets of open folders are turned a quarter.
TEST_F(AssetCellsTest, TheTreeHidesCollapsedFoldersAndTurnsOpenCarets) {
    catalog_ready();
    asset_catalog_add(rig.assets, "cooked/x/y/z/c.kxa", fnv1a32_cstr("ModelBlobAsset"), "");
    show_assets();
    // Folders: the root, x, x/y and x/y/z; the first two open.
    ASSERT_EQ(editor_assets_folder_count(x()), 4u);
    auto carets = [&](u32* turned, u32* straight) {
        *turned = *straight = 0;
        for (const Lyt_RenderCommand& c : rig.commands) {
            if (c.commandType != LYT_RENDER_COMMAND_TYPE_TEXT) continue;
            if (std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length) != "\xEE\x80\x83")
                continue;
            if (fabsf(c.transform.m10) > 0.5f) ++*turned;
            else ++*straight;
        }
    };
    u32 turned = 0, straight = 0;
    carets(&turned, &straight);
    EXPECT_EQ(turned, 2u);
    EXPECT_EQ(straight, 1u);  // x/y: closed; x/y/z has no children and no caret
    EXPECT_TRUE(Lyt_GetElementData(cell_id("AssetsFolder", 2)).found);
    EXPECT_FALSE(Lyt_GetElementData(cell_id("AssetsFolder", 3)).found);
    editor_assets_folder(x(), 2)->expanded = 1;
    show_assets();
    carets(&turned, &straight);
    EXPECT_EQ(turned, 3u);
    EXPECT_EQ(straight, 0u);
    EXPECT_TRUE(Lyt_GetElementData(cell_id("AssetsFolder", 3)).found);
}

// Through the frame, on the previous layout's boxes: a press on a model's cell, a drag of more
// than 6 pixels shows the tag, and the release over the scene asks the picking where to drop.
TEST_F(AssetCellsTest, APressOnACellDraggedOverTheSceneIsDropped) {
    catalog_ready();
    asset_catalog_add(rig.assets, "cooked/props/crate.kxa", fnv1a32_cstr("ModelBlobAsset"), "");
    show_assets();
    const i32 crate = find("crate");
    ASSERT_GE(crate, 0);
    const Lyt_ElementData cell = Lyt_GetElementData(cell_id("AssetsCell", (u32)crate));
    ASSERT_TRUE(cell.found);
    const f32 cx = cell.boundingBox.x + cell.boundingBox.width / 2, cy = cell.boundingBox.y + cell.boundingBox.height / 2;
    rig.move(cx, cy);
    rig.frame();
    rig.input.mouse_dx = rig.input.mouse_dy = 0;
    rig.input.keys[69] = InputButton{1, 1, 0};
    rig.frame();
    EXPECT_EQ(x()->pressed_entry, crate);
    EXPECT_EQ(x()->selected_entry, crate);
    EXPECT_EQ(rig.editor->browser.clicked, -1);
    rig.input.keys[69] = InputButton{1, 0, 0};
    rig.move(cx + 4, cy - 4);  // 5.7 pixels: still a press
    rig.frame();
    EXPECT_EQ(rig.editor->browser.dragged, -1);
    rig.move(640, 120);
    rig.frame();
    EXPECT_EQ(rig.editor->browser.dragged, crate);
    rig.frame();  // the tag follows the pointer
    EXPECT_TRUE(drawn(ui_id("AssetsDrag")));
    EXPECT_TRUE(shows("crate"));
    rig.input.keys[69] = InputButton{0, 0, 1};
    rig.frame();
    EXPECT_EQ(rig.editor->browser.dropped, crate);
    EXPECT_EQ(rig.editor->browser.clicked, -1) << "a drag is never a click";
    EXPECT_FLOAT_EQ(rig.editor->browser.drop_position[0], 640.0f);
    EXPECT_FLOAT_EQ(rig.editor->browser.drop_position[1], 120.0f);
    EXPECT_EQ(rig.editor->pending_drop, crate);
    EXPECT_EQ(rig.editor->picking.probe_requested, 1u);
    rig.input.keys[69] = InputButton{};
    rig.frame();
    EXPECT_FALSE(drawn(ui_id("AssetsDrag")));
}

}  // namespace

namespace {

// The caret of a folder turns toward its new direction frame by frame: the turn moves by 24 × dt of
// what is left each frame (90 degrees × turn), up when the folder opens and back when it closes.
TEST_F(AssetCellsTest, AFolderCaretTurnsOverFramesWhenItsFolderOpensAndCloses) {
    catalog_ready();
    asset_catalog_add(rig.assets, "cooked/x/y/z/c.kxa", fnv1a32_cstr("ModelBlobAsset"), "");
    show_assets();
    ASSERT_EQ(editor_assets_folder_count(x()), 4u);  // the root, x (open), x/y (closed) and x/y/z
    // The turn of folder 2's caret in degrees, from the glyph drawn inside its caret box.
    auto angle = [&]() -> f32 {
        const Lyt_BoundingBox box = Lyt_GetElementData(cell_id("AssetsFolderCaret", 2)).boundingBox;
        for (const Lyt_RenderCommand& c : rig.commands) {
            if (c.commandType != LYT_RENDER_COMMAND_TYPE_TEXT) continue;
            if (std::string(c.renderData.text.stringContents.chars, (size_t)c.renderData.text.stringContents.length) != "\xEE\x80\x83")
                continue;
            const f32 cx = c.boundingBox.x + c.boundingBox.width / 2, cy = c.boundingBox.y + c.boundingBox.height / 2;
            if (cx < box.x || cx > box.x + box.width || cy < box.y || cy > box.y + box.height) continue;
            return atan2f(c.transform.m10, c.transform.m00) * 57.29578f;
        }
        ADD_FAILURE() << "no caret drawn for folder 2";
        return -1.0f;
    };
    EXPECT_NEAR(angle(), 0.0f, 1e-3);
    const f32 step = 24.0f * rig.app.dt;
    ASSERT_LT(step, 1.0f) << "the turn would end in one frame";
    editor_assets_folder(x(), 2)->expanded = 1;
    f32 turn = 0.0f;
    for (int i = 0; i < 3; ++i) {
        rig.frame();
        turn += (1.0f - turn) * step;
        EXPECT_NEAR(angle(), 90.0f * turn, 0.05f) << "opening, frame " << i;
    }
    EXPECT_LT(angle(), 90.0f);
    editor_assets_folder(x(), 2)->expanded = 0;
    for (int i = 0; i < 3; ++i) {
        rig.frame();
        turn -= turn * step;
        EXPECT_NEAR(angle(), 90.0f * turn, 0.05f) << "closing, frame " << i;
    }
    EXPECT_GT(angle(), 0.0f);
}

}  // namespace
