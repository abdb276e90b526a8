#!/usr/bin/env bash
# Benchmarks, with all set-up on a fresh machine: installs the module into .venv,
# builds the C++ benchmark loops, then prints the figures. Arguments go to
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
echo "== mass properties"
"$geom_venv/bin/python" bench/bench_body.py --body build/bench/bench/geom_bench_body "$@"
