#!/usr/bin/env bash
# Installs everything, builds, runs every test, then the clang build that
# checks the locks (scripts/thread_check.sh) and a short run of every fuzz
# target (scripts/fuzz.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUORVEL_BUILD_DIR:-$ROOT/build}"
bash "$ROOT/scripts/install.sh"
bash "$ROOT/scripts/build.sh"
. "$ROOT/scripts/node-env.sh"
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" --timeout 300
bash "$ROOT/scripts/thread_check.sh"
bash "$ROOT/scripts/fuzz.sh"
