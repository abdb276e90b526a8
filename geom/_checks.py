"""A scene check: the silent mistakes a builder accepts, each with where, what and how to fix.

`_geom` validates no parameter: NaN sizes, zero scales, quaternions that are not of unit
length and subtrees too deep for the walk are taken as they are. `check` reads the builder
(through `encode()`), reports them and changes nothing.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

from _geom import SceneBuilder

from . import _kinds, _scene
from ._errors import SceneWarning

# How far |q| may be from 1, relative, before a quaternion counts as not of unit length.
UNIT_TOLERANCE = 1e-9


@dataclass(frozen=True)
class Finding:
    """One mistake in a scene, with where it is, what is wrong and how to put it right.

    What `check` returns, one per mistake; ``str(finding)`` reads "where: problem. Fix: fix.".

    Parameters
    ----------
    code : str
        The kind of finding: "too-deep", "fails", "quaternion", "not-finite", "scale",
        "size", "degenerate", "no-instances".
    where : str
        "node 12" or "instance 3", or "the scene" for a finding of the whole scene.
    problem : str
        What is wrong.
    fix : str
        How to put it right.
    node : int, optional
        The node's index, when `where` is a node (None otherwise).
    instance : int, optional
        The instance's index, when `where` is an instance (None otherwise).

    See Also
    --------
    check : Finds them.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5], rotation=(0.0, 0.0, 1.0, 1.0))
    >>> first = geom.check(s)[0]
    >>> first.code, first.where, first.node, first.instance
    ('quaternion', 'node 0', 0, None)
    >>> print(first.fix)
    divide the quaternion by its length (scipy's Rotation.as_quat() gives unit ones)
    """

    code: str
    where: str
    problem: str
    fix: str
    node: int | None = None
    instance: int | None = None

    def __str__(self) -> str:
        return f"{self.where}: {self.problem}. Fix: {self.fix}."


# The smallest normal double: a subtree whose sizes, scaled, fall below it has values that
# underflow (to subnormals that keep few digits, and to 0).
SMALLEST_NORMAL = 2.2250738585072014e-308


def _vanishes(t: _scene.Transform, content: float) -> str | None:
    """Why the scale makes the subtree vanish, or None: its reciprocal overflows, or it brings
    the subtree's largest size (`content`, in its own frame) below the smallest normal."""
    scale = abs(t.scale)
    if 1.0 / scale == math.inf:
        return (f"scale {t.scale:g}: 1 / scale overflows, so the walk sends every point but the node's origin to "
                "infinity (and that one to NaN): the subtree vanishes, it is never negative")
    if content >= SMALLEST_NORMAL and scale * content < SMALLEST_NORMAL:
        return (f"scale {t.scale:g} brings the subtree's largest size {content:g} to {scale * content:g}, below the "
                f"smallest normal double {SMALLEST_NORMAL:g}: its values underflow (to subnormals of a few digits, "
                "and to 0), so the subtree all but vanishes")
    return None


def _sizes(scene: _scene.Scene) -> list[float]:
    """Per node, the largest size of its subtree (a leaf's largest finite parameter) in its
    own frame, before its own scale."""
    inner: list[float] = []
    for node in scene.nodes:
        if node.is_leaf:
            kind = _kinds.KINDS.get(node.kind)
            params = node.params[: len(kind.params)] if kind is not None else ()
            inner.append(max((abs(p) for p in params if math.isfinite(p)), default=0.0))
        else:
            inner.append(max(abs(scene.nodes[c].transform.scale) * inner[c] for c in (node.a, node.b)))
    return inner


def _transform_findings(where: str, t: _scene.Transform, content: float, **at: int) -> list[Finding]:
    found = []
    values = (*t.translation, *t.rotation, t.scale)
    if not all(math.isfinite(v) for v in values):
        found.append(Finding("not-finite", where, f"transform holds NaN or infinity: translation {t.translation}, "
                             f"rotation {t.rotation}, scale {t.scale}", "give finite values", **at))
        return found
    norm = math.sqrt(sum(c * c for c in t.rotation))
    if abs(norm - 1.0) > UNIT_TOLERANCE:
        found.append(Finding(
            "quaternion", where,
            f"rotation {t.rotation} has length {norm:.12g}, not 1: the module uses it as given, which turns and "
            f"also scales and shears the frame (a quaternion of length k maps v to (1 - k^2) v + k^2 R v)",
            "divide the quaternion by its length (scipy's Rotation.as_quat() gives unit ones)", **at))
    vanishes = _vanishes(t, content) if t.scale != 0 else None
    if vanishes is not None:
        found.append(Finding("scale", where, vanishes, "author the part at its size and give a scale whose size "
                             "stays well above 1e-300 (or drop the part)", **at))
    elif t.scale <= 0:
        effect = ("multiplies every value by 0: the subtree is 0 or NaN everywhere and encloses nothing"
                  if t.scale == 0 else
                  "mirrors the frame and multiplies the value by a negative number, which turns the solid inside "
                  "out (everything outside it becomes inside)")
        found.append(Finding("scale", where, f"scale {t.scale:g} {effect}", "give a positive scale", **at))
    return found


def _leaf_findings(i: int, node: _scene.Node) -> list[Finding]:
    kind = _kinds.KINDS.get(node.kind)
    where = f"node {i}"
    if kind is None:
        return [Finding("degenerate", where, f"unknown leaf kind id {node.kind}: its value is 1e9 everywhere",
                        "add leaves through add_leaf", node=i)]
    params = node.params[: len(kind.params)]
    named = dict(zip(kind.params, params))
    described = f"{kind.name} [{', '.join(kind.params)}] = [{', '.join(f'{p:g}' for p in params)}]"
    if not all(math.isfinite(p) for p in params):
        return [Finding("not-finite", where, f"{described} holds NaN or infinity", "give finite parameters", node=i)]
    found = []
    for name, value in named.items():
        must_be_positive = name in kind.positive
        if (value > 0 if must_be_positive else value >= 0 or name not in kind.nonnegative):
            continue
        short = (f" (a {kind.name} takes {len(kind.params)} parameters [{', '.join(kind.params)}]; "
                 f"a parameter not given is 0)") if value == 0 and kind.params.index(name) > 0 else ""
        sign = "zero" if value == 0 else "negative"
        found.append(Finding("size", where, f"{described}: {name} is {sign}{short}",
                             f"give a {'positive' if must_be_positive else 'non-negative'} {name}", node=i))
    if not found:
        found += [Finding("degenerate", where, f"{described}: {problem}", fix, node=i)
                  for problem, fix in kind.degenerate(params)]
    if not found and kind.reach(params) is None:
        found.append(Finding("degenerate", where, f"{described} encloses nothing: its value is nowhere negative",
                             "check the parameters against the kind's list", node=i))
    return found


def check(builder: SceneBuilder, warn: bool = False) -> list[Finding]:
    """Find the mistakes in a scene that the builder accepted silently.

    `_geom` validates no parameter: NaN sizes, zero scales, quaternions that are not of unit
    length and subtrees too deep for the walk are taken as they are. This reports subtrees
    deeper than the walk's 16 frames (which are 1e9, outside, everywhere) with the instances
    that place them; quaternions whose length is off 1 by more than 1e-9 relative (they
    scale and shear as well as turn); NaN or infinite parameters and transforms; zero or
    negative sizes and scales (parameters a kind reads that are 0 are often ones not given:
    a superquadric given three parameters has e = 0 and fills all space); scales so small
    that the subtree vanishes (1 / scale overflows, below about 5.6e-309, or the subtree's
    largest size times the scale falls below the smallest normal double, 2.2e-308, where its
    values underflow); parameters that make a kind degenerate (see "Distances and
    gradients, kind by kind" in docs/accuracy.md); and a scene without instances, whose
    `eval` is 1e9 everywhere ("no-instances", last). The builder is only read.

    Parameters
    ----------
    builder : _geom.SceneBuilder
        The scene; only read (through `encode()`).
    warn : bool, default False
        Also issue each finding as a `geom.SceneWarning`, so that ``-W error`` turns the
        first into an exception.

    Returns
    -------
    list of Finding
        One per mistake, empty when there are none.

    Raises
    ------
    TypeError
        For a builder that is not a `SceneBuilder`.

    Warns
    -----
    SceneWarning
        With ``warn=True``, one per finding (its text ``str(finding)``).

    See Also
    --------
    Finding : What each finding holds.
    union_all : Balanced unions, the fix for subtrees too deep.

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5], rotation=(0.0, 0.0, 1.0, 1.0))
    >>> for finding in geom.check(s):
    ...     print(finding.code, "in", finding.where)
    quaternion in node 0
    no-instances in the scene
    >>> print(geom.check(s)[1])  # doctest: +NORMALIZE_WHITESPACE
    the scene: the scene has no instances: eval is 1e9 (outside) everywhere, and world_bounds
    and mesh without a root have nothing to show. Fix: place subtrees in the world with
    add_instance (eval_root, bake and body_properties of a node need none).
    """
    scene = _scene.read(builder, "check")
    depth = _scene.depths(scene)
    sizes = _sizes(scene)
    found: list[Finding] = []
    placed_by: dict[int, list[int]] = {}
    for k, instance in enumerate(scene.instances):
        placed_by.setdefault(instance.root, []).append(k)
    has_parent: set[int] = set()
    for node in scene.nodes:
        if not node.is_leaf:
            has_parent.update((node.a, node.b))
    limit = _scene.MAX_FRAMES
    for i, node in enumerate(scene.nodes):
        where = f"node {i}"
        if depth[i] > limit and (i not in has_parent or i in placed_by):
            users = placed_by.get(i, [])
            used = f"; placed by instance{'s' if len(users) > 1 else ''} {', '.join(map(str, users))}" if users else ""
            found.append(Finding(
                "too-deep", where,
                f"its subtree is {depth[i]} nodes deep and the walk holds {limit}: it is 1e9 (outside) everywhere, "
                f"so bake gives 1e9 and body_properties finds no volume{used}",
                "build long unions and intersections with geom.union_all / geom.intersection_all (balanced, "
                "ceil(log2 n) levels) instead of a chain", node=i))
        found += _transform_findings(where, node.transform, sizes[i], node=i)
        if node.is_leaf:
            found += _leaf_findings(i, node)
    for k, instance in enumerate(scene.instances):
        where = f"instance {k}"
        if depth[instance.root] > limit:
            found.append(Finding(
                "fails", where,
                f"places node {instance.root}, whose subtree is {depth[instance.root]} nodes deep: it adds nothing "
                "to eval (1e9 everywhere) and nothing a solver can see",
                f"rebuild node {instance.root}'s subtree with geom.union_all / geom.intersection_all", instance=k))
        found += _transform_findings(where, instance.transform,
                                     abs(scene.nodes[instance.root].transform.scale) * sizes[instance.root],
                                     instance=k)
    if not scene.instances:
        found.append(Finding(
            "no-instances", "the scene",
            "the scene has no instances: eval is 1e9 (outside) everywhere, and world_bounds and mesh without a root "
            "have nothing to show",
            "place subtrees in the world with add_instance (eval_root, bake and body_properties of a node need none)"))
    if warn:
        for finding in found:
            warnings.warn(str(finding), SceneWarning, stacklevel=2)
    return found
