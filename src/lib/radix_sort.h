// Radix sort: a stable least-significant-digit sort of unsigned 32- or 64-bit keys, each key
// optionally carrying one 32-bit value (usually the element's index, so that callers can permute
// their records afterwards).
//
// Rules for callers:
// - The caller hands in a second pair of arrays (scratch keys and scratch values) of `count`
//   elements. After the call the sorted sequence lies in whichever pair the result names: use the
//   returned pointers, never assume it is the input.
// - values may be null; the scratch values are then not touched and the result's values are null.
// - Only the key bits lo_bit to hi_bit - 1 take part; the other bits ride along unsorted.
// - The only memory the sort takes is its histograms (at most 49152 bytes), in a temporary scope
//   on the calling thread's first scratch arena, or on its fallback arena when the thread carries
//   no context; the fallback arena is too small for the 11-bit digits of inputs from 6144 up.
// - Any thread may sort; different threads may sort different arrays at once.
#pragma once
#include "lib/base.h"

enum RadixSortFlags {
    RADIX_SORT_ALL_PASSES = 1u << 0,       // never skip a pass whose digit is the same in every key
    RADIX_SORT_NO_SORTED_CHECK = 1u << 1,  // do not stop early on input that is already in order
};

// An all-zero record sorts by the whole key with both shortcuts on.
struct RadixSortOptions {
    u32 lo_bit;      // first key bit that takes part
    u32 hi_bit;      // one past the last key bit that takes part; 0 means the key width
    u32 digit_bits;  // must be 0: the element count picks the digit width
    u32 flags;       // RadixSortFlags
};

struct RadixSortResult {
    void* keys;   // u32* or u64*: the caller's input keys or its scratch keys
    u32* values;  // the caller's input values or its scratch values; null when none were given
};

// 1 when the options are usable for keys of key_bits (32 or 64); else logs the reason and returns 0.
b32 radix_sort_auto(const RadixSortOptions* options, u32 key_bits);

RadixSortResult* radix_sort_pairs32(RadixSortResult* result, u32* keys, u32* values, u32* scratch_keys,
                                    u32* scratch_values, u32 count, const RadixSortOptions* options);
RadixSortResult* radix_sort_pairs(RadixSortResult* result, u64* keys, u32* values, u64* scratch_keys,
                                  u32* scratch_values, u32 count, const RadixSortOptions* options);
