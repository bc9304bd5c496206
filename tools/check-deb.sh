#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Installs the Debian packages on this machine with apt-get, runs the main
# job and the example consumer (through the CMake package and through
# pkg-config) from the installed packages, outside the tree, purges the
# packages again, and checks that the purge left nothing behind: the same
# files in /etc, /opt, /usr and /var as before. For a disposable machine, as
# root (CI runs it).
#
#   bash tools/check-deb.sh [DIR]    the packages in DIR (built by
#                                    tools/build-deb.sh), or built now
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
export DEBIAN_FRONTEND=noninteractive

if (($#)); then
    dir=$(cd "$1" && pwd) # apt-get takes a file for a package by its path
    debs=("$dir"/*.deb)
    [[ -e ${debs[0]} ]] || { echo "no .deb files in $1" >&2; exit 1; }
else
    mapfile -t debs < <(bash "$top/tools/build-deb.sh")
fi
packages=()
for deb in "${debs[@]}"; do
    packages+=("$(dpkg-deb -f "$deb" Package)")
done
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qx installed; then
        echo "$p is installed already: the check needs a machine without it" >&2
        exit 1
    fi
done

# Every file and folder that a package may leave, less what changes by
# itself (logs, caches of apt, dpkg's own records, the run directory that
# real-peer tests fill and empty). A path that another package owns came
# with a concurrent installation, not from ours.
files() {
    find /etc /opt /usr /var -xdev \
        \( -path /var/log -o -path /var/tmp -o -path /var/cache/apt -o -path /var/lib/apt \
           -o -path /var/cache/man -o -path /var/cache/debconf -o -path /var/lib/dpkg \
           -o -path /var/lib/systemd -o -path /var/spool -o -path /var/mail \
           -o -path /opt/veltosu-peers \) -prune -o -print |
        LC_ALL=C sort
}
ours() {
    local path
    while IFS= read -r path; do
        dpkg-query -S "$path" >/dev/null 2>&1 || printf '%s\n' "$path"
    done
}

work=$(mktemp -d)
cleanup() {
    apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

files >"$work/before"
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${debs[@]}" >/dev/null
cd "$work"

# The main job, from /usr/bin, with the stub from /usr/lib/<triplet>/veltosu.
/usr/bin/veltosu --user nobody --priority 60 -- id

# The consumer, through the CMake package and through pkg-config, whose
# flags need only the -fPIC that Qt 5 asks of every program built with it.
cmake -S "$top/tests/consumer" -B consumer >/dev/null
cmake --build consumer >/dev/null
./consumer/consumer
# shellcheck disable=SC2046
g++ -fPIC -o consumer-pc "$top/tests/consumer/main.cpp" $(pkg-config --cflags --libs veltosu)
./consumer-pc

if command -v man >/dev/null; then
    man --warnings -l /usr/share/man/man1/veltosu.1.gz >/dev/null
fi

apt-get -o DPkg::Lock::Timeout=600 purge -y -qq "${packages[@]}" >/dev/null
for p in "${packages[@]}"; do
    if dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qvx not-installed; then
        echo "$p is still there after the purge" >&2
        exit 1
    fi
done
files >"$work/after"
left=$(comm -13 "$work/before" "$work/after" | ours)
gone=$(comm -23 "$work/before" "$work/after")
if [[ -n $left || -n $gone ]]; then
    [[ -z $left ]] || printf 'left after the purge:\n%s\n' "$left" >&2
    [[ -z $gone ]] || printf 'gone after the purge, though there before:\n%s\n' "$gone" >&2
    exit 1
fi
echo "the Debian packages (${packages[*]}) install, run and purge without a trace"
