// A rANS encoder for tests: writes the stream layout that entropy_decode_u16 reads (rans.h), so
// that tests can make streams of any scale, alphabet and length. The program itself never
// encodes.
#pragma once
#include "lib/base.h"

#include <stdint.h>

#include <vector>

inline void rans_put_leb128(std::vector<u8>* out, u64 v) {
    do {
        u8 b = (u8)(v & 0x7F);
        v >>= 7;
        out->push_back(v ? (u8)(b | 0x80) : b);
    } while (v);
}

inline u32 rans_zigzag(i16 v) { return (u32)(u16)((u16)(v << 1) ^ (u16)(v >> 15)); }

// Scale byte, symbol count and frequency table; runs of zeros become k = 3 tags of up to 64.
inline std::vector<u8> rans_test_header(u32 scale, const std::vector<u32>& freqs) {
    std::vector<u8> out;
    out.push_back((u8)scale);
    rans_put_leb128(&out, freqs.size());
    for (size_t i = 0; i < freqs.size();) {
        if (freqs[i] == 0) {
            size_t run = 1;
            while (run < 64 && i + run < freqs.size() && freqs[i + run] == 0) run++;
            out.push_back((u8)((run - 1) << 2 | 3));
            i += run;
            continue;
        }
        u32 f = freqs[i++];
        u32 k = f < (1u << 6) ? 0 : f < (1u << 14) ? 1 : 2;
        out.push_back((u8)((f & 0x3F) << 2 | k));
        for (u32 b = 0; b < k; ++b) out.push_back((u8)(f >> (6 + 8 * b)));
    }
    return out;
}

// The payload: renormalisation bytes in the order the decoder reads them backwards, then the
// final state minus L in the shortest field that holds it.
inline std::vector<u8> rans_test_payload(u32 scale, const std::vector<u32>& freqs, const std::vector<u32>& symbols) {
    std::vector<u32> starts(freqs.size());
    u32 total = 0;
    for (size_t i = 0; i < freqs.size(); ++i) {
        starts[i] = total;
        total += freqs[i];
    }
    const u64 m = 1ull << scale;
    const u64 lower = 4 * m;
    u64 x = lower;
    std::vector<u8> out;
    for (size_t i = symbols.size(); i-- > 0;) {
        u32 s = symbols[i];
        u64 x_max = (lower >> scale << 8) * freqs[s];
        while (x >= x_max) {
            out.push_back((u8)x);
            x >>= 8;
        }
        x = (x / freqs[s]) * m + x % freqs[s] + starts[s];
    }
    u64 v = x - lower;
    u32 field = 1;
    while (v >> (6 + 8 * (field - 1))) field++;
    for (u32 b = 0; b + 1 < field; ++b) out.push_back((u8)(v >> (8 * b)));
    out.push_back((u8)((field - 1) << 6 | (v >> (8 * (field - 1)))));
    return out;
}

inline std::vector<u8> rans_test_stream(u32 scale, const std::vector<u32>& freqs, const std::vector<u8>& payload) {
    std::vector<u8> out = rans_test_header(scale, freqs);
    rans_put_leb128(&out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

inline std::vector<u8> rans_test_encode(u32 scale, const std::vector<u32>& freqs, const std::vector<u32>& symbols) {
    return rans_test_stream(scale, freqs, rans_test_payload(scale, freqs, symbols));
}

// Frequencies summing to 2^scale from symbol counts: every symbol that occurs keeps at least 1,
// and the most frequent one absorbs the rounding.
inline std::vector<u32> rans_test_normalise(const std::vector<u64>& counts, u32 scale) {
    u64 sum = 0;
    for (u64 c : counts) sum += c;
    std::vector<u32> freqs(counts.size(), 0);
    u64 total = 0;
    size_t largest = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
        if (!counts[i]) continue;
        freqs[i] = (u32)((counts[i] << scale) / sum);
        if (!freqs[i]) freqs[i] = 1;
        total += freqs[i];
        if (counts[i] > counts[largest]) largest = i;
    }
    freqs[largest] = (u32)((i64)freqs[largest] + ((i64)(1ull << scale) - (i64)total));
    return freqs;
}
