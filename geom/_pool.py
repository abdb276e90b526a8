"""A warm pool of worker processes that answer the builder's calls on every core.

`_geom` runs each call on the caller's thread and holds the interpreter lock throughout, so
threads do not help; processes do. A `Pool` starts its workers once (fresh interpreters,
never forked, one BLAS thread each), sends each the scene's four encoded arrays through
shared memory and lets it rebuild the builder (`geom.from_encoding`, bit for bit). Its
methods then split one call into tasks, run them on the workers and put the results
together: rows of points by place, lattices in slabs baked with the whole lattice's node
coordinates, boxes in sub-boxes of the same cells, shapes one per task. Arrays go out and
come back through shared memory and are never pickled.

The pool follows its builder: nodes and instances added after it started (by
`Pool.principal_frame`, say) reach the workers before the next call, and only those are
sent. Calls too small to gain from splitting run in the caller's process.
"""

from __future__ import annotations

import importlib
import math
import os
import pickle
import secrets
import signal
import socket
import subprocess
import sys
import threading
import time
import weakref
from collections import deque
from collections.abc import Callable, Iterable, Sequence
from multiprocessing.connection import Connection, wait
from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

from . import _moments, _nodes, _shm, _slabs, _worker
from ._errors import integer, real, require_builder
from ._types import BodyProperties
from ._boxes import Box
from ._grid import Lattice
from ._mass import MAX_N, Measure, Measurement, _arguments, _box, converge, reframing

# Where splitting pays, measured on this project's benchmark scenes (bench/parallel.py):
ROWS_PER_TASK = 100_000  # eval of a bed costs 4x more per row at 10^5 rows than at 10^6: fewer gain nothing
ROWS_ROUND = 1_000_000  # rows per task beyond which buckets are no longer cut smaller than one per worker
SAMPLES_PER_TASK = 1 << 20  # a 64^3 bake takes 10-30 ms, against about 1 ms to send a task and hear back
MIN_SLAB = 32  # nodes across a lattice's slab: thinner ones bake slower per sample (blocks of 32^3)
BODY_CELLS = 48 ** 3  # below this many cells, body_properties runs whole in the caller's process
TASKS_PER_WORKER = 3  # enough tasks to even out their costs
BODY_TASKS_PER_WORKER = 8  # sub-boxes differ more: most hold no surface and cost little
_PREFETCH = 1  # tasks a worker holds at once: tasks take 10 ms or more, a reply and the next task 0.2 ms
_STOP_SECONDS = 1.0  # how long close() lets a worker end by itself before it is killed

_TUNABLES = "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=1073741824"
_BOOT = "import sys; sys.path[:0] = {paths!r}; from geom._worker import main; main({fd}, {prefix!r}, {die!r})"


class WorkerError(RuntimeError):
    """A worker process of a `Pool` ended while working.

    Raised when a worker was killed, ran out of memory or crashed; the pool is closed then.
    A `RuntimeError`.

    See Also
    --------
    Pool : The workers.

    Examples
    --------
    >>> import os, signal, numpy as np, _geom, geom
    >>> def main():
    ...     s = _geom.SceneBuilder()
    ...     s.add_instance(s.add_leaf("sphere", [0.5]))
    ...     pool = geom.Pool(s, workers=2)
    ...     os.kill(pool.pids[0], signal.SIGKILL)
    ...     try:
    ...         pool.eval(np.zeros((1_000_000, 3)))
    ...     except geom.WorkerError:
    ...         return pool.closed
    >>> if __name__ == "__main__":
    ...     print(main())  # True
    """


def available_cores() -> int:
    """The cores this process may run on (its affinity mask), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def resolve_workers(workers: object, where: str) -> int:
    """`workers` as a count: a positive integer, or -1 for every core this process may use."""
    count = integer(workers, "workers", where)
    if count == -1:
        return available_cores()
    if count < 1:
        raise ValueError(f"{where}: workers must be a positive integer or -1 (every core), got {count}")
    return count


def _progress_bar(enabled: bool, where: str) -> Any:
    if not enabled:
        return None
    try:
        tqdm = importlib.import_module("tqdm")
    except ImportError as e:
        raise ImportError(f"{where}: progress=True needs tqdm, which the package's progress extra brings: "
                          f"pip install 'geom[progress]' ({e})") from e
    return tqdm


def _signal_name(code: int) -> str:
    try:
        return signal.Signals(-code).name
    except ValueError:
        return f"signal {-code}"


def _points(points: object, where: str) -> NDArray[np.float64]:
    array = np.asarray(points)
    if array.ndim != 2 or array.shape[1] != 3 or array.dtype.kind not in "biuf":
        raise TypeError(f"{where}: points must be an (N, 3) array of real numbers, got "
                        f"{'shape ' + str(array.shape) if array.dtype.kind in 'biuf' else 'dtype ' + str(array.dtype)}")
    return np.ascontiguousarray(array, dtype=np.float64)


def _out(out: object, shape: tuple[int, ...], dtype: type[np.generic], where: str) -> NDArray[Any] | None:
    if out is None:
        return None
    if not isinstance(out, np.ndarray) or out.dtype != dtype or out.shape != shape or not out.flags.c_contiguous:
        raise ValueError(f"{where}: out must be a C-contiguous {np.dtype(dtype)} array of shape {shape}")
    if not out.flags.writeable:
        raise ValueError(f"{where}: out must be writeable")
    return out


def _copy(target: NDArray[Any], source: NDArray[Any], threads: int) -> None:
    """target[...] = source, in row blocks on up to `threads` threads: NumPy copies without the
    interpreter lock, and the pages of a fresh segment are first touched in parallel."""
    rows = len(source)
    if threads <= 1 or source.nbytes < 1 << 24:
        target[...] = source
        return
    from concurrent.futures import ThreadPoolExecutor

    edges = np.linspace(0, rows, min(threads, 16) + 1).astype(int)

    def block(i: int) -> None:
        start, stop = int(edges[i]), int(edges[i + 1])
        target[start:stop] = source[start:stop]

    with ThreadPoolExecutor(len(edges) - 1) as executor:
        list(executor.map(block, range(len(edges) - 1)))


class _Task:
    __slots__ = ("kind", "arguments", "index")

    def __init__(self, index: int, kind: str, arguments: tuple[Any, ...]) -> None:
        self.index, self.kind, self.arguments = index, kind, arguments


class _Worker:
    def __init__(self, process: subprocess.Popen[bytes], connection: Connection) -> None:
        self.process = process
        self.connection = connection
        self.tasks: list[int] = []  # in flight


def _stop(workers: list[_Worker], prefix: str, segments: dict[str, Any], graceful: bool) -> None:
    """Ends the workers (asking first when `graceful`, killing those that do not go within a
    second) and removes every segment of the pool."""
    if graceful:
        for w in workers:
            try:
                w.connection.send(("stop", 0, 0, ()))
            except OSError:
                pass
        deadline = time.monotonic() + _STOP_SECONDS
        for w in workers:
            try:
                w.process.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
    for w in workers:
        if w.process.poll() is None:
            w.process.kill()
    for w in workers:
        try:
            w.process.wait(5)
        except subprocess.TimeoutExpired:  # pragma: no cover - a process that outlives SIGKILL
            pass
        w.connection.close()
    workers.clear()
    for segment in list(segments.values()):
        try:
            segment.close()
        except BufferError:  # pragma: no cover - an array of ours still views it
            pass
        _shm.unlink(segment)
    segments.clear()
    for name in _shm.leftovers(prefix):  # results a killed worker left behind
        _shm.remove(name)


class Pool:
    """Worker processes that hold a copy of a scene and share out the builder's calls.

    `with geom.Pool(builder, workers=8) as pool:` starts the workers (`workers=-1`: every core
    this process may use); each rebuilds the scene once from arrays in shared memory. The
    methods mirror the serial calls and give the same answers: `eval`, `eval_root`,
    `eval_root_grad`, `bake` and `lattice` the same bytes as one call of the builder (NaN
    sign and payload aside, as for the module's own paths); `body_properties` and
    `principal_frame` results within 1e-7 relative of one call at the same n (the sums run
    in another order; see `Pool.body_properties` for the one exception, solids whose cells'
    probes tie); `map` runs one task per shape, results in input order.

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene. Nodes and instances added to it later reach the workers before the next
        call; `principal_frame` adds its node to this builder.
    workers : int, default -1
        Worker processes; -1 for every core this process may use (its affinity mask).
    progress : bool, default False
        A progress bar (tqdm, the package's `progress` extra) on calls split into tasks.

    Raises
    ------
    TypeError, ValueError
        For a builder that is not a `SceneBuilder`, or workers that is not a positive
        integer or -1.
    ImportError
        With progress=True when tqdm is not installed (the message names the extra).
    WorkerError
        When a worker fails to start.

    See Also
    --------
    body_properties, lattice, mesh : ``workers=`` starts a pool for one call.
    geom.dask.lattice : Lattices larger than one machine.

    Notes
    -----
    Workers are fresh interpreters started from the `geom` package the caller imported,
    with OPENBLAS_NUM_THREADS, OMP_NUM_THREADS and MKL_NUM_THREADS set to 1; SIGINT is
    ignored there, so Ctrl-C reaches only the caller, whose pool then cancels the pending
    tasks, ends the workers and raises KeyboardInterrupt (within a second). An exception in
    a worker reaches the caller with its type and message (the worker's traceback added as a
    note); a worker that dies raises `WorkerError` and closes the pool. Closing the pool
    ends every worker and removes every shared-memory segment it made. `map` can run
    functions defined in the caller's main script only when that script keeps its work
    under `if __name__ == "__main__":` (workers import it, as those of `multiprocessing`
    do).

    Examples
    --------
    >>> import _geom, geom
    >>> def main():
    ...     s = _geom.SceneBuilder()
    ...     ball = s.add_leaf("sphere", [1.0])
    ...     with geom.Pool(s, workers=2) as pool:
    ...         grid = pool.lattice(ball, ((-1.1, -1.1, -1.1), (1.1, 1.1, 1.1)), 0.01)
    ...         mass = pool.body_properties(ball, n=64)
    ...     return grid.values.shape, round(mass["volume"], 4)
    >>> if __name__ == "__main__":
    ...     print(main())  # ((221, 221, 221), 4.1888)
    """

    def __init__(self, builder: SceneBuilder, workers: int = -1, *, progress: bool = False) -> None:
        where = "Pool"
        self._builder = require_builder(builder, where)
        self._count = resolve_workers(workers, where)
        self._tqdm = _progress_bar(progress, where)
        self._token = secrets.token_hex(4)
        self._prefix = f"geom_{os.getpid()}_{self._token}_"
        self._sequence = 0
        self._segments: dict[str, Any] = {}
        self._kept: dict[str, Any] = {}  # segments kept from call to call, by role
        self._workers: list[_Worker] = []
        self._synced = (0, 0)  # nodes and instances the workers hold
        self._calls = 0
        self._closed = False
        self._finalizer = weakref.finalize(self, _stop, self._workers, self._prefix, self._segments, True)
        try:
            self._start()
        except BaseException:
            self._shut(graceful=False)
            raise

    # ----- life cycle ---------------------------------------------------------------------

    @property
    def workers(self) -> int:
        """The number of worker processes."""
        return self._count

    @property
    def pids(self) -> tuple[int, ...]:
        """The workers' process ids (empty once the pool is closed)."""
        return tuple(w.process.pid for w in self._workers)

    @property
    def closed(self) -> bool:
        """Whether the pool is closed.

        By `close` (or the end of its ``with`` block), or by a worker that died or a call
        that was interrupted.
        """
        return self._closed

    def __enter__(self) -> Pool:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """End the workers and remove the pool's shared memory.

        The pool is then unusable (its methods raise RuntimeError). Closing twice does
        nothing; leaving the pool's ``with`` block closes it.
        """
        self._shut(graceful=True)

    def _shut(self, graceful: bool) -> None:
        self._closed = True
        self._kept.clear()
        self._finalizer.detach()
        _stop(self._workers, self._prefix, self._segments, graceful)

    def _check_open(self, where: str) -> None:
        if self._closed:
            raise RuntimeError(f"{where}: the pool is closed")

    def _name(self) -> str:
        self._sequence += 1
        return f"{self._prefix}{self._sequence}"

    def _segment(self, size: int) -> Any:
        name = self._name()
        segment = _shm.create(name, size)
        self._segments[name] = segment
        return segment

    def _scratch(self, role: str, size: int) -> Any:
        """The pool's segment for `role` (points sent out, their order...), kept from call to
        call so that a warm pool does not fault in fresh pages each time (about 0.5 ms per MB
        here); replaced by a larger one when it is too small."""
        kept = self._kept.get(role)
        if kept is not None and kept.size >= size:
            return kept
        if kept is not None:
            self._release(kept)
        segment = self._segment(size)
        self._kept[role] = segment
        return segment

    def _release(self, segment: Any) -> None:
        self._segments.pop(segment.name.lstrip("/"), None)
        segment.close()
        _shm.unlink(segment)

    def _adopt(self, segment: Any, shape: tuple[int, ...], dtype: type[np.generic]) -> NDArray[Any]:
        self._segments.pop(segment.name.lstrip("/"), None)
        return _shm.adopt(segment, shape, dtype)

    def _start(self) -> None:
        import _geom

        import geom

        # The caller's path (as multiprocessing gives spawned processes), after the folders of
        # the geom and _geom the caller imported, so that the workers run the same code.
        paths = list(dict.fromkeys([os.path.dirname(os.path.dirname(os.path.abspath(geom.__file__))),
                                    os.path.dirname(os.path.abspath(_geom.__file__)),
                                    *(os.path.abspath(p) if p else os.getcwd() for p in sys.path)]))
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
        # Buffers of up to 32 MB (a task's samples) kept in the worker's heap once freed, so that
        # each task does not fault in fresh pages for them again (about 0.5 ms per MB here).
        env.setdefault("GLIBC_TUNABLES", _TUNABLES)
        die = threading.current_thread() is threading.main_thread()
        flags: list[str] = []
        try:
            flags = subprocess._args_from_interpreter_flags()  # type: ignore[attr-defined]
        except AttributeError:  # pragma: no cover
            pass
        for _ in range(self._count):
            ours, theirs = socket.socketpair()
            code = _BOOT.format(paths=paths, fd=theirs.fileno(), prefix=self._prefix, die=die)
            process = subprocess.Popen([sys.executable, *flags, "-c", code], pass_fds=(theirs.fileno(),), env=env,
                                       stdin=subprocess.DEVNULL)
            theirs.close()
            self._workers.append(_Worker(process, Connection(ours.detach())))
        self._sync("Pool")

    def _sync(self, where: str) -> None:
        """Sends the workers the nodes and instances added since they last heard."""
        nodes, instances = self._builder.num_nodes(), self._builder.num_instances()
        if (nodes, instances) == self._synced and self._calls:
            return
        first_node, first_instance = self._synced
        arrays = self._builder.encode()
        tail: list[NDArray[Any]] = [arrays[0][3 * first_node:], arrays[1][16 * first_node:],
                                    arrays[2][2 * first_instance:], arrays[3][18 * first_instance:]]
        sizes = (len(tail[0]), len(tail[1]), len(tail[2]), len(tail[3]))
        segment = self._segment(_worker.encoding_bytes(sizes))
        try:
            for (offset, count, dtype), array in zip(_worker.encoding_layout(sizes), tail):
                _shm.view(segment, (count,), dtype, offset)[...] = array
            self._broadcast("scene", (segment.name.lstrip("/"), sizes, first_node, first_instance), where)
        finally:
            self._release(segment)
        self._synced = (nodes, instances)
        self._calls += 1

    # ----- running tasks ------------------------------------------------------------------

    def _died(self, w: _Worker, where: str) -> WorkerError:
        try:
            code = w.process.wait(5)
        except subprocess.TimeoutExpired:  # its socket closed, yet it lives on: end it
            w.process.kill()
            code = w.process.wait()
        how = f"killed by {_signal_name(code)}" if code < 0 else f"exit status {code}"
        hint = " (out of memory?)" if code == -signal.SIGKILL else ""
        index = self._workers.index(w) if w in self._workers else -1
        self._shut(graceful=False)
        return WorkerError(f"{where}: worker {index} (pid {w.process.pid}) ended while working: {how}{hint}; the pool "
                           "is closed")

    def _broadcast(self, kind: str, arguments: tuple[Any, ...], where: str) -> None:
        self._run([_Task(i, kind, arguments) for i in range(len(self._workers))], where, every_worker=True)

    def _run(self, tasks: list[_Task], where: str, every_worker: bool = False, label: str = "") -> list[Any]:
        """Runs the tasks (task i on worker i when `every_worker`) and returns their results in
        order; re-raises the first worker exception once the tasks in flight are back."""
        results: list[Any] = [None] * len(tasks)
        pending = deque(tasks)
        failure: tuple[Any, ...] | None = None
        bar = None
        if self._tqdm is not None and label and len(tasks) > 1:
            bar = self._tqdm.tqdm(total=len(tasks), desc=label, unit="task")
        try:
            by_connection = {id(w.connection): w for w in self._workers}
            while pending or any(w.tasks for w in self._workers):
                # One task to every worker first, then a second to each (so that none waits).
                for depth in range(1, _PREFETCH + 1):
                    for i, w in enumerate(self._workers):
                        if not pending or failure is not None or len(w.tasks) >= depth:
                            continue
                        if every_worker and pending[0].index != i:
                            continue
                        task = pending.popleft()
                        try:
                            w.connection.send((task.kind, self._calls, task.index, task.arguments))
                        except OSError:
                            raise self._died(w, where) from None
                        w.tasks.append(task.index)
                if failure is not None:
                    pending.clear()
                busy = [w.connection for w in self._workers if w.tasks]
                if not busy:
                    break
                for connection in wait(busy, timeout=0.25):
                    w = by_connection[id(connection)]
                    try:
                        outcome, _, index, value = w.connection.recv()
                    except (EOFError, OSError):
                        raise self._died(w, where) from None
                    w.tasks.remove(index)
                    if outcome == "done":
                        results[index] = value
                        if bar is not None:
                            bar.update(1)
                    elif failure is None:
                        failure = tuple(value)
                for w in self._workers:
                    if w.tasks and w.process.poll() is not None and not w.connection.poll():
                        raise self._died(w, where)
        except WorkerError:
            raise
        except BaseException:
            # Ctrl-C (or anything else) while tasks run: nothing of this call can be kept.
            self._shut(graceful=False)
            raise
        finally:
            if bar is not None:
                bar.close()
        if failure is not None:
            raise _reraise(failure, where)
        return results

    def _parallel(self) -> bool:
        return self._count > 1

    # ----- points -------------------------------------------------------------------------

    def _rows(self, method: str, root: int, points: NDArray[np.float64], outs: list[NDArray[Any] | None],
              where: str) -> list[NDArray[Any]]:
        """Evaluates rows on the workers, grouped by place: the rows are sorted (in parallel)
        into buckets of equal size along the axis of their largest spread, and each bucket is
        evaluated as one batch, so that it keeps the density of the whole and the module
        groups it as well as the whole (better, even: a slab of a bed is more compact)."""
        rows = len(points)
        # Buckets of about ROWS_ROUND rows, one round of them per worker: a bed's eval costs
        # 1.2x more per row in buckets of 400 000 rows than of 1.2 million, 1.9x in 200 000.
        per_round = max(1, rows // (self._count * ROWS_ROUND))
        buckets = max(2, min(self._count * per_round, rows // ROWS_PER_TASK, 32000))
        sample = points[np.random.default_rng(0).integers(0, rows, size=min(rows, 50_000))]
        finite = np.isfinite(sample)
        spread = [float(np.ptp(sample[finite[:, a], a])) if finite[:, a].any() else 0.0 for a in range(3)]
        axis = int(np.argmax(spread))
        column = np.sort(sample[finite[:, axis], axis])
        bins = 1 << 14
        low = float(column[0]) if len(column) else 0.0
        scale = (bins / (float(column[-1]) - low)) if len(column) and column[-1] > low else 0.0
        # Each fine bin's bucket, so that the sample's rows share out evenly.
        edges = low + np.arange(bins) / scale if scale else np.zeros(bins)
        table_values = np.minimum(np.searchsorted(column, edges, side="left") * buckets // max(1, len(column)),
                                  buckets - 1).astype(np.int16)
        source = self._scratch("points", points.nbytes)
        _copy(_shm.view(source, points.shape, np.float64), points, self._count)
        table = self._scratch("table", 2 * bins)
        _shm.view(table, (bins,), np.int16)[...] = table_values
        order = self._scratch("order", 8 * rows)
        parts = self._count
        counts = self._scratch("counts", 8 * parts * buckets)
        widths = [1, 3] if method == "eval_root_grad" else [1]
        results = [self._segment(8 * rows * width) for width in widths]
        names = [segment.name.lstrip("/") for segment in (source, table, order, counts)]
        try:
            edges_ = np.linspace(0, rows, parts + 1).astype(int)
            self._run([_Task(p, "sort_rows", (names[0], rows, int(edges_[p]), int(edges_[p + 1]), axis, low, scale,
                                              names[1], bins, buckets, names[2], names[3], p, parts))
                       for p in range(parts)], where)
            count = _shm.view(counts, (parts, buckets), np.int64).copy()
            offsets = edges_[:-1, None] + np.concatenate([np.zeros((parts, 1), np.int64),
                                                          np.cumsum(count, axis=1)[:, :-1]], axis=1)
            tasks = [_Task(b, "eval_rows", (method, root, names[0], rows, names[2],
                                            tuple((int(offsets[p, b]), int(count[p, b])) for p in range(parts)
                                                  if count[p, b]),
                                            tuple(r.name.lstrip("/") for r in results)))
                     for b in range(buckets)]
            tasks.sort(key=lambda t: -sum(c for _, c in t.arguments[5]))
            for i, t in enumerate(tasks):
                t.index = i
            self._run(tasks, where, label=where)
        except BaseException:
            for segment in results:
                if segment.name.lstrip("/") in self._segments:
                    self._release(segment)
            raise
        shapes = [(rows,), (rows, 3)]
        answers = []
        for k, segment in enumerate(results):
            array = self._adopt(segment, shapes[k], np.float64)
            if outs[k] is not None:
                _copy(outs[k], array, self._count)  # type: ignore[arg-type]
                array = outs[k]  # type: ignore[assignment]
            answers.append(array)
        return answers

    def _check_root(self, root: object, where: str) -> int:
        index = integer(root, "root", where)
        if not 0 <= index < self._builder.num_nodes():
            raise IndexError("root node index out of range")
        return index

    def eval(self, points: object, *, out: NDArray[np.float64] | None = None) -> NDArray[np.float64]:
        """Evaluate the whole scene at (N, 3) world points on the workers.

        `SceneBuilder.eval` (the whole scene, min over instances), the same bytes as one call.
        Fewer than 200 000 rows, or a pool of one worker, run in the caller's process.

        Parameters
        ----------
        points : array_like, shape (N, 3)
            Any real dtype (converted to float64, as the module converts it).
        out : ndarray, optional
            A C-contiguous float64 array of shape (N,) to write the values into (returned).

        Returns
        -------
        ndarray, shape (N,)
            The values, in an array backed by shared memory (freed with it) or `out`.

        Raises
        ------
        TypeError
            For points that are not an (N, 3) array of real numbers.
        ValueError
            For an `out` of the wrong dtype, shape or layout.
        RuntimeError
            When the pool is closed.

        See Also
        --------
        eval_root : One subtree, in its own frame.
        geom.dask.eval : The same over a Dask array.

        Examples
        --------
        >>> import numpy as np, _geom, geom
        >>> def main():
        ...     s = _geom.SceneBuilder()
        ...     s.add_instance(s.add_leaf("sphere", [0.5]), translation=(1.0, 0.0, 0.0))
        ...     points = np.random.default_rng(0).uniform(-2, 2, size=(1_000_000, 3))
        ...     with geom.Pool(s, workers=2) as pool:
        ...         return np.array_equal(pool.eval(points), s.eval(points))
        >>> if __name__ == "__main__":
        ...     print(main())  # True
        """
        where = "Pool.eval"
        self._check_open(where)
        rows = _points(points, where)
        target = _out(out, (len(rows),), np.float64, where)
        if not self._parallel() or len(rows) < 2 * ROWS_PER_TASK:
            result = self._builder.eval(rows)
            if target is None:
                return result
            target[...] = result
            return target
        self._sync(where)
        return self._rows("eval", 0, rows, [target], where)[0]

    def eval_root(self, root: int, points: object, *,
                  out: NDArray[np.float64] | None = None) -> NDArray[np.float64]:
        """Evaluate one subtree, in its own frame, at (N, 3) points on the workers.

        `SceneBuilder.eval_root`, the same bytes as one call. Fewer than 200 000 rows, or a
        pool of one worker, run in the caller's process.

        Parameters
        ----------
        root : int
            The subtree's root node.
        points : array_like, shape (N, 3)
            Any real dtype (converted to float64, as the module converts it).
        out : ndarray, optional
            A C-contiguous float64 array of shape (N,) to write the values into (returned).

        Returns
        -------
        ndarray, shape (N,)
            The values, in an array backed by shared memory (freed with it) or `out`.

        Raises
        ------
        TypeError
            For a root that is not an integer and points that are not an (N, 3) array of
            real numbers.
        IndexError
            "root node index out of range", for a root that names no node.
        ValueError
            For an `out` of the wrong dtype, shape or layout.
        RuntimeError
            When the pool is closed.

        See Also
        --------
        eval : The whole scene.
        eval_root_grad : Values and gradients.

        Examples
        --------
        >>> import numpy as np, _geom, geom
        >>> def main():
        ...     s = _geom.SceneBuilder()
        ...     egg = s.add_leaf("ellipsoid", [0.5, 0.3, 0.2])
        ...     points = np.random.default_rng(1).uniform(-1, 1, size=(500_000, 3))
        ...     with geom.Pool(s, workers=2) as pool:
        ...         return np.array_equal(pool.eval_root(egg, points), s.eval_root(egg, points))
        >>> if __name__ == "__main__":
        ...     print(main())  # True
        """
        where = "Pool.eval_root"
        self._check_open(where)
        index = self._check_root(root, where)
        rows = _points(points, where)
        target = _out(out, (len(rows),), np.float64, where)
        if not self._parallel() or len(rows) < 2 * ROWS_PER_TASK:
            result = self._builder.eval_root(index, rows)
            if target is None:
                return result
            target[...] = result
            return target
        self._sync(where)
        return self._rows("eval_root", index, rows, [target], where)[0]

    def eval_root_grad(self, root: int, points: object, *,
                       out: tuple[NDArray[np.float64], NDArray[np.float64]] | None = None
                       ) -> tuple[NDArray[np.float64], NDArray[np.float64]]:
        """Evaluate one subtree's values and gradients at (N, 3) points on the workers.

        `SceneBuilder.eval_root_grad`, the same bytes as one call. Fewer than 200 000 rows,
        or a pool of one worker, run in the caller's process.

        Parameters
        ----------
        root : int
            The subtree's root node.
        points : array_like, shape (N, 3)
            Any real dtype.
        out : (ndarray, ndarray), optional
            C-contiguous float64 arrays of shapes (N,) and (N, 3) for the values and the
            gradients (returned).

        Returns
        -------
        values : ndarray, shape (N,)
            The values, as `eval_root` gives them.
        gradients : ndarray, shape (N, 3)
            The gradients, a row per point.

        Raises
        ------
        TypeError, ValueError, IndexError, RuntimeError
            As `eval_root` (ValueError also for an `out` that is not a pair).

        See Also
        --------
        eval_root : The values alone.

        Examples
        --------
        >>> import numpy as np, _geom, geom
        >>> def main():
        ...     s = _geom.SceneBuilder()
        ...     ring = s.add_leaf("torus", [0.6, 0.2])
        ...     points = np.random.default_rng(2).uniform(-1, 1, size=(400_000, 3))
        ...     with geom.Pool(s, workers=2) as pool:
        ...         values, gradients = pool.eval_root_grad(ring, points)
        ...     expected = s.eval_root_grad(ring, points)
        ...     return np.array_equal(values, expected[0]), np.array_equal(gradients, expected[1])
        >>> if __name__ == "__main__":
        ...     print(main())  # (True, True)
        """
        where = "Pool.eval_root_grad"
        self._check_open(where)
        index = self._check_root(root, where)
        rows = _points(points, where)
        targets: list[NDArray[Any] | None] = [None, None]
        if out is not None:
            if not isinstance(out, tuple) or len(out) != 2:
                raise ValueError(f"{where}: out must be a pair of arrays (values, gradients)")
            targets = [_out(out[0], (len(rows),), np.float64, where), _out(out[1], (len(rows), 3), np.float64, where)]
        if not self._parallel() or len(rows) < 2 * ROWS_PER_TASK:
            values, gradients = self._builder.eval_root_grad(index, rows)
            if targets[0] is not None and targets[1] is not None:
                targets[0][...] = values
                targets[1][...] = gradients
                return targets[0], targets[1]
            return values, gradients
        self._sync(where)
        values, gradients = self._rows("eval_root_grad", index, rows, targets, where)
        return values, gradients

    # ----- lattices -----------------------------------------------------------------------

    def _bake(self, root: int, origin: tuple[float, float, float], spacing: tuple[float, float, float],
              dims: tuple[int, int, int], out: NDArray[np.float32] | None, where: str) -> NDArray[np.float32]:
        """The (nz, ny, nx) samples, baked in slabs along z (and y) with the whole lattice's
        node coordinates (see geom._slabs)."""
        nx, ny, nz = dims
        samples = nx * ny * nz
        if not self._parallel() or samples < 2 * SAMPLES_PER_TASK:
            flat = self._builder.bake(root, origin, spacing, dims)
            values = flat.reshape(nz, ny, nx)
            if out is None:
                return values
            out[...] = values
            return out
        self._sync(where)
        node_reals = self._builder.encode()[1]
        translation = _slabs.root_translation(node_reals, root)
        axes = [_slabs.Axis(dims[a], origin[a], spacing[a], translation[a]) for a in range(3)]
        wanted = min(TASKS_PER_WORKER * self._count, max(1, samples // SAMPLES_PER_TASK))
        along_z = min(wanted, max(1, nz // MIN_SLAB))
        along_y = min(max(1, -(-wanted // along_z)), max(1, ny // MIN_SLAB))
        row_bytes = 4 * nx * ny
        step = _shm.PAGE // math.gcd(_shm.PAGE, row_bytes)  # slabs a whole number of pages
        stitched = _shm.can_stitch() and step <= max(1, nz // (4 * along_z))
        z_cuts = _slabs.cuts(axes[2], along_z, MIN_SLAB, step if stitched else 1)
        y_cuts = _slabs.cuts(axes[1], along_y, MIN_SLAB)
        layout = tuple((a.count, a.origin, a.spacing, a.translation) for a in axes)
        slabs = list(zip(z_cuts, z_cuts[1:])) if stitched else [(0, nz)]
        segments = [self._segment(row_bytes * (z1 - z0)) for z0, z1 in slabs]
        tasks: list[_Task] = []
        # y outermost, so that the tasks running at once write through different segments
        for y0, y1 in zip(y_cuts, y_cuts[1:]):
            for z0, z1 in zip(z_cuts, z_cuts[1:]):
                k = next(i for i, (a, b) in enumerate(slabs) if a <= z0 and z1 <= b)
                tasks.append(_Task(len(tasks), "bake", (root, layout, ((0, nx), (y0, y1), (z0, z1)),
                                                          segments[k].name.lstrip("/"),
                                                          (slabs[k][1] - slabs[k][0], ny, nx), (slabs[k][0], 0, 0))))
        try:
            self._run(tasks, where, label=where)
        except BaseException:
            for segment in segments:
                if segment.name.lstrip("/") in self._segments:
                    self._release(segment)
            raise
        if stitched:
            for segment in segments:
                self._segments.pop(segment.name.lstrip("/"), None)
            values = _shm.stitch(segments, [row_bytes * (b - a) for a, b in slabs], (nz, ny, nx), np.float32)
        else:
            values = self._adopt(segments[0], (nz, ny, nx), np.float32)
        if out is None:
            return values
        _copy(out, values, self._count)
        return out

    def bake(self, root: int, origin: Sequence[float], spacing: Sequence[float], dims: Sequence[int], *,
             out: NDArray[np.float32] | None = None) -> NDArray[np.float32]:
        """Sample a subtree on a lattice on the workers, as `SceneBuilder.bake` does.

        The same flat float32 array, byte for byte (x fastest: node (i, j, k) at
        origin + (i, j, k) * spacing is element i + nx * (j + ny * k)).

        Parameters
        ----------
        root : int
            The subtree's root node.
        origin : sequence of 3 float
            The node (0, 0, 0).
        spacing : sequence of 3 float
            The step between nodes along x, y and z.
        dims : sequence of 3 int
            Nodes per axis, each at least 2.
        out : ndarray, optional
            A C-contiguous float32 array of shape (nx * ny * nz,) to write into (returned).

        Returns
        -------
        ndarray, shape (nx * ny * nz,)
            The samples, x fastest.

        Raises
        ------
        IndexError
            For a root that names no node.
        TypeError
            For origin, spacing or dims that do not hold three values each.
        ValueError
            "bake: dims must be >= 2 per axis", and for an `out` that does not fit.
        RuntimeError
            When the pool is closed.

        See Also
        --------
        lattice : The same samples as a `Lattice` over a box.

        Examples
        --------
        >>> import numpy as np, _geom, geom
        >>> def main():
        ...     s = _geom.SceneBuilder()
        ...     cone = s.add_leaf("cone", [0.4, 0.1, 0.5])
        ...     args = (cone, (-0.5, -0.6, -0.5), (0.004, 0.005, 0.004), (251, 241, 251))
        ...     with geom.Pool(s, workers=2) as pool:
        ...         return pool.bake(*args).tobytes() == s.bake(*args).tobytes()
        >>> if __name__ == "__main__":
        ...     print(main())  # True
        """
        where = "Pool.bake"
        self._check_open(where)
        index = self._check_root(root, where)
        o = tuple(float(v) for v in origin)
        s = tuple(float(v) for v in spacing)
        d = tuple(int(v) for v in dims)
        if len(o) != 3 or len(s) != 3 or len(d) != 3:
            raise TypeError(f"{where}: origin, spacing and dims need three values each")
        if min(d) < 2:
            raise ValueError("bake: dims must be >= 2 per axis")
        target = _out(out, (d[0] * d[1] * d[2],), np.float32, where)
        values = self._bake(index, (o[0], o[1], o[2]), (s[0], s[1], s[2]), (d[0], d[1], d[2]),
                            None if target is None else target.reshape(d[2], d[1], d[0]), where)
        return values.reshape(-1)

    def lattice(self, root: int, box: object, spacing: float | Sequence[float], *,
                out: NDArray[np.float32] | None = None) -> Lattice:
        """Sample a subtree on the nodes of a lattice that covers `box`, on the workers.

        `geom.lattice` (with ``distance="module"``): the nodes lo + (i, j, k) * spacing that
        cover the box, the same values byte for byte.

        The lattice is cut into slabs along z (and y when there are many workers), and each
        slab baked so that every node has exactly the whole lattice's coordinates: `bake`
        computes a node as index * spacing + origin, and a slab baked from its own first node
        would round some coordinates differently (a few samples in 10^8 one ulp off). Each
        slab is instead baked as pieces whose origin and spacing are chosen, and checked node
        by node, to give the same doubles, some on a copy of the root translated so that the
        walk adds the lattice's origin back itself.

        Parameters
        ----------
        root : int
            The subtree's root node.
        box : (lo, hi)
            A `geom.Box` or two triples of numbers.
        spacing : float or sequence of 3 float
            One step for every axis or three, as `geom.lattice` takes it.
        out : ndarray, optional
            A C-contiguous float32 array of shape (nz, ny, nx) to write into (the result's
            `values`).

        Returns
        -------
        geom.Lattice
            Its ``values[k, j, i]`` is the sample at origin + (i, j, k) * spacing.

        Raises
        ------
        TypeError, ValueError, IndexError
            As `geom.lattice`, and ValueError for an `out` that does not fit.
        RuntimeError
            When the pool is closed.

        See Also
        --------
        geom.lattice : The same in the caller's process, and distances.

        Examples
        --------
        >>> import _geom, geom
        >>> def main():
        ...     s = _geom.SceneBuilder()
        ...     tube = s.add_leaf("hollow_cylinder", [0.5, 1.0, 0.1])
        ...     box = ((-0.55, -0.55, -0.55), (0.55, 0.55, 0.55))
        ...     with geom.Pool(s, workers=2) as pool:
        ...         grid = pool.lattice(tube, box, 0.005)
        ...     return grid.values.tobytes() == geom.lattice(s, tube, box, 0.005).values.tobytes()
        >>> if __name__ == "__main__":
        ...     print(main())  # True
        """
        where = "Pool.lattice"
        self._check_open(where)
        index = self._check_root(root, where)
        origin, steps, dims = _nodes.lattice_nodes(box, spacing, where)
        target = _out(out, (dims[2], dims[1], dims[0]), np.float32, where)
        values = self._bake(index, origin, steps, dims, target, where)
        return Lattice(values, origin, steps)

    # ----- mass properties ----------------------------------------------------------------

    def _measure(self, root: int, box: Box, n: int, order: int, nseg: int, density: float,
                 where: str) -> BodyProperties:
        """One measurement at n: sub-boxes of the same cells on the workers, combined."""
        d = _moments.divisions(n, BODY_TASKS_PER_WORKER * self._count)
        if not self._parallel() or n ** 3 < BODY_CELLS or d == 1:
            return self._builder.body_properties(root, box.lo, box.hi, n=n, order=order, nseg=nseg, density=density)
        self._sync(where)
        boxes = _moments.sub_boxes(box.lo, box.hi, n, d)
        rows = self._segment(8 * 10 * len(boxes))
        name = rows.name.lstrip("/")
        tasks = [_Task(i, "body", (root, lo, hi, n // d, order, nseg, name, len(boxes), i))
                 for i, (lo, hi) in enumerate(boxes)]
        # Sub-boxes that hold surface cost the most (their cells' lines cross it): those first,
        # so that no worker is left with one at the end. The value at a sub-box's centre, less
        # than its half-diagonal away from zero, says that it may hold surface.
        low, high = np.array([b[0] for b in boxes]), np.array([b[1] for b in boxes])
        with np.errstate(all="ignore"):
            values = np.abs(self._builder.eval_root(root, (low + high) / 2))
            reach = values / (0.5 * np.linalg.norm(high - low, axis=1))
        tasks = [tasks[i] for i in np.argsort(np.nan_to_num(reach, nan=0.0), kind="stable")]
        try:
            self._run(tasks, where, label=where)
            moments = _shm.view(rows, (len(boxes), 10), np.float64).copy()
        finally:
            if name in self._segments:
                self._release(rows)
        return _moments.combine(moments, density)

    def _measurer(self, root: int, order: int, nseg: int, density: float, where: str) -> Measure:
        """`measure(box, n)` for geom._mass's driver, each measurement on the workers."""
        def measure(box: Box, n: int) -> BodyProperties:
            return self._measure(root, box, n, order, nseg, density, where)
        return measure

    def body_properties(self, root: int, *, density: float = 1.0, rtol: float | None = None, n: int = 32,
                        order: int = 5, nseg: int = 8, box: object = None, max_n: int = MAX_N) -> Measurement:
        """Measure the mass properties of `root`'s solid on the workers.

        `geom.body_properties` on the workers: the box (by default that of `geom.bounds`,
        widened by a cell) tiled into sub-boxes whose cells are the one call's cells, each
        measured by a worker, and the results combined (volumes summed, centres weighted by
        volume, inertia moved by the parallel-axis rule; a sub-box without solid counts as
        zero). The result is within 1e-7 relative of one call at the same n (1e-13 to 1e-8
        measured, on the benchmark part and on turned, moved, aligned and centred spheres,
        boxes and tubes; the one exception is below); axes and
        quaternion come from the combined tensor by the module's own steps (bit for bit the
        module's for the same tensor), so where two principal moments are (nearly) equal the
        axes in their plane follow its canonical choice, as one call's do. Calls below 48^3
        cells, or at an n with no divisor that leaves 8 cells per sub-box, run whole in the
        caller's process (then equal to one call exactly).

        The exception: a cell's corners are computed from its sub-box's corner, and can round
        one ulp away from the one call's. Where a cell's probes tie exactly (a solid symmetric
        across the cell's diagonal plane: a tube turned by exactly 45 degrees, a box with a
        sphere cut out of its centre), that can turn the cell's lines along another axis, and
        the results then differ by up to the quadrature's own error at that n, both being as
        accurate (up to 1e-6 seen at n = 24 to 96, with some tilings and not others). Where
        that matters, measure such a solid in one call.

        Parameters, the boxes, the `rtol` levels and estimate, and the result (`Measurement`)
        are those of `geom.body_properties`: the same driver (`geom._mass.converge`) runs,
        with each measurement spread over the workers.

        Parameters
        ----------
        root : int
            The subtree's root node.
        density : float
            Mass per unit volume (scales mass and inertia).
        rtol : float, optional
            The relative error asked for; None for one measurement at n.
        n : int
            Cells per axis (the first n that may be returned, with rtol).
        order, nseg : int
            The Gauss rule across each cell and the pieces of each line.
        box : (lo, hi), optional
            Where to measure, in the subtree's frame; by default the box of `geom.bounds`, widened.
        max_n : int
            The largest n measured at, with rtol (at least 2 n).

        Returns
        -------
        Measurement
            As `geom.body_properties` returns it.

        Raises
        ------
        BoundsError, TypeError, ValueError, IndexError, RuntimeError
            As `geom.body_properties` (RuntimeError with the module's message when the box
            holds no solid, and when the pool is closed), before any work.

        Warns
        -----
        AccuracyWarning
            As `geom.body_properties`.

        See Also
        --------
        geom.body_properties : The same with ``workers=``, a pool for one call.
        map : Many shapes, one per task.

        Examples
        --------
        >>> import _geom, geom
        >>> def main():
        ...     s = _geom.SceneBuilder()
        ...     part = s.add_difference(s.add_leaf("box", [0.5, 0.3, 0.2], rotation=(0.1, 0.2, 0.0, 0.97)),
        ...                             s.add_leaf("sphere", [0.25], translation=(0.1, 0.05, 0.0)))
        ...     with geom.Pool(s, workers=2) as pool:
        ...         many = pool.body_properties(part, n=96)
        ...     one = geom.body_properties(s, part, n=96)
        ...     return abs(many["volume"] - one["volume"]) < 1e-7 * one["volume"]
        >>> if __name__ == "__main__":
        ...     print(main())  # True
        """
        where = "Pool.body_properties"
        self._check_open(where)
        index, tolerance, count, limit = _arguments(self._builder, root, rtol, n, max_n, where)
        self._check_root(index, where)
        density_ = real(density, "density", where)
        boxes = _box(self._builder, index, box, where)
        return converge(self._measurer(index, order, nseg, density_, where), boxes, tolerance, count, limit,
                        where=where, stacklevel=2)

    def principal_frame(self, root: int, *, rtol: float | None = None, n: int = 32, order: int = 5, nseg: int = 8,
                        box: object = None, max_n: int = MAX_N, axes: Literal["module", "eigh"] = "module") -> int:
        """Add a copy of `root`'s subtree in its principal frame, measured on the workers.

        `geom.principal_frame` with the measurement on the workers: adds to the pool's
        builder a copy of `root`'s subtree whose canonical frame is the principal frame of
        the combined measurement, and returns its root.

        The measurement is `Pool.body_properties`' at density 1, and the node the one
        `geom.principal_frame` adds for it (`add_reframed` by `geom._mass.reframing`, formed
        with the module's arithmetic: bit for bit the node `SceneBuilder.principal_frame`
        adds when the measurement is the same). Where the measurement runs whole in the
        caller's process (small n) it is the same and so is the node; where it is combined
        from sub-boxes, com and quat differ from one call's by the measurement's difference
        (within 1e-7 relative, but for the ties `Pool.body_properties` describes), and the
        new root's transform by as much. With `rtol`, the measurement that met it is used
        (nothing is measured twice).

        Parameters and refusals as `geom.principal_frame` (`axes` included: "module" turns
        the copy by the module's canonical axes, "eigh" by the tensor's eigenvectors).

        Parameters
        ----------
        root : int
            The subtree's root node.
        rtol : float, optional
            As `geom.principal_frame`.
        n : int
            As `geom.principal_frame`.
        order, nseg : int
            As `geom.principal_frame`.
        box : (lo, hi), optional
            As `geom.principal_frame`.
        max_n : int
            As `geom.principal_frame`.
        axes : {"module", "eigh"}
            Whose axes to turn the copy by.

        Returns
        -------
        int
            The new root, a node of the pool's builder (the workers receive it before the
            next call).

        Raises
        ------
        ValueError
            For an `axes` other than "module" and "eigh", and as `geom.principal_frame`
            (TypeError, BoundsError, IndexError, RuntimeError too, and RuntimeError when the
            pool is closed), before anything is measured or added.

        Warns
        -----
        AccuracyWarning
            As `geom.body_properties`.

        See Also
        --------
        geom.principal_frame : The same in the caller's process, or from a measurement given.

        Examples
        --------
        >>> import _geom, geom
        >>> def main():
        ...     s = _geom.SceneBuilder()
        ...     egg = s.add_leaf("ellipsoid", [0.3, 0.5, 0.2], translation=(1.0, 0.0, 0.0))
        ...     with geom.Pool(s, workers=2) as pool:
        ...         frame = pool.principal_frame(egg, n=64)
        ...         com = pool.body_properties(frame, n=64)["com"]
        ...     return max(abs(c) for c in com) < 1e-6
        >>> if __name__ == "__main__":
        ...     print(main())  # True
        """
        where = "Pool.principal_frame"
        self._check_open(where)
        index, tolerance, count, limit = _arguments(self._builder, root, rtol, n, max_n, where)
        self._check_root(index, where)
        if axes not in ("module", "eigh"):
            raise ValueError(f'{where}: axes must be "module" or "eigh", got {axes!r}')
        boxes = _box(self._builder, index, box, where)
        measured = converge(self._measurer(index, order, nseg, 1.0, where), boxes, tolerance, count, limit,
                            where=where, stacklevel=2)
        translation, rotation = reframing(measured["com"], measured["quat"] if axes == "module" else
                                          measured["quat_eigh"])
        return self._builder.add_reframed(index, translation, rotation, 1.0)

    # ----- many shapes --------------------------------------------------------------------

    def map(self, fn: Callable[..., Any], roots: Iterable[int], **kwargs: Any) -> list[Any]:
        """Call ``fn(builder, root, **kwargs)`` for every root, one task per root on the workers.

        The results come back in the order of `roots`.

        For many-shape jobs: `pool.map(geom.body_properties, grains, n=64)` or
        `pool.map(geom.lattice, grains, box=..., spacing=...)`. `fn` runs on the
        worker's copy of the scene (nodes it adds stay there). Arrays of 64 KiB or more in a
        result (a lattice's values) come back through shared memory; the rest of the result
        is pickled.

        Parameters
        ----------
        fn : callable
            A function that `pickle` can name (defined at module level; in the caller's main
            script only under the `if __name__ == "__main__":` guard).
        roots : iterable of int
            Node indices.
        **kwargs
            Passed to every call.

        Returns
        -------
        list
            The results of `fn`, in the order of `roots`.

        Raises
        ------
        TypeError
            For an `fn` or kwargs that cannot be pickled.
        Exception
            What `fn` raised in a worker, with its type and message (the first one; the
            other tasks are cancelled).
        IndexError
            For a root that names no node (TypeError for one that is not an integer).

        See Also
        --------
        body_properties, lattice : Split one call into tasks instead.

        Examples
        --------
        >>> import _geom, geom
        >>> def main():
        ...     s = _geom.SceneBuilder()
        ...     grains = [s.add_leaf("ellipsoid", [0.1 + 0.01 * i, 0.08, 0.05]) for i in range(8)]
        ...     with geom.Pool(s, workers=2) as pool:
        ...         measured = pool.map(geom.body_properties, grains, n=32)
        ...     return [round(m["volume"] * 1e4, 2) for m in measured][:3]
        >>> if __name__ == "__main__":
        ...     print(main())  # [16.76, 18.43, 20.11]
        """
        return self._call_each(fn, [(r, kwargs) for r in roots], "Pool.map")

    def _call_each(self, fn: Callable[..., Any], calls: Sequence[tuple[int, dict[str, Any]]], where: str) -> list[Any]:
        """`fn(builder, root, **kwargs)` for each (root, kwargs), one task each, results in order."""
        self._check_open(where)
        items = [(self._check_root(r, where), kwargs) for r, kwargs in calls]
        try:
            payloads = [pickle.dumps((fn, kwargs)) for _, kwargs in items]
        except Exception as e:
            raise TypeError(f"{where}: fn and its keyword arguments must be picklable (a function defined at module "
                            f"level): {e}") from e
        main_path = None
        if getattr(fn, "__module__", None) == "__main__":
            main_path = getattr(sys.modules.get("__main__"), "__file__", None)
        if not items:
            return []
        self._sync(where)
        tasks = [_Task(i, "map", (payload, r, main_path)) for i, ((r, _), payload) in enumerate(zip(items, payloads))]
        packed = self._run(tasks, where, label=where)
        return [_unpack(value) for value in packed]


def _unpack(value: Any) -> Any:
    """A map result with the arrays a worker left in shared memory adopted."""
    if isinstance(value, _worker.Shared):
        segment = _shm.attach(value.name)
        return _shm.adopt(segment, value.shape, np.dtype(value.dtype).type, tracked=False)
    if type(value) is dict:
        return {k: _unpack(v) for k, v in value.items()}
    if isinstance(value, tuple) and hasattr(value, "_fields"):
        return type(value)(*(_unpack(v) for v in value))
    if type(value) in (tuple, list):
        return type(value)(_unpack(v) for v in value)
    return value


def _reraise(failure: tuple[bytes | None, str, str, str], where: str) -> BaseException:
    pickled, name, message, text = failure
    error: BaseException | None = None
    if pickled is not None:
        try:
            error = pickle.loads(pickled)
        except Exception:
            error = None
    if not isinstance(error, BaseException):
        error = RuntimeError(f"{where}: a worker raised {name}: {message}")
    note = f"raised in a worker of geom.Pool:\n{text.rstrip()}"
    if hasattr(error, "add_note"):  # Python 3.11 on
        error.add_note(note)
    return error
