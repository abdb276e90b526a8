"""The claims of docs/accuracy.md's "Distances and gradients, kind by kind", on small samples.

The references (nearest points by minimisation over each surface's parametrisation, closed
forms of masses) live in examples/leaf_accuracy.py, which also prints the page's figures.
"""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
import leaf_accuracy as acc  # noqa: E402


@pytest.fixture
def rng():
    return np.random.default_rng(5)


@pytest.mark.parametrize("kind", list(acc.EXACT))
def test_exact_leaves_are_the_distance_with_its_gradient(kind, rng):
    params, extent = acc.EXACT[kind]
    m = acc.exactness(kind, params, extent, 60, rng)
    if kind == "hollow_cylinder_shell":
        assert m["inside"] < 1e-12
        assert np.all(m["ratio_out"] <= 1.0 + 1e-12)  # a lower bound outside
        return
    assert m["outside"] < 1e-12 and m["inside"] < 1e-12
    assert np.allclose(m["length"], 1.0, rtol=0, atol=1e-4 if kind == "cone" else 1e-12)
    assert m["angle"].max() < (0.1 if kind == "cone" else 1e-3)  # the cone's is a difference quotient


@pytest.mark.parametrize("kind, params, extent", [
    ("ellipsoid", (1.0, 0.1, 0.05), (1.0, 0.1, 0.05)),
    ("superquadric", (0.5, 0.4, 0.3, 4.0), (0.5, 0.4, 0.3)),
])
def test_sign_exact_leaves_bound_outside_and_overshoot_inside(kind, params, extent, rng):
    m = acc.sign_exact(kind, params, extent, 200, rng)
    assert m["sign"]
    assert np.all(m["ratio_out"] <= 1.0)
    assert m["ratio_in"].max() > (10.0 if kind == "ellipsoid" else 1.5)


def test_ellipsoid_value_jumps_at_its_centre():
    at_origin, beside = acc.ellipsoid_centre()
    assert at_origin == -0.3 and beside == pytest.approx(-0.7, abs=1e-8)


def test_superquadric_below_one_is_zero_on_the_planes_and_overshoots_outside(rng):
    on_axis, planes_zero, m = acc.superquadric_below_one(300, rng)
    assert on_axis == 0.0 and planes_zero and m["sign"]
    assert m["ratio_out"].max() > 1.2


def test_superquadric_gradient_is_zero_in_its_clamped_core(rng):
    shares = [acc.zero_gradient_core(e, 20000, rng) for e in (2.0, 4.0, 8.0)]
    assert 0.05 < shares[0] < (2**0.5 - 1) ** 3  # the ball clamped at e = 2, less the step
    assert shares[0] < shares[1] < shares[2] < 0.5


def test_cone_central_differences_fail_near_rims_and_at_small_sizes(rng):
    worst_angle, shortest = acc.cone_rims(40, rng)
    assert worst_angle > 30.0 and shortest < 0.8
    by_params, scaled = acc.small_cone(300, rng)
    assert by_params > 0.01 and scaled == 0.0


@pytest.mark.parametrize("kind, params", [
    ("hollow_cylinder", (0.5, 1.0, 0.5)),
    ("hollow_cylinder_shell", (0.5, 0.0, 1.0)),
])
def test_closed_bore_is_zero_on_the_axis_and_points_the_wrong_way(kind, params, rng):
    share, on_axis = acc.wrong_way(kind, params, (0.5, 0.5, 0.5), 300, rng)
    np.testing.assert_array_equal(on_axis, 0.0)
    assert 0.05 < share < 0.25


def test_principal_axes_snap_when_moments_are_within_one_percent(rng):
    mass, angle, rebuild = acc.principal_axes(3, rng)
    assert mass < 1e-4  # volume, centre of mass and tensor against the closed forms
    assert angle > 10.0 and rebuild > 1e-3
