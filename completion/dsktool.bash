# bash completion for dsktool and dskpak.
#
# The subcommands and each subcommand's options are read from the program's
# own --help output when completing, so this file never falls behind the
# program.  Option values and the image arguments complete as file names.

_dsktool_help_options() {  # PROGRAM [SUBCOMMAND]: the long and short options its help lists
  "$@" --help 2>/dev/null |
    sed -n 's/^  \(-[A-Za-z0-9]\),\(--[A-Za-z0-9-]*\).*/\1 \2/p; s/^  \(--[A-Za-z0-9-]*\).*/\1/p'
}

_dsktool_subcommands() {  # PROGRAM: the subcommands its help lists
  "$1" --help 2>/dev/null | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'
}

_dsktool() {
  local cur="${COMP_WORDS[COMP_CWORD]}" program="${COMP_WORDS[0]}" subcommand="" word i
  local subcommands
  subcommands="$(_dsktool_subcommands "$program")"
  for ((i = 1; i < COMP_CWORD; i++)); do
    word="${COMP_WORDS[i]}"
    case " $(echo $subcommands) " in
      *" $word "*) subcommand="$word"; break ;;
    esac
  done
  # The value of an option that names a file (--ca-file, before the
  # subcommand or after it) completes as a file name.
  if [[ "${COMP_WORDS[COMP_CWORD - 1]}" == --ca-file ]]; then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
  fi
  if [[ -z "$subcommand" ]]; then
    if [[ "$cur" == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_dsktool_help_options "$program")" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$subcommands" -- "$cur")
    fi
    return 0
  fi
  if [[ "$cur" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_dsktool_help_options "$program" "$subcommand")" -- "$cur")
    return 0
  fi
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}

_dskpak() {  # six positional arguments: the first two are files
  local cur="${COMP_WORDS[COMP_CWORD]}"
  COMPREPLY=()
  if ((COMP_CWORD <= 2)); then
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

complete -F _dsktool dsktool
complete -F _dskpak dskpak
