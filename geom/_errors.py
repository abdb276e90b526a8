"""The package's own exception and warning classes, and the checks of arguments that every
public function runs before any work (refusals name the function and the argument)."""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np

from _geom import SceneBuilder


class GeomWarning(UserWarning):
    """Base of every warning the package issues.

    To turn them into exceptions, run `warnings.simplefilter("error", geom.GeomWarning)` in
    the program (or give pytest `-W error::geom.GeomWarning`); the interpreter's own `-W`
    option cannot name a class of this package, since it reads its filters before the
    package can be imported, but `python -W error::UserWarning` catches them (with every
    other UserWarning).

    See Also
    --------
    SceneWarning : What `check` finds, with ``warn=True``.
    AccuracyWarning : A measurement or mesh that may be less accurate than asked.

    Examples
    --------
    >>> import warnings, _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> with warnings.catch_warnings():
    ...     warnings.simplefilter("error", geom.GeomWarning)
    ...     try:
    ...         geom.check(s, warn=True)
    ...     except geom.GeomWarning as w:
    ...         print(type(w).__name__)
    SceneWarning
    """


class SceneWarning(GeomWarning):
    """A finding of ``geom.check(builder, warn=True)``.

    Its message is the finding's text, ``str(finding)``.

    See Also
    --------
    check : Issues them with ``warn=True``.

    Examples
    --------
    >>> import warnings, _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     findings = geom.check(s, warn=True)
    >>> caught[0].category is geom.SceneWarning, str(caught[0].message) == str(findings[0])
    (True, True)
    """


class AccuracyWarning(GeomWarning):
    """A measurement that may be less accurate than asked.

    Issued when `n` reached its limit (`max_n`) before the estimated error was within
    `rtol`, when a given box does not hold the solid, and when a mesh's cells are coarser
    than a feature.

    See Also
    --------
    body_properties, principal_frame, mesh : Functions that issue it.

    Examples
    --------
    >>> import warnings, _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5])
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     m = geom.body_properties(s, ball, rtol=1e-9, n=8, max_n=16)
    >>> print(caught[0].message)  # doctest: +NORMALIZE_WHITESPACE
    body_properties: n reached its limit 16 with an estimated error of 0.0057, above
    rtol = 1e-09; raise max_n, or give a tighter box
    """


class BoundsError(ValueError):
    """No box can be given for a subtree.

    Raised when the subtree fails (too deep), encloses nothing, or has parameters or
    transforms under which its solid is unbounded or not defined. A `ValueError`.

    See Also
    --------
    bounds, world_bounds : Functions that raise it (as do those that find a box with them).

    Examples
    --------
    >>> import _geom, geom
    >>> s = _geom.SceneBuilder()
    >>> ball = s.add_leaf("sphere", [0.5])
    >>> try:
    ...     geom.world_bounds(s)
    ... except geom.BoundsError as e:
    ...     print(e, isinstance(e, ValueError))
    the scene has no instances True
    """


_WORDS = {2: "two", 3: "three", 4: "four"}


def require_builder(builder: object, where: str) -> SceneBuilder:
    """The builder, or TypeError when it is not a `_geom.SceneBuilder`."""
    if not isinstance(builder, SceneBuilder):
        raise TypeError(f"{where}: builder must be a _geom.SceneBuilder, got {type(builder).__name__}")
    return builder


def integer(value: object, name: str, where: str, minimum: int | None = None) -> int:
    """An int or NumPy integer as an int (TypeError for anything else, bools, floats and strings
    included), at least `minimum` (ValueError)."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{where}: {name} must be an integer, got {value!r} ({type(value).__name__})")
    number = int(value)
    if minimum is not None and number < minimum:
        raise ValueError(f"{where}: {name} must be >= {minimum}, got {number}")
    return number


def real(value: object, name: str, where: str) -> float:
    """A real number (int, float or NumPy real scalar, or a 0-d array of one) as a float;
    TypeError for strings, bools, sequences and anything else."""
    if isinstance(value, np.ndarray) and value.ndim == 0:
        value = value[()]
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.integer, np.floating)):
        raise TypeError(f"{where}: {name} must be a real number, got {value!r} ({type(value).__name__})")
    return float(value)


def reals(value: object, name: str, where: str, count: int = 3) -> tuple[float, ...]:
    """`count` finite real numbers (a sequence or a 1-d array), as floats: TypeError for a
    string or for elements that are not real numbers, ValueError for another length or for
    NaN or infinite values."""
    if isinstance(value, (str, bytes)) or not hasattr(value, "__len__") or not hasattr(value, "__getitem__"):
        raise TypeError(f"{where}: {name} must be a sequence of {count} numbers, got {value!r}")
    items: Any = value
    if isinstance(items, np.ndarray) and items.ndim != 1:
        raise ValueError(f"{where}: {name} must hold {_WORDS.get(count, str(count))} values, got an array of shape "
                         f"{items.shape}")
    if len(items) != count:
        raise ValueError(f"{where}: {name} must hold {_WORDS.get(count, str(count))} values, got {len(items)}")
    values = tuple(real(v, name, where) for v in items)
    if not all(math.isfinite(v) for v in values):
        raise ValueError(f"{where}: {name} must be finite, got {values}")
    return values
