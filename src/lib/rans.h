// rANS decoding of 16-bit streams, and the 32-bit byte-order readers of file formats.
//
// Cooked meshes keep some quantised streams (zigzag-encoded deltas) compressed with a range
// variant of asymmetric numeral systems and byte-wise renormalisation. A stream carries its own
// frequency table:
//
//   scale S (1 byte, 12..20; frequencies sum to M = 2^S)
//   symbol count N (LEB128, at most 5 bytes, 1..65536)
//   frequency table: per entry a tag byte t (k = t & 3, v = t >> 2):
//     k = 3: v + 1 symbols of frequency 0;
//     k < 3: one symbol of frequency v | b0 << 6 | b1 << 14 from the k bytes that follow
//   payload length P (LEB128, at most 5 bytes, 1..bytes left), then P payload bytes.
// The payload is read backwards from its end. Its last 1 to 4 bytes hold x - L (L = 4M) in
// little-endian order; the top two bits of the very last byte give that field's length minus one
// and its low six bits are the most significant bits of x - L. Symbol s decodes to the value
// (s >> 1) ^ -(s & 1).
//
// Rules for callers:
// - Any thread. entropy_decode_u16 takes its tables from the calling thread's scratch arena in a
//   scope of its own; a thread without a ThreadContext has only the small fallback arena, in
//   which no table fits, so such a thread cannot decode (the call fails).
// - Malformed input never reads past `length` and fails without a log line; the caller reports.
// - A stream that runs out of payload bytes while its state needs them fails: it is truncated.
#pragma once
#include "lib/base.h"

struct Allocator;

enum {
    RANS_SCALE_MIN = 12,
    RANS_SCALE_MAX = 20,
    RANS_SLOT_TABLE_MAX_SCALE = 13,  // above it: bucketed records instead of a slot table
    RANS_BUCKET_BITS = 12,
    RANS_MAX_SYMBOLS = 65536,
};

// Decodes exactly `count` values into `out`: 1 on success, 0 on failure, when all of `out` is set
// to 0. A count of 0 succeeds without reading. `caller` is the caller's allocator or null; when it
// is over the thread's first scratch arena the tables go to the second.
b32 entropy_decode_u16(const void* data, u32 length, i16* out, u32 count, Allocator* caller);

// The decoder proper, with its tables (alignment 16, not zeroed) taken from `tables`; tables that
// would not fit an arena's remaining room, or that any other allocator refuses, fail the call. On
// failure `out` holds whatever was decoded before.
b32 rans_decode_u16(const void* data, u32 length, i16* out, u32 count, Allocator* tables);

static inline u32 read_u32_be(const void* p) {
    const u8* b = (const u8*)p;
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | (u32)b[3];
}

static inline u32 read_u32_le(const void* p) {
    const u8* b = (const u8*)p;
    return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}
