"""Lattices as grids: `bake`'s flat samples as an (nz, ny, nx) array with its origin and
spacing, for a solver or NumPy, optionally as distances, and in files.

`bake` returns one flat float32 array, x fastest: the sample at origin + (i, j, k) * spacing
is element i + nx * (j + ny * k). Read as a C-ordered array of shape (nz, ny, nx), that
sample is [k, j, i]; `values.transpose(2, 1, 0)` gives [i, j, k] indexing (a view too).
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal, NamedTuple

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

from . import _nodes, _scene
from ._boxes import GivenBox

if TYPE_CHECKING:
    import xarray

Vec3 = tuple[float, float, float]
Distance = Literal["module", "euclidean"]


class Lattice(NamedTuple):
    """Samples on the nodes of a regular lattice.

    ``values[k, j, i]`` is the sample at ``origin + (i, j, k) * spacing``; `values` is a view of
    the flat array `bake` returns (x fastest), of shape (nz, ny, nx).

    Parameters
    ----------
    values : ndarray of float32, shape (nz, ny, nx)
        The samples.
    origin : tuple of 3 float
        The node (i, j, k) = (0, 0, 0).
    spacing : tuple of 3 float
        The step between nodes along x, y and z.

    See Also
    --------
    lattice : Samples a subtree on a lattice.
    load_lattice : Reads one from a file.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5])
    >>> grid = geom.lattice(s, ball, ((-0.6, -0.6, -0.6), (0.6, 0.6, 0.6)), (0.1, 0.2, 0.3))
    >>> grid.values.shape, grid.origin, grid.spacing
    ((5, 7, 13), (-0.6, -0.6, -0.6), (0.1, 0.2, 0.3))
    """

    values: NDArray[np.float32]
    origin: Vec3
    spacing: Vec3

    def axes(self) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]:
        """The node coordinates along x, y and z.

        Computed as `bake` computes them (index * spacing + origin), so that
        ``(x[i], y[j], z[k])`` is exactly the point sampled at ``values[k, j, i]``.

        Returns
        -------
        x : ndarray of float64, shape (nx,)
            The nodes' x coordinates.
        y : ndarray of float64, shape (ny,)
            The nodes' y coordinates.
        z : ndarray of float64, shape (nz,)
            The nodes' z coordinates.

        See Also
        --------
        to_xarray : The lattice with these coordinates.

        Examples
        --------
        >>> import _geom, geom
        >>> s = _geom.SceneBuilder()
        >>> grid = geom.lattice(s, s.add_leaf("sphere", [0.5]), ((-0.5, -0.5, -0.5), (0.5, 0.5, 0.5)), 0.05)
        >>> x, y, z = grid.axes()
        >>> len(x), float(x[0]), float(x[10]), float(grid.values[10, 10, 10])
        (21, -0.5, 0.0, -0.5)
        """
        nz, ny, nx = self.values.shape
        x, y, z = (np.arange(count, dtype=np.float64) * step + start
                   for count, step, start in zip((nx, ny, nz), self.spacing, self.origin))
        return x, y, z

    def save(self, path: str | os.PathLike[str], *, units: str = "") -> None:
        """Write the lattice to a file a solver or a viewer reads, by the extension.

        The file holds what a reader needs to place the samples without a sidecar, and
        appears only once written whole (replacing any file of that name).

        Parameters
        ----------
        path : str or path-like
            Ending in ``.npz`` (NumPy: values, origin, spacing, index order, units, a format tag
            and version) or ``.vti`` (VTK XML ImageData, which ParaView opens; needs pyvista,
            from the package's ``vtk`` extra).
        units : str, optional
            The length unit of origin and spacing, stored in the file ("m", "mm"...).

        Raises
        ------
        ValueError
            For another extension.
        ImportError
            For ``.vti`` without pyvista, naming the extra.

        See Also
        --------
        load_lattice : Reads either file back.

        Examples
        --------
        >>> import os, tempfile, _geom, geom
        >>> s = _geom.SceneBuilder()
        >>> ball = s.add_leaf("sphere", [0.5])
        >>> grid = geom.lattice(s, ball, ((-0.6, -0.6, -0.6), (0.6, 0.6, 0.6)), 0.1)
        >>> path = os.path.join(tempfile.mkdtemp(), "ball.npz")
        >>> grid.save(path, units="m")
        >>> geom.load_lattice(path).values.tobytes() == grid.values.tobytes()
        True
        """
        from ._lattice_files import save_lattice

        save_lattice(self, path, units=units)

    def to_xarray(self, *, name: str = "values", units: str = "") -> xarray.DataArray:
        """The lattice as an `xarray.DataArray` over ("z", "y", "x") with the node coordinates.

        For netCDF and zarr (`to_netcdf`, `to_zarr`). Needs xarray, from the package's
        ``xarray`` extra.

        Parameters
        ----------
        name : str, optional
            The array's name.
        units : str, optional
            The length unit of the coordinates, kept in their attributes.

        Returns
        -------
        xarray.DataArray
            A view of `values` (no copy), coordinates as `axes` computes them.

        Raises
        ------
        ImportError
            Without xarray, naming the extra.

        See Also
        --------
        save : The lattice in a ``.npz`` or ``.vti`` file.

        Examples
        --------
        >>> import _geom, geom
        >>> s = _geom.SceneBuilder()
        >>> grid = geom.lattice(s, s.add_leaf("sphere", [0.5]), ((-0.5, -0.5, -0.5), (0.5, 0.5, 0.5)), 0.05)
        >>> da = grid.to_xarray(units="m")
        >>> da.dims, float(da.sel(x=0.0, y=0.0, z=0.0)), da.x.attrs["units"]
        (('z', 'y', 'x'), -0.5, 'm')
        >>> da.to_netcdf("ball.nc")  # doctest: +SKIP
        """
        from ._lattice_files import lattice_to_xarray

        return lattice_to_xarray(self, name=name, units=units)


def lattice(builder: SceneBuilder, root: int, box: GivenBox, spacing: float | Sequence[float], *,
            distance: Distance = "module", workers: int | None = None, progress: bool = False) -> Lattice:
    """Sample `root`'s subtree on the nodes of a lattice that covers `box`.

    The nodes are lo + (i, j, k) * spacing, the last on each axis at or just beyond hi; the
    samples are `bake`'s float32 values (``distance="module"``) or the signed Euclidean
    distance to the solid's surface (``distance="euclidean"``).

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; only read.
    root : int
        The subtree's root node.
    box : Box or (lo, hi)
        The region to cover, in the subtree's canonical frame (`geom.bounds` gives one).
    spacing : float or sequence of 3 float
        One step for every axis (a number, a NumPy scalar or a 0-d array) or three.
    distance : {"module", "euclidean"}, optional
        ``"module"``: the module's values, exact distances for exact leaves away from CSG
        seams and of the right sign elsewhere. ``"euclidean"``: the signed distance to the
        surface at every node for every kind and tree, with the module's sign (zero where it
        is zero, NaN where it is NaN); within 1e-6 of the part's size (or float32 rounding)
        within 4 cells of the surface and 1 % beyond, against independent references. It
        costs from a few times the module's lattice (exact leaves) to hundreds of times
        (trees whose seams must be searched).
    workers : int, optional
        Processes to share the work (-1: every core this process may use); by default the
        caller's process alone. Small lattices run in the caller's process anyway. The
        values are the same bytes either way.
    progress : bool, optional
        Show a progress bar while workers run (needs tqdm, the ``progress`` extra).

    Returns
    -------
    Lattice
        ``values[k, j, i]`` is the sample at ``origin + (i, j, k) * spacing``.

    Raises
    ------
    TypeError
        For a builder that is not a `SceneBuilder`, a root that is not an integer, or a box or
        spacing that is not made of numbers (a string included), and workers that is not an
        integer.
    ValueError
        For a box or spacing that does not hold three values (or one spacing), that is not
        finite, a spacing that is not positive, an empty box, a lattice too large for bake
        (more than 2^31 - 1 nodes on an axis) or for this machine's memory, an unknown
        `distance`, and workers that is neither positive nor -1.
    IndexError
        For a root that names no node.
    geom.BoundsError
        With ``distance="euclidean"``, for a subtree that has no surface (too deep, or
        nowhere negative).
    ImportError
        With ``progress=True`` when workers start and tqdm is missing (naming the extra).

    See Also
    --------
    bounds : A box that holds the solid.
    Pool.lattice : The same on a pool's workers, for many calls.
    geom.dask.lattice : The same as a Dask array, for lattices larger than one machine.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5])
    >>> grid = geom.lattice(s, ball, ((-0.5, -0.5, -0.5), (0.5, 0.5, 0.5)), 0.05)
    >>> grid.values.shape, float(grid.values[10, 10, 10])
    ((21, 21, 21), -0.5)
    >>> geom.lattice(s, ball, geom.bounds(s, ball), 0.05).values.shape  # hi widened by 1e-9
    (22, 22, 22)
    >>> grain = s.add_leaf("ellipsoid", [0.5, 0.3, 0.2])
    >>> far = geom.lattice(s, grain, ((0.9, -0.1, -0.1), (1.1, 0.1, 0.1)), 0.1, distance="euclidean")
    >>> round(float(far.values[1, 1, 0]), 6)  # 0.4 from the tip of the long axis
    0.4
    """
    where = "lattice"
    scene = _scene.read(builder, where)
    root = _scene.check_root(scene, root, where)
    origin, steps, dims = _nodes.lattice_nodes(box, spacing, where)
    if distance not in ("module", "euclidean"):
        raise ValueError(f"{where}: distance must be 'module' or 'euclidean', got {distance!r}")
    from ._parallel import pool_for
    from ._pool import SAMPLES_PER_TASK

    samples = dims[0] * dims[1] * dims[2]
    if distance == "euclidean":
        from ._distance import DISTANCES_PER_TASK, distance_lattice

        with pool_for(builder, workers, progress, where, samples >= 2 * DISTANCES_PER_TASK) as pool:
            return distance_lattice(builder, root, origin, steps, dims, pool=pool)
    with pool_for(builder, workers, progress, where, samples >= 2 * SAMPLES_PER_TASK) as pool:
        if pool is None:
            return Lattice(builder.bake(root, origin, steps, dims).reshape(dims[::-1]), origin, steps)
        return pool.lattice(root, box, spacing)
