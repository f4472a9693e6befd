// The GPU memory report: the tracker's records grouped by label and category, largest first,
// logged as one INFO text in the category "engine" (the console command "gpumem").
//
// Rules for callers: main thread only; on any other thread the report prints nothing.
#pragma once
#include "lib/base.h"

void gpu_memory_stats_log(void);
