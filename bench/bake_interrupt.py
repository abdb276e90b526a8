"""How soon Ctrl-C stops a large bake: a child process bakes a lattice of 4 GB (1024^3
float32 samples of a sphere), receives SIGINT 0.3 s into the call, and the time from the
signal to the child's KeyboardInterrupt is printed, run by run; and, for scale, how long
filling 4 GB with zeros takes on this machine (what the call used to do before its first
check for signals).

    .venv/bin/python bench/bake_interrupt.py [--runs 5]
"""

from __future__ import annotations

import argparse
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np

CHILD = textwrap.dedent(
    """
    import time
    import _geom

    s = _geom.SceneBuilder()
    ball = s.add_leaf("sphere", [1.0])
    print("ready", flush=True)
    try:
        s.bake(ball, (-1.0, -1.0, -1.0), (0.002, 0.002, 0.002), (1024, 1024, 1024))
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", time.monotonic(), flush=True)
    """
)


def one_run(delay: float) -> tuple[str, float]:
    child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE, text=True)
    assert child.stdout is not None
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        words = child.stdout.readline().split()
        return words[0], float(words[1]) - sent if len(words) > 1 else float("nan")
    finally:
        child.kill()
        child.wait()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--delay", type=float, default=0.3, help="seconds into the call")
    args = parser.parse_args()
    print(f"bake of 1024^3 float32 (4 GB), SIGINT {args.delay} s into the call")
    for run in range(args.runs):
        outcome, seconds = one_run(args.delay)
        print(f"  run {run + 1}: {outcome} {seconds * 1e3:.1f} ms after the signal", flush=True)
    start = time.perf_counter()
    filled = np.zeros(1024**3, np.float32)
    filled[:: 1024] = 0.0  # touch every page
    filled.fill(0.0)
    print(f"for scale: filling 4 GB with zeros takes {time.perf_counter() - start:.2f} s here")


if __name__ == "__main__":
    main()
