#!/usr/bin/env bash
# Installs what is missing, builds the shell and starts it. Arguments go to the shell.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --run
# Tests off here (they need more packages); tools/test.sh turns them back on in the same tree.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVETMO_BUILD_TESTS=OFF >/dev/null
cmake --build build --target vetmo-tesmira -j"$(nproc)"
exec build/src/vetmo-tesmira "$@"
