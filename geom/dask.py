"""Lattices and evaluations larger than one machine, as Dask arrays.

Needs the package's `dask` extra (`pip install "geom[dask]"`). The scene travels as its
four encoded arrays, once per worker, and each worker process rebuilds the builder from
them once (`geom.from_encoding`) and keeps it for every chunk it computes. A lattice's
chunks are baked with the whole lattice's node coordinates (the pieces of
`geom.Pool.lattice`), so the array's bytes are `geom.lattice`'s whatever the chunks. Works
with any scheduler: the threaded one of a single process, a `distributed.LocalCluster`, or
a cluster's scheduler (`distributed.Client("tcp://scheduler:8786")`, dask-jobqueue).
"""

from __future__ import annotations

import threading
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

from . import _nodes, _scene, _slabs
from ._errors import require_builder
from ._scenes import Encoding, append_encoding

if TYPE_CHECKING:
    import dask.array  # type: ignore[import-not-found,unused-ignore]  # the dask extra

DEFAULT_CHUNK = 128  # nodes per axis of a lattice's chunk: 8 MB of float32, about 0.1 s to bake

_LOCK = threading.Lock()
_SCENES: dict[str, tuple[SceneBuilder, Encoding, dict[Any, _slabs.ShiftedRoots]]] = {}


def _require() -> Any:
    try:
        import dask
        import dask.array
    except ImportError as e:
        raise ImportError(f"geom.dask needs dask, which the package's dask extra brings: pip install 'geom[dask]' "
                          f"({e})") from e
    return dask


def _scene_of(token: str, encoding: Encoding) -> tuple[SceneBuilder, Encoding, dict[Any, _slabs.ShiftedRoots]]:
    """This process's builder for the scene `token` names, rebuilt the first time."""
    with _LOCK:
        if token not in _SCENES:
            builder = SceneBuilder()
            append_encoding(builder, encoding)
            _SCENES[token] = (builder, encoding, {})
        return _SCENES[token]


def _bake_block(token: str, encoding: Encoding, root: int, axes: tuple[tuple[int, float, float, float], ...],
                block_info: dict[Any, Any] | None = None) -> NDArray[np.float32]:
    assert block_info is not None
    (z0, z1), (y0, y1), (x0, x1) = block_info[None]["array-location"]
    builder, arrays, shifted = _scene_of(token, encoding)
    axis = [_slabs.Axis(*a) for a in axes]
    key = (root, tuple(a.shifted_translation for a in axis))
    with _LOCK:
        if key not in shifted:
            shifted[key] = _slabs.ShiftedRoots(builder, arrays[0], arrays[1], root,
                                               (axis[0].shifted_translation, axis[1].shifted_translation,
                                                axis[2].shifted_translation))
        roots = shifted[key]
        out = np.empty((z1 - z0, y1 - y0, x1 - x0), np.float32)
        _slabs.bake_region(roots, axis, ((x0, x1), (y0, y1), (z0, z1)), out)
    return out


def _eval_block(block: NDArray[np.float64], token: str, encoding: Encoding) -> NDArray[np.float64]:
    builder, _, _ = _scene_of(token, encoding)
    with _LOCK:  # the module holds the interpreter lock anyway; this keeps the builder's users in line
        return builder.eval(np.ascontiguousarray(block, dtype=np.float64))


def _encoding(builder: SceneBuilder) -> tuple[Any, str]:
    dsk = _require()
    encoding = builder.encode()
    token = dsk.base.tokenize(*(a.tobytes() for a in encoding))
    return dsk.delayed(encoding, pure=True), str(token)


def lattice(builder: SceneBuilder, root: int, box: object, spacing: float | Sequence[float],
            chunks: object = DEFAULT_CHUNK) -> dask.array.Array:
    """Sample `root`'s subtree on a lattice that covers `box`, as a lazy Dask array.

    `geom.lattice`'s values as an array of shape (nz, ny, nx), float32: element [k, j, i] is
    the sample at lo + (i, j, k) * spacing, the same bytes as `geom.lattice`.

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; its encoding travels to the workers once each.
    root : int
        The subtree's root node.
    box : (lo, hi)
        A `geom.Box` or two triples of numbers; the nodes cover it as `geom.lattice`'s do.
    spacing : float or sequence of 3 float
        One step for every axis or three, as `geom.lattice` takes it.
    chunks : int, tuple or "auto", default 128
        Dask chunks over (z, y, x) (`dsk.array.core.normalize_chunks` reads them); each chunk
        is one task that bakes it.

    Returns
    -------
    dask.array.Array
        Ready for `.compute()`, `.to_zarr(...)` or an `xarray.DataArray`.

    Raises
    ------
    ImportError
        Without dask (the message names the extra).
    TypeError, ValueError, IndexError
        As `geom.lattice`, before anything is baked.

    See Also
    --------
    geom.lattice : The lattice in one process (and distances).
    geom.Pool.lattice : On a pool of worker processes.

    Examples
    --------
    >>> import numpy as np, _geom, geom, geom.dask
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [1.0])
    >>> box = ((-1.2, -1.2, -1.2), (1.2, 1.2, 1.2))
    >>> values = geom.dask.lattice(s, ball, box, 0.01, chunks=64)
    >>> values.shape, values.chunksize
    ((241, 241, 241), (64, 64, 64))
    >>> values.compute().tobytes() == geom.lattice(s, ball, box, 0.01).values.tobytes()
    True

    On a cluster (the scheduler's address, or a dask-jobqueue cluster's client):

    >>> from distributed import Client  # doctest: +SKIP
    >>> client = Client("tcp://scheduler:8786")  # doctest: +SKIP
    >>> geom.dask.lattice(s, ball, box, 0.001, chunks=256).to_zarr("ball.zarr")  # doctest: +SKIP
    """
    where = "geom.dask.lattice"
    dsk = _require()
    scene = _scene.read(builder, where)
    index = _scene.check_root(scene, root, where)
    origin, steps, dims = _nodes.lattice_nodes(box, spacing, where)
    shape = (dims[2], dims[1], dims[0])
    normal = dsk.array.core.normalize_chunks(chunks, shape=shape, dtype=np.float32)
    encoding, token = _encoding(builder)
    translation = _slabs.root_translation(builder.encode()[1], index)
    axes = tuple((dims[a], origin[a], steps[a], translation[a]) for a in range(3))
    values: dask.array.Array = dsk.array.map_blocks(
        _bake_block, token, encoding, index, axes, chunks=normal, dtype=np.float32,
        meta=np.empty((0, 0, 0), np.float32), name="geom-lattice-" + dsk.base.tokenize(token, index, axes, normal))
    return values


def eval(builder: SceneBuilder, points: object) -> dask.array.Array:
    """Evaluate the whole scene over a Dask array of (N, 3) points, as a lazy array.

    `SceneBuilder.eval` (the whole scene), N float64 values: the same bytes as one call,
    chunk by chunk along the rows.

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; its encoding travels to the workers once each.
    points : dask.array.Array or array_like, shape (N, 3)
        Rows of points; its chunks along the rows are the tasks (columns are joined).

    Returns
    -------
    dask.array.Array, shape (N,)
        The values, lazily.

    Raises
    ------
    ImportError
        Without dask (the message names the extra).
    TypeError
        For a builder that is not a `SceneBuilder` or points that are not (N, 3).

    See Also
    --------
    geom.Pool.eval : On a pool of worker processes.

    Examples
    --------
    >>> import numpy as np, dask.array as da, _geom, geom, geom.dask
    >>> s = _geom.SceneBuilder()
    >>> s.add_instance(s.add_leaf("box", [0.5, 0.5, 0.5]))
    0
    >>> points = da.random.default_rng(0).uniform(-1, 1, size=(100_000, 3), chunks=(25_000, 3))
    >>> values = geom.dask.eval(s, points)
    >>> np.array_equal(values.compute(), s.eval(points.compute()))
    True
    """
    where = "geom.dask.eval"
    dsk = _require()
    require_builder(builder, where)
    rows = points if isinstance(points, dsk.array.Array) else dsk.array.from_array(np.asarray(points))
    if rows.ndim != 2 or rows.shape[1] != 3:
        raise TypeError(f"{where}: points must be an (N, 3) array, got shape {rows.shape}")
    rows = rows.rechunk({1: 3})
    encoding, token = _encoding(builder)
    values: dask.array.Array = dsk.array.map_blocks(_eval_block, rows, token, encoding, drop_axis=1,
                                                     dtype=np.float64, meta=np.empty((0,), np.float64))
    return values
