"""The benchmark scene: every leaf kind under rotated, translated and scaled CSG, two instances."""

import math

from _geom import SceneBuilder


def axis_angle(axis, degrees):
    """Unit quaternion (x, y, z, w) of a turn about a coordinate axis."""
    half = math.radians(degrees) / 2
    s = math.sin(half)
    q = [0.0, 0.0, 0.0, math.cos(half)]
    q["xyz".index(axis)] = s
    return tuple(q)


def build():
    """Returns (builder, root). Node indices follow the comments."""
    s = SceneBuilder()
    sphere = s.add_leaf("sphere", [0.35], translation=(0.55, 0.1, 0.0))                      # 0
    box = s.add_leaf("box", [0.3, 0.2, 0.25], rotation=axis_angle("z", 30))                   # 1
    tube = s.add_leaf("hollow_cylinder", [0.3, 0.5, 0.08], translation=(-0.5, 0.0, 0.0))     # 2
    shell = s.add_leaf("hollow_cylinder_shell", [0.25, 0.15, 0.4], translation=(0, 0, 0.3))   # 3
    shaft = s.add_leaf("capsule", [0.12, 0.35], rotation=axis_angle("x", 90))                 # 4
    ring = s.add_leaf("torus", [0.3, 0.07], translation=(0.0, 0.35, 0.0))                     # 5
    cone = s.add_leaf("cone", [0.25, 0.1, 0.3], translation=(0.0, -0.4, 0.2))                 # 6
    egg = s.add_leaf("ellipsoid", [0.3, 0.2, 0.15], rotation=axis_angle("y", 20))             # 7
    blob = s.add_leaf("superquadric", [0.25, 0.25, 0.25, 4.0], translation=(0.1, 0.0, 0.0))   # 8
    cutter = s.add_leaf("sphere", [0.15], translation=(-0.5, 0.25, 0.0))                      # 9

    a = s.add_union(sphere, box, translation=(0.1, 0.0, 0.0))                                 # 10
    b = s.add_difference(tube, cutter, rotation=axis_angle("y", 45))                           # 11
    c = s.add_intersection(blob, egg, translation=(0.0, 0.0, -0.45), scale=1.2)               # 12
    d = s.add_union(a, b, rotation=axis_angle("x", 15), scale=0.9)                            # 13
    e = s.add_union(shell, shaft, translation=(0.2, 0.0, 0.0))                                # 14
    f = s.add_difference(d, e)                                                                # 15
    g = s.add_union(ring, cone, rotation=axis_angle("z", -10))                                # 16
    h = s.add_union(f, g, translation=(0.0, 0.05, 0.0))                                       # 17
    root = s.add_union(h, c, rotation=axis_angle("y", 25), scale=1.1)                         # 18

    s.add_instance(root)
    s.add_instance(root, translation=(2.5, 0.0, 0.0), rotation=axis_angle("z", 90), scale=0.5)
    return s, root


# Box that holds the root's solid in its canonical frame.
LO = (-1.3, -1.0, -1.3)
HI = (1.3, 1.0, 1.3)
