"""The accuracy of body_properties as a picture: docs/convergence.png.

Runs `geom_body --convergence` (tests/cpp/body_accuracy_test.cpp: solids with closed-form
volume, centre of mass and inertia, measured at n = 8 ... 256), or reads the CSV such a
run wrote, and draws, per solid, the relative error against n on log-log axes with n^-2
and n^-3 guide slopes, and the error against the processor seconds of the call. Prints
the accuracy table of docs/accuracy.md from the same figures.

    python bench/convergence.py                       # runs build/cpp/geom_body
    python bench/convergence.py --max-n 128           # leaves out n = 256 (minutes per solid)
    python bench/convergence.py --csv run.csv         # draws from an earlier run's CSV

Needs matplotlib (the package's `demo` extra).
"""

import argparse
import csv
import os
import subprocess
import sys
import tempfile
from collections import defaultdict

# geom_body's solid names, as the accuracy page's table names them.
README_NAMES = {
    "torus (tilted)": "torus (tilted, tube radius 3.5 cells)",
    "two disjoint spheres": "two disjoint spheres (CSG)",
    "box minus sphere": "box minus sphere (CSG)",
}
# Solids whose surface has edges: they converge as n^-2 and are drawn dashed.
EDGED = {"box (aligned)", "box (turned, moved)", "cone frustum", "tube", "box minus sphere"}


def run(body, max_n):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "convergence.csv")
        command = [body, "--convergence", f"--csv={path}"] + ([f"--max-n={max_n}"] if max_n else [])
        print("running " + " ".join(command), file=sys.stderr)
        subprocess.run(command, check=True, stdout=sys.stderr)
        return read(path)


def read(path):
    """({solid: [(n, worst relative error, seconds)]}, {solid: bound at n=32}), solids in the
    order of the run."""
    table, bounds = defaultdict(list), {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f):
            table[row["solid"]].append((int(row["n"]), float(row["worst"]), float(row["seconds"])))
            bounds[row["solid"]] = float(row["bound"])
    return dict(table), bounds


def short(bound):
    """3e-04 rather than 3.0e-04, 1.5e-03 as it is."""
    text = f"{bound:.1e}"
    return text.replace(".0e", "e")


def markdown(table, bounds):
    ns = sorted({n for rows in table.values() for n, _, _ in rows})
    head = ("| solid | " + " | ".join(f"n={n}" for n in ns)
            + f" | bound at n=32 | CPU s, n=32 | CPU s, n={ns[-1]} |")
    lines = [head, "|" + "---|" * (len(ns) + 4)]
    for solid, rows in table.items():
        error = {n: e for n, e, _ in rows}
        seconds = {n: t for n, _, t in rows}
        cells = [f"{error[n]:.1e}" if n in error else "" for n in ns]
        at_defaults = f"{seconds[32]:.2g}" if 32 in seconds else "-"
        lines.append(f"| {README_NAMES.get(solid, solid)} | " + " | ".join(cells)
                     + f" | {short(bounds[solid])} | {at_defaults} | {seconds[ns[-1]]:.3g} |")
    return "\n".join(lines)


def draw(table, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (by_n, by_time) = plt.subplots(1, 2, figsize=(12, 5.4))
    colours = list(plt.get_cmap("tab10").colors) + ["black"]
    for i, (solid, rows) in enumerate(table.items()):
        ns, errors, seconds = zip(*rows)
        style = dict(color=colours[i % len(colours)], marker="os^vD<>ph*X"[i % 11],
                     markersize=4.5, lw=1.4, ls="--" if solid in EDGED else "-")
        by_n.loglog(ns, errors, label=README_NAMES.get(solid, solid), **style)
        by_time.loglog(seconds, errors, **style)

    all_n = sorted({n for rows in table.values() for n, _, _ in rows})
    lo, hi = all_n[0], all_n[-1]
    # Guide slopes over two doublings each, where no solid's line runs: n^-2 above them all
    # towards large n, n^-3 below them all at small n.
    for power, first, start in ((2, max(lo, hi // 4), 2e-2), (3, lo, 2e-5)):
        ends = [first, 4 * first]
        values = [start, start * 4.0**-power]
        by_n.loglog(ends, values, color="0.25", lw=2.2, ls=(0, (1, 1.5)))
        by_n.text(ends[1] * 1.08, values[1], f"$n^{{-{power}}}$", color="0.2", va="center", fontsize=11)
    by_n.set_xticks(all_n, [str(n) for n in all_n])
    by_n.minorticks_off()
    by_n.set_xlim(lo / 1.15, hi * 1.6)
    by_n.set_xlabel("n (cells along the longest side of the box)")
    by_n.set_ylabel("relative error (worst of volume, centre of mass, inertia)")
    by_n.set_title("error against n (solid lines: smooth, dashed: with edges)", fontsize=10.5)
    by_n.grid(True, which="major", alpha=0.3)
    by_time.set_xlabel("processor seconds per body_properties call")
    by_time.set_title("error against cost", fontsize=10.5)
    by_time.grid(True, which="major", alpha=0.3)
    by_time.sharey(by_n)
    fig.legend(loc="lower center", ncol=4, fontsize=8.5, frameon=False)
    fig.suptitle("accuracy of body_properties (order 5, nseg 8) on solids with closed-form properties",
                 fontsize=12)
    fig.subplots_adjust(left=0.08, right=0.98, top=0.9, bottom=0.27, wspace=0.22)
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    fig.savefig(path, dpi=100)
    print(f"drew {len(table)} solids -> {path} ({os.path.getsize(path) / 1e3:.0f} kB)", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--body", default=os.path.join("build", "cpp", "geom_body"), help="geom_body executable")
    parser.add_argument("--max-n", type=int, help="largest n to run (default: all, up to 256)")
    parser.add_argument("--csv", help="draw from this CSV of an earlier `geom_body --convergence --csv=FILE`")
    parser.add_argument("--out", default=os.path.join("docs", "convergence.png"), help="image path")
    args = parser.parse_args()
    table, bounds = read(args.csv) if args.csv else run(args.body, args.max_n)
    draw(table, args.out)
    print(markdown(table, bounds))


if __name__ == "__main__":
    main()
