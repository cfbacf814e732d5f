#!/usr/bin/env bash
# Throughput and differential check of the text splitter against LangChain.js'
# RecursiveCharacterTextSplitter (the peer kit's splitter/split_bench.mjs), on the same corpus
# in the same run.
#
#   bench/text_splitter/run.sh [BUILD_DIR]        (default: ./build)
#
# Environment:
#   PEER_KIT   the peer benchmark kit (default: ../shared/bench next to the repository)
#   WORK_DIR   where the kit is copied, node_modules installed and corpora written
#              (default: a new temporary folder; reuse one to skip the setup next time)
#   ROUNDS     measured rounds per splitter (default 5)
#
# Steps: copy the kit, `npm install` the JS splitter, generate a 50 MB corpus and an
# edge-case corpus with corpus.py, time both splitters (chunk size 1200, overlap 150) and
# print their median MB/s and the ratio, then compare the chunk dumps:
#   * against the JS splitter as it is: it counts UTF-16 units, so files with astral-plane
#     characters may differ; any other difference fails the run;
#   * against the JS splitter changed to count code points (split_cp_reference.mjs): any
#     difference fails the run.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$repo/build}" && pwd)"
bin="$build/bench/text_splitter/split_bench"
[[ -x "$bin" ]] || { echo "missing $bin; build it: cmake --build $build --target split_bench" >&2; exit 2; }
peer_kit="${PEER_KIT:-$repo/../shared/bench}"
work="${WORK_DIR:-$(mktemp -d)}"
rounds="${ROUNDS:-5}"
python=python3

kit="$work/bench"
if [[ ! -f "$kit/corpus.py" ]]; then
  mkdir -p "$work"
  cp -r "$peer_kit" "$kit"
  chmod -R u+w "$kit"
fi
if [[ ! -d "$kit/splitter/node_modules/@langchain/textsplitters" ]]; then
  (cd "$kit/splitter" && npm install --no-audit --no-fund >/dev/null)
fi
cp "$here/split_cp_reference.mjs" "$kit/splitter/"
out="$kit/out"
mkdir -p "$out"

corpus="$out/corpus50m"
edge="$out/edge"
[[ -d "$corpus" ]] || $python "$kit/corpus.py" --out "$corpus" --files 200 --total 50MB
[[ -d "$edge" ]] || $python "$kit/corpus.py" --out "$edge" --files 20 --size 200KB --edge-cases

echo "== throughput on $(basename "$corpus") (chunk size 1200, overlap 150)"
node "$kit/splitter/split_bench.mjs" "$corpus" --rounds "$rounds" | tee "$out/js.txt"
"$bin" "$corpus" --rounds "$rounds" | tee "$out/cpp.txt"
js_mbs="$(sed -n 's/^RESULT *median: \([0-9.]*\) MB\/s.*/\1/p' "$out/js.txt")"
cpp_mbs="$(sed -n 's/^RESULT *median: \([0-9.]*\) MB\/s.*/\1/p' "$out/cpp.txt")"
echo "SUMMARY median MB/s: C++ $cpp_mbs, JS $js_mbs, ratio $(awk -v a="$cpp_mbs" -v b="$js_mbs" 'BEGIN { printf "%.1fx", a / b }')"

status=0
for c in "$corpus" "$edge"; do
  name="$(basename "$c")"
  echo "== chunk dumps on $name"
  node "$kit/splitter/split_bench.mjs" "$c" --dump "$out/$name.js.jsonl" 2>/dev/null
  node "$kit/splitter/split_cp_reference.mjs" "$c" "$out/$name.cp.jsonl" 2>/dev/null
  "$bin" "$c" --dump "$out/$name.cpp.jsonl" 2>/dev/null

  echo "-- against the JS splitter (UTF-16 units):"
  $python "$kit/splitter/compare_dumps.py" "$out/$name.js.jsonl" "$out/$name.cpp.jsonl" --show 2 || true
  # Every file that differs from the UTF-16 peer must hold astral-plane characters.
  $python - "$c" "$out/$name.js.jsonl" "$out/$name.cpp.jsonl" <<'PY' || status=1
import json, pathlib, sys
root, ref_path, cand_path = sys.argv[1:]
def load(path):
    files = {}
    with open(path, encoding="utf-8", errors="surrogatepass") as fh:
        for line in fh:
            if line.strip():
                rec = json.loads(line)
                files.setdefault(rec["file"], []).append(rec["text"])
    return files
ref, cand = load(ref_path), load(cand_path)
differing = sorted(f for f in set(ref) | set(cand) if ref.get(f) != cand.get(f))
astral = [f for f in differing
          if any(ord(ch) > 0xFFFF for ch in (pathlib.Path(root) / f).read_text(encoding="utf-8"))]
other = [f for f in differing if f not in astral]
print(f"   differing files: {len(differing)}, of which with astral-plane characters: {len(astral)}")
if other:
    print(f"   UNEXPECTED differences in files without astral-plane characters: {other[:10]}")
    sys.exit(1)
PY
  echo "-- against the JS splitter counting code points:"
  $python "$kit/splitter/compare_dumps.py" "$out/$name.cp.jsonl" "$out/$name.cpp.jsonl" --show 2 || status=1
done

echo "work folder: $work"
exit $status
