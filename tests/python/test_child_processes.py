"""What can only be seen from a process of its own: Ctrl-C during a long call, NumPy
failing to import when the first array result needs it, and sub-interpreters."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Builds a scene whose calls below run for a minute or more unless interrupted, however
# fast evaluation gets: a balanced union of 256 identical superquadrics (equal values
# everywhere, so no bound can leave one out: every point pays for all of them, pow calls
# and all), and a sphere measured at n = 400 (the quadrature visits all 400^3 cells).
SCENE = textwrap.dedent(
    """
    import array, sys, time
    import _geom

    s = _geom.SceneBuilder()
    level = [s.add_leaf("superquadric", [0.3, 0.4, 0.5, 3.0]) for _ in range(256)]
    while len(level) > 1:
        level = [s.add_union(level[i], level[i + 1]) for i in range(0, len(level), 2)]
    blobs = level[0]
    s.add_instance(blobs)
    sphere = s.add_leaf("sphere", [1.0])

    def points(n):
        if "numpy" in sys.modules:
            return sys.modules["numpy"].zeros((n, 3))
        rows = array.array("d", bytes(24 * n))
        return memoryview(rows).cast("B").cast("d", [n, 3])

    box = dict(lo=(-1.1, -1.1, -1.1), hi=(1.1, 1.1, 1.1), n=400)
    calls = {
        "eval": lambda: s.eval(points(2_000_000)),
        "eval_root": lambda: s.eval_root(blobs, points(2_000_000)),
        "eval_root_grad": lambda: s.eval_root_grad(blobs, points(1_000_000)),
        "bake": lambda: s.bake(blobs, (-1, -1, -1), (0.01, 0.01, 0.01), (128, 128, 128)),
        "body_properties": lambda: s.body_properties(sphere, **box),
        "principal_frame": lambda: s.principal_frame(sphere, **box),
    }
    """
)

INTERRUPTED_CALL = SCENE + textwrap.dedent(
    """
    if sys.argv[2] == "numpy":
        import numpy
    before = (s.num_nodes(), s.num_instances())
    call = calls[sys.argv[1]]
    print("ready", flush=True)
    start = time.monotonic()
    try:
        call()
        outcome = "returned"
    except BaseException as e:
        outcome = type(e).__name__
    print(outcome, time.monotonic() - start, (s.num_nodes(), s.num_instances()) == before,
          "numpy" in sys.modules, flush=True)
    """
)


def run_child(code, *args, env=None):
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=120, env=env)


# A job started in the background (`tools/test.sh &`, as some CI wrappers run it) inherits
# SIGINT ignored, and Python then leaves it ignored in every child. The child puts back the
# handler an interactive session has, so that the signal is a user's Ctrl-C there too.
CTRL_C_AS_IN_A_TERMINAL = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"


def interrupted(code, *args, delay=0.3):
    """Runs code in a child until it prints "ready", sends it SIGINT `delay` seconds later;
    returns what it printed after, its errors, and the seconds from the signal to its exit."""
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_AS_IN_A_TERMINAL + code, *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(delay)  # well inside the call
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=60)
        return out, err, time.monotonic() - sent
    finally:
        child.kill()
        child.wait()


@pytest.mark.parametrize("numpy_imported", ["numpy", "no-numpy"])
@pytest.mark.parametrize(
    "method", ["eval", "eval_root", "eval_root_grad", "bake", "body_properties", "principal_frame"]
)
def test_ctrl_c_interrupts_a_long_call_and_changes_nothing(method, numpy_imported):
    # Uninterrupted, every one of these calls runs for a minute or more.
    out, err, waited = interrupted(INTERRUPTED_CALL, method, numpy_imported)
    outcome, _, unchanged, numpy_loaded = out.split()
    assert outcome == "KeyboardInterrupt", err
    assert unchanged == "True"
    assert numpy_loaded == str(numpy_imported == "numpy"), "the interrupted call imported NumPy"
    assert waited < 20


# A lattice of 4 GB (1024^3 float32 samples) of one sphere: tens of seconds of sampling, and
# a result as large as the lattice, which is not filled before the first block is sampled.
HUGE_BAKE = textwrap.dedent(
    """
    import _geom

    s = _geom.SceneBuilder()
    ball = s.add_leaf("sphere", [1.0])
    print("ready", flush=True)
    try:
        s.bake(ball, (-1.0, -1.0, -1.0), (0.002, 0.002, 0.002), (1024, 1024, 1024))
        print("returned")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
    """
)


def test_ctrl_c_stops_a_4_gb_bake_before_it_completes():
    out, err, _ = interrupted(HUGE_BAKE)  # bench/bake_interrupt.py prints how soon
    assert out.strip() == "KeyboardInterrupt", err


# Each array-returning method once NumPy fails to import; the failure is printed by type.
UNIMPORTABLE_NUMPY = textwrap.dedent(
    """
    import array, sys
    import _geom

    class Refuse:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy" or name.startswith("numpy."):
                raise {error}("numpy")
            return None

    sys.meta_path.insert(0, Refuse())
    s = _geom.SceneBuilder()
    leaf = s.add_leaf("sphere", [1.0])
    s.add_instance(leaf)
    rows = memoryview(array.array("d", [0.5, 0.0, 0.0])).cast("B").cast("d", [1, 3])
    calls = {{
        "encode": lambda: s.encode(),
        "eval": lambda: s.eval(rows),
        "eval_root": lambda: s.eval_root(leaf, rows),
        "eval_root_grad": lambda: s.eval_root_grad(leaf, rows),
        "bake": lambda: s.bake(leaf, (0, 0, 0), (1, 1, 1), (2, 2, 2)),
        "body_properties": lambda: s.body_properties(leaf, (-1.1, -1.1, -1.1), (1.1, 1.1, 1.1), n=4),
    }}
    for name, call in calls.items():
        try:
            call()
            print(name, "returned")
        except BaseException as e:
            print(name, type(e).__name__)
    """
)


@pytest.mark.parametrize("error", ["ModuleNotFoundError", "KeyboardInterrupt", "ImportError"])
def test_a_failing_numpy_import_reaches_the_caller_unchanged(error):
    child = run_child(UNIMPORTABLE_NUMPY.format(error=error))
    assert child.returncode == 0, child.stderr
    outcomes = dict(line.split() for line in child.stdout.splitlines())
    assert outcomes == {
        name: error
        for name in ["encode", "eval", "eval_root", "eval_root_grad", "bake", "body_properties"]
    }


def test_numpy_shadowed_on_the_path_fails_as_its_import_does(tmp_path):
    (tmp_path / "numpy").mkdir()
    (tmp_path / "numpy" / "__init__.py").write_text("raise ModuleNotFoundError('no numpy here')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    code = textwrap.dedent(
        """
        import _geom
        s = _geom.SceneBuilder()
        s.add_leaf("sphere", [1.0])
        try:
            s.encode()
        except BaseException as e:
            print(type(e).__name__, e)
        """
    )
    child = run_child(code, env=env)
    assert child.stdout.strip() == "ModuleNotFoundError no numpy here", child.stderr


# Imports the module in a sub-interpreter of the given configuration, then uses the main
# interpreter's module: prints what the import did and whether the main one still works.
SUB_INTERPRETER = textwrap.dedent(
    """
    import sys
    import _geom

    old = _geom.SceneBuilder()
    old.add_leaf("sphere", [1.0])
    config = sys.argv[1]
    code = '''
    try:
        import _geom
        print("sub: imported", flush=True)
    except ImportError as e:
        print("sub: ImportError", e, flush=True)
    '''
    try:
        import _interpreters
        interp = _interpreters.create(_interpreters.new_config(config))
        _interpreters.exec(interp, code)
        _interpreters.destroy(interp)
    except ImportError:
        try:
            import _xxsubinterpreters as xi
        except ImportError:
            print("no sub-interpreters")
            sys.exit(0)
        if config != "legacy":
            print("no sub-interpreters")
            sys.exit(0)
        interp = xi.create()
        xi.run_string(interp, code)
        xi.destroy(interp)

    new = _geom.SceneBuilder()
    new.add_leaf("box", [1.0, 1.0, 1.0])
    old.add_union(0, 0)
    import numpy
    print("main:", old.num_nodes(), new.num_nodes(), old.eval_root(1, numpy.zeros((1, 3)))[0])
    """
)


@pytest.mark.parametrize("config", ["legacy", "isolated"])
def test_the_module_loads_only_in_the_main_interpreter(config):
    child = run_child(SUB_INTERPRETER, config)
    assert child.returncode == 0, child.stderr
    if child.stdout.strip() == "no sub-interpreters":
        pytest.skip(f"this Python cannot make a {config} sub-interpreter")
    sub, main = child.stdout.splitlines()
    # An isolated interpreter may be refused by Python itself, from what the module declares.
    assert sub == "sub: ImportError _geom loads only in the main interpreter" or (
        config == "isolated" and sub.startswith("sub: ImportError"))
    assert main == "main: 2 1 -1.0"
