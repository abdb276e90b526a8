"""The mesh export example (examples/mesh_export.py): closed meshes whose volume and centre
match the exact solid within what marching cubes can do at the lattice's cell size."""

import math
import os
import sys

import numpy as np
import pytest

pytest.importorskip("skimage")
trimesh = pytest.importorskip("trimesh")

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
import mesh_export  # noqa: E402

from _geom import SceneBuilder  # noqa: E402

RESOLUTION = 32
OFFSET = (0.1, -0.2, 0.05)
TURN = tuple(c / math.sqrt(1.02) for c in (0.3, -0.5, 0.2, 0.8))  # a unit quaternion


def marching_cubes_error(h, curved_area=0.0, radius=1.0, edge_length=0.0):
    """The most volume marching cubes can miss at cell size h: a curved surface of radius r
    is replaced by chords up to a cell diagonal (sqrt(3) h) long, whose sagitta is at most
    3 h^2 / (8 r); a sharp edge is cut off by a chamfer of at most h^2 / 2 per unit length."""
    return curved_area * 3 * h * h / (8 * radius) + edge_length * h * h / 2


def sphere(s):
    r = 0.5
    root = s.add_leaf("sphere", [r], translation=OFFSET)
    return root, 4 / 3 * math.pi * r**3, OFFSET, dict(curved_area=4 * math.pi * r * r, radius=r)


def box(s):
    hx, hy, hz = 0.5, 0.3, 0.2
    root = s.add_leaf("box", [hx, hy, hz], translation=OFFSET, rotation=TURN)
    return root, 8 * hx * hy * hz, OFFSET, dict(edge_length=8 * (hx + hy + hz))


def box_minus_sphere(s):
    a, r = 0.6, 0.4
    root = s.add_difference(s.add_leaf("box", [a, a, a]), s.add_leaf("sphere", [r], translation=(0.1, 0, 0)))
    # Removing the ball moves the centre away from it: -V_ball * 0.1 / V.
    volume = 8 * a**3 - 4 / 3 * math.pi * r**3
    com = (-(4 / 3 * math.pi * r**3) * 0.1 / volume, 0.0, 0.0)
    return root, volume, com, dict(curved_area=4 * math.pi * r * r, radius=r, edge_length=24 * a)


BOX_LO, BOX_HI = (-0.9, -0.9, -0.9), (0.9, 0.9, 0.9)


@pytest.mark.parametrize("solid", [sphere, box, box_minus_sphere], ids=lambda f: f.__name__)
def test_mesh_of_a_subtree_is_closed_and_has_the_solid_volume_and_centre(solid):
    s = SceneBuilder()
    root, volume, com, surface = solid(s)
    mesh = mesh_export.mesh(s, BOX_LO, BOX_HI, RESOLUTION, root=root)
    h = (BOX_HI[0] - BOX_LO[0]) / RESOLUTION
    assert mesh.is_watertight and mesh.is_winding_consistent
    assert mesh.volume > 0  # faces turn outward
    assert abs(mesh.volume - volume) <= marching_cubes_error(h, **surface)
    # A lattice shifted by part of a cell would move the centre by that much.
    assert np.linalg.norm(mesh.center_mass - np.array(com)) < 0.1 * h


def test_whole_scene_meshes_every_instance_in_world_coordinates():
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.3])
    s.add_instance(ball, translation=(-0.5, 0.0, 0.0))
    s.add_instance(ball, translation=(0.6, 0.2, 0.0))
    mesh = mesh_export.mesh(s, (-1, -0.6, -0.5), (1, 0.6, 0.5), 48)
    h = 2 / 48
    one = 4 / 3 * math.pi * 0.3**3
    assert mesh.is_watertight and mesh.body_count == 2
    assert abs(mesh.volume - 2 * one) <= marching_cubes_error(h, 8 * math.pi * 0.09, 0.3)
    assert np.allclose(mesh.center_mass, (0.05, 0.1, 0.0), atol=0.1 * h)


def test_solid_crossing_the_box_is_cut_off_flat_and_stays_closed():
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.5])
    mesh = mesh_export.mesh(s, (-0.6, -0.6, 0.0), (0.6, 0.6, 0.6), RESOLUTION, root=ball)
    assert mesh.is_watertight
    half = 2 / 3 * math.pi * 0.5**3
    assert abs(mesh.volume - half) < 0.02 * half
    assert mesh.bounds[0][2] == pytest.approx(0.0, abs=0.6 / RESOLUTION)


@pytest.mark.parametrize("extension", [".glb", ".stl", ".ply", ".obj"])
def test_save_writes_the_format_of_the_extension(tmp_path, extension):
    s = SceneBuilder()
    root, volume, _, _ = box_minus_sphere(s)
    path = str(tmp_path / f"part{extension}")
    written = mesh_export.save(s, path, BOX_LO, BOX_HI, 16, root=root)
    loaded = trimesh.load(path, force="mesh")
    assert loaded.is_watertight
    assert loaded.volume == pytest.approx(written.volume, rel=1e-5)


def test_save_refuses_an_unknown_extension(tmp_path):
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.5])
    with pytest.raises(ValueError, match="unknown extension"):
        mesh_export.save(s, str(tmp_path / "ball.step"), BOX_LO, BOX_HI, 8, root=ball)


def test_placed_scene_puts_each_mesh_where_its_instance_is(tmp_path):
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.3])
    part = mesh_export.mesh(s, (-0.4,) * 3, (0.4,) * 3, 24, root=ball)
    quarter = (0.0, 0.0, math.sqrt(0.5), math.sqrt(0.5))
    scene = mesh_export.placed_scene({
        "left": (part, dict(translation=(-1.0, 0.0, 0.0))),
        "right": (part, dict(translation=(1.0, 0.5, 0.0), rotation=quarter, scale=2.0, ang_vel=(0, 1, 0))),
    })
    path = str(tmp_path / "scene.glb")
    scene.export(path)
    placed = trimesh.load(path).dump(concatenate=False)
    centres = sorted(tuple(np.round(m.center_mass, 6)) for m in placed)
    assert np.allclose(centres, [(-1.0, 0.0, 0.0), (1.0, 0.5, 0.0)], atol=1e-6)
    volumes = sorted(m.volume for m in placed)
    assert volumes[1] == pytest.approx(8 * volumes[0], rel=1e-5)
