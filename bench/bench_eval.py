"""Evaluation speed on the benchmark scene: the module against NumPy and a hand-fused C++ loop.

Run with tools/bench.sh (which builds the module and the C++ loop first). Prints points per
second for each route and the ratios, all measured in one run on the same points.
"""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import encoded_eval as numpy_sdf  # noqa: E402
import scene  # noqa: E402

# Let freed buffers be reused instead of returned to the system, so that no route
# pays the first touch of fresh pages (about 11 us per 4 KiB page here) on every call.
TUNABLES = "glibc.malloc.trim_threshold=4294967296:glibc.malloc.mmap_threshold=33554432"


def best_of(fn, repeats):
    best = float("inf")
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def peak_growth(n, method):
    """Peak resident memory that one call on n points adds, measured in a fresh interpreter."""
    code = f"""
import sys, numpy as np
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
import scene
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
s, root = scene.build()
p = np.random.default_rng(0).uniform(scene.LO, scene.HI, size=({n}, 3))
before = status("VmRSS:")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restart the peak (VmHWM) from the current size
out = s.{method}
print(status("VmHWM:") - before)
"""
    env = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    return int(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--fused", help="path of the geom_bench_fused executable")
    parser.add_argument("--points", type=int, default=10**6)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    if os.environ.get("GLIBC_TUNABLES") != TUNABLES:
        os.environ["GLIBC_TUNABLES"] = TUNABLES
        os.execv(sys.executable, [sys.executable, *sys.argv])

    s, root = scene.build()
    n = args.points
    p = np.random.default_rng(1).uniform(scene.LO, scene.HI, size=(n, 3))
    encoding = s.encode()
    print(f"benchmark scene: {s.num_nodes()} nodes, {s.num_instances()} instances; {n:,} points")

    rows = []
    t_root, v_root = best_of(lambda: s.eval_root(root, p), args.repeats)
    rows.append(("eval_root", t_root, n))
    t_grad, (v_grad, _) = best_of(lambda: s.eval_root_grad(root, p), args.repeats)
    rows.append(("eval_root_grad", t_grad, n))
    t_scene, v_scene = best_of(lambda: s.eval(p), args.repeats)
    rows.append(("eval (2 instances)", t_scene, n))
    side = round(n ** (1 / 3))
    spacing = [(h - l) / (side - 1) for l, h in zip(scene.LO, scene.HI)]
    t_bake, _ = best_of(lambda: s.bake(root, scene.LO, spacing, (side, side, side)), args.repeats)
    rows.append((f"bake {side}^3", t_bake, side**3))
    t_np, v_np = best_of(lambda: numpy_sdf.eval_root(encoding, root, p), args.repeats)
    rows.append(("NumPy eval_root", t_np, n))
    t_np_scene, v_np_scene = best_of(lambda: numpy_sdf.eval_scene(encoding, p), args.repeats)
    rows.append(("NumPy eval", t_np_scene, n))

    t_fused = None
    if args.fused:
        with tempfile.TemporaryDirectory() as tmp:
            reals_path, points_path = os.path.join(tmp, "reals.f64"), os.path.join(tmp, "points.f64")
            encoding[1].tofile(reals_path)
            p.tofile(points_path)
            out = subprocess.run([args.fused, reals_path, points_path], capture_output=True, text=True)
            figures = dict(line.split() for line in out.stdout.splitlines())
            t_fused = float(figures["fused_seconds"])
            rows.append(("fused C++ loop", t_fused, n))
            rows.append(("C++ blocks, values", float(figures["block_seconds"]), n))
            rows.append(("C++ blocks, gradients", float(figures["block_grad_seconds"]), n))
            if out.returncode != 0:
                print(f"!! the fused loop differs from the block evaluator at {figures['fused_differing_from_blocks']} points")

    print(f"\n{'route':<22}{'seconds':>10}{'points/s':>14}")
    for name, t, count in rows:
        print(f"{name:<22}{t:>10.4f}{count / t:>14.3e}")

    print("\nratios")
    print(f"  eval_root speed / NumPy eval_root    {t_np / t_root:6.2f}x")
    print(f"  eval speed / NumPy eval              {t_np_scene / t_scene:6.2f}x")
    if t_fused:
        print(f"  eval_root time / fused loop time     {t_root / t_fused:6.2f}x")
    print(f"  eval_root_grad time / eval_root time {t_grad / t_root:6.2f}x")
    if t_fused:
        pow_ns = float(figures["pow_nanoseconds"])
        value_floor, grad_floor = float(figures["value_pow_floor_seconds"]), float(figures["grad_pow_floor_seconds"])
        print(f"  pow: {pow_ns:.1f} ns per call; the superquadric needs 6 per value and 18 per gradient")
        print(f"  eval_root time / its pow floor ({value_floor:.4f} s)      {t_root / value_floor:6.2f}x")
        print(f"  eval_root_grad time / its pow floor ({grad_floor:.4f} s) {t_grad / grad_floor:6.2f}x")
    print(f"  bake time per sample / eval_root     {(t_bake / side**3) / (t_root / n):6.2f}x")

    print("\nagreement")
    print(f"  eval_root_grad values == eval_root bit for bit: {np.array_equal(v_grad, v_root)}")
    print(f"  |eval_root - NumPy| max {np.abs(v_root - v_np).max():.1e}, equal at {np.mean(v_root == v_np):.2%} of points")
    print(f"  |eval - NumPy| max {np.abs(v_scene - v_np_scene).max():.1e}")

    print("\npeak memory added by one eval_root call (result buffer: 8 bytes per point)")
    for count in (10**6, 10**7):
        grown = peak_growth(count, f"eval_root(root, p)")
        print(f"  {count:>10,} points: {grown / 2**20:8.1f} MiB  ({grown / count:5.2f} bytes per point)")
    print(f"\nrusage peak of this run: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


if __name__ == "__main__":
    main()
