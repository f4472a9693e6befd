// Garage art: the one-time requests of the engine holograms, the badge images and the dealer, and
// the sprite cell the garage pages and the badge toast draw them with.
#include "dravella/dv_ui_garage.h"

#include "dravella/dv_ui_draw.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

static void dv_ui_garage_request(DvUiImageSlot* slot, AssetSystem* assets, const char* path) {
    slot->assets = assets;
    if (!assets) return;
    AssetLoadDesc d = {};
    d.path = path;
    d.on_ready = dv_ui_image_loaded;
    d.user = slot;
    asset_load(assets, d);
}

// Requests the image at `fmt` with `index`; the path lives in a scratch scope of its own (the
// asset system keeps its own copy), so a thread without a context manages on its small arena.
static void dv_ui_garage_request_at(DvUiImageSlot* slot, AssetSystem* assets, const char* fmt, u32 index) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    String path;
    FormatArg args[1] = {fa_u32(index)};
    FormatArgList list = {args, 1};
    sb_printf_alloc(&path, &a, fmt, &list);
    dv_ui_garage_request(slot, assets, path.value);
    temp_end(&scope);
}

void dv_ui_garage_textures(DvUi* ui) {
    if (ui->garage_textures_requested) return;
    // Set first: the requests are made once per run, also when some of them fail.
    ui->garage_textures_requested = 1;
    EcsWorld* w = ui->world;
    AssetSystem* assets = w ? (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, "AssetSystem")) : nullptr;
    for (u32 i = 0; i < 13; ++i)
        dv_ui_garage_request_at(&ui->engine_holo[i], assets, "velkarin/ui_holo/engine_%_holo.png", i);
    for (u32 i = 0; i < 12; ++i)
        dv_ui_garage_request_at(&ui->badge_color_images[i], assets, "velkarin/ui_badges/badge_%_color.png", i);
    for (u32 i = 0; i < 12; ++i)
        dv_ui_garage_request_at(&ui->badge_locked_images[i], assets, "velkarin/ui_badges/badge_%_locked.png", i);
    dv_ui_garage_request(&ui->seller_image, assets, "velkarin/ui_holo/seller_color.png");
}

void dv_ui_sprite_frame(const DvUiImageSlot* slot, u32 frame, u32 count, f32 cell, f32 alpha, f32 offset) {
    KX_ASSERT(count >= 1);
    const u32 columns = count < 8u ? count : 8u;
    const u32 k = frame % count;
    const u32 column = k % columns;
    const u32 row = k / columns;
    const u32 rows = (count + columns - 1) / columns;

    UIWidgetDesc box = {};
    box.sizing.width = dv_ui_fixed(cell);
    box.sizing.height = dv_ui_fixed(cell);
    box.clip.horizontal = 1;
    box.clip.vertical = 1;
    box.clip.childOffset = Lyt_Vector2{-(f32)column * cell, offset - (f32)row * cell};
    box.opacity.enabled = 1;
    box.opacity.value = alpha;
    Lyt__OpenElement();
    ui_widget_submit(&box);
    // Without the texture the empty cell keeps its size, so the layout does not jump on arrival.
    if (slot && slot->texture.gen != 0) {
        UIWidgetDesc sheet = {};
        sheet.sizing.width = dv_ui_fixed((f32)columns * cell);
        sheet.sizing.height = dv_ui_fixed((f32)rows * cell);
        sheet.image = gpu_texture_bits(slot->texture);
        Lyt__OpenElement();
        ui_widget_submit(&sheet);
        Lyt__CloseElement();
    }
    Lyt__CloseElement();
}
