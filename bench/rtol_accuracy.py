"""geom.body_properties with a tolerance, beside OpenCascade's exact integrals of the same
solids as boundary representations (cadquery-ocp: pip install '.[reference]').

Prints, each figure beside its reference:

1. the accuracy page's solids and the flange at --rtol (1e-5): the n reached, the
   estimated error, the true error against the closed forms and the seconds, before (the
   box of bounds padded by one cell of the first n and kept while n doubled, the change
   between two results as the error) and now, and OpenCascade's seconds and error;
2. the box minus sphere and the flange at rtol 1e-6, in one process and, with --workers, on
   a geom.Pool; the 200-sphere union at rtol 1e-6 against OpenCascade's boolean and
   integrals;
3. the error estimate's record on --random (100) random CSG solids (benchmarks'
   random_solids.py), against OpenCascade's integrals (each checked by a Monte Carlo
   count of the module's field, which catches a failed boolean): at every rtol, how often
   the error returned was below the true error. The driver's results at each n do not
   depend on rtol, so each solid is measured once at every n of `geom._mass.levels` and the
   driver's stopping rule (`geom._mass.estimate`) is replayed for each rtol.

    .venv/bin/python bench/rtol_accuracy.py                 # everything, about 10 minutes
    .venv/bin/python bench/rtol_accuracy.py --random 0      # the tables without the study
    .venv/bin/python bench/rtol_accuracy.py --workers 8     # section 2 on a pool too

Seconds are wall-clock seconds of one run on a shared machine (OpenCascade's: the least of
three runs).
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
import warnings
from collections.abc import Callable
from concurrent.futures import ProcessPoolExecutor
from typing import Any

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import brep_reference as brep  # noqa: E402
import closed_forms  # noqa: E402
import random_solids  # noqa: E402

import geom  # noqa: E402
from _geom import SceneBuilder  # noqa: E402
from geom._mass import Boxes, Level, estimate, levels  # noqa: E402

Part, Op = brep.Part, brep.Op
SOLIDS = {**closed_forms.SOLIDS, **closed_forms.FLANGE}
_BOX, _BALL = Part("box", (0.6, 0.6, 0.6)), Part("sphere", (0.4,))
# The same solids as boundary representations (None: no exact surface in OpenCascade).
BREPS: dict[str, brep.Tree | None] = {
    "sphere (moved)": Part("sphere", (0.8,), closed_forms.MOVE),
    "ellipsoid (turned)": None,
    "capsule": Part("capsule", (0.3, 0.5)),
    "torus (tilted)": Part("torus", (0.6, 0.2), rotation=closed_forms.TILT),
    "superquadric e=4": None,
    "two disjoint spheres": Op("union", Part("sphere", (0.3,), (-0.5, 0.0, 0.0)),
                               Part("sphere", (0.3,), (0.5, 0.0, 0.0))),
    "box (aligned)": Part("box", (0.5, 0.3, 0.2)),
    "box (turned, moved)": Part("box", (0.5, 0.3, 0.2), closed_forms.MOVE, closed_forms.TURN),
    "cone frustum": Part("cone", (0.5, 0.2, 0.4)),
    "tube": Part("hollow_cylinder", (0.6, 1.0, 0.2)),
    "box minus sphere": Op("difference", _BOX, _BALL),
    "flange (six bolt holes)": Op("difference", Part("hollow_cylinder", closed_forms.FLANGE_DISC), brep.balanced(
        "union", [Part("cone", (closed_forms.FLANGE_HOLE, closed_forms.FLANGE_HOLE, closed_forms.FLANGE_DISC[1]), c)
                  for c in closed_forms.FLANGE_HOLES])),
}


def spheres_200() -> brep.Tree:
    """200 spheres of radius 0.05 to 0.12 placed at random in a unit cube, most overlapping."""
    rng = np.random.default_rng(200)
    parts: list[brep.Tree] = [Part("sphere", (float(rng.uniform(0.05, 0.12)),),
                                   (float(rng.uniform(-0.5, 0.5)), float(rng.uniform(-0.5, 0.5)),
                                    float(rng.uniform(-0.5, 0.5)))) for _ in range(200)]
    return brep.balanced("union", parts)


def true_error(volume: float, com: Any, inertia: Any, exact: Any, box: geom.Box) -> float:
    return max(closed_forms.errors(volume, com, inertia, exact, math.dist(box.lo, box.hi)))


def before(s: SceneBuilder, root: int, rtol: float, n: int = 32, max_n: int = 256) -> tuple[int, float, Any, float]:
    """The driver as it was: the box of bounds padded by one cell of the first n, kept while n
    doubled until two results changed by at most rtol. (n, change, result, seconds)."""
    start = time.perf_counter()
    box = geom._mass.padded(geom.bounds(s, root), n)
    result = s.body_properties(root, box.lo, box.hi, n=n)
    error = math.inf
    while error > rtol and 2 * n <= max_n:
        n *= 2
        finer = s.body_properties(root, box.lo, box.hi, n=n)
        error = geom._mass.change(result, finer, box)
        result = finer
    return n, error, {**result, "box": box}, time.perf_counter() - start


def now(s: SceneBuilder, root: int, rtol: float, max_n: int = 256,
        measure: Callable[[geom.Box, int], Any] | None = None) -> tuple[geom._mass.Measurement, float]:
    """geom.body_properties(rtol=...) (or the same driver over another measure), and seconds."""
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", geom.AccuracyWarning)
        if measure is None:
            m = geom.body_properties(s, root, rtol=rtol, max_n=max_n)
        else:
            m = geom._mass.converge(measure, Boxes(geom.bounds(s, root), given=False), rtol, 32, max_n)
    return m, time.perf_counter() - start


def _ocp(tree: brep.Tree | None, exact: Any, box: geom.Box) -> tuple[float, float]:
    """(seconds, error against the closed form, the centre against box's diagonal) of
    OpenCascade, NaN where it cannot."""
    if tree is None or not brep.available():
        return math.nan, math.nan
    ref = brep.best_of(tree)
    return ref.seconds, true_error(ref.volume, ref.com, ref.inertia, exact, box)


def table(rtol: float, max_n: int) -> None:
    print(f"\n1. rtol = {rtol:g}, max_n = {max_n}: before (box padded for n = 32 and kept, the change as error) and "
          f"now (boxes on cell planes, the estimate), beside OpenCascade")
    print(f"{'solid':<24}{'before: n':>10}{'change':>9}{'error':>9}{'s':>7}  |{'now: n':>7}{'estimate':>10}"
          f"{'error':>9}{'s':>7}{'ok':>4}  |{'OCC s':>8}{'OCC error':>10}")
    for name, build in SOLIDS.items():
        s = SceneBuilder()
        root, exact = build(s)
        n0, change0, r0, t0 = before(s, root, rtol, max_n=max_n)
        e0 = true_error(r0["volume"], r0["com"], r0["inertia_tensor"], exact, r0["box"])
        m, t1 = now(s, root, rtol, max_n)
        e1 = true_error(m["volume"], m["com"], m["inertia_tensor"], exact, m["box"])
        assert m["error"] is not None
        limit0 = "*" if change0 > rtol else " "
        limit1 = "*" if m["error"] > rtol else " "
        ok = "yes" if e1 <= rtol and e1 <= m["error"] else "NO"
        ocp_s, ocp_e = _ocp(BREPS.get(name), exact, m["box"])
        print(f"{name:<24}{n0:>9}{limit0}{change0:>9.1e}{e0:>9.1e}{t0:>7.2f}  |{m['n']:>6}{limit1}{m['error']:>10.1e}"
              f"{e1:>9.1e}{t1:>7.2f}{ok:>4}  |{ocp_s * 1e3:>6.1f}ms{ocp_e:>10.1e}", flush=True)
    print("(* : stopped at max_n; ok: the true error within rtol and not above the estimate)")


def _pool_measure(pool: Any, root: int) -> Callable[[geom.Box, int], Any]:
    def measure(box: geom.Box, n: int) -> Any:
        return pool.body_properties(root, n=n, box=box)
    return measure


def targets(workers: int | None) -> None:
    on_pool = f" and a geom.Pool of {workers}" if workers else ""
    print(f"\n2. true error 1e-6: rtol = 1e-6 (max_n 512), one process{on_pool}")
    print(f"{'solid':<26}{'n':>5}{'estimate':>10}{'error':>9}{'s':>8}{'pool s':>8}  |{'OCC s':>9}{'ratio':>8}")
    cases: list[tuple[str, Callable[[SceneBuilder], tuple[int, Any]], brep.Tree | None]] = [
        (name, SOLIDS[name], BREPS[name]) for name in ("box minus sphere", "flange (six bolt holes)")]
    union = spheres_200()
    reference = brep.best_of(union, repeats=1) if brep.available() else None

    def spheres(s: SceneBuilder) -> tuple[int, Any]:
        assert reference is not None
        return brep.build(s, union), closed_forms.Exact(reference.volume, reference.com, reference.inertia)

    if reference is not None:
        cases.append(("200-sphere union", spheres, None))
    for name, build, tree in cases:
        s = SceneBuilder()
        root, exact = build(s)
        m, seconds = now(s, root, 1e-6, max_n=512)
        e = true_error(m["volume"], m["com"], m["inertia_tensor"], exact, m["box"])
        pool_s = math.nan
        if workers:
            with geom.Pool(s, workers=workers) as pool:
                _, pool_s = now(s, root, 1e-6, max_n=512, measure=_pool_measure(pool, root))
        if tree is not None:
            ocp_s, _ = _ocp(tree, exact, m["box"])
        else:
            assert reference is not None
            ocp_s = reference.seconds
        best: float = min(seconds, pool_s) if workers else seconds
        assert m["error"] is not None
        print(f"{name:<26}{m['n']:>5}{m['error']:>10.1e}{e:>9.1e}{seconds:>8.2f}{pool_s:>8.2f}  |{ocp_s:>9.4f}"
              f"{best / ocp_s:>7.1f}x", flush=True)
    print("(ratio: our best seconds over OpenCascade's, building the shape, booleans and integrals; the union's error "
          "is against OpenCascade's integrals)")


# ----- the random study ------------------------------------------------------------------

def _monte_carlo(s: SceneBuilder, root: int, box: geom.Box, count: int = 2_000_000) -> tuple[float, float]:
    """(volume, its standard deviation) by counting the points of a uniform sample where the
    module's field is negative."""
    rng = np.random.default_rng(7)
    lo, hi = np.array(box.lo), np.array(box.hi)
    inside = float(np.mean(s.eval_root(root, lo + (hi - lo) * rng.random((count, 3))) < 0))
    whole = float(np.prod(hi - lo))
    return whole * inside, whole * math.sqrt(max(inside * (1 - inside), 1e-12) / count)


def _study_one(job: tuple[int, int, int]) -> dict[str, Any]:
    seed, index, max_n = job
    tree = list(random_solids.solids(seed, index + 1))[index]
    out: dict[str, Any] = {"index": index, "what": random_solids.describe(tree)}
    try:
        ref = brep.reference(tree)
    except Exception as e:  # a boolean OpenCascade cannot do
        out["skip"] = f"OpenCascade failed: {e}"
        return out
    s = SceneBuilder()
    root = brep.build(s, tree)
    try:
        found = geom.bounds(s, root)
    except geom.BoundsError:
        out["skip"] = "no bounds"
        return out
    volume, sigma = _monte_carlo(s, root, found)
    if ref.volume < 1e-3:
        out["skip"] = f"too small (OpenCascade's volume {ref.volume:.2g})"
        return out
    if abs(ref.volume - volume) > 6 * sigma + 1e-4 * volume:
        out["skip"] = f"OpenCascade's volume {ref.volume:.5g} against a count of {volume:.5g} +- {sigma:.1g}"
        return out
    exact = closed_forms.Exact(ref.volume, ref.com, ref.inertia)
    boxes = Boxes(found, given=False)
    rows: list[tuple[int, geom.Box, Any, float]] = []
    for n in levels(32, max_n, 1.0):
        box = boxes.at(n)
        try:
            result = s.body_properties(root, box.lo, box.hi, n=n)
        except RuntimeError:
            rows.append((n, box, None, math.inf))
            continue
        rows.append((n, box, result, true_error(result["volume"], result["com"], result["inertia_tensor"], exact, box)))
    old = []
    padded = geom._mass.padded(found, 32)
    for n in (32, 64, 128, 256):
        if n <= max_n:
            result = s.body_properties(root, padded.lo, padded.hi, n=n)
            old.append((result, true_error(result["volume"], result["com"], result["inertia_tensor"], exact, padded)))
    out.update(rows=rows, old=old, old_box=geom._mass.padded(found, 32), ocp_seconds=ref.seconds)
    return out


def _settled(seed: int, index: int, rows: list[Any]) -> float:
    """The change from the finest result to one at 1.5x its n. Where the finest result is off
    the reference, this says whose the difference is: results that agree with each other but
    not with the reference point at the reference (a boolean a little off)."""
    tree = list(random_solids.solids(seed, index + 1))[index]
    s = SceneBuilder()
    root = brep.build(s, tree)
    n, _, result, _ = rows[-1]
    box = Boxes(geom.bounds(s, root), given=False).at(3 * n // 2)
    return geom._mass.change(result, s.body_properties(root, box.lo, box.hi, n=3 * n // 2), box)


def _replay(rows: list[Any], rtol: float) -> tuple[int, float, float]:
    """What geom.body_properties(rtol=rtol, n=32) returns, from the results at every level:
    (n, estimate, true error)."""
    measured: list[Level] = []
    error = math.inf
    for n, box, result, true in rows:
        measured.append(Level(n, box, result))
        if n >= 32:
            error = estimate(measured)
            if error <= rtol:
                return n, error, true
    return rows[-1][0], error, rows[-1][3]


def _replay_old(old: list[Any], box: geom.Box, rtol: float) -> tuple[float, float]:
    change = math.inf
    for k in range(1, len(old)):
        change = geom._mass.change(old[k - 1][0], old[k][0], box)
        if change <= rtol:
            return change, old[k][1]
    return change, old[-1][1]


def study(count: int, jobs: int, max_n: int, seed: int = 1) -> None:
    print(f"\n3. the error estimate on {count} random CSG solids (seed {seed}, max_n {max_n}) against OpenCascade")
    with ProcessPoolExecutor(jobs) as executor:  # a few more drawn, for those left out
        done = list(executor.map(_study_one, [(seed, i, max_n) for i in range(count + count // 10 + 2)]))
    kept = [d for d in done if "skip" not in d][:count]
    done = [d for d in done if d["index"] <= kept[-1]["index"]]
    for d in done:
        if "skip" in d:
            print(f"  left out: solid {d['index']} {d['what']}: {d['skip']}")
    print(f"{len(kept)} solids measured")
    print(f"{'rtol':>8}{'before: change < error':>24}{'now: estimate < error':>23}{'error > rtol, no warning':>26}"
          f"{'median n':>10}{'median estimate/error':>23}")
    for rtol in (1e-3, 1e-4, 1e-5, 1e-6):
        below_old = sum(1 for d in kept for change, true in [_replay_old(d["old"], d["old_box"], rtol)]
                        if change < true)
        replays = [_replay(d["rows"], rtol) for d in kept]
        below = [(d["index"], d["what"], e, t) for d, (n, e, t) in zip(kept, replays) if e < t]
        silent = sum(1 for n, e, t in replays if e <= rtol < t)
        ratio = float(np.median([e / t for n, e, t in replays if t > 0 and math.isfinite(e)]))
        print(f"{rtol:>8g}{below_old:>17} of {len(kept):<4}{len(below):>16} of {len(kept):<4}{silent:>20}"
              f"{int(np.median([n for n, _, _ in replays])):>12}{ratio:>20.1f}")
        for index, what, e, t in below:
            settled = _settled(seed, index, next(d["rows"] for d in kept if d["index"] == index))
            print(f"          below: solid {index} {what}: estimate {e:.2g}, error {t:.2g} (the finest result and one "
                  f"at 1.5x its n differ by {settled:.1g})")
    steps = under = 0
    for d in kept:
        measured = [Level(n, box, result) for n, box, result, _ in d["rows"]]
        for k in range(2, len(measured)):
            if all(level.result is not None for level in measured[k - 2:k + 1]):
                steps += 1
                under += estimate(measured[:k + 1]) < d["rows"][k][3]
    print(f"every n from 32 on with three results: the estimate below the true error at {under} of {steps}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rtol", type=float, default=1e-5)
    parser.add_argument("--max-n", type=int, default=geom._mass.MAX_N)
    parser.add_argument("--random", type=int, default=100, help="random solids in the study (0: none)")
    parser.add_argument("--jobs", type=int, default=6, help="processes for the study")
    parser.add_argument("--workers", type=int, default=0, help="a geom.Pool of this many workers for section 2")
    parser.add_argument("--skip", default="", help="sections to leave out, e.g. 12")
    args = parser.parse_args()
    if not brep.available():
        print("cadquery-ocp is not installed (pip install '.[reference]'): OpenCascade's columns stay empty")
    if "1" not in args.skip:
        table(args.rtol, args.max_n)
    if "2" not in args.skip:
        targets(args.workers or None)
    if args.random and brep.available() and "3" not in args.skip:
        study(args.random, args.jobs, args.max_n)


if __name__ == "__main__":
    main()
