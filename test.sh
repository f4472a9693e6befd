#!/bin/sh
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test through ctest.
set -e
cd "$(dirname "$0")"
. ./scripts_common.sh
kx_install_missing
export KX_WATCHDOG_S=off
# Line tables only (-g1): enough for the sanitizers' reports, and a third quicker to compile.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DKX_SANITIZE=ON >/dev/null
cmake --build build/test -j "$(kx_jobs)"
# The ECS tests also run in a tree built with the debug checks switched on.
cmake -S . -B build/test-checks -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DKX_SANITIZE=ON -DKX_CHECKS=ON >/dev/null
cmake --build build/test-checks --target test_ecs -j "$(kx_jobs)"
build/test-checks/test_ecs --gtest_brief=1
# The lock-free code of tests/tsan/ also runs under ThreadSanitizer, in a tree of its own.
cmake -S . -B build/test-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DKX_TSAN=ON >/dev/null
cmake --build build/test-tsan --target test_tsan -j "$(kx_jobs)"
build/test-tsan/test_tsan --gtest_brief=1
cd build/test
exec ctest --output-on-failure -j "$(kx_jobs)" "$@"
