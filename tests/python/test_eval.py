"""Signed distances, gradients and lattices from Python."""

import signal

import numpy as np
import pytest

from _geom import SceneBuilder

FAR = 1e9
rng = np.random.default_rng(7)


def sphere_scene(radius=1.0, scale=1.0, translation=(0.0, 0.0, 0.0)):
    s = SceneBuilder()
    root = s.add_leaf("sphere", [radius], translation=translation, scale=scale)
    return s, root


def mixed_scene():
    """A few kinds under rotated, translated and scaled combinators."""
    s = SceneBuilder()
    box = s.add_leaf("box", [0.5, 0.3, 0.4], rotation=(0.1, 0.2, 0.3, 0.9))
    ball = s.add_leaf("sphere", [0.45], translation=(0.3, 0.1, 0.0))
    cone = s.add_leaf("cone", [0.4, 0.1, 0.5], scale=1.3)
    sq = s.add_leaf("superquadric", [0.4, 0.3, 0.5, 3.0], translation=(-0.4, 0, 0.2))
    u = s.add_union(box, cone, translation=(0.1, 0, 0), rotation=(0, 0.38268343236508984, 0, 0.9238795325112867))
    d = s.add_difference(u, ball, scale=0.8)
    root = s.add_intersection(d, sq, rotation=(0.2, 0, 0, 1), scale=1.5)
    root = s.add_union(root, sq)
    return s, root


def test_scaled_sphere_value_and_gradient():
    s, r = sphere_scene(scale=2.0)
    p = np.array([[3.0, 0.0, 0.0]])
    assert s.eval_root(r, p)[0] == 1.0
    values, grads = s.eval_root_grad(r, p)
    assert values[0] == 1.0
    np.testing.assert_array_equal(grads, [[1.0, 0.0, 0.0]])


def test_scene_value_is_min_over_instances_with_instance_transforms():
    s, r = sphere_scene(scale=3.0)
    p = rng.uniform(-10, 10, size=(50, 3))
    np.testing.assert_array_equal(s.eval(p), np.full(50, FAR))  # no instances yet
    s.add_instance(r, scale=2.0)
    s.add_instance(r, scale=2.0)
    np.testing.assert_allclose(s.eval(p), np.linalg.norm(p, axis=1) - 6.0, rtol=0, atol=1e-12)


def test_identity_instance_matches_eval_root_below_far():
    s, r = mixed_scene()
    s.add_instance(r)
    p = rng.uniform(-2, 2, size=(200, 3))
    p[0] = [3e9, 0, 0]
    expected = s.eval_root(r, p)
    expected[expected >= FAR] = FAR
    np.testing.assert_array_equal(s.eval(p), expected)
    assert s.eval_root(r, p)[0] > FAR


def test_gradient_values_equal_eval_root_bit_for_bit():
    s, r = mixed_scene()
    p = rng.uniform(-2, 2, size=(2000, 3))
    values, grads = s.eval_root_grad(r, p)
    np.testing.assert_array_equal(values, s.eval_root(r, p))
    assert grads.shape == (2000, 3) and grads.dtype == np.float64


def test_gradient_matches_finite_differences_away_from_creases():
    s, r = mixed_scene()
    p = rng.uniform(-1.5, 1.5, size=(300, 3))
    _, grads = s.eval_root_grad(r, p)
    h = 1e-6
    numeric = np.stack(
        [(s.eval_root(r, p + h * e) - s.eval_root(r, p - h * e)) / (2 * h) for e in np.eye(3)], axis=1
    )
    agree = np.isclose(grads, numeric, atol=1e-4).all(axis=1)
    assert agree.mean() > 0.95  # the rest sit within a step of a crease


@pytest.mark.parametrize("depth, far", [(16, False), (17, True)])
def test_walk_depth_limit(depth, far):
    s = SceneBuilder()
    n = s.add_leaf("sphere", [1.0])
    for _ in range(depth - 1):
        n = s.add_union(n, n)
    s.add_instance(n, scale=2.0)
    p = np.array([[3.0, 0.0, 0.0]])
    values, grads = s.eval_root_grad(n, p)
    if far:
        assert s.eval_root(n, p)[0] == FAR and values[0] == FAR
        np.testing.assert_array_equal(grads, [[0.0, 0.0, 0.0]])
        assert s.eval(p)[0] == FAR  # 2e9 from the instance never beats the start value
    else:
        assert values[0] == 2.0
        np.testing.assert_array_equal(grads, [[1.0, 0.0, 0.0]])


def test_reframed_copy_is_the_source_moved():
    s, r = mixed_scene()
    t = np.array([0.5, -1.0, 2.0])
    copy = s.add_reframed(r, translation=tuple(t))
    p = rng.uniform(-2, 2, size=(100, 3))
    np.testing.assert_allclose(s.eval_root(copy, p), s.eval_root(r, p - t), atol=1e-12)


@pytest.mark.parametrize("root", [-1, 1])
@pytest.mark.parametrize("rows", [0, 4])
def test_bad_root_raises_index_error_even_without_points(root, rows):
    s, _ = sphere_scene()
    p = np.zeros((rows, 3))
    for call in (lambda: s.eval_root(root, p), lambda: s.eval_root_grad(root, p)):
        with pytest.raises(IndexError, match="^root node index out of range$"):
            call()


def test_zero_rows():
    s, r = sphere_scene()
    p = np.zeros((0, 3))
    for out in (s.eval(p), s.eval_root(r, p)):
        assert out.shape == (0,) and out.dtype == np.float64
    values, grads = s.eval_root_grad(r, p)
    assert values.shape == (0,) and grads.shape == (0, 3)


def misaligned(p):
    """The same float64 rows, C-contiguous, at an address that is not a multiple of 8."""
    buffer = bytearray(p.nbytes + 1)
    out = np.frombuffer(buffer, dtype=np.float64, offset=1, count=p.size).reshape(p.shape)
    out[...] = p
    assert out.ctypes.data % 8 != 0
    return out


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda p: p.astype(np.float32), id="float32"),
        pytest.param(lambda p: p.astype(np.float16), id="float16"),
        pytest.param(lambda p: p.astype(np.int64), id="int64"),
        pytest.param(lambda p: p.astype(np.uint8), id="uint8"),
        pytest.param(lambda p: p.astype(bool), id="bool"),
        pytest.param(lambda p: p.astype(">f8"), id="big-endian-float64"),
        pytest.param(lambda p: p.astype(">f4"), id="big-endian-float32"),
        pytest.param(lambda p: p.astype(">i4"), id="big-endian-int32"),
        pytest.param(lambda p: p.astype(np.longdouble), id="longdouble"),
        pytest.param(lambda p: np.asfortranarray(p), id="fortran"),
        pytest.param(lambda p: np.hstack([p, p])[:, ::2], id="strided"),
        pytest.param(misaligned, id="misaligned"),
        pytest.param(lambda p: misaligned(p)[:0], id="misaligned-empty"),
    ],
)
def test_points_of_every_real_dtype_and_layout_are_converted(make):
    s, r = mixed_scene()
    s.add_instance(r, translation=(0.1, 0.0, 0.0))
    p = rng.integers(-2, 3, size=(20, 3)).astype(np.float64)
    points = make(p)
    copy = np.array(points, dtype=np.float64, order="C")
    np.testing.assert_array_equal(s.eval(points), s.eval(copy))
    np.testing.assert_array_equal(s.eval_root(r, points), s.eval_root(r, copy))
    for got, expected in zip(s.eval_root_grad(r, points), s.eval_root_grad(r, copy)):
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_complex_points_are_refused_with_a_message_that_says_why(dtype):
    s, r = sphere_scene()
    with pytest.raises(TypeError, match="complex arrays are refused .*imaginary parts"):
        s.eval_root(r, np.zeros((2, 3), dtype=dtype))


@pytest.mark.parametrize(
    "points",
    [np.zeros((4, 2)), np.zeros(3), np.zeros((2, 3, 1)), [[0.0, 0.0, 0.0]], None],
    ids=["(4,2)", "(3,)", "(2,3,1)", "nested-list", "None"],
)
def test_points_that_are_not_an_n_by_3_array_are_refused(points):
    s, r = sphere_scene()
    s.add_instance(r)
    for call in (s.eval, lambda p: s.eval_root(r, p), lambda p: s.eval_root_grad(r, p)):
        with pytest.raises(TypeError):
            call(points)


def test_points_are_read_in_place_and_never_written():
    s, r = mixed_scene()
    s.add_instance(r)
    p = rng.uniform(-1, 1, size=(64, 3))
    before = p.copy()
    p.flags.writeable = False
    s.eval(p)
    s.eval_root(r, p)
    s.eval_root_grad(r, p)
    np.testing.assert_array_equal(p, before)


def test_results_outlive_the_builder():
    s, r = sphere_scene()
    s.add_instance(r)
    p = np.array([[2.0, 0.0, 0.0]])
    results = [s.eval(p), s.eval_root(r, p), *s.eval_root_grad(r, p), s.bake(r, (0, 0, 0), (1, 1, 1), (2, 2, 2))]
    del s
    assert [float(a.flat[0]) for a in results] == [1.0, 1.0, 1.0, 1.0, -1.0]
    assert all(a.flags.c_contiguous and a.flags.writeable for a in results)


# ---- baking -------------------------------------------------------------------


def test_bake_layout_is_x_fastest():
    s, r = mixed_scene()
    origin, spacing, dims = (-1.0, -0.5, -0.75), (0.5, 0.25, 0.3), (3, 4, 5)
    samples = s.bake(r, origin, spacing, dims)
    assert samples.dtype == np.float32 and samples.shape == (60,)
    k, j, i = np.meshgrid(*(np.arange(n) for n in dims[::-1]), indexing="ij")
    nodes = np.stack([i * spacing[0] + origin[0], j * spacing[1] + origin[1], k * spacing[2] + origin[2]], axis=-1)
    expected = s.eval_root(r, nodes.reshape(-1, 3)).astype(np.float32)
    np.testing.assert_array_equal(samples, expected)


def test_bake_corners_and_root_transform():
    s, r = sphere_scene(translation=(5.0, 0.0, 0.0))
    samples = s.bake(r, (4.0, 0.0, 0.0), (1.0, 1.0, 1.0), (2, 2, 2))
    corners = np.array([[4 + i, j, k] for k in (0, 1) for j in (0, 1) for i in (0, 1)], dtype=float)
    np.testing.assert_array_equal(samples, s.eval_root(r, corners).astype(np.float32))
    unit, u = sphere_scene()
    lattice = unit.bake(u, (-1, -1, -1), (1, 1, 1), (3, 3, 3))
    assert lattice[13] == -1.0 and lattice[0] == np.float32(np.sqrt(3) - 1)


@pytest.mark.parametrize("dims", [(1, 5, 5), (5, 0, 5), (5, 5, -3)])
def test_bake_refuses_small_dims(dims):
    s, r = sphere_scene()
    with pytest.raises(ValueError, match=r"^bake: dims must be >= 2 per axis$"):
        s.bake(r, (0, 0, 0), (1, 1, 1), dims)
    with pytest.raises(IndexError, match="^root node index out of range$"):
        s.bake(3, (0, 0, 0), (1, 1, 1), dims)


def test_bake_refuses_a_lattice_too_large_to_allocate():
    s, r = sphere_scene()
    with pytest.raises((ValueError, MemoryError)):
        s.bake(r, (0, 0, 0), (1, 1, 1), (2**31 - 1, 2**31 - 1, 2**31 - 1))
    with pytest.raises(TypeError):
        s.bake(r, (0, 0, 0), (1, 1, 1), (2**31, 2, 2))


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs interval timers")
def test_a_signal_handler_that_moves_the_builder_stops_the_call():
    s = SceneBuilder()
    level = [s.add_leaf("superquadric", [0.3, 0.4, 0.5, 3.0]) for _ in range(64)]
    while len(level) > 1:
        level = [s.add_union(level[i], level[i + 1]) for i in range(0, len(level), 2)]
    nodes = s.num_nodes()

    def grow(signum, frame):
        for _ in range(4 * nodes):  # past the arrays' capacity: they move
            s.add_leaf("sphere", [1.0])

    previous = signal.signal(signal.SIGALRM, grow)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        # Uninterrupted, this call runs for tens of seconds: its 64 superquadrics are
        # identical, so no bound can leave one out.
        with pytest.raises(RuntimeError, match="changed by Python code run during the call"):
            s.eval_root(level[0], np.zeros((3_000_000, 3)))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert s.num_nodes() == 5 * nodes
