"""Large batches and scenes: grouped evaluation equals small batches bit for bit, and
eval's memory does not grow with the number of instances."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

from _geom import SceneBuilder

# Batches below 4096 rows take the reference path (every row, the full program, every
# instance); larger ones of large enough scenes are grouped by place. Slices of this
# size compare the two.
SMALL = 1000
rng = np.random.default_rng(3)


def many_leaves(count=128):
    """Small leaves of every kind on a jittered lattice in [-1, 1]^3, under balanced unions."""
    s = SceneBuilder()
    kinds = [
        ("sphere", [1.0]),
        ("box", [1.0, 0.7, 0.5]),
        ("hollow_cylinder", [1.0, 1.6, 0.4]),
        ("hollow_cylinder_shell", [1.0, 0.5, 1.5]),
        ("capsule", [0.5, 0.6]),
        ("torus", [0.7, 0.25]),
        ("cone", [1.0, 0.4, 0.8]),
        ("ellipsoid", [1.0, 0.7, 0.5]),
        ("superquadric", [1.0, 0.8, 0.7, 4.0]),
    ]
    side = round(count ** (1 / 3))
    pitch = 2.0 / side
    nodes = []
    for i in range(count):
        at = -1 + pitch * (np.array([i % side, (i // side) % side, i // side**2]) + 0.5 + rng.uniform(-0.1, 0.1, 3))
        q = rng.normal(size=4)
        kind, params = kinds[i % len(kinds)]
        nodes.append(s.add_leaf(kind, [0.3 * pitch * p if p < 2 else p for p in params], tuple(at), tuple(q / np.linalg.norm(q))))
    while len(nodes) > 1:
        pairs = [s.add_union(a, b) if i % 3 else s.add_difference(a, b) for i, (a, b) in enumerate(zip(nodes[::2], nodes[1::2]))]
        nodes = pairs + ([nodes[-1]] if len(nodes) % 2 else [])
    return s, nodes[0]


def particle_bed(count=300):
    """A sphere, a capsule and a dented box placed count times in [0, 1]^3, turned at random."""
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.05])
    pill = s.add_leaf("capsule", [0.03, 0.04])
    dented = s.add_difference(s.add_leaf("box", [0.04, 0.04, 0.04]), s.add_leaf("sphere", [0.03], translation=(0.04, 0, 0)))
    for i in range(count):
        q = rng.normal(size=4)
        s.add_instance((ball, pill, dented)[i % 3], tuple(rng.uniform(0, 1, 3)), tuple(q / np.linalg.norm(q)), rng.uniform(0.7, 1.3))
    s.add_instance(ball, (0.5, 0.5, 0.5), scale=float("nan"))  # NaN everywhere: never wins
    s.add_instance(ball, (3e9, 0, 0))  # above 1e9 near the bed: never wins
    s.add_instance(dented, tuple(rng.uniform(0, 1, 3)))
    s.add_instance(dented, (0.5, 0.5, 0.5))
    s.add_instance(dented, (0.5, 0.5, 0.5))  # a tie with the one before, everywhere
    return s


def point_sets(lo, hi):
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    spread = rng.uniform(lo, hi, size=(20_000, 3))
    centres = rng.uniform(lo, hi, size=(8, 3))
    clustered = (centres[rng.integers(0, 8, 20_000)] + rng.normal(scale=0.02 * (hi - lo), size=(20_000, 3)))
    duplicated = np.repeat(rng.uniform(lo, hi, size=(5, 3)), 2000, axis=0)
    odd = spread.copy()
    odd.flat[::97] = np.resize([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e300], odd.flat[::97].shape)
    return {"spread": spread, "clustered": clustered, "duplicated": duplicated, "non-finite": odd}


def in_slices(f, p):
    return np.concatenate([f(p[i : i + SMALL]) for i in range(0, len(p), SMALL)])


def assert_same_bits(a, b):
    assert a.shape == b.shape
    same = (a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))
    assert same.all(), f"{(~same).sum()} of {same.size} differ"


@pytest.mark.parametrize("name", ["spread", "clustered", "duplicated", "non-finite"])
def test_grouped_subtree_values_and_gradients_equal_small_batches(name):
    s, root = many_leaves()
    p = point_sets((-1.2, -1.2, -1.2), (1.2, 1.2, 1.2))[name]
    assert_same_bits(s.eval_root(root, p), in_slices(lambda q: s.eval_root(root, q), p))
    values, grads = s.eval_root_grad(root, p)
    small = [s.eval_root_grad(root, p[i : i + SMALL]) for i in range(0, len(p), SMALL)]
    assert_same_bits(values, np.concatenate([v for v, _ in small]))
    assert_same_bits(grads, np.concatenate([g for _, g in small]))


@pytest.mark.parametrize("name", ["spread", "clustered", "duplicated", "non-finite"])
def test_grouped_scene_values_equal_small_batches(name):
    s = particle_bed()
    p = point_sets((-0.1, -0.1, -0.1), (1.1, 1.1, 1.1))[name]
    assert_same_bits(s.eval(p), in_slices(s.eval, p))


def test_blocked_bake_equals_eval_root_at_the_nodes():
    s, root = many_leaves()
    origin, spacing, dims = (-1.2, -1.1, -1.15), (0.05, 0.06, 0.07), (49, 37, 33)
    samples = s.bake(root, origin, spacing, dims)
    k, j, i = np.meshgrid(*(np.arange(n) for n in dims[::-1]), indexing="ij")
    nodes = np.stack([i * spacing[0] + origin[0], j * spacing[1] + origin[1], k * spacing[2] + origin[2]], axis=-1)
    expected = in_slices(lambda q: s.eval_root(root, q), nodes.reshape(-1, 3)).astype(np.float32)
    assert_same_bits(samples.astype(np.float64), expected.astype(np.float64))


def edge_scene(name):
    """Scenes whose bounds meet the edges of floating point, and rows and a lattice there."""
    s = SceneBuilder()
    if name.startswith("superquadric"):
        # pow(a, 14)^2 overflows to infinity within a few ulps of x: the value is 0 there
        x = 102116749982.17538
        ball = s.add_leaf("sphere", [1.0], (x + 3.0, 0.0, 0.0))
        root = s.add_union(ball, s.add_leaf("superquadric", [1.0, 1.0, 1.0, 15.0]))
        for k in range(4):  # costly leaves far away, so that grouping rows by place pays
            root = s.add_union(root, s.add_leaf("superquadric", [1.0, 1.0, 1.0, 4.0], (x + 1e3 * (k + 1), 0.0, 0.0)))
        rows = np.stack([x + np.arange(-3000, 3000) * 2.0**-16, np.zeros(6000), np.zeros(6000)], axis=1)
        rows[::3, 1] = 1e-3 * x
        lattice = ((x - 2000 * 2.0**-16, -1e-3 * x, -1e-3 * x), (200 * 2.0**-16, 2e-4 * x, 2e-4 * x), (20, 11, 11))
        for k in range(8):  # copies, so that eval groups its rows
            s.add_instance(root)
    else:
        # instances of scale 1e-163: groups of rows narrower than 1e-162, whose
        # half-diagonals square to zero
        ball = s.add_leaf("sphere", [1.0])
        root = s.add_union(ball, s.add_leaf("box", [0.6, 0.5, 0.7], (0.5, 0.0, 0.0)), scale=1e-163)
        for k in range(40):
            s.add_instance(ball, (0.1e-163 * (k % 8 - 3.5), 0.2e-163 * (k // 8 - 2), 0.0), scale=1e-163)
        rows = rng.uniform(-2e-163, 2e-163, size=(6000, 3))
        lattice = ((-1.6e-163, -1.3e-163, -1.2e-163), (1e-164, 1e-164, 1e-164), (33, 27, 25))
    return s, root, rows, lattice


@pytest.mark.parametrize("name", ["superquadric e=15 where pow(a, 14) squared overflows", "instances of scale 1e-163"])
def test_fast_paths_equal_small_batches_at_the_edges_of_floating_point(name):
    s, root, rows, (origin, spacing, dims) = edge_scene(name)
    assert_same_bits(s.eval_root(root, rows), in_slices(lambda q: s.eval_root(root, q), rows))
    values, grads = s.eval_root_grad(root, rows)
    small = [s.eval_root_grad(root, rows[i : i + SMALL]) for i in range(0, len(rows), SMALL)]
    assert_same_bits(values, np.concatenate([v for v, _ in small]))
    assert_same_bits(grads, np.concatenate([g for _, g in small]))
    assert_same_bits(s.eval(rows), in_slices(s.eval, rows))
    samples = s.bake(root, origin, spacing, dims)
    k, j, i = np.meshgrid(*(np.arange(n) for n in dims[::-1]), indexing="ij")
    nodes = np.stack([i * spacing[0] + origin[0], j * spacing[1] + origin[1], k * spacing[2] + origin[2]], axis=-1)
    expected = in_slices(lambda q: s.eval_root(root, q), nodes.reshape(-1, 3)).astype(np.float32)
    assert_same_bits(samples.astype(np.float64), expected.astype(np.float64))


# One point, or a few thousand, on scenes of many instances: measured in a fresh
# interpreter, the peak resident memory the call adds to the builder's.
MEMORY_CASE = textwrap.dedent(
    """
    import sys
    import numpy as np
    from _geom import SceneBuilder

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1]) * 1024

    scene, rows = sys.argv[1], int(sys.argv[2])
    s = SceneBuilder()
    if scene == "one leaf":
        ball = s.add_leaf("sphere", [0.01])
        for k in range(100_000):
            s.add_instance(ball, (0.001 * (k % 100), 0.001 * (k // 100 % 100), 0.001 * (k // 10_000)))
    else:
        node = s.add_leaf("sphere", [0.1])
        for i in range(15):
            node = s.add_union(node, node, translation=(0.01 * (i % 3), 0.01 * ((i + 1) % 3), 0.0))
        for k in range(300):
            s.add_instance(node, (0.01 * k, 0.0, 0.0))
    p = np.random.default_rng(0).uniform(0.0, 0.1, size=(rows, 3))
    before = status("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # restart the peak (VmHWM) from the current size
    s.eval(p)
    print(status("VmHWM:") - before)
    """
)


def sanitizer_loaded():
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


@pytest.mark.skipif(sanitizer_loaded(), reason="the sanitizer's allocator holds freed memory in quarantine")
@pytest.mark.parametrize(
    "scene, rows",
    [("one leaf", 1), ("one leaf", 5000), ("self-shared unions", 1)],
    ids=["100 000 placements of one leaf, one point", "the same, 5000 points", "300 placements of 15 self-shared unions"],
)
def test_eval_memory_does_not_grow_with_instances(scene, rows):
    out = subprocess.run([sys.executable, "-c", MEMORY_CASE, scene, str(rows)], capture_output=True, text=True, check=True)
    assert int(out.stdout) < 32 * 2**20
