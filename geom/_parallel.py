"""The `workers=` keyword of the package's functions: a `Pool` started for one call and closed
after it, unless one process is asked for or the job is too small to pay for starting one
(then the work runs in the caller's process)."""

from __future__ import annotations

from collections.abc import Iterator
from contextlib import contextmanager

from _geom import SceneBuilder

from ._pool import Pool, resolve_workers


@contextmanager
def pool_for(builder: SceneBuilder, workers: object, progress: bool, where: str, worth_a_pool: bool) -> Iterator[Pool | None]:
    """A pool of `workers` processes for the block, or None (the caller's process) when
    workers is None or 1 or the job is not `worth_a_pool`. The count is checked first."""
    count = 1 if workers is None else resolve_workers(workers, where)
    if count == 1 or not worth_a_pool:
        yield None
        return
    with Pool(builder, count, progress=progress) as pool:
        yield pool
