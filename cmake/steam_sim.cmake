# The Steam stand-in for test programs: the module steam_api64.dll over the simulated backend of
# tests/steam_sim/, built into online/steam/ of the build folder, where test programs that load
# Steam as the game does live (online/<program>). It never goes beside the game program. The
# variants, each in online/variants/<name>/, lack one or two symbols for the start-up failures.
set(KX_STEAM_TEST_DIR ${CMAKE_BINARY_DIR}/online)
function(kx_steam_module target dir)
  add_library(${target} MODULE ${CMAKE_SOURCE_DIR}/tests/steam_sim/steam_sim.cpp
              ${CMAKE_SOURCE_DIR}/tests/steam_sim/module/steam_api64.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME steam_api64 SUFFIX .dll
                        LIBRARY_OUTPUT_DIRECTORY ${dir})
endfunction()
if(NOT KX_TSAN AND NOT KX_FUZZ)
  kx_steam_module(steam_api64 ${KX_STEAM_TEST_DIR}/steam)
  kx_steam_module(steam_api64_no_lobby_type ${KX_STEAM_TEST_DIR}/variants/no_lobby_type
                  STEAM_SIM_OMIT_SET_LOBBY_TYPE)
  kx_steam_module(steam_api64_no_two ${KX_STEAM_TEST_DIR}/variants/no_two STEAM_SIM_OMIT_SET_LOBBY_TYPE
                  STEAM_SIM_OMIT_RUN_FRAME)
  # Two probe processes meet in a lobby through one backend shared by file and race over it.
  if(TARGET dv_net_probe)
    add_test(NAME net_lobby_pair COMMAND sh ${CMAKE_SOURCE_DIR}/tests/net/run_lobby.sh $<TARGET_FILE:dv_net_probe>
                                         $<TARGET_FILE:steam_api64>)
    set_tests_properties(net_lobby_pair PROPERTIES TIMEOUT 120
                         ENVIRONMENT "KX_WATCHDOG_S=off;LOCALAPPDATA=${CMAKE_BINARY_DIR}/test-appdata")
    add_dependencies(dv_net_probe steam_api64)
  endif()
  # The game's tests also bind simulated users in-process.
  foreach(test_target test_dravella test_net)
    if(TARGET ${test_target})
      target_sources(${test_target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/steam_sim/steam_sim.cpp)
      add_dependencies(${test_target} steam_api64 steam_api64_no_lobby_type steam_api64_no_two)
    endif()
  endforeach()
endif()
