#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Compares the symbols that the shared library exports with the list kept in
# src/veltosu.symbols and with the Debian symbols file
# debian/libveltosu1.symbols, so that a change to the ABI is a decision.
#
#   bash tools/check-symbols.sh [LIBRARY]            (default build/src/libveltosu.so)
#   bash tools/check-symbols.sh --update [LIBRARY]   rewrites both lists from LIBRARY
#
# After adding or changing public API, build and run it with --update, read
# the diff and commit the lists with the change. In the Debian file a symbol
# keeps the version that first had it; a new one gets the project's version.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
list=$top/src/veltosu.symbols
debian_list=$top/debian/libveltosu1.symbols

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

# The demangled names in the Debian symbols file, one a line.
debian_names() {
    sed -n 's/^ (c++)"\(.*\)@Base" .*/\1/p' "$debian_list" | LC_ALL=C sort -u
}

# The Debian symbols file for the exported symbols, with the versions that
# the present file gives them.
debian_symbols() {
    local soname version
    soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
    version=$(sed -n 's/^project(VeltoSu VERSION \([^ )]*\).*/\1/p' "$top/CMakeLists.txt")
    echo "$soname libveltosu${soname##*.so.} #MINVER#"
    echo "* Build-Depends-Package: libveltosu-dev"
    exported | c++filt | LC_ALL=C sort -u |
        awk -v version="$version" -v old="$debian_list" '
            BEGIN {
                while ((getline line < old) > 0) {
                    if (match(line, /^ \(c\+\+\)".*@Base" /)) {
                        name = substr(line, 8, RLENGTH - 14)
                        since[name] = substr(line, RLENGTH + 1)
                    }
                }
            }
            { printf " (c++)\"%s@Base\" %s\n", $0, ($0 in since) ? since[$0] : version }'
}

# Tells the difference of two sorted lists, '<' only in the list FILE.
differ() {
    local file=$1 diff_output=$2
    echo "The library's exported symbols differ from $file" >&2
    echo "('<' only in the list, '>' only in the library):" >&2
    c++filt <<<"$diff_output" | grep '^[<>]' >&2
}

if $update; then
    exported >"$list"
    debian_symbols >"$debian_list.new"
    mv "$debian_list.new" "$debian_list"
    echo "wrote $(wc -l <"$list") symbols to $list and $debian_list"
    exit 0
fi

bad=false
if ! diff_output=$(diff <(LC_ALL=C sort -u "$list") <(exported)); then
    differ "$list" "$diff_output"
    bad=true
fi
if ! diff_output=$(diff <(debian_names) <(exported | c++filt | LC_ALL=C sort -u)); then
    differ "$debian_list" "$diff_output"
    bad=true
fi
if $bad; then
    echo "If the change is meant, run: bash tools/check-symbols.sh --update" >&2
    exit 1
fi
echo "exported symbols match $list and $debian_list ($(wc -l <"$list"))"
