#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Checks that every tracked source file names its licence in its first lines
# (an SPDX-License-Identifier of LGPL-2.1-or-later or GPL-2.0-or-later).
#
#   bash tools/check-spdx.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bad=0
while IFS= read -r file; do
    case $file in
    LICENSE | LICENSES/* | *.md | .gitignore | src/veltosu.symbols | cmake/debian-copyright | tests/veltosud/fuzz-seeds/* | tests/fuzz/seeds/* | debian/* | docs/man/*.[0-9]) continue ;;
    esac
    if ! head -n 3 "$file" | grep -Eq 'SPDX-License-Identifier: (LGPL-2\.1-or-later|GPL-2\.0-or-later)'; then
        echo "no SPDX licence identifier in the first lines of $file" >&2
        bad=1
    fi
done < <(git ls-files)
exit $bad
