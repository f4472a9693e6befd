/*
 * Initialises the inspector state's two text fields, the add-component search and the general
 * search, each with capacity 64 from the given allocator.
 */
#include "engine/ecs/ecs_editor/ecs_editor_inspector.h"

#include "lib/log.h"

void editor_inspector_state_init(EditorInspectorState* state, Allocator* allocator) {
    ui_text_field_init(&state->add_search, allocator, 64);
    ui_text_field_init(&state->search, allocator, 64);
}

void editor_draw_entity_inspector(const EditorInspectorDesc* desc) { (void)desc; }
