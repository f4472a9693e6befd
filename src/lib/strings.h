// Strings: slices, fixed strings, comparisons, paths, replace, tokenizer and number parsing.
//
// Text is bytes (UTF-8 where it matters); character classes are ASCII: white space is ' ' and
// bytes 9 to 13, case folding maps only 'A'..'Z'. A `String` is a non-owning slice, not
// NUL-terminated unless a function says so; an empty result is {null, 0}. Copies come from the
// caller's Allocator (alignment 16, zeroed) and are NUL-terminated. Paths accept '/' and '\'.
#pragma once
#include "lib/memory.h"

struct String {
    const char* value;  // may be null when len is 0
    u32 len;
};

struct String32Bytes { u32 len; char value[32]; };
struct String64Bytes { u32 len; char value[64]; };
struct String128Bytes { u32 len; char value[128]; };
struct String256Bytes { u32 len; char value[256]; };
struct String512Bytes { u32 len; char value[512]; };

struct StrTokenizer {
    const char* value;
    u32 len;
    u32 pos;                 // next byte to look at
    const char* separators;  // NUL-terminated set
};

String str_from_cstr(const char* text);  // slice over a NUL-terminated text (null gives empty)
u32 cstr_len(const char* text);          // 0 for null

char* str_dup_len(Allocator* a, const char* p, u32 len);
String str_dup_cstr(const char* text, Allocator* a);

void str_copy_trunc(char* buf, u32 size, const char* p, u32 len);
void fixed_string64_set(String64Bytes* s, const char* text);
void fixed_string64_set_len(String64Bytes* s, const char* p, u32 len);
void fixed_string256_set_cstr(String256Bytes* s, const char* text);

b32 cstr_equal(const char* a, const char* b);
b32 cstr_equal_nocase(const char* a, const char* b);
b32 str_equal_len(const char* a, u32 alen, const char* b, u32 blen);
b32 str_equal(String a, String b);
b32 str_equal_nocase(String a, String b);
i32 str_compare(String a, String b);
b32 str_starts_with(String text, String prefix);
b32 str_ends_with(String text, String suffix);
b32 str_contains_nocase(String text, String needle);
const char* cstr_last_char(const char* text, char c);
// The slice without its leading white space (empty when nothing else is left).
String str_trim_left(String text);

String path_filename(String path);
String path_dirname(String path, Allocator* a);
String path_extension(String path);
String path_basename(String path, Allocator* a);

void str_replace_all(String* out, String text, String pattern, String replacement, Allocator* a);
String str_camel_to_words(String text, Allocator* a);
void str_to_upper(char* buf, String text);

void str_tokenizer_init(StrTokenizer* t, String text, const char* separators);
b32 str_tokenizer_next(StrTokenizer* t, String* out);

f64 parse_double(const char* p, u32 len);
b32 str_parse_float(const char* text, f32* out);
// Overflow is a parse failure that leaves the output untouched.
b32 parse_int(const char* text, i32* out);
b32 parse_uint(const char* text, u32* out);
