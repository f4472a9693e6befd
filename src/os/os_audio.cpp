/*
 * Carries interleaved 32-bit float frames from a producer to a simulated playback device. The
 * producer fills fixed-size packets of a FIFO whose indices move between a free ring and a full
 * ring under one mutex. A dedicated audio thread pulls whole chunks of buffer_frames frames out of
 * that FIFO, or silence when a whole chunk is missing, and tops up the device ring on each device
 * event. It records runs of real and silent frames so it can report play position and pending
 * frames through atomics. Set-up order matters: the FIFO mutex exists before the thread starts,
 * and the FIFO becomes valid only after the backend is up.
 */
#include "os/os_audio.h"

#include <string.h>

#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "os/os.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

// Cap on the run-length records of what the device buffer holds; once reached, record_segment
// folds the oldest two into one.
enum { OS_AUDIO_MAX_SEGMENTS = 32 };

// ---------------------------------------------------------------------------------------------
// Records

struct AudioFifo {
    // Zero until audio_fifo_init, so the audio thread's reads return 0 and it plays silence while
    // set-up finishes.
    b32 valid;
    i32 packet_size;  // bytes
    i32 num_packets;
    u8* base;         // num_packets x packet_size bytes
    i32 cur_packet;   // the packet the producer fills; -1 when none
    i32 cur_offset;   // bytes already written into it
    OsMutex* mutex;   // guards the two rings and `valid`
    AudioRing read_queue;   // full packets waiting for the audio thread
    AudioRing write_queue;  // empty packets available to the producer
};

// One run of consecutive frames handed to the device, either all from real chunks or all silence;
// adjacent runs always differ in kind.
struct AudioSegment {
    u32 frames;
    u8 real;
};

struct OsAudioThread {
    OsThread* handle;
    u32 dst_buffer_frames;  // device buffer granted
    u32 src_buffer_frames;  // = buffer_frames
    u32 src_buffer_size;    // bytes
    // Index into the interleaved src_buffer; 0 means the next copy must fetch a fresh chunk first.
    i32 src_buffer_pos;     // samples
    f32* src_buffer;
    // Whether the chunk now in src_buffer came from the FIFO (1) or is zero-filled silence (0).
    b32 last_chunk_real;
    AudioSegment segments[OS_AUDIO_MAX_SEGMENTS];
    // segments is a ring: segment_start is the oldest run, and segment_count runs follow it modulo
    // OS_AUDIO_MAX_SEGMENTS.
    u32 segment_start;
    u32 segment_count;
};

struct OsAudioBackend {
    OsAudioThread thread;
    // Polled by the audio thread loop and by device_wait_event; set once by wasapi_backend_discard
    // before it joins the thread.
    volatile b32 stop;
};

struct OsAudio {
    b32 valid;
    i32 sample_rate, buffer_frames, bytes_per_frame, packet_frames, num_packets, num_channels;
    AudioFifo fifo;
    OsAudioBackend backend;
    // Written by the audio thread with atomic add and exchange, read atomically by the producer.
    u64 frames_submitted;
    // Only raised, never lowered, so readers see a non-decreasing position even if padding briefly
    // grows.
    u64 play_position;
    // Real frames fetched into src_buffer and not yet handed to the device; together with
    // real_in_device_buffer it feeds os_audio_pending_frames.
    u64 real_in_src_buffer;
    u64 real_in_device_buffer;
    Arena* arena;
    void* arena_memory;
    u64 arena_bytes;
};

static OsAudio _audio;

// Acquire loads pair with the acquire-release updates below; the store is an exchange so it is a
// read-modify-write, as the add is.
static u64 atomic_load_u64(const u64* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static void atomic_add_u64(u64* p, i64 v) { __atomic_fetch_add(p, (u64)v, __ATOMIC_ACQ_REL); }
static void atomic_store_u64(u64* p, u64 v) { __atomic_exchange_n(p, v, __ATOMIC_ACQ_REL); }

// ---------------------------------------------------------------------------------------------
// The null device: a device buffer of `buffer_frames` frames drained by a clock at the output
// rate. Its lock and condition variables are made once and kept, like the OS objects they stand for.

struct NullAudioDevice {
    OsMutex* lock;
    OsCondVar* wake;  // the device event
    OsCondVar* done;  // a wake-up was handled (test stepping)
    // Set by test hooks; while held, the clock advances only through clock_frames and device waits
    // ignore timeouts.
    b32 held;
    b32 signaled;
    b32 running;
    u32 channels;
    u32 rate;
    u32 buffer_frames;
    f32* ring;     // buffer_frames x channels
    f32* staging;  // what GetBuffer hands out
    u64 memory_bytes;
    u64 start_ns;
    // Clock value at the last device_advance_locked; the difference to the current clock is the
    // frames played since.
    u64 clock_frames;  // held clock: frames stepped so far
    u64 clock_seen;
    // submitted and consumed only grow; submitted - consumed is the padding, the frames still
    // queued in ring, and it never exceeds buffer_frames.
    u64 submitted;
    u64 consumed;
    // Set once the audio thread's first fill is done; os_audio_test_step and a held init wait for
    // it.
    b32 prefilled;
    u64 wakeups;
    f32* capture;
    u64 capture_capacity;
    u64 captured;
};

static NullAudioDevice g_device;

// Creates the lock and both condition variables on first use and keeps them across close, so test
// hooks may run before any device is opened.
static void device_objects_once(void) {
    if (g_device.lock) return;
    g_device.lock = mutex_create();
    g_device.wake = cond_create();
    g_device.done = cond_create();
}

static b32 device_open(u32 rate, u32 channels, u32 buffer_frames) {
    device_objects_once();
    mutex_lock(g_device.lock);
    // Two regions of equal size: the ring the clock drains and a staging area that
    // device_get_buffer hands out. For 2048 frames of 2 channels that is 2048*2*4*2 = 32768 bytes.
    u64 bytes = (u64)buffer_frames * channels * sizeof(f32) * 2;
    void* memory = os_mem_alloc(bytes);
    b32 ok = memory != nullptr;
    if (ok) {
        g_device.rate = rate;
        g_device.channels = channels;
        g_device.buffer_frames = buffer_frames;
        g_device.ring = (f32*)memory;
        g_device.staging = g_device.ring + (u64)buffer_frames * channels;
        g_device.memory_bytes = bytes;
        // A reopened device starts empty, with both clocks and the step counters at zero.
        g_device.submitted = g_device.consumed = g_device.clock_seen = g_device.clock_frames = 0;
        g_device.signaled = 0;
        g_device.running = 0;
        g_device.prefilled = 0;
        g_device.wakeups = 0;
    }
    mutex_unlock(g_device.lock);
    return ok;
}

static void device_close(void) {
    mutex_lock(g_device.lock);
    if (g_device.ring) os_mem_release(g_device.ring, g_device.memory_bytes);
    g_device.ring = g_device.staging = nullptr;
    g_device.running = 0;
    mutex_unlock(g_device.lock);
}

// Frames the clock has played since the last look move from the device buffer to the speaker;
// time that finds the buffer empty is lost (an underrun).
static void device_advance_locked(void) {
    if (!g_device.running) return;
    u64 clock = g_device.clock_frames;
    if (!g_device.held) {
        u64 ns = os_time_counter() - g_device.start_ns;
        // Splits whole and fractional seconds so ns*rate cannot overflow; at 44100 Hz, 1.5e9 ns
        // gives 44100 + 0.5e9*44100/1e9 = 66150 frames.
        clock = ns / 1000000000ull * g_device.rate + ns % 1000000000ull * g_device.rate / 1000000000ull;
    }
    // Time passed with nothing queued is not banked: clock_seen moves on regardless of how much
    // take can cover.
    u64 delta = clock - g_device.clock_seen;
    g_device.clock_seen = clock;
    // Consumes at most what is queued, so consumed never passes submitted; the surplus of delta is
    // the underrun.
    u64 take = KX_MIN(delta, g_device.submitted - g_device.consumed);
    for (u64 i = 0; i < take; ++i) {
        // Reads from the oldest unplayed frame, wrapping at buffer_frames, in the same order
        // device_release_buffer wrote them.
        u64 frame = (g_device.consumed + i) % g_device.buffer_frames;
        // Capture stops silently once capture_capacity frames are stored; consumption goes on.
        if (g_device.capture && g_device.captured < g_device.capture_capacity) {
            memcpy(g_device.capture + g_device.captured * g_device.channels, g_device.ring + frame * g_device.channels,
                   g_device.channels * sizeof(f32));
            g_device.captured += 1;
        }
    }
    g_device.consumed += take;
}

static void device_start(void) {
    mutex_lock(g_device.lock);
    g_device.running = 1;
    g_device.start_ns = os_time_counter();
    g_device.clock_seen = 0;
    mutex_unlock(g_device.lock);
}

static b32 device_get_padding(u32* padding) {
    mutex_lock(g_device.lock);
    device_advance_locked();
    *padding = (u32)(g_device.submitted - g_device.consumed);
    mutex_unlock(g_device.lock);
    return 1;
}

static f32* device_get_buffer(u32 frames) {
    mutex_lock(g_device.lock);
    // Grants staging only if the requested frames fit the free part of the ring at the last
    // padding read; the clock is not advanced here.
    f32* p = frames <= g_device.buffer_frames - (g_device.submitted - g_device.consumed) ? g_device.staging : nullptr;
    mutex_unlock(g_device.lock);
    return p;
}

static void device_release_buffer(u32 frames) {
    mutex_lock(g_device.lock);
    for (u32 i = 0; i < frames; ++i) {
        // Writes continue after the newest queued frame, wrapping at buffer_frames, so the ring
        // keeps frames in play order.
        u64 frame = (g_device.submitted + i) % g_device.buffer_frames;
        memcpy(g_device.ring + frame * g_device.channels, g_device.staging + (u64)i * g_device.channels,
               g_device.channels * sizeof(f32));
    }
    g_device.submitted += frames;
    mutex_unlock(g_device.lock);
}

// The device event: every half buffer of clock time while running, or when stepped or stopped.
static void device_wait_event(void) {
    mutex_lock(g_device.lock);
    // Half the buffer in microseconds: 2048 frames at 44100 Hz give 2048*500000/44100 = 23219 us;
    // the KX_MAX guards a zero rate.
    u64 period_us = (u64)g_device.buffer_frames * 500000ull / KX_MAX(g_device.rate, 1u);
    while (!g_device.signaled && !_audio.backend.stop) {
        b32 woken = cond_wait(g_device.wake, g_device.lock, g_device.held ? 0 : KX_MAX(period_us, 1ull));
        // A timeout ends the wait only on a running clock; with the clock held the loop leaves
        // only on a signal or stop.
        if (!woken && !g_device.held) break;
    }
    // Consumes the event so the next wait blocks again; several signals before one wait count as
    // one.
    g_device.signaled = 0;
    mutex_unlock(g_device.lock);
}

static void device_signal(void) {
    mutex_lock(g_device.lock);
    g_device.signaled = 1;
    cond_wake_all(g_device.wake);
    mutex_unlock(g_device.lock);
}

// prefill 1 marks the first fill; later calls count handled wake-ups. Both wake waiters on done,
// which recheck their own condition.
static void device_note_wakeup(b32 prefill) {
    mutex_lock(g_device.lock);
    if (prefill) g_device.prefilled = 1;
    else g_device.wakeups += 1;
    cond_wake_all(g_device.done);
    mutex_unlock(g_device.lock);
}

// ---------------------------------------------------------------------------------------------
// Packet rings and the FIFO

static b32 audio_ring_full(const AudioRing* r) { return (r->head + 1) % r->num == r->tail; }
// With one slot always left unused, head == tail means empty, and full is head one step behind
// tail.
static b32 audio_ring_empty(const AudioRing* r) { return r->head == r->tail; }
static i32 audio_ring_count(const AudioRing* r) {
    // Wrapped case: head 2, tail 5, num 65 gives 2 + 65 - 5 = 62 queued indices.
    i32 count = r->head >= r->tail ? r->head - r->tail : r->head + r->num - r->tail;
    KX_ASSERT(count < r->num);
    return count;
}
static void audio_ring_init(AudioRing* r, i32 num_slots) {
    KX_ASSERT((num_slots + 1) <= AUDIO_RING_MAX_SLOTS);
    r->head = r->tail = 0;
    // One spare slot so a ring can hold num_slots indices and still tell full from empty; hence at
    // most AUDIO_RING_MAX_SLOTS - 1 packets.
    r->num = num_slots + 1;
}
static void audio_ring_enqueue(AudioRing* r, i32 value) {
    KX_ASSERT(!audio_ring_full(r));
    r->queue[r->head] = value;
    r->head = (r->head + 1) % r->num;
}
static i32 audio_ring_dequeue(AudioRing* r) {
    KX_ASSERT(!audio_ring_empty(r));
    i32 value = r->queue[r->tail];
    r->tail = (r->tail + 1) % r->num;
    return value;
}

static void audio_fifo_init(AudioFifo* fifo, i32 packet_size, i32 num_packets) {
    // Locked because the audio thread may already be calling audio_fifo_read; valid is set last
    // under the same lock.
    mutex_lock(fifo->mutex);
    KX_ASSERT((packet_size > 0) && (num_packets > 0));
    fifo->packet_size = packet_size;
    fifo->num_packets = num_packets;
    audio_ring_init(&fifo->read_queue, num_packets);
    audio_ring_init(&fifo->write_queue, num_packets);
    // Every packet starts free: its index sits in write_queue and read_queue is empty.
    for (i32 i = 0; i < num_packets; ++i) audio_ring_enqueue(&fifo->write_queue, i);
    KX_ASSERT(audio_ring_full(&fifo->write_queue));
    KX_ASSERT(audio_ring_count(&fifo->write_queue) == num_packets);
    KX_ASSERT(audio_ring_empty(&fifo->read_queue));
    fifo->cur_packet = -1;
    fifo->cur_offset = 0;
    fifo->valid = 1;
    mutex_unlock(fifo->mutex);
}

static i32 audio_fifo_write(AudioFifo* fifo, const u8* ptr, i32 num_bytes) {
    i32 all_to_copy = num_bytes;
    while (all_to_copy > 0) {
        // cur_packet and cur_offset belong to the producer alone, so only the ring operations need
        // the mutex.
        if (fifo->cur_packet == -1) {
            mutex_lock(fifo->mutex);
            if (!audio_ring_empty(&fifo->write_queue)) fifo->cur_packet = audio_ring_dequeue(&fifo->write_queue);
            mutex_unlock(fifo->mutex);
            KX_ASSERT(fifo->cur_offset == 0);
        }
        // No free packet: returns what was copied so far and keeps any partly filled packet for
        // the next call; the assert holds because a first pass with no packet returns before
        // copying.
        if (fifo->cur_packet == -1) {
            i32 bytes_copied = num_bytes - all_to_copy;
            KX_ASSERT((bytes_copied >= 0) && (bytes_copied < num_bytes));
            return bytes_copied;
        }
        // With 1024-byte packets, writing 2400 bytes into an empty current packet fills two
        // packets, queues them, and leaves 352 bytes in a third.
        i32 to_copy = KX_MIN(fifo->packet_size - fifo->cur_offset, all_to_copy);
        u8* dst = fifo->base + (u64)fifo->cur_packet * fifo->packet_size + fifo->cur_offset;
        memcpy(dst, ptr, (u64)to_copy);
        ptr += to_copy;
        fifo->cur_offset += to_copy;
        all_to_copy -= to_copy;
        KX_ASSERT(fifo->cur_offset <= fifo->packet_size);
        KX_ASSERT(all_to_copy >= 0);
        // Only full packets reach read_queue, so the audio thread never sees a partly written
        // packet.
        if (fifo->cur_offset == fifo->packet_size) {
            mutex_lock(fifo->mutex);
            audio_ring_enqueue(&fifo->read_queue, fifo->cur_packet);
            mutex_unlock(fifo->mutex);
            fifo->cur_packet = -1;
            fifo->cur_offset = 0;
        }
    }
    KX_ASSERT(all_to_copy == 0);
    return num_bytes;
}

static i32 audio_fifo_writable_bytes(AudioFifo* fifo) {
    mutex_lock(fifo->mutex);
    i32 count = audio_ring_count(&fifo->write_queue);
    // A partly filled packet counts as free space minus what it already holds: 10 free packets and
    // cur_offset 352 give 1024*11 - 352 = 10912 bytes.
    i32 num_bytes = fifo->cur_packet == -1 ? count * fifo->packet_size
                                           : fifo->packet_size * (count + 1) - fifo->cur_offset;
    KX_ASSERT((num_bytes >= 0) && (num_bytes <= (fifo->num_packets * fifo->packet_size)));
    mutex_unlock(fifo->mutex);
    return num_bytes;
}

// All or nothing: whole packets of a complete chunk, else 0.
static i32 audio_fifo_read(AudioFifo* fifo, u8* ptr, i32 num_bytes) {
    i32 result = 0;
    mutex_lock(fifo->mutex);
    if (fifo->valid) {
        KX_ASSERT(0 == (num_bytes % fifo->packet_size));
        KX_ASSERT(num_bytes <= (fifo->packet_size * fifo->num_packets));
        i32 packets_needed = num_bytes / fifo->packet_size;
        // Takes nothing unless every packet of the chunk is queued, so a short FIFO yields silence
        // rather than a partial chunk.
        if (audio_ring_count(&fifo->read_queue) >= packets_needed) {
            i32 num_bytes_copied = 0;
            for (i32 i = 0; i < packets_needed; ++i) {
                i32 packet = audio_ring_dequeue(&fifo->read_queue);
                // The index returns to the free ring before the copy, but the producer can only
                // dequeue it after the mutex is released, when the copy is done.
                audio_ring_enqueue(&fifo->write_queue, packet);
                memcpy(ptr + num_bytes_copied, fifo->base + (u64)packet * fifo->packet_size, (u64)fifo->packet_size);
                num_bytes_copied += fifo->packet_size;
            }
            KX_ASSERT(num_bytes == num_bytes_copied);
            result = num_bytes;
        }
    }
    mutex_unlock(fifo->mutex);
    return result;
}

// ---------------------------------------------------------------------------------------------
// The audio thread

// Drops the segments the device has played: the newest ones covering `padding` frames stay.
static void wasapi_trim_segments(OsAudioThread* t, u32 padding) {
    // Walks from the newest run back. With runs [real 2048, silent 1024] and padding 1500: silent
    // keeps 1024, real keeps 476 and is cut to 476; real_in_device_buffer becomes 476. Padding 0
    // drops every run.
    u64 real = 0;
    u32 kept = 0;
    for (u32 i = t->segment_count; i > 0 && padding > 0; --i) {
        AudioSegment* s = &t->segments[(t->segment_start + i - 1) % OS_AUDIO_MAX_SEGMENTS];
        u32 c = KX_MIN(s->frames, padding);
        if (s->real) real += c;
        padding -= c;
        kept += 1;
        if (padding == 0) s->frames = c;
    }
    // Advances the start past the dropped oldest runs so the kept ones stay the newest in ring
    // order.
    t->segment_start = (t->segment_start + t->segment_count - kept) % OS_AUDIO_MAX_SEGMENTS;
    t->segment_count = kept;
    atomic_store_u64(&_audio.real_in_device_buffer, real);
}

// Extends the newest run when the kind matches, so runs alternate and the 32-entry ring lasts
// longer.
static void wasapi_record_segment(OsAudioThread* t, u32 frames, b32 real) {
    if (t->segment_count > 0) {
        AudioSegment* newest = &t->segments[(t->segment_start + t->segment_count - 1) % OS_AUDIO_MAX_SEGMENTS];
        if ((b32)newest->real == (real ? 1u : 0u)) {
            newest->frames += frames;
            return;
        }
    }
    // Full ring: the oldest run is merged into the next one to free a slot; trimming drops the
    // oldest runs first anyway.
    if (t->segment_count == OS_AUDIO_MAX_SEGMENTS) {
        AudioSegment* oldest = &t->segments[t->segment_start];
        AudioSegment* next = &t->segments[(t->segment_start + 1) % OS_AUDIO_MAX_SEGMENTS];
        next->frames += oldest->frames;
        next->real = 1;
        t->segment_start = (t->segment_start + 1) % OS_AUDIO_MAX_SEGMENTS;
        t->segment_count -= 1;
    }
    AudioSegment* s = &t->segments[(t->segment_start + t->segment_count) % OS_AUDIO_MAX_SEGMENTS];
    s->frames = frames;
    s->real = real ? 1 : 0;
    t->segment_count += 1;
}

// Copies num_frames frames into the device, fetching a new chunk each time src_buffer_pos wraps to
// 0, records each copied piece as a segment, then trims segments to the new padding and publishes
// the counters.
static void wasapi_fill_buffer(u32 num_frames) {
    OsAudioThread* t = &_audio.backend.thread;
    f32* wasapi_buffer = device_get_buffer(num_frames);
    if (!wasapi_buffer) return;
    i32 channels = _audio.num_channels;
    i32 buffer_size_in_samples = (i32)(t->src_buffer_frames * channels);
    i32 num_remaining_samples = (i32)num_frames * channels;
    i32 buffer_pos = t->src_buffer_pos;
    u64 real = 0;
    f32* dst = wasapi_buffer;
    while (num_remaining_samples > 0) {
        if (buffer_pos == 0) {
            // Counted before the read, which removes the packets from the FIFO, so pending frames
            // are overcounted for a moment rather than undercounted; silence takes the count back.
            atomic_add_u64(&_audio.real_in_src_buffer, t->src_buffer_frames);
            t->last_chunk_real = audio_fifo_read(&_audio.fifo, (u8*)t->src_buffer, (i32)t->src_buffer_size) != 0;
            if (!t->last_chunk_real) {
                memset(t->src_buffer, 0, t->src_buffer_size);
                atomic_add_u64(&_audio.real_in_src_buffer, -(i64)t->src_buffer_frames);
            }
        }
        i32 samples_to_copy = KX_MIN(buffer_size_in_samples - buffer_pos, num_remaining_samples);
        KX_ASSERT((buffer_pos + samples_to_copy) <= buffer_size_in_samples);
        memcpy(dst, t->src_buffer + buffer_pos, (u64)samples_to_copy * sizeof(f32));
        // Whole frames, since buffer_size_in_samples and num_remaining_samples are both multiples
        // of channels.
        u32 frames = (u32)(samples_to_copy / channels);
        if (frames) {
            wasapi_record_segment(t, frames, t->last_chunk_real);
            if (t->last_chunk_real) real += frames;
        }
        num_remaining_samples -= samples_to_copy;
        KX_ASSERT(num_remaining_samples >= 0);
        dst += samples_to_copy;
        buffer_pos += samples_to_copy;
        // Wraps to 0 so the next loop pass or the next fill fetches a new chunk.
        if (buffer_pos >= buffer_size_in_samples) buffer_pos = 0;
    }
    t->src_buffer_pos = buffer_pos;
    device_release_buffer(num_frames);
    u32 padding = 0;
    // Padding after this release tells which of the newly recorded frames are still queued in the
    // device.
    if (device_get_padding(&padding)) wasapi_trim_segments(t, padding);
    // Frames copied out of real chunks leave the src count here, after trimming has already
    // counted them in the device count.
    atomic_add_u64(&_audio.real_in_src_buffer, -(i64)real);
    atomic_add_u64(&_audio.frames_submitted, (i64)num_frames);
}

static void wasapi_thread(void*) {
    OsAudioThread* t = &_audio.backend.thread;
    // Fills the whole granted buffer before the clock starts, then reports the prefill that init
    // and the step hook wait for.
    wasapi_fill_buffer(t->src_buffer_frames);
    device_start();
    device_note_wakeup(1);
    while (!_audio.backend.stop) {
        device_wait_event();
        if (_audio.backend.stop) break;
        u32 padding = 0;
        if (!device_get_padding(&padding)) continue;
        KX_ASSERT(_audio.backend.thread.dst_buffer_frames >= padding);
        wasapi_trim_segments(t, padding);
        u64 submitted = atomic_load_u64(&_audio.frames_submitted);
        // Frames handed over minus frames still queued are the frames played; the guard keeps it
        // from going below 0.
        u64 played = submitted > padding ? submitted - padding : 0;
        if (played > atomic_load_u64(&_audio.play_position)) atomic_store_u64(&_audio.play_position, played);
        // Tops up to the full buffer; with no free room, nothing is written this wake-up.
        if (t->dst_buffer_frames > padding) wasapi_fill_buffer(t->dst_buffer_frames - padding);
        device_note_wakeup(0);
    }
}

// ---------------------------------------------------------------------------------------------
// Backend

static void wasapi_backend_release(void) { device_close(); }

// Opens the device, sizes src_buffer to one chunk, starts the thread and, with a held clock, waits
// for its first fill.
static b32 wasapi_backend_init(void) {
    // The null device grants exactly the requested buffer, in the requested format.
    if (!device_open((u32)_audio.sample_rate, (u32)_audio.num_channels, (u32)_audio.buffer_frames)) {
        LOG_ERROR("os", "wasapi: failed to initialize audio client");
        wasapi_backend_release();
        return 0;
    }
    OsAudioThread* t = &_audio.backend.thread;
    t->dst_buffer_frames = (u32)_audio.buffer_frames;
    // Four bytes per sample of 32-bit float, so 2 channels give 8 bytes per frame.
    _audio.bytes_per_frame = _audio.num_channels * 4;
    t->src_buffer_frames = (u32)_audio.buffer_frames;
    t->src_buffer_size = (u32)(_audio.num_channels * 4 * _audio.buffer_frames);
    // Taken from the arena sized in os_audio_init; the FIFO packets come from the same arena
    // later.
    t->src_buffer = (f32*)arena_alloc(_audio.arena, t->src_buffer_size, 16, 1);
    t->handle = os_thread_create(wasapi_thread, nullptr);
    if (!t->handle) {
        LOG_ERROR("os", "wasapi: failed to create audio thread");
        wasapi_backend_release();
        return 0;
    }
    os_thread_set_name(t->handle, "audio");
    // A held clock belongs to a test, which expects the device's first fill to have happened
    // before its first write; otherwise that fill could take frames the test is still writing.
    mutex_lock(g_device.lock);
    while (g_device.held && !g_device.prefilled) cond_wait(g_device.done, g_device.lock, 0);
    mutex_unlock(g_device.lock);
    return 1;
}

static void wasapi_backend_discard(void) {
    OsAudioThread* t = &_audio.backend.thread;
    // Stop is set before the signal so the woken thread sees it in device_wait_event and leaves
    // its loop.
    if (t->handle) {
        _audio.backend.stop = 1;
        device_signal();
        os_thread_join(t->handle, 0);
        t->handle = nullptr;
    }
    wasapi_backend_release();
}

// ---------------------------------------------------------------------------------------------
// Producer side

// What the FIFO and the chunking can hold: the design's assertions would otherwise stop the
// program on the first chunk or at FIFO set-up.
static b32 os_audio_config_ok(void) {
    const OsAudio* a = &_audio;
    // Zero fields were already replaced by defaults, so only negative values remain to reject
    // here.
    if (a->sample_rate < 0 || a->num_channels < 0 || a->buffer_frames < 0 || a->packet_frames < 0 || a->num_packets < 0) {
        LOG_ERROR("os", "os_audio_init: negative values in the configuration (rate %, channels %, buffer % frames, "
                        "packets of % frames, % packets); output off",
                  fa_i32(a->sample_rate), fa_i32(a->num_channels), fa_i32(a->buffer_frames), fa_i32(a->packet_frames),
                  fa_i32(a->num_packets));
        return 0;
    }
    i64 fifo_frames = (i64)a->packet_frames * a->num_packets;
    i64 fifo_bytes = fifo_frames * a->num_channels * 4;
    // Defaults pass: 65 ring slots, a 2048-frame chunk within 8192 FIFO frames, and 65536 FIFO
    // bytes.
    if (a->num_packets + 1 > AUDIO_RING_MAX_SLOTS || a->buffer_frames > fifo_frames || fifo_bytes > 0x7FFFFFFF ||
        (i64)a->buffer_frames * a->num_channels * 4 > 0x7FFFFFFF) {
        LOG_ERROR("os", "os_audio_init: % packets of % frames (at most %) cannot hold chunks of % frames; output off",
                  fa_i32(a->num_packets), fa_i32(a->packet_frames), fa_u32(AUDIO_RING_MAX_SLOTS - 1), fa_i32(a->buffer_frames));
        return 0;
    }
    return 1;
}

void os_audio_init(const OsAudioDesc* desc) {
    KX_ASSERT(!_audio.valid);
    memset(&_audio, 0, sizeof _audio);
    // A null desc behaves as all-zero fields, each taking its default.
    OsAudioDesc d = desc ? *desc : OsAudioDesc{};
    _audio.sample_rate = d.sample_rate ? d.sample_rate : 44100;
    _audio.num_channels = d.num_channels ? d.num_channels : 2;
    _audio.buffer_frames = d.buffer_frames ? d.buffer_frames : 2048;
    _audio.packet_frames = d.packet_frames ? d.packet_frames : 128;
    _audio.num_packets = d.num_packets ? d.num_packets : 64;
    if (!os_audio_config_ok()) return;

    // Room for src_buffer and every packet plus 4096 bytes of slack for alignment; defaults give
    // (2048 + 8192)*8 + 4096 = 86016 bytes.
    u64 bytes = ((u64)_audio.buffer_frames + (u64)_audio.packet_frames * _audio.num_packets) * _audio.num_channels * 4 + 4096;
    _audio.arena_memory = os_mem_alloc(bytes);
    if (!_audio.arena_memory) return;
    _audio.arena_bytes = bytes;
    _audio.arena = arena_from_buffer(_audio.arena_memory, bytes, nullptr, 0);
    // Made before the backend because the audio thread locks it in audio_fifo_read from its first
    // fill on.
    _audio.fifo.mutex = mutex_create();

    if (!wasapi_backend_init()) {
        mutex_destroy(_audio.fifo.mutex);
        _audio.fifo.mutex = nullptr;
        return;
    }
    // Checked after the thread is running, so failure has to stop the thread as well as free the
    // mutex. Defaults pass: 2048 % 128 = 0.
    if (_audio.buffer_frames % _audio.packet_frames != 0) {
        LOG_ERROR("os", "wasapi: buffer_frames must be multiple of packet_frames");
        wasapi_backend_discard();
        mutex_destroy(_audio.fifo.mutex);
        _audio.fifo.mutex = nullptr;
        return;
    }
    KX_ASSERT(_audio.bytes_per_frame > 0);
    // Defaults give 8*128 = 1024 bytes per packet; a chunk of 2048 frames is then 16 packets.
    i32 packet_size = _audio.bytes_per_frame * _audio.packet_frames;
    _audio.fifo.base = (u8*)arena_alloc(_audio.arena, (u64)packet_size * _audio.num_packets, 16, 1);
    // After this the thread's next fetch may return real chunks; earlier fetches gave silence.
    audio_fifo_init(&_audio.fifo, packet_size, _audio.num_packets);
    _audio.valid = 1;
    LOG_INFO("os", "wasapi audio initialized: %hz, % channels, % buffer frames", fa_i32(_audio.sample_rate),
             fa_i32(_audio.num_channels), fa_i32(_audio.buffer_frames));
}

i32 os_audio_write(const f32* samples, i32 num_frames) {
    KX_ASSERT(samples && (num_frames > 0));
    if (!_audio.valid) return 0;
    // Partial acceptance is returned in whole frames; bytes_per_frame divides every packet, so no
    // partial frame is written.
    i32 num_bytes = num_frames * _audio.bytes_per_frame;
    return audio_fifo_write(&_audio.fifo, (const u8*)samples, num_bytes) / _audio.bytes_per_frame;
}

i32 os_audio_sample_rate(void) { return _audio.sample_rate; }

i32 os_audio_writable_frames(void) {
    if (!_audio.valid) return 0;
    return audio_fifo_writable_bytes(&_audio.fifo) / _audio.bytes_per_frame;
}

u32 os_audio_pending_frames(void) {
    if (!_audio.valid || _audio.bytes_per_frame <= 0) return 0;
    // FIFO bytes not writable, including the bytes of the producer's partly filled packet.
    i32 queued = _audio.fifo.packet_size * _audio.fifo.num_packets - audio_fifo_writable_bytes(&_audio.fifo);
    u64 frames = (u64)KX_MAX(queued, 0) / (u64)_audio.bytes_per_frame;
    frames += atomic_load_u64(&_audio.real_in_src_buffer) + atomic_load_u64(&_audio.real_in_device_buffer);
    return (u32)frames;
}

u64 os_audio_play_position(void) { return _audio.valid ? atomic_load_u64(&_audio.play_position) : 0; }
u64 os_audio_frames_submitted(void) { return _audio.valid ? atomic_load_u64(&_audio.frames_submitted) : 0; }

// ---------------------------------------------------------------------------------------------
// Test hooks

void os_audio_test_hold_clock(b32 held) {
    device_objects_once();
    mutex_lock(g_device.lock);
    g_device.held = held;
    mutex_unlock(g_device.lock);
}

void os_audio_test_step(u64 frames) {
    // Does nothing when no audio thread exists, since no wake-up could ever be handled.
    if (!_audio.backend.thread.handle) return;
    mutex_lock(g_device.lock);
    while (!g_device.prefilled) cond_wait(g_device.done, g_device.lock, 0);
    g_device.clock_frames += frames;
    // Waits for exactly one more handled wake-up than before the signal.
    u64 target = g_device.wakeups + 1;
    g_device.signaled = 1;
    cond_wake_all(g_device.wake);
    while (g_device.wakeups < target) cond_wait(g_device.done, g_device.lock, 0);
    mutex_unlock(g_device.lock);
}

void os_audio_test_capture(f32* frames, u64 capacity) {
    device_objects_once();
    mutex_lock(g_device.lock);
    g_device.capture = frames;
    // A null buffer forces capacity 0, so device_advance_locked stops copying.
    g_device.capture_capacity = frames ? capacity : 0;
    g_device.captured = 0;
    mutex_unlock(g_device.lock);
}

u64 os_audio_test_captured_frames(void) {
    device_objects_once();
    mutex_lock(g_device.lock);
    u64 n = g_device.captured;
    mutex_unlock(g_device.lock);
    return n;
}

void os_audio_test_shutdown(void) {
    // The thread is joined first, since it locks the FIFO mutex and reads the arena that are freed
    // next.
    wasapi_backend_discard();
    if (_audio.fifo.mutex) mutex_destroy(_audio.fifo.mutex);
    if (_audio.arena_memory) os_mem_release(_audio.arena_memory, _audio.arena_bytes);
    memset(&_audio, 0, sizeof _audio);
    os_audio_test_capture(nullptr, 0);
    os_audio_test_hold_clock(0);
}
