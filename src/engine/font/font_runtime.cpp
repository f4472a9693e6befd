#include "engine/font/font_runtime.h"

#include "lib/log.h"
#include "lib/thread_context.h"
#include "os/os_fonts.h"

// stb_truetype's one implementation in the program. Its working memory comes from the calling
// thread's temporary arena and is given back when the caller's temporary scope ends.
static void* font_stb_alloc(size_t size) { return arena_alloc(tctx_scratch(nullptr), size ? size : 1, 16, 0); }
#define STBTT_malloc(x, u) ((void)(u), font_stb_alloc(x))
#define STBTT_free(x, u) ((void)(u), (void)(x))
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

static_assert(sizeof(stbtt_fontinfo) <= FONT_STB_INFO_BYTES, "stb_truetype's font info fits its room");

static stbtt_fontinfo* stb_info(RuntimeFont* font) { return (stbtt_fontinfo*)(void*)font->stb_info; }
static FaceSpan face_span(const RuntimeFont* font) { return FaceSpan{font->face_bytes, font->face_bytes ? font->face_size : 0}; }
static u32 be16(FaceSpan s, u64 at) { return at + 2 <= s.length ? (u32)s.bytes[at] << 8 | s.bytes[at + 1] : 0; }

b32 font_face_init(RuntimeFont* font, u32 face_index) {
    u32 offset = 0;
    if (!otf_face_check(font->face_bytes, font->face_size, face_index, &offset)) {
        LOG_ERROR("font", "font runtime: face % of % bytes is not an sfnt font (or a table lies past the end)",
                  fa_u32(face_index), fa_u32(font->face_size));
        return 0;
    }
    font->face_offset = offset;
    if (!stbtt_InitFont(stb_info(font), font->face_bytes, (int)offset)) {
        LOG_ERROR("font", "font runtime: stb_truetype rejected face % (no cmap, glyf or CFF)", fa_u32(face_index));
        return 0;
    }
    return 1;
}

// ---- bytes source ----

i32 stb_face_load_shape(void* user, u32 glyph_index, MsdfShape* out, Allocator* a) {
    stbtt_fontinfo* info = stb_info((RuntimeFont*)user);
    stbtt_vertex* v = nullptr;
    int n = stbtt_GetGlyphShape(info, (int)glyph_index, &v);
    if (n <= 0 || !v) return 0;
    MsdfOutlinePoint* points = (MsdfOutlinePoint*)allocator_alloc(a, sizeof(MsdfOutlinePoint) * (u64)n, 16, 1);
    i32 count = 0;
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
    stbtt_FreeShape(info, v);
    return msdf_shape_from_outline(out, points, count, a);
}

u32 stb_face_glyph_index(void* user, u32 codepoint) {
    return (u32)stbtt_FindGlyphIndex(stb_info((RuntimeFont*)user), (int)codepoint);
}

// The hmtx advance read unsigned: an advance of 40,000 units stays 40,000.
i32 stb_face_glyph_advance(void* user, u32 glyph_index) {
    RuntimeFont* font = (RuntimeFont*)user;
    FaceSpan face = face_span(font);
    FaceSpan hhea = otf_find_table(face, font->face_offset, "hhea");
    FaceSpan hmtx = otf_find_table(face, font->face_offset, "hmtx");
    u32 metrics = be16(hhea, 34);
    if (metrics == 0) return 0;
    u32 entry = glyph_index < metrics ? glyph_index : metrics - 1;
    return (i32)be16(hmtx, 4ull * entry);
}

MsdfGlyphSource font_face_glyph_source(RuntimeFont* font) {
    return MsdfGlyphSource{stb_face_load_shape, stb_face_glyph_index, stb_face_glyph_advance, font};
}

u32 font_face_codepoints(RuntimeFont* font, u32* out, u32 capacity) {
    FaceSpan cmap = otf_find_table(face_span(font), font->face_offset, "cmap");
    return otf_cmap_codepoints(cmap, stb_face_glyph_index, font, out, capacity);
}

b32 font_face_metrics(RuntimeFont* font, i32* units_per_em, i32* ascent_descent_gap) {
    *units_per_em = (i32)be16(face_span(font), (u64)(u32)stb_info(font)->head + 18);
    otf_vertical_metrics(font->face_bytes, font->face_size, font->face_offset, &ascent_descent_gap[0],
                         &ascent_descent_gap[1], &ascent_descent_gap[2]);
    return 1;
}

void font_face_kerning(KernTables* out, RuntimeFont* font, const u32* glyph_ids, u32 count, Allocator* a) {
    *out = otf_kern_extract(font->face_bytes, font->face_size, font->face_offset, glyph_ids, count, a);
}

// ---- outline source ----

void os_outline_init(OutlineList* list, Allocator* a, u32 limit) {
    list->allocator = a;
    list->limit = limit;
    list->count = 0;
    list->capacity = OUTLINE_LIST_START;
    list->points = (MsdfOutlinePoint*)allocator_alloc(a, sizeof(MsdfOutlinePoint) * OUTLINE_LIST_START, 16, 0);
}

static void outline_append(OutlineList* list, u32 kind, f64 c1x, f64 c1y, f64 c2x, f64 c2y, f64 x, f64 y) {
    if (list->count == list->capacity) {
        u64 grown = list->capacity ? (u64)list->capacity * 2 : 8;
        while (grown < (u64)list->count + 1) grown *= 2;
        if (list->limit && grown > list->limit) grown = list->limit;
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

void os_outline_move_to(OutlineList* list, f32 x, f32 y) { outline_append(list, MSDF_OUTLINE_MOVE, 0, 0, 0, 0, x, y); }
void os_outline_line_to(OutlineList* list, f32 x, f32 y) { outline_append(list, MSDF_OUTLINE_LINE, 0, 0, 0, 0, x, y); }
void os_outline_quad_to(OutlineList* list, f32 cx, f32 cy, f32 x, f32 y) {
    outline_append(list, MSDF_OUTLINE_QUADRATIC, cx, cy, 0, 0, x, y);
}
void os_outline_cubic_to(OutlineList* list, f32 c1x, f32 c1y, f32 c2x, f32 c2y, f32 x, f32 y) {
    outline_append(list, MSDF_OUTLINE_CUBIC, c1x, c1y, c2x, c2y, x, y);
}

enum { OS_OUTLINE_MAX_POINTS = 16384 };

// The platform call hands out on- and off-curve points of one path; they become a move, lines and
// quadratics (two off-curve points in a row imply the on-curve point between them).
i32 os_face_load_shape(void* user, u32 glyph_index, MsdfShape* out, Allocator* a) {
    const OsFont* font = (const OsFont*)user;
    f32* xy = (f32*)allocator_alloc(a, sizeof(f32) * 2 * OS_OUTLINE_MAX_POINTS, 16, 0);
    u8* on = (u8*)allocator_alloc(a, OS_OUTLINE_MAX_POINTS, 16, 0);
    u32 n = os_font_glyph_outline(font, glyph_index, xy, on, OS_OUTLINE_MAX_POINTS);
    if (n == 0) return 0;
    OutlineList list;
    os_outline_init(&list, a, 0);
    os_outline_move_to(&list, xy[0], xy[1]);
    bool pending = false;
    f32 cx = 0, cy = 0;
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
    if (pending) os_outline_quad_to(&list, cx, cy, xy[0], xy[1]);
    return msdf_shape_from_outline(out, list.points, (i32)list.count, a);
}

u32 os_face_glyph_index(void* user, u32 codepoint) { return os_font_glyph_index((const OsFont*)user, codepoint); }
i32 os_face_glyph_advance(void* user, u32 glyph_index) {
    return (i32)os_font_glyph_advance((const OsFont*)user, glyph_index);
}

static u32 os_glyph_index_fn(void* user, u32 codepoint) { return os_font_glyph_index((const OsFont*)user, codepoint); }

u32 os_face_codepoints(RuntimeFont* font, u32* out, u32 capacity) {
    u32 size = 0;
    const void* table = os_font_cmap_table(font->os_font, &size);
    FaceSpan cmap = {table ? (const u8*)table : nullptr, table ? size : 0};
    return otf_cmap_codepoints(cmap, os_glyph_index_fn, font->os_font, out, capacity);
}

// The platform hands out the face's chosen metrics; only units per em can make them unusable.
b32 os_face_metrics(RuntimeFont* font, i32* units_per_em, i32* ascent_descent_gap) {
    OsFontMetrics m = {};
    os_font_metrics(font->os_font, &m);
    if (m.units_per_em == 0) return 0;
    *units_per_em = (i32)m.units_per_em;
    ascent_descent_gap[0] = (i32)m.ascent;
    ascent_descent_gap[1] = (i32)m.descent;
    ascent_descent_gap[2] = m.line_gap > 0 ? (i32)m.line_gap : 0;
    return 1;
}

void os_face_kerning(KernTables* out, RuntimeFont* font, const u32* glyph_ids, u32 count, Allocator* a) {
    u32 size = 0;
    const void* tables = os_font_kern_tables(font->os_font, &size);
    *out = otf_kern_extract(tables ? (const u8*)tables : nullptr, tables ? size : 0, 0, glyph_ids, count, a);
}
