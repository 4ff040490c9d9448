#!/usr/bin/env bash
# Compiles the C++ example of a Markdown file exactly as it stands there (the
# fenced block that begins with #include <qlist/list.hpp>), as a user would,
# against the built library, then runs it and checks what it prints.
#
# Usage: readme_cpp_test.sh MARKDOWN SOURCE_DIR LIBQLIST_A CXX CXX_FLAGS LINK_FLAGS
# The flags are the build's own, so that a sanitized build links the example.
set -euo pipefail
markdown=$1 source=$2 lib=$3 cxx=$4 cxxflags=$5 ldflags=$6

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk '/^```/ { if (in_block) exit; opened = 1; next }
     opened && $0 == "#include <qlist/list.hpp>" { in_block = 1 }
     { opened = 0 }
     in_block { print }' "$markdown" >"$work/example.cpp"
if [ ! -s "$work/example.cpp" ]; then
  echo "FAIL: no block beginning with #include <qlist/list.hpp> in $markdown"
  exit 1
fi

# Installed, the headers are <qlist/list.h> and <qlist/list.hpp>.
mkdir "$work/qlist"
ln -s "$source/src/list.h" "$source/src/list.hpp" "$work/qlist/"
read -r -a extra_cxxflags <<<"$cxxflags"
read -r -a extra_ldflags <<<"$ldflags"
"$cxx" -std=c++17 -Wall -Wextra -pedantic -Werror "${extra_cxxflags[@]}" -I"$work" \
  -o "$work/example" "$work/example.cpp" "$lib" "${extra_ldflags[@]}"

expected="1 pay the rent
2 call the plumber"
actual=$("$work/example")
if [ "$actual" != "$expected" ]; then
  echo "FAIL: the example of $markdown prints"
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
  exit 1
fi
echo "the example of $markdown compiles as written and prints what it should"
