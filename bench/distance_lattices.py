"""Distance lattices against the plain lattice and against independent references: per leaf kind
and for a few trees, the time of `geom.lattice` (the module's values) and of
`geom.lattice(..., distance="euclidean")` on the same nodes (also on --workers processes), and the
worst error of each against the
reference distance (bench/distance_references.py: the standard root-finding method for the
ellipsoid, the nearest of dense samples of the surfaces refined locally for everything),
within 4 cells of the surface (relative to the part's size) and beyond (relative to the
distance).

    .venv/bin/python bench/distance_lattices.py              # 64^3 lattices, 3000 nodes checked per solid
    .venv/bin/python bench/distance_lattices.py --n 32 --checked 500
    .venv/bin/python bench/distance_lattices.py --workers 8    # and the distance lattices on 8 workers
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from collections.abc import Callable

import numpy as np
from scipy.spatial.transform import Rotation

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import distance_references as ref  # noqa: E402

import geom  # noqa: E402
from _geom import SceneBuilder  # noqa: E402

TURN = tuple(float(c) for c in Rotation.from_euler("xyz", [20, 35, -50], degrees=True).as_quat())
TILT = tuple(float(c) for c in Rotation.from_euler("xyz", [-30, 10, 70], degrees=True).as_quat())
Leaf, Csg, Place = ref.Leaf, ref.Csg, ref.Placement

SOLIDS: dict[str, ref.Solid] = {
    "sphere": Leaf("sphere", (0.5,), Place(translation=(0.05, 0.0, 0.0))),
    "box (turned)": Leaf("box", (0.5, 0.3, 0.2), Place(rotation=TILT)),
    "hollow_cylinder": Leaf("hollow_cylinder", (0.5, 0.6, 0.2), Place(rotation=TILT)),
    "hollow_cylinder_shell": Leaf("hollow_cylinder_shell", (0.5, 0.3, 0.6), Place(rotation=TILT)),
    "capsule": Leaf("capsule", (0.2, 0.3), Place(rotation=TILT)),
    "torus": Leaf("torus", (0.4, 0.15), Place(rotation=TILT)),
    "cone": Leaf("cone", (0.4, 0.15, 0.35), Place(rotation=TILT)),
    "ellipsoid (turned)": Leaf("ellipsoid", (0.7, 0.4, 0.3), Place(rotation=TURN)),
    "ellipsoid (1, 0.1, 0.05)": Leaf("ellipsoid", (1.0, 0.1, 0.05), Place(rotation=TURN)),
    "superquadric e=4 grain": Leaf("superquadric", (0.5, 0.4, 0.3, 4.0), Place(rotation=TURN)),
    "superquadric e=8": Leaf("superquadric", (0.5, 0.4, 0.3, 8.0), Place(rotation=TURN)),
    "box minus sphere": Csg("difference", Leaf("box", (0.5, 0.4, 0.3)),
                            Leaf("sphere", (0.35,), Place(translation=(0.3, 0.25, 0.2)))),
    "union of two spheres": Csg("union", Leaf("sphere", (0.4,)), Leaf("sphere", (0.3,), Place(translation=(0.45, 0.1, 0.0)))),
    "box and sphere, intersection": Csg("intersection", Leaf("box", (0.4, 0.4, 0.4)), Leaf("sphere", (0.52,))),
    "sphere and ellipsoid, union": Csg("union", Leaf("sphere", (0.35,)),
                                       Leaf("ellipsoid", (0.5, 0.2, 0.15), Place(translation=(0.35, 0.1, 0.0), rotation=TURN))),
    "superquadric minus sphere": Csg("difference", Leaf("superquadric", (0.5, 0.4, 0.3, 4.0)),
                                     Leaf("sphere", (0.25,), Place(translation=(0.4, 0.3, 0.2)))),
    "sphere, quaternion of length 1.05": Leaf("sphere", (0.4,), Place(rotation=tuple(1.05 * c for c in TILT))),
}


def _timed(call: Callable[[], geom.Lattice], repeat: int) -> tuple[geom.Lattice, float]:
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - start)
    return result, best


def measure(name: str, solid: ref.Solid, n: int, checked: int, repeat: int, workers: int,
            rng: np.random.Generator) -> None:
    s = SceneBuilder()
    root = ref.build(s, solid)
    lo, hi = (np.array(c) for c in geom.bounds(s, root))
    size = float(np.max(hi - lo))
    lo, hi = lo - 0.1 * size, hi + 0.1 * size
    spacing = tuple(float(v) for v in (hi - lo) / (n - 1))  # n nodes along every axis
    plain, t_plain = _timed(lambda: geom.lattice(s, root, (lo, hi), spacing), repeat)
    found, t_found = _timed(lambda: geom.lattice(s, root, (lo, hi), spacing, distance="euclidean"), repeat)
    shared = ""
    if workers > 1:
        many, t_many = _timed(lambda: geom.lattice(s, root, (lo, hi), spacing, distance="euclidean", workers=workers), 1)
        assert many.values.tobytes() == found.values.tobytes()
        shared = f"{t_many * 1e3:>10.1f}"
    x, y, z = found.axes()
    nodes = np.stack(np.meshgrid(x, y, z, indexing="ij"), axis=-1).transpose(2, 1, 0, 3).reshape(-1, 3)
    values = found.values.reshape(-1).astype(np.float64)
    wrong_sign = int(np.count_nonzero(np.sign(found.values) != np.sign(plain.values)))
    cell = max(spacing)
    band = np.flatnonzero(np.abs(values) <= 4 * cell)
    far = np.flatnonzero(np.abs(values) > 4 * cell)
    pick_band = rng.choice(band, min(checked, band.size), replace=False)
    pick_far = rng.choice(far, min(checked // 3, far.size), replace=False)
    pick = np.concatenate([pick_band, pick_far])
    if isinstance(solid, ref.Leaf) and solid.kind == "ellipsoid" and solid.placement.scale == 1.0:
        a, t = solid.placement.to_parent()
        local = (nodes[pick] - t) @ np.linalg.inv(a).T
        truth = ref.ellipsoid_distance(local, solid.params[:3])
        method = "root-finding"
    else:
        truth = ref.Reference(solid).distance(nodes[pick])
        method = "samples"
    error = np.abs(values[pick] - truth)
    rounding = np.abs(truth) * 2.0**-24  # float32's half ulp
    band_error = float(np.max(np.maximum(error[: pick_band.size] - rounding[: pick_band.size], 0.0))) / size
    far_error = float(np.max(error[pick_band.size:] / np.abs(truth[pick_band.size:]))) if pick_far.size else 0.0
    module_far = float(np.max(np.abs(plain.values.reshape(-1)[pick].astype(np.float64) - truth) / np.maximum(
        np.abs(truth), cell)))
    print(f"{name:<34}{t_plain * 1e3:>9.1f}{t_found * 1e3:>10.1f}{t_found / t_plain:>8.1f}x"
          f"{band_error:>12.1e}{far_error:>11.1e}{wrong_sign:>6}{module_far:>11.2f}{shared}  {method}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=64, help="nodes along each axis (default 64)")
    parser.add_argument("--checked", type=int, default=3000, help="nodes within 4 cells checked per solid")
    parser.add_argument("--repeat", type=int, default=3, help="timings: the best of this many runs")
    parser.add_argument("--only", default="", help="only the solids whose name contains this")
    parser.add_argument("--workers", type=int, default=1, help="also time the distance lattice on this many workers")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    print(f"{args.n}^3 nodes over bounds padded by 10 %; errors against independent references at {args.checked} "
          f"nodes within 4 cells (relative to the part's size, beyond float32 rounding) and {args.checked // 3} "
          "beyond (relative to the distance)")
    print(f"{'solid':<34}{'plain ms':>9}{'distance':>10}{'ratio':>9}{'band error':>12}{'beyond':>11}{'sign':>6}"
          f"{'module off':>11}{f'ms on {args.workers}' if args.workers > 1 else '':>10}  reference")
    for name, solid in SOLIDS.items():
        if args.only in name:
            measure(name, solid, args.n, args.checked, args.repeat, args.workers, rng)
    print("module off: the module's values against the distance, worst |value - distance| / max(distance, cell)")


if __name__ == "__main__":
    main()
