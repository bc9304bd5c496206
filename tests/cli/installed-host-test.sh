#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Run by installed-host.sh as the test user: veltosu --host from the
# installed layout under PREFIX reaches the private sshd on this machine,
# which has the same layout, and the host runs the stub from there, not the
# one on its PATH; --stub names another.
#   installed-host-test.sh PREFIX
set -eu
prefix=$1
conf=${VELTOSU_PEERS_CONF:-/etc/veltosu-peers/peers.conf}
get() { sed -n "s/^$1=//p" "$conf" | tail -n 1; }
host=$(get ssh_host)
user=$(get user1)
onpath=$(get stub_pty)
libdir=$(dirname "$(find "$prefix" -name libveltosu.so.1 | head -n 1)")

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# veltosu would ask about the host's key on a terminal, which this has not.
ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new -l "$user" "$host" true

# The command's shell is the stub's child.
run() {
    # shellcheck disable=SC2016 # for the far side's shell
    LD_LIBRARY_PATH=$libdir "$prefix/bin/veltosu" --host "$host" -u "$user" "$@" -c 'readlink /proc/$PPID/exe' </dev/null
}
got=$(run) || fail "veltosu --host exited with $?"
[ "$got" = "$prefix/libexec/veltosu/veltosu_stub" ] || fail "the host ran the stub at '$got'"
echo "PASS: the host ran the installed stub $got"
got=$(run --stub "$onpath") || fail "veltosu --host --stub exited with $?"
[ "$got" = "$onpath" ] || fail "with --stub, the host ran the stub at '$got'"
echo "PASS: with --stub, the host ran $got"
