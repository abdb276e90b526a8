"""A friendly face for `_geom`: balanced trees, a scene check, boxes found for you, mass
properties to an accuracy you ask for, lattices as grids and meshes.

`_geom` is the compiled module (its surface is fixed); this package only calls it. Every
function takes a `_geom.SceneBuilder` and reads it through `encode()`; only `union_all`,
`intersection_all` and `principal_frame` add nodes to it.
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
