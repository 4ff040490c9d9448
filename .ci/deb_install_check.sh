#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage, checks them with lintian,
# installs all three with dpkg and uses them as a user would: the installed
# shell with its installed plug-in, quorl-history and its completion, the
# manual pages, and the library found by pkg-config and by find_package. Then it purges them and checks that no file
# is left behind.
#
# The build runs in a copy of the source tree in a temporary folder, since
# dpkg-buildpackage writes its packages beside the tree it builds. Installing
# touches /usr, so it needs root, and it is skipped, saying so, when any file
# of the packages is on the machine already: those files are left alone.
# DEB_BUILD_OPTIONS passes through to the build (nocheck skips the tests).
#
# Usage: deb_install_check.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages=(libqlist1 libqlist-dev quorl-history)

if [ "$(id -u)" -ne 0 ]; then
  echo "FAIL: the Debian package check installs packages, so it must run as root"
  exit 1
fi

work=$(mktemp -d)
installed=no
cleanup() {
  [ "$installed" = yes ] && dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
. "$root/tests/expect.sh"

# The paths of standard input that exist, as files, links or folders.
existing() {
  local path
  while read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
  done
}

# The files of the working tree that git knows or would add, as they are now.
mkdir "$work/src"
git -C "$root" ls-files -z --cached --others --exclude-standard |
  tar -C "$root" --null --no-recursion --ignore-failed-read --warning=no-failed-read -T - -cf - |
  tar -C "$work/src" -xf -
(cd "$work/src" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log"
  echo "FAIL: dpkg-buildpackage"
  exit 1
}

version=$(cd "$work/src" && dpkg-parsechangelog -S Version)
debs=()
for p in "${packages[@]}"; do debs+=("$work/${p}_${version}_$(dpkg --print-architecture).deb"); done

lintian --fail-on error,warning "$work"/*.changes || {
  echo "FAIL: lintian reports errors or warnings"
  exit 1
}

# Every path the packages hold, directories included.
for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done |
  awk '{print $6}' | sed -e 's|^\.||' -e 's|/$||' | grep . | LC_ALL=C sort -u >"$work/paths"
present=$(for p in "${packages[@]}"; do dpkg-query -W "$p" 2>/dev/null || true; done
  existing <"$work/paths" | while read -r path; do [ -d "$path" ] || echo "$path"; done)
if [ -n "$present" ]; then
  echo "Debian packages built and lintian-clean; not installed, since these are on the machine already:"
  printf '  %s\n' $present
  exit 0
fi
existing <"$work/paths" >"$work/before"

installed=yes
dpkg -i "${debs[@]}" >/dev/null

expect "installed quorl --version" "quorl $version" "$(/usr/bin/quorl --version)"
mkdir -p "$work/session/plugins"
expect "installed quorl with its installed plug-in" "Plugin 'history' initialized...
hi
1]	echo hi 
2]	history " "$(cd "$work/session" && printf 'echo hi\nhistory\n' | /usr/bin/quorl)"
expect "history file" "echo hi
history" "$(cat "$work/session/plugins/.history")"
expect "history loaded again" "Plugin 'history' initialized...
Loaded 2 history entries
1]	echo hi 
2]	history 
3]	history " "$(cd "$work/session" && printf 'history\n' | /usr/bin/quorl)"

expect "installed quorl-history on what the shell wrote" "3]	history
2]	history" "$(cd "$work/session" && /usr/bin/quorl-history search --prefix hist)"
expect "installed bash completion of quorl-history" "check" \
  "$(bash -c '. /usr/share/bash-completion/completions/quorl-history
    COMP_WORDS=(quorl-history ch) COMP_CWORD=1; _quorl_history; echo "${COMPREPLY[@]}"')"

expect "manual pages" "/usr/share/man/man1/quorl.1.gz
/usr/share/man/man1/quorl-history.1.gz
/usr/share/man/man3/qlist.3.gz" "$(man -w quorl; man -w quorl-history; man -w 3 qlist)"

read -r -a pc_flags <<<"$(pkg-config --cflags --libs qlist)"
expect "pkg-config flags" "-lqlist" "${pc_flags[*]}"
cc -std=c11 -Wall -Wextra -pedantic -Werror -o "$work/todo-pkgconfig" "$root/examples/todo.c" \
  "${pc_flags[@]}"
expect "todo built with pkg-config" "$todo_output" "$("$work/todo-pkgconfig")"
# gdb finds the -dev package's printers by itself once the program loads
# libqlist.so.1: at list_unique the to-do list holds all seven tasks.
if command -v gdb >/dev/null; then
  cc -std=c11 -g -O0 -o "$work/todo-gdb" "$root/examples/todo.c" "${pc_flags[@]}"
  expect "gdb prints the installed library's list" "\$1 = struct list with 7 elements" \
    "$(gdb -batch -nx -iex 'set debuginfod enabled off' -ex 'break list_unique' -ex run -ex up \
      -ex 'print todo' "$work/todo-gdb" 2>&1 | grep '^\$1 = ' | sed 's/ = {.*//')"
else
  echo "gdb is not installed: the printers' auto-loading is not checked"
fi
cmake -S "$root/examples" -B "$work/todo-cmake" >/dev/null
cmake --build "$work/todo-cmake" >/dev/null
expect "todo built with find_package" "$todo_output" "$("$work/todo-cmake/todo")"

dpkg --purge "${packages[@]}" >/dev/null
installed=no
left=$(existing <"$work/paths" | LC_ALL=C comm -23 - "$work/before")
expect "files left after dpkg --purge" "" "$left"
expect "libqlist in the loader cache after dpkg --purge" "" "$(ldconfig -p | grep libqlist || true)"

[ "$failures" -eq 0 ] && echo "Debian packages built, lintian-clean, installed, used and purged"
exit $((failures > 0))
