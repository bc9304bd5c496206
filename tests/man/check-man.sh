#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# A manual page renders without warnings and agrees with the program's
# --help: the same long options, and every exit status that --help names.
#   check-man.sh PAGE [PROGRAM]     (without PROGRAM: only the rendering)
set -eu
page=$1
program=${2:-}
command -v man >/dev/null || { echo "SKIP: man is not installed"; exit 77; }

warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
    printf 'FAIL: %s renders with warnings:\n%s\n' "$page" "$warnings" >&2
    exit 1
fi

[ -n "$program" ] || { echo "PASS: $page renders without warnings"; exit 0; }
help=$("$program" --help)
fail=0
# Long options at the start of --help's option lines, and those the page
# gives in its OPTIONS section (written \-\-name).
from_help=$(printf '%s\n' "$help" | sed -n 's/^ *\(-[a-zA-Z], \)\{0,1\}--\([a-z][a-z-]*\).*/\2/p' | sort -u)
from_page=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | grep '^\.[BI]' \
    | grep -o '\\-\\-[a-z][a-z\\-]*' | sed 's/\\-/-/g; s/^--//' | sort -u)
for option in $from_help; do
    printf '%s\n' "$from_page" | grep -qx -- "$option" || { echo "FAIL: --$option of --help is not in $page" >&2; fail=1; }
done
for option in $from_page; do
    printf '%s\n' "$from_help" | grep -qx -- "$option" || { echo "FAIL: --$option of $page is not in --help" >&2; fail=1; }
done
# Exit statuses that --help lists (numbers of two or three digits that begin a line).
statuses=$(printf '%s\n' "$help" | sed -n '/Exit status/,/^$/p' | sed -n 's/^ *\([0-9]\{2,3\}\) .*/\1/p' | sort -u)
for status in $statuses; do
    sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$page" | grep -qx "\.B $status" \
        || { echo "FAIL: exit status $status of --help is not in $page" >&2; fail=1; }
done
[ $fail -eq 0 ] && echo "PASS: $page agrees with $program --help"
exit $fail
