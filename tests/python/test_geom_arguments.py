"""Refusals shared by the package's functions: something that is not a builder is a TypeError
naming the argument (not an AttributeError from deep inside), and the recipes that turn the
package's warnings into exceptions work as written."""

import re
import subprocess
import sys

import pytest

import geom

CALLS = {
    "bounds": lambda b, tmp: geom.bounds(b, 0),
    "world_bounds": lambda b, tmp: geom.world_bounds(b),
    "check": lambda b, tmp: geom.check(b),
    "lattice": lambda b, tmp: geom.lattice(b, 0, ((0, 0, 0), (1, 1, 1)), 0.5),
    "body_properties": lambda b, tmp: geom.body_properties(b, 0),
    "body_properties with a box": lambda b, tmp: geom.body_properties(b, 0, box=((0, 0, 0), (1, 1, 1))),
    "principal_frame": lambda b, tmp: geom.principal_frame(b, 0),
    "union_all": lambda b, tmp: geom.union_all(b, [0]),
    "intersection_all": lambda b, tmp: geom.intersection_all(b, [0]),
    "mesh": lambda b, tmp: geom.mesh(b, 0),
    "save": lambda b, tmp: geom.save(b, tmp / "part.stl", 0),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("builder", [None, object()], ids=["None", "object"])
def test_a_builder_that_is_not_one_is_a_type_error_naming_it(call, builder, tmp_path):
    if call in (CALLS["mesh"], CALLS["save"]):
        pytest.importorskip("skimage")
        pytest.importorskip("trimesh")
    with pytest.raises(TypeError, match="builder must be a _geom.SceneBuilder"):
        call(builder, tmp_path)


def warning_scene_code(setup=""):
    return (f"import warnings, _geom, geom\n{setup}\ns = _geom.SceneBuilder()\ns.add_leaf('box', [1.0, 1.0])\n"
            "geom.check(s, warn=True)\nprint('not reached')")


def test_the_recipes_of_geom_warning_turn_warnings_into_exceptions():
    doc = geom.GeomWarning.__doc__
    options = re.findall(r"`python (-W \S+)`", doc)
    calls = re.findall(r"`(warnings\.simplefilter\([^`]*\))`", doc)
    assert options and calls
    runs = [[sys.executable, *option.split(), "-c", warning_scene_code()] for option in options]
    runs += [[sys.executable, "-c", warning_scene_code(call)] for call in calls]
    for run in runs:
        done = subprocess.run(run, capture_output=True, text=True)
        assert "Invalid -W option" not in done.stderr, run
        assert done.returncode != 0 and "SceneWarning: node 0" in done.stderr and "not reached" not in done.stdout
