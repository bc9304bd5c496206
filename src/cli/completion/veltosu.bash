# SPDX-License-Identifier: GPL-2.0-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
# bash completion for veltosu: its options, then the command's own
# completion from the command's first word on (options end there).

_veltosu()
{
    local cur prev words cword
    _init_completion -n = || return

    local i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        --)
            _command_offset $((i + 1))
            return
            ;;
        -u | --user | -c | --command | -p | --priority | --host | --stub)
            ((i++)) # and its value
            ;;
        -*) ;;
        *)
            _command_offset "$i"
            return
            ;;
        esac
    done

    case $prev in
    -u | --user)
        COMPREPLY=($(compgen -u -- "$cur"))
        return
        ;;
    -c | --command)
        return
        ;;
    -p | --priority)
        COMPREPLY=($(compgen -W '0 25 50 75 100' -- "$cur"))
        return
        ;;
    --host)
        _known_hosts_real -- "$cur"
        return
        ;;
    --stub)
        return # a path on the host
        ;;
    esac

    case $cur in
    --keep=*)
        return
        ;;
    -*)
        COMPREPLY=($(compgen -W '-u --user -c --command -s --shell -i --login -p --priority -r --realtime
            -n --non-interactive --check -v --validate --keep --keep= -k --forget -K --remove --host --stub
            --verbose -h --help --help-all -V --version --' -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
        ;;
    esac
    COMPREPLY=($(compgen -c -- "$cur"))
} && complete -F _veltosu veltosu
