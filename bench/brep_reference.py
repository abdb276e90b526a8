"""The benchmark solids as trees of parts, built both as a CSG subtree of `_geom` and as an
OpenCascade boundary representation (cadquery-ocp, the package's `reference` extra), whose
volume, centre of mass and inertia tensor OpenCascade integrates exactly over the faces
(`BRepGProp.VolumeProperties`, adaptive Gauss integration over the analytic surfaces).

A tree is a `Part` (a leaf: its kind, parameters and placement) or an `Op` (union,
intersection or difference of two trees). Placements follow the module: a local point p
goes to translation + rotate(quaternion, p). Only the kinds OpenCascade has as exact
surfaces are offered (sphere, box, hollow cylinder, cone, torus, capsule).
"""

from __future__ import annotations

import math
import time
from collections.abc import Sequence
from typing import Any, NamedTuple

import numpy as np
from numpy.typing import NDArray

from _geom import SceneBuilder

Quat = tuple[float, float, float, float]
IDENTITY: Quat = (0.0, 0.0, 0.0, 1.0)


class Part(NamedTuple):
    kind: str  # the module's leaf kind
    params: tuple[float, ...]
    translation: tuple[float, float, float] = (0.0, 0.0, 0.0)
    rotation: Quat = IDENTITY


class Op(NamedTuple):
    op: str  # "union", "intersection" or "difference"
    a: "Tree"
    b: "Tree"


Tree = Part | Op


class Reference(NamedTuple):
    volume: float
    com: NDArray[np.float64]
    inertia: NDArray[np.float64]  # about the centre of mass, density 1
    seconds: float  # OpenCascade's time: building the shape, booleans and integrals
    integral_seconds: float  # the integrals alone


def build(builder: SceneBuilder, tree: Tree) -> int:
    """The tree as a subtree of `builder`; returns its root. Unions of many parts should be
    given balanced (see `balanced`): the module's walk holds 16 levels."""
    if isinstance(tree, Part):
        return builder.add_leaf(tree.kind, list(tree.params), translation=tree.translation,  # type: ignore[arg-type]
                                rotation=tree.rotation)
    a, b = build(builder, tree.a), build(builder, tree.b)
    return {"union": builder.add_union, "intersection": builder.add_intersection,
            "difference": builder.add_difference}[tree.op](a, b)


def balanced(op: str, trees: Sequence[Tree]) -> Tree:
    """The trees combined pairwise into a tree of depth ceil(log2 len) + 1."""
    if len(trees) == 1:
        return trees[0]
    half = len(trees) // 2
    return Op(op, balanced(op, trees[:half]), balanced(op, trees[half:]))


def leaves(tree: Tree) -> list[Part]:
    return [tree] if isinstance(tree, Part) else leaves(tree.a) + leaves(tree.b)


def _ocp() -> Any:
    try:
        import OCP  # noqa: F401
    except ImportError as e:
        raise ImportError(f"the OpenCascade reference needs cadquery-ocp: pip install '.[reference]' ({e})") from e
    from OCP import BRepAlgoAPI, BRepBuilderAPI, BRepGProp, BRepPrimAPI, GProp, collections, gp
    return BRepAlgoAPI, BRepBuilderAPI, BRepGProp, BRepPrimAPI, GProp, collections, gp


def available() -> bool:
    """Whether cadquery-ocp can be imported."""
    try:
        _ocp()
    except ImportError:
        return False
    return True


def _leaf_shape(part: Part) -> Any:
    algo, builder_api, _, prim, _, _, gp = _ocp()
    p = part.params
    up = gp.gp_Dir(0.0, 1.0, 0.0)
    if part.kind == "sphere":
        shape = prim.BRepPrimAPI_MakeSphere(p[0]).Shape()
    elif part.kind == "box":
        shape = prim.BRepPrimAPI_MakeBox(gp.gp_Pnt(-p[0], -p[1], -p[2]), 2 * p[0], 2 * p[1], 2 * p[2]).Shape()
    elif part.kind == "hollow_cylinder":  # (rOuter, height, thickness) about y
        outer, height, thickness = p[0], p[1], p[2]
        shape = prim.BRepPrimAPI_MakeCylinder(gp.gp_Ax2(gp.gp_Pnt(0.0, -height / 2, 0.0), up), outer, height).Shape()
        if thickness < outer:
            bore = prim.BRepPrimAPI_MakeCylinder(gp.gp_Ax2(gp.gp_Pnt(0.0, -height, 0.0), up), outer - thickness,
                                                 2 * height).Shape()
            shape = algo.BRepAlgoAPI_Cut(shape, bore).Shape()
    elif part.kind == "cone" and p[0] == p[1]:  # a cylinder
        shape = prim.BRepPrimAPI_MakeCylinder(gp.gp_Ax2(gp.gp_Pnt(0.0, -p[2], 0.0), up), p[0], 2 * p[2]).Shape()
    elif part.kind == "cone":  # (rBottom, rTop, halfHeight) about y
        shape = prim.BRepPrimAPI_MakeCone(gp.gp_Ax2(gp.gp_Pnt(0.0, -p[2], 0.0), up), p[0], p[1], 2 * p[2]).Shape()
    elif part.kind == "torus":  # (R, r) about y
        shape = prim.BRepPrimAPI_MakeTorus(gp.gp_Ax2(gp.gp_Pnt(0.0, 0.0, 0.0), up), p[0], p[1]).Shape()
    elif part.kind == "capsule":  # (r, halfLength) along y
        r, half = p[0], p[1]
        shape = prim.BRepPrimAPI_MakeCylinder(gp.gp_Ax2(gp.gp_Pnt(0.0, -half, 0.0), up), r, 2 * half).Shape()
        for y in (-half, half):
            shape = algo.BRepAlgoAPI_Fuse(shape, prim.BRepPrimAPI_MakeSphere(gp.gp_Pnt(0.0, y, 0.0), r).Shape()).Shape()
    else:
        raise ValueError(f"no boundary representation for {part.kind}")
    if part.rotation == IDENTITY and part.translation == (0.0, 0.0, 0.0):
        return shape
    x, y, z, w = part.rotation
    trsf = gp.gp_Trsf()
    trsf.SetTransformation(gp.gp_Quaternion(x, y, z, w), gp.gp_Vec(*part.translation))
    return builder_api.BRepBuilderAPI_Transform(shape, trsf, True).Shape()


def _shape(tree: Tree) -> Any:
    algo, _, _, _, _, lists, _ = _ocp()
    if isinstance(tree, Part):
        return _leaf_shape(tree)
    if tree.op == "union":
        # Every part of a union of unions in one general fuse: much faster than nested pairs.
        parts: list[Tree] = []
        stack: list[Tree] = [tree]
        while stack:
            t = stack.pop()
            if isinstance(t, Op) and t.op == "union":
                stack += [t.b, t.a]
            else:
                parts.append(t)
        shapes = [_shape(t) for t in parts]
        if len(shapes) == 2:
            return algo.BRepAlgoAPI_Fuse(shapes[0], shapes[1]).Shape()
        arguments, others = lists.List_TopoDS_Shape(), lists.List_TopoDS_Shape()
        arguments.Append(shapes[0])
        for s in shapes[1:]:
            others.Append(s)
        fuse = algo.BRepAlgoAPI_Fuse()
        fuse.SetArguments(arguments)
        fuse.SetTools(others)
        fuse.Build()
        return fuse.Shape()
    a, b = _shape(tree.a), _shape(tree.b)
    if tree.op == "intersection":
        return algo.BRepAlgoAPI_Common(a, b).Shape()
    return algo.BRepAlgoAPI_Cut(a, b).Shape()


def reference(tree: Tree, eps: float = 1e-9) -> Reference:
    """OpenCascade's volume, centre of mass and inertia about it of the tree's solid, with
    the seconds it took (from the primitives to the integrals)."""
    _, _, brep_props, _, gprop, _, _ = _ocp()
    start = time.perf_counter()
    shape = _shape(tree)
    middle = time.perf_counter()
    props = gprop.GProp_GProps()
    brep_props.BRepGProp.VolumeProperties_s(shape, props, eps)
    end = time.perf_counter()
    c = props.CentreOfMass()
    m = props.MatrixOfInertia()
    inertia = np.array([[m.Value(i, j) for j in (1, 2, 3)] for i in (1, 2, 3)])
    return Reference(props.Mass(), np.array([c.X(), c.Y(), c.Z()]), inertia, end - start, end - middle)


def best_of(tree: Tree, repeats: int = 3, eps: float = 1e-9) -> Reference:
    """`reference` with the least time of a few runs (the machine is shared)."""
    runs = [reference(tree, eps) for _ in range(repeats)]
    fastest = min(runs, key=lambda r: r.seconds)
    return fastest._replace(integral_seconds=min(r.integral_seconds for r in runs))


def unit(q: Sequence[float]) -> Quat:
    n = math.sqrt(sum(c * c for c in q))
    return (q[0] / n, q[1] / n, q[2] / n, q[3] / n)
