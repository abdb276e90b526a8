"""geom.lattice: bake's flat samples as an (nz, ny, nx) view with the origin and spacing."""

import numpy as np
import pytest

import geom
from _geom import SceneBuilder


@pytest.mark.parametrize("spacing", [0.1, (0.1, 0.25, 0.2)])
def test_values_k_j_i_are_the_samples_at_origin_plus_i_j_k_spacing(spacing):
    s = SceneBuilder()
    root = s.add_leaf("ellipsoid", [0.7, 0.4, 0.3], translation=(0.1, 0.0, -0.2))
    grid = geom.lattice(s, root, ((-1.0, -0.6, -0.5), (1.0, 0.6, 0.45)), spacing)
    nz, ny, nx = grid.values.shape
    x, y, z = grid.axes()
    assert (len(x), len(y), len(z)) == (nx, ny, nz)
    assert x[0] == -1.0 and x[-1] >= 1.0 - 1e-12 and z[-1] >= 0.45 - 1e-12 and z[-2] < 0.45
    points = np.stack(np.meshgrid(x, y, z, indexing="ij"), axis=-1)
    expected = s.eval_root(root, points.reshape(-1, 3)).astype(np.float32).reshape(nx, ny, nz)
    assert np.array_equal(grid.values, expected.transpose(2, 1, 0))
    assert grid.values.base is not None and grid.values.dtype == np.float32  # a view, not a copy


@pytest.mark.parametrize("lo, hi, spacing, message", [
    ((0, 0, 0), (1, 1, 1), 0.0, "positive"),
    ((0, 0, 0), (1, 0, 1), 0.1, "empty"),
    ((0, 0), (1, 1, 1), 0.1, "three values"),
    ((0, 0, 0), (1, 1, np.inf), 0.1, "box's hi must be finite"),
    ((-1e308, 0, 0), (1e308, 1, 1), 1.0, "sides overflow"),
    ((0, 0, 0), (1, 1, 1), 1e-300, "spacing gives .* nodes per axis, beyond bake's limit"),
    ((0, 0, 0), (1, 1, 1), 1e-4, "spacing gives .* samples of 4 bytes, more than this machine's memory"),
], ids=["spacing 0", "empty", "two values", "infinite side", "side overflows", "spacing 1e-300", "4 TB"])
def test_refuses_a_lattice_it_cannot_make(lo, hi, spacing, message):
    s = SceneBuilder()
    with pytest.raises(ValueError, match=message):
        geom.lattice(s, s.add_leaf("sphere", [1.0]), (lo, hi), spacing)


@pytest.mark.parametrize("spacing", ["123", b"1", [0.1, "0.2", 0.3]], ids=["str", "bytes", "str element"])
def test_a_spacing_that_is_not_numbers_is_a_type_error(spacing):
    s = SceneBuilder()
    with pytest.raises(TypeError, match="lattice: spacing must be"):
        geom.lattice(s, s.add_leaf("sphere", [1.0]), ((0, 0, 0), (1, 1, 1)), spacing)


@pytest.mark.parametrize("spacing", [np.float32(0.25), np.array(0.25), np.int64(1)],
                         ids=["numpy scalar", "0-d array", "numpy integer"])
def test_a_numpy_scalar_is_one_spacing_for_every_axis(spacing):
    s = SceneBuilder()
    root = s.add_leaf("sphere", [1.0])
    grid = geom.lattice(s, root, ((-1, -1, -1), (1, 1, 1)), spacing)
    assert grid.spacing == (float(spacing),) * 3
    assert np.array_equal(grid.values, geom.lattice(s, root, ((-1, -1, -1), (1, 1, 1)), float(spacing)).values)
