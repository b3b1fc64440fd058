#!/usr/bin/env bash
# Builds the libraries that hold annotated locks with clang and
# -Wthread-safety -Werror, into their own build directory (build-clang/), so
# that a guarded member touched without its lock, a call that needs a lock
# not held, or a lock taken against the written order fails the test run.
# Libraries only (and the program's start-up file): no tests, no page, no
# link of the program. Called by test.sh; also usable alone.
#
# QUORVEL_CLANG_BUILD_DIR is the build directory (default build-clang/),
# QUORVEL_THREAD_CHECK_JOBS the number of compilers at once (default: one per
# processor).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUORVEL_CLANG_BUILD_DIR:-$ROOT/build-clang}"

# ccache, when there, keeps a second run cheap (paths taken relative to the
# checkout, so another clone hits the same cache). -O0 without debug
# information: only the warnings matter here.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
fi
. "$ROOT/scripts/node-env.sh"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DNODE_EXECUTABLE="$(command -v node)" -DNPM_EXECUTABLE="$(command -v npm)" \
  "-DCMAKE_CXX_FLAGS=-Wthread-safety -Wthread-safety-beta -Werror" \
  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_UI=ON \
  "${launcher[@]}" >/dev/null
cmake --build "$BUILD" -j "${QUORVEL_THREAD_CHECK_JOBS:-$(nproc)}" --target \
  quorvel_base quorvel_config quorvel_records quorvel_tokenizer quorvel_embedder \
  quorvel_store quorvel_ingest quorvel_engine quorvel_commands \
  quorvel-ui/CMakeFiles/quorvel.dir/src/main.cpp.o
echo "thread check: the libraries build with -Wthread-safety -Werror"
