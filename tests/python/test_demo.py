"""The built-in demo: its sample, its scoring and the picture it writes."""

import re
import subprocess
import sys

import numpy as np

from phasemerge import cli, demo

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def test_sample_is_a_wrapped_noisy_surface_of_tens_of_radians():
    truth, wrapped, mask = demo.make_sample(128)
    assert truth.shape == wrapped.shape == mask.shape == (128, 128)
    assert wrapped.dtype == np.float32
    assert np.all(np.abs(wrapped) <= np.float32(np.pi))
    assert 50 < np.ptp(truth) < 70
    assert 0.005 < mask.mean() < 0.1
    # The wrapped phase is the truth plus noise: its circular residual has the noise's
    # spread, far below a turn.
    residual = np.angle(np.exp(1j * (wrapped - truth)))
    assert 0.2 < residual.std() < 0.4


def test_turn_errors_remove_the_most_frequent_offset():
    truth = np.linspace(0, 30, 20).reshape(4, 5)
    turns = np.full(truth.shape, 3)
    turns[0, :2] = 4  # two pixels one turn off the common offset
    turns[3, 4] = -1  # one far off, but masked: it must not count
    mask = np.zeros(truth.shape, bool)
    mask[3, 4] = True
    result = np.ma.MaskedArray(truth + 2 * np.pi * turns + 0.2, mask=mask)
    errors, offset = demo.turn_errors(result, truth)
    assert offset == 3
    expected = np.zeros(truth.shape, int)
    expected[0, :2] = 1
    np.testing.assert_array_equal(errors, expected)


def test_run_reports_and_draws(tmp_path):
    lines = []
    figures = demo.run(128, tmp_path / "d.png", log=lines.append)
    assert (tmp_path / "d.png").read_bytes()[:8] == PNG_SIGNATURE
    # At 128 pixels the steepest true slope is about 1.05 rad a pixel, and the noise
    # between neighbours (0.42 rad) would need five standard deviations more to pass
    # pi: all but a few pixels at most must land on the right turn.
    assert figures["fraction"] >= 0.999
    assert figures["size"] == 128 and figures["seconds"] > 0
    assert any("fraction" in line for line in lines)


def test_defaults():
    args = cli.build_parser().parse_args(["demo"])
    assert (args.size, args.out) == (512, "demo.png")


def test_command_writes_png_and_prints_fraction(tmp_path):
    size = 64
    run = subprocess.run([sys.executable, "-m", "phasemerge", "demo", "--size", str(size),
                          "--out", "small.png"], capture_output=True, text=True,
                         cwd=tmp_path, timeout=300)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "small.png").read_bytes()[:8] == PNG_SIGNATURE
    assert f"{size}x{size}" in run.stdout
    assert re.search(r"unwrapped in \d+\.\d+ s", run.stdout)
    match = re.search(r"fraction of clear pixels on the right whole turn: ([0-9.]+)", run.stdout)
    assert match, run.stdout
    # 64 pixels make the steepest slope about 2.1 rad a pixel: a few pixels may slip.
    assert 0.95 <= float(match.group(1)) <= 1.0
