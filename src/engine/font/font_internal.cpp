/*
 * Reads OpenType and TrueType faces held in memory. It checks a face's table directory and the
 * tables the outline reader relies on, lists the code points a cmap maps, picks vertical metrics,
 * answers Coverage and ClassDef lookups, and gathers horizontal kerning from GPOS PairPos lookups
 * or else from the legacy 'kern' table. Every read goes through big-endian helpers that return 0
 * past the end of their span. otf_face_check yields the face offset the other entry points take.
 * Kerning runs from otf_kern_extract through otf_kern_pairs (glyph pairs plus one chosen class
 * subtable) and build_matrix (the class matrix in slot terms), then merges explicit and matrix
 * slot pairs into exceptions.
 */
#include "engine/font/font_internal.h"

#include "lib/log.h"
#include "lib/memory.h"

// ---- bounds-checked big-endian reads: anything past the end reads as 0 ----

static u32 rd_u16(FaceSpan s, u64 at) {
    // Widened to u32 and never sign-extended; rd_i16 reinterprets the same 16 bits, so bytes FF FE
    // read as 0xFFFE here and as -2 through rd_i16.
    return at + 2 <= s.length ? (u32)s.bytes[at] << 8 | s.bytes[at + 1] : 0;
}
static i32 rd_i16(FaceSpan s, u64 at) { return (i32)(i16)(u16)rd_u16(s, at); }
static u32 rd_u32(FaceSpan s, u64 at) {
    return at + 4 <= s.length
               ? (u32)s.bytes[at] << 24 | (u32)s.bytes[at + 1] << 16 | (u32)s.bytes[at + 2] << 8 | s.bytes[at + 3]
               : 0;
}
// Compares size against the room left after `at` rather than computing at + size, so huge sizes
// cannot wrap. With length 10 and at 8, size 2 fits and size 3 does not.
static bool fits(FaceSpan s, u64 at, u64 size) { return at <= s.length && size <= s.length - at; }
// Packs four characters big-endian so a tag compares equal to a directory record tag read with
// rd_u32; the tag needs all four characters, as in "CFF " with its space.
static u32 tag_value(const char* tag) {
    return (u32)(u8)tag[0] << 24 | (u32)(u8)tag[1] << 16 | (u32)(u8)tag[2] << 8 | (u8)tag[3];
}
static i16 clamp_i16(i64 v) { return (i16)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// A zero count still requests one element's bytes, so the allocator is never asked for size 0.
template <typename T>
static T* alloc_array(Allocator* a, u64 count, b32 zero) {
    return (T*)allocator_alloc(a, (count ? count : 1) * sizeof(T), 16, zero);
}

// ---- faces and tables ----

// Offset of the first directory record with the tag, or 0.
static u64 find_record(FaceSpan s, u32 face_offset, const char* tag) {
    // Records begin 12 bytes after the face offset and take 16 bytes each. The walk stops at the
    // first record not wholly inside the bytes. A found record is at least 12 bytes in, so 0 can
    // safely mean "none".
    u32 want = tag_value(tag);
    u32 num_tables = rd_u16(s, (u64)face_offset + 4);
    for (u32 i = 0; i < num_tables; ++i) {
        u64 record = (u64)face_offset + 12 + 16ull * i;
        if (!fits(s, record, 16)) return 0;
        if (rd_u32(s, record) == want) return record;
    }
    return 0;
}

FaceSpan otf_find_table(FaceSpan span, u32 face_offset, const char* tag) {
    FaceSpan none = {nullptr, 0};
    // A table whose offset or length runs past the bytes comes back as a null span of length 0,
    // and every rd_* on it then reads 0.
    u64 record = find_record(span, face_offset, tag);
    if (!record) return none;
    u32 offset = rd_u32(span, record + 8), length = rd_u32(span, record + 12);
    if (offset > span.length || length > span.length - offset) return none;
    return FaceSpan{span.bytes + offset, length};
}

u32 otf_table_offset(FaceSpan span, u32 face_offset, const char* tag) {
    // Returns the raw directory offset without checking it against the bytes; an absent table
    // gives 0.
    u64 record = find_record(span, face_offset, tag);
    return record ? rd_u32(span, record + 8) : 0;
}

// ---- the tables the TrueType reader reads without bounds of its own ----
//
// The outline reader takes table offsets from the directory and then trusts the face: the cmap
// records and the subtable it maps code points with, head's loca format, maxp's glyph count, the
// glyph location table and the glyphs, the CFF indexes and dictionaries. The checks below prove
// each of them inside its table (so inside the bytes) before the reader sees the face; a table that
// is absent is left to the reader, which refuses a face that misses one it needs.

struct TableRef {
    // Offset and length are copied from the directory record unchecked; present tells an absent
    // table apart from one at offset 0.
    u64 offset;
    u32 length;
    b32 present;
};

// All three fields come back zero when no record carries the tag.
static TableRef table_ref(FaceSpan s, u32 face_offset, const char* tag) {
    u64 record = find_record(s, face_offset, tag);
    if (!record) return TableRef{0, 0, 0};
    return TableRef{rd_u32(s, record + 8), rd_u32(s, record + 12), 1};
}

// Always returns 0, so callers can log and refuse in one `return` statement.
static b32 table_refuse(const char* tag, const char* why) {
    LOG_WARN("font", "otf_face_check: table '%' %; the face is refused", fa_cstr(tag), fa_cstr(why));
    return 0;
}

// The reader's glyph count: maxp's, or 0xFFFF without maxp.
static u32 reader_glyph_count(FaceSpan s, u32 face_offset) {
    // numGlyphs sits at offset 4 of maxp; without maxp the largest 16-bit count is assumed, so
    // later checks cover every possible glyph id.
    TableRef maxp = table_ref(s, face_offset, "maxp");
    return maxp.present ? rd_u16(s, maxp.offset + 4) : 0xFFFF;
}

// The subtable the reader maps code points with: the last record for Unicode (platform 0) or
// Windows Unicode (platform 3, encoding 1 or 10). 0 when there is none.
static u64 reader_cmap_subtable(FaceSpan cmap) {
    // Later qualifying records overwrite earlier ones, so the last Unicode or Windows Unicode
    // record wins whatever its format. The offset is relative to the cmap table.
    u64 chosen = 0;
    u32 count = rd_u16(cmap, 2);
    for (u32 i = 0; i < count; ++i) {
        u64 record = 4 + 8ull * i;
        u32 platform = rd_u16(cmap, record), encoding = rd_u16(cmap, record + 2);
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) chosen = rd_u32(cmap, record + 4);
    }
    return chosen;
}

static b32 cmap_format4_inside(FaceSpan cmap, u64 sub) {
    // seg2 is the stored segCount times two. The header (14 bytes), the end codes, a 2-byte pad
    // and the start, delta and range-offset arrays together take 16 + 8 x segs bytes.
    u32 seg2 = rd_u16(cmap, sub + 6), segs = seg2 / 2;
    if (segs == 0 || seg2 % 2 || !fits(cmap, sub, 16 + 8ull * segs)) return 0;
    // The binary search starts from the header's search values: they must be those of segCount.
    u32 range = 1, selector = 0;
    while (range * 2 <= segs) {
        range *= 2;
        selector++;
    }
    if (rd_u16(cmap, sub + 8) != 2 * range || rd_u16(cmap, sub + 10) != selector ||
        rd_u16(cmap, sub + 12) != seg2 - 2 * range)
        return 0;
    // Start codes follow the end codes and the 2-byte pad; range offsets sit two arrays further
    // on, past the start codes and the deltas.
    u64 ends = sub + 14, starts = ends + seg2 + 2, range_offsets = starts + 2ull * seg2;
    for (u32 i = 0; i < segs; ++i) {
        u32 end = rd_u16(cmap, ends + 2ull * i), start = rd_u16(cmap, starts + 2ull * i);
        u32 ro = rd_u16(cmap, range_offsets + 2ull * i);
        // A zero range offset maps through idDelta alone and reads no glyph array. A segment with
        // end below start maps nothing. Otherwise every code of the segment must be readable: for
        // start 0x41 and end 0x43, six bytes from &idRangeOffset[i] + ro.
        if (ro == 0 || end < start) continue;
        // Glyph ids of this segment are read at &idRangeOffset[i] + ro + 2 (c - start).
        if (!fits(cmap, range_offsets + 2ull * i + ro, 2ull * (end - start) + 2)) return 0;
    }
    return 1;
}

// Format 0 holds a 6-byte header plus 256 glyph bytes. Format 6 holds a 10-byte header with its
// entry count at 8, then 2 bytes per entry. Formats 12 and 13 hold a 16-byte header with the group
// count at 12, then 12 bytes per group. Other formats are never read by the mapper, so they pass.
static b32 cmap_subtable_inside(FaceSpan cmap, u64 sub, u32 format) {
    switch (format) {
    case 0: return fits(cmap, sub, 262);
    case 4: return cmap_format4_inside(cmap, sub);
    case 6: return fits(cmap, sub, 10) && fits(cmap, sub + 10, 2ull * rd_u16(cmap, sub + 8));
    case 12:
    case 13: return fits(cmap, sub, 16) && fits(cmap, sub + 16, 12ull * rd_u32(cmap, sub + 12));
    default: return 1;
    }
}

static b32 cmap_format_known(u32 format) {
    return format == 0 || format == 4 || format == 6 || format == 12 || format == 13;
}

// Every Unicode subtable of a format the reader maps with lies inside, and the one it picks is of
// such a format.
static b32 cmap_inside(FaceSpan cmap) {
    // The record array of 8 bytes per record must lie inside before any record is read.
    if (cmap.length < 4 || !fits(cmap, 4, 8ull * rd_u16(cmap, 2))) return table_refuse("cmap", "has records past its end");
    u32 count = rd_u16(cmap, 2);
    for (u32 i = 0; i < count; ++i) {
        u64 record = 4 + 8ull * i;
        u32 platform = rd_u16(cmap, record), encoding = rd_u16(cmap, record + 2);
        if (!(platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))) continue;
        u64 sub = rd_u32(cmap, record + 4);
        if (!fits(cmap, sub, 2)) return table_refuse("cmap", "points at a subtable past its end");
        if (!cmap_subtable_inside(cmap, sub, rd_u16(cmap, sub))) return table_refuse("cmap", "has a subtable that runs past its end");
    }
    // Every qualifying subtable has been proved inside; the one the reader will pick must also be
    // a format it can map with.
    u64 picked = reader_cmap_subtable(cmap);
    if (picked && !cmap_format_known(rd_u16(cmap, picked)))
        return table_refuse("cmap", "maps code points with a subtable format the reader cannot read");
    return 1;
}

static u64 loca_entry(FaceSpan loca, u32 long_format, u32 glyph) {
    // The short format stores offsets halved, so they are doubled back to bytes.
    return long_format ? rd_u32(loca, 4ull * glyph) : 2ull * rd_u16(loca, 2ull * glyph);
}

// loca holds an entry past every glyph, each inside glyf.
static b32 loca_inside(FaceSpan s, u32 face_offset, u32 long_format) {
    // Needs glyphs + 1 entries, so that the last glyph's range has an end. Without maxp that means
    // 65,536 entries. Entries are only bounded by glyf's length; glyf_glyph_inside handles ranges
    // that run backwards.
    FaceSpan loca = otf_find_table(s, face_offset, "loca");
    FaceSpan glyf = otf_find_table(s, face_offset, "glyf");
    u32 glyphs = reader_glyph_count(s, face_offset);
    if (!fits(loca, 0, (glyphs + 1ull) * (long_format ? 4 : 2))) return table_refuse("loca", "is shorter than the glyph count needs");
    for (u32 g = 0; g <= glyphs; ++g)
        if (loca_entry(loca, long_format, g) > glyf.length) return table_refuse("loca", "points past the end of 'glyf'");
    return 1;
}

// A CFF INDEX at `at`: its end (the byte after its data), or 0 when it does not lie inside.
static u64 cff_index_end(FaceSpan cff, u64 at, u32* count_out) {
    // An INDEX is a u16 count, an offset size of 1 to 4 bytes, count + 1 offsets, then the data.
    // An empty INDEX is only its 2-byte count.
    if (!fits(cff, at, 2)) return 0;
    u32 count = rd_u16(cff, at);
    if (count_out) *count_out = count;
    if (count == 0) return at + 2;
    if (!fits(cff, at, 3)) return 0;
    u32 size = cff.bytes[at + 2];
    if (size < 1 || size > 4) return 0;
    // Offsets count from 1, so data sits one byte before the first data byte. For count 2 and size
    // 1 at 0, the offsets fill bytes 3 to 5, data is 5, and offset 1 addresses byte 6, right after
    // the offsets.
    u64 offsets = at + 3, data = offsets + (u64)(count + 1) * size - 1;  // offsets count from 1
    if (!fits(cff, offsets, (u64)(count + 1) * size)) return 0;
    u64 previous = 1;
    for (u32 i = 0; i <= count; ++i) {
        u64 v = 0;
        for (u32 b = 0; b < size; ++b) v = v << 8 | cff.bytes[offsets + (u64)i * size + b];
        // The first offset must be 1, offsets must never decrease, and each must stay inside the
        // table. The last offset then marks the end of the data.
        if (v < previous || (i == 0 && v != 1) || data + v > cff.length) return 0;
        previous = v;
    }
    return data + previous;
}

// The byte range of entry i of a checked INDEX.
static FaceSpan cff_index_entry(FaceSpan cff, u64 at, u32 i) {
    // Reads without bounds checks: the INDEX at `at` must already have passed cff_index_end and i
    // must be below its count.
    u32 size = cff.bytes[at + 2], count = rd_u16(cff, at);
    u64 offsets = at + 3, data = offsets + (u64)(count + 1) * size - 1;
    u64 a = 0, b = 0;
    for (u32 k = 0; k < size; ++k) {
        a = a << 8 | cff.bytes[offsets + (u64)i * size + k];
        b = b << 8 | cff.bytes[offsets + (u64)(i + 1) * size + k];
    }
    return FaceSpan{cff.bytes + data + a, (u32)(b - a)};
}

// The operands (up to two) a DICT gives an operator (op, or 12 op2 when op2 is not 0), by the
// DICT's own number encoding. False when the operator is absent.
static b32 cff_dict_find(FaceSpan dict, u32 op, u32 op2, i64 operands[2]) {
    // Operands pile up until an operator byte (0 to 21, or the escape 12 followed by a second
    // byte). For the wanted operator, operands[0] is the second-to-last operand and operands[1]
    // the last, so Private (18) gives (size, offset) and CharStrings (17) puts its single offset
    // in operands[1]. Reals and reserved bytes push 0. Operands beyond 48 are dropped.
    i64 stack[48];
    u32 depth = 0;
    u64 at = 0;
    while (at < dict.length) {
        u32 b0 = dict.bytes[at];
        if (b0 <= 21) {
            u32 o2 = 0;
            at++;
            if (b0 == 12) {
                if (at >= dict.length) return 0;
                o2 = dict.bytes[at++];
            }
            if (b0 == op && (op != 12 || o2 == op2)) {
                operands[0] = depth >= 2 ? stack[depth - 2] : depth == 1 ? stack[0] : 0;
                operands[1] = depth >= 1 ? stack[depth - 1] : 0;
                return depth > 0;
            }
            // An operator that is not the wanted one consumes its operands, as DICT syntax
            // requires.
            depth = 0;
            continue;
        }
        i64 v = 0;
        if (b0 == 28) {
            if (at + 3 > dict.length) return 0;
            v = (i16)(u16)(dict.bytes[at + 1] << 8 | dict.bytes[at + 2]);
            at += 3;
        } else if (b0 == 29) {
            if (at + 5 > dict.length) return 0;
            v = (i32)rd_u32(dict, at + 1);
            at += 5;
        } else if (b0 == 30) {  // a real: skipped up to its end nibble
            at++;
            while (at < dict.length && (dict.bytes[at] & 0x0F) != 0x0F && (dict.bytes[at] & 0xF0) != 0xF0) at++;
            at++;
        } else if (b0 >= 32 && b0 <= 246) {
            // One-byte operands: byte 139 is 0 and 32 is -107.
            v = (i64)b0 - 139;
            at++;
        } else if (b0 >= 247 && b0 <= 250) {
            if (at + 2 > dict.length) return 0;
            // Two-byte operands: 247 0 gives 108 and 250 255 gives 3 x 256 + 255 + 108 = 1131; the
            // negative forms mirror them.
            v = ((i64)b0 - 247) * 256 + dict.bytes[at + 1] + 108;
            at += 2;
        } else if (b0 >= 251 && b0 <= 254) {
            if (at + 2 > dict.length) return 0;
            v = -((i64)b0 - 251) * 256 - dict.bytes[at + 1] - 108;
            at += 2;
        } else {
            at++;
        }
        if (depth < 48) stack[depth++] = v;
    }
    return 0;
}

// A font DICT's Private DICT (size, offset) and the Subrs INDEX it points at, inside the table.
static b32 cff_private_inside(FaceSpan cff, FaceSpan dict) {
    // An absent Private DICT, or one without Subrs, passes. The Private offset counts from the
    // table's start, and the Subrs offset counts from the Private DICT's start. Negative values
    // are refused.
    i64 priv[2];
    if (!cff_dict_find(dict, 18, 0, priv)) return 1;
    if (priv[0] < 0 || priv[1] < 0 || !fits(cff, (u64)priv[1], (u64)priv[0])) return 0;
    FaceSpan pd = {cff.bytes + priv[1], (u32)priv[0]};
    i64 subrs[2];
    if (!cff_dict_find(pd, 19, 0, subrs)) return 1;
    if (subrs[1] < 0) return 0;
    return cff_index_end(cff, (u64)priv[1] + (u64)subrs[1], nullptr) != 0;
}

static b32 cff_inside(FaceSpan cff) {
    // Byte 2 of the header is the header size, where the Name INDEX starts. The Top DICT, String
    // and Global Subr INDEXes follow it back to back, and each must end inside the table. Only the
    // first Top DICT is examined further.
    if (!fits(cff, 0, 4)) return table_refuse("CFF ", "is shorter than its header");
    u32 top_count = 0;
    u64 names = cff.bytes[2];
    u64 top = cff_index_end(cff, names, nullptr);
    u64 strings = top ? cff_index_end(cff, top, &top_count) : 0;
    u64 gsubrs = strings ? cff_index_end(cff, strings, nullptr) : 0;
    if (!gsubrs || !cff_index_end(cff, gsubrs, nullptr) || top_count == 0)
        return table_refuse("CFF ", "has an index past its end");
    FaceSpan dict = cff_index_entry(cff, top, 0);
    i64 v[2];
    u32 glyphs = 0;
    // CharStrings' count lands in glyphs, which sizes an FDSelect of format 0. Without CharStrings
    // it stays 0.
    if (cff_dict_find(dict, 17, 0, v) && (v[1] < 0 || !cff_index_end(cff, (u64)v[1], &glyphs)))
        return table_refuse("CFF ", "has its CharStrings index past its end");
    if (!cff_private_inside(cff, dict)) return table_refuse("CFF ", "has its Private dictionary past its end");
    // Operators 12 36 (FDArray) and 12 37 (FDSelect) are present only in CID-keyed fonts. Each
    // font DICT's Private must lie inside too.
    if (cff_dict_find(dict, 12, 36, v)) {
        u64 fds = v[1] < 0 ? 0 : (u64)v[1];
        u32 fd_count = 0;
        if (!cff_index_end(cff, fds, &fd_count)) return table_refuse("CFF ", "has its FDArray past its end");
        for (u32 i = 0; i < fd_count; ++i)
            if (!cff_private_inside(cff, cff_index_entry(cff, fds, i)))
                return table_refuse("CFF ", "has a font dictionary's Private dictionary past its end");
        if (!cff_dict_find(dict, 12, 37, v) || v[1] < 0 || !fits(cff, (u64)v[1], 1))
            return table_refuse("CFF ", "has its FDSelect past its end");
        u64 sel = (u64)v[1];
        u32 format = cff.bytes[sel];
        // Format 0 takes one byte per glyph. Format 3 takes a u16 range count at sel + 1, 3 bytes
        // per range and a 2-byte sentinel. Any other format is refused.
        b32 ok = format == 0   ? fits(cff, sel + 1, glyphs)
                 : format == 3 ? fits(cff, sel, 3) && fits(cff, sel + 3, 3ull * rd_u16(cff, sel + 1) + 2)
                               : 0;
        if (!ok) return table_refuse("CFF ", "has its FDSelect past its end");
    }
    return 1;
}

// Bounds composite recursion, so a glyph that names itself as a component fails instead of
// recursing without end.
enum { OTF_MAX_COMPONENT_DEPTH = 16 };

// A TrueType glyph's outline data lies inside its loca range, and its components (to a bounded
// depth, so a glyph that contains itself is refused) do too.
static b32 glyf_glyph_inside(FaceSpan loca, FaceSpan glyf, u32 long_format, u32 glyphs, u32 glyph, u32 depth) {
    // Both loca entries are read without checking glyph + 1 against loca's length; loca_inside
    // proved glyphs + 1 entries when the face passed otf_face_check.
    if (glyph >= glyphs || depth > OTF_MAX_COMPONENT_DEPTH) return 0;
    u64 start = loca_entry(loca, long_format, glyph), end = loca_entry(loca, long_format, glyph + 1);
    if (end <= start) return end == start;  // an empty glyph, or one whose range runs backwards
    // Ten bytes hold numberOfContours and the bounding box that every glyph starts with.
    if (end > glyf.length || end - start < 10) return 0;
    FaceSpan g = {glyf.bytes + start, (u32)(end - start)};
    // A non-negative count is a simple glyph: its end-point indices must strictly increase.
    // lone_last tracks whether the last contour holds just one point.
    i32 contours = rd_i16(g, 0);
    if (contours >= 0) {
        u64 at = 10;
        u32 previous = 0;
        b32 lone_last = contours > 0;  // the last contour holds a single point
        for (i32 c = 0; c < contours; ++c) {
            if (!fits(g, at, 2)) return 0;
            u32 last = rd_u16(g, at);
            if (c > 0 && last <= previous) return 0;
            lone_last = c == 0 ? last == 0 : last == previous + 1;
            previous = last;
            at += 2;
        }
        if (!fits(g, at, 2)) return 0;
        at += 2 + rd_u16(g, at);  // instructions
        // The point count is the last contour's end index plus one; a glyph with no contours has
        // no points or flags.
        u64 points = contours > 0 ? previous + 1ull : 0, coordinates = 0;
        u32 flag = 1;
        for (u64 p = 0; p < points;) {
            if (!fits(g, at, 1)) return 0;
            flag = g.bytes[at++];
            u64 repeat = 1;
            // Flag bit 3 means the next byte repeats this flag for that many further points.
            if (flag & 8) {
                if (!fits(g, at, 1)) return 0;
                repeat += g.bytes[at++];
            }
            // A repeat running past the remaining points is clipped, so coordinate bytes are
            // counted for exactly `points` points.
            if (repeat > points - p) repeat = points - p;
            // Each axis takes 1 byte when its short bit (2 for x, 4 for y) is set, 0 when its
            // same-or-positive bit (16 or 32) is set without it, and 2 otherwise. Flag 0x12 gives
            // 1 x byte and 2 y bytes.
            u64 x = (flag & 2) ? 1 : (flag & 16) ? 0 : 2, y = (flag & 4) ? 1 : (flag & 32) ? 0 : 2;
            coordinates += repeat * (x + y);
            p += repeat;
        }
        // A contour that starts off the curve takes its start from the point after it; the glyph's
        // last point has none.
        if (lone_last && !(flag & 1)) return 0;
        // flag holds the last point's flags here, and bit 0 marks a point on the curve.
        return fits(g, at, coordinates);
    }
    // A negative count is a composite: a chain of component records, each checked in turn and
    // recursed into one level deeper.
    u64 at = 10;
    for (;;) {
        if (!fits(g, at, 4)) return 0;
        u32 flags = rd_u16(g, at), component = rd_u16(g, at + 2);
        // Skips flags and glyph index (4 bytes), the arguments (4 bytes with bit 0, else 2), and
        // then one scale (bit 3), separate x and y scales (bit 6) or a 2 x 2 matrix (bit 7).
        at += 4 + ((flags & 1) ? 4 : 2) + ((flags & 8) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0);
        if (!fits(g, 0, at)) return 0;
        if (!glyf_glyph_inside(loca, glyf, long_format, glyphs, component, depth + 1)) return 0;
        // Bit 0x20 says another component record follows.
        if (!(flags & 0x20)) return 1;
    }
}

b32 otf_glyph_inside(FaceSpan span, u32 face_offset, u32 glyph) {
    // Prefers glyf, as reader_tables_inside does, and reads head's glyph location format at offset
    // 50. Both paths assume the face passed otf_face_check. On the CFF path a glyph counts only
    // when it is below both maxp's count and the CharStrings count.
    TableRef head = table_ref(span, face_offset, "head");
    FaceSpan glyf = otf_find_table(span, face_offset, "glyf");
    u32 glyphs = reader_glyph_count(span, face_offset);
    if (glyf.bytes) {
        FaceSpan loca = otf_find_table(span, face_offset, "loca");
        return glyf_glyph_inside(loca, glyf, rd_u16(span, head.offset + 50), glyphs, glyph, 0);
    }
    FaceSpan cff = otf_find_table(span, face_offset, "CFF ");
    if (!cff.bytes) return 0;
    // The face check proved the indexes inside; a glyph past the CharStrings count has no outline.
    u64 top = cff_index_end(cff, cff.bytes[2], nullptr);
    i64 v[2];
    u32 charstrings = 0;
    if (!cff_dict_find(cff_index_entry(cff, top, 0), 17, 0, v) || !cff_index_end(cff, (u64)v[1], &charstrings)) return 0;
    return glyph < glyphs && glyph < charstrings;
}

// Every table the reader trusts, present ones only.
static b32 reader_tables_inside(FaceSpan s, u32 face_offset) {
    // Runs after otf_face_check has proved every directory record inside the bytes, so the raw
    // TableRef offsets are used directly. The minimum lengths cover the fields read later: loca
    // format at 50 of head, numGlyphs at 4 of maxp, numberOfHMetrics at 34 of hhea, 4 bytes per
    // long metric in hmtx.
    TableRef head = table_ref(s, face_offset, "head");
    if (head.present && head.length < 54) return table_refuse("head", "is shorter than 54 bytes");
    TableRef maxp = table_ref(s, face_offset, "maxp");
    if (maxp.present && maxp.length < 6) return table_refuse("maxp", "is shorter than 6 bytes");
    TableRef hhea = table_ref(s, face_offset, "hhea");
    if (hhea.present && hhea.length < 36) return table_refuse("hhea", "is shorter than 36 bytes");
    TableRef hmtx = table_ref(s, face_offset, "hmtx");
    if (hhea.present && hmtx.present && hmtx.length < 4ull * rd_u16(s, hhea.offset + 34))
        return table_refuse("hmtx", "is shorter than its long metrics");
    TableRef cmap = table_ref(s, face_offset, "cmap");
    if (cmap.present && !cmap_inside(FaceSpan{s.bytes + cmap.offset, cmap.length})) return 0;
    TableRef glyf = table_ref(s, face_offset, "glyf");
    // loca is checked only when glyf, head and loca are all present, and its format must be 0
    // (short) or 1 (long).
    if (glyf.present && head.present && table_ref(s, face_offset, "loca").present) {
        u32 loca_format = rd_u16(s, head.offset + 50);
        if (loca_format > 1) return table_refuse("head", "gives an unknown glyph location format");
        if (!loca_inside(s, face_offset, loca_format)) return 0;
    }
    TableRef cff = table_ref(s, face_offset, "CFF ");
    // CFF is checked only for faces without glyf, matching the table the glyph check goes on to
    // read.
    if (!glyf.present && cff.present && !cff_inside(FaceSpan{s.bytes + cff.offset, cff.length})) return 0;
    return 1;
}

b32 otf_face_check(const u8* bytes, u32 length, u32 face_index, u32* face_offset) {
    // A null byte pointer is treated as an empty face, whatever the length says.
    FaceSpan s = {bytes, bytes ? length : 0};
    // ~0 marks "no face found" and is kept apart from a real offset of 0.
    u64 offset = ~0ull;
    // In a collection ('ttcf') the face count sits at 8 and a 4-byte offset per face starts at 12.
    // A plain file holds only face 0.
    if (s.length >= 4 && rd_u32(s, 0) == tag_value("ttcf")) {
        if (s.length >= 12 && face_index < rd_u32(s, 8) && (u64)s.length >= (u64)face_index * 4 + 16)
            offset = rd_u32(s, 12 + (u64)face_index * 4);
    } else if (face_index == 0) {
        offset = 0;
    }
    if (offset == ~0ull || offset + 12 > s.length) return 0;
    u32 version = rd_u32(s, offset);
    // Accepts the TrueType version 0x00010000, 'OTTO' for CFF outlines, and 'true'.
    if (version != 0x00010000u && version != tag_value("OTTO") && version != tag_value("true")) return 0;
    u32 num_tables = rd_u16(s, offset + 4);
    if (num_tables == 0 || offset + 12 + 16ull * num_tables > s.length) return 0;
    for (u32 i = 0; i < num_tables; ++i) {
        u64 record = offset + 12 + 16ull * i;
        // Offset and length are added in 64 bits, so the sum cannot wrap past the bytes' length.
        if ((u64)rd_u32(s, record + 8) + rd_u32(s, record + 12) > s.length) return 0;
    }
    if (!reader_tables_inside(s, (u32)offset)) return 0;
    *face_offset = (u32)offset;
    return 1;
}


// ---- cmap ----

u32 otf_cmap_pick_subtable(FaceSpan cmap, u32* format) {
    // A format 12 subtable wins at once; otherwise the first format 4 subtable is kept. This is
    // not necessarily the subtable reader_cmap_subtable picks. Without either format the returned
    // offset is 0 and *format is 0.
    u32 chosen = 0, chosen_format = 0;
    u32 count = rd_u16(cmap, 2);
    for (u32 i = 0; i < count && fits(cmap, 4 + 8ull * i, 8); ++i) {
        u64 record = 4 + 8ull * i;
        u32 platform = rd_u16(cmap, record), encoding = rd_u16(cmap, record + 2);
        u32 offset = rd_u32(cmap, record + 4);
        if (!(platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10)))) continue;
        if (offset >= cmap.length) continue;
        u32 f = rd_u16(cmap, offset);
        if (f == 12) {
            chosen = offset;
            chosen_format = 12;
            break;
        }
        if (f == 4 && chosen_format == 0) {
            chosen = offset;
            chosen_format = 4;
        }
    }
    *format = chosen_format;
    return chosen;
}

// Gathers the code points the callback maps to a non-zero glyph, up to capacity.
struct CodepointSink {
    u32* out;
    u32 capacity;
    u32 count;
    OtfGlyphIndexFn glyph_index;
    void* user;
};

// False once the sink is full.
static bool sink_try(CodepointSink* k, u32 cp) {
    // Code points that map to glyph 0, the missing glyph, are probed but not kept. Returning false
    // as soon as the sink fills lets the walkers stop early.
    if (k->count >= k->capacity) return false;
    if (k->glyph_index(k->user, cp) != 0) k->out[k->count++] = cp;
    return k->count < k->capacity;
}

static void cmap_format12(FaceSpan cmap, u32 sub, CodepointSink* k) {
    // Groups are clipped to those that fit after the 16-byte header. Clamping end to 0x10FFFF
    // keeps the u32 loop from wrapping. Each code point is checked through the callback, not read
    // from the group's start glyph.
    u64 groups = rd_u32(cmap, (u64)sub + 12);
    u64 room = cmap.length > (u64)sub + 16 ? (cmap.length - ((u64)sub + 16)) / 12 : 0;
    if (groups > room) groups = room;
    for (u64 g = 0; g < groups; ++g) {
        u64 at = (u64)sub + 16 + 12 * g;
        u32 start = rd_u32(cmap, at), end = rd_u32(cmap, at + 4);
        if (end > 0x10FFFF) end = 0x10FFFF;
        if (end < start) continue;
        for (u32 cp = start; cp <= end; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) continue;
            if (!sink_try(k, cp)) return;
        }
    }
}

// The walk stops before 0xFFFF, which leaves out the terminating segment's code.
static void cmap_format4(FaceSpan cmap, u32 sub, CodepointSink* k) {
    u32 seg_count = rd_u16(cmap, (u64)sub + 6) / 2;
    u64 end_codes = (u64)sub + 14, start_codes = end_codes + 2ull * seg_count + 2;
    if (!fits(cmap, start_codes, 2ull * seg_count)) return;
    for (u32 i = 0; i < seg_count; ++i) {
        u32 end = rd_u16(cmap, end_codes + 2ull * i), start = rd_u16(cmap, start_codes + 2ull * i);
        if (end < start) continue;
        for (u32 cp = start; cp <= end && cp < 0xFFFF; ++cp)
            if (!sink_try(k, cp)) return;
    }
}

// Restores a max-heap below root, so the heap sort that follows yields ascending order.
static void sift_down(u32* v, u32 root, u32 count) {
    for (u32 child; (child = 2 * root + 1) < count; root = child) {
        if (child + 1 < count && v[child + 1] > v[child]) child++;
        if (v[root] >= v[child]) return;
        u32 t = v[root];
        v[root] = v[child];
        v[child] = t;
    }
}

// Real faces list their ranges in order, so the list is usually sorted already; a face whose
// ranges come in any order is sorted in place in n log n (an insertion sort of 131,072 reversed
// code points would take minutes).
static void sort_codepoints(u32* v, u32 count) {
    // One pass first looks for the first descent; a list that is already sorted returns after it.
    u32 i = 1;
    while (i < count && v[i - 1] <= v[i]) ++i;
    if (i >= count) return;
    for (u32 r = count / 2; r-- > 0;) sift_down(v, r, count);
    for (u32 end = count; end-- > 1;) {
        u32 t = v[0];
        v[0] = v[end];
        v[end] = t;
        sift_down(v, 0, end);
    }
}

// Capacity 0 returns before the cmap is read.
u32 otf_cmap_codepoints(FaceSpan cmap, OtfGlyphIndexFn glyph_index, void* user, u32* out, u32 capacity) {
    CodepointSink k = {out, capacity, 0, glyph_index, user};
    if (capacity == 0) return 0;
    u32 format = 0;
    u32 sub = otf_cmap_pick_subtable(cmap, &format);
    // Without a format 12 or 4 subtable, every code point from 32 to 0xFFFF is probed through the
    // callback instead.
    if (format == 12) cmap_format12(cmap, sub, &k);
    else if (format == 4) cmap_format4(cmap, sub, &k);
    else
        for (u32 cp = 32; cp <= 0xFFFF && sink_try(&k, cp); ++cp) {
        }
    // Segments or groups may overlap, so after sorting each repeated code point is kept once; the
    // count returned is that of the unique, ascending code points.
    sort_codepoints(out, k.count);
    u32 unique = 0;
    for (u32 i = 0; i < k.count; ++i)
        if (unique == 0 || out[unique - 1] != out[i]) out[unique++] = out[i];
    return unique;
}

// ---- vertical metrics ----

void otf_vertical_metrics(const u8* bytes, u32 length, u32 face_offset, i32* ascent, i32* descent, i32* line_gap) {
    // hhea's ascender, descender and line gap sit at 4, 6 and 8; a missing hhea reads as zeros.
    FaceSpan face = {bytes, bytes ? length : 0};
    FaceSpan hhea = otf_find_table(face, face_offset, "hhea");
    i32 h_ascent = rd_i16(hhea, 4), h_descent = rd_i16(hhea, 6), h_gap = rd_i16(hhea, 8);
    FaceSpan os2 = otf_find_table(face, face_offset, "OS/2");
    // 78 bytes reach usWinDescent at offset 76. fsSelection is at 62, and the typo ascender,
    // descender and line gap are at 68, 70 and 72.
    if (os2.length >= 78) {
        u32 selection = rd_u16(os2, 62);
        i32 typo_ascent = rd_i16(os2, 68), typo_descent = rd_i16(os2, 70), typo_gap = rd_i16(os2, 72);
        i32 win_ascent = (i32)rd_u16(os2, 74), win_descent = (i32)rd_u16(os2, 76);
        // fsSelection bit 7 (use typo metrics) selects the typo values when their descent lies
        // below their ascent, and a negative typo gap becomes 0.
        if ((selection & 0x80) && typo_descent < typo_ascent) {
            *ascent = typo_ascent;
            *descent = typo_descent;
            *line_gap = typo_gap >= 0 ? typo_gap : 0;
            return;
        }
        // The win metrics store the descent as a positive distance, hence the negation. The gap
        // keeps ascent - descent + gap equal to hhea's line height where that is positive: hhea
        // 1000, -300, 200 with win 1000, 300 gives a gap of 200; hhea 900, -300, 0 gives -100,
        // stored as 0.
        if (win_ascent + win_descent != 0) {
            i32 gap = h_ascent - h_descent + h_gap - win_ascent - win_descent;
            *ascent = win_ascent;
            *descent = -win_descent;
            *line_gap = gap > 0 ? gap : 0;
            return;
        }
    }
    *ascent = h_ascent;
    *descent = h_descent;
    *line_gap = h_gap > 0 ? h_gap : 0;
}

// ---- coverage and class definitions ----

// The range record {start, end, value} holding glyph among `count` records at `at`, ordered by
// start glyph as the format demands (a binary search, as other readers do); 0 when none does or
// the records pass the end of the data.
static u64 range_find(FaceSpan span, u64 at, u32 count, u32 glyph) {
    // Records are 6 bytes each. A record whose end is below the glyph sends the search right, and
    // one whose start is above it sends the search left. A found record is always at least 4 bytes
    // in, so 0 means none.
    if (count == 0 || !fits(span, at, 6ull * count)) return 0;
    u32 lo = 0, hi = count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        u64 r = at + 6ull * mid;
        if (rd_u16(span, r + 2) < glyph) lo = mid + 1;
        else if (rd_u16(span, r) > glyph) hi = mid;
        else return r;
    }
    return 0;
}

// Record visits of one lookup in a Coverage or ClassDef table of n records.
static u64 search_cost(u32 n) { return 1 + (n ? 32 - (u64)__builtin_clz(n) : 0); }

// Format 1 is a sorted glyph array, and the index is the glyph's position in it. Format 2 ranges
// give startCoverageIndex + glyph - start: range {10, 20, 5} turns glyph 13 into index 8. Anything
// else gives -1.
i32 otf_coverage_index(FaceSpan span, u32 coverage_offset, u32 glyph) {
    u64 c = coverage_offset;
    u32 format = rd_u16(span, c), count = rd_u16(span, c + 2);
    if (format == 1) {
        i64 lo = 0, hi = (i64)count - 1;
        while (lo <= hi) {
            i64 mid = (lo + hi) / 2;
            u32 g = rd_u16(span, c + 4 + 2 * (u64)mid);
            if (g == glyph) return (i32)mid;
            if (g < glyph) lo = mid + 1;
            else hi = mid - 1;
        }
    } else if (format == 2) {
        u64 r = range_find(span, c + 4, count, glyph);
        if (r) return (i32)(rd_u16(span, r + 4) + glyph - rd_u16(span, r));
    }
    return -1;
}

u32 otf_class_def(FaceSpan span, u32 class_def_offset, u32 glyph) {
    // Offset 0 stands for an absent ClassDef, in which every glyph has class 0. Format 1 lists
    // classes from startGlyph on, and format 2 uses range records. An unlisted glyph is class 0.
    if (class_def_offset == 0) return 0;
    u64 c = class_def_offset;
    u32 format = rd_u16(span, c);
    if (format == 1) {
        u32 start = rd_u16(span, c + 2), count = rd_u16(span, c + 4);
        if (glyph >= start && glyph < start + count) return rd_u16(span, c + 6 + 2ull * (glyph - start));
    } else if (format == 2) {
        u64 r = range_find(span, c + 4, rd_u16(span, c + 2), glyph);
        if (r) return rd_u16(span, r + 4);
    }
    return 0;
}

// ---- PairPos ----

static u32 value_record_size(u32 format) { return 2u * (u32)__builtin_popcount(format & 0xFF); }

// XAdvance of a value record, 0 when the format has none.
static i32 value_x_advance(FaceSpan span, u64 record, u32 format) {
    // Each set bit of the low eight format bits adds a 2-byte field. XAdvance (bit 2) follows
    // XPlacement (bit 0) and YPlacement (bit 1) when those are present, so format 0x0005 puts it
    // at byte 2.
    if (!(format & 0x0004)) return 0;
    return rd_i16(span, record + 2u * (u32)__builtin_popcount(format & 0x0003));
}

// The pair's horizontal kerning is the XAdvance of the first record plus that of the second, which
// starts right after the first.
static i32 pair_adjustment(FaceSpan span, u64 at, u32 format1, u32 format2) {
    return value_x_advance(span, at, format1) + value_x_advance(span, at + value_record_size(format1), format2);
}

static void list_push(KernRecordList* list, Allocator* a, u64 key, i32 value) {
    // Records past OTF_MAX_PAIR_RECORDS are dropped without notice. Capacity doubles from
    // OTF_GPOS_LIST_START and is capped at that limit.
    if (list->count >= OTF_MAX_PAIR_RECORDS) return;
    if (list->count == list->capacity) {
        u32 grown = list->capacity ? list->capacity * 2 : OTF_GPOS_LIST_START;
        if (grown > OTF_MAX_PAIR_RECORDS) grown = OTF_MAX_PAIR_RECORDS;
        list->records = list->records
                            ? (KernPairRecord*)allocator_realloc(a, list->records, sizeof(KernPairRecord) * (u64)grown, 0)
                            : alloc_array<KernPairRecord>(a, grown, 0);
        list->capacity = grown;
    }
    KernPairRecord* r = &list->records[list->count++];
    r->key = key;
    r->value = value;
    r->pad_ = 0;
}

// Charges n record visits to the face; false once the face has used up its reads.
static bool spend(KernRecordList* list, u64 n) {
    // A null list carries no budget. Reads only grow, so once over the limit every later call
    // fails too; the warning is logged once, on the call that crosses it.
    if (!list) return true;
    bool had = list->reads <= OTF_MAX_KERN_READS;
    list->reads += n;
    if (list->reads <= OTF_MAX_KERN_READS) return true;
    if (had) LOG_WARN("font", "otf_kern_pairs: the kerning tables need more than % record reads; the rest is not read",
                      fa_u64(OTF_MAX_KERN_READS));
    return false;
}

static bool glyph_counts(u32 glyph, const i32* first_slot, u32 glyph_count) {
    // A glyph counts only when it is inside maxp's count and at least one slot uses it.
    return glyph < glyph_count && first_slot[glyph] >= 0;
}

// The non-zero class records of a format 2 subtable that lie inside the span, row by row.
struct ClassRecords {
    // Compressed rows: the records of class1 row r are those from row_start[r] up to row_start[r +
    // 1].
    u32 class1_count, class2_count;
    u32* row_start;  // [class1_count + 1] into entries
    u16* class2;     // [entry count]
    i32* value;
    u32 count;
};

// Working arrays of the class subtables of one face, sized for the largest class counts once, so
// that a face with many class subtables takes no more memory than one with a single one.
struct KernCollectScratch {
    // 65,536 entries cover any u16 class count plus one and any glyph count. The record arrays
    // grow on demand in class_records_scan, and arrays they outgrow are left to the allocator.
    u32* row_start;    // [65,536]
    u32* group_start;  // [65,536]
    u32* fill;         // [65,536]
    u16* group;        // [65,536]
    u16* cls;          // [65,536]
    u16* class2;       // [record_capacity]
    i32* value;
    u32 record_capacity;
};

static KernCollectScratch* collect_scratch(KernRecordList* list, Allocator* a) {
    // Made once per list, on the first format 2 subtable, and then reused for every later one.
    if (!list->scratch) {
        KernCollectScratch* s = alloc_array<KernCollectScratch>(a, 1, 1);
        s->row_start = alloc_array<u32>(a, 65536, 0);
        s->group_start = alloc_array<u32>(a, 65536, 0);
        s->fill = alloc_array<u32>(a, 65536, 0);
        s->group = alloc_array<u16>(a, 65536, 0);
        s->cls = alloc_array<u16>(a, 65536, 0);
        list->scratch = s;
    }
    return list->scratch;
}

// Fills `out` (arrays from the scratch when one is given, else from the allocator) with the
// non-zero class records; returns their count.
static u32 class_records_scan(FaceSpan span, u32 sub, Allocator* a, ClassRecords* out, KernRecordList* budget,
                              KernCollectScratch* scratch = nullptr) {
    // ValueFormat1 and ValueFormat2 sit at 4 and 6, class1Count and class2Count at 12 and 14, and
    // the records at 16, row by class1 and column by class2. A subtable without XAdvance in either
    // format yields nothing. The record count is clipped to what fits in the span.
    u32 f1 = rd_u16(span, (u64)sub + 4), f2 = rd_u16(span, (u64)sub + 6);
    u32 c1n = rd_u16(span, (u64)sub + 12), c2n = rd_u16(span, (u64)sub + 14);
    u32 record_size = value_record_size(f1) + value_record_size(f2);
    u64 base = (u64)sub + 16;
    u64 total = (u64)c1n * c2n;
    if (!((f1 | f2) & 0x0004) || record_size == 0 || base >= span.length) total = 0;
    else if (total > (span.length - base) / record_size) total = (span.length - base) / record_size;
    // Charges the budget for every record and, when filling, every row. A refused charge leaves
    // the result empty.
    if (!spend(budget, total + (out ? c1n : 0))) {
        total = 0;
        c1n = 0;
    }
    if (out) {
        out->class1_count = c1n;
        out->class2_count = c2n;
        out->row_start = scratch ? scratch->row_start : alloc_array<u32>(a, (u64)c1n + 1, 1);
        for (u32 i = 0; i <= c1n; ++i) out->row_start[i] = 0;
        out->count = 0;
    }
    // A first pass counts the non-zero records, which sizes the arrays the second pass fills.
    u32 nonzero = 0;
    for (u64 r = 0; r < total; ++r)
        if (pair_adjustment(span, base + r * record_size, f1, f2) != 0) nonzero++;
    if (!out) return nonzero;
    if (scratch) {
        if (scratch->record_capacity < nonzero) {
            scratch->class2 = alloc_array<u16>(a, nonzero, 0);
            scratch->value = alloc_array<i32>(a, nonzero, 0);
            scratch->record_capacity = nonzero;
        }
        out->class2 = scratch->class2;
        out->value = scratch->value;
    } else {
        out->class2 = alloc_array<u16>(a, nonzero, 0);
        out->value = alloc_array<i32>(a, nonzero, 0);
    }
    // Rows are counted one slot ahead and then summed. With c2n = 3 and non-zero records 1 and 5,
    // the counts become [0, 1, 1] and the sums [0, 1, 2], with class2 entries [1, 2].
    for (u64 r = 0; r < total; ++r) {
        i32 v = pair_adjustment(span, base + r * record_size, f1, f2);
        if (v == 0) continue;
        out->row_start[r / c2n + 1]++;
        out->class2[out->count] = (u16)(r % c2n);
        out->value[out->count++] = v;
    }
    for (u32 i = 0; i < c1n; ++i) out->row_start[i + 1] += out->row_start[i];
    return nonzero;
}

static u32 class_nonzero(FaceSpan span, u32 subtable, KernRecordList* budget) {
    // Only format 2 has a class matrix. The count decides which subtable becomes the kerning
    // matrix.
    if (rd_u16(span, subtable) != 2) return 0;
    return class_records_scan(span, subtable, nullptr, nullptr, budget);
}

u32 otf_pairpos_class_nonzero(FaceSpan span, u32 subtable) { return class_nonzero(span, subtable, nullptr); }

static void pairpos_format1(FaceSpan span, u32 sub, u64 key_low, const i32* first_slot, u32 glyph_count,
                            Allocator* a, KernRecordList* list) {
    // Header: coverage offset at 2, the two value formats at 4 and 6, the pair set count at 8,
    // pair set offsets from 10. Each record is a second glyph followed by two value records.
    u32 coverage = sub + rd_u16(span, (u64)sub + 2);
    u32 f1 = rd_u16(span, (u64)sub + 4), f2 = rd_u16(span, (u64)sub + 6);
    u32 set_count = rd_u16(span, (u64)sub + 8);
    u32 record_size = 2 + value_record_size(f1) + value_record_size(f2);
    if (!((f1 | f2) & 0x0004)) return;
    // The i-th covered glyph, walking the coverage once alongside the pair sets.
    u32 cov_format = rd_u16(span, coverage), cov_count = rd_u16(span, (u64)coverage + 2);
    u32 range = 0, range_first_index = 0;
    for (u32 i = 0; i < set_count && fits(span, (u64)sub + 10 + 2ull * i, 2); ++i) {
        i32 first = -1;
        if (cov_format == 1 && i < cov_count) {
            first = (i32)rd_u16(span, (u64)coverage + 4 + 2ull * i);
        } else if (cov_format == 2) {
            for (; range < cov_count && fits(span, (u64)coverage + 4 + 6ull * range, 6); ++range) {
                u32 start = rd_u16(span, (u64)coverage + 4 + 6ull * range);
                u32 end = rd_u16(span, (u64)coverage + 6 + 6ull * range);
                if (end >= start && i < range_first_index + (end - start + 1)) {
                    first = (i32)(start + (i - range_first_index));
                    break;
                }
                if (end >= start) range_first_index += end - start + 1;
            }
        }
        if (first < 0 || !glyph_counts((u32)first, first_slot, glyph_count)) continue;
        u64 set = (u64)sub + rd_u16(span, (u64)sub + 10 + 2ull * i);
        u64 pairs = rd_u16(span, set);
        // Pairs are clipped to the records that fit after the set's 2-byte count.
        u64 room = set + 2 <= span.length ? (span.length - set - 2) / record_size : 0;
        if (pairs > room) pairs = room;
        if (!spend(list, pairs)) return;
        for (u64 p = 0; p < pairs; ++p) {
            u64 at = set + 2 + p * record_size;
            u32 second = rd_u16(span, at);
            if (!glyph_counts(second, first_slot, glyph_count)) continue;
            i32 v = pair_adjustment(span, at + 2, f1, f2);
            if (v == 0) continue;
            if (list->count >= OTF_MAX_PAIR_RECORDS) return;
            // The key orders by first glyph, second glyph, then lookup and subtable ordinals,
            // which pairs_from_records depends on.
            list_push(list, a, (u64)first << 48 | (u64)second << 32 | key_low, v);
        }
    }
}

static void pairpos_format2(FaceSpan span, u32 sub, u64 key_low, const i32* first_slot, u32 glyph_count,
                            const u16* used, u32 used_count, Allocator* a, KernRecordList* list) {
    // The class records are scanned first. A ClassDef offset of 0 stands for a missing table, in
    // which every glyph has class 0.
    KernCollectScratch* scratch = collect_scratch(list, a);
    ClassRecords rec;
    if (class_records_scan(span, sub, a, &rec, list, scratch) == 0) return;
    u32 coverage = sub + rd_u16(span, (u64)sub + 2);
    u32 class_def1 = sub + rd_u16(span, (u64)sub + 8), class_def2 = sub + rd_u16(span, (u64)sub + 10);
    if (rd_u16(span, (u64)sub + 8) == 0) class_def1 = 0;
    if (rd_u16(span, (u64)sub + 10) == 0) class_def2 = 0;
    // Each used glyph costs one binary search in the coverage and in each ClassDef, charged up
    // front; search_cost counts the steps.
    u64 lookup_cost = search_cost(rd_u16(span, (u64)coverage + 2)) + search_cost(rd_u16(span, (u64)class_def1 + 2)) +
                      search_cost(rd_u16(span, (u64)class_def2 + 2));
    if (!spend(list, lookup_cost * used_count + rec.class2_count)) return;
    // Used glyph ids grouped by their second-glyph class.
    u32* group_start = scratch->group_start;
    u16* group = scratch->group;
    u16* cls = scratch->cls;
    // Used glyphs are bucketed by second class with a counting sort. With glyphs {3, 7, 9} of
    // classes {1, 0, 1} and two classes, the starts are [0, 1, 3] and the group is [7, 3, 9].
    // Glyphs of a class at or past the count are left out.
    for (u32 c = 0; c <= rec.class2_count; ++c) group_start[c] = 0;
    for (u32 i = 0; i < used_count; ++i) {
        cls[i] = (u16)otf_class_def(span, class_def2, used[i]);
        if (cls[i] < rec.class2_count) group_start[cls[i] + 1]++;
    }
    for (u32 c = 0; c < rec.class2_count; ++c) group_start[c + 1] += group_start[c];
    u32* fill = scratch->fill;
    for (u32 c = 0; c <= rec.class2_count; ++c) fill[c] = group_start[c];
    for (u32 i = 0; i < used_count; ++i)
        if (cls[i] < rec.class2_count) group[fill[cls[i]]++] = used[i];
    // Every used glyph is walked in id order and kept when the Coverage holds it: the pairs are the
    // same as walking the Coverage, and the work is bounded by the glyphs in use.
    for (u32 i = 0; i < used_count; ++i) {
        u32 first = used[i];
        if (!glyph_counts(first, first_slot, glyph_count) || otf_coverage_index(span, coverage, first) < 0) continue;
        u32 c1 = otf_class_def(span, class_def1, first);
        // Each non-zero (class1, class2) entry expands straight into every used glyph of that
        // second class.
        if (c1 >= rec.class1_count) continue;
        if (!spend(list, rec.row_start[c1 + 1] - rec.row_start[c1])) return;
        for (u32 e = rec.row_start[c1]; e < rec.row_start[c1 + 1]; ++e) {
            u32 c2 = rec.class2[e];
            for (u32 g = group_start[c2]; g < group_start[c2 + 1]; ++g) {
                if (list->count >= OTF_MAX_PAIR_RECORDS) return;
                list_push(list, a, (u64)first << 48 | (u64)group[g] << 32 | key_low, rec.value[e]);
            }
        }
    }
}

void otf_pairpos_collect(FaceSpan span, u32 subtable, u32 lookup_ordinal, u32 subtable_ordinal,
                         const i32* first_slot, u32 glyph_count, const u16* used_glyphs, u32 used_count,
                         Allocator* a, KernRecordList* list) {
    if (list->count >= OTF_MAX_PAIR_RECORDS) return;
    // Both ordinals are cut to 16 bits to fit the key's low half.
    u64 key_low = (u64)(lookup_ordinal & 0xFFFF) << 16 | (subtable_ordinal & 0xFFFF);
    u32 format = rd_u16(span, subtable);
    if (format == 1) pairpos_format1(span, subtable, key_low, first_slot, glyph_count, a, list);
    else if (format == 2)
        pairpos_format2(span, subtable, key_low, first_slot, glyph_count, used_glyphs, used_count, a, list);
}

// ---- sorting ----

// Stable least-significant-byte-first counting sort over the low `passes` bytes of the key. An even
// number of passes leaves the records where they came in.
static void radix_sort_bytes(KernPairRecord* records, u32 count, u32 passes, Allocator* a) {
    // Stable, so earlier passes' order survives among equal bytes. Buffers swap after every pass,
    // so an even pass count (the callers pass 6 or 8) ends back in `records`. counts holds each
    // byte's start shifted one place, ready for the prefix sum.
    if (count < 2) return;
    KernPairRecord* scratch = alloc_array<KernPairRecord>(a, count, 0);
    KernPairRecord* from = records;
    KernPairRecord* to = scratch;
    for (u32 pass = 0; pass < passes; ++pass) {
        u32 shift = pass * 8;
        u32 counts[257] = {};
        for (u32 i = 0; i < count; ++i) counts[((from[i].key >> shift) & 0xFF) + 1]++;
        for (u32 b = 0; b < 256; ++b) counts[b + 1] += counts[b];
        for (u32 i = 0; i < count; ++i) to[counts[(from[i].key >> shift) & 0xFF]++] = from[i];
        KernPairRecord* t = from;
        from = to;
        to = t;
    }
}

// Six bytes cover the low 48 bits, which hold both 21-bit slot fields of the extraction keys.
void radix_sort_key48(KernPairRecord* records, u32 count, Allocator* a) { radix_sort_bytes(records, count, 6, a); }

// ---- pair kerning ----

static void gpos_collect(FaceSpan face, u32 face_offset, KernPairList* out, Allocator* a, KernRecordList* list) {
    // Offsets are taken against the whole face, so every subtable offset passed on is absolute.
    // The FeatureList and LookupList offsets sit at 6 and 8 of the GPOS header.
    FaceSpan gpos = otf_find_table(face, face_offset, "GPOS");
    if (gpos.length == 0) return;
    u32 gpos_at = (u32)(gpos.bytes - face.bytes);
    u64 features = (u64)gpos_at + rd_u16(face, (u64)gpos_at + 6);
    u64 lookups = (u64)gpos_at + rd_u16(face, (u64)gpos_at + 8);
    u32 lookup_count = rd_u16(face, lookups);
    u8* marked = alloc_array<u8>(a, lookup_count, 1);
    u32 feature_count = rd_u16(face, features);
    // Lookups named by any 'kern' feature are marked, whatever the script or language.
    for (u32 f = 0; f < feature_count && fits(face, features + 2 + 6ull * f, 6); ++f) {
        u64 record = features + 2 + 6ull * f;
        if (rd_u32(face, record) != tag_value("kern")) continue;
        u64 feature = features + rd_u16(face, record + 4);
        u32 index_count = rd_u16(face, feature + 2);
        if (!spend(list, 1 + (u64)index_count)) return;
        for (u32 i = 0; i < index_count && fits(face, feature + 4 + 2ull * i, 2); ++i) {
            u32 lookup = rd_u16(face, feature + 4 + 2ull * i);
            if (lookup < lookup_count) marked[lookup] = 1;
        }
    }
    // ordinal counts marked lookups only, so keys from two lookups never share an ordinal.
    u32 best_nonzero = 0, ordinal = 0;
    for (u32 l = 0; l < lookup_count; ++l) {
        if (!marked[l]) continue;
        u64 lookup = lookups + rd_u16(face, lookups + 2 + 2ull * l);
        u32 type = rd_u16(face, lookup);
        u32 sub_count = rd_u16(face, lookup + 4);
        u32 sub_ordinal = 0;
        for (u32 s = 0; s < sub_count && fits(face, lookup + 6 + 2ull * s, 2); ++s) {
            if (!spend(list, 1)) return;
            u64 sub = lookup + rd_u16(face, lookup + 6 + 2ull * s);
            u32 sub_type = type;
            // An extension lookup (type 9) names the real type at 2 and a 32-bit offset at 4 from
            // its own subtable. Only PairPos (type 2) is collected.
            if (type == 9) {
                sub_type = rd_u16(face, sub + 2);
                sub += rd_u32(face, sub + 4);
            }
            if (sub_type != 2 || sub >= face.length) continue;
            u32 at = (u32)sub;
            otf_pairpos_collect(face, at, ordinal, sub_ordinal++, out->first_slot, out->glyph_count,
                                out->used_glyphs, out->used_count, a, list);
            // A class table of 65,535 classes cannot have its count + 1 stored: never chosen.
            if (rd_u16(face, at) == 2 && rd_u16(face, (u64)at + 12) < 0xFFFF && rd_u16(face, (u64)at + 14) < 0xFFFF) {
                // The class subtable with the most non-zero records becomes the matrix source; the
                // strict comparison keeps the first one on a tie.
                u32 nonzero = class_nonzero(face, at, list);
                if (nonzero > best_nonzero) {
                    best_nonzero = nonzero;
                    out->class_subtable = at;
                }
            }
        }
        ordinal++;
    }
}

static void pairs_from_records(KernPairList* out, KernRecordList* list, Allocator* a) {
    // Sorting all eight bytes orders records by pair, then lookup, then subtable. Within a lookup
    // only the first subtable's record counts; values from different lookups add. A pair with
    // records from lookup 0 (-80, then -50) and lookup 1 (+10) sums to -70. Pairs summing to 0 are
    // dropped.
    radix_sort_bytes(list->records, list->count, 8, a);
    out->pairs = alloc_array<KernGlyphPair>(a, list->count, 0);
    for (u32 i = 0; i < list->count;) {
        u64 pair = list->records[i].key >> 32;
        i64 sum = 0;
        u32 last_lookup = ~0u;
        for (; i < list->count && list->records[i].key >> 32 == pair; ++i) {
            u32 lookup = (u32)(list->records[i].key >> 16) & 0xFFFF;
            if (lookup != last_lookup) sum += list->records[i].value;
            last_lookup = lookup;
        }
        if (sum == 0) continue;
        if (sum > INT32_MAX) sum = INT32_MAX;
        if (sum < INT32_MIN) sum = INT32_MIN;
        // The pair's high half is the first glyph and its low half the second, so the key stored
        // is first << 16 | second.
        out->pairs[out->pair_count++] = KernGlyphPair{(u32)((pair >> 16) << 16 | (pair & 0xFFFF)), (i32)sum};
    }
}

// The legacy 'kern' table, format 0 horizontal subtables. Pairs come in table order, then are sorted
// by glyph pair with the first occurrence of a pair kept.
static void legacy_kern(FaceSpan face, u32 face_offset, KernPairList* out, Allocator* a) {
    // Only version 0 of the table is read. A subtable is used when its coverage high byte (the
    // format) is 0 and bit 0 (horizontal) is set. The pair count sits at 6, and pairs start at 14,
    // past the 6-byte subtable header and the 8-byte format 0 header.
    FaceSpan kern = otf_find_table(face, face_offset, "kern");
    if (kern.length < 4 || rd_u16(kern, 0) != 0) return;
    KernRecordList list = {};
    u32 tables = rd_u16(kern, 2);
    u64 at = 4;
    for (u32 t = 0; t < tables && at + 6 <= kern.length; ++t) {
        u32 length = rd_u16(kern, at + 2), coverage = rd_u16(kern, at + 4);
        if ((coverage >> 8) == 0 && (coverage & 1)) {
            u64 pairs = rd_u16(kern, at + 6);
            u64 room = at + 14 <= kern.length ? (kern.length - at - 14) / 6 : 0;
            if (pairs > room) pairs = room;
            if (!spend(&list, pairs)) break;
            for (u64 p = 0; p < pairs; ++p) {
                u64 r = at + 14 + 6 * p;
                u32 left = rd_u16(kern, r), right = rd_u16(kern, r + 2);
                i32 v = rd_i16(kern, r + 4);
                if (v == 0 || !glyph_counts(left, out->first_slot, out->glyph_count) ||
                    !glyph_counts(right, out->first_slot, out->glyph_count))
                    continue;
                // The position in table order rides in the key's low bits so that the first wins.
                list_push(&list, a, (u64)left << 48 | (u64)right << 32 | (list.count & 0xFFFFFFFFu), v);
            }
        }
        if (length == 0) break;  // a subtable that does not say where the next one starts ends the walk
        at += length;
    }
    // Sorting all eight bytes puts copies of a pair in table order, so the first copy is the one
    // kept below.
    radix_sort_bytes(list.records, list.count, 8, a);
    out->pairs = alloc_array<KernGlyphPair>(a, list.count, 0);
    for (u32 i = 0; i < list.count; ++i) {
        u64 pair = list.records[i].key >> 32;
        if (i > 0 && list.records[i - 1].key >> 32 == pair) continue;
        out->pairs[out->pair_count++] = KernGlyphPair{(u32)pair, list.records[i].value};
    }
}

KernPairList otf_kern_pairs(FaceSpan span, u32 face_offset, const u32* glyph_ids, u32 slot_count, Allocator* a) {
    // next_slot must hold -1 for every slot, even when the face has no glyphs.
    KernPairList out = {};
    out.next_slot = alloc_array<i32>(a, slot_count, 0);
    for (u32 s = 0; s < slot_count; ++s) out.next_slot[s] = -1;
    FaceSpan maxp = {nullptr, 0};
    u32 maxp_at = otf_table_offset(span, face_offset, "maxp");
    if (maxp_at) maxp = span;
    // maxp is read through the whole span at its absolute offset. A glyph count of 0 leaves no
    // first_slot and no pairs.
    out.glyph_count = maxp_at ? rd_u16(maxp, (u64)maxp_at + 4) : 0;
    if (out.glyph_count == 0) return out;
    out.first_slot = alloc_array<i32>(a, out.glyph_count, 0);
    for (u32 g = 0; g < out.glyph_count; ++g) out.first_slot[g] = -1;
    // Walking slots from the back leaves first_slot[g] as the lowest slot using g and next_slot
    // chaining the rest upwards: glyph ids [5, 9, 5] give first_slot[5] = 0, next_slot[0] = 2 and
    // first_slot[9] = 1. Glyph ids past the count join no chain.
    for (u32 s = slot_count; s-- > 0;) {
        u32 g = glyph_ids[s];
        if (g >= out.glyph_count) continue;
        out.next_slot[s] = out.first_slot[g];
        out.first_slot[g] = (i32)s;
    }
    // used_glyphs lists the glyph ids in use, in ascending order.
    out.used_glyphs = alloc_array<u16>(a, out.glyph_count, 0);
    for (u32 g = 0; g < out.glyph_count; ++g)
        if (out.first_slot[g] >= 0) out.used_glyphs[out.used_count++] = (u16)g;
    KernRecordList list = {};
    gpos_collect(span, face_offset, &out, a, &list);
    // The legacy table is read only when GPOS produced no records.
    if (list.count > 0) pairs_from_records(&out, &list, a);
    else legacy_kern(span, face_offset, &out, a);
    return out;
}

// ---- extraction ----

static void slot_push(KernRecordList* list, Allocator* a, u64 key, i32 value) {
    // Unlike list_push there is no cap here; capacity doubles from OTF_SLOT_LIST_START.
    if (list->count == list->capacity) {
        u32 grown = list->capacity ? list->capacity * 2 : OTF_SLOT_LIST_START;
        list->records = list->records
                            ? (KernPairRecord*)allocator_realloc(a, list->records, sizeof(KernPairRecord) * (u64)grown, 0)
                            : alloc_array<KernPairRecord>(a, grown, 0);
        list->capacity = grown;
    }
    list->records[list->count++] = KernPairRecord{key, value, 0};
}

static void tables_without_matrix(KernTables* t, u32 slot_count, Allocator* a) {
    // Zero-filled class arrays put every slot in class 0. Counts of 0 and a single zero row offset
    // mark the absence of a matrix.
    t->class1 = alloc_array<u16>(a, slot_count, 1);
    t->class2 = alloc_array<u16>(a, slot_count, 1);
    t->class1_count = t->class2_count = 0;
    t->row_offset = alloc_array<u32>(a, 1, 1);
    t->matrix = nullptr;
    t->matrix_count = 0;
}

// Fills the class tables from the chosen subtable; false (tables left without a matrix) when the
// matrix would expand to more than OTF_MAX_PAIR_RECORDS slot pairs.
static bool build_matrix(KernTables* t, FaceSpan face, const KernPairList* pairs, u32 slot_count,
                         Allocator* a, KernRecordList* matrix_pairs) {
    u32 sub = pairs->class_subtable;
    ClassRecords rec;
    // Scanned with no budget, so the matrix is complete even after the pair collection ran out of
    // reads.
    class_records_scan(face, sub, a, &rec, nullptr);
    // Counts of 0xFFFF and above cannot be stored plus one in 16 bits.
    if (rec.class1_count >= 0xFFFF || rec.class2_count >= 0xFFFF) {
        // The index stores each count plus one in 16 bits.
        LOG_WARN("font", "otf_kern_extract: the class subtable declares % x % classes; kerning keeps only the explicit pairs",
                 fa_u32(rec.class1_count), fa_u32(rec.class2_count));
        tables_without_matrix(t, slot_count, a);
        return false;
    }
    u32 coverage = sub + rd_u16(face, (u64)sub + 2);
    u32 class_def1 = rd_u16(face, (u64)sub + 8) ? sub + rd_u16(face, (u64)sub + 8) : 0;
    u32 class_def2 = rd_u16(face, (u64)sub + 10) ? sub + rd_u16(face, (u64)sub + 10) : 0;
    t->class1 = alloc_array<u16>(a, slot_count, 1);
    t->class2 = alloc_array<u16>(a, slot_count, 1);
    // Classes are shifted up by one, so 0 means none. A first class is given only to glyphs the
    // coverage holds.
    t->class1_count = (u16)(rec.class1_count + 1);
    t->class2_count = (u16)(rec.class2_count + 1);
    // Class lookups per used glyph id, then per slot. A class at or past its declared count has no
    // row or column of the matrix (the pair collection skips it too): the glyph gets no class.
    for (u32 i = 0; i < pairs->used_count; ++i) {
        u32 g = pairs->used_glyphs[i];
        u32 k1 = otf_class_def(face, class_def1, g), k2 = otf_class_def(face, class_def2, g);
        u16 c1 = otf_coverage_index(face, coverage, g) >= 0 && k1 < rec.class1_count ? (u16)(k1 + 1) : 0;
        u16 c2 = k2 < rec.class2_count ? (u16)(k2 + 1) : 0;
        for (i32 s = pairs->first_slot[g]; s >= 0; s = pairs->next_slot[s]) {
            t->class1[s] = c1;
            t->class2[s] = c2;
        }
    }
    // row_offset is zero-filled and row 0 (no class) is empty. Class c1's end lands at index c1 +
    // 2: row starts [0, 1, 2] for two classes become [0, 0, 1, 2].
    t->row_offset = alloc_array<u32>(a, (u64)t->class1_count + 1, 1);
    t->matrix = alloc_array<MsdfKernMatrixEntry>(a, rec.count, 0);
    t->matrix_count = rec.count;
    for (u32 c1 = 0; c1 < rec.class1_count; ++c1) t->row_offset[c1 + 2] = rec.row_start[c1 + 1];
    for (u32 e = 0; e < rec.count; ++e)
        t->matrix[e] = MsdfKernMatrixEntry{(u16)(rec.class2[e] + 1), clamp_i16(rec.value[e])};
    // Slots grouped by class, to expand the matrix and to count its slot pairs first.
    u32 n1 = t->class1_count, n2 = t->class2_count;
    u32* start1 = alloc_array<u32>(a, (u64)n1 + 1, 1);
    u32* start2 = alloc_array<u32>(a, (u64)n2 + 1, 1);
    // Slots are counting-sorted by each class, so by1 and by2 list the slots of a class
    // contiguously.
    for (u32 s = 0; s < slot_count; ++s) {
        if (t->class1[s] < n1) start1[t->class1[s] + 1]++;
        if (t->class2[s] < n2) start2[t->class2[s] + 1]++;
    }
    for (u32 c = 0; c < n1; ++c) start1[c + 1] += start1[c];
    for (u32 c = 0; c < n2; ++c) start2[c + 1] += start2[c];
    // Slot pairs are counted before any are made, so an oversized matrix is refused without
    // expanding it.
    u64 expanded = 0;
    for (u32 r = 1; r < n1; ++r)
        for (u32 e = t->row_offset[r]; e < t->row_offset[r + 1]; ++e) {
            u32 c2 = t->matrix[e].class2;
            expanded += (u64)(start1[r + 1] - start1[r]) * (start2[c2 + 1] - start2[c2]);
        }
    if (expanded > OTF_MAX_PAIR_RECORDS) {
        LOG_WARN("font",
                 "otf_kern_extract: the class matrix expands to % slot pairs (more than %); kerning keeps "
                 "only the explicit pairs",
                 fa_u64(expanded), fa_u32(OTF_MAX_PAIR_RECORDS));
        tables_without_matrix(t, slot_count, a);
        return false;
    }
    u32* by1 = alloc_array<u32>(a, slot_count, 0);
    u32* by2 = alloc_array<u32>(a, slot_count, 0);
    u32* fill1 = alloc_array<u32>(a, (u64)n1 + 1, 0);
    u32* fill2 = alloc_array<u32>(a, (u64)n2 + 1, 0);
    for (u32 c = 0; c <= n1; ++c) fill1[c] = start1[c];
    for (u32 c = 0; c <= n2; ++c) fill2[c] = start2[c];
    for (u32 s = 0; s < slot_count; ++s) {
        if (t->class1[s] < n1) by1[fill1[t->class1[s]]++] = s;
        if (t->class2[s] < n2) by2[fill2[t->class2[s]]++] = s;
    }
    // Row 0 is skipped: slots without a first class have no matrix entries. Keys are first slot <<
    // 21 | second slot.
    for (u32 r = 1; r < n1; ++r)
        for (u32 e = t->row_offset[r]; e < t->row_offset[r + 1]; ++e) {
            u32 c2 = t->matrix[e].class2;
            for (u32 i = start1[r]; i < start1[r + 1]; ++i)
                for (u32 j = start2[c2]; j < start2[c2 + 1]; ++j)
                    slot_push(matrix_pairs, a, (u64)by1[i] << 21 | by2[j], t->matrix[e].value);
        }
    return true;
}

KernTables otf_kern_extract(const u8* bytes, u32 length, u32 face_offset, const u32* glyph_ids, u32 slot_count,
                            Allocator* a) {
    // Each slot must fit in 21 bits, so a pair key fits in the 48 bits the sort reads.
    KX_ASSERTF(slot_count <= OTF_MAX_GLYPH_SLOTS, "assert triggered: otf kern: % glyph slots exceed the key width",
               fa_u32(slot_count));
    FaceSpan face = {bytes, bytes ? length : 0};
    KernTables t = {};
    KernPairList pairs = otf_kern_pairs(face, face_offset, glyph_ids, slot_count, a);
    KernRecordList explicit_pairs = {}, matrix_pairs = {};
    if (pairs.class_subtable) build_matrix(&t, face, &pairs, slot_count, a, &matrix_pairs);
    else tables_without_matrix(&t, slot_count, a);
    // Each glyph pair expands to every pair of slots holding those glyphs, through the slot
    // chains.
    for (u32 p = 0; p < pairs.pair_count; ++p) {
        u32 first = pairs.pairs[p].key >> 16, second = pairs.pairs[p].key & 0xFFFF;
        for (i32 sa = pairs.first_slot[first]; sa >= 0; sa = pairs.next_slot[sa])
            for (i32 sb = pairs.first_slot[second]; sb >= 0; sb = pairs.next_slot[sb])
                slot_push(&explicit_pairs, a, (u64)sa << 21 | (u64)sb, pairs.pairs[p].value);
    }
    radix_sort_key48(explicit_pairs.records, explicit_pairs.count, a);
    radix_sort_key48(matrix_pairs.records, matrix_pairs.count, a);
    // Both lists are sorted by key, so the merge emits exceptions ordered by (first, second).
    t.exceptions = alloc_array<MsdfKernException>(a, (u64)explicit_pairs.count + matrix_pairs.count, 0);
    u32 i = 0, j = 0;
    const u64 mask = (1u << 21) - 1;
    while (i < explicit_pairs.count || j < matrix_pairs.count) {
        const KernPairRecord* e = i < explicit_pairs.count ? &explicit_pairs.records[i] : nullptr;
        const KernPairRecord* m = j < matrix_pairs.count ? &matrix_pairs.records[j] : nullptr;
        u64 key;
        i16 value;
        bool emit = true;
        // A pair only in the explicit list keeps its own value. A pair only in the matrix is
        // cancelled with 0. A pair in both is emitted only when the values differ, so each lookup
        // yields the explicit value. An explicit -60 against matrix -60 emits nothing, against -40
        // it emits -60, and a matrix-only -40 emits 0.
        if (e && (!m || e->key < m->key)) {
            key = e->key;
            value = clamp_i16(e->value);
            i++;
        } else if (m && (!e || m->key < e->key)) {
            key = m->key;
            value = 0;
            j++;
        } else {
            key = e->key;
            value = clamp_i16(e->value);
            // Matrix values were clamped when the matrix was built, so both sides compare in 16
            // bits.
            emit = value != (i16)m->value;
            i++;
            j++;
        }
        if (emit) t.exceptions[t.exception_count++] = MsdfKernException{(u32)(key >> 21), (u32)(key & mask), value, 0};
    }
    return t;
}
