"""Solids whose volume, centre of mass and inertia tensor are known in closed form: the
accuracy page's solids (`SOLIDS`; tests/cpp/body_accuracy_test.cpp builds the same ones in
C++) and the benchmarks' flange (`FLANGE`), each as a function that adds it to a builder and
returns (root, exact properties)."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder


class Exact(NamedTuple):
    volume: float
    com: NDArray[np.float64]
    inertia: NDArray[np.float64]  # about the centre of mass, density 1


def unit(q: tuple[float, float, float, float]) -> tuple[float, float, float, float]:
    n = math.sqrt(sum(c * c for c in q))
    return (q[0] / n, q[1] / n, q[2] / n, q[3] / n)


TURN = unit((0.3, -0.5, 0.2, 0.8))
TILT = unit((0.0, 0.0, 0.38268343236508984, 0.9238795325112867))
MOVE = (0.31, -0.17, 0.23)


def matrix(q: tuple[float, float, float, float]) -> NDArray[np.float64]:
    x, y, z, w = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def placed(e: Exact, translation: tuple[float, float, float] = (0.0, 0.0, 0.0),
           rotation: tuple[float, float, float, float] = (0.0, 0.0, 0.0, 1.0)) -> Exact:
    r = matrix(rotation)
    return Exact(e.volume, r @ e.com + np.array(translation), r @ e.inertia @ r.T)


def shifted(inertia: NDArray[np.float64], mass: float, d: NDArray[np.float64]) -> NDArray[np.float64]:
    """Inertia about a point displaced by d from the centre of mass (parallel axes)."""
    return inertia + mass * (float(d @ d) * np.eye(3) - np.outer(d, d))


def diag(a: float, b: float, c: float) -> NDArray[np.float64]:
    return np.diag([a, b, c]).astype(np.float64)


ORIGIN = np.zeros(3)


def sphere(r: float) -> Exact:
    v = 4 / 3 * math.pi * r**3
    return Exact(v, ORIGIN, diag(0.4 * v * r * r, 0.4 * v * r * r, 0.4 * v * r * r))


def box(a: float, b: float, c: float) -> Exact:
    v = 8 * a * b * c
    return Exact(v, ORIGIN, diag(v * (b * b + c * c) / 3, v * (a * a + c * c) / 3, v * (a * a + b * b) / 3))


def capsule(r: float, h: float) -> Exact:
    vc, vs = math.pi * r * r * 2 * h, 4 / 3 * math.pi * r**3
    axial = vc * r * r / 2 + vs * 0.4 * r * r
    across = vc * (r * r / 4 + h * h / 3) + vs * (0.4 * r * r + h * h + 0.75 * h * r)
    return Exact(vc + vs, ORIGIN, diag(across, axial, across))


def torus(big: float, r: float) -> Exact:
    v = 2 * math.pi**2 * big * r * r
    return Exact(v, ORIGIN, diag(v * (big * big / 2 + 0.625 * r * r), v * (big * big + 0.75 * r * r),
                                 v * (big * big / 2 + 0.625 * r * r)))


def _poly(a: float, b: float, k: int, m: int, h: float) -> float:
    """The integral over [-h, h] of (a + b y)^k y^m."""
    return sum(math.comb(k, i) * a ** (k - i) * b**i * 2 * h ** (i + m + 1) / (i + m + 1)
               for i in range(k + 1) if (i + m) % 2 == 0)


def frustum(r0: float, r1: float, h: float) -> Exact:
    a, b = (r0 + r1) / 2, (r1 - r0) / (2 * h)
    v = math.pi * _poly(a, b, 2, 0, h)
    yc = math.pi * _poly(a, b, 2, 1, h) / v
    axial = math.pi / 2 * _poly(a, b, 4, 0, h)
    across = math.pi / 4 * _poly(a, b, 4, 0, h) + math.pi * _poly(a, b, 2, 2, h) - v * yc * yc
    return Exact(v, np.array([0.0, yc, 0.0]), diag(across, axial, across))


def ellipsoid(a: float, b: float, c: float) -> Exact:
    v = 4 / 3 * math.pi * a * b * c
    return Exact(v, ORIGIN, diag(v * (b * b + c * c) / 5, v * (a * a + c * c) / 5, v * (a * a + b * b) / 5))


def tube(outer: float, height: float, thickness: float) -> Exact:
    inner = outer - thickness
    v = math.pi * (outer**2 - inner**2) * height
    across = v * ((outer**2 + inner**2) / 4 + height**2 / 12)
    return Exact(v, ORIGIN, diag(across, v * (outer**2 + inner**2) / 2, across))


def superquadric(rx: float, ry: float, rz: float, e: float) -> Exact:
    g1, g3 = math.gamma(1 / e), math.gamma(3 / e)
    volume = 8 * g1**3 / (e**3 * math.gamma(1 + 3 / e)) * rx * ry * rz
    second = 8 * g3 * g1 * g1 / (e**3 * math.gamma(1 + 5 / e)) * rx * ry * rz
    xx, yy, zz = second * rx * rx, second * ry * ry, second * rz * rz
    return Exact(volume, ORIGIN, diag(yy + zz, xx + zz, xx + yy))


def _two_spheres(s: SceneBuilder) -> tuple[int, Exact]:
    one = sphere(0.3)
    root = s.add_union(s.add_leaf("sphere", [0.3], translation=(-0.5, 0.0, 0.0)),
                       s.add_leaf("sphere", [0.3], translation=(0.5, 0.0, 0.0)))
    inertia = sum(shifted(one.inertia, one.volume, np.array([x, 0.0, 0.0])) for x in (-0.5, 0.5))
    return root, Exact(2 * one.volume, ORIGIN, np.asarray(inertia, dtype=np.float64))


def _box_minus_sphere(s: SceneBuilder) -> tuple[int, Exact]:
    a, b = box(0.6, 0.6, 0.6), sphere(0.4)
    root = s.add_difference(s.add_leaf("box", [0.6, 0.6, 0.6]), s.add_leaf("sphere", [0.4]))
    return root, Exact(a.volume - b.volume, ORIGIN, a.inertia - b.inertia)


SOLIDS: dict[str, Callable[[SceneBuilder], tuple[int, Exact]]] = {
    "sphere (moved)": lambda s: (s.add_leaf("sphere", [0.8], translation=MOVE), placed(sphere(0.8), MOVE)),
    "ellipsoid (turned)": lambda s: (s.add_leaf("ellipsoid", [0.7, 0.4, 0.3], translation=MOVE, rotation=TURN),
                                     placed(ellipsoid(0.7, 0.4, 0.3), MOVE, TURN)),
    "capsule": lambda s: (s.add_leaf("capsule", [0.3, 0.5]), capsule(0.3, 0.5)),
    "torus (tilted)": lambda s: (s.add_leaf("torus", [0.6, 0.2], rotation=TILT), placed(torus(0.6, 0.2), rotation=TILT)),
    "superquadric e=4": lambda s: (s.add_leaf("superquadric", [0.5, 0.4, 0.3, 4.0]), superquadric(0.5, 0.4, 0.3, 4.0)),
    "two disjoint spheres": _two_spheres,
    "box (aligned)": lambda s: (s.add_leaf("box", [0.5, 0.3, 0.2]), box(0.5, 0.3, 0.2)),
    "box (turned, moved)": lambda s: (s.add_leaf("box", [0.5, 0.3, 0.2], translation=MOVE, rotation=TURN),
                                      placed(box(0.5, 0.3, 0.2), MOVE, TURN)),
    "cone frustum": lambda s: (s.add_leaf("cone", [0.5, 0.2, 0.4]), frustum(0.5, 0.2, 0.4)),
    "tube": lambda s: (s.add_leaf("hollow_cylinder", [0.6, 1.0, 0.2]), tube(0.6, 1.0, 0.2)),
    "box minus sphere": _box_minus_sphere,
}


def cylinder(r: float, height: float) -> Exact:
    """A solid cylinder about y."""
    v = math.pi * r * r * height
    across = v * (r * r / 4 + height * height / 12)
    return Exact(v, ORIGIN, diag(across, v * r * r / 2, across))


# A flange: a disc about y with a central bore and six through holes on a bolt circle.
FLANGE_DISC = (1.0, 0.25, 0.65)  # hollow_cylinder: outer radius, height (thickness), wall (bore radius 0.35)
FLANGE_HOLE = 0.1  # radius of each bolt hole
FLANGE_CIRCLE = 0.7  # radius of the bolt circle
FLANGE_HOLES = [(FLANGE_CIRCLE * math.cos(k * math.pi / 3), 0.0, FLANGE_CIRCLE * math.sin(k * math.pi / 3))
                for k in range(6)]


def _flange(s: SceneBuilder) -> tuple[int, Exact]:
    disc = s.add_leaf("hollow_cylinder", list(FLANGE_DISC))
    # Each hole a cylinder (a cone of equal radii) twice the disc's thickness, so that it cuts
    # clean through; its exact value keeps the bores' walls exact too.
    holes = [s.add_leaf("cone", [FLANGE_HOLE, FLANGE_HOLE, FLANGE_DISC[1]], translation=c) for c in FLANGE_HOLES]
    three = [s.add_union(s.add_union(holes[i], holes[i + 1]), holes[i + 2]) for i in (0, 3)]
    root = s.add_difference(disc, s.add_union(three[0], three[1]))
    plate = tube(*FLANGE_DISC)
    hole = cylinder(FLANGE_HOLE, FLANGE_DISC[1])
    inertia = plate.inertia - sum(shifted(hole.inertia, hole.volume, np.array(c)) for c in FLANGE_HOLES)
    return root, Exact(plate.volume - 6 * hole.volume, ORIGIN, np.asarray(inertia, dtype=np.float64))


FLANGE: dict[str, Callable[[SceneBuilder], tuple[int, Exact]]] = {"flange (six bolt holes)": _flange}


def errors(volume: float, com: NDArray[np.float64] | list[float], inertia: NDArray[np.float64], exact: Exact,
           diagonal: float) -> tuple[float, float, float]:
    """Relative errors: volume; centre of mass against the box's diagonal; inertia tensor in
    the Frobenius norm."""
    return (abs(volume - exact.volume) / exact.volume,
            float(np.linalg.norm(np.asarray(com) - exact.com)) / diagonal,
            float(np.linalg.norm(inertia - exact.inertia) / np.linalg.norm(exact.inertia)))
