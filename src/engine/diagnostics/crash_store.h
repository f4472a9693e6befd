// Crash store: the per-user engine folder and the folder of crash records waiting to be sent.
//
// The per-user engine folder is "<local app data>/kx" with "/" separators; crash records go to
// "<it>/crashes/pending" (the uploader that sends them comes later). Local app data is
// $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
//
// Rules for callers: crash_store_init runs once, on the main lane, during engine start-up.
#pragma once
#include "lib/base.h"

// Writes the per-user engine folder into buffer and returns true; false for a null buffer or size
// 0, when no local app data folder is known, or when the buffer has no room for the path and its
// NUL. Use the buffer only after a true result.
b32 kx_user_data_dir(char* buffer, u32 size);
// Arms the crash record writer with "<user data dir>/crashes/pending" (made when missing).
// Returns whether the writer is armed.
b32 crash_store_init(void);
