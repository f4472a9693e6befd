// The type tables of the whole program (the engine's, then the game's), registered and finalized
// once for the run, as the engine's start does: benchmarks that load scenes or run the game's frame
// without starting the engine call this first. Registering the engine's alone would leave the
// game's types out of a table that can only be finalized once.
#pragma once
#include "dravella/dravella.h"
#include "engine/host/engine_hooks.h"
#include "lib/reflect.h"

inline void bench_type_tables(void) {
    static bool done = (type_registry.finalized || (kx_register_engine_types(), dravella_register_types(), type_table_finalize(), true));
    (void)done;
}
