"""The examples in geom's docstrings run and show what they say, and every public function
and class of the package has one.

Examples that start worker processes stay under `if __name__ == "__main__":` (their result
in a comment), so they are read here but not run: the doctests see the module's own name."""

import doctest
import importlib
import inspect
import pkgutil

import pytest

import geom
import geom.dask

MODULES = ["geom", *sorted(f"geom.{m.name}" for m in pkgutil.iter_modules(geom.__path__))]
# What the examples of a module need beyond the package's own dependencies (its extras).
NEEDS = {"geom._meshes": ("skimage", "trimesh"), "geom._grid": ("xarray",), "geom.dask": ("dask",)}
# Type aliases: no docstring of their own can be attached to them.
ALIASES = {"__version__", "LeafKind", "RealPoints"}
PUBLIC = [getattr(geom, name) for name in geom.__all__ if name not in ALIASES] + [geom.dask.lattice, geom.dask.eval]


@pytest.mark.parametrize("name", MODULES)
def test_examples_show_what_they_print(name):
    for package in NEEDS.get(name, ()):
        pytest.importorskip(package)
    module = importlib.import_module(name)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report: list[str] = []
    for test in doctest.DocTestFinder().find(module, name):
        runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


@pytest.mark.parametrize("obj", PUBLIC, ids=lambda obj: obj.__qualname__)
def test_public_objects_have_examples(obj):
    doc = inspect.getdoc(obj) or ""
    assert "\nExamples\n--------\n" in doc, f"{obj.__qualname__}: no Examples section"
    assert doctest.DocTestParser().get_examples(doc), f"{obj.__qualname__}: its Examples section shows no example"
