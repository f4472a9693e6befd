/*
 * Converts text between UTF-8 and UTF-16, decodes and encodes single code points, maps positions
 * between the two encodings, and decides where a line may break in CJK text. Every UTF-8 reader
 * goes through `decode`, so conversion, counting, cutting and position mapping treat an invalid
 * byte the same way: one byte that stands for one code point. The break rule layers three
 * classifiers: `text_is_cjk` decides whether a pair is eligible at all, then `cannot_start_line`
 * and `cannot_end_line` veto breaks next to punctuation, joiners, marks and small kana.
 */
#include "lib/unicode.h"

static inline b32 is_high_surrogate(u32 u) { return u >= 0xD800 && u <= 0xDBFF; }
static inline b32 is_low_surrogate(u32 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The shared decoding rule; an invalid byte gives UTF8_INVALID and length 1.
static u32 decode(const u8* s, u32 len, u32 pos, u32* out_cp) {
    *out_cp = UTF8_INVALID;
    // At or past the end reads nothing, but still reports length 1 so callers' loops keep moving.
    if (pos >= len) return 1;
    u32 lead = s[pos];
    if (lead < 0x80) {
        *out_cp = lead;
        return 1;
    }
    u32 n, cp, min;
    if ((lead & 0xE0) == 0xC0) {
        n = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 1;
    }
    // `pos < len` holds here, so the subtraction cannot wrap; a sequence running past the text is
    // one invalid byte.
    if (len - pos < n) return 1;
    for (u32 k = 1; k < n; ++k) {
        u32 c = s[pos + k];
        if ((c & 0xC0) != 0x80) return 1;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the 2-byte minimum of 0x80), values past
    // 0x10FFFF and encoded surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
    *out_cp = cp;
    return n;
}

// UTF-16 units a decoded value takes; an invalid byte becomes one U+FFFD.
static inline u32 utf16_units_of(u32 cp) { return (cp != UTF8_INVALID && cp >= 0x10000) ? 2 : 1; }

b32 utf16_feed(Utf16Decoder* d, u16 unit, u32* out_cp) {
    // A second high surrogate in a row replaces the stored one. Zero works as "none" because every
    // high surrogate is nonzero.
    if (is_high_surrogate(unit)) {
        d->pending_high = unit;
        return 0;
    }
    if (is_low_surrogate(unit)) {
        if (!d->pending_high) return 0;
        *out_cp = 0x10000 + ((d->pending_high - 0xD800) << 10) + (unit - 0xDC00u);
        d->pending_high = 0;
        return 1;
    }
    d->pending_high = 0;
    *out_cp = unit;
    return 1;
}

u32 utf16_to_utf8(const u16* src, u32 count, char* dst, u32 cap) {
    u32 needed = 0;
    b32 stopped = 0;
    u32 i = 0;
    while (i < count) {
        u32 cp = src[i++];
        // After this branch `cp` is never a surrogate, so `utf8_encode_codepoint` always writes 1
        // to 4 bytes here. A lone surrogate becomes U+FFFD, which is 3 bytes.
        if (is_high_surrogate(cp)) {
            if (i < count && is_low_surrogate(src[i])) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i] - 0xDC00u);
                ++i;
            } else {
                cp = UNICODE_REPLACEMENT;
            }
        } else if (is_low_surrogate(cp)) {
            cp = UNICODE_REPLACEMENT;
        }
        char bytes[4];
        u32 n = utf8_encode_codepoint(cp, bytes);
        // Once a code point did not fit nothing later is written, so the output is a prefix.
        if (!stopped && (u64)needed + n <= cap) {
            for (u32 k = 0; k < n; ++k) dst[needed + k] = bytes[k];
        } else {
            stopped = 1;
        }
        needed += n;
    }
    return needed;
}

u32 utf8_to_utf16(const char* src, u32 len, u16* dst, u32 cap) {
    const u8* s = (const u8*)src;
    u32 units = 0;
    u32 pos = 0;
    while (pos < len) {
        u32 cp;
        pos += decode(s, len, pos, &cp);
        if (cp == UTF8_INVALID) cp = UNICODE_REPLACEMENT;
        if (cp < 0x10000) {
            // Units at or past `cap` are counted but not written, so the return is the full length
            // even when truncated.
            if (units < cap) dst[units] = (u16)cp;
            ++units;
        } else {
            // 0x1F600 gives v = 0xF600, so the units are 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 =
            // DE00.
            u32 v = cp - 0x10000;
            if (units < cap) dst[units] = (u16)(0xD800 + (v >> 10));
            ++units;
            if (units < cap) dst[units] = (u16)(0xDC00 + (v & 0x3FF));
            ++units;
        }
    }
    return units;
}

u32 utf8_count_codepoints_len(const char* text, u32 len) {
    const u8* s = (const u8*)text;
    u32 count = 0;
    u32 cp;
    // `decode` returns at least 1, so the loop always advances and ends.
    for (u32 pos = 0; pos < len; ++count) pos += decode(s, len, pos, &cp);
    return count;
}

u32 utf8_decode_at(const char* text, u32 len, u32 pos, u32* out_cp) {
    return decode((const u8*)text, len, pos, out_cp);
}

u32 utf8_encode_codepoint(u32 cp, char out[4]) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp > 0x10FFFF) return 0;
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

u32 utf8_prev_boundary(const char* text, u32 pos) {
    if (pos == 0) return 0;
    --pos;
    while (pos > 0 && ((u8)text[pos] & 0xC0) == 0x80) --pos;
    return pos;
}

u32 utf8_cut(const char* text, u32 len, u32 max_bytes) {
    if (len <= max_bytes) return len;
    // A sequence is at most 4 bytes: its lead lies at most 3 bytes before the cut.
    const u8* s = (const u8*)text;
    // The `back <= max_bytes` bound keeps `lead` from wrapping below 0. If the three bytes before
    // the cut are all continuation bytes, no lead is found and max_bytes is kept.
    for (u32 back = 1; back <= 3 && back <= max_bytes; ++back) {
        const u32 lead = max_bytes - back;
        if ((s[lead] & 0xC0) == 0x80) continue;
        u32 cp;
        const u32 n = decode(s, len, lead, &cp);
        // For 61 C3 A9 with max_bytes 2, lead 1 holds C3, and 1 + 2 > 2, so 1 byte is kept. An
        // invalid lead is one byte and never spans the cut.
        return cp != UTF8_INVALID && lead + n > max_bytes ? lead : max_bytes;
    }
    return max_bytes;
}

u32 utf8_offset_from_utf16(const char* text, u32 len, u32 units) {
    const u8* s = (const u8*)text;
    u32 pos = 0;
    u32 passed = 0;
    while (passed < units && pos < len) {
        u32 cp;
        u32 n = decode(s, len, pos, &cp);
        u32 u = utf16_units_of(cp);
        // With units 1 before a 4-byte code point, u is 2 and 0 + 2 > 1, so the offset stays 0
        // rather than splitting the pair.
        if (passed + u > units) break;
        passed += u;
        pos += n;
    }
    return pos;
}

u32 utf16_index_from_utf8(const char* text, u32 len, u32 offset) {
    const u8* s = (const u8*)text;
    u32 end = offset < len ? offset : len;
    u32 units = 0;
    u32 pos = 0;
    while (pos < end) {
        u32 cp;
        // An offset inside a sequence is passed in one step from its lead, so that code point's
        // units are all counted.
        pos += decode(s, len, pos, &cp);
        units += utf16_units_of(cp);
    }
    return units;
}

// The small kana (a, i, u, e, o, tsu, ya, yu, yo, wa, ka, ke): hiragana, and katakana 0x60 above.
static b32 is_small_kana(u32 cp) {
    // Maps katakana onto hiragana so one list serves both: 0x30A1 becomes 0x3041.
    if (cp >= 0x30A1 && cp <= 0x30F6) cp -= 0x60;
    switch (cp) {
        case 0x3041: case 0x3043: case 0x3045: case 0x3047: case 0x3049: case 0x3063:
        case 0x3083: case 0x3085: case 0x3087: case 0x308E: case 0x3095: case 0x3096:
            return 1;
        default:
            return 0;
    }
}

b32 text_is_cjk(u32 cp) {
    if (cp >= 0x4E00 && cp <= 0x9FFF) return 1;
    if (cp >= 0x3400 && cp <= 0x4DBF) return 1;
    if (cp >= 0x20000 && cp <= 0x2FFFD) return 1;
    if (cp >= 0x30000 && cp <= 0x3FFFD) return 1;
    if (cp >= 0xF900 && cp <= 0xFAFF) return 1;
    if (cp >= 0x2E80 && cp <= 0x2FFF) return 1;
    if (cp >= 0xAC00 && cp <= 0xD7A3) return 1;
    // Small kana are excluded so that, through `cannot_start_line`, they stay attached to the
    // character before them.
    if ((cp >= 0x3041 && cp <= 0x3096) || (cp >= 0x30A1 && cp <= 0x30FA)) return !is_small_kana(cp);
    if (cp == 0x3006 || cp == 0x3007 || cp == 0x30FF) return 1;
    if (cp >= 0xFF10 && cp <= 0xFF19) return 1;
    if (cp >= 0xFF21 && cp <= 0xFF3A) return 1;
    if (cp >= 0xFF41 && cp <= 0xFF5A) return 1;
    return 0;
}

// Closing punctuation, joiners, combining marks, iteration marks and small kana: never first on a line.
static b32 cannot_start_line(u32 cp) {
    switch (cp) {
        case '!': case '"': case '\'': case ')': case ',': case '.': case '/': case ':': case ';':
        case '?': case ']': case '}':
        case 0x00A0: case 0x200D: case 0x2019: case 0x201D: case 0x2060: case 0xFEFF:
        case 0x3001: case 0x3002: case 0x3005: case 0x3009: case 0x300B: case 0x300D: case 0x300F:
        case 0x3011: case 0x3015: case 0x3017: case 0x3019: case 0x301B: case 0x301E: case 0x301F:
        case 0x303B: case 0x30A0:
        case 0xFF01: case 0xFF09: case 0xFF0C: case 0xFF0E: case 0xFF1A: case 0xFF1B: case 0xFF1F:
        case 0xFF3D: case 0xFF5D: case 0xFF60: case 0xFF61: case 0xFF63: case 0xFF64: case 0xFF65:
            return 1;
        default:
            break;
    }
    if (cp >= 0x0300 && cp <= 0x036F) return 1;
    if (cp >= 0x1AB0 && cp <= 0x1AFF) return 1;
    if (cp >= 0x1DC0 && cp <= 0x1DFF) return 1;
    if (cp >= 0x20D0 && cp <= 0x20FF) return 1;
    if (cp >= 0xFE00 && cp <= 0xFE0F) return 1;
    if (cp >= 0xFE20 && cp <= 0xFE2F) return 1;
    if (cp >= 0xE0100 && cp <= 0xE01EF) return 1;
    // Kana voicing marks, middle dot and iteration marks, and small katakana extensions.
    if (cp >= 0x3099 && cp <= 0x309E) return 1;
    if (cp >= 0x30FB && cp <= 0x30FE) return 1;
    if (cp >= 0x31F0 && cp <= 0x31FF) return 1;
    if (cp >= 0xFF67 && cp <= 0xFF70) return 1;
    return is_small_kana(cp);
}

// Opening brackets and quotes and joiners: never last on a line.
static b32 cannot_end_line(u32 cp) {
    switch (cp) {
        case '"': case '\'': case '(': case '[': case '{':
        case 0x00A0: case 0x200D: case 0x2018: case 0x201C: case 0x2060: case 0xFEFF:
        case 0x3008: case 0x300A: case 0x300C: case 0x300E: case 0x3010: case 0x3014: case 0x3016:
        case 0x3018: case 0x301A: case 0x301D:
        case 0xFF08: case 0xFF3B: case 0xFF5B: case 0xFF5F: case 0xFF62:
            return 1;
        default:
            return 0;
    }
}

b32 text_break_allowed(u32 before, u32 after) {
    // Fast path: two characters below 0x2E80 are never CJK, so the checks below cannot allow the
    // break.
    if (before < 0x2E80 && after < 0x2E80) return 0;
    // Spaces and control characters are left to word breaking.
    if (before <= 0x20 || after <= 0x20) return 0;
    if (!text_is_cjk(before) && !text_is_cjk(after)) return 0;
    // The vetoes come after the CJK check. Before 0x3042 and after 0x3002 (ideographic full stop)
    // passes the CJK test but gives 0, while 'a' followed by 0x4E00 gives 1.
    if (cannot_start_line(after)) return 0;
    if (cannot_end_line(before)) return 0;
    return 1;
}
