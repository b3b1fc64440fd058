#!/usr/bin/env bash
# Tries the README's two commands as a new user would, on a Debian 12 with
# nothing preinstalled: makes a minimal root with debootstrap, copies in this
# machine's apt sources and trusted certificates, clones HEAD into it, and runs
# inside it (chroot, as root) first `bash scripts/run.sh` (is the program up
# and still running 30 s after it started? then it is asked to end), then
# `bash scripts/test.sh`. Prints each one's outcome and time; the logs are
# kept in the folder it names. Run by hand, as root (about 20-30 minutes and
# 10 GB of disk); the root is removed at the end unless QUORVEL_KEEP_ROOT=1.
#
#   bash scripts/clean-debian-check.sh
#
# QUORVEL_CLEAN_DIR: where the root and the logs go (default a new folder
# under /var/tmp).
set -euo pipefail
REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "clean-debian-check: run as root (debootstrap and chroot need it)" >&2
  exit 1
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
fi

WORK="${QUORVEL_CLEAN_DIR:-$(mktemp -d /var/tmp/quorvel-clean-XXXXXX)}"
TARGET="$WORK/root"
LOGS="$WORK/logs"
mkdir -p "$TARGET" "$LOGS"

mounted=()
cleanup() {
  local i
  # Whatever is still running inside the root goes first, so that the mounts
  # can be taken down.
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$TARGET" ]; then kill -9 "${p#/proc/}" 2>/dev/null || true; fi
  done
  sleep 1
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -R -l "${mounted[$i]}" 2>/dev/null || true
  done
  if [ "${QUORVEL_KEEP_ROOT:-0}" != "1" ] && ! findmnt -R "$TARGET" >/dev/null 2>&1; then
    rm -rf --one-file-system "$TARGET"
  fi
  echo "clean-debian-check: logs in $LOGS"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# The machine's Debian mirror: the first URI of its apt sources.
mirror="$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)"
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror="$(awk '$1 == "deb" && $0 !~ /security/ { print $2; exit }' /etc/apt/sources.list)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"

started=$(date +%s)
echo "clean-debian-check: debootstrap bookworm into $TARGET"
debootstrap --variant=minbase --include=ca-certificates,git bookworm "$TARGET" "$mirror" >"$LOGS/debootstrap.log" 2>&1 ||
  { tail -n 20 "$LOGS/debootstrap.log"; exit 1; }

# This machine's apt sources and trusted certificates.
rm -f "$TARGET/etc/apt/sources.list"
cp -a /etc/apt/sources.list.d/. "$TARGET/etc/apt/sources.list.d/"
[ -f /etc/apt/sources.list ] && cp -a /etc/apt/sources.list "$TARGET/etc/apt/"
if [ -d /usr/local/share/ca-certificates ]; then
  cp -a /usr/local/share/ca-certificates/. "$TARGET/usr/local/share/ca-certificates/"
  chroot "$TARGET" update-ca-certificates >/dev/null 2>&1
fi

for m in proc sys dev tmp; do mkdir -p "$TARGET/$m"; done
mount -t proc proc "$TARGET/proc" && mounted+=("$TARGET/proc")
mount --rbind /sys "$TARGET/sys" && mount --make-rslave "$TARGET/sys" && mounted+=("$TARGET/sys")
mount --rbind /dev "$TARGET/dev" && mount --make-rslave "$TARGET/dev" && mounted+=("$TARGET/dev")
mount -t tmpfs tmpfs "$TARGET/tmp" && mounted+=("$TARGET/tmp")

git clone -q --no-local "$REPO" "$TARGET/root/quorvel"
git -C "$TARGET/root/quorvel" checkout -q "$(git -C "$REPO" rev-parse HEAD)"
echo "clean-debian-check: root ready after $(( $(date +%s) - started )) s; HEAD $(git -C "$REPO" rev-parse --short HEAD)"

# A login's environment, plus the certificate settings this machine's own
# clients are given (its network reaches the registries through them).
in_root() {
  local envs=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb
              PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
  local v
  for v in NODE_EXTRA_CA_CERTS SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE GIT_SSL_CAINFO; do
    if [ -n "${!v:-}" ]; then envs+=("$v=${!v}"); fi
  done
  chroot "$TARGET" /usr/bin/env -i "${envs[@]}" /bin/bash -c "cd /root/quorvel && $1"
}

# 1. Install everything and start the program.
t0=$(date +%s)
in_root "exec bash scripts/run.sh" >"$LOGS/run.log" 2>&1 &
run_pid=$!
app_pid=""
while kill -0 "$run_pid" 2>/dev/null && [ -z "$app_pid" ]; do
  sleep 2
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$TARGET" ] &&
       [ "$(readlink "$p/exe" 2>/dev/null)" = "$TARGET/root/quorvel/build/quorvel-ui/quorvel" ]; then
      app_pid="${p#/proc/}"
    fi
  done
done
run_result="FAILED"
if [ -n "$app_pid" ]; then
  t_up=$(( $(date +%s) - t0 ))
  sleep 30
  if kill -0 "$app_pid" 2>/dev/null; then
    kill -TERM "$app_pid"
    rc=0; wait "$run_pid" || rc=$?
    run_result="passed: the program started after ${t_up} s, ran 30 s and ended on SIGTERM with exit code $rc"
  else
    rc=0; wait "$run_pid" || rc=$?
    run_result="FAILED: the program started after ${t_up} s but ended within 30 s (exit code $rc)"
  fi
else
  rc=0; wait "$run_pid" || rc=$?
  run_result="FAILED: scripts/run.sh ended with exit code $rc before the program started"
fi
echo "clean-debian-check: bash scripts/run.sh: $run_result ($(( $(date +%s) - t0 )) s in all)"
tail -n 5 "$LOGS/run.log" | sed 's/^/  run.log: /'

# 2. Install everything and run every test.
t0=$(date +%s)
rc=0; in_root "bash scripts/test.sh" >"$LOGS/test.log" 2>&1 || rc=$?
if [ "$rc" -eq 0 ]; then test_result="passed"; else test_result="FAILED (exit code $rc)"; fi
echo "clean-debian-check: bash scripts/test.sh: $test_result in $(( $(date +%s) - t0 )) s"
grep -E "tests passed|\*\*\*Failed|\*\*\*Timeout|^FAIL|fuzz: all|fuzz: .*FAILED|^install: |error:" "$LOGS/test.log" |
  tail -n 30 | sed 's/^/  test.log: /'
[ "$rc" -eq 0 ] && [ "${run_result#passed}" != "$run_result" ]
