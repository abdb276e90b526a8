"""A reference decoder: evaluates a scene from its four encoded arrays alone, with NumPy.

For people who write a solver that takes `SceneBuilder.encode()`: this file reads nothing
but `node_ints`, `node_reals`, `inst_ints` and `inst_reals` (their layout is in
docs/encoding.md) and gives the values of `eval_root` and `eval` bit for bit, with the
same formulas, the same grouping of every operation and the same rules for NaN. The one
exception is the superquadric's power function: NumPy's `np.power` may differ from the C
library's `pow` in the last bit; pass `power=` to use another one.

    encoding = scene.encode()
    values = eval_root(encoding, root, points)   # as scene.eval_root(root, points)
    world = eval_scene(encoding, points)          # as scene.eval(points)

Each node is evaluated for all points at once, one NumPy operation at a time.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence

import numpy as np
from numpy.typing import NDArray

Values = NDArray[np.float64]  # one value per point
Number = Values | float  # per point, or one for all points
Points3 = tuple[Number, Number, Number]  # x, y, z
Power = Callable[[Values, float], Values]
Encoding = tuple[NDArray[np.int32], NDArray[np.float64], NDArray[np.int32], NDArray[np.float64]]

FAR = 1e9          # a failed walk, an unknown leaf kind, a scene without instances
MAX_FRAMES = 16    # nodes on one path from the root to a leaf, both included
UNION, INTERSECTION, DIFFERENCE = 32, 33, 34  # kinds below 32 are leaves
NODE_INTS, NODE_REALS, INST_INTS, INST_REALS = 3, 16, 2, 18


class WalkFailed(Exception):
    """A child index outside the node array, or a path longer than MAX_FRAMES nodes."""


def min_num(a: Number, b: Number) -> Values:
    """The smaller of a and b; a NaN operand yields the other one; equal operands give a."""
    return np.where(a != a, b, np.where(b < a, b, a))


def max_num(a: Number, b: Number) -> Values:
    """The larger of a and b; a NaN operand yields the other one; equal operands give a."""
    return np.where(a != a, b, np.where(b > a, b, a))


def clamp(v: Number, lo: float, hi: float) -> Values:
    return min_num(max_num(v, lo), hi)


def length(*c: Number) -> Values:
    acc = c[0] * c[0]
    for x in c[1:]:
        acc = acc + x * x
    return np.asarray(np.sqrt(acc), dtype=np.float64)


def rotate(q: Sequence[float], v: Points3) -> Points3:
    """v rotated by the quaternion q = (x, y, z, w)."""
    qx, qy, qz, qw = q
    x, y, z = v
    tx = (qy * z - qz * y) * 2.0
    ty = (qz * x - qx * z) * 2.0
    tz = (qx * y - qy * x) * 2.0
    return ((x + tx * qw) + (qy * tz - qz * ty),
            (ty * qw + y) + (qz * tx - qx * tz),
            (tz * qw + z) + (qx * ty - qy * tx))


def to_local(transform: Sequence[float], v: Points3) -> Points3:
    """Points v of the enclosing frame in the frame of transform = (tx, ty, tz, qx, qy, qz, qw, s)."""
    t, q, s = transform[0:3], transform[3:7], transform[7]
    inv = 1.0 / s
    d = (v[0] - t[0], v[1] - t[1], v[2] - t[2])
    r = rotate((-q[0], -q[1], -q[2], q[3]), d)
    return r[0] * inv, r[1] * inv, r[2] * inv


def leaf(kind: int, p: Sequence[float], v: Points3, power: Power = np.power) -> Values:
    """Signed distance of leaf `kind` with parameters p[0..7] at local points v = (x, y, z)."""
    x, y, z = v
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        if kind == 1:  # sphere: r
            return length(x, y, z) - p[0]
        if kind == 2:  # hollow_cylinder about y: rOuter, height, thickness
            rho = length(x, z)
            t = 0.5 * p[2]
            dr = np.abs(rho - (p[0] - t)) - t
            dy = np.abs(y) - 0.5 * p[1]
            return length(max_num(dr, 0.0), max_num(dy, 0.0)) + min_num(max_num(dr, dy), 0.0)
        if kind == 3:  # box: half extents
            qx, qy, qz = np.abs(x) - p[0], np.abs(y) - p[1], np.abs(z) - p[2]
            outside = length(max_num(qx, 0.0), max_num(qy, 0.0), max_num(qz, 0.0))
            return outside + min_num(max_num(qx, max_num(qy, qz)), 0.0)
        if kind == 4:  # hollow_cylinder_shell about z: rOuter, rInner, height
            rho = length(x, y)
            ends, inner, outer = np.abs(z) - 0.5 * p[2], p[1] - rho, rho - p[0]
            walls = np.where(inner > outer, inner, outer)
            return np.where(ends > walls, ends, walls)
        if kind == 5:  # capsule along y: r, halfLength
            yc = clamp(y, -p[1], p[1])
            return length(x, y - yc, z) - p[0]
        if kind == 6:  # torus about y: R, r
            return length(length(x, z) - p[0], y) - p[1]
        if kind == 7:  # cone about y: rBottom, rTop, halfHeight
            r0, r1, h = p[0], p[1], p[2]
            rho = length(x, z)
            rc = np.where(y < 0.0, r0, r1)
            cax, cay = rho - min_num(rho, rc), np.abs(y) - h
            kx, ky = r1 - r0, 2.0 * h
            den = kx * kx + ky * ky
            den = den if den > 0.0 else 1.0
            s = clamp(((r1 - rho) * kx + (h - y) * ky) / den, 0.0, 1.0)
            cbx, cby = rho - r1 + s * kx, y - h + s * ky
            sign = np.where((cbx < 0.0) & (cay < 0.0), -1.0, 1.0)
            return sign * np.sqrt(min_num(cax * cax + cay * cay, cbx * cbx + cby * cby))
        if kind == 8:  # ellipsoid: rx, ry, rz
            rx, ry, rz = p[0], p[1], p[2]
            k0 = length(x / rx, y / ry, z / rz)
            k1 = length(x / (rx * rx), y / (ry * ry), z / (rz * rz))
            return np.where(k1 == 0.0, -min_num(rx, min_num(ry, rz)), k0 * (k0 - 1.0) / k1)
        if kind == 9:  # superquadric: rx, ry, rz, e
            rx, ry, rz, e = p[0], p[1], p[2], p[3]
            ax, ay, az = (np.asarray(np.abs(c) / r, dtype=np.float64) for c, r in ((x, rx), (y, ry), (z, rz)))
            e1 = e - 1.0
            g = e * length(power(ax, e1) / rx, power(ay, e1) / ry, power(az, e1) / rz)
            m = min_num(rx, min_num(ry, rz))
            f = power(ax, e) + power(ay, e) + power(az, e)
            return np.where(g > 0.0, max_num((f - 1.0) / g, -m), -m)
    # Any other kind, and the sampled grid (kind 0), whose samples are not encoded.
    return np.full(np.shape(x), FAR)


def eval_node(ints: Sequence[int], reals: Sequence[float], node: int, v: Points3, depth: int = 1,
              power: Power = np.power) -> Values:
    """Value of node's subtree at points v given in its parent's frame; the root has depth 1."""
    kind, a, b = ints[NODE_INTS * node: NODE_INTS * node + 3]
    r = reals[NODE_REALS * node: NODE_REALS * node + NODE_REALS]
    local = to_local(r[8:16], v)
    if kind < UNION:
        value = leaf(kind, r[:8], local, power)
    else:
        count = len(ints) // NODE_INTS
        for child in (a, b):
            if not 0 <= child < count or depth >= MAX_FRAMES:
                raise WalkFailed
        left = eval_node(ints, reals, a, local, depth + 1, power)
        right = eval_node(ints, reals, b, local, depth + 1, power)
        if kind == UNION:
            value = min_num(left, right)
        elif kind == INTERSECTION:
            value = max_num(left, right)
        else:  # every other combinator kind is a difference
            value = max_num(left, -right)
    return value * r[15]


def eval_subtree(ints: Sequence[int], reals: Sequence[float], root: int, v: Points3,
                 power: Power = np.power) -> Values:
    """As eval_node from the root, or FAR at every point when the walk fails."""
    if not 0 <= root < len(ints) // NODE_INTS:
        return np.full(np.shape(v[0]), FAR)
    try:
        return eval_node(ints, reals, root, v, 1, power)
    except WalkFailed:
        return np.full(np.shape(v[0]), FAR)


def eval_root(encoding: Encoding, root: int, points: Values, power: Power = np.power) -> Values:
    """Signed distances of root's subtree at (N, 3) points of its canonical frame."""
    ints, reals = encoding[0].tolist(), encoding[1].tolist()
    if not 0 <= root < len(ints) // NODE_INTS:
        raise IndexError("root node index out of range")
    return eval_subtree(ints, reals, root, (points[:, 0], points[:, 1], points[:, 2]), power)


def eval_scene(encoding: Encoding, points: Values, power: Power = np.power) -> Values:
    """Signed distances of the whole scene at (N, 3) world points: the minimum over instances."""
    ints, reals = encoding[0].tolist(), encoding[1].tolist()
    inst_ints, inst_reals = encoding[2].tolist(), encoding[3].tolist()
    best = np.full(len(points), FAR)
    v = (points[:, 0], points[:, 1], points[:, 2])
    for k in range(len(inst_ints) // INST_INTS):
        root = inst_ints[INST_INTS * k]
        placement = inst_reals[INST_REALS * k: INST_REALS * k + 8]  # translation, rotation, scale
        value = eval_subtree(ints, reals, root, to_local(placement, v), power) * placement[7]
        best = np.where(value < best, value, best)  # a NaN or an equal value never replaces best
    return best
