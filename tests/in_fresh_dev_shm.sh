#!/bin/sh
# Runs a command in a mount namespace whose /dev/shm starts empty, and fails if the command
# leaves anything there. Without root, which a namespace needs, runs the command as it is.
# usage: in_fresh_dev_shm.sh command...
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null; then
  exec "$@"
fi
exec unshare --mount --propagation private sh -c '
  mount -t tmpfs none /dev/shm || exit 1
  "$@" || exit 1
  left=$(ls -A /dev/shm)
  [ -z "$left" ] || { echo "left in /dev/shm:" $left; exit 1; }' sh "$@"
