// The OpenType readers on small sfnt images built here: face check, tables, cmap, vertical
// metrics, pair kerning and its class-matrix extraction.
#include <algorithm>
#include <map>
#include <random>

#include "../test_support.h"
#include "engine/font/font_internal.h"
#include "font/font_test_support.h"
#include "font/otf_builder.h"

namespace {

// Wraps the vector's buffer and size without copying, so the vector must stay alive and unresized
// while the span is in use.
FaceSpan span_of(const std::vector<u8>& v) { return FaceSpan{v.data(), (u32)v.size()}; }

// Every face here starts from these two tables: a maxp giving 10 glyphs and an hhea whose 800,
// -200 and 90 are what the metrics test reads back when OS/2 is absent.
OtfTables minimal_tables() { return {{"maxp", otf_maxp(10)}, {"hhea", otf_hhea(800, -200, 90)}}; }

// Each case gives the bytes, the face index asked for, whether the check passes and, if it does,
// the byte offset of that face's table directory that it must report.
TEST(OtfFaceCheck, SingleFacesAndCollections) {
    std::vector<u8> plain = otf_face(minimal_tables());
    std::vector<u8> ttc = otf_collection({minimal_tables(), {{"maxp", otf_maxp(3)}}});
    std::vector<u8> otto = otf_face(minimal_tables(), 0, 0x4F54544F);
    std::vector<u8> other = otf_face(minimal_tables(), 0, 0x00020000);
    std::vector<u8> none = otf_face({}, 0);
    std::vector<u8> past = plain;
    // 12 bytes of sfnt header plus 12 bytes into the first 16-byte table record reach that
    // record's length field; its lowest byte becomes 0xFF.
    past[12 + 12 + 3] = 0xFF;  // the first table's length runs past the end
    // Keeps the 12-byte header and only 8 bytes of the first 16-byte table record.
    std::vector<u8> cut_dir(plain.begin(), plain.begin() + 20);
    // The collection header with its two face offsets takes 12 + 8 = 20 bytes, which is also where
    // face 0 starts; face 1 follows face 0's bytes.
    u32 second_face = 12 + 8 + (u32)otf_face(minimal_tables(), 0).size();
    struct Case { const char* name; const std::vector<u8>* bytes; u32 index; bool ok; u32 offset; } cases[] = {
        {"plain 0", &plain, 0, true, 0},        {"plain 1", &plain, 1, false, 0},
        {"ttc 0", &ttc, 0, true, 20},           {"ttc 1", &ttc, 1, true, second_face},
        {"ttc 2", &ttc, 2, false, 0},           {"OTTO", &otto, 0, true, 0},
        {"other version", &other, 0, false, 0}, {"no tables", &none, 0, false, 0},
        {"table past end", &past, 0, false, 0}, {"directory cut", &cut_dir, 0, false, 0},
    };
    for (const Case& c : cases) {
        // Preset to a value no case expects, so a pass that never writes the offset is caught; the
        // offset is compared only when the check passes.
        u32 offset = 12345;
        EXPECT_EQ(otf_face_check(c.bytes->data(), (u32)c.bytes->size(), c.index, &offset) != 0, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(offset, c.offset) << c.name;
        }
    }
    u32 offset = 0;
    // A null buffer of zero length is refused rather than read.
    EXPECT_FALSE(otf_face_check(nullptr, 0, 0, &offset));
}

TEST(OtfTables, FindAndOffset) {
    std::vector<u8> face = otf_face(minimal_tables());
    FaceSpan s = span_of(face);
    FaceSpan hhea = otf_find_table(s, 0, "hhea");
    // 36 bytes is the hhea size; byte 4 is the high byte of its big-endian ascender, 800 >> 8 = 3.
    ASSERT_EQ(hhea.length, 36u);
    EXPECT_EQ(hhea.bytes[4], 800 >> 8);
    EXPECT_EQ(otf_find_table(s, 0, "GPOS").bytes, nullptr);
    // maxp's data begins right after the 12-byte header and two 16-byte records, at 44; an absent
    // table gives offset 0.
    EXPECT_EQ(otf_table_offset(s, 0, "maxp"), 12u + 32u);
    EXPECT_EQ(otf_table_offset(s, 0, "kern"), 0u);
    // A record that points past the span gives nothing, and the search stops at it.
    face[12 + 12 + 3] = 0xFF;
    EXPECT_EQ(otf_find_table(span_of(face), 0, "maxp").length, 0u);
}

// Glyph test for the codepoint walk: a nonzero result means the font has a glyph, and this one
// claims every codepoint.
u32 every_glyph(void*, u32) { return 1; }
// Claims glyphs only for 'A', 0x20AC and 0xFFFE, so the format 6 probe below must return exactly
// those three whatever the subtable itself maps.
u32 few_glyphs(void*, u32 cp) { return cp == 'A' || cp == 0x20AC || cp == 0xFFFE ? 7 : 0; }

TEST(OtfCmap, SubtableChoiceAndCodepoints) {
    std::vector<u8> f4 = otf_cmap4({{'a', 'c'}});
    std::vector<u8> f12 = otf_cmap12({{0xD7FE, 0xE001, 1}, {0x41, 0x42, 1}});
    // A format 6 subtable written field by field: format, length 12, language, first code 0x41,
    // one entry, glyph 5.
    std::vector<u8> f6 = Be().w16(6).w16(12).w16(0).w16(0x41).w16(1).w16(5).b;
    // Windows records for format 4 and then format 12; the picker must prefer format 12 although
    // format 4 is listed first.
    std::vector<u8> four_then_twelve = otf_cmap({{{3, 1}, f4}, {{3, 10}, f12}});
    std::vector<u8> only_four = otf_cmap({{{1, 0}, f12}, {{0, 3}, f4}});  // Mac record is not taken
    std::vector<u8> only_six = otf_cmap({{{3, 1}, f6}});
    u32 format = 99;
    // The offset is into the cmap table: a 4-byte header and two 8-byte encoding records come
    // first, then the format 4 subtable, then format 12.
    EXPECT_EQ(otf_cmap_pick_subtable(span_of(four_then_twelve), &format), 4u + 16u + (u32)f4.size());
    EXPECT_EQ(format, 12u);
    otf_cmap_pick_subtable(span_of(only_four), &format);
    EXPECT_EQ(format, 4u);
    // With no usable subtable the picker returns 0 and also sets the format to 0.
    EXPECT_EQ(otf_cmap_pick_subtable(span_of(only_six), &format), 0u);
    EXPECT_EQ(format, 0u);

    std::vector<u32> out(0x20000);
    u32 n = otf_cmap_codepoints(span_of(four_then_twelve), every_glyph, nullptr, out.data(), (u32)out.size());
    // Only the format 12 subtable is read, so 'a'..'c' are absent; its group 0xD7FE..0xE001 loses
    // 0xD800..0xDFFF and sorts after 0x41..0x42 though listed first.
    std::vector<u32> want = {0x41, 0x42, 0xD7FE, 0xD7FF, 0xE000, 0xE001};  // sorted, no surrogates
    EXPECT_EQ(std::vector<u32>(out.begin(), out.begin() + n), want);
    n = otf_cmap_codepoints(span_of(only_four), every_glyph, nullptr, out.data(), (u32)out.size());
    EXPECT_EQ(std::vector<u32>(out.begin(), out.begin() + n), (std::vector<u32>{'a', 'b', 'c'}));
    // Format 6 only: probing 32..0xFFFF with the glyph test.
    n = otf_cmap_codepoints(span_of(only_six), few_glyphs, nullptr, out.data(), (u32)out.size());
    EXPECT_EQ(std::vector<u32>(out.begin(), out.begin() + n), (std::vector<u32>{'A', 0x20AC, 0xFFFE}));
    // Groups in reverse order, many code points: sorted all the same.
    std::vector<std::vector<u32>> reversed;
    // Group g covers the 50 codepoints ending at 0x20000 - 50g - 1, so the 2000 groups run
    // downward and cover 100,000 codepoints from 0x20000 - 100000 to 0x1FFFF.
    for (u32 g = 0; g < 2000; ++g) reversed.push_back({0x20000 - 50 * (g + 1), 0x20000 - 50 * g - 1, 1});
    std::vector<u8> many = otf_cmap({{{3, 10}, otf_cmap12(reversed)}});
    n = otf_cmap_codepoints(span_of(many), every_glyph, nullptr, out.data(), (u32)out.size());
    // All 2,048 surrogates 0xD800..0xDFFF lie inside that range, leaving 100,000 - 2,048.
    ASSERT_EQ(n, 100000u - 2048u);  // less the surrogates
    EXPECT_TRUE(std::is_sorted(out.begin(), out.begin() + n));
    EXPECT_EQ(out[0], 0x20000u - 100000u);
    EXPECT_EQ(out[n - 1], 0x1FFFFu);
    // The capacity stops the collection.
    n = otf_cmap_codepoints(span_of(four_then_twelve), every_glyph, nullptr, out.data(), 3);
    // The cap is reached inside the first group in table order (0xD7FE, 0xD7FF, then 0xE000 after
    // the skipped surrogates), so 0x41 and 0x42 are never collected though they would sort first.
    EXPECT_EQ(std::vector<u32>(out.begin(), out.begin() + n), (std::vector<u32>{0xD7FE, 0xD7FF, 0xE000}));
}

// OS/2 fields are the selection flags, typo ascender, descender and gap, then win ascent and
// descent; hhea is always 800, -200, 90.
TEST(OtfMetrics, SelectionRule) {
    struct Case {
        const char* name;
        bool os2;
        Os2Metrics m;
        size_t length;
        i32 ascent, descent, gap;
    } cases[] = {
        {"no OS/2: hhea", false, {}, 78, 800, -200, 90},
        {"typo flag", true, {0x80, 700, -300, 50, 900, 250}, 78, 700, -300, 50},
        {"typo flag, negative gap", true, {0x80, 700, -300, -5, 900, 250}, 78, 700, -300, 0},
        {"typo flag, ascender = descender: win", true, {0x80, 100, 100, 50, 900, 250}, 78, 900, -250, 0},
        {"no flag: win, gap from hhea", true, {0, 700, -300, 50, 700, 150}, 78, 700, -150, 240},
        {"win zero: hhea", true, {0, 700, -300, 50, 0, 0}, 78, 800, -200, 90},
        {"OS/2 too short: hhea", true, {0x80, 700, -300, 50, 900, 250}, 77, 800, -200, 90},
    };
    // In the win cases the gap keeps hhea's line height: hhea spans 800 + 200 + 90 = 1090 and win
    // 700 + 150 = 850 leaves 240, while win 900 + 250 = 1150 exceeds 1090 and the gap clamps to 0.
    for (const Case& c : cases) {
        OtfTables t = {{"hhea", otf_hhea(800, -200, 90)}};
        if (c.os2) t.push_back({"OS/2", otf_os2(c.m, c.length)});
        std::vector<u8> face = otf_face(t);
        // Seeded with 1 so a value the reader fails to write shows up.
        i32 a = 1, d = 1, g = 1;
        otf_vertical_metrics(face.data(), (u32)face.size(), 0, &a, &d, &g);
        EXPECT_EQ(a, c.ascent) << c.name;
        EXPECT_EQ(d, c.descent) << c.name;
        EXPECT_EQ(g, c.gap) << c.name;
    }
    std::vector<u8> empty = otf_face({{"maxp", otf_maxp(1)}});
    i32 a = 1, d = 1, g = 1;
    otf_vertical_metrics(empty.data(), (u32)empty.size(), 0, &a, &d, &g);
    // Without hhea or OS/2 all three outputs are set to zero.
    EXPECT_EQ(a | d | g, 0);
}

TEST(OtfLayout, CoverageAndClassDef) {
    std::vector<u8> cov1 = otf_coverage({3, 8, 20});
    // Format 2 coverage by hand: ranges 10..12 from index 0 and 30..30 from index 3, so glyph 11
    // is index 1 and glyph 30 index 3.
    std::vector<u8> cov2 = Be().w16(2).w16(2).w16(10).w16(12).w16(0).w16(30).w16(30).w16(3).b;
    // Format 1 class definition from glyph 5 with classes 7, 0, 9; glyphs 4 and 8 fall outside and
    // read as class 0.
    std::vector<u8> cd1 = Be().w16(1).w16(5).w16(3).w16(7).w16(0).w16(9).b;
    // Glyph 6 lies in a range with class 5; glyph 5 lies in none and reads as class 0.
    std::vector<u8> cd2 = otf_classdef({{4, 2}, {6, 5}});
    struct Case { const std::vector<u8>* table; bool coverage; u32 glyph; i32 want; } cases[] = {
        {&cov1, true, 8, 1},  {&cov1, true, 20, 2}, {&cov1, true, 9, -1}, {&cov2, true, 11, 1},
        {&cov2, true, 30, 3}, {&cov2, true, 13, -1}, {&cd1, false, 5, 7}, {&cd1, false, 7, 9},
        {&cd1, false, 8, 0},  {&cd1, false, 4, 0},  {&cd2, false, 6, 5}, {&cd2, false, 5, 0},
    };
    for (const Case& c : cases) {
        // The two leading bytes put the table at offset 2, so every lookup here uses a nonzero
        // offset.
        std::vector<u8> padded = {0, 0};  // offset 0 means "no class definition"
        padded.insert(padded.end(), c.table->begin(), c.table->end());
        FaceSpan s = span_of(padded);
        i32 got = c.coverage ? otf_coverage_index(s, 2, c.glyph) : (i32)otf_class_def(s, 2, c.glyph);
        EXPECT_EQ(got, c.want) << "glyph " << c.glyph;
    }
    // A table cut short reads as absent, never past the end.
    std::vector<u8> cut(cov1.begin(), cov1.begin() + 6);
    // The 6 bytes hold the format, the count 3 and only glyph 3, so glyph 20's entry lies past the
    // end and the lookup gives -1.
    EXPECT_EQ(otf_coverage_index(span_of(cut), 0, 20), -1);
    // cd1 does sit at offset 0, but offset 0 reads as absent and gives class 0.
    EXPECT_EQ(otf_class_def(span_of(cd1), 0, 5), 0u);
}

// ---- kerning ----

struct Kern {
    std::vector<u8> face;
    std::vector<u32> glyphs;  // glyph id per slot
    FontScratch scratch;
    KernTables t = {};
    KernPairList pairs = {};
    // Both readers see the same face and slots: pairs is keyed by glyph ids, t by slot indices,
    // and both allocate from scratch.
    void run() {
        pairs = otf_kern_pairs(span_of(face), 0, glyphs.data(), (u32)glyphs.size(), scratch.get());
        t = otf_kern_extract(face.data(), (u32)face.size(), 0, glyphs.data(), (u32)glyphs.size(), scratch.get());
    }
    // What the font index gives for slots (a, b): the exception, else the class matrix.
    i32 slot_kern(u32 a, u32 b) const {
        // Exceptions are checked before the matrix because they override it, even with value 0.
        for (u32 i = 0; i < t.exception_count; ++i)
            if (t.exceptions[i].first == a && t.exceptions[i].second == b) return t.exceptions[i].value;
        // Class 0 means no class and a c1 at or past class1_count is refused before row_offset is
        // read; row c1's entries run from row_offset[c1] up to row_offset[c1 + 1].
        u32 c1 = t.class1[a], c2 = t.class2[b];
        if (c1 == 0 || c2 == 0 || c1 >= t.class1_count) return 0;
        for (u32 e = t.row_offset[c1]; e < t.row_offset[c1 + 1]; ++e)
            if (t.matrix[e].class2 == c2) return t.matrix[e].value;
        return 0;
    }
    // Keys hold the first glyph in the high 16 bits and the second in the low; an absent pair
    // reads as 0.
    i32 glyph_pair(u32 first, u32 second) const {
        for (u32 i = 0; i < pairs.pair_count; ++i)
            if (pairs.pairs[i].key == (first << 16 | second)) return pairs.pairs[i].value;
        return 0;
    }
    std::vector<std::vector<i32>> exceptions() const {
        std::vector<std::vector<i32>> e;
        for (u32 i = 0; i < t.exception_count; ++i)
            e.push_back({(i32)t.exceptions[i].first, (i32)t.exceptions[i].second, t.exceptions[i].value});
        return e;
    }
};

// A face with only GPOS and maxp; maxp's glyph count defaults to 20.
std::vector<u8> kern_face(const std::vector<u8>& gpos, u32 glyphs = 20) {
    return otf_face({{"GPOS", gpos}, {"maxp", otf_maxp(glyphs)}});
}

// Class subtable over glyphs 1..4: class1 {1: 1, 2: 1}, class2 {3: 1, 4: 2}; row 1 gives -30 to
// class 1 and `v2` to class 2.
std::vector<u8> class_sub(i32 v2 = 0) {
    return otf_pairpos2({1, 2}, {{1, 1}, {2, 1}}, {{3, 1}, {4, 2}}, 2, 3, {0, 0, 0, 0, -30, v2});
}

// Lookup 0's first subtable hides the second's -99 for (1, 2), yet the second still supplies (5,
// 7), which the first lacks.
TEST(OtfKern, LookupsAddAndTheFirstSubtableWins) {
    Kern k;
    k.face = kern_face(otf_gpos({
        {otf_pairpos1({{1, 2, -20}, {5, 6, 11}}), otf_pairpos1({{1, 2, -99}, {5, 7, 12}})},
        {otf_pairpos1({{1, 2, -30}})},
    }));
    k.glyphs = {1, 2, 5, 6, 7};
    k.run();
    EXPECT_EQ(k.glyph_pair(1, 2), -50);  // -20 (first subtable of lookup 0) + -30 (lookup 1)
    EXPECT_EQ(k.glyph_pair(5, 6), 11);
    EXPECT_EQ(k.glyph_pair(5, 7), 12);
    EXPECT_EQ(k.pairs.pair_count, 3u);
    // With no class subtable there is no matrix, so every kerned pair lands in the exceptions;
    // glyphs 1, 2, 5, 6, 7 sit in slots 0 to 4.
    EXPECT_EQ(k.pairs.class_subtable, 0u);
    EXPECT_EQ(k.t.class1_count, 0u);
    EXPECT_EQ(k.t.row_offset[0], 0u);
    EXPECT_EQ(k.exceptions(), (std::vector<std::vector<i32>>{{0, 1, -50}, {2, 3, 11}, {2, 4, 12}}));
}

TEST(OtfKern, ExplicitPairBeforeOrAfterTheClassSubtable) {
    // Explicit first, its -50 for (1, 3) differs from the matrix's -30 and stays as an exception;
    // class subtable first, it decides the pair and -30 needs no exception.
    struct Case { bool explicit_first; std::vector<std::vector<i32>> exceptions; i32 kern_1_3; } cases[] = {
        {true, {{0, 2, -50}}, -50},  // slots: 0 = glyph 1, 1 = glyph 2, 2 = glyph 3, 3 = glyph 4
        {false, {}, -30},
    };
    for (const Case& c : cases) {
        Kern k;
        std::vector<std::vector<u8>> subs = {otf_pairpos1({{1, 3, -50}}), class_sub()};
        if (!c.explicit_first) std::swap(subs[0], subs[1]);
        k.face = kern_face(otf_gpos({subs}));
        k.glyphs = {1, 2, 3, 4};
        k.run();
        EXPECT_NE(k.pairs.class_subtable, 0u);
        // Stored counts are one over the declared 2 and 3; only the -30 entry is nonzero, hence
        // one matrix entry.
        EXPECT_EQ(k.t.class1_count, 3u);
        EXPECT_EQ(k.t.class2_count, 4u);
        EXPECT_EQ(k.t.matrix_count, 1u);
        EXPECT_EQ(k.exceptions(), c.exceptions) << c.explicit_first;
        EXPECT_EQ(k.slot_kern(0, 2), c.kern_1_3);
        EXPECT_EQ(k.slot_kern(1, 2), -30);
        EXPECT_EQ(k.slot_kern(0, 3), 0);
    }
}

TEST(OtfKern, MatrixValueNoLookupAppliesGivesExceptionZero) {
    Kern k;
    // Lookup 0's class subtable gives (1, 4) 40, lookup 1 takes it back: the pair sums to 0.
    k.face = kern_face(otf_gpos({{class_sub(40)}, {otf_pairpos1({{1, 4, -40}})}}));
    k.glyphs = {1, 2, 3, 4};
    k.run();
    EXPECT_EQ(k.glyph_pair(1, 4), 0);
    EXPECT_EQ(k.glyph_pair(2, 4), 40);
    // The matrix alone would give 40 for slots 0 and 3, so the zero sum must be stored as an
    // exception.
    EXPECT_EQ(k.exceptions(), (std::vector<std::vector<i32>>{{0, 3, 0}}));
    EXPECT_EQ(k.slot_kern(0, 3), 0);
    EXPECT_EQ(k.slot_kern(1, 3), 40);
}

TEST(OtfKern, SlotsSharingAGlyphShareItsClassesAndEachGetsExceptions) {
    Kern k;
    k.face = kern_face(otf_gpos({{otf_pairpos1({{1, 3, -50}}), class_sub()}}));
    k.glyphs = {1, 2, 3, 4, 1};
    k.run();
    EXPECT_EQ(k.t.class1[4], k.t.class1[0]);
    EXPECT_EQ(k.t.class2[4], k.t.class2[0]);
    // The (1, 3) exception is written once per slot holding glyph 1, slots 0 and 4.
    EXPECT_EQ(k.exceptions(), (std::vector<std::vector<i32>>{{0, 2, -50}, {4, 2, -50}}));
    EXPECT_EQ(k.slot_kern(4, 2), -50);
    EXPECT_EQ(k.slot_kern(1, 2), -30);
}

// Class definitions that give classes at or past the subtable's counts: those glyphs get no class,
// every slot's classes stay inside the counts the index stores (what the runtime's range check
// asks), and every pair still comes back through the matrix and the exceptions.
TEST(OtfKern, ClassesPastTheDeclaredCountsAreNone) {
    struct Case {
        const char* name;
        std::vector<u8> sub;
        std::vector<u32> glyphs;
        u16 class1_count, class2_count;
    } cases[] = {
        // class1 count 2, class2 count 3; glyph 5 claims class1 7, glyphs 6 and 7 class2 9 and 3.
        {"classes past the counts",
         otf_pairpos2({1, 2, 5}, {{1, 1}, {2, 1}, {5, 7}}, {{3, 1}, {4, 2}, {6, 9}, {7, 3}}, 2, 3, {0, 0, 0, 0, -30, 25}),
         {1, 2, 3, 4, 5, 6, 7}, 3, 4},
        // 65,535 classes do not fit the index's count plus one: the matrix is dropped.
        {"65535 first classes", otf_pairpos2({1}, {{1, 1}}, {}, 65535, 1, {0, -30}), {1, 3, 4}, 0, 0},
    };
    for (Case& c : cases) {
        Kern k;
        k.face = kern_face(otf_gpos({{c.sub}}));
        k.glyphs = c.glyphs;
        k.run();
        EXPECT_EQ(k.t.class1_count, c.class1_count) << c.name;
        EXPECT_EQ(k.t.class2_count, c.class2_count) << c.name;
        for (u32 s = 0; s < c.glyphs.size(); ++s) {
            EXPECT_TRUE(k.t.class1[s] == 0 || k.t.class1[s] < k.t.class1_count) << c.name << " slot " << s;
            EXPECT_TRUE(k.t.class2[s] == 0 || k.t.class2[s] < k.t.class2_count) << c.name << " slot " << s;
        }
        // Every slot pair read through the index must equal the summed glyph pair, whether classes
        // were dropped or not.
        for (u32 a = 0; a < c.glyphs.size(); ++a)
            for (u32 b = 0; b < c.glyphs.size(); ++b)
                EXPECT_EQ(k.slot_kern(a, b), k.glyph_pair(c.glyphs[a], c.glyphs[b])) << c.name << " " << a << "," << b;
    }
    Kern k;
    k.face = kern_face(otf_gpos({{cases[0].sub}}));
    k.glyphs = cases[0].glyphs;
    k.run();
    // Glyph 5's class1 7 is at or past the declared 2, and glyphs 6 and 7 have class2 9 and 3, at
    // or past 3, so all three get class 0.
    EXPECT_EQ(k.t.class1[4], 0u);  // glyph 5
    EXPECT_EQ(k.t.class2[5], 0u);  // glyph 6
    EXPECT_EQ(k.t.class2[6], 0u);  // glyph 7
    // Slot 0 is glyph 1 (class1 1), slot 3 glyph 4 (class2 2): matrix value 25.
    EXPECT_EQ(k.slot_kern(0, 3), 25);
}

TEST(OtfKern, SumsClampAndSharedGlyphs) {
    Kern k;
    k.face = kern_face(otf_gpos({{otf_pairpos1({{1, 2, -20000}})}, {otf_pairpos1({{1, 2, -20000}})}}));
    k.glyphs = {1, 2, 1, 9};  // slots 0 and 2 share glyph 1
    k.run();
    EXPECT_EQ(k.glyph_pair(1, 2), -40000);
    // Exceptions clamp -40000 to -32768, once per slot holding glyph 1; glyph 9 has no pair and no
    // exception.
    EXPECT_EQ(k.exceptions(), (std::vector<std::vector<i32>>{{0, 1, -32768}, {2, 1, -32768}}));
}

TEST(OtfKern, ClassSubtableWithoutNonZeroPairsIsNotChosen) {
    Kern k;
    k.face = kern_face(otf_gpos({{class_sub(), otf_pairpos2({1, 2}, {{1, 1}}, {{3, 1}}, 2, 2, {0, 0, 0, 0})}}));
    k.glyphs = {1, 2, 3, 4};
    k.run();
    EXPECT_EQ(k.t.class1_count, 3u);  // the first, richer, subtable
    Kern none;
    none.face = kern_face(otf_gpos({{otf_pairpos2({1, 2}, {{1, 1}}, {{3, 1}}, 2, 2, {0, 0, 0, 0}),
                                     otf_pairpos1({{1, 3, 7}})}}));
    none.glyphs = {1, 2, 3, 4};
    none.run();
    // An all-zero class subtable is not taken as the matrix, and the explicit (1, 3) pair after it
    // still reaches the exceptions.
    EXPECT_EQ(none.pairs.class_subtable, 0u);
    EXPECT_EQ(none.exceptions(), (std::vector<std::vector<i32>>{{0, 2, 7}}));
}

TEST(OtfKern, LegacyKernTableWithoutGposPairs) {
    Be kern;
    kern.w16(0).w16(3);
    // Horizontal format 0: two pairs (one zero), then a vertical subtable and a format 2 one.
    kern.w16(0).w16(14 + 18).w16(0x0001).w16(3).w16(0).w16(0).w16(0);
    kern.w16(1).w16(2).s16(-70).w16(2).w16(1).s16(0).w16(1).w16(30).s16(5);  // glyph 30 is past maxp
    // The (2, 3) -9 pair in this subtable and the next is absent from the exceptions, so neither
    // is read.
    kern.w16(0).w16(14 + 6).w16(0x0000).w16(1).w16(0).w16(0).w16(0).w16(2).w16(3).s16(-9);
    kern.w16(0).w16(14 + 6).w16(0x0201).w16(1).w16(0).w16(0).w16(0).w16(2).w16(3).s16(-9);
    Kern k;
    k.face = otf_face({{"kern", kern.b}, {"maxp", otf_maxp(20)}});
    k.glyphs = {1, 2, 3};
    k.run();
    // Only (1, 2) -70 survives: the zero pair adds nothing and glyph 30 has no slot.
    EXPECT_EQ(k.exceptions(), (std::vector<std::vector<i32>>{{0, 1, -70}}));
    std::vector<u8> v1 = kern.b;
    v1[1] = 1;  // version 1: not read
    Kern k1;
    k1.face = otf_face({{"kern", v1}, {"maxp", otf_maxp(20)}});
    k1.glyphs = {1, 2, 3};
    k1.run();
    EXPECT_EQ(k1.t.exception_count, 0u);
}

// A class matrix whose slot pairs would pass the cap is dropped; the explicit pairs stay exact.
TEST(OtfKern, ClassMatrixPastTheSlotPairCapIsDropped) {
    Kern k;
    k.face = kern_face(otf_gpos({{class_sub(40)}, {otf_pairpos1({{1, 4, -40}, {5, 6, -10}})}}));
    // 1,500 slots of glyph 1 (class1 1) times 1,500 of glyph 4 (class2 2) gives 2,250,000 slot
    // pairs, past the 2,097,152 cap.
    for (u32 i = 0; i < 1500; ++i) k.glyphs.push_back(1);
    for (u32 i = 0; i < 1500; ++i) k.glyphs.push_back(4);
    k.glyphs.push_back(5);
    k.glyphs.push_back(6);
    LogCapture log;
    k.run();
    EXPECT_TRUE(log.has("font", "otf_kern_extract: the class matrix expands to 2250000 slot pairs (more than "
                                "2097152); kerning keeps only the explicit pairs"));
    EXPECT_EQ(k.t.class1_count, 0u);
    EXPECT_EQ(k.t.matrix_count, 0u);
    EXPECT_EQ(k.t.class1[0], 0u);
    // Glyphs 5 and 6 sit in slots 3000 and 3001; (1, 4) sums to 0 and needs no exception.
    EXPECT_EQ(k.exceptions(), (std::vector<std::vector<i32>>{{3000, 3001, -10}}));
    EXPECT_EQ(k.slot_kern(0, 1500), 0);  // (1, 4) sums to 0 and no matrix restores 40
}

TEST(OtfKern, RadixSortKey48IsStableOverTheLow48Bits) {
    std::mt19937_64 rng(7);
    std::vector<KernPairRecord> r(5000);
    // Keys vary only in bits 0 to 11 and 32 to 47, so many tie and stability shows; bits 56 and up
    // are noise the sort must ignore; value records the original index.
    for (u32 i = 0; i < r.size(); ++i) r[i] = KernPairRecord{(rng() & 0xFFFF00000FFFull) | (u64)(rng() % 7) << 56, (i32)i, 0};
    std::vector<KernPairRecord> want = r;
    std::stable_sort(want.begin(), want.end(), [](const KernPairRecord& a, const KernPairRecord& b) {
        return (a.key & 0xFFFFFFFFFFFFull) < (b.key & 0xFFFFFFFFFFFFull);
    });
    FontScratch s;
    // Sorts r in place, taking temporary storage from the scratch allocator.
    radix_sort_key48(r.data(), (u32)r.size(), s.get());
    for (u32 i = 0; i < r.size(); ++i) {
        ASSERT_EQ(r[i].key, want[i].key) << i;
        ASSERT_EQ(r[i].value, want[i].value) << i;
    }
}

TEST(OtfKernDeathTest, TooManySlotsStop) {
    u32 glyph = 0;
    FontScratch s;
    std::vector<u8> face = kern_face(otf_gpos({}));
    EXPECT_DEATH(otf_kern_extract(face.data(), (u32)face.size(), 0, &glyph, OTF_MAX_GLYPH_SLOTS + 1, s.get()),
                 "assert triggered: otf kern: 2097153 glyph slots exceed the key width");
}

}  // namespace

namespace {

// 8,192 kerning lookups that all share one table of 8,192 subtables, each giving one pair: the pair
// records stop at 2,097,152 (256 lookups' worth) and the readers stop once the face has used up its
// record reads instead of visiting 67 million subtables.
TEST(OtfKern, TablesThatPointAtOneAnotherStopAtTheReadBudget) {
    const u32 n = 8192;
    Be g;
    // GPOS header: version, script list at 10, feature list at 12, lookup list offset 0 until
    // patched below.
    g.w32(0x00010000).w16(10).w16(12).w16(0).w16(0);
    // Feature "kern" whose lookup index list names all n lookups, 0 to n - 1.
    g.w16(1).tag("kern").w16(8).w16(0).w16(n);
    for (u32 i = 0; i < n; ++i) g.w16(i);
    // Patches the lookup list offset at byte 8 to point at what follows.
    g.set16(8, (u32)g.size());
    g.w16(n);
    // Every lookup record points at one shared lookup, placed right after the list's 2 + 2n bytes.
    for (u32 i = 0; i < n; ++i) g.w16(2 + 2 * n);
    // That lookup: type 2, flag 0, n subtables.
    g.w16(2).w16(0).w16(n);
    // Every subtable offset names the one pair subtable after the lookup's 6-byte header and n
    // offsets.
    for (u32 i = 0; i < n; ++i) g.w16(6 + 2 * n);
    g.bytes(otf_pairpos1({{1, 2, -5}}));
    std::vector<u8> face = kern_face(g.b);
    std::vector<u32> glyphs = {1, 2};
    // Holds everything the extraction allocates and is destroyed at the end.
    Arena* arena = arena_create(KX_MB(512), 0);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    LogCapture log;
    // Only the extraction is called, yet the log below comes from the pair reader, which it runs
    // itself.
    KernTables t = otf_kern_extract(face.data(), (u32)face.size(), 0, glyphs.data(), 2, &alloc);
    EXPECT_TRUE(log.has("font", "otf_kern_pairs: the kerning tables need more than 16777216 record reads; the rest is not read"));
    ASSERT_EQ(t.exception_count, 1u);
    // Each lookup adds -5 once, as its first subtable wins, and 8,192 records per lookup fill the
    // 2,097,152 cap after 256 lookups: -5 × 256 = -1280.
    EXPECT_EQ(t.exceptions[0].value, -5 * 256);
    arena_destroy(arena);
}

}  // namespace
