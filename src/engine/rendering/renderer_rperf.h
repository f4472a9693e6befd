// "rperf": the renderer's console command for performance experiments. It switches expensive
// parts of the frame on and off, sets the texture mip bias and the render scale, and logs the
// renderer's statistics. The argument is one key=value with a decimal unsigned value:
// shadows, bloom, scenecopy, transparent, taa (0 off, anything else on), mipbias (the temporal
// mip bias becomes -value / 100 and stays fixed), scale (1 to 100: the render scale in percent;
// other values change nothing) and stats (logs the statistics line). Every known key then logs
// "rperf: <argument> -> render <w>x<h>"; an unknown key logs a warning. Malformed arguments (no
// "=", no number) are ignored silently.
//
// Rules for callers: renderer_init registers the command with the renderer as its user pointer;
// it runs on the main thread between frames (a scale change during recording waits for the next
// frame's set-up). Nothing is saved.
#pragma once
#include "lib/base.h"

struct KxCommandContext;

// An argument split as the command reads it: the key is the text before the first "=".
struct RendererRperfArgs {
    const char* key;
    u32 key_len;
    u32 value;
};

// 1 when `args` holds "=" and a decimal unsigned value after it (white space allowed before the
// digits); else 0 and the argument is ignored.
b32 renderer_rperf_parse(const char* args, RendererRperfArgs* out);
void renderer_rperf_command(KxCommandContext* ctx, void* renderer);
