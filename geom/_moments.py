"""Mass properties of a box from those of the sub-boxes that tile it.

`body_properties` integrates volume, first and second moments over n^3 cells, cell (i, j, k)
with its corner at (i, j, k) * h + lo, h = (hi - lo) / n. Sub-boxes of m cells per axis whose
corners are those cells' corners hold the same cells, so their moments add up to the whole
box's, and the only difference from one call is the order of the sums (and the last bits
of the corners). Each sub-box's result (volume V, centre c, inertia I about c, at density
1) gives back its raw moments: S = V c and M = C + V c c^T, with the central moments
C = tr(I)/2 E - I. Summed, they give the whole box's properties the way the module derives
them from its own sums: the same steps, the same eigen-solver (cyclic Jacobi), the same
canonical axes for (nearly) equal moments and the same quaternion.
"""

from __future__ import annotations

import math
from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from ._types import BodyProperties

Vec3 = tuple[float, float, float]
Matrix = list[list[float]]

NO_VOLUME = ("bodyProperties: the field encloses no volume in this box -- check the sign convention (negative "
             "inside) and that the box contains the solid")
_CLUSTER_TOLERANCE = 0.01
_FLOOR = 1e-30
_SWEEPS = 50
MIN_CELLS = 8  # cells per axis below which a sub-box's call costs more than its cells


def divisions(n: int, wanted: int) -> int:
    """Sub-boxes per axis (d, so d^3 sub-boxes) for a call at n: d divides n, each sub-box
    keeps at least MIN_CELLS cells per axis, and d^3 reaches `wanted` where it can (the
    smallest such d); 1 when n has no such divisor."""
    allowed = [d for d in range(2, n // MIN_CELLS + 1) if n % d == 0]
    if not allowed:
        return 1
    enough = [d for d in allowed if d ** 3 >= wanted]
    return enough[0] if enough else allowed[-1]


def sub_boxes(lo: Vec3, hi: Vec3, n: int, d: int) -> list[tuple[Vec3, Vec3]]:
    """The d^3 sub-boxes of n / d cells per axis, corners as the module computes the cells'
    corners (i * h + lo), x outermost as the module visits cells."""
    m = n // d
    h = [(hi[a] - lo[a]) / n for a in range(3)]

    def corner(a: int, i: int) -> float:
        if i == 0:
            return lo[a]
        if i == n:
            return hi[a]
        return i * h[a] + lo[a]

    boxes = []
    for i in range(d):
        for j in range(d):
            for k in range(d):
                low = (corner(0, i * m), corner(1, j * m), corner(2, k * m))
                high = (corner(0, (i + 1) * m), corner(1, (j + 1) * m), corner(2, (k + 1) * m))
                boxes.append((low, high))
    return boxes


def raw_moments(result: BodyProperties) -> NDArray[np.float64]:
    """[V, S (3), M (upper triangle: 00, 01, 02, 11, 12, 22)] from a result at density 1."""
    v = result["volume"]
    c = result["com"]
    inertia = np.asarray(result["inertia_tensor"], np.float64)
    trace = (inertia[0, 0] + inertia[1, 1] + inertia[2, 2]) / 2
    central = -inertia
    for a in range(3):
        central[a, a] += trace
    out = np.empty(10)
    out[0] = v
    out[1:4] = [v * c[0], v * c[1], v * c[2]]
    pairs = ((0, 0), (0, 1), (0, 2), (1, 1), (1, 2), (2, 2))
    out[4:] = [central[a, b] + (v * c[a]) * c[b] for a, b in pairs]
    return out


def _div(a: float, b: float) -> float:
    """a / b as IEEE division gives it (infinities and NaN, where Python would raise)."""
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def _sqrt(x: float) -> float:
    return math.sqrt(x) if x >= 0 or math.isinf(x) and x > 0 else math.nan


def _jacobi(a_in: Matrix) -> tuple[list[float], Matrix]:
    """Eigenvalues (ascending) and unit eigenvectors (columns) of a symmetric 3x3 matrix, by the
    module's cyclic Jacobi sweeps."""
    a = [row[:] for row in a_in]
    v = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    for _ in range(_SWEEPS):
        off = abs(a[0][1]) + abs(a[0][2]) + abs(a[1][2])
        if off == 0:
            break
        for p, q in ((0, 1), (0, 2), (1, 2)):
            if a[p][q] == 0:
                continue
            theta = _div(a[q][q] - a[p][p], 2 * a[p][q])
            sign = 1.0 if theta >= 0 else -1.0
            t = _div(sign, _sqrt(theta * theta + 1) + abs(theta))
            c = _div(1.0, _sqrt(t * t + 1))
            s = t * c
            for k in range(3):
                akp, akq = a[k][p], a[k][q]
                a[k][p] = c * akp - s * akq
                a[k][q] = s * akp + c * akq
            for k in range(3):
                apk, aqk = a[p][k], a[q][k]
                a[p][k] = c * apk - s * aqk
                a[q][k] = s * apk + c * aqk
            for k in range(3):
                vkp, vkq = v[k][p], v[k][q]
                v[k][p] = c * vkp - s * vkq
                v[k][q] = s * vkp + c * vkq
    values = [a[0][0], a[1][1], a[2][2]]
    for i in range(2):
        for j in range(i + 1, 3):
            if values[i] > values[j]:
                values[i], values[j] = values[j], values[i]
                for row in v:
                    row[i], row[j] = row[j], row[i]
    return values, v


def _rebasis(r: Matrix, j: int, i: int) -> None:
    """Columns j .. i - 1 of r (an eigenspace) replaced by the symmetric orthonormalisation of
    the projections of the coordinate axes nearest to it."""
    k = i - j
    weight = [sum(r[axis][m] ** 2 for m in range(j, i)) for axis in range(3)]
    chosen: list[int] = []
    for _ in range(k):
        best = -1
        for axis in range(3):
            if axis in chosen:
                continue
            if best < 0 or weight[axis] > weight[best]:
                best = axis
        chosen.append(best)
    chosen.sort()
    b = [[r[chosen[c]][j + row] for c in range(k)] for row in range(k)]
    g = [[1.0 if x == y else 0.0 for y in range(3)] for x in range(3)]
    for x in range(k):
        for y in range(k):
            g[x][y] = sum(b[t][x] * b[t][y] for t in range(k))
    mu, q = _jacobi(g)
    inverse_root = [_div(1.0, _sqrt(max(_FLOOR, m))) for m in mu]
    h = [[sum(q[x][f] * inverse_root[f] * q[y][f] for f in range(3)) for y in range(3)] for x in range(3)]
    n_ = [[sum(b[x][t] * h[t][y] for t in range(k)) for y in range(k)] for x in range(k)]
    old = [[r[row][j + h_] for h_ in range(k)] for row in range(3)]
    for g_ in range(k):
        for row in range(3):
            r[row][j + g_] = sum(n_[h_][g_] * old[row][h_] for h_ in range(k))


def _canonical(values: list[float], r: Matrix) -> None:
    scale = abs(values[2]) if abs(values[2]) > abs(values[0]) else abs(values[0])
    base = scale if math.isnan(scale) else max(_FLOOR, scale)
    j = 0
    while j < 3:
        i = j + 1
        while i < 3 and base * _CLUSTER_TOLERANCE >= values[i] - values[i - 1]:
            i += 1
        if i - j >= 2:
            _rebasis(r, j, i)
        j = i


def _quaternion(r: Matrix) -> list[float]:
    trace = r[1][1] + r[0][0] + r[2][2]
    if trace > 0:
        s = 2 * _sqrt(trace + 1)
        return [_div(r[2][1] - r[1][2], s), _div(r[0][2] - r[2][0], s), _div(r[1][0] - r[0][1], s), s / 4]
    if r[0][0] > r[1][1] and r[0][0] > r[2][2]:
        s = 2 * _sqrt(r[0][0] + 1 - r[1][1] - r[2][2])
        return [s / 4, _div(r[1][0] + r[0][1], s), _div(r[2][0] + r[0][2], s), _div(r[2][1] - r[1][2], s)]
    if r[1][1] > r[2][2]:
        s = 2 * _sqrt(r[1][1] + 1 - r[0][0] - r[2][2])
        return [_div(r[1][0] + r[0][1], s), s / 4, _div(r[2][1] + r[1][2], s), _div(r[0][2] - r[2][0], s)]
    s = 2 * _sqrt(r[2][2] + 1 - r[0][0] - r[1][1])
    return [_div(r[2][0] + r[0][2], s), _div(r[2][1] + r[1][2], s), s / 4, _div(r[1][0] - r[0][1], s)]


def properties(volume: float, first: Sequence[float], second: NDArray[np.float64], density: float) -> BodyProperties:
    """The module's result from summed moments (second: the symmetric 3x3 M); RuntimeError,
    with the module's message, when the volume is not positive."""
    if not volume > 0:
        raise RuntimeError(NO_VOLUME)
    com = [_div(first[0], volume), _div(first[1], volume), _div(first[2], volume)]
    central = [[float(second[a, b]) - (volume * com[a]) * com[b] for b in range(3)] for a in range(3)]
    trace = central[0][0] + central[1][1] + central[2][2]
    inertia = [[((trace if a == b else 0.0) - central[a][b]) * density for b in range(3)] for a in range(3)]
    values, r = _jacobi(inertia)
    _canonical(values, r)
    det = (r[0][0] * (r[1][1] * r[2][2] - r[2][1] * r[1][2]) - r[0][1] * (r[1][0] * r[2][2] - r[2][0] * r[1][2])
           + r[0][2] * (r[1][0] * r[2][1] - r[2][0] * r[1][1]))
    if det < 0:
        for row in r:
            row[0] = -row[0]
    return BodyProperties(volume=volume, mass=volume * density, com=com, inertia_tensor=np.array(inertia),
                          principal=values, rotation=np.array(r), quat=_quaternion(r))


def combine(rows: NDArray[np.float64], density: float) -> BodyProperties:
    """The whole box's properties from its sub-boxes' raw moments (one row each, as
    `raw_moments` gives them; a sub-box without solid is a row of zeros)."""
    volume = math.fsum(rows[:, 0])
    first = [math.fsum(rows[:, 1 + a]) for a in range(3)]
    upper = [math.fsum(rows[:, 4 + e]) for e in range(6)]
    second = np.array([[upper[0], upper[1], upper[2]], [upper[1], upper[3], upper[4]], [upper[2], upper[4], upper[5]]])
    return properties(volume, first, second, density)
