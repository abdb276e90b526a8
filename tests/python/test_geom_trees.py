"""geom.union_all and geom.intersection_all: balanced trees that the walk can evaluate where a
chain of the same unions fails."""

import numpy as np
import pytest

import geom
from _geom import SceneBuilder


def depth(s, root):
    ints = s.encode()[0].reshape(-1, 3)

    def down(i):
        kind, a, b = ints[i]
        return 1 if kind < 32 else 1 + max(down(a), down(b))

    return down(root)


def spheres(s, count, radius=0.02):
    return [s.add_leaf("sphere", [radius], translation=(0.01 * i, 0.0, 0.0)) for i in range(count)]


@pytest.mark.parametrize("count, levels", [(1, 1), (2, 2), (3, 3), (16, 5), (17, 6), (1000, 11)])
def test_union_all_is_balanced_and_evaluates_like_the_union(count, levels):
    s = SceneBuilder()
    leaves = spheres(s, count)
    root = geom.union_all(s, leaves)
    assert depth(s, root) == levels
    points = np.random.default_rng(0).uniform(-0.05, 0.01 * count + 0.05, (2000, 3)) * (1, 0.02, 0.02)
    expected = np.min([s.eval_root(leaf, points) for leaf in leaves], axis=0)
    assert np.array_equal(s.eval_root(root, points), expected)


def test_a_chain_of_1000_unions_fails_where_union_all_does_not():
    s = SceneBuilder()
    leaves = spheres(s, 1000)
    chain = leaves[0]
    for leaf in leaves[1:]:
        chain = s.add_union(chain, leaf)
    balanced = geom.union_all(s, leaves)
    inside = np.array([[0.005 * i, 0.0, 0.0] for i in range(0, 2000, 37)])
    assert (s.eval_root(balanced, inside) < 0).all()
    assert (s.eval_root(chain, inside) == 1e9).all()


def test_intersection_all_is_the_overlap():
    s = SceneBuilder()
    slabs = [s.add_leaf("box", [1.0, 1.0, 1.0], translation=(0.1 * i, 0.0, 0.0)) for i in range(40)]
    root = geom.intersection_all(s, slabs)
    assert depth(s, root) == 7
    points = np.random.default_rng(1).uniform(-2, 6, (3000, 3))
    assert np.array_equal(s.eval_root(root, points), np.max([s.eval_root(b, points) for b in slabs], axis=0))


@pytest.mark.parametrize("nodes, message", [([], "at least one node"), ([0, 7], "out of range")])
def test_refuses_what_it_cannot_combine(nodes, message):
    s = SceneBuilder()
    s.add_leaf("sphere", [1.0])
    with pytest.raises(ValueError, match=message):
        geom.union_all(s, nodes)
    assert s.num_nodes() == 1


def test_refuses_a_tree_deeper_than_the_walk_before_adding_anything():
    s = SceneBuilder()
    deep = s.add_leaf("sphere", [1.0])
    for _ in range(12):
        deep = s.add_union(deep, deep)
    count = s.num_nodes()
    with pytest.raises(ValueError, match="would be 18 nodes deep"):
        geom.union_all(s, [deep] * 20)
    assert s.num_nodes() == count


def test_the_depth_refused_is_that_of_the_tree_built():
    s = SceneBuilder()
    deep = s.add_leaf("sphere", [1.0])
    for _ in range(14):
        deep = s.add_union(deep, deep)  # 15 nodes deep
    leaves = spheres(s, 2)
    root = geom.union_all(s, [*leaves, deep])  # (leaf, leaf) beside the deep node: 16 deep
    assert depth(s, root) == 16
    assert s.eval_root(root, np.zeros((1, 3)))[0] < 0  # the walk holds it
    with pytest.raises(ValueError, match="would be 17 nodes deep"):
        geom.union_all(s, [deep, *leaves])  # the deep node shares a half with a leaf: 17


@pytest.mark.parametrize("nodes", ["01", [0.9, 1.9], [0, True], 1, np.array([[0, 1]]), [np.float64(0)]],
                         ids=["str", "floats", "bool", "int", "2-d array", "numpy float"])
def test_indices_that_are_not_integers_are_a_type_error(nodes):
    s = SceneBuilder()
    spheres(s, 2)
    with pytest.raises(TypeError, match="union_all: nodes must be"):
        geom.union_all(s, nodes)
    assert s.num_nodes() == 2


def test_numpy_integers_are_indices():
    s = SceneBuilder()
    leaves = spheres(s, 3)
    root = geom.intersection_all(s, np.array(leaves, dtype=np.int32))
    assert depth(s, root) == 3 and geom.union_all(s, [np.int64(leaves[0])]) == leaves[0]
