#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Runs the stub's and the daemon's tests under valgrind's memcheck; for the
# stub's, every program of ours that they start (the stub and its watcher,
# the fixtures) is traced as well, system programs (sh, xauth, ...) not. A memory error or a definite leak in any of them, a failing test,
# or a descriptor that the stub or the daemon opened and left open at exit
# fails the run. The logs stay in the build directory.
#
# Usage: tests/valgrind/run-memcheck.sh      (takes some minutes)
# Environment: BUILD_DIR (default: build in the source tree)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}

command -v valgrind >/dev/null || { echo "run-memcheck.sh: valgrind is not installed" >&2; exit 2; }
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j 8 >/dev/null

logs="$build/memcheck"
rm -rf "$logs"
mkdir -p "$logs"
# The stub writes its log after switching to the target user.
chmod 1777 "$logs"

failed=0
# run NAME TRACE PROGRAM ARGS...: TRACE says whether the programs it starts
# are traced too.
run() {
    name=$1
    trace=$2
    shift 2
    printf '%s: ' "$name"
    if valgrind --tool=memcheck --error-exitcode=1 --track-fds=yes \
        --leak-check=full --errors-for-leak-kinds=definite \
        --trace-children="$trace" --trace-children-skip='/bin/*,/usr/*,/sbin/*' \
        --suppressions="$here/qt.supp" --log-file="$logs/$name.%p.log" "$@" >"$logs/$name.out" 2>&1; then
        echo passed
    else
        echo "FAILED (see $logs/$name.out)"
        failed=1
    fi
}

t="$build/tests"
run tst_stub yes "$t/stub/tst_stub"
run tst_stubrun yes "$t/stub/tst_stubrun"
# It switches to the real-peer set-up's users: one such test at a time.
peers_run_dir=$(sed -n 's/^run_dir=//p' "${VELTOSU_PEERS_CONF:-/etc/veltosu-peers/peers.conf}" 2>/dev/null || true)
if [ -n "$peers_run_dir" ] && [ -d "$peers_run_dir" ] && command -v flock >/dev/null; then
    exec 9<"$peers_run_dir"
    flock 9
fi
run tst_stubidentity yes "$t/stub/tst_stubidentity"
exec 9<&-
run replay_stubparse no "$t/fuzz/replay_stubparse" "$root/tests/fuzz/seeds/stubparse"
run replay_stubescape no "$t/fuzz/replay_stubescape" "$root/tests/fuzz/seeds/stubescape"
# The daemon's parts in the test process; the daemon program's own tests
# watch its process id, descriptors and signals, which valgrind changes.
run tst_lexer no "$t/veltosud/tst_lexer"
run tst_connectionhandler no "$t/veltosud/tst_connectionhandler"
run tst_veltosuclient no "$t/veltosud/tst_veltosuclient"
run tst_veltosud no "$t/veltosud/tst_veltosud"
run replay_lexer no "$t/fuzz/replay_lexer" "$root/tests/veltosud/fuzz-seeds"

# Errors of every traced process, also of those whose status nobody checks
# (a process that went on to exec a system program has no summary).
bad=$(grep -l -E 'ERROR SUMMARY: [1-9]' "$logs"/*.log || true)
if [ -n "$bad" ]; then
    echo "memory errors in:" $bad
    failed=1
fi
# Descriptors that the stub or the daemon opened and left open at exit;
# those they inherited (from a test, or valgrind's logs) are not theirs.
for log in $(grep -l -E '^==[0-9]+== Command: .*/(veltosu_stub|veltosud)( |$)' "$logs"/*.log); do
    left=$(awk '/== Open (file descriptor|AF_)/ { open = $0; next }
                open != "" { if ($0 !~ /inherited from parent/) print open; open = "" }' "$log")
    if [ -n "$left" ]; then
        echo "descriptors left open in $log:"
        echo "$left"
        failed=1
    fi
done
exit $failed
