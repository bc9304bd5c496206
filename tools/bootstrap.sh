#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Installs what is missing from Debian's packages, builds VeltoSu, and runs
# the main job: a command as another user through the whole chain.
#
#   bash tools/bootstrap.sh                (as root)
#   bash tools/bootstrap.sh --build-only   only what building needs; no main job
#
# Run by another user, it installs nothing: it names the missing packages
# and the command to install them, and goes on once nothing is missing.
#
# Environment: BUILD_DIR (default build), VELTOSU_CMAKE_ARGS (extra cmake
# arguments).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

build_only=false
case ${1:-} in
--build-only) build_only=true ;;
'') ;;
*) echo "Usage: $0 [--build-only]" >&2; exit 2 ;;
esac

packages=(cmake g++ make pkg-config qtbase5-dev libx11-dev)   # build
if ! $build_only; then
    packages+=(xvfb xauth)                                          # everyday tests
    packages+=(xdotool x11-apps netpbm)                             # the window example's test: keys, screenshots
    packages+=(sudo opendoas openssh-client openssh-server)         # real-peer tests
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    if [[ $(id -u) -ne 0 ]]; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them as root, then run this again:" >&2
        echo "    apt-get install --no-install-recommends ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# shellcheck disable=SC2086
cmake -S "$top" -B "$build" ${VELTOSU_CMAKE_ARGS:-}
cmake --build "$build" -j"$(nproc)"
$build_only && exit 0

# The main job, from the build tree, which finds its own stub, so nothing is
# installed. A priority above 50 asks the super-user command for root, and
# the stub itself becomes the target user: that also works for users such as
# nobody whose login shell runs nothing.
target=${VELTOSU_DEMO_USER:-nobody}
echo "Running 'id' as $target through veltosu:"
"$build/src/veltosu" --user "$target" --priority 60 -- id
