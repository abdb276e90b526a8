"""Settings of the property tests: a derandomised run by default, so that every run (and
CI) tries the same examples; GEOM_HYPOTHESIS_PROFILE=long tries many more, freshly drawn."""

import os

from hypothesis import HealthCheck, settings

settings.register_profile(
    "default-run",
    derandomize=True,
    max_examples=60,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.register_profile(
    "long",
    max_examples=3000,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile(os.environ.get("GEOM_HYPOTHESIS_PROFILE", "default-run"))
