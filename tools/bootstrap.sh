#!/usr/bin/env bash
# Installs what is missing from Debian's packages, builds VeltoSu, and runs
# the main job: a command as another user through the whole chain.
#
#   bash tools/bootstrap.sh            (as root, or with sudo for apt-get)
#
# Environment: BUILD_DIR (default build), VELTOSU_CMAKE_ARGS (extra cmake
# arguments).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

packages=(
    cmake g++ make pkg-config qtbase5-dev libx11-dev   # build
    xvfb xauth                                          # everyday tests
    sudo opendoas openssh-client openssh-server         # real-peer tests
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    as_root=()
    [[ $(id -u) -eq 0 ]] || as_root=(sudo)
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# shellcheck disable=SC2086
cmake -S "$top" -B "$build" ${VELTOSU_CMAKE_ARGS:-}
cmake --build "$build" -j"$(nproc)"

# The main job. The stub is taken from the build tree through a configuration
# of the build's own, so nothing is installed. A priority above 50 asks the
# super-user command for root, and the stub itself becomes the target user:
# that also works for users such as nobody whose login shell runs nothing.
mkdir -p "$build/xdg"
printf '[super-user-command]\nveltosu_stub_path=%s\n' "$build/src/veltosu_stub" >"$build/xdg/veltoglobals"
target=${VELTOSU_DEMO_USER:-nobody}
echo "Running 'id' as $target through veltosu:"
XDG_CONFIG_HOME="$build/xdg" "$build/src/veltosu" --user "$target" --priority 60 -- id
