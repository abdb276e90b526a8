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

from ._errors import AccuracyWarning, BoundsError, integer, real, reals, require_builder
from ._types import BodyProperties
from .boxes import Box, bounds

MAX_N = 256  # default limit of the doubling: a call at n = 256 takes seconds to a minute


class Measurement(BodyProperties):
    """`body_properties`'s result: the module's keys, and `n` (the cells per axis of the
    result), `box` (where it was measured) and `error` (with rtol: the relative change from
    the result at n / 2, an estimate of the error and not a bound; None without rtol)."""

    n: int
    box: Box
    error: float | None


GivenBox = Box | tuple[Sequence[float], Sequence[float]]


def padded(box: Box, cells: int) -> Box:
    """The box widened on every side by one of `cells` cells across it."""
    lo, hi = box
    cell = [(h - low) / cells for low, h in zip(lo, hi)]
    return Box((lo[0] - cell[0], lo[1] - cell[1], lo[2] - cell[2]), (hi[0] + cell[0], hi[1] + cell[1], hi[2] + cell[2]))


def as_box(box: object, where: str) -> Box:
    """A given box (lo, hi) as a `Box`: TypeError or ValueError, naming `box`, unless it is two
    triples of finite numbers with hi above lo on every axis."""
    if isinstance(box, (str, bytes)) or not isinstance(box, (Sequence, np.ndarray)) or len(box) != 2:
        raise TypeError(f"{where}: box must be (lo, hi), two triples of numbers, got {box!r}")
    lo = reals(box[0], "box's lo", where)
    hi = reals(box[1], "box's hi", where)
    if not all(h > low for low, h in zip(lo, hi)):
        raise ValueError(f"{where}: the box is empty (lo {lo}, hi {hi}): hi must be above lo on every axis")
    if not all(math.isfinite(h - low) for low, h in zip(lo, hi)):
        raise ValueError(f"{where}: the box's sides overflow (lo {lo}, hi {hi})")
    return Box((lo[0], lo[1], lo[2]), (hi[0], hi[1], hi[2]))


def holds(box: Box, solid: Box) -> bool:
    """Whether `box` holds `solid` (a box too) on every axis."""
    return all(low <= s for low, s in zip(box.lo, solid.lo)) and all(h >= s for h, s in zip(box.hi, solid.hi))


def warn_if_clipped(box: Box, found: Box | None, where: str, stacklevel: int) -> None:
    """An AccuracyWarning when a given box does not hold the box of `bounds` (None: none found)."""
    if found is not None and not holds(box, found):
        warnings.warn(f"{where}: the box given (lo {box.lo}, hi {box.hi}) does not hold the solid, whose bounds are "
                      f"(lo {found.lo}, hi {found.hi}): the part outside is left out; give box=None or a larger box",
                      AccuracyWarning, stacklevel=stacklevel)


def _found(builder: SceneBuilder, root: int) -> Box | None:
    try:
        return bounds(builder, root)
    except BoundsError:
        return None


def _box(builder: SceneBuilder, root: int, box: object, n: int, where: str) -> Box:
    """The box to measure in: the given one (with a warning when it clips the solid) or the box
    of `bounds` widened by a cell of n. Raises before any measurement."""
    if box is None:
        return padded(bounds(builder, root), n)
    given = as_box(box, where)
    warn_if_clipped(given, _found(builder, root), where, stacklevel=4)
    return given


def _arguments(builder: object, root: object, rtol: object, n: object, max_n: object,
               where: str) -> tuple[int, float | None, int, int]:
    """Checked root, rtol, n and max_n; with rtol, max_n must leave room for one doubling."""
    require_builder(builder, where)
    root_ = integer(root, "root", where)
    count = integer(n, "n", where, minimum=1)
    limit = integer(max_n, "max_n", where, minimum=1)
    tolerance = None
    if rtol is not None:
        tolerance = real(rtol, "rtol", where)
        if not 0 < tolerance < math.inf:
            raise ValueError(f"{where}: rtol must be positive and finite (or None), got {tolerance}")
        if limit < 2 * count:
            raise ValueError(f"{where}: max_n = {limit} leaves no room to double n = {count} (it needs "
                             f"max_n >= {2 * count} to compare two results); raise max_n or lower n")
    return root_, tolerance, count, limit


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
                    n: int = 32, order: int = 5, nseg: int = 8, box: GivenBox | None = None,
                    max_n: int = MAX_N) -> Measurement:
    """Mass properties of `root`'s solid (see `SceneBuilder.body_properties` for the keys).

    Measures in `box` (lo, hi), by default the box of `geom.bounds` widened by one cell of
    n. Without `rtol`, one call at `n`. With `rtol`, n doubles from `n` until two successive
    results agree within rtol (the largest relative change of the volume, of the centre of
    mass against the box's diagonal and of the inertia tensor in the Frobenius norm); the
    last result is returned with the n it used and that change as `error`. When n would pass
    `max_n` first, the last result is returned with its error and an `AccuracyWarning`.

    `error` is an estimate, not a bound: the change from n / 2 to n. Where the results
    converge steadily, at least as fast as 1 / n (edges converge as n^-2), it exceeds the
    error of the result at n, but where they converge unevenly it can be smaller: faces and
    thin walls fall at different places within the cells as n doubles, so two results can
    agree more closely than either agrees with the solid, and a feature thinner than a
    line's piece can be missed at both n. In 9 of 120 random solids it was below the true
    error, by up to 4.45 times, and a tube stopped without a warning at rtol = 1.2e-5 with a
    true error of 1.54e-5. For a margin, ask for an rtol a few times smaller than the
    accuracy you need.

    A given box that does not hold the box of `bounds` clips the solid: that gives an
    `AccuracyWarning` (when `bounds` can find a box). Raises `BoundsError` when no box is
    given and none can be found; TypeError for a builder that is not a `SceneBuilder`, a
    root, n or max_n that is not an integer and a density that is not a number; ValueError
    for n < 1, an rtol that is not positive and finite, max_n < 2 n with rtol and a box that
    is not two triples of finite numbers with hi above lo; and what
    `SceneBuilder.body_properties` raises. All of them before any measurement.
    """
    root, rtol, n, max_n = _arguments(builder, root, rtol, n, max_n, "body_properties")
    density = real(density, "density", "body_properties")
    return _converge(builder, root, _box(builder, root, box, n, "body_properties"), density, rtol, n, order, nseg,
                     max_n)


def principal_frame(builder: SceneBuilder, root: int, *, rtol: float | None = None, n: int = 32, order: int = 5,
                    nseg: int = 8, box: GivenBox | None = None, max_n: int = MAX_N) -> int:
    """`SceneBuilder.principal_frame` in the box of `bounds` (padded by a cell) unless one is
    given, at the n that `body_properties` with the same `rtol` reaches; returns the new root.
    Warns and raises as `body_properties` does."""
    root, rtol, n, max_n = _arguments(builder, root, rtol, n, max_n, "principal_frame")
    found = _box(builder, root, box, n, "principal_frame")
    if rtol is not None:
        n = _converge(builder, root, found, 1.0, rtol, n, order, nseg, max_n)["n"]
    return builder.principal_frame(root, found.lo, found.hi, n=n, order=order, nseg=nseg)
