# bash completion for quorl-history: the command first, then the command's
# options, and after them the folders or files that the command takes.
_quorl_history()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    if [ "$COMP_CWORD" -eq 1 ]; then
        mapfile -t COMPREPLY < <(compgen -W "list search find check stats --help --version" -- "$cur")
        return
    fi
    local options
    case ${COMP_WORDS[1]} in
        list) options="-n --help" ;;
        search) options="--fixed --prefix --regex -i --unique -0 --all --root --help" ;;
        find) options="--all --help" ;;
        check) options="--help" ;;
        stats) options="--all --root --help" ;;
        *) return ;;
    esac
    # A value: a number is not guessed, a root is a folder.
    case $prev in
        -n) return ;;
        --root)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    compopt -o filenames 2>/dev/null
    if [ "${COMP_WORDS[1]}" = find ]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    fi
}
complete -F _quorl_history quorl-history
