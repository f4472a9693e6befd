/*
 * Turns one font face into a glyph atlas that renders multi-channel distance field glyphs on
 * demand and keeps them in a disk cache. A face is either raw sfnt bytes, read through
 * stb_truetype and the OpenType readers, or a platform font read through its callbacks. Either way
 * font_runtime_build gets a glyph source plus code point, metrics and kerning functions, and
 * builds an index blob: glyph records in code point order, the kerning classes, matrix and
 * exceptions, and one file name per atlas page. A glyph slot moves from requested (queued) to
 * rendered across the thread's lanes to committed, where it takes the next free cell of the next
 * page on the GPU and in a CPU copy. The cache folder holds the index and one file per page named
 * by its pixel hash. A load checks all of it before adopting it and discards the whole cache on
 * any failure; writes happen when a page fills, after 60 idle commits, or on destroy.
 */
#include "engine/font/font_runtime.h"

#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_texture_data.h"
#include "lib/blob_builder.h"
#include "lib/hash.h"
#include "lib/lanes.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/wyhash.h"
#include "os/os_files.h"
#include "os/os.h"
#include "os/os_fonts.h"
#include "os/os_memory.h"

// stb_truetype's one implementation in the program. Its working memory comes from the calling
// thread's temporary arena and is given back when the caller's temporary scope ends.
static void* font_stb_alloc(size_t size) { return arena_alloc(tctx_scratch(nullptr), size ? size : 1, 16, 0); }
// The user pointer stb passes is dropped: every block stb_truetype asks for comes from the calling
// thread's scratch arena, so parse and shape memory needs no bookkeeping of its own.
#define STBTT_malloc(x, u) ((void)(u), font_stb_alloc(x))
// Freeing does nothing; stb's blocks are reclaimed only when the temporary scope around the call
// ends.
#define STBTT_free(x, u) ((void)(u), (void)(x))
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

// The fontinfo is kept inside RuntimeFont's fixed byte room rather than in an allocation of its
// own; this stops the build if stb_truetype's struct outgrows that room.
static_assert(sizeof(stbtt_fontinfo) <= FONT_STB_INFO_BYTES, "stb_truetype's font info fits its room");

// The fontinfo stored in the font's byte room, filled by stbtt_InitFont in font_face_init.
static stbtt_fontinfo* stb_info(RuntimeFont* font) { return (stbtt_fontinfo*)(void*)font->stb_info; }
// A font without face bytes gives a zero-length span, so every bounds-checked read on it yields 0.
static FaceSpan face_span(const RuntimeFont* font) { return FaceSpan{font->face_bytes, font->face_bytes ? font->face_size : 0}; }
// Big-endian 16-bit read that yields 0 unless both bytes lie inside the span, the same rule the
// OpenType readers keep.
static u32 be16(FaceSpan s, u64 at) { return at + 2 <= s.length ? (u32)s.bytes[at] << 8 | s.bytes[at + 1] : 0; }

// The face is checked by the bounds-checked readers before stb_truetype sees it; the face offset
// the check finds (past the collection header for a face inside a collection) is stored and used
// by every later table lookup. Both failures log and return 0; face_offset is set only once the
// check has passed.
b32 font_face_init(RuntimeFont* font, u32 face_index) {
    u32 offset = 0;
    if (!otf_face_check(font->face_bytes, font->face_size, face_index, &offset)) {
        LOG_ERROR("font", "font runtime: face % of % bytes is not an sfnt font (or a table lies past the end)",
                  fa_u32(face_index), fa_u32(font->face_size));
        return 0;
    }
    font->face_offset = offset;
    // stb_truetype gets the whole byte range and the face start found by the check, so inside a
    // collection it reads the chosen face's table directory.
    if (!stbtt_InitFont(stb_info(font), font->face_bytes, (int)offset)) {
        LOG_ERROR("font", "font runtime: stb_truetype rejected face % (no cmap, glyf or CFF)", fa_u32(face_index));
        return 0;
    }
    return 1;
}

// ---- bytes source ----

i32 stb_face_load_shape(void* user, u32 glyph_index, MsdfShape* out, Allocator* a) {
    RuntimeFont* font = (RuntimeFont*)user;
    // The reader trusts a glyph's outline data; a glyph running past its range has no shape.
    if (!otf_glyph_inside(face_span(font), font->face_offset, glyph_index)) return 0;
    stbtt_fontinfo* info = stb_info(font);
    stbtt_vertex* v = nullptr;
    int n = stbtt_GetGlyphShape(info, (int)glyph_index, &v);
    // No vertices (an empty outline or one stb cannot read) means no shape and a return of 0.
    if (n <= 0 || !v) return 0;
    // Sized for every vertex; vertex types that are skipped only leave the tail unused.
    MsdfOutlinePoint* points = (MsdfOutlinePoint*)allocator_alloc(a, sizeof(MsdfOutlinePoint) * (u64)n, 16, 1);
    i32 count = 0;
    // Each stb vertex becomes one outline point in the same order: the end point goes in p.point,
    // control points in control1 and control2, and any other vertex type is skipped, so count can
    // end below n.
    for (int i = 0; i < n; ++i) {
        MsdfOutlinePoint p = {};
        switch (v[i].type) {
        case STBTT_vmove: p.kind = MSDF_OUTLINE_MOVE; break;
        case STBTT_vline: p.kind = MSDF_OUTLINE_LINE; break;
        case STBTT_vcurve:
            p.kind = MSDF_OUTLINE_QUADRATIC;
            p.control1 = MsdfVec2{(f64)v[i].cx, (f64)v[i].cy};
            break;
        case STBTT_vcubic:
            p.kind = MSDF_OUTLINE_CUBIC;
            p.control1 = MsdfVec2{(f64)v[i].cx, (f64)v[i].cy};
            p.control2 = MsdfVec2{(f64)v[i].cx1, (f64)v[i].cy1};
            break;
        default: continue;
        }
        p.point = MsdfVec2{(f64)v[i].x, (f64)v[i].y};
        points[count++] = p;
    }
    // Goes through STBTT_free, which does nothing here; the points already copied out live in a.
    stbtt_FreeShape(info, v);
    // The outline points, all allocated from a, become the shape; its result is this function's
    // result.
    return msdf_shape_from_outline(out, points, count, a);
}

// stb returns 0 when the face maps no glyph to the code point, the "none" value the cmap reader
// expects from an OtfGlyphIndexFn.
u32 stb_face_glyph_index(void* user, u32 codepoint) {
    return (u32)stbtt_FindGlyphIndex(stb_info((RuntimeFont*)user), (int)codepoint);
}

// The hmtx advance read unsigned: an advance of 40,000 units stays 40,000.
i32 stb_face_glyph_advance(void* user, u32 glyph_index) {
    RuntimeFont* font = (RuntimeFont*)user;
    FaceSpan face = face_span(font);
    FaceSpan hhea = otf_find_table(face, font->face_offset, "hhea");
    FaceSpan hmtx = otf_find_table(face, font->face_offset, "hmtx");
    // hhea numberOfHMetrics, at offset 34. A missing hhea reads as 0 metrics and so advance 0.
    u32 metrics = be16(hhea, 34);
    if (metrics == 0) return 0;
    // Glyphs at or past the metric count share the last full record's advance: with 3 metrics,
    // glyph 7 reads entry 2.
    u32 entry = glyph_index < metrics ? glyph_index : metrics - 1;
    // Each longHorMetric is 4 bytes with the advance first; an entry past the end of hmtx reads as
    // 0.
    return (i32)be16(hmtx, 4ull * entry);
}

// Shape, glyph index and advance callbacks in that order, each given the runtime font as its user
// pointer.
MsdfGlyphSource font_face_glyph_source(RuntimeFont* font) {
    return MsdfGlyphSource{stb_face_load_shape, stb_face_glyph_index, stb_face_glyph_advance, font};
}

// Candidate code points come from the cmap; stb's lookup, with the font as user pointer, decides
// which of them have a glyph.
u32 font_face_codepoints(RuntimeFont* font, u32* out, u32 capacity) {
    FaceSpan cmap = otf_find_table(face_span(font), font->face_offset, "cmap");
    return otf_cmap_codepoints(cmap, stb_face_glyph_index, font, out, capacity);
}

b32 font_face_metrics(RuntimeFont* font, i32* units_per_em, i32* ascent_descent_gap) {
    *units_per_em = (i32)be16(face_span(font), (u64)(u32)stb_info(font)->head + 18);
    otf_vertical_metrics(font->face_bytes, font->face_size, font->face_offset, &ascent_descent_gap[0],
                         &ascent_descent_gap[1], &ascent_descent_gap[2]);
    // Always succeeds; a face reading 0 units per em builds with a divisor of 1 in
    // font_runtime_build.
    return 1;
}

void font_face_kerning(KernTables* out, RuntimeFont* font, const u32* glyph_ids, u32 count, Allocator* a) {
    *out = otf_kern_extract(font->face_bytes, font->face_size, font->face_offset, glyph_ids, count, a);
}

// ---- outline source ----

void os_outline_init(OutlineList* list, Allocator* a, u32 limit) {
    // limit 0 means no cap on the point count; the first block holds OUTLINE_LIST_START points.
    list->allocator = a;
    list->limit = limit;
    list->count = 0;
    list->capacity = OUTLINE_LIST_START;
    list->points = (MsdfOutlinePoint*)allocator_alloc(a, sizeof(MsdfOutlinePoint) * OUTLINE_LIST_START, 16, 0);
}

static void outline_append(OutlineList* list, u32 kind, f64 c1x, f64 c1y, f64 c2x, f64 c2y, f64 x, f64 y) {
    if (list->count == list->capacity) {
        // Doubles the capacity (8 from empty), then clamps to the limit: capacity 64 with limit
        // 100 grows to 100; the next append at 100 asks for 200, is clamped to 100 and is dropped.
        u64 grown = list->capacity ? (u64)list->capacity * 2 : 8;
        while (grown < (u64)list->count + 1) grown *= 2;
        if (list->limit && grown > list->limit) grown = list->limit;
        // A dropped point leaves count unchanged and reports nothing, so a capped outline simply
        // ends early.
        if (grown <= list->count) return;  // at the limit: the point is dropped
        list->points = (MsdfOutlinePoint*)allocator_realloc(list->allocator, list->points,
                                                            sizeof(MsdfOutlinePoint) * grown, 0);
        list->capacity = (u32)grown;
    }
    MsdfOutlinePoint* p = &list->points[list->count++];
    p->kind = kind;
    p->control1 = MsdfVec2{c1x, c1y};
    p->control2 = MsdfVec2{c2x, c2y};
    p->point = MsdfVec2{x, y};
}

// Moves and lines leave both control points at 0; every f32 coordinate widens to f64.
void os_outline_move_to(OutlineList* list, f32 x, f32 y) { outline_append(list, MSDF_OUTLINE_MOVE, 0, 0, 0, 0, x, y); }
void os_outline_line_to(OutlineList* list, f32 x, f32 y) { outline_append(list, MSDF_OUTLINE_LINE, 0, 0, 0, 0, x, y); }
void os_outline_quad_to(OutlineList* list, f32 cx, f32 cy, f32 x, f32 y) {
    outline_append(list, MSDF_OUTLINE_QUADRATIC, cx, cy, 0, 0, x, y);
}
void os_outline_cubic_to(OutlineList* list, f32 c1x, f32 c1y, f32 c2x, f32 c2y, f32 x, f32 y) {
    outline_append(list, MSDF_OUTLINE_CUBIC, c1x, c1y, c2x, c2y, x, y);
}

// Largest point count the platform call may fill for one glyph; both buffers below are sized to
// it.
enum { OS_OUTLINE_MAX_POINTS = 16384 };

// The platform call hands out on- and off-curve points of one path; they become a move, lines and
// quadratics (two off-curve points in a row imply the on-curve point between them).
i32 os_face_load_shape(void* user, u32 glyph_index, MsdfShape* out, Allocator* a) {
    const OsFont* font = (const OsFont*)user;
    // x and y interleaved, two floats per point, with one on-curve flag per point in the next
    // buffer; both live in a.
    f32* xy = (f32*)allocator_alloc(a, sizeof(f32) * 2 * OS_OUTLINE_MAX_POINTS, 16, 0);
    u8* on = (u8*)allocator_alloc(a, OS_OUTLINE_MAX_POINTS, 16, 0);
    u32 n = os_font_glyph_outline(font, glyph_index, xy, on, OS_OUTLINE_MAX_POINTS);
    // No points means no outline and no shape.
    if (n == 0) return 0;
    OutlineList list;
    // No point limit: the list grows as far as the path needs.
    os_outline_init(&list, a, 0);
    // The first point starts the path whatever its on-curve flag says.
    os_outline_move_to(&list, xy[0], xy[1]);
    bool pending = false;
    f32 cx = 0, cy = 0;
    // Trace for A on, B off, C off, D on: move A, quadratic with control B to the midpoint of B
    // and C, then quadratic with control C to D. A single off-curve point between two on-curve
    // ones gives one quadratic.
    for (u32 i = 1; i < n; ++i) {
        f32 x = xy[2 * i], y = xy[2 * i + 1];
        if (on[i]) {
            if (pending) os_outline_quad_to(&list, cx, cy, x, y);
            else os_outline_line_to(&list, x, y);
            pending = false;
        } else {
            if (pending) os_outline_quad_to(&list, cx, cy, (cx + x) * 0.5f, (cy + y) * 0.5f);
            cx = x;
            cy = y;
            pending = true;
        }
    }
    // A path ending on an off-curve point closes with a quadratic back to the first point;
    // otherwise no closing segment is added here.
    if (pending) os_outline_quad_to(&list, cx, cy, xy[0], xy[1]);
    return msdf_shape_from_outline(out, list.points, (i32)list.count, a);
}

u32 os_face_glyph_index(void* user, u32 codepoint) { return os_font_glyph_index((const OsFont*)user, codepoint); }
i32 os_face_glyph_advance(void* user, u32 glyph_index) {
    return (i32)os_font_glyph_advance((const OsFont*)user, glyph_index);
}

static u32 os_glyph_index_fn(void* user, u32 codepoint) { return os_font_glyph_index((const OsFont*)user, codepoint); }

// The platform's raw cmap table is read by the same reader as face bytes; the user pointer for the
// glyph check is the OsFont, not the runtime font.
u32 os_face_codepoints(RuntimeFont* font, u32* out, u32 capacity) {
    u32 size = 0;
    const void* table = os_font_cmap_table(font->os_font, &size);
    // No cmap from the platform gives the zero-length span and so no code points.
    FaceSpan cmap = {table ? (const u8*)table : nullptr, table ? size : 0};
    return otf_cmap_codepoints(cmap, os_glyph_index_fn, font->os_font, out, capacity);
}

// The platform hands out the face's chosen metrics; only units per em can make them unusable.
b32 os_face_metrics(RuntimeFont* font, i32* units_per_em, i32* ascent_descent_gap) {
    OsFontMetrics m = {};
    os_font_metrics(font->os_font, &m);
    // The record starts zeroed, so a call that fills nothing also fails here.
    if (m.units_per_em == 0) return 0;
    *units_per_em = (i32)m.units_per_em;
    ascent_descent_gap[0] = (i32)m.ascent;
    ascent_descent_gap[1] = (i32)m.descent;
    // A negative line gap is clamped to 0; ascent and descent are passed through with the
    // platform's signs.
    ascent_descent_gap[2] = m.line_gap > 0 ? (i32)m.line_gap : 0;
    return 1;
}

void os_face_kerning(KernTables* out, RuntimeFont* font, const u32* glyph_ids, u32 count, Allocator* a) {
    u32 size = 0;
    // The kerning bytes are read as a face with face offset 0; no bytes give an empty span and no
    // kerning tables.
    const void* tables = os_font_kern_tables(font->os_font, &size);
    *out = otf_kern_extract(tables ? (const u8*)tables : nullptr, tables ? size : 0, 0, glyph_ids, count, a);
}

// ---- blob formats ----

static const FieldDesc MsdfKernMatrixEntry_fields[] = {
    REFLECT_FIELD(MsdfKernMatrixEntry, class2, FIELD_KIND_U16),
    REFLECT_FIELD(MsdfKernMatrixEntry, value, FIELD_KIND_I16),
};
// Each field list describes one record type to the blob layer; the types REFLECT_TYPE makes here
// are the ones the builders below pass to blob_builder_array.
REFLECT_TYPE(MsdfKernMatrixEntry, MsdfKernMatrixEntry_fields);

static const FieldDesc MsdfKernException_fields[] = {
    REFLECT_FIELD(MsdfKernException, first, FIELD_KIND_U32),
    REFLECT_FIELD(MsdfKernException, second, FIELD_KIND_U32),
    REFLECT_FIELD(MsdfKernException, value, FIELD_KIND_I16),
    REFLECT_FIELD(MsdfKernException, reserved, FIELD_KIND_U16),
};
REFLECT_TYPE(MsdfKernException, MsdfKernException_fields);

static const FieldDesc MsdfGlyph_fields[] = {
    REFLECT_FIELD(MsdfGlyph, unicode, FIELD_KIND_U32),      REFLECT_FIELD(MsdfGlyph, advance, FIELD_KIND_F32),
    REFLECT_FIELD(MsdfGlyph, resident, FIELD_KIND_U32),     REFLECT_FIELD(MsdfGlyph, page, FIELD_KIND_U32),
    REFLECT_FIELD(MsdfGlyph, plane_left, FIELD_KIND_F32),   REFLECT_FIELD(MsdfGlyph, plane_bottom, FIELD_KIND_F32),
    REFLECT_FIELD(MsdfGlyph, plane_right, FIELD_KIND_F32),  REFLECT_FIELD(MsdfGlyph, plane_top, FIELD_KIND_F32),
    REFLECT_FIELD(MsdfGlyph, atlas_left, FIELD_KIND_F32),   REFLECT_FIELD(MsdfGlyph, atlas_bottom, FIELD_KIND_F32),
    REFLECT_FIELD(MsdfGlyph, atlas_right, FIELD_KIND_F32),  REFLECT_FIELD(MsdfGlyph, atlas_top, FIELD_KIND_F32),
    REFLECT_FIELD(MsdfGlyph, kern_class1, FIELD_KIND_U16),  REFLECT_FIELD(MsdfGlyph, kern_class2, FIELD_KIND_U16),
};
REFLECT_TYPE(MsdfGlyph, MsdfGlyph_fields);

static const FieldDesc UIFontBlobAsset_fields[] = {
    REFLECT_BLOB_HEADER(UIFontBlobAsset, header),
    REFLECT_FIELD(UIFontBlobAsset, atlas, FIELD_KIND_UNKNOWN),
    REFLECT_FIELD(UIFontBlobAsset, metrics, FIELD_KIND_UNKNOWN),
    REFLECT_BLOB_ARRAY(UIFontBlobAsset, glyphs, MsdfGlyph, FIELD_KIND_STRUCT),
    REFLECT_FIELD(UIFontBlobAsset, kern_scale, FIELD_KIND_F32),
    REFLECT_FIELD(UIFontBlobAsset, kern_class1_count, FIELD_KIND_U16),
    REFLECT_FIELD(UIFontBlobAsset, kern_class2_count, FIELD_KIND_U16),
    REFLECT_BLOB_ARRAY(UIFontBlobAsset, kern_row_offset, u32, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(UIFontBlobAsset, kern_matrix, MsdfKernMatrixEntry, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(UIFontBlobAsset, kern_exceptions, MsdfKernException, FIELD_KIND_STRUCT),
    REFLECT_BLOB_ARRAY(UIFontBlobAsset, page_paths, StringBlob, FIELD_KIND_STRING),
};
REFLECT_TYPE(UIFontBlobAsset, UIFontBlobAsset_fields);

static const FieldDesc UIFontPageBlobAsset_fields[] = {
    REFLECT_BLOB_HEADER(UIFontPageBlobAsset, header),
    REFLECT_FIELD(UIFontPageBlobAsset, page_index, FIELD_KIND_U32),
    REFLECT_FIELD(UIFontPageBlobAsset, width, FIELD_KIND_U32),
    REFLECT_FIELD(UIFontPageBlobAsset, height, FIELD_KIND_U32),
    REFLECT_FIELD(UIFontPageBlobAsset, glyph_count, FIELD_KIND_U32),
    REFLECT_BLOB_ARRAY(UIFontPageBlobAsset, pixels, u8, FIELD_KIND_U8),
};
REFLECT_TYPE(UIFontPageBlobAsset, UIFontPageBlobAsset_fields);

// ---- what the UI reads ----

UIFontBlobAsset* font_runtime_index(const RuntimeFont* font) { return font ? font->index : nullptr; }

// A null font or a page past page_count gives the empty texture (gen 0).
GpuTexture font_runtime_page_texture(const RuntimeFont* font, u32 page) {
    if (!font || page >= font->page_count) return GpuTexture{};
    return font->page_textures[page];
}

void font_runtime_request_glyph(RuntimeFont* font, u32 slot) {
    // glyph_state is 0 for not requested, 1 for queued, 2 for done (committed or failed). Only a
    // state-0 slot is queued, so repeat requests cost nothing; with the queue full the request is
    // dropped and the slot stays 0, so a later request can queue it again.
    if (slot >= font->glyph_count || font->glyph_state[slot] != 0 || font->pending_count >= FONT_PENDING_MAX) return;
    font->glyph_state[slot] = 1;
    font->pending[font->pending_count++] = slot;
}

// ---- page arrays ----

void font_runtime_alloc_pages(RuntimeFont* font, u32 page_count) {
    // Every page array is sized to page_count; a texture with gen 0 means not made yet and a null
    // copy means no CPU pixels are kept.
    Allocator* a = &font->allocator;
    font->page_count = page_count;
    font->page_textures = (GpuTexture*)allocator_alloc(a, sizeof(GpuTexture) * (u64)page_count, 16, 1);
    font->page_copies = (u8**)allocator_alloc(a, sizeof(u8*) * (u64)page_count, 16, 1);
    font->page_dirty = (i32*)allocator_alloc(a, sizeof(i32) * (u64)page_count, 16, 1);
    font->page_names = (String64Bytes*)allocator_alloc(a, sizeof(String64Bytes) * (u64)page_count, 16, 1);
    font->committed_page_names = (String64Bytes*)allocator_alloc(a, sizeof(String64Bytes) * (u64)page_count, 16, 1);
}

u8* font_page_copy_alloc(void) {
    // Each page copy is its own reserved and committed block outside the font arena, so it can be
    // released alone once its page file is written.
    void* base = os_mem_reserve(FONT_PAGE_BYTES);
    if (base && os_mem_commit(base, FONT_PAGE_BYTES)) return (u8*)base;
    if (base) os_mem_release(base, FONT_PAGE_BYTES);
    // A null result makes each caller switch the cache off for this font while rendering goes on.
    LOG_ERROR("font", "font runtime: no memory for a % page copy; the cache of this font is off", fa_bytes(FONT_PAGE_BYTES));
    return nullptr;
}

void font_page_copy_release(u8* copy) {
    // A null copy is allowed and ignored.
    if (copy) os_mem_release(copy, FONT_PAGE_BYTES);
}

// ---- cache: names and files ----

static u64 index_typehash(void) { return (u64)fnv1a32_cstr("UIFontBlobAsset"); }
// FNV-1a of the type name, widened to 64 bits; written into each header and compared on load to
// tell an index file from a page file.
static u64 page_typehash(void) { return (u64)fnv1a32_cstr("UIFontPageBlobAsset"); }

void font_cache_path(const RuntimeFont* font, const char* part1, const char* part2, char* buffer, u32 capacity) {
    StringBuilder sb;
    sb_init(&sb, buffer, capacity);
    // Without a cache folder the path starts with the bare '/'.
    i32 cut = sb_append_cstr(&sb, font->cache_folder ? font->cache_folder : "");
    // |= keeps any negative append result, so one cut anywhere marks the whole path.
    cut |= sb_append_char(&sb, '/');
    cut |= sb_append_cstr(&sb, part1);
    if (part2) cut |= sb_append_cstr(&sb, part2);
    // A cut path would name another file: give none, so that every file operation on it fails.
    if (cut < 0 && capacity) buffer[0] = 0;
}

// Seed 0 over the full page: the hash names the page file and is checked again when the file is
// read.
u64 font_cache_page_hash(const u8* pixels) { return wyhash(pixels, FONT_PAGE_BYTES, 0); }

u32 font_cache_page_name(const char* cache_name, u32 page, u64 hash, char* out, u32 capacity) {
    char digits[16];
    u32 n = 0;
    // Digits come out least significant first and are padded to three, then written in reverse:
    // page 7 with hash 0x1f gives "<cache name>.p007.000000000000001f.kxa", page 1234 gives
    // ".p1234.".
    do {
        digits[n++] = (char)('0' + page % 10);
        page /= 10;
    } while (page);
    while (n < 3) digits[n++] = '0';
    StringBuilder sb;
    sb_init(&sb, out, capacity);
    sb_append_cstr(&sb, cache_name);
    sb_append_cstr(&sb, ".p");
    while (n) sb_append_char(&sb, digits[--n]);
    sb_append_char(&sb, '.');
    for (i32 shift = 60; shift >= 0; shift -= 4) sb_append_char(&sb, "0123456789abcdef"[(hash >> shift) & 15]);
    sb_append_cstr(&sb, ".kxa");
    // The length the builder holds after all appends.
    return (u32)sb.len;
}

static b32 is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// With cache name "font_9" (6 characters), "font_9.p007." plus 16 hex digits plus ".kxa" is 32
// characters: the digits run from index 8 to the '.' at 11. Any digit count of one or more passes,
// and the page number is not compared with anything.
b32 font_cache_page_name_valid(const char* cache_name, const char* name, u32 len) {
    u32 n = cstr_len(cache_name);
    // N, ".p", at least one digit, ".", 16 hex digits, ".kxa"
    if (len < n + 2 + 1 + 1 + 16 + 4 || len > FONT_CACHE_NAME_MAX) return 0;
    if (memcmp(name, cache_name, n) != 0 || name[n] != '.' || name[n + 1] != 'p') return 0;
    u32 i = n + 2;
    // Counted back from the end: ".kxa", 16 hex digits and the '.' before them.
    u32 digits_end = len - 4 - 16 - 1;
    if (i >= digits_end) return 0;
    for (; i < digits_end; ++i)
        if (name[i] < '0' || name[i] > '9') return 0;
    if (name[digits_end] != '.') return 0;
    for (u32 k = digits_end + 1; k < len - 4; ++k)
        if (!is_lower_hex(name[k])) return 0;
    return memcmp(name + len - 4, ".kxa", 4) == 0;
}

// Reads the 16 hex digits just before the four-character extension and checks nothing else:
// "x.000000000000001f.kxa" gives 0x1f. A short name or a non-lower-hex digit gives 0.
u64 font_cache_name_hash(const char* name, u32 len) {
    if (len < 21) return 0;
    u64 h = 0;
    for (u32 i = len - 20; i < len - 4; ++i) {
        char c = name[i];
        if (!is_lower_hex(c)) return 0;
        h = h << 4 | (u64)(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return h;
}

// The file layer writes a temporary file of this writer's own and renames it over the path: two
// programs sharing one cache folder may write the same file at once, and both writes succeed.
b32 file_write_atomic(const char* path, const void* data, u64 size) { return os_write_file(path, data, size); }

// ---- cache: checks ----

b32 blob_array_in_bounds(const void* blob, u32 size, const BlobArray* array, u32 type_size, u32 typehash) {
    // An empty array passes without its element size or type being checked.
    if (array->size == 0) return 1;
    if (array->type_size != type_size || array->typehash != typehash || array->size % type_size != 0) return 0;
    // Offsets count from the BlobArray field itself: a field at byte 40 with offset 24 and size 32
    // needs a blob of at least 96 bytes. Signed 64-bit arithmetic keeps a huge offset from
    // wrapping into range.
    i64 start = (i64)((const u8*)array - (const u8*)blob) + (i64)array->offset;
    return start >= 0 && start + (i64)array->size <= (i64)size;
}

b32 blob_array_aligned(const void* blob, const BlobArray* array, u32 align) {
    // align must be a power of two for the mask to work.
    if (array->size == 0) return 1;
    i64 start = (i64)((const u8*)array - (const u8*)blob) + (i64)array->offset;
    return (start & (i64)(align - 1)) == 0;
}

// Empty arrays give null data; counts round down to whole elements.
static const void* array_data(const BlobArray* a) { return a->size ? (const u8*)a + a->offset : nullptr; }
static u32 array_count(const BlobArray* a, u32 type_size) { return a->size / type_size; }

// A page path's characters, valid after font_cache_validate_index passed.
static String page_path_at(const UIFontBlobAsset* index, u32 i) {
    // Each StringBlob's offset counts from that record, the same rule as the arrays.
    const StringBlob* s = (const StringBlob*)array_data(&index->page_paths) + i;
    if (s->len == 0) return String{"", 0};
    return String{(const char*)s + s->offset, s->len};
}

const char* font_cache_validate_index(const void* blob, u32 size) {
    // Returns null when the index may be read in place, or a short reason for the log.
    if (size < sizeof(UIFontBlobAsset)) return "index truncated";
    const UIFontBlobAsset* x = (const UIFontBlobAsset*)blob;
    const BlobAssetHeader* h = &x->header;
    // asset_size must equal the file size, so a truncated or extended file fails here.
    if (h->magic != BLOB_ASSET_MAGIC || h->version != BLOB_ASSET_VERSION || h->layout_hash != FONT_CACHE_LAYOUT_HASH ||
        h->asset_type_hash != index_typehash() || h->asset_size != size)
        return "index header";
    if (!blob_array_in_bounds(blob, size, &x->glyphs, sizeof(MsdfGlyph), fnv1a32_cstr("MsdfGlyph")) ||
        !blob_array_in_bounds(blob, size, &x->kern_row_offset, 4, fnv1a32_cstr("u32")) ||
        !blob_array_in_bounds(blob, size, &x->kern_matrix, sizeof(MsdfKernMatrixEntry), fnv1a32_cstr("MsdfKernMatrixEntry")) ||
        !blob_array_in_bounds(blob, size, &x->kern_exceptions, sizeof(MsdfKernException), fnv1a32_cstr("MsdfKernException")) ||
        !blob_array_in_bounds(blob, size, &x->page_paths, sizeof(StringBlob), fnv1a32_cstr("StringBlob")))
        return "index array bounds";
    // Elements are read in place: each array must start on its element's alignment.
    if (!blob_array_aligned(blob, &x->glyphs, alignof(MsdfGlyph)) || !blob_array_aligned(blob, &x->kern_row_offset, 4) ||
        !blob_array_aligned(blob, &x->kern_matrix, alignof(MsdfKernMatrixEntry)) ||
        !blob_array_aligned(blob, &x->kern_exceptions, alignof(MsdfKernException)) ||
        !blob_array_aligned(blob, &x->page_paths, alignof(StringBlob)))
        return "index array bounds";
    // One row start per first-glyph class plus the end of the last row.
    if (array_count(&x->kern_row_offset, 4) != (u32)x->kern_class1_count + 1) return "kerning rows";
    u32 glyphs = array_count(&x->glyphs, sizeof(MsdfGlyph));
    u32 pages = array_count(&x->page_paths, sizeof(StringBlob));
    // One page path per 256 glyph slots, rounded up: 300 glyphs need 2 paths. An index with no
    // glyphs is refused.
    if (glyphs == 0 || pages != (glyphs + 255) / 256) return "page count";
    const StringBlob* paths = (const StringBlob*)array_data(&x->page_paths);
    for (u32 i = 0; i < pages; ++i) {
        if (paths[i].len == 0) continue;
        // Each non-empty name must fit FONT_CACHE_NAME_MAX and be followed by a 0 byte inside the
        // blob, so its characters can be used as a C string in place.
        i64 start = (i64)((const u8*)&paths[i] - (const u8*)blob) + (i64)paths[i].offset;
        if (paths[i].len > FONT_CACHE_NAME_MAX || start < 0 || start + (i64)paths[i].len >= (i64)size ||
            ((const u8*)blob)[start + paths[i].len] != 0)
            return "page name";
    }
    return nullptr;
}

b32 font_index_kerning_in_range(const UIFontBlobAsset* index) {
    u32 rows = array_count(&index->kern_row_offset, 4);
    u32 matrix = array_count(&index->kern_matrix, sizeof(MsdfKernMatrixEntry));
    const u32* offsets = (const u32*)array_data(&index->kern_row_offset);
    for (u32 r = 0; r < rows; ++r) {
        // Row starts must never fall and never pass the matrix end, so any row's range lies inside
        // kern_matrix.
        if (offsets[r] > matrix || (r > 0 && offsets[r] < offsets[r - 1])) return 0;
    }
    u32 count = array_count(&index->glyphs, sizeof(MsdfGlyph));
    const MsdfGlyph* g = (const MsdfGlyph*)array_data(&index->glyphs);
    for (u32 i = 0; i < count; ++i) {
        // Classes are stored plus one: a value v needs v below the class count and offsets v and v
        // + 1 both present, so v = 3 needs at least 5 row starts.
        if (g[i].kern_class1 != 0 && (g[i].kern_class1 >= index->kern_class1_count || rows < (u32)g[i].kern_class1 + 2))
            return 0;
        if (g[i].kern_class2 != 0 && g[i].kern_class2 >= index->kern_class2_count) return 0;
    }
    return 1;
}

const char* font_cache_check_glyphs(const UIFontBlobAsset* index, u32* resident_out, Allocator* a) {
    u32 count = array_count(&index->glyphs, sizeof(MsdfGlyph));
    u32 pages = array_count(&index->page_paths, sizeof(StringBlob));
    const MsdfGlyph* g = (const MsdfGlyph*)array_data(&index->glyphs);
    // One byte per cell of every page, set as each resident glyph claims its cell.
    u8* cells = (u8*)allocator_alloc(a, (u64)pages * FONT_PAGE_CELLS, 16, 1);
    u32 resident = 0;
    *resident_out = 0;
    for (u32 i = 0; i < count; ++i) {
        // Code points must rise strictly, which also rules out duplicates.
        if (i > 0 && g[i].unicode <= g[i - 1].unicode) return "glyph order";
        if (!g[i].resident) continue;
        resident++;
        if (g[i].page >= pages) return "glyph cell";
        // Both lower corners inside the page before they become cell numbers (NaN fails too).
        if (!(g[i].atlas_left >= 0.0f && g[i].atlas_bottom >= 0.0f && g[i].atlas_right <= 1024.0f &&
              g[i].atlas_top <= 1024.0f && g[i].atlas_left < 1024.0f && g[i].atlas_bottom < 1024.0f))
            return "glyph cell";
        // Cell column and row from the lower corner, in 64-pixel steps.
        u32 cx = (u32)(g[i].atlas_left / 64.0f);
        u32 cy = (u32)(g[i].atlas_bottom / 64.0f);
        if (cx >= 16 || cy >= 16) return "glyph cell";
        // The box must end within its cell plus half a pixel: a glyph in column 2 (from x 128) may
        // reach x 192.5.
        if ((f32)(cx + 1) * 64.0f < g[i].atlas_right - 0.5f || (f32)(cy + 1) * 64.0f < g[i].atlas_top - 0.5f)
            return "glyph cell";
        // Inverts commit_cell's placement, where row 15 - cy holds the cell, so the number matches
        // the order cells were handed out.
        u32 cell = g[i].page * FONT_PAGE_CELLS + (15 - cy) * 16 + cx;
        if (cells[cell]) return "glyph cell";
        cells[cell] = 1;
        if (page_path_at(index, g[i].page).len == 0) return "glyph cell";
    }
    // Committed cells are taken in order, so the resident glyphs must fill exactly cells 0 to
    // resident - 1: three resident glyphs must hold cells 0, 1 and 2. The load then hands out the
    // next cell at resident.
    for (u32 c = 0; c < resident; ++c)
        if (!cells[c]) return "cell gap";
    if (!font_index_kerning_in_range(index)) return "kerning rows";
    *resident_out = resident;
    return nullptr;
}

const u8* font_cache_validate_page(const void* blob, u32 size, u64 expected_hash) {
    if (size < sizeof(UIFontPageBlobAsset)) return nullptr;
    const UIFontPageBlobAsset* p = (const UIFontPageBlobAsset*)blob;
    const BlobAssetHeader* h = &p->header;
    if (h->magic != BLOB_ASSET_MAGIC || h->version != BLOB_ASSET_VERSION || h->layout_hash != FONT_CACHE_LAYOUT_HASH ||
        h->asset_type_hash != page_typehash() || h->asset_size != size)
        return nullptr;
    // The pixel array must be exactly one page of bytes.
    if (!blob_array_in_bounds(blob, size, &p->pixels, 1, fnv1a32_cstr("u8")) || p->pixels.size != FONT_PAGE_BYTES) return nullptr;
    const u8* pixels = (const u8*)array_data(&p->pixels);
    // The pixels must still hash to the value in the file name; the returned pointer points into
    // blob.
    return font_cache_page_hash(pixels) == expected_hash ? pixels : nullptr;
}

// ---- cache: discard and load ----

// The part after the last '/' or '\\'.
static String file_name_of(const char* path) {
    u32 len = cstr_len(path);
    u32 start = len;
    while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\') --start;
    return String{path + start, len - start};
}

void font_cache_discard(RuntimeFont* font, const String* page_names, u32 count) {
    char path[FONT_CACHE_PATH_BYTES];
    for (u32 i = 0; i < count; ++i) {
        // Only names of this font's own page pattern are deleted, so an index naming any other
        // file removes nothing else.
        if (page_names[i].len == 0 || !font_cache_page_name_valid(font->cache_name, page_names[i].value, page_names[i].len))
            continue;
        char name[FONT_CACHE_NAME_MAX + 1];
        str_copy_trunc(name, sizeof name, page_names[i].value, page_names[i].len);
        font_cache_path(font, name, nullptr, path, sizeof path);
        os_delete_file(path);
    }
    // The index goes next, so no index can name pages already deleted.
    font_cache_path(font, font->cache_name, ".kxa", path, sizeof path);
    os_delete_file(path);

    char prefix[FONT_CACHE_NAME_MAX + 2];
    KX_FORMAT_ARGS(args, fa_cstr(font->cache_name));
    // The prefix is the cache name plus '.', so "font_1." matches that font's index and every one
    // of its page files but none of "font_12".
    format_text(prefix, sizeof prefix, "%.", &args, nullptr);
    String want = {prefix, cstr_len(prefix)};
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    OsPathList files = os_list_files(font->cache_folder, nullptr, &a);
    // Catches page files no index names any more.
    for (u32 i = 0; i < files.count; ++i) {
        String file = file_name_of(files.paths[i]);
        if (str_starts_with(file, want)) os_delete_file(files.paths[i]);
    }
    temp_end(&scope);
}

// An RGBA8 page of FONT_PAGE_PX by FONT_PAGE_PX from full pixel data; gen 0 marks a failed upload.
static GpuTexture page_texture_from_pixels(const u8* pixels) {
    GpuTextureDesc desc = {};
    desc.data = pixels;
    desc.data_type = GPU_TEXTURE_DATA_RGBA8;
    desc.width = FONT_PAGE_PX;
    desc.height = FONT_PAGE_PX;
    return gpu_make_texture(&desc);
}

// Step 5 of the load: every named page read, checked and uploaded; the partly filled page also
// copied. On failure every texture and copy made so far is released.
static b32 load_pages(RuntimeFont* font, const UIFontBlobAsset* index, u32 pages, u32 resident, GpuTexture* textures,
                      u8** copies, Arena* scratch) {
    char path[FONT_CACHE_PATH_BYTES];
    char name[FONT_CACHE_NAME_MAX + 1];
    b32 ok = 1;
    // Stops at the first failure; pages with no name keep an empty texture and get one when a cell
    // first lands there.
    for (u32 i = 0; i < pages && ok; ++i) {
        String p = page_path_at(index, i);
        if (p.len == 0) continue;
        str_copy_trunc(name, sizeof name, p.value, p.len);
        font_cache_path(font, name, nullptr, path, sizeof path);
        TempScope scope;
        temp_begin(&scope, scratch);
        Allocator a;
        allocator_from_arena(&a, scratch);
        OsFileData file = os_read_file(path, &a);
        // The expected hash comes from the page's own file name.
        const u8* pixels = file.ok ? font_cache_validate_page(file.data, file.size, font_cache_name_hash(p.value, p.len)) : nullptr;
        if (!pixels) {
            ok = 0;
        } else {
            textures[i] = page_texture_from_pixels(pixels);
            if (textures[i].gen == 0) ok = 0;
            // Only the page holding the next free cell keeps a CPU copy, since commit_cell adds
            // cells there. With 300 resident glyphs page 1 (cells 256 to 299) is copied; with 512
            // none is, and the next cell starts a new page whose copy is made on demand.
            if (ok && resident % FONT_PAGE_CELLS != 0 && i == resident / FONT_PAGE_CELLS && font->cache_enabled) {
                copies[i] = font_page_copy_alloc();
                if (copies[i]) memcpy(copies[i], pixels, FONT_PAGE_BYTES);
                else font->cache_enabled = 0;
            }
        }
        // Each page file is released before the next is read, so one file at a time stays in
        // scratch.
        temp_end(&scope);
    }
    if (ok) return 1;
    // Every texture and copy made so far goes, leaving both arrays empty as they came in.
    for (u32 i = 0; i < pages; ++i) {
        if (textures[i].gen) gpu_destroy_texture(textures[i]);
        font_page_copy_release(copies[i]);
        textures[i] = GpuTexture{};
        copies[i] = nullptr;
    }
    return 0;
}

static void adopt_index(RuntimeFont* font, const void* data, u32 size, u32 resident, GpuTexture* textures, u8** copies) {
    Allocator* a = &font->allocator;
    // The file image lives in scratch memory that ends with the load, so the index is copied into
    // the font's own allocator and the glyph pointer taken from the copy.
    void* copy = allocator_alloc(a, size, 16, 0);
    memcpy(copy, data, size);
    font->index = (UIFontBlobAsset*)copy;
    font->index_size = size;
    font->glyph_count = array_count(&font->index->glyphs, sizeof(MsdfGlyph));
    font->glyphs = (MsdfGlyph*)array_data(&font->index->glyphs);
    font->glyph_state = (u8*)allocator_alloc(a, font->glyph_count, 16, 1);
    // Non-resident glyphs restart at 0, so glyphs that failed in an earlier session are tried
    // again after a reload.
    for (u32 i = 0; i < font->glyph_count; ++i) font->glyph_state[i] = font->glyphs[i].resident ? 2 : 0;
    // The next cell to hand out follows the resident ones, matching the gap check.
    font->cells_used = resident;
    font->pending = (u32*)allocator_alloc(a, sizeof(u32) * FONT_PENDING_MAX, 16, 1);
    font->pending_count = 0;
    font->render_slots = (GlyphRenderSlot*)allocator_alloc(a, sizeof(GlyphRenderSlot) * FONT_RENDER_SLOTS, 16, 1);
    u32 pages = array_count(&font->index->page_paths, sizeof(StringBlob));
    font_runtime_alloc_pages(font, pages);
    for (u32 i = 0; i < pages; ++i) {
        font->page_textures[i] = textures[i];
        font->page_copies[i] = copies[i];
        String p = page_path_at(font->index, i);
        fixed_string64_set_len(&font->page_names[i], p.value, p.len);
        fixed_string64_set_len(&font->committed_page_names[i], p.value, p.len);
    }
}

b32 font_cache_load(RuntimeFont* font) {
    char path[FONT_CACHE_PATH_BYTES];
    font_cache_path(font, font->cache_name, ".kxa", path, sizeof path);
    // File, check arrays and page list all live in this scope and go at each return.
    Arena* scratch = tctx_scratch(&font->allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator a;
    allocator_from_arena(&a, scratch);
    OsFileData file = os_read_file(path, &a);
    if (!file.ok) {
        temp_end(&scope);
        return 0;
    }
    const UIFontBlobAsset* index = (const UIFontBlobAsset*)file.data;
    const char* reason = font_cache_validate_index(file.data, file.size);
    // Page names in the index may guide the discard only once its header and arrays have passed.
    b32 header_ok = reason == nullptr;
    u32 pages = 0;
    u32 resident = 0;
    if (!reason) {
        pages = array_count(&index->page_paths, sizeof(StringBlob));
        // Every named page must follow this font's own page-name pattern.
        for (u32 i = 0; i < pages && !reason; ++i) {
            String p = page_path_at(index, i);
            if (p.len && !font_cache_page_name_valid(font->cache_name, p.value, p.len)) reason = "page name";
        }
    }
    if (!reason) reason = font_cache_check_glyphs(index, &resident, &a);
    GpuTexture* textures = nullptr;
    u8** copies = nullptr;
    if (!reason) {
        textures = (GpuTexture*)allocator_alloc(&a, sizeof(GpuTexture) * (u64)pages, 16, 1);
        copies = (u8**)allocator_alloc(&a, sizeof(u8*) * (u64)pages, 16, 1);
        // Texture and copy arrays start empty; load_pages releases what it made if it fails.
        if (!load_pages(font, index, pages, resident, textures, copies, scratch)) reason = "page file";
    }
    // Any failure removes the whole cache and returns 0, so the caller builds the index afresh
    // from the face.
    if (reason) {
        LOG_WARN("font", "font cache: discarding % (%), rebuilding", fa_cstr(path), fa_cstr(reason));
        String* names = nullptr;
        if (header_ok) {
            names = (String*)allocator_alloc(&a, sizeof(String) * (u64)pages, 16, 1);
            for (u32 i = 0; i < pages; ++i) names[i] = page_path_at(index, i);
        }
        font_cache_discard(font, names, names ? pages : 0);
        temp_end(&scope);
        return 0;
    }
    // file.data is still valid here; the scope ends after the copy.
    adopt_index(font, file.data, file.size, resident, textures, copies);
    u32 named = 0;
    // Pages without a name have no file yet.
    for (u32 i = 0; i < pages; ++i) named += font->page_names[i].len ? 1u : 0u;
    LOG_INFO("font", "font runtime: loaded cache (% glyphs, % resident, % pages)", fa_u32(font->glyph_count), fa_u32(resident),
             fa_u32(named));
    temp_end(&scope);
    return 1;
}

// ---- cache: writing ----

b32 font_cache_write_page(RuntimeFont* font, u32 page) {
    KX_ASSERT(page < font->page_count && font->page_copies[page]);
    const u8* copy = font->page_copies[page];
    char name[FONT_CACHE_NAME_MAX + 1];
    // The file name carries the hash of the copy as it is now, so every change of the page's
    // pixels gives a new name.
    font_cache_page_name(font->cache_name, page, font_cache_page_hash(copy), name, sizeof name);
    char path[FONT_CACHE_PATH_BYTES];
    font_cache_path(font, name, nullptr, path, sizeof path);

    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(&font->allocator), FONT_PAGE_BLOB_BYTES + 256);
    UIFontPageBlobAsset* rec = (UIFontPageBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontPageBlobAsset), 8, nullptr);
    rec->header.magic = BLOB_ASSET_MAGIC;
    rec->header.version = BLOB_ASSET_VERSION;
    rec->header.layout_hash = FONT_CACHE_LAYOUT_HASH;
    rec->header.asset_type_hash = page_typehash();
    rec->page_index = page;
    rec->width = FONT_PAGE_PX;
    rec->height = FONT_PAGE_PX;
    u8* pixels = (u8*)blob_builder_array(&b, &rec->pixels, FONT_PAGE_BYTES, &u8_type, 1);
    memcpy(pixels, copy, FONT_PAGE_BYTES);
    // asset_size must match the final size, since the load compares it with the file size.
    rec->header.asset_size = b.size;
    const void* image = blob_builder_linearize(&b);
    b32 ok = file_write_atomic(path, image, b.size);
    blob_builder_close(&b);
    if (!ok) {
        LOG_WARN("font", "font cache: could not write % (kept in memory, retried at the next flush)", fa_cstr(path));
        return 0;
    }
    String64Bytes* current = &font->page_names[page];
    const String64Bytes* committed = &font->committed_page_names[page];
    // A file written since the last index write that is neither the new name nor the committed one
    // is named by no index on disk and goes now. The committed file stays until
    // font_cache_write_index replaces it.
    if (current->len && !cstr_equal(current->value, name) && !cstr_equal(current->value, committed->value)) {
        font_cache_path(font, current->value, nullptr, path, sizeof path);
        os_delete_file(path);
    }
    fixed_string64_set(current, name);
    // The page is clean once its file exists; the index still has to be written to name it.
    font->page_dirty[page] = 0;
    return 1;
}

b32 font_cache_write_index(RuntimeFont* font) {
    const UIFontBlobAsset* src = font->index;
    // Counts come from the index held in memory; the glyph records are taken from font->glyphs,
    // which point into it.
    u32 rows = array_count(&src->kern_row_offset, 4);
    u32 matrix = array_count(&src->kern_matrix, sizeof(MsdfKernMatrixEntry));
    u32 exceptions = array_count(&src->kern_exceptions, sizeof(MsdfKernException));
    u64 names = 0;
    for (u32 i = 0; i < font->page_count; ++i) names += font->page_names[i].len + 8;
    // Starting size for the builder: 52 bytes per glyph record, 12 per exception and 4 per matrix
    // entry or row start match the record layouts above; the rest covers page strings and header
    // room.
    u64 bytes = 12ull * exceptions + 52ull * font->glyph_count + 4ull * matrix + 8ull * font->page_count + 4ull * rows + 4288 + names;

    BlobBuilder b;
    blob_builder_open(&b, tctx_scratch(&font->allocator), (u32)bytes);
    UIFontBlobAsset* x = (UIFontBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8, nullptr);
    x->header.magic = BLOB_ASSET_MAGIC;
    x->header.version = BLOB_ASSET_VERSION;
    x->header.layout_hash = FONT_CACHE_LAYOUT_HASH;
    x->header.asset_type_hash = index_typehash();
    x->atlas = src->atlas;
    x->metrics = src->metrics;
    x->kern_scale = src->kern_scale;
    x->kern_class1_count = src->kern_class1_count;
    x->kern_class2_count = src->kern_class2_count;
    void* g = blob_builder_array(&b, &x->glyphs, font->glyph_count, &MsdfGlyph_type, 4);
    if (font->glyph_count) memcpy(g, font->glyphs, sizeof(MsdfGlyph) * (u64)font->glyph_count);
    void* r = blob_builder_array(&b, &x->kern_row_offset, rows, &u32_type, 4);
    if (rows) memcpy(r, array_data(&src->kern_row_offset), 4ull * rows);
    void* m = blob_builder_array(&b, &x->kern_matrix, matrix, &MsdfKernMatrixEntry_type, 2);
    if (matrix) memcpy(m, array_data(&src->kern_matrix), sizeof(MsdfKernMatrixEntry) * (u64)matrix);
    void* e = blob_builder_array(&b, &x->kern_exceptions, exceptions, &MsdfKernException_type, 4);
    if (exceptions) memcpy(e, array_data(&src->kern_exceptions), sizeof(MsdfKernException) * (u64)exceptions);
    StringBlob* paths = (StringBlob*)blob_builder_array(&b, &x->page_paths, font->page_count, &StringBlob_type, 4);
    for (u32 i = 0; i < font->page_count; ++i)
        blob_builder_string(&b, &paths[i], font->page_names[i].value, font->page_names[i].len);
    x->header.asset_size = b.size;
    const void* image = blob_builder_linearize(&b);

    char path[FONT_CACHE_PATH_BYTES];
    font_cache_path(font, font->cache_name, ".kxa", path, sizeof path);
    b32 ok = file_write_atomic(path, image, b.size);
    blob_builder_close(&b);
    if (!ok) {
        LOG_WARN("font", "font cache: could not write % (retried at the next flush)", fa_cstr(path));
        return 0;
    }
    // Old page files are deleted only after the new index is on disk, so the index on disk never
    // names a deleted file.
    for (u32 i = 0; i < font->page_count; ++i) {
        String64Bytes* committed = &font->committed_page_names[i];
        if (committed->len && !cstr_equal(committed->value, font->page_names[i].value)) {
            font_cache_path(font, committed->value, nullptr, path, sizeof path);
            os_delete_file(path);
        }
        *committed = font->page_names[i];
    }
    return 1;
}

void font_runtime_flush(RuntimeFont* font) {
    // Any flush restarts the idle count used by font_runtime_commit_cells.
    font->idle_commits = 0;
    if (!font->cache_enabled || !font->index_dirty) return;
    for (u32 i = 0; i < font->page_count; ++i) {
        // Stops at the first failed page, so the index is never written naming a page file that is
        // not on disk; index_dirty stays set for the next try.
        if (font->page_dirty[i] && font->page_copies[i] && !font_cache_write_page(font, i)) return;
    }
    // Pages whose copy was released after a full-page write are skipped; their files already
    // exist.
    if (font_cache_write_index(font)) font->index_dirty = 0;
}

// ---- runtime fonts ----

typedef u32 FontCodepointsFn(RuntimeFont* font, u32* out, u32 capacity);
typedef b32 FontMetricsFn(RuntimeFont* font, i32* units_per_em, i32* ascent_descent_gap);
typedef void FontKerningFn(KernTables* out, RuntimeFont* font, const u32* glyph_ids, u32 count, Allocator* a);

// Most code points a font may take, the missing-glyph entry included.
enum : u32 { FONT_CODEPOINTS_MAX = 0x20000 };

Arena* font_runtime_arena_create(void) {
    // Each runtime font gets an arena of its own, so destroying the font frees it all at once;
    // tracked arenas are labelled for the memory tracker.
    Arena* arena = arena_create_tagged(KX_MB(64), KX_KB(64), __FILE__, __LINE__);
    if (arena && arena->tracked) memory_tracker_set_owner(arena->tracker_id, arena, "font: runtime");
    return arena;
}

static RuntimeFont* font_runtime_alloc(Arena* arena) {
    RuntimeFont* font = (RuntimeFont*)arena_alloc(arena, sizeof(RuntimeFont), 16, 1);
    // The record lives in its own arena; its allocator hands out from the same arena.
    font->arena = arena;
    allocator_from_arena(&font->allocator, arena);
    return font;
}

// Creation failed: the face and the arena (which holds the record) go.
static RuntimeFont* font_runtime_fail(RuntimeFont* font) {
    os_font_close(font->os_font);
    arena_destroy(font->arena);
    return nullptr;
}

static void font_runtime_set_metrics(UIFontMetrics* m, i32 units_per_em, const i32* adg, f64 units_to_em) {
    m->em_size = (f32)((f64)units_per_em * units_to_em);
    // Line height is gap + ascent - descent: ascent 800, descent -200, gap 0 at 1000 units per em
    // gives 1.0 em.
    m->line_height = (f32)((f64)(adg[2] + adg[0] - adg[1]) * units_to_em);
    m->ascender = (f32)((f64)adg[0] * units_to_em);
    m->descender = (f32)((f64)adg[1] * units_to_em);
}

static RuntimeFont* font_runtime_build(RuntimeFont* font, MsdfGlyphSource source, FontCodepointsFn* codepoints,
                                       FontMetricsFn* metrics, FontKerningFn* kerning, const char* cache_folder,
                                       u64 cache_id) {
    font->source = source;
    i32 units_per_em = 0;
    i32 adg[3] = {};
    // Failing metrics end creation; the face and arena go with it.
    if (!metrics(font, &units_per_em, adg)) return font_runtime_fail(font);
    // A face reading 0 units per em is scaled as if it had 1.
    font->units_to_em = 1.0 / (units_per_em ? (f64)units_per_em : 1.0);

    if (cache_folder && cache_folder[0]) {
        os_make_dirs(cache_folder);
        font->cache_folder = str_dup_len(&font->allocator, cache_folder, cstr_len(cache_folder));
        StringBuilder sb;
        // The cache name is "font_" plus the id: id 42 gives font_42.kxa and page files such as
        // font_42.p000.<hash>.kxa.
        sb_init(&sb, font->cache_name, sizeof font->cache_name);
        sb_append_cstr(&sb, "font_");
        sb_append_uint(&sb, cache_id);
        font->cache_enabled = 1;
        // A loaded index keeps its glyphs and em size, but its line metrics are replaced by the
        // ones measured from the face now.
        if (font_cache_load(font)) {
            UIFontMetrics measured = {};
            font_runtime_set_metrics(&measured, units_per_em, adg, font->units_to_em);
            font->index->metrics.line_height = measured.line_height;
            font->index->metrics.ascender = measured.ascender;
            font->index->metrics.descender = measured.descender;
            return font;
        }
    }

    u64 start = os_now_ns();
    Arena* scratch = tctx_scratch(&font->allocator);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    // Code points are gathered in scratch; only what the index and glyph state need goes into the
    // font's allocator.
    u32* cps = (u32*)allocator_alloc(&temp, sizeof(u32) * FONT_CODEPOINTS_MAX, 16, 0);
    u32 count = codepoints(font, cps, FONT_CODEPOINTS_MAX);
    // The missing-glyph entry is added only when the list is not already full.
    if (count < FONT_CODEPOINTS_MAX) cps[count++] = FONT_MISSING_GLYPH;
    font->glyph_count = count;
    Allocator* a = &font->allocator;
    font->glyph_state = (u8*)allocator_alloc(a, count, 16, 1);
    font->pending = (u32*)allocator_alloc(a, sizeof(u32) * FONT_PENDING_MAX, 16, 1);
    font->render_slots = (GlyphRenderSlot*)allocator_alloc(a, sizeof(GlyphRenderSlot) * FONT_RENDER_SLOTS, 16, 1);

    u32* ids = (u32*)allocator_alloc(&temp, sizeof(u32) * (u64)count, 16, 0);
    // The missing-glyph entry maps to glyph 0, the notdef glyph of the face; every other slot asks
    // the source.
    for (u32 i = 0; i < count; ++i) ids[i] = cps[i] == FONT_MISSING_GLYPH ? 0 : source.glyph_index(source.user, cps[i]);
    KernTables k = {};
    kerning(&k, font, ids, count, &temp);

    u32 rows = k.class1_count ? (u32)k.class1_count + 1 : 0;
    BlobBuilder b;
    u64 first = 12ull * k.exception_count + 52ull * count + 4ull * k.class1_count + 4ull * k.matrix_count + 4292;
    blob_builder_open(&b, scratch, (u32)first);
    UIFontBlobAsset* x = (UIFontBlobAsset*)blob_builder_alloc(&b, sizeof(UIFontBlobAsset), 8, nullptr);
    x->header.magic = BLOB_ASSET_MAGIC;
    x->header.version = BLOB_ASSET_VERSION;
    x->header.layout_hash = 0;
    x->atlas = UIFontAtlas{12.0f, 0.0f, 32.0f, (f32)FONT_PAGE_PX, (f32)FONT_PAGE_PX};
    font_runtime_set_metrics(&x->metrics, units_per_em, adg, font->units_to_em);
    MsdfGlyph* g = (MsdfGlyph*)blob_builder_array(&b, &x->glyphs, count, &MsdfGlyph_type, 4);
    for (u32 i = 0; i < count; ++i) {
        g[i].unicode = cps[i];
        // Advances are stored in em: 500 units at 1000 units per em is 0.5.
        g[i].advance = (f32)((f64)source.glyph_advance(source.user, ids[i]) * font->units_to_em);
        g[i].kern_class1 = k.class1 ? k.class1[i] : 0;
        g[i].kern_class2 = k.class2 ? k.class2[i] : 0;
    }
    // Kerning values stay in font units; this factor turns them into em at use.
    x->kern_scale = (f32)font->units_to_em;
    x->kern_class1_count = k.class1_count;
    x->kern_class2_count = k.class2_count;
    void* r = blob_builder_array(&b, &x->kern_row_offset, rows, &u32_type, 4);
    if (rows) memcpy(r, k.row_offset, 4ull * rows);
    void* m = blob_builder_array(&b, &x->kern_matrix, k.matrix_count, &MsdfKernMatrixEntry_type, 2);
    if (k.matrix_count) memcpy(m, k.matrix, sizeof(MsdfKernMatrixEntry) * (u64)k.matrix_count);
    void* e = blob_builder_array(&b, &x->kern_exceptions, k.exception_count, &MsdfKernException_type, 4);
    if (k.exception_count) memcpy(e, k.exceptions, sizeof(MsdfKernException) * (u64)k.exception_count);
    u32 size = 0;
    // The blob is built in scratch and finished into the font's allocator, so it outlives the
    // scope closed below.
    font->index = (UIFontBlobAsset*)blob_builder_finish(&b, &x->header, "UIFontBlobAsset", &size, a);
    blob_builder_close(&b);
    font->index_size = size;
    font->glyphs = (MsdfGlyph*)array_data(&font->index->glyphs);
    // One page per 256 slots rounded up, at least one: 300 glyphs get 2 pages, so every glyph can
    // be resident at once.
    font_runtime_alloc_pages(font, KX_MAX((count + FONT_PAGE_CELLS - 1) / FONT_PAGE_CELLS, 1u));
    temp_end(&scope);
    LOG_INFO("font", "font runtime: % glyphs, % kern classes, % matrix, % exceptions (create % ms)", fa_u32(count),
             fa_u32(k.class1_count), fa_u32(k.matrix_count), fa_u32(k.exception_count),
             fa_f64(os_ns_to_ms(os_time_diff_ns(os_now_ns(), start))));
    return font;
}

RuntimeFont* font_runtime_create(OsFont* os_font, Arena* arena, const char* cache_folder, u64 cache_id) {
    // A null arena means the font makes and owns one; either way it is destroyed on failure.
    if (!arena) arena = font_runtime_arena_create();
    if (!arena) {
        // The font takes over os_font: every failure path closes it.
        os_font_close(os_font);
        return nullptr;
    }
    RuntimeFont* font = font_runtime_alloc(arena);
    font->os_font = os_font;
    if (!os_font) return font_runtime_fail(font);
    // Platform fonts without raw bytes use the platform callbacks; byte sources use stb_truetype
    // and the OpenType readers.
    if (os_font_source(os_font) != OS_FONT_SOURCE_BYTES) {
        MsdfGlyphSource source = {os_face_load_shape, os_face_glyph_index, os_face_glyph_advance, os_font};
        return font_runtime_build(font, source, os_face_codepoints, os_face_metrics, os_face_kerning, cache_folder, cache_id);
    }
    u32 size = 0, face_index = 0;
    font->face_bytes = os_font_bytes(os_font, &size, &face_index);
    font->face_size = size;
    if (!font_face_init(font, face_index)) return font_runtime_fail(font);
    return font_runtime_build(font, font_face_glyph_source(font), font_face_codepoints, font_face_metrics,
                              font_face_kerning, cache_folder, cache_id);
}

u32 font_runtime_take_batch(RuntimeFont* font) {
    // No new batch while one is rendered but not yet committed, so render_slots are never
    // overwritten before commit_cells reads them.
    if (font->batch_rendered || font->pending_count == 0) return 0;
    u32 n = KX_MIN(font->pending_count, (u32)FONT_RENDER_SLOTS);
    for (u32 i = 0; i < n; ++i) font->render_slots[i].slot = font->pending[i];
    // The rest of the queue moves to the front, keeping order: with 10 pending and room for 4,
    // slots 0 to 3 render and 6 stay queued.
    memmove(font->pending, font->pending + n, sizeof(u32) * (u64)(font->pending_count - n));
    font->pending_count -= n;
    font->batch_count = n;
    return n;
}

void font_runtime_render_glyph(RuntimeFont* font, u32 i) {
    GlyphRenderSlot* s = &font->render_slots[i];
    // Each call renders into the calling thread's scratch; only the pixels copied into the slot
    // outlive it.
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    Allocator temp;
    allocator_from_arena(&temp, scratch);
    u32 cp = font->glyphs[s->slot].unicode;
    MsdfGlyphCell cell = {};
    u8* pixels = nullptr;
    i32 ok = msdf_render_glyph(&font->source, cp, font->units_to_em, &cell, &pixels, &temp);
    // An empty result counts as a failure, so the glyph is left non-resident at commit; the error
    // is logged only when the render itself failed.
    s->ok = ok && pixels && cell.width > 0 && cell.height > 0;
    if (s->ok) memcpy(s->pixels, pixels, (u64)cell.width * (u64)cell.height * 4);
    cell.shape = MsdfShape{};  // its arrays lived in the scope closed below
    s->cell = cell;
    if (!ok) LOG_ERROR("font", "font runtime: glyph U+% does not fit % px cell", fa_hex(cp), fa_u32(FONT_CELL_PX));
    temp_end(&scope);
}

void font_runtime_render_pending(RuntimeFont* font) {
    ThreadContext* t = tctx_get();
    u32 lane = t ? t->lane : 0;
    // Without a thread context the caller works as a single lane.
    u32 lanes = t ? KX_MAX((u32)t->lane_count, 1u) : 1;
    // Only lane 0 takes the batch; the barrier lets every lane read the same batch_size, so all
    // lanes return together when it is 0.
    if (lane == 0) font->batch_size = font_runtime_take_batch(font);
    if (lanes > 1) lane_barrier_all(t);
    u32 n = font->batch_size;
    if (n == 0) return;
    // lane_range packs this lane's start in the low 32 bits and its end in the high 32.
    u64 range = lane_range(lane, lanes, n);
    for (u32 i = (u32)range; i < (u32)(range >> 32); ++i) font_runtime_render_glyph(font, i);
    if (lanes > 1) lane_barrier_all(t);
    // Set after the second barrier, so font_runtime_commit_cells sees the batch only once every
    // lane is done.
    if (lane == 0) font->batch_rendered = 1;
}

// Places the rendered slot into cell n (its page exists).
static void commit_cell(RuntimeFont* font, GlyphRenderSlot* s, u32 n, u8* buffer) {
    u32 page = n / FONT_PAGE_CELLS;
    // A page gets its texture when its first cell lands there; it starts with no pixel data.
    if (font->page_textures[page].gen == 0) {
        GpuTextureDesc desc = {};
        desc.data_type = GPU_TEXTURE_DATA_RGBA8;
        desc.width = FONT_PAGE_PX;
        desc.height = FONT_PAGE_PX;
        font->page_textures[page] = gpu_make_texture(&desc);
    }
    u32 c = n % FONT_PAGE_CELLS;
    // Cells fill each row left to right and start from the top row of the texture: cell 17 goes to
    // column 1, row 14, x = FONT_CELL_PX, y = 14 * FONT_CELL_PX.
    u32 x = (c % 16) * FONT_CELL_PX, y = (15 - c / 16) * FONT_CELL_PX;
    const MsdfGlyphCell* cell = &s->cell;
    u32 w = (u32)cell->width, h = (u32)cell->height;
    // The glyph is padded to a full cell with zeros so no older pixels stay in the cell.
    memset(buffer, 0, FONT_CELL_PX * FONT_CELL_PX * 4);
    for (u32 r = 0; r < h; ++r) memcpy(buffer + r * FONT_CELL_PX * 4, s->pixels + (u64)r * w * 4, (u64)w * 4);
    // A page whose texture could not be made gets its pixels only in the CPU copy.
    if (font->page_textures[page].gen)
        gpu_update_texture_region(font->page_textures[page], x, y, FONT_CELL_PX, FONT_CELL_PX, buffer);
    if (font->cache_enabled) {
        // The copy is made when a page first takes a cell in this session; failing that, the cache
        // goes off for this font.
        if (!font->page_copies[page]) font->page_copies[page] = font_page_copy_alloc();
        u8* copy = font->page_copies[page];
        if (!copy) {
            font->cache_enabled = 0;  // an optional cache is not worth the program: the font goes on without it
        } else {
            for (u32 r = 0; r < FONT_CELL_PX; ++r)
                memcpy(copy + (u64)(y + r) * FONT_PAGE_PX * 4 + (u64)x * 4, buffer + r * FONT_CELL_PX * 4, FONT_CELL_PX * 4);
            font->page_dirty[page] = 1;
            font->index_dirty = 1;
            // The last cell of a page finishes it: it is written at once and its copy freed, as no
            // later cell lands there. A failed write keeps the copy dirty for the next flush.
            if (c == FONT_PAGE_CELLS - 1 && font_cache_write_page(font, page)) {
                font_page_copy_release(copy);
                font->page_copies[page] = nullptr;
            }
        }
    }
    s->cell.cell_x = (i32)x;
    s->cell.cell_y = (i32)y;
    MsdfGlyph* g = &font->glyphs[s->slot];
    g->resident = 1;
    g->page = page;
    if (w < 1 || h < 1) {
        g->plane_left = g->plane_bottom = g->plane_right = g->plane_top = 0;
        g->atlas_left = g->atlas_bottom = g->atlas_right = g->atlas_top = 0;
        return;
    }
    // Plane bounds map the pixel edges, inset by padding plus half a pixel, back to em through the
    // render's scale and translation; the atlas box uses the same inset, so with padding 2, width
    // 40 and x 128 it runs from 130.5 to 165.5.
    f64 p = cell->padding, sc = cell->scale, tx = cell->translate[0], ty = cell->translate[1], U = cell->units_to_em;
    g->plane_left = (f32)(((p + 0.5) / sc - tx) * U);
    g->plane_bottom = (f32)(((p + 0.5) / sc - ty) * U);
    g->plane_right = (f32)((((f64)w - p - 0.5) / sc - tx) * U);
    g->plane_top = (f32)((((f64)h - p - 0.5) / sc - ty) * U);
    g->atlas_left = (f32)((f64)x + p + 0.5);
    g->atlas_bottom = (f32)((f64)y + p + 0.5);
    g->atlas_right = (f32)((f64)x + w - p - 0.5);
    g->atlas_top = (f32)((f64)y + h - p - 0.5);
}

u32 font_runtime_commit_cells(RuntimeFont* font) {
    // Runs after font_runtime_render_pending; returns how many cells this call placed.
    u32 committed = 0;
    if (font->batch_rendered) {
        Arena* scratch = tctx_scratch(&font->allocator);
        TempScope scope;
        temp_begin(&scope, scratch);
        u8* buffer = (u8*)arena_alloc(scratch, FONT_CELL_PX * FONT_CELL_PX * 4, 16, 0);
        for (u32 i = 0; i < font->batch_count; ++i) {
            GlyphRenderSlot* s = &font->render_slots[i];
            // Every slot of the batch becomes done, failures too, so a failed glyph is not
            // requested again this session.
            font->glyph_state[s->slot] = 2;
            if (!s->ok) {
                font->glyphs[s->slot].resident = 0;
                continue;
            }
            u32 n = font->cells_used;
            // Cells are handed out in order; past the last page no glyph can be placed.
            if (n / FONT_PAGE_CELLS >= font->page_count) {
                LOG_ERROR("font", "font runtime: page capacity exhausted");
                // The rest of the batch is done as well: left requested, it would never be asked again.
                for (u32 j = i + 1; j < font->batch_count; ++j) font->glyph_state[font->render_slots[j].slot] = 2;
                break;
            }
            font->cells_used = n + 1;
            commit_cell(font, s, n, buffer);
            committed += 1;
        }
        font->batch_count = 0;
        font->batch_rendered = 0;
        temp_end(&scope);
    }
    // Counts calls without new cells while the index is dirty; the 60th in a row flushes, and any
    // new cell restarts the count.
    if (font->cache_enabled && font->index_dirty) {
        if (committed) {
            font->idle_commits = 0;
        } else if (++font->idle_commits > 59) {
            font_runtime_flush(font);
        }
    }
    return committed;
}

void font_runtime_destroy(RuntimeFont* font) {
    if (!font) return;
    // Dirty pages and the index are written first, while the copies they need still exist.
    font_runtime_flush(font);
    for (u32 i = 0; i < font->page_count; ++i) {
        if (font->page_textures[i].gen) gpu_destroy_texture(font->page_textures[i]);
        font_page_copy_release(font->page_copies[i]);
    }
    os_font_close(font->os_font);
    // The arena goes last: it holds the font record itself.
    arena_destroy(font->arena);
}
