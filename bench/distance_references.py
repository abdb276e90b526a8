"""Independent references for distance lattices: the signed Euclidean distance to a solid's
surface computed without the module's formulas or geom's engine.

- An ellipsoid: the standard root-finding method (the nearest point x_i = a_i^2 y_i / (t + a_i^2)
  for the root t > -min(a)^2 of sum (a_i y_i / (t + a_i^2))^2 = 1, by bisection, with the
  cases of a point on a coordinate plane).
- Any leaf and any tree: the nearest of dense samples of each leaf's surface, by its
  parametrisation, that lie on the solid's surface (the tree's inside test changes when the
  sampled leaf's does), then refined locally: a grid search over the patch's parameters around
  the best samples, the grid shrunk about its best point until it is far below 1e-12 of the
  parameter range, keeping only points on the solid's surface (so that it slides onto a seam
  where the nearest point lies on one).

Solids are described here (leaves with their parameters and placements, and unions,
intersections and differences of them) and built into a SceneBuilder by `build`, so that the
module and the reference see the same solid. The sign comes from the description's own inside
tests.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray
from scipy.spatial import cKDTree

Array = NDArray[np.float64]
TAU = 2.0 * math.pi


# ---- placements -----------------------------------------------------------------------------------

def turn_matrix(q: tuple[float, float, float, float]) -> Array:
    """The matrix of v -> v + 2w (u x v) + 2 u x (u x v), u = (x, y, z), for any q."""
    x, y, z, w = q
    u = np.array([x, y, z])

    def apply(v: Array) -> Array:
        c = np.cross(u, v)
        return v + 2 * w * c + 2 * np.cross(u, c)

    return np.stack([apply(e) for e in np.eye(3)], axis=1)


@dataclass(frozen=True)
class Placement:
    """A node's transform as add_leaf / add_union take it: p_parent = t + s * turn(q, p)."""

    translation: tuple[float, float, float] = (0.0, 0.0, 0.0)
    rotation: tuple[float, float, float, float] = (0.0, 0.0, 0.0, 1.0)
    scale: float = 1.0

    def to_parent(self) -> tuple[Array, Array]:
        """(A, t) with p_parent = A p + t, inverting the module's toLocal for any quaternion."""
        x, y, z, w = self.rotation
        down = turn_matrix((-x, -y, -z, w)) / self.scale  # toLocal: down @ (p - t)
        return np.linalg.inv(down), np.array(self.translation)

    def keywords(self) -> dict[str, object]:
        return {"translation": self.translation, "rotation": self.rotation, "scale": self.scale}


# ---- patches ----------------------------------------------------------------------------------------

@dataclass(frozen=True)
class Patch:
    """Points f(u, v) for (u, v) in [0, 1]^2; a periodic parameter wraps around."""

    f: Callable[[Array, Array], Array]
    periodic: tuple[bool, bool] = (False, False)


def _revolved(radius: Callable[[Array], Array], height: Callable[[Array], Array], axis: int) -> Patch:
    def f(u: Array, v: Array) -> Array:
        a, r, h = TAU * u, radius(v), height(v)
        c, s = r * np.cos(a), r * np.sin(a)
        return np.stack([c, h, s] if axis == 1 else [c, s, h], axis=-1)
    return Patch(f, (True, False))


def _line(a: float, b: float) -> Callable[[Array], Array]:
    return lambda v: a + (b - a) * v


def _quadric(a: tuple[float, float, float], e: float) -> Patch:
    """|x/a|^e summed to 1, as the sphere's directions (longitude u, latitude v) scaled onto it
    along their rays: samples as evenly spread as on a sphere."""
    def f(u: Array, v: Array) -> Array:
        theta, phi = TAU * u, math.pi * (v - 0.5)
        w = np.stack([np.cos(phi) * np.cos(theta), np.cos(phi) * np.sin(theta), np.sin(phi)], axis=-1)
        size = np.sum(np.abs(w / np.array(a)) ** e, axis=-1) ** (-1.0 / e)
        return np.asarray(w * size[..., None])
    return Patch(f, (True, False))


def leaf_patches(kind: str, p: tuple[float, ...]) -> list[Patch]:
    """The surface of a leaf in its own frame."""
    if kind == "sphere":
        return [_quadric((p[0], p[0], p[0]), 2.0)]
    if kind == "ellipsoid":
        return [_quadric((p[0], p[1], p[2]), 2.0)]
    if kind == "superquadric":
        return [_quadric((p[0], p[1], p[2]), p[3])]
    if kind == "box":
        found = []
        for axis in range(3):
            for sign in (1.0, -1.0):
                def f(u: Array, v: Array, axis: int = axis, sign: float = sign) -> Array:
                    out = np.empty(u.shape + (3,))
                    b, c = [i for i in range(3) if i != axis]
                    out[..., axis] = sign * p[axis]
                    out[..., b] = (2 * u - 1) * p[b]
                    out[..., c] = (2 * v - 1) * p[c]
                    return out
                found.append(Patch(f))
        return found
    if kind in ("hollow_cylinder", "hollow_cylinder_shell"):
        if kind == "hollow_cylinder":
            r_outer, height, r_inner, axis = p[0], p[1], p[0] - p[2], 1
        else:
            r_outer, r_inner, height, axis = p[0], p[1], p[2], 2
        h = 0.5 * height
        inner = max(r_inner, 0.0)
        found = [_revolved(_line(r_outer, r_outer), _line(-h, h), axis),
                 _revolved(_line(inner, r_outer), _line(h, h), axis),
                 _revolved(_line(inner, r_outer), _line(-h, -h), axis)]
        if r_inner > 0:
            found.append(_revolved(_line(r_inner, r_inner), _line(-h, h), axis))
        return found
    if kind == "capsule":
        r, half = p[0], p[1]

        def hemisphere(sign: float) -> Patch:
            def f(u: Array, v: Array) -> Array:
                a, b = TAU * u, 0.5 * math.pi * v
                return np.stack([r * np.cos(b) * np.cos(a), sign * (half + r * np.sin(b)), r * np.cos(b) * np.sin(a)],
                                axis=-1)
            return Patch(f, (True, False))

        return [_revolved(_line(r, r), _line(-half, half), 1), hemisphere(1.0), hemisphere(-1.0)]
    if kind == "torus":
        big, r = p[0], p[1]
        # The tube's circle about (big, 0) of the meridian half-plane, its part at rho >= 0 only.
        reach = math.pi if big >= r else math.acos(max(-1.0, -big / r))

        def f(u: Array, v: Array) -> Array:
            a, b = TAU * u, reach * (2 * v - 1)
            rho = np.maximum(big + r * np.cos(b), 0.0)
            return np.stack([rho * np.cos(a), r * np.sin(b), rho * np.sin(a)], axis=-1)
        return [Patch(f, (True, big >= r))]
    if kind == "cone":
        r0, r1, h = p[0], p[1], p[2]
        return [_revolved(_line(0.0, r0), _line(-h, -h), 1), _revolved(_line(0.0, r1), _line(h, h), 1),
                _revolved(_line(r0, r1), _line(-h, h), 1)]
    raise ValueError(kind)


def leaf_inside(kind: str, p: tuple[float, ...], x: Array) -> NDArray[np.bool_]:
    """Whether points (local frame) are strictly inside the leaf, by its definition."""
    ax, ay, az = np.abs(x[..., 0]), np.abs(x[..., 1]), np.abs(x[..., 2])
    if kind == "sphere":
        return np.asarray(np.sum(x * x, axis=-1) < p[0] ** 2)
    if kind == "ellipsoid":
        return np.asarray((ax / p[0]) ** 2 + (ay / p[1]) ** 2 + (az / p[2]) ** 2 < 1)
    if kind == "superquadric":
        e = p[3]
        return np.asarray((ax / p[0]) ** e + (ay / p[1]) ** e + (az / p[2]) ** e < 1)
    if kind == "box":
        return np.asarray((ax < p[0]) & (ay < p[1]) & (az < p[2]))
    if kind == "hollow_cylinder":
        rho = np.hypot(x[..., 0], x[..., 2])
        return np.asarray((rho < p[0]) & (rho > p[0] - p[2]) & (ay < 0.5 * p[1]))
    if kind == "hollow_cylinder_shell":
        rho = np.hypot(x[..., 0], x[..., 1])
        return np.asarray((rho < p[0]) & (rho > p[1]) & (az < 0.5 * p[2]))
    if kind == "capsule":
        c = np.clip(x[..., 1], -p[1], p[1])
        return np.asarray(x[..., 0] ** 2 + (x[..., 1] - c) ** 2 + x[..., 2] ** 2 < p[0] ** 2)
    if kind == "torus":
        rho = np.hypot(x[..., 0], x[..., 2])
        return np.asarray((rho - p[0]) ** 2 + x[..., 1] ** 2 < p[1] ** 2)
    if kind == "cone":
        rho = np.hypot(x[..., 0], x[..., 2])
        t = (x[..., 1] + p[2]) / (2 * p[2])
        return np.asarray((ay < p[2]) & (rho < p[0] + t * (p[1] - p[0])))
    raise ValueError(kind)


# ---- solids -------------------------------------------------------------------------------------------

@dataclass
class Leaf:
    kind: str
    params: tuple[float, ...]
    placement: Placement = field(default_factory=Placement)


@dataclass
class Csg:
    op: str  # "union", "intersection", "difference"
    a: Solid
    b: Solid
    placement: Placement = field(default_factory=Placement)


Solid = Leaf | Csg


def build(builder: object, solid: Solid) -> int:
    """Adds the solid to a SceneBuilder; returns its root."""
    if isinstance(solid, Leaf):
        return int(builder.add_leaf(solid.kind, list(solid.params), **solid.placement.keywords()))  # type: ignore[attr-defined]
    a, b = build(builder, solid.a), build(builder, solid.b)
    add = {"union": "add_union", "intersection": "add_intersection", "difference": "add_difference"}[solid.op]
    return int(getattr(builder, add)(a, b, **solid.placement.keywords()))


@dataclass(frozen=True)
class _Placed:
    kind: str
    params: tuple[float, ...]
    up: Array  # root = up @ local + shift
    shift: Array


def _leaves(solid: Solid, up: Array, shift: Array, out: list[_Placed]) -> None:
    a, t = solid.placement.to_parent()
    up2, shift2 = up @ a, up @ t + shift
    if isinstance(solid, Leaf):
        out.append(_Placed(solid.kind, solid.params, up2, shift2))
    else:
        _leaves(solid.a, up2, shift2, out)
        _leaves(solid.b, up2, shift2, out)


def _inside(solid: Solid, leaves: list[_Placed], x: Array, counter: list[int],
            forced: tuple[int, bool] | None) -> NDArray[np.bool_]:
    if isinstance(solid, Leaf):
        i = counter[0]
        counter[0] += 1
        if forced is not None and forced[0] == i:
            return np.full(x.shape[:-1], forced[1])
        placed = leaves[i]
        local = (x - placed.shift) @ np.linalg.inv(placed.up).T
        inside = leaf_inside(placed.kind, placed.params, local)
        return ~inside if solid.placement.scale < 0 else inside
    a = _inside(solid.a, leaves, x, counter, forced)
    b = _inside(solid.b, leaves, x, counter, forced)
    if solid.op == "union":
        both = a | b
    elif solid.op == "intersection":
        both = a & b
    else:
        both = a & ~b
    return ~both if solid.placement.scale < 0 else both  # a negative scale turns it inside out


class Reference:
    """The reference distance of one solid, in the frame of its root."""

    def __init__(self, solid: Solid, samples: int = 160) -> None:
        self.solid = solid
        self.leaves: list[_Placed] = []
        _leaves(solid, np.eye(3), np.zeros(3), self.leaves)
        self.patches = [(i, patch) for i, leaf in enumerate(self.leaves) for patch in leaf_patches(leaf.kind, leaf.params)]
        u, v = np.meshgrid((np.arange(samples) + 0.5) / samples, (np.arange(samples) + 0.5) / samples, indexing="ij")
        u, v = np.concatenate([u.ravel(), [0, 0, 1, 1]]), np.concatenate([v.ravel(), [0, 1, 0, 1]])
        points, owners, params = [], [], []
        for k, (i, patch) in enumerate(self.patches):
            q = self._map(k, u, v)
            keep = self.on_surface(i, q)
            points.append(q[keep])
            owners.append(np.full(int(keep.sum()), k))
            params.append(np.stack([u[keep], v[keep]], axis=1))
        self.points = np.concatenate(points)
        self.owner = np.concatenate(owners)
        self.params = np.concatenate(params)
        # One tree per patch: the nearest samples of every patch are refined, since a patch
        # whose samples are all a little farther may still hold the nearest point.
        self.trees = [(np.flatnonzero(self.owner == k), cKDTree(self.points[self.owner == k]))
                      for k in range(len(self.patches)) if np.any(self.owner == k)]
        self.step = 1.0 / samples

    def _map(self, k: int, u: Array, v: Array) -> Array:
        i, patch = self.patches[k]
        leaf = self.leaves[i]
        return np.asarray(patch.f(u, v) @ leaf.up.T + leaf.shift)

    def inside(self, x: Array) -> NDArray[np.bool_]:
        return _inside(self.solid, self.leaves, x, [0], None)

    def on_surface(self, leaf: int, x: Array) -> NDArray[np.bool_]:
        """Whether points of leaf `leaf`'s surface lie on the solid's surface: the solid's inside
        test changes with that leaf's."""
        if len(self.leaves) == 1:
            return np.ones(x.shape[:-1], dtype=bool)
        return _inside(self.solid, self.leaves, x, [0], (leaf, True)) != _inside(self.solid, self.leaves, x, [0],
                                                                                   (leaf, False))

    def distance(self, points: Array, candidates: int = 2, grid: int = 11) -> Array:
        """The signed distance at each point: negative where the solid's inside test holds."""
        points = np.asarray(points, dtype=np.float64)
        best = np.full(len(points), np.inf)
        for members, tree in self.trees:
            _, found = tree.query(points, k=min(candidates, len(members)))
            found = members[found.reshape(len(points), -1)]
            for sample in found.T:
                k = int(self.owner[sample[0]])
                best = np.minimum(best, self._refine(k, self.params[sample].copy(), points, grid))
        return np.where(self.inside(points), -best, best)

    def _wrap(self, k: int, u: Array, v: Array) -> tuple[Array, Array]:
        periodic = self.patches[k][1].periodic
        return (np.mod(u, 1.0) if periodic[0] else np.clip(u, 0.0, 1.0),
                np.mod(v, 1.0) if periodic[1] else np.clip(v, 0.0, 1.0))

    def _refine(self, k: int, uv: Array, points: Array, grid: int) -> Array:
        """A grid search over patch k's parameters about each start, shrunk about its best point.
        A grid point off the solid's surface is replaced by the point where the surface ends
        between it and a neighbour on it (by bisection), so that the grid samples a seam where
        it crosses one and the search slides along the seam instead of stalling beside it."""
        i = self.patches[k][0]
        offsets = np.linspace(-1.0, 1.0, grid)
        du, dv = np.meshgrid(offsets, offsets, indexing="ij")
        value = np.sum((self._map(k, uv[:, 0], uv[:, 1]) - points) ** 2, axis=1)
        width = 2.0 * self.step
        n = len(points)
        while width > 1e-13:
            u = uv[:, 0, None, None] + width * du  # unwrapped, (n, grid, grid)
            v = uv[:, 1, None, None] + width * dv
            on = self.on_surface(i, self._map(k, *self._wrap(k, u, v)))
            fu, fv = u.copy(), v.copy()  # the points to measure: on the surface, or where it ends
            if not on.all():
                pair_u, pair_v = np.full_like(u, np.nan), np.full_like(v, np.nan)
                for a, b in ((0, 1), (0, -1), (1, 0), (-1, 0)):
                    nu = np.roll(np.roll(u, a, axis=1), b, axis=2)
                    nv = np.roll(np.roll(v, a, axis=1), b, axis=2)
                    non = np.roll(np.roll(on, a, axis=1), b, axis=2)
                    take = ~on & non & np.isnan(pair_u)
                    pair_u[take], pair_v[take] = nu[take], nv[take]
                rows = np.flatnonzero(~np.isnan(pair_u))
                lo_u, lo_v = pair_u.reshape(-1)[rows], pair_v.reshape(-1)[rows]  # on the surface
                hi_u, hi_v = u.reshape(-1)[rows], v.reshape(-1)[rows]  # off it
                for _ in range(24):
                    mu, mv = 0.5 * (lo_u + hi_u), 0.5 * (lo_v + hi_v)
                    good = self.on_surface(i, self._map(k, *self._wrap(k, mu, mv)))
                    lo_u, lo_v = np.where(good, mu, lo_u), np.where(good, mv, lo_v)
                    hi_u, hi_v = np.where(good, hi_u, mu), np.where(good, hi_v, mv)
                fu.reshape(-1)[rows], fv.reshape(-1)[rows] = lo_u, lo_v
                usable = on.copy()
                usable.reshape(-1)[rows] = True
            else:
                usable = on
            q = self._map(k, *self._wrap(k, fu, fv))
            d2 = np.sum((q - points[:, None, None, :]) ** 2, axis=3)
            d2[~usable] = np.inf
            flat = d2.reshape(n, -1)
            pick = np.argmin(flat, axis=1)
            nearest = flat[np.arange(n), pick]
            better = nearest < value
            uv[better, 0] = fu.reshape(n, -1)[better, pick[better]]
            uv[better, 1] = fv.reshape(n, -1)[better, pick[better]]
            value = np.where(better, nearest, value)
            width *= 0.4  # two of the grid's steps: the best point's neighbourhood stays in the grid
        return np.asarray(np.sqrt(value))


def ellipsoid_distance(points: Array, radii: tuple[float, float, float]) -> Array:
    """Signed distance to the ellipsoid |x / radii| = 1 about the origin, by the standard
    root-finding method (bisection on the multiplier t of the nearest point)."""
    order = np.argsort(radii)[::-1]
    e = np.array(radii, dtype=np.float64)[order]
    y = np.abs(np.asarray(points, dtype=np.float64))[:, order]
    inside = np.sum((y / e) ** 2, axis=1) < 1
    out = np.empty(len(y))
    for n, (y0, y1, y2) in enumerate(y):
        out[n] = _ellipsoid_3d(e, y0, y1, y2)
    return np.where(inside, -out, out)


def _root(f: Callable[[float], float], lo: float, hi: float) -> float:
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if mid in (lo, hi):
            break
        if f(mid) > 0:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def _ellipse_2d(e0: float, e1: float, y0: float, y1: float) -> tuple[float, float, float]:
    """Distance from (y0, y1) >= 0 to the ellipse of semi-axes e0 >= e1, and the nearest point."""
    if y1 > 0:
        if y0 > 0:
            t = _root(lambda t: (e0 * y0 / (t + e0 * e0)) ** 2 + (e1 * y1 / (t + e1 * e1)) ** 2 - 1,
                      -e1 * e1 + e1 * y1, -e1 * e1 + math.hypot(e0 * y0, e1 * y1))
            x0, x1 = e0 * e0 * y0 / (t + e0 * e0), e1 * e1 * y1 / (t + e1 * e1)
        else:
            x0, x1 = 0.0, e1
        return math.hypot(x0 - y0, x1 - y1), x0, x1
    if y0 < (e0 * e0 - e1 * e1) / e0:
        x0 = e0 * e0 * y0 / (e0 * e0 - e1 * e1)
        x1 = e1 * math.sqrt(max(0.0, 1 - (x0 / e0) ** 2))
        return math.hypot(x0 - y0, x1), x0, x1
    return abs(y0 - e0), e0, 0.0


def _ellipsoid_3d(e: Array, y0: float, y1: float, y2: float) -> float:
    e0, e1, e2 = (float(v) for v in e)
    if y2 > 0:
        if y1 > 0 and y0 > 0:
            t = _root(lambda t: sum((ei * yi / (t + ei * ei)) ** 2 for ei, yi in zip((e0, e1, e2), (y0, y1, y2))) - 1,
                      -e2 * e2 + e2 * y2, -e2 * e2 + math.sqrt((e0 * y0) ** 2 + (e1 * y1) ** 2 + (e2 * y2) ** 2))
            x = [ei * ei * yi / (t + ei * ei) for ei, yi in zip((e0, e1, e2), (y0, y1, y2))]
            return math.dist(x, (y0, y1, y2))
        if y0 > 0:  # y1 = 0: the ellipse in the x0 x2 plane
            return _ellipse_2d(e0, e2, y0, y2)[0]
        if y1 > 0:
            return _ellipse_2d(e1, e2, y1, y2)[0]
        return abs(y2 - e2)
    # y2 = 0: the nearest point lies in the plane, or off it where the plane's ellipse is far
    d0, d1 = e0 * e0 - e2 * e2, e1 * e1 - e2 * e2
    n0, n1 = e0 * y0, e1 * y1
    if d0 > 0 and d1 > 0 and (n0 / d0) ** 2 + (n1 / d1) ** 2 < 1:
        x0, x1 = e0 * n0 / d0, e1 * n1 / d1
        x2 = e2 * math.sqrt(max(0.0, 1 - (x0 / e0) ** 2 - (x1 / e1) ** 2))
        return math.dist((x0, x1, x2), (y0, y1, 0.0))
    return _ellipse_2d(e0, e1, y0, y1)[0]
