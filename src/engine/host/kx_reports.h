// The host's side of the diagnostics: what start-up arms before the first frame.
//
// Rules for callers: kx_init calls these on the main thread, once, after the main lane's thread
// context is installed (the metadata header is built in its scratch memory).
#pragma once
#include "app/app_config.h"

// The crash store, then (only when it armed the crash record writer) the crash record's metadata
// header: a published game ("game_publish"/"publish", the engine version and the product name as
// title), or the studio without a title when the configuration switches reports off.
// Returns whether the writer is armed.
b32 kx_crash_reports_init(const KxAppConfig* config);
// The engine's source revision (its first 64 bits) supplied by the build; 0 when it carries none.
u64 kx_engine_revision(void);
// The game title the reports carry: the product name, else the configured title; empty when the
// configuration switches reports off.
const char* kx_report_game_title(const KxAppConfig* config);
