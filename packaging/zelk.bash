# bash completion for zelk. Installed to share/bash-completion/completions/zelk; or: source packaging/zelk.bash
# Secret names for `reveal` and `--scope` come from `zelk list` (names only, never values).

_zelk_names() {
    zelk list 2>/dev/null
}

_zelk() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="status list clear extend store add run reveal unlock hello backup-key migrate help"
    local globals="--json --socket --help"

    # The subcommand is the first word that is neither an option nor an option's value.
    local cmd="" i word after_dashdash=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ -n $cmd && $word == "--" ]]; then after_dashdash=1; break; fi
        case $word in
            --socket | --env-file | --ttl | --scope | -C | --directory | --out) ((i++)) ;;
            -*) ;;
            *) [[ -z $cmd ]] && cmd=$word ;;
        esac
    done

    case $prev in
        --socket | --env-file | --out)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        -C | --directory)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return ;;
        --scope)
            mapfile -t COMPREPLY < <(compgen -W "$(_zelk_names)" -- "${cur##*,}")
            return ;;
        --ttl)
            mapfile -t COMPREPLY < <(compgen -W "30m 1h 2h 8h 1d 0" -- "$cur")
            return ;;
    esac

    if [[ -z $cmd ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands $globals --version" -- "$cur")
        return
    fi
    if [[ -n $after_dashdash ]]; then
        mapfile -t COMPREPLY < <(compgen -c -- "$cur")
        return
    fi

    local opts=""
    case $cmd in
        store) opts="--env-file --ttl" ;;
        add) opts="--env-file" ;;
        run) opts="--scope -C --directory --" ;;
        reveal)
            opts="--all"
            [[ $cur != -* ]] && opts="$opts $(_zelk_names)" ;;
        unlock) opts="--ttl" ;;
        backup-key) opts="--out" ;;
        extend) [[ $cur != -* ]] && opts="30m 1h 2h 8h 1d 0" ;;
        help) opts=$commands ;;
    esac
    mapfile -t COMPREPLY < <(compgen -W "$opts $globals" -- "$cur")
}

complete -F _zelk zelk
