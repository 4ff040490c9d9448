# What the install checks share: expect compares an actual result with the
# expected one, shows the difference when they differ, and counts it in
# failures, so that a check reports every difference before it fails; and
# what the example programs print, however they were built.
failures=0

todo_output="1 book the dentist
1 pay the rent
2 call the plumber
3 buy milk
3 water the plants
2 written down twice:
1 pay the rent
2 call the plumber"

expect() {
  local what=$1 expected=$2 actual=$3
  if [ "$expected" != "$actual" ]; then
    echo "FAIL: $what"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
    failures=$((failures + 1))
  fi
}
