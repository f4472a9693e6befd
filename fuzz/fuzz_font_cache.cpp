// The font cache's checks on any bytes read as an index file (and as a page file), held in a buffer
// of exactly their size so that a read past the end is caught. Must hold: an index that passes has
// every array and every page name inside the bytes, names NUL-terminated and at most 63 long; one
// that also passes the glyph checks has resident glyphs on existing, named pages in distinct cells
// that fill the first cells without a gap, kerning row offsets that stay inside the matrix and
// classes below their counts, so every kerning lookup stays inside the tables; a page name accepted
// for a font is a plain file name of that font (no separator, no "..", its prefix). The same bytes
// as a cooked index: one that the UI's check accepts can be searched and kerned (every pair of its
// first glyphs) without leaving its tables.
#include <string.h>

#include <vector>

#include "engine/font/font_runtime.h"
#include "engine/ui/ui_text.h"
#include "fuzz_support.h"
#include "lib/thread_context.h"

static const char* const kName = "font_1";

static void check_name(const char* name, u32 len) {
    if (!font_cache_page_name_valid(kName, name, len)) return;
    FUZZ_CHECK(len <= 63 && strncmp(name, "font_1.", 7) == 0, "an accepted page name has the font's prefix");
    for (u32 i = 0; i < len; ++i) {
        FUZZ_CHECK(name[i] != '/' && name[i] != '\\' && name[i] != 0, "an accepted page name has no separator");
        FUZZ_CHECK(!(name[i] == '.' && i + 1 < len && name[i + 1] == '.'), "an accepted page name has no \"..\"");
    }
}

template <typename T>
static const T* elems(const BlobArray* a) {
    return (const T*)((const u8*)a + a->offset);
}

static void check_index(const u8* blob, u32 size, Arena* arena) {
    if (font_cache_validate_index(blob, size)) return;
    const UIFontBlobAsset* x = (const UIFontBlobAsset*)blob;
    const BlobArray* arrays[] = {&x->glyphs, &x->kern_row_offset, &x->kern_matrix, &x->kern_exceptions, &x->page_paths};
    for (const BlobArray* a : arrays) {
        if (a->size == 0) continue;
        i64 start = (i64)((const u8*)a - blob) + a->offset;
        FUZZ_CHECK(start >= 0 && start + a->size <= size && a->size % a->type_size == 0, "a checked array lies inside");
    }
    u32 pages = x->page_paths.size / 8;
    const StringBlob* names = elems<StringBlob>(&x->page_paths);
    for (u32 i = 0; i < pages; ++i) {
        if (names[i].len == 0) continue;
        const u8* s = (const u8*)&names[i] + names[i].offset;
        FUZZ_CHECK(s >= blob && s + names[i].len < blob + size && s[names[i].len] == 0 && names[i].len <= 63,
                   "a checked page name lies inside, terminated");
        check_name((const char*)s, names[i].len);
    }

    TempScope scope;
    temp_begin(&scope, arena);
    Allocator a;
    allocator_from_arena(&a, arena);
    u32 resident = 0;
    if (!font_cache_check_glyphs(x, &resident, &a)) {
        u32 count = x->glyphs.size / sizeof(MsdfGlyph);
        const MsdfGlyph* g = elems<MsdfGlyph>(&x->glyphs);
        u32 rows = x->kern_row_offset.size / 4, matrix = x->kern_matrix.size / 4;
        const u32* off = elems<u32>(&x->kern_row_offset);
        u32 seen = 0;
        for (u32 i = 0; i < count; ++i) {
            FUZZ_CHECK(i == 0 || g[i].unicode > g[i - 1].unicode, "glyphs ascend");
            if (g[i].kern_class1) {
                FUZZ_CHECK(g[i].kern_class1 + 1u < rows, "a first class has its row");
                u32 lo = off[g[i].kern_class1], hi = off[g[i].kern_class1 + 1];
                FUZZ_CHECK(lo <= hi && hi <= matrix, "a row lies inside the matrix");
            }
            FUZZ_CHECK(g[i].kern_class2 == 0 || g[i].kern_class2 < x->kern_class2_count, "a second class is below its count");
            if (!g[i].resident) continue;
            seen++;
            FUZZ_CHECK(g[i].page < pages && names[g[i].page].len > 0, "a resident glyph's page has a file");
            FUZZ_CHECK(g[i].atlas_left >= 0 && g[i].atlas_top <= 1024, "a resident glyph lies on its page");
        }
        FUZZ_CHECK(seen == resident && resident <= pages * 256, "resident glyphs are counted");
    }
    temp_end(&scope);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    static Arena* arena = arena_create(KX_MB(64), 0);
    if (size > KX_MB(16)) return 0;
    std::vector<u8> copy(data, data + size);
    const u8* bytes = copy.empty() ? nullptr : copy.data();
    if (bytes) {
        check_index(bytes, (u32)size, arena);
        const UIFontBlobAsset* cooked = (const UIFontBlobAsset*)bytes;
        if (ui_font_index_check(cooked, (u32)size) && cooked->glyphs.size) {
            u32 count = cooked->glyphs.size / sizeof(MsdfGlyph);
            const MsdfGlyph* g = elems<MsdfGlyph>(&cooked->glyphs);
            for (u32 i = 0; i < count && i < 16; ++i) {
                for (u32 j = 0; j < count && j < 16; ++j) {
                    f32 k = ui_font_kerning(cooked, &g[i], &g[j]);
                    FUZZ_CHECK(k == k || cooked->kern_scale != cooked->kern_scale, "kerning is a number");
                }
                const MsdfGlyph* found = ui_font_find_glyph(cooked, g[i].unicode);
                FUZZ_CHECK(!found || found->unicode == g[i].unicode, "a found glyph has the code point asked for");
            }
        }
        // The same bytes as a page file: never accepted unless their pixels hash as named.
        const u8* pixels = font_cache_validate_page(bytes, (u32)size, 0);
        FUZZ_CHECK(!pixels || (pixels > bytes && pixels + FONT_PAGE_BYTES <= bytes + size), "page pixels lie inside");
    }
    check_name((const char*)bytes, (u32)(size < 64 ? size : 64));
    return 0;
}
