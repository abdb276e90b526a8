"""A worker process of `geom.Pool`: it rebuilds the scene once from arrays in shared memory,
then runs the tasks it is sent, one at a time, and writes their results into shared memory.

Started as a fresh interpreter (never forked), with one BLAS thread, SIGINT ignored (the
pool's process handles Ctrl-C and ends its workers) and, on Linux, a signal that kills it
when the thread that started it ends. It talks to the pool over one socket: small pickled
messages (kind, call, task, arguments) in, (outcome, call, task, result) out; arrays travel
only through shared memory.
"""

from __future__ import annotations

import os
import pickle
import runpy
import signal
import sys
import traceback
import types
from collections.abc import Callable
from multiprocessing.connection import Connection
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

from . import _moments, _shm, _slabs
from ._scenes import append_encoding

SHARED_BYTES = 1 << 16  # arrays of a map task's result this large come back through shared memory


class Shared(NamedTuple):
    """An array of a result, left in a shared-memory segment for the pool to adopt."""

    name: str
    shape: tuple[int, ...]
    dtype: str


def encoding_layout(sizes: tuple[int, int, int, int]) -> list[tuple[int, int, np.dtype[Any]]]:
    """(offset, count, dtype) of node_ints, node_reals, inst_ints, inst_reals laid out in one
    segment, each at a multiple of 8 bytes."""
    dtypes: list[np.dtype[Any]] = [np.dtype(np.int32), np.dtype(np.float64), np.dtype(np.int32),
                                   np.dtype(np.float64)]
    layout: list[tuple[int, int, np.dtype[Any]]] = []
    offset = 0
    for count, dtype in zip(sizes, dtypes):
        layout.append((offset, count, dtype))
        offset += -(-count * dtype.itemsize // 8) * 8
    return layout


def encoding_bytes(sizes: tuple[int, int, int, int]) -> int:
    offset, count, dtype = encoding_layout(sizes)[-1]
    return offset + count * dtype.itemsize


class _State:
    def __init__(self, prefix: str) -> None:
        self.prefix = prefix
        self.builder = SceneBuilder()
        self.arrays: list[NDArray[Any]] = [np.zeros(0, np.int32), np.zeros(0, np.float64), np.zeros(0, np.int32),
                                           np.zeros(0, np.float64)]
        self.shifted: dict[tuple[int, tuple[float, float, float]], _slabs.ShiftedRoots] = {}
        self.main_path: str | None = None
        self.main_loaded = False
        self.results = 0

    def read(self, name: str, sizes: tuple[int, int, int, int]) -> list[NDArray[Any]]:
        segment = _shm.attach(name)
        try:
            return [_shm.view(segment, (count,), dtype, offset).copy()
                    for offset, count, dtype in encoding_layout(sizes)]
        finally:
            segment.close()


def _scene(state: _State, name: str, sizes: tuple[int, int, int, int], first_node: int,
           first_instance: int) -> None:
    tail = state.read(name, sizes)
    append_encoding(state.builder, (tail[0], tail[1], tail[2], tail[3]))
    state.arrays = [np.concatenate([old, new]) for old, new in zip(state.arrays, tail)]


def _bake(state: _State, root: int, axes: tuple[tuple[int, float, float, float], ...],
          ranges: tuple[tuple[int, int], ...], out_name: str, out_shape: tuple[int, int, int],
          out_start: tuple[int, int, int]) -> None:
    """Bakes nodes ranges (x, y, z) of the lattice into the segment `out_name`, an array of
    out_shape (z, y, x) that holds the lattice's nodes from out_start (z, y, x) on."""
    axis = [_slabs.Axis(*a) for a in axes]
    shifted = (axis[0].shifted_translation, axis[1].shifted_translation, axis[2].shifted_translation)
    key = (root, shifted)
    if key not in state.shifted:
        state.shifted[key] = _slabs.ShiftedRoots(state.builder, state.arrays[0], state.arrays[1], root, shifted)
    roots = state.shifted[key]
    segment = _shm.attach(out_name)
    try:
        out = _shm.view(segment, out_shape, np.float32)
        (x0, x1), (y0, y1), (z0, z1) = ranges
        sz, sy, sx = out_start
        region = out[z0 - sz:z1 - sz, y0 - sy:y1 - sy, x0 - sx:x1 - sx]
        _slabs.bake_region(roots, axis, ranges, region)
        del out, region
    finally:
        segment.close()


def _sort_rows(state: _State, points_name: str, rows: int, begin: int, end: int, axis: int, low: float,
               scale: float, table_name: str, bins: int, buckets: int, order_name: str, counts_name: str, part: int,
               parts: int) -> None:
    """Rows begin .. end - 1 put in order of their bucket: coordinate `axis` binned into `bins`
    equal bins from `low` (bins below and above clamped, NaN in the last), each bin's bucket
    read from the table; their indices into order[begin:end], how many fall in each bucket
    into counts[part]."""
    points = _shm.attach(points_name)
    order = _shm.attach(order_name)
    counts = _shm.attach(counts_name)
    table = _shm.attach(table_name)
    try:
        coordinate = np.ascontiguousarray(_shm.view(points, (rows, 3), np.float64)[begin:end, axis])
        with np.errstate(invalid="ignore"):
            position = (coordinate - low) * scale
        position = np.nan_to_num(position, nan=bins - 1, posinf=bins - 1, neginf=0)
        bin_ = np.clip(position, 0, bins - 1).astype(np.int32)
        bucket = _shm.view(table, (bins,), np.int16)[bin_]
        _shm.view(order, (rows,), np.int64)[begin:end] = np.argsort(bucket, kind="stable") + begin
        _shm.view(counts, (parts, buckets), np.int64)[part] = np.bincount(bucket, minlength=buckets)
    finally:
        for segment in (points, order, counts, table):
            segment.close()


def _eval_rows(state: _State, method: str, root: int, points_name: str, rows: int, order_name: str,
               runs: tuple[tuple[int, int], ...], out_names: tuple[str, ...]) -> None:
    """Evaluates the rows named by order[start:start + count] for each run, as one batch, and
    writes the results at those rows."""
    points = _shm.attach(points_name)
    order = _shm.attach(order_name)
    outs = [_shm.attach(name) for name in out_names]
    try:
        index_all = _shm.view(order, (rows,), np.int64)
        index = np.concatenate([index_all[s:s + c] for s, c in runs]) if runs else np.zeros(0, np.int64)
        batch = _shm.view(points, (rows, 3), np.float64)[index]
        if method == "eval":
            _shm.view(outs[0], (rows,), np.float64)[index] = state.builder.eval(batch)
        elif method == "eval_root":
            _shm.view(outs[0], (rows,), np.float64)[index] = state.builder.eval_root(root, batch)
        else:
            values, gradients = state.builder.eval_root_grad(root, batch)
            _shm.view(outs[0], (rows,), np.float64)[index] = values
            _shm.view(outs[1], (rows, 3), np.float64)[index] = gradients
        del index_all
    finally:
        for segment in (points, order, *outs):
            segment.close()


def _body(state: _State, root: int, lo: tuple[float, float, float], hi: tuple[float, float, float], n: int,
          order: int, nseg: int, rows_name: str, count: int, slot: int) -> None:
    try:
        moments = _moments.raw_moments(state.builder.body_properties(root, lo, hi, n=n, order=order, nseg=nseg))
    except RuntimeError as e:
        if str(e) != _moments.NO_VOLUME:
            raise
        moments = np.zeros(10)  # a sub-box without solid adds nothing
    segment = _shm.attach(rows_name)
    try:
        _shm.view(segment, (count, 10), np.float64)[slot] = moments
    finally:
        segment.close()


def _load_main(state: _State) -> None:
    """The caller's main script, run as __mp_main__ (its `if __name__ == "__main__":` part is
    skipped), so that functions defined there can be unpickled here."""
    if state.main_path is None or state.main_loaded:
        return
    module = types.ModuleType("__mp_main__")
    module.__dict__.update(runpy.run_path(state.main_path, run_name="__mp_main__"))
    sys.modules["__main__"] = sys.modules["__mp_main__"] = module
    state.main_loaded = True


def _pack(state: _State, value: Any) -> Any:
    """The result with its large arrays moved into shared memory."""
    if isinstance(value, np.ndarray) and value.nbytes >= SHARED_BYTES and value.dtype.kind in "biufc":
        state.results += 1
        name = f"{state.prefix}r{os.getpid()}_{state.results}"
        segment = _shm.create(name, value.nbytes, tracked=False)
        try:
            _shm.view(segment, value.shape, value.dtype)[...] = value
        finally:
            segment.close()
        return Shared(name, value.shape, value.dtype.str)
    if isinstance(value, dict):
        return type(value)((k, _pack(state, v)) for k, v in value.items()) if type(value) is dict else value
    if isinstance(value, tuple) and hasattr(value, "_fields"):
        return type(value)(*(_pack(state, v) for v in value))
    if type(value) in (tuple, list):
        return type(value)(_pack(state, v) for v in value)
    return value


def _map(state: _State, payload: bytes, root: int, main_path: str | None) -> Any:
    if main_path is not None:
        state.main_path = main_path
        _load_main(state)
    fn, kwargs = pickle.loads(payload)
    return _pack(state, fn(state.builder, root, **kwargs))


HANDLERS: dict[str, Callable[..., Any]] = {"scene": _scene, "bake": _bake, "sort_rows": _sort_rows,
                                           "eval_rows": _eval_rows, "body": _body, "map": _map}


def _error(e: BaseException) -> tuple[bytes | None, str, str, str]:
    text = "".join(traceback.format_exception(type(e), e, e.__traceback__))
    pickled: bytes | None
    try:
        pickled = pickle.dumps(e)
        pickle.loads(pickled)
    except Exception:
        pickled = None
    return pickled, f"{type(e).__module__}.{type(e).__qualname__}", str(e), text


def _die_with_parent() -> None:
    """Asks Linux to kill this process when the thread that started it ends."""
    if not sys.platform.startswith("linux"):
        return
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def main(fd: int, prefix: str, die_with_parent: bool) -> None:
    """The worker's loop: one message at a time until "stop" or the pool's end of the socket
    closes."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if die_with_parent:
        _die_with_parent()
    connection = Connection(fd)
    state = _State(prefix)
    while True:
        try:
            kind, call, task, arguments = connection.recv()
        except (EOFError, OSError):
            break
        if kind == "stop":
            break
        try:
            result = HANDLERS[kind](state, *arguments)
            reply: tuple[Any, ...] = ("done", call, task, result)
        except Exception as e:
            reply = ("error", call, task, _error(e))
        try:
            connection.send(reply)
        except (BrokenPipeError, OSError):
            break
    # Dropped before the interpreter's end, so that no scene object is alive at exit.
    state.shifted.clear()
    del state
