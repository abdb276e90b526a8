"""Property tests: arbitrary Python objects for every argument of every method, and a
state machine that interleaves all sixteen methods against a model of the counts."""

import warnings

import numpy as np
import pytest
from hypothesis import given, note
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

import kind_rows
from _geom import SceneBuilder

# What a call may raise when its arguments are wrong (the objects below never raise
# KeyboardInterrupt, SystemExit or MemoryError themselves).
DOCUMENTED = (TypeError, ValueError, IndexError, RuntimeError, MemoryError)

KINDS = [k["name"] for k in kind_rows.KINDS]  # (in the core table's order)


class Odd:
    """User objects that numbers and sequences are made of: some convert, some refuse."""

    def __init__(self, length, value, fail):
        self.length, self.value, self.fail = length, value, fail

    def __len__(self):
        if self.fail == "__len__":
            raise ValueError("no length")
        return self.length

    def __getitem__(self, i):
        if self.fail == "__getitem__":
            raise LookupError("no items")
        return self.value  # never IndexError: only the length says where it ends

    def __float__(self):
        if self.fail == "__float__":
            raise ArithmeticError("no float")
        return float(self.value)

    def __index__(self):
        if self.fail == "__index__":
            raise OverflowError("no index")
        return int(self.value)

    def __repr__(self):
        return f"Odd({self.length}, {self.value}, {self.fail})"


def odd_objects(values):
    return st.builds(Odd, st.integers(0, 6), values,
                     st.sampled_from([None, "__len__", "__getitem__", "__float__", "__index__"]))


DTYPES = ["float64", "float32", "float16", ">f8", "<f4", "int8", "uint16", ">i4", "bool",
          "complex128", "longdouble", "object", "U3", "datetime64[s]"]


def any_array(max_side=6, small=False):
    elements = st.integers(-4, 12) if small else None
    return hnp.arrays(
        dtype=st.sampled_from(["int64", "int32", ">i4"]) if small else st.sampled_from(DTYPES),
        shape=hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=max_side),
        elements=elements,
    )


def anything(small=False):
    """Arbitrary argument objects; `small` keeps integers small where they set a cost
    (quadrature cells, lattice sizes)."""
    ints = st.integers(-4, 12) if small else st.one_of(
        st.integers(), st.sampled_from([2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**63]))
    scalars = st.one_of(st.none(), st.booleans(), ints, st.floats(), st.complex_numbers(),
                        st.text(max_size=8), st.binary(max_size=8), odd_objects(ints))
    items = st.one_of(scalars, odd_objects(ints))
    return st.one_of(
        scalars,
        st.lists(items, max_size=6),
        st.lists(items, max_size=6).map(tuple),
        st.sets(st.integers(-4, 12), max_size=4),
        st.dictionaries(st.integers(0, 3), st.floats(), max_size=3),
        st.builds(range, st.integers(-3, 6)),
        any_array(small=small),
        st.just(object()),
    )


def maybe(valid, small=False):
    return st.one_of(valid, anything(small))


reals = st.floats(allow_nan=True, allow_infinity=True)
triples = st.tuples(reals, reals, reals)
quads = st.tuples(reals, reals, reals, reals)
points = hnp.arrays(np.float64, st.tuples(st.integers(0, 20), st.just(3)),
                    elements=st.floats(-2, 2))
indices = st.integers(-2, 5)

# Per method, its parameters and what each may be: valid values or anything at all.
SIGNATURES = {
    "add_leaf": dict(kind=maybe(st.sampled_from(KINDS)), params=maybe(st.lists(reals, max_size=10)),
                     translation=maybe(triples), rotation=maybe(quads), scale=maybe(reals)),
    "add_union": dict(a=maybe(indices), b=maybe(indices), translation=maybe(triples)),
    "add_intersection": dict(a=maybe(indices), b=maybe(indices), rotation=maybe(quads)),
    "add_difference": dict(a=maybe(indices), b=maybe(indices), scale=maybe(reals)),
    "add_reframed": dict(root=maybe(indices), translation=maybe(triples), rotation=maybe(quads),
                         scale=maybe(reals)),
    "principal_frame": dict(root=maybe(indices), lo=maybe(st.just((-1.5, -1.5, -1.5))),
                            hi=maybe(st.just((1.5, 1.5, 1.5))), n=maybe(st.integers(1, 3), small=True),
                            order=maybe(st.integers(-2, 9)), nseg=maybe(st.integers(-2, 70))),
    "add_instance": dict(root=maybe(indices), translation=maybe(triples), rotation=maybe(quads),
                         scale=maybe(reals), lin_vel=maybe(triples), ang_vel=maybe(triples),
                         center=maybe(triples), material=maybe(st.integers(-(2**31), 2**31 - 1))),
    "encode": dict(),
    "eval": dict(points=maybe(points)),
    "eval_root": dict(root=maybe(indices), points=maybe(points)),
    "eval_root_grad": dict(root=maybe(indices), points=maybe(points)),
    "bake": dict(root=maybe(indices), origin=maybe(triples), spacing=maybe(triples),
                 dims=maybe(st.tuples(*[st.integers(-1, 6)] * 3), small=True)),
    "body_properties": dict(root=maybe(indices), lo=maybe(st.just((-1.5, -1.5, -1.5))),
                            hi=maybe(st.just((1.5, 1.5, 1.5))), n=maybe(st.integers(1, 3), small=True),
                            order=maybe(st.integers(-2, 9)), nseg=maybe(st.integers(-2, 70)),
                            density=maybe(reals)),
    "num_nodes": dict(),
    "num_instances": dict(),
}


def small_scene():
    s = SceneBuilder()
    a = s.add_leaf("sphere", [1.0])
    b = s.add_leaf("box", [0.5, 0.6, 0.7], translation=(0.3, 0.0, 0.0))
    s.add_instance(s.add_union(a, b))
    return s


def encoded(s):
    return [a.tobytes() for a in s.encode()]


@pytest.mark.parametrize("method", list(SIGNATURES))
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_any_arguments_give_a_result_or_a_documented_error(method):
    @given(st.fixed_dictionaries(SIGNATURES[method]))
    def check(arguments):
        s = small_scene()
        before = encoded(s)
        try:
            getattr(s, method)(**arguments)
        except DOCUMENTED:
            assert encoded(s) == before, "a failed call changed the builder"

    check()


def results_bits(result):
    """A result as bytes, NaNs included, so that repeated calls compare bit for bit."""
    if isinstance(result, np.ndarray):
        return (result.dtype.str, result.shape, result.tobytes())
    if isinstance(result, (tuple, list)):
        return tuple(results_bits(r) for r in result)
    if isinstance(result, dict):
        return tuple((k, results_bits(v)) for k, v in result.items())
    if isinstance(result, float):
        return np.float64(result).tobytes()
    return result


class Session(RuleBasedStateMachine):
    """Valid and invalid calls of all sixteen methods, one builder, a model of its counts."""

    @initialize()
    def start(self):
        self.s = SceneBuilder()
        self.nodes = 0
        self.instances = 0

    def reachable(self, root):
        """Number of distinct nodes of root's subtree (what a deep copy appends)."""
        node_ints = self.s.encode()[0]
        seen, stack = set(), [root]
        while stack:
            i = stack.pop()
            if i in seen:
                continue
            seen.add(i)
            if node_ints[3 * i] >= 32:
                stack += [int(node_ints[3 * i + 1]), int(node_ints[3 * i + 2])]
        return len(seen)

    def adding(self, call, nodes=0, instances=0):
        """Runs an adding call: on success the arrays grow by exactly what it appends and
        keep every earlier bit; on failure nothing changes."""
        before = encoded(self.s)
        try:
            index = call()
        except DOCUMENTED as e:
            note(f"refused: {e!r}")
            assert encoded(self.s) == before
            return
        after = encoded(self.s)
        strides = [3 * 4 * nodes, 16 * 8 * nodes, 2 * 4 * instances, 18 * 8 * instances]
        for old, new, grown in zip(before, after, strides):
            assert new[: len(old)] == old
            assert len(new) - len(old) == grown
        first = self.instances if instances else self.nodes
        assert first <= index < first + max(nodes, instances)
        self.nodes += nodes
        self.instances += instances

    def reading(self, call):
        """Runs a reading call twice: it writes nothing, and repeats its bits."""
        before = encoded(self.s)
        outcomes = []
        for _ in range(2):
            try:
                outcomes.append(results_bits(call()))
            except DOCUMENTED as e:
                outcomes.append((type(e), str(e)))
        assert encoded(self.s) == before
        assert outcomes[0] == outcomes[1]

    def valid_root(self, root):
        return 0 <= root < self.nodes

    @rule(kind=st.sampled_from(KINDS + ["Sphere", "grid", "sphere\x00"]),
          params=st.one_of(st.lists(reals, max_size=10), st.none()),
          translation=st.one_of(triples, st.tuples(reals, reals)), scale=reals)
    def add_leaf(self, kind, params, translation, scale):
        valid = kind in KINDS and params is not None and len(translation) == 3
        self.adding(lambda: self.s.add_leaf(kind, params, translation, scale=scale), nodes=int(valid))

    @rule(method=st.sampled_from(["add_union", "add_intersection", "add_difference"]),
          a=indices, b=indices, rotation=st.one_of(quads, st.just(None)))
    def add_csg(self, method, a, b, rotation):
        valid = self.valid_root(a) and self.valid_root(b) and rotation is not None
        self.adding(lambda: getattr(self.s, method)(a, b, rotation=rotation), nodes=int(valid))

    @rule(root=indices, translation=triples, scale=reals)
    def add_reframed(self, root, translation, scale):
        copied = self.reachable(root) if self.valid_root(root) else 0
        self.adding(lambda: self.s.add_reframed(root, translation, scale=scale), nodes=copied)

    @rule(root=indices, half=st.sampled_from([0.0, 0.5, 1.5, 3.0]), n=st.integers(0, 3))
    def principal_frame(self, root, half, n):
        copied = self.reachable(root) if self.valid_root(root) else 0
        before = self.s.num_nodes()
        box = ((-half, -half, -half), (half, half, half))
        # Whether the solid has volume in the box is for the call to find out.
        try:
            probe = SceneBuilder.body_properties(self.s, root, *box, n=max(n, 1))
            measurable = n >= 1 and probe["volume"] > 0
        except DOCUMENTED:
            measurable = False
        self.adding(lambda: self.s.principal_frame(root, *box, n=n), nodes=copied if measurable else 0)
        assert self.s.num_nodes() in (before, before + copied)

    @rule(root=indices, center=st.one_of(triples, st.none()), material=st.integers(-(2**31), 2**31 - 1))
    def add_instance(self, root, center, material):
        valid = self.valid_root(root) and center is not None
        self.adding(lambda: self.s.add_instance(root, center=center, material=material),
                    instances=int(valid))

    @rule(args=st.lists(st.integers(), max_size=2))
    def construct(self, args):
        before = encoded(self.s)
        if args:
            with pytest.raises(TypeError):
                SceneBuilder(*args)
        else:
            fresh = SceneBuilder()
            assert (fresh.num_nodes(), fresh.num_instances()) == (0, 0)
            assert [len(a) for a in fresh.encode()] == [0, 0, 0, 0]
        with warnings.catch_warnings(), pytest.raises(TypeError):
            warnings.simplefilter("ignore", RuntimeWarning)
            self.s.__init__()  # an initialised builder is never initialised again
        assert encoded(self.s) == before

    @rule()
    def encode(self):
        self.reading(self.s.encode)

    @rule(p=points)
    def eval(self, p):
        self.reading(lambda: self.s.eval(p))

    @rule(root=indices, p=st.one_of(points, st.just(None)), grad=st.booleans())
    def eval_root(self, root, p, grad):
        method = self.s.eval_root_grad if grad else self.s.eval_root
        self.reading(lambda: method(root, p))

    @rule(root=indices, dims=st.tuples(*[st.integers(1, 5)] * 3), spacing=triples)
    def bake(self, root, dims, spacing):
        self.reading(lambda: self.s.bake(root, (-1.0, -1.0, -1.0), spacing, dims))

    @rule(root=indices, half=st.sampled_from([0.0, 0.5, 1.5]), n=st.integers(0, 3), density=reals)
    def body_properties(self, root, half, n, density):
        self.reading(lambda: self.s.body_properties(root, (-half,) * 3, (half,) * 3, n=n, density=density))

    @rule()
    def counts(self):
        self.reading(lambda: (self.s.num_nodes(), self.s.num_instances()))

    @invariant()
    def counts_follow_the_model(self):
        if hasattr(self, "s"):
            assert (self.s.num_nodes(), self.s.num_instances()) == (self.nodes, self.instances)
            lengths = [len(a) for a in self.s.encode()]
            assert lengths == [3 * self.nodes, 16 * self.nodes, 2 * self.instances, 18 * self.instances]


TestSession = pytest.mark.filterwarnings("ignore::DeprecationWarning")(Session.TestCase)
