// UI system creation and frame.
#include "engine/ui/ui_system.h"

#include <string.h>

#include "engine/gpu/gpu_render_target.h"
#include "engine/input_state.h"
#include "engine/ui/lyt_internal.h"
#include "engine/ui/ui_font_family.h"
#include "engine/ui/ui_fonts.h"
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_title_bar.h"
#include "lib/log.h"
#include "lib/memory.h"
#include "lib/strings.h"
#include "lib/thread_context.h"
#include "os/os_files.h"

// Index into input->keys that ui_begin_frame reads as the left mouse button, both for the pointer
// state and for releasing drag-scroll suppression.
enum { UI_KEY_MOUSE_LEFT = 69 };

// Null until the host sets it, and then ui_read_display_metrics reports a 0 x 0 window at ratio 1.
static UIDisplayMetricsFn* ui_display_metrics_hook;

void ui_set_display_metrics_hook(UIDisplayMetricsFn* fn) { ui_display_metrics_hook = fn; }

// Starts from zeroed metrics with dpr 1 so the hook only has to fill what it knows; the hook's
// return value is ignored.
static KxDisplayMetrics ui_read_display_metrics(void) {
    KxDisplayMetrics m = {};
    m.dpr = 1.0f;
    if (ui_display_metrics_hook) ui_display_metrics_hook(&m);
    return m;
}

// A tracked arena under its memory-tracker name; null when the reservation fails.
static Arena* ui_arena_create(u64 reserve, u64 commit, const char* name) {
    Arena* a = arena_create_tagged(reserve, commit, __FILE__, __LINE__);
    if (!a) return nullptr;
    // The name is set before arena_track registers the arena.
    a->name = name;
    arena_track(a);
    return a;
}

// A 0 field picks the default, so a descriptor cannot ask for a capacity of 0: ui_or(0, 32) gives
// 32, ui_or(5, 32) gives 5.
static u32 ui_or(u32 value, u32 fallback) { return value ? value : fallback; }

static void ui_font_cache_dir(UISystem* ui, const UIInitDesc* d) {
    // An empty string is copied as it stands, leaving the directory empty, which means no cache;
    // longer paths are cut to fit the 512-byte buffer.
    if (d && d->font_cache_dir) {
        str_copy_trunc(ui->font_cache_dir, UI_FONT_CACHE_DIR_BYTES, d->font_cache_dir, (u32)strlen(d->font_cache_dir));
        return;
    }
    // If the per-user folder cannot be found, the directory is left empty and no cache is used.
    if (!os_app_data_dir("fontcache", ui->font_cache_dir, UI_FONT_CACHE_DIR_BYTES)) ui->font_cache_dir[0] = 0;
}

// The font pool arenas, the staging arenas and arrays, and the capacities of the descriptor.
static b32 ui_create_staging(UISystem* ui, const UIInitDesc* d) {
    ui->font_slots = ui_or(d ? d->font_slots : 0, UI_DEFAULT_FONT_SLOTS);
    ui->max_quads = ui_or(d ? d->max_quad_instances : 0, UI_DEFAULT_MAX_QUADS);
    ui->max_glyphs = ui_or(d ? d->max_glyphs : 0, UI_DEFAULT_MAX_GLYPHS);
    // Initial counts are clamped to the maxima: with max_quad_instances 4096 and no initial count,
    // the default 8192 becomes 4096.
    ui->initial_quads = KX_MIN(ui_or(d ? d->initial_quad_instances : 0, UI_DEFAULT_INITIAL_QUADS), ui->max_quads);
    ui->initial_glyphs = KX_MIN(ui_or(d ? d->initial_glyphs : 0, UI_DEFAULT_INITIAL_GLYPHS), ui->max_glyphs);

    const u64 step = KX_KB(4);
    ui->font_arena = ui_arena_create(KX_MB(16), step, "ui: fonts");
    // Room for the family pool at its maximum: records, dense indices and slots.
    u64 families = (u64)KX_MAX(ui->font_slots, (u32)UI_FONT_FAMILY_SLOTS_MAX_DEFAULT) * (sizeof(UIFontFamily) + 16);
    ui->font_family_arena = ui_arena_create(families + KX_KB(64), step, "ui: font families");
    ui->font_retire_arena = ui_arena_create(KX_KB(64), step, "ui: font page retire");
    ui->quad_staging_arena = ui_arena_create(KX_MB(1) + KX_KB(64), step, "ui: quad staging");
    ui->glyph_staging_arena =
        ui_arena_create((u64)ui->max_glyphs * UI_GLYPH_BYTES + KX_KB(64), step, "ui: glyph staging");
    ui->text_shadow_job_arena = ui_arena_create(KX_MB(1), step, "ui: text-shadow jobs");
    ui->backdrop_job_arena = ui_arena_create(KX_MB(1), step, "ui: backdrop jobs");
    ui->paint_arena = ui_arena_create(KX_MB(64), step, "ui: paint records");
    // One failed reservation fails the whole step; arenas created before it stay reserved in the
    // returned, uninitialized system.
    if (!ui->font_arena || !ui->font_family_arena || !ui->font_retire_arena || !ui->quad_staging_arena ||
        !ui->glyph_staging_arena || !ui->text_shadow_job_arena || !ui->backdrop_job_arena || !ui->paint_arena)
        return 0;

    // Quad staging always starts at UI_QUAD_STAGING records whatever max_quads is; glyph staging
    // starts at the smaller of max_glyphs and 1024, so max_glyphs 512 gives 512 records.
    ui->quad_staging_capacity = UI_QUAD_STAGING;
    ui->quad_staging = (UIQuad*)arena_alloc(ui->quad_staging_arena, (u64)UI_QUAD_STAGING * sizeof(UIQuad), 16, 1);
    ui->glyph_staging_capacity = KX_MIN(ui->max_glyphs, (u32)UI_DEFAULT_INITIAL_GLYPHS);
    ui->glyph_staging = (u8*)arena_alloc(ui->glyph_staging_arena, (u64)ui->glyph_staging_capacity * UI_GLYPH_BYTES, 16, 1);
    return 1;
}

static b32 ui_create_layout(UISystem* ui, const UIInitDesc* d) {
    Lyt_SetCurrentContext(nullptr);
    // max_elements is raised to at least 2048 (1000 gives 2048, 0 gives 8192). These limits are
    // set before Lyt_MinMemorySize is queried for the block size.
    Lyt_SetMaxElementCount((i32)KX_MAX(ui_or(d ? d->max_elements : 0, UI_DEFAULT_MAX_ELEMENTS), (u32)UI_MIN_ELEMENTS));
    Lyt_SetMaxMeasureTextCacheWordCount(65536);
    u64 size = Lyt_MinMemorySize();
    // The reservation is 64 KB larger than the block so the 16-byte-aligned allocation fits.
    ui->lyt_arena = ui_arena_create(size + KX_KB(64), KX_KB(64), "ui: lyt");
    void* block = ui->lyt_arena ? arena_alloc(ui->lyt_arena, size, 16, 1) : nullptr;
    if (!block) {
        LOG_ERROR("ui", "Failed to allocate Lyt memory");
        return 0;
    }
    ui->lyt_block = Lyt_Arena{0, size, (char*)block};
    return 1;
}

// Returns null only when the system arena fails; after a later failure the system is returned with
// initialized still 0, from the zeroed allocation, so frame calls do nothing.
UISystem* ui_create(const UIInitDesc* desc, AssetSystem* assets) {
    Arena* arena = ui_arena_create(KX_MB(16), KX_KB(64), "ui: system + lyt");
    if (!arena) {
        LOG_ERROR("ui", "ui_create: the system arena could not be reserved");
        return nullptr;
    }
    UISystem* ui = (UISystem*)arena_alloc(arena, sizeof(UISystem), 16, 1);
    ui->arena = arena;
    allocator_from_arena(&ui->allocator, arena);
    ui_id_set_init(&ui->reported_ids, arena);
    ui_id_set_init(&ui->skew_ids, arena);

    ui_font_cache_dir(ui, desc);
    ui->frame_arena = ui_arena_create(KX_MB(64), KX_KB(64), "ui: frame storage");
    // If the frame arena fails, the || short-circuits and staging is never created.
    if (!ui->frame_arena || !ui_create_staging(ui, desc)) {
        LOG_ERROR("ui", "ui_create: a UI arena could not be reserved");
        return ui;
    }
    if (!ui_create_layout(ui, desc)) return ui;

    KxDisplayMetrics m = ui_read_display_metrics();
    ui->width = m.width;
    ui->height = m.height;
    ui->dpr = m.dpr;
    ui->render_target = desc ? desc->render_target : 0;
    // A target with nonzero high 32 bits is drawn to at its own size; otherwise the window's
    // metrics apply.
    if (ui->render_target >> 32) {
        u64 size = gpu_get_render_target_size(ui->render_target, 0);
        f32 w, h;
        // The size packs two f32 bit patterns, width in the low half and height in the high half;
        // a width of 1920.0f becomes ui->width 1920. The target counts as ratio 1.
        u32 lo = (u32)size, hi = (u32)(size >> 32);
        memcpy(&w, &lo, 4);
        memcpy(&h, &hi, 4);
        ui->width = (u32)w;
        ui->height = (u32)h;
        ui->dpr = 1.0f;
    }
    // The pairing of ui_lyt_error with ui as user data is what ui_current later uses to find this
    // system from the current context.
    ui->lyt = Lyt_Initialize(ui->lyt_block, Lyt_Dimensions{(f32)ui->width, (f32)ui->height}, Lyt_ErrorHandler{ui_lyt_error, ui});
    if (ui->lyt) Lyt_SetMeasureTextFunction(ui_measure_text_callback, ui);

    ui->assets = assets;
    ui->font_page_budget = ui_or(desc ? desc->font_page_budget : 0, UI_DEFAULT_FONT_PAGE_BUDGET);
    ui_fonts_init(ui);
    ui->backdrop_filters = desc ? desc->backdrop_filters : 0;
    ui_anim_table_init(&ui->smooth, &ui->allocator, UI_SMOOTH_ENTRIES);
    // GPU resources are still created on the next line when the layout context failed, but frame
    // calls skip this system.
    ui->initialized = ui->lyt != nullptr;
    ui_create_gpu_resources(ui, ui->render_target);
    return ui;
}

void ui_begin_frame(UISystem* ui, const InputSystem* input, f32 dt) {
    if (!ui || !ui->initialized) return;
    // Made current first, because the Lyt calls below act on the current context.
    Lyt_SetCurrentContext(ui->lyt);
    ui_grow_buffers(ui);
    ui->prev_focus_id = ui->focus_id;
    // Cleared here and set again by this frame's declarations; prev_focus_id keeps the answer for
    // ui_wants_keyboard.
    ui->focus_id = 0;
    ui->frame += 1;
    ui->dt = dt;
    ui_fonts_begin_frame(ui);
    // A frame the renderer never drew is dropped: its commands point into the storage emptied here.
    ui->frame_ended = 0;
    ui->commands = {};
    ui->clip_paths = nullptr;
    ui->clip_path_count = 0;
    // The reset comes after the commands are cleared, so no command is left pointing into freed
    // frame storage.
    arena_reset(ui->frame_arena);
    ui_anim_table_tick(&ui->smooth);
    // Only a window target follows the window's size each frame; a render target keeps the size
    // read at creation.
    if (!(ui->render_target >> 32)) {
        KxDisplayMetrics m = ui_read_display_metrics();
        ui->width = m.width;
        ui->height = m.height;
        ui->dpr = m.dpr;
    }
    Lyt_SetLayoutDimensions(Lyt_Dimensions{(f32)ui->width, (f32)ui->height});
    if (input) {
        const InputButton* left = &input->keys[UI_KEY_MOUSE_LEFT];
        // Suppression lasts until the first frame that sees the button up.
        if (!left->down) ui->drag_scroll_suppressed = 0;
        Lyt_SetPointerState(Lyt_Vector2{input->mouse_x, input->mouse_y}, left->down ? 1 : 0);
        // While suppressed, drag scrolling is disabled but wheel deltas still go through.
        Lyt_UpdateScrollContainers(ui->drag_scroll_suppressed ? 0 : 1, Lyt_Vector2{input->wheel_x, input->wheel_y}, dt);
    }
    Lyt_BeginLayout();
}

// Texts may be declared from temporary memory: their bytes move into the frame storage, which
// lives until the frame has been drawn.
static void ui_keep_texts(UISystem* ui) {
    for (i32 i = 0; i < ui->commands.length; ++i) {
        Lyt_RenderCommand* cmd = &ui->commands.internalArray[i];
        if (cmd->commandType != LYT_RENDER_COMMAND_TYPE_TEXT) continue;
        Lyt_StringSlice* s = &cmd->renderData.text.stringContents;
        // Empty slices keep their original pointers and are not copied.
        if (s->length <= 0) continue;
        // Not zeroed, since every byte is written, including the trailing 0.
        char* copy = (char*)arena_alloc(ui->frame_arena, (u64)s->length + 1, 16, 0);
        memcpy(copy, s->chars, (u64)s->length);
        copy[s->length] = 0;
        s->chars = copy;
        s->baseChars = copy;
    }
}

void ui_end_frame(UISystem* ui) {
    // Stays a no-op until the renderer clears frame_ended, or until the next ui_begin_frame does.
    if (!ui || ui->frame_ended) return;
    ui->commands = {};
    ui->clip_paths = nullptr;
    ui->clip_path_count = 0;
    // Before the first ui_begin_frame, the frame is still marked ended with no commands.
    if (ui->initialized && ui->frame > 0) {
        Lyt_SetCurrentContext(ui->lyt);
        // The window's own title bar, over the application's elements, when drawing to the window.
        OsTitleBarMetrics title_bar;
        // Must run before Lyt_EndLayout, since it declares elements into the open layout.
        if (!(ui->render_target >> 32) && ui_title_bar_metrics(&title_bar)) ui_draw_title_bar(ui, &title_bar);
        ui->commands = Lyt_EndLayout();
        ui->clip_paths = Lyt_GetClipPathNodes(&ui->clip_path_count);
        // Runs after Lyt_EndLayout because the text slices exist only in the finished commands.
        ui_keep_texts(ui);
    }
    ui->frame_ended = 1;
}

UISystem* ui_current(void) {
    Lyt_Context* c = Lyt__currentContext;
    // Contexts created with another error handler, including other layout users, give null.
    if (!c || c->errorHandler.errorHandlerFunction != ui_lyt_error) return nullptr;
    return (UISystem*)c->errorHandler.userData;
}

void* ui_frame_alloc(u32 n) {
    UISystem* ui = ui_current();
    if (ui && ui->frame_arena) return arena_alloc(ui->frame_arena, n, 16, 1);
    ThreadContext* t = tctx_get();
    // With no current UI system, the thread's first temporary arena is used, or the fallback arena
    // when the thread has no context.
    return arena_alloc(t ? t->temp[0] : tctx_fallback_arena(), n, 16, 1);
}

void* ui_frame_copy(const void* bytes, u32 n) {
    UISystem* ui = ui_current();
    if (!bytes || !ui || !ui->frame_arena) return (void*)bytes;
    // The n + 1 bytes are left unzeroed because the copy and the terminator fill them.
    u8* copy = (u8*)arena_alloc(ui->frame_arena, (u64)n + 1, 16, 0);
    memcpy(copy, bytes, n);
    copy[n] = 0;
    return copy;
}

GpuRenderTarget ui_render_target(const UISystem* ui) { return ui ? ui->render_target : 0; }

// Reads prev_focus_id because focus_id is only partly built while the current frame is being
// declared.
bool ui_wants_keyboard(const UISystem* ui) { return ui && ui->prev_focus_id != 0; }

void ui_suppress_drag_scroll(UISystem* ui) {
    if (ui) ui->drag_scroll_suppressed = 1;
}
