// Font runtime: the face sources behind a runtime font.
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
#pragma once
#include "engine/font/font.h"
#include "engine/font/font_internal.h"

struct OsFont;

enum { FONT_STB_INFO_BYTES = 256 };  // room for stb_truetype's font info record

// The face part of a runtime font.
struct RuntimeFont {
    OsFont* os_font;     // the opened face (owned by the runtime font)
    const u8* face_bytes;  // the face file bytes (bytes source only)
    u32 face_size;         // their length
    u32 face_offset;       // offset of the chosen face's sfnt header inside the bytes
    alignas(16) u8 stb_info[FONT_STB_INFO_BYTES];  // stb_truetype's font info (bytes source only)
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
