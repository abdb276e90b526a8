"""The same scene evaluated the way a pure-Python SDF tool would: NumPy arrays, one node at a time.

Reads the flat encoding, so it evaluates exactly the nodes the module evaluates, with the
same formulas and groupings (fmin/fmax for NaN, the same reciprocal of the scale).
"""

import numpy as np

UNION, INTERSECTION = 32, 33


def rotate(q, v):
    qx, qy, qz, qw = q
    x, y, z = v
    tx = (qy * z - qz * y) * 2.0
    ty = (qz * x - qx * z) * 2.0
    tz = (qx * y - qy * x) * 2.0
    return ((x + tx * qw) + (qy * tz - qz * ty),
            (ty * qw + y) + (qz * tx - qx * tz),
            (tz * qw + z) + (qx * ty - qy * tx))


def to_local(reals, v):
    t, q, s = reals[8:11], reals[11:15], reals[15]
    inv = 1.0 / s
    d = (v[0] - t[0], v[1] - t[1], v[2] - t[2])
    r = rotate((-q[0], -q[1], -q[2], q[3]), d)
    return r[0] * inv, r[1] * inv, r[2] * inv


def length(*c):
    acc = c[0] * c[0]
    for x in c[1:]:
        acc = acc + x * x
    return np.sqrt(acc)


def clamp(v, lo, hi):
    return np.fmin(np.fmax(v, lo), hi)


def leaf(kind, p, v):
    x, y, z = v
    if kind == 1:
        return length(x, y, z) - p[0]
    if kind == 3:
        qx, qy, qz = np.abs(x) - p[0], np.abs(y) - p[1], np.abs(z) - p[2]
        return length(np.fmax(qx, 0.0), np.fmax(qy, 0.0), np.fmax(qz, 0.0)) + np.fmin(np.fmax(qx, np.fmax(qy, qz)), 0.0)
    if kind == 2:
        rho = length(x, z)
        t = 0.5 * p[2]
        dr = np.abs(rho - (p[0] - t)) - t
        dy = np.abs(y) - 0.5 * p[1]
        return length(np.fmax(dr, 0.0), np.fmax(dy, 0.0)) + np.fmin(np.fmax(dr, dy), 0.0)
    if kind == 4:
        rho = length(x, y)
        a, b, c = np.abs(z) - 0.5 * p[2], p[1] - rho, rho - p[0]
        inner = np.where(b > c, b, c)
        return np.where(a > inner, a, inner)
    if kind == 5:
        yc = clamp(y, -p[1], p[1])
        return length(x, y - yc, z) - p[0]
    if kind == 6:
        return length(length(x, z) - p[0], y) - p[1]
    if kind == 7:
        r0, r1, h = p[0], p[1], p[2]
        rho = length(x, z)
        rc = np.where(y < 0.0, r0, r1)
        cax, cay = rho - np.fmin(rho, rc), np.abs(y) - h
        kx, ky = r1 - r0, 2.0 * h
        den = kx * kx + ky * ky
        den = den if den > 0.0 else 1.0
        s = clamp(((r1 - rho) * kx + (h - y) * ky) / den, 0.0, 1.0)
        cbx, cby = rho - r1 + s * kx, y - h + s * ky
        sign = np.where((cbx < 0.0) & (cay < 0.0), -1.0, 1.0)
        return sign * np.sqrt(np.fmin(cax * cax + cay * cay, cbx * cbx + cby * cby))
    if kind == 8:
        rx, ry, rz = p[0], p[1], p[2]
        k0 = length(x / rx, y / ry, z / rz)
        k1 = length(x / (rx * rx), y / (ry * ry), z / (rz * rz))
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(k1 == 0.0, -min(rx, ry, rz), k0 * (k0 - 1.0) / k1)
    if kind == 9:
        rx, ry, rz, e = p[0], p[1], p[2], p[3]
        ax, ay, az = np.abs(x) / rx, np.abs(y) / ry, np.abs(z) / rz
        e1 = e - 1.0
        g = e * length(np.power(ax, e1) / rx, np.power(ay, e1) / ry, np.power(az, e1) / rz)
        m = min(rx, ry, rz)
        f = np.power(ax, e) + np.power(ay, e) + np.power(az, e)
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(g > 0.0, np.fmax((f - 1.0) / g, -m), -m)
    return np.full_like(x, 1e9)


def eval_node(ints, reals, node, v):
    """Value of a node's subtree at points v given in its parent's frame."""
    kind, a, b = ints[3 * node: 3 * node + 3]
    r = reals[16 * node: 16 * node + 16]
    local = to_local(r, v)
    if kind < 32:
        value = leaf(kind, r[:8], local)
    else:
        left = eval_node(ints, reals, a, local)
        right = eval_node(ints, reals, b, local)
        if kind == UNION:
            value = np.fmin(left, right)
        elif kind == INTERSECTION:
            value = np.fmax(left, right)
        else:
            value = np.fmax(left, -right)
    return value * r[15]


def eval_root(encoding, root, points):
    ints, reals = encoding[0].tolist(), encoding[1].tolist()
    return eval_node(ints, reals, root, (points[:, 0], points[:, 1], points[:, 2]))


def eval_scene(encoding, points):
    ints, reals = encoding[0].tolist(), encoding[1].tolist()
    inst_ints, inst_reals = encoding[2].tolist(), encoding[3].tolist()
    best = np.full(len(points), 1e9)
    v = (points[:, 0], points[:, 1], points[:, 2])
    for k in range(len(inst_ints) // 2):
        r = inst_reals[18 * k: 18 * k + 18]
        placement = [0.0] * 8 + r[:8]
        value = eval_node(ints, reals, inst_ints[2 * k], to_local(placement, v)) * r[7]
        best = np.where(value < best, value, best)
    return best
