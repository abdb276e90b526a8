"""geom.lattice: bake's flat samples as an (nz, ny, nx) view with the origin and spacing."""

import numpy as np
import pytest

import geom
from _geom import SceneBuilder


@pytest.mark.parametrize("spacing", [0.1, (0.1, 0.25, 0.2)])
def test_values_k_j_i_are_the_samples_at_origin_plus_i_j_k_spacing(spacing):
    s = SceneBuilder()
    root = s.add_leaf("ellipsoid", [0.7, 0.4, 0.3], translation=(0.1, 0.0, -0.2))
    grid = geom.lattice(s, root, (-1.0, -0.6, -0.5), (1.0, 0.6, 0.45), spacing)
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
])
def test_refuses_a_lattice_it_cannot_make(lo, hi, spacing, message):
    s = SceneBuilder()
    with pytest.raises(ValueError, match=message):
        geom.lattice(s, s.add_leaf("sphere", [1.0]), lo, hi, spacing)
