#!/usr/bin/env bash
# Installs the Debian package of a finished build with dpkg for real, runs the
# installed shell with the installed plug-in, and removes the package again.
# It touches /usr, so it runs only as root and only when nothing the package
# holds is on the machine already: anything found there is left alone.
#
# Usage: deb_install_check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)

package_is_absent() {
  dpkg-query -W quorl-history >/dev/null 2>&1 && return 1
  local path
  for path in /usr/bin/quorl /usr/include/qlist /usr/lib/libqlist.so.1 \
      /usr/lib/quorl /usr/lib/cmake/qlist /usr/lib/pkgconfig/qlist.pc; do
    [ -e "$path" ] && return 1
  done
  return 0
}

if [ "$(id -u)" -ne 0 ] || ! package_is_absent; then
  echo "Debian package not tried: not root, or its files are present already"
  exit 0
fi

work=$(mktemp -d)
trap 'dpkg -P quorl-history >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
dpkg -i "$work"/deb/quorl-history_*.deb >/dev/null

mkdir -p "$work/session/plugins"
expected="Plugin 'history' initialized...
1]	history "
actual=$(cd "$work/session" && printf 'history\n' | /usr/bin/quorl)
if [ "$actual" != "$expected" ]; then
  echo "FAIL: the installed quorl printed:"
  printf '%s\n' "$actual"
  exit 1
fi
echo "Debian package installed, used and removed"
