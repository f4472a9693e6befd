/*
 * Turns 16-bit values into rANS streams held in ByteBuffers, which grow by doubling through their
 * own allocator. entropy_encode_u16 zigzags the values, counts each symbol, picks a scale and
 * normalises the counts into frequencies. It then encodes the payload into a temporary buffer on
 * the scratch allocator and writes header, payload length and payload into the output. Callers
 * with their own table call rans_encode_payload before rans_encode_stream, because the stream
 * stores the payload length ahead of the payload. Scratch tables and the temporary buffer stay on
 * the scratch allocator.
 */
#include "lib/rans_encode.h"

#include <string.h>

#include "lib/log.h"
#include "lib/rans.h"

void byte_buffer_init(ByteBuffer* b, Allocator* a, u32 capacity) {
    b->allocator = a;
    b->size = 0;
    b->capacity = capacity;
    b->data = capacity ? (u8*)allocator_alloc(a, capacity, 16, 0) : nullptr;
}

static void byte_buffer_reserve(ByteBuffer* b, u32 extra) {
    // The sum is taken in 64 bits, so an oversized request trips the assertion instead of
    // wrapping. Capacity starts at 64 and doubles until it covers the need, clamped to the 32-bit
    // maximum: size 100 plus 1 in a 64-byte buffer grows it to 128.
    u64 need = (u64)b->size + extra;
    KX_ASSERTF(need <= 0xFFFFFFFFull, "assert triggered: byte_buffer: % bytes do not fit 32 bits", fa_u64(need));
    if (need <= b->capacity) return;
    u64 capacity = b->capacity ? b->capacity : 64;
    while (capacity < need) capacity *= 2;
    if (capacity > 0xFFFFFFFFull) capacity = 0xFFFFFFFFull;
    b->data = b->data ? (u8*)allocator_realloc(b->allocator, b->data, capacity, 0)
                      : (u8*)allocator_alloc(b->allocator, capacity, 16, 0);
    b->capacity = (u32)capacity;
}

void byte_buffer_push(ByteBuffer* b, u8 value) {
    byte_buffer_reserve(b, 1);
    b->data[b->size++] = value;
}

void byte_buffer_append(ByteBuffer* b, const void* data, u32 size) {
    if (!size) return;
    byte_buffer_reserve(b, size);
    memcpy(b->data + b->size, data, size);
    b->size += size;
}

void byte_buffer_put_u32_le(ByteBuffer* b, u32 value) {
    u8 bytes[4] = {(u8)value, (u8)(value >> 8), (u8)(value >> 16), (u8)(value >> 24)};
    byte_buffer_append(b, bytes, 4);
}

// Example: 300 becomes 0xAC 0x02, and 0 still writes the single byte 0x00.
void byte_buffer_put_leb128(ByteBuffer* b, u64 value) {
    do {
        u8 byte = (u8)(value & 0x7F);
        value >>= 7;
        byte_buffer_push(b, value ? (u8)(byte | 0x80) : byte);
    } while (value);
}

b32 rans_normalise_frequencies(const u64* counts, u32 n, u32 scale, u32* freqs) {
    const u64 m = 1ull << scale;
    u64 total = 0, used = 0;
    u32 largest = 0;
    for (u32 i = 0; i < n; ++i) {
        total += counts[i];
        if (counts[i]) used++;
        if (counts[i] > counts[largest]) largest = i;
    }
    if (used == 0 || used > m) return 0;
    const u64 share = m - used;
    u64 sum = 0;
    for (u32 i = 0; i < n; ++i) {
        // counts[i] / total <= 1, so the share never overflows: split the product to stay in 64 bits.
        u64 f = counts[i] ? 1 + (u64)((unsigned __int128)counts[i] * share / total) : 0;
        freqs[i] = (u32)f;
        sum += f;
    }
    // Each floored share is at most its exact share, so sum <= used + share = m and the remainder
    // is never negative. Example at scale 12 with counts {3, 1}: share 4094 gives 3071 and 1024,
    // summing to 4095, so symbol 0 ends at 3072. On ties, largest keeps the first index.
    freqs[largest] += (u32)(m - sum);
    return 1;
}

void rans_encode_header(ByteBuffer* out, u32 scale, const u32* freqs, u32 n) {
    byte_buffer_push(out, (u8)scale);
    byte_buffer_put_leb128(out, n);
    for (u32 i = 0; i < n;) {
        if (freqs[i] == 0) {
            u32 run = 1;
            while (run < 64 && i + run < n && freqs[i + run] == 0) run++;
            byte_buffer_push(out, (u8)((run - 1) << 2 | 3));
            i += run;
            continue;
        }
        u32 f = freqs[i++];
        // Example: 3072 needs 12 bits, so k = 1: the tag is 0 << 2 | 1, then the byte 48, which
        // the decoder rebuilds as 0 | 48 << 6.
        u32 k = f < (1u << 6) ? 0 : f < (1u << 14) ? 1 : 2;
        byte_buffer_push(out, (u8)((f & 0x3F) << 2 | k));
        for (u32 b = 0; b < k; ++b) byte_buffer_push(out, (u8)(f >> (6 + 8 * b)));
    }
}

void rans_encode_payload(ByteBuffer* out, u32 scale, const u32* freqs, u32 n, const u32* symbols, u32 count,
                         Allocator* scratch) {
    u32* starts = (u32*)allocator_alloc(scratch, (u64)n * sizeof(u32) + 4, 16, 0);
    u64 total = 0;
    for (u32 i = 0; i < n; ++i) {
        starts[i] = (u32)total;
        total += freqs[i];
    }
    KX_ASSERTF(total == (1ull << scale), "assert triggered: rans_encode_payload: frequencies sum to %, not 2^%",
               fa_u64(total), fa_u32(scale));
    const u64 m = 1ull << scale;
    const u64 lower = 4 * m;
    u64 x = lower;
    // Symbols are fed from last to first and the final state is written at the end. The decoder
    // reads backwards, so it meets the state first and yields symbol 0 first.
    for (u32 i = count; i-- > 0;) {
        u32 s = symbols[i];
        KX_ASSERTF(s < n && freqs[s] != 0, "assert triggered: rans_encode_payload: symbol % has no frequency", fa_u32(s));
        // The state is kept in [L, 256L) with L = 4M. Any x at or above 1024 * freq would leave
        // that range after the step, so its low bytes are shifted out first.
        u64 x_max = (lower >> scale << 8) * freqs[s];
        while (x >= x_max) {
            byte_buffer_push(out, (u8)x);
            x >>= 8;
        }
        x = (x / freqs[s]) * m + x % freqs[s] + starts[s];
    }
    u64 v = x - lower;
    // v < 255L <= 255 * 2^22 needs under 30 bits, so four bytes always suffice. Example v = 1000:
    // field 2, bytes 232 then 1 << 6 | 3 = 67.
    u32 field = 1;
    while (v >> (6 + 8 * (field - 1))) field++;
    for (u32 b = 0; b + 1 < field; ++b) byte_buffer_push(out, (u8)(v >> (8 * b)));
    byte_buffer_push(out, (u8)((field - 1) << 6 | (v >> (8 * (field - 1)))));
}

void rans_encode_stream(ByteBuffer* out, u32 scale, const u32* freqs, u32 n, const u8* payload, u32 payload_size) {
    rans_encode_header(out, scale, freqs, n);
    byte_buffer_put_leb128(out, payload_size);
    byte_buffer_append(out, payload, payload_size);
}

void entropy_encode_u16(ByteBuffer* out, const i16* values, u32 count, Allocator* scratch) {
    // With no values the stream is scale 12, one symbol of frequency 4096, and a one-byte payload
    // 0, which is the bare state L.
    if (count == 0) {
        const u32 one = 1u << RANS_SCALE_MIN;
        u32 none = 0;
        ByteBuffer payload;
        byte_buffer_init(&payload, scratch, 8);
        rans_encode_payload(&payload, RANS_SCALE_MIN, &one, 1, &none, 0, scratch);
        rans_encode_stream(out, RANS_SCALE_MIN, &one, 1, payload.data, payload.size);
        return;
    }
    u32* symbols = (u32*)allocator_alloc(scratch, (u64)count * sizeof(u32), 16, 0);
    u64* counts = (u64*)allocator_alloc(scratch, (u64)RANS_MAX_SYMBOLS * sizeof(u64), 16, 1);
    u32 n = 0, used = 0;
    for (u32 i = 0; i < count; ++i) {
        u32 s = rans_zigzag(values[i]);
        symbols[i] = s;
        // The test counts each distinct symbol once, so it needs the table to start at zero.
        if (counts[s]++ == 0) used++;
        // n is the largest symbol plus one, so unused symbols below it get frequency 0. For
        // example, values {-1, 1} give symbols 1 and 2, so n = 3.
        if (s + 1 > n) n = s + 1;
    }
    // Picks the smallest scale from 12 with 2^scale >= 2 * used, so 3000 distinct symbols give 13.
    // Since used >= 1 and 2^scale exceeds used, normalisation cannot fail.
    u32 scale = RANS_SCALE_MIN;
    while (scale < RANS_SCALE_MAX && (1ull << scale) < 2ull * used) scale++;
    u32* freqs = (u32*)allocator_alloc(scratch, (u64)n * sizeof(u32), 16, 0);
    b32 ok = rans_normalise_frequencies(counts, n, scale, freqs);
    KX_ASSERT(ok);
    ByteBuffer payload;
    byte_buffer_init(&payload, scratch, count / 2 + 16);
    rans_encode_payload(&payload, scale, freqs, n, symbols, count, scratch);
    rans_encode_stream(out, scale, freqs, n, payload.data, payload.size);
}
