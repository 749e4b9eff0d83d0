# SPDX-License-Identifier: MIT
# Completion for Forgepatch and Fitpatch in bash, under their names in either
# case (forgepatch and fitpatch are links to the programs).
#   Forgepatch [-d TITLE] [-g] [-q] ORIGINAL MODIFIED OUTPUT.zrk
#   Fitpatch [-q] FILE PATCH.zrk
# A word that begins with "-" is an option, told apart by its second letter;
# the word after Forgepatch's -d is the title, whatever it holds, and is not
# completed. The names are completed as files, the patch (Forgepatch's
# output, Fitpatch's second name) as *.zrk files and folders.

# What the word being completed is: "title", or the number of names before
# it. $1 is "d" when -d takes the next word.
_forgepatch_position() {
  local i names=0 word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word != -* ]]; then
      ((names++))
    elif [[ ${1:-} == d && ${word:1:1} == d ]]; then
      ((i++))
      if ((i == COMP_CWORD)); then
        echo title
        return
      fi
    fi
  done
  echo "$names"
}

# Files and folders; with "zrk", folders and *.zrk files only.
_forgepatch_files() {
  local current=${COMP_WORDS[COMP_CWORD]} line
  compopt -o filenames 2>/dev/null
  COMPREPLY=()
  if [[ ${1:-} == zrk ]]; then
    while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -d -- "$current")
    while IFS= read -r line; do
      [[ -d $line ]] || COMPREPLY+=("$line")
    done < <(compgen -f -X '!*.[zZ][rR][kK]' -- "$current")
  else
    while IFS= read -r line; do COMPREPLY+=("$line"); done < <(compgen -f -- "$current")
  fi
}

_forgepatch() {
  local current=${COMP_WORDS[COMP_CWORD]} position
  COMPREPLY=()
  position=$(_forgepatch_position d)
  [[ $position == title ]] && return 0
  if [[ $current == -* ]]; then
    COMPREPLY=($(compgen -W '-d -g -q' -- "$current"))
    return 0
  fi
  case $position in
    0 | 1) _forgepatch_files ;;
    2) _forgepatch_files zrk ;;
  esac
}

_fitpatch() {
  local current=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if [[ $current == -* ]]; then
    COMPREPLY=($(compgen -W '-q' -- "$current"))
    return 0
  fi
  case $(_forgepatch_position) in
    0) _forgepatch_files ;;
    1) _forgepatch_files zrk ;;
  esac
}

complete -F _forgepatch Forgepatch forgepatch
complete -F _fitpatch Fitpatch fitpatch
