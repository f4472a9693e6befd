#!/bin/sh
# Installs what is missing, builds the optimised program and runs it.
set -e
cd "$(dirname "$0")"
. ./scripts_common.sh
kx_install_missing
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target dravella -j "$(kx_jobs)"
# The window is the fake window (no display is needed); Ctrl+C closes it and ends the run.
exec ./build/release/dravella "$@"
