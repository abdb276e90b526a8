"""Fingerprints of what the module computes on a fixed set of random scenes.

Prints one SHA-256 per entry point (values, gradients, scene values, lattices, moments)
over scenes of every leaf kind, turned, scaled and combined, with a few non-finite
parameters and odd points, at batch and lattice sizes that take the grouped and blocked
routes as well as the reference ones. Two builds that print the same lines computed the
same bits (NaN sign and payload aside: every NaN is hashed as one value).

    .venv/bin/python tools/result_hash.py            # the fingerprints
    .venv/bin/python tools/result_hash.py --scenes 8 # fewer scenes, quicker
"""

import argparse
import hashlib

import numpy as np

from _geom import SceneBuilder

KINDS = [
    ("sphere", 1),
    ("hollow_cylinder", 3),
    ("box", 3),
    ("hollow_cylinder_shell", 3),
    ("capsule", 2),
    ("torus", 2),
    ("cone", 3),
    ("ellipsoid", 3),
    ("superquadric", 4),
]


def canonical(a):
    """The array's bytes with every NaN replaced by one NaN."""
    a = np.array(a, copy=True)
    if a.dtype.kind == "f":
        a[np.isnan(a)] = np.nan
    return a.tobytes()


def unit_quaternion(rng):
    q = rng.normal(size=4)
    return tuple(q / np.linalg.norm(q))


def random_scene(rng, leaves, odd):
    """Leaves of every kind under random unions, intersections and differences; returns (builder, root)."""
    s = SceneBuilder()
    nodes = []
    for i in range(leaves):
        kind, count = KINDS[i % len(KINDS)]
        params = list(rng.uniform(0.05, 0.3, size=count))
        if kind == "superquadric":
            params[3] = float(rng.choice([1.5, 2.0, 3.0, 4.0, 7.3, 15.0]))
        if odd and rng.uniform() < 0.05:
            params[0] = float("nan")
        rotation = unit_quaternion(rng) if rng.uniform() < 0.7 else tuple(rng.normal(size=4))
        scale = float(rng.choice([1.0, 1.0, 0.7, 1.3, -0.5])) if odd else float(rng.uniform(0.6, 1.4))
        nodes.append(s.add_leaf(kind, params, tuple(rng.uniform(-1, 1, 3)), rotation, scale))
    adders = [s.add_union, s.add_union, s.add_union, s.add_intersection, s.add_difference]
    while len(nodes) > 1:
        a, b = nodes.pop(int(rng.integers(len(nodes)))), nodes.pop(int(rng.integers(len(nodes))))
        add = adders[int(rng.integers(len(adders)))]
        nodes.append(add(a, b, translation=tuple(rng.uniform(-0.2, 0.2, 3)), rotation=unit_quaternion(rng)))
    root = nodes[0]
    for _ in range(int(rng.integers(2, 40))):
        s.add_instance(root, tuple(rng.uniform(-2, 2, 3)), unit_quaternion(rng), float(rng.uniform(0.3, 1.2)))
    return s, root


def points(rng, n):
    p = rng.uniform(-1.5, 1.5, size=(n, 3))
    odd = [np.nan, np.inf, -np.inf, 0.0, -0.0, 1e300, 1e-310]
    for i, v in enumerate(odd):
        p[17 * i, i % 3] = v
    return p


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scenes", type=int, default=24)
    args = parser.parse_args()
    digests = {name: hashlib.sha256() for name in ("eval_root", "eval_root_grad", "eval", "bake", "body_properties")}
    rng = np.random.default_rng(20261216)
    for index in range(args.scenes):
        leaves = int(rng.choice([1, 3, 12, 40, 150]))
        s, root = random_scene(rng, leaves, odd=index % 3 == 2)
        for n in (1000, 20000):
            p = points(rng, n)
            digests["eval_root"].update(canonical(s.eval_root(root, p)))
            d, g = s.eval_root_grad(root, p)
            digests["eval_root_grad"].update(canonical(d) + canonical(g))
            digests["eval"].update(canonical(s.eval(p)))
        for dims in ((9, 8, 7), (40, 33, 37)):
            lattice = s.bake(root, origin=(-1.5, -1.4, -1.3), spacing=(0.075, 0.09, 0.08), dims=dims)
            digests["bake"].update(canonical(lattice))
        for n, order, nseg in ((8, 3, 4), (24, 5, 8)):
            try:
                props = s.body_properties(root, lo=(-1.6, -1.5, -1.4), hi=(1.4, 1.5, 1.6), n=n, order=order, nseg=nseg)
                digests["body_properties"].update(
                    b"".join(canonical(np.asarray(props[k], dtype=np.float64)) for k in sorted(props))
                )
            except RuntimeError as e:
                digests["body_properties"].update(str(e).encode())
    for name, digest in digests.items():
        print(f"{name:16s} {digest.hexdigest()}")


if __name__ == "__main__":
    main()
