#include "dravella/dravella.h"

void dravella_register_types(void) {}

u64 dravella_state_size(void) { return sizeof(DvGameState); }

void dravella_init(KxApp* app) { (void)app; }

void dravella_frame(KxApp* app) { (void)app; }
