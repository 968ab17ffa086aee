#!/usr/bin/env bash
# Installs what is missing, builds, and starts the window (on the simulated drive unless other
# arguments are given).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target veltrane veltrane-sim
if [ $# -eq 0 ]; then set -- --simulator; fi
exec build/bin/veltrane "$@"
