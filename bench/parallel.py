"""Every core busy: wall seconds, speed-up and efficiency (speed-up / workers) of geom.Pool and
geom.dask for 1, 2, 4, 8 and every available worker, on the project's benchmark scenes.

Cases: a 512^3 lattice of the 19-node benchmark part and of a union of 1000 spheres; eval of
10^7 points on a bed of 5000 turned ellipsoids; body_properties at n = 256 of the benchmark
part; many distinct grains (body_properties at n = 64 and a 48^3 lattice each, by pool.map);
the pool's start; a rebuild of 10^5 nodes + 10^5 instances (from_encoding, pickle, a scene
file); and a Dask lattice of 1024^3 written to zarr by a distributed.LocalCluster (samples
per second, peak memory per worker). One worker is the serial call in this process. Each
figure is the best of --repeats runs; on a machine shared with others, the load is printed
before and after. On a machine with fewer cores the larger counts are left out, and said so.

    PYTHONPATH=. python bench/parallel.py [--quick] [--grains 1000] [--workers 1,2,4,8,15] [--no-dask]
"""

from __future__ import annotations

import argparse
import os
import pickle
import resource
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scene  # noqa: E402

import geom  # noqa: E402
from _geom import SceneBuilder  # noqa: E402

TARGETS = []  # (what, measured, target, met)


def best_of(fn, repeats):
    """The best wall time of `repeats` calls, and the last result; the previous result is
    dropped before each call, so that freeing it is not timed (serial or not)."""
    best, result = float("inf"), None
    for _ in range(repeats):
        result = None
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def spheres(count=1000, seed=0):
    rng = np.random.default_rng(seed)
    s = SceneBuilder()
    leaves = [s.add_leaf("sphere", [float(rng.uniform(0.02, 0.05))], translation=tuple(rng.uniform(0.05, 0.95, 3)))
              for _ in range(count)]
    return s, geom.union_all(s, leaves)


def ellipsoid_bed(count=5000, seed=1):
    """Turned ellipsoids on a jittered lattice filling [0, 1]^3, scaled 0.8 to 1.2, nearly
    touching (the bed of bench/dense_scenes.cpp)."""
    rng = np.random.default_rng(seed)
    s = SceneBuilder()
    side = int(np.ceil(count ** (1 / 3)))
    pitch = 1.0 / side
    part = s.add_leaf("ellipsoid", [0.5 * pitch, 0.36 * pitch, 0.28 * pitch])
    for i in range(count):
        at = pitch * (np.array([i % side, (i // side) % side, i // side ** 2]) + 0.5 + rng.uniform(-0.1, 0.1, 3))
        q = rng.normal(size=4)
        s.add_instance(part, tuple(at), tuple(q / np.linalg.norm(q)), float(rng.uniform(0.8, 1.2)))
    return s


def grains(count, seed=2):
    """Distinct grains: ellipsoids, superquadrics, capsules with a bump, dented boxes."""
    rng = np.random.default_rng(seed)
    s = SceneBuilder()
    roots = []
    for i in range(count):
        r = [float(v) for v in rng.uniform(0.5, 1.0, 3)]
        kind = i % 4
        if kind == 0:
            roots.append(s.add_leaf("ellipsoid", r))
        elif kind == 1:
            roots.append(s.add_leaf("superquadric", r + [float(rng.uniform(2.5, 5.0))]))
        elif kind == 2:
            roots.append(s.add_union(s.add_leaf("capsule", [r[0] * 0.5, r[1]]),
                                     s.add_leaf("sphere", [r[2] * 0.7], translation=(0.3, 0.0, 0.0))))
        else:
            roots.append(s.add_difference(s.add_leaf("box", [v * 0.8 for v in r]),
                                          s.add_leaf("sphere", [r[0] * 0.6], translation=(0.4, 0.4, 0.0))))
    return s, roots


def grain_job(builder, root):
    """What a DEM job does per grain: its mass properties and a 48^3 lattice of it."""
    measured = geom.body_properties(builder, root, n=64)
    lo, hi = geom.bounds(builder, root)
    lattice = geom.lattice(builder, root, (lo, hi), max(h - low for low, h in zip(lo, hi)) / 47)
    return measured["volume"], lattice.values


def large_scene(nodes=100_000, instances=100_000):
    s = SceneBuilder()
    leaves = [s.add_leaf(("sphere", "box", "ellipsoid")[i % 3], [0.01, 0.02, 0.03], translation=(i * 1e-3, 0.0, 0.0))
              for i in range(nodes // 2)]
    level = leaves
    while len(level) > 1 and s.num_nodes() < nodes:
        level = [s.add_union(level[i], level[i + 1]) for i in range(0, len(level) - 1, 2)]
    while s.num_nodes() < nodes:
        s.add_reframed(leaves[0], translation=(0.0, 1.0, 0.0))
    for i in range(instances):
        s.add_instance(i % nodes, translation=(0.0, 0.0, i * 1e-3), material=i)
    return s


def table(title, rows, workers, unit="s"):
    print(f"\n{title}")
    print(f"  {'workers':>7}  {'wall ' + unit:>10}  {'speed-up':>8}  {'efficiency':>10}")
    base = rows.get(1)
    for w in workers:
        if w not in rows:
            continue
        t = rows[w]
        speed = base / t if base else float("nan")
        print(f"  {w:>7}  {t:>10.3f}  {speed:>8.2f}  {speed / w:>10.2f}")
    return base


def efficiency(rows, w):
    return rows[1] / rows[w] / w if 1 in rows and w in rows else float("nan")


def run_case(title, serial, parallel, workers, repeats, builder):
    """serial(): the one call; parallel(pool): the pool's. Checks that both give the same."""
    rows = {}
    t, expected = best_of(serial, repeats)
    rows[1] = t
    for w in workers:
        if w == 1:
            continue
        with geom.Pool(builder, workers=w) as pool:
            parallel(pool)  # the first call: workers load their pieces of the scene
            rows[w], got = best_of(lambda: parallel(pool), repeats)
        got = check(expected, got)
        if got is not True:
            print(f"  !! {title}: {w} workers differ from one call: {got}")
    table(title, rows, workers)
    return rows


def check(expected, got):
    if isinstance(expected, geom.Lattice):
        return expected.values.tobytes() == got.values.tobytes() or "bytes differ"
    if isinstance(expected, np.ndarray):
        return expected.tobytes() == got.tobytes() or "bytes differ"
    if isinstance(expected, dict):
        change = geom._mass.change(expected, got, expected["box"])
        return change < 1e-7 or f"relative change {change:.2g}"
    if isinstance(expected, list):
        volumes = [i for i, (a, b) in enumerate(zip(expected, got)) if a[0] != b[0]]
        values = [i for i, (a, b) in enumerate(zip(expected, got)) if a[1].tobytes() != b[1].tobytes()]
        return (not volumes and not values and len(expected) == len(got)
                or f"volumes of grains {volumes[:5]}, lattices of grains {values[:5]} ({len(got)} results)")
    return True


def rebuild(repeats):
    print("\nrebuild of 10^5 nodes + 10^5 instances (one process)")
    s = large_scene()
    arrays = s.encode()
    t_encoding, copy = best_of(lambda: geom.from_encoding(*arrays), repeats)
    same = all(a.tobytes() == b.tobytes() for a, b in zip(copy.encode(), arrays))
    t_pickle, _ = best_of(lambda: pickle.loads(pickle.dumps(s)), repeats)
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "large.npz")
    t_save, _ = best_of(lambda: geom.save_scene(s, path), repeats)
    t_load, _ = best_of(lambda: geom.load_scene(path), repeats)
    shutil.rmtree(folder)
    print(f"  from_encoding {t_encoding:.3f} s ({'same encode() bytes' if same else '!! bytes differ'}); "
          f"pickle round trip {t_pickle:.3f} s; save_scene {t_save:.3f} s, load_scene {t_load:.3f} s")
    TARGETS.append(("rebuild, 10^5 nodes + 10^5 instances", f"{t_encoding:.3f} s, bytes {'equal' if same else 'DIFFER'}",
                    "<= 0.3 s, same bytes", t_encoding <= 0.3 and same))


def pool_start(workers, repeats, scenes):
    print("\npool start (workers ready, scene rebuilt in each), wall seconds")
    for name, builder in scenes:
        shown = []
        for w in workers:
            def start():
                with geom.Pool(builder, workers=w):
                    pass
            t, _ = best_of(start, repeats)
            shown.append(f"{w}: {t:.3f}")
            if name == "benchmark part" and w == (14 if 14 in workers else max(workers)):
                TARGETS.append((f"pool start, {w} workers", f"{t:.3f} s", "<= 0.5 s (14 workers)", t <= 0.5))
        print(f"  {name:<16} " + "   ".join(shown))


def peak_memory():
    """This process's peak resident memory in MB (VmHWM: ru_maxrss would count the memory of
    the process that started it)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def dask_lattice(workers, side, chunk, repeats):
    try:
        import distributed
        import zarr  # noqa: F401

        import geom.dask
    except ImportError as e:
        print(f"\ndask lattice: skipped ({e}); pip install '.[dask]'")
        return
    print(f"\ngeom.dask.lattice {side}^3 of the benchmark part to zarr, chunks {chunk}^3 "
          f"({side ** 3 * 4 / 2**20:.0f} MB of float32), distributed.LocalCluster of processes")
    print(f"  {'workers':>7}  {'wall s':>8}  {'M samples/s':>11}  {'speed-up':>8}  {'efficiency':>10}  "
          f"{'peak MB per worker':>18}")
    s, root = scene.build()
    spacing = tuple((h - low) / (side - 1) for low, h in zip(scene.LO, scene.HI))
    folder = tempfile.mkdtemp(dir=os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build"))
    base = None
    try:
        for w in workers:
            with distributed.LocalCluster(n_workers=w, threads_per_worker=1, processes=True, dashboard_address=None,
                                          worker_dashboard_address=None, silence_logs=40) as cluster, \
                    distributed.Client(cluster) as client:
                # Warm: each worker imports geom and rebuilds the scene (a small lattice, many chunks).
                geom.dask.lattice(s, root, (scene.LO, scene.HI), 0.04, chunks=8).sum().compute()
                best = float("inf")
                for r in range(repeats):
                    target = os.path.join(folder, f"part-{w}-{r}.zarr")
                    values = geom.dask.lattice(s, root, (scene.LO, scene.HI), spacing, chunks=chunk)
                    start = time.perf_counter()
                    values.to_zarr(target)
                    best = min(best, time.perf_counter() - start)
                    shutil.rmtree(target)
                peaks = client.run(peak_memory)
            peak = max(peaks.values())
            if w == 1:
                base = best
            speed = base / best if base else float("nan")
            rate = side ** 3 / best / 1e6
            print(f"  {w:>7}  {best:>8.2f}  {rate:>11.0f}  {speed:>8.2f}  {speed / w:>10.2f}  {peak:>18.0f}")
            if w == (14 if 14 in workers else max(workers)):
                chunk_mb = chunk ** 3 * 4 / 2**20
                TARGETS.append((f"geom.dask.lattice {side}^3 to zarr, {w} workers", f"{rate:.0f} M samples/s, "
                                f"{peak:.0f} MB per worker (2 chunks + 150 MB = {2 * chunk_mb + 150:.0f})",
                                ">= 400 M samples/s; <= 2 chunks + 150 MB",
                                rate >= 400 and peak <= 2 * chunk_mb + 150))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    cores = geom._pool.available_cores()
    # The targets name 14 workers: measured too where there are that many cores.
    parser.add_argument("--workers", default=",".join(str(w) for w in sorted({1, 2, 4, 8, 14, cores}) if w <= cores))
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--grains", type=int, default=1000)
    parser.add_argument("--side", type=int, default=512, help="nodes per axis of the lattices")
    parser.add_argument("--rows", type=int, default=10**7)
    parser.add_argument("--n", type=int, default=256, help="cells per axis of body_properties")
    parser.add_argument("--dask-side", type=int, default=1024)
    parser.add_argument("--dask-chunk", type=int, default=256)
    parser.add_argument("--no-dask", action="store_true")
    cases = ["part", "spheres", "eval", "body", "map", "start", "rebuild", "dask"]
    parser.add_argument("--cases", default=",".join(cases), help=f"a subset of {','.join(cases)}")
    parser.add_argument("--quick", action="store_true", help="small sizes, one repeat: a check that it all runs")
    args = parser.parse_args()
    if args.quick:
        args.repeats, args.grains, args.side, args.rows, args.n, args.dask_side = 1, 40, 128, 10**6, 64, 256
    asked = [int(w) for w in args.workers.split(",")]
    workers = sorted({w for w in asked if w <= cores} | {1})
    left_out = [w for w in asked if w > cores]
    print(f"{cores} cores available to this process (of {os.cpu_count()} on the machine)"
          + (f"; left out {left_out} workers: more than the cores" if left_out else ""))
    print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())} (the machine may be shared)")

    chosen = set(args.cases.split(","))
    part, root = scene.build()
    side = args.side
    box = (scene.LO, scene.HI)
    spacing = tuple((h - low) / (side - 1) for low, h in zip(*box))
    balls, union = spheres()
    rows = {}
    if "part" in chosen:
        rows["part"] = run_case(f"lattice {side}^3 of the 19-node benchmark part",
                                lambda: geom.lattice(part, root, *box, spacing),
                                lambda pool: pool.lattice(root, box, spacing), workers, args.repeats, part)
    if "spheres" in chosen:
        unit = ((0.0, 0.0, 0.0), (1.0, 1.0, 1.0))
        rows["spheres"] = run_case(f"lattice {side}^3 of a union of 1000 spheres",
                                   lambda: geom.lattice(balls, union, *unit, 1.0 / (side - 1)),
                                   lambda pool: pool.lattice(union, unit, 1.0 / (side - 1)), workers, args.repeats,
                                   balls)
    if "eval" in chosen:
        bed = ellipsoid_bed()
        points = np.random.default_rng(3).uniform(0.0, 1.0, size=(args.rows, 3))
        rows["eval"] = run_case(f"eval of {args.rows:.0e} points on a bed of 5000 turned ellipsoids",
                                lambda: bed.eval(points), lambda pool: pool.eval(points), workers, args.repeats, bed)
        del points
    if "body" in chosen:
        rows["body"] = run_case(f"body_properties at n = {args.n} of the benchmark part",
                                lambda: geom.body_properties(part, root, n=args.n, box=box),
                                lambda pool: pool.body_properties(root, n=args.n, box=box), workers, args.repeats,
                                part)
    if "map" in chosen:
        many, roots = grains(args.grains)
        rows["map"] = run_case(f"{args.grains} distinct grains: body_properties at n = 64 and a 48^3 lattice each "
                               "(map)", lambda: [grain_job(many, r) for r in roots],
                               lambda pool: pool.map(grain_job, roots), workers, 1, many)
    if "start" in chosen:
        pool_start(workers, args.repeats, [("benchmark part", part), ("1000 spheres", balls)])
    if "rebuild" in chosen:
        rebuild(args.repeats)
    if "dask" in chosen and not args.no_dask:
        dask_lattice(workers, args.dask_side, args.dask_chunk, args.repeats)

    eight = 8 if 8 in workers else max(workers)
    most = 14 if 14 in workers else max(workers)
    for key, what, target, w in (("part", f"pool.lattice {side}^3, benchmark part", 0.75, eight),
                                 ("spheres", f"pool.lattice {side}^3, 1000 spheres", 0.75, eight),
                                 ("eval", f"pool.eval {args.rows:.0e} rows", 0.7, eight),
                                 ("body", f"pool.body_properties n = {args.n}", 0.75, eight),
                                 ("map", f"pool.map, {args.grains} grains", 0.9, most)):
        if key not in rows:
            continue
        e = efficiency(rows[key], w)
        TARGETS.append((f"{what}, {w} workers", f"efficiency {e:.2f}", f">= {target}", e >= target))
    print(f"\nload average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    print("\ntargets")
    for what, measured, target, met in TARGETS:
        print(f"  {what:<52} {measured:<58} target {target:<40} {'met' if met else 'NOT MET'}")


if __name__ == "__main__":
    main()
