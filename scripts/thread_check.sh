#!/usr/bin/env bash
# Builds the program, and so every library it links (the whole core, the
# commands, the shell), with clang and -Wthread-safety -Werror into a build
# directory of its own (build-clang/): a guarded member touched without its
# lock, a call that needs a lock not held, or two locks taken against the
# order written in quorvel-ui/src/commands/state.h fail the test run
# (-Wthread-safety-beta checks that order). No tests, no benchmarks. Called
# by test.sh; also usable alone.
#
# QUORVEL_CLANG_BUILD_DIR is the build directory (default build-clang/),
# QUORVEL_THREAD_CHECK_JOBS the number of compilers at once (default: one per
# processor).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUORVEL_CLANG_BUILD_DIR:-$ROOT/build-clang}"

. "$ROOT/scripts/node-env.sh"
. "$ROOT/scripts/ccache-launcher.sh"
# -O0 without debug information: only the warnings matter here.
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DNODE_EXECUTABLE="$(command -v node)" -DNPM_EXECUTABLE="$(command -v npm)" \
  "-DCMAKE_CXX_FLAGS=-Wthread-safety -Wthread-safety-beta -Werror" \
  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_UI=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$BUILD" -j "${QUORVEL_THREAD_CHECK_JOBS:-$(nproc)}" --target quorvel
echo "thread check: the program and its libraries build with -Wthread-safety -Werror"
