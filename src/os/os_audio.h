// OS audio output: interleaved 32-bit float frames from the mixer reach the playback device
// through a packet FIFO, taken out in whole chunks by an audio thread of the output's own.
//
// The producer writes into the FIFO; the audio thread wakes when the device wants data, copies a
// whole chunk of `buffer_frames` frames out of the FIFO (or plays a chunk of silence when the FIFO
// cannot supply a whole one) and tops the device buffer up to its granted size. The output is one
// process-wide instance, started once by os_audio_init and never stopped by the engine.
//
// On this platform the device is a null output of the layer's own, standing in for the default
// shared-mode endpoint: it takes the requested format, grants a device buffer of `buffer_frames`
// frames, consumes frames on a clock at the configured rate and wakes the audio thread every half
// buffer. The test hooks at the end hold that clock, step it, and capture what it consumes.
//
// Rules for callers:
// - os_audio_init runs once (a second call while running is fatal); after a failed start the
//   output is off: every query returns 0 except os_audio_sample_rate, and writes accept nothing.
// - The producer side (os_audio_write and the queries) is called one call at a time, not
//   necessarily always from the same thread; only the audio thread drives the device.
// - Every message goes to the category "os".
#pragma once
#include "lib/base.h"

// Optional argument of os_audio_init; zero fields take the default.
struct OsAudioDesc {
    i32 sample_rate;    // 44100
    i32 num_channels;   // 2
    i32 buffer_frames;  // 2048: frames of the chunk the audio thread takes at once
    i32 packet_frames;  // 128
    i32 num_packets;    // 64
};

enum { AUDIO_RING_MAX_SLOTS = 1024 };

// A ring of packet indices; `num` is its slot count plus one.
struct AudioRing {
    i32 head;
    i32 tail;
    i32 num;
    i32 queue[AUDIO_RING_MAX_SLOTS];
};

// Starts the output (null desc: every default). A configuration the FIFO cannot hold (more than
// 1023 packets, a chunk larger than the FIFO, negative values) or a chunk that is not a whole
// number of packets logs an ERROR and leaves the output off.
void os_audio_init(const OsAudioDesc* desc);
// Frames accepted (what fits the FIFO); samples non-null and num_frames > 0, else fatal.
i32 os_audio_write(const f32* samples, i32 num_frames);
i32 os_audio_sample_rate(void);      // the configured rate, also after a failed start
i32 os_audio_writable_frames(void);  // frames the FIFO accepts now
u32 os_audio_pending_frames(void);   // frames written and not yet played
u64 os_audio_play_position(void);    // frames the device has played since start (monotonic)
u64 os_audio_frames_submitted(void); // frames handed to the device since start, silence included

// Test hooks of the null device.
// Before os_audio_init: with held set the device clock stands still until os_audio_test_step.
void os_audio_test_hold_clock(b32 held);
// Advances the held clock by `frames`, wakes the audio thread and returns once it has handled
// that wake-up (its first fill included).
void os_audio_test_step(u64 frames);
// Copies every frame the device consumes from now on into `frames` (room for `capacity` frames of
// the configured channel count); a null buffer stops capturing.
void os_audio_test_capture(f32* frames, u64 capacity);
u64 os_audio_test_captured_frames(void);
// Stops the audio thread and forgets the output so that os_audio_init may run again.
void os_audio_test_shutdown(void);
