"""Shared-memory segments for a pool's arrays.

Segments are named after the pool that makes them (geom_<pid>_<token>_<n>), so that what a
killed worker leaves behind can be found and removed. The pool's process creates them (and
its resource tracker removes them should that process die); workers open them without the
tracker, which would otherwise remove a segment when the worker ends. A result handed to the
caller keeps its own mapping of the segment, whose name is removed at once: the memory lives
as long as the array and no longer.
"""

from __future__ import annotations

import mmap
import os
import sys
import weakref
from multiprocessing import resource_tracker
from multiprocessing.shared_memory import SharedMemory
from typing import Any

import numpy as np
from numpy.typing import DTypeLike, NDArray

_FOLDER = "/dev/shm"  # where Linux keeps POSIX shared memory; used only to sweep leftovers


def _untracked(name: str, create: bool, size: int) -> SharedMemory:
    if sys.version_info >= (3, 13):
        return SharedMemory(name=name, create=create, size=size, track=False)  # type: ignore[call-arg,unused-ignore]
    register = resource_tracker.register
    resource_tracker.register = lambda *args, **kwargs: None
    try:
        return SharedMemory(name=name, create=create, size=size)
    finally:
        resource_tracker.register = register


def create(name: str, size: int, tracked: bool = True) -> SharedMemory:
    """A new segment of at least one byte; `tracked` by this process's resource tracker (which
    removes it should the process die) or not (a worker's, which the pool removes)."""
    if tracked:
        return SharedMemory(name=name, create=True, size=max(1, size))
    return _untracked(name, True, max(1, size))


def attach(name: str) -> SharedMemory:
    """An existing segment, opened without this process's resource tracker."""
    return _untracked(name, False, 0)


def view(segment: SharedMemory, shape: tuple[int, ...], dtype: DTypeLike, offset: int = 0) -> NDArray[Any]:
    """An array over the segment's memory (valid while the segment is open)."""
    return np.ndarray(shape, dtype=dtype, buffer=segment.buf, offset=offset)


def adopt(segment: SharedMemory, shape: tuple[int, ...], dtype: DTypeLike, tracked: bool = True) -> NDArray[Any]:
    """An array that owns its own mapping of the segment; the segment's name is removed (and
    the segment closed), so the memory goes when the array does."""
    count = int(np.prod(shape, dtype=np.int64)) * np.dtype(dtype).itemsize
    mapping = mmap.mmap(segment._fd, max(1, count))  # type: ignore[attr-defined]  # the segment's own descriptor
    segment.close()
    unlink(segment, tracked)
    return np.frombuffer(mapping, dtype=dtype, count=int(np.prod(shape, dtype=np.int64))).reshape(shape)


def unlink(segment: SharedMemory, tracked: bool = True) -> None:
    """Removes the segment's name (it stays mapped where it is mapped)."""
    try:
        if tracked:
            segment.unlink()
        else:
            from multiprocessing import shared_memory

            shared_memory._posixshmem.shm_unlink(segment._name)  # type: ignore[attr-defined]
    except FileNotFoundError:
        pass


def leftovers(prefix: str) -> list[str]:
    """Names of segments that start with `prefix` (none where they cannot be listed)."""
    try:
        return sorted(name for name in os.listdir(_FOLDER) if name.startswith(prefix))
    except OSError:
        return []


def remove(name: str) -> None:
    """Removes a segment by name, wherever it came from."""
    try:
        segment = attach(name)
    except FileNotFoundError:
        return
    segment.close()
    unlink(segment, tracked=False)


PAGE = mmap.PAGESIZE


def _libc() -> Any:
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
    libc.munmap.restype = ctypes.c_int
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    return libc


def can_stitch() -> bool:
    """Whether segments can be mapped back to back into one array (Linux, with mmap reachable)."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        _libc()
    except (OSError, AttributeError):
        return False
    return True


def stitch(segments: list[SharedMemory], sizes: list[int], shape: tuple[int, ...], dtype: DTypeLike) -> NDArray[Any]:
    """One array over several segments mapped back to back (each of `sizes` bytes, all but the
    last a multiple of the page size), which owns the mapping; the segments' names are
    removed, so the memory goes when the array does.

    Processes that fault pages into one shared-memory file contend for it (8 writers of 64 MB
    each took 3x longer than writers of a file each, here), so a lattice's slabs are written
    through a file each and joined here."""
    import ctypes

    libc = _libc()
    total = sum(sizes)
    reserved = -(-total // PAGE) * PAGE
    base = libc.mmap(None, reserved, 0, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
    if base in (None, ctypes.c_void_p(-1).value):
        raise OSError(ctypes.get_errno(), "mmap: could not reserve the array's addresses")
    offset = 0
    try:
        for segment, size in zip(segments, sizes):
            length = -(-size // PAGE) * PAGE
            at = libc.mmap(base + offset, length, mmap.PROT_READ | mmap.PROT_WRITE, mmap.MAP_SHARED | 0x10,  # MAP_FIXED
                           segment._fd, 0)  # type: ignore[attr-defined]  # the segment's own descriptor
            if at != base + offset:
                raise OSError(ctypes.get_errno(), "mmap: could not map a segment in place")
            offset += size
    except BaseException:
        libc.munmap(base, reserved)
        raise
    memory = (ctypes.c_char * total).from_address(base)
    weakref.finalize(memory, libc.munmap, base, reserved)
    for segment in segments:
        segment.close()
        unlink(segment)
    count = int(np.prod(shape, dtype=np.int64))
    array: NDArray[Any] = np.frombuffer(memoryview(memory), dtype=dtype, count=count).reshape(shape)
    return array
