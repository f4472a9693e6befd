/*
 * Checks a byte ring of fixed-size frames whose storage is a vector held by a helper type. Writes
 * keep only whole frames and drop the oldest frames when space runs out. Frame reads turn stored
 * little-endian 16-bit samples into interpolated floats for the left and right outputs. Each test
 * builds a TestRing, may set the read and write offsets by hand, writes bytes, and then checks the
 * count, the free space, the raw storage or the contents in read order. The ring always leaves one
 * frame of its capacity unused.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include "lib/byte_ring.h"

namespace {

// A ring over its own storage, filled with a marker so unwritten bytes are visible.
struct TestRing {
    // The ring's data pointer is taken from this vector once, in the constructor, so resizing the
    // vector afterwards would leave the ring pointing at freed memory.
    std::vector<u8> storage;
    ByteRing ring = {};
    // The 0xEE fill lets a test tell bytes the ring never wrote from written ones, as the no-room
    // test does with storage[0].
    TestRing(u32 capacity, u32 frame) : storage(capacity, 0xEE) {
        ring.data = storage.data();
        ring.capacity = capacity;
        ring.frame = frame;
    }
    std::vector<u8> stored() const {
        std::vector<u8> out;
        // Walks count bytes from the read offset, wrapping modulo capacity, so a ring whose
        // contents cross the end compares equal to the plain sequence it was given.
        for (u32 i = 0, n = ring_count(&ring); i < n; ++i) out.push_back(storage[(ring.read + i) % ring.capacity]);
        return out;
    }
};

std::vector<u8> bytes_from(u8 first, u32 n) {
    std::vector<u8> v(n);
    // The u8 cast wraps past 255, so a test can tell which source bytes survived by their values
    // alone.
    for (u32 i = 0; i < n; ++i) v[i] = (u8)(first + i);
    return v;
}

std::vector<u8> samples_le(const std::vector<i16>& samples) {
    std::vector<u8> out;
    for (i16 s : samples) {
        // Writes the low byte first; casting through u16 keeps the two's-complement bits, so
        // -32768 becomes 0x00 followed by 0x80.
        out.push_back((u8)((u16)s & 0xFF));
        out.push_back((u8)((u16)s >> 8));
    }
    return out;
}

}  // namespace

TEST(ByteRing, FillsToOneFrameShortOfCapacityThenDropsTheOldest) {
    TestRing t(16, 4);
    EXPECT_EQ(ring_count(&t.ring), 0u);
    // Free space is capacity minus one frame minus the count: 16 - 4 - 0 = 12.
    EXPECT_EQ(ring_free_space(&t.ring), 12);

    std::vector<u8> first = bytes_from(0, 12);
    ring_write(&t.ring, first.data(), 12);
    EXPECT_EQ(ring_count(&t.ring), 12u);
    EXPECT_EQ(ring_free_space(&t.ring), 0);
    EXPECT_EQ(t.stored(), first);

    std::vector<u8> more = bytes_from(100, 4);
    // With no free space, this 4-byte write pushes out exactly one oldest frame, so the count
    // stays at 12 and the contents shift by four.
    ring_write(&t.ring, more.data(), 4);
    EXPECT_EQ(ring_count(&t.ring), 12u);
    std::vector<u8> expected = bytes_from(4, 8);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(t.stored(), expected);  // bytes 0..3, the oldest frame, are gone
}

TEST(ByteRing, WritesWholeFramesOnly) {
    TestRing t(16, 4);
    std::vector<u8> src = bytes_from(1, 10);
    // Ten bytes hold two whole frames; the trailing two bytes are not stored.
    ring_write(&t.ring, src.data(), 10);
    EXPECT_EQ(ring_count(&t.ring), 8u);
    EXPECT_EQ(t.stored(), bytes_from(1, 8));
    ring_write(&t.ring, src.data(), 3);  // less than a frame
    EXPECT_EQ(ring_count(&t.ring), 8u);
}

TEST(ByteRing, OversizedWriteKeepsTheNewestBytes) {
    TestRing t(16, 4);
    std::vector<u8> old = bytes_from(200, 4);
    ring_write(&t.ring, old.data(), 4);
    std::vector<u8> src = bytes_from(0, 40);
    // Forty bytes exceed the 12 usable bytes, so the old frame and the first 28 source bytes are
    // dropped.
    ring_write(&t.ring, src.data(), 40);
    EXPECT_EQ(ring_count(&t.ring), 12u);
    EXPECT_EQ(ring_free_space(&t.ring), 0);
    EXPECT_EQ(t.stored(), bytes_from(28, 12));
}

TEST(ByteRing, DropsWholeFramesWhenPartlyFull) {
    TestRing t(16, 4);
    std::vector<u8> a = bytes_from(0, 8);
    ring_write(&t.ring, a.data(), 8);
    std::vector<u8> b = bytes_from(50, 8);  // needs 8, 4 free: one frame dropped
    ring_write(&t.ring, b.data(), 8);
    std::vector<u8> expected = bytes_from(4, 4);
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(t.stored(), expected);
}

TEST(ByteRing, WriteWrapsPastTheEnd) {
    TestRing t(16, 4);
    // Both offsets start at 12 in an empty ring, so the 8-byte write lands four bytes at 12..15
    // and four at 0..3, and write ends at (12 + 8) % 16 = 4.
    t.ring.read = t.ring.write = 12;
    std::vector<u8> src = bytes_from(1, 8);
    ring_write(&t.ring, src.data(), 8);
    EXPECT_EQ(t.ring.write, 4u);
    EXPECT_EQ(t.storage[12], 1);
    EXPECT_EQ(t.storage[15], 4);
    EXPECT_EQ(t.storage[0], 5);
    EXPECT_EQ(t.storage[3], 8);
    EXPECT_EQ(t.stored(), src);
}

TEST(ByteRing, FrameZeroActsAsOne) {
    // A frame of 0 counts as one byte: free space is 8 - 1 - 0 = 7, and writes drop single bytes.
    TestRing t(8, 0);
    EXPECT_EQ(ring_free_space(&t.ring), 7);
    std::vector<u8> src = bytes_from(0, 5);
    ring_write(&t.ring, src.data(), 5);
    EXPECT_EQ(ring_count(&t.ring), 5u);
    ring_write(&t.ring, src.data(), 5);  // 2 free: 3 oldest bytes dropped
    EXPECT_EQ(ring_count(&t.ring), 7u);
    std::vector<u8> expected = {3, 4, 0, 1, 2, 3, 4};
    EXPECT_EQ(t.stored(), expected);
}

TEST(ByteRing, CapacityThatIsNotWholeFramesKeepsFramesWhole) {
    TestRing t(18, 4);  // 14 usable bytes: only 3 whole frames
    std::vector<u8> src = bytes_from(0, 40);
    // The usable 14 bytes round down to 12, so the kept bytes start at source byte 28, a multiple
    // of 4.
    ring_write(&t.ring, src.data(), 40);
    EXPECT_EQ(ring_count(&t.ring), 12u);
    EXPECT_EQ(t.stored(), bytes_from(28, 12));  // starts on a frame boundary of the source
}

TEST(ByteRing, RingsWithoutRoomTakeNothing) {
    TestRing t(4, 4);
    std::vector<u8> src = bytes_from(0, 8);
    ring_write(&t.ring, src.data(), 8);
    EXPECT_EQ(ring_count(&t.ring), 0u);
    EXPECT_EQ(t.storage[0], 0xEE);

    // A zeroed ring has no storage and no capacity, so a write to it must leave the count at zero.
    ByteRing unset = {};
    ring_write(&unset, src.data(), 8);
    EXPECT_EQ(ring_count(&unset), 0u);
}

TEST(ByteRing, ReadMonoInterpolates) {
    TestRing t(64, 2);
    std::vector<u8> src = samples_le({0, 16384, -32768, 32767});
    ring_write(&t.ring, src.data(), (u32)src.size());
    // Positions are in frames, and each sample is scaled by 1/32768. A fractional position blends
    // neighbouring frames linearly: 1.75 gives 0.5 + (-1 - 0.5) * 0.75 = -0.625. Positions at or
    // past the frame count, negative positions and NaN fail and set both outputs to 0.
    struct Case { f32 pos; b32 ok; f32 value; } cases[] = {
        {0.0f, 1, 0.0f},
        {0.5f, 1, 0.25f},
        {1.0f, 1, 0.5f},
        {1.75f, 1, 0.5f + (-1.0f - 0.5f) * 0.75f},
        {3.0f, 1, 32767.0f / 32768.0f},
        {3.9f, 1, 32767.0f / 32768.0f},  // last frame: no next frame to lean on
        {4.0f, 0, 0.0f},
        {-0.5f, 0, 0.0f},
        {NAN, 0, 0.0f},
    };
    for (const Case& c : cases) {
        // Both outputs start at 9, so a read that leaves them untouched shows up. A mono read
        // copies its one sample to both sides.
        f32 l = 9, r = 9;
        EXPECT_EQ(ring_read_frames(&t.ring, 1, c.pos, &l, &r), c.ok) << c.pos;
        EXPECT_FLOAT_EQ(l, c.value) << c.pos;
        EXPECT_FLOAT_EQ(r, c.value) << c.pos;
    }
}

TEST(ByteRing, ReadStereoAcrossTheEndOfStorage) {
    TestRing t(16, 4);
    t.ring.read = t.ring.write = 11;  // the second frame's left sample straddles bytes 15 and 0
    std::vector<u8> src = samples_le({1000, -1000, 8192, -16384});
    ring_write(&t.ring, src.data(), (u32)src.size());
    // The 8 bytes form two 4-byte stereo frames, and the write offset wraps to (11 + 8) % 16 = 3.
    EXPECT_EQ(t.ring.write, 3u);
    f32 l = 0, r = 0;
    ASSERT_EQ(ring_read_frames(&t.ring, 2, 1.0f, &l, &r), 1u);
    EXPECT_FLOAT_EQ(l, 8192.0f / 32768.0f);
    EXPECT_FLOAT_EQ(r, -16384.0f / 32768.0f);
    ASSERT_EQ(ring_read_frames(&t.ring, 2, 0.25f, &l, &r), 1u);
    EXPECT_FLOAT_EQ(l, (1000.0f + (8192.0f - 1000.0f) * 0.25f) / 32768.0f);
    EXPECT_FLOAT_EQ(r, (-1000.0f + (-16384.0f + 1000.0f) * 0.25f) / 32768.0f);
    // Only two frames are stored, so position 2.0 is past the end.
    EXPECT_EQ(ring_read_frames(&t.ring, 2, 2.0f, &l, &r), 0u);
}

TEST(ByteRing, ReadWithOtherChannelCounts) {
    TestRing t(32, 6);
    std::vector<u8> src = samples_le({1, 2, 3, 4, 5, 6});
    ring_write(&t.ring, src.data(), (u32)src.size());
    f32 l = 7, r = 7;
    EXPECT_EQ(ring_read_frames(&t.ring, 3, 0.0f, &l, &r), 1u);  // in range, but not written
    EXPECT_EQ(l, 7.0f);
    EXPECT_EQ(r, 7.0f);
    EXPECT_EQ(ring_read_frames(&t.ring, 0, 0.0f, &l, &r), 0u);  // no frame size: no frames
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
}
