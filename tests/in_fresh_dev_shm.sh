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
exec unshare --mount --propagation private sh -c '
  mount -t tmpfs none /dev/shm || exit 1
  # The command dies with this wrapper, as a test runner that ends it means.
  setpriv --pdeathsig KILL "$@"
  status=$?
  left=$(ls -A /dev/shm)
  if [ -n "$left" ]; then
    echo "left in /dev/shm:" $left >&2
    [ $status -ne 0 ] || status=1
  fi
  exit $status' sh "$@"
