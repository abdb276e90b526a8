"""geom.body_properties and geom.principal_frame: the box comes from bounds, and with rtol
the cells double until the estimated error is within rtol, which brings the accuracy page's
accuracy solids within rtol of their closed forms; the true axes beside the module's."""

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

# The accuracy page's solids that reach 1e-5 by n = 256 in about a second or less.
SMOOTH = ["sphere (moved)", "ellipsoid (turned)", "capsule", "torus (tilted)", "two disjoint spheres"]


@pytest.mark.parametrize("name", SMOOTH)
def test_rtol_reaches_the_closed_form_within_rtol(name):
    s = SceneBuilder()
    root, exact = closed_forms.SOLIDS[name](s)
    m = geom.body_properties(s, root, rtol=1e-5)
    errors = closed_forms.errors(m["volume"], m["com"], m["inertia_tensor"], exact, math.dist(*m["box"]))
    assert max(errors) <= m["error"] <= 1e-5 and 32 <= m["n"] <= 256


def test_the_result_is_the_module_s_at_the_n_reached_in_the_bounds_widened_by_a_cell():
    s = SceneBuilder()
    root, _ = closed_forms.SOLIDS["capsule"](s)
    m = geom.body_properties(s, root, rtol=1e-5, density=7850.0)
    lo, hi = geom.bounds(s, root)
    cell = (np.array(hi) - np.array(lo)) / (m["n"] - 2)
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


def _nearly_round_grain(s):
    """A turned ellipsoid whose two largest moments differ by 0.4 %: the module snaps their
    axes to a canonical choice, the true axes are the ellipsoid's turned x and y."""
    return s.add_leaf("ellipsoid", [0.5, 0.502, 0.3], rotation=closed_forms.TURN)


def _angle(a, b):
    """The angle in degrees between two axes, whichever their signs."""
    return math.degrees(math.acos(min(1.0, abs(float(np.dot(a, b))))))


def test_the_eigh_axes_are_the_tensor_s_own_where_the_module_s_snap():
    s = SceneBuilder()
    grain = _nearly_round_grain(s)
    m = geom.body_properties(s, grain, n=48)
    values, rotation = np.array(m["principal_eigh"]), m["rotation_eigh"]
    assert np.allclose(values, m["principal"], rtol=1e-12) and np.all(np.diff(values) > 0)
    assert np.allclose(rotation.T @ rotation, np.eye(3), atol=1e-14) and np.linalg.det(rotation) > 0
    assert np.allclose(rotation @ np.diag(values) @ rotation.T, m["inertia_tensor"], rtol=0, atol=1e-14)
    x, y, z, w = m["quat_eigh"]
    assert math.isclose(x * x + y * y + z * z + w * w, 1.0) and w >= 0
    assert np.allclose(closed_forms.matrix((x, y, z, w)), rotation, atol=1e-14)
    turned = closed_forms.matrix(closed_forms.TURN)  # columns: the ellipsoid's axes
    # Moments ascending: the axis of the smallest is the ellipsoid's longest semi-axis (turned y).
    truth = [turned[:, 1], turned[:, 0], turned[:, 2]]
    assert max(_angle(rotation[:, j], truth[j]) for j in range(3)) < 0.5
    assert max(_angle(m["rotation"][:, j], truth[j]) for j in range(2)) > 10


def _encoding(s):
    return [a.tobytes() for a in s.encode()]


@pytest.mark.parametrize("rtol", [None, 1e-4], ids=["n", "rtol"])
def test_principal_frame_with_the_module_s_axes_adds_the_module_s_node(rtol):
    ours, theirs = SceneBuilder(), SceneBuilder()
    roots = [closed_forms.SOLIDS["ellipsoid (turned)"](b)[0] for b in (ours, theirs)]
    frame = geom.principal_frame(ours, roots[0], rtol=rtol, n=16, axes="module")
    m = geom.body_properties(ours, roots[0], rtol=rtol, n=16)
    assert theirs.principal_frame(roots[1], m["box"].lo, m["box"].hi, n=m["n"]) == frame
    assert _encoding(ours) == _encoding(theirs)


def test_principal_frame_with_eigh_axes_makes_a_nearly_round_grain_s_tensor_diagonal():
    s = SceneBuilder()
    grain = _nearly_round_grain(s)
    off = {}
    for axes in ("module", "eigh"):
        frame = geom.principal_frame(s, grain, n=48, axes=axes)
        tensor = geom.body_properties(s, frame, n=48)["inertia_tensor"]
        off[axes] = np.abs(tensor - np.diag(np.diag(tensor))).max() / np.trace(tensor)
    assert off["eigh"] < 1e-6 < 1e-4 < off["module"]


def test_principal_frame_refuses_other_axes_before_any_measurement():
    CountingBuilder.measured = 0
    s = CountingBuilder()
    ball = s.add_leaf("sphere", [0.5])
    with pytest.raises(ValueError, match='principal_frame: axes must be "module" or "eigh"'):
        geom.principal_frame(s, ball, axes="jacobi")
    assert CountingBuilder.measured == 0 and s.num_nodes() == 1
