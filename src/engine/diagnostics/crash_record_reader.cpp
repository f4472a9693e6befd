/*
 * Reads the line-based kxcrash record, where each line is "key value" and a "log_tail N" line is
 * followed by N raw bytes. It scrubs user names from paths in place and hashes the top stack
 * frames. Parsing runs twice over the same lines: the first pass counts frame and module lines so
 * the arrays can be sized, and the second fills the view. The scrub keeps separate read and write
 * positions and uses a 64-byte candidate mask to skip bytes that cannot start a user path.
 * crash_record_scrub also rewrites each log_tail count to match its scrubbed tail.
 */
#include "engine/diagnostics/crash_record_reader.h"

#include <emmintrin.h>
#include <string.h>

#include "lib/hash.h"

// NAME_SCAN caps the user-name bytes examined in a drive path. Tails of WRAPPED_TAIL bytes or more
// lose their first line. SIGNATURE_LINES is the number of frames hashed.
enum { CRASH_SCRUB_NAME_SCAN = 64, CRASH_SCRUB_WRAPPED_TAIL = 65536, CRASH_SIGNATURE_LINES = 5 };

static const char crash_reader_hex[] = "0123456789abcdef";

static char crash_lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }
static b32 crash_is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
static b32 crash_is_word_char(char c) {
    return crash_is_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}
// Bytes of 0x80 and above count as name characters, so a UTF-8 name is replaced whole.
static b32 crash_is_name_char(char c) { return crash_is_word_char(c) || (u8)c >= 0x80; }

// text[at ..] starts with the lower-case word, ASCII letters compared without case.
static b32 crash_has_nocase(const char* text, u32 len, u32 at, const char* word, u32 word_len) {
    // Testing at > len first keeps len - at from wrapping below zero.
    if (at > len || len - at < word_len) return 0;
    for (u32 i = 0; i < word_len; ++i)
        if (crash_lower(text[at + i]) != word[i]) return 0;
    return 1;
}

static b32 crash_key_is(String key, const char* name) {
    const u32 n = (u32)strlen(name);
    // Lengths must match exactly, so the key "frames" does not match "frame".
    return key.len == n && memcmp(key.value, name, n) == 0;
}

i64 crash_parse_int(String t) {
    const char* p = t.value;
    u64 v = 0;
    // The prefix needs at least one more character. "0x" alone falls through to the decimal loop,
    // which stops at 'x' and returns 0.
    if (t.len >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        for (u32 i = 2; i < t.len; ++i) {
            const char c = p[i];
            u32 d;
            if (c >= '0' && c <= '9') d = (u32)(c - '0');
            else if (c >= 'a' && c <= 'f') d = (u32)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = (u32)(c - 'A' + 10);
            else break;
            v = v << 4 | d;
        }
        return (i64)v;
    }
    u32 i = 0;
    const b32 negative = t.len > 0 && p[0] == '-';
    if (negative) i = 1;
    for (; i < t.len && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (u64)(p[i] - '0');
    // The negation happens on the unsigned value, so "-5" returns -5.
    return negative ? (i64)(0 - v) : (i64)v;
}

// Only lower-case digits are accepted: "ab" gives 0xab, while "aB" stops at 'B' and gives 0xa.
static u64 crash_parse_lower_hex(String t) {
    u64 v = 0;
    for (u32 i = 0; i < t.len; ++i) {
        const char c = t.value[i];
        u32 d;
        if (c >= '0' && c <= '9') d = (u32)(c - '0');
        else if (c >= 'a' && c <= 'f') d = (u32)(c - 'a' + 10);
        else break;
        v = v << 4 | d;
    }
    return v;
}

// The bytes a "log_tail" count announces, clamped to what remains: the count comes from a signed
// parse of outside input.
static u32 crash_tail_length(String value, u32 left) {
    const i64 n = crash_parse_int(value);
    // Negative, zero or unparsable counts give 0. A count of 100 with 40 bytes left gives 40.
    if (n <= 0) return 0;
    return (u64)n > left ? left : (u32)n;
}

struct CrashLine {
    String key;
    String value;
    u32 next;  // where the following line starts
};

static CrashLine crash_line_at(const char* text, u32 len, u32 pos) {
    const char* start = text + pos;
    // Callers pass pos < len. A last line without a line feed sets next to len, which ends every
    // caller's loop.
    const char* lf = (const char*)memchr(start, '\n', len - pos);
    const u32 end = lf ? (u32)(lf - text) : len;
    CrashLine line = {};
    line.next = lf ? end + 1 : len;
    // The key runs to the first space and the value is everything after it. A line without a space
    // is all key; a space at the end of the line leaves the value empty.
    const char* space = (const char*)memchr(start, ' ', end - pos);
    if (space) {
        line.key = {start, (u32)(space - start)};
        const u32 value_at = (u32)(space - text) + 1;
        if (value_at < end) line.value = {text + value_at, end - value_at};
    } else if (end > pos) {
        line.key = {start, end - pos};
    }
    return line;
}

// Splits off the next space-separated word. Two spaces in a row give an empty word and consume one
// space. Once the input is used up, rest becomes null with length 0.
static String crash_word(String* rest) {
    String word = {};
    if (rest->len == 0) return word;
    const char* space = (const char*)memchr(rest->value, ' ', rest->len);
    const u32 n = space ? (u32)(space - rest->value) : rest->len;
    if (n) word = {rest->value, n};
    const u32 skip = space ? n + 1 : n;
    rest->value = rest->len > skip ? rest->value + skip : nullptr;
    rest->len -= skip;
    return word;
}

// Module lines are "base size build_id path". The path is whatever remains, so it may contain
// spaces.
static void crash_parse_module(String value, KxCrashModule* m) {
    String rest = value;
    m->base = (u64)crash_parse_int(crash_word(&rest));
    m->size = (u64)crash_parse_int(crash_word(&rest));
    const String id = crash_word(&rest);
    m->build_id = id.len == 1 && id.value[0] == '-' ? String{} : id;
    m->path = rest;
}

// A repeated key overwrites the earlier value. Numeric keys accept hexadecimal or decimal through
// crash_parse_int.
static void crash_parse_line(KxCrashRecord* r, String key, String value) {
    struct TextKey {
        const char* name;
        String* field;
    } text_keys[] = {
        {"id", &r->id},
        {"platform", &r->platform},
        {"arch", &r->arch},
        {"exe", &r->exe},
        {"log_file", &r->log_file},
        {"app_kind", &r->app_kind},
        {"build_kind", &r->build_kind},
        {"app_version", &r->app_version},
        {"engine_version", &r->engine_version},
        {"cli_version", &r->cli_version},
        {"command", &r->command},
        {"signal_name", &r->signal_name},
    };
    for (const TextKey& k : text_keys) {
        if (crash_key_is(key, k.name)) {
            *k.field = value;
            return;
        }
    }
    if (crash_key_is(key, "time_ms")) r->time_ms = (u64)crash_parse_int(value);
    else if (crash_key_is(key, "uptime_ms")) r->uptime_ms = (u64)crash_parse_int(value);
    else if (crash_key_is(key, "fault_addr")) r->fault_addr = (u64)crash_parse_int(value);
    else if (crash_key_is(key, "signal")) r->signal = (i32)crash_parse_int(value);
    else if (crash_key_is(key, "code")) r->code = (i32)crash_parse_int(value);
    else if (crash_key_is(key, "lane")) r->lane = (i32)crash_parse_int(value);
    else if (crash_key_is(key, "project_hash")) r->project_hash = crash_parse_lower_hex(value);
    else if (crash_key_is(key, "end")) r->ended = 1;
    else if (crash_key_is(key, "frame")) r->frames[r->frame_count++] = (u64)crash_parse_int(value);
    else if (crash_key_is(key, "module")) crash_parse_module(value, &r->modules[r->module_count++]);
}

// One pass over the lines after the first; counting only when fill is 0.
static void crash_record_pass(const char* text, u32 len, u32 pos, KxCrashRecord* r, b32 fill, u32* frames, u32* modules) {
    while (pos < len) {
        const CrashLine line = crash_line_at(text, len, pos);
        pos = line.next;
        // Both passes skip the tail's raw bytes and the line feed after them, so tail content is
        // never read as keys.
        if (crash_key_is(line.key, "log_tail")) {
            const u32 n = crash_tail_length(line.value, len - pos);
            if (fill) r->log_tail = n ? String{text + pos, n} : String{};
            pos += n;
            if (pos < len && text[pos] == '\n') ++pos;
            continue;
        }
        if (fill) crash_parse_line(r, line.key, line.value);
        else if (crash_key_is(line.key, "frame")) ++*frames;
        else if (crash_key_is(line.key, "module")) ++*modules;
    }
}

b32 crash_record_parse(String text, Allocator* a, KxCrashRecord* out) {
    // Zeroing first means every early failure leaves an empty view with lane -1.
    memset(out, 0, sizeof *out);
    out->lane = -1;
    if (!text.value || text.len == 0) return 0;
    const CrashLine first = crash_line_at(text.value, text.len, 0);
    if (!crash_key_is(first.key, "kxcrash")) return 0;
    out->version = (u32)crash_parse_int(first.value);

    u32 frames = 0;
    u32 modules = 0;
    crash_record_pass(text.value, text.len, first.next, out, 0, &frames, &modules);
    // At least one element is always requested, so a null pointer here means the allocation failed
    // rather than that there were no frames.
    out->frames = (u64*)allocator_alloc(a, sizeof(u64) * (frames ? frames : 1), 8, 1);
    out->modules = (KxCrashModule*)allocator_alloc(a, sizeof(KxCrashModule) * (modules ? modules : 1), 8, 1);
    if (!out->frames || !out->modules) return 0;
    crash_record_pass(text.value, text.len, first.next, out, 1, nullptr, nullptr);
    return 1;
}

u32 crash_scrub_drive_path(const char* text, u32 len, u32 pos) {
    u32 p = pos;
    // Matches a letter, ':', a separator ('/', '\' or '\\'), "users" in any case, another
    // separator, then the name, and returns where the name ends.
    if (len < 2 || p > len - 2 || !crash_is_letter(text[p]) || text[p + 1] != ':') return 0;
    p += 2;
    for (u32 part = 0; part < 2; ++part) {
        if (p < len && text[p] == '/') {
            ++p;
        } else if (p < len && text[p] == '\\') {
            ++p;
            if (p < len && text[p] == '\\') ++p;
        } else {
            return 0;
        }
        if (part == 0) {
            if (!crash_has_nocase(text, len, p, "users", 5)) return 0;
            p += 5;
        }
    }
    const u32 start = p;
    b32 at_separator = 0;
    while (p < len && p - start < CRASH_SCRUB_NAME_SCAN) {
        const char c = text[p];
        if (c == '/' || c == '\\') {
            at_separator = 1;
            break;
        }
        // The name stops at a control byte or any of the listed punctuation.
        if ((u8)c < 0x20 || strchr("\"*+,:;<=>?[]|", c)) break;
        ++p;
    }
    u32 end = p;
    // Without a following separator the name is cut at its first space, so "C:\Users\bob said"
    // ends after "bob". With one, "C:\Users\Jane Doe\x" replaces "Jane Doe" whole.
    if (!at_separator) {
        const char* space = (const char*)memchr(text + start, ' ', p - start);
        if (space) end = (u32)(space - text);
    }
    // An empty name, as in "C:/Users//", gives 0.
    return end > start ? end : 0;
}

// Bit i set when a replacement may start at base + i: a "/" followed by "u" or "h" (any case), or
// an ASCII letter followed by ":". Covers the 64 positions from base (fewer at the end).
static u64 crash_candidate_mask(const char* text, u32 len, u32 base) {
    u64 mask = 0;
    // The SIMD path reads up to base + 64 through the shifted load, so it needs more than 64 bytes
    // from base.
    if (len - base > 64) {
        const __m128i case_bit = _mm_set1_epi8(0x20);
        for (u32 i = 0; i < 64; i += 16) {
            const __m128i v = _mm_loadu_si128((const __m128i*)(text + base + i));
            const __m128i next = _mm_loadu_si128((const __m128i*)(text + base + i + 1));
            // OR-ing 0x20 folds ASCII upper-case letters to lower case. Other bytes change too,
            // but they are only compared with 'u', 'h' and letters.
            const __m128i next_lower = _mm_or_si128(next, case_bit);
            const __m128i user = _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('/')),
                                               _mm_or_si128(_mm_cmpeq_epi8(next_lower, _mm_set1_epi8('u')),
                                                            _mm_cmpeq_epi8(next_lower, _mm_set1_epi8('h'))));
            const __m128i from_a = _mm_sub_epi8(_mm_or_si128(v, case_bit), _mm_set1_epi8('a'));
            // The unsigned minimum equals from_a only when from_a is at most 25, meaning the byte
            // is a letter.
            const __m128i letter = _mm_cmpeq_epi8(_mm_min_epu8(from_a, _mm_set1_epi8(25)), from_a);
            const __m128i drive = _mm_and_si128(letter, _mm_cmpeq_epi8(next, _mm_set1_epi8(':')));
            // movemask gives one bit per byte, which is placed at bit i of the 64-bit mask.
            mask |= (u64)(u32)_mm_movemask_epi8(_mm_or_si128(user, drive)) << i;
        }
        return mask;
    }
    for (u32 i = 0; base + i < len; ++i) {
        const u32 p = base + i;
        // At the last byte, next is 0, so no candidate can start there.
        const char next = p + 1 < len ? text[p + 1] : 0;
        const char next_lower = (char)(next | 0x20);
        if ((text[p] == '/' && (next_lower == 'u' || next_lower == 'h')) || (crash_is_letter(text[p]) && next == ':'))
            mask |= 1ull << i;
    }
    return mask;
}

// Replacements can only start where crash_candidate_mask says; everything between is moved as it
// is. Positions at or after the reading position r are never written before they are read
// (w <= r), so a block's mask stays true while r is inside it.
u32 crash_scrub_text(char* text, u32 len) {
    u32 r = 0;
    u32 w = 0;
    char previous = 0;  // the input byte before position r
    u32 base = 0;
    u64 mask = len ? crash_candidate_mask(text, len, 0) : 0;
    while (r < len) {
        // The mask is rebuilt when r leaves the block. Because w <= r, bytes from r onward are
        // unchanged, so the old mask stays valid.
        if (r - base >= 64) {
            base = r;
            mask = crash_candidate_mask(text, len, base);
        }
        // Drops candidates before r, which have already been consumed.
        const u64 ahead = mask & (~0ull << (r - base));
        // Without a candidate, special is the end of the block, capped at len.
        const u32 special = ahead ? base + (u32)__builtin_ctzll(ahead) : KX_MIN(base + 64, len);
        u32 end = 0;  // end of the replacement starting at special; 0 for none
        if (ahead && text[special] == '/') {
            u32 prefix = 0;
            if (crash_has_nocase(text, len, special, "/users/", 7)) prefix = 7;
            else if (crash_has_nocase(text, len, special, "/home/", 6)) prefix = 6;
            // At least one name byte is required. For example, "/home/bob/x" becomes "~/x".
            if (prefix && special + prefix < len && crash_is_name_char(text[special + prefix])) {
                end = special + prefix;
                while (end < len && crash_is_name_char(text[end])) ++end;
            }
        } else if (ahead) {
            // When special equals r, the byte before it may already be overwritten, so the saved
            // input byte is used instead. A drive letter inside a word, such as in "xC:\Users",
            // does not count.
            const char before = special > r ? text[special - 1] : previous;
            if (special == 0 || !crash_is_word_char(before)) end = crash_scrub_drive_path(text, len, special);
        }
        if (!end) {  // nothing to replace before `through`
            // Copying the candidate byte itself guarantees progress. With no candidate, copying
            // stops at the block end.
            const u32 through = ahead ? special + 1 : special;
            previous = text[through - 1];
            if (w != r) memmove(text + w, text + r, through - r);
            w += through - r;
            r = through;
            continue;
        }
        // Read before the '~' write, which lands at w <= special.
        const char last = text[end - 1];
        if (w != r) memmove(text + w, text + r, special - r);
        w += special - r;
        text[w++] = '~';
        previous = last;
        r = end;
    }
    return w;
}

u32 crash_scrub_tail(char* text, u32 len) {
    const char* lf = len ? (const char*)memchr(text, '\n', len) : nullptr;
    if (!lf) return 0;
    const u32 skip = (u32)(lf - text) + 1;
    // The remainder is moved to the start before scrubbing, so the result begins at text.
    memmove(text, text + skip, len - skip);
    return crash_scrub_text(text, len - skip);
}

u32 crash_record_scrub(char* text, u32 len) {
    u32 r = 0;
    u32 w = 0;
    while (r < len) {
        const CrashLine line = crash_line_at(text, len, r);
        if (!crash_key_is(line.key, "log_tail")) {
            // Each line is scrubbed on its own and can only shrink, then is moved down to w.
            const u32 m = crash_scrub_text(text + r, line.next - r);
            memmove(text + w, text + r, m);
            w += m;
            r = line.next;
            continue;
        }
        const u32 n = crash_tail_length(line.value, len - line.next);
        char* tail = text + line.next;
        // Tails of 65536 bytes or more are treated as a wrapped ring and lose their partial first
        // line.
        const u32 m = n < CRASH_SCRUB_WRAPPED_TAIL ? crash_scrub_text(tail, n) : crash_scrub_tail(tail, n);
        char header[32] = "log_tail ";
        u32 h = 9;
        char digits[12];
        u32 d = 0;
        u32 v = m;
        do {
            // Digits come out least significant first and are reversed into the header.
            digits[d++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        while (d) header[h++] = digits[--d];
        header[h++] = '\n';
        // The rewritten line is never longer than the old one unless the old count was empty or
        // unterminated, and then no tail follows: such a line is dropped.
        if (w + h <= line.next) {
            memcpy(text + w, header, h);
            memmove(text + w + h, tail, m);
            w += h + m;
        }
        // Skips the original tail; the line feed after it is handled as an empty line on the next
        // round.
        r = line.next + n;
    }
    return w;
}

// A module whose frames tell nothing about the game: the operating system's own libraries.
static b32 crash_is_system_module(String path) {
    // Only the first 16 bytes are folded, with '\' turned into '/', which is enough for the
    // longest prefix.
    char folded[16];
    const u32 n = KX_MIN(path.len, (u32)sizeof folded);
    for (u32 i = 0; i < n; ++i) folded[i] = path.value[i] == '\\' ? '/' : crash_lower(path.value[i]);
    static const char* const prefixes[] = {"/usr/lib/", "/system/", "/lib/", "/lib64/", "/usr/lib64/"};
    for (const char* p : prefixes) {
        const u32 pl = (u32)strlen(p);
        if (n >= pl && memcmp(folded, p, pl) == 0) return 1;
    }
    if (path.len == 6 && folded[0] == '[' && folded[1] == 'v') return 1;
    if (path.len >= 9) {
        // "/windows/" is searched anywhere in the path, so "C:\Windows\System32\x.dll" matches.
        for (u32 i = 0; i + 9 <= path.len; ++i) {
            u32 k = 0;
            for (; k < 9; ++k) {
                const char c = path.value[i + k] == '\\' ? '/' : crash_lower(path.value[i + k]);
                if (c != "/windows/"[k]) break;
            }
            if (k == 9) return 1;
        }
    }
    return 0;
}

static u32 crash_hex_text(u64 v, char* out) {
    char digits[16];
    u32 n = 0;
    // Writes hex digits without leading zeros; 0 gives "0".
    do {
        digits[n++] = crash_reader_hex[v & 15];
        v >>= 4;
    } while (v);
    for (u32 i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

u64 crash_stack_signature(const KxCrashRecord* record, Allocator* a, String* top_frame) {
    u64 h = FNV1A64_BASIS;
    u32 lines = 0;
    *top_frame = String{};
    for (u32 f = 0; f < record->frame_count && lines < CRASH_SIGNATURE_LINES; ++f) {
        const u64 frame = record->frames[f];
        const KxCrashModule* m = nullptr;
        for (u32 i = 0; i < record->module_count && !m; ++i) {
            const KxCrashModule* c = &record->modules[i];
            // Uses the first module whose range holds the frame. frame - base < size avoids
            // overflowing base + size.
            if (frame >= c->base && frame - c->base < c->size) m = c;
        }
        // Frames outside any module, in unnamed modules or in system modules are skipped and do
        // not count toward the five.
        if (!m || m->path.len == 0 || crash_is_system_module(m->path)) continue;
        u32 name_at = 0;
        // Only the file name after the last separator is hashed, so folder names that may hold
        // user names stay out of the signature.
        for (u32 i = 0; i < m->path.len; ++i)
            if (m->path.value[i] == '/' || m->path.value[i] == '\\') name_at = i + 1;
        const String name = {m->path.value + name_at, m->path.len - name_at};
        char offset[20] = "+0x";
        const u32 offset_len = 3 + crash_hex_text(frame - m->base, offset + 3);
        // A line feed goes between lines, not after the last, so two frames hash
        // "app+0x1a2b\nlib+0x40".
        if (lines) h = fnv1a64_continue(h, "\n", 1);
        h = fnv1a64_continue(h, name.value, name.len);
        h = fnv1a64_continue(h, offset, offset_len);
        if (lines == 0) {
            char* copy = (char*)allocator_alloc(a, (u64)name.len + offset_len + 1, 1, 1);
            if (copy) {
                memcpy(copy, name.value, name.len);
                memcpy(copy + name.len, offset, offset_len);
                *top_frame = {copy, name.len + offset_len};
            }
        }
        ++lines;
    }
    if (lines == 0 && record->frame_count > 0) {
        // 20 bytes hold "0x", up to 16 digits and room to spare.
        char* copy = (char*)allocator_alloc(a, 20, 1, 1);
        if (copy) {
            copy[0] = '0';
            copy[1] = 'x';
            *top_frame = {copy, 2 + crash_hex_text(record->frames[0], copy + 2)};
        }
    }
    return h;
}
