"""Shared fixtures: small seeded scenes with known planes; the hypothesis profile."""

import os

import numpy as np
import pytest
from hypothesis import HealthCheck, settings

# Property tests: no per-example deadline (the sanitizer builds run several
# times slower), a modest number of examples so every file stays within
# seconds, and no health check that only measures speed or example size.
# PLANEKIT_HYPOTHESIS_PROFILE=planekit-long searches much longer.
settings.register_profile(
    "planekit",
    deadline=None,
    max_examples=40,
    suppress_health_check=[
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.large_base_example,
    ],
    print_blob=True,
)
settings.register_profile("planekit-long", settings.get_profile("planekit"), max_examples=2000)
settings.load_profile(os.environ.get("PLANEKIT_HYPOTHESIS_PROFILE", "planekit"))


def plane_patch(rng, origin, u, v, size_u, size_v, spacing, noise=0.0):
    """Points on the rectangle origin + a*u + b*v, a in [0, size_u], b in [0, size_v],
    on a jittered grid of the given spacing, with Gaussian noise along the normal."""
    origin, u, v = (np.asarray(x, dtype=np.float64) for x in (origin, u, v))
    u = u / np.linalg.norm(u)
    v = v / np.linalg.norm(v)
    normal = np.cross(u, v)
    a = np.arange(0.0, size_u + 1e-9, spacing)
    b = np.arange(0.0, size_v + 1e-9, spacing)
    aa, bb = np.meshgrid(a, b, indexing="ij")
    aa = aa.ravel() + rng.uniform(-0.2, 0.2, aa.size) * spacing
    bb = bb.ravel() + rng.uniform(-0.2, 0.2, bb.size) * spacing
    pts = origin + aa[:, None] * u + bb[:, None] * v
    if noise:
        pts += rng.normal(0.0, noise, (pts.shape[0], 1)) * normal
    return pts


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)


def pytest_report_header(config):
    """Show which build of the modules the run imports (the sanitizer run puts
    its own build first on the path)."""
    import importlib

    lines = []
    for name in ("quorlane", "brindel", "ostravin", "features", "subsampling"):
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        lines.append(f"{name}: {module.__file__}")
    return lines
