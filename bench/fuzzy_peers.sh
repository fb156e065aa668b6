#!/usr/bin/env bash
# Side by side, on the very same keys and requests (made by bench_fuzzy), the time per request
# of our scorer (default_process + WRatio over every key, best score so far as cutoff) and of two
# other implementations of the same weighted ratio:
#   - FuzzyWuzzy, Debian's python3-fuzzywuzzy with python3-levenshtein: process.extractOne(query,
#     keys, scorer=fuzz.WRatio) with its default processor;
#   - fuzzball, from npm, installed into a temporary folder: extract(query, keys, {scorer:
#     WRatio, limit: 1}).
# Times are processor time of the process (steadier than wall time on a busy machine), best of
# three runs (one run at 100k keys for the peers). Prints each time, the peers' time as a multiple
# of ours, and what each one chose.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for p in python3-fuzzywuzzy python3-levenshtein; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm install --silent --no-audit --no-fund --no-package-lock fuzzball >/dev/null 2>&1)

build=${FUZZY_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLYRABRIDGE_BENCH=ON >/dev/null
cmake --build "$build" -j 4 --target bench_fuzzy >/dev/null
bin="$build/bench/bench_fuzzy"

"$bin" --dump "$tmp/data"
"$bin" --time >"$tmp/ours.tsv"

# Debian's interpreter, whatever else is first on PATH: the packages are installed for it.
/usr/bin/python3 - "$tmp/data" >"$tmp/fuzzywuzzy.tsv" <<'PY'
import sys, time, warnings
warnings.simplefilter("ignore")
from fuzzywuzzy import fuzz, process
data = sys.argv[1]
queries = open(f"{data}/queries.txt", encoding="utf-8").read().split("\n")[:-1]
print("impl\tkeys\tquery\tms\tscore\tmatch")
for n in (1000, 10000, 100000):
    keys = open(f"{data}/keys-{n}.txt", encoding="utf-8").read().split("\n")[:-1]
    for q in queries:
        best = None
        for _ in range(1 if n >= 100000 else 3):
            t0 = time.process_time()
            m = process.extractOne(q, keys, scorer=fuzz.WRatio)
            ms = (time.process_time() - t0) * 1e3
            best = ms if best is None else min(best, ms)
        print(f"fuzzywuzzy\t{n}\t{q}\t{best:.3f}\t{m[1] if m else 0}\t{m[0] if m else ''}")
PY

NODE_PATH="$tmp/node_modules" node - "$tmp/data" >"$tmp/fuzzball.tsv" <<'JS'
const fs = require("fs");
const fuzz = require("fuzzball");
const data = process.argv[2];
const queries = fs.readFileSync(`${data}/queries.txt`, "utf8").split("\n").slice(0, -1);
console.log("impl\tkeys\tquery\tms\tscore\tmatch");
for (const n of [1000, 10000, 100000]) {
  const keys = fs.readFileSync(`${data}/keys-${n}.txt`, "utf8").split("\n").slice(0, -1);
  for (const q of queries) {
    let best = Infinity, m = null;
    for (let run = 0; run < (n >= 100000 ? 1 : 3); ++run) {
      const t0 = process.cpuUsage();
      m = fuzz.extract(q, keys, { scorer: fuzz.WRatio, limit: 1 });
      const d = process.cpuUsage(t0);
      best = Math.min(best, (d.user + d.system) / 1e3);
    }
    const top = m.length ? m[0] : null;
    console.log(`fuzzball\t${n}\t${q}\t${best.toFixed(3)}\t${top ? top[1] : 0}\t${top ? top[0] : ""}`);
  }
}
JS

python3 - "$tmp/ours.tsv" "$tmp/fuzzywuzzy.tsv" "$tmp/fuzzball.tsv" <<'PY'
import sys
rows = {}
for path in sys.argv[1:]:
    for line in open(path, encoding="utf-8").read().split("\n")[1:]:
        if not line:
            continue
        impl, n, q, ms, score, match = line.split("\t")
        rows[(impl, int(n), q)] = (float(ms), score, match)
sizes = sorted({k[1] for k in rows})
queries = list(dict.fromkeys(k[2] for k in rows if k[0] == "lyrabridge"))
print(f"{'keys':>7}  {'request':<26} {'ours ms':>9} {'fuzzywuzzy ms':>14} {'fuzzball ms':>12} {'x fw':>7} {'x fb':>7}")
for n in sizes:
    for q in queries:
        o = rows[("lyrabridge", n, q)][0]
        fw = rows.get(("fuzzywuzzy", n, q), (float("nan"),))[0]
        fb = rows.get(("fuzzball", n, q), (float("nan"),))[0]
        print(f"{n:>7}  {q[:26]:<26} {o:>9.2f} {fw:>14.1f} {fb:>12.1f} {fw / o:>7.0f} {fb / o:>7.0f}")
print()
print("what each chose (score, key) at the largest size:")
n = sizes[-1]
for q in queries:
    print(f"  {q}")
    for impl in ("lyrabridge", "fuzzywuzzy", "fuzzball"):
        r = rows.get((impl, n, q))
        if r:
            print(f"    {impl:<11} {r[1]:>8}  {r[2]}")
PY
