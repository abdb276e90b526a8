"""Types that checkers see: the installed stub of _geom matches the module (stubtest), mypy
finds it and its precise types, and mypy --strict passes on the package and the examples."""

import os
import pathlib
import subprocess
import sys
import typing

import pytest

import geom
from geom import _kinds

pytest.importorskip("mypy")
REPO = pathlib.Path(__file__).resolve().parents[2]
CONFIG = str(REPO / "pyproject.toml")


def mypy(*args, cwd):
    env = dict(os.environ, MYPY_CACHE_DIR=str(cwd / ".mypy_cache"))
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, cwd=cwd, env=env,
                          timeout=600)


def test_stubtest_finds_the_stub_equal_to_the_module(tmp_path):
    run = mypy("mypy.stubtest", "_geom", cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_mypy_sees_the_precise_types(tmp_path):
    (tmp_path / "use.py").write_text(
        "import numpy as np\nimport _geom\n"
        "s = _geom.SceneBuilder()\nr = s.add_leaf('sphere', [1.0])\n"
        "reveal_type(s.encode())\nreveal_type(s.eval_root_grad(r, np.zeros((2, 3), np.float32)))\n"
        "reveal_type(s.body_properties(r, (-1, -1, -1), (1, 1, 1))['inertia_tensor'])\n"
        "s.add_leaf('spere', [1.0])\n")
    run = mypy("mypy", "--strict", "use.py", cwd=tmp_path)
    out = run.stdout
    revealed = {int(line.split(":")[1]): line for line in out.splitlines() if "Revealed type" in line}
    assert "Cannot find implementation or library stub" not in out
    assert revealed[5].count("numpy.ndarray") == 4 and "tuple[" in revealed[5]  # encode: four arrays
    assert revealed[6].count("numpy.ndarray") == 2 and "float64" in revealed[6]  # values, gradients
    assert 'Revealed type is "numpy.ndarray' in revealed[7] and "float64" in revealed[7]
    assert 'use.py:8: error: Argument 1 to "add_leaf" of "SceneBuilder" has incompatible type' in out
    assert out.count("error:") == 1, out


def test_mypy_strict_passes_on_the_package_and_the_examples(tmp_path):
    run = mypy("mypy", "--config-file", CONFIG, str(REPO / "geom"), str(REPO / "examples"), cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_the_kind_names_of_the_types_are_the_table_s():
    assert sorted(typing.get_args(geom.LeafKind)) == sorted(k.name for k in _kinds.KINDS.values())
