#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Builds VeltoSu if needed and runs the whole test suite.
#
#   bash tools/test.sh
#
# The real-peer tests (real su, sudo, doas and sshd) run only where
# tests/peers/setup.sh has prepared the machine; elsewhere they are skipped
# with the reason, except under CI=true, where they must run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

# shellcheck disable=SC2086
cmake -S "$top" -B "$build" ${VELTOSU_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
