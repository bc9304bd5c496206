#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# veltosu --host from an installed layout on both sides: stages an install
# of the build tree, which this machine, the host of the private sshd, has
# too, and runs installed-host-test.sh from it as the test user through
# run-as-peer.sh (which skips without the real-peer set-up).
#   installed-host.sh BUILD_DIR STUB
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
stub=$2
stage=$(mktemp -d /tmp/veltosu-installed.XXXXXX)
trap 'rm -rf "$stage"' EXIT
# The test user, on both sides, reads the staged files.
chmod 0755 "$stage"
cmake --install "$build" --prefix "$stage/usr" >/dev/null
status=0
bash "$here/../peers/run-as-peer.sh" --stub "$stub" -- "$here/installed-host-test.sh" "$stage/usr" || status=$?
exit "$status"
