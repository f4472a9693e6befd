// The editor's viewport camera: the fly camera (Mouse Right turns the view, W, A, S and D move it
// while the button is held) and framing, which glides the camera, keeping its orientation, to a
// point from which entities fill the view.
//
// Conventions: the camera looks along its local -Z axis, +X is its right; back(q) = q applied to
// (0, 0, 1), right(q) = q applied to (1, 0, 0). Rotations are normalised before use.
#pragma once
#include "engine/ecs/ecs_table.h"
#include "lib/vec_math.h"

struct Camera;
struct EcsEditor;
struct EcsEditorFlyCamera;
struct EcsEditorFrame;
struct EcsWorld;
struct InputSystem;
struct RendererState;

// Pitch limit of the fly camera, 89 degrees.
static const f32 EDITOR_FLY_PITCH_LIMIT = 1.553343f;

// Takes the camera's position and derives yaw and pitch from its rotation.
void fly_camera_yaw_pitch(EcsEditorFlyCamera* fly, const Camera* camera);
// Mouse look and flight for one frame; writes the camera's rot and pos. The look flag is one for
// the whole process: set in the frame Mouse Right goes down (the cursor is locked), cleared in the
// frame it goes up (released). `input` may be null: nothing turns or moves.
void fly_camera_update(EcsEditorFlyCamera* fly, Camera* camera, const InputSystem* input, f32 dt);
// Whether the mouse look is on (Mouse Right held since it went down).
b32 fly_camera_looking(void);
// Moves `position` the share 1 - e^(-12 dt) of the way to the editor's fly-to target, snapping
// and ending the glide when closer than 0.02.
void editor_fly_to_step(EcsEditor* editor, f32 dt);

// Bounding sphere of an entity with an EcsModel and a WorldTransform whose model the renderer
// knows; false otherwise.
b32 editor_entity_bounds(EcsWorld* world, RendererState* renderer, EcsEntity entity, v3* centre, f32* radius);
// Starts the glide that frames one entity (its bounding sphere, or 6 units behind its position
// without bounds). Nothing without a camera or an entity.
void ecs_editor_frame_entity(EcsEditor* editor, EcsWorld* world, RendererState* renderer, const Camera* camera,
                             EcsEntity entity);
// The distance at which a sphere of `radius` fills the camera's vertical view (1.3 times the
// fitting distance; half the far plane, not below the near plane, when the far plane would cut it).
f32 editor_frame_distance(const Camera* camera, f32 radius);
// Frames several entities with the first camera of the editor's camera query (one target: the
// one-entity framing). `renderer` may be null: the world's "RendererState" is used. Returns 1 when a
// glide started, 0 when no target contributed, -1 when there is no camera ("no camera").
i32 ecs_editor_frame_entities(EcsEditor* editor, RendererState* renderer, const EcsEntity* ids, u32 count);
// The frame's switch between the scene and an open prefab stage. When the stage opens the fly
// camera is set aside (and a glide dropped); when it closes the camera comes back as it was. The
// commands follow the current history. An open stage is framed once: the root and its descendants
// that have bounds, as several entities are framed; a stage none of whose entities has bounds yet
// waits for the first frame in which one has. `frame` and `renderer` may be null (no framing).
void ecs_editor_stage_view_sync(EcsEditor* editor, const EcsEditorFrame* frame, RendererState* renderer);
