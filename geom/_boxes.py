"""Boxes that hold a subtree's solid, found from its parameters and transforms.

Each leaf holds its solid within half extents of its own frame (see _kinds); a node's
transform takes that box into its parent's frame as the hull of the turned, scaled and
moved box; a union is the hull of its sides, an intersection their overlap, a difference
its left side. What makes this hold for the values the module computes, not only for the
shapes on paper:

- A negative scale multiplies the value by a negative number, so what was outside becomes
  inside: each subtree carries a box of where its value can be negative and one of where it
  can be positive, and a negative scale swaps them (a difference's right side, negated, too).
- fmin and fmax ignore a NaN operand: where one side of an intersection is NaN the other
  side alone decides, so an overlap is taken only between sides that cannot be NaN (a zero
  scale, an ellipsoid with a vanishing radius, arithmetic that overflows far away).
- The turn of a quaternion that is not of unit length also scales and shears; the box is
  taken through the inverse of that linear map (refused when it nearly flattens the frame).
- Rounding in the walk's own frame changes and in these bounds is covered by margins that
  grow with the condition of each map; the result is widened by 1e-9 of its magnitude.

The guarantee covers points up to FAR_FIELD (1e9) times the subtree's own lengths (its
sizes and translations, scaled to its frame) from the origin: farther out a superquadric's
arithmetic overflows and reads as inside (a subtree where that happens closer is refused).
A part under a map that is not taken (a zero scale, a flattening quaternion) adds no length:
its solid is nothing or everything whatever lies below it. Within that reach the arithmetic
is followed where it breaks: a leaf whose squares overflow or underflow into reading as
inside (an ellipsoid or superquadric radius above 2^510, a superquadric exponent so small
that its gradient's length underflows) is refused, and where the walk's coordinates may
overflow to infinity or NaN, leaves whose value can then be negative (box, hollow cylinder,
shell, superquadric: fmin and fmax ignore a NaN side) are taken to fill all space.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

from . import _kinds, _scene
from ._errors import BoundsError, reals

_EPS = 2.0**-52
_INF = math.inf
_MAX_CONDITION = 1e6  # of a node's linear map, beyond which its box is not taken through it
_MARGIN = 1e-9  # relative widening of the result
_DBL_MAX = 1.7976931348623157e308


class Box(NamedTuple):
    """An axis-aligned box; unpacks as ``(lo, hi)``.

    What `bounds` and `world_bounds` return. The package's ``box`` arguments take a `Box` or
    any ``(lo, hi)`` pair of triples of finite numbers with hi above lo on every axis.

    Parameters
    ----------
    lo : tuple of 3 float
        The corner of least x, y and z.
    hi : tuple of 3 float
        The corner of greatest x, y and z.

    See Also
    --------
    bounds : A box that holds a subtree's solid.
    world_bounds : A box that holds every instance's solid.

    Examples
    --------
    >>> import geom
    >>> box = geom.Box((-1.0, -0.5, 0.0), (1.0, 0.5, 2.0))
    >>> lo, hi = box
    >>> hi == box.hi == box[1]
    True
    """

    lo: tuple[float, float, float]
    hi: tuple[float, float, float]


# A region as the package's functions take it: a Box, or any (lo, hi) pair of triples.
GivenBox = Box | tuple[Sequence[float], Sequence[float]]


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



@dataclass(frozen=True)
class _Region:
    lo: NDArray[np.float64]
    hi: NDArray[np.float64]

    @property
    def finite(self) -> bool:
        return bool(np.all(np.isfinite(self.lo)) and np.all(np.isfinite(self.hi)))


_EVERYTHING = _Region(np.full(3, -_INF), np.full(3, _INF))


def _hull(a: _Region | None, b: _Region | None) -> _Region | None:
    if a is None or b is None:
        return a if b is None else b
    return _Region(np.minimum(a.lo, b.lo), np.maximum(a.hi, b.hi))


def _overlap(a: _Region | None, b: _Region | None) -> _Region | None:
    if a is None or b is None:
        return None
    lo, hi = np.maximum(a.lo, b.lo), np.minimum(a.hi, b.hi)
    return None if bool(np.any(lo > hi)) else _Region(lo, hi)


@dataclass(frozen=True)
class _Solid:
    """Where a subtree's value can be negative, where positive, and whether it can be NaN."""

    negative: _Region | None
    positive: _Region | None
    nan: bool


_ANYTHING = _Solid(_EVERYTHING, _EVERYTHING, True)


def _both(x: _Region | None, y: _Region | None, x_nan: bool, y_nan: bool) -> _Region | None:
    """Where fmax (or fmin) of two values can be below (above) 0 when each must be: both are,
    or one is NaN and the other is."""
    region = _overlap(x, y)
    if x_nan:
        region = _hull(region, y)
    if y_nan:
        region = _hull(region, x)
    return region


def _combine(kind: int, left: _Solid, right: _Solid) -> _Solid:
    if kind == _scene.DIFFERENCE:  # fmax(L, -R)
        right = _Solid(right.positive, right.negative, right.nan)
    nan = left.nan and right.nan
    if kind == _scene.UNION:  # fmin
        return _Solid(_hull(left.negative, right.negative),
                      _both(left.positive, right.positive, left.nan, right.nan), nan)
    return _Solid(_both(left.negative, right.negative, left.nan, right.nan),
                  _hull(left.positive, right.positive), nan)


@dataclass(frozen=True)
class _Map:
    """A node's transform as the walk applies it: x = A (p - t) / s, with A the matrix of
    rotate(conjugate(q), .); its inverse p = t + s A^-1 x takes boxes up a level."""

    t: NDArray[np.float64]
    s: float
    up: NDArray[np.float64]  # s A^-1
    down_norm: float  # |A| / |s|, how far a reach grows into the child's frame
    rounding: float  # bound of the walk's rounding of x, relative to |x|
    inaccuracy: float  # of up, relative, as computed here
    q_norm2: float


def _map(t: _scene.Transform) -> _Map | str:
    """The transform's map, or why none is taken through it."""
    values = (*t.translation, *t.rotation, t.scale)
    if not all(math.isfinite(v) for v in values):
        return f"transform holds NaN or infinity ({t})"
    if t.scale == 0:
        return "scale 0"
    a = _scene.rotation_matrix(t.rotation).T  # rotate by the conjugate
    if not np.all(np.isfinite(a)) or not np.isfinite(np.abs(a).sum()):
        return f"rotation {t.rotation}: its matrix overflows"
    try:
        inverse = np.asarray(np.linalg.inv(a), dtype=np.float64)
    except np.linalg.LinAlgError:
        return f"rotation {t.rotation} flattens the frame"
    condition = float(np.abs(a).sum(axis=1).max() * np.abs(inverse).sum(axis=1).max())
    if not condition <= _MAX_CONDITION:
        return f"rotation {t.rotation} of length {math.sqrt(sum(c * c for c in t.rotation)):.6g} nearly flattens the frame"
    q_norm2 = sum(c * c for c in t.rotation)
    norm_inverse = float(np.abs(inverse).sum(axis=1).max())
    up = t.scale * inverse
    if not np.isfinite(np.abs(up).sum()):
        return f"scale {t.scale:g} with rotation {t.rotation}: the map overflows"
    return _Map(np.array(t.translation), t.scale, up,
                float(np.abs(a).sum(axis=1).max()) / abs(t.scale),
                64 * _EPS * (1 + q_norm2) * norm_inverse,
                64 * _EPS * (1 + q_norm2) * condition + 1e-12, q_norm2)


def _up(region: _Region | None, m: _Map) -> _Region | None:
    """Every p whose local point, as the walk computes it, lies in `region`."""
    if region is None:
        return None
    if not region.finite:
        return _EVERYTHING
    magnitude = float(np.maximum(np.abs(region.lo), np.abs(region.hi)).max())
    centre = 0.5 * region.lo + 0.5 * region.hi  # halves first: lo + hi may overflow
    half = (0.5 * region.hi - 0.5 * region.lo) + 4 * _EPS * magnitude
    half = half + m.rounding * magnitude * (1 + 1e-6)
    spread = np.abs(m.up)
    p_centre = m.t + m.up @ centre
    p_half = spread @ half
    p_half = p_half + m.inaccuracy * (spread @ (np.abs(centre) + half)) + 4 * _EPS * np.abs(m.t) + 1e-300
    placed = _Region(p_centre - p_half, p_centre + p_half)
    return placed if placed.finite else _EVERYTHING  # a box that overflows the doubles holds everything


def _leaf(node: _scene.Node, reach: float, nonfinite: bool) -> tuple[_Solid, str | None]:
    kind = _kinds.KINDS.get(node.kind)
    if kind is None:
        return _Solid(None, _EVERYTHING, False), None  # 1e9 everywhere
    params = node.params[: len(kind.params)]
    if not all(math.isfinite(p) for p in params):
        return _ANYTHING, f"{kind.name} parameters {params} hold NaN or infinity"
    nan = nonfinite or _kinds.may_be_nan(node.kind, params, reach)
    try:
        extent = kind.reach(params)
        if extent is not None:
            _kinds.check_far_field(node.kind, params, reach)
    except _kinds.Unbounded as e:
        return _Solid(_EVERYTHING, _EVERYTHING, nan), f"{kind.name}: {e}"
    if extent is None:
        return _Solid(None, _EVERYTHING, nan), None
    if nonfinite and kind.nonfinite_inside:
        return _Solid(_EVERYTHING, _EVERYTHING, True), (
            f"{kind.name}: the walk's coordinates overflow to infinity or NaN within the reach, and there its value "
            "can be negative")
    half = np.array(extent) * (1 + 1e-12) + 1e-150  # squares of tiny coordinates underflow
    return _Solid(_Region(-half, half), _EVERYTHING, nan), None


def _place(content: _Solid, t: _scene.Transform, nonfinite: bool) -> tuple[_Solid, str | None]:
    """The solid of a node from the solid of its content (leaf or combination) and its
    transform: value = scale * content(toLocal(p)); `nonfinite` when the content's
    coordinates may overflow within the reach (its value may then be NaN)."""
    m = _map(t)
    if isinstance(m, str):
        if m == "scale 0":
            return _Solid(None, None, True), None  # 0 * value: zero or NaN, never below or above 0
        return _ANYTHING, m
    negative, positive = (content.negative, content.positive) if m.s > 0 else (content.positive, content.negative)
    return _Solid(_up(negative, m), _up(positive, m), content.nan or nonfinite), None


def _length_scale(scene: _scene.Scene, tops: Sequence[tuple[int, _scene.Transform | None]]) -> float:
    """The largest length of the subtrees (sizes and translations) in the frame of the tops.

    A node whose map is not taken (a zero scale, NaN or infinity, a flattening quaternion) has
    a solid that does not depend on what lies below it (nothing, or anything), so neither it
    nor its subtree adds a length; an overflowing length is infinite."""
    factor: dict[int, float] = {}
    largest = 0.0

    def visit_transform(t: _scene.Transform, outer: float) -> float | None:
        nonlocal largest
        m = _map(t)
        if isinstance(m, str):
            return None
        largest = max(largest, outer * float(np.abs(m.t).max()))
        return outer * float(np.abs(m.up).sum(axis=1).max())

    for root, t in tops:
        outer = 1.0 if t is None else visit_transform(t, 1.0)
        if outer is not None:
            factor[root] = max(factor.get(root, 0.0), outer)
    for i in range(max(factor, default=-1), -1, -1):
        if i not in factor:
            continue
        node = scene.nodes[i]
        inner = visit_transform(node.transform, factor[i])
        if inner is None:
            continue
        if node.is_leaf:
            kind = _kinds.KINDS.get(node.kind)
            if kind is not None:
                sizes = [abs(p) for p in node.params[: len(kind.params)] if math.isfinite(p)]
                largest = max(largest, inner * max(sizes, default=0.0))
        else:
            for child in (node.a, node.b):
                factor[child] = max(factor.get(child, 0.0), inner)
    return largest if largest > 0 else 1.0


def _local_bound(outer: float, t: _scene.Transform) -> float:
    """A bound of the coordinates toLocal of `t` computes for points whose coordinates are at
    most `outer`, infinite where it may overflow (to infinity, and NaN after it).

    Mirrors toLocal's operations on upper bounds of their magnitudes: rounding to nearest is
    monotone, so each bound, rounded as the walk rounds, holds the walk's value."""
    values = (*t.translation, *t.rotation, t.scale)
    if not all(math.isfinite(v) for v in values) or t.scale == 0:
        return _INF  # 1 / scale is infinite, or NaN rides along
    u = max(abs(c) for c in t.rotation[:3])
    w = abs(t.rotation[3])
    d = outer + max(abs(c) for c in t.translation)  # p - translation
    twice = (u * d + u * d) * 2  # t = 2 (u x d)
    rotated = (d + twice * w) + (u * twice + u * twice)  # d + w t + u x t
    bound = rotated * max(1.0, 1.0 / abs(t.scale))
    return bound if math.isfinite(bound) else _INF


def _down(reach: float, t: _scene.Transform) -> float:
    """How far from the origin of the frame inside `t` points within `reach` of the origin of
    the frame outside it land."""
    m = _map(t)
    if isinstance(m, str):
        return _INF
    return (reach + float(np.abs(m.t).max())) * m.down_norm


def _reaches(scene: _scene.Scene, tops: Sequence[tuple[int, _scene.Transform | None]],
             far: float) -> tuple[dict[int, float], set[int]]:
    """Per node of the subtrees, how far from its content frame's origin the points within
    `far` of the tops' origin can lie (the largest over every path to it), and the nodes whose
    content coordinates, as the walk computes them, may overflow to infinity or NaN on some
    path (in their own toLocal or an ancestor's: a non-finite coordinate stays so below)."""
    reach: dict[int, float] = {}
    bound: dict[int, float] = {}  # of the walk's coordinates in the node's content frame

    def enter(child: int, outer: float, outer_bound: float) -> None:
        t = scene.nodes[child].transform
        reach[child] = max(reach.get(child, 0.0), _down(outer, t))
        bound[child] = max(bound.get(child, 0.0), _local_bound(outer_bound, t))

    for root, t in tops:
        if t is None:
            enter(root, far, far)
        else:
            enter(root, _down(far, t), _local_bound(far, t))
    for i in range(max(reach, default=-1), -1, -1):
        if i not in reach or scene.nodes[i].is_leaf:
            continue
        node = scene.nodes[i]
        for child in (node.a, node.b):
            enter(child, reach[i], bound[i])
    return reach, {i for i, b in bound.items() if b == _INF}


def _solids(scene: _scene.Scene, tops: Sequence[tuple[int, _scene.Transform | None]],
            reasons: list[str]) -> tuple[dict[int, _Solid], float]:
    """The solid of every node of the subtrees below the tops, each in its parent's frame,
    and the reach of the guarantee from the tops' origin."""
    # Points are finite doubles: no coordinate of the tops' frame exceeds the largest one.
    far = min(_kinds.FAR_FIELD * _length_scale(scene, tops), _DBL_MAX)
    reach, nonfinite = _reaches(scene, tops, far)
    solids: dict[int, _Solid] = {}
    for i in sorted(reach):
        node = scene.nodes[i]
        if node.is_leaf:
            content, why = _leaf(node, reach[i], i in nonfinite)
        else:
            content, why = _combine(node.kind, solids[node.a], solids[node.b]), None
        solid, why_placed = _place(content, node.transform, i in nonfinite)
        for reason in (why, why_placed):
            if reason is not None:
                reasons.append(f"node {i}: {reason}")
        solids[i] = solid
    return solids, far


def _result(region: _Region | None, what: str, reasons: list[str]) -> Box:
    if region is None:
        raise BoundsError(f"{what} encloses nothing: its value is nowhere negative"
                          + (f" ({'; '.join(reasons)})" if reasons else ""))
    if not region.finite:
        raise BoundsError(f"{what} is unbounded or not defined: " + ("; ".join(reasons) if reasons else
                          "a negative scale turns a bounded solid inside out"))
    margin = _MARGIN * float(np.maximum(np.abs(region.lo), np.abs(region.hi)).max()) + 1e-300
    with np.errstate(over="ignore"):
        lo, hi = region.lo - margin, region.hi + margin
    if not (np.all(np.isfinite(lo)) and np.all(np.isfinite(hi))):
        raise BoundsError(f"{what} reaches the largest double: widened by its margin, its box overflows")
    return Box((float(lo[0]), float(lo[1]), float(lo[2])), (float(hi[0]), float(hi[1]), float(hi[2])))


def _check_depth(depth: list[int], root: int, what: str) -> None:
    if depth[root] > _scene.MAX_FRAMES:
        raise BoundsError(f"{what} fails: its subtree is {depth[root]} nodes deep and the walk holds "
                          f"{_scene.MAX_FRAMES}, so it is 1e9 (outside) everywhere; build it with geom.union_all")


def bounds(builder: SceneBuilder, root: int) -> Box:
    """Find an axis-aligned box that holds the solid of `root`'s subtree.

    The box ``(lo, hi)`` holds every point where `eval_root` is negative, in the subtree's
    own canonical frame, widened by 1e-9 of its magnitude. It is found from each leaf's
    extent in its own frame, taken through every node's transform, the hull for a union, the
    overlap for an intersection and the left side for a difference. It follows what the
    module computes, not only the shape on paper (negative scales, NaN sides, quaternions
    that are not of unit length, rounding); the guarantee covers points within 1e9 times the
    subtree's own lengths of its origin (docs/guide/scenes.md, "Boxes found for you", says
    what it covers and why).

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; only read.
    root : int
        The subtree's root node.

    Returns
    -------
    Box
        A box that holds the solid, in the subtree's frame.

    Raises
    ------
    TypeError
        For a builder that is not a `SceneBuilder` and a root that is not an integer.
    IndexError
        For a root that names no node.
    BoundsError
        When the subtree fails (deeper than 16 nodes), encloses nothing, or is unbounded or
        undefined (a negative scale that turns it inside out, a superquadric with e <= 0,
        NaN or infinite parameters...), naming the nodes at fault.

    See Also
    --------
    world_bounds : The box of every instance, in world coordinates.
    check : The mistakes that make a subtree fail or vanish.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> block = s.add_leaf("box", [0.5, 0.25, 0.125], translation=(1.0, 0.0, 0.0))
    >>> lo, hi = geom.bounds(s, block)
    >>> [round(v, 6) for v in lo], [round(v, 6) for v in hi]
    ([0.5, -0.25, -0.125], [1.5, 0.25, 0.125])
    >>> inside_out = s.add_leaf("sphere", [0.5], scale=-1.0)
    >>> try:
    ...     geom.bounds(s, inside_out)
    ... except geom.BoundsError as e:
    ...     print(e)
    node 1 is unbounded or not defined: a negative scale turns a bounded solid inside out
    """
    scene = _scene.read(builder, "bounds")
    root = _scene.check_root(scene, root, "bounds")
    _check_depth(_scene.depths(scene), root, f"node {root}")
    reasons: list[str] = []
    with np.errstate(over="ignore", invalid="ignore"):  # what overflows is refused, not warned about
        solids, _ = _solids(scene, [(root, None)], reasons)
    return _result(solids[root].negative, f"node {root}", reasons)


def world_bounds(builder: SceneBuilder) -> Box:
    """Find an axis-aligned box that holds every instance's solid in world coordinates.

    The box holds every point where `eval` is negative: the hull of each instance's subtree,
    found as `bounds` finds it and taken through the instance's transform.

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; only read.

    Returns
    -------
    Box
        A box that holds the whole scene's solid.

    Raises
    ------
    TypeError
        For a builder that is not a `SceneBuilder`.
    BoundsError
        As `bounds` does, and when there are no instances or an instance places a subtree
        that fails.

    See Also
    --------
    bounds : The box of one subtree, in its own frame.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> block = s.add_leaf("box", [0.5, 0.25, 0.125], translation=(1.0, 0.0, 0.0))
    >>> s.add_instance(block, translation=(0.0, 2.0, 0.0))
    0
    >>> s.add_instance(block, rotation=(0.0, 0.0, 0.7071067811865476, 0.7071067811865476))
    1
    >>> lo, hi = geom.world_bounds(s)
    >>> [round(v, 6) for v in lo], [round(v, 6) for v in hi]
    ([-0.25, 0.5, -0.125], [1.5, 2.25, 0.125])
    """
    scene = _scene.read(builder, "world_bounds")
    if not scene.instances:
        raise BoundsError("the scene has no instances")
    depth = _scene.depths(scene)
    for k, instance in enumerate(scene.instances):
        _check_depth(depth, instance.root, f"instance {k} (node {instance.root})")
    reasons: list[str] = []
    tops = [(instance.root, instance.transform) for instance in scene.instances]
    region: _Region | None = None
    with np.errstate(over="ignore", invalid="ignore"):  # what overflows is refused, not warned about
        solids, far = _solids(scene, tops, reasons)
        for k, instance in enumerate(scene.instances):
            t = instance.transform
            placed, why = _place(solids[instance.root], t, _local_bound(far, t) == _INF)
            if why is not None:
                reasons.append(f"instance {k}: {why}")
            region = _hull(region, placed.negative)
    return _result(region, "the scene", reasons)
