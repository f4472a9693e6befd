/*
 * Builds the game's UI block and draws each frame's screens. dv_ui_init creates the UI system, two
 * font families and the speedometer and minimap pipelines, requests the menu, splash, engine-arc
 * and pilot images, registers fps.toggle, and publishes the block as the "DvUi" resource. Images
 * become textures later, in dv_ui_image_loaded, once each asset is ready. dv_ui_frame reads that
 * resource with the game's others and bakes the minimap when due. Between ui_begin_frame and
 * ui_end_frame it then lays out the HUD, touch controls, title, pause, results or online board,
 * and the overlays. The pipelines keep a stored form that dv_ui_pipeline_desc adapts to the UI at
 * each use.
 */
#include "dravella/dv_ui.h"

#include <string.h>

#include "dravella/dravella.h"
#include "dravella/dv_audio.h"
#include "dravella/dv_car.h"
#include "dravella/dv_career.h"
#include "dravella/dv_combat.h"
#include "dravella/dv_flow.h"
#include "dravella/dv_track.h"
#include "dravella/dv_ui_minimap_bake.h"
#include "dravella/dv_ui_online_race.h"
#include "dravella/dv_ui_overlay.h"
#include "dravella/dv_ui_badges.h"
#include "dravella/dv_ui_results.h"
#include "dravella/dv_ui_loading.h"
#include "dravella/dv_ui_pause.h"
#include "dravella/dv_ui_race.h"
#include "dravella/dv_ui_standings.h"
#include "dravella/dv_ui_style.h"
#include "dravella/dv_ui_telemetry.h"
#include "dravella/dv_ui_title.h"
#include "dravella/dv_ui_touch.h"
#include "dravella/dv_ui_widgets.h"
#include "engine/assets/asset_system.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_render_target.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/host/kx_engine.h"
#include "engine/host/kx_window.h"
#include "engine/input_state.h"
#include "engine/kx_command_registry.h"
#include "engine/ui/ui_feature.h"
#include "engine/ui/ui_font_family.h"
#include "engine/ui/ui_system.h"
#include "gameplay/hud/hud_messages.h"
#include "gameplay/world_ui/world_ui_draw.h"
#include "lib/allocator_arena_native.h"
#include "lib/blob_asset.h"
#include "lib/log.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

// ---------------------------------------------------------------------------------------------
// The HUD's two pipelines

// Stand-ins for the stages' compiled code: a DXBC container header (magic, checksum, version 1,
// total size) over the stage's full size; the checksum's first byte tells the stages apart.
template <u32 N>
struct DvShaderCode {
    // A fixed-size byte array, so each stage's code is a constant of its own size.
    u8 bytes[N];
};

template <u32 N>
static constexpr DvShaderCode<N> dv_shader_code(u8 tag) {
    // Value-initialised, so every byte except those written below stays zero. The size field takes
    // only the low 16 bits of N, which is enough for the sizes used here, all under 65536.
    DvShaderCode<N> c = {};
    c.bytes[0] = 'D';
    c.bytes[1] = 'X';
    c.bytes[2] = 'B';
    c.bytes[3] = 'C';
    c.bytes[4] = tag;
    c.bytes[20] = 1;
    c.bytes[24] = (u8)(N & 0xFF);
    c.bytes[25] = (u8)(N >> 8 & 0xFF);
    return c;
}

// Each stage gets its own tag; the two vertex stages share one size but differ in tag.
static constexpr DvShaderCode<4024> kSpeedoVs = dv_shader_code<4024>(0x51);
static constexpr DvShaderCode<5284> kSpeedoFs = dv_shader_code<5284>(0x52);
static constexpr DvShaderCode<4024> kMinimapVs = dv_shader_code<4024>(0x61);
static constexpr DvShaderCode<6748> kMinimapFs = dv_shader_code<6748>(0x62);

// The stored form: triangles, back faces culled, depth on; dv_ui_make_pipeline adapts it to the UI.
static GpuPipelineDesc dv_ui_stored_desc(const char* name, const u8* vs, u32 vs_len, const u8* fs, u32 fs_len, u32 fs_block) {
    GpuPipelineDesc d = {};
    d.name = name;
    d.vs_code = vs;
    d.vs_code_len = vs_len;
    d.fs_code = fs;
    d.fs_code_len = fs_len;
    // b0: the UI's target size and the element's rectangle; b1: the widget's own values.
    d.uniform_blocks.count = 2;
    // The vertex block is 32 bytes at binding 0. The fragment block at binding 1 takes its size
    // from the caller: 16 for the speedometer, 64 for the minimap.
    d.uniform_blocks.items[0] = GpuUniformBlockDesc{GPU_STAGE_VERTEX, 32, 0, 0, 0};
    d.uniform_blocks.items[1] = GpuUniformBlockDesc{GPU_STAGE_FRAGMENT, fs_block, 1, 0, 0};
    // These primitive, cull and depth settings are what dv_ui_pipeline_desc later overrides for
    // cull and depth.
    d.primitive = GPU_PRIMITIVE_TRIANGLES;
    d.cull_mode = GPU_CULL_BACK;
    d.depth_test = 1;
    d.depth_write = 1;
    return d;
}

static GpuPipelineDesc dv_ui_minimap_stored(void) {
    GpuPipelineDesc d = dv_ui_stored_desc("dv_ui_minimap", kMinimapVs.bytes, sizeof kMinimapVs.bytes, kMinimapFs.bytes,
                                          sizeof kMinimapFs.bytes, 64);
    // Only the minimap samples a texture, with one single-bound texture and one linear clamped
    // sampler in the fragment stage.
    d.texture_bindings.count = 1;
    d.texture_bindings.items[0].stage = GPU_STAGE_FRAGMENT;
    d.texture_bindings.items[0].bind_mode = GPU_TEX_BIND_SINGLE;
    d.sampler_bindings.count = 1;
    d.sampler_bindings.items[0] = GpuSamplerBindingDesc{GPU_STAGE_FRAGMENT, GPU_SAMPLER_LINEAR_CLAMP, 0, 0};
    return d;
}

// Built during static initialisation. Both descriptions stay in their stored form and are adapted
// at each use.
const GpuPipelineDesc dv_ui_speedo_desc =
    dv_ui_stored_desc("dv_ui_speedo", kSpeedoVs.bytes, sizeof kSpeedoVs.bytes, kSpeedoFs.bytes, sizeof kSpeedoFs.bytes, 16);
const GpuPipelineDesc dv_ui_minimap_desc = dv_ui_minimap_stored();

// Copies desc into out and changes only the copy, so the stored descriptions are never modified.
// Returning out lets the call nest.
GpuPipelineDesc* dv_ui_pipeline_desc(GpuPipelineDesc* out, const UISystem* ui, const GpuPipelineDesc* desc) {
    GpuPipelineDesc& d = *out;
    d = *desc;
    // Per-attachment blends are cleared. The single blend state below mixes colour by source alpha
    // and keeps alpha as source plus destination times one minus source alpha.
    memset(d.blend_attachments, 0, sizeof d.blend_attachments);
    d.blend.enabled = 1;
    d.blend.src_factor = GPU_BLEND_SRC_ALPHA;
    d.blend.dst_factor = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    d.blend.op = GPU_BLEND_OP_ADD;
    d.blend.src_factor_alpha = GPU_BLEND_ONE;
    d.blend.dst_factor_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    d.blend.op_alpha = GPU_BLEND_OP_ADD;
    // UI draws use no culling and no depth, whatever the stored form says.
    d.cull_mode = GPU_CULL_NONE;
    d.depth_test = 0;
    d.depth_write = 0;
    d.vs_uses_bindless = 0;
    const GpuRenderTarget target = ui_render_target(ui);
    // Only when the target handle's upper 32 bits are nonzero does the pipeline take one colour
    // attachment in that target's format; otherwise the copied formats stay.
    if (target >> 32) {
        d.color_attachment_count = 1;
        d.color_formats[0] = gpu_get_render_target_format(target, 0);
    }
    return out;
}

GpuPipeline dv_ui_make_pipeline(const UISystem* ui, const GpuPipelineDesc* desc) {
    GpuPipelineDesc d;
    // d lives on the stack, and gpu_make_pipeline gets its address through the returned pointer.
    return gpu_make_pipeline(dv_ui_pipeline_desc(&d, ui, desc));
}

// ---------------------------------------------------------------------------------------------
// Images

// The fields of a cooked texture the UI reads (the renderer's layout).
struct DvUiTextureBlob {
    BlobAssetHeader header;
    BlobAssetRef image;
    u32 format;
    u32 width;
    u32 height;
    b32 is_srgb;
};
// Pins image at offset 56 and is_srgb at 92, so a moved layout fails the build instead of being
// misread.
static_assert(offsetof(DvUiTextureBlob, image) == 56 && offsetof(DvUiTextureBlob, is_srgb) == 92, "TextureBlobAsset layout");

void dv_ui_image_loaded(const AssetReadyInfo* ready) {
    DvUiImageSlot* slot = (DvUiImageSlot*)ready->user;
    const DvUiTextureBlob* tex = (const DvUiTextureBlob*)ready->blob;
    // A missing slot or blob, or a blob shorter than the struct, leaves the slot's texture as it
    // was.
    if (!slot || !tex || ready->size < sizeof(DvUiTextureBlob)) return;
    u32 size = 0;
    // The image reference is resolved through the asset system that dv_ui_request saved in the
    // slot.
    const void* data = asset_ref_data(slot->assets, &tex->image, &size);
    if (!data || size == 0) return;
    GpuTextureDesc d = {};
    d.data = data;
    d.data_size = size;
    // The data goes to the GPU still encoded, with the blob's sRGB flag.
    d.data_type = GPU_TEXTURE_DATA_ENCODED;
    d.srgb = tex->is_srgb;
    slot->texture = gpu_make_texture(&d);
}

static void dv_ui_request(DvUiImageSlot* slot, AssetSystem* assets, const char* path) {
    // The asset system is stored even when null; without one, no load is requested.
    slot->assets = assets;
    if (!assets) return;
    AssetLoadDesc d = {};
    d.path = path;
    d.on_ready = dv_ui_image_loaded;
    // The slot itself is the user pointer that dv_ui_image_loaded reads back.
    d.user = slot;
    asset_load(assets, d);
}

// ---------------------------------------------------------------------------------------------
// Start-up

void dv_fps_toggle_command(KxCommandContext* ctx, void* user) {
    // user is the world handed over at registration in dv_ui_init.
    EcsWorld* w = (EcsWorld*)user;
    DvSettings* settings = (DvSettings*)ecs_resource_get(w, ecs_resource_find(w, "DvSettings"));
    // Without settings, the command reports failure and changes nothing.
    if (!settings) {
        kx_command_fail(ctx, "fps.toggle: no game settings");
        return;
    }
    const u32 was = settings->show_fps;
    settings->show_fps = was ? 0u : 1u;
    // revision advances on every toggle along with the flag.
    settings->revision += 1;
    kx_command_set_message(ctx, was ? "FPS overlay off" : "FPS overlay on");
}

static UIFontFamilyHandle dv_ui_family(UISystem* ui, const char* a, const char* b, const char* c) {
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // The three fallback names live in scratch memory that is released right after the family
    // loads.
    const char** names = (const char**)arena_alloc(scratch, 3 * sizeof(const char*), 8, true);
    names[0] = a, names[1] = b, names[2] = c;
    const UIFontFamilyHandle h = ui_load_font_family(ui, names, 3, nullptr);
    temp_end(&scope);
    return h;
}

void dv_ui_init(EcsWorld* w, Allocator* allocator) {
    // The block comes from the caller's allocator and is not freed here.
    DvUi* block = (DvUi*)allocator_alloc(allocator, sizeof(DvUi), 16, true);
    block->world = w;
    AssetSystem* assets = (AssetSystem*)ecs_resource_get(w, ecs_resource_find(w, "AssetSystem"));
    UIInitDesc desc = {};
    desc.max_glyphs = 8192;
    desc.backdrop_filters = 1;
    block->ui = ui_create(&desc, assets);
    // A missing UI system is only logged. The fonts are skipped, but the rest of init still runs.
    if (!block->ui) LOG_ERROR("dravella", "dv_ui_init: the UI system could not be created; the game runs without its screens");
    RendererState* renderer = (RendererState*)ecs_resource_get(w, ecs_resource_find(w, "RendererState"));
    if (block->ui && renderer) ui_system_attach_to_renderer(block->ui, renderer);
    if (block->ui) {
        block->display_font = dv_ui_family(block->ui, "Segoe UI Black", "Arial Black", "Helvetica Neue");
        block->mono_font = dv_ui_family(block->ui, "Consolas", "SFMono-Regular", "Menlo");
    }
    block->speedo_pipeline = dv_ui_make_pipeline(block->ui, &dv_ui_speedo_desc);
    block->minimap_pipeline = dv_ui_make_pipeline(block->ui, &dv_ui_minimap_desc);
    // Starts the menu tween already at its end: from 1 to 0 in zero time.
    ui_anim_tween(&block->menu_tween, 1.0f, 0.0f, UIEasing{}, 0.0f);

    i32 id = ecs_resource_find(w, "DvUi");
    if (!id) id = ecs_resource_register(w, "DvUi");
    // Publishes the block under the name dv_ui_frame looks up.
    ecs_resource_set(w, id, block);

    // The names follow the order of the world slots, and each gives two paths: "ice" gives
    // "velkarin/menu/ice.png" and "velkarin/menu_live/ice.png".
    static const char* const kWorlds[DV_UI_WORLDS] = {"desert", "ice", "forest", "volcanic", "industrial", "wetland", "alien"};
    Arena* scratch = tctx_scratch(nullptr);
    for (u32 i = 0; i < DV_UI_WORLDS; ++i) {
        TempScope scope;
        // Each iteration opens its own scratch scope, so its path strings are released before the
        // next one.
        temp_begin(&scope, scratch);
        Allocator a;
        allocator_from_arena(&a, scratch);
        String path;
        FormatArg args[1] = {fa_cstr(kWorlds[i])};
        FormatArgList list = {args, 1};
        sb_printf_alloc(&path, &a, "velkarin/menu/%.png", &list);
        dv_ui_request(&block->menu_images[i], assets, path.value);
        sb_printf_alloc(&path, &a, "velkarin/menu_live/%.png", &list);
        dv_ui_request(&block->menu_live_images[i], assets, path.value);
        temp_end(&scope);
    }

    // Runs after the fonts are loaded, since it is handed the display font.
    dv_touch_buttons_setup(w, block->ui, block->display_font);

    dv_ui_request(&block->engine_arc_preview, assets, "velkarin/engine_arc/preview.png");
    dv_ui_request(&block->splash_image, assets, "velkarin/menu/splash.png");
    for (u32 i = 0; i < DV_UI_PILOTS; ++i) {
        TempScope scope;
        temp_begin(&scope, scratch);
        Allocator a;
        allocator_from_arena(&a, scratch);
        String path;
        FormatArg args[1] = {fa_u32(i)};
        FormatArgList list = {args, 1};
        // Pilot 0 gives "velkarin/characters/pilot_0/preview.png".
        sb_printf_alloc(&path, &a, "velkarin/characters/pilot_%/preview.png", &list);
        dv_ui_request(&block->pilot_previews[i], assets, path.value);
        temp_end(&scope);
    }

    KxCommandDesc command = {};
    command.name = "fps.toggle";
    command.fn = dv_fps_toggle_command;
    // The world is the command's user pointer, which dv_fps_toggle_command casts back.
    command.user = w;
    command.help = "toggle FPS, frame time and resolution overlay (F3)";
    kx_command_register_desc(&command);

    // The lobby text field is given a capacity of 64, from the same allocator.
    ui_text_field_init(&block->lobby_text_field, allocator, 64);
}

// ---------------------------------------------------------------------------------------------
// The root's own HUD elements

static const f32 kDvUiText[4] = {255, 247, 236, 255};
// Colours are RGBA on a 0..255 scale; dim text is the text colour at alpha 158.
static const f32 kDvUiDimText[4] = {255, 247, 236, 158};
static const f32 kDvUiOrange[4] = {255, 179, 71, 255};
static const f32 kDvUiGreen[4] = {93, 255, 160, 255};
static const f32 kDvUiRed[4] = {255, 90, 106, 255};

// Wraps the C string without copying and marks it 1; built text below is marked 0 and copied into
// frame memory.
static Lyt_String dv_literal(const char* text) { return Lyt_String{1, (i32)strlen(text), text}; }

static void dv_root_text(const DvUi* ui, Lyt_String text, u32 kind, f32 size, const f32 colour[4]) {
    HudMsgTextStyle s;
    dv_ui_text_style(&s, ui, kind, size, colour);
    ui_text_styled(text, &s);
}

// Uses the same attach point on the element and on the root, at z 50, with pointer capture mode 1.
static void dv_root_float(UIWidgetDesc* d, u32 point, f32 x, f32 y) {
    d->floating.attachTo = LYT_ATTACH_TO_ROOT;
    d->floating.attachPoints = Lyt_FloatingAttachPoints{point, point};
    d->floating.offset = Lyt_Vector2{x, y};
    d->floating.zIndex = 50;
    d->floating.pointerCaptureMode = 1;
}

// Keys are A..Z, 0..9, then F1..F12.
static const u32 kKeyF6 = 26 + 10 + 5;

enum { DV_UI_AT_LEFT_BOTTOM = 2, DV_UI_AT_CENTER_TOP = 3, DV_UI_AT_CENTER_BOTTOM = 5 };

// The stream layout's panel: heat, damage and the drift charge (over its full 2.4) under the
// prompt that tells the streamer when to let go.
static void dv_ui_stream_panel(DvUi* ui, const DvHudLayout* layout, const DvPod* pod) {
    // Sits at the bottom left, raised by the margin plus 85 above the bottom margin.
    DvUiFloating f = {};
    f.attachTo = LYT_ATTACH_TO_ROOT;
    f.attachPoints = Lyt_FloatingAttachPoints{DV_UI_AT_LEFT_BOTTOM, DV_UI_AT_LEFT_BOTTOM};
    f.offset = Lyt_Vector2{layout->margin, -layout->margin - 85.0f};
    f.zIndex = 50;
    f.pointerCaptureMode = 1;
    DvUiPanelLayout l = {};
    l.padding = Lyt_Padding{14, 14, 10, 10};
    l.child_gap = 8;
    l.direction = LYT_TOP_TO_BOTTOM;
    static const f32 kNoMove[2] = {0, 0};
    Lyt__OpenElement();
    ui_widget_submit(dv_ui_hud_panel(ui_id("StreamTelemetry"), &f, &l, 1.0f, kNoMove));
    dv_root_text(ui, dv_literal("HEAT / DAMAGE / DRIFT"), DV_TEXT_MONO_BOLD, 10, kDvUiOrange);
    dv_ui_telemetry_text(ui, ui_id("StreamHeat"), "HEAT", pod->heat, kDvUiOrange);
    dv_ui_telemetry_text(ui, ui_id("StreamDamage"), "DAMAGE", pod->damage, kDvUiRed);
    // Multiplying by 1/2.4 gives the bar's fraction of a full charge, so a charge of 1.2 shows
    // half.
    dv_ui_telemetry_text(ui, ui_id("StreamDrift"), dv_ui_drift_prompt(pod->drift_charge), pod->drift_charge * 0.41666666f,
                         kDvUiGreen);
    Lyt__CloseElement();
}

static void dv_ui_contract_line(DvUi* ui, const DvHudLayout* layout, b32 practice, u32 banked, u32 boosts) {
    UIWidgetDesc d = {};
    d.backgroundColor = Lyt_Color{9, 18, 28, 225};
    d.cornerRadius = Lyt_CornerRadius{5, 5, 5, 5};
    d.padding = Lyt_Padding{12, 12, 7, 7};
    dv_root_float(&d, DV_UI_AT_CENTER_TOP, 0.0f, layout->margin + 112.0f);
    Lyt__OpenElement();
    ui_widget_submit(&d);
    if (practice) {
        dv_root_text(ui, dv_literal("PRACTICE / NO CAREER REWARDS"), DV_TEXT_MONO_BOLD, 11, kDvUiGreen);
    } else {
        // 48 bytes hold the 34 fixed characters with room left for the count.
        char text[48];
        StringBuilder sb;
        sb_init(&sb, text, sizeof text);
        sb_append_cstr(&sb, "DRIFT CONTRACT ");
        sb_append_uint(&sb, dv_ui_contract_count(banked, boosts));
        sb_append_cstr(&sb, "/6 / FINISH TO BANK");
        // The stack buffer dies with the function, so the text is copied into frame memory before
        // it is handed over.
        dv_root_text(ui, Lyt_String{0, (i32)sb.len, (const char*)ui_frame_copy(text, (u32)sb.len)}, DV_TEXT_MONO_BOLD, 11,
                     kDvUiGreen);
    }
    Lyt__CloseElement();
}

static void dv_ui_radio_caption(DvUi* ui, const DvHudLayout* layout, const DvBanter* banter) {
    UIWidgetDesc d = {};
    d.id = ui_id("RacerRadio");
    const f32 width = layout->width * 0.42f;
    // The width is 42% of the layout, capped at 440: a width of 800 gives 336, and 1920 gives 440.
    d.sizing.width = Lyt_SizingAxis{width < 440.0f ? width : 440.0f, width < 440.0f ? width : 440.0f, LYT_SIZING_FIXED};
    d.padding = Lyt_Padding{16, 16, 12, 12};
    d.childGap = 7;
    d.layoutDirection = LYT_TOP_TO_BOTTOM;
    d.backgroundColor = Lyt_Color{9, 18, 28, 240};
    d.cornerRadius = Lyt_CornerRadius{8, 8, 8, 8};
    // Lifted above the bottom margin and safe inset by a further 84.
    dv_root_float(&d, DV_UI_AT_CENTER_BOTTOM, 0.0f, -layout->margin - layout->inset_bottom - 84.0f);
    Lyt__OpenElement();
    ui_widget_submit(&d);
    char first[64];
    StringBuilder sb;
    sb_init(&sb, first, sizeof first);
    sb_append_cstr(&sb, dv_ui_radio_speaker(banter->speaker_slot, banter->voice_set));
    sb_append_cstr(&sb, " / ");
    // Slot 0 is labelled as the player and any other slot as the rival.
    sb_append_cstr(&sb, banter->speaker_slot ? "RIVAL / TRANSLATED" : "YOU / TRANSLATED");
    dv_root_text(ui, Lyt_String{0, (i32)sb.len, (const char*)ui_frame_copy(first, (u32)sb.len)}, DV_TEXT_MONO_BOLD, 11, kDvUiOrange);
    dv_root_text(ui, dv_literal(dv_ui_radio_line(banter->voice_set, banter->kind)), DV_TEXT_MONO, 13, kDvUiText);
    Lyt__CloseElement();
}

static void dv_ui_rear_view_label(DvUi* ui, const DvHudLayout* layout) {
    UIWidgetDesc d = {};
    d.id = ui_id("RearViewLabel");
    d.backgroundColor = Lyt_Color{12, 24, 30, 220};
    d.cornerRadius = Lyt_CornerRadius{4, 4, 4, 4};
    d.padding = Lyt_Padding{14, 14, 6, 6};
    // Placed 115 below the top safe inset.
    dv_root_float(&d, DV_UI_AT_CENTER_TOP, 0.0f, layout->inset_top + 115.0f);
    Lyt__OpenElement();
    ui_widget_submit(&d);
    dv_root_text(ui, dv_literal("REAR VIEW"), DV_TEXT_MONO_BOLD, 12, kDvUiOrange);
    Lyt__CloseElement();
}

static void dv_ui_skip_intro(DvUi* ui, const InputSystem* input, DvActions* actions) {
    UIWidgetDesc d = {};
    d.sizing.width = Lyt_SizingAxis{220, 220, LYT_SIZING_FIXED};
    dv_root_float(&d, DV_UI_AT_CENTER_BOTTOM, 0.0f, -115.0f);
    // z 80 raises it above the root's floating elements at 50 and the world labels at 79.
    d.floating.zIndex = 80;
    Lyt__OpenElement();
    ui_widget_submit(&d);
    // A press of the button counts as this frame's confirm action.
    if (dv_ui_button(ui, input, "SkipIntro", "SKIP INTRO / ENTER", 1, 1)) actions->pressed |= DV_ACT_CONFIRM;
    Lyt__CloseElement();
}

static void dv_ui_world_labels(const DvUi* ui, EcsWorld* w) {
    WorldUiStyle style = {};
    style.kind_mask = 1;
    style.z_index = 79;
    // Only label kind 1 is drawn, at z 79, with a gap of 4 between the name and the sub-line.
    style.nametag_attach = 5;  // centre-bottom on the projected position
    dv_ui_text_style(&style.name_text, ui, DV_TEXT_MONO_BOLD, 18, kDvUiText);
    dv_ui_text_style(&style.sub_text, ui, DV_TEXT_MONO_BOLD, 12, kDvUiDimText);
    style.nametag_gap = 4;
    world_ui_draw(w, &style);
}

// ---------------------------------------------------------------------------------------------
// The root

template <typename T>
static T* dv_ui_res(EcsWorld* w, const char* name) {
    // Looks up by name; the frame treats each result as possibly null.
    return (T*)ecs_resource_get(w, ecs_resource_find(w, name));
}

void dv_ui_frame(EcsWorld* w) {
    DvUi* ui = dv_ui_res<DvUi>(w, "DvUi");
    // Nothing is drawn without the block and its UI system.
    if (!ui || !ui->ui) return;
    DvHud* hud = dv_ui_res<DvHud>(w, "DvHud");
    const DvClock* clock = dv_ui_res<DvClock>(w, "DvClock");
    const InputSystem* input = dv_ui_res<InputSystem>(w, "InputSystem");
    DvActions* actions = dv_ui_res<DvActions>(w, "DvActions");
    const DvFlow* flow = dv_ui_res<DvFlow>(w, "DvFlow");
    const f32* app = dv_ui_res<f32>(w, "AppMemory");
    DvCareer* career = dv_ui_res<DvCareer>(w, "DvCareer");
    const DvBanter* banter = dv_ui_res<DvBanter>(w, "DvBanter");
    const DvCarRef* car_ref = dv_ui_res<DvCarRef>(w, "DvCarRef");
    const DvTrack* track = dv_ui_res<DvTrack>(w, "DvTrack");
    const HudMessages* messages = dv_ui_res<HudMessages>(w, "HudMessages");
    DvTouch* touch_state = dv_ui_res<DvTouch>(w, "DvTouch");
    const DvStandings* standings = dv_ui_res<DvStandings>(w, "DvStandings");
    const DvCombat* combat = dv_ui_res<DvCombat>(w, "DvCombat");
    const DvTrial* trial = dv_ui_res<DvTrial>(w, "DvTrial");

    // The minimap is baked before the UI frame begins.
    if (dv_ui_minimap_bake_due(ui, track)) dv_ui_minimap_bake(ui, track);

    KxWindowMetrics insets = {};
    kx_window_metrics(&insets);
    const f32 inset[4] = {insets.inset_top, insets.inset_left, insets.inset_bottom, insets.inset_right};
    // Touch mode comes from the input device and is mirrored into the touch state each frame.
    const b32 touch = input && input->device == INPUT_DEVICE_TOUCH;
    if (touch_state) touch_state->active = touch ? 1u : 0u;

    // A new countdown serial restarts the pulse from time 0, once per serial.
    if (hud && hud->countdown_serial != ui->countdown_serial_seen) {
        ui->countdown_serial_seen = hud->countdown_serial;
        ui->countdown_pulse = 1;
        ui->countdown_pulse_time = 0.0f;
    }

    // app[0] is the time handed to the UI, or 0 when there is no app memory.
    ui_begin_frame(ui->ui, input, app ? app[0] : 0.0f);
    // Measured once the frame began: its layout size is the one the elements are placed in.
    DvHudLayout layout;
    dv_hud_layout(&layout, ui->ui->width, ui->ui->height, touch, inset, clock ? clock->dt : 0.0f);

    // F6 flips broadcast mode in the career save and marks the career dirty.
    if (career && input && input->keys[kKeyF6].pressed) {
        career->save.broadcast = career->save.broadcast ? 0 : 1;
        career->dirty = 1;
    }

    os_set_cursor(0);
    // The hover id is kept from the previous frame and reset, and a left press clears pressed_id
    // so widgets can claim it during this frame.
    ui->hover_id_prev = ui->hover_id;
    ui->hover_id = 0;
    const b32 mouse_pressed = input && input->keys[KX_KEY_MOUSE_LEFT].pressed;
    if (mouse_pressed) ui->pressed_id = 0;

    const u32 state = flow ? flow->state : 0u;
    const b32 broadcast = career && career->save.broadcast;
    // The HUD is drawn only while visible and never on the results screen.
    if (hud && hud->hud_visible && state != DV_FLOW_RESULTS) {
        const b32 trial_mode = flow && flow->trial;
        dv_ui_timer(ui, hud, &layout);
        dv_ui_split(ui, hud, &layout);
        dv_ui_laps(ui, hud, &layout);
        dv_ui_minimap_panel(w, ui, hud, &layout);
        // Broadcast and trial mode both hide the standings, and trial mode also hides the rival
        // read.
        if (!broadcast && !trial_mode) dv_ui_standings(ui, standings, combat, &layout);
        if (state == DV_FLOW_RACING && !trial_mode) dv_ui_rival_read(ui, standings, &layout);
        dv_ui_speedo_panel(ui, hud, &layout);
        const DvPod* pod = nullptr;
        const DvStyle* style = nullptr;
        if (car_ref && car_ref->pod) {
            // Pod and style come from the player's pod entity and stay null without one.
            pod = (const DvPod*)ecs_get(w, car_ref->pod, ECS_COMPONENT_REGISTER(w, DvPod));
            style = (const DvStyle*)ecs_get(w, car_ref->pod, ECS_COMPONENT_REGISTER(w, DvStyle));
        }
        if (!broadcast) dv_ui_pod_telemetry(ui, pod, &layout);
        const b32 countdown = state == DV_FLOW_COUNTDOWN;
        if (broadcast && pod) {
            dv_ui_stream_panel(ui, &layout, pod);
            // The banked count is contract item 1, or 0 when the list is shorter.
            const u32 banked = career->save.contracts.count > 1 ? career->save.contracts.items[1] : 0u;
            dv_ui_contract_line(ui, &layout, career->practice != 0, banked, pod->drift_boost_count);
        }
        dv_ui_race_hud(w, ui, &layout, input, actions);
        if (state == DV_FLOW_COUNTDOWN || state == DV_FLOW_RACING)
            dv_ui_arc_callout(ui, dv_ui_res<DvCombat>(w, "DvCombat"), flow ? &flow->cup : nullptr, state == DV_FLOW_COUNTDOWN,
                              &layout);
        if (state == DV_FLOW_RACING) dv_ui_style(ui, style, flow ? &flow->cup : nullptr, &layout);
        // The skill cue is skipped in practice; the trial is passed only in trial mode.
        if ((countdown || state == DV_FLOW_RACING) && !(career && career->practice))
            dv_ui_skill_cue(ui, pod, countdown, trial_mode ? trial : nullptr, &layout);
        // The caption shows only while racing, while caption time remains, and when banter_mode is
        // not 2.
        if (banter && banter->caption_time > 0.0f && career && career->save.banter_mode != 2 && state == DV_FLOW_RACING)
            dv_ui_radio_caption(ui, &layout, banter);
        dv_ui_countdown(ui, hud, &layout);
        dv_ui_hud_messages(ui, messages, &layout);
        dv_ui_wrong_way(ui, hud, &layout);
        dv_ui_hints(ui, messages, &layout);
        dv_ui_status(ui, hud, &layout);
        if (actions && actions->rear_view && (state == DV_FLOW_COUNTDOWN || state == DV_FLOW_RACING))
            dv_ui_rear_view_label(ui, &layout);
    }

    // Touch controls appear only on a touch device, outside menus and the results screen.
    if (touch && touch_state && !(hud && hud->menu_mode) && state != DV_FLOW_RESULTS) dv_ui_touch(ui, touch_state);

    if (flow && flow->intro_active && state == DV_FLOW_COUNTDOWN && actions) dv_ui_skip_intro(ui, input, actions);

    // World labels appear only in a lobby race past pre-race and outside menus.
    if (flow && flow->lobby && state > DV_FLOW_PRE_RACE && hud && !hud->menu_mode) dv_ui_world_labels(ui, w);

    dv_ui_title(w, ui, hud, &layout, input, actions);

    dv_ui_pause(ui, hud, &layout, input, actions);
    // An online race shows its own board in place of these results.
    if (flow && flow->lobby)
        dv_ui_online_race(w, ui, &layout, input);
    else
        dv_ui_results(ui, dv_ui_res<DvPlayer>(w, "DvPlayer"), &layout, input, actions);
    dv_ui_badge_toast(w, ui, &layout);
    dv_ui_loading(ui, hud, &layout);
    dv_ui_hud_message_panel(ui, messages);
    // The performance overlay gets the same app time as the frame.
    dv_ui_perf_overlay(w, ui, &layout, app ? (f64)app[0] : 0.0);

    // A left release clears pressed_id after every widget has seen it, and ui_end_frame then
    // closes the frame begun above.
    if (input && input->keys[KX_KEY_MOUSE_LEFT].released) ui->pressed_id = 0;
    ui_end_frame(ui->ui);
}
