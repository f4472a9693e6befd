// System fonts through fontconfig: a query becomes a pattern, fontconfig ranks the installed faces,
// and the first TrueType or OpenType face that satisfies the query is copied into memory.
#include "os/os_fonts.h"

#include <fontconfig/fontconfig.h>
#include <string.h>

#include "lib/log.h"
#include "lib/memory.h"
#include "lib/strings.h"
#include "lib/unicode.h"
#include "lib/wyhash.h"
#include "os/os_files.h"
#include "os/os_memory.h"

enum { OS_FONT_FAMILY_MAX_UNITS = 31, OS_FONT_PATH_BYTES = 4096, OS_FONT_FAMILY_BYTES = 256 };

// Family names that stand for the desktop's own choices.
static const char k_default_family[] = "sans-serif";
static const char k_monospace_family[] = "monospace";

struct OsFontQuery {
    const char* family;  // never null
    i32 weight;          // OpenType weight; 0 leaves the weight to fontconfig
    b32 italic;
    i32 stretch;         // 1 to 9; 0 leaves the width to fontconfig
    b32 check_family;    // the chosen face must carry `family` among its family names
    u32 codepoint;       // the chosen face must hold it; 0 for no such demand
};

// What the ranking chose, copied out of fontconfig's objects.
struct OsFontChoice {
    char path[OS_FONT_PATH_BYTES];
    char family[OS_FONT_FAMILY_BYTES];  // the face's English family name, else its first
    u32 index;                          // fontconfig's index: the face in its low 16 bits
};

static u32 os_font_be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static u32 os_font_be16(const u8* p) { return (u32)p[0] << 8 | p[1]; }

// UTF-16 units of a UTF-8 family name; 0xFFFFFFFF when the text is not valid UTF-8.
static u32 os_font_family_units(const char* family) {
    u32 len = cstr_len(family);
    for (u32 at = 0; at < len;) {
        u32 cp;
        u32 n = utf8_decode_at(family, len, at, &cp);
        if (cp == UTF8_INVALID) return 0xFFFFFFFFu;
        at += n;
    }
    return utf8_to_utf16(family, len, nullptr, 0);
}

// DirectWrite's stretch classes 1 to 9 on fontconfig's width scale.
static i32 os_font_width_from_stretch(i32 stretch) {
    static const i32 widths[9] = {FC_WIDTH_ULTRACONDENSED, FC_WIDTH_EXTRACONDENSED, FC_WIDTH_CONDENSED,
                                  FC_WIDTH_SEMICONDENSED,  FC_WIDTH_NORMAL,         FC_WIDTH_SEMIEXPANDED,
                                  FC_WIDTH_EXPANDED,       FC_WIDTH_EXTRAEXPANDED,  FC_WIDTH_ULTRAEXPANDED};
    return widths[KX_MIN(KX_MAX(stretch, 1), 9) - 1];
}

static b32 os_font_has_family(FcPattern* face, const char* family) {
    FcChar8* name;
    for (int n = 0; FcPatternGetString(face, FC_FAMILY, n, &name) == FcResultMatch; ++n)
        if (cstr_equal_nocase((const char*)name, family)) return 1;
    return 0;
}

// The faces whose bytes the font runtime can parse: TrueType and OpenType outlines.
static b32 os_font_is_sfnt(FcPattern* face) {
    FcChar8* format;
    if (FcPatternGetString(face, FC_FONTFORMAT, 0, &format) != FcResultMatch) return 0;
    return cstr_equal((const char*)format, "TrueType") || cstr_equal((const char*)format, "CFF");
}

static b32 os_font_copy_family(FcPattern* face, char* out, u32 cap) {
    FcChar8* name = nullptr;
    FcChar8* lang;
    for (int n = 0; FcPatternGetString(face, FC_FAMILYLANG, n, &lang) == FcResultMatch; ++n) {
        if (cstr_equal_nocase((const char*)lang, "en") && FcPatternGetString(face, FC_FAMILY, n, &name) == FcResultMatch) break;
        name = nullptr;
    }
    if (!name && FcPatternGetString(face, FC_FAMILY, 0, &name) != FcResultMatch) return 0;
    u32 len = cstr_len((const char*)name);
    if (len >= cap) return 0;
    memcpy(out, name, len + 1);
    return 1;
}

// Ranks every installed face against the query and takes the first one that is TrueType or
// OpenType and meets the query's demands (its family, its code point). False when none does, or
// when the best such face is not of the asked family (fontconfig's substitute is refused).
static b32 os_font_choose(const OsFontQuery* q, OsFontChoice* out) {
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return 0;
    if (q->family[0]) FcPatternAddString(pattern, FC_FAMILY, (const FcChar8*)q->family);
    if (q->weight) FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(q->weight));
    FcPatternAddInteger(pattern, FC_SLANT, q->italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    if (q->stretch) FcPatternAddInteger(pattern, FC_WIDTH, os_font_width_from_stretch(q->stretch));
    if (q->codepoint) {
        FcCharSet* chars = FcCharSetCreate();
        if (chars) {
            FcCharSetAddChar(chars, q->codepoint);
            FcPatternAddCharSet(pattern, FC_CHARSET, chars);
            FcCharSetDestroy(chars);
        }
    }
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcFontSet* set = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
    FcPatternDestroy(pattern);
    if (!set) return 0;

    b32 found = 0;
    for (int i = 0; i < set->nfont && !found; ++i) {
        FcPattern* face = set->fonts[i];
        FcChar8* file;
        int index = 0;
        if (!os_font_is_sfnt(face) || FcPatternGetString(face, FC_FILE, 0, &file) != FcResultMatch) continue;
        if (q->codepoint) {
            FcCharSet* chars;
            if (FcPatternGetCharSet(face, FC_CHARSET, 0, &chars) != FcResultMatch || !FcCharSetHasChar(chars, q->codepoint))
                continue;
        }
        // The ranking puts the asked family first; a first usable face of another family means
        // the family is not installed.
        if (q->check_family && !os_font_has_family(face, q->family)) break;
        u32 len = cstr_len((const char*)file);
        if (len >= sizeof(out->path) || !os_font_copy_family(face, out->family, sizeof(out->family))) continue;
        memcpy(out->path, file, len + 1);
        FcPatternGetInteger(face, FC_INDEX, 0, &index);
        out->index = (u32)index;
        found = 1;
    }
    FcFontSetDestroy(set);
    return found;
}

u32 os_font_collection_face(const u8* data, u32 size, u32 face) {
    if (size < 12 || face >= os_font_be32(data + 8)) return 0xFFFFFFFFu;
    u64 entry = 12 + 4 * (u64)face;
    if (entry + 4 > size) return 0xFFFFFFFFu;
    u64 offset = os_font_be32(data + entry);
    if (offset + 12 > size) return 0xFFFFFFFFu;
    u64 directory = 12 + 16 * (u64)os_font_be16(data + offset + 4);
    return offset + directory <= size ? face : 0xFFFFFFFFu;
}

static b32 os_font_has_sfnt_tag(const u8* data) {
    u32 tag = os_font_be32(data);
    return tag == 0x00010000u || tag == 0x4F54544Fu /* OTTO */ || tag == 0x74727565u /* true */ ||
           tag == 0x74746366u /* ttcf */;
}

// Copies the chosen face's file into one page allocation behind the record.
static OsFont* os_font_load(const OsFontChoice* choice) {
    u64 file_size = os_file_size(choice->path);
    if (file_size <= 16 || file_size > 0xFFFFFFFFull - KX_MB(1)) {
        LOG_ERROR("os", "os_font: GetFontData failed (%)", fa_hex(file_size));
        return nullptr;
    }
    u32 size = (u32)file_size;
    u64 alloc_size = align_up(OS_FONT_HEADER_BYTES + (u64)size, os_page_size());
    u8* base = (u8*)os_mem_reserve(alloc_size);
    if (base && !os_mem_commit(base, alloc_size)) {
        os_mem_release(base, alloc_size);
        base = nullptr;
    }
    if (!base) {
        LOG_ERROR("os", "os_font: GetFontData failed (%)", fa_hex(size));
        return nullptr;
    }
    OsFont* font = (OsFont*)base;
    u8* data = base + OS_FONT_HEADER_BYTES;
    font->source = OS_FONT_SOURCE_BYTES;
    font->data = data;
    font->size = size;
    font->face_index = 0;
    font->alloc_size = alloc_size;
    b32 ok = os_read_file_range(choice->path, 0, size, data) == size && os_font_has_sfnt_tag(data);
    if (ok && os_font_be32(data) == 0x74746366u) {
        font->face_index = os_font_collection_face(data, size, choice->index & 0xFFFFu);
        if (font->face_index == 0xFFFFFFFFu) {
            LOG_ERROR("os", "os_font: no member of the % byte collection matches the selected face", fa_u32(size));
            ok = 0;
        }
    }
    if (!ok) {
        os_mem_release(base, alloc_size);
        LOG_ERROR("os", "os_font: GetFontData failed (%)", fa_hex(size));
        return nullptr;
    }
    font->hash = wyhash(data, size, font->face_index);
    return font;
}

// Named weights that GDI-era families install as families of their own.
static const char* os_font_weight_suffix(u32 weight) {
    switch (weight) {
        case 100: return " Thin";
        case 200: return " Extralight";
        case 300: return " Light";
        case 350: return " Semilight";
        case 500: return " Medium";
        case 600: return " Semibold";
        case 800: return " Extrabold";
        case 900: return " Black";
        default: return nullptr;
    }
}

OsFont* os_font_open_system(const OsFontDesc* desc) {
    OsFontQuery q = {};
    b32 named = desc && desc->family;
    if (named) {
        if (os_font_family_units(desc->family) > OS_FONT_FAMILY_MAX_UNITS) {
            LOG_ERROR("os", "os_font: family name conversion failed");
            return nullptr;
        }
        q.family = desc->family;
        q.check_family = 1;
    } else {
        q.family = desc && desc->monospace ? k_monospace_family : k_default_family;
    }
    if (desc) {
        b32 own_weight = !named && !desc->monospace && desc->weight == 0 && !desc->bold;
        q.weight = desc->weight ? desc->weight : desc->bold ? 700 : own_weight ? 0 : 400;
        q.italic = desc->italic != 0;
    }

    OsFontChoice choice;
    // A family may keep a weight as a family of its own ("<family> Semibold"): prefer that face
    // when it is installed under exactly that name.
    const char* suffix = desc ? os_font_weight_suffix(desc->weight) : nullptr;
    if (suffix && q.family[0] &&
        os_font_family_units(q.family) + utf8_to_utf16(suffix, cstr_len(suffix), nullptr, 0) <= OS_FONT_FAMILY_MAX_UNITS) {
        char variant[OS_FONT_FAMILY_BYTES];
        u32 family_len = cstr_len(q.family);
        memcpy(variant, q.family, family_len);
        memcpy(variant + family_len, suffix, cstr_len(suffix) + 1);
        OsFontQuery v = q;
        v.family = variant;
        v.weight = 400;
        v.check_family = 1;
        if (os_font_choose(&v, &choice)) return os_font_load(&choice);
    }
    if (!os_font_choose(&q, &choice)) return nullptr;
    return os_font_load(&choice);
}

OsFont* os_font_fallback_for_codepoint(const OsFontDesc* desc, u32 codepoint) {
    // 0 is a demand fontconfig cannot express (its character sets never hold it).
    if (codepoint == 0 || (codepoint >= 0xD800 && codepoint <= 0xDFFF) || codepoint > 0x10FFFF) return nullptr;
    OsFontQuery q = {};
    q.family = desc && desc->family && os_font_family_units(desc->family) <= OS_FONT_FAMILY_MAX_UNITS ? desc->family : "";
    q.weight = desc ? (desc->weight ? desc->weight : desc->bold ? 700 : 400) : 400;
    q.italic = desc && desc->italic;
    q.stretch = desc && desc->stretch ? desc->stretch : 5;
    q.codepoint = codepoint;

    OsFontChoice choice;
    if (!os_font_choose(&q, &choice)) return nullptr;
    OsFontDesc mapped = desc ? *desc : OsFontDesc{};
    mapped.family = choice.family;
    return os_font_open_system(&mapped);
}

u32 os_font_source(const OsFont* font) { return font->source; }

const u8* os_font_bytes(const OsFont* font, u32* size, u32* face_index) {
    if (font->source != OS_FONT_SOURCE_BYTES) return nullptr;
    if (size) *size = font->size;
    if (face_index) *face_index = font->face_index;
    return font->data;
}

u64 os_font_hash(const OsFont* font) { return font->hash; }

void os_font_close(OsFont* font) {
    if (font) os_mem_release(font, font->alloc_size);
}

void os_font_metrics(const OsFont*, OsFontMetrics*) {
    KX_FATAL("assert triggered: os_font_metrics: OUTLINES-only API; windows always reports OS_FONT_SOURCE_BYTES (GDI GetFontData)");
}

u32 os_font_glyph_index(const OsFont*, u32) {
    KX_FATAL("assert triggered: os_font_glyph_index: OUTLINES-only API; windows always reports OS_FONT_SOURCE_BYTES (GDI GetFontData)");
    return 0;
}

f32 os_font_glyph_advance(const OsFont*, u32) {
    KX_FATAL("assert triggered: os_font_glyph_advance: OUTLINES-only API; windows always reports OS_FONT_SOURCE_BYTES (GDI GetFontData)");
    return 0;
}

u32 os_font_glyph_outline(const OsFont*, u32, f32*, u8*, u32) {
    KX_FATAL("assert triggered: os_font_glyph_outline: OUTLINES-only API; windows always reports OS_FONT_SOURCE_BYTES (GDI GetFontData)");
    return 0;
}

const void* os_font_cmap_table(const OsFont*, u32* count) {
    if (count) *count = 0;
    KX_FATAL("assert triggered: os_font_cmap_table: OUTLINES-only API; windows always reports OS_FONT_SOURCE_BYTES");
    return nullptr;
}

const void* os_font_kern_tables(const OsFont*, u32* count) {
    if (count) *count = 0;
    KX_FATAL("assert triggered: os_font_kern_tables: OUTLINES-only API; windows always reports OS_FONT_SOURCE_BYTES (GDI GetFontData)");
    return nullptr;
}
