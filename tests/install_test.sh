#!/usr/bin/env bash
# Installs a finished build into a fresh prefix and uses it as users would:
# the to-do example, in C and in C++, built against it with pkg-config, with
# find_package and with the static library; the shell run with the installed
# plug-in and quorl-history reading what it wrote; the shared library's
# exports and SONAME.
#
# Usage: install_test.sh BUILD_DIR EXAMPLE_DIR VERSION C_COMPILER C_FLAGS LINK_FLAGS
#                        CXX_COMPILER CXX_FLAGS
# The flags are the project's own, so that a sanitized build links its example.
set -euo pipefail
build=$(cd "$1" && pwd) example=$(cd "$2" && pwd) version=$3 cc=$4 cflags=$5 ldflags=$6
cxx=$7 cxxflags=$8

# The build's library folder under the prefix: lib, or the multiarch folder
# that a Debian package build passes in.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
. "$(dirname "$0")/expect.sh"

cmake --install "$build" --prefix "$prefix" >/dev/null

# The files every install must hold, the config-specific target file named
# alike whatever the build type.
installed_files() {
  (cd "$1" && find . ! -type d | sed -e 's|^\./||' \
    -e 's|qlistTargets-[a-z]*\.cmake$|qlistTargets-CONFIG.cmake|' | LC_ALL=C sort)
}
expect "installed files" "$(LC_ALL=C sort <<EOF
bin/quorl
bin/quorl-history
include/qlist/list.h
include/qlist/list.hpp
$libdir/cmake/qlist/qlistConfig.cmake
$libdir/cmake/qlist/qlistConfigVersion.cmake
$libdir/cmake/qlist/qlistTargets-CONFIG.cmake
$libdir/cmake/qlist/qlistTargets.cmake
$libdir/libqlist.a
$libdir/libqlist.so
$libdir/libqlist.so.1
$libdir/libqlist.so.1.0.0
$libdir/pkgconfig/qlist.pc
lib/quorl/plugins/history.so
lib/systemd/user/quorl-history-sync.service
lib/systemd/user/quorl-history-sync.timer
share/bash-completion/completions/quorl-history
share/gdb/auto-load$prefix/$libdir/libqlist.so.$version-gdb.py
share/man/man1/quorl-history.1
share/man/man1/quorl.1
share/man/man3/qlist.3
EOF
)" "$(installed_files "$prefix")"

lib=$prefix/$libdir/libqlist.so.1.0.0
expect "SONAME" "libqlist.so.1" \
  "$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')"
expect "exported symbols" "in_list
list_back
list_begin
list_empty
list_end
list_front
list_head
list_init
list_insert
list_insert_ordered
list_max
list_min
list_next
list_pop_back
list_pop_front
list_prev
list_push_back
list_push_front
list_rbegin
list_remove
list_rend
list_reverse
list_size
list_sort
list_splice
list_tail
list_unique" "$(nm -D --defined-only "$lib" | awk '{print $3}' | LC_ALL=C sort)"


# Moved after installing, so that only paths relative to the files themselves
# can find the library.
mv "$prefix" "$work/moved"
prefix=$work/moved

# pkg-config: the header must compile as plain C without a warning.
read -r -a pc_flags <<<"$(PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig pkg-config --cflags --libs qlist)"
read -r -a extra_cflags <<<"$cflags"
read -r -a extra_ldflags <<<"$ldflags"
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror "${extra_cflags[@]}" "${extra_ldflags[@]}" \
  -o "$work/todo-pkgconfig" "$example/todo.c" "${pc_flags[@]}"
expect "todo built with pkg-config" "$todo_output" \
  "$(LD_LIBRARY_PATH=$prefix/$libdir "$work/todo-pkgconfig")"
expect "todo built with pkg-config links libqlist.so.1" "libqlist.so.1" \
  "$(readelf -d "$work/todo-pkgconfig" | sed -n 's/.*Shared library: \[\(libqlist[^]]*\)\]/\1/p')"

# Or with the library's folder recorded in the program, so that it runs as it is.
"$cc" "${extra_cflags[@]}" "${extra_ldflags[@]}" -o "$work/todo-rpath" "$example/todo.c" \
  "${pc_flags[@]}" -Wl,-rpath,"$prefix/$libdir"
expect "todo built with pkg-config and an rpath" "$todo_output" \
  "$(env -u LD_LIBRARY_PATH "$work/todo-rpath")"

# The C++ face, header-only, through the same pkg-config flags: C++17 without
# a warning, and the same list as the C program's.
read -r -a extra_cxxflags <<<"$cxxflags"
"$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror "${extra_cxxflags[@]}" "${extra_ldflags[@]}" \
  -o "$work/todo-cpp-pkgconfig" "$example/todo.cpp" "${pc_flags[@]}"
expect "C++ todo built with pkg-config" "$todo_output" \
  "$(LD_LIBRARY_PATH=$prefix/$libdir "$work/todo-cpp-pkgconfig")"

# The static library alone, with a C compiler and nothing from C++.
"$cc" -std=c11 "${extra_cflags[@]}" "${extra_ldflags[@]}" -I"$prefix/include" \
  -o "$work/todo-static" "$example/todo.c" "$prefix/$libdir/libqlist.a"
expect "todo linked statically" "$todo_output" "$("$work/todo-static")"

# find_package, in a CMake project of its own.
cmake -S "$example" -B "$work/todo-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$work/todo-cmake" >/dev/null
expect "todo built with find_package" "$todo_output" "$("$work/todo-cmake/todo")"
expect "C++ todo built with find_package" "$todo_output" "$("$work/todo-cmake/todo_cpp")"

# Under /usr, as a package installs it, pkg-config leaves out the system's
# own folders.
DESTDIR=$work/staged cmake --install "$build" --prefix /usr >/dev/null
expect "pkg-config under /usr" "-lqlist" \
  "$(PKG_CONFIG_PATH=$work/staged/usr/$libdir/pkgconfig pkg-config --cflags --libs qlist | sed 's/ *$//')"

# The installed shell finds the installed plug-in, from any working folder.
mkdir -p "$work/session/plugins"
expect "installed quorl with its plug-in" "Plugin 'history' initialized...
1]	history " "$(cd "$work/session" && printf 'history\n' | "$prefix/bin/quorl")"
expect "quorl --version" "quorl $version" "$("$prefix/bin/quorl" --version)"

# The installed quorl-history reads what the installed shell wrote, and its
# completion completes its commands, their options and their values, asking
# the quorl-history that PATH finds.
expect "installed quorl-history list" "1]	history " \
  "$(cd "$work/session" && "$prefix/bin/quorl-history" list)"
expect "quorl-history --version" "quorl-history $version" "$("$prefix/bin/quorl-history" --version)"
completion=$prefix/share/bash-completion/completions/quorl-history
expect "completion of a command, an option, a format and a value" "search
--unique --until
merge merge-driver
zsh
last
--dry-run" "$(PATH=$prefix/bin:$PATH bash -c 'source "$1"
  COMP_WORDS=(quorl-history sea) COMP_CWORD=1; _quorl_history; echo "${COMPREPLY[@]}"
  COMP_WORDS=(quorl-history search --u) COMP_CWORD=2; _quorl_history; echo "${COMPREPLY[@]}"
  COMP_WORDS=(quorl-history mer) COMP_CWORD=1; _quorl_history; echo "${COMPREPLY[@]}"
  COMP_WORDS=(quorl-history import --backup z) COMP_CWORD=3; _quorl_history; echo "${COMPREPLY[@]}"
  COMP_WORDS=(quorl-history dedupe --keep l) COMP_CWORD=3; _quorl_history; echo "${COMPREPLY[@]}"
  COMP_WORDS=(quorl-history redact --d) COMP_CWORD=2; _quorl_history; echo "${COMPREPLY[@]}"' \
  - "$completion")"

[ "$failures" -eq 0 ] && echo "install test passed"
exit $((failures > 0))
