#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Messages carry no source location in their text: Qt's message context has
# the file and line (QT_MESSAGELOGCONTEXT; QT_MESSAGE_PATTERN shows them),
# and the logging ends each message with its own newline. This rewrites the
# sources to match: it drops the VELTOSU_WHERE prefix and its definition,
# and the trailing newlines of the daemon's messages. Safe to run again,
# for example after merging a branch that still has them.
#
#   sh tools/drop-log-location.sh
set -eu
cd "$(dirname "$0")/.."

files=$(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp')
# shellcheck disable=SC2086
perl -0pi -e 's/[ \t]*<<[ \t]*VELTOSU_WHERE[ \t]*<</ <</g' $files
perl -0pi -e 's{^// The location prefix that most[^\n]*\n(?://[^\n]*\n)*#define VELTOSU_WHERE[^\n]*\n\n?}{}m' \
    src/veltosu_debug_p.h
# The daemon's messages: a final << "\n" goes, and so does a "\n" that ends
# a message's last string.
# shellcheck disable=SC2086
perl -0pi -e 's/\s*<<\s*"\\n"(\s*;)/$1/g; s/(qC\w+\(VELTOSUD_LOG\)(?:[^;"]|"(?:[^"\\]|\\.)*")*?"(?:[^"\\]|\\.)*?)\\n"(\s*;)/$1"$2/g' \
    $(git ls-files 'src/veltosud/*.cpp')
if grep -rn 'VELTOSU_WHERE' $files; then
    echo "VELTOSU_WHERE is still used in the lines above; edit them by hand" >&2
    exit 1
fi
