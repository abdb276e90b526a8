"""The accuracy geom.body_properties reports: the error it returns with rtol is not below the
true error, on solids with closed forms and on random CSG solids whose properties are
known exactly (unions, intersections and differences of overlapping spheres, through the
spherical caps that their seams cut; disjoint unions and hollowed parts of turned
primitives), and the box it measures in puts the bounds' faces on cell planes, which makes
solids whose faces lie across the axes exact."""

import math
import pathlib
import sys

import numpy as np
import pytest

import geom
from _geom import SceneBuilder
from geom._mass import Boxes, converge

sys.path.insert(0, str(pathlib.Path(__file__).parents[2] / "bench"))
import closed_forms  # noqa: E402

SOLIDS = {**closed_forms.SOLIDS, **closed_forms.FLANGE}
FAST = [name for name in SOLIDS if name != "superquadric e=4"]  # its pow calls make it 20x slower


def _true_error(m, exact):
    return max(closed_forms.errors(m["volume"], m["com"], m["inertia_tensor"], exact, math.dist(*m["box"])))


@pytest.mark.parametrize("name", FAST)
def test_the_error_returned_is_not_below_the_true_error_on_the_closed_forms(name):
    s = SceneBuilder()
    root, exact = SOLIDS[name](s)
    m = geom.body_properties(s, root, rtol=1e-4, n=16)
    assert _true_error(m, exact) <= m["error"] <= 1e-4


# ----- random solids with exact properties --------------------------------------------------

class Raw:
    """Volume, first and second moments about the origin, which add and subtract as solids do."""

    def __init__(self, volume, first, second):
        self.volume, self.first, self.second = volume, np.asarray(first, float), np.asarray(second, float)

    def __add__(self, other):
        return Raw(self.volume + other.volume, self.first + other.first, self.second + other.second)

    def __sub__(self, other):
        return Raw(self.volume - other.volume, self.first - other.first, self.second - other.second)

    def exact(self):
        com = self.first / self.volume
        central = self.second - self.volume * np.outer(com, com)
        return closed_forms.Exact(self.volume, com, np.trace(central) * np.eye(3) - central)


def _raw(e, centre=np.zeros(3)):
    """Raw moments of a solid given by its exact properties about its centre of mass."""
    com = e.com + centre
    central = np.trace(e.inertia) / 2 * np.eye(3) - e.inertia
    return Raw(e.volume, e.volume * com, central + e.volume * np.outer(com, com))


def _cap(r, centre, u, z0):
    """The part of the ball (centre, r) beyond the plane (p - centre) . u = z0."""
    z = np.polynomial.Polynomial([0, 1])
    area = np.pi * (r * r - z * z)  # of the disc at height z
    span = lambda p: p.integ()(r) - p.integ()(z0)  # noqa: E731
    volume, first = span(area), span(z * area)
    along, across = span(z * z * area), span(np.pi / 4 * (r * r - z * z) ** 2)
    local = across * (np.eye(3) - np.outer(u, u)) + along * np.outer(u, u)
    moment = first * u
    return Raw(volume, volume * centre + moment,
               local + np.outer(centre, moment) + np.outer(moment, centre) + volume * np.outer(centre, centre))


def _two_balls(rng):
    """Two overlapping balls, united, intersected or one taken from the other, at random."""
    r1, r2 = rng.uniform(0.25, 0.45, 2)
    u = rng.normal(size=3)
    u /= np.linalg.norm(u)
    d = rng.uniform(abs(r1 - r2) + 0.05, r1 + r2 - 0.05)
    c1 = rng.uniform(-0.1, 0.1, 3)
    c2 = c1 + d * u
    a = (d * d + r1 * r1 - r2 * r2) / (2 * d)  # the seam's plane, from c1 along u
    lens = _cap(r1, c1, u, a) + _cap(r2, c2, -u, d - a)
    ball1 = _raw(closed_forms.sphere(r1), c1)
    ball2 = _raw(closed_forms.sphere(r2), c2)
    op = rng.choice(["union", "intersection", "difference"])
    exact = {"union": ball1 + ball2 - lens, "intersection": lens, "difference": ball1 - lens}[op]

    def build(s):
        one = s.add_leaf("sphere", [r1], translation=c1.tolist())
        two = s.add_leaf("sphere", [r2], translation=c2.tolist())
        return {"union": s.add_union, "intersection": s.add_intersection, "difference": s.add_difference}[op](one, two)
    return f"{op} of two balls", build, exact.exact()


def _turn(rng):
    q = rng.normal(size=4)
    return tuple(q / np.linalg.norm(q))


_PARTS = [
    ("box", lambda rng: tuple(rng.uniform(0.1, 0.25, 3)), lambda p: closed_forms.box(*p)),
    ("ellipsoid", lambda rng: tuple(rng.uniform(0.1, 0.25, 3)), lambda p: closed_forms.ellipsoid(*p)),
    ("cone", lambda rng: (rng.uniform(0.1, 0.25), rng.uniform(0.05, 0.25), rng.uniform(0.1, 0.2)),
     lambda p: closed_forms.frustum(*p)),
    ("hollow_cylinder", lambda rng: (rng.uniform(0.15, 0.25), rng.uniform(0.2, 0.4), rng.uniform(0.06, 0.1)),
     lambda p: closed_forms.tube(*p)),
]


def _placed_parts(rng):
    """Two turned parts far apart, united, or the first hollowed by a ball inside it."""
    chosen = [_PARTS[i] for i in rng.choice(len(_PARTS), 2)]
    params = [make(rng) for _, make, _ in chosen]
    turns = [_turn(rng) for _ in chosen]
    places = [(-0.35, 0.0, 0.05), (0.35, 0.05, 0.0)]
    exacts = [closed_forms.placed(e(p), c, q) for (_, _, e), p, c, q in zip(chosen, params, places, turns)]
    hollow = rng.uniform() < 0.5 and chosen[0][0] in ("box", "ellipsoid")
    if hollow:
        r = 0.5 * min(params[0])
        exact = _raw(exacts[0]) - _raw(closed_forms.sphere(r), np.array(places[0]))
    else:
        exact = _raw(exacts[0]) + _raw(exacts[1])

    def build(s):
        first, second = (s.add_leaf(kind, list(p), translation=c, rotation=q)
                         for (kind, _, _), p, c, q in zip(chosen, params, places, turns))
        if hollow:
            return s.add_difference(first, s.add_leaf("sphere", [r], translation=places[0]))
        return s.add_union(first, second)
    what = f"{chosen[0][0]} hollowed by a ball" if hollow else f"{chosen[0][0]} and {chosen[1][0]} apart"
    return what, build, exact.exact()


def _random_solids(count, seed=28):
    rng = np.random.default_rng(seed)
    return [(_two_balls if i % 2 == 0 else _placed_parts)(rng) for i in range(count)]


def test_the_cap_moments_add_up_to_the_ball_s():
    ball = _cap(0.4, np.array([0.1, 0.2, 0.3]), np.array([0.0, 0.6, 0.8]), -0.4).exact()
    exact = closed_forms.sphere(0.4)
    assert math.isclose(ball.volume, exact.volume) and np.allclose(ball.com, [0.1, 0.2, 0.3])
    assert np.allclose(ball.inertia, exact.inertia, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("index", range(12))
def test_the_error_returned_is_not_below_the_true_error_on_random_csg(index):
    what, build, exact = _random_solids(12)[index]
    s = SceneBuilder()
    m = geom.body_properties(s, build(s), rtol=1e-4, n=16, max_n=128)
    assert _true_error(m, exact) <= m["error"], what


# ----- where the box falls ------------------------------------------------------------------

def test_the_bounds_faces_fall_on_cell_planes_at_every_n_visited():
    s = SceneBuilder()
    root, _ = SOLIDS["flange (six bolt holes)"](s)
    found = geom.bounds(s, root)
    visited = []

    def measure(box, n):
        visited.append(n)
        cell = (np.array(box.hi) - np.array(box.lo)) / n
        assert np.allclose((np.array(found.lo) - box.lo) / cell, 1.0, rtol=0, atol=1e-9)
        assert np.allclose((np.array(found.hi) - box.lo) / cell, n - 1, rtol=0, atol=1e-9)
        return s.body_properties(root, box.lo, box.hi, n=n)

    m = converge(measure, Boxes(found, given=False), 1e-3, 16, 64)
    assert visited[:3] == [4, 8, 16] and m["n"] == visited[-1]


@pytest.mark.parametrize("n", [12, 16, 23])
def test_faces_on_cell_planes_make_an_aligned_box_exact_at_any_n(n):
    s = SceneBuilder()
    root, exact = SOLIDS["box (aligned)"](s)
    m = geom.body_properties(s, root, n=n)
    assert _true_error(m, exact) < 1e-8
