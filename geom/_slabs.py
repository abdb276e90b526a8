"""Pieces of a lattice, baked by separate calls, that give the whole lattice's bytes.

`bake` puts node k of an axis at k * spacing + origin, a product and a sum each rounded to
a double, and the walk then takes the root's translation off, d = coordinate - translation,
rounded once more; the rest of the root's transform and everything below it see only d. A
piece of nodes k0 .. k0 + m - 1 baked on its own computes j * spacing' + origin' for
j = 0 .. m - 1, and with origin' = node k0's coordinate and spacing' = spacing about a third
of its nodes round to a neighbouring double. A piece is exact when every node's d is the
whole lattice's, which it reaches in one of two ways:

- plain: origin' is node k0's coordinate and spacing' a double for which every node of the
  piece rounds to its own coordinate;
- shifted: the piece is baked on a copy of the root's subtree whose root is translated by
  translation - origin on that axis. The piece then bakes the products k * spacing
  themselves (origin' = k0 * spacing, rounded as the whole lattice rounds it) and the
  copy's walk adds the origin back with the one rounding the whole lattice makes. Where a
  lattice crosses zero from a negative origin its coordinates are exactly those products
  plus the origin, and they carry the products' rounding, which no plain piece of more than
  a few nodes reproduces.

For one node the spacings that make it right form an interval (every rounding is monotonic
in the spacing); bisection over the doubles finds its ends, and a piece reaches as far as
the intersection of its nodes' intervals stays non-empty. Every piece is then checked node by
node. NumPy's float64 arithmetic is the module's (IEEE double, nothing fused or reordered),
so a piece that passes gives the whole lattice's bytes.

Where the pieces go: `cuts` places a pool's slab cuts at the nodes whose pieces reach
farthest; `cover` gives the pieces of any run of nodes (a slab, a Dask chunk), the first one
starting a few nodes early (and dropping them) when that saves calls, the next ones where
they reach farthest; `bake_region` bakes a region as the product of its axes' pieces.
"""

from __future__ import annotations

import functools
import itertools
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from functools import cached_property

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

_INF_BITS = int(np.array(np.inf).view(np.int64))
# What one more bake call costs, in nodes of the axis it adds along: the blocks of a thin
# piece bound fewer points each (a union of 1000 spheres bakes 2.4x slower per sample in
# pieces 4 layers thick than in pieces 32 thick).
CALL_COST = 8


@dataclass(frozen=True)
class Axis:
    """One axis of a lattice as the root's walk sees it: `count` nodes at k * spacing + origin,
    less the root's translation on the axis."""

    count: int
    origin: float
    spacing: float
    translation: float

    @cached_property
    def indices(self) -> NDArray[np.float64]:
        return np.arange(self.count, dtype=np.float64)

    @cached_property
    def coordinates(self) -> NDArray[np.float64]:
        return self.indices * self.spacing + self.origin

    @cached_property
    def differences(self) -> NDArray[np.float64]:
        return self.coordinates - self.translation

    @cached_property
    def shifted_translation(self) -> float:
        """The translation of the shifted copy's root on this axis."""
        return float(np.float64(self.translation) - np.float64(self.origin))

    @cached_property
    def splittable(self) -> bool:
        """Whether pieces can be planned: every value involved finite."""
        values = (self.origin, self.spacing, self.translation, self.shifted_translation)
        return (all(math.isfinite(v) for v in values) and bool(np.all(np.isfinite(self.coordinates)))
                and bool(np.all(np.isfinite(self.differences))))

    def whole(self) -> Piece:
        """The whole axis as one piece: the lattice's own origin and spacing."""
        return Piece(0, self.count, 0, self.origin, self.spacing, False)


@dataclass(frozen=True)
class Piece:
    """Nodes start .. start + count - 1 of an axis, baked from `origin` with `spacing` (on the
    shifted copy when `shifted`), after `skip` nodes that are baked and dropped."""

    start: int
    count: int
    skip: int
    origin: float
    spacing: float
    shifted: bool

    @property
    def baked(self) -> int:
        """The nodes the bake call makes along the axis (bake needs at least two)."""
        return max(2, self.skip + self.count)


def _walk(j: NDArray[np.float64], spacing: NDArray[np.float64], origin: NDArray[np.float64],
          translation: NDArray[np.float64]) -> NDArray[np.float64]:
    """What the walk sees at node j of a piece: (j * spacing + origin) - translation, each
    operation rounded on its own, as bake and the walk round them."""
    result: NDArray[np.float64] = (j * spacing + origin) - translation
    return result


def _bits(x: NDArray[np.int64]) -> NDArray[np.float64]:
    return x.view(np.float64)


def _spacing_interval(j: NDArray[np.float64], origin: NDArray[np.float64], translation: NDArray[np.float64],
                      target: NDArray[np.float64], spacing: float) -> tuple[NDArray[np.int64], NDArray[np.int64]]:
    """Per element, the bit patterns of the smallest and largest non-negative spacing for which
    node j comes out at `target` (the first above the second when none does).

    Three roundings of at most half an ulp of the largest magnitude M involved move a node by
    1.5 ulp(M), so the ends lie within 1.5 ulp(M) / j of the spacing the target asks for: the
    bisection starts in a bracket of 16 ulp(M) / j about it, and over all non-negative doubles
    where that bracket turns out not to hold an end. Both ends are searched in one loop."""
    base = _walk(np.zeros_like(j), np.zeros_like(j), origin, translation)
    finite = np.isfinite(target)
    wanted = np.abs(np.where(finite, (target - base) / j, spacing))
    centre = np.minimum(wanted, np.finfo(np.float64).max).view(np.int64)
    magnitude = np.maximum.reduce([np.abs(np.where(finite, target, 0.0)), np.abs(origin) + 0 * j,
                                   np.abs(translation) + 0 * j, wanted * j])
    shift = np.frexp(magnitude)[1] - np.frexp(np.maximum(wanted, np.finfo(np.float64).tiny))[1]
    width = np.left_shift(np.int64(1), np.clip(shift + 5, 1, 60).astype(np.int64))
    low_b = np.maximum(centre - width, 0)
    high_b = np.minimum(centre + width, _INF_BITS)
    at_low = _walk(j, _bits(low_b), origin, translation)
    at_high = _walk(j, _bits(high_b), origin, translation)
    # Row 0: the smallest with walk >= target, kept as walk(lo) < target <= walk(hi).
    # Row 1: the largest with walk <= target, kept as walk(lo) <= target < walk(hi).
    lo = np.stack([np.where(at_low < target, low_b, -1), np.where(at_low <= target, low_b, 0)])
    hi = np.stack([np.where(at_high >= target, high_b, _INF_BITS), np.where(at_high > target, high_b, _INF_BITS + 1)])
    first = np.zeros(lo.shape, bool)
    first[0] = True
    both_j, both_origin = np.stack([j, j]), np.stack([origin + 0 * j, origin + 0 * j])
    both_translation, both_target = np.stack([translation + 0 * j] * 2), np.stack([target, target])
    while True:
        open_ = hi - lo > 1
        if not open_.any():
            break
        mid = np.where(open_, lo + (hi - lo) // 2, lo)
        value = _walk(both_j, _bits(np.maximum(mid, 0)), both_origin, both_translation)
        right = np.where(first, value >= both_target, value > both_target) & open_
        hi = np.where(right, mid, hi)
        lo = np.where(open_ & ~right, mid, lo)
    return hi[0], lo[1]


def _longest(axis: Axis, starts: NDArray[np.int64], span: int, shifted: bool) -> list[Piece]:
    """The longest exact piece of at most `span` nodes from each start, plain or shifted;
    count 0 where the start itself cannot be had that way."""
    d = axis.differences
    count = len(starts)
    if shifted:
        origin = (starts.astype(np.float64) * axis.spacing)[:, None]
        translation = np.full((count, 1), axis.shifted_translation)
    else:
        origin = axis.coordinates[starts][:, None]
        translation = np.full((count, 1), axis.translation)
    first_ok = (origin[:, 0] - translation[:, 0]) == d[starts]
    span = max(1, min(span, axis.count))
    if span > 1:
        j = np.broadcast_to(np.arange(1, span, dtype=np.float64)[None, :], (count, span - 1))
        nodes = starts[:, None] + np.arange(1, span)[None, :]
        inside = nodes < axis.count
        target = np.where(inside, d[np.minimum(nodes, axis.count - 1)], np.inf)
        lower, upper = _spacing_interval(j, origin, translation, target, axis.spacing)
        low = np.maximum.accumulate(lower, axis=1)
        high = np.minimum.accumulate(upper, axis=1)
        ok = np.logical_and.accumulate((low <= high) & inside, axis=1)
        reached = 1 + ok.sum(axis=1)
    else:
        reached = np.ones(count, np.int64)
    own = int(np.array(np.float64(axis.spacing)).view(np.int64))
    pieces: list[Piece] = []
    for row, start in enumerate(starts.tolist()):
        m = int(reached[row]) if first_ok[row] else 0
        spacing = np.full(1, axis.spacing)
        if m >= 2:
            bits = min(max(own, int(low[row, m - 2])), int(high[row, m - 2]))
            spacing = np.array([bits], np.int64).view(np.float64)
        if m:  # checked node by node: the bytes rest on this, not on the bisection
            got = _walk(np.arange(m, dtype=np.float64), spacing, origin[row:row + 1, 0], translation[row:row + 1, 0])
            good = got == d[start:start + m]
            m = m if good.all() else int(np.argmin(good))
        pieces.append(Piece(start, m, 0, float(origin[row, 0]), float(spacing[0]), shifted))
    return pieces


class Reaches:
    """The longest exact piece from nodes of one axis (plain or shifted, whichever reaches
    farther; plain on a tie), found when first asked for and kept. Each start gets at least
    its own node.

    Found in rounds of growing length: a start whose piece stops short of a round's length is
    settled, so the long searches run only for the few starts that get far."""

    def __init__(self, axis: Axis) -> None:
        self.axis = axis
        self._found: dict[int, tuple[Piece, int]] = {}  # start: (piece, the length looked for)

    def _settled(self, start: int, cap: int) -> bool:
        known = self._found.get(start)
        return known is not None and (known[1] >= cap or known[0].count < known[1])

    def get(self, starts: Sequence[int], cap: int) -> list[Piece]:
        """The longest piece of at most `cap` nodes from each start (found for the first time
        in one batch)."""
        alive = np.asarray(sorted({s for s in starts if not self._settled(s, cap)}), np.int64)
        if len(alive):
            alive = self._as_spaced(alive, cap)
        stage = 16
        with np.errstate(all="ignore"):
            while len(alive):
                span = min(stage, cap)
                plain = _longest(self.axis, alive, span, False)
                shifted = _longest(self.axis, alive, span, True)
                longer = []
                for node, p, s in zip(alive.tolist(), plain, shifted):
                    best = s if s.count > p.count else p
                    self._found[node] = (best, span)
                    if best.count >= span and span < cap and node + span < self.axis.count:
                        longer.append(node)
                alive = np.asarray(longer, np.int64)
                stage *= 4
        pieces = []
        for start in starts:
            piece, _ = self._found[start]
            pieces.append(piece if piece.count <= cap else
                          Piece(piece.start, cap, 0, piece.origin, piece.spacing, piece.shifted))
        return pieces

    def _as_spaced(self, starts: NDArray[np.int64], cap: int) -> NDArray[np.int64]:
        """Settles the starts from which a piece with the lattice's own spacing reaches `cap`
        nodes (or the axis's end), plain or shifted; returns the others."""
        axis = self.axis
        span = min(cap, axis.count)
        nodes = starts[:, None] + np.arange(span)[None, :]
        inside = nodes < axis.count
        wanted = axis.differences[np.minimum(nodes, axis.count - 1)]
        j = np.arange(span, dtype=np.float64)[None, :]
        own = np.full((1, 1), axis.spacing)
        left = []
        with np.errstate(all="ignore"):
            plain_origin = axis.coordinates[starts][:, None]
            shifted_origin = (starts.astype(np.float64) * axis.spacing)[:, None]
            plain = np.logical_and.accumulate(
                (_walk(j, own, plain_origin, np.full((1, 1), axis.translation)) == wanted) | ~inside,
                axis=1)[:, -1]
            shifted = np.logical_and.accumulate(
                (_walk(j, own, shifted_origin, np.full((1, 1), axis.shifted_translation)) == wanted)
                | ~inside, axis=1)[:, -1]
        for row, start in enumerate(starts.tolist()):
            count = min(span, axis.count - start)
            if plain[row]:
                self._found[start] = (Piece(start, count, 0, float(plain_origin[row, 0]), axis.spacing, False), cap)
            elif shifted[row]:
                self._found[start] = (Piece(start, count, 0, float(shifted_origin[row, 0]), axis.spacing, True), cap)
            else:
                left.append(start)
        return np.asarray(left, np.int64)

    def end(self, start: int, cap: int) -> int:
        """Where the longest piece of at most `cap` nodes from `start` ends."""
        return start + max(self.get([start], cap)[0].count, 1)


@functools.lru_cache(maxsize=32)
def reaches(axis: Axis) -> Reaches:
    """The axis's `Reaches`, shared by every plan of the same axis."""
    return Reaches(axis)


def _jump(found: Reaches, at: int, end: int) -> list[Piece]:
    """Nodes at .. end - 1 in as few exact pieces as the doubles allow: each next piece starts,
    within the reach of the last, where it reaches farthest."""
    pieces = []
    while True:
        piece = found.get([at], end - at)[0]
        reached = at + max(piece.count, 1)
        if reached >= end:
            pieces.append(Piece(at, end - at, 0, piece.origin, piece.spacing, piece.shifted))
            return pieces
        candidates = list(range(at + 1, reached + 1))
        ends = [c + max(p.count, 1) for c, p in zip(candidates, found.get(candidates, end - at))]
        cut = max(range(len(candidates)), key=lambda i: (min(ends[i], end), candidates[i]))
        pieces.append(Piece(at, candidates[cut] - at, 0, piece.origin, piece.spacing, piece.shifted))
        at = candidates[cut]


def cuts(axis: Axis, wanted: int, minimum: int, step: int = 1) -> list[int]:
    """Where to cut the axis into about `wanted` slabs of at least `minimum` nodes: 0, the
    cuts, the node count; every cut a multiple of `step`. Each cut is moved, by up to a
    quarter of a slab, to the node whose piece reaches farthest (so that `slab` needs few
    pieces), looked for in two batches."""
    n = axis.count
    slabs = min(wanted, n // max(1, minimum))
    if slabs <= 1 or not axis.splittable:
        return [0, n]
    found = reaches(axis)
    length = n / slabs
    window = max(1, int(length) // 4)
    nominals = [round(i * length) for i in range(1, slabs)]
    windows = [[c for c in range(max(1, c - window), min(n - 1, c + window) + 1) if c % step == 0] or
               [max(step, round(c / step) * step)] for c in nominals]
    windows = [[c for c in w if c < n] for w in windows]
    windows = [w for w in windows if w]
    short = min(16, int(length))
    found.get([c for w in windows for c in w], short)
    long_enough = [c for w in windows for c in w if found.get([c], short)[0].count >= short]
    found.get(long_enough, int(length))
    chosen = [0]
    for nominal, candidates in zip([round(sum(w) / len(w)) for w in windows], windows):
        pieces = found.get(candidates, int(length))
        best = max(range(len(candidates)), key=lambda k: (pieces[k].count, -abs(candidates[k] - nominal)))
        if candidates[best] > chosen[-1]:
            chosen.append(candidates[best])
    return [*chosen, n]


def cover(axis: Axis, begin: int, end: int, window: int = 16) -> list[Piece]:
    """Pieces that give nodes begin .. end - 1 (a chunk whose bounds are fixed): the first may
    start up to `window` nodes early and drop those, when that reaches far enough farther to
    pay for them."""
    if not axis.splittable:
        whole = axis.whole()
        return [Piece(begin, end - begin, begin, whole.origin, whole.spacing, False)]
    found = reaches(axis)
    starts = list(range(max(0, begin - window), begin + 1))
    pieces = found.get(starts, end - starts[0])
    ends = [min(s + max(p.count, 1), end) for s, p in zip(starts, pieces)]
    best = max(range(len(starts)), key=lambda i: ((ends[i] - begin) / (ends[i] - starts[i] + CALL_COST), starts[i]))
    if ends[best] <= begin:
        return _jump(found, begin, end)
    piece = pieces[best]
    head = Piece(begin, ends[best] - begin, begin - starts[best], piece.origin, piece.spacing, piece.shifted)
    return [head] if ends[best] >= end else [head, *_jump(found, ends[best], end)]


@dataclass(frozen=True)
class Tile:
    """One bake call's worth of a lattice: a piece per axis (x, y, z)."""

    x: Piece
    y: Piece
    z: Piece

    @property
    def samples(self) -> int:
        return self.x.baked * self.y.baked * self.z.baked


def tiles(pieces: Sequence[Sequence[Piece]]) -> list[Tile]:
    """Every combination of one piece per axis (x, y, z), z slowest."""
    return [Tile(x, y, z) for z, y, x in itertools.product(pieces[2], pieces[1], pieces[0])]


def bake_tile(root_for: Callable[[tuple[bool, bool, bool]], tuple[SceneBuilder, int]], tile: Tile,
              out: NDArray[np.float32]) -> None:
    """Bakes one tile into `out`, the lattice's (nz, ny, nx) array (or a view of it from the
    tile's first nodes); `root_for` gives the builder and root for the axes that are shifted."""
    builder, root = root_for((tile.x.shifted, tile.y.shifted, tile.z.shifted))
    pieces = (tile.x, tile.y, tile.z)
    flat = builder.bake(root, tuple(p.origin for p in pieces), tuple(p.spacing for p in pieces),
                        tuple(p.baked for p in pieces))
    block = flat.reshape(tile.z.baked, tile.y.baked, tile.x.baked)
    out[...] = block[tile.z.skip:tile.z.skip + tile.z.count, tile.y.skip:tile.y.skip + tile.y.count,
                     tile.x.skip:tile.x.skip + tile.x.count]


CALL_SAMPLES = 1 << 23  # samples per bake call: 32 MB, which malloc keeps for the next call (see Pool)


def bake_region(root_for: Callable[[tuple[bool, bool, bool]], tuple[SceneBuilder, int]], axes: Sequence[Axis],
                ranges: Sequence[tuple[int, int]], out: NDArray[np.float32]) -> None:
    """Bakes nodes begin .. end - 1 of each axis (x, y, z; `ranges` likewise) into `out`, an
    array of the region's shape (z, y, x), with the whole lattice's bytes; in calls of at most
    CALL_SAMPLES samples (the region cut along y), each as exact pieces per axis."""
    (x0, x1), (y0, y1), (z0, z1) = ranges

    def pieces(axis: Axis, begin: int, end: int) -> list[Piece]:
        return [axis.whole()] if (begin, end) == (0, axis.count) else cover(axis, begin, end)

    across_x, across_z = pieces(axes[0], x0, x1), pieces(axes[2], z0, z1)
    deepest = max(p.baked for p in across_z) * max(p.baked for p in across_x)
    parts = max(1, min(y1 - y0, -(-(y1 - y0) * deepest // CALL_SAMPLES)))
    cuts_y = [y0 + (y1 - y0) * i // parts for i in range(parts + 1)]
    for ya, yb in zip(cuts_y, cuts_y[1:]):
        for tile in tiles([across_x, pieces(axes[1], ya, yb), across_z]):
            bake_tile(root_for, tile, out[tile.z.start - z0:tile.z.start - z0 + tile.z.count,
                                          tile.y.start - y0:tile.y.start - y0 + tile.y.count,
                                          tile.x.start - x0:tile.x.start - x0 + tile.x.count])


def root_translation(encoding_reals: NDArray[np.float64], root: int) -> tuple[float, float, float]:
    """The root node's translation, from its node_reals."""
    t = encoding_reals[16 * root + 8:16 * root + 11]
    return float(t[0]), float(t[1]), float(t[2])


def subtree(node_ints: NDArray[np.int32], node_reals: NDArray[np.float64], root: int,
            translation: tuple[float, float, float]) -> tuple[NDArray[np.int32], NDArray[np.float64], int]:
    """The node records of `root`'s subtree, renumbered in order, with the root's translation
    replaced (every other bit kept): (node_ints, node_reals, new root index)."""
    ints = node_ints.reshape(-1, 3)
    reals = node_reals.reshape(-1, 16)
    keep = np.zeros(root + 1, bool)
    keep[root] = True
    for i in range(root, -1, -1):  # children have smaller indices than their parents
        if keep[i] and ints[i, 0] >= 32:
            keep[ints[i, 1]] = True
            keep[ints[i, 2]] = True
    old = np.flatnonzero(keep)
    renumber = np.full(root + 1, -1, np.int32)
    renumber[old] = np.arange(len(old), dtype=np.int32)
    new_ints = ints[old].copy()
    combinators = new_ints[:, 0] >= 32
    new_ints[combinators, 1] = renumber[new_ints[combinators, 1]]
    new_ints[combinators, 2] = renumber[new_ints[combinators, 2]]
    new_reals = reals[old].copy()
    new_reals[-1, 8:11] = translation
    return new_ints.reshape(-1), new_reals.reshape(-1), len(old) - 1


class ShiftedRoots:
    """The builder and root a tile bakes on, per set of shifted axes: the scene's own root, or
    a copy of its subtree (in a builder of its own) whose root is translated by translation -
    origin on the shifted axes. Copies are made once and kept."""

    def __init__(self, builder: SceneBuilder, node_ints: NDArray[np.int32], node_reals: NDArray[np.float64],
                 root: int, shifted_translation: tuple[float, float, float]) -> None:
        self._builder = builder
        self._ints = node_ints
        self._reals = node_reals
        self._root = root
        self._shifted = shifted_translation
        self._copies: dict[tuple[bool, bool, bool], tuple[SceneBuilder, int]] = {}

    def __call__(self, mask: tuple[bool, bool, bool]) -> tuple[SceneBuilder, int]:
        if not any(mask):
            return self._builder, self._root
        if mask not in self._copies:
            from ._scenes import append_encoding

            own = root_translation(self._reals, self._root)
            translation = tuple(s if m else t for m, s, t in zip(mask, self._shifted, own))
            ints, reals, root = subtree(self._ints, self._reals, self._root,
                                        (translation[0], translation[1], translation[2]))
            copy = SceneBuilder()
            append_encoding(copy, (ints, reals, np.zeros(0, np.int32), np.zeros(0, np.float64)))
            self._copies[mask] = (copy, root)
        return self._copies[mask]
