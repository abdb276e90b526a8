"""Distance lattices: the signed Euclidean distance to a solid's surface at every node of the
lattice `geom.lattice` bakes, for every leaf kind and every tree, with the sign of the module's
field.

The module's values are distances only for exact leaves away from seams: the ellipsoid and the
superquadric have only the right sign, min and max stop being distances inside a union where
its parts meet and outside an intersection or a difference near its edges, and a quaternion of
another length than 1 stretches the field. Here:

1. Where the tree can only lower distances (every leaf 1-Lipschitz, every frame a turn and a
   scale: its value is then a lower bound of the distance), a node's value is kept when the point
   one value away along the gradient is verified to lie on the surface (the field changes sign
   across it): the value is then the distance.
2. Elsewhere each face of each leaf (a box's rectangles, a tube's walls and ends, a sphere, a
   torus, an ellipsoid...) gives its nearest point to the node, in closed form or by Newton's
   method on the nearest-point conditions (with a test that certifies the nearest of several
   local minima); the nearest of those that lie on the solid's surface (verified by the field's
   change of sign) is the answer unless a nearer face's point was cut away by another leaf. Then
   the seams are searched: the nearest point of each curve where two faces meet, and each point
   where three meet, by Newton's method on the conditions of a nearest point, kept when verified.
   Faces, seams and corners farther than the best point found are skipped: a face's nearest point
   bounds from below every point of it.

The engine works on any set of node coordinates: `_slab` takes the nodes of a range of z
layers, so that a pool of workers can share a lattice by slabs.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Sequence
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

from . import _kinds, _scene
from ._errors import BoundsError
from ._surfaces import QUADRIC, RECTANGLE, REVOLVED, Face, faces, feet, piece
from ._grid import Lattice

if TYPE_CHECKING:
    from ._pool import Pool

Array = NDArray[np.float64]
Vec3 = tuple[float, float, float]
Dims = tuple[int, int, int]
# Nodes per task when workers share a distance lattice: each costs tens of microseconds.
DISTANCES_PER_TASK = 1 << 14
Mask = NDArray[np.bool_]

# Kinds whose value is 1-Lipschitz (a lower bound of the distance to their surface).
_LIPSCHITZ = frozenset({1, 2, 3, 4, 5, 6, 7})
_TURN = 1e-9  # how far a frame's map may be from a turn times a scale to count as one
_VERIFY = 1e-9  # offsets across the surface that verify a point, in the part's size
_SNAP = 1e-11  # a distance this close (in the part's size) to the module's value keeps the value
_SLAB_NODES = 1 << 18  # nodes per slab of the lattice
_CHUNK = 1 << 21  # candidates (nodes times faces) handled at once
_SEAM_STEPS = 30


@dataclass(frozen=True)
class _Leaf:
    """A leaf of the tree with its frame: local = to_local @ p + offset for p in the root's
    frame, p = to_root @ (local - offset)."""

    node: int
    faces: tuple[Face, ...]
    to_local: Array
    offset: Array
    to_root: Array
    isometric: bool
    scale: float  # root lengths per local length, when isometric
    lo: Array  # a box in the root's frame that holds the leaf's surface
    hi: Array


@dataclass(frozen=True)
class _Plan:
    """All a slab needs besides the builder: plain values, the same for every slab."""

    root: int
    origin: tuple[float, float, float]
    spacing: tuple[float, float, float]
    dims: tuple[int, int, int]  # nx, ny, nz
    leaves: tuple[_Leaf, ...]
    lipschitz: bool  # the tree's value is a lower bound of the distance everywhere
    whole: bool  # one leaf in a turn and a scale: every face's nearest point is a point of the surface
    exact: bool  # and its value is the distance: the module's values are the answer
    size: float  # the part's size, which the tolerances scale with
    pairs: tuple[tuple[int, int], ...]  # faces (global indices) whose leaves' boxes meet
    triples: tuple[tuple[int, int, int], ...]
    seams: tuple[Array, ...] = ()  # per pair, points of the surface where its two faces meet
    corners: Array = field(default_factory=lambda: np.zeros((0, 3)))  # where three faces meet on it

    @property
    def members(self) -> list[tuple[_Leaf, Face]]:
        return [(leaf, face) for leaf in self.leaves for face in leaf.faces]


def _adjacent(f: Face, g: Face) -> bool:
    """Whether two faces of one leaf share points: a box's faces across different axes, the
    segments of a profile that share an end."""
    if f.kind == RECTANGLE:
        return f.params[0] != g.params[0]
    if f.kind == REVOLVED:
        ends = ((f.params[1], f.params[2]), (f.params[3], f.params[4]))
        return any(math.isclose(a[0], b[0]) and math.isclose(a[1], b[1])
                   for a in ends for b in ((g.params[1], g.params[2]), (g.params[3], g.params[4])))
    return False


def _exact(node: _scene.Node) -> bool:
    """Whether a leaf's value is the signed distance to its surface: the kinds of the table
    that are exact, within the parameters that keep them so."""
    kind = _kinds.KINDS.get(node.kind)
    if kind is None or kind.exact != "exact":
        return False
    p = node.params
    if node.kind == 2:
        return p[2] < p[0]  # the bore open
    if node.kind == 6:
        return p[1] <= p[0]  # not self-intersecting
    if node.kind == 7:
        return min(p[0], p[1]) >= 0
    return True


def _turn_and_scale(m: Array) -> bool:
    gram = m @ m.T
    s2 = float(np.trace(gram)) / 3.0
    return bool(s2 > 0 and math.isfinite(s2) and np.abs(gram / s2 - np.eye(3)).max() <= _TURN)


def _plan(builder: SceneBuilder, root: int, grid: Lattice) -> _Plan:
    scene = _scene.read(builder, "distance_lattice")
    depth = _scene.depths(scene)
    if depth[root] > _scene.MAX_FRAMES:
        raise BoundsError(f"distance_lattice: node {root}'s subtree is {depth[root]} nodes deep and the walk holds "
                          f"{_scene.MAX_FRAMES}, so it is 1e9 (outside) everywhere and has no surface; build it with "
                          "geom.union_all")
    leaves: list[_Leaf] = []
    lipschitz = True
    stack: list[tuple[int, Array, Array]] = [(root, np.eye(3), np.zeros(3))]
    while stack:
        index, up, up_offset = stack.pop()
        node = scene.nodes[index]
        t = node.transform
        values = (*t.translation, *t.rotation, t.scale)
        if not all(math.isfinite(v) for v in values) or t.scale == 0:
            lipschitz = False  # a value of 0 or NaN throughout: no surface of its own
            continue
        x, y, z, w = t.rotation
        own = _scene.rotation_matrix((-x, -y, -z, w)) / t.scale
        to_local = own @ up
        offset = np.asarray(own @ up_offset - own @ np.array(t.translation), dtype=np.float64)
        if not node.is_leaf:
            stack += [(node.a, to_local, offset), (node.b, to_local, offset)]
            continue
        kind = _kinds.KINDS.get(node.kind)
        params = node.params[: len(kind.params)] if kind is not None else ()
        found = faces(node.kind, params)
        isometric = _turn_and_scale(to_local)
        lipschitz &= isometric and node.kind in _LIPSCHITZ and all(math.isfinite(p) for p in params)
        if node.kind == 7 and min(params[:2]) < 0:
            lipschitz = False  # a cone with a negative radius: a formula outside its domain
        if not found or abs(np.linalg.det(to_local)) < 1e-300:
            continue
        to_root = np.asarray(np.linalg.inv(to_local), dtype=np.float64)
        extent = np.array(kind.reach(params) if kind is not None else (0.0, 0.0, 0.0)) * (1 + 1e-9)
        corners = np.array(list(itertools.product(*[(-e, e) for e in extent])))
        placed = (corners - offset) @ to_root.T
        scale = 1.0 / math.sqrt(float(np.trace(to_local @ to_local.T)) / 3.0)
        leaves.append(_Leaf(index, found, to_local, offset, to_root, isometric, scale, placed.min(axis=0),
                            placed.max(axis=0)))
    if not leaves:
        raise BoundsError(f"distance_lattice: node {root}'s solid has no surface (no leaf of its subtree encloses "
                          "anything), so there is no distance to give")
    lo = np.min([leaf.lo for leaf in leaves], axis=0)
    hi = np.max([leaf.hi for leaf in leaves], axis=0)
    size = float(np.max(hi - lo))
    if not (size > 0 and math.isfinite(size)):
        size = 1.0
    owner = [i for i, leaf in enumerate(leaves) for _ in leaf.faces]
    margin = 1e-6 * size

    def meet(*group: int) -> bool:
        lows = np.max([leaves[owner[g]].lo for g in group], axis=0)
        highs = np.min([leaves[owner[g]].hi for g in group], axis=0)
        return bool(np.all(lows <= highs + margin))

    count = len(owner)
    faces_of = [face for leaf in leaves for face in leaf.faces]

    def may_meet(i: int, j: int) -> bool:
        return meet(i, j) and (owner[i] != owner[j] or _adjacent(faces_of[i], faces_of[j]))

    pairs = tuple(p for p in itertools.combinations(range(count), 2) if may_meet(*p))
    triples = tuple(t for t in itertools.combinations(range(count), 3)
                    if meet(*t) and (t[0], t[1]) in pairs and (t[1], t[2]) in pairs and (t[0], t[2]) in pairs)
    whole = len(leaves) == 1 and leaves[0].isometric
    exact = whole and lipschitz and _exact(scene.nodes[leaves[0].node])
    nz, ny, nx = grid.values.shape
    plan = _Plan(root, grid.origin, grid.spacing, (nx, ny, nz), tuple(leaves), lipschitz, whole, exact, size, pairs,
                 triples)
    return _with_seams(builder, plan) if pairs and not whole else plan


_SEAM_STARTS = 7  # per axis of the box where two faces' leaves meet, to find their seam from
_SEAM_SAMPLES = 256  # kept per seam, to start from


def _with_seams(builder: SceneBuilder, plan: _Plan) -> _Plan:
    """The plan with points of every seam (where two faces meet on the surface), found by
    Newton's method from a grid of starts over the box where the faces' leaves meet, and every
    corner (where three meet on it), found from the points of its seams."""
    members = plan.members
    owner = [i for i, leaf in enumerate(plan.leaves) for _ in leaf.faces]
    on_seams: list[Array] = []
    everywhere: dict[tuple[int, int], Array] = {}
    for pair in plan.pairs:
        a, b = (plan.leaves[owner[i]] for i in pair)
        lo, hi = np.maximum(a.lo, b.lo), np.minimum(a.hi, b.hi)
        pad = 1e-3 * plan.size
        axes = [np.linspace(low - pad, high + pad, _SEAM_STARTS) for low, high in zip(lo, hi)]
        starts = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 3)
        group = [members[i] for i in pair]
        q, ok = _nearest_on(plan, group, starts, starts)
        q = _distinct(q[ok], plan.size)
        everywhere[pair] = q
        normals = _pieces(plan, group, q)[1]
        verified = _on_surface(builder, plan, q, _directions(q + normals[0], q, list(normals)))
        kept = q[verified]
        if len(kept) > _SEAM_SAMPLES:
            kept = kept[np.linspace(0, len(kept) - 1, _SEAM_SAMPLES).astype(int)]
        on_seams.append(kept)
    corners: list[Array] = []
    for triple in plan.triples:
        starts = np.concatenate([everywhere[pair] for pair in itertools.combinations(triple, 2)])
        if len(starts) == 0:
            continue
        group = [members[i] for i in triple]
        q, ok = _nearest_on(plan, group, starts, starts)
        q = _distinct(q[ok], plan.size)
        normals = _pieces(plan, group, q)[1]
        corners.append(q[_on_surface(builder, plan, q, _directions(q + normals[0], q, list(normals)))])
    found = _distinct(np.concatenate(corners), plan.size) if corners else np.zeros((0, 3))
    return replace(plan, seams=tuple(on_seams), corners=found)


def _distinct(q: Array, size: float) -> Array:
    """The points, those within 1e-9 of the size of one another counted once."""
    if len(q) == 0:
        return q
    _, first = np.unique(np.round(q / (1e-9 * size)), axis=0, return_index=True)
    return q[np.sort(first)]


# ---- verifying points of the surface --------------------------------------------------------------

def _unit(v: Array) -> Array:
    n = np.sqrt(np.einsum("ij,ij->i", v, v))
    return v / np.where(n > 0, n, 1.0)[:, None]


def _on_surface(builder: SceneBuilder, plan: _Plan, q: Array, directions: Sequence[Array]) -> Mask:
    """Whether the field is negative at one of q +- eta * direction and positive at another:
    then the surface (where the field's sign changes) passes within eta of q."""
    if len(q) == 0:
        return np.zeros(0, dtype=bool)
    eta = _VERIFY * plan.size
    probes = np.concatenate([q + s * eta * d for d in directions for s in (1.0, -1.0)])
    values = builder.eval_root(plan.root, np.ascontiguousarray(probes)).reshape(-1, len(q))
    return np.asarray((np.nanmin(values, axis=0) < 0) & (np.nanmax(values, axis=0) > 0))


def _certify(builder: SceneBuilder, plan: _Plan, points: Array) -> tuple[Mask, Array]:
    """Nodes whose value is the distance: the point one value away against the gradient lies on
    the surface and the value is a lower bound. Returns them and the value at every node."""
    value, gradient = builder.eval_root_grad(plan.root, points)
    length = np.sqrt(np.einsum("ij,ij->i", gradient, gradient))
    good = np.isfinite(value) & (length > 0)
    n = gradient / np.where(good, length, 1.0)[:, None]
    foot = points - value[:, None] * n
    good &= _on_surface(builder, plan, foot, [n])
    return good, value


# ---- faces, seams and corners ---------------------------------------------------------------------

def _local(leaf: _Leaf, p: Array) -> Array:
    return np.asarray(p @ leaf.to_local.T + leaf.offset)


def _root(leaf: _Leaf, x: Array) -> Array:
    return np.asarray((x - leaf.offset) @ leaf.to_root.T)


def _pieces(plan: _Plan, members: Sequence[tuple[_Leaf, Face]], q: Array) -> tuple[Array, Array, Array]:
    """Value, gradient and Hessian in the root's frame of each face's piece at q: (m, n),
    (m, n, 3), (m, n, 3, 3)."""
    values, grads, hessians = [], [], []
    for leaf, face in members:
        v, g, h = piece(face, _local(leaf, q))
        m = leaf.to_local
        values.append(v)
        grads.append(g @ m)
        hessians.append(np.matmul(m.T, np.matmul(h, m)))
    return np.array(values), np.array(grads), np.array(hessians)


def _nearest_on(plan: _Plan, members: Sequence[tuple[_Leaf, Face]], p: Array, start: Array) -> tuple[Array, Mask]:
    """The point nearest to p where every piece vanishes, by Newton's method from `start` on
    the conditions q - p + sum mu_a grad_a = 0, piece_a(q) = 0 (with three pieces, the point
    where they meet). Returns the points and whether each converged."""
    m = len(members)
    q = start.copy()
    n = len(p)
    tol = 1e-13 * plan.size
    _, g, _ = _pieces(plan, members, q)
    gram = np.einsum("anj,bnj->nab", g, g)
    mu = np.zeros((n, m))
    if m < 3:
        try:
            mu = np.linalg.solve(gram + 1e-300 * np.eye(m), np.einsum("anj,nj->na", g, p - q)[..., None])[..., 0]
        except np.linalg.LinAlgError:
            pass
    done = np.zeros(n, dtype=bool)
    live = np.arange(n)
    for _ in range(_SEAM_STEPS):
        if live.size == 0:
            break
        v, g, h = _pieces(plan, members, q[live])
        glen = np.sqrt(np.einsum("anj,anj->an", g, g))
        residual = np.abs(v) / np.where(glen > 0, glen, 1.0)
        if m < 3:  # a residual r moves the distance by about r^2 / (2 distance)
            r = q[live] - p[live] + np.einsum("na,anj->nj", mu[live], g)
            away = np.einsum("nj,nj->n", q[live] - p[live], q[live] - p[live])
            rr = np.einsum("nj,nj->n", r, r)
            stationary = (rr * rr <= (2e-9 * plan.size) ** 2 * away) & (rr <= 1e-4 * away) | (rr <= tol * tol)
        else:
            stationary = np.ones(live.size, dtype=bool)
        converged = (residual.max(axis=0) <= tol) & stationary
        done[live[converged]] = True
        lost = np.abs(q[live] - start[live]).max(axis=1) > 4.0 * plan.size  # faces that do not meet
        keep = ~converged & ~lost
        live, v, g, h = live[keep], v[:, keep], g[:, keep], h[:, keep]
        if live.size == 0:
            break
        k = np.zeros((live.size, 3 + (m if m < 3 else 0), 3 + (m if m < 3 else 0)))
        if m < 3:
            r = q[live] - p[live] + np.einsum("na,anj->nj", mu[live], g)
            k[:, :3, :3] = np.eye(3) + np.einsum("na,anij->nij", mu[live], h)
            k[:, :3, 3:] = g.transpose(1, 2, 0)
            k[:, 3:, :3] = g.transpose(1, 0, 2)
            rhs = -np.concatenate([r, v.T], axis=1)
        else:
            k = g.transpose(1, 0, 2)
            rhs = -v.T
        try:
            step = np.linalg.solve(k, rhs[..., None])[..., 0]
        except np.linalg.LinAlgError:  # faces that touch (parallel normals): damped
            k = k + 1e-12 * plan.size * np.eye(k.shape[1]) * np.where(np.arange(k.shape[1]) < 3, 0.0, -1.0) \
                if m < 3 else k + 1e-12 * np.eye(3)
            step = np.linalg.lstsq(k[0], rhs[0])[0][None] if len(k) == 1 else \
                np.einsum("nij,nj->ni", np.linalg.pinv(k), rhs)
        dq = step[:, :3]
        reach = np.sqrt(np.einsum("nj,nj->n", p[live] - q[live], p[live] - q[live])) + 1e-3 * plan.size
        length = np.sqrt(np.einsum("nj,nj->n", dq, dq))
        shrink = np.minimum(1.0, reach / np.where(length > 0, length, 1.0))
        q[live] += dq * shrink[:, None]
        if m < 3:
            mu[live] += step[:, 3:] * shrink[:, None]
    good = done & np.isfinite(q).all(axis=1)
    return q, good


def _signed_sums(units: Sequence[Array]) -> list[Array]:
    """Every sum of the vectors with signs -1, 0 or 1, one of each opposite pair."""
    found = []
    for signs in itertools.product((-1.0, 0.0, 1.0), repeat=len(units)):
        if next((s for s in signs if s != 0), 0.0) > 0:
            found.append(_unit(sum((s * u for s, u in zip(signs, units)), np.zeros_like(units[0]))))
    return found


def _directions(p: Array, q: Array, normals: Sequence[Array]) -> list[Array]:
    """Directions across the surface at q that verify it: towards p, every signed sum of the
    normals (into and out of each side of a seam), and at a corner every signed sum of the
    seams' directions (the edges of the cone the solid makes there, however thin)."""
    units = [_unit(n) for n in normals]
    found = [_unit(p - q), *_signed_sums(units)]
    if len(units) == 3:
        found += _signed_sums([_unit(np.cross(units[i], units[j])) for i, j in ((0, 1), (0, 2), (1, 2))])
    return found


def _improve(builder: SceneBuilder, plan: _Plan, group: Sequence[tuple[_Leaf, Face]], p: Array, rows: NDArray[np.intp],
             start: Array, best: Array, best_q: Array) -> Mask:
    """Newton's method from `start` to the nearest point of p[rows] where the group's faces
    meet; where that converges and lies on the surface, it becomes the best if it is nearer.
    Returns where it converged (a seam's nearest point off the surface leaves its nearest
    point on it at a corner, which the corners hold)."""
    q, ok = _nearest_on(plan, group, p[rows], start)
    r, q = rows[ok], q[ok]
    d = np.sqrt(np.einsum("nj,nj->n", q - p[r], q - p[r]))
    nearer = d < best[r]
    r, q, d = r[nearer], q[nearer], d[nearer]
    if r.size:
        g = _pieces(plan, group, q)[1]
        verified = _on_surface(builder, plan, q, _directions(p[r], q, list(g)))
        best[r[verified]] = d[verified]
        best_q[r[verified]] = q[verified]
    return ok


def _distances(builder: SceneBuilder, plan: _Plan, p: Array) -> Array:
    """The distance from each point to the solid's surface (see the module's docstring)."""
    members = plan.members
    if plan.whole:  # one leaf: the nearest of its faces' nearest points is the nearest point
        leaf = plan.leaves[0]
        x = _local(leaf, p)
        nearest = np.full(len(p), np.inf)
        for face in leaf.faces:
            for q_local, _ in feet(face, x):
                nearest = np.minimum(nearest, np.einsum("ij,ij->i", q_local - x, q_local - x))
        return np.asarray(np.sqrt(nearest) * leaf.scale)
    # Every face's candidate points: its nearest point, and for a quadric the feet of more starts.
    owners: list[int] = []
    points: list[Array] = []
    certain: list[Mask] = []
    for index, (leaf, face) in enumerate(members):
        for q_local, nearest in feet(face, _local(leaf, p)):
            q = _root(leaf, q_local)
            if not leaf.isometric:  # the face's nearest point in the root's frame is not the local one's
                q, ok = _nearest_on(plan, [(leaf, face)], p, q)
                q = np.where(ok[:, None], q, _root(leaf, q_local))
                nearest = np.zeros(len(p), dtype=bool)
            owners.append(index)
            points.append(q)
            certain.append(nearest)
    owner = np.array(owners)
    cand = np.stack(points, axis=1)  # (n, K, 3)
    offsets: NDArray[np.float64] = cand - p[:, None, :]
    dist = np.sqrt(np.einsum("nkj,nkj->nk", offsets, offsets))
    dist[~np.isfinite(dist)] = np.inf
    n, count = dist.shape
    # Per face, the distance to its nearest point: a lower bound of every point of it.
    face_dist = np.full((n, len(members)), np.inf)
    for k in range(count):
        nearest_so_far: NDArray[np.float64] = face_dist[:, owner[k]]
        this_one: NDArray[np.float64] = dist[:, k]
        face_dist[:, owner[k]] = np.minimum(nearest_so_far, this_one)
    best = np.full(n, np.inf)
    best_q = np.full((n, 3), np.nan)
    # The nearest verified candidate of each node, trying candidates from the nearest out.
    order = np.argsort(dist, axis=1)
    for rank in range(count):
        rows = np.flatnonzero(~np.isfinite(best))
        if rows.size == 0:
            break
        k = order[rows, rank]
        q = cand[rows, k]
        grad = np.empty_like(q)
        for face_index in np.unique(owner[k]):
            sel = owner[k] == face_index
            grad[sel] = _pieces(plan, [members[face_index]], q[sel])[1][0]
        ok = _on_surface(builder, plan, q, _directions(p[rows], q, [grad])) & np.isfinite(dist[rows, k])
        best[rows[ok]] = dist[rows[ok], k[ok]]
        best_q[rows[ok]] = q[ok]
    tol = 1e-12 * plan.size
    lower = face_dist.min(axis=1)
    open_rows = best > lower + tol  # a nearer face's point was cut away: the seams may hold nearer points
    if not open_rows.any():
        return best
    if len(plan.corners):  # corners are points of the surface already
        gap = np.sqrt(((p[open_rows][:, None, :] - plan.corners[None, :, :]) ** 2).sum(axis=2))
        pick = np.argmin(gap, axis=1)
        rows = np.flatnonzero(open_rows)
        nearer = gap[np.arange(rows.size), pick] < best[rows]
        best[rows[nearer]] = gap[np.arange(rows.size), pick][nearer]
        best_q[rows[nearer]] = plan.corners[pick[nearer]]
    for pair, samples in zip(plan.pairs, plan.seams):
        first: NDArray[np.float64] = face_dist[:, pair[0]]
        second: NDArray[np.float64] = face_dist[:, pair[1]]
        rows = np.flatnonzero(open_rows & (np.maximum(first, second) < best - tol))
        if rows.size == 0:
            continue
        group = [members[pair[0]], members[pair[1]]]
        near: NDArray[np.float64] = dist[rows]
        starts = [cand[rows, np.argmin(np.where(owner[None, :] == face, near, np.inf), axis=1)] for face in pair]
        if len(samples):  # first from the seam's point nearest to each node
            gap = ((p[rows][:, None, :] - samples[None, :, :]) ** 2).sum(axis=2)
            starts.insert(0, samples[np.argmin(gap, axis=1)])
        unsettled = np.ones(rows.size, dtype=bool)
        for start in starts:  # the next start only where the last did not converge
            left = np.flatnonzero(unsettled)
            unsettled[left[_improve(builder, plan, group, p, rows[left], start[left], best, best_q)]] = False
            if not unsettled.any():
                break
    return best


def _nodes(plan: _Plan, k0: int, k1: int) -> Array:
    """The coordinates of the nodes of layers k0 to k1 - 1, as `bake` computes them, x fastest."""
    nx, ny, _ = plan.dims
    x = np.arange(nx, dtype=np.float64) * plan.spacing[0] + plan.origin[0]
    y = np.arange(ny, dtype=np.float64) * plan.spacing[1] + plan.origin[1]
    z = np.arange(k0, k1, dtype=np.float64) * plan.spacing[2] + plan.origin[2]
    gz, gy, gx = np.meshgrid(z, y, x, indexing="ij")
    return np.stack([gx.ravel(), gy.ravel(), gz.ravel()], axis=1)


def _slab(builder: SceneBuilder, plan: _Plan, k0: int, k1: int,
          values: NDArray[np.float32] | None = None) -> NDArray[np.float32]:
    """The distance lattice's layers k0 to k1 - 1, shape (k1 - k0, ny, nx). `values` are the
    module's samples of those layers when the caller has them (else they are evaluated)."""
    nx, ny, _ = plan.dims
    points = _nodes(plan, k0, k1)
    if values is None:
        values = builder.eval_root(plan.root, points).astype(np.float32).reshape(k1 - k0, ny, nx)
    base = values.reshape(-1)
    out = base.copy()
    if plan.exact:
        return out.reshape(k1 - k0, ny, nx)
    todo = np.flatnonzero(~np.isnan(base) & (base != 0))
    if plan.lipschitz:
        exact, value = _certify(builder, plan, points[todo])
        todo, value = todo[~exact], value[~exact]
    elif plan.whole and plan.leaves[0].faces[0].kind == QUADRIC:
        value = np.full(todo.size, np.nan)  # a quadric's value is the distance nowhere but on its surface
    else:
        value = builder.eval_root(plan.root, points[todo])
    per_chunk = max(1, _CHUNK // max(1, sum(len(leaf.faces) for leaf in plan.leaves)))
    for start in range(0, todo.size, per_chunk):
        rows = todo[start:start + per_chunk]
        d = _distances(builder, plan, points[rows])
        v = value[start:start + per_chunk]
        keep = np.abs(d - np.abs(v)) <= _SNAP * plan.size
        out[rows] = np.where(keep, base[rows], np.copysign(d, base[rows]).astype(np.float32))
    return out.reshape(k1 - k0, ny, nx)


def distance_lattice(builder: SceneBuilder, root: int, origin: Vec3, spacing: Vec3, dims: Dims, *,
                     pool: Pool | None = None) -> Lattice:
    """The signed Euclidean distance to the surface of `root`'s solid at the nodes
    origin + (i, j, k) * spacing, with the sign of the module's field: what
    `geom.lattice(..., distance="euclidean")` returns (its arguments checked there).

    Where the module's value is the distance it is kept as `bake` returns it. Elsewhere the
    nearest point of the surface is found from the leaves' faces, the seams where two faces
    meet and the corners where three do, each verified to lie on the solid's surface (see the
    module docstring). With a `pool`, the module's lattice and the slabs of layers are shared
    among its workers; the values are the same bytes.

    Raises
    ------
    geom.BoundsError
        The subtree fails (deeper than 16 nodes) or has no surface (no leaf encloses anything).
    """
    grid = _bake_module(builder, root, origin, spacing, dims, pool)
    plan = _plan(builder, root, grid)
    nz, ny, nx = grid.values.shape
    per_task = _SLAB_NODES if pool is None else max(DISTANCES_PER_TASK, min(_SLAB_NODES, nx * ny * nz // (4 * pool.workers)))
    per_slab = max(1, per_task // (nx * ny))
    slabs = [(k0, min(nz, k0 + per_slab)) for k0 in range(0, nz, per_slab)]
    out = np.empty_like(grid.values)
    if pool is None:
        for k0, k1 in slabs:
            out[k0:k1] = _slab(builder, plan, k0, k1, grid.values[k0:k1])
    else:
        calls = [(root, {"plan": plan, "k0": k0, "k1": k1, "values": grid.values[k0:k1]}) for k0, k1 in slabs]
        for (k0, k1), values in zip(slabs, pool._call_each(_slab_task, calls, "lattice")):
            out[k0:k1] = values
    return Lattice(out, grid.origin, grid.spacing)


def _bake_module(builder: SceneBuilder, root: int, origin: Vec3, spacing: Vec3, dims: Dims,
                 pool: Pool | None) -> Lattice:
    if pool is not None:
        return Lattice(pool.bake(root, origin, spacing, dims).reshape(dims[::-1]), origin, spacing)
    return Lattice(builder.bake(root, origin, spacing, dims).reshape(dims[::-1]), origin, spacing)


def _slab_task(builder: SceneBuilder, root: int, *, plan: _Plan, k0: int, k1: int,
               values: NDArray[np.float32]) -> NDArray[np.float32]:
    """One slab on a worker (`Pool._calls` hands it the worker's copy of the scene)."""
    return _slab(builder, plan, k0, k1, values)
