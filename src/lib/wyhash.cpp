#include "lib/wyhash.h"

#include <string.h>

static const u64 k_wyhash_secret[4] = {0x2d358dccaa6c78a5ull, 0x8bb84b93962eacc9ull, 0x4b33a62ed433d4a3ull,
                                       0x4d5a2da51de1aa47ull};

// Full 64 x 64 -> 128-bit product: low half into *a, high half into *b.
static inline void wy_mum(u64* a, u64* b) {
    unsigned __int128 r = (unsigned __int128)*a * *b;
    *a = (u64)r;
    *b = (u64)(r >> 64);
}

static inline u64 wy_mix(u64 a, u64 b) {
    wy_mum(&a, &b);
    return a ^ b;
}

static inline u64 wy_read8(const u8* p) {
    u64 v;
    memcpy(&v, p, 8);
    return v;
}

static inline u64 wy_read4(const u8* p) {
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

// One to three bytes: the first, the middle and the last (they overlap for short ranges).
static inline u64 wy_read3(const u8* p, u64 k) { return ((u64)p[0] << 16) | ((u64)p[k >> 1] << 8) | p[k - 1]; }

u64 wyhash(const void* data, u64 len, u64 seed) {
    const u8* p = (const u8*)data;
    const u64* s = k_wyhash_secret;
    seed ^= wy_mix(seed ^ s[0], s[1]);
    u64 a, b;
    if (len <= 16) {
        if (len >= 4) {
            u64 mid = (len >> 3) << 2;
            a = (wy_read4(p) << 32) | wy_read4(p + mid);
            b = (wy_read4(p + len - 4) << 32) | wy_read4(p + len - 4 - mid);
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
        a = wy_read8(p + i - 16);
        b = wy_read8(p + i - 8);
    }
    a ^= s[1];
    b ^= seed;
    wy_mum(&a, &b);
    return wy_mix(a ^ s[0] ^ len, b ^ s[1]);
}
