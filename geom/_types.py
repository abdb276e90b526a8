"""Types shared by the package and by the stub of `_geom` (which imports them from here)."""

from __future__ import annotations

from typing import Any, Literal, TypedDict

import numpy as np
from numpy.typing import NDArray

# The nine names add_leaf accepts.
LeafKind = Literal[
    "sphere", "hollow_cylinder", "box", "hollow_cylinder_shell", "capsule", "torus", "cone", "ellipsoid",
    "superquadric",
]
# Points the evaluating methods take: an (N, 3) array of any real dtype (converted to float64).
RealPoints = NDArray[np.floating[Any] | np.integer[Any] | np.bool_]


class BodyProperties(TypedDict):
    """What `SceneBuilder.body_properties` returns."""

    volume: float
    mass: float
    com: list[float]
    inertia_tensor: NDArray[np.float64]  # (3, 3), about the centre of mass
    principal: list[float]  # ascending
    rotation: NDArray[np.float64]  # (3, 3), columns the principal axes
    quat: list[float]  # x, y, z, w


class PrincipalAxes(TypedDict):
    """The eigen-decomposition of an inertia tensor that `geom.body_properties` returns beside
    the module's `principal`, `rotation` and `quat` (see there for when they differ)."""

    principal_eigh: NDArray[np.float64]  # (3,), ascending, as numpy.linalg.eigh gives them
    rotation_eigh: NDArray[np.float64]  # (3, 3), columns the unit axes of principal_eigh, determinant +1
    quat_eigh: NDArray[np.float64]  # (4,), x, y, z, w of rotation_eigh, unit length, w >= 0
