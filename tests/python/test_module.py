"""The module's Python face: attributes, class behaviour, argument conversion, errors."""

import math
import re

import numpy as np
import pytest

import _geom
from _geom import SceneBuilder
from kind_rows import unknown_kind_message


def scene_with(n_nodes=1):
    s = SceneBuilder()
    for _ in range(n_nodes):
        s.add_leaf("sphere", [1.0])
    return s


def test_module_attributes():
    assert _geom.__doc__.startswith("Analytic-SDF scene authoring: SceneBuilder")
    assert re.fullmatch(r"\S+ \d+\.\d+\.\d+\.\d+  \S+", _geom.build_toolchain)
    assert SceneBuilder.__doc__.startswith("Authors an analytic constructive-solid-geometry")


def test_instances_have_no_dict_and_subclasses_work():
    s = SceneBuilder()
    with pytest.raises(AttributeError):
        s.anything = 1

    class Tank(SceneBuilder):
        pass

    t = Tank()
    leaf = t.add_leaf("sphere", [1.0])
    assert t.add_union(leaf, leaf) == 1
    assert t.add_instance(1) == 0
    assert (t.num_nodes(), t.num_instances()) == (2, 1)
    assert len(t.encode()) == 4


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        SceneBuilder(1)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda s: s.add_leaf("sphere", [1]), id="int-param"),
        pytest.param(lambda s: s.add_leaf("box", [1, 2, 3], scale=2), id="int-scale"),
        pytest.param(lambda s: s.add_leaf("box", np.array([1.0, 2.0, 3.0])), id="array-params"),
        pytest.param(lambda s: s.add_leaf("box", (), translation=np.array([0.0, 1.0, 2.0])), id="array-triple"),
        pytest.param(lambda s: s.add_leaf("sphere", [np.float32(0.5)], scale=np.float64(3)), id="numpy-scalars"),
        pytest.param(lambda s: s.add_leaf(kind="box", params=[1, 1, 1], scale=2), id="keywords"),
        pytest.param(lambda s: s.add_union(True, 0), id="bool-index"),
        pytest.param(lambda s: s.add_union(np.int64(0), np.int32(0)), id="numpy-index"),
        pytest.param(lambda s: s.add_instance(0, rotation=range(4)), id="range-quadruple"),
    ],
)
def test_accepted_arguments(call):
    s = scene_with(2)
    assert isinstance(call(s), int)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda s: s.add_leaf("box", [1], translation=(0, 0)), id="short-triple"),
        pytest.param(lambda s: s.add_leaf("box", [1], translation=(0, 0, 0, 0)), id="long-triple"),
        pytest.param(lambda s: s.add_leaf("box", "123"), id="str-params"),
        pytest.param(lambda s: s.add_leaf("box", b"123"), id="bytes-params"),
        pytest.param(lambda s: s.add_leaf("box", ["1"]), id="str-item"),
        pytest.param(lambda s: s.add_leaf(b"box", [1]), id="bytes-kind"),
        pytest.param(lambda s: s.add_leaf("box", None), id="none-params"),
        pytest.param(lambda s: s.add_leaf("box", [1], translation={0.0, 1.0, 2.0}), id="set-triple"),
        pytest.param(lambda s: s.add_leaf("box", [1], translation=(x for x in (0.0, 1.0, 2.0))), id="generator-triple"),
        pytest.param(lambda s: s.add_leaf("box", {1.0: 2.0}), id="dict-params"),
        pytest.param(lambda s: s.add_leaf("box", [1], scale="2"), id="str-scale"),
        pytest.param(lambda s: s.add_union(0.0, 0), id="float-index"),
        pytest.param(lambda s: s.add_union(2**31, 0), id="index-overflow"),
        pytest.param(lambda s: s.add_union(-(2**31) - 1, 0), id="index-underflow"),
        pytest.param(lambda s: s.add_instance(0, center=None), id="none-center"),
        pytest.param(lambda s: s.add_instance(0, material=1.5), id="float-material"),
        pytest.param(lambda s: s.add_leaf("sphere"), id="missing-params"),
    ],
)
def test_refused_arguments_raise_type_error_and_change_nothing(call):
    s = scene_with(2)
    with pytest.raises(TypeError):
        call(s)
    assert (s.num_nodes(), s.num_instances()) == (2, 0)


def test_rendered_signature_and_docstring():
    doc = SceneBuilder.add_leaf.__doc__
    assert doc.startswith(
        "add_leaf(self, kind: str, params: collections.abc.Sequence[float], "
        "translation: collections.abc.Sequence[float] = [0.0, 0.0, 0.0], "
        "rotation: collections.abc.Sequence[float] = [0.0, 0.0, 0.0, 1.0], "
        "scale: float = 1.0) -> int\n\nAdd a leaf primitive; returns its node index."
    )
    assert "center: collections.abc.Sequence[float] = [nan, nan, nan], material: int = -1) -> int" in (
        SceneBuilder.add_instance.__doc__
    )
    assert SceneBuilder.add_difference.__doc__.endswith("-> int\n\na minus b.")
    assert SceneBuilder.encode.__doc__.startswith("encode(self) -> tuple\n\n")


def test_method_table_order():
    names = [n for n in vars(SceneBuilder) if not n.startswith("_") or n == "__init__"]
    order = [
        "__init__", "add_leaf", "add_union", "add_intersection", "add_difference",
        "add_reframed", "principal_frame", "add_instance", "encode", "eval", "eval_root",
        "eval_root_grad", "bake", "body_properties", "num_nodes", "num_instances",
    ]
    assert names == order


def test_nan_default_centre_is_three_nans():
    s = scene_with()
    s.add_instance(0)
    centre = s.encode()[3][14:17]
    assert all(math.isnan(c) for c in centre)


class Wrapping:
    """A sequence whose __getitem__ never raises IndexError (it wraps indices round), as
    many user classes do: only its length says where it ends. Reading it far past that
    length fails loudly instead of running on."""

    def __init__(self, items):
        self.items = list(items)
        self.reads = 0

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        self.reads += 1
        if self.reads > 100:
            raise RuntimeError("read far past the reported length")
        return self.items[i % len(self.items)]


def test_sequences_are_read_by_the_length_they_report():
    s = SceneBuilder()
    leaf = s.add_leaf("box", Wrapping([1, 2, 3]), translation=Wrapping([4, 5, 6]),
                      rotation=Wrapping([0, 0, 0, 1]))
    node_reals = s.encode()[1]
    assert list(node_reals[:16]) == [1, 2, 3, 0, 0, 0, 0, 0, 4, 5, 6, 0, 0, 0, 1, 1]
    s.add_instance(leaf, center=Wrapping([0, 0, 0]), lin_vel=Wrapping([1, 1, 1]))
    lattice = s.bake(leaf, Wrapping([-1, -1, -1]), Wrapping([1, 1, 1]), Wrapping([3, 3, 3]))
    assert lattice.shape == (27,)
    p = s.body_properties(leaf, Wrapping([3, 3, 3]), Wrapping([5, 7, 9]), n=4)
    assert p["volume"] == pytest.approx(48.0)
    with pytest.raises(TypeError):
        s.add_leaf("box", [1], translation=Wrapping([1, 2]))


class Raising:
    """Raises `error` from one special method and behaves as a number or a sequence."""

    def __init__(self, method, error):
        self.method, self.error = method, error

    def _maybe(self, method):
        if method == self.method:
            raise self.error

    def __float__(self):
        self._maybe("__float__")
        return 1.0

    def __index__(self):
        self._maybe("__index__")
        return 0

    def __len__(self):
        self._maybe("__len__")
        return 3

    def __getitem__(self, i):
        self._maybe("__getitem__")
        if i >= 3:
            raise IndexError(i)
        return 1.0


# (call with the raising object in one argument, the special method it goes through)
RAISING_ARGUMENTS = [
    pytest.param(lambda s, x: s.add_leaf("sphere", [1.0], scale=x), "__float__", id="scale"),
    pytest.param(lambda s, x: s.add_leaf("sphere", [x]), "__float__", id="params-item"),
    pytest.param(lambda s, x: s.add_leaf("sphere", x), "__len__", id="params-len"),
    pytest.param(lambda s, x: s.add_leaf("sphere", x), "__getitem__", id="params-getitem"),
    pytest.param(lambda s, x: s.add_union(x, 0), "__index__", id="index"),
    pytest.param(lambda s, x: s.add_union(0, 0, translation=x), "__len__", id="triple-len"),
    pytest.param(lambda s, x: s.add_instance(0, rotation=(0, 0, 0, x)), "__float__", id="quadruple-item"),
    pytest.param(lambda s, x: s.bake(0, (0, 0, 0), (1, 1, 1), (2, 2, x)), "__index__", id="dims-item"),
    pytest.param(lambda s, x: s.body_properties(0, (-1, -1, -1), (1, 1, 1), n=x), "__index__", id="n"),
    # A later argument that is refused does not hide the error of an earlier one.
    pytest.param(lambda s, x: s.add_leaf("sphere", [x], translation=(0, 0)), "__float__", id="then-refused"),
]


@pytest.mark.parametrize("call, method", RAISING_ARGUMENTS)
@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
def test_interrupts_and_memory_errors_in_a_conversion_propagate(call, method, error):
    s = scene_with(1)
    before = [a.tobytes() for a in s.encode()]
    with pytest.raises(error):
        call(s, Raising(method, error("from the argument")))
    assert [a.tobytes() for a in s.encode()] == before


@pytest.mark.parametrize("call, method", RAISING_ARGUMENTS)
def test_other_errors_in_a_conversion_refuse_the_argument(call, method):
    s = scene_with(1)
    before = [a.tobytes() for a in s.encode()]
    with pytest.raises(TypeError):
        call(s, Raising(method, ValueError("from the argument")))
    assert [a.tobytes() for a in s.encode()] == before


@pytest.mark.parametrize("name", ["sphere\x00", "\x00", "box\x00tail", "sph\u00e8re"])
def test_unknown_kind_message_quotes_the_whole_name(name):
    with pytest.raises(ValueError) as raised:
        SceneBuilder().add_leaf(name, [1.0])
    assert str(raised.value) == unknown_kind_message(name)
