#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Builds the Debian packages libveltosu1, libveltosu-dev and veltosu from
# the tree, for the prefix /usr, into BUILD_DIR (default build-deb).
#
#   bash tools/build-deb.sh        prints the paths of the .deb files
#
# Needs cmake, dpkg-dev (dpkg-shlibdeps) and what building needs; with
# doxygen installed the API documentation goes into libveltosu-dev.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-deb}

cmake -S "$top" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=OFF -DVELTOSU_DEBIAN_PACKAGE=ON >/dev/null
cmake --build "$build" -j"$(($(nproc) < 8 ? $(nproc) : 8))" >/dev/null
if command -v doxygen >/dev/null; then
    cmake --build "$build" --target docs >/dev/null
fi
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/*.deb
