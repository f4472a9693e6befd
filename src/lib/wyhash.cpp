/*
 * Hashes a byte block into 64 bits by folding it through 128-bit multiply-and-xor steps keyed by a
 * fixed four-word table. Inputs of 16 bytes or fewer become two words built from overlapping
 * loads. Longer inputs are consumed 16 bytes per step, with three independent lanes for each
 * 48-byte stretch while more than 48 bytes remain. They always end by reading the last 16 bytes.
 * The length enters the final mix, so inputs that differ only in length still hash apart.
 */
#include "lib/wyhash.h"

#include <string.h>

static const u64 wyhash_secret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                     0x589965cc75374cc3ull};

// The full 128-bit product, low half into a and high half into b.
static void wy_mum(u64* a, u64* b) {
    __uint128_t r = (__uint128_t)*a * *b;
    *a = (u64)r;
    *b = (u64)(r >> 64);
}

static u64 wy_mix(u64 a, u64 b) {
    wy_mum(&a, &b);
    return a ^ b;
}

static u64 wy_read8(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

static u64 wy_read4(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// For 1 to 3 bytes this takes the first, middle and last bytes; len 2 gives p[0]<<16 | p[1]<<8 |
// p[1].
static u64 wy_read3(const u8* p, u64 k) { return ((u64)p[0] << 16) | ((u64)p[k >> 1] << 8) | p[k - 1]; }

u64 wyhash(const void* data, u64 len, u64 seed) {
    const u8* p = (const u8*)data;
    const u64* s = wyhash_secret;
    seed ^= wy_mix(seed ^ s[0], s[1]);
    u64 a, b;
    if (len <= 16) {
        if (len >= 4) {
            // (len >> 3) << 2 is 0 below 8 bytes and 4 from 8 on, so four 4-byte loads cover up to
            // 16 bytes with overlap; len 5 reads p, p, p+1, p+1.
            a = (wy_read4(p) << 32) | wy_read4(p + ((len >> 3) << 2));
            b = (wy_read4(p + len - 4) << 32) | wy_read4(p + len - 4 - ((len >> 3) << 2));
        } else if (len > 0) {
            a = wy_read3(p, len);
            b = 0;
        } else {
            a = b = 0;
        }
    } else {
        u64 i = len;
        if (i > 48) {
            u64 see1 = seed, see2 = seed;
            do {
                seed = wy_mix(wy_read8(p) ^ s[1], wy_read8(p + 8) ^ seed);
                see1 = wy_mix(wy_read8(p + 16) ^ s[2], wy_read8(p + 24) ^ see1);
                see2 = wy_mix(wy_read8(p + 32) ^ s[3], wy_read8(p + 40) ^ see2);
                p += 48;
                i -= 48;
            } while (i > 48);
            seed ^= see1 ^ see2;
        }
        while (i > 16) {
            seed = wy_mix(wy_read8(p) ^ s[1], wy_read8(p + 8) ^ seed);
            i -= 16;
            p += 16;
        }
        // i is 1 to 16 here and len was over 16, so p + i - 16 never reaches before the data;
        // these last 16 bytes may overlap bytes already mixed.
        a = wy_read8(p + i - 16);
        b = wy_read8(p + i - 8);
    }
    a ^= s[1];
    b ^= seed;
    wy_mum(&a, &b);
    return wy_mix(a ^ s[0] ^ len, b ^ s[1]);
}
