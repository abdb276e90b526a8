"""Triangle meshes of _geom scenes, for 3D viewers and mesh tools.

The module answers distances, not meshes; this example turns the zero level set into a
mesh: it samples the distance on a lattice over a box (`bake` for a subtree, `eval` for the
whole scene), runs marching cubes (scikit-image) and returns a `trimesh.Trimesh`, or writes
a file whose format follows the extension (.glb, .stl, .ply, .obj).

    import mesh_export
    mesh = mesh_export.mesh(s, lo=(-1, -1, -1), hi=(1, 1, 1), resolution=128, root=rotor)
    mesh_export.save(s, "rotor.stl", (-1, -1, -1), (1, 1, 1), 128, root=rotor)
    mesh_export.save(s, "scene.glb", (-2, -2, -2), (2, 2, 2), 128)   # whole scene

The lattice has cubic cells, `resolution` of them along the longest side of the box, and
is closed by a layer of outside samples beyond the box, so the mesh is always closed
(watertight): a solid that crosses the box is cut off flat at the box. Faces wind
counter-clockwise seen from outside, so volumes come out positive. The mesh is an
approximation: its surface lies within a fraction of a cell of the zero level set and it
cuts sharp edges and corners by up to about a cell. Needs scikit-image and trimesh (the
package's `demo` extra).
"""

import os

import numpy as np

# Larger than any distance in a sensible box: the value of the closing layer of samples.
_OUTSIDE = np.float32(1e9)
_FORMATS = {".glb": "glb", ".stl": "stl", ".ply": "ply", ".obj": "obj"}


def lattice(builder, lo, hi, resolution, root=None):
    """Signed distances on a lattice of cubic cells over the box [lo, hi].

    Returns (values, origin, spacing): values is a float32 array indexed [i, j, k] (x, y, z),
    sampled at origin + (i, j, k) * spacing. With `root`, the subtree in its own canonical
    frame (`bake`); without, the whole scene in world coordinates (`eval`).
    """
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    if resolution < 2 or np.any(hi <= lo):
        raise ValueError("lattice: needs resolution >= 2 and hi > lo on every axis")
    spacing = float(np.max(hi - lo)) / resolution
    dims = np.maximum(np.ceil((hi - lo) / spacing).astype(int), 1) + 1
    origin = (lo + hi) / 2 - (dims - 1) * spacing / 2  # the lattice is centred on the box
    if root is not None:
        flat = builder.bake(root, tuple(origin), (spacing,) * 3, tuple(int(d) for d in dims))
        values = flat.reshape(dims[::-1]).transpose(2, 1, 0)
    else:
        values = np.empty(tuple(dims), np.float32)
        x = origin[0] + spacing * np.arange(dims[0])
        y = origin[1] + spacing * np.arange(dims[1])
        gx, gy = np.meshgrid(x, y, indexing="ij")
        for k in range(dims[2]):  # one z layer at a time keeps the point array small
            z = np.full(gx.size, origin[2] + spacing * k)
            points = np.stack([gx.ravel(), gy.ravel(), z], axis=1)
            values[:, :, k] = builder.eval(points).reshape(gx.shape)
    return values, origin, spacing


def mesh(builder, lo, hi, resolution, root=None):
    """A closed triangle mesh (`trimesh.Trimesh`) of the solid inside the box [lo, hi].

    `root` picks a subtree, meshed in its own canonical frame; without it the whole scene
    is meshed in world coordinates. `resolution` is the number of cells along the longest
    side of the box.
    """
    from skimage.measure import marching_cubes
    import trimesh

    values, origin, spacing = lattice(builder, lo, hi, resolution, root)
    closed = np.pad(values, 1, constant_values=_OUTSIDE)
    if not np.any(closed < 0):
        return trimesh.Trimesh()
    # "ascent": the solid is where the field is low, so faces turn outward.
    verts, faces, _, _ = marching_cubes(closed, level=0.0, spacing=(spacing,) * 3,
                                        gradient_direction="descent")
    verts += origin - spacing
    # Samples that are exactly 0 put several corners of a cell on one vertex: merging equal
    # vertices (trimesh does on construction) leaves triangles that repeat a vertex, which
    # cover nothing and would stop the edges from pairing up. Drop them.
    result = trimesh.Trimesh(vertices=verts, faces=faces)
    f = result.faces
    distinct = (f[:, 0] != f[:, 1]) & (f[:, 1] != f[:, 2]) & (f[:, 0] != f[:, 2])
    if not distinct.all():
        result.update_faces(distinct)
        result.remove_unreferenced_vertices()
    return result


def save(builder, path, lo, hi, resolution, root=None):
    """Writes `mesh(builder, lo, hi, resolution, root)` to `path`; the extension picks the
    format (.glb, .stl, .ply, .obj). Returns the mesh."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in _FORMATS:
        raise ValueError(f"save: unknown extension {extension!r}, expected one of {', '.join(_FORMATS)}")
    result = mesh(builder, lo, hi, resolution, root)
    result.export(path, file_type=_FORMATS[extension])
    return result


def placement_matrix(placement):
    """The 4x4 matrix of a placement given as `add_instance`'s keywords (a dict): p ->
    translation + scale * rotate(rotation, p), rotation a quaternion (x, y, z, w). Other
    keywords, such as velocities, are ignored."""
    x, y, z, w = placement.get("rotation", (0.0, 0.0, 0.0, 1.0))
    r = np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])
    matrix = np.eye(4)
    matrix[:3, :3] = placement.get("scale", 1.0) * r
    matrix[:3, 3] = placement.get("translation", (0.0, 0.0, 0.0))
    return matrix


def placed_scene(parts):
    """A `trimesh.Scene` with one mesh per instance: `parts` maps a name to (mesh, placement),
    the placement a dict of `add_instance`'s keywords. Save it with `.export("scene.glb")`."""
    import trimesh

    scene = trimesh.Scene()
    for name, (part, placement) in parts.items():
        scene.add_geometry(part, node_name=name, geom_name=name, transform=placement_matrix(placement))
    return scene
