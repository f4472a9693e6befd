// Garage art requests and sprite cells (filled in by their own change).
#include "dravella/dv_ui_garage.h"

void dv_ui_garage_textures(DvUi*) {}
void dv_ui_sprite_frame(const DvUiImageSlot*, u32, u32, f32, f32, f32) {}
