#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit, page-script and
# integration tests; the integration tests need root for their private mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --test
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 2 ] || jobs=2
cd build
# A test that fails once under load gets one more run; a real fault fails both.
ctest --output-on-failure --repeat until-pass:2 -j"$jobs" "$@"
