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


def far_superquadrics(seed, e_lo, e_hi):
    """Six superquadrics about the origin under one union, for sampling far from them:
    most of one exponent in [e_lo, e_hi] (whole or not), a few hundredths across (semi-
    axes of ordinary size or 2^-300 times that, brought to size by the node's scale),
    turned and shifted, each also placed by an instance; rows in a cube about them, and a
    lattice from corner to corner, that reach about where one leaf's gradient terms
    a^(e-1)/r start to square to infinity (its value is exactly 0 beyond, while its sum
    of powers stays finite)."""
    g = np.random.default_rng(seed)
    s = SceneBuilder()

    def exponent():
        e = g.uniform(e_lo, e_hi)
        return max(e_lo, float(np.floor(e))) if g.random() < 0.5 else float(e)

    def turn():
        q = g.normal(size=4)
        return tuple(q / np.linalg.norm(q))

    shared = exponent()
    tiny = 2.0**-300 if g.random() < 0.3 else 1.0
    size = g.uniform(0.01, 0.06)
    leaves, edges = [], []
    for _ in range(6):
        e = shared if g.random() < 0.7 else exponent()
        radii = tiny * g.uniform(0.3, 1.3, 3)
        scale = size / tiny * g.uniform(0.7, 1.3)
        leaves.append(s.add_leaf("superquadric", [*radii, e], tuple(size * g.uniform(-1, 1, 3)), turn(), scale))
        s.add_instance(leaves[-1], tuple(size * g.uniform(-1, 1, 3)), turn(), g.uniform(0.8, 1.2))
        least = radii.min()
        edges.append(2.0 ** ((512 + np.log2(least)) / (e - 1)) * least * scale)
    while len(leaves) > 1:
        leaves = [s.add_union(a, b) for a, b in zip(leaves[::2], leaves[1::2])] + leaves[len(leaves) // 2 * 2 :]
    s.add_instance(leaves[0])
    half = edges[int(g.integers(len(edges)))] * 2.0 ** g.uniform(-0.5, 1.0) / np.sqrt(3.0)
    rows = g.uniform(-half, half, size=(20_000, 3))
    lattice = ((half, 1.003 * half, 0.997 * half), (-2 * half / 31, -2.006 * half / 31, -1.994 * half / 31), (32, 32, 32))
    return s, leaves[0], rows, lattice


def lattice_nodes(origin, spacing, dims):
    k, j, i = np.meshgrid(*(np.arange(n) for n in dims[::-1]), indexing="ij")
    return np.stack([i * spacing[0] + origin[0], j * spacing[1] + origin[1], k * spacing[2] + origin[2]], axis=-1).reshape(-1, 3)


def assert_fast_paths_equal_small_batches(s, root, rows, lattice):
    """eval_root, eval_root_grad, eval and bake against small batches (the reference path)."""
    origin, spacing, dims = lattice
    assert_same_bits(s.eval_root(root, rows), in_slices(lambda q: s.eval_root(root, q), rows))
    values, grads = s.eval_root_grad(root, rows)
    small = [s.eval_root_grad(root, rows[i : i + SMALL]) for i in range(0, len(rows), SMALL)]
    assert_same_bits(values, np.concatenate([v for v, _ in small]))
    assert_same_bits(grads, np.concatenate([g for _, g in small]))
    assert_same_bits(s.eval(rows), in_slices(s.eval, rows))
    samples = s.bake(root, origin, spacing, dims)
    expected = in_slices(lambda q: s.eval_root(root, q), lattice_nodes(origin, spacing, dims)).astype(np.float32)
    assert_same_bits(samples.astype(np.float64), expected.astype(np.float64))


@pytest.mark.parametrize("name", ["superquadric e=15 where pow(a, 14) squared overflows", "instances of scale 1e-163"])
def test_fast_paths_equal_small_batches_at_the_edges_of_floating_point(name):
    s, root, rows, lattice = edge_scene(name)
    assert_fast_paths_equal_small_batches(s, root, rows, lattice)


@pytest.mark.parametrize("e_lo, e_hi", [(2.0, 16.0), (16.0, 32.0), (2.0, 70.0)], ids=["e 2 to 16", "e 16 to 32", "e 2 to 70"])
@pytest.mark.parametrize("seed", range(20), ids=lambda k: f"seed {k}")
def test_fast_paths_equal_small_batches_where_superquadric_gradients_square_to_infinity(e_lo, e_hi, seed):
    assert_fast_paths_equal_small_batches(*far_superquadrics(seed, e_lo, e_hi))


def test_bake_of_far_superquadrics_of_exponent_40_is_the_minimum_of_their_values():
    # Past about 100 from these two, the squares of their gradient terms overflow: their
    # values are exactly 0 there while their sums of powers stay finite.
    s = SceneBuilder()
    a = s.add_leaf(
        "superquadric",
        [0.04072241588411543, 0.029524462849665558, 0.01332119428694837, 40.0],
        translation=[-0.9865216944162369, 0.9618464128188666, -0.7238475970991687],
        rotation=[0.39935273198942306, 0.027219169337469797, -0.8116876572410108, -0.42537002639556254],
    )
    b = s.add_leaf("superquadric", [0.02937522417100117, 0.02768842308975691, 0.046101989704768614, 40.0])
    root = s.add_union(a, b)
    origin, h = (84.94801270611173, 85.19476913416321, 84.99936196758169), -2.693680158018469
    nodes = lattice_nodes(origin, (h, h, h), (64, 64, 64))
    least = np.fmin(s.eval_root(a, nodes), s.eval_root(b, nodes))
    assert_same_bits(s.eval_root(root, nodes), least)
    baked = s.bake(root, origin=origin, spacing=(h, h, h), dims=(64, 64, 64))
    assert_same_bits(baked.astype(np.float64), least.astype(np.float32).astype(np.float64))
    assert (baked == 0).any()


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
