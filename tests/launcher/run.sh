#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The drop launcher, Drop-to-patch.cmd, run under Wine as Windows runs it:
#   bash tests/launcher/run.sh FOLDER
# FOLDER holds the launcher and Fitpatch.exe as the zip has them. Each case
# copies both into a folder of their own (its name has blanks, "&", "!" and
# parentheses), puts the files to drop into another and starts the launcher
# from a third, as Explorer starts a batch file that files are dropped on:
#   C:\windows\system32\cmd.exe /c ""C:\tools\Drop-to-patch.cmd" C:\d\a&b.iso "C:\d\x y.zrk""
# with only the names that hold blanks quoted. It answers the launcher's
# questions once they are asked, then checks what it printed, its status and
# every file of the folder.
# Needs Wine (with WINEPREFIX set up, as scripts/windows does) and MinGW-w64.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
package=$(cd "$1" && pwd)
export LC_ALL=C.UTF-8  # names outside ASCII reach Wine as UTF-8

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
x86_64-w64-mingw32-g++-posix -std=c++20 -Wall -Wextra -Wpedantic -Werror -O2 -municode -static \
  -o "$work/run_line.exe" "$here/run_line.cpp"

passed=0
failed=0
cmd='C:\windows\system32\cmd.exe'

# The Windows name of a path: Wine's drive Z: is the root.
windows() { printf 'Z:%s' "${1//\//\\}"; }

# A patch: the signature, encoding method $1, a description, then what
# follows ($2, printf format).
patch_bytes() { printf 'ZRK10'; printf "\\$1"; printf '%-50s' 'Launcher test'; printf "$2"; }
# The files that cases compare theirs with.
printf 'original bytes of a disc image' >"$work/original"
printf 'modified bytes of a disc image' >"$work/expected"
printf 'an earlier copy' >"$work/earlier"
patch_bytes 0 '\0\0\0\0\10modified' >"$work/fix.zrk"

# A fresh case: $tools (the launcher and Fitpatch), $files (what is
# dropped), $elsewhere (the current folder).
new_case() {
  case_dir="$work/case$((passed + failed))"
  tools="$case_dir/Forgepatch tools & co (v1)!"
  files="$case_dir/files"
  elsewhere="$case_dir/elsewhere"
  mkdir -p "$tools" "$files" "$elsewhere"
  cp "$package/Drop-to-patch.cmd" "$package/Fitpatch.exe" "$tools/"
  launcher=$(windows "$tools/Drop-to-patch.cmd")
}

# The command line Explorer makes for files dropped on the launcher.
explorer_line() {
  local line="\"$launcher\"" name
  for name in "$@"; do
    name=$(windows "$files/$name")
    if [[ $name == *' '* ]]; then line+=" \"$name\""; else line+=" $name"; fi
  done
  printf '%s /c "%s"' "$cmd" "$line"
}

# Runs command line $1 with %cmdcmdline% $2, answering each question with
# the next of the remaining arguments and the final pause with a key. Sets
# $output (CR LF made LF) and $status.
run() {
  local line=$1 reported=$2 asked=0 answer
  shift 2
  rm -f "$case_dir/in" "$case_dir/status"
  mkfifo "$case_dir/in"
  (set +e; cd "$elsewhere" && timeout 300 "$root/scripts/wine-run" "$work/run_line.exe" "$line" "$reported" \
     <"$case_dir/in" >"$case_dir/out" 2>&1; echo $? >"$case_dir/status") &
  exec 3>"$case_dir/in"
  for answer in "$@"; do
    asked=$((asked + 1))
    wait_for "$asked" 'Enter: \|keep it: ' || break
    printf '%s\r\n' "$answer" >&3
  done
  if wait_for 1 'Press any key'; then printf '\r\n' >&3; fi
  exec 3>&-
  wait
  status=$(cat "$case_dir/status")
  output=$(tr -d '\r' <"$case_dir/out")
}

# Waits until the launcher has printed pattern $2 $1 times, or has ended.
wait_for() {
  local count=$1 pattern=$2 tries=0
  while [ "$(grep -o "$pattern" "$case_dir/out" 2>/dev/null | wc -l)" -lt "$count" ]; do
    [ -e "$case_dir/status" ] && return 1
    tries=$((tries + 1))
    [ "$tries" -gt 1200 ] && return 1
    sleep 0.1
  done
}

drop() { run "$(explorer_line "$@")" "$(explorer_line "$@")"; }

problems=()
expect_status() { [ "$status" = "$1" ] || problems+=("status $status, not $1"); }
expect_output() {
  local text
  for text in "$@"; do
    grep -qF -- "$text" <<<"$output" || problems+=("no \"$text\" in the output")
  done
}
# The folder holds exactly the names given, each with the bytes of the file
# given after it (name, file, name, file...).
expect_files() {
  local listing wanted=""
  listing=$(cd "$files" && ls -A | LC_ALL=C sort)
  while [ "$#" -gt 0 ]; do
    wanted+="$1"$'\n'
    if [ ! -f "$files/$1" ]; then
      problems+=("no file \"$1\"")
    elif ! cmp -s "$files/$1" "$2"; then
      problems+=("\"$1\" holds \"$(tr -d '\0' <"$files/$1")\", not the bytes of $(basename "$2")")
    fi
    shift 2
  done
  [ "$listing" = "$(printf '%s' "$wanted" | LC_ALL=C sort)" ] || problems+=("the folder holds: $(tr '\n' '|' <<<"$listing")")
}
finish() {
  if [ "${#problems[@]}" -eq 0 ]; then
    echo "ok      $1"
    passed=$((passed + 1))
  else
    echo "FAILED  $1"
    printf '        %s\n' "${problems[@]}"
    sed 's/^/        | /' <<<"$output"
    failed=$((failed + 1))
  fi
  problems=()
}

# ---- names: dropped in either order, the copy beside the file ----------------

# Each row: the file to patch, the patch, the order they are dropped in, the
# patched copy's name.
while IFS='|' read -r target patch order copy; do
  new_case
  cp "$work/original" "$files/$target"
  cp "$work/fix.zrk" "$files/$patch"
  if [ "$order" = patch-first ]; then drop "$patch" "$target"; else drop "$target" "$patch"; fi
  expect_status 0
  expect_output "Patch Description : Launcher test" "Done: Fitpatch applied the patch (status 0)" "Press any key"
  # Wine shows letters outside its console's code page as "?".
  if [[ $copy != *[![:ascii:]]* ]]; then expect_output "Patched copy:  \"$(windows "$files/$copy")\""; fi
  expect_files "$target" "$work/original" "$patch" "$work/fix.zrk" "$copy" "$work/expected"
  finish "patches a copy: $target + $patch, $order"
done <<'EOF'
disc one.iso|fix one.zrk|file-first|disc one (patched).iso
a&b.iso|c&d.zrk|patch-first|a&b (patched).iso
Rock & Roll.iso|fix.zrk|file-first|Rock & Roll (patched).iso
Game (Europe) [v1.1].iso|fix (1).zrk|patch-first|Game (Europe) [v1.1] (patched).iso
Wow!.iso|Yes!! it is.zrk|file-first|Wow! (patched).iso
up^down.iso|x^y.zrk|file-first|up^down (patched).iso
a&b^c!(1),d;e=f.iso|p&q^r!.zrk|patch-first|a&b^c!(1),d;e=f (patched).iso
日本語のディスク.iso|Ελληνικά ένα.zrk|file-first|日本語のディスク (patched).iso
disc.v1.2.iso|fix.zrk|file-first|disc.v1.2 (patched).iso
IMAGE|fix.zrk|patch-first|IMAGE (patched)
.hidden|fix.zrk|file-first|.hidden (patched)
EOF

# Names with "%": cmd on Windows expands a variable once, so they pass like
# any other name. Wine's cmd expands the "%" signs inside a name once more
# (Wine 8 at least), which mangles them: there, what is checked is that the
# file and the patch are left as they were, and that no copy is left unless
# it is the right one.
while IFS='|' read -r target patch copy; do
  new_case
  cp "$work/original" "$files/$target"
  cp "$work/fix.zrk" "$files/$patch"
  drop "$target" "$patch"
  if [ -e "$files/$copy" ]; then
    expect_status 0
    expect_files "$target" "$work/original" "$patch" "$work/fix.zrk" "$copy" "$work/expected"
  else
    expect_files "$target" "$work/original" "$patch" "$work/fix.zrk"
  fi
  finish "names with %: $target + $patch, $([ -e "$files/$copy" ] && echo patched || echo "not patched (Wine's cmd)")"
done <<'EOF'
100%.iso|50% off.zrk|100% (patched).iso
f%g%h.iso|x%PATH%y.zrk|f%g%h (patched).iso
EOF

# ---- started in other ways ------------------------------------------------------

# Double-clicked: it asks for both, taking a name as a console gives it when
# a file is dragged into the window (quoted if it has blanks), or typed.
new_case
cp "$work/original" "$files/my disc & more.iso"
cp "$work/fix.zrk" "$files/fix&1.zrk"
line="$cmd /c \"\"$launcher\" \""
run "$line" "$line" "\"$(windows "$files/my disc & more.iso")\" " "$(windows "$files/fix&1.zrk")"
expect_status 0
expect_output "Drag the file to patch into this window" "Drag the patch (a .zrk file) into this window" \
  "Done: Fitpatch applied the patch (status 0)"
expect_files "my disc & more.iso" "$work/original" "fix&1.zrk" "$work/fix.zrk" "my disc & more (patched).iso" "$work/expected"
finish "double-clicked: asks for both files"

# One file dropped: it asks for the other.
new_case
cp "$work/original" "$files/disc.iso"
cp "$work/fix.zrk" "$files/fix.zrk"
run "$(explorer_line fix.zrk)" "$(explorer_line fix.zrk)" "$(windows "$files/disc.iso")"
expect_status 0
expect_output "Drag the patch (a .zrk file) into this window" "Done: Fitpatch applied the patch (status 0)"
expect_files disc.iso "$work/original" fix.zrk "$work/fix.zrk" "disc (patched).iso" "$work/expected"
finish "one file dropped: asks for the other"

# Nothing given when asked: nothing done.
new_case
line="$cmd /c \"\"$launcher\" \""
run "$line" "$line" ""
expect_status 1
expect_output "No file was given, so nothing was done." "Press any key"
expect_files
finish "double-clicked: no answer, nothing done"

# From a console, with the names typed after it: it leaves the console as it
# was (no pause) and ends with Fitpatch's status.
new_case
cp "$work/original" "$files/a&b.iso"
cp "$work/fix.zrk" "$files/fix.zrk"
run "$cmd /c \"\"$launcher\" \"$(windows "$files/a&b.iso")\" $(windows "$files/fix.zrk")\"" "\"$cmd\""
expect_status 0
expect_output "Done: Fitpatch applied the patch (status 0)"
grep -q 'Press any key' <<<"$output" && problems+=("it paused in a console")
expect_files "a&b.iso" "$work/original" fix.zrk "$work/fix.zrk" "a&b (patched).iso" "$work/expected"
finish "typed in a console: no pause, Fitpatch's status"

# Called by another batch file in a window of that one's: the names are its
# arguments, and the caller's window is the caller's to keep.
new_case
cp "$work/original" "$files/disc.iso"
cp "$work/fix.zrk" "$files/fix.zrk"
printf '@call "%%~dp0Drop-to-patch.cmd" %%*\r\n' >"$tools/other.cmd"
line="$cmd /c \"\"$(windows "$tools/other.cmd")\" $(windows "$files/disc.iso") $(windows "$files/fix.zrk")\""
run "$line" "$line"
expect_status 0
expect_output "Done: Fitpatch applied the patch (status 0)"
grep -q 'Press any key' <<<"$output" && problems+=("it paused in its caller's window")
expect_files disc.iso "$work/original" fix.zrk "$work/fix.zrk" "disc (patched).iso" "$work/expected"
finish "called by another batch file: its arguments, no pause"

# The window stays until a key is pressed: the key, a single CR, is sent
# once it asks for one, into a FIFO that the test holds open for reading
# too, so that a key the launcher leaves unread is still there when it has
# ended: then it ended without waiting for it.
new_case
cp "$work/original" "$files/disc.iso"
cp "$work/fix.zrk" "$files/fix.zrk"
rm -f "$case_dir/status"
mkfifo "$case_dir/in"
exec 3<>"$case_dir/in"
(set +e; cd "$elsewhere" && timeout 300 "$root/scripts/wine-run" "$work/run_line.exe" "$(explorer_line disc.iso fix.zrk)" \
   <"$case_dir/in" >"$case_dir/out" 2>&1; echo $? >"$case_dir/status") &
wait_for 1 'Press any key' || problems+=("no pause")
printf '\r' >&3
wait
read -r -t 0 -u 3 && problems+=("it ended without waiting for a key")
exec 3>&-
output=$(tr -d '\r' <"$case_dir/out")
[ "$(cat "$case_dir/status")" = 0 ] || problems+=("status $(cat "$case_dir/status") after the key")
finish "waits for a key before its window closes"

# ---- an existing copy -------------------------------------------------------------

for answer in "" n Y; do
  new_case
  cp "$work/original" "$files/disc (1).iso"
  cp "$work/fix.zrk" "$files/fix.zrk"
  cp "$work/earlier" "$files/disc (1) (patched).iso"
  run "$(explorer_line "disc (1).iso" fix.zrk)" "$(explorer_line "disc (1).iso" fix.zrk)" "$answer"
  expect_output "\"$(windows "$files/disc (1) (patched).iso")\" already exists." "Replace it?"
  if [ "$answer" = Y ]; then
    expect_status 0
    expect_files "disc (1).iso" "$work/original" fix.zrk "$work/fix.zrk" "disc (1) (patched).iso" "$work/expected"
  else
    expect_status 1
    expect_output "The existing copy was kept, and nothing was patched."
    expect_files "disc (1).iso" "$work/original" fix.zrk "$work/fix.zrk" "disc (1) (patched).iso" "$work/earlier"
  fi
  finish "an existing copy, answered \"$answer\": $([ "$answer" = Y ] && echo replaced || echo kept)"
done

# An existing copy that is another name of the original: replacing it must
# not write the original through it.
new_case
cp "$work/original" "$files/disc.iso"
cp "$work/fix.zrk" "$files/fix.zrk"
ln "$files/disc.iso" "$files/disc (patched).iso"
run "$(explorer_line disc.iso fix.zrk)" "$(explorer_line disc.iso fix.zrk)" y
expect_status 0
expect_files disc.iso "$work/original" fix.zrk "$work/fix.zrk" "disc (patched).iso" "$work/expected"
finish "an existing copy that is a hard link to the original, replaced"

# A copy that would take the patch's own name: the patch is kept.
new_case
cp "$work/original" "$files/fix.zrk"
cp "$work/fix.zrk" "$files/fix (patched).zrk"
drop fix.zrk "fix (patched).zrk"
expect_status 1
expect_output "The patched copy would take the patch's own name."
expect_files fix.zrk "$work/original" "fix (patched).zrk" "$work/fix.zrk"
finish "a copy named like the patch is refused"

# ---- failures: no copy is left behind ---------------------------------------------

# Each row: the patch's encoding method and what follows its header (printf
# formats), what Fitpatch says.
while IFS='|' read -r name method records said; do
  new_case
  cp "$work/original" "$files/disc.iso"
  patch_bytes "$method" "$records" >"$case_dir/fix.zrk"
  cp "$case_dir/fix.zrk" "$files/fix.zrk"
  drop disc.iso fix.zrk
  expect_status 1
  expect_output "$said" "Fitpatch failed (status 1): the patch was not applied." "The copy was deleted." "Press any key"
  expect_files disc.iso "$work/original" fix.zrk "$case_dir/fix.zrk"
  finish "Fitpatch fails ($name): the copy is deleted"
done <<'EOF'
an unknown encoding method|1|\0\0\0\0\7PATCHED|Unknown or New Encoding Method
a patch cut inside a record|0|\0\0\0\0\7PAT|it ends inside a record
EOF

# Each row: the files, the files dropped, what the launcher says.
while IFS='|' read -r name made dropped said; do
  new_case
  wanted=()
  for file in $made; do
    case "$file" in
      *.zrk) cp "$work/fix.zrk" "$files/$file"; wanted+=("$file" "$work/fix.zrk") ;;
      *) cp "$work/original" "$files/$file"; wanted+=("$file" "$work/original") ;;
    esac
  done
  # shellcheck disable=SC2086
  drop $dropped
  expect_status 1
  expect_output "$said" "Press any key"
  expect_files "${wanted[@]}"
  finish "refused: $name"
done <<'EOF'
neither is a patch|a.iso b.iso|a.iso b.iso|Neither file is a ZRK patch
both are patches|a.zrk b.zrk|a.zrk b.zrk|Both files are patches
a file that is not there|a.zrk|a.zrk gone.iso|There is no file
three files|a.iso b.zrk c.iso|a.iso b.zrk c.iso|Three or more files were given.
EOF

new_case
cp "$work/original" "$files/disc.iso"
cp "$work/fix.zrk" "$files/fix.zrk"
rm "$tools/Fitpatch.exe"
drop disc.iso fix.zrk
expect_status 1
expect_output "Fitpatch.exe is not in the folder of this file:" "Press any key"
expect_files disc.iso "$work/original" fix.zrk "$work/fix.zrk"
finish "refused: no Fitpatch.exe beside the launcher"

echo "launcher under Wine: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
