// The game's entry points: the four hooks through which the engine host drives Dravella
// (declared with the host, in engine/host/kx_engine.h), and the game state block.
//
// Rules for callers: only the engine host calls the hooks. dravella_register_types runs once on
// the main thread before the type table is finalized; dravella_init runs on every lane between two
// all-lane barriers and works on the main lane only; dravella_frame runs on every lane each frame.
#pragma once
#include "engine/host/kx_engine.h"
#include "engine/input_state.h"

// The game state block the engine allocates zeroed (DvGameState grows with the game's modules).
// Until the game has its ECS world, the input state lives here.
struct DvGameState {
    InputSystem input;
};
