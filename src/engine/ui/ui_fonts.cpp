// UI fonts: slots, cooked fonts and atlas pages.
#include "engine/ui/ui_fonts.h"

#include <string.h>

#include "engine/assets/asset_system.h"
#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "engine/ui/lyt.h"
#include "engine/ui/ui_font_family.h"
#include "engine/ui/ui_system.h"
#include "lib/hash.h"
#include "lib/log.h"
#include "lib/strings.h"
#include "lib/thread_context.h"
#include "os/os_fonts.h"

// Both forms of the limit exist so integer page sizes and float atlas sizes are each checked
// against the same bound.
static const u32 UI_FONT_PAGE_SIDE_MAX = 16384;
static const f32 UI_FONT_PAGE_SIDE_MAX_F = 16384.0f;

static UIFontState* fonts_of(const UISystem* ui) { return ui ? ui->fonts : nullptr; }

void ui_fonts_init(UISystem* ui) {
    // The font state lives in the UI system's arena. Slots and families each get their own
    // arena-backed allocator so their pools can grow in place. The initial family capacity equals
    // the slot count, and each pool's maximum is at least its default.
    UIFontState* f = (UIFontState*)arena_alloc(ui->arena, sizeof(UIFontState), 16, 1);
    u32 n = ui->font_slots ? ui->font_slots : (u32)UI_DEFAULT_FONT_SLOTS;
    allocator_from_arena(&f->slot_allocator, ui->font_arena);
    handle_array_init(&f->slots, n, KX_MAX(n, (u32)UI_FONT_SLOTS_MAX_DEFAULT), &f->slot_allocator);
    f->retire_capacity = UI_FONT_RETIRE_START;
    f->retire = (UIFontPageRetire*)arena_alloc(ui->font_retire_arena, sizeof(UIFontPageRetire) * UI_FONT_RETIRE_START, 16, 1);
    allocator_from_arena(&f->family_allocator, ui->font_family_arena);
    handle_array_init(&f->families, n, KX_MAX(n, (u32)UI_FONT_FAMILY_SLOTS_MAX_DEFAULT), &f->family_allocator);
    hash_map_u64_init(&f->platform_faces, &ui->allocator);
    ui->fonts = f;
}

UIFontSlot* ui_font_slot(const UISystem* ui, UIFontHandle handle) {
    const UIFontState* f = fonts_of(ui);
    return f ? handle_array_get(&f->slots, handle) : nullptr;
}

UIFontSlot* ui_font_slot_at(const UISystem* ui, u32 index) {
    const UIFontState* f = fonts_of(ui);
    // Only checked against count; a freed slot's record is still returned.
    return f && index < f->slots.count ? &f->slots.records[index] : nullptr;
}

u32 ui_font_slot_count(const UISystem* ui) {
    const UIFontState* f = fonts_of(ui);
    return f ? f->slots.count : 0;
}

// Pointer difference from the records base: the slot must belong to this system's pool.
u32 ui_font_slot_index(const UISystem* ui, const UIFontSlot* slot) { return (u32)(slot - ui->fonts->slots.records); }

static UIFontHandle slot_handle(const UIFontState* f, u32 index) {
    return (UIFontHandle)f->slots.slots[index].generation << 32 | index;
}

b32 ui_font_slots_reserve(UISystem* ui) {
    UIFontState* f = ui->fonts;
    u32 limit = f->slots.max_capacity ? f->slots.max_capacity : f->slots.capacity;
    // Same rule as the family pool: callers keep UIFontSlot pointers, and asset requests carry
    // them, so growth must not move the block.
    if (f->slots.count >= limit) {
        LOG_ERROR("ui", "ui: all % font slots are in use; the font is not loaded", fa_u32(limit));
        return 0;
    }
    if (f->slots.free_head == HANDLE_ARRAY_NO_SLOT && f->slots.slots_used >= f->slots.capacity) {
        void* before = f->slots.block;
        handle_array_grow(handle_array_view(&f->slots), f->slots.max_capacity, sizeof(UIFontSlot), &f->slot_allocator);
        KX_ASSERTF(f->slots.block == before, "assert triggered: ui: font slots moved on growth");
    }
    return 1;
}

UIFontHandle ui_load_font(UISystem* ui, const char* path) {
    KX_ASSERTF(ui->assets != nullptr, "assert triggered: ui_load_font: pass an AssetSystem to ui_create to load cooked fonts");
    if (!path || !ui->fonts) return 0;
    UIFontState* f = ui->fonts;
    for (u32 i = 0; i < f->slots.count; ++i) {
        const char* p = f->slots.records[i].path;
        // Paths are deduplicated by pointer or string equality. A repeated path returns the
        // existing slot even when its index was refused.
        if (p && (p == path || cstr_equal(p, path))) return slot_handle(f, i);
    }
    if (!ui_font_slots_reserve(ui)) return 0;
    UIFontSlot record = {};
    record.path = str_dup_len(&ui->allocator, path, cstr_len(path));
    UIFontHandle h = handle_array_add(&f->slots, &record);  // room made by ui_font_slots_reserve
    UIFontSlot* slot = handle_array_get(&f->slots, h);
    // Named by type: the asset system then checks the header's type before the index is read.
    AssetLoadDesc desc = {slot->path, ui_font_index_ready, "UIFontBlobAsset", slot};
    // The slot pointer is the callback's user data; this relies on slot records never moving.
    slot->index_asset = asset_load(ui->assets, desc);
    return h;
}

// ---------------------------------------------------------------------------------------------
// Index checks

static b32 array_in(const void* blob, u32 size, const BlobArray* a) {
    // An empty array always passes. The offset is counted from the BlobArray field itself.
    // Example: a field at byte 16 with offset 48 and size 64 in a 100-byte blob ends at 128, so it
    // fails.
    if (a->size == 0) return 1;
    i64 start = (i64)((const u8*)a - (const u8*)blob) + a->offset;
    return a->type_size && a->size % a->type_size == 0 && start >= 0 && start + (i64)a->size <= (i64)size;
}

// Why a cooked index cannot be used beyond its element sizes; null when it can.
static const char* index_damage(const UIFontBlobAsset* x, u32 size) {
    // Checked first because every later step reads header fields.
    if (size < sizeof(UIFontBlobAsset)) return "index truncated";
    struct Want {
        const BlobArray* a;
        const char* type;
        u32 align;
    } arrays[] = {{&x->glyphs, "MsdfGlyph", alignof(MsdfGlyph)},
                  {&x->kern_row_offset, "u32", 4},
                  {&x->kern_matrix, "MsdfKernMatrixEntry", alignof(MsdfKernMatrixEntry)},
                  {&x->kern_exceptions, "MsdfKernException", alignof(MsdfKernException)},
                  {&x->page_paths, "StringBlob", alignof(StringBlob)}};
    // Each array must lie inside the blob, carry its element type's hash when non-empty, and be
    // aligned for that type.
    for (const Want& w : arrays)
        if (!array_in(x, size, w.a) || (w.a->size && w.a->typehash != fnv1a32_cstr(w.type)) || !blob_array_aligned(x, w.a, w.align))
            return "index array bounds";
    u32 rows = x->kern_row_offset.size / 4;
    // With N first-class kerning classes the row table holds N + 1 offsets. Example: 3 classes
    // need 4 u32 values, which is 16 bytes.
    if (x->kern_class1_count && rows != (u32)x->kern_class1_count + 1) return "kerning rows";
    if (!font_index_kerning_in_range(x)) return "kerning rows";
    // At least one page is counted even without page paths, matching ui_font_prepare_pages.
    u32 pages = KX_MAX(x->page_paths.size / 8, 1u);
    u32 count = x->glyphs.size / sizeof(MsdfGlyph);
    const MsdfGlyph* g = count ? (const MsdfGlyph*)((const u8*)&x->glyphs + x->glyphs.offset) : nullptr;
    for (u32 i = 0; i < count; ++i)
        if (g[i].resident && g[i].page >= pages) return "glyph page";
    const StringBlob* names = x->page_paths.size ? (const StringBlob*)((const u8*)&x->page_paths + x->page_paths.offset) : nullptr;
    for (u32 i = 0; names && i < x->page_paths.size / 8; ++i) {
        if (names[i].len == 0) continue;
        i64 start = (i64)((const u8*)&names[i] - (const u8*)x) + names[i].offset;
        // Each name must end inside the blob and be followed by a zero byte, so reading it as a C
        // string stays inside the blob.
        if (start < 0 || start + (i64)names[i].len >= (i64)size || ((const u8*)x)[start + names[i].len] != 0) return "page name";
    }
    // Written as a negated range so a NaN size also fails.
    if (!(x->atlas.width >= 1.0f && x->atlas.width <= UI_FONT_PAGE_SIDE_MAX_F && x->atlas.height >= 1.0f &&
          x->atlas.height <= UI_FONT_PAGE_SIDE_MAX_F))
        return "atlas size";
    return nullptr;
}

b32 ui_font_index_check(const UIFontBlobAsset* index, u32 size) {
    // Element sizes are compared before the damage checks so a different cooked layout gets its
    // own message; this runs only when the header fits.
    if (size >= sizeof(UIFontBlobAsset)) {
        const BlobArray* arrays[] = {&index->glyphs, &index->kern_row_offset, &index->kern_matrix, &index->kern_exceptions,
                                     &index->page_paths};
        const u32 sizes[] = {sizeof(MsdfGlyph), 4, sizeof(MsdfKernMatrixEntry), sizeof(MsdfKernException), sizeof(StringBlob)};
        for (u32 i = 0; i < 5; ++i) {
            if (arrays[i]->size != 0 && arrays[i]->type_size != sizes[i]) {
                LOG_ERROR("ui", "ui: font index cooked by an older engine (kerning record % bytes, this engine %); recook it",
                          fa_u32(index->kern_exceptions.type_size), fa_u32((u32)sizeof(MsdfKernException)));
                return 0;
            }
        }
    }
    const char* damage = index_damage(index, size);
    if (damage) {
        LOG_ERROR("ui", "ui: font index is damaged (%); recook it", fa_cstr(damage));
        return 0;
    }
    return 1;
}

static void adopt_index(UIFontSlot* slot, UIFontBlobAsset* index, u32 size) {
    // The first adoption wins. A refused index is flagged so polling does not check it again every
    // frame.
    if (slot->index || slot->index_refused) return;
    if (!ui_font_index_check(index, size)) {
        slot->index_refused = 1;
        return;
    }
    LOG_INFO("ui", "Font index loaded. glyphs % pages %", fa_u32(index->glyphs.size / (u32)sizeof(MsdfGlyph)),
             fa_u32(index->page_paths.size / (u32)sizeof(StringBlob)));
    slot->index = index;
    slot->index_size = size;
    // Text measured before the font arrived is measured again.
    if (Lyt_GetCurrentContext()) Lyt_ResetMeasureTextCache();
}

void ui_font_index_ready(const AssetReadyInfo* info) {
    // Calls from other lanes are ignored; cooked_poll adopts the index on the main thread later.
    if (!is_main_thread()) return;
    adopt_index((UIFontSlot*)info->user, (UIFontBlobAsset*)info->blob, (u32)info->size);
}

// ---------------------------------------------------------------------------------------------
// Pages

u32 ui_font_page_bytes(const UIFontBlobAsset* index) { return (u32)(i32)(index->atlas.width * index->atlas.height) * 4u; }

static u32 page_count_of(const UIFontBlobAsset* index) { return index->page_paths.size / (u32)sizeof(StringBlob); }

void ui_font_prepare_pages(UISystem* ui, UIFontSlot* slot) {
    // Runtime slots draw from their runtime's pages and never get a table.
    if (slot->pages_prepared || !slot->index || slot->runtime) return;
    u32 count = KX_MAX(page_count_of(slot->index), 1u);
    slot->pages = (UIFontPage*)arena_alloc(ui->arena, sizeof(UIFontPage) * (u64)count, 16, 1);
    slot->page_count = count;
    // Page 0 holds the replacement glyph: wanted from the start, whoever prepares the table.
    slot->pages[0].pinned = 1;
    slot->pages[0].state = UI_FONT_PAGE_WANTED;
    slot->pages[0].last_used = ui->frame;
    slot->pages_prepared = 1;
}

void ui_font_page_request(UISystem* ui, UIFontSlot* slot, u32 page) {
    // Both bounds are checked: the index's page count and the prepared table's size, which is at
    // least 1.
    if (page >= page_count_of(slot->index) || page >= slot->page_count) return;
    u32 count = 0;
    const StringBlob* names = BLOB_ARRAY_GET(StringBlob, &slot->index->page_paths, &count);
    UIFontPageRequest* r = (UIFontPageRequest*)arena_alloc(ui->arena, sizeof(UIFontPageRequest), 16, 1);
    *r = UIFontPageRequest{ui, slot, page};
    // Marked loading before the request so ui_fonts_begin_frame does not request it again. The
    // request record lives in the UI arena until the callback reads it.
    slot->pages[page].state = UI_FONT_PAGE_LOADING;
    // Pages are a compressed asset type, stored as "<path>.zst": only a request that names the
    // type reads that file.
    AssetLoadDesc desc = {blob_string_get(&names[page]).value, ui_font_page_ready, "UIFontPageBlobAsset", r};
    slot->pages[page].asset = asset_load(ui->assets, desc);
}

GpuTexture ui_font_page_texture_create(const UIFontPageBlobAsset* page, u32 size) {
    if (size < sizeof(UIFontPageBlobAsset) || !array_in(page, size, &page->pixels) ||
        (page->pixels.size && page->pixels.typehash != fnv1a32_cstr("u8")) || page->width == 0 || page->height == 0 ||
        page->width > UI_FONT_PAGE_SIDE_MAX || page->height > UI_FONT_PAGE_SIDE_MAX ||
        page->pixels.size != page->width * page->height * 4) {
        LOG_ERROR("ui", "ui: font page % is damaged (% pixel bytes for % x % texels); not drawn",
                  fa_u32(size >= sizeof(UIFontPageBlobAsset) ? page->page_index : 0),
                  fa_u32(size >= sizeof(UIFontPageBlobAsset) ? page->pixels.size : 0),
                  fa_u32(size >= sizeof(UIFontPageBlobAsset) ? page->width : 0),
                  fa_u32(size >= sizeof(UIFontPageBlobAsset) ? page->height : 0));
        return GpuTexture{};
    }
    GpuTextureDesc desc = {};
    u32 bytes = 0;
    desc.data = BLOB_ARRAY_GET(u8, &page->pixels, &bytes);
    desc.data_type = GPU_TEXTURE_DATA_RGBA8;
    desc.width = page->width;
    desc.height = page->height;
    return gpu_make_texture(&desc);
}

static u32 retry_delay(u32 failures) {
    u32 d = UI_FONT_PAGE_RETRY_FRAMES;
    // Doubles once per failure after the first, then caps. Example with base B: failure 1 waits B
    // frames, failure 2 waits 2B, and failure 3 waits 4B.
    for (u32 i = 1; i < failures && d < UI_FONT_PAGE_RETRY_FRAMES_MAX; ++i) d *= 2;
    return KX_MIN(d, (u32)UI_FONT_PAGE_RETRY_FRAMES_MAX);
}

// A page whose asset failed (or whose pixels were damaged) goes back to absent and is asked for
// again after a back-off; the first failure of a page is logged.
static void page_failed(UISystem* ui, UIFontSlot* slot, u32 page) {
    UIFontPage* p = &slot->pages[page];
    if (p->failures == 0)
        LOG_WARN("ui", "ui: font page % of % could not be loaded; U+FFFD is drawn in its place, retrying later", fa_u32(page),
                 fa_cstr(slot->path ? slot->path : "(runtime font)"));
    p->failures += 1;
    // The failed asset's reference is released so a retry starts a fresh request.
    if (ui->assets && p->asset) asset_release(ui->assets, p->asset);
    p->asset = 0;
    p->state = UI_FONT_PAGE_ABSENT;
    p->retry_frame = ui->frame + retry_delay(p->failures);
}

static void adopt_page(UISystem* ui, UIFontSlot* slot, u32 page, const UIFontPageBlobAsset* blob, u32 size) {
    UIFontPage* p = &slot->pages[page];
    // Only a loading page is adopted, so the ready callback and polling together adopt it at most
    // once.
    if (p->state != UI_FONT_PAGE_LOADING) return;
    GpuTexture t = ui_font_page_texture_create(blob, size);
    if (t.gen == 0) {
        page_failed(ui, slot, page);
        return;
    }
    p->texture = t;
    p->state = UI_FONT_PAGE_RESIDENT;
    p->last_used = ui->frame;
    // Pinned pages stay outside resident_bytes, so the eviction budget covers only pages that can
    // be evicted.
    if (!p->pinned) ui->fonts->resident_bytes += ui_font_page_bytes(slot->index);
}

void ui_font_page_ready(const AssetReadyInfo* info) {
    if (!is_main_thread()) return;
    const UIFontPageRequest* r = (const UIFontPageRequest*)info->user;
    adopt_page(r->ui, r->slot, r->page, (const UIFontPageBlobAsset*)info->blob, (u32)info->size);
}

GpuTexture ui_font_page_texture(const UIFontSlot* slot, u32 page) {
    if (slot->runtime) return font_runtime_page_texture(slot->runtime, page);
    if (!slot->pages || page >= slot->page_count) return GpuTexture{};
    return slot->pages[page].texture;
}

// ---------------------------------------------------------------------------------------------
// Frame maintenance

static void retire_release(UISystem* ui) {
    UIFontState* f = ui->fonts;
    u32 kept = 0;
    for (u32 i = 0; i < f->retire_count; ++i) {
        UIFontPageRetire e = f->retire[i];
        // Entries not yet due are compacted in order; due entries have their texture destroyed and
        // their asset released.
        if (e.retire_frame > ui->frame) {
            f->retire[kept++] = e;
            continue;
        }
        if (e.texture.gen) gpu_destroy_texture(e.texture);
        // A handle whose generation is 0 holds no asset, so it is not released.
        if (ui->assets && (e.asset >> 32)) asset_release(ui->assets, e.asset);
    }
    f->retire_count = kept;
}

static void retire_push(UISystem* ui, UIFontPageRetire e) {
    UIFontState* f = ui->fonts;
    if (f->retire_count == f->retire_capacity) {
        // The list is the retire arena's only block: it grows in place.
        u32 capacity = f->retire_capacity * 2;
        Allocator a;
        allocator_from_arena(&a, ui->font_retire_arena);
        f->retire = (UIFontPageRetire*)allocator_realloc(&a, f->retire, sizeof(UIFontPageRetire) * (u64)capacity, 1);
        f->retire_capacity = capacity;
    }
    f->retire[f->retire_count++] = e;
}

// Index and pages whose assets became ready while their callbacks ran on another lane, and pages
// whose assets failed.
static void cooked_poll(UISystem* ui, UIFontSlot* slot) {
    AssetSystem* assets = ui->assets;
    // This picks up indexes whose ready callback ran off the main thread and was ignored.
    if (!slot->index && !slot->index_refused && slot->index_asset && asset_is_ready(assets, slot->index_asset)) {
        AssetEntry* e = asset_get_entry(assets, slot->index_asset);
        adopt_index(slot, (UIFontBlobAsset*)asset_get_blob(assets, slot->index_asset), e ? e->size : 0);
    }
    if (!slot->pages_prepared) return;
    for (u32 i = 0; i < slot->page_count; ++i) {
        UIFontPage* p = &slot->pages[i];
        if (p->state != UI_FONT_PAGE_LOADING) continue;
        u32 state = asset_get_state(assets, p->asset);
        if (state == ASSET_STATE_READY) {
            AssetEntry* e = asset_get_entry(assets, p->asset);
            adopt_page(ui, slot, i, (const UIFontPageBlobAsset*)asset_get_blob(assets, p->asset), e ? e->size : 0);
        } else if (state == ASSET_STATE_FAILED || state == 0) {
            page_failed(ui, slot, i);
        }
    }
}

void ui_fonts_begin_frame(UISystem* ui) {
    UIFontState* f = fonts_of(ui);
    if (!f) return;
    // Retired pages are released before new work. Runtime fonts commit their cells, while cooked
    // fonts are polled, prepared and sent requests for wanted pages whose back-off has passed.
    // Eviction runs last.
    retire_release(ui);
    for (u32 s = 0; s < f->slots.count; ++s) {
        UIFontSlot* slot = &f->slots.records[s];
        if (slot->runtime) {
            font_runtime_commit_cells(slot->runtime);
            continue;
        }
        if (!ui->assets) continue;
        cooked_poll(ui, slot);
        if (!slot->index) continue;
        ui_font_prepare_pages(ui, slot);
        for (u32 i = 0; i < slot->page_count; ++i) {
            UIFontPage* p = &slot->pages[i];
            if (p->state == UI_FONT_PAGE_WANTED && ui->frame >= p->retry_frame) ui_font_page_request(ui, slot, i);
        }
    }
    ui_font_pages_evict(ui);
}

void ui_font_pages_evict(UISystem* ui) {
    UIFontState* f = ui->fonts;
    u32 budget = ui->font_page_budget ? ui->font_page_budget : (u32)UI_DEFAULT_FONT_PAGE_BUDGET;
    // Evicts the least recently used resident, unpinned page until usage is within budget. Pages
    // used in the last three frames are exempt. Example at frame 100: last_used 97 is skipped (97
    // + 3 >= 100), while 96 can be evicted.
    while (f->resident_bytes > budget) {
        UIFontSlot* victim_slot = nullptr;
        u32 victim = 0;
        for (u32 s = 0; s < f->slots.count; ++s) {
            UIFontSlot* slot = &f->slots.records[s];
            if (!slot->pages_prepared) continue;
            for (u32 i = 0; i < slot->page_count; ++i) {
                const UIFontPage* p = &slot->pages[i];
                if (p->state != UI_FONT_PAGE_RESIDENT || p->pinned || (u64)p->last_used + 3 >= ui->frame) continue;
                if (!victim_slot || p->last_used < victim_slot->pages[victim].last_used) {
                    victim_slot = slot;
                    victim = i;
                }
            }
        }
        // Stops when nothing is evictable, even if usage is still over budget.
        if (!victim_slot) return;
        UIFontPage* p = &victim_slot->pages[victim];
        // The texture and asset go to the retire list, not straight to destruction, and are freed
        // UI_FONT_PAGE_RETIRE_FRAMES frames later.
        retire_push(ui, UIFontPageRetire{p->texture, p->asset, ui->frame + UI_FONT_PAGE_RETIRE_FRAMES});
        // Clamped so the count cannot drop below zero.
        f->resident_bytes -= KX_MIN(f->resident_bytes, ui_font_page_bytes(victim_slot->index));
        p->state = UI_FONT_PAGE_ABSENT;
        p->texture = GpuTexture{};
        p->asset = 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Runtime fonts

UIFontHandle ui_load_font_runtime_os(UISystem* ui, OsFont* os_font, Arena* arena, const char* cache_folder, u64 face_hash) {
    RuntimeFont* runtime = font_runtime_create(os_font, arena, cache_folder, face_hash);
    if (!runtime) {
        LOG_ERROR("ui", "ui_load_font_runtime_os: failed to create OS font runtime");
        return 0;
    }
    // The runtime is made first and destroyed again when no slot can be reserved.
    if (!ui->fonts || !ui_font_slots_reserve(ui)) {
        font_runtime_destroy(runtime);
        return 0;
    }
    UIFontSlot record = {};
    record.runtime = runtime;
    // Runtime slots take their index from the runtime, so they never go through the cooked index
    // checks.
    record.index = font_runtime_index(runtime);
    record.index_size = runtime->index_size;
    return handle_array_add(&ui->fonts->slots, &record);
}

UIFontHandle ui_font_from_os_face(UISystem* ui, OsFont* os_font, Arena* arena, const char* cache_folder) {
    u64 key = os_font_hash(os_font);
    UIFontState* f = ui->fonts;
    for (u32 i = 0; f && i < f->slots.count; ++i) {
        // Faces are deduplicated by hash across runtime slots. The duplicate face and its arena
        // are closed, and the existing handle is returned.
        if (f->slots.records[i].runtime && f->slots.records[i].face_hash == key) {
            os_font_close(os_font);
            if (arena) arena_destroy(arena);
            return slot_handle(f, i);
        }
    }
    UIFontHandle h = ui_load_font_runtime_os(ui, os_font, arena, cache_folder, key);
    UIFontSlot* slot = ui_font_slot(ui, h);
    // The hash is recorded on the new slot so later faces and fallback checks can match it.
    if (slot) slot->face_hash = key;
    return h;
}

void ui_fonts_render_pending(UISystem* ui) {
    UIFontState* f = fonts_of(ui);
    if (!f) return;
    // The count is read once before the loop.
    u32 count = f->slots.count;
    for (u32 s = 0; s < count; ++s) {
        RuntimeFont* runtime = f->slots.records[s].runtime;
        if (runtime) font_runtime_render_pending(runtime);
    }
}
