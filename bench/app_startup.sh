#!/usr/bin/env bash
# Time to first frame and idle cost of the desktop program.
#
#   bench/app_startup.sh [path/to/kolu] [runs]
#
# Each run starts kolu under a private Xvfb with throw-away data, cache and
# runtime folders, and reports:
#   first_paint  the launch-phase timing of the first frame ("[kolu.launch] phase=first_paint +Nms")
#   to_frame     wall time from exec until the first frame was saved (KOLU_TEST_SCREENSHOT)
#   idle_cpu     CPU time used over 3 s with the window open and nothing happening
#   idle_rss     resident memory after those 3 s
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kolu=${1:-$root/build/release/apps/kolu/kolu}
runs=${2:-5}
[ -x "$kolu" ] || { echo "no kolu at $kolu (build it first)" >&2; exit 2; }

work=$(mktemp -d /tmp/kolu-bench-app.XXXXXX)
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 9 -screen 0 1600x1000x24 -nolisten tcp 9>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 200); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(tr -d '\n' < "$work/display")"
hz=$(getconf CLK_TCK)

ticks() { awk '{ split($0, a, ") "); split(a[2], f, " "); print f[12] + f[13] }' "/proc/$1/stat"; }

printf "%-4s %12s %10s %10s %10s\n" run first_paint to_frame idle_cpu idle_rss
for run in $(seq 1 "$runs"); do
  box="$work/run$run"
  mkdir -p "$box/data" "$box/home" "$box/cache"
  mkdir -m 700 "$box/rt"
  start_ns=$(date +%s%N)
  env -i PATH="$PATH" DISPLAY="$display" HOME="$box/home" KOLU_DATA_DIR="$box/data" \
      XDG_CACHE_HOME="$box/cache" XDG_RUNTIME_DIR="$box/rt" XDG_CONFIG_HOME="$box/home/.config" \
      KVT_DEBUG_LOG="$box/launch.log" KOLU_TEST_SCREENSHOT="$box/frame.png" \
      "$kolu" >/dev/null 2>"$box/stderr" &
  pid=$!
  for _ in $(seq 1 1200); do [ -f "$box/frame.png" ] && break; sleep 0.01; done
  frame_ns=$(date +%s%N)
  [ -f "$box/frame.png" ] || { echo "run $run: no first frame" >&2; cat "$box/stderr" >&2; kill "$pid"; exit 1; }
  before=$(ticks "$pid")
  sleep 3
  after=$(ticks "$pid")
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status")
  kill -TERM "$pid"
  wait "$pid" || true
  paint=$(sed -n 's/^\[kolu\.launch\] phase=first_paint +\([0-9]*\)ms$/\1/p' "$box/launch.log")
  printf "%-4s %10sms %8sms %8sms %7sKiB\n" "$run" "${paint:-?}" $(( (frame_ns - start_ns) / 1000000 )) \
    $(( (after - before) * 1000 / hz )) "$rss"
done
