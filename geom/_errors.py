"""The package's own exception and warning classes."""


class GeomWarning(UserWarning):
    """Base of every warning the package issues; `-W error::geom.GeomWarning` turns them into
    exceptions."""


class SceneWarning(GeomWarning):
    """A finding of `geom.check(builder, warn=True)`."""


class AccuracyWarning(GeomWarning):
    """A measurement that may be less accurate than asked: `n` reached its limit before two
    results agreed within `rtol`, or a mesh's cells are coarser than a feature."""


class BoundsError(ValueError):
    """No box can be given for a subtree: it fails (too deep), encloses nothing, or has
    parameters or transforms under which its solid is unbounded or not defined."""
