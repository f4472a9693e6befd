// WAV images parsed in place and written, and QOA images decoded against an independent encoder's
// own decode of the same files.
#include <string.h>

#include "audio_test_support.h"
#include "lib/audio_clip.h"

namespace {

struct ChunkDesc {
    const char* id;
    Bytes body;
};

// Lays out the 16-byte PCM format body: tag, channel count, rate, byte rate, block align and bits
// per sample. The byte rate is derived as rate × block_align, so a mismatched block align still
// gives a consistent byte rate.
Bytes fmt_body(u16 format, u16 channels, u32 rate, u16 block_align, u16 bits) {
    Bytes b(16);
    memcpy(&b[0], &format, 2);
    memcpy(&b[2], &channels, 2);
    memcpy(&b[4], &rate, 4);
    u32 byte_rate = rate * block_align;
    memcpy(&b[8], &byte_rate, 4);
    memcpy(&b[12], &block_align, 2);
    memcpy(&b[14], &bits, 2);
    return b;
}

// RIFF/WAVE with the chunks in order; `size_override` replaces the last chunk's declared size.
Bytes riff(const std::vector<ChunkDesc>& chunks, i64 size_override = -1) {
    // The RIFF size field is left at zero, and the cases that parse successfully show the parser
    // accepts that.
    Bytes out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (size_t i = 0; i < chunks.size(); ++i) {
        const ChunkDesc& c = chunks[i];
        out.insert(out.end(), c.id, c.id + 4);
        u32 size = (u32)c.body.size();
        // Only the last chunk's size is replaced, so a test can make the final chunk claim more
        // bytes than follow it.
        if (i + 1 == chunks.size() && size_override >= 0) size = (u32)size_override;
        out.insert(out.end(), (u8*)&size, (u8*)&size + 4);
        out.insert(out.end(), c.body.begin(), c.body.end());
        // An odd-sized body gets one zero pad byte that its declared size does not count, as RIFF
        // chunk alignment requires.
        if (c.body.size() & 1) out.push_back(0);
    }
    return out;
}

TEST(AudioWav, WriteGivesTheHeaderAndParsesBack) {
    AudioThreadContext tc;
    std::vector<i16> samples(200);
    // The values step by 97 from -5000, so the later memcmp catches any sample that is moved or
    // dropped.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i16)(i * 97 - 5000);
    Bytes image = make_wav(2, 48000, samples);
    // 200 samples over 2 channels make 100 frames, or 400 data bytes after a 44-byte header. That
    // gives 444 bytes in all, and the RIFF size is 444 - 8 = 436.
    ASSERT_EQ(image.size(), 444u);
    u32 riff_size, data_size;
    memcpy(&riff_size, &image[4], 4);
    memcpy(&data_size, &image[40], 4);
    EXPECT_EQ(riff_size, 436u);
    EXPECT_EQ(data_size, 400u);
    EXPECT_EQ(memcmp(&image[0], "RIFF", 4), 0);
    EXPECT_EQ(memcmp(&image[8], "WAVEfmt ", 8), 0);
    EXPECT_EQ(memcmp(&image[36], "data", 4), 0);

    AudioWavDesc d;
    ASSERT_TRUE(audio_wav_parse(image.data(), (u32)image.size(), &d));
    EXPECT_EQ(d.format, 1);
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.sample_rate, 48000u);
    // 48000 × 4, where the block align is 2 channels × 2 bytes.
    EXPECT_EQ(d.byte_rate, 192000u);
    EXPECT_EQ(d.block_align, 4);
    EXPECT_EQ(d.bits_per_sample, 16);
    EXPECT_EQ(d.data_size, 400u);
    EXPECT_EQ(d.frames, 100u);
    // The parse does not copy: the data pointer lands inside the image, right after the header.
    EXPECT_EQ((const u8*)d.data, image.data() + 44);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(memcmp(d.data, samples.data(), 400), 0);
}

TEST(AudioWav, AnEmptyWriteParsesBack) {
    AudioThreadContext tc;
    Bytes image = make_wav(1, 22050, std::vector<i16>());
    // With no samples, the image is the 44-byte header alone.
    ASSERT_EQ(image.size(), 44u);
    AudioWavDesc d;
    ASSERT_TRUE(audio_wav_parse(image.data(), (u32)image.size(), &d));
    EXPECT_EQ(d.data_size, 0u);
    EXPECT_EQ(d.frames, 0u);
    EXPECT_EQ((const u8*)d.data, image.data() + 44);
}

TEST(AudioWav, WriteRefusesDataPastTheSizeField) {
    AudioWavDesc d = {};
    d.data_size = AUDIO_WAV_MAX_DATA_SIZE + 1;
    Allocator* never = nullptr;  // refused before any allocation
    LogCapture log;
    // The size and pointer start out nonzero and non-null, so the expectations prove the refused
    // write clears both.
    AudioWavImage image = {1, (u8*)1};
    audio_wav_write(&image, &d, never);
    EXPECT_EQ(image.size, 0u);
    EXPECT_EQ(image.bytes, nullptr);
    // The message reports the requested size, one past the limit it names.
    EXPECT_TRUE(log.has("lib", "audio_wav_write: 4294967252 bytes of data do not fit a WAV image (at most 4294967251)"));
}

TEST(AudioWav, ParseCases) {
    Bytes stereo16 = fmt_body(1, 2, 44100, 4, 16);
    struct Case {
        const char* name;
        Bytes image;
        bool ok;
        // Compared only for cases that parse successfully.
        u32 frames;
        const char* message;  // WARN expected in "lib", or null
    } cases[] = {
        {"one stereo frame", riff({{"fmt ", stereo16}, {"data", Bytes(4)}}), true, 1, nullptr},
        {"six bytes of stereo data", riff({{"fmt ", stereo16}, {"data", Bytes(6)}}), true, 1, nullptr},
        {"odd chunk skips its pad byte", riff({{"LIST", Bytes(3, 'x')}, {"fmt ", stereo16}, {"data", Bytes(8)}}), true, 2, nullptr},
        {"fmt chunk longer than 16", riff({{"fmt ", [&] { Bytes b = stereo16; b.resize(18); return b; }()}, {"data", Bytes(8)}}),
         true, 2, nullptr},
        {"too small", Bytes(11, 0), false, 0, "file too small for wav header: 11"},
        {"no RIFF", [] { Bytes b = riff({}); b[0] = 'X'; return b; }(), false, 0, "invalid riff header"},
        {"no WAVE", [] { Bytes b = riff({}); b[8] = 'X'; return b; }(), false, 0, "invalid wave header"},
        {"data before fmt", riff({{"data", Bytes(8)}, {"fmt ", stereo16}}), false, 0, "missing required chunks: fmt=0, data=1"},
        {"no data", riff({{"fmt ", stereo16}, {"junk", Bytes(4)}}), false, 0, "missing required chunks: fmt=1, data=0"},
        {"fmt too small", riff({{"fmt ", Bytes(14)}, {"data", Bytes(4)}}), false, 0, "format chunk too small"},
        {"float samples", riff({{"fmt ", fmt_body(3, 2, 44100, 8, 32)}, {"data", Bytes(8)}}), false, 0, "unsupported audio format: 3"},
        {"8-bit samples", riff({{"fmt ", fmt_body(1, 1, 8000, 1, 8)}, {"data", Bytes(8)}}), false, 0,
         "audio_wav_parse: unsupported bits per sample: 8"},
        {"no channels", riff({{"fmt ", fmt_body(1, 0, 44100, 0, 16)}, {"data", Bytes(8)}}), false, 0, "audio_wav_parse: no channels"},
        {"block align against channels", riff({{"fmt ", fmt_body(1, 2, 44100, 2, 16)}, {"data", Bytes(8)}}), false, 0,
         "audio_wav_parse: block align 2 does not match 2 channels of 16 bits"},
        {"data past the end", riff({{"fmt ", stereo16}, {"data", Bytes(8)}}, 4000), false, 0,
         "audio_wav_parse: chunk 'data' of 4000 bytes at 36 runs past the end of the 52 byte image"},
        {"chunk size wraps 32 bits", riff({{"junk", Bytes(4)}, {"fmt ", stereo16}}, 0xFFFFFFF8), false, 0,
         "audio_wav_parse: chunk 'fmt ' of 4294967288 bytes at 24 runs past the end of the 48 byte image"},
    };
    // Each case gets a fresh log capture, so a message can only come from its own parse. In "chunk
    // size wraps 32 bits", the fmt chunk sits at 24, and 24 + 8 + 0xFFFFFFF8 wraps to 24 in 32
    // bits, inside the 48-byte image. The parser still reports the overrun, so it does not do that
    // sum in 32 bits. In "six bytes of stereo data", 6 / 4 rounds down to one frame.
    for (const Case& c : cases) {
        LogCapture log;
        AudioWavDesc d;
        b32 ok = audio_wav_parse(c.image.data(), (u32)c.image.size(), &d);
        EXPECT_EQ((bool)ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(d.frames, c.frames) << c.name;
            EXPECT_TRUE(d.valid) << c.name;
        }
        if (c.message) {
            // On failure, the last logged message is printed next to the case name.
            EXPECT_TRUE(log.has("lib", c.message)) << c.name << ": " << (log.count ? log.messages[log.count - 1] : "");
        }
    }
}

TEST(AudioWav, ReadsWhatSoxWritesAndSoxReadsWhatWeWrite) {
    // A fixture written by sox: 12000 stereo frames at 44100 Hz.
    Bytes sox_made = read_file_bytes(audio_fixture_path("tone_stereo.wav"));
    AudioWavDesc d;
    ASSERT_TRUE(audio_wav_parse(sox_made.data(), (u32)sox_made.size(), &d));
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.sample_rate, 44100u);
    EXPECT_EQ(d.frames, 12000u);

    AudioTempFolder folder;
    std::vector<i16> samples(4410 * 2);
    // `i / 2` is the frame index, so both channels carry the same square wave: 50 frames at +8000,
    // then 50 at -8000. The 4410 frames are 0.1 s at 44100 Hz.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i16)((i / 2) % 100 < 50 ? 8000 : -8000);
    Bytes ours = make_wav(2, 44100, samples);
    write_file_bytes("ours.wav", ours.data(), ours.size());
    // soxi prints the channel count, the rate and the per-channel sample count, one per line, in
    // the order the commands are chained.
    FILE* p = popen("soxi -c ours.wav && soxi -r ours.wav && soxi -s ours.wav", "r");
    ASSERT_NE(p, nullptr);
    char text[256] = {};
    // Reads at most 255 bytes; the comparison uses the count read rather than the terminator.
    size_t n = fread(text, 1, sizeof text - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(text, n), "2\n44100\n4410\n");
}

// ---------------------------------------------------------------------------------------------
// QOA

struct QoaFixture {
    const char* name;
    // `frames` is how many QOA frames the image holds. `samples` is per channel.
    u32 channels, rate, samples, frames;
};
// The sweep's 5121 samples fill one 5120-sample frame and leave one sample for a second frame.
const QoaFixture k_qoa_fixtures[] = {
    {"tone_stereo", 2, 44100, 12000, 3},
    {"sweep_mono", 1, 22050, 5121, 2},
    {"noise_stereo", 2, 48000, 5120, 1},
};

TEST(AudioQoa, DecodesExactlyWhatTheIndependentEncoderDecodes) {
    for (const QoaFixture& f : k_qoa_fixtures) {
        Bytes image = read_file_bytes(audio_fixture_path(std::string(f.name) + ".qoa"));
        Bytes expected = read_file_bytes(audio_fixture_path(std::string(f.name) + ".s16"));
        ASSERT_FALSE(image.empty()) << f.name;
        AudioQoaReader r;
        // The reader keeps decoding from `image`'s buffer, which stays alive and unchanged for the
        // whole loop body.
        ASSERT_TRUE(qoa_reader_init(&r, image.data(), (u32)image.size())) << f.name;
        EXPECT_EQ(r.channels, f.channels) << f.name;
        EXPECT_EQ(r.sample_rate, f.rate) << f.name;
        EXPECT_EQ(r.samples, f.samples) << f.name;
        EXPECT_EQ(r.frame_count, f.frames) << f.name;
        // 2064 bytes per channel plus an 8-byte frame header: 4136 for stereo, 2072 for mono.
        EXPECT_EQ(r.full_frame_size, f.channels * 2064 + 8) << f.name;
        std::vector<i16> all, frame(QOA_FRAME_SAMPLES * f.channels);
        u32 got;
        // A return of zero ends the loop, whether the image is exhausted or decoding failed.
        // `frame_index` and the size check then tell the two apart.
        while ((got = qoa_reader_decode_next(&r, frame.data(), QOA_FRAME_SAMPLES)) != 0)
            all.insert(all.end(), frame.begin(), frame.begin() + got * f.channels);
        EXPECT_EQ(r.frame_index, f.frames) << f.name;
        ASSERT_EQ(all.size() * 2, expected.size()) << f.name;
        EXPECT_EQ(memcmp(all.data(), expected.data(), expected.size()), 0) << f.name;
    }
}

TEST(AudioQoa, SeekLandsOnAFrameAndDecodesItAlone) {
    Bytes image = read_file_bytes(audio_fixture_path("sweep_mono.qoa"));
    Bytes expected = read_file_bytes(audio_fixture_path("sweep_mono.s16"));
    AudioQoaReader r;
    ASSERT_TRUE(qoa_reader_init(&r, image.data(), (u32)image.size()));
    std::vector<i16> out(QOA_FRAME_SAMPLES);
    ASSERT_TRUE(qoa_reader_seek_frame(&r, 1));
    // 8-byte file header plus one full mono frame of 2064 + 8 bytes: 2080.
    EXPECT_EQ(r.offset, 8u + 1 * 2064 + 8);
    ASSERT_EQ(qoa_reader_decode_next(&r, out.data(), QOA_FRAME_SAMPLES), 1u);  // the second frame holds one sample
    i16 last;
    // The 5121st sample starts at byte 5120 × 2 of the reference.
    memcpy(&last, &expected[5120 * 2], 2);
    EXPECT_EQ(out[0], last);
    EXPECT_EQ(qoa_reader_decode_next(&r, out.data(), QOA_FRAME_SAMPLES), 0u);  // the end
    // Only frames 0 and 1 exist.
    EXPECT_FALSE(qoa_reader_seek_frame(&r, 2));
    ASSERT_TRUE(qoa_reader_seek_frame(&r, 0));
    EXPECT_EQ(r.offset, 8u);
    // Too little room: nothing decoded and nothing moved.
    EXPECT_EQ(qoa_reader_decode_next(&r, out.data(), QOA_FRAME_SAMPLES - 1), 0u);
    EXPECT_EQ(r.offset, 8u);
    EXPECT_EQ(r.frame_index, 0u);
    EXPECT_EQ(qoa_reader_decode_next(&r, out.data(), QOA_FRAME_SAMPLES), 5120u);
}

// Builds the 8-byte file header (magic, then a big-endian sample count), followed by the start of
// a first frame header: channel count, 24-bit big-endian rate, and four zero bytes. Init reads
// channels and rate from that frame header, and the "fifteen bytes" case shows it needs all 16
// bytes.
Bytes qoa_header(u32 samples, u8 channels, u32 rate) {
    Bytes b = {'q', 'o', 'a', 'f', (u8)(samples >> 24), (u8)(samples >> 16), (u8)(samples >> 8), (u8)samples,
               channels, (u8)(rate >> 16), (u8)(rate >> 8), (u8)rate, 0, 0, 0, 0};
    return b;
}

TEST(AudioQoa, HeaderChecks) {
    struct Case {
        const char* name;
        Bytes image;
        bool ok;
    } cases[] = {
        {"valid", qoa_header(100, 2, 44100), true},
        {"eight channels", qoa_header(100, 8, 44100), true},
        {"nine channels", qoa_header(100, 9, 44100), false},
        {"no channels", qoa_header(100, 0, 44100), false},
        {"no samples", qoa_header(0, 2, 44100), false},
        {"rate 0", qoa_header(100, 2, 0), false},
        {"bad magic", [] { Bytes b = qoa_header(100, 2, 44100); b[0] = 'x'; return b; }(), false},
        {"fifteen bytes", [] { Bytes b = qoa_header(100, 2, 44100); b.pop_back(); return b; }(), false},
    };
    for (const Case& c : cases) {
        AudioQoaReader r;
        // Init alone is tested here; no frame is decoded.
        EXPECT_EQ((bool)qoa_reader_init(&r, c.image.data(), (u32)c.image.size()), c.ok) << c.name;
    }
}

TEST(AudioQoa, DamagedFramesAreRefused) {
    Bytes image = read_file_bytes(audio_fixture_path("tone_stereo.qoa"));
    std::vector<i16> out(QOA_FRAME_SAMPLES * 2);
    struct Case {
        const char* name;
        size_t byte;  // offset into the first frame header (at 8)
        u8 value;
    } cases[] = {
        {"channels differ", 8, 1},
        {"rate differs", 9, 0x7F},
        {"more than 5120 samples", 12, 0x20},
        {"frame larger than the image", 14, 0xFF},
        {"frame too small for its slices", 14, 0x01},
    };
    for (const Case& c : cases) {
        Bytes bad = image;
        AudioQoaReader r;
        // The damage comes after init, so init accepts the image, and the decode meets the changed
        // frame header at offset 8. The reader points into `bad`'s buffer, so writing a byte
        // changes what it reads.
        ASSERT_TRUE(qoa_reader_init(&r, bad.data(), (u32)bad.size())) << c.name;
        bad[c.byte] = c.value;
        // The frame size is bytes 14–15. Clearing the low byte gives 0xFF00, far past the image,
        // or 0x0100, too small to hold the frame's slices.
        if (c.byte == 14) bad[15] = 0;
        EXPECT_EQ(qoa_reader_decode_next(&r, out.data(), QOA_FRAME_SAMPLES), 0u) << c.name;
        // A refused frame leaves the offset at the first frame.
        EXPECT_EQ(r.offset, 8u) << c.name;
    }
    // A truncated image decodes its whole frames and stops at the cut one.
    AudioQoaReader r;
    // The image is cut after one full stereo frame of 4136 bytes and 100 bytes of the next.
    ASSERT_TRUE(qoa_reader_init(&r, image.data(), 8 + 4136 + 100));
    EXPECT_EQ(qoa_reader_decode_next(&r, out.data(), QOA_FRAME_SAMPLES), 5120u);
    EXPECT_EQ(qoa_reader_decode_next(&r, out.data(), QOA_FRAME_SAMPLES), 0u);
}

TEST(AudioQoa, SeekOffsetsDoNotWrapAt32Bits) {
    // Eight channels and 2^32 - 1 samples: frame 260000 starts past 4 GiB, which a 32-bit product
    // would wrap into the image.
    Bytes image = qoa_header(0xFFFFFFFFu, 8, 44100);
    image.resize(240000);
    AudioQoaReader r;
    ASSERT_TRUE(qoa_reader_init(&r, image.data(), (u32)image.size()));
    // 8 × 2064 + 8.
    EXPECT_EQ(r.full_frame_size, 16520u);
    u32 index = 260000;
    // 2^32 - 1 samples at 5120 per frame is roughly 838861 frames, so index 260000 is in range.
    ASSERT_LT(index, r.frame_count);
    // 260000 × 16520 = 4295200000, which wraps to 232704, and + 8 gives 232712. That falls inside
    // the 240000-byte image, so a wrapped offset would look valid.
    ASSERT_LT((u32)(index * r.full_frame_size + 8), image.size());  // the wrapped product
    // The seek is refused and the offset stays at the first frame, so the offset is computed
    // without wrapping.
    EXPECT_FALSE(qoa_reader_seek_frame(&r, index));
    EXPECT_EQ(r.offset, 8u);
}

TEST(AudioClip, DescriptorMatchesTheSideFileOffsets) {
    // Pins the reflected layout: the type's size must match sizeof, and the third field must keep
    // its name and offset 80. Reordering or resizing the struct's leading fields fails this test.
    EXPECT_EQ(AudioClipBlobAsset_type.size, (u32)sizeof(AudioClipBlobAsset));
    EXPECT_STREQ(AudioClipBlobAsset_type.fields[2].name, "file_format");
    EXPECT_EQ(AudioClipBlobAsset_type.fields[2].offset, 80u);
    EXPECT_EQ(AudioFileFormat_enum.count, 3u);
}

}  // namespace
