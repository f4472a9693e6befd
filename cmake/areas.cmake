# Engine and game areas in the order they are built: name, the areas it links, and its source
# folders (each folder on its own, not its subfolders). An area whose folders hold no sources yet
# is skipped.
#
# The rule: an area includes only itself, the areas before it in this list, src/lib, src/os and
# src/app; the one way up is a hook the upper area registers.
#
# Cooked formats are data that both sides include. A format header holds blob records and inline
# readers of them only and includes only src/lib and other format headers. The formats the asset
# system reads itself (models, materials, shader variants, the GPU tier table) live in the asset
# area; the others beside the area whose runtime reads them (clips and skeleton records with
# animation, the GPU's texture format, index format and pipeline binding records with the GPU
# layer), and every area from the asset area on may include them. A hook that an upper area never
# registered leaves the asset type record's default (asset_types.h): no finish hook keeps the blob
# as read, no dependency hook lists nothing, no content check leaves the decision to the loader's
# header and reflection checks, no path hook leaves the path as named. The ctest test
# "area_includes" (cmake/area_includes.cmake) checks every #include of src/ against this list.
set(KX_FORMAT_HEADERS
    src/engine/animation/animation_blob.h
    src/engine/assets/gpu_tier_blob.h
    src/engine/assets/material_blob.h
    src/engine/assets/model_blob.h
    src/engine/assets/shader_variant_blob.h
    src/engine/ecs/grass/terrain_grass_blob.h
    src/engine/gpu/gpu_index_format.h
    src/engine/gpu/gpu_pipeline_types.h
    src/engine/gpu/gpu_texture_formats.h)

kx_engine_area(kx_app "kx_lib;kx_os" src/app)
kx_engine_area(kx_assets "kx_lib;kx_os" src/engine/assets)
kx_engine_area(kx_animation "kx_assets" src/engine/animation src/engine/ik)
kx_engine_area(kx_ecs "kx_animation;kx_assets;kx_app" src/engine/ecs src/engine/ecs/transform src/engine/scene)
kx_engine_area(kx_diagnostics "kx_lib;kx_os" src/engine/diagnostics)
kx_engine_area(kx_engine "kx_diagnostics;kx_ecs;kx_animation;kx_assets;kx_app" src/engine)
kx_engine_area(kx_gpu_shim "kx_lib;kx_os" src/engine/gpu/shim)
kx_engine_area(kx_gpu "kx_gpu_shim;kx_engine;kx_ecs;kx_assets;kx_app" src/engine/gpu)
# The engine's ECS modules for input, cameras and assets drive the renderer's cameras: they join
# the renderer.
kx_engine_area(kx_rendering "kx_gpu;kx_engine;kx_ecs;kx_animation;kx_assets;kx_app" src/engine/rendering
    src/engine/rendering/materials src/engine/rendering/models src/engine/rendering/terrain
    src/engine/rendering/features src/engine/rendering/features/clouds src/engine/rendering/features/decals
    src/engine/rendering/features/dof src/engine/rendering/features/gizmos src/engine/rendering/features/gtao
    src/engine/rendering/features/lights src/engine/rendering/features/particles
    src/engine/rendering/features/reflection_probes src/engine/rendering/features/shadows
    src/engine/rendering/features/sky src/engine/rendering/features/ssr src/engine/rendering/features/stylized_sky
    src/engine/rendering/features/temporal src/engine/rendering/features/trails
    src/engine/ecs/renderer src/engine/ecs/input)
kx_engine_area(kx_physics_vehicle "kx_lib;kx_os" src/engine/physics_vehicle)
kx_engine_area(kx_physics "kx_physics_vehicle;kx_ecs;kx_assets" src/engine/physics)
kx_engine_area(kx_ecs_rigidbody "kx_physics_vehicle;kx_physics;kx_ecs;kx_assets" src/engine/ecs/ecs_rigidbody)
kx_engine_area(kx_procgen "kx_ecs_rigidbody;kx_physics;kx_rendering;kx_gpu;kx_ecs;kx_assets" src/engine/procgen src/engine/ecs/terrain src/engine/ecs/grass)
kx_engine_area(kx_font "kx_rendering;kx_gpu;kx_engine;kx_ecs;kx_assets;kx_app" src/engine/font)
kx_engine_area(kx_ui "kx_font;kx_rendering;kx_gpu;kx_engine;kx_ecs;kx_assets;kx_app" src/engine/ui)
kx_engine_area(kx_audio "kx_ecs;kx_assets;kx_app" src/engine/audio src/engine/ecs/audio)
# The engine main (start-up, frame, entry) drives every engine area, as the entry point does, so
# it comes after them.
kx_engine_area(kx_host_main "kx_audio;kx_ui;kx_font;kx_procgen;kx_ecs_rigidbody;kx_physics;kx_rendering;kx_gpu;kx_engine;kx_ecs;kx_animation;kx_assets;kx_app" src/engine/host)
# The gameplay blocks: reusable game modules on the engine, one folder per block. They read the
# host's display metrics, so they come after the engine main.
kx_engine_area(kx_gameplay "kx_host_main;kx_audio;kx_ui;kx_font;kx_procgen;kx_ecs_rigidbody;kx_physics;kx_rendering;kx_gpu;kx_engine;kx_ecs;kx_animation;kx_assets;kx_app"
    gameplay_blocks/src/gameplay/scatter gameplay_blocks/src/gameplay/camera_rig gameplay_blocks/src/gameplay/world_ui
    gameplay_blocks/src/gameplay/touch_controls gameplay_blocks/src/gameplay/vfx gameplay_blocks/src/gameplay/hud
    gameplay_blocks/src/gameplay/mesh_builder gameplay_blocks/src/gameplay/minimap gameplay_blocks/src/gameplay/widget)
# The editor framework and tools, with the ECS editor built on them.
kx_engine_area(kx_editor "kx_gameplay;kx_host_main;kx_audio;kx_ui;kx_font;kx_procgen;kx_ecs_rigidbody;kx_physics;kx_rendering;kx_gpu;kx_engine;kx_ecs;kx_animation;kx_assets;kx_app" src/engine/editor src/engine/ecs/ecs_editor)
kx_engine_area(dravella_game "kx_editor;kx_gameplay;kx_host_main;kx_audio;kx_ui;kx_font;kx_procgen;kx_ecs_rigidbody;kx_physics;kx_rendering;kx_gpu;kx_engine;kx_ecs;kx_animation;kx_assets;kx_app" src/dravella)
