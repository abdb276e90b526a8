"""Triangle meshes of a subtree or of the whole scene, for 3D viewers and mesh tools.

The module answers distances, not meshes: this samples the distance on a lattice of cubic
cells over a box (`bake` for a subtree, `eval` for the whole scene), closes it with a layer
of outside samples, runs marching cubes (scikit-image) and returns a `trimesh.Trimesh`, so
the mesh is always closed; a solid that crosses the box is cut off flat there. Faces wind
counter-clockwise seen from outside. The mesh's surface lies within a fraction of a cell of
the zero level set, it cuts sharp edges and corners by up to about a cell, and a feature
thinner than a cell can be lost: a warning says so. Needs scikit-image and trimesh, which
the package's `mesh` extra brings (`pip install "geom[mesh]"`).
"""

from __future__ import annotations

import math
import os
import warnings
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

from . import _scene
from ._errors import AccuracyWarning, BoundsError, integer, real, reals
from ._boxes import Box, bounds, world_bounds
from ._nodes import check_lattice_size
from ._boxes import GivenBox, as_box
from ._mass import padded, warn_if_clipped

if TYPE_CHECKING:
    import trimesh

    from ._pool import Pool

RESOLUTION = 128  # cells along the box's longest side
# Larger than any distance in a sensible box: the value of the closing layer of samples.
_OUTSIDE = np.float32(1e9)
_FORMATS = {".glb": "glb", ".stl": "stl", ".ply": "ply", ".obj": "obj"}


def _missing(e: ImportError) -> ImportError:
    return ImportError(f"geom.mesh needs scikit-image and trimesh, which the package's mesh extra brings: "
                       f"pip install 'geom[mesh]' ({e})")


def _lattice(box: Box, resolution: int, where: str) -> tuple[NDArray[np.float64], float, tuple[int, int, int]]:
    """Cubic cells over the box, `resolution` along its longest side, the lattice centred on
    the box: (origin, spacing, dims); ValueError for one too large to allocate."""
    lo, hi = np.array(box.lo), np.array(box.hi)
    spacing = float(np.max(hi - lo)) / resolution
    counts = np.maximum(np.ceil((hi - lo) / spacing), 1) + 1
    check_lattice_size([float(c) for c in counts], "resolution", where)
    dims = (int(counts[0]), int(counts[1]), int(counts[2]))
    origin = (0.5 * lo + 0.5 * hi) - (np.array(dims) - 1) * spacing / 2
    return origin, spacing, dims


def _samples(builder: SceneBuilder, origin: NDArray[np.float64], spacing: float, dims: tuple[int, int, int],
             root: int | None, pool: Pool | None) -> NDArray[np.float32]:
    """Distances at origin + (i, j, k) * spacing, indexed [i, j, k] (x, y, z), on the pool's
    workers when there is one."""
    if root is not None:
        bake = builder.bake if pool is None else pool.bake
        flat = bake(root, tuple(origin), (spacing,) * 3, dims)
        return flat.reshape(dims[::-1]).transpose(2, 1, 0)
    evaluate = builder.eval if pool is None else pool.eval
    values = np.empty(dims, np.float32)
    x = origin[0] + spacing * np.arange(dims[0])
    y = origin[1] + spacing * np.arange(dims[1])
    gx, gy = np.meshgrid(x, y, indexing="ij")
    for k in range(dims[2]):  # one z layer at a time keeps the point array small
        z = np.full(gx.size, origin[2] + spacing * k)
        values[:, :, k] = evaluate(np.stack([gx.ravel(), gy.ravel(), z], axis=1)).reshape(gx.shape)
    return values


def _warn_if_thin(scene: _scene.Scene, root: int | None, cell: float, resolution: int, where: str) -> None:
    roots = [root] if root is not None else sorted({i.root for i in scene.instances})
    for r in roots:
        size, leaf = _scene.thinnest(scene, r)
        if size < cell:
            warnings.warn(f"{where}: node {leaf}'s thinnest feature ({size:.3g}) is thinner than a cell ({cell:.3g}); "
                          f"the mesh may lose it: give resolution={math.ceil(2 * resolution * cell / size)} or more "
                          "(two cells across it)",
                          AccuracyWarning, stacklevel=4)  # _warn_if_thin, _mesh, mesh or save, its caller


def _found(builder: SceneBuilder, root: int | None) -> Box | None:
    try:
        return bounds(builder, root) if root is not None else world_bounds(builder)
    except BoundsError:
        return None


def _mesh(builder: SceneBuilder, root: int | None, resolution: int, box: GivenBox | None,
          workers: int | None, progress: bool, where: str) -> trimesh.Trimesh:
    """`mesh`, for `mesh` and `save` alike (their warnings point at their caller)."""
    try:
        import trimesh
        from skimage.measure import marching_cubes
    except ImportError as e:
        raise _missing(e) from e
    scene = _scene.read(builder, where)
    if root is not None:
        root = _scene.check_root(scene, root, where)
    resolution = integer(resolution, "resolution", where, minimum=2)
    if box is None:
        found = bounds(builder, root) if root is not None else world_bounds(builder)
        measured = padded(found, resolution)
    else:
        measured = as_box(box, where)
        warn_if_clipped(measured, _found(builder, root), where, stacklevel=4)  # warn_if_clipped, _mesh, mesh
    origin, spacing, dims = _lattice(measured, resolution, where)
    from ._parallel import pool_for
    from ._pool import SAMPLES_PER_TASK

    with pool_for(builder, workers, progress, where, math.prod(dims) >= 2 * SAMPLES_PER_TASK) as pool:
        values = _samples(builder, origin, spacing, dims, root, pool)
    _warn_if_thin(scene, root, spacing, resolution, where)
    closed = np.pad(values, 1, constant_values=_OUTSIDE)
    if not np.any(closed < 0):
        return trimesh.Trimesh()
    # The solid is where the field is low: "descent" turns the faces outward.
    verts, faces, _, _ = marching_cubes(closed, level=0.0, spacing=(spacing,) * 3, gradient_direction="descent")
    verts += origin - spacing
    # Samples that are exactly 0 put several corners of a cell on one vertex: merging equal
    # vertices (trimesh does on construction) leaves triangles that repeat a vertex, which
    # cover nothing and would stop the edges from pairing up. Drop them.
    result = trimesh.Trimesh(vertices=verts, faces=faces)
    f = result.faces
    distinct = (f[:, 0] != f[:, 1]) & (f[:, 1] != f[:, 2]) & (f[:, 0] != f[:, 2])
    if not distinct.all():
        result.update_faces(distinct)
        result.remove_unreferenced_vertices()
    return result


def mesh(builder: SceneBuilder, root: int | None = None, resolution: int = RESOLUTION,
         box: GivenBox | None = None, *, workers: int | None = None, progress: bool = False) -> trimesh.Trimesh:
    """Mesh `root`'s subtree, or the whole scene, as a closed triangle mesh.

    With `root`, the subtree in its own frame; without, the whole scene in world
    coordinates. The distance is sampled on a lattice of cubic cells over `box`, with
    `resolution` cells along its longest side (`bake` for a subtree, `eval` for the whole
    scene), closed with a layer of outside samples and run through marching cubes
    (scikit-image), so the mesh is always closed; a solid that crosses the box is cut off flat
    there. Faces wind counter-clockwise seen from outside. The surface lies within a fraction
    of a cell of the zero level set, it cuts sharp edges and corners by up to about a cell,
    and a feature thinner than a cell can be lost (a warning says so).

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; only read.
    root : int, optional
        The subtree's root node; None (the default) for the whole scene.
    resolution : int, default 128
        Cells along the longest side of the box, at least 2.
    box : Box or (lo, hi), optional
        Where to sample; by default the box of `bounds` (or `world_bounds`) widened by a cell.
    workers : int, optional
        Processes to share the sampling (-1: every core this process may use); by default
        the caller's process alone. Small lattices run in the caller's process anyway.
    progress : bool, default False
        Show a progress bar while workers run (needs tqdm, the ``progress`` extra).

    Returns
    -------
    trimesh.Trimesh
        The closed mesh, in the subtree's frame (or world coordinates); empty when no sample
        is inside the solid.

    Raises
    ------
    ImportError
        Without scikit-image and trimesh, which the package's ``mesh`` extra brings
        (``pip install "geom[mesh]"``), and with ``progress=True`` when workers start and
        tqdm is missing (the ``progress`` extra).
    TypeError
        For a builder that is not a `SceneBuilder`, a root, resolution or workers that is not
        an integer, or a box that is not made of numbers.
    IndexError
        For a root that names no node.
    ValueError
        For a resolution below 2 or one whose lattice is too large to allocate, for a box
        that is not two triples of finite numbers with hi above lo, and for workers that is
        neither positive nor -1.
    BoundsError
        When no box is given and none can be found. All refusals come before any sampling.

    Warns
    -----
    AccuracyWarning
        When a leaf's thinnest feature is thinner than a cell (naming the resolution that
        would hold it), and when a given box does not hold the box of `bounds` (or
        `world_bounds`, when it can be found): the solid is cut off flat there.

    See Also
    --------
    save : Mesh and write to a file.
    placed_scene : One mesh per instance, placed as `eval` places it.
    lattice : The samples themselves.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5])
    >>> surface = geom.mesh(s, ball, resolution=64)
    >>> surface.is_watertight, round(float(surface.volume), 3)  # 4/3 pi 0.5^3 = 0.5236
    (True, 0.523)
    >>> s.add_instance(ball, translation=(1.0, 0.0, 0.0))
    0
    >>> geom.mesh(s, resolution=32).bounds.round(3).tolist()  # the scene, in the world
    [[0.5, -0.5, -0.5], [1.5, 0.5, 0.5]]
    """
    return _mesh(builder, root, resolution, box, workers, progress, "mesh")


def save(builder: SceneBuilder, path: str | os.PathLike[str], root: int | None = None,
         resolution: int = RESOLUTION, box: GivenBox | None = None, *, workers: int | None = None,
         progress: bool = False) -> trimesh.Trimesh:
    """Mesh `root`'s subtree, or the whole scene, and write the mesh to `path`.

    Writes ``mesh(builder, root, resolution, box)``; the extension picks the format (.glb,
    .stl, .ply, .obj).

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; only read.
    path : str or os.PathLike
        The file to write, ending in .glb, .stl, .ply or .obj (any case).
    root : int, optional
        The subtree's root node; None (the default) for the whole scene.
    resolution : int, default 128
        Cells along the longest side of the box, at least 2.
    box : Box or (lo, hi), optional
        Where to sample; by default the box of `bounds` (or `world_bounds`) widened by a cell.
    workers : int, optional
        As `mesh`.
    progress : bool, default False
        As `mesh`.

    Returns
    -------
    trimesh.Trimesh
        The mesh written.

    Raises
    ------
    ValueError
        For another extension (before anything else), and as `mesh` does.
    ImportError, TypeError, IndexError, BoundsError
        As `mesh` does.

    Warns
    -----
    AccuracyWarning
        As `mesh` does.

    See Also
    --------
    mesh : The mesh without the file.

    Examples
    --------
    >>> import os, tempfile, _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> ring = s.add_leaf("torus", [0.4, 0.1])
    >>> path = os.path.join(tempfile.mkdtemp(), "ring.stl")
    >>> written = geom.save(s, path, ring, resolution=48)
    >>> written.is_watertight, os.path.getsize(path) > 0
    (True, True)
    """
    extension = os.path.splitext(os.fspath(path))[1].lower()
    if extension not in _FORMATS:
        raise ValueError(f"save: unknown extension {extension!r}, expected one of {', '.join(_FORMATS)}")
    result = _mesh(builder, root, resolution, box, workers, progress, "save")
    result.export(os.fspath(path), file_type=_FORMATS[extension])
    return result


def placed_scene(parts: Mapping[str, tuple[trimesh.Trimesh, Mapping[str, Any]]]) -> trimesh.Scene:
    """Gather meshes into a `trimesh.Scene`, one per instance, each placed as `eval` places it.

    Each mesh goes where `eval` puts the instance's solid, also for a quaternion that is not
    of unit length (which scales and shears as well as turns: the inverse of the map that
    `eval` applies to each point, not ``rotate(rotation, .)``). Save the scene with
    ``.export("scene.glb")``.

    Parameters
    ----------
    parts : mapping of str to (trimesh.Trimesh, mapping)
        A name to (mesh, placement): the mesh of the instance's subtree in its own frame (as
        `mesh` gives it) and the placement, a dict of `add_instance`'s keywords
        (translation, rotation, scale; others are ignored).

    Returns
    -------
    trimesh.Scene
        One geometry and one node per part, both named as the part.

    Raises
    ------
    ValueError
        Naming the part, for a placement without a place: a zero scale (`eval` is NaN or 0
        there, the solid vanishes) or a quaternion that flattens the frame (the solid is an
        unbounded prism), and for values that are not finite (or translations and rotations
        of another length).
    TypeError
        For placement values that are not numbers.
    ImportError
        Without trimesh (the package's ``mesh`` extra).

    See Also
    --------
    mesh : The mesh of each part.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5])
    >>> placement = {"translation": (1.0, 0.0, 0.0), "material": 3}  # material is ignored
    >>> s.add_instance(ball, **placement)
    0
    >>> scene = geom.placed_scene({"ball": (geom.mesh(s, ball, resolution=32), placement)})
    >>> list(scene.geometry), scene.bounds.round(3).tolist()
    (['ball'], [[0.5, -0.5, -0.5], [1.5, 0.5, 0.5]])
    """
    try:
        import trimesh
    except ImportError as e:
        raise _missing(e) from e
    placed = []
    for name, (part, placement) in parts.items():
        where = f"placed_scene: part {name!r}"
        tx, ty, tz = reals(placement.get("translation", (0.0, 0.0, 0.0)), "translation", where)
        qx, qy, qz, qw = reals(placement.get("rotation", (0.0, 0.0, 0.0, 1.0)), "rotation", where, count=4)
        t = _scene.Transform((tx, ty, tz), (qx, qy, qz, qw), real(placement.get("scale", 1.0), "scale", where))
        matrix = _scene.placement_matrix(t)
        if matrix is None or not math.isfinite(t.scale):
            raise ValueError(f"{where}: scale {t.scale:g} with rotation {t.rotation} places no solid (a zero or "
                             "non-finite scale makes it vanish, a flattening quaternion makes it an unbounded prism)")
        placed.append((name, part, matrix))
    scene = trimesh.Scene()
    for name, part, matrix in placed:
        scene.add_geometry(part, node_name=name, geom_name=name, transform=matrix)
    return scene
