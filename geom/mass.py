"""Mass properties in a box found for you, to an accuracy you ask for.

`SceneBuilder.body_properties` integrates over a box the caller gives, at a fixed number of
cells: a box too small clips the solid without a word, a box too large spends the cells on
empty space, and nothing says how accurate the result is. Here the box comes from `bounds`
(padded by one cell) unless one is given, and with `rtol` the cells are doubled until two
successive results agree.

What the quadrature's arguments mean: `n` cells along each axis of the box (n^3 cells);
in each cell, lines along one axis through `order` x `order` Gauss points of the face
across it; each line cut into `nseg` pieces, a change of sign between the ends of a piece
located by bisection. A feature thinner than a piece of a line (cell / nseg) can be missed.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence

import numpy as np

from _geom import SceneBuilder

from ._errors import AccuracyWarning
from ._types import BodyProperties
from .boxes import Box, bounds

MAX_N = 256  # default limit of the doubling: a call at n = 256 takes seconds to a minute


class Measurement(BodyProperties):
    """`body_properties`'s result: the module's keys, and `n` (the cells per axis of the
    result), `box` (where it was measured) and `error` (with rtol: the relative change from
    the previous n, an estimate of the error; None without rtol)."""

    n: int
    box: Box
    error: float | None


def padded(box: Box, cells: int) -> Box:
    """The box widened on every side by one of `cells` cells across it."""
    lo, hi = box
    cell = [(h - low) / cells for low, h in zip(lo, hi)]
    return Box((lo[0] - cell[0], lo[1] - cell[1], lo[2] - cell[2]), (hi[0] + cell[0], hi[1] + cell[1], hi[2] + cell[2]))


def as_box(box: Box | tuple[Sequence[float], Sequence[float]]) -> Box:
    lo, hi = box
    return Box((float(lo[0]), float(lo[1]), float(lo[2])), (float(hi[0]), float(hi[1]), float(hi[2])))


def _box(builder: SceneBuilder, root: int, box: Box | tuple[Sequence[float], Sequence[float]] | None, n: int) -> Box:
    return padded(bounds(builder, root), n) if box is None else as_box(box)


def change(coarse: BodyProperties, fine: BodyProperties, box: Box) -> float:
    """The largest relative change between two results: volume, centre of mass against the
    box's diagonal, inertia tensor in the Frobenius norm."""
    diagonal = math.dist(box.lo, box.hi)
    volume = abs(fine["volume"] - coarse["volume"]) / abs(fine["volume"])
    com = math.dist(fine["com"], coarse["com"]) / diagonal
    norm = float(np.linalg.norm(fine["inertia_tensor"]))
    inertia = float(np.linalg.norm(fine["inertia_tensor"] - coarse["inertia_tensor"])) / norm if norm > 0 else 0.0
    return max(volume, com, inertia)


def _converge(builder: SceneBuilder, root: int, box: Box, density: float, rtol: float | None, n: int,
              order: int, nseg: int, max_n: int) -> Measurement:
    result = builder.body_properties(root, box.lo, box.hi, n=n, order=order, nseg=nseg, density=density)
    error: float | None = None
    if rtol is not None:
        error = math.inf
        while error > rtol and 2 * n <= max_n:
            n *= 2
            finer = builder.body_properties(root, box.lo, box.hi, n=n, order=order, nseg=nseg, density=density)
            error = change(result, finer, box)
            result = finer
        if error > rtol:
            warnings.warn(f"body_properties: n reached its limit {max_n} with a change of {error:.2g} from n = "
                          f"{n // 2}, above rtol = {rtol:g}; raise max_n, or give a tighter box", AccuracyWarning,
                          stacklevel=3)
    return Measurement(**result, n=n, box=box, error=error)


def body_properties(builder: SceneBuilder, root: int, *, density: float = 1.0, rtol: float | None = None,
                    n: int = 32, order: int = 5, nseg: int = 8,
                    box: Box | tuple[Sequence[float], Sequence[float]] | None = None,
                    max_n: int = MAX_N) -> Measurement:
    """Mass properties of `root`'s solid (see `SceneBuilder.body_properties` for the keys).

    Measures in `box` (lo, hi), by default the box of `geom.bounds` widened by one cell of
    n. Without `rtol`, one call at `n`. With `rtol`, n doubles from `n` until two successive
    results agree within rtol (the largest relative change of the volume, of the centre of
    mass against the box's diagonal and of the inertia tensor in the Frobenius norm); the
    last result is returned with the n it used and that change as `error`. When n would pass
    `max_n` first, the last result is returned with its error and an `AccuracyWarning`.
    Raises `BoundsError` when no box can be found, and what `body_properties` raises.
    """
    return _converge(builder, root, _box(builder, root, box, n), density, rtol, n, order, nseg, max_n)


def principal_frame(builder: SceneBuilder, root: int, *, rtol: float | None = None, n: int = 32, order: int = 5,
                    nseg: int = 8, box: Box | tuple[Sequence[float], Sequence[float]] | None = None,
                    max_n: int = MAX_N) -> int:
    """`SceneBuilder.principal_frame` in the box of `bounds` (padded by a cell) unless one is
    given, at the n that `body_properties` with the same `rtol` reaches; returns the new root."""
    found = _box(builder, root, box, n)
    if rtol is not None:
        n = _converge(builder, root, found, 1.0, rtol, n, order, nseg, max_n)["n"]
    return builder.principal_frame(root, found.lo, found.hi, n=n, order=order, nseg=nseg)
