// Font runtime: the runtime font record, the face sources behind it, and its disk cache.
//
// A runtime font reads its face through a MsdfGlyphSource (glyph shapes, glyph indices, advances)
// and three face callbacks run once at creation (code points, vertical metrics, kerning). This
// module provides both for the two kinds of face an opened OsFont can be: font file bytes, read
// through stb_truetype and the OpenType readers (font_internal.h), or a platform service that hands
// out outlines, tables and metrics itself (never produced on this platform, where every face comes
// as bytes and the OS outline calls stop the program).
//
// Rules for callers:
// - font_face_init runs once, on the thread that creates the runtime font, before any other call.
// - load_shape, glyph_index and glyph_advance may run on several lanes at once for one face: they
//   only read the face, and write only into memory from the calling lane's allocator. stb_truetype
//   takes its working memory from the calling thread's temporary arena and frees nothing itself,
//   so every use sits inside a temporary scope of the caller (a thread without a thread context
//   has only the small fallback arena).
// - The user pointer of the bytes-source operations is the RuntimeFont; of the outline-source
//   operations, the OsFont.
// - Messages go to the category "font".
//
// The cache: per runtime font, one index file and one file per atlas page in the font's cache
// folder F, named after the font's cache name N ("font_" and the decimal cache id):
//   the index  F/N.kxa
//   page i     F/N.p<i, at least 3 digits>.<16 lower-case hex digits of the page hash>.kxa
// Every file is written to a temporary file of its writer's own and moved into place (os_files.h),
// so programs that share the folder never break each other's writes. Pages are written before the index
// that names them, and a page file is deleted only once no index on disk names it, so the index
// on disk always names files that exist. Everything read back is outside input: an index or page
// that fails any check makes the whole cache of that font be deleted and the font rebuilt. Page
// names read from an index are accepted only in the form above (for this font's N), and a discard
// deletes only files of the folder whose names start with N + ".". All cache work runs on the main
// thread.
#pragma once
#include "engine/font/font.h"
#include "engine/font/font_internal.h"
#include "lib/strings.h"

struct OsFont;
struct Arena;
struct GpuTexture;

enum {
    FONT_STB_INFO_BYTES = 256,  // room for stb_truetype's font info record
    FONT_PENDING_MAX = 4096,    // glyph requests waiting to be rendered
    FONT_RENDER_SLOTS = 64,     // glyphs rendered per batch
    FONT_CELL_PX = 64,          // a glyph cell is 64 x 64 texels
    FONT_PAGE_PX = 1024,        // atlas pages are 1024 x 1024 RGBA8 texels
    FONT_PAGE_CELLS = 256,
    FONT_PAGE_BYTES = FONT_PAGE_PX * FONT_PAGE_PX * 4,
    FONT_PAGE_BLOB_BYTES = 88 + FONT_PAGE_BYTES,  // a page file: the record, then the pixels
    FONT_CACHE_PATH_BYTES = 640,
    FONT_CACHE_NAME_MAX = 63,  // characters of a cache file name
};
static const u32 FONT_MISSING_GLYPH = 0x110000;  // code point of the face's missing-glyph entry

// A glyph being rendered: its slot, and the cell and pixels the renderer made of it.
struct GlyphRenderSlot {
    u32 slot;  // glyph slot
    u32 ok;    // 1 when pixels holds a usable bitmap
    MsdfGlyphCell cell;
    u8 pixels[FONT_CELL_PX * FONT_CELL_PX * 4];  // rows of cell.width x 4 bytes, packed
};

// One runtime font, allocated from its own arena, which it owns.
struct RuntimeFont {
    Arena* arena;          // "font: runtime": the record and everything the font allocates
    Allocator allocator;   // over arena
    OsFont* os_font;       // the opened face (owned by the runtime font)
    const u8* face_bytes;  // the face file bytes (bytes source only)
    u32 face_size;         // their length
    u32 face_offset;       // offset of the chosen face's sfnt header inside the bytes
    alignas(16) u8 stb_info[FONT_STB_INFO_BYTES];  // stb_truetype's font info (bytes source only)
    MsdfGlyphSource source;
    f64 units_to_em;
    UIFontBlobAsset* index;  // built in memory or adopted from the cache
    u32 index_size;
    MsdfGlyph* glyphs;  // the index's glyph array
    u32 glyph_count;
    u8* glyph_state;  // [glyph_count] 0 not rendered, 1 requested, 2 done
    u32* pending;     // [FONT_PENDING_MAX] glyph slots waiting, in request order
    u32 pending_count;
    GlyphRenderSlot* render_slots;  // [FONT_RENDER_SLOTS]
    u32 batch_count;
    u32 batch_size;
    u32 batch_rendered;
    GpuTexture* page_textures;  // [page_count]; generation 0: not made yet
    u32 page_count;
    u32 cells_used;  // cell n lies in page n / 256 at cell n mod 256
    u32 cache_enabled;
    char* cache_folder;
    char cache_name[FONT_CACHE_NAME_MAX + 1];
    u8** page_copies;  // [page_count] CPU copy of a page while it can still change
    i32* page_dirty;   // [page_count] 1 when the page holds cells its cache file lacks
    String64Bytes* page_names;            // [page_count] newest cache file of each page
    String64Bytes* committed_page_names;  // [page_count] as the index on disk records them
    u32 index_dirty;
    u32 idle_commits;
};

// Face bytes and size must be set. False (with an ERROR) when the bytes hold no sfnt face at that
// index or stb_truetype rejects it; sets face_offset and opens the stb_truetype font info.
b32 font_face_init(RuntimeFont* font, u32 face_index);

// Bytes source; user is the RuntimeFont.
i32 stb_face_load_shape(void* user, u32 glyph_index, MsdfShape* out, Allocator* a);  // non-zero: a shape
u32 stb_face_glyph_index(void* user, u32 codepoint);                                // 0 when unmapped
i32 stb_face_glyph_advance(void* user, u32 glyph_index);                             // font units
MsdfGlyphSource font_face_glyph_source(RuntimeFont* font);

u32 font_face_codepoints(RuntimeFont* font, u32* out, u32 capacity);
b32 font_face_metrics(RuntimeFont* font, i32* units_per_em, i32* ascent_descent_gap);  // always true
void font_face_kerning(KernTables* out, RuntimeFont* font, const u32* glyph_ids, u32 count, Allocator* a);

// Outline source; user is the OsFont.
i32 os_face_load_shape(void* user, u32 glyph_index, MsdfShape* out, Allocator* a);
u32 os_face_glyph_index(void* user, u32 codepoint);
i32 os_face_glyph_advance(void* user, u32 glyph_index);
u32 os_face_codepoints(RuntimeFont* font, u32* out, u32 capacity);
b32 os_face_metrics(RuntimeFont* font, i32* units_per_em, i32* ascent_descent_gap);
void os_face_kerning(KernTables* out, RuntimeFont* font, const u32* glyph_ids, u32 count, Allocator* a);

// Outline points gathered from a platform outline, growing through the allocator.
enum { OUTLINE_LIST_START = 256 };
struct OutlineList {
    u32 capacity;
    u32 count;
    u32 limit;  // most points kept, 0 for no limit; points past it are dropped
    MsdfOutlinePoint* points;
    Allocator* allocator;
};

void os_outline_init(OutlineList* list, Allocator* a, u32 limit);  // first buffer of 256 points
void os_outline_move_to(OutlineList* list, f32 x, f32 y);
void os_outline_line_to(OutlineList* list, f32 x, f32 y);
void os_outline_quad_to(OutlineList* list, f32 cx, f32 cy, f32 x, f32 y);
void os_outline_cubic_to(OutlineList* list, f32 c1x, f32 c1y, f32 c2x, f32 c2y, f32 x, f32 y);

// ---- runtime fonts ----
//
// Creation reads the face once (code points, metrics, kerning) into an index of one glyph per
// mapped code point (at most 131,072; the missing-glyph entry 0x110000 last when there is room);
// glyphs are rendered on request. A glyph slot goes 0 (not rendered) -> 1 (requested) -> 2 (done:
// rendered into a cell, empty, or failed). A frame moves at most 64 glyphs per font through each
// step: the main lane takes a batch and every lane renders a share of it
// (font_runtime_render_pending, between two all-lane barriers), then the main thread commits the
// rendered cells into 64 x 64 texel cells of 1024 x 1024 pages (font_runtime_commit_cells, inside
// a frame, outside a render pass). No new batch is taken while one awaits its commit.

// The arena "font: runtime": 64 MiB reserved, 64 KiB committed at first; null when it cannot be had.
Arena* font_runtime_arena_create(void);
// Takes ownership of os_font and arena (null: one is made) in every case. cache_folder null or
// "": no cache. Null on failure (the face and the arena are released).
RuntimeFont* font_runtime_create(OsFont* os_font, Arena* arena, const char* cache_folder, u64 cache_id);
// Every lane of the thread context calls it in lockstep (main lane 0 takes the batch).
void font_runtime_render_pending(RuntimeFont* font);
// Main thread: the next batch into the render slots; 0 while a rendered batch awaits its commit.
u32 font_runtime_take_batch(RuntimeFont* font);
// Renders render slot i on the calling lane (its temporary arena).
void font_runtime_render_glyph(RuntimeFont* font, u32 i);
// Main thread: the number of glyphs placed into cells by this call.
u32 font_runtime_commit_cells(RuntimeFont* font);
// Flushes, releases textures, copies and the face, and destroys the arena; null is ignored.
void font_runtime_destroy(RuntimeFont* font);

// ---- what the UI reads ----

UIFontBlobAsset* font_runtime_index(const RuntimeFont* font);
// The page's texture; none when page >= page_count or the page has none yet.
GpuTexture font_runtime_page_texture(const RuntimeFont* font, u32 page);
// Queues a glyph slot for rendering; nothing for a slot out of range, one already requested or
// done, or a full pending list (the state stays 0, so a later frame asks again).
void font_runtime_request_glyph(RuntimeFont* font, u32 slot);

// ---- page arrays ----

// Allocates the page arrays for page_count pages from the font's allocator (textures zeroed, no
// copies, clean, no names).
void font_runtime_alloc_pages(RuntimeFont* font, u32 page_count);
// A 4 MiB page copy (reserved and committed, reads as zero); null with an ERROR when the memory
// cannot be had (the caller turns the font's cache off). font_page_copy_release gives it back.
u8* font_page_copy_alloc(void);
void font_page_copy_release(u8* copy);

// ---- cache ----

// Adopts the cache of the font's cache name into the font (index, glyph states, pages with their
// textures), or discards it. False when there is no readable index (silent) or it was discarded.
// Needs cache_folder, cache_name, the allocator and a running GPU device.
b32 font_cache_load(RuntimeFont* font);
b32 font_cache_write_page(RuntimeFont* font, u32 page);
b32 font_cache_write_index(RuntimeFont* font);
// Deletes the font's index and every file of the folder whose name starts with N + "."; the
// names given (from an index, may be null) are deleted only when they have a page file's form.
void font_cache_discard(RuntimeFont* font, const String* page_names, u32 count);
// Writes dirty pages that still have their copy (in page order, stopping at the first failure),
// then the index; nothing without a cache or when the index is clean.
void font_runtime_flush(RuntimeFont* font);

// The first reason an index image fails the structural checks, or null.
const char* font_cache_validate_index(const void* blob, u32 size);
// Load steps 3 and 4 over a validated index: glyph order, resident glyphs in distinct cells of
// named pages, no gap among the first cells, kerning rows and classes in range. *resident_out is
// the number of resident glyphs. The cell table comes from `a`.
const char* font_cache_check_glyphs(const UIFontBlobAsset* index, u32* resident_out, Allocator* a);
// The kerning tables of an index whose arrays are in bounds: row offsets non-decreasing and
// within the matrix, every glyph's classes below their counts. Shared with cooked indices.
b32 font_index_kerning_in_range(const UIFontBlobAsset* index);
// The page's pixels, or null when the image fails a check or its pixels do not hash to `expected`.
const u8* font_cache_validate_page(const void* blob, u32 size, u64 expected_hash);
b32 blob_array_in_bounds(const void* blob, u32 size, const BlobArray* array, u32 type_size, u32 typehash);
// True when a non-empty array starts `align` bytes aligned relative to the blob (which is 16-byte
// aligned in memory), so that its elements can be read in place.
b32 blob_array_aligned(const void* blob, const BlobArray* array, u32 align);
// Replaces the file whole (os_write_file); on failure no temporary file stays and the old file is kept.
b32 file_write_atomic(const char* path, const void* data, u64 size);
// F + "/" + part1 + part2 (part2 may be null); the empty text when that does not fit the capacity.
void font_cache_path(const RuntimeFont* font, const char* part1, const char* part2, char* buffer, u32 capacity);
// The page hash: wyhash (seed 0) of the page's pixels.
u64 font_cache_page_hash(const u8* pixels);
// N + ".p" + page (at least 3 digits) + "." + hash (16 lower-case hex digits) + ".kxa"; its length.
u32 font_cache_page_name(const char* cache_name, u32 page, u64 hash, char* out, u32 capacity);
// True when name has the form above for this cache name (page digits, 16 lower-case hex digits).
b32 font_cache_page_name_valid(const char* cache_name, const char* name, u32 len);
// The hash a page name carries: the 16 characters ending 4 before the end; 0 when the name is
// shorter than 21 characters or one of them is not 0-9 or a-f.
u64 font_cache_name_hash(const char* name, u32 len);
