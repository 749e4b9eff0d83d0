#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the bash completion of both programs on command lines typed in a
# folder of sample files, and compares what it offers.
#   completion_test.sh COMPLETION-SCRIPT
set -uo pipefail
script=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir discs
touch original.iso modified.iso fix.zrk OLD.ZRK notes.txt 'two words.iso'
source "$script"

failures=0
# Completes LINE (the word being completed is its last, empty if LINE ends
# in a blank) and compares the sorted offers with EXPECTED.
check() {
  local line=$1 expected=$2 function
  read -r -a COMP_WORDS <<< "$line"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line COMP_POINT=${#line}
  function=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\).*/\1/p')
  COMPREPLY=()
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd '|')
  if [[ $got != "$expected" ]]; then
    echo "FAIL: '$line' offers '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
}

all='OLD.ZRK|discs|fix.zrk|modified.iso|notes.txt|original.iso|two words.iso'
patches='OLD.ZRK|discs|fix.zrk'

# Options, in either program.
check 'Forgepatch -' '-d|-g|-q'
check 'Forgepatch -q a b -' '-d|-g|-q'
check 'Forgepatch -g' '-g'
check 'Forgepatch -g original.iso modified.iso ' "$patches"
check 'Fitpatch -' '-q'
# Forgepatch: two inputs of any kind, then the patch.
check 'Forgepatch ' "$all"
check 'Forgepatch o' 'original.iso'
check 'Forgepatch original.iso ' "$all"
check 'Forgepatch original.iso modified.iso ' "$patches"
check 'Forgepatch original.iso modified.iso f' 'fix.zrk'
check 'Forgepatch -q original.iso -d Title modified.iso ' "$patches"
check 'Forgepatch original.iso modified.iso fix.zrk ' ''
# The title is typed, not completed, whatever it looks like; the word after
# it is a name again.
check 'Forgepatch -d ' ''
check 'Forgepatch -d -' ''
check 'Forgepatch -d -q ' "$all"
check 'Forgepatch -dtitle x o' 'original.iso'
check 'Forgepatch -q -d "Disc" ' "$all"
# Fitpatch: the file to patch, then the patch; -d is no option of its own.
check 'Fitpatch ' "$all"
check 'Fitpatch -q copy.iso ' "$patches"
check 'Fitpatch -d copy.iso ' "$patches"
check 'Fitpatch copy.iso fix.zrk ' ''
# Folders are offered for the patch, to go on into them.
check 'Fitpatch copy.iso d' 'discs'
# The lower-case names complete alike.
check 'forgepatch -q original.iso modified.iso ' "$patches"
check 'fitpatch copy.iso ' "$patches"

if ((failures > 0)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "all completion cases passed"
