#!/bin/sh
# The agent's search tools on a generated tree (50,000 source files of about
# 21 KB, ~1 GB, plus node_modules and logs hidden by .koluignore), made in a
# temporary folder and removed afterwards; a plain rg run is measured in the
# same run. KOLU_BENCH_DIRS (default 50) scales the tree: 10 gives ~200 MB.
#
#   bench/agent_tools_bench.sh [build-folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
cmake --build "$build" --target bench_agent_tools >/dev/null
command -v rg >/dev/null || { echo "rg is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kolu-agent-tools-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
tree="$work/tree"
python3 - "$tree" "${KOLU_BENCH_DIRS:-50}" <<'PY'
import os, random, sys
root, dirs = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
words = ("int return static const void struct buffer index value count node list map "
         "config parse render update handler request response error result string").split()
def chunk(size):
    out, n = [], 0
    while n < size:
        line = "    " + " ".join(rnd.choice(words) for _ in range(rnd.randint(3, 12))) + ";\n"
        out.append(line); n += len(line)
    return "".join(out)
chunks = [chunk(21000) for _ in range(64)]
def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f: f.write(text)
n = 0
for d in range(dirs):
    for s in range(10):
        for f in range(100):
            body = chunks[n % 64]
            if n % 500 == 7: body += "    KOLU_Marker_Q = foo_%d_bar;\n" % n
            write(f"{root}/d{d:02}/s{s}/f{f:03}.{('c','go','ts','rs')[n % 4]}", body)
            n += 1
for i in range(5000):
    write(f"{root}/node_modules/pkg{i // 100}/m{i % 100}.js", chunks[i % 64] + "KOLU_Marker_Q\n")
for i in range(200):
    write(f"{root}/logs/run{i}.log", chunks[i % 64] + "KOLU_Marker_Q\n")
write(f"{root}/.koluignore", "*.log\n")
PY
echo "generated: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"
KOLU_BENCH_ROOT=$tree "$build/bench_agent_tools" --benchmark_min_time=0.01 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true
