#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (unit, page-script and
# integration tests; the integration tests need root for their private mount namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --test
# Tests on explicitly: tools/run.sh may have configured the same tree without them.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVETMO_BUILD_TESTS=ON >/dev/null
cmake --build build -j"$(nproc)"
cd build
# Every test runs once: a failure fails the run, and a run that finds no test fails too.
ctest --output-on-failure --no-tests=error -j"$(nproc)" "$@"
