// Viewport tools of the editor (see ecs_editor_outline.h).
#include "engine/ecs/ecs_editor/ecs_editor_outline.h"

#include "engine/ecs/ecs_editor/ecs_editor.h"

void editor_outline_init(EditorSelectionOutline*, RendererState*, u32, u32) {}
void editor_outline_attach(EditorSelectionOutline*, RendererState*) {}
void editor_outline_update(EditorSelectionOutline*, const EditorOutlineFrame*) {}
void editor_outline_clear(EditorSelectionOutline* o) { o->count = 0; }
u32 editor_outline_gather(RendererState*, EcsWorld*, const EcsEntity*, u32, EditorOutlineDraw*, EditorPickRange*, u32) { return 0; }
