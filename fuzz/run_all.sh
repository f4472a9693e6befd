#!/bin/sh
# Runs every fuzz target for SECONDS seconds each (default 60) on its corpus and reports, per
# target, the executions made and whether it found anything. Builds the targets first with clang
# into build/fuzz. New interesting inputs go to build/fuzz/corpus-new/<target> (merge them into
# fuzz/corpus/<target> by hand when they add coverage); a crashing input is left in
# build/fuzz/findings/<target>/ and must be kept in the corpus once the fault is mended.
#   fuzz/run_all.sh [SECONDS] [JOBS] [TARGET...]
set -e
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SECONDS_EACH=${1:-60}
JOBS=${2:-2}
shift 2 2>/dev/null || shift $# 2>/dev/null || true
export CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1 KX_WATCHDOG_S=off
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DKX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/fuzz -j "$JOBS" --target fuzz_all >/dev/null
TARGETS="$*"
if [ -z "$TARGETS" ]; then
    TARGETS=$(sed -n '/^set(KX_FUZZ_TARGETS/,/)/p' fuzz/CMakeLists.txt | tr -d '()' | sed 's/setKX_FUZZ_TARGETS//' | tr '\n' ' ')
fi
mkdir -p build/fuzz/logs
run_one() {
    t=$1
    rm -rf "build/fuzz/findings/$t"
    mkdir -p "build/fuzz/corpus-new/$t" "build/fuzz/findings/$t"
    # Absolute paths: some targets work in a temporary folder of their own.
    "$ROOT/build/fuzz/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$ROOT/build/fuzz/findings/$t/" "$ROOT/build/fuzz/corpus-new/$t" "$ROOT/fuzz/corpus/$t" \
        >"build/fuzz/logs/$t.log" 2>&1 || true
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build/fuzz/logs/$t.log" | grep -o '[0-9]*$' | tail -1)
    found=$(ls "build/fuzz/findings/$t" | wc -l)
    printf '%-16s %12s executions  %s finding(s)\n' "$t" "${execs:-?}" "$found"
}
running=0
for t in $TARGETS; do
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
        wait
        running=0
    fi
done
wait
total=$(find build/fuzz/findings -type f | wc -l)
echo "findings in build/fuzz/findings: $total"
[ "$total" -eq 0 ]
