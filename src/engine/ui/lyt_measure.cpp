// Text measuring: texts are split into words that the measure callback measures once; the results
// are cached by text and size-changing config fields and forgotten after three unused layouts.
#include "engine/ui/lyt_internal.h"
#include "lib/unicode.h"

#include <string.h>

// Rotates v left by r bits; r must lie between 1 and 63, since a shift by 64 is undefined, and the
// callers here pass only 17.
static inline u64 Lyt__Rotl(u64 v, int r) { return (v << r) | (v >> (64 - r)); }

// Hashes the bytes 16 at a time through two independent 64-bit lanes, each with its own four-word
// state, then folds the lanes together with XOR. A short last block is padded with zeros, so texts
// that differ only in trailing zero bytes hash alike. A length of 0 or less skips the loop and
// returns the finalised starting state.
u64 Lyt__HashBytes64(const char* bytes, i32 length) {
    u64 P[2] = {0x6a09e667f3bcc908ull, 0x6a09e667f3bcc908ull};
    u64 Q[2] = {0xbb67ae8584caa73bull, 0xbb67ae8584caa73bull};
    u64 R[2] = {0x3c6ef372fe94f82bull, 0x3c6ef372fe94f82bull};
    u64 S[2] = {0xa54ff53a5f1d36f1ull, 0xa54ff53a5f1d36f1ull};
    for (i32 at = 0; at < length; at += 16) {
        u8 block[16] = {};
        i32 n = length - at < 16 ? length - at : 16;
        memcpy(block, bytes + at, (size_t)n);
        u64 X[2];
        // memcpy reads the two lanes without alignment or aliasing trouble; the bytes land in the
        // target's native order.
        memcpy(X, block, 16);  // little-endian lanes on this target
        for (int l = 0; l < 2; ++l) {
            u64 t = (X[l] ^ P[l]) + Q[l];
            R[l] = S[l] + R[l];
            S[l] = Lyt__Rotl(S[l], 17) ^ R[l];
            P[l] = R[l] + t;
            Q[l] = S[l] + (Lyt__Rotl(Q[l], 17) ^ t);
        }
    }
    u64 h[2];
    for (int l = 0; l < 2; ++l) {
        u64 e1 = S[l] + R[l];
        u64 e2 = Q[l] + P[l];
        u64 u = (Lyt__Rotl(S[l], 17) ^ e1) + (Lyt__Rotl(Q[l], 17) ^ e2);
        h[l] = u + e1 + e2;
    }
    return h[0] ^ h[1];
}

static inline u32 Lyt__Mix(u32 k, u32 value) {
    k += value;
    k *= 1025;
    k ^= k >> 6;
    return k;
}

// Keys a text by content when it is not statically allocated, and by its address and length when
// it is, so static strings are never read. It then mixes in every size-changing config field.
// Floats enter as their raw bits, so 0.0 and -0.0 give different keys.
static u32 Lyt__MeasureKey(Lyt_String* text, Lyt_TextElementConfig* config) {
    u32 k;
    if (!text->isStaticallyAllocated) {
        // The 64-bit hash is reduced modulo 2^32-1 before the cast to 32 bits.
        k = (u32)(Lyt__HashBytes64(text->chars, text->length) % 0xFFFFFFFFull);
    } else {
        k = (u32)(uintptr_t)text->chars * 1025;
        k ^= k >> 6;
        k += (u32)text->length;
        k *= 1025;
        k ^= k >> 6;
    }
    u32 bits;
    k = Lyt__Mix(k, config->fontId);
    // memcpy copies the float's bit pattern into bits without breaking aliasing rules.
    memcpy(&bits, &config->fontSize, 4);
    k = Lyt__Mix(k, bits);
    memcpy(&bits, &config->letterSpacing, 4);
    k = Lyt__Mix(k, bits);
    memcpy(&bits, &config->lineHeight, 4);
    k = Lyt__Mix(k, bits);
    k = Lyt__Mix(k, config->outlineWidth);
    k *= 9;
    k ^= k >> 11;
    k = k * 32769 + 1;
    return k;
}

// Returns a zeroed measurement when no callback is set. finalLayout is raised during the callback,
// so a Lyt_ResetMeasureTextCache made from inside it is deferred, not run while words are being
// stored. The old value is then restored.
Lyt_TextMeasurement Lyt__MeasureSlice(Lyt_Context* c, const char* chars, i32 length, const char* base,
                                      Lyt_TextElementConfig* config) {
    Lyt_TextMeasurement r = {};
    if (!Lyt__measureTextFunction) return r;
    // The slice carries the text's start (base) as well as the piece, so the callback can see
    // where the piece sits in its text.
    Lyt_StringSlice slice = {length, chars, base};
    u8 wasFinal = c->finalLayout;
    c->finalLayout = 1;
    Lyt__measureTextFunction(&r, &slice, config, c->measureTextUserData);
    c->finalLayout = wasFinal;
    return r;
}

// Reuses a freed word slot before appending and links previous->next to the slot's index. Returns
// null only when the append finds the array full; the stored word keeps whatever next the caller
// passed.
Lyt__MeasuredWord* Lyt__AddMeasuredWord(Lyt__MeasuredWord word, Lyt__MeasuredWord* previous) {
    Lyt_Context* c = Lyt__currentContext;
    i32 index;
    Lyt__MeasuredWord* stored;
    if (c->measuredWordsFreeList.length > 0) {
        index = lyt_pop(&c->measuredWordsFreeList);
        stored = lyt_get(&c->measuredWords, index);
        *stored = word;
    } else {
        stored = lyt_add(&c->measuredWords, word);
        if (!stored) return nullptr;
        index = c->measuredWords.length - 1;
    }
    if (previous) previous->next = index;
    return stored;
}

// Walks a word chain from first and pushes each index onto the free list. It stops at -1 or at any
// index outside the array; next is read after the push, and the record is still intact then.
static void Lyt__FreeWords(Lyt_Context* c, i32 first) {
    i32 w = first;
    while (w >= 0 && w < c->measuredWords.length) {
        lyt_add(&c->measuredWordsFreeList, w);
        w = c->measuredWords.internalArray[w].next;
    }
}

// Empties the cache in place. Entry 0 stays reserved because 0 marks an empty bucket and the end
// of a chain, so the entry array restarts at length 1.
void Lyt__ResetMeasureCacheNow(Lyt_Context* c) {
    c->measureCacheResetPending = 0;
    c->measureTextHashMapInternalFreeList.length = 0;
    c->measuredWords.length = 0;
    c->measuredWordsFreeList.length = 0;
    for (i32 i = 0; i < c->measureTextHashMap.capacity; ++i) c->measureTextHashMap.internalArray[i] = 0;
    c->measureTextHashMapInternal.length = c->measureTextHashMapInternal.capacity > 0 ? 1 : 0;
}

// During a final layout the reset is only flagged; Lyt__MeasureTextCached performs it on its next
// call outside one.
void Lyt_ResetMeasureTextCache() {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return;
    if (c->finalLayout)
        c->measureCacheResetPending = 1;
    else
        Lyt__ResetMeasureCacheNow(c);
}

// One bucket per 32 words of cache capacity, capped by the bucket array and never below 1; the
// default 16384 words gives 512 buckets.
static i32 Lyt__BucketCount(Lyt_Context* c) {
    i32 n = c->maxMeasureTextCacheWordCount / 32;
    if (n > c->measureTextHashMap.capacity) n = c->measureTextHashMap.capacity;
    return n < 1 ? 1 : n;
}

// Returned on every failure: zeroed each call, with start index -1 so callers find no words.
static Lyt__MeasureTextCacheItem* Lyt__DefaultEntry() {
    static Lyt__MeasureTextCacheItem entry;
    entry = {};
    entry.measuredWordsStartIndex = -1;
    return &entry;
}

// Frees the entry's words, clears it and puts its index on the free list. The caller must already
// have unlinked it from its bucket chain.
static void Lyt__ReleaseEntry(Lyt_Context* c, i32 index) {
    Lyt__MeasureTextCacheItem* item = &c->measureTextHashMapInternal.internalArray[index];
    Lyt__FreeWords(c, item->measuredWordsStartIndex);
    *item = {};
    item->measuredWordsStartIndex = -1;
    lyt_add(&c->measureTextHashMapInternalFreeList, index);
}

// Evicts every entry not used in this layout: the way out when the cache is full.
static void Lyt__EvictUnusedEntries(Lyt_Context* c) {
    i32 buckets = Lyt__BucketCount(c);
    for (i32 b = 0; b < buckets; ++b) {
        // link points at the bucket head or at the previous entry's nextIndex, so an entry is
        // unlinked the same way wherever it sits.
        i32* link = &c->measureTextHashMap.internalArray[b];
        while (*link != 0) {
            Lyt__MeasureTextCacheItem* item = lyt_get(&c->measureTextHashMapInternal, *link);
            // A generation equal to the context's means a lookup touched the entry in this layout,
            // so it stays.
            if (item->generation == c->generation) {
                link = &item->nextIndex;
                continue;
            }
            i32 index = *link;
            *link = item->nextIndex;
            Lyt__ReleaseEntry(c, index);
        }
    }
}

enum { LYT__MEASURE_OK, LYT__MEASURE_NO_ENTRY, LYT__MEASURE_NO_WORDS };

// previous is the tail used for linking, first is the chain's head index (-1 until a word is
// stored), and the three floats are running maxima.
struct Lyt__WordWalk {
    Lyt__MeasuredWord* previous;
    i32 first;
    f32 minWidth, ascent, descent;
};

static bool Lyt__WordRoomLeft(Lyt_Context* c) {
    // The last slot of measuredWords is never handed out by this check; it is tested before every
    // byte so a text stops early instead of overflowing midway.
    return c->measuredWordsFreeList.length > 0 || c->measuredWords.length < c->measuredWords.capacity - 1;
}

static bool Lyt__AddWord(Lyt_Context* c, Lyt__WordWalk* walk, Lyt__MeasuredWord word) {
    Lyt__MeasuredWord* stored = Lyt__AddMeasuredWord(word, walk->previous);
    if (!stored) return false;
    // The first stored word's index comes from its offset in the array.
    if (!walk->previous) walk->first = (i32)(stored - c->measuredWords.internalArray);
    walk->previous = stored;
    return true;
}

static void Lyt__Maxima(Lyt__WordWalk* walk, Lyt_TextMeasurement m) {
    // minWidth ends as the widest single word, the narrowest the text can wrap to. The height is
    // later taken as the largest ascent plus the largest descent, which may come from different
    // words.
    walk->minWidth = KX_MAX(walk->minWidth, m.width);
    walk->ascent = KX_MAX(walk->ascent, m.baseline);
    walk->descent = KX_MAX(walk->descent, m.height - m.baseline);
}

// Splits and measures the text into entry `index`. On failure every word taken is given back.
static int Lyt__MeasureIntoEntry(Lyt_Context* c, i32 index, Lyt_String* text, Lyt_TextElementConfig* config) {
    static const char space[] = " ";
    Lyt__WordWalk walk = {nullptr, -1, 0, 0, 0};
    // The space width is measured once and added to every word that ends in a space.
    f32 spaceWidth = Lyt__MeasureSlice(c, space, 1, space, config).width;
    const char* s = text->chars;
    i32 len = text->length, start = 0;
    u32 previousCp = 0;
    f32 lineWidth = 0, widestLine = 0;
    u8 containsNewlines = 0;
    bool ok = true;
    for (i32 i = 0; i < len && ok; ++i) {
        if (!Lyt__WordRoomLeft(c)) {
            ok = false;
            break;
        }
        u8 byte = (u8)s[i];
        // Only lead bytes start a code point (continuation bytes are 10xxxxxx); multi-byte points
        // are decoded so the break rule sees whole characters.
        if ((byte & 0xC0) != 0x80) {
            u32 cp = byte;
            if (byte >= 0x80) utf8_decode_at(s, (u32)len, (u32)i, &cp);
            // A break allowed between the previous and current code point closes a word just
            // before byte i without consuming it.
            if (start < i && text_break_allowed(previousCp, cp)) {
                Lyt_TextMeasurement m = Lyt__MeasureSlice(c, s + start, i - start, s, config);
                Lyt__Maxima(&walk, m);
                ok = Lyt__AddWord(c, &walk, Lyt__MeasuredWord{start, i - start, m.width, -1});
                lineWidth += m.width;
                start = i;
            }
            previousCp = cp;
        }
        if (ok && (byte == ' ' || byte == '\n')) {
            Lyt_TextMeasurement m = Lyt__MeasureSlice(c, s + start, i - start, s, config);
            Lyt__Maxima(&walk, m);
            if (byte == ' ') {
                // A space word includes the space in its length and width: for "hi there" the
                // first word is {0, 3, width("hi")+space}.
                ok = Lyt__AddWord(c, &walk, Lyt__MeasuredWord{start, i - start + 1, m.width + spaceWidth, -1});
                lineWidth += m.width + spaceWidth;
            } else {
                if (i > start) ok = Lyt__AddWord(c, &walk, Lyt__MeasuredWord{start, i - start, m.width, -1});
                // A newline ends the current word, then adds an empty word starting after it that
                // marks the line break. "ab\ncd" gives {0,2}, {3,0} and, at the end, {3,2}.
                if (ok) ok = Lyt__WordRoomLeft(c) && Lyt__AddWord(c, &walk, Lyt__MeasuredWord{i + 1, 0, 0, -1});
                // The line's width is its finished words plus the piece just before the newline.
                widestLine = KX_MAX(widestLine, lineWidth + m.width);
                containsNewlines = 1;
                lineWidth = 0;
            }
            start = i + 1;
        }
    }
    // Text after the last space or newline becomes a final word.
    if (ok && start < len) {
        Lyt_TextMeasurement m = Lyt__MeasureSlice(c, s + start, len - start, s, config);
        Lyt__Maxima(&walk, m);
        ok = Lyt__WordRoomLeft(c) && Lyt__AddWord(c, &walk, Lyt__MeasuredWord{start, len - start, m.width, -1});
        lineWidth += m.width;
    }
    if (!ok) {
        Lyt__FreeWords(c, walk.first);
        return LYT__MEASURE_NO_WORDS;
    }
    Lyt__MeasureTextCacheItem* item = &c->measureTextHashMapInternal.internalArray[index];
    // The widest line less one letterSpacing, clamped at 0; widths of trailing spaces stay
    // included.
    item->unwrappedDimensions.width = KX_MAX(KX_MAX(widestLine, lineWidth) - config->letterSpacing, 0.0f);
    item->unwrappedDimensions.height = walk.ascent + walk.descent;
    item->baseline = walk.ascent;
    item->minWidth = walk.minWidth;
    item->containsNewlines = containsNewlines;
    item->measuredWordsStartIndex = walk.first;
    return LYT__MEASURE_OK;
}

// Takes a free entry: the top of the free list, else the slot after the last one in use.
static i32 Lyt__TakeEntry(Lyt_Context* c) {
    // Like the word array, the entry array keeps its last slot unused; -1 means no entry is free.
    if (c->measureTextHashMapInternalFreeList.length > 0) return lyt_pop(&c->measureTextHashMapInternalFreeList);
    Lyt_Array<Lyt__MeasureTextCacheItem>* items = &c->measureTextHashMapInternal;
    if (items->length >= items->capacity - 1) return -1;
    items->internalArray[items->length] = {};
    return items->length++;
}

Lyt__MeasureTextCacheItem* Lyt__MeasureTextCached(Lyt_String* text, Lyt_TextElementConfig* config) {
    Lyt_Context* c = Lyt__currentContext;
    if (!c) return Lyt__DefaultEntry();
    if (!Lyt__measureTextFunction) {
        if (!c->booleanWarnings.textMeasurementFunctionNotSet) {
            c->booleanWarnings.textMeasurementFunctionNotSet = 1;
            Lyt__ReportError(c, LYT_ERROR_TYPE_TEXT_MEASUREMENT_FUNCTION_NOT_PROVIDED,
                             "Lyt: no text measure function is set; call Lyt_SetMeasureTextFunction() with a "
                             "non-null function.");
        }
        return Lyt__DefaultEntry();
    }
    if (c->measureCacheResetPending && !c->finalLayout) Lyt__ResetMeasureCacheNow(c);
    // A capacity of 1 or less leaves only the reserved entry 0, so nothing can be cached.
    if (c->measureTextHashMapInternal.capacity <= 1) return Lyt__DefaultEntry();

    u32 key = Lyt__MeasureKey(text, config);
    i32 bucket = (i32)(key % (u32)Lyt__BucketCount(c));
    i32 index = c->measureTextHashMap.internalArray[bucket];
    i32 lastKept = 0;
    while (index != 0) {
        Lyt__MeasureTextCacheItem* item = lyt_get(&c->measureTextHashMapInternal, index);
        // A hit needs both the key and the byte length to match, and it renews the entry for this
        // layout.
        if (item->id == key && item->textLength == text->length) {
            item->generation = c->generation;
            return item;
        }
        i32 next = item->nextIndex;
        // The subtraction is unsigned. At generation 10 an entry from 8 is kept, while one from 7
        // is unlinked and released during the walk.
        if (c->generation - item->generation <= 2) {
            lastKept = index;
        } else {
            if (lastKept == 0)
                c->measureTextHashMap.internalArray[bucket] = next;
            else
                lyt_get(&c->measureTextHashMapInternal, lastKept)->nextIndex = next;
            Lyt__ReleaseEntry(c, index);
        }
        index = next;
    }

    // A full cache first gives up every entry this layout has not used, then tries once more.
    int result = LYT__MEASURE_NO_ENTRY;
    i32 entry = -1;
    // The first attempt uses free space; if it fails, the second evicts every entry unused in this
    // layout and retries once.
    for (int attempt = 0; attempt < 2 && result != LYT__MEASURE_OK; ++attempt) {
        if (attempt == 1) {
            Lyt__EvictUnusedEntries(c);
            // Eviction may have unlinked the entry remembered as the bucket's last kept one.
            lastKept = 0;
            // The bucket is walked again to find its current tail.
            for (i32 i = c->measureTextHashMap.internalArray[bucket]; i != 0;
                 i = lyt_get(&c->measureTextHashMapInternal, i)->nextIndex)
                lastKept = i;
        }
        entry = Lyt__TakeEntry(c);
        if (entry < 0) {
            result = LYT__MEASURE_NO_ENTRY;
            continue;
        }
        Lyt__MeasureTextCacheItem* item = &c->measureTextHashMapInternal.internalArray[entry];
        *item = {};
        item->id = key;
        item->textLength = text->length;
        item->generation = c->generation;
        item->measuredWordsStartIndex = -1;
        result = Lyt__MeasureIntoEntry(c, entry, text, config);
        // MeasureIntoEntry has already returned its words; here the entry is cleared and given
        // back.
        if (result != LYT__MEASURE_OK) {
            *item = {};
            item->measuredWordsStartIndex = -1;
            lyt_add(&c->measureTextHashMapInternalFreeList, entry);
        }
    }
    if (result != LYT__MEASURE_OK) {
        // Whichever limit was hit, the warning is reported only once, since the flag is never
        // cleared here.
        if (!c->booleanWarnings.maxTextMeasureCacheExceeded) {
            c->booleanWarnings.maxTextMeasureCacheExceeded = 1;
            if (result == LYT__MEASURE_NO_ENTRY)
                Lyt__ReportError(c, LYT_ERROR_TYPE_ELEMENTS_CAPACITY_EXCEEDED,
                                 "Lyt: no room left while measuring text elements; raise the limit with "
                                 "Lyt_SetMaxElementCount().");
            else
                Lyt__ReportError(c, LYT_ERROR_TYPE_TEXT_MEASUREMENT_CAPACITY_EXCEEDED,
                                 "Lyt: the measured-word cache is full; raise it with "
                                 "Lyt_SetMaxMeasureTextCacheWordCount() (default 16384 words, one unit per measured "
                                 "word).");
        }
        return Lyt__DefaultEntry();
    }
    Lyt__MeasureTextCacheItem* item = &c->measureTextHashMapInternal.internalArray[entry];
    // A new entry is appended at the tail of its bucket chain, so older entries are met first.
    item->nextIndex = 0;
    if (lastKept == 0)
        c->measureTextHashMap.internalArray[bucket] = entry;
    else
        lyt_get(&c->measureTextHashMapInternal, lastKept)->nextIndex = entry;
    return item;
}
