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


class CountingBuilder(SceneBuilder):
    """A builder that counts the measurements asked of it."""

    measured = 0

    def body_properties(self, *args, **kwargs):
        type(self).measured += 1
        return super().body_properties(*args, **kwargs)

    def principal_frame(self, *args, **kwargs):
        type(self).measured += 1
        return super().principal_frame(*args, **kwargs)


@pytest.mark.parametrize("arguments, error, words", [
    (dict(rtol=math.nan), ValueError, "rtol must be positive and finite"),  # would skip the doubling
    (dict(rtol=0.0), ValueError, "rtol must be positive and finite"),
    (dict(rtol=math.inf), ValueError, "rtol must be positive and finite"),
    (dict(rtol="1e-3"), TypeError, "rtol must be a real number"),
    (dict(n=0), ValueError, "n must be >= 1"),
    (dict(n=16.0), TypeError, "n must be an integer"),
    (dict(rtol=1e-3, max_n=16), ValueError, "max_n = 16 leaves no room to double n = 32"),
    (dict(rtol=1e-3, n=16, max_n=16), ValueError, "max_n = 16 leaves no room"),
    (dict(box=((0, 0), (1, 1))), ValueError, "box's lo must hold three values"),
    (dict(box="lo hi"), TypeError, r"box must be \(lo, hi\)"),
    (dict(box=((0, 0, 0), (1, math.nan, 1))), ValueError, "box's hi must be finite"),
    (dict(box=((0, 0, 0), (1, 0, 1))), ValueError, "the box is empty"),
], ids=["rtol nan", "rtol 0", "rtol inf", "rtol str", "n 0", "n float", "max_n below n", "max_n equal to n",
        "box of pairs", "box str", "box nan", "box empty"])
def test_refusals_name_the_argument_before_any_measurement(arguments, error, words):
    CountingBuilder.measured = 0
    s = CountingBuilder()
    ball = s.add_leaf("sphere", [0.5])
    for function in (geom.body_properties, geom.principal_frame):
        with pytest.raises(error, match=f"{function.__name__}: {words}"):
            function(s, ball, **arguments)
    assert CountingBuilder.measured == 0 and s.num_nodes() == 1


def test_a_box_given_that_clips_the_solid_is_warned_about():
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.5])
    clipping = ((-0.4, -1.0, -1.0), (1.0, 1.0, 1.0))
    with pytest.warns(geom.AccuracyWarning, match="body_properties: the box given .* does not hold the solid") as seen:
        m = geom.body_properties(s, ball, n=16, box=clipping)
    assert seen[0].filename == __file__  # the warning points at the call
    assert m["volume"] < 0.99 * 4 / 3 * math.pi * 0.5**3
    with pytest.warns(geom.AccuracyWarning, match="principal_frame: the box given"):
        geom.principal_frame(s, ball, n=16, box=clipping)
    with warnings.catch_warnings():
        warnings.simplefilter("error", geom.GeomWarning)
        geom.body_properties(s, ball, n=16, box=((-0.6, -0.6, -0.6), (0.6, 0.6, 0.6)))
