// Byte ring for streamed audio: 16-bit PCM pieces wait here until a stream voice of the mixer
// consumes them at its own rate and pitch.
//
// The writer appends whole frames and, when room runs out, drops the oldest whole frames; the
// reader samples at a fractional frame position with linear interpolation and consumes nothing.
// One frame of the storage always stays free so that a full ring differs from an empty one: at
// most capacity - frame bytes are stored.
//
// Rules for callers:
// - The owner (the mixer) sets the record up, advances `read` itself, and serialises every call;
//   the ring has no synchronisation of its own.
// - The storage is the caller's. `capacity` is normally a multiple of `frame` (frame 0 counts as
//   1); when it is not, writes still store whole frames only.
// - Samples are signed 16-bit little-endian, interleaved per frame (left, right for stereo); a
//   sample may straddle the end of the storage.
#pragma once
#include "lib/base.h"

struct ByteRing {
    u8* data;
    u32 capacity;  // bytes of storage
    u32 write;     // next byte to write, 0 .. capacity - 1
    u32 read;      // oldest stored byte
    u32 frame;     // bytes per frame (channels x 2); 0 counts as 1
};

u32 ring_count(const ByteRing* r);       // stored bytes
i32 ring_free_space(const ByteRing* r);  // capacity - frame - stored
// Appends the whole frames of src[0..n); of more than fits only the last frames are kept, and the
// oldest stored frames are dropped to make room.
void ring_write(ByteRing* r, const void* src, u32 n);
// Interpolates between frame floor(pos) and the next one, counted from `read` (the last stored
// frame is used for both ends). Mono gives the same value to both outputs; other channel counts
// than 1 and 2 leave them unwritten. 0 with both outputs 0 when pos is negative or past the data.
b32 ring_read_frames(const ByteRing* r, u32 channels, f32 pos, f32* out_left, f32* out_right);
