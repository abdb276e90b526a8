"""The nodes of a lattice that covers a box: origin, spacing and node counts, as `lattice`
chooses them (the first node at lo, the last on each axis at or just beyond hi)."""

from __future__ import annotations

import math

import numpy as np

from ._errors import real, reals

Vec3 = tuple[float, float, float]
Dims = tuple[int, int, int]


def spacing_of(spacing: object, where: str) -> Vec3:
    """One step for every axis (a number, a NumPy scalar or a 0-d array) or three, positive and
    finite."""
    if isinstance(spacing, (str, bytes)):
        raise TypeError(f"{where}: spacing must be a number or three numbers, got {spacing!r}")
    steps: tuple[float, ...]
    if np.ndim(spacing) == 0:  # type: ignore[arg-type]
        steps = (real(spacing, "spacing", where),) * 3
    else:
        steps = reals(spacing, "spacing", where)
    if not all(s > 0 and math.isfinite(s) for s in steps):
        raise ValueError(f"{where}: spacing must be positive and finite, got {steps}")
    return steps[0], steps[1], steps[2]


def lattice_nodes(lo: object, hi: object, spacing: object, where: str) -> tuple[Vec3, Vec3, Dims]:
    """(origin, spacing, dims) of the lattice over [lo, hi]; TypeError or ValueError, naming
    `where`, for arguments `lattice` refuses, before anything is baked."""
    from ._grid import check_lattice_size

    low = reals(lo, "lo", where)
    high = reals(hi, "hi", where)
    steps = spacing_of(spacing, where)
    if not all(h > a for a, h in zip(low, high)):
        raise ValueError(f"{where}: the box is empty (lo {low}, hi {high})")
    # Counted in floats first: a side that overflows, or a tiny spacing, gives more nodes than
    # an int can be asked to hold.
    counts = [max(1.0, math.ceil(c) if math.isfinite(c) else math.inf) + 1
              for c in ((h - a) / s - 1e-9 for a, h, s in zip(low, high, steps))]
    check_lattice_size(counts, "spacing", where)
    return (low[0], low[1], low[2]), steps, (int(counts[0]), int(counts[1]), int(counts[2]))
