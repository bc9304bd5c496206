#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Builds the lexer's fuzz target with clang (libFuzzer, ASan, UBSan) and runs
# it for a bounded time. A crash or a failed check ends the script with a
# non-zero status and leaves the input that caused it in the build directory.
#
# Usage: tests/veltosud/run-fuzz.sh [SECONDS]      (default 60)
# Environment: FUZZ_BUILD_DIR (default: build-fuzz in the source tree)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTOSU_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_lexer -j "$(nproc)"

corpus="$build/fuzz-corpus"
mkdir -p "$corpus"
cp "$here"/fuzz-seeds/* "$corpus"/

"$build/tests/veltosud/fuzz_lexer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-" "$corpus"
