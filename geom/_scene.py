"""The builder read back through `encode()`: plain records of its nodes and instances.

Everything the package knows about a scene comes from here, so no function of the package
changes a builder or reaches into it any other way.
"""

from __future__ import annotations

import math
from typing import Any
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

from ._errors import integer, require_builder

UNION, INTERSECTION, DIFFERENCE = 32, 33, 34  # kinds below 32 are leaves
COMBINATOR_NAMES = {UNION: "union", INTERSECTION: "intersection", DIFFERENCE: "difference"}
MAX_FRAMES = 16  # nodes on one path from a root to a leaf, both included, that the walk holds
FAR = 1e9  # the value of a walk that fails

Vec3 = tuple[float, float, float]
Quat = tuple[float, float, float, float]


@dataclass(frozen=True)
class Transform:
    """p_parent = translation + scale * rotate(rotation, p_local)."""

    translation: Vec3
    rotation: Quat
    scale: float


@dataclass(frozen=True)
class Node:
    kind: int
    a: int
    b: int
    params: tuple[float, ...]  # all eight slots
    transform: Transform

    @property
    def is_leaf(self) -> bool:
        return self.kind < 32


@dataclass(frozen=True)
class Instance:
    root: int
    transform: Transform


@dataclass(frozen=True)
class Scene:
    nodes: tuple[Node, ...]
    instances: tuple[Instance, ...]
    # Per node, its depth (see `depths`), filled the first time it is asked for.
    depth: list[int] = field(default_factory=list, compare=False, repr=False)


def _transform(reals: NDArray[np.float64]) -> Transform:
    t = (float(reals[0]), float(reals[1]), float(reals[2]))
    q = (float(reals[3]), float(reals[4]), float(reals[5]), float(reals[6]))
    return Transform(t, q, float(reals[7]))


def _nodes(ni: NDArray[np.int32], nr: NDArray[np.float64]) -> tuple[Node, ...]:
    return tuple(Node(int(k), int(a), int(b), tuple(float(v) for v in r[:8]), _transform(r[8:16]))
                 for (k, a, b), r in zip(ni, nr))


def _instances(ii: NDArray[np.int32], ir: NDArray[np.float64]) -> tuple[Instance, ...]:
    return tuple(Instance(int(i[0]), _transform(r[:8])) for i, r in zip(ii, ir))


@dataclass(frozen=True)
class _Read:
    """A scene read, with the arrays it was read from (the reals as their bits)."""

    arrays: tuple[NDArray[Any], NDArray[Any], NDArray[Any], NDArray[Any]]
    scene: Scene


# The last scenes read. A builder only grows (nothing is removed or changed), so a scene read
# before is still right for the records it holds whenever its arrays begin the new ones: then
# only what was added since is read. Keyed by content, not by builder (builders cannot be
# weakly referenced, and an id may be reused), so two equal builders share one entry.
_RECENT: list[_Read] = []
_KEEP = 4


def _begins(old: NDArray[Any], new: NDArray[Any]) -> bool:
    return len(old) <= len(new) and bool(np.array_equal(old, new[: len(old)]))


def read(builder: SceneBuilder, where: str) -> Scene:
    """The builder's nodes and instances, as encoded (slots in docs/encoding.md); TypeError,
    naming `where`, when it is not a builder. Reading again what was read costs one `encode()`
    and a comparison; a builder that grew is read from where it was."""
    require_builder(builder, where)
    node_ints, node_reals, inst_ints, inst_reals = builder.encode()
    ni = np.asarray(node_ints).reshape(-1, 3)
    nr = np.asarray(node_reals).reshape(-1, 16)
    ii = np.asarray(inst_ints).reshape(-1, 2)
    ir = np.asarray(inst_reals).reshape(-1, 18)
    arrays = (ni, nr.view(np.uint64), ii, ir.view(np.uint64))
    for k, entry in enumerate(_RECENT):
        if all(_begins(entry.arrays[j], arrays[j]) for j in range(4)):
            old = entry.scene
            if len(old.nodes) == len(ni) and len(old.instances) == len(ii):
                scene = old
            else:
                scene = Scene(old.nodes + _nodes(ni[len(old.nodes):], nr[len(old.nodes):]),
                              old.instances + _instances(ii[len(old.instances):], ir[len(old.instances):]),
                              list(old.depth))
            del _RECENT[k]
            break
    else:
        scene = Scene(_nodes(ni, nr), _instances(ii, ir))
    _RECENT.insert(0, _Read(arrays, scene))
    del _RECENT[_KEEP:]
    return scene


def depths(scene: Scene) -> list[int]:
    """Per node, the number of nodes on the longest path from it to a leaf, both included
    (children always have smaller indices than their parent)."""
    depth = scene.depth
    for node in scene.nodes[len(depth):]:
        depth.append(1 if node.is_leaf else 1 + max(depth[node.a], depth[node.b]))
    return depth


def check_root(scene: Scene, root: object, where: str) -> int:
    """The root as an int: TypeError for one that is not an integer, IndexError (worded as the
    module words it) for one that names no node."""
    index = integer(root, "root", where)
    if not 0 <= index < len(scene.nodes):
        raise IndexError("root node index out of range")
    return index


def rotation_matrix(q: Quat) -> NDArray[np.float64]:
    """The matrix of the module's rotate(q, v) = v + 2w (u x v) + 2 u x (u x v), u = (x, y, z),
    for any q: a turn when |q| = 1; a quaternion of length k gives (1 - k^2) I + k^2 R."""
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def placement_matrix(t: Transform) -> NDArray[np.float64] | None:
    """The 4x4 matrix that puts a subtree's solid where the walk sees it through `t`, or None
    when there is none (a zero scale, a quaternion that flattens the frame or nearly does: a
    condition number above 1e12).

    The walk takes a point p to x = rotate(conjugate(rotation), p - translation) / scale, and
    the solid is where x is inside: p = translation + scale * A^-1 x, with A the matrix of
    rotate(conjugate(rotation), .). For a unit quaternion A^-1 is the matrix of
    rotate(rotation, .); for one of another length it is not, and only this puts a mesh where
    `eval` puts the solid."""
    a = rotation_matrix(t.rotation).T  # rotate by the conjugate: the transpose
    if t.scale == 0 or not np.all(np.isfinite(a)) or not np.linalg.cond(a) <= 1e12:
        return None
    inverse = np.linalg.inv(a)
    matrix = np.eye(4)
    matrix[:3, :3] = t.scale * inverse
    matrix[:3, 3] = t.translation
    return matrix


def thinnest(scene: Scene, root: int) -> tuple[float, int]:
    """The thinnest feature of the leaves of `root`'s subtree, in its canonical frame, and the
    leaf that has it: each leaf's own (a wall, a tube, a blade) times the scales above it.
    Features that intersections and differences make are not seen."""
    from ._kinds import KINDS

    factor = {root: 1.0}  # per node, the smallest scaling of lengths from it to the root's frame
    best = (math.inf, -1)
    for i in range(root, -1, -1):
        if i not in factor:
            continue
        node = scene.nodes[i]
        t = node.transform
        # A quaternion of length k scales lengths by at least min(1, |2k^2 - 1|) (a half turn's).
        k2 = sum(c * c for c in t.rotation)
        inner = factor[i] * abs(t.scale) * min(1.0, abs(2 * k2 - 1))
        if node.is_leaf:
            kind = KINDS.get(node.kind)
            size = inner * kind.thinnest(node.params) if kind is not None else math.inf
            if 0 < size < best[0]:
                best = (size, i)
        else:
            for child in (node.a, node.b):
                factor[child] = min(factor.get(child, math.inf), inner)
    return best
