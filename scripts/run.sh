#!/usr/bin/env bash
# Installs what is missing, builds the product and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"
cat <<MSG
Built every library of the framework and the SDK into build/release.
The product's main job (the background service, started with -d, and the GUI)
arrives with the service core; until then there is no executable to run.
Run scripts/test.sh to exercise what is built.
MSG
