#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Builds the Debian packages, installs them on this machine with apt-get,
# runs the main job and the example consumer from the installed packages,
# outside the tree, and removes the packages again. For a disposable
# machine, as root (CI runs it).
#
#   bash tools/check-deb.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export DEBIAN_FRONTEND=noninteractive
packages=(libveltosu1 libveltosu-dev veltosu)

mapfile -t debs < <(bash "$top/tools/build-deb.sh")
work=$(mktemp -d)
cleanup() {
    apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

apt-get install -y -qq --no-install-recommends "${debs[@]}" >/dev/null
cd "$work"

# The main job, from /usr/bin, with the stub from /usr/libexec/veltosu.
/usr/bin/veltosu --user nobody --priority 60 -- id

# The consumer, through the CMake package and through pkg-config alone.
cmake -S "$top/tests/consumer" -B consumer >/dev/null
cmake --build consumer >/dev/null
./consumer/consumer
# shellcheck disable=SC2046
g++ -o consumer-pc "$top/tests/consumer/main.cpp" $(pkg-config --cflags --libs veltosu)
./consumer-pc

man --warnings -l /usr/share/man/man1/veltosu.1 >/dev/null
cleanup
trap - EXIT
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        echo "$p is still installed" >&2
        exit 1
    fi
done
echo "the Debian packages install, run and uninstall"
