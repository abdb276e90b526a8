#!/usr/bin/env bash
# Benchmarks, with all set-up on a fresh machine: installs the module into .venv,
# builds the C++ benchmark loop, then prints the figures.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$geom_root"
geom_build_tools
geom_install_module test
cmake -S . -B build/bench -G Ninja -DGEOM_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
"$geom_venv/bin/python" bench/bench_eval.py --fused build/bench/bench/geom_bench_fused "$@"
