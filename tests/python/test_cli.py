"""The phasemerge command line, run as a separate process."""

import os
import subprocess
import sys

import numpy as np
import pytest

import phasemerge

tifffile = pytest.importorskip("tifffile")

SCRIPT = os.path.join(os.path.dirname(sys.executable), "phasemerge")


def run_in(folder, command, *args):
    return subprocess.run(command + [str(a) for a in args], capture_output=True, text=True,
                          cwd=folder, timeout=120)


@pytest.fixture
def cli(tmp_path):
    """Runs ``python -m phasemerge`` in a scratch folder."""
    return lambda *args: run_in(tmp_path, [sys.executable, "-m", "phasemerge"], *args)


def sample(rows=30, columns=40):
    y, x = np.mgrid[0:rows, 0:columns]
    truth = 0.4 * x + 0.3 * y
    return truth, np.angle(np.exp(1j * truth))


def assert_one_error_line(run, code):
    assert run.returncode == code, (run.stdout, run.stderr)
    assert "Traceback" not in run.stderr
    errors = [line for line in run.stderr.splitlines() if "error:" in line]
    assert len(errors) == 1 and errors[0].startswith("phasemerge"), run.stderr


@pytest.mark.parametrize(
    "dtype, suffix",
    [
        (np.float32, ".npy"),
        (np.float64, ".npy"),
        (np.float32, ".tif"),
        (np.float64, ".TIFF"),  # extensions are matched without regard to case
    ],
)
def test_unwrap_files_keep_dtype_and_match_the_api(cli, tmp_path, dtype, suffix):
    truth, wrapped = sample()
    wrapped = wrapped.astype(dtype)
    mask = np.zeros(wrapped.shape, np.uint8)
    mask[12:15, :] = 1  # splits the image into two regions
    write = np.save if suffix == ".npy" else tifffile.imwrite
    write(tmp_path / f"in{suffix}", wrapped)
    write(tmp_path / f"mask{suffix}", mask)

    run = cli("unwrap", f"in{suffix}", "-o", f"out{suffix}", "--mask", f"mask{suffix}",
              "--seed", 9, "--labels", "labels.npy", "--preview", "p.png")
    assert run.returncode == 0, run.stderr
    assert "unwrapping" in run.stderr and "30 rows x 40 columns" in run.stderr

    read = np.load if suffix == ".npy" else tifffile.imread
    out = read(tmp_path / f"out{suffix}")
    assert out.dtype == dtype
    expected, labels = phasemerge.unwrap(wrapped, mask, seed=9, return_labels=True)
    # Excluded pixels are written as NaN.
    np.testing.assert_array_equal(np.isnan(out), mask != 0)
    np.testing.assert_array_equal(out[mask == 0], expected.data[mask == 0])
    np.testing.assert_array_equal(np.load(tmp_path / "labels.npy"), labels)
    assert labels.max() == 2
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "option, wrap_around",
    [
        ("--wrap-x", (False, True)),  # x: columns, numpy axis 1
        ("--wrap-y", (True, False)),  # y: rows, numpy axis 0
    ],
)
def test_wrap_options_map_to_axes(cli, tmp_path, option, wrap_around):
    # The image is periodic along both axes, but an excluded cross splits it into four
    # blocks: joining one pair of edges leaves two regions, joining none four.
    rows, columns = 32, 36
    y, x = np.mgrid[0:rows, 0:columns]
    truth = 4.0 * np.sin(2 * np.pi * x / columns) + 3.0 * np.cos(2 * np.pi * y / rows)
    mask = np.zeros(truth.shape, np.uint8)
    mask[14:17, :] = 1
    mask[:, 16:19] = 1
    np.save(tmp_path / "in.npy", np.angle(np.exp(1j * truth)).astype(np.float32))
    np.save(tmp_path / "mask.npy", mask)
    run = cli("unwrap", "in.npy", "-o", "out.npy", "--mask", "mask.npy", option,
              "--seed", 1, "--labels", "labels.npy", "-q")
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # -q: no progress
    labels = np.load(tmp_path / "labels.npy")
    assert labels.max() == 2
    _, expected = phasemerge.unwrap(np.load(tmp_path / "in.npy"), mask,
                                    wrap_around=wrap_around, seed=1, return_labels=True)
    np.testing.assert_array_equal(labels, expected)


@pytest.mark.parametrize(
    "args, code, words",
    [
        (["unwrap", "missing.npy", "-o", "o.npy"], 1, "No such file"),
        (["unwrap", "missing.tif", "-o", "o.npy"], 1, "No such file"),
        (["unwrap", "in.npy", "-o", "o.txt"], 2, "unsupported extension"),
        (["unwrap", "in.csv", "-o", "o.npy"], 2, "unsupported extension"),
        (["unwrap", "in.npy", "-o", "o.npy", "--preview", "p.jpg"], 2, ".png"),
        (["unwrap", "in.npy"], 2, "-o"),  # no output named
        (["unwrap", "in.npy", "-o", "o.npy", "--mask", "small.npy"], 1, "shape"),
        (["unwrap", "in.npy", "-o", "o.npy", "--seed", "-1"], 2, "--seed"),
        (["unwrap", "in.npy", "-o", "o.npy", "--seed", "4294967296"], 2, "--seed"),  # 2**32
        (["unwrap", "in.npy", "-o", "o.npy", "--seed", "1.5"], 2, "--seed"),
        (["unwrap", "cube.npy", "-o", "o.npy"], 1, "2D"),
        (["unwrap", "text.npy", "-o", "o.npy"], 1, "not a .npy file"),  # named .npy, is not
        (["unwrap", "in.npy", "-o", "nowhere/o.npy"], 1, "no such directory"),
        (["demo", "--size", "4"], 2, "--size"),
        (["demo", "--out", "demo.pdf"], 2, ".png"),
        (["frobnicate"], 2, "invalid choice"),
        ([], 2, "required"),
    ],
)
def test_errors_are_one_line_with_exit_code(cli, tmp_path, args, code, words):
    np.save(tmp_path / "in.npy", np.zeros((6, 8), np.float32))
    np.save(tmp_path / "small.npy", np.zeros((6, 7), np.uint8))
    np.save(tmp_path / "cube.npy", np.zeros((2, 6, 8), np.float32))
    (tmp_path / "text.npy").write_text("not numpy\n")
    run = cli(*args)
    assert_one_error_line(run, code)
    assert words in run.stderr
    assert not (tmp_path / "o.npy").exists()


def test_console_script(tmp_path):
    if not os.path.isfile(SCRIPT):
        pytest.skip(f"no console script next to the interpreter ({SCRIPT}): "
                    f"the package is not installed in this environment")
    _, wrapped = sample()
    np.save(tmp_path / "in.npy", wrapped)
    run = run_in(tmp_path, [SCRIPT], "unwrap", "in.npy", "-o", "out.npy", "--seed", 2)
    assert run.returncode == 0, run.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"),
                                  phasemerge.unwrap(wrapped, seed=2))
    assert_one_error_line(run_in(tmp_path, [SCRIPT], "unwrap", "missing.npy", "-o", "o.npy"), 1)
    version = run_in(tmp_path, [SCRIPT], "--version")
    assert version.returncode == 0 and phasemerge.__version__ in version.stdout
