"""A first look at _geom: author a mixing tank, measure it, bake it and draw it.

Builds a tank (a tube), an impeller (a capsule shaft with two crossed box blades) and a
cone outlet as instances, prints the flat encoding's size, a table of mass properties
and the impeller's principal frame, bakes the impeller to a float32 lattice (.npy), and
draws slices through the distance field with the zero contour, the centre of mass and
the principal axes. Everything it writes goes to the output folder (default: out/).
"""

import argparse
import math
import os
import time

import numpy as np

import _geom

STEEL = 7850.0  # kg/m^3


def quat_about(axis, degrees):
    half = math.radians(degrees) / 2
    q = [0.0, 0.0, 0.0, math.cos(half)]
    q["xyz".index(axis)] = math.sin(half)
    return tuple(q)


def rotation_matrix(q):
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def build_tank():
    """Returns the builder and, per part, (root, instance placement, measuring box)."""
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

    parts = {
        "tank": (tank, dict(translation=(0.0, 0.6, 0.0)), ((-0.55, -0.65, -0.55), (0.55, 0.65, 0.55))),
        "impeller": (impeller, dict(translation=(0.0, 0.7, 0.0), ang_vel=(0.0, 12.0, 0.0), material=1),
                     ((-0.35, -0.5, -0.35), (0.35, 0.5, 0.35))),
        "outlet": (outlet, dict(translation=(0.0, -0.12, 0.0), material=2),
                   ((-0.3, -0.15, -0.3), (0.3, 0.15, 0.3))),
    }
    for root, placement, _ in parts.values():
        s.add_instance(root, **placement)
    return s, parts


def print_properties(s, parts):
    print(f"\nmass properties (steel, {STEEL:.0f} kg/m^3), each part in its own canonical frame")
    header = f"{'part':<10}{'volume m^3':>12}{'mass kg':>10}{'com x, y, z (m)':>28}{'principal moments (kg m^2)':>36}{'time s':>8}"
    print(header)
    print("-" * len(header))
    results = {}
    for name, (root, _, (lo, hi)) in parts.items():
        start = time.perf_counter()
        p = s.body_properties(root, lo, hi, density=STEEL)
        elapsed = time.perf_counter() - start
        com = ", ".join(f"{c:+.4f}" for c in p["com"])
        moments = ", ".join(f"{m:.4f}" for m in p["principal"])
        print(f"{name:<10}{p['volume']:>12.6f}{p['mass']:>10.2f}{com:>28}{moments:>36}{elapsed:>8.2f}")
        results[name] = p
    return results


def print_principal_frame(s, parts, props):
    root, _, (lo, hi) = parts["impeller"]
    p = props["impeller"]
    print("\nimpeller principal frame (p_input = com + R p_body)")
    print("  quat (x, y, z, w): " + ", ".join(f"{q:+.5f}" for q in p["quat"]))
    for i, row in enumerate(p["rotation"]):
        print(("  R = " if i == 0 else "      ") + "  ".join(f"{v:+.5f}" for v in row))
    frame = s.principal_frame(root, lo, hi)
    # In its principal frame the shaft lies along x: measure the copy in a box that holds it.
    check = s.body_properties(frame, (-0.8, -0.8, -0.8), (0.8, 0.8, 0.8))
    print(f"  principal_frame -> node {frame}; measured again there: com "
          + ", ".join(f"{c:+.1e}" for c in check["com"])
          + ", quat " + ", ".join(f"{q:+.4f}" for q in check["quat"]))


def bake_impeller(s, parts, out_dir):
    root, _, (lo, hi) = parts["impeller"]
    dims = (96, 128, 96)
    spacing = tuple((h - l) / (d - 1) for l, h, d in zip(lo, hi, dims))
    start = time.perf_counter()
    lattice = s.bake(root, lo, spacing, dims)
    elapsed = time.perf_counter() - start
    path = os.path.join(out_dir, "impeller_sdf.npy")
    # Stored as (nz, ny, nx) so that [k, j, i] is the sample at origin + (i, j, k) * spacing.
    np.save(path, lattice.reshape(dims[::-1]))
    inside = np.count_nonzero(lattice < 0)
    print(f"\nbaked the impeller: {dims[0]}x{dims[1]}x{dims[2]} float32 samples in {elapsed:.2f} s "
          f"({lattice.size / elapsed:.3g} samples/s), {inside} inside -> {path}")


def draw(s, parts, props, out_dir):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    root, placement, _ = parts["impeller"]
    offset = np.array(placement["translation"])
    com_world = offset + np.asarray(props["impeller"]["com"])
    axes = props["impeller"]["rotation"]
    blade_height = offset[1] - 0.35

    fig, (side, top) = plt.subplots(1, 2, figsize=(12, 5.6))
    extent = 0.65
    u = np.linspace(-extent, extent, 321)
    side_v = np.linspace(-0.35, 1.35, 421)

    def panel(ax, grid_a, grid_b, points, labels, title, com_2d, axis_index):
        d = s.eval(points).reshape(len(grid_b), len(grid_a))
        limit = 0.25
        image = ax.imshow(np.clip(d, -limit, limit), origin="lower", cmap="RdBu",
                          extent=(grid_a[0], grid_a[-1], grid_b[0], grid_b[-1]), vmin=-limit, vmax=limit)
        ax.contour(grid_a, grid_b, d, levels=[0.0], colors="black", linewidths=1.2)
        ax.plot(*com_2d, marker="o", color="gold", markeredgecolor="black", markersize=8, label="impeller COM")
        colors = ("tab:green", "tab:orange", "tab:purple")
        for j in range(3):
            direction = axes[axis_index, j]
            ax.annotate("", xy=com_2d + 0.22 * direction, xytext=com_2d,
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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", default="out", help="output folder")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    print(f"_geom built with {_geom.build_toolchain}")
    s, parts = build_tank()
    node_ints, node_reals, inst_ints, inst_reals = s.encode()
    print(f"scene: {s.num_nodes()} nodes, {s.num_instances()} instances; encoded as "
          f"node_ints {node_ints.shape}, node_reals {node_reals.shape}, "
          f"inst_ints {inst_ints.shape}, inst_reals {inst_reals.shape}")

    props = print_properties(s, parts)
    print_principal_frame(s, parts, props)
    bake_impeller(s, parts, args.out)
    draw(s, parts, props, args.out)


if __name__ == "__main__":
    main()
