#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Times a `veltosu --keep` run of `true` through sudo once the daemon keeps
# the password, against direct runs with the password typed on a terminal by
# pty_password: plain `sudo true`, and `veltosu` without --keep. Then, by
# turns, a VeltoSu::Job of `true` with the kept password, from start() to
# finished(), against `sudo -n true` with a valid timestamp (job_keep_bench):
# for those, sudo keeps timestamps for the test user while they run (a
# drop-in in /etc/sudoers.d, removed again), under the real-peer tests' lock.
#
#   bench/keep_bench.sh [BUILD_DIR] [RUNS]      (as root, after tests/peers/setup.sh)
#
# The kept runs are given a wrong password to type, so a run that asked
# would fail rather than be timed.
#
# Runs as the test user of the real-peer set-up, with a private runtime and
# configuration directory; the daemon it starts is stopped by its pid.
set -euo pipefail

build=$(realpath "${1:-build}")
runs=${2:-20}
conf=${VELTOSU_PEERS_CONF:-/etc/veltosu-peers/peers.conf}
[ "$(id -u)" -eq 0 ] || { echo "keep_bench: run as root (it runs the test as the peer test user)" >&2; exit 1; }
[ -r "$conf" ] || { echo "keep_bench: no $conf; run tests/peers/setup.sh --yes first" >&2; exit 1; }
user=$(sed -n 's/^user1=//p' "$conf")
password=$(sed -n 's/^password1=//p' "$conf")
for f in bench/pty_password bench/job_keep_bench src/veltosu src/veltosud/veltosud src/veltosu_stub; do
    [ -x "$build/$f" ] || { echo "keep_bench: $build/$f is missing; build first" >&2; exit 1; }
done

# One at a time with the real-peer tests, which share the test user (and
# rely on sudo asking every time, which the last rows change).
exec 9<"$(sed -n 's/^run_dir=//p' "$conf")"
flock 9

work=$(mktemp -d)
dropin=/etc/sudoers.d/zz-veltosu-keep-bench
daemon_pid() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(cat "$p/comm" 2>/dev/null)" = veltosud ] &&
            tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qx "XDG_RUNTIME_DIR=$work/run" &&
            echo "${p#/proc/}"
    done
    return 0
}
cleanup() {
    local pid i
    for pid in $(daemon_pid); do kill "$pid" 2>/dev/null || true; done
    # It closes the ssh connection it shares through a socket in $work/run.
    for ((i = 0; i < 30; i++)); do
        [ -z "$(daemon_pid)" ] && break
        sleep 0.1
    done
    rm -f "$dropin" "$dropin.new"
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/run" "$work/config"
chmod 0700 "$work/run"
printf '[super-user-command]\nsuper-user-command=sudo\nveltosu_stub_path=%s\n' "$build/src/veltosu_stub" \
    >"$work/config/veltoglobals"
chown -R "$user" "$work"

typed=$password
as_user() {
    runuser -u "$user" -- env -i HOME="$work" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
        DISPLAY=:4791 XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config" \
        VELTOSUD_PROGRAM="$build/src/veltosud/veltosud" PTY_PASSWORD="$typed" VELTOSU_BENCH_PASSWORD="$password" "$@"
}
typist="$build/bench/pty_password"

first_sudo=$(as_user "$typist" -n "$runs" - sudo -u root true)
printf 'sudo true, password typed:            %s\n' "$first_sudo"
first_veltosu=$(as_user "$typist" -n "$runs" - "$build/src/veltosu" -u root -- true)
printf 'veltosu -- true, password typed:      %s\n' "$first_veltosu"
ms_of() { sed -n 's/^median \([0-9.]*\) ms.*/\1/p' <<<"$1"; }
awk -v a="$(ms_of "$first_veltosu")" -v b="$(ms_of "$first_sudo")" \
    'BEGIN { printf "first run, ratio to the minimal driver: %.2f\n", a / b }'
as_user "$typist" -n 1 - "$build/src/veltosu" --keep -u root -- true >/dev/null # the daemon keeps it now
printf 'veltosu --keep -- true, kept:         '
typed=not-the-password # a prompt now would fail the run: the kept password must answer
as_user "$typist" -n "$runs" - "$build/src/veltosu" --keep -u root -- true

# The job against sudo with a valid timestamp. The set-up's sudoers asks
# every time; while this runs, the last word on timestamps is ours.
printf 'Defaults:%s timestamp_timeout=10, timestamp_type=global\n' "$user" >"$dropin.new"
chmod 0440 "$dropin.new"
visudo -cqf "$dropin.new" && mv "$dropin.new" "$dropin"
as_user "$build/bench/job_keep_bench" "$runs"

# A second kept run on the stub that the daemon keeps, against sudo with a
# valid timestamp and doas with persist, by turns, each timed in one shell
# on one terminal (doas keeps its persist for the shell that ran it). The
# three run with their input and output away from the terminal, as the
# kept stub takes only such a run (a command on a terminal keeps it).
user2=$(sed -n 's/^user2=//p' "$conf")
if ! grep -qE "^permit persist $user as $user2\$" /etc/doas.conf; then
    echo "keep_bench: /etc/doas.conf has no persist rule for $user as $user2; run tests/peers/setup.sh --yes" >&2
    exit 1
fi
rounds=${KEPT_ROUNDS:-30}
cat >"$work/rounds.sh" <<'ROUNDS'
quiet() { "$@" </dev/null >/dev/null 2>&1; }
# The password is typed once for each, here: then none asks again.
sudo -u root true && doas -u "$1" true || exit 1
quiet "$2" --keep -u root -- true || exit 1
for ((i = 0; i < $3; i++)); do
    a=$EPOCHREALTIME; quiet "$2" --keep -u root -- true || exit 1
    b=$EPOCHREALTIME; quiet sudo -n -u root true || exit 1
    c=$EPOCHREALTIME; quiet doas -n -u "$1" true || exit 1
    d=$EPOCHREALTIME
    echo "$a $b $c $d" >>"$4"
done
ROUNDS
chown "$user" "$work/rounds.sh"
typed=$password
as_user "$typist" -n 1 - bash "$work/rounds.sh" "$user2" "$build/src/veltosu" "$rounds" "$work/rounds" >/dev/null
[ "$(wc -l <"$work/rounds")" -eq "$rounds" ] || { echo "keep_bench: a kept round failed" >&2; exit 1; }
awk '{ print ($2 - $1) * 1000 >"'"$work"'/r_kept"; print ($3 - $2) * 1000 >"'"$work"'/r_sudo";
       print ($4 - $3) * 1000 >"'"$work"'/r_doas" }' "$work/rounds"
med() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR) printf "%.2f", v[int((NR + 1) / 2)] }'; }
r_kept=$(med "$work/r_kept")
r_sudo=$(med "$work/r_sudo")
r_doas=$(med "$work/r_doas")
printf 'veltosu --keep -- true, kept stub:    %s ms (median of %s rounds)\n' "$r_kept" "$rounds"
printf 'sudo -n true, valid timestamp:        %s ms\n' "$r_sudo"
printf 'doas -n true, persist:                %s ms\n' "$r_doas"
awk -v k="$r_kept" -v s="$r_sudo" -v d="$r_doas" 'BEGIN {
    printf "ratio to sudo'"'"'s timestamp: %.2f (goal: at most 1.0)\n", k / s
    printf "ratio to doas persist:     %.2f (goal: at most 1.5)\n", k / d }'

# Through ssh, by turns: a second kept run, which goes through the
# connection that the first one left open, against ssh itself on an open
# master of its own (ControlPath), each timed by the typist on a terminal.
host=$(sed -n 's/^ssh_host=//p' "$conf")
user2=$(sed -n 's/^user2=//p' "$conf")
typed=$(sed -n 's/^password2=//p' "$conf")
master=$work/run/bench-master
as_user "$typist" -n 1 - "$build/src/veltosu" --keep --host "$host" -u "$user2" -- true >/dev/null
as_user "$typist" -n 1 - ssh -o ControlMaster=yes -o ControlPath="$master" -o ControlPersist=600 \
    -l "$user2" "$host" true >/dev/null
typed=not-the-password # neither side may ask now
one_run() { as_user "$typist" -n 1 - "$@" | sed -n 's/^median \([0-9.]*\) ms.*/\1/p'; }
: >"$work/kept" && : >"$work/ssh"
for ((i = 0; i < runs; i++)); do
    if ((i % 2)); then
        one_run ssh -o ControlPath="$master" -l "$user2" "$host" true >>"$work/ssh"
        one_run "$build/src/veltosu" --keep --host "$host" -u "$user2" -- true >>"$work/kept"
    else
        one_run "$build/src/veltosu" --keep --host "$host" -u "$user2" -- true >>"$work/kept"
        one_run ssh -o ControlPath="$master" -l "$user2" "$host" true >>"$work/ssh"
    fi
done
as_user ssh -o ControlPath="$master" -O exit -l "$user2" "$host" 2>/dev/null || true
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
kept=$(median "$work/kept")
plain=$(median "$work/ssh")
[ "$(wc -l <"$work/kept")" -eq "$runs" ] && [ "$(wc -l <"$work/ssh")" -eq "$runs" ] ||
    { echo "keep_bench: a run through ssh failed" >&2; exit 1; }
printf 'ssh, kept run through the shared connection:  %s ms (median of %s)\n' "$kept" "$runs"
printf 'ssh -o ControlPath=... HOST true, open master: %s ms (median of %s)\n' "$plain" "$runs"
awk -v a="$kept" -v b="$plain" 'BEGIN { printf "ratio of the medians:                          %.2f (goal: at most 1.2)\n", a / b }'
