#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Compares the symbols that the shared library exports with the list kept in
# src/veltosu.symbols, so that a change to the ABI is a decision.
#
#   bash tools/check-symbols.sh [LIBRARY]            (default build/src/libveltosu.so)
#   bash tools/check-symbols.sh --update [LIBRARY]   rewrites the list from LIBRARY
#
# After adding or changing public API, build and run it with --update, read
# the diff and commit the list with the change.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
list=$top/src/veltosu.symbols

update=false
if [[ ${1:-} == --update ]]; then
    update=true
    shift
fi
library=${1:-$top/build/src/libveltosu.so}
[[ -r $library ]] || { echo "no library $library; build first" >&2; exit 2; }

exported() {
    nm -D --defined-only --format=posix "$library" | awk '{ print $1 }' | LC_ALL=C sort -u
}

if $update; then
    exported >"$list"
    echo "wrote $(wc -l <"$list") symbols to $list"
    exit 0
fi

if ! diff_output=$(diff <(LC_ALL=C sort -u "$list") <(exported)); then
    echo "The library's exported symbols differ from $list" >&2
    echo "('<' only in the list, '>' only in the library):" >&2
    c++filt <<<"$diff_output" | grep '^[<>]' >&2
    echo "If the change is meant, run: bash tools/check-symbols.sh --update" >&2
    exit 1
fi
echo "exported symbols match $list ($(wc -l <"$list"))"
