/*
 * Exercises the rANS entropy coder: the byte readers, the decoder on hand-built and encoder-made
 * streams, frequency normalisation and the whole-stream encoder. The helpers below wrap the
 * library encoder's parts: a header, a bare payload, and a stream that puts a header in front of
 * any payload. A test can therefore encode a symbol list end to end, or put a cut or hand-written
 * payload behind a real header. Values become symbols through rans_zigzag, and frequencies come
 * from rans_normalise_frequencies over their counts. Most decode tests open a ScratchContext,
 * because the decoder takes its tables from thread scratch when no allocator is passed. Outputs
 * are first filled with a marker, so a failed decode shows up as zeros.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "lib/allocator_tlsf.h"
#include "lib/rans.h"
#include "lib/rans_encode.h"
#include "lib/thread_context.h"
#include "reflect_test_support.h"

namespace {

// std::vector faces of the library encoder, each call over an arena of its own.
std::vector<u8> bytes_of(const ByteBuffer& b) { return std::vector<u8>(b.data, b.data + b.size); }

// Encodes only the table header for this scale and frequency list. The arena lives only for this
// call, so the bytes are copied into a vector before it goes out of scope.
std::vector<u8> rans_test_header(u32 scale, const std::vector<u32>& freqs) {
    ArenaAllocator a;
    ByteBuffer out;
    byte_buffer_init(&out, a.get(), 0);
    rans_encode_header(&out, scale, freqs.data(), (u32)freqs.size());
    return bytes_of(out);
}

// Encodes the symbols as a bare payload with no header. The same arena backs both the output
// buffer and the encoder's working memory.
std::vector<u8> rans_test_payload(u32 scale, const std::vector<u32>& freqs, const std::vector<u32>& symbols) {
    ArenaAllocator a;
    ByteBuffer out;
    byte_buffer_init(&out, a.get(), 0);
    rans_encode_payload(&out, scale, freqs.data(), (u32)freqs.size(), symbols.data(), (u32)symbols.size(), a.get());
    return bytes_of(out);
}

// Puts a header for scale and freqs in front of the given payload bytes. Tests use it to pair a
// valid table with payloads that are truncated or hand-written.
std::vector<u8> rans_test_stream(u32 scale, const std::vector<u32>& freqs, const std::vector<u8>& payload) {
    ArenaAllocator a;
    ByteBuffer out;
    byte_buffer_init(&out, a.get(), 0);
    rans_encode_stream(&out, scale, freqs.data(), (u32)freqs.size(), payload.data(), (u32)payload.size());
    return bytes_of(out);
}

// Builds the payload first, then frames it with the same scale and table, so header and payload
// always agree.
std::vector<u8> rans_test_encode(u32 scale, const std::vector<u32>& freqs, const std::vector<u32>& symbols) {
    return rans_test_stream(scale, freqs, rans_test_payload(scale, freqs, symbols));
}

// Output starts as a marker so that a failed decode visibly clears it.
std::vector<i16> marked(u32 count) { return std::vector<i16>(count, (i16)0x5555); }

// Returns true for an empty vector too. It checks that a failed decode cleared its output, and
// that single-symbol decodes yield only 0.
bool all_zero(const std::vector<i16>& v) {
    for (i16 x : v)
        if (x != 0) return false;
    return true;
}

// rans_zigzag is the mapping the decoder must invert for the decoded output to equal the original
// values.
std::vector<u32> symbols_of(const std::vector<i16>& values) {
    std::vector<u32> symbols;
    for (i16 v : values) symbols.push_back(rans_zigzag(v));
    return symbols;
}

// The alphabet size is one past the largest symbol seen, so symbols below it that never occur get
// count 0. For symbols {0, 2, 2}, n is 3 and counts are {1, 0, 2}. A failed normalisation is
// recorded as a test failure, but the vector is still returned.
std::vector<u32> frequencies_for(const std::vector<u32>& symbols, u32 scale) {
    u32 n = 0;
    // Running maximum of s + 1; an empty symbol list leaves n at 0.
    for (u32 s : symbols) n = s + 1 > n ? s + 1 : n;
    std::vector<u64> counts(n, 0);
    for (u32 s : symbols) counts[s]++;
    std::vector<u32> freqs(n, 0);
    EXPECT_EQ(rans_normalise_frequencies(counts.data(), n, scale, freqs.data()), 1u);
    return freqs;
}

}  // namespace

// The same four bytes read both ways pin the byte order: big-endian puts bytes[0] in the top byte,
// little-endian in the bottom one. The second array has high bits set in bytes 0 and 2, so the
// readers must not sign-extend.
TEST(Rans, ByteReaders) {
    const u8 bytes[4] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(read_u32_be(bytes), 0x01020304u);
    EXPECT_EQ(read_u32_le(bytes), 0x04030201u);
    const u8 high[4] = {0xFF, 0x00, 0x80, 0x7F};
    EXPECT_EQ(read_u32_be(high), 0xFF00807Fu);
    EXPECT_EQ(read_u32_le(high), 0x7F8000FFu);
}

// S = 12, one symbol of frequency 4096 (tag 0x01, byte 0x40), payload of one state byte.
static const u8 k_single_symbol[] = {0x0C, 0x01, 0x01, 0x40, 0x01, 0x00};

// With one symbol owning every slot, each decode step gives that symbol. Any count, even 1000,
// comes back as zeros from the single state byte.
TEST(Rans, SingleSymbolStreamDecodesAnyCountAsZeros) {
    ScratchContext ctx;
    for (u32 count : {1u, 5u, 1000u}) {
        std::vector<i16> out = marked(count);
        // nullptr as the allocator means the tables come from the ScratchContext opened above.
        EXPECT_EQ(entropy_decode_u16(k_single_symbol, sizeof k_single_symbol, out.data(), count, nullptr), 1u);
        EXPECT_TRUE(all_zero(out)) << "count " << count;
    }
}

// Count 0 returns success with null input and output, so the decoder must check the count before
// touching either pointer.
TEST(Rans, CountZeroSucceedsWithoutReading) {
    EXPECT_EQ(entropy_decode_u16(nullptr, 0, nullptr, 0, nullptr), 1u);
}

TEST(Rans, ThreeSymbolStreamWithZeroRun) {
    ScratchContext ctx;
    // Frequencies 0 (a run of one), 2048, 2048 as written in the stream format.
    const std::vector<u32> freqs = {0, 2048, 2048};
    // The expected header bytes are fixed here, so any change to the header encoding fails this
    // test.
    const std::vector<u8> header = rans_test_header(12, freqs);
    EXPECT_EQ(header, (std::vector<u8>{0x0C, 0x03, 0x03, 0x01, 0x20, 0x01, 0x20}));

    // Only -1 and 1 are drawn, so symbol 0, whose frequency is 0, never has to be encoded. The two
    // used frequencies fill the table: 2048 + 2048 = 4096 = 2^12.
    std::mt19937 rng(7);
    std::vector<i16> values;
    for (u32 i = 0; i < 3000; ++i) values.push_back(rng() & 1 ? 1 : -1);
    std::vector<u8> stream = rans_test_encode(12, freqs, symbols_of(values));
    std::vector<i16> out = marked((u32)values.size());
    // ASSERT stops the test before comparing 3000 values against an output that a failed decode
    // would have cleared.
    ASSERT_EQ(entropy_decode_u16(stream.data(), (u32)stream.size(), out.data(), (u32)out.size(), nullptr), 1u);
    EXPECT_EQ(out, values);

    // Whatever the state, symbol 0 cannot come out: only -1 and 1 do.
    const std::vector<u8> raw = rans_test_stream(12, freqs, {0x11, 0x22, 0x33, 0x44, 0x85});
    out = marked(8);
    ASSERT_EQ(entropy_decode_u16(raw.data(), (u32)raw.size(), out.data(), 8, nullptr), 1u);
    for (i16 v : out) EXPECT_TRUE(v == 1 || v == -1) << v;
}

// Streams from the test encoder come back exactly, at every scale and in both table modes.
TEST(Rans, RoundTrips) {
    ScratchContext ctx;
    // Scales run from 12 to 20, and the alphabets from a few symbols to the whole 16-bit range, so
    // both table modes are covered.
    struct Case {
        const char* name;
        u32 scale;
        u32 count;
        i32 spread;  // values are drawn from [-spread, spread], concentrated near 0
        bool wide;   // spread the values uniformly instead
    } cases[] = {
        {"small deltas, slot table", 12, 20000, 40, false},
        {"largest slot table", 13, 20000, 300, false},
        {"smallest bucketed scale", 14, 20000, 300, false},
        {"bucketed, mid scale", 16, 20000, 2000, false},
        {"full 16-bit range, largest scale", 20, 50000, 32768, true},
        {"sparse alphabet in a slot table", 12, 4000, 30000, true},
    };
    for (const Case& c : cases) {
        // The seed is derived from the case, so each case is reproducible and differs from the
        // others. For the first case it is 12 * 1000 + 20000 = 32000.
        std::mt19937 rng(c.scale * 1000 + c.count);
        std::vector<i16> values;
        for (u32 i = 0; i < c.count; ++i) {
            i32 v;
            if (c.wide) {
                // rng() % (2 * spread + 1) gives 0 to 2 * spread, which is then shifted down by
                // spread. For spread 32768 this can reach 32768, which does not fit in i16, so it
                // is clamped to 32767.
                v = (i32)(rng() % (2u * c.spread + 1)) - c.spread;
                if (c.spread == 32768 && v == 32768) v = 32767;
                // In the sparse case every odd index is forced to 0. That leaves 2000 zeros, and
                // the other 2000 values are scattered over a wide range at the smallest scale.
                if (c.scale == 12 && i % 2) v = 0;  // few distinct symbols, far apart
            } else {
                // A geometric distribution with p = 0.08 has mean (1 - p) / p = 11.5, so most
                // magnitudes are small. Each magnitude is capped at spread and given a random
                // sign.
                std::geometric_distribution<i32> g(0.08);
                i32 magnitude = g(rng);
                v = (magnitude < c.spread ? magnitude : c.spread) * (rng() & 1 ? 1 : -1);
            }
            values.push_back((i16)v);
        }
        // Forces both ends of the i16 range into the full-range case, so the extreme symbols are
        // always in its table.
        if (c.wide && c.spread == 32768) {
            values[0] = -32768;
            values[1] = 32767;
        }
        std::vector<u32> symbols = symbols_of(values);
        // The table is sized by the largest symbol, so a sparse alphabet still gets an entry for
        // every index below it, mostly 0.
        std::vector<u32> freqs = frequencies_for(symbols, c.scale);
        std::vector<u8> stream = rans_test_encode(c.scale, freqs, symbols);
        std::vector<i16> out = marked(c.count);
        // ASSERT inside the loop ends the whole test at the first failing case.
        ASSERT_EQ(entropy_decode_u16(stream.data(), (u32)stream.size(), out.data(), c.count, nullptr), 1u) << c.name;
        EXPECT_EQ(out, values) << c.name;
    }
}

// Passing an allocator routes the table memory there. arena_used rising across each decode shows
// the tables came from this arena. No ScratchContext is opened in this test.
TEST(Rans, DecoderTakesTablesFromTheGivenAllocator) {
    ArenaAllocator tables;
    std::vector<i16> values = {3, -3, 0, 0, 1, -2, 5, 0};
    std::vector<u32> symbols = symbols_of(values);
    for (u32 scale : {12u, 15u}) {
        std::vector<u8> stream = rans_test_encode(scale, frequencies_for(symbols, scale), symbols);
        // Read again for each scale, because the arena still holds the previous scale's tables;
        // only the growth during this decode is checked.
        u64 before = arena_used(tables.arena);
        std::vector<i16> out(values.size());
        ASSERT_EQ(rans_decode_u16(stream.data(), (u32)stream.size(), out.data(), (u32)out.size(), tables.get()), 1u);
        EXPECT_EQ(out, values);
        EXPECT_GT(arena_used(tables.arena), before) << "scale " << scale;
    }
}

// A heap committed in full up front reports no `remaining` room, yet has free blocks to give.
TEST(Rans, DecoderTakesTablesFromAFullyCommittedHeap) {
    TlsfAllocator* heap = tlsf_create(KX_MB(1), KX_MB(1));
    Allocator tables;
    allocator_from_tlsf(&tables, heap);
    // The test means something only while remaining is 0: the decodes below then succeed only if
    // the decoder allocates from the heap despite that report.
    ASSERT_EQ(tables.remaining(tables.user), 0u);
    std::vector<i16> values = {3, -3, 0, 0, 1, -2, 5, 0};
    std::vector<u32> symbols = symbols_of(values);
    for (u32 scale : {12u, 15u}) {
        std::vector<u8> stream = rans_test_encode(scale, frequencies_for(symbols, scale), symbols);
        std::vector<i16> out(values.size());
        EXPECT_EQ(rans_decode_u16(stream.data(), (u32)stream.size(), out.data(), (u32)out.size(), &tables), 1u)
            << "scale " << scale;
        EXPECT_EQ(out, values) << "scale " << scale;
    }
    tlsf_destroy(heap);
}

TEST(Rans, MalformedStreamsFailAndClearTheOutput) {
    ScratchContext ctx;
    // M = 4096 for scale 12; 256 L = 2^22, so x - L may be at most 0x3FBFFF.
    struct Case {
        const char* name;
        std::vector<u8> bytes;
    } cases[] = {
        {"empty", {}},
        {"scale 11", {0x0B, 0x01, 0x01, 0x20, 0x01, 0x00}},
        {"scale 21", {0x15, 0x01, 0x01, 0x40, 0x01, 0x00}},
        {"no symbols", {0x0C, 0x00, 0x01, 0x00}},
        {"65537 symbols", {0x0C, 0x81, 0x80, 0x04, 0xFF}},
        {"six-byte LEB128", {0x0C, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01, 0x40, 0x01, 0x00}},
        {"LEB128 past the end", {0x0C, 0x81}},
        {"zero run past the alphabet", {0x0C, 0x02, 0x0B, 0x01, 0x40, 0x01, 0x00}},
        {"frequency past M", {0x0C, 0x02, 0x01, 0x40, 0x04, 0x01, 0x00}},
        {"frequencies sum to M - 1", {0x0C, 0x01, 0xFD, 0x3F, 0x01, 0x00}},
        {"frequency entry cut short", {0x0C, 0x01, 0x02, 0x00}},
        {"table cut short", {0x0C, 0x02, 0x01, 0x20}},
        {"payload length 0", {0x0C, 0x01, 0x01, 0x40, 0x00, 0x00}},
        {"payload past the end", {0x0C, 0x01, 0x01, 0x40, 0x02, 0x00}},
        {"no payload length", {0x0C, 0x01, 0x01, 0x40}},
        {"four-byte state in a 3-byte payload", {0x0C, 0x01, 0x01, 0x40, 0x03, 0x00, 0x00, 0xC0}},
        {"state of 256 L", {0x0C, 0x01, 0x01, 0x40, 0x03, 0x00, 0xC0, 0xBF}},
    };
    // Each malformed stream must return 0 and also replace the 0x5555 marker in all 16 outputs
    // with 0. This tells a clean failure apart from a decode that stopped part way.
    for (const Case& c : cases) {
        std::vector<i16> out = marked(16);
        EXPECT_EQ(entropy_decode_u16(c.bytes.data(), (u32)c.bytes.size(), out.data(), 16, nullptr), 0u) << c.name;
        EXPECT_TRUE(all_zero(out)) << c.name;
    }
    // The largest state below 256 L is accepted.
    const std::vector<u8> edge = {0x0C, 0x01, 0x01, 0x40, 0x03, 0xFF, 0xBF, 0xBF};
    // Only 4 outputs are asked for; with a single symbol they must all be 0.
    std::vector<i16> out = marked(4);
    EXPECT_EQ(entropy_decode_u16(edge.data(), (u32)edge.size(), out.data(), 4, nullptr), 1u);
    EXPECT_TRUE(all_zero(out));
}

// A stream cut inside its renormalisation bytes must fail, not decode garbage as a success.
TEST(Rans, PayloadRunningOutDuringRenormalisationFails) {
    ScratchContext ctx;
    // Values from -4 to 4 give nine symbols, so the payload carries renormalisation bytes as well
    // as the state field.
    std::mt19937 rng(11);
    std::vector<i16> values;
    for (u32 i = 0; i < 2000; ++i) values.push_back((i16)((i32)(rng() % 9) - 4));
    std::vector<u32> symbols = symbols_of(values);
    for (u32 scale : {12u, 18u}) {
        std::vector<u32> freqs = frequencies_for(symbols, scale);
        std::vector<u8> payload = rans_test_payload(scale, freqs, symbols);
        // Guards the cuts below: with more than 8 bytes, there are bytes to remove besides the
        // state field.
        ASSERT_GT(payload.size(), 8u);

        // The first payload byte is the last one the decoder needs.
        std::vector<u8> missing_one(payload.begin() + 1, payload.end());
        // Only the state field is left.
        u32 field = (payload.back() >> 6) + 1;
        std::vector<u8> state_only(payload.end() - field, payload.end());

        // Both cuts keep a valid header with the full table, so only the short payload can make
        // the decode fail.
        for (const std::vector<u8>* cut : {&missing_one, &state_only}) {
            std::vector<u8> stream = rans_test_stream(scale, freqs, *cut);
            std::vector<i16> out = marked((u32)values.size());
            EXPECT_EQ(entropy_decode_u16(stream.data(), (u32)stream.size(), out.data(), (u32)out.size(), nullptr), 0u)
                << "scale " << scale << ", payload of " << cut->size() << " bytes";
            EXPECT_TRUE(all_zero(out));
        }
        // The uncut payload decodes, which shows that the failures above come from the cuts alone.
        std::vector<u8> whole = rans_test_stream(scale, freqs, payload);
        std::vector<i16> out = marked((u32)values.size());
        EXPECT_EQ(entropy_decode_u16(whole.data(), (u32)whole.size(), out.data(), (u32)out.size(), nullptr), 1u);
        EXPECT_EQ(out, values);
    }
}

// Tables go to the second scratch arena when the caller's allocator is over the first, and every
// scratch byte is given back on return.
TEST(Rans, ScratchTablesLeaveTheCallersArenaAlone) {
    // 64 MB of scratch, so that a scale-20 table covering every 16-bit symbol fits.
    ScratchContext ctx(KX_MB(64));
    std::vector<i16> values;
    // Each i16 value once, so every symbol has count 1 and the alphabet spans all 65536 symbols.
    for (i32 v = -32768; v <= 32767; ++v) values.push_back((i16)v);
    std::vector<u32> symbols = symbols_of(values);
    std::vector<u8> stream = rans_test_encode(20, frequencies_for(symbols, 20), symbols);

    Arena* first = ctx.context.temp[0];
    Arena* second = ctx.context.temp[1];
    Allocator caller;
    allocator_from_arena(&caller, first);
    // These 64 bytes of caller data sit on the first arena; the final loop checks that the decode
    // did not overwrite them.
    u8* mine = (u8*)allocator_alloc(&caller, 64, 16, 0);
    memset(mine, 0xA5, 64);
    // Both used and committed are recorded. Used must return to its value on both arenas, while
    // only the second arena's committed size may grow.
    u64 first_used = arena_used(first), first_committed = arena_committed(first);
    u64 second_used = arena_used(second), second_committed = arena_committed(second);

    std::vector<i16> out = marked((u32)values.size());
    ASSERT_EQ(entropy_decode_u16(stream.data(), (u32)stream.size(), out.data(), (u32)out.size(), &caller), 1u);
    EXPECT_EQ(out, values);
    EXPECT_EQ(arena_used(first), first_used);
    EXPECT_EQ(arena_committed(first), first_committed);
    EXPECT_EQ(arena_used(second), second_used);
    EXPECT_GT(arena_committed(second), second_committed);  // the 65536 records went there
    for (u32 i = 0; i < 64; ++i) ASSERT_EQ(mine[i], 0xA5);
}

// Without a thread context only the small fallback arena is there; no table fits in it, and the
// decode fails cleanly instead of running the arena past its end.
TEST(Rans, ThreadWithoutContextFailsCleanly) {
    // Precondition: this test's thread has no context, so the decoder can reach only
    // tctx_fallback_arena.
    ASSERT_EQ(tctx_get(), nullptr);
    Arena* fallback = tctx_fallback_arena();
    u64 used = arena_used(fallback);
    std::vector<i16> out = marked(5);
    // Even the smallest stream fails here, and the fallback arena's used size is unchanged
    // afterwards, so the failed table allocation leaves nothing behind.
    EXPECT_EQ(entropy_decode_u16(k_single_symbol, sizeof k_single_symbol, out.data(), 5, nullptr), 0u);
    EXPECT_TRUE(all_zero(out));
    EXPECT_EQ(arena_used(fallback), used);
}

// Normalised frequencies sum to 2^scale, keep every occurring symbol and refuse what cannot fit.
TEST(Rans, NormalisedFrequencies) {
    // "skewed": plain scaling would turn a count of 1 out of 1000004 into 4096 / 1000004, about
    // 0.004, so the non-zero check covers the rounding. 4096 symbols at scale 12 each get exactly
    // 1, and 4097 cannot all fit. For "huge counts", each count is 2^62 - 1, so the total is near
    // 2^63.
    struct Case {
        const char* name;
        std::vector<u64> counts;
        u32 scale;
        bool ok;
    } cases[] = {
        {"skewed", {1000000, 1, 0, 3}, 12, true},
        {"as many symbols as slots", std::vector<u64>(4096, 1), 12, true},
        {"one symbol more than slots", std::vector<u64>(4097, 1), 12, false},
        {"nothing occurs", {0, 0}, 12, false},
        {"huge counts", {~0ull >> 2, ~0ull >> 2, 5}, 20, true},
    };
    for (const Case& c : cases) {
        // Prefilled with 7, so a leftover value would break the sum check, and a zero-count symbol
        // left at 7 would fail the non-zero check.
        std::vector<u32> freqs(c.counts.size(), 7);
        // Success is compared as a bool, since the return value is only tested for being non-zero.
        ASSERT_EQ(rans_normalise_frequencies(c.counts.data(), (u32)c.counts.size(), c.scale, freqs.data()) != 0, c.ok) << c.name;
        if (!c.ok) continue;
        u64 sum = 0;
        for (size_t i = 0; i < freqs.size(); ++i) {
            EXPECT_EQ(freqs[i] != 0, c.counts[i] != 0) << c.name << " symbol " << i;
            sum += freqs[i];
        }
        EXPECT_EQ(sum, 1ull << c.scale) << c.name;
    }
}

// The whole-stream encoder picks its own table; its streams decode back exactly, also for a count
// of 0 (the single-symbol stream) and for every 16-bit value at once.
TEST(Rans, EntropyEncoderRoundTrips) {
    ScratchContext ctx;
    std::mt19937 rng(5);
    // The empty input is checked again at the end against k_single_symbol; {-32768, 32767, 0, 1,
    // -1} puts both extremes into a tiny input.
    std::vector<std::vector<i16>> inputs = {{}, {0}, {-32768, 32767, 0, 1, -1}};
    std::vector<i16> all;
    for (i32 v = -32768; v <= 32767; ++v) all.push_back((i16)v);
    inputs.push_back(all);
    std::vector<i16> noisy;
    for (u32 i = 0; i < 5000; ++i) noisy.push_back((i16)((i32)(rng() % 101) - 50));
    inputs.push_back(noisy);
    for (const std::vector<i16>& values : inputs) {
        ArenaAllocator a;
        ByteBuffer out;
        byte_buffer_init(&out, a.get(), 0);
        // The encoder chooses its own scale and table; the arena serves as both the output
        // buffer's memory and its working memory.
        entropy_encode_u16(&out, values.data(), (u32)values.size(), a.get());
        std::vector<i16> back = marked((u32)values.size());
        // For the empty input, decoding with count 0 succeeds without reading, as
        // CountZeroSucceedsWithoutReading shows.
        ASSERT_EQ(entropy_decode_u16(out.data, out.size, back.data(), (u32)values.size(), nullptr), 1u) << values.size();
        EXPECT_EQ(back, values);
    }
    ArenaAllocator a;
    ByteBuffer out;
    byte_buffer_init(&out, a.get(), 0);
    // Null values with count 0 must give exactly the hand-written single-symbol bytes, which pins
    // the encoder's output for an empty input byte for byte.
    entropy_encode_u16(&out, nullptr, 0, a.get());
    EXPECT_EQ(bytes_of(out), std::vector<u8>(std::begin(k_single_symbol), std::end(k_single_symbol)));
}
