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
from ._errors import AccuracyWarning
from .boxes import Box, bounds, world_bounds
from .mass import as_box, padded

if TYPE_CHECKING:
    import trimesh

RESOLUTION = 128  # cells along the box's longest side
# Larger than any distance in a sensible box: the value of the closing layer of samples.
_OUTSIDE = np.float32(1e9)
_FORMATS = {".glb": "glb", ".stl": "stl", ".ply": "ply", ".obj": "obj"}


def _missing(e: ImportError) -> ImportError:
    return ImportError(f"geom.mesh needs scikit-image and trimesh, which the package's mesh extra brings: "
                       f"pip install 'geom[mesh]' ({e})")


def _samples(builder: SceneBuilder, box: Box, resolution: int,
             root: int | None) -> tuple[NDArray[np.float32], NDArray[np.float64], float]:
    """Distances on cubic cells over the box, indexed [i, j, k] (x, y, z), the lattice centred on
    the box: (values, origin, spacing)."""
    lo, hi = np.array(box.lo), np.array(box.hi)
    spacing = float(np.max(hi - lo)) / resolution
    dims = np.maximum(np.ceil((hi - lo) / spacing).astype(int), 1) + 1
    origin = (lo + hi) / 2 - (dims - 1) * spacing / 2
    if root is not None:
        flat = builder.bake(root, tuple(origin), (spacing,) * 3, tuple(int(d) for d in dims))
        return flat.reshape(dims[::-1]).transpose(2, 1, 0), origin, spacing
    values = np.empty(tuple(dims), np.float32)
    x = origin[0] + spacing * np.arange(dims[0])
    y = origin[1] + spacing * np.arange(dims[1])
    gx, gy = np.meshgrid(x, y, indexing="ij")
    for k in range(dims[2]):  # one z layer at a time keeps the point array small
        z = np.full(gx.size, origin[2] + spacing * k)
        values[:, :, k] = builder.eval(np.stack([gx.ravel(), gy.ravel(), z], axis=1)).reshape(gx.shape)
    return values, origin, spacing


def _warn_if_thin(builder: SceneBuilder, root: int | None, cell: float, resolution: int) -> None:
    scene = _scene.read(builder)
    roots = [root] if root is not None else sorted({i.root for i in scene.instances})
    for r in roots:
        size, leaf = _scene.thinnest(scene, r)
        if size < cell:
            warnings.warn(f"mesh: node {leaf}'s thinnest feature ({size:.3g}) is thinner than a cell ({cell:.3g}); "
                          f"the mesh may lose it: give resolution={math.ceil(2 * resolution * cell / size)} or more "
                          "(two cells across it)",
                          AccuracyWarning, stacklevel=3)


def mesh(builder: SceneBuilder, root: int | None = None, resolution: int = RESOLUTION,
         box: Box | tuple[Sequence[float], Sequence[float]] | None = None) -> trimesh.Trimesh:
    """A closed triangle mesh of `root`'s subtree in its own frame, or without `root` of the
    whole scene in world coordinates, with `resolution` cubic cells along the longest side
    of `box` (lo, hi); by default the box of `bounds` (or `world_bounds`) widened by a cell.
    Issues an `AccuracyWarning` when a leaf's thinnest feature is thinner than a cell."""
    try:
        import trimesh
        from skimage.measure import marching_cubes
    except ImportError as e:
        raise _missing(e) from e
    if resolution < 2:
        raise ValueError("mesh: needs resolution >= 2")
    if box is None:
        found = bounds(builder, root) if root is not None else world_bounds(builder)
        box = padded(found, resolution)
    box = as_box(box)
    if not all(h > low for low, h in zip(box.lo, box.hi)):
        raise ValueError(f"mesh: the box is empty ({box})")
    values, origin, spacing = _samples(builder, box, resolution, root)
    _warn_if_thin(builder, root, spacing, resolution)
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


def save(builder: SceneBuilder, path: str | os.PathLike[str], root: int | None = None,
         resolution: int = RESOLUTION,
         box: Box | tuple[Sequence[float], Sequence[float]] | None = None) -> trimesh.Trimesh:
    """Writes `mesh(builder, root, resolution, box)` to `path`; the extension picks the format
    (.glb, .stl, .ply, .obj). Returns the mesh."""
    extension = os.path.splitext(os.fspath(path))[1].lower()
    if extension not in _FORMATS:
        raise ValueError(f"save: unknown extension {extension!r}, expected one of {', '.join(_FORMATS)}")
    result = mesh(builder, root, resolution, box)
    result.export(os.fspath(path), file_type=_FORMATS[extension])
    return result


def placed_scene(parts: Mapping[str, tuple[trimesh.Trimesh, Mapping[str, Any]]]) -> trimesh.Scene:
    """A `trimesh.Scene` with one mesh per instance: `parts` maps a name to (mesh, placement),
    the placement a dict of `add_instance`'s keywords (translation, rotation, scale; others
    are ignored). Save it with `.export("scene.glb")`."""
    try:
        import trimesh
    except ImportError as e:
        raise _missing(e) from e
    scene = trimesh.Scene()
    for name, (part, placement) in parts.items():
        tx, ty, tz = placement.get("translation", (0.0, 0.0, 0.0))
        qx, qy, qz, qw = placement.get("rotation", (0.0, 0.0, 0.0, 1.0))
        t = _scene.Transform((tx, ty, tz), (qx, qy, qz, qw), float(placement.get("scale", 1.0)))
        scene.add_geometry(part, node_name=name, geom_name=name, transform=_scene.placement_matrix(t))
    return scene
