"""Balanced unions and intersections of many nodes.

The walk that evaluates a subtree keeps one frame per node on the path from the root to
the leaf it is at, and holds 16: a path of more nodes makes the walk fail, and the whole
subtree is 1e9 (outside) at every point. A chain `solid = add_union(solid, part)` grows
one level per part and fails from its 16th union on; a balanced tree of n nodes is
ceil(log2 n) levels deep and holds up to 2^15 leaves.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence

from _geom import SceneBuilder

from . import _scene


def _balanced(add: Callable[[int, int], int], nodes: Sequence[int]) -> int:
    # Halves in order, so the tree is as deep as ceil(log2 n) and the nodes keep their order
    # from left to right (the left operand wins a tie).
    if len(nodes) == 1:
        return nodes[0]
    middle = (len(nodes) + 1) // 2
    return add(_balanced(add, nodes[:middle]), _balanced(add, nodes[middle:]))


def _combine_all(builder: SceneBuilder, nodes: Sequence[int], add: Callable[[int, int], int], name: str) -> int:
    indices = [int(i) for i in nodes]
    if not indices:
        raise ValueError(f"{name}: needs at least one node")
    scene = _scene.read(builder)
    for i in indices:
        if not 0 <= i < len(scene.nodes):
            raise ValueError(f"{name}: node index {i} out of range (the builder has {len(scene.nodes)} nodes)")
    depth = _scene.depths(scene)
    levels = (len(indices) - 1).bit_length()  # ceil(log2 n)
    deepest = max(depth[i] for i in indices)
    if levels + deepest > _scene.MAX_FRAMES:
        raise ValueError(
            f"{name}: a balanced tree over {len(indices)} nodes, the deepest {deepest} nodes deep, would be "
            f"{levels + deepest} nodes deep; the walk holds {_scene.MAX_FRAMES} and a deeper subtree is 1e9 "
            "(outside) everywhere. Combine fewer nodes per tree, or place groups as separate instances")
    return _balanced(add, indices)


def union_all(builder: SceneBuilder, nodes: Sequence[int]) -> int:
    """The union of `nodes` (node indices) as a balanced tree; returns its root's index.

    The tree is ceil(log2 n) + d nodes deep, d the depth of the deepest node given (1 for a
    leaf): 11 for 1000 leaves. A chain of unions built one part at a time grows one level per
    part, and the walk that evaluates a subtree holds 16 levels: from the 16th union of a chain
    on, the subtree is 1e9 (outside) everywhere, `bake` returns 1e9 and `body_properties` finds
    no volume. Raises ValueError, before adding anything, when the balanced tree itself would
    be deeper than 16. One node is returned as it is; the nodes keep their order from left to
    right, which decides ties of value (the left side's gradient wins).
    """
    return _combine_all(builder, nodes, builder.add_union, "union_all")


def intersection_all(builder: SceneBuilder, nodes: Sequence[int]) -> int:
    """The intersection of `nodes` as a balanced tree; returns its root's index. Depth and
    limits as for `union_all`: a chain deeper than 16 nodes is 1e9 (outside) everywhere."""
    return _combine_all(builder, nodes, builder.add_intersection, "intersection_all")
