#!/usr/bin/env bash
# Time to first frame and idle cost of the desktop program, beside two terminals
# (alacritty and xterm) measured the same way in the same run.
#
#   bench/app_startup.sh [path/to/kolu] [runs]
#
# Each run starts each program under one private Xvfb with throw-away data,
# cache and runtime folders, and reports:
#   first_paint  kolu only: the launch-phase timing of the first frame
#                ("[kolu.launch] phase=first_paint +Nms")
#   to_frame     kolu only: wall time from exec until the first frame was saved
#                (KOLU_TEST_SCREENSHOT)
#   to_window    wall time from exec until the program's window is mapped
#   idle_cpu     CPU time used over 3 s with the window open and nothing happening
#   idle_rss     resident memory after those 3 s (shared library pages included:
#                under Xvfb every GL program carries Mesa's llvmpipe and LLVM)
# A program that is not installed is skipped (scripts/packages/bench.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kolu=${1:-$root/build/release/apps/kolu/kolu}
runs=${2:-5}
[ -x "$kolu" ] || { echo "no kolu at $kolu (build it first)" >&2; exit 2; }
command -v xdotool >/dev/null || { echo "xdotool missing (scripts/setup)" >&2; exit 2; }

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
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
ms_since() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }

# Starts "$@" in a fresh sandbox folder $box with the private display.
launch() {
  local box=$1
  shift
  mkdir -p "$box/data" "$box/home" "$box/cache"
  mkdir -m 700 "$box/rt"
  env -i PATH="$PATH" DISPLAY="$display" HOME="$box/home" KOLU_DATA_DIR="$box/data" \
      XDG_CACHE_HOME="$box/cache" XDG_RUNTIME_DIR="$box/rt" XDG_CONFIG_HOME="$box/home/.config" \
      KVT_DEBUG_LOG="$box/launch.log" KOLU_TEST_SCREENSHOT="$box/frame.png" \
      "$@" >/dev/null 2>"$box/stderr" &
  pid=$!
}

# Waits until a window of pid is mapped, asking every 20 ms (xdotool's own --sync
# asks only every 500 ms).
wait_window() {
  for _ in $(seq 1 1500); do
    DISPLAY="$display" xdotool search --onlyvisible --pid "$1" >/dev/null 2>&1 && return 0
    sleep 0.02
  done
  return 1
}

# Idle CPU and RSS over 3 s, then stops the program.
idle_and_stop() {
  local p=$1 before after
  before=$(ticks "$p")
  sleep 3
  after=$(ticks "$p")
  idle_cpu=$(( (after - before) * 1000 / hz ))
  idle_rss=$(rss_of "$p")
  kill -TERM "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

printf "%-4s %-10s %12s %10s %10s %10s %11s\n" run program first_paint to_frame to_window idle_cpu idle_rss
for run in $(seq 1 "$runs"); do
  box="$work/run$run-kolu"
  start_ns=$(date +%s%N)
  launch "$box" "$kolu"
  wait_window "$pid" || true
  window_ms=$(ms_since "$start_ns")
  for _ in $(seq 1 3000); do [ -f "$box/frame.png" ] && break; sleep 0.01; done
  frame_ms=$(ms_since "$start_ns")
  [ -f "$box/frame.png" ] || { echo "run $run: no first frame" >&2; cat "$box/stderr" >&2; kill "$pid"; exit 1; }
  idle_and_stop "$pid"
  paint=$(sed -n 's/^\[kolu\.launch\] phase=first_paint +\([0-9]*\)ms$/\1/p' "$box/launch.log")
  printf "%-4s %-10s %10sms %8sms %8sms %8sms %8sKiB\n" "$run" kolu "${paint:-?}" "$frame_ms" "$window_ms" \
    "$idle_cpu" "$idle_rss"

  for term in alacritty xterm; do
    command -v "$term" >/dev/null || continue
    box="$work/run$run-$term"
    start_ns=$(date +%s%N)
    launch "$box" "$term"
    if ! wait_window "$pid"; then
      echo "run $run: $term showed no window: $(head -c 300 "$box/stderr")" >&2
      kill "$pid" 2>/dev/null || true
      continue
    fi
    window_ms=$(ms_since "$start_ns")
    idle_and_stop "$pid"
    printf "%-4s %-10s %12s %10s %8sms %8sms %8sKiB\n" "$run" "$term" - - "$window_ms" "$idle_cpu" "$idle_rss"
  done
done
