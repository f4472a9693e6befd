#include "gameplay/world_ui/world_ui.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/rendering/materials/renderer_materials.h"
#include "lib/log.h"

static const EnumValue kKindValues[] = {REFLECT_ENUM_VALUE(WORLD_UI_NAMETAG), REFLECT_ENUM_VALUE(WORLD_UI_POPUP),
                                        REFLECT_ENUM_VALUE(WORLD_UI_PROMPT), REFLECT_ENUM_VALUE(WORLD_UI_PIN)};
REFLECT_ENUM_DESC(WorldUiKind, kKindValues);
static const EnumValue kFillValues[] = {REFLECT_ENUM_VALUE(WORLD_UI_FILL_NONE), REFLECT_ENUM_VALUE(WORLD_UI_FILL_ALWAYS),
                                        REFLECT_ENUM_VALUE(WORLD_UI_FILL_ON_HIT)};
REFLECT_ENUM_DESC(WorldUiFillMode, kFillValues);
static const EnumValue kFaceValues[] = {REFLECT_ENUM_VALUE(FACE_TOP),  REFLECT_ENUM_VALUE(FACE_BOTTOM), REFLECT_ENUM_VALUE(FACE_FRONT),
                                        REFLECT_ENUM_VALUE(FACE_BACK), REFLECT_ENUM_VALUE(FACE_LEFT),   REFLECT_ENUM_VALUE(FACE_RIGHT)};
REFLECT_ENUM_DESC(SurfaceFace, kFaceValues);

static const FieldDesc kWorldUiFields[] = {
    REFLECT_ENUM(WorldUi, kind, WorldUiKind),
    REFLECT_FIELD(WorldUi, offset, FIELD_KIND_VEC3),
    REFLECT_FIELD(WorldUi, screen_anchored, FIELD_KIND_B32),
    REFLECT_FIELD(WorldUi, screen_frac, FIELD_KIND_VEC2),
    REFLECT_FIELD(WorldUi, screen_px, FIELD_KIND_VEC2),
    REFLECT_FIELD(WorldUi, max_distance, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUi, occlude, FIELD_KIND_B32),
    REFLECT_FIELD(WorldUi, clamp_edge, FIELD_KIND_B32),
    REFLECT_FIELD(WorldUi, edge_margin, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUi, fade_s, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUi, stack_group, FIELD_KIND_U32),
    REFLECT_FIELD(WorldUi, stack_size, FIELD_KIND_VEC2),
    REFLECT_FIELD(WorldUi, stack_relax, FIELD_KIND_F32),
};
REFLECT_TYPE(WorldUi, kWorldUiFields);

static const FieldDesc kLabelFields[] = {
    REFLECT_FIXED_STRING(WorldUiLabel, text, String64Bytes),
    REFLECT_FIXED_STRING(WorldUiLabel, sub, String64Bytes),
    REFLECT_STRUCT(WorldUiLabel, color, ColorF32),
    REFLECT_FIELD(WorldUiLabel, fill, FIELD_KIND_F32),
    REFLECT_ENUM(WorldUiLabel, fill_mode, WorldUiFillMode),
    REFLECT_FIELD(WorldUiLabel, fill_hold, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUiLabel, fill_age, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUiLabel, fill_prev, FIELD_KIND_F32),
};
REFLECT_TYPE(WorldUiLabel, kLabelFields);

static const FieldDesc kPromptFields[] = {
    REFLECT_FIELD(WorldUiPrompt, key, FIELD_KIND_U32),
    REFLECT_FIELD(WorldUiPrompt, range, FIELD_KIND_F32),
    REFLECT_FIELD(WorldUiPrompt, enabled, FIELD_KIND_B32),
};
REFLECT_TYPE(WorldUiPrompt, kPromptFields);

static const FieldDesc kSurfaceGuiFields[] = {
    REFLECT_ENUM(SurfaceGui, face, SurfaceFace),
    REFLECT_FIELD(SurfaceGui, pixels_per_stud, FIELD_KIND_F32),
    REFLECT_FIELD(SurfaceGui, face_w_studs, FIELD_KIND_F32),
    REFLECT_FIELD(SurfaceGui, face_h_studs, FIELD_KIND_F32),
    REFLECT_FIELD(SurfaceGui, always_on_top, FIELD_KIND_B32),
    REFLECT_STRUCT(SurfaceGui, clear_color, ColorF32),
};
REFLECT_TYPE(SurfaceGui, kSurfaceGuiFields);

static const FieldDesc kSurfaceGuiTextFields[] = {
    REFLECT_FIXED_STRING(SurfaceGuiText, text, String64Bytes),
    REFLECT_STRUCT(SurfaceGuiText, text_color, ColorF32),
    REFLECT_FIELD(SurfaceGuiText, text_scaled, FIELD_KIND_B32),
};
REFLECT_TYPE(SurfaceGuiText, kSurfaceGuiTextFields);

WorldUiView* world_ui_init(EcsWorld* w, const WorldUiSettings* settings) {
    const i32 settings_id = ecs_resource_ensure(w, sizeof(WorldUiSettings), alignof(WorldUiSettings), "WorldUiSettings");
    const i32 view_id = ecs_resource_ensure(w, sizeof(WorldUiView), alignof(WorldUiView), "WorldUiView");
    WorldUiSettings* s = (WorldUiSettings*)ecs_resource_get_or_alloc(w, settings_id);
    WorldUiView* view = (WorldUiView*)ecs_resource_get_or_alloc(w, view_id);
    WorldUiSettings given = {};
    if (settings) given = *settings;
    if (given.occlusion_period == 0) given.occlusion_period = 3;
    if (!(given.occlusion_margin > 0.0f)) given.occlusion_margin = 0.02f;
    *s = given;
    memset(view, 0, sizeof *view);
    return view;
}

void world_ui_schedule(EcsWorld* w) {
    KX_ASSERTF(ecs_resource_find(w, "WorldUiSettings") != 0, "assert triggered: world_ui_schedule: world_ui_init not called");
}
