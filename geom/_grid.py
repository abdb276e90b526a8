"""Lattices as grids: `bake`'s flat samples as an (nz, ny, nx) array with its origin and
spacing, for a solver or NumPy.

`bake` returns one flat float32 array, x fastest: the sample at origin + (i, j, k) * spacing
is element i + nx * (j + ny * k). Read as a C-ordered array of shape (nz, ny, nx), that
sample is [k, j, i]; `values.transpose(2, 1, 0)` gives [i, j, k] indexing (a view too).
"""

from __future__ import annotations

import math
import os
import sys
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

from . import _scene
from ._errors import real, reals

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


_INT32_MAX = 2**31 - 1  # bake's dims are int32


def _memory() -> int:
    """Bytes of this machine's memory (sys.maxsize where it cannot be told)."""
    try:
        return int(os.sysconf("SC_PHYS_PAGES")) * int(os.sysconf("SC_PAGE_SIZE"))
    except (AttributeError, ValueError, OSError):
        return sys.maxsize


def check_lattice_size(dims: Sequence[float], name: str, where: str) -> None:
    """ValueError, naming `name` (what made the dims), for a lattice of float32 samples with
    more than bake's int32 nodes on an axis or more samples than fit in this machine's memory."""
    shown = tuple(f"{d:.4g}" for d in dims)
    if not all(d <= _INT32_MAX for d in dims):
        raise ValueError(f"{where}: {name} gives {', '.join(shown)} nodes per axis, beyond bake's limit of "
                         f"{_INT32_MAX}; give a coarser {name}")
    count = math.prod(int(d) for d in dims)
    memory = _memory()
    if 4 * count > memory:
        raise ValueError(f"{where}: {name} gives {', '.join(shown)} nodes per axis, {count:.3g} samples of 4 bytes, "
                         f"more than this machine's memory ({memory / 2**30:.3g} GiB); give a coarser {name}")


def _spacing(spacing: object) -> tuple[float, float, float]:
    if isinstance(spacing, (str, bytes)):
        raise TypeError(f"lattice: spacing must be a number or three numbers, got {spacing!r}")
    steps: tuple[float, ...]
    if isinstance(spacing, np.ndarray) and spacing.ndim == 0 or not hasattr(spacing, "__len__"):
        steps = (real(spacing, "spacing", "lattice"),) * 3  # a number, a NumPy scalar or a 0-d array
    else:
        steps = reals(spacing, "spacing", "lattice")
    if not all(s > 0 and math.isfinite(s) for s in steps):
        raise ValueError(f"lattice: spacing must be positive and finite, got {steps}")
    return steps[0], steps[1], steps[2]


def lattice(builder: SceneBuilder, root: int, lo: Sequence[float], hi: Sequence[float],
            spacing: float | Sequence[float]) -> Lattice:
    """Bakes `root`'s subtree on the nodes lo + (i, j, k) * spacing that cover the box [lo, hi]
    (the last node on each axis at or just beyond hi) and returns them as a `Lattice`.
    `spacing` is one step for every axis (a number, a NumPy scalar or a 0-d array) or three.

    Raises TypeError for a builder that is not a `SceneBuilder`, a root that is not an integer,
    or lo, hi or spacing that are not numbers (a string included); ValueError when lo, hi or
    spacing do not hold three values (or one spacing), are not finite, for a spacing that is
    not positive, an empty box, and a lattice too large for bake (more than 2^31 - 1 nodes on
    an axis) or for this machine's memory; IndexError for a root that names no node. All of
    them before anything is baked.
    """
    scene = _scene.read(builder, "lattice")
    root = _scene.check_root(scene, root, "lattice")
    low = reals(lo, "lo", "lattice")
    high = reals(hi, "hi", "lattice")
    steps = _spacing(spacing)
    if not all(h > a for a, h in zip(low, high)):
        raise ValueError(f"lattice: the box is empty (lo {low}, hi {high})")
    # Counted in floats first: a side that overflows, or a tiny spacing, gives more nodes than
    # an int can be asked to hold.
    counts = [max(1.0, math.ceil(c) if math.isfinite(c) else math.inf) + 1
              for c in ((h - a) / s - 1e-9 for a, h, s in zip(low, high, steps))]
    check_lattice_size(counts, "spacing", "lattice")
    dims = (int(counts[0]), int(counts[1]), int(counts[2]))
    origin = (low[0], low[1], low[2])
    flat = builder.bake(root, origin, steps, dims)
    return Lattice(flat.reshape(dims[::-1]), origin, steps)
