/*
 * Implements the byte-string helpers with ASCII-only character tests, so bytes of 128 and above
 * are never space, digit or letter and are left alone by case folding. Functions that return
 * copies take them from the caller's allocator, with room for a trailing NUL. The other results
 * are slices into their input and live only as long as it. The path helpers share one backward
 * scan for the last '/' or '\', and the integer parsers reject overflow instead of wrapping.
 */
#include "lib/strings.h"

#include <string.h>

static inline b32 char_is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }
static inline b32 char_is_digit(char c) { return c >= '0' && c <= '9'; }
static inline b32 char_is_upper(char c) { return c >= 'A' && c <= 'Z'; }
static inline b32 char_is_lower(char c) { return c >= 'a' && c <= 'z'; }
// Only 'A'..'Z' fold; every other byte compares as itself.
static inline char char_fold(char c) { return char_is_upper(c) ? (char)(c + ('a' - 'A')) : c; }
static inline b32 char_is_separator(char c) { return c == '/' || c == '\\'; }

String str_from_cstr(const char* text) {
    String s = {};
    // An empty text gives {null, 0}, the same as a null one.
    if (text && text[0]) {
        s.value = text;
        s.len = (u32)strlen(text);
    }
    return s;
}

u32 cstr_len(const char* text) { return text ? (u32)strlen(text) : 0; }

char* str_dup_len(Allocator* a, const char* p, u32 len) {
    // len + 1 bytes, so even a 0-length copy is a NUL-terminated string. p is read only when len
    // is not 0.
    char* copy = (char*)allocator_alloc(a, (u64)len + 1, 16, 1);
    if (len) memcpy(copy, p, len);
    copy[len] = 0;
    return copy;
}

String str_dup_cstr(const char* text, Allocator* a) {
    // text must not be null, since strlen reads it directly.
    u32 len = (u32)strlen(text);
    String s = {str_dup_len(a, text, len), len};
    return s;
}

void str_copy_trunc(char* buf, u32 size, const char* p, u32 len) {
    // A zero-size buffer is not written. Otherwise at most size - 1 bytes are copied and a NUL
    // always follows: size 4 with "hello" gives "hel".
    if (size == 0) return;
    u32 n = KX_MIN(len, size - 1);
    if (n) memcpy(buf, p, n);
    buf[n] = 0;
}

// Copies byte by byte up to the source's NUL or `limit` bytes, then the NUL; returns the count.
static u32 fixed_copy(char* dst, const char* src, u32 src_len, u32 limit) {
    u32 n = 0;
    while (n < limit && n < src_len && src[n]) {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = 0;
    return n;
}

void fixed_string64_set(String64Bytes* s, const char* text) {
    // The all-ones length lets the copy stop only at the text's NUL or after 63 bytes, which keeps
    // the last array byte for the terminator.
    s->len = fixed_copy(s->value, text, 0xFFFFFFFFu, sizeof(s->value) - 1);
}

void fixed_string64_set_len(String64Bytes* s, const char* p, u32 len) {
    // Zeroing the whole array first leaves no old bytes after a shorter new text. The copy also
    // stops at a NUL inside p.
    memset(s->value, 0, sizeof(s->value));
    s->len = fixed_copy(s->value, p, len, sizeof(s->value) - 1);
}

void fixed_string256_set_cstr(String256Bytes* s, const char* text) {
    s->len = fixed_copy(s->value, text, 0xFFFFFFFFu, sizeof(s->value) - 1);
}

b32 cstr_equal(const char* a, const char* b) { return strcmp(a, b) == 0; }

b32 cstr_equal_nocase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        // Folded bytes are compared first, so reaching a NUL in a means b ended too: "Abc" and
        // "aBC" are equal.
        if (char_fold(*a) != char_fold(*b)) return 0;
        if (*a == 0) return 1;
    }
}

b32 str_equal_len(const char* a, u32 alen, const char* b, u32 blen) {
    // Zero-length slices are equal without reading either pointer, so {null, 0} equals any other
    // empty slice.
    return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

b32 str_equal(String a, String b) { return str_equal_len(a.value, a.len, b.value, b.len); }

static b32 bytes_equal_nocase(const char* a, const char* b, u32 len) {
    for (u32 i = 0; i < len; ++i) {
        if (char_fold(a[i]) != char_fold(b[i])) return 0;
    }
    return 1;
}

b32 str_equal_nocase(String a, String b) {
    return a.len == b.len && bytes_equal_nocase(a.value, b.value, a.len);
}

i32 str_compare(String a, String b) {
    // Orders by unsigned byte value, then by length when one text is a prefix of the other: "ab"
    // against "abc" gives -1, "b" against "abc" gives 1.
    u32 n = KX_MIN(a.len, b.len);
    for (u32 i = 0; i < n; ++i) {
        u8 x = (u8)a.value[i], y = (u8)b.value[i];
        if (x != y) return (i32)x - (i32)y;
    }
    if (a.len < b.len) return -1;
    if (a.len > b.len) return 1;
    return 0;
}

b32 str_starts_with(String text, String prefix) {
    // The empty prefix matches any text, and memcmp is skipped so a null value is never read.
    return prefix.len <= text.len && (prefix.len == 0 || memcmp(text.value, prefix.value, prefix.len) == 0);
}

b32 str_ends_with(String text, String suffix) {
    // Compares the last suffix.len bytes: "file.txt" and ".txt" compare from offset 4.
    return suffix.len <= text.len &&
           (suffix.len == 0 || memcmp(text.value + (text.len - suffix.len), suffix.value, suffix.len) == 0);
}

b32 str_contains_nocase(String text, String needle) {
    // An empty needle is in any text. Otherwise every start from 0 to text.len - needle.len is
    // tried.
    if (needle.len == 0) return 1;
    if (needle.len > text.len) return 0;
    for (u32 i = 0; i + needle.len <= text.len; ++i) {
        if (bytes_equal_nocase(text.value + i, needle.value, needle.len)) return 1;
    }
    return 0;
}

const char* cstr_last_char(const char* text, char c) {
    // A c of 0 gives null, not the terminator that strrchr would return.
    if (!text || c == 0) return nullptr;
    return strrchr(text, c);
}

// Index one past the last separator, or 0 when the path has none.
static u32 path_name_start(String path) {
    // Scans from the end: "a/b\c" gives 4, the index after the '\'.
    for (u32 i = path.len; i > 0; --i) {
        if (char_is_separator(path.value[i - 1])) return i;
    }
    return 0;
}

static String str_slice(const char* p, u32 len) {
    String s = {};
    // A zero length gives {null, 0} whatever p is.
    if (len) {
        s.value = p;
        s.len = len;
    }
    return s;
}

String path_filename(String path) {
    // "dir/sub/file.txt" gives "file.txt". A path ending in a separator gives the empty slice.
    u32 start = path_name_start(path);
    return str_slice(path.value + start, path.len - start);
}

String path_dirname(String path, Allocator* a) {
    u32 start = path_name_start(path);
    String s = {};
    // A path without a separator has no directory part, and nothing is allocated.
    if (start == 0) return s;
    // The separator itself is dropped: "dir/sub/file.txt" gives a copy of "dir/sub".
    s.len = start - 1;
    s.value = str_dup_len(a, path.value, s.len);
    return s;
}

// Index of the last '.' of the file-name part, or -1 when it has none.
static i64 path_last_dot(String path, u32 name_start) {
    // The search stops at name_start, so a dot in a directory such as "a.b/c" is never taken.
    for (u32 i = path.len; i > name_start; --i) {
        if (path.value[i - 1] == '.') return (i64)(i - 1);
    }
    return -1;
}

String path_extension(String path) {
    i64 dot = path_last_dot(path, path_name_start(path));
    if (dot < 0) return String{};
    // The dot is kept: "x/file.tar.gz" gives ".gz".
    return str_slice(path.value + dot, path.len - (u32)dot);
}

String str_trim_left(String text) {
    u32 i = 0;
    while (i < text.len && char_is_space(text.value[i])) ++i;
    return str_slice(text.value + i, text.len - i);
}

String path_basename(String path, Allocator* a) {
    u32 start = path_name_start(path);
    i64 dot = path_last_dot(path, start);
    // Without a dot the name is returned as a slice, not a copy.
    if (dot < 0) return str_slice(path.value + start, path.len - start);
    // The name up to its last dot is copied: "x/file.tar.gz" gives "file.tar", and ".bashrc" gives
    // an empty copy.
    u32 len = (u32)dot - start;
    String s = {str_dup_len(a, path.value + start, len), len};
    return s;
}

// Matches of a non-empty pattern, scanning left to right and resuming behind each match, so
// matches never overlap; str_replace_all copies with the same scan.
static u32 str_count_matches(String text, String pattern) {
    u32 count = 0;
    u32 i = 0;
    while (i + pattern.len <= text.len) {
        if (memcmp(text.value + i, pattern.value, pattern.len) == 0) {
            ++count;
            i += pattern.len;
        } else {
            ++i;
        }
    }
    return count;
}

void str_replace_all(String* out, String text, String pattern, String replacement, Allocator* a) {
    // An empty pattern would match at every offset, so the text is copied unchanged.
    if (pattern.len == 0) {
        out->value = str_dup_len(a, text.value, text.len);
        out->len = text.len;
        return;
    }
    u32 count = str_count_matches(text, pattern);
    // The exact output length, signed so shorter replacements work: "aaaa" with "aa" replaced by
    // "b" has 2 matches, 4 + 2 × (1 - 2) = 2, giving "bb".
    u32 size = (u32)((i64)text.len + (i64)count * ((i64)replacement.len - (i64)pattern.len));
    char* dst = (char*)allocator_alloc(a, (u64)size + 1, 16, 1);
    u32 i = 0, o = 0;
    while (i < text.len) {
        // The same non-overlapping left-to-right scan as the count, so exactly `size` bytes are
        // written.
        if (i + pattern.len <= text.len && memcmp(text.value + i, pattern.value, pattern.len) == 0) {
            if (replacement.len) memcpy(dst + o, replacement.value, replacement.len);
            o += replacement.len;
            i += pattern.len;
        } else {
            dst[o++] = text.value[i++];
        }
    }
    dst[o] = 0;
    out->value = dst;
    out->len = size;
}

String str_camel_to_words(String text, Allocator* a) {
    // At most one space goes before each byte, so 2 × len + 1 bytes always hold the result and its
    // NUL.
    char* dst = (char*)allocator_alloc(a, (u64)text.len * 2 + 1, 16, 1);
    const char* s = text.value;
    u32 o = 0;
    for (u32 i = 0; i < text.len; ++i) {
        char b = s[i];
        if (i > 0 && char_is_upper(b)) {
            char prev = s[i - 1];
            b32 next_lower = i + 1 < text.len && char_is_lower(s[i + 1]);
            // A space goes before an uppercase letter that follows a lowercase letter or a digit,
            // or that starts a word after an uppercase run: "parseHTTPServer2X" gives "parse HTTP
            // Server2 X".
            if (char_is_lower(prev) || char_is_digit(prev) || (char_is_upper(prev) && next_lower)) dst[o++] = ' ';
        }
        dst[o++] = b;
    }
    dst[o] = 0;
    String out = {dst, o};
    return out;
}

// buf must hold text.len + 1 bytes; only 'a'..'z' change.
void str_to_upper(char* buf, String text) {
    for (u32 i = 0; i < text.len; ++i) {
        char c = text.value[i];
        buf[i] = char_is_lower(c) ? (char)(c - ('a' - 'A')) : c;
    }
    buf[text.len] = 0;
}

void str_tokenizer_init(StrTokenizer* t, String text, const char* separators) {
    t->value = text.value;
    t->len = text.len;
    t->pos = 0;
    // The separator set is only pointed to, and is read again on every call to str_tokenizer_next.
    t->separators = separators;
}

static b32 tokenizer_is_separator(const StrTokenizer* t, char c) {
    for (const char* s = t->separators; *s; ++s) {
        if (*s == c) return 1;
    }
    return 0;
}

// Leading separators are skipped, so a run of them never yields an empty token: "a,,b" with ","
// gives "a" then "b", then 0.
b32 str_tokenizer_next(StrTokenizer* t, String* out) {
    while (t->pos < t->len && tokenizer_is_separator(t, t->value[t->pos])) ++t->pos;
    if (t->pos >= t->len) return 0;
    u32 start = t->pos;
    while (t->pos < t->len && !tokenizer_is_separator(t, t->value[t->pos])) ++t->pos;
    // The token is a slice into the tokenized text.
    out->value = t->value + start;
    out->len = t->pos - start;
    return 1;
}

// Exact doubles 10^0 .. 10^22.
static const f64 k_strings_pow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Reads optional white space, a sign, digits, a fraction and an exponent within len bytes, and
// stops quietly at the first other byte. The digits go into a u64 while e counts decimal places,
// then one exact power of ten scales them: "12.5e2" gives m = 125 and e = -1 + 2 = 1, so 1250.
f64 parse_double(const char* p, u32 len) {
    if (!p) return 0.0;
    u32 i = 0;
    while (i < len && char_is_space(p[i])) ++i;
    // Empty or all-space input reads as 0.
    if (i == len) return 0.0;
    f64 sign = 1.0;
    if (p[i] == '-') {
        sign = -1.0;
        ++i;
    } else if (p[i] == '+') {
        ++i;
    }
    // Past this bound m x 10 + 9 no longer fits 64 bits.
    const u64 mantissa_limit = 1844674407370955160ull;
    u64 m = 0;
    i32 e = 0;
    for (; i < len && char_is_digit(p[i]); ++i) {
        if (m <= mantissa_limit) {
            m = m * 10 + (u64)(p[i] - '0');
        } else {
            // Integer digits beyond the u64 still count as powers of ten, keeping the magnitude.
            ++e;
        }
    }
    if (i < len && p[i] == '.') {
        for (++i; i < len && char_is_digit(p[i]); ++i) {
            if (m <= mantissa_limit) {
                m = m * 10 + (u64)(p[i] - '0');
                // Fraction digits beyond the u64 are dropped with e unchanged, since they only add
                // precision.
                --e;
            }
        }
    }
    if (i < len && (p[i] == 'e' || p[i] == 'E')) {
        ++i;
        i32 exp_sign = 1;
        if (i < len && (p[i] == '-' || p[i] == '+')) {
            if (p[i] == '-') exp_sign = -1;
            ++i;
        }
        i32 x = 0;
        for (; i < len && char_is_digit(p[i]); ++i) {
            // The exponent stops growing past 100000, which already overflows or underflows any
            // double.
            if (x < 100000) x = x * 10 + (p[i] - '0');
        }
        e += exp_sign * x;
    }
    // Zero keeps its sign: "-0" gives -0.0.
    if (m == 0) return 0.0 * sign;
    f64 d = (f64)m;
    // Within ±22 one exact power of ten is applied, so there is a single rounding.
    if (e >= 1 && e <= 22) {
        d *= k_strings_pow10[e];
    } else if (e <= -1 && e >= -22) {
        d /= k_strings_pow10[-e];
    } else {
        // Larger exponents are applied in steps of at most 10^22 until e reaches 0.
        while (e > 0) {
            i32 step = KX_MIN(e, 22);
            d *= k_strings_pow10[step];
            e -= step;
        }
        while (e < 0) {
            i32 step = KX_MIN(-e, 22);
            d /= k_strings_pow10[step];
            e += step;
        }
    }
    return d * sign;
}

b32 str_parse_float(const char* text, f32* out) {
    if (!text) return 0;
    const char* p = text;
    while (char_is_space(*p)) ++p;
    if (*p == '+' || *p == '-') ++p;
    // A digit or '.' must follow the optional space and sign, otherwise *out is left untouched.
    // Bytes after the number are ignored.
    if (!char_is_digit(*p) && *p != '.') return 0;
    *out = (f32)parse_double(text, (u32)strlen(text));
    return 1;
}

// Reads the run of digits at p into *value; 0 (value untouched) when there is no digit or the
// number exceeds `limit`, so that an out-of-range number fails rather than wraps.
static b32 parse_digits_bounded(const char* p, u64 limit, u64* value) {
    if (!char_is_digit(*p)) return 0;
    u64 v = 0;
    for (; char_is_digit(*p); ++p) {
        v = v * 10 + (u64)(*p - '0');
        // Checked after each digit, so v stays below limit × 10 + 9, which a u64 always holds for
        // these limits.
        if (v > limit) return 0;
    }
    *value = v;
    return 1;
}

b32 parse_int(const char* text, i32* out) {
    if (!text) return 0;
    const char* p = text;
    while (char_is_space(*p)) ++p;
    b32 negative = 0;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        ++p;
    }
    u64 v;
    // The negative bound is one higher so that "-2147483648" parses. Trailing bytes after the
    // digits are ignored: "12abc" gives 12.
    if (!parse_digits_bounded(p, negative ? 2147483648ull : 2147483647ull, &v)) return 0;
    *out = negative ? (i32)(0 - (u32)v) : (i32)v;
    return 1;
}

b32 parse_uint(const char* text, u32* out) {
    if (!text) return 0;
    const char* p = text;
    while (char_is_space(*p)) ++p;
    u64 v;
    // No sign is accepted: "-1" and "+1" both fail.
    if (!parse_digits_bounded(p, 0xFFFFFFFFull, &v)) return 0;
    *out = (u32)v;
    return 1;
}
