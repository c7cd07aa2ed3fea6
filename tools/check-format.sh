#!/usr/bin/env bash
# Fails when a C++ file differs from what clang-format makes of it under the tree's
# .clang-format, and lists each such file with the numbers of lines the formatter would take out
# and put in.
# Changes nothing. Arguments: files to check (default: every tracked .cc and .h file).
# CLANG_FORMAT picks the formatter; the default is Debian's clang-format-14, which the
# install script installs (other versions lay out some lines differently).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
fmt=${CLANG_FORMAT:-clang-format-14}
if ! command -v "$fmt" >/dev/null; then
  echo "check-format: $fmt not found (bash tools/install-deps.sh --test installs it)" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  files=("$@")
else
  cd "$root"
  mapfile -t files < <(git ls-files -- '*.cc' '*.h')
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
drift=0
for f in "${files[@]}"; do
  if ! "$fmt" --style="file:$root/.clang-format" -- "$f" >"$out"; then
    echo "check-format: $fmt failed on $f" >&2
    exit 2
  fi
  if ! cmp -s "$out" "$f"; then
    counts=$({ diff -U0 -- "$f" "$out" || true; } | tail -n +3 | grep -v '^@@' | cut -c1 | sort | uniq -c |
      awk '{c[$2] = $1} END {printf "-%d +%d", c["-"], c["+"]}')
    echo "$f ($counts lines)"
    drift=$((drift + 1))
  fi
done
if [ "$drift" -gt 0 ]; then
  echo "check-format: $drift file(s) drift from .clang-format (see each with: $fmt --style=file FILE | diff FILE -)" >&2
  exit 1
fi
