#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Checks that every tracked source file names its licence in its first lines
# (an SPDX-License-Identifier of LGPL-2.1-or-later or GPL-2.0-or-later), and
# that debian/copyright gives each file that names one the same licence.
#
#   bash tools/check-spdx.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The Files paragraphs of debian/copyright, one a line: the licence, then
# the patterns.
mapfile -t paragraphs < <(awk '
    BEGIN { RS = "" }
    /(^|\n)Files:/ {
        files = ""; licence = ""; in_files = 0
        n = split($0, lines, "\n")
        for (i = 1; i <= n; i++) {
            line = lines[i]
            if (line ~ /^Files:/) { sub(/^Files:[ \t]*/, "", line); files = line; in_files = 1 }
            else if (in_files && line ~ /^[ \t]/) files = files " " line
            else {
                in_files = 0
                if (line ~ /^License:/) { sub(/^License:[ \t]*/, "", line); licence = line }
            }
        }
        gsub(/[ \t]+/, " ", files)
        print licence " " files
    }' debian/copyright)

# The licence that debian/copyright gives FILE: that of the last paragraph
# with a pattern that matches it (where * matches a slash too).
copyright_licence() {
    local line pattern licence=
    local -a words
    for line in "${paragraphs[@]}"; do
        read -ra words <<<"$line"
        for pattern in "${words[@]:1}"; do
            # shellcheck disable=SC2053 # a pattern
            if [[ $1 == $pattern ]]; then
                licence=${words[0]}
                break
            fi
        done
    done
    printf '%s\n' "$licence"
}

bad=0
while IFS= read -r file; do
    spdx=$(head -n 5 "$file" | sed -n 's/.*SPDX-License-Identifier: \([A-Za-z0-9.+-]*\).*/\1/p' | head -n 1)
    if [[ -n $spdx && $(copyright_licence "$file") != "$spdx" ]]; then
        echo "debian/copyright gives $file the licence $(copyright_licence "$file"), its SPDX line $spdx" >&2
        bad=1
    fi
    case $file in
    LICENSE | LICENSES/* | *.md | .gitignore | src/veltosu.symbols | tests/veltosud/fuzz-seeds/* | tests/fuzz/seeds/* | debian/* | docs/man/*.[0-9]) continue ;;
    esac
    if ! head -n 3 "$file" | grep -Eq 'SPDX-License-Identifier: (LGPL-2\.1-or-later|GPL-2\.0-or-later)'; then
        echo "no SPDX licence identifier in the first lines of $file" >&2
        bad=1
    fi
done < <(git ls-files)
exit $bad
