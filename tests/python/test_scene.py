"""Authoring: leaves, combinators, reframed copies, instances, and the flat encoding."""

import math

import numpy as np
import pytest

from _geom import SceneBuilder
from kind_rows import unknown_kind_message


def node_run(s, i):
    ints, reals, _, _ = s.encode()
    return list(ints[3 * i : 3 * i + 3]), list(reals[16 * i : 16 * i + 16])


@pytest.mark.parametrize("name", ["Sphere", "grid", "sphere ", "union", "hollow_cylinder_", ""])
def test_unknown_leaf_kind(name):
    s = SceneBuilder()
    with pytest.raises(ValueError) as info:
        s.add_leaf(name, [1.0])
    assert str(info.value) == unknown_kind_message(name)
    assert s.num_nodes() == 0


@pytest.mark.parametrize(
    "kind, params, slots",
    [
        ("sphere", [], [1, 0, 0, 0, 0, 0, 0, 0]),
        ("sphere", [0.5], [0.5, 0, 0, 0, 0, 0, 0, 0]),
        ("box", [1, 2], [1, 2, 0, 0, 0, 0, 0, 0]),
        ("superquadric", list(range(1, 11)), [1, 2, 3, 4, 5, 6, 7, 8]),
    ],
    ids=["empty", "sphere", "short", "ten-params"],
)
def test_leaf_params_slots(kind, params, slots):
    s = SceneBuilder()
    s.add_leaf(kind, params)
    ints, reals = node_run(s, 0)
    assert ints[1:] == [-1, -1]
    assert reals[:8] == slots
    assert reals[8:] == [0, 0, 0, 0, 0, 0, 1, 1]


@pytest.mark.parametrize("method, kind", [("add_union", 32), ("add_intersection", 33), ("add_difference", 34)])
def test_combinators_encode_kind_children_and_transform(method, kind):
    s = SceneBuilder()
    s.add_leaf("sphere", [1.0])
    s.add_leaf("box", [1.0, 1.0, 1.0])
    index = getattr(s, method)(0, 1, translation=(1, 2, 3), rotation=(0, 0, 1, 1), scale=0.5)
    assert index == 2
    ints, reals = node_run(s, 2)
    assert ints == [kind, 0, 1]
    assert reals == [1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 1, 1, 0.5]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.add_union(0, 2), "SceneBuilder::addCsg: node index out of range"),
        (lambda s: s.add_difference(-1, 0), "SceneBuilder::addCsg: node index out of range"),
        (lambda s: s.add_intersection(0, -5), "SceneBuilder::addCsg: node index out of range"),
        (lambda s: s.add_instance(2), "SceneBuilder::addInstance: node index out of range"),
        (lambda s: s.add_reframed(7), "SceneBuilder::addReframed: node index out of range"),
    ],
)
def test_bad_node_index_raises_value_error(call, message):
    s = SceneBuilder()
    s.add_leaf("sphere", [1.0])
    s.add_leaf("sphere", [1.0])
    with pytest.raises(ValueError) as info:
        call(s)
    assert str(info.value) == message
    assert (s.num_nodes(), s.num_instances()) == (2, 0)


def test_instance_on_empty_builder():
    with pytest.raises(ValueError, match="^SceneBuilder::addInstance: node index out of range$"):
        SceneBuilder().add_instance(0)


def test_counts_follow_successful_calls():
    s = SceneBuilder()
    x = s.add_leaf("sphere", [1.0])
    y = s.add_leaf("capsule", [0.2, 1.0])
    u = s.add_union(x, y)
    assert (x, y, u) == (0, 1, 2)
    assert s.add_union(u, u) == 3
    assert s.add_reframed(u) == 6  # copies x, y, u
    for _ in range(3):
        s.add_instance(u)
    assert (s.num_nodes(), s.num_instances()) == (7, 3)


def test_reframed_copy_order_and_shared_child():
    s = SceneBuilder()
    x = s.add_leaf("sphere", [1.0])
    y = s.add_leaf("box", [1.0, 2.0, 3.0])
    u = s.add_union(x, y)
    d = s.add_difference(u, y)  # y is reached along two paths
    root = s.add_reframed(d, translation=(0, 0, 4))
    assert root == s.num_nodes() - 1 == 7
    ints, reals, _, _ = s.encode()
    kinds = list(ints[0::3])
    assert kinds[4:] == [1, 3, 32, 34]
    assert list(ints[18:21]) == [32, 4, 5]
    assert list(ints[21:24]) == [34, 6, 5]
    assert list(reals[16 * 7 + 8 : 16 * 7 + 11]) == [0, 0, 4]
    assert list(reals[16 * 3 + 8 : 16 * 3 + 11]) == [0, 0, 0]  # source untouched


@pytest.mark.parametrize(
    "center, stored, pinned",
    [
        (None, [math.nan] * 3, 0.0),
        ((0, 0, 0), [0, 0, 0], 1.0),
        ((1, math.nan, 2), [1, math.nan, 2], 0.0),
        ((math.inf, 0, 0), [math.inf, 0, 0], 0.0),
        ((-1.5, 2, 3), [-1.5, 2, 3], 1.0),
    ],
    ids=["default", "origin", "nan", "inf", "finite"],
)
def test_instance_encoding(center, stored, pinned):
    s = SceneBuilder()
    s.add_leaf("sphere", [1.0])
    kwargs = {} if center is None else {"center": center}
    s.add_instance(0, translation=(1, 2, 3), rotation=(0, 0, 2, 2), scale=1.5, lin_vel=(4, 5, 6),
                   ang_vel=(7, 8, 9), **kwargs)
    _, _, inst_ints, inst_reals = s.encode()
    assert list(inst_ints) == [0, -1]
    assert list(inst_reals[:14]) == [1, 2, 3, 0, 0, 2, 2, 1.5, 4, 5, 6, 7, 8, 9]
    np.testing.assert_array_equal(inst_reals[14:17], stored)
    assert inst_reals[17] == pinned


def test_encode_arrays():
    empty = SceneBuilder().encode()
    assert [a.dtype for a in empty] == [np.int32, np.float64, np.int32, np.float64]
    assert [a.shape for a in empty] == [(0,)] * 4

    s = SceneBuilder()
    s.add_leaf("sphere", [0.5])
    s.add_instance(0, material=9)
    first = s.encode()
    s.add_leaf("box", [1.0, 1.0, 1.0])
    assert len(first[0]) == 3  # a snapshot
    second = s.encode()
    assert [len(a) for a in second] == [6, 32, 2, 18]
    assert all(a.flags.c_contiguous and a.flags.writeable and a.flags.owndata is False for a in second)
    assert second[2][1] == 9
    del s
    np.testing.assert_array_equal(second[0], [1, -1, -1, 3, -1, -1])  # outlives the builder
