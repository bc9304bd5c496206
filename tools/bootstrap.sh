#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# Installs what is missing from Debian's packages, builds VeltoSu, and runs
# the main job: a command as another user through the whole chain.
#
#   bash tools/bootstrap.sh                what building and the everyday tests need
#   bash tools/bootstrap.sh --build-only   only what building needs; no main job
#   bash tools/bootstrap.sh --with-peers   also the peers of the real-peer tests:
#                                          sudo, doas, ssh and sshd (Debian's
#                                          openssh-server enables and starts sshd)
#
# Run by root, by an ordinary user, or by one through sudo or doas. The build
# and the main job belong to the user who called it (through sudo: that
# user; as root: the owner of the checkout), so build/ never becomes root's
# in a user's checkout. An ordinary user's packages are installed, and the
# main job runs, through the super-user command that user may use: sudo for
# a member of the group sudo, doas where its rules permit the user, else su.
#
# Environment: BUILD_DIR (default build), VELTOSU_CMAKE_ARGS (extra cmake
# arguments), VELTOSU_DEMO_USER (the main job's target, default nobody).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}

build_only=false
with_peers=false
for arg in "$@"; do
    case $arg in
    --build-only) build_only=true ;;
    --with-peers) with_peers=true ;;
    *) echo "Usage: $0 [--build-only] [--with-peers]" >&2; exit 2 ;;
    esac
done

packages=(cmake g++ make pkg-config qtbase5-dev libx11-dev)   # build
if ! $build_only; then
    packages+=(xvfb xauth weston wayland-utils)                     # everyday tests
    packages+=(xdotool x11-apps netpbm)                             # the window example's test: keys, screenshots
fi
if $with_peers; then
    packages+=(sudo opendoas openssh-client openssh-server)         # real-peer tests
fi

is_user() { [[ -n $1 && $1 != root ]] && getent passwd "$1" >/dev/null; }

# Who called us: through sudo or doas, the user behind it.
caller=$(id -un)
if [[ $(id -u) -eq 0 ]]; then
    for u in "${SUDO_USER:-}" "${DOAS_USER:-}"; do
        if is_user "$u"; then
            caller=$u
            break
        fi
    done
fi
# Who builds: the caller; root in a user's checkout builds as its owner.
builder=$caller
owner=$(stat -c %U "$top")
if [[ $builder == root ]] && is_user "$owner"; then
    builder=$owner
fi

# Runs a command as USER, as we are or through runuser (as root).
as_user() {
    local user=$1
    shift
    if [[ $user == "$(id -un)" ]]; then
        "$@"
    else
        runuser -u "$user" -- "$@"
    fi
}

# The super-user command that USER may use for root, then why, on one line.
super_user_command() {
    local user=$1 said
    if [[ $user == root ]]; then
        echo "su nothing is asked of root"
        return
    fi
    if command -v sudo >/dev/null && id -nG "$user" | tr ' ' '\n' | grep -qx sudo; then
        echo "sudo $user is in the group sudo; sudo asks for $user's password"
        return
    fi
    if command -v doas >/dev/null; then
        # Without a password doas tells a rule that wants one from no rule.
        if said=$(as_user "$user" env LC_ALL=C doas -n true 2>&1 </dev/null) ||
           [[ $said == *"Authentication required"* ]]; then
            echo "doas the rules of doas permit $user"
            return
        fi
    fi
    echo "su $user is not in the group sudo, nor may $user use doas; su asks for root's password"
}

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    install="DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq &&
             DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends ${missing[*]}"
    if [[ $(id -u) -eq 0 ]]; then
        echo "Installing: ${missing[*]}"
        sh -c "$install"
    else
        read -r command why <<<"$(super_user_command "$caller")"
        echo "Installing through $command ($why): ${missing[*]}"
        status=0
        case $command in
        sudo | doas) "$command" sh -c "$install" || status=$? ;;
        su) su root -c "$install" || status=$? ;;
        esac
        if ((status)); then
            echo "Could not install the missing Debian packages through $command." >&2
            echo "Install them as root, then run this again:" >&2
            echo "    apt-get install --no-install-recommends ${missing[*]}" >&2
            exit 1
        fi
    fi
fi

if [[ -e $build ]] && [[ $(stat -c %U "$build") != "$builder" ]]; then
    echo "$build belongs to $(stat -c %U "$build"), but $builder builds here:" >&2
    echo "remove it (rm -rf '$build', as its owner or root), then run this again." >&2
    exit 1
fi
[[ $builder == "$(id -un)" ]] || echo "Building as $builder, who owns the checkout."
# shellcheck disable=SC2086
as_user "$builder" cmake -S "$top" -B "$build" ${VELTOSU_CMAKE_ARGS:-}
as_user "$builder" cmake --build "$build" -j"$(nproc)"
$build_only && exit 0

# The main job, from the build tree, which finds its own stub, so nothing is
# installed. Through su: as nobody, where a priority above 50 asks su for
# root, and the stub itself becomes the target user, which also works for
# users such as nobody whose login shell runs nothing. sudo and doas serve
# root only: as root. The super-user command is chosen for this run in a
# configuration of its own.
read -r command why <<<"$(super_user_command "$caller")"
if [[ $command == su ]]; then
    target=${VELTOSU_DEMO_USER:-nobody}
else
    target=${VELTOSU_DEMO_USER:-root}
fi
config=$(as_user "$caller" mktemp -d)
trap 'rm -rf "$config"' EXIT
# shellcheck disable=SC2016 # expanded by that shell
as_user "$caller" sh -c 'printf "[super-user-command]\nsuper-user-command=%s\n" "$2" >"$1/veltoglobals"' \
    sh "$config" "$command"
echo "Running 'id' as $target through veltosu, as $caller through $command ($why):"
as_user "$caller" env XDG_CONFIG_HOME="$config" XDG_CONFIG_DIRS="$config" \
    "$build/src/veltosu" --user "$target" --priority 60 -- id
