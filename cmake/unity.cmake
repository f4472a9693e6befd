# Unity batches (KX_UNITY, on in test.sh): each library and test binary compiles its files in
# batches of KX_UNITY_BATCH, so the headers (GoogleTest, the standard library, the engine's) are
# parsed once per batch rather than once per file. A file of a batch sees every name the files
# before it define at file scope, so two files that each keep a helper of the same name (a static
# function, a constant, a type in an anonymous namespace) cannot share a batch: such a file is
# listed below and compiles alone. A new file that clashes with another of its folder shows as a
# "redefinition" or "ambiguous" error in the unity build: rename the helper, or list the file here.
option(KX_UNITY "Compile libraries and test binaries in unity batches" OFF)
set(KX_UNITY_BATCH 16 CACHE STRING "Files per unity batch")

# Paths relative to the source root.
set(KX_UNITY_SKIP
    src/dravella/dv_audio.cpp
    src/dravella/dv_audio_synth.cpp
    src/dravella/dv_world.cpp
    src/dravella/dv_world_terrain.cpp
    src/engine/font/font_runtime.cpp
    src/engine/gpu/gpu_pass.cpp
    src/engine/gpu/gpu_render_target.cpp
    src/engine/gpu/gpu_texture_data.cpp
    src/engine/host/kx_screenshot.cpp
    src/engine/rendering/materials/renderer_bind.cpp
    src/engine/rendering/materials/renderer_material_hooks.cpp
    src/engine/rendering/materials/renderer_materials.cpp
    src/engine/rendering/terrain/terrain.cpp
    src/engine/scene/prefab_instance.cpp
    src/engine/scene/prefab_sync.cpp
    src/engine/scene/scene_snapshot.cpp
    src/engine/ui/ui_backdrop.cpp
    src/engine/ui/ui_system.cpp
    src/engine/ui/ui_text.cpp
    src/engine/ui/ui_text_field.cpp
    src/engine/ui/ui_text_shadow.cpp
    tests/assets/test_asset_hooks_composite.cpp
    tests/assets/test_asset_hooks_loading.cpp
    tests/assets/test_asset_hooks_malformed.cpp
    tests/assets/test_asset_hooks_materials.cpp
    tests/assets/test_asset_hooks_textures.cpp
    tests/ecs/test_ecs_schedule.cpp
    tests/gpu/test_gpu_texture_data.cpp
    tests/rendering/test_renderer_submesh.cpp
    tests/scene/test_scene_convert.cpp
    tests/scene/test_scene_instance_write.cpp
    tests/scene/test_scene_prefab.cpp
    tests/scene/test_scene_prefab_author.cpp
    tests/scene/test_scene_prefab_flat.cpp
    tests/scene/test_scene_prefab_sync.cpp
    tests/scene/test_scene_rewrite.cpp
    tests/scene/test_scene_save.cpp
)

# Turns the unity batches on for `target` (and keeps the listed files out of them).
function(kx_unity target)
  if(NOT KX_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KX_UNITY_BATCH})
  get_target_property(sources ${target} SOURCES)
  foreach(s ${sources})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${s})
    if(rel IN_LIST KX_UNITY_SKIP)
      set_source_files_properties(${s} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
