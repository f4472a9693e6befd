/*
 * Parses and writes WAV images and decodes QOA images, all from bytes already in memory.
 * audio_wav_parse walks the RIFF chunks up to the first data chunk and checks the format on the
 * way. audio_wav_write puts a fixed 44-byte header in front of the samples. QOA decoding works in
 * layers: qoa_decode_header reads the stream parameters, and qoa_decode_frame decodes one frame,
 * loading and updating per-channel predictor state. AudioQoaReader steps through frames, keeps the
 * predictor only after a frame decodes, and seeks by a fixed frame stride.
 */
#include "lib/audio_format.h"

#include <math.h>
#include <string.h>

#include "lib/log.h"

// Assembled byte by byte, so the result does not depend on the host's byte order or on the
// pointer's alignment; the writers below mirror this.
static u32 read_u32_le(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static void write_u32_le(u8* p, u32 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}
static void write_u16_le(u8* p, u16 v) {
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
}

// ---------------------------------------------------------------------------------------------
// WAV

// The format fields the engine can play: 16-bit PCM whose frames are channels x 2 bytes.
static b32 wav_format_playable(const AudioWavDesc* d) {
    if (d->bits_per_sample != 16) {
        LOG_WARN("lib", "audio_wav_parse: unsupported bits per sample: %", fa_u32(d->bits_per_sample));
        return 0;
    }
    if (d->channels == 0) {
        LOG_WARN("lib", "audio_wav_parse: no channels");
        return 0;
    }
    // With 16-bit samples a frame takes two bytes per channel, so stereo must declare block_align
    // 4.
    if (d->block_align != (u32)d->channels * 2) {
        LOG_WARN("lib", "audio_wav_parse: block align % does not match % channels of 16 bits", fa_u32(d->block_align),
                 fa_u32(d->channels));
        return 0;
    }
    return 1;
}

b32 audio_wav_parse(const void* bytes, u32 size, AudioWavDesc* out) {
    memset(out, 0, sizeof *out);
    const u8* b = (const u8*)bytes;
    // Twelve bytes cover the RIFF tag, its size field and the WAVE tag. The RIFF size itself is
    // never read; chunks are bounded by `size` instead.
    if (size < 12) {
        LOG_WARN("lib", "file too small for wav header: %", fa_u32(size));
        return 0;
    }
    if (memcmp(b, "RIFF", 4) != 0) {
        LOG_WARN("lib", "invalid riff header");
        return 0;
    }
    if (memcmp(b + 8, "WAVE", 4) != 0) {
        LOG_WARN("lib", "invalid wave header");
        return 0;
    }
    b32 have_fmt = 0, have_data = 0;
    u64 pos = 12;
    while (pos + 8 <= size) {  // a header ending the image still counts: an empty data chunk may close the file
        const u8* chunk = b + pos;
        u64 chunk_size = read_u32_le(chunk + 4);
        // The sum is 64-bit, so a chunk size near 2^32 cannot wrap around and slip past this
        // bound.
        if (pos + 8 + chunk_size > size) {
            LOG_WARN("lib", "audio_wav_parse: chunk '%' of % bytes at % runs past the end of the % byte image",
                     fa_str((const char*)chunk, 4), fa_u64(chunk_size), fa_u64(pos), fa_u32(size));
            return 0;
        }
        if (memcmp(chunk, "fmt ", 4) == 0) {
            if (chunk_size < 16) {
                LOG_WARN("lib", "format chunk too small");
                return 0;
            }
            // The chunk's first 16 bytes land on the six format fields, whose layout matches the
            // chunk. Any extra bytes in a longer fmt chunk are skipped by the chunk step below.
            memcpy(out, chunk + 8, 16);
            LOG_INFO("lib", "wav format: channels=%, rate=%, bits=%", fa_u32(out->channels), fa_u32(out->sample_rate),
                     fa_u32(out->bits_per_sample));
            if (out->format != 1) {
                LOG_WARN("lib", "unsupported audio format: %", fa_u32(out->format));
                return 0;
            }
            if (!wav_format_playable(out)) return 0;
            have_fmt = 1;
        } else if (memcmp(chunk, "data", 4) == 0) {
            out->data = chunk + 8;
            out->data_size = (u32)chunk_size;
            have_data = 1;
            // Scanning stops at the first data chunk. A fmt chunk placed after it is never seen,
            // so the image then fails as missing fmt.
            break;
        }
        // Chunks are padded to an even length: a 7-byte chunk at 12 moves pos to 12 + 8 + 7 + 1 =
        // 28.
        pos += 8 + chunk_size + (chunk_size & 1);
    }
    if (!have_fmt || !have_data) {
        LOG_WARN("lib", "missing required chunks: fmt=%, data=%", fa_u32(have_fmt ? 1 : 0), fa_u32(have_data ? 1 : 0));
        return 0;
    }
    out->valid = 1;
    // The divisor cannot be zero here, because the fmt checks required 16 bits and at least one
    // channel. For example, 4000 data bytes in stereo give 4000 / 4 = 1000 frames; a trailing
    // partial frame is dropped by the division.
    out->frames = out->data_size / (out->bits_per_sample / 8u * out->channels);
    return 1;
}

AudioWavImage audio_wav_write(AudioWavImage* out, const AudioWavDesc* desc, Allocator* a) {
    out->size = 0;
    out->bytes = nullptr;
    // The bound keeps data_size + 44 inside 32 bits for `total`.
    if (desc->data_size > AUDIO_WAV_MAX_DATA_SIZE) {
        LOG_ERROR("lib", "audio_wav_write: % bytes of data do not fit a WAV image (at most %)", fa_u32(desc->data_size),
                  fa_u32(AUDIO_WAV_MAX_DATA_SIZE));
        return *out;
    }
    u32 total = desc->data_size + AUDIO_WAV_HEADER_SIZE;
    u8* p = (u8*)allocator_alloc(a, total, 16, 1);
    memcpy(p, "RIFF", 4);
    // The RIFF size counts everything after its own 8 bytes. For example, 1000 data bytes give 36
    // + 1000 = 1036 in a 1044-byte image.
    write_u32_le(p + 4, desc->data_size + 36);
    // The WAVE tag and the fmt tag are written together. The fmt chunk size is always 16, so the
    // header is always 44 bytes.
    memcpy(p + 8, "WAVEfmt ", 8);
    write_u32_le(p + 16, 16);
    write_u16_le(p + 20, desc->format);
    write_u16_le(p + 22, desc->channels);
    write_u32_le(p + 24, desc->sample_rate);
    write_u32_le(p + 28, desc->byte_rate);
    write_u16_le(p + 32, desc->block_align);
    write_u16_le(p + 34, desc->bits_per_sample);
    memcpy(p + 36, "data", 4);
    write_u32_le(p + 40, desc->data_size);
    // Empty data copies nothing, so desc->data is not read when data_size is 0.
    if (desc->data_size) memcpy(p + AUDIO_WAV_HEADER_SIZE, desc->data, desc->data_size);
    out->size = total;
    out->bytes = p;
    return *out;
}

// ---------------------------------------------------------------------------------------------
// QOA

static u64 read_u64_be(const u8* p) {
    // Big-endian: the first byte ends up in the top 8 bits.
    u64 v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}

// Residual dequantisation: scale factor s has the step round((s + 1)^2.75), and the eight
// quantised values stand for +-0.75, +-2.5, +-4.5 and +-7 steps, rounded half away from zero.
struct QoaDequantTable {
    i32 v[16][8];
};

static QoaDequantTable qoa_make_dequant_table(void) {
    static const f64 steps[8] = {0.75, -0.75, 2.5, -2.5, 4.5, -4.5, 7.0, -7.0};
    QoaDequantTable t;
    for (int s = 0; s < 16; ++s) {
        f64 scale = round(pow((f64)(s + 1), 2.75));
        for (int q = 0; q < 8; ++q) t.v[s][q] = (i32)round(scale * steps[q]);
    }
    return t;
}
// Built once during static initialisation, before any decode reads it.
static const QoaDequantTable k_qoa_dequant = qoa_make_dequant_table();

static i32 qoa_clamp_s16(i64 v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : (i32)v); }

u32 qoa_decode_header(const void* bytes, u32 size, QoaDecodeState* out) {
    const u8* b = (const u8*)bytes;
    // Needs at least 16 bytes: the 8-byte file header and the first frame's 8-byte header. From
    // the frame header come the channel count (byte 8) and the 24-bit rate (bytes 9 to 11); the
    // big-endian sample count sits at byte 4.
    if (size <= 15 || memcmp(b, "qoaf", 4) != 0) return 0;
    u32 samples = (u32)b[4] << 24 | (u32)b[5] << 16 | (u32)b[6] << 8 | b[7];
    if (samples == 0) return 0;
    out->samples = samples;
    out->channels = b[8];
    out->sample_rate = (u32)b[9] << 16 | (u32)b[10] << 8 | b[11];
    // The 8 returned is the offset of the first frame header.
    return out->channels >= 1 && out->channels <= QOA_MAX_CHANNELS && out->sample_rate != 0 ? QOA_HEADER_SIZE : 0;
}

u32 qoa_decode_frame(const void* bytes, u32 size, QoaDecodeState* state, i16* out, u32* out_frame_samples) {
    const u8* b = (const u8*)bytes;
    u32 channels = state->channels;
    if (channels == 0 || channels > QOA_MAX_CHANNELS) return 0;
    // Each frame opens with 8 header bytes, followed by 16 bytes of predictor state per channel:
    // 40 bytes for stereo.
    u32 state_bytes = 8 + 16 * channels;
    if (size < state_bytes) return 0;
    u32 frame_channels = b[0];
    u32 rate = (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
    u32 samples = (u32)b[4] << 8 | b[5];
    u32 frame_size = (u32)b[6] << 8 | b[7];
    if (frame_channels != channels || rate != state->sample_rate) return 0;
    if (frame_size < state_bytes || frame_size > size || samples > QOA_FRAME_SAMPLES) return 0;
    u32 slices_per_channel = (samples + QOA_SLICE_SAMPLES - 1) / QOA_SLICE_SAMPLES;
    // Each slice is 8 bytes, and each channel needs ceil(samples / 20) slices. A full stereo frame
    // of 5120 samples needs 2 x 256 slices, exactly (4136 - 40) / 8. This keeps every read below
    // inside frame_size, which was already checked against size.
    if ((frame_size - state_bytes) / 8 < slices_per_channel * channels) return 0;

    u32 p = 8;
    for (u32 c = 0; c < channels; ++c) {
        // History and weights are each four signed 16-bit values packed big-endian, the first in
        // the top 16 bits. The frame's values replace whatever the state held before.
        u64 history = read_u64_be(b + p);
        u64 weights = read_u64_be(b + p + 8);
        p += 16;
        for (int i = 0; i < 4; ++i) {
            state->predictor[c].history[i] = (i16)(history >> 48);
            state->predictor[c].weights[i] = (i16)(weights >> 48);
            history <<= 16;
            weights <<= 16;
        }
    }
    // Slices interleave by channel: each group of 20 samples has one slice per channel, in channel
    // order. The last group may be shorter and then reads fewer residuals from its slices.
    for (u32 start = 0; start < samples; start += QOA_SLICE_SAMPLES) {
        u32 end = KX_MIN(start + QOA_SLICE_SAMPLES, samples);
        for (u32 c = 0; c < channels; ++c) {
            u64 slice = read_u64_be(b + p);
            p += 8;
            // The top 4 bits pick the scale-factor row. The twenty 3-bit residual codes follow
            // from bit 59 down, reached by shifting the slice left 3 bits per sample.
            const i32* dequant = k_qoa_dequant.v[slice >> 60];
            QoaPredictor* lms = &state->predictor[c];
            for (u32 s = start; s < end; ++s) {
                // 64-bit sums: a damaged frame may carry weights whose products overflow 32 bits.
                i64 prediction = 0;
                for (int i = 0; i < 4; ++i) prediction += (i64)lms->history[i] * lms->weights[i];
                // The prediction is the weighted sum of the last four samples, scaled down by
                // 2^13.
                prediction >>= 13;
                i32 residual = dequant[(slice >> 57) & 7];
                i32 sample = qoa_clamp_s16(prediction + residual);
                slice <<= 3;
                out[s * channels + c] = (i16)sample;
                // Each weight moves by residual >> 4, with its sign flipped where the matching
                // history value is negative.
                i32 delta = residual >> 4;
                for (int i = 0; i < 4; ++i) lms->weights[i] += lms->history[i] < 0 ? -delta : delta;
                lms->history[0] = lms->history[1];
                lms->history[1] = lms->history[2];
                lms->history[2] = lms->history[3];
                lms->history[3] = sample;
            }
        }
    }
    if (out_frame_samples) *out_frame_samples = samples;
    // Returns the offset just past the last slice read, not frame_size; the reader advances by
    // this value.
    return p;
}

b32 qoa_reader_init(AudioQoaReader* r, const void* bytes, u32 size) {
    memset(r, 0, sizeof *r);
    QoaDecodeState header = {};
    if (!bytes || qoa_decode_header(bytes, size, &header) == 0 || header.channels > QOA_MAX_CHANNELS) return 0;
    r->data = (const u8*)bytes;
    r->size = size;
    r->offset = QOA_HEADER_SIZE;
    r->channels = header.channels;
    r->sample_rate = header.sample_rate;
    r->samples = header.samples;
    // Rounded up: 12000 samples give (12000 + 5119) / 5120 = 3 frames, the last one partial.
    r->frame_count = (u32)(((u64)header.samples + QOA_FRAME_SAMPLES - 1) / QOA_FRAME_SAMPLES);
    r->frame_index = 0;
    // Byte stride of a full frame, used for seeking: 4136 for stereo.
    r->full_frame_size = header.channels * QOA_CHANNEL_FRAME_BYTES + 8;
    return 1;
}

u32 qoa_reader_decode_next(AudioQoaReader* r, i16* out, u32 room) {
    // Room for a full frame is required because a frame's sample count is known only once it is
    // decoded.
    if (!r->data || r->frame_index >= r->frame_count || room < QOA_FRAME_SAMPLES || r->offset >= r->size) return 0;
    QoaDecodeState state = {};
    state.channels = r->channels;
    state.sample_rate = r->sample_rate;
    state.samples = r->samples;
    // Decoding works on a copy, and the predictor, offset and frame index are written back only
    // after success, so a failed frame changes nothing.
    memcpy(state.predictor, r->predictor, sizeof state.predictor);
    u32 frame_samples = 0;
    u32 used = qoa_decode_frame(r->data + r->offset, r->size - r->offset, &state, out, &frame_samples);
    if (used == 0) return 0;
    memcpy(r->predictor, state.predictor, sizeof r->predictor);
    r->offset += used;
    r->frame_index += 1;
    return frame_samples;
}

b32 qoa_reader_seek_frame(AudioQoaReader* r, u32 index) {
    // 64-bit: index x frame size passes 2^32 for long many-channel images.
    u64 offset = (u64)index * r->full_frame_size + QOA_HEADER_SIZE;
    // The offset assumes every frame before `index` is a full frame: in stereo, index 2 lands at 2
    // x 4136 + 8 = 8280.
    if (!r->data || index >= r->frame_count || offset >= r->size) return 0;
    r->offset = (u32)offset;
    r->frame_index = index;
    // The cleared predictor is replaced by the state stored in the next frame decoded.
    memset(r->predictor, 0, sizeof r->predictor);
    return 1;
}
