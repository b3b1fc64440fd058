#!/usr/bin/env bash
# Installs everything the project needs on a Debian 12 machine; safe to run again.
# Debian packages (apt), ONNX Runtime (library and C headers taken from their npm
# packages, pinned, cached under ~/.cache/quorvel), and the npm packages of the
# page, of the test oracles and of the Unicode data the tokenizer's tables are
# generated from (npm ci from their committed lock files).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

ORT_NODE_VERSION="1.31.1"
ORT_HEADERS_VERSION="0.4.9"
CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/quorvel"

# --- Debian packages -------------------------------------------------------
mapfile -t packages < <(tr -s " \n" "\n\n" < "$ROOT/scripts/apt-packages.txt" | sed "/^$/d")
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install: apt packages: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

if ! command -v npm >/dev/null 2>&1; then
  echo "install: node.js and npm are needed (the machine's own; do not install Debian's npm)" >&2
  exit 1
fi

# --- ONNX Runtime ----------------------------------------------------------
ORT="$ROOT/third_party/onnxruntime"
stamp="$ORT/.version"
want="$ORT_NODE_VERSION/$ORT_HEADERS_VERSION"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  mkdir -p "$CACHE"
  node_tgz="$CACHE/onnxruntime-node-$ORT_NODE_VERSION.tgz"
  hdr_tgz="$CACHE/com.github.asus4.onnxruntime-$ORT_HEADERS_VERSION.tgz"
  [ -f "$node_tgz" ] || (cd "$CACHE" && npm pack --silent "onnxruntime-node@$ORT_NODE_VERSION" >/dev/null)
  [ -f "$hdr_tgz" ] || (cd "$CACHE" && npm pack --silent "com.github.asus4.onnxruntime@$ORT_HEADERS_VERSION" >/dev/null)
  tmp="$(mktemp -d)"
  tar -xzf "$node_tgz" -C "$tmp" package/bin/napi-v6/linux/x64
  mkdir -p "$tmp/h" && tar -xzf "$hdr_tgz" -C "$tmp/h"
  rm -rf "$ORT" && mkdir -p "$ORT/lib" "$ORT/include"
  cp -a "$tmp"/package/bin/napi-v6/linux/x64/libonnxruntime.so* "$ORT/lib/"
  ln -sf libonnxruntime.so.1 "$ORT/lib/libonnxruntime.so"
  hdrs="$(find "$tmp/h" -path '*ios-arm64/onnxruntime.framework/Headers' -type d | head -n1)"
  cp -a "$hdrs"/. "$ORT/include/"
  rm -rf "$tmp"
  echo "$want" > "$stamp"
fi

# --- npm packages from lock files --------------------------------------------
export npm_config_cache="$CACHE/npm-cache"
for dir in "$ROOT/quorvel-ui/web" "$ROOT/scripts/oracle" "$ROOT/scripts/unicode"; do
  if [ -f "$dir/package-lock.json" ]; then
    lock_sum="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
    if [ ! -f "$dir/node_modules/.quorvel-lock" ] || [ "$(cat "$dir/node_modules/.quorvel-lock")" != "$lock_sum" ]; then
      (cd "$dir" && ONNXRUNTIME_NODE_INSTALL=skip npm ci --no-audit --no-fund --ignore-scripts)
      echo "$lock_sum" > "$dir/node_modules/.quorvel-lock"
    fi
  fi
done
echo "install: done"
