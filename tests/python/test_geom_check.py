"""geom.check: each of the silent mistakes a builder accepts is found, with where it is and
how to fix it; the demo's scene has none; warn=True turns findings into warnings; the
builder is only read."""

import math
import subprocess
import sys
import warnings

import numpy as np
import pytest

import geom
from _geom import SceneBuilder


def mistakes():
    """A scene holding every mistake, and per mistake (code, where) of the finding expected."""
    s = SceneBuilder()
    expected = []

    def leaf(code, kind, params, **placement):
        i = s.add_leaf(kind, params, **placement)
        expected.append((code, f"node {i}"))
        return i

    tube = s.add_leaf("hollow_cylinder", [0.05, 1.0, 0.01])
    chain = tube
    for _ in range(16):
        chain = s.add_union(chain, tube)
    expected.append(("too-deep", f"node {chain}"))
    s.add_instance(chain)
    expected.append(("fails", "instance 0"))
    leaf("quaternion", "sphere", [1.0], rotation=(0.0, 0.0, 1.0, 1.0))
    leaf("size", "superquadric", [1.0, 1.0, 1.0])  # e = 0: fills all space
    leaf("size", "box", [1.0, 1.0])  # hz = 0: empty
    leaf("not-finite", "sphere", [math.nan])
    leaf("size", "capsule", [-0.1, 0.5])
    leaf("scale", "sphere", [1.0], scale=0.0)
    leaf("scale", "sphere", [1.0], scale=-2.0)
    leaf("not-finite", "sphere", [1.0], translation=(math.inf, 0.0, 0.0))
    leaf("degenerate", "hollow_cylinder", [0.5, 1.0, 0.5])  # bore closes
    leaf("degenerate", "hollow_cylinder_shell", [0.5, 0.0, 1.0])
    leaf("degenerate", "torus", [0.2, 0.5])
    leaf("degenerate", "superquadric", [0.5, 0.4, 0.3, 0.7])
    leaf("degenerate", "superquadric", [0.5, 0.4, 0.3, 60.0])
    leaf("degenerate", "cone", [1e-3, 5e-4, 1e-3])  # a small cone: central differences too coarse
    leaf("degenerate", "cone", [0.0, 0.0, 1.0])  # both radii 0: encloses nothing
    ball = s.add_leaf("sphere", [1.0])
    s.add_instance(ball, rotation=(0.1, 0.0, 0.0, 1.0))
    expected.append(("quaternion", "instance 1"))
    s.add_instance(ball, scale=-1.0)
    expected.append(("scale", "instance 2"))
    leaf("scale", "sphere", [1.0], scale=5e-324)  # 1 / scale overflows: the leaf vanishes
    leaf("degenerate", "ellipsoid", [2e154, 1.0, 1.0])  # rx^2 overflows: inside along the x axis
    far = leaf("degenerate", "superquadric", [1.0, 1.0, 1.0, 5e-324])  # e < 1, and its gradient underflows
    expected.append(("degenerate", f"node {far}"))
    return s, expected


def test_finds_each_mistake_where_it_is_and_nothing_else():
    s, expected = mistakes()
    found = geom.check(s)
    assert sorted((f.code, f.where) for f in found) == sorted(expected)
    for f in found:
        assert f.problem and f.fix and str(f).startswith(f.where)
        assert (f.node is None) != (f.instance is None)


@pytest.mark.parametrize("where, words", [
    ("node 16", ["17 nodes deep", "union_all"]),
    ("instance 0", ["places node 16", "1e9"]),
    ("node 18", ["e is zero", "takes 4 parameters"]),
    ("node 19", ["hz is zero", "takes 3 parameters"]),
    ("node 17", ["length 1.41421356237", "divide the quaternion by its length"]),
])
def test_findings_say_what_is_wrong_and_how_to_fix_it(where, words):
    s, _ = mistakes()
    text = " ".join(str(f) for f in geom.check(s) if f.where == where)
    for word in words:
        assert word in text


def test_the_demo_scene_and_a_balanced_bed_have_no_findings():
    sys.path.insert(0, str(__import__("pathlib").Path(__file__).parents[2] / "examples"))
    import demo

    s, _ = demo.build_tank()
    assert geom.check(s) == []
    bed = SceneBuilder()
    parts = [bed.add_leaf("ellipsoid", [0.3, 0.2, 0.1], translation=(i, 0.0, 0.0)) for i in range(2000)]
    bed.add_instance(geom.union_all(bed, parts))
    assert geom.check(bed) == []


def test_check_only_reads_the_builder():
    s, _ = mistakes()
    before = s.encode()
    geom.check(s)
    assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(before, s.encode()))


def test_warn_issues_each_finding_as_a_scene_warning():
    s, expected = mistakes()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        geom.check(s, warn=True)
    assert len(caught) == len(expected)
    assert all(issubclass(w.category, geom.SceneWarning) for w in caught)
    assert issubclass(geom.SceneWarning, geom.GeomWarning) and issubclass(geom.GeomWarning, UserWarning)


def test_minus_w_error_turns_the_first_finding_into_an_exception():
    code = ("import _geom, geom\ns = _geom.SceneBuilder()\ns.add_leaf('box', [1.0, 1.0])\n"
            "geom.check(s, warn=True)\nprint('not reached')")
    run = subprocess.run([sys.executable, "-W", "error", "-c", code],
                         capture_output=True, text=True)
    assert run.returncode != 0 and "SceneWarning: node 0" in run.stderr and "not reached" not in run.stdout


@pytest.mark.parametrize("build, where", [
    (lambda s: s.add_leaf("sphere", [1.0], scale=5e-324), "node 0"),  # 1 / scale is infinite
    (lambda s: s.add_union(s.add_leaf("sphere", [1.0], scale=1e-200), 0, scale=1e-200), "node 1"),  # 1e-400
    (lambda s: s.add_instance(s.add_leaf("sphere", [1e-300]), scale=1e-10), "instance 0"),
    (lambda s: s.add_leaf("sphere", [1.0], scale=1e-300), None),  # small, but its values keep their digits
], ids=["reciprocal overflows", "scales multiply below normal", "instance", "small but normal"])
def test_a_scale_so_small_that_the_subtree_vanishes_is_found(build, where):
    s = SceneBuilder()
    build(s)
    s.add_instance(0)
    found = [f.where for f in geom.check(s) if f.code == "scale"]
    assert found == ([where] if where else [])
    if where == "node 0":
        assert not s.eval_root(0, np.array([[0.0, 0.0, 0.0], [1e-330, 0.0, 0.0]])).min() < 0  # not even its centre


def test_a_scene_without_instances_is_found_last():
    s = SceneBuilder()
    s.add_leaf("box", [1.0, 1.0])  # hz = 0
    found = geom.check(s)
    assert [f.code for f in found] == ["size", "no-instances"]
    last = found[-1]
    assert last.where == "the scene" and last.node is None and last.instance is None
    assert "1e9" in last.problem and "add_instance" in last.fix
    assert (s.eval(np.zeros((1, 3))) == 1e9).all()
    s.add_instance(0)
    assert "no-instances" not in [f.code for f in geom.check(s)]
