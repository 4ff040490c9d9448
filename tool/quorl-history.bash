# bash completion for quorl-history: the command first, then the command's
# options, and after them the folders, files or formats that the command
# takes.
_quorl_history()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local formats="plain bash zsh fish json"
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        mapfile -t COMPREPLY < <(compgen -W "list search find check stats delete redact dedupe repair import export merge merge-driver --help --version" -- "$cur")
        return
    fi
    local options change="--file --dry-run --backup --help"
    case ${COMP_WORDS[1]} in
        list) options="-n --help" ;;
        search) options="--fixed --prefix --regex -i --unique -0 --all --root --help" ;;
        find) options="--all --help" ;;
        check) options="--help" ;;
        stats) options="--all --root --help" ;;
        delete) options="--last --match --fixed --regex -i $change" ;;
        redact) options="--with --fixed --regex -i $change" ;;
        dedupe) options="--keep $change" ;;
        repair | import) options=$change ;;
        export) options="--format --file --help" ;;
        merge) options="--base -o --union --dry-run --backup --help" ;;
        merge-driver) options="--union --help" ;;
        *) return ;;
    esac
    # A value: a number, a pattern or a text is not guessed, a root is a
    # folder, a format or a keep is one of its words.
    case $prev in
        -n | --match | --with) return ;;
        --root)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
        --format)
            mapfile -t COMPREPLY < <(compgen -W "$formats" -- "$cur")
            return
            ;;
        --keep)
            mapfile -t COMPREPLY < <(compgen -W "first last" -- "$cur")
            return
            ;;
        --file | --base | -o)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    # The words before this one that are neither options nor their values.
    local i operands=0
    for ((i = 2; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            -n | --root | --match | --with | --keep | --format | --file | --base | -o) ((i++)) ;;
            -*) ;;
            *) ((operands++)) ;;
        esac
    done
    case ${COMP_WORDS[1]} in
        delete | redact | dedupe | repair) return ;;
        import)
            if [ "$operands" -eq 0 ]; then
                mapfile -t COMPREPLY < <(compgen -W "$formats" -- "$cur")
                return
            fi
            ;;
    esac
    compopt -o filenames 2>/dev/null
    if [ "${COMP_WORDS[1]}" = find ]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -F _quorl_history quorl-history
