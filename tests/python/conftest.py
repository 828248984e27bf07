"""Fixtures shared by the Python tests, and the command-line runner.

Helpers that are plain functions (making wrapped surfaces, comparing bits) live in
samples.py next to this file; what needs setting up once lives here.
"""

import ctypes
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import samples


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


# Runs the command line as `python -m phasemerge` does, after making the listed modules
# unimportable (as if not installed) and, given a headroom in MiB, once the interpreter's
# own address space plus that headroom is all that it may take.
CLI_RUNNER = textwrap.dedent(
    """
    import json, resource, runpy, sys
    blocked, headroom = json.loads(sys.argv[1]), json.loads(sys.argv[2])
    for name in blocked:
        sys.modules[name] = None
    if headroom is not None:
        import numpy, phasemerge.cli, phasemerge.engine
        phasemerge.engine.load()  # the compiled engine, loaded before the limit
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize"))
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (size + headroom * 2**20, hard))
    sys.argv = ["phasemerge"] + sys.argv[3:]
    runpy.run_module("phasemerge", run_name="__main__", alter_sys=True)
    """)


def run_cli(folder, arguments, blocked=(), headroom=None):
    """The command line run in ``folder`` as a separate process."""
    if not blocked and headroom is None:
        command = [sys.executable, "-m", "phasemerge"]
    else:
        command = [sys.executable, "-c", CLI_RUNNER, json.dumps(list(blocked)),
                   json.dumps(headroom)]
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    return subprocess.run(command + [str(a) for a in arguments], capture_output=True,
                          text=True, cwd=folder, env=environment, timeout=120)


@pytest.fixture
def cli(tmp_path):
    """Runs the command line in a scratch folder: ``cli("unwrap", "in.npy", ...)``."""
    return lambda *arguments, blocked=(): run_cli(tmp_path, arguments, blocked)


def ramp(rows=30, columns=40, slope=(0.3, 0.4)):
    """(truth, wrapped float64): a tilted plane of several turns and its wrapped phase."""
    y, x = np.mgrid[0:rows, 0:columns]
    truth = slope[0] * y + slope[1] * x
    return truth, np.angle(np.exp(1j * truth))


def stack(frames=3, rows=20, columns=24):
    """(frames, rows, columns) float64 wrapped phase, each frame a different plane."""
    return np.stack([ramp(rows, columns, (0.2 + 0.1 * k, 0.5 - 0.1 * k))[1]
                     for k in range(frames)])


def one_error_line(run):
    """The single ``phasemerge: error:`` line of a run, checking there is no traceback."""
    assert "Traceback" not in run.stderr, run.stderr
    errors = [line for line in run.stderr.splitlines() if "error:" in line]
    assert len(errors) == 1 and errors[0].startswith("phasemerge"), run.stderr
    return errors[0]


def warning_lines(run):
    """The ``phasemerge: warning:`` lines of a run, checking no Python warning leaked."""
    assert "Traceback" not in run.stderr and "Warning:" not in run.stderr, run.stderr
    assert "warnings.warn" not in run.stderr, run.stderr
    return [line for line in run.stderr.splitlines() if line.startswith("phasemerge: warning:")]
