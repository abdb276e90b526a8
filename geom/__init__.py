"""A friendly face for `_geom`: trees, checks, boxes, mass properties, lattices and meshes.

Balanced trees, a scene check, boxes found for you, mass properties to an accuracy you ask
for, lattices as grids and in files, meshes, scenes that travel, and every core at work.

`_geom` is the compiled module (its surface is fixed); this package only calls it. Every
function that reads a scene takes a `_geom.SceneBuilder` and reads it through `encode()`;
only `union_all`, `intersection_all`, `principal_frame` and `Pool.principal_frame` add nodes
to it (`from_encoding` and `load_scene` build new builders). `body_properties`,
`principal_frame`, `lattice`, `mesh` and `save` take ``workers=`` to share one call among
worker processes (``-1``: every core this process may use); a `Pool` keeps its workers for
many calls, and `geom.dask` (the ``dask`` extra) gives lattices and evaluations as Dask
arrays, for a cluster.
"""

__version__ = "0.1.0"

from ._errors import AccuracyWarning, BoundsError, GeomWarning, SceneWarning
from ._types import BodyProperties, LeafKind, RealPoints
from ._boxes import Box, bounds, world_bounds
from ._checks import Finding, check
from ._grid import Lattice, lattice
from ._lattice_files import load_lattice
from ._mass import Measurement, body_properties, principal_frame
from ._meshes import mesh, placed_scene, save
from ._trees import intersection_all, union_all
from ._scenes import from_encoding, load_scene, save_scene  # registers the pickle reducer
from ._pool import Pool, WorkerError

__all__ = [
    "__version__",
    "AccuracyWarning",
    "BodyProperties",
    "BoundsError",
    "Box",
    "Finding",
    "GeomWarning",
    "Lattice",
    "LeafKind",
    "Measurement",
    "Pool",
    "RealPoints",
    "SceneWarning",
    "WorkerError",
    "body_properties",
    "bounds",
    "check",
    "from_encoding",
    "intersection_all",
    "lattice",
    "load_lattice",
    "load_scene",
    "mesh",
    "placed_scene",
    "principal_frame",
    "save",
    "save_scene",
    "union_all",
    "world_bounds",
]
