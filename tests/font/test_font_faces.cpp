// Face sources on real files (DejaVu, the WenQuanYi collection) and on small images: face opening,
// advances, code points, metrics and kerning, checked against stb_truetype where both read the
// same data, and the outline list of the platform-outline source.
#include <stdio.h>

#include <algorithm>
#include <string>

#include "../test_support.h"
#include "engine/font/font_runtime.h"
#include "font/font_test_support.h"
#include "font/otf_builder.h"
#include "font/stb_glyph_source.h"

namespace {

// Returns an empty vector when the file cannot be opened, reports no positive size or cannot be
// read in full, so an empty result stands for a missing font.
std::vector<u8> read_file(const char* path) {
    std::vector<u8> bytes;
    FILE* f = fopen(path, "rb");
    if (!f) return bytes;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    bytes.resize(size > 0 ? (size_t)size : 0);
    if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    fclose(f);
    return bytes;
}

// font.face_bytes points into bytes, so the RuntimeFont is valid only while this Face lives and
// bytes is not reassigned; index picks a face inside a collection.
struct Face {
    std::vector<u8> bytes;
    RuntimeFont font = {};
    bool open(std::vector<u8> b, u32 index = 0) {
        bytes = std::move(b);
        font.face_bytes = bytes.data();
        font.face_size = (u32)bytes.size();
        return font_face_init(&font, index) != 0;
    }
    const stbtt_fontinfo* info() const { return (const stbtt_fontinfo*)(const void*)font.stb_info; }
};

#define DEJAVU_SANS_MONO_PATH "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
#define WQY_MICROHEI_PATH "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"

// Renames a table so that the readers no longer find it.
void hide_table(std::vector<u8>& face, const char* tag) {
    // numTables is the big-endian 16-bit count at offset 4 and the 16-byte table records start at
    // 12, tag first; changing the tag's first byte to 'x' (OS/2 becomes xS/2) makes lookups by tag
    // miss while the data stays in place.
    u32 n = (u32)face[4] << 8 | face[5];
    for (u32 i = 0; i < n; ++i)
        if (memcmp(&face[12 + 16 * i], tag, 4) == 0) face[12 + 16 * i] = 'x';
}

u32 table_at(const std::vector<u8>& face, const char* tag) {
    return otf_table_offset(FaceSpan{face.data(), (u32)face.size()}, 0, tag);
}

TEST(FontFace, InitRejectsWhatIsNoFace) {
    // Cases: 100 bytes of 'A' are no sfnt; a face with maxp and hhea but no cmap passes the sfnt
    // check yet stb_truetype refuses it; index 1 of a lone face is no face, while index 1 of a
    // two-face collection reaches stb_truetype. The lone-face message names the byte count, so it
    // is built below and used where the message is null.
    std::vector<u8> junk(100, 0x41);
    OtfTables no_cmap = {{"maxp", otf_maxp(4)}, {"hhea", otf_hhea(800, -200, 0, 1)}};
    struct Case { std::vector<u8> bytes; u32 index; const char* message; } cases[] = {
        {junk, 0, "font runtime: face 0 of 100 bytes is not an sfnt font (or a table lies past the end)"},
        {otf_face(no_cmap), 1, nullptr},
        {otf_face(no_cmap), 0, "font runtime: stb_truetype rejected face 0 (no cmap, glyf or CFF)"},
        {otf_collection({no_cmap, no_cmap}), 1, "font runtime: stb_truetype rejected face 1 (no cmap, glyf or CFF)"},
    };
    std::string plain_index_1 = "font runtime: face 1 of " + std::to_string(cases[1].bytes.size()) +
                                " bytes is not an sfnt font (or a table lies past the end)";
    for (Case& c : cases) {
        LogCapture log;
        Face f;
        EXPECT_FALSE(f.open(c.bytes, c.index));
        EXPECT_TRUE(log.has("font", c.message ? c.message : plain_index_1)) << (c.message ? c.message : "index 1");
    }
}

TEST(FontFace, AdvanceTakesTheLastEntryPastNumberOfHMetrics) {
    // Two long metrics (500 and 40000) then one bare bearing, with numberOfHMetrics 2 in hhea:
    // glyph 1 and every glyph after it, even 70000 beyond maxp's count of 6, must take 40000, read
    // unsigned.
    std::vector<u8> hmtx = Be().w16(500).w16(0).w16(40000).w16(0).w16(7).b;  // then a bearing
    std::vector<u8> face = otf_face({{"hhea", otf_hhea(800, -200, 0, 2)}, {"hmtx", hmtx}, {"maxp", otf_maxp(6)}});
    RuntimeFont font = {};
    font.face_bytes = face.data();
    font.face_size = (u32)face.size();
    // Only otf_face_check runs, to set face_offset, since without cmap or glyf stb_truetype would
    // refuse the face.
    ASSERT_TRUE(otf_face_check(face.data(), (u32)face.size(), 0, &font.face_offset));
    struct Case { u32 glyph; i32 advance; } cases[] = {{0, 500}, {1, 40000}, {2, 40000}, {5, 40000}, {70000, 40000}};
    for (const Case& c : cases) EXPECT_EQ(stb_face_glyph_advance(&font, c.glyph), c.advance) << c.glyph;
}

struct DejaVuFace : ::testing::Test {
    Face face;
    StbFace peer;
    // The runtime and stb_truetype read the same file; the test is skipped when either cannot.
    void SetUp() override {
        if (!face.open(read_file(DEJAVU_SANS_PATH)) || !stb_face_open(&peer, DEJAVU_SANS_PATH))
            GTEST_SKIP() << "DejaVu Sans is not installed";
    }
};

TEST_F(DejaVuFace, CodepointsAreThoseStbMaps) {
    std::vector<u32> listed(0x20000);
    // Probing all of 0..0x10FFFF with stb_truetype gives the ascending list of mapped code points
    // the runtime must reproduce exactly; 0x20000 is the output capacity, and the count check
    // stops two empty lists from passing.
    u32 n = font_face_codepoints(&face.font, listed.data(), (u32)listed.size());
    listed.resize(n);
    std::vector<u32> probed;
    for (u32 cp = 0; cp <= 0x10FFFF; ++cp)
        if (stbtt_FindGlyphIndex(&peer.info, (int)cp) != 0) probed.push_back(cp);
    EXPECT_GT(n, 3000u);
    EXPECT_EQ(listed, probed);
}

TEST_F(DejaVuFace, VerticalMetricsMatchTheValuesStbReads) {
    i32 upem = 0, m[3] = {};
    ASSERT_TRUE(font_face_metrics(&face.font, &upem, m));
    EXPECT_EQ(upem, 2048);
    // The face's own choice: without USE_TYPO_METRICS, the win metrics (checked against the bytes).
    const std::vector<u8>& b = face.bytes;
    // fsSelection is at offset 62 of OS/2, with USE_TYPO_METRICS as bit 7 of byte 63; usWinAscent
    // and usWinDescent are at 74 and 76, the descent negated.
    u32 os2 = table_at(b, "OS/2");
    bool typo = b[os2 + 63] & 0x80;
    EXPECT_FALSE(typo);
    EXPECT_EQ(m[0], (i32)(b[os2 + 74] << 8 | b[os2 + 75]));
    EXPECT_EQ(m[1], -(i32)(b[os2 + 76] << 8 | b[os2 + 77]));
    // hhea values when OS/2 is hidden, the typo values when its flag is set: as stb reads them.
    std::vector<u8> no_os2 = b;
    // The peer reads the unedited file: stbtt_GetFontVMetrics reads hhea and
    // stbtt_GetFontVMetricsOS2 the typo values regardless of the flag, so each matches one edited
    // copy; a negative line gap is expected as 0.
    hide_table(no_os2, "OS/2");
    int sa = 0, sd = 0, sg = 0;
    stbtt_GetFontVMetrics(&peer.info, &sa, &sd, &sg);
    i32 a = 0, d = 0, g = 0;
    otf_vertical_metrics(no_os2.data(), (u32)no_os2.size(), 0, &a, &d, &g);
    EXPECT_EQ(a, sa);
    EXPECT_EQ(d, sd);
    EXPECT_EQ(g, std::max(sg, 0));
    std::vector<u8> with_typo = b;
    with_typo[os2 + 63] |= 0x80;
    ASSERT_TRUE(stbtt_GetFontVMetricsOS2(&peer.info, &sa, &sd, &sg));
    otf_vertical_metrics(with_typo.data(), (u32)with_typo.size(), 0, &a, &d, &g);
    EXPECT_EQ(a, sa);
    EXPECT_EQ(d, sd);
    EXPECT_EQ(g, std::max(sg, 0));
}

// The runtime font's slots: every code point of the face plus the missing-glyph entry.
struct Slots {
    std::vector<u32> codepoints, glyphs;
};
Slots dejavu_slots(RuntimeFont* font) {
    Slots s;
    s.codepoints.resize(0x20000);
    // The list is filled in place, cut to the returned count, and given the missing-glyph entry as
    // its last slot with glyph 0; a slot is its position in this list.
    s.codepoints.resize(font_face_codepoints(font, s.codepoints.data(), (u32)s.codepoints.size()));
    s.codepoints.push_back(MSDF_MISSING_GLYPH);
    for (u32 cp : s.codepoints) s.glyphs.push_back(cp == MSDF_MISSING_GLYPH ? 0 : stb_face_glyph_index(font, cp));
    return s;
}

// Matrix plus exceptions give back every pair of the pair list, over all slots, and nothing else.
TEST_F(DejaVuFace, ExtractionReproducesEveryPair) {
    Slots s = dejavu_slots(&face.font);
    FontScratch scratch;
    FaceSpan span = {face.bytes.data(), (u32)face.bytes.size()};
    u32 count = (u32)s.glyphs.size();
    // Pairs are keyed first glyph << 16 | second glyph and must be sorted by key for the
    // lower_bound below; the kerning tables map slots to classes, store matrix rows located by
    // row_offset, and list exceptions ordered by first then second slot.
    KernPairList pairs = otf_kern_pairs(span, face.font.face_offset, s.glyphs.data(), count, scratch.get());
    KernTables t = {};
    font_face_kerning(&t, &face.font, s.glyphs.data(), count, scratch.get());
    ASSERT_GT(pairs.pair_count, 1000u);
    ASSERT_GT(t.matrix_count, 0u);
    std::vector<i32> dense((size_t)t.class1_count * t.class2_count, 0);
    // Matrix row 0 is not expanded and stays zero.
    for (u32 r = 1; r < t.class1_count; ++r)
        for (u32 e = t.row_offset[r]; e < t.row_offset[r + 1]; ++e) dense[(size_t)r * t.class2_count + t.matrix[e].class2] = t.matrix[e].value;
    for (u32 i = 1; i < t.exception_count; ++i) {
        const MsdfKernException &p = t.exceptions[i - 1], &q = t.exceptions[i];
        ASSERT_TRUE(p.first < q.first || (p.first == q.first && p.second < q.second)) << i;
    }
    // For each first slot, row holds the expected value for every second glyph id, clamped to the
    // 16-bit range.
    std::vector<i32> row(65536, 0);
    u32 next_exception = 0, mismatches = 0;
    for (u32 a = 0; a < count; ++a) {
        std::fill(row.begin(), row.end(), 0);
        u32 first = s.glyphs[a];
        u32 lo = (u32)(std::lower_bound(pairs.pairs, pairs.pairs + pairs.pair_count, first << 16,
                                        [](const KernGlyphPair& p, u32 k) { return p.key < k; }) - pairs.pairs);
        for (u32 i = lo; i < pairs.pair_count && pairs.pairs[i].key >> 16 == first; ++i)
            row[pairs.pairs[i].key & 0xFFFF] = std::clamp(pairs.pairs[i].value, -32768, 32767);
        // b runs in the same order as the sorted exceptions, so each exception is met as it is
        // reached and all must be consumed; a class past its count reads as 0, and only the first
        // four mismatches are reported.
        for (u32 b = 0; b < count; ++b) {
            i32 got;
            if (next_exception < t.exception_count && t.exceptions[next_exception].first == a &&
                t.exceptions[next_exception].second == b)
                got = t.exceptions[next_exception++].value;
            else
                got = t.class1[a] < t.class1_count && t.class2[b] < t.class2_count
                          ? dense[(size_t)t.class1[a] * t.class2_count + t.class2[b]] : 0;
            if (got != row[s.glyphs[b]] && ++mismatches < 5)
                ADD_FAILURE() << "slots " << a << ", " << b << ": " << got << " against " << row[s.glyphs[b]];
        }
    }
    EXPECT_EQ(next_exception, t.exception_count);
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(DejaVuFace, PairKerningMatchesStb) {
    Slots s = dejavu_slots(&face.font);
    FontScratch scratch;
    KernTables t = {};
    font_face_kerning(&t, &face.font, s.glyphs.data(), (u32)s.glyphs.size(), scratch.get());
    auto slot_of = [&](u32 cp) { return (u32)(std::lower_bound(s.codepoints.begin(), s.codepoints.end(), cp) - s.codepoints.begin()); };
    // Exceptions are searched first; otherwise class 0 on either side, or a first class past the
    // count, means no kerning.
    auto kern = [&](u32 a, u32 b) -> i32 {
        for (u32 i = 0; i < t.exception_count; ++i)
            if (t.exceptions[i].first == a && t.exceptions[i].second == b) return t.exceptions[i].value;
        u32 c1 = t.class1[a], c2 = t.class2[b];
        if (!c1 || !c2 || c1 >= t.class1_count) return 0;
        for (u32 e = t.row_offset[c1]; e < t.row_offset[c1 + 1]; ++e)
            if (t.matrix[e].class2 == c2) return t.matrix[e].value;
        return 0;
    };
    const char* pairs[] = {"AV", "VA", "To", "Ta", "LT", "Yo", "AT", "Fo", "P.", "r.", "AY", "Te", "ab", "xx", "WA", "L'"};
    // slot_of binary-searches the ascending code point list; at least nine of the sixteen pairs
    // must kern in stb_truetype's reading, so the comparison is not mostly zeros.
    u32 kerned = 0;
    for (const char* p : pairs) {
        u32 a = slot_of((u8)p[0]), b = slot_of((u8)p[1]);
        int peer_value = stbtt_GetGlyphKernAdvance(&peer.info, (int)s.glyphs[a], (int)s.glyphs[b]);
        EXPECT_EQ(kern(a, b), peer_value) << p;
        kerned += peer_value != 0;
    }
    EXPECT_GT(kerned, 8u);
}

TEST_F(DejaVuFace, ShapesAndAdvances) {
    FontScratch scratch;
    MsdfShape shape = {};
    EXPECT_NE(stb_face_load_shape(&face.font, stb_face_glyph_index(&face.font, 'A'), &shape, scratch.get()), 0);
    MsdfShape space = {};
    EXPECT_EQ(stb_face_load_shape(&face.font, stb_face_glyph_index(&face.font, ' '), &space, scratch.get()), 0);
    // Advances must equal stb_truetype's hmtx values; U+4E2D maps to glyph 0 here, so its case
    // compares glyph 0's advance.
    for (u32 cp : {(u32)'A', (u32)' ', (u32)'W', 0x4E2Du}) {
        u32 g = stb_face_glyph_index(&face.font, cp);
        int advance = 0, bearing = 0;
        stbtt_GetGlyphHMetrics(&peer.info, (int)g, &advance, &bearing);
        EXPECT_EQ(stb_face_glyph_advance(&face.font, g), advance) << cp;
    }
    EXPECT_EQ(stb_face_glyph_index(&face.font, 0x4E2D), 0u);  // no CJK in DejaVu Sans
}

TEST(FontFaceCollection, EveryFaceOfTheCollectionOpens) {
    std::vector<u8> bytes = read_file(WQY_MICROHEI_PATH);
    if (bytes.empty()) GTEST_SKIP() << "WenQuanYi Micro Hei is not installed";
    // A .ttc stores its face count as a big-endian 32-bit value at offset 8; every face must pass
    // the check, open and map U+4E00, and an index equal to the count is refused.
    u32 faces = (u32)bytes[8] << 24 | (u32)bytes[9] << 16 | (u32)bytes[10] << 8 | bytes[11];
    ASSERT_GE(faces, 2u);
    for (u32 i = 0; i < faces; ++i) {
        u32 offset = 0;
        EXPECT_TRUE(otf_face_check(bytes.data(), (u32)bytes.size(), i, &offset)) << i;
        Face f;
        EXPECT_TRUE(f.open(bytes, i)) << i;
        EXPECT_NE(stb_face_glyph_index(&f.font, 0x4E00), 0u) << i;
    }
    u32 offset = 0;
    EXPECT_FALSE(otf_face_check(bytes.data(), (u32)bytes.size(), faces, &offset));
}

TEST(OutlineList, GrowsByDoublingUpToItsLimit) {
    FontScratch scratch;
    OutlineList list;
    // A limit of 0 starts at capacity 256; one move and 299 lines make 300 points, so it doubles
    // once to 512.
    os_outline_init(&list, scratch.get(), 0);
    EXPECT_EQ(list.capacity, 256u);
    os_outline_move_to(&list, 1.5f, 2.5f);
    for (u32 i = 1; i < 300; ++i) os_outline_line_to(&list, (f32)i, 0);
    EXPECT_EQ(list.count, 300u);
    EXPECT_EQ(list.capacity, 512u);
    EXPECT_EQ(list.points[0].kind, (u32)MSDF_OUTLINE_MOVE);
    EXPECT_EQ(list.points[0].point.x, 1.5);
    EXPECT_EQ(list.points[299].point.x, 299.0);

    OutlineList capped;
    // A limit of 300 caps both capacity and count at 300 though 400 lines are appended.
    os_outline_init(&capped, scratch.get(), 300);
    for (u32 i = 0; i < 400; ++i) os_outline_line_to(&capped, (f32)i, 0);
    EXPECT_EQ(capped.capacity, 300u);
    EXPECT_EQ(capped.count, 300u);

    OutlineList empty = {};
    // A zeroed list with only an allocator grows to 8 on its first point; a quadratic keeps its
    // control in control1 and leaves control2 zero.
    empty.allocator = scratch.get();
    os_outline_quad_to(&empty, 1, 2, 3, 4);
    os_outline_cubic_to(&empty, 5, 6, 7, 8, 9, 10);
    EXPECT_EQ(empty.capacity, 8u);
    const MsdfOutlinePoint& q = empty.points[0];
    EXPECT_EQ(q.kind, (u32)MSDF_OUTLINE_QUADRATIC);
    EXPECT_EQ(q.control1.x, 1.0);
    EXPECT_EQ(q.control2.x, 0.0);
    EXPECT_EQ(q.point.y, 4.0);
    const MsdfOutlinePoint& c = empty.points[1];
    EXPECT_EQ(c.kind, (u32)MSDF_OUTLINE_CUBIC);
    EXPECT_EQ(c.control2.y, 8.0);
    EXPECT_EQ(c.point.x, 9.0);
}

}  // namespace

// ---- faces whose tables are too short for what the outline reader reads in them ----

namespace {

// cmap format 4 mapping 'A' to glyph 1, with the search values of its two segments.
std::vector<u8> cmap4_A() {
    Be s;
    // Format 4, length 32, language 0 and the segment header; then endCode 0x41, 0xFFFF,
    // reservedPad, startCode 0x41, 0xFFFF, idDelta 1 - 0x41 (mapping 0x41 to 1) and 1 (wrapping
    // 0xFFFF to 0), and idRangeOffset 0, 0: 14 + 4 + 2 + 4 + 4 + 4 = 32 bytes.
    s.w16(4).w16(32).w16(0).w16(4).w16(4).w16(1).w16(0);  // segCountX2 4, searchRange 4, selector 1, shift 0
    s.w16(0x41).w16(0xFFFF).w16(0).w16(0x41).w16(0xFFFF).s16(1 - 0x41).w16(1).w16(0).w16(0);
    return otf_cmap({{{3, 1}, s.b}});
}

// unitsPerEm 1000 sits at offset 18 and indexToLocFormat at 50 in a 54-byte table; format 0 means
// short loca entries holding offsets divided by two.
std::vector<u8> head_table(u32 loca_format) { return Be().w32(0x00010000).zeros(14).w16(1000).zeros(30).w16(loca_format).w16(0).b; }

// Glyph 1 is a triangle: one contour of three on-curve points with positive short deltas.
std::vector<u8> triangle() {
    // One contour ending at point 2, a zero bounding box, no instructions, three flags 0x37 (on
    // curve, short positive x and y) and deltas giving (0,0), (100,0), (100,100); the pad byte
    // makes 24 bytes, and byte 10 is the high byte of endPtsOfContours, byte 13 the low byte of
    // instructionLength.
    return Be().s16(1).zeros(8).w16(2).w16(0).bytes({0x37, 0x37, 0x37}).bytes({0, 100, 0}).bytes({0, 0, 100}).zeros(1).b;
}

// A TrueType face of two glyphs, its tables in the order given by `order` (the last lies at the end
// of the file, so that a read past it leaves the bytes).
OtfTables truetype_tables(const std::vector<u8>& glyph1) {
    // Short offsets: glyph 0 spans 0 to 0 and is empty, glyph 1 spans the whole glyf.
    std::vector<u8> loca = Be().w16(0).w16(0).w16((u32)glyph1.size() / 2).b;
    return {{"cmap", cmap4_A()},
            {"head", head_table(0)},
            {"hhea", otf_hhea(800, -200, 0, 2)},
            {"hmtx", Be().w16(500).w16(0).w16(600).w16(0).b},
            {"maxp", otf_maxp(2)},
            {"loca", loca},
            {"glyf", glyph1}};
}

std::vector<u8> prefix(std::vector<u8> v, size_t n) {
    v.resize(n);
    return v;
}

std::vector<u8> with_last(OtfTables tables, const char* tag, std::vector<u8> bytes) {
    // The named table is moved to the end and the padding after it to a multiple of four is cut,
    // for example one byte after a 3-byte table, so any read past its end leaves the file.
    for (size_t i = 0; i < tables.size(); ++i)
        if (tables[i].first == tag) tables.erase(tables.begin() + (long)i);
    tables.push_back({tag, bytes});
    std::vector<u8> face = otf_face(tables);
    face.resize(face.size() - ((4 - bytes.size() % 4) % 4));  // no padding after the last table
    return face;
}

}  // namespace

TEST(FontFace, CheckRefusesTablesTheReaderWouldReadPast) {
    // The unedited face must open and load glyph 1, so each refusal below comes from the one
    // replaced table.
    OtfTables good = truetype_tables(triangle());
    Be wide_cmap12;
    wide_cmap12.w16(12).w16(0).w32(28).w32(0).w32(1000).w32(0x41).w32(0x41).w32(1);
    Be bad_search;
    bad_search.bytes(cmap4_A());
    bad_search.set16(12 + 8, 64);  // searchRange of 32 segments
    Be past_range;
    past_range.bytes(cmap4_A());
    past_range.set16(12 + 14 + 3 * 4 + 2 * 2, 400);  // idRangeOffset of 'A' far past the table
    // In order: head cut to 20 bytes, a 4-byte maxp, hhea cut before numberOfHMetrics, one long
    // metric for two glyphs, 40 cmap records in 12 bytes, a record 4000 bytes in, three subtables
    // that overrun, a picked format 2, a loca of one entry where two glyphs need three, and a loca
    // ending 1800 bytes into a 24-byte glyf.
    struct Case { const char* name; const char* tag; std::vector<u8> table; const char* message; } cases[] = {
        {"head of 20 bytes", "head", prefix(head_table(0), 20),
         "otf_face_check: table 'head' is shorter than 54 bytes; the face is refused"},
        {"maxp without its glyph count", "maxp", Be().w32(0x5000).b,
         "otf_face_check: table 'maxp' is shorter than 6 bytes; the face is refused"},
        {"hhea without numberOfHMetrics", "hhea", prefix(otf_hhea(800, -200, 0, 2), 20),
         "otf_face_check: table 'hhea' is shorter than 36 bytes; the face is refused"},
        {"hmtx of one long metric for two", "hmtx", Be().w16(500).w16(0).b,
         "otf_face_check: table 'hmtx' is shorter than its long metrics; the face is refused"},
        {"cmap of 40 records in 12 bytes", "cmap", Be().w16(0).w16(40).w16(3).w16(1).w32(12).b,
         "otf_face_check: table 'cmap' has records past its end; the face is refused"},
        {"cmap subtable past the table", "cmap", Be().w16(0).w16(1).w16(3).w16(1).w32(4000).b,
         "otf_face_check: table 'cmap' points at a subtable past its end; the face is refused"},
        {"format 12 of 1000 groups holding one", "cmap", otf_cmap({{{3, 10}, wide_cmap12.b}}),
         "otf_face_check: table 'cmap' has a subtable that runs past its end; the face is refused"},
        {"format 4 with a wrong searchRange", "cmap", bad_search.b,
         "otf_face_check: table 'cmap' has a subtable that runs past its end; the face is refused"},
        {"format 4 with an idRangeOffset past the table", "cmap", past_range.b,
         "otf_face_check: table 'cmap' has a subtable that runs past its end; the face is refused"},
        {"format 2 picked", "cmap", otf_cmap({{{3, 1}, Be().w16(2).zeros(600).b}}),
         "otf_face_check: table 'cmap' maps code points with a subtable format the reader cannot read; the face is refused"},
        {"loca of one entry", "loca", Be().w16(0).b,
         "otf_face_check: table 'loca' is shorter than the glyph count needs; the face is refused"},
        {"loca past glyf", "loca", Be().w16(0).w16(0).w16(900).b,
         "otf_face_check: table 'loca' points past the end of 'glyf'; the face is refused"},
    };
    {
        Face f;
        ASSERT_TRUE(f.open(with_last(good, "glyf", triangle())));
        FontScratch scratch;
        MsdfShape shape = {};
        EXPECT_EQ(stb_face_glyph_index(&f.font, 'A'), 1u);
        EXPECT_NE(stb_face_load_shape(&f.font, 1, &shape, scratch.get()), 0);
    }
    for (Case& c : cases) {
        LogCapture log;
        Face f;
        EXPECT_FALSE(f.open(with_last(good, c.tag, c.table))) << c.name;
        EXPECT_TRUE(log.has("font", c.message)) << c.name;
    }
}

// Glyphs whose outline runs past their range, or that contain themselves, have no shape; the face
// still opens and its other glyphs load.
TEST(FontFace, GlyphsRunningPastTheirDataHaveNoShape) {
    // The composites below have numberOfContours -1, flags 0 and then a glyph index and two byte
    // arguments.
    std::vector<u8> many_points = triangle();
    many_points[10] = 0x10;  // the contour ends at point 4099
    std::vector<u8> long_instructions = triangle();
    long_instructions[13] = 200;
    std::vector<u8> self = Be().s16(-1).zeros(8).w16(0x0000).w16(1).w16(0).b;  // glyph 1 holds glyph 1
    std::vector<u8> past_count = Be().s16(-1).zeros(8).w16(0x0000).w16(7).w16(0).b;  // glyph 7 of 2
    // One contour of a single point off the curve: the reader takes a contour's start from the
    // point after an off-curve first point, and there is none.
    std::vector<u8> lone_off_curve = Be().s16(1).zeros(8).w16(0).w16(0).bytes({0x36, 5, 5}).zeros(1).b;
    // Flag 0x36 is the triangle's 0x37 without the on-curve bit.
    struct Case { const char* name; std::vector<u8> glyph; } cases[] = {
        {"4100 points", many_points}, {"200 bytes of instructions", long_instructions},
        {"a composite of itself", self}, {"a component past the glyph count", past_count},
        {"a last contour of one off-curve point", lone_off_curve}};
    for (Case& c : cases) {
        Face f;
        // Each glyph is the last table, so nothing follows it in the file; the face must still
        // open, and glyph 5, past maxp's count of 2, must fail too.
        ASSERT_TRUE(f.open(with_last(truetype_tables(c.glyph), "glyf", c.glyph))) << c.name;
        FontScratch scratch;
        MsdfShape shape = {};
        EXPECT_EQ(stb_face_load_shape(&f.font, 1, &shape, scratch.get()), 0) << c.name;
        EXPECT_EQ(stb_face_load_shape(&f.font, 5, &shape, scratch.get()), 0) << c.name;  // past the glyph count
    }
}

// A CFF face: its indexes, dictionaries and CharStrings must lie inside the table.
TEST(FontFace, CheckRefusesACffWhoseIndexesLeaveTheTable) {
    // Each INDEX is a 16-bit count, an offset size, count + 1 offsets from 1, then data. The Top
    // DICT holds a 4-byte integer (prefix 29) and operator 17, the CharStrings offset; the bytes
    // before CharStrings add to 4 + 6 + 11 + 2 + 2 = 25, so cff(25) points at the index and
    // cff(2500) past the table. CharStrings holds two glyphs, each a lone endchar (14).
    auto cff = [](u32 charstrings) {
        Be c;
        c.bytes({1, 0, 4, 1});
        c.w16(1).bytes({1, 1, 2}).bytes({'A'});                              // Name INDEX
        c.w16(1).bytes({1, 1, 7}).bytes({29}).w32(charstrings).bytes({17});  // Top DICT INDEX
        c.w16(0).w16(0);                                                     // String and Global Subr INDEXes
        c.w16(2).bytes({1, 1, 2, 3}).bytes({14, 14});                        // CharStrings: two endchar
        return c.b;
    };
    OtfTables tables = {{"cmap", cmap4_A()}, {"head", head_table(0)}, {"hhea", otf_hhea(800, -200, 0, 2)},
                        {"hmtx", Be().w16(500).w16(0).w16(600).w16(0).b}, {"maxp", otf_maxp(2)}};
    std::vector<u8> good = with_last(tables, "CFF ", cff(25));
    // 'OTTO' marks CFF outlines; this face has no glyf or loca.
    good[0] = 'O', good[1] = 'T', good[2] = 'T', good[3] = 'O';
    u32 offset = 0;
    EXPECT_TRUE(otf_face_check(good.data(), (u32)good.size(), 0, &offset));
    // Glyph 1 is the second CharString; glyph 2 lies past the two.
    EXPECT_TRUE(otf_glyph_inside(FaceSpan{good.data(), (u32)good.size()}, 0, 1));
    EXPECT_FALSE(otf_glyph_inside(FaceSpan{good.data(), (u32)good.size()}, 0, 2));
    std::vector<u8> bad = with_last(tables, "CFF ", cff(2500));
    bad[0] = 'O', bad[1] = 'T', bad[2] = 'T', bad[3] = 'O';
    LogCapture log;
    EXPECT_FALSE(otf_face_check(bad.data(), (u32)bad.size(), 0, &offset));
    EXPECT_TRUE(log.has("font", "otf_face_check: table 'CFF ' has its CharStrings index past its end; the face is refused"));
}
