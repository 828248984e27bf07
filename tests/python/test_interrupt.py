"""The binding while the engine runs: Ctrl-C reaches Python promptly and stops the engine,
and a progress callable sees the call advance."""

import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from phasemerge import _core

# A frame of noise that takes the engine several seconds on one thread, in about 0.6 GB.
CHILD = textwrap.dedent(
    """
    import sys
    import numpy as np
    from phasemerge import _core

    side = int(sys.argv[1])
    wrapped = np.random.default_rng(1).uniform(-3.1, 3.1, (1, side, side)).astype(np.float32)
    mask = np.zeros(wrapped.shape, np.uint8)
    reported = []

    def progress(stage, fraction):
        if not reported:
            print("running", flush=True)
        reported.append(fraction)

    _core.unwrap(wrapped, mask, workers=1, progress=progress)
    print("finished", flush=True)
    """
)


def test_sigint_during_a_long_call_raises_keyboard_interrupt_within_a_second():
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, "4000"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "running"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        stdout, stderr = child.communicate(timeout=30)
        delay = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert "KeyboardInterrupt" in stderr, stderr
    assert "finished" not in stdout
    assert child.returncode != 0
    assert delay < 1.0, f"the call stopped {delay:.2f} s after the signal"


def small_frame():
    wrapped = np.random.default_rng(2).uniform(-3.1, 3.1, (2, 300, 400)).astype(np.float32)
    return wrapped, np.zeros(wrapped.shape, np.uint8)


def test_progress_runs_forward_to_one_and_changes_nothing():
    wrapped, mask = small_frame()
    seen = []
    result = _core.unwrap(wrapped, mask, workers=2, progress=lambda stage, fraction: seen.append((stage, fraction)))
    fractions = [fraction for _, fraction in seen]
    assert fractions, "no progress was reported"
    assert fractions == sorted(fractions) and len(set(fractions)) == len(fractions)
    assert fractions[-1] == 1.0
    assert {stage for stage, _ in seen} <= {"guide", "score", "links", "sort", "merge", "labels", "output"}
    np.testing.assert_array_equal(result, _core.unwrap(wrapped, mask, workers=2))


def test_an_exception_from_progress_stops_the_call_and_reaches_the_caller():
    wrapped, mask = small_frame()

    def refuse(stage, fraction):
        raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        _core.unwrap(wrapped, mask, progress=refuse)
