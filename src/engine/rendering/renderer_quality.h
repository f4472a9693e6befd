// Hardware start level: the table of known GPUs and its lookup by adapter name.
//
// The table is an embedded blob ("GpuTierTableBlob", never loaded from disk) of entries whose
// names are already normalised: lower case, words of letters and digits separated by one space.
// A lookup normalises the adapter name the same way, keeps the entries whose `model` word occurs
// in it as a whole word, and takes the one nearest by edit distance (the first on ties). The
// table this program ships is small: an adapter it does not know gets tier 0, which leaves the
// start level to the adapter's type and memory. Pure; scratch from the calling thread's scope.
#pragma once
#include "engine/assets/gpu_tier_blob.h"

enum { GPU_TIER_NAME_MAX = 256 };

// Tier 0 when nothing matches (or no table or name); else 4 at 60 fps or more, 3 at 30, 2 at 15, 1 below.
u32 gpu_tier_lookup(const GpuTierTableBlob* table, const char* adapter_name, b32 mobile);
// Lower case, runs of other bytes folded into one space between words, at most 255 bytes; returns the length.
u32 gpu_tier_normalize_name(const char* name, char* out, u32 out_size);
// Unit-cost edit distance; `row` holds at least b_len + 1 values.
u32 levenshtein_distance(const char* a, u32 a_len, const char* b, u32 b_len, u32* row);
