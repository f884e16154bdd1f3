#!/bin/sh
# Runs a command in a mount namespace whose /dev/shm starts empty, and fails if the command
# leaves anything there. Keeps the command's own exit status (a skip, a signal); one that passed
# but left something behind gets 1, with what it left named. Without root, which a namespace
# needs, runs the command as it is.
# usage: in_fresh_dev_shm.sh command [argument ...]
if [ $# -eq 0 ]; then
  echo "usage: in_fresh_dev_shm.sh command [argument ...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  exec "$@"
fi
checkout=$(cd "$(dirname "$0")/.." && pwd -P)
exec unshare --mount --propagation private sh -c '
  # A checkout, a working folder or a TMPDIR on /dev/shm stays where it was: its folder there
  # is held open across the mount and bound back in its place.
  # Names are split at line ends only: a folder may have a space.
  IFS="
"
  kept=""
  for path in "$1" "$PWD" "${TMPDIR:-/tmp}"; do
    path=$(realpath -e "$path" 2>/dev/null) || continue
    case $path in /dev/shm/?*) ;; *) continue ;; esac
    top=${path#/dev/shm/}
    top=${top%%/*}
    case "$IFS$kept$IFS" in *"$IFS$top$IFS"*) ;; *) kept="$kept$IFS$top" ;; esac
  done
  exec 3</dev/shm
  mount -t tmpfs none /dev/shm || exit 1
  for top in $kept; do
    mkdir "/dev/shm/$top" &&
      mount --no-canonicalize --bind "/proc/self/fd/3/$top" "/dev/shm/$top" || exit 1
  done
  exec 3<&-
  cd "$PWD" || exit 1
  shift
  # The command dies with this wrapper, as a test runner that ends it means.
  setpriv --pdeathsig KILL "$@"
  status=$?
  left=""
  for name in $(ls -A /dev/shm); do
    case "$IFS$kept$IFS" in *"$IFS$name$IFS"*) ;; *) left="$left $name" ;; esac
  done
  if [ -n "$left" ]; then
    echo "left in /dev/shm:$left" >&2
    [ $status -ne 0 ] || status=1
  fi
  exit $status' sh "$checkout" "$@"
