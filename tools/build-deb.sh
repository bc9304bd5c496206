#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Builds the Debian source package and the binary packages from the tree
# with dpkg-buildpackage (unsigned), into BUILD_DIR (default build-deb):
# libveltosu1, veltosu-helpers, libveltosu-dev, libveltosu-doc, veltosu and
# their -dbgsym packages, with the .dsc and .changes files beside them.
#
#   bash tools/build-deb.sh        prints the paths of the .deb files
#
# The files of a Git checkout that Git does not ignore are built, as they
# are in the work tree; elsewhere the whole tree but its build directories. The package's
# everyday tests run during the build unless DEB_BUILD_OPTIONS holds nocheck.
# Missing build dependencies are named with the command that installs them.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${BUILD_DIR:-$top/build-deb}

# Names the packages, the command to install them, and stops.
missing() {
    echo "Missing Debian packages for building the Debian packages: $*" >&2
    echo "Install them as root, then run this again:" >&2
    echo "    apt-get install --no-install-recommends $*" >&2
    exit 1
}

command -v dpkg-buildpackage >/dev/null || missing dpkg-dev
need=()
if ! unmet=$(cd "$top" && dpkg-checkbuilddeps 2>&1); then
    # "dpkg-checkbuilddeps: error: Unmet build dependencies: a (>= 1) b | c <!nocheck>":
    # the first of each choice, without versions and profiles.
    unmet=${unmet##*Unmet build dependencies: }
    unmet=$(sed -e 's/([^)]*)//g; s/<[^>]*>//g; s/\[[^]]*\]//g; s/:native//g; s/  */ /g; s/ | [^ ]*//g' <<<"$unmet")
    for p in $unmet; do
        [[ $p == debhelper-compat ]] && p=debhelper
        need+=("$p")
    done
fi
((${#need[@]} == 0)) || missing "${need[@]}"

# The changelog's upstream version is the project's.
version=$(cd "$top" && dpkg-parsechangelog -S Version)
upstream=${version%-*}
project=$(sed -n 's/^project(VeltoSu VERSION \([^ )]*\).*/\1/p' "$top/CMakeLists.txt")
if [[ $upstream != "$project" ]]; then
    echo "debian/changelog is at $version, the project (CMakeLists.txt) at $project:" >&2
    echo "add a changelog entry for $project-1 (dch -v $project-1)" >&2
    exit 1
fi

# A copy of the source in a folder of its own: dpkg-buildpackage writes its
# results beside the source folder, and the original tarball holds all but
# debian/.
rm -rf "$out"
src=$out/veltosu-$upstream
mkdir -p "$src"
if git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$top" && git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
        [[ -e $f || -L $f ]] && printf '%s\0' "$f"
    done | tar --null -T - -cf -) | tar -xf - -C "$src"
else
    tar -C "$top" --exclude=./.git --exclude='./build*' --exclude='./obj-*' -cf - . | tar -xf - -C "$src"
fi
tar -C "$out" --exclude="veltosu-$upstream/debian" --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$(cd "$top" && dpkg-parsechangelog -S Timestamp)" \
    -cJf "$out/veltosu_$upstream.orig.tar.xz" "veltosu-$upstream"

jobs=$(($(nproc) < 6 ? $(nproc) : 6))
(cd "$src" && dpkg-buildpackage -us -uc -j"$jobs" >"$out/build.log" 2>&1) || {
    tail -n 40 "$out/build.log" >&2
    echo "dpkg-buildpackage failed; the whole log is $out/build.log" >&2
    exit 1
}
ls "$out"/*.deb
