"""The leaves' surfaces in their own frames, as faces: the nearest point of a face to a batch
of points ("feet"), and each face's smooth piece (an implicit function whose zero set holds the
face) with its gradient and Hessian, for the seams where faces of different leaves meet.

Faces follow the formulas of sdf/leaves/formulas.h: a box has six rectangles; the tubes and the
cone are solids of revolution whose faces are the segments of their profile in the meridian
half-plane (rho >= 0), each turned about the axis (an annulus, a cylinder or a cone); sphere,
capsule and torus have one smooth face each; the ellipsoid and the superquadric one face
|x/rx|^e + |y/ry|^e + |z/rz|^e = 1 (e = 2 for the ellipsoid), whose feet are found by Newton's
method on the nearest-point conditions.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

Array = NDArray[np.float64]
Mask = NDArray[np.bool_]

# Face kinds.
RECTANGLE, REVOLVED, SPHERE, CAPSULE, TORUS, QUADRIC = range(6)
_TINY = 1e-300


@dataclass(frozen=True)
class Face:
    """One face of a leaf in the leaf's own frame.

    RECTANGLE: params (axis, sign, hx, hy, hz), the face sign * x[axis] = h[axis] of the box.
    REVOLVED: params (axis, rho0, h0, rho1, h1), the segment from (rho0, h0) to (rho1, h1) of
    the meridian half-plane (rho the distance from the axis, h the coordinate along it) turned
    about the axis (1 for y, 2 for z).
    SPHERE (r,), CAPSULE (r, halfLength), TORUS (R, r): the leaf's whole surface.
    QUADRIC (rx, ry, rz, e): |x/rx|^e + |y/ry|^e + |z/rz|^e = 1, radii positive.
    """

    kind: int
    params: tuple[float, ...]


def faces(kind: int, p: tuple[float, ...]) -> tuple[Face, ...]:
    """The faces of a leaf of kind `kind` (1 to 9) with parameters `p`: none when its solid
    is empty or its value is not finite (NaN parameters, a zero radius), or fills all space."""
    if not all(math.isfinite(v) for v in p[:4]):
        return ()
    if kind == 1:
        return (Face(SPHERE, (p[0],)),) if p[0] > 0 else ()
    if kind == 3:
        h = p[:3]
        if min(h) <= 0:
            return ()
        return tuple(Face(RECTANGLE, (float(axis), float(sign), *h)) for axis in range(3) for sign in (1.0, -1.0))
    if kind == 2:  # y axis: radii from rOuter - thickness to rOuter
        r_outer, height, thickness = p[:3]
        return _tube(1, r_outer - thickness, r_outer, 0.5 * height) if thickness > 0 and height > 0 else ()
    if kind == 4:  # z axis: radii from rInner to rOuter
        r_outer, r_inner, height = p[:3]
        return _tube(2, r_inner, r_outer, 0.5 * height) if height > 0 and r_inner < r_outer else ()
    if kind == 5:
        return (Face(CAPSULE, (p[0], p[1])),) if p[0] > 0 else ()
    if kind == 6:
        big, r = p[:2]
        return (Face(TORUS, (big, r)),) if r > 0 and big + r > 0 else ()
    if kind == 7:
        return _cone(p[0], p[1], p[2])
    if kind == 8:
        radii = p[:3]
        return (Face(QUADRIC, (abs(radii[0]), abs(radii[1]), abs(radii[2]), 2.0)),) if 0.0 not in radii else ()
    if kind == 9:
        return (Face(QUADRIC, (p[0], p[1], p[2], p[3])),) if min(p[:3]) > 0 and p[3] > 0 else ()
    return ()


def _tube(axis: int, r_inner: float, r_outer: float, half: float) -> tuple[Face, ...]:
    """The faces of the rectangle [max(r_inner, 0), r_outer] x [-half, half] of the meridian
    half-plane: no inner wall when the bore is closed."""
    if not r_outer > 0:
        return ()
    inner = max(r_inner, 0.0)
    a = float(axis)
    segments = [(a, r_outer, -half, r_outer, half), (a, inner, half, r_outer, half), (a, inner, -half, r_outer, -half)]
    if r_inner > 0:
        segments.append((a, r_inner, -half, r_inner, half))
    return tuple(Face(REVOLVED, s) for s in segments)


def _cone(r_bottom: float, r_top: float, half: float) -> tuple[Face, ...]:
    """Bottom disc at y = -half, top disc at y = +half and the side between their rims, clipped
    to rho >= 0 (a negative radius puts the apex between the ends)."""
    if not (half > 0 and max(r_bottom, r_top) > 0):
        return ()
    found = []
    if r_bottom > 0:
        found.append(Face(REVOLVED, (1.0, 0.0, -half, r_bottom, -half)))
    if r_top > 0:
        found.append(Face(REVOLVED, (1.0, 0.0, half, r_top, half)))
    (r0, y0), (r1, y1) = (r_bottom, -half), (r_top, half)
    if r0 < 0:  # the side reaches the axis at y0 + (y1 - y0) * t with rho = 0
        y0, r0 = y0 + (y1 - y0) * (-r0) / (r1 - r0), 0.0
    elif r1 < 0:
        y1, r1 = y1 + (y0 - y1) * (-r1) / (r0 - r1), 0.0
    found.append(Face(REVOLVED, (1.0, r0, y0, r1, y1)))
    return tuple(found)


# ---- meridian coordinates ---------------------------------------------------------------------------

def _meridian(x: Array, axis: int) -> tuple[Array, Array, Array]:
    """rho, the coordinate along the axis, and the radial unit vector (x's direction across the
    axis; +x on the axis)."""
    radial = x.copy()
    radial[:, axis] = 0.0
    rho = np.sqrt(np.einsum("ij,ij->i", radial, radial))
    on_axis = rho <= _TINY
    u = radial / np.where(on_axis, 1.0, rho)[:, None]
    u[on_axis] = 0.0
    u[on_axis, 0] = 1.0
    return rho, x[:, axis].copy(), u


def _from_meridian(rho: Array, h: Array, u: Array, axis: int) -> Array:
    q = u * rho[:, None]
    q[:, axis] = h
    return q


def _segment_foot(a: tuple[float, float], b: tuple[float, float], rho: Array, h: Array) -> tuple[Array, Array]:
    da, dh = b[0] - a[0], b[1] - a[1]
    length2 = da * da + dh * dh
    t = np.clip(((rho - a[0]) * da + (h - a[1]) * dh) / length2, 0.0, 1.0) if length2 > 0 else np.zeros_like(rho)
    return a[0] + t * da, a[1] + t * dh


# ---- feet -------------------------------------------------------------------------------------------

def feet(face: Face, x: Array) -> list[tuple[Array, NDArray[np.bool_]]]:
    """Points of the closed face nearest to each row of x (local frame), each with whether it
    is known to be the nearest of the face: one entry for every face but the quadric, which
    gives the feet of several starts (the nearest point inside it may be one of several local
    minima) and certifies the ones that are nearest."""
    k, p = face.kind, face.params
    ones = np.ones(len(x), dtype=bool)
    if k == RECTANGLE:
        axis, sign, h = int(p[0]), p[1], np.array(p[2:5])
        q = np.clip(x, -h, h)
        q[:, axis] = sign * h[axis]
        return [(q, ones)]
    if k == REVOLVED:
        axis = int(p[0])
        rho, h, u = _meridian(x, axis)
        frho, fh = _segment_foot((p[1], p[2]), (p[3], p[4]), rho, h)
        return [(_from_meridian(frho, fh, u, axis), ones)]
    if k == SPHERE:
        n = np.sqrt(np.einsum("ij,ij->i", x, x))
        d = np.where(n > _TINY, n, 1.0)
        q = x * (p[0] / d)[:, None]
        q[n <= _TINY] = (p[0], 0.0, 0.0)
        return [(q, ones)]
    if k == CAPSULE:
        r, half = p
        centre = np.zeros_like(x)
        centre[:, 1] = np.clip(x[:, 1], -half, half) if half >= 0 else half
        w = x - centre
        n = np.sqrt(np.einsum("ij,ij->i", w, w))
        q = centre + w * (r / np.where(n > _TINY, n, 1.0))[:, None]
        q[n <= _TINY] = centre[n <= _TINY] + (r, 0.0, 0.0)
        return [(q, ones)]
    if k == TORUS:
        return [(_torus_foot(p[0], p[1], x), ones)]
    return _quadric_feet(p[:3], p[3], x)


def _torus_foot(big: float, r: float, x: Array) -> Array:
    """The nearest point of the circle of radius r about (big, 0) in the meridian half-plane,
    its part at rho >= 0 only (the ends of that arc lie on the axis when big < r)."""
    rho, y, u = _meridian(x, 1)
    wr, wy = rho - big, y
    n = np.sqrt(wr * wr + wy * wy)
    ok = n > _TINY
    frho = np.where(ok, big + r * wr / np.where(ok, n, 1.0), big + r)
    fy = np.where(ok, r * wy / np.where(ok, n, 1.0), 0.0)
    if big < r:  # the arc ends on the axis at y = +-sqrt(r^2 - big^2)
        end = math.sqrt(r * r - big * big)
        beyond = frho < 0
        frho = np.where(beyond, 0.0, frho)
        fy = np.where(beyond, np.where(y >= 0, end, -end), fy)
    return _from_meridian(frho, fy, u, 1)


# ---- the quadric's feet: Newton's method on the nearest-point conditions ---------------------------

_NEWTON_STEPS = 40


def _ipow(s: Array, e: float) -> Array:
    """s ** e, by products when e is a small whole number (pow costs some 30 products)."""
    if e == int(e) and 1 <= e <= 16:
        k = int(e)
        result: Array | None = None
        square = s
        while k:
            if k & 1:
                result = square if result is None else result * square
            k >>= 1
            if k:
                square = square * square
        assert result is not None
        return result
    if e == 0:
        return np.ones_like(s)
    return np.asarray(s ** e)


def _root_e(t: Array, e: float) -> Array:
    """t ** (1 / e), by square roots when e is 2, 4 or 8."""
    if e in (2.0, 4.0, 8.0):
        for _ in range(int(round(math.log2(e)))):
            t = np.sqrt(t)
        return t
    return np.asarray(t ** (1.0 / e))


def _powers(q: Array, a: Array, e: float) -> tuple[Array, Array]:
    """F's gradient and Hessian diagonal at q >= 0, a the radii; q is (n, 3), or (3, n) with
    a given as a column."""
    s = q / a
    if e == 2.0:
        return 2.0 * s / a, np.broadcast_to(2.0 / (a * a), q.shape)
    s = np.maximum(s, 1e-150)
    se2 = _ipow(s, e - 2.0) if e >= 3.0 else np.asarray(s ** (e - 2.0))
    return (e / a) * se2 * s, (e * (e - 1.0) / (a * a)) * se2


def _f(y: Array, a: Array, e: float, axis: int = 1) -> Array:
    return np.asarray(_ipow(y / a, e).sum(axis=axis))


# The quadric's feet work on the three coordinates as rows of a (3, n) array, radii as a column.

# The rows are named one by one: the type checker resolves nested ufunc calls on indexed
# arrays by trying every pairing of their overloads, which takes it minutes.
def _largest_row(v: Array) -> Array:
    x: Array = v[0]
    y: Array = v[1]
    z: Array = v[2]
    return np.maximum(np.maximum(x, y), z)


def _smallest_row(v: Array) -> Array:
    x: Array = v[0]
    y: Array = v[1]
    z: Array = v[2]
    return np.minimum(np.minimum(x, y), z)


def _retract(q: Array, a: Array, e: float) -> Array:
    """The point of the surface on the ray from the centre through q (q != 0, q >= 0), scaled
    so that F's powers cannot overflow."""
    s = q / a
    m = _largest_row(s)
    total = _ipow(s / m, e).sum(axis=0)
    return np.asarray(q * (1.0 / (m * _root_e(total, e))))


def _axis_start(y: Array, a: Array, e: float, axis: int) -> Array:
    """Where the ray from y along +axis leaves the solid (y inside)."""
    s = _ipow(y / a, e)
    rest = np.maximum(1.0 - (s.sum(axis=0) - s[axis]), 0.0)
    q = y.copy()
    q[axis] = a[axis, 0] * _root_e(rest, e)
    return q


def _settled(y: Array, q: Array, g: Array, h: Array, accuracy: float, floor: float) -> tuple[Array, Array, Array, Mask]:
    """At surface points q of the points y: the multiplier nu of y - q = nu * grad F, the
    tangential residual r = nu * grad F - (y - q), 1 + nu * curvature along each axis, and
    whether q is near enough to the foot. A residual r puts q about r^2 / (2 distance (1 + nu
    curvature)) farther than the foot: below `accuracy`, and below a thousandth of the distance."""
    diff = y - q
    nu = (g * diff).sum(axis=0) / (g * g).sum(axis=0)
    r = nu * g - diff
    rr = (r * r).sum(axis=0)
    away = (diff * diff).sum(axis=0)
    d = 1.0 + nu * h
    flat = np.maximum(_smallest_row(d), 1e-6)
    done = (rr * rr <= (2.0 * accuracy * flat) ** 2 * away) & (rr <= 1e-4 * away) | (rr <= floor)
    return nu, r, d, done


def _newton(y: Array, q: Array, a: Array, e: float, accuracy: float) -> tuple[Array, Array, Mask]:
    """Newton's method from the surface point q (positive octant) towards the nearest point
    of the surface to y, every iterate brought back onto the surface along its ray, a step
    halved (up to four times) where it would move away from y. Returns the last iterate (or
    the start, where that is nearer), the multiplier nu there and whether it settled."""
    floor = (1e-13 * float(a.max())) ** 2
    result = q.copy()
    index = np.arange(y.shape[1])
    qq, yy = q, y
    for _ in range(_NEWTON_STEPS):
        g, h = _powers(qq, a, e)
        nu, r, d, done = _settled(yy, qq, g, h, accuracy, floor)
        finished = int(np.count_nonzero(done))
        if finished and (8 * finished >= done.size or finished == done.size):
            result[:, index[done]] = qq[:, done]
            keep = ~done
            index, qq, yy, g, d, r = index[keep], qq[:, keep], yy[:, keep], g[:, keep], d[:, keep], r[:, keep]
            if index.size == 0:
                break
        d = np.maximum(d, 1e-3)  # a step downhill where the Lagrangian's Hessian is not positive
        gd = g / d
        dnu = -(gd * r).sum(axis=0) / (gd * g).sum(axis=0)
        step = (r + g * dnu) / d
        moved = _retract(np.maximum(qq - step, 0.0) + 1e-300, a, e)
        before = ((yy - qq) ** 2).sum(axis=0)
        worse = np.flatnonzero(((yy - moved) ** 2).sum(axis=0) > before * (1 + 1e-12))
        for _ in range(4):  # overshooting (a strongly curved part of the surface): shorter steps
            if worse.size == 0:
                break
            step[:, worse] *= 0.5
            shorter: Array = qq[:, worse] - step[:, worse]
            moved[:, worse] = _retract(np.maximum(shorter, 0.0) + 1e-300, a, e)
            worse = worse[((yy[:, worse] - moved[:, worse]) ** 2).sum(axis=0) > before[worse] * (1 + 1e-12)]
        qq = moved
    result[:, index] = qq
    back = ((result - y) ** 2).sum(axis=0) > ((q - y) ** 2).sum(axis=0)
    result[:, back] = q[:, back]
    g, h = _powers(result, a, e)
    nu, _, _, done = _settled(y, result, g, h, accuracy, floor)
    return result, nu, done


def _start(y: Array, a: Array, e: float) -> Array:
    """A surface point near the foot of y: y moved by one Newton step on F along F's gradient
    (for y near the surface, within the square of its distance of the foot), then brought onto
    the surface along its ray; the centre goes to the end of the shortest axis."""
    g, _ = _powers(y, a, e)
    f = _f(y, a, e, axis=0)
    moved = np.maximum(y - (f - 1.0) / np.maximum((g * g).sum(axis=0), 1e-300) * g, 0.0)
    lost = ~(moved > 0).any(axis=0)
    moved[:, lost] = y[:, lost]
    centre = ~(moved > 0).any(axis=0)
    start = np.empty_like(y)
    start[:, ~centre] = _retract(moved[:, ~centre] + 1e-300, a, e)
    start[:, centre] = _axis_start(y[:, centre], a, e, int(np.argmin(a)))
    return start


def _certified_inside(y: Array, q: Array, nu: Array, a: Array, e: float) -> NDArray[np.bool_]:
    """Whether the foot q of an inside point y is the nearest point of the surface: the
    Lagrangian |x - y|^2 / 2 + nu (F(x) - 1) is convex over the ball of radius |y - q| about y
    (where any nearer point would lie) when |nu| times F's largest curvature there is at most 1
    (the solid convex, e >= 1)."""
    if e < 1.0:
        return np.zeros(y.shape[1], dtype=bool)
    r = np.sqrt(((y - q) ** 2).sum(axis=0))
    reach = np.minimum(a, y + r) if e >= 2.0 else np.maximum(y - r, 0.0)
    with np.errstate(divide="ignore", over="ignore", invalid="ignore"):
        curvature = e * (e - 1.0) * (reach / a) ** (e - 2.0) / (a * a)
        return np.asarray((-nu * curvature.max(axis=0) <= 0.99) & np.isfinite(curvature).all(axis=0))


_QUADRIC_CHUNK = 1 << 16  # points per pass: the arrays of a pass stay in the processor's caches


def _quadric_feet(radii: tuple[float, ...], e: float, x: Array) -> list[tuple[Array, NDArray[np.bool_]]]:
    """The feet of four starts (the first from near the foot, the others where the rays along
    the axes leave the solid, tried only where the first is not certified), with whether each
    is certified as the nearest point of the surface."""
    if len(x) == 0:
        return [(np.zeros((0, 3)), np.zeros(0, dtype=bool))] * 4
    a = np.array(radii, dtype=np.float64)[:, None]
    tol = 1e-9 * float(a.max())  # of the distances
    found: list[list[tuple[Array, NDArray[np.bool_]]]] = []
    for begin in range(0, len(x), _QUADRIC_CHUNK):
        part = x[begin:begin + _QUADRIC_CHUNK]
        sign = np.where(part < 0, -1.0, 1.0)
        y = np.ascontiguousarray(np.abs(part).T)
        outside = _f(y, a, e, axis=0) >= 1.0
        q, nu, settled = _newton(y, _start(y, a, e), a, e, tol)
        # Outside a convex solid (e >= 1) a foot whose normal points at y is the nearest point.
        certified = settled & np.where(outside, (e >= 1.0) & (nu >= 0), _certified_inside(y, q, nu, a, e))
        chunk = [(q.T * sign, certified)]
        doubt = np.flatnonzero(~certified)
        for axis in range(3):
            other = q.copy()
            good = np.zeros(y.shape[1], dtype=bool)
            if doubt.size:
                start = _axis_start(y[:, doubt], a, e, axis)
                far = outside[doubt]
                start[:, far] = 0.0  # outside (not settled, or e < 1): the axis's tip
                start[axis, far] = a[axis, 0]
                other[:, doubt], nu_d, settled_d = _newton(y[:, doubt], start, a, e, tol)
                good[doubt] = settled_d & np.where(far, (e >= 1.0) & (nu_d >= 0),
                                                   _certified_inside(y[:, doubt], other[:, doubt], nu_d, a, e))
            chunk.append((other.T * sign, good))
        found.append(chunk)
    return [(np.concatenate([c[k][0] for c in found]), np.concatenate([c[k][1] for c in found]))
            for k in range(4)]


# ---- pieces: the smooth surface through each face ---------------------------------------------------

def piece(face: Face, x: Array) -> tuple[Array, Array, Array]:
    """The value, gradient and Hessian at x (local frame) of a smooth function whose zero set
    holds the face: the face's plane, cylinder, cone, sphere, capsule, torus or quadric."""
    k, p = face.kind, face.params
    n = len(x)
    hess = np.zeros((n, 3, 3))
    if k == RECTANGLE:
        axis, sign = int(p[0]), p[1]
        grad = np.zeros((n, 3))
        grad[:, axis] = sign
        return sign * x[:, axis] - p[2 + axis], grad, hess
    if k == REVOLVED:
        axis = int(p[0])
        rho, h, u = _meridian(x, axis)
        dr, dh = p[3] - p[1], p[4] - p[2]
        length = math.hypot(dr, dh)
        nr, nh = dh / length, -dr / length  # a unit normal of the segment's line
        value = nr * (rho - p[1]) + nh * (h - p[2])
        grad = nr * u
        grad[:, axis] += nh
        if nr != 0.0:
            across = np.eye(3)
            across[axis, axis] = 0.0
            hess = nr * (across - u[:, :, None] * u[:, None, :]) / np.maximum(rho, 1e-12)[:, None, None]
        return value, grad, hess
    if k in (SPHERE, CAPSULE):
        centre = np.zeros_like(x)
        inner = np.zeros(n, dtype=bool)
        if k == CAPSULE:
            half = p[1]
            centre[:, 1] = np.clip(x[:, 1], -half, half) if half >= 0 else half
            inner = (np.abs(x[:, 1]) < half) if half >= 0 else inner
        w = x - centre
        d = np.maximum(np.sqrt(np.einsum("ij,ij->i", w, w)), 1e-12)
        grad = w / d[:, None]
        hess = np.eye(3) - grad[:, :, None] * grad[:, None, :]
        hess[inner, 1, :] = 0.0
        hess[inner, :, 1] = 0.0
        return d - p[0], grad, hess / d[:, None, None]
    if k == TORUS:
        big, r = p
        rho, y, u = _meridian(x, 1)
        wr, wy = rho - big, y
        d = np.maximum(np.sqrt(wr * wr + wy * wy), 1e-12)
        grad = u * (wr / d)[:, None]
        grad[:, 1] += wy / d
        across = np.eye(3)
        across[1, 1] = 0.0
        turn = across - u[:, :, None] * u[:, None, :]  # the azimuthal direction's projector
        hess = (np.eye(3) - grad[:, :, None] * grad[:, None, :]
                - (big / np.maximum(rho, 1e-12))[:, None, None] * turn) / d[:, None, None]
        return d - r, grad, hess
    a = np.array(p[:3])
    e = p[3]
    signs = np.where(x < 0, -1.0, 1.0)
    y = np.abs(x)
    g, h = _powers(y, a, e)
    hess[:, [0, 1, 2], [0, 1, 2]] = h
    return _f(y, a, e) - 1.0, g * signs, hess
