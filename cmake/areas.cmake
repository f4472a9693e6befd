# Engine and game areas: name, the areas it links, and its source folders.
# An area whose folders hold no sources yet is skipped.
kx_engine_area(kx_app "kx_lib;kx_os" src/app)
kx_engine_area(kx_rendering "kx_lib;kx_os" src/engine/rendering)
kx_engine_area(kx_animation "kx_rendering;kx_lib;kx_os" src/engine/animation src/engine/ik)
kx_engine_area(kx_assets "kx_app;kx_animation;kx_rendering;kx_lib;kx_os" src/engine/assets src/engine/scene)
kx_engine_area(kx_ecs "kx_assets;kx_animation;kx_app;kx_lib;kx_os" src/engine/ecs)
kx_engine_area(kx_diagnostics "kx_lib;kx_os" src/engine/diagnostics)
kx_engine_area(kx_host "kx_diagnostics;kx_ecs;kx_assets;kx_animation;kx_app;kx_lib;kx_os" src/engine/host)
kx_engine_area(kx_gpu "kx_host;kx_ecs;kx_assets;kx_animation;kx_app;kx_lib;kx_os" src/engine/gpu src/engine/gpu/shim)
kx_engine_area(dravella_game "kx_gpu;kx_host;kx_ecs;kx_assets;kx_animation;kx_rendering;kx_app;kx_lib;kx_os" src/dravella)
