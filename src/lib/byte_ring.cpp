/*
 * Stores 16-bit PCM frames in a circular byte buffer and samples them at fractional frame
 * positions. ring_write trims its input to whole frames, moves `read` past the oldest frames when
 * the free room is too small, and copies in at most two pieces around the end of storage.
 * ring_count derives the stored bytes from the distance between `write` and `read`.
 * ring_read_frames reads relative to `read` and never moves it.
 */
#include "lib/byte_ring.h"

#include <string.h>

static inline u32 ring_frame_bytes(const ByteRing* r) { return r->frame ? r->frame : 1; }

u32 ring_count(const ByteRing* r) {
    if (r->capacity == 0) return 0;  // not set up yet
    // Adding capacity before subtracting keeps the difference non-negative: write 2, read 10 and
    // capacity 16 give 8 stored bytes.
    return (u32)(((u64)r->write + r->capacity - r->read) % r->capacity);
}

i32 ring_free_space(const ByteRing* r) {
    return (i32)((i64)r->capacity - ring_frame_bytes(r) - ring_count(r));
}

void ring_write(ByteRing* r, const void* src, u32 n) {
    u32 f = ring_frame_bytes(r);
    if (r->capacity <= f) return;  // no room for even one frame
    u32 usable = r->capacity - f;
    u32 stored = ring_count(r);
    u32 free_bytes = usable > stored ? usable - stored : 0;

    n -= n % f;
    // Whole frames only, also when the usable room is not a whole number of frames.
    u32 room = usable - usable % f;
    u32 w = n < room ? n : room;
    const u8* from = (const u8*)src + (n - w);  // of too much, the newest frames are kept
    if (w == 0) return;

    if (free_bytes < w) {
        u32 drop = w - free_bytes;
        // The drop is rounded up to whole frames so that `read` stays on a frame boundary: with
        // frame 4, a drop of 5 becomes 8.
        drop += (f - drop % f) % f;
        r->read = (u32)(((u64)r->read + drop) % r->capacity);
    }

    // The copy splits at the end of storage: first the bytes up to the end, then the rest from
    // offset 0.
    u32 first = r->capacity - r->write;
    if (first > w) first = w;
    memcpy(r->data + r->write, from, first);
    memcpy(r->data, from + first, w - first);
    r->write = (u32)(((u64)r->write + w) % r->capacity);
}

static f32 ring_sample(const ByteRing* r, u64 byte) {
    u8 lo = r->data[byte % r->capacity];
    u8 hi = r->data[(byte + 1) % r->capacity];
    return (f32)(i16)(u16)(lo | (hi << 8)) * (1.0f / 32768.0f);
}

b32 ring_read_frames(const ByteRing* r, u32 channels, f32 pos, f32* out_left, f32* out_right) {
    u64 frame_bytes = (u64)channels * 2;
    u64 frames = frame_bytes ? ring_count(r) / frame_bytes : 0;
    // Negative positions (and NaN) count as past the data.
    if (!(pos >= 0.0f) || pos >= (f32)frames) {
        *out_left = 0.0f;
        *out_right = 0.0f;
        return 0;
    }
    u64 i = (u64)pos;
    f32 t = pos - (f32)i;
    u64 a = (u64)r->read + i * frame_bytes;
    u64 b = i + 1 < frames ? a + frame_bytes : a;
    if (channels == 1) {
        f32 sa = ring_sample(r, a), sb = ring_sample(r, b);
        *out_left = *out_right = sa + (sb - sa) * t;
    } else if (channels == 2) {
        f32 la = ring_sample(r, a), lb = ring_sample(r, b);
        f32 ra = ring_sample(r, a + 2), rb = ring_sample(r, b + 2);
        *out_left = la + (lb - la) * t;
        *out_right = ra + (rb - ra) * t;
    }
    return 1;
}
