#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# The library finds its stub wherever it is installed, and in the build tree,
# without a configured path: an install under another prefix, a DESTDIR
# staging and the build tree each run a command through the fake su, which
# records the stub path it was given.
#   relocation.sh BUILD_DIR FAKESU LIBEXEC_DIR
# LIBEXEC_DIR is the internal programs' directory relative to the prefix
# (VELTOSU_LIBEXEC_DIR).
set -eu
build=$1
fakesu=$2
libexec=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/xdg"
printf '[super-user-command]\nsuper-user-command=su\ncommand=%s\n' "$fakesu" >"$tmp/xdg/veltoglobals"
me=$(id -un)

# check LABEL VELTOSU EXPECTED_STUB
check() {
    libdir=$(dirname "$(find "$(dirname "$2")/.." -name 'libveltosu.so.1' | head -n 1)")
    rm -f "$tmp/args"
    status=0
    env -u DISPLAY XDG_CONFIG_HOME="$tmp/xdg" XDG_CONFIG_DIRS="$tmp/none" FAKESU_RECORD="$tmp/args" \
        LD_LIBRARY_PATH="$libdir" "$2" -u "$me" -- true </dev/null || status=$?
    stub=$(tail -n 2 "$tmp/args" 2>/dev/null | head -n 1)
    if [ "$stub" != "$3" ] || [ "$status" -ne 0 ]; then
        echo "FAIL $1: status $status, stub '$stub', expected '$3'" >&2
        exit 1
    fi
    echo "PASS $1: $stub"
}

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
check "other prefix" "$tmp/prefix/bin/veltosu" "$tmp/prefix/$libexec/veltosu_stub"

DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/veltosu >/dev/null
check "staged" "$tmp/stage/opt/veltosu/bin/veltosu" "$tmp/stage/opt/veltosu/$libexec/veltosu_stub"

check "build tree" "$build/src/veltosu" "$build/src/veltosu_stub"
