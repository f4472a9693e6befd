// The GPU memory report: the tracker's records grouped by label and category, largest first,
// logged at INFO in the category "engine", a log line per report line (the console command
// "gpumem").
//
// Rules for callers: main thread only; on any other thread the report prints nothing.
#pragma once
#include "lib/base.h"

void gpu_memory_stats_log(void);
