#!/usr/bin/env bash
# Terminal throughput beside the real peers, in one run under one private Xvfb:
# the raw pseudo-terminal drained as fast as it comes (bench/pty_drain.py: the
# physical limit), xterm, alacritty and kolu, each at 200x60, on three streams:
#   seq     `seq 1 5000000` (pure scrolling)
#   vte     a vtebench-style stream (text, colours, cursor moves, wide characters,
#           progress lines), KOLU_BENCH_MB megabytes (100 by default)
#   dense   a 10 MB colour-dense file (every cell its own 256-colour pair)
# Each terminal runs `sh -c 'time the output; write the milliseconds to a file'`:
# the writer finishes when the terminal has taken all but the last buffer.
# For kolu the frames it drew while streaming (KOLU_TEST_FRAMES) give frames/s.
# KOLU_BENCH_ROUNDS rounds (3 by default) run every terminal on every stream in
# turn, so a loaded machine weighs on all of them alike; the last table holds
# the medians over the rounds.
#
#   bench/terminal_peers.sh [path/to/kolu] [path/to/kvt] [streams...]
# A terminal that is not installed is skipped (scripts/packages/bench.txt);
# KOLU_BENCH_PEERS names the peers to run (default "xterm alacritty": xterm
# takes minutes per stream, so repeated runs may leave it out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kolu=${1:-$root/build/release/apps/kolu/kolu}
kvt=${2:-$root/build/release/apps/kvt/kvt}
shift 2 || true
streams=("$@")
[ ${#streams[@]} -gt 0 ] || streams=(seq vte dense)
limit=${KOLU_BENCH_TIMEOUT:-300}
cols=200 rows=60

work=$(mktemp -d /tmp/kolu-bench-peers.XXXXXX)
xvfb_pid="" kolu_pid=""
cleanup() {
  [ -n "$kolu_pid" ] && kill "$kolu_pid" 2>/dev/null && wait "$kolu_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# --- the streams ---
python3 - "$work" "${KOLU_BENCH_MB:-100}" <<'EOF'
import sys
work, mb = sys.argv[1], int(sys.argv[2])
pieces = [
    "plain ascii text of a build log line with some words in it\r\n",
    "\x1b[1;32m   Compiling\x1b[0m kolu v5.7.26 (/src/kolu)\r\n",
    "\x1b[38;5;196merror\x1b[0m: \x1b[1mexpected `;`\x1b[0m at src/main.rs:12:5\r\n",
    "中文输出 日本語の出力 한국어 wide characters ✓ ✗ → ←\r\n",
    "\x1b[2K\r[=====>            ] 33% \x1b[38;2;10;200;90mdownloading\x1b[0m\r\n",
    "\x1b[s\x1b[1;1H\x1b[7mstatus line\x1b[0m\x1b[u",
    "tab\tseparated\tcolumns\tand a long tail ............................................\r\n",
]
block = "".join(pieces).encode()
with open(f"{work}/vte.txt", "wb") as f:
    n = 0
    while n < mb * 1000 * 1000:
        f.write(block)
        n += len(block)
line = []
with open(f"{work}/dense.txt", "wb") as f:
    n, i = 0, 0
    while n < 10 * 1000 * 1000:
        row = "".join(f"\x1b[38;5;{(i + c) % 256};48;5;{(i * 7 + c) % 256}m{chr(33 + (i + c) % 90)}" for c in range(200))
        b = (row + "\x1b[0m\r\n").encode()
        f.write(b)
        n += len(b)
        i += 1
EOF
command_of() {
  case $1 in
    seq) echo "seq 1 5000000" ;;
    vte) echo "cat $work/vte.txt" ;;
    dense) echo "cat $work/dense.txt" ;;
  esac
}
# The timed command a terminal runs: writes the milliseconds to $2.
timed() { echo "s=\$(date +%s%N); $1; e=\$(date +%s%N); echo \$(( (e - s) / 1000000 )) > $2.tmp; mv $2.tmp $2"; }
wait_file() {
  local f=$1 deadline=$((SECONDS + limit))
  while [ ! -s "$f" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

Xvfb -displayfd 9 -screen 0 1800x1100x24 -nolisten tcp -noreset 9>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 200); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(tr -d '\n' < "$work/display")"
mkdir -p "$work/data" "$work/home/proj" "$work/cache" "$work/run"
chmod 700 "$work/run"
export KOLU_DATA_DIR="$work/data" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run" KOLU_TEST_FRAMES="$work/frames"
unset KOLU_TAG KVT_TAG

declare -A result
run_raw() { python3 "$root/bench/pty_drain.py" $cols $rows sh -c "$(command_of "$1")" | awk '{ printf "%d", $1 * 1000 }'; }
run_xterm() {
  local out="$work/xterm-$1.ms"
  rm -f "$out"
  timeout "$limit" xterm -geometry ${cols}x${rows} -e sh -c "$(timed "$(command_of "$1")" "$out")" 2>/dev/null || true
  [ -s "$out" ] && cat "$out" || echo timeout
}
run_alacritty() {
  local out="$work/alacritty-$1.ms"
  rm -f "$out"
  timeout "$limit" alacritty --config-file /dev/null -o window.dimensions.columns=$cols -o window.dimensions.lines=$rows \
    -e sh -c "$(timed "$(command_of "$1")" "$out")" >/dev/null 2>&1 || true
  [ -s "$out" ] && cat "$out" || echo timeout
}
kolu_surface=""
start_kolu() {
  "$kolu" "$work/home/proj" >/dev/null 2>&1 &
  kolu_pid=$!
  for _ in $(seq 1 600); do "$kvt" ping >/dev/null 2>&1 && break; sleep 0.05; done
  for _ in $(seq 1 200); do
    kolu_surface=$("$kvt" terminal list 2>/dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)
items = d if isinstance(d, list) else d.get("terminals", d.get("result", []))
print(items[0].get("surface_id") or items[0].get("SurfaceID") or items[0].get("id") if items else "")' 2>/dev/null || true)
    [ -n "$kolu_surface" ] && break
    sleep 0.05
  done
  [ -n "$kolu_surface" ] || { echo "kolu: no terminal" >&2; return 1; }
  # The window as large as the peers' grids (the pane holds about 200x60 at the default font).
  xdotool search --sync --onlyvisible --class kolu windowsize 1800 1100 >/dev/null 2>&1 || true
  sleep 1
}
run_kolu() {
  local out="$work/kolu-$1.ms" f0 f1
  rm -f "$out"
  f0=$(cat "$work/frames" 2>/dev/null || echo 0)
  "$kvt" send "$kolu_surface" "$(timed "$(command_of "$1")" "$out")"$'\r' >/dev/null
  if ! wait_file "$out"; then
    echo timeout
    return
  fi
  f1=$(cat "$work/frames" 2>/dev/null || echo 0)
  echo "$(cat "$out") $((f1 - f0))"
}

have_xterm=0 have_alacritty=0 have_kolu=0
peers=" ${KOLU_BENCH_PEERS:-xterm alacritty} "
if [[ $peers == *" xterm "* ]]; then command -v xterm >/dev/null && have_xterm=1 || echo "xterm missing: skipped" >&2; fi
if [[ $peers == *" alacritty "* ]]; then
  command -v alacritty >/dev/null && have_alacritty=1 || echo "alacritty missing: skipped" >&2
fi
if [ -x "$kolu" ] && [ -x "$kvt" ]; then start_kolu && have_kolu=1; else echo "no kolu/kvt build: skipped" >&2; fi

ratio() { [[ $1 =~ ^[0-9]+$ && $2 =~ ^[0-9]+$ && $1 -gt 0 ]] && awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }' || echo -; }
fps_of() { [[ $1 =~ ^[0-9]+$ && $1 -gt 0 ]] && awk -v f="$2" -v t="$1" 'BEGIN { printf "%.1f", f * 1000 / t }' || echo -; }
median() { tr ' ' '\n' | { grep -E '^[0-9.]+$' || true; } | sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
row() { printf '%-7s %10s %10s %10s %10s %9s %9s %9s\n' "$@"; }
# kolu/raw and kolu/alac are throughput ratios (higher is better: 1.0 = as fast).
row stream raw_ms xterm_ms alac_ms kolu_ms kolu/raw kolu/alac kolu_fps
declare -A all
rounds=${KOLU_BENCH_ROUNDS:-3}
for round in $(seq 1 "$rounds"); do
  for s in "${streams[@]}"; do
    raw=$(run_raw "$s")
    xt=-; al=-; ko=-; frames=0
    [ $have_xterm = 1 ] && xt=$(run_xterm "$s")
    [ $have_alacritty = 1 ] && al=$(run_alacritty "$s")
    if [ $have_kolu = 1 ]; then read -r ko frames < <(run_kolu "$s"); fi
    fps=$(fps_of "$ko" "$frames")
    all[$s.raw]+=" $raw"; all[$s.xt]+=" $xt"; all[$s.al]+=" $al"; all[$s.ko]+=" $ko"; all[$s.fps]+=" $fps"
    row "$s" "$raw" "$xt" "$al" "$ko" "$(ratio "$ko" "$raw")" "$(ratio "$ko" "$al")" "$fps"
  done
done
if [ "$rounds" -gt 1 ]; then
  echo "medians over $rounds rounds:"
  for s in "${streams[@]}"; do
    raw=$(echo "${all[$s.raw]}" | median); xt=$(echo "${all[$s.xt]}" | median); al=$(echo "${all[$s.al]}" | median)
    ko=$(echo "${all[$s.ko]}" | median); fps=$(echo "${all[$s.fps]}" | median)
    row "$s" "$raw" "$xt" "$al" "$ko" "$(ratio "$ko" "$raw")" "$(ratio "$ko" "$al")" "$fps"
  done
fi
