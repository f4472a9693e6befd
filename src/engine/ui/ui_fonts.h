// UI fonts: the font slots of a UISystem, cooked fonts and the life of their atlas pages.
//
// Every font the UI draws with occupies one slot, named by a UIFontHandle (slot index low 32 bits,
// generation high 32; generation 0 names no font). A slot holds a cooked font (a UIFontBlobAsset
// loaded by path through the AssetSystem, whose pages are UIFontPageBlobAssets loaded when a glyph
// on them is first drawn) or a runtime font (font_runtime.h). Pages of cooked fonts go absent ->
// wanted -> loading -> resident, and resident pages unused for three frames are evicted, oldest
// first, while the unpinned resident bytes pass the budget; their textures and assets are released
// three frames later through the retire list. Page 0 is pinned.
//
// Rules for callers:
// - Main thread only: loading calls, ui_fonts_begin_frame (called by ui_begin_frame), the asset
//   callbacks and text measuring and staging. The asset system may run its ready callbacks on
//   another lane: there they do nothing, and the next ui_fonts_begin_frame adopts what is ready.
// - Slots are never freed and never move while their UI system lives: pointers to them stay valid.
// - Paths are copied into the UI system's arena; callers' strings need not outlive the call.
// - Everything read from an index or page asset is checked before use; a damaged index leaves its
//   font pending (text in it measures 0 and draws nothing), a damaged or failed page is retried
//   after a back-off while the replacement glyph U+FFFD is drawn in its place.
// - Log lines use the category "ui".
#pragma once
#include "engine/font/font_blob.h"
#include "engine/gpu/gpu_device.h"
#include "engine/assets/hash_map.h"
#include "lib/handle.h"

struct UISystem;
struct RuntimeFont;
struct AssetReadyInfo;
struct OsFont;
struct Arena;
struct UIFontFamily;

typedef u64 UIFontHandle;
typedef u64 UIFontFamilyHandle;

enum {
    UI_FONT_SLOTS_MAX_DEFAULT = 1024,  // the pool's maximum unless font_slots asks for more
    UI_FONT_RETIRE_START = 16,
    UI_FONT_PAGE_RETIRE_FRAMES = 3,
    UI_FONT_PAGE_RETRY_FRAMES = 60,      // first back-off after a page failed; doubles per failure
    UI_FONT_PAGE_RETRY_FRAMES_MAX = 3840,
};

enum UIFontPageState : u32 {
    UI_FONT_PAGE_ABSENT = 0,
    UI_FONT_PAGE_WANTED = 1,
    UI_FONT_PAGE_LOADING = 2,
    UI_FONT_PAGE_RESIDENT = 3,
};

struct UIFontPage {
    GpuTexture texture;  // generation 0 while none
    u64 asset;           // AssetHandle while loading or resident
    u32 state;           // UIFontPageState
    u32 last_used;       // UI frame at which a glyph of the page was last drawn
    u32 pinned;          // page 0: never evicted, not counted against the budget
    u32 retry_frame;     // a failed page is requested again from this UI frame on
    u32 failures;
};

struct UIFontSlot {
    const char* path;         // asset path of a cooked font (a copy); null for runtime fonts
    UIFontBlobAsset* index;   // null until a cooked index loaded and passed its checks
    UIFontPage* pages;        // page table of a cooked font
    u32 page_count;
    u32 pages_prepared;
    RuntimeFont* runtime;     // null for a cooked font
    u64 face_hash;
    UIFontFamilyHandle family;  // the family the font was first resolved through; 0 while none
    u32 style;                  // that family style key
    u64 index_asset;            // the index asset, kept to adopt it when its callback ran elsewhere
    u32 index_size;
    u32 index_refused;          // the index failed its checks: never adopted
    u32* latin_glyphs;          // [256] glyph slot + 1 of each code point below 256 (0: none); made
                                // on first measuring, from the UI system's arena
    i16* ascii_kerning;         // [128 x 128] kerning in font units of code point pairs below 128
    u32** bmp_glyphs;           // [256] per 256 code points of the BMP: [256] glyph slot + 1 (null
                                // where the font has none); made with latin_glyphs when there is room
    u64* kern_firsts;           // bit per glyph slot: the first glyph of some kerning exception
    i16* kern_classes;          // [class1 x class2] the class matrix in font units, when there is room
};

struct UIFontPageRetire {
    GpuTexture texture;
    u64 asset;
    u32 retire_frame;  // released at the first frame start at or past it
};

// The font state of a UI system, in the UI system's arena; the slot pool alone lives in the
// "ui: fonts" arena, so that it grows in place.
struct UIFontState {
    HandleArray<UIFontSlot> slots;
    Allocator slot_allocator;  // over ui->font_arena
    u32 resident_bytes;        // resident unpinned pages
    UIFontPageRetire* retire;  // in ui->font_retire_arena
    u32 retire_count;
    u32 retire_capacity;
    // Font families (ui_font_family.h): their pool alone lives in the "ui: font families" arena.
    HandleArray<UIFontFamily> families;
    Allocator family_allocator;  // over ui->font_family_arena
    UIFontFamilyHandle system_family;  // "os-system", made on first need
    u32 system_family_created;
    HashMapU64 platform_faces;  // fallback key -> UIFontHandle (0: the platform had no face)
};

// The user data of a page request.
struct UIFontPageRequest {
    UISystem* ui;
    UIFontSlot* slot;
    u32 page;
};

// Made by ui_create: the slot pool from UIInitDesc.font_slots (0: 32; maximum max(n, 1024)).
void ui_fonts_init(UISystem* ui);
// The slot of a handle at its current generation, or null.
UIFontSlot* ui_font_slot(const UISystem* ui, UIFontHandle handle);
// Slot `index` (its position, since slots are never freed), or null past the slots in use.
UIFontSlot* ui_font_slot_at(const UISystem* ui, u32 index);
u32 ui_font_slot_count(const UISystem* ui);
u32 ui_font_slot_index(const UISystem* ui, const UIFontSlot* slot);
b32 ui_font_slots_reserve(UISystem* ui);

UIFontHandle ui_load_font(UISystem* ui, const char* path);
void ui_fonts_begin_frame(UISystem* ui);

// A slot for a new runtime font made from os_font (see font_runtime_create); os_font and arena
// pass to the runtime font. 0 with an ERROR when it cannot be made or no slot is left.
UIFontHandle ui_load_font_runtime_os(UISystem* ui, OsFont* os_font, Arena* arena, const char* cache_folder, u64 face_hash);
// The runtime font of an opened face, made once per face (by its face hash): takes os_font and
// arena in every case, releasing them when the face already has a slot.
UIFontHandle ui_font_from_os_face(UISystem* ui, OsFont* os_font, Arena* arena, const char* cache_folder);
// Every lane calls it each frame: the runtime fonts render their pending glyphs (a batch of at
// most 64 per font, split over the lanes). Nothing for a null UI system.
void ui_fonts_render_pending(UISystem* ui);

void ui_font_index_ready(const AssetReadyInfo* info);  // user: the slot
void ui_font_page_ready(const AssetReadyInfo* info);   // user: a UIFontPageRequest
// False with an ERROR when the index is of another engine's element sizes or damaged (arrays out
// of its bytes, kerning rows or classes out of range, glyphs on pages it does not have).
b32 ui_font_index_check(const UIFontBlobAsset* index, u32 size);
void ui_font_prepare_pages(UISystem* ui, UIFontSlot* slot);
void ui_font_page_request(UISystem* ui, UIFontSlot* slot, u32 page);
// The page's texture; none (with an ERROR) when the pixels are not width x height x 4 bytes
// inside the blob.
GpuTexture ui_font_page_texture_create(const UIFontPageBlobAsset* page, u32 size);
void ui_font_pages_evict(UISystem* ui);
// Bytes of one page of the font: (int)(atlas width x height) x 4.
u32 ui_font_page_bytes(const UIFontBlobAsset* index);
// The texture glyphs on `page` of the slot's font sample: runtime or cooked; none when absent.
GpuTexture ui_font_page_texture(const UIFontSlot* slot, u32 page);
