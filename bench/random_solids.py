"""Random CSG solids for the accuracy studies: two to four parts of the kinds OpenCascade
also has (sphere, box, tube, cone, torus, capsule), of random sizes, turned at random (a
third of them left unturned, so that their faces lie across the axes) and placed so that
they overlap, combined by random unions, intersections and differences. `solids(seed,
count)` gives the same trees for the same seed."""

from __future__ import annotations

from collections.abc import Iterator

import numpy as np

from brep_reference import IDENTITY, Op, Part, Tree, leaves, unit


def _part(rng: np.random.Generator) -> Part:
    kind = str(rng.choice(["sphere", "box", "hollow_cylinder", "cone", "torus", "capsule"]))

    def u(a: float, b: float) -> float:
        return float(rng.uniform(a, b))

    if kind == "sphere":
        params: tuple[float, ...] = (u(0.2, 0.5),)
    elif kind == "box":
        params = (u(0.1, 0.45), u(0.1, 0.45), u(0.1, 0.45))
    elif kind == "hollow_cylinder":
        outer = u(0.2, 0.5)
        params = (outer, u(0.2, 0.9), outer * u(0.3, 0.7))
    elif kind == "cone":
        params = (u(0.15, 0.5), u(0.05, 0.5), u(0.15, 0.45))
    elif kind == "torus":
        big = u(0.25, 0.45)
        params = (big, u(0.07, min(0.2, 0.6 * big)))
    else:
        params = (u(0.1, 0.3), u(0.1, 0.4))
    rotation = IDENTITY if rng.uniform() < 1 / 3 else unit(tuple(float(c) for c in rng.normal(size=4)))
    translation = tuple(float(c) for c in np.clip(rng.normal(0.0, 0.18, size=3), -0.4, 0.4))
    return Part(kind, params, translation, rotation)  # type: ignore[arg-type]


def _tree(rng: np.random.Generator, count: int) -> Tree:
    if count == 1:
        return _part(rng)
    left = int(rng.integers(1, count))
    op = str(rng.choice(["union", "difference", "intersection"], p=[0.4, 0.4, 0.2]))
    return Op(op, _tree(rng, left), _tree(rng, count - left))


def solids(seed: int, count: int) -> Iterator[Tree]:
    """`count` random trees (2 to 4 parts each) from `seed`."""
    rng = np.random.default_rng(seed)
    made = 0
    while made < count:
        tree = _tree(rng, int(rng.integers(2, 5)))
        if len(leaves(tree)) >= 2:
            made += 1
            yield tree


def describe(tree: Tree) -> str:
    if isinstance(tree, Part):
        turned = "" if tree.rotation == IDENTITY else "~"
        return f"{tree.kind}{turned}"
    return f"{tree.op[:3]}({describe(tree.a)}, {describe(tree.b)})"

