#!/bin/sh
# Two dv_net_probe processes meet in a Steam lobby over the simulated backend and race: the owner
# creates the lobby and starts the race once the other is in and ready; the other finds the lobby
# in the lobby list, joins and readies. Both run from a temporary folder with the stand-in module in
# steam/, as the game finds it, and share one backend through KX_STEAM_SIM_SHARED. Snapshots,
# finishes and results travel as the backend's networking messages. Each process ends by itself.
#
# Usage: run_lobby.sh <path to dv_net_probe> <path to the steam_api64 module>
set -u
probe=$1
module=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/steam"
ln "$probe" "$work/dv_net_probe" 2>/dev/null || cp "$probe" "$work/dv_net_probe"
cp "$module" "$work/steam/steam_api64.dll"
KX_NET_EPOCH=$(date +%s.%N | awk '{printf "%.3f", $1 + 1.0}')
export KX_NET_EPOCH KX_STEAM_SIM_SHARED="$work/backend"
common="--dt 0.0333333 --frames 600 --trace"
KX_STEAM_SIM_USER=1001:Ada "$work/dv_net_probe" $common --lobby-create 2 --finish-at 6 >"$work/owner" 2>&1 &
KX_STEAM_SIM_USER=1002:Bo "$work/dv_net_probe" $common --lobby-join --finish-at 5 >"$work/member" 2>&1 &
wait
fail=0
check() {  # file, pattern, what
    if ! grep -q -- "$2" "$work/$1"; then
        echo "run_lobby: FAILED: $3 (no \"$2\" in $1)"
        sed 's/^/  | /' "$work/$1"
        fail=1
    fi
}
check owner "steam: in lobby .* as host" "the owner is in its lobby"
check member "steam: in lobby .* as guest" "the member found the lobby in the list and joined"
check owner "probe: lobby race started with 2" "the owner started the race with both"
check owner "steam: lobby race: world 0 / 3 laps" "the owner changed over to the race"
check member "steam: lobby race: world 0 / 3 laps" "the member changed over to the race"
check owner "probe: end .*mode=1 host=1 slot=0 race=1 .*called=1 .*results=[2-8]" "the owner called the race with results"
check member "probe: end .*mode=1 host=0 slot=1 race=1 .*confirmed=1 results=[2-8]" "the member has the results"
check owner "probe: slot 1 active=1 dropped=0 snapshot=1 finished=1" "the owner saw the member race and finish"
check member "probe: slot 0 active=1 dropped=0 snapshot=1" "the member saw the owner race"
[ $fail -eq 0 ] && echo "run_lobby: passed"
exit $fail
