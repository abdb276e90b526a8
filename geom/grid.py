"""Lattices as grids: `bake`'s flat samples as an (nz, ny, nx) array with its origin and
spacing, for a solver or NumPy.

`bake` returns one flat float32 array, x fastest: the sample at origin + (i, j, k) * spacing
is element i + nx * (j + ny * k). Read as a C-ordered array of shape (nz, ny, nx), that
sample is [k, j, i]; `values.transpose(2, 1, 0)` gives [i, j, k] indexing (a view too).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

Vec3 = tuple[float, float, float]


class Lattice(NamedTuple):
    """values[k, j, i] is the sample at origin + (i, j, k) * spacing (values is a view of the
    flat array `bake` returned, shape (nz, ny, nx))."""

    values: NDArray[np.float32]
    origin: Vec3
    spacing: Vec3

    def axes(self) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """The node coordinates along x, y and z, computed as `bake` computes them
        (index * spacing + origin)."""
        nz, ny, nx = self.values.shape
        x, y, z = (np.arange(count, dtype=np.float64) * step + start
                   for count, step, start in zip((nx, ny, nz), self.spacing, self.origin))
        return x, y, z


def lattice(builder: SceneBuilder, root: int, lo: Sequence[float], hi: Sequence[float],
            spacing: float | Sequence[float]) -> Lattice:
    """Bakes `root`'s subtree on the nodes lo + (i, j, k) * spacing that cover the box [lo, hi]
    (the last node on each axis at or just beyond hi) and returns them as a `Lattice`.
    `spacing` is one step for every axis or three."""
    steps = (float(spacing),) * 3 if isinstance(spacing, (int, float)) else tuple(float(s) for s in spacing)
    if len(steps) != 3 or len(lo) != 3 or len(hi) != 3:
        raise ValueError("lattice: lo, hi and spacing need three values (or one spacing)")
    if not all(s > 0 and math.isfinite(s) for s in steps):
        raise ValueError(f"lattice: spacing must be positive and finite, got {steps}")
    if not all(h > low for low, h in zip(lo, hi)):
        raise ValueError(f"lattice: the box is empty (lo {tuple(lo)}, hi {tuple(hi)})")
    dims = tuple(max(2, math.ceil((float(h) - float(low)) / s - 1e-9) + 1) for low, h, s in zip(lo, hi, steps))
    origin = (float(lo[0]), float(lo[1]), float(lo[2]))
    flat = builder.bake(root, origin, steps, dims)
    return Lattice(flat.reshape(dims[::-1]), origin, (steps[0], steps[1], steps[2]))
