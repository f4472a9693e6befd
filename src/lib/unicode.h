// Unicode text: UTF-8 <-> UTF-16 conversion, code point decoding and encoding, position mapping
// between UTF-8 byte offsets and UTF-16 unit indices, and where a line may break inside Chinese,
// Japanese and Korean text.
//
// Text inside the program is UTF-8 (pointer and byte length); the OS side speaks UTF-16 (pointer
// and unit count). Nothing here needs or writes a NUL, allocates, or fails: output never passes the
// given capacity, and invalid input is replaced (U+FFFD when converting, UTF8_INVALID from
// utf8_decode_at) or skipped one byte at a time.
//
// One decoding rule serves every function: a lead byte below 0x80 is one byte; 110xxxxx, 1110xxxx
// and 11110xxx open 2-, 3- and 4-byte sequences whose further bytes are 10xxxxxx. A sequence is
// valid when it lies inside the text, is not overlong and decodes to at most 0xD7FF or to
// 0xE000..0x10FFFF. Any other lead byte and any invalid sequence is one invalid byte.
#pragma once
#include "lib/base.h"

#define UTF8_INVALID 0xFFFFFFFFu
#define UNICODE_REPLACEMENT 0xFFFDu

// Joins surrogate pairs that arrive one unit at a time (window character messages).
struct Utf16Decoder {
    u32 pending_high;  // the stored high surrogate, 0 when none
};

// 1 with *out_cp set when the unit completes a code point, else 0. A high surrogate is stored; a
// low one without a stored high is dropped; any other unit drops a stored high surrogate.
b32 utf16_feed(Utf16Decoder* d, u16 unit, u32* out_cp);

// Both return the size the whole text needs (bytes, units), so capacity 0 sizes the buffer.
// utf16_to_utf8 writes whole code points only and stops writing at the first that does not fit;
// utf8_to_utf16 writes every unit whose index is below cap (a pair may be cut after its first unit).
u32 utf16_to_utf8(const u16* src, u32 count, char* dst, u32 cap);
u32 utf8_to_utf16(const char* src, u32 len, u16* dst, u32 cap);

u32 utf8_count_codepoints_len(const char* text, u32 len);  // an invalid byte counts as one
// The code point at byte `pos` and its byte length (1 to 4); UTF8_INVALID and 1 when the
// position is at or past the end or the sequence is invalid.
u32 utf8_decode_at(const char* text, u32 len, u32 pos, u32* out_cp);
// Writes 1 to 4 bytes; nothing (0) for a surrogate or a value above 0x10FFFF.
u32 utf8_encode_codepoint(u32 cp, char out[4]);
// The start of the code point before `pos`: one byte back, then back over continuation bytes.
u32 utf8_prev_boundary(const char* text, u32 pos);
// How many bytes of text[0, len) to keep to cut it to at most `max_bytes` without splitting a code
// point: len when it fits, else max_bytes moved back to the start of a valid sequence that would
// run past it (an invalid byte counts as one code point and may be cut anywhere).
u32 utf8_cut(const char* text, u32 len, u32 max_bytes);

// The byte offset after `units` UTF-16 units; a surrogate pair is never split, so the offset
// stops before a code point that would pass `units`.
u32 utf8_offset_from_utf16(const char* text, u32 len, u32 units);
// UTF-16 units of the code points that start before min(offset, len); an offset inside a
// sequence counts that whole code point.
u32 utf16_index_from_utf8(const char* text, u32 len, u32 offset);

// The ideographic class of the break rule: ideographs, radicals, Hangul syllables, kana other than
// the small forms, and the fullwidth digits and Latin letters.
b32 text_is_cjk(u32 cp);
// 1 when a line may break between `before` and `after`. Breaks at spaces and between non-CJK
// characters are left to the caller's word breaking (this returns 0 for them).
b32 text_break_allowed(u32 before, u32 after);
