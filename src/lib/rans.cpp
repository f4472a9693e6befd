#include "lib/rans.h"

#include <string.h>

#include "lib/thread_context.h"

// Slot-table mode (S <= 13): one word per slot holding everything a decode step needs: the
// symbol (bits 0-15), its frequency (bits 16-31) and the slot's distance from the symbol's start
// (bits 32-63).
static inline u64 rans_slot_word(u32 symbol, u32 freq, u32 bias) { return symbol | (u64)freq << 16 | (u64)bias << 32; }

// Bucket mode (S >= 14): the symbols of non-zero frequency in symbol order, so their ranges tile
// [0, M) in order.
struct RansRecord {
    u32 start;
    u32 freq;
    u32 symbol;
};

struct RansTables {
    u32 scale;
    u64* slots;            // M entries in slot-table mode, else null
    RansRecord* records;   // record_count entries, at most min(N, M)
    u32 record_count;
    u16* buckets;          // 2^RANS_BUCKET_BITS + 1 record indices
};

struct RansCursor {
    const u8* data;
    u32 length;
    u32 pos;
};

static b32 rans_read_byte(RansCursor* c, u32* out) {
    if (c->pos >= c->length) return 0;
    *out = c->data[c->pos++];
    return 1;
}

static b32 rans_read_leb128(RansCursor* c, u64* out) {
    u64 value = 0;
    for (u32 i = 0; i < 5; ++i) {
        u32 b;
        if (!rans_read_byte(c, &b)) return 0;
        value |= (u64)(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            *out = value;
            return 1;
        }
    }
    return 0;
}

// Null when the bytes would not fit: a stream must not be able to drive an arena past its
// reservation, which is fatal, so an arena's room (alignment slack included) is checked first.
// Other allocators say so themselves by returning null; their `remaining` counts only what is not
// yet committed, not what is free.
static void* rans_alloc(Allocator* a, u64 bytes) {
    Arena* arena = allocator_arena_of(a);
    if (arena && bytes + 16 > arena_remaining(arena)) return nullptr;
    return allocator_alloc(a, bytes, 16, 0);
}

static b32 rans_alloc_tables(RansTables* t, u32 n, Allocator* a) {
    u32 m = 1u << t->scale;
    if (t->scale <= RANS_SLOT_TABLE_MAX_SCALE) {
        t->slots = (u64*)rans_alloc(a, (u64)m * sizeof(u64));
        return t->slots != nullptr;
    }
    t->records = (RansRecord*)rans_alloc(a, (u64)KX_MIN(n, m) * sizeof(RansRecord));
    t->buckets = t->records ? (u16*)rans_alloc(a, ((1u << RANS_BUCKET_BITS) + 1) * sizeof(u16)) : nullptr;
    return t->buckets != nullptr;
}

// Reads the n entries of the frequency table into the tables; the total must come to M exactly.
static b32 rans_read_frequencies(RansCursor* c, u32 n, RansTables* t) {
    u32 m = 1u << t->scale;
    u32 total = 0;
    u32 symbol = 0;
    while (symbol < n) {
        u32 tag;
        if (!rans_read_byte(c, &tag)) return 0;
        u32 k = tag & 3;
        u32 v = tag >> 2;
        if (k == 3) {
            if (v + 1 > n - symbol) return 0;
            symbol += v + 1;
            continue;
        }
        u32 freq = v;
        for (u32 i = 0; i < k; ++i) {
            u32 b;
            if (!rans_read_byte(c, &b)) return 0;
            freq |= b << (6 + 8 * i);
        }
        if (freq > m - total) return 0;
        if (t->slots) {
            for (u32 slot = total; slot < total + freq; ++slot) t->slots[slot] = rans_slot_word(symbol, freq, slot - total);
        } else if (freq) {
            t->records[t->record_count++] = RansRecord{total, freq, symbol};
        }
        total += freq;
        symbol++;
    }
    return total == m;
}

// Bucket b holds the first record whose range reaches past slot b x 2^(S - 12); the last bucket
// entry is the last record, so a slot's record lies between its bucket's entry and the next one.
static void rans_build_buckets(RansTables* t) {
    u32 shift = t->scale - RANS_BUCKET_BITS;
    u32 r = 0;
    for (u32 b = 0; b < (1u << RANS_BUCKET_BITS); ++b) {
        while ((b << shift) >= t->records[r].start + t->records[r].freq) r++;
        t->buckets[b] = (u16)r;
    }
    t->buckets[1u << RANS_BUCKET_BITS] = (u16)(t->record_count - 1);
}

static u32 rans_find_record(const RansTables* t, u32 slot, u32* freq, u32* start) {
    u32 b = slot >> (t->scale - RANS_BUCKET_BITS);
    u32 lo = t->buckets[b];
    u32 hi = t->buckets[b + 1];
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (t->records[mid].start + t->records[mid].freq > slot)
            hi = mid;
        else
            lo = mid + 1;
    }
    *freq = t->records[lo].freq;
    *start = t->records[lo].start;
    return t->records[lo].symbol;
}

static inline i16 rans_unzigzag(u32 symbol) { return (i16)(i32)((symbol >> 1) ^ (0u - (symbol & 1))); }

b32 rans_decode_u16(const void* data, u32 length, i16* out, u32 count, Allocator* tables) {
    RansCursor c = {(const u8*)data, length, 0};
    RansTables t = {};
    u32 scale;
    u64 n;
    if (!rans_read_byte(&c, &scale) || scale < RANS_SCALE_MIN || scale > RANS_SCALE_MAX) return 0;
    if (!rans_read_leb128(&c, &n) || n == 0 || n > RANS_MAX_SYMBOLS) return 0;
    t.scale = scale;
    if (!rans_alloc_tables(&t, (u32)n, tables)) return 0;
    if (!rans_read_frequencies(&c, (u32)n, &t)) return 0;

    u64 payload_length;
    if (!rans_read_leb128(&c, &payload_length) || payload_length == 0 || payload_length > length - c.pos) return 0;
    const u8* payload = c.data + c.pos;
    u32 p = (u32)payload_length;
    u32 field = (payload[p - 1] >> 6) + 1;
    if (field > p) return 0;
    u32 read_pos = p - field;
    u32 state = payload[p - 1] & 0x3F;
    for (u32 i = field - 1; i-- > 0;) state = state << 8 | payload[read_pos + i];
    u32 m = 1u << scale;
    u32 lower = 4 * m;
    u32 x = lower + state;
    if (x >= 256 * lower) return 0;

    // A stream whose state still needs bytes when the payload is used up is truncated; decoding on
    // would turn garbage into a success.
    const u32 mask = m - 1;
    if (t.slots) {
        for (u32 i = 0; i < count; ++i) {
            while (x < lower) {
                if (read_pos == 0) return 0;
                x = x << 8 | payload[--read_pos];
            }
            const u64 e = t.slots[x & mask];
            out[i] = rans_unzigzag((u32)e & 0xFFFF);
            x = ((u32)(e >> 16) & 0xFFFF) * (x >> scale) + (u32)(e >> 32);
        }
        return 1;
    }
    rans_build_buckets(&t);
    for (u32 i = 0; i < count; ++i) {
        while (x < lower) {
            if (read_pos == 0) return 0;
            x = x << 8 | payload[--read_pos];
        }
        u32 slot = x & mask;
        u32 freq, start;
        u32 symbol = rans_find_record(&t, slot, &freq, &start);
        out[i] = rans_unzigzag(symbol);
        x = freq * (x >> scale) + slot - start;
    }
    return 1;
}

b32 entropy_decode_u16(const void* data, u32 length, i16* out, u32 count, Allocator* caller) {
    if (count == 0) return 1;
    Arena* arena = tctx_scratch(caller);
    TempScope scope;
    temp_begin(&scope, arena);
    Allocator scratch;
    allocator_from_arena(&scratch, arena);
    b32 ok = rans_decode_u16(data, length, out, count, &scratch);
    temp_end(&scope);
    if (!ok) memset(out, 0, (size_t)count * sizeof(i16));
    return ok;
}
