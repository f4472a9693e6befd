// Garage art: the one-time image requests (two ready from memory at once, the others missing) and
// the sprite cell's geometry (the clip box and where the sheet lies under it), also in the badge
// toast. Never pixels.
#include <gtest/gtest.h>

#include <sched.h>

#include <string>
#include <vector>

#include "dravella/dv_ui_badges.h"
#include "dravella/dv_ui_garage.h"
#include "dravella_test_support.h"
#include "dv_ui_rig.h"
#include "dv_ui_screens2_rig.h"
#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu_texture.h"
#include "lib/blob_asset.h"

namespace {

// ------------------------------------------------------------------------------------------------
// Sprite cells

using UiSprite = DvUiRigTest;

// Collects what one sprite cell drew: found marks that a scissor was seen, and the sheet box is
// valid only when has_sheet is set.
struct CellDraw {
    bool found = false;
    Lyt_BoundingBox clip = {};   // the cell's scissor
    bool has_sheet = false;
    Lyt_BoundingBox sheet = {};  // the image under it
};

// Declares one sprite cell alone in a frame and reads its scissor and image commands.
CellDraw draw_cell(DvUiRig& rig, const DvUiImageSlot* slot, u32 frame, u32 count, f32 cell, f32 offset) {
    // Wraps the cell in a zero-padded widget so that the SpriteTestAt element's box can be read
    // back as the cell's own size.
    dv_ui_declare(rig, [&](const DvHudLayout&) {
        UIWidgetDesc at = {};
        at.id = ui_id("SpriteTestAt");
        at.padding = Lyt_Padding{0, 0, 0, 0};
        Lyt__OpenElement();
        ui_widget_submit(&at);
        dv_ui_sprite_frame(slot, frame, count, cell, 0.5f, offset);
        Lyt__CloseElement();
    });
    CellDraw out;
    for (const Lyt_RenderCommand& c : rig.probe.commands) {
        // Only the first scissor start is kept, so any later scissor in the frame cannot replace
        // the cell's clip.
        if (c.commandType == LYT_RENDER_COMMAND_TYPE_SCISSOR_START && !out.found) {
            out.found = true;
            out.clip = c.boundingBox;
        }
        // The last image command wins; each case declares only the cell, so at most one image is
        // expected.
        if (c.commandType == LYT_RENDER_COMMAND_TYPE_IMAGE) {
            out.has_sheet = true;
            out.sheet = c.boundingBox;
        }
    }
    return out;
}

// The cases fit a sheet of at most eight columns with rows as needed, and the offset moves only
// the sheet's y. For example, frame 15 of 16 with cell 200 gives 8 columns and 2 rows (1600 x 400)
// at row 1, column 7, so dx = -7 x 200 = -1400 and dy = 30 - 200 = -170.
TEST_F(UiSprite, CellsPickRowAndColumnAndShiftTheWholeSheet) {
    DvUiImageSlot slot = {};
    // A nonzero gen is enough for the cell to draw its image; no real texture is made because only
    // geometry is compared.
    slot.texture.gen = 1;  // a loaded sheet
    struct Case {
        u32 frame, count;
        f32 cell, offset;
        f32 dx, dy, sheet_w, sheet_h;
    } cases[] = {
        {33, 32, 100, 0, -100, 0, 800, 400},       // past the end wraps: frame 1, row 0, column 1
        {15, 16, 200, 30, -1400, 30 - 200, 1600, 400},  // row 1, column 7
        {4, 5, 50, 0, -200, 0, 250, 50},          // five frames make one row of five
        {0, 1, 64, -8, 0, -8, 64, 64},
        {12, 32, 40, 0, -160, -40, 320, 160},     // row 1, column 4
    };
    for (const Case& c : cases) {
        // The rig and its slot are reused, so each case redeclares a whole frame and reads fresh
        // commands.
        const CellDraw d = draw_cell(rig, &slot, c.frame, c.count, c.cell, c.offset);
        ASSERT_TRUE(d.found) << c.frame << "/" << c.count;
        EXPECT_EQ(d.clip.width, c.cell) << c.frame << "/" << c.count;
        EXPECT_EQ(d.clip.height, c.cell) << c.frame << "/" << c.count;
        ASSERT_TRUE(d.has_sheet) << c.frame << "/" << c.count;
        EXPECT_NEAR(d.sheet.x - d.clip.x, c.dx, 0.01f) << c.frame << "/" << c.count;
        EXPECT_NEAR(d.sheet.y - d.clip.y, c.dy, 0.01f) << c.frame << "/" << c.count;
        EXPECT_EQ(d.sheet.width, c.sheet_w) << c.frame << "/" << c.count;
        EXPECT_EQ(d.sheet.height, c.sheet_h) << c.frame << "/" << c.count;
    }
}

TEST_F(UiSprite, WithoutItsTextureTheCellKeepsItsSizeAndDrawsNothing) {
    DvUiImageSlot empty = {};
    // Frame 3 of 32 on an empty slot still takes the full 120 x 120 space, which keeps layouts
    // stable while art loads.
    const CellDraw d = draw_cell(rig, &empty, 3, 32, 120, 0);
    EXPECT_FALSE(d.has_sheet);
    const Lyt_BoundingBox at = UiProbe::element("SpriteTestAt").boundingBox;
    EXPECT_EQ(at.width, 120.0f);
    EXPECT_EQ(at.height, 120.0f);
    // A null slot is the same empty cell.
    const CellDraw n = draw_cell(rig, nullptr, 0, 16, 80, 0);
    EXPECT_FALSE(n.has_sheet);
    EXPECT_EQ(UiProbe::element("SpriteTestAt").boundingBox.width, 80.0f);
}

TEST_F(UiSprite, TheBadgeToastShowsTheBadgesSheetAtTheAnimationFrameAndAsksForTheArt) {
    // Only badge 5's colour sheet is marked loaded, so the image found below must come from that
    // slot.
    rig.ui->badge_color_images[4].texture.gen = 1;
    rig.career->badge_toasts = 1u << 4;  // badge 5
    // 0.4 s in: frame floor(32 x 0.4) = 12 of 16, row 1, column 4; the wobble is over.
    dv_ui_declare(rig, [&](const DvHudLayout& l) { dv_ui_badge_toast(rig.w, rig.ui, &l); }, 0, nullptr, 0.4f);
    // Declaring the toast issues the one-time garage art request as a side effect.
    EXPECT_EQ(rig.ui->garage_textures_requested, 1u);
    ASSERT_TRUE(UiProbe::has("BadgeToastEmblem"));
    const Lyt_BoundingBox e = UiProbe::element("BadgeToastEmblem").boundingBox;
    EXPECT_EQ(e.width, 96.0f);
    EXPECT_EQ(e.height, 96.0f);
    const Lyt_RenderCommand* image = nullptr;
    for (const Lyt_RenderCommand& c : rig.probe.commands)
        if (c.commandType == LYT_RENDER_COMMAND_TYPE_IMAGE) image = &c;
    ASSERT_NE(image, nullptr);
    EXPECT_NEAR(image->boundingBox.x - e.x, -384.0f, 0.01f);
    EXPECT_NEAR(image->boundingBox.y - e.y, -96.0f, 0.01f);
    EXPECT_EQ(image->boundingBox.width, 768.0f);
    EXPECT_EQ(image->boundingBox.height, 192.0f);
    EXPECT_EQ(image->renderData.image.imageData, gpu_texture_bits(rig.ui->badge_color_images[4].texture));
}

// ------------------------------------------------------------------------------------------------
// Requests

// 2 x 2 RGBA pixels.
const u8 kGaragePng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
                   0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x11, 0x49,
                   0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x84, 0x41, 0x08, 0x0c, 0x01, 0x45, 0xcc, 0x07,
                   0xf9, 0xca, 0x27, 0x19, 0xcf, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The cooked texture record the UI reads: the image reference at 56, is_srgb at 92.
struct GarageTextureRecord {
    // The record is laid out to match the offsets given above, so the field order and sizes must
    // not change.
    BlobAssetHeader header;
    BlobAssetRef image;
    u32 format, width, height;
    b32 is_srgb;
    u32 pad[4];
};

// Registers two in-memory assets: the PNG under path plus ".image", then the texture record under
// the path itself, pointing to that image.
void add_texture(AssetSystem* assets, const char* path) {
    // The bytes are copied into the asset heap so that the asset system holds its own copy rather
    // than the constant table.
    u8* png = (u8*)allocator_alloc(&assets->heap, sizeof kGaragePng, 16, false);
    memcpy(png, kGaragePng, sizeof kGaragePng);
    const std::string image_path = std::string(path) + ".image";
    const AssetHandle image = asset_add_memory(assets, image_path.c_str(), png, sizeof kGaragePng, nullptr);
    GarageTextureRecord* tex = (GarageTextureRecord*)allocator_alloc(&assets->heap, sizeof(GarageTextureRecord), 16, true);
    // Only the size and the image reference are filled in; the record's other fields keep whatever
    // the allocation leaves.
    tex->header.asset_size = sizeof(GarageTextureRecord);
    tex->image.type_size = 1;
    tex->image.handle = image;
    // The type name lets the registered blob types read the record as a texture.
    asset_add_memory(assets, path, tex, sizeof(GarageTextureRecord), "TextureBlobAsset");
}

// Image requests need the asset system's file readers: in a child of their own.
TEST(UiGarageArt, ThirtyEightRequestsOnTheFirstCallNoneLaterTheKnownOnesFilled) {
    // The asset system and the GPU test context are created inside the child, so the parent test
    // process starts neither.
    DvChild r = dv_run_child(1, [] {
        gpu_test_main_lane();
        DV_CHECK(gpu_test_start(0, 0) != nullptr);
        AssetSystemInitDesc ad = {};
        ad.skip_builtin = 1;
        ad.heap_reserve = KX_MB(64);
        ad.lane_heap_reserve = KX_MB(16);
        AssetSystem* assets = asset_system_create(&ad);
        DV_CHECK(assets != nullptr);
        // Without the blob types the in-memory records could not be read as textures.
        asset_register_blob_types(assets);
        // These two match requested slots (holo 3, badge 11 locked), so the request finds them
        // already present and adds no entry for them.
        add_texture(assets, "velkarin/ui_holo/engine_3_holo.png");
        add_texture(assets, "velkarin/ui_badges/badge_11_locked.png");
        // Entries added after this count are the requests for the files that are not in memory.
        const u32 before = assets->entries.count;

        EcsWorld* w = ecs_world_create_default();
        ecs_resource_set(w, ecs_resource_register(w, "AssetSystem"), assets);
        DvUi* ui = new DvUi();
        memset((void*)ui, 0, sizeof *ui);
        ui->world = w;
        dv_ui_garage_textures(ui);
        DV_CHECK(ui->garage_textures_requested == 1);
        // Ready before the request returned: stored at once.
        DV_CHECK(ui->engine_holo[3].texture.gen != 0);
        DV_CHECK(ui->badge_locked_images[11].texture.gen != 0);
        GpuTextureInfo info = {};
        // The 2 x 2 size confirms that the slot holds the decoded in-memory PNG.
        DV_CHECK(gpu_get_texture_desc(ui->engine_holo[3].texture, &info) && info.width == 2 && info.height == 2);

        // Expected order: 12 holo (13 less index 3), 12 colour badges, 11 locked badges (index 11
        // is in memory), then the seller image, for 36 new entries. With the two in-memory
        // textures that makes the 38 requests.
        std::vector<std::string> expected;
        for (u32 i = 0; i < 13; ++i)
            if (i != 3) expected.push_back("cooked/velkarin/ui_holo/engine_" + std::to_string(i) + "_holo.kxa");
        for (u32 i = 0; i < 12; ++i) expected.push_back("cooked/velkarin/ui_badges/badge_" + std::to_string(i) + "_color.kxa");
        for (u32 i = 0; i < 11; ++i) expected.push_back("cooked/velkarin/ui_badges/badge_" + std::to_string(i) + "_locked.kxa");
        expected.push_back("cooked/velkarin/ui_holo/seller_color.kxa");
        DV_CHECK(assets->entries.count == before + 36);
        std::vector<std::string> requested;
        // Entries are compared in insertion order, so the order of the requests is checked as well
        // as their paths.
        for (u32 i = before; i < assets->entries.count; ++i) requested.push_back(assets->entries.records[i].path);
        DV_CHECK(requested == expected);

        // Every later call asks for nothing.
        for (u32 i = 0; i < 3; ++i) dv_ui_garage_textures(ui);
        DV_CHECK(assets->entries.count == before + 36);

        // The missing files fail and leave their slots empty.
        auto settled = [&] {
            for (u32 i = 0; i < assets->entries.count; ++i)
                if (assets->entries.records[i].state < ASSET_STATE_READY) return false;
            return true;
        };
        // The loop is bounded at 20000 rounds so that a stuck load fails the check instead of
        // hanging; each round updates, resolves dependencies and yields.
        for (u32 i = 0; i < 20000 && !settled(); ++i) {
            asset_system_update(assets, 0);
            asset_resolve_deps(assets, 1);
            sched_yield();
        }
        DV_CHECK(settled());
        const DvUiImageSlot* missing[] = {&ui->engine_holo[0], &ui->engine_holo[12], &ui->badge_color_images[0],
                                          &ui->badge_color_images[11], &ui->badge_locked_images[0], &ui->seller_image};
        // Failed slots keep the asset system pointer but never receive a texture.
        for (const DvUiImageSlot* s : missing) DV_CHECK(s->assets == assets && s->texture.gen == 0);
        DV_CHECK(ui->engine_holo[3].assets == assets);
        delete ui;
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

// With no AssetSystem resource in the world, the call still sets the flag and leaves every slot
// and its assets pointer empty.
TEST(UiGarageArt, WithoutAnAssetSystemTheSlotsStayEmptyAndTheFlagIsSet) {
    EcsWorld* w = ecs_world_create_default();
    DvUi* ui = new DvUi();
    memset((void*)ui, 0, sizeof *ui);
    ui->world = w;
    dv_ui_garage_textures(ui);
    EXPECT_EQ(ui->garage_textures_requested, 1u);
    for (const DvUiImageSlot& s : ui->engine_holo) EXPECT_EQ(s.texture.gen, 0u);
    EXPECT_EQ(ui->seller_image.assets, nullptr);
    delete ui;
    ecs_world_destroy(w);
}

}  // namespace
