"""Every list of the leaf kinds says what the core's table says (tests/kinds.json): the
package's rows, add_leaf's docstring, the example decoder and the tests' own lists."""

import ast
import os
import re

import pytest

from _geom import SceneBuilder
from kind_rows import BY_NAME, KINDS, ROOT


def source(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as f:
        return f.read()


def assigned(path, name):
    """The literal assigned to `name` at the top level of a Python file."""
    for node in ast.parse(source(*path)).body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == name for t in node.targets):
            return ast.literal_eval(node.value)
    raise LookupError(f"{name} is not assigned in {os.path.join(*path)}")


def test_the_package_describes_each_kind_as_the_table_does():
    from geom._kinds import KINDS as package

    assert sorted(package) == sorted(k["id"] for k in KINDS)
    for k in KINDS:
        row = package[k["id"]]
        assert (row.name, list(row.params), row.axis, row.exact) == (
            k["name"], k["params"], k["axis"], k["exactness"]), k["name"]


def test_add_leaf_lists_each_kind_with_its_parameters_axis_and_exactness():
    doc = SceneBuilder.add_leaf.__doc__
    listed = doc[doc.index("kind: ") + len("kind: "):doc.index(". rotation")]
    entries = re.findall(r"(\w+) \[([^\]]*)\](?: \(([^)]*)\))?", listed)
    assert [name for name, _, _ in entries] == [k["name"] for k in KINDS]
    for name, params, notes in entries:
        k = BY_NAME[name]
        assert params.split(",") == k["params"], name
        words = [w.strip() for w in notes.split(",")] if notes else []
        axes = [w.split()[0] for w in words if w.split()[0] in ("x", "y", "z")]
        assert axes in ([], [k["axis"]]), name
        if "distance-exact" in words:
            assert k["exactness"] == "exact" and k["changes_like_distance"], name
        if "sign-exact" in words or "BOUND" in words:  # bound-only: the value is not the distance
            assert k["exactness"] == "sign-exact", name


def test_the_example_decoder_handles_each_kind_by_its_id():
    branches = re.findall(r"if kind == (\d+):\s+# (\w+)(?: (?:about|along) ([xyz]))?", source("examples", "encoded_eval.py"))
    assert sorted(int(i) for i, _, _ in branches) == sorted(k["id"] for k in KINDS)
    for kind_id, name, axis in branches:
        k = BY_NAME[name]
        assert int(kind_id) == k["id"], name
        assert axis in ("", k["axis"]), name


# (The property tests take their list from the table itself; these keep an order or a
# file of their own: the fingerprints hash in their list's order.)
@pytest.mark.parametrize("path", [("tests", "python", "test_geom_bounds.py"), ("tools", "result_hash.py")],
                         ids=["geom bounds tests", "result fingerprints"])
def test_every_list_of_kinds_names_each_kind_with_its_parameter_count(path):
    listed = dict(assigned(path, "KINDS"))
    assert listed == {name: len(k["params"]) for name, k in BY_NAME.items()}
