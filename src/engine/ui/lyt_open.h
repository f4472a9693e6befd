// The element being declared, for code that declares into whatever element its caller opened
// (Lyt__GetParentElementId names the one around it).
#pragma once
#include "lib/base.h"

// The id of the open element itself: the element that what is declared next goes into; 0 outside
// a layout.
u32 Lyt__GetOpenElementId();
