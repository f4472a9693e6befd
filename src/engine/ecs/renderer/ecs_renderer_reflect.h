// Reflection of the bridge's reflected components (those scenes save and the editor shows), listed
// for whoever registers scene types. The run-time-only components are not reflected.
#pragma once
#include "lib/reflect.h"

enum { ECS_RENDERER_TYPE_COUNT = 20 };
extern const TypeDesc* const ecs_renderer_type_list[ECS_RENDERER_TYPE_COUNT];
extern const EnumDesc RendererReflectionProbeAmbient_enum;
extern const EnumDesc RendererReflectionProbeUpdate_enum;
extern const EnumDesc EcsRendererFogMode_enum;
extern const EnumDesc ShadowFilterQuality_enum;
REFLECT_DECLARE(EcsModelRef);
REFLECT_DECLARE(EcsModel);
REFLECT_DECLARE(EcsModelInstance);
REFLECT_DECLARE(EcsSubMesh);
REFLECT_DECLARE(EcsSubMeshInstance);
REFLECT_DECLARE(EcsMaterial);
REFLECT_DECLARE(EcsVisibility);
REFLECT_DECLARE(EcsStaticShadow);
REFLECT_DECLARE(EcsSubMeshSpawned);
REFLECT_DECLARE(EcsSubMeshOrphan);
REFLECT_DECLARE(EcsModelNode);
REFLECT_DECLARE(EcsAnimationRef);
REFLECT_DECLARE(EcsBoneAttachmentSpec);
REFLECT_DECLARE(EcsPointLight);
REFLECT_DECLARE(EcsSpotLight);
REFLECT_DECLARE(EcsDirectionalLight);
REFLECT_DECLARE(EcsReflectionProbe);
REFLECT_DECLARE(EcsSceneSettings);
REFLECT_DECLARE(EcsPostProcessing);
REFLECT_DECLARE(EcsRenderLists);
REFLECT_DECLARE(EcsModelLodEntry);
