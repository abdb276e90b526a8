"""geom.mesh and geom.save: closed meshes whose volume and centre match the exact solid within
what marching cubes can do at the cell size, in the box of bounds by default; a warning for
features thinner than a cell; a clear ImportError without the optional packages."""

import math
import subprocess
import sys

import numpy as np
import pytest

import geom
from _geom import SceneBuilder

pytest.importorskip("skimage")
trimesh = pytest.importorskip("trimesh")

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
    volume = 8 * a**3 - 4 / 3 * math.pi * r**3
    com = (-(4 / 3 * math.pi * r**3) * 0.1 / volume, 0.0, 0.0)  # away from the removed ball
    return root, volume, com, dict(curved_area=4 * math.pi * r * r, radius=r, edge_length=24 * a)


@pytest.mark.parametrize("solid", [sphere, box, box_minus_sphere], ids=lambda f: f.__name__)
def test_mesh_of_a_subtree_is_closed_and_has_the_solid_volume_and_centre(solid):
    s = SceneBuilder()
    root, volume, com, surface = solid(s)
    mesh = geom.mesh(s, root, RESOLUTION)
    lo, hi = geom.bounds(s, root)
    h = max(np.array(hi) - np.array(lo)) * (1 + 2 / RESOLUTION) / RESOLUTION
    assert mesh.is_watertight and mesh.is_winding_consistent
    assert mesh.volume > 0  # faces turn outward
    assert abs(mesh.volume - volume) <= marching_cubes_error(h, **surface)
    assert np.linalg.norm(mesh.center_mass - np.array(com)) < 0.1 * h


def test_whole_scene_meshes_every_instance_in_world_coordinates():
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.3])
    s.add_instance(ball, translation=(-0.5, 0.0, 0.0))
    s.add_instance(ball, translation=(0.6, 0.2, 0.0))
    mesh = geom.mesh(s, resolution=48, box=((-1, -0.6, -0.5), (1, 0.6, 0.5)))
    h = 2 / 48
    one = 4 / 3 * math.pi * 0.3**3
    assert mesh.is_watertight and mesh.body_count == 2
    assert abs(mesh.volume - 2 * one) <= marching_cubes_error(h, 8 * math.pi * 0.09, 0.3)
    assert np.allclose(mesh.center_mass, (0.05, 0.1, 0.0), atol=0.1 * h)
    assert geom.mesh(s, resolution=24).body_count == 2  # in the box of world_bounds


def test_solid_crossing_the_box_is_cut_off_flat_and_stays_closed():
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.5])
    with pytest.warns(geom.AccuracyWarning, match="mesh: the box given .* does not hold the solid") as seen:
        mesh = geom.mesh(s, ball, RESOLUTION, box=((-0.6, -0.6, 0.0), (0.6, 0.6, 0.6)))
    assert seen[0].filename == __file__
    assert mesh.is_watertight
    half = 2 / 3 * math.pi * 0.5**3
    assert abs(mesh.volume - half) < 0.02 * half
    assert mesh.bounds[0][2] == pytest.approx(0.0, abs=0.6 / RESOLUTION)


def test_a_wall_thinner_than_a_cell_is_warned_about():
    s = SceneBuilder()
    wall = s.add_leaf("hollow_cylinder", [0.5, 1.0, 0.002])
    with pytest.warns(geom.AccuracyWarning, match="node 0's thinnest feature"):
        geom.mesh(s, wall, RESOLUTION)
    thick = s.add_leaf("hollow_cylinder", [0.5, 1.0, 0.2])
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error", geom.AccuracyWarning)  # (not other packages' warnings)
        geom.mesh(s, thick, RESOLUTION)


@pytest.mark.parametrize("extension", [".glb", ".stl", ".ply", ".obj"])
def test_save_writes_the_format_of_the_extension(tmp_path, extension):
    s = SceneBuilder()
    root, _, _, _ = box_minus_sphere(s)
    path = tmp_path / f"part{extension}"
    written = geom.save(s, path, root, 16)
    loaded = trimesh.load(str(path), force="mesh")
    assert loaded.is_watertight
    assert loaded.volume == pytest.approx(written.volume, rel=1e-5)


def test_save_refuses_an_unknown_extension(tmp_path):
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.5])
    with pytest.raises(ValueError, match="unknown extension"):
        geom.save(s, tmp_path / "ball.step", ball, 8)


def test_placed_scene_puts_each_mesh_where_its_instance_is(tmp_path):
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.3])
    part = geom.mesh(s, ball, 24)
    quarter = (0.0, 0.0, math.sqrt(0.5), math.sqrt(0.5))
    scene = geom.placed_scene({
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


def test_placed_scene_puts_a_mesh_where_eval_puts_it_for_any_quaternion(tmp_path):
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.3], translation=(0.5, 0.0, 0.0))
    placement = dict(translation=(1.0, 0.0, 0.0), rotation=(0.0, 0.0, 0.5, 1.0), scale=1.5)  # length 1.118
    s.add_instance(ball, **placement)
    path = str(tmp_path / "scene.glb")
    geom.placed_scene({"ball": (geom.mesh(s, ball, 32), placement)}).export(path)
    placed = trimesh.load(path).dump(concatenate=False)[0]
    where_eval_puts_it = geom.mesh(s, resolution=64)  # sampled from eval, in the world
    h = max(where_eval_puts_it.extents) / 64
    assert np.allclose(placed.center_mass, where_eval_puts_it.center_mass, atol=0.1 * h)
    assert placed.volume == pytest.approx(where_eval_puts_it.volume, rel=0.02)


@pytest.mark.parametrize("placement", [dict(scale=0.0), dict(rotation=(math.sqrt(0.5), 0.0, 0.0, 0.0)),
                                       dict(translation=(math.nan, 0.0, 0.0)), dict(rotation=(0.0, 0.0, 1.0))],
                         ids=["zero scale", "flattening quaternion", "nan", "three rotation values"])
def test_placed_scene_refuses_a_placement_without_a_place(placement):
    s = SceneBuilder()
    part = geom.mesh(s, s.add_leaf("sphere", [0.3]), 8)
    with pytest.raises(ValueError, match="placed_scene: part 'ball'"):
        geom.placed_scene({"ball": (part, placement)})


@pytest.mark.parametrize("resolution, error, words", [
    (math.inf, TypeError, "resolution must be an integer"),
    (64.0, TypeError, "resolution must be an integer"),
    ("64", TypeError, "resolution must be an integer"),
    (1, ValueError, "resolution must be >= 2"),
    (10**5, ValueError, "resolution gives .* more than this machine's memory"),
], ids=["inf", "float", "str", "1", "1e5"])
def test_a_resolution_it_cannot_use_is_refused(resolution, error, words):
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.5])
    with pytest.raises(error, match=f"mesh: {words}"):
        geom.mesh(s, ball, resolution)


@pytest.mark.parametrize("make", [lambda s, root, tmp: geom.mesh(s, root, 16),
                                  lambda s, root, tmp: geom.save(s, tmp / "wall.stl", root, 16)],
                         ids=["mesh", "save"])
def test_warnings_point_at_the_call(make, tmp_path):
    s = SceneBuilder()
    wall = s.add_leaf("hollow_cylinder", [0.5, 1.0, 0.002])
    with pytest.warns(geom.AccuracyWarning, match="thinnest feature") as seen:
        make(s, wall, tmp_path)
    assert [w.filename for w in seen] == [__file__]


def test_without_the_optional_packages_the_import_error_names_the_extra():
    code = ("import sys; sys.modules['trimesh'] = None\nimport _geom, geom\ns = _geom.SceneBuilder()\n"
            "geom.mesh(s, s.add_leaf('sphere', [1.0]))")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert "ImportError: geom.mesh needs scikit-image and trimesh" in run.stderr and "geom[mesh]" in run.stderr
