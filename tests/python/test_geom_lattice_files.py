"""Lattice files (.npz, .vti) and lattices as xarray DataArrays, read back by the libraries
that users read them with, not only by geom."""

import importlib.util
import sys
import zipfile

import numpy as np
import pytest

import geom
from _geom import SceneBuilder
from geom._lattice_files import lattice_to_xarray, load_lattice, save_lattice

HAS_PYVISTA = importlib.util.find_spec("pyvista") is not None
HAS_XARRAY = importlib.util.find_spec("xarray") is not None
needs_pyvista = pytest.mark.skipif(not HAS_PYVISTA, reason="pyvista (the vtk extra) is not installed")
needs_xarray = pytest.mark.skipif(not HAS_XARRAY, reason="xarray (the xarray extra) is not installed")


@pytest.fixture(scope="module")
def grid():
    """An off-centre ellipsoid on a lattice of unequal dims and spacings with awkward digits."""
    s = SceneBuilder()
    root = s.add_leaf("ellipsoid", [0.7, 0.4, 0.3], translation=(0.1, 0.0, -0.2))
    return geom.lattice(s, root, ((-0.9123456789, -0.6, -0.55), (1.0, 0.6, 0.45)), (0.1 / 3, 0.07, 0.1))


def _same(a, b):
    assert a.values.dtype == b.values.dtype == np.float32
    assert np.array_equal(a.values, b.values, equal_nan=True)
    assert a.origin == b.origin and a.spacing == b.spacing  # bit for bit


@pytest.mark.parametrize("extension", [".npz", pytest.param(".vti", marks=needs_pyvista)])
def test_a_saved_lattice_loads_back_bit_for_bit(grid, tmp_path, extension):
    path = tmp_path / f"grid{extension}"
    save_lattice(grid, path, units="mm")
    _same(load_lattice(path), grid)
    save_lattice(grid._replace(values=-grid.values), path)  # a second save replaces the file
    _same(load_lattice(path), grid._replace(values=-grid.values))
    assert [p.name for p in tmp_path.iterdir()] == [path.name]  # no temporary file left


def test_npz_is_read_by_numpy_alone_with_its_metadata(grid, tmp_path):
    path = tmp_path / "grid.npz"
    save_lattice(grid, path, units="m")
    with np.load(path, allow_pickle=False) as archive:
        assert str(archive["format"]) == "geom.lattice" and int(archive["version"]) == 1
        assert str(archive["units"]) == "m" and str(archive["index_order"]) == "zyx"
        assert np.array_equal(archive["values"], grid.values)
        assert tuple(archive["origin"]) == grid.origin and tuple(archive["spacing"]) == grid.spacing


@needs_pyvista
def test_vti_places_every_sample_where_pyvista_puts_its_point(grid, tmp_path):
    import pyvista

    path = tmp_path / "grid.vti"
    save_lattice(grid, path, units="mm")
    image = pyvista.read(path)
    nz, ny, nx = grid.values.shape
    assert isinstance(image, pyvista.ImageData) and image.dimensions == (nx, ny, nz)
    x, y, z = grid.axes()
    nodes = np.stack(np.meshgrid(x, y, z, indexing="ij"), axis=-1)  # [i, j, k]
    points = np.asarray(image.points).reshape(nz, ny, nx, 3)       # VTK's points, x fastest
    assert np.allclose(points, nodes.transpose(2, 1, 0, 3), rtol=0, atol=1e-12)
    assert np.array_equal(np.asarray(image.point_data["values"]).reshape(nz, ny, nx), grid.values)
    assert list(image.field_data["units"]) == ["mm"]


@needs_xarray
def test_xarray_coordinates_select_the_samples_and_survive_netcdf_and_zarr(grid, tmp_path):
    import xarray

    da = lattice_to_xarray(grid, units="mm")
    x, y, z = grid.axes()
    assert da.dims == ("z", "y", "x") and np.array_equal(da["x"].values, x) and np.array_equal(da["z"].values, z)
    assert float(da.sel(x=x[7], y=y[3], z=z[5])) == grid.values[5, 3, 7]
    assert da.attrs["units"] == "mm" and da["y"].attrs["units"] == "mm"
    stores = []
    for engine in ("netcdf4", "scipy"):
        if importlib.util.find_spec("netCDF4" if engine == "netcdf4" else "scipy") is not None:
            path = tmp_path / f"grid-{engine}.nc"
            da.to_netcdf(path, engine=engine)
            stores.append(xarray.open_dataarray(path, engine=engine))
    if importlib.util.find_spec("zarr") is not None:
        da.to_dataset().to_zarr(tmp_path / "grid.zarr", consolidated=False)
        stores.append(xarray.open_zarr(tmp_path / "grid.zarr", consolidated=False)["values"])
    if not stores:
        pytest.skip("no netCDF or zarr backend installed")
    for back in stores:
        assert back.dtype == np.float32 and np.array_equal(back.values, grid.values)
        assert np.array_equal(back["x"].values, x) and list(back.attrs["spacing"]) == list(grid.spacing)


def _not_a_lattice(tmp_path):
    path = tmp_path / "other.npz"
    np.savez(path, values=np.zeros((2, 2, 2), np.float32))
    return path, "not a lattice file"


def _newer(tmp_path):
    path = tmp_path / "newer.npz"
    np.savez(path, format=np.array("geom.lattice"), version=np.array(2), values=np.zeros((2, 2, 2), np.float32),
             origin=np.zeros(3), spacing=np.ones(3), index_order=np.array("zyx"), units=np.array(""))
    return path, "version 2, newer"


def _truncated(tmp_path, extension, grid):
    path = tmp_path / f"cut{extension}"
    save_lattice(grid, path)
    data = path.read_bytes()
    path.write_bytes(data[: len(data) * 2 // 3])
    return path, "truncated"


def _garbage(tmp_path, extension):
    path = tmp_path / f"garbage{extension}"
    path.write_bytes(b"\x80\x04 not a lattice at all")
    return path, "not a lattice file"


def _plain_image(tmp_path):
    import pyvista

    path = tmp_path / "plain.vti"
    image = pyvista.ImageData(dimensions=(2, 2, 2))
    image.point_data["values"] = np.zeros(8, np.float32)
    image.save(path)
    return path, "geom_format"


@pytest.mark.parametrize("make", [
    pytest.param(_not_a_lattice, id="npz-of-other-arrays"),
    pytest.param(_newer, id="npz-of-a-newer-version"),
    pytest.param(lambda t, g: _truncated(t, ".npz", g), id="npz-truncated"),
    pytest.param(lambda t: _garbage(t, ".npz"), id="npz-garbage"),
    pytest.param(_plain_image, id="vti-without-the-tag", marks=needs_pyvista),
    pytest.param(lambda t, g: _truncated(t, ".vti", g), id="vti-truncated", marks=needs_pyvista),
    pytest.param(lambda t: _garbage(t, ".vti"), id="vti-garbage", marks=needs_pyvista),
])
def test_refuses_files_that_are_not_whole_lattice_files(tmp_path, grid, make):
    args = (tmp_path, grid) if make.__code__.co_argcount == 2 else (tmp_path,)
    path, message = make(*args)
    with pytest.raises(ValueError, match=message):
        load_lattice(path)


def test_refuses_what_it_cannot_write_or_read_before_touching_a_file(tmp_path, grid):
    with pytest.raises(ValueError, match="path must end in .npz or .vti"):
        save_lattice(grid, tmp_path / "grid.raw")
    with pytest.raises(TypeError, match="geom.Lattice"):
        save_lattice(grid.values, tmp_path / "grid.npz")
    with pytest.raises(ValueError, match="spacing"):
        save_lattice(grid._replace(spacing=(0.1, 0.0, 0.1)), tmp_path / "grid.npz")
    with pytest.raises(FileNotFoundError):
        load_lattice(tmp_path / "absent.npz")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("module, call, extra", [
    ("pyvista", lambda g, p: save_lattice(g, p / "grid.vti"), "geom\\[vtk\\]"),
    ("pyvista", lambda g, p: load_lattice(p / "grid.vti"), "geom\\[vtk\\]"),
    ("xarray", lambda g, p: lattice_to_xarray(g), "geom\\[xarray\\]"),
])
def test_a_missing_optional_library_names_the_extra(monkeypatch, tmp_path, grid, module, call, extra):
    (tmp_path / "grid.vti").write_bytes(b"")
    monkeypatch.setitem(sys.modules, module, None)  # import fails as if not installed
    with pytest.raises(ImportError, match=extra):
        call(grid, tmp_path)


def test_a_damaged_npz_member_is_refused(tmp_path, grid):
    path = tmp_path / "grid.npz"
    save_lattice(grid, path)
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    members["values.npy"] = members["values.npy"][:200]  # a header and a few samples
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    with pytest.raises(ValueError, match="truncated or damaged"):
        load_lattice(path)
