// Editor log capture: the sink's rings, the drain and the history.
#include "engine/editor/editor_log_capture.h"

#include <string.h>

#include "lib/thread_context.h"
#include "os/os.h"

enum : u32 {
    // RING_MASK works as a modulo because the ring size is a power of two. Record sizes are
    // multiples of 8, so the low two bits of a record's first word are free for the READY and SKIP
    // flags.
    RING_MASK = EDITOR_LOG_RING_BYTES - 1,
    WORD_READY = 1,
    WORD_SKIP = 2,
};

// Record header fields, by byte offset from the record's start.
enum : u32 {
    // Bytes 0 to 31 hold the publish word, file and message lengths, sequence, time, source line,
    // slot, level and channel length. The channel, file and message texts follow the header in
    // that order.
    REC_WORD = 0,
    REC_FILE_LEN = 4,
    REC_MSG_LEN = 6,
    REC_SEQ = 8,
    REC_TIME = 16,
    REC_LINE = 24,
    REC_SLOT = 28,
    REC_LEVEL = 30,
    REC_CHAN_LEN = 31,
};

static_assert(EDITOR_LOG_RECORD_HEADER == 32, "record header is 32 bytes");
// The history indexes number n at n & (EDITOR_LOG_HISTORY_LINES - 1), which equals n modulo the
// size only for a power of two.
static_assert((EDITOR_LOG_HISTORY_LINES & (EDITOR_LOG_HISTORY_LINES - 1)) == 0, "history is a power of two");

// Records start at multiples of 8 in the buffer, so the publish word is aligned for atomic access
// in place.
static inline u32* capture_word(u8* buffer, u32 at) { return (u32*)(void*)(buffer + at); }

// Header fields go through memcpy instead of typed pointer casts.
static inline void capture_put16(u8* p, u16 v) { memcpy(p, &v, 2); }
static inline void capture_put32(u8* p, u32 v) { memcpy(p, &v, 4); }
static inline void capture_put64(u8* p, u64 v) { memcpy(p, &v, 8); }
static inline u16 capture_get16(const u8* p) { u16 v; memcpy(&v, p, 2); return v; }
static inline u32 capture_get32(const u8* p) { u32 v; memcpy(&v, p, 4); return v; }
static inline u64 capture_get64(const u8* p) { u64 v; memcpy(&v, p, 8); return v; }

// Builds the capture and installs the sink. The capture is returned even when the sink could not
// be installed; sink_ok then stays 0 and the drain does nothing.
EditorLogCapture* editor_log_capture_open(Allocator* allocator) {
    if (!allocator) {
        LOG_ERROR("editor", "editor_log_capture_open: no allocator");
        return nullptr;
    }
    EditorLogCapture* c = (EditorLogCapture*)allocator_alloc(allocator, sizeof(EditorLogCapture), 64, 1);
    if (!c) {
        LOG_ERROR("editor", "editor_log_capture_open: out of memory for the capture");
        return nullptr;
    }
    ThreadContext* t = tctx_get();
    // Slots stop below KX_MAX_LANES; one more ring is the shared one.
    u32 slots = t ? KX_MIN((u32)t->slot_count, (u32)KX_MAX_LANES) : 1;
    // For example, slot_count 8 gives 9 rings: slots 0 to 7 own rings 0 to 7, and ring 8 is
    // shared. Without a thread context there are 2 rings.
    c->ring_count = (slots < 1 ? 1 : slots) + 1;
    c->rings = (EditorLogRing*)allocator_alloc(allocator, sizeof(EditorLogRing) * c->ring_count, 64, 1);
    c->lines = (EditorLogLineEntry*)allocator_alloc(allocator, sizeof(EditorLogLineEntry) * EDITOR_LOG_HISTORY_LINES, 16, 1);
    c->text = (char*)allocator_alloc(allocator, EDITOR_LOG_TEXT_BYTES, 16, 1);
    b32 ok = c->rings && c->lines && c->text;
    for (u32 i = 0; ok && i < c->ring_count; ++i) {
        c->rings[i].buffer = (u8*)allocator_alloc(allocator, EDITOR_LOG_RING_BYTES, 64, 1);
        ok = c->rings[i].buffer != nullptr;
    }
    if (!ok) {
        LOG_ERROR("editor", "editor_log_capture_open: out of memory for the rings and the history");
        return nullptr;
    }
    // History numbers start at 1, so 0 never names a line and editor_log_capture_get rejects it.
    c->head = 1;
    c->tail = 1;
    if (log_set_sink(editor_log_capture_sink, c)) {
        c->sink_ok = 1;
    } else {
        LOG_ERROR("editor", "editor_log_capture_create: another log sink is set; this capture stays empty");
    }
    return c;
}

void editor_log_capture_sink(const LogRecord* record, void* user) {
    EditorLogCapture* c = (EditorLogCapture*)user;
    if (!c || !record || !c->rings) return;

    // 1. The ring: the thread's own while its slot has one, else the shared last ring.
    ThreadContext* t = tctx_get();
    u32 shared_ring = c->ring_count - 1;
    u32 ring_index = shared_ring;
    u16 slot = EDITOR_LOG_NO_SLOT;
    if (t) {
        slot = t->slot;
        // A slot at or beyond the shared index writes to the shared ring, but its slot number is
        // still stored in the record.
        if (t->slot < shared_ring) ring_index = t->slot;
    }
    EditorLogRing* ring = &c->rings[ring_index];
    // An owned ring has one writer, so head can be stored plainly. The shared ring needs
    // compare-and-swap between its writers.
    b32 own = ring_index != shared_ring;

    // 2. Lengths, sequence and time.
    const char* channel = record->category ? record->category : "main";
    const char* file = record->file ? record->file : "";
    const char* message = record->message ? record->message : "";
    // The caps fit the header: a channel of at most 31 bytes fits the u8 length and the 32-byte
    // name with its terminator, and a message of at most 2048 bytes fits the u16 length.
    u32 chan_len = (u32)strnlen(channel, EDITOR_LOG_CHANNEL_NAME_MAX);
    u32 file_len = (u32)strnlen(file, EDITOR_LOG_FILE_MAX);
    u32 msg_len = record->message ? KX_MIN(record->length, (u32)EDITOR_LOG_MESSAGE_MAX) : 0;
    // A single counter across all rings gives the drain a global order in which to merge them.
    u64 seq = __atomic_add_fetch(&c->next_seq, 1, __ATOMIC_SEQ_CST);
    u64 time_ms = os_wall_clock_ms();

    // 3. Reserve; a ring more than its size ahead of the reader is full.
    u32 size = (EDITOR_LOG_RECORD_HEADER + chan_len + file_len + msg_len + 7u) & ~7u;
    u64 p, gap;
    for (;;) {
        p = __atomic_load_n(&ring->head, __ATOMIC_ACQUIRE);
        u32 o = (u32)(p & RING_MASK);
        // A record that would cross the buffer's end starts at 0 instead. For example, at offset
        // 65496 a 72-byte record leaves gap 40, and head moves by 40 + 72.
        gap = o + size > EDITOR_LOG_RING_BYTES ? EDITOR_LOG_RING_BYTES - o : 0;
        u64 next = p + gap + size;
        u64 tail = __atomic_load_n(&ring->tail, __ATOMIC_ACQUIRE);
        // Reserving past tail plus the ring size would overwrite undrained bytes, so the line is
        // counted as dropped and nothing is written.
        if (next - tail > EDITOR_LOG_RING_BYTES) {
            __atomic_add_fetch(&ring->dropped, 1, __ATOMIC_SEQ_CST);
            return;
        }
        if (own) {
            __atomic_store_n(&ring->head, next, __ATOMIC_RELEASE);
            break;
        }
        // A failed exchange reloads p with the current head, and the loop recomputes the gap from
        // it.
        if (__atomic_compare_exchange_n(&ring->head, &p, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) break;
    }

    // 4. A skip record over the end of the buffer.
    if (gap > 0) __atomic_store_n(capture_word(ring->buffer, (u32)(p & RING_MASK)), (u32)gap | WORD_READY | WORD_SKIP, __ATOMIC_RELEASE);

    // 5. Texts, header, then the word that publishes the record.
    u32 at = (u32)((p + gap) & RING_MASK);
    u8* r = ring->buffer + at;
    u8* body = r + EDITOR_LOG_RECORD_HEADER;
    memcpy(body, channel, chan_len);
    memcpy(body + chan_len, file, file_len);
    memcpy(body + chan_len + file_len, message, msg_len);
    capture_put16(r + REC_FILE_LEN, (u16)file_len);
    capture_put16(r + REC_MSG_LEN, (u16)msg_len);
    capture_put64(r + REC_SEQ, seq);
    capture_put64(r + REC_TIME, time_ms);
    capture_put32(r + REC_LINE, record->line);
    capture_put16(r + REC_SLOT, slot);
    r[REC_LEVEL] = (u8)record->level;
    r[REC_CHAN_LEN] = (u8)chan_len;
    // The word stays 0 while the record is filled, so the drain stops at it. The release exchange
    // then publishes the texts and header together.
    __atomic_store_n(capture_word(ring->buffer, at), 0u, __ATOMIC_RELAXED);
    __atomic_exchange_n(capture_word(ring->buffer, at), size | WORD_READY, __ATOMIC_RELEASE);
}

// The ready record at the ring's tail after passing skip records: its size and seq, or 0.
static u32 capture_peek(EditorLogRing* ring, u64* out_seq) {
    for (;;) {
        u64 tail = __atomic_load_n(&ring->tail, __ATOMIC_RELAXED);
        u32 at = (u32)(tail & RING_MASK);
        u32 word = __atomic_load_n(capture_word(ring->buffer, at), __ATOMIC_ACQUIRE);
        if (word == 0) return 0;
        u32 size = word & ~3u;
        KX_ASSERTF(size >= 8 && (size & 7u) == 0 && at + size <= EDITOR_LOG_RING_BYTES,
                   "assert triggered: editor_log_capture: broken record word % at %", fa_u32(word), fa_u32(at));
        if (word & WORD_SKIP) {
            // Consumed bytes are zeroed, so the word at any future record start reads 0 until a
            // writer publishes it.
            memset(ring->buffer + at, 0, size);
            __atomic_add_fetch(&ring->tail, size, __ATOMIC_RELEASE);
            continue;
        }
        KX_ASSERTF(size >= EDITOR_LOG_RECORD_HEADER, "assert triggered: editor_log_capture: record of % bytes", fa_u32(size));
        *out_seq = capture_get64(ring->buffer + at + REC_SEQ);
        return size;
    }
}

// Matches by length and bytes. Once all 64 entries are taken, unknown names go to the last
// channel, which keeps its own name but counts their lines.
static u32 capture_channel(EditorLogCapture* c, const char* name, u32 length) {
    for (u32 i = 0; i < c->channel_count; ++i)
        if (c->channels[i].name_length == length && memcmp(c->channels[i].name, name, length) == 0) return i;
    if (c->channel_count == EDITOR_LOG_CHANNELS) return EDITOR_LOG_CHANNELS - 1;
    EditorLogChannel* ch = &c->channels[c->channel_count];
    memcpy(ch->name, name, length);
    ch->name[length] = 0;
    ch->name_length = length;
    ch->line_count = 0;
    return c->channel_count++;
}

static void capture_append(EditorLogCapture* c, const u8* r) {
    u32 file_len = capture_get16(r + REC_FILE_LEN);
    u32 msg_len = capture_get16(r + REC_MSG_LEN);
    u32 chan_len = r[REC_CHAN_LEN];
    const char* chan = (const char*)r + EDITOR_LOG_RECORD_HEADER;
    const char* file = chan + chan_len;
    const char* msg = file + file_len;

    // 1. Text space, never split across the store's end.
    u32 n = file_len + msg_len;
    // n is at most 255 + 2048, so it always fits. For example, with text_pos at 524000 and n 400,
    // the end would pass 524288, so text_pos jumps to 524288 and the text starts at offset 0.
    if ((c->text_pos % EDITOR_LOG_TEXT_BYTES) + n > EDITOR_LOG_TEXT_BYTES)
        c->text_pos = (c->text_pos / EDITOR_LOG_TEXT_BYTES + 1) * EDITOR_LOG_TEXT_BYTES;
    u64 text_at = c->text_pos;
    c->text_pos += n;

    // 2. Evict what the new line's index entry or text overwrites.
    while (c->tail < c->head && (c->head - c->tail >= EDITOR_LOG_HISTORY_LINES ||
                                 c->lines[c->tail & (EDITOR_LOG_HISTORY_LINES - 1)].text_pos + EDITOR_LOG_TEXT_BYTES < c->text_pos)) {
        const EditorLogLineEntry* old = &c->lines[c->tail & (EDITOR_LOG_HISTORY_LINES - 1)];
        // & 3 keeps any level byte within the four counters.
        c->level_count[old->level & 3] -= 1;
        c->channels[old->channel].line_count -= 1;
        c->tail += 1;
    }

    // 3. Channel, 4. entry and text.
    u32 channel = capture_channel(c, chan, chan_len);
    EditorLogLineEntry* e = &c->lines[c->head & (EDITOR_LOG_HISTORY_LINES - 1)];
    e->number = c->head;
    e->time_ms = capture_get64(r + REC_TIME);
    e->text_pos = text_at;
    e->line = capture_get32(r + REC_LINE);
    e->thread_slot = capture_get16(r + REC_SLOT);
    e->file_length = (u16)file_len;
    e->message_length = (u16)msg_len;
    e->level = r[REC_LEVEL];
    e->channel = (u8)channel;
    char* dst = c->text + (text_at % EDITOR_LOG_TEXT_BYTES);
    memcpy(dst, file, file_len);
    memcpy(dst + file_len, msg, msg_len);
    c->level_count[e->level & 3] += 1;
    c->channels[channel].line_count += 1;
    // The new line's number is the old head; head moves only after the entry is complete.
    c->head += 1;
}

void editor_log_capture_drain(EditorLogCapture* c) {
    KX_ASSERTF(is_main_thread(), "assert triggered: is_main_thread()");
    if (!c || !c->sink_ok) return;

    // Only records reserved before the drain began are taken, so writers that never stop cannot
    // hold the frame in here.
    enum { MAX_RINGS = KX_MAX_LANES + 2 };
    // ring_count is at most KX_MAX_LANES + 1, so these arrays hold every ring.
    u64 limit[MAX_RINGS];
    u64 seq[MAX_RINGS];
    u32 size[MAX_RINGS];
    u32 rings = KX_MIN(c->ring_count, (u32)MAX_RINGS);
    for (u32 i = 0; i < rings; ++i) {
        limit[i] = __atomic_load_n(&c->rings[i].head, __ATOMIC_ACQUIRE);
        size[i] = 0;
    }
    // Each pass merges the rings by sequence. Every ring without a peeked record is peeked below
    // its limit, and the smallest sequence is appended. For example, fronts at seq 12 in ring 0
    // and seq 9 in ring 2 take ring 2's record first, and ring 2 is peeked again next pass.
    for (;;) {
        u32 best = rings;
        for (u32 i = 0; i < rings; ++i) {
            EditorLogRing* ring = &c->rings[i];
            if (size[i] == 0 && __atomic_load_n(&ring->tail, __ATOMIC_RELAXED) < limit[i]) size[i] = capture_peek(ring, &seq[i]);
            if (size[i] != 0 && (best == rings || seq[i] < seq[best])) best = i;
        }
        if (best == rings) break;
        EditorLogRing* ring = &c->rings[best];
        u8* r = ring->buffer + (__atomic_load_n(&ring->tail, __ATOMIC_RELAXED) & RING_MASK);
        capture_append(c, r);
        // The bytes are zeroed before the release on tail, so a writer that sees the freed space
        // also finds zeroed words.
        memset(r, 0, size[best]);
        __atomic_add_fetch(&ring->tail, size[best], __ATOMIC_RELEASE);
        size[best] = 0;
    }

    u64 dropped = 0;
    // The dropped counters only grow, so only the difference is reported. For example, 5 reported
    // and 8 now warns of 3 lines; that warning is captured by the next drain.
    for (u32 i = 0; i < c->ring_count; ++i) dropped += __atomic_load_n(&c->rings[i].dropped, __ATOMIC_SEQ_CST);
    if (dropped != c->dropped_reported) {
        u64 lost = dropped - c->dropped_reported;
        c->dropped_reported = dropped;
        LOG_WARN("editor", "console: % log lines were dropped between frames (a thread's capture ring was full)", fa_u64(lost));
    }
}

// The file and message point into the text store, the message right after the file. They are not
// terminated and stay valid until the line is evicted.
i32 editor_log_capture_get(const EditorLogCapture* c, u64 number, EditorLogLine* out) {
    if (!c || !out || number == 0 || number < c->tail || number >= c->head) return 0;
    const EditorLogLineEntry* e = &c->lines[number & (EDITOR_LOG_HISTORY_LINES - 1)];
    const char* text = c->text + (e->text_pos % EDITOR_LOG_TEXT_BYTES);
    out->number = e->number;
    out->time_ms = e->time_ms;
    out->level = e->level;
    out->thread_slot = e->thread_slot;
    out->line = e->line;
    out->channel = e->channel;
    out->file = text;
    out->file_length = e->file_length;
    out->message = text + e->file_length;
    out->message_length = e->message_length;
    return 1;
}
