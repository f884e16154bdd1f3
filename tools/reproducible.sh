#!/usr/bin/env bash
# Builds the Linux and Windows releases from two clones of the last commit, in different paths,
# one after the other and under umasks 022 and 077, with the README's commands and nothing
# exported, and fails unless both give the same bytes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work="$top/build/reproducible"
rm -rf "$work"

build() {  # directory umask
  (
    umask "$2"
    unset SOURCE_DATE_EPOCH
    git clone -q "$top" "$1"
    cd "$1"
    cmake --preset release && cmake --build --preset release && (cd build/release && cpack)
    cmake --preset windows && cmake --build --preset windows && (cd build/windows && cpack)
  ) >"$1.log" 2>&1 || { cat "$1.log"; return 1; }
}

first="$work/first/demostamp"
second="$work/a/longer/path/to/the/second/clone"
mkdir -p "$(dirname "$first")" "$(dirname "$second")"
build "$first" 022
build "$second" 077

status=0
cd "$first/build"
for file in release/demostamp windows/demostamp.exe release/packages/*.deb* windows/packages/*.zip*; do
  if cmp -s "$file" "$second/build/$file"; then
    echo "identical: $file"
  else
    echo "DIFFERENT: $file"
    status=1
  fi
done
exit $status
