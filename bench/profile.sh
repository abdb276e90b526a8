#!/usr/bin/env bash
# Where the time goes: perf (cpu-clock samples) by symbol over ten runs of the block
# evaluator (values, then values with gradients) on the benchmark scene's 10^6 points,
# and over one body_properties quadrature at the defaults on that scene and a sphere.
# Run tools/bench.sh once first (it builds the loops and installs the module).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v perf >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq linux-perf >/dev/null; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
.venv/bin/python - "$tmp" <<'PY'
import os, sys
sys.path.insert(0, "bench")
import numpy as np, scene
s, root = scene.build()
s.encode()[1].tofile(os.path.join(sys.argv[1], "reals.f64"))
np.random.default_rng(1).uniform(scene.LO, scene.HI, size=(10**6, 3)).tofile(os.path.join(sys.argv[1], "points.f64"))
PY
for mode in value grad; do
  perf record -q -e cpu-clock -o "$tmp/$mode.data" -- \
    build/bench/bench/geom_bench_fused "$tmp/reals.f64" "$tmp/points.f64" "$mode" 2>/dev/null
  echo "== block evaluator, $mode: share of samples by symbol"
  perf report -i "$tmp/$mode.data" --sort symbol --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -8 | cut -c1-100
done
perf record -q -e cpu-clock -o "$tmp/body.data" -- \
  build/bench/bench/geom_bench_body "$tmp/reals.f64" -1.3 -1.0 -1.3 1.3 1.0 1.3 >/dev/null 2>&1
echo "== body_properties quadrature: share of samples by symbol"
perf report -i "$tmp/body.data" --sort symbol --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -10 | cut -c1-100
