#!/usr/bin/env bash
# The list's gdb printers as a user meets them: the build installed into a
# fresh prefix, a program built against it, and gdb, in batch mode, loading
# the printers by itself from where the install put them (the auto-load
# folder for libqlist.so) and printing the program's lists. The text printed
# must be exactly the one expected, with addresses shown as 0x….
#
# Usage: gdb_printers_test.sh BUILD_DIR SOURCE_DIR CXX CXX_FLAGS LINK_FLAGS
# Skipped (exit 77), saying why, where gdb or its Python is missing or where
# gdb may not trace a program.
set -euo pipefail
build=$1 source=$2 cxx=$3 cxxflags=$4 ldflags=$5

if ! command -v gdb >/dev/null; then
  echo "SKIP: gdb is not installed"
  exit 77
fi
if ! gdb -batch -nx -ex 'python print ("python ok")' 2>/dev/null | grep -q 'python ok'; then
  echo "SKIP: this gdb has no Python, which the printers need"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# gdb finds the script under the library's path with every link resolved.
prefix=$(cd "$work" && pwd -P)/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")

read -r -a extra_cxxflags <<<"$cxxflags"
read -r -a extra_ldflags <<<"$ldflags"
"$cxx" -std=c++17 -g -O0 "${extra_cxxflags[@]}" -I"$prefix/include" \
  -o "$work/program" "$source/tests/gdb_printers_program.cpp" \
  -L"$prefix/$libdir" -lqlist -Wl,-rpath,"$prefix/$libdir" "${extra_ldflags[@]}"

# And the C example, stopped when its list is sorted, as C sees the types.
"$cxx" -x c -std=c11 -g -O0 "${extra_cxxflags[@]}" -I"$prefix/include" \
  -o "$work/todo" "$source/examples/todo.c" \
  -L"$prefix/$libdir" -lqlist -Wl,-rpath,"$prefix/$libdir" "${extra_ldflags[@]}"

# Runs gdb on PROGRAM with the installed printers where gdb looks for them,
# stopped at BREAKPOINT and one frame up, with the commands that follow.
debug() {
  local program=$1 breakpoint=$2
  shift 2
  local commands=()
  for command in "$@"; do commands+=(-ex "$command"); done
  gdb -batch -nx -iex 'set debuginfod enabled off' -iex 'set print symbol off' \
    -iex "set auto-load safe-path $prefix" \
    -iex "set auto-load scripts-directory $prefix/share/gdb/auto-load" \
    -ex "break $breakpoint" -ex run -ex up -ex 'echo @@\n' "${commands[@]}" \
    "$program" 2>&1 || true
}

{
  debug "$work/program" stop_here 'print cmdlist' \
    "qlist-print cmdlist 'struct history_entry' elem" \
    'print todo' 'print done' 'print queue' 'print never_initialised' 'print torn'
  debug "$work/todo" list_unique "qlist-print todo 'struct task' elem"
} >"$work/gdb.out"
if grep -q 'ptrace: Operation not permitted' "$work/gdb.out"; then
  echo "SKIP: gdb may not trace a program here (ptrace is not permitted)"
  exit 77
fi

expected='$1 = struct list with 2 elements = {0x…, 0x…}
struct list with 2 elements:
[0] = {text = 0x… "ls -l", elem = {prev = 0x…, next = 0x…}}
[1] = {text = 0x… "history", elem = {prev = 0x…, next = 0x…}}
$2 = qlist::list with 2 elements = {{priority = 2, title = 0x… "call the plumber", link = {prev = 0x…, next = 0x…}}, {priority = 1, title = 0x… "pay the rent", link = {prev = 0x…, next = 0x…}}}
$3 = qlist::list with 0 elements
$4 = qlist::list with 1 element = {{<named> = {name = 0x… "build"}, <linked> = {link = {prev = 0x…, next = 0x…}}, id = 7}}
$5 = struct list, not initialised: all its links are null
$6 = struct list with 1 element, then element 1 does not link back to the one before it = {0x…}
struct list with 7 elements:
[0] = {priority = 1, title = 0x… "book the dentist", elem = {prev = 0x…, next = 0x…}}
[1] = {priority = 1, title = 0x… "pay the rent", elem = {prev = 0x…, next = 0x…}}
[2] = {priority = 1, title = 0x… "pay the rent", elem = {prev = 0x…, next = 0x…}}
[3] = {priority = 2, title = 0x… "call the plumber", elem = {prev = 0x…, next = 0x…}}
[4] = {priority = 2, title = 0x… "call the plumber", elem = {prev = 0x…, next = 0x…}}
[5] = {priority = 3, title = 0x… "buy milk", elem = {prev = 0x…, next = 0x…}}
[6] = {priority = 3, title = 0x… "water the plants", elem = {prev = 0x…, next = 0x…}}'
actual=$(awk '/^@@$/ { shown = 1; next } /^Breakpoint 1 at / { shown = 0 } shown' "$work/gdb.out" |
  sed 's/0x[0-9a-f]*/0x…/g')
if [ "$actual" != "$expected" ]; then
  cat "$work/gdb.out"
  echo "FAIL: gdb printed"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
  exit 1
fi
echo "gdb loaded the installed printers by itself and printed every list as expected"
