"""The nine leaf kinds: one row each, with the parameters the kind reads, how far its solid
reaches in its own frame, and the parameters that make it degenerate.

The reach follows the formulas of sdf/leaves/formulas.h: it is where a value can be negative
(strictly: zero and NaN are outside), parameters of any sign included.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass

Extent = tuple[float, float, float]
# Shortest length of a cone, ellipsoid or superquadric (in its own units) below which the
# fixed central-difference step of 1e-4 of its gradient is more than 1 % of the part.
SMALL_PART = 1e-2
# A superquadric's arithmetic overflows (pow and the squared gradient terms reach infinity)
# beyond DBL_MAX^(1/e) semi-axes from its centre, and its value is then -min(radii): inside.
# That far field is reported, and refused by bounds, when it lies within this many semi-axes.
FAR_FIELD = 1e9
_DBL_MAX = 1.7976931348623157e308
# Sizes beyond which a squared term of the ellipsoid or of the superquadric's gradient may
# underflow to 0 (or a radius's square overflow) just outside the leaf: 2^510, so that
# (1 / size)^2 stays a normal double.
HUGE = 2.0**510
# Rounding of a formula, as a multiple of the magnitudes it works on: a few operations of
# relative error 2^-53 each, with room to spare.
_ROUNDING = 2.0**-48


class Unbounded(Exception):
    """The leaf's solid reaches infinitely far (or far beyond the reach asked about)."""


@dataclass(frozen=True)
class Kind:
    id: int
    name: str
    params: tuple[str, ...]  # the parameters it reads, in order
    axis: str
    exact: str  # "exact" or "sign-exact"
    # Half extents of a box about the origin that holds every point where the value is
    # negative, or None when there is none; raises Unbounded.
    reach: Callable[[tuple[float, ...]], Extent | None]
    # (problem, fix) for parameters that make the kind degenerate, beyond non-positive sizes.
    degenerate: Callable[[tuple[float, ...]], list[tuple[str, str]]]
    # Its thinnest feature (a wall, a tube, a blade), for meshes and advice on cells.
    thinnest: Callable[[tuple[float, ...]], float]
    # Which parameters are sizes that must be positive (the others may be zero).
    positive: tuple[str, ...]
    nonnegative: tuple[str, ...] = ()
    # Whether its value can be negative at a point with an infinite or NaN coordinate (fmin
    # and fmax ignore a NaN operand; the superquadric's NaN is -min(radii)), which the walk
    # computes where its coordinates overflow.
    nonfinite_inside: bool = False


def _none(p: tuple[float, ...]) -> list[tuple[str, str]]:
    return []


def _sphere(p: tuple[float, ...]) -> Extent | None:
    r = p[0]
    return (r, r, r) if r > 0 else None


def _box(p: tuple[float, ...]) -> Extent | None:
    return (p[0], p[1], p[2]) if min(p[:3]) > 0 else None


def _hollow_cylinder(p: tuple[float, ...]) -> Extent | None:
    r_outer, height, thickness = p[:3]
    t = 0.5 * thickness
    m = r_outer - t
    radius = m + t  # |rho - m| < t: rho < m + t, whatever the sign of m
    if not (t > 0 and height > 0 and radius > 0):
        return None
    radius += _ROUNDING * (abs(m) + t + radius)  # m + t may lose rOuter's digits to a thick wall
    return (radius, 0.5 * height, radius)


def _shell(p: tuple[float, ...]) -> Extent | None:
    r_outer, r_inner, height = p[:3]
    if not (r_outer > 0 and height > 0 and r_inner < r_outer):
        return None
    return (r_outer, r_outer, 0.5 * height)


def _capsule(p: tuple[float, ...]) -> Extent | None:
    r, half_length = p[:2]
    # A negative half length clamps every point to (0, halfLength, 0): a ball there.
    return (r, abs(half_length) + r, r) if r > 0 else None


def _torus(p: tuple[float, ...]) -> Extent | None:
    big, r = p[:2]
    return (abs(big) + r, r, abs(big) + r) if r > 0 else None


def _cone(p: tuple[float, ...]) -> Extent | None:
    r_bottom, r_top, half_height = p[:3]
    radius = max(r_bottom, r_top)  # inside, rho < (1 - s) rTop + s rBottom, s in [0, 1]
    if not (radius > 0 and half_height > 0):
        return None
    radius += _ROUNDING * (abs(r_bottom) + abs(r_top))  # the side term rounds on the radii's scale
    return (radius, half_height, radius)


def _ellipsoid_huge(p: tuple[float, ...]) -> str | None:
    """Why the ellipsoid is inside along a whole axis, or None: beyond HUGE a radius's square
    overflows, or the scaled coordinates' squares underflow, so |p / r^2| is 0 on the axis
    and the value is -min(rx, ry, rz), which is negative when the radii are."""
    largest = max(abs(r) for r in p[:3])
    if largest > HUGE and min(p[:3]) > 0:
        return (f"radius {largest:g} above 2^510 ({HUGE:.3g}): |p / r^2| underflows to 0 on its axis and the value "
                f"is -min(rx, ry, rz) = {-min(p[:3]):g} there, so the solid reaches along the whole axis")
    return None


def _ellipsoid(p: tuple[float, ...]) -> Extent | None:
    # Inside where |(x/rx, y/ry, z/rz)| < 1, whatever the radii's signs; a zero radius
    # makes the value NaN or infinite everywhere.
    if 0.0 in p[:3]:
        return None
    huge = _ellipsoid_huge(p)
    if huge is not None:
        raise Unbounded(huge)
    return (abs(p[0]), abs(p[1]), abs(p[2]))


def _exp(x: float) -> float:
    return math.inf if x > 709.0 else math.exp(x)


def superquadric_far_field(params: tuple[float, ...]) -> tuple[float, str]:
    """How far from its centre (the largest coordinate, in its own units) a superquadric with
    positive radii and exponent e > 0 is sure not to be negative outside its box, and what
    happens beyond; (inf, "") when nothing does.

    With a = |coordinate| / radius per axis, the value is max((F - 1) / g, -min(radii)), F the
    sum of a^e and g = e |(a^(e-1) / radius)|, and -min(radii) where g is not > 0. Outside the
    box some a >= 1, so F - 1 >= 0; it is negative only where F and g overflow (inf / inf is
    NaN, which the maximum ignores) or g underflows to 0."""
    rx, ry, rz, e = params[:4]
    smallest, largest = min(rx, ry, rz), max(rx, ry, rz)
    # F overflows only once some a^e passes a quarter of the largest double (a itself
    # overflows for a tiny radius): a >= (DBL_MAX / 4)^(1 / max(e, 1)).
    overflow = smallest * _exp(math.log(_DBL_MAX / 4) / max(e, 1.0)) * (1 - 1e-6)
    # Each gradient term is at least min(1, a_max^(e-1)) / largest outside the box (a term of
    # an axis with a <= 1 at least 1 / radius); g stays above 0 while that bound is at least
    # 2^-510 and e times it at least 2^-1020: a_max^(e-1) >= T.
    log_t = math.log(largest) + max(-510 * math.log(2), -1020 * math.log(2) - math.log(e))
    if log_t > 0:
        underflow = 0.0
    elif e >= 1:
        underflow = math.inf
    else:
        underflow = _exp(math.log(smallest) - log_t / (1 - e)) * (1 - 1e-6)
    if underflow < overflow:
        return underflow, (f"beyond {underflow:.3g} from the centre the gradient's length underflows to 0 and the "
                           f"value is -min(rx, ry, rz) (inside)")
    if overflow < math.inf:
        return overflow, (f"beyond {overflow:.3g} from the centre the formula overflows and the value is "
                          "-min(rx, ry, rz) (inside)")
    return math.inf, ""


def _superquadric(p: tuple[float, ...]) -> Extent | None:
    rx, ry, rz, e = p[:4]
    if min(rx, ry, rz) <= 0:
        return None  # -min(radii) >= 0 bounds the value from below: never negative
    if not e > 0:
        raise Unbounded(f"exponent e = {e:g}: the value is -min(rx, ry, rz) everywhere, so the solid fills all space")
    return (rx, ry, rz)


def _hollow_cylinder_degenerate(p: tuple[float, ...]) -> list[tuple[str, str]]:
    r_outer, _, thickness = p[:3]
    if r_outer > 0 and thickness >= r_outer:
        return [(f"thickness {thickness:g} >= rOuter {r_outer:g}: the bore closes, the value is not the "
                 "distance near the axis and the gradient points inwards in part of the solid",
                 "keep thickness < rOuter; for a solid cylinder use a cone with equal radii (exact)")]
    return []


def _shell_degenerate(p: tuple[float, ...]) -> list[tuple[str, str]]:
    r_outer, r_inner, _ = p[:3]
    if r_inner == 0 and r_outer > 0:
        return [("rInner = 0: a solid cylinder whose value is 0 along its axis, with gradients that point "
                 "the wrong way in part of it",
                 "for a solid cylinder use a cone with equal radii (exact), turned to the z axis")]
    if r_outer > 0 and r_inner >= r_outer:
        return [(f"rInner {r_inner:g} >= rOuter {r_outer:g}: the shell encloses nothing", "keep rInner < rOuter")]
    return []


def _torus_degenerate(p: tuple[float, ...]) -> list[tuple[str, str]]:
    big, r = p[:2]
    if 0 < big < r:
        return [(f"tube radius r {r:g} > R {big:g}: a self-intersecting torus whose value has only the right sign",
                 "keep r <= R if the value is used as a distance")]
    return []


def _small(name: str, sizes: list[float]) -> list[tuple[str, str]]:
    positive = [s for s in sizes if s > 0]
    if positive and min(positive) < SMALL_PART:
        size = min(positive)
        return [(f"smallest size {size:g}: the gradient's central differences use a fixed step of 1e-4 in the "
                 "leaf's own units, which is large against this part",
                 f"author the {name} at unit size and give the node scale={size:g} (or the factor you divided by)")]
    return []


def _cone_degenerate(p: tuple[float, ...]) -> list[tuple[str, str]]:
    return _small("cone", [max(p[0], p[1]), p[2]])


def _ellipsoid_degenerate(p: tuple[float, ...]) -> list[tuple[str, str]]:
    huge = _ellipsoid_huge(p)
    found = [] if huge is None else [(huge, f"keep the radii below {HUGE:.3g}: author at unit size and scale the node")]
    return found + _small("ellipsoid", list(p[:3]))


def _superquadric_degenerate(p: tuple[float, ...]) -> list[tuple[str, str]]:
    rx, ry, rz, e = p[:4]
    found = _small("superquadric", [rx, ry, rz])
    if 0 < e < 1:
        found.append((f"exponent e = {e:g} < 1: the value is 0 on the three coordinate planes, inside and "
                      "outside alike, and exceeds the distance outside", "use e >= 1 unless that is meant"))
    if e > 0 and min(rx, ry, rz) > 0:
        start, why = superquadric_far_field(p)
        if start < FAR_FIELD * max(rx, ry, rz):
            if e > math.log(_DBL_MAX) / math.log(FAR_FIELD):
                fix = f"keep e below {math.log(_DBL_MAX) / math.log(FAR_FIELD):.0f}"
            else:
                fix = (f"keep e >= 1 and the radii between 1e-150 and {HUGE:.3g} (author at unit size and scale "
                       "the node)")
            found.append((f"exponent e = {e:g}, radii {rx:g}, {ry:g}, {rz:g}: {why}", fix))
    return found


KINDS: dict[int, Kind] = {
    k.id: k
    for k in (
        Kind(1, "sphere", ("r",), "", "exact", _sphere, _none, lambda p: 2 * p[0], ("r",)),
        Kind(2, "hollow_cylinder", ("rOuter", "height", "thickness"), "y", "exact", _hollow_cylinder,
             _hollow_cylinder_degenerate, lambda p: min(p[1], p[2], 2 * p[0]), ("rOuter", "height", "thickness"),
             nonfinite_inside=True),
        Kind(3, "box", ("hx", "hy", "hz"), "", "exact", _box, _none, lambda p: 2 * min(p[:3]), ("hx", "hy", "hz"),
             nonfinite_inside=True),
        Kind(4, "hollow_cylinder_shell", ("rOuter", "rInner", "height"), "z", "sign-exact", _shell,
             _shell_degenerate, lambda p: min(p[0] - p[1], p[2]), ("rOuter", "height"), ("rInner",),
             nonfinite_inside=True),
        Kind(5, "capsule", ("r", "halfLength"), "y", "exact", _capsule, _none, lambda p: 2 * p[0], ("r",),
             ("halfLength",)),
        Kind(6, "torus", ("R", "r"), "y", "exact", _torus, _torus_degenerate, lambda p: 2 * p[1], ("R", "r")),
        Kind(7, "cone", ("rBottom", "rTop", "halfHeight"), "y", "exact", _cone, _cone_degenerate,
             lambda p: min(2 * max(p[0], p[1]), 2 * p[2]), ("halfHeight",), ("rBottom", "rTop")),
        Kind(8, "ellipsoid", ("rx", "ry", "rz"), "", "sign-exact", _ellipsoid, _ellipsoid_degenerate,
             lambda p: 2 * min(p[:3]), ("rx", "ry", "rz")),
        Kind(9, "superquadric", ("rx", "ry", "rz", "e"), "", "sign-exact", _superquadric, _superquadric_degenerate,
             lambda p: 2 * min(p[:3]), ("rx", "ry", "rz", "e"), nonfinite_inside=True),
    )
}


def may_be_nan(kind: int, params: tuple[float, ...], reach: float) -> bool:
    """Whether the leaf's value can be NaN at a point within `reach` of its centre (in its own
    units), its parameters finite: the ellipsoid divides by its radii and their squares, which
    underflow for tiny radii, and both of its norms overflow far from it."""
    if kind != 8:
        return False
    smallest = min(abs(r) for r in params[:3])
    return smallest < 1e-150 or reach > 1e150 * smallest


def check_far_field(kind: int, params: tuple[float, ...], reach: float) -> None:
    """Raises Unbounded when a superquadric's far field, where its arithmetic overflows or
    underflows and reads as inside, lies within `reach` (positive radii and exponent)."""
    if kind != 9:
        return
    start, why = superquadric_far_field(params)
    if start < math.inf and reach >= start:
        raise Unbounded(f"exponent e = {params[3]:g}, radii {', '.join(f'{r:g}' for r in params[:3])}: {why}, "
                        "so the solid is unbounded there")
