// Audio file formats: WAV (RIFF, 16-bit PCM) images parsed in place and built, and QOA (the
// published "Quite OK Audio" format: lossy, frames of up to 5120 samples per channel, an LMS
// predictor per channel) decoded frame by frame through a small in-memory reader.
//
// Everything works on byte images already in memory; nothing here opens files. Images are outside
// input: every offset is checked against the image before it is read, and a bad image gives a
// failure result (WAV: a WARN line in the category "lib"; QOA: no line, the caller reports).
//
// Rules for callers:
// - The parser and the reader only read the image; it must stay alive while the description's
//   data pointer or the reader is used. The reader does not own the image.
// - audio_wav_write allocates the image from the allocator given; the caller frees it there.
// - Any thread may call these functions; a reader is used by one thread at a time.
#pragma once
#include "lib/memory.h"

// The first six fields are the 16 bytes of a WAV "fmt " chunk, copied to and from files unchanged.
struct AudioWavDesc {
    u16 format;  // 1 = PCM
    u16 channels;
    u32 sample_rate;
    u32 byte_rate;
    u16 block_align;
    u16 bits_per_sample;
    const void* data;  // the sample bytes
    u32 data_size;     // bytes
    u32 frames;
    b32 valid;
};

struct AudioWavImage {
    u32 size;
    u8* bytes;
};

enum {
    AUDIO_WAV_HEADER_SIZE = 44,
    QOA_HEADER_SIZE = 8,
    QOA_MAX_CHANNELS = 8,
    QOA_FRAME_SAMPLES = 5120,  // samples per channel in a full frame
    QOA_SLICE_SAMPLES = 20,
    QOA_CHANNEL_FRAME_BYTES = 2064,  // 16 bytes of predictor state + 256 slices of 8 bytes
};
// The largest data a written image can carry: its 32-bit size must hold the data and the header.
#define AUDIO_WAV_MAX_DATA_SIZE (0xFFFFFFFFu - AUDIO_WAV_HEADER_SIZE)

// Fails with a WARN for anything but a RIFF/WAVE image with a "fmt " chunk (PCM, 16 bits, at least
// one channel, block_align = channels x 2) before a "data" chunk, every chunk inside the image.
b32 audio_wav_parse(const void* bytes, u32 size, AudioWavDesc* out);
// A 44-byte header (the six format fields of desc) and then desc->data_size bytes of desc->data.
// {0, null} with an ERROR when the data is larger than AUDIO_WAV_MAX_DATA_SIZE.
AudioWavImage audio_wav_write(AudioWavImage* out, const AudioWavDesc* desc, Allocator* a);

struct QoaPredictor {
    i32 history[4];
    i32 weights[4];
};

struct QoaDecodeState {
    u32 channels;
    u32 sample_rate;
    u32 samples;  // per channel, from the file header
    QoaPredictor predictor[QOA_MAX_CHANNELS];
};

// The file header ("qoaf", samples) and the stream's channels and rate from the first frame
// header: 8 when they are valid (samples not 0, 1 to 8 channels, rate not 0), else 0.
u32 qoa_decode_header(const void* bytes, u32 size, QoaDecodeState* out);
// Decodes one frame into `out` (interleaved, frame samples x channels values, at most 5120 per
// channel): the bytes consumed, or 0 when the frame does not match the state or does not fit.
u32 qoa_decode_frame(const void* bytes, u32 size, QoaDecodeState* state, i16* out, u32* out_frame_samples);

struct AudioQoaReader {
    const u8* data;
    u32 size;
    u32 offset;       // next frame to decode
    u32 channels;
    u32 sample_rate;
    u32 samples;      // per channel
    u32 frame_count;
    u32 frame_index;  // of the next frame
    u32 full_frame_size;  // channels x 2064 + 8
    QoaPredictor predictor[QOA_MAX_CHANNELS];
};

b32 qoa_reader_init(AudioQoaReader* r, const void* bytes, u32 size);
// Samples per channel decoded into out (room for `room` per channel, at least 5120), 0 at the end
// or on failure; a failure leaves the reader unchanged.
u32 qoa_reader_decode_next(AudioQoaReader* r, i16* out, u32 room);
b32 qoa_reader_seek_frame(AudioQoaReader* r, u32 index);
