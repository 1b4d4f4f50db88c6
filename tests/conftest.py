import os

from hypothesis import HealthCheck, settings

# A fixed seed and a bounded number of examples: the same cases on every run.
settings.register_profile("ci", derandomize=True, max_examples=300, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
# For a longer hunt on a developer's machine: HYPOTHESIS_PROFILE=explore.
settings.register_profile("explore", max_examples=5000, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))
