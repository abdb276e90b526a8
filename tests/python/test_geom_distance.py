"""Distance lattices: the signed Euclidean distance to the solid's surface at the nodes geom.lattice
bakes, checked against independent references (bench/distance_references.py: the standard
root-finding method for the ellipsoid, the nearest of dense samples of the surfaces refined
locally for every solid), with the module's sign."""

import pathlib
import sys

import numpy as np
import pytest
from scipy.spatial.transform import Rotation

import geom
from _geom import SceneBuilder
from geom._distance import _plan, _slab

sys.path.insert(0, str(pathlib.Path(__file__).parents[2] / "bench"))
import distance_references as ref  # noqa: E402

Leaf, Csg, Place = ref.Leaf, ref.Csg, ref.Placement
TURN = tuple(float(c) for c in Rotation.from_euler("xyz", [20, 35, -50], degrees=True).as_quat())
TILT = tuple(float(c) for c in Rotation.from_euler("xyz", [-30, 10, 70], degrees=True).as_quat())

SOLIDS = {
    # leaves whose values are distances (kept) and whose faces meet at edges
    "box-turned": Leaf("box", (0.5, 0.3, 0.2), Place(rotation=TILT, translation=(0.1, 0.0, 0.0))),
    "cone": Leaf("cone", (0.4, 0.15, 0.35), Place(rotation=TILT)),
    # sign-exact leaves: nothing of the module's value is kept
    "shell": Leaf("hollow_cylinder_shell", (0.5, 0.3, 0.6), Place(rotation=TILT)),
    "torus-spindle": Leaf("torus", (0.1, 0.3), Place(rotation=TILT)),  # r > R: dimples on the axis
    "ellipsoid": Leaf("ellipsoid", (0.7, 0.4, 0.3), Place(rotation=TURN)),
    "ellipsoid-flat": Leaf("ellipsoid", (1.0, 0.1, 0.05), Place(rotation=TURN)),
    "superquadric-e4": Leaf("superquadric", (0.5, 0.4, 0.3, 4.0), Place(rotation=TURN)),
    "superquadric-e8": Leaf("superquadric", (0.5, 0.4, 0.3, 8.0), Place(rotation=TURN)),
    "superquadric-e1.5": Leaf("superquadric", (0.5, 0.4, 0.3, 1.5), Place(rotation=TURN)),
    # a quaternion of length 1.05 stretches the field
    "sphere-long-quaternion": Leaf("sphere", (0.4,), Place(rotation=tuple(1.05 * c for c in TILT))),
    # seams: inside a union, outside an intersection or a difference
    "union-of-spheres": Csg("union", Leaf("sphere", (0.4,)), Leaf("sphere", (0.3,), Place(translation=(0.45, 0.1, 0.0)))),
    "box-and-sphere": Csg("intersection", Leaf("box", (0.4, 0.4, 0.4)), Leaf("sphere", (0.52,))),
    "box-minus-sphere": Csg("difference", Leaf("box", (0.5, 0.4, 0.3)),
                            Leaf("sphere", (0.35,), Place(translation=(0.3, 0.25, 0.2)))),
    "sphere-or-ellipsoid": Csg("union", Leaf("sphere", (0.35,)),
                               Leaf("ellipsoid", (0.5, 0.2, 0.15), Place(translation=(0.35, 0.1, 0.0), rotation=TURN))),
    "superquadric-minus-sphere": Csg("difference", Leaf("superquadric", (0.5, 0.4, 0.3, 4.0)),
                                     Leaf("sphere", (0.25,), Place(translation=(0.4, 0.3, 0.2)))),
    # a negative scale turns the union inside out: the distance to the same surface
    "complement": Csg("union", Leaf("sphere", (0.3,)), Leaf("box", (0.2, 0.2, 0.2), Place(translation=(0.3, 0.0, 0.0))),
                      Place(scale=-1.0)),
}


def _nodes(grid):
    x, y, z = grid.axes()
    return np.stack(np.meshgrid(x, y, z, indexing="ij"), axis=-1).transpose(2, 1, 0, 3).reshape(-1, 3)


def _lattice(solid, n=14):
    s = SceneBuilder()
    root = ref.build(s, solid)
    lo, hi = np.full(3, -0.75), np.full(3, 0.75)
    spacing = 1.5 / (n - 1)
    return s, root, (lo, hi, spacing)


def module_lattice(s, root, lo, hi, spacing):
    return geom.lattice(s, root, (lo, hi), spacing)


def distance_lattice(s, root, lo, hi, spacing, **kwargs):
    return geom.lattice(s, root, (lo, hi), spacing, distance="euclidean", **kwargs)


@pytest.mark.parametrize("name", SOLIDS)
def test_distances_match_independent_references_with_the_module_sign(name):
    solid = SOLIDS[name]
    s, root, box = _lattice(solid)
    plain = module_lattice(s, root, *box)
    grid = distance_lattice(s, root, *box)
    assert grid.values.shape == plain.values.shape and grid.origin == plain.origin and grid.spacing == plain.spacing
    assert np.array_equal(np.sign(grid.values), np.sign(plain.values))  # everywhere, zero included
    values = grid.values.reshape(-1).astype(np.float64)
    cell = box[2]
    rng = np.random.default_rng(1)
    band = np.flatnonzero(np.abs(values) <= 4 * cell)
    far = np.flatnonzero(np.abs(values) > 4 * cell)
    pick = np.concatenate([rng.choice(band, min(60, band.size), replace=False),
                           rng.choice(far, min(20, far.size), replace=False)])
    nodes = _nodes(grid)[pick]
    if isinstance(solid, Leaf) and solid.kind == "ellipsoid":
        a, t = solid.placement.to_parent()
        truth = ref.ellipsoid_distance((nodes - t) @ np.linalg.inv(a).T, solid.params[:3])
    else:
        truth = ref.Reference(solid).distance(nodes)
    assert np.array_equal(np.sign(truth), np.sign(values[pick]))
    error = np.abs(values[pick] - truth)
    near = np.abs(truth) <= 4 * cell
    size = 1.0  # every solid here spans about one unit
    assert np.all(error[near] <= 1e-6 * size + np.abs(truth[near]) * 2.0**-23)
    assert np.all(error[~near] <= 1e-2 * np.abs(truth[~near]))


def test_the_module_values_are_kept_bit_for_bit_where_they_are_distances():
    s = SceneBuilder()
    box = s.add_leaf("box", [0.5, 0.3, 0.2], rotation=list(TILT))
    far_apart = s.add_union(s.add_leaf("sphere", [0.3], translation=(-0.4, 0, 0)),
                            s.add_leaf("capsule", [0.2, 0.1], translation=(0.4, 0, 0)))
    for root in (box, far_apart):
        plain = module_lattice(s, root, (-0.8, -0.6, -0.6), (0.8, 0.6, 0.6), 0.1)
        assert np.array_equal(distance_lattice(s, root, (-0.8, -0.6, -0.6), (0.8, 0.6, 0.6), 0.1).values, plain.values)
    # a union whose parts meet keeps its outside (min is the distance there) but not its inside near the seam
    s2, root, box = _lattice(SOLIDS["union-of-spheres"])
    plain = module_lattice(s2, root, *box).values
    found = distance_lattice(s2, root, *box).values
    assert np.array_equal(found[plain > 0], plain[plain > 0]) and np.any(found[plain < 0] < plain[plain < 0])


def test_slabs_of_layers_give_the_whole_lattice():
    solid = SOLIDS["superquadric-minus-sphere"]
    s, root, box = _lattice(solid, n=12)
    whole = distance_lattice(s, root, *box)
    plan = _plan(s, root, module_lattice(s, root, *box))
    layers = [_slab(s, plan, k0, min(k0 + 5, 12)) for k0 in range(0, 12, 5)]  # from node coordinates alone
    assert np.array_equal(np.concatenate(layers), whole.values)


def test_workers_share_a_distance_lattice_by_slabs_with_the_same_bytes(monkeypatch):
    monkeypatch.setattr(geom._distance, "DISTANCES_PER_TASK", 200)  # slabs of a few layers on two workers
    s, root, box = _lattice(SOLIDS["superquadric-minus-sphere"], n=12)
    assert distance_lattice(s, root, *box, workers=2).values.tobytes() == distance_lattice(s, root, *box).values.tobytes()


def test_nodes_on_the_surface_are_zero_and_the_clamped_core_gets_its_depth():
    s = SceneBuilder()
    grain = s.add_leaf("superquadric", [0.5, 0.4, 0.3, 4.0])
    plain = module_lattice(s, grain, (-1.0, -1.0, -1.0), (1.0, 1.0, 1.0), 0.25)
    grid = distance_lattice(s, grain, (-1.0, -1.0, -1.0), (1.0, 1.0, 1.0), 0.25)
    centre = 4  # the node at 0 on every axis
    assert plain.values[centre, centre, 6] == 0.0 == grid.values[centre, centre, 6]  # (0.5, 0, 0)
    assert grid.values[centre, centre, 8] == np.float32(0.5)  # (1, 0, 0), 0.5 beyond the tip
    assert plain.values[centre, centre, centre] == np.float32(-0.3)  # clamped, so equal near the centre...
    assert plain.values[centre, centre, centre + 1] == np.float32(-0.3)
    assert grid.values[centre, centre, centre] == np.float32(-0.3)  # ...where the distance is not
    assert grid.values[centre, centre, centre + 1] > np.float32(-0.3)


@pytest.mark.parametrize("build, error, message", [
    (lambda s: s.add_leaf("sphere", [-1.0]), geom.BoundsError, "no surface"),
    (lambda s: _chain(s, 17), geom.BoundsError, "17 nodes deep"),
    (lambda s: 99, IndexError, "root node index out of range"),
])
def test_refuses_a_subtree_without_a_surface(build, error, message):
    s = SceneBuilder()
    s.add_leaf("sphere", [1.0])
    with pytest.raises(error, match=message):
        distance_lattice(s, build(s), (-1, -1, -1), (1, 1, 1), 0.5)


def _chain(s, depth):
    node = s.add_leaf("sphere", [0.5])
    for _ in range(depth - 1):
        node = s.add_union(node, s.add_leaf("sphere", [0.1]))
    return node
