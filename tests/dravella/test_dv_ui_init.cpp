// The game UI's start-up: the UI system's creation values, the font families, the two HUD pipelines
// and how they are adapted to the UI's target, the singleton, the image requests (one ready at
// once, the others missing) and "fps.toggle".
#include <vector>
#include <string>

#include <sched.h>

#include "dravella/dv_ui.h"
#include "dravella_test_support.h"
#include "dv_ui_rig.h"
#include "engine/assets/asset_system.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_formats.h"
#include "engine/kx_command_registry.h"
#include "engine/ui/ui_font_family.h"
#include "lib/blob_asset.h"

namespace {

using DvUiInit = DvUiRigTest;

// The rig has run dv_ui_init; this checks the values the UI system was created with and what the
// init stored beside it.
TEST_F(DvUiInit, UiSystemFontsAndPipelines) {
    ASSERT_TRUE(dv_ui_fonts_setup()->ok);  // the faces of fonts-dejavu-core, nothing of the machine's
    const UISystem* ui = rig.ui->ui;
    EXPECT_EQ(rig.ui->world, rig.w);
    EXPECT_EQ(ui->max_glyphs, 8192u);
    EXPECT_EQ(ui->backdrop_filters, 1u);
    EXPECT_EQ(ui->max_quads, (u32)UI_DEFAULT_MAX_QUADS);  // every other value its default
    EXPECT_EQ(ui_render_target(ui), 0u);                  // into the window

    // Each family holds three names in this order, the order the test compares them in.
    const char* display[3] = {"Segoe UI Black", "Arial Black", "Helvetica Neue"};
    const char* mono[3] = {"Consolas", "SFMono-Regular", "Menlo"};
    const UIFontFamily* d = ui_font_family_get(ui, rig.ui->display_font);
    const UIFontFamily* m = ui_font_family_get(ui, rig.ui->mono_font);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(d->name_count, 3u);
    ASSERT_EQ(m->name_count, 3u);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_STREQ(d->names[i], display[i]);
        EXPECT_STREQ(m->names[i], mono[i]);
    }
    // None of the names exists among the test's faces: a style still resolves, by fallback.
    EXPECT_NE(ui_family_font(rig.ui->ui, rig.ui->mono_font, ui_font_style_make(700, 0, 5)) >> 32, 0u);

    // A nonzero gen shows each HUD pipeline handle was made at init.
    EXPECT_NE(rig.ui->speedo_pipeline.gen, 0u);
    EXPECT_NE(rig.ui->minimap_pipeline.gen, 0u);
    // The menu tween starts fully in, at 1.0, and the lobby text field holds 64.
    EXPECT_EQ(rig.ui->menu_tween.current, 1.0f);
    EXPECT_EQ(rig.ui->lobby_text_field.capacity, 64u);
    // The init also adds a "DvTouch" singleton, already marked ready.
    const DvTouch* touch = (const DvTouch*)ecs_resource_get(rig.w, ecs_resource_find(rig.w, "DvTouch"));
    ASSERT_NE(touch, nullptr);
    EXPECT_EQ(touch->ready, 1u);
    // Without an asset system no image is requested.
    EXPECT_EQ(rig.ui->splash_image.assets, nullptr);
    EXPECT_EQ(rig.ui->splash_image.texture.gen, 0u);
}

// Both stored descriptors carry shader blobs that begin with "DXBC", a 32-byte vertex block at
// binding 0 and a fragment block at binding 1 (16 bytes for the speedo, 64 for the minimap, which
// alone has a texture and a sampler); their back culling and depth state is what
// dv_ui_pipeline_desc replaces.
TEST_F(DvUiInit, StoredDescriptors) {
    struct Case {
        const GpuPipelineDesc* d;
        u32 fs_len, fs_block, textures, samplers;
    } cases[] = {{&dv_ui_speedo_desc, 5284, 16, 0, 0}, {&dv_ui_minimap_desc, 6748, 64, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d->name);
        EXPECT_EQ(c.d->vs_code_len, 4024u);
        EXPECT_EQ(c.d->fs_code_len, c.fs_len);
        EXPECT_EQ(memcmp(c.d->vs_code, "DXBC", 4), 0);
        EXPECT_EQ(memcmp(c.d->fs_code, "DXBC", 4), 0);
        ASSERT_EQ(c.d->uniform_blocks.count, 2u);
        EXPECT_EQ(c.d->uniform_blocks.items[0].stage, (u32)GPU_STAGE_VERTEX);
        EXPECT_EQ(c.d->uniform_blocks.items[0].size, 32u);
        EXPECT_EQ(c.d->uniform_blocks.items[0].binding, 0u);
        EXPECT_EQ(c.d->uniform_blocks.items[1].stage, (u32)GPU_STAGE_FRAGMENT);
        EXPECT_EQ(c.d->uniform_blocks.items[1].size, c.fs_block);
        EXPECT_EQ(c.d->uniform_blocks.items[1].binding, 1u);
        EXPECT_EQ(c.d->texture_bindings.count, c.textures);
        EXPECT_EQ(c.d->sampler_bindings.count, c.samplers);
        EXPECT_EQ(c.d->primitive, (u32)GPU_PRIMITIVE_TRIANGLES);
        EXPECT_EQ(c.d->cull_mode, (u32)GPU_CULL_BACK);
        EXPECT_TRUE(c.d->depth_test && c.d->depth_write);
    }
}

// Whatever the stored descriptor says, the adapted one blends colour by source alpha, writes alpha
// as ONE / ONE_MINUS_SRC_ALPHA, turns every per-attachment blend off, and drops culling, depth
// test, depth write and bindless vertex use.
void expect_ui_blending(const GpuPipelineDesc& d) {
    EXPECT_EQ(d.blend.enabled, 1);
    EXPECT_EQ(d.blend.src_factor, (u32)GPU_BLEND_SRC_ALPHA);
    EXPECT_EQ(d.blend.dst_factor, (u32)GPU_BLEND_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(d.blend.op, (u32)GPU_BLEND_OP_ADD);
    EXPECT_EQ(d.blend.src_factor_alpha, (u32)GPU_BLEND_ONE);
    EXPECT_EQ(d.blend.dst_factor_alpha, (u32)GPU_BLEND_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(d.blend.op_alpha, (u32)GPU_BLEND_OP_ADD);
    for (const GpuBlendState& b : d.blend_attachments) EXPECT_EQ(b.enabled, 0);
    EXPECT_EQ(d.cull_mode, (u32)GPU_CULL_NONE);
    EXPECT_EQ(d.depth_test, 0);
    EXPECT_EQ(d.depth_write, 0);
    EXPECT_EQ(d.vs_uses_bindless, 0);
}

// The stored copy is altered on exactly the fields the adaptation decides on: a per-attachment
// blend, bindless, two attachments and format 7.
TEST_F(DvUiInit, PipelinesKeepTheWindowsAttachmentsOrTakeTheTargetsFormat) {
    GpuPipelineDesc stored = dv_ui_minimap_desc;
    stored.blend_attachments[3].enabled = 1;
    stored.vs_uses_bindless = 1;
    stored.color_attachment_count = 2;
    stored.color_formats[0] = 7;
    GpuPipelineDesc d;
    dv_ui_pipeline_desc(&d, rig.ui->ui, &stored);  // drawing into the window
    expect_ui_blending(d);
    EXPECT_EQ(d.color_attachment_count, 2u);
    EXPECT_EQ(d.color_formats[0], 7u);
    EXPECT_EQ(d.texture_bindings.count, 1u);  // the rest as stored

    // A 64 x 64 RGBA16F target for a second UI system, so the adapted descriptor can be checked
    // against a target's format instead of the window's.
    GpuRenderTargetDesc t = {};
    t.label = "ui target";
    t.width = 64;
    t.height = 64;
    t.color_formats[0] = GPU_TEXTURE_FORMAT_RGBA16F;
    const GpuRenderTarget target = gpu_make_render_target(&t);
    ASSERT_NE(target >> 32, 0u);
    UIInitDesc own = {};
    own.render_target = target;
    own.font_cache_dir = "";
    UISystem* on_target = ui_create(&own, nullptr);
    ASSERT_NE(on_target, nullptr);
    // The rig UI's layout context is made current again after ui_create, before the descriptor is
    // built and the second UI released.
    Lyt_SetCurrentContext(rig.ui->ui->lyt);
    // Against a target the count drops from 2 to 1 and the format becomes the target's RGBA16F;
    // the blending is the same as for the window.
    dv_ui_pipeline_desc(&d, on_target, &stored);
    expect_ui_blending(d);
    EXPECT_EQ(d.color_attachment_count, 1u);
    EXPECT_EQ(d.color_formats[0], (u32)GPU_TEXTURE_FORMAT_RGBA16F);
    // A full pipeline can also be made from the stored speedo descriptor on the target UI.
    EXPECT_NE(dv_ui_make_pipeline(on_target, &dv_ui_speedo_desc).gen, 0u);
    ui_test_release(on_target);
}

TEST_F(DvUiInit, FpsToggleTwice) {
    // Each toggle raises the settings revision by one, so two toggles take it from 5 to 7.
    rig.settings->revision = 5;
    KxCommandResult r;
    kx_command_execute_line(&r, "fps.toggle", nullptr);
    EXPECT_EQ(r.found, 1u);
    EXPECT_EQ(std::string(r.message, r.message_len), "FPS overlay on");
    EXPECT_EQ(rig.settings->show_fps, 1u);
    kx_command_execute_line(&r, "fps.toggle", nullptr);
    EXPECT_EQ(std::string(r.message, r.message_len), "FPS overlay off");
    EXPECT_EQ(rig.settings->show_fps, 0u);
    EXPECT_EQ(rig.settings->revision, 7u);
    // The command is found by name with its help text; it has no key bound (both keys 0) and no
    // flags.
    KxCommandDesc desc;
    ASSERT_TRUE(kx_command_find("fps.toggle", &desc));
    EXPECT_STREQ(desc.help, "toggle FPS, frame time and resolution overlay (F3)");
    EXPECT_EQ(desc.key, 0);
    EXPECT_EQ(desc.alt_key, 0);
    EXPECT_EQ(desc.flags, 0u);
}

// A world that already names "DvUi" keeps the id; it points at the new block.
TEST_F(DvUiInit, AnExistingSingletonIdIsReused) {
    // A fresh world where "DvUi" is registered before dv_ui_init runs, apart from the rig's world.
    EcsWorld* w = ecs_world_create_default();
    const i32 id = ecs_resource_register(w, "DvUi");
    dv_ui_init(w, &rig.alloc);
    EXPECT_EQ(ecs_resource_find(w, "DvUi"), id);
    DvUi* block = (DvUi*)ecs_resource_get(w, id);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->world, w);
    EXPECT_NE(block, rig.ui);
    // The block's UI is released with the rig's layout context current, then its world destroyed.
    Lyt_SetCurrentContext(rig.ui->ui->lyt);
    ui_test_release(block->ui);
    ecs_world_destroy(w);
}

// 2 x 2 RGBA pixels.
const u8 kInitPng[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
                   0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x06, 0x00, 0x00, 0x00, 0x72, 0xb6, 0x0d, 0x24, 0x00, 0x00, 0x00, 0x11, 0x49,
                   0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x84, 0x41, 0x08, 0x0c, 0x01, 0x45, 0xcc, 0x07,
                   0xf9, 0xca, 0x27, 0x19, 0xcf, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The cooked texture record the UI reads: the image reference at 56, is_srgb at 92.
struct InitTextureRecord {
    // Only the header's asset_size, the image reference's type_size and handle, and is_srgb are
    // filled in by the test.
    BlobAssetHeader header;
    BlobAssetRef image;
    u32 format, width, height;
    b32 is_srgb;
    u32 pad[4];
};

// Image requests need the asset system's file readers: in a child of their own.
TEST(DvUiInitImages, TwentyRequestsOneReadyAtOnceTheMissingLeftEmpty) {
    // The body runs under dv_run_child; a nonzero result comes back as r.code, with the child's
    // output in r.output for the failure message.
    DvChild r = dv_run_child(1, [] {
        DvUiRig rig;
        gpu_test_main_lane();
        DV_CHECK(gpu_test_start(0, 0) != nullptr);
        AssetSystemInitDesc ad = {};
        ad.skip_builtin = 1;
        ad.heap_reserve = KX_MB(64);
        ad.lane_heap_reserve = KX_MB(16);
        AssetSystem* assets = asset_system_create(&ad);
        DV_CHECK(assets != nullptr);
        asset_register_blob_types(assets);
        // The PNG bytes go into the asset system's heap and are added under the raw image path;
        // the texture record then refers to them by that handle.
        u8* png = (u8*)allocator_alloc(&assets->heap, sizeof kInitPng, 16, false);
        memcpy(png, kInitPng, sizeof kInitPng);
        const AssetHandle image = asset_add_memory(assets, "velkarin/menu/desert_image.png", png, sizeof kInitPng, nullptr);
        InitTextureRecord* tex = (InitTextureRecord*)allocator_alloc(&assets->heap, sizeof(InitTextureRecord), 16, true);
        tex->header.asset_size = sizeof(InitTextureRecord);
        tex->image.type_size = 1;
        tex->image.handle = image;
        tex->is_srgb = 1;
        asset_add_memory(assets, "velkarin/menu/desert.png", tex, sizeof(InitTextureRecord), "TextureBlobAsset");
        // Counted after the two in-memory entries, so the check below counts only the records
        // dv_ui_init adds.
        const u32 before = assets->entries.count;

        // Captures log lines for the end, which requires that none comes under the "dravella"
        // category.
        LogCapture log;
        EcsWorld* w = ecs_world_create_default();
        ecs_resource_set(w, ecs_resource_register(w, "AssetSystem"), assets);
        Arena* arena = arena_create(KX_MB(16), KX_MB(1));
        Allocator alloc;
        allocator_from_arena(&alloc, arena);
        dv_ui_init(w, &alloc);
        DvUi* ui = (DvUi*)ecs_resource_get(w, ecs_resource_find(w, "DvUi"));
        DV_CHECK(ui && ui->ui);
        // Ready before the request returned: stored at once.
        DV_CHECK(ui->menu_images[0].texture.gen != 0);
        DV_CHECK(ui->menu_images[0].assets == assets);
        GpuTextureInfo info = {};
        DV_CHECK(gpu_get_texture_desc(ui->menu_images[0].texture, &info) && info.width == 2 && info.height == 2);

        // The requests in the Part's order, as the catalogue maps them (desert's was already known).
        std::vector<std::string> expected;
        // Seven worlds with a menu and a live image each make 14 paths, plus the engine arc, the
        // splash and four pilots: 20 in all, of which desert's menu image already had a record,
        // hence 19 new.
        const char* worlds[7] = {"desert", "ice", "forest", "volcanic", "industrial", "wetland", "alien"};
        for (const char* name : worlds) {
            expected.push_back(std::string("cooked/velkarin/menu/") + name + ".kxa");
            expected.push_back(std::string("cooked/velkarin/menu_live/") + name + ".kxa");
        }
        expected.push_back("cooked/velkarin/engine_arc/preview.kxa");
        expected.push_back("cooked/velkarin/menu/splash.kxa");
        for (u32 p = 0; p < 4; ++p) expected.push_back("cooked/velkarin/characters/pilot_" + std::to_string(p) + "/preview.kxa");
        DV_CHECK(assets->entries.count == before + 19);
        std::vector<std::string> requested;
        // Starting at 1 skips record 0; since before is 2, record 1 is the desert texture and the
        // rest are the 19 new requests, 20 paths to match.
        for (u32 i = 1; i < assets->entries.count; ++i) requested.push_back(assets->entries.records[i].path);
        DV_CHECK(requested == expected);

        // The missing files fail (their reads answer at once); pumped until every request settled.
        auto settled = [&] {
            for (u32 i = 0; i < assets->entries.count; ++i)
                if (assets->entries.records[i].state < ASSET_STATE_READY) return false;
            return true;
        };
        // Each pass updates the asset system, resolves dependencies and yields, for at most 20000
        // passes, until no record is below ready.
        for (u32 i = 0; i < 20000 && !settled(); ++i) {
            asset_system_update(assets, 0);
            asset_resolve_deps(assets, 1);
            sched_yield();
        }
        DV_CHECK(settled());
        // Every record from index 2, each one a request dv_ui_init made, ended failed, since none
        // of those files exists.
        for (u32 i = 2; i < assets->entries.count; ++i) DV_CHECK(assets->entries.records[i].state == ASSET_STATE_FAILED);
        // A sample of the failed slots: each keeps the asset system pointer but never gets a
        // texture.
        const DvUiImageSlot* missing[] = {&ui->menu_images[1], &ui->menu_live_images[0], &ui->splash_image,
                                          &ui->engine_arc_preview, &ui->pilot_previews[3]};
        for (const DvUiImageSlot* s : missing) DV_CHECK(s->assets == assets && s->texture.gen == 0);
        for (u32 i = 0; i < log.count; ++i) DV_CHECK(strcmp(log.categories[i], "dravella") != 0);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.output;
}

}  // namespace
