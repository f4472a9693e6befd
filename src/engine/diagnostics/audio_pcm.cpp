/*
 * Describes 16-bit mono PCM without copying the samples. Every size field assumes two bytes per
 * sample, so 48000 Hz gives a byte rate of 96000.
 */
#include "engine/diagnostics/audio_pcm.h"

AudioPcmDesc* audio_pcm16_mono_desc(AudioPcmDesc* out, const i16* samples, u32 sample_count, u32 sample_rate) {
    out->format = 1;
    out->channels = 1;
    out->sample_rate = sample_rate;
    out->byte_rate = 2 * sample_rate;
    out->block_align = 2;
    out->bits_per_sample = 16;
    out->samples = samples;
    out->data_size = 2 * sample_count;
    out->sample_count = sample_count;
    out->frame_count = 1;
    return out;
}
