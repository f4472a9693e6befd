// OpenType readers: what the font runtime needs of a face file beyond glyph outlines.
//
// The check that face bytes are a well-formed sfnt face (single file or collection), table lookup,
// the code points a face maps, its vertical metrics, and its pair kerning compressed into one class
// matrix plus a sorted list of glyph-pair exceptions whose sum reproduces every kerned pair.
//
// Rules for callers:
// - Every reader works on a FaceSpan and reads each big-endian field in place with a bounds check:
//   a value past the end reads as 0 or as absent, so a malformed face gives empty or partial
//   results and never a read outside its bytes. Nothing is copied out of the face.
// - All working memory and every result come from the allocator the caller passes (the runtime
//   font's temporary scope); nothing is freed one by one. Any thread may call.
// - A glyph slot is an index into the caller's list of glyph ids (one per code point of the runtime
//   font, so one glyph id may have several slots). At most OTF_MAX_GLYPH_SLOTS slots: more is a
//   programmer error and stops the program.
#pragma once
#include "engine/font/font_blob.h"

struct Allocator;

enum : u32 {
    OTF_MAX_GLYPH_SLOTS = 2097152,   // slot numbers fit in 21 bits of a slot-pair key
    OTF_MAX_PAIR_RECORDS = 2097152,  // GPOS pair records kept, and class-derived slot pairs allowed
    OTF_GPOS_LIST_START = 4096,      // first capacity of the GPOS pair list
    OTF_SLOT_LIST_START = 1024,      // first capacity of a slot-pair list
};
// Kerning records a face may make the readers visit; real faces need a tiny fraction. Past it the
// face is malformed (tables that point at one another over and over) and collection stops.
static const u64 OTF_MAX_KERN_READS = 1ull << 24;

struct FaceSpan {
    const u8* bytes;
    u32 length;
};

// A record while collecting. GPOS pairs: key = first glyph << 48 | second glyph << 32 |
// lookup ordinal << 16 | subtable ordinal. Slot pairs: key = first slot << 21 | second slot.
struct KernPairRecord {
    u64 key;
    i32 value;
    u32 pad_;
};
static_assert(sizeof(KernPairRecord) == 16, "pair records are 16 bytes");

struct KernCollectScratch;
struct KernRecordList {
    KernPairRecord* records;
    u32 count;
    u32 capacity;
    u64 reads;                    // records visited so far, against OTF_MAX_KERN_READS
    KernCollectScratch* scratch;  // working arrays every class subtable reuses (made on first need)
};

struct KernGlyphPair {
    u32 key;    // first glyph id << 16 | second glyph id
    i32 value;  // never 0
};

// Result of otf_kern_pairs.
struct KernPairList {
    u32 glyph_count;        // maxp numGlyphs (0: no kerning)
    i32* first_slot;        // [glyph_count] first slot holding each glyph id, -1 for none
    i32* next_slot;         // [slot count] next slot with the same glyph id, -1 at the end
    u16* used_glyphs;       // glyph ids some slot holds, ascending
    u32 used_count;
    u32 class_subtable;     // offset in the face bytes of the chosen PairPos format 2 subtable, 0 for none
    KernGlyphPair* pairs;   // ascending by key, no zero values
    u32 pair_count;
};

// Result of otf_kern_extract.
struct KernTables {
    u16* class1;                  // [slot count] first-glyph class + 1, 0 for none
    u16* class2;                  // [slot count] second-glyph class + 1, 0 for none
    u16 class1_count;             // Class1Count + 1 (0 without a class matrix)
    u16 class2_count;             // Class2Count + 1 (0 without a class matrix)
    u32* row_offset;              // [class1_count + 1]; {0} without a class matrix
    MsdfKernMatrixEntry* matrix;  // non-zero class pairs, row by row, each row by increasing class2
    u32 matrix_count;
    MsdfKernException* exceptions;  // sorted by (first, second)
    u32 exception_count;
};

// Whether a code point has a glyph: its glyph index, 0 for none.
typedef u32 (*OtfGlyphIndexFn)(void* user, u32 codepoint);

// False (face_offset untouched) for a missing or other sfnt version, a face index beyond a
// collection (or above 0 for a single face), no tables, or a directory or table past the end; also
// (with a log line naming the table) when a table the outline reader trusts is too short for what
// it reads there: head, maxp, hhea, hmtx, the cmap records and Unicode subtables, the glyph
// location table against glyf, or the CFF indexes and dictionaries.
b32 otf_face_check(const u8* bytes, u32 length, u32 face_index, u32* face_offset);
// Whether the outline reader may load this glyph of a checked face: a glyph below the glyph count
// whose outline (and, for a composite, every component to a bounded depth) lies inside its range.
b32 otf_glyph_inside(FaceSpan span, u32 face_offset, u32 glyph);
// tag: four characters. The empty span when absent or out of bounds.
FaceSpan otf_find_table(FaceSpan span, u32 face_offset, const char* tag);
// The table's offset (0 when absent) without checking its length.
u32 otf_table_offset(FaceSpan span, u32 face_offset, const char* tag);

// Offset of the cmap subtable to use and its format (4 or 12); 0 and 0 when none is usable.
u32 otf_cmap_pick_subtable(FaceSpan cmap, u32* format);
// Sorted, unique code points that have a glyph, at most capacity; returns the count.
u32 otf_cmap_codepoints(FaceSpan cmap, OtfGlyphIndexFn glyph_index, void* user, u32* out, u32 capacity);
void otf_vertical_metrics(const u8* bytes, u32 length, u32 face_offset, i32* ascent, i32* descent, i32* line_gap);

i32 otf_coverage_index(FaceSpan span, u32 coverage_offset, u32 glyph);  // -1 when not covered
u32 otf_class_def(FaceSpan span, u32 class_def_offset, u32 glyph);      // 0 when absent

// Appends the non-zero pairs of one PairPos subtable (offset within span) between used glyph ids.
void otf_pairpos_collect(FaceSpan span, u32 subtable, u32 lookup_ordinal, u32 subtable_ordinal,
                         const i32* first_slot, u32 glyph_count, const u16* used_glyphs, u32 used_count,
                         Allocator* a, KernRecordList* list);
u32 otf_pairpos_class_nonzero(FaceSpan span, u32 subtable);

KernPairList otf_kern_pairs(FaceSpan span, u32 face_offset, const u32* glyph_ids, u32 slot_count, Allocator* a);
KernTables otf_kern_extract(const u8* bytes, u32 length, u32 face_offset, const u32* glyph_ids, u32 slot_count,
                            Allocator* a);

// Stable sort by the low 48 bits of the key; the records end where they came in.
void radix_sort_key48(KernPairRecord* records, u32 count, Allocator* a);
