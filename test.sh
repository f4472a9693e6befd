#!/bin/sh
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test through ctest. At the end it prints how long each phase took.
set -e
cd "$(dirname "$0")"
. ./scripts_common.sh
kx_install_missing
export KX_WATCHDOG_S=off
jobs="$(kx_jobs)"

# Phase times: "name seconds" lines, printed at the end whether the run passed or failed.
phases=""
run_start=$(date +%s)
phase_start=$run_start
phase_end() {
    now=$(date +%s)
    phases="$phases$(printf '%-28s %6d s' "$1" $((now - phase_start)))
"
    phase_start=$now
}
print_phases() {
    status=$?
    echo
    echo "== phase times =="
    printf '%s' "$phases"
    printf '%-28s %6d s\n' "total" $(($(date +%s) - run_start))
    exit $status
}
trap print_phases EXIT

# Line tables only (-g1): enough for the sanitizers' reports, and a third quicker to compile.
# Unity batches (cmake/unity.cmake): each library and test binary compiles its files a batch at a time.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DKX_UNITY=ON \
    -DKX_SANITIZE=ON >/dev/null
phase_end "configure test"
cmake --build build/test -j "$jobs"
phase_end "build test"
# The ECS tests also run in a tree built with the debug checks switched on.
cmake -S . -B build/test-checks -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DKX_UNITY=ON \
    -DKX_SANITIZE=ON -DKX_CHECKS=ON >/dev/null
phase_end "configure test-checks"
cmake --build build/test-checks --target test_ecs -j "$jobs"
phase_end "build test-checks"
build/test-checks/test_ecs --gtest_brief=1
phase_end "run test-checks (test_ecs)"
# The lock-free code of tests/tsan/ also runs under ThreadSanitizer, in a tree of its own.
cmake -S . -B build/test-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1 -O1" -DKX_UNITY=ON \
    -DKX_TSAN=ON >/dev/null
phase_end "configure test-tsan"
cmake --build build/test-tsan --target test_tsan -j "$jobs"
phase_end "build test-tsan"
build/test-tsan/test_tsan --gtest_brief=1
phase_end "run test-tsan (test_tsan)"
cd build/test
# Each test binary runs in a few shards (CMakeLists.txt, kx_gtest); a failing shard's output names
# its cases, and its end (the failures, a crash) is kept whatever its length.
status=0
ctest --output-on-failure --test-output-size-failed 4000000 --test-output-truncation middle -j "$jobs" "$@" || status=$?
phase_end "run test (ctest)"
exit $status
