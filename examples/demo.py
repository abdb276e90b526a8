"""A first look at _geom and the geom package: author a mixing tank, measure it, bake it
and draw it.

Builds a tank (a tube), an impeller (a capsule shaft with two crossed box blades) and a
cone outlet as instances, checks the scene (geom.check), prints the flat encoding's size,
a table of mass properties and the impeller's principal frame (each part measured in the
box geom.bounds finds), bakes the impeller to a float32 lattice (.npy), and draws slices
through the distance field with the zero contour, the centre of mass and the principal
axes. It then meshes each part (geom.mesh, marching cubes), prints each mesh's volume
beside the quadrature's, writes the placed meshes to tank.glb for a 3D viewer and draws a
shaded 3D picture. Everything it writes goes to the output folder (default: out/);
--docs DIR also puts the two pictures there.
"""

from __future__ import annotations

import argparse
import math
import os
import shutil
import time
from typing import Any

import numpy as np
from numpy.typing import NDArray
from scipy.spatial.transform import Rotation

import _geom
import geom

Placement = dict[str, Any]  # add_instance's keywords
Parts = dict[str, tuple[int, Placement]]  # per part: root, placement

STEEL = 7850.0  # kg/m^3
MESH_CELLS = 160  # marching-cubes cells along the longest side of a part's box, for tank.glb
PICTURE_CELLS = 80  # and for the 3D picture, which matplotlib draws face by face
VIEW_AZIM = -45  # degrees: the camera looks from x > 0, z > 0 into the cut-away quarter


def quat_about(axis: str, degrees: float) -> list[float]:
    """The rotation argument (x, y, z, w) of a turn about a coordinate axis."""
    return [float(c) for c in Rotation.from_euler(axis, degrees, degrees=True).as_quat()]


def build_tank() -> tuple[_geom.SceneBuilder, Parts]:
    """Returns the builder and, per part, (root, instance placement)."""
    s = _geom.SceneBuilder()
    # Tank: a tube about y, 1 m across, 1.2 m tall, 30 mm wall.
    tank = s.add_leaf("hollow_cylinder", [0.5, 1.2, 0.03])
    # Impeller: a shaft along y with two crossed blades near its lower end. The blades are
    # pitched 20 degrees and one is longer, so the part is not symmetric about its shaft.
    shaft = s.add_leaf("capsule", [0.025, 0.45])
    blade = s.add_leaf("box", [0.3, 0.012, 0.06], rotation=quat_about("x", 20))
    short_blade = s.add_leaf("box", [0.22, 0.012, 0.06], rotation=quat_about("x", 20))
    cross = s.add_union(blade, short_blade, rotation=quat_about("y", 90))
    blades = s.add_union(blade, cross, translation=(0.04, -0.35, 0.0))
    impeller = s.add_union(shaft, blades)
    # Outlet: a cone below the tank, wide end up.
    outlet = s.add_leaf("cone", [0.08, 0.25, 0.12])

    parts: Parts = {
        "tank": (tank, dict(translation=(0.0, 0.6, 0.0))),
        "impeller": (impeller, dict(translation=(0.0, 0.7, 0.0), ang_vel=(0.0, 12.0, 0.0), material=1)),
        "outlet": (outlet, dict(translation=(0.0, -0.12, 0.0), material=2)),
    }
    for root, placement in parts.values():
        s.add_instance(root, **placement)
    return s, parts


def print_properties(s: _geom.SceneBuilder, parts: Parts) -> dict[str, geom.Measurement]:
    print(f"\nmass properties (steel, {STEEL:.0f} kg/m^3), each part in its own canonical frame")
    header = f"{'part':<10}{'volume m^3':>12}{'mass kg':>10}{'com x, y, z (m)':>28}{'principal moments (kg m^2)':>36}{'time s':>8}"
    print(header)
    print("-" * len(header))
    results = {}
    for name, (root, _) in parts.items():
        start = time.perf_counter()
        p = geom.body_properties(s, root, density=STEEL)  # n = 32 in the box of geom.bounds
        elapsed = time.perf_counter() - start
        com = ", ".join(f"{c:+.4f}" for c in p["com"])
        moments = ", ".join(f"{m:.4f}" for m in p["principal"])
        print(f"{name:<10}{p['volume']:>12.6f}{p['mass']:>10.2f}{com:>28}{moments:>36}{elapsed:>8.2f}")
        results[name] = p
    return results


def print_principal_frame(s: _geom.SceneBuilder, parts: Parts, props: dict[str, geom.Measurement]) -> None:
    root, _ = parts["impeller"]
    p = props["impeller"]
    print("\nimpeller principal frame (p_input = com + R p_body)")
    print("  quat (x, y, z, w): " + ", ".join(f"{q:+.5f}" for q in p["quat"]))
    for i, row in enumerate(p["rotation"]):
        print(("  R = " if i == 0 else "      ") + "  ".join(f"{v:+.5f}" for v in row))
    frame = geom.principal_frame(s, root)
    # In its principal frame the shaft lies along x; bounds finds the copy's box there.
    check = geom.body_properties(s, frame)
    print(f"  principal_frame -> node {frame}; measured again there: com "
          + ", ".join(f"{c:+.1e}" for c in check["com"])
          + ", quat " + ", ".join(f"{q:+.4f}" for q in check["quat"]))


def bake_impeller(s: _geom.SceneBuilder, parts: Parts, out_dir: str) -> None:
    root, _ = parts["impeller"]
    lo, hi = geom.bounds(s, root)
    start = time.perf_counter()
    grid = geom.lattice(s, root, (lo, hi), 0.008)
    elapsed = time.perf_counter() - start
    path = os.path.join(out_dir, "impeller_sdf.npy")
    # (nz, ny, nx): [k, j, i] is the sample at origin + (i, j, k) * spacing.
    np.save(path, grid.values)
    nz, ny, nx = grid.values.shape
    inside = np.count_nonzero(grid.values < 0)
    print(f"\nbaked the impeller: {nx}x{ny}x{nz} float32 samples from {grid.origin} every {grid.spacing[0]} m "
          f"in {elapsed:.2f} s ({grid.values.size / elapsed:.3g} samples/s), {inside} inside -> {path}")


def draw(s: _geom.SceneBuilder, parts: Parts, props: dict[str, geom.Measurement], out_dir: str) -> str:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.axes import Axes
    from matplotlib.image import AxesImage

    _, placement = parts["impeller"]
    offset = np.array(placement["translation"])
    com_world = offset + np.asarray(props["impeller"]["com"])
    axes = props["impeller"]["rotation"]
    blade_height = offset[1] - 0.35

    fig, (side, top) = plt.subplots(1, 2, figsize=(12, 5.6))
    extent = 0.65
    u = np.linspace(-extent, extent, 321)
    side_v = np.linspace(-0.35, 1.35, 421)

    def panel(ax: Axes, grid_a: NDArray[np.float64], grid_b: NDArray[np.float64], points: NDArray[np.float64],
              labels: tuple[str, str], title: str, com_2d: NDArray[np.float64], axis_index: list[int]) -> AxesImage:
        d = s.eval(points).reshape(len(grid_b), len(grid_a))
        limit = 0.25
        image = ax.imshow(np.clip(d, -limit, limit), origin="lower", cmap="RdBu",
                          extent=(grid_a[0], grid_a[-1], grid_b[0], grid_b[-1]), vmin=-limit, vmax=limit)
        ax.contour(grid_a, grid_b, d, levels=[0.0], colors="black", linewidths=1.2)
        ax.plot(*com_2d, marker="o", color="gold", markeredgecolor="black", markersize=8, label="impeller COM")
        colors = ("tab:green", "tab:orange", "tab:purple")
        for j in range(3):
            direction = axes[axis_index, j]
            tip = com_2d + 0.22 * direction
            ax.annotate("", xy=(tip[0], tip[1]), xytext=(com_2d[0], com_2d[1]),
                        arrowprops=dict(arrowstyle="->", color=colors[j], lw=2))
            ax.plot([], [], color=colors[j], lw=2, label=f"principal axis {j} ({props['impeller']['principal'][j]:.3f} kg m^2)")
        ax.set_xlabel(labels[0])
        ax.set_ylabel(labels[1])
        ax.set_title(title)
        ax.set_aspect("equal")
        return image

    a, b = np.meshgrid(u, side_v)
    pts = np.stack([a.ravel(), b.ravel(), np.zeros(a.size)], axis=1)
    panel(side, u, side_v, pts, ("x (m)", "y (m)"), "side: slice z = 0", com_world[[0, 1]], [0, 1])
    a, b = np.meshgrid(u, u)
    pts = np.stack([a.ravel(), np.full(a.size, blade_height), b.ravel()], axis=1)
    image = panel(top, u, u, pts, ("x (m)", "z (m)"), f"top: slice y = {blade_height:.2f} (blades; COM projected)",
                  com_world[[0, 2]], [0, 2])
    fig.colorbar(image, ax=[side, top], shrink=0.85, label="signed distance (m), clipped")
    top.legend(loc="lower left", fontsize=7, framealpha=0.9)
    fig.suptitle("mixing tank: signed distance, zero contour, impeller centre of mass and principal axes")
    path = os.path.join(out_dir, "demo_slices.png")
    fig.savefig(path, dpi=110)
    print(f"drew the distance-field slices -> {path}")
    return path


def closed_form_volumes() -> dict[str, float]:
    """Volumes known in closed form: the tank is a tube, the outlet a frustum (see build_tank)."""
    tube = math.pi * (0.5**2 - 0.47**2) * 1.2
    frustum = math.pi * 0.24 / 3 * (0.08**2 + 0.08 * 0.25 + 0.25**2)
    return {"tank": tube, "outlet": frustum}


def export_meshes(s: _geom.SceneBuilder, parts: Parts, props: dict[str, geom.Measurement], out_dir: str) -> None:
    """Meshes each part in its own frame, compares mesh and quadrature volumes, and writes
    the meshes, each placed as its instance, to tank.glb."""
    exact = closed_form_volumes()
    print(f"\nvolumes (m^3): marching-cubes mesh (geom.mesh, {MESH_CELLS} cells along the longest side) "
          "against body_properties (n=32)")
    header = f"{'part':<10}{'mesh':>12}{'quadrature':>12}{'mesh/quad-1':>13}{'closed form':>13}{'quad/exact-1':>14}{'faces':>9}"
    print(header)
    print("-" * len(header))
    meshes = {}
    for name, (root, placement) in parts.items():
        mesh = geom.mesh(s, root, MESH_CELLS)
        quad = props[name]["volume"]
        line = f"{name:<10}{mesh.volume:>12.6f}{quad:>12.6f}{mesh.volume / quad - 1:>+13.2e}"
        if name in exact:
            line += f"{exact[name]:>13.6f}{quad / exact[name] - 1:>+14.2e}"
        else:
            line += f"{'-':>13}{'-':>14}"
        print(line + f"{len(mesh.faces):>9}")
        meshes[name] = (mesh, placement)
    path = os.path.join(out_dir, "tank.glb")
    geom.placed_scene(meshes).export(path)
    print(f"wrote the placed meshes -> {path} ({os.path.getsize(path) / 1e6:.1f} MB)")


def draw_3d(s: _geom.SceneBuilder, parts: Parts, out_dir: str) -> str:
    """A shaded picture of the placed parts, the front quarter of the tank cut away."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    colours = {"tank": (0.62, 0.68, 0.78), "impeller": (0.93, 0.55, 0.16), "outlet": (0.35, 0.67, 0.38)}
    light = np.array([0.5, 0.9, 0.6]) / np.linalg.norm([0.5, 0.9, 0.6])
    pieces, piece_rgb = [], []
    for name, (root, placement) in parts.items():
        mesh = geom.placed_scene({name: (geom.mesh(s, root, PICTURE_CELLS), placement)}).to_mesh()
        tri = mesh.vertices[mesh.faces]
        normals = mesh.vertex_normals[mesh.faces].mean(axis=1)
        normals /= np.linalg.norm(normals, axis=1, keepdims=True)
        if name == "tank":  # cut away the quarter that faces the viewer (x > 0, z > 0)
            centre = tri.mean(axis=1)
            keep = (centre[:, 0] < 0) | (centre[:, 2] < 0)
            tri, normals = tri[keep], normals[keep]
        # Light both sides: the inside of the tank shows through the cut.
        shade = 0.3 + 0.7 * np.abs(normals @ light)
        pieces.append(tri)
        piece_rgb.append(np.clip(np.outer(shade, colours[name]), 0, 1))
    # Plot axes: world x, world z on the inverted depth axis, world y up (a right-handed view).
    triangles = np.concatenate(pieces)[..., [0, 2, 1]]
    faces_rgb = np.concatenate(piece_rgb)

    fig = plt.figure(figsize=(7, 7.6))
    ax = fig.add_subplot(projection="3d")
    ax.add_collection3d(Poly3DCollection(triangles, facecolors=faces_rgb, edgecolors=faces_rgb, linewidths=0.2))
    ax.set_xlim(-0.6, 0.6)
    ax.set_ylim(0.6, -0.6)
    ax.set_zlim(-0.3, 1.3)
    ax.set_box_aspect((1.2, 1.2, 1.6), zoom=1.1)
    ax.view_init(elev=18, azim=VIEW_AZIM)
    ax.set_xlabel("x (m)")
    ax.set_ylabel("z (m)")
    ax.set_zlabel("y (m)")
    handles = [Rectangle((0, 0), 1, 1, color=c) for c in colours.values()]
    ax.legend(handles, list(colours), loc="upper left", fontsize=9)
    ax.set_title("mixing tank: each part meshed by marching cubes and placed as its instance\n"
                 "(front quarter of the tank cut away)", fontsize=10)
    fig.subplots_adjust(left=0.0, right=0.95, bottom=0.02, top=0.93)
    path = os.path.join(out_dir, "demo_3d.png")
    fig.savefig(path, dpi=100)
    print(f"drew the 3D view -> {path}")
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", default="out", help="output folder")
    parser.add_argument("--docs", help="also copy the two pictures into this folder (docs/, whose pages show them)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    print(f"_geom built with {_geom.build_toolchain}")
    s, parts = build_tank()
    geom.check(s, warn=True)  # a mistake in the scene would be a warning here
    node_ints, node_reals, inst_ints, inst_reals = s.encode()
    print(f"scene: {s.num_nodes()} nodes, {s.num_instances()} instances; encoded as "
          f"node_ints {node_ints.shape}, node_reals {node_reals.shape}, "
          f"inst_ints {inst_ints.shape}, inst_reals {inst_reals.shape}")

    props = print_properties(s, parts)
    print_principal_frame(s, parts, props)
    bake_impeller(s, parts, args.out)
    pictures = [draw(s, parts, props, args.out)]
    export_meshes(s, parts, props, args.out)
    pictures.append(draw_3d(s, parts, args.out))
    if args.docs:
        os.makedirs(args.docs, exist_ok=True)
        for picture in pictures:
            shutil.copy(picture, args.docs)
        print(f"copied {', '.join(os.path.basename(p) for p in pictures)} -> {args.docs}")


if __name__ == "__main__":
    main()
