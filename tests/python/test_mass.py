"""Mass properties and the principal frame from Python."""

import math

import numpy as np
import pytest

from _geom import SceneBuilder

NO_VOLUME = (
    "bodyProperties: the field encloses no volume in this box -- check the sign convention "
    "(negative inside) and that the box contains the solid"
)


def box_scene(**placement):
    s = SceneBuilder()
    root = s.add_leaf("box", [0.2, 0.4, 0.6], **placement)
    return s, root


def test_result_dict_layout():
    s, r = box_scene()
    props = s.body_properties(r, (-1, -1, -1), (1, 1, 1), n=4, density=2.0)
    assert list(props) == ["volume", "mass", "com", "inertia_tensor", "principal", "rotation", "quat"]
    assert isinstance(props["volume"], float) and isinstance(props["mass"], float)
    for key, length in (("com", 3), ("principal", 3), ("quat", 4)):
        assert isinstance(props[key], list) and len(props[key]) == length
        assert all(isinstance(v, float) for v in props[key])
    for key in ("inertia_tensor", "rotation"):
        a = props[key]
        assert a.shape == (3, 3) and a.dtype == np.float64 and a.flags.c_contiguous and a.flags.writeable
    assert props["mass"] == 2.0 * props["volume"]


def test_box_properties_and_axes():
    s, r = box_scene(translation=(0.5, -0.25, 0.125))
    # Faces on cell boundaries: the quadrature is then exact up to the bisection.
    props = s.body_properties(r, (0.1, -1.05, -1.075), (0.9, 0.55, 1.325), n=8)
    volume = 8 * 0.2 * 0.4 * 0.6
    assert props["volume"] == pytest.approx(volume, rel=1e-9)
    np.testing.assert_allclose(props["com"], [0.5, -0.25, 0.125], atol=1e-9)
    # Smallest moment about the longest axis (z), largest about the shortest (x).
    expected = volume / 3 * np.array([0.2**2 + 0.4**2, 0.2**2 + 0.6**2, 0.4**2 + 0.6**2])
    np.testing.assert_allclose(props["principal"], expected, rtol=1e-9)
    R = props["rotation"]
    np.testing.assert_allclose(np.abs(R), [[0, 0, 1], [0, 1, 0], [1, 0, 0]], atol=1e-12)
    assert np.linalg.det(R) == pytest.approx(1.0)
    np.testing.assert_allclose(props["inertia_tensor"], R @ np.diag(props["principal"]) @ R.T, atol=1e-12)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda s: s.body_properties(5, (0, 0, 0), (0, 1, 1), n=0), IndexError, "root node index out of range"),
        (lambda s: s.body_properties(0, (0, 0, 0), (0, 1, 1), n=0), ValueError, "bodyProperties: empty box"),
        (lambda s: s.body_properties(0, (0, 0, math.nan), (1, 1, 1)), ValueError, "bodyProperties: empty box"),
        (lambda s: s.body_properties(0, (-1, -1, -1), (1, 1, 1), n=0), ValueError, "bodyProperties: n must be >= 1"),
        (lambda s: s.body_properties(0, (3, 3, 3), (4, 4, 4), n=2), RuntimeError, NO_VOLUME),
        (lambda s: s.principal_frame(-1, (0, 0, 0), (1, 1, 1)), IndexError, "root node index out of range"),
        (lambda s: s.principal_frame(0, (1, 0, 0), (0, 1, 1)), ValueError, "bodyProperties: empty box"),
        (lambda s: s.principal_frame(0, (3, 3, 3), (4, 4, 4), n=2), RuntimeError, NO_VOLUME),
    ],
    ids=["bad-root-first", "empty-box-before-n", "nan-box", "n-zero", "no-volume",
         "frame-bad-root", "frame-empty-box", "frame-no-volume"],
)
def test_checks_and_messages(call, error, message):
    s, _ = box_scene()
    with pytest.raises(error) as info:
        call(s)
    assert str(info.value) == message
    assert s.num_nodes() == 1


def test_density_scales_linearly_and_zero_density_gives_identity_axes():
    s, r = box_scene()
    box = ((-1, -1, -1), (1, 1, 1))
    one = s.body_properties(r, *box, n=4)
    zero = s.body_properties(r, *box, n=4, density=0.0)
    assert zero["volume"] == one["volume"] and zero["mass"] == 0.0
    assert zero["principal"] == [0.0, 0.0, 0.0] and zero["quat"] == [0.0, 0.0, 0.0, 1.0]
    np.testing.assert_array_equal(zero["rotation"], np.eye(3))
    three = s.body_properties(r, *box, n=4, density=3)
    np.testing.assert_allclose(three["inertia_tensor"], 3 * one["inertia_tensor"], rtol=1e-14)


def test_principal_frame_centres_and_aligns_the_copy():
    s = SceneBuilder()
    body = s.add_leaf("ellipsoid", [0.6, 0.3, 0.15], translation=(1.0, 2.0, 3.0),
                      rotation=(0.2, -0.3, 0.1, 0.9273618495495703))
    union = s.add_union(body, s.add_leaf("sphere", [0.2], translation=(1.3, 2.0, 3.0)))
    lo, hi = (0.0, 1.0, 2.0), (2.0, 3.0, 4.0)
    source = s.body_properties(union, lo, hi, n=16)
    nodes = s.num_nodes()
    frame = s.principal_frame(union, lo, hi, n=16)
    assert frame == s.num_nodes() - 1 and s.num_nodes() == nodes + 3
    copy = s.body_properties(frame, (-1, -1, -1), (1, 1, 1), n=16)
    np.testing.assert_allclose(copy["com"], 0.0, atol=1e-5)
    np.testing.assert_allclose(copy["rotation"], np.eye(3), atol=2e-3)  # two moments lie close
    np.testing.assert_allclose(copy["principal"], source["principal"], rtol=1e-3)
    # The copy is the source seen from the principal frame: p_input = com + R p_body.
    p_body = np.random.default_rng(3).uniform(-0.7, 0.7, size=(50, 3))
    p_input = np.asarray(source["com"]) + p_body @ source["rotation"].T
    np.testing.assert_allclose(s.eval_root(frame, p_body), s.eval_root(union, p_input), atol=1e-12)
    assert s.principal_frame(union, lo, hi, n=4) != frame  # every call appends a fresh copy


def test_sphere_frame_is_a_pure_translation():
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.5], translation=(1.0, 2.0, 3.0))
    frame = s.principal_frame(ball, (0.4, 1.4, 2.4), (1.6, 2.6, 3.6), n=8)
    reals = s.encode()[1][16 * frame: 16 * frame + 16]
    np.testing.assert_allclose(reals[8:11], [0.0, 0.0, 0.0], atol=1e-5)  # composed: -com + (1, 2, 3)
    np.testing.assert_allclose(reals[11:15], [0.0, 0.0, 0.0, 1.0], atol=1e-9)
