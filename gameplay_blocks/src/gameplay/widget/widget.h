// Rich widgets for the game's screens, the HUD, the world UI and the editor kit: the names the
// gameplay code uses for the engine's one widget record and its two functions (engine/ui/ui_widget.h).
// There is a single implementation, the engine's: ui_widget_to_node turns a description into the
// layout engine's element declaration plus, when an extra asks for one, a frame-allocated "UIEX"
// extension that the UI renderer reads; ui_widget_submit declares it on the open element.
//
// Field names of the engine's record, for readers coming from the gameplay names:
//   inset -> margin (whole pixels, held to 0..65535)     border_inside -> border.overlay
//   style_word -> border.attr                            style_param -> shape
//   fill -> gradient                                     transform_a/_b -> transform.translate
//   clip_extra1/2 -> clip.fitChildrenX/Y                 float_extra -> floating.keepInLayout
//   backdrop_radius -> backdrop.blur                     backdrop_opacity(_set) -> backdrop.strength(_given)
//   draw_pipeline/_uniforms/_uniforms_size/_bindings -> pipeline/uniforms/uniform_size/bindings
//   layers -> backgrounds                                opacity_set/opacity -> opacity.enabled/value
// The fill has no word of its own beside it.
//
// Rules for callers: as for the engine's widgets (main lane, inside a UI frame; ui_widget_submit
// between Lyt__OpenElement and the element's children; extensions live until the frame ends).
#pragma once
#include "engine/ui/ui_widget.h"

typedef UIWidgetDesc UiWidgetDesc;
typedef UIBoxShadow UiShadow;
typedef UIGradient UiPaint;
typedef UIBackgroundLayer UiLayer;
typedef UIBackgroundBlock UiLayerSet;
typedef UIElementExt UiWidgetExt;
typedef Lyt_ClipPath UiClipPath;

