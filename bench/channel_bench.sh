#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Times the command's input and output through veltosu against sudo with a
# valid timestamp, side by side, by turns, and prints the medians and their
# ratios:
#   200 MB piped into `veltosu -- cat >/dev/null`   against `sudo cat`
#   `veltosu -- head -c 200000000 /dev/zero | cat`   against `sudo head ... | cat`
#   a VeltoSu::Job's 200 MB of output (job_output_bench) against the same
#   200 MB through `veltosu --host H -- cat`          against `ssh H cat` (a key)
# and first what a run costs before any byte moves: `veltosu -- true`
# against `sudo true`, with two rows that show where that goes (sudo on a
# terminal, and the CLI's loading without a run).
#
#   bench/channel_bench.sh [BUILD_DIR] [RUNS] [MEGABYTES]   (as root, after tests/peers/setup.sh)
#
# Runs as the test user of the real-peer set-up, under the real-peer tests'
# lock; while it runs, sudo keeps timestamps for that user (a drop-in in
# /etc/sudoers.d, removed again). The ssh row needs a key of that user that
# the set-up's sshd takes; without one it is skipped and says so, as it is
# with CHANNEL_BENCH_NO_SSH=1.
set -euo pipefail

build=$(realpath "${1:-build}")
runs=${2:-7}
bytes=$(( ${3:-200} * 1000000 ))
conf=${VELTOSU_PEERS_CONF:-/etc/veltosu-peers/peers.conf}
[ "$(id -u)" -eq 0 ] || { echo "channel_bench: run as root (it runs as the peer test user)" >&2; exit 1; }
[ -r "$conf" ] || { echo "channel_bench: no $conf; run tests/peers/setup.sh --yes first" >&2; exit 1; }
user=$(sed -n 's/^user1=//p' "$conf")
password=$(sed -n 's/^password1=//p' "$conf")
ssh_host=$(sed -n 's/^ssh_host=//p' "$conf")
for f in bench/job_output_bench bench/pty_driver src/veltosu src/veltosu_stub; do
    [ -x "$build/$f" ] || { echo "channel_bench: $build/$f is missing; build first" >&2; exit 1; }
done

exec 9<"$(sed -n 's/^run_dir=//p' "$conf")"
flock 9

work=$(mktemp -d)
chmod 0755 "$work"
dropin=/etc/sudoers.d/zz-veltosu-channel-bench
cleanup() {
    rm -f "$dropin" "$dropin.new"
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/config"
printf '[super-user-command]\nsuper-user-command=sudo\nveltosu_stub_path=%s\n' "$build/src/veltosu_stub" \
    >"$work/config/veltoglobals"
head -c "$bytes" /dev/zero >"$work/input"
chown -R "$user" "$work"
printf 'Defaults:%s timestamp_timeout=30, timestamp_type=global\n' "$user" >"$dropin.new"
chmod 0440 "$dropin.new"
visudo -cqf "$dropin.new" && mv "$dropin.new" "$dropin"

as_user() {
    runuser -u "$user" -- env -i HOME="$(getent passwd "$user" | cut -d: -f6)" PATH=/usr/local/bin:/usr/bin:/bin \
        LANG=C.UTF-8 XDG_CONFIG_HOME="$work/config" BUILD="$build" WORK="$work" BYTES="$bytes" HOST="$ssh_host" \
        bash -c "$1"
}
# A valid timestamp for every run, so that neither side is asked.
printf '%s\n' "$password" | as_user 'sudo -S -p "" -v'

# Microseconds that the shell line $1 takes as the test user.
# A run that fails ends the bench: its time would say nothing.
timed() {
    as_user "s=\$(date +%s%N); $1 || exit 1; e=\$(date +%s%N); echo \$(( (e - s) / 1000 ))"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# pair NAME OURS THEIRS: by turns, after one uncounted run of each.
pair() {
    local name=$1 ours=$2 theirs=$3 a b turn
    : >"$work/ours"
    : >"$work/theirs"
    for ((turn = -1; turn < runs; turn++)); do
        if ((turn % 2 == 0)); then
            a=$(timed "$ours"); b=$(timed "$theirs")
        else
            b=$(timed "$theirs"); a=$(timed "$ours")
        fi
        ((turn < 0)) && continue
        echo "$a" >>"$work/ours"
        echo "$b" >>"$work/theirs"
    done
    a=$(median <"$work/ours")
    b=$(median <"$work/theirs")
    awk -v name="$name" -v a="$a" -v b="$b" \
        'BEGIN { printf "%-44s %8.1f ms  against %8.1f ms  ratio %.2f\n", name, a / 1000, b / 1000, a / b }'
}

mb=$((bytes / 1000000))
echo "median of $runs runs each, $mb MB"
# What every run costs before any byte moves, for reading the rows below.
pair "start: veltosu -- true" \
    '"$BUILD/src/veltosu" -n -- true' \
    'sudo -n true'
# Where that start goes. Every run starts sudo on a terminal, where sudo
# (with use_pty) runs the command on a terminal of its own through a
# monitor process; the anchors have no terminal. And the CLI loads Qt
# before it does anything: --version starts no run.
pair "start: sudo -n true on a terminal" \
    '"$BUILD/bench/pty_driver" sudo -n true </dev/null >/dev/null' \
    'sudo -n true'
pair "start: veltosu --version (no run)" \
    '"$BUILD/src/veltosu" --version >/dev/null' \
    '/bin/true'
pair "piped into veltosu -- cat" \
    '"$BUILD/src/veltosu" -n -- cat <"$WORK/input" >/dev/null' \
    'sudo -n cat <"$WORK/input" >/dev/null'
pair "veltosu -- head | cat" \
    '"$BUILD/src/veltosu" -n -- head -c "$BYTES" /dev/zero | cat >/dev/null' \
    'sudo -n head -c "$BYTES" /dev/zero | cat >/dev/null'
pair "Job's output (head)" \
    '"$BUILD/bench/job_output_bench" "$BYTES"' \
    'sudo -n head -c "$BYTES" /dev/zero | cat >/dev/null'
# ssh with the set-up's key; its host key is taken for the bench's runs and
# the known hosts put back afterwards. The stub on the host is a copy the
# test user can run.
home=$(getent passwd "$user" | cut -d: -f6)
cp -p "$home/.ssh/known_hosts" "$work/known_hosts" 2>/dev/null || : >"$work/known_hosts"
restore_known_hosts() {
    cp "$work/known_hosts" "$home/.ssh/known_hosts" && chown "$user" "$home/.ssh/known_hosts"
}
trap 'restore_known_hosts; cleanup' EXIT
install -o "$user" -m 0755 "$build/src/veltosu_stub" "$work/veltosu_stub"
if [ -n "${CHANNEL_BENCH_NO_SSH:-}" ]; then
    echo "ssh: skipped (CHANNEL_BENCH_NO_SSH)"
elif as_user 'ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new "$HOST" true' >/dev/null 2>&1; then
    pair "piped into veltosu --host -- cat" \
        '"$BUILD/src/veltosu" -n --host "$HOST" --stub "$WORK/veltosu_stub" -u "$(id -un)" -- cat <"$WORK/input" >/dev/null' \
        'ssh "$HOST" cat <"$WORK/input" >/dev/null'
    pair "veltosu --host -- head | cat" \
        '"$BUILD/src/veltosu" -n --host "$HOST" --stub "$WORK/veltosu_stub" -u "$(id -un)" -- head -c "$BYTES" /dev/zero | cat >/dev/null' \
        'ssh "$HOST" head -c "$BYTES" /dev/zero | cat >/dev/null'
else
    echo "ssh: skipped: $user cannot reach $ssh_host with a key (ssh -o BatchMode=yes $ssh_host true fails)"
fi
