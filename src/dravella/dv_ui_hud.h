// The race HUD's texts: once a frame the ECS system dv_hud_consolidate turns the flow and the
// player's snapshot into the values and ready-made texts of `DvHud`, so that the HUD widgets only
// read strings and numbers. It also raises the lap and finish notices on HUD message channel 0.
// Every notice and countdown event fires once per event, whatever the frame rate: the record keeps
// the last serial of each kind it handled.
//
// Rules for callers: the flow's schedule queues dv_hud_consolidate (main lane, inside the flush);
// dv_hud_texts is its body on plain records and may be called directly. Texts are cut at 63 bytes
// on a UTF-8 character boundary.
#pragma once
#include "dravella/dv_ui.h"

struct EcsIter;
struct StringBuilder;
struct DvFlow;
struct DvPlayer;
struct DvSettings;
struct DvClock;
struct DvTrack;

// Appends seconds as minutes, ":", two-digit seconds, ".", three-digit milliseconds, with a
// leading "-" when negative; a magnitude above 1e12 or a NaN appends "--:--.---".
void dv_format_race_time(StringBuilder* sb, f64 seconds);
// Sets a HUD text from bytes, cut to at most 63 bytes without splitting a UTF-8 sequence.
void dv_hud_text_set(String64Bytes* out, const char* text, u32 length);

// `w` receives the notices (may be null: none is pushed); `track` may be null.
void dv_hud_texts(EcsWorld* w, DvHud* hud, const DvFlow* flow, const DvPlayer* player, const DvSettings* settings,
                  const DvClock* clock, const DvTrack* track);
// Terms: DvHud (rw), DvFlow, DvPlayer, DvSettings, DvClock, DvTrack (singletons).
void dv_hud_consolidate(EcsIter* it);
