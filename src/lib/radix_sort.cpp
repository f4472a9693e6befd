/*
 * Sorts keys, with optional values, by their masked bits: inputs of up to 64 elements by insertion
 * in place, larger ones by least-significant-digit passes that alternate between the caller's
 * arrays and its scratch arrays. One read pass builds every pass's histogram in a temporary
 * scratch-arena scope and detects input that is already in order; each pass then turns its
 * histogram into bucket starts and scatters.
 */
#include "lib/radix_sort.h"

#include "lib/log.h"
#include "lib/thread_context.h"

enum {
    RADIX_INSERTION_MAX = 64,      // inputs up to this size are insertion-sorted
    RADIX_WIDE_DIGIT_FROM = 6144,  // inputs from this size use 11-bit digits
    RADIX_PREFETCH_AHEAD = 16,
};

b32 radix_sort_auto(const RadixSortOptions* options, u32 key_bits) {
    u32 hi = options->hi_bit ? options->hi_bit : key_bits;
    if (options->digit_bits == 0 && options->lo_bit <= hi && hi <= key_bits) return 1;
    LOG_ERROR("lib", "radix_sort_auto: digit_bits % must be 0 (the size picks it); lo_bit % hi_bit % for % bit keys",
              fa_u32(options->digit_bits), fa_u32(options->lo_bit), fa_u32(options->hi_bit), fa_u32(key_bits));
    return 0;
}

// Stable: an element moves left only past strictly greater masked keys.
template <typename K>
static void radix_insertion_sort(K* keys, u32* values, u32 count, K mask) {
    for (u32 i = 1; i < count; ++i) {
        K key = keys[i];
        K masked = key & mask;
        u32 value = values ? values[i] : 0;
        u32 j = i;
        while (j > 0 && (keys[j - 1] & mask) > masked) {
            keys[j] = keys[j - 1];
            if (values) values[j] = values[j - 1];
            --j;
        }
        keys[j] = key;
        if (values) values[j] = value;
    }
}

// Scatter writes land all over both destination arrays; asking for the destination lines of the
// element RADIX_PREFETCH_AHEAD places on keeps several of those misses (and their page walks) in
// flight at once instead of stalling on each in turn.
template <typename K>
static void radix_scatter(const K* src_keys, const u32* src_values, K* dst_keys, u32* dst_values, u32 count,
                          K mask, u32 shift, u32 digit_mask, u32* offsets) {
    // Prefetch reads the key RADIX_PREFETCH_AHEAD places on, so it stops that many elements before
    // the end; the slot read then may still advance before that key is stored, so it is only a
    // hint.
    const u32 ahead = count > RADIX_PREFETCH_AHEAD ? count - RADIX_PREFETCH_AHEAD : 0;
    if (src_values) {
        for (u32 i = 0; i < count; ++i) {
            if (i < ahead) {
                u32 next = offsets[(u32)((src_keys[i + RADIX_PREFETCH_AHEAD] & mask) >> shift) & digit_mask];
                __builtin_prefetch(&dst_keys[next], 1);
                __builtin_prefetch(&dst_values[next], 1);
            }
            K key = src_keys[i];
            // Post-increment hands out a bucket's slots in source order, which keeps each pass
            // stable.
            u32 slot = offsets[(u32)((key & mask) >> shift) & digit_mask]++;
            dst_keys[slot] = key;
            dst_values[slot] = src_values[i];
        }
    } else {
        for (u32 i = 0; i < count; ++i) {
            if (i < ahead)
                __builtin_prefetch(&dst_keys[offsets[(u32)((src_keys[i + RADIX_PREFETCH_AHEAD] & mask) >> shift) & digit_mask]], 1);
            K key = src_keys[i];
            dst_keys[offsets[(u32)((key & mask) >> shift) & digit_mask]++] = key;
        }
    }
}

template <typename K>
static void radix_sort_impl(RadixSortResult* result, K* keys, u32* values, K* scratch_keys, u32* scratch_values,
                            u32 count, const RadixSortOptions* options) {
    const u32 key_bits = (u32)sizeof(K) * 8;
    result->keys = keys;
    result->values = values;
    // The result names the inputs before any early return, so rejected options, tiny inputs or
    // ordered input leave the caller reading its own arrays.
    if (!radix_sort_auto(options, key_bits)) return;

    const u32 lo = options->lo_bit;
    const u32 hi = options->hi_bit ? options->hi_bit : key_bits;
    const u32 bits = hi - lo;
    // Full width is a separate case because shifting 1 by the key width is undefined; lo 8 and hi
    // 24 on 32-bit keys give 0x00FFFF00.
    const K mask = bits == 0 ? (K)0 : bits == key_bits ? (K)~(K)0 : (K)((((K)1 << bits) - 1) << lo);
    if (count <= 1) return;
    if (count <= RADIX_INSERTION_MAX) {
        radix_insertion_sort(keys, values, count, mask);
        return;
    }

    const u32 digit = count < RADIX_WIDE_DIGIT_FROM ? 8 : 11;
    const u32 buckets = 1u << digit;
    const u32 digit_mask = buckets - 1;
    // Example: 10000 64-bit keys take 11-bit digits, 6 passes of 2048 counters, 49152 bytes of
    // histogram; 100 32-bit keys take 8-bit digits and 4 passes.
    const u32 passes = (bits + digit - 1) / digit;

    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    // KX_MAX keeps the allocation non-empty when no bits take part and passes is 0.
    u32* hist = (u32*)arena_alloc(arena, (u64)KX_MAX(passes, 1u) * buckets * sizeof(u32), 16, 1);

    // One read pass fills every pass's histogram and checks whether the input is already in order.
    b32 sorted = 1;
    K previous = keys[0] & mask;
    for (u32 i = 0; i < count; ++i) {
        K masked = keys[i] & mask;
        sorted &= (b32)(masked >= previous);
        previous = masked;
        // Every shift stays below hi because j * digit < bits, and masking cleared the bits above
        // hi, so the last digit reads zeros there.
        for (u32 j = 0; j < passes; ++j) hist[j * buckets + ((u32)(masked >> (lo + j * digit)) & digit_mask)]++;
    }

    if (!(sorted && !(options->flags & RADIX_SORT_NO_SORTED_CHECK))) {
        K* src_keys = keys;
        u32* src_values = values;
        K* dst_keys = scratch_keys;
        u32* dst_values = values ? scratch_values : nullptr;
        for (u32 j = 0; j < passes; ++j) {
            const u32 shift = lo + j * digit;
            u32* offsets = hist + j * buckets;
            // When the first key's bucket counts every key, all keys share this digit and the pass
            // would copy them unchanged, so it is skipped without a swap.
            if (!(options->flags & RADIX_SORT_ALL_PASSES) &&
                offsets[(u32)((src_keys[0] & mask) >> shift) & digit_mask] == count)
                continue;
            // Exclusive prefix sum: counts 3, 0, 2 become starts 0, 3, 3.
            u32 sum = 0;
            for (u32 b = 0; b < buckets; ++b) {
                u32 n = offsets[b];
                offsets[b] = sum;
                sum += n;
            }
            radix_scatter(src_keys, src_values, dst_keys, dst_values, count, mask, shift, digit_mask, offsets);
            // Swap so the next pass reads this pass's output; with null values both value pointers
            // stay null.
            K* tk = src_keys;
            src_keys = dst_keys;
            dst_keys = tk;
            u32* tv = src_values;
            src_values = dst_values;
            dst_values = tv;
        }
        // After an even number of executed passes this is the caller's input, after an odd number
        // its scratch.
        result->keys = src_keys;
        result->values = src_values;
    }
    temp_end(&scope);
}

RadixSortResult* radix_sort_pairs32(RadixSortResult* result, u32* keys, u32* values, u32* scratch_keys,
                                    u32* scratch_values, u32 count, const RadixSortOptions* options) {
    radix_sort_impl<u32>(result, keys, values, scratch_keys, scratch_values, count, options);
    return result;
}

RadixSortResult* radix_sort_pairs(RadixSortResult* result, u64* keys, u32* values, u64* scratch_keys,
                                  u32* scratch_values, u32 count, const RadixSortOptions* options) {
    radix_sort_impl<u64>(result, keys, values, scratch_keys, scratch_values, count, options);
    return result;
}
