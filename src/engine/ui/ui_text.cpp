// UI text: font resolution, glyph lookup, kerning, measuring, glyph staging and text run drawing.
#include "engine/ui/ui_text.h"
#include "engine/ui/ui_text_shadow.h"

#include <math.h>
#include <string.h>

#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu_bindings.h"
#include "engine/gpu/gpu_buffer.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_frame.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_texture.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/ui/ui_font_family.h"
#include "engine/ui/ui_system.h"
#include "lib/log.h"
#include "lib/thread_context.h"
#include "lib/unicode.h"

// Turns text into positioned glyph quads and draws them. A packed font reference resolves to a
// font slot, family and style. Each slot's lookup tables (Latin and BMP glyph tables, ASCII
// kerning, an exception bitmask and a dense class matrix) are built on first use in the UI
// system's arena and cached on the slot. Measuring and staging both walk UTF-8 through glyph_at,
// which tries fallback fonts, and both apply kerning only between glyphs of one font. Staging
// writes records into ui->glyph_staging with a key of slot index and atlas page. ui_draw_text
// reserves staging, stages the optional ellipsis and the text, then flushes: records are grouped
// by key, appended to the GPU glyph buffer, and drawn in layers (shadows, outline, fill, or
// coverage alone).
enum : u32 { UI_REPLACEMENT_GLYPH = 0xFFFD, UI_ELLIPSIS_BYTES = 3 };
static const char k_ellipsis[] = "\xE2\x80\xA6";  // U+2026

// ---------------------------------------------------------------------------------------------
// Fonts, glyphs and kerning

UIFontContext ui_font_resolve(UISystem* ui, u32 ref, u32* slot_index) {
    // Only the low 16 bits matter. With bit 15 set they name a family (bits 9 to 14, where 63
    // picks the system family), a weight nibble (bits 0 to 3) and the two style fields at bits 4
    // and 5 to 8. With bit 15 clear they are a slot index. Example: 0x8000 | 2<<9 | 7 is family 2
    // at weight 700.
    UIFontContext ctx = {};
    u32 s = ref & 0xFFFF;
    if (s & 0x8000) {
        u32 family_index = s >> 9 & 63;
        UIFontFamilyHandle fh = 0;
        UIFontFamily* family = nullptr;
        if (family_index == 63) {
            fh = ui_system_font_family(ui);
            family = ui_font_family_get(ui, fh);
        } else {
            family = ui_font_family_at(ui, family_index, &fh);
        }
        // A zero weight nibble means 400, so nibble 7 gives 700 and nibble 0 gives 400.
        u32 weight = (s & 15) ? (s & 15) * 100 : 400;
        u32 key = ui_font_style_make(weight, (s >> 4) & 1, (s >> 5) & 15);
        // A family reference whose style has no live font falls through to slot 0 below, not to a
        // slot derived from its bits.
        s = 0;
        UIFontStyleEntry* e = family ? ui_family_style(ui, family, key) : nullptr;
        // A handle whose upper 32 bits are zero counts as empty here. The low 32 bits are the slot
        // index.
        if (e && (e->font >> 32)) {
            ctx.style = e;
            ctx.family = family;
            ctx.family_handle = fh;
            s = (u32)e->font;
            UIFontSlot* slot = ui_font_slot_at(ui, s);
            // A slot not yet tied to a family records this one, so that later direct references to
            // the slot find their style through the block below.
            if (slot && (slot->family >> 32) == 0) {
                slot->family = fh;
                slot->style = ui_font_style_key(e);
            }
        }
    }
    if (slot_index) *slot_index = s;
    UIFontSlot* slot = ui_font_slot_at(ui, s);
    // A slot without an index blob is unusable, and ctx.slot stays null, which every caller treats
    // as nothing to measure or draw.
    if (slot && slot->index) ctx.slot = slot;
    // For a direct slot reference, the style comes from the family the slot recorded. A slot with
    // no family uses the system family with key 400.
    if (ctx.slot && !ctx.style) {
        UIFontFamilyHandle fh = ctx.slot->family;
        u32 key = ctx.slot->style;
        if ((fh >> 32) == 0) {
            fh = ui_system_font_family(ui);
            key = 400;
        }
        UIFontFamily* family = ui_font_family_get(ui, fh);
        UIFontStyleEntry* e = family ? ui_family_style(ui, family, key) : nullptr;
        if (e) {
            ctx.family = family;
            ctx.family_handle = fh;
            ctx.style = e;
        }
    }
    return ctx;
}

// An index's arrays, type-checked once (with the blob layer's fatal checks) and then read directly.
struct FontTables {
    const UIFontBlobAsset* index;
    const MsdfGlyph* glyphs;
    u32 glyph_count;
    const MsdfKernException* exceptions;
    u32 exception_count;
    // Row offsets into `matrix`: class1 c owns entries rows[c] up to rows[c + 1].
    const u32* rows;
    u32 row_count;
    const MsdfKernMatrixEntry* matrix;
    u32 matrix_count;
    const u32* latin;          // glyph slot + 1 of code points below 256, or null
    const i16* ascii_kerning;  // [128 x 128] font units, or null
    u32* const* bmp;           // [256] blocks of glyph slot + 1 over the BMP, or null
    const u64* kern_firsts;    // bit per glyph: first glyph of an exception, or null
    const i16* kern_classes;   // [class1 x class2] font units, or null
};

// Fills only the blob arrays. The direct-table pointers stay null, so lookups through these tables
// fall back to binary searches.
static FontTables font_tables(const UIFontBlobAsset* index) {
    FontTables t = {};
    t.index = index;
    t.glyphs = BLOB_ARRAY_GET(MsdfGlyph, &index->glyphs, &t.glyph_count);
    t.exceptions = BLOB_ARRAY_GET(MsdfKernException, &index->kern_exceptions, &t.exception_count);
    t.rows = BLOB_ARRAY_GET(u32, &index->kern_row_offset, &t.row_count);
    t.matrix = BLOB_ARRAY_GET(MsdfKernMatrixEntry, &index->kern_matrix, &t.matrix_count);
    return t;
}

// Binary searches over unique, ascending keys, written without branches on the comparisons: the
// code points of a text are unpredictable, and mispredicted halvings would cost more than the reads.
static const MsdfGlyph* tables_search(const FontTables* t, u32 cp) {
    // base always points at the last key known to be <= cp. Keys 10,20,30,40,50 and cp 30: n=5
    // moves to 30 and leaves n=3, then 40 > 30 keeps it (n=2), then 40 > 30 again (n=1). That ends
    // on 30, which matches.
    const MsdfGlyph* base = t->glyphs;
    u32 n = t->glyph_count;
    if (n == 0) return nullptr;
    while (n > 1) {
        u32 half = n / 2;
        base = base[half].unicode <= cp ? base + half : base;
        n -= half;
    }
    // A cp below every key leaves base on the first glyph, and this equality test rejects it.
    return base->unicode == cp ? base : nullptr;
}

static inline const MsdfGlyph* tables_find(const FontTables* t, u32 cp) {
    // Entries hold glyph slot + 1, so 0 means no glyph. When the Latin table exists, code points
    // below 256 are never searched.
    if (cp < 256 && t->latin) return t->latin[cp] ? &t->glyphs[t->latin[cp] - 1] : nullptr;
    if (cp < 0x10000 && t->bmp) {
        // A missing block means no glyph in those 256 code points, which is answered without a
        // search.
        const u32* block = t->bmp[cp >> 8];
        u32 slot = block ? block[cp & 255] : 0;
        return slot ? &t->glyphs[slot - 1] : nullptr;
    }
    return tables_search(t, cp);
}

// The exception of a glyph pair (glyph slots): true with its value in font units when there is one.
static b32 tables_exception(const FontTables* t, u32 first, u32 second, i32* value) {
    // Packing first above second makes one 64-bit key whose order is (first, second). The array
    // must be sorted that way and non-empty, since e is read after the loop, and the only caller
    // checks exception_count first.
    u64 key = (u64)first << 32 | second;
    const MsdfKernException* e = t->exceptions;
    u32 n = t->exception_count;
    while (n > 1) {
        u32 half = n / 2;
        e = ((u64)e[half].first << 32 | e[half].second) <= key ? e + half : e;
        n -= half;
    }
    if (((u64)e->first << 32 | e->second) != key) return 0;
    *value = e->value;
    return 1;
}

// The class matrix entry of two classes in font units, 0 when the row has none.
static i32 tables_class_pair(const FontTables* t, u32 c1, u32 c2) {
    // rows[c1 + 1] exists because the caller requires c1 + 1 < row_count.
    u32 end = KX_MIN(t->rows[c1 + 1], t->matrix_count);  // checked when the index was adopted; bounded again here
    // A linear scan of the row, where the first entry with class2 == c2 wins.
    for (u32 i = t->rows[c1]; i < end; ++i)
        if (t->matrix[i].class2 == c2) return t->matrix[i].value;
    return 0;
}

// Kerning of a glyph pair in font units: the exception, else the class matrix entry, else 0.
static inline i32 tables_kerning_units(const FontTables* t, const MsdfGlyph* a, const MsdfGlyph* b) {
    // Both glyphs must come from t->glyphs, because their slots are pointer differences from it.
    u32 first = (u32)(a - t->glyphs);
    i32 value = 0;
    // With the bitmask present, a first glyph whose bit is clear skips the exception search
    // entirely.
    if (t->exception_count && (!t->kern_firsts || (t->kern_firsts[first >> 6] >> (first & 63) & 1)) &&
        tables_exception(t, first, (u32)(b - t->glyphs), &value))
        return value;
    u32 c1 = a->kern_class1, c2 = b->kern_class2;
    // Class 0 means the glyph has no kerning class, so the pair kerns by 0.
    if (c1 == 0 || c2 == 0 || c1 >= t->index->kern_class1_count || c1 + 1 >= t->row_count) return 0;
    // Dense matrix, row-major by class1: class2_count 40, c1 3 and c2 5 read entry 125.
    if (t->kern_classes && c2 < t->index->kern_class2_count) return t->kern_classes[c1 * t->index->kern_class2_count + c2];
    return tables_class_pair(t, c1, c2);
}

static inline f32 tables_kerning(const FontTables* t, const MsdfGlyph* a, const MsdfGlyph* b) {
    // The OR of the two code points is below 128 only when both are. For 'A' (65) and 'V' (86) the
    // entry is 65<<7 | 86 = 8406. kern_scale turns font units into the per-size factor that
    // callers multiply by size.
    if (t->ascii_kerning && (a->unicode | b->unicode) < 128)
        return (f32)t->ascii_kerning[a->unicode << 7 | b->unicode] * t->index->kern_scale;
    return (f32)tables_kerning_units(t, a, b) * t->index->kern_scale;
}

// Whether `bytes` more fit the UI system's arena with room to spare for what the arena is for.
static b32 ui_arena_has_room(const UISystem* ui, u64 bytes) {
    // The arena must keep 4 MB free beyond `bytes` afterwards. If 5 MB are left, a 2 MB table
    // fails the test.
    return ui->arena->reserved - ui->arena->position > bytes + KX_MB(4);
}

// Direct glyph tables over the BMP: a block of 256 entries for each 256 code points that hold a
// glyph. Keys are unique and ascending, so a glyph's entry is the one a search would find.
static u32** make_bmp_glyphs(UISystem* ui, const FontTables* t) {
    // Counts distinct high bytes among BMP glyphs. Ascending keys keep each block's glyphs
    // adjacent, so each block counts once, and the loop stops at the first code point past the
    // BMP.
    u32 blocks = 0, last = ~0u;
    for (u32 i = 0; i < t->glyph_count && t->glyphs[i].unicode < 0x10000; ++i) {
        if (t->glyphs[i].unicode >> 8 != last) ++blocks;
        last = t->glyphs[i].unicode >> 8;
    }
    const u64 bytes = sizeof(u32*) * 256 + sizeof(u32) * 256 * (u64)blocks;
    if (!ui_arena_has_room(ui, bytes)) return nullptr;
    // The lookup treats a null block pointer as an empty block, and blocks are created only for
    // high bytes that hold glyphs.
    u32** table = (u32**)arena_alloc(ui->arena, sizeof(u32*) * 256, 16, 1);
    for (u32 i = 0; i < t->glyph_count; ++i) {
        u32 cp = t->glyphs[i].unicode;
        if (cp >= 0x10000) continue;
        if (!table[cp >> 8]) table[cp >> 8] = (u32*)arena_alloc(ui->arena, sizeof(u32) * 256, 16, 1);
        // Slot + 1, so 0 keeps meaning no glyph.
        table[cp >> 8][cp & 255] = i + 1;
    }
    return table;
}

// The glyphs that open some exception (most open none, and their pairs skip the search) and the
// class matrix as a table, first entry of a row winning as in the row's scan.
static void make_kerning_tables(UISystem* ui, UIFontSlot* slot, const FontTables* t) {
    // One bit per glyph, rounded up to whole words: 100 glyphs take 2 words, or 16 bytes.
    const u64 mask_bytes = sizeof(u64) * (((u64)t->glyph_count + 63) / 64);
    if (t->exception_count && ui_arena_has_room(ui, mask_bytes)) {
        u64* firsts = (u64*)arena_alloc(ui->arena, mask_bytes, 16, 1);
        for (u32 i = 0; i < t->exception_count; ++i)
            if (t->exceptions[i].first < t->glyph_count) firsts[t->exceptions[i].first >> 6] |= 1ull << (t->exceptions[i].first & 63);
        slot->kern_firsts = firsts;
    }
    const u32 class1 = t->index->kern_class1_count, class2 = t->index->kern_class2_count;
    const u64 table_bytes = sizeof(i16) * (u64)class1 * class2;
    // The dense table needs at least two classes on each side (class 0 is the no-class value) and
    // at most 512 KB. Classes of 300 x 400 take 240,000 bytes and qualify, while 600 x 500 take
    // 600,000 and do not.
    if (class1 < 2 || class2 < 2 || table_bytes > KX_KB(512) || !ui_arena_has_room(ui, table_bytes)) return;
    i16* table = (i16*)arena_alloc(ui->arena, table_bytes, 16, 1);
    for (u32 c1 = 1; c1 < class1 && c1 + 1 < t->row_count; ++c1) {
        u32 end = KX_MIN(t->rows[c1 + 1], t->matrix_count);
        // Scanning the row backwards lets earlier entries overwrite later ones, which matches
        // tables_class_pair returning the first match.
        for (u32 i = end; i-- > t->rows[c1];)
            if (t->matrix[i].class2 < class2) table[c1 * class2 + t->matrix[i].class2] = t->matrix[i].value;
    }
    slot->kern_classes = table;
}

// The tables of a slot's index with its direct tables, made once: glyphs of code points below 256
// and over the BMP, kerning of pairs below 128 (font units), the glyphs that open exceptions and
// the class matrix. A binary search over a large glyph array touches a cache line per step, and
// text is mostly Latin. The tables beyond the Latin glyphs are left out when the UI system's arena
// is short of room.
static FontTables slot_tables(UISystem* ui, UIFontSlot* slot) {
    FontTables t = font_tables(slot->index);
    // Built once per slot, keyed on latin_glyphs being null. With a null ui nothing is built and
    // only already cached tables are used. The Latin table is allocated without the room test.
    if (!slot->latin_glyphs && ui) {
        u32* latin = (u32*)arena_alloc(ui->arena, sizeof(u32) * 256, 16, 1);
        for (u32 cp = 0; cp < 256; ++cp) {
            // t has no direct tables yet, so this is the search path.
            const MsdfGlyph* g = tables_find(&t, cp);
            latin[cp] = g ? (u32)(g - t.glyphs) + 1 : 0;
        }
        slot->latin_glyphs = latin;
        const u64 bytes = sizeof(i16) * 128 * 128;
        if (ui_arena_has_room(ui, bytes)) {
            i16* kern = (i16*)arena_alloc(ui->arena, bytes, 16, 1);
            for (u32 a = 0; a < 128; ++a) {
                const MsdfGlyph* ga = latin[a] ? &t.glyphs[latin[a] - 1] : nullptr;
                for (u32 b = 0; ga && b < 128; ++b)
                    if (latin[b]) kern[a << 7 | b] = (i16)tables_kerning_units(&t, ga, &t.glyphs[latin[b] - 1]);
            }
            slot->ascii_kerning = kern;
        }
        slot->bmp_glyphs = make_bmp_glyphs(ui, &t);
        make_kerning_tables(ui, slot, &t);
    }
    // Copying the cached pointers means later calls get the direct tables without rebuilding them.
    t.latin = slot->latin_glyphs;
    t.ascii_kerning = slot->ascii_kerning;
    t.bmp = slot->bmp_glyphs;
    t.kern_firsts = slot->kern_firsts;
    t.kern_classes = slot->kern_classes;
    return t;
}

// Only the glyph array is set, so every call outside the Latin range, and inside it too, goes
// through the binary search.
const MsdfGlyph* ui_font_find_glyph(const UIFontBlobAsset* index, u32 cp) {
    u32 count = 0;
    const MsdfGlyph* g = BLOB_ARRAY_GET(MsdfGlyph, &index->glyphs, &count);
    FontTables t = {};
    t.glyphs = g;
    t.glyph_count = count;
    return tables_find(&t, cp);
}

// Without a slot there are no cached tables: ASCII kerning is skipped, and every pair with
// exceptions searches them.
f32 ui_font_kerning(const UIFontBlobAsset* index, const MsdfGlyph* a, const MsdfGlyph* b) {
    FontTables t = font_tables(index);
    return tables_kerning(&t, a, b);
}

// Rounds ties away from zero: 2.5 gives 3 and -2.5 gives -3.
static f32 round_half_away(f32 v) { return v < 0 ? -floorf(-v + 0.5f) : floorf(v + 0.5f); }

void ui_font_line_metrics(const UIFontBlobAsset* index, f32 size, f32* above, f32* below) {
    f32 L = index->metrics.line_height, A = index->metrics.ascender, D = index->metrics.descender;
    // The leading is the line height left over after ascender minus descender, in whole pixels,
    // and half of it goes above. With L 1.2, A 0.9, D -0.25 and size 20, the lead is 1 and the
    // ascent 18, so above is 18.5 and below is 1 + 18 + 5 - 18.5 = 5.5, totalling 24.
    f32 lead = round_half_away((L - (A - D)) * size);
    f32 a = round_half_away(A * size) + 0.5f * lead;
    *above = a;
    *below = lead + round_half_away(A * size) + round_half_away(-D * size) - a;
}

// Inclusive [first, last] code point ranges tested by ui_is_default_ignorable, ascending by first.
static constexpr u32 k_ignorable_ranges[][2] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFF8},   {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
};

// Bit per 256 code points of the BMP: some default-ignorable code point lies there. Text outside
// those blocks is answered without the range scan.
struct IgnorableBlocks {
    // 4 words x 64 bits = 256 bits, one per 256-code-point block of the BMP.
    u64 bits[4];
};

// Evaluated at compile time. A range past the BMP contributes no bits, because blocks from 256 up
// are skipped.
static constexpr IgnorableBlocks ignorable_blocks() {
    IgnorableBlocks b = {};
    for (const auto& r : k_ignorable_ranges)
        for (u32 block = r[0] >> 8; block <= (r[1] >> 8) && block < 256; ++block) b.bits[block >> 6] |= 1ull << (block & 63);
    return b;
}

b32 ui_is_default_ignorable(u32 cp) {
    // Nothing below 0xAD, the lowest range start, is ignorable.
    if (cp < 0xAD) return 0;
    static constexpr IgnorableBlocks blocks = ignorable_blocks();
    // cp >> 14 is the block's word and cp >> 8 & 63 its bit. 0x200B lands in word 0, bit 32. Code
    // points past the BMP always take the range scan.
    if (cp < 0x10000 && !(blocks.bits[cp >> 14] >> (cp >> 8 & 63) & 1)) return 0;
    for (const auto& r : k_ignorable_ranges)
        if (cp >= r[0] && cp <= r[1]) return 1;
    return 0;
}

// utf8_decode_at with the well-formed two- and three-byte sequences (most text beyond ASCII) read
// in place; everything else, four-byte and ill-formed sequences, goes to utf8_decode_at.
static inline u32 utf8_decode_two_three(const char* text, u32 length, u32 pos, u32* cp) {
    const u8* s = (const u8*)text + pos;
    // The caller guarantees pos < length, so s[0] is readable.
    u32 left = length - pos;
    // Leads 0xC2 to 0xDF exclude the overlong leads C0 and C1. C3 A9 decodes to (3<<6) | 0x29 =
    // 0xE9.
    if (s[0] >= 0xC2 && s[0] <= 0xDF && left >= 2 && (s[1] & 0xC0) == 0x80) {
        *cp = (s[0] & 0x1Fu) << 6 | (s[1] & 0x3Fu);
        return 2;
    }
    if ((s[0] & 0xF0) == 0xE0 && left >= 3 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
        u32 v = (s[0] & 0x0Fu) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
        // Overlong values below 0x800 and surrogates D800 to DFFF go to utf8_decode_at, which
        // decides what they become.
        if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
            *cp = v;
            return 3;
        }
    }
    return utf8_decode_at(text, length, pos, cp);
}

// The glyph of the code point at *pos (advanced past it) and its font, or null: invalid bytes,
// default-ignorable and non-printable code points no font of the fallback order has give none.
// `t` holds the primary font's tables.
static const MsdfGlyph* glyph_at(UISystem* ui, const UIFontContext* ctx, const FontTables* t, const char* text, u32 length,
                                 u32* pos, UIFontSlot** font) {
    // pos always advances, even when no glyph results, so callers' loops terminate.
    u32 cp = (u8)text[*pos];
    if (cp < 0x80) {
        *pos += 1;  // ASCII: itself, never default-ignorable
        // Without a primary slot nothing has a glyph, but bytes are still consumed.
        if (!ctx->slot) return nullptr;
    } else {
        *pos += utf8_decode_two_three(text, length, *pos, &cp);
        if (cp == UTF8_INVALID || ui_is_default_ignorable(cp) || !ctx->slot) return nullptr;
    }
    *font = ctx->slot;
    // The primary font comes first, and a fallback is consulted only when it lacks the code point.
    const MsdfGlyph* g = tables_find(t, cp);
    if (g) return g;
    // Fallback needs a resolved style, so a context without one never leaves its primary font.
    if (ctx->style) {
        u32 slot = 0;
        g = ui_font_glyph_fallback(ui, ctx, cp, &slot);
        UIFontSlot* other = g ? ui_font_slot_at(ui, slot) : nullptr;
        if (other) {
            *font = other;
            return g;
        }
    }
    // Printable code points, meaning everything but C0 controls, DEL and C1 controls, that no font
    // has show the primary font's missing glyph. Controls show nothing. *font stays the primary
    // slot.
    if ((cp >= 0x20 && cp <= 0x7E) || cp >= 0xA0) return tables_find(t, FONT_MISSING_GLYPH);
    return nullptr;
}

// Kerning of two glyphs of one font: the primary font's tables, or the fallback font's index.
static f32 pair_kerning(const UIFontContext* ctx, const FontTables* t, const UIFontSlot* font, const MsdfGlyph* a,
                        const MsdfGlyph* b) {
    // Callers pass two glyphs of `font`. A fallback font uses the search-based kerning on every
    // call.
    return font == ctx->slot ? tables_kerning(t, a, b) : ui_font_kerning(font->index, a, b);
}

// ---------------------------------------------------------------------------------------------
// Measuring

f32 ui_text_width(UISystem* ui, const UIFontContext* ctx, const char* text, u32 length, f32 size, f32 spacing, f32* above,
                  f32* below) {
    f32 x = 0.0f;
    const MsdfGlyph* prev = nullptr;
    UIFontSlot* prev_font = nullptr;
    UIFontSlot* metrics_font = ctx->slot;
    // A context with no slot measures zero width.
    if (!ctx->slot) return 0.0f;
    FontTables t = slot_tables(ui, ctx->slot);
    for (u32 pos = 0; pos < length;) {
        UIFontSlot* font = nullptr;
        const MsdfGlyph* g = glyph_at(ui, ctx, &t, text, length, &pos, &font);
        // A skipped code point breaks the kerning pair, so the glyphs around it are not kerned
        // together.
        if (!g) {
            prev = nullptr;
            continue;
        }
        // Size 16, advances 0.5, spacing 1 and a pair kerning of -0.05 give 9 + (-0.8) + 9 = 17.2
        // for two glyphs. Spacing follows every glyph, including the last.
        if (prev && prev_font == font) x += pair_kerning(ctx, &t, font, prev, g) * size;
        x += size * g->advance + spacing;
        prev = g;
        prev_font = font;
        // Both pointers must be given and already seeded. Each switch to a font other than the
        // last metrics font raises them to that font's line metrics, so a taller fallback font
        // makes the line taller.
        if (above && below && font != metrics_font) {
            f32 a = 0, b = 0;
            ui_font_line_metrics(font->index, size, &a, &b);
            *above = KX_MAX(*above, a);
            *below = KX_MAX(*below, b);
            metrics_font = font;
        }
    }
    return x;
}

f32 ui_measure_text_spaced(UISystem* ui, UIFontHandle font, const char* text, u32 length, f32 size, f32 spacing) {
    // A handle with zero upper bits counts as empty and resolves as reference 0.
    u32 ref = (font >> 32) ? (u32)font : 0;
    UIFontContext ctx = ui_font_resolve(ui, ref, nullptr);
    if (!ctx.slot) return 0.0f;
    return ui_text_width(ui, &ctx, text, length, size, spacing, nullptr, nullptr);
}

f32 ui_measure_text(UISystem* ui, UIFontHandle font, const char* text, u32 length, f32 size) {
    return ui_measure_text_spaced(ui, font, text, length, size, 0.0f);
}

Lyt_TextMeasurement* ui_measure_text_callback(Lyt_TextMeasurement* result, Lyt_StringSlice* text,
                                              Lyt_TextElementConfig* config, void* user) {
    *result = {};
    UISystem* ui = (UISystem*)user;
    if (!config || !ui) return result;
    UIFontContext ctx = ui_font_resolve(ui, config->fontId, nullptr);
    if (!ctx.slot) return result;
    f32 above = 0, below = 0;
    // Seeds the line height with the primary font. Only when lineHeight is 0 can fallback fonts
    // raise it during measuring.
    ui_font_line_metrics(ctx.slot->index, config->fontSize, &above, &below);
    u32 length = text && text->length > 0 ? (u32)text->length : 0;
    b32 own_height = config->lineHeight == 0.0f;
    f32 width = ui_text_width(ui, &ctx, length ? text->chars : "", length, config->fontSize, config->letterSpacing,
                              own_height ? &above : nullptr, own_height ? &below : nullptr);
    // The outline pads every side: width 100, height 24 and outline 2 give 104 x 28, with the
    // baseline pushed down by 2.
    f32 g = (f32)config->outlineWidth;
    if (g > 0) {
        result->width = width + 2 * g;
        result->height = above + below + 2 * g;
        result->baseline = above + g;
    } else {
        result->width = width;
        result->height = above + below;
        result->baseline = above;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Staging

static void write_glyph(UIGlyph* out, const MsdfGlyph* g, const UIFontAtlas* A, f32 pen_x, f32 baseline_y, f32 sx, f32 sy,
                        f32 dpr, const f32 basis[4]) {
    // Plane bounds are in ems and are scaled by size, then everything is multiplied by dpr for
    // device pixels. With plane_left 0.05, sx 20, pen_x 10 and dpr 2, x is (1 + 10) * 2 = 22. y
    // subtracts plane_top because screen y grows downward.
    out->x = (g->plane_left * sx + pen_x) * dpr;
    out->y = (baseline_y - g->plane_top * sy) * dpr;
    out->width = (g->plane_right - g->plane_left) * sx * dpr;
    out->height = (g->plane_top - g->plane_bottom) * sy * dpr;
    // Atlas pixel bounds divided by atlas size give normalized texture coordinates.
    out->u0 = g->atlas_left / A->width;
    out->v0 = g->atlas_top / A->height;
    out->u1 = g->atlas_right / A->width;
    out->v1 = g->atlas_bottom / A->height;
    out->distance_range = A->distance_range;
    out->atlas_width = A->width;
    out->atlas_height = A->height;
    memcpy(out->basis, basis, sizeof out->basis);
}

// gen 0 marks a texture that was never made, and it is rejected before the readiness query.
static b32 texture_drawable(GpuTexture t) { return t.gen != 0 && gpu_texture_is_ready(t); }

// What a font switch notes for the glyphs that follow in the same font.
struct StageFont {
    UIFontSlot* slot;
    // The slot index shifted left 16 bits. A staging key is key_base | page, and run_texture
    // splits it back.
    u32 key_base;
    const MsdfGlyph* replacement;  // resident U+FFFD on page 0, when page 0 was resident at the switch
    u32 ready_page;                // the page last found drawable (its texture made and uploaded)
    b32 ready;
};

u32 ui_stage_glyphs(UISystem* ui, const UIFontContext* ctx, const char* text, u32 length, f32 pen_x, f32 baseline_y,
                    f32 size_x, f32 size_y, f32 spacing, u32 count, u32* keys, const UITextDrawParams* draw) {
    // Returning count unchanged lets callers chain stages into one staging array.
    if (length == 0) return count;
    static const f32 identity[4] = {1, 0, 0, 1};
    // Without draw parameters the basis is the identity, and a full staging cannot be flushed.
    const f32* basis = draw ? draw->basis : identity;
    const MsdfGlyph* prev = nullptr;
    UIFontSlot* prev_font = nullptr;
    StageFont cur = {};
    if (!ctx->slot) return count;
    FontTables t = slot_tables(ui, ctx->slot);
    for (u32 pos = 0; pos < length;) {
        UIFontSlot* font = nullptr;
        const MsdfGlyph* g = glyph_at(ui, ctx, &t, text, length, &pos, &font);
        if (!g) {
            prev = nullptr;
            continue;
        }
        // Kerning is applied before the font switch test, and only between glyphs of one font.
        if (prev && prev_font == font) pen_x += pair_kerning(ctx, &t, font, prev, g) * size_x;
        if (font != cur.slot) {
            // A font switch resets the page readiness cache and the replacement glyph.
            cur = StageFont{font, ui_font_slot_index(ui, font) << 16, nullptr, 0, 0};
            if (!font->runtime) {
                ui_font_prepare_pages(ui, font);
                const MsdfGlyph* r = font == ctx->slot ? tables_find(&t, UI_REPLACEMENT_GLYPH) : ui_font_find_glyph(font->index, UI_REPLACEMENT_GLYPH);
                // The replacement glyph is noted only if it lives on page 0 and that page was
                // resident at the switch.
                if (r && r->resident && r->page == 0 && font->pages[0].state == UI_FONT_PAGE_RESIDENT) cur.replacement = r;
            }
        }
        const MsdfGlyph* shape = nullptr;
        u32 page = 0;
        if (font->runtime) {
            RuntimeFont* rt = font->runtime;
            // g must come from the runtime font's glyph array for this slot index to be right.
            u32 slot = (u32)(g - rt->glyphs);
            // A missing runtime glyph is requested and skipped this time. The pen still advances,
            // so the glyph appears later without shifting the text.
            if (!g->resident) font_runtime_request_glyph(rt, slot);
            if (g->resident && texture_drawable(font_runtime_page_texture(rt, g->page))) {
                shape = g;
                page = g->page;
            }
        } else if (g->resident && g->page < font->page_count) {
            UIFontPage* p = &font->pages[g->page];
            // Marks the page used this frame, and an absent page becomes wanted.
            p->last_used = ui->frame;
            if (p->state == UI_FONT_PAGE_ABSENT) p->state = UI_FONT_PAGE_WANTED;
            // Pages do not change state during a run: one readiness test per page change.
            if (!(cur.ready && cur.ready_page == g->page)) {
                cur.ready = p->state == UI_FONT_PAGE_RESIDENT && texture_drawable(p->texture);
                cur.ready_page = g->page;
            }
            if (cur.ready) {
                shape = g;
                page = g->page;
            } else if (cur.replacement && texture_drawable(font->pages[0].texture)) {
                shape = cur.replacement;
                page = 0;
            }
        }
        if (shape) {
            // A full staging is flushed with the current draw parameters when there are any, and
            // staging restarts at record 0 either way.
            if (count >= ui->glyph_staging_capacity) {
                LOG_WARN("ui", "ui glyph staging: a text run past the % glyph ceiling (UIInitDesc.max_glyphs) draws in batches",
                         fa_u32(ui->max_glyphs));
                if (draw) ui_flush_glyphs(ui, count, keys, draw);
                count = 0;
            }
            // Records are UI_GLYPH_BYTES apart, and record n starts at n * UI_GLYPH_BYTES.
            UIGlyph* out = (UIGlyph*)(ui->glyph_staging + (u64)count * UI_GLYPH_BYTES);
            write_glyph(out, shape, &font->index->atlas, pen_x, baseline_y, size_x, size_y, ui->dpr, basis);
            keys[count] = cur.key_base | page;
            count += 1;
        }
        // The advance comes from g, not from the substituted shape, so substitution never moves
        // the following glyphs.
        pen_x += size_x * g->advance + spacing;
        prev = g;
        prev_font = font;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Drawing

static f32 srgb_to_linear(f32 c) { return c > 0.04045f ? powf((c + 0.055f) / 1.055f, 2.4f) : c / 12.92f; }

// The command's transform split into scale, offset and basis.
struct TextTransform {
    f32 scale_x, scale_y, offset_x, offset_y;
    f32 basis[4];
};

static TextTransform text_transform(const Lyt_Transform2D* m) {
    // Axis-aligned case: scale from the diagonal, the translation as the offset, and the identity
    // basis.
    TextTransform t = {m->m00, m->m11, m->tx, m->ty, {1, 0, 0, 1}};
    if (m->m10 == 0 && m->m01 == 0) return t;
    f32 det = m->m11 * m->m00 - m->m01 * m->m10;
    // Column lengths become the per-axis scales.
    f32 len0 = sqrtf(m->m00 * m->m00 + m->m10 * m->m10), len1 = sqrtf(m->m01 * m->m01 + m->m11 * m->m11);
    // A near-singular matrix, whose determinant is tiny next to the column lengths, collapses the
    // text to zero scale.
    if (fabsf(det) <= 1e-6f * len0 * len1) return TextTransform{0, 0, 0, 0, {1, 0, 0, 1}};
    t.scale_x = len0;
    t.scale_y = len1;
    // Unit columns of the matrix. The basis is applied after scale and offset.
    t.basis[0] = m->m00 / len0;
    t.basis[1] = m->m10 / len0;
    t.basis[2] = m->m01 / len1;
    t.basis[3] = m->m11 / len1;
    // The offset is M⁻¹t scaled by the column lengths, so the basis maps it back to t. For a 90°
    // turn (m00 0, m10 1, m01 -1, m11 0) with t = (5, 0): det is 1, the offset is (0, -5), and the
    // basis maps it to (5, 0).
    t.offset_x = (m->m11 * m->tx - m->m01 * m->ty) * len0 / det;
    t.offset_y = (m->m00 * m->ty - m->m10 * m->tx) * len1 / det;
    return t;
}

UITextDrawParams ui_text_draw_params(UISystem* ui, const Lyt_RenderCommand* cmd, u32 command_index, const UIFontSlot* slot,
                                     f32 viewport_width, f32 viewport_height) {
    const Lyt_TextRenderData* t = &cmd->renderData.text;
    TextTransform tr = text_transform(&cmd->transform);
    f32 d = ui->dpr;
    UITextDrawParams p = {};
    p.command = command_index;
    p.color[0] = t->textColor.r / 255.0f;
    p.color[1] = t->textColor.g / 255.0f;
    p.color[2] = t->textColor.b / 255.0f;
    // Alpha carries the command opacity, and RGB stays in sRGB until ui_draw_glyphs.
    p.color[3] = t->textColor.a / 255.0f * cmd->opacity;
    p.outline_color[0] = t->outlineColor.r / 255.0f;
    p.outline_color[1] = t->outlineColor.g / 255.0f;
    p.outline_color[2] = t->outlineColor.b / 255.0f;
    p.outline_color[3] = t->outlineColor.a / 255.0f * cmd->opacity;
    p.outline_px = (f32)t->outlineWidth * d;
    p.opacity = cmd->opacity;
    p.clip = (f32)ui->gpu.clip_value;
    // A single scale for isotropic uses takes the x axis.
    p.scale_px = tr.scale_x * d;
    p.scale_xy_px[0] = tr.scale_x * d;
    p.scale_xy_px[1] = tr.scale_y * d;
    const UIFontAtlas* a = &slot->index->atlas;
    // Half the atlas distance range, rescaled from atlas em pixels to on-screen em pixels. Range
    // 4, font 16, scale 1, dpr 2 and em_pixels 32 give 2. The floor of 1 avoids dividing by zero.
    p.range_px = a->distance_range * 0.5f * (tr.scale_x * t->fontSize * d) / KX_MAX(a->em_pixels, 1.0f);
    p.styled = cmd->userData;
    const Lyt_BoundingBox& box = t->elementBox;
    // The text box in device pixels, in the scaled frame before the basis, matching the glyph
    // positions.
    p.text_box[0] = (box.x * tr.scale_x + tr.offset_x) * d;
    p.text_box[1] = (box.y * tr.scale_y + tr.offset_y) * d;
    p.text_box[2] = box.width * tr.scale_x * d;
    p.text_box[3] = box.height * tr.scale_y * d;
    p.viewport[0] = viewport_width;
    p.viewport[1] = viewport_height;
    memcpy(p.basis, tr.basis, sizeof p.basis);
    return p;
}

// Makes the staging hold `wanted` records (at most max_glyphs), growing by doubling from 8. The
// staging arena holds nothing else, so a larger array replaces the old one in place.
static void staging_reserve(UISystem* ui, u32 wanted) {
    // The capacity never passes max_glyphs. wanted 50 from 0 goes 8, 16, 32, 64, then is clamped
    // to max_glyphs.
    wanted = KX_MIN(wanted, ui->max_glyphs);
    if (ui->glyph_staging_capacity >= wanted) return;
    u32 capacity = ui->glyph_staging_capacity ? ui->glyph_staging_capacity : 8;
    while (capacity < wanted) capacity *= 2;
    capacity = KX_MIN(capacity, ui->max_glyphs);
    // Resetting discards staged records, so this runs before staging, never between staging and
    // flushing.
    arena_reset(ui->glyph_staging_arena);
    ui->glyph_staging = (u8*)arena_alloc(ui->glyph_staging_arena, (u64)capacity * UI_GLYPH_BYTES, 16, 1);
    ui->glyph_staging_capacity = capacity;
}

void ui_draw_text(UISystem* ui, const Lyt_RenderCommand* cmd, const UIFontContext* ctx, const UITextDrawParams* params) {
    const Lyt_TextRenderData* t = &cmd->renderData.text;
    TextTransform tr = text_transform(&cmd->transform);
    f32 box_x = t->elementBox.x * tr.scale_x + tr.offset_x, box_y = t->elementBox.y * tr.scale_y + tr.offset_y;
    // The pen starts one outline width in from the box's left edge, matching the padding the
    // measure callback adds.
    f32 pen_x = box_x + (f32)t->outlineWidth * tr.scale_x;
    f32 baseline_y = box_y + t->baseline * tr.scale_y;
    f32 size_x = t->fontSize * tr.scale_x, size_y = t->fontSize * tr.scale_y;
    f32 spacing = t->letterSpacing * tr.scale_x;
    u32 length = t->stringContents.length > 0 ? (u32)t->stringContents.length : 0;
    const char* text = t->stringContents.chars;

    // A staged glyph consumes at least one byte, so the byte count bounds the glyph count, and the
    // margin of six covers the ellipsis's three bytes. Longer runs flush in batches at the
    // capacity.
    staging_reserve(ui, length + 6);
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // Keys parallel the staging records. They live in scratch memory released after the final
    // flush.
    u32* keys = (u32*)arena_alloc(scratch, sizeof(u32) * (u64)KX_MAX(ui->glyph_staging_capacity, 1u), 16, 0);
    u32 count = 0;
    if (t->ellipsis && t->ellipsisAtStart) {
        count = ui_stage_glyphs(ui, ctx, k_ellipsis, UI_ELLIPSIS_BYTES, pen_x, baseline_y, size_x, size_y, spacing, count, keys,
                                params);
        // The leading ellipsis moves the text by its measured width at the horizontal size.
        pen_x += ui_text_width(ui, ctx, k_ellipsis, UI_ELLIPSIS_BYTES, size_x, spacing, nullptr, nullptr);
    }
    count = ui_stage_glyphs(ui, ctx, text, length, pen_x, baseline_y, size_x, size_y, spacing, count, keys, params);
    if (t->ellipsis && !t->ellipsisAtStart) {
        // The trailing ellipsis sits after the full measured text.
        f32 x = pen_x + ui_text_width(ui, ctx, text, length, size_x, spacing, nullptr, nullptr);
        count = ui_stage_glyphs(ui, ctx, k_ellipsis, UI_ELLIPSIS_BYTES, x, baseline_y, size_x, size_y, spacing, count, keys,
                                params);
    }
    ui_flush_glyphs(ui, count, keys, params);
    temp_end(&scope);
}

void ui_flush_glyphs(UISystem* ui, u32 n, const u32* keys, const UITextDrawParams* params) {
    if (n == 0) return;
    UIDrawState* g = &ui->gpu;
    b32 same = 1;
    // When every key matches, one run can upload the staging as is.
    for (u32 i = 1; i < n && same; ++i) same = keys[i] == keys[0];
    if (same) {
        // With a full glyph buffer or no GPU state, the glyphs are dropped without drawing.
        if (ui_glyph_buffer_full(ui, n * UI_GLYPH_BYTES) || !g->made) return;
        g->last_append[UI_BUFFER_GLYPH] = gpu_get_frame_index();
        // The append returns a byte offset, and dividing by UI_GLYPH_BYTES gives the first record
        // index the shaders use.
        u32 first = gpu_append_buffer(g->buffers[UI_BUFFER_GLYPH], ui->glyph_staging, n * UI_GLYPH_BYTES) / UI_GLYPH_BYTES;
        u32 start = 0;
        // start and n serve as one-element arrays for a single run.
        ui_draw_glyph_runs(ui, params, first, keys, &start, &n, 1);
        return;
    }
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);
    // Groups records by key in order of first appearance, keeping order within a key. Keys
    // A,B,A,C,B become A,A,B,B,C, with starts 0,2,4 and counts 2,2,1. The cost grows with records
    // times distinct keys.
    u8* taken = (u8*)arena_alloc(scratch, n, 16, 1);
    u8* ordered = (u8*)arena_alloc(scratch, (u64)n * UI_GLYPH_BYTES, 16, 0);
    u32* run_keys = (u32*)arena_alloc(scratch, sizeof(u32) * (u64)n, 16, 0);
    u32* run_starts = (u32*)arena_alloc(scratch, sizeof(u32) * (u64)n, 16, 0);
    u32* run_counts = (u32*)arena_alloc(scratch, sizeof(u32) * (u64)n, 16, 0);
    u32 runs = 0, out = 0;
    for (u32 i = 0; i < n; ++i) {
        if (taken[i]) continue;
        run_keys[runs] = keys[i];
        run_starts[runs] = out;
        for (u32 j = i; j < n; ++j) {
            if (taken[j] || keys[j] != keys[i]) continue;
            taken[j] = 1;
            memcpy(ordered + (u64)out * UI_GLYPH_BYTES, ui->glyph_staging + (u64)j * UI_GLYPH_BYTES, UI_GLYPH_BYTES);
            out += 1;
        }
        run_counts[runs] = out - run_starts[runs];
        runs += 1;
    }
    if (!ui_glyph_buffer_full(ui, n * UI_GLYPH_BYTES) && g->made) {
        g->last_append[UI_BUFFER_GLYPH] = gpu_get_frame_index();
        u32 first = gpu_append_buffer(g->buffers[UI_BUFFER_GLYPH], ordered, n * UI_GLYPH_BYTES) / UI_GLYPH_BYTES;
        ui_draw_glyph_runs(ui, params, first, run_keys, run_starts, run_counts, runs);
    }
    temp_end(&scope);
}

static GpuTexture run_texture(UISystem* ui, u32 key) {
    // The high 16 bits are the slot index and the low 16 the page.
    const UIFontSlot* slot = ui_font_slot_at(ui, key >> 16);
    return slot ? ui_font_page_texture(slot, key & 0xFFFF) : GpuTexture{};
}

void ui_draw_glyph_runs(UISystem* ui, const UITextDrawParams* p, u32 first, const u32* run_keys, const u32* run_starts,
                        const u32* run_counts, u32 run_count) {
    // One layer over every run whose page texture exists.
    auto layer = [&](u32 mode, const f32 color[4], f32 dx, f32 dy, f32 softness) {
        // Runs whose slot or page texture is missing (gen 0) are skipped.
        for (u32 r = 0; r < run_count; ++r) {
            GpuTexture t = run_texture(ui, run_keys[r]);
            if (t.gen == 0) continue;
            ui_draw_glyphs(ui, p, t, first + run_starts[r], run_counts[r], mode, color, dx, dy, softness);
        }
    };
    // Coverage mode draws only the fill colour, with no shadows or outline.
    if (p->coverage) {
        layer(UI_TEXT_MODE_COVERAGE, p->color, 0, 0, 0);
        return;
    }
    const UITextStyled* styled = (const UITextStyled*)p->styled;
    if (styled && styled->tag == UI_TEXT_STYLED_TAG) {
        u32 shadows = KX_MIN(styled->shadow_count, (u32)UI_TEXT_SHADOWS);
        // Shadows are drawn from last to first, so shadows[0] is painted last and lies on top of
        // the others.
        for (u32 i = shadows; i-- > 0;) {
            const UITextShadow* s = &styled->shadows[i];
            // Softness is half the blur, in device pixels.
            f32 softness = s->blur * 0.5f * p->scale_px;
            // A wide shadow is drawn from the text-shadow atlas, not here.
            if (ui_text_shadow_is_wide(p, s->blur)) {
                ui_draw_wide_text_shadow(ui, p, s, i);
                continue;
            }
            f32 color[4] = {s->r / 255.0f, s->g / 255.0f, s->b / 255.0f, s->a / 255.0f * p->opacity};
            layer(UI_TEXT_MODE_SHADOW, color, s->dx * p->scale_xy_px[0], s->dy * p->scale_xy_px[1], softness);
        }
    }
    // Order per run set: shadows, then outline, then fill on top.
    if (p->outline_px > 0) layer(UI_TEXT_MODE_OUTLINE, p->color, 0, 0, 0);
    layer(UI_TEXT_MODE_FILL, p->color, 0, 0, 0);
}

void ui_draw_glyphs(UISystem* ui, const UITextDrawParams* p, GpuTexture texture, u32 first, u32 count, u32 mode,
                    const f32 color[4], f32 dx, f32 dy, f32 softness) {
    UIDrawState* g = &ui->gpu;
    // Coverage mode has its own pipeline, and every other mode shares the text pipeline.
    gpu_apply_pipeline(mode == UI_TEXT_MODE_COVERAGE ? g->text_coverage_pipeline : g->text_pipeline);
    UITextVSUniforms vs = {};
    vs.viewport[0] = p->viewport[0];
    vs.viewport[1] = p->viewport[1];
    vs.first_glyph = first;
    vs.offset[0] = dx;
    vs.offset[1] = dy;
    // Non-coverage modes use a unit coverage map.
    if (mode == UI_TEXT_MODE_COVERAGE) memcpy(vs.coverage_map, p->coverage_map, sizeof vs.coverage_map);
    else {
        vs.coverage_map[0] = 1.0f;
        vs.coverage_map[1] = 1.0f;
    }
    UITextFSUniforms fs = {};
    // RGB is linearized and alpha is left as is.
    for (u32 i = 0; i < 3; ++i) {
        fs.color[i] = srgb_to_linear(color[i]);
        fs.outline_color[i] = srgb_to_linear(p->outline_color[i]);
    }
    fs.color[3] = color[3];
    fs.outline_color[3] = p->outline_color[3];
    fs.outline_px = p->outline_px;
    fs.mode = mode;
    fs.softness = mode == UI_TEXT_MODE_SHADOW ? softness : 0.0f;
    // Coverage mode draws without the clip.
    fs.clip = mode == UI_TEXT_MODE_COVERAGE ? 0.0f : p->clip;
    const UITextStyled* styled = (const UITextStyled*)p->styled;
    // A gradient replaces the flat colour only for fill. Alpha becomes the plain opacity, so the
    // paint supplies the colour.
    if (mode == UI_TEXT_MODE_FILL && styled && styled->tag == UI_TEXT_STYLED_TAG && styled->gradient.kind != 0 &&
        styled->gradient.stop_count != 0) {
        memcpy(fs.text_box, p->text_box, sizeof fs.text_box);
        UIPaint paint = ui_paint_from_gradient(&styled->gradient, p->scale_px);
        // Only the UIPaint fields before `repeat` are copied into the uniforms.
        memcpy(fs.paint, &paint, offsetof(UIPaint, repeat));
        fs.color[3] = p->opacity;
    }
    gpu_apply_uniform_data(0, &vs, sizeof vs);
    gpu_apply_uniform_data(1, &fs, sizeof fs);
    GpuBindings b = {};
    b.srv_buffer_count = 2;
    b.srv_buffers[0] = g->buffers[UI_BUFFER_GLYPH];
    b.srv_buffers[1] = g->buffers[UI_BUFFER_CLIP_PATH];
    b.texture_count = 1;
    b.textures[0] = texture;
    gpu_apply_bindings(&b);
    // Six vertices per glyph quad, starting at first_glyph in the glyph buffer.
    gpu_draw(6 * count, 1);
    g->glyph_draw_calls += 1;
}
