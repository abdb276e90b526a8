"""Mass properties in a box found for you, to an accuracy you ask for, with an estimate of
the error that was met.

`SceneBuilder.body_properties` integrates over a box the caller gives, at a fixed number of
cells: a box too small clips the solid without a word, a box too large spends the cells on
empty space, and nothing says how accurate the result is. Here the box comes from `bounds`
unless one is given, and with `rtol` the cells are doubled until the estimated error is
within rtol.

What the quadrature's arguments mean: `n` cells along each axis of the box (n^3 cells);
in each cell, lines along one axis through `order` x `order` Gauss points of the face
across it; each line cut into `nseg` pieces, a change of sign between the ends of a piece
located by bisection. A feature thinner than a piece of a line (cell / nseg) can be missed.

Why the box is placed as it is: a line is integrated exactly, and a face that lies on a cell
plane leaves every cell beside it wholly inside or wholly outside across it, so the edges
where such faces meet (a box's, a cylinder's rims, a disc's holes where they meet its faces)
cost nothing. A face a fraction of a cell into its cells puts its edges inside them, where
the Gauss rule meets a step: at n = 256 that was 8.4e-5 against 4.7e-7 on a box minus a
sphere. Faces of the solid that lie across an axis lie on the faces of the box of `bounds`
(widened by 1e-9 of its magnitude), so the box measured in is that box widened by exactly
one cell of the n measured at, on every side: its faces fall on cell planes at every n.

The driver's choices live here, as functions over a `measure(box, n)` callable, so that a
parallel measurement (a worker pool) runs the same driver: `Boxes` (where to measure at each
n), `levels` (the n visited), `estimate` (the error estimate) and `converge` (the stopping
rule and the warning).
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Literal, NamedTuple

import numpy as np
from numpy.typing import ArrayLike, NDArray

from _geom import SceneBuilder

from ._errors import AccuracyWarning, BoundsError, integer, real, reals, require_builder
from ._types import BodyProperties, PrincipalAxes
from ._boxes import Box, GivenBox, as_box, bounds

MAX_N = 256  # default limit of the doubling: a call at n = 256 takes seconds
MIN_LEVEL = 4  # the coarsest n measured for the estimate (the solid then spans 2 cells)
GUARD = 0.25  # the share of the change from n / 4 to n / 2 that the estimate keeps

_NO_VOLUME = "encloses no volume"  # in the module's message for a box that holds no solid

Measure = Callable[[Box, int], BodyProperties]  # one measurement: (box, n) -> properties


class Measurement(PrincipalAxes):
    """What `geom.body_properties` returns.

    The module's seven keys with every vector an array; the eigen-decomposition of
    `inertia_tensor` (`principal_eigh`, `rotation_eigh`, `quat_eigh`); `n` (the cells per
    axis of the result), `box` (where it was measured) and `error` (with rtol, the estimate
    of the result's relative error described in `body_properties`; None without rtol). The
    keys:

    volume, mass : float
        As `SceneBuilder.body_properties` gives them.
    com : ndarray of float64, shape (3,)
        The centre of mass.
    inertia_tensor : ndarray of float64, shape (3, 3)
        About the centre of mass.
    principal : ndarray of float64, shape (3,)
        The module's principal moments, ascending.
    rotation : ndarray of float64, shape (3, 3)
        Its columns the module's principal axes.
    quat : ndarray of float64, shape (4,)
        `rotation` as a quaternion, x, y, z, w.
    principal_eigh, rotation_eigh, quat_eigh : ndarray of float64
        The tensor's own eigen-decomposition, as `numpy.linalg.eigh` gives it: the moments
        ascending (3,), the unit axes as the columns of a rotation of determinant +1 (3, 3),
        and its unit quaternion x, y, z, w with w >= 0 (4,).
    n : int
        The cells per axis of the result.
    box : Box
        Where it was measured.
    error : float or None
        With rtol, the estimated relative error; None without.

    See Also
    --------
    body_properties : Returns one.
    BodyProperties : The module's seven keys, as `SceneBuilder.body_properties` gives them.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> m = geom.body_properties(s, s.add_leaf("sphere", [0.5]))
    >>> m["n"], m["error"], m["com"].shape, round(m["volume"], 5)
    (32, None, (3,), 0.5236)
    >>> m["box"].hi[0] > 0.5  # the box of bounds, widened by a cell
    True
    """

    volume: float
    mass: float
    com: NDArray[np.float64]  # (3,)
    inertia_tensor: NDArray[np.float64]  # (3, 3), about the centre of mass
    principal: NDArray[np.float64]  # (3,), ascending
    rotation: NDArray[np.float64]  # (3, 3), columns the principal axes
    quat: NDArray[np.float64]  # (4,), x, y, z, w
    n: int
    box: Box
    error: float | None


def padded(box: Box, cells: int) -> Box:
    """The box widened on every side by one of `cells` cells across it."""
    lo, hi = box
    cell = [(h - low) / cells for low, h in zip(lo, hi)]
    return Box((lo[0] - cell[0], lo[1] - cell[1], lo[2] - cell[2]), (hi[0] + cell[0], hi[1] + cell[1], hi[2] + cell[2]))


def on_cell_planes(found: Box, n: int) -> Box:
    """The box to measure `found` in at n: `found` widened on every side by one cell, the cell
    being found's side / (n - 2), so that found's faces lie on the planes between cells 0 and
    1 and between cells n - 2 and n - 1 (at n < 3, `found` itself).

    Parameters
    ----------
    found : Box
        A box that holds the solid, such as `geom.bounds` gives.
    n : int
        Cells per axis of the measurement.

    Returns
    -------
    Box
        A box of n cells per axis of which found spans n - 2.

    Examples
    --------
    >>> from geom._boxes import Box
    >>> on_cell_planes(Box((0.0, 0.0, 0.0), (1.0, 2.0, 3.0)), 12)
    Box(lo=(-0.1, -0.2, -0.3), hi=(1.1, 2.2, 3.3))
    """
    if n < 3:
        return found
    lo, hi = found
    cell = [(h - low) / (n - 2) for low, h in zip(lo, hi)]
    return Box((lo[0] - cell[0], lo[1] - cell[1], lo[2] - cell[2]), (hi[0] + cell[0], hi[1] + cell[1], hi[2] + cell[2]))


@dataclass(frozen=True)
class Boxes:
    """Where the driver measures at each n: a box given, as it is at every n, or the box of
    `bounds` widened by a cell of that n (`on_cell_planes`).

    Parameters
    ----------
    box : Box
        The box given, or the box of `bounds`.
    given : bool
        Whether `box` was given (then it is measured in as it is).

    Examples
    --------
    >>> from geom._boxes import Box
    >>> found = Boxes(Box((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0)), given=False)
    >>> found.at(10).lo
    (-1.25, -1.25, -1.25)
    >>> Boxes(Box((-2.0, -2.0, -2.0), (2.0, 2.0, 2.0)), given=True).at(10).lo
    (-2.0, -2.0, -2.0)
    """

    box: Box
    given: bool

    def at(self, n: int) -> Box:
        """The box to measure in at n."""
        return self.box if self.given else on_cell_planes(self.box, n)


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


def _box(builder: SceneBuilder, root: int, box: object, where: str) -> Boxes:
    """Where to measure: the given box (with a warning when it clips the solid) or the box of
    `bounds`, widened at each n by a cell of it. Raises before any measurement."""
    if box is None:
        return Boxes(bounds(builder, root), given=False)
    given = as_box(box, where)
    warn_if_clipped(given, _found(builder, root), where, stacklevel=4)
    return Boxes(given, given=True)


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


def levels(n: int, max_n: int, rtol: float | None) -> list[int]:
    """The n the driver measures at, in order: without rtol n alone; with rtol n / 4 and
    n / 2 (those of at least MIN_LEVEL cells), then n, 2 n, 4 n ... up to max_n.

    The two coarse levels cost little (a measurement costs about 4x to 5x more per doubling
    of n, since the work follows the surface) and let the estimate judge the result at n
    itself.

    Parameters
    ----------
    n : int
        The first n whose result may be returned.
    max_n : int
        The largest n measured at.
    rtol : float or None
        The tolerance asked for, or None for one measurement.

    Returns
    -------
    list of int

    Examples
    --------
    >>> levels(32, 256, 1e-5)
    [8, 16, 32, 64, 128, 256]
    >>> levels(12, 100, 1e-3)
    [6, 12, 24, 48, 96]
    >>> levels(32, 256, None)
    [32]
    """
    if rtol is None:
        return [n]
    coarse = [m for m in (n // 4, n // 2) if MIN_LEVEL <= m < n]
    fine = [n]
    while 2 * fine[-1] <= max_n:
        fine.append(2 * fine[-1])
    return coarse + fine


class Level(NamedTuple):
    """One measurement of the driver: its n, its box and its result (None where a level
    below the n asked for found no volume: a solid thinner than its cells)."""

    n: int
    box: Box
    result: BodyProperties | None


def estimate(measured: Sequence[Level]) -> float:
    """The estimated relative error of the last result, from the last three (n / 4, n / 2, n):
    the larger of the change from n / 2 to n and GUARD (a quarter) of the change from n / 4
    to n / 2, each the largest relative change of the volume, of the centre of mass against
    the box's diagonal and of the inertia tensor in the Frobenius norm (`change`).

    Why both: the change from n / 2 is about the error at n / 2, which is usually several
    times the error at n (4x to 6x per doubling here); but the errors do not fall steadily
    with n (they depend on where the surface falls within the cells), and where the result
    at n / 2 happens to be as close as the one at n, the change alone is below the error (in
    14 of 375 steps of doubling on 125 solids). The share of the change before it covers
    that case: both results would have to happen to be close at once.

    Parameters
    ----------
    measured : sequence of Level
        The results so far, coarsest first, n doubling from one to the next.

    Returns
    -------
    float
        The estimate; the change alone with only two results; infinite with fewer, or when
        one of the last three found no volume.

    Examples
    --------
    >>> import _geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5])
    >>> box = Box((-0.6, -0.6, -0.6), (0.6, 0.6, 0.6))
    >>> runs = [Level(n, box, s.body_properties(ball, box.lo, box.hi, n=n)) for n in (8, 16, 32)]
    >>> bool(estimate(runs) < 1e-3), estimate(runs[:1])
    (True, inf)
    """
    last = list(measured[-3:])
    if len(last) < 2 or any(level.result is None for level in last):
        return math.inf
    *_, (_, box_b, b), (_, box_c, c) = last
    assert b is not None and c is not None
    error = change(b, c, box_c)
    if len(last) == 3:
        a = last[0].result
        assert a is not None
        error = max(error, GUARD * change(a, b, box_b))
    return error


def _no_volume(error: RuntimeError) -> bool:
    return _NO_VOLUME in str(error)


def converge(measure: Measure, boxes: Boxes, rtol: float | None, n: int, max_n: int, *,
             where: str = "body_properties", stacklevel: int = 2) -> Measurement:
    """The driver: measure at the `levels` of n in the boxes of `boxes` until the `estimate`
    is within rtol, and return the last result as a `Measurement`.

    A result at n or beyond is returned once three results agree (the estimate is within
    rtol); when the next level would pass max_n first, the last result is returned with its
    estimate and an `AccuracyWarning`. Without rtol, one measurement at n (error None).

    Parameters
    ----------
    measure : callable
        `measure(box, n)` gives the properties of the solid in `box` at n cells per axis
        (`SceneBuilder.body_properties`'s keys): one call of the module, or a measurement
        spread over worker processes.
    boxes : Boxes
        Where to measure at each n.
    rtol : float or None
        The relative error asked for (checked by the caller: positive and finite).
    n : int
        The first n whose result may be returned.
    max_n : int
        The largest n measured at (at least 2 n with rtol).
    where : str
        The function named in the warning.
    stacklevel : int
        The warning's stack level counted from the caller of `converge` (2: the caller's
        caller, as for `warnings.warn`).

    Returns
    -------
    Measurement

    Raises
    ------
    RuntimeError
        What `measure` raises at n or beyond (the module's "encloses no volume" where the
        box holds no solid); below n that one only makes the estimate wait for the next n.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5])
    >>> def measure(box, n):
    ...     return s.body_properties(ball, box.lo, box.hi, n=n)
    >>> m = converge(measure, Boxes(geom.bounds(s, ball), given=False), 1e-4, 16, 256)
    >>> m["n"], bool(m["error"] <= 1e-4)
    (32, True)
    """
    measured: list[Level] = []
    error: float | None = None
    visits = levels(n, max_n, rtol)
    for count in visits:
        box = boxes.at(count)
        try:
            result: BodyProperties | None = measure(box, count)
        except RuntimeError as e:
            if count >= n or not _no_volume(e):
                raise
            result = None
        measured.append(Level(count, box, result))
        if rtol is None:
            break
        if count >= n:
            error = estimate(measured)
            if error <= rtol:
                break
    last = measured[-1]
    assert last.result is not None
    if rtol is not None and error is not None and not error <= rtol:
        warnings.warn(f"{where}: n reached its limit {max_n} with an estimated error of {error:.2g}, above rtol = "
                      f"{rtol:g}; raise max_n, or give a tighter box", AccuracyWarning, stacklevel=stacklevel + 1)
    return measurement(last.result, last.n, last.box, error)


def _quaternion(r: NDArray[np.float64]) -> list[float]:
    """The unit quaternion (x, y, z, w), w >= 0, of a rotation matrix (from its largest
    diagonal term, for accuracy at every angle)."""
    trace = r[0, 0] + r[1, 1] + r[2, 2]
    if trace > max(r[0, 0], r[1, 1], r[2, 2]):
        w = math.sqrt(1.0 + trace) / 2
        q = [(r[2, 1] - r[1, 2]) / (4 * w), (r[0, 2] - r[2, 0]) / (4 * w), (r[1, 0] - r[0, 1]) / (4 * w), w]
    else:
        i = int(np.argmax([r[0, 0], r[1, 1], r[2, 2]]))
        j, k = (i + 1) % 3, (i + 2) % 3
        s = math.sqrt(max(0.0, 1.0 + r[i, i] - r[j, j] - r[k, k])) * 2
        q = [0.0, 0.0, 0.0, (r[k, j] - r[j, k]) / s]
        q[i] = s / 4
        q[j] = (r[j, i] + r[i, j]) / s
        q[k] = (r[k, i] + r[i, k]) / s
    norm = math.sqrt(sum(c * c for c in q))
    sign = -1.0 if q[3] < 0 else 1.0
    return [float(sign * c / norm) for c in q]


def principal_axes(inertia: ArrayLike) -> PrincipalAxes:
    """The eigen-decomposition of an inertia tensor (`numpy.linalg.eigh`): the moments
    ascending, the axes as the columns of a proper rotation, and its quaternion.

    Each axis is signed so that its largest component is positive, then the first one is
    negated where that makes the frame left-handed (as the module does). Unlike the module's
    `rotation`, nothing is snapped: where two moments lie within 1 % of the largest, the
    module turns their axes to a canonical choice (up to 89 degrees from the true axes),
    while these are the tensor's own eigenvectors, as accurate as the tensor: their angle
    error is about the tensor's error over the gap between the two moments. Where two
    moments are exactly equal (a body of revolution measured exactly) any axes in their plane
    are eigenvectors, and these are one such pair.

    Parameters
    ----------
    inertia : array_like, shape (3, 3)
        A symmetric tensor.

    Returns
    -------
    PrincipalAxes
        `principal_eigh` ((3,) float64, ascending), `rotation_eigh` ((3, 3) float64,
        column j the axis of moment j, determinant +1), `quat_eigh` (x, y, z, w of that
        rotation, unit length, w >= 0). NaN throughout for a tensor that is not finite.

    Examples
    --------
    >>> axes = principal_axes([[3.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 2.0]])
    >>> axes["principal_eigh"].tolist()
    [1.0, 2.0, 3.0]
    >>> axes["rotation_eigh"].astype(int).tolist()
    [[0, 0, 1], [1, 0, 0], [0, 1, 0]]
    >>> axes["quat_eigh"].round(6).tolist()
    [0.5, 0.5, 0.5, 0.5]
    """
    tensor = np.array(inertia, dtype=np.float64).reshape(3, 3)
    if not np.all(np.isfinite(tensor)):
        nan = math.nan
        return PrincipalAxes(principal_eigh=np.full(3, nan), rotation_eigh=np.full((3, 3), nan),
                             quat_eigh=np.full(4, nan))
    values, vectors = np.linalg.eigh((tensor + tensor.T) / 2)
    rotation = np.ascontiguousarray(vectors, dtype=np.float64)
    for j in range(3):
        if rotation[int(np.argmax(np.abs(rotation[:, j]))), j] < 0:
            rotation[:, j] = -rotation[:, j]
    if np.linalg.det(rotation) < 0:
        rotation[:, 0] = -rotation[:, 0]
    return PrincipalAxes(principal_eigh=np.asarray(values, dtype=np.float64), rotation_eigh=rotation,
                         quat_eigh=_vector(_quaternion(rotation)))


def measurement(result: BodyProperties, n: int, box: Box, error: float | None) -> Measurement:
    """A `Measurement` from one result: the module's seven keys of it (any others are left
    out), the eigen-decomposition of its `inertia_tensor` (`principal_axes`), and n, box,
    error.

    Examples
    --------
    >>> import _geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5])
    >>> box = Box((-0.6, -0.6, -0.6), (0.6, 0.6, 0.6))
    >>> m = measurement(s.body_properties(ball, box.lo, box.hi, n=16), 16, box, None)
    >>> sorted(set(m) - {"volume", "mass", "com", "inertia_tensor", "principal", "rotation", "quat"})
    ['box', 'error', 'n', 'principal_eigh', 'quat_eigh', 'rotation_eigh']
    """
    return Measurement(volume=result["volume"], mass=result["mass"], com=_vector(result["com"]),
                       inertia_tensor=result["inertia_tensor"], principal=_vector(result["principal"]),
                       rotation=result["rotation"], quat=_vector(result["quat"]),
                       **principal_axes(result["inertia_tensor"]), n=n, box=box, error=error)


def _vector(values: Sequence[float]) -> NDArray[np.float64]:
    return np.array(values, dtype=np.float64)


def _rotate(q: Sequence[float], v: Sequence[float]) -> tuple[float, float, float]:
    """v turned by the quaternion q (x, y, z, w), with the module's grouping of operations."""
    qx, qy, qz, qw = q
    tx = (qy * v[2] - qz * v[1]) * 2
    ty = (qz * v[0] - qx * v[2]) * 2
    tz = (qx * v[1] - qy * v[0]) * 2
    return ((v[0] + tx * qw) + (qy * tz - qz * ty), (ty * qw + v[1]) + (qz * tx - qx * tz),
            (tz * qw + v[2]) + (qx * ty - qy * tx))


def reframing(com: Sequence[float] | NDArray[np.float64],
              quat: Sequence[float] | NDArray[np.float64]) -> tuple[tuple[float, float, float],
                                                                      tuple[float, float, float, float]]:
    """(translation, rotation) of the transform that takes a point of the subtree's frame to
    the body frame of `com` and `quat`: p_body = R^T (p - com), the inverse of p = com + R
    p_body. It is what `SceneBuilder.principal_frame` gives `add_reframed`, formed the way it
    forms it (the conjugate of quat, and -com turned by it), so that with the module's `quat`
    the node added is the module's, bit for bit.

    Examples
    --------
    >>> reframing([1.0, 2.0, 3.0], [0.0, 0.0, 0.0, 1.0])
    ((-1.0, -2.0, -3.0), (-0.0, -0.0, -0.0, 1.0))
    """
    q = [float(c) for c in quat]
    c = [float(v) for v in com]
    conjugate = (-q[0], -q[1], -q[2], q[3])
    return _rotate(conjugate, (-c[0], -c[1], -c[2])), conjugate


def _module_measure(builder: SceneBuilder, root: int, order: int, nseg: int, density: float) -> Measure:
    def measure(box: Box, n: int) -> BodyProperties:
        return builder.body_properties(root, box.lo, box.hi, n=n, order=order, nseg=nseg, density=density)
    return measure


def body_properties(builder: SceneBuilder, root: int, *, density: float = 1.0, rtol: float | None = None,
                    n: int = 32, order: int = 5, nseg: int = 8, box: GivenBox | None = None,
                    max_n: int = MAX_N, workers: int | None = None, progress: bool = False) -> Measurement:
    """Mass properties of `root`'s solid, to an accuracy you ask for.

    Measures in `box` (lo, hi) when one is given; by default in the box of `geom.bounds`
    widened on every side by one cell of the n measured at (`on_cell_planes`), so that the
    solid's faces across the axes lie on cell planes and their edges cost no accuracy.
    Without `rtol`, one call at `n`. With `rtol`, the result at n / 4 and n / 2 (where they
    have at least 4 cells), then n, 2 n, 4 n ... until the estimated error is within rtol;
    when n would pass `max_n` first, the last result comes back with its estimate and an
    `AccuracyWarning`.

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; only read.
    root : int
        The subtree's root node.
    density : float
        Mass per unit volume (scales mass and inertia).
    rtol : float, optional
        The relative error asked for; None for one measurement at n.
    n : int
        Cells per axis (the first n that may be returned, with rtol).
    order, nseg : int
        The Gauss rule across each cell and the pieces of each line (see
        `SceneBuilder.body_properties`).
    box : (lo, hi), optional
        Where to measure, in the subtree's frame; by default the box of `bounds`, widened.
    max_n : int
        The largest n measured at, with rtol (at least 2 n).
    workers : int, optional
        Processes to share each measurement (-1: every core this process may use); by
        default the caller's process alone. The box is then tiled into sub-boxes of the same
        cells, measured apart and combined (see `Pool.body_properties`): within 1e-7
        relative of one call. Measurements below 48^3 cells run in the caller's process.
    progress : bool, optional
        Show a progress bar while workers run (needs tqdm, the ``progress`` extra).

    Returns
    -------
    Measurement
        The keys of `SceneBuilder.body_properties` (at the last n); `principal_eigh`,
        `rotation_eigh`, `quat_eigh`: the eigen-decomposition of `inertia_tensor`
        (`numpy.linalg.eigh`; moments ascending, a right-handed rotation and its unit
        quaternion), the true axes where the module's `rotation` snaps those of moments
        within 1 % of each other to a canonical choice (see `principal_axes`); `n`, `box`;
        and `error`, with rtol, the estimated relative error of the result (None without).

        `error` estimates the largest of the relative errors of the volume, of the centre of
        mass against the box's diagonal and of the inertia tensor in the Frobenius norm: the
        larger of their change from the result at n / 2 and a quarter of their change from n
        / 4 to n / 2 (`estimate`). It is an estimate, not a bound, and usually several times
        the true error (median 5x to 11x). On the README's eleven accuracy solids and a
        flange, against their closed forms, it was above the true error of every result
        returned at rtol = 1e-5; on 100 random CSG solids (unions, intersections and
        differences of turned boxes, spheres, tubes, cones, tori and capsules), against
        exact integrals of the same solids as boundary representations, it was below the
        true error of one result at rtol = 1e-3 (5.6e-4 against 5.8e-4), of none at 1e-4,
        and at 1e-5 and 1e-6 of one whose reference is itself 1e-5 off (see
        `bench/rtol_accuracy.py`). It can still be below: where a feature thinner than a
        line's piece (cell / nseg) is missed at all three n, where a box given clips the
        solid (the part outside counts for nothing at every n), and, rarely, where the
        three results happen to agree more closely than they agree with the solid.

    Raises
    ------
    BoundsError
        When no box is given and none can be found.
    TypeError
        For a builder that is not a `SceneBuilder`; a root, n, max_n or workers that is not
        an integer; a density or rtol that is not a number.
    ValueError
        For n < 1, an rtol that is not positive and finite, max_n < 2 n with rtol, a box
        that is not two triples of finite numbers with hi above lo, and workers that is
        neither positive nor -1.
    ImportError
        With ``progress=True`` when workers start and tqdm is missing (naming the extra).
    IndexError, RuntimeError
        What `SceneBuilder.body_properties` raises (RuntimeError where the box holds no
        solid at n). All refusals come before any measurement.

    Warns
    -----
    AccuracyWarning
        When max_n is reached first, and when a box given does not hold the box of
        `bounds` (when `bounds` can find one).

    See Also
    --------
    principal_frame : A copy of the subtree in its principal frame.
    Pool.body_properties : The same on a pool's workers, for many calls.
    Pool.map : Many shapes, one per task.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> part = s.add_difference(s.add_leaf("box", [0.6, 0.6, 0.6]), s.add_leaf("sphere", [0.4]))
    >>> m = geom.body_properties(s, part, rtol=1e-5)
    >>> m["n"], bool(m["error"] <= 1e-5), round(m["volume"], 6)
    (64, True, 1.459918)
    """
    where = "body_properties"
    root, rtol, n, max_n = _arguments(builder, root, rtol, n, max_n, where)
    density = real(density, "density", where)
    boxes = _box(builder, root, box, where)
    with _measurer(builder, root, order, nseg, density, rtol, n, max_n, workers, progress, where) as measure:
        return converge(measure, boxes, rtol, n, max_n, where=where, stacklevel=2)


@contextmanager
def _measurer(builder: SceneBuilder, root: int, order: int, nseg: int, density: float, rtol: float | None,
              n: int, max_n: int, workers: object, progress: bool, where: str) -> Iterator[Measure]:
    """`measure(box, n)` for the driver: one call of the module, or on a pool of `workers`."""
    from ._parallel import pool_for
    from ._pool import BODY_CELLS

    largest = max_n if rtol is not None else n
    with pool_for(builder, workers, progress, where, largest ** 3 >= BODY_CELLS) as pool:
        yield (_module_measure(builder, root, order, nseg, density) if pool is None
               else pool._measurer(root, order, nseg, density, where))


def principal_frame(builder: SceneBuilder, root: int, *, rtol: float | None = None, n: int = 32, order: int = 5,
                    nseg: int = 8, box: GivenBox | None = None, max_n: int = MAX_N,
                    axes: Literal["module", "eigh"] = "module", measurement: Mapping[str, Any] | None = None,
                    workers: int | None = None, progress: bool = False) -> int:
    """A copy of `root`'s subtree whose frame is its principal frame; returns the new root.

    Measures as `body_properties` does (density 1), then adds the copy with `add_reframed`,
    placed by the inverse of p = com + R p_body (`reframing`), as `SceneBuilder.principal_frame`
    places it: with `axes="module"` R is the module's `rotation` (the node is the one
    `SceneBuilder.principal_frame` adds in the same box at the same n, bit for bit), with
    `axes="eigh"` it is `rotation_eigh`, the tensor's own eigenvectors.

    The two differ where two principal moments lie within 1 % of the largest: there the
    module turns their axes to a canonical choice (those nearest the coordinate axes), so
    the copy's inertia tensor is not diagonal; with `axes="eigh"` it is, to the accuracy of
    the measurement. A dynamics code that takes the copy's frame as the body frame and
    `principal` as its diagonal inertia wants `axes="eigh"`.

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; the copy is added to it.
    root : int
        The subtree's root node.
    rtol : float, optional
        As `body_properties`.
    n : int
        As `body_properties`.
    order, nseg : int
        As `body_properties`.
    box : (lo, hi), optional
        As `body_properties`.
    max_n : int
        As `body_properties`.
    axes : {"module", "eigh"}
        Whose axes to turn the copy by.
    measurement : mapping, optional
        What `body_properties` (this package's or the module's) returned for this root: its
        centre of mass and axes place the copy and nothing is measured (rtol, n, order,
        nseg, box and max_n are then not used). With `axes="eigh"` and the module's result,
        the axes are taken from its `inertia_tensor`.
    workers : int, optional
        As `body_properties`.
    progress : bool, optional
        As `body_properties`.

    Returns
    -------
    int
        The new root.

    Raises
    ------
    ValueError
        For an `axes` other than "module" and "eigh", and as `body_properties` (TypeError,
        BoundsError, IndexError, RuntimeError too), before anything is measured or added.
    TypeError
        Also for a `measurement` that is not a mapping with ``com`` and ``quat``.

    Warns
    -----
    AccuracyWarning
        As `body_properties`.

    See Also
    --------
    body_properties : The measurement alone.
    Pool.principal_frame : The same with the measurement on a pool's workers.

    Examples
    --------
    >>> import _geom, geom
    >>> import numpy as np
    >>> s = _geom.SceneBuilder()
    >>> turn = [c / 1.0099504938362078 for c in (0.3, -0.5, 0.2, 0.8)]  # of unit length
    >>> grain = s.add_leaf("ellipsoid", [0.5, 0.502, 0.3], rotation=turn)  # two moments 0.4 % apart
    >>> def off_diagonal(frame):
    ...     tensor = geom.body_properties(s, frame, n=48)["inertia_tensor"]
    ...     return float(np.abs(tensor - np.diag(np.diag(tensor))).max() / np.trace(tensor))
    >>> print(f"{off_diagonal(geom.principal_frame(s, grain, n=48)):.0e}")
    6e-04
    >>> print(f"{off_diagonal(geom.principal_frame(s, grain, n=48, axes='eigh')):.0e}")
    3e-07
    """
    where = "principal_frame"
    root, rtol, n, max_n = _arguments(builder, root, rtol, n, max_n, where)
    if axes not in ("module", "eigh"):
        raise ValueError(f'{where}: axes must be "module" or "eigh", got {axes!r}')
    if measurement is not None:
        com, quat = _placement(measurement, axes, where)
        return builder.add_reframed(root, *reframing(com, quat), 1.0)
    boxes = _box(builder, root, box, where)
    with _measurer(builder, root, order, nseg, 1.0, rtol, n, max_n, workers, progress, where) as measure:
        measured = converge(measure, boxes, rtol, n, max_n, where=where, stacklevel=2)
    translation, rotation = reframing(measured["com"], measured["quat"] if axes == "module" else measured["quat_eigh"])
    return builder.add_reframed(root, translation, rotation, 1.0)


def _placement(measurement: Mapping[str, Any], axes: str, where: str) -> tuple[list[float], list[float]]:
    """The centre of mass and the quaternion of the axes asked for, from a measurement given."""
    if not isinstance(measurement, Mapping) or "com" not in measurement or "quat" not in measurement:
        raise TypeError(f"{where}: measurement must be what body_properties returned (a mapping with com and "
                        f"quat), got {type(measurement).__name__}")
    com = list(reals(measurement["com"], "measurement's com", where))
    if axes == "module":
        return com, list(reals(measurement["quat"], "measurement's quat", where, count=4))
    if "quat_eigh" in measurement:
        return com, list(reals(measurement["quat_eigh"], "measurement's quat_eigh", where, count=4))
    return com, [float(c) for c in principal_axes(measurement["inertia_tensor"])["quat_eigh"]]
