"""The nodes of a lattice that covers a box: origin, spacing and node counts, as `lattice`
chooses them (the first node at lo, the last on each axis at or just beyond hi), and the
sizes of lattice that can be asked for."""

from __future__ import annotations

import math
import os
import sys
from collections.abc import Sequence

import numpy as np

from ._boxes import as_box
from ._errors import real, reals

Vec3 = tuple[float, float, float]
Dims = tuple[int, int, int]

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


def lattice_nodes(box: object, spacing: object, where: str) -> tuple[Vec3, Vec3, Dims]:
    """(origin, spacing, dims) of the lattice over `box` (a `Box` or a (lo, hi) pair); TypeError
    or ValueError, naming `where`, for arguments `lattice` refuses, before anything is baked."""
    region = as_box(box, where)
    steps = spacing_of(spacing, where)
    # Counted in floats first: a side that overflows, or a tiny spacing, gives more nodes than
    # an int can be asked to hold.
    counts = [max(1.0, math.ceil(c) if math.isfinite(c) else math.inf) + 1
              for c in ((h - a) / s - 1e-9 for a, h, s in zip(region.lo, region.hi, steps))]
    check_lattice_size(counts, "spacing", where)
    return region.lo, steps, (int(counts[0]), int(counts[1]), int(counts[2]))
