#include "dravella/dravella.h"

#include "engine/host/kx_perf_stats.h"
#include "lib/thread_context.h"

void dravella_register_types(void) {}

u64 dravella_state_size(void) { return sizeof(DvGameState); }

void dravella_init(KxApp* app) {
    if (!is_main_thread()) return;
    input_state_default(&((DvGameState*)app->game_state)->input);
}

void dravella_frame(KxApp* app) {
    perf_stats_begin_frame();
    if (is_main_thread()) input_update(&((DvGameState*)app->game_state)->input, &app->input, app->time);
    perf_stats_frame();
}
