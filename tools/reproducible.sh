#!/usr/bin/env bash
# Builds the releases (the .deb, the portable archive, the Windows zip) from two clones of the
# last commit, in different paths, one after the other, under other umasks, time zones and
# locales, with the README's commands and nothing exported, and fails unless both give the same
# bytes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work="$top/build/reproducible"
rm -rf "$work"

build() {  # directory umask zone locale
  (
    umask "$2"
    export TZ=$3 LANG=$4 LC_ALL=$4
    unset SOURCE_DATE_EPOCH
    git clone -q "$top" "$1"
    cd "$1"
    for preset in release portable windows-release; do
      cmake --preset "$preset" && cmake --build --preset "$preset" -j2
      (cd "build/$preset" && cpack)
    done
  ) >"$1.log" 2>&1 || { cat "$1.log"; return 1; }
}

first="$work/first/demostamp"
second="$work/a/longer/path/to/the/second/clone"
mkdir -p "$(dirname "$first")" "$(dirname "$second")"
echo "building the first clone"
build "$first" 022 UTC C.UTF-8
echo "building the second clone"
build "$second" 077 Pacific/Kiritimati C

status=0
cd "$first/build"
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
