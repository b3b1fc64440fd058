#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, their own build directory) and runs each
# for a short while from its seeds, two at a time. Fails on any crash,
# sanitizer report, leak, time-out (10 s for one input) or memory limit
# (2 GB). Called by test.sh; also usable alone:
#
#   bash scripts/fuzz.sh                  every target
#   bash scripts/fuzz.sh pdf_fuzz ...     only these
#
# QUORVEL_FUZZ_SECONDS (default 20) is the time of each run, QUORVEL_FUZZ_JOBS
# (default 2) how many run at once, QUORVEL_FUZZ_BUILD_DIR the build
# directory (default build-fuzz/). Seeds are in quorvel-core/src/<subsystem>/
# fuzz/<target without _fuzz>/ with a dictionary <target without _fuzz>.dict
# beside them when the format has keywords; they are copied to a scratch
# corpus, so runs never write into the tree. A fixed -seed makes every run
# take the same path through the mutations.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUORVEL_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_EACH="${QUORVEL_FUZZ_SECONDS:-20}"
JOBS="${QUORVEL_FUZZ_JOBS:-2}"

. "$ROOT/scripts/node-env.sh"
. "$ROOT/scripts/ccache-launcher.sh"
# -O1 and line tables only: the usual fuzzing build, and about a tenth less
# compile time than -O2 -g.
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNODE_EXECUTABLE="$(command -v node)" \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
  -DQUORVEL_BUILD_FUZZ=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=OFF -DQUORVEL_BUILD_UI=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$BUILD" --target fuzz_targets

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(find "$ROOT/quorvel-core/src" -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
fi

SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-fuzz-XXXXXX")"
export ROOT BUILD SECONDS_EACH SCRATCH

# One run: prints one summary line; on failure also the report and the input
# that caused it (base64), since CI keeps nothing else.
run_one() {
  local name="$1"
  local src short dir work
  src="$(find "$ROOT/quorvel-core/src" -name "$name.cpp" | head -n1)"
  short="${name%_fuzz}"
  dir="$(dirname "$src")/fuzz"
  work="$SCRATCH/$name"
  mkdir -p "$work/corpus" "$work/tmp"
  if [ -d "$dir/$short" ]; then cp -R "$dir/$short/." "$work/corpus/"; fi
  local args=(-seed=1 -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=10
              -artifact_prefix="$work/" -print_final_stats=1)
  if [ -f "$dir/$short.dict" ]; then args+=(-dict="$dir/$short.dict"); fi
  local rc=0
  TMPDIR="$work/tmp" UBSAN_OPTIONS=print_stacktrace=1 \
    "$BUILD/quorvel-core/$name" "${args[@]}" "$work/corpus" >"$work/log" 2>&1 || rc=$?
  local runs speed
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n1)"
  speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -n1)"
  if [ "$rc" -eq 0 ]; then
    printf 'fuzz: %-24s ok    %8s runs %6s exec/s\n' "$name" "${runs:-?}" "${speed:-?}"
    return 0
  fi
  printf 'fuzz: %-24s FAILED (exit %s)\n' "$name" "$rc"
  grep -v -E '^(#[0-9]+|INFO:|Dictionary:|MERGE|Loaded )|NEW_FUNC' "$work/log" | tail -n 60 | sed "s/^/  $name: /"
  local artifact
  for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* "$work"/slow-unit-*; do
    [ -f "$artifact" ] || continue
    echo "  $name: input $(basename "$artifact") ($(stat -c %s "$artifact") bytes), base64:"
    head -c 65536 "$artifact" | base64 | sed "s/^/  $name:   /"
  done
  return 1
}
export -f run_one

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$1"' _ {} || status=$?
if [ "$status" -eq 0 ]; then
  rm -rf "$SCRATCH"
  echo "fuzz: all ${#targets[@]} targets ran ${SECONDS_EACH} s each without a finding"
else
  echo "fuzz: a target failed; its corpus and log are in $SCRATCH" >&2
  exit 1
fi
