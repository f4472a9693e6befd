/*
 * Builds and logs the GPU memory report. It takes a refreshed snapshot from the tracker and folds
 * its live records into groups keyed by label pointer and category, held in scratch memory. It
 * then sorts the groups by allocated size, formats the totals and one line per group into a string
 * builder, and hands the text to the logger line by line. The temp scope releases every scratch
 * allocation at the end.
 */
#include "engine/gpu/gpu_memory_stats.h"

#include <string.h>

#include "engine/gpu/gpu_memory_tracker.h"
#include "lib/allocator_arena_native.h"
#include "lib/log.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"

enum { GPU_MEMORY_REPORT_BYTES = 8192 };

// One report line: the summed sizes of every live record that shares a label pointer and category.
// has_cpu is set when any member has a CPU mapping, and has_used when any member carries a used
// count.
struct GpuMemoryGroup {
    const char* label;
    u32 category;
    u32 has_cpu;
    u32 has_used;
    u64 size;
    u64 resident;
    u64 used;
};

static const char* gpu_memory_category_name(u32 category) {
    switch (category) {
        case GPU_MEMORY_BUFFER: return "buffer";
        case GPU_MEMORY_TEXTURE: return "texture";
        case GPU_MEMORY_RENDER_TARGET: return "render_target";
        case GPU_MEMORY_DEPTH: return "depth";
        default: return "internal";
    }
}

void gpu_memory_stats_log(void) {
    if (!is_main_thread()) return;
    const GpuMemoryTracker* t = gpu_get_memory_usage();
    Arena* scratch = tctx_scratch(nullptr);
    TempScope scope;
    temp_begin(&scope, scratch);

    // There is at most one group per record, so record_count entries suffice; the extra one keeps
    // the request nonzero for an empty table.
    GpuMemoryGroup* groups = (GpuMemoryGroup*)arena_alloc(scratch, sizeof(GpuMemoryGroup) * (t->record_count + 1), 8, 1);
    u32 group_count = 0;
    for (u32 id = 0; id < t->record_count; ++id) {
        const GpuMemoryRecord* r = &t->records[id];
        if (!r->label) continue;
        GpuMemoryGroup* g = nullptr;
        for (u32 i = 0; i < group_count && !g; ++i)
            if (groups[i].label == r->label && groups[i].category == r->category) g = &groups[i];
        if (!g) {
            g = &groups[group_count++];
            g->label = r->label;
            g->category = r->category;
        }
        g->size += r->size;
        g->resident += r->resident;
        if (r->cpu_address) g->has_cpu = 1;
        if (r->used) {
            // Copied rather than summed, because the tracker writes the same used bytes into every
            // record with that label pointer.
            g->used = r->used;
            g->has_used = 1;
        }
    }
    // Largest first; a stable insertion sort keeps equal sizes in their first-seen order.
    for (u32 i = 1; i < group_count; ++i) {
        GpuMemoryGroup g = groups[i];
        u32 j = i;
        // Example: sizes 4, 9, 4 become 9, 4, 4, and the 4 seen first stays ahead of the other.
        while (j > 0 && groups[j - 1].size < g.size) {
            groups[j] = groups[j - 1];
            --j;
        }
        groups[j] = g;
    }

    Allocator temp;
    allocator_from_arena(&temp, scratch);
    StringBuilder sb;
    sb_create(&sb, GPU_MEMORY_REPORT_BYTES, &temp);
    sb_append_cstr(&sb, "=== gpu memory stats ===\n");
    SB_APPENDF(&sb, "process footprint (xcode): %\n", fa_bytes(t->footprint));
    SB_APPENDF(&sb, "gpu allocated: %\n", fa_bytes(t->allocated));
    SB_APPENDF(&sb, "gpu resident (tracked): %\n", fa_bytes(t->resident));
    SB_APPENDF(&sb, "gpu used (tracked): %\n", fa_bytes(t->used));
    for (u32 i = 0; i < group_count; ++i) {
        const GpuMemoryGroup* g = &groups[i];
        if (g->size == 0) continue;
        SB_APPENDF(&sb, "  [%] % allocated=%", fa_cstr(gpu_memory_category_name(g->category)), fa_cstr(g->label),
                   fa_bytes(g->size));
        if (g->has_cpu) {
            SB_APPENDF(&sb, " resident=%", fa_bytes(g->resident));
        } else {
            sb_append_cstr(&sb, " resident=n/a");
        }
        if (g->has_used) {
            SB_APPENDF(&sb, " used=%", fa_bytes(g->used));
            // Percent is measured against resident bytes for CPU-visible groups and against
            // allocated size otherwise; 3 MiB used of a 4 MiB group prints 75.0.
            const u64 base = g->has_cpu ? g->resident : g->size;
            if (base != 0) {
                const f32 percent = (f32)g->used / (f32)base * 100.0f;
                // The percent sign goes in as an argument because a bare % in the format is a
                // placeholder.
                SB_APPENDF(&sb, " (%%)", fa_float_prec(percent, 1), fa_cstr("%"));
            }
        }
        sb_append_cstr(&sb, "\n");
    }
    sb_append_cstr(&sb, "========================");
    // The logger replaces control characters, so each line of the report is a log line of its own.
    const char* at = sb.buf;
    const char* end = sb.buf + sb.len;
    // The report ends without a newline, so memchr returns null for the last line and line_end
    // falls back to end. For "a\nb" the loop logs "a", then "b", then stops with at past end.
    while (at < end) {
        const char* line_end = (const char*)memchr(at, '\n', (size_t)(end - at));
        if (!line_end) line_end = end;
        LOG_INFO("engine", "%", fa_str(at, (u32)(line_end - at)));
        at = line_end + 1;
    }
    temp_end(&scope);
}
