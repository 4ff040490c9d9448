#!/usr/bin/env bash
# One folder mounted twice with sshfs over the loopback interface, as two
# machines that share a home folder would see it: a private sshd on a free
# port of 127.0.0.1, with its own host key, authorized key and configuration,
# serves DIR/server, mounted on DIR/one and DIR/two as the user running this.
#
# Usage: sshfs_mounts.sh start DIR PID   (PID: when it ends, all is stopped)
#        sshfs_mounts.sh stop DIR
# start exits 77 with the reason on standard output where FUSE or sshd cannot
# be had, so that the test using it skips.
set -u
command=$1 dir=$2

stop() {
  for mount in "$dir/one" "$dir/two"; do
    if mountpoint -q "$mount" 2>/dev/null; then
      fusermount3 -u -z "$mount" 2>/dev/null || umount -l "$mount" 2>/dev/null
    fi
  done
  if [ -s "$dir/sshd.pid" ]; then
    kill "$(cat "$dir/sshd.pid")" 2>/dev/null
    rm -f "$dir/sshd.pid"
  fi
}

skip() {
  echo "$*"
  stop
  exit 77
}

# sshd takes a free port only by trying it: one taken fails its bind.
start_sshd() {
  for try in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    sed "s/@PORT@/$port/" "$dir/sshd_config.in" >"$dir/sshd_config"
    : >"$dir/sshd.log"
    /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/sshd.pid"
    for wait in $(seq 50); do
      grep -q 'Server listening' "$dir/sshd.log" && return 0
      kill -0 "$(cat "$dir/sshd.pid")" 2>/dev/null || break
      sleep 0.1
    done
    kill "$(cat "$dir/sshd.pid")" 2>/dev/null
    rm -f "$dir/sshd.pid"
  done
  return 1
}

start() {
  local watch=$1 user
  user=$(id -un)
  for program in sshfs /usr/sbin/sshd ssh-keygen fusermount3 mountpoint; do
    command -v "$program" >/dev/null || skip "no $program here (Debian: sshfs, openssh-server)"
  done
  [ -c /dev/fuse ] || skip "no /dev/fuse here"
  if [ "$(id -u)" != 0 ] && ! { [ -r /dev/fuse ] && [ -w /dev/fuse ]; }; then
    skip "FUSE is for root only here: $user cannot open /dev/fuse"
  fi
  # sshd run by root insists on its privilege separation folder, which the
  # system's own ssh service makes when it starts.
  if [ "$(id -u)" = 0 ] && [ ! -d /run/sshd ]; then
    mkdir -p -m 0755 /run/sshd || skip "sshd cannot have /run/sshd"
  fi

  mkdir -p "$dir/server/plugins" "$dir/one" "$dir/two" || exit 1
  chmod 0700 "$dir/server/plugins"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key" || exit 1
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key" || exit 1
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  cat >"$dir/sshd_config.in" <<EOF
ListenAddress 127.0.0.1
Port @PORT@
HostKey $dir/host_key
AuthorizedKeysFile $dir/authorized_keys
PidFile none
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowUsers $user
Subsystem sftp internal-sftp
LogLevel INFO
EOF
  start_sshd || skip "sshd would not start: $(tail -n 3 "$dir/sshd.log" | tr '\n' ' ')"

  # Whatever ends the test, the mounts and sshd go with it.
  (
    while kill -0 "$watch" 2>/dev/null; do sleep 1; done
    "$0" stop "$dir"
  ) </dev/null >/dev/null 2>&1 &

  cat >"$dir/ssh_config" <<EOF
Host 127.0.0.1
  Port $port
  IdentityFile $dir/user_key
  IdentitiesOnly yes
  UserKnownHostsFile /dev/null
  StrictHostKeyChecking no
  BatchMode yes
  LogLevel ERROR
EOF
  for mount in one two; do
    sshfs -F "$dir/ssh_config" "$user@127.0.0.1:$dir/server" "$dir/$mount" \
      </dev/null >/dev/null 2>>"$dir/sshfs.log" ||
      skip "sshfs could not mount: $(tail -n 3 "$dir/sshfs.log" | tr '\n' ' ')"
  done
}

case $command in
start) start "$3" ;;
stop) stop ;;
*) exit 2 ;;
esac
