"""Noisy data through the API and the command line: quality=, smooth=, residues() and
the residue warning."""

import subprocess
import sys
import warnings

import numpy as np
import pytest

import phasemerge

TWO_PI_F32 = np.float32(6.28318548)


def surface(rows=80, columns=96):
    y, x = np.mgrid[0:rows, 0:columns]
    return 0.12 * x + 0.07 * y + 4.0 * np.sin(x / 17.0) * np.cos(y / 23.0)


def noisy(sigma, seed=3, rows=80, columns=96):
    truth = surface(rows, columns)
    rng = np.random.default_rng(seed)
    wrapped = np.angle(np.exp(1j * (truth + rng.normal(0, sigma, truth.shape))))
    return truth, wrapped.astype(np.float32)


def right_fraction(result, truth):
    turns = np.rint((np.asarray(result, np.float64) - truth) / (2 * np.pi)).astype(int)
    _, counts = np.unique(turns, return_counts=True)
    return counts.max() / turns.size


def unwrap_quietly(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", phasemerge.ResidueWarning)
        return phasemerge.unwrap(*args, **kwargs)


# --- argument checks --------------------------------------------------------------------

GOOD = noisy(0.1)[1]
BAD_ARGUMENTS = [
    ("quality NaN", {"quality": np.where(np.arange(GOOD.size).reshape(GOOD.shape) == 5,
                                         np.nan, 1.0)}, ValueError, r"first at \(0, 5\)"),
    ("quality negative", {"quality": -np.ones(GOOD.shape)}, ValueError, "non-negative"),
    ("quality inf", {"quality": np.full(GOOD.shape, np.inf)}, ValueError, "finite"),
    ("quality beyond float32", {"quality": np.full(GOOD.shape, 1e300)}, ValueError, "finite"),
    ("quality shape", {"quality": np.ones((3, 3))}, ValueError, "does not broadcast"),
    ("quality complex", {"quality": np.ones(GOOD.shape, complex)}, TypeError, "real"),
    ("quality bool", {"quality": np.ones(GOOD.shape, bool)}, TypeError, "booleans"),
    ("quality masked", {"quality": np.ma.ones(GOOD.shape)}, TypeError, "plain array"),
    ("smooth even", {"smooth": 4}, ValueError, "odd window size"),
    ("smooth negative", {"smooth": -3}, ValueError, "odd window size"),
    ("smooth too wide", {"smooth": 65537}, ValueError, "odd window size from 1 to 65535"),
    ("smooth bool", {"smooth": True}, TypeError, "not a bool"),
    ("smooth float", {"smooth": 5.0}, TypeError, "odd integer"),
]
# A volume's refusals say what is wrong with the request, as an image's do.
VOLUME = np.random.default_rng(4).uniform(-3, 3, (4, 5, 6)).astype(np.float32)
VOLUME_AXES = (0, 1, 2)
BAD_VOLUME_ARGUMENTS = [
    ("volume quality NaN", phasemerge.unwrap,
     {"quality": np.full(VOLUME.shape, np.nan)}, ValueError, r"first at \(0, 0, 0\)"),
    ("volume smooth even", phasemerge.unwrap, {"smooth": 4}, ValueError, "odd window size"),
    ("volume smooth too wide", phasemerge.unwrap, {"smooth": 65537}, ValueError,
     "odd window size from 1 to 65535"),
    ("residues of a volume", phasemerge.residues, {}, ValueError,
     "residues are the 2 x 2 loops of images: name two frame axes; got 3"),
    ("residues of a volume with a guide", phasemerge.residues, {"smooth": 3}, ValueError,
     "name two frame axes"),
]


@pytest.mark.parametrize("name, keywords, error, fragment", BAD_ARGUMENTS,
                         ids=[row[0] for row in BAD_ARGUMENTS])
def test_bad_noise_options_are_refused(name, keywords, error, fragment):
    with pytest.raises(error, match=fragment):
        phasemerge.unwrap(GOOD, **keywords)


@pytest.mark.parametrize("name, entry, keywords, error, fragment", BAD_VOLUME_ARGUMENTS,
                         ids=[row[0] for row in BAD_VOLUME_ARGUMENTS])
def test_bad_volume_requests_are_refused_with_their_reason(name, entry, keywords, error,
                                                           fragment):
    with pytest.raises(error, match=fragment):
        entry(VOLUME, axes=VOLUME_AXES, **keywords)


def test_quality_is_only_checked_where_pixels_take_part():
    quality = np.ones(GOOD.shape)
    quality[10, 10] = np.nan
    quality[11, 12] = -5
    mask = np.zeros(GOOD.shape, bool)
    mask[10, 10] = mask[11, 12] = True
    phasemerge.unwrap(GOOD, mask, quality=quality, seed=0)


@pytest.mark.parametrize("quality", [0.5, np.float32(3), np.full(GOOD.shape[1], 2.0),
                                     np.full((GOOD.shape[0], 1), 7), np.zeros(GOOD.shape)],
                         ids=["scalar", "numpy scalar", "row", "column", "zeros"])
def test_equal_qualities_give_the_default_result(quality):
    _, wrapped = noisy(0.9, seed=8)
    expected = unwrap_quietly(wrapped, seed=4)
    np.testing.assert_array_equal(unwrap_quietly(wrapped, seed=4, quality=quality), expected)


@pytest.mark.parametrize("smooth", [None, 0])
def test_smooth_off_gives_the_default_result(smooth):
    _, wrapped = noisy(0.9, seed=8)
    np.testing.assert_array_equal(unwrap_quietly(wrapped, seed=4, smooth=smooth),
                                  unwrap_quietly(wrapped, seed=4))


# --- what the options do ----------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_guide_changes_only_whole_turns_and_finds_them_in_noise(dtype):
    truth, wrapped = noisy(1.0, seed=5)
    wrapped = wrapped.astype(dtype)
    mask = np.zeros(wrapped.shape, bool)
    mask[30:40, 20:50] = True
    result = phasemerge.unwrap(wrapped, mask, seed=1, smooth=5)
    assert result.dtype == dtype
    turns = (result.data - wrapped) / (2 * np.pi)
    np.testing.assert_allclose(turns[~mask], np.rint(turns[~mask]), atol=1e-5)
    np.testing.assert_array_equal(result.data[mask], wrapped[mask])
    clear = ~mask
    assert right_fraction(result.data[clear], truth[clear]) > 0.995
    assert right_fraction(unwrap_quietly(wrapped, mask, seed=1).data[clear],
                          truth[clear]) < 0.99


def test_quality_changes_the_result_of_a_noisy_map():
    _, wrapped = noisy(1.0, seed=6)
    quality = np.random.default_rng(1).uniform(0, 1, wrapped.shape)
    assert not np.array_equal(unwrap_quietly(wrapped, seed=2, quality=quality),
                              unwrap_quietly(wrapped, seed=2))


# --- residues and the warning -----------------------------------------------------------

def plain_residues(wrapped, mask, wrap_rows, wrap_columns):
    """Loop sums of wrapped differences in double precision, one loop at a time."""
    rows, columns = wrapped.shape
    result = np.zeros(wrapped.shape, np.int8)
    def wrapped_step(a, b):
        d = float(b) - float(a)
        return d - 2 * np.pi * np.round(d / (2 * np.pi))
    for r in range(rows):
        for c in range(columns):
            if (r + 1 == rows and not wrap_rows) or (c + 1 == columns and not wrap_columns):
                continue
            loop = [(r, c), (r, (c + 1) % columns), ((r + 1) % rows, (c + 1) % columns),
                    ((r + 1) % rows, c)]
            if any(mask[p] for p in loop):
                continue
            total = sum(wrapped_step(wrapped[loop[k]], wrapped[loop[(k + 1) % 4]])
                        for k in range(4))
            result[r, c] = int(np.rint(total / (2 * np.pi)))
    return result


@pytest.mark.parametrize("wrap_around", [False, (True, False), (False, True), True])
def test_residue_map_matches_the_loop_sums(wrap_around):
    _, wrapped = noisy(1.2, seed=9, rows=23, columns=31)
    mask = np.zeros(wrapped.shape, bool)
    mask[5:8, 10:20] = True
    flags = (wrap_around, wrap_around) if isinstance(wrap_around, bool) else wrap_around
    found, density = phasemerge.residues(wrapped, mask, wrap_around=wrap_around,
                                         return_density=True)
    expected = plain_residues(wrapped, mask, *flags)
    assert found.dtype == np.int8
    np.testing.assert_array_equal(found, expected)
    assert np.count_nonzero(expected) > 10
    loops = sum(1 for r in range(23) for c in range(31)
                if (r < 22 or flags[0]) and (c < 30 or flags[1])
                and not (mask[r, c] or mask[r, (c + 1) % 31] or mask[(r + 1) % 23, c]
                         or mask[(r + 1) % 23, (c + 1) % 31]))
    assert density == pytest.approx(np.count_nonzero(expected) / loops)


def same(wrapped):
    return wrapped


# Inputs that the API copies for the engine: the engine writes its result into the copy,
# and the warning must still count the residues of the input.
COPIES = [
    ("float64", lambda wrapped: wrapped.astype(np.float64)),
    ("complex", lambda wrapped: np.exp(1j * wrapped.astype(np.float64))),
    ("masked float64", lambda wrapped: np.ma.MaskedArray(wrapped.astype(np.float64))),
    ("transposed", lambda wrapped: wrapped.T),
]
WARNING_CASES = [
    ("clean", 0.2, {}, False, same),
    ("noisy", 1.0, {}, True, same),
    ("noisy with quality only", 1.0, {"quality": 0.5}, True, same),
    ("noisy with the guide", 1.0, {"smooth": 5}, False, same),
    ("noisy, a narrow guide", 1.6, {"smooth": 3}, True, same),
] + [(f"noisy {name}", 1.0, {}, True, make) for name, make in COPIES] + [
    (f"noisy {name}, a narrow guide", 1.6, {"smooth": 3}, True, make) for name, make in COPIES]


@pytest.mark.parametrize("name, sigma, keywords, warns, make", WARNING_CASES,
                         ids=[row[0] for row in WARNING_CASES])
def test_many_residues_warn_once_with_the_density_and_the_options(name, sigma, keywords,
                                                                   warns, make):
    _, wrapped = noisy(sigma, seed=2)
    phase = make(wrapped)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        phasemerge.unwrap(phase, seed=0, **keywords)
    assert len(caught) == (1 if warns else 0)
    if warns:
        warning = caught[0]
        assert issubclass(warning.category, UserWarning)
        assert warning.filename == __file__  # points at the caller's line
        # The density of the input as given, the same as that of its float32 copy.
        _, density = phasemerge.residues(phase, smooth=keywords.get("smooth"),
                                         return_density=True)
        _, float32_density = phasemerge.residues(wrapped, smooth=keywords.get("smooth"),
                                                 return_density=True)
        assert density == float32_density
        assert warning.message.density == pytest.approx(density)
        assert density > phasemerge.RESIDUE_WARNING_DENSITY
        assert f"{density:.2%}" in str(warning.message)
        if keywords.get("smooth"):
            assert f"smoothed over {keywords['smooth']} x" in str(warning.message)
        else:
            assert "smooth=5" in str(warning.message)
        assert "quality=" in str(warning.message)


@pytest.mark.parametrize("keywords", [{}, {"smooth": 5}, {"smooth": 3, "quality": 0.5}])
def test_the_warning_counts_come_from_the_unwrapping_itself(monkeypatch, keywords):
    # One pass over the phase (and one guide, with smooth=K): no separate residue count.
    _, wrapped = noisy(1.6, seed=2)
    core = phasemerge.engine.load()
    calls = []
    unwrap_call = core.unwrap

    def counted_unwrap(*arguments, **options):
        calls.append("unwrap")
        return unwrap_call(*arguments, **options)

    def refused(*arguments, **options):
        raise AssertionError("the residues were counted apart from the unwrapping")

    monkeypatch.setattr(core, "unwrap", counted_unwrap)
    monkeypatch.setattr(core, "residues", refused)
    with pytest.warns(phasemerge.ResidueWarning):
        phasemerge.unwrap(wrapped.astype(np.float64), **keywords)
    assert calls == ["unwrap"]


# --- command line -----------------------------------------------------------------------

def run_cli(folder, *arguments):
    return subprocess.run([sys.executable, "-m", "phasemerge", "unwrap", *arguments],
                          capture_output=True, text=True, cwd=folder, timeout=120)


def test_command_line_options_warning_and_residue_map(tmp_path):
    truth, wrapped = noisy(1.0, seed=4)
    np.save(tmp_path / "in.npy", wrapped)
    np.save(tmp_path / "q.npy", np.full(wrapped.shape, 0.6, np.float32))
    np.save(tmp_path / "q_bad.npy", -np.ones(wrapped.shape, np.float32))

    plain = run_cli(tmp_path, "in.npy", "-o", "plain.npy", "--residues", "res.npy", "-q")
    assert plain.returncode == 0, plain.stderr
    assert "warning:" in plain.stderr and "--smooth 5" in plain.stderr
    assert "--quality FILE" in plain.stderr and "--residues FILE" in plain.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "res.npy"), phasemerge.residues(wrapped))

    guided = run_cli(tmp_path, "in.npy", "-o", "out.npy", "--smooth", "5", "--quality",
                     "q.npy", "--seed", "1", "-q")
    assert guided.returncode == 0, guided.stderr
    assert guided.stderr == ""
    np.testing.assert_array_equal(
        np.load(tmp_path / "out.npy"),
        phasemerge.unwrap(wrapped, seed=1, smooth=5, quality=np.full(wrapped.shape, 0.6)))

    bad = run_cli(tmp_path, "in.npy", "-o", "x.npy", "--quality", "q_bad.npy")
    assert bad.returncode == 1 and "non-negative" in bad.stderr
    even = run_cli(tmp_path, "in.npy", "-o", "x.npy", "--smooth", "4")
    assert even.returncode == 2 and "odd window size" in even.stderr
    assert not (tmp_path / "x.npy").exists()
