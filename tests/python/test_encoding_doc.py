"""docs/encoding.md tells the truth: its slot tables and kind ids against encode(), its
kind table against the core's (tests/kinds.json)."""

import os
import re

import numpy as np
import pytest

from _geom import SceneBuilder
from kind_rows import BY_NAME, KINDS

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "encoding.md")
ARRAYS = ["node_ints", "node_reals", "inst_ints", "inst_reals"]


def table_after(heading_pattern):
    """Rows (lists of cell texts) of the first table after the heading that matches."""
    lines = open(DOC, encoding="utf-8").read().splitlines()
    start = next(i for i, line in enumerate(lines) if re.match(heading_pattern, line))
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("#"):
            break
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            break
    header, separator, *body = rows
    assert set(separator) <= {"---"}
    return header, body


def slot_table(array):
    header, body = table_after(rf"### `{array}`")
    assert header == ["slot", "name", "type", "meaning"]
    return [(int(slot), name.strip("`"), kind) for slot, name, kind, _ in body]


def distinct_value_scene():
    """A leaf with eight parameters, a combinator and an instance, every field its own value."""
    s = SceneBuilder()
    s.add_leaf("sphere", [1.0])
    leaf = s.add_leaf("superquadric", [1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5],
                      translation=(11.0, 12.0, 13.0), rotation=(14.0, 15.0, 16.0, 17.0), scale=18.0)
    node = s.add_difference(leaf, 0, translation=(21.0, 22.0, 23.0), rotation=(24.0, 25.0, 26.0, 27.0),
                            scale=28.0)
    s.add_instance(node, translation=(31.0, 32.0, 33.0), rotation=(34.0, 35.0, 36.0, 37.0), scale=38.0,
                   lin_vel=(41.0, 42.0, 43.0), ang_vel=(44.0, 45.0, 46.0), center=(47.0, 48.0, 49.0),
                   material=50)
    transform = lambda t, q, s: {"translation.x": t[0], "translation.y": t[1], "translation.z": t[2],
                                 "rotation.x": q[0], "rotation.y": q[1], "rotation.z": q[2],
                                 "rotation.w": q[3], "scale": s}
    expected = {
        # (array, record index) -> field name -> value
        ("node_ints", node): {"kind": 34, "a": leaf, "b": 0},
        ("node_reals", leaf): {**{f"params[{i}]": i + 1.5 for i in range(8)},
                               **transform((11.0, 12.0, 13.0), (14.0, 15.0, 16.0, 17.0), 18.0)},
        ("inst_ints", 0): {"root": node, "material": 50},
        ("inst_reals", 0): {**transform((31.0, 32.0, 33.0), (34.0, 35.0, 36.0, 37.0), 38.0),
                            "lin_vel.x": 41.0, "lin_vel.y": 42.0, "lin_vel.z": 43.0,
                            "ang_vel.x": 44.0, "ang_vel.y": 45.0, "ang_vel.z": 46.0,
                            "center.x": 47.0, "center.y": 48.0, "center.z": 49.0, "pinned": 1.0},
    }
    return s, expected


@pytest.mark.parametrize("array", ARRAYS)
def test_slot_table_matches_encode(array):
    s, expected = distinct_value_scene()
    encoded = dict(zip(ARRAYS, s.encode()))[array]
    (record, fields), = [(index, fields) for (name, index), fields in expected.items() if name == array]
    rows = slot_table(array)
    stride = len(rows)
    assert [slot for slot, _, _ in rows] == list(range(stride))  # every slot once, in order
    assert sorted(name for _, name, _ in rows) == sorted(fields)
    assert len(encoded) % stride == 0
    assert {kind for _, _, kind in rows} == {str(encoded.dtype)}
    for slot, name, _ in rows:
        assert encoded[record * stride + slot] == fields[name], f"{array} slot {slot} ({name})"


def test_strides_table_matches_encode():
    s, _ = distinct_value_scene()
    _, body = table_after(r"node_ints, node_reals, inst_ints, inst_reals = scene.encode")
    for (name, dtype, stride, _), encoded in zip(body, s.encode()):
        assert name.strip("`") in ARRAYS
        assert dtype == str(encoded.dtype)
        assert int(stride) == len(slot_table(name.strip("`")))


def test_kind_ids_match_encode():
    header, body = table_after(r"## Kind ids")
    assert header[:3] == ["id", "kind", "`add_leaf` name"]
    s = SceneBuilder()
    leaf = s.add_leaf("sphere", [1.0])
    combinators = {"add_union": s.add_union, "add_intersection": s.add_intersection,
                   "add_difference": s.add_difference}
    checked = set()
    for row in body:
        kind_id, name = int(row[0]), row[2]
        if name == "(none)":
            continue
        method = re.fullmatch(r"\(`(\w+)`\)", name)
        node = combinators[method.group(1)](leaf, leaf) if method else s.add_leaf(name.strip("`"), [1.0])
        assert s.encode()[0][3 * node] == kind_id, name
        checked.add(kind_id)
    assert checked == {k["id"] for k in KINDS} | {32, 33, 34}


def test_kind_table_gives_each_kind_its_parameters():
    header, body = table_after(r"## Kind ids")
    assert header[3:7] == [f"params[{i}]" for i in range(4)]
    leaves = {row[2].strip("`"): row for row in body if row[2].startswith("`")}
    assert sorted(leaves) == sorted(BY_NAME)
    for name, row in leaves.items():
        params = [cell for cell in row[3:7] if cell]
        assert params == BY_NAME[name]["params"], name


def test_default_centre_is_not_pinned():
    s = SceneBuilder()
    s.add_instance(s.add_leaf("sphere", [1.0]))
    inst_reals = s.encode()[3]
    names = [name for _, name, _ in slot_table("inst_reals")]
    assert np.isnan(inst_reals[[names.index(f"center.{c}") for c in "xyz"]]).all()
    assert inst_reals[names.index("pinned")] == 0.0
