// The OpenType readers on any bytes. The first byte picks the face index (0 to 3); the rest is the
// font file, held in a buffer of exactly its size so that any read past it is caught. Must hold: a
// face that passes the check has its directory and every table inside the bytes; a table found lies
// inside; the listed code points ascend strictly, within 0..0xFFFF unless format 12 was picked (which
// lists none past 0x10FFFF and no surrogates); and the kerning extracted for a set of slots (with a
// glyph id shared by two slots) keeps every class inside its declared counts and gives back,
// through its class matrix and exceptions, exactly the pair list's value of every slot pair. A face that passes the check also opens in the outline
// reader, maps code points and loads its first glyphs without a read outside its bytes (the
// sanitizer stops the run on one) and in bounded time (a glyph that contains itself is refused).
#include <string.h>

#include <vector>

#include "engine/font/font_internal.h"
#include "engine/font/font_runtime.h"
#include "fuzz_support.h"
#include "lib/allocator_arena_native.h"
#include "lib/thread_context.h"

static u32 be16(const u8* p) { return (u32)p[0] << 8 | p[1]; }
static u32 be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static u32 any_glyph(void*, u32 cp) { return cp % 3 != 0; }

static i32 clamp16(i32 v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

static i32 pair_value(const KernPairList* p, u32 first, u32 second) {
    u32 key = first << 16 | second, lo = 0, hi = p->pair_count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (p->pairs[mid].key < key) lo = mid + 1;
        else hi = mid;
    }
    return lo < p->pair_count && p->pairs[lo].key == key ? p->pairs[lo].value : 0;
}

static i32 table_value(const KernTables* t, u32 a, u32 b) {
    for (u32 i = 0; i < t->exception_count; ++i)
        if (t->exceptions[i].first == a && t->exceptions[i].second == b) return t->exceptions[i].value;
    u32 c1 = t->class1[a], c2 = t->class2[b];
    if (c1 == 0 || c2 == 0 || c1 >= t->class1_count) return 0;
    for (u32 e = t->row_offset[c1]; e < t->row_offset[c1 + 1]; ++e)
        if (t->matrix[e].class2 == c2) return t->matrix[e].value;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    if (size < 1 || size > 1 << 22) return 0;
    static Arena* arena = arena_create(KX_GB(1), 0);
    arena_reset(arena);
    Allocator alloc;
    allocator_from_arena(&alloc, arena);
    u32 face_index = data[0] & 3;
    std::vector<u8> file(data + 1, data + size);
    u8* bytes = file.empty() ? nullptr : file.data();
    u32 n = (u32)file.size();
    u32 face_offset = 0;
    if (!otf_face_check(bytes, n, face_index, &face_offset)) return 0;
    u32 tables = be16(&file[face_offset + 4]);
    FUZZ_CHECK(tables > 0 && face_offset + 12 + 16ull * tables <= n, "the directory lies inside");
    for (u32 i = 0; i < tables; ++i) {
        const u8* r = &file[face_offset + 12 + 16 * i];
        FUZZ_CHECK((u64)be32(r + 8) + be32(r + 12) <= n, "every table lies inside");
    }
    FaceSpan face = {bytes, n};
    const char* tags[] = {"cmap", "hhea", "OS/2", "GPOS", "kern", "maxp"};
    for (const char* tag : tags) {
        FaceSpan t = otf_find_table(face, face_offset, tag);
        FUZZ_CHECK(t.length == 0 || (t.bytes >= bytes && t.bytes + t.length <= bytes + n), "a table found lies inside");
    }
    static RuntimeFont font;
    font = RuntimeFont{};
    font.face_bytes = bytes;
    font.face_size = n;
    tctx_reset_scratch();
    if (font_face_init(&font, face_index)) {
        FUZZ_CHECK(font.face_offset == face_offset, "the reader opens the face the check found");
        for (u32 cp : {0x20u, 0x41u, 0x7Au, 0xE9u, 0x4E00u, 0xFFFFu, 0x1F600u}) (void)stb_face_glyph_index(&font, cp);
        for (u32 g = 0; g < 48; ++g) {
            MsdfShape shape = {};
            (void)stb_face_load_shape(&font, g, &shape, &alloc);
            tctx_reset_scratch();
        }
    }
    i32 ascent = 0, descent = 0, gap = 0;
    otf_vertical_metrics(bytes, n, face_offset, &ascent, &descent, &gap);
    FUZZ_CHECK(gap >= 0, "the line gap is never negative");

    static u32 codepoints[4096];
    FaceSpan cmap = otf_find_table(face, face_offset, "cmap");
    u32 format = 0;
    otf_cmap_pick_subtable(cmap, &format);
    FUZZ_CHECK(format == 0 || format == 4 || format == 12, "format 4 or 12, or none");
    u32 listed = otf_cmap_codepoints(cmap, any_glyph, nullptr, codepoints, 4096);
    FUZZ_CHECK(listed <= 4096, "the capacity holds");
    for (u32 i = 0; i < listed; ++i) {
        FUZZ_CHECK(codepoints[i] <= (format == 12 ? 0x10FFFFu : 0xFFFFu), "a code point of the subtable's range");
        FUZZ_CHECK(format != 12 || codepoints[i] < 0xD800 || codepoints[i] > 0xDFFF, "format 12 lists no surrogate");
        FUZZ_CHECK(any_glyph(nullptr, codepoints[i]) != 0, "only code points with a glyph");
        FUZZ_CHECK(i == 0 || codepoints[i - 1] < codepoints[i], "code points ascend");
    }

    // Slots: glyph ids 0..39, glyph 3 twice, and one id no face has.
    u32 glyphs[42];
    for (u32 i = 0; i < 40; ++i) glyphs[i] = i;
    glyphs[40] = 3;
    glyphs[41] = 70000;
    const u32 slots = 42;
    KernPairList pairs = otf_kern_pairs(face, face_offset, glyphs, slots, &alloc);
    for (u32 i = 1; i < pairs.pair_count; ++i) FUZZ_CHECK(pairs.pairs[i - 1].key < pairs.pairs[i].key, "pairs ascend");
    for (u32 i = 0; i < pairs.pair_count; ++i) FUZZ_CHECK(pairs.pairs[i].value != 0, "no zero pair");
    KernTables t = otf_kern_extract(bytes, n, face_offset, glyphs, slots, &alloc);
    FUZZ_CHECK(t.row_offset && t.row_offset[0] == 0, "row 0 starts the matrix");
    if (t.class1_count) FUZZ_CHECK(t.row_offset[t.class1_count] == t.matrix_count, "the rows cover the matrix");
    for (u32 a = 0; a < slots; ++a) {
        // What the runtime's range check asks of an index built from these tables.
        FUZZ_CHECK(t.class1[a] == 0 || t.class1[a] < t.class1_count, "first classes lie inside the matrix");
        FUZZ_CHECK(t.class2[a] == 0 || t.class2[a] < t.class2_count, "second classes lie inside the matrix");
    }
    for (u32 e = 0; e < t.matrix_count; ++e)
        FUZZ_CHECK(t.matrix[e].class2 > 0 && t.matrix[e].class2 < t.class2_count, "matrix columns lie inside");
    for (u32 i = 1; i < t.exception_count; ++i) {
        const MsdfKernException &p = t.exceptions[i - 1], &q = t.exceptions[i];
        FUZZ_CHECK(p.first < q.first || (p.first == q.first && p.second < q.second), "exceptions ascend");
    }
    for (u32 a = 0; a < slots; ++a)
        for (u32 b = 0; b < slots; ++b) {
            bool known = glyphs[a] < pairs.glyph_count && glyphs[b] < pairs.glyph_count;
            i32 want = known ? clamp16(pair_value(&pairs, glyphs[a], glyphs[b])) : 0;
            FUZZ_CHECK(table_value(&t, a, b) == want, "matrix and exceptions reproduce every pair");
        }
    return 0;
}
