// System fonts: finds a face installed on the machine and hands back its font file's bytes.
//
// Faces are found through fontconfig: a family asked for by name (with weight and style), the
// desktop's default sans-serif face in place of a message font, the "monospace" alias as the
// monospace default, and, for a code point the chosen family lacks, the face fontconfig ranks best
// among those that hold it. Only TrueType and OpenType faces (single files or collections) are
// handed out; the font runtime parses the bytes itself.
//
// Rules for callers:
// - Any thread may call; no call keeps state. An OsFont is immutable once made and is closed by
//   its one owner with os_font_close.
// - Opening copies the whole file (a whole collection for a face inside one) into one page
//   allocation: cache faces by os_font_hash rather than opening one face twice.
// - Every face is OS_FONT_SOURCE_BYTES; the outline operations are never to be called and stop
//   the program.
// Failures return null and log at ERROR in the category "os"; a family that is not installed and
// a code point no face holds return null without a message.
#pragma once
#include "lib/base.h"

enum OsFontSource {
    OS_FONT_SOURCE_BYTES = 0,     // the face comes as font file bytes
    OS_FONT_SOURCE_OUTLINES = 1,  // the platform would supply outlines itself; never produced here
};

// What the UI asks for; all fields zero ask for the default face at its own weight, upright.
struct OsFontDesc {
    const char* family;  // UTF-8 family name, at most 31 UTF-16 units; null for the default face
    u16 weight;          // 100 to 900; 0 means 700 when bold, else 400 (default face: its own)
    b32 italic;
    u8 stretch;          // 1 to 9, 0 meaning normal (5); used only by the fallback
    b32 bold;
    b32 monospace;       // with no family: the "monospace" alias, whatever face it names
};

// The record and, behind it in the same page allocation, the font file's bytes.
struct OsFont {
    u32 source;       // OsFontSource
    const u8* data;   // the whole file (the whole collection for a face inside one)
    u32 size;         // bytes of data
    u32 face_index;   // the face inside a collection; 0 for a single-face file
    u64 hash;         // wyhash of the size bytes seeded with face_index: the face's identity
    u64 alloc_size;   // bytes of the whole allocation
};

enum { OS_FONT_HEADER_BYTES = 64 };  // the record's area before the file bytes
static_assert(sizeof(OsFont) <= OS_FONT_HEADER_BYTES, "OsFont fits its header area");

// The face's place in a collection file ("ttcf") held in memory, checked against the bytes: its
// offset entry and its table directory lie inside them. 0xFFFFFFFF when the file holds no such
// face. The lookup of os_font_open_system, open to tests.
u32 os_font_collection_face(const u8* data, u32 size, u32 face);

OsFont* os_font_open_system(const OsFontDesc* desc);
// Surrogates (0xD800 to 0xDFFF) and values above 0x10FFFF give null at once.
OsFont* os_font_fallback_for_codepoint(const OsFontDesc* desc, u32 codepoint);
u32 os_font_source(const OsFont* font);
// The file bytes, with their size and the face index through the outputs that are not null; null
// (outputs untouched) when the source is not bytes.
const u8* os_font_bytes(const OsFont* font, u32* size, u32* face_index);
u64 os_font_hash(const OsFont* font);
void os_font_close(OsFont* font);  // null is ignored

// Outline operations of the platform interface, for a source that supplies outlines. No face here
// has one: each is a fatal assertion.
struct OsFontMetrics {
    f32 ascent, descent, line_gap;
    u32 units_per_em;
};
void os_font_metrics(const OsFont* font, OsFontMetrics* out);
u32 os_font_glyph_index(const OsFont* font, u32 codepoint);
f32 os_font_glyph_advance(const OsFont* font, u32 glyph);
// Writes the glyph's outline as (x, y) point pairs with on-curve flags; returns the points written.
u32 os_font_glyph_outline(const OsFont* font, u32 glyph, f32* xy, u8* on_curve, u32 capacity);
// Both set *count to 0 before anything else.
const void* os_font_cmap_table(const OsFont* font, u32* count);
const void* os_font_kern_tables(const OsFont* font, u32* count);
