"""Mass-property speed and the accuracy race against the mesh route.

1. body_properties at the defaults (n=32, order 5, nseg 8) on the benchmark scene and on a
   unit sphere, through the module; then the C++ loop geom_bench_body, which runs the
   quadrature pruned by bounds against the plain route (seconds, speed-up, cells decided,
   field evaluations saved, same bits) on the benchmark scene at n = 32, 64 and 128, a
   unit sphere, a box minus a sphere at n = 128 and 256 small leaves at n = 32.
2. The route a user would otherwise take: bake a lattice, extract a triangle mesh with
   marching cubes (scikit-image) and integrate the mesh's mass properties (trimesh),
   against body_properties at growing n, on a sphere and on a box minus a concentric
   sphere. Prints time and relative inertia error per step, and which route reaches
   1e-5 first. scikit-image and trimesh are optional: without them this part is skipped.

Run with tools/bench.sh, or directly after installing the module.
"""

import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scene  # noqa: E402

from _geom import SceneBuilder  # noqa: E402

TARGET = 1e-5


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def speed(body_exe, quick):
    s, root = scene.build()
    t_scene, _ = timed(lambda: s.body_properties(root, scene.LO, scene.HI))
    u = SceneBuilder()
    ball = u.add_leaf("sphere", [1.0])
    t_sphere, _ = timed(lambda: u.body_properties(ball, (-1.05,) * 3, (1.05,) * 3))
    print("body_properties through the module at the defaults (n=32, order 5, nseg 8)")
    for name, t in (("benchmark scene", t_scene), ("unit sphere", t_sphere)):
        print(f"  {name:<16} {t:8.3f} s per call")
    if body_exe:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "reals.f64")
            s.encode()[1].tofile(path)
            args = [body_exe, path, *map(str, scene.LO), *map(str, scene.HI)] + (["--quick"] if quick else [])
            print()
            sys.stdout.flush()
            subprocess.run(args, check=True)


def exact_sphere(r):
    v = 4 / 3 * math.pi * r**3
    return np.eye(3) * 0.4 * v * r * r


def exact_box_minus_sphere(a, r):
    vb, vs = 8 * a**3, 4 / 3 * math.pi * r**3
    return np.eye(3) * (vb * 2 * a * a / 3 - 0.4 * vs * r * r)


def relative(tensor, exact):
    return np.linalg.norm(tensor - exact) / np.linalg.norm(exact)


def mesh_route(s, root, lo, hi, cells):
    from skimage.measure import marching_cubes
    import trimesh

    # One cell of margin beyond the box so that the surface closes.
    spacing = [(h - l) / cells for l, h in zip(lo, hi)]
    origin = [l - d for l, d in zip(lo, spacing)]
    dims = (cells + 3,) * 3
    lattice = s.bake(root, origin, spacing, dims).reshape(dims[::-1])  # [k, j, i]
    verts, faces, _, _ = marching_cubes(lattice.transpose(2, 1, 0), level=0.0, spacing=spacing)
    mesh = trimesh.Trimesh(vertices=verts + origin, faces=faces, process=False)
    return mesh.moment_inertia


def race(name, s, root, lo, hi, exact, quad_ns, mesh_cells):
    try:  # import once before timing anything
        mesh_route(s, root, lo, hi, 4)
    except ImportError:
        pass
    print(f"\n{name}: relative error of the inertia tensor (Frobenius) and seconds per call")
    print(f"  {'quadrature n':>14}{'seconds':>10}{'error':>10}    {'mesh cells':>12}{'seconds':>10}{'error':>10}")
    first = {}
    rows = max(len(quad_ns), len(mesh_cells))
    for i in range(rows):
        left = right = ""
        if i < len(quad_ns):
            n = quad_ns[i]
            t, p = timed(lambda: s.body_properties(root, lo, hi, n=n))
            err = relative(p["inertia_tensor"], exact)
            left = f"{n:>14}{t:>10.3f}{err:>10.1e}"
            if err <= TARGET and "quadrature" not in first:
                first["quadrature"] = t
        if i < len(mesh_cells):
            cells = mesh_cells[i]
            try:
                t, tensor = timed(lambda: mesh_route(s, root, lo, hi, cells))
                err = relative(tensor, exact)
                right = f"{cells:>12}^3{t:>8.3f}{err:>10.1e}"
                if err <= TARGET and "mesh" not in first:
                    first["mesh"] = t
            except ImportError:
                right = "   (scikit-image / trimesh not installed)"
        print(f"  {left:<34}    {right}")
    if first:
        winner = min(first, key=first.get)
        others = ", ".join(f"{k} {v:.2f} s" for k, v in first.items())
        print(f"  first to reach {TARGET:g}: {winner} ({others})")
    else:
        print(f"  neither route reached {TARGET:g} within these steps")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--body", help="path of the geom_bench_body executable")
    parser.add_argument("--quad-n", type=int, nargs="+", default=[16, 32, 64])
    parser.add_argument("--mesh-cells", type=int, nargs="+", default=[32, 64, 128, 256])
    parser.add_argument("--skip-race", action="store_true")
    parser.add_argument("--quick", action="store_true", help="skip the slow plain-route references")
    args = parser.parse_args()

    speed(args.body, args.quick)
    if args.skip_race:
        return
    ball = SceneBuilder()
    r = ball.add_leaf("sphere", [1.0])
    race("unit sphere", ball, r, (-1.05,) * 3, (1.05,) * 3, exact_sphere(1.0), args.quad_n, args.mesh_cells)
    cut = SceneBuilder()
    d = cut.add_difference(cut.add_leaf("box", [0.6, 0.6, 0.6]), cut.add_leaf("sphere", [0.4]))
    race("box minus sphere", cut, d, (-0.7,) * 3, (0.7,) * 3, exact_box_minus_sphere(0.6, 0.4),
         args.quad_n, args.mesh_cells)


if __name__ == "__main__":
    main()
