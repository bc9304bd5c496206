#!/bin/bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Prepares a disposable machine for the real-peer tests: two test users with
# random passwords, sudo and doas rights for the first, and a private sshd on
# 127.0.0.1. Run as root. It changes accounts and security settings, so it
# acts only with --yes or when CI=true; otherwise it shows what it would do.
set -euo pipefail

readonly CONF_DIR=/etc/veltosu-peers
readonly CONF=$CONF_DIR/peers.conf
readonly SSHD=/usr/sbin/sshd
readonly SSHD_CONFIG=$CONF_DIR/sshd_config
readonly SSHD_PID=$CONF_DIR/sshd.pid
readonly SSHD_LOG=$CONF_DIR/sshd.log
readonly HOST_KEY=$CONF_DIR/ssh_host_ed25519_key
readonly KEYS_DIR=$CONF_DIR/authorized_keys
readonly SUDOERS=/etc/sudoers.d/veltosu-peers
readonly DOAS_CONF=/etc/doas.conf
readonly OPT_DIR=/opt/veltosu-peers
readonly STUB_PTY=$OPT_DIR/pty/veltosu_stub
readonly STUB_NOPTY=$OPT_DIR/nopty/veltosu_stub
# Stub copies that sudo reaches with the settings of other machines: its
# lecture every time, asterisks as the password is typed, a prompt without
# a colon.
readonly STUB_LECTURE=$OPT_DIR/lecture/veltosu_stub
readonly STUB_FEEDBACK=$OPT_DIR/feedback/veltosu_stub
readonly STUB_NOCOLON=$OPT_DIR/nocolon/veltosu_stub
readonly RUN_DIR=$OPT_DIR/run
readonly USER1=veltotest1
readonly USER2=veltotest2
readonly GROUP2=veltogroup
readonly USER3=veltotest3 # a shell that refuses logins
readonly USER4=veltotest4 # a password that has expired
readonly USER5=veltotest5 # a password that a test changes (run-as-peer.sh puts it back)
readonly USER6=veltotest6 # a caller with no sudo or doas rules
readonly USER7=veltotest7 # a caller whose password holds bytes the terminal acts on
readonly USER8=veltotest8 # a target that pam_faillock has locked for su
readonly SSH_HOST=veltosu-peer
# A second private sshd that shows a banner before the password prompt,
# on 127.0.0.1 and on ::1 where the loopback device has it.
readonly BANNER_HOST=veltosu-banner
readonly BANNER_PID=$CONF_DIR/sshd_banner.pid
readonly BANNER_FILE=$CONF_DIR/banner
# A host alias whose port the tests listen on themselves and never answer.
readonly SILENT_HOST=veltosu-silent
# A third sshd that asks through keyboard-interactive PAM: the password,
# then for USER2 a one-time code (a tiny PAM module built here). sshd
# names its PAM service after the name it is started by.
readonly CODE_HOST=veltosu-code
readonly CODE_PROG=$OPT_DIR/sbin/veltosu-code
readonly CODE_PAM=/etc/pam.d/veltosu-code
readonly CODE_FILE=$CONF_DIR/code
readonly PAM_MODULE=$OPT_DIR/pam/pam_veltosu_code.so
PAM_MODULE_SOURCE=$(cd "$(dirname "$0")" && pwd)/pam/pam_veltosu_code.c
readonly PAM_MODULE_SOURCE
# A fourth sshd that only lets USER2 on to the main one: a ProxyJump host
# with a password of its own. HOP_HOST is the main sshd reached through it.
readonly JUMP_HOST=veltosu-jump
readonly HOP_HOST=veltosu-hop
# The main sshd with strict host-key checking in the client configuration.
readonly STRICT_HOST=veltosu-strict
# pam_faillock's record of USER8's failed logins, which keeps it locked.
readonly FAILLOCK_DIR=$CONF_DIR/faillock
readonly SU_PAM=/etc/pam.d/su
readonly SU_PAM_BEGIN="# veltosu-peers: begin (tests/peers/setup.sh locks $USER8 with pam_faillock)"
readonly SU_PAM_END="# veltosu-peers: end"
readonly PACKAGES=(sudo opendoas openssh-server openssh-client xauth xvfb weston wayland-utils locales
    gcc libpam0g-dev libpam-modules)
# Locales that the tests give the caller, beside C: the peers must still
# talk in C, the command in these.
readonly LOCALES=(de_DE.UTF-8 fr_FR.UTF-8)
# How long sshd may take to start or to stop, in polls of 50 ms.
readonly SSHD_POLLS=200

me=${0##*/}

say() { printf '%s: %s\n' "$me" "$*"; }
die() { printf '%s: error: %s\n' "$me" "$*" >&2; exit 1; }

usage() {
    cat <<EOF
Usage: $me [--yes]      set up this machine for the real-peer tests
       $me --stop       stop the private sshds that the set-up started
       $me --help

Run as root on a disposable machine. The set-up installs what is missing of
${PACKAGES[*]}, generates the locales ${LOCALES[*]}, creates the users $USER1 and $USER2 (and the group $GROUP2)
with random passwords, gives root a random password, lets $USER1 become
anyone through sudo and root through doas (asking for its password every
time), and starts a private sshd on 127.0.0.1 with its own host key. The
passwords and paths are written to $CONF (readable by $USER1).

Without --yes (and unless CI=true) it only shows what it would change.
Running it again is harmless: it keeps the passwords, keys and sshd port
that are already in place. --stop acts without --yes: it only stops the sshd
that the set-up started, by the process id in $SSHD_PID.
EOF
}

need_root() {
    [ "$(id -u)" -eq 0 ] || die "must run as root"
}

# The value of KEY in FILE, or nothing.
conf_get() {
    [ -r "$2" ] || return 0
    sed -n "s/^$1=//p" "$2" | tail -n 1
}

# Prints a new random password: letters and digits only, so that it passes
# through a terminal's line discipline unchanged.
random_password() {
    local pw
    pw=$(head -c 48 /dev/urandom | base64 -w 0 | tr -dc 'A-Za-z0-9')
    pw=${pw:0:24}
    [ ${#pw} -eq 24 ] || die "cannot make a random password"
    printf '%s' "$pw"
}

# The password kept in peers.conf under KEY if it is one this script made,
# otherwise a new one.
password_for() {
    local old
    old=$(conf_get "$1" "$CONF")
    if [[ $old =~ ^[A-Za-z0-9]{24}$ ]]; then
        printf '%s' "$old"
    else
        random_password
    fi
}

# The password of the seventh user, written with \xHH for its control bytes as
# peers.conf keeps it: letters and digits with the bytes that a terminal
# acts on in between (interrupt, XOFF, kill, word erase, suspend, erase,
# literal-next, end-of-file, XON, quit; not a carriage return, at which
# sudo ends a password). The one kept in peers.conf when it has that shape,
# otherwise a new one.
byte_password_for() {
    local old pw bytes=(03 13 15 17 1a 7f 16 04 11 1c) out='' i
    old=$(conf_get "$1" "$CONF")
    if [[ $old =~ ^([A-Za-z0-9]{2}\\x[0-9a-f]{2}){10}[A-Za-z0-9]{2}$ ]]; then
        printf '%s' "$old"
        return
    fi
    pw=$(random_password)
    for ((i = 0; i < ${#bytes[@]}; i++)); do
        out+="${pw:2*i:2}\\x${bytes[i]}"
    done
    printf '%s' "$out${pw:20:2}"
}

# put_file PATH MODE OWNER GROUP < CONTENT
# Replaces PATH atomically with the content on standard input, with the given
# mode and owner. The temporary file is private until it is complete.
put_file() {
    local path=$1 mode=$2 owner=$3 group=$4 tmp
    tmp=$(mktemp "$path.XXXXXX")
    cat >"$tmp"
    chown "$owner:$group" "$tmp"
    chmod "$mode" "$tmp"
    mv -f "$tmp" "$path"
}

# put_user_file USER PATH < CONTENT
# The same for a file in the home of USER, written as USER (mode 0600), so
# that root follows no link that the user may have planted.
put_user_file() {
    # shellcheck disable=SC2016 # expanded by the user's shell
    runuser -u "$1" -- sh -c 'umask 077; t=$(mktemp "$1.XXXXXX") && cat >"$t" && mv -f "$t" "$1"' sh "$2"
}

missing_packages() {
    local pkg
    for pkg in "${PACKAGES[@]}"; do
        if [ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" != installed ]; then
            printf '%s\n' "$pkg"
        fi
    done
}

home_of() {
    getent passwd "$1" | cut -d: -f6
}

# The set-up runs four private sshds: "main", "banner", "code" and "jump".
# Each has its configuration, pid file, log, peers.conf key for its port and
# the name it is started by.
readonly SSHDS=(main banner code jump)
sshd_config_file() { if [ "$1" = main ]; then echo "$SSHD_CONFIG"; else echo "$CONF_DIR/sshd_$1_config"; fi; }
sshd_pid_file() { if [ "$1" = main ]; then echo "$SSHD_PID"; else echo "$CONF_DIR/sshd_$1.pid"; fi; }
sshd_log_file() { if [ "$1" = main ]; then echo "$SSHD_LOG"; else echo "$CONF_DIR/sshd_$1.log"; fi; }
sshd_port_key() { if [ "$1" = main ]; then echo ssh_port; else echo "ssh_$1_port"; fi; }
sshd_program() { if [ "$1" = code ]; then echo "$CODE_PROG"; else echo "$SSHD"; fi; }

# The pid of the private sshd WHICH (default main) if it runs; fails otherwise.
sshd_pid() {
    local pid cmdline pidfile config
    pidfile=$(sshd_pid_file "${1:-main}")
    config=$(sshd_config_file "${1:-main}")
    [ -r "$pidfile" ] || return 1
    read -r pid <"$pidfile" || return 1
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$SSHD" ] || return 1
    cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
    [[ $cmdline == *"-f $config"* ]] || return 1
    printf '%s\n' "$pid"
}

# Whether the loopback device has the IPv6 address ::1.
has_ipv6_loopback() {
    grep -qE '^0{31}1 .* lo$' /proc/net/if_inet6 2>/dev/null
}

# Whether the process PID is gone (a zombie counts as gone).
process_gone() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    stat=${stat##*) }
    [ "${stat:0:1}" = Z ]
}

port_listening() {
    local hex tables=(/proc/net/tcp)
    hex=$(printf ':%04X' "$1")
    [ -r /proc/net/tcp6 ] && tables+=(/proc/net/tcp6)
    awk -v p="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 }
                     END { exit !found }' "${tables[@]}"
}

# accepts_connections PORT [ADDRESS]
accepts_connections() {
    (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null
}

random_port() {
    local n
    n=$(od -An -N2 -tu2 /dev/urandom)
    printf '%d' $((20000 + n % 40000))
}

show_plan() {
    local missing pid user
    say "this would:"
    missing=$(missing_packages | tr '\n' ' ')
    if [ -n "$missing" ]; then
        say "  install with apt-get: $missing"
    fi
    missing=$(missing_locales | tr '\n' ' ')
    if [ -n "$missing" ]; then
        say "  generate the locales $missing (/etc/locale.gen, locale-gen)"
    fi
    for user in "$USER1" "$USER2" "$USER5" "$USER6" "$USER7" "$USER8"; do
        if getent passwd "$user" >/dev/null; then
            say "  keep the user $user (home, shell /bin/bash)"
        else
            say "  create the user $user (home, shell /bin/bash)"
        fi
    done
    getent group "$GROUP2" >/dev/null || say "  create the group $GROUP2"
    say "  make $USER2 a member of $GROUP2"
    if [ -r "$CONF" ]; then
        say "  set the passwords of the test users and root again to those in $CONF"
    else
        say "  give the test users and root new random passwords"
    fi
    say "  write $SUDOERS ($USER1 may run anything as anyone, password every time)"
    say "  write $DOAS_CONF ($USER1 may become root, password every time; $USER2 with persist, for bench/keep_bench.sh)"
    say "  create $OPT_DIR/{pty,nopty,lecture,feedback,nocolon,run}"
    say "  write $SSHD_CONFIG, $HOST_KEY and $KEYS_DIR/$USER1"
    say "  write ~$USER1/.ssh/{id_ed25519,config,known_hosts}"
    if pid=$(sshd_pid); then
        say "  keep the private sshd (pid $pid) on 127.0.0.1 port $(conf_get ssh_port "$CONF")"
    else
        say "  start a private sshd on a free port of 127.0.0.1"
    fi
    say "  start or keep a second one with the banner $BANNER_FILE, on 127.0.0.1 and ::1"
    say "  give $USER6 no sudo or doas rule, and $USER7 a password with control bytes and sudo"
    say "  build $PAM_MODULE, write $CODE_PAM and $CODE_FILE, and start a third sshd that asks"
    say "    the password and then a one-time code (keyboard-interactive)"
    say "  start a fourth sshd, a ProxyJump host on the way to the first"
    say "  lock $USER8 for su with pam_faillock (a block in $SU_PAM for that user alone,"
    say "    failures recorded in $FAILLOCK_DIR)"
    say "  write $CONF"
}

install_packages() {
    local missing policy=/usr/sbin/policy-rc.d own_policy=0
    mapfile -t missing < <(missing_packages)
    [ ${#missing[@]} -gt 0 ] || return 0
    say "installing ${missing[*]}"
    # Keep the packages from starting their system services (the system sshd
    # among them): only the private sshd below is wanted.
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy"
        chmod 0755 "$policy"
        own_policy=1
    fi
    if ! DEBIAN_FRONTEND=noninteractive apt-get update -q ||
       ! DEBIAN_FRONTEND=noninteractive apt-get install -q -y --no-install-recommends "${missing[@]}"; then
        [ $own_policy -eq 0 ] || rm -f "$policy"
        die "cannot install ${missing[*]}"
    fi
    [ $own_policy -eq 0 ] || rm -f "$policy"
}

# The locales of LOCALES that the system does not have yet.
missing_locales() {
    local loc have
    have=$(locale -a 2>/dev/null | tr '[:upper:]' '[:lower:]')
    for loc in "${LOCALES[@]}"; do
        # locale -a names de_DE.UTF-8 as de_DE.utf8.
        grep -qx "$(printf '%s' "${loc%.UTF-8}.utf8" | tr '[:upper:]' '[:lower:]')" <<<"$have" || printf '%s\n' "$loc"
    done
}

make_locales() {
    local missing loc
    mapfile -t missing < <(missing_locales)
    [ ${#missing[@]} -gt 0 ] || return 0
    say "generating the locales ${missing[*]}"
    for loc in "${missing[@]}"; do
        # Debian lists them commented out; locale-gen makes what is listed.
        sed -i -E "s/^# *(${loc//./\\.} UTF-8)\$/\\1/" /etc/locale.gen
        grep -qx "$loc UTF-8" /etc/locale.gen || printf '%s UTF-8\n' "$loc" >>/etc/locale.gen
    done
    locale-gen >/dev/null || die "cannot generate the locales ${missing[*]}"
    [ -z "$(missing_locales)" ] || die "locale-gen did not make $(missing_locales | tr '\n' ' ')"
}

make_user() {
    local user=$1 home
    if getent passwd "$user" >/dev/null; then
        [ "$(getent passwd "$user" | cut -d: -f7)" = /bin/bash ] || usermod --shell /bin/bash "$user"
        home=$(home_of "$user")
        if [ ! -d "$home" ]; then
            mkdir -p "$home"
            cp -rT /etc/skel "$home"
            chown -R "$user:" "$home"
        fi
    else
        say "creating the user $user"
        useradd --create-home --shell /bin/bash "$user"
    fi
}

# A target user whose account su cannot use: a nologin shell, or an expired
# password (set after the passwords, which chpasswd renews).
make_unusable_user() {
    local user=$1 shell=$2
    if ! getent passwd "$user" >/dev/null; then
        say "creating the user $user"
        useradd --create-home --shell "$shell" "$user"
    fi
    [ "$(getent passwd "$user" | cut -d: -f7)" = "$shell" ] || usermod --shell "$shell" "$user"
}

make_users() {
    make_user "$USER1"
    make_user "$USER2"
    make_unusable_user "$USER3" /usr/sbin/nologin
    make_unusable_user "$USER4" /bin/bash
    make_user "$USER5"
    make_user "$USER6"
    make_user "$USER7"
    make_user "$USER8"
    getent group "$GROUP2" >/dev/null || groupadd "$GROUP2"
    usermod --append --groups "$GROUP2" "$USER2"
    # Only the second user has the group, so tests can tell the two apart.
    if id -nG "$USER1" | tr ' ' '\n' | grep -qx "$GROUP2"; then
        gpasswd --delete "$USER1" "$GROUP2" >/dev/null
    fi
}

set_passwords() {
    # printf is a builtin: the passwords appear in no argument list.
    printf '%s:%s\n' "$USER1" "$PASSWORD1" "$USER2" "$PASSWORD2" root "$ROOT_PASSWORD" \
        "$USER3" "$PASSWORD3" "$USER4" "$PASSWORD4" "$USER5" "$PASSWORD5" "$USER6" "$PASSWORD6" \
        "$USER8" "$PASSWORD8" | chpasswd
    # %b turns the \xHH of the kept form into the bytes themselves.
    printf '%s:%b\n' "$USER7" "$PASSWORD7" | chpasswd
    chage --lastday 0 "$USER4"
}

write_sudoers() {
    local tmp
    tmp=$(mktemp)
    cat >"$tmp" <<EOF
# Written by the real-peer test set-up (tests/peers/setup.sh).
# $USER1 may run anything as anyone and gives its password every time. sudo
# runs commands on a pseudo-terminal of its own (use_pty, on in /etc/sudoers)
# except for the stub copy under nopty/, so that tests see both.
Defaults:$USER1 timestamp_timeout=0, lecture=never
Defaults!$STUB_NOPTY !use_pty
# Settings of other machines, each for one stub copy only.
Defaults!$STUB_LECTURE lecture=always
Defaults!$STUB_FEEDBACK pwfeedback
Defaults!$STUB_NOCOLON passprompt="Passphrase for %p please "
$USER1 ALL=(ALL:ALL) ALL
# $USER7 types a password with control bytes in it; $USER6 has no rule.
Defaults:$USER7 timestamp_timeout=0, lecture=never
$USER7 ALL=(root) ALL
EOF
    if ! visudo -cqf "$tmp" >/dev/null; then
        rm -f "$tmp"
        die "the sudoers rules do not pass visudo -c"
    fi
    put_file "$SUDOERS" 0440 root root <"$tmp"
    rm -f "$tmp"
    visudo -cq >/dev/null || die "sudoers as a whole does not pass visudo -c"
}

write_doas() {
    put_file "$DOAS_CONF" 0400 root root <<EOF
# Written by the real-peer test set-up (tests/peers/setup.sh).
permit $USER1 as root
permit persist $USER1 as $USER2
EOF
    doas -C "$DOAS_CONF" || die "$DOAS_CONF does not parse"
}

make_dirs() {
    install -d -m 0755 -o root -g root "$CONF_DIR" "$KEYS_DIR" \
        "$OPT_DIR" "${STUB_PTY%/*}" "${STUB_NOPTY%/*}" "$RUN_DIR" \
        "${STUB_LECTURE%/*}" "${STUB_FEEDBACK%/*}" "${STUB_NOCOLON%/*}" \
        "${CODE_PROG%/*}" "${PAM_MODULE%/*}" "$FAILLOCK_DIR"
}

make_ssh_keys() {
    local home
    [ -s "$HOST_KEY" ] || ssh-keygen -q -t ed25519 -N '' -C "$SSH_HOST" -f "$HOST_KEY"
    chmod 0600 "$HOST_KEY"

    home=$(home_of "$USER1")
    # shellcheck disable=SC2016 # expanded by the user's shell
    runuser -u "$USER1" -- sh -c 'mkdir -p "$1" && chmod 0700 "$1"' sh "$home/.ssh"
    if ! runuser -u "$USER1" -- test -s "$home/.ssh/id_ed25519"; then
        runuser -u "$USER1" -- ssh-keygen -q -t ed25519 -N '' -C "$USER1@$SSH_HOST" -f "$home/.ssh/id_ed25519"
    fi
    # The authorised keys sit where the test users cannot change them. Only
    # the first user's own account takes its key; the second asks for a
    # password.
    runuser -u "$USER1" -- cat "$home/.ssh/id_ed25519.pub" | put_file "$KEYS_DIR/$USER1" 0644 root root
    rm -f "${KEYS_DIR:?}/$USER2"
}

sshd_config_for() {
    cat <<EOF
# Private sshd of the real-peer tests, written by tests/peers/setup.sh.
ListenAddress 127.0.0.1
Port $1
HostKey $HOST_KEY
PidFile $SSHD_PID
AuthorizedKeysFile $KEYS_DIR/%u
AllowUsers $USER1 $USER2
PermitRootLogin no
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitEmptyPasswords no
UsePAM yes
X11Forwarding no
AllowAgentForwarding no
AllowTcpForwarding no
PermitTunnel no
PrintMotd no
PrintLastLog no
# So that the remote side finds the stub by name, where the library falls
# back to it (the tests' library keeps no installed stub on this machine).
SetEnv PATH=${STUB_PTY%/*}:/usr/local/bin:/usr/bin:/bin
EOF
}

# The second sshd: the same, with a banner and on ::1 too.
banner_sshd_config_for() {
    sshd_config_for "$1" | sed -e "s|^PidFile .*|PidFile $BANNER_PID|"
    echo "Banner $BANNER_FILE"
    if has_ipv6_loopback; then
        echo "ListenAddress ::1"
    fi
}

# The third: keyboard-interactive only, through the PAM service of its name
# ($CODE_PAM, as it is started as $CODE_PROG).
code_sshd_config_for() {
    sshd_config_for "$1" | sed -e "s|^PidFile .*|PidFile $(sshd_pid_file code)|" \
        -e 's|^PubkeyAuthentication .*|PubkeyAuthentication no|' \
        -e 's|^PasswordAuthentication .*|PasswordAuthentication no|' \
        -e 's|^KbdInteractiveAuthentication .*|KbdInteractiveAuthentication yes|'
}

# The fourth: no shell, only the way on to the main sshd.
jump_sshd_config_for() {
    cat <<EOF
# Private sshd of the real-peer tests, written by tests/peers/setup.sh.
# A ProxyJump host: $USER2 may go on to 127.0.0.1:$SSH_PORT and nowhere else.
ListenAddress 127.0.0.1
Port $1
HostKey $HOST_KEY
PidFile $(sshd_pid_file jump)
AllowUsers $USER2
PermitRootLogin no
PubkeyAuthentication no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PermitEmptyPasswords no
UsePAM yes
AllowTcpForwarding local
PermitOpen 127.0.0.1:$SSH_PORT
PermitTTY no
ForceCommand /bin/false
X11Forwarding no
AllowAgentForwarding no
PermitTunnel no
PrintMotd no
PrintLastLog no
EOF
}

# sshd_config_of WHICH PORT
sshd_config_of() {
    case $1 in
    banner) banner_sshd_config_for "$2" ;;
    code) code_sshd_config_for "$2" ;;
    jump) jump_sshd_config_for "$2" ;;
    *) sshd_config_for "$2" ;;
    esac
}

# Lines that ssh shows before the prompt. They look like a prompt on
# purpose: a whole line is never one.
write_banner() {
    put_file "$BANNER_FILE" 0644 root root <<EOF
Private test host of the real-peer tests.
Password:
Use of this host: tests only.
EOF
}

# stop_sshd [WHICH]: stops the private sshd WHICH (default main) by its pid.
stop_sshd() {
    local which=${1:-main} pid i pidfile
    pidfile=$(sshd_pid_file "$which")
    if ! pid=$(sshd_pid "$which"); then
        say "no private $which sshd is running"
        rm -f "$pidfile"
        return 0
    fi
    kill -TERM "$pid"
    for ((i = 0; i < SSHD_POLLS; i++)); do
        process_gone "$pid" && break
        sleep 0.05
    done
    process_gone "$pid" || die "sshd (pid $pid) does not stop"
    rm -f "$pidfile"
    say "stopped the private $which sshd (pid $pid)"
}

# sshd_answers WHICH PORT: whether the sshd takes connections on PORT at
# every address it listens on.
sshd_answers() {
    accepts_connections "$2" || return 1
    if [ "$1" = banner ] && has_ipv6_loopback; then
        accepts_connections "$2" ::1 || return 1
    fi
}

# start_sshd [WHICH]: starts the private sshd WHICH (default main), on the
# port it had before when that is free, and sets STARTED_PORT.
start_sshd() {
    local which=${1:-main} pid port tries i config pidfile log program
    config=$(sshd_config_file "$which")
    program=$(sshd_program "$which")
    pidfile=$(sshd_pid_file "$which")
    log=$(sshd_log_file "$which")
    mkdir -p /run/sshd
    chmod 0755 /run/sshd
    if pid=$(sshd_pid "$which"); then
        port=$(sed -n 's/^Port //p' "$config")
        if sshd_config_of "$which" "$port" | cmp -s - "$config" && sshd_answers "$which" "$port"; then
            STARTED_PORT=$port
            say "the private $which sshd is running already (pid $pid, port $port)"
            return 0
        fi
        stop_sshd "$which"
    fi
    rm -f "$pidfile"

    port=$(conf_get "$(sshd_port_key "$which")" "$CONF")
    [[ $port =~ ^[0-9]+$ ]] || port=$(random_port)
    for ((tries = 0; ; tries++)); do
        [ $tries -lt 20 ] || die "cannot start sshd on a free port (see $log)"
        if port_listening "$port"; then
            port=$(random_port)
            continue
        fi
        sshd_config_of "$which" "$port" | put_file "$config" 0644 root root
        "$program" -t -f "$config" || die "$config does not pass sshd -t"
        # Another program may take the port between the check and the bind.
        "$program" -f "$config" -E "$log" && break
        port=$(random_port)
    done

    for ((i = 0; i < SSHD_POLLS; i++)); do
        if pid=$(sshd_pid "$which") && sshd_answers "$which" "$port"; then
            STARTED_PORT=$port
            say "started the private $which sshd (pid $pid) on port $port"
            return 0
        fi
        sleep 0.05
    done
    die "the $which sshd does not accept connections on port $port (see $log)"
}

# A port for the host that never answers: the one kept in peers.conf when
# it is still free, or another free one. The tests listen on it themselves.
pick_silent_port() {
    local port
    port=$(conf_get ssh_silent_port "$CONF")
    [[ $port =~ ^[0-9]+$ ]] || port=$(random_port)
    while port_listening "$port" || [ "$port" = "$SSH_PORT" ] || [ "$port" = "$BANNER_PORT" ] \
        || [ "$port" = "$CODE_PORT" ] || [ "$port" = "$JUMP_PORT" ]; do
        port=$(random_port)
    done
    SILENT_PORT=$port
}

write_client_config() {
    local home
    home=$(home_of "$USER1")
    put_user_file "$USER1" "$home/.ssh/config" <<EOF
# Written by the real-peer test set-up (tests/peers/setup.sh).
Host $SSH_HOST
    HostName 127.0.0.1
    Port $SSH_PORT
    IdentityFile ~/.ssh/id_ed25519
    IdentitiesOnly yes
    HashKnownHosts no
Host $BANNER_HOST
    HostName 127.0.0.1
    Port $BANNER_PORT
    HashKnownHosts no
# The banner sshd by its IPv6 address (the library hands "[::1]" over as ::1).
Host ::1
    Port $BANNER_PORT
    HashKnownHosts no
# Nothing answers there but what a test puts on the port for a moment.
Host $SILENT_HOST
    HostName 127.0.0.1
    Port $SILENT_PORT
# Keyboard-interactive: the password, then (for $USER2) a one-time code.
Host $CODE_HOST
    HostName 127.0.0.1
    Port $CODE_PORT
    HashKnownHosts no
# The main sshd through a jump host; a password on each hop.
Host $JUMP_HOST
    HostName 127.0.0.1
    Port $JUMP_PORT
    HashKnownHosts no
Host $HOP_HOST
    HostName 127.0.0.1
    Port $SSH_PORT
    ProxyJump $USER2@$JUMP_HOST
    PubkeyAuthentication no
    HashKnownHosts no
# The main sshd, for a caller who wants to know each host beforehand.
Host $STRICT_HOST
    HostName 127.0.0.1
    Port $SSH_PORT
    StrictHostKeyChecking yes
    HashKnownHosts no
EOF
    put_user_file "$USER1" "$home/.ssh/known_hosts" </dev/null
}

write_peers_conf() {
    put_file "$CONF" 0640 root "$USER1" <<EOF
user1=$USER1
password1=$PASSWORD1
user2=$USER2
password2=$PASSWORD2
group2=$GROUP2
root_password=$ROOT_PASSWORD
user3=$USER3
password3=$PASSWORD3
user4=$USER4
password4=$PASSWORD4
user5=$USER5
password5=$PASSWORD5
ssh_host=$SSH_HOST
ssh_port=$SSH_PORT
user6=$USER6
password6=$PASSWORD6
user7=$USER7
password7=$PASSWORD7
user8=$USER8
password8=$PASSWORD8
ssh_banner_host=$BANNER_HOST
ssh_banner_port=$BANNER_PORT
ssh_ipv6=$(has_ipv6_loopback && echo yes || echo no)
ssh_silent_host=$SILENT_HOST
ssh_silent_port=$SILENT_PORT
ssh_code_host=$CODE_HOST
ssh_code_port=$CODE_PORT
ssh_code=$CODE
ssh_jump_host=$JUMP_HOST
ssh_jump_port=$JUMP_PORT
ssh_hop_host=$HOP_HOST
ssh_strict_host=$STRICT_HOST
stub_pty=$STUB_PTY
stub_nopty=$STUB_NOPTY
stub_lecture=$STUB_LECTURE
stub_feedback=$STUB_FEEDBACK
stub_nocolon=$STUB_NOCOLON
run_dir=$RUN_DIR
EOF
}

# The one-time code of the code sshd: the one kept in peers.conf when it
# is six digits, otherwise a new one.
code_for() {
    local old
    old=$(conf_get ssh_code "$CONF")
    if [[ $old =~ ^[0-9]{6}$ ]]; then
        printf '%s' "$old"
    else
        printf '%06d' $(($(od -An -N4 -tu4 /dev/urandom) % 1000000))
    fi
}

# Builds the one-time-code module, and writes the PAM service and the code
# of the code sshd, and the name it is started by.
make_code_service() {
    local cc tmp
    cc=$(command -v gcc || command -v cc) || die "no C compiler to build $PAM_MODULE"
    tmp=$(mktemp "$PAM_MODULE.XXXXXX")
    if ! "$cc" -Wall -Wextra -O2 -fPIC -shared -o "$tmp" "$PAM_MODULE_SOURCE" -lpam; then
        rm -f "$tmp"
        die "cannot build $PAM_MODULE from $PAM_MODULE_SOURCE"
    fi
    chmod 0644 "$tmp"
    mv -f "$tmp" "$PAM_MODULE"
    CODE=$(code_for)
    printf '%s\n' "$CODE" | put_file "$CODE_FILE" 0600 root root
    put_file "$CODE_PAM" 0644 root root <<EOF
# Written by the real-peer test set-up (tests/peers/setup.sh) for its
# private sshd at $CODE_HOST: the password, then a one-time code of $USER2.
auth     requisite  pam_unix.so
auth     required   $PAM_MODULE file=$CODE_FILE user=$USER2
account  include    common-account
session  include    common-session
password include    common-password
EOF
    ln -sfn "$SSHD" "$CODE_PROG"
}

# One record of pam_faillock's tally (52 bytes of source, reserved, status
# "valid", the time as eight bytes lowest first) for a failure at time $1.
tally_record() {
    local n=$1 i
    printf 'veltosu-peers'
    head -c 39 /dev/zero
    printf '\0\0\001\0'
    for ((i = 0; i < 8; i++)); do
        # shellcheck disable=SC2059 # the byte's escape is the format
        printf "\\$(printf '%03o' $((n & 255)))"
        n=$((n >> 8))
    done
}

# Locks USER8 for su: a block in the su PAM stack that lets pam_faillock
# look at that user alone (nobody else is ever locked by the tests' wrong
# passwords), and a record of two failed logins, which never expires.
lock_user_for_su() {
    local now block tmp
    if ! grep -qxF "$SU_PAM_BEGIN" "$SU_PAM"; then
        grep -q '^auth[[:space:]]\+sufficient[[:space:]]\+pam_rootok.so' "$SU_PAM" ||
            die "$SU_PAM has no pam_rootok line to put the faillock block behind"
        block="$SU_PAM_BEGIN
auth [success=ignore default=1] pam_succeed_if.so quiet user = $USER8
auth required pam_faillock.so preauth dir=$FAILLOCK_DIR deny=2 unlock_time=0
$SU_PAM_END"
        tmp=$(mktemp)
        awk -v block="$block" '{ print } !done && /^auth[ \t]+sufficient[ \t]+pam_rootok.so/ { print block; done = 1 }' \
            "$SU_PAM" >"$tmp"
        put_file "$SU_PAM" 0644 root root <"$tmp"
        rm -f "$tmp"
    fi
    now=$(date +%s)
    { tally_record $((now - 2)); tally_record $((now - 1)); } | put_file "$FAILLOCK_DIR/$USER8" 0600 root root
    [ "$(faillock --dir "$FAILLOCK_DIR" --user "$USER8" | grep -c ' V$')" -eq 2 ] ||
        die "pam_faillock does not read the record of $USER8"
}

main() {
    local yes=0 action=setup
    while [ $# -gt 0 ]; do
        case $1 in
        --yes) yes=1 ;;
        --stop) action=stop ;;
        -h | --help) action=help ;;
        *)
            printf '%s: unknown option: %s\n' "$me" "$1" >&2
            usage >&2
            exit 2
            ;;
        esac
        shift
    done

    case $action in
    help)
        usage
        return 0
        ;;
    stop)
        need_root
        for which in "${SSHDS[@]}"; do
            stop_sshd "$which"
        done
        return 0
        ;;
    esac

    if [ $yes -ne 1 ] && [ "${CI:-}" != true ]; then
        show_plan
        say "nothing changed: this alters accounts and security settings of this machine,"
        say "so it needs --yes (or CI=true); meant for disposable machines only"
        return 0
    fi
    need_root

    install_packages
    make_locales
    make_users
    PASSWORD1=$(password_for password1)
    PASSWORD2=$(password_for password2)
    ROOT_PASSWORD=$(password_for root_password)
    PASSWORD3=$(password_for password3)
    PASSWORD4=$(password_for password4)
    PASSWORD5=$(password_for password5)
    PASSWORD6=$(password_for password6)
    PASSWORD7=$(byte_password_for password7)
    PASSWORD8=$(password_for password8)
    set_passwords
    make_dirs
    write_sudoers
    write_doas
    make_ssh_keys
    start_sshd main
    SSH_PORT=$STARTED_PORT
    write_banner
    start_sshd banner
    BANNER_PORT=$STARTED_PORT
    make_code_service
    start_sshd code
    CODE_PORT=$STARTED_PORT
    start_sshd jump
    JUMP_PORT=$STARTED_PORT
    lock_user_for_su
    pick_silent_port
    write_client_config
    # Last, so that a set-up that stopped half-way is not taken for one
    # that works.
    write_peers_conf
    say "ready: $CONF"
}

main "$@"
