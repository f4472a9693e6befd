#!/bin/sh
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test through ctest.
set -e
cd "$(dirname "$0")"
. ./scripts_common.sh
kx_install_missing
export KX_WATCHDOG_S=off
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" -DKX_SANITIZE=ON >/dev/null
cmake --build build/test -j "$(kx_jobs)"
cd build/test
exec ctest --output-on-failure -j "$(kx_jobs)" "$@"
