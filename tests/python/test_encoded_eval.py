"""The reference decoder of examples/ reproduces the module's values from the four arrays alone."""

import ctypes
import ctypes.util
import math
import os
import sys

import numpy as np
import pytest

from _geom import SceneBuilder

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
import encoded_eval  # noqa: E402

FAR = 1e9
_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]
_libm_pow = np.frompyfunc(_libm.pow, 2, 1)


def c_pow(base, exponent):
    """The C library's pow, element by element: the function the module calls."""
    return _libm_pow(base, exponent).astype(np.float64)


def quat(axis, degrees):
    q = [0.0, 0.0, 0.0, math.cos(math.radians(degrees) / 2)]
    q["xyz".index(axis)] = math.sin(math.radians(degrees) / 2)
    return tuple(q)


def every_kind_scene():
    """Every leaf kind, degenerate parameters among them, under all three combinators."""
    s = SceneBuilder()
    leaves = [
        s.add_leaf("sphere", [0.35], translation=(0.55, 0.1, 0.0)),
        s.add_leaf("box", [0.3, 0.2, 0.25], rotation=quat("z", 30)),
        s.add_leaf("hollow_cylinder", [0.3, 0.5, 0.08], translation=(-0.5, 0.0, 0.0)),
        s.add_leaf("hollow_cylinder", [0.3, 0.5, 0.4], scale=0.7),  # thickness beyond rOuter
        s.add_leaf("hollow_cylinder_shell", [0.25, 0.15, 0.4], translation=(0, 0, 0.3)),
        s.add_leaf("hollow_cylinder_shell", [0.25, 0.0, 0.4]),
        s.add_leaf("capsule", [0.12, 0.35], rotation=quat("x", 90)),
        s.add_leaf("torus", [0.3, 0.07], translation=(0.0, 0.35, 0.0)),
        s.add_leaf("torus", [0.1, 0.2], scale=1.3),  # tube wider than the ring
        s.add_leaf("cone", [0.25, 0.1, 0.3], translation=(0.0, -0.4, 0.2)),
        s.add_leaf("cone", [0.2, 0.2, 0.0]),  # the side denominator's guard
        s.add_leaf("ellipsoid", [0.3, 0.2, 0.15], rotation=quat("y", 20)),
        s.add_leaf("superquadric", [0.25, 0.3, 0.2, 4.0], translation=(0.1, 0.0, 0.0)),
        s.add_leaf("superquadric", [0.5, 0.4, 0.3, 0.7]),  # e < 1: infinite slopes on the planes
        s.add_leaf("superquadric", [0.5, 0.4, 0.3]),  # e = 0: no slope anywhere
    ]
    combinators = [s.add_union, s.add_difference, s.add_intersection]
    placements = [dict(translation=(0.1, 0, 0)), dict(rotation=quat("y", 45), scale=0.9),
                  dict(rotation=quat("x", 15), scale=1.2), {}]
    # Every leaf is also evaluated at the root's origin and axes: the odd ones untransformed.
    node = leaves[0]
    for i, other in enumerate(leaves[1:]):
        node = combinators[i % 3](node, other, **placements[i % 4])
    root = s.add_union(node, leaves[-2], rotation=quat("z", -10), scale=1.1)
    s.add_instance(root)
    s.add_instance(root, translation=(1.5, 0.0, 0.0), rotation=quat("z", 90), scale=0.5)
    s.add_instance(leaves[5], translation=(0.0, -1.0, 0.0))
    return s, root


def special_points():
    axes = [[t, 0, 0] for t in (0.0, -0.2, 0.3)] + [[0, t, 0] for t in (0.1, -0.25)] + [[0, 0, t] for t in (0.15, -0.3)]
    return np.array(axes + [[0.1, 0.2, 0.0], [0.0, 0.2, 0.1], [0.2, 0.0, 0.1]], dtype=float)


def same_bits(a, b):
    """Equal to the last bit, the sign of zero included; NaN matches NaN."""
    nan = np.isnan(a)
    return np.array_equal(nan, np.isnan(b)) and np.array_equal(a[~nan].view(np.int64), b[~nan].view(np.int64))


@pytest.fixture(scope="module")
def scene_and_points():
    s, root = every_kind_scene()
    p = np.random.default_rng(11).uniform(-1.2, 1.2, size=(1000, 3))
    return s, root, np.concatenate([special_points(), p])


def test_values_equal_the_module_bit_for_bit_with_the_c_pow(scene_and_points):
    s, root, p = scene_and_points
    encoding = s.encode()
    assert same_bits(encoded_eval.eval_root(encoding, root, p, power=c_pow), s.eval_root(root, p))
    assert same_bits(encoded_eval.eval_scene(encoding, p, power=c_pow), s.eval(p))


def test_with_numpy_power_values_differ_only_by_rounding(scene_and_points):
    # NumPy's power differs from the C library's in the last bit for some arguments; the
    # superquadric's quotient (F - 1) / g can carry that to a few units of 1e-16.
    s, root, p = scene_and_points
    encoding = s.encode()
    for mine, module in [(encoded_eval.eval_root(encoding, root, p), s.eval_root(root, p)),
                         (encoded_eval.eval_scene(encoding, p), s.eval(p))]:
        assert np.array_equal(np.isfinite(mine), np.isfinite(module))
        np.testing.assert_allclose(mine, module, rtol=0, atol=4e-15)


@pytest.mark.parametrize("depth", [15, 16, 17])
def test_walk_depth_limit_and_failure_value(depth):
    s = SceneBuilder()
    leaf = node = s.add_leaf("sphere", [1.0])
    for i in range(depth - 1):
        node = s.add_union(node, leaf, translation=(0.01 * i, 0, 0))  # a path of `depth` nodes
    s.add_instance(node, scale=0.5)
    p = np.random.default_rng(2).uniform(-2, 2, size=(20, 3))
    encoding = s.encode()
    mine_root, mine_scene = encoded_eval.eval_root(encoding, node, p), encoded_eval.eval_scene(encoding, p)
    assert same_bits(mine_root, s.eval_root(node, p))
    assert same_bits(mine_scene, s.eval(p))
    assert np.all(mine_root == FAR) == (depth > 16)


def test_bad_child_index_fails_the_walk_and_bad_root_raises():
    s = SceneBuilder()
    s.add_leaf("box", [0.5, 0.5, 0.5])
    s.add_union(0, 0)
    node_ints, node_reals, inst_ints, inst_reals = s.encode()
    node_ints[5] = 7  # the union's right child points past the node array
    p = np.zeros((3, 3))
    np.testing.assert_array_equal(encoded_eval.eval_root((node_ints, node_reals), 1, p), FAR)
    with pytest.raises(IndexError, match="root node index out of range"):
        encoded_eval.eval_root((node_ints, node_reals), 2, p)


def test_scene_without_instances_is_far():
    s = SceneBuilder()
    s.add_leaf("sphere", [1.0])
    np.testing.assert_array_equal(encoded_eval.eval_scene(s.encode(), np.zeros((4, 3))), FAR)
