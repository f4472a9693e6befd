# Engine and game areas: name, the areas it links, and its source folders.
# An area whose folders hold no sources yet is skipped.
kx_engine_area(kx_app "kx_lib;kx_os" src/app)
kx_engine_area(kx_rendering "kx_lib;kx_os" src/engine/rendering)
kx_engine_area(kx_animation "kx_rendering;kx_lib;kx_os" src/engine/animation src/engine/ik)
kx_engine_area(kx_assets "kx_app;kx_animation;kx_rendering;kx_lib;kx_os" src/engine/assets src/engine/scene)
kx_engine_area(kx_engine "kx_app;kx_lib;kx_os" src/engine)
kx_engine_area(kx_ecs "kx_engine;kx_assets;kx_app;kx_animation;kx_rendering;kx_lib;kx_os" src/engine/ecs src/engine/ecs/transform src/engine/ecs/input src/engine/ecs/renderer src/engine/ecs/undo)
kx_engine_area(kx_host "kx_ecs;kx_assets;kx_animation;kx_app;kx_lib;kx_os" src/engine/host)
kx_engine_area(kx_gpu_shim "kx_lib;kx_os" src/engine/gpu/shim)
kx_engine_area(kx_gpu "kx_gpu_shim;kx_host;kx_ecs;kx_assets;kx_animation;kx_app;kx_lib;kx_os" src/engine/gpu)
# The engine main (start-up, frame, entry) drives every engine area, so it comes after them.
kx_engine_area(kx_host_main "kx_gpu;kx_gpu_shim;kx_host;kx_ecs;kx_assets;kx_animation;kx_app;kx_lib;kx_os" src/engine/host/main)
kx_engine_area(kx_physics "kx_lib;kx_os" src/engine/physics)
kx_engine_area(kx_procgen "kx_rendering;kx_lib;kx_os" src/engine/procgen)
kx_engine_area(kx_font "kx_lib;kx_os" src/engine/font)
kx_engine_area(kx_audio "kx_ecs;kx_assets;kx_app;kx_animation;kx_rendering;kx_lib;kx_os" src/engine/audio src/engine/ecs/audio)
kx_engine_area(dravella_game "kx_host_main;kx_gpu;kx_host;kx_ecs;kx_assets;kx_animation;kx_rendering;kx_app;kx_lib;kx_os" src/dravella)
