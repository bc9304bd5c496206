#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Builds one of the fuzz targets with clang (libFuzzer, ASan, UBSan)
# and runs it for a bounded time over a copy of its seed corpus. A crash or
# a failed check ends the script with a non-zero status and leaves the input
# that caused it in the build directory.
#
# Usage: tests/fuzz/run-fuzz.sh TARGET [SECONDS]   (stubparse, stubescape, handler or prompt; default 60)
# Environment: FUZZ_BUILD_DIR (default: build-fuzz in the source tree)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
target=${1:?usage: run-fuzz.sh TARGET [SECONDS]}
seconds=${2:-60}
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
[ -d "$here/seeds/$target" ] || { echo "run-fuzz.sh: no fuzz target $target" >&2; exit 2; }

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTOSU_FUZZ=ON >/dev/null
cmake --build "$build" --target "fuzz_$target" -j 8

corpus="$build/fuzz-corpus-$target"
mkdir -p "$corpus"
cp "$here/seeds/$target"/* "$corpus"/

"$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-$target-" "$corpus"
