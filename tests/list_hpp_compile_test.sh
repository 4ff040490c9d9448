#!/usr/bin/env bash
# Compiles list_hpp_compile.cpp as a user's C++17 code built without
# exceptions or run-time types would be: it must compile, and the compiler
# must warn of a dropped result on each line marked "discarded" and on no
# other line, with no other warning.
#
# Usage: list_hpp_compile_test.sh SOURCE_DIR CXX
set -euo pipefail
source=$1 cxx=$2
file=$source/tests/list_hpp_compile.cpp

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "$cxx" -std=c++17 -fno-exceptions -fno-rtti -Wall -Wextra -Wpedantic \
  -I"$source/src" -c -o /dev/null "$file" 2>"$log"; then
  cat "$log"
  echo "FAIL: list_hpp_compile.cpp does not compile without exceptions"
  exit 1
fi

expected=$(grep -n '// discarded$' "$file" | cut -d: -f1)
warned=$(grep -E '^[^:]*list_hpp_compile\.cpp:[0-9]+:[0-9]+: warning: .*\[-Wunused-result\]' "$log" |
  cut -d: -f2 | sort -un)
other=$(grep -E ': (warning|error):' "$log" | grep -v '\[-Wunused-result\]' || true)
if [ "$warned" != "$expected" ] || [ -n "$other" ]; then
  cat "$log"
  echo "FAIL: dropped results warned on lines" $warned "where" $expected "must be, and nowhere else"
  exit 1
fi
echo "compiles without exceptions; the $(wc -l <<<"$expected") dropped queries warned of"
