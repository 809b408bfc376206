#!/usr/bin/env bash
# One control round trip against a live program, beside tmux in the same run:
# whole `kvt ping` processes (dial, authenticate, system.ping, print, exit)
# against a real kolu under a private Xvfb, and whole `tmux display -p`
# processes against a private tmux server.
#
#   bench/control_ping.sh [path/to/kolu] [path/to/kvt] [runs] [path/to/other/kvt]
#
# Prints the median and mean wall time of each, in milliseconds, and their ratio.
# A second kvt (an earlier build, say) is timed in the same interleaved loop.
# Two floors are timed beside them: /bin/true (a dynamic program's start) and
# `kvt --version` (kvt's own start and exit, no call), so what the call itself
# costs is the kvt ping line less the second.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kolu=${1:-$root/build/release/apps/kolu/kolu}
kvt=${2:-$root/build/release/apps/kvt/kvt}
runs=${3:-200}
other=${4:-}
[ -x "$kolu" ] || { echo "no kolu at $kolu (build it first)" >&2; exit 2; }
[ -x "$kvt" ] || { echo "no kvt at $kvt (build it first)" >&2; exit 2; }
command -v tmux >/dev/null || { echo "tmux missing (scripts/setup)" >&2; exit 2; }

work=$(mktemp -d /tmp/kolu-bench-ping.XXXXXX)
xvfb_pid="" kolu_pid=""
cleanup() {
  [ -n "$kolu_pid" ] && kill "$kolu_pid" 2>/dev/null && wait "$kolu_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  TMUX_TMPDIR="$work/tmux" tmux -L bench kill-server 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data" "$work/home/proj" "$work/cache" "$work/run" "$work/tmux"
chmod 700 "$work/run" "$work/tmux"
Xvfb -displayfd 9 -screen 0 1600x1000x24 -nolisten tcp -noreset 9>"$work/display" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 200); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(tr -d '\n' < "$work/display")"
export KOLU_DATA_DIR="$work/data" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
unset KOLU_TAG KVT_TAG

"$kolu" "$work/home/proj" >/dev/null 2>&1 &
kolu_pid=$!
for _ in $(seq 1 600); do "$kvt" ping >/dev/null 2>&1 && break; sleep 0.05; done
"$kvt" ping >/dev/null || { echo "kolu does not answer" >&2; exit 1; }

TMUX_TMPDIR="$work/tmux" tmux -L bench -f /dev/null new-session -d -s bench
TMUX_TMPDIR="$work/tmux" tmux -L bench display -p '#{session_name}' >/dev/null

# Wall time of one execution in microseconds, appended to a file.
time_one() {
  local out=$1; shift
  local t0 t1
  t0=${EPOCHREALTIME/./}
  "$@" >/dev/null
  t1=${EPOCHREALTIME/./}
  echo $((t1 - t0)) >>"$out"
}
stats() { sort -n "$1" | awk '{ a[NR] = $1; s += $1 } END { printf "%.3f %.3f\n", a[int((NR + 1) / 2)] / 1000, s / NR / 1000 }'; }

# Interleaved, so a change of the machine's load touches all three alike;
# /bin/true is the floor every process start pays here.
export TMUX_TMPDIR="$work/tmux"
: >"$work/kvt.txt"; : >"$work/tmux.txt"; : >"$work/true.txt"; : >"$work/other.txt"; : >"$work/version.txt"
for _ in $(seq 1 "$runs"); do
  time_one "$work/kvt.txt" "$kvt" ping
  [ -z "$other" ] || time_one "$work/other.txt" "$other" ping
  time_one "$work/tmux.txt" tmux -L bench display -p '#{session_name}'
  time_one "$work/true.txt" /bin/true
  time_one "$work/version.txt" "$kvt" --version
done
read -r kvt_med kvt_mean < <(stats "$work/kvt.txt")
read -r tmux_med tmux_mean < <(stats "$work/tmux.txt")
read -r true_med true_mean < <(stats "$work/true.txt")
read -r version_med version_mean < <(stats "$work/version.txt")
printf '%-22s median %8s ms   mean %8s ms   (%d runs)\n' "kvt ping (live kolu)" "$kvt_med" "$kvt_mean" "$runs"
if [ -n "$other" ]; then
  read -r other_med other_mean < <(stats "$work/other.txt")
  printf '%-22s median %8s ms   mean %8s ms   (%d runs)\n' "kvt ping (other kvt)" "$other_med" "$other_mean" "$runs"
fi
printf '%-22s median %8s ms   mean %8s ms   (%d runs)\n' "tmux display -p" "$tmux_med" "$tmux_mean" "$runs"
printf '%-22s median %8s ms   mean %8s ms   (%d runs)\n' "/bin/true (floor)" "$true_med" "$true_mean" "$runs"
printf '%-22s median %8s ms   mean %8s ms   (%d runs)\n' "kvt --version (floor)" "$version_med" "$version_mean" "$runs"
awk -v a="$kvt_med" -v b="$tmux_med" 'BEGIN { printf "kvt / tmux (median)    %.2f\n", a / b }'
