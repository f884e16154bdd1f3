#!/usr/bin/env bash
# Builds the releases (the .deb, the portable archive, the Windows zip) from a clone of the last
# commit, in another path, under another umask, time zone and locale, with the README's commands
# and nothing exported, and fails unless it gives the same bytes as the checkout's own build of
# them (the one the check's packages stage tested). Where the checkout has changes not yet
# committed, its build is not of the last commit: two clones are built and compared instead.
# Any step that fails stops it, named, with the end of its log.
# usage: tools/reproducible.sh        (it takes no argument)
set -uo pipefail
if [ $# -gt 0 ]; then
  echo "usage: tools/reproducible.sh   (builds the last commit twice and compares; no arguments)" >&2
  case $1 in -h | --help) exit 0 ;; *) exit 2 ;; esac
fi
top=$(cd "$(dirname "$0")/.." && pwd)
work="$top/build/reproducible"

# A checkout of its own: a source release unpacked inside another checkout is none.
if [ "$(git -C "$top" rev-parse --show-toplevel 2>/dev/null)" != "$top" ] ||
  ! git -C "$top" rev-parse --verify -q HEAD >/dev/null 2>&1; then
  echo "reproducible: needs a git checkout with a commit (it builds two clones of the last one);" \
    "$top is none" >&2
  exit 1
fi
clean=1
if [ -n "$(git -C "$top" status --porcelain)" ]; then
  clean=""
  echo "reproducible: builds the last commit; changes not yet committed are not in it"
fi
rm -rf "$work"

step() {  # log what command...
  local log=$1 what=$2
  shift 2
  echo "== $what" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    tail -n 40 "$log"
    echo "reproducible: FAILED: $what (whole log: $log)"
    exit 1
  fi
}

# A clone reads the checkout's .git, and runs git's server side with none of the caller's git
# settings: the checkout is said to be safe to both directly, as the check says it to every git
# it runs (root in another user's clone).
printf -v pack 'git -c safe.directory=%q upload-pack' "$top/.git"

in_clone() {  # directory umask zone locale command...
  local dir=$1 mask=$2 zone=$3 locale=$4
  shift 4
  (cd "$dir" && umask "$mask" && unset SOURCE_DATE_EPOCH &&
    TZ=$zone LANG=$locale LC_ALL=$locale exec "$@")
}

build() {  # directory log umask zone locale
  local dir=$1 log=$2 workflow
  shift 2
  [ -d "$dir/.git" ] ||
    step "$log" "cloning into $dir" git -c safe.directory="$top/.git" clone -q \
      --upload-pack "$pack" "$top" "$dir"
  for workflow in deb portable zip; do
    step "$log" "making the $workflow in $dir" in_clone "$dir" "$@" cmake --workflow --preset "$workflow"
  done
}

first="$work/first/demostamp"
second="$work/a/longer/path/to/the/second/clone"
mkdir -p "$work" "$(dirname "$first")" "$(dirname "$second")"
if [ -n "$clean" ]; then
  first=$top
  echo "building the checkout (what it has built already stands)"
  build "$first" "$work/checkout.log" 022 UTC C.UTF-8
else
  echo "building the first clone"
  build "$first" "$first.log" 022 UTC C.UTF-8
fi
echo "building the second clone"
build "$second" "$second.log" 077 Pacific/Kiritimati C

status=0
cd "$first/build" || exit 1
for file in release/demostamp portable/demostamp windows-release/demostamp.exe \
  release/packages/*.deb* portable/packages/*.tar.gz* windows-release/packages/*.zip*; do
  if cmp -s "$file" "$second/build/$file"; then
    echo "identical: $file"
  else
    echo "DIFFERENT: $file"
    status=1
  fi
done
exit $status
