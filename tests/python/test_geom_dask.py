"""geom.dask on a distributed.LocalCluster of worker processes started here: lattices with
geom.lattice's bytes whatever the chunks, written to zarr, and eval over a Dask array."""

import os
import sys

import numpy as np
import pytest

import geom
from _geom import SceneBuilder

da = pytest.importorskip("dask.array", reason="geom.dask needs the dask extra (dask[array], distributed)")
distributed = pytest.importorskip("distributed", reason="the cluster tests need distributed (the dask extra)")
import geom.dask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                       worker_dashboard_address=None)
    with cluster, distributed.Client(cluster) as c:
        yield c


def part():
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.8], translation=(0.1, 0.0, 0.0))
    notch = s.add_leaf("box", [0.3, 0.3, 0.3], rotation=(0.1, 0.2, 0.3, 0.92))
    root = s.add_difference(ball, notch)
    moved = s.add_union(root, s.add_leaf("torus", [0.5, 0.1]), translation=(0.21, -0.13, 0.07))
    s.add_instance(root)
    s.add_instance(moved, translation=(0.5, 0.0, 0.0), scale=0.7)
    return s, root, moved


@pytest.mark.parametrize("chunks", [(32, 30, 40), 17, (100, 7, 64)], ids=["uneven", "small", "thin"])
@pytest.mark.parametrize("which", ["root at the origin", "translated root"])
def test_a_lattice_has_the_bytes_of_geom_lattice_whatever_the_chunks(client, chunks, which):
    s, root, moved = part()
    node = root if which == "root at the origin" else moved
    box = ((-1.3, -1.0, -1.1), (1.3, 1.0, 1.1))
    spacing = (2.6 / 83, 2.0 / 61, 2.2 / 97)
    values = geom.dask.lattice(s, node, box, spacing, chunks=chunks)
    expected = geom.lattice(s, node, box, spacing).values
    assert values.shape == expected.shape and values.dtype == np.float32
    assert values.compute().tobytes() == expected.tobytes()


def test_a_lattice_goes_to_zarr_and_back(client, tmp_path):
    zarr = pytest.importorskip("zarr", reason="writing needs zarr (the dask extra)")
    s, root, _ = part()
    box = ((-1.0, -1.0, -1.0), (1.0, 1.0, 1.0))
    values = geom.dask.lattice(s, root, box, 0.025, chunks=32)
    values.to_zarr(str(tmp_path / "part.zarr"))
    stored = zarr.open(str(tmp_path / "part.zarr"), mode="r")
    assert np.asarray(stored).tobytes() == geom.lattice(s, root, box, 0.025).values.tobytes()


def test_eval_over_a_dask_array_of_points(client):
    s, _, _ = part()
    points = da.random.default_rng(3).uniform(-1.5, 1.5, size=(120_000, 3), chunks=(25_000, 2))
    values = geom.dask.eval(s, points)
    assert values.shape == (120_000,)
    assert values.compute().tobytes() == s.eval(points.compute()).tobytes()


def test_refusals_come_before_anything_is_computed():
    s, root, _ = part()
    with pytest.raises(IndexError, match="root node index out of range"):
        geom.dask.lattice(s, 99, ((0, 0, 0), (1, 1, 1)), 0.1)
    with pytest.raises(ValueError, match="empty"):
        geom.dask.lattice(s, root, ((0, 0, 0), (1, 0, 1)), 0.1)
    with pytest.raises(TypeError, match=r"\(N, 3\)"):
        geom.dask.eval(s, np.zeros((4, 2)))


def test_without_dask_the_error_names_the_extra(monkeypatch):
    s, root, _ = part()
    monkeypatch.setitem(sys.modules, "dask", None)
    with pytest.raises(ImportError, match=r"geom\[dask\]"):
        geom.dask.lattice(s, root, ((0, 0, 0), (1, 1, 1)), 0.1)


def test_workers_rebuild_the_scene_once_each(client):
    s, root, _ = part()
    geom.dask.lattice(s, root, ((-1, -1, -1), (1, 1, 1)), 0.05, chunks=8).compute()

    def scenes():
        import geom.dask
        return len(geom.dask._SCENES), os.getpid()

    counts = client.run(scenes)
    assert len(counts) == 2
    # 125 chunks shared by two workers; each rebuilt this scene (and those of the other tests) once.
    assert all(n <= 8 for n, _ in counts.values())
