// rANS encoding of 16-bit streams: the writer of the stream layout that entropy_decode_u16 reads
// (rans.h). The cook and the tests use it; the running program only decodes.
//
// A stream is built in two parts: the header (scale, alphabet size, frequency table) and the
// payload, which the encoder produces from the last symbol to the first so that the decoder can
// read it backwards. entropy_encode_u16 does both with a frequency table of its own choosing.
//
// Rules for callers:
// - Any thread; the output grows through the ByteBuffer's allocator, scratch comes from the
//   allocator given to each call and is not freed (pass an arena over a temporary scope).
// - Frequencies given by the caller must sum to 2^scale and every encoded symbol must have a
//   non-zero frequency: breaking that is a programmer error (fatal).
#pragma once
#include "lib/memory.h"

// A growable run of bytes; the data moves through allocator_realloc when it grows.
struct ByteBuffer {
    u8* data;
    u32 size;
    u32 capacity;
    Allocator* allocator;
};

void byte_buffer_init(ByteBuffer* b, Allocator* a, u32 capacity);
void byte_buffer_push(ByteBuffer* b, u8 value);
void byte_buffer_append(ByteBuffer* b, const void* data, u32 size);
void byte_buffer_put_u32_le(ByteBuffer* b, u32 value);
void byte_buffer_put_leb128(ByteBuffer* b, u64 value);  // 7 bits a byte, least significant first

// The symbol of a signed value: (v << 1) ^ (v >> 15), as 16 bits.
static inline u32 rans_zigzag(i16 v) { return (u32)(u16)((u16)((u16)v << 1) ^ (u16)(v >> 15)); }

// Frequencies summing to 2^scale from symbol counts: every symbol that occurs gets at least 1, the
// rest of the total is shared out in proportion, and the most frequent symbol takes the remainder.
// False (freqs untouched) when more symbols occur than 2^scale can give 1 each, or none occurs.
b32 rans_normalise_frequencies(const u64* counts, u32 n, u32 scale, u32* freqs);

// Scale byte, alphabet size n and the frequency table; runs of zeros become run tags of up to 64.
void rans_encode_header(ByteBuffer* out, u32 scale, const u32* freqs, u32 n);

// The payload of `count` symbols: renormalisation bytes in the order the decoder reads them
// backwards, then the final state minus L in the shortest field that holds it. `scratch` holds
// the cumulative table (n entries).
void rans_encode_payload(ByteBuffer* out, u32 scale, const u32* freqs, u32 n, const u32* symbols, u32 count,
                         Allocator* scratch);

// Header, payload length and payload of a payload made by rans_encode_payload.
void rans_encode_stream(ByteBuffer* out, u32 scale, const u32* freqs, u32 n, const u8* payload, u32 payload_size);

// A whole stream of the values (zigzag symbols) with frequencies normalised from their counts, at
// the smallest scale from 12 up that gives every occurring symbol a frequency of its own. A count
// of 0 writes the one-symbol stream of zeros. Appends to `out`.
void entropy_encode_u16(ByteBuffer* out, const i16* values, u32 count, Allocator* scratch);
