"""Scenes that travel: a builder rebuilt from its four encoded arrays, pickled and deep-copied
as those arrays, and kept in one versioned `.npz` file with named roots and metadata.

Every record that `encode()` writes can be made again through the builder's public methods:
`add_leaf` gives a leaf its kind, all eight parameter slots and its transform;
`add_union`, `add_intersection` and `add_difference` give a combinator its children and its
transform (its parameter slots are always 1, 0, ..., 0); `add_instance` gives an instance
everything it holds, the pinned flag following from the centre. Nothing is normalised on the
way, and a NaN keeps its payload, so replaying the records in order gives the same builder
bit for bit (copies that `add_reframed` and `principal_frame` made are records like any
other). Importing `geom` registers the reducer that makes builders picklable this way.
"""

from __future__ import annotations

import copyreg
import json
import os
import tempfile
import zipfile
import zlib
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

from ._errors import require_builder
from ._kinds import KINDS

FORMAT = "geom-scene"  # the tag a scene file carries under "format"
VERSION = 1  # the newest version of the file that this package writes and reads

_COMBINATORS = {32: "union", 33: "intersection", 34: "difference"}
_LEAF_NAMES = {kind.id: kind.name for kind in KINDS.values()}
_STRIDES = {"node_ints": 3, "node_reals": 16, "inst_ints": 2, "inst_reals": 18}
_DTYPES: dict[str, np.dtype[Any]] = {"node_ints": np.dtype(np.int32), "node_reals": np.dtype(np.float64),
           "inst_ints": np.dtype(np.int32), "inst_reals": np.dtype(np.float64)}
# A combinator's eight parameter slots, as every builder writes them (bits compared).
_COMBINATOR_PARAMS = np.array([1.0, 0, 0, 0, 0, 0, 0, 0]).view(np.uint64)
_ZIP_MAGIC = b"PK\x03\x04"

Encoding = tuple[NDArray[np.int32], NDArray[np.float64], NDArray[np.int32], NDArray[np.float64]]


def _array(value: object, name: str, where: str) -> NDArray[Any]:
    array = np.asarray(value)
    expected: np.dtype[Any] = _DTYPES[name]
    if array.dtype.kind != expected.kind or array.dtype.itemsize != expected.itemsize:
        raise ValueError(f"{where}: {name} has dtype {array.dtype}; an encoding's {name} is {expected}")
    if array.ndim != 1:
        raise ValueError(f"{where}: {name} has shape {array.shape}; an encoding's arrays are one-dimensional")
    stride = _STRIDES[name]
    if len(array) % stride:
        raise ValueError(f"{where}: {name} holds {len(array)} values, not a multiple of {stride} "
                         f"({stride} per record)")
    checked: NDArray[Any] = np.ascontiguousarray(array, dtype=expected)
    return checked


def _first(mask: NDArray[np.bool_]) -> int:
    return int(np.flatnonzero(mask)[0])


def check_encoding(node_ints: object, node_reals: object, inst_ints: object, inst_reals: object,
                   where: str = "from_encoding") -> Encoding:
    """The four arrays, native and contiguous, when some builder's `encode()` could have given
    them; ValueError naming the array and the slot otherwise."""
    ni, nr, ii, ir = (_array(v, name, where) for v, name in
                      zip((node_ints, node_reals, inst_ints, inst_reals), _STRIDES))
    nodes, instances = len(ni) // 3, len(ii) // 2
    if len(nr) // 16 != nodes:
        raise ValueError(f"{where}: node_ints holds {nodes} nodes ({len(ni)} values) but node_reals "
                         f"{len(nr) // 16} ({len(nr)} values)")
    if len(ir) // 18 != instances:
        raise ValueError(f"{where}: inst_ints holds {instances} instances ({len(ii)} values) but inst_reals "
                         f"{len(ir) // 18} ({len(ir)} values)")
    if nodes > 2**31 - 1:
        raise ValueError(f"{where}: {nodes} nodes, more than a builder's int32 indices can name")
    kind, a, b = ni.reshape(-1, 3).T
    index = np.arange(nodes)
    leaf = np.isin(kind, list(_LEAF_NAMES))
    combinator = np.isin(kind, list(_COMBINATORS))
    if not np.all(leaf | combinator):
        i = _first(~(leaf | combinator))
        made = ", ".join(f"{name} {k}" for k, name in sorted({**_LEAF_NAMES, **_COMBINATORS}.items()))
        raise ValueError(f"{where}: node_ints[{3 * i}] (node {i}'s kind) is {kind[i]}: not a kind that a builder "
                         f"makes ({made})")
    for slot, child, label in ((1, a, "a"), (2, b, "b")):
        bad = leaf & (child != -1)
        if np.any(bad):
            i = _first(bad)
            raise ValueError(f"{where}: node_ints[{3 * i + slot}] (leaf node {i}'s {label}) is {child[i]}: a leaf's "
                             "a and b are -1")
        bad = combinator & ((child < 0) | (child >= index))
        if np.any(bad):
            i = _first(bad)
            earlier = f"0 to {i - 1}" if i > 0 else "none: node 0 cannot be a combinator"
            raise ValueError(f"{where}: node_ints[{3 * i + slot}] (node {i}'s child {label}) is {child[i]}: a "
                             f"child must be an earlier node ({earlier})")
    params = nr.reshape(-1, 16)[:, :8].view(np.uint64)
    bad_params = combinator[:, None] & (params != _COMBINATOR_PARAMS)
    if np.any(bad_params):
        i, slot = (int(v) for v in np.argwhere(bad_params)[0])
        raise ValueError(f"{where}: node_reals[{16 * i + slot}] (combinator node {i}'s params[{slot}]) is "
                         f"{nr[16 * i + slot]!r}: every builder writes a combinator's params as 1, 0, 0, 0, 0, 0, 0, 0")
    roots = ii.reshape(-1, 2)[:, 0]
    bad = (roots < 0) | (roots >= nodes)
    if np.any(bad):
        k = _first(bad)
        raise ValueError(f"{where}: inst_ints[{2 * k}] (instance {k}'s root) is {roots[k]}: not a node "
                         f"(the encoding has {nodes})")
    records = ir.reshape(-1, 18)
    pinned = np.all(np.isfinite(records[:, 14:17]), axis=1)
    flag = records[:, 17].view(np.uint64)
    expected_flag = np.where(pinned, np.float64(1.0), np.float64(0.0)).view(np.uint64)
    bad = flag != expected_flag
    if np.any(bad):
        k = _first(bad)
        centre = tuple(float(c) for c in records[k, 14:17])
        raise ValueError(f"{where}: inst_reals[{18 * k + 17}] (instance {k}'s pinned flag) is {records[k, 17]!r} "
                         f"with the centre {centre}: the flag is 1.0 when all three components of the centre are "
                         "finite and 0.0 otherwise")
    return ni, nr, ii, ir


def append_encoding(builder: SceneBuilder, encoding: Encoding, first_node: int = 0, first_instance: int = 0) -> None:
    """Replays checked records into `builder`, which already holds nodes 0 to first_node - 1 of
    the same scene: nodes first_node on, then instances first_instance on."""
    ni, nr, ii, ir = encoding
    # Flat lists of Python floats (a float keeps its double's bits), sliced per record: the
    # quickest way from the arrays to the methods' arguments (10^5 nodes in 0.1 s).
    kinds, firsts, seconds = (ni[3 * first_node + k::3].tolist() for k in range(3))
    reals = nr[16 * first_node:].tolist()
    add_csg: dict[int, Callable[..., int]] = {32: builder.add_union, 33: builder.add_intersection,
                                               34: builder.add_difference}
    leaf = builder.add_leaf
    at = 0
    for kind, a, b in zip(kinds, firsts, seconds):
        if kind < 32:
            leaf(_LEAF_NAMES[kind], reals[at:at + 8], reals[at + 8:at + 11], reals[at + 11:at + 15],  # type: ignore[arg-type]
                 reals[at + 15])
        else:
            add_csg[kind](a, b, reals[at + 8:at + 11], reals[at + 11:at + 15], reals[at + 15])
        at += 16
    roots, materials = ii[2 * first_instance::2].tolist(), ii[2 * first_instance + 1::2].tolist()
    values = ir[18 * first_instance:].tolist()
    place = builder.add_instance
    at = 0
    for root, material in zip(roots, materials):
        place(root, values[at:at + 3], values[at + 3:at + 7], values[at + 7], values[at + 8:at + 11],
              values[at + 11:at + 14], values[at + 14:at + 17], material)
        at += 18


def from_encoding(node_ints: object, node_reals: object, inst_ints: object, inst_reals: object) -> SceneBuilder:
    """A new builder whose `encode()` gives these four arrays, bit for bit.

    The nodes are replayed in order through `add_leaf`, `add_union`, `add_intersection` and
    `add_difference`, then the instances through `add_instance`, so the new builder answers
    every call (`eval`, `eval_root`, `eval_root_grad`, `bake`, `body_properties`, ...)
    exactly as the one that was encoded, NaN payloads and signed zeros included.

    Parameters
    ----------
    node_ints, node_reals, inst_ints, inst_reals : array_like
        What `SceneBuilder.encode()` returned (int32, float64, int32, float64, one-dimensional;
        the slots are described in docs/encoding.md).

    Returns
    -------
    _geom.SceneBuilder
        The rebuilt scene.

    Raises
    ------
    ValueError
        For arrays that no builder can produce, naming the array and the slot: a wrong dtype
        or shape, lengths that are not whole records or that disagree, a kind no builder
        makes (the grid kind 0 included), a leaf whose children are not -1, a child index out
        of range or not below its parent, a combinator's parameter slots other than
        1, 0, ..., 0, an instance root that names no node, a pinned flag that does not follow
        from the centre. Nothing is built then.

    See Also
    --------
    load_scene : A builder from a scene file.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5], translation=(1.0, 0.0, 0.0))
    >>> s.add_instance(s.add_union(ball, s.add_leaf("box", [0.2, 0.2, 0.2])))
    0
    >>> copy = geom.from_encoding(*s.encode())
    >>> all((a.tobytes() == b.tobytes()) for a, b in zip(copy.encode(), s.encode()))
    True
    """
    encoding = check_encoding(node_ints, node_reals, inst_ints, inst_reals)
    builder = SceneBuilder()
    append_encoding(builder, encoding)
    return builder


def _reduce_builder(builder: SceneBuilder) -> tuple[Callable[..., SceneBuilder], Encoding]:
    return from_encoding, builder.encode()


def register_pickling() -> None:
    """Makes `SceneBuilder` objects pickle (and copy, and deep-copy) as their encoding."""
    copyreg.pickle(SceneBuilder, _reduce_builder)


def _names(names: Mapping[str, int] | None, nodes: int, where: str) -> dict[str, int]:
    if names is None:
        return {}
    if not isinstance(names, Mapping):
        raise TypeError(f"{where}: names must be a mapping of str to node index, got {type(names).__name__}")
    checked: dict[str, int] = {}
    for name, node in names.items():
        if not isinstance(name, str):
            raise TypeError(f"{where}: names' keys must be str, got {name!r}")
        if isinstance(node, bool) or not isinstance(node, (int, np.integer)):
            raise TypeError(f"{where}: names[{name!r}] must be a node index (an integer), got {node!r}")
        if not 0 <= int(node) < nodes:
            raise ValueError(f"{where}: names[{name!r}] is {int(node)}, not a node of the scene (it has {nodes})")
        checked[name] = int(node)
    return checked


def save_scene(builder: SceneBuilder, path: str | os.PathLike[str], names: Mapping[str, int] | None = None,
               metadata: Any = None) -> None:
    """Write the whole scene to one `.npz` file that `load_scene` reads back.

    The file holds a format tag ("geom-scene") and version, the four encoded arrays, the
    named roots and the metadata as JSON; it is written to a temporary file beside `path`
    and renamed, so a failed write never leaves a partial file at `path`.

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene: every node and instance.
    path : str or os.PathLike
        Where to write (taken as given: no extension is added; `.npz` is the convention).
    names : mapping of str to int, optional
        Names of nodes (roots of parts, say), each a node index of the builder.
    metadata : JSON-serialisable, optional
        Anything `json.dumps` takes (units, author, solver settings...).

    Raises
    ------
    TypeError
        For a builder that is not a `SceneBuilder`, names that are not str to integers, or
        metadata that JSON cannot hold.
    ValueError
        For a name whose node index is not a node of the builder.

    See Also
    --------
    load_scene : Reads the file back.
    from_encoding : A builder from the four arrays alone.

    Examples
    --------
    >>> import os, tempfile, _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> lid = s.add_leaf("cone", [0.3, 0.1, 0.2])
    >>> path = os.path.join(tempfile.mkdtemp(), "vessel.npz")
    >>> geom.save_scene(s, path, names={"lid": lid}, metadata={"units": "m"})
    >>> copy, names, metadata = geom.load_scene(path)
    >>> names, metadata
    ({'lid': 0}, {'units': 'm'})
    """
    where = "save_scene"
    require_builder(builder, where)
    node_ints, node_reals, inst_ints, inst_reals = builder.encode()
    checked = _names(names, len(node_ints) // 3, where)
    try:
        meta = json.dumps(metadata)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{where}: metadata must be JSON-serialisable ({e})") from e
    target = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(target))
    handle, temporary = tempfile.mkstemp(prefix=".scene-", suffix=".npz.part", dir=folder)
    try:
        with os.fdopen(handle, "wb") as f:
            np.savez(f, format=np.array(FORMAT), version=np.array(VERSION, dtype=np.int64), node_ints=node_ints,
                     node_reals=node_reals, inst_ints=inst_ints, inst_reals=inst_reals,
                     names=np.array(json.dumps(checked)), metadata=np.array(meta))
        os.replace(temporary, target)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise


def _text(archive: Any, key: str, path: str, where: str) -> str:
    value = archive[key]
    if value.dtype.kind != "U" or value.shape != ():
        raise ValueError(f"{where}: {path}: {key} is not text (dtype {value.dtype}, shape {value.shape}); the file is "
                         "damaged")
    return str(value[()])


def load_scene(path: str | os.PathLike[str]) -> tuple[SceneBuilder, dict[str, int], Any]:
    """Read a file that `save_scene` wrote: the builder, its named roots and its metadata.

    Nothing is unpickled (`numpy.load` runs with `allow_pickle=False`), and the arrays are
    checked as `from_encoding` checks them before anything is built.

    Parameters
    ----------
    path : str or os.PathLike
        The scene file.

    Returns
    -------
    builder : _geom.SceneBuilder
        A builder whose `encode()` gives the saved arrays bit for bit.
    names : dict of str to int
        The named roots (empty when none were saved).
    metadata : object
        The saved metadata, as `json.loads` reads it (None when none was saved).

    Raises
    ------
    ValueError
        For a file that is not a scene file, one written by a newer version of this package,
        one that is truncated or damaged, and one whose arrays (or names) disagree; the
        message says which.
    OSError
        When the file cannot be read (FileNotFoundError when there is none).

    See Also
    --------
    save_scene : Writes the file.

    Examples
    --------
    >>> import os, tempfile, _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> s.add_instance(s.add_leaf("torus", [0.4, 0.1]), translation=(0.0, 1.0, 0.0))
    0
    >>> path = os.path.join(tempfile.mkdtemp(), "ring.npz")
    >>> geom.save_scene(s, path)
    >>> copy, names, metadata = geom.load_scene(path)
    >>> copy.encode()[3].tobytes() == s.encode()[3].tobytes(), names, metadata
    (True, {}, None)
    """
    where = "load_scene"
    shown = os.fspath(path)
    with open(shown, "rb") as f:
        magic = f.read(4)
    if magic != _ZIP_MAGIC:
        raise ValueError(f"{where}: {shown} is not a scene file (not a .npz archive; save_scene writes them)")
    try:
        with np.load(shown, allow_pickle=False) as archive:
            files = set(archive.files)
            if "format" not in files or _text(archive, "format", shown, where) != FORMAT:
                raise ValueError(f"{where}: {shown} is not a scene file (a .npz archive without the format tag "
                                 f"{FORMAT!r})")
            if "version" not in files:
                raise ValueError(f"{where}: {shown} is damaged: it has no version")
            version_array = archive["version"]
            if version_array.dtype.kind not in "iu" or version_array.shape != ():
                raise ValueError(f"{where}: {shown} is damaged: its version is not an integer")
            version = int(version_array)
            if version > VERSION:
                raise ValueError(f"{where}: {shown} is a scene file of version {version}, written by a newer version "
                                 f"of geom; this one reads versions up to {VERSION}: upgrade geom to read it")
            if version < 1:
                raise ValueError(f"{where}: {shown} is damaged: its version is {version}")
            missing = [key for key in (*_STRIDES, "names", "metadata") if key not in files]
            if missing:
                raise ValueError(f"{where}: {shown} is truncated or damaged: it lacks {', '.join(missing)}")
            arrays = [archive[key] for key in _STRIDES]
            names_text = _text(archive, "names", shown, where)
            metadata_text = _text(archive, "metadata", shown, where)
    except (zipfile.BadZipFile, zlib.error, EOFError) as e:
        raise ValueError(f"{where}: {shown} is truncated or damaged ({e})") from e
    except ValueError as e:
        if str(e).startswith(where):
            raise
        raise ValueError(f"{where}: {shown} is truncated or damaged ({e})") from e
    try:
        encoding = check_encoding(arrays[0], arrays[1], arrays[2], arrays[3], where=where)
    except ValueError as e:
        raise ValueError(f"{where}: {shown}: the arrays disagree: {e}") from e
    try:
        names = json.loads(names_text)
        metadata = json.loads(metadata_text)
    except json.JSONDecodeError as e:
        raise ValueError(f"{where}: {shown} is damaged: its names or metadata are not JSON ({e})") from e
    if not isinstance(names, dict):
        raise ValueError(f"{where}: {shown}: the arrays disagree: names is not a mapping")
    nodes = len(encoding[0]) // 3
    for name, node in names.items():
        if isinstance(node, bool) or not isinstance(node, int) or not 0 <= node < nodes:
            raise ValueError(f"{where}: {shown}: the arrays disagree: names[{name!r}] is {node!r}, not a node of the "
                             f"scene (it has {nodes})")
    builder = SceneBuilder()
    append_encoding(builder, encoding)
    return builder, names, metadata


register_pickling()
