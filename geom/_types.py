"""Types shared by the package and by the stub of `_geom` (which imports them from here)."""

from __future__ import annotations

from typing import Any, Literal, TypedDict

import numpy as np
from numpy.typing import NDArray

#: The nine names add_leaf accepts.
LeafKind = Literal[
    "sphere", "hollow_cylinder", "box", "hollow_cylinder_shell", "capsule", "torus", "cone", "ellipsoid",
    "superquadric",
]
#: Points the evaluating methods take: an (N, 3) array of any real dtype (converted to float64).
RealPoints = NDArray[np.floating[Any] | np.integer[Any] | np.bool_]


class BodyProperties(TypedDict):
    """What `SceneBuilder.body_properties` returns.

    The mass properties of the solid (where the subtree is negative) at constant density, as
    a dict with these keys:

    volume : float
        The solid's volume.
    mass : float
        Its mass, density times volume.
    com : list of 3 float
        The centre of mass.
    inertia_tensor : ndarray of float64, shape (3, 3)
        The inertia tensor about the centre of mass.
    principal : list of 3 float
        The principal moments, ascending.
    rotation : ndarray of float64, shape (3, 3)
        Its columns the principal axes: a point of the body frame p_body is at
        com + rotation @ p_body.
    quat : list of 4 float
        The rotation as a quaternion, x, y, z, w.

    See Also
    --------
    geom.Measurement : What `geom.body_properties` returns, these keys and more.

    Examples
    --------
    >>> import _geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5])
    >>> props = s.body_properties(ball, (-0.6, -0.6, -0.6), (0.6, 0.6, 0.6))
    >>> sorted(props)
    ['com', 'inertia_tensor', 'mass', 'principal', 'quat', 'rotation', 'volume']
    >>> round(props["volume"], 5)  # 4/3 pi 0.5^3
    0.5236
    """

    volume: float
    mass: float
    com: list[float]
    inertia_tensor: NDArray[np.float64]  # (3, 3), about the centre of mass
    principal: list[float]  # ascending
    rotation: NDArray[np.float64]  # (3, 3), columns the principal axes
    quat: list[float]  # x, y, z, w


class PrincipalAxes(TypedDict):
    """The eigen-decomposition of an inertia tensor.

    What `geom.body_properties` returns beside the module's `principal`, `rotation` and
    `quat` (see there for when they differ), as a dict with these keys:

    principal_eigh : ndarray of float64, shape (3,)
        The moments, ascending, as `numpy.linalg.eigh` gives them.
    rotation_eigh : ndarray of float64, shape (3, 3)
        Its columns the unit axes of `principal_eigh`; determinant +1.
    quat_eigh : ndarray of float64, shape (4,)
        x, y, z, w of `rotation_eigh`: unit length, w >= 0.
    """

    principal_eigh: NDArray[np.float64]  # (3,), ascending, as numpy.linalg.eigh gives them
    rotation_eigh: NDArray[np.float64]  # (3, 3), columns the unit axes of principal_eigh, determinant +1
    quat_eigh: NDArray[np.float64]  # (4,), x, y, z, w of rotation_eigh, unit length, w >= 0
