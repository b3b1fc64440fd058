#!/usr/bin/env bash
# Configures and builds the project into build/ (Ninja).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUORVEL_BUILD_DIR:-$ROOT/build}"
. "$ROOT/scripts/node-env.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNODE_EXECUTABLE="$(command -v node)" -DNPM_EXECUTABLE="$(command -v npm)" "$@" >/dev/null
cmake --build "$BUILD"
