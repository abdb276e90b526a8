"""One-shot parallel calls behind the `workers=` keywords of the package's functions: each
starts a `Pool` for the one call (and closes it), unless the job is too small to pay for
starting one, when it runs in the caller's process.

`geom.body_properties(..., workers=8)` can be `_parallel.body_properties(builder, root,
workers=8, **the same keywords)`, and likewise for `principal_frame`, `lattice`, `bake` (for
`mesh` of a subtree) and `eval` (for `mesh` of the whole scene). `workers=None` or 1 means
the caller's process.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

from . import _nodes
from ._grid import Lattice
from ._mass import MAX_N, Measurement
from ._pool import BODY_CELLS, ROWS_PER_TASK, SAMPLES_PER_TASK, Pool, resolve_workers


def _count(workers: object, where: str) -> int:
    return 1 if workers is None else resolve_workers(workers, where)


def body_properties(builder: SceneBuilder, root: int, *, workers: int | None, progress: bool = False,
                    density: float = 1.0, rtol: float | None = None, n: int = 32, order: int = 5, nseg: int = 8,
                    box: object = None, max_n: int = MAX_N) -> Measurement:
    """`Pool.body_properties` in a pool of `workers` started for this call (see there)."""
    from ._mass import body_properties as serial

    largest = max_n if rtol is not None else n
    if _count(workers, "body_properties") == 1 or largest ** 3 < BODY_CELLS:
        return serial(builder, root, density=density, rtol=rtol, n=n, order=order, nseg=nseg,
                      box=box, max_n=max_n)  # type: ignore[arg-type]
    with Pool(builder, workers if workers is not None else 1, progress=progress) as pool:
        return pool.body_properties(root, density=density, rtol=rtol, n=n, order=order, nseg=nseg, box=box,
                                    max_n=max_n)


def principal_frame(builder: SceneBuilder, root: int, *, workers: int | None, progress: bool = False,
                    rtol: float | None = None, n: int = 32, order: int = 5, nseg: int = 8, box: object = None,
                    max_n: int = MAX_N, axes: Literal["module", "eigh"] = "module") -> int:
    """`Pool.principal_frame` in a pool of `workers` started for this call (see there)."""
    from ._mass import principal_frame as serial

    largest = max_n if rtol is not None else n
    if _count(workers, "principal_frame") == 1 or largest ** 3 < BODY_CELLS:
        return serial(builder, root, rtol=rtol, n=n, order=order, nseg=nseg, box=box,  # type: ignore[arg-type]
                      max_n=max_n, axes=axes)
    with Pool(builder, workers if workers is not None else 1, progress=progress) as pool:
        return pool.principal_frame(root, rtol=rtol, n=n, order=order, nseg=nseg, box=box, max_n=max_n, axes=axes)


def lattice(builder: SceneBuilder, root: int, lo: Sequence[float], hi: Sequence[float],
            spacing: float | Sequence[float], *, workers: int | None, progress: bool = False) -> Lattice:
    """`Pool.lattice` in a pool of `workers` started for this call (see there)."""
    from ._grid import lattice as serial

    _, _, dims = _nodes.lattice_nodes(lo, hi, spacing, "lattice")
    if _count(workers, "lattice") == 1 or math.prod(dims) < 2 * SAMPLES_PER_TASK:
        return serial(builder, root, lo, hi, spacing)
    with Pool(builder, workers if workers is not None else 1, progress=progress) as pool:
        return pool.lattice(root, (lo, hi), spacing)


def bake(builder: SceneBuilder, root: int, origin: Sequence[float], spacing: Sequence[float], dims: Sequence[int], *,
         workers: int | None, progress: bool = False) -> NDArray[np.float32]:
    """`Pool.bake` in a pool of `workers` started for this call (see there)."""
    if _count(workers, "bake") == 1 or math.prod(int(d) for d in dims) < 2 * SAMPLES_PER_TASK:
        return builder.bake(root, origin, spacing, dims)
    with Pool(builder, workers if workers is not None else 1, progress=progress) as pool:
        return pool.bake(root, origin, spacing, dims)


def eval(builder: SceneBuilder, points: Any, *, workers: int | None, progress: bool = False) -> NDArray[np.float64]:
    """`Pool.eval` in a pool of `workers` started for this call (see there)."""
    if _count(workers, "eval") == 1 or len(points) < 2 * ROWS_PER_TASK:
        return builder.eval(np.asarray(points))
    with Pool(builder, workers if workers is not None else 1, progress=progress) as pool:
        return pool.eval(points)
