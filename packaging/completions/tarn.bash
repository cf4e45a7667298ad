# bash completion for tarn: its commands, their options, and after a
# confined command line's first word the words of that command.

_tarn() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    local commands="init add remove sync lock run shell status report allow trust doctor gc uv"
    local global="--json --project --help"

    # The command, and how many words follow it, skipping option values.
    local cmd="" words_after=0 i word
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        case $word in
            --project | --python | --group | --allow-net | --agent | --limit) ((i++)) ;;
            -*) ;;
            *) if [[ -z $cmd ]]; then cmd=$word; else ((words_after++)); fi ;;
        esac
    done

    case $prev in
        --project) mapfile -t COMPREPLY < <(compgen -d -- "$cur"); return ;;
        --agent) mapfile -t COMPREPLY < <(compgen -W "claude codex" -- "$cur"); return ;;
        --python | --group | --allow-net | --limit) return ;;
    esac

    local opts
    case $cmd in
        "") opts="$commands $global --version" ;;
        init) opts="--python --replace-venv --no-sync" ;;
        add | remove) opts="--group --dev --in-place" ;;
        sync) opts="--frozen" ;;
        lock) opts="--check --in-place" ;;
        run)
            # Once the command's first word is there, the rest is its own.
            if ((words_after > 0)); then
                compopt -o default 2>/dev/null
                COMPREPLY=()
                return
            fi
            [[ $cur != -* ]] && { mapfile -t COMPREPLY < <(compgen -c -- "$cur"); return; }
            opts="--allow-net --agent"
            ;;
        shell) opts="--allow-net" ;;
        report) opts="--limit --suggest" ;;
        gc) opts="--prune --cache" ;;
        uv)
            if ((words_after > 0)); then
                compopt -o default 2>/dev/null
                COMPREPLY=()
                return
            fi
            opts="--in-place"
            ;;
        *) opts="" ;;
    esac
    [[ -n $cmd ]] && opts="$opts $global"
    mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
}

complete -F _tarn tarn
