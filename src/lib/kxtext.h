// kxtext: the line-based text form of reflected values (asset sources, scene chunks, prefabs,
// materials, the career save, ghosts), its writer, its reader and the cook of text into blobs.
//
// A document is "type <name>\n", "version <n>\n", "---\n", then one entry per field in
// declaration order, nested records indented by two spaces per level:
//
//   type Foo
//   version 3
//   ---
//   count 5
//   label "ab"
//   pos 1.000000 0.500000
//   child
//     a -4
//
// Strings are quoted with double quotes, or backquotes when they hold a double quote; nothing is
// escaped, so a text holding both quote kinds or a line break cannot be written. Floats are
// fixed-point with the fewest decimals that read back to the same value (scientific, "1.5e-12",
// where the fixed form cannot carry the value); non-finite values are "nan", "inf" and "-inf". ARRAY fields are BlobArrays; the reader fills them only with a
// BlobBuilder (cooking), which also receives the strings.
//
// Rules for callers:
// - Every writer returns 1 only when the whole text was appended and every value was written
//   faithfully; on 0 (a fixed StringBuilder ran out of room, a text could not be quoted) the
//   output must not be saved.
// - The reader is tolerant: omitted fields read as zero, values that do not parse keep the field
//   as it was, unknown field names are skipped with their nested lines. It fails on a field out of
//   declaration order and on array counts the text cannot hold.
// - A read touches only its arguments; several threads may read at once, each with its own builder.
// - Values come in two forms. A run-time value holds a run-time array (is_dynamic_array) as the
//   32-byte DynArray, which text cannot carry: the writer leaves such a field out and the reader
//   skips its lines. A value in blob form (a component value inside an entity blob: scene chunks,
//   prefabs, snapshots) holds a BlobArray in the first 16 bytes of such a field and zeros after;
//   the _blob_form calls write and read it like any BlobArray. Documents read either way.
#pragma once
#include "lib/blob_builder.h"
#include "lib/strings.h"

struct StringBuilder;

struct KxtextCursor {
    const char* data;
    u32 len;
    u32 pos;   // offset of the next line
    u32 line;  // number of the next line, from 1
};

// One line of a document: its text without the line end (a final '\r' dropped), its offset and
// its number from 1.
struct KxtextLine {
    const char* text;
    u32 len;
    u32 start;   // offset of the line in the document
    u32 number;
};

// Takes the cursor's next line; 0 at the end of the document.
b32 kxtext_next_line(KxtextCursor* c, KxtextLine* out);
// Gives a line taken by kxtext_next_line back, so that the next call returns it again.
void kxtext_put_back_line(KxtextCursor* c, const KxtextLine* l);

struct KxtextRange {
    u32 offset;  // from the value's start
    u32 size;
};

// The byte ranges of a value that a text set. Grows through the allocator, doubling from 8;
// with max != 0 it stops growing there and further ranges are not recorded.
struct KxtextRanges {
    void* base;  // the value being read (set by kxtext_parse)
    u32 capacity;
    u32 count;
    u32 max;
    u32 pad_;
    KxtextRange* items;
    Allocator* allocator;
};

enum KxtextForm : u32 {
    KXTEXT_FORM_RUNTIME = 0,  // run-time arrays are DynArrays: not written, not read
    KXTEXT_FORM_BLOB = 1,     // run-time arrays hold a BlobArray: written and read as one
};

// One level of the chain of records that enclose the one being read.
struct KxtextScope {
    const KxtextScope* outer;  // null at the top
    const TypeDesc* type;      // null for the outermost level of kxtext_parse
    KxtextRanges* ranges;      // may be null
    u32 form;                  // KxtextForm of the value being read
};

// A growable list of 32-bit hashes, grown like KxtextRanges.
struct KxtextHashList {
    u32 capacity;
    u32 count;
    u32 max;
    u32 pad_;
    u32* items;
    Allocator* allocator;
};

// Writer.
b32 kxtext_write(StringBuilder* sb, const TypeDesc* type, const void* value, u32 version);
b32 kxtext_write_fields(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth);
b32 kxtext_write_field(StringBuilder* sb, const FieldDesc* f, const void* field_address, u32 depth, i32 tag);
// Only the entries of fields that the ranges (recorded by the reader) touch.
b32 kxtext_write_ranges(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth,
                        const KxtextRange* ranges, u32 range_count);
// The same for values in blob form.
b32 kxtext_write_fields_blob_form(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth);
b32 kxtext_write_ranges_blob_form(StringBuilder* sb, const TypeDesc* type, const void* value, u32 depth,
                                  const KxtextRange* ranges, u32 range_count);
b32 kxtext_write_value(StringBuilder* sb, const FieldDesc* f, const void* field_address);

// Reader. kxtext_read returns 1 on success; out_version and builder may be null. With a builder,
// dst lies in the builder's blob (strings and arrays are placed relative to it).
b32 kxtext_read(String text, const TypeDesc* type, void* dst, u32* out_version, BlobBuilder* builder);
// Reads a record body from the cursor on and records ranges (ranges->base = dst); an unknown
// field name ends the record, so the caller can go on with its own syntax at the cursor.
// Sets *error on failure; returns the lines consumed.
u32 kxtext_parse(KxtextCursor* c, const TypeDesc* type, void* dst, BlobBuilder* builder, KxtextRanges* ranges, b32* error);
// The same into a value in blob form (run-time arrays placed in the builder as BlobArrays).
u32 kxtext_parse_blob_form(KxtextCursor* c, const TypeDesc* type, void* dst, BlobBuilder* builder, KxtextRanges* ranges,
                           b32* error);
u32 kxtext_read_record(KxtextCursor* c, const TypeDesc* type, void* dst, const KxtextScope* scope, BlobBuilder* builder,
                       b32 stop_after_last, b32* error);
// One value from the tokenizer (separators " \t", positioned after the field name); 1 when a
// value token was present.
b32 kxtext_read_value(StrTokenizer* tok, const FieldDesc* f, void* dst, BlobBuilder* builder);

// Cooks a document into a blob of `type` (which opens with a BlobAssetHeader) from the allocator
// (alignment 16); null when the text does not read.
void* kxtext_to_blob(String text, const TypeDesc* type, u32* out_size, Allocator* a);

// 1 when the type may be cooked (it is portable); else 0 after an ERROR line naming `label`.
b32 kxtext_cook_check(const TypeDesc* type, const char* label);

void kxtext_copy_token(String token, String64Bytes* out);  // at most 63 characters and a NUL
// FieldKind 0..10 of the primitive descriptors u8 .. b32; 0 for any other type.
u32 kxtext_primitive_kind(const TypeDesc* type);

// Appends the typehash of the type named by every "component <Type>" line of an entity text.
void entity_text_component_hashes(String text, KxtextHashList* list);
