# bash completion for quorl-history. The program answers from its own tables
# of commands and options: the words that may follow, or that a file or a
# folder goes there, which bash then lists. It is run by its name through
# PATH, never as typed, so that completing ./quorl-history in a folder runs
# nothing that the folder holds.
_quorl_history()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local -a answer
    COMPREPLY=()
    mapfile -t answer < <(command quorl-history --complete "${COMP_WORDS[@]:1:COMP_CWORD}" 2>/dev/null)
    case ${answer[0]-} in
        words) COMPREPLY=("${answer[@]:1}") ;;
        files | folders)
            compopt -o filenames 2>/dev/null
            local kind=-f
            [ "${answer[0]}" = folders ] && kind=-d
            mapfile -t COMPREPLY < <(compgen "$kind" -- "$cur")
            ;;
    esac
}
complete -F _quorl_history quorl-history
