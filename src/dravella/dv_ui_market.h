// The market tab of the paddock: the dealer's booth with its hologram projector, and the grid of
// engine licences. A licence is bought once (its price leaves the career's credits, its bit joins
// `engines`) and fitted on the build page; the market never fits a part.
//
// Rules for callers: main lane, inside the UI frame, with the garage's content element open.
// `DvUi.market_part` is the projected part (read modulo 13) and `market_time` the seconds since it
// last changed; both survive leaving the tab. The purchase and every change the page makes follow
// the garage's rule (dv_ui_garage.h).
#pragma once
#include "dravella/dv_ui_garage.h"
#include "lib/strings.h"

struct Allocator;
struct DvCareerSave;

// The booth alone: the dealer and his line on the left (above with `narrow`), the projector with
// the projected part, its price and its buy, PREV and NEXT buttons.
void dv_ui_market_booth(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive, b32 narrow);

// The dealer's line about `part` for this career, quotes included, in memory from `a`. Ids outside
// 1..12 read as the VECTOR, as in the catalogue.
String* dv_market_seller_quote(String* out, Allocator* a, const DvCareerSave* save, u32 part);
