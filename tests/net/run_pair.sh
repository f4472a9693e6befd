#!/bin/sh
# Runs one loopback race scenario between dv_net_probe processes on 127.0.0.1 and checks their
# output. Inside a fresh network namespace (unshare -rn, lo up) the host keeps the game's port
# 27600; where namespaces are not allowed the probes use --port 27611 (the ctest entries hold a
# resource lock for it).
#
# Usage: run_pair.sh <scenario> <path to dv_net_probe>
# Scenarios: two, three, host_gone, silent, again, second_host, forger.
set -u
scenario=$1
probe=$2

if [ -z "${KX_NET_INSIDE:-}" ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
    unshare -rn sh -c 'ip link set lo up' >/dev/null 2>&1; then
    exec unshare -rn sh -c 'ip link set lo up && KX_NET_INSIDE=1 KX_NET_PORT=27600 exec "$0" "$1" "$2"' "$0" "$scenario" "$probe"
fi
port=${KX_NET_PORT:-27611}
echo "run_pair: $scenario on port $port"

# Every probe of the scenario counts its virtual time from one moment a second from now.
KX_NET_EPOCH=$(date +%s.%N | awk '{printf "%.3f", $1 + 1.0}')
export KX_NET_EPOCH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
common="--no-steam --port $port --dt 0.0333333 --trace"
fail=0
check() {  # file, pattern, what
    if ! grep -q -- "$2" "$1"; then
        echo "run_pair: FAILED: $3 (no \"$2\" in $1)"
        sed 's/^/  | /' "$1"
        fail=1
    fi
}
refuse() {  # file, pattern, what
    if grep -q -- "$2" "$1"; then
        echo "run_pair: FAILED: $3 (\"$2\" in $1)"
        sed 's/^/  | /' "$1"
        fail=1
    fi
}
# Guests start together with the host; a hello sent before
# the host has bound its port is lost and repeated half a second later. host_first waits until the
# host has its port (at most 5 s), for scenarios where the first hello must arrive.
host() { "$probe" $common --net-host "$@" >"$work/host" 2>&1 & }
host_first() {
    host "$@"
    tries=0
    until grep -q "net: loopback" "$work/host" 2>/dev/null || [ $tries -ge 100 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
}
guest() { n=$1; shift; "$probe" $common --net-join "$@" >"$work/guest$n" 2>&1 & }

case "$scenario" in
two)
    host 2 --frames 450 --finish-at 6
    guest 1 --frames 450 --finish-at 5
    wait
    for f in host guest1; do
        check "$work/$f" "state=3 race=1 go=1" "$f reaches go"
        check "$work/$f" "state=5 race=1 go=1" "$f finishes"
        check "$work/$f" "called=1" "$f sees the race called"
    done
    check "$work/host" "probe: slot 1 active=1 dropped=0 snapshot=1 finished=1" "the host has the guest's pose and finish"
    check "$work/guest1" "probe: slot 0 active=1 dropped=0 snapshot=1" "the guest has the host's pose"
    check "$work/guest1" "confirmed=1" "the guest's finish is confirmed"
    ;;
three)
    host 3 --frames 450 --finish-at 6
    guest 1 --frames 450 --finish-at 5
    guest 2 --frames 450 --finish-at 7
    wait
    for f in host guest1 guest2; do
        check "$work/$f" "state=3 race=1 go=1" "$f reaches go"
        check "$work/$f" "called=1" "$f sees the race called"
    done
    # Each guest holds the other guest's pose, relayed by the host; the guests hold slots 1 and 2.
    for f in guest1 guest2; do
        if [ "$(grep -c "probe: slot [12] active=1 dropped=0 snapshot=1" "$work/$f")" != 1 ]; then
            echo "run_pair: FAILED: the host relays the other guest's pose to $f"
            sed 's/^/  | /' "$work/$f"
            fail=1
        fi
    done
    check "$work/host" "probe: slot 2 active=1" "the third pilot takes slot 2"
    ;;
host_gone)
    host 2 --frames 540 --finish-at -1 --exit-at 10
    guest 1 --frames 540 --finish-at -1
    wait
    check "$work/guest1" "net: PILOT 1 dropped" "the guest gives up the host"
    check "$work/guest1" "trace: t=1[45]\.[0-9]* state=3 race=1 go=1 dropped=0x1" "the host is dropped 5 virtual s after it went"
    ;;
silent)
    host_first 2 --frames 450 --finish-at -1
    guest 1 --frames 450 --finish-at -1 --go-silent-at 0.4
    wait
    check "$work/host" "net: PILOT 2 dropped" "the host gives up the silent guest"
    check "$work/host" "net: go (" "the host releases the countdown"
    check "$work/host" "state=3 race=1 go=1" "the host races"
    # The host races within its 15 s: the go came well inside the 20 s limit (the silent guest is
    # dropped after 5 s).
    ;;
again)
    host 2 --frames 600 --finish-at 4 --again
    guest 1 --frames 600 --finish-at 4
    wait
    for f in host guest1; do
        check "$work/$f" "net: host chose race again" "$f hears the choice"
        check "$work/$f" "race=65537" "$f moves to race 65537"
        check "$work/$f" "state=2 race=65537" "$f counts down again"
    done
    ;;
second_host)
    host_first 2 --frames 150 --finish-at -1
    "$probe" $common --net-host 2 --frames 30 >"$work/second" 2>&1
    wait
    check "$work/second" "net: loopback socket failed" "the second host cannot bind the port"
    check "$work/second" "mode=0" "the second host plays offline"
    check "$work/host" "net: loopback host on port $port" "the first host keeps the port"
    ;;
forger)
    host 2 --frames 300 --finish-at -1
    guest 1 --frames 300 --finish-at -1
    "$probe" $common --forge --frames 300 >"$work/forger" 2>&1 &
    wait
    check "$work/host" "state=3 race=1 go=1" "the race goes on"
    refuse "$work/host" "x=999" "a forged pose reached the host"
    refuse "$work/guest1" "x=999" "a forged pose reached the guest"
    check "$work/host" "probe: slot 1 active=1 dropped=0 snapshot=1 finished=0" "a forged finish was ignored"
    check "$work/guest1" "called=0" "forged results were ignored"
    refuse "$work/host" "takes slot 2" "a forged hello took a slot"
    ;;
*)
    echo "run_pair: unknown scenario $scenario"
    exit 2
    ;;
esac
if [ $fail -ne 0 ]; then exit 1; fi
echo "run_pair: $scenario passed"
