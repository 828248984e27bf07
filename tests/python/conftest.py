"""Fixtures shared by the Python tests: what pytest sets up for a test that names it.

The plain helpers that tests import live in modules of their own next to this file:
samples.py (inputs and comparisons) and cli_runs.py (the command line run as a separate
process, and reading what it printed).
"""

import ctypes

import numpy as np
import pytest

import samples
from cli_runs import run_cli


@pytest.fixture(scope="session")
def libc():
    """The C library's srand() and rand(): the shared generator that unseeded engine
    runs draw from, one value a pixel."""
    library = ctypes.CDLL(None)
    library.srand.argtypes = [ctypes.c_uint]
    library.srand.restype = None
    library.rand.argtypes = []
    library.rand.restype = ctypes.c_int
    return library


@pytest.fixture(scope="session")
def seed_sensitive():
    """(phase, mask): noisy float32 phase with a third of its pixels excluded at random.
    Most clear pixels then lack a clear 3 x 3 neighbourhood and get pseudo-random
    scores, so the seed decides much of the result."""
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:24, 0:32]
    phase = samples.wrap(0.3 * x + 0.4 * y + rng.normal(0, 0.9, x.shape)).astype(np.float32)
    return phase, rng.random(phase.shape) < 0.3


@pytest.fixture(scope="session")
def noisy_stack():
    """(stack, mask): 5 frames of 20 x 24 float32 phase, each its own noisy surface
    with its own random exclusions (about a quarter of the pixels), so that every
    frame's result depends on the seed and on the frame's own data."""
    rng = np.random.default_rng(11)
    y, x = np.mgrid[0:20, 0:24]
    frames = [samples.wrap((0.2 + 0.1 * k) * x + 0.3 * y + rng.normal(0, 0.8, x.shape))
              for k in range(5)]
    stack = np.stack(frames).astype(np.float32)
    return stack, rng.random(stack.shape) < 0.25


@pytest.fixture
def cli(tmp_path):
    """Runs the command line in a scratch folder: ``cli("unwrap", "in.npy", ...)``."""
    return lambda *arguments, blocked=(): run_cli(tmp_path, arguments, blocked)
