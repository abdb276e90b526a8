#!/usr/bin/env bash
# Benchmarks, with all set-up on a fresh machine: installs the module into .venv,
# builds the C++ benchmark loops, then prints the figures (evaluation, large scenes,
# mass properties). Arguments go to
# bench/bench_body.py (for example --quad-n 16 32 64 128 --mesh-cells 64 128 256).
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$geom_root"
geom_build_tools
geom_install_module bench
cmake -S . -B build/bench -G Ninja -DGEOM_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
echo "== evaluation"
"$geom_venv/bin/python" bench/bench_eval.py --fused build/bench/bench/geom_bench_fused
echo
echo "== large scenes: grouped against the reference path"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$geom_venv/bin/python" - "$tmp" <<'PY'
import os, sys
sys.path.insert(0, "bench")
import numpy as np, scene
s, root = scene.build()
s.encode()[1].tofile(os.path.join(sys.argv[1], "reals.f64"))
np.random.default_rng(1).uniform(scene.LO, scene.HI, size=(10**6, 3)).tofile(os.path.join(sys.argv[1], "points.f64"))
PY
build/bench/bench/geom_bench_large "$tmp/reals.f64" "$tmp/points.f64"
echo
echo "== dense scenes: beds of turned particles, a packed bed's quadrature, routes that must not lose"
build/bench/bench/geom_bench_dense --quick
echo
echo "== limits: hand-written kernels with the same bits, memory floors, beside the project's paths"
build/bench/bench/geom_bench_limits
echo
echo "== grouping rows by place"
build/bench/bench/geom_bench_point_groups
echo
echo "== mass properties"
"$geom_venv/bin/python" bench/bench_body.py --body build/bench/bench/geom_bench_body "$@"
