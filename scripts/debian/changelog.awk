# SPDX-License-Identifier: MIT
# Writes NEWS.md as a Debian changelog, one entry for each version, newest
# first:   awk -v contact="NAME <MAIL>" -f changelog.awk NEWS.md
# A version is a heading "## VERSION (DAY MONTH YEAR)"; its items are the
# lines "- TEXT" below it, continued by lines indented by two spaces. The
# entry's time is noon UTC of that day.

function weekday(day, month, year,   offsets) {
  # Sakamoto's rule: 0 is Sunday.
  split("0 3 2 5 0 3 5 1 4 6 2 4", offsets, " ")
  if (month < 3) year -= 1
  return (year + int(year / 4) - int(year / 100) + int(year / 400) + offsets[month] + day) % 7
}

function close_entry() {
  if (version == "") return
  printf "\n -- %s  %s\n", contact, date
  version = ""
}

BEGIN {
  split("January February March April May June July August September October November December", months, " ")
  for (m = 1; m <= 12; m++) number[months[m]] = m
  split("Sun Mon Tue Wed Thu Fri Sat", days, " ")
  if (contact == "") { print "changelog.awk: no contact given" > "/dev/stderr"; failed = 1; exit 1 }
}

/^## / {
  close_entry()
  if (match($0, /^## [0-9][0-9.]* \([0-9]+ [A-Z][a-z]+ [0-9]+\)$/) == 0 || !($4 in number)) {
    printf "NEWS.md:%d: not a version heading \"## VERSION (DAY MONTH YEAR)\": %s\n", NR, $0 > "/dev/stderr"
    failed = 1
    exit 1
  }
  day = substr($3, 2) + 0
  year = substr($5, 1, length($5) - 1) + 0
  month = number[$4]
  date = sprintf("%s, %02d %s %d 12:00:00 +0000", days[weekday(day, month, year) + 1], day, substr($4, 1, 3), year)
  if (entries++) print ""
  version = $2
  printf "forgepatch (%s) unstable; urgency=medium\n\n", version
  next
}

version != "" && /^- / { print "  * " substr($0, 3); next }
version != "" && /^  [^ ]/ { print "    " substr($0, 3); next }

END {
  if (failed) exit 1
  close_entry()
  if (!entries) { print "changelog.awk: NEWS.md has no version" > "/dev/stderr"; exit 1 }
}
