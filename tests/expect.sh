# What the install checks share: expect compares an actual result with the
# expected one, shows the difference when they differ, and counts it in
# failures, so that a check reports every difference before it fails.
failures=0

expect() {
  local what=$1 expected=$2 actual=$3
  if [ "$expected" != "$actual" ]; then
    echo "FAIL: $what"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") || true
    failures=$((failures + 1))
  fi
}
