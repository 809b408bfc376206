#!/bin/sh
# Built-in content scanner against ripgrep, on a generated tree of 50,000
# files (about 1 GB, with node_modules and an ignore file, made in a temporary
# folder and removed afterwards) and on /usr/include. Prints each time beside
# rg with the same options, beside the search as the program runs it (the
# scanner answering first where its answer is rg's, rg otherwise), beside rg
# alone over the whole tree and beside plain reading of the same files.
#
#   bench/explorer_search_bench.sh [build-folder]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/release}
cmake --build "$build" --target bench_explorer_search >/dev/null
bin="$build/bench_explorer_search"
command -v rg >/dev/null || { echo "rg is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kolu-search-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
tree="$work/tree"

python3 - "$tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(7)
words = ("int return static const void struct buffer index value count node list map "
         "config parse render update handler request response error result string "
         "length offset begin end next prev data self this import export function").split()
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
for d in range(50):
    for s in range(10):
        for f in range(100):
            body = chunks[n % 64]
            if n % 500 == 7: body += "    KOLU_Marker_Q = foo_%d_bar;\n" % n
            write(f"{root}/d{d:02}/s{s}/f{f:03}.{('c','go','ts','rs')[n % 4]}", body)
            n += 1
for i in range(5000):
    write(f"{root}/node_modules/pkg{i // 100}/m{i % 100}.js", chunks[i % 64] + "KOLU_Marker_Q foo_1_bar\n")
for i in range(200):
    write(f"{root}/logs/run{i}.log", chunks[i % 64] + "KOLU_Marker_Q foo_1_bar\n")
for name in (".koluignore", ".ignore"):
    write(f"{root}/{name}", "node_modules\n*.log\n")
PY
echo "generated: $(find "$tree" -type f | wc -l) files, $(du -sh "$tree" | cut -f1)"

run() {  # name root icase regex
  echo
  echo "== $1 ($2)"
  KOLU_BENCH_ROOT=$2 KOLU_BENCH_ICASE=$3 KOLU_BENCH_REGEX=$4 "$bin" \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$work/$1.json" >/dev/null
  python3 - "$work/$1.json" <<'PY'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rows[b["run_name"].replace("/real_time", "")] = b
read = rows["read_all"]["real_time"]
print(f"read only: {read:8.1f} ms  ({rows['read_all']['MB']:.0f} MB)")
print(f"rg alone over the whole tree with the common word: {rows['rg_alone/common']['real_time']:.1f} ms")
print(f"{'search':18}{'scanner ms':>12}{'rg ms':>10}{'search ms':>11}{'by scanner':>12}{'hits':>7}{'trunc':>7}")
for mode in ("common_50", "literal_nomatch", "literal_icase", "regex"):
    s, r, x = rows[f"scanner/{mode}"], rows[f"rg/{mode}"], rows[f"race/{mode}"]
    print(f"{mode:18}{s['real_time']:12.1f}{r['real_time']:10.1f}{x['real_time']:11.1f}"
          f"{x['scanner_won']:12.0%}{int(x['hits']):7}{int(x['truncated']):7}")
PY
}

run generated "$tree" kolu_marker_q '\bfoo_[0-9]+_bar\b'
run usr-include /usr/include enotsup '\bstruct\s+\w+_ops\b'
