// Viewport tools of the editor (see ecs_editor_picking.h).
#include "engine/ecs/ecs_editor/ecs_editor_picking.h"

#include "engine/ecs/ecs_editor/ecs_editor.h"

void editor_picking_init(EditorPicking*, u32, u32, Allocator*) {}
void editor_picking_queries_init(EcsQuery*, EcsQuery*, EcsWorld*) {}
void editor_picking_update(EditorPicking*, const EditorPickingFrame*) {}
void editor_picking_request_probe(EditorPicking* p, v2 pointer) { p->probe_requested = 1; p->probe_pointer = pointer; }
b32 editor_picking_unproject(const EditorPicking*, const Camera*, u32, u32, v3*) { return 0; }
b32 editor_picking_queue(EditorPicking*, v2, u32, u32, u32) { return 0; }
u32 editor_picking_gather(RendererState*, EcsWorld*, EcsQuery*, EcsQuery*, EditorPickDraw*, EditorPickRange*, u32, u32*) { return 0; }
void editor_picking_record(EditorPicking*, RendererState*, const Camera*, u32) {}
EcsEntity editor_picking_decode(const f32*) { return 0; }
