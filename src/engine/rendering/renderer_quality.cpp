#include "engine/rendering/renderer_quality.h"

#include "lib/thread_context.h"

u32 gpu_tier_normalize_name(const char* name, char* out, u32 out_size) {
    u32 limit = out_size - 1;  // bytes of text; the NUL follows
    u32 len = 0;
    b32 separator = 0;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
        b32 kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!kept) {
            separator = len > 0;
            continue;
        }
        if (separator && limit - len >= 2) out[len++] = ' ';
        separator = 0;
        if (len >= limit) break;
        out[len++] = c;
    }
    out[len] = 0;
    return len;
}

u32 levenshtein_distance(const char* a, u32 a_len, const char* b, u32 b_len, u32* row) {
    for (u32 j = 0; j <= b_len; ++j) row[j] = j;
    for (u32 i = 0; i < a_len; ++i) {
        u32 diagonal = row[0];
        row[0] = i + 1;
        for (u32 j = 1; j <= b_len; ++j) {
            u32 above = row[j];
            u32 best = KX_MIN(above + 1, row[j - 1] + 1);
            row[j] = KX_MIN(best, diagonal + (a[i] == b[j - 1] ? 0u : 1u));
            diagonal = above;
        }
    }
    return row[b_len];
}

static b32 contains_word(const char* text, u32 len, String word) {
    if (word.len == 0 || word.len > len) return 0;
    for (u32 k = 0; k + word.len <= len; ++k) {
        if (k > 0 && text[k - 1] != ' ') continue;
        if (k + word.len < len && text[k + word.len] != ' ') continue;
        if (__builtin_memcmp(text + k, word.value, word.len) == 0) return 1;
    }
    return 0;
}

static u32 tier_of_fps(f32 fps) {
    if (fps >= 60.0f) return 4;
    if (fps >= 30.0f) return 3;
    if (fps >= 15.0f) return 2;
    return 1;
}

u32 gpu_tier_lookup(const GpuTierTableBlob* table, const char* adapter_name, b32 mobile) {
    if (!table || !adapter_name || !adapter_name[0]) return 0;
    Arena* arena = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, arena);
    char* name = (char*)arena_alloc(arena, GPU_TIER_NAME_MAX, 1, 0);
    u32* row = (u32*)arena_alloc(arena, GPU_TIER_NAME_MAX * sizeof(u32), 4, 0);
    u32 len = gpu_tier_normalize_name(adapter_name, name, GPU_TIER_NAME_MAX);
    u32 count = 0;
    const GpuTierEntryBlob* entries = BLOB_ARRAY_GET(GpuTierEntryBlob, &table->entries, &count);
    const GpuTierEntryBlob* best = nullptr;
    u32 best_distance = 0;
    for (u32 i = 0; i < count; ++i) {
        const GpuTierEntryBlob* e = &entries[i];
        if ((e->mobile ? 1u : 0u) != (mobile ? 1u : 0u)) continue;
        if (!contains_word(name, len, blob_string_get(&e->model))) continue;
        String entry_name = blob_string_get(&e->name);
        if (entry_name.len >= GPU_TIER_NAME_MAX) continue;
        u32 d = levenshtein_distance(name, len, entry_name.value, entry_name.len, row);
        if (!best || d < best_distance) {
            best = e;
            best_distance = d;
        }
    }
    u32 tier = best ? tier_of_fps(best->fps_1080p) : 0;
    temp_end(&scope);
    return tier;
}
