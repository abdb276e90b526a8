"""What the values, gradients and principal axes are worth, measured against independent references.

Distances: the nearest surface point is found by minimising the distance over each surface's
parametrisation (dense sampling of every patch, then a compass search down to 1e-13 in the
parameters), and the sign by testing the solid's own definition; nothing here calls the
module's formulas. Masses: the closed forms of a rotated ellipsoid. Prints the accuracy page's table
"Distances and gradients, kind by kind" (docs/accuracy.md) and the figures behind it; with --page FILE it
rewrites the table between the markers in FILE.

    python examples/leaf_accuracy.py [--points 4000] [--page docs/accuracy.md]
"""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

import geom
from _geom import SceneBuilder

Array = NDArray[np.float64]
Profile = Callable[[Array], Array]  # radius or height along a patch's second parameter
Params = Sequence[float]
Extent = Sequence[float]
Measured = dict[str, Any]  # figures by name, of several shapes


@dataclass(frozen=True)
class Patch:
    """A map from (u, v) in [0, 1]^2 to surface points; a periodic parameter wraps around."""

    map: Callable[[Array, Array], Array]
    periodic: tuple[bool, bool] = (False, False)

    def __call__(self, u: Array, v: Array) -> Array:
        return self.map(u, v)

TAU = 2.0 * math.pi


# ---- surfaces as patches: maps from (u, v) in [0, 1]^2 to points --------------------------------

def revolved(radius_of: Profile, height_of: Profile, axis: str = "y", periodic_v: bool = False) -> Patch:
    """A patch of a surface of revolution: the profile (radius(v), height(v)) turned by u."""
    def patch(u: Array, v: Array) -> Array:
        a, r, h = TAU * u, radius_of(v), height_of(v)
        c, s = r * np.cos(a), r * np.sin(a)
        return np.stack([c, h, s] if axis == "y" else [c, s, h], axis=-1)
    return Patch(patch, (True, periodic_v))


def segment(a: float, b: float) -> Profile:
    return lambda v: a + (b - a) * v


def const(c: float) -> Profile:
    return lambda v: c + 0.0 * v


def tube_patches(r_outer: float, r_inner: float, height: float, axis: str) -> list[Patch]:
    """Wall(s) and annular ends of a tube; a solid cylinder when r_inner <= 0."""
    h = 0.5 * height
    inner = max(r_inner, 0.0)
    patches = [revolved(const(r_outer), segment(-h, h), axis),
               revolved(segment(inner, r_outer), const(h), axis),
               revolved(segment(inner, r_outer), const(-h), axis)]
    if r_inner > 0.0:
        patches.append(revolved(const(r_inner), segment(-h, h), axis))
    return patches


def ellipsoidal(rx: float, ry: float, rz: float, e: float = 2.0) -> list[Patch]:
    """|x/rx|^e + |y/ry|^e + |z/rz|^e = 1 by signed powers of the sphere's angles."""
    def spow(c: Array, k: float) -> Array:
        return np.sign(c) * np.abs(c) ** k
    k = 2.0 / e

    def patch(u: Array, v: Array) -> Array:
        lon, lat = TAU * u - math.pi, math.pi * v - 0.5 * math.pi
        cl = spow(np.cos(lat), k)
        return np.stack([rx * cl * spow(np.cos(lon), k), ry * cl * spow(np.sin(lon), k),
                         rz * spow(np.sin(lat), k)], axis=-1)
    return [Patch(patch, (True, False))]


def box_patches(hx: float, hy: float, hz: float) -> list[Patch]:
    patches = []
    for axis, half in enumerate((hx, hy, hz)):
        others = [(i, (hx, hy, hz)[i]) for i in range(3) if i != axis]
        for sign in (-1.0, 1.0):
            def patch(u: Array, v: Array, axis: int = axis, sign: float = sign, half: float = half,
                      others: list[tuple[int, float]] = others) -> Array:
                out = [u] * 3
                out[axis] = sign * half + 0.0 * u
                out[others[0][0]] = others[0][1] * (2 * u - 1)
                out[others[1][0]] = others[1][1] * (2 * v - 1)
                return np.stack(out, axis=-1)
            patches.append(Patch(patch))
    return patches


def capsule_patches(r: float, half_length: float) -> list[Patch]:
    def cap(sign: float) -> Patch:
        return revolved(lambda v: r * np.sin(0.5 * math.pi * v),
                        lambda v: sign * (half_length + r * np.cos(0.5 * math.pi * v)))
    return [revolved(const(r), segment(-half_length, half_length)), cap(1.0), cap(-1.0)]


def torus_patches(big_r: float, r: float) -> list[Patch]:
    return [revolved(lambda v: big_r + r * np.cos(TAU * v), lambda v: r * np.sin(TAU * v), periodic_v=True)]


def cone_patches(r_bottom: float, r_top: float, half_height: float) -> list[Patch]:
    return [revolved(segment(r_bottom, r_top), segment(-half_height, half_height)),
            revolved(segment(0.0, r_bottom), const(-half_height)),
            revolved(segment(0.0, r_top), const(half_height))]


# ---- the solids' own definitions (inside, strictly) ---------------------------------------------

def inside(kind: str, params: Params, p: Array) -> NDArray[np.bool_]:
    x, y, z = p[:, 0], p[:, 1], p[:, 2]
    if kind == "sphere":
        return np.asarray(np.linalg.norm(p, axis=1) < params[0])
    if kind == "box":
        return np.asarray((np.abs(p) < np.asarray(params[:3])).all(axis=1))
    if kind == "hollow_cylinder":
        r_outer, height, thickness = params
        rho = np.hypot(x, z)
        return (rho > r_outer - thickness) & (rho < r_outer) & (np.abs(y) < 0.5 * height)
    if kind == "hollow_cylinder_shell":
        r_outer, r_inner, height = params
        rho = np.hypot(x, y)
        return (rho > r_inner) & (rho < r_outer) & (np.abs(z) < 0.5 * height)
    if kind == "capsule":
        r, half_length = params
        axis_point = np.stack([0 * x, np.clip(y, -half_length, half_length), 0 * z], 1)
        return np.asarray(np.linalg.norm(p - axis_point, axis=1) < r)
    if kind == "torus":
        big_r, r = params
        return np.hypot(np.hypot(x, z) - big_r, y) < r
    if kind == "cone":
        r0, r1, h = params
        return (np.abs(y) < h) & (np.hypot(x, z) < r0 + (r1 - r0) * (y + h) / (2 * h))
    if kind == "ellipsoid":
        return (x / params[0]) ** 2 + (y / params[1]) ** 2 + (z / params[2]) ** 2 < 1
    if kind == "superquadric":
        rx, ry, rz, e = params
        return np.abs(x / rx) ** e + np.abs(y / ry) ** e + np.abs(z / rz) ** e < 1
    raise ValueError(kind)


def patches_of(kind: str, params: Params) -> list[Patch]:
    if kind == "sphere":
        return ellipsoidal(params[0], params[0], params[0])
    if kind == "box":
        return box_patches(params[0], params[1], params[2])
    if kind == "hollow_cylinder":
        return tube_patches(params[0], params[0] - params[2], params[1], "y")
    if kind == "hollow_cylinder_shell":
        return tube_patches(params[0], params[1], params[2], "z")
    if kind == "capsule":
        return capsule_patches(params[0], params[1])
    if kind == "torus":
        return torus_patches(params[0], params[1])
    if kind == "cone":
        return cone_patches(params[0], params[1], params[2])
    if kind == "ellipsoid":
        return ellipsoidal(params[0], params[1], params[2])
    if kind == "superquadric":
        return ellipsoidal(params[0], params[1], params[2], params[3])
    raise ValueError(kind)


# ---- nearest surface points by minimisation ----------------------------------------------------

def nearest_on_patch(patch: Patch, p: Array, grid: int = 64, levels: int = 46) -> tuple[Array, Array]:
    """Nearest point of one patch to each point of p: dense sampling, then a compass search."""
    g = np.linspace(0.0, 1.0, grid)
    uu, vv = np.meshgrid(g, g, indexing="ij")
    samples = patch(uu.ravel(), vv.ravel())
    best = np.empty(len(p), dtype=int)
    for start in range(0, len(p), 256):
        chunk = p[start:start + 256]
        d2 = ((chunk[:, None, :] - samples[None, :, :]) ** 2).sum(axis=2)
        best[start:start + 256] = d2.argmin(axis=1)
    u, v = uu.ravel()[best], vv.ravel()[best]
    dist = np.linalg.norm(patch(u, v) - p, axis=1)
    step = 1.0 / (grid - 1)
    # A periodic parameter wraps around (its ends are the same points); the others stop at 0 and 1.
    def wrap(cyclic: bool) -> Callable[[Array], Array]:
        return (lambda w: w % 1.0) if cyclic else (lambda w: np.clip(w, 0.0, 1.0))

    wrap_u, wrap_v = wrap(patch.periodic[0]), wrap(patch.periodic[1])
    moves = [(1, 0), (-1, 0), (0, 1), (0, -1), (1, 1), (1, -1), (-1, 1), (-1, -1)]
    for _ in range(levels):
        for _ in range(50):  # moves at this step until none helps any point
            moved = False
            for du, dv in moves:
                cu, cv = wrap_u(u + du * step), wrap_v(v + dv * step)
                cd = np.linalg.norm(patch(cu, cv) - p, axis=1)
                better = cd < dist
                moved = moved or bool(better.any())
                u, v, dist = np.where(better, cu, u), np.where(better, cv, v), np.where(better, cd, dist)
            if not moved:
                break
        step *= 0.5
    return dist, patch(u, v)


def reference(kind: str, params: Params, p: Array) -> tuple[Array, Array]:
    """Signed distance to the solid and its gradient, from the nearest surface point."""
    first, *others = patches_of(kind, params)
    dist, nearest = nearest_on_patch(first, p)
    for patch in others:
        d, q = nearest_on_patch(patch, p)
        closer = d < dist
        dist, nearest = np.where(closer, d, dist), np.where(closer[:, None], q, nearest)
    sign = np.where(inside(kind, params, p), -1.0, 1.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        gradient = sign[:, None] * (p - nearest) / dist[:, None]
    return sign * dist, gradient


# ---- the module's answers ----------------------------------------------------------------------

def module_leaf(kind: geom.LeafKind, params: Params, p: Array, scale: float = 1.0) -> tuple[Array, Array]:
    s = SceneBuilder()
    root = s.add_leaf(kind, list(params), scale=scale)
    values, gradients = s.eval_root_grad(root, p)
    return values, gradients


def angle_degrees(a: Array, b: Array) -> Array:
    with np.errstate(invalid="ignore", divide="ignore"):
        cos = (a * b).sum(axis=1) / (np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1))
    return np.asarray(np.degrees(np.arccos(np.clip(cos, -1.0, 1.0))), dtype=np.float64)


def box_points(params_extent: ArrayLike, count: int, rng: np.random.Generator, margin: float = 1.5) -> Array:
    return rng.uniform(-1.0, 1.0, size=(count, 3)) * np.asarray(params_extent, dtype=np.float64) * margin


# ---- measurements ------------------------------------------------------------------------------

EXACT: dict[geom.LeafKind, tuple[Params, Extent]] = {  # kind: (params, half extents of its bounding box)
    "sphere": ((0.5,), (0.5, 0.5, 0.5)),
    "box": ((0.4, 0.25, 0.3), (0.4, 0.25, 0.3)),
    "hollow_cylinder": ((0.5, 0.8, 0.15), (0.5, 0.4, 0.5)),
    "hollow_cylinder_shell": ((0.5, 0.3, 0.8), (0.5, 0.5, 0.4)),
    "capsule": ((0.2, 0.3), (0.2, 0.5, 0.2)),
    "torus": ((0.4, 0.15), (0.55, 0.15, 0.55)),
    "cone": ((0.4, 0.15, 0.35), (0.4, 0.35, 0.4)),
}


def exactness(kind: geom.LeafKind, params: Params, extent: Extent, count: int,
              rng: np.random.Generator) -> Measured:
    """Largest |value - distance| outside and inside, largest gradient angle, value/distance outside."""
    p = box_points(extent, count, rng)
    ref, ref_grad = reference(kind, params, p)
    value, grad = module_leaf(kind, params, p)
    out, ins = ref > 0, ref < 0
    return {
        "outside": np.abs(value - ref)[out].max(), "inside": np.abs(value - ref)[ins].max(),
        "ratio_out": (value / ref)[out], "angle": angle_degrees(grad, ref_grad),
        "length": np.linalg.norm(grad, axis=1), "points": p, "ref": ref,
    }


def near_rims(params: Params, count: int, rng: np.random.Generator, reach: float = 1e-4) -> Array:
    """Outside points within `reach` of the cone's two rims (a rim of radius 0 is an apex)."""
    r0, r1, h = params
    rim = rng.integers(0, 2, count)
    radius, height = np.where(rim == 1, r1, r0), np.where(rim == 1, h, -h)
    # directions in the (rho, y) half-plane that leave the solid at the rim
    side = np.array([2 * h, -(r1 - r0)]) / math.hypot(2 * h, r1 - r0)  # outward normal of the side
    a_lo = np.where(rim == 1, math.atan2(side[1], side[0]), -0.5 * math.pi)
    a_hi = np.where(rim == 1, 0.5 * math.pi, math.atan2(side[1], side[0]))
    a = rng.uniform(a_lo, a_hi)
    d = rng.uniform(0.05, 1.0, count) * reach
    rho, y = radius + d * np.cos(a), height + d * np.sin(a)
    phi = rng.uniform(0, TAU, count)
    return np.stack([rho * np.cos(phi), y, rho * np.sin(phi)], axis=1)


def cone_rims(count: int, rng: np.random.Generator) -> tuple[float, float]:
    """Central differences near the rims and the apex of unit cones: worst angle, shortest length."""
    worst, shortest = 0.0, 1.0
    for params in [(0.4, 0.15, 0.35), (0.4, 0.0, 0.35)]:
        p = near_rims(params, count, rng)
        _, ref_grad = reference("cone", params, p)
        _, grad = module_leaf("cone", params, p)
        worst = max(worst, float(angle_degrees(grad, ref_grad).max()))
        shortest = min(shortest, float(np.linalg.norm(grad, axis=1).min()))
    return worst, shortest


def small_cone(count: int, rng: np.random.Generator) -> list[float]:
    """Share of outside points more than 1 degree off: a 1 mm cone by its parameters, and scaled."""
    unit = (1.0, 0.5, 1.0)
    p = box_points((1e-3, 1e-3, 1e-3), count, rng, margin=2.0)
    ref, ref_grad = reference("cone", tuple(1e-3 * x for x in unit), p)
    out = ref > 0
    shares = []
    for params, scale in [(tuple(1e-3 * x for x in unit), 1.0), (unit, 1e-3)]:
        _, grad = module_leaf("cone", params, p, scale)
        shares.append(float(np.mean(angle_degrees(grad, ref_grad)[out] > 1.0)))
    return shares


def sign_exact(kind: geom.LeafKind, params: Params, extent: Extent, count: int,
               rng: np.random.Generator) -> Measured:
    # Half the points in the bounding box, half close to the longest axis (x), where the
    # value is furthest from the depth.
    p = box_points(extent, count - count // 2, rng)
    near_axis = rng.uniform(-1.0, 1.0, size=(count // 2, 3)) * np.asarray(extent[:3]) * [1.0, 0.05, 0.05]
    p = np.concatenate([p, near_axis])
    ref, ref_grad = reference(kind, params, p)
    value, grad = module_leaf(kind, params, p)
    out, ins = ref > 0, ref < 0
    return {"sign": np.all((value < 0) == ins), "ratio_out": (value / ref)[out],
            "ratio_in": (value / ref)[ins], "angle_out": angle_degrees(grad, ref_grad)[out]}


def ellipsoid_centre() -> Array:
    s = SceneBuilder()
    root = s.add_leaf("ellipsoid", [0.7, 0.4, 0.3])
    return s.eval_root(root, np.array([[0.0, 0.0, 0.0], [1e-9, 0.0, 0.0]]))


def superquadric_below_one(count: int, rng: np.random.Generator) -> tuple[float, bool, Measured]:
    """e = 0.7, semi-axes 0.5, 0.4, 0.3: the value on the coordinate planes and outside."""
    params = (0.5, 0.4, 0.3, 0.7)
    on_axis = module_leaf("superquadric", params, np.array([[1.0, 0.0, 0.0]]))[0][0]
    plane = box_points((0.5, 0.4, 0.3), 200, rng)
    plane[rng.integers(0, 3, 200)[:, None] == np.arange(3)] = 0.0  # one coordinate 0 per point
    plane_values = module_leaf("superquadric", params, plane)[0]
    m = sign_exact("superquadric", params, (0.5, 0.4, 0.3), count, rng)
    return float(on_axis), bool(np.all(plane_values == 0.0)), m


def zero_gradient_core(e: float, count: int, rng: np.random.Generator) -> float:
    """Share of the superquadric's volume (semi-axes 1) where the gradient is exactly zero."""
    p = rng.uniform(-1.0, 1.0, size=(count, 3))
    value, grad = module_leaf("superquadric", (1.0, 1.0, 1.0, e), p)
    inside_points = inside("superquadric", (1.0, 1.0, 1.0, e), p)
    return float(np.mean(np.all(grad[inside_points] == 0.0, axis=1)))


def wrong_way(kind: geom.LeafKind, params: Params, extent: Extent, count: int,
              rng: np.random.Generator) -> tuple[float, Array]:
    """Share of the solid's volume where the gradient points against the distance gradient."""
    p = box_points(extent, count, rng, margin=1.0)
    ref, ref_grad = reference(kind, params, p)
    value, grad = module_leaf(kind, params, p)
    ins = ref < 0
    axis = np.array([0.0, 1.0, 0.0]) if kind == "hollow_cylinder" else np.array([0.0, 0.0, 1.0])
    s = SceneBuilder()
    root = s.add_leaf(kind, list(params))
    on_axis = s.eval_root(root, np.outer(np.linspace(-0.3, 0.3, 7), axis))
    return float(np.mean((grad * ref_grad).sum(axis=1)[ins] < 0)), on_axis


def principal_axes(samples: int, rng: np.random.Generator) -> tuple[float, float, float]:
    """Rotated ellipsoids whose two largest moments are 0.05 % to 0.8 % apart: closed forms against
    body_properties, the snapped axes against the exact ones."""
    a, c = 0.5, 0.3
    worst_mass, worst_angle, worst_rebuild = 0.0, 0.0, 0.0
    for gap in np.geomspace(5e-4, 8e-3, samples):
        b = a * math.sqrt((1 + gap) / (1 - gap))
        q = rng.normal(size=4)
        q /= np.linalg.norm(q)
        s = SceneBuilder()
        root = s.add_leaf("ellipsoid", [a, b, c], rotation=[float(v) for v in q])
        r = rotation_matrix(q)
        volume = 4.0 / 3.0 * math.pi * a * b * c
        exact = r @ np.diag([volume / 5 * (b * b + c * c), volume / 5 * (a * a + c * c),
                             volume / 5 * (a * a + b * b)]) @ r.T
        props = s.body_properties(root, lo=(-0.6, -0.6, -0.6), hi=(0.6, 0.6, 0.6))
        tensor = props["inertia_tensor"]
        worst_mass = max(worst_mass, abs(props["volume"] - volume) / volume,
                         float(np.linalg.norm(props["com"])) / 0.6,
                         float(np.linalg.norm(tensor - exact) / np.linalg.norm(exact)))
        axes = np.linalg.eigh(exact)[1]
        cosines = np.abs((axes * props["rotation"]).sum(axis=0))
        worst_angle = max(worst_angle, float(np.degrees(np.arccos(np.clip(cosines, 0, 1))).max()))
        rebuilt = props["rotation"] @ np.diag(props["principal"]) @ props["rotation"].T
        worst_rebuild = max(worst_rebuild, float(np.linalg.norm(rebuilt - tensor) / np.linalg.norm(tensor)))
        assert np.allclose(rotation_matrix(props["quat"]), props["rotation"], atol=1e-12)
    return worst_mass, worst_angle, worst_rebuild


def rotation_matrix(q: Sequence[float] | Array) -> Array:
    x, y, z, w = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


# ---- the accuracy page's section ---------------------------------------------------------------------

BEGIN, END = "<!-- leaf_accuracy.py: begin -->", "<!-- leaf_accuracy.py: end -->"


def measure(points: int, rng: np.random.Generator) -> Measured:
    m: Measured = {name: exactness(name, params, extent, points, rng) for name, (params, extent) in EXACT.items()}
    m["cone_rims"] = cone_rims(points // 4, rng)
    m["small_cone"] = small_cone(points, rng)
    m["ellipsoid"] = sign_exact("ellipsoid", (1.0, 0.1, 0.05), (1.0, 0.1, 0.05), points, rng)
    m["ellipsoid_centre"] = ellipsoid_centre()
    m["superquadric"] = sign_exact("superquadric", (0.5, 0.4, 0.3, 4.0), (0.5, 0.4, 0.3), points, rng)
    m["below_one"] = superquadric_below_one(points, rng)
    m["core"] = {e: zero_gradient_core(e, 50 * points, rng) for e in (2.0, 4.0, 8.0)}
    m["tube_full"] = wrong_way("hollow_cylinder", (0.5, 1.0, 0.5), (0.5, 0.5, 0.5), points, rng)
    m["tube_over"] = wrong_way("hollow_cylinder", (0.5, 1.0, 0.7), (0.5, 0.5, 0.5), points, rng)
    m["shell_solid"] = wrong_way("hollow_cylinder_shell", (0.5, 0.0, 1.0), (0.5, 0.5, 0.5), points, rng)
    m["axes"] = principal_axes(max(4, points // 200), rng)
    return m


def section(m: Measured, points: int) -> str:
    closed = max(m[k]["angle"].max() for k in ("sphere", "box", "hollow_cylinder", "capsule", "torus"))
    exact_err = max(max(m[k]["outside"], m[k]["inside"]) for k in EXACT if k != "hollow_cylinder_shell")
    shell = m["hollow_cylinder_shell"]
    ell, sq, (zero_at, zero_planes, below) = m["ellipsoid"], m["superquadric"], m["below_one"]
    centre = m["ellipsoid_centre"]
    rim_angle, rim_length = m["cone_rims"]
    by_params, scaled = m["small_cone"]
    full_share, full_axis = m["tube_full"]
    over_share, over_axis = m["tube_over"]
    shell_share, shell_axis = m["shell_solid"]
    mass, axes_angle, rebuild = m["axes"]
    core = m["core"]
    def pct(x: float) -> str:
        return f"{100 * x:.1f} %"

    rows = [
        ("sphere, box, capsule, hollow_cylinder (thickness < rOuter), torus (r ≤ R)",
         f"exact (within {exact_err:.0e})", "exact", f"closed form, unit, within {closed:.0e} degrees", "see below"),
        ("cone", "exact", "exact",
         f"central differences, step 1e-4 in the leaf's units: within {m['cone']['angle'].max():.0e} degrees "
         f"away from rims; within 1e-4 of a rim or apex up to {rim_angle:.0f} degrees off, length down to "
         f"{rim_length:.2f}", "a small cone: author it at unit size and scale it (below)"),
        ("hollow_cylinder_shell (0 < rInner < rOuter)",
         f"a lower bound: value/distance from {shell['ratio_out'].min():.2f} (near the rims) to 1",
         "exact", f"the normal of the face whose term is the value: up to {shell['angle'].max():.0f} degrees "
         "from the distance gradient outside near the rims", f"rInner = 0: {pct(shell_share)} wrong way (below)"),
        ("ellipsoid (1, 0.1, 0.05)",
         f"a lower bound: value/distance from {ell['ratio_out'].min():.2f} to {ell['ratio_out'].max():.4f}",
         f"sign only: \\|value\\| up to {ell['ratio_in'].max():.1f}x the depth (near the long axis)",
         f"central differences of the value, not the distance gradient: up to "
         f"{ell['angle_out'].max():.0f} degrees from it outside",
         f"value jumps at the centre: {centre[0]:g} at the origin, {centre[1]:g} at 1e-9 along x "
         "(semi-axes 0.7, 0.4, 0.3)"),
        ("superquadric (0.5, 0.4, 0.3, e = 4)",
         f"a lower bound: value/distance from {sq['ratio_out'].min():.2f} to {sq['ratio_out'].max():.4f}",
         f"sign only: \\|value\\| up to {sq['ratio_in'].max():.1f}x the depth",
         f"central differences of the value; exactly 0 in the clamped core: {pct(core[2.0])} of the volume "
         f"at e = 2, {pct(core[4.0])} at e = 4, {pct(core[8.0])} at e = 8 (semi-axes 1)",
         f"e < 1 (below): 0 on the coordinate planes, up to {below['ratio_out'].max():.2f}x the distance outside"),
    ]
    lines = [BEGIN, "",
             "| kind | outside | inside | gradient | degenerate parameters |", "|---|---|---|---|---|"]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    lines += [
        "",
        f"Measured by `examples/leaf_accuracy.py` ({points} points per solid in a box 1.5 times its bounds):",
        "the nearest surface point by minimising the distance over each surface's parametrisation,",
        "the sign from the solid's own definition, the gradient of the distance as the unit vector from",
        "that nearest point; masses against the closed forms of rotated ellipsoids. The test",
        "`tests/python/test_leaf_accuracy.py` keeps these claims true on smaller samples. Where the",
        "docstrings are loose:",
        "",
        "- **Sign-exact means sign only.** `add_leaf`'s docstring calls the ellipsoid and the superquadric",
        "  a \"BOUND\": outside they are lower bounds of the distance, but inside only the sign is right",
        f"  (\\|value\\| up to {ell['ratio_in'].max():.0f}x the depth for the ellipsoid 1, 0.1, 0.05), and the",
        f"  ellipsoid's value jumps at its centre ({centre[0]:g} at the origin, {centre[1]:g} at 1e-9 along x",
        "  for semi-axes 0.7, 0.4, 0.3). Feed them to a contact model as a sign, not as a depth.",
        f"- **Superquadric with e < 1** (0.5, 0.4, 0.3, e = 0.7): the value is {zero_at:g} on the three",
        "  coordinate planes, inside and outside alike (at (1, 0, 0), 0.5 outside, it is 0), and",
        f"  elsewhere outside it exceeds the distance by up to {below['ratio_out'].max():.2f}x; its sign is still",
        "  right. At any e the gradient is exactly zero in the core where the value is clamped to minus",
        "  the smallest semi-axis.",
        "- **Central-difference gradients** (cone, ellipsoid, superquadric) use a fixed step of 1e-4 in",
        f"  the leaf's own units. Within 1e-4 of a cone's rim or apex they are up to {rim_angle:.0f} degrees off",
        f"  with length down to {rim_length:.2f}. A 1 mm cone (radii 1 and 0.5 mm, half height 1 mm) authored",
        f"  by its parameters has {pct(by_params)} of its outside points (in a box twice its size) more than 1",
        f"  degree off; the same cone authored at unit size with `scale=1e-3` has {pct(scaled)}: **author",
        "  small parts at unit size and scale them**, so the step is small against the part.",
        f"- **Tubes whose bore closes.** hollow_cylinder with thickness = rOuter (0.5, 1, 0.5) is 0 along",
        f"  its axis inside the solid, and its gradient points inwards (against the distance gradient) in",
        f"  {pct(full_share)} of the volume; with thickness > rOuter (0.5, 1, 0.7) the axis value is",
        f"  {over_axis[0]:g} against a depth of 0.5 and {pct(over_share)} points the wrong way.",
        f"  hollow_cylinder_shell with rInner = 0 (0.5, 0, 1) is 0 on its axis and {pct(shell_share)} of",
        "  its gradients point the wrong way. For a solid cylinder, a cone with equal radii is exact.",
        "- **Principal axes.** The closed forms hold: volume, centre of mass and inertia tensor of",
        f"  rotated ellipsoids within {mass:.0e} at the defaults, `quat` the same rotation as `rotation`.",
        "  But when two moments lie within 1 % of the largest, `rotation` snaps their axes to a",
        "  canonical choice (the projections of the coordinate axes) even though the moments differ:",
        f"  with gaps of 0.05 % to 0.8 % the snapped axes were up to {axes_angle:.0f} degrees from the exact",
        f"  ones, and R diag(principal) Rᵀ differed from `inertia_tensor` by up to {rebuild:.1e} of its",
        "  norm. For dynamics with such a body (nearly symmetric but not exactly), use `inertia_tensor`",
        "  itself, or diagonalise it with `numpy.linalg.eigh`; `rotation` and `principal` are exact when",
        "  the moments are apart by more than 1 % or exactly equal.",
        "", END,
    ]
    return "\n".join(lines)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--points", type=int, default=2000)
    parser.add_argument("--page", help="rewrite the section between the markers in this file (docs/accuracy.md)")
    args = parser.parse_args()
    text = section(measure(args.points, np.random.default_rng(2024)), args.points)
    print(text)
    if args.page:
        with open(args.page, encoding="utf-8") as f:
            readme = f.read()
        start, end = readme.index(BEGIN), readme.index(END) + len(END)
        with open(args.page, "w", encoding="utf-8") as f:
            f.write(readme[:start] + text + readme[end:])


if __name__ == "__main__":
    main()
