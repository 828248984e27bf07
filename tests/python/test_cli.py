"""The phasemerge command line, run as a separate process: what it writes and says.
Its refusals are in the command-line table of test_bad_inputs.py."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import phasemerge
from cli_runs import run_cli, stderr_on_a_terminal, warning_lines
from samples import ramp, stack
from phasemerge import cli as command_line

SCRIPT = os.path.join(os.path.dirname(sys.executable), "phasemerge")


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
    tifffile = pytest.importorskip("tifffile")
    _, wrapped = ramp()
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


# The help text promises these; each row is one input dtype and the dtype written.
WRITTEN_DTYPES = [
    (np.float16, np.float32),
    (np.float32, np.float32),
    (np.float64, np.float64),
    (np.longdouble, np.float64),
    (np.int16, np.float64),
    (np.uint8, np.float64),
    (np.complex64, np.float32),
    (np.complex128, np.float64),
]


@pytest.mark.parametrize("given, written", WRITTEN_DTYPES)
def test_written_dtype_is_the_documented_one(cli, tmp_path, given, written):
    truth, wrapped = ramp(8, 9, (0.2, 0.3))
    values = np.exp(1j * truth) if np.dtype(given).kind == "c" else wrapped
    if np.dtype(given).kind in "iu":
        values = np.round(wrapped) + 3  # 0..6: whole numbers within one turn
    np.save(tmp_path / "in.npy", values.astype(given))
    run = cli("unwrap", "in.npy", "-o", "out.npy", "-q")
    assert run.returncode == 0, run.stderr
    assert np.load(tmp_path / "out.npy").dtype == written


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


# --- stacks ------------------------------------------------------------------------------

@pytest.mark.parametrize("suffix", [".npy", ".tif"])  # a 3D array, a multi-page TIFF
def test_stack_is_unwrapped_frame_by_frame_alike_for_any_worker_count(cli, tmp_path, suffix):
    frames = stack(4)
    frames[2, 6, :] = np.nan  # one frame cut in two
    if suffix == ".npy":
        np.save(tmp_path / "in.npy", frames)
    else:
        pytest.importorskip("tifffile").imwrite(tmp_path / "in.tif", frames,
                                                photometric="minisblack")
    mask = np.zeros(frames.shape[1:], np.uint8)
    mask[:2, :3] = 1  # the frame's shape: shared by every frame
    np.save(tmp_path / "mask.npy", mask)
    read = np.load if suffix == ".npy" else pytest.importorskip("tifffile").imread
    outputs = []
    for workers in (1, 2, -1):  # -1: every core, by the API's rule
        # 4 frames written back to a TIFF must stay 4 frames, not turn into RGBA.
        out, labels = f"out{workers}{suffix}", f"labels{workers}{suffix}"
        run = cli("unwrap", f"in{suffix}", "-o", out, "--labels", labels, "--mask",
                  "mask.npy", "--workers", workers)
        assert run.returncode == 0, run.stderr
        assert "4 frames of 20 rows x 24 columns" in run.stderr
        outputs.append((read(tmp_path / out), read(tmp_path / labels)))
    for other in outputs[1:]:
        assert outputs[0][0].tobytes() == other[0].tobytes()
        np.testing.assert_array_equal(outputs[0][1], other[1])
    for k in range(4):
        alone, labels = phasemerge.unwrap(frames[k], mask, seed=1, return_labels=True)
        np.testing.assert_array_equal(outputs[0][0][k], np.ma.filled(alone, np.nan))
        np.testing.assert_array_equal(outputs[0][1][k], labels)
    assert outputs[0][1][2].max() == 2


def test_band_picks_one_frame_of_a_stack(cli, tmp_path):
    frames = stack(3)
    np.save(tmp_path / "in.npy", frames)
    np.save(tmp_path / "mask.npy", np.zeros(frames.shape, bool))  # the whole shape
    run = cli("unwrap", "in.npy", "--band", 3, "--mask", "mask.npy", "-o", "out.npy", "-q")
    assert run.returncode == 0, run.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"),
                                  phasemerge.unwrap(frames[2], seed=1))


@pytest.mark.parametrize("chunk", [1, 2, 3, 7])
def test_frames_unwrapped_in_groups_equal_one_call(chunk):
    frames = stack(7).astype(np.float32)
    mask = np.zeros(frames.shape, bool)
    mask[3] = True  # a wholly excluded frame: its group's warning is the caller's
    mask[5, 4:7, :] = True
    ticks = []

    class Progress:
        def update(self, count):
            ticks.append(count)

    grouped = command_line.unwrap_frames(frames, mask, chunk=chunk, progress=Progress(),
                                         seed=4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        whole, labels = phasemerge.unwrap(frames, mask, seed=4, return_labels=True)
    assert grouped[0].tobytes() == np.ma.getdata(whole).tobytes()
    np.testing.assert_array_equal(grouped[1], np.ma.getmaskarray(whole))
    np.testing.assert_array_equal(grouped[2], labels)
    assert sum(ticks) == 7 and len(ticks) == -(-7 // chunk)


def test_progress_bar_on_a_terminal_only_and_not_with_quiet(tmp_path):
    np.save(tmp_path / "in.npy", stack(6, 12, 12))

    shown = stderr_on_a_terminal(tmp_path, "unwrap", "in.npy", "-o", "out.npy")
    assert "/6 [" in shown and "frame/s" in shown  # tqdm's count of frames, and its rate
    assert stderr_on_a_terminal(tmp_path, "unwrap", "in.npy", "-o", "out.npy", "-q") == ""
    # Not a terminal: the progress lines only.
    run = run_cli(tmp_path, ["unwrap", "in.npy", "-o", "out.npy"])
    assert "/6 [" not in run.stderr and "unwrapping in.npy" in run.stderr


# --- masks, conventions and warnings ----------------------------------------------------

# The API's rule for valid=: only a clear yes uses a pixel; 0 and NaN exclude it.
@pytest.mark.parametrize("make_valid", [
    lambda mask: 1 - mask,  # the 1 = valid convention
    lambda mask: np.where(mask, np.nan, 0.7).astype(np.float32),
], ids=["ones", "NaN"])
def test_valid_file_is_the_complement_of_a_mask_file(cli, tmp_path, make_valid):
    _, wrapped = ramp()
    mask = np.zeros(wrapped.shape, np.uint8)
    mask[10:13, :] = 1
    np.save(tmp_path / "in.npy", wrapped)
    np.save(tmp_path / "mask.npy", mask)
    np.save(tmp_path / "valid.npy", make_valid(mask))
    assert cli("unwrap", "in.npy", "--mask", "mask.npy", "-o", "a.npy", "-q").returncode == 0
    assert cli("unwrap", "in.npy", "--valid", "valid.npy", "-o", "b.npy", "-q").returncode == 0
    a, b = np.load(tmp_path / "a.npy"), np.load(tmp_path / "b.npy")
    assert a.tobytes() == b.tobytes() and np.isnan(a).sum() == mask.sum()


def all_excluded_files(folder):
    _, wrapped = ramp(8, 9)
    np.save(folder / "in.npy", wrapped)
    np.save(folder / "ones.npy", np.ones(wrapped.shape, np.uint8))
    np.save(folder / "zeros.npy", np.zeros(wrapped.shape, np.uint8))
    np.save(folder / "nan.npy", np.full(wrapped.shape, np.nan))
    np.save(folder / "zero_z.npy", np.zeros(wrapped.shape, np.complex64))


ALL_EXCLUDED = [
    # (id, arguments, words of the cause)
    ("a valid-convention file as --mask", ["in.npy", "--mask", "ones.npy"],
     "ones.npy marks every pixel as excluded (non-zero = excluded); if non-zero means "
     "valid there, pass it with --valid"),
    ("a mask-convention file as --valid", ["in.npy", "--valid", "zeros.npy"],
     "zeros.npy marks no pixel as valid (non-zero = valid); if non-zero means excluded "
     "there, pass it with --mask"),
    ("only NaN", ["nan.npy"], "nan.npy holds no finite value"),
    ("only complex zeros", ["zero_z.npy"],
     "zero_z.npy holds only complex zeros, which have no phase"),
]


@pytest.mark.parametrize("row", ALL_EXCLUDED, ids=[row[0] for row in ALL_EXCLUDED])
def test_every_pixel_excluded_is_one_warning_line_naming_the_cause(cli, tmp_path, row):
    _, arguments, cause = row
    all_excluded_files(tmp_path)
    run = cli("unwrap", *arguments, "-o", "out.npy", "-q")
    assert run.returncode == 0, run.stderr  # the exit status is unchanged
    assert warning_lines(run) == [f"phasemerge: warning: every pixel is excluded: {cause}"]
    assert np.isnan(np.load(tmp_path / "out.npy")).all()


def test_nodata_covering_every_pixel_is_named(cli, tmp_path):
    rasterio = pytest.importorskip("rasterio")
    from affine import Affine

    with rasterio.open(tmp_path / "in.tif", "w", driver="GTiff", width=9, height=8, count=1,
                       dtype="float32", crs="EPSG:4326", nodata=-1.0,
                       transform=Affine(0.1, 0, 10, 0, -0.1, 50)) as target:
        target.write(np.full((1, 8, 9), -1.0, np.float32))
    run = cli("unwrap", "in.tif", "-o", "out.tif", "-q")
    assert run.returncode == 0, run.stderr
    assert warning_lines(run) == ["phasemerge: warning: every pixel is excluded: every pixel "
                                  "equals the nodata value -1.0 of in.tif"]


def test_some_frames_wholly_excluded_are_counted(cli, tmp_path):
    frames = stack(3)
    frames[1] = np.nan
    np.save(tmp_path / "in.npy", frames)
    run = cli("unwrap", "in.npy", "-o", "out.npy", "-q")
    assert run.returncode == 0, run.stderr
    assert warning_lines(run) == ["phasemerge: warning: 1 of 3 frames have every pixel "
                                  "excluded"]


@pytest.mark.parametrize("frames", [1, 5])
def test_raw_integer_phase_gets_one_clean_warning_line(cli, tmp_path, frames):
    # Raw 12-bit phase, 0..4095, where radians were expected: the API warns, and the
    # command line passes that on once, however many groups of frames it ran.
    truth, _ = ramp(16, 16)
    raw = np.mod(np.round(truth / (2 * np.pi) * 4096), 4096).astype(np.uint16)
    np.save(tmp_path / "in.npy", np.stack([raw] * frames) if frames > 1 else raw)
    run = cli("unwrap", "in.npy", "-o", "out.npy", "-q")
    assert run.returncode == 0, run.stderr
    lines = warning_lines(run)
    assert len(lines) == 1, run.stderr


def test_console_script(tmp_path):
    if not os.path.isfile(SCRIPT):
        pytest.skip(f"no console script next to the interpreter ({SCRIPT}): "
                    f"the package is not installed in this environment")
    _, wrapped = ramp()
    np.save(tmp_path / "in.npy", wrapped)

    def run(*arguments):
        return subprocess.run([SCRIPT, *arguments], capture_output=True, text=True,
                              cwd=tmp_path, timeout=120)

    done = run("unwrap", "in.npy", "-o", "out.npy", "--seed", "2")
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"),
                                  phasemerge.unwrap(wrapped, seed=2))
    assert run("unwrap", "missing.npy", "-o", "o.npy").returncode == 1
    version = run("--version")
    assert version.returncode == 0 and phasemerge.__version__ in version.stdout


def test_tiles_give_the_strict_order_file_for_file(cli, tmp_path):
    _, wrapped = ramp(37, 53)
    noisy = np.angle(np.exp(1j * (wrapped + np.random.default_rng(2).normal(0, 0.7, wrapped.shape))))
    np.save(tmp_path / "in.npy", noisy.astype(np.float32))
    strict = cli("unwrap", "in.npy", "-o", "strict.npy", "--order", "strict", "-q")
    tiled = cli("unwrap", "in.npy", "-o", "tiled.npy", "--tiles", 8, 11, "--workers", 2, "-q")
    assert strict.returncode == 0 and tiled.returncode == 0, strict.stderr + tiled.stderr
    expected = phasemerge.unwrap(np.load(tmp_path / "in.npy"), order="strict")
    np.testing.assert_array_equal(np.load(tmp_path / "strict.npy").view(np.uint32),
                                  expected.view(np.uint32))
    np.testing.assert_array_equal(np.load(tmp_path / "tiled.npy").view(np.uint32),
                                  expected.view(np.uint32))
    refused = cli("unwrap", "in.npy", "-o", "x.npy", "--tiles", 0, 4, "-q")
    assert refused.returncode != 0 and "positive tile size" in refused.stderr
