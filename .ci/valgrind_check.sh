#!/usr/bin/env bash
# valgrind memcheck over the list tests and over a quorl session with the
# history plug-in: any memory error, or any block definitely lost, fails.
# The entries the plug-in keeps until exit are reachable by design; valgrind
# counts them as possibly lost, since only pointers into their middle, to the
# embedded links, exist. Not for a sanitizer build.
set -euo pipefail
build=$(cd "${1:?usage: valgrind_check.sh BUILD_DIR}" && pwd)
log=$(mktemp -d)
trap 'rm -rf "$log"' EXIT
memcheck=(valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite)

# Every process valgrind follows, forked children too, writes its own log.
check() {
  local name=$1
  shift
  if ! "${memcheck[@]}" --log-file="$log/$name.%p.valgrind" "$@" > "$log/$name.out" 2>&1; then
    cat "$log/$name.out" "$log/$name".*.valgrind >&2
    echo "valgrind: $name FAILED" >&2
    exit 1
  fi
  cat "$log/$name".*.valgrind | awk -v name="$name" '
    /ERROR SUMMARY:/ { processes++; errors += $4 }
    /definitely lost:/ { gsub(",", "", $4); lost += $4 }
    /possibly lost:/ { gsub(",", "", $4); possibly += $4 }
    END { printf "valgrind: %s: %d processes, %d errors, %d bytes definitely lost, %d possibly lost\n",
                 name, processes, errors, lost, possibly }'
}

for test in "$build"/tests/list_*_test; do
  check "$(basename "$test")" "$test"
done

# A session that loads a file lacking its last newline, runs programs, fails
# to find one, meets an unmatched quote, records a 100 kB line, lists the
# history, and changes directory away from the file and back.
work="$log/session"
mkdir -p "$work/plugins"
printf 'ls\nmake test' > "$work/plugins/.history"
long=$(head -c 100000 /dev/zero | tr '\0' x)
printf '%s\n' "echo hello" "ls -d ." "no-such-command" "echo 'unfinished" "history $long" \
  "cd /" "echo away" "cd $work" "history" > "$log/session.in"
# Through a pipe: valgrind's exit cleanup in a forked child would move a
# shared file offset back and make the shell read lines twice.
(cd "$work" && cat "$log/session.in" | check quorl-session "$build/quorl")
grep -q '^Loaded 2 history entries$' "$log/quorl-session.out"
awk -v want="7]	history $long " '$0 == want { found = 1 } END { exit !found }' "$log/quorl-session.out"

# The same with the filter asked for: the secrets' rules, PCRE2 loaded and
# its patterns compiled, a spaced line and an ignored one kept out.
work="$log/filtered"
mkdir -p "$work/plugins"
printf '%s\n' "mysql -u ann -ps3cr3t shop" " echo hidden" "ls" \
  "export GITHUB_TOKEN=ghp_aBcDeFgHiJkLmNoPqRsTuVwXyZ0123456789" "echo done" \
  > "$log/filtered.in"
(cd "$work" && export QUORL_HISTCONTROL=ignorespace:secrets QUORL_HISTIGNORE=ls &&
  cat "$log/filtered.in" | check quorl-filtered "$build/quorl")
printf '%s\n' "mysql -u ann -p*** shop" "export GITHUB_TOKEN=***" "echo done" |
  cmp - "$work/plugins/.history"
