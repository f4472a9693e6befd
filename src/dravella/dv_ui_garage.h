// The paddock: the garage frame (header, tabs, the selected tab's page, the note and the save
// status), its six tab pages, the garage art it requests and the sprite cells the pages draw.
//
// Every page declares into the element its caller has open, on the main lane inside the UI root.
// `interactive` is the enabled flag of every button of the page; with it clear nothing changes.
// A page that changes the career marks it dirty, sets `DvUi.build_flash` to 2.5 and plays UI
// sound 3.
#pragma once
#include "dravella/dv_ui.h"

struct EcsWorld;
struct InputSystem;

// The frame of "THE PADDOCK": `left` is the width the menu column takes, `margin` the menu's
// margin, `opacity` the page fade.
void dv_ui_garage(EcsWorld* w, DvUi* ui, const DvHudLayout* layout, const InputSystem* input, f32 left, f32 margin,
                  f32 opacity, b32 interactive);
// The frame's panel width (the window less the menu column and three margins) and the pages it
// makes narrow: market and badges below 760, upgrades below 660.
enum { DV_GARAGE_TABS = 6 };
struct DvGarageNarrow {
    b32 market, workshop, badges;
};
f32 dv_ui_garage_panel_width(const DvHudLayout* layout, f32 left, f32 margin);
DvGarageNarrow dv_ui_garage_narrow(f32 panel_width);

// Requests the garage art once per run (38 images); safe to call every frame.
void dv_ui_garage_textures(DvUi* ui);
// One cell of a sprite sheet (rows of at most 8 square cells) as a clipped element of cell x cell
// pixels; the sheet is drawn only once the slot's texture is ready. `count` must be at least 1.
void dv_ui_sprite_frame(const DvUiImageSlot* slot, u32 frame, u32 count, f32 cell, f32 alpha, f32 offset);

// The six tab pages.
void dv_ui_engine_build(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive);
void dv_ui_market(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive, b32 narrow);
void dv_ui_workshop(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive, b32 narrow);
void dv_ui_pilots(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive);
void dv_ui_contracts(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 interactive);
void dv_ui_badge_cabinet(EcsWorld* w, DvUi* ui, const InputSystem* input, b32 compact);
