"""geom.body_properties and geom.principal_frame: the box comes from bounds, and with rtol
the cells double until two results agree, which brings the README's accuracy solids within
rtol of their closed forms."""

import math
import pathlib
import sys
import warnings

import numpy as np
import pytest

import geom
from _geom import SceneBuilder

sys.path.insert(0, str(pathlib.Path(__file__).parents[2] / "bench"))
import closed_forms  # noqa: E402

# The README's accuracy solids that reach 1e-5 by n = 128 and take well under a second.
SMOOTH = ["sphere (moved)", "ellipsoid (turned)", "capsule", "torus (tilted)", "two disjoint spheres"]


@pytest.mark.parametrize("name", SMOOTH)
def test_rtol_reaches_the_closed_form_within_rtol(name):
    s = SceneBuilder()
    root, exact = closed_forms.SOLIDS[name](s)
    m = geom.body_properties(s, root, rtol=1e-5)
    errors = closed_forms.errors(m["volume"], m["com"], m["inertia_tensor"], exact, math.dist(*m["box"]))
    assert max(errors) <= 1e-5
    assert m["error"] <= 1e-5 and 64 <= m["n"] <= 128


def test_the_result_is_the_module_s_at_the_n_reached_in_the_padded_bounds():
    s = SceneBuilder()
    root, _ = closed_forms.SOLIDS["capsule"](s)
    m = geom.body_properties(s, root, rtol=1e-5, density=7850.0)
    lo, hi = geom.bounds(s, root)
    cell = (np.array(hi) - np.array(lo)) / 32
    assert np.allclose(m["box"].lo, np.array(lo) - cell) and np.allclose(m["box"].hi, np.array(hi) + cell)
    direct = s.body_properties(root, m["box"].lo, m["box"].hi, n=m["n"], density=7850.0)
    assert m["volume"] == direct["volume"] and np.array_equal(m["inertia_tensor"], direct["inertia_tensor"])


def test_without_rtol_one_call_in_the_box_given():
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.5])
    box = ((-1, -1, -1), (1, 1, 1))
    m = geom.body_properties(s, ball, n=16, box=box)
    assert m["n"] == 16 and m["error"] is None and m["box"] == box
    assert m["volume"] == s.body_properties(ball, *box, n=16)["volume"]


def test_the_limit_on_n_stops_the_doubling_and_says_so():
    s = SceneBuilder()
    wall = s.add_leaf("hollow_cylinder", [0.5, 1.0, 0.002])
    with pytest.warns(geom.AccuracyWarning, match="n reached its limit 64"):
        m = geom.body_properties(s, wall, rtol=1e-9, max_n=64)
    assert m["n"] == 64 and m["error"] > 1e-9


def test_principal_frame_in_the_bounds_box():
    s = SceneBuilder()
    root, _ = closed_forms.SOLIDS["ellipsoid (turned)"](s)
    frame = geom.principal_frame(s, root, rtol=1e-5)
    again = geom.body_properties(s, frame)
    assert np.allclose(again["com"], 0.0, atol=1e-6)
    assert np.allclose(np.abs(again["rotation"]), np.eye(3), atol=1e-4)


def test_a_box_that_cannot_be_found_is_a_clear_error():
    s = SceneBuilder()
    flipped = s.add_leaf("sphere", [1.0], scale=-1.0)
    with pytest.raises(geom.BoundsError, match="inside out"):
        geom.body_properties(s, flipped)
    with warnings.catch_warnings():
        warnings.simplefilter("error", geom.GeomWarning)
        geom.body_properties(s, s.add_leaf("sphere", [1.0]), n=8)
