#!/usr/bin/env bash
# Time to first frame and idle cost of the desktop program, beside the toolkit's
# floor (gl-floor: SDL2 + the same OpenGL context, one cleared frame) and two
# terminals (alacritty and xterm), measured the same way in the same run.
#
#   bench/app_startup.sh [path/to/kolu] [runs] [fresh|warm]
#
# fresh (default): every start gets an empty Mesa shader cache, as on a first
# start after installation. warm: all starts share one cache, filled by a start
# of each GL program before the timed runs.
#
# Each run starts each program under one private Xvfb with throw-away data,
# cache and runtime folders, and reports:
#   first_pixel  every program: wall time from exec until the screen first shows
#                a pixel of it (bench/first_pixel.py watches the X server)
#   first_paint  kolu only: the launch-phase time of the first frame's start
#                ("[kolu.launch] phase=first_paint +Nms", counted from "begin")
#   to_frame     kolu and gl-floor: wall time from exec until the first frame
#                was presented (the "first_frame" launch phase)
#   to_window    wall time from exec until the program's window is mapped
#   start_cpu    CPU time (all threads) used from exec until the idle measurement
#                starts: less swayed by a busy machine than the wall times
#   idle_cpu     CPU time used over 3 s with the window open and nothing happening
#   idle_rss     resident memory after those 3 s (shared library pages included:
#                under Xvfb every GL program carries Mesa's llvmpipe and LLVM)
# For kolu and gl-floor a second line gives each launch phase as wall time from
# exec. The launch log is a FIFO read by this script, which stamps each line as
# it arrives; the earliest (stamp - phase time) places the log's zero on the
# wall clock.
# A program that is not installed is skipped (scripts/packages/bench.txt).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kolu=${1:-$root/build/release/apps/kolu/kolu}
runs=${2:-5}
cache_mode=${3:-fresh}
floor=$(dirname "$(dirname "$(dirname "$kolu")")")/bench_gl_floor
[ -x "$kolu" ] || { echo "no kolu at $kolu (build it first)" >&2; exit 2; }
command -v xdotool >/dev/null || { echo "xdotool missing (scripts/setup)" >&2; exit 2; }
case "$cache_mode" in fresh|warm) ;; *) echo "cache mode is fresh or warm, not $cache_mode" >&2; exit 2 ;; esac
[ -x "$floor" ] || { echo "no gl-floor at $floor: it is left out" >&2; floor=""; }

work=$(mktemp -d /tmp/kolu-bench-app.XXXXXX)
xvfb_pid=""
reader_pid=""
cleanup() {
  [ -n "$reader_pid" ] && kill "$reader_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 9 -screen 0 1600x1000x24 -nolisten tcp -noreset 9>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 200); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(tr -d '\n' < "$work/display")"
hz=$(getconf CLK_TCK)

ticks() { awk '{ split($0, a, ") "); split(a[2], f, " "); print f[12] + f[13] }' "/proc/$1/stat"; }
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
now_us() { local t=$EPOCHREALTIME; echo "${t/./}"; }
ms_since() { echo $(( ($(now_us) - $1) / 1000 )); }

# Starts "$@" in a fresh sandbox folder $box with the private display. The
# launch log is a FIFO; a reader stamps each line with the wall clock.
launch() {
  local box=$1
  shift
  mkdir -p "$box/data" "$box/home" "$box/cache"
  mkdir -m 700 "$box/rt"
  mkfifo "$box/launch.log"
  # Read-write, so that the writer's closes between lines never end the reading.
  (
    exec 3<>"$box/launch.log"
    while IFS= read -r line <&3; do printf '%s %s\n' "${EPOCHREALTIME/./}" "$line"; done
  ) >"$box/launch.stamped" &
  reader_pid=$!
  local cache=()
  [ "$cache_mode" = warm ] && cache=(MESA_SHADER_CACHE_DIR="$work/mesa-cache")
  # The first painted pixel, watched from outside: the same measure for every program.
  python3 "$root/bench/first_pixel.py" "$display" 60 >"$box/first_pixel" 2>/dev/null &
  for _ in $(seq 1 500); do grep -q ready "$box/first_pixel" 2>/dev/null && break; sleep 0.01; done
  start_us=$(now_us)
  env -i PATH="$PATH" DISPLAY="$display" HOME="$box/home" KOLU_DATA_DIR="$box/data" \
      XDG_CACHE_HOME="$box/cache" XDG_RUNTIME_DIR="$box/rt" XDG_CONFIG_HOME="$box/home/.config" \
      KVT_DEBUG_LOG="$box/launch.log" "${cache[@]}" \
      "$@" >/dev/null 2>"$box/stderr" &
  pid=$!
}

stop_reader() {
  [ -n "$reader_pid" ] && kill "$reader_pid" 2>/dev/null && wait "$reader_pid" 2>/dev/null || true
  reader_pid=""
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

# Waits until the launch log of $box holds the phase (30 s at most).
wait_phase() {
  for _ in $(seq 1 3000); do
    grep -q " \[kolu\.launch\] phase=$2 " "$1/launch.stamped" 2>/dev/null && return 0
    sleep 0.01
  done
  return 1
}

# Milliseconds from exec to the first painted pixel of the run in $1 (waits for the watcher).
pixel_ms() {
  for _ in $(seq 1 1000); do [ "$(wc -l <"$1/first_pixel")" -ge 2 ] && break; sleep 0.01; done
  local at
  at=$(sed -n 2p "$1/first_pixel")
  [[ $at =~ ^[0-9]+$ ]] && echo $(( (at - start_us) / 1000 )) || echo ""
}

# Notes one figure of a run for the medians printed at the end.
note() { echo "$1 $2 $3" >>"$work/figures"; }

# "phase=+ms ..." for every logged phase, as wall time since exec.
phases_since_exec() {
  awk -v start="$start_us" '
    match($0, /phase=[^ ]+ \+[0-9]+ms$/) {
      split(substr($0, RSTART + 6, RLENGTH - 8), p, " \\+")
      n++; name[n] = p[1]; ms[n] = p[2]
      zero = $1 - p[2] * 1000
      if (n == 1 || zero < best) best = zero
    }
    END { for (i = 1; i <= n; i++) printf "%s=%d ", name[i], (best - start) / 1000 + ms[i] }' "$1/launch.stamped"
}
phase_since_exec() { phases_since_exec "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# Idle CPU and RSS over 3 s, then stops the program.
idle_and_stop() {
  local p=$1 before after
  before=$(ticks "$p")
  start_cpu=$(( before * 1000 / hz ))
  sleep 3
  after=$(ticks "$p")
  idle_cpu=$(( (after - before) * 1000 / hz ))
  idle_rss=$(rss_of "$p")
  kill -TERM "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  stop_reader
}

# One start of a program that logs its launch phases (kolu, gl-floor).
measure_logged() {
  local name=$1 box=$2
  shift 2
  launch "$box" "$@"
  wait_window "$pid" || true
  window_ms=$(ms_since "$start_us")
  if ! wait_phase "$box" first_frame; then
    echo "run $run: $name presented no frame" >&2
    cat "$box/stderr" >&2
    kill "$pid" 2>/dev/null || true
    exit 1
  fi
  pixel=$(pixel_ms "$box")
  idle_and_stop "$pid"
  paint=$(sed -n 's/^[0-9]* \[kolu\.launch\] phase=first_paint +\([0-9]*\)ms$/\1/p' "$box/launch.stamped")
  frame_ms=$(phase_since_exec "$box" first_frame)
  note "$name" first_pixel "$pixel"
  note "$name" first_paint "${paint:-}"
  note "$name" to_frame "$frame_ms"
  note "$name" to_window "$window_ms"
  note "$name" start_cpu "$start_cpu"
  note "$name" idle_cpu "$idle_cpu"
  note "$name" idle_rss "$idle_rss"
  local phase
  for phase in $(phases_since_exec "$box"); do note "$name" "phase:${phase%%=*}" "${phase#*=}"; done
}

if [ "$cache_mode" = warm ]; then
  # Fills the shared shader cache; not timed.
  for prog in "$kolu" $floor $(command -v alacritty || true); do
    launch "$work/warmup-$(basename "$prog")" "$prog"
    wait_window "$pid" || true
    sleep 1
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    stop_reader
  done
fi

echo "Mesa shader cache: $cache_mode"
printf "%-4s %-10s %12s %12s %10s %10s %10s %10s %11s\n" run program first_pixel first_paint to_frame to_window \
  start_cpu idle_cpu idle_rss
for run in $(seq 1 "$runs"); do
  box="$work/run$run-kolu"
  measure_logged kolu "$box" "$kolu"
  printf "%-4s %-10s %10sms %10sms %8sms %8sms %8sms %8sms %8sKiB\n" "$run" kolu "$pixel" "${paint:-?}" "$frame_ms" \
    "$window_ms" "$start_cpu" "$idle_cpu" "$idle_rss"
  printf "     phases since exec (ms): %s\n" "$(phases_since_exec "$box")"

  if [ -n "$floor" ]; then
    box="$work/run$run-floor"
    measure_logged gl-floor "$box" "$floor"
    printf "%-4s %-10s %10sms %12s %8sms %8sms %8sms %8sms %8sKiB\n" "$run" gl-floor "$pixel" - "$frame_ms" \
      "$window_ms" "$start_cpu" "$idle_cpu" "$idle_rss"
    printf "     phases since exec (ms): %s\n" "$(phases_since_exec "$box")"
  fi

  for term in alacritty xterm; do
    command -v "$term" >/dev/null || continue
    box="$work/run$run-$term"
    launch "$box" "$term"
    if ! wait_window "$pid"; then
      echo "run $run: $term showed no window: $(head -c 300 "$box/stderr")" >&2
      kill "$pid" 2>/dev/null || true
      stop_reader
      continue
    fi
    window_ms=$(ms_since "$start_us")
    pixel=$(pixel_ms "$box")
    idle_and_stop "$pid"
    printf "%-4s %-10s %10sms %10s %10s %8sms %8sms %8sms %8sKiB\n" "$run" "$term" "$pixel" - - "$window_ms" \
      "$start_cpu" "$idle_cpu" "$idle_rss"
    note "$term" first_pixel "$pixel"
    note "$term" to_window "$window_ms"
    note "$term" start_cpu "$start_cpu"
    note "$term" idle_cpu "$idle_cpu"
    note "$term" idle_rss "$idle_rss"
  done
done

# Medians over the runs, figures in the order first seen (phases: ms since exec).
echo
echo "medians of $runs runs"
awk '$3 != "" { key = $1 " " $2; if (!(key in n)) order[++keys] = key; v[key, ++n[key]] = $3 }
  END {
    for (k = 1; k <= keys; k++) {
      key = order[k]; m = n[key]
      for (i = 1; i <= m; i++) a[i] = v[key, i]
      for (i = 2; i <= m; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
      med = (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
      split(key, f, " ")
      printf "  %-10s %-28s %10g\n", f[1], f[2], med
    }
  }' "$work/figures"
