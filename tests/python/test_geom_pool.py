"""geom.Pool: the serial calls' answers from worker processes (the same bytes for points and
lattices, within 1e-7 for mass properties), and nothing left behind when a worker fails, a
worker dies, Ctrl-C comes or the pool closes."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import geom
import geom._mass
import geom._pool
from _geom import SceneBuilder

rng = np.random.default_rng(11)


def bed():
    """A part of three leaves and a few dozen placements, turned and scaled, plus a tube."""
    s = SceneBuilder()
    part = s.add_difference(s.add_leaf("box", [0.06, 0.05, 0.04]), s.add_leaf("sphere", [0.04], translation=(0.05, 0, 0)))
    pill = s.add_leaf("capsule", [0.03, 0.05])
    for i in range(60):
        q = rng.normal(size=4)
        s.add_instance((part, pill)[i % 2], tuple(rng.uniform(0, 1, 3)), tuple(q / np.linalg.norm(q)),
                       float(rng.uniform(0.8, 1.2)))
    tube = s.add_leaf("hollow_cylinder", [0.4, 0.8, 0.1], rotation=(0.0, 0.0, 0.3173046564, 0.9483236552))  # 37 deg
    s.add_instance(tube, translation=(0.5, 0.5, 0.5))
    return s, part, tube


def same_bytes(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def segments():
    """This process's shared-memory segments (another pool of this process may hold some)."""
    return {n for n in os.listdir("/dev/shm") if n.startswith(f"geom_{os.getpid()}_")}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.fixture
def small_tasks(monkeypatch):
    """Splits even small calls into many tasks, so that the tests' small inputs exercise the
    splitting and the pieces."""
    monkeypatch.setattr(geom._pool, "ROWS_PER_TASK", 400)
    monkeypatch.setattr(geom._pool, "SAMPLES_PER_TASK", 2000)
    monkeypatch.setattr(geom._pool, "MIN_SLAB", 3)
    monkeypatch.setattr(geom._pool, "BODY_CELLS", 1)
    monkeypatch.setattr(geom._pool, "TASKS_PER_WORKER", 12)


@pytest.fixture(scope="module")
def scene():
    return bed()


@pytest.fixture(scope="module")
def pool(scene):
    with geom.Pool(scene[0], workers=2) as p:
        yield p


def point_sets():
    spread = rng.uniform(-0.2, 1.2, size=(6000, 3))
    clustered = rng.uniform(0, 1, size=(8, 3))[rng.integers(0, 8, 6000)] + rng.normal(scale=0.02, size=(6000, 3))
    odd = spread.copy()
    odd.flat[::37] = np.resize([np.nan, np.inf, -np.inf, -0.0, 1e300], odd.flat[::37].shape)
    duplicated = np.repeat(spread[:6], 1000, axis=0)
    return {"spread": spread, "clustered": clustered, "non-finite": odd, "duplicated": duplicated,
            "float32": spread.astype(np.float32)}


@pytest.mark.parametrize("points", list(point_sets().values()), ids=list(point_sets()))
@pytest.mark.parametrize("method", ["eval", "eval_root", "eval_root_grad"])
def test_rows_give_the_bytes_of_one_call(pool, scene, small_tasks, method, points):
    s, part, _ = scene
    if method == "eval":
        assert same_bytes(pool.eval(points), s.eval(points))
    elif method == "eval_root":
        assert same_bytes(pool.eval_root(part, points), s.eval_root(part, points))
    else:
        got, expected = pool.eval_root_grad(part, points), s.eval_root_grad(part, points)
        assert same_bytes(got[0], expected[0]) and same_bytes(got[1], expected[1])


def test_rows_go_into_the_array_given(pool, scene, small_tasks):
    s, part, _ = scene
    points = rng.uniform(0, 1, size=(5000, 3))
    out = np.full(5000, 7.0)
    assert pool.eval_root(part, points, out=out) is out
    assert same_bytes(out, s.eval_root(part, points))
    with pytest.raises(ValueError, match="out must be"):
        pool.eval(points, out=np.zeros(4999))


# Origins and spacings whose nodes a slab baked from its own first node would round
# differently, on roots whose own translation is zero (plain and shifted pieces) and not.
LATTICES = [
    ("box of the benchmark part", (-1.3, -1.0, -1.3), (1.3, 1.0, 1.3), 2.6 / 113),
    ("negative origin, thirds", (-0.7, -0.001, -1.0), (0.7, 0.3, 1.0), (1 / 30, 1 / 70, 1 / 60)),
    ("origin -0.0", (-0.0, -0.0, -0.0), (0.5, 0.4, 0.9), 0.1 / 13),
    ("far from the origin", (1e6 + 0.1, -1e6 - 0.2, 3.0), (1e6 + 0.15, -1e6 - 0.16, 3.2), 1e-3 / 3),
    ("tiny origin", (5e-324, 1e-310, -1e-300), (0.3, 0.2, 0.5), 0.3 / 29),
]


@pytest.mark.parametrize("lo, hi, spacing", [c[1:] for c in LATTICES], ids=[c[0] for c in LATTICES])
@pytest.mark.parametrize("root", ["union at the origin", "translated and turned", "scaled copy"])
def test_lattices_give_the_bytes_of_geom_lattice(pool, scene, small_tasks, lo, hi, spacing, root):
    s = scene[0]
    before = s.num_nodes()
    ball = s.add_leaf("sphere", [0.3], translation=(0.1, 0.0, 0.0))
    cube = s.add_leaf("box", [0.2, 0.3, 0.1], rotation=(0.1, 0.2, 0.3, 0.9))
    node = {"union at the origin": lambda: s.add_union(ball, cube),
            "translated and turned": lambda: s.add_union(ball, cube, (0.37, -0.21, 0.05), (0.3, 0.0, 0.4, 1.2), 1.1),
            "scaled copy": lambda: s.add_reframed(cube, (0.0, 0.0, 0.0), (0.0, 0.0, 0.0, 1.0), 0.7)}[root]()
    expected = geom.lattice(s, node, (lo, hi), spacing)
    got = pool.lattice(node, (lo, hi), spacing)
    assert s.num_nodes() == before + 3
    assert got.origin == expected.origin and got.spacing == expected.spacing
    assert same_bytes(got.values, expected.values)


@pytest.mark.parametrize("spacing", [1e-5 / 3, 1.7e-5, 1e-6 * np.pi])
def test_a_lattice_whose_samples_show_every_bit_of_the_coordinates(pool, scene, small_tasks, spacing):
    # Near a face at z = 1e6 + 0.1015 a box's value is z - 1e6 - 0.1015, computed exactly, and
    # within 1e-3 of the face float32 still holds a change of z by its last bit (1.2e-10): a
    # node one ulp off shows in the bytes there.
    s = scene[0]
    face = s.add_leaf("box", [1.0, 1.0, 1e6 + 0.1015])
    lo, hi = (-0.05, -0.02, 1e6 + 0.1005), (0.05, 0.02, 1e6 + 0.1025)
    expected = geom.lattice(s, face, (lo, hi), (0.01, 0.01, spacing))
    assert np.count_nonzero(np.abs(expected.values) < 1e-3) > expected.values.size // 2
    assert same_bytes(pool.lattice(face, (lo, hi), (0.01, 0.01, spacing)).values, expected.values)


def test_bake_gives_the_bytes_of_one_call(pool, scene, small_tasks):
    s, part, _ = scene
    args = (part, (-0.3, 0.01, -1.0), (0.011, 0.013, 1 / 47), (23, 31, 97))
    assert same_bytes(pool.bake(*args), s.bake(*args))
    with pytest.raises(ValueError, match="dims must be >= 2"):
        pool.bake(part, (0, 0, 0), (1, 1, 1), (1, 5, 5))


def _relative(a, b):
    return float(np.max(np.abs(np.asarray(a) - np.asarray(b))) / np.max(np.abs(np.asarray(b))))


@pytest.mark.parametrize("density", [1.0, 7850.0])
def test_body_properties_match_one_call_within_1e_7(pool, scene, small_tasks, density):
    s, part, tube = scene
    for root in (part, tube):
        many = pool.body_properties(root, n=24, density=density)
        one = geom.body_properties(s, root, n=24, density=density)
        assert many["n"] == one["n"] and many["box"] == one["box"]
        # Volume, centre against the box's diagonal, inertia in the Frobenius norm.
        assert geom._mass.change(one, many, one["box"]) < 1e-7
        assert _relative(many["mass"], one["mass"]) < 1e-7 and _relative(many["principal"], one["principal"]) < 1e-7
        assert np.max(np.abs(many["rotation"] - one["rotation"])) < 1e-6


def test_body_properties_with_rtol_doubles_n_as_one_call_does(pool, scene, small_tasks):
    s, part, _ = scene
    many = pool.body_properties(part, rtol=1e-2, n=8, max_n=64)
    one = geom.body_properties(s, part, rtol=1e-2, n=8, max_n=64)
    assert many["n"] == one["n"]
    assert abs(many["error"] - one["error"]) < 1e-6


def test_principal_frame_adds_the_node_one_call_adds(scene, small_tasks):
    s = SceneBuilder()
    egg = s.add_leaf("ellipsoid", [0.3, 0.5, 0.2], translation=(1.0, 0.2, 0.0), rotation=(0.2, 0.1, 0.0, 0.97))
    reference = geom.from_encoding(*s.encode())
    expected = geom.principal_frame(reference, egg, n=24)
    with geom.Pool(s, workers=2) as pool:
        got = pool.principal_frame(egg, n=24)
        assert got == expected and s.num_nodes() == reference.num_nodes()
        mine, theirs = s.encode()[1][16 * got:], reference.encode()[1][16 * expected:]
        assert _relative(mine, theirs) < 1e-7
        # The new root is seen by the workers, and its frame is principal.
        com = pool.body_properties(got, n=24)["com"]
        assert max(abs(c) for c in com) < 1e-3


def test_principal_frame_of_a_small_call_is_bit_for_bit_one_call(pool, scene):
    s, part, _ = scene
    reference = geom.from_encoding(*s.encode())
    expected = geom.principal_frame(reference, part, n=16)
    got = pool.principal_frame(part, n=16)
    assert got == expected
    assert [a.tobytes() for a in s.encode()] == [a.tobytes() for a in reference.encode()]


def test_map_returns_each_result_in_order(pool, scene):
    s, part, tube = scene
    roots = [tube, part, tube, part]
    measured = pool.map(geom.body_properties, roots, n=16)
    for root, m in zip(roots, measured):
        expected = geom.body_properties(s, root, n=16)
        assert m["volume"] == expected["volume"] and same_bytes(m["inertia_tensor"], expected["inertia_tensor"])
    box = dict(box=((-0.6, -0.6, -0.6), (0.6, 0.6, 0.6)), spacing=0.02)
    lattices = pool.map(geom.lattice, [tube, part], **box)
    assert isinstance(lattices[0], geom.Lattice) and lattices[0].values.nbytes > 65536  # came through shared memory
    for root, got in zip([tube, part], lattices):
        assert same_bytes(got.values, geom.lattice(s, root, **box).values)
    assert pool.map(geom.body_properties, []) == []


def test_nodes_and_instances_added_later_reach_the_workers(scene, small_tasks):
    s = SceneBuilder()
    s.add_instance(s.add_leaf("sphere", [0.2]))
    points = rng.uniform(-1, 1, size=(4000, 3))
    with geom.Pool(s, workers=2) as pool:
        assert same_bytes(pool.eval(points), s.eval(points))
        torus = s.add_leaf("torus", [0.5, 0.1])
        s.add_instance(torus, translation=(0.2, 0.0, 0.0))
        assert same_bytes(pool.eval(points), s.eval(points))
        assert same_bytes(pool.eval_root(torus, points), s.eval_root(torus, points))
        with pytest.raises(IndexError, match="root node index out of range"):
            pool.eval_root(torus + 1, points)


MAIN_SCRIPT = textwrap.dedent("""
    import geom
    from _geom import SceneBuilder

    def volume_and_nodes(builder, root, n):
        return geom.body_properties(builder, root, n=n)["volume"], builder.num_nodes()

    if __name__ == "__main__":
        s = SceneBuilder()
        roots = [s.add_leaf("sphere", [0.5 + 0.1 * i]) for i in range(3)]
        with geom.Pool(s, workers=2) as pool:
            print(pool.map(volume_and_nodes, roots, n=16) == [volume_and_nodes(s, r, 16) for r in roots])
""")


def test_map_runs_a_function_of_the_callers_main_script(tmp_path):
    script = tmp_path / "job.py"
    script.write_text(MAIN_SCRIPT)
    child = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert child.stdout.strip() == "True", child.stderr


def test_an_exception_in_a_worker_reaches_the_caller_and_the_pool_goes_on(pool, scene):
    s, part, _ = scene
    with pytest.raises(ValueError, match="n must be >= 1") as raised:
        pool.map(geom.body_properties, [part, part, part], n=0)
    assert any("worker" in note for note in getattr(raised.value, "__notes__", []))
    assert pool.map(geom.body_properties, [part], n=8)[0]["volume"] > 0


def test_a_killed_worker_raises_and_leaves_nothing_behind(scene):
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [1.0])
    before = segments()
    pool = geom.Pool(s, workers=2)
    pids = pool.pids
    victim = threading.Timer(0.5, os.kill, (pids[0], signal.SIGKILL))
    victim.start()
    start = time.monotonic()
    with pytest.raises(geom.WorkerError, match=rf"pid {pids[0]}\) ended while working: killed by SIGKILL"):
        pool.map(geom.body_properties, [ball] * 16, n=200, box=((-1.1, -1.1, -1.1), (1.1, 1.1, 1.1)))
    assert time.monotonic() - start < 10
    victim.join()
    assert pool.closed and not any(alive(p) for p in pids) and segments() == before
    with pytest.raises(RuntimeError, match="closed"):
        pool.eval(np.zeros((3, 3)))


def test_closing_leaves_no_process_and_no_shared_memory(small_tasks):
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.5])
    before = segments()
    with geom.Pool(s, workers=2) as pool:
        pids = pool.pids
        assert all(alive(p) for p in pids)
        values = pool.lattice(ball, ((-0.6, -0.6, -0.6), (0.6, 0.6, 0.6)), 0.01).values
    assert not any(alive(p) for p in pids) and segments() == before
    assert values[60, 60, 60] == np.float32(-0.5)  # the result outlives the pool
    pool.close()  # closing again does nothing


CTRL_C = textwrap.dedent("""
    import os, signal, sys, time
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as in a terminal, even if started with &
    import geom
    from _geom import SceneBuilder

    s = SceneBuilder()
    ball = s.add_leaf("sphere", [1.0])
    pool = geom.Pool(s, workers=2)
    print(*pool.pids, flush=True)
    start = None
    try:
        pool.map(geom.body_properties, [ball] * 40, n=300, box=((-1.1, -1.1, -1.1), (1.1, 1.1, 1.1)))
        print("returned")
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    left = [n for n in os.listdir("/dev/shm") if n.startswith(f"geom_{os.getpid()}_")]
    print(len(left), flush=True)
""")


def test_ctrl_c_cancels_ends_the_workers_and_raises_within_a_second():
    child = subprocess.Popen([sys.executable, "-c", CTRL_C], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        pids = [int(p) for p in child.stdout.readline().split()]
        assert len(pids) == 2, child.stderr.read()
        time.sleep(0.8)  # the workers are measuring
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        outcome = child.stdout.readline().strip()
        waited = time.monotonic() - sent
        left = child.stdout.readline().strip()
        child.wait(30)
    finally:
        child.kill()
    assert outcome == "KeyboardInterrupt", child.stderr.read()
    assert waited < 1.0
    assert left == "0" and not any(alive(p) for p in pids)


def test_workers_minus_one_is_every_core_the_process_may_use():
    code = textwrap.dedent("""
        import os, geom
        from _geom import SceneBuilder
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        with geom.Pool(SceneBuilder(), workers=-1) as pool:
            print(pool.workers, len(pool.pids))
    """)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert child.stdout.split() == [str(min(2, len(os.sched_getaffinity(0))))] * 2, child.stderr


def test_one_shot_calls_start_a_pool_for_the_call_and_close_it(small_tasks):
    s = SceneBuilder()
    egg = s.add_leaf("ellipsoid", [0.4, 0.3, 0.2], translation=(0.1, 0.0, 0.0))
    s.add_instance(egg)
    before = segments()
    box = ((-0.5, -0.4, -0.3), (0.6, 0.4, 0.3))
    got = geom.lattice(s, egg, box, 0.01, workers=2)
    assert same_bytes(got.values, geom.lattice(s, egg, box, 0.01).values)
    one = geom.body_properties(s, egg, n=24)
    assert geom._mass.change(one, geom.body_properties(s, egg, workers=2, n=24), one["box"]) < 1e-7
    assert geom.body_properties(s, egg, workers=1, n=24)["volume"] == one["volume"]  # the caller's process
    frame = geom.principal_frame(s, egg, workers=2, n=24)
    given = geom.principal_frame(s, egg, measurement=geom.body_properties(s, egg, workers=2, n=24))
    nodes = s.encode()[1].reshape(-1, 16)
    assert nodes[frame].tobytes() == nodes[given].tobytes()  # the measurement given places it alike
    mesh = pytest.importorskip("trimesh") and geom.mesh(s, egg, resolution=24, workers=2)
    assert mesh.is_watertight
    assert segments() == before


@pytest.mark.parametrize("workers, error", [(0, ValueError), (-2, ValueError), ("2", TypeError), (True, TypeError),
                                            (2.0, TypeError)])
def test_refuses_a_number_of_workers_it_cannot_start(workers, error):
    with pytest.raises(error, match="workers"):
        geom.Pool(SceneBuilder(), workers=workers)


def test_progress_without_tqdm_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    with pytest.raises(ImportError, match=r"geom\[progress\]"):
        geom.Pool(SceneBuilder(), workers=1, progress=True)


def test_refuses_points_and_roots_before_any_work(pool, scene):
    s, part, _ = scene
    with pytest.raises(TypeError, match=r"points must be an \(N, 3\) array"):
        pool.eval(np.zeros((10, 2)))
    with pytest.raises(IndexError, match="root node index out of range"):
        pool.eval_root(10**6, np.zeros((1, 3)))
    with pytest.raises(TypeError, match="root"):
        pool.lattice("0", ((0, 0, 0), (1, 1, 1)), 0.1)
    with pytest.raises(ValueError, match="empty"):
        pool.lattice(part, ((0, 0, 0), (1, 0, 1)), 0.1)
