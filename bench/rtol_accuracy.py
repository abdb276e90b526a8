"""geom.body_properties with a tolerance, on the README's accuracy solids: the n it reaches,
the change it saw, and its true error against the closed forms, in the box geom.bounds finds.

    .venv/bin/python bench/rtol_accuracy.py            # rtol 1e-5, n up to 256
    .venv/bin/python bench/rtol_accuracy.py --rtol 1e-4 --max-n 128
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import closed_forms  # noqa: E402

import geom  # noqa: E402
from _geom import SceneBuilder  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rtol", type=float, default=1e-5)
    parser.add_argument("--max-n", type=int, default=geom.mass.MAX_N)
    args = parser.parse_args()
    print(f"geom.body_properties(rtol={args.rtol:g}, max_n={args.max_n}) in the box of geom.bounds")
    print(f"{'solid':<22}{'n':>5}{'change':>10}{'error':>10}{'reached':>9}{'seconds':>9}")
    for name, build in closed_forms.SOLIDS.items():
        s = SceneBuilder()
        root, exact = build(s)
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", geom.AccuracyWarning)
            m = geom.body_properties(s, root, rtol=args.rtol, max_n=args.max_n)
        seconds = time.perf_counter() - start
        error = max(closed_forms.errors(m["volume"], m["com"], m["inertia_tensor"], exact,
                                        math.dist(m["box"].lo, m["box"].hi)))
        change = m["error"] if m["error"] is not None else math.nan
        print(f"{name:<22}{m['n']:>5}{change:>10.1e}{error:>10.1e}{'yes' if error <= args.rtol else 'no':>9}"
              f"{seconds:>9.2f}", flush=True)


if __name__ == "__main__":
    main()
