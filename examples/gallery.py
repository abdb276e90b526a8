"""Leaf gallery: every leaf kind of `add_leaf` as a shaded surface, with its own axes.

Each panel shows one leaf in its canonical frame (the frame `eval_root` takes): the zero
level set meshed from a `bake` with marching cubes (geom.mesh), the x, y, z
axes through the origin, each parameter drawn as a dimension on the solid, and whether
the leaf's value is the exact signed distance or only has the right sign. The y axis
points up in every panel. Writes docs/leaves.png (or the path given).

Needs matplotlib, scikit-image and trimesh (the package's `demo` extra).
"""

from __future__ import annotations

import argparse
import os
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

import _geom
import geom

if TYPE_CHECKING:
    import trimesh
    from mpl_toolkits.mplot3d import Axes3D

# (label, from, to) and, for a dimension drawn beside the solid, the two points it measures.
Dimension = tuple[Any, ...]

# Each leaf: kind name, parameters, class of its distance, and its dimensions as
# (label, from, to) in the leaf's own frame, with the two points it measures between
# when the dimension line is drawn beside the solid.
LEAVES: list[tuple[geom.LeafKind, list[float], str, list[Dimension]]] = [
    ("sphere", [0.5], "exact", [
        ("r", (0, 0, 0), (0.35, 0.35, 0.0))]),
    ("hollow_cylinder", [0.5, 0.8, 0.15], "exact while thickness < rOuter", [
        ("rOuter", (0, 0.4, 0), (-0.5, 0.4, 0)),
        ("thickness", (0.35, 0.4, 0), (0.5, 0.4, 0)),
        ("height", (0.62, -0.4, 0), (0.62, 0.4, 0), ((0.5, -0.4, 0), (0.5, 0.4, 0)))]),
    ("box", [0.5, 0.3, 0.2], "exact", [
        ("hx", (0, 0.3, 0.2), (0.5, 0.3, 0.2)),
        ("hy", (0.5, 0, 0.2), (0.5, 0.3, 0.2)),
        ("hz", (0.5, -0.3, 0), (0.5, -0.3, 0.2))]),
    ("hollow_cylinder_shell", [0.5, 0.3, 0.8], "sign-exact", [
        ("rOuter", (0, 0, 0.4), (0, 0.5, 0.4)),
        ("rInner", (0, 0, 0.4), (-0.3, 0, 0.4)),
        ("height", (0, -0.62, -0.4), (0, -0.62, 0.4), ((0, -0.5, -0.4), (0, -0.5, 0.4)))]),
    ("capsule", [0.25, 0.35], "exact", [
        ("r", (0, 0.35, 0), (0.25, 0.35, 0)),
        ("halfLength", (-0.4, 0, 0), (-0.4, 0.35, 0), ((0, 0, 0), (0, 0.35, 0)))]),
    ("torus", [0.45, 0.15], "exact while r <= R", [
        ("R", (0, 0, 0), (-0.318, 0, 0.318)),
        ("r", (-0.318, 0, 0.318), (-0.318, 0.15, 0.318))]),
    ("cone", [0.45, 0.2, 0.4], "exact", [
        ("rBottom", (0, -0.4, 0), (-0.45, -0.4, 0)),
        ("rTop", (0, 0.4, 0), (0.2, 0.4, 0)),
        ("halfHeight", (-0.55, 0, 0), (-0.55, 0.4, 0), ((0, 0, 0), (0, 0.4, 0)))]),
    ("ellipsoid", [0.55, 0.35, 0.25], "sign-exact", [
        ("rx", (0, 0, 0), (0.55, 0, 0)),
        ("ry", (0, 0, 0), (0, 0.35, 0)),
        ("rz", (0, 0, 0), (0, 0, 0.25))]),
    ("superquadric", [0.5, 0.4, 0.3, 4.0], "sign-exact", [
        ("rx", (0, 0, 0), (0.5, 0, 0)),
        ("ry", (0, 0, 0), (0, 0.4, 0)),
        ("rz", (0, 0, 0), (0, 0, 0.3))]),
]
PARAMETER_NAMES = {
    "sphere": "r", "hollow_cylinder": "rOuter, height, thickness", "box": "hx, hy, hz",
    "hollow_cylinder_shell": "rOuter, rInner, height", "capsule": "r, halfLength", "torus": "R, r",
    "cone": "rBottom, rTop, halfHeight", "ellipsoid": "rx, ry, rz", "superquadric": "rx, ry, rz, e",
}
HALF = 0.7  # every leaf fits in the cube [-HALF, HALF]^3
AXIS_COLOURS = {"x": "#d62728", "y": "#2ca02c", "z": "#1f77b4"}
LIGHT = np.array([-0.4, -0.8, 0.9]) / np.linalg.norm([-0.4, -0.8, 0.9])


def to_plot(p: ArrayLike) -> NDArray[np.float64]:
    """Leaf frame to plot frame: x stays, y points up, z towards the viewer (a rotation)."""
    p = np.asarray(p, float)
    return np.stack([p[..., 0], -p[..., 2], p[..., 1]], axis=-1)


def shaded(mesh: trimesh.Trimesh, base: NDArray[np.float64]) -> NDArray[np.float64]:
    """Face colours lit by one distant light plus an ambient part; the normal of a face is
    the mean of its vertex normals, which hides the facets of the marching-cubes mesh."""
    normals = to_plot(mesh.vertex_normals[mesh.faces].mean(axis=1))
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    light = 0.35 + 0.65 * np.clip(normals @ LIGHT, 0.0, 1.0)
    return np.clip(np.outer(light, base), 0.0, 1.0)


def draw_leaf(ax: Axes3D, kind: geom.LeafKind, params: list[float], klass: str, dimensions: list[Dimension],
              resolution: int) -> None:
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    s = _geom.SceneBuilder()
    root = s.add_leaf(kind, params)
    mesh = geom.mesh(s, root, resolution, box=((-HALF,) * 3, (HALF,) * 3))
    triangles = to_plot(mesh.vertices[mesh.faces])
    colours = shaded(mesh, np.array([0.80, 0.80, 0.84]))
    # Edges in the face colour close the hairline seams that antialiasing leaves between faces.
    ax.add_collection3d(Poly3DCollection(triangles, facecolors=colours, edgecolors=colours,
                                         linewidths=0.3, zorder=1))

    for name, colour in AXIS_COLOURS.items():
        tip = np.zeros(3)
        tip["xyz".index(name)] = 0.8
        a, b = to_plot(np.zeros(3)), to_plot(tip)
        ax.plot(*zip(a, b), color=colour, lw=1.6, zorder=5)
        ax.text(*(b * 1.08), name, color=colour, fontsize=11, fontweight="bold", ha="center",
                va="center", zorder=6)

    for label, start, end, *measured in dimensions:
        a, b = to_plot(start), to_plot(end)
        for anchor, point in zip(*measured, (a, b)) if measured else ():
            ax.plot(*zip(to_plot(anchor), point), color="black", lw=0.6, ls=":", zorder=7)
        ax.plot(*zip(a, b), color="black", lw=1.4, zorder=7, marker="|", markersize=5)
        mid = (a + b) / 2
        ax.text(*mid, " " + label, color="black", fontsize=9.5, zorder=8, ha="left", va="bottom",
                bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none", alpha=0.8))

    ax.set_xlim(-HALF, HALF)
    ax.set_ylim(-HALF, HALF)
    ax.set_zlim(-HALF, HALF)
    ax.set_box_aspect((1, 1, 1), zoom=1.25)
    ax.view_init(elev=20, azim=-62)
    ax.set_axis_off()
    values = ", ".join(f"{v:g}" for v in params)
    ax.set_title(f"{kind}  [{PARAMETER_NAMES[kind]}]\n[{values}]  ·  {klass}", fontsize=10.5, pad=-6)
    if kind == "superquadric":
        panel = ax.get_position()
        ax.figure.text((panel.x0 + panel.x1) / 2, panel.y0 + 0.04,
                       f"exponent e = {params[3]:g}:  |x/rx|^e + |y/ry|^e + |z/rz|^e <= 1",
                       ha="center", fontsize=9.5)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join("docs", "leaves.png"), help="image path")
    parser.add_argument("--resolution", type=int, default=80, help="cells along the box side")
    args = parser.parse_args()

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(12, 13))
    fig.subplots_adjust(left=0.0, right=1.0, bottom=0.0, top=0.93, wspace=0.0, hspace=0.08)
    for i, (kind, params, klass, dimensions) in enumerate(LEAVES):
        ax = fig.add_subplot(3, 3, i + 1, projection="3d", computed_zorder=False)
        draw_leaf(ax, kind, params, klass, dimensions, args.resolution)
    fig.suptitle("add_leaf(kind, params): every leaf kind in its own frame (y up); "
                 "exact = signed Euclidean distance, sign-exact = right sign only",
                 fontsize=12)
    os.makedirs(os.path.dirname(args.out) or ".", exist_ok=True)
    fig.savefig(args.out, dpi=90)
    print(f"drew {len(LEAVES)} leaf kinds -> {args.out} ({os.path.getsize(args.out) / 1e3:.0f} kB)")


if __name__ == "__main__":
    main()
