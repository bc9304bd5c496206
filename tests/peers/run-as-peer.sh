#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Runs one real-peer test binary as the test user of tests/peers/setup.sh.
#
#   run-as-peer.sh [--as KEY] [--lib FILE]... [--bin FILE]... [--stub FILE] -- TEST [ARGS...]
#
# As root: copies TEST, each library and each further program (--bin, for a
# TEST that runs helpers of its own from its directory) into the run
# directory of the set-up
# and the stub to both of its stub paths (all root-owned, so the test users
# can run but not change them, and so that a checkout that other users cannot
# enter does not matter), runs TEST with ARGS as the test user, and removes
# the copies again. With --as KEY (user6, say) the test runs as the user that
# peers.conf names under KEY instead, and reads a copy of peers.conf
# without the passwords of the other users. The exit status is the test's own; 77 means skipped (no
# set-up, or not root), except with CI=true, where that is a failure (1).
# A test that leaves processes of the test users behind fails, and those
# processes are stopped.
set -uo pipefail

readonly SKIP=77
# How long the test users' processes may take to end once the test is done,
# and how long a stopped one may take to go, in polls of 50 ms.
readonly LEFTOVER_POLLS=60
readonly STOP_POLLS=40

me=${0##*/}

say() { printf '%s: %s\n' "$me" "$*" >&2; }

usage() {
    printf 'Usage: %s [--as KEY] [--lib FILE]... [--bin FILE]... [--stub FILE] -- TEST [ARGS...]\n' "$me" >&2
    exit 2
}

# Without a set-up the test cannot run: a skip, except in CI, which must
# really run it.
cannot_run() {
    if [ "${CI:-}" = true ]; then
        say "cannot run the real-peer test: $* (CI=true: this is a failure)"
        exit 1
    fi
    say "SKIP: $*"
    exit $SKIP
}

conf_get() {
    sed -n "s/^$1=//p" "$CONF" | tail -n 1
}

# pid:starttime of every live process whose real or effective user is one of
# the test users; the start time tells a reused pid apart.
peer_processes() {
    local pid stat
    local -a fields
    for pid in $(ps -U "$PEER_USERS" -u "$PEER_USERS" -o pid=); do
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
        # The fields after the command name: state first, start time 20th.
        read -ra fields <<<"${stat##*) }"
        [ "${fields[0]}" != Z ] || continue
        printf '%s:%s\n' "$pid" "${fields[19]}"
    done | sort
}

# Processes of the test users that were not there before the test.
leftovers() {
    comm -13 "$BEFORE" <(peer_processes)
}

# Stops those processes by pid: politely first, then for good.
stop_leftovers() {
    local entry i
    for entry in $(leftovers); do
        kill -TERM "${entry%%:*}" 2>/dev/null
    done
    for ((i = 0; i < STOP_POLLS; i++)); do
        [ -n "$(leftovers)" ] || return 0
        sleep 0.05
    done
    for entry in $(leftovers); do
        kill -KILL "${entry%%:*}" 2>/dev/null
    done
}

# Gives the user whose password a test changes the one in the set-up again,
# however the test ended. printf is a builtin: the password appears in no
# argument list.
# shellcheck disable=SC2317 # called by the trap
restore_password() {
    local password
    password=$(conf_get password5)
    [ -n "$USER5" ] && [ -n "$password" ] && getent passwd "$USER5" >/dev/null || return 0
    printf '%s:%s\n' "$USER5" "$password" | chpasswd
}

clean_run_dir() {
    find "$RUN_DIR" -mindepth 1 -delete
}

# Copies FILE to DEST through a temporary name and a rename, so that a
# program that runs DEST at this moment is not disturbed.
put_copy() {
    local file=$1 dest=$2 mode=$3 tmp
    tmp=$(mktemp "$dest.XXXXXX") || return 1
    if ! cp -L "$file" "$tmp" || ! chmod "$mode" "$tmp" || ! mv -f "$tmp" "$dest"; then
        rm -f "$tmp"
        return 1
    fi
}

libs=()
bins=()
stub=
as_key=user1
while [ $# -gt 0 ]; do
    case $1 in
    --as) [ $# -ge 2 ] || usage; as_key=$2; shift 2 ;;
    --lib) [ $# -ge 2 ] || usage; libs+=("$2"); shift 2 ;;
    --bin) [ $# -ge 2 ] || usage; bins+=("$2"); shift 2 ;;
    --stub) [ $# -ge 2 ] || usage; stub=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
    esac
done
[ $# -ge 1 ] || usage
test_binary=$1
shift

[ "$(id -u)" -eq 0 ] || cannot_run "needs root, to copy the test into root-owned directories and run it as the test user"

CONF=${VELTOSU_PEERS_CONF:-/etc/veltosu-peers/peers.conf}
[ -r "$CONF" ] || cannot_run "no real-peer set-up ($CONF is missing); run tests/peers/setup.sh --yes as root on a disposable machine"
# Root copies to and empties the directories it names: only root may write it.
if [ "$(stat -L -c %u "$CONF")" != 0 ] || [ -n "$(find -L "$CONF" -perm /022)" ]; then
    say "$CONF must belong to root and be writable by root only"
    exit 1
fi

USER1=$(conf_get user1)
USER2=$(conf_get user2)
RUN_DIR=$(conf_get run_dir)
STUB_PTY=$(conf_get stub_pty)
STUB_NOPTY=$(conf_get stub_nopty)
# A user whose password a test changes; older set-ups have none.
USER5=$(conf_get user5)
for var in USER1 USER2 RUN_DIR STUB_PTY STUB_NOPTY; do
    [ -n "${!var}" ] || cannot_run "$CONF has no ${var,,}; run tests/peers/setup.sh --yes again"
done
for user in "$USER1" "$USER2"; do
    getent passwd "$user" >/dev/null || cannot_run "the test user $user does not exist; run tests/peers/setup.sh --yes again"
done
# The run directory is emptied below: only a root-owned directory of its own.
case $RUN_DIR in /?*/?*) ;; *) cannot_run "$CONF: run_dir $RUN_DIR is not a directory of its own" ;; esac
for dir in "$RUN_DIR" "${STUB_PTY%/*}" "${STUB_NOPTY%/*}"; do
    if [ ! -d "$dir" ] || [ "$(stat -c %u "$dir")" != 0 ]; then
        cannot_run "$dir is missing or not owned by root; run tests/peers/setup.sh --yes again"
    fi
done
[[ $as_key =~ ^user[0-9]+$ ]] || { say "--as takes a user key of peers.conf (user1, user6, ...), not $as_key"; exit 2; }
RUN_AS=$(conf_get "$as_key")
if [ -z "$RUN_AS" ] || ! getent passwd "$RUN_AS" >/dev/null; then
    cannot_run "$CONF names no existing $as_key; run tests/peers/setup.sh --yes again"
fi
PEER_USERS=$USER1,$USER2
for key in user5 user6 user7 user8; do
    user=$(conf_get "$key")
    [ -z "$user" ] || ! getent passwd "$user" >/dev/null || PEER_USERS+=,$user
done
home1=$(getent passwd "$USER1" | cut -d: -f6)
home_as=$(getent passwd "$RUN_AS" | cut -d: -f6)

[ -x "$test_binary" ] || { say "no test binary $test_binary"; exit 1; }
for lib in "${libs[@]}"; do
    [ -r "$lib" ] || { say "no library $lib"; exit 1; }
done
for bin in "${bins[@]}"; do
    [ -x "$bin" ] || { say "no program $bin"; exit 1; }
done
if [ -z "$stub" ]; then
    say "note: no --stub given (the stub program is not built yet): $STUB_PTY and $STUB_NOPTY are left as they are"
elif [ ! -x "$stub" ]; then
    say "no stub program $stub"
    exit 1
fi

# One real-peer test at a time: they share the run directory, the stub
# copies and the test users, whose processes are counted afterwards.
exec 9<"$RUN_DIR"
flock 9

BEFORE=$(mktemp)
child=
# shellcheck disable=SC2317 # called by the trap
finish() {
    if [ -n "$child" ]; then
        kill -TERM "$child" 2>/dev/null
        wait "$child"
        # Interrupted: what the test started goes too.
        stop_leftovers
    fi
    clean_run_dir
    restore_password
    rm -f "$BEFORE"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

clean_run_dir
name=${test_binary##*/}
put_copy "$test_binary" "$RUN_DIR/$name" 0755 || { say "cannot copy $test_binary to $RUN_DIR"; exit 1; }
for lib in "${libs[@]}"; do
    put_copy "$lib" "$RUN_DIR/${lib##*/}" 0644 || { say "cannot copy $lib to $RUN_DIR"; exit 1; }
done
for bin in "${bins[@]}"; do
    put_copy "$bin" "$RUN_DIR/${bin##*/}" 0755 || { say "cannot copy $bin to $RUN_DIR"; exit 1; }
done
# Copies for sudo's settings of other machines, where the set-up made them.
STUB_OTHERS=()
for key in stub_lecture stub_feedback stub_nocolon; do
    dest=$(conf_get "$key")
    if [ -n "$dest" ] && [ -d "${dest%/*}" ] && [ "$(stat -c %u "${dest%/*}")" = 0 ]; then
        STUB_OTHERS+=("$dest")
    fi
done
if [ -n "$stub" ]; then
    for dest in "$STUB_PTY" "$STUB_NOPTY" "${STUB_OTHERS[@]}"; do
        put_copy "$stub" "$dest" 0755 || { say "cannot copy $stub to $dest"; exit 1; }
    done
fi
# Every test binary meets the private sshd as a host it has not seen yet.
# shellcheck disable=SC2016 # expanded by the user's shell
runuser -u "$USER1" -- sh -c ': >"$1"' sh "$home1/.ssh/known_hosts" ||
    { say "cannot empty $home1/.ssh/known_hosts"; exit 1; }

# Another user than the first reads only its own password of the set-up.
conf_for_test=
if [ "$as_key" != user1 ]; then
    own=password${as_key#user}
    conf_for_test=$RUN_DIR/peers.conf
    withheld=$(sed -n 's/^\(password[0-9]*\|root_password\)=.*/\1/p' "$CONF" | grep -vx "$own" | sort -u | paste -sd' ')
    old_umask=$(umask)
    umask 077
    if ! { grep -Ev "^(password[0-9]*|root_password)=" "$CONF"; grep "^$own=" "$CONF"
           printf 'withheld=%s\n' "$withheld"; } >"$conf_for_test" ||
       ! chgrp "$(id -gn "$RUN_AS")" "$conf_for_test" || ! chmod 0640 "$conf_for_test"; then
        say "cannot write $conf_for_test"
        exit 1
    fi
    umask "$old_umask"
fi

# A clean environment for the test user: nothing of root's session (runtime
# and temporary directories, display) that the test user could not use.
env=(
    "HOME=$home_as" "USER=$RUN_AS" "LOGNAME=$RUN_AS" "SHELL=/bin/bash"
    "PATH=/usr/local/bin:/usr/bin:/bin"
    "LD_LIBRARY_PATH=$RUN_DIR"
)
for var in $(compgen -e); do
    case $var in
    CI | VELTOSU_PEERS_CONF | TERM | LANG | LANGUAGE | LC_* | TZ | QT_* | QTEST_* | \
    ASAN_OPTIONS | UBSAN_OPTIONS | LSAN_OPTIONS)
        env+=("$var=${!var}") ;;
    esac
done
[ -z "$conf_for_test" ] || env+=("VELTOSU_PEERS_CONF=$conf_for_test")

peer_processes >"$BEFORE"
cd "$RUN_DIR" || exit 1
runuser -u "$RUN_AS" -- /usr/bin/env -i "${env[@]}" "$RUN_DIR/$name" "$@" &
child=$!
wait "$child"
status=$?
child=

# What the test started may take a moment to notice that its terminal closed.
for ((i = 0; i < LEFTOVER_POLLS; i++)); do
    [ -n "$(leftovers)" ] || break
    sleep 0.05
done
left=$(leftovers)
if [ -n "$left" ]; then
    say "FAIL: the test left processes of $PEER_USERS running; stopping them:"
    ps -o pid,user,ruser,stat,args -p "$(printf '%s\n' "$left" | cut -d: -f1 | paste -sd,)" >&2
    stop_leftovers
    exit 1
fi
exit "$status"
