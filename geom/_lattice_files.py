"""Lattices in files a solver or a viewer reads: VTK XML ImageData (`.vti`) and NumPy `.npz`,
and as an xarray DataArray with its x, y, z coordinates (for netCDF and zarr).

Both files hold what a reader needs to place the samples without a sidecar: the values, the
origin, the spacing, the index order and the length units, with a format tag and version.

- `.npz`: the entries `values` ((nz, ny, nx), as `Lattice.values`), `origin` and `spacing`
  (three float64 each, x, y, z), `index_order` ("zyx": values[k, j, i] is the sample at
  origin + (i, j, k) * spacing), `units`, `format` ("geom.lattice") and `version` (1). It
  holds no pickled object, so it loads with `allow_pickle=False`.
- `.vti`: ImageData with the origin and spacing in its header, the samples as the point array
  `values` (x fastest, as VTK orders points) and the tag, version and units as field data;
  written with 64-bit block headers (arrays beyond 4 GB) and zlib compression. Needs pyvista,
  which the package's `vtk` extra brings.
"""

from __future__ import annotations

import os
import tempfile
import zipfile
from collections.abc import Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from ._grid import Lattice

if TYPE_CHECKING:
    import xarray

FORMAT = "geom.lattice"
VERSION = 1  # of the files written here; files of a higher version are refused
INDEX_ORDER = "zyx"  # the axes of `values`, slowest first
_EXTENSIONS = (".npz", ".vti")
_NPZ_ENTRIES = ("format", "version", "values", "origin", "spacing", "index_order", "units")


def _missing(what: str, extra: str, package: str, e: ImportError) -> ImportError:
    return ImportError(f"{what} needs {package}, which the package's {extra} extra brings: "
                       f"pip install 'geom[{extra}]' ({e})")


def _extension(path: str | os.PathLike[str], what: str) -> str:
    extension = os.path.splitext(os.fspath(path))[1].lower()
    if extension not in _EXTENSIONS:
        raise ValueError(f"{what}: path must end in .npz or .vti, got {os.fspath(path)!r}")
    return extension


def _checked(lattice: Lattice, what: str) -> tuple[NDArray[np.floating[Any]], tuple[float, ...], tuple[float, ...]]:
    """The lattice's values, origin and spacing, refused (TypeError, ValueError) when they do
    not make a lattice."""
    if not isinstance(lattice, Lattice):
        raise TypeError(f"{what}: lattice must be a geom.Lattice, got {type(lattice).__name__}")
    values = np.asarray(lattice.values)
    if values.ndim != 3 or not np.issubdtype(values.dtype, np.floating):
        raise ValueError(f"{what}: lattice.values must be a 3-d floating array (nz, ny, nx), got "
                         f"{values.dtype} of shape {values.shape}")
    origin = tuple(float(v) for v in lattice.origin)
    spacing = tuple(float(v) for v in lattice.spacing)
    if len(origin) != 3 or len(spacing) != 3:
        raise ValueError(f"{what}: lattice.origin and lattice.spacing need three values each")
    if not all(np.isfinite(origin)) or not all(s > 0 and np.isfinite(s) for s in spacing):
        raise ValueError(f"{what}: lattice.origin must be finite and lattice.spacing positive and finite, "
                         f"got {origin} and {spacing}")
    return values, origin, spacing


@contextmanager
def _replacing(path: str | os.PathLike[str]) -> Iterator[str]:
    """A temporary name beside `path` to write to; it replaces `path` only once written whole."""
    target = os.fspath(path)
    handle, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(target)),
                                         prefix=os.path.basename(target) + ".", suffix=".part")
    os.close(handle)
    try:
        yield temporary
        os.replace(temporary, target)
    except BaseException:
        os.unlink(temporary)
        raise


def save_lattice(lattice: Lattice, path: str | os.PathLike[str], *, units: str = "") -> None:
    """Writes a lattice to `path`: NumPy `.npz` or VTK XML ImageData `.vti`, by the extension.

    Parameters
    ----------
    lattice : geom.Lattice
        What `geom.lattice` returns: values[k, j, i] is the sample at origin + (i, j, k) *
        spacing.
    path : str or os.PathLike
        Ends in `.npz` or `.vti`. The file appears only once written whole (a temporary file
        beside it is renamed), replacing any file of that name.
    units : str, optional
        The length unit of the origin, the spacing and the values ("m", "mm"), kept in the file
        as metadata; empty (the default) when unstated.

    Raises
    ------
    TypeError
        `lattice` is not a `geom.Lattice`.
    ValueError
        `path` has another extension, or the lattice's values are not a 3-d floating array,
        its origin not finite or its spacing not positive.
    ImportError
        A `.vti` file without pyvista (the package's `vtk` extra).

    Examples
    --------
    >>> import _geom, geom
    >>> from geom._lattice_files import load_lattice, save_lattice
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [1.0])
    >>> grid = geom.lattice(s, ball, ((-1.2, -1.2, -1.2), (1.2, 1.2, 1.2)), 0.1)
    >>> save_lattice(grid, "ball.npz", units="mm")              # doctest: +SKIP
    >>> save_lattice(grid, "ball.vti", units="mm")              # doctest: +SKIP
    >>> back = load_lattice("ball.npz")                         # doctest: +SKIP
    """
    extension = _extension(path, "save_lattice")
    values, origin, spacing = _checked(lattice, "save_lattice")
    if not isinstance(units, str):
        raise TypeError(f"save_lattice: units must be a str, got {type(units).__name__}")
    if extension == ".npz":
        with _replacing(path) as temporary, open(temporary, "wb") as out:
            np.savez(out, format=np.array(FORMAT), version=np.array(VERSION, dtype=np.int64),
                     values=np.ascontiguousarray(values), origin=np.array(origin, dtype=np.float64),
                     spacing=np.array(spacing, dtype=np.float64), index_order=np.array(INDEX_ORDER),
                     units=np.array(units))
        return
    try:
        import pyvista
        from vtkmodules.vtkIOXML import vtkXMLImageDataWriter
    except ImportError as e:
        raise _missing("save_lattice (.vti)", "vtk", "pyvista", e) from e
    nz, ny, nx = values.shape
    grid = pyvista.ImageData(dimensions=(nx, ny, nz), spacing=spacing, origin=origin)
    grid.point_data["values"] = np.ascontiguousarray(values).reshape(-1)  # x fastest, as VTK's points
    grid.field_data["geom_format"] = [FORMAT]
    grid.field_data["geom_version"] = np.array([VERSION], dtype=np.int64)
    grid.field_data["units"] = [units]
    with _replacing(path) as temporary:
        writer = vtkXMLImageDataWriter()
        writer.SetInputData(grid)
        writer.SetFileName(temporary)
        writer.SetHeaderTypeToUInt64()  # block sizes beyond 4 GB
        writer.SetCompressorTypeToZLib()
        writer.SetDataModeToAppended()
        writer.EncodeAppendedDataOff()
        if writer.Write() != 1:
            raise OSError(f"save_lattice: VTK could not write {os.fspath(path)!r}")


def _refuse(path: str | os.PathLike[str], why: str) -> ValueError:
    return ValueError(f"load_lattice: {os.fspath(path)!r} {why}")


def _version(path: str | os.PathLike[str], version: int) -> None:
    if version > VERSION:
        raise _refuse(path, f"is a lattice file of version {version}, newer than this geom reads "
                            f"(up to {VERSION}): upgrade geom")
    if version < 1:
        raise _refuse(path, f"has an invalid lattice file version {version}")


def _lattice(path: str | os.PathLike[str], values: NDArray[Any], origin: NDArray[Any], spacing: NDArray[Any]) -> Lattice:
    if values.ndim != 3 or not np.issubdtype(values.dtype, np.floating):
        raise _refuse(path, f"holds values of shape {values.shape} and type {values.dtype}, not a 3-d floating array")
    if origin.shape != (3,) or spacing.shape != (3,):
        raise _refuse(path, "does not hold three origin and three spacing values")
    o = (float(origin[0]), float(origin[1]), float(origin[2]))
    h = (float(spacing[0]), float(spacing[1]), float(spacing[2]))
    if not all(np.isfinite(o)) or not all(s > 0 and np.isfinite(s) for s in h):
        raise _refuse(path, f"holds origin {o} and spacing {h}: not finite, or not positive")
    return Lattice(values, o, h)


def _text(entry: NDArray[Any]) -> str | None:
    return str(entry[()]) if entry.shape == () and entry.dtype.kind == "U" else None


def _load_npz(path: str | os.PathLike[str]) -> Lattice:
    try:
        archive = np.load(os.fspath(path), allow_pickle=False)
    except (ValueError, OSError, EOFError, zipfile.BadZipFile) as e:
        raise _refuse(path, f"is not a lattice file, or is truncated ({e})") from e
    if not isinstance(archive, np.lib.npyio.NpzFile):
        raise _refuse(path, "holds a single array, not a lattice file")
    with archive:
        if "format" not in archive.files:
            raise _refuse(path, "is not a lattice file: it has no 'format' entry")
        try:
            entries = {name: archive[name] for name in _NPZ_ENTRIES if name in archive.files}
        except (ValueError, OSError, EOFError, zipfile.BadZipFile) as e:
            raise _refuse(path, f"is truncated or damaged ({e})") from e
    if _text(entries["format"]) != FORMAT:
        raise _refuse(path, f"is not a lattice file: its format is {entries['format']!r}, not {FORMAT!r}")
    missing = [name for name in _NPZ_ENTRIES if name not in entries]
    version = entries.get("version")
    if version is None or version.shape != () or version.dtype.kind not in "iu":
        raise _refuse(path, "has no integer 'version' entry")
    _version(path, int(version))
    if missing:
        raise _refuse(path, f"lacks the entries {', '.join(missing)}")
    if _text(entries["index_order"]) != INDEX_ORDER:
        raise _refuse(path, f"has index order {entries['index_order']!r}, not {INDEX_ORDER!r}")
    return _lattice(path, entries["values"], entries["origin"], entries["spacing"])


@contextmanager
def _quiet_vtk() -> Iterator[None]:
    """VTK's readers print their errors; here they become refusals instead."""
    from vtkmodules.vtkCommonCore import vtkObject

    shown = vtkObject.GetGlobalWarningDisplay()
    vtkObject.GlobalWarningDisplayOff()
    try:
        yield
    finally:
        vtkObject.SetGlobalWarningDisplay(shown)


def _load_vti(path: str | os.PathLike[str]) -> Lattice:
    try:
        import pyvista
        from vtkmodules.vtkIOXML import vtkXMLImageDataReader
    except ImportError as e:
        raise _missing("load_lattice (.vti)", "vtk", "pyvista", e) from e
    name = os.fspath(path)
    reader = vtkXMLImageDataReader()
    with _quiet_vtk():
        if not reader.CanReadFile(name):
            raise _refuse(path, "is not a lattice file: not VTK XML ImageData")
        reader.SetFileName(name)
        reader.Update()
    if reader.GetErrorCode() != 0:
        raise _refuse(path, "is truncated or damaged: VTK could not read it whole")
    grid = pyvista.wrap(reader.GetOutput())
    field = grid.field_data
    if "geom_format" not in field.keys() or list(field["geom_format"]) != [FORMAT]:
        raise _refuse(path, f"is not a lattice file: ImageData without the field data geom_format = {FORMAT!r}")
    version = np.asarray(field["geom_version"]) if "geom_version" in field.keys() else np.zeros(0)
    if version.shape != (1,) or version.dtype.kind not in "iu":
        raise _refuse(path, "has no integer geom_version field data")
    _version(path, int(version[0]))
    nx, ny, nz = grid.dimensions
    if "values" not in grid.point_data.keys() or grid.point_data["values"].size != nx * ny * nz or nx * ny * nz == 0:
        raise _refuse(path, "is truncated or damaged: its point array 'values' is missing or short")
    if not np.array_equal(np.asarray(grid.direction_matrix), np.eye(3)):
        raise _refuse(path, "has turned axes (a direction matrix other than the identity)")
    values = np.asarray(grid.point_data["values"]).reshape(nz, ny, nx)
    return _lattice(path, values, np.asarray(grid.origin), np.asarray(grid.spacing))


def load_lattice(path: str | os.PathLike[str]) -> Lattice:
    """Read a lattice that `Lattice.save` wrote (`.npz` or `.vti`, by the extension).

    The file's format tag and version are checked (and a `.npz` file's index order), and
    nothing is unpickled; files of a newer version than this package writes are refused.

    Parameters
    ----------
    path : str or os.PathLike
        A `.npz` or `.vti` lattice file.

    Returns
    -------
    geom.Lattice
        The values (with the type they were saved with, float32 for `geom.lattice`), origin and
        spacing, bit for bit as saved.

    Raises
    ------
    ValueError
        `path` has another extension, or the file is not a lattice file (another archive,
        another ImageData, no format tag), is of a newer version than this package reads, or is
        truncated or damaged.
    FileNotFoundError
        No such file.
    ImportError
        A `.vti` file without pyvista (the package's `vtk` extra).

    See Also
    --------
    Lattice.save : Writes either file.

    Examples
    --------
    >>> from geom._lattice_files import load_lattice
    >>> grid = load_lattice("ball.vti")                         # doctest: +SKIP
    >>> grid.values.shape, grid.origin, grid.spacing            # doctest: +SKIP
    ((25, 25, 25), (-1.2, -1.2, -1.2), (0.1, 0.1, 0.1))
    """
    extension = _extension(path, "load_lattice")
    if not os.path.isfile(os.fspath(path)):
        raise FileNotFoundError(f"load_lattice: no file {os.fspath(path)!r}")
    return _load_npz(path) if extension == ".npz" else _load_vti(path)


def lattice_to_xarray(lattice: Lattice, *, name: str = "values", units: str = "") -> xarray.DataArray:
    """The lattice as an `xarray.DataArray` over dimensions ("z", "y", "x"), with the node
    coordinates as `bake` computes them, ready for `to_netcdf` or `to_zarr`.

    The data is `lattice.values` itself (no copy). The attributes hold the origin, the spacing,
    the index order and, when given, the units (on the array and on each coordinate).

    Parameters
    ----------
    lattice : geom.Lattice
        What `geom.lattice` returns.
    name : str, optional
        The array's name ("values").
    units : str, optional
        The length unit of the coordinates and the values; left out when empty (the default).

    Returns
    -------
    xarray.DataArray
        `da.sel(x=..., y=..., z=...)` or `da.values[k, j, i]` as `lattice.values`.

    Raises
    ------
    TypeError, ValueError
        As `save_lattice`, for what is not a lattice.
    ImportError
        Without xarray (the package's `xarray` extra).

    Examples
    --------
    >>> import _geom, geom
    >>> from geom._lattice_files import lattice_to_xarray
    >>> s = _geom.SceneBuilder()
    >>> grid = geom.lattice(s, s.add_leaf("sphere", [1.0]), ((-1.2, -1.2, -1.2), (1.2, 1.2, 1.2)), 0.1)
    >>> da = lattice_to_xarray(grid, units="mm")                # doctest: +SKIP
    >>> float(da.sel(x=0.0, y=0.0, z=0.0, method="nearest"))    # doctest: +SKIP
    -1.0
    >>> da.to_netcdf("ball.nc")                                 # doctest: +SKIP
    """
    try:
        import xarray
    except ImportError as e:
        raise _missing("lattice_to_xarray", "xarray", "xarray", e) from e
    values, origin, spacing = _checked(lattice, "lattice_to_xarray")
    x, y, z = lattice.axes()
    unit = {"units": units} if units else {}
    coords = {axis: xarray.Variable(axis, c, attrs=dict(unit)) for axis, c in (("x", x), ("y", y), ("z", z))}
    attrs: dict[str, Any] = {"origin": list(origin), "spacing": list(spacing), "index_order": INDEX_ORDER,
                             "description": "values[k, j, i] is the sample at origin + (i, j, k) * spacing", **unit}
    return xarray.DataArray(values, dims=("z", "y", "x"), coords=coords, name=name, attrs=attrs)
