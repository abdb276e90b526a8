"""Scenes that travel: pickling, from_encoding and scene files give builders whose every answer
is the original's, bit for bit, and refuse arrays and files that no builder could give."""

import copy
import hashlib
import json
import os
import pickle
import subprocess
import sys
import textwrap
import zipfile

import numpy as np
import pytest

import geom
from _geom import SceneBuilder

LEAVES = {"sphere": 1, "hollow_cylinder": 3, "box": 3, "hollow_cylinder_shell": 3, "capsule": 2, "torus": 2,
          "cone": 3, "ellipsoid": 3, "superquadric": 4}
# Doubles that no arithmetic makes by accident: NaNs with payloads (a signalling one too),
# a negative zero, infinities, the smallest subnormal.
ODD = np.array([0x7FF8_0000_DEAD_BEEF, 0x7FF0_0000_0000_0BAD, 0xFFF8_0000_0000_0001], np.uint64).view(np.float64)
ODD = [float(v) for v in ODD] + [-0.0, float("inf"), float("-inf"), 5e-324]


def _value(rng, scale=1.0):
    return float(rng.choice(ODD)) if rng.random() < 0.08 else float(rng.uniform(0.1, 1.0) * scale)


def _transform(rng):
    translation = [float(rng.uniform(-0.5, 0.5)) if rng.random() > 0.1 else float(rng.choice(ODD)) for _ in range(3)]
    q = rng.normal(size=4)
    q = q / np.linalg.norm(q) if rng.random() < 0.5 else q * rng.uniform(0.5, 1.5)  # not of unit length
    rotation = [float(c) for c in q]
    if rng.random() < 0.1:
        rotation[int(rng.integers(4))] = float(rng.choice(ODD))
    scale = float(rng.uniform(0.5, 2.0)) if rng.random() > 0.1 else float(rng.choice([-0.0, -1.5, ODD[0]]))
    return translation, rotation, scale


def random_scene(seed):
    """Every leaf kind, every combinator, shared children, add_reframed and principal_frame
    copies, odd doubles in parameters and transforms, instances with every kind of centre."""
    rng = np.random.default_rng(seed)
    s = SceneBuilder()
    nodes = []
    for _ in range(int(rng.integers(10, 24))):
        choice = rng.random()
        if choice < 0.45 or len(nodes) < 2:
            kind = str(rng.choice(list(LEAVES)))
            count = int(rng.integers(0, 10))  # fewer than the kind reads, or more than eight
            params = [_value(rng) for _ in range(count)]
            nodes.append(s.add_leaf(kind, params, *_transform(rng)))
        elif choice < 0.8:
            a, b = (int(rng.choice(nodes)) for _ in range(2))
            add = (s.add_union, s.add_intersection, s.add_difference)[int(rng.integers(3))]
            nodes.append(add(a, b, *_transform(rng)))
        elif choice < 0.92:
            nodes.append(s.add_reframed(int(rng.choice(nodes)), *_transform(rng)))
        else:
            try:
                nodes.append(s.principal_frame(int(rng.choice(nodes)), (-2, -2, -2), (2, 2, 2), n=4))
            except RuntimeError:  # no volume in that box
                pass
    centres = [[float("nan")] * 3, [0.0, 0.0, 0.0], [0.1, -0.2, 0.3], [float("inf"), 0.0, 0.0], [1.0, ODD[0], 2.0]]
    for k in range(int(rng.integers(1, 6))):
        t, q, sc = _transform(rng)
        s.add_instance(int(rng.choice(nodes)), t, q, sc, [_value(rng) for _ in range(3)],
                       [_value(rng) for _ in range(3)], centres[k % len(centres)], int(rng.integers(-5, 2**31 - 1)))
    return s


POINTS = np.random.default_rng(7).uniform(-1.5, 1.5, size=(2000, 3))


def answers(s):
    """Every answer of the builder, as bytes: its encoding, eval, and per root eval_root,
    eval_root_grad, bake and body_properties (or the error each raised)."""
    out = [a.tobytes() for a in s.encode()]
    out.append(s.eval(POINTS).tobytes())
    for root in range(s.num_nodes()):
        values, gradients = s.eval_root_grad(root, POINTS[:300])
        out += [s.eval_root(root, POINTS[:300]).tobytes(), values.tobytes(), gradients.tobytes(),
                s.bake(root, (-1.0, -1.0, -1.0), (0.25, 0.25, 0.25), (9, 9, 9)).tobytes()]
        try:
            p = s.body_properties(root, (-1.2, -1.2, -1.2), (1.2, 1.2, 1.2), n=3, order=2, nseg=2)
            out.append(repr((p["volume"], p["mass"], p["com"], p["principal"], p["quat"])).encode()
                       + p["inertia_tensor"].tobytes() + p["rotation"].tobytes())
        except RuntimeError as e:
            out.append(str(e).encode())
    return out


def digest(s):
    return hashlib.sha256(b"".join(answers(s))).hexdigest()


SEEDS = range(12)


@pytest.mark.parametrize("way", ["pickle", "deepcopy", "copy", "from_encoding", "scene file"])
@pytest.mark.parametrize("seed", SEEDS)
def test_a_copy_gives_every_answer_bit_for_bit(seed, way, tmp_path):
    s = random_scene(seed)
    if way == "pickle":
        other = pickle.loads(pickle.dumps(s, protocol=pickle.HIGHEST_PROTOCOL))
    elif way == "deepcopy":
        other = copy.deepcopy(s)
    elif way == "copy":
        other = copy.copy(s)
    elif way == "from_encoding":
        other = geom.from_encoding(*s.encode())
    else:
        geom.save_scene(s, tmp_path / "scene.npz")
        other, names, metadata = geom.load_scene(tmp_path / "scene.npz")
        assert (names, metadata) == ({}, None)
    assert other is not s
    assert answers(other) == answers(s)


def test_a_pickled_builder_answers_the_same_in_a_spawned_process(tmp_path):
    scenes = [random_scene(seed) for seed in SEEDS]
    (tmp_path / "scenes.pickle").write_bytes(pickle.dumps(scenes))
    code = textwrap.dedent(f"""
        import pickle, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_geom_scenes import digest
        for s in pickle.loads(open(sys.argv[1], "rb").read()):
            print(digest(s))
        """)
    child = subprocess.run([sys.executable, "-c", code, str(tmp_path / "scenes.pickle")], capture_output=True,
                           text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == [digest(s) for s in scenes]


def test_a_scene_file_keeps_names_and_metadata(tmp_path):
    s = random_scene(3)
    names = {"lid": 0, "vessel": s.num_nodes() - 1}
    metadata = {"units": "m", "rpm": 120.5, "tags": ["stirred", "baffled"]}
    geom.save_scene(s, tmp_path / "vessel.npz", names=names, metadata=metadata)
    other, got_names, got_metadata = geom.load_scene(tmp_path / "vessel.npz")
    assert (got_names, got_metadata) == (names, metadata)
    assert [a.tobytes() for a in other.encode()] == [a.tobytes() for a in s.encode()]
    assert not [p for p in os.listdir(tmp_path) if p != "vessel.npz"]  # no temporary file left


def _encoding():
    s = SceneBuilder()
    ball = s.add_leaf("sphere", [0.5])
    cube = s.add_leaf("box", [0.3, 0.3, 0.3])
    s.add_union(ball, cube)
    s.add_instance(2)
    s.add_instance(0, center=(0.0, 0.0, 0.0))
    return [a.copy() for a in s.encode()]


def _set(index, slot, value):
    def change(arrays):
        arrays[index][slot] = value
        return arrays
    return change


REFUSED = [
    ("wrong dtype", lambda a: [a[0].astype(np.int64), *a[1:]], "node_ints has dtype int64"),
    ("two-dimensional", lambda a: [a[0], a[1].reshape(-1, 16), *a[2:]], "node_reals has shape"),
    ("not whole records", lambda a: [a[0][:-1], *a[1:]], "not a multiple of 3"),
    ("lengths disagree", lambda a: [a[0], a[1][:32], *a[2:]], "node_ints holds 3 nodes"),
    ("instance lengths disagree", lambda a: [*a[:3], a[3][:18]], "inst_ints holds 2 instances"),
    ("grid kind", _set(0, 0, 0), r"node_ints\[0\] \(node 0's kind\) is 0"),
    ("unknown leaf kind", _set(0, 3, 10), r"node_ints\[3\] \(node 1's kind\) is 10"),
    ("unknown combinator", _set(0, 6, 35), r"node_ints\[6\] \(node 2's kind\) is 35"),
    ("leaf with a child", _set(0, 1, 0), r"node_ints\[1\] \(leaf node 0's a\) is 0"),
    ("child out of range", _set(0, 7, -2), r"node_ints\[7\] \(node 2's child a\) is -2"),
    ("child not below its parent", _set(0, 8, 2), r"node_ints\[8\] \(node 2's child b\) is 2"),
    ("combinator parameters", _set(1, 32 + 3, 0.5), r"node_reals\[35\] \(combinator node 2's params\[3\]\)"),
    ("combinator parameter -0.0", _set(1, 32 + 1, -0.0), r"node_reals\[33\]"),
    ("instance root out of range", _set(2, 2, 3), r"inst_ints\[2\] \(instance 1's root\) is 3"),
    ("pinned flag without a centre", _set(3, 17, 1.0), r"inst_reals\[17\] \(instance 0's pinned flag\)"),
    ("centre without the pinned flag", _set(3, 18 + 17, 0.0), r"inst_reals\[35\] \(instance 1's pinned flag\)"),
]


@pytest.mark.parametrize("change, message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_from_encoding_refuses_arrays_no_builder_gives(change, message):
    with pytest.raises(ValueError, match=message):
        geom.from_encoding(*change(_encoding()))


def _write(path, **arrays):
    with open(path, "wb") as f:
        np.savez(f, **arrays)


def _scene_arrays(**changes):
    s = random_scene(1)
    arrays = dict(zip(["node_ints", "node_reals", "inst_ints", "inst_reals"], s.encode()))
    arrays.update(format=np.array("geom-scene"), version=np.array(1), names=np.array("{}"), metadata=np.array("null"))
    arrays.update(changes)
    return arrays


class Trap:
    """Unpickling this creates a file: a load that unpickles would leave it behind."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (open, (self.path, "w"))


CORRUPT = {
    "not an archive": lambda p, tmp: p.write_bytes(b"#!/bin/sh\necho hello\n" * 10),
    "a lone array": lambda p, tmp: np.save(open(p, "wb"), np.arange(10)),
    "an archive without the tag": lambda p, tmp: _write(p, values=np.arange(10)),
    "another format": lambda p, tmp: _write(p, **_scene_arrays(format=np.array("mesh"))),
    "a newer version": lambda p, tmp: _write(p, **_scene_arrays(version=np.array(2))),
    "truncated": lambda p, tmp: (geom.save_scene(random_scene(2), p), p.write_bytes(p.read_bytes()[:-200])),
    "a damaged byte": lambda p, tmp: (geom.save_scene(random_scene(2), p), _flip(p)),
    "arrays that disagree": lambda p, tmp: _write(p, **_scene_arrays(node_reals=np.zeros(5))),
    "a name of no node": lambda p, tmp: _write(p, **_scene_arrays(names=np.array(json.dumps({"x": 10_000})))),
    "a missing array": lambda p, tmp: _write(p, **{k: v for k, v in _scene_arrays().items() if k != "inst_reals"}),
    "pickled metadata": lambda p, tmp: _write(p, **_scene_arrays(metadata=np.array([Trap(str(tmp / "trap"))],
                                                                                  dtype=object))),
}
EXPECTED = {"not an archive": "not a scene file", "a lone array": "not a scene file",
            "an archive without the tag": "not a scene file", "another format": "not a scene file",
            "a newer version": "newer version of geom", "truncated": "truncated or damaged",
            "a damaged byte": "truncated or damaged", "arrays that disagree": "the arrays disagree",
            "a name of no node": "the arrays disagree", "a missing array": "truncated or damaged",
            "pickled metadata": "truncated or damaged"}


def _flip(path):
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo("node_reals.npy")
    data[info.header_offset + 30 + len(info.filename) + 200] ^= 0xFF  # inside the array's bytes
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("case", list(CORRUPT))
def test_load_scene_refuses_what_is_not_an_intact_scene_file(case, tmp_path):
    path = tmp_path / "scene.npz"
    CORRUPT[case](path, tmp_path)
    with pytest.raises(ValueError, match=EXPECTED[case]):
        geom.load_scene(path)
    assert not (tmp_path / "trap").exists()  # nothing was unpickled


@pytest.mark.parametrize("names, metadata, error", [
    ({"a": 99}, None, ValueError), ({3: 0}, None, TypeError), ({"a": 0.5}, None, TypeError),
    (None, {"f": object()}, TypeError),
])
def test_save_scene_refuses_names_and_metadata_it_cannot_keep(names, metadata, error, tmp_path):
    with pytest.raises(error):
        geom.save_scene(random_scene(0), tmp_path / "s.npz", names=names, metadata=metadata)
    assert not os.listdir(tmp_path)


def test_rebuilding_a_large_scene_replays_every_record():
    s = SceneBuilder()
    leaves = [s.add_leaf("sphere", [0.01 * (1 + i % 7)], translation=(i * 1e-3, 0.0, 0.0)) for i in range(5000)]
    root = geom.union_all(s, leaves)
    for i in range(5000):
        s.add_instance(root, translation=(0.0, i * 1e-3, 0.0), material=i)
    other = geom.from_encoding(*s.encode())
    assert (other.num_nodes(), other.num_instances()) == (s.num_nodes(), s.num_instances())
    assert [a.tobytes() for a in other.encode()] == [a.tobytes() for a in s.encode()]
