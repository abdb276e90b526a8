"""geom.bounds and geom.world_bounds: the box holds every point where the value is negative,
on random scenes of every leaf kind, parameter sign and transform, and on the cases that
bend the rule (negative and zero scales, NaN sides of intersections, quaternions that are
not of unit length, the superquadric's overflowing far field, arithmetic that overflows or
underflows at extreme magnitudes); what cannot be bounded is refused with BoundsError."""

import math

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import geom
from _geom import SceneBuilder

KINDS = {
    "sphere": 1, "hollow_cylinder": 3, "box": 3, "hollow_cylinder_shell": 3, "capsule": 2,
    "torus": 2, "cone": 3, "ellipsoid": 3, "superquadric": 4,
}
SPECIAL = [0.0, -0.3, 1e-7, 0.5, 1.0]  # degenerate and extreme parameter values


def random_params(rng, kind):
    count = KINDS[kind]
    p = list(rng.uniform(0.05, 1.0, count))
    if kind == "superquadric":
        p[3] = rng.choice([0.6, 1.0, 2.0, 3.5, 8.0, 20.0])
    for i in range(count):
        if rng.random() < 0.12:
            p[i] = SPECIAL[rng.integers(len(SPECIAL))]
    return [float(v) for v in p]


def random_transform(rng):
    t = tuple(float(v) for v in rng.uniform(-0.5, 0.5, 3)) if rng.random() < 0.7 else (0.0, 0.0, 0.0)
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    if rng.random() < 0.25:  # not of unit length: turns, scales and shears
        q *= math.sqrt(rng.uniform(0.8, 1.25))
    elif rng.random() < 0.05:
        q = np.zeros(4)  # the zero quaternion leaves points where they are
    r = rng.random()
    scale = 1.0 if r < 0.4 else float(rng.uniform(0.5, 1.25)) if r < 0.8 else float(-rng.uniform(0.6, 1.2)) \
        if r < 0.97 else 0.0
    return dict(translation=t, rotation=tuple(float(c) for c in q), scale=scale)


def random_subtree(rng, s, levels):
    """A random subtree and the radius of a ball about the origin that holds its solid: each
    level's map p = t + s A^-1 x is bounded through the norm of A^-1, independently of the
    package's boxes."""
    if levels == 0 or rng.random() < 0.25:
        kind = list(KINDS)[rng.integers(len(KINDS))]
        params = random_params(rng, kind)
        placement = random_transform(rng)
        reach = 2 * max(abs(v) for v in params[:3]) + 1e-9
        return s.add_leaf(kind, params, **placement), ball(reach, placement)
    a, ra = random_subtree(rng, s, levels - 1)
    b, rb = random_subtree(rng, s, levels - 1) if rng.random() < 0.85 else (a, ra)
    method = ["add_union", "add_intersection", "add_difference"][rng.integers(3)]
    placement = random_transform(rng)
    return getattr(s, method)(a, b, **placement), ball(max(ra, rb), placement)


def ball(radius, placement):
    x, y, z, w = placement["rotation"]
    forward = np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])
    stretch = np.linalg.norm(np.linalg.inv(forward.T), 2) if abs(np.linalg.det(forward)) > 1e-6 else np.inf
    return np.linalg.norm(placement["translation"]) + abs(placement["scale"]) * stretch * radius


def points_around(rng, box, radius):
    """Points all over a generous cube, in a shell just outside the box, on the box's faces
    extended, and on the coordinate planes (where a vanishing radius gives NaN)."""
    lo, hi = np.array(box.lo), np.array(box.hi)
    size = hi - lo
    spread = rng.uniform(-radius, radius, size=(20000, 3))
    shell = rng.uniform(lo - 0.3 * size - 1e-6, hi + 0.3 * size + 1e-6, size=(20000, 3))
    faces = rng.uniform(lo - 0.3 * size, hi + 0.3 * size, size=(6000, 3))
    for axis in range(3):
        faces[2000 * axis:2000 * axis + 1000, axis] = np.nextafter(lo[axis], -np.inf)
        faces[2000 * axis + 1000:2000 * (axis + 1), axis] = np.nextafter(hi[axis], np.inf)
    planes = rng.uniform(-radius, radius, size=(3000, 3))
    for axis in range(3):
        planes[1000 * axis:1000 * (axis + 1), axis] = 0.0
    return np.concatenate([spread, shell, faces, planes])


def outside(box, points):
    lo, hi = np.array(box.lo), np.array(box.hi)
    return np.any((points < lo) | (points > hi), axis=1)


def assert_holds(s, root, box, points):
    values = s.eval_root(root, points)
    escaped = outside(box, points) & (values < 0)
    assert not escaped.any(), f"{points[escaped][:3]} negative ({values[escaped][:3]}) outside {box}"


@pytest.mark.parametrize("seed", range(12))
def test_random_scenes_every_negative_point_lies_in_the_box(seed):
    rng = np.random.default_rng(seed)
    s = SceneBuilder()
    held = refused = 0
    for _ in range(25):
        root, radius = random_subtree(rng, s, levels=3)
        radius = min(radius, 50.0) if np.isfinite(radius) else 50.0
        try:
            box = geom.bounds(s, root)
        except geom.BoundsError as e:
            assert "encloses nothing" in str(e) or "unbounded or not defined" in str(e)
            refused += 1
            continue
        held += 1
        assert_holds(s, root, box, points_around(rng, box, 1.5 * radius))
    assert held >= 5  # the scenes are not all refused


def one(kind, params, **placement):
    s = SceneBuilder()
    return s, s.add_leaf(kind, params, **placement)


@pytest.mark.parametrize("kind, params, half", [
    ("sphere", [0.5], (0.5, 0.5, 0.5)),
    ("box", [0.5, 0.3, 0.2], (0.5, 0.3, 0.2)),
    ("hollow_cylinder", [0.5, 1.0, 0.1], (0.5, 0.5, 0.5)),
    ("hollow_cylinder", [0.2, 1.0, 3.0], (0.2, 0.5, 0.2)),  # bore closed: still rOuter
    ("hollow_cylinder_shell", [0.5, 0.2, 1.0], (0.5, 0.5, 0.5)),
    ("capsule", [0.2, 0.5], (0.2, 0.7, 0.2)),
    ("capsule", [0.2, -0.5], (0.2, 0.7, 0.2)),  # a ball at (0, halfLength, 0)
    ("torus", [0.6, 0.2], (0.8, 0.2, 0.8)),
    ("torus", [-0.3, 0.5], (0.8, 0.5, 0.8)),
    ("cone", [0.5, 0.2, 0.4], (0.5, 0.4, 0.5)),
    ("cone", [-0.5, 0.2, 0.4], (0.2, 0.4, 0.2)),
    ("ellipsoid", [0.7, -0.4, 0.3], (0.7, 0.4, 0.3)),
    ("superquadric", [0.5, 0.4, 0.3, 4.0], (0.5, 0.4, 0.3)),
    ("superquadric", [0.5, 0.4, 0.3, 0.5], (0.5, 0.4, 0.3)),
], ids=lambda v: str(v))
def test_each_kind_reaches_its_extent_and_no_further(kind, params, half):
    s, root = one(kind, params)
    box = geom.bounds(s, root)
    assert np.allclose(box.hi, half, rtol=1e-8) and np.allclose(box.lo, -np.array(half), rtol=1e-8)
    assert_holds(s, root, box, points_around(np.random.default_rng(1), box, 3.0))


@pytest.mark.parametrize("kind, params", [
    ("sphere", [0.0]), ("sphere", [-1.0]), ("box", [1.0, 1.0]), ("hollow_cylinder", [0.5, 1.0, 0.0]),
    ("hollow_cylinder_shell", [0.5, 0.6, 1.0]), ("torus", [1.0, 0.0]), ("cone", [0.5, 0.5, -1.0]),
    ("ellipsoid", [0.0, 1.0, 1.0]), ("superquadric", [1.0, -1.0, 1.0, 2.0]),
])
def test_a_leaf_that_encloses_nothing_is_refused(kind, params):
    s, root = one(kind, params)
    assert not (s.eval_root(root, np.random.default_rng(0).uniform(-2, 2, (20000, 3))) < 0).any()
    with pytest.raises(geom.BoundsError, match="encloses nothing"):
        geom.bounds(s, root)


def test_refusals_name_the_node_and_the_reason():
    s = SceneBuilder()
    ball_ = s.add_leaf("sphere", [1.0])
    cases = {
        s.add_leaf("superquadric", [1.0, 1.0, 1.0]): "exponent e = 0",  # three parameters: fills all space
        s.add_leaf("superquadric", [1.0, 1.0, 1.0, 100.0]): "overflows",
        s.add_leaf("sphere", [math.nan]): "NaN or infinity",
        s.add_leaf("sphere", [1.0], scale=-1.0): "inside out",
        s.add_union(ball_, ball_, rotation=(math.sqrt(0.5), 0.0, 0.0, 0.0)): "flattens the frame",
    }
    for root, reason in cases.items():
        with pytest.raises(geom.BoundsError, match=reason):
            geom.bounds(s, root)
    # And the values show why: the far field of e = 100 is inside, 2000 radii away.
    far = list(cases)[1]
    assert s.eval_root(far, np.array([[2000.0, 0.0, 0.0]]))[0] < 0


def test_signs_that_cancel_and_nan_sides_are_followed():
    s = SceneBuilder()
    ball_ = s.add_leaf("sphere", [0.5], translation=(0.2, 0.0, 0.0))
    flipped = s.add_union(ball_, ball_, scale=-1.0)  # everything but the (mirrored) ball
    back = s.add_union(flipped, flipped, scale=-2.0, translation=(1.0, 0.0, 0.0))
    block = s.add_leaf("box", [2.0, 0.3, 0.3])
    flat = s.add_leaf("ellipsoid", [0.0, 1.0, 1.0])  # NaN on the plane x = 0
    cut = s.add_intersection(flat, block)  # there fmax takes the box's value
    zero = s.add_intersection(s.add_leaf("sphere", [0.4], scale=0.0), block)
    hole = s.add_difference(block, flipped)  # minus the outside of a ball: the ball's part
    for root in (back, cut, zero, hole):
        box = geom.bounds(s, root)
        assert_holds(s, root, box, points_around(np.random.default_rng(root), box, 4.0))
    # The ball (centre 0.2) mirrored twice and doubled: centre 1 + 2 * 0.2, radius 1.
    assert np.allclose(geom.bounds(s, back), [(0.4, -1.0, -1.0), (2.4, 1.0, 1.0)], rtol=1e-6)
    assert s.eval_root(cut, np.array([[0.0, 0.0, 0.0], [1.5, 0.0, 0.0]]))[0] < 0
    assert geom.bounds(s, cut).hi[0] >= 2.0
    assert np.allclose(geom.bounds(s, hole), [(-0.7, -0.3, -0.3), (0.3, 0.3, 0.3)], rtol=1e-6)


def test_a_quaternion_that_is_not_of_unit_length_scales_the_box():
    s, root = one("sphere", [1.0], rotation=(0.0, 0.0, 1.0, 1.0))  # keeps 20 % of the volume
    box = geom.bounds(s, root)
    assert_holds(s, root, box, points_around(np.random.default_rng(2), box, 3.0))
    assert box.hi[2] == pytest.approx(1.0, rel=1e-6) and box.hi[0] < 0.75


def test_a_subtree_too_deep_for_the_walk_is_refused():
    s = SceneBuilder()
    chain = s.add_leaf("sphere", [1.0])
    for _ in range(16):
        chain = s.add_union(chain, s.add_leaf("box", [0.5, 0.5, 0.5]))
    with pytest.raises(geom.BoundsError, match="17 nodes deep"):
        geom.bounds(s, chain)
    s.add_instance(chain)
    with pytest.raises(geom.BoundsError, match="instance 0"):
        geom.world_bounds(s)
    with pytest.raises(IndexError, match="root node index out of range"):
        geom.bounds(s, s.num_nodes())


def test_world_bounds_hold_every_instance():
    rng = np.random.default_rng(5)
    s = SceneBuilder()
    parts = [s.add_leaf("capsule", [0.1, 0.3]), s.add_union(s.add_leaf("torus", [0.4, 0.1]),
                                                            s.add_leaf("cone", [0.2, 0.0, 0.3]))]
    for k in range(30):
        placement = random_transform(rng)
        placement["scale"] = abs(placement["scale"]) or 1.0
        s.add_instance(parts[k % 2], translation=tuple(rng.uniform(-3, 3, 3)), rotation=placement["rotation"],
                       scale=placement["scale"])
    box = geom.world_bounds(s)
    points = points_around(rng, box, 8.0)
    escaped = outside(box, points) & (s.eval(points) < 0)
    assert not escaped.any()
    with pytest.raises(geom.BoundsError, match="no instances"):
        geom.world_bounds(SceneBuilder())


def overflowing_far_field(s):
    """A superquadric whose formula overflows into inside from 2.4e15 out, beside a box of half
    size 1e7: within 1e9 times the box's size, so the guarantee must see it."""
    return s.add_union(s.add_leaf("superquadric", [1.0, 1.0, 1.0, 20.0]), s.add_leaf("box", [1e7, 1e7, 1e7]))


BESIDE = {
    "zero scale": lambda s: s.add_leaf("sphere", [1.0], scale=0.0),
    "flattening quaternion": lambda s: s.add_intersection(
        s.add_leaf("sphere", [1.0], rotation=(math.sqrt(0.5), 0.0, 0.0, 0.0)), s.add_leaf("box", [1.0, 1.0, 1.0])),
    "scale 5e-324": lambda s: s.add_leaf("sphere", [1.0], scale=5e-324),
}


@pytest.mark.parametrize("beside", BESIDE.values(), ids=BESIDE.keys())
def test_a_far_field_within_reach_is_refused_whatever_stands_beside_it(beside):
    s = SceneBuilder()
    root = s.add_union(overflowing_far_field(s), beside(s))
    assert s.eval_root(root, np.array([[3e15, 0.0, 0.0]]))[0] < 0  # inside, 3e8 box sizes out
    with pytest.raises(geom.BoundsError, match="node 0: superquadric.*overflows"):
        geom.bounds(s, root)
    s.add_instance(overflowing_far_field(s))
    s.add_instance(root, scale=0.0)  # an instance that vanishes does not shorten the reach either
    with pytest.raises(geom.BoundsError, match="superquadric.*overflows"):
        geom.world_bounds(s)


@pytest.mark.parametrize("kind, params, point", [
    ("ellipsoid", [2e154, 1.0, 1.0], (1e200, 0.0, 0.0)),  # rx^2 overflows: |p / r^2| is 0 on the x axis
    ("superquadric", [1.0, 1.0, 1.0, 5e-324], (1e5, 1e5, 1e5)),  # e times the gradient's length underflows
    ("superquadric", [1e-310, 1.0, 1.0, 1.0], (10.0, 0.0, 0.0)),  # |x| / rx overflows
    ("superquadric", [1e200, 1.0, 1.0, 2.0], (1e201, 0.0, 0.0)),  # the gradient's squares underflow
], ids=["ellipsoid radius 2e154", "superquadric e 5e-324", "superquadric radius 1e-310",
        "superquadric radius 1e200"])
def test_a_leaf_whose_arithmetic_reads_as_inside_beyond_its_extent_is_refused(kind, params, point):
    s, root = one(kind, params)
    assert s.eval_root(root, np.array([point]))[0] < 0
    with pytest.raises(geom.BoundsError, match="unbounded"):
        geom.bounds(s, root)


def test_where_the_walk_s_coordinates_overflow_a_superquadric_reads_as_inside():
    s = SceneBuilder()
    big = s.add_leaf("box", [1.5e299, 1.5e299, 1.5e299])  # the reach: every finite point
    ball = s.add_leaf("superquadric", [10.0, 10.0, 10.0, 1.0])
    turn = (0.0, 0.0, math.sin(math.pi / 8), math.cos(math.pi / 8))
    turned = s.add_union(ball, ball, scale=1e100, rotation=turn)  # turning 1.5e308 overflows: NaN below
    root = s.add_union(big, turned)
    assert s.eval_root(root, np.array([[1.5e308, 1.5e308, 0.0]]))[0] < 0
    with pytest.raises(geom.BoundsError, match="overflow to infinity or NaN"):
        geom.bounds(s, root)
    assert geom.bounds(s, big).hi[0] == pytest.approx(1.5e299)  # untouched coordinates do not overflow


EXTREMES = [0.0, 5e-324, 1e-310, 1e-160, 1e-20, 1e-3, 0.5, 1.0, 3.0, 1e20, 1e150, 2e154, 1e200, 1e300, 1.7e308]
EXPONENTS = [5e-324, 1e-10, 0.5, 0.999, 1.0, 2.0, 8.0, 20.0, 40.0, 1e300]


@st.composite
def extreme_numbers(draw):
    value = draw(st.sampled_from(EXTREMES) | st.floats(0.05, 2.0))
    return -value if draw(st.integers(0, 6)) == 0 else value


@st.composite
def extreme_placements(draw):
    number = extreme_numbers()
    translation = draw(st.just((0.0, 0.0, 0.0)) | st.tuples(number, number, number))
    rotation = draw(st.sampled_from([(0.0, 0.0, 0.0, 1.0), (0.3, -0.5, 0.2, 0.8), (0.0, 0.0, 1.0, 1.0),
                                     (0.0, 0.0, 0.0, 0.0)]) | st.tuples(number, number, number, number))
    return dict(translation=translation, rotation=rotation, scale=draw(st.just(1.0) | number))


@st.composite
def extreme_subtrees(draw, s, levels):
    if levels == 0 or draw(st.booleans()):
        kind = draw(st.sampled_from(list(KINDS)))
        params = [draw(extreme_numbers()) for _ in range(KINDS[kind])]
        if kind == "superquadric":
            params[3] = draw(st.sampled_from(EXPONENTS) | extreme_numbers())
        return s.add_leaf(kind, params, **draw(extreme_placements()))
    a, b = draw(extreme_subtrees(s, levels - 1)), draw(extreme_subtrees(s, levels - 1))
    method = draw(st.sampled_from(["add_union", "add_intersection", "add_difference"]))
    return getattr(s, method)(a, b, **draw(extreme_placements()))


@settings(max_examples=max(300, settings.default.max_examples))
@given(st.data())
def test_extreme_parameters_and_transforms_never_escape_the_box(data):
    """Sizes, scales, translations and quaternions from the smallest subnormal to the largest
    double: every point within the guarantee's reach (a lower bound of it: 1e8 times the box's
    magnitude) where the value is negative lies in the box, on the axes and diagonals at every
    magnitude, where overflow and underflow bite, and around the box."""
    s = SceneBuilder()
    root = data.draw(extreme_subtrees(s, 2))
    try:
        box = geom.bounds(s, root)
    except geom.BoundsError:
        return
    lo, hi = np.array(box.lo), np.array(box.hi)
    magnitude = float(np.max(np.maximum(np.abs(lo), np.abs(hi))))
    far = min(1e8 * magnitude, 1.7e308)
    steps = np.geomspace(1e-300, far, 300)
    directions = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1], [1, -1, 0], [-1, 0.5, 0.25]], float)
    rays = (steps[:, None, None] * np.concatenate([directions, -directions])[None]).reshape(-1, 3)
    rng = np.random.default_rng(root)
    centre, half = 0.5 * lo + 0.5 * hi, np.minimum(0.5 * hi - 0.5 * lo, 1e307)
    around = centre + half * rng.uniform(-3.0, 3.0, (3000, 3))
    points = np.concatenate([rays, around])
    points = points[np.all(np.isfinite(points), axis=1) & (np.abs(points).max(axis=1) <= far)]
    with np.errstate(all="ignore"):
        values = s.eval_root(root, points)
    escaped = outside(box, points) & (values < 0)
    assert not escaped.any(), f"{points[escaped][:3]} negative ({values[escaped][:3]}) outside {box}"


def test_a_builder_read_again_is_read_as_it_is_now():
    # The package keeps the scenes it read last and reads only what a builder added since:
    # growing builders and builders that begin alike must each be read as they are.
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [1.0])
    assert geom.bounds(s, ball).hi[0] == pytest.approx(1.0)
    big = s.add_leaf("sphere", [2.0])
    assert geom.bounds(s, big).hi[0] == pytest.approx(2.0) and geom.bounds(s, ball).hi[0] == pytest.approx(1.0)
    twin = SceneBuilder()
    twin.add_leaf("sphere", [1.0])
    other = twin.add_leaf("sphere", [3.0])  # the same first node, another second
    assert geom.bounds(twin, other).hi[0] == pytest.approx(3.0)
    assert geom.bounds(s, big).hi[0] == pytest.approx(2.0)
    with pytest.raises(geom.BoundsError, match="the scene has no instances"):
        geom.world_bounds(s)
    s.add_instance(big, translation=(5.0, 0.0, 0.0))
    assert geom.world_bounds(s).hi[0] == pytest.approx(7.0)
