# Shared by run.sh and test.sh: install what is missing on a Debian machine.
KX_PACKAGES="cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libzstd-dev zstd libstb-dev libssl-dev openssl libfontconfig-dev fonts-dejavu-core fonts-wqy-microhei ccache sox lld"

kx_install_missing() {
    missing=""
    for p in $KX_PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    if [ -n "$missing" ]; then
        echo "installing:$missing"
        SUDO=""
        [ "$(id -u)" -ne 0 ] && SUDO="sudo"
        export DEBIAN_FRONTEND=noninteractive
        $SUDO apt-get update -qq || true
        $SUDO apt-get install -y -qq $missing
    fi
}

kx_jobs() {
    # KX_JOBS caps the parallel jobs on a shared machine.
    if [ -n "$KX_JOBS" ]; then echo "$KX_JOBS"; return; fi
    n=$(nproc 2>/dev/null || echo 2)
    echo "$n"
}
