"""A first look at _geom: author a small scene and show what the module computes."""

import numpy as np

import _geom


def main() -> None:
    print(f"_geom built with {_geom.build_toolchain}")
    s = _geom.SceneBuilder()
    body = s.add_leaf("capsule", [0.25, 0.5])
    blade = s.add_leaf("box", [0.6, 0.05, 0.15])
    rotor = s.add_union(body, blade, translation=(0.0, 0.2, 0.0))
    s.add_instance(rotor, translation=(1.0, 0.0, 0.0), ang_vel=(0.0, 2.0, 0.0))
    s.add_instance(rotor, translation=(-1.0, 0.0, 0.0), rotation=(0.0, 0.7071067811865476, 0.0, 0.7071067811865476))
    print(f"{s.num_nodes()} nodes, {s.num_instances()} instances")

    node_ints, node_reals, inst_ints, inst_reals = s.encode()
    np.set_printoptions(precision=4, suppress=True, linewidth=110)
    print("node_ints  (kind, a, b per node):\n", node_ints.reshape(-1, 3))
    print("node_reals (params[8], translation, rotation xyzw, scale per node):\n", node_reals.reshape(-1, 16))
    print("inst_ints  (root, material per instance):\n", inst_ints.reshape(-1, 2))
    print("inst_reals (transform, lin_vel, ang_vel, center, pinned per instance):\n", inst_reals.reshape(-1, 18))


if __name__ == "__main__":
    main()
