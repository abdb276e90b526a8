"""Balanced unions and intersections of many nodes.

The walk that evaluates a subtree keeps one frame per node on the path from the root to
the leaf it is at, and holds 16: a path of more nodes makes the walk fail, and the whole
subtree is 1e9 (outside) at every point. A chain `solid = add_union(solid, part)` grows
one level per part and fails from its 16th union on; a balanced tree of n nodes is
ceil(log2 n) levels deep and holds up to 2^15 leaves.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence

import numpy as np

from _geom import SceneBuilder

from . import _scene
from ._errors import integer


def _halves(nodes: Sequence[int]) -> tuple[Sequence[int], Sequence[int]]:
    # Halves in order, so the tree is as deep as ceil(log2 n) and the nodes keep their order
    # from left to right (the left operand wins a tie).
    middle = (len(nodes) + 1) // 2
    return nodes[:middle], nodes[middle:]


def _balanced(add: Callable[[int, int], int], nodes: Sequence[int]) -> int:
    if len(nodes) == 1:
        return nodes[0]
    left, right = _halves(nodes)
    return add(_balanced(add, left), _balanced(add, right))


def _depth(depth: Sequence[int], nodes: Sequence[int]) -> int:
    """How many nodes deep the tree `_balanced` builds over `nodes` is, both ends included."""
    if len(nodes) == 1:
        return depth[nodes[0]]
    left, right = _halves(nodes)
    return 1 + max(_depth(depth, left), _depth(depth, right))


def _indices(nodes: object, name: str) -> list[int]:
    """The node indices: TypeError unless `nodes` is a sequence (or array) of ints or NumPy
    integers; strings, floats and bools are refused, as the module refuses them."""
    if isinstance(nodes, (str, bytes)) or not isinstance(nodes, Iterable) or \
            isinstance(nodes, np.ndarray) and nodes.ndim != 1:
        raise TypeError(f"{name}: nodes must be a sequence of node indices (ints), got {nodes!r}")
    return [integer(i, "nodes", name) for i in nodes]


def _combine_all(builder: SceneBuilder, nodes: Sequence[int], add: Callable[[SceneBuilder, int, int], int],
                 name: str) -> int:
    scene = _scene.read(builder, name)
    indices = _indices(nodes, name)
    if not indices:
        raise ValueError(f"{name}: needs at least one node")
    for i in indices:
        if not 0 <= i < len(scene.nodes):
            raise ValueError(f"{name}: node index {i} out of range (the builder has {len(scene.nodes)} nodes)")
    depth = _scene.depths(scene)
    built = _depth(depth, indices)
    if built > _scene.MAX_FRAMES:
        raise ValueError(
            f"{name}: a balanced tree over {len(indices)} nodes, the deepest {max(depth[i] for i in indices)} nodes "
            f"deep, would be {built} nodes deep; the walk holds {_scene.MAX_FRAMES} and a deeper subtree is 1e9 "
            "(outside) everywhere. Combine fewer nodes per tree, or place groups as separate instances")
    return _balanced(lambda a, b: add(builder, a, b), indices)


def union_all(builder: SceneBuilder, nodes: Sequence[int]) -> int:
    """Add the union of `nodes` to the builder as a balanced tree.

    The tree is at most ceil(log2 n) + d nodes deep, d the depth of the deepest node given (1
    for a leaf): 11 for 1000 leaves. A chain of unions built one part at a time grows one level
    per part, and the walk that evaluates a subtree holds 16 levels: from the 16th union of a
    chain on, the subtree is 1e9 (outside) everywhere, `bake` returns 1e9 and
    `body_properties` finds no volume. One node is returned as it is; the nodes keep their
    order from left to right, which decides ties of value (the left side's gradient wins).

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; the tree's union nodes are added to it.
    nodes : sequence of int
        Node indices (ints or NumPy integers, or a 1-d array of them), at least one.

    Returns
    -------
    int
        The index of the tree's root.

    Raises
    ------
    ValueError
        Before adding anything: when the tree it builds would be deeper than 16 (counted as
        built: a deep node in a half of few nodes adds fewer levels), for an empty `nodes`
        and for indices that name no node.
    TypeError
        For a builder that is not a `SceneBuilder` and for `nodes` that is not a sequence of
        ints or NumPy integers (a string, floats and bools are refused).

    See Also
    --------
    intersection_all : The same for intersections.
    check : Reports the subtrees that are already too deep ("too-deep").

    Examples
    --------
    >>> import numpy as np, _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> beads = [s.add_leaf("sphere", [0.1], translation=(0.3 * i, 0.0, 0.0)) for i in range(1000)]
    >>> string = geom.union_all(s, beads)
    >>> s.eval_root(string, np.array([[150.0, 0.0, 0.0]])).tolist()  # the centre of bead 500
    [-0.1]

    A chain of 19 unions is too deep for the walk, outside everywhere:

    >>> chain = beads[0]
    >>> for bead in beads[1:20]:
    ...     chain = s.add_union(chain, bead)
    >>> s.eval_root(chain, np.zeros((1, 3))).tolist()
    [1000000000.0]
    """
    return _combine_all(builder, nodes, SceneBuilder.add_union, "union_all")


def intersection_all(builder: SceneBuilder, nodes: Sequence[int]) -> int:
    """Add the intersection of `nodes` to the builder as a balanced tree.

    Depth and limits as for `union_all`: a chain deeper than 16 nodes is 1e9 (outside)
    everywhere.

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; the tree's intersection nodes are added to it.
    nodes : sequence of int
        Node indices (ints or NumPy integers, or a 1-d array of them), at least one.

    Returns
    -------
    int
        The index of the tree's root.

    Raises
    ------
    ValueError, TypeError
        As `union_all`, before adding anything.

    See Also
    --------
    union_all : The same for unions, and why a chain fails.

    Examples
    --------
    >>> import numpy as np, _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> cube = s.add_leaf("box", [0.5, 0.5, 0.5])
    >>> rounded = geom.intersection_all(s, [cube, s.add_leaf("sphere", [0.6])])
    >>> s.eval_root(rounded, np.array([[0.0, 0.0, 0.0], [0.5, 0.5, 0.5]])).round(4).tolist()
    [-0.5, 0.266]
    """
    return _combine_all(builder, nodes, SceneBuilder.add_intersection, "intersection_all")
