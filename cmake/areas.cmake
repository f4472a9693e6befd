# Engine and game areas: name, the areas it links, and its source folders.
# An area whose folders hold no sources yet is skipped.
kx_engine_area(kx_app "kx_lib;kx_os" src/app)
kx_engine_area(kx_rendering "kx_lib;kx_os" src/engine/rendering)
kx_engine_area(kx_animation "kx_rendering;kx_lib;kx_os" src/engine/animation src/engine/ik)
kx_engine_area(kx_assets "kx_app;kx_animation;kx_rendering;kx_lib;kx_os" src/engine/assets)
kx_engine_area(kx_procgen "kx_rendering;kx_lib;kx_os" src/engine/procgen)
kx_engine_area(kx_font "kx_lib;kx_os" src/engine/font)
kx_engine_area(kx_audio "kx_assets;kx_app;kx_animation;kx_rendering;kx_lib;kx_os" src/engine/audio)
kx_engine_area(kx_engine "kx_app;kx_lib;kx_os" src/engine)
kx_engine_area(kx_gpu "kx_lib;kx_os" src/engine/gpu)
kx_engine_area(kx_ecs "kx_engine;kx_gpu;kx_assets;kx_app;kx_animation;kx_rendering;kx_lib;kx_os" src/engine/ecs src/engine/ecs/transform src/engine/ecs/input src/engine/ecs/renderer)
kx_engine_area(kx_scene "kx_ecs;kx_engine;kx_gpu;kx_assets;kx_app;kx_animation;kx_rendering;kx_lib;kx_os" src/engine/scene)
