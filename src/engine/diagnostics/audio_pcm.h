// PCM clip description: 16-bit mono samples described in the field layout of a WAV "fmt " chunk
// plus the data that follows it, for clips the game generates in memory.
//
// Rules for callers: the description points at the caller's samples (nothing is copied); they
// must outlive every use of the description.
#pragma once
#include "lib/base.h"

struct AudioPcmDesc {
    u16 format;           // 1: PCM
    u16 channels;         // 1
    u32 sample_rate;
    u32 byte_rate;        // 2 x sample_rate
    u16 block_align;      // 2
    u16 bits_per_sample;  // 16
    const i16* samples;
    u32 data_size;        // 2 x sample_count, in bytes
    u32 sample_count;
    u64 frame_count;      // 1
};

// Fills every field of out and returns it; allocates nothing and cannot fail.
AudioPcmDesc* audio_pcm16_mono_desc(AudioPcmDesc* out, const i16* samples, u32 sample_count, u32 sample_rate);
